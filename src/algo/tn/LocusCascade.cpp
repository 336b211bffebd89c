/*
 * Decides which loci of a batch are active by a cascade of ever narrower passes over the reads.
 * The first pass counts tumour bases and selects loci by alternate fraction, the second selects by
 * tumour likelihood ratio, and the third lets the normal reads veto what is left. A locus stays a
 * candidate while its flags are zero, and each selection hands the next pass a position list and a
 * prefix count of candidates. LocusScan wraps the cascade: begin sorts the reads and resets the
 * scores, run fills them, and trace prints the statistics afterwards.
 */
#include "algo/tn/LocusCascade.h"

#include <algorithm>
#include <cmath>

#include <mutex>

#include "algo/annotator/FisherTest.h"
#include "algo/calling/DebugLocations.h"
#include "algo/tn/SiteReads.h"
#include "base/Profile.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "base/NumericUtils.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"

namespace tn {

namespace {

constexpr double kLog10Of2 = 0.3010299956639812;
constexpr double kLog10Of3 = 0.47712125471966244;
// The quality whose row the likelihoods read, and the one a deleted locus
// counts with.
constexpr int kModelQuality = 30;
constexpr uint32_t kEdgeKinds = BLOCK_INSERTION | BLOCK_DELETION | BLOCK_SOFTCLIP;

// One row per quality from 0 to 256, computed once. At quality 30, e is 0.001, so log10WrongBase
// is -3 - 0.477 = -3.477 and log10HetRef is about -0.301.
std::vector<QualityRow> makeQualityTable() {
  std::vector<QualityRow> rows(257);
  for (int q = 0; q <= 256; ++q) {
    const double e = std::pow(10.0, -q / 10.0);
    QualityRow& r = rows[q];
    r.log10Right = std::log10(1 - e);
    r.log10WrongBase = std::log10(e) - kLog10Of3;
    r.log10HetRef = approxLog10SumLog10(r.log10Right - kLog10Of2, r.log10WrongBase - kLog10Of2);
    r.right = 1 - e;
    r.rightThird = (1 - e) / 3;
    r.wrongThird = e / 3;
    r.log10HetAlt = std::log10(2 * (1 - e) / 3);
  }
  return rows;
}

// What a read shows at one locus of a block.
enum Observation { kNone, kReference, kAlternate };

// One read's walk over the loci it counts in [from, end): its own extent,
// narrowed for a short fragment. visit(blk, lo, hi) gets each match or
// deletion block cut to it.
template <class Visit>
void walkBlocks(const Read& read, uint32_t from, uint32_t end, Visit visit) {
  uint32_t wb, we;
  evidenceWindow(read, wb, we);
  // A narrowed window may miss the range altogether; the test below then drops the read before any
  // block is set up.
  const uint32_t lo = std::max(from, wb), hi = std::min(end, we);
  if (lo >= hi) return;
  AlignmentBlock blk;
  initAlignmentBlocks(read, blk, lo, hi, BLOCK_MATCH | BLOCK_DELETION);
  while (nextAlignmentBlock(read, blk)) {
    const uint32_t b = std::max(blk.refBegin, lo), e = std::min(blk.refEnd, hi);
    if (b < e) visit(blk, b, e);
  }
}

Observation observe(const Read& read, const AlignmentBlock& blk, uint32_t p, char ref, int minBaseQual) {
  // Valid for match blocks only, where read and reference advance together; callers handle
  // deletions themselves, as those have no read base.
  const int32_t r = blk.readBegin + static_cast<int32_t>(p - blk.refBegin);
  if (read.quals()[r] <= minBaseQual) return kNone;
  // A base equal to the reference still counts as alternate beside an insertion, deletion or soft
  // clip. In a block covering [100, 110) that is followed by an insertion, position 109 is
  // alternate whatever its base.
  const bool alt = read.bases()[r] != ref || (p == blk.refBegin && (blk.prevKind & kEdgeKinds)) ||
                   (p + 1 == blk.refEnd && (blk.nextKind & kEdgeKinds));
  return alt ? kAlternate : kReference;
}

void traceBase(FILE* trace, int pass, const Read& read, const AlignmentBlock& blk, uint32_t p, char code) {
  const int32_t r = blk.readBegin + static_cast<int32_t>(p - blk.refBegin);
  std::fprintf(trace, "lociCalcSingleRead%d %s %d %c %d %c\n", pass, read.name, read.mapq, read.bases()[r],
               read.quals()[r], code);
}

void traceDeletion(FILE* trace, int pass, const Read& read, char code) {
  std::fprintf(trace, "lociCalcSingleRead%d %s %d D %d %c\n", pass, read.name, read.mapq, kModelQuality, code);
}

// Whether a read's extent within [from, end) holds a candidate.
bool holdsCandidate(const Read& read, uint32_t from, uint32_t end, const std::vector<int>& prefix) {
  const uint32_t lo = std::max(from, read.start), hi = std::min(end, read.end);
  // Equal prefix counts at both ends mean no candidate between them, found without visiting the
  // loci. The lo < hi test must come first, because the unsigned subtractions would wrap for a
  // read outside the range.
  return lo < hi && prefix[hi - from] != prefix[lo - from];
}

// The candidates in [lo, hi) of a list closed by a sentinel at or past hi:
// the later passes visit only these of each block.
template <class Visit>
void forCandidates(const std::vector<uint32_t>& list, uint32_t lo, uint32_t hi, Visit visit) {
  // Needs no end-of-list test: hi never exceeds the sentinel, so the loop stops there at the
  // latest.
  for (auto it = std::lower_bound(list.begin(), list.end(), lo); *it < hi; ++it) visit(*it);
}

bool isAcgt(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

}  // namespace

const QualityRow& qualityRow(int q) {
  static const std::vector<QualityRow> table = makeQualityTable();
  return table[static_cast<size_t>(std::min(std::max(q, 0), 256))];
}

// ref is indexed from the batch start, so ref[0] is the base at from. The steps must keep this
// order, since each selection reads the sums of the pass before it and builds the list for the
// next.
void LocusCascade::run(uint32_t from, uint32_t end, const char* ref, const std::vector<const Read*>& tumor,
                       const std::vector<const Read*>& normal, const int* levels, FILE* trace) {
  from_ = from;
  end_ = end;
  ref_ = ref;
  levels_ = levels;
  trace_ = trace;
  const size_t n = end - from;
  stats_.assign(n, LocusStats());
  flags_.assign(n, 0);
  candidates1_.clear();
  candidates2_.clear();
  lociCalcSingleRead1(tumor);
  selectAlleleFractionLoci();
  lociCalcSingleRead2(tumor);
  selectTumorLodLoci();
  // When skipped, the flags rest on the tumour alone and depth holds no normal reads.
  if (!t_.ignoreNormalLodLoc) {
    lociCalcSingleRead3(normal);
    checkNormal();
  }
}

void LocusCascade::countCandidates(std::vector<int>& prefix) const {
  // prefix[i] is the number of unflagged loci before i: flags 0, 4, 0 give 0, 1, 1, 2. The extra
  // element lets a range end at the last locus.
  prefix.assign(flags_.size() + 1, 0);
  for (size_t i = 0; i < flags_.size(); ++i) prefix[i + 1] = prefix[i] + (flags_[i] == 0);
}

void LocusCascade::lociCalcSingleRead1(const std::vector<const Read*>& tumor) {
  // A deleted base has no quality of its own, so it is held to the same strict threshold as if it
  // had kModelQuality.
  const bool deletionCounts = t_.minBaseQual < kModelQuality;
  for (const Read* read : tumor) {
    if (read->mapq < t_.minMapQual) continue;
    walkBlocks(*read, from_, end_, [&](const AlignmentBlock& blk, uint32_t lo, uint32_t hi) {
      for (uint32_t p = lo; p < hi; ++p) {
        LocusStats& s = stats_[p - from_];
        // Depth grows before the quality test, so it includes bases that give no observation.
        s.depth += 1;
        if (blk.kind == BLOCK_DELETION) {
          if (deletionCounts) s.tumorAlt += 1;
          if (traced(p)) traceDeletion(trace_, 1, *read, 'N');
          continue;
        }
        const Observation o = observe(*read, blk, p, ref_[p - from_], t_.minBaseQual);
        if (o == kNone) continue;
        (o == kAlternate ? s.tumorAlt : s.tumorRef) += 1;
        if (traced(p)) traceBase(trace_, 1, *read, blk, p, o == kAlternate ? 'N' : 'R');
      }
    });
  }
}

void LocusCascade::selectAlleleFractionLoci() {
  for (uint32_t i = 0; i < end_ - from_; ++i) {
    LocusStats& s = stats_[i];
    if (!isAcgt(ref_[i])) {
      flags_[i] |= kLocusNotAcgt;
    } else if (s.tumorRef + s.tumorAlt == 0) {
      // Also keeps the division below from having a zero denominator.
      flags_[i] |= kLocusNoTumorObservation;
    } else {
      // With 3 alternate and 27 reference observations the fraction is 0.1, which the second pass
      // uses as the assumed allele fraction.
      s.fraction = static_cast<double>(s.tumorAlt) / (s.tumorRef + s.tumorAlt);
      if (s.fraction < t_.minTumorAlleleFrac)
        flags_[i] |= kLocusLowFraction;
      else
        candidates1_.push_back(from_ + i);
    }
  }
  // The batch end closes the list as the sentinel forCandidates relies on; the selection loops
  // leave it out with k + 1 < size().
  candidates1_.push_back(end_);
  countCandidates(prefix1_);
}

void LocusCascade::lociCalcSingleRead2(const std::vector<const Read*>& tumor) {
  // Each observation is weighted as quality 30; the base's own quality only decides whether it
  // counts.
  const QualityRow& q = qualityRow(kModelQuality);
  const bool deletionCounts = t_.minBaseQual < kModelQuality;
  for (const Read* read : tumor) {
    if (read->mapq < t_.minMapQual || !holdsCandidate(*read, from_, end_, prefix1_)) continue;
    walkBlocks(*read, from_, end_, [&](const AlignmentBlock& blk, uint32_t lo, uint32_t hi) {
      forCandidates(candidates1_, lo, hi, [&](uint32_t p) {
        LocusStats& s = stats_[p - from_];
        const double f = s.fraction;
        Observation o;
        if (blk.kind == BLOCK_DELETION) {
          if (traced(p)) traceDeletion(trace_, 2, *read, 'N');
          o = deletionCounts ? kAlternate : kNone;
        } else {
          o = observe(*read, blk, p, ref_[p - from_], t_.minBaseQual);
          if (o == kAlternate && traced(p)) traceBase(trace_, 2, *read, blk, p, 'N');
        }
        if (o == kReference) {
          // Compares a variant at fraction f with no variant. For f = 0.1 a reference read lowers
          // the ratio by about 0.046 and an alternate read raises it by about 3.08, so 27 of one
          // and 3 of the other give about 8.0.
          s.tumorLf += std::log10((1 - f) * q.right + f * q.wrongThird);
          s.tumorL0 += q.log10Right;
        } else if (o == kAlternate) {
          s.tumorLf += std::log10((1 - f) * q.rightThird + f * q.right);
          s.tumorL0 += q.log10WrongBase;
        }
      });
    });
  }
}

void LocusCascade::selectTumorLodLoci() {
  for (size_t k = 0; k + 1 < candidates1_.size(); ++k) {
    const uint32_t i = candidates1_[k] - from_;
    if (flags_[i] != 0) continue;
    LocusStats& s = stats_[i];
    s.tumorLod = s.tumorLf - s.tumorL0;
    // The ratio must exceed the threshold; an equal one is flagged.
    if (s.tumorLod > t_.minInitTumorLod)
      candidates2_.push_back(candidates1_[k]);
    else
      flags_[i] |= kLocusLowTumorLod;
  }
  candidates2_.push_back(end_);
  countCandidates(prefix2_);
}

void LocusCascade::lociCalcSingleRead3(const std::vector<const Read*>& normal) {
  const QualityRow& q = qualityRow(kModelQuality);
  const bool deletionCounts = t_.minBaseQual < kModelQuality;
  for (const Read* read : normal) {
    // Mapping quality is not tested here, unlike in the tumour passes.
    if (!holdsCandidate(*read, from_, end_, prefix2_)) continue;
    walkBlocks(*read, from_, end_, [&](const AlignmentBlock& blk, uint32_t lo, uint32_t hi) {
      forCandidates(candidates2_, lo, hi, [&](uint32_t p) {
        LocusStats& s = stats_[p - from_];
        // Set before the quality test, so a locus whose normal bases are all too poor still counts
        // as covered, with a normalLod of 0.
        s.normalCovered = true;
        s.depth += 1;
        Observation o;
        if (blk.kind == BLOCK_DELETION) {
          if (traced(p)) traceDeletion(trace_, 3, *read, 'N');
          o = deletionCounts ? kAlternate : kNone;
        } else {
          o = observe(*read, blk, p, ref_[p - from_], t_.minBaseQual);
          if (o == kAlternate && traced(p)) traceBase(trace_, 3, *read, blk, p, 'N');
        }
        if (o == kAlternate) {
          s.normalLR += q.log10WrongBase;
          s.normalLH += q.log10HetAlt;
          s.normalAlt += 1;
        } else if (o == kReference) {
          s.normalLR += q.log10Right;
          s.normalLH += q.log10HetRef;
          s.normalRef += 1;
        }
      });
    });
  }
}

void LocusCascade::checkNormal() {
  for (size_t k = 0; k + 1 < candidates2_.size(); ++k) {
    const uint32_t i = candidates2_[k] - from_;
    if (flags_[i] != 0) continue;
    LocusStats& s = stats_[i];
    // Positive values favour a reference normal over a heterozygous one: a reference read adds
    // about 0.30 and an alternate read takes away about 3.30, so 20 reference reads give about 6
    // and a single alternate read halves that.
    s.normalLod = s.normalLR - s.normalLH;
    double pv = 0;
    // Outside this range pv stays 0, which settles the test below: with a limit of 0 or less the
    // alternate count alone decides, with 1 or more that clause cannot fail a locus.
    if (t_.maxFisherPvActive > 0 && t_.maxFisherPvActive < 1) {
      ContingencyTable table{s.tumorRef, s.normalRef, s.tumorAlt, s.normalAlt};
      pv = fisherExactTest(2000, table, true);
    }
    const bool fails = s.normalLod <= t_.minNormalLodActive ||
                       (s.normalAlt >= t_.maxNormalAltActive && pv >= t_.maxFisherPvActive);
    // A locus no normal read covers cannot fail here and stays active.
    if (t_.hasNormal && s.normalCovered && fails) flags_[i] |= kLocusNormalFails;
  }
}

LocusScores LocusScan::score(const LocusBatch& batch, const RegionPipeline& pipeline) {
  const int level = begin(batch, pipeline);
  // begin has already zeroed the scores, so an empty batch yields inactive loci.
  if (batch.reads->empty()) return scores();
  {
    std::unique_lock<std::mutex> lock;
    // Held for the whole run so that output printed under the same mutex cannot fall between its
    // lines. The scope ends before trace, which locks that mutex again and would otherwise
    // deadlock.
    if (level & 0x80) lock = std::unique_lock<std::mutex>(debugPrintMutex());
    run();
  }
  if (level & 0x40) trace(batch);
  return scores();
}

// Does the first half of score, leaving run to be called later from another thread. On false
// nothing has been set up, and the batch still needs score.
bool LocusScan::prepareAhead(const LocusBatch& batch, const RegionPipeline& pipeline) {
  // A traced batch is scored on the engine's thread: its lines keep their
  // place among the others.
  if (debugLocations().levelFor(batch.contig, batch.from, batch.end) & 0xc0) return false;
  begin(batch, pipeline);
  // Bases decode on first use, unsynchronised: decoded here, the pool only
  // reads them while the engine reads the same reads for its regions.
  for (const Read* r : tumorReads_) r->bases();
  for (const Read* r : normalReads_) r->bases();
  return true;
}

int LocusScan::begin(const LocusBatch& batch, const RegionPipeline& pipeline) {
  const uint32_t from = batch.from, end = batch.end, n = end - from;
  from_ = from;
  end_ = end;
  ref_ = batch.ref;
  activity_.assign(n, 0.0);
  spread_.assign(n, 0);
  depth_.assign(n, 0);
  levels_.clear();
  tumorReads_.clear();
  normalReads_.clear();
  const int level = debugLocations().levelFor(batch.contig, from, end);
  // levels_ stays empty for an untraced batch, which run turns into a null pointer; trace indexes
  // it and so needs a traced batch.
  if (level & 0xc0) {
    levels_.resize(n);
    for (uint32_t i = 0; i < n; ++i) levels_[i] = debugLocations().levelFor(batch.contig, from + i, from + i + 1);
  }
  // Leaves intervalMask_ as the previous batch set it; run does not reach it then, because both
  // read lists are empty.
  if (batch.reads->empty()) return level;
  for (const Read* r : *batch.reads) {
    // A read without a read group, or of any other sample, goes to the normal list.
    const bool tumor = r->readGroup && r->readGroup->sampleId == tumorIndex_;
    (tumor ? tumorReads_ : normalReads_).push_back(r);
  }
  // Only loci of the shard's current interval and the earlier intervals of
  // its contig may become active.
  pipeline.intervalMask(from, end, intervalMask_);
  return level;
}

void LocusScan::run() {
  static ProfileCounter* calc = getProfileCounter("calc");
  if (tumorReads_.empty() && normalReads_.empty()) return;
  ProfileTimer timer(calc);
  cascade_.run(from_, end_, ref_, tumorReads_, normalReads_, levels_.empty() ? nullptr : levels_.data());
  const std::vector<int>& flags = cascade_.flags();
  const std::vector<LocusStats>& stats = cascade_.stats();
  for (uint32_t i = 0; i < end_ - from_; ++i) {
    // Masked loci keep activity 0 but still get their depth.
    if (intervalMask_[i]) activity_[i] = flags[i] == 0 ? 1.0 : 0.0;
    depth_[i] = stats[i].depth;
  }
}

void LocusScan::trace(const LocusBatch& batch) const {
  std::lock_guard<std::mutex> lock(debugPrintMutex());
  const std::vector<int>& flags = cascade_.flags();
  const std::vector<LocusStats>& stats = cascade_.stats();
  for (uint32_t i = 0; i < batch.end - batch.from; ++i) {
    if (!intervalMask_[i] || !(levels_[i] & 0x40)) continue;
    // Later statistics were not computed for loci dropped early, so each group of flags ends the
    // output at the stage that set it.
    if (flags[i] & (kLocusNotAcgt | kLocusLowFraction | kLocusNoTumorObservation)) continue;
    const LocusStats& s = stats[i];
    // Positions are 0-based inside and printed 1-based.
    const unsigned long shown = batch.from + i + 1UL;
    std::fprintf(stderr, "At locus %s:%lu tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n",
                 batch.contig, shown, s.tumorRef, s.tumorAlt, s.fraction, s.tumorLf, s.tumorL0, s.tumorLod);
    if (flags[i] & kLocusLowTumorLod) continue;
    std::fprintf(stderr, "At locus %s:%lu normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f\n",
                 batch.contig, shown, s.normalRef, s.normalAlt, s.normalLR, s.normalLH, s.normalLod);
    if (flags[i] & kLocusNormalFails) continue;
    std::fprintf(stderr, s.normalCovered ? "Locus %s:%lu is active after check normal.\n"
                                         : "Locus %s:%lu is active without normal.\n",
                 batch.contig, shown);
  }
}

}  // namespace tn
