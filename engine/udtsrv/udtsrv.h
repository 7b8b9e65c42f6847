// The engine's UDT server: it owns the P2P UDP port, carries message packets
// to and from partners over UDT connections (per partner address at most one
// command connection and one data connection, each a UDTTerminal), opens
// those connections on demand (directly, by asking the partner to connect
// back, or by hole punching), and gives the tracker client the raw datagram
// channel of the same port (raw_endpoint()).
//
// Threads: Init/Close on the host thread; SendPacket, EnsureConnection and
// WaitForPeer on the engine thread; the network loop (accept, receive, send,
// inbound raw datagrams; messages 291-293) on the loop thread; blocking
// connects on the connect-work thread. One lock (mutex_) guards both
// terminal maps and every terminal in them; the connect work's list has its
// own lock. Lock order: the server lock is never held while taking the
// connect-work lock, except that re-keying takes the connect-work lock
// first, releases it, then takes the server lock.
//
// The loop sleeps in UDT's epoll until something happens: it watches the
// listener and every live terminal for input, a terminal for output only
// while bytes wait that UDT's buffer could not take, the raw datagram socket,
// and an eventfd that other threads write when they queue bytes, add a
// terminal or post a message, so that nothing waits for the time-out.
//
// Received protocol-22 packets go to the partner sink (the partner link
// manager); NAT_NOTIFY and NAT_CONNECT_REQUEST go out through the proxy
// sender (the tracker client). Both are registered after Init and cleared
// before their owners go away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/base/messagehandler.h"
#include "engine/base/socketaddress.h"
#include "engine/udtsrv/udterminal.h"
#include "engine/wire/msgpacket.h"
#include "engine/wire/peeraddrinfo.h"

namespace vod {

class CConnectWork;
class CPartnerPacketSink;
class CPeerByteBudget;
class CProxySender;
class CRawChannel;
class CRawDatagramCC;
class Thread;
class TrafficMeter;
class CVodApp;

class CUDTSrv : public MessageHandler {
public:
  static constexpr uint32_t kMsgLoop = 291;
  static constexpr uint32_t kMsgRemoveClient = 292;
  static constexpr uint32_t kMsgRekey = 293;
  static constexpr int kPortAttempts = 100;
  static constexpr int kListenBacklog = 10;
  // The loop wakes at least this often to probe the terminals' liveness.
  static constexpr int kWaitTimeoutMs = 1000;
  // Longest an incoming connection waits to be accepted while the server
  // has no connection at all.
  static constexpr int kIdleWaitMs = 100;
  // The receive time-out of the UDP socket UDT reads from.
  static constexpr int kUdtReceiveWaitMs = 100;
  // Wake-ups in a row that find nothing to do before the loop rebuilds its
  // epoll (a readiness that UDT never clears would otherwise make it spin).
  static constexpr int kMaxIdleWakeups = 100;
  static constexpr size_t kRecvScratchBytes = 65536;
  // Terminals of both kinds, pending ones included; a connection from a new
  // address past it is closed at once, so that a crowd of strangers cannot
  // grow the engine's memory.
  static constexpr size_t kMaxTerminals = 256;
  // Random ports are drawn from this range after the configured port.
  static constexpr uint16_t kRandomPortLow = 10000;
  static constexpr uint16_t kRandomPortHigh = 32767;

  // One per engine, owned by EngineModules. `app` (not owned) outlives the
  // server: it learns the port and tells the own address. `first_port` is
  // the configured port Init tries before random ones. The bytes the
  // terminals move are counted in `meter` (not owned, outlives the server;
  // null: not counted).
  CUDTSrv(CVodApp* app, uint16_t first_port, TrafficMeter* meter);
  // Closes. Host thread.
  ~CUDTSrv() override;
  CUDTSrv(const CUDTSrv&) = delete;
  CUDTSrv& operator=(const CUDTSrv&) = delete;

  // Chooses the port (the configured one first, then random ones), listens,
  // records the port with CVodApp::SetUdtListenPort, and starts the connect
  // work, the raw channel and the loop thread. False when no port could be
  // had or listen failed (P2P then stays silent). Host thread.
  bool Init(Thread* main_thread);
  // Closes the listener, stops the loop thread, destroys every terminal,
  // stops the connect work and the raw channel. Safe without Init and twice.
  // Host thread; the sinks must be cleared or still alive.
  void Close();

  // Queues `packet` for the partner described by `partner`: on the data
  // connection for types 20, 54 and 55 of protocol 22, else on the command
  // connection. Without a terminal of that kind, a PEER_JOIN or
  // PEER_DATA_LINK starts a connection (the packet goes first on it); any
  // other packet is dropped. True when queued or a connection was started.
  // Does not take the packet. Engine thread.
  bool SendPacket(const CMsgPacket& packet, const CPeerAddrInfo& partner);
  // For NAT_PUNCH: unless live command and data connections to `address`
  // both exist, opens one of the missing kind (command first) with `packet`
  // as its first message. True when a connection was started or none was
  // needed. Does not take the packet. Engine thread.
  bool EnsureConnection(const CMsgPacket& packet, const SocketAddress& address);
  // Drops both terminals of `address_text` (on the loop thread, later). Any
  // thread.
  void RemoveClient(const std::string& address_text);
  // Queues `first_bytes` on the terminal of `kind` for `address`, creating a
  // pending one when there is none; they go out once the peer's connection
  // is accepted into it. Any thread.
  void WaitForPeer(const SocketAddress& address, std::span<const uint8_t> first_bytes,
                   TerminalKind kind);

  // The raw datagram endpoint of the port; null before Init and after Close.
  CRawDatagramCC* raw_endpoint();
  // Registers the partner links' sink and the proxy sender (null clears).
  // Any thread; not from inside a sink call.
  void SetPartnerSink(CPartnerPacketSink* sink);
  void SetProxySender(CProxySender* sender);
  // The byte budget shared with the other transport (not owned; null: none).
  // After every loop pass the server tells it what its terminals hold and,
  // while it is over, drops the address whose terminals hold most. Any
  // thread.
  void SetByteBudget(CPeerByteBudget* budget) { budget_ = budget; }
  // Lowers the terminal cap (kMaxTerminals). Any thread.
  void SetMaxTerminalsForTesting(size_t max) { max_terminals_ = max; }

  // The P2P port, 0 before a successful Init.
  uint16_t port() const { return port_; }
  const std::string& port_text() const { return port_text_; }
  // The UDT socket ID of the listener (stamped into raw datagrams); 0 before
  // Init.
  uint32_t listener_id() const { return listener_id_; }

  // The address a NAT_REPLY's sender announces: its global address when its
  // global IP differs from ours (`own`), else its local one. Reads the
  // payload; throws CMyException when it is short. Any thread.
  static SocketAddress AnnouncedAddress(CMsgPacket* nat_reply, const CPeerAddrInfo& own);

  // What tests may see of a terminal.
  struct TerminalState {
    bool pending = false;
    bool live = false;
    size_t queued_output = 0;
    size_t buffered_input = 0;
  };
  std::optional<TerminalState> TerminalStateForTesting(const std::string& address_text,
                                                       TerminalKind kind);
  size_t TerminalCountForTesting();
  size_t ConnectWorkCountForTesting();
  CConnectWork* connect_work_for_testing() { return connect_work_.get(); }
  // Forgets the port of an earlier start (process-wide), for tests.
  static void ResetPreviousPortForTesting();
  // A port from a draw r of a generator whose values run from 0 to 32767:
  // r + 10000 when r < 10001, else r, so always 10000..32767.
  static uint16_t RandomPort(uint32_t r);

  void OnMessage(Message* msg) override;

private:
  using TerminalMap = std::map<std::string, std::unique_ptr<UDTTerminal>>;
  struct RekeyData;

  bool ChoosePortAndBind();
  bool TryPort(uint16_t port);
  // Attempt 0: the configured port; later attempts: RandomPort of a draw.
  uint16_t NextCandidate(int attempt);

  // Network loop.
  void LoopPass();
  // Wakes the loop out of its wait. Any thread.
  void Wake();
  // A fresh epoll watching the listener, the raw socket and the wake-up
  // eventfd (terminals are added by WatchTerminalsLocked); -1 on failure.
  int CreateEpoll();
  // Drops the epoll and everything UDT kept in it, and starts a fresh one.
  void RebuildEpollLocked();
  // Brings each live terminal's registration in line with what it needs.
  void WatchTerminalsLocked();
  // Sleeps until a datagram or a wake-up comes, at most kIdleWaitMs.
  void WaitWhileIdle();
  void ProbeAllLocked();
  void EnforceBudgetLocked();
  // True when a connection was accepted.
  bool AcceptOne();
  // Receives on every terminal the wait marked readable and sends on every
  // terminal with queued bytes; true when anything was read or written.
  bool ServiceTerminalsLocked(const std::set<int>& readable);
  // True when a socket that is not ours was reported in this pass and the
  // last (UDT keeps the readiness of a socket closed behind its back).
  bool StrangersPersistLocked(const std::set<int>& reported);
  // Queues `bytes` on the terminal and, when it is live, hands UDT what its
  // buffer takes. True when the loop must see to the rest (bytes still wait,
  // or the send failed).
  bool SendNowLocked(UDTTerminal* terminal, std::span<const uint8_t> bytes);
  // Reads all the terminal holds and dispatches the packets; adds the bytes
  // read to *total. False when the connection failed.
  bool ReceiveLocked(UDTTerminal* terminal, uint64_t* total);
  // Takes every complete packet out of the input, then applies the cut.
  void ExtractLocked(UDTTerminal* terminal);
  void DispatchLocked(UDTTerminal* terminal, PacketPtr packet);
  void RemoveClientLocked(const std::string& key, bool failure_path);
  void OnRekey(const RekeyData& data);

  // Connection set-up.
  bool StartConnect(const CPeerAddrInfo& own, const CPeerAddrInfo& partner,
                    std::vector<uint8_t> first_bytes, TerminalKind kind);
  bool StartPlainConnect(const SocketAddress& target, std::vector<uint8_t> first_bytes,
                         TerminalKind kind);
  int MakeBoundSocket(UDTTerminal* terminal);
  void AddConnectedTerminal(std::unique_ptr<UDTTerminal> terminal, std::vector<uint8_t> first);
  void OnConnectFailed(const std::string& target_text);
  bool SendToProxy(const CMsgPacket& packet, const SocketAddress& proxy);

  TerminalMap& MapOf(TerminalKind kind) {
    return kind == TerminalKind::kCommand ? command_ : data_;
  }

  CVodApp* const app_;
  const uint16_t first_port_;
  TrafficMeter* const meter_;
  Thread* main_thread_ = nullptr;
  int listener_ = -1;
  uint32_t listener_id_ = 0;
  uint16_t port_ = 0;
  std::string port_text_;
  bool udt_started_ = false;
  std::atomic<bool> stopping_{false};
  std::mt19937 random_; // seeded with the time at construction

  std::unique_ptr<CRawChannel> raw_channel_;
  std::unique_ptr<CRawDatagramCC> raw_endpoint_;
  std::unique_ptr<CConnectWork> connect_work_;
  std::unique_ptr<Thread> loop_thread_;
  int epoll_ = -1;               // UDT epoll; replaced under mutex_ on the loop thread
  std::atomic<int> wake_fd_{-1}; // eventfd
  int idle_wakeups_ = 0;         // loop thread only
  std::chrono::steady_clock::time_point last_probe_; // loop thread only
  std::set<int> strangers_; // loop thread only: reported last pass, not ours

  std::mutex mutex_;
  TerminalMap command_;                           // guarded by mutex_
  TerminalMap data_;                              // guarded by mutex_
  CPartnerPacketSink* partner_ = nullptr;         // guarded by mutex_; not owned
  std::atomic<CPeerByteBudget*> budget_{nullptr}; // not owned
  std::atomic<size_t> max_terminals_{kMaxTerminals};
  std::vector<uint8_t> scratch_; // loop thread only

  std::mutex proxy_mutex_;
  CProxySender* proxy_ = nullptr; // guarded by proxy_mutex_; not owned
};

} // namespace vod
