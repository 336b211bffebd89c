#ifndef DRIVER_ALGO_QCAL_QUALCAL_H
#define DRIVER_ALGO_QCAL_QUALCAL_H

// QualCal: base-quality recalibration. It counts, over the aligned reads of a
// run, how often bases of each reported quality disagree with the reference
// (or sit next to an insertion or deletion), by read group, quality, context
// and cycle, and writes the counts as a recalibration table for -q.
//
// Three ways of running:
//   driver -r ref.fa -i in.bam --algo QualCal [-k sites.vcf.gz] out.table
//       counting; with --shard, a partial (binary) table instead;
//   driver --algo QualCal --merge out.table part1 part2 ...
//       adds partial tables into one text table, each once: a part given
//       twice (the same file, or a part of a region of a job's shards that
//       an earlier one holds: parts record the shards and job of their run,
//       its inputs by what they hold) is refused;
//   driver --algo QualCal --plot [--before t1] [--after t2] [--qcal t3] plot.csv
//       compares finished tables covariate by covariate.
//
// Every engine counts into its own collector without locks, and
// destroyEngine adds it into the algorithm's collector; finish writes the
// sum. Once the engines' own tables hold kOwnTableBytes together (many read
// groups), the engine that finds it so hands its tables over and from then
// on counts into the algorithm's collector under one lock per read-group
// key: so memory follows the counted cells, not the groups times the
// threads. Read groups are registered in the constructor,
// before any engine exists, and only read afterwards. Known sites (-k) are
// masked out.
//
// The tables, and each engine's work buffers (which grow with its longest
// read), take their memory from the run's account as they grow
// (CountsMemory): a run is refused where what its reads fill would take it
// past the run's budget, not for the cycle range it is given, whose whole
// space no table holds; a partial table file holds the cycles the reads
// filled, and a merge's tables take from the run's memory what the parts'
// counts fill.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "algo/qcal/AlignQualBase.h"
#include "base/OptionTable.h"

struct PartRun;
class ReadQualCal;
class VCFCache;
struct VCFEvent;

// Appends the plot rows of one loaded table (loaded with its tables kept),
// each ending with the label.
void writePlotRows(const ReadQualCal& table, FILE* out, const std::string& label);

class QualCal final : public Algo {
 public:
  class Engine;

  // Reads at or below these flags are not counted (unmapped, secondary,
  // QC-failed, duplicates, mapping quality 0 or 255); --read_flag_mask never
  // clears the locked ones.
  static constexpr uint32_t kDefaultReadFlagMask = 0xC0704;
  static constexpr uint32_t kLockedReadFlagMask = 0xC0204;

  QualCal(AlgoContext* ctx, int argc, char** argv);
  ~QualCal() override;

  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;
  void destroyEngine(std::unique_ptr<Algo::Engine> engine, int index) override;

  const AlignQualBase& collector() const { return collector_; }
  uint32_t readFlagMask() const { return readFlagMask_; }

  static const OptionDef kOptions[];

 private:
  // What the engines' own tables may hold together.
  static constexpr int64_t kOwnTableBytes = int64_t(2) << 20;

  // The memory the counts hold, the collector's tables and the engines'
  // own, taken from the run's account as they grow: a growth that would
  // pass the run's budget stops the run, saying what the tables hold and
  // what lowers it.
  class ThreadMemory;
  class CountsMemory final : public CountingMemory {
   public:
    explicit CountsMemory(QualCal* qc) : qc_(qc) {}
    void take(int64_t bytes) override { take(bytes, nullptr); }
    void give(int64_t bytes) override;
    // A growth of a thread's own tables or work buffers (null: of the
    // run's tables).
    void take(int64_t bytes, const ThreadMemory* thread);

   private:
    friend class ThreadMemory;
    QualCal* qc_;
    std::atomic<int64_t> held_{0};
    // What the engines' own tables and work buffers hold of held_.
    std::atomic<int64_t> threads_{0};
  };
  // What one engine's own tables and work buffers hold: taken from the
  // counts' memory, and noted as its thread's (each thread holds its own
  // until they join the run's tables), so that a refusal can tell what
  // fewer threads free.
  class ThreadMemory final : public CountingMemory {
   public:
    explicit ThreadMemory(CountsMemory* counts) : counts_(counts) {}
    void take(int64_t bytes) override;
    void give(int64_t bytes) override;
    void moved(int64_t bytes) override;
    int64_t held() const { return held_.load(); }

   private:
    CountsMemory* counts_;
    std::atomic<int64_t> held_{0};
  };

  void setUpMerge(const std::vector<std::string>& parts);
  void setUpCounting();
  void writePlot();

  // Declared before the collector: its tables give their memory back to it
  // as they go.
  CountsMemory countsMemory_;
  AlignQualBase collector_;
  std::vector<std::string> knownSites_;
  std::string output_;
  std::string mergingPart_;  // the partial table a merge reads
  std::unique_ptr<PartRun> partRun_;  // what a sharded run's part records of it
  // (table path, label) in the order Before, After, QCal.
  std::vector<std::pair<std::string, std::string>> plots_;
  std::vector<std::unique_ptr<VCFCache>> caches_;
  uint32_t readFlagMask_ = kDefaultReadFlagMask;
  bool mergeMode_ = false;
  bool plotMode_ = false;
  std::string before_, after_, qcal_;
  int32_t cycleValMax_ = 500;
};

class QualCal::Engine final : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, QualCal* algo);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;

  AlignQualBase& collector() { return *collector_; }

 private:
  QualCal* qc_;
  // Declared before the collector, whose tables and buffers keep their
  // memory in it.
  ThreadMemory memory_;
  std::unique_ptr<AlignQualBase> collector_;
  std::vector<int32_t> rgIds_;  // by merged read-group index
  std::vector<std::unique_ptr<VCFCache>> caches_;
  std::vector<KnownSiteSpan> sites_;
  std::vector<Read*> reads_, kept_;
  std::vector<char> reference_;
  std::vector<const VCFEvent*> events_;
};

#endif
