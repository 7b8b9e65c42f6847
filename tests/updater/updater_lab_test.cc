// The updater against real parts: nginx on the namespace's loopback as the
// update server, the real Tarsel with the real engine answering on 29180,
// browser stand-ins that map the plug-in file (or not), all under a user id
// of the lab's own.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/platform/registry.h"
#include "tests/support/waituntil.h"
#include "tests/updater/updaterlab.h"
#include "updater/sha256.h"

namespace vod {
namespace {

using std::chrono::seconds;
using test::UpdaterLab;

bool Alive(pid_t pid) {
  return waitpid(pid, nullptr, WNOHANG) == 0;
}

// Ends with SIGTERM within `timeout`.
bool EndedByTerm(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  return test::WaitExit(pid, timeout, &status) && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGTERM;
}

class UpdaterLabTest : public ::testing::Test {
protected:
  void SetUp() override {
    static int counter = 0;
    // Tests that run a host get the real programs; the others small stand-ins.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const bool real_host = name.rfind("Host", 0) == 0;
    lab_ = std::make_unique<UpdaterLab>(std::to_string(counter++), real_host);
    if (!lab_->ok() && !test::CanUseNetns())
      GTEST_SKIP() << lab_->error();
    ASSERT_TRUE(lab_->ok()) << lab_->error();
  }
  void TearDown() override { lab_.reset(); }

  std::unique_ptr<UpdaterLab> lab_;
};

// A due update with the host, two browser stand-ins of ours (one holding the
// plug-in) and one of another user holding it too.
TEST_F(UpdaterLabTest, HostDueUpdateReplacesTheSetAndRestartsWhatItStopped) {
  const pid_t host = lab_->StartHost();
  ASSERT_GT(host, 0) << test::Slurp(lab_->install() + "/../host.log");
  const std::string plugin = lab_->install() + "/libnptarsel.so";
  const std::string dir = lab_->install() + "/..";
  const pid_t holder =
      lab_->Spawn({dir + "/bin/firefox", "--map", plugin}, {}, dir + "/holder.log");
  const pid_t other = lab_->Spawn({dir + "/bin/firefox", "--wait"}, {}, dir + "/other.log");
  const pid_t foreign =
      lab_->Spawn({dir + "/bin/firefox", "--map", plugin}, {}, dir + "/foreign.log", true);
  ASSERT_TRUE(test::WaitUntil([&] {
    return test::Slurp(dir + "/holder.log") == "mapped\n" &&
           test::Slurp(dir + "/foreign.log") == "mapped\n";
  }));
  std::ofstream(lab_->install() + "/www.txt") << "FIREFOX.EXE&http://course.example/lesson/7\n";
  chown((lab_->install() + "/www.txt").c_str(), lab_->uid(), lab_->uid());
  lab_->PublishDescription(
      lab_->Sign(UpdaterLab::Describe("1.0.0.2", lab_->server_url(), lab_->NewEntries())));

  const UpdaterLab::RunResult run = lab_->RunUpdaterOnce();
  ASSERT_EQ(run.exit_code, 0) << run.log;

  EXPECT_EQ(lab_->InstalledHashes(), lab_->NewHashes());
  EXPECT_TRUE(lab_->Leftovers().empty());
  EXPECT_EQ(lab_->InstalledVersion(), "1.0.0.2");
  // The unchanged updater was neither downloaded nor replaced.
  EXPECT_NE(run.log.find("TarselUpdater 已是最新"), std::string::npos) << run.log;
  struct stat st {};
  ASSERT_EQ(stat((lab_->install() + "/Tarsel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The host was asked to stop, and the new one answers.
  EXPECT_TRUE(test::WaitExit(host, seconds(5), nullptr));
  EXPECT_TRUE(test::WaitUntil([&] { return lab_->HostAnswers(); }, seconds(60)));
  // Only our process that held the plug-in was closed.
  EXPECT_TRUE(EndedByTerm(holder, seconds(10)));
  EXPECT_TRUE(Alive(other));
  EXPECT_TRUE(Alive(foreign));
  kill(foreign, SIGKILL);
  waitpid(foreign, nullptr, 0);
  // The site was reopened in the named browser, cut to scheme and host.
  EXPECT_TRUE(test::WaitUntil([&] {
    return test::Slurp(lab_->record()).find("http://course.example\n") != std::string::npos;
  }));
  EXPECT_FALSE(test::Slurp(lab_->install() + "/www.txt").size() > 0);
  EXPECT_NE(access((lab_->install() + "/www.txt").c_str(), F_OK), 0);
  // Registered to start at logon.
  const auto run_key =
      RegistryKey::Open(lab_->install() + "/../home/registry",
                        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
  ASSERT_TRUE(run_key.has_value());
  EXPECT_EQ(run_key->Query("tarsel_updated"), lab_->install() + "/TarselUpdater");

  // The same description again is no update.
  const UpdaterLab::RunResult again = lab_->RunUpdaterOnce();
  EXPECT_EQ(again.exit_code, 0) << again.log;
  EXPECT_NE(again.log.find("no update"), std::string::npos) << again.log;
}

// Every way a description or a download can be wrong installs nothing,
// leaves no download behind and leaves the running host alone.
TEST_F(UpdaterLabTest, HostBadUpdatesInstallNothingAndLeaveItRunning) {
  const pid_t host = lab_->StartHost();
  ASSERT_GT(host, 0);
  const uint16_t short_port = lab_->StartShortBodyServer();
  const std::string url = lab_->server_url();
  std::vector<UpdaterLab::Entry> good = lab_->NewEntries();
  const auto with = [&](UpdaterLab::Entry bad) {
    // The bad entry comes second: the first file is downloaded before it.
    return std::vector<UpdaterLab::Entry>{good[0], bad, good[1]};
  };
  const std::string hash = good[0].sha256;
  const std::string signed_ok = lab_->Sign(UpdaterLab::Describe("1.0.0.2", url, good));
  std::string tampered = signed_ok;
  tampered[tampered.find("Ver=1.0.0.2") + 10] = '3';

  struct Case {
    const char* name;
    std::string description;
    int exit_code;
    const char* says;
    std::string public_key = "";
  };
  const std::vector<Case> cases = {
      {"404", lab_->Sign(UpdaterLab::Describe("1.0.0.2", url, with({"x", "nothere.so", hash}))), 1,
       "该文件不存在"},
      {"500", lab_->Sign(UpdaterLab::Describe("1.0.0.2", url, {{"x", "err500.so", hash}})), 1,
       "the server answered 500"},
      {"302", lab_->Sign(UpdaterLab::Describe("1.0.0.2", url, {{"x", "moved.so", hash}})), 1,
       "the server answered 302"},
      {"short body",
       lab_->Sign(UpdaterLab::Describe(
           "1.0.0.2", "http://127.0.0.1:" + std::to_string(short_port) + "/", {good[0]})),
       1, "Tarsel: "},
      {"wrong hash",
       lab_->Sign(UpdaterLab::Describe("1.0.0.2", url, {{"host", "Tarsel", good[1].sha256}})), 1,
       "校验失败"},
      {"bad signature", tampered, 1, "does not verify"},
      {"no signature", UpdaterLab::Describe("1.0.0.2", url, good), 1, "not signed"},
      {"another key", signed_ok, 1, "does not verify", std::string(64, 'a')},
      {"no key", signed_ok, 1, "no valid PublicKey", "-"},
      {"downgrade", lab_->Sign(UpdaterLab::Describe("1.0.0.0", url, good)), 0, "no update"},
      {"older build, newer part", lab_->Sign(UpdaterLab::Describe("0.9.9.9999", url, good)), 0,
       "no update"},
      {"path out of the folder",
       lab_->Sign(UpdaterLab::Describe("1.0.0.2", url, with({"x", "../../etc/x", hash}))), 1,
       "names no file"},
      {"own settings file",
       lab_->Sign(UpdaterLab::Describe("1.0.0.2", url, with({"x", "updated.ini", hash}))), 1,
       "names no file"},
      {"twice", lab_->Sign(UpdaterLab::Describe("1.0.0.2", url, with({"x", "/np/Tarsel", hash}))),
       1, "twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lab_->WriteSettings(c.public_key == "-" ? "none" : c.public_key);
    lab_->PublishDescription(c.description);
    const UpdaterLab::RunResult run = lab_->RunUpdaterOnce();
    EXPECT_EQ(run.exit_code, c.exit_code) << run.log;
    EXPECT_NE(run.log.find(c.says), std::string::npos) << run.log;
    EXPECT_EQ(lab_->InstalledHashes(), lab_->OldHashes());
    EXPECT_TRUE(lab_->Leftovers().empty());
    EXPECT_EQ(lab_->InstalledVersion(), "1.0.0.1");
    EXPECT_TRUE(Alive(host));
  }
  EXPECT_TRUE(lab_->HostAnswers());
}

// kill -9 in the middle of the install: the next start puts the old set back
// whole, and the next run installs the new set whole.
TEST_F(UpdaterLabTest, KilledInstallLeavesTheOldOrTheNewSet) {
  const std::string description =
      lab_->Sign(UpdaterLab::Describe("1.0.0.2", lab_->server_url(), lab_->NewEntries()));
  for (int renames_before_kill : {1, 3}) {
    SCOPED_TRACE(renames_before_kill);
    lab_->PublishDescription(description);
    const std::string log =
        lab_->install() + "/../killed" + std::to_string(renames_before_kill) + ".log";
    std::vector<std::string> env = lab_->Environment();
    env.push_back("TARSEL_UPDATER_RENAME_PAUSE=" + std::to_string(renames_before_kill) + ":60000");
    const pid_t pid = lab_->Spawn({lab_->install() + "/TarselUpdater", "--once"}, env, log);
    const auto renamed = [&] {
      const std::string text = test::Slurp(log);
      int n = 0;
      for (size_t p = text.find("renamed "); p != std::string::npos;
           p = text.find("renamed ", p + 1))
        ++n;
      return n;
    };
    ASSERT_TRUE(test::WaitUntil([&] { return renamed() == renames_before_kill; }, seconds(60)))
        << test::Slurp(log);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Cut short: part of the new set is in place right now.
    EXPECT_NE(lab_->InstalledHashes(), lab_->OldHashes());

    // The next start rolls back before it does anything else (no description
    // this time, so it does nothing else).
    unlink((lab_->served() + "/version.txt").c_str());
    const UpdaterLab::RunResult recovery = lab_->RunUpdaterOnce();
    EXPECT_NE(recovery.log.find("rolled back"), std::string::npos) << recovery.log;
    EXPECT_EQ(lab_->InstalledHashes(), lab_->OldHashes());
    EXPECT_TRUE(lab_->Leftovers().empty());
    EXPECT_EQ(lab_->InstalledVersion(), "1.0.0.1");
  }
  lab_->PublishDescription(description);
  const UpdaterLab::RunResult run = lab_->RunUpdaterOnce();
  EXPECT_EQ(run.exit_code, 0) << run.log;
  EXPECT_EQ(lab_->InstalledHashes(), lab_->NewHashes());
  EXPECT_TRUE(lab_->Leftovers().empty());
}

// One updater per user: a second start exits while the first runs.
TEST_F(UpdaterLabTest, SecondUpdaterExits) {
  const std::string home = lab_->install() + "/../home";
  const pid_t first = lab_->Spawn({lab_->install() + "/TarselUpdater"}, lab_->Environment(),
                                  lab_->install() + "/../first.log");
  const std::string run_value = home + "/registry";
  ASSERT_TRUE(test::WaitUntil([&] {
    const auto key = RegistryKey::Open(
        run_value, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
    return key && key->Query("tarsel_updated").has_value();
  }));
  EXPECT_EQ(lab_->RunUpdaterOnce().exit_code, 2);
  EXPECT_TRUE(Alive(first));
  kill(first, SIGTERM);
  int status = 0;
  ASSERT_TRUE(test::WaitExit(first, seconds(10), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
} // namespace vod
