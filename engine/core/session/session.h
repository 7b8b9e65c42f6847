// The interface of a playing session (HTTP or RTSP), through which the session
// manager, the cache manager and the partner links reach a session without
// knowing its kind. All calls run on the engine's main thread.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/wire/chunk.h"
#include "engine/wire/fileid.h"

namespace vod {

class CPartnerLink;

// What a session wants from one partner: a chunk and its priority (its offset
// from the play position; kNoPick when the session wants nothing).
struct ChunkPick {
  static constexpr uint16_t kNoPick = 0xFFFF;
  ChunkIndex index = 0;
  uint16_t priority = kNoPick;
};

class CSession {
public:
  // Takes the next id of the process-wide counter shared by both kinds.
  CSession();
  virtual ~CSession() = default;
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  uint32_t id() const { return id_; }

  // No role in either kind; kept so that the slot order stays as peers expect.
  virtual void Reserved() {}
  // Called by the 20 ms pump, right before Pump.
  virtual void OnTimer() = 0;
  // Called by the pump and by the session itself after data has arrived.
  virtual void Pump() = 0;
  // The cache has stored the meta chunk of the session's file.
  virtual void OnMetaReady() = 0;
  // The cache stored a chunk of the file (code 0), or an origin fetch for the
  // file ended without data (code 2).
  virtual void OnChunkArrived(int code) = 0;
  virtual FileId GetFileId() const = 0;
  // The chunk to ask `link`'s partner for; the link takes the lowest priority.
  virtual ChunkPick PickChunkForPartner(CPartnerLink* link) = 0;
  // Asks the owning server manager to remove the player connection; that
  // removal destroys the session.
  virtual void Close() = 0;
  // A chunk of the session's file arrived but could not be stored (disk full,
  // store failing): the session may keep a copy of what it waits for. The
  // bytes are valid during the call only.
  virtual void OnChunkUnstored(const Chunk& /*chunk*/) {}

  // Installed by the owner: asks for another Pump as soon as the thread has
  // handled what waits, instead of at the next tick.
  void set_pump_requester(std::function<void()> requester) {
    pump_requester_ = std::move(requester);
  }

protected:
  // A session that stopped a turn with more it could send now calls this.
  void RequestPump() {
    if (pump_requester_)
      pump_requester_();
  }

private:
  uint32_t id_;
  std::function<void()> pump_requester_;
};

} // namespace vod
