// The native-messaging framing and the host's conversation, over real pipes.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "plugins/core/messengerloop.h"
#include "plugins/webext/host/nativehostsession.h"
#include "plugins/webext/host/nativemessaging.h"

namespace vod {
namespace {

// The length is the uint32_t's own bytes, so it is in host byte order; a 17-byte body such as
// {"type":"status"} gives 4 length bytes then 17 body bytes, 21 in all.
std::string Frame(const std::string& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

// A length prefix with no body, for cases where the length is wrong or the body is short.
std::string Length(uint32_t n) {
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

// A pipe whose write end is closed once `bytes` are in it (the pipe is made
// large enough to hold them all).
struct Input {
  explicit Input(const std::string& bytes) {
    EXPECT_EQ(pipe(fds), 0);
    // F_SETPIPE_SZ returns the new capacity; raising it to 1 MiB lets even the at-the-cap frame be
    // written whole here, where a full pipe would block since no reader runs yet.
    EXPECT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(bytes.size()));
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // With the write end closed, reading past the bytes sees end of file, which the end and
    // truncation cases rely on.
    close(fds[1]);
  }
  ~Input() { close(fds[0]); }
  int fds[2];
};

// Everything written to a pipe, read after the writer is done.
struct Output {
  Output() { EXPECT_EQ(pipe(fds), 0); }
  ~Output() {
    close(fds[0]);
    if (fds[1] >= 0)
      close(fds[1]);
  }
  // The messages written so far (the writer side is closed first).
  std::vector<std::string> Messages() {
    // Closing the write end first lets the read loop stop at end of file instead of blocking; -1
    // keeps the destructor from closing it a second time.
    close(fds[1]);
    fds[1] = -1;
    std::vector<std::string> out;
    NativeMessaging reader(fds[0], -1);
    std::string m, error;
    // Stops at the first status that is not a message, end and error alike; the error text is not
    // kept.
    while (reader.Read(&m, &error) == NativeMessaging::Status::kMessage)
      out.push_back(m);
    return out;
  }
  int fds[2];
};

TEST(NativeMessagingTest, ReadsFramesAndRefusesMalformedOnes) {
  using S = NativeMessaging::Status;
  const uint32_t cap = NativeMessaging::kMaxInboundBytes;
  struct Case {
    const char* what;
    std::string bytes;
    S status;
    // For kMessage the exact body expected; otherwise a substring the error must contain.
    std::string message_or_error;
  } cases[] = {
      {"one message", Frame("{\"type\":\"status\"}"), S::kMessage, "{\"type\":\"status\"}"},
      {"at the cap", Frame(std::string(cap, 'x')), S::kMessage, std::string(cap, 'x')},
      {"end between messages", "", S::kEnd, ""},
      {"half a length", std::string("\x05\x00", 2), S::kError, "truncated message length"},
      {"zero length", Length(0), S::kError, "outside"},
      {"one past the cap", Length(cap + 1) + "x", S::kError, "outside"},
      {"huge length", Length(0xFFFFFFFFu), S::kError, "outside"},
      {"short body", Length(10) + "abc", S::kError, "truncated message"},
  };
  // Each case gets a fresh pipe and channel, with no write end, so no case leaves state for the
  // next.
  for (const Case& c : cases) {
    Input in(c.bytes);
    NativeMessaging channel(in.fds[0], -1);
    std::string message, error;
    EXPECT_EQ(channel.Read(&message, &error), c.status) << c.what;
    if (c.status == S::kMessage)
      EXPECT_EQ(message, c.message_or_error) << c.what;
    else
      EXPECT_NE(error.find(c.message_or_error), std::string::npos) << c.what << ": " << error;
  }
}

TEST(NativeMessagingTest, WritesWholeFramesWithinTheBrowsersLimit) {
  Output out;
  NativeMessaging channel(-1, out.fds[1]);
  EXPECT_TRUE(channel.Write("{\"type\":\"ready\"}"));
  // One byte over kMaxOutboundBytes is refused, and the replies read back show nothing of it
  // reached the pipe, not even a length.
  EXPECT_FALSE(channel.Write(std::string(NativeMessaging::kMaxOutboundBytes + 1, 'x')));
  EXPECT_EQ(out.Messages(), std::vector<std::string>{"{\"type\":\"ready\"}"});
}

TEST(NativeMessagingTest, RequestsMustBeKnownJsonObjects) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"type":"status"})", true},
      {R"({"type":"status","extra":[1,2]})", true},
      {R"({"type":"launch","path":"/bin/sh"})", false},
      {R"({"type":7})", false},
      {R"(["status"])", false},
      {R"("status")", false},
      {R"({"type":"status")", false},
      {"\xff\xfe", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string error;
    // Only a JSON object whose "type" is a known string parses; extra fields are allowed, while an
    // unknown type such as "launch", a number, arrays, bare strings, broken JSON, invalid UTF-8
    // and empty input are refused. The error is set exactly when parsing fails.
    EXPECT_EQ(NativeHostSession::ParseRequest(c.json, &error).has_value(), c.ok) << c.json;
    EXPECT_EQ(error.empty(), c.ok) << c.json;
  }
}

// A session without a host folder starts nothing; it still answers.
TEST(NativeMessagingTest, SessionAnswersAndEndsOnMalformedInput) {
  struct Case {
    const char* what;
    std::string input;
    int result;
    std::vector<std::string> replies;
  } cases[] = {
      {"closed at once", "", 0, {}},
      {"status then close",
       Frame(R"({"type":"status"})"),
       0,
       {R"({"ready":false,"type":"status"})"}},
      {"garbage after status",
       Frame(R"({"type":"status"})") + Frame("nonsense"),
       1,
       {R"({"ready":false,"type":"status"})",
        R"({"message":"message is not JSON","type":"error"})"}},
      {"over-long",
       Length(1 << 30),
       1,
       {R"({"message":"message length 1073741824 outside 1..65536","type":"error"})"}},
  };
  // One loop serves every case; each session is built on it with an empty host folder.
  MessengerLoop loop;
  for (const Case& c : cases) {
    Input in(c.input);
    Output out;
    int result;
    {
      // The session lives in its own block so it is destroyed before its replies are read.
      NativeHostSession session(&loop, "", in.fds[0], out.fds[1]);
      result = session.Run();
    }
    // Run gives 0 when input ends cleanly and 1 after an error reply; 1 << 30 is 1073741824, which
    // the reply names against the range 1..65536.
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(out.Messages(), c.replies) << c.what;
  }
}

} // namespace
} // namespace vod
