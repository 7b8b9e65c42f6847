/*
 * Tests CUPnPMgr and CUPnPMapping against FakeGateway, an in-memory port-mapping table whose
 * Shared record is owned by the fixture and outlives every gateway the manager creates. The
 * fixture gives the manager two callbacks. One is a gateway factory that counts searches and can
 * return no gateway. The other is a random source fed from a queue that yields 1 once it runs dry.
 * Tests call MapTcp or MapUdp, inspect the lookups, adds and deletes the fake recorded, and end
 * with UnmapAll to check which entries get deleted.
 */
#include "host/upnpmgr.h"

#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace vod {
namespace {

// A router's port-mapping table, recording what is asked of it.
class FakeGateway : public UPnPGateway {
public:
  // Holds the state that survives the gateway object: the manager takes ownership of each
  // FakeGateway through the factory's unique_ptr, so the test reads the recorded calls from here.
  // taken is keyed by (external port, protocol), so the same number under TCP and UDP are separate
  // entries.
  struct Shared {
    std::set<std::pair<uint16_t, std::string>> taken;
    // Every port passed to GetSpecificPortMapping, in call order, with duplicates kept.
    std::vector<uint16_t> lookups;
    std::vector<std::string> adds; // "TCP 8100->192.168.0.10:8100 Vondrel TCP"
    std::vector<std::string> deletes;
    std::string external_address = "58.60.1.2";
  };
  explicit FakeGateway(Shared* s) : s_(s) {}

  // Records the port before answering, so lookups also counts queries for ports that turn out to
  // be taken.
  bool GetSpecificPortMapping(uint16_t port, const std::string& protocol) override {
    s_->lookups.push_back(port);
    return s_->taken.count({port, protocol}) != 0;
  }
  // A taken external port is refused with 718 and nothing is recorded, so adds lists only mappings
  // that succeeded.
  int AddPortMapping(uint16_t ext, const std::string& protocol, uint16_t internal,
                     const std::string& client, const std::string& description) override {
    if (s_->taken.count({ext, protocol}) != 0)
      return 718; // ConflictInMappingEntry
    s_->taken.insert({ext, protocol});
    s_->adds.push_back(protocol + " " + std::to_string(ext) + "->" + client + ":" +
                       std::to_string(internal) + " " + description);
    return 0;
  }
  // The delete is recorded even when no entry existed; the result is 0 only if (ext, protocol) was
  // in taken, otherwise 714.
  int DeletePortMapping(uint16_t ext, const std::string& protocol) override {
    s_->deletes.push_back(protocol + " " + std::to_string(ext));
    return s_->taken.erase({ext, protocol}) != 0 ? 0 : 714;
  }
  std::string GetExternalIPAddress() override { return s_->external_address; }

private:
  Shared* s_;
};

class UPnPMgrTest : public ::testing::Test {
protected:
  // Builds a manager whose factory increments searches_ on every call and returns null when
  // with_gateway is false; otherwise the gateway shares router_. The random callback pops queued
  // values in order and returns 1 once random_ is empty, so tests that queue nothing still get a
  // fixed value.
  std::unique_ptr<CUPnPMgr> MakeMgr(bool with_gateway = true) {
    return std::make_unique<CUPnPMgr>(
        [this, with_gateway]() -> std::unique_ptr<UPnPGateway> {
          ++searches_;
          if (!with_gateway)
            return nullptr;
          return std::make_unique<FakeGateway>(&router_);
        },
        [this] {
          if (random_.empty())
            return 1;
          const int v = random_.front();
          random_.pop_front();
          return v;
        });
  }

  // Must outlive the manager's gateways, which keep a raw pointer to it.
  FakeGateway::Shared router_;
  std::deque<int> random_;
  int searches_ = 0;
  // Sentinel outputs: tests compare against these to show that a failing Map call wrote nothing.
  std::string address_ = "unchanged";
  uint16_t port_ = 1;
};

TEST(UPnPMgr, PrivateAddressTest) {
  struct Case {
    const char* address;
    bool is_private;
  };
  // The expected answers follow the manager's parser: loopback, the all-zero address and a
  // hex-written first part count as private, while three-part, empty, non-numeric and out-of-range
  // input give false.
  const Case cases[] = {
      {"192.168.0.10", true},
      {"172.16.0.5", true},
      {"172.31.255.255", true},
      {"172.32.0.5", false},
      {"172.15.0.1", false},
      {"0.0.0.0", true},
      {"10.1.2.3", true},
      {"127.0.0.1", true},
      {"58.60.1.2", false},
      {"192.169.0.1", false},
      {"203.0.113.1", false},
      {"192.168.1", false},
      {"", false},
      {"abc", false},
      {"0x0A.1.2.3", true},  // %i reads hex
      {"10.999.1.1", false}, // not an address: nothing to map
  };
  for (const Case& c : cases)
    EXPECT_EQ(CUPnPMgr::IsPrivateAddress(c.address), c.is_private) << c.address;
}

TEST_F(UPnPMgrTest, PublicAddressNeverTalksToARouter) {
  auto mgr = MakeMgr();
  EXPECT_FALSE(mgr->MapTcp("58.60.1.2", 8100, &address_, &port_));
  EXPECT_FALSE(mgr->MapUdp("172.32.0.5", 7100, &address_, &port_));
  // Both addresses are ones the table above marks public, so both calls are refused before the
  // gateway factory runs.
  EXPECT_EQ(searches_, 0);
  EXPECT_EQ(address_, "unchanged");
  EXPECT_EQ(port_, 1);
}

TEST_F(UPnPMgrTest, FreePortsAreMappedAsTheyAre) {
  auto mgr = MakeMgr();
  ASSERT_TRUE(mgr->MapTcp("192.168.0.10", 8100, &address_, &port_));
  EXPECT_EQ(address_, "58.60.1.2");
  EXPECT_EQ(port_, 8100);
  std::string udp_address;
  uint16_t udp_port = 0;
  // The UDP mapping reuses the gateway kept from the TCP call rather than searching again.
  ASSERT_TRUE(mgr->MapUdp("192.168.0.10", 7100, &udp_address, &udp_port));
  EXPECT_EQ(udp_port, 7100);
  EXPECT_EQ(searches_, 1); // one search serves both mappings
  // Each add records protocol, external port, client address, internal port and the description,
  // which is Vondrel followed by the protocol.
  EXPECT_EQ(router_.adds, (std::vector<std::string>{"TCP 8100->192.168.0.10:8100 Vondrel TCP",
                                                    "UDP 7100->192.168.0.10:7100 Vondrel UDP"}));
  mgr->UnmapAll();
  // Deletes come in TCP-then-UDP order, and afterwards neither mapping object is kept.
  EXPECT_EQ(router_.deletes, (std::vector<std::string>{"TCP 8100", "UDP 7100"}));
  EXPECT_FALSE(mgr->tcp_mapping());
  EXPECT_FALSE(mgr->udp_mapping());
}

TEST_F(UPnPMgrTest, TakenPortMovesToTheFirstFreeRandomPort) {
  router_.taken = {{8100, "TCP"}, {1234, "TCP"}};
  // Trace: 8100 is taken, so random candidates follow; 1234 is taken, and 65535 + 4321 reduces to
  // 4321, which is free and gets mapped.
  random_ = {1234, 65535 + 4321}; // taken, then 4321 after the mod 65535
  auto mgr = MakeMgr();
  ASSERT_TRUE(mgr->MapTcp("192.168.0.10", 8100, &address_, &port_));
  EXPECT_EQ(port_, 4321);
  // Three lookups to find the port, then the address is read through the
  // entry of the internal port (the other program's).
  EXPECT_EQ(router_.lookups, (std::vector<uint16_t>{8100, 1234, 4321, 8100}));
  // Only the external port moves; the internal port stays 8100.
  EXPECT_EQ(router_.adds.back(), "TCP 4321->192.168.0.10:8100 Vondrel TCP");
  EXPECT_EQ(address_, "58.60.1.2");
  mgr->UnmapAll();
  // UnmapAll deletes by the external port that was actually mapped, not the requested one.
  EXPECT_EQ(router_.deletes, std::vector<std::string>{"TCP 4321"});
}

TEST_F(UPnPMgrTest, AtMostTenLookupsThenTheLastCandidateIsTried) {
  router_.taken.insert({8100, "TCP"});
  for (int i = 1; i <= 20; ++i) {
    router_.taken.insert({static_cast<uint16_t>(20000 + i), "TCP"});
    random_.push_back(20000 + i);
  }
  auto mgr = MakeMgr();
  EXPECT_FALSE(mgr->MapTcp("192.168.0.10", 8100, &address_, &port_));
  // The requested port plus all 20 random candidates are taken, so the lookups stop at
  // kMaxPortLookups: 8100 and then 20001 through 20009.
  ASSERT_EQ(router_.lookups.size(), size_t{CUPnPMapping::kMaxPortLookups});
  EXPECT_EQ(router_.lookups.back(), 20009);
  EXPECT_TRUE(router_.adds.empty()); // 20010 was taken too: the router refused it
  EXPECT_FALSE(mgr->tcp_mapping());  // a failed mapping is dropped at once
  EXPECT_EQ(address_, "unchanged");
}

TEST_F(UPnPMgrTest, NoRouterFailsBothWithOneSearch) {
  auto mgr = MakeMgr(false);
  EXPECT_FALSE(mgr->MapTcp("0.0.0.0", 8100, &address_, &port_));
  EXPECT_FALSE(mgr->MapUdp("0.0.0.0", 7100, &address_, &port_));
  // A failed search is remembered, so the UDP call after the TCP failure does not search again.
  EXPECT_EQ(searches_, 1);
  EXPECT_FALSE(mgr->tcp_mapping());
  // UnmapAll with no gateway and no mappings must simply return.
  mgr->UnmapAll();
}

TEST_F(UPnPMgrTest, MappingWithoutExternalAddressFailsButIsRemovedAtShutdown) {
  router_.external_address = "";
  auto mgr = MakeMgr();
  EXPECT_FALSE(mgr->MapTcp("10.0.0.2", 8100, &address_, &port_));
  EXPECT_EQ(address_, "unchanged");
  // The add itself succeeded but the address read came back empty, so MapTcp fails while the
  // mapping is kept as added and UnmapAll still deletes it.
  ASSERT_TRUE(mgr->tcp_mapping());
  EXPECT_TRUE(mgr->tcp_mapping()->added());
  mgr->UnmapAll();
  EXPECT_EQ(router_.deletes, std::vector<std::string>{"TCP 8100"});
}

TEST(UPnPMapping, NeverAddedIsRemovedWithoutTheRouter) {
  FakeGateway::Shared router;
  FakeGateway gateway(&router);
  CUPnPMapping mapping("192.168.0.10", 8100, "TCP", "Vondrel TCP");
  // A mapping that was never added is removed with kSOk without any gateway; AddMapping with a
  // null gateway returns kEFail and leaves it unadded.
  EXPECT_EQ(mapping.RemoveMapping(), kSOk);
  // With no gateway the mapping reports an empty external address.
  EXPECT_EQ(mapping.GetExternalIPAddress(), "");
  EXPECT_EQ(mapping.AddMapping(nullptr), kEFail);
  EXPECT_EQ(mapping.RemoveMapping(), kSOk);
  EXPECT_TRUE(router.lookups.empty());
  EXPECT_TRUE(router.deletes.empty());
}

} // namespace
} // namespace vod
