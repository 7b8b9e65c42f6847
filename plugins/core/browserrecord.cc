/*
 * Appends a browser's lower-cased executable name to browser.txt unless an equal entry is already
 * there, and provides the whole-entry comparison that check uses. Record opens the file for
 * appending, takes an exclusive flock, reads up to kMaxRecordBytes through pread and writes only
 * while the lock is still held, so the check and the append see the same contents.
 */
#include "plugins/core/browserrecord.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/process/processes.h"

namespace vod {
namespace {

constexpr char kRegistrar[] = "regsvr32.exe";
// A record longer than this is not a list of browsers; it is read no further.
constexpr size_t kMaxRecordBytes = 64 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The whole file, at most kMaxRecordBytes; nothing on a read error.
std::optional<std::string> ReadAll(int fd) {
  std::string text;
  char buf[4096];
  while (text.size() < kMaxRecordBytes) {
    // pread at the current length reads from the start whatever the append offset is; text can
    // pass kMaxRecordBytes by less than one 4096-byte chunk before the loop stops.
    const ssize_t n = pread(fd, buf, sizeof(buf), static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

} // namespace

bool BrowserRecord::ContainsEntry(std::string_view text, std::string_view name) {
  const std::string want = Lower(Trim(name));
  if (want.empty())
    return false;
  size_t pos = 0;
  // pos reaches text.size() after a trailing ';', giving one empty last piece, which never matches
  // because want is not empty; "chrome;firefox;" yields "chrome", "firefox" and "".
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos)
      end = text.size();
    if (Lower(Trim(text.substr(pos, end - pos))) == want)
      return true;
    pos = end + 1;
  }
  return false;
}

BrowserRecord::Result BrowserRecord::Record(std::string_view browser) const {
  const std::string name = Lower(browser);
  // A name holding ';' would read back as two entries, so it is refused along with an empty name
  // and a missing folder.
  if (folder_.empty() || name.empty() || name.find(';') != std::string::npos)
    return Result::kNoName;
  if (SameExecutableName(name, kRegistrar))
    return Result::kRegistrar;
  // O_APPEND puts every write at the end of the file even after the pread calls.
  const int fd = open(path().c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return Result::kUnwritable;
  Result result = Result::kUnwritable;
  int rc;
  do {
    rc = flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    const std::optional<std::string> text = ReadAll(fd);
    if (text && ContainsEntry(*text, name)) {
      result = Result::kPresent;
    } else if (text) {
      // A record cut short by a crash gets its separator first, so that the
      // new name never merges with the last one.
      std::string line;
      // E.g. a record "chrome" with no final ';' gets ";firefox;" appended, giving
      // "chrome;firefox;".
      if (!text->empty() && text->back() != ';')
        line = ";";
      line += name + ";";
      // A short or failed write reports kUnwritable.
      result = WriteAll(fd, line) ? Result::kAppended : Result::kUnwritable;
    }
  }
  close(fd); // also releases the lock
  return result;
}

} // namespace vod
