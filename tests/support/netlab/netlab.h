// A network-namespace lab for tests that need real NAT: a "wan" namespace
// holding bridge br0 (the internet, 203.0.113.0/24), public hosts on it, and
// homes, each a router namespace that masquerades its LAN (192.168.<n>.0/24)
// behind its WAN address and drops unsolicited inbound traffic, with one host
// behind it. Everything a lab creates carries a name prefix unique to this
// process and lab ("tvl<pid>x<n>-"), so parallel runs never meet; the
// destructor kills what runs inside and deletes the namespaces, and labs left
// by a crashed run are swept by the next one. Needs root, ip and nft.
//
// Traffic stays inside the lab: no namespace has a route out of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace vod::test {

class NetLab {
public:
  enum class NatKind {
    // masquerade: keeps the source port when it can, so a host's public
    // address is the same towards everyone (hole punching works).
    kCone,
    // masquerade fully-random: a new public port per destination (punching
    // fails).
    kSymmetric,
  };

  // A namespace and its address (a public host's or home host's own IP).
  struct Node {
    std::string ns;
    std::string ip;
  };
  struct Home {
    Node router;             // ip = its WAN (public) address
    Node host;               // ip = 192.168.<n>.2
    std::string lan_gateway; // 192.168.<n>.1
  };

  // True when labs can be built here; otherwise *why says what is missing.
  static bool Available(std::string* why);
  // Deletes the namespaces of labs whose process has gone.
  static void SweepStale();

  // Builds the wan namespace and its bridge. Check ok().
  NetLab();
  // Stops every process it started, kills what else runs inside, deletes
  // every namespace (hosts, then routers, then the wan).
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  bool ok() const { return ok_; }
  const std::string& prefix() const { return prefix_; }
  const Node& wan() const { return wan_; }

  // A host on the wan with the next public address (203.0.113.10 + i).
  // Null when it could not be built (the reason is logged to stderr).
  const Node* AddPublicHost(const std::string& name);
  // A home: router "<prefix>-<name>r" at 203.0.113.100 + i on the wan and
  // 192.168.<i+1>.1 on its LAN, host "<prefix>-<name>" at 192.168.<i+1>.2.
  const Home* AddHome(const std::string& name, NatKind nat = NatKind::kCone);

  // Runs `script` with /bin/sh inside `ns` and waits; the exit status (-1
  // when it could not run), standard output and error into *output.
  int Exec(const std::string& ns, const std::string& script, std::string* output = nullptr) const;
  // Starts argv (argv[0] absolute) inside `ns` with `env` added to this
  // process's environment; standard output and error go to `log_file`. The
  // lab stops it at the latest in its destructor. The pid, or -1.
  pid_t Spawn(const std::string& ns, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& log_file);
  // As Spawn, with the child's standard input and output on pipes: *in_fd
  // writes to it, *out_fd reads from it (both owned by the caller); standard
  // error goes to `log_file`.
  pid_t SpawnPiped(const std::string& ns, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env, const std::string& log_file, int* in_fd,
                   int* out_fd);
  // SIGTERM, then SIGKILL after `grace_ms`; reaps the child. True with its
  // wait status in *status when it ended.
  bool Stop(pid_t pid, int* status = nullptr, int grace_ms = 3000);

  // Runs `fn` on a thread of its own that has entered `ns` and returns its
  // result (a default one when the namespace cannot be entered).
  template <typename F> auto Call(const std::string& ns, F fn) const -> decltype(fn()) {
    decltype(fn()) result{};
    std::thread t([&] {
      if (Enter(ns))
        result = fn();
    });
    t.join();
    return result;
  }
  // Moves the calling thread into `ns` for good.
  static bool Enter(const std::string& ns);

private:
  bool AddNamespace(const std::string& ns);
  // Runs argv in the root namespace; true on exit status 0 (else logged).
  bool Run(const std::vector<std::string>& argv) const;
  bool Ns(const std::string& ns, const std::string& script) const;
  void DeleteNamespace(const std::string& ns);

  std::string prefix_;
  bool ok_ = false;
  Node wan_;
  std::vector<std::unique_ptr<Node>> public_hosts_;
  std::vector<std::unique_ptr<Home>> homes_;
  std::vector<std::string> namespaces_; // in creation order
  std::vector<pid_t> children_;
  int next_port_ = 0;
};

} // namespace vod::test
