// The engine's one channel to the tracker ("idxsrv"): sends what other modules
// build (cache reports, candidate requests) to the tracker, and NAT-traversal
// requests to a partner's proxy, as raw datagrams from the UDT port, so that
// the tracker sees the very UDP endpoint partners must reach; receives the
// tracker's answers and relayed orders on the same port.
//
// Threads: raw datagrams arrive on the raw channel's poll thread and are only
// queued (under inbound_mutex_) and posted to the engine thread, where they
// are handled. Setting the tracker address may resolve a name, so it runs on
// the client's own thread. Sends run on the caller's thread.
//
// Trust: only datagrams whose UDP sender is the tracker address in use are
// queued; everything else on the raw channel (tracker messages, NAT orders
// or anything) is dropped on arrival, because those messages rewrite this
// peer's public address and make it open connections. Of the tracker's own
// messages, a TRK_PEER_LIST or TRK_ADDRESS is taken only as the answer to a
// request sent lately (CTrkAnswerBinder). Relayed NAT orders answer nothing
// this peer asked, so only the sender check applies to them.
//
// Identity: the tracker takes reports and requests only under the identity it
// assigned to the address it sees us at, and tells it in every TRK_PEER_LIST
// (for the zero FileId when it answers a report it did not take). When a list
// brings an identity other than the one we use, it is adopted and reported at
// once (a status, and the cache's full file list); a file whose list answered
// a request made under another identity is asked for again at once, at most
// once per file within the answer window, so that a new engine, or one whose
// NAT mapping moved, has candidates after two lists instead of a minute, and
// a tracker that keeps changing its mind cannot make us loop.
//
// The handling of what the tracker sent (message 273) is bound to the engine
// thread and checks it in debug builds (the checker binds to the first thread
// that handles a datagram after Init); sends and the tracker address are for
// any thread, so they are not checked.
//
// One per engine, owned by the engine's start sequence and handed to the
// modules that talk to the tracker.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "engine/base/messagehandler.h"
#include "engine/base/socketaddress.h"
#include "engine/base/threadchecker.h"
#include "engine/core/cache/cachetrackersink.h"
#include "engine/core/p2p/trkanswerbinder.h"
#include "engine/udtsrv/rawdatagramreceiver.h"
#include "engine/wire/msgpacket.h"
#include "engine/wire/peeraddrinfo.h"
#include "engine/wire/proxysender.h"

namespace vod {

class CacheManager;
class CRawDatagramCC;
class CTcpClientMgr;
class CVodApp;
class CUDTSrv;
class CTrkPeerListSink;
class Thread;

class CTrkClient : public MessageHandler,
                   public CacheTrackerSink,
                   public CProxySender,
                   public CRawDatagramReceiver {
public:
  static constexpr uint32_t kMsgInbound = 273;
  static constexpr uint32_t kMsgSetTracker = 274;
  // Datagrams waiting for the engine thread; more are dropped until it
  // catches up (the tracker repeats what matters).
  static constexpr size_t kMaxInboundQueued = 4096;

  // Idle until Init: sends nothing, has no thread. `app` (not owned,
  // outlives the client) holds the identity and addresses reported, and the
  // tracker address kept. Any thread.
  explicit CTrkClient(CVodApp* app);
  // Closes (see Close). Host thread, after the engine thread has stopped.
  ~CTrkClient() override;
  CTrkClient(const CTrkClient&) = delete;
  CTrkClient& operator=(const CTrkClient&) = delete;

  // Starts the own thread, attaches to the raw endpoint of `udt`'s port as
  // its receiver, and registers with CVodApp (tracker address sink), `cache`
  // (tracker sink; null: none), `udt` and `tcp` (proxy sender); NAT orders
  // go to `udt` and `tcp`. None owned; all outlive the client's Close.
  // False (the client then sends and receives nothing) when the UDT port has
  // no raw endpoint or another receiver holds it. Host thread, at engine
  // start.
  bool Init(Thread* engine_thread, CacheManager* cache, CUDTSrv* udt, CTcpClientMgr* tcp);
  // As Init, with the endpoint given (tests; null = none) and no
  // transports: nothing registers the client as proxy sender, NAT orders go
  // nowhere unless handlers for testing are set.
  bool InitWithEndpoint(Thread* engine_thread, CacheManager* cache, CRawDatagramCC* endpoint);
  // Detaches from the endpoint (no datagram reaches this client once it
  // returns), clears this client's messages, unregisters, stops and deletes
  // the own thread. Host thread, after the engine thread has stopped.
  void Close();

  // Makes the new tracker (host name or dotted IP, port) this peer's proxy
  // address (CVodApp) and uses it from then on: a dotted IP at once, a name
  // once the own thread has resolved it (as is a dotted IP named while a name
  // is still being resolved). With `save` it also becomes the saved tracker (CVodApp)
  // once it has answered: a page may name any host, and an address that never
  // answers must not displace the one that works. Any thread.
  void SetTrackerAddress(const std::string& host, uint16_t port, bool save = false);

  // Sends `packet` to the tracker as one raw datagram. False, without
  // sending, until a tracker address is set and resolved, the host has
  // reported UPnP, and an endpoint exists. A tracker lists candidates only to
  // a peer that has reported to it, so a peer request to a tracker that has
  // had no report from us yet goes after a TRK_STATUS. Does not take the
  // packet. Caller's thread (the engine thread).
  bool SendToTracker(CMsgPacket* packet) override;
  // Sends `packet` to any address (a partner's proxy) under the same
  // conditions but the tracker address. Does not take the packet.
  bool SendTo(const CMsgPacket& packet, const SocketAddress& to) override;

  // Raw channel poll thread: queues a datagram from the tracker in use and
  // posts it to the engine thread; drops anything else.
  void OnRawDatagram(std::span<const uint8_t> message, const SocketAddress& from) override;

  // Receiver of TRK_PEER_LIST (the overlay); null drops them. Not owned.
  // Engine thread.
  void SetPeerListSink(CTrkPeerListSink* sink) { peer_list_sink_ = sink; }

  // Routes NAT_PUNCH / NAT_CONNECT orders to these instead of CUDTSrv and
  // CTcpClientMgr (fuzzing the readers without opening connections). Null
  // restores the modules. Engine thread, or before it runs.
  using PunchHandler = std::function<void(const SocketAddress& target)>;
  using ConnectHandler = std::function<void(const CPeerAddrInfo& requester)>;
  void SetNatHandlersForTesting(PunchHandler punch, ConnectHandler connect) {
    punch_for_testing_ = std::move(punch);
    connect_for_testing_ = std::move(connect);
  }

  // Counts `request` as sent to the tracker now, so that its answer is taken
  // (fuzzing the readers without a raw endpoint). Any thread.
  void ExpectAnswerForTesting(const CMsgPacket& request);

  // True once a tracker address has been set.
  bool ready() const;
  // The tracker in use (empty until set). Any thread.
  SocketAddress tracker_address() const;
  // Datagrams dropped because of their sender or a full queue, and answers
  // to nothing asked. Any thread.
  uint64_t dropped_count() const;

  // 273: handle queued packets (engine thread); 274: set the tracker (own
  // thread).
  void OnMessage(Message* msg) override;

private:
  bool StartCommon(Thread* engine_thread, CacheManager* cache, CRawDatagramCC* endpoint);
  bool CanSend() const;
  void ApplyTrackerAddress(const std::string& host, uint16_t port, bool save);
  // Saves the tracker a page named, once: it has answered. Engine thread.
  void SaveAnsweringTracker();
  void HandleInbound();
  void Dispatch(PacketPtr packet);
  // True when `packet` (TRK_PEER_LIST or TRK_ADDRESS) answers a request sent;
  // otherwise counts and logs it. *asked_as gets the identity a list's
  // request carried. Engine thread.
  bool Asked(const CMsgPacket& packet, PeerId* asked_as = nullptr);
  // A TRK_PEER_LIST taken: adopts the identity it assigns, hands it on (the
  // overlay), and reports or asks again as the identity requires.
  void OnPeerList(PacketPtr packet, const PeerId& asked_as);
  // Reports under the identity just adopted: a status, then the cache's full
  // file list. Engine thread.
  void ReportUnderNewIdentity();
  // True (and noted) when `file` has not been asked again within the answer
  // window. Engine thread.
  bool MayAskAgain(const FileId& file, uint32_t now);
  void OnTrkAddress(CMsgPacket* packet);
  void OnNatPunch(CMsgPacket* packet);
  void OnNatConnect(CMsgPacket* packet);

  CVodApp* const app_;
  ThreadChecker checker_;           // the engine thread's handling of inbound datagrams
  Thread* engine_thread_ = nullptr; // not owned
  std::unique_ptr<Thread> own_thread_;
  // Tracker names posted to the own thread and not yet applied.
  std::atomic<int> pending_sets_{0};
  bool registered_ = false;                    // with CVodApp and CacheManager
  CacheManager* cache_ = nullptr;              // not owned; null: none
  CUDTSrv* udt_ = nullptr;                     // not owned; null: no transports
  CTcpClientMgr* tcp_ = nullptr;               // not owned
  bool proxy_registered_ = false;              // with udt_ and tcp_
  CTrkPeerListSink* peer_list_sink_ = nullptr; // not owned
  PunchHandler punch_for_testing_;
  ConnectHandler connect_for_testing_;

  mutable std::mutex endpoint_mutex_;
  CRawDatagramCC* endpoint_ = nullptr; // guarded by endpoint_mutex_; not owned
  SocketAddress reported_to_;          // guarded by endpoint_mutex_: last tracker reported to

  mutable std::mutex address_mutex_;
  SocketAddress tracker_; // guarded by address_mutex_
  bool ready_ = false;    // guarded by address_mutex_
  // The named tracker to save once a datagram from it arrives; guarded by
  // address_mutex_.
  std::optional<std::pair<std::string, uint16_t>> save_when_answered_;

  CTrkAnswerBinder answers_;
  // Files asked again after an identity change, with the tick; engine thread.
  std::map<FileId, uint32_t> asked_again_;

  mutable std::mutex inbound_mutex_;
  std::deque<PacketPtr> inbound_; // guarded by inbound_mutex_
  uint64_t dropped_ = 0;          // guarded by inbound_mutex_
};

} // namespace vod
