// Reference confidence of the Haplotyper's gVCF mode: every base of the
// traversed intervals that no call covers gets per-position genotype
// likelihoods from the reads, which the base turns into GQ-band blocks.
//
// Per read base of quality above 6 the position adds the likelihood row of
// that quality (read backwards for a mismatch, and for the bases next to an
// indel); a deleted base adds a quality-30 mismatch. The confidence is then
// capped by the evidence against a hidden indel: at most 40 reads that align
// clearly better unshifted than shifted (RefConfidence.h) count.

#include "algo/vcall/RefConfidence.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "algo/calling/DebugLocations.h"
#include "algo/genotype/BaseLikelihoodTable.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "base/Profile.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/reference/Contig.h"

namespace {

constexpr uint32_t kFlank = 100;
constexpr int32_t kMinClipLength = 10;
constexpr int32_t kMaxShift = 10;
constexpr int kMinQuality = 6;         // bases at or below add no likelihood
constexpr int kDeletionQuality = 30;   // a deleted base reads as this mismatch
constexpr int32_t kMaxInformative = 40;

}  // namespace

void mismatchSuffixSums(const char* bases, const uint8_t* quals, int32_t readOffset, int32_t readEnd, const char* ref,
                        int32_t refOffset, int32_t refEnd, int32_t n, int32_t* out) {
  const int32_t m = std::max<int32_t>(0, std::min(readEnd - readOffset, refEnd - refOffset));
  int32_t sum = 0;
  for (int32_t i = m - 1; i >= 0; --i) {
    if (bases[readOffset + i] != ref[refOffset + i]) sum += quals[readOffset + i];
    if (i < n) out[i] = sum;
  }
  for (int32_t j = m; j < n; ++j) out[j] = 0;
}

namespace {

bool useAvx2 = refconf::avx2Available();

}  // namespace

bool refconf::avx2Available() { return __builtin_cpu_supports("avx2"); }

bool refconf::setAvx2Enabled(bool enabled) {
  const bool was = useAvx2;
  useAvx2 = enabled && avx2Available();
  return was;
}

#ifdef __SSE2__
namespace {

// The read and reference from the run's start, padded so that 16-byte loads
// up to 17 bases past the compared length stay inside: read qualities are 0
// past the read's end (those bases add nothing), and valid is 0xff only
// before the reference's end.
struct PaddedRun {
  std::vector<uint8_t> bases, quals, ref, valid;
  void fill(const char* r, const uint8_t* q, int32_t readLength, const char* f, int32_t refLength, int32_t length) {
    const size_t size = static_cast<size_t>(length) + 32;
    if (bases.size() < size) {
      bases.resize(size);
      quals.resize(size);
      ref.resize(size);
      valid.resize(size);
    }
    // Bases past the read's end meet quality 0, reference bases past its end
    // validity 0: only the qualities and the validity need their padding.
    const size_t nr = std::min<size_t>(static_cast<size_t>(readLength), size);
    const size_t nf = std::min<size_t>(static_cast<size_t>(refLength), size);
    std::memcpy(bases.data(), r, nr);
    std::memcpy(quals.data(), q, nr);
    std::memset(quals.data() + nr, 0, size - nr);
    std::memcpy(ref.data(), f, nf);
    std::memset(valid.data(), 0xff, nf);
    std::memset(valid.data() + nf, 0, size - nf);
  }
};

// The 12 low byte lanes of c added to the three 32-bit accumulators.
inline void addLanes(__m128i c, __m128i acc[3]) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(c, zero);
  const __m128i hi = _mm_unpackhi_epi8(c, zero);
  acc[0] = _mm_add_epi32(acc[0], _mm_unpacklo_epi16(lo, zero));
  acc[1] = _mm_add_epi32(acc[1], _mm_unpackhi_epi16(lo, zero));
  acc[2] = _mm_add_epi32(acc[2], _mm_unpacklo_epi16(hi, zero));
}

// Bit k set where lane k of the accumulators is above u.
inline int greaterMask(const __m128i acc[3], __m128i u) {
  return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(acc[0], u))) |
         _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(acc[1], u))) << 4 |
         _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(acc[2], u))) << 8;
}

// The last position in [lo, hi) of the run from which on every shifted
// alignment (read or reference advanced by 1 to 10) has a mismatching base
// with a weight, or lo - 1 if there is none: the positions are walked
// backwards, each adding the shifts that mismatch there, as the sums' pass
// would add to their lanes.
inline int32_t lastAllShiftsMismatch(const PaddedRun& p, int32_t lo, int32_t hi) {
  const uint8_t* r = p.bases.data();
  const uint8_t* q = p.quals.data();
  const uint8_t* f = p.ref.data();
  const uint8_t* v = p.valid.data();
  const auto at = [](const uint8_t* x) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(x)); };
  const __m128i zero = _mm_setzero_si128();
  // Bits 1 .. 10: the read advanced; bits 16 .. 25: the reference advanced.
  constexpr uint32_t kAll = 0x7fe | 0x3ff << 16;
  uint32_t seen = 0;
  for (int32_t i = hi - 1; i >= lo; --i) {
    // A lane counts where the bases differ and the weight is not 0.
    const __m128i readSkip = _mm_or_si128(_mm_cmpeq_epi8(at(r + i), _mm_set1_epi8(static_cast<char>(f[i]))),
                                          _mm_cmpeq_epi8(at(q + i), zero));
    const __m128i refSkip = _mm_or_si128(_mm_cmpeq_epi8(at(f + i + 1), _mm_set1_epi8(static_cast<char>(r[i]))),
                                         _mm_cmpeq_epi8(at(v + i + 1), zero));
    uint32_t bits = ~static_cast<uint32_t>(_mm_movemask_epi8(readSkip)) & 0xffff;
    if (q[i] != 0) bits |= (~static_cast<uint32_t>(_mm_movemask_epi8(refSkip)) & 0xffff) << 16;
    seen |= bits;
    if ((seen & kAll) == kAll) return i;
  }
  return lo - 1;
}

// The last position in [0, e) where the read mismatches the reference
// unshifted with a weight, or -1.
inline int32_t lastUnshiftedMismatch(const PaddedRun& p, int32_t e) {
  const auto at = [](const std::vector<uint8_t>& x, int32_t i) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.data() + i));
  };
  const __m128i zero = _mm_setzero_si128();
  for (int32_t hi = e; hi > 0;) {
    const int32_t b = std::max(0, hi - 16);
    const __m128i skip =
        _mm_or_si128(_mm_cmpeq_epi8(at(p.bases, b), at(p.ref, b)), _mm_cmpeq_epi8(at(p.quals, b), zero));
    const uint32_t bits = ~static_cast<uint32_t>(_mm_movemask_epi8(skip)) & ((1u << (hi - b)) - 1);
    if (bits) return b + 31 - __builtin_clz(bits);
    hi = b;
  }
  return -1;
}

// The summed qualities of the bases in [0, e) that mismatch unshifted.
inline int32_t unshiftedSum(const PaddedRun& p, int32_t e) {
  // 16 bytes loaded from kFirstBytes + 16 - k keep the first k of a block.
  alignas(16) static constexpr uint8_t kFirstBytes[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const auto at = [](const uint8_t* x) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(x)); };
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero;
  for (int32_t b = 0; b < e; b += 16) {
    __m128i w = _mm_andnot_si128(_mm_cmpeq_epi8(at(p.bases.data() + b), at(p.ref.data() + b)), at(p.quals.data() + b));
    if (e - b < 16) w = _mm_and_si128(w, at(kFirstBytes + 16 - (e - b)));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(w, zero));
  }
  return _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums));
}

}  // namespace

// The 21 suffix sums of the unshifted and shifted alignments in one
// backward pass, one lane per shift: read shifts s = 0 .. 10 in lanes s of
// the read accumulators, reference shifts s = 1 .. 10 in lanes s - 1 of the
// reference ones. The sums are whole numbers, so this gives exactly what
// separate passes of mismatchSuffixSums give, in a fraction of the time
// (it was over a quarter of a gVCF run).
//
// Most reads match the reference over most of a run: past the last base
// that mismatches unshifted (with a weight) the unshifted sum is 0, and a
// position there is informative exactly when every shifted alignment still
// mismatches somewhere from it on. That part is found by walking back from
// the end until every shift has mismatched; the sums are only run for the
// positions up to the last unshifted mismatch, which a read that matches
// throughout does not have (and the AVX2 pass stops early, see there).
void countIndelInformative(const char* bases, const uint8_t* quals, int32_t readOffset, int32_t readEnd,
                           const char* ref, int32_t refOffset, int32_t refEnd, int32_t n, int32_t* spread) {
  const int32_t readLength = readEnd - readOffset, refLength = refEnd - refOffset;
  const int32_t e = std::min(readLength, refLength);
  // The last 10 compared positions never count: some shift has no base
  // left there to mismatch.
  n = std::min(n, e - kMaxShift);
  if (n <= 0) return;
  static thread_local PaddedRun pad;
  pad.fill(bases + readOffset, quals + readOffset, readLength, ref + refOffset, refLength, e);
  // Positions after the last unshifted mismatch: informative up to the
  // earliest of the shifts' last mismatches.
  const int32_t last = lastUnshiftedMismatch(pad, e);
  if (last + 1 < n) {
    refconf::countAll(spread, last + 1, std::min(n - 1, lastAllShiftsMismatch(pad, last + 1, e)) + 1);
    n = last + 1;
  }
  if (n <= 0) return;
  // The AVX2 pass takes the runs whose sums fit its 16-bit lanes.
  if (useAvx2 && refconf::indelInformativeAvx2(reinterpret_cast<const uint8_t*>(bases + readOffset), quals + readOffset,
                                               readLength, reinterpret_cast<const uint8_t*>(ref + refOffset),
                                               refLength, e, n, unshiftedSum(pad, e), spread))
    return;
  const uint8_t* r = pad.bases.data();
  const uint8_t* q = pad.quals.data();
  const uint8_t* f = pad.ref.data();
  const uint8_t* v = pad.valid.data();
  __m128i readAcc[3], refAcc[3];
  for (int k = 0; k < 3; ++k) readAcc[k] = refAcc[k] = _mm_setzero_si128();
  // Lanes 1 .. 10 of the read shifts, lanes 0 .. 9 of the reference ones.
  constexpr int kReadLanes = 0x7fe, kRefLanes = 0x3ff;
  const auto at = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  for (int32_t i = e - 1; i >= 0; --i) {
    const __m128i readSame = _mm_cmpeq_epi8(at(r + i), _mm_set1_epi8(static_cast<char>(f[i])));
    addLanes(_mm_andnot_si128(readSame, at(q + i)), readAcc);
    const __m128i refSame = _mm_cmpeq_epi8(at(f + i + 1), _mm_set1_epi8(static_cast<char>(r[i])));
    addLanes(_mm_and_si128(_mm_andnot_si128(refSame, at(v + i + 1)), _mm_set1_epi8(static_cast<char>(q[i]))),
             refAcc);
    if (i >= n) continue;
    const int32_t unshifted = _mm_cvtsi128_si32(readAcc[0]);
    const __m128i u = _mm_set1_epi32(unshifted);
    spread[i] += (greaterMask(readAcc, u) & kReadLanes) == kReadLanes && (greaterMask(refAcc, u) & kRefLanes) == kRefLanes;
  }
}
#else
void countIndelInformative(const char* bases, const uint8_t* quals, int32_t readOffset, int32_t readEnd,
                           const char* ref, int32_t refOffset, int32_t refEnd, int32_t n, int32_t* spread) {
  n = std::min(n, std::min(readEnd - readOffset, refEnd - refOffset) - kMaxShift);
  if (n <= 0) return;
  static thread_local std::vector<int32_t> sums, shiftedSums;
  sums.resize(static_cast<size_t>(n));
  shiftedSums.resize(static_cast<size_t>(n));
  int32_t* out = sums.data();
  int32_t* shifted = shiftedSums.data();
  mismatchSuffixSums(bases, quals, readOffset, readEnd, ref, refOffset, refEnd, n, out);
  for (int32_t s = 1; s <= kMaxShift; ++s) {
    for (int side = 0; side < 2; ++side) {
      if (side == 0)
        mismatchSuffixSums(bases, quals, readOffset + s, readEnd, ref, refOffset, refEnd, n, shifted);
      else
        mismatchSuffixSums(bases, quals, readOffset, readEnd, ref, refOffset + s, refEnd, n, shifted);
      for (int32_t j = 0; j < n; ++j)
        if (out[j] >= 0 && out[j] >= shifted[j]) out[j] = -1;
    }
  }
  for (int32_t j = 0; j < n; ++j) spread[j] += out[j] >= 0;
}
#endif

namespace {

struct DiploidTable {
  alignas(32) double values[(2 * 256 + 2) * 4] = {};
  explicit DiploidTable(const BaseLikelihoodTable& table) {
    for (int q = kMinQuality + 1; q < 256; ++q) {
      const double* r = table.row(q);
      double* agrees = values + 4 * (1 + 2 * q);
      double* disagrees = agrees + 4;
      for (int m = 0; m < 3; ++m) {
        agrees[m] = r[m];
        disagrees[m] = r[2 - m];
      }
    }
  }
};

}  // namespace

const double* refconf::diploidEntries(const BaseLikelihoodTable& table) {
  static const DiploidTable entries(table);
  return entries.values + 4;
}

void refconf::addDiploidBases(const DiploidRun& run, const double* entries, double* cells, int32_t* depth) {
  for (int32_t j = run.begin; j < run.end; ++j) {
    const int32_t off = run.offset + j;
    const int q = run.quals[off];
    if (q <= kMinQuality) continue;
    const bool match = j >= run.matchBegin && j < run.matchEnd && run.bases[off] == run.ref[j];
    const double* e = entries + 4 * (2 * q + !match);
    double* cell = cells + 3 * static_cast<size_t>(j);
    cell[0] += e[0];
    cell[1] += e[1];
    cell[2] += e[2];
    ++depth[j];
  }
}

void refconf::countAll(int32_t* spread, int32_t from, int32_t to) {
  int32_t j = from;
#ifdef __SSE2__
  for (const __m128i one = _mm_set1_epi32(1); j + 4 <= to; j += 4) {
    __m128i* s = reinterpret_cast<__m128i*>(spread + j);
    _mm_storeu_si128(s, _mm_add_epi32(_mm_loadu_si128(s), one));
  }
#endif
  for (; j < to; ++j) ++spread[j];
}

namespace {

// One gapless run of a read: the read's bases and qualities with the run's
// read offset and the reference from the run's first position.
struct RunBases {
  const char* bases;
  const uint8_t* quals;
  int32_t offset;         // read offset of the run's first position (may be negative)
  const char* ref;
  int32_t len;            // positions in the run
  int32_t first, last;    // the positions [first, last) the read has bases for
  int32_t compared;       // positions [0, compared) have a reference base to compare
  bool followsIndel;      // the first base counts as a mismatch
  bool precedesIndel;     // the last position neither spreads nor matches
};

// What one run adds to the positions' cells (row entries p + 1 each) and
// depths. Each cell gets the same additions in the same order as adding rows
// one base at a time, so the sums are the same doubles.
void addRunBases(const RunBases& b, const BaseLikelihoodTable& table, int p, double* __restrict cells,
                 int32_t* __restrict depth) {
  const int32_t matchEnd = std::min(b.compared, b.precedesIndel ? b.len - 1 : b.len);
  const int32_t matchBegin = b.followsIndel ? 1 : 0;
  if (p == 2) {
    // The common case: rows from the diploid entries.
    const refconf::DiploidRun run{b.quals, b.bases, b.offset, b.ref, b.first, b.last, matchBegin, matchEnd};
    if (useAvx2)
      refconf::addDiploidBasesAvx2(run, refconf::diploidEntries(table), cells, depth);
    else
      refconf::addDiploidBases(run, refconf::diploidEntries(table), cells, depth);
    return;
  }
  const size_t row = static_cast<size_t>(p) + 1;
  for (int32_t j = b.first; j < b.last; ++j) {
    const int32_t off = b.offset + j;
    const int q = b.quals[off];
    if (q <= kMinQuality) continue;
    const bool match = j >= matchBegin && j < matchEnd && b.bases[off] == b.ref[j];
    addLikelihoodRow(cells + static_cast<size_t>(j) * row, table.row(q), p, !match);
    ++depth[j];
  }
}

// Empties a per-thread clip vector, giving its memory back when a deep pile
// of reads made it large.
void releaseScratch(std::vector<ReadClip>& clips) {
  constexpr size_t kKeptClips = 8192;
  if (clips.capacity() > kKeptClips)
    std::vector<ReadClip>().swap(clips);
  else
    clips.clear();
}

// Above this ploidy the reference confidence of a region or of the stretch
// before it is accumulated when it is called, on the engine's thread in its
// own batch arrays, not ahead in the pool task: every task in flight would
// hold rows of P + 1 values for all its positions, whose number no option
// bounds.
constexpr int kMaxPloidyAhead = 64;

Interval inactiveWindow(const Interval& piece, const Contig* contig) {
  const uint32_t contigLength = contig ? contig->length : piece.end + kFlank;
  return {piece.contig, piece.begin < kFlank ? 0 : piece.begin - kFlank, std::min(piece.end + kFlank, contigLength)};
}

}  // namespace

bool Haplotyper::Engine::prepareInactive(RegionTask& base) {
  AssemblyTask& task = static_cast<AssemblyTask&>(base);
  task.inactive.clear();
  if (param_.ploidy > kMaxPloidyAhead) return false;
  // A traced piece prints its lines when it is called, on this thread.
  for (const Interval& piece : task.inactivePieces) {
    const Interval w = inactiveWindow(piece, ctx_->contig);
    if (debugLocations().levelFor(w.contig, w.begin, w.end) > 0) return false;
  }
  task.inactive.resize(task.inactivePieces.size());
  const size_t row = static_cast<size_t>(param_.ploidy) + 1;
  for (size_t i = 0; i < task.inactive.size(); ++i) {
    InactiveConfidence& c = task.inactive[i];
    const Interval& piece = task.inactivePieces[i];
    c.window = inactiveWindow(piece, ctx_->contig);
    if (!pipeline_.fetchRegion(c.window, c.ref, c.reads)) c.ref.clear();
    // Decoded here, on the engine's thread: reads are shared with other tasks.
    for (Read* r : c.reads) r->bases();
    // Allocated here, where the task is freed, rather than on a pool thread:
    // memory freed by a thread other than its allocator's goes back through
    // the allocator's slow paths.
    const size_t n = piece.end - piece.begin;
    c.likelihoods.reserve(n * row);
    c.depth.reserve(n);
    c.spread.reserve(n);
  }
  return !task.inactive.empty();
}

void Haplotyper::Engine::accumulateInactive(const Interval& piece, InactiveConfidence& c) const {
  const uint32_t refEnd = c.window.begin + static_cast<uint32_t>(c.ref.size());
  // The clips live only in this call and nothing here waits on the pool: one
  // vector per thread serves every piece, instead of one per piece.
  static thread_local std::vector<ReadClip> clips;
  {
    static ProfileCounter* counter = getProfileCounter("clip_region");
    ProfileTimer timer(counter);
    makeReadClips(c.window.begin, refEnd, static_cast<uint8_t>(param_.min_base_qual), c.reads, &clips,
                  param_.clip_flags);
    linkOverlappingMates(&clips);
  }
  static ProfileCounter* counter = getProfileCounter("calc_inactive");
  ProfileTimer timer(counter);
  const size_t n = piece.end - piece.begin, row = static_cast<size_t>(param_.ploidy) + 1;
  c.likelihoods.assign(n * row, 0.0);
  c.depth.assign(n, 0);
  c.spread.assign(n, 0);
  accumulateRefConfidence(piece.begin, piece.end, piece.begin, refEnd, clips, c.ref.data(), c.window.begin, refEnd,
                          {c.likelihoods.data(), c.depth.data(), c.spread.data()});
  releaseScratch(clips);
  // c.reads goes with the task, on the engine's thread that allocated it.
}

void Haplotyper::Engine::callInactive(RegionTask& base, size_t i) {
  AssemblyTask& task = static_cast<AssemblyTask&>(base);
  const Interval& piece = task.inactivePieces[i];
  if (task.inactive.empty()) {
    calcInactive(piece.begin, piece.end);
    return;
  }
  // The engine takes the window's reference over, as calcInactive leaves it
  // (held records copy their REF out of it).
  InactiveConfidence& c = task.inactive[i];
  inactiveRef_.swap(c.ref);
  refBases_ = inactiveRef_.data();
  refBegin_ = c.window.begin;
  refEnd_ = c.window.begin + static_cast<uint32_t>(inactiveRef_.size());
  const Interval own = pipeline_.ownPart(piece);
  handRefConfidence(piece.begin, own.begin, own.end, c.depth.data(), c.likelihoods.data());
}

void Haplotyper::Engine::calcInactive(uint32_t begin, uint32_t end) {
  if (end <= begin) return;
  const Interval window = inactiveWindow({ctx_->shard.contig, begin, end}, ctx_->contig);
  inactiveReads_.clear();
  if (!pipeline_.fetchRegion(window, inactiveRef_, inactiveReads_)) inactiveRef_.clear();
  refBases_ = inactiveRef_.data();
  refBegin_ = window.begin;
  refEnd_ = window.begin + static_cast<uint32_t>(inactiveRef_.size());
  {
    static ProfileCounter* counter = getProfileCounter("clip_region");
    ProfileTimer timer(counter);
    makeReadClips(window.begin, refEnd_, static_cast<uint8_t>(param_.min_base_qual), inactiveReads_, &inactiveClips_,
                  param_.clip_flags);
    linkOverlappingMates(&inactiveClips_);
  }
  std::unique_lock<std::mutex> debugLock;
  if (debugLocations().levelFor(window.contig, window.begin, window.end) > 0) {
    debugLock = std::unique_lock<std::mutex>(debugPrintMutex());
    std::fprintf(stderr, "@%s:%u-%u ", window.contig, begin + 1, end);
    std::fprintf(stderr, "%s:%u-%u\n", window.contig, window.begin + 1, window.end);
  }
  {
    static ProfileCounter* counter = getProfileCounter("calc_inactive");
    ProfileTimer timer(counter);
    prepareBatch(end - begin, param_.ploidy + 1);
    accumulateRefConfidence(begin, end, begin, refEnd_, inactiveClips_);
  }
  const Interval own = pipeline_.ownPart({window.contig, begin, end});
  handRefConfidence(begin, own.begin, own.end);
  inactiveReads_.clear();
}

void Haplotyper::Engine::handRefConfidence(uint32_t base, uint32_t from, uint32_t to) {
  handRefConfidence(base, from, to, batchDepth_.data(), batchLikelihoods_.data());
}

void Haplotyper::Engine::handRefConfidence(uint32_t base, uint32_t from, uint32_t to, const int32_t* depth,
                                           const double* cells) {
  if (to <= from || from < refBegin_ || to > refEnd_) return;
  const size_t row = static_cast<size_t>(param_.ploidy) + 1;
  addRefConfidence(from, to, refBases_ + (from - refBegin_), depth + (from - base), cells + (from - base) * row,
                   param_.ploidy);
}

void Haplotyper::Engine::accumulateRefConfidence(uint32_t from, uint32_t to, uint32_t base, uint32_t windowEnd,
                                                 const std::vector<ReadClip>& clips) {
  accumulateRefConfidence(from, to, base, windowEnd, clips, refBases_, refBegin_, refEnd_,
                          {batchLikelihoods_.data(), batchDepth_.data(), batchSpread_.data()});
}

void Haplotyper::Engine::accumulateRefConfidence(uint32_t from, uint32_t to, uint32_t base, uint32_t windowEnd,
                                                 const std::vector<ReadClip>& clips, const char* ref,
                                                 uint32_t refBegin, uint32_t refWindowEnd,
                                                 const RefConfidenceArrays& out) const {
  if (clips.empty() || to <= from) return;
  const int p = param_.ploidy;
  const size_t row = static_cast<size_t>(p) + 1;
  double* cells = out.cells;
  int32_t* depth = out.depth;
  int32_t* spread = out.spread;
  const double* deletionRow = likelihoods_->row(kDeletionQuality);
  windowEnd = std::min(windowEnd, refWindowEnd);
  if (windowEnd <= refBegin) return;
  const int32_t refEnd = static_cast<int32_t>(windowEnd - refBegin);
  // Scratch of this thread: nothing here waits on the pool, so no other task
  // runs on it meanwhile.
  static thread_local std::vector<uint8_t> readQuals;

  for (const ReadClip& c : clips) {
    const Read& read = *c.read;
    if (outputSample(read) < 0 || c.eoff - c.soff < kMinClipLength || read.mapq < param_.min_map_qual ||
        read.isMasked(param_.calc_read_mask) || !(c.sloc < to && from < c.eloc))
      continue;
    const char* bases = read.bases();
    const uint8_t* quals = read.quals();
    if (c.mate) {
      // The read's qualities with the mate-overlap adjusted ones in the clip.
      readQuals.assign(quals, quals + read.len);
      c.overlapAdjustedQuals(readQuals.data() + c.soff);
      quals = readQuals.data();
    }
    const uint32_t lo = std::max(from, static_cast<uint32_t>(c.sloc));
    const uint32_t hi = std::min(to, static_cast<uint32_t>(c.eloc));

    // A gapless run [s, t) at read offset o.
    auto run = [&](uint32_t s, uint32_t t, int32_t o, bool followsIndel, bool precedesIndel) {
      if (t <= s || s < refBegin) return;
      const int32_t len = static_cast<int32_t>(t - s);
      const size_t at = s - base;
      // The position before an indel is not counted.
      countIndelInformative(bases, quals, o, c.eoff, ref, static_cast<int32_t>(s - refBegin), refEnd,
                            precedesIndel ? len - 1 : len, spread + at);
      RunBases b;
      b.bases = bases;
      b.quals = quals;
      b.offset = o;
      b.ref = ref + (s - refBegin);
      b.len = len;
      b.first = std::max<int32_t>(0, -o);
      b.last = std::min<int32_t>(len, read.len - o);
      b.compared = s < windowEnd ? static_cast<int32_t>(std::min(windowEnd, t) - s) : 0;
      b.followsIndel = followsIndel;
      b.precedesIndel = precedesIndel;
      addRunBases(b, *likelihoods_, p, cells + at * row, depth + at);
    };

    const uint32_t alignStart = read.start;
    const uint32_t alignEnd = read.end;
    if (hi <= alignStart) {
      run(lo, hi, c.soff + static_cast<int32_t>(lo - c.sloc), false, false);
      continue;
    }
    if (lo >= alignEnd) {
      run(lo, hi, c.eoff + static_cast<int32_t>(lo) - static_cast<int32_t>(c.eloc), false, false);
      continue;
    }
    AlignmentBlock blk;
    initAlignmentBlocks(read, blk, lo, hi, BLOCK_MATCH | BLOCK_DELETION | BLOCK_SOFTCLIP);
    bool follows = false, precedes = false;
    while (nextAlignmentBlock(read, blk)) {
      const bool prevIndel = blk.prevKind == BLOCK_INSERTION || blk.prevKind == BLOCK_DELETION;
      const bool nextIndel = blk.nextKind == BLOCK_INSERTION || blk.nextKind == BLOCK_DELETION;
      if (blk.kind == BLOCK_DELETION) {
        for (uint32_t k = std::max(blk.refBegin, lo); k < std::min(blk.refEnd, hi); ++k) {
          addLikelihoodRow(cells + (k - base) * row, deletionRow, p, true);
          ++depth[k - base];
        }
      } else if (blk.kind == BLOCK_MATCH) {
        follows = prevIndel && !(blk.refBegin == c.sloc && blk.readBegin == c.soff);
        precedes = nextIndel && !(blk.refEnd == c.eloc && blk.readEnd == c.eoff);
        run(blk.refBegin, blk.refEnd, blk.readBegin, follows, precedes);
      } else if (blk.kind == BLOCK_SOFTCLIP) {
        if (blk.readBegin == 0 && lo < alignStart) {
          run(lo, alignStart, c.soff + static_cast<int32_t>(lo - c.sloc), follows, precedes);
        } else if (blk.readBegin > 0 && hi > alignEnd) {
          run(alignEnd, hi, c.eoff + static_cast<int32_t>(alignEnd) - static_cast<int32_t>(c.eloc), follows,
              precedes);
        }
      }
    }
  }

  // The indel cap. It bounds the confidence in the reference; where the
  // reads favour a non-reference genotype (a base the caller did not call)
  // their likelihoods stay as they are: lowering every other genotype to the
  // reference's cell would leave PL 0,0,0, as if those reads said nothing.
  const double* r = likelihoods_->row(BaseLikelihoodTable::kNonBaseRow);
  if (p == 2) {
    // The diploid case written out.
    const double perRead = r[0] - r[1];
    for (uint32_t k = from; k < to; ++k) {
      double* cell = cells + (k - base) * row;
      if (cell[0] == 0 || cell[1] > cell[0] || cell[2] > cell[0]) continue;
      const int32_t i = std::min(spread[k - base], kMaxInformative);
      if (perRead * i < std::min(cell[0] - cell[1], cell[0] - cell[2])) {
        cell[0] = r[0] * i;
        cell[1] = r[1] * i;
        cell[2] = r[2] * i;
      }
    }
    return;
  }
  for (uint32_t k = from; k < to; ++k) {
    double* cell = cells + (k - base) * row;
    if (cell[0] == 0) continue;
    if (std::any_of(cell + 1, cell + p + 1, [cell](double x) { return x > cell[0]; })) continue;
    double v = 0;
    for (int g = 1; g <= p; ++g) v = g == 1 ? cell[0] - cell[g] : std::min(v, cell[0] - cell[g]);
    const int32_t i = std::min(spread[k - base], kMaxInformative);
    if ((r[0] - r[1]) * i < v)
      for (int g = 0; g <= p; ++g) cell[g] = r[g] * i;
  }
}

void Haplotyper::Engine::accumulateRegionRefConfidence(const AssemblyTask& task,
                                                       const std::vector<ReadClip>& callClips,
                                                       std::vector<ReadClip>& flankClips, const char* ref,
                                                       uint32_t refBegin, uint32_t refEnd,
                                                       const RefConfidenceArrays& out) const {
  const Interval& region = task.region;
  const Interval& trimmed = task.trimmedRegion;
  const uint32_t contigLength = task.contigLength ? task.contigLength : region.end + kFlank;
  const uint32_t base = region.begin;
  // Left flank.
  uint32_t wb = region.begin < kFlank ? 0 : region.begin - kFlank;
  uint32_t we = std::min(trimmed.begin + kFlank, contigLength);
  makeReadClips(wb, we, static_cast<uint8_t>(param_.min_base_qual), task.reads, &flankClips, param_.clip_flags);
  linkOverlappingMates(&flankClips);
  accumulateRefConfidence(region.begin, trimmed.begin, base, we, flankClips, ref, refBegin, refEnd, out);
  // Middle: the calling clips as they were before realignment.
  accumulateRefConfidence(trimmed.begin, trimmed.end, base, task.paddedRegion.end, callClips, ref, refBegin, refEnd,
                          out);
  // Right flank.
  wb = trimmed.end < kFlank ? 0 : trimmed.end - kFlank;
  we = std::min(region.end + kFlank, contigLength);
  makeReadClips(wb, we, static_cast<uint8_t>(param_.min_base_qual), task.reads, &flankClips, param_.clip_flags);
  linkOverlappingMates(&flankClips);
  accumulateRefConfidence(trimmed.end, region.end, base, we, flankClips, ref, refBegin, refEnd, out);
}

void Haplotyper::Engine::prepareRegionConfidence(AssemblyTask& task) const {
  RegionConfidence& rc = task.confidence;
  rc.kind = RegionConfidence::kNone;
  if (param_.ploidy > kMaxPloidyAhead) return;
  const Interval& region = task.region;
  uint32_t windowEnd = task.assemblyWindow.end;
  const RegionCallInputs& in = task.calling;
  if (!task.haplotypes.empty()) {
    if (in.outcome == RegionCallInputs::kReady) {
      rc.kind = RegionConfidence::kCalled;
    } else if (in.outcome == RegionCallInputs::kNoUsableRead) {
      const uint32_t contigLength = task.contigLength ? task.contigLength : region.end + kFlank;
      windowEnd = std::min(region.end + kFlank, contigLength);
      rc.kind = RegionConfidence::kWhole;
    } else if (in.outcome == RegionCallInputs::kNoReference) {
      rc.kind = RegionConfidence::kWhole;
    } else {
      return;  // calling inputs left to the engine's thread
    }
  } else {
    rc.kind = RegionConfidence::kWhole;
  }
  static ProfileCounter* counter = getProfileCounter("calc_inactive");
  ProfileTimer timer(counter);
  const size_t n = region.end - region.begin, row = static_cast<size_t>(param_.ploidy) + 1;
  rc.likelihoods.assign(n * row, 0.0);
  rc.depth.assign(n, 0);
  rc.spread.assign(n, 0);
  const RefConfidenceArrays out{rc.likelihoods.data(), rc.depth.data(), rc.spread.data()};
  // The task still owns its reference window (the engine takes it over when
  // it calls the region).
  const char* ref = task.refBases.data();
  const uint32_t refBegin = task.assemblyWindow.begin;
  const uint32_t refEnd = refBegin + static_cast<uint32_t>(task.refBases.size());
  if (rc.kind == RegionConfidence::kCalled) {
    static thread_local std::vector<ReadClip> flankClips;  // as the pieces' clips
    accumulateRegionRefConfidence(task, in.callClips, flankClips, ref, refBegin, refEnd, out);
    releaseScratch(flankClips);
  } else {
    accumulateRefConfidence(region.begin, region.end, region.begin, windowEnd, task.clips, ref, refBegin, refEnd, out);
  }
}

Haplotyper::Engine::RefConfidenceArrays Haplotyper::Engine::regionBatch(const Interval& region) {
  prepareBatch(region.end - region.begin, param_.ploidy + 1);
  regionDepth_ = batchDepth_.data();
  regionCells_ = batchLikelihoods_.data();
  return {batchLikelihoods_.data(), batchDepth_.data(), batchSpread_.data()};
}

void Haplotyper::Engine::regionRefConfidence(AssemblyTask& task, uint32_t windowEnd) {
  const Interval& region = task.region;
  const RegionConfidence& rc = task.confidence;
  if (rc.kind == RegionConfidence::kWhole) {
    regionDepth_ = rc.depth.data();
    regionCells_ = rc.likelihoods.data();
  } else {
    static ProfileCounter* counter = getProfileCounter("calc_inactive");
    ProfileTimer timer(counter);
    accumulateRefConfidence(region.begin, region.end, region.begin, windowEnd, task.clips, refBases_, refBegin_,
                            refEnd_, regionBatch(region));
  }
  handRefConfidence(region.begin, std::max(refConfNext_, region.begin), region.end, regionDepth_, regionCells_);
  refConfNext_ = std::max(refConfNext_, region.end);
}
