#include "readdata/cram/Rans.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kLower = 1u << 23;  // renormalisation bound
constexpr int kScaleBits = 12;
constexpr uint32_t kTotal = 1u << kScaleBits;  // 4096
constexpr uint32_t kTableBound = 257 * 257 * 3;
constexpr size_t kPrefix = 9;

inline void putLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t getLE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// ---------------------------------------------------------------------------
// Encoding

// One symbol's encoding step, x' = (x / freq) * total + x % freq + start,
// done without a division: x / freq is the high half of x times a rounded-up
// reciprocal of freq, shifted, which is exact for every 32-bit x. With q
// that quotient, x' = x + bias + q * (total - freq) where bias is start
// (freq 1 takes the reciprocal 2^32 - 1, giving q = x - 1, and bias
// start + total - 1 to match).
struct EncSymbol {
  uint32_t xMax;      // renormalise while x is at or above this
  uint32_t rcpFreq;
  uint32_t bias;
  uint16_t cmplFreq;  // total - freq
  uint16_t rcpShift;

  void init(uint32_t start, uint32_t freq) {
    xMax = ((kLower >> kScaleBits) << 8) * freq;
    cmplFreq = static_cast<uint16_t>(kTotal - freq);
    if (freq < 2) {
      rcpFreq = ~0u;
      rcpShift = 0;
      bias = start + kTotal - 1;
    } else {
      uint32_t shift = 0;
      while (freq > (1u << shift)) ++shift;
      rcpFreq = static_cast<uint32_t>(((static_cast<uint64_t>(1) << (shift + 31)) + freq - 1) / freq);
      rcpShift = static_cast<uint16_t>(shift - 1);
      bias = start;
    }
  }
};

// Writes backwards from ptr towards limit. Each symbol puts at most two
// renormalisation bytes (x stays below 2^31 and xMax is at least 2^19), so
// room() is asked once per group of four symbols and put() itself never
// checks; ok turns false instead of passing limit (the output bound makes
// that impossible for tables scaled here, but the encoder never trusts it).
struct RevWriter {
  static constexpr ptrdiff_t kGroupBytes = 8;

  unsigned char* ptr;
  unsigned char* limit;
  bool ok = true;

  // Room for a group of four symbols; false (and ok false) without it.
  inline bool room() {
    if (ptr - limit >= kGroupBytes) return true;
    ok = false;
    return false;
  }

  // The first byte without a branch (whether it goes out is data, not a
  // pattern): it is stored either way and kept by moving ptr only when it
  // counts. A second byte is rare (frequencies below 16).
  inline void put(uint32_t& x, const EncSymbol& sym) {
    const uint32_t xMax = sym.xMax;
    const uint32_t out = x >= xMax;
    ptr[-1] = static_cast<unsigned char>(x);
    ptr -= out;
    x >>= out << 3;
    if (x >= xMax) {
      *--ptr = static_cast<unsigned char>(x);
      x >>= 8;
    }
    const uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(x) * sym.rcpFreq) >> 32) >> sym.rcpShift;
    x += sym.bias + q * sym.cmplFreq;
  }

  void flush(uint32_t x) {
    if (ptr - limit < 4) {
      ok = false;
      return;
    }
    ptr -= 4;
    putLE32(ptr, x);
  }
};

void writeFreq(unsigned char*& cp, uint32_t f) {
  if (f < 128) {
    *cp++ = static_cast<unsigned char>(f);
  } else {
    *cp++ = static_cast<unsigned char>(0x80 | (f >> 8));
    *cp++ = static_cast<unsigned char>(f & 0xff);
  }
}

// Writes the symbol byte of entry j (present[j] non-zero) and, when entry
// j - 1 exists too, the count of entries that follow without gap; inside
// such a run nothing is written.
void writeEntryHead(unsigned char*& cp, const uint32_t* present, int j, int& rle) {
  if (rle) {
    --rle;
    return;
  }
  *cp++ = static_cast<unsigned char>(j);
  if (j > 0 && present[j - 1]) {
    int r = j + 1;
    while (r < 256 && present[r]) ++r;
    rle = r - (j + 1);
    *cp++ = static_cast<unsigned char>(rle);
  }
}

// Writes one order-0 style table of the non-zero frequencies in F, with the
// run shortcut, and its 0 terminator.
void writeTable(unsigned char*& cp, const uint32_t* F) {
  int rle = 0;
  for (int j = 0; j < 256; ++j) {
    if (!F[j]) continue;
    writeEntryHead(cp, F, j, rle);
    writeFreq(cp, F[j]);
  }
  *cp++ = 0;
}

// The most frequent symbol, the smallest among equals.
int mostFrequent(const uint32_t* counts) {
  int m = 0;
  for (int j = 1; j < 256; ++j)
    if (counts[j] > counts[m]) m = j;
  return m;
}

unsigned char* finish(unsigned char* out, unsigned char* tableEnd, RevWriter& w, unsigned char* end, int order,
                      uint32_t n, uint32_t* outSize) {
  if (!w.ok) {
    free(out);
    return nullptr;
  }
  size_t body = static_cast<size_t>(end - w.ptr);
  memmove(tableEnd, w.ptr, body);
  size_t total = static_cast<size_t>(tableEnd - out) + body;
  out[0] = static_cast<unsigned char>(order);
  putLE32(out + 1, static_cast<uint32_t>(total - kPrefix));
  putLE32(out + 5, n);
  *outSize = static_cast<uint32_t>(total);
  return out;
}

size_t outputBound(uint32_t n) { return static_cast<size_t>(1.05 * n) + kTableBound + kPrefix + 64; }

}  // namespace

unsigned char* rans_compress_O0(const unsigned char* in, uint32_t n, uint32_t* outSize) {
  if (n == 0) return nullptr;
  const size_t bound = outputBound(n);
  unsigned char* out = static_cast<unsigned char*>(malloc(bound));
  if (!out) return nullptr;

  // Four tables by position, so that a run of one byte does not make each
  // count wait for the one before.
  uint32_t part[4][256] = {};
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++part[0][in[i]];
    ++part[1][in[i + 1]];
    ++part[2][in[i + 2]];
    ++part[3][in[i + 3]];
  }
  for (; i < n; ++i) ++part[0][in[i]];
  uint32_t counts[256];
  for (int j = 0; j < 256; ++j) counts[j] = part[0][j] + part[1][j] + part[2][j] + part[3][j];
  const uint64_t t = (static_cast<uint64_t>(kTotal) << 31) / n + (static_cast<uint64_t>(1) << 30) / n;
  uint32_t F[256] = {0};
  int64_t sum = 0;
  for (int j = 0; j < 256; ++j) {
    if (!counts[j]) continue;
    uint32_t f = static_cast<uint32_t>((counts[j] * t) >> 31);
    F[j] = f ? f : 1;
    sum += F[j];
  }
  const int m = mostFrequent(counts);
  F[m] = static_cast<uint32_t>(static_cast<int64_t>(F[m]) + (static_cast<int64_t>(kTotal) - 1 - sum));

  EncSymbol S[256];
  uint32_t x = 0;
  for (int j = 0; j < 256; ++j) {
    if (F[j]) S[j].init(x, F[j]);
    x += F[j];
  }

  unsigned char* cp = out + kPrefix;
  writeTable(cp, F);

  unsigned char* end = out + bound;
  RevWriter w{end, cp};
  uint32_t R[4] = {kLower, kLower, kLower, kLower};
  const uint32_t rem = n & 3, base = n - rem;
  if (w.room()) {
    switch (rem) {
      case 3: w.put(R[2], S[in[base + 2]]); [[fallthrough]];
      case 2: w.put(R[1], S[in[base + 1]]); [[fallthrough]];
      case 1: w.put(R[0], S[in[base]]); [[fallthrough]];
      default: break;
    }
  }
  for (uint32_t k = base; k > 0 && w.room(); k -= 4) {
    w.put(R[3], S[in[k - 1]]);
    w.put(R[2], S[in[k - 2]]);
    w.put(R[1], S[in[k - 3]]);
    w.put(R[0], S[in[k - 4]]);
  }
  for (int k = 3; k >= 0; --k) w.flush(R[k]);
  return finish(out, cp, w, end, 0, n, outSize);
}

unsigned char* rans_compress_O1(const unsigned char* in, uint32_t n, uint32_t* outSize) {
  if (n < 4) return rans_compress_O0(in, n, outSize);
  const size_t bound = outputBound(n);
  unsigned char* out = static_cast<unsigned char*>(malloc(bound));
  if (!out) return nullptr;
  // counts[ctx][sym], then scaled in place to frequencies, and odd, the
  // counts of the pairs that end at odd positions (two tables, so that a run
  // of one byte does not make each count wait for the one before); the
  // encoding steps in syms. All three are the thread's own, reused (order 1
  // is compressed often): the tables are left zeroed.
  struct Tables {
    std::unique_ptr<uint32_t[]> counts{new (std::nothrow) uint32_t[256 * 256]()};
    std::unique_ptr<uint32_t[]> odd{new (std::nothrow) uint32_t[256 * 256]()};
    std::unique_ptr<EncSymbol[]> syms{new (std::nothrow) EncSymbol[256 * 256]};
  };
  static thread_local Tables tables;
  uint32_t* const counts = tables.counts.get();
  uint32_t* const odd = tables.odd.get();
  EncSymbol* const syms = tables.syms.get();
  if (!counts || !odd || !syms) {
    free(out);
    return nullptr;
  }
  const uint32_t q = n >> 2;
  {
    unsigned prev = in[0];
    ++counts[prev];
    const unsigned char* p = in + 1;
    const unsigned char* const pairsEnd = in + 1 + ((n - 1) & ~1u);
    for (; p != pairsEnd; p += 2) {
      const unsigned a = p[0], b = p[1];
      ++odd[prev * 256 + a];
      ++counts[a * 256 + b];
      prev = b;
    }
    if (p != in + n) ++odd[prev * 256 + *p];
    ++counts[in[q]];
    ++counts[in[2 * q]];
    ++counts[in[3 * q]];
  }
  uint32_t present[256] = {0};  // contexts in use, for the table
  for (int c = 0; c < 256; ++c) {
    uint32_t* row = counts + c * 256;
    uint32_t* oddRow = odd + c * 256;
    uint64_t total = 0;
    for (int j = 0; j < 256; ++j) {
      row[j] += oddRow[j];
      oddRow[j] = 0;
      total += row[j];
    }
    if (!total) continue;
    present[c] = 1;
    const int m = mostFrequent(row);
    const double p = static_cast<double>(kTotal) / static_cast<double>(total);
    int64_t sum = 0;
    for (int j = 0; j < 256; ++j) {
      if (!row[j]) continue;
      uint32_t f = static_cast<uint32_t>(row[j] * p);
      row[j] = f ? f : 1;
      sum += row[j];
    }
    row[m] = static_cast<uint32_t>(static_cast<int64_t>(row[m]) + (static_cast<int64_t>(kTotal) - 1 - sum));
    uint32_t x = 0;
    for (int j = 0; j < 256; ++j) {
      if (row[j]) syms[c * 256 + j].init(x, row[j]);
      x += row[j];
    }
  }

  unsigned char* cp = out + kPrefix;
  {
    int rle = 0;
    for (int c = 0; c < 256; ++c) {
      if (!present[c]) continue;
      writeEntryHead(cp, present, c, rle);
      writeTable(cp, counts + c * 256);
      memset(counts + c * 256, 0, 256 * sizeof(uint32_t));
    }
    *cp++ = 0;
  }

  const EncSymbol* S = syms;
  auto put = [&](RevWriter& w, uint32_t& x, unsigned ctx, unsigned sym) { w.put(x, S[ctx * 256 + sym]); };
  unsigned char* end = out + bound;
  RevWriter w{end, cp};
  uint32_t R[4] = {kLower, kLower, kLower, kLower};
  int64_t i0 = static_cast<int64_t>(q) - 2, i1 = 2 * static_cast<int64_t>(q) - 2;
  int64_t i2 = 3 * static_cast<int64_t>(q) - 2, i3;
  unsigned l0 = in[i0 + 1], l1 = in[i1 + 1], l2 = in[i2 + 1], l3 = in[n - 1];
  for (i3 = static_cast<int64_t>(n) - 2; i3 > 4 * static_cast<int64_t>(q) - 2 && w.room(); --i3) {
    unsigned c3 = in[i3];
    put(w, R[3], c3, l3);
    l3 = c3;
  }
  for (; i0 >= 0 && w.ok && w.room(); --i0, --i1, --i2, --i3) {
    unsigned c0 = in[i0], c1 = in[i1], c2 = in[i2], c3 = in[i3];
    put(w, R[3], c3, l3);
    put(w, R[2], c2, l2);
    put(w, R[1], c1, l1);
    put(w, R[0], c0, l0);
    l0 = c0;
    l1 = c1;
    l2 = c2;
    l3 = c3;
  }
  if (w.ok && w.room()) {
    put(w, R[3], 0, l3);
    put(w, R[2], 0, l2);
    put(w, R[1], 0, l1);
    put(w, R[0], 0, l0);
  }
  for (int k = 3; k >= 0; --k) w.flush(R[k]);
  return finish(out, cp, w, end, 1, n, outSize);
}

unsigned char* rans_compress(const unsigned char* in, uint32_t n, uint32_t* outSize, int order) {
  return order == 0 ? rans_compress_O0(in, n, outSize) : rans_compress_O1(in, n, outSize);
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

// Bounds-checked reading of the table and states.
struct Reader {
  const unsigned char* cp;
  const unsigned char* end;
  bool ok = true;

  int byte() {
    if (cp >= end) {
      ok = false;
      return 0;
    }
    return *cp++;
  }
  // Next byte without taking it; -1 at the end.
  int peek() const { return cp < end ? *cp : -1; }
};

// One context's decoding table: frequency and start per symbol, the symbol
// of every slot below the total.
struct Context {
  uint16_t freq[256];
  uint16_t start[256];
  uint32_t total;
  uint8_t slot[kTotal];
};

// Reads one order-0 style table into ctx. zeroMeans4096: order-1 rule.
bool readTable(Reader& r, Context& ctx, bool zeroMeans4096, uint32_t limit) {
  memset(ctx.freq, 0, sizeof(ctx.freq));
  memset(ctx.start, 0, sizeof(ctx.start));
  ctx.total = 0;
  int rle = 0;
  int j = r.byte();
  uint32_t x = 0;
  do {
    if (!r.ok) return false;
    uint32_t f = static_cast<uint32_t>(r.byte());
    if (f >= 128) f = ((f & 0x7f) << 8) | static_cast<uint32_t>(r.byte());
    if (!r.ok) return false;
    if (f == 0 && zeroMeans4096) f = kTotal;
    if (x + f > limit) return false;
    ctx.freq[j] = static_cast<uint16_t>(f);
    ctx.start[j] = static_cast<uint16_t>(x);
    memset(ctx.slot + x, j, f);
    x += f;
    if (!rle && j + 1 == r.peek()) {
      j = r.byte();
      rle = r.byte();
    } else if (rle) {
      --rle;
      if (++j > 255) return false;
    } else {
      j = r.byte();
    }
  } while (j);
  if (!r.ok) return false;
  ctx.total = x;
  return true;
}

// Validates the prefix; the stored decoded size, or -1.
int64_t checkPrefix(const unsigned char* in, uint32_t n, int order, uint32_t expected) {
  if (n < kPrefix) return -1;
  if (in[0] != order) return -1;
  uint32_t stored = getLE32(in + 1);
  if (static_cast<uint64_t>(stored) + kPrefix != n) return -1;
  uint32_t outLen = getLE32(in + 5);
  if (expected == kRansAnySize) {
    if (outLen > kRansMaxDecodedSize) return -1;
  } else if (outLen != expected) {
    return -1;
  }
  return outLen;
}

inline bool renorm(uint32_t& x, const unsigned char*& cp, const unsigned char* end) {
  while (x < kLower) {
    if (cp >= end) return false;
    x = (x << 8) | *cp++;
  }
  return true;
}

// Renormalisation when at least 2 bytes are certain to remain (a decode step
// leaves x >= 2^11, so two bytes always reach the bound).
inline void renormFast(uint32_t& x, const unsigned char*& cp) {
  if (x < kLower) {
    x = (x << 8) | *cp++;
    if (x < kLower) x = (x << 8) | *cp++;
  }
}

inline bool decodeStep(const Context& ctx, uint32_t& x, uint8_t& sym) {
  const uint32_t m = x & (kTotal - 1);
  if (m >= ctx.total) return false;
  const uint8_t s = ctx.slot[m];
  x = ctx.freq[s] * (x >> kScaleBits) + m - ctx.start[s];
  sym = s;
  return true;
}

bool readStates(Reader& r, uint32_t* R) {
  if (r.end - r.cp < 16) return false;
  for (int k = 0; k < 4; ++k) {
    R[k] = getLE32(r.cp);
    r.cp += 4;
  }
  return true;
}

}  // namespace

unsigned char* rans_uncompress_O0(const unsigned char* in, uint32_t n, uint32_t* outSize, uint32_t expected) {
  int64_t outLen = checkPrefix(in, n, 0, expected);
  if (outLen < 0) return nullptr;
  Reader r{in + kPrefix, in + n};
  std::unique_ptr<Context> ctx(new (std::nothrow) Context);
  if (!ctx) return nullptr;
  if (!readTable(r, *ctx, false, kTotal - 1)) return nullptr;
  uint32_t R[4];
  if (!readStates(r, R)) return nullptr;
  unsigned char* out = static_cast<unsigned char*>(malloc(outLen ? static_cast<size_t>(outLen) : 1));
  if (!out) return nullptr;
  const unsigned char* cp = r.cp;
  const unsigned char* end = r.end;
  const uint32_t len = static_cast<uint32_t>(outLen);
  const uint32_t base = len & ~3u;
  const Context& c = *ctx;
  bool ok = true;
  uint32_t i = 0;
  for (; i < base && ok; i += 4) {
    uint8_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    ok = decodeStep(c, R[0], s0) & decodeStep(c, R[1], s1) & decodeStep(c, R[2], s2) & decodeStep(c, R[3], s3);
    out[i] = s0;
    out[i + 1] = s1;
    out[i + 2] = s2;
    out[i + 3] = s3;
    if (end - cp >= 8) {
      renormFast(R[0], cp);
      renormFast(R[1], cp);
      renormFast(R[2], cp);
      renormFast(R[3], cp);
    } else {
      ok = ok && renorm(R[0], cp, end) && renorm(R[1], cp, end) && renorm(R[2], cp, end) && renorm(R[3], cp, end);
    }
  }
  for (uint32_t k = 0; ok && i + k < len; ++k) {
    uint8_t s = 0;
    ok = decodeStep(c, R[k], s) && renorm(R[k], cp, end);
    out[i + k] = s;
  }
  if (!ok) {
    free(out);
    return nullptr;
  }
  *outSize = len;
  return out;
}

unsigned char* rans_uncompress_O1(const unsigned char* in, uint32_t n, uint32_t* outSize, uint32_t expected) {
  int64_t outLen = checkPrefix(in, n, 1, expected);
  if (outLen < 0) return nullptr;
  Reader r{in + kPrefix, in + n};
  // Tables for the contexts in use only; the rest keep total 0, so a symbol
  // in an unknown context fails.
  std::unique_ptr<Context[]> ctx(new (std::nothrow) Context[256]);
  if (!ctx) return nullptr;
  for (int c = 0; c < 256; ++c) ctx[c].total = 0;
  int rle = 0;
  int i = r.byte();
  do {
    if (!r.ok) return nullptr;
    if (!readTable(r, ctx[i], true, kTotal)) return nullptr;
    if (!rle && i + 1 == r.peek()) {
      i = r.byte();
      rle = r.byte();
    } else if (rle) {
      --rle;
      if (++i > 255) return nullptr;
    } else {
      i = r.byte();
    }
  } while (i);
  if (!r.ok) return nullptr;
  uint32_t R[4];
  if (!readStates(r, R)) return nullptr;
  unsigned char* out = static_cast<unsigned char*>(malloc(outLen ? static_cast<size_t>(outLen) : 1));
  if (!out) return nullptr;
  const unsigned char* cp = r.cp;
  const unsigned char* end = r.end;
  const uint32_t len = static_cast<uint32_t>(outLen);
  const uint32_t q = len >> 2;
  uint8_t l0 = 0, l1 = 0, l2 = 0, l3 = 0;
  bool ok = true;
  for (uint32_t k = 0; k < q && ok; ++k) {
    uint8_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    ok = decodeStep(ctx[l0], R[0], c0) & decodeStep(ctx[l1], R[1], c1) & decodeStep(ctx[l2], R[2], c2) &
         decodeStep(ctx[l3], R[3], c3);
    out[k] = c0;
    out[k + q] = c1;
    out[k + 2 * q] = c2;
    out[k + 3 * q] = c3;
    if (end - cp >= 8) {
      renormFast(R[0], cp);
      renormFast(R[1], cp);
      renormFast(R[2], cp);
      renormFast(R[3], cp);
    } else {
      ok = ok && renorm(R[0], cp, end) && renorm(R[1], cp, end) && renorm(R[2], cp, end) && renorm(R[3], cp, end);
    }
    l0 = c0;
    l1 = c1;
    l2 = c2;
    l3 = c3;
  }
  for (uint32_t k = 4 * q; ok && k < len; ++k) {
    uint8_t c3 = 0;
    ok = decodeStep(ctx[l3], R[3], c3) && renorm(R[3], cp, end);
    out[k] = c3;
    l3 = c3;
  }
  if (!ok) {
    free(out);
    return nullptr;
  }
  *outSize = len;
  return out;
}

unsigned char* rans_uncompress(const unsigned char* in, uint32_t n, uint32_t* outSize, uint32_t expected) {
  if (!in || n < 1) return nullptr;
  return in[0] ? rans_uncompress_O1(in, n, outSize, expected) : rans_uncompress_O0(in, n, outSize, expected);
}
