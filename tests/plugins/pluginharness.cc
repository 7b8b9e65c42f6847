#include "tests/plugins/pluginharness.h"

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>

#include "common/window/windowclient.h"
#include "tests/plugins/privatenamespaces.h"
#include "tests/support/waituntil.h"

extern char** environ;

namespace vod::test {

namespace fs = std::filesystem;
using namespace com;
using std::chrono::seconds;

// An unopened file gives an empty string without throwing; the catch turns a read that throws into
// "" as well.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
  return text;
}

namespace {

// The pids in /proc (this namespace's processes).
std::vector<std::string> ProcessIds() {
  std::vector<std::string> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return pids;
  while (dirent* e = readdir(proc)) {
    // Only names starting with 1 to 9 are pids, which skips ".", ".." and named entries such as
    // "self".
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
      pids.emplace_back(e->d_name);
  }
  closedir(proc);
  return pids;
}

} // namespace

Hosts CountHosts() {
  Hosts h;
  for (const std::string& pid : ProcessIds()) {
    const std::string stat = ReadText("/proc/" + pid + "/stat");
    // The command name sits in parentheses and may itself hold ')', so the last ')' ends it and
    // the state letter follows one space later, at close + 2; "42 (Tarsel) Z ..." gives 'Z'.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
      continue;
    if (stat.substr(open + 1, close - open - 1) != "Tarsel")
      continue;
    (stat[close + 2] == 'Z' ? h.ended : h.live)++;
  }
  return h;
}

bool HostStarted() {
  // Started once the main window name is found within 2 s; HostReady also needs the child window
  // under it.
  return FindWindow("TarselMain", seconds(2)).has_value();
}

bool HostReady() {
  auto frame = FindWindow("TarselMain", seconds(2));
  return frame && FindWindowEx(*frame, "rezuvaze", seconds(2)).has_value();
}

int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // The extra entries come first, then the whole inherited environment.
  std::vector<std::string> envs = env;
  for (char** e = environ; *e != nullptr; ++e)
    envs.emplace_back(*e);
  std::vector<char*> a, v;
  for (const std::string& s : argv)
    a.push_back(const_cast<char*>(s.c_str()));
  for (const std::string& s : envs)
    v.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  v.push_back(nullptr);
  pid_t pid;
  // posix_spawn does no PATH search, so argv[0] must be a path; it returns an error number rather
  // than setting errno.
  if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), v.data()) != 0)
    return -1;
  int status = 0;
  // Retries until waitpid reports the child, as after an interrupting signal.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal gives -1, the same as a failed spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same IDispatch pointer answers all three interfaces, the events interface included.
HRESULT EventSink::QueryInterface(const IID& iid, void** out) {
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__DTarselControlEvents) {
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT EventSink::Invoke(DISPID id, uint16_t, const std::vector<VARIANT>& args, VARIANT*) {
  // Pairs with events(), which copies the list under the same lock.
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back({id, args, Clock::now()});
  return S_OK;
}

std::vector<EventSink::Event> EventSink::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// Static, so the folder and both libraries are shared by every test using the harness in this
// process.
TempDir* PluginHarness::dir_ = nullptr;
void* PluginHarness::ctrl_ = nullptr;
void* PluginHarness::np_ = nullptr;

void PluginHarness::SetUpTestSuite() {
  // Nothing is built outside the private namespaces, and a later suite reuses the folder already
  // made.
  if (!InPrivateNamespaces() || dir_ != nullptr)
    return;
  dir_ = new TempDir;
  const std::string d = dir_->path();
  fs::copy_file(TARSEL_BIN, d + "/Tarsel");
  fs::create_symlink(FAKE_VOD_LIB, d + "/libvod.so");
  fs::copy_file(CTRL_LIB, d + "/libTarselCtrl64.so");
  fs::copy_file(NPAPI_LIB, d + "/libnptarsel.so");
  fs::copy_file(REGSVR32_BIN, d + "/regsvr32");
  fs::create_directory(d + "/browsers");
  // Three loader copies under browser names, one of them differing only in case.
  for (const char* b : {"firefox", "firefox-esr", "FIREFOX"})
    fs::copy_file(PLUGINLOADER_BIN, d + "/browsers/" + b);
  fs::create_directory(d + "/cache");
  // What the started hosts inherit from this "browser"; set before any plug-in
  // thread exists.
  setenv("TARSEL_CACHE_DIR", (d + "/cache").c_str(), 1);
  setenv("TARSEL_REGISTRY_ROOT", (d + "/registry").c_str(), 1);
  setenv("VOD_FAKE_RECORD", (d + "/record").c_str(), 1);
  setenv("VOD_FAKE_INIT_GATE", (d + "/gate").c_str(), 1);
  // RTLD_LOCAL keeps each library's symbols out of global lookup, so entries are reached only by
  // dlsym on the handle; a failed dlopen leaves null, which SetUp asserts on.
  ctrl_ = dlopen((d + "/libTarselCtrl64.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  np_ = dlopen((d + "/libnptarsel.so").c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The libraries and the folder stay for the process's remaining suites; the
// namespace ends every host with the process.
void PluginHarness::TearDownTestSuite() {
  KillHosts();
}

void PluginHarness::SetUp() {
  if (!InPrivateNamespaces())
    GTEST_SKIP() << "needs network, PID and mount namespaces";
  ASSERT_NE(ctrl_, nullptr);
  ASSERT_NE(np_, nullptr);
  // Every test starts with the gate open, whatever the previous test left.
  OpenGate();
}

void PluginHarness::OpenGate() {
  // The temporary stream is written and closed within the statement, so the file holds its text
  // before OpenGate returns.
  std::ofstream(dir_->path() + "/gate") << "open\n";
}

void PluginHarness::CloseGate() {
  fs::remove(dir_->path() + "/gate");
}

void PluginHarness::KillHosts() {
  if (!InPrivateNamespaces())
    return;
  for (const std::string& pid : ProcessIds()) {
    // comm holds the name with a trailing newline, so the exact match includes it.
    if (ReadText("/proc/" + pid + "/comm") == "Tarsel\n")
      kill(std::stoi(pid), SIGKILL);
  }
  // A killed host shows as a zombie before its last thread has gone, and only
  // then can it be reaped: reap until none is left.
  WaitUntil(
      [] {
        // Reaps every exited child available without blocking; waitpid(-1) takes any child,
        // including processes reparented to this one.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        // The wait's result is not checked, so after 10 s KillHosts returns even if a host
        // remains.
        return CountHosts().started() == 0;
      },
      seconds(10));
}

void* PluginHarness::Sym(void* lib, const char* name) {
  return dlsym(lib, name);
}

IDispatch* PluginHarness::NewControl() {
  auto get = reinterpret_cast<HRESULT (*)(const CLSID&, const IID&, void**)>(
      Sym(ctrl_, "DllGetClassObject"));
  void* factory = nullptr;
  // Null when the entry is missing or no class object is given; the factory is released whatever
  // CreateInstance returns.
  if (get == nullptr || get(CLSID_TarselControl, IID_IClassFactory, &factory) != S_OK)
    return nullptr;
  void* ctrl = nullptr;
  const HRESULT hr =
      static_cast<IClassFactory*>(factory)->CreateInstance(nullptr, IID_IDispatch, &ctrl);
  static_cast<IClassFactory*>(factory)->Release();
  return hr == S_OK ? static_cast<IDispatch*>(ctrl) : nullptr;
}

void PluginHarness::Advise(IDispatch* ctrl, EventSink* sink) {
  void* cpc = nullptr;
  ASSERT_EQ(ctrl->QueryInterface(IID_IConnectionPointContainer, &cpc), S_OK);
  IConnectionPoint* point = nullptr;
  ASSERT_EQ(static_cast<IConnectionPointContainer*>(cpc)->FindConnectionPoint(
                DIID__DTarselControlEvents, &point),
            S_OK);
  uint32_t cookie = 0;
  // The cookie is not kept, so nothing here disconnects the sink.
  EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
  point->Release();
  static_cast<IConnectionPointContainer*>(cpc)->Release();
}

} // namespace vod::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Only the child of the namespace fork gets here with true; on failure the tests still run and
  // skip themselves in SetUp.
  if (!vod::test::EnterPrivateNamespaces())
    std::fprintf(stderr, "plugin harness: no private namespaces; its tests are skipped\n");
  return RUN_ALL_TESTS();
}
