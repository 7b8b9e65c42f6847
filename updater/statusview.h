// What the update dialog shows, on standard error: on a terminal a status
// line with a progress bar that redraws in place; otherwise (or for an
// invisible run) plain time-stamped lines, one per status or result. Loop
// thread.
#pragma once

#include <cstdio>
#include <string>

namespace vod {

class StatusView {
public:
  // `out` is not owned. `interactive`: redraw a status line and a bar.
  StatusView(FILE* out, bool interactive);
  ~StatusView(); // ends a status line in progress

  // True when `fd` is a terminal.
  static bool IsTerminal(int fd);

  // The status text (the dialog's status control).
  void SetStatus(const std::string& text);
  // 0..100; -1 while the total is unknown (a bar then shows bytes only).
  void SetProgress(int percent, unsigned long long bytes = 0);
  // One result line of the file list ("Tarsel 更新成功").
  void AddLine(const std::string& text);

private:
  void Redraw();
  void ClearLine();
  void PrintPlain(const std::string& text);

  FILE* out_;
  bool interactive_;
  std::string status_;
  int percent_ = 0;
  unsigned long long bytes_ = 0;
  bool drawn_ = false;
};

} // namespace vod
