#include "engine/core/http/httpfetchplan.h"

#include <algorithm>

#include "engine/platform/ticks.h"

namespace vod {

uint32_t HttpFetchPlan::ChunksFor(int seconds, uint32_t byte_rate) {
  const uint64_t rate = byte_rate != 0 ? byte_rate : kHttpChunkSize;
  return static_cast<uint32_t>((uint64_t(seconds) * rate + kHttpChunkSize - 1) / kHttpChunkSize);
}

uint64_t HttpFetchPlan::UrgentEnd(uint64_t range_start, uint32_t byte_rate, int64_t elapsed_ms) {
  return ClockEnd(range_start, byte_rate, elapsed_ms, kUrgentSeconds);
}

uint64_t HttpFetchPlan::ClockEnd(uint64_t range_start, uint32_t byte_rate, int64_t elapsed_ms,
                                 int seconds) {
  if (byte_rate == 0)
    return UINT64_MAX; // no clock to measure by: the send position decides
  // The byte the player reaches if it has played without a stop since the
  // rate became known: ahead of its real position by its start-up time, so
  // the estimate errs towards asking the origin early.
  const uint64_t needed =
      range_start + static_cast<uint64_t>(std::max<int64_t>(0, elapsed_ms)) * byte_rate / 1000 +
      static_cast<uint64_t>(std::max(0, seconds)) * byte_rate;
  return (needed + kHttpChunkSize - 1) / kHttpChunkSize + 1;
}

uint64_t HttpFetchPlan::UnheldWindowEnd(const HttpFetchWindowAsk& ask) {
  if (!ask.partners)
    return WindowEnd(ask);
  HttpFetchWindowAsk alone = ask;
  alone.partners = false;
  return std::max(WindowEnd(ask), std::min(WindowEnd(alone), ask.ahead_end));
}

uint64_t HttpFetchPlan::WindowEnd(const HttpFetchWindowAsk& ask) {
  uint64_t stop = ask.chunk_count;
  if (ask.plan_last)
    stop = std::min<uint64_t>(stop, *ask.plan_last + 1);
  else if (ask.range_end)
    stop = std::min<uint64_t>(stop, *ask.range_end / kHttpChunkSize + 2);
  if (ask.partners) {
    // The partners are asked for the rest. What has been sent ahead of the
    // play clock is in the player's buffer already and not urgent: measured
    // from the send position alone, an origin nearer than the partners
    // would be asked for every chunk as fast as the player's socket drains.
    stop = std::min<uint64_t>(stop, ask.urgent_end);
    return std::min<uint64_t>(stop, ask.current + ChunksFor(kUrgentSeconds, ask.byte_rate));
  }
  return std::min<uint64_t>(stop, ask.current + ChunksFor(kFetchAheadSeconds, ask.byte_rate));
}

void HttpFetchPlan::Prune(uint64_t current, const std::function<bool(ChunkIndex)>& done) {
  for (auto it = asked_.begin(); it != asked_.end();) {
    if (it->first < current || done(it->first))
      it = asked_.erase(it);
    else
      ++it;
  }
}

int HttpFetchPlan::Running(uint32_t now) const {
  int running = 0;
  for (const auto& [index, when] : asked_)
    if (TimeDiff(now, when) < kFetchRetryMs)
      ++running;
  return running;
}

std::vector<ChunkIndex> HttpFetchPlan::Choose(uint64_t from, uint64_t end, uint32_t now,
                                              const std::function<bool(ChunkIndex)>& wanted) const {
  std::vector<ChunkIndex> chosen;
  int running = Running(now);
  for (uint64_t i = from; i < end && running < kMaxOriginFetches; ++i) {
    const auto index = static_cast<ChunkIndex>(i);
    // A chunk asked for is asked again only after kFetchRetryMs, whatever
    // became of the first request (so a dead origin is not hammered).
    auto asked = asked_.find(index);
    if (asked != asked_.end() && TimeDiff(now, asked->second) < kFetchRetryMs)
      continue;
    if (!wanted(index))
      continue;
    chosen.push_back(index);
    ++running;
  }
  return chosen;
}

} // namespace vod
