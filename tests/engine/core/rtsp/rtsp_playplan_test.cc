// The pure decisions of the RTSP session, case by case.
#include "engine/core/rtsp/rtspplayplan.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/wire/datapacket.h"

namespace vod {
namespace {

// Each case gives a Range value and whether ParseRtspRange accepts it. Fractional seconds are
// dropped, so "npt=27.5-" starts at 27. The first four characters are skipped whatever they are. A
// start past the uint32_t range, such as 4294967296, is refused, while 4294967295 is accepted.
TEST(RtspPlayPlan, RangeValues) {
  struct Case {
    const char* value;
    bool ok;
    uint32_t start;
    std::optional<uint32_t> end;
  };
  const Case cases[] = {
      {"npt=0.000-", true, 0, std::nullopt},
      {"npt=27.5-", true, 27, std::nullopt},
      {"npt=10-20", true, 10, 20},
      {"npt=10-20.9", true, 10, 20},
      {"abc=3-", true, 3, std::nullopt}, // any 4-character prefix
      {"npt", false, 0, std::nullopt},
      {"", false, 0, std::nullopt},
      {"npt=5", false, 0, std::nullopt},
      {"npt=-5", false, 0, std::nullopt},
      {"npt=x-", false, 0, std::nullopt},
      {"npt=1.x-", false, 0, std::nullopt},
      {"npt=5-y", false, 0, std::nullopt},
      {"npt=4294967296-", false, 0, std::nullopt},
      {"npt=99999999999999999999-", false, 0, std::nullopt},
      {"npt=4294967295-", true, 4294967295u, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<RtspRange> range = ParseRtspRange(c.value);
    // ASSERT rather than EXPECT, so that a refused value never reaches the range-> dereferences
    // below.
    ASSERT_EQ(range.has_value(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(range->start, c.start) << c.value;
      EXPECT_EQ(range->end, c.end) << c.value;
    }
  }
}

// A Real player starts one second before its range, so 30 gives 29. A non-Real start within the
// preroll, such as 5 s with 5000 ms, plays from 0. Otherwise the start drops the preroll's whole
// seconds: 27 with 5999 ms gives 22. It then goes back to a keyframe at most 9 seconds earlier,
// never below 1, skipping seconds at or past the count. `moved` holds how far it went back:
// keyframe 20 gives 2, and keyframe 12, being 10 back, is ignored.
TEST(RtspPlayPlan, StartSecond) {
  struct Case {
    const char* name;
    bool real;
    uint32_t start;
    uint32_t preroll_ms;
    std::set<uint32_t> keyframes;
    uint32_t count;
    uint32_t second;
    uint32_t moved;
  };
  const Case cases[] = {
      {"0 starts at 0", false, 0, 5000, {}, 60, 0, 0},
      {"real starts one early", true, 30, 5000, {}, 60, 29, 0},
      {"real from 1", true, 1, 0, {}, 60, 0, 0},
      {"inside the preroll", false, 5, 5000, {20}, 60, 0, 0},
      {"keyframe 2 back", false, 27, 5000, {20}, 60, 20, 2},
      {"no keyframe within 9", false, 27, 5000, {12}, 60, 22, 0},
      {"keyframe exactly 9 back", false, 27, 5000, {13}, 60, 13, 9},
      {"keyframe on the second", false, 27, 5000, {22, 20}, 60, 22, 0},
      {"never below 1", false, 8, 5000, {0}, 60, 3, 0},
      {"second 1 is a keyframe", false, 8, 5000, {1}, 60, 1, 2},
      {"seconds past the count skipped", false, 27, 0, {20}, 25, 20, 7},
      {"preroll in whole seconds", false, 27, 5999, {20}, 60, 20, 2},
  };
  for (const Case& c : cases) {
    StreamMeta meta;
    meta.chunk_count = c.count;
    meta.preroll_ms = c.preroll_ms;
    // Every second gets a zeroed entry, so only the listed seconds read as keyframes. size_t
    // widens the product before it is multiplied.
    meta.index_table.assign(size_t{c.count} * kIndexEntryBytes, 0);
    for (uint32_t k : c.keyframes)
      meta.index_table[size_t{k} * kIndexEntryBytes + kIndexKeyframeByte] = 1;
    // No case expects 99, so the check below fails if PlayStartSecond leaves moved unwritten.
    uint32_t moved = 99;
    EXPECT_EQ(PlayStartSecond(c.real, c.start, meta, c.count, &moved), c.second) << c.name;
    EXPECT_EQ(moved, c.moved) << c.name;
  }
}

// "rtx", "audio", "video" and "stream=0" to "stream=2" each get one of three fixed answers on
// channels 0-1, 2-3 or 4-5, whatever was asked. "audio" answers 2-3 even when asked for 0-1. Any
// other segment, "stream=3" and "streamid=0" included, gets an empty answer.
TEST(RtspPlayPlan, WindowsMediaTransports) {
  const std::string k01 = "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=f2bde83e;mode=PLAY";
  const std::string k23 = "RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=bedf8d08;mode=PLAY";
  const std::string k45 = "RTP/AVP/TCP;unicast;interleaved=4-5;ssrc=bedf8d2d;mode=PLAY";
  struct Case {
    const char* segment;
    const char* asked;
    std::string answer;
  };
  const Case cases[] = {
      {"rtx", "", k01},
      {"audio", "RTP/AVP/TCP;interleaved=0-1", k23},
      {"video", "", k45},
      {"stream=0", "RTP/AVP/TCP;unicast;interleaved=0-1", k01},
      {"stream=1", "RTP/AVP/TCP;unicast;interleaved=2-3", k23},
      {"stream=2", "RTP/AVP/TCP;unicast;interleaved=4-5", k45},
      {"stream=3", "RTP/AVP/TCP;unicast;interleaved=6-7", ""},
      {"streamid=0", "RTP/AVP/TCP;unicast;interleaved=0-1", ""},
      {"other", "RTP/AVP/TCP;unicast;interleaved=0-1", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WindowsMediaTransport(c.segment, c.asked), c.answer) << c.segment;
}

// RdtEndPacket frames its packet with '$', channel 0 and length 11, with the second argument as
// the two big-endian bytes 0x12 0x34. Byte 4 is 0x86 when the first argument is 1 and 0x82 when it
// is 0. RealSequence turns 65280 and above into 0. LastPathSegment returns what follows the last
// '/', or an empty string when the URI ends in one.
TEST(RtspPlayPlan, SmallHelpers) {
  EXPECT_EQ(RdtEndPacket(1, 0x1234),
            (std::vector<uint8_t>{'$', 0, 0, 11, 0x86, 0xFF, 0x06, 0x12, 0x34, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(RdtEndPacket(0, 7)[4], 0x82);
  EXPECT_EQ(RealSequence(65279), 65279);
  EXPECT_EQ(RealSequence(65280), 0);
  EXPECT_EQ(RealSequence(65535), 0);
  EXPECT_EQ(LastPathSegment("rtsp://h/a.wmv?url=x/stream=1"), "stream=1");
  EXPECT_EQ(LastPathSegment("audio"), "audio");
  EXPECT_EQ(LastPathSegment("rtsp://h/a/"), "");
  EXPECT_EQ(FormatRtspDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatRtspDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
}

// Only the file name inside the url= parameter decides the answer: it must end in .wmv or .asf, in
// either case. A plain ".wmv" path without that parameter does not count.
TEST(RtspPlayPlan, WindowsMediaFilesAreToldFromTheRequestUri) {
  const struct {
    const char* uri;
    bool windows_media;
  } cases[] = {
      {"rtsp://127.0.0.1:29168/a.wmv?url=7%7Ca.wmv%7C10.0.0.1%7C80%7C10.0.0.2%7C1", true},
      {"rtsp://127.0.0.1:29168/x?url=7%7Cdir%2FB.ASF%7C10.0.0.1%7C80%7C10.0.0.2%7C1", true},
      {"rtsp://127.0.0.1:29168/x?url=7%7Ctalk.rm%7C10.0.0.1%7C80%7C10.0.0.2%7C1", false},
      {"rtsp://127.0.0.1:29168/x?url=7%7Cnoextension%7C10.0.0.1%7C80%7C10.0.0.2%7C1", false},
      {"rtsp://127.0.0.1:29168/a.wmv", false}, // no channel URL
      {"*", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UriNamesWindowsMedia(c.uri), c.windows_media) << c.uri;
}

} // namespace
} // namespace vod
