/*
 * Asks a schedule server over UDP which tracker and cache servers serve a channel, and keeps the
 * answers. Request records the server, its key and the channel in server_, server_key_ and
 * channel_id_. The timer, and a finished name lookup, call Ask again with those same fields.
 * OnPacket takes a SCHED_RESPONSE only from server_ while state_ is kRequestSent, and HandleAnswer
 * hands the tracker on. StoreList files the cache servers under the (key, channel) of that last
 * request. Init must run before the timer or any request, and Close before destruction.
 */
#include "engine/core/p2p/schedulesrv.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>

#include "engine/app/app.h"
#include "engine/base/asyncudpsocket.h"
#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/core/channelurl/asyncnamelookup.h"
#include "engine/core/p2p/trkclient.h"
#include "engine/platform/ticks.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/myexception.h"
#include "engine/wire/packetpool.h"

namespace vod {
namespace {

// An entry of SCHED_RESPONSE: IPv4 (u32) and port (u16).
constexpr uint32_t kEntryBytes = 6;

// Only IP and port are compared, so a hostname kept in either address plays no part in matching a
// reply to the server asked.
bool SameEndpoint(const SocketAddress& a, const SocketAddress& b) {
  return a.ip() == b.ip() && a.port() == b.port();
}

} // namespace

CScheduleSrv::CScheduleSrv(CTrkClient* tracker, CVodApp* app)
    : tracker_client_(tracker), app_(app) {}

CScheduleSrv::~CScheduleSrv() {
  if (thread_ != nullptr)
    thread_->Clear(this);
  // Destroyed after the engine thread has ended: the socket goes here.
  socket_.reset();
  lookup_.reset();
}

bool CScheduleSrv::Init(Thread* thread, const std::string& resolv_conf) {
  thread_ = thread;
  lookup_ = std::make_unique<CAsyncNameLookup>(
      thread, [this](const std::string& host, const std::vector<uint32_t>& ips) {
        OnNameAnswer(host, ips);
      });
  auto raw = thread->socketserver()->CreateAsyncSocket(SOCK_DGRAM);
  if (raw != nullptr) {
    socket_ = std::make_unique<AsyncUDPSocket>(std::move(raw), thread);
    // Address 0 with port 0 lets the system pick the interface and an ephemeral port.
    if (socket_->Bind(SocketAddress(0u, 0)) != 0) {
      LOG(LS_ERROR) << "schedule client: cannot bind its UDP socket";
      socket_.reset();
    } else {
      socket_->SignalReadPacket.Connect(this, &CScheduleSrv::OnPacket);
    }
  }
  dns_server_ = ReadDnsServer(resolv_conf);
  // The timer is armed even without a socket; each request then only prints a sendto error.
  thread_->PostDelayed(kRequestPeriodMs, this, kMsgRequestTimer);
  LOG(LS_INFO) << "Start scheduler********************************";
  // From here on the engine thread owns the client.
  checker_.Detach();
  return socket_ != nullptr;
}

bool CScheduleSrv::Close() {
  if (thread_ == nullptr) {
    LOG(LS_ERROR) << "Thread pointer is NULL";
    return false;
  }
  thread_->Clear(this);
  if (socket_ != nullptr) {
    socket_->SignalReadPacket.Disconnect(this);
    thread_->Dispose(std::move(socket_));
  }
  thread_ = nullptr; // the engine deletes its thread before the singletons
  LOG(LS_INFO) << "Stop UDP listen server...";
  return true;
}

SocketAddress CScheduleSrv::local_address() const {
  return socket_ != nullptr ? socket_->GetLocalAddress() : SocketAddress();
}

uint32_t CScheduleSrv::ReadDnsServer(const std::string& resolv_conf) {
  std::ifstream in(resolv_conf);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxResolvLine)
      continue;
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 10, "nameserver") != 0)
      continue;
    const size_t value = line.find_first_not_of(" \t", start + 10);
    if (value == std::string::npos || value == start + 10)
      continue; // "nameserverX" is another keyword, or nothing follows
    const size_t end = line.find_first_of(" \t#;\r", value);
    uint32_t ip = 0;
    // IPv6 servers cannot travel in the request's u32; the first IPv4 wins.
    if (SocketAddress::StringToIP(line.substr(value, end - value), &ip))
      return ip;
  }
  return 0;
}

// A named server keeps its name, lowercased, so "Host:80" and "host:80" share one list; a resolved
// one becomes its dotted IP.
std::string CScheduleSrv::ServerKey(const SocketAddress& server) {
  std::string host =
      server.IsUnresolved() ? server.hostname() : SocketAddress::IPToString(server.ip());
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host + ":" + std::to_string(server.port());
}

void CScheduleSrv::Request(const SocketAddress& server, uint32_t channel_id) {
  VOD_DCHECK_RUN_ON(&checker_);
  Ask(server, ServerKey(server), channel_id);
}

void CScheduleSrv::Ask(const SocketAddress& server, const std::string& key, uint32_t channel_id) {
  if (server.ip() == 0 && server.hostname().empty())
    return;
  // Once a nonempty list exists for this key and channel, nothing is sent; an emptied list lets
  // requests resume.
  if (channel_id == channel_id_ && key == server_key_) {
    auto known = lists_.find({key, channel_id});
    if (known != lists_.end() && !known->second.servers.empty())
      return;
  }
  const uint32_t now = Time();
  // TimeDiff keeps the check right across tick wraparound. Before any answer this allows one send
  // per 2000 ms. After an answer next_send_set_ is false, so one request goes out at once, and
  // later ones wait 60000 ms.
  if (state_ == kRequestSent && next_send_set_ && TimeDiff(now, next_send_tick_) < 0)
    return;
  SocketAddress target = server;
  // The lookup is started on every pass without a cached address, and each pass waits only for the
  // callback.
  if (target.IsUnresolved()) {
    // Never a blocking lookup here: the loop serves every player.
    const std::string host = target.hostname();
    if (lookup_ != nullptr)
      lookup_->Start(host);
    auto known = named_.find(host);
    if (known == named_.end()) {
      server_ = target;
      server_key_ = key;
      channel_id_ = channel_id;
      return; // sent when the answer comes, or retried by the timer
    }
    target = SocketAddress(known->second, target.port());
  }
  PacketPtr packet = BuildSchedRequest(dns_server_, channel_id);
  std::vector<uint8_t> bytes;
  packet->Serialize(&bytes);
  int sent = -1;
  int error = ENOTSOCK;
  // Failed or impossible sends still move the state to kRequestSent, so the timer's next pass
  // retries once the period has passed.
  if (socket_ != nullptr && target.ip() != 0) {
    sent = socket_->socket()->SendTo(bytes.data(), bytes.size(), target);
    error = socket_->GetError();
  } else if (target.ip() == 0) {
    error = EDESTADDRREQ;
  }
  if (sent < 0)
    std::cerr << "sendto: " << std::strerror(error) << std::endl;
  server_ = target;
  server_key_ = key;
  channel_id_ = channel_id;
  // Example: answered at tick 5000, the next Ask sends and sets next_send_tick_ to 65000, since
  // state_ is still kAnswered at this point.
  next_send_tick_ =
      now + static_cast<uint32_t>(state_ == kAnswered ? kRepeatAfterAnswerMs : kRequestPeriodMs);
  next_send_set_ = true;
  state_ = kRequestSent;
}

void CScheduleSrv::OnNameAnswer(const std::string& host, const std::vector<uint32_t>& ips) {
  if (ips.empty()) {
    LOG(LS_ERROR) << "gethostbyname error: " << host << " does not resolve";
    return; // the timer asks again
  }
  // Only the first address of the answer is kept, overwriting any earlier one for that host.
  named_[host] = ips.front();
  // The request is resent only while server_ still names this unresolved host; a Request for
  // another server since then ignores the answer.
  if (server_.IsUnresolved() && server_.hostname() == host)
    Ask(server_, server_key_, channel_id_);
}

void CScheduleSrv::OnMessage(Message* msg) {
  VOD_DCHECK_RUN_ON(&checker_);
  if (msg->message_id != kMsgRequestTimer)
    return;
  // Before any Request, server_ is empty and Ask returns at once, so an early tick sends nothing.
  Ask(server_, server_key_, channel_id_);
  thread_->PostDelayed(kRequestPeriodMs, this, kMsgRequestTimer);
}

void CScheduleSrv::OnPacket(const char* data, size_t len, const SocketAddress& from,
                            AsyncUDPSocket*) {
  VOD_DCHECK_RUN_ON(&checker_);
  // While server_ is still an unresolved name its ip() is 0, so every datagram is dropped until
  // the lookup answers and a request goes out.
  if (server_.ip() == 0 || !SameEndpoint(from, server_)) {
    LOG(LS_WARNING) << "schedule client: dropped a datagram from " << from.ToString()
                    << ", not the schedule server asked";
    ++dropped_;
    return;
  }
  PacketPtr packet = ParsePacket({reinterpret_cast<const uint8_t*>(data), len});
  // Unparsable datagrams and other protocols return without raising dropped_.
  if (packet == nullptr || packet->protocol() != kProtoSchedule)
    return;
  if (packet->type() != SCHED_RESPONSE) {
    LOG(LS_ERROR) << "error response from schedulesrv...";
    return;
  }
  // One answer per request: a second one, or one before any request, was
  // not asked for (the server answers each request once).
  if (state_ != kRequestSent) {
    LOG(LS_WARNING) << "schedule client: dropped a SCHED_RESPONSE no request is waiting for";
    ++dropped_;
    return;
  }
  HandleAnswer(packet.get());
}

void CScheduleSrv::HandleAnswer(CMsgPacket* packet) {
  // An answer without a whole tracker address says nothing: dropped whole.
  if (packet->Remaining() < kEntryBytes) {
    LOG(LS_ERROR) << "schedule client: SCHED_RESPONSE without a tracker address dropped";
    return;
  }
  // Moving to kAnswered here makes OnPacket drop a second response until a new request is sent.
  state_ = kAnswered;
  next_send_set_ = false;
  const uint32_t tracker_ip = packet->ReadIPv4();
  const uint16_t tracker_port = packet->ReadUInt16();
  tracker_ = SocketAddress(tracker_ip, tracker_port);
  tracker_client_->SetTrackerAddress(SocketAddress::IPToString(tracker_ip), tracker_port);
  app_->SetProxyAddress(tracker_);
  // Entries are used up to the first incomplete one; its bytes are dropped.
  std::vector<SocketAddress> servers;
  // Example: 20 bytes after the tracker give three entries of 6 bytes; the last 2 bytes are
  // ignored.
  while (packet->Remaining() >= kEntryBytes) {
    const uint32_t ip = packet->ReadIPv4();
    const uint16_t port = packet->ReadUInt16();
    if (ip == 0) {
      LOG(LS_ERROR) << "no cachesrv";
      break;
    }
    if (servers.size() >= kMaxCacheServers) {
      LOG(LS_WARNING) << "schedule client: cache-server list full, the rest of the answer dropped";
      break;
    }
    servers.emplace_back(ip, port);
  }
  StoreList(std::move(servers));
}

void CScheduleSrv::StoreList(std::vector<SocketAddress> servers) {
  // The key comes from the last request sent, which OnPacket has already tied to this sender.
  const ListKey key{server_key_, channel_id_};
  if (servers.empty()) {
    // An empty answer removes the list, so FirstCacheServer then reports none.
    lists_.erase(key);
    return;
  }
  CacheList& list = lists_[key];
  list.servers = std::move(servers);
  list.answered = ++answers_;
  // The counter only grows, so the just-stored list is never the one evicted; with 33 lists the
  // smallest answered value goes.
  if (lists_.size() <= kMaxCacheLists)
    return;
  auto oldest = std::min_element(lists_.begin(), lists_.end(), [](const auto& a, const auto& b) {
    return a.second.answered < b.second.answered;
  });
  lists_.erase(oldest);
}

std::optional<SocketAddress> CScheduleSrv::FirstCacheServer(const SocketAddress& schedule_server,
                                                            uint32_t channel_id) const {
  VOD_DCHECK_RUN_ON(&checker_);
  auto it = lists_.find({ServerKey(schedule_server), channel_id});
  if (it == lists_.end() || it->second.servers.empty())
    return std::nullopt;
  return it->second.servers.front();
}

std::vector<SocketAddress> CScheduleSrv::cache_servers(const SocketAddress& schedule_server,
                                                       uint32_t channel_id) const {
  auto it = lists_.find({ServerKey(schedule_server), channel_id});
  return it == lists_.end() ? std::vector<SocketAddress>() : it->second.servers;
}

void CScheduleSrv::UpdateCacheServer(const SocketAddress& address, uint16_t port) {
  VOD_DCHECK_RUN_ON(&checker_);
  // The redirect keeps the old IP and takes only the new port.
  const SocketAddress moved(address.ip(), port);
  for (auto& [key, list] : lists_) {
    std::vector<SocketAddress>& servers = list.servers;
    if (servers.empty())
      continue;
    // Example: [A:80, B:80] with UpdateCacheServer(B:80, 81) becomes [A:80, B:81], while A:80 with
    // port 81 becomes [A:81, B:80] in place.
    if (servers.front() == address) {
      servers.front() = moved;
      continue;
    }
    auto it = std::find(servers.begin(), servers.end(), address);
    if (it == servers.end())
      continue;
    servers.erase(it);
    servers.push_back(moved);
  }
}

void CScheduleSrv::RemoveCacheServer(const SocketAddress& address) {
  VOD_DCHECK_RUN_ON(&checker_);
  for (auto& [key, list] : lists_) {
    // Only the first matching entry per list is erased. A list emptied this way stays in lists_
    // but no longer stops Ask from sending for that channel.
    auto it = std::find(list.servers.begin(), list.servers.end(), address);
    if (it != list.servers.end())
      list.servers.erase(it);
  }
}

} // namespace vod
