// Loads the engine library at run time and drives its exported class by the
// symbol names of its operations, the way the host binds the engine: nothing
// of the engine is linked into the caller.
#pragma once

#include <memory>
#include <string>

#include "engine/dllexport/vodsdkexport.h"

namespace vod {

class EngineLoader {
public:
  EngineLoader();
  ~EngineLoader(); // destroys the object and unloads the library
  EngineLoader(const EngineLoader&) = delete;
  EngineLoader& operator=(const EngineLoader&) = delete;

  // The folder of the running executable ("" when unknown).
  static std::string ExecutableDir();

  // Loads `path` (e.g. ExecutableDir() + "/libvod.so"), binds every operation
  // and constructs one engine object. False, with error() set, when the file is
  // missing or an operation is not exported.
  bool Load(const std::string& path);
  const std::string& error() const { return error_; }
  bool loaded() const { return object_ != nullptr; }

  // The exported operations; each requires loaded().
  void Init(const char* window_name, HWND* view);
  void Close();
  void GetP2PPort(unsigned short& tcp, unsigned short& udt);
  void SetUPNPInfo(bool mapped, const char* external_ip, unsigned short port);
  void SetNatType(unsigned nat_type);
  bool GetRate(long* rate);
  std::string GetRtspHead();

private:
  struct Bindings;
  bool Fail(const std::string& what);

  void* handle_ = nullptr;
  std::unique_ptr<Bindings> bind_;
  // Raw storage for the engine object; its constructor and destructor are
  // the library's.
  alignas(CVODSdkExport) unsigned char storage_[sizeof(CVODSdkExport)] = {};
  CVODSdkExport* object_ = nullptr;
  std::string error_;
};

} // namespace vod
