// Single network namespaces, for tests that wire their own topology (the
// host program as it runs on a learner's PC, a UPnP gateway): each test gets
// namespaces of its own (ports, abstract socket names and routes are per
// namespace), named with this process's id so that parallel runs never meet,
// and removed with the object even when the test fails. Needs root. For a
// ready-made internet with NAT homes, see NetLab (netlab.h).
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "tests/support/textfile.h"

namespace vod::test {

// True when this process may create network namespaces.
bool CanUseNetns();
// Removes namespaces of earlier runs whose process has gone (a crashed test
// cannot clean up after itself).
void SweepStaleNetns();

// Runs `script` with /bin/sh in the root namespace and waits; its exit status
// (-1 when it could not run). Standard output and error go to *output.
int Sh(const std::string& script, std::string* output = nullptr);

// Waits up to `timeout` for child `pid` to end; true with its wait status.
bool WaitExit(pid_t pid, std::chrono::milliseconds timeout, int* status);

class NetNs {
public:
  // Creates the namespace "tvd<pid>-<suffix>" with its loopback up.
  explicit NetNs(const std::string& suffix);
  // Kills what still runs inside, then deletes the namespace.
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs a shell script inside the namespace and waits (as Sh).
  int Exec(const std::string& script, std::string* output = nullptr) const;
  // Starts `argv` (argv[0] an absolute path) inside the namespace with `env`
  // added to this process's environment, standard output and error to
  // `log_file`. The pid, or -1.
  pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& log_file) const;
  // Runs `fn` on a thread of its own that has entered the namespace, and
  // returns its result (a default one when the namespace cannot be entered).
  template <typename F> auto Call(F fn) const -> decltype(fn()) {
    decltype(fn()) result{};
    std::thread t([&] {
      if (Enter())
        result = fn();
    });
    t.join();
    return result;
  }
  // Moves the calling thread into the namespace for good.
  bool Enter() const;

private:
  std::string name_;
  bool ok_ = false;
};

} // namespace vod::test
