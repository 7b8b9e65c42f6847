/*
 * Writes and deletes the control's registry keys through RegistryKey under root_. Register first
 * writes the type library keys and rolls them all back if any write fails. It then writes the
 * class, ProgID and PreApproved keys, and removes the class keys if that fails. Unregister deletes
 * in the same order and stops at the first group it cannot delete. Each group is listed as subkey,
 * name and data triples, and WriteValues applies them.
 */
#include "plugins/activex/controlregistrar.h"

#include <cstdio>

#include "engine/platform/registry.h"
#include "plugins/activex/tarselcontrolids.h"

namespace vod {

using namespace com;

namespace {

constexpr char kClassName[] = "TarselControl Control";
constexpr char kLibraryText[] = "TarselControl ActiveX Control module";
constexpr char kMiscStatus[] = "131473"; // 0x20191
constexpr char kTypeLibVersion[] = "1.0";

struct Value {
  const char* subkey; // "" = the key itself
  const char* name;   // "" = the default value
  std::string data;
};

// Writes every value (creating its key) below `base`; false at the first
// failure.
bool WriteValues(const std::string& root, const std::string& base,
                 const std::vector<Value>& values) {
  for (const Value& v : values) {
    // An empty subkey writes on base itself: {"", "", text} sets base's default value, while
    // {"TypeLib", "Version", "1.0"} sets Version under base\TypeLib.
    const std::string path = *v.subkey ? base + "\\" + v.subkey : base;
    // A missing key and a failed Set both end the loop the same way, and the values written before
    // stay in place.
    std::optional<RegistryKey> key = RegistryKey::Create(root, path);
    if (!key || !key->Set(v.name, v.data))
      return false;
  }
  return true;
}

std::string InterfacePath(const IID& iid) {
  return "HKEY_CLASSES_ROOT\\Interface\\" + GuidToRegistryString(iid);
}

} // namespace

std::string ControlRegistrar::TypeLibPath() {
  return "HKEY_CLASSES_ROOT\\TypeLib\\" + GuidToRegistryString(LIBID_TarselControlLib);
}

std::string ControlRegistrar::ClassPath() {
  return "HKEY_CLASSES_ROOT\\CLSID\\" + GuidToRegistryString(CLSID_TarselControl);
}

std::string ControlRegistrar::ProgIdPath() {
  return std::string("HKEY_CLASSES_ROOT\\") + kTarselControlProgId;
}

std::string ControlRegistrar::PreApprovedPath() {
  return kPreApprovedPath + GuidToRegistryString(CLSID_TarselControl);
}

bool ControlRegistrar::RegisterTypeLib() const {
  // Keeps everything up to and including the last '/': "/opt/x/lib.so" gives "/opt/x/". With no
  // '/', rfind gives npos, npos+1 wraps to 0, and the folder is empty.
  const std::string folder = module_path_.substr(0, module_path_.rfind('/') + 1);
  const std::string lib = GuidToRegistryString(LIBID_TarselControlLib);
  // The && chain stops at the first group that fails, so the interface keys after it are not
  // written.
  const bool ok = WriteValues(root_, TypeLibPath() + "\\" + kTypeLibVersion,
                              {{"", "", kLibraryText},
                               {"0\\linux64", "", module_path_},
                               {"FLAGS", "", "0"},
                               {"HELPDIR", "", folder}}) &&
                  WriteValues(root_, InterfacePath(DIID__DTarselControl),
                              {{"", "", "_DTarselControl"},
                               {"TypeLib", "", lib},
                               {"TypeLib", "Version", kTypeLibVersion}}) &&
                  WriteValues(root_, InterfacePath(DIID__DTarselControlEvents),
                              {{"", "", "_DTarselControlEvents"},
                               {"TypeLib", "", lib},
                               {"TypeLib", "Version", kTypeLibVersion}});
  // The rollback deletes all three key trees, including those written before the failure.
  if (!ok)
    UnregisterTypeLib();
  return ok;
}

bool ControlRegistrar::UnregisterTypeLib() const {
  bool ok = RegistryKey::Delete(root_, TypeLibPath());
  // Each Delete runs even after an earlier one failed, because the call comes before && ok; the
  // result is false if any of them failed.
  ok = RegistryKey::Delete(root_, InterfacePath(DIID__DTarselControl)) && ok;
  ok = RegistryKey::Delete(root_, InterfacePath(DIID__DTarselControlEvents)) && ok;
  return ok;
}

bool ControlRegistrar::RegisterClass() const {
  const std::string clsid = GuidToRegistryString(CLSID_TarselControl);
  return WriteValues(root_, ClassPath(),
                     {{"", "", kClassName},
                      {"InprocServer32", "", module_path_},
                      {"InprocServer32", "ThreadingModel", "Apartment"},
                      {"ProgID", "", kTarselControlProgId},
                      {"Control", "", ""},
                      {"MiscStatus", "", "0"},
                      {"MiscStatus\\1", "", kMiscStatus},
                      {"TypeLib", "", GuidToRegistryString(LIBID_TarselControlLib)},
                      {"Version", "", kTypeLibVersion}}) &&
         WriteValues(root_, ProgIdPath(), {{"", "", kClassName}, {"CLSID", "", clsid}});
}

bool ControlRegistrar::UnregisterClass() const {
  bool ok = RegistryKey::Delete(root_, ClassPath());
  ok = RegistryKey::Delete(root_, ProgIdPath()) && ok;
  return ok;
}

HRESULT ControlRegistrar::Register() const {
  if (!RegisterTypeLib())
    return SELFREG_E_TYPELIB;
  // The PreApproved key is created empty. A failure here also removes the class keys, but the type
  // library stays registered.
  if (!RegisterClass() || !RegistryKey::Create(root_, PreApprovedPath())) {
    UnregisterClass();
    return SELFREG_E_CLASS;
  }
  return S_OK;
}

HRESULT ControlRegistrar::Unregister() const {
  if (!UnregisterTypeLib())
    return SELFREG_E_TYPELIB;
  if (!UnregisterClass())
    return SELFREG_E_CLASS;
  RegistryKey::Delete(root_, PreApprovedPath());
  return S_OK;
}

} // namespace vod
