/*
 * Produces the two status answers. Route picks the page from the request path, and Gather copies
 * traffic figures, cache use and settings into a StatusView on the engine thread. Html or Json
 * then renders that view without touching the engine again. Html concatenates strings from the
 * helpers below and passes outside text through Escape, while Json builds the same figures as an
 * nlohmann::json tree. Flow names and colors come from one table, so the legend, the plot lines
 * and the chunk bars agree.
 */
#include "engine/core/http/statuspage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "engine/base/settings.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/cache/cachemanager.h"

namespace vod {
namespace {

// Pixel sizes of the traffic plot and of each file's chunk bar; coordinates below are scaled to
// these widths.
constexpr int kPlotWidth = 720;
constexpr int kPlotHeight = 200;
constexpr int kBarWidth = 720;
constexpr int kBarHeight = 16;

struct FlowLook {
  const char* name;
  const char* color;
};
// Indexed by the kFlow* constants and sized by kFlowCount, so its order must follow theirs; the
// names also become polyline CSS classes and the keys of the JSON history.
constexpr FlowLook kFlows[kFlowCount] = {
    {"origin", "#1f77b4"}, {"partners", "#2ca02c"}, {"cache", "#ff7f0e"}, {"upload", "#d62728"}};
constexpr const char* kMissingColor = "#dddddd";

// Chunk sources share the flow colors; kNone and any value outside the switch fall through to
// grey.
const char* SourceColor(ChunkSource s) {
  switch (s) {
  case ChunkSource::kOrigin:
    return kFlows[kFlowOrigin].color;
  case ChunkSource::kPartner:
    return kFlows[kFlowPartner].color;
  case ChunkSource::kCache:
    return kFlows[kFlowCache].color;
  case ChunkSource::kNone:
    break;
  }
  return kMissingColor;
}

// The word shown in a bar rectangle's tooltip; partners read "partner" here, unlike the flow name.
const char* SourceName(ChunkSource s) {
  switch (s) {
  case ChunkSource::kOrigin:
    return "origin";
  case ChunkSource::kPartner:
    return "partner";
  case ChunkSource::kCache:
    return "cache";
  case ChunkSource::kNone:
    break;
  }
  return "missing";
}

// Decimal units, chosen by the largest threshold reached: 999 gives "999 B", 1500 gives "1.5 kB"
// and 2500000 gives "2.50 MB".
std::string Bytes(uint64_t n) {
  char text[32];
  if (n >= 1000000000)
    std::snprintf(text, sizeof(text), "%.2f GB", static_cast<double>(n) / 1e9);
  else if (n >= 1000000)
    std::snprintf(text, sizeof(text), "%.2f MB", static_cast<double>(n) / 1e6);
  else if (n >= 1000)
    std::snprintf(text, sizeof(text), "%.1f kB", static_cast<double>(n) / 1e3);
  else
    std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(n));
  return text;
}

// Bytes per second of each flow over the history, one polyline per flow.
std::string Plot(const TrafficSnapshot& t) {
  // Starts at 1 so that an all-zero history still divides by a nonzero top and draws flat lines at
  // the bottom.
  uint64_t top = 1;
  for (const auto& second : t.history)
    for (uint64_t v : second)
      top = std::max(top, v);
  const size_t n = t.history.size();
  std::string svg = "<svg id=\"plot\" width=\"" + std::to_string(kPlotWidth) + "\" height=\"" +
                    std::to_string(kPlotHeight) + "\" viewBox=\"0 0 " + std::to_string(kPlotWidth) +
                    " " + std::to_string(kPlotHeight) + "\">";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#fafafa\" stroke=\"#999\"/>";
  for (size_t f = 0; f < kFlowCount; ++f) {
    svg += "<polyline class=\"flow-" + std::string(kFlows[f].name) + "\" fill=\"none\" stroke=\"" +
           kFlows[f].color + "\" stroke-width=\"1.5\" points=\"";
    for (size_t i = 0; i < n; ++i) {
      // Entries spread evenly across the width, the first at x 0 and the last at 720; a single
      // entry sits at 0 instead of dividing by zero.
      const double x = n > 1 ? static_cast<double>(i) * kPlotWidth / static_cast<double>(n - 1) : 0;
      // Scaled against top inside a 2-pixel margin: 0 maps to y 198 and top maps to y 2, because
      // SVG y grows downward.
      const double y =
          kPlotHeight - 2 -
          static_cast<double>(t.history[i][f]) * (kPlotHeight - 4) / static_cast<double>(top);
      char point[48];
      std::snprintf(point, sizeof(point), "%.1f,%.1f ", x, y);
      svg += point;
    }
    svg += "\"/>";
  }
  // The labels show the peak as a rate and the span, counting each history entry as one second:
  // 600 entries read "-10 min", and fewer than 60 read "-0 min".
  svg += "<text x=\"4\" y=\"14\" font-size=\"12\">" + Bytes(top) + "/s</text>";
  svg += "<text x=\"4\" y=\"" + std::to_string(kPlotHeight - 6) + "\" font-size=\"12\">-" +
         std::to_string(n / 60) + " min</text>";
  svg += "<text x=\"" + std::to_string(kPlotWidth - 30) + "\" y=\"" +
         std::to_string(kPlotHeight - 6) + "\" font-size=\"12\">now</text></svg>";
  return svg;
}

// The file's chunks as runs of one source, one rectangle each.
std::string Bar(const StatusFile& f) {
  // At least 1 so an empty chunk list does not divide by zero; it then draws an empty bar.
  const size_t n = std::max<size_t>(f.chunks.size(), 1);
  std::string svg = "<svg class=\"chunks\" width=\"" + std::to_string(kBarWidth) + "\" height=\"" +
                    std::to_string(kBarHeight) + "\">";
  size_t runs = 0;
  // Each pass draws one run of equal sources; after kMaxBarRuns runs, the rest of the bar is left
  // blank.
  for (size_t start = 0; start < f.chunks.size() && runs < CStatusPage::kMaxBarRuns; ++runs) {
    size_t end = start + 1;
    while (end < f.chunks.size() && f.chunks[end] == f.chunks[start])
      ++end;
    char rect[160];
    // The tooltip numbers chunks from 1, since chunks[0] holds chunk 1. For origin, origin,
    // partner it reads "1-2 origin" over x 0 to 480 and "3-3 partner" from 480 to 720.
    std::snprintf(rect, sizeof(rect),
                  "<rect x=\"%.2f\" width=\"%.2f\" height=\"%d\" fill=\"%s\"><title>%zu-%zu "
                  "%s</title></rect>",
                  static_cast<double>(start) * kBarWidth / static_cast<double>(n),
                  static_cast<double>(end - start) * kBarWidth / static_cast<double>(n), kBarHeight,
                  SourceColor(f.chunks[start]), start + 1, end, SourceName(f.chunks[start]));
    svg += rect;
    start = end;
  }
  return svg + "</svg>";
}

std::string Row(const std::string& a, const std::string& b) {
  return "<tr><th>" + a + "</th><td>" + b + "</td></tr>";
}

std::string Totals(const StatusView& v) {
  const TrafficCounters& c = v.traffic.totals;
  std::string html = "<table id=\"totals\">";
  html += Row("from the origin", Bytes(c.origin_bytes));
  html += Row("from partners", Bytes(c.partner_bytes));
  html += Row("from the cache", Bytes(c.cache_bytes));
  html += Row("uploaded to partners", Bytes(c.upload_bytes));
  html += Row("download rate", Bytes(v.traffic.download_rate) + "/s");
  html += Row("upload rate", Bytes(v.traffic.upload_rate) + "/s");
  html += Row("chunks rejected", "CRC " + std::to_string(c.rejected_crc) + ", size " +
                                     std::to_string(c.rejected_size) + ", unrequested " +
                                     std::to_string(c.rejected_unrequested));
  html += Row("stalls (waits over 1 s)", std::to_string(c.stalls));
  // Shows either the use against the limit, or, while the cache only passes chunks through, the
  // escaped reason it stores nothing.
  html +=
      Row("cache", v.cache_problem.empty() ? Bytes(v.cache_used) + " of " + Bytes(v.cache_limit)
                                           : "not used (" + CStatusPage::Escape(v.cache_problem) +
                                                 "): playing without a cache");
  // An upload limit of 0 means none and shows as plain "on".
  html +=
      Row("P2P", v.p2p ? (v.upload_limit != 0 ? "on, upload limit " + Bytes(v.upload_limit) + "/s"
                                              : std::string("on"))
                       : std::string("off"));
  return html + "</table>";
}

std::string Partners(const TrafficSnapshot& t) {
  if (t.partners.empty())
    return "<p>No partners.</p>";
  std::string html = "<table id=\"partners\"><tr><th>partner</th><th>transport</th><th>from "
                     "it</th><th>to it</th><th>rate from</th><th>rate to</th></tr>";
  for (const PartnerTraffic& p : t.partners) {
    // Addresses pass through Escape; the byte figures come from Bytes and hold only digits, dots
    // and unit letters.
    html += "<tr><td>" + CStatusPage::Escape(p.address) + "</td><td>" + p.transport + "</td><td>" +
            Bytes(p.bytes_from) + "</td><td>" + Bytes(p.bytes_to) + "</td><td>" +
            Bytes(p.rate_from) + "/s</td><td>" + Bytes(p.rate_to) + "/s</td></tr>";
  }
  return html + "</table>";
}

} // namespace

CStatusPage::Kind CStatusPage::Route(std::string_view path) {
  // Everything from the first "?" is cut before matching, so "/status?x" names the HTML page; with
  // no "?", find gives npos and the whole path is compared. The match is exact and case-sensitive.
  const std::string_view bare = path.substr(0, path.find('?'));
  if (bare == "/status")
    return Kind::kHtml;
  if (bare == "/status.json")
    return Kind::kJson;
  return Kind::kNone;
}

StatusView CStatusPage::Gather(const CTrafficStats& stats, const CacheManager& cache,
                               const Settings& settings) {
  StatusView v;
  v.traffic = stats.Snapshot();
  v.cache_used = cache.total_bytes();
  v.cache_limit = cache.limit();
  // The reason is copied only while the store is cacheless; otherwise cache_problem stays empty,
  // which both renderers read as a working cache.
  if (cache.store_state() == CacheManager::StoreState::kCacheless)
    v.cache_problem = cache.store_problem();
  v.p2p = settings.p2p;
  v.upload_limit = settings.upload_limit;
  for (const FileTraffic& t : v.traffic.files) {
    StatusFile f;
    f.id_hex = t.id.ToHex();
    f.name = t.name;
    f.counters = t.counters;
    const CacheFile* file = cache.FindFile(t.id);
    const uint32_t count = file != nullptr ? file->chunk_count() : 0;
    f.playing = file != nullptr && !file->watchers().empty();
    // Chunk 0 is skipped, and the list stops at CTrafficStats::kMaxChunks. A file the cache does
    // not know has count 0, so the loop body, which dereferences file, runs only when file is
    // non-null.
    for (ChunkIndex i = 1; i < count && i < CTrafficStats::kMaxChunks; ++i) {
      // A source recorded this run wins; a chunk with nothing recorded that the cache holds came
      // from before and shows as cache.
      ChunkSource s = i < t.chunks.size() ? t.chunks[i] : ChunkSource::kNone;
      if (s == ChunkSource::kNone && file->IsHeld(i))
        s = ChunkSource::kCache;
      f.chunks.push_back(s);
    }
    v.files.push_back(std::move(f));
  }
  v.traffic.files.clear(); // their chunk maps are in v.files now
  return v;
}

// Replaces the five characters that can end an element or a quoted attribute; every other byte,
// non-ASCII included, passes unchanged.
std::string CStatusPage::Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::string CStatusPage::Html(const StatusView& v) {
  // The meta refresh reloads the page every kRefreshSeconds, which keeps it current without any
  // script.
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\">"
                     "<meta http-equiv=\"refresh\" content=\"" +
                     std::to_string(kRefreshSeconds) +
                     "\"><title>Tarsel status</title><style>body{font-family:sans-serif;margin:1em}"
                     "th{text-align:left;padding-right:1em}td{padding-right:1em}"
                     ".key{display:inline-block;width:1em;height:1em;margin:0 .3em 0 1em}"
                     "</style></head><body><h1>Tarsel status</h1>";
  html += Totals(v);
  html += "<h2>Bytes per second, last minutes</h2><p>";
  // The legend walks kFlows in the same order and colors as the plot's polylines.
  for (const FlowLook& f : kFlows)
    html +=
        "<span class=\"key\" style=\"background:" + std::string(f.color) + "\"></span>" + f.name;
  html += "</p>" + Plot(v.traffic);
  html += "<h2>Files</h2>";
  if (v.files.empty())
    html += "<p>Nothing played yet.</p>";
  for (const StatusFile& f : v.files) {
    // A file without a name is titled by its id.
    html += "<h3>" + Escape(f.name.empty() ? f.id_hex : f.name) +
            (f.playing ? " <small>(playing)</small>" : "") + "</h3><p><small>" + f.id_hex +
            "</small> origin " + Bytes(f.counters.origin_bytes) + ", partners " +
            Bytes(f.counters.partner_bytes) + ", cache " + Bytes(f.counters.cache_bytes) +
            ", uploaded " + Bytes(f.counters.upload_bytes) + ", stalls " +
            std::to_string(f.counters.stalls) + "</p>" + Bar(f);
  }
  html += "<h2>Partners</h2>" + Partners(v.traffic);
  return html + "</body></html>";
}

std::string CStatusPage::Json(const StatusView& v) {
  using nlohmann::json;
  // Used for the totals and for every file, so both JSON objects carry the same keys, with the
  // rejections nested under "rejected".
  auto counters = [](const TrafficCounters& c) {
    return json{{"origin_bytes", c.origin_bytes},
                {"partner_bytes", c.partner_bytes},
                {"cache_bytes", c.cache_bytes},
                {"upload_bytes", c.upload_bytes},
                {"rejected",
                 {{"crc", c.rejected_crc},
                  {"size", c.rejected_size},
                  {"unrequested", c.rejected_unrequested}}},
                {"stalls", c.stalls}};
  };
  json out;
  out["totals"] = counters(v.traffic.totals);
  out["download_rate"] = v.traffic.download_rate;
  out["upload_rate"] = v.traffic.upload_rate;
  out["cache"] = {{"used", v.cache_used}, {"limit", v.cache_limit}};
  if (!v.cache_problem.empty())
    out["cache"]["problem"] = v.cache_problem;
  out["p2p"] = v.p2p;
  out["upload_limit"] = v.upload_limit;
  // Turns the history from one array per second into one array per flow, keyed by flow name and
  // kept in history order.
  json history = json::object();
  for (size_t f = 0; f < kFlowCount; ++f) {
    json series = json::array();
    for (const auto& second : v.traffic.history)
      series.push_back(second[f]);
    history[kFlows[f].name] = std::move(series);
  }
  out["history"] = std::move(history);
  out["files"] = json::array();
  for (const StatusFile& f : v.files) {
    // One character per chunk, taken from "-opc" at the source's enum value, so the string has as
    // many characters as the chunk list has entries.
    std::string chunks;
    for (ChunkSource s : f.chunks)
      chunks += "-opc"[static_cast<int>(s)];
    json file = {{"id", f.id_hex}, {"name", f.name}, {"playing", f.playing}, {"chunks", chunks}};
    // The counter keys are merged into the file object beside id, name, playing and chunks rather
    // than nested under their own key.
    file.update(counters(f.counters));
    out["files"].push_back(std::move(file));
  }
  out["partners"] = json::array();
  for (const PartnerTraffic& p : v.traffic.partners) {
    out["partners"].push_back({{"address", p.address},
                               {"transport", p.transport},
                               {"bytes_from", p.bytes_from},
                               {"bytes_to", p.bytes_to},
                               {"rate_from", p.rate_from},
                               {"rate_to", p.rate_to}});
  }
  // Names come from origin paths: bytes that are not UTF-8 are replaced
  // rather than thrown over.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace vod
