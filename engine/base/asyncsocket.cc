#include "engine/base/asyncsocket.h"

#include <cerrno>

namespace vod {

bool IsBlockingError(int err) {
  // EWOULDBLOCK equals EAGAIN (11) here; both are named for clarity.
  return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}

} // namespace vod
