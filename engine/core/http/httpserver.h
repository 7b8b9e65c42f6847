// One accepted player connection of the local HTTP server: it parses the
// player's one request, hands it to its HTTP session through
// SignalRequestReceived, and offers the session the response writers.
//
// Lives on the engine's main thread, owned by CHttpSrvMgr's map from accept
// until the player closes or the connection is removed (deferred deletion, so
// a connection may ask for its own removal from inside its callbacks). Only
// the first request of a connection is handled; every response says
// "Connection: close".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/sigslot.h"
#include "engine/base/threadchecker.h"
#include "engine/connection/connection.h"
#include "engine/core/http/httpparser.h"
#include "engine/core/http/httprangeinfo.h"
#include "engine/core/http/httprequest.h"
#include "engine/core/http/httpresponse.h"
#include "engine/wire/fileid.h"

namespace vod {

class CHttpSrvMgr;

class CHttpServer : public CConnection, public CHttpParser::Handler {
public:
  static constexpr char kServerName[] = "Skarven-Peer-Proxy/2.0";
  // The cross-domain policy that Flash players ask for (96 characters).
  static constexpr std::string_view kCrossDomainXml =
      "<?xml version=\"1.0\"?><cross-domain-policy><allow-access-from domain=\"*\" />"
      "</cross-domain-policy>";
  static constexpr std::string_view kNotFoundPage =
      "<html><head><title>404 Not Found</title></head><body bgcolor=\"white\"><center><h1>404 "
      "Not Found</h1></center><hr><center>Skarven-Peer-Proxy/2.0</center></body></html>";
  static constexpr std::string_view kForbiddenPage =
      "<html><head><title>403 Forbidden</title></head><body bgcolor=\"white\"><center><h1>403 "
      "Forbidden</h1></center><hr><center>Skarven-Peer-Proxy/2.0</center></body></html>";
  static constexpr std::string_view kBadRequestPage =
      "<html><head><title>400 Bad Request</title></head><body bgcolor=\"white\"><center><h1>400 "
      "Bad Request</h1></center><hr><center>Skarven-Peer-Proxy/2.0</center></body></html>";
  // The session stops feeding data while more than this waits to be sent.
  static constexpr size_t kMaxPendingOutput = 1048576;

  // SendChunk modes.
  enum ChunkMode {
    kChunkHeadOnly = -1, // headers only (HEAD)
    kChunkBody = 0,      // the whole chunk, no headers
    kChunkFirst = 1,     // headers, then the chunk from startOffset
    kChunkLast = 2,      // the chunk up to and including endOffset
    kChunkOnly = 3,      // headers (206), then startOffset..endOffset
  };

  // Main thread. `manager` is not owned and outlives the connection.
  CHttpServer(uint32_t client_id, CHttpSrvMgr* manager);
  // Destroys the connection's session if it still exists.
  ~CHttpServer() override;

  uint32_t client_id() const { return client_id_; }
  uint32_t session_id() const { return session_id_; }
  void set_session_id(uint32_t id) { session_id_ = id; }
  // The request as received so far (complete once SignalRequestReceived has
  // fired). Owned by the connection.
  CHttpRequest* request() { return &request_; }
  CHttpResponse* response() { return &response_; }
  bool request_complete() const { return request_complete_; }

  // Hands this connection back to its manager, which deletes it (and its
  // session) after the current message. Main thread.
  void Remove();

  // True while more than kMaxPendingOutput bytes wait in the output buffer.
  bool IsOutputFull() const;

  // Writes chunk data of the file the session serves; see ChunkMode. `data`
  // is the chunk's bytes (not kept), `index` its chunk index. Offsets past the
  // data are clamped to it. Main thread.
  void SendChunk(int mode, ChunkIndex index, std::span<const uint8_t> data,
                 const HttpRangeInfo& range);
  // Status 200 with Content-Type and a 64-bit Content-Length of `length` (the
  // whole answer, of which `body` is the first part), then `body`. Main thread.
  void SendHeaderAndBody(std::string_view content_type, std::span<const uint8_t> body,
                         uint64_t length);
  // Answers a GET with the policy `xml` (status 200, "application/xml"); a
  // HEAD gets the same headers and no body; other methods get nothing.
  void SendCrossDomain(std::string_view xml);
  // Status 404 with the fixed page.
  void Send404();
  // Status 403 with the fixed page: a request this server does not serve.
  void Send403();
  // Status 400 with the fixed page: a request without a usable "url".
  void Send400();
  // Status 416 with "Content-Range: bytes */`total`" and no body: a range
  // outside the `total` bytes there are to answer.
  void Send416(uint64_t total);

  // Fires once, with the request, when it has been received completely; its
  // one subscriber is the connection's session. Main thread.
  Signal<CHttpRequest*> SignalRequestReceived;

protected:
  // CConnection.
  void OnData() override;
  void OnClose(int err) override;

  // CHttpParser::Handler.
  bool OnParseLeader(std::string_view line) override;
  bool OnParseHeader(std::string_view name, std::string_view value) override;
  bool OnHeadersComplete() override;
  bool OnParseData(const char* data, size_t size) override;
  void OnParseComplete(bool error) override;

private:
  // Until a session subscribes, the connection itself answers what needs no
  // session: the cross-domain policy, and closing on a method other than GET
  // and HEAD. Every other request is held.
  void AnswerWithoutSession();
  // Sets Content-Type, Content-Length and Date, logs the header and writes
  // the header block.
  void WriteHeaders(std::string_view content_type, const std::string& content_length);
  void SendBytes(std::span<const uint8_t> data);

  const uint32_t client_id_;
  CHttpSrvMgr* const manager_;
  uint32_t session_id_;
  CHttpRequest request_;
  CHttpResponse response_;
  CHttpParser parser_;
  bool request_complete_ = false;
  ThreadChecker thread_checker_;
};

} // namespace vod
