// One origin fetch: a TCP connection to the web server carrying one request
// for one chunk key, and what becomes of the answer:
//   meta (chunk 0)          -> the meta chunk built from the response headers;
//   CRC side file (~0)      -> the body handed to the session as its CRC list;
//   data chunk n >= 1       -> the body pushed into the cache as chunk n, and
//                              forwarded to the session while it arrives.
//
// Lifetime: created and owned by CHttpClientMgr; it connects, sends one
// request, reads one response and closes. Whatever ends it (a complete
// answer, an error, the origin closing) ends in End(), which clears the
// chunk's "requested" mark when the fetch did not finish and asks the
// manager to dispose of it. Main engine thread only.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // Closes the connection without any of the end-of-fetch work: the manager
  // has replaced or cancelled this client.
  void Abandon();

  int mode() const { return mode_; }
  bool in_flight() const { return in_flight_; }
  const ChunkKey& key() const { return key_; }
  const CHttpRequest& outgoing() const { return request_; }

  // The Range value asked for data chunk `index` of a file of `known_size`
  // bytes (0 = not known): closed for a full chunk, open for the last chunk
  // of a known file shorter than the chunk's end.
  static std::string RangeFor(ChunkIndex index, uint64_t known_size);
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
  void FinishMeta();
  void FinishData();
  void HandleErrorStatus();
  // Closes the socket and drops the connection's own queued reads.
  void CloseQuietly();
  // The session that asked, when it still exists.
  CHttpSession* FindSession() const;
  // The one way out: closes, clears the "requested" mark of an unfinished
  // fetch, and hands the client back to the manager. Idempotent.
  void End();

  const ChunkKey key_;
  const uint32_t session_id_;
  CHttpClientMgr* const manager_;
  SocketAddress origin_;
  int mode_ = kFinished;
  bool in_flight_ = false;
  bool ended_ = false;
  bool headers_done_ = false;
  CHttpRequest request_;
  CHttpResponse response_;
  CHttpParser parser_;
  std::vector<uint8_t> body_;
  uint64_t content_length_ = 0;
};

} // namespace vod
