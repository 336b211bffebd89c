/*
 * Checks that createTargets turns known VCF variants and read CIGARs into the expected targets,
 * and that allele strings fall into the expected classes. Table cases go through run, which parses
 * their text into events and reads, builds one step on contig c1 and passes the pending targets to
 * describe. A case is thus compared as a single string, where an empty string means that no target
 * was made.
 */
#include "algo/realign/RealignTargets.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/vcf/VCFEvent.h"
#include "support/SamReads.h"

namespace {

// "start-stop f:farestPos ev:[eventStart,eventStop] t:type p:points" per
// target, 0-based.
std::string describe(const std::vector<TargetEvent>& targets) {
  std::ostringstream out;
  for (const TargetEvent& t : targets) {
    out << t.start << "-" << t.stop << " f:" << t.farestPos << " ev:[" << t.eventStart << "," << t.eventStop
        << "] t:" << t.type << " p:";
    for (size_t i = 0; i < t.points.size(); ++i) out << (i ? "," : "") << t.points[i];
    out << ";";
  }
  return out.str();
}

struct RealignTargetsCase {
  const char* what;
  std::vector<std::string> known;  // VCF lines: CHROM POS ID REF ALT
  std::vector<std::string> reads;  // SAM lines
  std::string expected;
};

std::string run(const RealignTargetsCase& c, const std::vector<std::pair<int32_t, int32_t>>* intervals = nullptr) {
  // The case is const and parse is handed a writable buffer, so the lines are copied; the vector
  // is not resized afterwards, which keeps those buffers in place.
  std::vector<std::string> lines(c.known.begin(), c.known.end());
  std::vector<std::unique_ptr<VCFEvent>> events;
  TargetStepInput in;
  in.contig = "c1";
  in.begin = 50;
  in.end = 250;
  in.shardEnd = 1000;
  for (std::string& line : lines) {
    events.emplace_back(new VCFEvent);
    EXPECT_EQ(events.back()->parse(&line[0]), 0) << line;
    // The step holds bare pointers; events owns the objects until run returns, and its unique_ptrs
    // keep their addresses fixed while the vector grows.
    in.known.push_back(events.back().get());
  }
  testutil::SamReads reads;
  for (const std::string& r : c.reads) {
    const BAMRead* read = reads.add(r);
    // The mask is applied before createTargets, so a read that matches it cannot give evidence.
    if (!read->isMasked(kTargetReadMask)) in.reads.push_back(read);
  }
  int index = 0;
  in.intervals = intervals;
  in.intervalIndex = &index;
  std::vector<LocusEvidence> scratch;
  std::vector<TargetEvent> pending;
  createTargets(in, scratch, pending);
  return describe(pending);
}

const std::string kCover = "cover\t0\tc1\t81\t60\t60M\t*\t0\t0\t*\t*";  // 80 .. 139

TEST(RealignTargets, KnownEventsAndReadEvidence) {
  // In the read cases, POS 101 is locus 100: 5M2D5M matches 100 to 104, deletes 105 and 106 and
  // ends at 112, which is the f value. With 10M2D10M the deletion starts at 110, so a fragment of
  // 15 bases from 100 still reaches it and one of 10 bases does not.
  const RealignTargetsCase cases[] = {
      {"known insertion, no read", {"c1\t101\t.\tA\tAT"}, {}, "100-101 f:101 ev:[100,101] t:2 p:;"},
      {"known deletion: anchor and deleted loci", {"c1\t101\t.\tACG\tA"}, {}, "100-100 f:103 ev:[100,102] t:2 p:;"},
      {"known SNP without reads makes nothing", {"c1\t101\t.\tA\tC"}, {}, ""},
      {"known SNP under a read", {"c1\t101\t.\tA\tC"}, {kCover}, "100-100 f:140 ev:[-1,-1] t:1 p:100;"},
      {"multi-allelic SNP", {"c1\t101\t.\tA\tC,T"}, {kCover}, "100-100 f:140 ev:[-1,-1] t:1 p:100;"},
      {"mixed record: point and indel", {"c1\t101\t.\tA\tAT,C"}, {}, "100-100 f:101 ev:[100,100] t:3 p:100;"},
      {"symbolic allele", {"c1\t101\t.\tA\t<DEL>"}, {kCover}, ""},
      {"breakend", {"c1\t101\t.\tA\tA[c1:500["}, {kCover}, ""},
      {"two SNPs 9 apart make a span",
       {"c1\t101\t.\tA\tC", "c1\t110\t.\tA\tC"},
       {kCover},
       "100-100 f:140 ev:[100,109] t:1 p:100,109;"},
      {"two SNPs 10 apart do not",
       {"c1\t101\t.\tA\tC", "c1\t111\t.\tA\tC"},
       {kCover},
       "100-100 f:140 ev:[-1,-1] t:1 p:100,110;"},
      {"deletion in a read", {}, {"r\t0\tc1\t101\t60\t5M2D5M\t*\t0\t0\t*\t*"}, "105-105 f:112 ev:[105,106] t:2 p:;"},
      {"insertion in a read marks the locus before it",
       {},
       {"r\t0\tc1\t101\t60\t5M1I5M\t*\t0\t0\t*\t*"},
       "104-105 f:110 ev:[104,105] t:2 p:;"},
      {"a leading insertion marks nothing", {}, {"r\t0\tc1\t101\t60\t1I9M\t*\t0\t0\t*\t*"}, ""},
      {"duplicates give no evidence", {}, {"r\t1024\tc1\t101\t60\t5M2D5M\t*\t0\t0\t*\t*"}, ""},
      {"MAPQ 0 gives no evidence", {}, {"r\t0\tc1\t101\t0\t5M2D5M\t*\t0\t0\t*\t*"}, ""},
      {"a short fragment's window keeps the deletion",
       {},
       {"r\t99\tc1\t101\t60\t10M2D10M\t=\t101\t15\t*\t*"},
       "110-110 f:122 ev:[110,111] t:2 p:;"},
      {"a shorter fragment ends before it", {}, {"r\t99\tc1\t101\t60\t10M2D10M\t=\t101\t10\t*\t*"}, ""},
      {"a reverse read of a long fragment is not cut at its mate",
       {},
       {"r\t83\tc1\t101\t60\t10M2D10M\t=\t112\t-150\t*\t*"},
       "110-110 f:122 ev:[110,111] t:2 p:;"},
  };
  for (const RealignTargetsCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c), c.expected);
  }
}

TEST(RealignTargets, IntervalsGateTheLoci) {
  const RealignTargetsCase c{"deletion at 105 and 106", {}, {"r\t0\tc1\t101\t60\t5M2D5M\t*\t0\t0\t*\t*"}, ""};
  // Interval ends are exclusive: {0, 106} admits locus 105 but not 106, so the event shrinks to
  // [105,105] while f stays at the read's end, 112.
  const std::vector<std::pair<int32_t, int32_t>> upTo106{{0, 106}}, after{{200, 300}};
  EXPECT_EQ(run(c, &upTo106), "105-105 f:112 ev:[105,105] t:2 p:;");
  EXPECT_EQ(run(c, &after), "");
}

TEST(RealignTargets, AlleleClasses) {
  // The number acts as the REF length: "CT" against 2 is an MNP, while "C" against 3 is an indel.
  EXPECT_EQ(classifyAllele("C", 1), kAlleleSnp);
  EXPECT_EQ(classifyAllele("CT", 2), kAlleleMnp);
  EXPECT_EQ(classifyAllele("C", 3), kAlleleIndel);
  EXPECT_EQ(classifyAllele("<INS>", 1), kAlleleSymbolic);
  EXPECT_EQ(classifyAllele(".A", 1), kAlleleSymbolic);
  EXPECT_EQ(classifyAllele("]c1:5]A", 1), kAlleleSymbolic);
  EXPECT_EQ(classifyAlleles({"C", "T"}, 1), kAlleleSnp);
  // Against length 1, "C" is a SNP and "CT" an indel, and the two together are mixed.
  EXPECT_EQ(classifyAlleles({"C", "CT"}, 1), kAlleleMixed);
}

}  // namespace
