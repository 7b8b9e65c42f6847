// The response writers of CHttpServer, read back from the connection's output
// buffer (no socket is attached, so everything written stays there).
#include "engine/core/http/httpserver.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "engine/core/http/httpsrvmgr.h"

namespace vod {
namespace {

// Byte i is (i * 7 + 3) mod 256, so neighbouring bytes differ and a body cut at a wrong offset
// does not match its expected slice.
std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

std::string Slice(const std::vector<uint8_t>& v, size_t from, size_t count) {
  return std::string(reinterpret_cast<const char*>(v.data()) + from, count);
}

// A response split into its header block and what follows it.
struct Written {
  std::string head;
  std::string body;
};

class HttpServerWriterTest : public ::testing::Test {
protected:
  // Take reads the output and clears it, so successive writes on server_ can be checked one at a
  // time. Output with no blank line is returned entirely as body, as later pieces carry no head.
  Written Take() {
    std::string all(server_.output().Data(), server_.output().Length());
    server_.output().Clear();
    const size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos)
      return {std::string(), all};
    return {all.substr(0, end + 4), all.substr(end + 4)};
  }
  static std::string Header(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos)
      return "<none>";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }

  // Never started: the connections here only write into their buffers.
  CHttpSrvMgr manager_{nullptr, 0, nullptr};
  CHttpServer server_{1, &manager_};
};

TEST_F(HttpServerWriterTest, FirstPieceStatusAndContentRange) {
  const auto chunk = Bytes(1000);
  struct Case {
    const char* name;
    int mode;
    ChunkIndex index;
    HttpRangeInfo range;
    const char* status;
    const char* content_range;
    const char* content_length;
    size_t body_from;
    size_t body_count;
  } cases[] = {
      // A whole file is 200 and still carries a Content-Range for all of it.
      {"whole file",
       1,
       1,
       {0, 999, 0, 999, 1000, "video/x-flv", 1000},
       "200 OK",
       "bytes 0-999/1000",
       "1000",
       0,
       1000},
      {"one-byte file", 1, 1, {0, 0, 0, 0, 1, "video/x-flv", 1}, "200 OK", "<none>", "1", 0, 1000},
      {"later chunk",
       1,
       2,
       {102400, 204799, 0, 0, 102400, "video/mp4", 204800},
       "206 Partial Content",
       "bytes 102400-204799/204800",
       "102400",
       0,
       1000},
      {"offset in chunk 1",
       1,
       1,
       {5, 999, 5, 999, 995, "video/mp4", 1000},
       "206 Partial Content",
       "bytes 5-999/1000",
       "995",
       5,
       995},
      // First and last piece in one chunk: always 206, start..end inclusive.
      {"range in one chunk",
       3,
       1,
       {100, 999, 100, 999, 900, "video/mp4", 1000},
       "206 Partial Content",
       "bytes 100-999/1000",
       "900",
       100,
       900},
      {"whole one-chunk file as mode 3",
       3,
       1,
       {0, 999, 0, 999, 1000, "video/mp4", 1000},
       "206 Partial Content",
       "bytes 0-999/1000",
       "1000",
       0,
       1000},
      // Only the low 32 bits of the length are printed by the chunk writer.
      {"5 GiB file",
       1,
       1,
       {0, 0x140000000ull - 1, 0, 0, 0x140000000ull, "video/mp4", 0x140000000ull},
       "200 OK",
       "bytes 0-5368709119/5368709120",
       "1073741824",
       0,
       1000},
      // Offsets beyond the chunk send nothing instead of reading past it.
      {"offset past the chunk",
       3,
       1,
       {5000, 6000, 5000, 6000, 1001, "video/mp4", 7000},
       "206 Partial Content",
       "bytes 5000-6000/7000",
       "1001",
       0,
       0},
  };
  for (const auto& c : cases) {
    // A fresh server for each case keeps one case's output from mixing into the next.
    CHttpServer server(2, &manager_);
    server.SendChunk(c.mode, c.index, chunk, c.range);
    std::string all(server.output().Data(), server.output().Length());
    const size_t end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.name;
    const std::string head = all.substr(0, end + 4);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), std::string("HTTP/1.1 ") + c.status) << c.name;
    EXPECT_EQ(Header(head, "Content-Range"), c.content_range) << c.name;
    EXPECT_EQ(Header(head, "Content-Length"), c.content_length) << c.name;
    EXPECT_EQ(Header(head, "Content-Type"), c.range.contentType) << c.name;
    // The body is compared with chunk bytes body_from to body_from + body_count. In "offset in
    // chunk 1" that is bytes 5 through 999, 995 in all.
    EXPECT_EQ(all.substr(end + 4), Slice(chunk, c.body_from, c.body_count)) << c.name;
  }
}

// The regex pins the header order, the fixed server name and an RFC 1123 Date in GMT.
TEST_F(HttpServerWriterTest, HeaderOrderAndFixedHeaders) {
  server_.SendChunk(CHttpServer::kChunkFirst, 1, Bytes(10), {0, 9, 0, 9, 10, "video/x-flv", 10});
  const Written w = Take();
  const std::regex expected("HTTP/1\\.1 200 OK\r\n"
                            "Accept-Ranges: bytes\r\n"
                            "Connection: close\r\n"
                            "Content-Length: 10\r\n"
                            "Content-Range: bytes 0-9/10\r\n"
                            "Content-Type: video/x-flv\r\n"
                            "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                            "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                            "\\d\\d:\\d\\d:\\d\\d GMT\r\n"
                            "Server: Skarven-Peer-Proxy/2.0\r\n\r\n");
  EXPECT_TRUE(std::regex_match(w.head, expected)) << w.head;
}

TEST_F(HttpServerWriterTest, LaterPiecesHaveNoHeaders) {
  const auto chunk = Bytes(1000);
  // A body piece writes the chunk bytes and no head.
  server_.SendChunk(CHttpServer::kChunkBody, 7, chunk, {});
  EXPECT_EQ(Take().body, Slice(chunk, 0, 1000));
  HttpRangeInfo last;
  // endOffset is inclusive: 41 sends 42 bytes, and 5000 is clipped to the chunk's 1000.
  last.endOffset = 41;
  server_.SendChunk(CHttpServer::kChunkLast, 8, chunk, last);
  EXPECT_EQ(Take().body, Slice(chunk, 0, 42));
  last.endOffset = 5000; // past the chunk: the whole chunk, no more
  server_.SendChunk(CHttpServer::kChunkLast, 8, chunk, last);
  EXPECT_EQ(Take().body, Slice(chunk, 0, 1000));
  // Mode 9 is not a known mode. Take was not called after this write, so Length shows that nothing
  // at all was written.
  server_.SendChunk(9, 8, chunk, last); // unknown mode: nothing
  EXPECT_EQ(server_.output().Length(), 0u);
}

TEST_F(HttpServerWriterTest, HeadOnlyAnswer) {
  HttpRangeInfo range;
  // 0x100000010 has low 32 bits 0x10, which is why Content-Length reads 16, the same truncation as
  // in the "5 GiB file" case, where 0x140000000 gives 1073741824.
  range.contentLength = 0x100000010ull;
  range.contentType = "video/mp4";
  server_.SendChunk(CHttpServer::kChunkHeadOnly, 0, {}, range);
  const Written w = Take();
  EXPECT_EQ(w.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(Header(w.head, "Content-Length"), "16");
  EXPECT_EQ(Header(w.head, "Content-Type"), "video/mp4");
  EXPECT_EQ(Header(w.head, "Content-Range"), "<none>");
  EXPECT_TRUE(w.body.empty());
}

TEST_F(HttpServerWriterTest, PreparedHeaderPrintsAll64Bits) {
  const auto body = Bytes(300);
  // 0x100000005 is printed in full as 4294967301, unlike the SendChunk writers.
  server_.SendHeaderAndBody("video/x-flv", body, 0x100000005ull);
  const Written w = Take();
  EXPECT_EQ(w.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(Header(w.head, "Content-Length"), "4294967301");
  EXPECT_EQ(Header(w.head, "Content-Type"), "video/x-flv");
  EXPECT_EQ(w.body, Slice(body, 0, 300));
}

TEST_F(HttpServerWriterTest, NotFoundPage) {
  server_.Send404();
  const Written w = Take();
  EXPECT_EQ(w.head.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  EXPECT_EQ(Header(w.head, "Content-Type"), "text/html;charset=utf-8");
  // 165 is the byte length of the page body checked below.
  EXPECT_EQ(Header(w.head, "Content-Length"), "165");
  EXPECT_EQ(w.body, "<html><head><title>404 Not Found</title></head><body bgcolor=\"white\">"
                    "<center><h1>404 Not Found</h1></center><hr><center>Skarven-Peer-Proxy/2.0"
                    "</center></body></html>");
}

TEST_F(HttpServerWriterTest, CrossDomainByMethod) {
  const std::string policy = "<?xml version=\"1.0\"?><cross-domain-policy><allow-access-from "
                             "domain=\"*\" /></cross-domain-policy>";
  ASSERT_EQ(policy.size(), 96u);
  ASSERT_EQ(CHttpServer::kCrossDomainXml, policy);
  struct Case {
    const char* leader;
    bool headers;
    bool body;
  } cases[] = {
      {"GET /crossdomain.xml HTTP/1.1", true, true},
      {"HEAD /crossdomain.xml HTTP/1.1", true, false},
      {"POST /crossdomain.xml HTTP/1.1", false, false},
      {"PUT /crossdomain.xml HTTP/1.1", false, false},
  };
  for (const auto& c : cases) {
    CHttpServer server(3, &manager_);
    // ParseLeader sets the request method that SendCrossDomain reads: GET gets head and body, HEAD
    // gets the head with the same Content-Length of 96, and other methods get nothing.
    ASSERT_TRUE(server.request()->ParseLeader(c.leader));
    server.SendCrossDomain(policy);
    std::string all(server.output().Data(), server.output().Length());
    if (!c.headers) {
      EXPECT_TRUE(all.empty()) << c.leader;
      continue;
    }
    const size_t end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.leader;
    EXPECT_EQ(Header(all.substr(0, end + 4), "Content-Type"), "application/xml");
    EXPECT_EQ(Header(all.substr(0, end + 4), "Content-Length"), "96");
    EXPECT_EQ(all.substr(end + 4), c.body ? policy : "") << c.leader;
  }
}

TEST_F(HttpServerWriterTest, OutputFullPastOneMebibyte) {
  // Exactly kMaxPendingOutput pending bytes is not yet full; one more byte makes it full, so the
  // test is strictly greater than the limit.
  const auto mib = Bytes(CHttpServer::kMaxPendingOutput);
  server_.SendChunk(CHttpServer::kChunkBody, 2, mib, {});
  EXPECT_FALSE(server_.IsOutputFull());
  server_.SendChunk(CHttpServer::kChunkBody, 3, Bytes(1), {});
  EXPECT_TRUE(server_.IsOutputFull());
}

} // namespace
} // namespace vod
