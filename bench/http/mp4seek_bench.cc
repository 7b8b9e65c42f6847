// Time to answer an MP4 "start=" request: our head rewrite (CMp4File::Seek
// and WriteHead on the file's head in memory) next to nginx's mp4 module
// answering the same start over loopback (time to the first answer byte,
// which nginx sends once it has rebuilt the moov).
//
//   mp4seek_bench FILE [--nginx PORT URLPATH] [--runs N]
//
// bench/http/mp4seek_bench.sh makes a two-hour file and runs nginx for it.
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
#include <string>
#include <vector>

#include "engine/base/byteorder.h"
#include "engine/wire/fileid.h"
#include "engine/core/media/mp4file.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The file's bytes up to the end of the mdat header that follows the moov.
bool ReadHead(const std::string& path, std::vector<uint8_t>* head, uint64_t* file_size) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    return false;
  *file_size = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  uint64_t pos = 0;
  for (;;) {
    uint8_t h[16];
    in.seekg(static_cast<std::streamoff>(pos));
    if (!in.read(reinterpret_cast<char*>(h), 16))
      return false;
    uint64_t size = vod::LoadBE32(h);
    if (size == 1)
      size = vod::LoadBE64(h + 8);
    if (std::memcmp(h + 4, "mdat", 4) == 0) {
      head->resize(pos + 16);
      in.seekg(0);
      return static_cast<bool>(in.read(reinterpret_cast<char*>(head->data()),
                                       static_cast<std::streamsize>(head->size())));
    }
    if (size < 8)
      return false;
    pos += size;
  }
}

// Seek + WriteHead with the whole head buffered; the limit is lifted so that
// a moov beyond the engine's head limit is still timed.
double TimeOurs(const std::vector<uint8_t>& head, uint64_t file_size, uint32_t ms,
                uint32_t* effective, uint64_t* head_out) {
  vod::CMp4File mp4(head.size());
  mp4.SetFileSize(file_size);
  mp4.AddData(head);
  std::vector<uint8_t> out;
  uint64_t needed = 0;
  const auto begin = Clock::now();
  const vod::Mp4SeekResult r = mp4.Seek(ms, &needed);
  mp4.WriteHead(&out);
  const auto end = Clock::now();
  *effective = mp4.EffectiveSeekMs();
  *head_out = r == vod::Mp4SeekResult::kResolved ? out.size() : 0;
  return Ms(end - begin);
}

// As a session drives it: chunk 1, then the chunks each answer asks for,
// seeking again each time (the head limit is `limit`).
double TimeSessionLike(const std::vector<uint8_t>& head, uint64_t file_size, uint32_t ms,
                       uint64_t limit, const char** outcome) {
  const auto begin = Clock::now();
  vod::CMp4File mp4(limit);
  mp4.SetFileSize(file_size);
  size_t fed = 0;
  uint64_t needed = vod::kHttpChunkSize;
  vod::Mp4SeekResult r = vod::Mp4SeekResult::kNoData;
  do {
    const uint64_t chunks = (needed + vod::kHttpChunkSize - 1) / vod::kHttpChunkSize;
    const size_t n = std::min<size_t>(head.size() - fed, chunks * vod::kHttpChunkSize);
    mp4.AddData(std::span<const uint8_t>(head.data() + fed, n));
    fed += n;
    r = mp4.Seek(ms, &needed);
  } while (r == vod::Mp4SeekResult::kNeedMore && fed < head.size());
  std::vector<uint8_t> out;
  mp4.WriteHead(&out);
  *outcome = r == vod::Mp4SeekResult::kResolved ? "seek" : "whole file";
  return Ms(Clock::now() - begin);
}

// Time to the first byte of nginx's answer; -1 when it did not answer 200.
double TimeNginx(uint16_t port, const std::string& path, const std::string& start) {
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
  const std::string req = "GET " + path + "?start=" + start + " HTTP/1.0\r\n\r\n";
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

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [--nginx PORT URLPATH] [--runs N]\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  uint16_t port = 0;
  std::string url_path;
  int runs = 10;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--nginx") == 0 && i + 2 < argc) {
      port = static_cast<uint16_t>(std::atoi(argv[++i]));
      url_path = argv[++i];
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    }
  }
  // A long-running engine reuses its heap; without this, every run here
  // would pay for fresh pages (very slow on some virtual machines) and the
  // figures would measure the kernel. The first run is shown apart as "cold".
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  std::vector<uint8_t> head;
  uint64_t file_size = 0;
  if (!ReadHead(file, &head, &file_size)) {
    std::fprintf(stderr, "%s: no moov before mdat\n", file.c_str());
    return 1;
  }
  std::printf("file %s: %.1f MB, head (ftyp+moov+mdat header) %.2f MB, engine head limit %.2f MB\n",
              file.c_str(), file_size / 1e6, head.size() / 1e6, vod::CMp4File::kMaxHeadBytes / 1e6);
  const char* with_default = "";
  TimeSessionLike(head, file_size, 60000, vod::CMp4File::kMaxHeadBytes, &with_default);
  std::printf("with the engine's head limit a start is answered with: %s\n", with_default);
  std::printf("below, the limit is lifted to time the rewrite itself\n");
  std::printf("median of %d runs, milliseconds\n", runs);
  std::printf("%8s %10s | %10s %10s %10s | %13s | %10s\n", "start", "used", "ours seek", "cold",
              "new head", "session-like", "nginx TTFB");
  const char* starts[] = {"0.04", "1", "60", "1800", "3600", "7000", "7199", "9000"};
  for (const char* start : starts) {
    const auto ms = static_cast<uint32_t>(std::atof(start) * 1000);
    std::vector<double> ours, session, nginx;
    uint32_t effective = 0;
    uint64_t new_head = 0;
    const char* outcome = "";
    for (int r = 0; r < runs; ++r) {
      ours.push_back(TimeOurs(head, file_size, ms, &effective, &new_head));
      session.push_back(TimeSessionLike(head, file_size, ms, head.size(), &outcome));
      if (port != 0)
        nginx.push_back(TimeNginx(port, url_path, start));
    }
    char nginx_text[32] = "-";
    if (port != 0) {
      const double m = Median(nginx);
      if (m < 0)
        std::snprintf(nginx_text, sizeof(nginx_text), "error");
      else
        std::snprintf(nginx_text, sizeof(nginx_text), "%.2f", m);
    }
    std::printf("%8s %9.2fs | %10.2f %10.2f %9.2fM | %8.2f %4s | %10s\n", start, effective / 1000.0,
                Median(ours), ours.front(), new_head / 1e6, Median(session), outcome, nginx_text);
  }
  return 0;
}
