/*
 * Routes partner traffic to one of two transports by the transport code: TCP when it equals
 * kLinkTransportTcp, UDT for any other value. KeyFor builds the key under which a transport files
 * a connection, and Drop takes that key back to remove the connection.
 */
#include "engine/core/p2p/enginetransports.h"

#include "engine/core/p2p/localpeer.h"
#include "engine/tcpsrv/tcpclientmgr.h"
#include "engine/udtsrv/udterminal.h"
#include "engine/udtsrv/udtsrv.h"
#include "engine/wire/connectstrategy.h"
#include "engine/wire/partnerpacketsink.h"

namespace vod {

std::string CEngineTransports::KeyFor(int transport, const CPeerAddrInfo& partner) const {
  if (transport == kLinkTransportTcp)
    return CTcpClientMgr::AddressText(self_->ChooseAddress(partner));
  return UDTTerminal::KeyOf(ConnectTarget(self_->own_address(), partner));
}

bool CEngineTransports::Send(int transport, const CMsgPacket& packet,
                             const CPeerAddrInfo& partner) {
  if (transport == kLinkTransportTcp) {
    // With no TCP manager the send fails. Otherwise the packet is handed over and reported as
    // sent.
    if (tcp_ == nullptr)
      return false;
    tcp_->SendPacket(packet, partner, false);
    return true;
  }
  // UDT reports its own result, and a missing UDT server counts as failure.
  return udt_ != nullptr && udt_->SendPacket(packet, partner);
}

void CEngineTransports::Drop(int transport, const std::string& key) {
  if (transport == kLinkTransportTcp) {
    if (tcp_ != nullptr)
      tcp_->RemoveClient(key);
  } else if (udt_ != nullptr) {
    udt_->RemoveClient(key);
  }
}

} // namespace vod
