#include "engine/connection/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "engine/base/bufferedstream.h"
#include "engine/base/thread.h"
#include "tests/support/loopbackpeer.h"
#include "tests/support/runon.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

// Keeps what arrives and whether the close came after it.
class RecordingConnection : public CConnection {
public:
  // Counts nothing: these tests read the bytes, not the meter.
  RecordingConnection() : CConnection(nullptr) {}
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  size_t largest_read() const { return largest_read_; }
  std::atomic<bool> closed{false};
  std::atomic<bool> connected{false};
  std::atomic<size_t> bytes_at_close{0};

protected:
  void OnData() override {
    std::lock_guard<std::mutex> lock(mutex_);
    largest_read_ = std::max(largest_read_, input().Length());
    received_.append(input().Data(), input().Length());
    input().Consume(input().Length());
  }
  void OnClose(int) override {
    bytes_at_close = Received().size();
    closed = true;
  }
  void OnConnected() override { connected = true; }

private:
  std::mutex mutex_;
  std::string received_;
  size_t largest_read_ = 0;
};

// The far end: a plain blocking listener on loopback.
using Peer = test::LoopbackPeer;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

class ConnectionTest : public ::testing::Test {
protected:
  void SetUp() override { thread_.Start(); }
  void TearDown() override {
    test::RunOn(&thread_, [&] { conn_.reset(); });
    thread_.Stop();
  }
  void ConnectTo(uint16_t port) {
    test::RunOn(&thread_, [&] {
      conn_ = std::make_unique<RecordingConnection>();
      ASSERT_TRUE(conn_->Connect(SocketAddress(INADDR_LOOPBACK, port)));
    });
  }
  Thread thread_;
  std::unique_ptr<RecordingConnection> conn_;
};

TEST_F(ConnectionTest, DataQueuedBeforeTheConnectGoesOutOnConnect) {
  Peer peer;
  const std::string hello = "queued before the connect event";
  test::RunOn(&thread_, [&] {
    conn_ = std::make_unique<RecordingConnection>();
    ASSERT_TRUE(conn_->Connect(SocketAddress(INADDR_LOOPBACK, peer.port())));
    EXPECT_EQ(conn_->GetState(), CConnection::kConnecting);
    conn_->Send(hello);
    EXPECT_EQ(conn_->output_size(), hello.size()); // nothing written yet
  });
  peer.Accept();
  EXPECT_EQ(peer.Read(hello.size()), hello);
  EXPECT_TRUE(test::WaitUntil([&] { return conn_->connected.load(); }));
  EXPECT_EQ(conn_->GetState(), CConnection::kConnected);
}

TEST_F(ConnectionTest, LargeInputArrivesWholeInBoundedReadsThenClose) {
  Peer peer;
  ConnectTo(peer.port());
  peer.Accept();
  const std::string data = Pattern(1000000);
  ASSERT_TRUE(peer.Write(data));
  peer.Close();
  ASSERT_TRUE(test::WaitUntil([&] { return conn_->closed.load(); }));
  EXPECT_EQ(conn_->Received(), data);
  EXPECT_EQ(conn_->bytes_at_close.load(), data.size()); // every byte before the close
  EXPECT_LE(conn_->largest_read(), CConnection::kReadSize);
}

TEST_F(ConnectionTest, BlockedSendsKeepTheRestBufferedInOrder) {
  Peer peer;
  peer.SetReceiveBuffer(4096);
  ConnectTo(peer.port());
  peer.Accept();
  ASSERT_TRUE(test::WaitUntil([&] { return conn_->connected.load(); }));
  const std::string data = Pattern(8 * 1024 * 1024);
  size_t left = 0;
  test::RunOn(&thread_, [&] {
    conn_->Send(data);
    left = conn_->output_size();
  });
  EXPECT_GT(left, 0u); // the peer has not read: the socket took only part
  EXPECT_EQ(peer.Read(data.size()), data);
  EXPECT_TRUE(test::WaitUntil([&] { return conn_->output_size() == 0; }));
}

// A send goes straight from the caller's bytes only when nothing waits: the
// pieces sent while the socket is full queue behind what it did not take.
TEST_F(ConnectionTest, PiecesSentWhileTheSocketIsFullArriveInOrder) {
  Peer peer;
  peer.SetReceiveBuffer(4096);
  ConnectTo(peer.port());
  peer.Accept();
  ASSERT_TRUE(test::WaitUntil([&] { return conn_->connected.load(); }));
  const std::string data = Pattern(4 * 1024 * 1024);
  constexpr size_t kPiece = 100 * 1024 + 7;
  test::RunOn(&thread_, [&] {
    for (size_t at = 0; at < data.size(); at += kPiece)
      conn_->Send(data.substr(at, kPiece));
  });
  EXPECT_EQ(peer.Read(data.size()), data);
  EXPECT_TRUE(test::WaitUntil([&] { return conn_->output_size() == 0; }));
}

// A block left waiting in the queue (an answer's header) and a large send
// after it: both arrive whole and in order, whether the waiting block is
// short enough to leave with the send's first bytes or not, and whether the
// socket takes much at once or fills at once.
TEST_F(ConnectionTest, AWaitingBlockLeavesBeforeALargeSend) {
  const struct {
    const char* name;
    size_t waiting;
    int receive_buffer; // 0: the system's
  } cases[] = {
      {"short block, roomy socket", 300, 0},
      {"short block, full socket", 300, 4096},
      {"block over the join limit", BufferedStream::kJoinLimit + 5, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    if (c.receive_buffer != 0)
      peer.SetReceiveBuffer(c.receive_buffer);
    ConnectTo(peer.port());
    peer.Accept();
    ASSERT_TRUE(test::WaitUntil([&] { return conn_->connected.load(); }));
    const std::string block(c.waiting, 'h');
    const std::string body = Pattern(3 * 1024 * 1024 + 11);
    test::RunOn(&thread_, [&] {
      conn_->output().WriteBytes(block.data(), block.size());
      conn_->Send(body);
    });
    EXPECT_TRUE(peer.Read(block.size() + body.size()) == block + body);
    EXPECT_TRUE(test::WaitUntil([&] { return conn_->output_size() == 0; }));
    test::RunOn(&thread_, [&] { conn_.reset(); });
  }
}

TEST_F(ConnectionTest, ConnectToAClosedPortEndsInClose) {
  uint16_t port = 0;
  {
    Peer gone;
    port = gone.port();
  }
  ConnectTo(port);
  EXPECT_TRUE(test::WaitUntil([&] { return conn_->closed.load(); }));
  EXPECT_FALSE(conn_->connected.load());
}

} // namespace
} // namespace vod
