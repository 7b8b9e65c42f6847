// The answer plan, run through the real response writer of CHttpServer (no
// socket: what it writes stays in its output buffer): for each request
// against a file, the status, Content-Range, Content-Length, Content-Type
// and the exact bytes the player receives, chunk by chunk as the session
// hands them over.
#include "engine/core/http/httpanswerplan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/cache/cacherecords.h"
#include "engine/core/http/httpclient.h"
#include "engine/core/http/httpserver.h"
#include "engine/core/http/httpsrvmgr.h"

namespace vod {
namespace {

// The expected ranges show this is 102400, e.g. two whole chunks give "bytes 0-204799/204800".
constexpr uint64_t C = kHttpChunkSize;
// An end of 0 means open-ended: ClampRangeEnd turns it into the file's last byte.
constexpr uint64_t kOpen = 0;
const std::string kType = "application/octet-stream";

// Byte i is (i*131 + i/7) & 0xFF, so the content depends on the offset and a body cut from the
// wrong place is unlikely to compare equal.
std::string FileBytes(uint64_t size) {
  std::string s(size, '\0');
  for (uint64_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// Letters A to Z repeating, so head bytes in a seek answer differ in pattern from file bytes.
std::string HeadBytes(uint64_t size) {
  std::string s(size, '\0');
  for (uint64_t i = 0; i < size; ++i)
    s[i] = static_cast<char>('A' + i % 26);
  return s;
}

// A view only; the string must outlive every use of the span.
std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What the player received.
struct Answer {
  std::string status;
  std::string content_range = "<none>";
  std::string content_length = "<none>";
  std::string content_type = "<none>";
  std::string body;
};

// Output without a blank line is treated as all body, with no status. The status is the status
// line after its first 9 characters ("HTTP/1.1 "), e.g. "200 OK". head keeps the CRLF that ends
// the last header, so each header value can be cut at the next CRLF. Searching for CRLF plus the
// name matches only at the start of a line.
Answer Read(CHttpServer& server) {
  const std::string all(server.output().Data(), server.output().Length());
  Answer a;
  const size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) {
    a.body = all;
    return a;
  }
  const std::string head = all.substr(0, end + 2);
  a.body = all.substr(end + 4);
  a.status = head.substr(9, head.find("\r\n") - 9);
  auto header = [&](const std::string& name, std::string* out) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at != std::string::npos)
      *out = head.substr(at + key.size(), head.find("\r\n", at + key.size()) - at - key.size());
  };
  header("Content-Range", &a.content_range);
  header("Content-Length", &a.content_length);
  header("Content-Type", &a.content_type);
  return a;
}

// Sends a whole answer as the session does: the first chunk with the
// headers, then each later chunk, cut at the plan's end. With `head_first`,
// a seek answer's headers and head go out before its first chunk has come.
Answer Play(const HttpAnswerPlan& plan, const std::string& file, const std::string& head,
            bool head_first = false) {
  // Neither the manager nor the server has a socket, so every write stays in server.output() for
  // Read.
  CHttpSrvMgr manager{nullptr, 0, nullptr};
  CHttpServer server{1, &manager};
  // Data chunks are numbered from 1: chunk k covers file bytes [(k-1)*C, k*C), and substr makes
  // the last one short, e.g. chunk 4 of 350000 bytes holds 42800.
  auto chunk = [&](uint64_t k) { return file.substr((k - 1) * C, C); };
  // These kinds carry no file chunk: a single write with the whole send and the head bytes.
  if (plan.kind() == HttpAnswerPlan::Kind::kEmpty ||
      plan.kind() == HttpAnswerPlan::Kind::kHeadOnly) {
    WriteAnswerPart(&server, plan.Whole(), Span(head), {});
  } else if (plan.kind() == HttpAnswerPlan::Kind::kStream) {
    const std::string first = chunk(plan.first_chunk());
    const HttpAnswerSend early = plan.HeadFirst();
    // The split path runs only when HeadFirst leaves head bytes to send. Its head goes out first,
    // and FirstAfterHead then sends the rest of the first chunk's part.
    if (head_first && early.head_to > early.head_from) {
      WriteAnswerPart(&server, early, Span(head), {});
      WriteAnswerPart(&server, plan.FirstAfterHead(first.size()), Span(head), Span(first));
    } else {
      WriteAnswerPart(&server, plan.First(first.size()), Span(head), Span(first));
    }
    // Each later chunk is handed over whole with nothing sent yet (0); Later cuts it at the plan's
    // end.
    for (uint64_t k = plan.first_chunk() + 1; k <= plan.last_chunk(); ++k) {
      const std::string bytes = chunk(k);
      WriteAnswerPart(&server, plan.Later(static_cast<ChunkIndex>(k), bytes.size(), 0), Span(head),
                      Span(bytes));
    }
  }
  return Read(server);
}

TEST(HttpAnswerPlanTest, AnswersByRequestKindAtTheEdges) {
  using Kind = HttpAnswerPlan::Kind;
  struct Case {
    const char* name;
    uint64_t file_size;
    HttpSeek seek;
    HttpRangeKind range_kind;
    // With a file Range kind, start and end are the Range; with plain, start is a byte offset that
    // is rounded down to its chunk's first byte.
    uint64_t start, end;    // "start" or the Range on the file
    ByteRange answer_range; // the Range on a seek answer
    HttpAnswerHead head;
    Kind kind;
    const char* status;
    const char* content_range;
    const char* content_type;
    // The bytes expected: [first, last] of the file, or for a seek of the
    // whole answer (head, then the file from the seek's source start).
    uint64_t first, last;
  };
  const HttpSeek none = HttpSeek::kNone, flv = HttpSeek::kFlv, mp4 = HttpSeek::kMp4;
  const HttpRangeKind plain = HttpRangeKind::kNone, file = HttpRangeKind::kFileBytes,
                      answer = HttpRangeKind::kAnswerBytes;
  const HttpAnswerHead no_head;
  // Fields are size, source_start and source_end, as the loop reads them: FLV has a 13-byte head
  // and no window.
  const HttpAnswerHead flv_head{13, 0, 0};
  const HttpAnswerHead mp4_head{700, 120000, 350000};
  // 200013: the head plus the file from the flv cases' start 150000 to the end.
  const uint64_t flv_total = 13 + 350000 - 150000;
  // 230700: the 700-byte head plus the window 120000 to 350000.
  const uint64_t mp4_total = 700 + 230000;
  const char* x = "<none>";
  // In each row, first > last (1, 0) marks an empty expected body, and "app" in content_type
  // stands for kType.
  const Case cases[] = {
      // Whole files: 200, with a Content-Range when there is more than a byte.
      {"whole file",
       350000,
       none,
       plain,
       0,
       0,
       {},
       no_head,
       Kind::kStream,
       "200 OK",
       "bytes 0-349999/350000",
       "app",
       0,
       349999},
      {"file of two whole chunks",
       2 * C,
       none,
       plain,
       0,
       0,
       {},
       no_head,
       Kind::kStream,
       "200 OK",
       "bytes 0-204799/204800",
       "app",
       0,
       2 * C - 1},
      {"one-byte file", 1, none, plain, 0, 0, {}, no_head, Kind::kStream, "200 OK", x, "app", 0, 0},
      {"empty file", 0, none, plain, 0, 0, {}, no_head, Kind::kEmpty, "200 OK", x, "app", 1, 0},
      // A Range on the file: its bytes, 206 unless it starts at byte 0.
      {"open range inside chunk 1",
       1000,
       none,
       file,
       100,
       kOpen,
       {},
       no_head,
       Kind::kStream,
       "206 Partial Content",
       "bytes 100-999/1000",
       "app",
       100,
       999},
      {"range from 0 keeps 200",
       350000,
       none,
       file,
       0,
       kOpen,
       {},
       no_head,
       Kind::kStream,
       "200 OK",
       "bytes 0-349999/350000",
       "app",
       0,
       349999},
      {"range across chunks",
       350000,
       none,
       file,
       150000,
       250000,
       {},
       no_head,
       Kind::kStream,
       "206 Partial Content",
       "bytes 150000-250000/350000",
       "app",
       150000,
       250000},
      {"range in one chunk at its first byte",
       350000,
       none,
       file,
       2 * C,
       2 * C + 99,
       {},
       no_head,
       Kind::kStream,
       "206 Partial Content",
       "bytes 204800-204899/350000",
       "app",
       2 * C,
       2 * C + 99},
      {"range over a chunk boundary by one byte",
       350000,
       none,
       file,
       C - 1,
       C,
       {},
       no_head,
       Kind::kStream,
       "206 Partial Content",
       "bytes 102399-102400/350000",
       "app",
       C - 1,
       C},
      {"range ending on a chunk's last byte",
       350000,
       none,
       file,
       10,
       2 * C - 1,
       {},
       no_head,
       Kind::kStream,
       "206 Partial Content",
       "bytes 10-204799/350000",
       "app",
       10,
       2 * C - 1},
      {"range end past the file",
       350000,
       none,
       file,
       300000,
       999999,
       {},
       no_head,
       Kind::kStream,
       "206 Partial Content",
       "bytes 300000-349999/350000",
       "app",
       300000,
       349999},
      {"last ten bytes",
       350000,
       none,
       file,
       349990,
       kOpen,
       {},
       no_head,
       Kind::kStream,
       "206 Partial Content",
       "bytes 349990-349999/350000",
       "app",
       349990,
       349999},
      {"range starting at the file's size",
       350000,
       none,
       file,
       350000,
       kOpen,
       {},
       no_head,
       Kind::kRefused,
       "",
       "",
       "",
       1,
       0},
      {"range start after its end",
       350000,
       none,
       file,
       500,
       100,
       {},
       no_head,
       Kind::kRefused,
       "",
       "",
       "",
       1,
       0},
      // A byte "start" on another kind of file: from its chunk's first byte.
      {"start inside chunk 2",
       350000,
       none,
       plain,
       150000,
       0,
       {},
       no_head,
       Kind::kStream,
       "206 Partial Content",
       "bytes 102400-349999/350000",
       "app",
       C,
       349999},
      {"start on chunk 2's first byte",
       350000,
       none,
       plain,
       C,
       0,
       {},
       no_head,
       Kind::kStream,
       "206 Partial Content",
       "bytes 102400-349999/350000",
       "app",
       C,
       349999},
      {"start at the size, inside the last chunk",
       350000,
       none,
       plain,
       350000,
       0,
       {},
       no_head,
       Kind::kStream,
       "206 Partial Content",
       "bytes 307200-349999/350000",
       "app",
       3 * C,
       349999},
      {"start past the last chunk",
       350000,
       none,
       plain,
       4 * C,
       0,
       {},
       no_head,
       Kind::kRefused,
       "",
       "",
       "",
       1,
       0},
      {"start past 32-bit chunk numbers",
       350000,
       none,
       plain,
       ~uint64_t{0},
       0,
       {},
       no_head,
       Kind::kRefused,
       "",
       "",
       "",
       1,
       0},
      // FLV seek: the 13-byte head, then the file from the keyframe.
      {"flv seek",
       350000,
       flv,
       plain,
       150000,
       0,
       {},
       flv_head,
       Kind::kStream,
       "200 OK",
       x,
       "video/x-flv",
       0,
       flv_total - 1},
      {"flv seek in the last chunk",
       350000,
       flv,
       plain,
       340000,
       0,
       {},
       flv_head,
       Kind::kStream,
       "200 OK",
       x,
       "video/x-flv",
       0,
       13 + 9999},
      {"flv seek, range inside the head",
       350000,
       flv,
       answer,
       150000,
       0,
       {0, 5},
       flv_head,
       Kind::kHeadOnly,
       "206 Partial Content",
       "bytes 0-5/200013",
       "video/x-flv",
       0,
       5},
      {"flv seek, range of exactly the head",
       350000,
       flv,
       answer,
       150000,
       0,
       {0, 12},
       flv_head,
       Kind::kHeadOnly,
       "206 Partial Content",
       "bytes 0-12/200013",
       "video/x-flv",
       0,
       12},
      {"flv seek, range from inside the head",
       350000,
       flv,
       answer,
       150000,
       0,
       {10, kOpen},
       flv_head,
       Kind::kStream,
       "206 Partial Content",
       "bytes 10-200012/200013",
       "video/x-flv",
       10,
       flv_total - 1},
      {"flv seek, range right after the head",
       350000,
       flv,
       answer,
       150000,
       0,
       {13, 112},
       flv_head,
       Kind::kStream,
       "206 Partial Content",
       "bytes 13-112/200013",
       "video/x-flv",
       13,
       112},
      {"flv seek, range past the answer",
       350000,
       flv,
       answer,
       150000,
       0,
       {flv_total, kOpen},
       flv_head,
       Kind::kRefused,
       "",
       "",
       "",
       1,
       0},
      // MP4 seek: the rewritten head, then the source window it names.
      {"mp4 seek",
       350000,
       mp4,
       plain,
       0,
       0,
       {},
       mp4_head,
       Kind::kStream,
       "200 OK",
       x,
       "video/mp4",
       0,
       mp4_total - 1},
      {"mp4 seek, window past the file",
       350000,
       mp4,
       plain,
       0,
       0,
       {},
       {700, 120000, 400000},
       Kind::kStream,
       "200 OK",
       x,
       "video/mp4",
       0,
       mp4_total - 1},
      {"mp4 seek, empty window",
       350000,
       mp4,
       plain,
       0,
       0,
       {},
       {700, 350000, 350000},
       Kind::kRefused,
       "",
       "",
       "",
       1,
       0},
      {"mp4 seek, range across the head's end",
       350000,
       mp4,
       answer,
       0,
       0,
       {600, 800},
       mp4_head,
       Kind::kStream,
       "206 Partial Content",
       "bytes 600-800/230700",
       "video/mp4",
       600,
       800},
      {"mp4 without a head to seek in",
       350000,
       mp4,
       plain,
       0,
       0,
       {},
       {0, 0, 350000},
       Kind::kStream,
       "200 OK",
       x,
       "video/mp4",
       0,
       349999},
  };
  // Each row builds the request, makes a plan and checks the kind. Unless the plan is refused, the
  // row then plays the plan through the real writer.
  for (const Case& c : cases) {
    HttpAnswerAsk ask;
    ask.seek = c.seek;
    ask.range_kind = c.range_kind;
    ask.start = c.start;
    ask.end = c.end;
    ask.answer_range = c.answer_range;
    ask.file_size = c.file_size;
    ask.content_type = kType;
    const HttpAnswerPlan plan = HttpAnswerPlan::Make(ask, c.head);
    ASSERT_EQ(plan.kind(), c.kind) << c.name;
    if (c.kind == Kind::kRefused) {
      // A refusal carries text, and its total is the length that could have been asked: the file
      // size without a seek, the answer's size with one.
      EXPECT_FALSE(plan.refusal().empty()) << c.name;
      // The 416 answer names the length that could have been asked for.
      if (c.seek == HttpSeek::kNone) {
        EXPECT_EQ(plan.total(), c.file_size) << c.name;
      } else {
        EXPECT_GT(plan.total(), 0u) << c.name;
      }
      continue;
    }
    const std::string bytes = FileBytes(c.file_size);
    const std::string head = HeadBytes(c.head.size);
    std::string whole = bytes;
    // The expected answer of a seek is its head followed by file bytes. FLV takes them from the
    // start value; MP4 takes its window, clamped to the file, e.g. 120000 to min(400000, 350000).
    if (c.seek != HttpSeek::kNone) {
      const uint64_t from = c.seek == HttpSeek::kFlv ? c.start : c.head.source_start;
      whole = head + bytes.substr(from, std::min(c.head.source_end, c.file_size) - from);
      // FLV's window fields are zero, so the answer is rebuilt as the head plus everything from
      // the start offset.
      if (c.seek == HttpSeek::kFlv)
        whole = head + bytes.substr(from);
    }
    const std::string expected =
        c.first > c.last ? "" : whole.substr(c.first, c.last - c.first + 1);
    const Answer got = Play(plan, bytes, head);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.content_range, c.content_range) << c.name;
    EXPECT_EQ(got.content_type, std::string(c.content_type) == "app" ? kType : c.content_type)
        << c.name;
    // A seek answer's length is the whole answer's unless a Range cut it.
    const uint64_t length =
        c.seek != HttpSeek::kNone && c.range_kind == plain ? whole.size() : expected.size();
    EXPECT_EQ(got.content_length, std::to_string(length)) << c.name;
    EXPECT_TRUE(got.body == expected)
        << c.name << ": " << got.body.size() << " bytes, expected " << expected.size();
    // The head sent before the first chunk has come: the same bytes.
    if (c.seek != HttpSeek::kNone && c.kind == Kind::kStream) {
      const Answer early = Play(plan, bytes, head, /*head_first=*/true);
      EXPECT_EQ(early.status, got.status) << c.name << " (head first)";
      EXPECT_EQ(early.content_range, got.content_range) << c.name << " (head first)";
      EXPECT_EQ(early.content_length, got.content_length) << c.name << " (head first)";
      EXPECT_TRUE(early.body == got.body) << c.name << " (head first)";
    }
  }
}

// A chunk of which part went out while it arrived continues from its first
// unsent byte; the last chunk stops at the range's end.
TEST(HttpAnswerPlanTest, LaterChunksSkipWhatWasSentAndStopAtTheEnd) {
  HttpAnswerAsk ask;
  ask.range_kind = HttpRangeKind::kFileBytes;
  ask.start = 0;
  ask.end = 250000;
  ask.file_size = 350000;
  const HttpAnswerPlan plan = HttpAnswerPlan::Make(ask, {});
  // Byte 250000 lies in chunk 3 (204800 to 307199), so the plan ends there.
  ASSERT_EQ(plan.last_chunk(), 3u);
  // 5000 bytes of chunk 2 already went out, so sending resumes at 5000 and runs to the chunk's
  // end.
  const HttpAnswerSend middle = plan.Later(2, C, 5000);
  EXPECT_EQ(middle.mode, CHttpServer::kChunkBody);
  EXPECT_EQ(middle.chunk_from, 5000u);
  EXPECT_EQ(middle.chunk_to, C);
  const HttpAnswerSend last = plan.Later(3, C, 0);
  EXPECT_EQ(last.chunk_from, 0u);
  // The end is 250000 - 204800 + 1 = 45201, the count of chunk 3's bytes that fall in the range.
  EXPECT_EQ(last.chunk_to, 250000 - 2 * C + 1);
  // More already sent than the range keeps: nothing is left to send.
  const HttpAnswerSend done = plan.Later(3, C, 60000);
  EXPECT_EQ(done.chunk_to, done.chunk_from);
}

TEST(HttpAnswerPlanTest, HeadRequestGetsSizeAndTypeOnly) {
  CHttpSrvMgr manager{nullptr, 0, nullptr};
  CHttpServer server{1, &manager};
  // No head or chunk bytes are passed: only the size and type reach the headers.
  WriteAnswerPart(&server, HttpAnswerPlan::HeadSend(350000, "video/mp4"), {}, {});
  const Answer got = Read(server);
  EXPECT_EQ(got.status, "200 OK");
  EXPECT_EQ(got.content_length, "350000");
  EXPECT_EQ(got.content_type, "video/mp4");
  EXPECT_EQ(got.body, "");
}

TEST(HttpAnswerPlanTest, RangeEndIsClampedToTheFile) {
  // An end of 0 or at or past the size becomes the last byte, 999. An end inside the file stays,
  // and with size 0 the end is kept as given.
  EXPECT_EQ(HttpAnswerPlan::ClampRangeEnd(0, 1000), 999u);
  EXPECT_EQ(HttpAnswerPlan::ClampRangeEnd(1000, 1000), 999u);
  EXPECT_EQ(HttpAnswerPlan::ClampRangeEnd(998, 1000), 998u);
  EXPECT_EQ(HttpAnswerPlan::ClampRangeEnd(5, 0), 5u); // size not known yet
}

// The meta chunk as the origin client writes it, read back; and every
// shorter copy refused.
TEST(MetaRecordTest, ReadsWhatTheOriginClientWritesAndRefusesTruncations) {
  // 350000 bytes in chunks of 102400 need four data chunks, hence 5 with the meta chunk.
  const std::vector<uint8_t> meta = CHttpClient::BuildMetaChunk(350000, "video/mp4", 1700000000);
  const std::optional<MetaRecord> record = DecodeMetaRecord(meta);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->chunk_count, 5u); // the meta chunk and four data chunks
  EXPECT_EQ(record->file_size, 350000u);
  EXPECT_EQ(record->content_type, "video/mp4");
  EXPECT_EQ(record->fetch_time, 1700000000u);
  // Every proper prefix, the empty one included, must fail to decode.
  for (size_t size = 0; size < meta.size(); ++size)
    EXPECT_FALSE(DecodeMetaRecord(std::span(meta).first(size)).has_value()) << size;
  // A type length that points past the chunk.
  std::vector<uint8_t> bad = meta;
  bad[12] = 0x7F;
  EXPECT_FALSE(DecodeMetaRecord(bad).has_value());
}

} // namespace
} // namespace vod
