#include "updater/updaterun.h"

#include <cctype>
#include <sys/stat.h>
#include <unistd.h>

#include "common/process/processes.h"
#include "engine/base/logging.h"
#include "updater/browserlauncher.h"
#include "updater/downloader.h"
#include "updater/fileio.h"
#include "updater/installer.h"
#include "updater/processcloser.h"
#include "updater/sha256.h"
#include "updater/statusview.h"

namespace vod {
namespace {

// Case-sensitive, unlike the `SameIniName` comparison used for the extension below.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr size_t kMaxSmallFile = 4096; // "www.txt", "browser.txt"

} // namespace

// The extension is found after the last dot and compared with `SameIniName`. The prefix and suffix
// tests are plain byte comparisons, so "libnpx.so" and "npfoo.dll" match.
bool UpdateRun::IsPluginFile(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && SameIniName(name.substr(dot + 1), "ocx"))
    return true;
  return (StartsWith(name, "libnp") && EndsWith(name, ".so")) ||
         (StartsWith(name, "libTarselCtrl") && EndsWith(name, ".so")) ||
         (StartsWith(name, "np") && EndsWith(name, ".dll"));
}

UpdateRun::UpdateRun(Config config, StatusView* view, Downloader* downloader)
    : config_(std::move(config)), view_(view), downloader_(downloader) {}

void UpdateRun::Status(const std::string& text) {
  result_.status = text;
  view_->SetStatus(text);
  LOG(LS_INFO) << "status: " << text;
}

// `downloader_` counts bytes across runs, so this run's `downloaded_bytes` is the difference from
// a snapshot taken first.
UpdateRun::Result UpdateRun::Run(const IniFile& description) {
  result_ = Result{};
  const uint64_t bytes_before = downloader_->total_bytes();
  VersionDescription d;
  std::vector<DescribedFile> changed;
  // `DownloadAll` runs only after `List` succeeds; otherwise `d` stays empty and the failure
  // cleanup below has nothing to remove.
  bool ok = List(description, &d) && DownloadAll(d, &changed);
  result_.downloaded_bytes = downloader_->total_bytes() - bytes_before;
  // With nothing changed, no process is closed and nothing is installed, but the run still reopens
  // the site and reports success.
  if (ok && !changed.empty()) {
    // Sets `host_was_running_`, which decides the restart below; its return value does not stop
    // the install.
    CloseProcesses(changed);
    std::vector<std::string> names;
    for (const DescribedFile& f : changed)
      names.push_back(f.local_name);
    Installer installer(config_.folder, config_.after_rename);
    std::string error;
    ok = installer.Install(names, &error);
    if (ok) {
      result_.installed = names;
      for (const std::string& n : names)
        result_.updater_replaced = result_.updater_replaced || n == kUpdaterName;
    } else {
      Status("更新失败！" + error);
    }
    // Whatever the outcome, the host we stopped runs again: the new one, or
    // the old one after a rollback.
    if (host_was_running_) {
      result_.host_pid = SpawnDetached(config_.folder + "/" + kHostName, {});
      LOG(LS_INFO) << "host started again: pid " << result_.host_pid;
    }
  }
  if (ok) {
    Reopen();
    Status("更新成功!");
  }
  if (!ok) {
    // Removes the staged copy of every described file, not only the changed ones; for a file that
    // was never staged the unlink simply fails.
    for (const DescribedFile& f : d.files)
      unlink((config_.folder + "/" + f.local_name + std::string(Installer::kStagedSuffix)).c_str());
  }
  result_.success = ok;
  return result_;
}

bool UpdateRun::List(const IniFile& description, VersionDescription* out) {
  Status("正在更新列表");
  VersionDescription::Error kind = VersionDescription::Error::kNone;
  std::string error;
  std::optional<VersionDescription> d = VersionDescription::Parse(description, &kind, &error);
  if (!d) {
    LOG(LS_WARNING) << "version description refused: " << error;
    // A bad `SERVERURL` gets its own fixed message; any other refusal shows the generic failure
    // text followed by the parser's error.
    Status(kind == VersionDescription::Error::kServerUrl ? "URL解析失败!" : "更新失败！" + error);
    return false;
  }
  for (const DescribedFile& f : d->files)
    view_->AddLine(f.local_name);
  *out = std::move(*d);
  Status("获取下载文件列表成功！");
  return true;
}

// Stops at the first failed download, leaving earlier staged copies for `Run`'s cleanup; `changed`
// keeps the description's order.
bool UpdateRun::DownloadAll(const VersionDescription& d, std::vector<DescribedFile>* changed) {
  for (const DescribedFile& f : d.files) {
    const std::string target = config_.folder + "/" + f.local_name;
    // A file that already has the described content needs neither a
    // download nor a replacement.
    if (Sha256::OfFile(target) == f.sha256) {
      view_->AddLine(f.local_name + " 已是最新");
      continue;
    }
    // Reached only when the target is missing or differs from the described hash.
    if (!DownloadOne(d, f)) {
      Status("更新失败!");
      view_->SetProgress(0);
      return false;
    }
    changed->push_back(f);
  }
  view_->SetProgress(0);
  return true;
}

bool UpdateRun::DownloadOne(const VersionDescription& d, const DescribedFile& f) {
  const std::string& n = f.local_name;
  Status("正在下载文件：" + n);
  view_->SetProgress(0);
  // The download goes beside its target under the staged suffix, so the installed file stays
  // untouched until `Installer` runs.
  const std::string staged = config_.folder + "/" + n + std::string(Installer::kStagedSuffix);
  const Downloader::Progress progress = [this](uint64_t received, int64_t total) {
    // No usable total (absent or 0): show bytes instead of dividing by it.
    if (total > 0)
      view_->SetProgress(static_cast<int>(std::min<uint64_t>(received, total) * 100 / total),
                         received);
    else
      view_->SetProgress(-1, received);
    // Lets the loop's windows answer while the blocking fetch runs.
    if (config_.pump)
      config_.pump();
  };
  const Downloader::Result r =
      downloader_->FetchToFile(d.server.UrlOf(f.remote_path), staged, kMaxFileBytes, progress);
  if (!r.ok) {
    LOG(LS_WARNING) << n << ": " << r.error;
    // Checked in this order: a 404 from the server, then a local failure writing the staged file,
    // then any other HTTP or network error.
    if (r.status == 404) {
      Status("更新失败！没有找到更新文件");
      view_->AddLine(n + " 该文件不存在");
    } else if (r.local_error) {
      Status(n + "更新失败!");
      view_->AddLine(n + " 临时文件打开失败");
    } else {
      Status(n + ": " + r.error);
      view_->AddLine(n + " HTTP请求异常");
    }
    return false;
  }
  if (r.sha256 != f.sha256) {
    LOG(LS_WARNING) << n << ": SHA-256 " << r.sha256 << " instead of " << f.sha256;
    // A body with the wrong hash is removed at once, so it can never be installed.
    unlink(staged.c_str());
    Status(n + ": the download does not have the described SHA-256");
    view_->AddLine(n + " 校验失败");
    return false;
  }
  // Counts only files that were downloaded and verified, which differs from `downloaded_bytes`
  // when a fetch fails partway.
  result_.changed_bytes += r.bytes;
  view_->AddLine(n + " 更新成功");
  Status(n + "更新完成!");
  return true;
}

bool UpdateRun::CloseProcesses(const std::vector<DescribedFile>& changed) {
  ProcessCloser closer(config_.uid);
  // Limited to `config_.uid`'s processes by the closer.
  const std::vector<pid_t> hosts = closer.FindByName(kHostName);
  host_was_running_ = !hosts.empty();
  std::vector<std::string> plugins;
  for (const DescribedFile& f : changed) {
    if (IsPluginFile(f.local_name))
      plugins.push_back(config_.folder + "/" + f.local_name);
  }
  // Only changed plug-in files, as full paths, are searched for in other processes' mappings.
  const std::vector<pid_t> holders = closer.FindMapping(plugins);
  if (!holders.empty())
    Status("为了完成流媒体客户端升级，程序将自动\n关闭Tarsel程序和所有打开的网页！");
  bool ok = closer.Terminate(hosts, config_.host_grace, config_.pump);
  if (!holders.empty()) {
    // `Terminate` is called before `&& ok` so the browsers are stopped even when stopping the host
    // failed.
    ok = closer.Terminate(holders, config_.browser_grace, config_.pump) && ok;
    Status("关闭所有浏览器成功！");
  }
  return ok;
}

void UpdateRun::Reopen() {
  const std::string www = config_.folder + "/www.txt";
  std::string text;
  // A read failure on an existing file is taken as oversize and that file is deleted; an absent
  // file just means no site to reopen.
  if (!ReadWholeFile(www, kMaxSmallFile, &text)) {
    if (FileExists(www))
      unlink(www.c_str()); // too large to be a site address
    return;
  }
  // Deleted before parsing, so a site is reopened at most once, even when the text does not parse.
  unlink(www.c_str());
  const std::optional<BrowserLauncher::Request> request = BrowserLauncher::Parse(text);
  if (!request)
    return;
  std::string browsers;
  // The result is ignored: a missing "browser.txt" leaves `browsers` empty and the launcher gets
  // whatever `ParseBrowserList` makes of that, searched along `config_.path`.
  ReadWholeFile(config_.folder + "/browser.txt", kMaxSmallFile, &browsers);
  BrowserLauncher launcher(BrowserLauncher::ParseBrowserList(browsers), config_.path);
  result_.browser_pid = launcher.Launch(*request);
  LOG(LS_INFO) << "reopened " << request->url << ": pid " << result_.browser_pid;
}

} // namespace vod
