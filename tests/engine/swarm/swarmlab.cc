/*
 * Builds a network lab for the swarm test with nginx as the origin, the tracker, and one engine
 * per seat, then plays the same video through each engine and reads back what each one got and
 * where its bytes came from. Start must run first: it starts the tracker, then the origin, then
 * each engine in seat order. Play blocks until every player thread has finished, and only after
 * that does Figures read the nginx access log and the engine logs. The destructor stops the
 * engines and the origin before it releases the tracker and the lab.
 */
#include "tests/engine/swarm/swarmlab.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/media/subprocess.h"
#include "tests/support/netlab/labprocess.h"
#include "tests/support/textfile.h"
#include "tests/support/waituntil.h"
#include "tools/mkcrc/crcsidefile.h"

namespace vod::test {
namespace {

// Available refuses the lab unless this binary is executable.
constexpr char kNginx[] = "/usr/sbin/nginx";
// The tracker the players name when P2P is off: nobody listens there.
constexpr uint16_t kNoTrackerPort = 7001;

using test::ReadFile;

// nginx serving `root` as a plain web server (Range, no media modules), with
// an access log of "address status bytes request" lines.
std::string OriginConfig(const std::string& prefix, const std::string& root) {
  std::ostringstream c;
  // With daemon and master_process off, nginx runs in the foreground as one process, so the pid
  // from Spawn is the one serving and Stop ends it.
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
    << "pid " << prefix << "/nginx.pid;\n"
    << "error_log " << prefix << "/error.log info;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n"
    << "  log_format bytes '$remote_addr $status $body_bytes_sent \"$request\"';\n"
    << "  access_log " << prefix << "/access.log bytes;\n"
    << "  client_body_temp_path " << prefix << "/body;\n"
    << "  proxy_temp_path " << prefix << "/proxy;\n"
    << "  fastcgi_temp_path " << prefix << "/fastcgi;\n"
    << "  uwsgi_temp_path " << prefix << "/uwsgi;\n"
    << "  scgi_temp_path " << prefix << "/scgi;\n"
    << "  types { video/mp4 mp4; }\n"
    << "  default_type application/octet-stream;\n"
    << "  server {\n"
    << "    listen 0.0.0.0:" << SwarmLab::kOriginPort << ";\n"
    << "    root " << root << ";\n"
    << "  }\n"
    << "}\n";
  return c.str();
}

// Called through lab_->Call inside a namespace, so loopback means that namespace's own stack; the
// result is true only if the TCP connect succeeds.
bool CanConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

} // namespace

struct SwarmLab::Engine {
  std::string name;
  std::string ns;
  // For a home engine this is its router's address, the one the origin sees through the NAT and
  // logs, and the key Figures uses to match access-log lines.
  std::string public_ip;
  std::string dir;
  std::string log_file;
  pid_t pid = -1;
  PlayerResult player;
};

SwarmLab::SwarmLab(SwarmOptions options) : options_(std::move(options)) {}

// Engines are given 10 s to stop; the tracker is released before lab_, since its LabProcess was
// built with lab_.get().
SwarmLab::~SwarmLab() {
  if (lab_) {
    for (auto& e : engines_) {
      if (e->pid > 0)
        lab_->Stop(e->pid, nullptr, 10000);
    }
    if (origin_pid_ > 0)
      lab_->Stop(origin_pid_);
  }
  tracker_.reset();
  lab_.reset();
}

bool SwarmLab::Available(std::string* why) {
  if (!NetLab::Available(why))
    return false;
  if (::access(kNginx, X_OK) != 0) {
    *why = "nginx is not installed";
    return false;
  }
  return true;
}

bool SwarmLab::Start(std::string* error) {
  // The whole file is kept so Figures can compare each player's body against it byte for byte.
  media_bytes_ = ReadFile(options_.media_path);
  media_size_ = media_bytes_.size();
  media_name_ = std::filesystem::path(options_.media_path).filename().string();
  // A zero length would divide by zero in Play when the byte rate is computed.
  if (media_size_ == 0 || options_.media_seconds <= 0) {
    *error = "no media";
    return false;
  }
  lab_ = std::make_unique<NetLab>();
  const NetLab::Node* origin = lab_->AddPublicHost("org");
  const NetLab::Node* tracker = lab_->AddPublicHost("trk");
  if (!lab_->ok() || origin == nullptr || tracker == nullptr) {
    *error = "the lab could not be built";
    return false;
  }
  origin_ip_ = origin->ip;
  tracker_ip_ = tracker->ip;
  tracker_ = std::make_unique<LabProcess>(
      lab_.get(), tracker->ns,
      std::vector<std::string>{options_.tracker_path, "--listen",
                               "0.0.0.0:" + std::to_string(kTrackerPort), "--log", "info"},
      std::vector<std::string>{}, options_.work_dir + "/tracker.log");
  // The tracker only counts as up once "listening on" appears in its output.
  if (!tracker_->ok() || !tracker_->Expect("listening on")) {
    *error = "the tracker did not start";
    return false;
  }
  if (!StartOrigin(error))
    return false;
  for (size_t i = 0; i < options_.seats.size(); ++i) {
    if (!StartEngine(i, error))
      return false;
  }
  return true;
}

bool SwarmLab::StartOrigin(std::string* error) {
  origin_dir_ = options_.work_dir + "/origin";
  std::filesystem::create_directories(origin_dir_);
  const std::string root = std::filesystem::path(options_.media_path).parent_path().string();
  const std::string conf = origin_dir_ + "/nginx.conf";
  std::ofstream(conf) << OriginConfig(origin_dir_, root);
  // The namespace name is built from the lab prefix, not taken from the node, so it must match
  // what the lab names the "org" host.
  const std::string ns = lab_->prefix() + "-org";
  origin_pid_ =
      lab_->Spawn(ns, {kNginx, "-p", origin_dir_, "-c", conf}, {}, origin_dir_ + "/stderr.log");
  // The origin is up only once a connect to kOriginPort succeeds from inside its namespace;
  // otherwise nginx's own error log becomes the error text.
  const bool up = origin_pid_ > 0 &&
                  WaitUntil([&] { return lab_->Call(ns, [] { return CanConnect(kOriginPort); }); });
  if (!up)
    *error = "nginx did not start: " + ReadFile(origin_dir_ + "/error.log");
  return up;
}

bool SwarmLab::StartEngine(size_t index, std::string* error) {
  auto e = std::make_unique<Engine>();
  e->name = "e" + std::to_string(index + 1);
  if (options_.seats[index] == Seat::kPublic) {
    const NetLab::Node* node = lab_->AddPublicHost(e->name);
    if (node == nullptr) {
      *error = "no public host for " + e->name;
      return false;
    }
    e->ns = node->ns;
    e->public_ip = node->ip;
  } else {
    const NetLab::Home* home = lab_->AddHome(e->name);
    if (home == nullptr) {
      *error = "no home for " + e->name;
      return false;
    }
    e->ns = home->host.ns;
    e->public_ip = home->router.ip;
  }
  // Each engine gets its own cache and registry directory, so no two engines share stored chunks
  // or registry values.
  e->dir = options_.work_dir + "/" + e->name;
  std::filesystem::create_directories(e->dir + "/cache");
  std::filesystem::create_directories(e->dir + "/registry");
  e->log_file = e->dir + "/engine.log";
  e->pid = lab_->Spawn(e->ns, {options_.vodrun_path},
                       {"TARSEL_LOG=info", "TARSEL_CACHE_DIR=" + e->dir + "/cache",
                        "TARSEL_REGISTRY_ROOT=" + e->dir + "/registry"},
                       e->log_file);
  // Readiness is judged by the engine's log line, rereading the whole log on each poll for up to
  // 60 s.
  const bool up =
      e->pid > 0 &&
      WaitUntil(
          [&] {
            return ReadFile(e->log_file).find("All modules have started!") != std::string::npos;
          },
          std::chrono::seconds(60));
  if (!up) {
    *error = e->name + " did not start: " + ReadFile(e->log_file);
    return false;
  }
  // An engine is added only after it is up, and Start stops at the first failure, so engines_
  // holds a prefix of the seats.
  engines_.push_back(std::move(e));
  return true;
}

std::string SwarmLab::PlayerTarget() const {
  const uint16_t tracker_port = options_.p2p ? kTrackerPort : kNoTrackerPort;
  // For example "7|/swarm.mp4|<origin ip>|<origin port>|<tracker ip>|<tracker port>", with each
  // '|' sent as %7C and every other character left as it is.
  const std::string channel = "7|/" + media_name_ + "|" + origin_ip_ + "|" +
                              std::to_string(kOriginPort) + "|" + tracker_ip_ + "|" +
                              std::to_string(tracker_port);
  std::string encoded;
  for (char c : channel)
    encoded += c == '|' ? std::string("%7C") : std::string(1, c);
  return "/play?url=" + encoded;
}

void SwarmLab::Play() {
  std::vector<std::thread> players;
  const std::string target = PlayerTarget();
  // A player reads at the video's own pace: 6,000,000 bytes over 24 s gives 250,000 bytes/s.
  const double rate = static_cast<double>(media_size_) / options_.media_seconds;
  for (size_t i = 0; i < engines_.size(); ++i) {
    if (i > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(options_.stagger_seconds));
    Engine* e = engines_[i].get();
    players.emplace_back([this, e, target, rate] {
      // Entering the engine's namespace makes the player reach its own engine rather than another
      // one.
      if (!NetLab::Enter(e->ns)) {
        e->player.error = "cannot enter the namespace";
        return;
      }
      PlayerOptions o;
      o.target = target;
      o.byte_rate = rate;
      // Twice the length plus a minute: 24 s of video gives a 108 s timeout.
      o.timeout_seconds = options_.media_seconds * 2 + 60;
      e->player = PlayVideo(o);
    });
  }
  for (auto& t : players)
    t.join();
}

// Chunk n covers file bytes from (n-1)*kChunkBytes, and the last chunk is cut short; with a file
// of 2.5 chunks, index 3 gives half a chunk and index 4 gives 0.
uint64_t SwarmLab::ChunkBytes(uint32_t index) const {
  if (index == 0)
    return 0; // the meta chunk is the engine's own record, not file bytes
  const uint64_t start = uint64_t{index - 1} * kChunkBytes;
  if (start >= media_size_)
    return 0;
  return std::min<uint64_t>(kChunkBytes, media_size_ - start);
}

std::vector<EngineFigures> SwarmLab::Figures() const {
  // Media bytes the origin sent, per client address.
  std::map<std::string, uint64_t> origin_by_ip;
  std::istringstream access(ReadFile(origin_dir_ + "/access.log"));
  std::string line;
  const std::string media_request = "\"GET /" + media_name_ + " ";
  while (std::getline(access, line)) {
    std::istringstream fields(line);
    std::string ip;
    int status = 0;
    uint64_t bytes = 0;
    fields >> ip >> status >> bytes;
    // Only lines that GET the media path count, whatever their status; any other request in the
    // log is ignored.
    if (line.find(media_request) != std::string::npos)
      origin_by_ip[ip] += bytes;
  }
  // Partner bytes are estimated from the engine log, each matching line counted at its chunk's
  // file size, so a chunk logged twice is counted twice.
  static const std::regex got("GET CHUNK ([0-9]+) FROM ");
  std::vector<EngineFigures> out;
  for (const auto& e : engines_) {
    EngineFigures f;
    f.name = e->name;
    f.public_ip = e->public_ip;
    f.player = e->player;
    f.exact = e->player.complete && e->player.body == media_bytes_;
    f.player.body.clear(); // compared; the figures need not carry it
    // A client address missing from the log reads as 0 bytes from the origin.
    f.origin_bytes = origin_by_ip[e->public_ip];
    f.log_file = e->log_file;
    std::istringstream log(ReadFile(e->log_file));
    while (std::getline(log, line)) {
      std::smatch m;
      if (std::regex_search(line, m, got)) {
        f.partner_bytes += ChunkBytes(static_cast<uint32_t>(std::stoul(m[1].str())));
        ++f.partner_chunks;
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

pid_t SwarmLab::engine_pid(size_t index) const {
  // at() throws for an index past the engines that started.
  return engines_.at(index)->pid;
}

const std::string& SwarmLab::engine_ns(size_t index) const {
  return engines_.at(index)->ns;
}

SwarmTotals Totals(const std::vector<EngineFigures>& engines) {
  SwarmTotals t;
  for (const EngineFigures& e : engines) {
    t.player_bytes += e.player.bytes;
    t.origin_bytes += e.origin_bytes;
    t.partner_bytes += e.partner_bytes;
    t.stalls += e.player.stalls;
  }
  return t;
}

std::string MakeSwarmVideo(const std::string& dir, double seconds, int bits_per_second,
                           std::string* error) {
  const std::string path = dir + "/swarm.mp4";
  // Setting the same rate for the average, minimum, maximum and buffer, together with nal-hrd=cbr,
  // keeps the bytes per second even, which fits the steady byte rate Play gives the players.
  const std::string rate = std::to_string(bits_per_second);
  const SubprocessResult r = RunSubprocess({"ffmpeg",
                                            "-nostdin",
                                            "-y",
                                            "-loglevel",
                                            "error",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "testsrc2=size=640x360:rate=25",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "sine=frequency=440:sample_rate=44100",
                                            "-t",
                                            std::to_string(seconds),
                                            "-c:v",
                                            "libx264",
                                            "-preset",
                                            "ultrafast",
                                            "-b:v",
                                            rate,
                                            "-minrate",
                                            rate,
                                            "-maxrate",
                                            rate,
                                            "-bufsize",
                                            rate,
                                            "-x264-params",
                                            "nal-hrd=cbr",
                                            "-g",
                                            "50",
                                            "-c:a",
                                            "aac",
                                            "-b:a",
                                            "64k",
                                            "-movflags",
                                            "+faststart",
                                            path},
                                           std::chrono::seconds(300));
  if (r.exit_code != 0) {
    *error = "ffmpeg: " + r.err;
    return "";
  }
  // The CRC side file is written next to the video; any failure returns "" with error set.
  if (!CrcSideFile::Write(path, "", error))
    return "";
  return path;
}

} // namespace vod::test
