// Name lookups that never block the thread asking for them: each lookup runs
// on a helper thread and its answer comes back as a message to the asking
// thread's loop, where the owner's callback gets it.
//
// The engine's main loop serves every player and partner; one stalled name
// server must not freeze them. A lookup still running when its owner is
// destroyed finishes on its own and its answer is dropped.
//
// Start, the callback and destruction: the owner's thread (the Thread given
// to the constructor). The helper threads only post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/base/messagehandler.h"
#include "engine/core/channelurl/hostresolver.h"

namespace vod {

class Thread;

class CAsyncNameLookup : public MessageHandler {
public:
  // The answer for `host`: its IPv4 addresses (host byte order); empty when
  // the name did not resolve.
  using Done = std::function<void(const std::string& host, const std::vector<uint32_t>& ips)>;

  // `thread` (not owned) is where answers arrive; it outlives this object.
  // `lookup` is the blocking resolver run on the helper threads.
  CAsyncNameLookup(Thread* thread, Done done, NameLookup lookup = CHostResolver::SystemLookup);
  // Drops the answers of lookups still running.
  ~CAsyncNameLookup() override;

  // Starts a lookup of `host` unless one for it is already running. False
  // when no helper thread could be had (no answer will come).
  bool Start(const std::string& host);
  bool IsRunning(const std::string& host) const { return running_.count(host) != 0; }

  void OnMessage(Message* msg) override;

private:
  static constexpr uint32_t kMsgAnswer = 1;
  struct Shared;

  Thread* const thread_;
  Done done_;
  NameLookup lookup_;
  std::shared_ptr<Shared> shared_;
  std::set<std::string> running_;
};

} // namespace vod
