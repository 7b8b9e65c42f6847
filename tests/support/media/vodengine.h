// A running engine for end-to-end tests: the vodrun tool with libvod.so in
// the background, with its own free ports, cache and registry folders and a
// verbose log file.
//
//   VodEngine engine(VODRUN_PATH, work_dir);
//   ASSERT_TRUE(engine.Start()) << engine.Log();
//   ... requests to 127.0.0.1:engine.http_port() ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tests/support/freeport.h"

namespace vod::test {

class VodEngine {
public:
  // `program` is vodrun's path; `dir` (which must exist) holds the cache,
  // the registry folder and the logs.
  VodEngine(std::string program, std::string dir);
  ~VodEngine(); // stops the engine
  VodEngine(const VodEngine&) = delete;
  VodEngine& operator=(const VodEngine&) = delete;

  // Starts vodrun and waits until its modules have started. Blocks up to a
  // minute; false when it did not come up.
  bool Start();
  // SIGTERM, then SIGKILL after 30 s. Idempotent.
  void Stop();

  uint16_t http_port() const { return http_port_; }
  uint16_t rtsp_port() const { return rtsp_port_; }
  // The log of the current run.
  std::string Log() const;

  // The player URL path for a file at `path` on an origin at
  // 127.0.0.1:`origin_port`, with `extra` appended to the query
  // ("&start=12.5").
  std::string PlayerPath(const std::string& path, uint16_t origin_port,
                         const std::string& extra = "") const;

  // The player URL of a stream at `path` on a stream source at
  // 127.0.0.1:`source_port`: rtsp://127.0.0.1:<rtsp port>/play?url=...
  std::string RtspUrl(const std::string& path, uint16_t source_port) const;

private:
  std::string program_;
  std::string dir_;
  uint16_t http_port_;
  uint16_t rtsp_port_;
  uint16_t tracker_port_;
  std::string log_;
  int runs_ = 0;
  pid_t pid_ = -1;
};

} // namespace vod::test
