// All or nothing: every file replaced, or every old file back, also when the
// installing process dies between two renames.
#include "updater/installer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/tempdir.h"

namespace vod {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class InstallerTest : public ::testing::Test {
protected:
  // a and b exist (a executable), c is new; all three are staged.
  void SetUp() override {
    Write("a", "old a", 0750);
    Write("b", "old b", 0644);
    for (const char* n : {"a", "b", "c"})
      Write(std::string(n) + ".upg", std::string("new ") + n, 0600);
  }
  void Write(const std::string& name, const std::string& bytes, mode_t mode) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), mode);
  }
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    DIR* d = opendir(dir_.path().c_str());
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..")
        files[name] = Read(dir_.path() + "/" + name);
    }
    closedir(d);
    return files;
  }
  mode_t Mode(const std::string& name) const {
    struct stat st {};
    stat((dir_.path() + "/" + name).c_str(), &st);
    return st.st_mode & 07777;
  }
  const std::map<std::string, std::string> old_set_ = {{"a", "old a"}, {"b", "old b"}};
  const std::map<std::string, std::string> new_set_ = {
      {"a", "new a"}, {"b", "new b"}, {"c", "new c"}};
  test::TempDir dir_;
};

TEST_F(InstallerTest, ReplacesEveryFileKeepingModes) {
  std::string error;
  ASSERT_TRUE(Installer(dir_.path()).Install({"a", "b", "c"}, &error)) << error;
  EXPECT_EQ(Files(), new_set_);
  EXPECT_EQ(Mode("a"), 0750u);
  EXPECT_EQ(Mode("b"), 0644u);
  EXPECT_EQ(Mode("c"), Installer::kNewFileMode);
}

TEST_F(InstallerTest, AFailedRenamePutsTheOldFilesBack) {
  // The download of b vanishes once a and c are in place.
  Installer installer(dir_.path(), [&](const std::string& name) {
    if (name == "c")
      unlink((dir_.path() + "/b.upg").c_str());
  });
  std::string error;
  EXPECT_FALSE(installer.Install({"a", "c", "b"}, &error));
  EXPECT_NE(error.find("cannot replace b"), std::string::npos) << error;
  EXPECT_EQ(Files(), old_set_);
  EXPECT_EQ(Mode("a"), 0750u);
}

// The installing process dies after k renames (no clean-up of its own, as
// with kill -9); the next start finds the journal and rolls back.
TEST_F(InstallerTest, AnInstallCutShortIsRolledBackAtTheNextStart) {
  for (int k : {1, 2, 3}) {
    SCOPED_TRACE(k);
    SetUp();
    const pid_t child = fork();
    if (child == 0) {
      int renames = 0;
      Installer installer(dir_.path(), [&](const std::string&) {
        if (++renames == k)
          _exit(9);
      });
      std::string error;
      installer.Install({"a", "b", "c"}, &error);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
    EXPECT_EQ(Files().count(std::string(Installer::kJournalName)), 1u);

    std::string report;
    ASSERT_TRUE(Installer(dir_.path()).Recover(&report));
    EXPECT_NE(report.find("rolled back"), std::string::npos) << report;
    EXPECT_EQ(Files(), old_set_);
    EXPECT_EQ(Mode("a"), 0750u);
  }
}

// Downloads and old copies without a journal (a run cut short while
// downloading, or after its commit) are only removed.
TEST_F(InstallerTest, RecoverRemovesLeftoversWithoutAJournal) {
  Write("a.upgold", "older a", 0644);
  std::string report;
  ASSERT_TRUE(Installer(dir_.path()).Recover(&report));
  EXPECT_EQ(Files(), old_set_);
  EXPECT_EQ(report.find("rolled back"), std::string::npos);
}

} // namespace
} // namespace vod
