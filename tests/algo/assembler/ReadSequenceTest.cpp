/*
 * Checks how reads are cut into stretches of usable bases, first on the list itself and then
 * through the assembler that fills it from clips, a reference and given haplotypes. Reads are
 * built from SAM lines, clipped to a window and added, and the resulting list is flattened into
 * one string for comparison. That string depends on order: reference first, then given haplotypes,
 * then reads. The read fixture must outlive the clips and lists, since it owns the reads.
 */
#include "algo/assembler/ReadSequence.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "SamFixture.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "support/TestUtil.h"

namespace {

using samfixture::SamReads;

// Writes each entry as name[start,stop)xweight, with R after the reference and a space after every
// entry, so expected strings need that trailing space. Offsets are half-open and count from the
// first base of the sequence.
std::string stretches(const GRAPH::ReadSequenceList& list) {
  std::string out;
  for (const ReadSequence& s : list.sequences)
    out += std::string(s.name) + "[" + std::to_string(s.start) + "," + std::to_string(s.stop) + ")x" +
           std::to_string(s.weight) + (s.isRef ? "R" : "") + " ";
  return out;
}

TEST(ReadSequenceListTest, AddReadSplitsAtNAndLowQuality) {
  struct Case {
    const char* label;
    std::string seq;
    std::string qual;  // phred+33; "*" all 30
    int minLength, minQual;
    std::string expected;
  };
  std::string q9 = std::string(13, '?');
  // The fixture subtracts 33 again, so base 4 gets quality 9 while each '?' (63) gives 30.
  q9[4] = char(9 + 33);
  std::string q127 = std::string(13, '?');
  q127[4] = char(127 + 33);
  const Case cases[] = {
      {"N splits", "ACGTNACGTACGT", "*", 4, 10, "r[0,4)x1 r[5,13)x1 "},
      {"runs below minLength dropped", "ACGTNACGTACGT", "*", 5, 10, "r[5,13)x1 "},
      {"quality 9 below 10 splits like N", "ACGTAACGTACGT", q9, 4, 10, "r[0,4)x1 r[5,13)x1 "},
      {"quality 9 at minimum 9 kept", "ACGTAACGTACGT", q9, 4, 9, "r[0,13)x1 "},
      {"lower-case n is a base", "ACGTnACGTACGT", "*", 4, 10, "r[0,13)x1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SamReads reads;
    Read* r = reads.add("r 0 c1 1 60 13M * 0 0 " + c.seq + " " + c.qual);
    GRAPH::ReadSequenceList list(c.minLength, c.minQual);
    list.addRead(*r, 0, 13, r->qual);
    EXPECT_EQ(stretches(list), c.expected);
    int64_t total = 0;
    int32_t longest = 0;
    // Only the kept stretches count: the N case gives 4 + 8 = 12 with longest 8, and raising the
    // minimum length to 5 leaves 8 and 8.
    for (const ReadSequence& s : list.sequences) total += s.stop - s.start, longest = std::max(longest, s.stop - s.start);
    EXPECT_EQ(list.totalLength, total);
    EXPECT_EQ(list.maxLength, longest);
    EXPECT_EQ(list.count, int32_t(list.sequences.size()));
    // Both stretches of a split read still point at the whole upper-cased read, so 13 bases can be
    // read from either; start and stop alone mark the part in use.
    for (const ReadSequence& s : list.sequences) EXPECT_EQ(std::string(s.bases, 13), "ACGT" + std::string(1, std::toupper(c.seq[4])) + "ACGTACGT");
  }
}

TEST(HCLocalAssemblerTest, AddReads) {
  SamReads reads;
  ReadGroupInfo rg;
  rg.sample = "S1";
  Read* r1 = reads.add("r1 0 c1 101 60 8M * 0 0 ACGTACGT 56789:;<");
  r1->readGroup = &rg;
  reads.add("r2 0 c1 105 60 9M * 0 0 ACGTACGTA *");  // cut to 7 bases by the window
  const std::string refBases = "ccggaaccggaattcc";  // lower case: kept as an upper-case copy
  Haplotype ref(refBases.c_str(), refBases.size(), GenomeLoc{95, 111, "c1"}, true);
  Haplotype given("CCGGTACC", 8, GenomeLoc{95, 111, "c1"}, false);
  HCLocalAssembler assembler;
  assembler.minBaseQuality = 10;
  FILE* trace = std::tmpfile();
  // The clips hold 8 and 7 bases, both under the minimum of 10, so no read stretch is kept, yet
  // the trace still prints both.
  auto list = assembler.addReads(reads.clips(95, 111), ref, {&given}, trace, 10);
  EXPECT_EQ(stretches(*list), "ref[0,16)x1R activeAllele[0,8)x1000 ");
  EXPECT_EQ(std::string(list->sequences[0].bases, 16), "CCGGAACCGGAATTCC");
  EXPECT_EQ(list->sequences[0].sample, list->sequences[1].sample);
  // The reference and the given haplotype are in the list but are not counted.
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(testutil::readAndClose(trace),
            "sorted read clips : \nS1 0:101:r1\nACGTACGT Q:56789:;<\n 1:105:r2\nACGTACG Q:???????\n");

  // At a minimum of 7 the clip of exactly 7 bases is kept, so the limit is inclusive.
  auto shortList = assembler.addReads(reads.clips(95, 111), ref, {&given}, nullptr, 7);
  EXPECT_EQ(stretches(*shortList), "ref[0,16)x1R activeAllele[0,8)x1000 r1[0,8)x1 r2[0,7)x1 ");
  EXPECT_STREQ(shortList->sequences[2].sample, "S1");
}

TEST(HCLocalAssemblerTest, MateAdjustedQualitiesOfLongReads) {
  // Two overlapping mates of 1500 bases that disagree at one shared
  // position: that base gets quality 0 and splits the read; the copies are
  // sized to the clip, whatever the read length.
  std::string a(1500, 'A');
  for (size_t i = 0; i < a.size(); ++i) a[i] = "ACGT"[(i * 7 + i / 3) % 4];
  // Starts 100 bases into the first mate, so b[i] lines up with a[i + 100] for the 1400 shared
  // bases.
  std::string b = a.substr(100) + std::string(100, 'C');
  std::string bMismatch = b;
  // Picks a base that is sure to differ: A becomes C, anything else becomes A.
  bMismatch[1200] = bMismatch[1200] == 'A' ? 'C' : 'A';
  SamReads reads;
  reads.add("p 99 c1 1001 60 1500M = 1101 1600 " + a + " *");
  reads.add("p 147 c1 1101 60 1500M = 1001 -1600 " + bMismatch + " *");
  HCLocalAssembler assembler;
  assembler.minBaseQuality = 10;
  const std::string refBases(3000, 'A');
  Haplotype ref(refBases.c_str(), refBases.size(), GenomeLoc{0, 3000, "c1"}, true);
  const auto clips = reads.clips(0, 3000);
  ASSERT_EQ(clips.size(), 2u);
  // Without this link the mates would not be compared and neither would be split.
  ASSERT_NE(clips[0].mate, nullptr);
  auto list = assembler.addReads(clips, ref, {}, nullptr, 10);
  // The first mate's position 1300 and the second's 1200 are the shared
  // mismatching base.
  EXPECT_EQ(stretches(*list), "ref[0,3000)x1R p[0,1300)x1 p[1301,1500)x1 p[0,1200)x1 p[1201,1500)x1 ");
}

}  // namespace
