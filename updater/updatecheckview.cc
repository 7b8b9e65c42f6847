/*
 * Runs one update check from updated.ini. Create reads the installed version. Check downloads
 * version.txt from the URL prefix, verifies its signature with the configured public key, parses
 * only the verified body, and runs an UpdateRun when the offered version is newer. On success it
 * writes the new version back. status_ keeps the last message, and show_ decides whether the next
 * run may draw on a terminal.
 */
#include "updater/updatecheckview.h"

#include <ctime>
#include <unistd.h>

#include "engine/base/logging.h"
#include "updater/descriptionsignature.h"
#include "updater/inifile.h"
#include "updater/statusview.h"
#include "updater/versiondescription.h"

namespace vod {

CUpdateCheckView::CUpdateCheckView(UpdateRun::Config run_config) : config_(std::move(run_config)) {}

void CUpdateCheckView::Create() {
  const std::optional<IniFile> settings = IniFile::Load(settings_path(), kMaxSettingsBytes);
  // A missing file or Ver key passes an empty string to Parse.
  installed_ =
      UpdateVersion::Parse(settings ? settings->Get("Version", "Ver").value_or("") : std::string());
}

CUpdateCheckView::Outcome CUpdateCheckView::Refuse(const std::string& why) {
  status_ = why + "; nothing is installed";
  LOG(LS_WARNING) << status_;
  // A refusal is always printed as a plain line, whatever show_ is.
  StatusView(stderr, false).SetStatus(status_);
  show_ = false;
  return Outcome::kRefused;
}

CUpdateCheckView::Outcome CUpdateCheckView::Check(UpdateRun::Result* run) {
  std::string error;
  const std::optional<IniFile> settings = IniFile::Load(settings_path(), kMaxSettingsBytes, &error);
  const std::string url =
      settings ? settings->Get("UPDATEPATH", "URL").value_or("") : std::string();
  // A URL longer than 259 characters counts as missing; any load error is added to the log line.
  if (url.empty() || url.size() > kMaxUrlLength) {
    status_ = "no update URL in updated.ini";
    LOG(LS_INFO) << status_ << (error.empty() ? "" : ": " + error);
    return Outcome::kNoDescription;
  }
  // The time only defeats caches on the way.
  const std::string version_url = url + "version.txt?" + std::to_string(std::time(nullptr));
  std::string text;
  const Downloader::Result got =
      downloader_.FetchToMemory(version_url, VersionDescription::kMaxBytes, &text);
  if (!got.ok) {
    status_ = "the version description could not be downloaded: " + got.error;
    LOG(LS_INFO) << status_;
    return Outcome::kNoDescription;
  }
  const std::optional<DescriptionSignature::Key> key =
      DescriptionSignature::KeyFromHex(settings->Get("UPDATEPATH", "PublicKey").value_or(""));
  if (!key)
    return Refuse("updated.ini has no valid PublicKey to check the version description with");
  const std::optional<std::string> body = DescriptionSignature::Verify(text, *key, &error);
  if (!body)
    return Refuse(error);
  const IniFile description = IniFile::Parse(*body);
  offered_ = VersionDescription::OfferedVersion(description);
  // An equal or older offer counts as current.
  if (!offered_.IsNewerThan(installed_)) {
    status_ =
        "installed " + installed_.ToString() + ", offered " + offered_.ToString() + ": no update";
    LOG(LS_INFO) << status_;
    return Outcome::kCurrent;
  }
  LOG(LS_INFO) << "update due: installed " << installed_.ToString() << ", offered "
               << offered_.ToString();
  // The view draws in place only when the last run did not fail and standard error is a terminal.
  StatusView view(stderr, show_ && StatusView::IsTerminal(STDERR_FILENO));
  view.SetStatus("update due: " + installed_.ToString() + " -> " + offered_.ToString());
  UpdateRun update(config_, &view, &downloader_);
  const UpdateRun::Result result = update.Run(description);
  if (run != nullptr)
    *run = result;
  LOG(LS_INFO) << "downloaded " << result.downloaded_bytes << " bytes for " << result.changed_bytes
               << " bytes of changed files";
  status_ = result.status;
  if (!result.success) {
    show_ = false;
    return Outcome::kFailed;
  }
  show_ = true;
  // installed_ moves on even if recording it fails below.
  installed_ = offered_;
  if (!RecordVersion()) {
    // The files are in place; the next check finds them current by hash and
    // records the version then.
    LOG(LS_ERROR) << "cannot write the new version to " << settings_path();
  }
  return Outcome::kUpdated;
}

bool CUpdateCheckView::RecordVersion() {
  // The file is read again, so only Ver changes and whatever else it now holds is written back.
  std::optional<IniFile> settings = IniFile::Load(settings_path(), kMaxSettingsBytes);
  if (!settings)
    return false;
  settings->Set("Version", "Ver", installed_.ToString());
  return settings->SaveAtomic(settings_path());
}

} // namespace vod
