/*
 * Helpers that load a whole file and count occurrences of a text in it.
 */
#include "tests/support/textfile.h"

#include <fstream>
#include <iterator>

namespace vod::test {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Searching again from at + 1 counts overlaps: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

} // namespace vod::test
