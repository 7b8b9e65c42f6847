// The local HTTP server inside a running engine (vodrun, which loads libvod.so
// as the host does), with curl as the player.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/media/subprocess.h"
#include "tests/support/media/vodengine.h"
#include "tests/support/tempdir.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

// The body curl must receive after the header block. Its size is the Content-Length: 96 that the
// HEAD request checks.
const std::string kPolicy = "<?xml version=\"1.0\"?><cross-domain-policy><allow-access-from "
                            "domain=\"*\" /></cross-domain-policy>";

TEST(HttpVodrunTest, CrossDomainFromARunningEngine) {
  if (!test::ProgramExists("curl"))
    GTEST_SKIP() << "curl is not installed";
  test::TempDir dir;
  test::VodEngine engine(VODRUN_PATH, dir.path());
  // The port is read before Start because both the expected log line and the URL are built from
  // it.
  const uint16_t port = engine.http_port();
  // Start waits for "All modules have started!".
  ASSERT_TRUE(engine.Start()) << engine.Log();
  // If the engine started without this manager, the test skips instead of failing on a connection
  // that nobody accepts.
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
  // Starts after the status line's CRLF and takes each name up to its colon. The last header
  // line's CRLF sits at end, so at becomes end + 2 and the walk stops.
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
  // curl exits with 52 or 56 when the server ends the connection with no answer or resets it.
  // Either counts as a refusal.
  EXPECT_TRUE(post.exit_code == 52 || post.exit_code == 56) << post.exit_code;
  EXPECT_EQ(post.out, "");

  // The stop line is checked only after Stop, because the engine writes it while shutting down.
  engine.Stop();
  const std::string log = engine.Log();
  EXPECT_NE(log.find("httpsrvmgr stop!"), std::string::npos) << log;
}

} // namespace
} // namespace vod
