// The control's registration in the key store: its type library, its class
// (with the program identifier) and the PreApproved key that lets a browser
// run it without asking. Unregistration removes the same keys.
#pragma once

#include <string>

#include "plugins/activex/com/com.h"

namespace vod {

class ControlRegistrar {
public:
  // `root`: the key store's root; `module_path`: the control library's full
  // path, written as its server.
  ControlRegistrar(std::string root, std::string module_path)
      : root_(std::move(root)), module_path_(std::move(module_path)) {}

  // S_OK, SELFREG_E_TYPELIB when the type library cannot be written, or
  // SELFREG_E_CLASS when the class or its PreApproved key cannot (the class
  // keys are then removed again). Any thread.
  com::HRESULT Register() const;
  // S_OK, SELFREG_E_TYPELIB or SELFREG_E_CLASS when those keys cannot be
  // removed; the PreApproved key is removed without regard to the result.
  com::HRESULT Unregister() const;

  // The key paths written, for checks.
  static std::string TypeLibPath();
  static std::string ClassPath();
  static std::string ProgIdPath();
  static std::string PreApprovedPath();

private:
  bool RegisterTypeLib() const;
  bool UnregisterTypeLib() const;
  bool RegisterClass() const;
  bool UnregisterClass() const;

  std::string root_;
  std::string module_path_;
};

} // namespace vod
