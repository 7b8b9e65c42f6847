// The updater's check: reads "updated.ini", fetches the signed version
// description from the update server, decides whether an update is due and,
// when it is, runs it and records the new version. Keeps the show flag: a run
// that failed makes the next one invisible (plain lines only).
//
// "updated.ini":
//   [UPDATEPATH] URL=<prefix of version.txt>   PublicKey=<64 hex, Ed25519>
//   [Version]    Ver=<installed version>
//
// Loop thread.
#pragma once

#include <optional>
#include <string>

#include "updater/downloader.h"
#include "updater/updaterun.h"
#include "updater/updateversion.h"

namespace vod {

class CUpdateCheckView {
public:
  static constexpr size_t kMaxUrlLength = 259;
  static constexpr size_t kMaxSettingsBytes = 64 * 1024;

  enum class Outcome {
    kNoDescription, // no URL, or the description could not be downloaded
    kRefused,       // no public key, a bad signature: nothing installed
    kCurrent,       // the offered version is not newer
    kUpdated,       // installed and recorded
    kFailed,        // the update run failed; nothing changed
  };

  // `run_config` describes the install folder and how the run behaves.
  explicit CUpdateCheckView(UpdateRun::Config run_config);

  // Reads the installed version from "updated.ini" (WM_CREATE).
  void Create();
  // One check, and the update run when one is due. *run receives the run's
  // result when there was one.
  Outcome Check(UpdateRun::Result* run = nullptr);

  const UpdateVersion& installed() const { return installed_; }
  const UpdateVersion& offered() const { return offered_; }
  bool show() const { return show_; }
  // The last status, for the outcome line.
  const std::string& status() const { return status_; }

  std::string settings_path() const { return config_.folder + "/updated.ini"; }

private:
  Outcome Refuse(const std::string& why);
  bool RecordVersion();

  UpdateRun::Config config_;
  Downloader downloader_;
  UpdateVersion installed_;
  UpdateVersion offered_;
  bool show_ = true;
  std::string status_;
};

} // namespace vod
