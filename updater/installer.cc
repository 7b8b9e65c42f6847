/*
 * Installs a set of staged files in one folder as a unit, with a journal file marking an install
 * in progress. Install fixes the modes, writes the journal, hard-links each old target to its
 * backup name, renames the staged files over the targets, then deletes the journal as the commit
 * and drops the backups. RollBack undoes this from the same Entry list, and Recover rebuilds that
 * list from the journal after a crash before deleting stray staged files and backups. The SyncDir
 * calls between steps put each group of folder changes on disk before the next group starts.
 */
#include "updater/installer.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/base/logging.h"
#include "updater/fileio.h"

namespace vod {
namespace {

std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // Strictly longer, so a file named just ".upg" does not match.
  return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

} // namespace

Installer::Installer(std::string folder, std::function<void(const std::string&)> after_rename)
    : folder_(std::move(folder)), after_rename_(std::move(after_rename)) {}

std::string Installer::StagedPath(const std::string& name) const {
  return folder_ + "/" + name + std::string(kStagedSuffix);
}

std::string Installer::BackupPath(const std::string& name) const {
  return folder_ + "/" + name + std::string(kBackupSuffix);
}

bool Installer::WriteJournal(const std::vector<Entry>& entries) const {
  std::string text;
  // One line per file, such as "1 host" when the target existed and "0 host" when it did not.
  for (const Entry& e : entries)
    text += (e.had_old ? "1 " : "0 ") + e.name + "\n";
  return WriteFileAtomic(JournalPath(), text, 0600);
}

bool Installer::ReadJournal(std::vector<Entry>* entries) const {
  std::string text;
  // False when there is no journal, which Recover takes as nothing to roll back; lines that fail
  // the check below are skipped.
  if (!ReadWholeFile(JournalPath(), 1 << 20, &text))
    return false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Only plain names ever go in; anything else is not ours to touch.
    if (line.size() < 3 || (line[0] != '0' && line[0] != '1') || line[1] != ' ' ||
        line.find('/') != std::string::npos || line.substr(2) == "." || line.substr(2) == "..")
      continue;
    entries->push_back({line.substr(2), line[0] == '1'});
  }
  return true;
}

bool Installer::Install(const std::vector<std::string>& names, std::string* error) {
  std::vector<Entry> entries;
  for (const std::string& name : names) {
    struct stat old {};
    // stat follows links; had_old decides whether a rollback restores the old file or removes the
    // new one.
    const bool had_old = stat(TargetPath(name).c_str(), &old) == 0;
    // The host must stay executable: the replacement takes the old mode.
    const mode_t mode = had_old ? (old.st_mode & 07777) : kNewFileMode;
    // The modes are set before anything in the folder changes, so a missing staged file fails here
    // and leaves the folder untouched.
    if (chmod(StagedPath(name).c_str(), mode) != 0) {
      *error = ErrnoText(StagedPath(name));
      return false;
    }
    entries.push_back({name, had_old});
  }
  // The journal exists before any target changes, so a crash after this point is rolled back by
  // Recover.
  if (!WriteJournal(entries)) {
    *error = ErrnoText("cannot write the install journal");
    unlink(JournalPath().c_str());
    return false;
  }
  for (const Entry& e : entries) {
    if (!e.had_old)
      continue;
    // A stale backup is removed first, because link does not replace an existing name.
    unlink(BackupPath(e.name).c_str());
    // The hard link keeps the old contents under a second name while the rename moves the target
    // name to the new file.
    if (link(TargetPath(e.name).c_str(), BackupPath(e.name).c_str()) != 0) {
      *error = ErrnoText("cannot keep the old " + e.name);
      std::string ignored;
      RollBack(entries, &ignored);
      return false;
    }
  }
  SyncDir(folder_);
  for (const Entry& e : entries) {
    // When a rename fails partway, RollBack handles every entry: renamed targets come back from
    // their backups, and the others are unchanged.
    if (rename(StagedPath(e.name).c_str(), TargetPath(e.name).c_str()) != 0) {
      *error = ErrnoText("cannot replace " + e.name);
      std::string rollback_error;
      if (!RollBack(entries, &rollback_error))
        *error += "; " + rollback_error;
      return false;
    }
    LOG(LS_INFO) << "installed " << e.name;
    if (after_rename_)
      after_rename_(e.name);
  }
  // The commit point: once the journal is gone the new set stands.
  if (!SyncDir(folder_) || unlink(JournalPath().c_str()) != 0 || !SyncDir(folder_)) {
    *error = ErrnoText("cannot commit the install");
    std::string rollback_error;
    RollBack(entries, &rollback_error);
    return false;
  }
  // The commit stands even when a backup cannot be removed; RemoveLeftovers deletes it at the next
  // Recover.
  for (const Entry& e : entries) {
    if (e.had_old)
      unlink(BackupPath(e.name).c_str());
  }
  SyncDir(folder_);
  return true;
}

bool Installer::RollBack(const std::vector<Entry>& entries, std::string* error) const {
  bool ok = true;
  for (const Entry& e : entries) {
    const std::string target = TargetPath(e.name);
    if (e.had_old) {
      // No old copy means the install never got past keeping it, so the
      // target still is the old file.
      if (FileExists(BackupPath(e.name))) {
        if (rename(BackupPath(e.name).c_str(), target.c_str()) != 0) {
          *error = ErrnoText("cannot put back the old " + e.name);
          ok = false;
        } else {
          // A target never replaced is the same file as its old copy, and
          // rename between two links of one file leaves both.
          unlink(BackupPath(e.name).c_str());
        }
      }
    } else if (unlink(target.c_str()) != 0 && errno != ENOENT) {
      *error = ErrnoText("cannot remove the new " + e.name);
      ok = false;
    }
    // Staged copies are removed in every case.
    unlink(StagedPath(e.name).c_str());
  }
  SyncDir(folder_);
  // The journal stays when any restore failed, so the next Recover tries again.
  if (ok) {
    unlink(JournalPath().c_str());
    SyncDir(folder_);
  }
  return ok;
}

void Installer::RemoveLeftovers(std::string* report) const {
  DIR* dir = opendir(folder_.c_str());
  if (dir == nullptr)
    return;
  std::vector<std::string> stale;
  // Names are collected first and removed after closedir, so the folder is not changed while it is
  // read.
  while (dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (EndsWith(name, kStagedSuffix) || EndsWith(name, kBackupSuffix))
      stale.emplace_back(name);
  }
  closedir(dir);
  for (const std::string& name : stale) {
    // Only successful removals are reported.
    if (unlink((folder_ + "/" + name).c_str()) == 0)
      *report += "removed " + name + "\n";
  }
}

bool Installer::Recover(std::string* report) {
  std::vector<Entry> entries;
  // No journal, or one that cannot be read, means no install was cut short; only the cleanup runs.
  if (ReadJournal(&entries)) {
    std::string error;
    if (!RollBack(entries, &error)) {
      *report += "an interrupted install could not be rolled back: " + error + "\n";
      // The leftovers stay on failure, since the backups are needed for the next attempt.
      return false;
    }
    *report +=
        "rolled back an interrupted install of " + std::to_string(entries.size()) + " files\n";
  }
  RemoveLeftovers(report);
  return true;
}

} // namespace vod
