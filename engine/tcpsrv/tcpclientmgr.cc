/*
 * Runs the TCP transport for partner links on the engine thread. SendPacket finds or makes an
 * outgoing client keyed by the partner's chosen address text, then either connects or asks the
 * partner through its proxy to connect back. Accepted sockets wait in accepted_ until their
 * TCP_HELLO, when FileGreeted moves them into clients_ under the claimed address, possibly
 * replacing a filed client and inheriting its queue. A self-reposting kMsgFlush drains every queue
 * and enforces the shared byte budget, and clients are handed to thread_->Dispose rather than
 * deleted in place, except in Close.
 */
#include "engine/tcpsrv/tcpclientmgr.h"

#include <algorithm>

#include "engine/app/app.h"
#include "engine/base/asyncsocket.h"
#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/wire/connectstrategy.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/myexception.h"
#include "engine/wire/packetpool.h"
#include "engine/wire/partnerpacketsink.h"
#include "engine/wire/peerbytebudget.h"
#include "engine/wire/proxysender.h"

namespace vod {
CTcpClientMgr::CTcpClientMgr(CVodApp* app, uint16_t first_port, TrafficMeter* meter)
    : app_(app), first_port_(first_port), meter_(meter) {
  // Made on the host thread, used on the engine thread.
  checker_.Detach();
}

CTcpClientMgr::~CTcpClientMgr() {
  Close();
}

std::string CTcpClientMgr::AddressText(const SocketAddress& address) {
  return SocketAddress::IPToString(address.ip()) + ":" + std::to_string(address.port());
}

bool CTcpClientMgr::Init(Thread* thread) {
  thread_ = thread;
  const bool listening = Listen();
  // Posts the first flush; each kMsgFlush reposts itself, so this one post starts the periodic
  // timer.
  thread_->Post(this, kMsgFlush);
  // Detached again after Listen and the post, so an Init run on the host thread leaves the checker
  // free for the engine thread.
  checker_.Detach();
  return listening;
}

bool CTcpClientMgr::Listen() {
  const uint32_t first = first_port_;
  // Tries first_port_ up to first_port_ + 99 and stops past 65535: a first port of 65500 gets only
  // 36 tries.
  for (int attempt = 0; attempt < kPortCount; ++attempt) {
    const uint32_t port = first + static_cast<uint32_t>(attempt);
    if (port > 0xFFFF)
      break;
    auto socket = thread_->socketserver()->CreateAsyncSocket(SOCK_STREAM);
    // A missing socket ends the search at once, unlike a bind failure, which moves on to the next
    // port.
    if (socket == nullptr)
      return false;
    if (socket->Bind(SocketAddress(0u, static_cast<uint16_t>(port))) != 0)
      continue;
    // A port that binds but cannot listen ends the search instead of trying the next port.
    if (socket->Listen(kListenBacklog) != 0) {
      LOG(LS_ERROR) << "TCP listen on port " << port << " failed: " << socket->GetError();
      return false;
    }
    port_ = static_cast<uint16_t>(port);
    app_->SetTcpListenPort(port_);
    // Each read event on the listener is answered by one accept in OnAccept.
    socket->SignalReadEvent.Connect(this, &CTcpClientMgr::OnAccept);
    listener_ = std::move(socket);
    return true;
  }
  LOG(LS_ERROR) << "no free TCP port from " << first << " in " << kPortCount << " tries";
  return false;
}

void CTcpClientMgr::Close() {
  // Clients going below may reach back into the manager on this thread.
  checker_.Detach();
  // Clearing removes this handler's pending kMsgFlush and kMsgConnectBack messages, so the
  // self-reposting flush stops.
  if (thread_ != nullptr)
    thread_->Clear(this);
  thread_ = nullptr; // the engine deletes its thread before the modules
  listener_.reset();
  port_ = 0;
  // Each client goes on its own, so that a destructor reaching back finds
  // the rest intact.
  while (!clients_.empty()) {
    // Extracting before reset means a destructor that reaches back into the manager no longer
    // finds this client in the map.
    auto node = clients_.extract(clients_.begin());
    node.mapped().reset();
  }
  while (!accepted_.empty()) {
    // The client is moved out and popped before it goes out of scope, so its destructor runs with
    // accepted_ already shrunk.
    std::unique_ptr<CTcpClient> client = std::move(accepted_.back());
    accepted_.pop_back();
  }
  // Detached once more, so a later Init can bind the checker afresh.
  checker_.Detach();
}

CPeerAddrInfo CTcpClientMgr::OwnAddress() const {
  return own_override_ ? *own_override_ : app_->own_address();
}

std::unique_ptr<CTcpClient> CTcpClientMgr::NewOutgoingClient() {
  auto raw = thread_->socketserver()->CreateAsyncSocket(SOCK_STREAM);
  if (raw == nullptr)
    return nullptr;
  // Outgoing clients start kIdle; Connect moves them to kConnecting and OnClientConnected moves
  // them to kConnected.
  return std::make_unique<CTcpClient>(
      std::make_unique<AsyncTCPSocket>(std::move(raw), thread_, meter_), CTcpClient::kIdle, this);
}

void CTcpClientMgr::SendPacket(const CMsgPacket& packet, const CPeerAddrInfo& partner,
                               bool connect_back) {
  VOD_DCHECK_RUN_ON(&checker_);
  const SocketAddress target = app_->ChooseAddress(partner);
  const std::string key = AddressText(target);
  // The lookup uses the address ChooseAddress picks, so two partners mapping to one address share
  // one client.
  CTcpClient* client = FindClient(key);
  if (client == nullptr) {
    std::unique_ptr<CTcpClient> made = NewOutgoingClient();
    if (made == nullptr) {
      LOG(LS_ERROR) << "■VOD■no socket for a TCP client to " << key;
      return;
    }
    client = made.get();
    client->set_index_address(key);
    client->set_proven(true); // we chose the address ourselves
    clients_[key] = std::move(made);
    const CPeerAddrInfo own = OwnAddress();
    const bool partner_open = CVodApp::IsReachable(partner);
    const bool own_open = CVodApp::IsReachable(own);
    // For a new client: the same global IP connects directly and, unless this answers a
    // NAT_CONNECT, also schedules a connect-back request kConnectBackDelayMs later. A reachable
    // partner when we are not, or both reachable with RanksAbove(own, partner), also connects out.
    // Every other case, such as neither side reachable or only us, asks the partner to connect
    // back.
    if (partner.global.ip() == own.global.ip()) {
      client->Connect(target);
      if (!connect_back)
        thread_->PostDelayed(kConnectBackDelayMs, this, kMsgConnectBack,
                             std::make_unique<TypedMessageData<CPeerAddrInfo>>(partner));
    } else if ((partner_open && !own_open) ||
               (partner_open && own_open && RanksAbove(own, partner))) {
      client->Connect(target);
    } else {
      AskConnectBack(partner);
    }
  }
  // The packet is queued in every case, including a relayed request, and waits for the connection
  // and a flush.
  client->Queue(packet);
}

void CTcpClientMgr::AskConnectBack(const CPeerAddrInfo& partner) {
  PacketPtr request =
      BuildNatConnectRequest(partner.global.ip(), partner.global.port(), OwnAddress());
  if (proxy_sender_ == nullptr) {
    // No tracker client runs: nobody can relay the request.
    LOG(LS_WARNING) << "*TCP**no tracker to relay the connect request to "
                    << AddressText(partner.global);
    return;
  }
  // Goes to partner.proxy; the request names the partner's global address and our own, built
  // above.
  proxy_sender_->SendTo(*request, partner.proxy);
  LOG(LS_INFO) << "*TCP**Notify " << AddressText(partner.global) << " to connect";
  LOG(LS_INFO) << "*TCP**Address of the proxy is: " << AddressText(partner.proxy);
}

void CTcpClientMgr::RemoveClient(const std::string& address_text) {
  VOD_DCHECK_RUN_ON(&checker_);
  auto it = clients_.find(address_text);
  if (it == clients_.end())
    return;
  std::unique_ptr<CTcpClient> client = std::move(it->second);
  // The entry is erased before Dispose, so the map no longer holds the client while it waits for
  // deletion.
  clients_.erase(it);
  thread_->Dispose(std::move(client));
}

CTcpClient* CTcpClientMgr::FindClient(const std::string& address_text) const {
  auto it = clients_.find(address_text);
  return it == clients_.end() ? nullptr : it->second.get();
}

void CTcpClientMgr::OnMessage(Message* msg) {
  VOD_DCHECK_RUN_ON(&checker_);
  switch (msg->message_id) {
  case kMsgFlush:
    FlushAll();
    EnforceBudget();
    // Reposting after each run gives one flush every kFlushPeriodMs, from Init until Close clears
    // the messages.
    thread_->PostDelayed(kFlushPeriodMs, this, kMsgFlush);
    break;
  case kMsgConnectBack:
    // Message data of another type is ignored.
    if (auto* data = dynamic_cast<TypedMessageData<CPeerAddrInfo>*>(msg->data.get()))
      AskConnectBack(data->data());
    break;
  default:
    break;
  }
}

void CTcpClientMgr::FlushAll() {
  // FlushQueue returns at once for clients that are not kConnected, so only live connections send.
  for (auto& [key, client] : clients_)
    client->FlushQueue();
}

void CTcpClientMgr::EnforceBudget() {
  VOD_DCHECK_RUN_ON(&checker_);
  if (budget_ == nullptr)
    return;
  // Each pass re-weighs every client, because the previous pass disposed of one. With holdings of
  // 5000, 3000 and 0 and the budget over, the 5000 one closes; the next pass reports the rest, and
  // if the budget is still over, the 3000 one closes.
  for (;;) {
    size_t held = 0;
    CTcpClient* heaviest = nullptr;
    auto weigh = [&](CTcpClient* c) {
      held += c->held_bytes();
      if (heaviest == nullptr || c->held_bytes() > heaviest->held_bytes())
        heaviest = c;
    };
    for (auto& [key, client] : clients_)
      weigh(client.get());
    for (auto& client : accepted_)
      weigh(client.get());
    budget_->Set(PeerTransport::kTcp, held);
    // Stopping when the heaviest holds nothing keeps the loop from closing clients that free no
    // bytes.
    if (!budget_->Over() || heaviest == nullptr || heaviest->held_bytes() == 0)
      return;
    LOG(LS_WARNING) << "■VOD■peer buffers over budget (" << budget_->total() << " bytes): closing "
                    << AddressText(heaviest->connecting_address()) << " holding "
                    << heaviest->held_bytes();
    // The link removal is requested here, as OnClientClosed does, because the client is disposed
    // of at once.
    heaviest->socket()->Close();
    if (!heaviest->index_address().empty() && partner_sink_ != nullptr)
      partner_sink_->RequestRemoveLink(heaviest->index_address(), false);
    DisposeClient(heaviest);
  }
}

void CTcpClientMgr::OnAccept(AsyncSocket* listener) {
  SocketAddress remote;
  std::unique_ptr<AsyncSocket> raw = listener->Accept(&remote);
  // An accept that yields no socket is ignored.
  if (raw != nullptr)
    AdoptAccepted(std::move(raw), remote);
}

CTcpClient* CTcpClientMgr::AdoptAccepted(std::unique_ptr<AsyncSocket> socket,
                                         const SocketAddress& remote) {
  VOD_DCHECK_RUN_ON(&checker_);
  // At 64 ungreeted connections the oldest goes and the newcomer is taken, even at the total
  // limit. Otherwise a total of 128 refuses the newcomer, whose socket is destroyed with the
  // argument.
  if (accepted_.size() >= kMaxUngreeted) {
    LOG(LS_WARNING) << "■VOD■closing the oldest of " << accepted_.size()
                    << " connections that never said hello";
    thread_->Dispose(std::move(accepted_.front()));
    accepted_.erase(accepted_.begin());
  } else if (clients_.size() + accepted_.size() >= kMaxConnections) {
    LOG(LS_WARNING) << "■VOD■refused a connection from " << AddressText(remote) << ": "
                    << kMaxConnections << " connections already";
    return nullptr;
  }
  // Accepted sockets start kConnected and carry no index address until their hello.
  auto client = std::make_unique<CTcpClient>(
      std::make_unique<AsyncTCPSocket>(std::move(socket), thread_, meter_), CTcpClient::kConnected,
      this);
  client->set_connecting_address(remote);
  CTcpClient* adopted = client.get();
  accepted_.push_back(std::move(client));
  LOG(LS_INFO) << "accept one es client..." << AddressText(remote);
  return adopted;
}

void CTcpClientMgr::OnClientConnected(CTcpClient* client) {
  VOD_DCHECK_RUN_ON(&checker_);
  PacketPtr hello = BuildTcpHello(OwnAddress());
  // The hello goes ahead of the queue, so it is the first frame the accepting side sees;
  // FlushQueue then sends the queued packets after it.
  client->SendNow(*hello);
  client->set_state(CTcpClient::kConnected);
  LOG(LS_INFO) << "■VOD■Connect to " << AddressText(client->connecting_address())
               << " Successfully!";
  client->FlushQueue();
}

void CTcpClientMgr::OnClientClosed(CTcpClient* client, int error) {
  VOD_DCHECK_RUN_ON(&checker_);
  LOG(LS_INFO) << "■VOD■Tcp client " << AddressText(client->connecting_address()) << " closes! ("
               << error << ")";
  // The index is copied before the link removal and disposal, so it stays valid whatever happens
  // to the client.
  client->set_state(CTcpClient::kIdle);
  const std::string index = client->index_address();
  if (!index.empty() && partner_sink_ != nullptr)
    partner_sink_->RequestRemoveLink(index, false);
  DisposeClient(client);
}

void CTcpClientMgr::DisposeClient(CTcpClient* client) {
  auto it = clients_.find(client->index_address());
  // The map entry is taken only when it holds this very client, because a replacement may be filed
  // under the same text. An ungreeted client, whose index is empty, falls through to the accepted
  // list.
  if (it != clients_.end() && it->second.get() == client) {
    RemoveClient(it->first);
    return;
  }
  auto a = std::find_if(accepted_.begin(), accepted_.end(),
                        [client](const auto& c) { return c.get() == client; });
  if (a != accepted_.end()) {
    thread_->Dispose(std::move(*a));
    accepted_.erase(a);
  }
}

void CTcpClientMgr::OnClientFrame(CTcpClient* client, const char* data, size_t len) {
  VOD_DCHECK_RUN_ON(&checker_);
  // Each frame must hold one packet; an unparseable frame is dropped and the connection stays
  // open.
  PacketPtr packet = ParsePacket({reinterpret_cast<const uint8_t*>(data), len});
  if (packet == nullptr) {
    LOG(LS_WARNING) << "■TCP■dropped a frame of " << len << " bytes that holds no packet";
    return;
  }
  const uint16_t protocol = packet->protocol();
  const uint8_t type = packet->type();
  // Peer packets go to the partner sink, NAT replies are only logged, TCP hellos go to OnHello,
  // and anything else is dropped.
  if (protocol == kProtoPeer) {
    // A connection that has not said who it is has no link to feed.
    if (client->index_address().empty() || partner_sink_ == nullptr)
      return;
    partner_sink_->OnPacket(std::move(packet), client->index_address(), kLinkTransportTcp);
  } else if (protocol == kProtoNat && type == NAT_REPLY) {
    LOG(LS_INFO) << "■TCP■RECV: NAT_REPLY from PARTNER "
                 << AddressText(client->connecting_address());
  } else if (protocol == kProtoTcp && type == TCP_HELLO) {
    OnHello(client, packet.get());
  }
}

void CTcpClientMgr::OnHello(CTcpClient* client, CMsgPacket* packet) {
  // Checked by pointer because a filed or outgoing client is not in accepted_, and FileGreeted
  // takes the client from there.
  const bool waiting = std::any_of(accepted_.begin(), accepted_.end(),
                                   [client](const auto& c) { return c.get() == client; });
  if (!waiting || client->greeted())
    return; // only the first hello of an accepted connection counts
  CPeerAddrInfo partner;
  try {
    partner = packet->ReadPeerAddrInfo();
  } catch (const CMyException& e) {
    LOG(LS_ERROR) << "■VOD■bad TCP_HELLO from " << AddressText(client->connecting_address()) << ": "
                  << e.what();
    // A peer that cannot say who it is is of no use: close it now, so that no
    // further frame of it is looked at, and let it go.
    client->socket()->Close();
    DisposeClient(client);
    return;
  }
  LOG(LS_INFO) << "■VOD■Partner address: " << partner.ToString();
  // Uses the same ChooseAddress as SendPacket, so both directions meet under one key.
  const SocketAddress index = app_->ChooseAddress(partner);
  client->set_index_address(AddressText(index));
  LOG(LS_INFO) << "■VOD■Index address: " << client->index_address();
  client->set_connecting_address(client->socket()->GetRemoteAddress());
  // A hello is only a claim. It is shown when the connection comes from the
  // IP it names (a NAT may change the port, not the host); an unshown claim
  // may only take an empty place, never a live connection's or its queue.
  client->set_proven(index.ip() == client->connecting_address().ip());
  LOG(LS_INFO) << "■VOD■Connecting address: " << AddressText(client->connecting_address());
  client->set_greeted();
  FileGreeted(client);
}

void CTcpClientMgr::FileGreeted(CTcpClient* client) {
  auto a = std::find_if(accepted_.begin(), accepted_.end(),
                        [client](const auto& c) { return c.get() == client; });
  // Ownership leaves accepted_ first, so on either branch below the client is held only by owned.
  std::unique_ptr<CTcpClient> owned = std::move(*a);
  accepted_.erase(a);
  const std::string key = client->index_address();
  auto it = clients_.find(key);
  if (it != clients_.end()) {
    CTcpClient* old = it->second.get();
    const bool old_live = old->state() == CTcpClient::kConnected;
    // Refused when the claim is unproven, or when the filed client is both connected and proven. A
    // proven hello therefore replaces a filed client that is still kConnecting and takes its
    // queued packets.
    if (!client->proven() || (old_live && old->proven())) {
      LOG(LS_WARNING) << "■VOD■refused the claim of " << AddressText(client->connecting_address())
                      << " to be " << key << ": the place is taken";
      client->socket()->Close();
      thread_->Dispose(std::move(owned));
      return;
    }
    // Only a client that is not connected hands over its queue; a live but unproven one is
    // disposed of together with its queue.
    if (!old_live && old->queued() > 0)
      client->PrependQueue(old->TakeQueue());
    thread_->Dispose(std::move(it->second));
    clients_.erase(it);
  }
  clients_[key] = std::move(owned);
  // Flushes at once because an accepted client is already kConnected, so inherited packets need
  // not wait for the timer.
  client->FlushQueue();
}

} // namespace vod
