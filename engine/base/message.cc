#include "engine/base/message.h"

namespace vod {

// Out of line so that the vtable lives in one object file.
MessageData::~MessageData() = default;

} // namespace vod
