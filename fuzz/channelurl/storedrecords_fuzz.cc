// The engine's own records read back from the cache database, damaged: the
// saved tracker address and the saved DNS answers. The input is the record's
// bytes. What is taken must be a plain host name with a port, or at least one
// address none of which is 0.0.0.0; a record that is refused adds nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/app.h"
#include "engine/app/persistentstore.h"
#include "engine/base/hostname.h"
#include "fuzz/fuzzcheck.h"

namespace {

using vod::fuzz::Check;

// Every record holds the fuzzer's bytes.
class InputStore : public vod::CPersistentStore {
public:
  std::optional<std::string> GetSetting(uint32_t) override { return bytes; }
  bool PutSetting(uint32_t, std::string_view) override { return true; }
  std::optional<std::string> GetNamed(std::string_view) override { return bytes; }
  bool PutNamed(std::string_view, std::string_view) override { return true; }
  std::string bytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static InputStore store;
  static vod::CVodApp record;
  vod::CVodApp* app = &record;
  app->SetStore(&store);
  store.bytes.assign(reinterpret_cast<const char*>(data), size);

  bool called = false;
  app->SetTrackerAddressSink([&](const std::string& host, uint16_t port) {
    called = true;
    Check(vod::IsPlainHostName(host) && port != 0);
    Check(host.size() + 4 == size);
  });
  app->LoadTrackerAddress();
  app->SetTrackerAddressSink(nullptr);
  (void)called;

  std::vector<uint32_t> ips{7};
  const bool taken = app->LoadDomainIps("media.example", &ips);
  Check(ips.front() == 7);
  Check(taken ? ips.size() > 1 : ips.size() == 1);
  for (size_t i = 1; i < ips.size(); ++i)
    Check(ips[i] != 0);
  Check(ips.size() <= 256);
  app->SetStore(nullptr);
  return 0;
}
