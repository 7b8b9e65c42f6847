// Connects to Redis on a thread of its own, so that the tracker's loop never
// waits for a connection: a connection is made, checked with PING and given
// the scripts to load, then handed over; after a failure it tries again with
// a growing pause (50 ms doubling to 2 s, from the first success again).
//
// Take and Retry on the loop's thread; the connecting thread is private.
// Not copyable. The destructor stops and joins the thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct redisContext;

namespace vod::servers {

struct RedisContextDeleter {
  void operator()(redisContext* c) const;
};
using RedisContextPtr = std::unique_ptr<redisContext, RedisContextDeleter>;

class RedisConnector {
public:
  // Starts connecting to host:port at once; `scripts` are loaded into every
  // new connection (SCRIPT LOAD). `command_timeout_ms` bounds each read and
  // write of the connections it hands over.
  RedisConnector(std::string host, uint16_t port, std::vector<std::string> scripts,
                 int command_timeout_ms);
  ~RedisConnector();
  RedisConnector(const RedisConnector&) = delete;
  RedisConnector& operator=(const RedisConnector&) = delete;

  // The new connection, if one is ready (the caller owns it), with the
  // SHA1 names of the scripts in *shas; never blocks.
  RedisContextPtr Take(std::vector<std::string>* shas);
  // The connection taken last has failed: make another.
  void Retry();

private:
  void Run();
  // A checked connection with the scripts loaded, or null (reason logged).
  RedisContextPtr Connect(std::vector<std::string>* shas, std::string* error);

  const std::string host_;
  const uint16_t port_;
  const std::vector<std::string> scripts_;
  const int timeout_ms_;
  std::mutex mutex_;
  std::condition_variable wake_;
  RedisContextPtr ready_;               // guarded by mutex_
  std::vector<std::string> ready_shas_; // guarded by mutex_
  bool wanted_ = true;                  // guarded by mutex_: a connection is to be made
  bool stop_ = false;                   // guarded by mutex_
  std::thread thread_;
};

} // namespace vod::servers
