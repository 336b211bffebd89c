#ifndef DRIVER_TESTS_ALGO_VCALL_HAPLOTYPERTESTUTIL_H
#define DRIVER_TESTS_ALGO_VCALL_HAPLOTYPERTESTUTIL_H

// In-process inputs for the Haplotyper tests: a reference and an indexed BAM
// opened as the driver opens them, a run context over them, and the
// construction of the algorithm from an option list.

#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/vcall/Haplotyper.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace hapltest {

// The driver's side of a run: reference, BAM input, read cache and context.
class Inputs {
 public:
  Inputs(const std::string& ref, const std::string& bam) : reference_(new FAHandle(ref.c_str())) {
    handle_ = openAlignmentFile(bam, nullptr, true);
    cache_.reset(new ReadCache({handle_.get()}, nullptr));
    ctx_.reference = reference_.get();
    ctx_.reads = cache_.get();
  }
  // The shipped small data set.
  Inputs() : Inputs(testutil::dataPath("ref.fa"), testutil::dataPath("sample.bam")) {}

  AlgoContext* ctx() { return &ctx_; }
  ReadCache* cache() { return cache_.get(); }
  FAHandle* reference() { return reference_.get(); }

 private:
  std::unique_ptr<FAHandle> reference_;
  std::unique_ptr<BAMHandle> handle_;
  std::unique_ptr<ReadCache> cache_;
  AlgoContext ctx_;
};

// A Haplotyper built from "Haplotyper" + options + output, as the driver
// would build it (no output argument when output is empty); construction
// errors propagate.
inline std::unique_ptr<Haplotyper> makeHaplotyper(AlgoContext* ctx, std::vector<std::string> options,
                                                  const std::string& output = "out.vcf.gz") {
  options.insert(options.begin(), "Haplotyper");
  if (!output.empty()) options.push_back(output);
  testutil::Argv args(options);
  return std::unique_ptr<Haplotyper>(new Haplotyper(ctx, args.argc(), args.argv()));
}

}  // namespace hapltest

#endif
