/*
 * Tests the media packet records carried inside second chunks and meta chunks. This covers
 * serialising a CDataPacket and reading it back, rewriting its transport header in place, and
 * parsing whole second chunks and stream meta bodies. It also covers the framing of source
 * messages and the helpers that skip an HTTP head. Packet, Serialise, SecondOf and SampleMeta
 * build good inputs. Malformed inputs are made by patching bytes of those good ones, so the
 * offsets used in the cases follow the wire layouts.
 */
#include "engine/wire/datapacket.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/base/byteorder.h"
#include "engine/base/spanreader.h"
#include "engine/wire/myexception.h"
#include "engine/wire/sourcemessage.h"

namespace vod {
namespace {

using Bytes = std::vector<uint8_t>;

// The body is the frame payload that follows the four-byte interleave prefix. It is header_bytes
// plus three filler bytes, 0x80, 0x81 and so on, so every byte has a known value. Packet expects
// SetFrame to accept bodies shorter than a header and an unknown transport kind, so those checks
// happen only when a chunk is parsed.
CDataPacket Packet(uint8_t transport, uint8_t channel, size_t header_bytes, bool key = false) {
  CDataPacket p;
  p.set_transport_kind(transport);
  p.set_media_kind(kMediaVideo);
  p.set_stream_number(1);
  p.set_keyframe_flag(key ? 1 : 0);
  p.set_timestamp(90000);
  p.set_carried32(7);
  p.set_carried16(9);
  Bytes body(header_bytes + 3);
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<uint8_t>(0x80 + i);
  EXPECT_TRUE(p.SetFrame(channel, body));
  return p;
}

Bytes Serialise(const CDataPacket& p) {
  Bytes out;
  p.AppendTo(&out);
  return out;
}

// The EXPECT_TRUE records a failure to build the chunk but still returns what was appended, so the
// caller's own checks still run.
Bytes SecondOf(uint32_t index, const std::vector<CDataPacket>& packets) {
  Bytes out;
  EXPECT_TRUE(AppendSecondChunk(SecondChunk{index, packets}, &out));
  return out;
}

// The meta chunk has three chunks and an all-zero index table, except for the keyframe byte of
// entry 2. It has a two-line SDP, a 3000 ms preroll and one RTP keyframe header packet on channel
// 4.
StreamMeta SampleMeta() {
  StreamMeta m;
  m.chunk_count = 3;
  m.reserved = 0xabcdef01;
  m.index_table.assign(3 * kIndexEntryBytes, 0);
  m.index_table[2 * kIndexEntryBytes + kIndexKeyframeByte] = 1;
  m.sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\n";
  m.preroll_ms = 3000;
  m.has_header = true;
  m.header.index = 0;
  m.header.packets = {Packet(kTransportRtp, 4, kMinRtpHeaderBytes, true)};
  return m;
}

TEST(DataPacketTest, RoundTripKeepsEveryField) {
  // The header sequence is set separately from the other fields so the round trip can show that
  // sequence() reads it back.
  CDataPacket p = Packet(kTransportRdt, 0, kMinRdtHeaderBytes, true);
  p.set_header_sequence(0x4321);
  const Bytes wire = Serialise(p);
  ASSERT_EQ(wire.size(), p.wire_size());
  // A serialised packet starts with its own total length as a little-endian 16-bit value, and
  // bytes 18 and 19 are zero.
  EXPECT_EQ(LoadLE16(wire.data()), wire.size());
  EXPECT_EQ(LoadLE16(wire.data() + 18), 0);

  SpanReader r(wire);
  CDataPacket q;
  std::string why;
  ASSERT_TRUE(CDataPacket::Read(r, &q, &why)) << why;
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(q.sequence(), 0x4321);
  EXPECT_EQ(q.timestamp(), 90000u);
  EXPECT_EQ(q.carried32(), 7u);
  EXPECT_EQ(q.carried16(), 9);
  EXPECT_EQ(q.stream_number(), 1);
  EXPECT_EQ(q.media_kind(), kMediaVideo);
  EXPECT_EQ(q.transport_kind(), kTransportRdt);
  EXPECT_TRUE(q.keyframe());
  EXPECT_TRUE(std::equal(q.frame().begin(), q.frame().end(), p.frame().begin(), p.frame().end()));
  // Describe lists the kind name, sequence, timestamp, carried32, stream number, carried16 and
  // keyframe flag in that order. The sequence 0x4321 prints as 17185.
  EXPECT_EQ(q.Describe(), "Video, 17185, 90000, 7, 1, 9, 1");
}

// Kinds 1 and 2 have names, and any other kind falls back to the returned text, matched exactly.
TEST(DataPacketTest, MediaKindNames) {
  EXPECT_STREQ(MediaKindName(1), "Video");
  EXPECT_STREQ(MediaKindName(2), "Audio");
  EXPECT_STREQ(MediaKindName(3), "Unkown");
}

// For RTP, the sequence goes big-endian into payload bytes 2-3 and the timestamp into bytes 4-7.
// The channel goes into frame byte 1. SetInterleaveMagic writes '$' into frame byte 0, and payload
// byte 8 keeps its filler value.
TEST(DataPacketTest, HeaderRewritesByTransport) {
  CDataPacket rtp = Packet(kTransportRtp, 2, kMinRtpHeaderBytes);
  rtp.SetSequence(0x1234);
  rtp.SetTimestamp(0x01020304);
  rtp.SetChannel(4);
  rtp.SetKeyframe(true); // RTP has no keyframe byte: nothing changes
  const Bytes before_magic(rtp.frame().begin(), rtp.frame().end());
  rtp.SetInterleaveMagic();
  auto f = rtp.frame();
  EXPECT_EQ(rtp.sequence(), 0x1234);
  EXPECT_EQ(f[1], 4);
  EXPECT_EQ(f[4 + 2], 0x12);
  EXPECT_EQ(f[4 + 3], 0x34);
  EXPECT_EQ(LoadBE32(&f[4 + 4]), 0x01020304u);
  // Payload byte 8, just past the timestamp, still holds its filler, so the rewrites stop at the
  // end of the timestamp.
  EXPECT_EQ(f[4 + 8], before_magic[4 + 8]);
  EXPECT_EQ(f[0], '$');

  // For RDT, the sequence goes into payload bytes 1-2 instead. With both stream number and channel
  // at 1, payload byte 0 becomes (1 | 0x20) << 1 = 66.
  CDataPacket rdt = Packet(kTransportRdt, 0, kMinRdtHeaderBytes);
  rdt.SetSequence(0x1234);
  rdt.SetChannel(1);
  rdt.SetKeyframe(false);
  rdt.SetInterleaveMagic();
  f = rdt.frame();
  EXPECT_EQ(f[4 + 1], 0x12);
  EXPECT_EQ(f[4 + 2], 0x34);
  EXPECT_EQ(f[1], 1);
  EXPECT_EQ(f[4 + 0], (1 | 0x20) << 1);
  // The keyframe byte reads 193 when the packet is not a keyframe and 192 when it is, so the flag
  // clears the low bit.
  EXPECT_EQ(f[4 + 3], 193);
  // Payload bytes 8 and 9 were 0x88 and 0x89 from the filler; after the RDT rewrites they read
  // zero.
  EXPECT_EQ(f[4 + 8], 0);
  EXPECT_EQ(f[4 + 9], 0);
  rdt.SetKeyframe(true);
  EXPECT_EQ(rdt.frame()[4 + 3], 192);
}

// A control frame (a BYE) is carried and read back as it is, and none of the
// session's rewrites touches its RTCP bytes: its bytes 2-7 are the RTCP
// length and SSRC, not a sequence number and a timestamp.
TEST(DataPacketTest, ControlFramesAreNeverRewritten) {
  // The frame holds two RTCP packets of one 32-bit word each, both with the same SSRC, and the
  // second is a BYE; it is 16 bytes in all.
  const Bytes bye = {0x80, 201,      0, 1, 0xA1, 0xB2, 0xC3, 0xD4,
                     0x81, kRtcpBye, 0, 1, 0xA1, 0xB2, 0xC3, 0xD4};
  CDataPacket p;
  p.set_transport_kind(kTransportRtcp);
  p.set_stream_number(1);
  ASSERT_TRUE(p.SetFrame(5, bye));
  // The packet goes through a full second chunk and back, so the control flag checked below comes
  // from the parser, not from the setter.
  const Bytes wire = SecondOf(6, {p});
  SecondChunk chunk;
  std::string why;
  ASSERT_TRUE(ParseSecondChunk(wire, &chunk, &why)) << why;
  ASSERT_EQ(chunk.packets.size(), 1u);
  CDataPacket& q = chunk.packets[0];
  EXPECT_TRUE(q.is_control());
  q.SetSequence(0x1234);
  q.SetTimestamp(0x01020304);
  q.SetKeyframe(true);
  q.SetInterleaveMagic();
  q.SetFrameLength();
  EXPECT_EQ(Bytes(q.payload().begin(), q.payload().end()), bye);
  EXPECT_EQ(q.channel(), 5);
  // The rewrites leave the payload and channel alone, but the frame length field still ends up
  // holding the payload length, 16.
  EXPECT_EQ(LoadBE16(q.frame().data() + 2), bye.size());
}

// Every way a packet, a second chunk or a meta chunk can lie about itself:
// each must be refused with a reason, never read past its bytes.
TEST(DataPacketTest, MalformedInputsAreRefused) {
  // In a second chunk, four bytes come before a little-endian 16-bit packet count at offset 4, and
  // packets start at offset 6. Each packet has a 20-byte header whose first field is its length.
  // Its frame begins with the prefix whose bytes 2-3 hold the big-endian frame length.
  const Bytes good_packet = Serialise(Packet(kTransportRtp, 0, kMinRtpHeaderBytes));
  const Bytes good_second = SecondOf(12, {Packet(kTransportRtp, 0, kMinRtpHeaderBytes),
                                          Packet(kTransportRdt, 0, kMinRdtHeaderBytes)});
  const Bytes good_meta = BuildMetaBody(SampleMeta());
  ASSERT_FALSE(good_meta.empty());
  enum Target { kSecond, kMeta };
  struct Case {
    const char* name;
    Target target;
    std::function<Bytes()> make;
  } cases[] = {
      {"packet length 19", kSecond,
       [&] {
         // 19 is one byte less than the 20-byte packet header.
         Bytes b = SecondOf(1, {Packet(kTransportRtp, 0, kMinRtpHeaderBytes)});
         StoreLE16(b.data() + 6, 19);
         return b;
       }},
      {"packet length past the chunk", kSecond,
       [&] {
         Bytes b = good_second;
         StoreLE16(b.data() + 6, 0xfff0);
         return b;
       }},
      {"packet cut in its header", kSecond,
       [&] { return Bytes(good_second.begin(), good_second.begin() + 6 + 10); }},
      {"count above the packets", kSecond,
       [&] {
         Bytes b = good_second;
         // The count claims three packets where only two are present.
         StoreLE16(b.data() + 4, 3);
         return b;
       }},
      {"count far above the bytes", kSecond,
       [&] {
         Bytes b = good_second;
         // A count of 0xffff must be refused by running out of bytes, not trusted to size the
         // reads.
         StoreLE16(b.data() + 4, 0xffff);
         return b;
       }},
      {"bytes after the last packet", kSecond,
       [&] {
         Bytes b = good_second;
         b.push_back(0);
         return b;
       }},
      {"frame length field too small", kSecond,
       [&] {
         Bytes b = SecondOf(1, {Packet(kTransportRtp, 0, kMinRtpHeaderBytes)});
         // Lowering the frame length by one makes it disagree with the packet length around it.
         StoreBE16(b.data() + 6 + 20 + 2, LoadBE16(b.data() + 6 + 20 + 2) - 1);
         return b;
       }},
      {"frame shorter than an RTP header", kSecond,
       [&] { return SecondOf(1, {Packet(kTransportRtp, 0, kMinRtpHeaderBytes - 4)}); }},
      {"frame shorter than an RDT header", kSecond,
       [&] { return SecondOf(1, {Packet(kTransportRdt, 0, kMinRdtHeaderBytes - 4)}); }},
      {"unknown transport kind", kSecond,
       [&] { return SecondOf(1, {Packet(14, 0, kMinRtpHeaderBytes)}); }},
      {"control frame that is not RTCP", kSecond,
       [&] { return SecondOf(1, {Packet(kTransportRtcp, 0, kMinRtpHeaderBytes)}); }},
      {"control frame shorter than an RTCP header", kSecond,
       [&] {
         CDataPacket p;
         p.set_transport_kind(kTransportRtcp);
         // The frame has four bytes, which is less than a full RTCP header, and SetFrame's result
         // is not checked because the parser is what must refuse it.
         const Bytes rtcp = {0x81, kRtcpBye, 0, 0};
         p.SetFrame(1, rtcp);
         return SecondOf(1, {p});
       }},
      {"chunk head cut", kSecond,
       [&] {
         return Bytes{1, 0, 0};
       }},
      {"meta empty", kMeta, [&] { return Bytes{}; }},
      {"meta count 0", kMeta,
       [&] {
         Bytes b = good_meta;
         // In the meta body, the chunk count is a little-endian 32-bit value at offset 0, and the
         // index table starts at offset 8.
         StoreLE32(b.data(), 0);
         return b;
       }},
      {"index table past the end", kMeta,
       [&] {
         Bytes b = good_meta;
         // This count makes the index table far longer than the body.
         StoreLE32(b.data(), 0x40000000);
         return b;
       }},
      {"SDP without its NUL", kMeta,
       [&] {
         StreamMeta m = SampleMeta();
         // Cuts the body just before the SDP's terminating NUL.
         Bytes b(good_meta.begin(), good_meta.begin() + 8 + m.index_table.size() + m.sdp.size());
         return b;
       }},
      {"preroll missing", kMeta,
       [&] {
         StreamMeta m = SampleMeta();
         // Keeps the NUL and only two bytes of the field that follows it.
         return Bytes(good_meta.begin(),
                      good_meta.begin() + 8 + m.index_table.size() + m.sdp.size() + 1 + 2);
       }},
      {"header packets cut", kMeta, [&] { return Bytes(good_meta.begin(), good_meta.end() - 1); }},
  };
  // SCOPED_TRACE labels every failure in the loop, and each refusal must leave a non-empty reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = c.make();
    std::string why;
    if (c.target == kSecond) {
      SecondChunk out;
      EXPECT_FALSE(ParseSecondChunk(input, &out, &why));
    } else {
      StreamMeta out;
      EXPECT_FALSE(ParseMetaBody(input, &out, &why));
    }
    EXPECT_FALSE(why.empty());
  }
  // The inputs the cases were cut from are sound.
  SecondChunk second;
  std::string why;
  EXPECT_TRUE(ParseSecondChunk(good_second, &second, &why)) << why;
  EXPECT_EQ(second.index, 12u);
  EXPECT_EQ(second.packets.size(), 2u);
  SpanReader r(good_packet);
  CDataPacket p;
  EXPECT_TRUE(CDataPacket::Read(r, &p, &why)) << why;
}

TEST(DataPacketTest, FailedPacketReadConsumesNothing) {
  const Bytes wire = Serialise(Packet(kTransportRtp, 0, kMinRtpHeaderBytes));
  // The span is one byte short of the serialised packet. The read fails with a null reason pointer
  // and leaves the reader at position 0.
  SpanReader r(std::span<const uint8_t>(wire).first(wire.size() - 1));
  CDataPacket p;
  EXPECT_FALSE(CDataPacket::Read(r, &p, nullptr));
  EXPECT_EQ(r.position(), 0u);
}

// A second chunk with zero packets is valid and keeps its index.
TEST(DataPacketTest, EmptySecondChunkHasNoPackets) {
  SecondChunk out;
  std::string why;
  ASSERT_TRUE(ParseSecondChunk(SecondOf(5, {}), &out, &why)) << why;
  EXPECT_EQ(out.index, 5u);
  EXPECT_TRUE(out.packets.empty());
}

TEST(DataPacketTest, MetaRoundTripAndPrefix) {
  const StreamMeta m = SampleMeta();
  const Bytes body = BuildMetaBody(m);
  const Bytes chunk = MetaChunkFromBody(body);
  // MetaChunkFromBody adds a four-byte big-endian prefix; here it reads 3. ParseMetaChunk refuses
  // the chunk once the prefix is changed to 4.
  ASSERT_EQ(chunk.size(), body.size() + 4);
  EXPECT_EQ(LoadBE32(chunk.data()), 3u);

  StreamMeta out;
  std::string why;
  ASSERT_TRUE(ParseMetaChunk(chunk, &out, &why)) << why;
  EXPECT_EQ(out.chunk_count, 3u);
  EXPECT_EQ(out.reserved, 0xabcdef01u);
  EXPECT_EQ(out.sdp, m.sdp);
  // The 3000 ms preroll comes back as 3 seconds.
  EXPECT_EQ(out.preroll_seconds(), 3u);
  ASSERT_TRUE(out.has_header);
  ASSERT_EQ(out.header.packets.size(), 1u);
  EXPECT_TRUE(out.header.packets[0].keyframe());
  // Only second 2 has its keyframe byte set; second 3 is past the three-entry table and reads
  // false.
  EXPECT_FALSE(out.IsKeyframeSecond(1));
  EXPECT_TRUE(out.IsKeyframeSecond(2));
  EXPECT_FALSE(out.IsKeyframeSecond(3));

  Bytes wrong_prefix = chunk;
  StoreBE32(wrong_prefix.data(), 4);
  EXPECT_FALSE(ParseMetaChunk(wrong_prefix, &out, &why));

  // out still holds a header packet from the previous parse, so an empty header here shows that
  // ParseMetaBody resets it.
  StreamMeta no_header = m;
  no_header.has_header = false;
  ASSERT_TRUE(ParseMetaBody(BuildMetaBody(no_header), &out, &why)) << why;
  EXPECT_FALSE(out.has_header);
  EXPECT_TRUE(out.header.packets.empty());
}

// PeekSourceMessage answers kNeedMore when bytes are missing, kMessage when the whole message is
// present, and kTooLarge when the body length exceeds the cap. Here the 3-byte body is over a cap
// of 2.
TEST(SourceMessageTest, FramingAndCaps) {
  FileId id;
  id.bytes[0] = 0x5a;
  const Bytes body = {1, 2, 3};
  const Bytes msg = BuildSourceMessage(id, kSrcReturnData, body);
  ASSERT_EQ(msg.size(), kSourceMsgHeaderBytes + 3);
  SourceMsgHeader h;
  EXPECT_EQ(PeekSourceMessage(std::span(msg).first(msg.size() - 1), 100, &h),
            SourceFrame::kNeedMore);
  ASSERT_EQ(PeekSourceMessage(msg, 100, &h), SourceFrame::kMessage);
  EXPECT_EQ(h.file, id);
  EXPECT_EQ(h.type, kSrcReturnData);
  EXPECT_EQ(h.body_length, 3u);
  EXPECT_EQ(PeekSourceMessage(msg, 2, &h), SourceFrame::kTooLarge);
  // The cap is judged from the header alone, before the body is buffered.
  EXPECT_EQ(PeekSourceMessage(std::span(msg).first(kSourceMsgHeaderBytes), 2, &h),
            SourceFrame::kTooLarge);

  // kSrcRedirect and kSrcAlive have no name of their own and map to "Unknown".
  EXPECT_STREQ(SourceMsgTypeName(kSrcRequestMeta), "Requset Meta");
  EXPECT_STREQ(SourceMsgTypeName(kSrcRedirect), "Unknown");
  EXPECT_STREQ(SourceMsgTypeName(kSrcAlive), "Unknown");
}

TEST(SourceMessageTest, RequestHeadAndHttpHeadSkipping) {
  // The request head is fixed text except for the path, the Host value and the Content-Length.
  const std::string head = SourceRequestHead("/a/b.wmv", "10.0.0.1", 42);
  EXPECT_EQ(head, "GET /a/b.wmv HTTP/1.0\r\nAccept: */*\r\nUser-Agent: NSPlayer/11.0.5721.5145\r\n"
                  "Host: 10.0.0.1\r\nPragma: version11-enabled=1\r\nPragma: xPlayStrm=1\r\n"
                  "Pragma: client-id=617531204\r\nConnection: Keep-Alive\r\n"
                  "Content-Length: 42\r\n\r\n");
  auto as_bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  size_t n = 0;
  const std::string reply = "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nMSG";
  // On kComplete, n is set to the offset just past the blank line, so substr(n) leaves only the
  // message bytes.
  ASSERT_EQ(FindHttpHead(as_bytes(reply), "HTTP/", &n), HttpHead::kComplete);
  EXPECT_EQ(reply.substr(n), "MSG");
  // An unfinished head and a partial match of the prefix both ask for more bytes, and so does
  // empty input. Input that cannot start with the prefix gives kNone.
  EXPECT_EQ(FindHttpHead(as_bytes("HTTP/1.0 200 OK\r\n"), "HTTP/", &n), HttpHead::kNeedMore);
  EXPECT_EQ(FindHttpHead(as_bytes("HTT"), "HTTP/", &n), HttpHead::kNeedMore);
  EXPECT_EQ(FindHttpHead({}, "HTTP/", &n), HttpHead::kNeedMore);
  EXPECT_EQ(FindHttpHead(as_bytes("\x10\x20"), "HTTP/", &n), HttpHead::kNone);
  // A head that runs past kMaxSourceHttpHead without ending gives kTooLong, not kNeedMore.
  EXPECT_EQ(FindHttpHead(as_bytes("HTTP/" + std::string(kMaxSourceHttpHead, 'x')), "HTTP/", &n),
            HttpHead::kTooLong);
}

// Writes append and reads are little-endian, so the bytes 0x55, 0x66 read back as 0x6655. A failed
// read throws and leaves the position where it was, at 4.
TEST(SourceMessageTest, BufferReadsThrowPastTheEnd) {
  CSourceMsgBuffer b;
  b.WriteUInt32(0x11223344);
  b.WriteBytes(Bytes{0x55, 0x66});
  EXPECT_EQ(b.ReadUInt32(), 0x11223344u);
  EXPECT_THROW(b.ReadUInt32(), CMyException);
  EXPECT_EQ(b.position(), 4u);
  EXPECT_EQ(b.ReadUInt16(), 0x6655);
  try {
    b.ReadUInt16();
    FAIL() << "no throw";
  } catch (const CMyException& e) {
    EXPECT_EQ(e.text(), "packet check bytes error\n");
  }
}

} // namespace
} // namespace vod
