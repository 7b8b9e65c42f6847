// A swarm of engines in a network lab: nginx as the origin and the tracker
// (vodtracker) on the public segment, engines (vodrun with libvod.so) in
// homes behind cone NATs or on public hosts, and one player per engine that
// reads the same video through its engine at the video's own pace, the
// players started some seconds apart. Afterwards it tells, per engine, the
// bytes its player got, the bytes the origin sent it (nginx's access log),
// the bytes it took from partners (its "GET CHUNK ... FROM ..." log lines),
// time to first byte and stalls. Needs root, nginx and the built programs.
//
//   SwarmLab lab(options);
//   if (!lab.Start(&error)) ...;
//   lab.Play();
//   for (const EngineFigures& e : lab.Figures()) ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/swarm/swarmplayer.h"
#include "tests/support/netlab/netlab.h"

namespace vod::test {

class LabProcess;

// Where an engine sits.
enum class Seat {
  kHome,   // alone in a home of its own behind a cone NAT
  kPublic, // on a public host
};

struct SwarmOptions {
  std::string vodrun_path;
  std::string tracker_path;
  std::string media_path;   // the video, with its ".zqcrc" side file beside it
  double media_seconds = 0; // its duration (the players' pace)
  std::vector<Seat> seats;  // one per engine, in start order
  bool p2p = true;          // false: the channel names a tracker that is not there
  double stagger_seconds = 4;
  std::string work_dir; // logs, caches, the origin's configuration
};

struct EngineFigures {
  std::string name;
  std::string public_ip; // as the origin sees it
  PlayerResult player;
  bool exact = false;         // the player got exactly the file's bytes
  uint64_t origin_bytes = 0;  // media bytes nginx sent to this engine's address
  uint64_t partner_bytes = 0; // bytes of the chunks it logged as got from partners
  int partner_chunks = 0;
  std::string log_file;
};

class SwarmLab {
public:
  static constexpr uint16_t kTrackerPort = 7000;
  static constexpr uint16_t kOriginPort = 80;
  static constexpr uint32_t kChunkBytes = 102400;

  explicit SwarmLab(SwarmOptions options);
  // Stops the players' engines, the origin and the tracker; deletes the lab.
  ~SwarmLab();
  SwarmLab(const SwarmLab&) = delete;
  SwarmLab& operator=(const SwarmLab&) = delete;

  // True when labs can be built and nginx is installed; else *why.
  static bool Available(std::string* why);

  // Builds the lab and starts the tracker, the origin and every engine.
  bool Start(std::string* error);
  // Starts one player per engine, `stagger_seconds` apart, and waits for all
  // of them to finish.
  void Play();
  // What happened, per engine in start order (after Play).
  std::vector<EngineFigures> Figures() const;

  NetLab* lab() { return lab_.get(); }
  // The engine process of `index` (to stop or kill it).
  pid_t engine_pid(size_t index) const;
  const std::string& engine_ns(size_t index) const;

private:
  struct Engine;

  bool StartOrigin(std::string* error);
  bool StartEngine(size_t index, std::string* error);
  std::string PlayerTarget() const;
  uint64_t ChunkBytes(uint32_t index) const;

  SwarmOptions options_;
  std::string media_name_;
  uint64_t media_size_ = 0;
  std::string media_bytes_;
  std::unique_ptr<NetLab> lab_;
  std::string origin_ip_;
  std::string tracker_ip_;
  std::string origin_dir_;
  pid_t origin_pid_ = -1;
  std::unique_ptr<LabProcess> tracker_;
  std::vector<std::unique_ptr<Engine>> engines_;
};

// Sum over engines, and the offload: partner bytes / player bytes.
struct SwarmTotals {
  uint64_t player_bytes = 0;
  uint64_t origin_bytes = 0;
  uint64_t partner_bytes = 0;
  int stalls = 0;
  double offload() const {
    return player_bytes == 0 ? 0 : static_cast<double>(partner_bytes) / player_bytes;
  }
};
SwarmTotals Totals(const std::vector<EngineFigures>& engines);

// Makes a constant-rate H.264/AAC MP4 ("moov" first) of `seconds` at about
// `bits_per_second` with ffmpeg, and its CRC side file. Empty on failure.
std::string MakeSwarmVideo(const std::string& dir, double seconds, int bits_per_second,
                           std::string* error);

} // namespace vod::test
