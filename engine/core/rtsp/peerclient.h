// One TCP connection to one stream source for one file: it joins, asks for
// the meta chunk and then for one second at a time, checks every reply and
// stores it in the cache, where the RTSP sessions pick it up.
//
// Everything the source sends is outside input. A message body past
// kMaxSourceMsgBody closes the connection; "Return Meta" and "Return DATA"
// are taken only for an index that was asked and only when the body parses
// as what it claims; a reply that fails, or a "Data fail", ends the request
// (the chunk becomes fetchable again). When the connection ends, the chunks
// it still had marked as requested are released, so nobody waits for them.
//
// Created, owned and disposed of by CPeerClientMgr; main engine thread only.
// Attached users are not owned: a user detaches before it goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/base/socketaddress.h"
#include "engine/connection/connection.h"
#include "engine/wire/fileid.h"

namespace vod {

class CPeerClientMgr;
class CSourceHooks;
class CSourceMsgBuffer;
class CStreamSourceUser;
struct SourceMsgHeader;

class CPeerClient : public CConnection {
public:
  // Silence after a request before the alive notice, and before closing.
  static constexpr uint32_t kAliveAfterMs = 5000;
  static constexpr uint32_t kSilenceCloseMs = 15000;
  // A connect that has not finished by then counts as failed.
  static constexpr uint32_t kConnectTimeoutMs = 5000;

  // Not owned: `hooks` and `manager` outlive the client.
  CPeerClient(const SocketAddress& source, const FileId& file, std::string path,
              CSourceHooks* hooks, CPeerClientMgr* manager);
  ~CPeerClient() override;

  // Starts the connect. False when it failed at once.
  bool Start();
  // Attaching twice keeps one; the order of attaching breaks ties.
  void AttachUser(CStreamSourceUser* user);
  // True when `user` was attached. With the last user gone the requested
  // chunks still in flight are released.
  bool DetachUser(CStreamSourceUser* user);
  bool HasUsers() const { return !users_.empty(); }

  // Once joined: asks for the next wanted second when no request is
  // outstanding, sends the alive notice after kAliveAfterMs of silence and
  // closes after kSilenceCloseMs. While connecting: closes (as a failed
  // source) after kConnectTimeoutMs.
  void RequestStep();
  // Sends "Bye request"; the connection stays as it is.
  void SendBye();
  // Closes without telling anyone (the manager is clearing). Releases the
  // requested marks.
  void Abandon();

  const SocketAddress& source() const { return source_; }
  const FileId& file() const { return file_; }
  bool joined() const { return joined_; }
  bool established() const { return established_; }
  int outstanding() const { return outstanding_; }
  const std::set<uint32_t>& requested() const { return requested_; }
  uint32_t chunks_received() const { return chunks_received_; }
  uint64_t bytes_received() const { return bytes_received_; }

protected:
  void OnData() override;
  void OnClose(int err) override;
  void OnConnected() override;

private:
  // False stops the processing of the buffered input.
  bool Dispatch(const SourceMsgHeader& header, std::span<const uint8_t> body);
  bool OnJoinAllow(CSourceMsgBuffer& body);
  void OnReturnMeta(std::span<const uint8_t> body);
  void OnReturnData(CSourceMsgBuffer& body);
  void OnRedirect(CSourceMsgBuffer& body);
  // The outstanding request for `index` ended without a chunk.
  void FailRequest(uint32_t index);
  // A request ended; the count never goes below 0.
  void EndRequest(uint32_t index);
  void SendMessage(uint8_t type, std::span<const uint8_t> body);
  void SendPathMessage(uint8_t type);
  void ReleaseRequested();
  // Closes, releases, reports a failed source when asked, and has the
  // manager remove this client. Runs once.
  void Finish(bool failed);

  SocketAddress source_;
  FileId file_;
  std::string path_;
  CSourceHooks* hooks_;
  CPeerClientMgr* manager_;
  std::vector<CStreamSourceUser*> users_;
  std::set<uint32_t> requested_;
  bool joined_ = false;
  bool established_ = false;
  bool finished_ = false;
  bool head_skipped_ = false;
  int outstanding_ = 0;
  uint32_t chunks_received_ = 0;
  uint64_t bytes_received_ = 0;
  uint32_t connect_tick_ = 0;
  uint32_t last_request_tick_ = 0;
  bool alive_pending_ = false;
};

} // namespace vod
