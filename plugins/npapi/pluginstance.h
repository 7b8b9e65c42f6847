// One embedded object of the plug-in's MIME type: while it exists its
// messenger keeps the host program running. It draws nothing, reads no stream
// and offers no scripting object.
#pragma once

#include <memory>
#include <string>

#include "plugins/core/messager.h"
#include "plugins/npapi/npapi.h"

namespace vod {

class MessengerLoop;

class CPluginInstance {
public:
  // Starts the messenger (and so the host, when none runs) on `loop` (not
  // owned, outlives the instance). The browser's plug-in thread.
  CPluginInstance(np::NPP instance, MessengerLoop* loop, const std::string& folder);
  // Stops the messenger's timers; the host keeps running. Plug-in thread.
  ~CPluginInstance();
  CPluginInstance(const CPluginInstance&) = delete;
  CPluginInstance& operator=(const CPluginInstance&) = delete;

  // The first native window marks the instance initialised; the window itself
  // is not used. Plug-in thread.
  void SetWindow(const np::NPWindow& window);
  // Clears the initialised flag. Plug-in thread.
  void Shut() { initialised_ = false; }
  bool initialised() const { return initialised_; }
  np::NPP instance() const { return instance_; }

private:
  np::NPP instance_;
  bool initialised_ = false;
  CMessager messager_;
};

} // namespace vod
