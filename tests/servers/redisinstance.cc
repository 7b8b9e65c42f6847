/*
 * Runs a private redis-server for tests. Start looks for the program at two fixed paths, picks a
 * free TCP port and launches it through ChildProcess with persistence off, its data and log in a
 * temporary folder. It then probes with PING until the server answers, the process exits or ten
 * seconds pass, retrying up to three times with a new port. The destructor resumes a possibly
 * stopped server and ends it with SIGTERM, waiting up to five seconds.
 */
#include "tests/servers/redisinstance.h"

#include <chrono>
#include <csignal>
#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tests/support/freeport.h"

namespace vod::test {
namespace {

// One probe: connect with a 200 ms timeout and expect a status reply to PING. A refused connection
// while Redis is still starting gives false, and the reply and context are freed on every path.
bool Answers(uint16_t port) {
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, {0, 200000});
  bool ok = false;
  if (c != nullptr && c->err == 0) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
    ok = r != nullptr && r->type == REDIS_REPLY_STATUS;
    if (r != nullptr)
      freeReplyObject(r);
  }
  if (c != nullptr)
    redisFree(c);
  return ok;
}

} // namespace

std::string RedisInstance::FindServer() {
  // Only these two locations are checked, not PATH; empty means neither is executable.
  for (const char* p : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"}) {
    if (access(p, X_OK) == 0)
      return p;
  }
  return "";
}

RedisInstance::~RedisInstance() {
  int status = 0;
  Signal(SIGCONT); // a hung server would not end on SIGTERM
  process_.Stop(SIGTERM, std::chrono::seconds(5), &status);
}

void RedisInstance::Signal(int sig) {
  // kill with 0 or -1 would signal a whole process group or every permitted process; the pid stays
  // -1 until Start.
  if (process_.pid() > 0)
    kill(process_.pid(), sig);
}

bool RedisInstance::Start(std::string* error, const std::vector<std::string>& options) {
  const std::string server = FindServer();
  if (server.empty()) {
    *error = "redis-server is not installed";
    return false;
  }
  // One folder serves all attempts, holding the data directory and the log.
  dir_ = std::make_unique<TempDir>();
  // A port taken by someone else between the probe and the start makes
  // Redis exit; one more try with another port covers that race.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A new free port on each attempt; after the third failure the error carries the log output.
    port_ = FreePort(SOCK_STREAM);
    std::vector<std::string> args = {server,
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--dir",
                                     dir_->path(),
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--daemonize",
                                     "no",
                                     "--protected-mode",
                                     "yes"};
    args.insert(args.end(), options.begin(), options.end());
    if (!process_.Start(args, dir_->path() + "/redis.log")) {
      *error = "cannot start " + server;
      return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stops waiting early once the process has exited, as on a port clash, instead of spending the
    // full ten seconds.
    while (std::chrono::steady_clock::now() < end && !process_.Exited()) {
      if (Answers(port_))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A server that exited or never answered is ended and waited for before the next attempt, so
    // it no longer holds its port.
    process_.Stop(SIGKILL, std::chrono::seconds(2), nullptr);
  }
  *error = "redis-server did not answer: " + process_.Output();
  return false;
}

} // namespace vod::test
