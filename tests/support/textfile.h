// Whole files and counts of a text in them, for tests that read logs and
// answers the engines and servers they start have written.
#pragma once

#include <cstddef>
#include <string>

namespace vod::test {

// The file's bytes, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

// How many times `what` starts in `text` (overlapping ones included).
size_t CountOf(const std::string& text, const std::string& what);

} // namespace vod::test
