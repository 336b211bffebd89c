#ifndef DRIVER_TESTS_ALGO_VCALL_GENOTYPERRUN_H
#define DRIVER_TESTS_ALGO_VCALL_GENOTYPERRUN_H

// The Genotyper run in process on a fixture of a few reads, as the driver
// runs it: a reference and an indexed BAM written from read descriptions,
// the driver's read cache, the algorithm's init, one engine stepping through
// whole-contig shards, the ordered merge and finish. Tests read the output
// VCF or look into the engine after a step.
//
//   genotest::GenoRun run({{"c1", bases}}, {read("r1", 100, "50M", seq)});
//   std::vector<std::string> records = run.call({"--var_type", "both"});

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/vcall/Genotyper.h"
#include "algo/vcall/GenotyperEngine.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace genotest {

// One alignment; pos is 1-based as in SAM. An empty qual gives every base
// quality 30, one character gives every base that quality (phred + 33).
struct SamRead {
  std::string name;
  int flag = 0;
  std::string contig = "c1";
  int pos = 1;
  int mapq = 60;
  std::string cigar;
  std::string seq;
  std::string qual;
  std::string rg = "rg1";
  std::string mateContig = "*";
  int matePos = 0;
  int isize = 0;
};

// A read of contig c1 whose bases are given.
SamRead read(const std::string& name, int pos, const std::string& cigar, const std::string& seq, int mapq = 60,
             const std::string& qual = "");

// A deterministic random sequence of n bases.
std::string randomBases(size_t n, unsigned seed);
// The n bases of the reference from 1-based pos, with changes applied by
// the caller.
inline std::string sub(const std::string& ref, int pos, size_t n) { return ref.substr(size_t(pos - 1), n); }

class GenoRun {
 public:
  // contigs: name and bases; readGroups: "ID:SAMPLE" for the BAM header.
  GenoRun(const std::vector<std::pair<std::string, std::string>>& contigs, const std::vector<SamRead>& reads,
      const std::vector<std::string>& readGroups = {"rg1:S1"});
  ~GenoRun();

  // A whole run with the options: every contig one shard, steps of step
  // bases. Returns the output's data lines.
  std::vector<std::string> call(const std::vector<std::string>& options, uint32_t step = 1000);

  // White-box: the algorithm (constructed, initialised) and its engine,
  // then single steps of the first contig.
  void start(const std::vector<std::string>& options);
  void beginShard(uint32_t begin, uint32_t end);
  void step(uint32_t from, uint32_t to);

  Genotyper& algo() { return *algo_; }
  Genotyper::Engine& engine() { return *engine_; }
  AlgoContext& driverContext() { return driverCtx_; }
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
  std::vector<Contig> intervals_;
  std::unique_ptr<Genotyper> algo_;
  std::unique_ptr<Genotyper::Engine> engine_;
  uint32_t lo_ = 0;
};

// The fields of a VCF data line split at tabs.
std::vector<std::string> fields(const std::string& line);

}  // namespace genotest

#endif
