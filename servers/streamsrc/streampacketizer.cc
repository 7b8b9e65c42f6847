/*
 * Converts one media file into what a stream source sends: one chunk of framed RTP packets per
 * second, an SDP, and a meta chunk holding the keyframe index, the SDP and second 0.
 * StreamPacketizer::Build drives a PacketizerRun through Open, ReadAll and Finish. Open picks the
 * best H.264 video and AAC audio streams and gives each an RtpOut with its own libavformat RTP
 * muxer. ReadAll feeds each demuxed packet to its muxer, whose write callback collects RTP packets
 * that Feed restamps from 0 and files under a second. Finish adds RTCP BYEs, writes the SDP and
 * builds the chunks; the libav state is freed before Build returns.
 */
#include "servers/streamsrc/streampacketizer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/base/byteorder.h"
#include "engine/base/logging.h"
#include "engine/wire/datapacket.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace vod::servers {
namespace {

bool IsRtcp(const uint8_t* p, int n) {
  // Byte 1 is the RTCP packet type; 200 to 204 are SR, RR, SDES, BYE and APP. An RTP packet here,
  // with payload type 96 or 97 plus a possible marker bit, never falls in that range.
  return n >= 2 && p[1] >= 200 && p[1] <= 204;
}

// One RTP muxer for one input stream, writing into a list of packets.
struct RtpOut {
  int in_index = -1;
  // Position among the chosen streams, starting at 0; it picks the payload type and is stamped on
  // every packet.
  uint8_t stream_number = 0;
  uint8_t media_kind = 0;
  // Interleaved channel for this stream's RTP packets; its RTCP uses the next one.
  uint8_t channel = 0;
  const char* control = "";
  AVFormatContext* oc = nullptr;
  // RTP packets the muxer wrote for the current input packet; Feed clears it before each write.
  std::vector<std::vector<uint8_t>> produced;
  // Set by the stream's first RTP packet. base is the muxer's starting stamp offset, subtracted
  // from every later stamp, and ssrc is reused by the closing BYE.
  bool base_known = false;
  uint32_t base = 0;
  uint32_t ssrc = 0;
  // Seconds only move forward within a stream.
  size_t second = 0;

  ~RtpOut() {
    if (oc == nullptr)
      return;
    // The buffer is freed through pb, which holds the one in use, before the context that points
    // at it is freed.
    if (oc->pb != nullptr) {
      av_freep(&oc->pb->buffer);
      avio_context_free(&oc->pb);
    }
    avformat_free_context(oc);
  }

  static int Write(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<RtpOut*>(opaque);
    if (!IsRtcp(buf, size))
      self->produced.emplace_back(buf, buf + size);
    // Returning the whole size tells avio every byte was taken, even when an RTCP packet was
    // dropped.
    return size;
  }

  bool Open(const AVStream* in, std::string* error) {
    if (avformat_alloc_output_context2(&oc, nullptr, "rtp", nullptr) < 0 || oc == nullptr) {
      *error = "no RTP muxer";
      return false;
    }
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (st == nullptr || avcodec_parameters_copy(st->codecpar, in->codecpar) < 0) {
      *error = "cannot copy stream parameters";
      return false;
    }
    st->codecpar->codec_tag = 0;
    st->time_base = in->time_base;
    // kMaxRtpPacket is both the avio buffer size and the muxer's packet size limit, so frames are
    // split into RTP packets no larger than that.
    auto* buffer = static_cast<uint8_t*>(av_malloc(StreamPacketizer::kMaxRtpPacket));
    oc->pb = avio_alloc_context(buffer, StreamPacketizer::kMaxRtpPacket, 1, this, nullptr,
                                &RtpOut::Write, nullptr);
    if (oc->pb == nullptr) {
      av_free(buffer);
      *error = "no memory";
      return false;
    }
    oc->pb->max_packet_size = StreamPacketizer::kMaxRtpPacket;
    AVDictionary* options = nullptr;
    // skip_rtcp asks the muxer not to emit sender reports; Write filters RTCP anyway.
    av_dict_set(&options, "rtpflags", "skip_rtcp", 0);
    // One muxer per stream: each would take 96; the SDP numbers them apart.
    av_dict_set_int(&options, "payload_type", 96 + stream_number, 0);
    const int rc = avformat_write_header(oc, &options);
    av_dict_free(&options);
    if (rc < 0) {
      *error = "RTP muxer refused the stream";
      return false;
    }
    return true;
  }
};

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement containing `from` is not replaced
  // again. Example: from "aa", to "a" on "aaaa" gives "aa".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

} // namespace

// The state of one Build: the input, the muxers and the seconds gathered.
class PacketizerRun {
public:
  ~PacketizerRun() {
    outs_.clear();
    if (in_ != nullptr)
      avformat_close_input(&in_);
  }

  bool Open(const std::string& path, std::string* error);
  bool ReadAll(std::string* error);
  std::unique_ptr<StreamPacketizer> Finish(std::string* error);
  // Ends every stream with an RTCP BYE after its last packet: players stop
  // on it instead of waiting for more.
  void AppendByes();

private:
  RtpOut* OutFor(int in_index) {
    for (auto& o : outs_)
      if (o->in_index == in_index)
        return o.get();
    return nullptr;
  }
  bool Feed(RtpOut* out, AVPacket* pkt, std::string* error);

  AVFormatContext* in_ = nullptr;
  std::vector<std::unique_ptr<RtpOut>> outs_;
  std::vector<SecondChunk> seconds_;
  std::vector<bool> keyframe_seconds_;
  double duration_ = 0;
};

bool PacketizerRun::Open(const std::string& path, std::string* error) {
  if (avformat_open_input(&in_, path.c_str(), nullptr, nullptr) < 0) {
    *error = "cannot open " + path;
    return false;
  }
  if (avformat_find_stream_info(in_, nullptr) < 0) {
    *error = "cannot read the streams of " + path;
    return false;
  }
  const int video = av_find_best_stream(in_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int audio = av_find_best_stream(in_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  // Only the single best video and best audio streams are considered. If either uses another
  // codec, it is skipped, not replaced by a second choice.
  if (video >= 0 && in_->streams[video]->codecpar->codec_id == AV_CODEC_ID_H264) {
    auto o = std::make_unique<RtpOut>();
    o->in_index = video;
    o->media_kind = kMediaVideo;
    o->channel = StreamPacketizer::kVideoChannel;
    o->control = "video";
    outs_.push_back(std::move(o));
  }
  if (audio >= 0 && in_->streams[audio]->codecpar->codec_id == AV_CODEC_ID_AAC) {
    auto o = std::make_unique<RtpOut>();
    o->in_index = audio;
    o->media_kind = kMediaAudio;
    o->channel = StreamPacketizer::kAudioChannel;
    o->control = "audio";
    outs_.push_back(std::move(o));
  }
  if (outs_.empty()) {
    *error = path + " has neither H.264 video nor AAC audio";
    return false;
  }
  // Video, when present, was pushed first, so it becomes stream 0 with payload type 96, and audio
  // then gets 97.
  for (size_t i = 0; i < outs_.size(); ++i) {
    outs_[i]->stream_number = static_cast<uint8_t>(i);
    if (!outs_[i]->Open(in_->streams[outs_[i]->in_index], error))
      return false;
  }
  return true;
}

bool PacketizerRun::ReadAll(std::string* error) {
  // The container start time, in AV_TIME_BASE units, is taken off every stream so the file begins
  // at second 0. Example: a 1.4 s start with a 1/90000 stream time base gives an offset of 126000.
  const int64_t start = in_->start_time == AV_NOPTS_VALUE ? 0 : in_->start_time;
  AVPacket* pkt = av_packet_alloc();
  bool ok = true;
  // A read error or end of file ends the loop as success; only a Feed failure makes ReadAll fail.
  while (ok && av_read_frame(in_, pkt) >= 0) {
    RtpOut* out = OutFor(pkt->stream_index);
    if (out != nullptr) {
      const AVRational tb = in_->streams[pkt->stream_index]->time_base;
      const int64_t offset = av_rescale_q(start, AV_TIME_BASE_Q, tb);
      if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts -= offset;
      if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts -= offset;
      ok = Feed(out, pkt, error);
    }
    // Unreferenced each pass, whether or not the packet belonged to a chosen stream.
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return ok;
}

bool PacketizerRun::Feed(RtpOut* out, AVPacket* pkt, std::string* error) {
  const AVRational in_tb = in_->streams[pkt->stream_index]->time_base;
  const int64_t when = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
  // Packets without a presentation time are skipped rather than filed.
  if (when == AV_NOPTS_VALUE || pkt->pts == AV_NOPTS_VALUE)
    return true; // nothing to place it by
  // Negative times, such as decode times before the shifted start, are clamped into second 0.
  const double seconds = std::max(0.0, static_cast<double>(when) * av_q2d(in_tb));
  const double pts_seconds = std::max(0.0, static_cast<double>(pkt->pts) * av_q2d(in_tb));
  // Latest presentation end seen over all streams, used for the SDP range.
  duration_ = std::max(duration_, (pkt->pts + pkt->duration) * av_q2d(in_tb));
  const bool key = out->media_kind == kMediaVideo && (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  // Packets go in decode order, so a second is chosen by the decode time;
  // but a keyframe opens the second its presentation time names (with
  // B-frames it is decoded a little earlier), so that a play started at a
  // keyframe second begins with that keyframe.
  out->second = std::max(out->second, static_cast<size_t>(seconds));
  // Example: a keyframe decoded at 3.96 s but shown at 4.04 s goes into second 4. B-frames decoded
  // after it at 4.00 s also stay in 4, because out->second never falls back.
  if (key)
    out->second = std::max(out->second, static_cast<size_t>(pts_seconds));
  const size_t second = out->second;
  AVStream* st = out->oc->streams[0];
  // Converted to the muxer stream's time base, which is the clock its RTP stamps and fed_pts count
  // in.
  av_packet_rescale_ts(pkt, in_tb, st->time_base);
  const int64_t fed_pts = pkt->pts;
  pkt->stream_index = 0;
  out->produced.clear();
  if (av_write_frame(out->oc, pkt) < 0) {
    *error = "RTP muxer refused a packet";
    return false;
  }
  // Flushing makes Write receive this packet's RTP output now, so it can be filed below.
  avio_flush(out->oc->pb);
  // Seconds are added as needed; a second no stream reached remains an empty chunk with no
  // keyframe mark.
  if (seconds_.size() <= second) {
    seconds_.resize(second + 1);
    keyframe_seconds_.resize(second + 1);
  }
  bool first = true;
  for (const std::vector<uint8_t>& rtp : out->produced) {
    if (rtp.size() < kMinRtpHeaderBytes)
      continue;
    // In the RTP header, bytes 2-3 are the sequence number, 4-7 the timestamp and 8-11 the SSRC.
    uint32_t ts = LoadBE32(rtp.data() + 4);
    if (!out->base_known) {
      // Stamps start at 0, as the RTSP session's "rtptime=0" says.
      out->base = ts - static_cast<uint32_t>(fed_pts);
      out->base_known = true;
      out->ssrc = LoadBE32(rtp.data() + 8);
    }
    ts -= out->base;
    CDataPacket p;
    p.set_transport_kind(kTransportRtp);
    p.set_media_kind(out->media_kind);
    p.set_stream_number(out->stream_number);
    // Only the first RTP packet of a keyframe carries the flag, which marks where playback can
    // start.
    p.set_keyframe_flag(key && first ? 1 : 0);
    p.set_timestamp(ts);
    p.set_header_sequence(LoadBE16(rtp.data() + 2));
    if (!p.SetFrame(out->channel, rtp)) {
      *error = "RTP packet too large";
      return false;
    }
    p.SetTimestamp(ts);
    seconds_[second].packets.push_back(std::move(p));
    first = false;
  }
  if (key)
    keyframe_seconds_[second] = true;
  return true;
}

void PacketizerRun::AppendByes() {
  for (const auto& out : outs_) {
    // A stream that produced no RTP packet has no SSRC and gets no BYE.
    if (!out->base_known)
      continue;
    // A compound packet must open with a report (RFC 3550 6.1): an empty
    // receiver report, then the BYE, both from the stream's SSRC.
    uint8_t rtcp[16] = {0x80, 201, 0, 1, 0, 0, 0, 0, 0x81, kRtcpBye, 0, 1, 0, 0, 0, 0};
    StoreBE32(rtcp + 4, out->ssrc);
    StoreBE32(rtcp + 12, out->ssrc);
    CDataPacket p;
    p.set_transport_kind(kTransportRtcp);
    p.set_media_kind(out->media_kind);
    p.set_stream_number(out->stream_number);
    // Each stream's RTCP goes on the channel after its RTP one.
    p.SetFrame(static_cast<uint8_t>(out->channel + 1), rtcp);
    // All BYEs go at the end of the last second, after every stream's final packet. Finish calls
    // this only when a second exists.
    seconds_.back().packets.push_back(std::move(p));
  }
}

std::unique_ptr<StreamPacketizer> PacketizerRun::Finish(std::string* error) {
  std::vector<AVFormatContext*> contexts;
  for (auto& o : outs_) {
    // Trailers are written first, so every muxer is finished even when Finish then fails.
    av_write_trailer(o->oc);
    contexts.push_back(o->oc);
  }
  if (seconds_.empty()) {
    *error = "no packets";
    return nullptr;
  }
  AppendByes();
  std::vector<char> sdp(65536);
  if (av_sdp_create(contexts.data(), static_cast<int>(contexts.size()), sdp.data(),
                    static_cast<int>(sdp.size())) < 0) {
    *error = "no SDP";
    return nullptr;
  }
  auto result = std::unique_ptr<StreamPacketizer>(new StreamPacketizer());
  std::string text = sdp.data();
  // av_sdp_create names media sections "streamid=N"; each is renamed to its stream's control, e.g.
  // "a=control:video".
  for (size_t i = 0; i < outs_.size(); ++i)
    text = ReplaceAll(text, "a=control:streamid=" + std::to_string(i) + "\r\n",
                      std::string("a=control:") + outs_[i]->control + "\r\n");
  char range[64];
  // Example: a duration of 125.4 s adds "a=range:npt=0-125.400" right after the "t=0 0" line.
  std::snprintf(range, sizeof(range), "t=0 0\r\na=range:npt=0-%.3f\r\n", duration_);
  result->sdp_ = ReplaceAll(text, "t=0 0\r\n", range);

  StreamMeta meta;
  meta.chunk_count = static_cast<uint32_t>(seconds_.size());
  // One zeroed entry of kIndexEntryBytes per second. It holds the keyframe byte and, for seconds
  // after 0, the chunk's byte size stored little-endian at its start.
  meta.index_table.assign(seconds_.size() * kIndexEntryBytes, 0);
  meta.sdp = result->sdp_;
  meta.has_header = true;
  result->seconds_.resize(seconds_.size());
  for (size_t n = 0; n < seconds_.size(); ++n) {
    seconds_[n].index = static_cast<uint32_t>(n);
    uint8_t* entry = meta.index_table.data() + n * kIndexEntryBytes;
    if (keyframe_seconds_[n])
      entry[kIndexKeyframeByte] = 1;
    // Second 0 keeps size 0 in the index and an empty slot in result->seconds_.
    if (n == 0)
      continue; // second 0 travels in the meta chunk
    if (!AppendSecondChunk(seconds_[n], &result->seconds_[n])) {
      *error = "too many packets in second " + std::to_string(n);
      return nullptr;
    }
    StoreLE32(entry, static_cast<uint32_t>(result->seconds_[n].size()));
  }
  // Second 0, with its keyframe packets, becomes the meta chunk's header.
  meta.header = std::move(seconds_[0]);
  result->meta_body_ = BuildMetaBody(meta);
  if (result->meta_body_.empty()) {
    *error = "meta chunk could not be built";
    return nullptr;
  }
  return result;
}

std::unique_ptr<StreamPacketizer> StreamPacketizer::Build(const std::string& path,
                                                          std::string* error) {
  PacketizerRun run;
  // ReadAll runs only if Open succeeded. On any failure the run's destructor frees the libav
  // contexts, and error holds the reason.
  if (!run.Open(path, error) || !run.ReadAll(error))
    return nullptr;
  return run.Finish(error);
}

const std::vector<uint8_t>& StreamPacketizer::second(uint32_t n) const {
  static const std::vector<uint8_t> kNone;
  // Second 0 and seconds past the end give an empty body; second 0 is delivered through the meta
  // chunk instead.
  return n >= 1 && n < seconds_.size() ? seconds_[n] : kNone;
}

} // namespace vod::servers
