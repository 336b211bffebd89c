/*
 * Realigns the reads of one target around a single indel. cleanReads cuts a reference window
 * around the reads, gathers candidate sequences (consensuses) from known variants and from reads
 * that already show one gap, and picks the one that fits the mismatching reads best. If the
 * mismatch score drops far enough and reducesMismatchColumns agrees, the reads that gained a new
 * alignment move into realigned; each earlier exit leaves that map as it was. cleanReads does not
 * apply cleanableRead itself, so its caller has to choose the reads.
 */
#include "algo/realign/RealignCleaner.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "algo/realign/RealignConsensus.h"
#include "algo/realign/RealignMateFixer.h"
#include "algo/realign/RealignTargets.h"
#include "base/Profile.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFEvent.h"

namespace {

constexpr int32_t kWindowMargin = 30;
// (raw sum - consensus sum) / 10 must reach 5.0.
constexpr int64_t kMinImprovementTimesTen = 50;

bool isMatchOp(int op) { return op == kCigarM || op == kCigarEq || op == kCigarX; }

// Two match operations are taken as one gap between them: 40M2D60M gives 2. With = and X a
// mismatch splits the run as well, so 40=1X59= gives 3.
int countMatchOps(const Read& r) {
  int n = 0;
  for (int i = 0; i < r.ncigar; ++i) n += isMatchOp(bam_cigar_op(bam_cigar_word(r.cigar, i)));
  return n;
}

void printConsensuses(FILE* out, const char* title, const std::vector<Consensus>& list) {
  std::fprintf(out, "%s", title);
  for (const Consensus& c : list) std::fprintf(out, "%s\n", c.describe().c_str());
}

void printAlignedRead(FILE* out, const AlignedRead& a) {
  const Read& r = *a.read;
  std::fprintf(out, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t",
               (a.newStart >= 0 ? a.newStart : int32_t(r.start)) + 1, a.rawScore, a.alignedScore, int(a.mapq));
  std::string quals(size_t(r.len), ' ');
  const uint8_t* q = r.quals();
  // Phred quality plus 33 is the printable form used in SAM text.
  for (int32_t i = 0; i < r.len; ++i) quals[size_t(i)] = char(q[i] + 33);
  std::string cigar;
  if (a.newCigar.empty())
    appendCigarText(r.cigar, size_t(r.ncigar), &cigar);
  else
    appendCigarText(a.newCigar.data(), a.newCigar.size(), &cigar);
  std::fprintf(out, "%s\t%.*s\t%s\t%s\n", r.name, int(r.len), r.bases(), quals.c_str(), cigar.c_str());
}

void printReadLine(FILE* out, const Read& r) {
  bam1_t* b = bam_init1();
  r.toBam(b);
  std::fprintf(out, "%s\n", formatRecordLine(b).c_str());
  bam_destroy1(b);
}

// A known variant that makes a consensus: one simple insertion or deletion
// anchored on its first base, inside the window, over bases some read covers.
bool knownIndelUsable(const VCFEvent& e, const std::string& ref, const std::string& alt, int32_t windowStart,
                      int32_t windowEnd, const std::vector<char>& covered) {
  const int32_t r = int32_t(ref.size()), k = int32_t(alt.size());
  // Both alleles need a first base, as the anchor comparison below reads ref[0] and alt[0].
  if (r == 0 || k == 0) return false;
  if (classifyAllele(alt, ref.size()) != kAlleleIndel) return false;
  // A>ACG is an insertion and ACG>A a deletion; AC>ATG is refused because neither allele is a
  // single base.
  const bool insertion = r == 1 && k > 1, deletion = k == 1 && r > 1;
  if (!insertion && !deletion) return false;
  if (ref[0] != alt[0]) return false;
  const int32_t start = int32_t(e.start);
  // start + r is the position just after the reference allele. It has to lie inside the window
  // too, so at least one reference base follows the allele.
  if (start < windowStart || int64_t(start) + r >= windowEnd) return false;
  const int64_t n = int64_t(covered.size());
  // From here on positions are window indexes, cut to the range of covered; one covered base is
  // enough.
  const int64_t from = int64_t(start) - windowStart, to = std::min<int64_t>(n, int64_t(e.end) - windowStart);
  for (int64_t i = std::max<int64_t>(from, 0); i < to; ++i)
    if (covered[size_t(i)]) return true;
  return false;
}

// Keyed by sequence, not by variant: in a repeat, one deletion written at two places gives the
// same sequence. The first one added wins, and cleanReads adds known variants before those taken
// from reads.
void addUnique(std::vector<Consensus>& list, std::unordered_set<std::string>& seen, Consensus&& c) {
  if (!seen.insert(c.sequence).second) return;
  list.push_back(std::move(c));
}

}  // namespace

// The comparison is exact and case-sensitive; a null platform counts as not special.
bool specialPlatform(const char* p) {
  return p && (std::strcmp(p, "454") == 0 || std::strcmp(p, "LS454") == 0 || std::strcmp(p, "IONTORRENT") == 0);
}

bool cleanableRead(const Read& r, const CleanSettings& s) {
  if (s.allSpecialPlatforms) return false;
  if (r.flag & (kBamFUnmap | kBamFSecondary | kBamFQcFail)) return false;
  if (r.status & (kReadStatusZeroMapq | kReadStatusBadMate)) return false;
  // Widened before abs, because the smallest 32-bit value has no positive 32-bit counterpart.
  if (std::abs(int64_t(r.isize)) > s.isizeBound) return false;
  if ((r.flag & kBamFPaired) && !s.pairsMovable) return false;
  // The flag spares the string comparisons when no special platform is present; a read without a
  // read group passes.
  if (s.anySpecialPlatform && r.readGroup && specialPlatform(r.readGroup->platform)) return false;
  return true;
}

void cleanReads(const TargetEvent& t, const std::vector<const Read*>& toClean, const CleanSettings& s,
                const CleanSources& sources, RealignedReads* realigned) {
  if (toClean.empty()) return;
  const bool debug = (s.debug & 2) != 0;
  FILE* out = s.debugOut;

  // Seeded crosswise so that the reads set the span: for an event from 1000 to 1050 whose first
  // read starts at 1020 without a clip, lo becomes 1020, not 1000.
  int32_t lo = t.eventStop, hi = t.eventStart;
  int32_t windowStart, windowEnd;
  {
    static ProfileCounter* counter = getProfileCounter("cleanReads_getRange");
    ProfileTimer timer(counter);
    for (size_t i = 0; i < toClean.size(); ++i) {
      const Read& r = *toClean[i];
      int head = 0, tail = 0;
      countSoftClipped(r, head, tail, 0);
      // Only the first read can lower lo, which relies on toClean being ordered by start. The end
      // is checked for each read, since a later read may end earlier.
      if (i == 0) lo = std::min<int32_t>(lo, std::max<int64_t>(0, int64_t(r.start) - head));
      hi = std::max<int32_t>(hi, int32_t(r.end) + tail);
    }
    // Clipped at the contig start: lo 20 gives 0, lo 1000 gives 970.
    windowStart = lo < kWindowMargin ? 0 : lo - kWindowMargin;
    windowEnd = hi + kWindowMargin;
  }

  std::string window;
  {
    static ProfileCounter* counter = getProfileCounter("cleanReads_fetchRef");
    ProfileTimer timer(counter);
    if (windowEnd <= windowStart || !sources.reference(windowStart, windowEnd, &window) || window.empty()) {
      if (debug) std::fprintf(out, "no reference bases for [%d, %d): target not cleaned\n", windowStart + 1, windowEnd);
      return;
    }
    if (debug) std::fprintf(out, "leftMostIndex=%d ref=%s\n", windowStart + 1, window.c_str());
  }
  // Known variants may lie past the contig's end; the window does not.
  windowEnd = windowStart + int32_t(window.size());
  const int32_t n = int32_t(window.size());

  // covered[i] stands for reference position windowStart + i. Only the span from start to end of a
  // read is marked, not its soft clips.
  std::vector<char> covered(size_t(n), 0);
  {
    static ProfileCounter* counter = getProfileCounter("cleanReads_getCoveredByRead");
    ProfileTimer timer(counter);
    for (const Read* r : toClean)
      for (int64_t p = std::max<int64_t>(int64_t(r->start), windowStart); p < std::min<int64_t>(r->end, windowEnd); ++p)
        covered[size_t(p - windowStart)] = 1;
  }

  std::vector<Consensus> consensuses;
  std::unordered_set<std::string> seen;
  {
    static ProfileCounter* counter = getProfileCounter("cleanReads_generateAltConByKnown");
    ProfileTimer timer(counter);
    std::vector<const VCFEvent*> events, kept;
    if (sources.known) sources.known(lo, hi, &events);
    // taken keeps an event from being added again for each further read that overlaps it.
    std::vector<char> taken(events.size(), 0);
    for (const Read* r : toClean)
      for (size_t i = 0; i < events.size(); ++i)
        if (!taken[i] && events[i]->end >= r->start && events[i]->start < r->end) {
          taken[i] = 1;
          kept.push_back(events[i]);
        }
    for (const VCFEvent* e : kept) {
      if (int64_t(e->end) < lo || int64_t(e->start) >= hi) continue;
      const std::string ref = e->ref(), alt = e->alt();
      // Single-base substitutions make no indel, and a comma in alt means several alternative
      // alleles.
      if ((ref.size() == 1 && alt.size() == 1) || alt.find(',') != std::string::npos) continue;
      if (!knownIndelUsable(*e, ref, alt, windowStart, windowEnd, covered)) {
        if (debug) std::fprintf(out, "known variant at %u %s>%s makes no consensus\n", e->start + 1, ref.c_str(), alt.c_str());
        continue;
      }
      addUnique(consensuses, seen, createConsensus(window, windowStart, int32_t(e->start), int32_t(ref.size()), alt));
    }
    if (debug) printConsensuses(out, "altConsenses from knownIndels:\n", consensuses);
  }

  // Reads in refReads take no part in the search or the realignment; only the debug output uses
  // them.
  std::vector<const Read*> refReads;
  // owned and altReads run in parallel: the same index names the same read in both, and the final
  // loop depends on it.
  std::vector<std::unique_ptr<AlignedRead>> owned;
  std::vector<AlignedRead*> altReads;
  uint64_t totalRawMismatchSum = 0;
  {
    static ProfileCounter* counter = getProfileCounter("cleanReads_generateAltConByRead");
    ProfileTimer timer(counter);
    for (const Read* r : toClean) {
      if (r->len <= 0) {
        refReads.push_back(r);
        continue;
      }
      int head = 0, tail = 0;
      countSoftClipped(*r, head, tail, 0);
      std::unique_ptr<AlignedRead> a(new AlignedRead(r, head, tail));
      // A read that is clipped over its whole length has nothing to place.
      if (a->alignedLength() <= 0) {
        refReads.push_back(r);
        continue;
      }
      const int32_t raw = mismatchQualSum(*a, window, windowStart, 0, INT32_MAX);
      // A read that already fits the reference has nothing to gain, so it neither votes nor offers
      // its own gap as a consensus.
      if (raw == 0) {
        refReads.push_back(r);
        continue;
      }
      const bool oneIndel = countMatchOps(*r) == 2;
      if (oneIndel) {
        a->copyUnclippedCigar();
        // The CIGAR passed in has no clips, so the read index starts at head, the first base after
        // the leading soft clip, to match r->start in the window.
        std::vector<uint32_t> aligned = leftAlignIndel(a->newCigar, window.data(), n, r->bases(),
                                                       int32_t(r->start) - windowStart, head);
        if (!aligned.empty() && bam_cigar_op(aligned.front()) == kCigarD) aligned.erase(aligned.begin());
        a->newCigar.swap(aligned);
      }
      a->rawScore = raw;
      // A duplicate adds nothing to the total that the best consensus must beat, but it stays in
      // altReads and can still be realigned.
      if (!(r->flag & kBamFDup)) totalRawMismatchSum += uint64_t(raw);
      a->alignedScore = alignedMismatchQualSum(*a, window, windowStart);
      if (oneIndel) {
        Consensus c;
        if (consensusFromRead(window, windowStart, *a, &c)) {
          // Tested before addUnique, which records the sequence and would make each consensus look
          // already seen.
          if (debug && !seen.count(c.sequence)) {
            std::fprintf(out, "generate consensus by read:\n");
            printReadLine(out, *r);
            std::fprintf(out, "%s\n", c.describe().c_str());
          }
          addUnique(consensuses, seen, std::move(c));
        }
      }
      // The raw pointer has to be taken before the move below, which leaves a empty.
      altReads.push_back(a.get());
      owned.push_back(std::move(a));
    }
    if (debug) {
      std::fprintf(out, "From reads totalRawMismatchSum=%lu\n", static_cast<unsigned long>(totalRawMismatchSum));
      printConsensuses(out, "altConsenses:\n", consensuses);
      std::fprintf(out, "refReads:\n");
      for (const Read* r : refReads) printReadLine(out, *r);
      std::fprintf(out, "altReads:\n");
      for (const AlignedRead* a : altReads) printAlignedRead(out, *a);
    }
  }
  if (altReads.empty() || consensuses.empty()) return;

  BestConsensus best;
  // The pool is used only if there are more read and consensus pairs than one chunk holds: 4
  // consensuses and 500 reads make 2000 pairs, which exceeds a chunk size of 1000. The product is
  // 64-bit to avoid overflow.
  if (s.chunkSize > 0 && s.pool && uint64_t(s.chunkSize) < uint64_t(consensuses.size()) * altReads.size() &&
      consensuses.size() >= 2) {
    static ProfileCounter* counter = getProfileCounter("cleanReads_findBestConCoop");
    ProfileTimer timer(counter);
    best = findBestConsensusParallel(s.pool, windowStart, altReads, consensuses, s.chunkSize);
  } else {
    static ProfileCounter* counter = getProfileCounter("cleanReads_findBestCon");
    ProfileTimer timer(counter);
    best = findBestConsensus(windowStart, altReads, consensuses);
  }

  // -10 stands for no consensus found, so the debug line below shows an improvement of -1.0 and
  // the threshold test fails.
  const int64_t gain = best.index < 0 ? -10 : int64_t(totalRawMismatchSum) - consensuses[size_t(best.index)].mismatchSum;
  if (debug) {
    if (best.index >= 0) {
      std::fprintf(out, "bestConsensus:%s\nreadIdx", consensuses[size_t(best.index)].describe().c_str());
      for (size_t i = 0; i < best.reads.size(); ++i) std::fprintf(out, ":%d-%d", best.reads[i], best.positions[i]);
      std::fprintf(out, "\n");
    }
    // Prints a tenth of the gain in thousandths: a gain of 50 appears as 5000*0.001, that is 5.0.
    std::fprintf(out, "realign improve:%lld*0.001\n", static_cast<long long>(gain * 100));
  }
  // With a raw total of 400, a consensus sum of 350 gains 50 and passes; 351 gains 49 and the
  // target stays as it is.
  if (best.index < 0 || gain < kMinImprovementTimesTen) return;

  static ProfileCounter* counter = getProfileCounter("cleanReads_realignReads");
  ProfileTimer timer(counter);
  Consensus& c = consensuses[size_t(best.index)];
  // Done before updateRead so that the reads take over the shifted gap. c.position serves as index
  // into both the window and the consensus sequence.
  c.cigar = leftAlignIndel(c.cigar, window.data(), n, c.sequence.data(), c.position, c.position);
  if (debug) std::fprintf(out, "left aligned bestConsensus:%s\nupdated reads:\n", c.describe().c_str());
  // Only reads placed on the consensus may move: a read after the first that
  // cannot be placed still holds its own, unplaced working CIGAR.
  size_t placed = 0;
  // placed ends as the length of the leading run of reads that were updated; the last loop goes no
  // further.
  for (; placed < best.reads.size(); ++placed)
    if (!updateRead(c, windowStart, *altReads[size_t(best.reads[placed])], best.positions[placed])) break;
  // Needs the alignments that updateRead has just written, so it must follow that loop. Nothing
  // has reached realigned yet, so a refusal discards the whole attempt.
  if (!reducesMismatchColumns(altReads, window, windowStart, debug)) return;
  for (size_t i = 0; i < placed; ++i) {
    const size_t idx = size_t(best.reads[i]);
    AlignedRead& a = *altReads[idx];
    // Also fills in an unset newStart. Reads that keep their CIGAR or would move too far are
    // skipped, and their AlignedRead is freed with owned on return.
    if (!a.hasNewAlignment(kMaxRealignShift)) continue;
    // 255 means that no mapping quality is available and is kept. Others rise by 10 but stop at
    // 254, so that they never turn into that marker: 60 becomes 70, 250 becomes 254.
    if (a.read->mapq != 255) a.mapq = uint8_t(std::min(254, int(a.read->mapq) + 10));
    // buildRecord later writes this distance into the NM tag, if the read has one.
    a.computeEditDistance(window.data(), n, windowStart);
    if (debug) printAlignedRead(out, a);
    (*realigned)[a.read] = std::move(owned[idx]);
  }
}
