#ifndef DRIVER_ALGO_VARCAL_VARIANTEVALUATOR_H
#define DRIVER_ALGO_VARCAL_VARIANTEVALUATOR_H

// VariantEvaluator: measures call sets (evaluation tracks) against reference
// call sets (comparison tracks) and writes one report of eight tables.
//
// Every record of every track becomes a SitePair with its own side filled.
// At each start position every evaluation record of track i is paired, for
// every comparison track j, with the comparison record of j that matches it
// best at that same start (a record of the same kind; an identical one
// wins). Each pair is sorted into strata by four stratifiers (comparison
// track, evaluation track, a fixed expression stratum, novelty) and every
// evaluator updates the counters of each stratum the pair belongs to;
// comparison records that no evaluation record took are counted on their
// own. Records starting at different positions are never paired, whatever
// they overlap.
//
// Counters live in a flat cell table, one slot per (stratum combination,
// evaluator): flat index = mixed-radix number of the stratum value indexes
// (first stratifier most significant), slot = flat * evaluators + evaluator.
// A slot is null until its evaluator first counts something there.
//
// Threading: the stratifiers and evaluators are made by init() and shared
// read-only by all engines; each engine has its own reader copies and cell
// table; merge() runs in shard order and is the only writer of the totals.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "base/OptionTable.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"

struct VariantEvalColumn;

// One track's record at a site, as the evaluators see it. The alleles point
// into the record's text (a symbolic allele is its one-byte code).
struct TrackVariant {
  const VCFCache::Event* record = nullptr;  // null when this side is absent
  int32_t track = -1;                       // track index; -1 when absent
  // Kinds of the alternative alleles OR-ed: 1 SNP, 2 indel, 4 MNP,
  // 8 symbolic; 0 when no alternative allele differs from the reference.
  int32_t type = 0;
  int32_t altCount = 0;  // alternative alleles other than "."
  Allele ref;            // the REF column
  Allele alt;            // the first ALT allele
};

struct SitePair {
  TrackVariant eval;
  TrackVariant comp;
};

class VariantEvaluator final : public Algo {
 public:
  class Engine;
  class Result;
  class Stratifier;
  class Evaluator;
  class Evaluation;
  using Cells = std::vector<std::unique_ptr<Evaluation>>;

  VariantEvaluator(AlgoContext* ctx, int argc, char** argv);
  ~VariantEvaluator() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  // Tracks in name order; the position is the track index.
  const std::vector<std::string>& evalNames() const { return evalNames_; }
  const std::vector<std::string>& compNames() const { return compNames_; }
  const std::set<int32_t>& knownIndexes() const { return known_; }

  // Writes the report of a cell table (the layout is described at its
  // definition). The caller checks the stream for write errors.
  static void writeReport(FILE* out, const std::vector<const Stratifier*>& stratifiers,
                          const std::vector<const Evaluator*>& evaluators, const Cells& cells);

  static const OptionDef kOptions[];

 private:
  std::vector<std::string> evalPaths_, evalNames_;
  std::vector<std::string> compPaths_, compNames_;
  std::set<int32_t> known_;
  std::string output_;
  std::vector<std::unique_ptr<Stratifier>> stratifiers_;
  std::vector<std::unique_ptr<Evaluator>> evaluators_;
  std::vector<std::vector<std::string>> strata_;
  uint32_t cellCount_ = 0;
  uint64_t processed_ = 0;  // merged processed-base count
  Cells totals_;
  std::vector<std::unique_ptr<VCFCache>> evalReaders_, compReaders_;
};

// Decides which values of one stratification a pair belongs to.
class VariantEvaluator::Stratifier {
 public:
  virtual ~Stratifier() = default;
  virtual const char* name() const = 0;
  virtual const std::vector<std::string>& values() const = 0;
  // bits arrives empty; it leaves with one entry per value, non-zero for the
  // values the pair belongs to.
  virtual void stratify(const SitePair& pair, std::vector<char>& bits) const = 0;
};

// Base of every evaluator's counters.
class VariantEvaluator::Evaluation {
 public:
  virtual ~Evaluation() = default;
};

// Turns the pairs of one stratum into counters, and counters into rows.
// update and merge change only the counters they are handed, so one object
// serves every engine at once.
class VariantEvaluator::Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual const char* name() const = 0;
  virtual const char* description() const = 0;
  // Creates the counters in slot when the pair concerns this evaluator and
  // the slot is empty, then counts the pair.
  virtual void update(std::unique_ptr<Evaluation>& slot, const SitePair& pair) const = 0;
  // Adds src into dst (both non-null); src may be left holding anything,
  // which the caller drops.
  virtual void merge(std::unique_ptr<Evaluation>& dst, std::unique_ptr<Evaluation>& src) const = 0;
  virtual const std::vector<VariantEvalColumn>& columns() const = 0;
  virtual int rows() const { return 1; }
  // The values of one row, each preceded by a tab.
  virtual void print(FILE* out, const Evaluation& counters, int row) const = 0;
};

// Shared helpers of the evaluators, on one side of a pair.

// The side of a record of track `track`: its kinds, alternative-allele count
// and first alleles.
TrackVariant classifyTrackVariant(const VCFCache::Event* record, int32_t track);
// One class per sample column: 0 no call, 1 hom-ref, 2 hom-var, 3 het, -1
// anything else (haploid, partly missing); {-1} for a sites-only record.
void genotypeClasses(const TrackVariant& side, std::vector<int>& out);
// REF, then every ALT allele (symbolic as its code, "." kept).
void alleleList(const TrackVariant& side, std::vector<Allele>& out);
// Every allele of a occurs among those of b.
bool allelesMatch(const TrackVariant& a, const TrackVariant& b);
// FILTER other than empty, "." or "PASS".
bool isFiltered(const VCFCache::Event* record);
// A<->G or C<->T, upper case only.
bool isTransition(char refBase, char altBase);

// The stratifiers and evaluators of a run, in report order. The track
// stratifiers keep references to the name lists, Novelty to the known
// indexes and three evaluators to the processed-base count: all must
// outlive them.
std::vector<std::unique_ptr<VariantEvaluator::Stratifier>> makeVariantStratifiers(
    const std::vector<std::string>& compNames, const std::vector<std::string>& evalNames,
    const std::set<int32_t>& known);
std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> makeVariantEvaluators(const uint64_t* processed);

#endif
