// Ondrisk's small-variant caller: its tables and priors, the sample rules,
// and through the driver its header, area-info table, haplotype BAM and
// sharded merge on the simulated tumour/normal pair.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/calling/DebugLocations.h"
#include "algo/calling/VariantCallAlgo.h"
#include "algo/onco/Ondrisk.h"
#include "algo/onco/TNhaplotyperNovo.h"
#include "algo/tn/LocusCascade.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"
#include "algo/somatic/SomaticSimulation.h"
#include "support/TestUtil.h"

namespace {

using somaticsim::sh;
using testutil::runShell;

// Tests the caller at three depths: its tables and parsers by themselves, an Ondrisk built
// in-process over a BAM that has a header and no reads, and complete driver runs as child
// processes on the simulated pair. The in-process fixture goes from SAM text through samtools to a
// handle, a read cache and a context, then reports the sample indexes or the error text. The
// driver runs are judged by their files: the header against a golden copy, and the records of
// threaded, single-threaded and sharded runs against each other. samtools and bcftools must be on
// the path.
TEST(TNhaplotyperNovoTables, QualityRowsPriorsAndDebugLocations) {
  // The quality-30 row the locus stage reads.
  const tn::QualityRow& row = tn::qualityRow(30);
  // Quality 30 is an error probability of 0.001: the right base has 0.999, and each of the three
  // wrong ones a third of the rest. The heterozygous value is the log of the mean of both and is
  // held to a looser tolerance.
  EXPECT_DOUBLE_EQ(0.999, row.right);
  EXPECT_DOUBLE_EQ(0.001 / 3, row.wrongThird);
  EXPECT_DOUBLE_EQ(-3 - std::log10(3.0), row.log10WrongBase);
  EXPECT_DOUBLE_EQ(std::log10(0.999), row.log10Right);
  EXPECT_NEAR(std::log10((0.999 + 0.001 / 3) / 2), row.log10HetRef, 1e-4);
  // At quality 0 the base is certainly wrong, so the log of 0 is minus infinity; the sign is
  // checked separately because isinf accepts both.
  EXPECT_TRUE(std::isinf(tn::qualityRow(0).log10Right) && tn::qualityRow(0).log10Right < 0);

  // numpy: log10(h / arange(1, n)), first entry log10(1 - sum); SNPs 0.001,
  // indels 0.000125, for total ploidy 2 and 4.
  AlleleCountPriors priors(0.001, 0.000125);
  // Ploidy n has n + 1 entries, for 0 to n alternate alleles. For ploidy 2 and SNPs, one allele
  // gives log10(0.001) = -3, two give log10(0.0005) = -3.30103, and none gives log10(1 - 0.0015) =
  // -0.00065.
  struct Case {
    int ploidy;
    bool snp;
    std::vector<double> expected;
  };
  const Case kCases[] = {
      {2, true, {-0.00065190, -3.0, -3.30103}},
      {4, false, {-0.00011314, -3.90309, -4.20412, -4.38021, -4.50515}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ploidy);
    const std::vector<double>& p = priors.get(c.ploidy, c.snp);
    // Must stop the test on a mismatch, as the loop below indexes both lists by the size of one.
    ASSERT_EQ(c.expected.size(), p.size());
    for (size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(c.expected[i], p[i], 1e-5) << i;
  }

  // Three entries, one of them a reversed range, leave two locations; without a # suffix the level
  // is 1.
  DebugLocations two("a,chr1:20-10,b");
  EXPECT_EQ(2u, two.locations().size());
  EXPECT_EQ(1, two.level());
  DebugLocations one("chr1:1-100#3");
  EXPECT_EQ(1u, one.locations().size());
  EXPECT_EQ(3, one.level());
}

// The sample rules over the read groups of one input.
class NovoSamples : public ::testing::Test {
 protected:
  // The contig's name and its 2000 bases match the @SQ line that construct() writes. A failed
  // assertion here keeps the test body from running without a reference.
  void SetUp() override {
    testutil::writeFile(dir_.file("ref.fa"), ">c1\n" + std::string(2000, 'A') + "\n");
    ASSERT_EQ(0, runShell("cd " + sh(dir_.path()) + " && samtools faidx ref.fa").status);
    ref_.reset(new FAHandle(dir_.file("ref.fa").c_str()));
  }
  // Builds an Ondrisk with the SV detector off over one BAM of the given
  // read-group samples; "" when it is accepted, else the error.
  std::string construct(const std::vector<std::string>& samples, const std::vector<std::string>& args) {
    // Only header lines are needed, because the sample rules work on the read groups. Each group
    // has its own ID, so a sample may be listed several times.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:2000\n";
    for (size_t i = 0; i < samples.size(); ++i)
      sam += "@RG\tID:rg" + std::to_string(i) + "\tSM:" + samples[i] + "\n";
    testutil::writeFile(dir_.file("in.sam"), sam);
    EXPECT_EQ(0, runShell("cd " + sh(dir_.path()) + " && samtools view -b -o in.bam in.sam 2>/dev/null && "
                          "samtools index in.bam")
                     .status);
    std::unique_ptr<BAMHandle> bam = openAlignmentFile(dir_.file("in.bam"), nullptr, true);
    // The list holds plain pointers to a handle owned above; bam is declared first and so outlives
    // the list, the cache and the context.
    std::vector<BAMHandle*> handles{bam.get()};
    ReadCache cache(handles, nullptr);
    AlgoContext ctx;
    ctx.reference = ref_.get();
    ctx.reads = &cache;
    ctx.runMode = kModeTraversal;
    std::vector<std::string> all{"Ondrisk", "--disable_detector", "sv"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(dir_.file("out.vcf.gz"));
    testutil::Argv argv(all);
    // Silences getopt's own messages, since the error is taken from the exception. Setting optind
    // to 0 makes glibc's getopt start afresh, which is needed when one process parses several
    // command lines.
    opterr = 0;
    optind = 0;
    std::string error;
    try {
      Ondrisk o(&ctx, argv.argc(), argv.argv());
      const TNhaplotyperNovo* small = o.smallVariantCaller();
      // Returned as an error text, so that a missing caller fails the comparison with "" and is
      // not dereferenced.
      if (!small) return "no small-variant caller";
      columns_ = std::to_string(small->tumorIndex()) + "," + std::to_string(small->normalIndex());
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Back to getopt's default for whatever is parsed later in this process.
    opterr = 1;
    return error;
  }

  testutil::TempDir dir_;
  std::unique_ptr<FAHandle> ref_;
  // Tumour and normal sample index joined by a comma, written only when construction succeeds.
  std::string columns_;
};

TEST_F(NovoSamples, SmTagsChooseTheSamples) {
  const std::vector<std::string> tn{"--tumor_sample", "T", "--normal_sample", "N"};
  const std::vector<std::string> tumorOnly{"--tumor_sample", "T"};
  struct Case {
    std::vector<std::string> samples;
    std::vector<std::string> args;
    // IN stands for the path of the BAM, which is known only at run time and put in before
    // comparing.
    const char* error;
    const char* columns;  // tumour and normal sample indexes when accepted
  };
  // Indexes follow the samples' first appearance in the header, so N before T gives "1,0"; an
  // absent normal is -1.
  const Case kCases[] = {
      {{"T", "N"}, tn, "", "0,1"},
      {{"N", "T", "T"}, tn, "", "1,0"},  // several read groups of one sample
      // The sample not called shares its input with those called: no option
      // leaves it out.
      {{"T", "N", "X"}, tn,
       "Ondrisk: the input bam file has SM tags that are not being used: the sample \"X\" (in IN) is neither the "
       "tumor sample \"T\" nor the normal sample \"N\"; give inputs that hold only the samples called",
       nullptr},
      {{"T"}, tn,
       "Ondrisk: normal sample SM tag \"N\" is not present in the bam file IN, which holds the sample \"T\"; name "
       "the normal sample with --normal_sample",
       nullptr},
      {{"N", "X"}, tn,
       "Ondrisk: tumor sample SM tag \"T\" is not present in the bam file IN, which holds the samples \"N\", \"X\"; "
       "name the tumor sample with --tumor_sample",
       nullptr},
      {{"T"}, tumorOnly, "", "0,-1"},
      {{"T", "N"}, tumorOnly,
       "Ondrisk: the input bam file has SM tags that are not being used: the sample \"N\" (in IN) is neither the "
       "tumor sample \"T\" nor a normal sample: name it the normal sample with --normal_sample N",
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.samples.size());
    // A rejected input leaves the string untouched, so an earlier row's indexes would otherwise
    // remain.
    columns_.clear();
    // The message names the input (IN) and the samples it holds.
    std::string error = c.error;
    // The surrounding characters pin down the placeholder in either form of message. From there
    // the upper-case IN is searched, which steps over the lower-case "in" of "(in IN)". Accepted
    // rows have an empty text and are left alone.
    const size_t in = error.find(" IN,") != std::string::npos ? error.find(" IN,") : error.find("(in IN)");
    if (in != std::string::npos) error.replace(error.find("IN", in), 2, dir_.file("in.bam"));
    EXPECT_EQ(error, construct(c.samples, c.args));
    if (c.columns) {
      EXPECT_EQ(c.columns, columns_);
    }
  }
}

// The driver on the small simulated pair, SV detector off.
class NovoRun : public ::testing::Test {
 protected:
  // Changes into the simulation's directory, so the arguments can name tumor.bam and normal.bam
  // without a path while outputs need absolute ones. Returns "" on success and otherwise the
  // status with the captured stderr, which an assertion against "" then prints.
  static std::string driver(const std::string& dir, const std::string& args) {
    testutil::CommandResult r =
        runShell("cd " + sh(somaticsim::simulation()) + " && " + sh(testutil::driverExe()) + " -r " +
                 sh(somaticsim::ref()) + " " + args + " 2>" + sh(dir + "/err.txt"));
    return r.status == 0 ? "" : "status " + std::to_string(r.status) + ": " + testutil::readFile(dir + "/err.txt");
  }
  static std::string header(const std::string& vcf) {
    // As written (bcftools would replace the PASS description), the command
    // line and the reference path apart.
    return runShell("zcat " + sh(vcf) + " | grep '^#' | grep -v '^##KelmaronCommandLine\\|^##reference'").out;
  }
  testutil::TempDir t_;
};

TEST_F(NovoRun, HeaderAreaInfoAndHaplotypeBam) {
  const std::string pair = "-i tumor.bam -i normal.bam --algo Ondrisk --tumor_sample TUMOR --normal_sample NORMAL "
                           "--disable_detector sv ";
  ASSERT_EQ("", driver(t_.path(), "-t 8 " + pair + "--area_info " + sh(t_.file("a.tsv")) + " --bam_output " +
                                       sh(t_.file("h.bam")) + " " + sh(t_.file("out.vcf.gz"))));
  const std::string golden = testutil::readFile(std::string(DRIVER_SOURCE_DIR) + "/tests/algo/onco/ondrisk_header.golden");
  const std::string h = header(t_.file("out.vcf.gz"));
  EXPECT_EQ(golden, h);
  EXPECT_EQ("TUMOR\nNORMAL\n", runShell("bcftools query -l " + sh(t_.file("out.vcf.gz"))).out);

  const std::string table = testutil::readFile(t_.file("a.tsv"));
  // 121 is the length of the column line with its newline, so a changed column name has to change
  // this number in all its places.
  ASSERT_GE(table.size(), 121u);
  EXPECT_EQ("#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\t"
            "entropy\thap_cnt\tphase_span\n",
            table.substr(0, 121));
  EXPECT_EQ(0, runShell("samtools quickcheck " + sh(t_.file("h.bam"))).status);
  EXPECT_NE(std::string::npos, runShell("samtools view -H " + sh(t_.file("h.bam"))).out.find("@PG\tID:kelmaron-Ondrisk"));

  // One thread gives the same files.
  ASSERT_EQ("", driver(t_.path(), "-t 1 " + pair + "--area_info " + sh(t_.file("a1.tsv")) + " --bam_output " +
                                       sh(t_.file("h1.bam")) + " " + sh(t_.file("one.vcf.gz"))));
  // Only the filtered header, the records and the reads are compared, since the recorded command
  // lines differ in thread count and paths.
  EXPECT_EQ(h, header(t_.file("one.vcf.gz")));
  EXPECT_EQ(runShell("bcftools view -H " + sh(t_.file("out.vcf.gz"))).out,
            runShell("bcftools view -H " + sh(t_.file("one.vcf.gz"))).out);
  EXPECT_EQ(table, testutil::readFile(t_.file("a1.tsv")));
  EXPECT_EQ(runShell("samtools view " + sh(t_.file("h.bam"))).out, runShell("samtools view " + sh(t_.file("h1.bam"))).out);

  // Three sharded runs joined with --merge give the single run's records.
  std::string parts;
  int n = 0;
  // The first two shards meet without gap or overlap at 30000 and 30001 on one contig, and the
  // third takes the other contig whole. The parts are handed to the merge in this order.
  for (const char* shard : {"NC_016833.1:1-30000", "NC_016833.1:30001-80000", "NC_016823.1"}) {
    const std::string part = t_.file("part" + std::to_string(++n) + ".vcf.gz");
    ASSERT_EQ("", driver(t_.path(), "--shard " + std::string(shard) + " " + pair + sh(part)));
    parts += " " + sh(part);
  }
  testutil::CommandResult m = runShell(sh(testutil::driverExe()) + " --algo Ondrisk --merge " +
                                       sh(t_.file("merged.vcf.gz")) + parts);
  ASSERT_EQ(0, m.status) << m.err;
  EXPECT_EQ(runShell("bcftools view -H " + sh(t_.file("out.vcf.gz"))).out,
            runShell("bcftools view -H " + sh(t_.file("merged.vcf.gz"))).out);
}

// The header of each configuration holds the golden one's lines with its
// own added or left out (their order is the golden test's).
TEST_F(NovoRun, HeaderFollowsSamplesPhasingEntropyAndSynLevel) {
  const std::string golden = testutil::readFile(std::string(DRIVER_SOURCE_DIR) + "/tests/algo/onco/ondrisk_header.golden");
  auto lines = [](const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  };
  struct Case {
    const char* args;
    // Which lines of the golden header stay and which are added; phasing is on unless the
    // arguments switch it off, and the LOWMQ lines come with --syn_mode.
    bool normal, phasing, entropy, lowMq;
  };
  const Case kCases[] = {
      {"--normal_sample NORMAL --phasing 0 --ann_entropy", true, false, true, false},
      {"--syn_mode", false, true, false, true},
      {"--phasing 0 --ann_entropy --syn_mode", false, false, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    const std::string out = t_.file("c.vcf.gz");
    const std::string inputs = c.normal ? "-i tumor.bam -i normal.bam" : "-i tumor.bam";
    // Only headers are compared, so an interval of 2000 bases is enough for each run.
    ASSERT_EQ("", driver(t_.path(), "--interval NC_016833.1:1-2000 " + inputs + " --algo Ondrisk --tumor_sample TUMOR "
                                    "--disable_detector sv " + std::string(c.args) + " " + sh(out)));
    // A multiset ignores the order but still notices a line written twice.
    std::multiset<std::string> expected;
    for (const std::string& l : lines(golden)) {
      const bool phasingLine = l.find("ID=PID,") != std::string::npos || l.find("ID=PGT,") != std::string::npos;
      if (phasingLine && !c.phasing) continue;
      // In a tumour-only run the column line loses its last column, the normal sample; rfind with
      // position 0 tests whether the line starts with #CHROM.
      expected.insert(l.rfind("#CHROM", 0) == 0 && !c.normal ? l.substr(0, l.rfind('\t')) : l);
    }
    if (c.entropy)
      expected.insert("##FORMAT=<ID=HENTROPY,Number=1,Type=Float,Description=\"Haplotype entropy in active region\">");
    if (c.lowMq) {
      expected.insert("##INFO=<ID=NLODLOWMQ,Number=1,Type=Float,Description=\"Normal LOD score with low mapq reads\">");
      expected.insert("##INFO=<ID=NLODFLOWMQ,Number=1,Type=Float,Description=\"Normal LOD score at tumor frac with "
                      "low mapq reads\">");
      expected.insert("##INFO=<ID=TLODLOWMQ,Number=1,Type=Float,Description=\"Tumor LOD score with low mapq reads\">");
      expected.insert("##INFO=<ID=PVLOWMQ,Number=1,Type=Float,Description=\"Fisher's exact test p-value for reads "
                      "with lowmq\">");
      expected.insert("##INFO=<ID=PVLOWMQ2,Number=1,Type=Float,Description=\"Fisher's exact test p-value for "
                      "high-confidence reads with lowmq\">");
    }
    const std::vector<std::string> got = lines(header(out));
    EXPECT_EQ(expected, std::multiset<std::string>(got.begin(), got.end()));
  }
}

}  // namespace
