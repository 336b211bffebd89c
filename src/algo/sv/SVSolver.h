#ifndef DRIVER_ALGO_SV_SVSOLVER_H
#define DRIVER_ALGO_SV_SVSOLVER_H

// SVSolver: pairs the single breakends of a VCF into mated breakends.
//
// Input: an indexed VCF whose breakend calls are single breakends, an ALT
// allele "B<ins>." (side 1, "R": the breakend's own sequence lies left of
// the junction) or ".<ins>B" (side 0, "L": it lies right of it), each with
// its assembled haplotype in INFO BNDHAP ("sequence|CIGAR" per ALT allele).
// Two breakends are the two ends of one junction when the reverse complement
// of one haplotype lies exactly on the other over at least min_match bases,
// with the junctions placed close enough to each other. The output is the
// input again with every paired allele rewritten in mated-breakend notation
// and INFO CIPOS and BNDOVL added to its record.
//
// Each breakend's haplotype `hap` reads from beyond the junction into its
// own side, so it always begins with the inserted bases:
//
//   side 0  ".TTAC"      BNDHAP "CGGATT|1M5M"  hap = "TTA" + "CGGATT"
//   side 1  "GTTA."      BNDHAP "AACCG|5M"     hap = revcomp("AACCG" + "TTA")
//
// The traversal does no work (idle engines); finish() loads, solves and
// saves. The search for pairs runs as tasks of 100 breakends on the run's
// pool; the result does not depend on the number of threads.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "base/OptionTable.h"

class SVSolver final : public Algo {
 public:
  struct Breakend;
  struct Adjacency;
  struct BreakendLess {
    bool operator()(const Breakend& a, const Breakend& b) const;
  };
  using BreakendMap = std::map<Breakend, Adjacency*, BreakendLess>;

  // Fixed settings of the tandem-repeat test and of the search.
  static constexpr int64_t kTandemMinCopies = 3;
  static constexpr int64_t kTandemMinLen = 20;
  static constexpr int64_t kTandemMaxPeriod = 6;
  static constexpr int64_t kMaxSeedLen = 20;
  static constexpr size_t kChunkSize = 100;

  SVSolver(AlgoContext* ctx, int argc, char** argv);
  ~SVSolver() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  // The three stages of finish().
  void load();
  void solve();
  void save();

  // Whether s[0, n) begins with at least three copies of a unit of 1 to 6
  // bases covering at least 20 bases (24 for a unit of 6); a last, partial
  // copy counts when it matches the unit's beginning. Looks at no more than
  // max(3 * unit, 20) bases.
  static bool isTandemRepeat(const char* s, size_t n);

  const BreakendMap& breakends() const { return breakends_; }
  const std::vector<Adjacency>& adjacencies() const { return adjacencies_; }

  static const OptionDef kOptions[];

 private:
  class Engine;
  struct SeedIndex;

  void solveChunk(std::vector<Adjacency>& out, const SeedIndex& seeds, size_t first, size_t last) const;
  std::string makeAlt(const Adjacency& a, const Breakend& self) const;

  int32_t minSupport_ = 2;
  int32_t minMatch_ = 20;
  int32_t maxInsertion_ = 30;
  int32_t maxOverlap_ = 50;
  bool dumpMatches_ = false;
  std::string vcf_;
  std::string output_;

  BreakendMap breakends_;
  std::vector<const Breakend*> ordered_;  // the map's keys in key order
  std::vector<Adjacency> adjacencies_;
};

// One single-breakend ALT allele of the input.
struct SVSolver::Breakend {
  std::string chrom;
  uint32_t pos = 0;    // 0-based start of the record
  uint32_t end = 0;    // 0-based exclusive end (INFO END, else start + REF length)
  std::string alt;     // the allele's text
  std::string hap;     // upper case, inserted bases first; empty without BNDHAP
  std::string cigar;   // of the BNDHAP value; empty when none
  int32_t index = 0;   // allele number in the ALT column
  int32_t side = 0;    // 0: allele begins with "." ("L"); 1: ends with it ("R")
  int32_t dp = -1;     // INFO DP
  // -1 plus the sum of the samples' AD values of this allele: AD 2 is
  // support 1.
  int32_t support = -1;
  double mq = -1.0;    // INFO MQ
  uint32_t rank = 0;   // position in key order, set once the map is final

  // Inserted bases: the allele without its "." and its reference base.
  int32_t insertedLength() const { return int32_t(alt.size()) - 2; }
  // Signed reference bases covered by the n haplotype bases next to the
  // junction, from the CIGAR without its operation at the junction end:
  // to the right for side 0, to the left (negative) for side 1. 0 for
  // n <= 0 or a CIGAR of fewer than two operations.
  int32_t refOffset(int32_t n) const;
};

// One placement of b1's reverse-complemented haplotype on b2's haplotype.
struct SVSolver::Adjacency {
  int32_t overlap = 0;   // bases over which the two haplotypes agree
  // b1's junction minus b2's junction on b2's haplotype: > 0 when both
  // aligned parts claim the same bases, < 0 when unaligned bases lie between.
  int32_t shift = 0;
  int32_t offset1 = 0;   // b1.refOffset(shift) when shift > 0, else 0
  int32_t offset2 = 0;   // the same for b2
  const Breakend* b1 = nullptr;  // keys in the map; b1 not after b2
  const Breakend* b2 = nullptr;
};

#endif
