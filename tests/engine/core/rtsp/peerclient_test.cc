// The stream-source client against a scripted source on a real loopback
// socket: framing (HTTP head, split and joined replies), the request order,
// the safe handling of replies that were not asked for or do not parse,
// time-outs driven by a clock the test turns, redirects and detaching.
#include "engine/core/rtsp/peerclientmgr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "engine/base/byteorder.h"
#include "engine/base/thread.h"
#include "engine/base/threadmanager.h"
#include "engine/base/trafficmeter.h"
#include "engine/core/cache/cachefile.h"
#include "engine/core/rtsp/peerclient.h"
#include "engine/core/rtsp/sourcehooks.h"
#include "engine/core/rtsp/streamsourceuser.h"
#include "engine/wire/datapacket.h"
#include "engine/wire/sourcemessage.h"
#include "tests/support/loopbackpeer.h"
#include "tests/support/runon.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kChunks = 40;

FileId TestFile() {
  FileId id;
  for (size_t i = 0; i < id.bytes.size(); ++i)
    id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return id;
}

// The cache as the client sees it: one file entry, the chunks pushed, and
// the sources reported; plus the clock.
class FakeHooks : public CSourceHooks {
public:
  FakeHooks() : file(TestFile(), kChunks) {}
  CacheFile* OpenFile(const FileId&) override { return &file; }
  std::optional<uint32_t> CachedMetaCount(const FileId&) override {
    ++count_checks;
    return cached_count;
  }
  void DeleteChunk(const ChunkKey& key) override { deleted.push_back(key.index); }
  bool PushChunk(const Chunk& chunk) override {
    pushed[chunk.key.index] = Bytes(chunk.data, chunk.data + chunk.length);
    file.MarkHeld(chunk.key.index, chunk.length);
    return true;
  }
  void SourceRedirected(const SocketAddress& s, uint16_t port) override { redirected = {s, port}; }
  void SourceFailed(const SocketAddress&) override { ++failures; }
  uint32_t Now() override { return now.load(); }

  CacheFile file;
  std::optional<uint32_t> cached_count;
  std::vector<uint32_t> deleted;
  std::map<uint32_t, Bytes> pushed;
  std::pair<SocketAddress, uint16_t> redirected;
  int failures = 0;
  int count_checks = 0;
  std::atomic<uint32_t> now{1000};
};

// A session that wants the listed seconds (relative to `base`) in order,
// skipping what is held or in flight.
class FakeUser : public CStreamSourceUser {
public:
  FakeUser(FakeHooks* hooks, std::string name, uint32_t base, std::vector<uint32_t> want)
      : hooks_(hooks), name_(std::move(name)), base_(base), want_(std::move(want)) {}
  const FileId& SourceFileId() const override { return id_; }
  int NextChunkForSource(uint32_t& index) override {
    for (uint32_t w : want_) {
      if (hooks_->file.NeedsFetching(w)) {
        index = w;
        return static_cast<int>(w - base_);
      }
    }
    return -1;
  }
  void OnSourceFailed() override { ++failed; }
  std::string SourceUserName() const override { return name_; }
  int failed = 0;

private:
  FakeHooks* hooks_;
  FileId id_ = TestFile();
  std::string name_;
  uint32_t base_;
  std::vector<uint32_t> want_;
};

struct Received {
  std::string head;
  uint8_t type = 0;
  Bytes body;
};

// The scripted far end: source messages over a blocking loopback peer.
class FakeSource {
public:
  SocketAddress address() const { return peer_.address(); }
  uint16_t port() const { return peer_.port(); }
  void Accept() { peer_.Accept(); }
  void Write(const Bytes& b) { peer_.Write(b); }
  // Writes in pieces with a pause between, so the client reads them apart.
  void WriteSplit(const Bytes& b, std::initializer_list<size_t> cuts) {
    size_t at = 0;
    for (size_t cut : cuts) {
      Write(Bytes(b.begin() + at, b.begin() + cut));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      at = cut;
    }
    Write(Bytes(b.begin() + at, b.end()));
  }
  // One head and the message after it; type 0 when the connection ended.
  Received Read() {
    Received r;
    while (r.head.find("\r\n\r\n") == std::string::npos) {
      uint8_t c;
      if (!peer_.ReadExact(&c, 1))
        return r;
      r.head += static_cast<char>(c);
    }
    uint8_t header[kSourceMsgHeaderBytes];
    if (!peer_.ReadExact(header, sizeof(header)))
      return r;
    r.body.resize(LoadLE32(header + 17));
    if (!peer_.ReadExact(r.body.data(), r.body.size()))
      return r;
    r.type = header[16];
    return r;
  }
  // True when the client closed the connection (nothing more to read).
  bool AtEnd() { return peer_.AtEnd(); }

private:
  test::LoopbackPeer peer_;
};

Bytes Msg(uint8_t type, const Bytes& body) {
  return BuildSourceMessage(TestFile(), type, body);
}

Bytes JoinAllow(uint32_t count) {
  Bytes b(8);
  StoreLE32(b.data(), 77);
  StoreLE32(b.data() + 4, count);
  return Msg(kSrcJoinAllow, b);
}

Bytes SecondBody(uint32_t index) {
  CDataPacket p;
  p.set_media_kind(kMediaVideo);
  p.set_keyframe_flag(1);
  Bytes rtp(kMinRtpHeaderBytes + 5, 0x80);
  p.SetFrame(4, rtp);
  Bytes out;
  AppendSecondChunk(SecondChunk{index, {p}}, &out);
  return out;
}

Bytes MetaBody() {
  StreamMeta m;
  m.chunk_count = kChunks;
  m.index_table.assign(kChunks * kIndexEntryBytes, 0);
  m.sdp = "v=0\r\n";
  return BuildMetaBody(m);
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class PeerClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    thread_.Start();
    test::RunOn(&thread_,
                [&] { mgr_ = std::make_unique<CPeerClientMgr>(&thread_, &hooks_, &meter_); });
  }
  void TearDown() override {
    test::RunOn(&thread_, [&] { mgr_.reset(); });
    thread_.Stop();
  }
  void Connect(const FakeSource& source, FakeUser* user) {
    test::RunOn(&thread_, [&] { mgr_->Connect(source.address(), TestFile(), "/v/a.wmv", user); });
  }
  void Step() {
    test::RunOn(&thread_, [&] { mgr_->Poll(); });
  }
  CPeerClient* Client(const FakeSource& source) {
    CPeerClient* c = nullptr;
    test::RunOn(&thread_, [&] { c = mgr_->Find(source.address(), TestFile()); });
    return c;
  }
  uint32_t State(uint32_t index) {
    uint32_t s = 0;
    test::RunOn(&thread_, [&] { s = hooks_.file.State(index); });
    return s;
  }
  bool Pushed(uint32_t index) {
    bool p = false;
    test::RunOn(&thread_, [&] { p = hooks_.pushed.count(index) != 0; });
    return p;
  }
  // Accepts, answers the join, and returns the first request after it.
  Received Join(FakeSource& source, FakeUser* user) {
    Connect(source, user);
    source.Accept();
    Received join = source.Read();
    EXPECT_EQ(join.type, kSrcPeerJoin);
    source.Write(JoinAllow(kChunks));
    return source.Read();
  }

  Thread thread_;
  FakeHooks hooks_;
  TrafficMeter meter_;
  std::unique_ptr<CPeerClientMgr> mgr_;
};

TEST_F(PeerClientTest, JoinMetaAndDataThroughSplitAndJoinedReads) {
  FakeSource source;
  FakeUser user(&hooks_, "s1", 0, {0, 1, 2});
  Connect(source, &user);
  source.Accept();
  const Received join = source.Read();
  ASSERT_EQ(join.type, kSrcPeerJoin);
  EXPECT_EQ(join.head, SourceRequestHead("/v/a.wmv", "127.0.0.1", 21 + 9));
  EXPECT_EQ(std::string(join.body.begin(), join.body.end()), std::string("/v/a.wmv\0", 9));

  // An HTTP response head with the join answer right behind it.
  const std::string http = "HTTP/1.0 200 OK\r\nServer: s\r\n\r\n";
  source.Write(Cat(Bytes(http.begin(), http.end()), JoinAllow(kChunks)));
  ASSERT_EQ(source.Read().type, kSrcRequestMeta);

  // The meta reply in three reads: taken only once it is whole.
  const Bytes meta = Msg(kSrcReturnMeta, MetaBody());
  source.WriteSplit(meta, {5, 30});
  const Received data1 = source.Read();
  ASSERT_EQ(data1.type, kSrcRequestData);
  EXPECT_EQ(LoadLE32(data1.body.data()), 1u);
  EXPECT_EQ(LoadLE32(data1.body.data() + 4), 1u);
  ASSERT_TRUE(Pushed(0));
  test::RunOn(&thread_, [&] {
    const Bytes& m = hooks_.pushed[0];
    EXPECT_EQ(LoadBE32(m.data()), kChunks); // the cached form has the count prefix
    EXPECT_EQ(m.size(), MetaBody().size() + 4);
  });

  // Two replies in one read, processed in order: chunk 1, then a redirect.
  FakeSource moved;
  source.Write(Cat(Msg(kSrcReturnData, SecondBody(1)), Msg(kSrcRedirect, {0x34, 0x12})));
  ASSERT_TRUE(test::WaitUntil([&] { return Client(source) == nullptr; }));
  EXPECT_TRUE(Pushed(1));
  test::RunOn(&thread_, [&] {
    EXPECT_EQ(hooks_.redirected.second, 0x1234);
    EXPECT_EQ(hooks_.failures, 0);
  });
  EXPECT_EQ(State(2), kChunkAbsent); // never asked: the redirect came first
}

TEST_F(PeerClientTest, NearestSecondOfAllSessionsGoesFirst) {
  FakeSource source;
  FakeUser later(&hooks_, "later", 10, {15});
  FakeUser sooner(&hooks_, "sooner", 10, {12});
  Connect(source, &later);
  Connect(source, &sooner);
  source.Accept();
  ASSERT_EQ(source.Read().type, kSrcPeerJoin);
  source.Write(JoinAllow(kChunks));
  const Received first = source.Read();
  ASSERT_EQ(first.type, kSrcRequestData);
  EXPECT_EQ(LoadLE32(first.body.data()), 12u);
  EXPECT_EQ(State(12), kChunkRequested);
  source.Write(Msg(kSrcReturnData, SecondBody(12)));
  const Received second = source.Read();
  EXPECT_EQ(LoadLE32(second.body.data()), 15u);
}

// Replies to an outstanding request for chunk 1 that must not be stored.
TEST_F(PeerClientTest, RepliesThatWereNotAskedOrDoNotParse) {
  Bytes bad_second = SecondBody(1);
  StoreLE16(bad_second.data() + 6, 19); // packet length below its header
  struct Case {
    const char* name;
    Bytes reply;
    bool request_ends; // the chunk is fetchable again and nothing is in flight
    bool client_closes;
  } cases[] = {
      {"chunk not asked for", Msg(kSrcReturnData, SecondBody(2)), false, false},
      {"meta not asked for", Msg(kSrcReturnMeta, MetaBody()), false, false},
      {"chunk that does not parse", Msg(kSrcReturnData, bad_second), true, false},
      {"data fail", Msg(kSrcDataFail, {}), true, false},
      {"body too short for its index", Msg(kSrcReturnData, {1, 0}), false, false},
      {"body over the cap",
       [] {
         Bytes b = Msg(kSrcReturnData, {});
         StoreLE32(b.data() + 17, kMaxSourceMsgBody + 1);
         return b;
       }(),
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHooks& h = hooks_;
    test::RunOn(&thread_, [&] {
      h.file.ResetChunks();
      h.pushed.clear();
      h.failures = 0;
      h.count_checks = 0;
    });
    FakeSource source;
    FakeUser user(&hooks_, "s", 0, {1});
    const Received asked = Join(source, &user);
    ASSERT_EQ(asked.type, kSrcRequestData);
    // A second join answer behind the reply shows when the reply has been
    // handled: it checks the cached count again and runs a request step.
    source.Write(Cat(c.reply, JoinAllow(kChunks)));
    if (c.client_closes) {
      ASSERT_TRUE(test::WaitUntil([&] { return Client(source) == nullptr; }));
      test::RunOn(&thread_, [&] { EXPECT_EQ(h.failures, 1); });
      EXPECT_EQ(user.failed, 1);
    } else {
      ASSERT_TRUE(test::WaitUntil([&] {
        int checks = 0;
        test::RunOn(&thread_, [&] { checks = h.count_checks; });
        return checks == 2;
      }));
      // With the request ended, the step asked for chunk 1 again; else the
      // request is still the one outstanding.
      if (c.request_ends) {
        EXPECT_EQ(source.Read().type, kSrcRequestData);
      }
      test::RunOn(&thread_, [&] {
        CPeerClient* client = mgr_->Find(source.address(), TestFile());
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->outstanding(), 1);
        EXPECT_EQ(client->requested().size(), 1u);
      });
    }
    EXPECT_FALSE(Pushed(1));
    EXPECT_FALSE(Pushed(2));
    EXPECT_FALSE(Pushed(0));
    test::RunOn(&thread_, [&] { mgr_->DetachSession(&user); });
    EXPECT_EQ(State(1), kChunkAbsent);
  }
}

TEST_F(PeerClientTest, AliveNoticeThenCloseOnSilence) {
  FakeSource source;
  FakeUser user(&hooks_, "s", 0, {3});
  ASSERT_EQ(Join(source, &user).type, kSrcRequestData);
  const uint32_t asked_at = hooks_.now.load();
  hooks_.now = asked_at + CPeerClient::kAliveAfterMs;
  Step(); // exactly 5 s: not yet
  hooks_.now = asked_at + CPeerClient::kAliveAfterMs + 1;
  Step();
  Step(); // once only
  EXPECT_EQ(source.Read().type, kSrcAlive);
  hooks_.now = asked_at + CPeerClient::kSilenceCloseMs;
  Step();
  ASSERT_NE(Client(source), nullptr);
  EXPECT_EQ(State(3), kChunkRequested);
  hooks_.now = asked_at + CPeerClient::kSilenceCloseMs + 1;
  Step();
  EXPECT_EQ(Client(source), nullptr);
  // The close released the request, and said goodbye rather than another
  // alive notice.
  EXPECT_EQ(State(3), kChunkAbsent);
  EXPECT_EQ(source.Read().type, kSrcByeRequest);
  EXPECT_TRUE(source.AtEnd());
  EXPECT_EQ(user.failed, 0); // it had been reached: not a failed source
}

TEST_F(PeerClientTest, ConnectFailuresReachTheSessions) {
  FakeUser user(&hooks_, "s", 0, {0});
  uint16_t closed_port = 0;
  {
    FakeSource gone;
    closed_port = gone.port();
  }
  test::RunOn(&thread_, [&] {
    mgr_->Connect(SocketAddress(INADDR_LOOPBACK, closed_port), TestFile(), "/p", &user);
  });
  ASSERT_TRUE(test::WaitUntil([&] { return user.failed == 1; }));
  test::RunOn(&thread_, [&] {
    EXPECT_EQ(hooks_.failures, 1);
    EXPECT_EQ(mgr_->size(), 0u);
  });

  // A connect still pending after the time-out counts as failed. The clock
  // is turned inside the same task, before the loop can see the connect end.
  FakeSource slow;
  test::RunOn(&thread_, [&] {
    mgr_->Connect(slow.address(), TestFile(), "/p", &user);
    hooks_.now += CPeerClient::kConnectTimeoutMs + 1;
    mgr_->Poll();
    EXPECT_EQ(mgr_->size(), 0u);
    EXPECT_EQ(hooks_.failures, 2);
  });
  EXPECT_EQ(user.failed, 2);
}

TEST_F(PeerClientTest, RedirectSendsLaterConnectsToTheNewPort) {
  FakeSource first;
  FakeSource second;
  FakeUser user(&hooks_, "s", 0, {0});
  Connect(first, &user);
  first.Accept();
  ASSERT_EQ(first.Read().type, kSrcPeerJoin);
  Bytes port(2);
  StoreLE16(port.data(), second.port());
  first.Write(Msg(kSrcRedirect, port));
  ASSERT_TRUE(test::WaitUntil([&] { return Client(first) == nullptr; }));
  EXPECT_EQ(user.failed, 0);

  // The session still names the first address; the client goes to the second.
  Connect(first, &user);
  EXPECT_EQ(Client(first), nullptr);
  EXPECT_NE(Client(second), nullptr);
  second.Accept();
  EXPECT_EQ(second.Read().type, kSrcPeerJoin);
}

TEST_F(PeerClientTest, StaleMetaIsDeletedAndDetachReleasesRequests) {
  FakeSource source;
  FakeUser a(&hooks_, "a", 0, {5});
  FakeUser b(&hooks_, "b", 0, {6});
  hooks_.cached_count = kChunks + 1;
  Connect(source, &b);
  const Received asked = Join(source, &a);
  ASSERT_EQ(asked.type, kSrcRequestData);
  test::RunOn(&thread_, [&] {
    ASSERT_EQ(hooks_.deleted.size(), 1u);
    EXPECT_EQ(hooks_.deleted[0], kMetaChunk);
  });
  const uint32_t wanted = LoadLE32(asked.body.data());
  test::RunOn(&thread_, [&] { mgr_->DetachSession(&a); });
  EXPECT_EQ(State(wanted), kChunkRequested); // b still uses the client
  ASSERT_NE(Client(source), nullptr);
  test::RunOn(&thread_, [&] { mgr_->DetachSession(&b); });
  EXPECT_EQ(State(wanted), kChunkAbsent);
  EXPECT_EQ(Client(source), nullptr);
  EXPECT_EQ(source.Read().type, kSrcByeRequest);
}

// The host closes the engine from its own thread while seeing the engine's
// Thread as its current one: the clients are still closed by the loop, the
// source sees the connection end, and later connects are refused.
TEST_F(PeerClientTest, ClearFromTheHostRunsOnTheLoop) {
  FakeSource source;
  FakeUser user(&hooks_, "s1", 0, {0});
  ASSERT_EQ(Join(source, &user).type, kSrcRequestMeta);
  ThreadManager::Instance()->SetCurrent(&thread_);
  mgr_->ClearFromHost();
  ThreadManager::Instance()->SetCurrent(nullptr);
  test::RunOn(&thread_, [&] {
    EXPECT_EQ(mgr_->size(), 0u);
    EXPECT_FALSE(mgr_->Connect(source.address(), TestFile(), "/v/a.wmv", &user));
  });
  EXPECT_TRUE(source.AtEnd());
}

} // namespace
} // namespace vod
