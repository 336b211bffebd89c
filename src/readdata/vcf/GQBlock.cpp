#include "readdata/vcf/GQBlock.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Longest block a "#FGQB" line may carry: beyond every indexable contig, and
// small enough that a corrupt length cannot ask for gigabytes.
constexpr int64_t kMaxBlockLength = int64_t{1} << 29;

int readByte(IOHandle* in) {
  unsigned char b;
  return in->read(&b, 1) == 1 ? b : -1;
}

// Reads an optionally signed decimal integer byte by byte; c is the
// look-ahead (0: none yet, -1: end of input) and holds the byte after the
// number on return. Digits saturate instead of wrapping.
int64_t readLong(IOHandle* in, int& c, bool& digits) {
  if (c == 0) c = readByte(in);
  int64_t sign = 1;
  if (c == '-' || c == '+' || c == 0) {
    if (c == '-') sign = -1;
    c = readByte(in);
  }
  int64_t v = 0;
  digits = false;
  while (c >= '0' && c <= '9') {
    if (v < (int64_t{1} << 40)) v = v * 10 + (c - '0');
    digits = true;
    c = readByte(in);
  }
  return sign * v;
}

void appendRunLengthInts(std::string& out, const std::vector<int>& list) {
  for (size_t i = 0; i < list.size();) {
    size_t j = i + 1;
    while (j < list.size() && list[j] == list[i]) ++j;
    if (i) out += '+';
    out += std::to_string(list[i]);
    if (j - i > 1) out += "x" + std::to_string(j - i);
    i = j;
  }
  out += '\t';
}

// Whether every position of the block has depth 0 (a stretch without
// reads), its bases listed.
bool noCoverage(const GQBlock& b) {
  return !b.DPs.empty() && b.refBases.size() == b.DPs.size() &&
         std::all_of(b.DPs.begin(), b.DPs.end(), [](int dp) { return dp == 0; });
}

// Reads a run-length list of size values ending with a tab, appending them
// to out (each value written once: a list may run for megabases), or only
// checks it where out is null.
bool readRuns(IOHandle* in, size_t size, std::vector<int>* out) {
  int c = readByte(in);
  size_t filled = 0;
  bool digits;
  while (c != '\t' && c != -1) {
    int64_t v = readLong(in, c, digits);
    int64_t count = 1;
    if (c == 'x') {
      c = 0;
      count = readLong(in, c, digits);
    }
    if (count < 0 || static_cast<uint64_t>(count) > size - filled) return false;
    if (out) out->insert(out->end(), static_cast<size_t>(count), static_cast<int>(v));
    filled += static_cast<size_t>(count);
    if (c != '+') break;
    c = readByte(in);
  }
  return c == '\t' && filled == size;
}

std::vector<std::string> split(const char* text, char sep) {
  std::vector<std::string> out;
  const char* p = text;
  for (;;) {
    const char* q = std::strchr(p, sep);
    if (!q) {
      out.emplace_back(p);
      return out;
    }
    out.emplace_back(p, static_cast<size_t>(q - p));
    p = q + 1;
  }
}

}  // namespace

void GQBlock::reset() { resetAt(end); }

void GQBlock::cutAt(uint32_t pos) {
  size_t n = pos > start ? pos - start : 0;
  if (GQs.size() > n) GQs.resize(n);
  if (DPs.size() > n) DPs.resize(n);
  if (refBases.size() > n) refBases.resize(n);
  end = pos;
}

std::string GQBlock::toLine(const char* contig) const {
  char head[128];
  std::snprintf(head, sizeof head, "#FGQB\t%d\t%d\t%d\t", static_cast<int>(end - start), bandLow, bandHigh);
  std::string out = head;
  out += contig;
  out += '\t';
  out += std::to_string(start + 1u);
  out += '\t';
  if (noCoverage(*this)) {
    // The first base, then the others as unknown (see the header).
    out += refBases[0];
    if (refBases.size() > 1) out += '.';
    if (refBases.size() > 2) out += std::to_string(refBases.size() - 2);
  } else {
    for (size_t i = 0; i < refBases.size();) {
      size_t j = i + 1;
      while (j < refBases.size() && refBases[j] == refBases[i]) ++j;
      out += refBases[i];
      if (j - i > 1) out += std::to_string(j - i - 1);
      i = j;
    }
  }
  out += '\t';
  appendRunLengthInts(out, DPs);
  appendRunLengthInts(out, GQs);
  for (size_t i = 0; i < minPL.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(minPL[i]);
  }
  out += '\n';
  return out;
}

bool GQBlock::write(IOHandle* out, const char* contig) const {
  std::string line = toLine(contig);
  out->write(line.data(), line.size());
  return out->error() == 0;
}

namespace {

// GQBlock::read, filling the block's lists only where lists is set.
bool readBlockLine(GQBlock& block, IOHandle* in, char* contig, int contigSize, bool lists) {
  int64_t mark = in->seek(0, SEEK_CUR);
  char tag[6];
  int n = 0;
  while (n < 6) {
    int b = readByte(in);
    if (b < 0) break;
    tag[n++] = static_cast<char>(b);
    if (b == '\t') break;
  }
  if (n != 6 || std::memcmp(tag, "#FGQB\t", 6) != 0) {
    in->seek(mark, SEEK_SET);
    block.reset();
    if (contigSize > 0) contig[0] = '\0';
    return true;
  }
  bool digits;
  int c = 0;
  int64_t length = readLong(in, c, digits);
  if (c != '\t' || !digits || length < 0 || length > kMaxBlockLength) return false;
  c = 0;
  int64_t low = readLong(in, c, digits);
  if (c != '\t' || !digits) return false;
  c = 0;
  int64_t high = readLong(in, c, digits);
  if (c != '\t' || !digits) return false;
  int len = 0;
  for (;;) {
    int b = readByte(in);
    if (b < 0) return false;
    if (b == '\t') break;
    if (len >= contigSize - 1) return false;
    contig[len++] = static_cast<char>(b);
  }
  if (contigSize <= 0) return false;
  contig[len] = '\0';
  c = 0;
  int64_t pos = readLong(in, c, digits);
  if (c != '\t' || !digits || pos < 1 || pos + length > 0xffffffffll) return false;
  block.bandLow = static_cast<int32_t>(low);
  block.bandHigh = static_cast<int32_t>(high);
  block.start = static_cast<uint32_t>(pos - 1);
  block.end = static_cast<uint32_t>(block.start + length);
  const size_t size = static_cast<size_t>(length);

  block.refBases.clear();
  block.DPs.clear();
  block.GQs.clear();
  if (lists) block.refBases.reserve(size);
  size_t bases = 0;
  c = readByte(in);
  while (c != '\t') {
    if (c < 0) return false;
    int ch = c;
    if (ch == 0) {
      ch = readByte(in);
      if (ch < 0) return false;
    }
    c = 0;
    int64_t k = readLong(in, c, digits);
    if (k < -1 || static_cast<uint64_t>(k + 1) > size - bases) return false;
    if (lists) block.refBases.insert(block.refBases.end(), static_cast<size_t>(k + 1), static_cast<char>(ch));
    bases += static_cast<size_t>(k + 1);
  }
  if (bases != size) return false;
  if (lists) {
    block.DPs.reserve(size);
    block.GQs.reserve(size);
  }
  if (!readRuns(in, size, lists ? &block.DPs : nullptr) || !readRuns(in, size, lists ? &block.GQs : nullptr))
    return false;
  block.minPL.clear();
  c = readByte(in);
  if (c == '\n') return true;
  for (;;) {
    block.minPL.push_back(static_cast<int>(readLong(in, c, digits)));
    if (!digits) return false;
    if (c != ',') break;
    c = 0;
  }
  return c == '\n';
}

}  // namespace

bool GQBlock::read(IOHandle* in, char* contig, int contigSize) {
  return readBlockLine(*this, in, contig, contigSize, true);
}

bool GQBlock::readSpan(IOHandle* in, char* contig, int contigSize) {
  return readBlockLine(*this, in, contig, contigSize, false);
}

bool parseGQBlock(GQBlock& block, const char* keys, const char* values) {
  std::vector<std::string> k = split(keys, ':'), v = split(values, ':');
  if (k.size() != v.size() || block.end <= block.start) return false;
  size_t n = block.end - block.start;
  block.DPs.clear();
  block.GQs.clear();
  block.minPL.clear();
  for (size_t i = 0; i < k.size(); ++i) {
    if (k[i] == "DP") {
      block.DPs.assign(n, static_cast<int>(std::strtol(v[i].c_str(), nullptr, 10)));
    } else if (k[i] == "GQ") {
      block.GQs.assign(n, static_cast<int>(std::strtol(v[i].c_str(), nullptr, 10)));
    } else if (k[i] == "PL") {
      for (const std::string& pl : split(v[i].c_str(), ','))
        block.minPL.push_back(static_cast<int>(std::strtol(pl.c_str(), nullptr, 10)));
    }
  }
  if (block.DPs.empty() || block.GQs.empty()) return false;
  block.refBases.assign(n, '.');
  block.bandLow = block.bandHigh = block.GQs[0];
  return true;
}

namespace {

// b2 takes over b1; b1 becomes empty where b2 ended.
void moveBlock(GQBlock& b1, GQBlock& b2) {
  uint32_t e2 = b2.end;
  b2 = std::move(b1);
  b1.resetAt(e2);
}

template <typename T>
void dropFront(std::vector<T>& v, size_t n) {
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

void dropFront(GQBlock& b, uint32_t newStart) {
  size_t n = newStart - b.start;
  dropFront(b.GQs, n);
  dropFront(b.DPs, n);
  dropFront(b.refBases, n);
  b.start = newStart;
}

template <typename T>
void appendFrom(std::vector<T>& dst, const std::vector<T>& src, size_t from) {
  if (from < src.size()) dst.insert(dst.end(), src.begin() + static_cast<std::ptrdiff_t>(from), src.end());
}

}  // namespace

void mergeGQBlock(GQBlock& b1, GQBlock& b2) {
  uint32_t s1 = b1.start, e1 = b1.end, s2 = b2.start, e2 = b2.end;
  bool normal1 = s1 <= e1, normal2 = s2 <= e2;
  if (normal1 && normal2) {
    if (e2 <= s1) {
      moveBlock(b1, b2);
    } else if (e2 <= e1) {
      b1.cutAt(e2);
      moveBlock(b1, b2);
    } else if (s2 > e1) {
      // a gap between them: nothing to join
    } else if (b1.bandLow == b2.bandLow) {
      size_t from = e1 - s2;
      appendFrom(b1.GQs, b2.GQs, from);
      appendFrom(b1.DPs, b2.DPs, from);
      appendFrom(b1.refBases, b2.refBases, from);
      if (b1.minPL.empty()) {
        b1.minPL = b2.minPL;
      } else if (b1.minPL.size() == b2.minPL.size()) {
        for (size_t i = 0; i < b1.minPL.size(); ++i) b1.minPL[i] = std::min(b1.minPL[i], b2.minPL[i]);
      }
      b1.end = e2;
      moveBlock(b1, b2);
    } else {
      dropFront(b2, e1);
    }
  } else if (!normal1 && normal2) {
    if (e2 <= s1)
      moveBlock(b1, b2);
    else if (s2 <= s1)
      dropFront(b2, s1);
  } else if (normal1 && !normal2) {
    if (e2 < s1)
      moveBlock(b1, b2);
    else if (e2 <= e1)
      b1.cutAt(e2);
  } else {
    if (e2 <= e1 || s2 <= s1) moveBlock(b1, b2);
  }
}

namespace {

// The decimal digits of v, written straight into a buffer with room for 20
// characters: a band line holds half a dozen numbers, and a gVCF run writes
// one every few bases. Returns the end. Only a position needs 64 bits, and
// the 32-bit conversion is the cheaper. Most of a line's numbers (GQ,
// depths, the lowest PLs) are below 100: those take one or two characters
// from a table, without the library's length count.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324"
    "25262728293031323334353637383940414243444546474849"
    "50515253545556575859606162636465666768697071727374"
    "75767778798081828384858687888990919293949596979899";

// 100 <= v < 10^8 (positions, END, the larger PLs): the eight digits worked
// out side by side in one word, without a table: its halves take the upper
// and lower four digits, their 16-bit quarters the pairs, their bytes the
// digits, the first digit in the lowest byte. Multiplying by 10486 and
// shifting by 20 divides a value below 10^4 by 100, 103 and 10 one below 100
// by 10; no lane carries into the next. The word's leading '0' bytes (the
// low ones) are shifted out and it is stored whole (out has room for 20
// characters).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first digit is the lowest byte");
inline char* putUpTo8Digits(char* out, uint32_t v) {
  uint64_t x = (v / 10000) | (static_cast<uint64_t>(v % 10000) << 32);
  const uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007Full;
  x = ((x - hundreds * 100) << 16) | hundreds;
  const uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000Full;
  uint64_t word = (((x - tens * 10) << 8) | tens) | 0x3030303030303030ull;
  const unsigned zeroBits = static_cast<unsigned>(__builtin_ctzll(word ^ 0x3030303030303030ull)) & ~7u;
  word >>= zeroBits;
  std::memcpy(out, &word, 8);
  return out + 8 - zeroBits / 8;
}

template <typename Int>
inline __attribute__((always_inline)) char* putInt(char* out, Int v) {
  if (v >= 0 && v < 10) {
    *out = static_cast<char>('0' + v);
    return out + 1;
  }
  if (v >= 0 && v < 100) {
    std::memcpy(out, kDigitPairs + 2 * v, 2);
    return out + 2;
  }
  if (v >= 0 && v < 1000) {  // a band's largest PL, mostly
    const int hundreds = static_cast<int>(v) / 100;
    out[0] = static_cast<char>('0' + hundreds);
    std::memcpy(out + 1, kDigitPairs + 2 * (static_cast<int>(v) - 100 * hundreds), 2);
    return out + 3;
  }
  if (v >= 0 && v < 100000000) return putUpTo8Digits(out, static_cast<uint32_t>(v));
  return std::to_chars(out, out + 20, v).ptr;
}

char* putText(char* out, const char* text, size_t n) {
  std::memcpy(out, text, n);
  return out + n;
}

// putText for a contig name, which starts every line: one of 4 to 16
// characters (most) is copied as two overlapping words, without the
// library call a length unknown here costs.
template <typename Word>
inline void copyOverlapping(char* out, const char* text, size_t n) {
  Word head, tail;
  std::memcpy(&head, text, sizeof head);
  std::memcpy(&tail, text + n - sizeof tail, sizeof tail);
  std::memcpy(out, &head, sizeof head);
  std::memcpy(out + n - sizeof tail, &tail, sizeof tail);
}
inline char* putName(char* out, const char* text, size_t n) {
  if (n >= 8 && n <= 16)
    copyOverlapping<uint64_t>(out, text, n);
  else if (n >= 4 && n < 8)
    copyOverlapping<uint32_t>(out, text, n);
  else
    std::memcpy(out, text, n);
  return out + n;
}

// A band's REF: its first base upper-cased when it is one of ACGT, else N.
constexpr struct RefBaseText {
  char text[256] = {};
  constexpr RefBaseText() {
    for (int c = 0; c < 256; ++c) text[c] = 'N';
    text[int{'A'}] = text[int{'a'}] = 'A';
    text[int{'C'}] = text[int{'c'}] = 'C';
    text[int{'G'}] = text[int{'g'}] = 'G';
    text[int{'T'}] = text[int{'t'}] = 'T';
  }
  char operator[](unsigned char c) const { return text[c]; }
} kRefBaseText;

// The median and least of four or more depths. The depths of neighbouring
// positions lie close together: when they span fewer than 64 values the
// median is counted over that span; otherwise it is selected in a copy.
void longBandDepths(const int* d, size_t n, int& median, int& minimum) {
  int low = d[0], high = d[0];
  for (size_t k = 1; k < n; ++k) {
    low = std::min(low, d[k]);
    high = std::max(high, d[k]);
  }
  minimum = low;
  constexpr int64_t kCountedSpan = 64;
  if (int64_t{high} - low < kCountedSpan) {
    uint32_t counts[kCountedSpan];
    std::fill_n(counts, high - low + 1, 0u);  // the span only: it is mostly a handful
    for (size_t k = 0; k < n; ++k) ++counts[d[k] - low];
    size_t rank = n / 2;
    int v = 0;
    while (rank >= counts[v]) rank -= counts[v++];
    median = low + v;
    return;
  }
  thread_local std::vector<int> copy;
  copy.assign(d, d + n);
  std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(n / 2), copy.end());
  median = copy[n / 2];
}

// The band's DP (median of its depths) and MIN_DP; false when it has none.
// Most bands are a few bases long: up to three depths need no sorting, and
// no call.
inline bool bandDepths(const int* d, size_t n, int& median, int& minimum) {
  switch (n) {
    case 0:
      return false;
    case 1:
      median = minimum = d[0];
      return true;
    case 2:
      minimum = std::min(d[0], d[1]);
      median = std::max(d[0], d[1]);
      return true;
    case 3:
      minimum = std::min({d[0], d[1], d[2]});
      median = std::max(std::min(d[0], d[1]), std::min(std::max(d[0], d[1]), d[2]));
      return true;
    default:
      longBandDepths(d, n, median, minimum);
      return true;
  }
}

// The band's GQ: the gap between its two lowest PLs, at most 99; 99 with a
// single PL, 0 without any.
inline int bandGq(const int* pl, size_t n) {
  if (n == 3) {  // diploid: the middle of three
    const int second = std::max(std::min(pl[0], pl[1]), std::min(std::max(pl[0], pl[1]), pl[2]));
    return std::min(second - std::min({pl[0], pl[1], pl[2]}), 99);
  }
  if (n == 1) return 99;
  if (n < 2) return 0;
  int lowest = std::min(pl[0], pl[1]), second = std::max(pl[0], pl[1]);
  for (size_t i = 2; i < n; ++i) {
    if (pl[i] < lowest) {
      second = lowest;
      lowest = pl[i];
    } else if (pl[i] < second) {
      second = pl[i];
    }
  }
  return std::min(second - lowest, 99);
}

// The band's GT, a reference call of the block's ploidy: as many 0s as its
// PLs say, "0/0" for a diploid band, none without PLs. Needs 2 characters
// per PL.
char* putBandGenotype(char* out, size_t pls) {
  if (pls == 3) return putText(out, "0/0", 3);
  for (size_t i = 1; i < pls; ++i) out = i > 1 ? putText(out, "/0", 2) : putText(out, "0", 1);
  return out;
}

}  // namespace

void VCFRecord::setFromGQBlock(const GQBlock& block, const std::string& contigName, const std::string& sample) {
  clear();
  contig = contigName;
  pos = static_cast<int32_t>(block.start);
  end = static_cast<int32_t>(block.end);
  static const char kUnknownBase = 'N';
  ref = Allele{block.refBases.empty() ? &kUnknownBase : &block.refBases[0], 1};
  alts.push_back(kNonRefAllele);
  setInfo("END", "%d", static_cast<int>(block.end));
  int medianDepth = 0, minDepth = 0;
  if (bandDepths(block.DPs.data(), block.DPs.size(), medianDepth, minDepth)) {
    setFormatInt(sample, "MIN_DP", minDepth);
    setFormatInt(sample, "DP", medianDepth);
  }
  for (int pl : block.minPL) setFormatInt(sample, "PL", pl);
  std::string gt(2 * block.minPL.size(), '\0');
  gt.resize(static_cast<size_t>(putBandGenotype(&gt[0], block.minPL.size()) - gt.data()));
  format[sample]["GT"].push_back(gt);
  setFormatInt(sample, "GQ", bandGq(block.minPL.data(), block.minPL.size()));
}

char* putBandLine(char* p, const BandSpan& block, const char* contig, size_t contigLength, const std::string& sample,
                  const std::vector<std::string>& samples) {
  const size_t pls = block.plCount;
  p = contigLength ? putName(p, contig, contigLength) : putText(p, ".", 1);
  *p++ = '\t';
  char* const pos = p;
  p = putInt(p, static_cast<int64_t>(static_cast<int32_t>(block.start)) + 1);
  const size_t posLength = static_cast<size_t>(p - pos);
  // The columns up to END's value in one copy, REF put in its place.
  static constexpr char kMiddle[] = "\t.\tN\t<NON_REF>\t.\t.\tEND=";
  p = putText(p, kMiddle, sizeof kMiddle - 1);
  p[3 - static_cast<std::ptrdiff_t>(sizeof kMiddle - 1)] = kRefBaseText[static_cast<unsigned char>(block.refBase)];
  if (block.end == block.start + 1 && posLength <= 8 && block.start < 0x7fffffffu) {
    // END is POS (half the bands are one base long): its digits once more,
    // as one word (they are followed by more than 8 characters).
    std::memcpy(p, pos, 8);
    p += posLength;
  } else {
    p = putInt(p, static_cast<int>(block.end));
  }
  if (samples.size() == 1 && block.depthCount != 0 && pls == 3 && (&samples[0] == &sample || samples[0] == sample)) {
    // A diploid band of the writer's one sample, with depths (nearly every
    // line): its FORMAT keys and GT in one copy.
    int medianDepth = 0, minDepth = 0;
    bandDepths(block.depths, block.depthCount, medianDepth, minDepth);
    static constexpr char kDiploid[] = "\tGT:DP:GQ:MIN_DP:PL\t0/0:";
    p = putText(p, kDiploid, sizeof kDiploid - 1);
    p = putInt(p, medianDepth);
    *p++ = ':';
    p = putInt(p, bandGq(block.minPL, pls));
    *p++ = ':';
    p = putInt(p, minDepth);
    *p++ = ':';
    p = putInt(p, block.minPL[0]);
    *p++ = ',';
    p = putInt(p, block.minPL[1]);
    *p++ = ',';
    p = putInt(p, block.minPL[2]);
  } else if (!samples.empty()) {
    const bool depths = block.depthCount != 0;
    // The record's FORMAT keys: GT first, then by name.
    static constexpr char kWithDepths[] = "\tGT:DP:GQ:MIN_DP", kWithout[] = "\tGT:GQ";
    p = depths ? putText(p, kWithDepths, sizeof kWithDepths - 1) : putText(p, kWithout, sizeof kWithout - 1);
    if (pls) p = putText(p, ":PL", 3);
    int medianDepth = 0, minDepth = 0;
    bandDepths(block.depths, block.depthCount, medianDepth, minDepth);
    const int gq = bandGq(block.minPL, pls);
    for (const std::string& name : samples) {
      *p++ = '\t';
      if (&name != &sample && name != sample) {  // the writer's sample is usually one of samples
        p = putText(p, "./.", 3);
        continue;
      }
      p = putBandGenotype(p, pls);
      if (depths) {
        *p++ = ':';
        p = putInt(p, medianDepth);
      }
      *p++ = ':';
      p = putInt(p, gq);
      if (depths) {
        *p++ = ':';
        p = putInt(p, minDepth);
      }
      if (pls) {
        *p++ = ':';
        for (size_t i = 0; i < pls; ++i) {
          if (i) *p++ = ',';
          p = putInt(p, block.minPL[i]);
        }
      }
    }
  }
  *p++ = '\n';
  return p;
}
