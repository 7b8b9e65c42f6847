// A private Redis server for a test or a benchmark: on 127.0.0.1, a free
// port, a temporary folder, no persistence; stopped with the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/servers/childprocess.h"
#include "tests/support/tempdir.h"

namespace vod::test {

class RedisInstance {
public:
  // The redis-server program, or empty when it is not installed.
  static std::string FindServer();

  RedisInstance() = default;
  ~RedisInstance();
  // Starts it and waits until it answers PING. False with a reason.
  // `options` go on its command line (e.g. "--maxmemory", "2mb").
  bool Start(std::string* error, const std::vector<std::string>& options = {});
  uint16_t port() const { return port_; }
  // The server's process id (0 before Start), e.g. to read its CPU time.
  int pid() const { return process_.pid(); }
  // Sends `sig` to the server (SIGSTOP hangs it, SIGCONT resumes it).
  void Signal(int sig);

private:
  std::unique_ptr<TempDir> dir_;
  ChildProcess process_;
  uint16_t port_ = 0;
};

} // namespace vod::test
