// libTarselCtrl64.so as a page and a browser use it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/platform/registry.h"
#include "tests/plugins/pluginharness.h"
#include "tests/support/waituntil.h"

namespace vod::test {
namespace {

namespace fs = std::filesystem;
using namespace com;
using std::chrono::milliseconds;
using std::chrono::seconds;

using ControlTest = PluginHarness;

// Long enough for two more readiness checks (every 2000 ms).
constexpr milliseconds kTwoChecks{4500};

TEST_F(ControlTest, StartsTheHostAndFiresOnceWhenItIsReady) {
  KillHosts();
  CloseGate(); // the engine start is held: "TarselMain" without "rezuvaze"
  EventSink sink;
  // Taken before the control exists, so event times below are measured from creation.
  const Clock::time_point created = Clock::now();
  IDispatch* ctrl = NewControl();
  ASSERT_NE(ctrl, nullptr);
  Advise(ctrl, &sink);

  // The host process is running, but with the gate closed it cannot become ready.
  ASSERT_TRUE(WaitUntil([] { return CountHosts().live == 1 && HostStarted(); }, seconds(30)));
  // Waits through two readiness checks to show that neither fires while the host is not ready.
  std::this_thread::sleep_for(kTwoChecks);
  EXPECT_FALSE(HostReady());
  EXPECT_TRUE(sink.events().empty()) << "fired before the host was ready";

  // Opening the gate lets the engine start, so a following readiness check should fire the event.
  OpenGate();
  ASSERT_TRUE(WaitUntil([&] { return !sink.events().empty(); }, seconds(30)));
  EXPECT_TRUE(HostReady());
  // The further wait shows that later checks do not fire the event again.
  std::this_thread::sleep_for(kTwoChecks);
  const std::vector<EventSink::Event> events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  // The single event is InitTarselFinish with one VT_BOOL argument set to VARIANT_TRUE.
  EXPECT_EQ(events[0].id, DISPID_InitTarselFinish);
  ASSERT_EQ(events[0].args.size(), 1u);
  EXPECT_EQ(events[0].args[0].vt, VT_BOOL);
  EXPECT_EQ(events[0].args[0].boolVal, VARIANT_TRUE);
  // At least one full check period passes before the event fires.
  EXPECT_GE(events[0].at - created, milliseconds(2000));
  EXPECT_EQ(CountHosts().started(), 1);

  // The page goes: the host stays.
  ctrl->Release();
  EXPECT_EQ(CountHosts().live, 1);
}

TEST_F(ControlTest, ReadyHostStillWaitsForTheFirstCheck) {
  KillHosts();
  IDispatch* first = NewControl();
  // The first control leaves a ready host running for the second.
  ASSERT_TRUE(WaitUntil([] { return HostReady(); }, seconds(30)));

  EventSink sink;
  const Clock::time_point created = Clock::now();
  IDispatch* second = NewControl();
  Advise(second, &sink);
  ASSERT_TRUE(WaitUntil([&] { return !sink.events().empty(); }, seconds(30)));
  // Even though the host is already ready, the event still waits for the first check, at least
  // 2000 ms after creation, instead of firing at Advise.
  EXPECT_GE(sink.events()[0].at - created, milliseconds(2000));
  EXPECT_EQ(CountHosts().started(), 1) << "the second control started another host";
  second->Release();
  first->Release();
}

// Two controls created back to back must share one host launch, and each receives exactly one
// event.
TEST_F(ControlTest, TwoControlsStartOneHost) {
  KillHosts();
  EventSink a, b;
  IDispatch* first = NewControl();
  IDispatch* second = NewControl();
  Advise(first, &a);
  Advise(second, &b);
  ASSERT_TRUE(
      WaitUntil([&] { return a.events().size() == 1 && b.events().size() == 1; }, seconds(30)));
  const Hosts hosts = CountHosts();
  EXPECT_EQ(hosts.live, 1);
  EXPECT_EQ(hosts.started(), 1);
  first->Release();
  second->Release();
}

TEST_F(ControlTest, VersionIsReadOnly) {
  IDispatch* ctrl = NewControl();
  DISPID id = 0;
  // Version resolves to DISPID_Version, and an unknown name such as Play gives DISP_E_UNKNOWNNAME.
  EXPECT_EQ(ctrl->GetIDOfName("Version", &id), S_OK);
  EXPECT_EQ(id, DISPID_Version);
  EXPECT_EQ(ctrl->GetIDOfName("Play", &id), DISP_E_UNKNOWNNAME);
  VARIANT v;
  EXPECT_EQ(ctrl->Invoke(DISPID_Version, DISPATCH_PROPERTYGET, {}, &v), S_OK);
  EXPECT_EQ(v.vt, VT_BSTR);
  // Reading the property returns a fixed version string as a BSTR.
  EXPECT_EQ(v.bstrVal, "1.0.0.4016");
  VARIANT text;
  text.vt = VT_BSTR;
  text.bstrVal = "9.9.9.9";
  // Writing Version is refused with CTL_E_SETNOTSUPPORTED, and an id the control does not know
  // gives DISP_E_MEMBERNOTFOUND.
  EXPECT_EQ(ctrl->Invoke(DISPID_Version, DISPATCH_PROPERTYPUT, {text}, nullptr),
            CTL_E_SETNOTSUPPORTED);
  EXPECT_EQ(ctrl->Invoke(7, DISPATCH_METHOD, {}, nullptr), DISP_E_MEMBERNOTFOUND);
  ctrl->Release();
}

TEST_F(ControlTest, ObjectSafetyTable) {
  IDispatch* ctrl = NewControl();
  void* p = nullptr;
  ASSERT_EQ(ctrl->QueryInterface(IID_IObjectSafety, &p), S_OK);
  auto* safety = static_cast<IObjectSafety*>(p);
  const IID unsupported = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

  // Supported is 3 for every interface, including refused ones. Enabled is 1, the bit the set
  // cases call caller, for IDispatch. It is 2, the data bit, for the four persistence interfaces,
  // and 0 wherever E_NOINTERFACE is returned.
  struct GetCase {
    const char* what;
    IID iid;
    HRESULT hr;
    uint32_t supported, enabled;
  } gets[] = {
      {"IDispatch", IID_IDispatch, S_OK, 3, 1},
      {"IPersistPropertyBag", IID_IPersistPropertyBag, S_OK, 3, 2},
      {"IPersistStreamInit", IID_IPersistStreamInit, S_OK, 3, 2},
      {"IPersistStorage", IID_IPersistStorage, S_OK, 3, 2},
      {"IPersistMemory", IID_IPersistMemory, S_OK, 3, 2},
      {"unsupported", unsupported, E_NOINTERFACE, 3, 0},
      {"IConnectionPointContainer", IID_IConnectionPointContainer, E_NOINTERFACE, 3, 0},
      {"IObjectSafety", IID_IObjectSafety, E_NOINTERFACE, 3, 0},
  };
  for (const GetCase& c : gets) {
    // Outputs start at 99 so the checks show that the call overwrites them, even when it fails.
    uint32_t supported = 99, enabled = 99;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(c.iid, &supported, &enabled), c.hr) << c.what;
    EXPECT_EQ(supported, c.supported) << c.what;
    EXPECT_EQ(enabled, c.enabled) << c.what;
  }
  uint32_t one = 0;
  // A null pointer for either output gives E_POINTER.
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &one), E_POINTER);
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &one, nullptr), E_POINTER);

  struct SetCase {
    const char* what;
    IID iid;
    uint32_t mask, enabled;
    HRESULT hr;
  } sets[] = {
      {"IDispatch caller", IID_IDispatch, 1, 1, S_OK},
      {"IDispatch caller not enabled", IID_IDispatch, 1, 0, E_FAIL},
      {"IDispatch data", IID_IDispatch, 2, 2, E_FAIL},
      {"IDispatch both", IID_IDispatch, 3, 3, E_FAIL},
      {"IPersistPropertyBag data", IID_IPersistPropertyBag, 2, 2, S_OK},
      {"IPersistMemory data", IID_IPersistMemory, 2, 2, S_OK},
      {"IPersistStorage caller", IID_IPersistStorage, 1, 1, E_FAIL},
      {"IPersistStreamInit data not enabled", IID_IPersistStreamInit, 2, 0, E_FAIL},
      {"IObjectSafety caller", IID_IObjectSafety, 1, 1, E_FAIL},
      {"unsupported caller", unsupported, 1, 1, E_FAIL},
  };
  for (const SetCase& c : sets)
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(c.iid, c.mask, c.enabled), c.hr) << c.what;
  // The safety pointer and the control each hold a reference, so both are released.
  safety->Release();
  ctrl->Release();
}

TEST_F(ControlTest, ClassObjectsAndUnloading) {
  auto get = reinterpret_cast<HRESULT (*)(const CLSID&, const IID&, void**)>(
      Sym(ctrl_, "DllGetClassObject"));
  auto can_unload = reinterpret_cast<HRESULT (*)()>(Sym(ctrl_, "DllCanUnloadNow"));
  // Starts non-null so the test can see that the failing call clears it.
  void* out = reinterpret_cast<void*>(1);
  // Asked for the dispinterface id rather than a class id, the library reports no class available
  // and sets the out pointer to null.
  EXPECT_EQ(get(DIID__DTarselControl, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  // DllCanUnloadNow reports S_FALSE while a control is alive and S_OK again once it is released.
  EXPECT_EQ(can_unload(), S_OK);
  IDispatch* ctrl = NewControl();
  EXPECT_EQ(can_unload(), S_FALSE);
  void* persist = nullptr;
  ASSERT_EQ(ctrl->QueryInterface(IID_IPersistStreamInit, &persist), S_OK);
  CLSID clsid{};
  // GetClassID through the persistence interface yields CLSID_TarselControl.
  EXPECT_EQ(static_cast<IPersist*>(persist)->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(clsid == CLSID_TarselControl);
  static_cast<IPersist*>(persist)->Release();
  ctrl->Release();
  EXPECT_EQ(can_unload(), S_OK);
}

// The registrar program registers and unregisters the control in the key
// store, and (being no browser) leaves "browser.txt" alone.
TEST_F(ControlTest, RegistrationWritesAndRemovesTheKeys) {
  const std::string root = folder() + "registry-reg";
  // Passed in the registrar's environment so its keys are created under root, where the test opens
  // them.
  const std::vector<std::string> env = {"TARSEL_REGISTRY_ROOT=" + root};
  // Snapshot compared at the end to show that the registrar run is not recorded as a browser.
  const std::string record_before = ReadText(folder() + "browser.txt");
  const std::string clsid = GuidToRegistryString(CLSID_TarselControl);
  const std::string class_path = "HKEY_CLASSES_ROOT\\CLSID\\" + clsid;
  const std::string preapproved =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\" +
      clsid;

  ASSERT_EQ(RunProgram({folder() + "regsvr32", "/s", folder() + "libTarselCtrl64.so"}, env), 0);
  auto key = RegistryKey::Open(root, preapproved);
  ASSERT_TRUE(key.has_value());
  // The PreApproved key exists but holds no values.
  EXPECT_TRUE(key->ValueNames().empty());
  auto server = RegistryKey::Open(root, class_path + "\\InprocServer32");
  ASSERT_TRUE(server.has_value());
  // The server's default value is the library's path, and its threading model is Apartment.
  EXPECT_EQ(server->Query(""), folder() + "libTarselCtrl64.so");
  EXPECT_EQ(server->Query("ThreadingModel"), "Apartment");
  EXPECT_EQ(RegistryKey::Open(root, class_path + "\\ProgID")->Query(""),
            "TARSELCONTROL.TarselControlCtrl.1");
  EXPECT_EQ(RegistryKey::Open(root, class_path + "\\MiscStatus\\1")->Query(""), "131473");
  EXPECT_TRUE(RegistryKey::Open(root, "HKEY_CLASSES_ROOT\\TypeLib\\" +
                                          GuidToRegistryString(LIBID_TarselControlLib)));

  // Unregistering removes the PreApproved key, the whole class key and the type library key.
  ASSERT_EQ(RunProgram({folder() + "regsvr32", "/u", "/s", folder() + "libTarselCtrl64.so"}, env),
            0);
  EXPECT_FALSE(RegistryKey::Open(root, preapproved));
  EXPECT_FALSE(RegistryKey::Open(root, class_path));
  EXPECT_FALSE(RegistryKey::Open(root, "HKEY_CLASSES_ROOT\\TypeLib\\" +
                                           GuidToRegistryString(LIBID_TarselControlLib)));
  EXPECT_EQ(ReadText(folder() + "browser.txt"), record_before);
}

// A store where a key cannot be made: the codes say which step failed and a
// failed class registration leaves no class behind. Called in process, as the
// registrar calls it (no plug-in thread is busy while the setting changes).
TEST_F(ControlTest, RegistrationFailuresGiveTheirCodes) {
  struct Case {
    const char* what;
    const char* blocked; // made a file, so no key can be created below it
    HRESULT hr;
  } cases[] = {
      {"type library", "HKEY_CLASSES_ROOT/TypeLib", SELFREG_E_TYPELIB},
      {"PreApproved", "HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/Ext",
       SELFREG_E_CLASS},
  };
  // DllRegisterServer is called directly in this process, so the environment change made in the
  // loop applies to the next call.
  auto reg = reinterpret_cast<HRESULT (*)()>(Sym(ctrl_, "DllRegisterServer"));
  ASSERT_NE(reg, nullptr);
  const std::string saved = getenv("TARSEL_REGISTRY_ROOT");
  int n = 0;
  for (const Case& c : cases) {
    // A fresh root for each case, so keys left by one case cannot affect the next.
    const std::string root = folder() + "registry-fail" + std::to_string(n++);
    const std::string blocked = root + "/" + c.blocked;
    fs::create_directories(fs::path(blocked).parent_path());
    std::ofstream(blocked) << "x";
    setenv("TARSEL_REGISTRY_ROOT", root.c_str(), 1);
    EXPECT_EQ(reg(), c.hr) << c.what;
    // Neither failure leaves a CLSID key or a ProgID key behind.
    EXPECT_FALSE(RegistryKey::Open(root, "HKEY_CLASSES_ROOT\\CLSID\\" +
                                             GuidToRegistryString(CLSID_TarselControl)))
        << c.what;
    EXPECT_FALSE(RegistryKey::Open(root, "HKEY_CLASSES_ROOT\\" + std::string(kTarselControlProgId)))
        << c.what;
  }
  // Restores the root saved before the loop so later tests use the harness's own key store.
  setenv("TARSEL_REGISTRY_ROOT", saved.c_str(), 1);
}

} // namespace
} // namespace vod::test
