#include "engine/core/session/session.h"

#include <atomic>

namespace vod {
namespace {

// Shared by both session kinds; ids are never reused while the engine is
// loaded, so a late callback carrying an old id finds nothing.
std::atomic<uint32_t> g_next_session_id{0};

} // namespace

CSession::CSession() : id_(g_next_session_id.fetch_add(1)) {}

} // namespace vod
