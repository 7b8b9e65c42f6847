/*
 * Writes small MP4 (ISO BMFF) files from a SyntheticMovie description and reads the sample layout
 * of an MP4 back. BuildSyntheticMp4 splits each track's samples into chunks by a cycling chunk
 * pattern and computes each chunk's file offset. It fills the media with bytes derived from track,
 * sample and byte index, then builds moov from those chunks and offsets, using Writer for the
 * big-endian box encoding. FindMp4Atoms walks nested boxes along a slash path. MapMp4Samples uses
 * it to rebuild each sample's size, offset, timing and sync flag from moov, and reports tables
 * that do not add up through MappedMovie::error.
 */
#include "tests/support/media/mp4testfile.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "engine/base/byteorder.h"

namespace vod::test {
namespace {

// Appends big-endian fields to b. Begin writes a zero size placeholder and a four-character type,
// and returns the box's start. End patches that size to everything written since, header included,
// so a box is ended only after all its content is written.
class Writer {
public:
  void U8(uint8_t v) { b.push_back(v); }
  void U16(uint16_t v) {
    uint8_t x[2];
    StoreBE16(x, v);
    b.insert(b.end(), x, x + 2);
  }
  void U32(uint32_t v) {
    uint8_t x[4];
    StoreBE32(x, v);
    b.insert(b.end(), x, x + 4);
  }
  void U64(uint64_t v) {
    uint8_t x[8];
    StoreBE64(x, v);
    b.insert(b.end(), x, x + 8);
  }
  void Type(const std::string& t) { b.insert(b.end(), t.begin(), t.begin() + 4); }
  void Zeros(size_t n) { b.insert(b.end(), n, 0); }
  size_t Begin(const std::string& type) {
    const size_t at = b.size();
    U32(0);
    Type(type);
    return at;
  }
  void End(size_t at) { StoreBE32(&b[at], static_cast<uint32_t>(b.size() - at)); }
  std::vector<uint8_t> b;
};

// One chunk: the 0-based index of its first sample, its sample count and its total byte size.
struct Chunk {
  uint32_t first_sample;
  uint32_t samples;
  uint64_t bytes;
};

std::vector<Chunk> ChunksOf(const SyntheticTrack& t) {
  std::vector<Chunk> chunks;
  uint32_t s = 0;
  // Chunk sizes cycle through chunk_pattern, and the last chunk is clipped to the samples left.
  // For example, pattern {3, 2} with 7 samples gives chunks of 3, 2 and 2. A track with no samples
  // gets no chunks.
  for (size_t i = 0; s < t.count(); ++i) {
    const uint32_t n = std::min(t.chunk_pattern[i % t.chunk_pattern.size()], t.count() - s);
    Chunk c{s, n, 0};
    for (uint32_t k = 0; k < n; ++k)
      c.bytes += t.SizeOf(s + k);
    chunks.push_back(c);
    s += n;
  }
  return chunks;
}

// The sum of all sample deltas, in the track's own timescale.
uint64_t TrackDuration(const SyntheticTrack& t) {
  uint64_t d = 0;
  for (uint32_t i = 0; i < t.count(); ++i)
    d += t.DeltaOf(i);
  return d;
}

// Runs of equal values: {count, value}.
std::vector<std::pair<uint32_t, uint32_t>> Runs(const std::vector<uint32_t>& values) {
  // For example, {512, 512, 1024} becomes {{2, 512}, {1, 1024}}; stts and ctts are coded this way.
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (uint32_t v : values) {
    if (!runs.empty() && runs.back().second == v)
      ++runs.back().first;
    else
      runs.emplace_back(1, v);
  }
  return runs;
}

// Writes tkhd (when tkhd is true) or mdhd. Version 1 uses 64-bit times and duration, version 0
// uses 32-bit ones. In tkhd the track id and a reserved word sit where mdhd has its timescale.
void WriteHeaderAtom(Writer* w, const std::string& type, bool v1, uint32_t timescale_or_id,
                     uint64_t duration, bool tkhd) {
  const size_t at = w->Begin(type);
  w->U32(v1 ? 0x01000000u : 0u);
  if (v1) {
    w->U64(0);
    w->U64(0);
  } else {
    w->U32(0);
    w->U32(0);
  }
  if (tkhd) {
    w->U32(timescale_or_id); // track id
    w->U32(0);
  } else {
    w->U32(timescale_or_id);
  }
  // Version 0 keeps only the low 32 bits of the duration.
  if (v1)
    w->U64(duration);
  else
    w->U32(static_cast<uint32_t>(duration));
  if (tkhd)
    w->Zeros(60); // reserved, layer, group, volume, matrix, width, height
  else
    w->U32(0x55c40000); // language "und", pre-defined
  w->End(at);
}

void WriteMvhd(Writer* w, const SyntheticMovie& m, uint64_t duration) {
  const size_t at = w->Begin("mvhd");
  w->U32(m.mvhd_version1 ? 0x01000000u : 0u);
  if (m.mvhd_version1) {
    w->U64(0);
    w->U64(0);
    w->U32(m.timescale);
    w->U64(duration);
  } else {
    w->U32(0);
    w->U32(0);
    w->U32(m.timescale);
    w->U32(static_cast<uint32_t>(duration));
  }
  // Rate 1.0 and volume 1.0 in fixed point, followed by reserved, matrix and pre-defined bytes,
  // all zero.
  w->U32(0x00010000);
  w->U16(0x0100);
  w->Zeros(10 + 36 + 24);
  // Tracks are numbered 1 to size, so the next track id is one past the last.
  w->U32(static_cast<uint32_t>(m.tracks.size() + 1));
  w->End(at);
}

void WriteTables(Writer* w, const SyntheticTrack& t, const std::vector<Chunk>& chunks,
                 const std::vector<uint64_t>& offsets) {
  size_t at = w->Begin("stsd");
  w->U32(0);
  w->U32(1);
  // The single sample description is a bare avc1 or mp4a box holding 8 zero bytes.
  const size_t entry = w->Begin(t.video ? "avc1" : "mp4a");
  w->Zeros(8);
  w->End(entry);
  w->End(at);

  std::vector<uint32_t> deltas;
  for (uint32_t i = 0; i < t.count(); ++i)
    deltas.push_back(t.DeltaOf(i));
  at = w->Begin("stts");
  const auto stts = Runs(deltas);
  w->U32(0);
  w->U32(static_cast<uint32_t>(stts.size()));
  for (const auto& [count, delta] : stts) {
    w->U32(count);
    w->U32(delta);
  }
  w->End(at);

  // Sync sample numbers are written as given (1-based); with has_stss false the box is left out.
  if (t.has_stss) {
    at = w->Begin("stss");
    w->U32(0);
    w->U32(static_cast<uint32_t>(t.sync.size()));
    for (uint32_t s : t.sync)
      w->U32(s);
    w->End(at);
  }
  // Composition offsets are written only when cts is filled, run-length coded like stts.
  if (!t.cts.empty()) {
    at = w->Begin("ctts");
    const auto ctts = Runs(t.cts);
    w->U32(0);
    w->U32(static_cast<uint32_t>(ctts.size()));
    for (const auto& [count, offset] : ctts) {
      w->U32(count);
      w->U32(offset);
    }
    w->End(at);
  }

  std::vector<std::pair<uint32_t, uint32_t>> stsc; // {first chunk, samples}
  // A new stsc entry starts only where the per-chunk count changes, with 1-based chunk numbers.
  // For example, chunks of 3, 3 and 2 samples give {(1, 3), (3, 2)}. Every entry uses sample
  // description 1.
  for (size_t c = 0; c < chunks.size(); ++c) {
    if (stsc.empty() || stsc.back().second != chunks[c].samples)
      stsc.emplace_back(static_cast<uint32_t>(c + 1), chunks[c].samples);
  }
  at = w->Begin("stsc");
  w->U32(0);
  w->U32(static_cast<uint32_t>(stsc.size()));
  for (const auto& [first, samples] : stsc) {
    w->U32(first);
    w->U32(samples);
    w->U32(1);
  }
  w->End(at);

  at = w->Begin("stsz");
  w->U32(0);
  w->U32(t.constant_size);
  w->U32(t.count());
  // With a constant size only the count is stored; otherwise one size is stored per sample.
  if (t.constant_size == 0) {
    for (uint32_t s : t.sizes)
      w->U32(s);
  }
  w->End(at);

  // stco keeps only the low 32 bits of each offset; co64 keeps all 64.
  at = w->Begin(t.co64 ? "co64" : "stco");
  w->U32(0);
  w->U32(static_cast<uint32_t>(offsets.size()));
  for (uint64_t o : offsets) {
    if (t.co64)
      w->U64(o);
    else
      w->U32(static_cast<uint32_t>(o));
  }
  w->End(at);
}

std::vector<uint8_t> BuildMoov(const SyntheticMovie& m,
                               const std::vector<std::vector<Chunk>>& chunks,
                               const std::vector<std::vector<uint64_t>>& offsets) {
  Writer w;
  // The movie duration is the longest track, converted to the movie timescale. For example, 100
  // samples of 512 at 12800 make 51200 units, which is 4000 at a movie timescale of 1000. Tracks
  // with timescale 0 are skipped so nothing divides by zero.
  uint64_t movie_duration = 0;
  for (const auto& t : m.tracks) {
    if (t.timescale != 0)
      movie_duration = std::max(movie_duration, TrackDuration(t) * m.timescale / t.timescale);
  }
  const size_t moov = w.Begin("moov");
  WriteMvhd(&w, m, movie_duration);
  for (size_t i = 0; i < m.tracks.size(); ++i) {
    const SyntheticTrack& t = m.tracks[i];
    const size_t trak = w.Begin("trak");
    const uint64_t d = TrackDuration(t);
    // The tkhd duration is in the movie timescale, while mdhd below uses the track's own.
    WriteHeaderAtom(&w, "tkhd", t.version1, static_cast<uint32_t>(i + 1),
                    t.timescale ? d * m.timescale / t.timescale : 0, true);
    const size_t mdia = w.Begin("mdia");
    WriteHeaderAtom(&w, "mdhd", t.version1, t.timescale, d, false);
    const size_t hdlr = w.Begin("hdlr");
    w.U32(0);
    w.U32(0);
    w.Type(t.video ? "vide" : "soun");
    // Twelve reserved zero bytes, then an empty name made of just its terminating zero.
    w.Zeros(12);
    w.U8(0);
    w.End(hdlr);
    const size_t minf = w.Begin("minf");
    const size_t mhd = w.Begin(t.video ? "vmhd" : "smhd");
    // vmhd gets flags 1 plus 8 bytes of graphics mode and colour; smhd gets 4 bytes of balance and
    // reserved.
    w.U32(t.video ? 1u : 0u);
    w.Zeros(t.video ? 8 : 4);
    w.End(mhd);
    const size_t dinf = w.Begin("dinf");
    const size_t dref = w.Begin("dref");
    w.U32(0);
    w.U32(1);
    const size_t url = w.Begin("url ");
    // Flag 1 marks the media as being in this same file, so url carries no location string.
    w.U32(1);
    w.End(url);
    w.End(dref);
    w.End(dinf);
    const size_t stbl = w.Begin("stbl");
    WriteTables(&w, t, chunks[i], offsets[i]);
    w.End(stbl);
    w.End(minf);
    w.End(mdia);
    w.End(trak);
  }
  w.End(moov);
  return w.b;
}

// Deterministic filler: each byte mixes one byte of the sample number with the track and the
// byte's position. Misplaced or swapped samples then show up when bytes are compared.
uint8_t SampleByte(size_t track, uint32_t sample, uint32_t k) {
  return static_cast<uint8_t>(((sample >> (8 * (k % 4))) & 0xFF) ^ (track * 0x5B) ^
                              ((k / 4) * 0x3D));
}

} // namespace

uint32_t SyntheticTrack::count() const {
  // A nonzero constant_size means sizes is not used and sample_count gives the count.
  return constant_size != 0 ? sample_count : static_cast<uint32_t>(sizes.size());
}
uint32_t SyntheticTrack::SizeOf(uint32_t i) const {
  return constant_size != 0 ? constant_size : sizes[i];
}
uint32_t SyntheticTrack::DeltaOf(uint32_t i) const {
  // A nonempty deltas gives per-sample durations; otherwise every sample lasts delta.
  return deltas.empty() ? delta : deltas[i];
}

std::vector<uint8_t> Mp4Atom(const std::string& type, std::span<const uint8_t> payload) {
  Writer w;
  const size_t at = w.Begin(type);
  w.b.insert(w.b.end(), payload.begin(), payload.end());
  w.End(at);
  return w.b;
}

SyntheticTrack SyntheticVideo(uint32_t frames, std::vector<uint32_t> pattern, uint32_t gop) {
  SyntheticTrack t;
  t.video = true;
  // 12800 / 512 gives 25 frames per second.
  t.timescale = 12800;
  t.delta = 512;
  t.has_stss = true;
  for (uint32_t i = 0; i < frames; ++i) {
    // Sync frames get larger sizes (900 plus their index), and the others get 100 to 149.
    t.sizes.push_back(i % gop == 0 ? 900 + i : 100 + (i * 37) % 50);
    // Composition offsets cycle 1024, 0 and 512, which are two, zero and one frame durations.
    t.cts.push_back(i % 3 == 0 ? 1024 : (i % 3 == 1 ? 0 : 512));
    // stss numbers are 1-based, so gop 25 marks samples 1, 26, 51 and so on.
    if (i % gop == 0)
      t.sync.push_back(i + 1);
  }
  t.chunk_pattern = std::move(pattern);
  return t;
}

SyntheticTrack SyntheticAudio(uint32_t frames, std::vector<uint32_t> pattern) {
  SyntheticTrack t;
  t.video = false;
  t.timescale = 44100;
  // Each frame is 1024 samples at 44100 Hz, about 23 ms. cts stays empty, so no ctts is written
  // for this track.
  t.delta = 1024;
  // Sizes run from 200 to 212 and repeat every 13 frames.
  for (uint32_t i = 0; i < frames; ++i)
    t.sizes.push_back(200 + i % 13);
  t.chunk_pattern = std::move(pattern);
  return t;
}

std::vector<uint8_t> BuildSyntheticMp4(const SyntheticMovie& m) {
  std::vector<std::vector<Chunk>> chunks;
  std::vector<std::vector<uint64_t>> offsets;
  size_t most_chunks = 0;
  for (const auto& t : m.tracks) {
    chunks.push_back(ChunksOf(t));
    offsets.emplace_back(chunks.back().size(), 0);
    most_chunks = std::max(most_chunks, chunks.back().size());
  }
  const uint8_t brands[] = {'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'm', 'p', '4', '1'};
  const std::vector<uint8_t> ftyp = Mp4Atom("ftyp", brands);
  std::vector<uint8_t> free_atom;
  // free_before_moov is the whole free box size, header included, so 20 gives 12 zero payload
  // bytes. Below 8, no free box is written.
  if (m.free_before_moov >= 8)
    free_atom = Mp4Atom("free", std::vector<uint8_t>(m.free_before_moov - 8, 0));
  // This first pass with all-zero offsets only measures moov. Its size does not depend on the
  // offset values, because each track's stco or co64 entry width is fixed.
  const size_t moov_size = BuildMoov(m, chunks, offsets).size();
  const uint64_t mdat_header = m.large_mdat ? 16 : 8;
  // Media starts after ftyp, then free and moov when they come first, then the mdat header, which
  // is 16 bytes when a 64-bit size is used.
  uint64_t pos = ftyp.size() + (m.moov_last ? 0 : free_atom.size() + moov_size) + mdat_header;

  // Chunks interleaved: chunk c of every track, then chunk c + 1.
  std::vector<uint8_t> media;
  for (size_t c = 0; c < most_chunks; ++c) {
    for (size_t t = 0; t < m.tracks.size(); ++t) {
      if (c >= chunks[t].size())
        continue;
      // base_offset shifts only the recorded offset, not where the bytes are placed.
      offsets[t][c] = pos + m.tracks[t].base_offset;
      const Chunk& ch = chunks[t][c];
      for (uint32_t s = ch.first_sample; s < ch.first_sample + ch.samples; ++s) {
        for (uint32_t k = 0; k < m.tracks[t].SizeOf(s); ++k)
          media.push_back(SampleByte(t, s, k));
      }
      pos += ch.bytes;
    }
  }
  // The second pass uses the real offsets and comes out the same size as the first.
  const std::vector<uint8_t> moov = BuildMoov(m, chunks, offsets);
  Writer mdat;
  if (m.large_mdat) {
    // Size 1 means a 64-bit size follows the type; that size includes the 16-byte header.
    mdat.U32(1);
    mdat.Type("mdat");
    mdat.U64(media.size() + 16);
  } else {
    mdat.U32(static_cast<uint32_t>(media.size() + 8));
    mdat.Type("mdat");
  }
  std::vector<uint8_t> file = ftyp;
  auto add = [&file](const std::vector<uint8_t>& part) {
    file.insert(file.end(), part.begin(), part.end());
  };
  // In both layouts free comes directly before moov.
  if (!m.moov_last) {
    add(free_atom);
    add(moov);
  }
  add(mdat.b);
  add(media);
  if (m.moov_last) {
    add(free_atom);
    add(moov);
  }
  return file;
}

namespace {

// Children of a container payload as {type, payload}.
std::vector<std::pair<std::string, std::span<const uint8_t>>>
Children(std::span<const uint8_t> payload) {
  // A box size of 1 means a 64-bit size follows, and 0 means the box runs to the end of the
  // payload. A truncated or inconsistent box ends the scan, and the boxes before it are returned.
  std::vector<std::pair<std::string, std::span<const uint8_t>>> out;
  size_t pos = 0;
  // pos never passes the payload end, because each box is checked to fit before pos advances.
  while (payload.size() - pos >= 8) {
    uint64_t size = LoadBE32(&payload[pos]);
    const std::string type(reinterpret_cast<const char*>(&payload[pos + 4]), 4);
    size_t header = 8;
    if (size == 1) {
      if (payload.size() - pos < 16)
        break;
      size = LoadBE64(&payload[pos + 8]);
      header = 16;
    } else if (size == 0) {
      size = payload.size() - pos;
    }
    if (size < header || size > payload.size() - pos)
      break;
    out.emplace_back(type, payload.subspan(pos + header, size - header));
    pos += size;
  }
  return out;
}

// Descends one path part per level and collects every match at the last part, across all branches;
// for example, "moov/trak" yields each trak.
void Find(std::span<const uint8_t> payload, const std::vector<std::string>& parts, size_t depth,
          std::vector<std::span<const uint8_t>>* out) {
  for (const auto& [type, child] : Children(payload)) {
    if (type != parts[depth])
      continue;
    if (depth + 1 == parts.size())
      out->push_back(child);
    else
      Find(child, parts, depth + 1, out);
  }
}

// Returns the first match, or an empty span that callers test with empty().
std::span<const uint8_t> First(std::span<const uint8_t> payload, const std::string& path) {
  const auto found = FindMp4Atoms(payload, path);
  return found.empty() ? std::span<const uint8_t>() : found.front();
}

uint32_t At32(std::span<const uint8_t> p, size_t i) {
  return LoadBE32(&p[i]);
}

bool MapTrack(std::span<const uint8_t> trak, MappedTrack* track, std::string* error) {
  const auto tkhd = First(trak, "tkhd");
  const auto mdhd = First(trak, "mdia/mdhd");
  const auto stbl = First(trak, "mdia/minf/stbl");
  if (tkhd.empty() || mdhd.empty() || stbl.empty()) {
    *error = "track without tkhd, mdhd or stbl";
    return false;
  }
  // The version byte selects the layout WriteHeaderAtom writes: tkhd duration at 20 or 28, mdhd
  // timescale at 12 or 20, and mdhd duration at 16 or 24.
  track->tkhd_duration = tkhd[0] == 1 ? LoadBE64(&tkhd[28]) : At32(tkhd, 20);
  track->timescale = At32(mdhd, mdhd[0] == 1 ? 20 : 12);
  track->mdhd_duration = mdhd[0] == 1 ? LoadBE64(&mdhd[24]) : At32(mdhd, 16);
  const auto stts = First(stbl, "stts");
  const auto stsc = First(stbl, "stsc");
  const auto stsz = First(stbl, "stsz");
  auto stco = First(stbl, "stco");
  // co64 is looked up only when there is no stco.
  const bool co64 = stco.empty();
  if (co64)
    stco = First(stbl, "co64");
  if (stts.empty() || stsc.empty() || stsz.empty() || stco.empty()) {
    *error = "track without a sample table";
    return false;
  }
  // Tables whose counts do not fit their atoms are reported, not read.
  auto fits = [](std::span<const uint8_t> t, size_t header, size_t entry) {
    // The entry count is the 32-bit word just before the entries, and dividing keeps a huge count
    // from overflowing. For example, stts with count 3 needs 8 + 3 × 8 = 32 bytes.
    return t.size() >= header && (t.size() - header) / entry >= At32(t, header - 4);
  };
  const auto ctts = First(stbl, "ctts");
  const auto stss = First(stbl, "stss");
  // The per-sample size table is checked only when stsz has no constant size.
  if (stsz.size() < 12 || !fits(stts, 8, 8) || !fits(stsc, 8, 12) || !fits(stco, 8, co64 ? 8 : 4) ||
      (!ctts.empty() && !fits(ctts, 8, 8)) || (!stss.empty() && !fits(stss, 8, 4)) ||
      (At32(stsz, 4) == 0 && !fits(stsz, 12, 4))) {
    *error = "a table count does not fit its atom";
    return false;
  }
  const uint32_t constant = At32(stsz, 4);
  const uint32_t n = At32(stsz, 8);
  track->samples.resize(n);
  for (uint32_t i = 0; i < n; ++i)
    track->samples[i].size = constant != 0 ? constant : At32(stsz, 12 + 4 * size_t{i});
  uint64_t dts = 0;
  uint32_t s = 0;
  // Expands stts runs into per-sample dts and duration, stopping at n. For example, runs (2, 512)
  // and (1, 1024) give dts 0, 512 and 1024.
  for (uint32_t e = 0; e < At32(stts, 4); ++e) {
    const uint32_t delta = At32(stts, 12 + 8 * size_t{e});
    for (uint32_t k = 0; k < At32(stts, 8 + 8 * size_t{e}) && s < n; ++k, ++s) {
      track->samples[s].dts = dts;
      track->samples[s].duration = delta;
      dts += delta;
    }
  }
  s = 0;
  // ctts runs expand the same way; without ctts the cts values are left untouched.
  for (uint32_t e = 0; !ctts.empty() && e < At32(ctts, 4); ++e) {
    for (uint32_t k = 0; k < At32(ctts, 8 + 8 * size_t{e}) && s < n; ++k, ++s)
      track->samples[s].cts = At32(ctts, 12 + 8 * size_t{e});
  }
  track->has_stss = !stss.empty();
  // With stss, every sample starts as non-sync, and only listed 1-based numbers in range are set;
  // numbers out of range are ignored.
  if (track->has_stss) {
    for (auto& sample : track->samples)
      sample.sync = false;
    for (uint32_t e = 0; e < At32(stss, 4); ++e) {
      const uint32_t number = At32(stss, 8 + 4 * size_t{e});
      if (number >= 1 && number <= n)
        track->samples[number - 1].sync = true;
    }
  }
  const uint32_t chunk_count = At32(stco, 4);
  const uint32_t runs = At32(stsc, 4);
  s = 0;
  for (uint32_t c = 0; c < chunk_count; ++c) {
    uint32_t per_chunk = 0;
    // The count comes from the last stsc entry whose first chunk is at or before this 1-based
    // chunk. The scan stops at the first later entry, so entries must ascend. For example, {(1,
    // 3), (3, 2)} gives 3 for chunks 1 and 2, and 2 from chunk 3 on.
    for (uint32_t r = 0; r < runs && At32(stsc, 8 + 12 * size_t{r}) <= c + 1; ++r)
      per_chunk = At32(stsc, 12 + 12 * size_t{r});
    uint64_t offset = co64 ? LoadBE64(&stco[8 + 8 * size_t{c}]) : At32(stco, 8 + 4 * size_t{c});
    for (uint32_t k = 0; k < per_chunk; ++k, ++s) {
      if (s >= n) {
        *error = "chunks hold more samples than stsz lists";
        return false;
      }
      track->samples[s].offset = offset;
      // Samples in a chunk are contiguous, so each one starts where the previous one ended.
      offset += track->samples[s].size;
    }
  }
  // This catches chunks that hold fewer samples than stsz lists.
  if (s != n) {
    std::ostringstream e;
    e << "chunks hold " << s << " samples, stsz lists " << n;
    *error = e.str();
    return false;
  }
  return true;
}

} // namespace

std::vector<std::span<const uint8_t>> FindMp4Atoms(std::span<const uint8_t> file,
                                                   const std::string& path) {
  // The path is split at '/'; an empty path finds nothing.
  std::vector<std::string> parts;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/'))
    parts.push_back(part);
  std::vector<std::span<const uint8_t>> out;
  if (!parts.empty())
    Find(file, parts, 0, &out);
  return out;
}

MappedMovie MapMp4Samples(std::span<const uint8_t> file) {
  MappedMovie movie;
  const auto moov = First(file, "moov");
  const auto mvhd = First(moov, "mvhd");
  if (moov.empty() || mvhd.empty()) {
    movie.error = "no moov/mvhd";
    return movie;
  }
  // mvhd's timescale and duration sit at the same offsets as mdhd's for each version.
  movie.timescale = At32(mvhd, mvhd[0] == 1 ? 20 : 12);
  movie.duration = mvhd[0] == 1 ? LoadBE64(&mvhd[24]) : At32(mvhd, 16);
  for (const auto& trak : FindMp4Atoms(moov, "trak")) {
    MappedTrack track;
    // Mapping stops at the first failing track: ok stays false, error names the problem, and
    // tracks keeps only those mapped before it.
    if (!MapTrack(trak, &track, &movie.error))
      return movie;
    movie.tracks.push_back(std::move(track));
  }
  movie.ok = true;
  return movie;
}

} // namespace vod::test
