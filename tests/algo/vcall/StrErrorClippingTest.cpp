// Short-tandem-repeat error clipping on hand-built reads, and a sweep over
// the clips of the shared data set.

#include "algo/vcall/StrErrorClipping.h"

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <string>
#include <vector>

#include "HaplotyperTestUtil.h"
#include "MiniRun.h"
#include "readdata/reads/AlignmentBlock.h"
#include "support/SamReads.h"

namespace {

// 40 plain bases, 12 A's at [40, 52), 60 plain bases.
const std::string kStrErrorClippingRef = hapltest::randomBases(40, 3) + std::string(12, 'A') + hapltest::randomBases(60, 5);

// Gives a base that differs from b whatever b is: C becomes G and the rest become C, so the
// changed position is sure to mismatch.
char other(char b) { return b == 'C' ? 'G' : 'C'; }

struct Fixture {
  testutil::SamReads sam;
  std::vector<ReadClip> clips;

  // A read of kRef over [begin, end) (0-based) on strand reverse with errors
  // at the given positions; quality 30 except where quals says otherwise.
  void add(const std::string& name, int begin, int end, bool reverse, const std::vector<int>& errors,
           const std::vector<std::pair<int, int>>& quals = {}) {
    // The read starts as an exact copy of the reference, so it mismatches just at the positions in
    // errors. Those are reference positions and must lie in [begin, end): with begin 20, error 55
    // changes seq[35].
    std::string seq = kStrErrorClippingRef.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
    for (int p : errors) seq[static_cast<size_t>(p - begin)] = other(seq[static_cast<size_t>(p - begin)]);
    std::string qual(seq.size(), static_cast<char>(30 + 33));
    for (auto q : quals) qual[static_cast<size_t>(q.first - begin)] = static_cast<char>(q.second + 33);
    // Flag 16 marks the reverse strand, and SAM positions count from 1, hence begin + 1. With a
    // single M operation, read offset and reference position differ by begin throughout.
    const BAMRead* r = sam.add(name + "\t" + std::to_string(reverse ? 16 : 0) + "\tc1\t" + std::to_string(begin + 1) +
                               "\t60\t" + std::to_string(end - begin) + "M\t*\t0\t0\t" + seq + "\t" + qual);
    ReadClip c{};
    c.read = const_cast<BAMRead*>(r);
    c.soff = 0;
    c.eoff = end - begin;
    c.sloc = static_cast<Locus>(begin);
    c.eloc = static_cast<Locus>(end);
    clips.push_back(c);
  }
  int clip(int minErrors, int minQual, const VarMap* map = nullptr) {
    return clipStrErrors(clips, minErrors, minQual, kStrErrorClippingRef.data(), kStrErrorClippingRef.size(), 0, map);
  }
};

TEST(StrErrorClipping, HomopolymersOfTenOrMore) {
  std::vector<HomopolymerRun> runs;
  // Nine is one short of the minimum. In ten the run fills indexes [1, 11), which the start
  // position 100 turns into [101, 111).
  const std::string nine = "C" + std::string(9, 'A') + "C", ten = "C" + std::string(10, 'N') + "C";
  findHomopolymers(nine.data(), nine.size(), 100, 10, &runs);
  EXPECT_TRUE(runs.empty());
  findHomopolymers(ten.data(), ten.size(), 100, 10, &runs);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].begin, 101u);
  EXPECT_EQ(runs[0].end, 111u);
}

TEST(StrErrorClipping, CutsPastTheRepeatOnTheReadingSide) {
  struct Case {
    const char* what;
    bool reverse;
    std::vector<int> errors;
    std::vector<std::pair<int, int>> quals;
    std::vector<uint32_t> variants;
    // expected clip: sloc, eloc, soff, eoff
    uint32_t sloc, eloc;
    int32_t soff, eoff;
  };
  // The read covers [20, 100) and the repeat [40, 52). A forward read with its first error at 55
  // ends there, so eoff is 55 - 20 = 35; a reverse read with its last error at 30 starts at 31, so
  // soff is 11. An error counts when its quality exceeds the minimum: 20 does not, 21 does.
  const Case kCases[] = {
      {"forward, 4 errors", false, {55, 57, 59, 61}, {}, {}, 20, 100, 0, 80},
      {"forward, 5 errors: ends before the first", false, {55, 57, 59, 61, 63}, {}, {}, 20, 55, 0, 35},
      {"forward, one error at the threshold", false, {55, 57, 59, 61, 63}, {{57, 20}}, {}, 20, 100, 0, 80},
      {"forward, one error just above it", false, {55, 57, 59, 61, 63}, {{57, 21}}, {}, 20, 55, 0, 35},
      {"forward, protected at first error - 1", false, {55, 57, 59, 61, 63}, {}, {54}, 20, 100, 0, 80},
      {"forward, candidate before the stretch", false, {55, 57, 59, 61, 63}, {}, {53}, 20, 55, 0, 35},
      {"forward, errors before the repeat do not count", false, {22, 24, 26, 28, 30}, {}, {}, 20, 100, 0, 80},
      {"reverse, 5 errors: starts after the last", true, {22, 24, 26, 28, 30}, {}, {}, 31, 100, 11, 80},
      {"reverse, protected at the last error", true, {22, 24, 26, 28, 30}, {}, {30}, 20, 100, 0, 80},
      {"reverse, errors after the repeat do not count", true, {55, 57, 59, 61, 63}, {}, {}, 20, 100, 0, 80},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.add("r", 20, 100, c.reverse, c.errors, c.quals);
    VarMap map;
    for (uint32_t v : c.variants) varMapAt(map, v);
    // Rows without variants pass null, so the call is tried both with and without a map.
    f.clip(5, 20, c.variants.empty() ? nullptr : &map);
    EXPECT_EQ(f.clips[0].sloc, c.sloc);
    EXPECT_EQ(f.clips[0].eloc, c.eloc);
    EXPECT_EQ(f.clips[0].soff, c.soff);
    EXPECT_EQ(f.clips[0].eoff, c.eoff);
  }
}

TEST(StrErrorClipping, ResortsOnlyWhenAStartMoved) {
  // Out of order on purpose: a forward cut (the end moves) keeps the order.
  Fixture f;
  // Start 30 stands before start 20, so a sort would swap the two names checked below.
  f.add("late", 30, 100, false, {55, 57, 59, 61, 63});
  f.add("early", 20, 100, false, {});
  EXPECT_EQ(f.clip(5, 20), 1);
  EXPECT_STREQ(f.clips[0].read->name, "late");
  EXPECT_EQ(f.clips[0].eloc, 55u);
  // A reverse cut moves a start: the clips are sorted again.
  Fixture g;
  // The cut moves this start from 20 to 31, past the other read's 25, so sorting puts "fwd" first.
  g.add("rev", 20, 100, true, {22, 24, 26, 28, 30});
  g.add("fwd", 25, 100, false, {});
  EXPECT_EQ(g.clip(5, 20), 1);
  EXPECT_STREQ(g.clips[0].read->name, "fwd");
  EXPECT_STREQ(g.clips[1].read->name, "rev");
  EXPECT_EQ(g.clips[1].sloc, 31u);
}

TEST(StrErrorClipping, ClipsOfTheSharedDataOnlyShrink) {
  // Every window of the data set's first contig that holds a homopolymer of
  // 10 or more, clipped with the most eager settings.
  hapltest::Inputs in;
  const char* contig = "NC_016833.1";
  in.cache()->setContig(contig);
  std::vector<char> ref(200000);
  const int32_t n = in.reference()->getSequence(contig, 0, static_cast<uint32_t>(ref.size()), ref.data());
  ASSERT_GT(n, 0);
  std::vector<HomopolymerRun> runs;
  findHomopolymers(ref.data(), static_cast<size_t>(n), 0, 10, &runs);
  ASSERT_FALSE(runs.empty());
  in.cache()->fill(0, static_cast<Locus>(n));
  int windows = 0, cut = 0;
  for (const HomopolymerRun& run : runs) {
    // Near the contig's start the window begins at 0, since run.begin - 150 would fall below it.
    const Locus begin = run.begin < 150 ? 0 : run.begin - 150;
    const Locus end = std::min<Locus>(run.end + 150, static_cast<Locus>(n));
    std::vector<Read*> found;
    in.cache()->getReads(begin, end, 0x704, found);
    std::list<Read*> reads(found.begin(), found.end());
    std::vector<ReadClip> clips;
    makeReadClips(begin, end, 0, reads, &clips, 0);
    // Kept so that each minErrors starts from the uncut clips, not from the previous round's
    // result.
    const std::vector<ReadClip> before = clips;
    for (int minErrors : {1, 3}) {
      clips = before;
      // The reference pointer and its start position both move to begin, so locus L is read at
      // index L - begin.
      cut += clipStrErrors(clips, minErrors, 0, ref.data() + begin, end - begin, begin, nullptr);
      ASSERT_EQ(clips.size(), before.size());
      for (const ReadClip& c : clips) {
        // Equality passes: a clip may be cut down to nothing, but it stays in the vector.
        EXPECT_LE(c.sloc, c.eloc);
        EXPECT_LE(c.soff, c.eoff);
      }
    }
    ++windows;
  }
  // Without these two checks the test could pass having clipped nothing.
  EXPECT_GT(windows, 0);
  EXPECT_GT(cut, 0);
}

}  // namespace
