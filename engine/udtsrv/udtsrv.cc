/*
 * Runs the UDT side of the P2P port. Init binds a listener over the raw channel's first socket,
 * builds one UDT epoll over the listener, the raw socket and an eventfd, and starts a loop thread
 * whose kMsgLoop pass accepts, reads, dispatches and sends, then posts itself again. Terminals
 * live in command_ and data_, keyed by address text and guarded by mutex_, which the loop, the
 * connect-work callbacks and callers such as SendPacket all take; callers that leave work for the
 * loop call Wake. Outgoing connects run on the connect work. Close tears everything down, loop
 * thread first.
 */
#include "engine/udtsrv/udtsrv.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <udt/udt.h>
#include <unistd.h>

#include "engine/app/app.h"
#include "engine/base/logging.h"
#include "engine/base/thread.h"
#include "engine/base/trafficmeter.h"
#include "engine/udtsrv/connectwork.h"
#include "engine/udtsrv/rawchannel.h"
#include "engine/udtsrv/rawdatagramcc.h"
#include "engine/wire/connectstrategy.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/myexception.h"
#include "engine/wire/packetpool.h"
#include "engine/wire/partnerpacketsink.h"
#include "engine/wire/peerbytebudget.h"
#include "engine/wire/proxysender.h"

namespace vod {
namespace {

// epoll_wait fails with this code when its wait ends with nothing ready; LoopPass takes that as a
// normal pass.
constexpr int kUdtErrTimeout = 6003;

// The port chosen by an earlier start in this process (0 at first): UDT may
// still be closing its socket on it.
std::atomic<uint16_t> g_previous_port{0};

std::vector<uint8_t> SerializeToBytes(const CMsgPacket& packet) {
  std::vector<uint8_t> bytes;
  bytes.reserve(packet.SerializedLength());
  packet.Serialize(&bytes);
  return bytes;
}

std::string AddressText(const SocketAddress& a) {
  return UDTTerminal::KeyOf(a);
}

} // namespace

// Carries a NAT_REPLY's re-key from DispatchLocked, which runs inside the terminal-map walk with
// mutex_ held, to OnRekey, which runs later as its own loop-thread message.
struct CUDTSrv::RekeyData : public MessageData {
  SocketAddress old_address;
  SocketAddress new_address;
  TerminalKind kind = TerminalKind::kCommand;
};

CUDTSrv::CUDTSrv(CVodApp* app, uint16_t first_port, TrafficMeter* meter)
    : app_(app), first_port_(first_port), meter_(meter),
      random_(static_cast<uint32_t>(std::time(nullptr))), scratch_(kRecvScratchBytes) {}

CUDTSrv::~CUDTSrv() {
  Close();
}

void CUDTSrv::ResetPreviousPortForTesting() {
  g_previous_port = 0;
}

uint16_t CUDTSrv::RandomPort(uint32_t r) {
  // Example: r = 5 gives 10005, r = 10000 gives 20000 and r = 20000 stays 20000, so every result
  // lies in 10000..32767 and is never 0.
  r &= 0x7FFF; // the generator's values run from 0 to 32767
  r %= 65535;
  return static_cast<uint16_t>(r < 10001 ? r + 10000 : r);
}

uint16_t CUDTSrv::NextCandidate(int attempt) {
  // The first attempt always tries the configured port; later attempts draw random ports.
  if (attempt == 0)
    return first_port_;
  return RandomPort(random_());
}

bool CUDTSrv::Init(Thread* main_thread) {
  // Once a listener exists, Init returns at once and keeps the first port.
  if (listener_ != -1)
    return true;
  main_thread_ = main_thread;
  stopping_ = false;
  // UDT is started once per Init and Close cleans it up, so a later Init starts it again.
  if (!udt_started_) {
    UDT::startup();
    udt_started_ = true;
  }
  ChoosePortAndBind();
  // Without a port the listener is -1 and listen reports it.
  if (UDT::listen(listener_, kListenBacklog) == UDT::ERROR) {
    LOG(LS_ERROR) << "listen: " << UDT::getlasterror_desc();
    return false;
  }
  std::printf("server is listening at port: %u\n", port_);
  std::fflush(stdout);

  // The endpoint stamps listener_id_, so it is made only after TryPort set it; it sends through
  // the raw channel's socket, which the channel keeps owning.
  raw_endpoint_ = std::make_unique<CRawDatagramCC>(raw_channel_->raw_fd(), listener_id_);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // CreateEpoll registers the eventfd, so it runs only when wake_fd_ is valid; a failed eventfd
  // reports the same "no epoll" error.
  epoll_ = wake_fd_ >= 0 ? CreateEpoll() : -1;
  if (epoll_ < 0) {
    LOG(LS_ERROR) << "network loop: no epoll";
    return false;
  }

  // All three callbacks run on the connect work's thread; AddConnectedTerminal and OnConnectFailed
  // take mutex_ themselves.
  connect_work_ = std::make_unique<CConnectWork>(
      [this](std::unique_ptr<UDTTerminal> t, std::vector<uint8_t> first) {
        AddConnectedTerminal(std::move(t), std::move(first));
      },
      [this](const std::string& target) { OnConnectFailed(target); },
      [this](UDTTerminal* t) { return MakeBoundSocket(t); });
  connect_work_->Start();

  // The loop thread starts last, after the epoll and connect work it uses exist; the kMsgLoop
  // posted here starts the pass that posts itself again.
  loop_thread_ = std::make_unique<Thread>();
  loop_thread_->Start();
  loop_thread_->Post(this, kMsgLoop);
  return true;
}

bool CUDTSrv::ChoosePortAndBind() {
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    const uint16_t candidate = NextCandidate(attempt);
    // Port 0 and the previous start's port are skipped without a bind, but each still uses up one
    // of the kPortAttempts tries.
    if (candidate == 0 || candidate == g_previous_port.load())
      continue;
    if (TryPort(candidate))
      return true;
  }
  return false;
}

bool CUDTSrv::TryPort(uint16_t port) {
  const std::string text = std::to_string(port);
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* local = nullptr;
  // The resolved address is freed unused: this only checks that the port text resolves.
  if (::getaddrinfo(nullptr, text.c_str(), &hints, &local) != 0) {
    LOG(LS_ERROR) << "illegal port number or port is busy.\n";
    return false;
  }
  ::freeaddrinfo(local);

  std::string error;
  std::unique_ptr<CRawChannel> channel = CRawChannel::Open(port, &error);
  if (!channel) {
    LOG(LS_ERROR) << "bind: " << error;
    return false;
  }
  // A listener that does not block makes accept return INVALID_SOCK at once when no connection is
  // queued, which AcceptOne relies on.
  const UDTSOCKET listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
  const bool no = false;
  UDT::setsockopt(listener, 0, UDT_SNDSYN, &no, sizeof(no));
  UDT::setsockopt(listener, 0, UDT_RCVSYN, &no, sizeof(no));
  // From here the UDP socket is closed by hand when bind2 fails; on success UDT holds it.
  const int udp = channel->TakeUdtSocket();
  if (UDT::bind2(listener, udp) == UDT::ERROR) {
    LOG(LS_ERROR) << "bind: " << UDT::getlasterror_desc();
    UDT::close(listener);
    ::close(udp);
    return false;
  }
  // UDT's receive thread wakes at its socket's receive time-out even when
  // nothing arrives (UDT sets 10 ms). It looks at a connection's timers no
  // more than every 100 ms anyway, and resends handshakes every 250 ms, so a
  // longer wait changes nothing but the idle wake-ups.
  const timeval receive_wait{0, kUdtReceiveWaitMs * 1000};
  // A failure only costs idle wake-ups, so it is logged and the port is kept.
  if (::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &receive_wait, sizeof(receive_wait)) != 0)
    LOG_ERRNO(LS_WARNING) << "UDT receive time-out";
  listener_ = listener;
  listener_id_ = static_cast<uint32_t>(listener);
  port_ = port;
  port_text_ = text;
  raw_channel_ = std::move(channel);
  // Recorded so that the next start in this process skips this port while UDT may still be closing
  // it.
  g_previous_port = port;
  app_->SetUdtListenPort(text);
  return true;
}

void CUDTSrv::Close() {
  // stopping_ and Wake come first so that a pass blocked in poll or epoll_wait returns, sees
  // stopping_ and posts no further kMsgLoop.
  stopping_ = true;
  Wake();
  if (loop_thread_) {
    loop_thread_->Clear(this);
    loop_thread_->Stop();
    // The second Clear drops any message posted to this handler while the thread was being
    // stopped.
    loop_thread_->Clear(this);
    loop_thread_.reset();
  }
  if (listener_ != -1) {
    UDT::close(listener_);
    listener_ = -1;
  }
  // The maps are swapped out under the lock and destroyed outside it, so closing sockets never
  // holds mutex_.
  TerminalMap command, data;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    command.swap(command_);
    data.swap(data_);
  }
  command.clear(); // closes the sockets
  data.clear();
  // The connect work stops after the maps are emptied; a terminal it still delivers is dropped by
  // AddConnectedTerminal, which sees stopping_.
  if (connect_work_) {
    connect_work_->Stop();
    connect_work_.reset();
  }
  // The epoll is released only after the loop thread is gone, since LoopPass waits on it.
  if (epoll_ >= 0) {
    UDT::epoll_release(epoll_);
    epoll_ = -1;
  }
  if (const int fd = wake_fd_.exchange(-1); fd >= 0)
    ::close(fd);
  // The raw endpoint goes before the channel, because it writes to the channel's socket without
  // owning it.
  raw_endpoint_.reset();
  raw_channel_.reset();
  if (udt_started_) {
    UDT::cleanup();
    udt_started_ = false;
  }
  port_ = 0;
  port_text_.clear();
  listener_id_ = 0;
}

CRawDatagramCC* CUDTSrv::raw_endpoint() {
  return raw_endpoint_.get();
}

void CUDTSrv::SetPartnerSink(CPartnerPacketSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  partner_ = sink;
}

void CUDTSrv::SetProxySender(CProxySender* sender) {
  std::lock_guard<std::mutex> lock(proxy_mutex_);
  proxy_ = sender;
}

void CUDTSrv::OnMessage(Message* msg) {
  switch (msg->message_id) {
  case kMsgLoop:
    LoopPass();
    // The pass posts itself again, so the loop runs until Close sets stopping_ or drops the
    // thread.
    if (!stopping_ && loop_thread_)
      loop_thread_->Post(this, kMsgLoop);
    break;
  case kMsgRemoveClient: {
    auto* data = static_cast<TypedMessageData<std::string>*>(msg->data.get());
    std::lock_guard<std::mutex> lock(mutex_);
    // A removal asked for through RemoveClient passes false, so the partner sink is not asked to
    // remove the link again.
    RemoveClientLocked(data->data(), false);
    break;
  }
  case kMsgRekey:
    OnRekey(*static_cast<RekeyData*>(msg->data.get()));
    break;
  default:
    break;
  }
}

// ---- Network loop --------------------------------------------------------

void CUDTSrv::LoopPass() {
  if (stopping_ || listener_ == -1 || epoll_ < 0)
    return;
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every pass first registers each live terminal, so a new or re-keyed terminal and any change
    // in queued output take effect before the wait.
    WatchTerminalsLocked();
    idle = command_.empty() && data_.empty();
  }
  // UDT's own wait wakes this thread every 10 ms. With no connection to
  // serve, wait on our own sockets instead (a caller's request comes through
  // the eventfd) and only look at the listener's accept queue between.
  if (idle)
    WaitWhileIdle();
  std::set<UDTSOCKET> readable;
  std::set<UDTSOCKET> writable;
  std::set<SYSSOCKET> system;
  const int n =
      UDT::epoll_wait(epoll_, &readable, &writable, idle ? 0 : kWaitTimeoutMs, &system, nullptr);
  if (stopping_)
    return;
  bool active = false;
  if (n == UDT::ERROR) {
    const int code = UDT::getlasterror_code();
    // Any other error rebuilds the epoll under the lock and pauses briefly before the next pass.
    if (code != kUdtErrTimeout) {
      LOG(LS_WARNING) << "epoll_wait: " << UDT::getlasterror_desc();
      std::lock_guard<std::mutex> lock(mutex_);
      RebuildEpollLocked();
      // An epoll that keeps failing must not make the loop spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else {
    const int wake_fd = wake_fd_.load();
    if (system.count(wake_fd) != 0) {
      uint64_t count = 0;
      // Reading the eventfd resets its counter; a wake-up counts as activity.
      active = ::read(wake_fd, &count, sizeof(count)) > 0;
    }
    // Drain runs outside mutex_, so a receiver that queues datagrams never waits on the terminal
    // maps.
    if (system.count(raw_channel_->raw_fd()) != 0)
      active = raw_channel_->Drain(raw_endpoint_.get()) > 0 || active;
    // At most one queued connection is accepted per pass; the next pass or the periodic probe
    // takes the rest.
    if (readable.count(listener_) != 0)
      active = AcceptOne() || active;
    std::lock_guard<std::mutex> lock(mutex_);
    active = ServiceTerminalsLocked(readable) || active;
    EnforceBudgetLocked();
    // From here readable also holds the writable sockets, so both are checked for sockets that
    // belong to no terminal.
    readable.insert(writable.begin(), writable.end());
    // idle_wakeups_ counts passes in a row that did nothing; reaching kMaxIdleWakeups means epoll
    // keeps waking the loop for readiness nothing consumes, and the epoll is rebuilt.
    idle_wakeups_ = active ? 0 : idle_wakeups_ + 1;
    if (StrangersPersistLocked(readable) || idle_wakeups_ >= kMaxIdleWakeups) {
      LOG(LS_WARNING) << "UDT epoll reports what is not there: rebuilt";
      RebuildEpollLocked();
    }
  }
  // Liveness and queued connections that UDT's epoll may not report: once
  // a second, whether the loop was idle or busy.
  const auto now = std::chrono::steady_clock::now();
  if (now - last_probe_ >= std::chrono::milliseconds(kWaitTimeoutMs)) {
    // last_probe_ is read and set only on the loop thread.
    last_probe_ = now;
    AcceptOne();
    std::lock_guard<std::mutex> lock(mutex_);
    ProbeAllLocked();
  }
}

void CUDTSrv::WaitWhileIdle() {
  // Waits at most kIdleWaitMs for a raw datagram or a wake-up; which one fired is not checked,
  // because the epoll_wait that follows finds it.
  pollfd fds[2] = {{raw_channel_->raw_fd(), POLLIN, 0}, {wake_fd_.load(), POLLIN, 0}};
  ::poll(fds, 2, kIdleWaitMs);
}

void CUDTSrv::Wake() {
  const int fd = wake_fd_.load();
  const uint64_t one = 1;
  // EAGAIN means the eventfd counter is at its limit, so a wake-up is pending anyway.
  if (fd >= 0 && ::write(fd, &one, sizeof(one)) < 0 && errno != EAGAIN)
    LOG_ERRNO(LS_WARNING) << "network loop wake-up";
}

int CUDTSrv::CreateEpoll() {
  const int epoll = UDT::epoll_create();
  if (epoll < 0) {
    LOG(LS_ERROR) << "epoll_create: " << UDT::getlasterror_desc();
    return -1;
  }
  const int in = UDT_EPOLL_IN;
  // A new epoll holds only the listener, the raw socket and the eventfd; WatchTerminalsLocked adds
  // the terminals.
  if (UDT::epoll_add_usock(epoll, listener_, &in) == UDT::ERROR ||
      UDT::epoll_add_ssock(epoll, raw_channel_->raw_fd(), &in) == UDT::ERROR ||
      UDT::epoll_add_ssock(epoll, wake_fd_.load(), &in) == UDT::ERROR) {
    LOG(LS_ERROR) << "epoll: " << UDT::getlasterror_desc();
    UDT::epoll_release(epoll);
    return -1;
  }
  return epoll;
}

void CUDTSrv::RebuildEpollLocked() {
  const int fresh = CreateEpoll();
  if (fresh < 0)
    return; // keep the old one
  for (TerminalMap* map : {&command_, &data_}) {
    for (auto& [key, terminal] : *map)
      terminal->ForgetWatch(); // WatchTerminalsLocked adds them again
  }
  // The old epoll is released only after the new one exists; strangers seen under it mean nothing
  // in the new one.
  UDT::epoll_release(epoll_);
  epoll_ = fresh;
  idle_wakeups_ = 0;
  strangers_.clear();
  // Readiness that arrived before the new epoll watched the listener.
  Wake();
}

void CUDTSrv::WatchTerminalsLocked() {
  // Keys are collected and removed after the walk, because erasing during the walk would break the
  // map iteration.
  std::set<std::string> dead;
  for (TerminalMap* map : {&command_, &data_}) {
    for (auto& [key, terminal] : *map) {
      if (terminal->pending())
        continue;
      // Output is watched only while UDT's buffer refused bytes: a socket
      // with room is always writable and would wake the loop for nothing.
      const int events = UDT_EPOLL_IN | (terminal->queued_output() > 0 ? UDT_EPOLL_OUT : 0);
      // Watch returns at once when nothing changed, so an unchanged terminal costs no UDT call.
      if (!terminal->Watch(epoll_, events))
        dead.insert(key); // UDT no longer knows the socket
    }
  }
  for (const std::string& key : dead)
    RemoveClientLocked(key, true);
}

bool CUDTSrv::StrangersPersistLocked(const std::set<int>& reported) {
  // The listener counts as ours; the raw socket and the eventfd are system sockets and never reach
  // these sets.
  std::set<int> ours = {listener_};
  for (const TerminalMap* map : {&command_, &data_}) {
    for (const auto& [key, terminal] : *map) {
      if (!terminal->pending())
        ours.insert(terminal->socket());
    }
  }
  // A socket closed by another thread in the meantime shows up once; one
  // reported again is a readiness UDT will never clear.
  std::set<int> strangers;
  bool repeated = false;
  for (int s : reported) {
    if (ours.count(s) != 0)
      continue;
    strangers.insert(s);
    // Example: socket 7 reported on one pass is remembered; reported again on the next, it makes
    // this return true. Only the last pass's strangers are kept, so a pass without it forgets it.
    repeated = repeated || strangers_.count(s) != 0;
  }
  strangers_.swap(strangers);
  return repeated;
}

void CUDTSrv::EnforceBudgetLocked() {
  CPeerByteBudget* budget = budget_.load();
  if (budget == nullptr)
    return;
  // Each round counts again from scratch, since removing an address lowers the total. Example:
  // three addresses holding 10, 50 and 20 bytes over budget lose the 50-byte one first.
  for (;;) {
    size_t held = 0;
    std::map<std::string, size_t> by_address;
    for (const TerminalMap* map : {&command_, &data_}) {
      for (const auto& [key, terminal] : *map) {
        const size_t bytes = terminal->buffered_input() + terminal->queued_output();
        held += bytes;
        // An address's command and data bytes are summed, matching RemoveClientLocked, which drops
        // both of its terminals together.
        by_address[key] += bytes;
      }
    }
    budget->Set(PeerTransport::kUdt, held);
    // Stopping at held == 0 ends the loop when no removal can lower the total, and keeps
    // max_element off an empty map.
    if (!budget->Over() || held == 0)
      return;
    auto heaviest =
        std::max_element(by_address.begin(), by_address.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    LOG(LS_WARNING) << "peer buffers over budget (" << budget->total() << " bytes): dropping "
                    << heaviest->first << " holding " << heaviest->second;
    RemoveClientLocked(heaviest->first, true);
  }
}

void CUDTSrv::ProbeAllLocked() {
  std::set<std::string> dead; // an address once, whichever of its terminals died
  for (const TerminalMap* map : {&command_, &data_}) {
    for (const auto& [key, terminal] : *map) {
      // Pending terminals have no socket to probe and are kept.
      if (!terminal->pending() && !terminal->IsLive())
        dead.insert(key);
    }
  }
  for (const std::string& key : dead)
    RemoveClientLocked(key, true);
}

bool CUDTSrv::ServiceTerminalsLocked(const std::set<int>& readable) {
  bool active = false;
  std::set<std::string> failed; // an address once, whichever of its terminals failed
  for (TerminalMap* map : {&command_, &data_}) {
    for (auto& [key, terminal] : *map) {
      if (terminal->pending())
        continue;
      if (readable.count(terminal->socket()) != 0) {
        uint64_t received = 0;
        if (!ReceiveLocked(terminal.get(), &received)) {
          failed.insert(key);
          continue;
        }
        if (received > 0)
          active = true;
        else // reported readable with nothing to read: make UDT look again
          terminal->Watch(epoll_, terminal->watched_events(), true);
      }
      // Output is tried on every pass, whether or not epoll reported the socket writable, so bytes
      // another thread queued go out on the next pass.
      if (terminal->queued_output() > 0) {
        uint64_t sent = 0;
        const TerminalIo io = terminal->Send(&sent);
        if (sent > 0) {
          if (meter_ != nullptr)
            meter_->CountSent(sent);
          active = true;
        }
        // A failed send still counts any bytes that went out before it.
        if (io == TerminalIo::kFailed)
          failed.insert(key);
      }
    }
  }
  // Failed addresses are removed after the walk, since removal erases from the maps being walked.
  for (const std::string& key : failed)
    RemoveClientLocked(key, true);
  return active;
}

bool CUDTSrv::ReceiveLocked(UDTTerminal* terminal, uint64_t* total) {
  // full starts true so that at least one read runs; extracting after each read keeps the buffered
  // input bounded before the next read.
  bool full = true;
  while (full) {
    uint64_t received = 0;
    if (terminal->ReceiveOnce(scratch_, &received, &full) == TerminalIo::kFailed)
      return false;
    if (received > 0 && meter_ != nullptr)
      meter_->CountReceived(received);
    *total += received;
    ExtractLocked(terminal);
  }
  return true;
}

void CUDTSrv::ExtractLocked(UDTTerminal* terminal) {
  const bool cut = terminal->ExtractPackets(
      [&](PacketPtr packet) { DispatchLocked(terminal, std::move(packet)); });
  if (cut)
    LOG(LS_INFO) << "******Recv data error******";
}

void CUDTSrv::DispatchLocked(UDTTerminal* terminal, PacketPtr packet) {
  try {
    // Peer-protocol packets go to the partner sink, tagged with the terminal's address key; with
    // no sink they are dropped.
    if (packet->protocol() == kProtoPeer) {
      if (partner_ != nullptr)
        partner_->OnPacket(std::move(packet), terminal->key(), kLinkTransportUdt);
      return;
    }
    // The re-key is posted rather than done here, because this runs inside the terminal-map walk
    // with mutex_ held, and re-keying moves terminals between map entries.
    if (packet->protocol() == kProtoNat && packet->type() == NAT_REPLY) {
      LOG(LS_INFO) << "■■■RECV: NAT_REPLY from PARTNER " << terminal->key();
      auto data = std::make_unique<RekeyData>();
      data->old_address = terminal->peer();
      data->new_address = AnnouncedAddress(packet.get(), app_->own_address());
      data->kind = terminal->kind();
      if (loop_thread_)
        loop_thread_->Post(this, kMsgRekey, std::move(data));
    }
  } catch (const std::exception&) {
    LOG(LS_ERROR) << "(VOD)RECV UDT PACKET ERROR！";
  }
}

SocketAddress CUDTSrv::AnnouncedAddress(CMsgPacket* nat_reply, const CPeerAddrInfo& own) {
  const CPeerAddrInfo sender = nat_reply->ReadPeerAddrInfo();
  // Example: a sender whose global IP equals ours is reached at its local address; any other
  // sender at its global one.
  return sender.global.ip() != own.global.ip() ? sender.global : sender.local;
}

void CUDTSrv::RemoveClientLocked(const std::string& key, bool failure_path) {
  const char* where = failure_path ? "(RemoveClient): " : "(OnRemoveClient): ";
  // Erasing from both maps drops an address's command and data connections together; destroying
  // each terminal closes its socket.
  if (command_.erase(key) != 0)
    LOG(LS_INFO) << "Remove a CMD UDTTerminal" << where << key;
  if (data_.erase(key) != 0)
    LOG(LS_INFO) << "Remove a DATA UDTTerminal" << where << key;
  // Only removals found here are reported to the partner sink.
  if (failure_path && partner_ != nullptr)
    partner_->RequestRemoveLink(key, false);
}

void CUDTSrv::RemoveClient(const std::string& address_text) {
  // With no loop thread the request is dropped; otherwise the removal runs on the loop thread
  // under mutex_, and Wake makes a waiting pass end so that it runs soon.
  if (loop_thread_) {
    loop_thread_->Post(this, kMsgRemoveClient,
                       std::make_unique<TypedMessageData<std::string>>(address_text));
    Wake();
  }
}

// ---- Accept and add --------------------------------------------------------

bool CUDTSrv::AcceptOne() {
  sockaddr_storage storage{};
  int length = 128;
  // The listener does not block, so INVALID_SOCK here most often means no connection is queued.
  const UDTSOCKET s = UDT::accept(listener_, reinterpret_cast<sockaddr*>(&storage), &length);
  if (s == UDT::INVALID_SOCK)
    return false;
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  // A connection that is not IPv4, or whose address cannot be printed, is closed; true still
  // reports that the loop did something.
  if (storage.ss_family != AF_INET ||
      ::getnameinfo(reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length), host,
                    sizeof(host), service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    UDT::close(s);
    return true;
  }
  std::printf("new connection: %s:%s\n", host, service);
  std::fflush(stdout);
  SocketAddress peer;
  peer.FromSockAddr(*reinterpret_cast<const sockaddr_in*>(&storage));
  const std::string key = UDTTerminal::KeyOf(peer);

  std::lock_guard<std::mutex> lock(mutex_);
  auto fresh = [&](TerminalKind kind) {
    auto t = std::make_unique<UDTTerminal>(peer, kind);
    t->AdoptSocket(s);
    return t;
  };
  auto cmd = command_.find(key);
  auto data = data_.find(key);
  // The cap applies only while this address lacks a command or data terminal. Example: with
  // max_terminals_ 4 and four terminals held, a new address is refused.
  if ((cmd == command_.end() || data == data_.end()) &&
      command_.size() + data_.size() >= max_terminals_) {
    UDT::close(s);
    LOG(LS_WARNING) << "refused a connection from " << key << ": " << max_terminals_
                    << " connections already";
    return true;
  }
  // The first connection from an address becomes its command terminal, and one that is not live is
  // replaced; a pending one adopts the socket instead.
  if (cmd == command_.end() || !cmd->second->IsLive()) {
    if (cmd != command_.end() && cmd->second->pending())
      cmd->second->AdoptSocket(s); // a pending terminal keeps its queued bytes
    else
      command_[key] = fresh(TerminalKind::kCommand);
    LOG(LS_INFO) << "Accept a CMD UDTTerminal: " << key;
    return true;
  }
  // A further connection while both the command and the data terminal are live is closed.
  if (data != data_.end() && data->second->IsLive()) {
    UDT::close(s);
    LOG(LS_INFO) << "●Reject accepting a UDTTerminal●";
    return true;
  }
  if (data != data_.end() && data->second->pending())
    data->second->AdoptSocket(s);
  else
    data_[key] = fresh(TerminalKind::kData);
  LOG(LS_INFO) << "Accept a DATA UDTTerminal: " << key;
  return true;
}

void CUDTSrv::AddConnectedTerminal(std::unique_ptr<UDTTerminal> terminal,
                                   std::vector<uint8_t> first) {
  // The first bytes are queued before the lock, ahead of anything moved in from a pending
  // terminal.
  terminal->AppendOutput(first);
  const std::string key = terminal->key();
  std::lock_guard<std::mutex> lock(mutex_);
  // After Close has begun, the terminal is dropped here and its destructor closes the socket.
  if (stopping_)
    return;
  // A pending terminal never had a connection, so its queued bytes are whole
  // packets and follow the new connection's first bytes instead of being lost.
  auto install = [&](TerminalMap& map, TerminalKind kind) {
    auto slot = map.find(key);
    if (slot != map.end() && slot->second->pending())
      terminal->TakeOutputOf(slot->second.get());
    terminal->set_kind(kind);
    map[key] = std::move(terminal);
  };
  auto cmd = command_.find(key);
  // Same order as AcceptOne: the command slot is filled first, the data slot only when a live
  // command terminal exists.
  if (cmd == command_.end() || !cmd->second->IsLive()) {
    install(command_, TerminalKind::kCommand);
    LOG(LS_INFO) << "Add a CMD UDTTerminal: " << key;
    Wake(); // the loop watches the new socket and sends its first bytes
    return;
  }
  auto data = data_.find(key);
  if (data != data_.end() && data->second->IsLive()) {
    LOG(LS_INFO) << "◆Reject Adding a UDTTerminal◆";
    return; // the terminal closes its socket
  }
  install(data_, TerminalKind::kData);
  LOG(LS_INFO) << "Add a DATA UDTTerminal: " << key;
  Wake();
}

void CUDTSrv::OnConnectFailed(const std::string& target_text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed connect asks the partner sink to remove its link, passing true where removals found
  // by the loop pass false.
  if (partner_ != nullptr)
    partner_->RequestRemoveLink(target_text, true);
}

// ---- Re-keying after NAT_REPLY ---------------------------------------------

void CUDTSrv::OnRekey(const RekeyData& rekey) {
  // Runs on the loop thread as its own message, outside any terminal-map walk, so it may move
  // terminals between keys.
  if (rekey.old_address == rekey.new_address)
    return;
  // An announcement is only a claim. A NAT may give the connection another
  // port, never another host: a claim naming another IP would let any peer
  // take the bytes queued for someone else, so the connection keeps the
  // address it came from.
  if (rekey.old_address.ip() != rekey.new_address.ip()) {
    LOG(LS_WARNING) << "Keep " << UDTTerminal::KeyOf(rekey.old_address)
                    << " index: " << UDTTerminal::KeyOf(rekey.new_address) << " is another host";
    return;
  }
  const std::string old_key = UDTTerminal::KeyOf(rekey.old_address);
  const std::string new_key = UDTTerminal::KeyOf(rekey.new_address);
  // The connect-work lock is taken and released before the server lock.
  std::vector<uint8_t> copied;
  // The bytes queued for a connect towards the new address are copied, for use when no terminal
  // holds that key.
  if (connect_work_) {
    if (auto bytes = connect_work_->FirstBytesFor(rekey.new_address))
      copied = std::move(*bytes);
  }
  LOG(LS_INFO) << "Start to change " << old_key << " index to " << new_key;

  std::lock_guard<std::mutex> lock(mutex_);
  TerminalMap& own_map = MapOf(rekey.kind);
  auto it = own_map.find(old_key);
  if (it == own_map.end())
    return;
  // The terminal leaves its map before it is placed, so the in-use case below must put it back
  // under the old key.
  std::unique_ptr<UDTTerminal> terminal = std::move(it->second);
  own_map.erase(it);
  terminal->SetPeer(rekey.new_address);

  // A terminal already under the new key gives its queued output to the moved one, behind the
  // moved one's own; otherwise the copied connect bytes are appended. The old entry is then
  // replaced and destroyed.
  auto place = [&](TerminalMap& map, TerminalKind kind, const char* log_text) {
    auto slot = map.find(new_key);
    if (slot != map.end())
      terminal->TakeOutputOf(slot->second.get());
    else
      terminal->AppendOutput(copied);
    terminal->set_kind(kind);
    map[new_key] = std::move(terminal);
    LOG(LS_INFO) << log_text << old_key << " index to " << new_key;
    if (partner_ != nullptr)
      partner_->OnRekey(old_key, rekey.new_address); // the link follows its connection
  };
  // Placement order: an empty command slot, then a pending command slot with queued bytes, then
  // the same two for data; only when these fail does the terminal try its own kind's map.
  auto cmd = command_.find(new_key);
  if (cmd == command_.end()) {
    place(command_, TerminalKind::kCommand, "Change CMD index1: ");
    return;
  }
  if (cmd->second->pending() && cmd->second->queued_output() > 0) {
    place(command_, TerminalKind::kCommand, "Change CMD index2: ");
    return;
  }
  auto data = data_.find(new_key);
  if (data == data_.end()) {
    place(data_, TerminalKind::kData, "Change DATA index1: ");
    return;
  }
  if (data->second->pending() && data->second->queued_output() > 0) {
    place(data_, TerminalKind::kData, "Change DATA index2: ");
    return;
  }
  TerminalMap& target_map = MapOf(terminal->kind());
  auto slot = target_map.find(new_key);
  // A live connection under the new key is never displaced: the terminal returns to its old key
  // and the partner sink is not told.
  if (slot != target_map.end() && slot->second->IsLive()) {
    // A peer's announcement never closes another live connection: the
    // terminal stays under the address it connected from.
    LOG(LS_WARNING) << "Keep " << old_key << " index: " << new_key << " is in use";
    terminal->SetPeer(rekey.old_address);
    own_map[old_key] = std::move(terminal);
    return;
  }
  target_map[new_key] = std::move(terminal);
  if (partner_ != nullptr)
    partner_->OnRekey(old_key, rekey.new_address);
}

// ---- Sending and connection set-up -------------------------------------------

bool CUDTSrv::SendPacket(const CMsgPacket& packet, const CPeerAddrInfo& partner) {
  const CPeerAddrInfo own = app_->own_address();
  const SocketAddress target = ConnectTarget(own, partner);
  // Only peer-protocol packets of a data-connection type use the data terminal; every other packet
  // uses the command terminal.
  const bool data_kind = packet.protocol() == kProtoPeer && IsDataConnectionType(packet.type());
  const TerminalKind kind = data_kind ? TerminalKind::kData : TerminalKind::kCommand;
  std::vector<uint8_t> bytes = SerializeToBytes(packet);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    TerminalMap& map = MapOf(kind);
    auto it = map.find(UDTTerminal::KeyOf(target));
    // An existing terminal, pending or live, takes the bytes; true means they were queued, not
    // that they were sent.
    if (it != map.end()) {
      if (SendNowLocked(it->second.get(), bytes))
        Wake();
      return true;
    }
  }
  // With no terminal, only PEER_JOIN and PEER_DATA_LINK start a connection; any other packet
  // returns false.
  if (packet.protocol() == kProtoPeer &&
      (packet.type() == PEER_JOIN || packet.type() == PEER_DATA_LINK))
    return StartConnect(own, partner, std::move(bytes), kind);
  return false;
}

bool CUDTSrv::StartConnect(const CPeerAddrInfo& own, const CPeerAddrInfo& partner,
                           std::vector<uint8_t> first_bytes, TerminalKind kind) {
  const ConnectPlan plan = PlanConnect(own, partner);
  // One work per target: a second request while a connect is under way returns false.
  if (!connect_work_ || connect_work_->HasWork(plan.target))
    return false;
  LOG(LS_INFO) << "peer address information: " << partner.ToString();
  const std::string target_text = AddressText(plan.target);
  switch (plan.row) {
  case ConnectRow::kRankedWait:
  // Both wait rows ask the partner, through the proxy, to connect to us, and park the bytes in a
  // pending terminal that AcceptOne fills when the partner's connection arrives.
  case ConnectRow::kReverseWait: {
    PacketPtr request = BuildNatConnectRequest(partner.global.ip(), partner.global.port(), own);
    LOG(LS_INFO) << "******Notify " << AddressText(partner.global) << " to connect";
    LOG(LS_INFO) << "******Address of the proxy is: " << AddressText(partner.proxy);
    SendToProxy(*request, partner.proxy);
    WaitForPeer(plan.target, first_bytes, kind);
    if (plan.row == ConnectRow::kRankedWait)
      LOG(LS_INFO) << "○LocalAddr " << own.ToString() << " > ○PartnerAddr " << partner.ToString();
    return true;
  }
  case ConnectRow::kRankedConnect:
    LOG(LS_INFO) << "★connect(1) to " << target_text << " for accepting";
    return StartPlainConnect(plan.target, std::move(first_bytes), kind);
  case ConnectRow::kOpenPartnerConnect:
    LOG(LS_INFO) << "★connect(2) to " << target_text << " for accepting";
    return StartPlainConnect(plan.target, std::move(first_bytes), kind);
  // The notify goes through the proxy while the connect starts at once from this side.
  case ConnectRow::kPunch: {
    PacketPtr notify = BuildNatNotify(partner.global.ip(), partner.global.port());
    LOG(LS_INFO) << "******Notification: " << AddressText(partner.global);
    LOG(LS_INFO) << "******Address of the proxy is: " << AddressText(partner.proxy);
    SendToProxy(*notify, partner.proxy);
    LOG(LS_INFO) << "▲connect to " << target_text << " by bunching";
    return StartPlainConnect(plan.target, std::move(first_bytes), kind);
  }
  }
  return false;
}

bool CUDTSrv::EnsureConnection(const CMsgPacket& packet, const SocketAddress& address) {
  const std::string key = UDTTerminal::KeyOf(address);
  bool command_live = false;
  bool data_live = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto cmd = command_.find(key);
    command_live = cmd != command_.end() && cmd->second->IsLive();
    auto data = data_.find(key);
    data_live = data != data_.end() && data->second->IsLive();
  }
  if (command_live && data_live)
    return true;
  LOG(LS_INFO) << "connect to " << key << " vod local port is: " << port_text_;
  // The missing kind is connected: data when only the command terminal is live, command otherwise,
  // including when only data is live.
  const TerminalKind kind = command_live ? TerminalKind::kData : TerminalKind::kCommand;
  return StartPlainConnect(address, SerializeToBytes(packet), kind);
}

void CUDTSrv::WaitForPeer(const SocketAddress& address, std::span<const uint8_t> first_bytes,
                          TerminalKind kind) {
  const std::string key = UDTTerminal::KeyOf(address);
  std::lock_guard<std::mutex> lock(mutex_);
  TerminalMap& map = MapOf(kind);
  auto it = map.find(key);
  // A pending terminal is made only when none exists; an existing one, pending or live, keeps its
  // slot and gets the bytes appended.
  if (it == map.end())
    it = map.emplace(key, std::make_unique<UDTTerminal>(address, kind)).first;
  if (SendNowLocked(it->second.get(), first_bytes))
    Wake();
}

bool CUDTSrv::SendNowLocked(UDTTerminal* terminal, std::span<const uint8_t> bytes) {
  terminal->AppendOutput(bytes);
  if (terminal->pending())
    return false; // they go once the peer's connection is accepted into it
  // Straight into UDT's buffer when it has room, in order behind whatever
  // still waits, so that a request never waits for the loop to wake.
  uint64_t sent = 0;
  const TerminalIo io = terminal->Send(&sent);
  if (sent > 0 && meter_ != nullptr)
    meter_->CountSent(sent);
  // True tells the caller to Wake the loop: bytes remain for it to send when UDT has room, or the
  // send failed.
  return io == TerminalIo::kFailed || terminal->queued_output() > 0;
}

bool CUDTSrv::StartPlainConnect(const SocketAddress& target, std::vector<uint8_t> first_bytes,
                                TerminalKind kind) {
  if (!connect_work_ || target.IsAnyIP() || target.port() == 0)
    return false;
  auto terminal = std::make_unique<UDTTerminal>(target, kind);
  // Only a failure to resolve the local port stops here; a socket that could not bind is still
  // queued, and the connect work reads bound() to decide whether a time-out is retried.
  if (MakeBoundSocket(terminal.get()) == UDTTerminal::kNoSocket && !terminal->bound())
    return false;
  return connect_work_->Queue(std::move(terminal), std::move(first_bytes));
}

int CUDTSrv::MakeBoundSocket(UDTTerminal* terminal) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* local = nullptr;
  // port_text_ is empty before a port is bound and after Close, so no connect starts then.
  if (port_text_.empty() || ::getaddrinfo(nullptr, port_text_.c_str(), &hints, &local) != 0) {
    LOG(LS_ERROR) << "incorrect network address.";
    return UDTTerminal::kNoSocket;
  }
  const UDTSOCKET s = UDT::socket(AF_INET, SOCK_STREAM, 0);
  // Blocking receive for the connect itself, which must report its time-out;
  // the connect work makes the socket non-blocking once connected.
  const bool no = false;
  const bool yes = true;
  UDT::setsockopt(s, 0, UDT_SNDSYN, &no, sizeof(no));
  UDT::setsockopt(s, 0, UDT_RCVSYN, &yes, sizeof(yes));
  const linger no_linger{0, 0};
  UDT::setsockopt(s, 0, UDT_LINGER, &no_linger, sizeof(no_linger));
  // Binding to port_text_, the listener's port, makes the connect leave from the P2P port; when
  // that fails the socket is kept unbound.
  const bool bound =
      UDT::bind(s, local->ai_addr, static_cast<int>(local->ai_addrlen)) != UDT::ERROR;
  ::freeaddrinfo(local);
  terminal->SetRawSocket(s);
  terminal->set_bound(bound);
  if (!bound)
    LOG(LS_ERROR) << "bind: " << UDT::getlasterror_desc();
  return s;
}

bool CUDTSrv::SendToProxy(const CMsgPacket& packet, const SocketAddress& proxy) {
  // The proxy has its own lock, so a proxy send never waits on mutex_.
  std::lock_guard<std::mutex> lock(proxy_mutex_);
  return proxy_ != nullptr && proxy_->SendTo(packet, proxy);
}

// ---- Test views ----------------------------------------------------------------

std::optional<CUDTSrv::TerminalState>
CUDTSrv::TerminalStateForTesting(const std::string& address_text, TerminalKind kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  TerminalMap& map = MapOf(kind);
  auto it = map.find(address_text);
  if (it == map.end())
    return std::nullopt;
  TerminalState state;
  state.pending = it->second->pending();
  // IsLive calls perfmon, which also clears that socket's counters.
  state.live = it->second->IsLive();
  state.queued_output = it->second->queued_output();
  state.buffered_input = it->second->buffered_input();
  return state;
}

size_t CUDTSrv::TerminalCountForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return command_.size() + data_.size();
}

size_t CUDTSrv::ConnectWorkCountForTesting() {
  // The connect work counts under its own lock, so mutex_ is not taken here.
  return connect_work_ ? connect_work_->size() : 0;
}

} // namespace vod
