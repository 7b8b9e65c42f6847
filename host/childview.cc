/*
 * Runs the host's start-up when the view is created: a firewall exception attempt, loading the
 * engine library, choosing a local address and mapping the engine's P2P ports over UPnP, then the
 * ready text. Destroy undoes this once, with frame_ as the guard. Copy-data packets and the NAT
 * type are the only messages it acts on.
 */
#include "host/childview.h"

#include <climits>
#include <exception>
#include <unistd.h>

#include "engine/base/logging.h"
#include "engine/base/socketaddress.h"
#include "engine/platform/localips.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/packetpool.h"

namespace vod {
namespace {

// Resolves the running program's own path through the /proc link. readlink adds no terminator, so
// exactly n bytes are copied, and a failure (-1) gives an empty path.
std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

} // namespace

CChildView::CChildView(std::string engine_dir)
    : engine_dir_(std::move(engine_dir)), module_path_(ExecutablePath()) {}

CChildView::~CChildView() {
  Destroy();
}

// The order matters. The child is added with empty text, and hwnd_ is made non-null before
// OnCreate hands its address to the engine. The ready text appears only after the whole start-up
// has returned.
void CChildView::Create(Window* frame) {
  frame_ = frame;
  frame_->AddChild(kViewId, "", this);
  hwnd_ = this;
  OnCreate();
}

// frame_ doubles as the created flag: it is null before Create and after the first Destroy, so the
// destructor and repeated calls do nothing.
void CChildView::Destroy() {
  if (frame_ == nullptr)
    return;
  OnDestroy();
  frame_ = nullptr;
}

bool CChildView::IsPublicAddress(uint32_t a) {
  return !SocketAddress::IsPrivateIP(a);
}

uint32_t CChildView::ChooseLocalAddress(const std::vector<uint32_t>& addresses) {
  return SocketAddress::ChooseLocalIP(addresses);
}

std::string CChildView::FormatAddress(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

void CChildView::OnCreate() {
  // A firewall failure never stops the start-up; only the log line differs.
  try {
    firewall_ = std::make_unique<CFirewallMgr>();
    firewall_->Initialize();
    // The results of these calls are not checked, so the success line is logged unless one of them
    // throws.
    firewall_->AuthorizeApplication(module_path_, "vondrel", false);
    firewall_->EnsureServiceEnabled(CFirewallMgr::kNetFwServiceUpnp);
    LOG(LS_INFO) << "FIREWALL HAS BEEN START!";
  } catch (const std::exception&) {
    LOG(LS_INFO) << "FIREWALL BEEN START FAILED!";
  }

  vod_ = std::make_unique<EngineLoader>();
  if (!vod_->Load(engine_dir_ + "/libvod.so")) {
    // The host still becomes "ready", without an engine, as when the engine
    // object cannot be created.
    LOG(LS_ERROR) << "cannot load the engine from " << engine_dir_ << ": " << vod_->error();
    vod_.reset();
  }
  InitEngine();

  frame_->SetText(kViewId, kReadyText);
  LOG(LS_INFO) << "创建rezuvaze完成";
}

void CChildView::InitEngine() {
  if (!vod_)
    return;
  vod_->Init(kReadyText, &hwnd_);

  const LocalIpList local = GetLocalIps();
  if (local.error != 0)
    LOG(LS_ERROR) << "gethostbyname error: " << local.error;
  const std::string address = FormatAddress(ChooseLocalAddress(local.ips));

  unsigned short tcp = 0;
  unsigned short udp = 0;
  vod_->GetP2PPort(tcp, udp);

  upnp_ = std::make_unique<CUPnPMgr>();
  std::string tcp_address;
  uint16_t tcp_external = 0;
  std::string udp_address;
  uint16_t udp_external = 0;
  // Both mappings are attempted whatever the first one's outcome; the engine is told of success
  // only when both succeeded.
  const bool tcp_ok = upnp_->MapTcp(address, tcp, &tcp_address, &tcp_external);
  const bool udp_ok = upnp_->MapUdp(address, udp, &udp_address, &udp_external);
  // The engine hears only of the TCP side's external address and port.
  vod_->SetUPNPInfo(tcp_ok && udp_ok, tcp_address.c_str(), tcp_external);
  LOG(LS_INFO) << "Vondrel devoda finish initialization";
}

void CChildView::OnDestroy() {
  // The view disappears first: plug-ins stop seeing the host as ready.
  frame_->RemoveChild(kViewId);
  LOG(LS_INFO) << " Destroy vondrel";
  if (vod_) {
    // The engine is closed before its ports' mappings are removed.
    vod_->Close();
    vod_.reset();
  }
  if (upnp_) {
    upnp_->UnmapAll();
    upnp_.reset();
  }
  if (firewall_) {
    firewall_->RemoveApplication(module_path_);
    firewall_->Release();
    firewall_.reset();
  }
}

int64_t CChildView::OnWindowMessage(const WindowMessage& message) {
  if (message.message == kWmCopyData)
    return OnCopyData(message.copy_data);
  if (message.message == kWmNatType)
    return OnNatType(message.wparam);
  return 0;
}

int64_t CChildView::OnCopyData(std::span<const uint8_t> data) {
  // Accepted only when the header is whole and its length fits in the buffer.
  PacketPtr packet = ParsePacket(data);
  if (!packet)
    return 0;
  try {
    if (packet->protocol() == kProtoHost && packet->type() == OCX_START) {
      LOG(LS_INFO) << "Vondrel 得到OCX发过来的OCX_START消息。";
      // The 32-bit value is read and discarded. A body too short for it throws, and the catch
      // below only logs, so the result stays 0.
      packet->ReadUInt32();
    } else if (packet->protocol() == kProtoHost && packet->type() == OCX_EXIT) {
      packet->ReadUInt32();
      LOG(LS_INFO) << "OcxExit.";
    }
  } catch (...) {
    LOG(LS_ERROR) << "■OnReadPacket throw a exception■";
  }
  return 0;
}

int64_t CChildView::OnNatType(uint64_t code) {
  // The code is cut to unsigned width (for example, 0x100000003 becomes 3). It is kept even
  // without an engine, so nat_type() reports the last message.
  nat_type_ = static_cast<unsigned>(code);
  LOG(LS_INFO) << "=========  NAT类型为" << nat_type_;
  // Without an engine there is nothing to tell.
  if (vod_)
    vod_->SetNatType(nat_type_);
  return 0;
}

} // namespace vod
