/*
 * Works out, from a request and the file's meta, which source bytes and seek-head bytes an answer
 * carries, then turns that plan into single writes. Make sets src_start_ and src_end_ per seek
 * kind and refuses empty or out-of-file windows. For a Range on a seek answer, it calls
 * NarrowToAnswerRange to cut both the head and the source. Whole, First, HeadFirst, FirstAfterHead
 * and Later read the finished plan and fill one HttpAnswerSend each, and WriteAnswerPart sends the
 * head slice and chunk slice that a send names.
 */
#include "engine/core/http/httpanswerplan.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/core/http/httpclient.h"
#include "engine/core/http/httpserver.h"

namespace vod {

HttpAnswerPlan HttpAnswerPlan::Make(const HttpAnswerAsk& ask, const HttpAnswerHead& head) {
  HttpAnswerPlan plan;
  plan.seek_ = ask.seek;
  plan.range_kind_ = ask.range_kind;
  plan.content_type_ = ask.content_type;
  plan.file_size_ = ask.file_size;
  // A 0-byte file is answered with headers alone before any end is computed, since file_size - 1
  // would wrap.
  if (ask.file_size == 0) {
    plan.kind_ = Kind::kEmpty;
    return plan;
  }
  uint64_t head_size = 0;
  switch (ask.seek) {
  case HttpSeek::kMp4:
    head_size = head.size;
    plan.src_start_ = head.source_start;
    // An empty window wraps to a last byte past the file: refused below.
    plan.src_end_ = std::min(head.source_end, ask.file_size) - 1;
    break;
  case HttpSeek::kFlv:
    head_size = head.size;
    plan.src_start_ = ask.start;
    plan.src_end_ = ask.file_size - 1;
    break;
  case HttpSeek::kNone:
    if (ask.range_kind == HttpRangeKind::kFileBytes) {
      plan.src_start_ = ask.start;
      plan.src_end_ = ClampRangeEnd(ask.end, ask.file_size);
    } else {
      // A byte "start" on another kind of file begins at its chunk.
      plan.src_start_ = ask.start / kHttpChunkSize * kHttpChunkSize;
      plan.src_end_ = ask.file_size - 1;
    }
    break;
  }
  // This catches a start past the last byte, and through src_end_ >= file_size, the wrapped end of
  // an empty MP4 window.
  if (plan.src_start_ > plan.src_end_ || plan.src_end_ >= ask.file_size) {
    return Refuse("nothing to answer for start " + std::to_string(plan.src_start_) +
                      " of a file of " + std::to_string(ask.file_size) + " bytes",
                  ask.file_size);
  }
  plan.head_to_ = head_size;
  // total_ is the whole answer's length: for example, a 1000-byte head and source bytes 5000..8999
  // give 5000.
  plan.total_ = head_size + (plan.src_end_ - plan.src_start_ + 1);
  if (ask.seek != HttpSeek::kNone && ask.range_kind == HttpRangeKind::kAnswerBytes &&
      !plan.NarrowToAnswerRange(ask, head_size)) {
    return Refuse("range " + std::to_string(ask.answer_range.start) + "-" +
                      std::to_string(plan.answer_last_) + " outside a seek answer of " +
                      std::to_string(plan.total_) + " bytes",
                  plan.total_);
  }
  return plan;
}

bool HttpAnswerPlan::NarrowToAnswerRange(const HttpAnswerAsk& ask, uint64_t head_size) {
  const uint64_t first = ask.answer_range.start;
  uint64_t last = ask.answer_range.end;
  // An open end (0) or an end past the answer is cut to the answer's last byte; for example, total
  // 5000 and Range 4000-0 give last 4999.
  if (last == 0 || last >= total_)
    last = total_ - 1;
  answer_last_ = last;
  if (first > last)
    return false;
  answer_first_ = first;
  // The head part covers answer bytes [first, min(head, last + 1)). With a 1000-byte head, Range
  // 500-799 sends head bytes 500..799 and nothing of the source. Range 1200-1999 sends no head,
  // since head_from_ and head_to_ are both 1000.
  head_from_ = std::min(first, head_size);
  head_to_ = first < head_size ? std::min(head_size, last + 1) : head_from_;
  if (last < head_size) { // all of it inside the rewritten head
    kind_ = Kind::kHeadOnly;
    return true;
  }
  const uint64_t source = src_start_;
  // Answer byte head_size + n is source byte source + n, and a first inside the head keeps the
  // source start. For example, a 1000-byte head, a source from 5000 and Range 500-2999 give source
  // 5000..6999.
  src_start_ = source + (first > head_size ? first - head_size : 0);
  src_end_ = source + (last - head_size);
  return true;
}

HttpAnswerPlan HttpAnswerPlan::Refuse(std::string why, uint64_t total) {
  HttpAnswerPlan plan;
  plan.kind_ = Kind::kRefused;
  plan.total_ = total;
  plan.refusal_ = std::move(why);
  return plan;
}

uint64_t HttpAnswerPlan::ClampRangeEnd(uint64_t end, uint64_t file_size) {
  // The size check keeps an unknown size (0) from wrapping to the largest value.
  if (file_size > 0 && (end == 0 || end >= file_size))
    return file_size - 1;
  return end;
}

std::string HttpAnswerPlan::MediaTypeFor(const std::string& extension) {
  if (extension == "flv")
    return "video/x-flv";
  if (extension == "mp4" || extension == "m4v")
    return "video/mp4";
  if (extension.empty())
    return "application/octet-stream";
  return CHttpClient::MimeTypeFor("." + extension);
}

HttpAnswerSend HttpAnswerPlan::HeadSend(uint64_t file_size, const std::string& content_type) {
  HttpAnswerSend send;
  send.mode = CHttpServer::kChunkHeadOnly;
  send.info.contentLength = file_size;
  send.info.contentType = content_type;
  return send;
}

std::string HttpAnswerPlan::SeekType() const {
  return seek_ == HttpSeek::kFlv ? "video/x-flv" : "video/mp4";
}

HttpAnswerSend HttpAnswerPlan::Whole() const {
  HttpAnswerSend send;
  if (kind_ == Kind::kEmpty) {
    send.header_and_body = true;
    send.info.contentType = content_type_;
    send.info.contentLength = 0;
    return send;
  }
  // kHeadOnly: the Range's part of the head.
  const uint64_t length = head_to_ - head_from_;
  send.mode = CHttpServer::kChunkOnly;
  send.index = 2;
  send.info = HttpRangeInfo{answer_first_, answer_last_, 0,     static_cast<uint32_t>(length - 1),
                            length,        SeekType(),   total_};
  send.head_from = head_from_;
  send.head_to = head_to_;
  return send;
}

HttpAnswerSend HttpAnswerPlan::First(size_t chunk_size) const {
  const ChunkIndex k = first_chunk();
  const bool last = k == last_chunk();
  // These are offsets inside the chunk. The first chunk is cut from the start's offset, and it
  // ends at src_end_'s offset only when it is also the last chunk; otherwise it runs to
  // chunk_size.
  const uint32_t start = static_cast<uint32_t>(src_start_ % kHttpChunkSize);
  const uint32_t end = static_cast<uint32_t>(last ? src_end_ % kHttpChunkSize
                                                  : (chunk_size == 0 ? 0 : chunk_size - 1));
  HttpAnswerSend send;
  send.index = k;
  send.chunk_to = chunk_size;
  if (seek_ != HttpSeek::kNone) {
    // The head, then the chunk from the seek point.
    send.head_from = head_from_;
    send.head_to = head_to_;
    // The cut is clamped to the bytes at hand, and chunk_to never falls below chunk_from. With
    // HeadFirst's chunk_size of 0, both are 0, so the write carries the head alone.
    send.chunk_from = std::min<size_t>(start, chunk_size);
    send.chunk_to = std::max(send.chunk_from, std::min<size_t>(chunk_size, size_t{end} + 1));
    // body is what this one write carries, while the Range's info gives the whole requested answer
    // length.
    const uint64_t body = (head_to_ - head_from_) + (send.chunk_to - send.chunk_from);
    if (range_kind_ == HttpRangeKind::kAnswerBytes) {
      send.mode = CHttpServer::kChunkOnly;
      send.index = 2;
      send.info = HttpRangeInfo{answer_first_,
                                answer_last_,
                                0,
                                static_cast<uint32_t>(body == 0 ? 0 : body - 1),
                                answer_last_ - answer_first_ + 1,
                                SeekType(),
                                total_};
    } else {
      send.header_and_body = true;
      send.info.contentType = SeekType();
      send.info.contentLength = total_;
    }
  } else if (range_kind_ == HttpRangeKind::kFileBytes) {
    send.mode = last ? CHttpServer::kChunkOnly : CHttpServer::kChunkFirst;
    send.info = HttpRangeInfo{src_start_,    src_end_,  start, end, src_end_ - src_start_ + 1,
                              content_type_, file_size_};
  } else {
    // The whole file, or (a "start" on another kind of file) the file from
    // the start's chunk on: the headers say which bytes follow.
    send.mode = CHttpServer::kChunkFirst;
    send.info = HttpRangeInfo{src_start_,    file_size_ - 1, 0, 0, file_size_ - src_start_,
                              content_type_, file_size_};
  }
  return send;
}

HttpAnswerSend HttpAnswerPlan::HeadFirst() const {
  return First(0);
}

HttpAnswerSend HttpAnswerPlan::FirstAfterHead(size_t chunk_size) const {
  HttpAnswerSend send = First(chunk_size);
  // This keeps First's chunk cut but drops the headers and the head, which HeadFirst already
  // wrote.
  send.header_and_body = false;
  send.mode = CHttpServer::kChunkBody;
  send.info = HttpRangeInfo{};
  send.head_from = send.head_to = 0;
  return send;
}

HttpAnswerSend HttpAnswerPlan::Later(ChunkIndex index, size_t chunk_size, size_t sent) const {
  HttpAnswerSend send;
  send.mode = CHttpServer::kChunkBody;
  send.index = index;
  send.chunk_from = std::min(sent, chunk_size);
  send.chunk_to = chunk_size;
  if (index == last_chunk())
    send.chunk_to = std::min<size_t>(send.chunk_to, src_end_ % kHttpChunkSize + 1);
  send.chunk_to = std::max(send.chunk_from, send.chunk_to);
  return send;
}

void WriteAnswerPart(CHttpServer* server, const HttpAnswerSend& send, std::span<const uint8_t> head,
                     std::span<const uint8_t> chunk) {
  const std::span<const uint8_t> part =
      chunk.subspan(send.chunk_from, send.chunk_to - send.chunk_from);
  // A lecture's head is megabytes: it goes out as it is, then the chunk's
  // part after it, rather than through a joined copy. (With a head, the
  // writers' start offset is 0 and their end lies past the head, so each
  // piece goes whole.)
  const bool has_head = send.head_to > send.head_from;
  const std::span<const uint8_t> first =
      has_head ? head.subspan(send.head_from, send.head_to - send.head_from) : part;
  if (send.header_and_body)
    server->SendHeaderAndBody(send.info.contentType, first, send.info.contentLength);
  else
    server->SendChunk(send.mode, send.index, first, send.info);
  // With a head, the chunk's part follows as plain body bytes in a second write; without one, part
  // was already the first write.
  if (has_head && !part.empty())
    server->SendChunk(CHttpServer::kChunkBody, send.index, part, {});
}

} // namespace vod
