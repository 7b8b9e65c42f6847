// The stream source: serves the media files under one folder with the
// stream-source protocol. Each request arrives as an HTTP GET head followed
// by one message; "Peer Join" is answered with "Join Allow" (or "Join
// reject" for a path that is not a readable media file under the folder),
// "Requset Meta" with the meta chunk body, "Requset DATA" with the second
// chunk (or "Data fail"), "Bye request" ends the connection. The first
// answer on a connection carries an HTTP response head.
//
// Paths are confined to the folder: a path with a ".." part, a backslash or
// a NUL is refused, and the resolved file must lie inside the folder's
// resolved path. Request bodies are capped; a connection that sends anything
// but a head and a message is closed.
//
// One thread accepts; each connection has a thread of its own. Files are
// packetized on first use and kept. Run blocks until Stop (any thread) or a
// watched signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/socketaddress.h"

namespace vod::servers {

class StreamPacketizer;

class StreamSourceServer {
public:
  // Largest request body taken (a path or two indices).
  static constexpr uint32_t kMaxRequestBody = 4096;

  explicit StreamSourceServer(std::string root);
  ~StreamSourceServer();
  StreamSourceServer(const StreamSourceServer&) = delete;
  StreamSourceServer& operator=(const StreamSourceServer&) = delete;

  // Binds and listens (port 0: any). False with a reason in *error, also
  // when the folder does not exist.
  bool Open(const SocketAddress& listen, std::string* error);
  SocketAddress local_address() const;
  // Makes Run end on SIGTERM and SIGINT (blocks them for the calling thread:
  // call before any other thread starts).
  bool WatchSignals(std::string* error);
  // Accepts and serves until Stop or a watched signal; joins every
  // connection thread before it returns. The signal number, or 0.
  int Run();
  // Any thread.
  void Stop();

  // The packetized file for a requested path, or null (refused or broken).
  std::shared_ptr<const StreamPacketizer> Load(const std::string& path);
  // The file under the folder that `path` names, or "" when it names none.
  std::string Resolve(const std::string& path) const;

  uint64_t chunks_served() const { return chunks_served_.load(); }

private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Serve(int fd);
  void Reap(bool all);

  std::string root_;
  std::string real_root_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int signal_fd_ = -1;
  std::atomic<uint64_t> chunks_served_{0};
  std::mutex files_mutex_;
  std::map<std::string, std::shared_ptr<const StreamPacketizer>> files_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

} // namespace vod::servers
