// TNhaplotyper's region calling: the area statistics of a region; on the
// simulated tumour/normal pair the assemblers each assemble_mode runs, the
// likelihood matrix whatever the chunking and the threads, and the haplotype
// BAM and area-info outputs, each region written once whatever the layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SomaticSimulation.h"
#include "algo/tn/AreaInfo.h"
#include "support/TestUtil.h"

namespace {

using somaticsim::DebugEnv;
using somaticsim::sh;
using somaticsim::splitLines;
using somaticsim::tabFields;
using tn::AreaInfo;
using tn::calcAreaInfo;

// The trailing space lets each test append its own options and output path directly.
const char kTNhaplotyperRegionPair[] = "-i tumor.bam -i normal.bam --algo TNhaplotyper --tumor_sample TUMOR --normal_sample NORMAL ";

TEST(TNhaplotyperRegions, AreaInfoOfReadsByHaplotype) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Three haplotypes supported by 10, 5 and 1 well-modelled reads and 4 poor
  // reads: 20 reads, 15 on the two best haplotypes.
  std::vector<double> matrix;
  std::vector<int> status;
  // Appends one read: its row of three cells goes to the end of the flat matrix and its status to
  // the parallel vector, so read i owns cells 3*i to 3*i+2. Both must grow together.
  auto add = [&](std::vector<double> row, int st) {
    matrix.insert(matrix.end(), row.begin(), row.end());
    status.push_back(st);
  };
  for (int i = 0; i < 10; ++i) add({-1, -5, -5}, kClipWellModeled);
  for (int i = 0; i < 5; ++i) add({-5, -1, -5}, kClipWellModeled);
  add({-5, -5, -1}, kClipWellModeled);
  for (int i = 0; i < 4; ++i) add({-30, -30, -30}, 0);
  add({nan, -1, -1}, kClipWellModeled);  // left out of the likelihoods: not considered
  // Built after the last add so that it has one flag for each of the 21 reads, the unconsidered
  // one included. All are marked as tumour reads.
  std::vector<char> tumor(status.size(), 1);
  AreaInfo info;
  ASSERT_TRUE(calcAreaInfo(3, {0, 1, 2}, matrix.data(), status, tumor, true, true, info));
  EXPECT_EQ(20, info.totReadCnt);
  EXPECT_EQ(15, info.diploidReadCnt);
  EXPECT_EQ(4, info.poorReadCnt);
  EXPECT_EQ(3, info.hapCnt);
  // The entropy is the sum of -p ln p over the groups of reads. The haplotypes hold 10/20, 5/20
  // and 1/20; each poor read forms a group of its own with p = 1/20, so the four add 4 ln(20)/20.
  // The total is about 1.442.
  const double expected = -(0.5 * std::log(0.5) + 0.25 * std::log(0.25) + 0.05 * std::log(0.05)) + 4 * std::log(20.0) / 20;
  EXPECT_NEAR(expected, info.entropy, 1e-12);

  // Only the normal's reads admitted: none here.
  AreaInfo none;
  // With the tumour flag off and every read marked as tumour, no read is left to count, and the
  // call reports this by returning false.
  EXPECT_FALSE(calcAreaInfo(3, {0, 1, 2}, matrix.data(), status, tumor, false, true, none));
  EXPECT_EQ(0, none.totReadCnt);

  // Likelihoods within 1e-6: the earlier haplotype of the order keeps the
  // read. Read 0 is nearly tied, read 1 on haplotype 0, read 2 poor; two
  // haplotypes: the well-modelled reads are the diploid ones.
  struct Case {
    std::vector<int> order;
    double second;
    bool split;  // read 0 on haplotype 1
  };
  // The first two cases differ only in the order: a gap of 5e-7 counts as a tie, so read 0 goes to
  // haplotype 0 under {0, 1} and to haplotype 1 under {1, 0}. In the third the gap of 2e-6 exceeds
  // the tolerance, so haplotype 1 wins although it comes second.
  const Case cases[] = {{{0, 1}, -1 + 5e-7, false}, {{1, 0}, -1 + 5e-7, true}, {{0, 1}, -1 + 2e-6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    // Three reads by two haplotypes, row by row: read 0 is (-1, second), read 1 is (-1, -3), read
    // 2 is (-9, -9).
    const std::vector<double> m = {-1, c.second, -1, -3, -9, -9};
    const std::vector<int> st = {kClipWellModeled, kClipWellModeled, 0};
    AreaInfo a;
    // The mask mixes tumour and normal reads, and with both flags on all three are counted.
    ASSERT_TRUE(calcAreaInfo(2, c.order, m.data(), st, {1, 0, 1}, true, true, a));
    EXPECT_EQ(3, a.totReadCnt);
    EXPECT_EQ(2, a.diploidReadCnt);
    EXPECT_EQ(1, a.poorReadCnt);
    // When read 0 moves to haplotype 1, the two modelled reads form two groups of 1/3; otherwise
    // they share one group of 2/3. The poor read adds ln(3)/3 in either case, giving about 1.099
    // when split and 0.637 when not.
    const double reads = c.split ? -2 * (1.0 / 3) * std::log(1.0 / 3) : -(2.0 / 3) * std::log(2.0 / 3);
    EXPECT_NEAR(reads + std::log(3.0) / 3, a.entropy, 1e-12);
  }
}

// Per traced region ("@..." line) the assemblers that ran, in order: "hc"
// and "fg" from the logger's "after ... assembler" lines.
std::vector<std::string> assemblersByRegion(const std::string& err, int* oneHaplotypeHc = nullptr) {
  // Each '@' line opens an empty entry and the logger lines after it are credited to that entry,
  // so a region without an assembler stays "". Lines ahead of the first '@' are ignored.
  std::vector<std::string> out;
  for (const std::string& l : splitLines(err)) {
    if (!l.empty() && l[0] == '@') out.emplace_back();
    const size_t at = l.find("Zuro2Dora INFO :after ");
    if (at == std::string::npos || out.empty()) continue;
    // 22 is the length of the searched prefix, so this takes the first two letters after it;
    // "local" gives "lo" and is dropped by the next test.
    const std::string what = l.substr(at + 22, 2);
    if (what != "hc" && what != "fg") continue;  // "after local assembler" comes before "after hc"
    out.back() += (out.back().empty() ? "" : "+") + what;
    // The counter is added to and not reset here, so the caller has to set it to zero first.
    if (oneHaplotypeHc && what == "hc" && l.find("got 1 haplotypes") != std::string::npos) ++*oneHaplotypeHc;
  }
  return out;
}

TEST(TNhaplotyperRegions, AssembleModeChoosesTheAssemblers) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  DebugEnv env("NC_016823.1#4");
  struct Case {
    const char* options;
    const char* expected;  // for every region
  };
  // The regions' depth is far below 10000 and above 1.
  const Case cases[] = {
      {"--assemble_mode 0", "hc"},
      {"--assemble_mode 1", "hc"},
      {"--assemble_mode 1 --resample_depth 1", "fg"},
      {"--assemble_mode 2", "fg"},
      {"--assemble_mode 3", "hc+fg"},
      {"--assemble_mode 6", ""},
      {"--assemble_mode 12", "hc"},
  };
  // Mode 1 appears twice because its choice depends on the depth: it runs hc until
  // --resample_depth 1 puts the regions above the limit, then fg.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    testutil::CommandResult r =
        somaticsim::driver(d, std::string(kTNhaplotyperRegionPair) + c.options + " " + t.file("o.vcf.gz"), "--interval NC_016823.1");
    ASSERT_EQ(0, r.status) << r.err.substr(0, 2000);
    const std::vector<std::string> regions = assemblersByRegion(r.err);
    // The loop below would pass on an empty list, so several traced regions are required, also for
    // mode 6, where each entry is expected to be empty.
    ASSERT_GT(regions.size(), 2u);
    for (const std::string& a : regions) EXPECT_EQ(c.expected, a);
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(std::string::npos, r.err.find("\n#NC_016823.1")) << "a region called";
    }
    if (std::string(c.expected).find("fg") != std::string::npos) {
      EXPECT_NE(std::string::npos, r.err.find("\nfg_assemble: "));
    }
    // Every read-threading run reports its sequences against its haplotypes
    // and the haplotypes' read coverage.
    const size_t hcRuns = std::count_if(regions.begin(), regions.end(),
                                        [](const std::string& a) { return a.compare(0, 2, "hc") == 0; });
    // The report lines are tallied over the whole log and compared with the number of regions
    // whose entry starts with "hc", which includes "hc+fg". Equality catches both a missing and a
    // repeated report, and requires zero reports in the modes that run only fg or nothing.
    size_t matches = 0, totals = 0, coverTables = 0, locals = 0;
    for (const std::string& l : splitLines(r.err)) {
      matches += l == "read clips matching haps:";
      totals += l.compare(0, 6, "Total ") == 0 && l.find(" unmatched reads") != std::string::npos;
      coverTables += l == "p_cover\tp_distinct\to_distinct\to_cover";
      locals += l.find("Zuro2Dora INFO :after local assembler, got ") != std::string::npos;
    }
    EXPECT_EQ(hcRuns, matches);
    EXPECT_EQ(hcRuns, totals);
    EXPECT_EQ(hcRuns, coverTables);
    EXPECT_EQ(hcRuns, locals);
  }
  // Mode 4 adds the feature graph exactly where the read-threading step left
  // one haplotype.
  testutil::CommandResult r = somaticsim::driver(d, std::string(kTNhaplotyperRegionPair) + "--assemble_mode 4 " + t.file("o.vcf.gz"),
                                                 "--interval NC_016823.1");
  ASSERT_EQ(0, r.status);
  int single = 0;
  const std::vector<std::string> regions = assemblersByRegion(r.err, &single);
  int withFg = 0;
  for (const std::string& a : regions) {
    EXPECT_TRUE(a == "hc" || a == "hc+fg") << a;
    withFg += a == "hc+fg";
  }
  // Without a one-haplotype region the equality below would hold as 0 == 0 and show nothing.
  EXPECT_GT(single, 0);
  EXPECT_EQ(single, withFg);
}

// The likelihood rows of the 0x10 trace ("R<i> name ..." and its cells).
std::vector<std::string> likelihoodRows(const std::string& err) {
  std::vector<std::string> out;
  const std::vector<std::string> all = splitLines(err);
  // A row is two lines, the "R<i> name" line and the tab-led line of cells, joined into one string
  // so that a comparison covers both. Stopping at i + 1 < size keeps the look-ahead in range, also
  // for an empty log.
  for (size_t i = 0; i + 1 < all.size(); ++i)
    if (all[i].size() > 1 && all[i][0] == 'R' && all[i].find(' ') != std::string::npos && all[i + 1][0] == '\t')
      out.push_back(all[i] + all[i + 1]);
  return out;
}

TEST(TNhaplotyperRegions, LikelihoodsEqualForEveryChunkSizeAndThreadCount) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  // 16 is the 0x10 trace that likelihoodRows reads.
  DebugEnv env("NC_016823.1#16");
  std::vector<std::string> base;
  for (const char* chunk : {"0", "1", "100", "12800"}) {
    for (const char* threads : {"-t 1", "-t 8"}) {
      SCOPED_TRACE(std::string(chunk) + " " + threads);
      testutil::CommandResult r = somaticsim::driver(
          d, std::string(kTNhaplotyperRegionPair) + "--phmm_chunk_size " + chunk + " " + t.file("o.vcf.gz"),
          std::string(threads) + " --interval NC_016823.1");
      ASSERT_EQ(0, r.status) << r.err.substr(0, 2000);
      const std::vector<std::string> rows = likelihoodRows(r.err);
      // The first combination, chunk size 0 with one thread, becomes the reference for the other
      // seven. The size check ends the test if it has too few rows, so a later run cannot take its
      // place as the reference.
      if (base.empty()) {
        base = rows;
        ASSERT_GT(base.size(), 100u);
      } else {
        // Comparing inside EXPECT_TRUE keeps a failure from printing both long row lists; the
        // trace names the combination instead.
        EXPECT_TRUE(base == rows);
      }
      EXPECT_NE(std::string::npos, r.err.find("reads after filtering:"));
    }
  }
}

// The rows of an area-info file without its header.
std::vector<std::string> areaRows(const std::string& path) {
  // Rows keep their file order, so comparing two results also checks the order in which regions
  // were written.
  std::vector<std::string> out;
  for (const std::string& l : splitLines(testutil::readFile(path)))
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

TEST(TNhaplotyperRegions, HaplotypeBamAndAreaInfoWriteEachRegionOnce) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  // The tag names all three outputs, so the runs leave their files side by side and the first
  // one's stay available for the comparisons and the BAM checks.
  auto run = [&](const std::string& tag, const std::string& driverArgs) {
    testutil::CommandResult r = somaticsim::driver(
        d,
        std::string(kTNhaplotyperRegionPair) + "--bam_output " + t.file(tag + ".bam") + " --area_info " + t.file(tag + ".txt") + " " +
            t.file(tag + ".vcf.gz"),
        driverArgs);
    EXPECT_EQ(0, r.status) << r.err.substr(0, 2000);
    return r;
  };
  testutil::CommandResult one = run("one", "-t 1");
  for (const char* counter : {"assemble_region", "build_variants", "pairhmm", "realign", "calc_region"})
    EXPECT_NE(std::string::npos, one.err.find("\n" + std::string(counter) + ": ")) << counter;
  const std::vector<std::string> rows = areaRows(t.file("one.txt"));
  ASSERT_GT(rows.size(), 20u);
  std::set<std::string> regions;
  for (const std::string& row : rows) {
    const std::vector<std::string> f = tabFields(row);
    // This must stop the test on a short row, because the checks below index fields up to 7.
    ASSERT_EQ(11u, f.size()) << row;
    // insert reports false for a key already present, so a region written twice fails here.
    EXPECT_TRUE(regions.insert(f[0] + ":" + f[1] + "-" + f[2]).second) << row;
    EXPECT_GE(std::stoi(f[3]), std::stoi(f[5])) << row;
    for (int k : {6, 7}) {
      EXPECT_GE(std::stod(f[k]), 0.0) << row;
      EXPECT_LE(std::stod(f[k]), 1.0) << row;
    }
  }
  run("eight", "-t 8");
  EXPECT_EQ(rows, areaRows(t.file("eight.txt")));
  run("steps", "-t 4 --traverse_param 20000/1000");
  EXPECT_EQ(rows, areaRows(t.file("steps.txt")));
  // The shards meet at 40000/40001 without sharing a base. Their rows, joined in shard order, must
  // equal the unsharded list, so a region at the border has to be written by exactly one of them.
  std::vector<std::string> sharded;
  int k = 0;
  for (const char* shard : {"NC_016833.1:1-40000", "NC_016833.1:40001-80000", "NC_016823.1"}) {
    const std::string tag = "shard" + std::to_string(k++);
    run(tag, std::string("--shard ") + shard);
    for (const std::string& row : areaRows(t.file(tag + ".txt"))) sharded.push_back(row);
  }
  EXPECT_EQ(rows, sharded);

  const std::string bam = t.file("one.bam");
  EXPECT_EQ(0, testutil::runShell("samtools quickcheck " + sh(bam)).status);
  // samtools index refuses a BAM that is not sorted by coordinate, so success also proves the
  // order of the records. Working on a copy keeps the index file away from one.bam.
  EXPECT_EQ(0, testutil::runShell("cp " + sh(bam) + " " + sh(t.file("copy.bam")) + " && samtools index " +
                                  sh(t.file("copy.bam")))
                   .status);
  // Every record's CIGAR covers its bases; haplotypes carry ZH
  // "A<s>_<e>_H<k>", reads ZH and ZR.
  testutil::CommandResult view = testutil::runShell("samtools view " + sh(bam));
  ASSERT_EQ(0, view.status);
  int haplotypes = 0, reads = 0;
  for (const std::string& l : splitLines(view.out)) {
    const std::vector<std::string> f = tabFields(l);
    ASSERT_GE(f.size(), 11u);
    long query = 0;
    const std::string& cigar = f[5];
    // Digits build up the length n and an operation letter closes it. Only M, I, S, = and X
    // consume bases of the read, so 10S90M2D5I counts 10 + 90 + 5 = 105 and the deletion adds
    // nothing.
    for (size_t i = 0, n = 0; i < cigar.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(cigar[i]))) {
        n = n * 10 + static_cast<size_t>(cigar[i] - '0');
        continue;
      }
      if (std::string("MIS=X").find(cigar[i]) != std::string::npos) query += static_cast<long>(n);
      n = 0;
    }
    EXPECT_EQ(static_cast<long>(f[9].size()), query) << l.substr(0, 200);
    const bool hap = f[0] == "HAPLOTYPE";
    (hap ? haplotypes : reads) += 1;
    EXPECT_NE(std::string::npos, l.find("\tZH:Z:A")) << l.substr(0, 200);
    // The comparison works both ways: a read without ZR fails, and so does a haplotype that has
    // it.
    EXPECT_EQ(!hap, l.find("\tZR:Z:A") != std::string::npos) << l.substr(0, 200);
  }
  // These minimums keep the per-record checks from passing on an almost empty BAM.
  EXPECT_GT(haplotypes, 20);
  EXPECT_GT(reads, 1000);
}

}  // namespace
