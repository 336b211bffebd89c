// Ondrisk's small-variant engine on the simulated tumour/normal pair: the
// locus stage's debug lines against the python3/pysam transcription of the
// cascade (tests/algo/somatic/tnhaplotyper_loci.py) with Ondrisk's
// thresholds; the active region pieces traced with dbgloc, their share of
// the simulated somatic sites, and each piece called once whatever the
// threads, the shard sizes or the shards; pieces inside the intervals only,
// and given alleles.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/somatic/SomaticSimulation.h"
#include "support/TestUtil.h"

namespace {

using somaticsim::DebugEnv;
using somaticsim::locusLines;
using somaticsim::sh;
using somaticsim::expectSamePiecesForLayouts;
using somaticsim::tracedPieces;

const char kPair[] = "-i tumor.bam -i normal.bam --algo Ondrisk --tumor_sample TUMOR --normal_sample NORMAL "
                     "--disable_detector sv ";

struct Piece {
  std::string contig;
  long begin, end;  // 1-based, inclusive
};

Piece parse(const std::string& piece) {
  const size_t colon = piece.rfind(':'), dash = piece.rfind('-');
  return {piece.substr(1, colon - 1), std::atol(piece.c_str() + colon + 1), std::atol(piece.c_str() + dash + 1)};
}

TEST(NovoLoci, AtLocusLinesMatchTheTranscription) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  std::vector<std::string> ours;
  {
    DebugEnv env("NC_016833.1:1-20000,NC_016833.1:30001-50000,NC_016833.1:60001-80000#64");
    testutil::CommandResult r = somaticsim::driver(d, std::string(kPair) + t.file("o.vcf.gz"));
    ASSERT_EQ(0, r.status) << r.err.substr(0, 2000);
    ours = locusLines(r.err);
  }
  std::vector<std::string> theirs;
  for (const char* window : {"0 20000", "30000 50000", "60000 80000"}) {
    testutil::CommandResult py = testutil::runShell(
        std::string(DRIVER_ORACLE_PYTHON) + " " +
        sh(std::string(DRIVER_SOURCE_DIR) + "/tests/algo/somatic/tnhaplotyper_loci.py") + " " +
        sh(somaticsim::ref()) + " " + sh(d + "/tumor.bam") + " " + sh(d + "/normal.bam") + " NC_016833.1 " + window +
        " min_base_qual=15 min_tumor_allele_frac=0.03");
    ASSERT_EQ(0, py.status) << py.err;
    for (const std::string& l : locusLines(py.out)) theirs.push_back(l);
  }
  ASSERT_GT(theirs.size(), 50u);
  int active = 0;
  for (const std::string& l : theirs) active += l.find(" is active ") != std::string::npos;
  EXPECT_GT(active, 10);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_TRUE(somaticsim::sameLocusLine(theirs[i], ours[i])) << theirs[i] << "\n" << ours[i];
}

// The simulated somatic sites (1-based) by allele fraction.
std::map<std::string, std::vector<std::pair<std::string, long>>> somaticSites(const std::string& sim) {
  std::map<std::string, std::vector<std::pair<std::string, long>>> out;
  std::istringstream in(testutil::runShell("zcat " + sh(sim + "/somatic.vcf.gz") + " | grep -v '^#'").out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string contig, pos, id, ref, alt, qual, filter, info;
    f >> contig >> pos >> id >> ref >> alt >> qual >> filter >> info;
    const size_t af = info.find("AF=");
    if (af == std::string::npos) continue;
    out[info.substr(af + 3, info.find(';', af) - af - 3)].push_back({contig, std::atol(pos.c_str())});
  }
  return out;
}

TEST(NovoPieces, EveryLayoutCallsTheSamePiecesOnce) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  DebugEnv env("*#1");
  auto run = [&](const std::string& driverArgs) {
    testutil::CommandResult r = somaticsim::driver(d, std::string(kPair) + t.file("o.vcf.gz"), driverArgs);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    return tracedPieces(r.err);
  };
  const std::map<std::string, int> base = run("-t 1");
  ASSERT_GT(base.size(), 20u);
  long covered = 0;
  std::map<std::string, int> contigLength{{"NC_016833.1", 80000}, {"NC_016823.1", 5153}};
  for (const auto& p : base) {
    EXPECT_EQ(1, p.second) << p.first;
    const Piece x = parse(p.first);
    EXPECT_LE(x.end - x.begin + 1, 300) << p.first;
    covered += x.end - x.begin + 1;
  }
  // The share of simulated sites inside a piece, per allele fraction, and
  // the active share of the genome.
  int wanted = 0, found = 0;
  for (const auto& bin : somaticSites(d)) {
    int in = 0;
    for (const auto& site : bin.second)
      for (const auto& p : base) {
        const Piece x = parse(p.first);
        if (x.contig == site.first && x.begin <= site.second && site.second <= x.end) {
          ++in;
          break;
        }
      }
    std::printf("allele fraction %s: %d of %zu sites in active regions\n", bin.first.c_str(), in, bin.second.size());
    if (std::atof(bin.first.c_str()) >= 0.1) {
      wanted += static_cast<int>(bin.second.size());
      found += in;
    }
  }
  std::printf("active share of the genome: %.4f\n", covered / 85153.0);
  // 73 of the 76 sites at 0.1 and above when this was written (the goal is
  // 98%): a fall is a change of the locus stage to look at.
  EXPECT_GE(found, 73) << found << " of " << wanted;

  expectSamePiecesForLayouts(base, run, {"-t 8", "-t 4 --traverse_param 10000", "-t 4 --traverse_param 1000000"});
}

TEST(NovoPieces, IntervalsAndGivenAlleles) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  DebugEnv env("*#1");
  // Inside the intervals only.
  const std::string bed = t.file("two.bed");
  testutil::writeFile(bed, "NC_016833.1\t0\t2450\nNC_016833.1\t2451\t30000\n");
  testutil::CommandResult cut = somaticsim::driver(d, std::string(kPair) + t.file("c.vcf.gz"), "--interval " + sh(bed));
  ASSERT_EQ(0, cut.status) << cut.err.substr(0, 2000);
  const std::map<std::string, int> inside = tracedPieces(cut.err);
  ASSERT_GT(inside.size(), 3u);
  for (const auto& p : inside) {
    const Piece x = parse(p.first);
    EXPECT_EQ("NC_016833.1", x.contig);
    EXPECT_FALSE(x.begin <= 2451 && x.end >= 2451) << p.first;
    EXPECT_LE(x.end, 30000) << p.first;
  }
  for (const char* counter : {"region", "fetch_ref", "fetch", "fetch_region", "clip_region", "tracker", "calc"})
    EXPECT_NE(std::string::npos, cut.err.find("\n" + std::string(counter) + ": ")) << counter;

  // A PASS given allele starts an active region where the reads show
  // nothing (15300 lies 250 bases and more from every simulated site), and
  // with given alleles only pieces holding one are called; a LowQual record
  // starts nothing.
  const std::string vcf = t.file("given.vcf");
  testutil::writeFile(vcf,
                      "##fileformat=VCFv4.2\n##contig=<ID=NC_016833.1,length=80000>\n"
                      "##contig=<ID=NC_016823.1,length=5153>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                      "NC_016833.1\t15300\t.\tA\tG\t50\tPASS\t.\n"
                      "NC_016833.1\t20000\t.\tA\tG\t50\tLowQual\t.\n");
  ASSERT_EQ(0, testutil::runShell("bgzip -f " + sh(vcf) + " && tabix -p vcf " + sh(vcf + ".gz")).status);
  testutil::CommandResult given = somaticsim::driver(
      d, std::string(kPair) + "--given " + sh(vcf + ".gz") + " " + t.file("g.vcf.gz"),
      "--interval NC_016833.1:1-20500");
  ASSERT_EQ(0, given.status) << given.err.substr(0, 2000);
  const std::map<std::string, int> called = tracedPieces(given.err);
  ASSERT_EQ(1u, called.size());
  const Piece x = parse(called.begin()->first);
  EXPECT_TRUE(x.begin <= 15300 && 15300 <= x.end) << called.begin()->first;
}

}  // namespace
