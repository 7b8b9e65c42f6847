/*
 * Tests how CVodApp picks its local IP, keeps a peer identity in a registry key, stores tracker
 * and DNS records in a persistent store, and chooses a peer address. IdentityTest keeps the
 * registry in a temporary directory. PersistentRecordsTest plugs in MemoryStore, so the exact
 * record bytes can be checked and damaged ones injected. Each fixture calls Reset between runs, so
 * the next init or load starts from an empty app.
 */
#include "engine/app/app.h"

#include <gtest/gtest.h>
#include <map>

#include "engine/platform/registry.h"
#include "tests/support/tempdir.h"

namespace vod {
namespace {

// Uses EXPECT rather than ASSERT, so a malformed literal fails the test but still returns 0.
uint32_t Ip(const char* text) {
  uint32_t ip = 0;
  EXPECT_TRUE(SocketAddress::StringToIP(text, &ip)) << text;
  return ip;
}

// A public address beats a private one, and otherwise the first in the list wins. 172.15.x and
// 172.32.x sit just outside the 172.16–172.31 private block, so they count as public. An empty
// list yields 0.0.0.0.
TEST(CVodAppTest, LocalIpChoice) {
  struct Case {
    std::vector<const char*> ips;
    const char* chosen;
  } cases[] = {
      {{"192.168.1.5", "58.60.1.2"}, "58.60.1.2"},
      {{"172.20.0.7", "58.60.1.2"}, "58.60.1.2"},
      {{"10.0.0.3", "192.168.0.2"}, "10.0.0.3"},
      {{"172.32.0.1", "10.0.0.1"}, "172.32.0.1"},
      {{"172.15.255.1"}, "172.15.255.1"},
      {{"127.0.0.1", "172.31.0.1"}, "127.0.0.1"},
      {{}, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> ips;
    for (const char* text : c.ips)
      ips.push_back(Ip(text));
    EXPECT_EQ(SocketAddress::IPToString(CVodApp::ChooseLocalIp(ips)), c.chosen);
  }
  EXPECT_TRUE(CVodApp::IsPublicIp(Ip("172.32.0.1")));
  EXPECT_FALSE(CVodApp::IsPublicIp(Ip("172.16.0.1")));
  EXPECT_FALSE(CVodApp::IsPublicIp(0));
}

class IdentityTest : public ::testing::Test {
protected:
  void TearDown() override { app_.Reset(); }
  // The identity is the key's default (empty-named) value. This is nullopt when the key does not
  // exist.
  std::optional<std::string> Stored() {
    auto key = RegistryKey::Open(dir_.path(), CVodApp::kIdentityKey);
    return key ? key->Query("") : std::nullopt;
  }
  void Store(const std::string& value) {
    auto key = RegistryKey::Create(dir_.path(), CVodApp::kIdentityKey);
    ASSERT_TRUE(key && key->Set("", value));
  }
  test::TempDir dir_;
  CVodApp app_;
};

// The identity is 32 uppercase hex digits. After Reset, a second InitIdentity must read it back
// rather than generate a new one.
TEST_F(IdentityTest, WrittenOnceAndReadBack) {
  CVodApp* app = &app_;
  app->InitIdentity(dir_.path(), {});
  const auto first = Stored();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789ABCDEF"), std::string::npos);
  const auto id = app->peer_id();
  app->Reset();
  app->InitIdentity(dir_.path(), {});
  EXPECT_EQ(app->peer_id(), id);
  EXPECT_EQ(Stored(), first);
}

// The hex is parsed as four big-endian words, and lower case is accepted. In memory, each word is
// little-endian: 0x01234567 is laid out as 67 45 23 01.
TEST_F(IdentityTest, StoredWordsParsedInOrder) {
  Store("0123456789ABCDEFfedcba9876543210");
  app_.InitIdentity(dir_.path(), {});
  const std::array<uint32_t, 4> expected = {0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u};
  EXPECT_EQ(app_.peer_id(), expected);
  const auto bytes = app_.peer_id_bytes();
  EXPECT_EQ(bytes[0], 0x67); // each word little-endian in memory
  EXPECT_EQ(bytes[3], 0x01);
}

// Lengths 31 and 33, a non-hex 'G', and an empty value each get overwritten by a fresh 32-digit
// identity. Reset makes the next Store/Init pair start clean.
TEST_F(IdentityTest, MalformedValuesAreReplaced) {
  for (const std::string& bad :
       {std::string(31, 'A'), std::string(33, 'A'), std::string(31, 'A') + "G", std::string("")}) {
    Store(bad);
    app_.InitIdentity(dir_.path(), {});
    const auto now = Stored();
    ASSERT_TRUE(now);
    EXPECT_NE(*now, bad);
    EXPECT_EQ(now->size(), 32u) << bad;
    app_.Reset();
  }
}

// An in-memory store standing in for the cache database's records.
class MemoryStore : public CPersistentStore {
public:
  // Numbered settings share the named map under the key "#n", so the tests can read setting 1 as
  // records["#1"].
  std::optional<std::string> GetSetting(uint32_t n) override { return Find(std::to_string(n)); }
  bool PutSetting(uint32_t n, std::string_view bytes) override {
    records["#" + std::to_string(n)] = std::string(bytes);
    return true;
  }
  std::optional<std::string> GetNamed(std::string_view key) override {
    auto it = records.find(std::string(key));
    return it == records.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  bool PutNamed(std::string_view key, std::string_view bytes) override {
    records[std::string(key)] = std::string(bytes);
    return true;
  }
  std::map<std::string, std::string> records;

private:
  std::optional<std::string> Find(const std::string& n) { return GetNamed("#" + n); }
};

class PersistentRecordsTest : public ::testing::Test {
protected:
  void SetUp() override { app_.SetStore(&store_); }
  // Detaches the store before Reset, so Reset runs without a store set.
  void TearDown() override {
    app_.SetStore(nullptr);
    app_.Reset();
  }
  MemoryStore store_;
  CVodApp app_;
};

TEST_F(PersistentRecordsTest, TrackerAddressRecordAndReload) {
  CVodApp* app = &app_;
  app->SaveTrackerAddress("trk.example", 8000);
  // The layout is a two-byte big-endian host length (0x000b = 11), the host, then a big-endian
  // port (0x1f40 = 8000), for 2 + 11 + 2 = 15 bytes.
  EXPECT_EQ(store_.records["#1"], std::string("\x00\x0btrk.example\x1f\x40", 15));
  std::string host;
  uint16_t port = 0;
  app->SetTrackerAddressSink([&](const std::string& h, uint16_t p) {
    host = h;
    port = p;
  });
  app->LoadTrackerAddress();
  EXPECT_EQ(host, "trk.example");
  EXPECT_EQ(port, 8000);

  // Damaged records do nothing.
  const std::string damaged[] = {
      std::string("\x00\x0btrk", 5),                      // short
      std::string("\x00\x0btrk.example\x1f\x40\x00", 16), // a byte too many
      std::string("\x00\x00\x1f\x40", 4),                 // no host
      std::string("\x00\x03t\nk\x1f\x40", 7),             // a control byte in the host
      std::string("\x00\x05"
                  "a@b.c"
                  "\x1f\x40",
                  9),                        // user information
      std::string("\x00\x03trk\x00\x00", 7), // port 0
  };
  // Clearing host first makes any sink call visible. Every damaged record must leave it empty.
  for (const std::string& record : damaged) {
    SCOPED_TRACE(testing::PrintToString(record));
    store_.records["#1"] = record;
    host.clear();
    app->LoadTrackerAddress();
    EXPECT_EQ(host, "");
  }
}

TEST_F(PersistentRecordsTest, DomainAnswersRoundTripAndShortRecordsFail) {
  CVodApp* app = &app_;
  // The layout is one count byte, then each IP in four big-endian bytes: 1 + 2*4 = 9 bytes. An
  // empty list writes no record at all.
  app->SaveDomainIps("media.example", {0x0A000001u, 0xCB007105u});
  EXPECT_EQ(store_.records["media.example"],
            std::string("\x02\x0a\x00\x00\x01\xcb\x00\x71\x05", 9));
  app->SaveDomainIps("empty.example", {});
  EXPECT_EQ(store_.records.count("empty.example"), 0u);

  std::vector<uint32_t> ips = {7};
  // Loading appends, so the 7 already present stays first.
  EXPECT_TRUE(app->LoadDomainIps("media.example", &ips));
  EXPECT_EQ(ips, (std::vector<uint32_t>{7, 0x0A000001u, 0xCB007105u}));

  store_.records["cut.example"] = std::string("\x03\x0a\x00\x00\x01", 5);
  ips.clear();
  // The count says 3 but only one IP follows. The load fails without appending anything.
  EXPECT_FALSE(app->LoadDomainIps("cut.example", &ips));
  EXPECT_TRUE(ips.empty());
  // 0.0.0.0 would reach this machine: never taken from a record.
  store_.records["zero.example"] = std::string("\x02\x00\x00\x00\x00\x0a\x00\x00\x02", 9);
  EXPECT_TRUE(app->LoadDomainIps("zero.example", &ips));
  EXPECT_EQ(ips, (std::vector<uint32_t>{0x0A000002u}));
  store_.records["none.example"] = std::string("\x01\x00\x00\x00\x00", 5);
  ips.clear();
  EXPECT_FALSE(app->LoadDomainIps("none.example", &ips));
  store_.records["empty-count.example"] = std::string("\x00", 1);
  EXPECT_FALSE(app->LoadDomainIps("empty-count.example", &ips));
  EXPECT_TRUE(ips.empty());
  EXPECT_FALSE(app->LoadDomainIps("missing.example", &ips));
}

TEST(CVodAppAddressTest, ChooseAddressRules) {
  auto addr = [](const char* ip, uint16_t port) { return SocketAddress(Ip(ip), port); };
  CVodApp own;
  CVodApp* app = &own;
  app->SetGlobalAddress(addr("58.1.1.1", 5000));
  CPeerAddrInfo same_nat;
  same_nat.local = addr("192.168.1.9", 8100);
  same_nat.global = addr("58.1.1.1", 6000);
  // The peer shares our global IP, so it is behind the same NAT and its local address is used.
  EXPECT_EQ(app->ChooseAddress(same_nat), same_nat.local);

  CPeerAddrInfo open;
  open.local = addr("61.2.2.2", 8100);
  open.global = addr("61.2.2.2", 8100);
  // When local equals global, the peer is directly reachable. A UPnP mapping takes precedence
  // next, then the global address as a last resort, which is not reachable.
  EXPECT_EQ(app->ChooseAddress(open), open.local);
  EXPECT_TRUE(CVodApp::IsReachable(open));

  CPeerAddrInfo mapped;
  mapped.local = addr("192.168.0.2", 8100);
  mapped.global = addr("62.3.3.3", 4000);
  mapped.upnp = addr("62.3.3.3", 8100);
  mapped.upnp_mapped = true;
  EXPECT_EQ(app->ChooseAddress(mapped), mapped.upnp);
  EXPECT_TRUE(CVodApp::IsReachable(mapped));

  CPeerAddrInfo natted = mapped;
  natted.upnp_mapped = false;
  natted.upnp = SocketAddress();
  EXPECT_EQ(app->ChooseAddress(natted), natted.global);
  EXPECT_FALSE(CVodApp::IsReachable(natted));
  app->Reset();
}

TEST(CVodAppAddressTest, ProxyAddressPicksTheInterfaceOnTheTrackersNetwork) {
  CVodApp own;
  CVodApp* app = &own;
  test::TempDir dir;
  app->InitIdentity(dir.path(), {Ip("10.0.0.5"), Ip("192.168.7.20"), Ip("172.17.0.2")});
  app->SetProxyAddress(SocketAddress(Ip("192.168.7.1"), 9000));
  EXPECT_EQ(app->own_address().local.ip(), Ip("192.168.7.20"));
  app->SetProxyAddress(SocketAddress(Ip("192.168.99.1"), 9000));
  EXPECT_EQ(app->own_address().local.ip(), Ip("172.17.0.2")); // none matches: the last
  app->SetProxyAddress(SocketAddress(Ip("58.1.1.1"), 9000));  // public: unchanged
  EXPECT_EQ(app->own_address().local.ip(), Ip("172.17.0.2"));
  EXPECT_EQ(app->own_address().proxy, SocketAddress(Ip("58.1.1.1"), 9000));
  app->Reset();
}

TEST(CVodAppAddressTest, UpnpReportAlwaysReleasesTheTracker) {
  CVodApp own;
  CVodApp* app = &own;
  EXPECT_FALSE(app->upnp_reported());
  // Even a failed mapping report sets upnp_reported, while upnp_mapped stays false.
  app->SetUPNPInfo(false, "", 0);
  EXPECT_TRUE(app->upnp_reported());
  EXPECT_FALSE(app->own_address().upnp_mapped);
  app->SetUPNPInfo(true, "203.0.113.9", 7100);
  EXPECT_TRUE(app->own_address().upnp_mapped);
  EXPECT_EQ(app->own_address().upnp, SocketAddress(Ip("203.0.113.9"), 7100));
  app->Reset();
}

} // namespace
} // namespace vod
