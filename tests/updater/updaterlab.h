// An installation and its update server for the updater's tests, as on a
// learner's PC: a network namespace of its own (the host's ports, the window
// names) holding nginx as the update server, and an install folder with the
// real Tarsel, the real libvod.so, TarselUpdater and a plug-in file. The
// installation's programs run under a user id of their own, so that the
// updater (which ends "every Tarsel of its user") can never touch anything
// outside the lab, and a process of another user shows that it does not.
// Needs root.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "tests/support/media/nginxserver.h"
#include "tests/support/netlab/netns.h"
#include "tests/support/tempdir.h"
#include "updater/descriptionsignature.h"

namespace vod::test {

class UpdaterLab {
public:
  struct Entry {
    std::string key;
    std::string path; // the [FILE] value
    std::string sha256;
  };
  struct RunResult {
    int exit_code = -1; // -1: killed or did not end
    std::string log;
  };

  // `suffix` names the namespace. With `real_host` the install holds the
  // real Tarsel and libvod.so (StartHost works); without, small stand-in
  // files of those names (quicker, for tests that run no host). Check ok()
  // (and error()) afterwards.
  UpdaterLab(const std::string& suffix, bool real_host);
  ~UpdaterLab(); // kills every process of the lab's user, then the namespace
  UpdaterLab(const UpdaterLab&) = delete;
  UpdaterLab& operator=(const UpdaterLab&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  uid_t uid() const { return uid_; }
  const NetNs& ns() const { return *ns_; }
  const std::string& install() const { return install_; }
  // The folder nginx serves at /upd/.
  const std::string& served() const { return served_; }
  std::string server_url() const;                       // "http://127.0.0.1:<port>/upd/"
  const std::string& record() const { return record_; } // the stand-in browser's record

  // The installed set and the set the server offers (Tarsel and libvod.so
  // with bytes appended, a new plug-in, the same TarselUpdater).
  static std::vector<std::string> Names();
  std::map<std::string, std::string> InstalledHashes() const;
  std::map<std::string, std::string> OldHashes() const { return old_hashes_; }
  std::map<std::string, std::string> NewHashes() const { return new_hashes_; }
  // Files in the install folder that an update leaves only while it runs.
  std::vector<std::string> Leftovers() const;

  // The [FILE]/[SHA256] entries of the new set (the plug-in under /np/).
  std::vector<Entry> NewEntries() const;
  // A description text (unsigned) of `version` with `entries` at `server`.
  static std::string Describe(const std::string& version, const std::string& server,
                              const std::vector<Entry>& entries);
  std::string Sign(const std::string& text) const;
  // Publishes `text` as /upd/version.txt.
  void PublishDescription(const std::string& text) const;
  // Writes updated.ini (URL, the lab's PublicKey unless `public_key` names
  // another, installed version 1.0.0.1).
  void WriteSettings(const std::string& public_key = "") const;
  std::string InstalledVersion() const;

  // Starts `argv` inside the namespace as the lab's user (or as root with
  // `as_root`) with a clean environment plus `env`; output to `log`.
  pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& log, bool as_root = false) const;
  std::vector<std::string> Environment() const;

  // Starts Tarsel from the install folder and waits until it answers on
  // 29180. Its pid, or -1.
  pid_t StartHost();
  // A host answers HTTP on 127.0.0.1:29180 in the namespace.
  bool HostAnswers() const;

  // Runs "TarselUpdater --once" and waits for it.
  RunResult RunUpdaterOnce(const std::vector<std::string>& env = {}) const;

  // A server in the namespace that answers every request with 200, a
  // Content-Length of 100000 and 10 bytes of body. Its port.
  uint16_t StartShortBodyServer();

private:
  void Build(bool real_host);
  void WriteFile(const std::string& path, const std::string& bytes) const;

  std::string error_;
  TempDir dir_;
  uid_t uid_;
  std::string install_, served_, www_, bin_, record_;
  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<NginxServer> nginx_;
  DescriptionSignature::Key secret_{};
  std::map<std::string, std::string> old_hashes_, new_hashes_;
  int short_server_fd_ = -1;
  std::unique_ptr<std::thread> short_server_;
};

// Reads a whole file ("" when missing).
std::string Slurp(const std::string& path);

} // namespace vod::test
