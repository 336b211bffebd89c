/*
 * Matches reads with the mate-file lines of their names, adds accepted pairs to the counters of
 * candidate records, and joins clusters into insertion candidates. Parsed lines are looked up by
 * read name and must agree with the read in type, sample and mate position. The resulting evidence
 * supplies the positions and class by which support is counted, and joining relies on such
 * per-cluster counts. Parsed lines and evidence hold views into text owned elsewhere, which must
 * outlive them.
 */
#include "algo/sv/SvReadPairs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "algo/sv/SvEvidence.h"
#include "readdata/vcf/VCFEvent.h"

namespace sv {

namespace {

// A whole base-10 integer (optional sign), nothing after it.
bool parseNumber(const char* text, size_t length, int64_t& out) {
  // Twenty characters hold the longest 64-bit value with its sign, -9223372036854775808, and leave
  // room in `buf` for the terminator.
  if (length == 0 || length > 20) return false;
  char buf[24];
  std::memcpy(buf, text, length);
  buf[length] = 0;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(buf, &end, 10);
  // strtoll skips leading blanks, so the first character is tested separately; errno catches
  // overflow and `end` catches trailing text.
  if (errno != 0 || end != buf + length || (buf[0] != '-' && buf[0] != '+' && (buf[0] < '0' || buf[0] > '9')))
    return false;
  out = v;
  return true;
}

}  // namespace

bool ParseMateLine(const VCFEvent& event, MateLine& out) {
  out = MateLine();
  out.contig = event.contig();
  out.start = event.start;
  const char* qual = event.qual();
  int64_t flag = 0;
  bool ok = parseNumber(qual, std::strlen(qual), flag) && flag >= 0 && flag <= 0xffff;
  out.flag = int(flag);
  // Tell a missing key from one whose value is 0. A repeated key overwrites the value, but one bad
  // number spoils the line for good.
  bool ar = false, tn = false, pos = false, mapq = false, end = false;
  EventFieldIterator it;
  for (it.init(&event, -1); it.index >= 0; it.next()) {
    std::string_view key(it.key, size_t(it.keyLength));
    int64_t* target = nullptr;
    bool* seen = nullptr;
    if (key == "aprrname") {
      out.aprrname = it.value ? std::string_view(it.value, size_t(it.valueLength)) : std::string_view();
      continue;
    }
    if (key == "AR") target = &out.ar, seen = &ar;
    else if (key == "TN") target = &out.tn, seen = &tn;
    else if (key == "aprpos") target = &out.aprpos, seen = &pos;
    else if (key == "aprmapq") target = &out.aprmapq, seen = &mapq;
    else if (key == "aprend") target = &out.aprend, seen = &end;
    else continue;
    if (!it.value || !parseNumber(it.value, size_t(it.valueLength), *target)) ok = false;
    *seen = true;
  }
  out.wellFormed = ok && ar && tn && pos && mapq && end && out.aprmapq >= 0;
  return out.wellFormed;
}

const char* FindMateEvidence(const Read& read, Locus begin, Locus end, std::string_view contig,
                             const MateLines& lines, int sample, int leastMapq, MateEvidence& out) {
  if (read.mapq == 255 || int(read.mapq) < leastMapq) return nullptr;
  // Demands the paired bit and a clear unmapped bit: flag 99 gives 1 and passes, flag 69 gives 5
  // and is refused.
  if ((read.flag & 0x5) != 0x1) return nullptr;
  if (read.start < begin || read.start >= end) return nullptr;
  if (read.flag & 0x900) return nullptr;
  // Refusals above leave `out` untouched, later ones leave it partly filled, so it may be used
  // only when a name is returned.
  out = MateEvidence();
  out.readPos = read.start;
  out.forward = (read.flag & 0x10) == 0;
  // Reads without a read group count as tumour, as when the evidence was
  // collected.
  out.sample = isTumourRead(read, sample);
  if (read.flag & 0x8) {
    out.type = 2;
    out.readEnd = read.end;
    return read.name;
  }
  out.matePos = read.mateStart;
  if (!read.name) return nullptr;
  auto found = lines.find(std::string_view(read.name));
  if (found == lines.end()) return nullptr;
  const MateLine* line = nullptr;
  for (const MateLine& l : found->second) {
    if (l.contig != contig || l.start != read.start) continue;
    // A second line at the same contig and start makes the pair ambiguous, even if one of the two
    // is malformed.
    if (line) return nullptr;
    line = &l;
  }
  if (!line || !line->wellFormed) return nullptr;
  out.type = (line->flag & 0x10) == (read.flag & 0x10) ? 1 : 0;
  if (line->ar != out.type || line->tn != (out.sample ? 1 : 0) || line->aprpos != int64_t(out.matePos))
    return nullptr;
  out.mateContig = line->aprrname;
  out.mateEnd = uint32_t(line->aprend);
  // Keeps a pair from being taken from both its reads. Contigs compare as text, so chr10 comes
  // before chr2; equal positions on one contig are refused.
  if (out.mateContig > contig || (out.mateContig == contig && out.readPos < out.matePos)) {
    out.readEnd = read.end;
    return read.name;
  }
  return nullptr;
}

void CountPairSupport(const WindowRanges& ranges, int mateContig, uint32_t a, int cls, bool sample, int slot,
                      uint32_t b) {
  const WindowRange& range = ranges[size_t(cls)][size_t(slot)];
  if (!range.nonEmpty) return;
  // The map key is a window's inclusive lower bound, so the walk may stop at the first key past
  // `a`; `upper` is exclusive. With key 900 and upper 1000, a = 999 counts and a = 1000 does not.
  for (auto it = range.first; it != range.end && it->first <= a; ++it) {
    for (const RPRangeStruct& e : it->second) {
      if (a >= e.upper) continue;
      BNDIndex& bnd = *e.bnd;
      // The counter layout depends on the class: breakends use 2 for tumour and 3 for normal,
      // insertions use 0 and 1 for the sample's forward and reverse reads, 2 and 3 for the others.
      if (cls != 2) {
        if (bnd.contigB != mateContig || b < e.partnerLower || b >= e.partnerUpper) continue;
        ++bnd.counts[sample ? 2 : 3];
      } else if (sample) {
        ++bnd.counts[slot == 1 ? 0 : 1];
      } else {
        ++bnd.counts[slot == 1 ? 2 : 3];
      }
    }
  }
}

int JoinInsCandidates(const BNDIndex& X, const BNDIndex& Y, int value, uint32_t maxDistance, unsigned leastCount,
                      std::map<size_t, std::vector<BNDIndex>>& out, bool order, bool* made) {
  if (made) *made = false;
  const uint32_t x = X.a->position, y = Y.a->position;
  // Must precede the distance test, whose unsigned subtraction would wrap for y < x.
  if (y < x || (y == x && order)) return 0;
  if (y - x > maxDistance) return 1;
  if (X.a->altLength < 20 || Y.a->altLength < 20) return 0;
  // Widened before adding so the sum cannot wrap; both clusters together may hold one normal read
  // at most.
  const uint64_t normal = uint64_t(X.counts[2]) + Y.counts[2];
  if (normal > 1 || X.counts[0] < leastCount || Y.counts[0] < leastCount) return 0;
  const BNDIndex& first = order ? Y : X;
  const BNDIndex& second = order ? X : Y;
  BNDIndex b;
  b.a = first.a;
  b.b = second.a;
  b.contigA = value;
  // The insertion sits at the junction: just before the later seed, or at
  // the earlier one.
  b.positionA = order ? int(std::min(x, y - 1)) : int(std::min(y, x - 1));
  b.counts[0] = first.counts[0];
  b.counts[1] = second.counts[0];
  b.counts[2] = first.counts[2];
  b.counts[3] = second.counts[2];
  out[size_t(uint32_t(b.positionA))].push_back(std::move(b));
  if (made) *made = true;
  // An appended candidate ends the caller's scan just as excess distance does; `made` tells the
  // two apart.
  return 1;
}

}  // namespace sv
