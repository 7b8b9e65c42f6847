/*
 * Checks the header, method and status tables and the request and response message classes against
 * fixed inputs: case-free name lookups, reason phrases and their fallback, date text, how headers
 * are stored under each mode, the order and spelling of written header blocks, parsing of request
 * and response leader lines, and the wire and log text forms. Each test builds its own objects, so
 * no state passes between tests. Most tests run a table of cases through one call and print the
 * failing input with the result.
 */
#include "engine/core/http/httpmessage.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "engine/core/http/httprequest.h"
#include "engine/core/http/httpresponse.h"
#include "engine/core/http/httptables.h"

namespace vod {
namespace {

// A code with no table entry, whether inside the status range or not (299, 0, -1), falls back to
// "No Describe".
TEST(HttpTablesTest, StatusReasons) {
  struct Case {
    int code;
    const char* reason;
  } cases[] = {
      {200, "OK"},          {206, "Partial Content"}, {207, "207 Multi-Status"},
      {404, "Not Found"},   {405, "Not Allowed"},     {504, "Gateway Time-out"},
      {299, "No Describe"}, {0, "No Describe"},       {-1, "No Describe"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(HttpStatusReason(c.code), c.reason) << c.code;
}

// Lookups return -1 for a name not in the table, and a name cut one letter short of a known one
// does not match; the index one past the last header yields no name at all.
TEST(HttpTablesTest, NameLookupsIgnoreCase) {
  EXPECT_EQ(FindHttpHeader("content-LENGTH"), kHttpContentLength);
  EXPECT_EQ(FindHttpHeader("www-authenticate"), kHttpWWWAuthenticate);
  EXPECT_EQ(FindHttpHeader("Accept"), -1);
  EXPECT_EQ(FindHttpHeader("Content-Lengt"), -1);
  EXPECT_STREQ(HttpHeaderName(kHttpWWWAuthenticate), "WWW-Authenticate");
  EXPECT_EQ(HttpHeaderName(kHttpHeaderNameCount), nullptr);
  EXPECT_EQ(FindHttpMethod("head"), kHttpHead);
  EXPECT_EQ(FindHttpMethod("OPTIONS"), -1);
}

// Seconds since the epoch come out as GMT with English day and month names; 0 gives the epoch
// itself.
TEST(HttpTablesTest, DateIsUtcWithEnglishNames) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// Headers set in any order and case come out sorted by name ignoring case, each known name in its
// table spelling ("date" is written "Date"), and the block ends with an empty line.
TEST(HttpMessageTest, HeadersWrittenInCaseInsensitiveNameOrder) {
  CHttpResponse response;
  response.SetHeader("Server", "Skarven-Peer-Proxy/2.0");
  response.SetHeader("date", "x");
  response.SetHeader("Connection", "close");
  response.SetHeader("content-type", "text/html");
  response.SetHeader("Accept-Ranges", "bytes");
  response.SetHeader("Content-Length", "5");
  std::string block;
  response.WriteHeaders(&block);
  EXPECT_EQ(block, "Accept-Ranges: bytes\r\n"
                   "Connection: close\r\n"
                   "Content-Length: 5\r\n"
                   "Content-Type: text/html\r\n"
                   "Date: x\r\n"
                   "Server: Skarven-Peer-Proxy/2.0\r\n"
                   "\r\n");
}

TEST(HttpMessageTest, UpdateModes) {
  CHttpRequest r;
  // Received lines: non-collapsible names keep separate values, the others
  // are joined with "," and no blank.
  r.SetHeader("Set-Cookie", "a=1", HeaderMode::kAuto);
  r.SetHeader("set-cookie", "b=2", HeaderMode::kAuto);
  r.SetHeader("Accept", "text/html", HeaderMode::kAuto);
  r.SetHeader("accept", "*/*", HeaderMode::kAuto);
  r.SetHeader("WWW-Authenticate", "Basic", HeaderMode::kAuto);
  r.SetHeader("WWW-Authenticate", "Digest", HeaderMode::kAuto);
  r.SetHeader("Range", "bytes=0-", HeaderMode::kAuto);
  r.SetHeader("Range", "bytes=5-", HeaderMode::kAuto);
  EXPECT_EQ(r.GetHeaderValues("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(r.GetHeaderValues("Accept"), (std::vector<std::string>{"text/html,*/*"}));
  EXPECT_EQ(r.GetHeaderValues("WWW-Authenticate"), (std::vector<std::string>{"Basic", "Digest"}));
  // Range is joined like Accept, so two received Range lines read back as one comma-joined value.
  EXPECT_EQ(r.GetHeader("range"), "bytes=0-,bytes=5-");

  // kAdd keeps each value as its own entry even for a name that kAuto would join; a SetHeader with
  // no mode then replaces every entry of that name, matched in any case.
  r.SetHeader("Host", "a", HeaderMode::kAdd);
  r.SetHeader("Host", "b", HeaderMode::kAdd);
  EXPECT_EQ(r.GetHeaderValues("Host").size(), 2u);
  r.SetHeader("HOST", "c"); // replace, any case
  EXPECT_EQ(r.GetHeaderValues("Host"), (std::vector<std::string>{"c"}));
  r.RemoveHeader("set-COOKIE");
  EXPECT_FALSE(r.HasHeader("Set-Cookie"));
}

// A name found in the header table is written in the table's spelling; an unknown name keeps the
// case it was given.
TEST(HttpMessageTest, KnownNamesTakeTableSpelling) {
  CHttpRequest r;
  r.SetHeader("user-agent", "ua", HeaderMode::kAuto);
  r.SetHeader("x-custom", "1", HeaderMode::kAuto);
  std::string block;
  r.WriteHeaders(&block);
  EXPECT_EQ(block, "User-Agent: ua\r\nx-custom: 1\r\n\r\n");
}

// A refused header or path leaves the message as it was: the header list stays empty and the
// earlier path stays. An empty name is refused too.
TEST(HttpMessageTest, LineBreaksCannotEnterHeadersOrPath) {
  CHttpRequest r;
  EXPECT_FALSE(r.SetHeader("Host", "evil\r\nX-Injected: 1"));
  EXPECT_FALSE(r.SetHeader("Bad\nName", "v"));
  EXPECT_FALSE(r.SetHeader("", "v"));
  EXPECT_TRUE(r.headers().empty());
  ASSERT_TRUE(r.set_path("/ok"));
  EXPECT_FALSE(r.set_path("/a HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_EQ(r.path(), "/ok");
}

// Method names ignore case, extra blanks between parts are allowed and text after the version is
// ignored; only HTTP/1.0 and 1.1 pass, leading zeros included, and a version number too large to
// fit is refused, as are an unknown method and a path holding a blank.
TEST(HttpMessageTest, RequestLeaders) {
  struct Case {
    const char* line;
    bool ok;
    int method;
    const char* path;
    int version;
  } cases[] = {
      {"GET /a?url=1%7C2 HTTP/1.1", true, kHttpGet, "/a?url=1%7C2", kHttp11},
      {"get /x HTTP/1.0", true, kHttpGet, "/x", kHttp10},
      {"HeAd /crossdomain.xml HTTP/1.1", true, kHttpHead, "/crossdomain.xml", kHttp11},
      {"POST / HTTP/1.1", true, kHttpPost, "/", kHttp11},
      {"GET  /two-blanks   HTTP/1.1", true, kHttpGet, "/two-blanks", kHttp11},
      {"GET /x HTTP/1.1 extra", true, kHttpGet, "/x", kHttp11},
      {"GET /x HTTP/01.01", true, kHttpGet, "/x", kHttp11},
      {"GET /x HTTP/2.0", false, 0, "", 0},
      {"GET /x HTTP/1.2", false, 0, "", 0},
      {"GET /x HTTP/0.9", false, 0, "", 0},
      {"GET /x HTTP/1", false, 0, "", 0},
      {"GET /x HTTP/1.", false, 0, "", 0},
      {"GET /x http/1.1", false, 0, "", 0},
      {"OPTIONS /x HTTP/1.1", false, 0, "", 0},
      {"GET /a b HTTP/1.1", false, 0, "", 0},
      {"GET HTTP/1.1", false, 0, "", 0},
      {"GET /x", false, 0, "", 0},
      {"", false, 0, "", 0},
      {"GET /x HTTP/99999999999999999999.1", false, 0, "", 0},
  };
  // Method, path and version are checked only when the parse succeeds.
  for (const auto& c : cases) {
    CHttpRequest r;
    EXPECT_EQ(r.ParseLeader(c.line), c.ok) << c.line;
    if (!c.ok)
      continue;
    EXPECT_EQ(r.method(), c.method) << c.line;
    EXPECT_EQ(r.path(), c.path) << c.line;
    EXPECT_EQ(r.version(), c.version) << c.line;
  }
}

// The reason keeps its inner blanks and is cut to 255 characters; it may be missing, but a
// missing, non-numeric or too-large status, another version or another protocol name fails.
TEST(HttpMessageTest, ResponseLeaders) {
  const std::string long_reason(300, 'r');
  struct Case {
    std::string line;
    bool ok;
    int status;
    std::string reason;
  } cases[] = {
      {"HTTP/1.1 200 OK", true, 200, "OK"},
      {"HTTP/1.0 404 Not Found", true, 404, "Not Found"},
      {"HTTP/1.1 206 Partial  Content", true, 206, "Partial  Content"},
      {"HTTP/1.1 200", true, 200, ""},
      {"HTTP/1.1 302 " + long_reason, true, 302, long_reason.substr(0, 255)},
      {"HTTP/2.0 200 OK", false, 0, ""},
      {"HTTP/1.1 OK", false, 0, ""},
      {"HTTP/1.1", false, 0, ""},
      {"HTTP/1.1 99999999999 X", false, 0, ""},
      {"ICY 200 OK", false, 0, ""},
  };
  for (const auto& c : cases) {
    CHttpResponse r;
    EXPECT_EQ(r.ParseLeader(c.line), c.ok) << c.line;
    if (!c.ok)
      continue;
    EXPECT_EQ(r.status(), c.status) << c.line;
    EXPECT_EQ(r.reason(), c.reason) << c.line;
  }
}

TEST(HttpMessageTest, WrittenForms) {
  CHttpRequest request;
  request.set_method(kHttpHead);
  request.set_path("/v/a.flv?start=1");
  request.set_version(kHttp10);
  request.SetHeader("Host", "10.0.0.1:8080");
  EXPECT_EQ(request.ToWireText(), "HEAD /v/a.flv?start=1 HTTP/1.0\r\nHost: 10.0.0.1:8080\r\n\r\n");

  // A new response starts at status 500, and a status with no table reason is written with the
  // fallback text.
  CHttpResponse response;
  EXPECT_EQ(response.status(), 500);
  response.set_status(299);
  EXPECT_EQ(response.ToWireText(), "HTTP/1.1 299 No Describe\r\n\r\n");
  ASSERT_TRUE(response.ParseLeader("HTTP/1.0 200"));
  // The wire form always has the blank before the (empty) reason; the log
  // form leaves it out.
  EXPECT_EQ(response.ToWireText(), "HTTP/1.0 200 \r\n\r\n");
  EXPECT_EQ(response.ToLogText(), "HTTP/1.0 200\r\n\r\n");
}

} // namespace
} // namespace vod
