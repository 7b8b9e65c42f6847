// The status page's routes and what its pages show (and never show): numbers
// that agree between the HTML and the JSON, a chunk bar drawn in runs, names
// escaped, no script and no other site's address.
#include "engine/core/http/statuspage.h"

#include <gtest/gtest.h>

#include "tests/support/textfile.h"
#include <nlohmann/json.hpp>

namespace vod {
namespace {

using test::CountOf;

// One file with six chunks in four runs of one source, one partner, and a history that is zero
// except for the last second. The name holds markup that must be escaped.
StatusView SampleView() {
  StatusView v;
  v.traffic.totals.origin_bytes = 3000000;
  v.traffic.totals.partner_bytes = 1500000;
  v.traffic.totals.cache_bytes = 204800;
  v.traffic.totals.upload_bytes = 999;
  v.traffic.totals.rejected_crc = 2;
  v.traffic.totals.stalls = 1;
  // The history has kHistorySeconds entries. The last is the only one that is not zero, so its
  // second figure, 204800, is what the JSON's partners history ends with.
  v.traffic.history.assign(CTrafficStats::kHistorySeconds, {0, 0, 0, 0});
  v.traffic.history.back() = {102400, 204800, 0, 5};
  v.traffic.partners.push_back({4, "10.1.2.3:8100", "TCP", 1500000, 999, 50000, 10});
  StatusFile f;
  f.id_hex = std::string(32, 'a');
  f.name = "<img src=x onerror=alert(1)>.mp4";
  f.playing = true;
  using S = ChunkSource;
  // The JSON encodes these as one character per chunk, "oop-cc". The bar draws them as four
  // rectangles.
  f.chunks = {S::kOrigin, S::kOrigin, S::kPartner, S::kNone, S::kCache, S::kCache};
  v.files.push_back(f);
  v.cache_used = 4704800;
  v.cache_limit = 2048000000;
  v.upload_limit = 200000;
  return v;
}

TEST(StatusPageTest, Routes) {
  struct Case {
    const char* path;
    CStatusPage::Kind kind;
  };
  // An exact path with or without a query string is routed. A trailing slash, a longer name, or
  // "/status" inside another path's query is not.
  const Case cases[] = {
      {"/status", CStatusPage::Kind::kHtml},
      {"/status?t=1", CStatusPage::Kind::kHtml},
      {"/status.json", CStatusPage::Kind::kJson},
      {"/status.json?x", CStatusPage::Kind::kJson},
      {"/status/", CStatusPage::Kind::kNone},
      {"/statusx", CStatusPage::Kind::kNone},
      {"/play?url=/status", CStatusPage::Kind::kNone},
      {"/crossdomain.xml", CStatusPage::Kind::kNone},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CStatusPage::Route(c.path), c.kind) << c.path;
}

TEST(StatusPageTest, JsonCarriesTheFigures) {
  // The JSON is parsed, so these checks fail on malformed output as well as on a wrong figure.
  const nlohmann::json j = nlohmann::json::parse(CStatusPage::Json(SampleView()));
  EXPECT_EQ(j["totals"]["origin_bytes"], 3000000);
  EXPECT_EQ(j["totals"]["partner_bytes"], 1500000);
  EXPECT_EQ(j["totals"]["cache_bytes"], 204800);
  EXPECT_EQ(j["totals"]["rejected"]["crc"], 2);
  EXPECT_EQ(j["cache"]["limit"], 2048000000);
  EXPECT_EQ(j["history"]["partners"].size(), CTrafficStats::kHistorySeconds);
  EXPECT_EQ(j["history"]["partners"].back(), 204800);
  EXPECT_EQ(j["files"][0]["chunks"], "oop-cc");
  EXPECT_EQ(j["files"][0]["playing"], true);
  EXPECT_EQ(j["partners"][0]["transport"], "TCP");
  EXPECT_EQ(j["partners"][0]["rate_from"], 50000);
}

TEST(StatusPageTest, HtmlDrawsThePlotAndBarsAndRunsNothing) {
  const std::string html = CStatusPage::Html(SampleView());
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\""), std::string::npos);
  // The plot draws one polyline per flow.
  EXPECT_EQ(CountOf(html, "<polyline"), kFlowCount);
  // One rectangle per run of one source: o o | p | - | c c.
  const size_t bar = html.find("class=\"chunks\"");
  ASSERT_NE(bar, std::string::npos);
  // Counting starts at the bar's class, so rectangles drawn before it are not counted.
  EXPECT_EQ(CountOf(html.substr(bar), "<rect"), 4u);
  EXPECT_NE(html.find("10.1.2.3:8100"), std::string::npos);
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;.mp4"), std::string::npos);
  // The escaped name is present, but no raw tag from it, and no script or absolute web address
  // appears anywhere in the page.
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("http:"), std::string::npos);
  EXPECT_EQ(html.find("https:"), std::string::npos);
}

TEST(StatusPageTest, ACachelessEngineSaysWhy) {
  StatusView v = SampleView();
  // Without a cache problem, the JSON has no "problem" key at all.
  EXPECT_FALSE(nlohmann::json::parse(CStatusPage::Json(v))["cache"].contains("problem"));
  // The text contains "<me>", so the HTML check below also tests escaping of this field.
  v.cache_problem = "cannot open the cache lock file /home/<me>/.zqcache/zqcache.lock: "
                    "Read-only file system";
  const nlohmann::json j = nlohmann::json::parse(CStatusPage::Json(v));
  EXPECT_EQ(j["cache"]["problem"], v.cache_problem);
  const std::string html = CStatusPage::Html(v);
  EXPECT_NE(html.find("not used (cannot open the cache lock file /home/&lt;me&gt;/.zqcache/"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("<me>"), std::string::npos);
}

TEST(StatusPageTest, ManyRunsAreCappedAndNonUtf8NamesDoNotThrow) {
  StatusView v;
  StatusFile f;
  // The name contains bytes that are not valid UTF-8. The JSON must still be produced and parse
  // back.
  f.name = "bad\xff\xfe.flv";
  // Alternating sources give 3 × kMaxBarRuns one-chunk runs. The bar must stop at kMaxBarRuns
  // rectangles.
  for (size_t i = 0; i < 3 * CStatusPage::kMaxBarRuns; ++i)
    f.chunks.push_back(i % 2 ? ChunkSource::kOrigin : ChunkSource::kPartner);
  v.files.push_back(f);
  const std::string html = CStatusPage::Html(v);
  EXPECT_EQ(CountOf(html, "<rect"), CStatusPage::kMaxBarRuns + 1); // + the plot's frame
  EXPECT_NO_THROW(nlohmann::json::parse(CStatusPage::Json(v)));
}

} // namespace
} // namespace vod
