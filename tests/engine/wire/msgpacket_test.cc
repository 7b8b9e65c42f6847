// Message packets: the header, the readers' bounds, the composite records,
// the pool, and the bytes of every message the engine builds.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "engine/base/bytebuffer.h"
#include "engine/wire/msgbuilders.h"
#include "engine/wire/msgpacket.h"
#include "engine/wire/msgtypes.h"
#include "engine/wire/myexception.h"
#include "engine/wire/packetpool.h"

namespace vod {
namespace {

using Bytes = std::vector<uint8_t>;

// Expected payloads are spelled out field by field.
struct Spell {
  Bytes b;
  Spell& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Values are spelled little-endian: low byte first, and low half first for 32-bit values.
  Spell& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Spell& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Spell& raw(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  template <class C> Spell& all(const C& c) {
    b.insert(b.end(), c.begin(), c.end());
    return *this;
  }
  // Strings are followed by a NUL, the form WriteCString produces.
  Spell& text(const std::string& s) { return all(s).u8(0); }
};

Bytes Payload(const CMsgPacket& p) {
  return {p.payload().begin(), p.payload().end()};
}

// Serialize writes the seven-byte header followed by the payload.
Bytes Wire(const CMsgPacket& p) {
  Bytes out;
  p.Serialize(&out);
  return out;
}

// Sixteen distinct bytes, so an ID written at the wrong offset or in the wrong order shows up.
FileId Fid() {
  FileId id;
  for (size_t i = 0; i < 16; ++i)
    id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return id;
}

PeerId Pid() {
  PeerId id;
  for (size_t i = 0; i < 16; ++i)
    id[i] = static_cast<uint8_t>(0x10 + i);
  return id;
}

// Every field has a distinct value, and nat_type is wider than the single byte that goes on the
// wire.
CPeerAddrInfo Addr(bool upnp) {
  CPeerAddrInfo a;
  a.local = SocketAddress(0x01020304, 8100);  // 1.2.3.4
  a.global = SocketAddress(0x3A3C0102, 7100); // 58.60.1.2
  a.proxy = SocketAddress(0xCB007101, 9000);
  a.upnp = SocketAddress(0x0A0B0C0D, 7101);
  a.upnp_mapped = upnp;
  a.nat_type = 0x1234;
  return a;
}

// The expected layout is: the local and global IPs with their bytes reversed and their ports, the
// proxy IP as a 32-bit value and its port, the UPnP flag, and the low byte of the NAT type. The
// UPnP address and port follow only when the flag is set, giving 20 or 26 bytes.
Spell& AddrBytes(Spell& s, bool upnp) {
  s.raw({0x04, 0x03, 0x02, 0x01}).u16(8100);
  s.raw({0x02, 0x01, 0x3C, 0x3A}).u16(7100);
  s.u32(0xCB007101).u16(9000);
  s.u8(upnp ? 1 : 0).u8(0x34);
  if (upnp)
    s.u32(0x0A0B0C0D).u16(7101);
  return s;
}

// The header is a little-endian 16-bit protocol, a type byte and a little-endian 32-bit payload
// length. ParsePacket returns null when the header or the promised payload is incomplete, and it
// ignores any bytes after 7 + length.
TEST(MsgPacketTest, ParsePacketHeaderAndLengthChecks) {
  const Bytes empty = {0x15, 0x00, 0x3A, 0, 0, 0, 0};
  PacketPtr p = ParsePacket(empty);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->protocol(), 21);
  EXPECT_EQ(p->type(), TRK_ADDRESS);
  EXPECT_EQ(p->length(), 0u);
  EXPECT_FALSE(ParsePacket(std::span(empty).first(6)));
  const Bytes short_by_one = {0x16, 0x00, 0x13, 4, 0, 0, 0, 1, 2, 3};
  EXPECT_FALSE(ParsePacket(short_by_one));
  const Bytes with_tail = {0x16, 0x00, 0x13, 3, 0, 0, 0, 1, 2, 3, 9, 9};
  p = ParsePacket(with_tail);
  ASSERT_TRUE(p);
  EXPECT_EQ(Payload(*p), (Bytes{1, 2, 3}));
  EXPECT_EQ(p->SerializedLength(), 10u);
  EXPECT_EQ(Wire(*p), Bytes(with_tail.begin(), with_tail.begin() + 10));
  const Bytes huge_length = {0x16, 0x00, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 1};
  // A length of 0xFFFFFFFF with one payload byte present must fail rather than be trusted.
  EXPECT_FALSE(ParsePacket(huge_length));
}

// A stream reader takes 7 + N bytes per packet from its buffer.
TEST(MsgPacketTest, StreamReadsDispatchWholePacketsInOrder) {
  PacketPtr a = BuildPeerHaveChunk({Fid(), 7});
  PacketPtr b = BuildPeerKeepAlive();
  Bytes stream = Wire(*a);
  const Bytes second = Wire(*b);
  stream.insert(stream.end(), second.begin(), second.end());
  const auto drain = [](Bytes* buffer) {
    std::vector<uint8_t> types;
    while (PacketPtr p = ParsePacket(*buffer)) {
      types.push_back(p->type());
      buffer->erase(buffer->begin(), buffer->begin() + p->SerializedLength());
    }
    return types;
  };
  Bytes buffer = stream;
  EXPECT_EQ(drain(&buffer), (std::vector<uint8_t>{PEER_HAVE_CHUNK, PEER_KEEPALIVE}));
  EXPECT_TRUE(buffer.empty());
  // The first packet takes 7 + 16 + 4 = 27 bytes, so a 12-byte buffer holds no whole packet, and
  // nothing is taken until the rest arrives.
  buffer.assign(stream.begin(), stream.begin() + 12);
  EXPECT_TRUE(drain(&buffer).empty());
  buffer.insert(buffer.end(), stream.begin() + 12, stream.end());
  EXPECT_EQ(drain(&buffer), (std::vector<uint8_t>{PEER_HAVE_CHUNK, PEER_KEEPALIVE}));
}

TEST(MsgPacketTest, ReadersThrowAtTheEndAndKeepTheirPosition) {
  struct Case {
    const char* name;
    Bytes payload;
    std::function<void(CMsgPacket*)> read;
  } cases[] = {
      {"u8 at the end", {}, [](CMsgPacket* p) { p->ReadUInt8(); }},
      {"u16 with one byte", {1}, [](CMsgPacket* p) { p->ReadUInt16(); }},
      {"u32 with three", {1, 2, 3}, [](CMsgPacket* p) { p->ReadUInt32(); }},
      {"bytes one short",
       {1, 2},
       [](CMsgPacket* p) {
         uint8_t d[3];
         p->ReadBytes(d, 3);
       }},
      {"chunk key of 19", Bytes(19, 1), [](CMsgPacket* p) { p->ReadChunkKey(); }},
      {"cstring without NUL", {'a', 'b'}, [](CMsgPacket* p) { p->ReadCString(); }},
      {"address of 19", Bytes(19, 0), [](CMsgPacket* p) { p->ReadPeerAddrInfo(); }},
      {"UPnP address cut", Spell().all(Bytes(18, 0)).u8(1).u8(0).u32(5).b,
       [](CMsgPacket* p) { p->ReadPeerAddrInfo(); }},
      {"buffer map short", {9, 0, 0, 0, 0x80}, [](CMsgPacket* p) { p->ReadBufferMap(); }},
      {"buffer map of 2^32-1 chunks",
       {0xFF, 0xFF, 0xFF, 0xFF, 1, 2},
       [](CMsgPacket* p) { p->ReadBufferMap(); }},
  };
  // Each packet starts with one extra byte that is read at once, so a failed read must leave the
  // position at 1, not at 0 or past the end.
  for (const Case& c : cases) {
    PacketPtr p = CreatePacket(kProtoPeer, 0);
    p->WriteUInt8(0xEE);
    p->WriteBytes(c.payload);
    p->ReadUInt8();
    try {
      c.read(p.get());
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const CMyException& e) {
      EXPECT_STREQ(e.what(), "packet check bytes error\n") << c.name;
    }
    EXPECT_EQ(p->read_position(), 1u) << c.name;
  }
}

// Reads that need exactly the bytes left succeed; after "path" and its NUL, the 20 bytes of the
// chunk key remain.
TEST(MsgPacketTest, ReadersAtTheirExactLength) {
  PacketPtr p = CreatePacket(kProtoPeer, 0);
  p->WriteUInt8(1);
  p->WriteUInt16(0x0203);
  p->WriteUInt32(0x04050607);
  p->WriteCString("path");
  p->WriteChunkKey({Fid(), 9});
  EXPECT_EQ(p->ReadUInt8(), 1);
  EXPECT_EQ(p->ReadUInt16(), 0x0203);
  EXPECT_EQ(p->ReadUInt32(), 0x04050607u);
  EXPECT_EQ(p->ReadCString(), "path");
  EXPECT_EQ(p->Remaining(), 20u);
  EXPECT_EQ(p->ReadChunkKey(), (ChunkKey{Fid(), 9}));
  EXPECT_EQ(p->Remaining(), 0u);
}

TEST(MsgPacketTest, PeerAddrInfoWireForm) {
  for (bool upnp : {false, true}) {
    PacketPtr p = CreatePacket(kProtoTcp, TCP_HELLO);
    p->WritePeerAddrInfo(Addr(upnp));
    Spell expected;
    EXPECT_EQ(Payload(*p), AddrBytes(expected, upnp).b);
    EXPECT_EQ(p->length(), upnp ? 26u : 20u);
    const CPeerAddrInfo back = p->ReadPeerAddrInfo();
    EXPECT_EQ(back.local, Addr(upnp).local);
    EXPECT_EQ(back.global, Addr(upnp).global);
    EXPECT_EQ(back.proxy, Addr(upnp).proxy);
    EXPECT_EQ(back.upnp_mapped, upnp);
    EXPECT_EQ(back.nat_type, 0x34u); // only the low 8 bits travel
    if (upnp) {
      EXPECT_EQ(back.upnp, Addr(true).upnp);
    }
  }
  // Any non-zero flag byte counts as mapped.
  Spell s;
  // The flag byte is 2 rather than 1, and the six bytes after the NAT type are read as the UPnP
  // address.
  s.all(Bytes(18, 0)).u8(2).u8(0).u32(0x05060708).u16(99);
  PacketPtr p = CreatePacket(kProtoTcp, TCP_HELLO);
  p->WriteBytes(s.b);
  const CPeerAddrInfo back = p->ReadPeerAddrInfo();
  EXPECT_TRUE(back.upnp_mapped);
  EXPECT_EQ(back.upnp, SocketAddress(0x05060708, 99));
}

// A buffer map is a little-endian 32-bit chunk count followed by ceil(count / 8) bytes, with chunk
// 0 in the top bit. Chunks 0 and 8 of 9 give 0x80, 0x80, and a count of 0 writes only the four
// count bytes.
TEST(MsgPacketTest, BufferMapWireForm) {
  ChunkBitmap map(9);
  map.Set(0, true);
  map.Set(8, true);
  PacketPtr p = CreatePacket(kProtoPeer, PEER_BUFFER_MAP);
  p->WriteBufferMap(map);
  p->WriteBufferMap(0, {});
  const uint8_t dirty[] = {0xFF, 0xFF};
  p->WriteBufferMap(3, dirty); // only ceil(3 / 8) bytes go out
  EXPECT_EQ(Payload(*p), (Bytes{9, 0, 0, 0, 0x80, 0x80, 0, 0, 0, 0, 3, 0, 0, 0, 0xFF}));
  const ChunkBitmap back = p->ReadBufferMap();
  EXPECT_EQ(back.count(), 9u);
  EXPECT_TRUE(back.Get(0));
  EXPECT_TRUE(back.Get(8));
  EXPECT_FALSE(back.Get(1));
  EXPECT_EQ(p->ReadBufferMap().count(), 0u);
  // Of the 0xFF written for three chunks, only the top three bits are kept on reading, giving
  // 0xE0.
  EXPECT_EQ(p->ReadBufferMap().bytes()[0], 0xE0); // spare bits cleared
}

// The capacities fit growth by the larger of 128 and the bytes being written: 0 + 128, then 128 +
// 128, then 256 + 300 = 556.
TEST(MsgPacketTest, PayloadGrowsInStepsOfAtLeast128) {
  PacketPtr p = CreatePacket(kProtoPeer, 0);
  EXPECT_EQ(p->capacity(), 0u);
  p->WriteUInt8(1);
  EXPECT_EQ(p->capacity(), 128u);
  p->WriteBytes(Bytes(127, 2));
  EXPECT_EQ(p->capacity(), 128u);
  p->WriteUInt8(3);
  EXPECT_EQ(p->capacity(), 256u);
  p->WriteBytes(Bytes(300, 4));
  EXPECT_EQ(p->capacity(), 556u);
  EXPECT_EQ(p->length(), 429u);
  EXPECT_EQ(p->payload()[128], 3);
}

// The pool allocates packets in blocks of 256. The 257th packet opens a second block and leaves
// 255 free. Release puts a packet back on the free list, drops its payload, ignores null, and
// refuses a packet that is already free.
TEST(PacketPoolTest, BlocksOf256AndReleaseRules) {
  CPacketPool pool;
  EXPECT_EQ(pool.block_count(), 0u);
  std::vector<PacketPtr> held;
  for (int i = 0; i < 256; ++i)
    held.push_back(pool.CreatePacket(kProtoPeer, PEER_KEEPALIVE));
  EXPECT_EQ(pool.block_count(), 1u);
  EXPECT_EQ(pool.free_count(), 0u);
  held.push_back(pool.CreatePacket(kProtoPeer, PEER_KEEPALIVE)); // the 257th
  EXPECT_EQ(pool.block_count(), 2u);
  EXPECT_EQ(pool.free_count(), 255u);
  EXPECT_EQ(held.back()->ref_count(), 1);
  held.back()->WriteBytes(Bytes(1000, 1));
  // release() detaches the packet from its PacketPtr, so the manual Release below is the only one
  // it gets.
  CMsgPacket* raw = held.back().release();
  pool.Release(raw);
  EXPECT_EQ(pool.free_count(), 256u);
  EXPECT_EQ(raw->ref_count(), 0);
  EXPECT_TRUE(raw->pooled());
  EXPECT_EQ(raw->capacity(), 0u); // the payload went with the release
  pool.Release(raw);              // a second release is refused...
  EXPECT_EQ(pool.free_count(), 256u);
  pool.Release(nullptr);
  PacketPtr again = pool.CreatePacket(kProtoTracker, TRK_LEAVE); // ...so it comes out once
  PacketPtr next = pool.CreatePacket(kProtoTracker, TRK_LEAVE);
  EXPECT_NE(again.get(), next.get());
  EXPECT_EQ(again->length(), 0u);
  held.clear();
  again.reset();
  next.reset();
  // Dropping the PacketPtrs returns every packet, so both blocks are free again.
  EXPECT_EQ(pool.free_count(), 512u);
}

TEST(MsgPacketTest, SerializeIntoAByteBuffer) {
  PacketPtr p = BuildTrkLeave(Pid());
  ByteBuffer buffer;
  p->Serialize(&buffer);
  const Bytes out(buffer.Bytes().begin(), buffer.Bytes().end());
  // The ByteBuffer receives the same bytes: protocol 21, type 7, length 16, and then the peer ID.
  EXPECT_EQ(out, Spell().u16(21).u8(7).u32(16).all(Pid()).b);
}

TEST(MsgBuildersTest, EveryBuiltMessageMatchesItsLayout) {
  const FileId f = Fid();
  const PeerId me = Pid();
  const ChunkKey key{f, 0x01020304};
  // The first two traffic values go into the shared head; the last two are appended only by
  // TRK_STATUS and by the last file-list packet.
  TrkTraffic traffic{3000, 4, 20000, 10000};
  const std::vector<TrkFileEntry> files = {{f, "a.flv", 7, true}, {f, "", 8, false}};
  const auto spell_key = [&](Spell& s) -> Spell& { return s.all(f.bytes).u32(key.index); };
  // The head is the peer ID, the address without UPnP, the first two traffic values, and one
  // further byte.
  const auto head = [&](Spell& s) -> Spell& {
    s.all(me);
    AddrBytes(s, false);
    return s.u32(3000).u32(4).u8(84);
  };
  struct Case {
    const char* name;
    PacketPtr packet;
    uint16_t protocol;
    uint8_t type;
    Bytes payload;
  };
  std::vector<Case> cases;
  {
    Spell s;
    cases.push_back({"SCHED_REQUEST", BuildSchedRequest(0xC0A80001, 55), 5, 71,
                     s.raw({0x01, 0x00, 0xA8, 0xC0}).u32(55).b});
  }
  {
    Spell s;
    // The file list is a count followed, for each entry, by the file ID, the NUL-terminated name,
    // a 32-bit value and a flag byte.
    head(s).u32(2).all(f.bytes).text("a.flv").u32(7).u8(1).all(f.bytes).text("").u32(8).u8(0);
    // last is copied before any traffic values are added, so only the case built with true has
    // them appended.
    Spell last = s;
    cases.push_back(
        {"TRK_FILE_LIST", BuildTrkFileList(me, Addr(false), traffic, files, false), 21, 1, s.b});
    cases.push_back({"TRK_FILE_LIST last", BuildTrkFileList(me, Addr(false), traffic, files, true),
                     21, 1, last.u32(20000).u32(10000).b});
  }
  {
    Spell s;
    s.all(f.bytes).all(me);
    AddrBytes(s, true).u8(84).text("course/a.flv").u32(12).u8(1);
    cases.push_back(
        {"TRK_FILE_ADD", BuildTrkFileAdd(f, me, Addr(true), "course/a.flv", 12, 1), 21, 2, s.b});
  }
  cases.push_back({"TRK_FILE_REMOVE evicted", BuildTrkFileRemove(f, me), 21, 3,
                   Spell().all(f.bytes).all(me).b});
  // Without a peer ID the removal payload is only the file ID.
  cases.push_back({"TRK_FILE_REMOVE deleted", BuildTrkFileRemove(f, std::nullopt), 21, 3,
                   Spell().all(f.bytes).b});
  {
    Spell s;
    s.all(f.bytes).all(me);
    cases.push_back({"TRK_PEER_REQUEST", BuildTrkPeerRequest(f, me, Addr(false)), 21, 4,
                     AddrBytes(s, false).b});
  }
  cases.push_back({"TRK_LEAVE", BuildTrkLeave(me), 21, 7, Spell().all(me).b});
  {
    Spell s;
    cases.push_back({"TRK_STATUS", BuildTrkStatus(me, Addr(false), traffic), 21, 62,
                     head(s).u32(20000).u32(10000).b});
  }
  cases.push_back({"NAT_NOTIFY", BuildNatNotify(0x3A3C0102, 7100), 9, 1,
                   Spell().raw({0x02, 0x01, 0x3C, 0x3A}).u16(7100).b});
  {
    CPeerAddrInfo own = Addr(false);
    Spell s;
    cases.push_back({"NAT_REPLY over UDT", BuildNatReply(&own), 9, 4, AddrBytes(s, false).b});
    // The own address is written only when a record is passed; with null the payload is empty.
    cases.push_back({"NAT_REPLY over TCP", BuildNatReply(nullptr), 9, 4, {}});
    Spell r;
    // The IP is spelled as a 32-bit value here, which gives the same bytes as the reversed form
    // used for NAT_NOTIFY.
    r.u32(0x3A3C0102).u16(7100);
    cases.push_back({"NAT_CONNECT_REQUEST", BuildNatConnectRequest(0x3A3C0102, 7100, own), 9, 6,
                     AddrBytes(r, false).b});
  }
  {
    Spell s;
    cases.push_back({"PEER_CHUNK_REQUEST", BuildPeerChunkRequest(key), 22, 19, spell_key(s).b});
  }
  {
    Spell s;
    s.all(f.bytes);
    // The chunk data payload is the file ID, then the chunk key (the file ID again and the index),
    // then a 32-bit data length and the data.
    spell_key(s).u32(3).raw({7, 8, 9});
    const uint8_t data[] = {7, 8, 9};
    cases.push_back({"PEER_CHUNK_DATA", BuildPeerChunkData(key, data), 22, 20, s.b});
  }
  {
    Spell s;
    cases.push_back({"PEER_CHUNK_CANCEL", BuildPeerChunkCancel(key), 22, 21, spell_key(s).b});
  }
  // PEER_JOIN writes its port as a 32-bit value, not the 16 bits used inside address records.
  cases.push_back({"PEER_JOIN", BuildPeerJoin(f, me, 0x3A3C0102, 7100), 22, 22,
                   Spell().all(f.bytes).all(me).u32(0x3A3C0102).u32(7100).b});
  cases.push_back(
      {"PEER_JOIN_ACCEPT", BuildPeerJoinAccept(f, me), 22, 23, Spell().all(f.bytes).all(me).b});
  cases.push_back({"PEER_JOIN_REJECT", BuildPeerJoinReject(f), 22, 24, Spell().all(f.bytes).b});
  cases.push_back({"PEER_BUFFER_MAP", BuildPeerBufferMap(f), 22, 25, Spell().all(f.bytes).b});
  {
    Spell s;
    cases.push_back({"PEER_HAVE_CHUNK", BuildPeerHaveChunk(key), 22, 30, spell_key(s).b});
  }
  cases.push_back({"PEER_KEEPALIVE", BuildPeerKeepAlive(), 22, 31, {}});
  cases.push_back({"PEER_DATA_LINK", BuildPeerDataLink(), 22, 54, {}});
  cases.push_back({"PEER_DATA_LINK_OK", BuildPeerDataLinkOk(), 22, 55, {}});
  {
    Spell s;
    s.all(f.bytes).all(me).u8(3).u8(1).u32(0xDEADBEEF);
    cases.push_back({"PEER_GOSSIP", BuildPeerGossip(f, me, 3, 1, 0xDEADBEEF, Addr(true)), 22, 'Q',
                     AddrBytes(s, true).b});
  }
  {
    Spell s;
    cases.push_back({"PEER_DELETE_CHUNK", BuildPeerDeleteChunk(key), 22, 209, spell_key(s).b});
  }
  {
    Spell s;
    cases.push_back({"TCP_HELLO", BuildTcpHello(Addr(false)), 27, 212, AddrBytes(s, false).b});
  }
  // Besides the payload, the first seven wire bytes must match the header form, with the length
  // equal to the expected payload size.
  for (const Case& c : cases) {
    ASSERT_TRUE(c.packet) << c.name;
    EXPECT_EQ(c.packet->protocol(), c.protocol) << c.name;
    EXPECT_EQ(c.packet->type(), c.type) << c.name;
    EXPECT_EQ(Payload(*c.packet), c.payload) << c.name;
    const Bytes wire = Wire(*c.packet);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 7),
              Spell().u16(c.protocol).u8(c.type).u32(static_cast<uint32_t>(c.payload.size())).b)
        << c.name;
  }
}

// Only the first 10 of the 12 entries are written. After skipping the 45 bytes before the count,
// each entry with an empty name takes 16 + 1 + 4 + 1 = 22 bytes, so 220 bytes remain.
TEST(MsgBuildersTest, FileListTakesAtMostTenFiles) {
  std::vector<TrkFileEntry> files(12, TrkFileEntry{Fid(), "", 0, false});
  PacketPtr p = BuildTrkFileList(Pid(), Addr(false), {}, files, false);
  uint8_t skip[16 + 20 + 4 + 4 + 1];
  p->ReadBytes(skip, sizeof skip);
  EXPECT_EQ(p->ReadUInt32(), 10u);
  EXPECT_EQ(p->Remaining(), 10u * (16 + 1 + 4 + 1));
}

} // namespace
} // namespace vod
