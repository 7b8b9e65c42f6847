// The engine's two peer transports behind CPartnerTransport: links over UDT
// go through the UDT server, links over TCP through the TCP client manager,
// each keyed the way that transport files its connections.
#pragma once

#include "engine/core/p2p/partnertransport.h"

namespace vod {

class CLocalPeer;
class CTcpClientMgr;
class CUDTSrv;

class CEngineTransports : public CPartnerTransport {
public:
  // None owned; all outlive this object.
  CEngineTransports(CUDTSrv* udt, CTcpClientMgr* tcp, CLocalPeer* self)
      : udt_(udt), tcp_(tcp), self_(self) {}

  std::string KeyFor(int transport, const CPeerAddrInfo& partner) const override;
  bool Send(int transport, const CMsgPacket& packet, const CPeerAddrInfo& partner) override;
  void Drop(int transport, const std::string& key) override;

private:
  CUDTSrv* udt_;
  CTcpClientMgr* tcp_;
  CLocalPeer* self_;
};

} // namespace vod
