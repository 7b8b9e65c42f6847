// Time to answer an MP4 "start=" request, for a file with its index first
// and one with its index last:
//  - the head rewrite alone (CMp4File finding the head in the file's chunks,
//    cutting the tables and writing the new head), in process;
//  - through a running engine, time to the answer's first byte:
//    cold (the file never seen: meta and the head's chunks come from the
//    origin), again (the same request right after the cold one, while the
//    engine still stores what the cold one fetched ahead) and warm (all the
//    answer needs is in the engine's cache and the engine is idle);
//  - nginx's mp4 module answering the same start from its disk, same run;
//  - with --relay, cold seeks through an origin a round trip away (the delay
//    relay in front of the same nginx), next to nginx answering through the
//    same relay: two round trips (connect, request) plus the head's transfer,
//    the figure a cold seek is held to.
//
//   mp4seek_bench [--runs N] [--nginx PORT] [--engine PORT] [--relay PORT --rtt MS] FILE...
//
// Each FILE is served by the nginx at PORT as "/<name>"; the engine (whose
// origin is that nginx) is asked for "/<stem>-c<k>.mp4", k = 1, 2, ...: the
// same file under fresh names (hard links the script makes), so that every
// cold seek meets a file the engine has never cached; "/<stem>-w.mp4" is the
// name the warm seeks use.
// bench/http/mp4seek_bench.sh makes two-hour files and runs nginx and vodrun.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/media/mp4file.h"
#include "engine/wire/fileid.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// The file's chunks as the engine's cache holds them, read from disk.
class ChunkFile {
public:
  explicit ChunkFile(const std::string& path) : in_(path, std::ios::binary | std::ios::ate) {
    size_ = in_ ? static_cast<uint64_t>(in_.tellg()) : 0;
  }
  uint64_t size() const { return size_; }
  std::optional<std::span<const uint8_t>> Read(vod::ChunkIndex c) {
    const uint64_t begin = uint64_t{c - 1} * vod::kHttpChunkSize;
    if (begin >= size_)
      return std::nullopt;
    buf_.resize(static_cast<size_t>(std::min<uint64_t>(vod::kHttpChunkSize, size_ - begin)));
    in_.seekg(static_cast<std::streamoff>(begin));
    in_.read(reinterpret_cast<char*>(buf_.data()), static_cast<std::streamsize>(buf_.size()));
    ++reads_;
    return std::span<const uint8_t>(buf_);
  }
  int reads() const { return reads_; }

private:
  std::ifstream in_;
  uint64_t size_ = 0;
  std::vector<uint8_t> buf_;
  int reads_ = 0;
};

struct Rewrite {
  double ms = 0;
  bool resolved = false;
  uint32_t effective_ms = 0;
  uint64_t head = 0;
  int chunks = 0;
};

Rewrite TimeRewrite(const std::string& path, uint32_t ms) {
  ChunkFile file(path);
  vod::CMp4File mp4;
  mp4.SetFileSize(file.size());
  std::vector<uint8_t> head;
  const auto begin = Clock::now();
  const vod::Mp4SeekResult r = mp4.Seek(ms, [&](vod::ChunkIndex c) { return file.Read(c); });
  mp4.WriteHead(&head);
  Rewrite out;
  out.ms = Ms(Clock::now() - begin);
  out.resolved = r == vod::Mp4SeekResult::kResolved;
  out.effective_ms = mp4.EffectiveSeekMs();
  out.head = head.size();
  out.chunks = file.reads();
  return out;
}

// Time to the first answer byte of a GET; -1 unless it answered 200.
double TimeFirstByte(uint16_t port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto begin = Clock::now();
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  timeval wait{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  const std::string req =
      "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[64];
  const ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
  const auto end = Clock::now();
  close(fd);
  if (n < 12)
    return -1;
  buf[n] = '\0';
  return std::strncmp(buf + 9, "200", 3) == 0 ? Ms(end - begin) : -1;
}

std::string EnginePath(const std::string& name, uint16_t origin, const std::string& start) {
  return "/play?url=7%7C/" + name + "%7C127.0.0.1%7C" + std::to_string(origin) +
         "%7C127.0.0.1%7C9&start=" + start;
}

std::string Figure(double ms) {
  char text[32];
  if (ms < 0)
    std::snprintf(text, sizeof(text), "error");
  else
    std::snprintf(text, sizeof(text), "%.2f", ms);
  return text;
}

// Where the engine's cold seeks go and how they are named.
struct Engine {
  uint16_t port = 0;
  uint16_t origin = 0; // nginx, or the relay in front of it
  int copy = 0;        // fresh names used so far
};

double ColdSeek(Engine* engine, const std::string& stem, const std::string& start,
                double* again = nullptr) {
  const std::string fresh = stem + "-c" + std::to_string(++engine->copy) + ".mp4";
  const double cold = TimeFirstByte(engine->port, EnginePath(fresh, engine->origin, start));
  if (again != nullptr)
    *again = TimeFirstByte(engine->port, EnginePath(fresh, engine->origin, start));
  return cold;
}

// The engine stores what a seek fetched ahead after its first byte went out;
// a warm seek is timed once that is done.
void LetTheEngineSettle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

struct Options {
  int runs = 5;
  uint16_t nginx = 0;
  uint16_t engine = 0;
  uint16_t relay = 0;
  int rtt_ms = 0;
};

void BenchFile(const std::string& path, const Options& o, Engine* engine) {
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string stem = name.substr(0, name.rfind('.'));
  ChunkFile probe(path);
  const Rewrite first = TimeRewrite(path, 60000);
  std::printf("\n%s: %.1f MB; head found in %d chunks (%s), new head %.2f MB\n", name.c_str(),
              probe.size() / 1e6, first.chunks, first.resolved ? "seek" : "whole file",
              first.head / 1e6);
  std::printf("median of %d runs, milliseconds; engine cold = a file it never saw, again = the\n"
              "same request right after, warm = all it needs cached and the engine idle\n",
              o.runs);
  std::printf("%7s %9s | %9s %9s | %11s %11s %11s | %10s\n", "start", "cut at", "rewrite", "cold",
              "engine cold", "again", "engine warm", "nginx mp4");
  const char* starts[] = {"60", "3600", "7000"};
  const bool with_engine = o.engine != 0;
  for (const char* start : starts) {
    const auto ms = static_cast<uint32_t>(std::atof(start) * 1000);
    std::vector<double> rewrite, cold, again, warm, theirs;
    Rewrite r;
    const std::string warm_path = EnginePath(stem + "-w.mp4", o.nginx, start);
    if (with_engine) {
      TimeFirstByte(o.engine, warm_path); // fetches what the warm seeks need
      LetTheEngineSettle();
    }
    for (int i = 0; i < o.runs; ++i) {
      r = TimeRewrite(path, ms);
      rewrite.push_back(r.ms);
      if (with_engine) {
        warm.push_back(TimeFirstByte(o.engine, warm_path));
        double a = 0;
        cold.push_back(ColdSeek(engine, stem, start, &a));
        again.push_back(a);
        LetTheEngineSettle();
      }
      if (o.nginx != 0)
        theirs.push_back(TimeFirstByte(o.nginx, "/" + name + "?start=" + start));
    }
    std::printf("%7s %8.2fs | %9.2f %9.2f | %11s %11s %11s | %10s\n", start,
                r.effective_ms / 1000.0, Median(rewrite), rewrite.front(),
                with_engine ? Figure(Median(cold)).c_str() : "-",
                with_engine ? Figure(Median(again)).c_str() : "-",
                with_engine ? Figure(Median(warm)).c_str() : "-",
                o.nginx ? Figure(Median(theirs)).c_str() : "-");
  }
}

// Cold seeks with the origin a round trip away; nginx answers the same
// starts through the same relay (two round trips plus the head's transfer).
void BenchDistance(const std::string& path, const Options& o, Engine* engine) {
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string stem = name.substr(0, name.rfind('.'));
  Engine far = *engine;
  far.origin = o.relay;
  std::printf("\n%s, origin %d ms away: median of %d runs, milliseconds\n", name.c_str(), o.rtt_ms,
              o.runs);
  std::printf("%7s | %11s | %17s | %7s\n", "start", "engine cold", "nginx via relay", "2 RTT");
  for (const char* start : {"60", "3600", "7000"}) {
    std::vector<double> cold, theirs;
    for (int i = 0; i < o.runs; ++i) {
      cold.push_back(ColdSeek(&far, stem, start));
      LetTheEngineSettle();
      theirs.push_back(TimeFirstByte(o.relay, "/" + name + "?start=" + start));
    }
    std::printf("%7s | %11s | %17s | %7d\n", start, Figure(Median(cold)).c_str(),
                Figure(Median(theirs)).c_str(), 2 * o.rtt_ms);
  }
  engine->copy = far.copy;
}

} // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (std::strcmp(argv[i], "--nginx") == 0 && more)
      o.nginx = static_cast<uint16_t>(std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--engine") == 0 && more)
      o.engine = static_cast<uint16_t>(std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--relay") == 0 && more)
      o.relay = static_cast<uint16_t>(std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--rtt") == 0 && more)
      o.rtt_ms = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--runs") == 0 && more)
      o.runs = std::max(1, std::atoi(argv[++i]));
    else
      files.emplace_back(argv[i]);
  }
  if (files.empty()) {
    std::fprintf(stderr,
                 "usage: %s [--runs N] [--nginx PORT] [--engine PORT] [--relay PORT --rtt MS] "
                 "FILE...\n",
                 argv[0]);
    return 2;
  }
  // A long-running engine reuses its heap; without this, every run here
  // would pay for fresh pages and the figures would measure the kernel.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  std::printf("engine head limit %.0f MiB\n", vod::CMp4File::kMaxHeadBytes / 1048576.0);
  std::vector<Engine> engines(files.size());
  for (size_t f = 0; f < files.size(); ++f) {
    engines[f] = Engine{o.engine, o.nginx, 0};
    BenchFile(files[f], o, &engines[f]);
  }
  if (o.engine != 0 && o.relay != 0) {
    for (size_t f = 0; f < files.size(); ++f)
      BenchDistance(files[f], o, &engines[f]);
  }
  return 0;
}
