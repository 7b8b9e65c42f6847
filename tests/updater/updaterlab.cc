/*
 * Builds and tears down a self-contained update test bed: a network namespace with nginx serving a
 * new file set, and an install folder owned by a per-lab user id that holds the old set and
 * updated.ini. The constructor checks for root and nginx, then creates the namespace and gives it
 * an address. Build then lays out the folders, hashes both sets, starts nginx inside the namespace
 * and writes the settings, recording the first failure in error_. Tests publish signed
 * descriptions, start programs through Spawn, which wraps every command in setpriv and env -i, and
 * compare InstalledHashes with OldHashes or NewHashes.
 */
#include "tests/updater/updaterlab.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/support/waituntil.h"
#include "updater/inifile.h"
#include "updater/sha256.h"

namespace vod::test {
namespace {

// Deterministic filler: each byte is bits 16 to 23 of a seed advanced by a linear congruential
// step. The same size and seed always give the same bytes, and different seeds give the differing
// old and new plug-ins.
std::string Random(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// Eight uids per process, keyed by pid: pid 12345 gives 200000 + 98760 = 298760 for the first lab
// and 298761 for the second, and the ninth lab wraps back to 298760.
uid_t NextUid() {
  static int counter = 0;
  return static_cast<uid_t>(200000 + (getpid() % 20000) * 8 + (counter++ % 8));
}

} // namespace

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

UpdaterLab::UpdaterLab(const std::string& suffix, bool real_host) : uid_(NextUid()) {
  if (!CanUseNetns()) {
    error_ = "needs root to create network namespaces and switch users";
    return;
  }
  if (!NginxServer::Available()) {
    error_ = "nginx missing";
    return;
  }
  SweepStaleNetns();
  ns_ = std::make_unique<NetNs>("u" + suffix);
  if (!ns_->ok()) {
    error_ = "cannot create the namespace";
    return;
  }
  // A public address: the host looks for no router.
  if (ns_->Exec("ip link add d0 type veth peer name d1 && ip addr add 198.51.100.7/24 dev d0 && "
                "ip link set d1 up && ip link set d0 up") != 0) {
    error_ = "cannot give the namespace an address";
    return;
  }
  Build(real_host);
}

UpdaterLab::~UpdaterLab() {
  // Shutting down the listening socket makes the thread's accept fail, so the thread returns and
  // join cannot hang; the descriptor is closed only after the join.
  if (short_server_fd_ >= 0) {
    shutdown(short_server_fd_, SHUT_RDWR);
    short_server_->join();
    close(short_server_fd_);
  }
  // Run as the lab's uid, kill -1 reaches only processes that uid may signal, so whatever the test
  // left running dies before nginx and the namespace go.
  Sh("/usr/bin/setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(uid_) +
     " --clear-groups /bin/kill -s KILL -- -1 2>/dev/null");
  nginx_.reset();
  ns_.reset();
}

void UpdaterLab::WriteFile(const std::string& path, const std::string& bytes) const {
  // Truncates any existing file, then hands it to the lab's user so programs running under that
  // uid can rewrite or replace it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  if (chown(path.c_str(), uid_, uid_) != 0)
    std::perror(path.c_str());
}

std::vector<std::string> UpdaterLab::Names() {
  return {"Tarsel", "libvod.so", "libnptarsel.so", "TarselUpdater"};
}

void UpdaterLab::Build(bool real_host) {
  const std::string root = dir_.path();
  // The lab's user must be able to traverse the temporary root to reach install and home below it.
  chmod(root.c_str(), 0755);
  install_ = root + "/install";
  www_ = root + "/www";
  served_ = www_ + "/upd";
  bin_ = root + "/bin";
  record_ = root + "/record.txt";
  const std::string home = root + "/home";
  for (const std::string& d : {install_, www_, served_, served_ + "/np", bin_, home}) {
    mkdir(d.c_str(), 0755);
  }
  // Only install and home belong to the lab's user; www and bin stay root's, so programs running
  // as that user can change the installation but not the served files.
  chown(install_.c_str(), uid_, uid_);
  chown(home.c_str(), uid_, uid_);
  // Created empty and owned by the lab's user, so the browser, which runs as that user, can write
  // to it.
  WriteFile(record_, "");

  // With real_host, the host and engine are the built programs, so StartHost can run; otherwise
  // seeded random bytes are used. The plug-in is random either way, and the updater is always the
  // real one.
  const std::map<std::string, std::string> old_set = {
      {"Tarsel", real_host ? Slurp(TARSEL_BIN) : Random(200000, 3)},
      {"libvod.so", real_host ? Slurp(REAL_VOD_LIB) : Random(300000, 4)},
      {"libnptarsel.so", Random(100000, 1)},
      {"TarselUpdater", Slurp(UPDATER_BIN)}};
  for (const auto& [name, bytes] : old_set) {
    WriteFile(install_ + "/" + name, bytes);
    old_hashes_[name] = Sha256::OfBytes(bytes);
  }
  chmod((install_ + "/Tarsel").c_str(), 0755);
  chmod((install_ + "/TarselUpdater").c_str(), 0755);
  // The new set: the programs still run with bytes appended.
  std::map<std::string, std::string> new_set = old_set;
  // The explicit length keeps the leading NUL: the literal is 19 characters plus its terminator,
  // so 20 bytes are appended, with a NUL at each end of the text.
  new_set["Tarsel"] += std::string("\0new Tarsel 1.0.0.2", 20);
  new_set["libvod.so"] += std::string("\0new engine 1.0.0.2", 20);
  // The plug-in is replaced rather than extended. TarselUpdater keeps its bytes, so its old and
  // new hashes match.
  new_set["libnptarsel.so"] = Random(120000, 2);
  for (const auto& [name, bytes] : new_set) {
    const std::string dir = name == "libnptarsel.so" ? served_ + "/np" : served_;
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    new_hashes_[name] = Sha256::OfBytes(bytes);
  }
  // PATH in Environment puts bin_ first, so a program that starts firefox by name gets this copy,
  // which is given the record file through FAKE_BROWSER_RECORD.
  const std::string browser = bin_ + "/firefox";
  std::ofstream(browser, std::ios::binary) << Slurp(FAKE_BROWSER_BIN);
  chmod(browser.c_str(), 0755);

  secret_ = *DescriptionSignature::NewSecretKey();
  nginx_ = std::make_unique<NginxServer>();
  std::string error;
  const std::string extra = "location = /upd/err500.so { return 500; }\n"
                            "location = /upd/moved.so { return 302 /upd/Tarsel; }\n";
  // nginx runs inside the namespace, so it listens on that namespace's loopback; the extra
  // locations give tests one URL that answers 500 and one that redirects to the served Tarsel.
  if (!ns_->Call([&] { return nginx_->Start(www_, &error, extra); })) {
    error_ = "nginx: " + error;
    return;
  }
  // Comes last because server_url needs nginx's port.
  WriteSettings();
}

std::string UpdaterLab::server_url() const {
  return "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/upd/";
}

std::map<std::string, std::string> UpdaterLab::InstalledHashes() const {
  std::map<std::string, std::string> hashes;
  // A file that cannot be hashed shows as "missing" instead of being left out, so any comparison
  // with OldHashes or NewHashes fails on it.
  for (const std::string& name : Names())
    hashes[name] = Sha256::OfFile(install_ + "/" + name).value_or("missing");
  return hashes;
}

std::vector<std::string> UpdaterLab::Leftovers() const {
  std::vector<std::string> found;
  DIR* dir = opendir(install_.c_str());
  while (dir != nullptr) {
    dirent* e = readdir(dir);
    if (e == nullptr)
      break;
    const std::string name = e->d_name;
    // Any name containing .upg matches, not only a suffix; an unopenable folder yields an empty
    // list.
    if (name == "install.journal" || name.find(".upg") != std::string::npos)
      found.push_back(name);
  }
  if (dir != nullptr)
    closedir(dir);
  return found;
}

std::vector<UpdaterLab::Entry> UpdaterLab::NewEntries() const {
  return {{"host", "Tarsel", new_hashes_.at("Tarsel")},
          {"engine", "libvod.so", new_hashes_.at("libvod.so")},
          {"plugin", "/np/libnptarsel.so", new_hashes_.at("libnptarsel.so")},
          {"updater", "TarselUpdater", new_hashes_.at("TarselUpdater")}};
}

std::string UpdaterLab::Describe(const std::string& version, const std::string& server,
                                 const std::vector<Entry>& entries) {
  // Sections come out as Version, SERVER, FILE, SHA256, and each entry appears under the same key
  // in both FILE and SHA256: {"host", "Tarsel", h} yields host=Tarsel and host=h.
  std::string text = "[Version]\nVer=" + version + "\n[SERVER]\nSERVERURL=" + server + "\n[FILE]\n";
  for (const Entry& e : entries)
    text += e.key + "=" + e.path + "\n";
  text += "[SHA256]\n";
  for (const Entry& e : entries)
    text += e.key + "=" + e.sha256 + "\n";
  return text;
}

std::string UpdaterLab::Sign(const std::string& text) const {
  return DescriptionSignature::Sign(text, secret_);
}

void UpdaterLab::PublishDescription(const std::string& text) const {
  std::ofstream(served_ + "/version.txt", std::ios::binary | std::ios::trunc) << text;
}

void UpdaterLab::WriteSettings(const std::string& public_key) const {
  const auto pub = DescriptionSignature::PublicKeyOf(secret_);
  // An empty public_key installs the lab's own key in hex, the one matching Sign; any other text
  // is written as given, so a test can install a key other than the lab's.
  const std::string key = public_key.empty() ? ToHex(pub.data(), pub.size()) : public_key;
  WriteFile(install_ + "/updated.ini", "[UPDATEPATH]\nURL=" + server_url() + "\nPublicKey=" + key +
                                           "\n[Version]\nVer=1.0.0.1\n");
}

std::string UpdaterLab::InstalledVersion() const {
  const auto ini = IniFile::Load(install_ + "/updated.ini", 65536);
  // Empty when the file cannot be loaded or has no Ver in [Version].
  return ini ? ini->Get("Version", "Ver").value_or("") : "";
}

std::vector<std::string> UpdaterLab::Environment() const {
  const std::string home = dir_.path() + "/home";
  std::vector<std::string> env = {"HOME=" + home,
                                  "PATH=" + bin_ + ":/usr/bin:/bin",
                                  "TARSEL_REGISTRY_ROOT=" + home + "/registry",
                                  "TARSEL_CACHE_DIR=" + home,
                                  "TARSEL_LOG=info",
                                  "FAKE_BROWSER_RECORD=" + record_};
  // env -i in Spawn drops the caller's environment, so sanitizer options are passed through
  // explicitly when they are set.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name))
      env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

pid_t UpdaterLab::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& log, bool as_root) const {
  std::vector<std::string> full;
  if (!as_root)
    full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
            "--regid=" + std::to_string(uid_), "--clear-groups"};
  full.push_back("/usr/bin/env");
  full.push_back("-i");
  // env takes the leading NAME=VALUE arguments as the environment and runs the first word after
  // them, e.g. setpriv … /usr/bin/env -i HOME=… PATH=… …/TarselUpdater --once.
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  return ns_->Spawn(full, {}, log);
}

pid_t UpdaterLab::StartHost() {
  const pid_t pid = Spawn({install_ + "/Tarsel"}, Environment(), dir_.path() + "/host.log");
  // Returns -1 both when the spawn fails and when nothing answers within 60 seconds.
  if (pid <= 0 || !WaitUntil([&] { return HostAnswers(); }, std::chrono::seconds(60)))
    return -1;
  return pid;
}

bool UpdaterLab::HostAnswers() const {
  return ns_->Call([] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(29180);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    const std::string request = "GET /crossdomain.xml HTTP/1.0\r\n\r\n";
    ok = ok && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(request.size());
    char buf[16] = {};
    pollfd p{fd, POLLIN, 0};
    ok = ok && poll(&p, 1, 3000) == 1 && recv(fd, buf, 5, MSG_WAITALL) == 5 &&
         std::string(buf, 5) == "HTTP/";
    close(fd);
    return ok;
  });
}

UpdaterLab::RunResult UpdaterLab::RunUpdaterOnce(const std::vector<std::string>& env) const {
  // Counts across every lab in the process, so each run gets its own log file.
  static int runs = 0;
  const std::string log = dir_.path() + "/updater" + std::to_string(runs++) + ".log";
  std::vector<std::string> all = Environment();
  // The extra variables follow the defaults and env applies them in order, so a test's value
  // replaces a default of the same name.
  all.insert(all.end(), env.begin(), env.end());
  RunResult r;
  const pid_t pid = Spawn({install_ + "/TarselUpdater", "--once"}, all, log);
  int status = 0;
  // exit_code stays -1 if the spawn fails, the updater runs past 120 seconds, or it ends by a
  // signal; the log is read in every case.
  if (pid > 0 && WaitExit(pid, std::chrono::seconds(120), &status) && WIFEXITED(status))
    r.exit_code = WEXITSTATUS(status);
  r.log = Slurp(log);
  return r;
}

uint16_t UpdaterLab::StartShortBodyServer() {
  uint16_t port = 0;
  // The socket is created inside the namespace and stays there after Call returns. Binding port 0
  // lets the kernel choose a port, which getsockname reads back.
  short_server_fd_ = ns_->Call([&port] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(fd);
      return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
  });
  const int fd = short_server_fd_;
  // Reads one recv of each request and ignores its contents, then sends a header promising 100000
  // bytes with only 10 behind it and closes, so the client sees the body end early. The loop ends
  // once accept fails.
  short_server_ = std::make_unique<std::thread>([fd] {
    for (;;) {
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0)
        return;
      char request[4096];
      (void)recv(c, request, sizeof(request), 0);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n0123456789";
      (void)send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    }
  });
  return port;
}

} // namespace vod::test
