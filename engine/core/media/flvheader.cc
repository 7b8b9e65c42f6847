#include "engine/core/media/flvheader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iomanip>
#include <limits>

#include "engine/base/logging.h"
#include "engine/base/spanreader.h"

namespace vod {
namespace {

constexpr uint8_t kScriptDataTag = 18;
constexpr uint8_t kAmfNumber = 0;
constexpr uint8_t kAmfBoolean = 1;
constexpr uint8_t kAmfString = 2;
constexpr uint8_t kAmfObject = 3;
constexpr uint8_t kAmfEcmaArray = 8;
constexpr uint8_t kAmfStrictArray = 10;
// A strict-array value: its marker byte and the 8-byte double.
constexpr size_t kAmfNumberValueSize = 9;
// The keyframes object holds two arrays ("filepositions" and "times").
constexpr int kKeyframesObjectKeys = 2;

// An AMF0 number: a big-endian double.
bool ReadAmfDouble(SpanReader* r, double* v) {
  uint64_t bits = 0;
  if (!r->ReadBE64(&bits))
    return false;
  *v = std::bit_cast<double>(bits);
  return true;
}

// An AMF0 short string: u16 length, then the bytes. Read whole or not at all.
bool ReadAmfString(SpanReader* r, std::string* v) {
  SpanReader t = *r;
  uint16_t len = 0;
  std::span<const uint8_t> bytes;
  if (!t.ReadBE16(&len) || !t.ReadSpan(len, &bytes))
    return false;
  v->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  *r = t;
  return true;
}

// Truncates toward zero; values that do not fit (and NaN) are clamped
// instead of being undefined behaviour.
int64_t TruncateToInt64(double v) {
  if (std::isnan(v))
    return 0;
  if (v >= 9223372036854775807.0)
    return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0)
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

struct RealKey {
  const char* key;
  double FlvMetadata::*field;
};
constexpr RealKey kRealKeys[] = {
    {"duration", &FlvMetadata::duration},
    {"framerate", &FlvMetadata::framerate},
    {"videodatarate", &FlvMetadata::videodatarate},
    {"audiodatarate", &FlvMetadata::audiodatarate},
    {"lasttimestamp", &FlvMetadata::lasttimestamp},
    {"lastkeyframetimestamp", &FlvMetadata::lastkeyframetimestamp},
};

struct IntegerKey {
  const char* key;
  int64_t FlvMetadata::*field;
};
constexpr IntegerKey kIntegerKeys[] = {
    {"datasize", &FlvMetadata::datasize},
    {"videosize", &FlvMetadata::videosize},
    {"videocodecid", &FlvMetadata::videocodecid},
    {"width", &FlvMetadata::width},
    {"height", &FlvMetadata::height},
    {"audiosize", &FlvMetadata::audiosize},
    {"audiocodecid", &FlvMetadata::audiocodecid},
    {"audiosamplerate", &FlvMetadata::audiosamplerate},
    {"audiosamplesize", &FlvMetadata::audiosamplesize},
    {"filesize", &FlvMetadata::filesize},
    {"lastkeyframelocation", &FlvMetadata::lastkeyframelocation},
};

struct BoolKey {
  const char* key;
  bool FlvMetadata::*field;
};
constexpr BoolKey kBoolKeys[] = {
    {"hasKeyframes", &FlvMetadata::hasKeyframes}, {"hasVideo", &FlvMetadata::hasVideo},
    {"hasAudio", &FlvMetadata::hasAudio},         {"hasMetadata", &FlvMetadata::hasMetadata},
    {"canSeekToEnd", &FlvMetadata::canSeekToEnd}, {"stereo", &FlvMetadata::stereo},
};

void StoreNumber(const std::string& key, double value, FlvMetadata* md) {
  for (const auto& k : kRealKeys) {
    if (key == k.key) {
      md->*k.field = value;
      return;
    }
  }
  for (const auto& k : kIntegerKeys) {
    if (key == k.key) {
      md->*k.field = TruncateToInt64(value);
      return;
    }
  }
}

void StoreBool(const std::string& key, uint8_t value, FlvMetadata* md) {
  for (const auto& k : kBoolKeys) {
    if (key == k.key) {
      md->*k.field = value == 1;
      return;
    }
  }
}

// One reader per AMF value kind of the onMetaData array. Each returns false
// when the parse must end there.

bool ReadNumberEntry(const std::string& key, SpanReader* r, FlvMetadata* md) {
  double value = 0;
  // A number cut off by the end of the held bytes ends the parse: carrying on
  // would read the number's own bytes as the next key.
  if (!ReadAmfDouble(r, &value))
    return false;
  StoreNumber(key, value, md);
  if (key.find("size") != std::string::npos || key.find("location") != std::string::npos)
    LOG(LS_INFO) << key << ": " << TruncateToInt64(value);
  else
    LOG(LS_INFO) << key << ": " << std::fixed << std::setprecision(6) << value;
  return true;
}

bool ReadBooleanEntry(const std::string& key, SpanReader* r, FlvMetadata* md) {
  uint8_t value = 0;
  if (!r->ReadU8(&value))
    return false;
  StoreBool(key, value, md);
  LOG(LS_INFO) << key << ": " << static_cast<int>(value);
  return true;
}

bool ReadStringEntry(const std::string& key, SpanReader* r, FlvMetadata* md) {
  std::string value;
  if (!ReadAmfString(r, &value) || value.empty())
    return false;
  if (key == "metadatacreator")
    md->metadatacreator = value;
  LOG(LS_INFO) << key << ": " << value;
  return true;
}

// A strict array of numbers. The count comes from the file, so the storage is
// sized by what the tag can actually hold, never by the count.
bool ReadNumberArray(SpanReader* r, std::vector<double>* out) {
  uint32_t count = 0;
  if (!r->ReadBE32(&count))
    return false;
  std::vector<double> values;
  values.reserve(std::min<size_t>(count, r->remaining() / kAmfNumberValueSize));
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t marker = 0;
    double value = 0;
    if (!r->ReadU8(&marker) || marker != kAmfNumber || !ReadAmfDouble(r, &value))
      return false;
    values.push_back(value);
  }
  *out = std::move(values);
  return true;
}

// The keyframes object: two keyed strict arrays. Its end marker is left
// unread, as the files this engine serves put the object last.
bool ReadKeyframesObject(SpanReader* r, FlvMetadata* md) {
  for (int i = 0; i < kKeyframesObjectKeys; ++i) {
    std::string key;
    if (!ReadAmfString(r, &key) || key.empty())
      return false;
    uint8_t marker = 0;
    if (!r->PeekU8(&marker) || marker != kAmfStrictArray)
      return false;
    r->Skip(1);
    std::vector<double> values;
    if (!ReadNumberArray(r, &values))
      return false;
    if (key == "filepositions")
      md->filepositions = std::move(values);
    else if (key == "times")
      md->times = std::move(values);
  }
  return true;
}

bool UsableNumber(double v) {
  return std::isfinite(v) && v >= 0;
}

// A keyframe entry with a usable time and a position that is a byte offset.
std::optional<FlvKeyframe> EntryAt(const FlvMetadata& md, size_t i) {
  constexpr double kTwoPow64 = 18446744073709551616.0;
  const double t = md.times[i];
  const double pos = md.filepositions[i];
  if (!UsableNumber(t) || !UsableNumber(pos) || pos >= kTwoPow64)
    return std::nullopt;
  return FlvKeyframe{t, static_cast<uint64_t>(pos)};
}

} // namespace

void CFlvHeader::SetChunk(std::span<const uint8_t> chunk) {
  const size_t n = std::min(chunk.size(), kMaxHeldBytes);
  held_.assign(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
}

bool CFlvHeader::Parse() {
  parsed_ = true;
  signature_.clear();
  version_ = 0;
  flags_ = 0;
  header_size_ = 0;
  metadata_ = FlvMetadata{};
  if (!ReadFileHeader())
    return false;
  return ReadMetadata();
}

bool CFlvHeader::ReadFileHeader() {
  SpanReader r(held());
  // All of it or nothing: no field is set from a partial header.
  if (!r.Has(kFileHeaderSize))
    return false;
  std::span<const uint8_t> signature;
  r.ReadSpan(3, &signature);
  signature_.assign(reinterpret_cast<const char*>(signature.data()), signature.size());
  r.ReadU8(&version_);
  r.ReadU8(&flags_);
  r.ReadBE32(&header_size_);
  return true;
}

bool CFlvHeader::ReadMetadata() {
  SpanReader r(held());
  if (!r.Skip(kHeadSize))
    return false;
  uint8_t tag_type = 0;
  uint32_t data_size = 0;
  uint32_t timestamp = 0;
  uint32_t stream_id = 0;
  if (!r.ReadU8(&tag_type) || !r.ReadBE24(&data_size) || !r.ReadBE32(&timestamp) ||
      !r.ReadBE24(&stream_id))
    return false;
  if (tag_type != kScriptDataTag)
    return false;
  // Reads stay inside the script tag. A tag longer than what is held is read
  // as far as it is held: the rates come first and are worth having.
  r.LimitTo(data_size);

  uint8_t marker = 0;
  std::string name;
  if (!r.ReadU8(&marker) || marker != kAmfString || !ReadAmfString(&r, &name) || name.empty())
    return false;
  uint32_t count = 0;
  if (!r.ReadU8(&marker) || marker != kAmfEcmaArray || !r.ReadBE32(&count))
    return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    uint8_t type = 0;
    if (!ReadAmfString(&r, &key) || key.empty() || !r.ReadU8(&type))
      return false;
    bool ok = false;
    switch (type) {
    case kAmfNumber:
      ok = ReadNumberEntry(key, &r, &metadata_);
      break;
    case kAmfBoolean:
      ok = ReadBooleanEntry(key, &r, &metadata_);
      break;
    case kAmfString:
      ok = ReadStringEntry(key, &r, &metadata_);
      break;
    case kAmfObject:
      ok = ReadKeyframesObject(&r, &metadata_);
      break;
    default:
      break;
    }
    if (!ok)
      return false;
  }
  return true;
}

void CFlvHeader::WriteHead(std::vector<uint8_t>* out) const {
  if (held_.size() >= kHeadSize) {
    out->insert(out->end(), held_.begin(), held_.begin() + kHeadSize);
    return;
  }
  static constexpr uint8_t kSyntheticHead[kHeadSize] = {'F', 'L', 'V', 0x01, 0x05, 0, 0,
                                                        0,   9,   0,   0,    0,    0};
  out->insert(out->end(), std::begin(kSyntheticHead), std::end(kSyntheticHead));
}

uint32_t CFlvHeader::ByteRate() const {
  const double rate = (metadata_.videodatarate + metadata_.audiodatarate) * 128.0;
  if (!std::isfinite(rate) || rate <= 0)
    return 0;
  if (rate >= 4294967295.0)
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(rate);
}

std::optional<FlvKeyframe> CFlvHeader::KeyframeAtOrBefore(double seconds) const {
  const size_t n = std::min(metadata_.times.size(), metadata_.filepositions.size());
  std::optional<FlvKeyframe> best;
  for (size_t i = 0; i < n; ++i) {
    const auto entry = EntryAt(metadata_, i);
    if (entry && entry->time <= seconds && (!best || entry->time > best->time))
      best = entry;
  }
  return best;
}

std::optional<FlvKeyframe> CFlvHeader::KeyframeAtOrBeforeOffset(uint64_t offset) const {
  const size_t n = std::min(metadata_.times.size(), metadata_.filepositions.size());
  std::optional<FlvKeyframe> best;
  for (size_t i = 0; i < n; ++i) {
    const auto entry = EntryAt(metadata_, i);
    if (entry && entry->offset <= offset && (!best || entry->offset > best->offset))
      best = entry;
  }
  return best;
}

} // namespace vod
