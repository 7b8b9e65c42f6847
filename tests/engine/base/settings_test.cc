#include "engine/base/settings.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace vod {
namespace {

std::map<std::string, std::string> g_env;
const char* Lookup(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(SettingsTest, DefaultsAreTheEngineFixedValues) {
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

TEST(SettingsTest, LogLevelNames) {
  EXPECT_EQ(Settings::ParseLogLevel("sensitive"), 0);
  EXPECT_EQ(Settings::ParseLogLevel("WARNING"), 3);
  EXPECT_EQ(Settings::ParseLogLevel("4"), 4);
  EXPECT_EQ(Settings::ParseLogLevel("loud"), std::nullopt);
  EXPECT_EQ(Settings::ParseLogLevel("6"), std::nullopt);
}

} // namespace
} // namespace vod
