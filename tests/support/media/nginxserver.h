// A private nginx for one test or benchmark: a generated configuration in a
// folder of its own, listening on a free loopback port, serving a folder of
// files. ".mp4"/".mov" go through nginx's mp4 module and ".flv" through its
// flv module (both answer "?start="); everything else is served as plain
// files (with Range support), as an origin web server would.
//
//   NginxServer nginx;
//   if (!NginxServer::Available()) GTEST_SKIP() << "nginx missing";
//   ASSERT_TRUE(nginx.Start(media_dir, &error)) << error;
//   NginxServer::Response r;
//   nginx.Get("/a.mp4?start=1.5", &r);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

namespace vod::test {

class NginxServer {
public:
  struct Response {
    int status = 0;                             // 0 when no answer came
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
    std::chrono::nanoseconds first_byte{0}; // from connect to the first answer byte
  };

  NginxServer();
  ~NginxServer(); // stops the server
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // True when an nginx with the mp4 and flv modules is installed.
  static bool Available();

  // Starts nginx serving `root` on 127.0.0.1 at a free port.
  // `extra_server_config` is added inside the server block (more locations).
  // Returns false with the reason in *error. Blocks until nginx accepts
  // connections.
  bool Start(const std::string& root, std::string* error,
             const std::string& extra_server_config = "");
  void Stop();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // A blocking HTTP/1.0 GET of `path_and_query`; reads at most `max_body`
  // bytes of the body. False when no status line came back.
  bool Get(const std::string& path_and_query, Response* response,
           size_t max_body = std::numeric_limits<size_t>::max()) const;

private:
  bool StartOnce(const std::string& root, const std::string& extra, std::string* error);
  std::string ErrorLog() const;

  std::string prefix_; // the server's own folder (config, logs, temp files)
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The same GET to any loopback port (an engine, a proxy). A receive that
// waits longer than `timeout` ends the answer where it is.
bool LoopbackGet(uint16_t port, const std::string& path_and_query, NginxServer::Response* response,
                 size_t max_body = std::numeric_limits<size_t>::max(),
                 std::chrono::seconds timeout = std::chrono::seconds(60));

} // namespace vod::test
