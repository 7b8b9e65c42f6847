/*
 * Binds one embedded object to a messenger with no callback; the messenger is started on
 * construction and stopped on destruction, and the window only sets a flag.
 */
#include "plugins/npapi/pluginstance.h"

namespace vod {

CPluginInstance::CPluginInstance(np::NPP instance, MessengerLoop* loop, const std::string& folder)
    : instance_(instance), messager_(loop, folder, nullptr) {
  messager_.Create();
}

CPluginInstance::~CPluginInstance() {
  messager_.Destroy();
}

void CPluginInstance::SetWindow(const np::NPWindow& window) {
  if (!initialised_ && window.window != nullptr)
    initialised_ = true;
}

} // namespace vod
