/*
 * Tests CFlvHeader, which takes a file's first bytes (at most kMaxHeldBytes of them) through
 * SetChunk, reads the FLV header and the onMetaData entries in Parse, and then answers rate,
 * keyframe and head-writing questions from what it read. FlvBuilder builds heads byte by byte, so
 * a test can place a value, a wrong marker or a cut exactly where it wants. ParseBytes wraps the
 * SetChunk-then-Parse order. The tests fix which keys are read, how numbers are truncated or
 * clamped, and where a short or malformed head stops the parse and what survives. They also fix
 * how keyframe lookups pair times with positions. A last test runs a real ffmpeg file through a
 * seek and compares the result with nginx.
 */
#include "engine/core/media/flvheader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "engine/base/byteorder.h"
#include "tests/support/logcapture.h"
#include "tests/support/media/mediamaker.h"
#include "tests/support/media/mediaprobe.h"
#include "tests/support/media/nginxserver.h"
#include "tests/support/tempdir.h"

namespace vod {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds an FLV file head: the 9-byte header, previous tag size 0, and one
// script tag "onMetaData" with an ECMA array of the entries added.
class FlvBuilder {
public:
  // An entry is its key, the type byte 0 and a big-endian double. Each entry method bumps count_,
  // which Build writes as the array's entry count.
  FlvBuilder& Number(const std::string& key, double v) {
    Key(key);
    body_.push_back(0);
    Double(v);
    ++count_;
    return *this;
  }
  // The flag byte is written as given, so a test can store 2 and show that only 1 reads as true.
  FlvBuilder& Bool(const std::string& key, uint8_t v) {
    Key(key);
    body_.push_back(1);
    body_.push_back(v);
    ++count_;
    return *this;
  }
  // The value reuses the key encoding: a two-byte big-endian length followed by the bytes. An
  // empty string therefore becomes a zero length.
  FlvBuilder& String(const std::string& key, const std::string& v) {
    Key(key);
    body_.push_back(2);
    Key(v);
    ++count_;
    return *this;
  }
  // The keyframes object: "filepositions" and "times" strict arrays, then
  // the object end marker.
  FlvBuilder& Keyframes(const std::vector<double>& positions, const std::vector<double>& times) {
    // The whole keyframes object counts as one entry of the outer array, even though it carries
    // two arrays.
    Key("keyframes");
    body_.push_back(3);
    Array("filepositions", positions);
    Array("times", times);
    Raw({0, 0, 9});
    ++count_;
    return *this;
  }
  // Raw bytes add no entry to count_, so tests that splice entries in this way pass the count to
  // Build themselves.
  FlvBuilder& Raw(const Bytes& bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // The whole head; `count` replaces the entry count when given.
  Bytes Build(std::optional<uint32_t> count = std::nullopt, uint8_t tag_type = 18) const {
    // The tag body: a marker byte, the name "onMetaData", the array marker and the four-byte
    // count, then the entries in the order they were added.
    Bytes data = {2};
    AppendKey(&data, "onMetaData");
    data.push_back(8);
    AppendU32(&data, count.value_or(count_));
    data.insert(data.end(), body_.begin(), body_.end());
    // These 13 bytes are version 1, flags 5, header size 9 and a zero previous tag size. The tag
    // therefore starts at index 13.
    Bytes file = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    file.push_back(tag_type);
    // The tag header is 11 bytes: the type, a 24-bit big-endian body size and seven zero bytes.
    // This puts the first body byte at index 24, and makes the trailing previous tag size equal to
    // size + 11.
    const auto size = static_cast<uint32_t>(data.size());
    file.push_back(static_cast<uint8_t>(size >> 16));
    file.push_back(static_cast<uint8_t>(size >> 8));
    file.push_back(static_cast<uint8_t>(size));
    file.insert(file.end(), 7, 0); // timestamp, extension, stream id
    file.insert(file.end(), data.begin(), data.end());
    AppendU32(&file, size + 11); // previous tag size
    return file;
  }

private:
  // Writes v big-endian through StoreBE32, the byte order every length and count in the head uses.
  static void AppendU32(Bytes* b, uint32_t v) {
    uint8_t x[4];
    StoreBE32(x, v);
    b->insert(b->end(), x, x + 4);
  }
  static void AppendKey(Bytes* b, const std::string& key) {
    b->push_back(static_cast<uint8_t>(key.size() >> 8));
    b->push_back(static_cast<uint8_t>(key.size()));
    b->insert(b->end(), key.begin(), key.end());
  }
  void Key(const std::string& key) { AppendKey(&body_, key); }
  void Double(double v) {
    uint8_t x[8];
    // bit_cast keeps the exact bit pattern, so NaN, infinity and negatives reach the file
    // unchanged for the rate and lookup tests.
    StoreBE64(x, std::bit_cast<uint64_t>(v));
    body_.insert(body_.end(), x, x + 8);
  }
  // A strict array: key, marker 10, a four-byte element count, then each value written as Number
  // writes it.
  void Array(const std::string& key, const std::vector<double>& values) {
    Key(key);
    body_.push_back(10);
    AppendU32(&body_, static_cast<uint32_t>(values.size()));
    for (double v : values) {
      body_.push_back(0);
      Double(v);
    }
  }

  Bytes body_;
  uint32_t count_ = 0;
};

// Parse reads only what SetChunk was given, so the two calls must come in this order.
bool ParseBytes(CFlvHeader* flv, const Bytes& bytes) {
  flv->SetChunk(bytes);
  return flv->Parse();
}

TEST(FlvHeaderTest, ReadsEveryKnownKey) {
  // Every known key appears once, plus a differently cased duplicate and keys the parser has no
  // field for. Together they show that matching is exact and that unknown entries are skipped
  // rather than ending the parse.
  const Bytes file = FlvBuilder()
                         .Number("duration", 12.5)
                         .Number("datasize", 1234.9)
                         .Number("videosize", 1000)
                         .Number("framerate", 25)
                         .Number("videodatarate", 400)
                         .Number("videocodecid", 7)
                         .Number("width", 320)
                         .Number("height", 240)
                         .Number("audiosize", 200)
                         .Number("audiodatarate", 64)
                         .Number("audiocodecid", 2)
                         .Number("audiosamplerate", 44100)
                         .Number("audiosamplesize", 16)
                         .Number("filesize", 5e9)
                         .Number("lasttimestamp", 12.4)
                         .Number("lastkeyframetimestamp", 12)
                         .Number("lastkeyframelocation", 99999)
                         .Number("Duration", 99) // keys are case-sensitive
                         .Number("unknown", 1)
                         .Bool("hasKeyframes", 1)
                         .Bool("hasVideo", 1)
                         .Bool("hasAudio", 2) // only 1 is true
                         .Bool("hasMetadata", 1)
                         .Bool("canSeekToEnd", 0)
                         .Bool("stereo", 1)
                         .String("metadatacreator", "maker 1.0")
                         .String("encoder", "ignored")
                         .Keyframes({400, 5000, 9000}, {0, 4, 8})
                         .Build();
  CFlvHeader flv;
  EXPECT_FALSE(flv.parsed());
  EXPECT_TRUE(ParseBytes(&flv, file));
  EXPECT_TRUE(flv.parsed());
  EXPECT_EQ(flv.signature(), "FLV");
  EXPECT_EQ(flv.version(), 1);
  EXPECT_EQ(flv.flags(), 5);
  EXPECT_EQ(flv.header_size(), 9u);
  const FlvMetadata& m = flv.metadata();
  EXPECT_DOUBLE_EQ(m.duration, 12.5);
  EXPECT_EQ(m.datasize, 1234); // truncated
  EXPECT_EQ(m.videosize, 1000);
  EXPECT_DOUBLE_EQ(m.framerate, 25);
  EXPECT_DOUBLE_EQ(m.videodatarate, 400);
  EXPECT_EQ(m.videocodecid, 7);
  EXPECT_EQ(m.width, 320);
  EXPECT_EQ(m.height, 240);
  EXPECT_EQ(m.audiosize, 200);
  EXPECT_DOUBLE_EQ(m.audiodatarate, 64);
  EXPECT_EQ(m.audiocodecid, 2);
  EXPECT_EQ(m.audiosamplerate, 44100);
  EXPECT_EQ(m.audiosamplesize, 16);
  // 5e9 does not fit in 32 bits, so this checks that filesize keeps the full value.
  EXPECT_EQ(m.filesize, 5000000000);
  EXPECT_DOUBLE_EQ(m.lasttimestamp, 12.4);
  EXPECT_DOUBLE_EQ(m.lastkeyframetimestamp, 12);
  EXPECT_EQ(m.lastkeyframelocation, 99999);
  EXPECT_TRUE(m.hasKeyframes);
  EXPECT_TRUE(m.hasVideo);
  EXPECT_FALSE(m.hasAudio);
  EXPECT_TRUE(m.hasMetadata);
  EXPECT_FALSE(m.canSeekToEnd);
  EXPECT_TRUE(m.stereo);
  EXPECT_EQ(m.metadatacreator, "maker 1.0");
  EXPECT_EQ(m.filepositions, (std::vector<double>{400, 5000, 9000}));
  EXPECT_EQ(m.times, (std::vector<double>{0, 4, 8}));
  EXPECT_EQ(flv.ByteRate(), 59392u); // (400 + 64) x 128
}

// Doubles are logged with six decimals, but filesize and lastkeyframelocation are cut to integers:
// 1000.75 logs as 1000 and 77.9 as 77.
TEST(FlvHeaderTest, LogsNumbersAsIntegersOnlyForSizesAndLocations) {
  std::string text;
  {
    test::LogCapture capture;
    CFlvHeader flv;
    ParseBytes(&flv, FlvBuilder()
                         .Number("duration", 2.5)
                         .Number("filesize", 1000.75)
                         .Number("lastkeyframelocation", 77.9)
                         .Bool("stereo", 1)
                         .String("metadatacreator", "m")
                         .Build());
    // The text is copied while the capture is alive, because the capture stops when the block
    // ends.
    text = capture.text();
  }
  EXPECT_NE(text.find("duration: 2.500000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("filesize: 1000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lastkeyframelocation: 77\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stereo: 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("metadatacreator: m\n"), std::string::npos) << text;
}

TEST(FlvHeaderTest, ByteRateFromDataRates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Worked cases: 0.5 + 0 gives 64, so the sum is scaled by 128 before truncation. -500 + 64 =
  // -436 clamps to 0 rather than keeping the audio's 8192. NaN and infinity give 0. 1e30 saturates
  // at the largest uint32.
  const struct {
    double video, audio;
    uint32_t rate;
  } cases[] = {
      {400, 64, 59392}, {0, 0, 0},   {0, 64, 8192},          {-500, 64, 0},
      {nan, 64, 0},     {inf, 0, 0}, {1e30, 0, 4294967295u}, {0.5, 0, 64},
  };
  for (const auto& c : cases) {
    CFlvHeader flv;
    ParseBytes(
        &flv,
        FlvBuilder().Number("videodatarate", c.video).Number("audiodatarate", c.audio).Build());
    EXPECT_EQ(flv.ByteRate(), c.rate) << c.video << " + " << c.audio;
  }
  // A header that was never parsed reports a rate of 0 rather than failing.
  CFlvHeader unparsed;
  EXPECT_EQ(unparsed.ByteRate(), 0u);
}

TEST(FlvHeaderTest, WriteHeadUsesTheFilesOwnHeadOrASyntheticOne) {
  // The same 13 bytes Build writes, including flags 5. They are used whenever fewer than 13 bytes
  // are held.
  const Bytes synthetic = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
  Bytes own = {'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0, 18, 0, 0};
  const struct {
    size_t held;
    Bytes head;
  } cases[] = {
      {0, synthetic},
      {12, synthetic},
      {13, Bytes(own.begin(), own.begin() + 13)},
      {16, Bytes(own.begin(), own.begin() + 13)},
  };
  // With 12 bytes, one short of a full head, the synthetic one is used. With 13 or 16 bytes,
  // exactly the file's first 13 are copied, so its flags 1 replace the synthetic 5.
  for (const auto& c : cases) {
    CFlvHeader flv;
    flv.SetChunk(std::span<const uint8_t>(own.data(), c.held));
    // The 0xEE already in out must stay in front, which shows WriteHead appends rather than
    // overwrites.
    Bytes out = {0xEE};
    flv.WriteHead(&out);
    Bytes expected = {0xEE};
    expected.insert(expected.end(), c.head.begin(), c.head.end());
    EXPECT_EQ(out, expected) << c.held << " bytes held";
  }
}

TEST(FlvHeaderTest, HoldsAtMostOneChunk) {
  for (size_t size :
       {CFlvHeader::kMaxHeldBytes - 1, CFlvHeader::kMaxHeldBytes, CFlvHeader::kMaxHeldBytes + 1}) {
    Bytes chunk(size, 0x42);
    CFlvHeader flv;
    flv.SetChunk(chunk);
    // Bytes past kMaxHeldBytes are dropped, so a chunk one byte over keeps exactly the limit.
    EXPECT_EQ(flv.held().size(), std::min(size, CFlvHeader::kMaxHeldBytes));
  }
}

// The file header needs 9 bytes; the metadata begins after 13.
TEST(FlvHeaderTest, ShortHeads) {
  // With 0 or 8 bytes even the signature is missing. With 9, 13 or 24 the header is read, but the
  // body starts at index 24, so no entry is reached. parsed() is true even after a failed Parse.
  const Bytes file = FlvBuilder().Number("duration", 3).Build();
  for (size_t held : {0, 8, 9, 13, 24}) {
    CFlvHeader flv;
    flv.SetChunk(std::span<const uint8_t>(file.data(), held));
    EXPECT_FALSE(flv.Parse()) << held;
    EXPECT_TRUE(flv.parsed());
    EXPECT_EQ(flv.signature(), held >= 9 ? "FLV" : "") << held;
    EXPECT_EQ(flv.metadata().duration, 0);
  }
}

// A value that ends exactly at the last held byte is read; one byte less
// held and it is not, and the parse stops without inventing a value.
TEST(FlvHeaderTest, ValueEndingAtTheLastHeldByteIsRead) {
  const Bytes file = FlvBuilder().Number("width", 320).Number("duration", 7.5).Build();
  const size_t value_end = file.size() - 4; // the previous-tag-size field follows
  CFlvHeader exact;
  exact.SetChunk(std::span<const uint8_t>(file.data(), value_end));
  // Ending exactly at the body's last byte is enough: both values are read and Parse succeeds.
  EXPECT_TRUE(exact.Parse());
  EXPECT_EQ(exact.metadata().width, 320);
  EXPECT_EQ(exact.metadata().duration, 7.5);

  CFlvHeader short_by_one;
  short_by_one.SetChunk(std::span<const uint8_t>(file.data(), value_end - 1));
  // Width lies wholly before the cut and is kept. Duration lacks its last byte and stays 0.
  EXPECT_FALSE(short_by_one.Parse());
  EXPECT_EQ(short_by_one.metadata().width, 320);
  EXPECT_EQ(short_by_one.metadata().duration, 0);
}

// The onMetaData of a long file can outgrow chunk 1: what precedes the cut
// (the rates that pace the session) is kept.
TEST(FlvHeaderTest, MetadataLongerThanTheHeldChunkKeepsWhatCameBefore) {
  // 8000 keyframes put 72000 bytes in each of the two arrays (9 bytes per value). That pushes the
  // file past kMaxHeldBytes, as the ASSERT below confirms.
  std::vector<double> positions(8000), times(8000);
  for (size_t i = 0; i < positions.size(); ++i) {
    positions[i] = 1000.0 + 5000.0 * i;
    times[i] = 2.0 * i;
  }
  const Bytes file = FlvBuilder()
                         .Number("duration", 16000)
                         .Number("videodatarate", 400)
                         .Number("audiodatarate", 64)
                         .Keyframes(positions, times)
                         .Number("filesize", 1e9)
                         .Build();
  ASSERT_GT(file.size(), CFlvHeader::kMaxHeldBytes);
  CFlvHeader flv;
  EXPECT_FALSE(ParseBytes(&flv, file));
  EXPECT_EQ(flv.metadata().duration, 16000);
  EXPECT_EQ(flv.ByteRate(), 59392u);
  // The positions array fits; the times array is cut off and not kept.
  EXPECT_EQ(flv.metadata().filepositions.size(), positions.size());
  EXPECT_TRUE(flv.metadata().times.empty());
  EXPECT_FALSE(flv.KeyframeAtOrBefore(10));
  // Filesize comes after the cut, so it keeps its default of 0.
  EXPECT_EQ(flv.metadata().filesize, 0);
}

TEST(FlvHeaderTest, KeyframesBeforeDurationEndTheParseThere) {
  // Width and both keyframe arrays are read, but the parse stops after the keyframes object and
  // reports failure. Duration, which follows it, stays 0.
  const Bytes file =
      FlvBuilder().Number("width", 160).Keyframes({100, 200}, {0, 1}).Number("duration", 4).Build();
  CFlvHeader flv;
  EXPECT_FALSE(ParseBytes(&flv, file));
  EXPECT_EQ(flv.metadata().width, 160);
  EXPECT_EQ(flv.metadata().times.size(), 2u);
  EXPECT_EQ(flv.metadata().duration, 0);
}

TEST(FlvHeaderTest, MalformedMetadataEndsTheParse) {
  // Tag type 9 instead of the default 18, with an otherwise well-formed body.
  const Bytes wrong_tag = FlvBuilder().Number("duration", 1).Build(std::nullopt, 9);
  Bytes wrong_name_marker = FlvBuilder().Number("duration", 1).Build();
  // Index 24 is the first body byte, the marker before "onMetaData": 13 file-header bytes and 11
  // tag-header bytes precede it. Indexes 25 and 26 hold the name's length.
  wrong_name_marker[24] = 3;
  Bytes empty_name = FlvBuilder().Number("duration", 1).Build();
  empty_name[26] = 0; // name length 10 -> 0
  const struct {
    const char* name;
    Bytes file;
    bool ok;
    double duration; // what stays
  } cases[] = {
      {"count 0 succeeds at once", FlvBuilder().Number("duration", 1).Build(0), true, 0},
      {"not a script tag", wrong_tag, false, 0},
      {"name not a string", wrong_name_marker, false, 0},
      {"empty name", empty_name, false, 0},
      {"empty key", FlvBuilder().Number("duration", 1).Number("", 2).Build(), false, 1},
      {"empty string value",
       FlvBuilder().Number("duration", 1).String("metadatacreator", "").Build(), false, 1},
      {"unknown value type",
       FlvBuilder().Number("duration", 1).Raw({0, 1, 'x', 5}).Number("width", 1).Build(3), false,
       1},
      {"count larger than the entries", FlvBuilder().Number("duration", 1).Build(2), false, 1},
      {"array of strings",
       FlvBuilder()
           .Number("duration", 1)
           .Raw({0, 1, 'k', 3, 0, 5, 't', 'i', 'm', 'e', 's', 10, 0, 0, 0, 1, 2, 0, 0})
           .Build(2),
       false, 1},
      {"object value not an array",
       FlvBuilder().Number("duration", 1).Raw({0, 1, 'k', 3, 0, 1, 't', 0}).Build(2), false, 1},
  };
  // Where a case keeps duration 1, the failure came after the first entry. This shows values read
  // before a bad entry are not undone.
  for (const auto& c : cases) {
    CFlvHeader flv;
    EXPECT_EQ(ParseBytes(&flv, c.file), c.ok) << c.name;
    EXPECT_EQ(flv.metadata().duration, c.duration) << c.name;
  }
}

// The count of a strict array comes from the file: a huge count on a short
// tag fails cleanly instead of sizing anything by it.
TEST(FlvHeaderTest, HugeArrayCountOnAShortTag) {
  // The "times" strict array claims four 0xFF count bytes while only one number follows. Parse
  // must fail, leave times empty and keep the duration read before it.
  const Bytes file =
      FlvBuilder()
          .Number("duration", 1)
          .Raw({0,   9,   'k', 'e',  'y',  'f',  'r',  'a', 'm',  'e', 's', 3, 0, 5, 't', 'i', 'm',
                'e', 's', 10,  0xFF, 0xFF, 0xFF, 0xFF, 0,   0x40, 0,   0,   0, 0, 0, 0,   0})
          .Build(2);
  CFlvHeader flv;
  EXPECT_FALSE(ParseBytes(&flv, file));
  EXPECT_TRUE(flv.metadata().times.empty());
  EXPECT_EQ(flv.metadata().duration, 1);
}

TEST(FlvHeaderTest, RepeatedArrayKeyReplacesAndReparseStartsClean) {
  // One keyframes object holding two "times" arrays of one value each. Build(1) counts the object
  // as the single entry, and the later array replaces the earlier one.
  const Bytes file = FlvBuilder()
                         .Raw({0, 9, 'k', 'e', 'y', 'f', 'r', 'a', 'm', 'e', 's', 3})
                         .Raw({0, 5, 't', 'i', 'm', 'e', 's', 10, 0, 0, 0, 1, 0})
                         .Raw({0x40, 0, 0, 0, 0, 0, 0, 0}) // 2.0
                         .Raw({0, 5, 't', 'i', 'm', 'e', 's', 10, 0, 0, 0, 1, 0})
                         .Raw({0x40, 0x08, 0, 0, 0, 0, 0, 0}) // 3.0
                         .Build(1);
  CFlvHeader flv;
  EXPECT_TRUE(ParseBytes(&flv, file));
  EXPECT_EQ(flv.metadata().times, (std::vector<double>{3.0}));

  // Nine bytes hold only the file header. Parse fails, and times is empty even though the last
  // parse filled it, so each parse starts from cleared metadata.
  EXPECT_FALSE(ParseBytes(&flv, Bytes{'F', 'L', 'V', 1, 5, 0, 0, 0, 9}));
  EXPECT_TRUE(flv.metadata().times.empty());
}

TEST(FlvHeaderTest, KeyframeLookups) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  CFlvHeader flv;
  // Five positions against six times, with the third position NaN. Lookups pair entries by index,
  // skip the NaN pair and ignore the sixth time. So 3.5 s falls back to time 2 (9000), and 100 s
  // lands on time 6 (30000).
  ParseBytes(&flv,
             FlvBuilder().Keyframes({500, 9000, nan, 20000, 30000}, {0, 2, 3, 4, 6, 8}).Build());
  const struct {
    double seconds;
    std::optional<uint64_t> offset;
  } by_time[] = {{-1, std::nullopt}, {0, 500},   {1.9, 500},  {2, 9000},
                 {3.5, 9000},        {5, 20000}, {100, 30000}};
  for (const auto& c : by_time) {
    const auto k = flv.KeyframeAtOrBefore(c.seconds);
    EXPECT_EQ(k ? std::optional<uint64_t>(k->offset) : std::nullopt, c.offset) << c.seconds;
  }
  const struct {
    uint64_t offset;
    std::optional<double> time;
  } by_offset[] = {{499, std::nullopt}, {500, 0}, {8999, 0}, {25000, 4}, {1u << 30, 6}};
  for (const auto& c : by_offset) {
    const auto k = flv.KeyframeAtOrBeforeOffset(c.offset);
    EXPECT_EQ(k ? std::optional<double>(k->time) : std::nullopt, c.time) << c.offset;
  }
  CFlvHeader empty;
  // With no metadata parsed, a lookup returns empty.
  EXPECT_FALSE(empty.KeyframeAtOrBefore(10));
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A real FLV from ffmpeg: the metadata is read whole, the keyframe index
// points at video keyframe tags, and a seek answer (head + bytes from a
// keyframe) is what nginx's flv module sends for the same start and plays.
TEST(FlvHeaderMediaTest, FfmpegFileSeekMatchesNginxAndPlays) {
  if (!test::MediaMaker::Available())
    GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  test::TempDir dir;
  test::MediaMaker maker(dir.path());
  const std::string path = maker.Make(test::MediaKind::kFlvKeyframes, "a.flv");
  ASSERT_FALSE(path.empty()) << maker.last_error();
  const Bytes file = ReadFile(path);

  CFlvHeader flv;
  flv.SetChunk(file);
  EXPECT_TRUE(flv.Parse());
  const FlvMetadata& m = flv.metadata();
  EXPECT_NEAR(m.duration, 4.0, 0.1);
  EXPECT_EQ(m.width, 160);
  ASSERT_GE(m.times.size(), 4u);
  ASSERT_EQ(m.times.size(), m.filepositions.size());
  // Each position must be a tag start whose type byte is 9, checked as video. The byte 11 further
  // on is the first body byte, after the 11-byte tag header; its high nibble must be 1, checked as
  // a keyframe.
  for (double pos : m.filepositions) {
    const auto at = static_cast<size_t>(pos);
    ASSERT_LT(at + 11, file.size());
    EXPECT_EQ(file[at], 9) << "video tag at " << at;
    EXPECT_EQ(file[at + 11] >> 4, 1) << "keyframe at " << at;
  }

  // 2.5 s is between keyframes, so this takes the nearest one at or before it.
  const auto key = flv.KeyframeAtOrBefore(2.5);
  ASSERT_TRUE(key);
  Bytes answer;
  flv.WriteHead(&answer);
  // A seek answer is the head from WriteHead followed by the file's bytes from the keyframe's
  // offset to the end.
  answer.insert(answer.end(), file.begin() + static_cast<std::ptrdiff_t>(key->offset), file.end());
  const std::string answer_path = dir.path() + "/answer.flv";
  WriteFile(answer_path, answer);
  const test::ProbeResult probe = test::MediaProbe::Probe(answer_path);
  ASSERT_TRUE(probe.ok) << probe.error;
  std::string log;
  EXPECT_TRUE(test::MediaProbe::Decodes(answer_path, &log)) << log;

  // The skip comes after the probe checks, so without nginx the parse, seek and decode results
  // still count.
  if (!test::NginxServer::Available())
    GTEST_SKIP() << "nginx with the flv module not installed";
  test::NginxServer nginx;
  std::string error;
  ASSERT_TRUE(nginx.Start(dir.path(), &error)) << error;
  test::NginxServer::Response r;
  // Nginx's start parameter takes the byte offset, the same offset used for the answer above.
  ASSERT_TRUE(nginx.Get("/a.flv?start=" + std::to_string(key->offset), &r));
  EXPECT_EQ(r.status, 200);
  // The two answers must match byte for byte, head included.
  EXPECT_EQ(Bytes(r.body.begin(), r.body.end()), answer);
}

} // namespace
} // namespace vod
