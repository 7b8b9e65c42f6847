// One engine's overlay and partner links in a test process, with its own
// identity, an in-memory cache of real CacheFile entries, a transport that
// records what is sent, and a session that wants chunks of one file. Packets
// "from" a peer are built with the real builders and handed in as a
// transport would.
#pragma once

#include <zlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/cache/cachefile.h"
#include "engine/core/p2p/localpeer.h"
#include "engine/core/p2p/overlaymgr.h"
#include "engine/core/p2p/partnercache.h"
#include "engine/core/p2p/partnerlinkmgr.h"
#include "engine/core/p2p/partnertransport.h"
#include "engine/core/session/session.h"
#include "engine/core/stats/trafficstats.h"
#include "engine/wire/msgpacket.h"
#include "engine/wire/packetpool.h"

namespace vod::test {

inline std::string KeyOf(const SocketAddress& a) {
  return SocketAddress::IPToString(a.ip()) + ":" + std::to_string(a.port());
}

inline PeerId Id(uint8_t n) {
  PeerId id{};
  id.fill(n);
  return id;
}

inline CPeerAddrInfo PublicPeer(uint32_t ip, uint16_t port) {
  CPeerAddrInfo info;
  info.local = SocketAddress(ip, port);
  info.global = SocketAddress(ip, port);
  return info;
}

class FakeSelf : public CLocalPeer {
public:
  PeerId id = Id(0xEE);
  CPeerAddrInfo own = PublicPeer(0xCB007101, 8100);
  PeerId identity() const override { return id; }
  CPeerAddrInfo own_address() const override { return own; }
  void AdoptTrackerView(const PeerId& i, const CPeerAddrInfo& o) override {
    id = i;
    own.global = o.global;
  }
  SocketAddress ChooseAddress(const CPeerAddrInfo& peer) const override { return peer.global; }
};

class MemoryCache : public CPartnerCache {
public:
  CacheFile* FindFile(const FileId& id) override {
    auto it = files.find(id);
    return it == files.end() ? nullptr : it->second.get();
  }
  CacheFile* OpenFile(const FileId& id) override {
    auto& f = files[id];
    if (!f)
      f = std::make_unique<CacheFile>(id, 1);
    return f.get();
  }
  std::optional<Chunk> GetChunk(const ChunkKey& key) override {
    auto it = data.find(key);
    if (it == data.end())
      return std::nullopt;
    return Chunk{key, it->second.data(), static_cast<uint32_t>(it->second.size())};
  }
  bool PushChunk(const Chunk& chunk) override {
    CacheFile* f = FindFile(chunk.key.file);
    if (f == nullptr)
      return false;
    data[chunk.key].assign(chunk.data, chunk.data + chunk.length);
    f->MarkHeld(chunk.key.index, chunk.length);
    ++pushes;
    return true;
  }
  void ClearRequested(const ChunkKey& key) override {
    if (CacheFile* f = FindFile(key.file))
      f->ClearRequested(key.index);
  }
  bool AppendBitmap(const FileId& id, CMsgPacket* packet) override {
    CacheFile* f = FindFile(id);
    if (f == nullptr)
      return false;
    packet->WriteBufferMap(f->bitmap());
    return true;
  }
  // A file of `count` chunks of `size` bytes (the last one `last` bytes),
  // with its check (sizes and CRCs) and the given chunks held.
  CacheFile* AddFile(const FileId& id, uint32_t count, uint32_t last,
                     const std::vector<uint32_t>& held) {
    CacheFile* f = OpenFile(id);
    f->Resize(count);
    ChunkCheck check;
    check.file_size = uint64_t{count - 2} * kHttpChunkSize + last;
    check.crcs.push_back(0);
    for (uint32_t i = 1; i < count; ++i) {
      const auto bytes = Bytes(i, i + 1 == count ? last : kHttpChunkSize);
      check.crcs.push_back(static_cast<uint32_t>(crc32(0, bytes.data(), bytes.size())));
    }
    f->SetCheck(check);
    f->MarkHeld(0, 10);
    for (uint32_t i : held) {
      data[{id, i}] = Bytes(i, i + 1 == count ? last : kHttpChunkSize);
      f->MarkHeld(i, static_cast<uint32_t>(data[{id, i}].size()));
    }
    return f;
  }
  // The true bytes of chunk i.
  static std::vector<uint8_t> Bytes(uint32_t i, uint32_t n) {
    std::vector<uint8_t> b(n);
    for (uint32_t k = 0; k < n; ++k)
      b[k] = static_cast<uint8_t>(i * 31 + k * 7);
    return b;
  }

  std::map<FileId, std::unique_ptr<CacheFile>> files;
  std::map<ChunkKey, std::vector<uint8_t>> data;
  int pushes = 0;
};

// What went out, by the key of the peer it went to.
class RecordingTransport : public CPartnerTransport {
public:
  struct Sent {
    std::string key;
    PacketPtr packet;
  };
  std::string KeyFor(int, const CPeerAddrInfo& partner) const override {
    return KeyOf(partner.global);
  }
  bool Send(int, const CMsgPacket& packet, const CPeerAddrInfo& partner) override {
    std::vector<uint8_t> bytes;
    packet.Serialize(&bytes);
    sent.push_back({KeyOf(partner.global), ParsePacket(bytes)});
    return !refuse;
  }
  void Drop(int, const std::string& key) override { dropped.push_back(key); }
  // The packets of `type` sent to `key`.
  std::vector<CMsgPacket*> To(const std::string& key, uint8_t type) {
    std::vector<CMsgPacket*> out;
    for (auto& s : sent)
      if (s.key == key && s.packet->type() == type)
        out.push_back(s.packet.get());
    return out;
  }
  std::vector<Sent> sent;
  std::vector<std::string> dropped;
  bool refuse = false;
};

// Wants, from any partner, the first chunk of its file that the partner
// holds and the cache still needs.
class WantingSession : public CSession {
public:
  WantingSession(FileId file, CPartnerCache* cache, COverlayMgr* overlay)
      : file_(file), cache_(cache), overlay_(overlay) {}
  void OnTimer() override {}
  void Pump() override {}
  void OnMetaReady() override {}
  void OnChunkArrived(int) override { ++arrived; }
  FileId GetFileId() const override { return file_; }
  ChunkPick PickChunkForPartner(CPartnerLink* link) override {
    CacheFile* f = cache_->FindFile(file_);
    CPartnerRecord* r = overlay_->FindPartner(file_, link->id());
    if (f == nullptr || r == nullptr)
      return {};
    for (uint32_t i = 1; i < f->chunk_count(); ++i)
      if (f->NeedsFetching(i) && r->bitmap.Get(i))
        return {i, static_cast<uint16_t>(i)};
    return {};
  }
  void Close() override {}
  int arrived = 0;

private:
  FileId file_;
  CPartnerCache* cache_;
  COverlayMgr* overlay_;
};

struct TestEngine {
  FakeSelf self;
  MemoryCache cache;
  RecordingTransport transport;
  CTrafficStats stats;
  COverlayMgr overlay{nullptr, &self, nullptr};
  CPartnerLinkMgr links{nullptr, &self, &cache, &transport, &overlay};
  TestEngine() {
    overlay.SetLinkMgr(&links);
    links.SetStats(&stats);
  }
  ~TestEngine() {
    links.Close();
    overlay.Close();
  }
  // Hands a packet in as the transport would, and handles it.
  void Receive(PacketPtr packet, const std::string& from, int transport = kLinkTransportTcp) {
    links.OnPacket(std::move(packet), from, transport);
    links.HandleInbound();
  }
};

} // namespace vod::test
