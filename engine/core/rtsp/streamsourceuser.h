#pragma once

#include <cstdint>
#include <string>

#include "engine/wire/fileid.h"

namespace vod {

// What the stream-source client needs from a session that plays a stream:
// which second to ask for next, and where to go when the source fails.
// Implemented by CRtspSession; called on the engine thread only.
class CStreamSourceUser {
public:
    virtual ~CStreamSourceUser() = default;

    // The file this session plays.
    virtual const FileId& SourceFileId() const = 0;

    // The next second this session wants from the source: its offset from the
    // session's window base (>= 0) with `index` set, or -1 when none is wanted.
    virtual int NextChunkForSource(uint32_t& index) = 0;

    // The source could not be reached: move on to the next origin address.
    virtual void OnSourceFailed() = 0;

    // A name for logs.
    virtual std::string SourceUserName() const = 0;
};

} // namespace vod
