/*
 * Resolves the engine library's exported class operations by symbol name at run time and calls
 * them on one engine object that lives in this loader's own storage. Load opens the library, looks
 * up all nine symbols, casts the constructor and destructor to plain functions and turns the other
 * operations into member-function pointers, then runs the library's constructor on storage_. The
 * forwarding methods call through those pointers, so each needs a successful Load first. The
 * destructor runs the library's destructor before it closes the handle.
 */
#include "common/engineloader/engineloader.h"

#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace vod {
namespace {

// Itanium C++ ABI symbol names of the exported operations.
constexpr char kCtor[] = "_ZN13CVODSdkExportC1Ev";
constexpr char kDtor[] = "_ZN13CVODSdkExportD1Ev";
constexpr char kInit[] = "_ZN13CVODSdkExport4InitEPKcPPv";
constexpr char kClose[] = "_ZN13CVODSdkExport5CloseEv";
constexpr char kGetP2PPort[] = "_ZN13CVODSdkExport10GetP2PPortERtS0_";
constexpr char kSetUPNPInfo[] = "_ZN13CVODSdkExport11SetUPNPInfoEbPKct";
constexpr char kSetNatType[] = "_ZN13CVODSdkExport10SetNatTypeEj";
constexpr char kGetRate[] = "_ZN13CVODSdkExport7GetRateEPl";
constexpr char kGetRtspHead[] = "_ZN13CVODSdkExport11GetRtspHeadB5cxx11Ev";

// A pointer to member function of the Itanium ABI is {address, this-adjust};
// building one from the symbol's address lets the compiler apply the member
// calling convention (this pointer, hidden return slot) itself.
template <typename M> M MemberFromSymbol(void* sym) {
  // The memcpy below relies on a member pointer being exactly two words, the code address and then
  // the this-adjustment; the adjustment is 0 because the calls pass the object at its own address,
  // with no base-class conversion.
  static_assert(sizeof(M) == 2 * sizeof(void*), "unexpected member pointer layout");
  struct {
    void* ptr;
    ptrdiff_t adj;
  } raw{sym, 0};
  M m;
  std::memcpy(&m, &raw, sizeof(m));
  return m;
}

} // namespace

// Holds one pointer per exported operation. Load fills it only after all nine symbols have
// resolved, and Fail discards it.
struct EngineLoader::Bindings {
  void (*ctor)(CVODSdkExport*) = nullptr;
  void (*dtor)(CVODSdkExport*) = nullptr;
  void (CVODSdkExport::*init)(const char*, HWND*) = nullptr;
  void (CVODSdkExport::*close)() = nullptr;
  void (CVODSdkExport::*get_p2p_port)(unsigned short&, unsigned short&) = nullptr;
  void (CVODSdkExport::*set_upnp_info)(bool, const char*, unsigned short) = nullptr;
  void (CVODSdkExport::*set_nat_type)(unsigned) = nullptr;
  bool (CVODSdkExport::*get_rate)(long*) = nullptr;
  std::string (CVODSdkExport::*get_rtsp_head)() = nullptr;
};

EngineLoader::EngineLoader() = default;

std::string EngineLoader::ExecutableDir() {
  char buf[PATH_MAX];
  // readlink does not terminate its output, so the length n builds the string; for example,
  // /opt/tarsel/Tarsel gives /opt/tarsel, and a failed read yields "".
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0)
    return "";
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Undoes a partial Load by closing the handle and dropping the bindings, so loaded() stays false
// and a later Load starts over; it returns false so callers can return it directly.
bool EngineLoader::Fail(const std::string& what) {
  error_ = what;
  if (handle_ != nullptr)
    dlclose(handle_);
  handle_ = nullptr;
  bind_.reset();
  return false;
}

bool EngineLoader::Load(const std::string& path) {
  // On an instance that is already loaded, Load keeps the existing object and ignores path.
  if (loaded())
    return true;
  // The engine stays mapped after dlclose: a name lookup it abandoned after its
  // time-out may still be running on a detached thread inside it.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle_ == nullptr) {
    const char* err = dlerror();
    return Fail(err != nullptr ? err : "dlopen failed");
  }
  bind_ = std::make_unique<Bindings>();
  auto sym = [this](const char* name) { return dlsym(handle_, name); };
  // All nine symbols are looked up before any is used, so a library lacking one fails without
  // anything being constructed.
  void* s[9] = {sym(kCtor),       sym(kDtor),       sym(kInit),
                sym(kClose),      sym(kGetP2PPort), sym(kSetUPNPInfo),
                sym(kSetNatType), sym(kGetRate),    sym(kGetRtspHead)};
  for (void* p : s) {
    if (p == nullptr)
      return Fail("the engine library does not export every operation");
  }
  bind_->ctor = reinterpret_cast<void (*)(CVODSdkExport*)>(s[0]);
  bind_->dtor = reinterpret_cast<void (*)(CVODSdkExport*)>(s[1]);
  bind_->init = MemberFromSymbol<decltype(bind_->init)>(s[2]);
  bind_->close = MemberFromSymbol<decltype(bind_->close)>(s[3]);
  bind_->get_p2p_port = MemberFromSymbol<decltype(bind_->get_p2p_port)>(s[4]);
  bind_->set_upnp_info = MemberFromSymbol<decltype(bind_->set_upnp_info)>(s[5]);
  bind_->set_nat_type = MemberFromSymbol<decltype(bind_->set_nat_type)>(s[6]);
  bind_->get_rate = MemberFromSymbol<decltype(bind_->get_rate)>(s[7]);
  bind_->get_rtsp_head = MemberFromSymbol<decltype(bind_->get_rtsp_head)>(s[8]);
  // object_ is set only here, after every binding has succeeded, and that is what loaded()
  // reports; the library's constructor then builds the object in storage_, which the header sizes
  // and aligns for CVODSdkExport.
  object_ = reinterpret_cast<CVODSdkExport*>(storage_);
  bind_->ctor(object_);
  return true;
}

EngineLoader::~EngineLoader() {
  // A non-null object_ implies bind_ was filled, because Load sets both on its success path.
  if (object_ != nullptr)
    bind_->dtor(object_);
  object_ = nullptr;
  if (handle_ != nullptr)
    dlclose(handle_);
}

// Each forwarder applies its member pointer to object_; without a successful Load, both object_
// and bind_ are null.
void EngineLoader::Init(const char* window_name, HWND* view) {
  (object_->*bind_->init)(window_name, view);
}
void EngineLoader::Close() {
  (object_->*bind_->close)();
}
void EngineLoader::GetP2PPort(unsigned short& tcp, unsigned short& udt) {
  (object_->*bind_->get_p2p_port)(tcp, udt);
}
void EngineLoader::SetUPNPInfo(bool mapped, const char* external_ip, unsigned short port) {
  (object_->*bind_->set_upnp_info)(mapped, external_ip, port);
}
void EngineLoader::SetNatType(unsigned nat_type) {
  (object_->*bind_->set_nat_type)(nat_type);
}
bool EngineLoader::GetRate(long* rate) {
  return (object_->*bind_->get_rate)(rate);
}
std::string EngineLoader::GetRtspHead() {
  return (object_->*bind_->get_rtsp_head)();
}

} // namespace vod
