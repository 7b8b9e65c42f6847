// Which chunks of a played file are asked of the origin, and when: the
// fetch window ahead of the player (what the answer still needs within
// kFetchAheadSeconds, or within kUrgentSeconds of the play clock when the
// file's partners are asked for the rest), and the set of chunks asked and
// not yet got (at most kMaxOriginFetches running; a chunk is asked again
// only kFetchRetryMs after it was last asked, whatever became of that).
//
// The HTTP session keeps one per answer and does the asking; this class only
// decides. Window sums are pure functions; the asked set is a value owned by
// one session (main engine thread), with times in the engine's ms clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "engine/wire/fileid.h"

namespace vod {

// What the window depends on, as the session knows it when it fills it.
struct HttpFetchWindowAsk {
  uint64_t current = 0;              // the chunk the player gets next
  uint64_t chunk_count = 1;          // from the meta (chunk 0 is the meta)
  std::optional<uint64_t> plan_last; // the answer's last chunk, once planned
  // A plain request's Range end (file bytes), used before the plan exists.
  std::optional<uint64_t> range_end;
  uint32_t byte_rate = 0;           // bytes a second of play; 0 unknown
  bool partners = false;            // partners hold the file: they take the rest
  uint64_t urgent_end = UINT64_MAX; // UrgentEnd, used with partners
  // ClockEnd for kFetchAheadSeconds, used with partners.
  uint64_t ahead_end = UINT64_MAX;
};

class HttpFetchPlan {
public:
  static constexpr int kFetchAheadSeconds = 15;
  static constexpr int32_t kFetchRetryMs = 10000;
  // Over a link with a round trip of 100 ms, one chunk at a time would hold
  // a player to 1 MB/s.
  static constexpr int kMaxOriginFetches = 6;
  // With partners holding the file, the origin is asked only for what the
  // player needs within this many seconds of its play clock and of the send
  // position; the rest is left to the partners (and comes from the origin
  // once it is this close).
  static constexpr int kUrgentSeconds = 2;

  // Chunks that hold `seconds` of play at `byte_rate` (one chunk a second
  // while the rate is unknown), rounded up.
  static uint32_t ChunksFor(int seconds, uint32_t byte_rate);
  // The end (exclusive) of the chunks the player needs within kUrgentSeconds
  // of its play clock: playing from `range_start` at `byte_rate` for
  // `elapsed_ms`. Without a rate, UINT64_MAX (the send position decides).
  static uint64_t UrgentEnd(uint64_t range_start, uint32_t byte_rate, int64_t elapsed_ms);
  // As UrgentEnd, for `seconds` of the play clock.
  static uint64_t ClockEnd(uint64_t range_start, uint32_t byte_rate, int64_t elapsed_ms,
                           int seconds);
  // The end (exclusive) of the chunks to ask for from `ask.current` on.
  static uint64_t WindowEnd(const HttpFetchWindowAsk& ask);
  // With partners, the end (exclusive) of the chunks to ask for that no
  // partner holds: kFetchAheadSeconds of the play clock (not of the send
  // position), so that of two engines playing the file the one whose player
  // started first asks the origin, and the other takes the chunk from it.
  // Without partners, WindowEnd.
  static uint64_t UnheldWindowEnd(const HttpFetchWindowAsk& ask);

  // Forgets chunks behind `current` and those `done` says need no slot (held
  // now, or a fetch known to have failed).
  void Prune(uint64_t current, const std::function<bool(ChunkIndex)>& done);
  // The chunks of [from, end) to ask now: those `wanted` names, not asked
  // within kFetchRetryMs before `now`, as long as fewer than
  // kMaxOriginFetches asks are running. Changes nothing: call Asked for each
  // that was asked.
  std::vector<ChunkIndex> Choose(uint64_t from, uint64_t end, uint32_t now,
                                 const std::function<bool(ChunkIndex)>& wanted) const;
  void Asked(ChunkIndex index, uint32_t now) { asked_[index] = now; }
  // The chunk's slot is free again (it came some other way, or its ask is
  // void).
  void Forget(ChunkIndex index) { asked_.erase(index); }
  bool IsAsked(ChunkIndex index) const { return asked_.count(index) != 0; }
  // Asks made within kFetchRetryMs before `now`.
  int Running(uint32_t now) const;

private:
  std::map<ChunkIndex, uint32_t> asked_; // chunk -> when it was last asked
};

} // namespace vod
