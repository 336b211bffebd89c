#ifndef DRIVER_TESTS_ALGO_DEMO_SAMREADS_H
#define DRIVER_TESTS_ALGO_DEMO_SAMREADS_H

// Reads of a few SAM lines as the read cache hands them out: the lines go
// through samtools (sort, index) into a BAM that a ReadCache opens. Contigs
// c1 (100000 bases) and c2 (50000), one read group "rg" of library "lib".

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "support/TestUtil.h"

namespace demotest {

constexpr const char* kSamHeader =
    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:50000\n"
    "@RG\tID:rg\tSM:s\tLB:lib\tPL:ILLUMINA\n";

// One SAM line; quality defaults to '5' (20) for every base of seqLen.
inline std::string samLine(const std::string& name, int flag, const std::string& contig, int pos1,
                           const std::string& cigar, const std::string& mateContig, int matePos1, int tlen = 0,
                           int seqLen = 10, char qual = '5', const std::string& extra = "") {
  return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos1) + "\t60\t" + cigar +
         "\t" + mateContig + "\t" + std::to_string(matePos1) + "\t" + std::to_string(tlen) + "\t" +
         std::string(size_t(seqLen), 'A') + "\t" + std::string(size_t(seqLen), qual) + "\tRG:Z:rg" + extra + "\n";
}

class SamReads {
 public:
  // header: the SAM header to use (kSamHeader by default).
  explicit SamReads(const std::string& lines, const std::string& header = kSamHeader) {
    const std::string sam = dir_.file("in.sam"), bam = dir_.file("in.bam");
    testutil::writeFile(sam, header + lines);
    testutil::CommandResult r =
        testutil::runShell("samtools sort --no-PG -o " + bam + " " + sam + " && samtools index " + bam);
    EXPECT_EQ(r.status, 0) << r.err;
    handle_ = openAlignmentFile(bam, nullptr, true);
    cache_.reset(new ReadCache({handle_.get()}, nullptr));
  }
  const std::string& bamPath() const { return bamPath_; }

  // Every read of contig, in start order (valid until the next call).
  std::vector<Read*> reads(const char* contig) {
    std::vector<Read*> out;
    const Contig* c = cache_->setContig(contig);
    if (!c) return out;
    cache_->fill(0, c->length);
    cache_->getReads(0, c->length, 0, out);
    return out;
  }
  const MergedBamHeader& header() const { return cache_->header(); }
  ReadCache& cache() { return *cache_; }

 private:
  testutil::TempDir dir_;
  std::string bamPath_ = dir_.file("in.bam");
  std::unique_ptr<BAMHandle> handle_;
  std::unique_ptr<ReadCache> cache_;
};

}  // namespace demotest

#endif
