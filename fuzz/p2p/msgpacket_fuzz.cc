// Message packets from arbitrary bytes: the input is read as a stream, fed in
// slices whose sizes come from the input itself; every packet that parses is
// read with the layout its protocol and type name (and, for unknown types,
// with every reader in turn) until its payload runs out. A short read must
// throw CMyException and nothing else; no read may leave the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/wire/msgpacket.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/myexception.h"
#include "engine/wire/packetpool.h"

namespace {

using vod::CMsgPacket;

void ReadAddressList(CMsgPacket* p) {
  while (p->Remaining() > 0) {
    if (p->ReadIPv4() == 0)
      break;
    p->ReadUInt16();
  }
}

// Every reader in turn, chosen by the payload's own bytes.
void ReadAnything(CMsgPacket* p) {
  while (p->Remaining() > 0) {
    switch (p->ReadUInt8() % 8) {
    case 0:
      p->ReadUInt16();
      break;
    case 1:
      p->ReadUInt32();
      break;
    case 2:
      p->ReadChunkKey();
      break;
    case 3:
      p->ReadCString();
      break;
    case 4:
      p->ReadPeerAddrInfo();
      break;
    case 5:
      p->ReadBufferMap();
      break;
    case 6: {
      uint8_t buffer[64];
      p->ReadBytes(buffer, p->Remaining() < sizeof buffer ? p->Remaining() : sizeof buffer);
      break;
    }
    default:
      p->ReadPeerId();
      break;
    }
  }
}

void ReadByLayout(CMsgPacket* p) {
  switch (p->protocol() << 8 | p->type()) {
  case vod::kProtoSchedule << 8 | vod::SCHED_RESPONSE:
    p->ReadIPv4();
    p->ReadUInt16();
    ReadAddressList(p);
    break;
  case vod::kProtoTracker << 8 | vod::TRK_PEER_LIST:
    p->ReadFileId();
    p->ReadPeerId();
    p->ReadPeerAddrInfo();
    while (p->Remaining() > 0) {
      p->ReadPeerId();
      p->ReadPeerAddrInfo();
    }
    break;
  case vod::kProtoTracker << 8 | vod::TRK_FILE_LIST:
    p->ReadPeerId();
    p->ReadPeerAddrInfo();
    p->ReadUInt32();
    p->ReadUInt32();
    p->ReadUInt8();
    for (uint32_t n = p->ReadUInt32(); n > 0 && p->Remaining() > 0; --n) {
      p->ReadFileId();
      p->ReadCString();
      p->ReadUInt32();
      p->ReadUInt8();
    }
    break;
  case vod::kProtoPeer << 8 | vod::PEER_CHUNK_DATA: {
    p->ReadFileId();
    p->ReadChunkKey();
    const uint32_t length = p->ReadUInt32();
    if (length > p->Remaining())
      throw vod::CMyException(vod::kPacketCheckBytesError);
    std::vector<uint8_t> data(length);
    p->ReadBytes(data.data(), length);
    break;
  }
  case vod::kProtoPeer << 8 | vod::PEER_JOIN_ACCEPT:
    p->ReadFileId();
    p->ReadPeerId();
    p->ReadBufferMap();
    break;
  case vod::kProtoPeer << 8 | vod::PEER_BUFFER_MAP:
    p->ReadFileId();
    p->ReadBufferMap();
    break;
  case vod::kProtoPeer << 8 | vod::PEER_GOSSIP:
    p->ReadFileId();
    p->ReadPeerId();
    p->ReadUInt8();
    p->ReadUInt8();
    p->ReadUInt32();
    p->ReadPeerAddrInfo();
    break;
  default:
    ReadAnything(p);
    break;
  }
}

void Handle(CMsgPacket* p) {
  const uint32_t before = p->read_position();
  try {
    ReadByLayout(p);
  } catch (const vod::CMyException&) {
  }
  if (p->read_position() < before || p->read_position() > p->length())
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const size_t slice = 1 + data[0] % 64;
  std::vector<uint8_t> buffer;
  for (size_t at = 1; at < size; at += slice) {
    const size_t n = size - at < slice ? size - at : slice;
    buffer.insert(buffer.end(), data + at, data + at + n);
    while (vod::PacketPtr p = vod::ParsePacket(buffer)) {
      const size_t used = p->SerializedLength();
      if (used > buffer.size())
        std::abort();
      Handle(p.get());
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    }
  }
  // The whole input as one datagram as well.
  if (vod::PacketPtr p = vod::ParsePacket({data + 1, size - 1}))
    Handle(p.get());
  return 0;
}
