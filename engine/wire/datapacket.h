// Stream chunks as the stream source sends them and the cache keeps them.
//
// A data packet is a 20-byte little-endian header (total length L, sequence
// number, timestamp, a carried 32-bit value, stream number, media kind,
// transport kind, keyframe flag, a carried 16-bit value, two reserved bytes)
// followed by a ready-to-send interleaved frame: "$", channel, 16-bit
// big-endian frame length, then an RTP or RDT packet. The session rewrites a
// few bytes of that RTP/RDT header before it sends the frame.
//
// A packet of transport kind RTCP carries a control frame (the BYE that ends
// a stream) that goes to the player as it is: the session neither numbers it
// nor rewrites it, so it takes no sequence number from the stream.
//
// A second chunk (chunk n >= 1) is the u32 index n (little-endian), a u16
// packet count N and N packets. The meta chunk (chunk 0) is a big-endian
// chunk count prefix, then the body a source returns: count (little-endian),
// 4 reserved bytes, 9 index bytes per second (byte 4 = keyframe flag), the
// NUL-ended SDP, preroll in ms (little-endian), a has-header byte and, when
// it is 1, a second chunk of header packets.
//
// Every parser here checks each length against the bytes it has and fails
// with a reason instead of reading past them: what comes from a source or a
// partner is outside input, and a chunk that does not parse is never sent.
//
// Values, not thread-safe; no globals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vod {

class SpanReader;

inline constexpr size_t kDataPacketHeaderBytes = 20;
// "$", channel, 16-bit frame length.
inline constexpr size_t kInterleaveBytes = 4;
// The parts of an RTP/RDT header the rewrites touch must be there.
inline constexpr size_t kMinRtpHeaderBytes = 12;
inline constexpr size_t kMinRdtHeaderBytes = 10;
// RTCP common header and the sender's SSRC.
inline constexpr size_t kMinRtcpHeaderBytes = 8;
inline constexpr size_t kIndexEntryBytes = 9;
// Byte of an index entry that flags a keyframe in its second.
inline constexpr size_t kIndexKeyframeByte = 4;

enum MediaKind : uint8_t { kMediaVideo = 1, kMediaAudio = 2 };
enum TransportKind : uint8_t { kTransportRtp = 11, kTransportRdt = 12, kTransportRtcp = 13 };
// RTCP packet types (RFC 3550).
inline constexpr uint8_t kRtcpFirstType = 200;
inline constexpr uint8_t kRtcpBye = 203;
inline constexpr uint8_t kRtcpLastType = 204;

class CDataPacket {
public:
  CDataPacket() = default;

  // Reads one packet at the reader's position. On success consumes its L
  // bytes; on failure consumes nothing and says why in *error (when given).
  // A packet is refused when L < 20 or more than the reader holds, the
  // transport kind is neither RTP nor RDT, the frame is too short for its
  // interleave header and RTP/RDT/RTCP header, or the frame length field
  // does not equal the bytes after it. An RTCP frame must also be RTP
  // version 2 with an RTCP packet type.
  static bool Read(SpanReader& reader, CDataPacket* out, std::string* error);

  // Appends header (L = 20 + frame size, reserved 0) and frame.
  void AppendTo(std::vector<uint8_t>* out) const;
  size_t wire_size() const { return kDataPacketHeaderBytes + frame_.size(); }

  uint16_t sequence() const { return sequence_; }
  uint32_t timestamp() const { return timestamp_; }
  uint32_t carried32() const { return carried32_; }
  uint8_t stream_number() const { return stream_number_; }
  uint8_t media_kind() const { return media_kind_; }
  uint8_t transport_kind() const { return transport_kind_; }
  bool keyframe() const { return keyframe_ != 0; }
  // A control frame passed through unchanged (kTransportRtcp).
  bool is_control() const { return transport_kind_ == kTransportRtcp; }
  uint8_t keyframe_flag() const { return keyframe_; }
  uint16_t carried16() const { return carried16_; }
  uint8_t channel() const { return frame_.size() > 1 ? frame_[1] : 0; }
  // The whole interleaved frame, as it goes to the player.
  std::span<const uint8_t> frame() const { return frame_; }
  // The RTP/RDT packet inside the frame (after the 4 interleave bytes).
  std::span<const uint8_t> payload() const;

  // Header fields for builders (the stream source and tests).
  void set_timestamp(uint32_t v) { timestamp_ = v; }
  void set_carried32(uint32_t v) { carried32_ = v; }
  void set_stream_number(uint8_t v) { stream_number_ = v; }
  void set_media_kind(uint8_t v) { media_kind_ = v; }
  void set_transport_kind(uint8_t v) { transport_kind_ = v; }
  void set_keyframe_flag(uint8_t v) { keyframe_ = v; }
  void set_carried16(uint16_t v) { carried16_ = v; }
  void set_header_sequence(uint16_t v) { sequence_ = v; }
  // Frame = "$", channel, BE16 length, `packet`. False (nothing changed)
  // when the packet is longer than a frame length or L can say.
  bool SetFrame(uint8_t channel, std::span<const uint8_t> packet);

  // Rewrites of the RTP/RDT header, in network byte order. Each is a no-op
  // on a packet too short for it (only a default-made packet can be); on an
  // RTCP packet only the interleave bytes change.
  // Sequence: RTP bytes 2-3, RDT bytes 1-2; also stored in the header field.
  void SetSequence(uint16_t seq);
  // RTP and RDT bytes 4-7.
  void SetTimestamp(uint32_t ts);
  // The interleave channel; RDT byte 0 also becomes (ch | 0x20) << 1.
  void SetChannel(uint8_t ch);
  // RDT only: byte 3 = 192 for a keyframe, else 193.
  void SetKeyframe(bool keyframe);
  // The interleave length field = the bytes after it.
  void SetFrameLength();
  // First frame byte "$"; RDT bytes 8-9 also 0.
  void SetInterleaveMagic();

  // "%s, %d, %d, %d, %d, %d, %d": media kind name, sequence, timestamp,
  // carried32, stream number, carried16, keyframe flag.
  std::string Describe() const;
  // Logs Describe() at Info.
  void Trace() const;

private:
  uint8_t* header() { return frame_.data() + kInterleaveBytes; }
  size_t header_size() const {
    return frame_.size() > kInterleaveBytes ? frame_.size() - kInterleaveBytes : 0;
  }

  uint16_t sequence_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t carried32_ = 0;
  uint8_t stream_number_ = 0;
  uint8_t media_kind_ = 0;
  uint8_t transport_kind_ = kTransportRtp;
  uint8_t keyframe_ = 0;
  uint16_t carried16_ = 0;
  std::vector<uint8_t> frame_;
};

// "Video", "Audio" or "Unkown" (the spelling the traces have always used).
const char* MediaKindName(uint8_t kind);

// The packets of one second.
struct SecondChunk {
  uint32_t index = 0;
  std::vector<CDataPacket> packets;
};

// A whole second chunk: every packet must parse and no byte may be left.
bool ParseSecondChunk(std::span<const uint8_t> bytes, SecondChunk* out, std::string* error);
// A second chunk at the reader's position (bytes after it are left unread).
// On failure the reader is where it was.
bool ReadSecondChunk(SpanReader& reader, SecondChunk* out, std::string* error);
// Appends the chunk; false (nothing appended) with more than 65535 packets.
bool AppendSecondChunk(const SecondChunk& chunk, std::vector<uint8_t>* out);

// The meta chunk's fields.
struct StreamMeta {
  uint32_t chunk_count = 0;
  uint32_t reserved = 0;
  // kIndexEntryBytes per second, chunk_count entries.
  std::vector<uint8_t> index_table;
  std::string sdp;
  uint32_t preroll_ms = 0;
  bool has_header = false;
  SecondChunk header;

  // True when second `s` is inside the table and its keyframe byte is set.
  bool IsKeyframeSecond(uint32_t s) const;
  uint32_t preroll_seconds() const { return preroll_ms / 1000; }
};

// A "Return Meta" body (no prefix). Refused when the count is 0, the index
// table does not fit, the SDP has no NUL inside the body, the preroll or
// flag byte is missing, or the header packets do not parse. Bytes after the
// last field are ignored.
bool ParseMetaBody(std::span<const uint8_t> body, StreamMeta* out, std::string* error);
// A meta chunk as cached (prefix + body); the prefix must equal the count.
bool ParseMetaChunk(std::span<const uint8_t> chunk, StreamMeta* out, std::string* error);
// The body a source returns; empty when the index table does not match the
// count, the SDP holds a NUL, or the header packets are too many.
std::vector<uint8_t> BuildMetaBody(const StreamMeta& meta);
// The cached form of a body that parsed: its count, big-endian, then the body.
std::vector<uint8_t> MetaChunkFromBody(std::span<const uint8_t> body);

} // namespace vod
