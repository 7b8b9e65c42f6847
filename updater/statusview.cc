/*
 * Shows update progress in one of two modes chosen at construction. In interactive mode, status,
 * percent and byte count are kept, and Redraw rewrites one unterminated line; drawn_ records that
 * such a line is on screen, so ClearLine, AddLine and the destructor can finish it. Otherwise each
 * status or result becomes a time-stamped line, and progress prints nothing.
 */
#include "updater/statusview.h"

#include <ctime>
#include <unistd.h>

namespace vod {

StatusView::StatusView(FILE* out, bool interactive) : out_(out), interactive_(interactive) {}

StatusView::~StatusView() {
  if (drawn_) {
    std::fputc('\n', out_);
    std::fflush(out_);
  }
}

bool StatusView::IsTerminal(int fd) {
  return isatty(fd) == 1;
}

void StatusView::PrintPlain(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "[%Y-%m-%d %H:%M:%S]", &tm);
  std::fprintf(out_, "%s TarselUpdater: %s\n", stamp, text.c_str());
  std::fflush(out_);
}

void StatusView::ClearLine() {
  // Carriage return plus the ANSI erase-to-end-of-line code blanks the status line in place.
  if (drawn_)
    std::fputs("\r\033[K", out_);
  drawn_ = false;
}

void StatusView::Redraw() {
  ClearLine();
  constexpr int kWidth = 30;
  std::string bar;
  if (percent_ >= 0) {
    // At 45 %, 45 * 30 / 100 = 13 '#' and 17 '.'.
    const int filled = percent_ * kWidth / 100;
    bar = "[" + std::string(static_cast<size_t>(filled), '#') +
          std::string(static_cast<size_t>(kWidth - filled), '.') + "] " + std::to_string(percent_) +
          "%";
  } else {
    bar = "[" + std::to_string(bytes_ / 1024) + " KiB]";
  }
  std::fprintf(out_, "%s %s", status_.c_str(), bar.c_str());
  std::fflush(out_);
  drawn_ = true;
}

void StatusView::SetStatus(const std::string& text) {
  status_ = text;
  if (interactive_)
    Redraw();
  else
    PrintPlain(text);
}

void StatusView::SetProgress(int percent, unsigned long long bytes) {
  // Skips a redraw when nothing shown would change: the same percent, or, with an unknown total,
  // the same whole KiB (1500 and 2047 bytes both show 1 KiB).
  if (percent == percent_ && (percent >= 0 || bytes / 1024 == bytes_ / 1024))
    return;
  percent_ = percent;
  bytes_ = bytes;
  if (interactive_)
    Redraw();
}

void StatusView::AddLine(const std::string& text) {
  if (!interactive_) {
    PrintPlain(text);
    return;
  }
  ClearLine();
  // The result line goes above, and the status line is drawn again beneath it.
  std::fprintf(out_, "  %s\n", text.c_str());
  Redraw();
}

} // namespace vod
