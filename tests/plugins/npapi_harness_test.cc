// libnptarsel.so as a Unix browser uses it, and the browser record both
// libraries keep.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <thread>

#include "plugins/npapi/npapi.h"
#include "tests/plugins/pluginharness.h"
#include "tests/support/waituntil.h"

namespace vod::test {
namespace {

using namespace np;
using std::chrono::seconds;

using NpapiTest = PluginHarness;

// What the browser resolves by name.
struct Entries {
  // Each pointer is null when the library lacks the name, and the tests call them unchecked.
  explicit Entries(void* lib)
      : mime(reinterpret_cast<const char* (*)()>(dlsym(lib, "NP_GetMIMEDescription"))),
        value(reinterpret_cast<NPError (*)(void*, NPPVariable, void*)>(dlsym(lib, "NP_GetValue"))),
        init(reinterpret_cast<NPError (*)(NPNetscapeFuncs*, NPPluginFuncs*)>(
            dlsym(lib, "NP_Initialize"))),
        entries(reinterpret_cast<NPError (*)(NPPluginFuncs*)>(dlsym(lib, "NP_GetEntryPoints"))),
        shutdown(reinterpret_cast<NPError (*)()>(dlsym(lib, "NP_Shutdown"))) {}
  const char* (*mime)();
  NPError (*value)(void*, NPPVariable, void*);
  NPError (*init)(NPNetscapeFuncs*, NPPluginFuncs*);
  NPError (*entries)(NPPluginFuncs*);
  NPError (*shutdown)();
};

// Zero-filled, so every browser function is null; only size and version are set. The tests use 27
// as a version accepted and 0x0100 as one refused.
NPNetscapeFuncs BrowserTable(uint16_t version) {
  NPNetscapeFuncs b{};
  b.size = sizeof(b);
  b.version = version;
  return b;
}

// Zeroed so any entry the plug-in does not fill reads as null.
NPPluginFuncs EmptyPluginTable() {
  NPPluginFuncs p;
  std::memset(&p, 0, sizeof(p));
  p.size = sizeof(p);
  p.javaClass = reinterpret_cast<void*>(0x5a5a); // must stay untouched
  return p;
}

TEST_F(NpapiTest, TellsTheBrowserWhatItIs) {
  Entries np(np_);
  EXPECT_STREQ(np.mime(), "application/skarven-firefox-plugin::Tarsel Plug-In");
  const char* text = nullptr;
  EXPECT_EQ(np.value(nullptr, NPPVpluginNameString, &text), NPERR_NO_ERROR);
  EXPECT_STREQ(text, "Tarsel Plug-In");
  EXPECT_EQ(np.value(nullptr, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
  EXPECT_STREQ(text, "streaming media web plugin");
  // Variables other than the name and description are refused, and so is a null result pointer.
  EXPECT_EQ(np.value(nullptr, NPPVpluginNeedsXEmbed, &text), NPERR_INVALID_PARAM);
  EXPECT_EQ(np.value(nullptr, NPPVpluginNameString, nullptr), NPERR_INVALID_PARAM);
}

TEST_F(NpapiTest, InitialisationChecksBothTables) {
  Entries np(np_);
  NPPluginFuncs p = EmptyPluginTable();
  NPNetscapeFuncs newer = BrowserTable(0x0100);
  NPNetscapeFuncs current = BrowserTable(27);

  // Each refusal leaves the plug-in table unfilled: a null browser table, a browser version above
  // what the plug-in knows, and a plug-in table too short.
  EXPECT_EQ(np.init(nullptr, &p), NPERR_INVALID_FUNCTABLE_ERROR);
  EXPECT_EQ(np.init(&newer, &p), NPERR_INCOMPATIBLE_VERSION_ERROR);
  EXPECT_EQ(p.newp, nullptr) << "a refused browser got the plug-in's functions";
  NPPluginFuncs short_table = EmptyPluginTable();
  // offsetof gives the byte where getvalue starts, so a table of that size holds every entry
  // before it but neither getvalue nor setvalue.
  short_table.size = offsetof(NPPluginFuncs, getvalue); // ends before getvalue and setvalue
  EXPECT_EQ(np.init(&current, &short_table), NPERR_INVALID_FUNCTABLE_ERROR);
  EXPECT_EQ(short_table.newp, nullptr);

  EXPECT_EQ(np.init(&current, &p), NPERR_NO_ERROR);
  // On success the table takes the browser's version and keeps the size it was given; javaClass,
  // which the plug-in does not fill, keeps its marker.
  EXPECT_EQ(p.version, 27);
  EXPECT_EQ(p.size, sizeof(NPPluginFuncs));
  EXPECT_EQ(p.javaClass, reinterpret_cast<void*>(0x5a5a));
  // All thirteen function entries are filled.
  for (const void* fn :
       {(void*)p.newp, (void*)p.destroy, (void*)p.setwindow, (void*)p.newstream,
        (void*)p.destroystream, (void*)p.asfile, (void*)p.writeready, (void*)p.write,
        (void*)p.print, (void*)p.event, (void*)p.urlnotify, (void*)p.getvalue, (void*)p.setvalue})
    EXPECT_NE(fn, nullptr);

  // The older way to the same table.
  EXPECT_EQ(np.entries(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
  NPPluginFuncs q = EmptyPluginTable();
  EXPECT_EQ(np.entries(&q), NPERR_NO_ERROR);
  // NP_GetEntryPoints fills the same functions as NP_Initialize, shown by the shared getvalue
  // pointer.
  EXPECT_EQ(q.getvalue, p.getvalue);
  EXPECT_EQ(np.shutdown(), NPERR_NO_ERROR);
}

TEST_F(NpapiTest, InstanceEntriesAnswerAsTheTablesSay) {
  Entries np(np_);
  NPNetscapeFuncs browser = BrowserTable(27);
  NPPluginFuncs p = EmptyPluginTable();
  ASSERT_EQ(np.init(&browser, &p), NPERR_NO_ERROR);
  char mime[] = "application/skarven-firefox-plugin";
  // A null NPP is refused before any instance is made.
  EXPECT_EQ(p.newp(mime, nullptr, 1, 0, nullptr, nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);

  // With no pdata, entries needing the instance object fail with a generic error, getvalue
  // included, while destroy still succeeds.
  NPP_t bare{nullptr, nullptr}; // no instance object
  int value = 42;
  EXPECT_EQ(p.getvalue(nullptr, NPPVpluginNameString, &value), NPERR_INVALID_INSTANCE_ERROR);
  EXPECT_EQ(p.getvalue(&bare, NPPVpluginNameString, &value), NPERR_GENERIC_ERROR);
  EXPECT_EQ(p.setwindow(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
  EXPECT_EQ(p.newstream(&bare, mime, nullptr, 0, nullptr), NPERR_GENERIC_ERROR);
  EXPECT_EQ(p.destroy(&bare, nullptr), NPERR_NO_ERROR);

  NPP_t instance{nullptr, nullptr};
  ASSERT_EQ(p.newp(mime, &instance, 1, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
  ASSERT_NE(instance.pdata, nullptr);
  // A null window is refused; any non-null handle, here a made-up 0x1234, is accepted.
  EXPECT_EQ(p.setwindow(&instance, nullptr), NPERR_GENERIC_ERROR);
  NPWindow window{};
  window.window = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(p.setwindow(&instance, &window), NPERR_NO_ERROR);
  // writeready offers 0x0FFFFFFF bytes and write reports the whole length it was given, 777, as
  // consumed.
  EXPECT_EQ(p.writeready(&instance, nullptr), 0x0FFFFFFF);
  EXPECT_EQ(p.write(&instance, nullptr, 0, 777, nullptr), 777);
  EXPECT_EQ(p.event(&instance, nullptr), 0);
  EXPECT_EQ(p.newstream(&instance, mime, nullptr, 0, nullptr), NPERR_NO_ERROR);
  EXPECT_EQ(p.destroystream(&instance, nullptr, 0), NPERR_NO_ERROR);
  EXPECT_EQ(p.setvalue(&instance, 0, nullptr), NPERR_NO_ERROR);

  // Variables the plug-in does not provide are refused, the value untouched:
  // no scripting object, no XEmbed answer.
  for (NPPVariable v : {NPPVpluginScriptableNPObject, NPPVpluginNeedsXEmbed, NPPVpluginWindowBool,
                        static_cast<NPPVariable>(12345)}) {
    // Reset for each variable so a write made for an earlier one cannot hide a later one.
    value = 42;
    EXPECT_EQ(p.getvalue(&instance, v, &value), NPERR_INVALID_PARAM) << v;
    EXPECT_EQ(value, 42) << v;
  }
  const char* name = nullptr;
  EXPECT_EQ(p.getvalue(&instance, NPPVpluginNameString, &name), NPERR_NO_ERROR);
  EXPECT_STREQ(name, "Tarsel Plug-In");

  EXPECT_EQ(p.destroy(&instance, nullptr), NPERR_NO_ERROR);
  // destroy clears pdata, so the browser's NPP no longer refers to the instance object.
  EXPECT_EQ(instance.pdata, nullptr);
  EXPECT_EQ(np.shutdown(), NPERR_NO_ERROR);
}

// Two objects on one page start one host; when the host dies while the page
// is open it is started again (once more than 10 s have passed since it was
// last seen), and the objects' end leaves it running.
TEST_F(NpapiTest, TwoInstancesKeepOneHostRunning) {
  // Start with no hosts so every count below is of hosts this test's instances started.
  KillHosts();
  Entries np(np_);
  NPNetscapeFuncs browser = BrowserTable(27);
  NPPluginFuncs p = EmptyPluginTable();
  ASSERT_EQ(np.init(&browser, &p), NPERR_NO_ERROR);
  char mime[] = "application/skarven-firefox-plugin";
  NPP_t a{nullptr, nullptr}, b{nullptr, nullptr};
  ASSERT_EQ(p.newp(mime, &a, 1, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
  ASSERT_EQ(p.newp(mime, &b, 1, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
  // Two instances, yet one host process.
  ASSERT_TRUE(WaitUntil([] { return HostReady(); }, seconds(30)));
  EXPECT_EQ(CountHosts().started(), 1);

  const Clock::time_point killed = Clock::now();
  ASSERT_TRUE(WaitUntil(
      [] {
        // Kills repeatedly so a host started meanwhile is also ended; KillHosts reaps as well, so
        // the started count is back to zero when this wait succeeds.
        KillHosts();
        return CountHosts().live == 0;
      },
      seconds(10)));
  ASSERT_TRUE(WaitUntil([] { return CountHosts().live == 1 && HostReady(); }, seconds(30)));
  // Not before the 10 s since the host was last seen.
  EXPECT_GE(Clock::now() - killed, seconds(7));
  // Every earlier process was reaped in the kill loop, so a count of one means exactly one
  // restart.
  EXPECT_EQ(CountHosts().started(), 1) << "restarted more than one host";

  EXPECT_EQ(p.destroy(&a, nullptr), NPERR_NO_ERROR);
  EXPECT_EQ(p.destroy(&b, nullptr), NPERR_NO_ERROR);
  EXPECT_EQ(np.shutdown(), NPERR_NO_ERROR);
  // The host outlives both instances and the library's shutdown.
  EXPECT_EQ(CountHosts().live, 1);
}

// Loading either library records the loading program once per name; the
// registrar never.
TEST_F(NpapiTest, BrowserRecordOncePerBrowserName) {
  for (const char* lib : {"libnptarsel.so", "libTarselCtrl64.so"}) {
    // The record lives in the installation folder and is deleted so each library starts from an
    // empty record.
    const std::string record = folder() + "browser.txt";
    std::remove(record.c_str());
    const std::string path = folder() + lib;
    struct Step {
      const char* program;
      const char* after;
    } steps[] = {
        {"browsers/firefox-esr", "firefox-esr;"},
        {"browsers/firefox", "firefox-esr;firefox;"},
        {"browsers/FIREFOX", "firefox-esr;firefox;"},
        {"browsers/firefox", "firefox-esr;firefox;"},
    };
    // Names are appended with a ';' after each; the upper-case copy adds nothing, and neither does
    // a second run of a recorded name.
    for (const Step& s : steps) {
      ASSERT_EQ(RunProgram({folder() + s.program, path}), 0) << lib << " " << s.program;
      EXPECT_EQ(ReadText(record), s.after) << lib << " " << s.program;
    }
    // Running the registrar on the control library leaves the record as it was; its registry root
    // points at a folder of its own.
    ASSERT_EQ(RunProgram({folder() + "regsvr32", "/s", folder() + "libTarselCtrl64.so"},
                         {"TARSEL_REGISTRY_ROOT=" + folder() + "registry-record"}),
              0);
    EXPECT_EQ(ReadText(record), "firefox-esr;firefox;") << lib;
  }
}

} // namespace
} // namespace vod::test
