// The engine's one exported class. The host creates one instance, calls Init
// once after its view window exists, reports its UPnP result with SetUPNPInfo,
// and calls Close when it exits. Every operation runs on the host's thread.
#pragma once

#include <string>

#define VOD_EXPORT __attribute__((visibility("default")))

using HWND = void*;

class VOD_EXPORT CVODSdkExport {
public:
  CVODSdkExport();
  ~CVODSdkExport();
  CVODSdkExport& operator=(const CVODSdkExport& other);

  // Starts the engine: identity, local IP, every module, then the main engine
  // thread. Returns without waiting for the loop. `windowName` is kept (at most
  // 259 characters); `viewWindow` is stored and not used.
  void Init(const char* windowName, HWND* viewWindow);
  // Stops every module and the engine thread and destroys the singletons.
  void Close();
  // The TCP and UDT listening ports (0 before Init or when a module is idle).
  void GetP2PPort(unsigned short& tcpPort, unsigned short& udtPort);
  // The host's UPnP result; releases the tracker client's sends.
  void SetUPNPInfo(bool mapped, const char* externalIp, unsigned short port);
  void SetNatType(unsigned natType);
  void StartPlay(const char* url, unsigned flags);
  // Download rate in kB/s; always true.
  bool GetRate(long* rate);
  void RemoveVond(unsigned id);
  // "rtsp://127.0.0.1:<port>" once the RTSP server listens, else "".
  std::string GetRtspHead();

  const char* window_name() const { return window_name_; }

private:
  char window_name_[260];
};
