// Origin offload of a swarm: for 2, 5 and 10 engines in a network lab (homes
// behind cone NATs, every third engine on a public host), one real-time
// player per engine started some seconds apart, first with P2P on, then the
// same players with P2P off (the channel names a tracker that is not there,
// so no engine finds a partner), in the same run. Prints per engine the time
// to first byte, stalls, the longest wait for data and where the bytes came
// from; per swarm the offload (partner bytes / bytes the players received).
// Needs root, nginx and ffmpeg.
//
//   swarm_bench [--engines 2,5,10] [--seconds 40] [--bitrate 2000000] [--stagger 3]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/engine/swarm/swarmlab.h"

namespace {

using vod::test::EngineFigures;
using vod::test::Seat;
using vod::test::SwarmLab;
using vod::test::SwarmOptions;
using vod::test::SwarmTotals;

double Mb(uint64_t bytes) {
  return static_cast<double>(bytes) / 1e6;
}

struct Run {
  bool ok = false;
  std::vector<EngineFigures> engines;
};

Run RunSwarm(const std::string& video, double seconds, int engines, bool p2p, double stagger,
             const std::string& dir) {
  SwarmOptions o;
  o.vodrun_path = VODRUN_PATH;
  o.tracker_path = VODTRACKER_PATH;
  o.media_path = video;
  o.media_seconds = seconds;
  for (int i = 0; i < engines; ++i)
    o.seats.push_back(i % 3 == 1 ? Seat::kPublic : Seat::kHome);
  o.p2p = p2p;
  o.stagger_seconds = stagger;
  o.work_dir = dir + "/n" + std::to_string(engines) + (p2p ? "-p2p" : "-origin");
  std::string mkdir = "mkdir -p " + o.work_dir;
  if (std::system(mkdir.c_str()) != 0)
    return {};
  SwarmLab lab(o);
  std::string error;
  Run run;
  if (!lab.Start(&error)) {
    std::printf("  swarm of %d (%s) could not start: %s\n", engines, p2p ? "P2P" : "origin only",
                error.c_str());
    return run;
  }
  lab.Play();
  run.engines = lab.Figures();
  run.ok = true;
  return run;
}

void PrintEngines(const char* mode, const Run& run) {
  for (const EngineFigures& e : run.engines) {
    const double share =
        e.player.bytes == 0 ? 0 : 100.0 * static_cast<double>(e.partner_bytes) / e.player.bytes;
    std::printf(
        "  %-6s %-4s %9.0f %7d %10.0f %9.2f %9.2f %10.2f %7.1f%%  %s\n", mode, e.name.c_str(),
        e.player.ttfb_ms, e.player.stalls, e.player.longest_wait_ms, Mb(e.player.bytes),
        Mb(e.origin_bytes), Mb(e.partner_bytes), share,
        e.exact ? "exact"
                : ("NOT EXACT: status " + std::to_string(e.player.status) + " " + e.player.error)
                      .c_str());
  }
}

double MeanTtfb(const Run& run) {
  double sum = 0;
  for (const EngineFigures& e : run.engines)
    sum += e.player.ttfb_ms;
  return run.engines.empty() ? 0 : sum / static_cast<double>(run.engines.size());
}

// Players after the first that took at least 90 % of their bytes from partners.
int FromPartners(const Run& run) {
  int n = 0;
  for (size_t i = 1; i < run.engines.size(); ++i) {
    const EngineFigures& e = run.engines[i];
    if (e.player.bytes > 0 && e.partner_bytes * 10 >= e.player.bytes * 9)
      ++n;
  }
  return n;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {2, 5, 10};
  double seconds = 40;
  int bitrate = 2000000;
  double stagger = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--engines") == 0) {
      sizes.clear();
      std::istringstream list(argv[i + 1]);
      for (std::string n; std::getline(list, n, ',');)
        sizes.push_back(std::atoi(n.c_str()));
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atof(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--bitrate") == 0) {
      bitrate = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--stagger") == 0) {
      stagger = std::atof(argv[i + 1]);
    }
  }
  std::string why;
  if (!SwarmLab::Available(&why)) {
    std::printf("swarm_bench: skipped (%s)\n", why.c_str());
    return 0;
  }
  char dir[] = "/tmp/swarmbench-XXXXXX";
  if (mkdtemp(dir) == nullptr)
    return 1;
  std::string error;
  const std::string video = vod::test::MakeSwarmVideo(dir, seconds, bitrate, &error);
  if (video.empty()) {
    std::printf("swarm_bench: no video: %s\n", error.c_str());
    return 1;
  }
  std::printf("video: %.0f s at %.2f Mbit/s; players %.0f s apart; logs in %s\n", seconds,
              bitrate / 1e6, stagger, dir);
  std::printf("\n  %-6s %-4s %9s %7s %10s %9s %9s %10s %8s\n", "mode", "eng", "TTFB ms", "stalls",
              "wait ms", "player MB", "origin MB", "partner MB", "partner");
  struct Summary {
    int engines;
    SwarmTotals on, off;
    double ttfb_on, ttfb_off;
    int from_partners;
  };
  std::vector<Summary> summaries;
  for (int n : sizes) {
    std::printf("%d engines\n", n);
    const Run on = RunSwarm(video, seconds, n, true, stagger, dir);
    PrintEngines("P2P", on);
    const Run off = RunSwarm(video, seconds, n, false, stagger, dir);
    PrintEngines("origin", off);
    if (on.ok && off.ok)
      summaries.push_back({n, vod::test::Totals(on.engines), vod::test::Totals(off.engines),
                           MeanTtfb(on), MeanTtfb(off), FromPartners(on)});
  }
  std::printf("\n%-8s %10s %10s %12s %12s %13s %13s %9s %9s %s\n", "engines", "offload", "(off)",
              "origin MB", "(off)", "mean TTFB ms", "(off)", "stalls", "(off)",
              "players >=90% from partners");
  for (const Summary& s : summaries)
    std::printf("%-8d %9.1f%% %9.1f%% %12.2f %12.2f %13.0f %13.0f %9d %9d %d of %d\n", s.engines,
                100 * s.on.offload(), 100 * s.off.offload(), Mb(s.on.origin_bytes),
                Mb(s.off.origin_bytes), s.ttfb_on, s.ttfb_off, s.on.stalls, s.off.stalls,
                s.from_partners, s.engines - 1);
  return 0;
}
