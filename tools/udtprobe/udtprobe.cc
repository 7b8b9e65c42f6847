/*
 * Runs a UDT server and a tracker client on one engine thread and exposes them through line
 * commands, printing every reply and event as a line starting with "@ ". Start builds the thread,
 * the UDT server, the TCP client manager and the tracker client, registers the probe as the sink
 * for partner packets and peer lists, and starts the thread; Stop tears this down again. Handle
 * parses one command and sends packets through the UDT server. The sink callbacks count traffic in
 * atomic counters and print events, and the mutex in Print keeps lines from Handle and from the
 * callbacks whole.
 */
#include "tools/udtprobe/udtprobe.h"

#include <sstream>
#include <vector>

#include "engine/app/app.h"
#include "engine/base/settings.h"
#include "engine/base/thread.h"
#include "engine/core/p2p/trkclient.h"
#include "engine/tcpsrv/tcpclientmgr.h"
#include "engine/udtsrv/udtsrv.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/myexception.h"

namespace vod {
namespace {

std::string Text(const SocketAddress& a) {
  return UDTTerminal::KeyOf(a);
}

std::optional<SocketAddress> ParseAddress(const std::string& text) {
  const size_t colon = text.rfind(':');
  uint32_t ip = 0;
  if (colon == std::string::npos || !SocketAddress::StringToIP(text.substr(0, colon), &ip))
    return std::nullopt;
  char* end = nullptr;
  const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  if (end == text.c_str() + colon + 1 || *end != '\0' || port > 65535)
    return std::nullopt;
  return SocketAddress(ip, static_cast<uint16_t>(port));
}

// Maps a terminal state to the words of the state reply: none when no terminal exists, pending
// while it is pending, else live or dead.
const char* TerminalText(const std::optional<CUDTSrv::TerminalState>& s) {
  if (!s)
    return "none";
  if (s->pending)
    return "pending";
  return s->live ? "live" : "dead";
}

} // namespace

UdtProbe::UdtProbe(std::FILE* out, CVodApp* app) : out_(out), app_(app) {}

UdtProbe::~UdtProbe() {
  Stop();
}

bool UdtProbe::Start(uint16_t tcp_port) {
  app_->SetTcpListenPort(tcp_port);
  // The UDT server and the TCP manager share meter_ and the app. The tracker client is built only
  // after the UDT server has initialized on the engine thread, because its Init takes both of
  // them.
  engine_ = std::make_unique<Thread>();
  udt_ = std::make_unique<CUDTSrv>(app_, Settings::Get().udt_port, &meter_);
  tcp_ = std::make_unique<CTcpClientMgr>(app_, Settings::Get().tcp_port, &meter_);
  if (!udt_->Init(engine_.get()))
    return false;
  udt_->SetPartnerSink(this);
  tracker_ = std::make_unique<CTrkClient>(app_);
  tracker_->Init(engine_.get(), nullptr, udt_.get(), tcp_.get());
  tracker_->SetPeerListSink(this);
  // The engine thread starts only after the sinks are registered.
  engine_->Start();
  // No host maps ports here; the report releases the tracker client's sends.
  app_->SetUPNPInfo(false, "", 0);
  return true;
}

void UdtProbe::Stop() {
  // engine_ is set only by Start, so without it there is nothing to tear down; this also makes the
  // destructor's call after an explicit Stop do nothing.
  if (!engine_)
    return;
  // The sinks are cleared and the thread stopped before the objects are destroyed, so no callback
  // reaches the probe while its members are being released.
  tracker_->SetPeerListSink(nullptr);
  engine_->Stop();
  tracker_->Close();
  udt_->SetPartnerSink(nullptr);
  tracker_.reset();
  udt_.reset();
  tcp_.reset();
  engine_.reset();
}

void UdtProbe::Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(print_mutex_);
  // Each line is flushed at once, so a script reading the pipe sees replies and events as they
  // happen.
  std::fprintf(out_, "@ %s\n", line.c_str());
  std::fflush(out_);
}

std::optional<CPeerAddrInfo> UdtProbe::ParseRecord(const std::string& text) {
  CPeerAddrInfo record;
  std::stringstream in(text);
  std::string field;
  while (std::getline(in, field, ',')) {
    if (field.size() < 3 || field[1] != '=')
      return std::nullopt;
    const auto address = ParseAddress(field.substr(2));
    if (!address)
      return std::nullopt;
    switch (field[0]) {
    case 'L':
      record.local = *address;
      break;
    case 'G':
      record.global = *address;
      break;
    case 'P':
      record.proxy = *address;
      break;
    case 'U':
      record.upnp = *address;
      // Only U sets upnp_mapped, which RecordText checks before printing a U field, so a record
      // parsed here prints back the same fields.
      record.upnp_mapped = true;
      break;
    default:
      return std::nullopt;
    }
  }
  return record;
}

std::string UdtProbe::RecordText(const CPeerAddrInfo& r) {
  std::string text = "L=" + Text(r.local) + ",G=" + Text(r.global) + ",P=" + Text(r.proxy);
  if (r.upnp_mapped)
    text += ",U=" + Text(r.upnp);
  return text;
}

bool UdtProbe::SendTo(const std::string& record_text, PacketPtr packet) {
  const auto record = ParseRecord(record_text);
  // An unparsable record sends nothing and reports failure, just as a refused send does.
  return record && udt_->SendPacket(*packet, *record);
}

bool UdtProbe::Handle(const std::string& line) {
  std::stringstream in(line);
  std::string command, arg;
  in >> command >> arg;
  CUDTSrv* udt = udt_.get();
  // Read once per command; join, register and ensure put this address into their packets.
  const CPeerAddrInfo own = app_->own_address();
  auto result = [&](bool ok) { Print(ok ? "ok" : "fail"); };
  if (command == "quit") {
    Print("bye");
    return false;
  }
  if (command == "info") {
    Print("info port=" + std::to_string(udt->port()) + " local=" + Text(own.local) +
          " global=" + Text(own.global));
  } else if (command == "tracker") {
    const auto address = ParseAddress(arg);
    if (address)
      tracker_->SetTrackerAddress(address->IPToString(), address->port());
    result(address.has_value());
  } else if (command == "register") {
    FileId file{};
    // The file id is default-initialized and only its first byte is set, to N truncated to 8 bits,
    // so "register 3" and "register 259" name the same file.
    file.bytes[0] = static_cast<uint8_t>(std::atoi(arg.c_str()));
    // Holding the file is what makes this peer a candidate for the others.
    const PeerId id = app_->peer_id_bytes();
    PacketPtr add = BuildTrkFileAdd(file, id, own, "probe", 1, 1);
    PacketPtr request = BuildTrkPeerRequest(file, id, own);
    CTrkClient* tracker = tracker_.get();
    // The add goes out before the peer request; if the add fails, the request is not sent and fail
    // is printed.
    result(tracker->SendToTracker(add.get()) && tracker->SendToTracker(request.get()));
  } else if (command == "join") {
    result(SendTo(
        arg, BuildPeerJoin(FileId{}, app_->peer_id_bytes(), own.global.ip(), own.global.port())));
  } else if (command == "datalink") {
    result(SendTo(arg, BuildPeerDataLink()));
  } else if (command == "keepalive") {
    result(SendTo(arg, BuildPeerKeepAlive()));
  } else if (command == "bulk") {
    size_t count = 0, size = 0;
    in >> count >> size;
    // Every chunk carries the same SIZE bytes of 0x5A, and chunk indexes run from 1. For example,
    // "bulk REC 3 1000" sends indexes 1, 2 and 3. The reply counts only the sends that succeeded;
    // missing numbers read as 0 and give "ok 0".
    const std::vector<uint8_t> data(size, 0x5A);
    size_t queued = 0;
    for (size_t i = 0; i < count; ++i) {
      ChunkKey key{};
      key.index = static_cast<uint32_t>(i + 1);
      if (SendTo(arg, BuildPeerChunkData(key, data)))
        ++queued;
    }
    Print("ok " + std::to_string(queued));
  } else if (command == "ensure") {
    const auto address = ParseAddress(arg);
    // EnsureConnection is given a NAT_REPLY built from the probe's own address; an unparsable
    // address prints fail without calling it.
    result(address && udt->EnsureConnection(*BuildNatReply(&own), *address));
  } else if (command == "state") {
    Print(std::string("state cmd=") +
          TerminalText(udt->TerminalStateForTesting(arg, TerminalKind::kCommand)) +
          " data=" + TerminalText(udt->TerminalStateForTesting(arg, TerminalKind::kData)));
  } else if (command == "stats") {
    Print("stats packets=" + std::to_string(packets_) + " chunks=" + std::to_string(chunks_) +
          " chunkbytes=" + std::to_string(chunk_bytes_) + " lists=" + std::to_string(lists_) +
          " removes=" + std::to_string(removes_));
  } else if (!command.empty()) {
    // An empty line prints nothing. Any other unknown word gets an error reply but does not end
    // the loop.
    Print("error unknown command " + command);
  }
  return true;
}

void UdtProbe::OnPacket(PacketPtr packet, const std::string& address_text, int) {
  // Every packet is counted, but chunk data is only counted by number and length, not printed, so
  // a bulk run does not flood the output.
  ++packets_;
  if (packet->protocol() == kProtoPeer && packet->type() == PEER_CHUNK_DATA) {
    ++chunks_;
    chunk_bytes_ += packet->length();
    return;
  }
  Print("packet " + std::to_string(packet->protocol()) + " " + std::to_string(packet->type()) +
        " " + address_text + " " + std::to_string(packet->length()));
}

void UdtProbe::RequestRemoveLink(const std::string& address_text, bool only_if_never_heard) {
  ++removes_;
  Print("removelink " + address_text + " " + (only_if_never_heard ? "1" : "0"));
}

void UdtProbe::OnPeerList(PacketPtr packet) {
  ++lists_;
  // The list's file id and peer id are read past to reach the peer's own address info. Each
  // following entry is a peer id and then its address info, read until the packet is used up.
  packet->ReadFileId();
  packet->ReadPeerId();
  const CPeerAddrInfo self = packet->ReadPeerAddrInfo();
  std::vector<CPeerAddrInfo> candidates;
  while (packet->Remaining() > 0) {
    packet->ReadPeerId();
    candidates.push_back(packet->ReadPeerAddrInfo());
  }
  // Prints the probe's global address as carried in the list and the candidate count, then one
  // candidate line per entry in packet order.
  Print("peerlist " + Text(self.global) + " " + std::to_string(candidates.size()));
  for (const CPeerAddrInfo& c : candidates)
    Print("candidate " + RecordText(c));
}

} // namespace vod
