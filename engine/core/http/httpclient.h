// One origin fetch: a TCP connection to the web server carrying one request
// for one chunk key, and what becomes of the answer:
//   meta (chunk 0)          -> the meta chunk built from the response headers;
//   CRC side file (~0)      -> the body handed to the session as its CRC list;
//   data chunk n >= 1       -> the body pushed into the cache as chunk n, and
//                              forwarded to the session while it arrives.
//
// Lifetime: created and owned by CHttpClientMgr; it connects, sends a
// request and reads its response. A data chunk answered in full on a
// connection the origin keeps open goes back to the manager as an idle
// connection (Park), ready for the next request to the same origin
// (Restart); anything else ends in End(), which closes, clears the chunk's
// "requested" mark when the fetch did not finish and asks the manager to
// dispose of it. Main engine thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/socketaddress.h"
#include "engine/connection/connection.h"
#include "engine/core/http/httpparser.h"
#include "engine/core/http/httprequest.h"
#include "engine/core/http/httpresponse.h"
#include "engine/wire/fileid.h"

namespace vod {

class CHttpClientMgr;
class CHttpSession;
struct OriginRequest;

class CHttpClient : public CConnection, public CHttpParser::Handler {
public:
  enum Mode { kFinished = 1, kCrc = 2, kMeta = 3, kData = 4 };
  // Most body bytes a data chunk answer may carry (one chunk): an origin that
  // ignores the Range and sends the whole file is cut off here.
  static constexpr size_t kMaxChunkBody = kHttpChunkSize;
  // Most body bytes of a CRC side file: one value per chunk of the largest
  // file the cache takes, plus the unused value 0.
  static constexpr size_t kMaxCrcBody = 4 * (size_t{1} << 20) + 4;

  // Main thread. `manager` is not owned and outlives the client.
  CHttpClient(const ChunkKey& key, uint32_t session_id, CHttpClientMgr* manager);
  ~CHttpClient() override;

  // Builds the request from `request` (see the .cc for the rules), connects
  // to request.origin and queues the request, which goes out once connected.
  // False when the connect failed at once (the client is then unused).
  bool Start(const OriginRequest& request);
  // The same request as `failed` (whose kept connection the origin closed
  // before answering) on a new connection. False as for Start.
  bool StartAgain(const CHttpClient& failed);
  // Opens a connection to `origin` with nothing to ask yet: it waits parked
  // in the manager's pool, so that the next request to that origin skips the
  // connect's round trip. False when the connect failed at once.
  bool StartWarm(const SocketAddress& origin);
  // An idle client (parked by the manager) carries `request` for `key` on
  // its open connection.
  void Restart(const ChunkKey& key, uint32_t session_id, const OriginRequest& request);
  // Closes the connection without any of the end-of-fetch work: the manager
  // has replaced or cancelled this client.
  void Abandon();

  int mode() const { return mode_; }
  bool in_flight() const { return in_flight_; }
  const ChunkKey& key() const { return key_; }
  uint32_t session_id() const { return session_id_; }
  const SocketAddress& origin() const { return origin_; }
  // Waiting in the manager's pool for another request.
  bool idle() const { return idle_; }
  // Opened by StartWarm and not used yet.
  bool spare() const { return spare_; }
  // When StartWarm opened it (engine ticks).
  uint32_t spare_tick() const { return spare_tick_; }
  const CHttpRequest& outgoing() const { return request_; }
  // The length a data chunk answer has promised, by its status and headers,
  // to carry of exactly the chunk's bytes; 0 until its headers are in, or
  // when they promise anything else (an error status, other bytes, a whole
  // file longer than one chunk, no length at all). Only the bytes of such an
  // answer may go on to a player before the chunk is whole.
  uint64_t promised_length() const { return promised_; }
  // The body received so far of a data chunk answer that promised the
  // chunk (see promised_length); empty otherwise. Valid until the next event
  // of this client.
  std::span<const uint8_t> live_body() const;

  // The Range value asked for data chunk `index` of a file of `known_size`
  // bytes (0 = not known): closed for a full chunk, open for the last chunk
  // of a known file shorter than the chunk's end.
  static std::string RangeFor(ChunkIndex index, uint64_t known_size);
  // The length a data chunk answer must have: from the file size when known
  // (`known_size`), else from the answer's Content-Range or Content-Length
  // (`content_range` empty / `content_length` -1 when absent). 0 when it
  // cannot be told or the answer is for other bytes than the chunk's.
  static uint64_t ExpectedChunkLength(ChunkIndex index, uint64_t known_size,
                                      const std::string& content_range, int64_t content_length);
  // What an answer of `status` promises of data chunk `index` (see
  // promised_length): from its Content-Range (a 206) or, for chunk 1, from
  // the Content-Length of a whole file no longer than a chunk (a 200); the
  // Content-Length (-1 when absent) must agree, and so must `known_size`
  // when it is not 0.
  static uint64_t PromisedChunkLength(ChunkIndex index, uint64_t known_size, int status,
                                      const std::string& content_range, int64_t content_length);
  // The MIME type by the extension of `path` (from its last "." to its end,
  // lower-cased); "application/octet-stream" when unknown.
  static std::string MimeTypeFor(std::string_view path);
  // The meta chunk of a file (big-endian): count, size, type, fetch time.
  static std::vector<uint8_t> BuildMetaChunk(uint64_t size, std::string_view content_type,
                                             int64_t now_seconds);

protected:
  // CConnection.
  void OnData() override;
  void OnClose(int err) override;
  void OnConnected() override;

  // CHttpParser::Handler.
  bool OnParseLeader(std::string_view line) override;
  bool OnParseHeader(std::string_view name, std::string_view value) override;
  bool OnHeadersComplete() override;
  bool OnParseData(const char* data, size_t size) override;
  void OnParseComplete(bool error) override;

private:
  void BuildRequest(const OriginRequest& request);
  // Connects to origin_ and queues the built request.
  bool Launch();
  // True when the answer just completed leaves the connection usable for
  // another request (HTTP/1.1, framed body, no "Connection: close").
  bool CanKeepConnection();
  void FinishMeta();
  void FinishData();
  // Marks the connection idle, its fetch done.
  void Park();
  void HandleErrorStatus();
  // Closes the socket and drops the connection's own queued reads.
  void CloseQuietly();
  // The session that asked, when it still exists.
  CHttpSession* FindSession() const;
  // Tells the session that asked that its data chunk fetch ended without
  // the chunk (some of its bytes may have gone on to its player).
  void ReportFailure();
  // The one way out: closes, clears the "requested" mark of an unfinished
  // fetch, and hands the client back to the manager. Idempotent.
  void End();

  ChunkKey key_;
  uint32_t session_id_;
  CHttpClientMgr* const manager_;
  SocketAddress origin_;
  int mode_ = kFinished;
  bool in_flight_ = false;
  bool ended_ = false;
  bool headers_done_ = false;
  bool idle_ = false;
  bool reused_ = false; // the request went out on a kept connection
  bool spare_ = false;
  uint32_t spare_tick_ = 0;
  bool got_bytes_ = false;
  uint64_t known_size_ = 0;
  bool finish_pending_ = false; // a data answer completed inside the parser
  CHttpRequest request_;
  CHttpResponse response_;
  CHttpParser parser_;
  std::vector<uint8_t> body_;
  uint64_t content_length_ = 0;
  uint64_t promised_ = 0; // see promised_length
};

} // namespace vod
