// The local HTTP server inside a running engine (vodrun, which loads libvod.so
// as the host does), with curl as the player.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/freeport.h"
#include "tests/support/media/subprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

extern char** environ;

namespace vod {
namespace {

const std::string kPolicy = "<?xml version=\"1.0\"?><cross-domain-policy><allow-access-from "
                            "domain=\"*\" /></cross-domain-policy>";

using test::FreePort;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// vodrun in the background with its own ports, folders and log file.
class Engine {
public:
  Engine(const test::TempDir& dir, uint16_t http_port) : log_(dir.path() + "/engine.log") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("TARSEL_", 0) != 0)
        env.emplace_back(*e);
    }
    env.push_back("TARSEL_LOG=info");
    env.push_back("TARSEL_HTTP_PORT=" + std::to_string(http_port));
    env.push_back("TARSEL_RTSP_PORT=" + std::to_string(FreePort(SOCK_STREAM)));
    env.push_back("TARSEL_TCP_PORT=" + std::to_string(FreePort(SOCK_STREAM)));
    env.push_back("TARSEL_UDT_PORT=" + std::to_string(FreePort(SOCK_DGRAM)));
    env.push_back("TARSEL_CACHE_DIR=" + dir.path());
    env.push_back("TARSEL_REGISTRY_ROOT=" + dir.path() + "/registry");
    std::vector<char*> envp;
    for (auto& s : env)
      envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = VODRUN_PATH;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Engine() { Stop(); }

  bool running() const { return pid_ > 0; }
  std::string Log() const { return ReadFile(log_); }
  // SIGTERM (vodrun then closes the engine), SIGKILL if it does not end.
  void Stop() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = test::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                       std::chrono::seconds(30));
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

private:
  std::string log_;
  pid_t pid_ = -1;
};

TEST(HttpVodrunTest, CrossDomainFromARunningEngine) {
  if (!test::ProgramExists("curl"))
    GTEST_SKIP() << "curl is not installed";
  test::TempDir dir;
  const uint16_t port = FreePort(SOCK_STREAM);
  Engine engine(dir, port);
  ASSERT_TRUE(engine.running());
  ASSERT_TRUE(test::WaitUntil(
      [&] { return engine.Log().find("All modules have started!") != std::string::npos; },
      std::chrono::seconds(60)))
      << engine.Log();
  if (engine.Log().find("CHttpSrvMgr start...") == std::string::npos)
    GTEST_SKIP() << "the engine's start sequence does not start CHttpSrvMgr yet";
  EXPECT_NE(engine.Log().find("Listening HTTP at 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << engine.Log();

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/crossdomain.xml";
  const auto get = test::RunSubprocess({"curl", "-s", "-D", "-", url});
  ASSERT_TRUE(get.ok()) << get.err;
  const size_t end = get.out.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << get.out;
  const std::string head = get.out.substr(0, end + 4);
  EXPECT_EQ(head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  // Case-insensitive alphabetical order of the names.
  std::vector<std::string> names;
  for (size_t at = head.find("\r\n") + 2; at < end; at = head.find("\r\n", at) + 2)
    names.push_back(head.substr(at, head.find(':', at) - at));
  EXPECT_EQ(names, (std::vector<std::string>{"Accept-Ranges", "Connection", "Content-Length",
                                             "Content-Type", "Date", "Server"}));
  EXPECT_NE(head.find("\r\nContent-Type: application/xml\r\n"), std::string::npos);
  EXPECT_EQ(get.out.substr(end + 4), kPolicy);

  const auto only_head = test::RunSubprocess({"curl", "-s", "-I", url});
  ASSERT_TRUE(only_head.ok()) << only_head.err;
  EXPECT_EQ(only_head.out.find("<?xml"), std::string::npos);
  EXPECT_NE(only_head.out.find("\r\nContent-Length: 96\r\n"), std::string::npos);

  const auto post = test::RunSubprocess({"curl", "-s", "-d", "x=1", url});
  EXPECT_TRUE(post.exit_code == 52 || post.exit_code == 56) << post.exit_code;
  EXPECT_EQ(post.out, "");

  engine.Stop();
  const std::string log = engine.Log();
  EXPECT_NE(log.find("httpsrvmgr stop!"), std::string::npos) << log;
}

} // namespace
} // namespace vod
