#include "readdata/reads/ReadClip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "readdata/bam/BamRecord.h"

namespace {

// Positions and offsets are worked out in 64 bits, so that frame arithmetic
// around position 0 or a contig's end cannot wrap.
using Pos = int64_t;

int opOf(uint32_t c) { return bam_cigar_op(c); }
Pos lengthOf(uint32_t c) { return bam_cigar_oplen(c); }
Pos absolute(int32_t x) { return x < 0 ? -static_cast<Pos>(x) : x; }
bool isMatchOp(int op) { return op == kCigarM || op == kCigarEq || op == kCigarX; }

bool isReverse(const Read& r) { return (r.flag & kBamFReverse) != 0; }
// The mate start as the record holds it: -1 when there is none.
Pos mateStartOf(const Read& r) { return static_cast<int32_t>(r.mateStart); }
bool hasMateStart(const Read& r) { return static_cast<int32_t>(r.mateStart) != -1; }

// Paired, mapped, mate mapped, the two on different strands, with an insert
// size: a pair whose reads face each other.
bool isForwardReversePair(const Read& r) {
  return r.isize != 0 && (r.flag & (kBamFPaired | kBamFUnmap | kBamFMUnmap)) == kBamFPaired &&
         ((r.flag & kBamFReverse) != 0) != ((r.flag & kBamFMReverse) != 0);
}

// True when the read may run past its mate into the adapter.
bool adapterCondition(const Read& r) {
  if (!isReverse(r)) return static_cast<Pos>(r.start) <= mateStartOf(r) + r.isize;
  return mateStartOf(r) + 1 < static_cast<Pos>(r.end);
}

// Read offset of reference position p, walking the CIGAR from position from.
// An insertion that begins at p is included; a p inside a deletion (or at its
// first position) moves to the deletion's end, with the offset after the
// base before the deletion.
Pos startOffset(const Read& r, Pos from, Pos* p) {
  Pos pos = from;
  Pos off = 0;
  for (int i = 0; i < r.ncigar; ++i) {
    const int op = opOf(r.cigar[i]);
    const Pos len = lengthOf(r.cigar[i]);
    if (isMatchOp(op)) {
      if (*p < pos + len) return off + (*p - pos);
      pos += len;
      off += len;
    } else if (op == kCigarI) {
      if (*p == pos) return off;
      off += len;
    } else if (op == kCigarS) {
      off += len;
    } else if (op == kCigarD) {
      if (*p < pos + len) {
        *p = pos + len;
        return off;
      }
      pos += len;
    } else if (op == kCigarN) {
      if (*p < pos + len) return off;
      pos += len;
    }
  }
  return off;
}

// Read offset after the bases before reference position p, walking from
// position from. Insertions and soft clips sitting at p are included; a p
// inside a deletion or at its end moves back to the deletion's start.
Pos endOffset(const Read& r, Pos from, Pos* p) {
  Pos pos = from;
  Pos off = 0;
  for (int i = 0; i < r.ncigar; ++i) {
    const int op = opOf(r.cigar[i]);
    const Pos len = lengthOf(r.cigar[i]);
    if (isMatchOp(op)) {
      if (*p < pos + len) return off + (*p - pos);
      pos += len;
      off += len;
    } else if (op == kCigarI || op == kCigarS) {
      off += len;
    } else if (op == kCigarD) {
      if (*p <= pos + len) {
        *p = pos;
        return off;
      }
      pos += len;
    } else if (op == kCigarN) {
      if (*p < pos + len) return off;
      pos += len;
    }
  }
  return off;
}

// Reference position of read offset x, walking from position from: the base's
// own position, or where an insertion or soft clip sits. Deletions are passed
// over, except, with stopAtDeletion, one that begins exactly at x.
Pos positionOfOffset(const Read& r, Pos from, Pos x, bool stopAtDeletion) {
  Pos pos = from;
  Pos off = 0;
  for (int i = 0; i < r.ncigar; ++i) {
    const int op = opOf(r.cigar[i]);
    const Pos len = lengthOf(r.cigar[i]);
    if (isMatchOp(op)) {
      if (x < off + len) return pos + (x - off);
      pos += len;
      off += len;
    } else if (op == kCigarI || op == kCigarS) {
      if (x < off + len) return pos;
      off += len;
    } else if (op == kCigarD) {
      if (stopAtDeletion && off == x) return pos;
      pos += len;
    } else if (op == kCigarN) {
      pos += len;
    }
  }
  return pos;
}

// The reference frame of a read with its soft clips laid out beside the
// aligned part: [m, o) leading clip, [o, v) aligned, [v, l) trailing clip.
// (makeClip does without it for a plain read, nearly every read of a window.)
struct Frame {
  Pos m, o, v, l, n;

  Pos offsetOfStart(const Read& r, Pos* p) const {
    if (*p >= m && *p < o) return *p - m;
    if (*p >= v && *p < l) return n - (l - *p);
    return startOffset(r, o, p);
  }
  Pos offsetOfEnd(const Read& r, Pos* p) const {
    if (*p >= m && *p < o) return *p - m;
    if (*p >= v && *p < l) return n - (l - *p);
    return endOffset(r, o, p);
  }
  Pos positionOf(const Read& r, Pos x, bool stopAtDeletion) const {
    if (x + m <= o) return x + m;
    if (x >= n - (l - v)) return x + l - n;
    return positionOfOffset(r, o, x, stopAtDeletion);
  }
};

// A read's soft clips laid out beside its aligned part: m where the leading
// clip begins, l where the trailing one ends (hard clips passed over).
// Leading clipped bases that would lie before position 0 are cut off: m
// stops at 0 and trim, the bases cut from the read's front, rises to their
// count where that is more.
struct SoftClipFrame {
  Pos m, l, trim;
};
SoftClipFrame softClipFrame(const Read& r, Pos trim) {
  SoftClipFrame f{r.start, r.end, trim};
  int first = 0;
  for (; first < r.ncigar; ++first) {
    const int op = opOf(r.cigar[first]);
    if (op == kCigarH) continue;
    if (op != kCigarS) break;
    const Pos len = lengthOf(r.cigar[first]);
    if (len > f.m) {
      f.trim = std::max(f.trim, len - f.m);
      f.m = 0;
    } else {
      f.m -= len;
    }
  }
  for (int i = r.ncigar - 1; i >= first; --i) {
    const int op = opOf(r.cigar[i]);
    if (op == kCigarH) continue;
    if (op != kCigarS) break;
    f.l += lengthOf(r.cigar[i]);
  }
  return f;
}

// One match operation covering the read's n bases from start to end: no
// soft clips, and every offset inside lies at start + offset.
inline __attribute__((always_inline)) bool isPlain(const Read& r, Pos n) {
  constexpr uint32_t kMatchOps = 1u << kCigarM | 1u << kCigarEq | 1u << kCigarX;
  return r.ncigar == 1 && ((kMatchOps >> opOf(r.cigar[0])) & 1) != 0 && lengthOf(r.cigar[0]) == n &&
         static_cast<Pos>(r.end) - static_cast<Pos>(r.start) == n;
}

inline __attribute__((always_inline)) bool makeClip(Read* read, Pos begin, Pos end, uint8_t minQual, int flags,
                                                  ReadClip* out) {
  const Read& r = *read;
  const Pos n = r.len;
  if (n <= 0 || r.qual == nullptr) return false;

  // Quality trim: [e, f) from the first to the last good base.
  Pos e = 0;
  while (e < n && r.qual[e] < minQual) ++e;
  Pos f = n;
  while (f > 0 && r.qual[f - 1] < minQual) --f;
  if (e >= f) return false;

  const bool adapter = (flags & CLIP_ADAPTER) != 0;
  const bool pair = adapter && isForwardReversePair(r);
  if (isPlain(r, n)) {
    // Without soft clips the aligned part is the whole frame, and offset x
    // lies at start + x: only the adapter cut, the region and the quality
    // trim narrow the clip, and none leaves it empty unless soff >= eoff.
    const Pos start = r.start;
    Pos u = start;
    Pos t = r.end;
    if (pair && adapterCondition(r)) {
      if (isReverse(r)) {
        u = std::max(u, mateStartOf(r));
      } else {
        t = std::min(t, u + absolute(r.isize));
      }
    }
    const Pos soff = std::max(std::max(u, begin) - start, e);
    const Pos eoff = std::min(std::min(t, end) - start, f);
    if (soff >= eoff) return false;
    *out = ReadClip{read,
                    static_cast<int32_t>(soff),
                    static_cast<int32_t>(eoff),
                    static_cast<Locus>(start + soff),
                    static_cast<Locus>(start + eoff),
                    nullptr,
                    0,
                    0,
                    r.start,
                    r.end};
    return true;
  }

  // Soft-clip frame; clipped bases that would lie before position 0 are
  // trimmed.
  const SoftClipFrame clips = softClipFrame(r, e);
  Frame fr{clips.m, r.start, r.end, clips.l, n};
  e = clips.trim;
  if (f + fr.m < static_cast<Pos>(r.start)) {
    // Every good base lies in the leading soft clip.
    const Pos d = static_cast<Pos>(r.start) - fr.m - f;
    fr.m += d;
    fr.l += d;
    fr.o += d;
    fr.v += d;
  }

  // Reference span.
  const bool readsPastMate = pair && adapterCondition(r);
  bool alignedOnly;
  if (flags & CLIP_ALIGNED_ONLY) {
    alignedOnly = true;
  } else if (pair) {
    alignedOnly = adapter && !readsPastMate;
  } else {
    alignedOnly = adapter;
  }
  Pos u = alignedOnly ? fr.o : fr.m;
  Pos t = alignedOnly ? fr.v : fr.l;
  if (pair && adapter && readsPastMate) {
    if (isReverse(r)) {
      u = std::max(u, mateStartOf(r));
    } else {
      t = std::min(t, u + absolute(r.isize));
    }
  }

  // Region cut.
  Pos sloc = std::max(u, begin);
  Pos eloc = std::min(t, end);
  if (sloc >= eloc) return false;
  Pos soff = fr.offsetOfStart(r, &sloc);
  Pos eoff = fr.offsetOfEnd(r, &eloc);

  // Quality cut.
  if (soff < e) {
    soff = e;
    sloc = fr.positionOf(r, e, false);
    if (sloc >= eloc) return false;
  }
  if (eoff > f) {
    eoff = f;
    eloc = fr.positionOf(r, f, true);
  }
  if (soff >= eoff || sloc > eloc || soff < 0 || eoff > n || sloc < 0) return false;

  *out = ReadClip{read,
                  static_cast<int32_t>(soff),
                  static_cast<int32_t>(eoff),
                  static_cast<Locus>(sloc),
                  static_cast<Locus>(eloc),
                  nullptr,
                  0,
                  0,
                  static_cast<Locus>(fr.o),
                  static_cast<Locus>(fr.v)};
  return true;
}

bool makeRegionClip(Read* read, Pos begin, Pos end, ReadClip* out) {
  const Read& r = *read;
  Pos sloc = std::max(begin, static_cast<Pos>(r.start));
  Pos bound = std::min(end, static_cast<Pos>(r.end));
  if (sloc >= bound) return false;
  Pos soff = 0;
  if (sloc != static_cast<Pos>(r.start)) {
    soff = startOffset(r, r.start, &sloc);
    if (sloc >= bound) return false;
  }
  Pos eloc = bound;
  const Pos eoff = endOffset(r, r.start, &eloc);
  if (soff >= eoff || sloc > eloc || eoff > r.len) return false;
  *out = ReadClip{read,
                  static_cast<int32_t>(soff),
                  static_cast<int32_t>(eoff),
                  static_cast<Locus>(sloc),
                  static_cast<Locus>(eloc),
                  nullptr,
                  0,
                  0,
                  static_cast<Locus>(sloc),
                  static_cast<Locus>(eloc)};
  return true;
}

// The multiplier of the name hashes.
constexpr uint64_t kMix = 0x9e3779b97f4a7c15ull;

// A name of fewer than eight characters as one word.
uint64_t shortNameWord(const char* s, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w = w << 8 | static_cast<unsigned char>(s[i]);
  return w;
}

// A read name's hash, eight bytes at a time: names run to a few dozen
// characters, and a byte-serial hash spent more on them than the pairing
// it serves. The last word overlaps the one before it when the length is
// not a multiple of eight. It only groups equal names; nothing is ordered
// by it.
size_t nameHash(const char* s) {
  const size_t n = strlen(s);
  uint64_t h = n * kMix;
  auto add = [&h](uint64_t w) {
    h = (h ^ w) * kMix;
    h ^= h >> 32;
  };
  if (n < 8) {
    add(shortNameWord(s, n));
    return h;
  }
  uint64_t w;
  for (size_t i = 0; i + 8 < n; i += 8) {
    memcpy(&w, s + i, 8);
    add(w);
  }
  memcpy(&w, s + n - 8, 8);
  add(w);
  return h;
}

// A hash of a name's length and last eight bytes only. The names of one
// window nearly always differ there (they end in serial numbers or tile
// coordinates), and it costs a fraction of the whole name's; whoever groups
// by it must do with the whole hash where too many names share it.
uint32_t nameTailHash(const char* s) {
  const size_t n = strlen(s);
  uint64_t w;
  if (n >= 8)
    memcpy(&w, s + n - 8, 8);
  else
    w = shortNameWord(s, n);
  uint64_t h = (n * kMix ^ w) * kMix;
  return static_cast<uint32_t>(h ^ h >> 32);
}

struct NameHash {
  size_t operator()(const char* s) const { return nameHash(s); }
};
struct NameEqual {
  bool operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }
};
template <typename V>
using NameTable = std::unordered_map<const char*, V, NameHash, NameEqual>;

// Links clip j (seen first) with clip i, its mate, when their clips overlap.
void linkPair(ReadClip* j, ReadClip* i) {
  ReadClip* a = j;
  ReadClip* b = i;
  if (i->sloc < j->sloc) std::swap(a, b);
  if (!(b->sloc < a->eloc)) return;
  const Pos aLength = a->eoff - a->soff;
  Pos k;
  if (b->sloc == a->sloc) {
    k = 0;
  } else if (b->sloc <= a->alignStart) {
    k = static_cast<Pos>(b->sloc) - a->sloc;
  } else if (b->sloc < a->alignEnd) {
    Pos p = b->sloc;
    k = startOffset(*a->read, a->alignStart, &p) - a->soff;
  } else {
    k = aLength - (static_cast<Pos>(a->eloc) - b->sloc);
  }
  // Shared bases must lie inside both clips whatever the layout.
  k = std::min(std::max<Pos>(k, 0), aLength);
  const Pos shared = std::min(aLength - k, static_cast<Pos>(b->eoff - b->soff));
  a->mate = b;
  a->moff = static_cast<int32_t>(k);
  a->mlen = static_cast<int32_t>(shared);
  b->mate = a;
  b->moff = 0;
  b->mlen = static_cast<int32_t>(shared);
}

// The CIGAR walk of clipToRegion: reference position after count read
// bases from the read's start. D stops the walk when nothing is left to
// count, unless passDeletions.
Pos walkCount(const Read& r, Pos count, bool passDeletions) {
  Pos pos = r.start;
  for (int i = 0; i < r.ncigar; ++i) {
    const int op = opOf(r.cigar[i]);
    const Pos len = lengthOf(r.cigar[i]);
    if (isMatchOp(op)) {
      if (count < len) return pos + count;
      count -= len;
      pos += len;
    } else if (op == kCigarI || op == kCigarS) {
      if (count < len) return pos;
      count -= len;
    } else if (op == kCigarD) {
      if (!passDeletions && count == 0) return pos;
      pos += len;
    } else if (op == kCigarN) {
      pos += len;
    }
  }
  return pos + count;
}

// Read offset of reference position p, from the read's start; a p inside a
// deletion or skip gives the offset at the deletion.
Pos offsetOfPosition(const Read& r, Pos p) {
  Pos pos = r.start;
  Pos off = 0;
  for (int i = 0; i < r.ncigar; ++i) {
    const int op = opOf(r.cigar[i]);
    const Pos len = lengthOf(r.cigar[i]);
    if (isMatchOp(op)) {
      if (p - pos < len) return off + std::max<Pos>(p - pos, 0);
      off += len;
      pos += len;
    } else if (op == kCigarI || op == kCigarS) {
      off += len;
    } else if (op == kCigarD || op == kCigarN) {
      if (p < pos + len) return off;
      pos += len;
    }
  }
  return off;
}

// The first two keys of the clip order in one number: the start, then the
// strand (forward first). Most clips of a window differ here already, so a
// sort by it touches neither read records nor names for them.
uint64_t clipOrderKey(const ReadClip& c) {
  return static_cast<uint64_t>(c.sloc) << 1 | ((c.read->flag & kBamFReverse) != 0 ? 1 : 0);
}

// The first eight of the n bytes at s as a number that orders as strcmp
// orders them: big-endian, zeros after the end.
uint64_t nameWord(const char* s, size_t n) {
  uint64_t w = 0;
  if (n >= 8) {
    memcpy(&w, s, 8);
    return __builtin_bswap64(w);
  }
  for (size_t b = 0; b < 8; ++b) w = w << 8 | (b < n ? static_cast<unsigned char>(s[b]) : 0);
  return w;
}

// How many of the first n bytes of a and b agree, eight at a time.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the lowest differing byte is the first");
size_t sharedPrefix(const char* a, const char* b, size_t n) {
  size_t m = 0;
  for (; m + 8 <= n; m += 8) {
    uint64_t x, y;
    memcpy(&x, a + m, 8);
    memcpy(&y, b + m, 8);
    if (x != y) return m + static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;
  }
  if (m < n && n >= 8) {
    // The last eight bytes, overlapping those compared: the first that
    // differs lies at or after m.
    uint64_t x, y;
    memcpy(&x, a + n - 8, 8);
    memcpy(&y, b + n - 8, 8);
    return x != y ? n - 8 + static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8 : n;
  }
  while (m < n && a[m] == b[m]) ++m;
  return m;
}

// The rest of the clip order, for clips of equal keys: read name, flag, mapq,
// mate contig, mate start, insert size. Negative when a goes first, 0 when
// the two tie.
int compareClipTies(const Read& a, const Read& b) {
  const int byName = strcmp(a.name, b.name);
  if (byName != 0) return byName;
  if (a.flag != b.flag) return a.flag < b.flag ? -1 : 1;
  if (a.mapq != b.mapq) return a.mapq < b.mapq ? -1 : 1;
  if (a.mateTid != b.mateTid) return a.mateTid < b.mateTid ? -1 : 1;
  const int32_t mateStart = static_cast<int32_t>(a.mateStart);
  const int32_t otherMateStart = static_cast<int32_t>(b.mateStart);
  if (mateStart != otherMateStart) return mateStart < otherMateStart ? -1 : 1;
  if (a.isize != b.isize) return a.isize < b.isize ? -1 : 1;
  return 0;
}

}  // namespace

bool ReadClip::operator<(const ReadClip& b) const {
  const uint64_t key = clipOrderKey(*this), otherKey = clipOrderKey(b);
  if (key != otherKey) return key < otherKey;
  return compareClipTies(*read, *b.read) < 0;
}

const uint8_t* ReadClip::overlapAdjustedQuals(uint8_t* buffer) const {
  if (mate == nullptr) return read->qual + soff;
  memcpy(buffer, read->qual + soff, static_cast<size_t>(eoff - soff));
  // The shared bases of the two reads and their qualities in the copy.
  const char* mine = read->bases() + soff + moff;
  const char* theirs = mate->read->bases() + mate->soff + mate->moff;
  uint8_t* shared = buffer + moff;
  const int32_t n = mlen;
  int32_t i = 0;
#ifdef __SSE2__
  // Sixteen at a time: the capped quality kept where the bases agree, 0
  // where not.
  const __m128i cap = _mm_set1_epi8(20);
  for (; i + 16 <= n; i += 16) {
    __m128i* q = reinterpret_cast<__m128i*>(shared + i);
    const __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mine + i)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(theirs + i)));
    _mm_storeu_si128(q, _mm_and_si128(same, _mm_min_epu8(_mm_loadu_si128(q), cap)));
  }
#endif
  for (; i < n; ++i) shared[i] = mine[i] == theirs[i] ? std::min<uint8_t>(shared[i], 20) : 0;
  return buffer;
}

namespace {

// Per-thread scratch of the clip functions: kept between calls, but given
// back when a deep pile of reads made it larger than a usual window needs.
template <typename T>
void releaseLargeScratch(std::vector<T>& v, size_t keep) {
  if (v.capacity() > keep) std::vector<T>().swap(v);
}

// Parts of a run of one start and strand up to this many clips (a few dozen
// at a usual depth) are put in order by an insertion sort, longer ones (a
// deep pile's run at the window's begin) by a general sort.
constexpr ptrdiff_t kInsertionRun = 48;

// Puts clips in the order of ReadClip::operator<. Their keys are sorted
// instead of the clips, so that clips of different starts compare without
// touching their reads; clips that tie on every field keep the order they
// came in. Then the clips move along the cycles of the permutation, each once.
void sortClips(std::vector<ReadClip>* clips) {
  // A clip's key (clipOrderKey, later a word of its name) and its index
  // among the clips as they came.
  struct Rank {
    uint64_t key;
    uint32_t index;
  };
  // Per thread and reused: a window's clips cost no allocation here.
  static thread_local std::vector<Rank> ranks, reverseRun;
  const uint32_t n = static_cast<uint32_t>(clips->size());
  ReadClip* c = clips->data();
  ranks.resize(n);
  Rank* r = ranks.data();
  for (uint32_t i = 0; i < n; ++i) r[i] = {clipOrderKey(c[i]), i};
  // Reads come by start, so the starts are nearly in order already: the
  // clips of reads that begin before the window all start at its begin, and
  // soft clips move a few starts back. An insertion sort by start handles
  // that in about one comparison per clip; when the starts turn out to be far
  // from order, a general sort takes over. The strand is left to the runs of
  // one start: the clips at the window's begin come in both strands mixed,
  // and sorting them by strand here would move each reverse one past the
  // forward ones after it. Each run of one start (a few dozen at the
  // window's begin) is split by strand, forward first, in the order the
  // clips came, and each strand's part sorted by the rest of the order. Its
  // names share a prefix (instrument, run, flowcell: twenty bytes and more):
  // the part is sorted by the eight name bytes after the prefix all its
  // names share, in the key's place, and compares in full only where those
  // tie.
  const size_t budget = 4 * static_cast<size_t>(n) + 64;
  size_t moves = 0;
  // last: the greatest start so far, that of the clip before i.
  uint64_t last = n > 0 ? r[0].key >> 1 : 0;
  for (uint32_t i = 1; i < n; ++i) {
    const uint64_t start = r[i].key >> 1;
    if (start >= last) {
      last = start;
      continue;
    }
    const Rank x = r[i];
    uint32_t j = i;
    for (; j > 0 && start < (r[j - 1].key >> 1); --j) r[j] = r[j - 1];
    r[j] = x;
    moves += i - j;
    if (moves > budget) {
      std::sort(r, r + n, [](const Rank& a, const Rank& b) { return (a.key >> 1) < (b.key >> 1); });
      break;
    }
  }
  auto sortByName = [c](Rank* from, Rank* to) {
    // The key's place holds the name's length first.
    for (Rank* k = from; k < to; ++k) k->key = strlen(c[k->index].read->name);
    const char* first = c[from->index].read->name;
    size_t common = from->key;
    for (Rank* k = from + 1; k < to; ++k)
      common = sharedPrefix(first, c[k->index].read->name, std::min<size_t>(common, k->key));
    for (Rank* k = from; k < to; ++k) k->key = nameWord(c[k->index].read->name + common, k->key - common);
    auto before = [c](const Rank& a, const Rank& b) {
      if (a.key != b.key) return a.key < b.key;
      const int byTies = compareClipTies(*c[a.index].read, *c[b.index].read);
      return byTies != 0 ? byTies < 0 : a.index < b.index;
    };
    if (to - from > kInsertionRun) {
      std::sort(from, to, before);
      return;
    }
    for (Rank* k = from + 1; k < to; ++k) {
      const Rank x = *k;
      Rank* j = k;
      for (; j > from && before(x, j[-1]); --j) *j = j[-1];
      *j = x;
    }
  };
  // Runs of one start: each is found by its second clip. Its keys turn into
  // name words; last keeps the run's start for the clip after it.
  last = n > 0 ? r[0].key >> 1 : 0;
  for (uint32_t i = 1; i < n; ++i) {
    const uint64_t start = r[i].key >> 1;
    if (start != last) {
      last = start;
      continue;
    }
    const uint32_t first = i - 1;
    uint32_t j = i + 1;
    while (j < n && (r[j].key >> 1) == start) ++j;
    // Forward clips first, each strand in the order it came.
    reverseRun.clear();
    uint32_t w = first;
    for (uint32_t k = first; k < j; ++k) {
      if ((r[k].key & 1) != 0)
        reverseRun.push_back(r[k]);
      else
        r[w++] = r[k];
    }
    std::copy(reverseRun.begin(), reverseRun.end(), r + w);
    if (w - first > 1) sortByName(r + first, r + w);
    if (j - w > 1) sortByName(r + w, r + j);
    i = j - 1;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (r[i].index == i) continue;
    // Slot j takes the clip at r[j].index; a slot done points at itself.
    const ReadClip first = c[i];
    uint32_t j = i;
    for (;;) {
      const uint32_t from = r[j].index;
      r[j].index = j;
      if (from == i) {
        c[j] = first;
        break;
      }
      c[j] = c[from];
      j = from;
    }
  }
  releaseLargeScratch(ranks, 8192);
  releaseLargeScratch(reverseRun, 8192);
}

template <typename Reads>
void clipReads(Locus begin, Locus end, uint8_t minQual, const Reads& reads, std::vector<ReadClip>* clips, int flags) {
  clips->clear();
  clips->reserve(reads.size());
  ReadClip clip;
  // A pool thread clipping the reads of a window finds them cold, fetched
  // and decoded on the engine's thread: each read's record is asked for
  // eight reads ahead, its qualities and CIGAR four ahead, so that the
  // memory loads overlap instead of each read waiting for its own.
  constexpr int kRecordAhead = 8, kDataAhead = 4;
  auto record = reads.begin(), data = reads.begin();
  for (int k = 0; k < kRecordAhead && record != reads.end(); ++k, ++record) __builtin_prefetch(*record);
  for (int k = 0; k < kDataAhead && data != reads.end(); ++k, ++data) {
    __builtin_prefetch((*data)->qual);
    __builtin_prefetch((*data)->cigar);
  }
  for (Read* read : reads) {
    if (record != reads.end()) __builtin_prefetch(*record++);
    if (data != reads.end()) {
      const Read* r = *data++;
      if (r->qual && r->len > 0) {
        __builtin_prefetch(r->qual);
        __builtin_prefetch(r->qual + r->len - 1);
      }
      __builtin_prefetch(r->cigar);
    }
    if (makeClip(read, begin, end, minQual, flags, &clip)) clips->push_back(clip);
  }
  sortClips(clips);
}

}  // namespace

void makeReadClips(Locus begin, Locus end, uint8_t minQual, const std::list<Read*>& reads,
                   std::vector<ReadClip>* clips, int flags) {
  clipReads(begin, end, minQual, reads, clips, flags);
}

void makeReadClips(Locus begin, Locus end, uint8_t minQual, const std::vector<Read*>& reads,
                   std::vector<ReadClip>* clips, int flags) {
  clipReads(begin, end, minQual, reads, clips, flags);
}

void makeRegionReadClips(Locus begin, Locus end, const std::list<Read*>& reads, std::vector<ReadClip>* clips,
                         std::vector<int32_t>* mates) {
  clips->clear();
  mates->clear();
  clips->reserve(reads.size());
  ReadClip clip;
  for (Read* read : reads) {
    if (makeRegionClip(read, begin, end, &clip)) clips->push_back(clip);
  }
  sortClips(clips);
  mates->assign(clips->size(), -1);
  NameTable<int32_t> firstSeen;
  for (size_t k = 0; k < clips->size(); ++k) {
    auto inserted = firstSeen.emplace((*clips)[k].read->name, static_cast<int32_t>(k));
    if (inserted.second) continue;
    const int32_t j = inserted.first->second;
    (*mates)[k] = j;
    (*mates)[j] = static_cast<int32_t>(k);
  }
}

namespace {

// The pairs of clips (first seen, partner) that linkOverlappingMates links,
// found with hash. False when hash gave more than falseLimit clips the hash
// of another name (pairs then incomplete).
bool pairWaitingClips(const std::vector<ReadClip>& clips, uint32_t (*hash)(const char*), size_t falseLimit,
                      std::vector<std::pair<int32_t, int32_t>>* pairs) {
  // The clips whose mate may overlap them pair up by name in the order of
  // clips: of the clips of one name, the first with the second, the third
  // with the fourth, the earlier one as the one seen first. An open-addressed
  // table of names (twice as many slots as clips, so probes stay short) keeps
  // for each name the clip still waiting for its partner. The table is per
  // thread and reused, its slots valid when they carry the current call's
  // stamp: a region's clips cost neither allocation nor clearing here.
  struct Slot {
    const char* name;
    uint32_t hash;
    int32_t waiting;  // index of the clip waiting for a partner, or -1
    uint32_t stamp;
  };
  static thread_local std::vector<Slot> table;
  static thread_local uint32_t stamp = 0;
  pairs->clear();
  const size_t n = clips.size();
  size_t size = 16;
  while (size < 2 * n) size *= 2;
  if (table.size() < size || ++stamp == 0) {
    table.assign(std::max(size, table.size()), Slot{nullptr, 0, -1, 0});
    stamp = 1;
  }
  const size_t mask = size - 1;
  size_t falseMatches = 0;
  bool complete = true;
  for (size_t i = 0; i < n && complete; ++i) {
    const Read& r = *clips[i].read;
    if (!hasMateStart(r) || !(r.mateStart < clips[i].eloc)) continue;
    const uint32_t h = hash(r.name);
    size_t k = h & mask;
    while (table[k].stamp == stamp && (table[k].hash != h || strcmp(table[k].name, r.name) != 0)) {
      if (table[k].hash == h && ++falseMatches > falseLimit) complete = false;
      k = (k + 1) & mask;
    }
    Slot& slot = table[k];
    if (slot.stamp != stamp) {
      slot = {r.name, h, static_cast<int32_t>(i), stamp};
    } else if (slot.waiting < 0) {
      slot.waiting = static_cast<int32_t>(i);
    } else {
      pairs->emplace_back(slot.waiting, static_cast<int32_t>(i));
      slot.waiting = -1;
    }
  }
  releaseLargeScratch(table, 16384);
  return complete;
}

uint32_t wholeNameHash(const char* s) { return static_cast<uint32_t>(nameHash(s)); }

}  // namespace

void linkOverlappingMates(std::vector<ReadClip>* clips) {
  // Names are told apart by their tails first; where many names of the
  // window share length and tail, the whole names are hashed instead.
  static thread_local std::vector<std::pair<int32_t, int32_t>> pairs;
  if (!pairWaitingClips(*clips, nameTailHash, clips->size() / 8 + 8, &pairs))
    pairWaitingClips(*clips, wholeNameHash, SIZE_MAX, &pairs);
  ReadClip* c = clips->data();
  for (const auto& p : pairs) linkPair(c + p.first, c + p.second);
  releaseLargeScratch(pairs, 4096);
}

bool clipToRegion(Read* read, Locus begin, Locus end, Locus centre, int margin, uint8_t threshold,
                  ReadClip* out) {
  const Read& r = *read;
  const Pos B = begin;
  const Pos E = end;
  const Pos C = centre;
  const Pos W = margin;

  // 1. Frame.
  const SoftClipFrame clips = softClipFrame(r, 0);
  Pos m = clips.m;
  Pos g = clips.trim;
  Pos l = clips.l;
  Pos o = r.start;
  Pos v = r.end;
  Pos n = r.len;
  if (n <= 0 || r.qual == nullptr) return false;

  // 2. Adapter cut.
  if (isForwardReversePair(r)) {
    if (!isReverse(r)) {
      if (static_cast<Pos>(r.start) <= mateStartOf(r) + r.isize) {
        v = std::min<Pos>(r.end, r.start + absolute(r.isize));
        if (v < static_cast<Pos>(r.end)) {
          n -= l - v;
          l = v;
        }
      }
    } else if (mateStartOf(r) + 1 < static_cast<Pos>(r.end)) {
      o = std::max<Pos>(r.start, mateStartOf(r));
      if (mateStartOf(r) > static_cast<Pos>(r.start)) {
        g += o - m;
        m = o;
      }
    }
  }

  // 3. Window end.
  if (m + 1 < E && E < m + (n - g)) {
    const Pos newN = g + (E - m);
    if (o + m < B + E) {
      if (newN > n - (l - v)) {
        l -= n - newN;
      } else {
        l = v = walkCount(r, newN, false);
      }
    } else {
      l = v = E;
    }
    n = newN;
  }

  // 4. Window begin.
  if (m + 1 < B && B < l) {
    if (B < o) {
      g += B - m;
      m = B;
    } else {
      if (B >= v) return false;
      o = m = B;
      g = offsetOfPosition(r, B);
    }
  }

  // 5. Quality trim inside [g, n): bases of quality at most the threshold go.
  Pos s = g;
  while (s < n && r.qual[s] <= threshold) ++s;
  Pos t = n;
  while (t > g && r.qual[t - 1] <= threshold) --t;
  if (s >= n || t <= s) return false;

  // 6. Positions of the first kept base.
  Pos ps, pa;
  if (s - g < o - m) {
    ps = m + (s - g);
    pa = o;
  } else if (s < n - (l - v)) {
    ps = pa = walkCount(r, s, true);
  } else {
    ps = pa = l - (n - s);
  }

  // 7. Positions after the last kept base.
  Pos pe, qe;
  if (t - s > pa - ps) {
    if (t > n - (l - v)) {
      pe = l - (n - t);
      qe = v;
    } else {
      pe = qe = walkCount(r, t, false);
    }
  } else {
    pe = qe = ps + (t - s);
  }
  if (qe <= pa) pa = qe = pe;

  // 8. Near the centre the clip keeps its soft-clipped frame; away from it
  // only the aligned range.
  Pos rangeBegin = ps;
  Pos rangeEnd = pe;
  const bool startNearCentre = pa >= C - W && pa <= C + 1;
  const bool endNearCentre = qe > C && qe <= C + W + 1;
  if (!startNearCentre && !endNearCentre) {
    rangeBegin = pa;
    rangeEnd = qe;
    s += pa - ps;
    t += qe - pe;
  }

  // 9. Widen by the margin, and by insertions at the read's ends.
  if (!(s < t)) return false;
  const Pos w = (W < 0 ? -W : W);
  Pos sloc = std::max<Pos>(rangeBegin - w, 0);
  if (ps == static_cast<Pos>(r.start) && r.ncigar > 0 && opOf(r.cigar[0]) == kCigarI) {
    sloc = std::max<Pos>(sloc - lengthOf(r.cigar[0]), 0);
  }
  Pos eloc = rangeEnd + w;
  if (pe == static_cast<Pos>(r.end) && r.ncigar > 0 && opOf(r.cigar[r.ncigar - 1]) == kCigarI) {
    eloc += lengthOf(r.cigar[r.ncigar - 1]);
  }
  if (s < 0 || t > r.len) return false;
  *out = ReadClip{read,
                  static_cast<int32_t>(s),
                  static_cast<int32_t>(t),
                  static_cast<Locus>(sloc),
                  static_cast<Locus>(std::min<Pos>(eloc, UINT32_MAX)),
                  nullptr,
                  0,
                  0,
                  static_cast<Locus>(o),
                  static_cast<Locus>(v)};
  return true;
}

void moveMatePairs(std::list<Read*>* reads, std::list<Read*>* pairs, uint32_t mask) {
  NameTable<std::list<Read*>::iterator> waiting;
  for (auto it = reads->begin(); it != reads->end();) {
    auto next = std::next(it);
    Read* read = *it;
    if ((read->flag & kBamFPaired) != 0 && !read->isMasked(mask)) {
      auto inserted = waiting.emplace(read->name, it);
      if (!inserted.second) {
        auto mate = inserted.first->second;
        waiting.erase(inserted.first);
        pairs->splice(pairs->end(), *reads, mate);
        pairs->splice(pairs->end(), *reads, it);
      }
    }
    it = next;
  }
}

void moveMatePairs(std::list<Read*>* reads, std::list<Read*>* pairs) {
  NameTable<std::list<Read*>::iterator> waiting;
  for (auto it = reads->begin(); it != reads->end();) {
    auto next = std::next(it);
    Read* read = *it;
    if ((read->flag & kBamFPaired) != 0) {
      auto inserted = waiting.emplace(read->name, it);
      if (!inserted.second) {
        auto mate = inserted.first->second;
        if (read->start < (*mate)->end) {
          waiting.erase(inserted.first);
          pairs->splice(pairs->end(), *reads, mate);
          pairs->splice(pairs->end(), *reads, it);
        } else {
          // Keyed by the remembered read's name: re-key on this one.
          waiting.erase(inserted.first);
          waiting.emplace(read->name, it);
        }
      }
    }
    it = next;
  }
}

void moveOverlappingMatePairs(std::list<Read*>* reads, std::list<Read*>* pairs) {
  NameTable<std::list<Read*>::iterator> waiting;
  for (auto it = reads->begin(); it != reads->end();) {
    auto next = std::next(it);
    Read* read = *it;
    if (hasMateStart(*read) && read->mateStart < read->end) {
      auto inserted = waiting.emplace(read->name, it);
      if (!inserted.second) {
        auto mate = inserted.first->second;
        waiting.erase(inserted.first);
        pairs->splice(pairs->end(), *reads, mate);
        pairs->splice(pairs->end(), *reads, it);
      }
    }
    it = next;
  }
}
