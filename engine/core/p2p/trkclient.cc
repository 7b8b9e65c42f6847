/*
 * Runs the engine's raw UDP channel to the tracker. Sends go out on the caller's thread. Datagrams
 * from the tracker are queued on the poll thread and handled on the engine thread, where each
 * answer is checked against CTrkAnswerBinder before it is acted on. Init or InitWithEndpoint must
 * come first, and Close undoes the registrations and empties the queue. Tracker names are applied
 * on the client's own thread and dotted IPs at once, with pending_sets_ keeping them in order.
 * Peer lists carry the identity the tracker assigned; OnPeerList adopts it, and when it changes,
 * reports under it and asks again.
 */
#include "engine/core/p2p/trkclient.h"

#include <algorithm>
#include <vector>

#include "engine/app/app.h"
#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/core/cache/cachemanager.h"
#include "engine/core/p2p/trkpeerlistsink.h"
#include "engine/platform/ticks.h"
#include "engine/tcpsrv/tcpclientmgr.h"
#include "engine/udtsrv/rawdatagramcc.h"
#include "engine/udtsrv/udtsrv.h"
#include "engine/wire/connectstrategy.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/myexception.h"
#include "engine/wire/packetpool.h"

namespace vod {
namespace {

// A tracker name waiting for the own thread; save asks for it to be stored once it answers.
struct TrackerHost {
  std::string host;
  uint16_t port = 0;
  bool save = false;
};

std::string Text(const SocketAddress& a) {
  return SocketAddress::IPToString(a.ip()) + ":" + std::to_string(a.port());
}

} // namespace

CTrkClient::CTrkClient(CVodApp* app) : app_(app) {}

CTrkClient::~CTrkClient() {
  Close();
}

// The transports are stored before StartCommon. The proxy registration follows only a successful
// start, so Close unregisters only what was registered.
bool CTrkClient::Init(Thread* engine_thread, CacheManager* cache, CUDTSrv* udt,
                      CTcpClientMgr* tcp) {
  udt_ = udt;
  tcp_ = tcp;
  if (!StartCommon(engine_thread, cache, udt->raw_endpoint()))
    return false;
  udt->SetProxySender(this);
  tcp->SetProxySender(this);
  proxy_registered_ = true;
  return true;
}

bool CTrkClient::InitWithEndpoint(Thread* engine_thread, CacheManager* cache,
                                  CRawDatagramCC* endpoint) {
  return StartCommon(engine_thread, cache, endpoint);
}

bool CTrkClient::StartCommon(Thread* engine_thread, CacheManager* cache, CRawDatagramCC* endpoint) {
  engine_thread_ = engine_thread;
  // Detach lets the checker bind to whichever thread handles the first datagram after this start.
  checker_.Detach();
  cache_ = cache;
  // A second start keeps the existing own thread; only Close deletes it.
  if (own_thread_ == nullptr) {
    own_thread_ = std::make_unique<Thread>();
    own_thread_->Start();
  }
  // These registrations come before the endpoint checks, and registered_ is set so that Close
  // undoes them even when this start returns false.
  app_->SetTrackerAddressSink(
      [this](const std::string& host, uint16_t port) { SetTrackerAddress(host, port); });
  if (cache_ != nullptr)
    cache_->SetTrackerSink(this);
  registered_ = true;
  if (endpoint == nullptr) {
    LOG(LS_ERROR) << "illegal port number or port is busy.\n";
    return false;
  }
  if (!endpoint->SetReceiver(this)) {
    LOG(LS_ERROR) << "bind: Another socket is already receiving UDP on the same port";
    return false;
  }
  // The endpoint is published last, under its mutex, so sends use it only once this client is its
  // receiver.
  std::lock_guard<std::mutex> lock(endpoint_mutex_);
  endpoint_ = endpoint;
  return true;
}

void CTrkClient::Close() {
  CRawDatagramCC* endpoint = nullptr;
  {
    std::lock_guard<std::mutex> lock(endpoint_mutex_);
    endpoint = endpoint_;
    endpoint_ = nullptr;
  }
  // After this no datagram reaches OnRawDatagram any more.
  if (endpoint != nullptr)
    endpoint->SetReceiver(nullptr);
  // Drops this client's messages still posted to the engine thread, so none runs after Close.
  if (engine_thread_ != nullptr)
    engine_thread_->Clear(this);
  engine_thread_ = nullptr; // the engine deletes its thread before the modules
  if (own_thread_ != nullptr) {
    // Stopped first so no further message runs on it; Clear then drops what it still held.
    own_thread_->Stop();
    own_thread_->Clear(this);
    own_thread_.reset();
  }
  if (registered_) {
    app_->SetTrackerAddressSink(nullptr);
    if (cache_ != nullptr)
      cache_->SetTrackerSink(nullptr);
    registered_ = false;
  }
  if (proxy_registered_) {
    udt_->SetProxySender(nullptr);
    tcp_->SetProxySender(nullptr);
    proxy_registered_ = false;
  }
  // Queued packets are freed last; dropped_ keeps its count.
  std::lock_guard<std::mutex> lock(inbound_mutex_);
  inbound_.clear();
}

void CTrkClient::SetTrackerAddress(const std::string& host, uint16_t port, bool save) {
  if (own_thread_ == nullptr) {
    // Not started (tests of other modules): nothing would ever run a post.
    ApplyTrackerAddress(host, port, save);
    return;
  }
  // A dotted IP needs no lookup: used at once, what the caller sends next
  // (the file's announcement, the first peer request) reaches it instead of
  // being dropped, which left the file unknown to the tracker until the next
  // full report and later players without partners. Only while no name waits
  // for its lookup, so that the last tracker named is the one used.
  uint32_t ip = 0;
  // A dotted IP with nothing pending applies now. A name is posted and raises pending_sets_, so a
  // dotted IP named after it is queued behind it rather than overtaking it.
  if (pending_sets_.load() == 0 && SocketAddress::StringToIP(host, &ip)) {
    ApplyTrackerAddress(host, port, save);
    return;
  }
  ++pending_sets_;
  own_thread_->Post(this, kMsgSetTracker,
                    std::make_unique<TypedMessageData<TrackerHost>>(TrackerHost{host, port, save}));
}

void CTrkClient::ApplyTrackerAddress(const std::string& host, uint16_t port, bool save) {
  SocketAddress address(host, port, true);
  app_->SetProxyAddress(address);
  std::lock_guard<std::mutex> lock(address_mutex_);
  // Only a change of ip or port clears the binder; naming the same tracker again keeps outstanding
  // requests answerable.
  if (address.ip() != tracker_.ip() || address.port() != tracker_.port())
    answers_.Clear(); // what was asked of the old tracker is not the new one's to answer
  tracker_ = address;
  ready_ = true;
  // A later set without save cancels a pending save, so only the latest named tracker can be
  // saved.
  if (save)
    save_when_answered_.emplace(host, port);
  else
    save_when_answered_.reset();
}

void CTrkClient::SaveAnsweringTracker() {
  std::optional<std::pair<std::string, uint16_t>> named;
  {
    std::lock_guard<std::mutex> lock(address_mutex_);
    // Swapping takes the pending save out under the lock, so it is saved at most once however many
    // batches arrive; the app is called outside the lock.
    named.swap(save_when_answered_);
  }
  if (named)
    app_->SaveTrackerAddress(named->first, named->second);
}

bool CTrkClient::ready() const {
  std::lock_guard<std::mutex> lock(address_mutex_);
  return ready_;
}

SocketAddress CTrkClient::tracker_address() const {
  std::lock_guard<std::mutex> lock(address_mutex_);
  return tracker_;
}

uint64_t CTrkClient::dropped_count() const {
  std::lock_guard<std::mutex> lock(inbound_mutex_);
  return dropped_;
}

bool CTrkClient::CanSend() const {
  // ready() and the endpoint use separate locks, so callers check endpoint_ again under its own
  // lock before sending.
  if (!ready() || !app_->upnp_reported())
    return false;
  std::lock_guard<std::mutex> lock(endpoint_mutex_);
  return endpoint_ != nullptr;
}

bool CTrkClient::SendToTracker(CMsgPacket* packet) {
  if (packet == nullptr || !CanSend())
    return false;
  const SocketAddress tracker = tracker_address();
  // A name that did not resolve leaves no address to send to.
  if (tracker.ip() == 0 || tracker.port() == 0)
    return false;
  // Noted before it goes: the answer may be handled before the send returns.
  answers_.OnSent(*packet, Time());
  std::lock_guard<std::mutex> lock(endpoint_mutex_);
  if (endpoint_ == nullptr)
    return false;
  // reported_to_ is the last tracker a report went to. Any other tracker must get a report first,
  // since it lists candidates only to a peer that has reported.
  const bool new_tracker = !(reported_to_ == tracker);
  if (packet->protocol() == kProtoTracker && new_tracker) {
    const uint8_t type = packet->type();
    if (type == TRK_PEER_REQUEST) {
      // The request carries our identity and address record after the file.
      std::vector<uint8_t> bytes;
      packet->Serialize(&bytes);
      PacketPtr copy = ParsePacket(bytes);
      PacketPtr status;
      try {
        if (copy != nullptr) {
          copy->ReadFileId();
          const PeerId self = copy->ReadPeerId();
          status = BuildTrkStatus(self, copy->ReadPeerAddrInfo(), {});
        }
      } catch (const CMyException&) {
        status = nullptr; // not a request we built: sent as it is
      }
      // If the status is not sent, the request still goes, but reported_to_ stays, so the next
      // request tries again.
      if (status != nullptr && endpoint_->SendRaw(*status, tracker))
        reported_to_ = tracker;
    } else if (type == TRK_FILE_LIST || type == TRK_FILE_ADD || type == TRK_STATUS) {
      // A report to a new tracker is itself the report; reported_to_ moves only when it went out.
      if (!endpoint_->SendRaw(*packet, tracker))
        return false;
      reported_to_ = tracker;
      return true;
    }
  }
  // Every other case, including a request after its status, is sent here.
  return endpoint_->SendRaw(*packet, tracker);
}

bool CTrkClient::SendTo(const CMsgPacket& packet, const SocketAddress& to) {
  if (!CanSend())
    return false;
  std::lock_guard<std::mutex> lock(endpoint_mutex_);
  return endpoint_ != nullptr && endpoint_->SendRaw(packet, to);
}

void CTrkClient::ExpectAnswerForTesting(const CMsgPacket& request) {
  answers_.OnSent(request, Time());
}

void CTrkClient::OnRawDatagram(std::span<const uint8_t> message, const SocketAddress& from) {
  const SocketAddress tracker = tracker_address();
  // Both ip and port must match, and an unset tracker (ip 0) matches nothing, so nothing is parsed
  // before a tracker is set.
  const bool from_tracker =
      tracker.ip() != 0 && from.ip() == tracker.ip() && from.port() == tracker.port();
  PacketPtr packet = from_tracker ? ParsePacket(message) : nullptr;
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(inbound_mutex_);
    // Foreign senders, tracker datagrams that fail to parse and overflow are all counted, but only
    // foreign senders are logged.
    if (packet == nullptr || inbound_.size() >= kMaxInboundQueued) {
      ++dropped_;
      if (!from_tracker)
        LOG(LS_VERBOSE) << "raw datagram from " << Text(from) << " dropped: not the tracker";
      return;
    }
    // Only the datagram that finds the queue empty posts; later ones ride on that message, since
    // HandleInbound takes the whole queue.
    post = inbound_.empty();
    inbound_.push_back(std::move(packet));
  }
  if (post && engine_thread_ != nullptr)
    engine_thread_->Post(this, kMsgInbound);
}

void CTrkClient::OnMessage(Message* msg) {
  if (msg->message_id == kMsgInbound) {
    HandleInbound();
  } else if (msg->message_id == kMsgSetTracker) {
    if (auto* data = dynamic_cast<TypedMessageData<TrackerHost>*>(msg->data.get()))
      ApplyTrackerAddress(data->data().host, data->data().port, data->data().save);
    // Decremented even when the data is not a TrackerHost, so such a message cannot hold back
    // dotted IPs.
    --pending_sets_;
  }
}

void CTrkClient::HandleInbound() {
  VOD_DCHECK_RUN_ON(&checker_);
  // The queue is swapped out under the lock and handled without it, so the poll thread keeps
  // queueing during dispatch.
  std::deque<PacketPtr> work;
  {
    std::lock_guard<std::mutex> lock(inbound_mutex_);
    work.swap(inbound_);
  }
  // Only datagrams from the current tracker are queued: it has answered.
  if (!work.empty())
    SaveAnsweringTracker();
  for (PacketPtr& packet : work) {
    // Read before the packet is moved into Dispatch, for the error log.
    const uint16_t protocol = packet->protocol();
    const uint8_t type = packet->type();
    // A malformed packet throws from its readers; catching per packet keeps the rest of the batch.
    try {
      Dispatch(std::move(packet));
    } catch (const CMyException&) {
      LOG(LS_ERROR) << "RECEIVE ERROR PACKET " << protocol << " : " << static_cast<int>(type);
    }
  }
}

void CTrkClient::Dispatch(PacketPtr packet) {
  const uint16_t protocol = packet->protocol();
  const uint8_t type = packet->type();
  if (protocol == kProtoTracker) {
    if (type == TRK_PEER_LIST) {
      PeerId asked_as{};
      // Lists and addresses that answer no request are counted and dropped inside Asked.
      if (Asked(*packet, &asked_as))
        OnPeerList(std::move(packet), asked_as);
    } else if (type == TRK_ADDRESS) {
      if (Asked(*packet))
        OnTrkAddress(packet.get());
    } else {
      LOG(LS_ERROR) << "error response from idxsrv...";
    }
  } else if (protocol == kProtoNat && type == NAT_PUNCH) {
    OnNatPunch(packet.get());
  } else if (protocol == kProtoNat && type == NAT_CONNECT) {
    OnNatConnect(packet.get());
  }
}

bool CTrkClient::Asked(const CMsgPacket& packet, PeerId* asked_as) {
  const uint32_t now = Time();
  bool asked = false;
  if (packet.type() == TRK_ADDRESS) {
    asked = answers_.TakeAddress(now);
  } else {
    const std::span<const uint8_t> payload = packet.payload();
    // Too short to name a file: the throw reaches HandleInbound, which logs it as an error packet.
    if (payload.size() < sizeof(FileId::bytes))
      throw CMyException(kPacketCheckBytesError);
    FileId file;
    std::copy(payload.begin(), payload.begin() + file.bytes.size(), file.bytes.begin());
    asked = answers_.TakePeerList(file, now, asked_as);
  }
  if (!asked) {
    LOG(LS_WARNING) << "tracker message " << static_cast<int>(packet.type())
                    << " dropped: it answers nothing asked";
    std::lock_guard<std::mutex> lock(inbound_mutex_);
    // Counted under inbound_mutex_, which guards dropped_.
    ++dropped_;
  }
  return asked;
}

void CTrkClient::OnPeerList(PacketPtr packet, const PeerId& asked_as) {
  const std::span<const uint8_t> payload = packet->payload();
  FileId file;
  PeerId assigned;
  // Too short to carry an assigned identity, so nothing is adopted.
  if (payload.size() < file.bytes.size() + assigned.size()) {
    // Says nothing about us: the overlay reads what there is.
    if (peer_list_sink_ != nullptr)
      peer_list_sink_->OnPeerList(std::move(packet));
    return;
  }
  std::copy_n(payload.begin(), file.bytes.size(), file.bytes.begin());
  std::copy_n(payload.begin() + file.bytes.size(), assigned.size(), assigned.begin());
  CVodApp* app = app_;
  // Read before AdoptTrackerView, so the comparison below sees the old identity.
  const PeerId before = app->peer_id_bytes();
  if (file == FileId{}) {
    // No file's list: the tracker only tells who we are to it.
    packet->ReadFileId();
    packet->ReadPeerId();
    const CPeerAddrInfo seen = packet->ReadPeerAddrInfo();
    app->AdoptTrackerView(assigned, seen);
    LOG(LS_INFO) << "LocalAddrInfo: " << seen.ToString();
  } else {
    // The overlay adopts the tracker's view too; without one (probes) the
    // identity is still ours from here on.
    app->AdoptTrackerView(assigned, CPeerAddrInfo{});
    if (peer_list_sink_ != nullptr)
      peer_list_sink_->OnPeerList(std::move(packet));
  }
  if (assigned == PeerId{})
    return; // the tracker says nothing about who we are
  if (assigned != before)
    ReportUnderNewIdentity();
  // Example: a request for file F sent under identity A is answered with B. B is adopted and
  // reported, and F is asked again under B. A second list for F within the window does not trigger
  // another request.
  if (file != FileId{} && assigned != asked_as && MayAskAgain(file, Time())) {
    PacketPtr again = BuildTrkPeerRequest(file, assigned, app->own_address());
    LOG(LS_INFO) << "***Request candidates*** again under the identity the tracker gave";
    SendToTracker(again.get());
  }
}

void CTrkClient::ReportUnderNewIdentity() {
  CVodApp* app = app_;
  LOG(LS_INFO) << "the tracker gave this peer a new identity: reporting under it";
  // The status registers us even with nothing cached; the file list makes
  // what we hold findable now rather than at the next full report, which a
  // peer starting beside us would miss.
  PacketPtr status = BuildTrkStatus(app->peer_id_bytes(), app->own_address(), {});
  SendToTracker(status.get());
  if (cache_ != nullptr) {
    // Resetting the counter before Report(true) sends the cache's full file list now.
    cache_->ResetReportCounter();
    cache_->Report(true);
  }
}

bool CTrkClient::MayAskAgain(const FileId& file, uint32_t now) {
  // The same window test as CTrkAnswerBinder::Within.
  const auto recent = [now](uint32_t tick) {
    const int32_t age = TimeDiff(now, tick);
    return age >= 0 && age <= static_cast<int32_t>(CTrkAnswerBinder::kAnswerWindowMs);
  };
  auto it = asked_again_.find(file);
  if (it != asked_again_.end() && recent(it->second))
    return false;
  // At the cap, expired entries are purged first. If all are still recent, no new file is asked
  // again until some expire.
  if (asked_again_.size() >= CTrkAnswerBinder::kMaxFiles)
    std::erase_if(asked_again_, [&](const auto& entry) { return !recent(entry.second); });
  if (asked_again_.size() >= CTrkAnswerBinder::kMaxFiles)
    return false;
  asked_again_[file] = now;
  return true;
}

void CTrkClient::OnTrkAddress(CMsgPacket* packet) {
  // The readers throw on a short packet, before the global address is touched.
  const uint32_t ip = packet->ReadIPv4();
  const uint16_t port = packet->ReadUInt16();
  CVodApp* app = app_;
  app->SetGlobalAddress(SocketAddress(ip, port));
  if (cache_ != nullptr)
    cache_->ResetReportCounter();
  LOG(LS_INFO) << "LOCAL ADDRESS IS:\t" << app->own_address().ToString();
}

void CTrkClient::OnNatPunch(CMsgPacket* packet) {
  const uint32_t ip = packet->ReadIPv4();
  const uint16_t port = packet->ReadUInt16();
  const SocketAddress target(ip, port);
  LOG(LS_INFO) << "↑↑↑connect to " << Text(target) << " for bunching";
  if (ip == 0 || port == 0)
    return; // nowhere to open a path to
  if (punch_for_testing_) {
    punch_for_testing_(target);
    return;
  }
  const CPeerAddrInfo own = app_->own_address();
  // The reply carries our own address record and goes to udt_ with the target.
  PacketPtr reply = BuildNatReply(&own);
  if (udt_ != nullptr)
    udt_->EnsureConnection(*reply, target);
}

void CTrkClient::OnNatConnect(CMsgPacket* packet) {
  const CPeerAddrInfo requester = packet->ReadPeerAddrInfo();
  CVodApp* app = app_;
  const SocketAddress target = app->ChooseAddress(requester);
  // The target chosen from the requester's record must pass RelayedTargetAllowed against our own
  // address before anything is sent.
  if (!RelayedTargetAllowed(app->own_address(), requester, target)) {
    LOG(LS_WARNING) << "▲▲▲no connect to " << Text(target) << " for " << requester.ToString()
                    << ": not where the tracker saw it";
    return;
  }
  if (connect_for_testing_) {
    connect_for_testing_(requester);
    return;
  }
  // Unlike the punch reply, this one carries no address record; tcp_ sends it to the requester.
  PacketPtr reply = BuildNatReply(nullptr);
  if (tcp_ != nullptr)
    tcp_->SendPacket(*reply, requester, true);
  LOG(LS_INFO) << "▲▲▲connect to " << requester.ToString() << " for accepting";
}

} // namespace vod
