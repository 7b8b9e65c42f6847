// The engine's status page on its loopback server: "/status" (HTML, inline
// SVG, refreshes itself, runs no script) and "/status.json" (the same
// figures). It shows totals by source, bytes per second by source over the
// last minutes, each file of this run with a bar of its chunks by source, the
// partners and the cache's use against its limit.
//
// Only file names (the last part of a path) and ids are shown, never an
// origin's host or URL: the page is for whoever sits at this machine, and
// what a learner plays elsewhere is not another page's business. The session
// answers it only for a loopback Host and with no CORS header.
//
// Gather runs on the engine thread (it reads the cache); the renderers are
// pure functions of a StatusView.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/stats/trafficstats.h"

namespace vod {

class CacheManager;
struct Settings;

struct StatusFile {
  std::string id_hex;
  std::string name;
  TrafficCounters counters;
  // Data chunks 1..count-1 by where they came from this run; chunks held
  // from before show as kCache, missing ones as kNone.
  std::vector<ChunkSource> chunks;
  bool playing = false;
};

struct StatusView {
  TrafficSnapshot traffic;
  std::vector<StatusFile> files;
  uint64_t cache_used = 0;
  uint64_t cache_limit = 0;
  // Why chunks are not stored (the cache passes them through); empty while
  // they are.
  std::string cache_problem;
  bool p2p = true;
  uint64_t upload_limit = 0; // bytes per second; 0: none
};

class CStatusPage {
public:
  enum class Kind { kNone, kHtml, kJson };
  // Seconds between the HTML page's own reloads.
  static constexpr int kRefreshSeconds = 2;
  // Most chunk runs drawn per file bar.
  static constexpr size_t kMaxBarRuns = 2000;

  // Which page a request path ("/status?x" included) names.
  static Kind Route(std::string_view path);
  // The figures of `stats` with the cache's files, use and limit, and the
  // engine's P2P switch and upload limit from `settings`. Engine thread (the
  // cache is read).
  static StatusView Gather(const CTrafficStats& stats, const CacheManager& cache,
                           const Settings& settings);
  static std::string Html(const StatusView& view);
  static std::string Json(const StatusView& view);
  // Text safe inside HTML elements and attributes.
  static std::string Escape(std::string_view text);
};

} // namespace vod
