/*
 * Reads a moov payload into an Mp4Movie by descending through nested handler tables. ReadMp4Moov
 * resets the movie and walks its children with ReadChildren, and each table (moov, trak, mdia,
 * minf, stbl, edts) sends one child type to a reader, which may walk its own children in turn.
 * Readers keep spans into the caller's bytes, and most keep only the first atom of their type. A
 * reader whose atom is too short usually marks the owning track or movie malformed and does not
 * stop the walk. IsMp4TrackCuttable then turns those flags and absences into one verdict with a
 * reason.
 */
#include "engine/core/media/mp4atoms.h"

#include "engine/base/byteorder.h"
#include "engine/core/media/mp4reader.h"

namespace vod {
namespace {

// Payload sizes of the fixed-layout header atoms, by version.
constexpr uint64_t kMvhdSizeV0 = 100;
// The minimum sizes keep the fixed-offset loads below inside the payload: a version 1 mvhd reads
// its duration from bytes 24 to 31, well within 112.
constexpr uint64_t kMvhdSizeV1 = 112;
constexpr uint64_t kTkhdSizeV0 = 84;
constexpr uint64_t kTkhdSizeV1 = 96;
constexpr uint64_t kMdhdSizeV0 = 24;
constexpr uint64_t kMdhdSizeV1 = 36;
constexpr uint64_t kHdlrMinSize = 24;
// The handler type follows the 4-byte version/flags and another 32-bit field, so reading it needs
// 12 bytes, which kHdlrMinSize covers.
constexpr uint64_t kHdlrHandlerOffset = 8;

// {type, reader} per container level: the atoms that level keeps.
template <typename T> struct Mp4Handler {
  // Compared with the child header's type; the first matching entry wins.
  uint32_t type;
  // Receives the child's payload without its header and fills the shared target.
  void (*read)(std::span<const uint8_t> payload, T* target);
};

// Walks the children of a container payload. A child that claims more bytes
// than its parent has left ends the walk (the rest of the parent is not
// trusted); children without a handler are skipped by their size.
template <typename T, size_t N>
void ReadChildren(std::span<const uint8_t> payload, const Mp4Handler<T> (&table)[N], T* target) {
  size_t pos = 0;
  while (pos < payload.size()) {
    // Everything from the current child to the parent's end; a child may not claim more than this.
    const auto rest = payload.subspan(pos);
    Mp4AtomHeader h;
    uint64_t needed = 0;
    // A header the parser rejects, or a size that overruns the parent, stops the walk, so earlier
    // siblings stay read and later ones are dropped.
    if (ReadMp4AtomHeader(rest, rest.size(), &h, &needed) != Mp4HeaderStatus::kOk ||
        h.size > rest.size())
      return;
    for (const auto& handler : table) {
      if (handler.type == h.type) {
        // The payload starts after the header_size bytes the parser reported and runs to the
        // child's declared end.
        handler.read(rest.subspan(h.header_size, static_cast<size_t>(h.size - h.header_size)),
                     target);
        break;
      }
    }
    // h.size is at most rest.size() here, so the cast loses nothing and pos never passes
    // payload.size().
    pos += static_cast<size_t>(h.size);
  }
}

// Reads a full atom whose payload must hold at least min_v0 / min_v1 bytes.
bool ReadFullAtom(std::span<const uint8_t> payload, uint64_t min_v0, uint64_t min_v1,
                  Mp4FullAtom* atom) {
  if (payload.empty())
    return false;
  const uint8_t version = payload[0];
  // Only versions 0 and 1 are known, and the minimum follows the version: a 30-byte mdhd payload
  // of version 1 fails against its 36.
  if (version > 1 || payload.size() < (version == 1 ? min_v1 : min_v0))
    return false;
  // Written only after both checks, so a failed read leaves the atom absent.
  atom->present = true;
  atom->version = version;
  atom->payload = payload;
  return true;
}

// version/flags, u32 count, then count entries of entry_size bytes.
bool ReadTable(std::span<const uint8_t> payload, uint32_t entry_size, Mp4Table* table) {
  Mp4Reader r(payload);
  uint32_t version_flags = 0;
  uint32_t count = 0;
  std::span<const uint8_t> entries;
  // The count is widened before the multiply, so 0xFFFFFFFF entries of 12 bytes cannot wrap;
  // ReadBytes fails when the payload is shorter. Example: count 3 of 8-byte entries needs 8 + 24 =
  // 32 bytes.
  if (!r.ReadU32(&version_flags) || !r.ReadU32(&count) ||
      !r.ReadBytes(uint64_t{count} * entry_size, &entries))
    return false;
  // Filled only on success; bytes past the last entry are ignored.
  table->present = true;
  table->version_flags = version_flags;
  table->count = count;
  table->entries = entries;
  return true;
}

void ReadMvhd(std::span<const uint8_t> payload, Mp4Movie* movie) {
  if (movie->mvhd.present)
    return;
  if (!ReadFullAtom(payload, kMvhdSizeV0, kMvhdSizeV1, &movie->mvhd)) {
    movie->malformed = true;
    return;
  }
  // Version 1 widens the fields ahead of the timescale, moving it from offset 12 to 20 and the
  // duration to a 64-bit value at 24.
  if (movie->mvhd.version == 1) {
    movie->timescale = LoadBE32(&payload[20]);
    movie->duration = LoadBE64(&payload[24]);
  } else {
    movie->timescale = LoadBE32(&payload[12]);
    movie->duration = LoadBE32(&payload[16]);
  }
}

void ReadTkhd(std::span<const uint8_t> payload, Mp4Track* track) {
  if (track->tkhd.present)
    return;
  if (!ReadFullAtom(payload, kTkhdSizeV0, kTkhdSizeV1, &track->tkhd)) {
    track->malformed = true;
    return;
  }
  // The duration sits at 28 in version 1 and 20 in version 0, and is widened to 64 bits either
  // way.
  track->tkhd_duration =
      track->tkhd.version == 1 ? LoadBE64(&payload[28]) : uint64_t{LoadBE32(&payload[20])};
}

void ReadMdhd(std::span<const uint8_t> payload, Mp4Track* track) {
  if (track->mdhd.present)
    return;
  if (!ReadFullAtom(payload, kMdhdSizeV0, kMdhdSizeV1, &track->mdhd)) {
    track->malformed = true;
    return;
  }
  if (track->mdhd.version == 1) {
    track->timescale = LoadBE32(&payload[20]);
    track->mdhd_duration = LoadBE64(&payload[24]);
  } else {
    track->timescale = LoadBE32(&payload[12]);
    track->mdhd_duration = LoadBE32(&payload[16]);
  }
}

void ReadHdlr(std::span<const uint8_t> payload, Mp4Track* track) {
  // The optional doubles as the presence flag, so only the first hdlr is kept.
  if (track->hdlr)
    return;
  if (payload.size() < kHdlrMinSize) {
    track->malformed = true;
    return;
  }
  track->hdlr = payload;
  track->handler = LoadBE32(&payload[kHdlrHandlerOffset]);
}

void ReadMediaHeader(std::span<const uint8_t> payload, Mp4Track* track, uint32_t type,
                     Mp4TrackKind kind) {
  // The first vmhd or smhd fixes the kind; a later one of either type is ignored.
  if (track->kind != Mp4TrackKind::kOther)
    return;
  track->kind = kind;
  track->media_header_type = type;
  track->media_header = payload;
}

void ReadVmhd(std::span<const uint8_t> payload, Mp4Track* track) {
  ReadMediaHeader(payload, track, FourCC("vmhd"), Mp4TrackKind::kVideo);
}

void ReadSmhd(std::span<const uint8_t> payload, Mp4Track* track) {
  ReadMediaHeader(payload, track, FourCC("smhd"), Mp4TrackKind::kAudio);
}

void ReadDinf(std::span<const uint8_t> payload, Mp4Track* track) {
  if (!track->dinf)
    track->dinf = payload;
}

void ReadStsd(std::span<const uint8_t> payload, Mp4Track* track) {
  if (!track->stsd)
    track->stsd = payload;
}

void ReadTableInto(std::span<const uint8_t> payload, uint32_t entry_size, Mp4Track* track,
                   Mp4Table* table) {
  // Shared by stts, stss, ctts and stsc: the first atom of each kind is kept, and a short one
  // marks the track and leaves the table absent.
  if (table->present)
    return;
  if (!ReadTable(payload, entry_size, table))
    track->malformed = true;
}

void ReadStts(std::span<const uint8_t> p, Mp4Track* t) {
  ReadTableInto(p, kSttsEntrySize, t, &t->stts);
}
void ReadStss(std::span<const uint8_t> p, Mp4Track* t) {
  ReadTableInto(p, kStssEntrySize, t, &t->stss);
}
void ReadCtts(std::span<const uint8_t> p, Mp4Track* t) {
  ReadTableInto(p, kCttsEntrySize, t, &t->ctts);
}
void ReadStsc(std::span<const uint8_t> p, Mp4Track* t) {
  ReadTableInto(p, kStscEntrySize, t, &t->stsc);
}

void ReadStsz(std::span<const uint8_t> payload, Mp4Track* track) {
  if (track->stsz.present)
    return;
  Mp4Reader r(payload);
  Mp4SampleSizes& stsz = track->stsz;
  // Entries are read only when sample_size is 0; a constant size describes every sample through
  // the count alone.
  if (!r.ReadU32(&stsz.version_flags) || !r.ReadU32(&stsz.sample_size) || !r.ReadU32(&stsz.count) ||
      (stsz.sample_size == 0 &&
       !r.ReadBytes(uint64_t{stsz.count} * kStszEntrySize, &stsz.entries))) {
    // The ReadU32 calls write straight into stsz, so the whole struct is reset to leave no
    // half-read fields behind.
    stsz = Mp4SampleSizes{};
    track->malformed = true;
    return;
  }
  stsz.present = true;
}

void ReadChunkOffsets(std::span<const uint8_t> payload, Mp4Track* track, bool co64) {
  // stco and co64 share one slot: whichever comes first wins, and co64 records which entry width
  // its entries use.
  if (track->chunk_offsets.present)
    return;
  if (!ReadTable(payload, co64 ? kCo64EntrySize : kStcoEntrySize, &track->chunk_offsets)) {
    track->malformed = true;
    return;
  }
  track->co64 = co64;
}

void ReadStco(std::span<const uint8_t> p, Mp4Track* t) {
  ReadChunkOffsets(p, t, false);
}
void ReadCo64(std::span<const uint8_t> p, Mp4Track* t) {
  ReadChunkOffsets(p, t, true);
}

constexpr Mp4Handler<Mp4Track> kStblAtoms[] = {
    {FourCC("stsd"), ReadStsd}, {FourCC("stts"), ReadStts}, {FourCC("stss"), ReadStss},
    {FourCC("ctts"), ReadCtts}, {FourCC("stsc"), ReadStsc}, {FourCC("stsz"), ReadStsz},
    {FourCC("stco"), ReadStco}, {FourCC("co64"), ReadCo64},
};

void ReadStbl(std::span<const uint8_t> payload, Mp4Track* track) {
  ReadChildren(payload, kStblAtoms, track);
}

constexpr Mp4Handler<Mp4Track> kMinfAtoms[] = {
    {FourCC("vmhd"), ReadVmhd},
    {FourCC("smhd"), ReadSmhd},
    {FourCC("dinf"), ReadDinf},
    {FourCC("stbl"), ReadStbl},
};

void ReadMinf(std::span<const uint8_t> payload, Mp4Track* track) {
  ReadChildren(payload, kMinfAtoms, track);
}

constexpr Mp4Handler<Mp4Track> kMdiaAtoms[] = {
    {FourCC("mdhd"), ReadMdhd},
    {FourCC("hdlr"), ReadHdlr},
    {FourCC("minf"), ReadMinf},
};

void ReadMdia(std::span<const uint8_t> payload, Mp4Track* track) {
  ReadChildren(payload, kMdiaAtoms, track);
}

// One "elst" entry; false when the entry does not fit.
bool ReadEditEntry(Mp4Reader* r, uint8_t version, uint64_t* duration, int64_t* media_time,
                   uint32_t* rate) {
  // Version 1 carries 64-bit duration and time; the time's bits are reinterpreted as signed, so
  // all ones reads as -1.
  if (version == 1) {
    uint64_t time = 0;
    if (!r->ReadU64(duration) || !r->ReadU64(&time))
      return false;
    *media_time = static_cast<int64_t>(time);
  } else {
    uint32_t d = 0;
    uint32_t time = 0;
    if (!r->ReadU32(&d) || !r->ReadU32(&time))
      return false;
    *duration = d;
    *media_time = static_cast<int32_t>(time);
  }
  return r->ReadU32(rate);
}

// Keeps the plain lists only (see Mp4Edit); anything else is dropped, as
// before edit lists were kept, and never marks the track malformed.
void ReadElst(std::span<const uint8_t> payload, Mp4Track* track) {
  if (track->edit.present)
    return;
  Mp4Reader r(payload);
  uint32_t version_flags = 0;
  uint32_t count = 0;
  // Only lists of one or two entries are kept; every early return leaves track->edit untouched.
  if (!r.ReadU32(&version_flags) || !r.ReadU32(&count) || count == 0 || count > 2)
    return;
  const uint8_t version = static_cast<uint8_t>(version_flags >> 24);
  if (version > 1)
    return;
  // Rate 1.0 in 16.16 fixed point.
  constexpr uint32_t kNormalRate = 0x00010000;
  Mp4Edit edit;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t duration = 0;
    int64_t media_time = 0;
    uint32_t rate = 0;
    if (!ReadEditEntry(&r, version, &duration, &media_time, &rate))
      return;
    // Accepted shapes: {empty, media} or {media}. Example: {500, -1}, {d, 1024, 1.0} gives
    // empty_duration 500 and media_time 1024; a first entry with media_time 0 is rejected.
    const bool last = i + 1 == count;
    if (!last && media_time == -1) {
      edit.empty_duration = duration;
    } else if (last && media_time >= 0 && rate == kNormalRate) {
      edit.media_time = media_time;
    } else {
      return;
    }
  }
  // Assigned whole only after every entry passed, so a rejected list never leaves partial values.
  edit.present = true;
  track->edit = edit;
}

constexpr Mp4Handler<Mp4Track> kEdtsAtoms[] = {
    {FourCC("elst"), ReadElst},
};

void ReadEdts(std::span<const uint8_t> payload, Mp4Track* track) {
  ReadChildren(payload, kEdtsAtoms, track);
}

constexpr Mp4Handler<Mp4Track> kTrakAtoms[] = {
    {FourCC("tkhd"), ReadTkhd},
    {FourCC("edts"), ReadEdts},
    {FourCC("mdia"), ReadMdia},
};

void ReadTrak(std::span<const uint8_t> payload, Mp4Movie* movie) {
  // The 65th trak marks the movie malformed and is not read; tracks already read stay.
  if (movie->tracks.size() >= kMaxMp4Tracks) {
    movie->malformed = true;
    return;
  }
  // Every trak gets a track, even one whose children all fail; back() stays valid because nothing
  // else is appended during its walk.
  movie->tracks.emplace_back();
  ReadChildren(payload, kTrakAtoms, &movie->tracks.back());
}

constexpr Mp4Handler<Mp4Movie> kMoovAtoms[] = {
    {FourCC("mvhd"), ReadMvhd},
    {FourCC("trak"), ReadTrak},
};

} // namespace

void ReadMp4Moov(std::span<const uint8_t> payload, Mp4Movie* movie) {
  *movie = Mp4Movie{};
  ReadChildren(payload, kMoovAtoms, movie);
}

bool IsMp4TrackCuttable(const Mp4Track& track, std::string* why) {
  // Checked in this order, and the first failure gives the reason: a malformed track reports that
  // even when atoms are also missing. stss, ctts and the edit list are not required; *why is
  // untouched on success.
  const struct {
    bool ok;
    const char* what;
  } checks[] = {
      {!track.malformed, "an atom that does not fit its size"},
      {track.tkhd.present, "no tkhd"},
      {track.mdhd.present, "no mdhd"},
      {track.timescale != 0, "timescale 0"},
      {track.hdlr.has_value(), "no hdlr"},
      {track.stsd.has_value(), "no stsd"},
      {track.stts.present, "no stts"},
      {track.stsc.present, "no stsc"},
      {track.stsz.present, "no stsz"},
      {track.chunk_offsets.present, "no stco/co64"},
  };
  for (const auto& c : checks) {
    if (!c.ok) {
      *why = c.what;
      return false;
    }
  }
  return true;
}

} // namespace vod
