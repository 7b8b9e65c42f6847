// A stand-in for libvod.so that lets tests see exactly what the host asks of
// the engine: every call of the exported class is appended as one line to the
// file named by VOD_FAKE_RECORD. With VOD_FAKE_INIT_GATE set, Init waits until
// that file exists (an engine start that takes long). GetP2PPort reports
// VOD_FAKE_TCP_PORT and VOD_FAKE_UDP_PORT (8100 and 7100 by default).
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "engine/dllexport/vodsdkexport.h"

namespace {

void Record(const std::string& line) {
  const char* path = std::getenv("VOD_FAKE_RECORD");
  if (path == nullptr)
    return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

unsigned short PortFrom(const char* name, unsigned short fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<unsigned short>(std::atoi(v)) : fallback;
}

} // namespace

CVODSdkExport::CVODSdkExport() : window_name_{} {
  Record("construct");
}
CVODSdkExport::~CVODSdkExport() {
  Record("destroy");
}
CVODSdkExport& CVODSdkExport::operator=(const CVODSdkExport&) {
  return *this;
}

void CVODSdkExport::Init(const char* windowName, HWND* viewWindow) {
  Record(std::string("Init ") + windowName + (viewWindow != nullptr ? " hwnd" : " null"));
  if (const char* gate = std::getenv("VOD_FAKE_INIT_GATE")) {
    for (int i = 0; i < 60000 && access(gate, F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void CVODSdkExport::Close() {
  Record("Close");
}

void CVODSdkExport::GetP2PPort(unsigned short& tcpPort, unsigned short& udtPort) {
  tcpPort = PortFrom("VOD_FAKE_TCP_PORT", 8100);
  udtPort = PortFrom("VOD_FAKE_UDP_PORT", 7100);
  Record("GetP2PPort");
}

void CVODSdkExport::SetUPNPInfo(bool mapped, const char* externalIp, unsigned short port) {
  Record("SetUPNPInfo " + std::to_string(mapped) + " '" + externalIp + "' " + std::to_string(port));
}

void CVODSdkExport::SetNatType(unsigned natType) {
  Record("SetNatType " + std::to_string(natType));
}
void CVODSdkExport::StartPlay(const char*, unsigned) {
  Record("StartPlay");
}
bool CVODSdkExport::GetRate(long* rate) {
  *rate = 0;
  return true;
}
void CVODSdkExport::RemoveVond(unsigned) {}
std::string CVODSdkExport::GetRtspHead() {
  return "";
}
