// How long an update keeps the engine away, and what it downloads: the time
// from "update due" (the updater's log line) to the new host answering on
// 29180, next to a plain stop-and-start of the same host measured in the same
// run; and the bytes downloaded next to the bytes of the files that changed
// (the whole set shown too). Needs root (the updater lab). Prints figures;
// never fails.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/waituntil.h"
#include "tests/updater/updaterlab.h"
#include "updater/processcloser.h"
#include "updater/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;
using vod::test::UpdaterLab;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

long long FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The figure after "downloaded " in the updater's log, -1 when missing.
long long DownloadedBytes(const std::string& log) {
  const size_t at = log.find("downloaded ");
  return at == std::string::npos ? -1 : std::atoll(log.c_str() + at + 11);
}

// One update run with the host up: due -> answering, and the bytes.
bool Measure(UpdaterLab& lab, const std::string& label, long long changed_bytes,
             long long set_bytes) {
  const std::string log = lab.install() + "/../bench-" + std::to_string(getpid()) + label + ".log";
  const pid_t pid = lab.Spawn({lab.install() + "/TarselUpdater", "--once"}, lab.Environment(), log);
  Clock::time_point due{};
  Clock::time_point answered{};
  bool host_went_away = false;
  const auto deadline = Clock::now() + std::chrono::seconds(180);
  while (Clock::now() < deadline) {
    const auto now = Clock::now();
    if (due == Clock::time_point{} && vod::test::Slurp(log).find("update due") != std::string::npos)
      due = now;
    if (due != Clock::time_point{}) {
      const bool up = lab.HostAnswers();
      host_went_away = host_went_away || !up;
      if (up && host_went_away) {
        answered = Clock::now();
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int status = 0;
  vod::test::WaitExit(pid, std::chrono::seconds(60), &status);
  const std::string text = vod::test::Slurp(log);
  if (answered == Clock::time_point{}) {
    std::printf("%s: the new host did not answer\n%s\n", label.c_str(), text.c_str());
    return false;
  }
  std::printf("%-34s update due -> new host answering %8.1f ms\n", label.c_str(),
              Ms(answered - due));
  std::printf("%-34s downloaded %lld bytes; changed files %lld bytes; whole set %lld bytes\n", "",
              DownloadedBytes(text), changed_bytes, set_bytes);
  return true;
}

// The reference: the same host stopped with SIGTERM and started again.
void MeasureRestart(UpdaterLab& lab) {
  const auto start = Clock::now();
  vod::test::Sh("/usr/bin/setpriv --reuid=" + std::to_string(lab.uid()) + " --regid=" +
                std::to_string(lab.uid()) + " --clear-groups /usr/bin/pkill -TERM -x Tarsel");
  // Gone entirely: a host still holding its window makes the next one exit.
  const vod::ProcessCloser processes(lab.uid());
  vod::test::WaitUntil([&] { return processes.FindByName("Tarsel").empty(); },
                       std::chrono::seconds(30));
  const pid_t host = lab.StartHost();
  std::printf("%-34s stop and start of the host       %8.1f ms%s\n", "reference",
              Ms(Clock::now() - start), host > 0 ? "" : " (did not answer)");
}

} // namespace

int main() {
  UpdaterLab lab("bench", /*real_host=*/true);
  if (!lab.ok()) {
    std::printf("updater benchmark skipped: %s\n", lab.error().c_str());
    return 0;
  }
  if (lab.StartHost() <= 0) {
    std::printf("updater benchmark: the host did not start\n");
    return 0;
  }
  long long set_bytes = 0, changed = 0;
  for (const auto& e : lab.NewEntries()) {
    const std::string file = lab.served() + (e.path[0] == '/' ? e.path : "/" + e.path);
    set_bytes += FileSize(file);
    if (lab.OldHashes().at(e.path.substr(e.path.rfind('/') + 1)) != e.sha256)
      changed += FileSize(file);
  }
  lab.PublishDescription(
      lab.Sign(UpdaterLab::Describe("1.0.0.2", lab.server_url(), lab.NewEntries())));
  MeasureRestart(lab);
  Measure(lab, "host, engine and plug-in changed", changed, set_bytes);

  // Only the plug-in changes: the unchanged programs are not fetched again.
  std::vector<UpdaterLab::Entry> entries = lab.NewEntries();
  std::string plugin(150000, '\0');
  for (size_t i = 0; i < plugin.size(); ++i)
    plugin[i] = static_cast<char>(i * 7 + 3);
  std::ofstream(lab.served() + "/np/libnptarsel.so", std::ios::binary | std::ios::trunc) << plugin;
  entries[2].sha256 = vod::Sha256::OfBytes(plugin);
  lab.PublishDescription(lab.Sign(UpdaterLab::Describe("1.0.0.3", lab.server_url(), entries)));
  set_bytes = set_bytes - FileSize(lab.install() + "/libnptarsel.so") + plugin.size();
  MeasureRestart(lab);
  Measure(lab, "plug-in changed", static_cast<long long>(plugin.size()), set_bytes);
  return 0;
}
