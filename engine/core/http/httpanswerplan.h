// What a player's answer holds, worked out from its request and the file's
// meta alone: which file bytes go out, what precedes them (the FLV or MP4
// head of a seek), and how the first chunk, each later chunk and the last one
// are written (mode, headers, cut). The HTTP session keeps one plan per
// answer and only fetches chunks and hands them to WriteAnswerPart.
//
// Two kinds of Range exist: on a plain request it names file bytes; on a
// seek answer ("start" on an FLV or MP4 file) it names bytes of the answer
// itself (head followed by the source bytes), so a player can read any part
// of what it was given.
//
// Pure values and functions (WriteAnswerPart aside): safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/core/http/httpquery.h"
#include "engine/core/http/httprangeinfo.h"
#include "engine/wire/fileid.h"

namespace vod {

class CHttpServer;

// How "start" is read.
enum class HttpSeek {
  kNone, // no "start", "start" 0, or a file that is neither FLV nor MP4
  kFlv,  // a file byte at a keyframe: the FLV head, then the file from it
  kMp4,  // seconds: a rewritten MP4 head, then the samples from that time
};

// Which bytes a Range header names.
enum class HttpRangeKind {
  kNone,
  kFileBytes,   // a plain request's Range
  kAnswerBytes, // a Range on a seek answer
};

// The player's request and the file's meta, as the plan needs them.
struct HttpAnswerAsk {
  HttpSeek seek = HttpSeek::kNone;
  HttpRangeKind range_kind = HttpRangeKind::kNone;
  // kFileBytes: the Range's start; otherwise the byte value of "start" (read
  // as a file byte for FLV and other files; 0 for an MP4 seek).
  uint64_t start = 0;
  // kFileBytes: the Range's end (0 = open); it is clamped to the file.
  uint64_t end = 0;
  // kAnswerBytes: the Range on the answer (end 0 = open).
  ByteRange answer_range;
  uint64_t file_size = 0;
  std::string content_type;
};

// The head a seek answer starts with, as the media code wrote it.
struct HttpAnswerHead {
  uint64_t size = 0;
  // MP4 only: the file bytes [source_start, source_end) that follow the head.
  uint64_t source_start = 0;
  uint64_t source_end = 0;
};

// One write to the player: SendHeaderAndBody(info.contentType, data,
// info.contentLength) when header_and_body, else SendChunk(mode, index,
// data, info), where data = head[head_from, head_to) followed by
// chunk[chunk_from, chunk_to).
struct HttpAnswerSend {
  bool header_and_body = false;
  int mode = 0;
  ChunkIndex index = 0;
  HttpRangeInfo info;
  uint64_t head_from = 0;
  uint64_t head_to = 0;
  size_t chunk_from = 0;
  size_t chunk_to = 0;
};

class HttpAnswerPlan {
public:
  enum class Kind {
    kEmpty,    // a 0-byte file: headers only, the answer is complete
    kRefused,  // nothing of the file matches: the connection is closed
    kHeadOnly, // a Range inside a seek head: one write, complete
    kStream,   // chunks first_chunk()..last_chunk() of the source
  };

  // The plan for `ask`; `head` describes the seek head (ignored without a
  // seek).
  static HttpAnswerPlan Make(const HttpAnswerAsk& ask, const HttpAnswerHead& head);
  // A Range end as the answer takes it: 0 (open) or past the file becomes the
  // file's last byte; unchanged while the size is unknown (0).
  static uint64_t ClampRangeEnd(uint64_t end, uint64_t file_size);
  // The Content-Type of a file by its extension (lower case, no dot): the
  // video types we seek in, then the origin client's table, else
  // "application/octet-stream".
  static std::string MediaTypeFor(const std::string& extension);
  // What a HEAD request gets: the size and type, no body (mode -1).
  static HttpAnswerSend HeadSend(uint64_t file_size, const std::string& content_type);

  Kind kind() const { return kind_; }
  // kRefused: the warning that goes to the log.
  const std::string& refusal() const { return refusal_; }
  // The source bytes, inclusive. Before a seek Range narrows them (and for
  // kHeadOnly) they are the whole seek answer's source.
  uint64_t src_start() const { return src_start_; }
  uint64_t src_end() const { return src_end_; }
  ChunkIndex first_chunk() const {
    return static_cast<ChunkIndex>(src_start_ / kHttpChunkSize + 1);
  }
  uint64_t last_chunk() const { return src_end_ / kHttpChunkSize + 1; }
  // The length of the whole answer (head and source), which a seek Range
  // is taken on.
  uint64_t total() const { return total_; }

  // kEmpty and kHeadOnly: the one write of the answer.
  HttpAnswerSend Whole() const;
  // kStream: the write of the first chunk, whose bytes are `chunk_size` long.
  HttpAnswerSend First(size_t chunk_size) const;
  // kStream seek answers: the headers and the head, written before the first
  // chunk is at hand (there is nothing to write when head_to == head_from:
  // a Range that starts past the head). The first chunk then goes with
  // FirstAfterHead instead of First.
  HttpAnswerSend HeadFirst() const;
  HttpAnswerSend FirstAfterHead(size_t chunk_size) const;
  // kStream: the write of a later chunk `index`, of which the first `sent`
  // bytes already went out while it arrived.
  HttpAnswerSend Later(ChunkIndex index, size_t chunk_size, size_t sent) const;

private:
  // `total`: the length of what could have been answered.
  static HttpAnswerPlan Refuse(std::string why, uint64_t total);
  bool NarrowToAnswerRange(const HttpAnswerAsk& ask, uint64_t head_size);
  std::string SeekType() const;

  Kind kind_ = Kind::kStream;
  HttpSeek seek_ = HttpSeek::kNone;
  HttpRangeKind range_kind_ = HttpRangeKind::kNone;
  std::string content_type_;
  std::string refusal_;
  uint64_t file_size_ = 0;
  uint64_t src_start_ = 0;
  uint64_t src_end_ = 0;
  uint64_t head_from_ = 0; // the part of the seek head that is sent
  uint64_t head_to_ = 0;
  uint64_t total_ = 0;
  uint64_t answer_first_ = 0; // answer bytes sent for a seek Range
  uint64_t answer_last_ = 0;
};

// Writes `send` to the player's connection; `head` is the seek head the plan
// was made with and `chunk` the chunk's bytes (neither is kept). Main thread.
void WriteAnswerPart(CHttpServer* server, const HttpAnswerSend& send, std::span<const uint8_t> head,
                     std::span<const uint8_t> chunk);

} // namespace vod
