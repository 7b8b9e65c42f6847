// The plug-in libraries driven as a browser drives them, with the real Tarsel
// program (and the recording stand-in engine, whose Init can be held so that
// the host stays "started but not ready"). The test binary runs in namespaces
// of its own (see privatenamespaces.h): every Tarsel here is one a plug-in
// started, and, the test process being the namespace's reaper, every Tarsel
// that ever ran stays visible in /proc until the next test reaps it, so
// "how many hosts were started" is a count of processes.
#pragma once

#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/activex/com/com.h"
#include "plugins/activex/tarselcontrolids.h"
#include "tests/support/tempdir.h"

namespace vod::test {

using Clock = std::chrono::steady_clock;

// Every Tarsel process in the namespace: live ones, and the exited ones that
// wait for us to reap them.
struct Hosts {
  int live = 0;
  int ended = 0;
  int started() const { return live + ended; }
};
Hosts CountHosts();
// A file's whole text ("" when unreadable).
std::string ReadText(const std::string& path);
// The window layer's view of the host.
bool HostStarted();
bool HostReady();
// Runs `argv` with `env` added and waits; its exit status or -1.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// The page's side of the control's events: every call with the time it came.
class EventSink final : public com::IDispatch {
public:
  struct Event {
    com::DISPID id;
    std::vector<com::VARIANT> args;
    Clock::time_point at;
  };
  com::HRESULT QueryInterface(const com::IID& iid, void** out) override;
  uint32_t AddRef() override { return 2; } // lives on the test's stack
  uint32_t Release() override { return 1; }
  com::HRESULT GetIDOfName(const std::string&, com::DISPID*) override {
    return com::DISP_E_UNKNOWNNAME;
  }
  com::HRESULT Invoke(com::DISPID id, uint16_t, const std::vector<com::VARIANT>& args,
                      com::VARIANT*) override;
  std::vector<Event> events();

private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// The installation folder: Tarsel with the stand-in engine beside it, both
// plug-in libraries, the registrar and the stand-in browsers; the libraries
// are loaded once for all tests. Each test starts with the engine's gate open;
// a test that counts hosts ends the running ones first (KillHosts).
class PluginHarness : public ::testing::Test {
protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static std::string folder() { return dir_->path() + "/"; }
  static void OpenGate();
  static void CloseGate();
  // Ends every host and reaps them all (we are the namespace's reaper).
  static void KillHosts();
  static void* Sym(void* lib, const char* name);
  // A new control as a page creates it: class object, then an instance.
  static com::IDispatch* NewControl();
  // Connects `sink` to the control's events.
  static void Advise(com::IDispatch* ctrl, EventSink* sink);

  static TempDir* dir_;
  static void* ctrl_;
  static void* np_;
};

} // namespace vod::test
