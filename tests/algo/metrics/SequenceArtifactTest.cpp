// SequenceArtifactMetricsAlgo: counter layout, read weights and filters,
// skipped sites, rates, worst contexts and the files of two libraries.

#include "algo/metrics/SequenceArtifactMetricsAlgo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "support/TestUtil.h"

namespace {

using metricstest::DriverRun;
using metricstest::MiniRun;
using metricstest::driver;

TEST(SequenceArtifact, CounterLayout) {
  for (int k : {0, 1, 2}) {
    SCOPED_TRACE(k);
    // With k bases on each side there are 4^(2k) flank pairs: 1, 16 and 256. enumerateFlanks(k)
    // lists 4^k texts: 1, 4 and 16.
    const size_t flanks = size_t(1) << (4 * k);
    std::vector<std::string> text;
    enumerateFlanks(k, text);
    ASSERT_EQ(text.size(), size_t(1) << (2 * k));
    EXPECT_EQ(text.front(), std::string(size_t(k), 'A'));
    EXPECT_EQ(text.back(), std::string(size_t(k), 'T'));
    // 12 is the number of ordered pairs of two different bases, so k = 1 has 12·16 = 192 counters.
    // The round trip shows that each index stands for a combination of its own.
    for (size_t i = 0; i < 12 * flanks; ++i) {
      int r, a;
      size_t c;
      substitutionBases(i, flanks, &r, &a, &c);
      ASSERT_NE(r, a);
      ASSERT_EQ(artifactIndex(r, a, c, flanks), i);
    }
  }
  std::vector<std::string> two;
  // The texts are in base-4 order, with A, C, G, T as 0 to 3 and the first base as the high digit.
  enumerateFlanks(2, two);
  EXPECT_EQ(two[6], "CG");  // 6 = 1·4 + 2
  EXPECT_EQ(reverseComplement("AACGT"), "ACGTT");
  // The same change is named differently for each kind of artifact, as G>T shows, and a change
  // without a name gives NA.
  EXPECT_EQ(artifactName('G', 'T', "pre_adapt"), "OxoG");
  EXPECT_EQ(artifactName('C', 'T', "pre_adapt"), "Deamination");
  EXPECT_EQ(artifactName('G', 'T', "bait_bias"), "Gref");
  EXPECT_EQ(artifactName('C', 'A', "bait_bias"), "Cref");
  EXPECT_EQ(artifactName('C', 'A', "pre_adapt"), "NA");
}

// The expected rates, worked out: pre-adapter (30 - 10) / (1030 + 1010) = 0.009804; bait bias is
// forward 20/1020 = 0.019608 less reverse 5/1005 = 0.004975, which is 0.014633.
TEST(SequenceArtifact, RatesAndWorstContexts) {
  ArtifactCounter c;
  c.proRef = 1000;
  c.proAlt = 30;
  c.conRef = 1000;
  c.conAlt = 10;
  c.fwdRef = 1000;
  c.fwdAlt = 20;
  c.revRef = 1000;
  c.revAlt = 5;
  // The 18 belongs to the bait-bias rate: -10·log10(0.014633) is 18.35. The pre-adapter rate gives
  // 20.09, kept as 20.
  EXPECT_EQ(computeArtifactRates(c), 18);
  EXPECT_EQ(formatArtifactRate(c.preAdapterRate), "0.009804");
  EXPECT_EQ(c.preAdapterQ, 20);
  EXPECT_EQ(formatArtifactRate(c.fwdRate), "0.019608");
  EXPECT_EQ(formatArtifactRate(c.revRate), "0.004975");
  EXPECT_EQ(formatArtifactRate(c.baitBiasRate), "0.014633");
  EXPECT_EQ(formatArtifactRate(30.0 / 2030.0), "0.014778");
  // Con above pro and reverse above forward: both rates at the floor.
  ArtifactCounter low;
  low.proAlt = 1;
  low.conAlt = 5;
  low.conRef = 100;
  low.revAlt = 9;
  low.revRef = 10;
  low.fwdRef = 10;
  // A Q of 100 is a rate of 1e-10, which six decimals print as zero; the floor keeps the logarithm
  // finite when the difference is negative.
  EXPECT_EQ(computeArtifactRates(low), 100);
  EXPECT_EQ(low.preAdapterQ, 100);
  EXPECT_EQ(formatArtifactRate(low.preAdapterRate), "0.000000");
  // Counts beyond 32 bits.
  ArtifactCounter big;
  big.proRef = int64_t(3) << 31;
  big.proAlt = int64_t(3) << 30;
  // The comma operator computes the rates first and then passes one of them on: 3·2^30 / (3·2^31 +
  // 3·2^30) = 1/3.
  EXPECT_EQ(formatArtifactRate((computeArtifactRates(big), big.preAdapterRate)), "0.333333");

  std::vector<ArtifactCounter> list(3);
  // Counters without a single count get a pre-adapter Q of 100 as well, not the result of 0/0, so
  // all three start out tied.
  for (ArtifactCounter& x : list) computeArtifactRates(x);
  // The pair is the index and its Q; the lowest Q wins, and among equals the first index.
  EXPECT_EQ(worstContext(list, "pre_adapt"), (std::pair<size_t, double>(0, 100)));
  list[2].preAdapterQ = 30;
  list[1].baitBiasQ = 20;
  list[2].baitBiasQ = 20;
  EXPECT_EQ(worstContext(list, "pre_adapt"), (std::pair<size_t, double>(2, 30)));
  EXPECT_EQ(worstContext(list, "bait_bias"), (std::pair<size_t, double>(1, 20)));
  // With no contexts to choose from, the Q is -1.
  EXPECT_EQ(worstContext({}, "bait_bias"), (std::pair<size_t, double>(0, -1)));
}

// One single-base read over reference position 10 (an A between C and G).
const std::string kBases = "ACGTACGTACAGTACGTACGTACGTACGTACGTACGTACG";

// One SAM line with a single aligned base. pos0 counts from 0 and SAM's POS from 1, hence the + 1;
// the mate is put at the same place. The default quality ? is 63 - 33 = 30.
std::string read1(int flag, int isize, const std::string& base = "A", const std::string& qual = "?", int mapq = 60,
                  int pos0 = 10) {
  return "r\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos0 + 1) + "\t" + std::to_string(mapq) +
         "\t1M\t=\t" + std::to_string(pos0 + 1) + "\t" + std::to_string(isize) + "\t" + base + "\t" + qual + "\n";
}

struct Counted {
  bool counted;
  ArtifactCounts fwd, rev;  // entry (A, C, CG) and entry (T, A, CG)
};

// Reads the counts straight from the first result, so no output file has to be parsed. alt names
// the read base of a mismatch; when it is empty the entry for A to C is looked up, which serves
// because a matching base adds to the entries of all three alternatives.
Counted count(const std::string& records, const std::vector<std::string>& options, const std::string& bases = kBases,
              const std::string& alt = "") {
  MiniRun mini(bases, records);
  std::vector<std::string> words = {"SequenceArtifactMetricsAlgo"};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(mini.file("art"));
  testutil::Argv argv(words);
  SequenceArtifactMetricsAlgo algo(&mini.ctx, argv.argc(), argv.argv());
  std::vector<std::unique_ptr<Algo::Result>> results = mini.run(algo, 7, false);
  auto* r = dynamic_cast<SequenceArtifactMetricsAlgo::Result*>(results[0].get());
  Counted out{false, {}, {}};
  int64_t all = 0;
  for (const ArtifactCounts& c : r->counts) all += c.fwdRef + c.fwdAlt + c.revRef + c.revAlt;
  out.counted = all > 0;
  // Flank code of C_G is 1·4 + 2; of its reverse complement C_G as well.
  const int b = alt.empty() ? 1 : int(std::string("ACGT").find(alt[0]));
  // 192 is 12·16, the layout for one flanking base. With --context_size 0 there are only 12
  // counters and no flank code 6, so fwd and rev stay zero.
  if (r->counts.size() == 192) {
    out.fwd = r->counts[artifactIndex(0, b, 6, 16)];
    // With A, C, G, T as 0 to 3 the complement of b is 3 - b, so A>C (0, 1) pairs with T>G (3, 2).
    out.rev = r->counts[artifactIndex(3, 3 - b, 6, 16)];
  }
  return out;
}

// A first read on the forward strand or a second on the reverse counts as pro, the other two as
// con; --tandem_reads true turns this round for second reads. The other cases vary the flag,
// insert size, qualities or options of a read that would otherwise count.
TEST(SequenceArtifact, ReadWeightsAndFilters) {
  struct Case {
    std::string records;
    // Insert sizes 59 and 1000 fall outside the default limits, and --max_insert_size 0 lets the
    // 1000 through.
    std::vector<std::string> options;
    int pro;  // -1: not counted
  } cases[] = {
      {read1(0x41, 100), {}, 1},                     // first, forward
      {read1(0x51, -100), {}, 0},                    // first, reverse; negative insert by its size
      {read1(0x91, -100), {}, 1},                    // second, reverse
      {read1(0x81, 100), {}, 0},                     // second, forward
      {read1(0x80, 100), {}, 1},                     // 0x80 without 0x1 counts as first
      {read1(0x91, -100), {"--tandem_reads", "true"}, 0},
      {read1(0x81, 100), {"--tandem_reads", "true"}, 1},
      {read1(0x41, 0), {}, -1},                      // unpaired by its insert
      {read1(0x0, 0), {"--include_unpaired", "true"}, 1},
      {read1(0x41, 1000), {}, -1},
      {read1(0x41, 1000), {"--include_unpaired", "true"}, 1},
      {read1(0x41, 1000), {"--max_insert_size", "0"}, 1},
      {read1(0x41, 59), {}, -1},
      {read1(0x441, 100), {}, -1},                   // duplicate
      {read1(0x441, 100), {"--include_duplicates", "true"}, 1},
      {read1(0x241, 100), {}, -1},                   // QC failed
      {read1(0x241, 100), {"--include_non_pf_reads", "true"}, 1},
      {read1(0x141, 100), {"--include_duplicates", "true"}, -1},  // secondary
      {read1(0x841, 100), {}, 1},                    // supplementary
      {read1(0x41, 100, "A", "?", 29), {}, -1},      // mapping quality
      {read1(0x41, 100, "A", "4"), {}, -1},          // base quality 19
      {read1(0x41, 100, "A", "4"), {"--min_base_qual", "19"}, 1},
      {read1(0x41, 100, "N"), {}, -1},
      {read1(0x41, 100, "A", "*"), {}, -1},          // no qualities
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    const Counted got = count(c.records, c.options);
    EXPECT_EQ(got.counted, c.pro >= 0);
    // Skips the weights: with pro at -1 the expected con of 1 - pro would be 2.
    if (c.pro < 0) continue;
    // A reference base seen forward and reverse-complemented, with the
    // weights swapped in the second view.
    EXPECT_EQ(got.fwd.proRef, c.pro);
    EXPECT_EQ(got.fwd.conRef, 1 - c.pro);
    // Holds for reverse reads too: the forward side follows the reference strand the base is
    // viewed on, not the strand of the read.
    EXPECT_EQ(got.fwd.fwdRef, 1);
    EXPECT_EQ(got.rev.proRef, 1 - c.pro);
    EXPECT_EQ(got.rev.conRef, c.pro);
    EXPECT_EQ(got.rev.revRef, 1);
  }
  // A to G: entries (A, G, C_G) and (T, C, C_G).
  const Counted mismatch = count(read1(0x41, 100, "G"), {}, kBases, "G");
  EXPECT_EQ(mismatch.fwd.proAlt, 1);
  EXPECT_EQ(mismatch.fwd.fwdAlt, 1);
  EXPECT_EQ(mismatch.rev.conAlt, 1);
  EXPECT_EQ(mismatch.rev.revAlt, 1);
  EXPECT_EQ(mismatch.fwd.proRef + mismatch.rev.proRef, 0);
  // An N beside the base, a base at the contig's edge: not counted.
  std::string withN = kBases;
  withN[11] = 'N';
  EXPECT_FALSE(count(read1(0x41, 100), {}, withN).counted);
  EXPECT_FALSE(count(read1(0x41, 100, "A", "?", 60, 0), {}).counted);
  // With no flanking base needed, position 0 counts although nothing stands to its left.
  EXPECT_TRUE(count(read1(0x41, 100, "A", "?", 60, 0), {"--context_size", "0"}).counted);
}

TEST(SequenceArtifact, KnownSitesAreSkipped) {
  // A read over 0-based 8..13 (its last base G against A); dbSNP at POS 10
  // (0-based 9) and a deletion at POS 12 covering 0-based 11..13.
  const std::string read = "r\t65\tc1\t9\t60\t6M\t=\t9\t100\tACAGTG\t??????\n";
  MiniRun mini(kBases, read);
  testutil::writeFile(mini.file("known.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=40>\n"
                                              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                              "c1\t10\t.\tC\tT\t.\tPASS\t.\n"
                                              "c1\t12\t.\tGTA\tG\t.\tPASS\t.\n");
  // Needs bgzip and tabix on the PATH; the compressed copy and its index stay in the run's own
  // directory.
  ASSERT_EQ(testutil::runShell("cd " + mini.dir.path() + " && bgzip known.vcf && tabix -p vcf known.vcf.gz").status,
            0);
  for (bool known : {false, true}) {
    std::vector<std::string> words = {"SequenceArtifactMetricsAlgo"};
    if (known) words.insert(words.end(), {"--dbsnp", mini.file("known.vcf.gz")});
    words.push_back(mini.file(known ? "k" : "u"));
    testutil::Argv argv(words);
    SequenceArtifactMetricsAlgo algo(&mini.ctx, argv.argc(), argv.argv());
    std::vector<std::unique_ptr<Algo::Result>> results = mini.run(algo, 3, false);
    // Forward counts only: each base also appears reverse-complemented in the reverse counts, and
    // adding those would double the sums.
    int64_t bases = 0;
    for (const ArtifactCounts& c : dynamic_cast<SequenceArtifactMetricsAlgo::Result*>(results[0].get())->counts)
      bases += c.fwdRef + c.fwdAlt;
    // Three entries per matching base, one per mismatching base.
    EXPECT_EQ(bases, known ? 3 * 2 : 3 * 5 + 1);
  }
}

TEST(SequenceArtifact, FilesOfTwoLibraries) {
  std::string records;
  for (int i = 0; i < 4; ++i)
    records += "a" + std::to_string(i) + "\t99\tc1\t3\t60\t20M\t=\t13\t30\t" + kBases.substr(2, 20) + "\t" + std::string(20, '?') + "\n";
  // Only this read has an RG tag, which puts it in lib2 through group h.
  records += "b\t163\tc1\t5\t60\t20M\t=\t3\t-30\t" + kBases.substr(4, 20) + "\t" + std::string(20, '?') + "\tRG:Z:h\n";
  MiniRun mini(kBases, records, "@RG\tID:h\tSM:t\tLB:lib2\n@RG\tID:j\tSM:s\tLB:lib\n");
  const std::string out = mini.file("art");
  DriverRun r = driver({"-t", "8", "-r", mini.file("ref.fa"), "-i", mini.file("in.bam"), "--algo",
                        "SequenceArtifactMetricsAlgo", out});
  ASSERT_EQ(r.status, 0) << r.err;
  struct File {
    const char* suffix;
    // Two libraries each: 12 changes · 16 contexts = 192 for the details, 12 changes for the
    // summaries, 6 from A>C to C>T for the errors, and 16 contexts for oxog.
    size_t rows;
    bool headerTab;
  } files[] = {
      {".pre_adapter_detail_metrics", 2 * 192, false}, {".pre_adapter_summary_metrics", 2 * 12, true},
      {".bait_bias_detail_metrics", 2 * 192, false},   {".bait_bias_summary_metrics", 2 * 12, true},
      {".error_summary_metrics", 2 * 6, true},         {".oxog_metrics", 2 * 16, false},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.suffix);
    const std::vector<std::string> lines = metricstest::lines(testutil::readFile(out + f.suffix));
    ASSERT_EQ(lines.size(), f.rows + 2);
    EXPECT_EQ(lines[0].rfind("#KelmaronCommandLine: ", 0), 0u);
    EXPECT_EQ(lines[1].back() == '\t', f.headerTab);
    for (size_t i = 2; i < lines.size(); ++i) ASSERT_EQ(lines[i].back(), '\t') << lines[i];
    // Rows of the error summary begin with the change itself, so sample and library are looked for
    // only in the others.
    if (std::string(f.suffix) != ".error_summary_metrics") {
      EXPECT_EQ(lines[2].rfind("s,t\tlib\t", 0), 0u) << lines[2];
      EXPECT_EQ(lines.back().rfind("s,t\tlib2\t", 0), 0u) << lines.back();
    }
  }
  const std::string text = metricstest::body(out + ".pre_adapter_detail_metrics");
  EXPECT_EQ(metricstest::cell(text, "CONTEXT", 0), "AAA");
  // Row 15 is the last of the 16 contexts of the first change, whose reference base A stays in the
  // middle.
  EXPECT_EQ(metricstest::cell(text, "CONTEXT", 15), "TAT");
  const std::vector<std::string> errors = metricstest::lines(testutil::readFile(out + ".error_summary_metrics"));
  EXPECT_EQ(errors[2].substr(0, 8), "A\tC\tA>C\t");
  EXPECT_EQ(errors[7].substr(0, 8), "C\tT\tC>T\t");
  // Counts over the four library-"lib" reads: every base matches.
  const std::vector<std::string> summary = metricstest::lines(testutil::readFile(out + ".pre_adapter_summary_metrics"));
  // All contexts tie at 100 and ties go to the first, so AAA, AAN and NAA are named as worst.
  EXPECT_EQ(summary[2], "s,t\tlib\tA\tC\t100\tAAA\t100\tAAN\t100\tNAA\t100\tNA\t");
  // Same files for one thread and small steps.
  r = driver({"-t", "1", "--traverse_param", "7/3", "-r", mini.file("ref.fa"), "-i", mini.file("in.bam"), "--algo",
              "SequenceArtifactMetricsAlgo", mini.file("again")});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const File& f : files)
    EXPECT_EQ(metricstest::body(mini.file("again") + f.suffix), metricstest::body(out + f.suffix)) << f.suffix;
}

// Each error comes from the constructor, before any run, even the one for an output file that
// cannot be opened.
TEST(SequenceArtifact, OptionErrors) {
  MiniRun mini(kBases, read1(0x41, 100));
  const std::string out = mini.file("art");
  struct Case {
    std::vector<std::string> words;
    // Matched as a prefix of what(), so the text after the last comma of the failed open is free
    // to vary.
    std::string message;
  } cases[] = {
      {{"--context_size", "-1", out},
       "SequenceArtifactMetricsAlgo: context_size should be a positive number (--context_size -1)"},
      {{"--context_size", "6", out}, "SequenceArtifactMetricsAlgo: context_size above 5 is not supported (--context_size 6)"},
      {{"--tandem_reads", "TRUE", out},
       "SequenceArtifactMetricsAlgo: set true or false for argument tandem_reads (--tandem_reads TRUE)"},
      {{"--include_unpaired", "1", out},
       "SequenceArtifactMetricsAlgo: set true or false for argument include_unpaired (--include_unpaired 1)"},
      // Numbers are whole base-10 values: text that is no number is refused.
      {{"--min_map_qual", "abc", out}, "Error: SequenceArtifactMetricsAlgo: Invalid min_map_qual value abc"},
      {{"--bogus", "1", out}, "SequenceArtifactMetricsAlgo: invalid option ?"},
      {{}, "SequenceArtifactMetricsAlgo: missing output file"},
      {{out, out}, "SequenceArtifactMetricsAlgo: extra argument after output"},
      {{mini.file("no/dir/art")},
       "Error: SequenceArtifactMetricsAlgo: cannot open file " + mini.file("no/dir/art") +
           ".pre_adapter_detail_metrics, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> words = {"SequenceArtifactMetricsAlgo"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    testutil::Argv argv(words);
    // GoogleTest allows one stderr capture at a time, so each pass has to end its own with
    // GetCapturedStderr before the next begins.
    testing::internal::CaptureStderr();
    try {
      SequenceArtifactMetricsAlgo algo(&mini.ctx, argv.argc(), argv.argv());
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
    testing::internal::GetCapturedStderr();
  }
  // 0 is a valid minimum and must not be taken for text that failed to parse.
  testutil::Argv argv({"SequenceArtifactMetricsAlgo", "--min_map_qual", "0", out});
  SequenceArtifactMetricsAlgo algo(&mini.ctx, argv.argc(), argv.argv());
  EXPECT_EQ(algo.params().min_map_qual, 0);
}

}  // namespace
