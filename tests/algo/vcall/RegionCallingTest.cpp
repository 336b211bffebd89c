// Region calling on small SAM fixtures: reads excluded before the pair-HMM,
// and the pool chunks of the likelihoods and of the realignment.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "MiniRun.h"
#include "base/coop.h"

namespace {

using hapltest::MiniRun;
using hapltest::SamRead;

const std::string kRegionCallingRef = hapltest::randomBases(3000, 31);

// n reads of 100 bases over the position 1000, half of them with a SNP
// there.
std::vector<SamRead> snpReads(int n) {
  std::vector<SamRead> reads;
  for (int i = 0; i < n; ++i) {
    SamRead r;
    r.name = "r" + std::to_string(i);
    r.pos = 951 + i % 20;
    r.cigar = "100M";
    r.seq = kRegionCallingRef.substr(static_cast<size_t>(r.pos - 1), 100);
    if (i % 2) r.seq[static_cast<size_t>(1000 - (r.pos - 1))] = kRegionCallingRef[1000] == 'A' ? 'C' : 'A';
    reads.push_back(r);
  }
  return reads;
}

TEST(RegionCalling, ReadsExcludedBeforeThePairHmm) {
  std::vector<SamRead> reads = snpReads(30);
  SamRead shortClip;  // reaches 9 bases into the padded region [980, 1021)
  shortClip.name = "short";
  shortClip.pos = 890;
  shortClip.cigar = "100M";
  shortClip.seq = kRegionCallingRef.substr(889, 100);
  reads.push_back(shortClip);
  SamRead farMate;  // its mate maps to another contig
  farMate.name = "farmate";
  farMate.flag = 0x1 | 0x40;
  farMate.pos = 960;
  farMate.cigar = "100M";
  farMate.seq = kRegionCallingRef.substr(959, 100);
  farMate.mateContig = "c2";
  farMate.matePos = 100;
  reads.push_back(farMate);
  MiniRun run({{"c1", kRegionCallingRef}, {"c2", hapltest::randomBases(500, 2)}}, reads);
  run.start({"--assemble_mode", "2"});
  // One step: the clips' reads stay in the read cache until a later step
  // moves its window past them.
  run.runShard(0, 3000, 3000);
  const std::vector<ReadClip>& clips = run.engine().lastCallClips();
  const std::vector<double>& matrix = run.engine().lastMatrix();
  ASSERT_FALSE(clips.empty());
  const size_t n = matrix.size() / clips.size();
  ASSERT_GE(n, 2u);
  int excluded = 0, scored = 0;
  for (size_t z = 0; z < clips.size(); ++z) {
    const double v = matrix[z * n];
    const std::string name = clips[z].read->name;
    if (name == "short" || name == "farmate") {
      EXPECT_TRUE(std::isnan(v) && std::signbit(v)) << name;
      ++excluded;
    } else {
      EXPECT_FALSE(std::isnan(v)) << name;
      ++scored;
    }
  }
  EXPECT_EQ(excluded, 2);
  EXPECT_EQ(scored, 30);
}

TEST(RegionCalling, LargeRegionsGoToThePoolInChunks) {
  struct Case {
    int reads;
    std::vector<std::string> options;
    size_t likelihoodChunks;
    size_t realignChunks;
  };
  const Case kCases[] = {
      {200, {}, 0, 0},
      {201, {}, 0, 2},
      {201, {"--phmm_chunk_size", "100"}, 5, 2},  // 50 clips of 2 haplotypes each
      {201, {"--phmm_chunk_size", "0"}, 0, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.reads << " reads " << (c.options.empty() ? "" : c.options[1]));
    thread_coop pool;
    pool.start(2);
    MiniRun run({{"c1", kRegionCallingRef}}, snpReads(c.reads));
    run.setPool(&pool);
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--assemble_mode", "2"});
    run.start(options);
    run.runShard(0, 3000);
    pool.leave();
    pool.join();
    ASSERT_EQ(run.engine().lastCallClips().size(), static_cast<size_t>(c.reads));
    EXPECT_EQ(run.engine().lastMatrix().size(), static_cast<size_t>(c.reads) * 2);
    EXPECT_EQ(run.engine().likelihoodChunks(), c.likelihoodChunks);
    EXPECT_EQ(run.engine().realignChunks(), c.realignChunks);
  }
}

}  // namespace
