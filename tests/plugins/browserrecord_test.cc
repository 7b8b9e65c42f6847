// "browser.txt": whole-entry matching, the registrar exception, a record cut
// short, and browsers that start together.
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <thread>
#include <vector>

#include "plugins/core/browserrecord.h"
#include "tests/support/tempdir.h"

namespace vod {
namespace {

// Reads the whole file unchanged; a file that cannot be opened yields an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ContainsEntry compares whole ';'-separated entries, ignoring case and surrounding spaces. It
// accepts a last entry with no final separator. An empty name never matches, even among empty
// entries.
TEST(BrowserRecordTest, ContainsWholeEntriesOnly) {
  struct Case {
    const char* text;
    const char* name;
    bool found;
  } cases[] = {
      {"firefox-esr;", "firefox", false}, // a longer name does not stand for a shorter one
      {"firefox;", "firefox-esr", false},
      {"iexplore.exe;", "IEXPLORE.EXE", true},
      {"chromium;firefox;", "firefox", true},
      {"chromium;firefox", "firefox", true}, // no final separator
      {" firefox ;", "firefox", true},
      {"", "firefox", false},
      {";;", "", false},
      {"xfirefox;", "firefox", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BrowserRecord::ContainsEntry(c.text, c.name), c.found) << c.text << " / " << c.name;
}

TEST(BrowserRecordTest, AppendsEachBrowserOnce) {
  test::TempDir dir;
  // record.path() names browser.txt inside this folder, as the last test reads it.
  BrowserRecord record(dir.path() + "/");
  using R = BrowserRecord::Result;
  // Each step checks the result and the file afterwards. Registrar names in any case, with or
  // without .exe, are never written. Empty names or names containing ';' are refused. A repeat in
  // different case is reported present and leaves the file unchanged.
  struct Step {
    const char* browser;
    R result;
    const char* text_after;
  } steps[] = {
      {"regsvr32", R::kRegistrar, ""},
      {"firefox-esr", R::kAppended, "firefox-esr;"},
      {"firefox", R::kAppended, "firefox-esr;firefox;"},
      {"FireFox", R::kPresent, "firefox-esr;firefox;"},
      {"REGSVR32.EXE", R::kRegistrar, "firefox-esr;firefox;"},
      {"", R::kNoName, "firefox-esr;firefox;"},
      {"a;b", R::kNoName, "firefox-esr;firefox;"},
      {"chromium", R::kAppended, "firefox-esr;firefox;chromium;"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(record.Record(s.browser), s.result) << s.browser;
    EXPECT_EQ(ReadText(record.path()), s.text_after) << s.browser;
  }
}

TEST(BrowserRecordTest, CutRecordGetsItsSeparatorFirst) {
  test::TempDir dir;
  BrowserRecord record(dir.path() + "/");
  {
    // Leaves a record ending mid-entry with no separator.
    std::FILE* f = std::fopen(record.path().c_str(), "w");
    std::fputs("chrom", f);
    std::fclose(f);
  }
  // Record first writes ';' to close the cut entry, so chrom stays its own entry instead of
  // merging into chromfirefox.
  EXPECT_EQ(record.Record("firefox"), BrowserRecord::Result::kAppended);
  EXPECT_EQ(ReadText(record.path()), "chrom;firefox;");
}

TEST(BrowserRecordTest, UnwritableFolderIsReported) {
  BrowserRecord record("/nonexistent-folder/");
  EXPECT_EQ(record.Record("firefox"), BrowserRecord::Result::kUnwritable);
}

TEST(BrowserRecordTest, BrowsersStartingTogetherEachAppearOnce) {
  test::TempDir dir;
  const std::string folder = dir.path() + "/";
  constexpr int kBrowsers = 8;
  constexpr int kLoadsEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kBrowsers; ++t) {
    // Each thread builds its own BrowserRecord on the same folder and records its own name 20
    // times, racing the other threads.
    threads.emplace_back([&folder, t] {
      BrowserRecord record(folder);
      for (int i = 0; i < kLoadsEach; ++i)
        record.Record("browser" + std::to_string(t));
    });
  }
  for (std::thread& t : threads)
    t.join();
  const std::string text = ReadText(folder + "browser.txt");
  for (int t = 0; t < kBrowsers; ++t) {
    const std::string entry = "browser" + std::to_string(t) + ";";
    const size_t first = text.find(entry);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(entry, first + 1), std::string::npos) << text;
  }
  // Eight names of equal length, each present once, make exactly 8 × 9 bytes, so any stray
  // separator or doubled write shows up here.
  EXPECT_EQ(text.size(), kBrowsers * std::string("browser0;").size()) << text;
}

} // namespace
} // namespace vod
