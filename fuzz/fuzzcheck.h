// What a fuzz target asserts about the code under test. A broken invariant
// aborts, so libFuzzer and the corpus replay under the sanitizers both stop on
// the input that broke it and keep it.
#pragma once

#include <cstdlib>

namespace vod::fuzz {

inline void Check(bool condition) {
  if (!condition)
    std::abort();
}

} // namespace vod::fuzz
