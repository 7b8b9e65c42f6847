// Idle CPU of a UDT server that holds open, silent partner connections: a hub
// (udtprobe, the engine's UDT server and tracker client) on a public lab host
// and N partners on hosts of their own, each opening a command and a data
// connection to the hub, then nothing is sent for the measured span. Prints
// the hub's CPU time over that span as a share of one core, and the mean of
// the partners (one link each). With --reference-probe the same run measures
// a second probe build (e.g. one of an earlier network loop) in a fresh lab.
// Needs root.
//
//   udtsrv_idle_bench [--links N] [--seconds S] [--probe PATH] [--reference-probe PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/netlab/labprocess.h"
#include "tests/support/netlab/netlab.h"

namespace {

using vod::test::LabProcess;
using vod::test::NetLab;

// User plus system CPU seconds so far of the process or thread whose stat
// file is `stat_path`; negative when unknown.
double CpuSecondsOf(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos)
    return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After the command come state (field 3) ... utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14)
      utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15)
      stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuSeconds(pid_t pid) {
  return CpuSecondsOf("/proc/" + std::to_string(pid) + "/stat");
}

// CPU seconds per thread of a process.
std::map<std::string, double> ThreadCpuSeconds(pid_t pid) {
  std::map<std::string, double> threads;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    threads[entry.path().filename()] = CpuSecondsOf(entry.path().string() + "/stat");
  return threads;
}

struct Figures {
  bool ok = false;
  double hub_percent = 0;          // of one core
  double partner_percent = 0;      // mean per partner
  std::vector<double> hub_threads; // busiest first, % of one core
};

std::unique_ptr<LabProcess> StartProbe(NetLab* lab, const std::string& ns, const std::string& probe,
                                       const std::string& dir, const std::string& name) {
  auto p = std::make_unique<LabProcess>(
      lab, ns, std::vector<std::string>{probe},
      std::vector<std::string>{"TARSEL_UDT_PORT=7100", "TARSEL_REGISTRY_ROOT=" + dir + "/" + name},
      dir + "/" + name + ".log");
  if (!p->ok() || !p->Expect("@ ready"))
    return nullptr;
  return p;
}

Figures Measure(const std::string& probe, int links, int seconds, const std::string& dir) {
  Figures f;
  NetLab lab;
  const NetLab::Node* hub_node = lab.AddPublicHost("hub");
  if (!lab.ok() || hub_node == nullptr)
    return f;
  auto hub = StartProbe(&lab, hub_node->ns, probe, dir, "hub");
  if (!hub)
    return f;
  const std::string hub_record =
      "L=" + hub_node->ip + ":7100,G=" + hub_node->ip + ":7100,P=0.0.0.0:0";
  std::vector<std::unique_ptr<LabProcess>> partners;
  std::vector<std::string> partner_addresses;
  for (int i = 0; i < links; ++i) {
    const NetLab::Node* node = lab.AddPublicHost("p" + std::to_string(i));
    if (node == nullptr)
      return f;
    auto p = StartProbe(&lab, node->ns, probe, dir, "p" + std::to_string(i));
    // The partner is open and so is the hub: it connects straight to it.
    if (!p || !p->Ask("join " + hub_record, "@ ok") ||
        !hub->Expect("@ packet 22 22 " + node->ip + ":7100") ||
        !p->Ask("datalink " + hub_record, "@ ok") ||
        !hub->Expect("@ packet 22 54 " + node->ip + ":7100"))
      return f;
    partners.push_back(std::move(p));
    partner_addresses.push_back(node->ip + ":7100");
  }
  // Let the connection set-up and its acknowledgements die down.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<double> before;
  const auto threads_before = ThreadCpuSeconds(hub->pid());
  before.push_back(CpuSeconds(hub->pid()));
  for (auto& p : partners)
    before.push_back(CpuSeconds(p->pid()));
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double span =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.hub_percent = 100.0 * (CpuSeconds(hub->pid()) - before[0]) / span;
  for (const auto& [tid, seconds_now] : ThreadCpuSeconds(hub->pid())) {
    auto was = threads_before.find(tid);
    const double used = seconds_now - (was == threads_before.end() ? 0 : was->second);
    f.hub_threads.push_back(100.0 * used / span);
  }
  std::sort(f.hub_threads.begin(), f.hub_threads.end(), std::greater<double>());
  double sum = 0;
  for (size_t i = 0; i < partners.size(); ++i)
    sum += CpuSeconds(partners[i]->pid()) - before[i + 1];
  f.partner_percent = partners.empty() ? 0 : 100.0 * sum / span / static_cast<double>(links);
  // Still connected at the end: the silence was idleness, not lost links.
  f.ok = true;
  for (const std::string& address : partner_addresses) {
    auto state = hub->Ask("state " + address, "@ state");
    f.ok = f.ok && state && *state == "@ state cmd=live data=live";
  }
  for (auto& p : partners)
    p->Finish();
  hub->Finish();
  return f;
}

} // namespace

int main(int argc, char** argv) {
  int links = 10;
  int seconds = 30;
  std::string probe = UDTPROBE_PATH;
  std::string reference;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--links") == 0)
      links = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--probe") == 0)
      probe = argv[i + 1];
    else if (std::strcmp(argv[i], "--reference-probe") == 0)
      reference = argv[i + 1];
  }
  std::string why;
  if (!NetLab::Available(&why)) {
    std::printf("udtsrv_idle_bench: skipped (%s)\n", why.c_str());
    return 0;
  }
  char dir[] = "/tmp/udtidle-XXXXXX";
  if (mkdtemp(dir) == nullptr)
    return 1;
  std::printf("%d idle partner links (a command and a data connection each), %d s measured\n",
              links, seconds);
  std::printf("%-30s %12s %14s  %s\n", "UDT server", "hub % core", "partner % core",
              "hub's busiest threads (% core)");
  struct Row {
    const char* name;
    std::string path;
  };
  std::vector<Row> rows = {{"this build", probe}};
  if (!reference.empty())
    rows.push_back({"reference (--reference-probe)", reference});
  for (const Row& row : rows) {
    const Figures f = Measure(row.path, links, seconds, dir);
    if (!f.ok) {
      std::printf("%-30s %12s\n", row.name, "failed");
      continue;
    }
    std::string threads;
    for (size_t i = 0; i < f.hub_threads.size() && i < 4; ++i) {
      char text[32];
      std::snprintf(text, sizeof(text), "%s%.2f", i == 0 ? "" : " ", f.hub_threads[i]);
      threads += text;
    }
    std::printf("%-30s %12.2f %14.2f  %s\n", row.name, f.hub_percent, f.partner_percent,
                threads.c_str());
  }
  return 0;
}
