/*
 * Turns leftover structural variant candidates into FASTQ reads, has a mapper place them, and
 * writes records from the places that come back. RealignLeftovers drives it all: it gathers
 * breakpoints, writes the reads, runs the mapper, lets LoadRealignedHits move the candidates, then
 * calls the printing functions and ResolveBreakpointHits. The index in a read name is the sole
 * link from an alignment back to its candidate, so the candidate lists and the breakpoint table
 * must keep their order from writing to resolving. Breakpoint hits go into a separate RealignHits
 * map that runs parallel to the lists, while the other candidates are changed in place inside
 * SvDetection.
 */
#include "algo/sv/SvRealign.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/sv/BreakpointTable.h"
#include "algo/sv/SequenceWordPool.h"
#include "algo/sv/SvBases.h"
#include "algo/sv/SvCandidates.h"
#include "algo/sv/SvMapper.h"
#include "algo/sv/SvTextMatch.h"
#include "algo/sv/SvVcfRecords.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "base/ErrorFormat.h"
#include "readdata/reference/FAHandle.h"

namespace sv {

// The place in the array is the returned code, and LoadRealignedHits switches on those numbers, so
// reordering the entries would send reads to the wrong candidate list.
int RealignCode(const std::string& prefix) {
  static const char* const kCodes[] = {"RS", "DS", "IS", "DD", "ID", "FS", "FD"};
  for (int i = 0; i < 7; ++i)
    if (prefix == kCodes[i]) return i;
  return -1;
}

// An empty sequence still gives four lines, which keeps the record count of countReads right.
void AppendFastq(std::string& out, const std::string& name, const std::string& sequence) {
  out += '@';
  out += name;
  out += '\n';
  out += sequence;
  out += "\n+\n";
  out += sequence;
  out += '\n';
}

void WriteSingleCandidates(const std::vector<RealignCandidate>& list, std::string& out, const char* code) {
  // The name carries the candidate's contig as well as its index; the loader compares both and
  // counts a line as unknown when they disagree.
  for (size_t i = 0; i < list.size(); ++i)
    AppendFastq(out, std::string(code) + "_" + list[i].contig + "_" + std::to_string(i), list[i].firstSequence);
}

void WritePairedCandidates(const std::vector<RealignCandidate>& list, std::string& out, const char* code) {
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string index = std::to_string(i);
    AppendFastq(out, std::string(code) + "_L_" + index, list[i].firstSequence);
    AppendFastq(out, std::string(code) + "_R_" + index, list[i].secondSequence);
  }
}

void WriteBreakpointCandidates(const std::vector<PointMtStruct*>& records, const std::string& contig,
                               const SvDetection& run, std::vector<RealignHit>& hits, std::string& out,
                               const ReadLimits& limits) {
  // Every record gets a slot, even one that is skipped below, so hits[i] and records[i] stay the
  // same breakpoint.
  hits.assign(records.size(), RealignHit());
  for (size_t i = 0; i < records.size(); ++i) {
    const PointMtStruct& p = *records[i];
    if (!isActive(p, run.groups)) continue;
    double mq = MeanMappingQuality(p);
    if (mq < 5.0) continue;
    int support = int(GroupSupport(run.groups, run.table, {&p}));
    int alt = int(p.altLength);
    // Short clips need more support than long ones. With the default limits, 50 clipped bases and
    // support 6 fail both tests (6 < 8, and 50 is not above 70), while 71 bases with support 5
    // pass the second. The lengths are strict bounds: exactly 40 bases never pass the first test.
    if ((limits.minMutLen < alt && support >= limits.minReadSupport) ||
        (support >= limits.initMinReadSupport && limits.initMinMutLen < alt)) {
      AppendFastq(out, "RS_" + contig + "_" + std::to_string(i), firstPiece(p));
      hits[i].support = support;
      hits[i].meanMapq = mq;
    }
  }
}

// Several right hits may be tried for one candidate. The caller keeps `best` between calls, so
// each accepted pairing lowers the bar for the next, while c.coverageRatio stays as it was and
// remains a fixed limit for the right end.
void UpdateCandidateFromHit(RealignCandidate& c, const CoveredHits& slots, float& best,
                            const std::vector<float>& coverage, int position, int slot, const std::string& contig) {
  float ratio = CoverageRatio(coverage);
  if (ratio >= c.coverageRatio[1]) return;
  auto it = slots.find(contig);
  if (it == slots.end()) return;
  // The left hit comes from the same strand slot as the right one, so the two reads of an accepted
  // pair map in the same orientation.
  const CoveredHit& left = it->second[slot != 0];
  if (left.position == kNoHit) return;
  // Strand fixes the order of the ends: in slot 1 (forward) the left hit must lie strictly below
  // the right one, in slot 0 (reverse) strictly above it. Equal positions are refused in both.
  if (slot == 0 ? !(position < left.position) : !(left.position < position)) return;
  float f = CoverageRatio(left.coverage);
  // The sum of both ratios must drop strictly. With best at 1.5, ratios 0.4 and 0.5 are taken and
  // best becomes 0.9; a later pair that also sums to 0.9 leaves the first in place.
  if (best <= f + ratio) return;
  best = f + ratio;
  c.firstPosition = left.position;
  c.secondPosition = position;
  c.direction = slot;
  c.contig = contig;
  c.coverage[0] = left.coverage;
  c.coverage[1] = coverage;
}

namespace {

// Both limits are inclusive.
bool sizeInRange(const SvDetection& run, long long span) { return run.minSvSize <= span && span <= run.maxSvSize; }


}  // namespace

// Candidates that no alignment moved pass through here too; the size test alone decides what is
// written. Both ends belong to the inverted piece, so 100 and 199 make a span of 100. The sum is
// widened to long long so that hi + 1 cannot wrap.
void PrintInversionHits(SvDetection& run, const std::vector<RealignCandidate>& list, const char* svtype) {
  for (const RealignCandidate& c : list) {
    unsigned a = unsigned(c.firstPosition), b = unsigned(c.secondPosition);
    unsigned lo = std::min(a, b), hi = std::max(a, b);
    if (sizeInRange(run, (long long)hi + 1 - lo)) WriteImpreciseRecord(run, svtype, c.contig, int(lo), int(hi), c.refBase);
  }
}

// Direction 1 stores the ends the other way round, so they are swapped before the type is chosen.
// With direction 0, ends 1000 and 400 and offset 1, e is 1000, the span is 600, and since 1000 >
// 400 the record is a deletion from 400 to 999.
void PrintDelDupHits(SvDetection& run, const std::vector<RealignCandidate>& list) {
  for (const RealignCandidate& c : list) {
    long long first = c.firstPosition, second = c.secondPosition;
    if (c.direction == 1) std::swap(first, second);
    long long e = first - c.offset + 1;
    if (!sizeInRange(run, std::llabs(e - second))) continue;
    WriteImpreciseRecord(run, first > second ? kSvTypeDel : kSvTypeDup, c.contig, int(std::min(second, e)),
                   int(std::max(second, e) - 1), c.refBase);
  }
}

void ResolveBreakpointHits(SvDetection& run, const RealignLists& lists, const RealignHits& hits, bool fusion,
                           FAHandle* reference) {
  // Only junctions added from here on are searched below; RealignLeftovers has already dropped the
  // breakpoints that earlier ones explain.
  const size_t before = run.junctions.size();
  // The imprecise records written here. The two ends of one event give the
  // same record when both map, and their texts need not agree base for base
  // (consensus clips carry errors at their far end), so a record whose type
  // and both ends lie within kSameEvent bases of one written here is the
  // same event: its breakpoint is taken without a second record.
  constexpr long long kSameEvent = 10;
  // The contig pointer refers to a key of `lists`, which outlives this vector.
  struct Written {
    const char* type;
    const std::string* contig;
    long long lo, hi;
  };
  std::vector<Written> written;
  // After a deletion 1000-2000 has been written, one at 1008-1995 is dropped (8 and 5 bases
  // apart), but one at 1011-2000 is written, being 11 away at one end.
  auto writeOnce = [&](const char* type, const std::string& contig, long long lo, long long hi, char base) {
    for (const Written& w : written)
      if (std::strcmp(w.type, type) == 0 && *w.contig == contig && std::llabs(w.lo - lo) <= kSameEvent &&
          std::llabs(w.hi - hi) <= kSameEvent)
        return;
    // Dropped records are not stored, so the tolerance is measured from the written record and
    // cannot drift along a chain of near neighbours.
    written.push_back({type, &contig, lo, hi});
    WriteImpreciseRecord(run, type, contig, int(lo), int(hi), base);
  };
  for (const auto& entry : lists) {
    const std::string& contig = entry.first;
    auto found = hits.find(contig);
    if (found == hits.end()) {
      fprintf(stderr, "Unable to find hit record for %s\n", contig.c_str());
      continue;
    }
    const std::vector<RealignHit>& hitList = found->second;
    for (size_t i = 0; i < entry.second.size() && i < hitList.size(); ++i) {
      PointMtStruct& p = *entry.second[i];
      const RealignHit& hit = hitList[i];
      // A breakpoint without a hit stays active and leaves no junction.
      if (hit.position == kNoHit || !isActive(p, run.groups)) continue;
      const std::string alt = firstPiece(p), ref = secondPiece(p);
      // The other breakpoint of a junction recorded here already (the two
      // ends of a deletion both map): taken, not written twice.
      auto texts = wholeAndReverse(p);
      bool seen = false;
      for (size_t j = before; j < run.junctions.size() && !seen; ++j)
        seen = nearSearch(run.junctions[j], texts.first) || nearSearch(run.junctions[j], texts.second);
      if (seen) {
        // The junction is stored even though nothing is written, so later breakpoints can also
        // match the text of this end.
        run.junctions.push_back({ref + alt, int(p.refLength)});
        Deactivate(p, run.groups);
        continue;
      }
      const char base = alt.empty() ? 'N' : alt[0];
      long long k = p.position, g, m;
      // g and m are set by the branch that calls this. For side 'R' at 1000 with the clip mapped
      // at 1500, g - m is 500 and the record is a deletion 1000-1499. For side 'L' at 1500 with a
      // 50-base clip at 950, m is 1000 and the same record results. A clip at 1500 for side 'R' at
      // 2000 has m above g, so it is a duplication 1500-1999.
      auto delDup = [&]() {
        if (!sizeInRange(run, std::llabs(g - m))) return;
        bool del = uint32_t(m) < uint32_t(g) - 1u;
        writeOnce(del ? kSvTypeDel : kSvTypeDup, contig, std::min(g, m), std::max(g, m) - 1, base);
      };
      if (hit.contig == contig && hit.reverse) {
        // Clipped bases read back on the other strand of their own contig:
        // the junction of an inversion, between this breakpoint and the
        // end of the hit it joins (the last aligned base for side 'R', the
        // first for side 'L').
        g = p.side == 'R' ? hit.end : hit.position;
        // For side 'R' the last base before the junction is position - 1. With k at 1001 and a
        // reverse hit on 1451-1500, g is 1500 and m is 1000, which gives an inversion 1000-1500 of
        // 501 bases.
        m = p.side == 'R' ? k - 1 : k;
        if (sizeInRange(run, std::llabs(g - m) + 1))
          writeOnce(kSvTypeInv, contig, std::min(g, m), std::max(g, m), base);
      } else if (hit.contig == contig) {
        if (p.side == 'R') g = hit.position, m = k;
        else g = k, m = (long long)hit.position + alt.size();
        delDup();
      } else if (fusion && hit.contig == "=") {
        if (p.side == 'R') k += (long long)alt.size();
        g = hit.position, m = k;
        delDup();
      } else if (fusion) {
        // The clipped bases belong to another contig: a breakend pair. The
        // side says which way this contig runs from its junction, the hit's
        // strand which way the other does.
        BndPair pair;
        pair.contigA = contig;
        pair.contigB = hit.contig;
        pair.aJoinsBefore = p.side == 'L';
        pair.posA = int(p.position) - (p.side == 'R' ? 1 : 0);
        // The hit end that touches the junction depends on side and strand together. A clip on
        // side 'R' joins by its first base, which is hit.position when forward and hit.end when
        // reverse. A clip on side 'L' joins by its last base, which is hit.end when forward and
        // hit.position when reverse.
        pair.bJoinsAfter = (p.side == 'L') != hit.reverse;
        pair.posB = pair.bJoinsAfter ? hit.end : hit.position;
        // The base of this contig's own text next to the junction is the fallback: the first for
        // side 'L', the last for side 'R'. No such text exists for the other contig, hence 'N'
        // there.
        char own = p.side == 'L' ? (ref.empty() ? 'N' : ref.front()) : (ref.empty() ? 'N' : ref.back());
        pair.refA = svReferenceBase(reference, contig, pair.posA, own);
        pair.refB = svReferenceBase(reference, hit.contig, pair.posB, 'N');
        pair.score = 100;
        pair.threshold = 30;
        // Only this breakpoint's evidence was counted, so both ends carry its support and depth.
        pair.rctA = pair.rctB = p.support;
        pair.rdA = pair.rdB = p.depth;
        std::string line;
        PrintBndPair(line, run.twoSample, pair);
        run.output->write(line);
        // PrintBndPair only fills a line and does not get the run, so the counter is advanced
        // here.
        ++run.svCounter;
      }
      // Reached whatever the branches above did, so a breakpoint whose hit was out of the size
      // range or on another contig without fusion is retired as well.
      run.junctions.push_back({ref + alt, int(p.refLength)});
      Deactivate(p, run.groups);
    }
  }
}

namespace {

// The whole text must be a decimal number: empty text, "12x" and values that overflow long long
// are refused. errno is cleared first because strtoll sets it on overflow but never resets it.
bool parseNumber(const char* text, long long& out) {
  if (!*text) return false;
  char* end;
  errno = 0;
  out = std::strtoll(text, &end, 10);
  return errno == 0 && *end == '\0';
}

// Bases of the reference an alignment covers, from its CIGAR; at least 1.
int referenceSpan(const char* cigar) {
  // Clips, insertions and padding use up their count without adding to the span: 10S40M2D8M covers
  // 40 + 2 + 8 = 50 bases. A CIGAR of "*" gives 1, so the hit then ends where it starts. The cap
  // keeps the result within int.
  long span = 0, n = 0;
  for (const char* c = cigar; *c; ++c) {
    if (*c >= '0' && *c <= '9') {
      n = n * 10 + (*c - '0');
      continue;
    }
    if (*c == 'M' || *c == 'D' || *c == 'N' || *c == '=' || *c == 'X') span += n;
    n = 0;
  }
  return span > 0 ? int(std::min(span, 1L << 30)) : 1;
}

// The reader's memory of the left reads of pair candidates.
struct PairState {
  // Left positions by contig and strand slot, gathered for the pair whose index is in `previous`.
  // The starting kNoHit matches no read, since the loader refuses indexes that large.
  HitPositions plain;
  int previous = kNoHit;
};

}  // namespace

// Pair reads need the alignments in the order the reads were written: all lines of a left read,
// then those of its right read. Output sorted by position would lose most pairings, because only
// the latest left index is remembered.
int LoadRealignedHits(const std::string& path, SvDetection& run, const RealignLists& lists, RealignHits& hits,
                      bool strict, RealignLoadStats& stats) {
  FILE* in = fopen(path.c_str(), "r");
  if (!in) {
    refuseFileLimit(path, errno);
    return 0;
  }
  const bool twoPrefixes = run.coveragePrefixes.size() == 2;
  PairState delDup, inversion;
  CoveredHits ratioHits;
  float best = 0;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  int result = 0;
  while ((length = getline(&buffer, &capacity, in)) >= 0) {
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) buffer[--length] = '\0';
    if (buffer[0] == '@') continue;
    std::vector<char*> f = splitFields(buffer);
    if (f.size() < 11) {
      fprintf(stderr, "Wrong line from: %s:", path.c_str());
      for (char* field : f) fprintf(stderr, " %s", field);
      fprintf(stderr, "\n");
      // Leaving by break rather than return lets the buffer and the file be released below.
      // Candidates moved by earlier lines stay moved.
      result = -1;
      break;
    }
    ++stats.lines;
    long long flag, pos, mapq;
    if (!parseNumber(f[1], flag) || !parseNumber(f[3], pos) || !parseNumber(f[4], mapq)) {
      ++stats.unknown;
      continue;
    }
    if (flag & 0x4) continue;
    // Splitting at the first and last '_' reads RS_chr1_random_7 as RS, chr1_random and 7.
    const std::string name = f[0];
    size_t first = name.find('_'), last = name.rfind('_');
    if (first == std::string::npos || first == last) {
      fprintf(stderr, "Wrong Qname:");
      for (char* part : splitFields(f[0], '_')) fprintf(stderr, " %s", part);
      fprintf(stderr, "\n");
      result = -1;
      break;
    }
    const std::string prefix = name.substr(0, first);
    const std::string middle = name.substr(first + 1, last - first - 1);
    const std::string rname = f[2];
    const bool forward = !(flag & 0x10);
    const int code = RealignCode(prefix);
    if (code < 0) {
      fprintf(stderr, "Unrecognized SV prefix: %s\n", prefix.c_str());
      continue;
    }
    // One-sequence candidates only accept forward hits on their own contig. For RS reads that
    // limit holds only when not strict; strict loading lets through the reverse hits that become
    // inversions and the foreign ones that become breakend pairs.
    const bool placed = code == 1 || code == 2 || (!strict && (code == 0 || code == 5 || code == 6));
    if (placed && (!forward || rname != middle)) continue;
    if (code == 5 || code == 6) continue;
    if (mapq < kLeastHitMappingQuality) {
      ++stats.ambiguous;
      continue;
    }
    long long index;
    // An index below kNoHit fits in int and cannot equal the starting value of
    // PairState::previous.
    if (!parseNumber(name.c_str() + last + 1, index) || index < 0 || index >= kNoHit) {
      ++stats.unknown;
      continue;
    }
    const size_t i = size_t(index);
    // Clamping keeps the value within int and short of kNoHit, so a real alignment is never
    // mistaken for no hit.
    const int p = int(std::max(-kNoHit + 1LL, std::min(pos, kNoHit - 1LL)));
    bool known = true;
    switch (code) {
      case 0: {
        auto list = lists.find(middle);
        auto hitList = hits.find(middle);
        if (list == lists.end() || hitList == hits.end() || i >= list->second.size() || i >= hitList->second.size()) {
          known = false;
          break;
        }
        long long x = list->second[i]->position;
        RealignHit& e = hitList->second[i];
        // A read may have several alignments. The first is taken, one on the breakpoint's own
        // contig replaces one elsewhere, and between two on the own contig the strictly nearer
        // wins. For a breakpoint at 1000, a hit at 1500 replaces one at 5000, and a later hit on
        // another contig changes nothing.
        bool take = e.position == kNoHit || (e.contig != middle && rname == middle) ||
                    (e.contig == middle && rname == middle && std::llabs(p - x) < std::llabs(e.position - x));
        if (take) {
          e.position = p;
          e.end = p + referenceSpan(f[5]) - 1;
          e.mapq = int(mapq);
          e.contig = rname;
          e.reverse = !forward;
        }
        break;
      }
      case 1: {
        if (i >= run.delDupSingle.size() || run.delDupSingle[i].contig != middle) {
          known = false;
          break;
        }
        RealignCandidate& c = run.delDupSingle[i];
        // firstPosition is the anchor and only the second end moves, and only closer. With ends
        // 1000 and 1800, a hit at 1300 is taken and one at 1500 after it is not.
        if (std::llabs((long long)p - c.firstPosition) < std::llabs((long long)c.secondPosition - c.firstPosition))
          c.secondPosition = p;
        break;
      }
      case 2: {
        if (i >= run.invSingle.size() || run.invSingle[i].contig != middle) {
          known = false;
          break;
        }
        RealignCandidate& c = run.invSingle[i];
        long long w = (long long)p + c.offset;
        // Distance from the anchored secondPosition, counted along the candidate's direction. With
        // the anchor at 2000 and direction -1, w at 1500 gives 500, while w at 2100 gives -100 and
        // is passed over as lying on the wrong side.
        long long d = (w - c.secondPosition) * c.direction;
        if (d < 0 || d > run.maxSvSize) break;
        if (twoPrefixes) {
          // Guards the unsigned conversion: a window that would start below zero starts at 0.
          uint32_t lo = w < 50 ? 0 : uint32_t(w - 50);
          std::vector<float> values =
              SampleCoverage(run.coverage, run.coveragePrefixes, lo, uint32_t(w + 50), c.contig, "=");
          float r = CoverageRatio(values);
          // With two coverage prefixes the place with the lowest coverage ratio wins, not the
          // nearest; the stored ratio drops with each hit taken.
          if (r < c.coverageRatio[0]) {
            c.coverageRatio[0] = r;
            c.firstPosition = int(w);
            c.coverage[c.direction == -1 ? 0 : 1] = values;
          }
        } else if (d < c.offset + ((long long)c.firstPosition - c.secondPosition) * c.direction) {
          // Nearer to the anchored end than the position it has, measured
          // in the candidate's direction.
          c.firstPosition = int(w);
        }
        break;
      }
      case 3:
      case 4: {
        std::vector<RealignCandidate>& list = code == 3 ? run.delDupPair : run.invPair;
        if (i >= list.size() || (middle != "L" && middle != "R")) {
          known = false;
          break;
        }
        RealignCandidate& c = list[i];
        PairState& state = code == 3 ? delDup : inversion;
        const bool left = middle == "L";
        const std::string& seq = left ? c.firstSequence : c.secondSequence;
        long long w;
        // Takes the read end that faces the junction, assuming an ungapped alignment. A 50-base
        // left read forward at 1000 gives 1050, a right read forward at 1500 gives 1500; on the
        // reverse strand the two roles swap.
        if (code == 3) w = left == forward ? (long long)p + (long long)seq.size() : p;
        else {
          // The offset counts from the start of the read, so on the reverse strand it is measured
          // back from the far end. For 80 bases at 1000 with offset 30, w is 1030 forward and 1050
          // reverse.
          int offset = left ? c.offset : c.secondOffset;
          w = forward ? (long long)p + offset : (long long)p + (long long)seq.size() - offset;
        }
        std::vector<float> values;
        if (code == 4) {
          uint32_t lo = w < 50 ? 0 : uint32_t(w - 50);
          values = SampleCoverage(run.coverage, run.coveragePrefixes, lo, uint32_t(w + 50), rname, "=");
        }
        const int slot = forward ? 1 : 0;
        if (left) {
          // The first line of a new left read forgets the previous pair; further alignments of the
          // same read add to what is held. `best` starts from the candidate's own two ratios, so a
          // pairing must beat the coverage it already has.
          if (index != state.previous) {
            state.plain.clear();
            if (code == 4 && twoPrefixes) {
              ratioHits.clear();
              best = c.coverageRatio[0] + c.coverageRatio[1];
            }
          }
          if (code == 4 && twoPrefixes) {
            auto it = ratioHits.find(rname);
            if (it == ratioHits.end()) {
              std::array<CoveredHit, 2> fresh;
              // Both slots start with the candidate's own left coverage and no position, so a left
              // hit is stored only if its ratio is lower. A slot that never improves keeps kNoHit,
              // which UpdateCandidateFromHit skips.
              fresh[0] = {c.coverage[0], kNoHit};
              fresh[1] = {c.coverage[0], kNoHit};
              it = ratioHits.emplace(rname, fresh).first;
            }
            CoveredHit& stored = it->second[size_t(slot)];
            if (CoverageRatio(values) < CoverageRatio(stored.coverage)) stored = {values, int(w)};
          } else {
            // Here all left positions are kept, since the choice among them is left to
            // ChooseHitByCoverage once the right read arrives.
            state.plain[rname][size_t(slot)].push_back(int(w));
          }
          state.previous = int(index);
        } else if (state.previous == int(index)) {
          // Only the left hits of this candidate pair with its right read.
          if (code == 4 && twoPrefixes)
            UpdateCandidateFromHit(c, ratioHits, best, values, int(w), slot, rname);
          else
            ChooseHitByCoverage(c, state.plain, int(w), slot, run.coverage, run.coveragePrefixes, rname);
        }
        break;
      }
      default:
        break;
    }
    if (!known) ++stats.unknown;
  }
  free(buffer);
  fclose(in);
  return result;
}

namespace {

// Removes the mapper's files however the stage ends; they are the run's
// temporaries meanwhile (named by the caller before anything is written),
// so that a run that dies leaves none.
struct MapperFilesGuard {
  // `errors` stays empty in debug mode, so both loops skip empty paths.
  MapperFiles files;
  void named(const std::string& owner) {
    for (const std::string* p : {&files.input, &files.output, &files.errors})
      if (!p->empty()) OutputFiles::run().addTemporaryOrFail(owner, *p);
  }
  ~MapperFilesGuard() {
    for (const std::string* p : {&files.input, &files.output, &files.errors})
      if (!p->empty()) OutputFiles::run().removeTemporary(*p);
  }
};

// errno may be 0 after a short write, and EIO then stands in so that the failure still has a
// reason.
void writeAll(FILE* f, const std::string& text, const std::string& path, const std::string& name) {
  if (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size())
    throwFileFailure(path, errno ? errno : EIO,
                     formatError("%s: Failed to write to file %s: %s", name.c_str(), path.c_str(),
                                 std::strerror(errno ? errno : EIO)));
}

// FASTQ records in text: four lines each.
uint64_t countReads(const std::string& text) { return uint64_t(std::count(text.begin(), text.end(), '\n')) / 4; }

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

void RealignLeftovers(SvDetection& run, const RealignStage& stage) {
  if (stage.debug) fprintf(stderr, "\rRealigning...   \r");
  const auto stageStart = std::chrono::steady_clock::now();
  // 1. The live breakpoints that no junction taken so far explains.
  RealignLists lists;
  // The lists hold pointers into run.table, so the table must not gain, lose or move records until
  // ResolveBreakpointHits is done.
  for (auto& contig : run.table) {
    for (PointMtStruct& p : contig.second) {
      if (!isActive(p, run.groups)) continue;
      auto texts = wholeAndReverse(p);
      bool explained = false;
      for (const SplitText& j : run.junctions) {
        if (nearSearch(j, texts.first) || nearSearch(j, texts.second)) {
          explained = true;
          break;
        }
      }
      if (!explained) lists[contig.first].push_back(&p);
    }
  }

  // 2. The FASTQ.
  MapperFilesGuard guard;
  guard.files.input = stage.base + ".fq";
  guard.files.output = stage.base + ".sam";
  if (!stage.debug) guard.files.errors = stage.base + ".err";
  // Must come before the FASTQ is opened, so the files are already known as temporaries if the run
  // dies while writing.
  guard.named(stage.name);
  const std::string& fq = guard.files.input;
  RealignHits hits;
  uint64_t reads = 0;
  {
    FILE* f = OutputFiles::run().fopenToWrite(fq, "w");
    if (!f)
      throwFileFailure(
          fq, errno,
          formatError("%s: Failed to open file %s: %s", stage.name.c_str(), fq.c_str(), std::strerror(errno)));
    try {
      std::string text;
      WriteSingleCandidates(run.invSingle, text, "IS");
      WritePairedCandidates(run.invPair, text, "ID");
      WriteSingleCandidates(run.delDupSingle, text, "DS");
      WritePairedCandidates(run.delDupPair, text, "DD");
      writeAll(f, text, fq, stage.name);
      reads += countReads(text);
      // One text buffer is reused for each contig, so no more than one contig's reads are held at
      // a time.
      for (const auto& entry : lists) {
        text.clear();
        // hits[...] creates the contig's entry even when no read qualifies, which is what lets
        // ResolveBreakpointHits find one for each list.
        WriteBreakpointCandidates(entry.second, entry.first, run, hits[entry.first], text, stage.limits);
        writeAll(f, text, fq, stage.name);
        reads += countReads(text);
      }
    } catch (...) {
      fclose(f);
      throw;
    }
    // Buffered data may reach the disk only here, so a full disk can first show up at the close;
    // unchecked, the mapper would read a cut-off file.
    if (fclose(f) != 0)
      throwFileFailure(
          fq, errno,
          formatError("%s: Failed to close file %s: %s", stage.name.c_str(), fq.c_str(), std::strerror(errno)));
  }

  // 3. The mapper.
  const auto mapperStart = std::chrono::steady_clock::now();
  MapperRun mapped = RunMapper(stage.command, stage.reference, guard.files);
  if (stage.debug)
    fprintf(stderr, "Realignment: %llu reads; mapper ran %g seconds, stage %g seconds before reading its hits\n",
            (unsigned long long)reads, seconds(mapperStart), seconds(stageStart));
  // The run goes on with the records found before realignment, whose
  // output they are: a warning, not an error, says what is left out.
  if (!mapped.ok) {
    fprintf(stderr, "%s: Warning: no realignment, so the candidates left for it give no call: %s\n",
            stage.name.c_str(), mapped.error.c_str());
    // The leftover breakpoints stay active, and the guard still removes the files.
    return;
  }

  // 4. Its hits.
  RealignLoadStats stats;
  // A malformed line ends the stage before any record is written, even for candidates that were
  // already moved.
  if (LoadRealignedHits(guard.files.output, run, lists, hits, true, stats) < 0) return;
  if (stats.unknown)
    fprintf(stderr, "%s: Warning: %llu mapper lines name no realignment candidate; skipped\n", stage.name.c_str(),
            (unsigned long long)stats.unknown);
  if (stage.debug)
    fprintf(stderr, "Realignment: %llu alignments read, %llu below mapping quality %d skipped\n",
            (unsigned long long)stats.lines, (unsigned long long)stats.ambiguous, kLeastHitMappingQuality);
  PrintInversionHits(run, run.invSingle, kSvTypeInv);
  PrintInversionHits(run, run.invPair, kSvTypeInv);
  PrintDelDupHits(run, run.delDupSingle);
  PrintDelDupHits(run, run.delDupPair);
  ResolveBreakpointHits(run, lists, hits, stage.fusion, stage.fasta);
}

}  // namespace sv
