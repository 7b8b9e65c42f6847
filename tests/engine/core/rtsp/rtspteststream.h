// A made-up stream for RTSP session tests: its meta chunk and second chunks
// composed with the engine's own chunk builders, and readers for the frames
// a player gets back. Every packet's payload names its second and its place
// in the second, so a test can tell exactly what was sent.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/base/byteorder.h"
#include "engine/wire/datapacket.h"

namespace vod::test {

struct TestStream {
  bool rdt = false;     // RDT (Real) packets, else RTP
  uint32_t seconds = 8; // the chunk count (second 0 is the header)
  uint32_t preroll_ms = 0;
  std::set<uint32_t> keyframe_seconds; // flagged in the index table
  std::vector<uint8_t> streams = {0, 1};
  uint32_t packets_per_stream = 3; // per second
  uint32_t key_place = 0;          // stream 0's packet at this place is a keyframe
  size_t packet_bytes = 20;        // RTP/RDT packet size (at least 20)
  std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n";
  bool bye = false; // the last second ends with an RTCP BYE per stream, as a source's does

  // The BYE of `stream`: RTCP on the channel after the stream's RTP channel.
  static std::vector<uint8_t> Bye(uint8_t stream) {
    return {0x81, kRtcpBye, 0, 1, 0xBE, 0xEF, 0, stream};
  }

  // The interleave channel packets of `stream` carry.
  static uint8_t Channel(uint8_t stream) { return static_cast<uint8_t>(stream * 2); }

  CDataPacket Packet(uint32_t second, uint8_t stream, uint32_t place, bool key) const {
    CDataPacket p;
    p.set_stream_number(stream);
    p.set_media_kind(stream == 0 ? kMediaVideo : kMediaAudio);
    p.set_transport_kind(rdt ? kTransportRdt : kTransportRtp);
    p.set_keyframe_flag(key ? 1 : 0);
    std::vector<uint8_t> packet(packet_bytes, 0);
    packet[0] = 0x80;
    StoreBE16(&packet[2], 0xEEEE); // rewritten by the session
    StoreBE32(&packet[12], second);
    StoreBE32(&packet[16], place);
    p.SetFrame(Channel(stream), packet);
    return p;
  }
  SecondChunk Second(uint32_t index) const {
    SecondChunk chunk;
    chunk.index = index;
    for (uint32_t i = 0; i < packets_per_stream; ++i) {
      for (uint8_t s : streams)
        chunk.packets.push_back(Packet(index, s, i, i == key_place && s == 0));
    }
    for (uint8_t s : streams) {
      if (!bye || index + 1 != seconds)
        break;
      CDataPacket p;
      p.set_stream_number(s);
      p.set_transport_kind(kTransportRtcp);
      p.SetFrame(static_cast<uint8_t>(Channel(s) + 1), Bye(s));
      chunk.packets.push_back(std::move(p));
    }
    return chunk;
  }
  std::vector<uint8_t> SecondBytes(uint32_t index) const {
    std::vector<uint8_t> out;
    AppendSecondChunk(Second(index), &out);
    return out;
  }
  std::vector<uint8_t> MetaBytes() const {
    StreamMeta meta;
    meta.chunk_count = seconds;
    meta.index_table.assign(size_t{seconds} * kIndexEntryBytes, 0);
    for (uint32_t s : keyframe_seconds)
      meta.index_table[size_t{s} * kIndexEntryBytes + kIndexKeyframeByte] = 1;
    meta.sdp = sdp;
    meta.preroll_ms = preroll_ms;
    meta.has_header = true;
    meta.header = Second(0);
    return MetaChunkFromBody(BuildMetaBody(meta));
  }
};

// What a frame sent to the player says: its channel, the sequence number the
// session wrote, and the second and place the test stream gave it.
struct SentFrame {
  uint8_t channel = 0;
  uint16_t sequence = 0;
  uint32_t second = 0;
  uint32_t place = 0;
  bool rdt_end = false; // a Real end packet
  bool control = false; // an RTCP frame (its bytes after "$" in `rtcp`)
  std::string rtcp;

  static SentFrame From(const std::string& frame, bool rdt) {
    SentFrame f;
    const auto* b = reinterpret_cast<const uint8_t*>(frame.data());
    f.channel = b[1];
    if (frame.size() >= 8 && b[5] >= kRtcpFirstType && b[5] <= kRtcpLastType) {
      f.control = true;
      f.rtcp = frame.substr(4);
      return f;
    }
    if (frame.size() == 15 && b[5] == 0xFF && b[6] == 0x06) {
      f.rdt_end = true;
      f.sequence = LoadBE16(b + 7);
      return f;
    }
    f.sequence = LoadBE16(b + 4 + (rdt ? 1 : 2));
    f.second = LoadBE32(b + 4 + 12);
    f.place = LoadBE32(b + 4 + 16);
    return f;
  }
};

} // namespace vod::test
