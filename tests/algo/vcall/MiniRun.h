#ifndef DRIVER_TESTS_ALGO_VCALL_MINIRUN_H
#define DRIVER_TESTS_ALGO_VCALL_MINIRUN_H

// A small run of the Haplotyper in process, as a Walker drives it: a
// reference and a BAM made from SAM lines (with samtools), the driver's read
// cache, one engine and shards stepped through by hand. For tests of the
// engine's steps on fixtures of a few reads.

#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/vcall/Haplotyper.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace hapltest {

// One SAM record; pos is 1-based, "*" fields as SAM writes them.
struct SamRead {
  std::string name;
  int flag = 0;
  std::string contig = "c1";
  int pos = 1;
  int mapq = 60;
  std::string cigar;
  std::string seq;
  std::string qual;  // empty: all 'I' (40)
  std::string rg = "rg1";
  std::string mateContig = "*";
  int matePos = 0;
  int isize = 0;
};

// A deterministic reference of n bases (no long repeats).
std::string randomBases(size_t n, unsigned seed);

class MiniRun {
 public:
  // contigs: name and bases; readGroups: "ID:SAMPLE" pairs of the header.
  MiniRun(const std::vector<std::pair<std::string, std::string>>& contigs, const std::vector<SamRead>& reads,
          const std::vector<std::string>& readGroups = {"rg1:S1"});
  // Puts an output openOutput declared in place: it lives in the run's
  // folder, which goes with the run, and a later commit in the process must
  // not meet it once the folder is gone.
  ~MiniRun();

  // Builds the algorithm from options (the output goes to the run's folder)
  // and one engine; intervals (begin, end) on the first contig become the
  // run's work intervals when given.
  void start(const std::vector<std::string>& options,
             const std::vector<std::pair<uint32_t, uint32_t>>& intervals = {});
  // Initialises the algorithm (opening its output) and makes the engine
  // anew: its shards then write temporary files.
  void openOutput();
  // One shard of the first contig (or of contig), stepped as the Walker
  // steps it; the engine's result is returned.
  std::unique_ptr<Algo::Result> runShard(uint32_t begin, uint32_t end, uint32_t step = 1000,
                                         const std::string& contig = "");
  // beginShard only (the steps are left to the test).
  void beginShard(uint32_t begin, uint32_t end, const std::string& contig = "");
  // One Walker step: fills the reads the engine needs, then process().
  void step(uint32_t from, uint32_t to);
  // Fills the reads of [from, to) and runs the activity scan over it alone.
  void scan(uint32_t from, uint32_t to);

  // The task pool of the run (borrowed; set before start).
  void setPool(thread_coop* pool) { driverCtx_.pool = pool; }

  Haplotyper& algo() { return *algo_; }
  Haplotyper::Engine& engine() { return *engine_; }
  AlgoContext& ctx() { return ctx_; }
  const std::string& dir() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::string& reference(size_t i = 0) const { return contigs_[i].second; }

 private:
  testutil::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> contigs_;
  std::unique_ptr<FAHandle> refMain_;
  std::unique_ptr<BAMHandle> bam_;
  std::unique_ptr<ReadCache> cacheMain_;
  std::unique_ptr<FAHandle> ref_;
  std::unique_ptr<ReadCache> cache_;
  AlgoContext driverCtx_;
  AlgoContext ctx_;
  std::vector<Contig> workIntervals_;
  std::unique_ptr<Haplotyper> algo_;
  std::unique_ptr<Haplotyper::Engine> engine_;
  bool outputOpened_ = false;
  uint32_t lo_ = 0;
};

}  // namespace hapltest

#endif
