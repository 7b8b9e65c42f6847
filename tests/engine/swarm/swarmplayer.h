// A media player as the engine sees one: it asks the engine's local HTTP
// server for a video and reads it at the video's own byte rate, keeping a
// few seconds of buffer ahead of its play position. It plays from the moment
// the first body byte arrives plus a short start-up buffer; whenever the play
// position catches up with the bytes received, playback waits (a stall) until
// more arrive. Runs on a thread that has entered the engine's namespace.
#pragma once

#include <cstdint>
#include <string>

namespace vod::test {

struct PlayerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 29180;
  std::string target;           // "/play?url=..." (already encoded)
  double byte_rate = 250000;    // the video's bytes per second
  double startup_seconds = 1;   // buffered before playback starts
  double buffer_seconds = 8;    // read at most this far ahead of the play position
  double stall_seconds = 1;     // a wait longer than this counts as a stall
  double timeout_seconds = 120; // the whole playback
};

struct PlayerResult {
  int status = 0;             // HTTP status, 0 when none came
  bool complete = false;      // Content-Length bytes arrived
  uint64_t bytes = 0;         // body bytes received
  std::string body;           // the body itself (kept to compare with the file)
  double ttfb_ms = -1;        // request sent to the first body byte
  int stalls = 0;             // waits for data longer than stall_seconds
  double longest_wait_ms = 0; // the longest wait for data while playing
  double seconds = 0;         // request to the end of the body
  std::string error;
};

// Plays one video through the engine at `options.host:port`. Blocks.
PlayerResult PlayVideo(const PlayerOptions& options);

} // namespace vod::test
