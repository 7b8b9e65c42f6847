// One player connection of the local RTSP server, seen as a playback: it
// answers the player as a RealMedia or Windows Media streaming server would,
// from a stream kept as one-second chunks in the chunk cache (chunk 0 the
// meta chunk: SDP, keyframe index, header packets; chunk n the packets of
// second n), fetches missing seconds from the stream source and from
// partners, and sends each second's packets interleaved on the connection,
// paced to at most kSendAheadSeconds ahead of real time.
//
// State: the player state (1 new, 4 after OPTIONS, 2 DESCRIBE pending, 5
// answered or paused, 9 set up, 6 playing) and the fetch state (0 idle, 1
// connect, 2 waiting for the meta chunk, 3 streaming). Every second goes out
// at most once per PLAY, each packet with the stream's next sequence number;
// a chunk that does not parse as the second it should be is deleted and
// fetched again, never sent; one end of stream follows the last second.
//
// Lifetime: created by CSessionMgr for one CRtspServer (kind 1) and destroyed
// by it when the connection goes; the connection outlives the session. Main
// engine thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/sigslot.h"
#include "engine/base/socketaddress.h"
#include "engine/base/threadchecker.h"
#include "engine/core/channelurl/channelurl.h"
#include "engine/core/rtsp/streamsourceuser.h"
#include "engine/core/session/session.h"
#include "engine/wire/datapacket.h"
#include "engine/wire/fileid.h"

namespace vod {

class CAsyncNameLookup;
class CacheFile;
class CacheManager;
class CConnection;
class COverlayMgr;
class CPeerClientMgr;
class CRtspRequest;
class CRtspResponse;
class CChannelURLTable;
class CRtspServer;
class CScheduleSrv;
class CTrkClient;
class CVodApp;

// What a session uses; none owned, all outlive the sessions. Only `cache` is
// required: without an overlay there are no partners, without a source
// manager no stream source, without tracker or schedule client nobody is
// told about the file, without a channel table the file's channel is not
// recorded, without the application record no DNS answer is kept and the
// tracker is not asked for peers.
struct RtspSessionDeps {
  CacheManager* cache = nullptr;
  CChannelURLTable* urls = nullptr;
  COverlayMgr* overlay = nullptr;
  CPeerClientMgr* sources = nullptr;
  CTrkClient* tracker = nullptr;
  CScheduleSrv* schedule = nullptr;
  CVodApp* app = nullptr;
  // A connection that has sent no complete request this long after it
  // opened is closed: it holds one of the server's few slots.
  int32_t first_request_ms = 5000;
  // A player silent this long is gone. "Session" carries no timeout, which
  // tells players RTSP's default of 60 s (they keep alive within it).
  int32_t silence_ms = 60000;
};

class CRtspSession : public CSession, public CStreamSourceUser, public HasSlots {
public:
  enum PlayerState {
    kNew = 1,
    kDescribing = 2,
    kAnswered = 5,
    kOptions = 4,
    kPlaying = 6,
    kSetUp = 9
  };
  enum FetchState { kIdle = 0, kConnect = 1, kWaitMeta = 2, kStreaming = 3 };
  static constexpr size_t kMaxPendingOutput = 2097152;
  static constexpr uint32_t kSendAheadSeconds = 40;
  static constexpr uint32_t kFetchAheadSeconds = 10;
  static constexpr char kServerName[] =
      "Helix Server Version 9.0.8.1427 (linux-2.2-libc6-i586-server) (RealServer compatible)";
  static constexpr char kPublic[] =
      "OPTIONS, DESCRIBE, ANNOUNCE, PLAY, SETUP, GET_PARAMETER, SET_PARAMETER, TEARDOWN";
  static constexpr char kRealChallenge1[] = "a7c3b0f5d2e94c1886f0b3d5e7a9c2f4";
  static constexpr char kRealChallenge3[] = "3f9d2b7e61c04a85d1e6f0b2c8a4d7e9f1b3c5a7,sdr=9c4e1a7b";
  static constexpr char kSessionId[] = "2";

  // Subscribes to `server`'s requests. `server` is not owned and outlives
  // the session.
  CRtspSession(CRtspServer* server, const RtspSessionDeps& deps);
  // Leaves the file's watchers, the overlay and the source clients.
  ~CRtspSession() override;

  // The factory CSessionMgr uses for kind 1: null unless `connection` is a
  // CRtspServer.
  static std::unique_ptr<CSession> Create(CConnection* connection, const RtspSessionDeps& deps);
  // The file identity of an rtsp URL: the MD5 of its text.
  static FileId ComputeFileId(const std::string& url);

  // CSession, engine thread.
  void OnTimer() override;
  void Pump() override;
  void OnMetaReady() override;
  void OnChunkArrived(int code) override;
  FileId GetFileId() const override { return file_id_; }
  ChunkPick PickChunkForPartner(CPartnerLink* link) override;
  void Close() override;

  // CStreamSourceUser, engine thread.
  const FileId& SourceFileId() const override { return file_id_; }
  int NextChunkForSource(uint32_t& index) override;
  void OnSourceFailed() override;
  std::string SourceUserName() const override;

  bool real_mode() const { return real_mode_; }
  int player_state() const { return player_state_; }
  int fetch_state() const { return fetch_state_; }
  uint32_t current_second() const { return current_second_; }
  uint32_t window_base() const { return window_base_; }
  uint32_t next_fetch() const { return next_fetch_; }
  const SocketAddress& source_address() const { return source_address_; }

private:
  struct Stream {
    uint16_t number = 0;
    std::string url;
    uint16_t sequence = 0;
  };

  void OnRequest(CRtspRequest* request);
  // Closes a connection that never sent a request in time or whose player
  // has been silent past the session time-out; true when it did.
  bool CloseIfIdle();
  void OnOptions(const CRtspRequest& request);
  void OnDescribe(const CRtspRequest& request);
  void OnSetup(const CRtspRequest& request);
  void OnPlay(const CRtspRequest& request);
  void OnPause(const CRtspRequest& request);
  void OnGetParameter(const CRtspRequest& request);
  void OnSetParameter(const CRtspRequest& request);
  void OnTeardown(const CRtspRequest& request);
  // A response with CSeq copied from `request`.
  CRtspResponse Answer(const CRtspRequest& request, int32_t code) const;

  bool CheckUrl(const std::string& uri);
  bool StartFile(const std::string& channel_text);
  // Looks the origin host up off this thread when it is a name; the source
  // is connected once the answer is here.
  void LookUpOrigin();
  void OnNameAnswer(const std::string& host, const std::vector<uint32_t>& found);
  // Parses the cached meta chunk; a chunk that does not parse is deleted so
  // that it is fetched again.
  bool ReadMeta();
  void ConnectSource();
  SocketAddress ChooseSource();
  std::string SourcePath() const;
  // A second is wanted when it is not held and nobody's request for it runs.
  bool IsWanted(uint32_t second) const;
  bool IsHeld(uint32_t second) const;
  uint32_t chunk_count() const;
  void AdvanceFetchPastHeld();

  void SendDescribeAnswer();
  // Sends the current second; false when it is not ready to go.
  bool SendCurrentSecond();
  void SendPackets(SecondChunk* second);
  void SendEndOfStream();

  CRtspServer* const server_;
  const RtspSessionDeps deps_;
  ThreadChecker checker_;
  CacheFile* file_ = nullptr;
  CChannelURL channel_;
  bool channel_parsed_ = false;
  std::string content_url_;
  FileId file_id_;
  bool real_mode_ = true;
  bool first_setup_ = true;
  bool url_checked_ = false;
  bool url_valid_ = false;
  std::map<uint16_t, Stream> streams_;
  uint16_t setup_counter_ = 0;
  int wm_stream_count_ = 0;
  int player_state_ = kNew;
  int fetch_state_ = kIdle;
  std::optional<StreamMeta> meta_;
  uint32_t end_second_ = 0;
  uint32_t current_second_ = 0;
  uint32_t next_fetch_ = 0;
  uint32_t window_base_ = 0;
  uint32_t play_tick_ = 0;
  uint32_t seconds_sent_ = 0;
  bool keyframe_first_ = false;
  bool end_sent_ = false;
  bool played_ = false;
  std::unique_ptr<CRtspResponse> pending_describe_;
  uint32_t own_cseq_ = 1;
  SocketAddress source_address_;
  uint32_t opened_tick_ = 0;
  uint32_t last_request_tick_ = 0;
  bool request_seen_ = false;
  bool closing_ = false;
  std::unique_ptr<CAsyncNameLookup> lookup_;
  bool origin_lookup_done_ = false;
  unsigned rand_state_;
};

} // namespace vod
