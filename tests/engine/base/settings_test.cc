/*
 * Tests how Settings builds its values from an environment lookup function and, optionally, the
 * text of a settings file: defaults, rejected values, file versus environment precedence, the
 * settings file path, the site list and log-level names. Every test feeds a fake environment
 * through Lookup, which reads the global g_env. So each test must assign g_env before calling
 * Settings, and several tests clear it afterwards so that a later test does not see stale entries.
 */
#include "engine/base/settings.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace vod {
namespace {

// Shared fake environment for all tests in this process; each test replaces it whole before asking
// Settings for values.
std::map<std::string, std::string> g_env;
// Stands in for getenv: it returns nullptr for a name that is not set, and the returned pointer
// stays valid only until g_env is next reassigned.
const char* Lookup(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(SettingsTest, DefaultsAreTheEngineFixedValues) {
  // Only HOME is set, so every value checked below must come from the defaults.
  g_env = {{"HOME", "/home/x"}};
  const Settings s = Settings::FromEnvironment(&Lookup);
  EXPECT_EQ(s.log_level, 5);
  EXPECT_EQ(s.http_port, 29180);
  EXPECT_EQ(s.rtsp_port, 29168);
  EXPECT_EQ(s.udt_port, 7100);
  EXPECT_EQ(s.tcp_port, 8100);
  EXPECT_EQ(s.cache_limit, 2048000000ull);
  EXPECT_EQ(s.cache_reserve, 0u); // the rule by file system size
  EXPECT_TRUE(s.cache_dir.empty());
}

TEST(SettingsTest, OverridesAndRejectedValues) {
  // The three port cases reach three different rejection paths: a value out of range, trailing
  // non-digits, and zero. Each one keeps its default instead of failing the whole parse.
  g_env = {{"TARSEL_LOG", "Info"},          {"TARSEL_HTTP_PORT", "39180"},
           {"TARSEL_RTSP_PORT", "99999"},   {"TARSEL_UDT_PORT", "12ab"},
           {"TARSEL_TCP_PORT", "0"},        {"TARSEL_CACHE_LIMIT", "1000000"},
           {"TARSEL_CACHE_DIR", "/var/c"},  {"TARSEL_REGISTRY_ROOT", "/var/r"},
           {"TARSEL_CACHE_RESERVE", "4096"}};
  const Settings s = Settings::FromEnvironment(&Lookup);
  EXPECT_EQ(s.log_level, 2);
  EXPECT_EQ(s.http_port, 39180);
  EXPECT_EQ(s.rtsp_port, 29168); // out of range: default kept
  EXPECT_EQ(s.udt_port, 7100);   // not a number
  EXPECT_EQ(s.tcp_port, 8100);   // zero means unset
  EXPECT_EQ(s.cache_limit, 1000000u);
  EXPECT_EQ(s.cache_reserve, 4096u);
  EXPECT_EQ(s.cache_dir, "/var/c");
  EXPECT_EQ(s.registry_root, "/var/r");
}

// The learner's settings: the environment wins over the settings file, whose
// names may drop the TARSEL_ prefix and use any case.
TEST(SettingsTest, FileAndEnvironment) {
  // Covers the file parser's cases: a comment line, a trailing # comment after a value, spaces
  // around '=', a value with an inner space kept whole, a mixed-case name without the prefix, and
  // an unreadable line that is skipped without losing the others.
  const std::string file = "# learner's settings\n"
                           "p2p = off\n"
                           "Upload_Limit=250   # kB/s\n"
                           "TARSEL_CACHE_DIR = /srv/tarsel cache\n"
                           "cache_limit=5000000000\n"
                           "garbage line\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool p2p;
    uint64_t upload;
    std::string cache_dir;
  };
  // An invalid environment value still overrides the file. "maybe" gives p2p its default (on), not
  // the file's off, and the overflowing limit gives 0, not the file's 250 (expected as 250000).
  const Case cases[] = {
      {"file only", {}, false, 250000, "/srv/tarsel cache"},
      {"environment wins",
       {{"TARSEL_P2P", "on"}, {"TARSEL_UPLOAD_LIMIT", "0"}, {"TARSEL_CACHE_DIR", "/x"}},
       true,
       0,
       "/x"},
      {"an unreadable switch keeps the default",
       {{"TARSEL_P2P", "maybe"}},
       true,
       250000,
       "/srv/tarsel cache"},
      {"an overflowing limit is ignored",
       {{"TARSEL_UPLOAD_LIMIT", "18446744073709551615"}},
       false,
       0,
       "/srv/tarsel cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_env = c.env;
    const Settings s = Settings::FromEnvironmentAndFile(&Lookup, file);
    EXPECT_EQ(s.p2p, c.p2p);
    EXPECT_EQ(s.upload_limit, c.upload);
    EXPECT_EQ(s.cache_dir, c.cache_dir);
    // cache_limit comes only from the file in every case, and 5000000000 does not fit in 32 bits.
    EXPECT_EQ(s.cache_limit, 5000000000ull);
  }
  g_env = {};
  // With no environment and an empty file, p2p is on by default.
  EXPECT_TRUE(Settings::FromEnvironmentAndFile(&Lookup, "").p2p);
}

TEST(SettingsTest, TheFileLivesInTheXdgConfigFolder) {
  g_env = {{"HOME", "/home/x"}};
  // Without XDG_CONFIG_HOME, the path is built from HOME plus /.config.
  EXPECT_EQ(Settings::FilePath(&Lookup), "/home/x/.config/tarsel/settings");
  g_env = {{"HOME", "/home/x"}, {"XDG_CONFIG_HOME", "/cfg"}};
  EXPECT_EQ(Settings::FilePath(&Lookup), "/cfg/tarsel/settings");
  g_env = {{"HOME", "/home/x"}, {"XDG_CONFIG_HOME", "relative"}}; // not absolute: ignored
  EXPECT_EQ(Settings::FilePath(&Lookup), "/home/x/.config/tarsel/settings");
  g_env = {};
  // With neither HOME nor XDG_CONFIG_HOME set, the result is an empty path.
  EXPECT_EQ(Settings::FilePath(&Lookup), "");
}

// The site list: names split on commas and white space, compared without
// case; an empty list lets every site through.
TEST(SettingsTest, SiteList) {
  struct Case {
    const char* sites; // nullptr: not set
    std::vector<std::string> parsed;
    const char* host;
    bool allowed;
  };
  // The "example" and "a.example.evil" cases show that a host must equal a listed name; it does
  // not match as a suffix or a prefix. An empty host is refused once the list is non-empty.
  const Case cases[] = {
      {nullptr, {}, "anything.example", true},
      {"", {}, "anything.example", true},
      {" , ", {}, "anything.example", true},
      {"Media.Example", {"media.example"}, "MEDIA.example", true},
      {"a.example,b.example  c.example",
       {"a.example", "b.example", "c.example"},
       "c.example",
       true},
      {"a.example,b.example", {"a.example", "b.example"}, "example", false},
      {"a.example", {"a.example"}, "a.example.evil", false},
      {"a.example", {"a.example"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sites != nullptr ? c.sites : "(unset)");
    // Cleared first so that a nullptr case really leaves TARSEL_SITES unset, instead of inheriting
    // the previous case's value.
    g_env = {};
    if (c.sites != nullptr)
      g_env = {{"TARSEL_SITES", c.sites}};
    const Settings s = Settings::FromEnvironmentAndFile(&Lookup, "");
    EXPECT_EQ(s.sites, c.parsed);
    EXPECT_EQ(s.SiteAllowed(c.host), c.allowed) << c.host;
  }
  g_env = {};
}

TEST(SettingsTest, LogLevelNames) {
  EXPECT_EQ(Settings::ParseLogLevel("sensitive"), 0);
  EXPECT_EQ(Settings::ParseLogLevel("WARNING"), 3);
  EXPECT_EQ(Settings::ParseLogLevel("4"), 4);
  EXPECT_EQ(Settings::ParseLogLevel("loud"), std::nullopt);
  // Numeric levels are accepted, but 6 is outside the range and is rejected like an unknown name.
  EXPECT_EQ(Settings::ParseLogLevel("6"), std::nullopt);
}

} // namespace
} // namespace vod
