// Carries partner-link packets over framed TCP (one message packet per
// frame) for the links whose transport is TCP. Listens on the first free port
// of kPortCount from the configured first port (8100-8199 by default), keeps one CTcpClient per
// partner address, connects out when the partner can be reached, and
// otherwise asks the partner, through its proxy, to connect back
// (NAT_CONNECT_REQUEST). Every connection starts with a TCP_HELLO from the
// connecting side naming who it is; the accepting side then files the
// connection under that partner and hands it the packets that were waiting
// for the partner.
//
// Engine thread only, except Init and Close (host thread while the engine
// thread does not run). The methods marked "Engine thread" check it in debug
// builds: the checker binds to the first thread that calls one after
// construction, Init or Close. Clients are disposed of through the engine thread,
// since they may be on the call stack when they go. One per engine, owned by
// EngineModules; tests make their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/messagehandler.h"
#include "engine/base/sigslot.h"
#include "engine/base/threadchecker.h"
#include "engine/tcpsrv/tcpclient.h"
#include "engine/wire/peeraddrinfo.h"

namespace vod {

class AsyncSocket;
class CMsgPacket;
class CPartnerPacketSink;
class CPeerByteBudget;
class CProxySender;
class CVodApp;
class Thread;
class TrafficMeter;

class CTcpClientMgr : public CTcpClientEvents, public HasSlots, public MessageHandler {
public:
  static constexpr uint32_t kMsgFlush = 17;
  static constexpr uint32_t kMsgConnectBack = 18;
  static constexpr int kFlushPeriodMs = 100;
  static constexpr int kConnectBackDelayMs = 2000;
  static constexpr int kPortCount = 100;
  static constexpr int kListenBacklog = 5;
  // Accepted connections that have not said TCP_HELLO yet; past this the
  // oldest is closed, so silent connections cannot pile up.
  static constexpr size_t kMaxUngreeted = 64;
  // Connections of every kind (filed, outgoing, ungreeted); an accept past
  // it is closed at once, so that a crowd of strangers cannot grow the
  // engine's memory.
  static constexpr size_t kMaxConnections = 128;

  // `app` (not owned) outlives the manager: it learns the listening port and
  // tells the own address. `first_port` is the first of the kPortCount ports
  // Init tries. The connections count their bytes in `meter` (not owned,
  // outlives the manager; null: not counted).
  CTcpClientMgr(CVodApp* app, uint16_t first_port, TrafficMeter* meter);
  // Closes. Host thread, after the engine thread has stopped.
  ~CTcpClientMgr() override;

  // Listens on the first free port from the first port (kPortCount
  // tries), records it with CVodApp::SetTcpListenPort, and arms the 100 ms
  // flush. False when no port could be had (outgoing connections still
  // work). Host thread, before `thread` runs, or `thread` itself.
  bool Init(Thread* thread);
  // Clears this manager's messages, deletes the listener and every client.
  // Host thread, after the engine thread has stopped (or the engine thread).
  void Close();

  // Sends `packet` to the partner `partner`, queueing it until the
  // connection is up: uses the client filed under ChooseAddress(partner), or
  // makes one that connects now (same NAT; partner reachable and we are not;
  // both reachable and we rank above) or asks the partner to connect back.
  // `connect_back` marks the answer to NAT_CONNECT: behind the same NAT no
  // second request goes 2 s later. Does not take the packet. Engine thread.
  void SendPacket(const CMsgPacket& packet, const CPeerAddrInfo& partner, bool connect_back);
  // Disposes of the client filed under `address_text`, if any. Engine thread.
  void RemoveClient(const std::string& address_text);

  // Receivers (not owned; null clears). The partner links get protocol-22
  // packets and link removals; the proxy sender carries NAT_CONNECT_REQUEST
  // (default: the tracker client). Engine thread, or before it runs.
  void SetPartnerSink(CPartnerPacketSink* sink) { partner_sink_ = sink; }
  void SetProxySender(CProxySender* sender) { proxy_sender_ = sender; }
  // The byte budget shared with the other transport (not owned; null: none).
  // Engine thread, or before it runs.
  void SetByteBudget(CPeerByteBudget* budget) { budget_ = budget; }
  // Tells the budget what the connections hold and, while it is over,
  // closes the connection that holds most. Runs with every flush. Engine
  // thread.
  void EnforceBudget();
  // Uses `own` instead of CVodApp's record (tests running two managers in
  // one process).
  void SetOwnAddressForTesting(const CPeerAddrInfo& own) { own_override_ = own; }

  // Takes `socket` as an accepted connection from `remote` (what the accept
  // event does); the client, owned by the manager, or null when the manager
  // holds kMaxConnections already (the socket is closed). Engine thread.
  CTcpClient* AdoptAccepted(std::unique_ptr<AsyncSocket> socket, const SocketAddress& remote);

  // The listening port, 0 when not listening.
  uint16_t port() const { return port_; }
  // Inspection for tests (engine thread).
  CTcpClient* FindClient(const std::string& address_text) const;
  size_t client_count() const { return clients_.size(); }
  size_t ungreeted_count() const { return accepted_.size(); }

  // 17: flush timer; 18: ask a peer to connect back.
  void OnMessage(Message* msg) override;

  // CTcpClientEvents.
  void OnClientConnected(CTcpClient* client) override;
  void OnClientClosed(CTcpClient* client, int error) override;
  void OnClientFrame(CTcpClient* client, const char* data, size_t len) override;

  // "a.b.c.d:port", the key of a partner's client.
  static std::string AddressText(const SocketAddress& address);

private:
  bool Listen();
  void OnAccept(AsyncSocket* listener);
  CPeerAddrInfo OwnAddress() const;
  std::unique_ptr<CTcpClient> NewOutgoingClient();
  void AskConnectBack(const CPeerAddrInfo& partner);
  void OnHello(CTcpClient* client, CMsgPacket* packet);
  void FileGreeted(CTcpClient* client);
  // Takes `client` out of the map or the accepted list and disposes of it.
  void DisposeClient(CTcpClient* client);
  void FlushAll();

  Thread* thread_ = nullptr; // not owned
  std::unique_ptr<AsyncSocket> listener_;
  uint16_t port_ = 0;
  // Greeted and outgoing clients, by partner address text.
  std::map<std::string, std::unique_ptr<CTcpClient>> clients_;
  // Accepted clients waiting for their TCP_HELLO, oldest first.
  std::vector<std::unique_ptr<CTcpClient>> accepted_;
  CPartnerPacketSink* partner_sink_ = nullptr; // not owned
  CProxySender* proxy_sender_ = nullptr;       // not owned; the tracker client while it runs
  CPeerByteBudget* budget_ = nullptr;          // not owned
  CVodApp* const app_;
  ThreadChecker checker_;
  const uint16_t first_port_;
  TrafficMeter* const meter_;
  std::optional<CPeerAddrInfo> own_override_;
};

} // namespace vod
