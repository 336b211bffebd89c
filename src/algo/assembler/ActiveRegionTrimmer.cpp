/*
 * Narrows an active region to the stretch around its variants and cuts the candidate haplotypes to
 * match. Events, given or read from the haplotypes, set a callable span; padding and a flank grow
 * it into the trimmed and padded regions, and the edges may then move off indels. The haplotypes
 * are cut to a window at least as wide as the padded region, and cuts with equal bases are merged.
 * Order matters: the zones need the full event list before any edge moves, and the window starts
 * from the padded region after its own move.
 */
#include "algo/assembler/ActiveRegionTrimmer.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "algo/assembler/Cigar.h"
#include "base/Logger.h"
#include "base/ResourceFailure.h"

namespace {

Logger trimmerLogger("Trimmer");

// Half-open [begin, end) in reference coordinates. The 64-bit signed fields let a start minus its
// padding drop below 0 before it is clamped.
struct Span {
  int64_t begin;
  int64_t end;
};

std::string spanText(const char* contig, int64_t begin, int64_t end) {
  if (!contig || !*contig) return "unmapped";
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s:%d-%d", contig, static_cast<int>(begin), static_cast<int>(end));
  return buf;
}

// Positions refBegin .. refEnd (inclusive) around events other than SNPs.
class MarkZones {
 public:
  // Both bounds are inclusive here, so an exclusive span end equal to refEnd can still be looked
  // up.
  MarkZones(int64_t refBegin, int64_t refEnd) : begin_(refBegin), end_(refEnd) {}
  void mark(const Event& e) {
    // The array is allocated at the first mark. While it is empty, marked() answers false and
    // moveOut() leaves spans alone, so callers need no separate check for having marked nothing.
    if (marks_.empty()) marks_.assign(static_cast<size_t>(end_ - begin_ + 1), 0);
    // One position is added on each side of the event. A deletion over [100, 103) marks 99 to 103,
    // clamped to the bounds; an event wholly outside them gives an empty loop.
    const int64_t lo = std::max<int64_t>(int64_t(e.loc.start) - 1, begin_);
    const int64_t hi = std::min<int64_t>(int64_t(e.loc.end) + 1, end_);
    for (int64_t p = lo; p < hi; ++p) marks_[static_cast<size_t>(p - begin_)] = 1;
  }
  bool marked(int64_t p) const {
    return !marks_.empty() && p >= begin_ && p <= end_ && marks_[static_cast<size_t>(p - begin_)];
  }
  // Moves a span's edges out of the marked zones.
  void moveOut(Span& s) const {
    if (marks_.empty()) return;
    // The begin moves left to the first unmarked position or to the lower bound. With 99 to 103
    // marked, a begin of 101 becomes 98. The end, being exclusive, moves right until both it and
    // the last base inside are unmarked, so an end of 100 becomes 105.
    if (s.begin > begin_ && marked(s.begin)) {
      int64_t p = s.begin - 1;
      while (p > begin_ && marked(p)) --p;
      s.begin = p;
    }
    while (s.end < end_ && (marked(s.end) || marked(s.end - 1))) ++s.end;
  }

 private:
  int64_t begin_, end_;
  std::vector<int32_t> marks_;
};

// Cuts h's CIGAR to the reference offsets [ts, te) of h; sets the haplotype
// range [alnStart, alnEnd) of the cut. Throws on what it cannot cut.
CigarArray trimHaplotypeCigar(const Haplotype& h, int64_t ts, int64_t te, int64_t& alnStart, int64_t& alnEnd) {
  // r counts reference bases from the start of h, q counts haplotype bases. For 10M2D10M cut to
  // [5, 18) the result is 5M2D6M with the haplotype range [5, 16): 11 bases for 13 reference
  // positions.
  CigarArray out;
  alnStart = alnEnd = -1;
  int64_t r = 0, q = 0;
  const size_t count = h.cigar.size();
  for (size_t i = 0; i < count; ++i) {
    const uint32_t op = cigarOp(h.cigar[i]);
    const int64_t n = cigarLength(h.cigar[i]);
    // The walk stops at the cut's end, except that a soft clip sitting exactly there is still
    // taken. An insertion at that point is left out.
    if (!(r < te || (r == te && op == kCigarSoftClip))) break;
    switch (op) {
      case kCigarMatch:
      case kCigarEqual:
      case kCigarDiff:
      case kCigarDel: {
        const bool del = op == kCigarDel;
        // An element wholly before the cut leaves no output, but q must still advance past its
        // bases or the haplotype range would be shifted.
        if (r + n <= ts) {
          r += n;
          if (!del) q += n;
          break;
        }
        const int64_t cutLeft = std::max<int64_t>(0, ts - r), cutRight = std::max<int64_t>(0, r + n - te);
        if (n - cutLeft - cutRight > 0) appendCigarOp(out, static_cast<uint64_t>(n - cutLeft - cutRight), op);
        // A deletion has no haplotype bases, so an edge falling inside one maps to the current q.
        // The alnStart == -1 test preserves the 0 set by a leading soft clip.
        if (alnStart == -1 && r + cutLeft == ts) alnStart = del ? q : q + cutLeft;
        if (r + n - cutRight == te) alnEnd = del ? q : q + n - cutRight;
        r += n;
        if (!del) q += n;
        break;
      }
      case kCigarIns:
        // An insertion right at the cut's start is kept in the CIGAR although alnStart is set
        // later, past its bases. The caller discards such a result because it begins with an
        // indel.
        if (r >= ts) appendCigarOp(out, static_cast<uint64_t>(n), op);
        q += n;
        break;
      case kCigarSoftClip:
        // A leading clip is kept when the cut starts at the haplotype's first reference base;
        // otherwise its bases are just skipped. A clip at any later index counts as trailing,
        // extends alnEnd over its bases and ends the walk.
        if (i == 0) {
          if (ts == 0) {
            appendCigarOp(out, static_cast<uint64_t>(n), op);
            alnStart = 0;
          }
          q += n;
          break;
        }
        appendCigarOp(out, static_cast<uint64_t>(n), op);
        alnEnd = q + n;
        i = count;  // the walk ends
        break;
      default:
        throw std::runtime_error("Unsupported cigar operator in trimCigar");
    }
  }
  // An edge that no element reached leaves its offset at -1, for instance when te lies beyond the
  // CIGAR's reference length.
  if (alnStart < 0 || alnEnd < 0 || out.empty() || te < 0) throw std::runtime_error("aln_start < 0 || aln_end < 0");
  return out;
}

bool isIndel(uint32_t element) {
  const uint32_t op = cigarOp(element);
  return op == kCigarIns || op == kCigarDel;
}

struct ByLengthThenBases {
  bool operator()(const Haplotype* a, const Haplotype* b) const {
    // Comparing lengths first means strncmp sees two strings of one length. Score, location and
    // CIGAR play no part, so haplotypes differing in those alone count as duplicates.
    if (a->len != b->len) return a->len < b->len;
    return std::strncmp(a->bases, b->bases, a->len) < 0;
  }
};

void printHaplotype(FILE* out, const char* label, const Haplotype& h, const Haplotype& ref) {
  std::fputs(label, out);
  printHaplotypeEvents(out, h, ref, false);
  std::fputc('\n', out);
}

}  // namespace

char* copyBases(const char* bases, size_t length) {
  // The array is zero-filled and at least two bytes long, so the copy ends in NUL even for length
  // 0. The caller owns it and must free it with delete[].
  char* copy = new char[length + 1 > 2 ? length + 1 : 2]();
  if (length > 0) std::memcpy(copy, bases, length);
  return copy;
}

void ActiveRegionTrimmer::trimActiveRegion(const Interval& region, int maxFlank, const Haplotype& refHaplotype,
                                           const std::vector<Haplotype*>& haplotypes, Interval& trimmedRegion,
                                           Interval& paddedRegion,
                                           std::vector<std::unique_ptr<Haplotype>>& trimmedHaplotypes,
                                           bool trimToCallableSpan, FILE* debugFile) const {
  trimActiveRegionWithEvents(region, maxFlank, refHaplotype, haplotypes, {}, trimmedRegion, paddedRegion,
                             trimmedHaplotypes, trimToCallableSpan, debugFile);
}

void ActiveRegionTrimmer::trimActiveRegionWithEvents(const Interval& region, int maxFlank,
                                                     const Haplotype& refHaplotype,
                                                     const std::vector<Haplotype*>& haplotypes,
                                                     const std::vector<Event>& givenEvents, Interval& trimmedRegion,
                                                     Interval& paddedRegion,
                                                     std::vector<std::unique_ptr<Haplotype>>& trimmedHaplotypes,
                                                     bool trimToCallableSpan, FILE* debugFile) const {
  // 1. Events, per haplotype for deletion widening.
  std::vector<Event> events = givenEvents;
  // Kept apart from the merged list because step 10 totals deletions per haplotype; given events
  // therefore do not widen the window.
  std::vector<std::vector<Event>> perHaplotype(haplotypes.size());
  for (size_t i = 0; i < haplotypes.size(); ++i) {
    try {
      haplotypes[i]->getEvents(refHaplotype, perHaplotype[i]);
    } catch (const std::exception& e) {
      // Resource failures go up to the caller. After any other error the haplotype adds no events,
      // and its partial list is cleared, but it is still cut in step 11.
      if (isResourceFailure(e)) throw;
      perHaplotype[i].clear();
      if (debugFile) trimmerLogger.write(kLogError, e.what());
      continue;
    }
    events.insert(events.end(), perHaplotype[i].begin(), perHaplotype[i].end());
  }
  // Returns with all three outputs untouched, so the caller must have set them to something usable
  // beforehand.
  if (events.empty()) return;

  const int64_t refBegin = refHaplotype.loc.start, refEnd = refHaplotype.loc.end;
  const int64_t rb = region.begin, re = region.end;
  // 2. How far the spans may reach.
  const Span maxSpan{std::max(refBegin, std::max<int64_t>(0, rb - maxExtension)), std::min(refEnd, re + maxExtension)};
  // 3, 4. The events overlapping the region.
  Span variant{rb, re};
  bool hasIndel = false, any = false;
  for (const Event& e : events) {
    // Half-open overlap: an event starting at the region's end does not count. If none overlaps,
    // variant remains the whole region and the SNP padding applies.
    if (!(e.loc.start < re && e.loc.end > rb)) continue;
    if (!any) {
      variant = {e.loc.start, e.loc.end};
      any = true;
    } else {
      variant.begin = std::min<int64_t>(variant.begin, e.loc.start);
      variant.end = std::max<int64_t>(variant.end, e.loc.end);
    }
    hasIndel = hasIndel || e.type != Event::kSnp;
  }
  const Span callable{std::max(variant.begin, refBegin), std::min(variant.end, refEnd)};
  // 5, 6. Padding within the max span.
  const int64_t padding = hasIndel ? indelPadding : snpPadding;
  // The outer min and max keep the callable span covered even where it reaches past maxSpan.
  // Callable [1000, 1010) with padding 20 gives [980, 1030) if maxSpan allows.
  const Span extended{std::min(callable.begin, std::max(maxSpan.begin, std::max<int64_t>(0, callable.begin - padding))),
                      std::max(callable.end, std::min(maxSpan.end, callable.end + padding))};
  // 7. The trimmed region.
  const Span trimmed = trimToCallableSpan ? Span{std::max(callable.begin, rb), std::min(callable.end, re)}
                                          : Span{std::max(extended.begin, rb), std::min(extended.end, re)};
  // 8. The flank.
  const int64_t flank = std::min<int64_t>(
      maxFlank, std::max<int64_t>(0, std::max(extended.end - trimmed.end, trimmed.begin - extended.begin)));
  // The larger overhang, capped by maxFlank, is applied to both sides. With region [1000, 1100)
  // and extended [980, 1030), trimmed is [1000, 1030), the overhangs are 20 and 0, and padded
  // becomes [980, 1050).
  Span padded{std::max(refBegin, std::max<int64_t>(0, trimmed.begin - flank)), std::min(refEnd, trimmed.end + flank)};
  // 9. Zones around indels and clipped ends.
  MarkZones zones(refBegin, refEnd);
  if (markIndelZones) {
    for (const Event& e : events)
      if (e.type == Event::kInsertion || e.type == Event::kDeletion || e.type == Event::kClippedEnd) zones.mark(e);
    zones.moveOut(padded);
  }
  // 10. The haplotype window.
  Span window = padded;
  // Deletions shorten a haplotype's cut, so the window grows on both sides by the largest total of
  // one haplotype. With a single 30-base deletion inside a padded region of 200, the window spans
  // 260 positions and that cut keeps 230 bases.
  if (widenByDeletions) {
    int64_t widen = 0;
    for (const std::vector<Event>& list : perHaplotype) {
      int64_t sum = 0;
      for (const Event& e : list)
        if (e.type == Event::kDeletion)
          sum += std::min<int64_t>(e.loc.end, padded.end) - std::max<int64_t>(e.loc.start, padded.begin);
      widen = std::max(widen, sum);
    }
    window = {std::max(padded.begin - widen, refBegin), std::min(padded.end + widen, refEnd)};
    // Widening may have put the edges into a zone again. The padded region itself stays as it was,
    // so the haplotypes can reach beyond it.
    zones.moveOut(window);
  }
  // 11. Cut every haplotype to the window.
  std::set<Haplotype*, ByLengthThenBases> kept;
  for (const Haplotype* h : haplotypes) {
    // A haplotype covering part of the window is cut to that part, and its new location records
    // what was covered.
    const int64_t s = std::max<int64_t>(window.begin, h->loc.start), e = std::min<int64_t>(window.end, h->loc.end);
    if (s >= e) continue;
    CigarArray cigar;
    int64_t alnStart, alnEnd;
    try {
      cigar = trimHaplotypeCigar(*h, s - h->loc.start, e - h->loc.start, alnStart, alnEnd);
    } catch (const std::exception& ex) {
      if (isResourceFailure(ex)) throw;
      if (debugFile) trimmerLogger.write(kLogError, ex.what());
      continue;
    }
    // An indel at the edge of a cut has no aligned base beside it to anchor it, so the haplotype
    // is dropped. front() and back() are valid because an empty CIGAR has already thrown.
    if (isIndel(cigar.front()) || isIndel(cigar.back())) continue;
    GenomeLoc loc;
    loc.start = static_cast<int32_t>(s);
    loc.end = static_cast<int32_t>(e);
    loc.contig = region.contig ? region.contig : "";
    const size_t length = static_cast<size_t>(alnEnd - alnStart);
    std::unique_ptr<Haplotype> t(new Haplotype(copyBases(h->bases + alnStart, length), length, loc, h->isRef, h->score));
    t->ownsBases = true;
    t->cigar = std::move(cigar);
    // The first of several equal cuts in input order wins. On insertion the set's raw pointer
    // takes over until step 12 wraps it again; a duplicate stays with t and is deleted here.
    if (kept.insert(t.get()).second) t.release();
  }
  // 12. Outputs.
  for (Haplotype* h : kept) trimmedHaplotypes.emplace_back(h);
  trimmedRegion = {region.contig, static_cast<uint32_t>(trimmed.begin), static_cast<uint32_t>(trimmed.end)};
  paddedRegion = {region.contig, static_cast<uint32_t>(padded.begin), static_cast<uint32_t>(padded.end)};

  if (debugFile && kept.size() >= 2) {
    const char* c = region.contig;
    std::fprintf(debugFile, "after trimm :\n");
    std::fprintf(debugFile, "callableSpan : %s\n", spanText(c, callable.begin, callable.end).c_str());
    std::fprintf(debugFile, "padding      : %d\n", static_cast<int>(padding));
    std::fprintf(debugFile, "maxSpan      : %s\n", spanText(c, maxSpan.begin, maxSpan.end).c_str());
    std::fprintf(debugFile, "extendedSpan : %s\n", spanText(c, extended.begin, extended.end).c_str());
    std::fprintf(debugFile, "active region %s\n", spanText(c, trimmed.begin, trimmed.end).c_str());
    // This prints the haplotype window, while the line after it prints the padded region that is
    // returned.
    std::fprintf(debugFile, "extened active region %s\n", spanText(c, window.begin, window.end).c_str());
    std::fprintf(debugFile, "return extened active region %s\n", spanText(c, padded.begin, padded.end).c_str());
    GenomeLoc loc;
    loc.start = static_cast<int32_t>(window.begin);
    loc.end = static_cast<int32_t>(window.end);
    loc.contig = refHaplotype.loc.contig;
    // The offset into the reference bases holds because every step clamps the window to [refBegin,
    // refEnd].
    Haplotype refCut(refHaplotype.bases + (window.begin - refBegin), static_cast<uint64_t>(window.end - window.begin),
                     loc, true);
    appendCigarOp(refCut.cigar, refCut.len, kCigarMatch);
    printHaplotype(debugFile, "refHaplotype : ", refCut, refHaplotype);
    int i = 0;
    for (const Haplotype* h : kept) {
      char label[32];
      std::snprintf(label, sizeof label, "%d : ", i++);
      printHaplotype(debugFile, label, *h, refHaplotype);
    }
  }
}
