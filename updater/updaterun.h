// One update run (what the update dialog does once an update is due): list
// the described files, download the changed ones beside their targets and
// check them, stop the host and the browsers that hold a plug-in, install all
// or nothing, start the host again, reopen the site named in "www.txt". The
// steps stop at the first failure; a failed run leaves no download behind and
// the installed files as they were.
//
// Runs synchronously on the loop thread; `pump` keeps the loop's windows
// answering while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "updater/inifile.h"
#include "updater/versiondescription.h"

namespace vod {

class Downloader;
class StatusView;

class UpdateRun {
public:
  // The host program in the install folder (stopped on every run that
  // installs, started again afterwards when it ran) and this program.
  static constexpr const char* kHostName = "Tarsel";
  static constexpr const char* kUpdaterName = "TarselUpdater";
  // The largest program file accepted.
  static constexpr uint64_t kMaxFileBytes = 512ull << 20;

  struct Config {
    std::string folder; // the install folder (this program's folder)
    uid_t uid = 0;      // only this user's processes are touched
    std::string path;   // the search path for browsers ($PATH)
    std::chrono::milliseconds host_grace{15000};
    std::chrono::milliseconds browser_grace{5000};
    std::function<void(const std::string&)> after_rename; // test hook, may be empty
    std::function<void()> pump;                           // may be empty
  };

  struct Result {
    bool success = false;
    std::string status;            // the last status text
    uint64_t downloaded_bytes = 0; // bodies received
    uint64_t changed_bytes = 0;    // size of the files that differed
    std::vector<std::string> installed;
    pid_t host_pid = -1;           // the host started again, -1 when none
    pid_t browser_pid = -1;        // the browser started for "www.txt"
    bool updater_replaced = false; // this program's own file was replaced
  };

  // `view` and `downloader` are not owned and outlive the run.
  UpdateRun(Config config, StatusView* view, Downloader* downloader);

  // Runs the update described by the (verified) `description`.
  Result Run(const IniFile& description);

  // True for a plug-in file the browsers load (the NPAPI plug-in
  // "libnp*.so", the control "libTarselCtrl*.so", and their Windows names
  // "np*.dll" and "*.ocx").
  static bool IsPluginFile(std::string_view name);

private:
  bool List(const IniFile& description, VersionDescription* out);
  bool DownloadAll(const VersionDescription& d, std::vector<DescribedFile>* changed);
  bool DownloadOne(const VersionDescription& d, const DescribedFile& file);
  bool CloseProcesses(const std::vector<DescribedFile>& changed);
  void Reopen();
  void Status(const std::string& text);

  Config config_;
  StatusView* view_;
  Downloader* downloader_;
  Result result_;
  bool host_was_running_ = false;
};

} // namespace vod
