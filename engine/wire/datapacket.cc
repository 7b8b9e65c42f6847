/*
 * Parses and builds the wire forms of data packets, second chunks and meta chunks. Each reader
 * works on a copy of the SpanReader and writes it back, with *out, only after every check passes,
 * so a failure leaves the caller's position and output untouched. Parsing nests: ParseMetaChunk
 * checks the prefix around ParseMetaBody, which reads header packets through ReadSecondChunk,
 * which calls CDataPacket::Read per packet. The Set* rewrites patch the stored interleaved frame
 * in place.
 */
#include "engine/wire/datapacket.h"

#include <cstdio>
#include <limits>

#include "engine/base/byteorder.h"
#include "engine/base/logging.h"
#include "engine/base/spanreader.h"

namespace vod {
namespace {

// Writes the reason only when the caller asked for one, so every parser may be given a null error.
void Fail(std::string* error, std::string why) {
  if (error != nullptr)
    *error = std::move(why);
}

// Any kind other than RDT or RTCP is measured against the 12-byte RTP minimum.
size_t MinHeaderBytes(uint8_t transport) {
  switch (transport) {
  case kTransportRdt:
    return kMinRdtHeaderBytes;
  case kTransportRtcp:
    return kMinRtcpHeaderBytes;
  default:
    return kMinRtpHeaderBytes;
  }
}

bool IsKnownTransport(uint8_t transport) {
  return transport == kTransportRtp || transport == kTransportRdt || transport == kTransportRtcp;
}

void AppendLE16(std::vector<uint8_t>* out, uint16_t v) {
  uint8_t b[2];
  StoreLE16(b, v);
  out->insert(out->end(), b, b + 2);
}

void AppendLE32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  StoreLE32(b, v);
  out->insert(out->end(), b, b + 4);
}

} // namespace

bool CDataPacket::Read(SpanReader& reader, CDataPacket* out, std::string* error) {
  // The copy is written back only at the end, so a failure consumes nothing.
  SpanReader r = reader;
  uint16_t length = 0;
  CDataPacket p;
  uint16_t reserved = 0;
  if (!r.ReadLE16(&length) || !r.ReadLE16(&p.sequence_) || !r.ReadLE32(&p.timestamp_) ||
      !r.ReadLE32(&p.carried32_) || !r.ReadU8(&p.stream_number_) || !r.ReadU8(&p.media_kind_) ||
      !r.ReadU8(&p.transport_kind_) || !r.ReadU8(&p.keyframe_) || !r.ReadLE16(&p.carried16_) ||
      !r.ReadLE16(&reserved)) {
    Fail(error, "packet header cut short");
    return false;
  }
  // L counts the 20-byte header itself, so a smaller value would make the frame size below wrap
  // around.
  if (length < kDataPacketHeaderBytes) {
    Fail(error, "packet length " + std::to_string(length) + " below the header");
    return false;
  }
  if (!IsKnownTransport(p.transport_kind_)) {
    Fail(error, "unknown transport kind " + std::to_string(p.transport_kind_));
    return false;
  }
  // For L = 40 the frame is 20 bytes: 4 interleave bytes and a 16-byte packet, which passes the
  // 12-byte RTP minimum.
  const size_t frame_size = length - kDataPacketHeaderBytes;
  std::span<const uint8_t> frame;
  if (!r.ReadSpan(frame_size, &frame)) {
    Fail(error, "packet of " + std::to_string(length) + " bytes cut short");
    return false;
  }
  if (frame_size < kInterleaveBytes + MinHeaderBytes(p.transport_kind_)) {
    Fail(error, "frame of " + std::to_string(frame_size) + " bytes too short for its header");
    return false;
  }
  // The frame's own big-endian length, after "$" and the channel, must cover exactly the rest of
  // the frame; a 20-byte frame must say 16.
  const size_t said = LoadBE16(frame.data() + 2);
  if (said != frame_size - kInterleaveBytes) {
    Fail(error, "frame length field " + std::to_string(said) + " for " +
                    std::to_string(frame_size - kInterleaveBytes) + " bytes");
    return false;
  }
  if (p.transport_kind_ == kTransportRtcp) {
    const uint8_t* rtcp = frame.data() + kInterleaveBytes;
    // The top two bits of the first byte are the version, which must be 2, and the second byte is
    // the packet type, which must lie in 200 to 204.
    if ((rtcp[0] >> 6) != 2 || rtcp[1] < kRtcpFirstType || rtcp[1] > kRtcpLastType) {
      Fail(error, "control frame is not RTCP");
      return false;
    }
  }
  // The frame is copied, so the packet outlives the buffer it was read from.
  p.frame_.assign(frame.begin(), frame.end());
  *out = std::move(p);
  reader = r;
  return true;
}

void CDataPacket::AppendTo(std::vector<uint8_t>* out) const {
  // Read and SetFrame both keep wire_size within 16 bits, so the cast does not truncate for
  // packets they produced.
  AppendLE16(out, static_cast<uint16_t>(wire_size()));
  AppendLE16(out, sequence_);
  AppendLE32(out, timestamp_);
  AppendLE32(out, carried32_);
  out->push_back(stream_number_);
  out->push_back(media_kind_);
  out->push_back(transport_kind_);
  out->push_back(keyframe_);
  AppendLE16(out, carried16_);
  AppendLE16(out, 0);
  out->insert(out->end(), frame_.begin(), frame_.end());
}

std::span<const uint8_t> CDataPacket::payload() const {
  // An empty or header-only frame yields an empty span rather than a subspan at or past the end.
  if (frame_.size() <= kInterleaveBytes)
    return {};
  return std::span<const uint8_t>(frame_).subspan(kInterleaveBytes);
}

bool CDataPacket::SetFrame(uint8_t channel, std::span<const uint8_t> packet) {
  constexpr size_t kMax = std::numeric_limits<uint16_t>::max();
  // Keeps 20 + 4 + packet within 65535, so L and the frame length both fit: a 65511-byte packet is
  // accepted, 65512 is not.
  if (packet.size() > kMax - kDataPacketHeaderBytes - kInterleaveBytes)
    return false;
  frame_.clear();
  frame_.reserve(kInterleaveBytes + packet.size());
  frame_.push_back('$');
  frame_.push_back(channel);
  frame_.push_back(static_cast<uint8_t>(packet.size() >> 8));
  frame_.push_back(static_cast<uint8_t>(packet.size()));
  frame_.insert(frame_.end(), packet.begin(), packet.end());
  return true;
}

void CDataPacket::SetSequence(uint16_t seq) {
  // Control frames keep the sequence they arrived with.
  if (is_control())
    return;
  sequence_ = seq;
  // The stored header field is updated even when the frame is too short to patch.
  if (header_size() < MinHeaderBytes(transport_kind_))
    return;
  // RDT's sequence starts at header byte 1 and RTP's at byte 2.
  StoreBE16(header() + (transport_kind_ == kTransportRdt ? 1 : 2), seq);
}

void CDataPacket::SetTimestamp(uint32_t ts) {
  if (is_control() || header_size() < MinHeaderBytes(transport_kind_))
    return;
  // Only the frame changes; the 20-byte header's timestamp stays as it was read.
  StoreBE32(header() + 4, ts);
}

void CDataPacket::SetChannel(uint8_t ch) {
  // Unlike the other rewrites, there is no control-frame check: an RTCP frame gets its channel
  // byte changed, while the RDT rewrite is skipped.
  if (header_size() < MinHeaderBytes(transport_kind_))
    return;
  frame_[1] = ch;
  if (transport_kind_ == kTransportRdt)
    header()[0] = static_cast<uint8_t>((ch | 0x20) << 1);
}

void CDataPacket::SetKeyframe(bool keyframe) {
  if (transport_kind_ != kTransportRdt || header_size() < kMinRdtHeaderBytes)
    return;
  header()[3] = keyframe ? 192 : 193;
}

void CDataPacket::SetFrameLength() {
  if (frame_.size() < kInterleaveBytes)
    return;
  // For a 20-byte frame this writes 16; a frame of exactly 4 bytes gets 0.
  StoreBE16(frame_.data() + 2, static_cast<uint16_t>(frame_.size() - kInterleaveBytes));
}

void CDataPacket::SetInterleaveMagic() {
  if (header_size() < MinHeaderBytes(transport_kind_))
    return;
  frame_[0] = '$';
  if (transport_kind_ == kTransportRdt) {
    // The 10-byte RDT minimum checked above guarantees that header bytes 8 and 9 exist.
    header()[8] = 0;
    header()[9] = 0;
  }
}

const char* MediaKindName(uint8_t kind) {
  switch (kind) {
  case kMediaVideo:
    return "Video";
  case kMediaAudio:
    return "Audio";
  default:
    return "Unkown";
  }
}

std::string CDataPacket::Describe() const {
  // 160 bytes hold the name and six numbers; snprintf truncates rather than writing past the
  // buffer.
  char text[160];
  std::snprintf(text, sizeof(text), "%s, %d, %d, %d, %d, %d, %d", MediaKindName(media_kind_),
                static_cast<int>(sequence_), static_cast<int>(timestamp_),
                static_cast<int>(carried32_), static_cast<int>(stream_number_),
                static_cast<int>(carried16_), static_cast<int>(keyframe_));
  return text;
}

void CDataPacket::Trace() const {
  LOG(LS_INFO) << Describe();
}

bool ReadSecondChunk(SpanReader& reader, SecondChunk* out, std::string* error) {
  SpanReader r = reader;
  SecondChunk chunk;
  uint16_t count = 0;
  if (!r.ReadLE32(&chunk.index) || !r.ReadLE16(&count)) {
    Fail(error, "second chunk head cut short");
    return false;
  }
  // Each packet takes at least its header: a count the bytes cannot hold is
  // refused before anything is reserved for it.
  if (count > r.remaining() / kDataPacketHeaderBytes) {
    Fail(error, "packet count " + std::to_string(count) + " does not fit the chunk");
    return false;
  }
  chunk.packets.resize(count);
  for (uint16_t i = 0; i < count; ++i) {
    std::string why;
    // Each packet's own reason is prefixed with its position and second, so a failure names the
    // packet.
    if (!CDataPacket::Read(r, &chunk.packets[i], &why)) {
      Fail(error, "packet " + std::to_string(i) + " of second " + std::to_string(chunk.index) +
                      ": " + why);
      return false;
    }
  }
  *out = std::move(chunk);
  reader = r;
  return true;
}

bool ParseSecondChunk(std::span<const uint8_t> bytes, SecondChunk* out, std::string* error) {
  SpanReader r(bytes);
  SecondChunk chunk;
  if (!ReadSecondChunk(r, &chunk, error))
    return false;
  // Unlike ReadSecondChunk, leftover bytes are an error: a stand-alone second chunk must be
  // exactly its packets.
  if (r.remaining() != 0) {
    Fail(error, std::to_string(r.remaining()) + " bytes after the last packet");
    return false;
  }
  *out = std::move(chunk);
  return true;
}

bool AppendSecondChunk(const SecondChunk& chunk, std::vector<uint8_t>* out) {
  // The count goes on the wire as 16 bits; refusing before any append leaves out unchanged.
  if (chunk.packets.size() > std::numeric_limits<uint16_t>::max())
    return false;
  AppendLE32(out, chunk.index);
  AppendLE16(out, static_cast<uint16_t>(chunk.packets.size()));
  for (const CDataPacket& p : chunk.packets)
    p.AppendTo(out);
  return true;
}

bool StreamMeta::IsKeyframeSecond(uint32_t s) const {
  // Computed in size_t so a large s cannot wrap: s = 3 reads table byte 31.
  const size_t at = size_t{s} * kIndexEntryBytes + kIndexKeyframeByte;
  return s < chunk_count && at < index_table.size() && index_table[at] != 0;
}

bool ParseMetaBody(std::span<const uint8_t> body, StreamMeta* out, std::string* error) {
  SpanReader r(body);
  StreamMeta m;
  if (!r.ReadLE32(&m.chunk_count) || !r.ReadLE32(&m.reserved)) {
    Fail(error, "meta head cut short");
    return false;
  }
  if (m.chunk_count == 0) {
    Fail(error, "meta chunk count 0");
    return false;
  }
  std::span<const uint8_t> table;
  // Dividing before multiplying keeps a huge count from overflowing: a count of 1000 needs 9000
  // bytes after the 8-byte head.
  if (m.chunk_count > r.remaining() / kIndexEntryBytes ||
      !r.ReadSpan(size_t{m.chunk_count} * kIndexEntryBytes, &table)) {
    Fail(error, "index table of " + std::to_string(m.chunk_count) + " seconds does not fit");
    return false;
  }
  m.index_table.assign(table.begin(), table.end());
  std::span<const uint8_t> sdp;
  if (!r.ReadUntil(0, &sdp)) {
    Fail(error, "SDP not ended inside the meta chunk");
    return false;
  }
  m.sdp.assign(sdp.begin(), sdp.end());
  uint8_t has_header = 0;
  if (!r.ReadLE32(&m.preroll_ms) || !r.ReadU8(&has_header)) {
    Fail(error, "preroll or header flag missing");
    return false;
  }
  // Only the byte value 1 means a header follows; any other value reads as none, and the bytes
  // after it are ignored.
  m.has_header = has_header == 1;
  if (m.has_header) {
    std::string why;
    if (!ReadSecondChunk(r, &m.header, &why)) {
      Fail(error, "header packets: " + why);
      return false;
    }
  }
  *out = std::move(m);
  return true;
}

bool ParseMetaChunk(std::span<const uint8_t> chunk, StreamMeta* out, std::string* error) {
  if (chunk.size() < 4) {
    Fail(error, "meta chunk without its prefix");
    return false;
  }
  StreamMeta m;
  // The body is parsed first, so the prefix can be checked against the count it declares.
  if (!ParseMetaBody(chunk.subspan(4), &m, error))
    return false;
  // The prefix is big-endian while the body's count is little-endian: a count of 5 is prefix bytes
  // 00 00 00 05 but body bytes 05 00 00 00.
  if (LoadBE32(chunk.data()) != m.chunk_count) {
    Fail(error, "meta prefix does not match the chunk count");
    return false;
  }
  *out = std::move(m);
  return true;
}

std::vector<uint8_t> BuildMetaBody(const StreamMeta& meta) {
  // An SDP holding a NUL would end early when ParseMetaBody reads it back, so it is refused here.
  if (meta.index_table.size() != size_t{meta.chunk_count} * kIndexEntryBytes ||
      meta.sdp.find('\0') != std::string::npos)
    return {};
  std::vector<uint8_t> out;
  AppendLE32(&out, meta.chunk_count);
  AppendLE32(&out, meta.reserved);
  out.insert(out.end(), meta.index_table.begin(), meta.index_table.end());
  out.insert(out.end(), meta.sdp.begin(), meta.sdp.end());
  out.push_back(0);
  AppendLE32(&out, meta.preroll_ms);
  out.push_back(meta.has_header ? 1 : 0);
  // More than 65535 header packets discard the partly built body.
  if (meta.has_header && !AppendSecondChunk(meta.header, &out))
    return {};
  return out;
}

std::vector<uint8_t> MetaChunkFromBody(std::span<const uint8_t> body) {
  if (body.size() < 4)
    return {};
  std::vector<uint8_t> out(4);
  // The body's little-endian count is written again big-endian as the prefix, matching the check
  // ParseMetaChunk makes.
  StoreBE32(out.data(), LoadLE32(body.data()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

} // namespace vod
