// A fresh folder under $TMPDIR for one test, removed with everything in it.
#pragma once

#include <string>

namespace vod::test {

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

private:
  std::string path_;
};

} // namespace vod::test
