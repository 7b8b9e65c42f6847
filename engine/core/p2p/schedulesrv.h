// The schedule-server client: asks the schedule server named by a channel URL
// which tracker (and which cache servers) serve a channel, over a plain UDP
// socket, until it gets an answer; hands the tracker to CTrkClient and keeps
// the cache servers for the stream and origin clients.
//
// Request rule: an unanswered request is repeated every kRequestPeriodMs by
// the timer; after an answer the next request goes out at once and the one
// after it only kRepeatAfterAnswerMs later (unless another answer comes
// first); once cache servers are known, requests for the same channel stop.
//
// Only a SCHED_RESPONSE from the server last asked, while a request to it is
// outstanding, is taken; datagrams from anywhere else, and answers nobody
// asked for, are dropped, so that no other host can steer this engine to a
// tracker of its choosing. (The answer echoes nothing of the request, so this
// is as close as an answer can be bound to its request.)
//
// Cache servers belong to the schedule server that named them, for the
// channel asked: each (server, channel) has its own list, replaced by that
// server's next answer for the channel. A page naming another schedule server
// therefore never changes where the files of the first are fetched from.
// A server is keyed as the channel URL writes it (name or dotted IP, port).
//
// Main engine thread only (Init and Close run on the host thread while the
// engine thread runs; they only post, clear and dispose). The methods marked
// "Engine thread" check it in debug builds: the checker binds to the first
// thread that calls one after Init. One per engine, owned by EngineModules
// and handed to the sessions that ask it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/messagehandler.h"
#include "engine/base/sigslot.h"
#include "engine/base/socketaddress.h"
#include "engine/base/threadchecker.h"

namespace vod {

class AsyncUDPSocket;
class CAsyncNameLookup;
class CMsgPacket;
class CTrkClient;
class CVodApp;
class Thread;

class CScheduleSrv : public HasSlots, public MessageHandler {
public:
  static constexpr uint32_t kMsgRequestTimer = 513;
  static constexpr int kRequestPeriodMs = 2000;
  static constexpr int kRepeatAfterAnswerMs = 60000;
  // The most cache servers kept per list; entries of an answer past it are
  // dropped.
  static constexpr size_t kMaxCacheServers = 64;
  // The most (schedule server, channel) lists kept; past it the list answered
  // longest ago goes.
  static constexpr size_t kMaxCacheLists = 32;
  // Where this platform keeps the DNS servers.
  static constexpr char kResolvConfPath[] = "/etc/resolv.conf";
  // Longest resolv.conf line looked at; longer lines are skipped.
  static constexpr size_t kMaxResolvLine = 1024;

  enum State { kIdle = 0, kRequestSent = 1, kAnswered = 2 };

  // An idle client: no socket until Init. The tracker an answer names goes
  // to `tracker`, and becomes `app`'s proxy address (neither owned; both
  // outlive this client).
  CScheduleSrv(CTrkClient* tracker, CVodApp* app);
  // Clears its messages on the engine thread and frees the socket. Host
  // thread, after the engine thread has ended (or Init never ran).
  ~CScheduleSrv() override;
  CScheduleSrv(const CScheduleSrv&) = delete;
  CScheduleSrv& operator=(const CScheduleSrv&) = delete;

  // Creates the UDP socket on `thread`'s socket server (bound to an
  // ephemeral port), reads the DNS server from `resolv_conf` and arms the
  // 2 s timer. False when no socket could be made (requests are then
  // dropped). Host thread, before `thread` runs, or `thread` itself.
  bool Init(Thread* thread, const std::string& resolv_conf = kResolvConfPath);
  // Clears the timer, detaches from the socket and disposes of it through
  // the engine thread. False (logged "Thread pointer is NULL") when Init
  // never ran. Host thread.
  bool Close();

  // Sends SCHED_REQUEST(dns, channel_id) to `server` under the request rule
  // above. An empty server is ignored. A server given by name goes to its
  // looked-up address; the lookup runs off the engine thread and the request
  // goes out when its answer comes (or at a later request).
  // Engine thread.
  void Request(const SocketAddress& server, uint32_t channel_id);

  // The first cache server that `schedule_server` (as the channel URL names
  // it) gave for `channel_id`, or none. Engine thread.
  std::optional<SocketAddress> FirstCacheServer(const SocketAddress& schedule_server,
                                                uint32_t channel_id) const;
  // A source redirected from `address` to its `port`, in every list holding
  // it: the first entry is replaced in place, any other entry moves to the
  // end. Nothing for a list that is empty or does not hold it. Engine thread.
  void UpdateCacheServer(const SocketAddress& address, uint16_t port);
  // Drops `address` from every list holding it. Engine thread.
  void RemoveCacheServer(const SocketAddress& address);

  // Inspection (engine thread, or any thread while it does not run).
  State state() const { return state_; }
  uint32_t dns_server() const { return dns_server_; }
  uint32_t channel_id() const { return channel_id_; }
  const SocketAddress& server_address() const { return server_; }
  const SocketAddress& tracker_address() const { return tracker_; }
  // The cache servers `schedule_server` gave for `channel_id` (a copy).
  std::vector<SocketAddress> cache_servers(const SocketAddress& schedule_server,
                                           uint32_t channel_id) const;
  size_t cache_list_count() const { return lists_.size(); }
  // Datagrams dropped for their sender, or answers no request waited for.
  uint64_t dropped_count() const { return dropped_; }
  // The local address of the request socket (tests point replies at it).
  SocketAddress local_address() const;

  // The first IPv4 "nameserver" of a resolv.conf file (host order), or 0
  // when the file is missing or names none. Any thread.
  static uint32_t ReadDnsServer(const std::string& resolv_conf);

  // Handles one datagram as if the socket had received it (fuzzing).
  // Engine thread.
  void OnDatagramForTesting(const char* data, size_t len, const SocketAddress& from) {
    OnPacket(data, len, from, nullptr);
  }

  // Timer (message 513). Engine thread.
  void OnMessage(Message* msg) override;

private:
  // A list's key: the schedule server as named, and the channel.
  using ListKey = std::pair<std::string, uint32_t>;
  struct CacheList {
    std::vector<SocketAddress> servers;
    uint64_t answered = 0; // order of the answer that filled it
  };
  static std::string ServerKey(const SocketAddress& server);
  void Ask(const SocketAddress& server, const std::string& key, uint32_t channel_id);
  void StoreList(std::vector<SocketAddress> servers);
  void OnPacket(const char* data, size_t len, const SocketAddress& from, AsyncUDPSocket* socket);
  void HandleAnswer(CMsgPacket* packet);
  void OnNameAnswer(const std::string& host, const std::vector<uint32_t>& ips);

  CTrkClient* const tracker_client_; // not owned
  CVodApp* const app_;               // not owned
  mutable ThreadChecker checker_;
  Thread* thread_ = nullptr; // not owned
  std::unique_ptr<AsyncUDPSocket> socket_;
  uint32_t dns_server_ = 0;
  SocketAddress server_;
  std::string server_key_; // server_ as the channel URL named it
  uint32_t channel_id_ = 0;
  State state_ = kIdle;
  uint32_t next_send_tick_ = 0;
  bool next_send_set_ = false;
  SocketAddress tracker_;
  std::map<ListKey, CacheList> lists_;
  uint64_t answers_ = 0;
  uint64_t dropped_ = 0;
  std::unique_ptr<CAsyncNameLookup> lookup_;
  std::map<std::string, uint32_t> named_; // host name -> its last address
};

} // namespace vod
