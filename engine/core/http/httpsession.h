// One player connection of the local HTTP server, seen as a playback: it
// reads the player's request, works out the media file and its web server
// from the channel URL, answers from the chunk cache in chunk order (checking
// each chunk against the file's CRC list), keeps the cache filled ahead of
// the player from the web server, and rewrites the head of FLV and MP4 files
// for "start" seeks.
//
// What is sent: an optional prefix (an FLV or MP4 head) followed by the file
// bytes src_start_..src_end_ (inclusive), planned once the meta chunk (and,
// for an MP4 seek, the MP4 head) is known. A Range on a seek answer is taken
// on the answer's own bytes, so a player can read any part of it.
//
// Lifetime: created by CSessionMgr for one CHttpServer (kind 0) and destroyed
// by it when the connection closes; the connection outlives the session.
// Main engine thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/base/sigslot.h"
#include "engine/base/socketaddress.h"
#include "engine/wire/fileid.h"
#include "engine/core/channelurl/channelurl.h"
#include "engine/core/http/httpquery.h"
#include "engine/core/session/session.h"

namespace vod {

class CacheFile;
class CConnection;
class CFlvHeader;
class CHttpRequest;
class CHttpServer;
class CMp4File;

class CHttpSession : public CSession, public HasSlots {
public:
  enum State { kIdle = 0, kNeedMeta = 1, kWaitMeta = 2, kStreaming = 3 };
  enum SeekKind { kNoSeek = 0, kFlvSeek = 1, kMp4Seek = 2 };
  static constexpr int32_t kNoRequestCloseMs = 2500;
  static constexpr int32_t kMetaWaitMs = 10000;
  static constexpr int32_t kFetchRetryMs = 10000;
  static constexpr int kFetchAheadSeconds = 15;
  static constexpr int kSendAheadSeconds = 50;
  static constexpr uint64_t kDefaultSendBase = 2097152;
  static constexpr int64_t kMetaMaxAgeSeconds = 86400;
  static constexpr int kMaxRedirects = 10;
  // Most chunks one Pump call sends (the output cap usually stops it first).
  static constexpr int kMaxChunksPerPump = 16;

  // Subscribes to `server`'s request notifier. `server` is not owned and
  // outlives the session.
  explicit CHttpSession(CHttpServer* server);
  // Leaves the file's watchers; frees the FLV/MP4 helpers.
  ~CHttpSession() override;

  // The factory CSessionMgr uses for kind 0: null unless `connection` is a
  // CHttpServer.
  static std::unique_ptr<CSession> Create(CConnection* connection);
  // The file identity of an HTTP origin URL: MD5 of url + "[id-v1]".
  static FileId ComputeFileId(const std::string& url);

  // CSession, all on the engine thread.
  void OnTimer() override;
  void Pump() override;
  void OnMetaReady() override;
  void OnChunkArrived(int code) override;
  FileId GetFileId() const override { return file_id_; }
  ChunkPick PickChunkForPartner(CPartnerLink* link) override;
  void Close() override;

  // From the origin client (engine thread). `bytes`/`body` are not kept.
  void SetCrcList(std::span<const uint8_t> bytes);
  void OnOriginSize(uint64_t size);
  void OnLiveData(ChunkIndex index, std::span<const uint8_t> body);
  void OnRedirect(const std::string& location);
  void OnOrigin404();

  int state() const { return state_; }
  size_t crc_count() const { return crc_list_.size(); }

private:
  struct LiveBuffer {
    ChunkIndex index = 0;
    uint32_t expected = 0;
    uint32_t filled = 0;
    uint32_t sent = 0;
    std::vector<uint8_t> data;
    void Clear() { index = 0, expected = 0, filled = 0, sent = 0; }
  };

  void OnRequest(CHttpRequest* request);
  bool ParseRequest(CHttpRequest* request);
  void BuildOriginPath(const std::string& received_path);
  bool StartFile();
  void ReadMeta();
  void AdvanceScan();
  void RequestFromOrigin(ChunkIndex index);
  SocketAddress ChooseOrigin();
  void FetchAhead();
  uint32_t ByteRate();
  void FeedMp4();
  uint32_t ChunksFor(int seconds);
  bool IsFarAhead(int seconds);
  // Decides what the answer holds (prefix and source bytes); false while an
  // MP4 head is still awaited. May answer at once and finish.
  bool PlanAnswer();
  // Narrows the plan to the player's Range on the seek answer; false when
  // that finished the answer (or refused it).
  bool PlanSeekRange();
  std::string SeekType() const;
  void SendLive(ChunkIndex k);
  // Sends chunk k (or what arrived of it); false when nothing more can go now.
  bool SendNext();
  void SendFirst(ChunkIndex k, std::span<const uint8_t> data);
  bool CheckCrc(ChunkIndex k, std::span<const uint8_t> data);
  uint64_t LastSourceChunk() const { return src_end_ / kHttpChunkSize + 1; }

  CHttpServer* const server_;
  CHttpRequest* request_ = nullptr;
  CacheFile* file_ = nullptr;
  FileId file_id_;
  CChannelURL channel_;
  uint32_t created_tick_;
  int state_ = kIdle;
  bool request_seen_ = false;
  bool redirected_ = false;
  int redirect_count_ = 0;
  SocketAddress redirect_address_;
  SocketAddress origin_address_;
  unsigned rand_state_;
  std::string start_text_;
  uint64_t range_start_ = 0;
  uint64_t range_end_ = 0;
  bool is_range_ = false;
  bool seek_range_ = false; // a Range on a seek answer
  ByteRange seek_range_value_;
  uint32_t current_chunk_ = 0;
  uint32_t scan_chunk_ = 1;
  uint32_t chunk_count_ = 1;
  uint64_t file_size_ = 0;
  std::string content_type_;
  uint64_t meta_time_ = 0;
  bool head_answered_ = false;
  std::unique_ptr<CFlvHeader> flv_;
  std::unique_ptr<CMp4File> mp4_;
  uint32_t byte_rate_ = 0;
  int seek_kind_ = kNoSeek;
  uint32_t meta_request_tick_ = 0;
  uint32_t rate_tick_ = 0;
  std::vector<uint32_t> crc_list_;
  ChunkIndex pending_fetch_ = 0;
  uint32_t pending_fetch_tick_ = 0;
  LiveBuffer live_;
  // The answer's plan.
  bool planned_ = false;
  bool headers_sent_ = false;
  bool done_ = false;
  std::vector<uint8_t> prefix_;
  uint64_t src_start_ = 0;
  uint64_t src_end_ = 0;
  uint64_t answer_total_ = 0; // whole answer length of a seek
  uint64_t answer_first_ = 0; // first answer byte sent (seek Range)
  uint64_t answer_last_ = 0;  // last answer byte sent (seek Range)
};

} // namespace vod
