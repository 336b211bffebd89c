#include "algo/assembler/ClipDownsampling.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

TEST(ClipDownsamplingTest, MinimalStandardGenerator) {
  MinstdRandom random(1);
  const uint32_t expected[] = {16807u, 282475249u, 1622650073u, 984943658u};
  for (uint32_t e : expected) EXPECT_EQ(random.next(), e);
  MinstdRandom draw(1);
  for (uint32_t bound : {0u, 1u, 7u, 1000u}) EXPECT_LE(draw.uniform(bound), bound);
}

// Reads of one length at the given starts, one clip each.
struct Clips {
  explicit Clips(const std::vector<Locus>& starts, int32_t length = 100) : reads(starts.size()) {
    for (size_t i = 0; i < starts.size(); ++i) {
      Read& r = reads[i];
      r.start = starts[i];
      r.end = starts[i] + Locus(length);
      r.len = length;
      ReadClip c{};
      c.read = &r;
      c.soff = 0;
      c.eoff = length;
      clips.push_back(c);
    }
  }
  std::vector<Read> reads;
  std::vector<ReadClip> clips;
};

std::vector<size_t> indexes(const Clips& in, const std::vector<ReadClip>& out) {
  std::vector<size_t> list;
  for (const ReadClip& c : out) list.push_back(size_t(c.read - in.reads.data()));
  return list;
}

TEST(ClipDownsamplingTest, KeepsEverythingUnderTheTarget) {
  Clips in({500, 100, 300, 100});
  std::vector<ReadClip> out{in.clips[0]};
  // target = 2 x (200 + 100) / 100 = 6 >= 4 clips: all, in input order.
  downsampleReadClips(in.clips, out, 200, 2);
  EXPECT_EQ(indexes(in, out), (std::vector<size_t>{0, 1, 2, 3}));
  // A depth whose product passes 32 bits keeps everything too.
  downsampleReadClips(in.clips, out, 2000000000, 2000000000);
  EXPECT_EQ(out.size(), 4u);
  // Nothing in, nothing out; reads without bases give nothing.
  downsampleReadClips({}, out, 200, 2);
  EXPECT_TRUE(out.empty());
  Clips empty({100, 101}, 0);
  downsampleReadClips(empty.clips, out, 200, 2);
  EXPECT_TRUE(out.empty());
}

TEST(ClipDownsamplingTest, BucketsKeepTheirShare) {
  // 300 start buckets (span 200 + length 100), depth 1: a target of 3
  // clips, below one per bucket. Start 1000 holds 40 clips, 1010 two, 1250
  // one: the empty buckets leave the count and each other keeps one.
  std::vector<Locus> starts;
  for (int i = 0; i < 40; ++i) starts.push_back(1000);
  starts.push_back(1010);
  starts.push_back(1010);
  starts.push_back(1250);
  Clips in(starts);
  std::vector<ReadClip> out;
  downsampleReadClips(in.clips, out, 200, 1);
  std::map<Locus, int> perStart;
  for (const ReadClip& c : out) ++perStart[c.read->start];
  EXPECT_EQ(perStart, (std::map<Locus, int>{{1000, 1}, {1010, 1}, {1250, 1}}));
  // Buckets come out in position order.
  for (size_t i = 1; i < out.size(); ++i) EXPECT_LE(out[i - 1].read->start, out[i].read->start);

  // Larger depth: start 1000 is shuffled down to its share, the others keep all.
  downsampleReadClips(in.clips, out, 200, 10);
  perStart.clear();
  for (const ReadClip& c : out) ++perStart[c.read->start];
  EXPECT_EQ(perStart[1010], 2);
  EXPECT_EQ(perStart[1250], 1);
  EXPECT_EQ(perStart[1000], 27);  // the target of 30 less the small buckets' 3
  // The same input gives the same choice, run after run.
  std::vector<ReadClip> again;
  downsampleReadClips(in.clips, again, 200, 10);
  EXPECT_EQ(indexes(in, out), indexes(in, again));
}

}  // namespace
