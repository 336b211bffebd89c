#ifndef DRIVER_ALGO_TN_LOCUSCASCADE_H
#define DRIVER_ALGO_TN_LOCUSCASCADE_H

// The locus stage of TNhaplotyper and Ondrisk: which loci of a scanned batch
// start an active region. A cascade of passes over the batch's reads, each
// looking only at the loci that survived the one before:
//
//   1. tumour counts   reference and alternate observations per locus;
//   2. fraction        the tumour allele fraction f, candidates with f at
//                      least min_tumor_allele_frac;
//   3. tumour LOD      log10 likelihoods at f against f = 0, candidates
//                      above min_init_tumor_lod;
//   4. normal          (unless ignore_normal_lod_loc) a homozygous-reference
//                      against a heterozygous-like normal; a covered locus
//                      whose normal LOD is low or that shows enough normal
//                      alternates is dropped (with a Fisher p-value limit,
//                      only when the tumour-normal counts differ little).
//
// An observation is a base above min_base_qual: alternate where it differs
// from the reference or borders an insertion, deletion or soft clip at the
// edge of its block; every deleted locus is an alternate of quality 30 when
// min_base_qual is below 30. Only tumour reads of mapping quality
// min_map_qual count; normal reads count whatever theirs. Where a short
// fragment's mates read into each other's adapter, the bases past the mate
// (evidenceWindow) do not count.
//
// The likelihood terms read the quality-30 row of the base-quality table
// whatever the bases' qualities: a base's quality only decides whether it
// counts. The alternate term (1 - f)(1 - e)/3 + f(1 - e) makes one
// alternate observation worth about 3 LOD units even at a tiny f.
//
// Thread-safety: a LocusCascade belongs to one engine; the quality table is
// built once, on first use, and read-only afterwards.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/calling/RegionPipeline.h"

class Read;

namespace tn {

// log10 and linear terms of one base quality q, e = 10^(-q/10).
struct QualityRow {
  double log10Right;      // log10(1 - e)
  double log10HetRef;     // log10(0.5 (1 - e) + 0.5 e/3)
  double log10WrongBase;  // log10(e/3)
  double right;           // 1 - e
  double rightThird;      // (1 - e)/3
  double wrongThird;      // e/3
  double log10HetAlt;     // log10(2 (1 - e)/3)
};

// The process-wide table of qualities 0 to 256.
const QualityRow& qualityRow(int q);

// Why a locus is not a candidate; 0 while it is.
constexpr int kLocusNotAcgt = 1;
constexpr int kLocusLowFraction = 2;
constexpr int kLocusLowTumorLod = 4;
constexpr int kLocusNoTumorObservation = 8;
constexpr int kLocusNormalFails = 16;

struct LocusStats {
  int tumorRef = 0;
  int tumorAlt = 0;
  double fraction = 0;
  double tumorL0 = 0;
  double tumorLf = 0;
  double tumorLod = 0;
  double normalLR = 0;
  double normalLH = 0;
  double normalLod = 0;
  int normalRef = 0;
  int normalAlt = 0;
  int depth = 0;
  bool normalCovered = false;
};

struct LocusThresholds {
  int minBaseQual = 10;
  int minMapQual = 20;
  double minTumorAlleleFrac = static_cast<double>(0.00001f);
  double minInitTumorLod = 4.0;
  double minNormalLodActive = 1.0;
  int maxNormalAltActive = 4;
  bool ignoreNormalLodLoc = false;
  bool hasNormal = true;  // a normal sample is named: its check may fail
  // Inside (0, 1): enough normal alternates drop a locus only when the
  // one-sided Fisher p-value of (tumour, normal) x (reference, alternate)
  // is at least this; otherwise the count alone decides.
  double maxFisherPvActive = 0;
};

// The thresholds from a caller's option block with the usual option names
// (min_base_qual, min_map_qual, min_tumor_allele_frac, min_init_tumor_lod,
// min_normalLOD_active, max_normalAlt_active).
template <class Param>
LocusThresholds locusThresholdsOf(const Param& p, bool ignoreNormalLodLoc, bool hasNormal) {
  LocusThresholds t;
  t.minBaseQual = p.min_base_qual;
  t.minMapQual = p.min_map_qual;
  t.minTumorAlleleFrac = static_cast<double>(p.min_tumor_allele_frac);
  t.minInitTumorLod = static_cast<double>(p.min_init_tumor_lod);
  t.minNormalLodActive = p.min_normalLOD_active;
  t.maxNormalAltActive = p.max_normalAlt_active;
  t.ignoreNormalLodLoc = ignoreNormalLodLoc;
  t.hasNormal = hasNormal;
  return t;
}

class LocusCascade {
 public:
  explicit LocusCascade(const LocusThresholds& t) : t_(t) {}

  // Runs the passes over loci [from, end); ref holds their reference bases
  // (upper case), tumor and normal the reads of each sample overlapping
  // them, in start order. levels, when given, is the dbgloc level per locus:
  // bit 7 prints every observation of the passes to trace.
  void run(uint32_t from, uint32_t end, const char* ref, const std::vector<const Read*>& tumor,
           const std::vector<const Read*>& normal, const int* levels = nullptr, FILE* trace = stderr);

  // Per locus of the last run (index locus - from).
  const std::vector<LocusStats>& stats() const { return stats_; }
  const std::vector<int>& flags() const { return flags_; }

 private:
  void lociCalcSingleRead1(const std::vector<const Read*>& tumor);
  void selectAlleleFractionLoci();
  void lociCalcSingleRead2(const std::vector<const Read*>& tumor);
  void selectTumorLodLoci();
  void lociCalcSingleRead3(const std::vector<const Read*>& normal);
  void checkNormal();
  // Prefix counts of the loci still candidates: prefix[k] counts those
  // before from + k.
  void countCandidates(std::vector<int>& prefix) const;
  bool traced(uint32_t locus) const { return levels_ && (levels_[locus - from_] & 0x80); }

  LocusThresholds t_;
  uint32_t from_ = 0, end_ = 0;
  const char* ref_ = nullptr;
  const int* levels_ = nullptr;
  FILE* trace_ = nullptr;
  std::vector<LocusStats> stats_;
  std::vector<int> flags_;
  std::vector<uint32_t> candidates1_, candidates2_;  // each closed by end
  std::vector<int> prefix1_, prefix2_;
};

// The locus stage of one engine over the pipeline's scanned batches: the
// batch's reads split by sample (the tumour's reads, and every other read as
// the normal's), the cascade, and activity 1 for the loci it keeps inside the
// run's intervals. The loci of a batch that dbgloc traces (level bit 6, 0x40)
// print their counts and LODs; bit 7 prints the observations.
class LocusScan {
 public:
  LocusScan(const LocusThresholds& t, int tumorIndex) : cascade_(t), tumorIndex_(tumorIndex) {}

  // Scores a batch; the arrays stay valid until the next call, and the caller
  // may raise activities (given sites) before handing them on.
  LocusScores score(const LocusBatch& batch, const RegionPipeline& pipeline);
  // The same in two steps, the second on any thread: prepareAhead, on the
  // engine's thread, takes the batch (false for a traced one: score it
  // there), run scores it; the batch's reads and reference must stay valid
  // until run returns, and the scores are scores() afterwards.
  bool prepareAhead(const LocusBatch& batch, const RegionPipeline& pipeline);
  void run();
  LocusScores scores() { return {activity_.data(), spread_.data(), depth_.data()}; }

  const LocusCascade& cascade() const { return cascade_; }
  double* activity() { return activity_.data(); }
  int32_t* spread() { return spread_.data(); }

 private:
  // Takes a batch: arrays cleared, reads split by sample, dbgloc levels and
  // interval mask; returns the batch's dbgloc level.
  int begin(const LocusBatch& batch, const RegionPipeline& pipeline);
  void trace(const LocusBatch& batch) const;

  LocusCascade cascade_;
  int tumorIndex_;
  uint32_t from_ = 0, end_ = 0;
  const char* ref_ = nullptr;
  std::vector<const Read*> tumorReads_;
  std::vector<const Read*> normalReads_;
  std::vector<int> levels_;
  std::vector<char> intervalMask_;
  std::vector<double> activity_;
  std::vector<int32_t> spread_;
  std::vector<int32_t> depth_;
};

}  // namespace tn

#endif  // DRIVER_ALGO_TN_LOCUSCASCADE_H
