/*
 * Runs the engine program as a child process for end-to-end tests. The constructor picks the HTTP,
 * RTSP and tracker ports once, so they stay the same across restarts. Start picks fresh TCP and
 * UDT ports on each run, builds the child's environment from this process's environment with every
 * TARSEL_ variable replaced, sends its standard error to a new numbered log file, and waits until
 * that log reports that all modules have started. PlayerPath and RtspUrl build request paths that
 * name the origin and the tracker port.
 */
#include "tests/support/media/vodengine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/freeport.h"
#include "tests/support/waituntil.h"

extern char** environ;

namespace vod::test {

// The tracker port is a datagram (UDP) port; the other two are TCP.
VodEngine::VodEngine(std::string program, std::string dir)
    : program_(std::move(program)), dir_(std::move(dir)), http_port_(FreePort(SOCK_STREAM)),
      rtsp_port_(FreePort(SOCK_STREAM)), tracker_port_(FreePort(SOCK_DGRAM)) {}

VodEngine::~VodEngine() {
  Stop();
}

bool VodEngine::Start() {
  // The run counter gives engine1.log, engine2.log and so on, so each Start's readiness check
  // reads only its own run's log.
  log_ = dir_ + "/engine" + std::to_string(++runs_) + ".log";
  std::vector<std::string> env;
  // Inherited TARSEL_ variables are dropped so that only the values set below reach the child.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("TARSEL_", 0) != 0)
      env.emplace_back(*e);
  }
  env.push_back("TARSEL_LOG=verbose");
  env.push_back("TARSEL_HTTP_PORT=" + std::to_string(http_port_));
  env.push_back("TARSEL_RTSP_PORT=" + std::to_string(rtsp_port_));
  env.push_back("TARSEL_TCP_PORT=" + std::to_string(FreePort(SOCK_STREAM)));
  env.push_back("TARSEL_UDT_PORT=" + std::to_string(FreePort(SOCK_DGRAM)));
  env.push_back("TARSEL_CACHE_DIR=" + dir_);
  env.push_back("TARSEL_REGISTRY_ROOT=" + dir_ + "/registry");
  std::vector<char*> envp;
  for (auto& s : env)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = program_;
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn, unlike posix_spawnp, does not search PATH, so program_ must be a path. Only
  // standard input and error are redirected; standard output is inherited.
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Readiness is found by polling the log text for up to 60 s; a child that exits early only shows
  // up as a timeout.
  return pid_ > 0 &&
         WaitUntil([&] { return Log().find("All modules have started!") != std::string::npos; },
                   std::chrono::seconds(60));
}

void VodEngine::Stop() {
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  int status = 0;
  // The child has 30 s to exit after SIGTERM before SIGKILL and a blocking reap.
  if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                 std::chrono::seconds(30))) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string VodEngine::Log() const {
  std::ifstream in(log_, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string VodEngine::PlayerPath(const std::string& path, uint16_t origin_port,
                                  const std::string& extra) const {
  const std::string channel = "7|" + path + "|127.0.0.1|" + std::to_string(origin_port) +
                              "|127.0.0.1|" + std::to_string(tracker_port_);
  std::string encoded;
  for (char c : channel)
    encoded += c == '|' ? std::string("%7C") : std::string(1, c);
  return "/play?url=" + encoded + extra;
}

// The same player path, addressed to the engine's RTSP port instead of its HTTP port.
std::string VodEngine::RtspUrl(const std::string& path, uint16_t source_port) const {
  std::string url =
      "rtsp://127.0.0.1:" + std::to_string(rtsp_port_) + PlayerPath(path, source_port);
  return url;
}

} // namespace vod::test
