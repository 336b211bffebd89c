// CIGAR walking: blocks/s of the alignment-block walk over whole reads and
// over windows that cut them, on 150-base reads with realistic CIGARs.

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "readdata/reads/AlignmentBlock.h"
#include "readdata/bam/BamRecord.h"

namespace {

// The cigar pointers in reads point into the buffers of cigars, so the two must live together.
// Moving the struct keeps the pointers valid; a copy would still point into the original.
struct Reads {
  std::vector<std::vector<uint32_t>> cigars;
  std::vector<Read> reads;
};

Reads makeReads(int n) {
  std::mt19937 rng(5);
  Reads r;
  r.cigars.resize(static_cast<size_t>(n));
  r.reads.resize(static_cast<size_t>(n));
  uint32_t pos = 0;
  for (int i = 0; i < n; ++i) {
    std::vector<uint32_t>& c = r.cigars[static_cast<size_t>(i)];
    // One read in four starts with a soft clip of 1 to 20 bases, which uses up read bases but no
    // reference.
    uint32_t clip = rng() % 4 == 0 ? 1 + rng() % 20 : 0;
    uint32_t left = 150 - clip;
    if (clip) c.push_back(bam_cigar_gen(clip, kCigarS));
    uint32_t ref = 0;
    while (left > 0) {
      // Match runs of 10 to 69 bases, cut to what the read has left.
      uint32_t m = std::min(left, 10 + static_cast<uint32_t>(rng() % 60));
      c.push_back(bam_cigar_gen(m, kCigarM));
      ref += m;
      left -= m;
      // With more than 3 bases left, even a 2-base insertion leaves some for another match, so a
      // read never ends in an indel. Example: 5S 69M 3D 60M 2I 14M has 150 read bases and spans 69
      // + 3 + 60 + 14 = 146 on the reference.
      if (left > 3 && rng() % 3 == 0) {
        if (rng() % 2) {
          c.push_back(bam_cigar_gen(2, kCigarI));
          left -= 2;
        } else {
          c.push_back(bam_cigar_gen(3, kCigarD));
          ref += 3;
        }
      }
    }
    Read& rd = r.reads[static_cast<size_t>(i)];
    pos += rng() % 20;
    rd.start = pos;
    rd.end = pos + ref;
    rd.len = 150;
    // Taken only after the last push_back, since growth of the vector would move its buffer.
    rd.cigar = c.data();
    rd.ncigar = static_cast<int32_t>(c.size());
  }
  return r;
}

void BM_WalkWholeRead(benchmark::State& state) {
  Reads r = makeReads(10000);
  int64_t blocks = 0;
  for (auto _ : state) {
    for (const Read& rd : r.reads) {
      AlignmentBlock blk;
      // The window 0 .. ~0u covers the whole coordinate range, so it cuts no read.
      initAlignmentBlocks(rd, blk, 0, ~0u, 0x17);
      while (nextAlignmentBlock(rd, blk)) ++blocks;
    }
  }
  benchmark::DoNotOptimize(blocks);
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkWholeRead);

void BM_WalkWindow(benchmark::State& state) {
  Reads r = makeReads(10000);
  int64_t blocks = 0;
  for (auto _ : state) {
    for (const Read& rd : r.reads) {
      AlignmentBlock blk;
      // Each read spans more than 90 reference bases, even with the longest clip and the most
      // insertions, so this 50-base window cuts it on both sides.
      initAlignmentBlocks(rd, blk, rd.start + 40, rd.start + 90, BLOCK_MATCH);
      while (nextAlignmentBlock(rd, blk)) ++blocks;
    }
  }
  benchmark::DoNotOptimize(blocks);
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkWindow);

}  // namespace

BENCHMARK_MAIN();
