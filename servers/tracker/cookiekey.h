// Where the tracker's identity key comes from: fresh random bytes for each
// process, or a key file that trackers sharing one index all read.
//
// The key file holds 64 hex digits (and optionally a line end). A missing
// file is created with mode 0600 and a random key; it appears complete or not
// at all, so trackers started together agree on one key. An existing file is
// refused unless it is a regular file owned by this user with no access for
// the group or others: whoever reads the key can forge any peer's identity.
// Errors never quote the file's contents.
//
// Any thread.
#pragma once

#include <optional>
#include <string>

#include "servers/tracker/addresscookie.h"

namespace vod::servers {

// A key from the kernel's random source; none (with *error) if it failed.
std::optional<AddressCookie::Key> RandomCookieKey(std::string* error);

// The key in `path`, creating the file first when it does not exist; none
// (with *error) when it cannot be created, read, or is open to others.
std::optional<AddressCookie::Key> LoadOrCreateCookieKey(const std::string& path,
                                                        std::string* error);

} // namespace vod::servers
