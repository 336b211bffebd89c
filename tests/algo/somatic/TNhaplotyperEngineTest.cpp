// TNhaplotyper's engine on the simulated tumour/normal pair: the locus
// stage's debug lines against a python3/pysam transcription of the cascade;
// the region pieces traced with dbgloc, each at most 300 bases, cut at
// interval borders, and called once whatever the threads, the step sizes or
// the shards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "SomaticSimulation.h"
#include "support/TestUtil.h"

namespace {

using somaticsim::DebugEnv;
using somaticsim::locusLines;
using somaticsim::expectSamePiecesForLayouts;
using somaticsim::tracedPieces;
using somaticsim::sh;

// Arguments common to the three tests. The trailing space matters, because each test appends its
// output path directly.
const char kPair[] = "-i tumor.bam -i normal.bam --algo TNhaplotyper --tumor_sample TUMOR --normal_sample NORMAL ";

// [b, e] of "@contig:b-e".
void bounds(const std::string& piece, long& b, long& e) {
  // Searching from the right keeps a colon or dash inside a contig name from being taken for the
  // separators. atol stops at the first non-digit, so "@NC_016823.1:301-600" gives b = 301 and e =
  // 600.
  const size_t colon = piece.rfind(':'), dash = piece.rfind('-');
  b = std::atol(piece.c_str() + colon + 1);
  e = std::atol(piece.c_str() + dash + 1);
}

TEST(TNhaplotyperLoci, AtLocusLinesMatchTheTranscription) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  const char* contig = "NC_016823.1";
  std::vector<std::string> ours;
  {
    // The block ends env before the python script starts, while ours is declared outside so that
    // the parsed lines survive it.
    DebugEnv env("NC_016823.1:1-5153#64");
    testutil::CommandResult r = somaticsim::driver(d, std::string(kPair) + t.file("o.vcf.gz"));
    ASSERT_EQ(0, r.status) << r.err.substr(0, 2000);
    ours = locusLines(r.err);
  }
  testutil::CommandResult py =
      testutil::runShell(std::string(DRIVER_ORACLE_PYTHON) + " " + sh(std::string(DRIVER_SOURCE_DIR) + "/tests/algo/somatic/tnhaplotyper_loci.py") +
                         " " + sh(somaticsim::ref()) + " " + sh(d + "/tumor.bam") + " " + sh(d + "/normal.bam") + " " +
                         contig + " 0 5153");
  ASSERT_EQ(0, py.status) << py.err;
  const std::vector<std::string> theirs = locusLines(py.out);
  // Two empty lists would compare equal, so a minimum number of lines is required, and below at
  // least one active locus.
  ASSERT_GT(theirs.size(), 100u);
  int active = 0;
  for (const std::string& l : theirs) active += l.find(" is active ") != std::string::npos;
  EXPECT_GT(active, 0);
  // This has to stop the test on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_TRUE(somaticsim::sameLocusLine(theirs[i], ours[i])) << theirs[i] << "\n" << ours[i];
}

TEST(TNhaplotyperPieces, EveryLayoutCallsTheSamePiecesOnce) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  DebugEnv env("*#1");
  // Every layout writes to the same output path; the comparison uses only the trace on stderr. The
  // status check is an EXPECT because gtest's ASSERT macros need a function returning void.
  auto run = [&](const std::string& driverArgs) {
    testutil::CommandResult r = somaticsim::driver(d, std::string(kPair) + t.file("o.vcf.gz"), driverArgs);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    return tracedPieces(r.err);
  };
  const std::map<std::string, int> base = run("-t 1");
  ASSERT_GT(base.size(), 20u);
  // The mapped value is the number of times a piece was traced, so 1 means neither a second thread
  // nor a neighbouring step repeated it.
  for (const auto& p : base) {
    EXPECT_EQ(1, p.second) << p.first;
    long b, e;
    bounds(p.first, b, e);
    // Both bounds are inclusive: 1-300 has 300 bases and passes, 1-301 fails.
    EXPECT_LE(e - b + 1, 300) << p.first;
  }
  expectSamePiecesForLayouts(base, run, {"-t 8", "-t 4 --traverse_param 5000/500", "-t 4 --traverse_param 2000/300"});
}

TEST(TNhaplotyperPieces, IntervalBordersCutThePieces) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  DebugEnv env("*#1");
  // Two intervals one base apart (touching ones would be joined), the gap
  // (1-based 2451) inside the stretch around a somatic SNV at 2465: no
  // piece holds the gap.
  const std::string bed = t.file("two.bed");
  // BED starts are 0-based and ends exclusive, so the intervals cover 1-2450 and 2452-80000 in the
  // 1-based coordinates of the trace.
  testutil::writeFile(bed, "NC_016833.1\t0\t2450\nNC_016833.1\t2451\t80000\n");
  testutil::CommandResult whole = somaticsim::driver(d, std::string(kPair) + t.file("w.vcf.gz"));
  testutil::CommandResult cut =
      somaticsim::driver(d, std::string(kPair) + t.file("c.vcf.gz"), "--interval " + sh(bed));
  ASSERT_EQ(0, cut.status) << cut.err.substr(0, 2000);
  // The uncut run must have a piece over 2451; otherwise its absence from the cut run would prove
  // nothing about the border.
  int across = 0;
  for (const auto& p : tracedPieces(whole.err)) {
    long b, e;
    bounds(p.first, b, e);
    if (p.first.find("NC_016833.1") != std::string::npos && b <= 2451 && e >= 2451) ++across;
  }
  int afterGap = 0;
  for (const auto& p : tracedPieces(cut.err)) {
    long b, e;
    bounds(p.first, b, e);
    // The second interval's first base must open exactly one piece.
    afterGap += b == 2452;
    // The BED names only the other contig, so no piece may come from this one.
    EXPECT_EQ(std::string::npos, p.first.find("NC_016823.1")) << p.first;
    EXPECT_FALSE(b <= 2451 && e >= 2451) << p.first;
    EXPECT_LE(e - b + 1, 300) << p.first;
  }
  EXPECT_GE(across, 1);
  EXPECT_EQ(1, afterGap);
  // The leading newline anchors the name to a line start; without it "region: " would also be
  // found inside "clip_region: ".
  for (const char* counter : {"region", "fetch_region", "clip_region", "tracker", "calc"})
    EXPECT_NE(std::string::npos, cut.err.find("\n" + std::string(counter) + ": ")) << counter;
}

}  // namespace
