// Random 128-bit identifiers (UUID version 4 layout).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vod {

using Guid = std::array<uint8_t, 16>;

// A fresh random GUID, or nothing when the system has no randomness to give.
std::optional<Guid> CreateGuid();

} // namespace vod
