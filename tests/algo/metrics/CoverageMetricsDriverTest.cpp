// CoverageMetrics through the driver: the shipped data against samtools
// depth, invariance under threads and traversal steps, genes and intervals.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "support/TestUtil.h"

namespace {

using metricstest::DriverRun;
using metricstest::MiniRun;
using metricstest::driver;
using testutil::TempDir;
using testutil::readFile;

// Two tests drive CoverageMetrics through the driver command and read back the files it writes.
// The first takes one run over the shipped data as a baseline, requires byte-identical output
// under other thread counts and traversal steps, then checks the locus table against samtools
// depth and the interval summary against sums of that table. The second uses a small synthetic
// contig whose interval and gene totals can be worked out by hand, and ends with the option that
// leaves out the locus rows and with the help text.
const std::string kRef = testutil::dataPath("ref.fa");
const std::string kBam = testutil::dataPath("sample.bam");
const std::string kBed = testutil::dataPath("intervals.bed");

// EXPECT rather than ASSERT lets the helper return a value: a failing command marks the test
// failed, but the caller still goes on with whatever was printed.
std::string sh(const std::string& cmd) {
  testutil::CommandResult r = testutil::runShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

// The part of the output name after "<partition>_". The locus table has no such suffix, so it is
// compared on its own.
const char* const kKinds[] = {"summary", "statistics", "cumulative_coverage_counts",
                              "cumulative_coverage_proportions", "interval_summary", "interval_statistics",
                              "gene_summary"};

TEST(CoverageMetricsDriver, SampleDataAgainstSamtoolsDepth) {
  TempDir dir;
  sh("python3 " + std::string(DRIVER_SOURCE_DIR) + "/scripts/metrics/make_gene_table.py " + dir.file("genes.txt"));
  // The caller's words come first, so thread and traversal options land ahead of --algo, among the
  // driver's own options. The output path must stay last, after the algorithm's options.
  auto args = [&](std::vector<std::string> a, const std::string& out) {
    for (const std::string& w : std::vector<std::string>{"-r", kRef, "-i", kBam, "--interval", kBed, "--algo",
                                                         "CoverageMetrics", "--partition", "sample", "--partition",
                                                         "library", "--gene_list", dir.file("genes.txt"), out})
      a.push_back(w);
    return a;
  };
  // This run is the baseline: the variants below are compared with its files, and the samtools and
  // interval checks read them too.
  DriverRun r = driver(args({"-t", "8"}, dir.file("cov")));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> variants[] = {{"-t", "1"},
                                               {"-t", "8", "--traverse_param", "1000/100"},
                                               {"-t", "3", "--traverse_param", "20000/3333"},
                                               {"-t", "8", "--traverse_param", "1000000/1000000"}};
  // Numbers the outputs v0, v1 and so on, so no variant overwrites another's files or the
  // baseline.
  int v = 0;
  for (const auto& var : variants) {
    const std::string out = dir.file("v" + std::to_string(v++));
    r = driver(args(var, out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(out), readFile(dir.file("cov")));
    for (const char* part : {"sample", "library"})
      for (const char* kind : kKinds) {
        SCOPED_TRACE(out + "." + part + "_" + kind);
        EXPECT_EQ(readFile(out + "." + part + "_" + kind), readFile(dir.file("cov") + "." + part + "_" + kind));
      }
  }

  // Total_Depth at every A/C/G/T locus of the intervals against samtools
  // depth with its default filter and no quality limits. The spec differs
  // for pairs with an insert of 100 or less and reads reaching past their
  // mate; the shipped data has none (its inserts are 160 or more).
  std::map<std::string, std::string> ref;
  {
    std::istringstream in(readFile(kRef));
    std::string line, name;
    while (std::getline(in, line)) {
      // The name ends at the first space, so ">c1 text" gives "c1". Without a space, find returns
      // npos and substr takes the rest of the line.
      if (line[0] == '>')
        name = line.substr(1, line.find(' ') - 1);
      else
        ref[name] += line;
    }
  }
  // Total_Depth keyed by the "contig:position" text of the Locus column, with 1-based positions.
  std::map<std::string, long> ours;
  {
    std::istringstream in(readFile(dir.file("cov")));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t');
      // The substring holds all the remaining columns; stol stops at the next tab, so only
      // Total_Depth is read.
      ours[line.substr(0, tab)] = std::stol(line.substr(tab + 1));
    }
  }
  // -a also prints positions of depth 0. Without it the uncovered loci would be missing here and
  // the count of compared loci would not match the table.
  std::istringstream depth(sh("samtools depth -a -q 0 -Q 0 -b " + kBed + " " + kBam));
  std::string contig;
  long pos, d;
  size_t compared = 0;
  std::map<std::string, long> intervalSums;
  std::vector<std::string> differences;
  while (depth >> contig >> pos >> d) {
    // samtools positions are 1-based and the sequence string is 0-based.
    const char base = ref[contig][size_t(pos - 1)];
    if (base != 'A' && base != 'C' && base != 'G' && base != 'T') continue;
    const std::string locus = contig + ":" + std::to_string(pos);
    ++compared;
    auto it = ours.find(locus);
    // A locus without a row is a difference too, even where samtools reports depth 0.
    if (it == ours.end() || it->second != d)
      differences.push_back(locus + " ours " + (it == ours.end() ? "none" : std::to_string(it->second)) +
                            " samtools " + std::to_string(d));
  }
  // The loop walks only the samtools loci, so a surplus row in our table would go unseen there;
  // the equal counts rule that out.
  EXPECT_EQ(compared, ours.size());
  EXPECT_EQ(differences, std::vector<std::string>{});

  // Each interval row's totals equal the per-locus sums.
  std::istringstream bed(readFile(kBed));
  std::string iv;
  long b, e;
  std::map<std::string, long> expectTotal, expectLoci;
  while (bed >> iv >> b >> e) {
    // BED starts are 0-based and ends exclusive, while row names are 1-based and inclusive: 100
    // and 160 become "101-160".
    const std::string name = iv + ":" + std::to_string(b + 1) + "-" + std::to_string(e);
    for (long p = b + 1; p <= e; ++p) {
      auto it = ours.find(iv + ":" + std::to_string(p));
      // Loci without a row, such as N, add to neither the total nor the number of loci the average
      // is divided by.
      if (it == ours.end()) continue;
      expectTotal[name] += it->second;
      expectLoci[name] += 1;
    }
  }
  std::istringstream rows(readFile(dir.file("cov.sample_interval_summary")));
  std::string line;
  std::getline(rows, line);
  size_t intervals = 0;
  while (std::getline(rows, line)) {
    std::istringstream f(line);
    std::string name, average;
    long total;
    f >> name >> total >> average;
    EXPECT_EQ(total, expectTotal[name]) << name;
    char want[32];
    // The small addition makes exact halves round up: 1/8 is exactly 0.125, which would print as
    // 0.12 but prints as 0.13 with it.
    snprintf(want, sizeof want, "%.2f", double(expectTotal[name]) / double(expectLoci[name]) + 1e-12);
    EXPECT_EQ(average, want) << name;
    ++intervals;
  }
  // Without this count, a summary holding only its header would pass the loop unchecked.
  EXPECT_EQ(intervals, 5u);
}

TEST(CoverageMetricsDriver, GenesAndIntervals) {
  std::string bases(3000, 'A');
  for (size_t i = 0; i < bases.size(); ++i) bases[i] = "ACGT"[i % 4];
  for (size_t i = 2500; i < 2600; ++i) bases[i] = 'N';
  std::string records;
  // Each read covers 50 bases, half of one 100-base interval or 50 of the 60 loci in the first.
  // The read at 2550 lies wholly in the N stretch.
  for (int p : {100, 300, 2000, 2550})
    records += "r" + std::to_string(p) + "\t0\tc1\t" + std::to_string(p + 1) + "\t60\t50M\t*\t0\t0\t" +
               bases.substr(size_t(p), 50) + "\t" + std::string(50, '?') + "\n";
  MiniRun mini(bases, records);
  // geneA: two transcripts over [100,200); geneB over [150,250); geneC on
  // another contig, never credited.
  auto tx = [](const std::string& chrom, int b, int e, const std::string& starts, const std::string& ends, int n,
               const std::string& gene) {
    // The table's last column needs one frame entry per exon, so it is built from the exon count.
    std::string frames;
    for (int i = 0; i < n; ++i) frames += "0,";
    return "0\tNM\t" + chrom + "\t+\t" + std::to_string(b) + "\t" + std::to_string(e) + "\t" + std::to_string(b + 1) +
           "\t" + std::to_string(e - 1) + "\t" + std::to_string(n) + "\t" + starts + "\t" + ends + "\t0\t" + gene +
           "\tcmpl\tcmpl\t" + frames + "\n";
  };
  testutil::writeFile(mini.file("genes.txt"), tx("c1", 100, 600, "100,500,", "200,600,", 2, "geneA") +
                                                  tx("c1", 120, 200, "120,", "200,", 1, "geneA") +
                                                  tx("c1", 150, 250, "150,", "250,", 1, "geneB") +
                                                  tx("c2", 10, 20, "10,", "20,", 1, "geneC"));
  // Region text is 1-based and inclusive, so c1:101-160 is [100,160) in the coordinates of the
  // gene table.
  const std::string intervals = "c1:101-160,c1:301-400,c1:2001-2100,c1:2501-2600";
  for (bool repeats : {false, true}) {
    SCOPED_TRACE(repeats);
    std::vector<std::string> args = {"-r", mini.file("ref.fa"), "-i", mini.file("in.bam"), "--interval", intervals,
                                     "--algo", "CoverageMetrics", "--gene_list", mini.file("genes.txt")};
    if (repeats) args.push_back("--overlapping_transcript_count_multiple");
    args.push_back(mini.file("cov"));
    DriverRun r = driver(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The interval in N has no row; [300,400) lies in geneA's intron.
    const std::vector<std::string> iv = metricstest::lines(readFile(mini.file("cov.sample_interval_summary")));
    ASSERT_EQ(iv.size(), 4u);
    // rfind with position 0 can match only at the start, so this is a prefix test. 50 bases over
    // 60 loci give 0.83.
    EXPECT_EQ(iv[1].rfind("c1:101-160\t50\t0.83\t", 0), 0u) << iv[1];
    EXPECT_EQ(iv[2].rfind("c1:301-400\t50\t0.50\t", 0), 0u) << iv[2];
    EXPECT_EQ(iv[3].rfind("c1:2001-2100\t50\t0.50\t", 0), 0u) << iv[3];
    const std::vector<std::string> genes = metricstest::lines(readFile(mini.file("cov.sample_gene_summary")));
    ASSERT_EQ(genes.size(), 5u);
    EXPECT_EQ(genes[0], "Gene\ttotal_coverage\taverage_coverage\ts_total_cvg\ts_mean_cvg\ts_granular_Q1\t"
                        "s_granular_median\ts_granular_Q3\ts_%_above_15");
    // The two intervals that meet no exon are pooled: 50 + 50 bases over 200 loci.
    EXPECT_EQ(genes[1].rfind("UNKNOWN\t100\t0.50\t100\t0.50\t", 0), 0u) << genes[1];
    // The first interval meets both geneA transcripts. Counted per transcript, it adds its whole
    // total twice, 100 bases over 120 loci, so the mean stays 0.83.
    EXPECT_EQ(genes[2].rfind(repeats ? "geneA\t100\t0.83\t100\t0.83\t" : "geneA\t50\t0.83\t50\t0.83\t", 0),
              0u)
        << genes[2];
    // geneB shares only [150,160) with the first interval, where no read lies, yet it is credited
    // with that interval's whole total.
    EXPECT_EQ(genes[3].rfind("geneB\t50\t0.83\t", 0), 0u) << genes[3];
    // A gene that meets no interval still gets a row, with zero totals and 1 in the quartile
    // columns.
    EXPECT_EQ(genes[4], "geneC\t0\t0.00\t0\t0.00\t1\t1\t1\t0.0");
  }
  // omit_base_output: an empty locus file, the summaries still written.
  DriverRun r = driver({"-r", mini.file("ref.fa"), "-i", mini.file("in.bam"), "--algo", "CoverageMetrics",
                        "--omit_base_output", mini.file("quiet")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(mini.file("quiet")), "");
  EXPECT_NE(readFile(mini.file("quiet.sample_summary")), "");
  r = driver({"--help", "algo", "CoverageMetrics"});
  // Only the opening of the help is pinned, so the option list after it can change without
  // breaking the test.
  EXPECT_EQ(r.err.rfind("Usage for CoverageMetrics:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                        "         --algo CoverageMetrics [algo_options] depth\n\n",
                        0),
            0u);
}

}  // namespace
