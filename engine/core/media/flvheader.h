// The head of an FLV file as the HTTP session needs it: the 9-byte file
// header, the onMetaData values (playing rate, keyframe index) and the 13-byte
// head that starts every seek answer.
//
// Invariants: at most kMaxHeldBytes of chunk 1 are held; the metadata record
// only ever holds values that were read whole from the held bytes and from
// inside the script tag; keyframe arrays never hold more entries than the tag
// had room for.
//
// Not thread-safe: one object belongs to one HTTP session on the main engine
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/wire/fileid.h"

namespace vod {

// One entry of the keyframe index: when a keyframe plays and where its tag
// starts in the file.
struct FlvKeyframe {
  double time = 0;     // seconds
  uint64_t offset = 0; // file byte offset
};

// The onMetaData values the engine keeps; every field starts at 0, false or
// empty and stays so when its key is missing.
struct FlvMetadata {
  double duration = 0;
  int64_t datasize = 0;
  int64_t videosize = 0;
  double framerate = 0;
  double videodatarate = 0; // kbit/s
  int64_t videocodecid = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t audiosize = 0;
  double audiodatarate = 0; // kbit/s
  int64_t audiocodecid = 0;
  int64_t audiosamplerate = 0;
  int64_t audiosamplesize = 0;
  int64_t filesize = 0;
  double lasttimestamp = 0;
  double lastkeyframetimestamp = 0;
  int64_t lastkeyframelocation = 0;
  bool hasKeyframes = false;
  bool hasVideo = false;
  bool hasAudio = false;
  bool hasMetadata = false;
  bool canSeekToEnd = false;
  bool stereo = false;
  std::string metadatacreator;
  std::vector<double> filepositions; // from the keyframes object
  std::vector<double> times;         // from the keyframes object
};

class CFlvHeader {
public:
  // The most of chunk 1 that is kept (one HTTP chunk).
  static constexpr size_t kMaxHeldBytes = kHttpChunkSize;
  // File header (9) plus the first previous-tag-size field (4).
  static constexpr size_t kHeadSize = 13;
  // The file header fields need this many held bytes.
  static constexpr size_t kFileHeaderSize = 9;

  CFlvHeader() = default;
  CFlvHeader(const CFlvHeader&) = delete;
  CFlvHeader& operator=(const CFlvHeader&) = delete;

  // Keeps a copy of the first min(size, kMaxHeldBytes) bytes of chunk 1,
  // replacing whatever was held. The caller keeps ownership of `chunk`.
  void SetChunk(std::span<const uint8_t> chunk);

  // Reads the file header and then the onMetaData tag from the held bytes.
  // True when both were read to their end; on false, every value read before
  // the failure stays in the record. Sets parsed() in any case. A second call
  // starts from a clean record.
  bool Parse();
  bool parsed() const { return parsed_; }

  // Appends the 13-byte head of a seek answer to `out`: the held file's own
  // first 13 bytes when at least that many are held, else a synthetic head
  // (version 1, audio and video, header size 9, previous tag size 0).
  void WriteHead(std::vector<uint8_t>* out) const;

  // Playing rate in bytes per second: (videodatarate + audiodatarate) x 128,
  // truncated; 0 when the rates are missing, negative or not numbers.
  uint32_t ByteRate() const;

  // The keyframe with the greatest time not after `seconds`, from the
  // keyframes object; nothing when the index is missing or every keyframe is
  // later. Entries whose time or position is not a usable number are skipped.
  std::optional<FlvKeyframe> KeyframeAtOrBefore(double seconds) const;

  // The keyframe with the greatest file offset not after `offset`: lets a
  // caller snap a player's byte start to a tag boundary. Nothing when the index
  // is missing or every keyframe starts later.
  std::optional<FlvKeyframe> KeyframeAtOrBeforeOffset(uint64_t offset) const;

  const FlvMetadata& metadata() const { return metadata_; }
  std::span<const uint8_t> held() const { return {held_.data(), held_.size()}; }
  const std::string& signature() const { return signature_; }
  uint8_t version() const { return version_; }
  uint8_t flags() const { return flags_; }
  uint32_t header_size() const { return header_size_; }

private:
  bool ReadFileHeader();
  bool ReadMetadata();

  std::vector<uint8_t> held_;
  std::string signature_;
  uint8_t version_ = 0;
  uint8_t flags_ = 0;
  uint32_t header_size_ = 0;
  FlvMetadata metadata_;
  bool parsed_ = false;
};

} // namespace vod
