/*
 * Builds and tears down a network lab from shell tools run through the labexec helpers: the
 * constructor clears out stale labs and creates the wan namespace with bridge br0. AddPublicHost
 * and AddHome each add namespaces joined by veth pairs whose wan ends are attached to br0.
 * namespaces_ records creation order so the destructor can delete in reverse. children_ holds the
 * pids that Spawn and SpawnPiped started, and Stop removes each one it handles. Every build step
 * returns false or null on the first failure and logs the failed command to stderr.
 */
#include "tests/support/netlab/netlab.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/netlab/labexec.h"

namespace vod::test {
namespace {

using labexec::FindProgram;
using labexec::ForkExec;
using labexec::KillAllIn;
using labexec::OpenNamespace;
using labexec::RunCapture;

// Start of every namespace name this lab creates; SweepStale is given the same prefix, so it only
// looks for namespaces of this kind.
constexpr char kPrefix[] = "tvl";
// Numbers the labs of one process; fetch_add gives concurrent constructors distinct values, so pid
// 4242's second lab is named "tvl4242x1".
std::atomic<int> g_lab_counter{0};

// text + decimal n (appended, which also keeps GCC 12's -Wrestrict false
// positive on literal + to_string away at -O2).
std::string WithNumber(const char* text, size_t n) {
  std::string out(text);
  out += std::to_string(n);
  return out;
}

// Shell heredoc that feeds nft inside a router namespace. Input is dropped except replies,
// loopback and LAN traffic; forwarding is allowed only from LAN to WAN, plus replies. AddHome
// replaces MODE before the script runs.
const char kRouterRules[] = R"(nft -f - <<'RULES'
table inet filter {
  chain input {
    type filter hook input priority 0; policy drop;
    ct state established,related accept
    iifname "lo" accept
    iifname "lan0" accept
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan0" oifname "wan0" accept
  }
}
table ip nat {
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    oifname "wan0" masquerade MODE
  }
}
RULES
)";

} // namespace

// Checks run in order and stop at the first failure, which is written to *why, so `why` must not
// be null.
bool NetLab::Available(std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root";
    return false;
  }
  // An empty result from FindProgram means the program was not found.
  for (const char* program : {"ip", "nft", "sysctl"}) {
    if (FindProgram(program).empty()) {
      *why = std::string("needs ") + program;
      return false;
    }
  }
  return true;
}

void NetLab::SweepStale() {
  labexec::SweepStaleNamespaces(kPrefix);
}

NetLab::NetLab() {
  // The sweep runs before this lab is named, so namespaces left by dead processes are gone first.
  // If creating the wan or its bridge fails, ok_ stays false and every Add call returns null.
  SweepStale();
  prefix_ = std::string(kPrefix) + std::to_string(getpid()) + "x" +
            std::to_string(g_lab_counter.fetch_add(1));
  wan_.ns = prefix_ + "-wan";
  ok_ = AddNamespace(wan_.ns) && Ns(wan_.ns, "ip link add br0 type bridge && ip link set br0 up");
}

NetLab::~NetLab() {
  // Each Stop call erases that pid from children_, so this loop shrinks the vector by one on every
  // pass.
  while (!children_.empty())
    Stop(children_.back(), nullptr, 1000);
  // Reverse creation order: hosts and routers are deleted before the wan, which was created first.
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
    DeleteNamespace(*it);
}

// argv must not be empty; only argv[0] is resolved. On failure the unresolved command line, exit
// code and captured output are logged.
bool NetLab::Run(const std::vector<std::string>& argv) const {
  std::vector<std::string> resolved = argv;
  resolved[0] = FindProgram(argv[0]);
  std::string output;
  const int rc = RunCapture(resolved, "", &output);
  if (rc != 0) {
    std::string line;
    for (const std::string& a : argv)
      line += a + " ";
    std::fprintf(stderr, "netlab: %s-> %d %s\n", line.c_str(), rc, output.c_str());
  }
  return rc == 0;
}

bool NetLab::Ns(const std::string& ns, const std::string& script) const {
  std::string output;
  const int rc = Exec(ns, script, &output);
  if (rc != 0)
    std::fprintf(stderr, "netlab: [%s] %s -> %d %s\n", ns.c_str(), script.c_str(), rc,
                 output.c_str());
  return rc == 0;
}

bool NetLab::AddNamespace(const std::string& ns) {
  if (!Run({"ip", "netns", "add", ns}))
    return false;
  // The namespace is recorded before its loopback step, so the destructor deletes it even if that
  // step fails.
  namespaces_.push_back(ns);
  return Ns(ns, "ip link set lo up");
}

void NetLab::DeleteNamespace(const std::string& ns) {
  // Processes inside are killed before the delete; the delete's result is ignored.
  KillAllIn(ns);
  RunCapture({FindProgram("ip"), "netns", "del", ns}, "", nullptr);
}

const NetLab::Node* NetLab::AddPublicHost(const std::string& name) {
  const size_t i = public_hosts_.size();
  // The cap of 80 keeps host addresses at 10 to 89, below the homes' 100 and up.
  if (!ok_ || i >= 80)
    return nullptr;
  auto node = std::make_unique<Node>();
  node->ns = prefix_ + "-" + name;
  node->ip = WithNumber("203.0.113.", 10 + i);
  const std::string port = WithNumber("p", i);
  if (!AddNamespace(node->ns) ||
      !Run({"ip", "link", "add", "eth0", "netns", node->ns, "type", "veth", "peer", "name", port,
            "netns", wan_.ns}) ||
      !Ns(wan_.ns, "ip link set " + port + " master br0 && ip link set " + port + " up") ||
      !Ns(node->ns, "ip addr add " + node->ip + "/24 dev eth0 && ip link set eth0 up"))
    return nullptr;
  // Nodes live behind unique_ptr, so the returned pointer stays valid while the vector grows,
  // until the lab is destroyed.
  public_hosts_.push_back(std::move(node));
  return public_hosts_.back().get();
}

const NetLab::Home* NetLab::AddHome(const std::string& name, NatKind nat) {
  const size_t i = homes_.size();
  if (!ok_ || i >= 100)
    return nullptr;
  auto home = std::make_unique<Home>();
  const std::string lan = WithNumber("192.168.", i + 1);
  home->router.ns = prefix_ + "-" + name + "r";
  home->router.ip = WithNumber("203.0.113.", 100 + i);
  home->host.ns = prefix_ + "-" + name;
  home->host.ip = lan + ".2";
  home->lan_gateway = lan + ".1";
  const std::string port = WithNumber("r", i);
  std::string rules = kRouterRules;
  // Replaces the 4-character MODE placeholder; cone NAT leaves plain masquerade.
  rules.replace(rules.find("MODE"), 4, nat == NatKind::kSymmetric ? "fully-random" : "");
  // The && chain stops at the first failing step. The host's default route through the gateway
  // sends its wan traffic through the router's forward chain and masquerade.
  const bool built =
      AddNamespace(home->router.ns) && AddNamespace(home->host.ns) &&
      Run({"ip", "link", "add", "wan0", "netns", home->router.ns, "type", "veth", "peer", "name",
           port, "netns", wan_.ns}) &&
      Run({"ip", "link", "add", "lan0", "netns", home->router.ns, "type", "veth", "peer", "name",
           "eth0", "netns", home->host.ns}) &&
      Ns(wan_.ns, "ip link set " + port + " master br0 && ip link set " + port + " up") &&
      // New namespaces inherit rp_filter; a router must not drop asymmetric
      // replies, so it is set explicitly.
      Ns(home->router.ns, "sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 "
                          "net.ipv4.conf.default.rp_filter=0 net.ipv4.conf.wan0.rp_filter=0 "
                          "net.ipv4.conf.lan0.rp_filter=0") &&
      Ns(home->router.ns, "ip addr add " + home->router.ip + "/24 dev wan0 && ip addr add " +
                              home->lan_gateway + "/24 dev lan0 && ip link set wan0 up && " +
                              "ip link set lan0 up") &&
      // Unsolicited inbound traffic is dropped on the router itself too: an
      // accepting input chain lets a first incoming punch create a conntrack
      // entry there, after which the host's own flow gets another port.
      Ns(home->router.ns, rules) &&
      Ns(home->host.ns, "ip addr add " + home->host.ip + "/24 dev eth0 && ip link set eth0 up && " +
                            "ip route add default via " + home->lan_gateway);
  if (!built)
    return nullptr;
  homes_.push_back(std::move(home));
  return homes_.back().get();
}

int NetLab::Exec(const std::string& ns, const std::string& script, std::string* output) const {
  // /bin/sh is used by absolute path, without FindProgram.
  return RunCapture({"/bin/sh", "-c", script}, ns, output);
}

pid_t NetLab::Spawn(const std::string& ns, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, const std::string& log_file) {
  const int netns_fd = OpenNamespace(ns);
  if (netns_fd < 0)
    return -1;
  // The parent closes its copies of the namespace and log descriptors once ForkExec returns.
  const int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = ForkExec(argv, env, netns_fd, -1, log, log);
  close(netns_fd);
  if (log >= 0)
    close(log);
  if (pid > 0)
    children_.push_back(pid);
  return pid;
}

pid_t NetLab::SpawnPiped(const std::string& ns, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::string& log_file,
                         int* in_fd, int* out_fd) {
  int to_child[2];
  int from_child[2];
  // O_CLOEXEC keeps the parent's pipe ends from being inherited by other children it starts.
  if (pipe2(to_child, O_CLOEXEC) != 0)
    return -1;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return -1;
  }
  const int netns_fd = OpenNamespace(ns);
  const int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid =
      netns_fd < 0 ? -1 : ForkExec(argv, env, netns_fd, to_child[0], from_child[1], log);
  // The child's ends are closed here, so reading out_fd sees end of file once the child exits.
  close(to_child[0]);
  close(from_child[1]);
  if (netns_fd >= 0)
    close(netns_fd);
  if (log >= 0)
    close(log);
  // On failure both remaining ends are closed and *in_fd and *out_fd are left unchanged.
  if (pid <= 0) {
    close(to_child[1]);
    close(from_child[0]);
    return -1;
  }
  children_.push_back(pid);
  *in_fd = to_child[1];
  *out_fd = from_child[0];
  return pid;
}

bool NetLab::Stop(pid_t pid, int* status, int grace_ms) {
  int st = 0;
  bool ended = false;
  // If SIGTERM cannot be sent, the grace period is skipped and the SIGKILL path runs directly.
  if (kill(pid, SIGTERM) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    // Polls every 10 ms, so a 3000 ms grace period is about 300 tries. ECHILD means there is no
    // such child to wait for, which ends polling early.
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t rc = waitpid(pid, &st, WNOHANG);
      if (rc == pid) {
        ended = true;
        break;
      }
      if (rc < 0 && errno == ECHILD)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!ended) {
    kill(pid, SIGKILL);
    ended = waitpid(pid, &st, 0) == pid;
  }
  // The pid is removed whether or not it was reaped.
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (*it == pid) {
      children_.erase(it);
      break;
    }
  }
  if (status != nullptr)
    *status = st;
  return ended;
}

bool NetLab::Enter(const std::string& ns) {
  const int fd = OpenNamespace(ns);
  if (fd < 0)
    return false;
  // setns with CLONE_NEWNET moves only the calling thread; the descriptor is not needed
  // afterwards.
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

} // namespace vod::test
