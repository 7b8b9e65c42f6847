// Puts downloaded files in place all or nothing. Each file was staged as
// "<name>.upg" beside its target. Install writes a journal, keeps every old
// file as a hard link "<name>.upgold", renames each staged file over its
// target, and only once all are in place removes the journal (the commit
// point) and the old copies. Any failure before the commit renames the old
// files back; an install cut short (a crash, kill -9, power loss) is rolled
// back by Recover at the next start, so the folder holds the old set or the
// new set, never a mix that stays.
//
// Not thread-safe; one install at a time per folder (the updater runs once
// per user).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vod {

class Installer {
public:
  static constexpr std::string_view kStagedSuffix = ".upg";
  static constexpr std::string_view kBackupSuffix = ".upgold";
  static constexpr std::string_view kJournalName = "install.journal";
  // The mode of a file that had no predecessor.
  static constexpr mode_t kNewFileMode = 0755;

  // `folder` is the install folder. `after_rename`, when set, runs after each
  // rename (a test pauses there to cut an install short).
  explicit Installer(std::string folder,
                     std::function<void(const std::string&)> after_rename = nullptr);

  // Replaces the files `names` (plain names in the folder) with their staged
  // copies; every staged file must exist. A replacement keeps the mode of the
  // file it replaces. True once all are in place; false with the reason in
  // *error after the old files were put back.
  bool Install(const std::vector<std::string>& names, std::string* error);

  // Finishes an install that was cut short by rolling it back to the old
  // files, then removes staged downloads and old copies left behind. True
  // when the folder is consistent afterwards (also when there was nothing to
  // do); *report lists what was done.
  bool Recover(std::string* report);

  std::string StagedPath(const std::string& name) const;
  std::string TargetPath(const std::string& name) const { return folder_ + "/" + name; }

private:
  struct Entry {
    std::string name;
    bool had_old = false;
  };
  std::string BackupPath(const std::string& name) const;
  std::string JournalPath() const { return folder_ + "/" + std::string(kJournalName); }
  bool WriteJournal(const std::vector<Entry>& entries) const;
  bool ReadJournal(std::vector<Entry>* entries) const;
  // Puts the old files back and removes the journal. False when an old file
  // could not be restored (the journal then stays for the next attempt).
  bool RollBack(const std::vector<Entry>& entries, std::string* error) const;
  void RemoveLeftovers(std::string* report) const;

  std::string folder_;
  std::function<void(const std::string&)> after_rename_;
};

} // namespace vod
