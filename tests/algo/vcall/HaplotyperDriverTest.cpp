// The Haplotyper run through the driver: usage, option errors, the output
// files bcftools reads, the merge of partial files and the metrics report.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/ErrorFormat.h"
#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class HaplotyperDriverTest : public ::testing::Test {
 protected:
  CommandResult run(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs) {
    std::vector<std::string> argv = {testutil::driverExe()};
    argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
    argv.push_back("--algo");
    argv.push_back("Haplotyper");
    argv.insert(argv.end(), algoArgs.begin(), algoArgs.end());
    return testutil::run(argv);
  }
  std::vector<std::string> inputs() { return {"-r", ref_, "-i", bam_}; }

  std::string ref_ = testutil::dataPath("ref.fa");
  std::string bam_ = testutil::dataPath("sample.bam");
  testutil::TempDir dir_;
};

TEST_F(HaplotyperDriverTest, UsageListsTheRowsWithHelpText) {
  CommandResult r = testutil::run({testutil::driverExe(), "-h", "algo", "Haplotyper"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Usage for Haplotyper:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
            "         --algo Haplotyper [algo_options] output.vcf[.gz]\n\n"
            "Options for Haplotyper:\n"
            "      --annotation      Annotations to include, or exclude using '!' prefix\n"
            "  -d, --dbsnp           dbSNP file\n"
            "      --call_conf       Call confidence level (default: 30)\n"
            "      --emit_conf       Emit confidence level (default: 30)\n"
            "      --emit_mode       Emit mode: variant, confident, all or gvcf\n"
            "                        (default: variant)\n"
            "      --given           Call only the variants given in a vcf file\n"
            "      --gq_bands        GQ band thresholds (default: 1-60,60-99/10,99)\n"
            "      --min_base_qual   Minimum base quality to consider (default: 10)\n"
            "      --pcr_indel_model PCR indel error model: none, hostile, aggressive,\n"
            "                        or conservative (default: conservative)\n"
            "      --phasing         Disable/enable phasing: 0 or 1 (default: 1)\n"
            "                        (applicable only to diploid in gvcf mode)\n"
            "      --ploidy          Sample ploidy (default: 2)\n"
            "      --prune_factor    Pruning factor in the kmer graph (default: 2)\n"
            "      --trim_soft_clip  Trim off soft-clipped bases\n");
  CommandResult list = testutil::run({testutil::driverExe(), "-h", "algo"});
  EXPECT_NE(list.err.find("\n  Haplotyper\n"), std::string::npos) << list.err;
}

TEST_F(HaplotyperDriverTest, OptionErrorsEndWithStatusOne) {
  const std::string out = dir_.file("out.vcf.gz");
  const std::pair<std::vector<std::string>, std::string> kCases[] = {
      {{"--fg_min_base_qual", "256", out}, "Haplotyper: invalid fg_min_base_qual 256\n"},
      {{"--emit_mode", "Gvcf2", out}, "Haplotyper: unknown emit mode Gvcf2\n"},
      {{"--phmm_param", "a", out}, "Haplotyper: invalid phmm_param format a\n"},
  };
  for (const auto& c : kCases) {
    CommandResult r = run(inputs(), c.first);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(endsWith(r.err, c.second)) << r.err;
  }
}

// The ploidy's memory counts every thread's likelihood rows and the
// genotypes of a site (in gVCF mode with <NON_REF>, some P^2 / 2 of them):
// past the budget the run is refused naming -t, and writes nothing.
TEST_F(HaplotyperDriverTest, PloidyPastTheMemoryOfItsThreadsIsRefused) {
  const std::string out = dir_.file("out.vcf.gz");
  const std::vector<std::string> windows = {"--interval", "NC_016833.1:1-3000", "--interval",
                                            "NC_016833.1:50001-53000", "--interval", "NC_016833.1:100001-103000"};
  struct Case {
    std::vector<std::string> driver, algo;
    std::string message;
  } cases[] = {
      {{"-t", "3"}, {"--ploidy", "164700", out},
       "Haplotyper: --ploidy 164700 with 3 threads makes a likelihood table of 164701 values a row and, in each "
       "thread, likelihood rows of 1 sample over 1000 positions and sites of 164701 genotypes that needs 4097 MB of "
       "memory, more than the 4096 MB it may take; lower --ploidy or -t.\n"},
      {{"-t", "2"}, {"--emit_mode", "gvcf", "--ploidy", "22500", out},
       "Haplotyper: --ploidy 22500 with 2 threads makes a likelihood table of 22501 values a row and, in each "
       "thread, likelihood rows of 1 sample over 1000 positions and sites of 253158751 genotypes that needs 4251 MB "
       "of memory, more than the 4096 MB it may take; lower --ploidy or -t.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> driver = c.driver;
    driver.insert(driver.end(), windows.begin(), windows.end());
    const std::vector<std::string> in = inputs();
    driver.insert(driver.end(), in.begin(), in.end());
    CommandResult r = run(driver, c.algo);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(endsWith(r.err, c.message)) << r.err;
    EXPECT_NE(access(out.c_str(), F_OK), 0);
  }
}

// A site of given alleles has the genotypes of its alleles (at most
// --max_alt_alleles): 552,689,424 for five at ploidy 143, refused at set-up
// where the run's intervals hold the record. A site whose records the
// set-up counts apart (two positions that trim to one) is refused where it
// is built, before its genotypes are made, with the --max_alt_alleles that
// fits.
TEST_F(HaplotyperDriverTest, GivenAllelesArePricedWithTheirSites) {
  const std::string header =
      "##fileformat=VCFv4.2\n##contig=<ID=NC_016833.1,length=215774>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  const std::string five = dir_.file("five.vcf"), apart = dir_.file("apart.vcf");
  testutil::writeFile(five, header + "NC_016833.1\t581\t.\tA\tC,G,T,AC,AG\t.\tPASS\t.\n");
  testutil::writeFile(apart, header + "NC_016833.1\t580\t.\tCA\tCC,CG\t.\tPASS\t.\n" +
                                 "NC_016833.1\t581\t.\tA\tT,AC,AG\t.\tPASS\t.\n");
  for (const std::string& v : {five, apart}) {
    CommandResult gz = testutil::runShell("bgzip " + v + " && tabix -p vcf " + v + ".gz");
    ASSERT_EQ(gz.status, 0) << gz.err;
  }
  const std::string out = dir_.file("out.vcf.gz");
  struct Case {
    std::string given, interval, maxAlts;
    int status;
    std::string message;
  } cases[] = {
      {five, "NC_016833.1:81-1081", "5", 1,
       "Haplotyper: --ploidy 143 with 1 thread makes a likelihood table of 144 values a row and likelihood rows of "
       "1 sample over 1000 positions and sites of 552689424 genotypes (5 alternate alleles of the given records) "
       "that needs 4219 MB of memory, more than the 4096 MB it may take; lower --ploidy or --max_alt_alleles.\n"},
      {five, "NC_016833.1:2001-3000", "5", 0, ""},
      {apart, "NC_016833.1:81-1081", "5", 1,
       "Error: Haplotyper: the site NC_016833.1:581 has 5 alternate alleles, whose 552689424 genotypes at --ploidy "
       "143 for 1 sample need 4217 MB of memory in this thread, more than the run has left of the 4096 MB it may "
       "take (it holds 6 MB: Haplotyper 6 MB); lower --max_alt_alleles to 4 or --ploidy.\n"},
      {apart, "NC_016833.1:81-1081", "2", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given + " " + c.interval + " " + c.maxAlts);
    std::vector<std::string> driver = {"-t", "1", "--interval", c.interval};
    const std::vector<std::string> in = inputs();
    driver.insert(driver.end(), in.begin(), in.end());
    CommandResult r =
        run(driver, {"--given", c.given + ".gz", "--ploidy", "143", "--max_alt_alleles", c.maxAlts, out});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(endsWith(r.err, c.message)) << r.err;
    EXPECT_EQ(access(out.c_str(), F_OK) == 0, c.status == 0);
    unlink(out.c_str());
    unlink((out + ".tbi").c_str());
  }
}

TEST_F(HaplotyperDriverTest, OutputReadByBcftoolsAndMergedFromShards) {
  const std::string whole = dir_.file("whole.vcf.gz");
  CommandResult r = run(inputs(), {whole});
  ASSERT_EQ(r.status, 0) << r.err;
  CommandResult view = testutil::run({"bcftools", "view", whole});
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.err, "");
  EXPECT_NE(view.out.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"), std::string::npos);
  CommandResult tabix = testutil::run({"tabix", whole, "NC_016833.1:1-1000"});
  EXPECT_EQ(tabix.status, 0) << tabix.err;

  std::vector<std::string> merge = {"--merge", dir_.file("merged.vcf.gz")};
  const std::vector<std::string> shards = {"NC_016833.1:1-100000", "NC_016833.1:100001-215774,NC_016823.1",
                                           "NC_016834.1"};
  for (size_t i = 0; i < shards.size(); ++i) {
    std::string part = dir_.file("part" + std::to_string(i) + ".vcf.gz");
    std::vector<std::string> d = inputs();
    d.insert(d.end(), {"--shard", shards[i]});
    CommandResult p = run(d, {part});
    ASSERT_EQ(p.status, 0) << p.err;
    merge.push_back(part);
  }
  CommandResult bad = run({"-r", ref_}, merge);
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(endsWith(bad.err, "Haplotyper: --merge must not have input reference or bam files\n")) << bad.err;
  CommandResult m = run({}, merge);
  ASSERT_EQ(m.status, 0) << m.err;
  CommandResult merged = testutil::run({"bcftools", "view", "-H", dir_.file("merged.vcf.gz")});
  EXPECT_EQ(merged.status, 0);
  EXPECT_EQ(merged.err, "");
  CommandResult expected = testutil::run({"bcftools", "view", "-H", whole});
  EXPECT_EQ(merged.out, expected.out);
}

// A contig without reads costs a gVCF part a few bytes: one it holds whole
// is the band record the whole run writes; a piece of one at a part's edge
// is a block line that lists its first base only (those of the build
// before listed every base) and no record, and tabix leaves such a contig
// out of its index. Parts indexed again by tabix give the whole run's
// records, with the contig first, in the middle or last of its part, or cut
// between two, the second going on into a whole one (reads on NC_016833.1
// only).
TEST_F(HaplotyperDriverTest, GvcfPartsIndexedAgainByTabixKeepContigsWithoutReads) {
  const std::string bam = dir_.file("one.bam");
  const std::string cut = "samtools view -b -o " + bam + " " + bam_ + " NC_016833.1";
  ASSERT_EQ(testutil::runShell(cut + " && samtools index " + bam).status, 0);
  const std::vector<std::string> in = {"-r", ref_, "-i", bam};
  const std::string whole = dir_.file("whole.g.vcf.gz");
  ASSERT_EQ(run(in, {"--emit_mode", "gvcf", whole}).status, 0);
  const std::vector<std::vector<std::string>> jobs = {
      {"NC_016833.1", "NC_016823.1,NC_016834.1"},  // first of its part
      {"NC_016833.1,NC_016823.1", "NC_016834.1"},  // last of its part
      {"NC_016833.1:1-100000", "NC_016833.1:100001-215774,NC_016823.1,NC_016834.1"},  // in the middle
      {"NC_016833.1,NC_016823.1:1-2000", "NC_016823.1:2001-5153,NC_016834.1"},          // cut
  };
  for (size_t j = 0; j < jobs.size(); ++j) {
    SCOPED_TRACE(jobs[j][0] + " | " + jobs[j][1]);
    std::vector<std::string> merge = {"--merge", dir_.file("merged" + std::to_string(j) + ".g.vcf.gz")};
    for (size_t i = 0; i < jobs[j].size(); ++i) {
      std::string part = dir_.file("p" + std::to_string(j) + std::to_string(i) + ".g.vcf.gz");
      std::vector<std::string> d = in;
      d.insert(d.end(), {"--shard", jobs[j][i]});
      ASSERT_EQ(run(d, {"--emit_mode", "gvcf", part}).status, 0);
      EXPECT_EQ(testutil::runShell("zcat " + part + " | awk '/^#FGQB/ && length > 64' | head -c 200").out, "");
      ASSERT_EQ(testutil::run({"tabix", "-f", "-p", "vcf", part}).status, 0);
      merge.push_back(part);
    }
    // The band of the contig whole in a part (in none when cut).
    EXPECT_EQ(testutil::runShell("zcat " + merge[2] + " " + merge[3] + " | grep -c '^NC_016823.1\t1\t.*\tEND=5153\t'")
                  .out,
              j < 3 ? "1\n" : "0\n");
    CommandResult m = run({}, merge);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(testutil::runShell("zcat " + merge[1] + " | grep -v '^##'").out,
              testutil::runShell("zcat " + whole + " | grep -v '^##'").out);
  }
}

// The "#FGQB" lines of a gVCF part carry the bands open at its edges; other
// tools refuse them, so a user may strip them. The part counts them in its
// header: one without them (indexed anew, or plain and compressed as the
// refusal of its stale index says) is refused, naming the run that writes
// it again, where it merged with a band cut at a contig's start. That run,
// as printed, gives a part that merges into the whole run's records.
TEST_F(HaplotyperDriverTest, AGvcfPartWithoutItsBlockLinesIsRefusedWithTheRunThatWritesIt) {
  const std::string whole = dir_.file("whole.g.vcf.gz");
  ASSERT_EQ(run(inputs(), {"--emit_mode", "gvcf", whole}).status, 0);
  auto part = [&](const std::string& shard, const std::string& name) {
    std::vector<std::string> d = inputs();
    d.insert(d.end(), {"--shard", shard});
    CommandResult r = run(d, {"--emit_mode", "gvcf", dir_.file(name)});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir_.file(name);
  };
  const std::string first = part("NC_016833.1:1-100000", "p0.g.vcf.gz");
  const std::string shard = "NC_016833.1:100001-215774,NC_016823.1,NC_016834.1";
  const std::string merged = dir_.file("merged.g.vcf.gz");
  // The part of shard, stripped: as it is merged, and the message of its
  // refusal; the refusal of its stale index first for a plain one.
  struct Case {
    const char* label;
    const char* name;
  } cases[] = {{"compressed, indexed anew", "s.g.vcf.gz"}, {"plain", "s.g.vcf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string stripped = part(shard, c.name);
    const std::string blocks = testutil::runShell("cat " + stripped + " | gzip -dcf | grep -c '^#FGQB'").out;
    std::string mergedPart = stripped;
    if (endsWith(stripped, ".gz")) {
      ASSERT_EQ(testutil::runShell("zcat " + stripped + " | grep -v '^#FGQB' | bgzip > " + dir_.file("t.gz") +
                                   " && mv " + dir_.file("t.gz") + " " + stripped + " && tabix -f -p vcf " + stripped)
                    .status,
                0);
    } else {
      ASSERT_EQ(testutil::runShell("grep -v '^#FGQB' " + stripped + " > " + dir_.file("t") + " && mv " +
                                   dir_.file("t") + " " + stripped)
                    .status,
                0);
      CommandResult stale = run({}, {"--merge", merged, first, stripped});
      ASSERT_EQ(stale.status, 1);
      const size_t with = stale.err.find("compress and index it with "), then = stale.err.find(", then give ");
      ASSERT_NE(then, std::string::npos) << stale.err;
      const std::string way = stale.err.substr(with + 27, then - with - 27);
      ASSERT_EQ(testutil::runShell("cd " + dir_.path() + " && " + way).status, 0) << way;
      mergedPart = way.substr(way.rfind(' ') + 1);
      if (mergedPart[0] != '/') mergedPart = dir_.file(mergedPart);
    }
    CommandResult r = run({}, {"--merge", merged, first, mergedPart});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Haplotyper: Invalid partial file " + mergedPart + ": it holds 0 \"#FGQB\" lines "
                         "where its header counts " + blocks.substr(0, blocks.size() - 1) +
                         " (its line ##KelmaronPartRecords): \"#FGQB\" lines were lost or added since its shard run "
                         "wrote it (run again the Haplotyper run with --shard " + shard +
                         " that wrote it and give its part in its place)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(0, access(merged.c_str(), F_OK));
  }
  // The way on, as printed.
  const std::string again = part(shard, "again.g.vcf.gz");
  CommandResult m = run({}, {"--merge", merged, first, again});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(testutil::runShell("zcat " + merged + " | grep -v '^#'").out,
            testutil::runShell("zcat " + whole + " | grep -v '^#'").out);
}

TEST_F(HaplotyperDriverTest, AssemblyMetricsGoToStandardOutput) {
  CommandResult r = run(inputs(), {"--output_assemble_metric", dir_.file("out.vcf.gz")});
  ASSERT_EQ(r.status, 0) << r.err;
  const char* kNames[] = {"hist_org_hcnt : \n", "hist_unmatched_read_ratio : \n", "hist_hcnt : \n",
                          "hist_poor_read_ratio : \n"};
  const int kBins[] = {129, 101, 129, 101};
  size_t at = 0;
  for (int h = 0; h < 4; ++h) {
    ASSERT_EQ(r.out.compare(at, std::string(kNames[h]).size(), kNames[h]), 0) << r.out.substr(at, 40);
    at += std::string(kNames[h]).size();
    long total = 0;
    for (int b = 0; b < kBins[h]; ++b) {
      size_t tab = r.out.find('\t', at);
      ASSERT_NE(tab, std::string::npos);
      total += std::stol(r.out.substr(at, tab - at));
      at = tab + 1;
    }
    const std::string tail = "\ntot_cnt=" + std::to_string(total) + "\n";
    ASSERT_EQ(r.out.compare(at, tail.size(), tail), 0) << r.out.substr(at, 40);
    at += tail.size();
  }
  EXPECT_EQ(at, r.out.size());
  // Without the option nothing is printed.
  CommandResult quiet = run(inputs(), {dir_.file("quiet.vcf.gz")});
  EXPECT_EQ(quiet.out, "");
}

TEST_F(HaplotyperDriverTest, SampleListChoosesAndOrdersTheColumns) {
  // Two samples: one per lane of the slice.
  const std::string bam = dir_.file("two.bam");
  CommandResult made = testutil::runShell("sed -e '/^@RG/s/ID:HSMALLXX.1\tSM:small1/ID:HSMALLXX.1\tSM:S1/' -e "
                                          "'/^@RG/s/ID:HSMALLXX.2\tSM:small1/ID:HSMALLXX.2\tSM:S2/' " +
                                          testutil::dataPath("slice.sam") + " | samtools view -b -o " + bam +
                                          " - && samtools index " + bam);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string out = dir_.file("two.vcf.gz");
  CommandResult r = run({"-r", ref_, "-i", bam}, {"--sample", "S2,S1", out});
  ASSERT_EQ(r.status, 0) << r.err;
  CommandResult header = testutil::run({"bcftools", "query", "-l", out});
  EXPECT_EQ(header.out, "S2\nS1\n");
  CommandResult twice = run({"-r", ref_, "-i", bam}, {"--sample", "S1,S1", out});
  EXPECT_EQ(twice.status, 1);
  EXPECT_TRUE(
      endsWith(twice.err, "Haplotyper: sample name S1 is already specified\nError: Haplotyper: invalid sample list\n"))
      << twice.err;
  CommandResult unknown = run({"-r", ref_, "-i", bam}, {"--sample", "S3,S1", out});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(
      endsWith(unknown.err, "Haplotyper: sample name S3 is not in input\nError: Haplotyper: invalid sample list\n"))
      << unknown.err;
}

// The records of a VCF: every line not starting with '#'.
std::string records(const std::string& path) {
  CommandResult r = testutil::run({"bcftools", "view", "-H", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A gVCF of reads of several samples was refused "Only a single sample is
// allowed in GVCF emit mode" alone. The refusal names the inputs and their
// samples (or the --sample that names them) and the runs of one sample
// each; each run, as printed, writes the gVCF of a run on that sample's
// reads alone. (The sample's lanes: S1 reads lane 1, S2 lane 2.)
TEST_F(HaplotyperDriverTest, AGvcfOfSeveralSamplesIsRefusedWithARunASample) {
  const std::string two = dir_.file("my reads/two.bam"), lane1 = dir_.file("lane1.bam"),
                    lane2 = dir_.file("lane2.bam");
  CommandResult made = testutil::runShell(
      "mkdir '" + dir_.file("my reads") + "' && samtools view -h " + bam_ +
      " | sed -e '/^@RG/s/ID:HSMALLXX.1\tSM:small1/ID:HSMALLXX.1\tSM:S1/' -e "
      "'/^@RG/s/ID:HSMALLXX.2\tSM:small1/ID:HSMALLXX.2\tSM:S2/' | samtools view -b -o '" + two +
      "' - && samtools index '" + two + "' && samtools view -b -r HSMALLXX.1 -o " + lane1 + " '" + two +
      "' && samtools index " + lane1 + " && samtools view -b -r HSMALLXX.2 -o " + lane2 + " '" + two +
      "' && samtools index " + lane2);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string lead = "\nError: Haplotyper: Only a single sample is allowed in GVCF emit mode: ";
  const std::string runs = "; call each sample in a run of its own, into a gVCF of its own, with --sample S1 and "
                           "--sample S2 (the run then reads that sample's reads only)\n";
  struct Case {
    std::vector<std::string> inputs;
    std::vector<std::string> options;
    std::string from;
  } cases[] = {
      {{two}, {}, "the input " + two + " holds the samples S1 and S2"},
      {{lane1, lane2}, {}, "the inputs " + lane1 + " (S1) and " + lane2 + " (S2) hold the samples S1 and S2"},
      {{two}, {"--sample", "S1,S2"}, "--sample names S1 and S2"},
  };
  const std::string interval = "NC_016833.1:1-60000";
  // What a run on each sample's reads alone writes.
  std::string alone[2];
  for (int s = 0; s < 2; ++s) {
    const std::string out = dir_.file("alone" + std::to_string(s) + ".g.vcf.gz");
    CommandResult r = run({"-r", ref_, "-i", s == 0 ? lane1 : lane2, "--interval", interval}, {"--emit_mode", "gvcf", out});
    ASSERT_EQ(r.status, 0) << r.err;
    alone[s] = records(out);
  }
  ASSERT_NE(alone[0], alone[1]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    std::vector<std::string> args = {"-r", ref_, "--interval", interval};
    for (const std::string& in : c.inputs) args.insert(args.end(), {"-i", in});
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--emit_mode", "gvcf", dir_.file("out/o.g.vcf.gz")});
    ASSERT_EQ(testutil::runShell("rm -rf " + dir_.file("out") + " && mkdir " + dir_.file("out")).status, 0);
    CommandResult r = run(args, options);
    EXPECT_EQ(r.status, 1);
    ASSERT_NE(r.err.find(lead + c.from + runs), std::string::npos) << r.err;
    EXPECT_EQ(testutil::folderListing(dir_.file("out")), "");
    // Each run as printed, with the inputs of the refused one.
    const std::string printed = testutil::between(r.err, "into a gVCF of its own, with ", " (the run then");
    std::vector<std::string> words = shellWords(printed);
    for (int s = 0; s < 2; ++s) {
      const std::vector<std::string> one(words.begin() + 3 * s, words.begin() + 3 * s + 2);
      const std::string out = dir_.file("out/s" + std::to_string(s) + ".g.vcf.gz");
      CommandResult each = run(args, {one[0], one[1], "--emit_mode", "gvcf", out});
      ASSERT_EQ(each.status, 0) << each.err;
      EXPECT_EQ(records(out), alone[s]);
    }
  }
}

TEST_F(HaplotyperDriverTest, CallsAreValidVcf) {
  const std::string out = dir_.file("calls.vcf.gz");
  CommandResult r = run(inputs(), {"--assemble_mode", "2", out});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::vector<std::string>& view : {std::vector<std::string>{"bcftools", "view", out},
                                               std::vector<std::string>{"bcftools", "view", "-h", out}}) {
    CommandResult v = testutil::run(view);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "");
  }
  CommandResult norm = testutil::run({"bcftools", "norm", "-c", "e", "-f", ref_, "-Ou", "-o", "/dev/null", out});
  EXPECT_EQ(norm.status, 0) << norm.err;
  CommandResult tabix = testutil::run({"tabix", out, "NC_016833.1:1-20000"});
  EXPECT_EQ(tabix.status, 0);
  EXPECT_GT(tabix.out.size(), 0u);
  // One record per site and allele; PL and AD sized for the alleles.
  CommandResult q = testutil::run({"bcftools", "query", "-f", "%CHROM:%POS:%REF:%ALT\t[%PL]\t[%AD]\n", out});
  std::vector<std::string> keys;
  size_t from = 0, lines = 0;
  while (from < q.out.size()) {
    size_t nl = q.out.find('\n', from);
    const std::string line = q.out.substr(from, nl - from);
    from = nl + 1;
    ++lines;
    const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    keys.push_back(line.substr(0, t1));
    const std::string alt = line.substr(line.rfind(':', t1) + 1, t1 - line.rfind(':', t1) - 1);
    const size_t alts = static_cast<size_t>(std::count(alt.begin(), alt.end(), ',')) + 1;
    const std::string pl = line.substr(t1 + 1, t2 - t1 - 1), ad = line.substr(t2 + 1);
    EXPECT_EQ(static_cast<size_t>(std::count(pl.begin(), pl.end(), ',')) + 1, (alts + 1) * (alts + 2) / 2) << line;
    EXPECT_EQ(static_cast<size_t>(std::count(ad.begin(), ad.end(), ',')) + 1, alts + 1) << line;
  }
  EXPECT_GT(lines, 200u);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());

  // Within the intervals only.
  const std::string bed = testutil::dataPath("intervals.bed");
  const std::string inIntervals = dir_.file("intervals.vcf.gz");
  ASSERT_EQ(run({"-r", ref_, "-i", bam_, "--interval", bed}, {"--assemble_mode", "2", inIntervals}).status, 0);
  EXPECT_FALSE(records(inIntervals).empty());
  CommandResult outside = testutil::run({"bcftools", "view", "-H", "-T", "^" + bed, inIntervals});
  EXPECT_EQ(outside.out, "");

  // Given alleles: records only at given sites, with given alleles.
  const std::string given = dir_.file("given.vcf.gz");
  ASSERT_EQ(run(inputs(), {"--assemble_mode", "2", "--given", testutil::dataPath("truth.vcf.gz"), given}).status, 0);
  const std::string calls = records(given);
  EXPECT_FALSE(calls.empty());
  CommandResult notGiven = testutil::runShell("bcftools isec -C -c none " + given + " " +
                                              testutil::dataPath("truth.vcf.gz") + " 2>/dev/null | wc -l");
  EXPECT_EQ(notGiven.out, "0\n");
}

TEST_F(HaplotyperDriverTest, CallsDoNotDependOnThreadsOrShards) {
  const std::string whole = dir_.file("whole.vcf.gz");
  ASSERT_EQ(run({"-t", "8", "-r", ref_, "-i", bam_}, {"--assemble_mode", "2", whole}).status, 0);
  const std::string expected = records(whole);
  ASSERT_FALSE(expected.empty());
  const std::string one = dir_.file("one.vcf.gz");
  ASSERT_EQ(run({"-t", "1", "-r", ref_, "-i", bam_}, {"--assemble_mode", "2", one}).status, 0);
  EXPECT_EQ(records(one), expected);
  const std::string small = dir_.file("small.vcf.gz");
  ASSERT_EQ(run({"--traverse_param", "20000/500", "-r", ref_, "-i", bam_}, {"--assemble_mode", "2", small}).status, 0);
  EXPECT_EQ(records(small), expected);
  // Shards cut inside active regions (1,809 is inside the deletion call at
  // 1,807), merged later.
  std::vector<std::string> merge = {"--merge", dir_.file("merged.vcf.gz")};
  const std::vector<std::string> shards = {"NC_016833.1:1-1809", "NC_016833.1:1810-120000",
                                           "NC_016833.1:120001-215774,NC_016823.1,NC_016834.1"};
  for (size_t i = 0; i < shards.size(); ++i) {
    std::string part = dir_.file("part" + std::to_string(i) + ".vcf.gz");
    CommandResult p = run({"-r", ref_, "-i", bam_, "--shard", shards[i]}, {"--assemble_mode", "2", part});
    ASSERT_EQ(p.status, 0) << p.err;
    merge.push_back(part);
  }
  ASSERT_EQ(run({}, merge).status, 0);
  EXPECT_EQ(records(dir_.file("merged.vcf.gz")), expected);
}

// The "@contig:b-e window" line of every traced region, sorted.
std::vector<std::string> regionLines(const std::string& err) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < err.size()) {
    size_t nl = err.find('\n', from);
    if (nl == std::string::npos) nl = err.size();
    if (err[from] == '@') out.push_back(err.substr(from, nl - from));
    from = nl + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(HaplotyperDriverTest, EveryRegionTracedOnceWhateverTheThreads) {
  std::vector<std::string> byThreads[2];
  for (int k = 0; k < 2; ++k) {
    const char* threads = k == 0 ? "1" : "8";
    CommandResult r = testutil::runShell("dbgloc='*#1' " + testutil::driverExe() + " -t " + threads + " -r " + ref_ +
                                         " -i " + bam_ + " --algo Haplotyper --assemble_mode 2 " +
                                         dir_.file("out" + std::string(threads) + ".vcf.gz"));
    ASSERT_EQ(r.status, 0) << r.err;
    byThreads[k] = regionLines(r.err);
    if (k == 0) {
      // The run's profiling report names the scan's stages.
      for (const char* stage : {"\nfetch_ref: ", "\nfetch: ", "\ncalc: ", "\nactive: ", "\ntracker: "})
        EXPECT_NE(r.err.find(stage), std::string::npos) << stage;
    }
  }
  ASSERT_GT(byThreads[0].size(), 100u);
  EXPECT_EQ(std::adjacent_find(byThreads[0].begin(), byThreads[0].end()), byThreads[0].end());
  EXPECT_EQ(byThreads[0], byThreads[1]);
  EXPECT_EQ(byThreads[0].front().substr(0, 13), "@NC_016823.1:");
}

}  // namespace

namespace {

// Checks that the gVCF's records and blocks cover [1, length] of each of the
// contigs exactly once: no gap, and no block overlapping a block or a record
// (records may overlap records). Returns "" or the first fault.
std::string coverageFault(const std::string& gvcf, const std::vector<std::pair<std::string, long>>& contigs) {
  CommandResult q = testutil::run({"bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%INFO/END\n", gvcf});
  if (q.status != 0) return q.err;
  std::string contig;
  long covered = 0, blockEnd = 0;
  size_t k = 0, from = 0;
  auto finish = [&]() -> std::string {
    if (k >= contigs.size() || contig != contigs[k].first) return "unexpected contig " + contig;
    if (covered != contigs[k].second) return contig + " covered to " + std::to_string(covered);
    ++k;
    return "";
  };
  while (from < q.out.size()) {
    const size_t nl = q.out.find('\n', from);
    std::vector<std::string> f;
    for (size_t a = from, t; a <= nl; a = t + 1) {
      t = std::min(q.out.find('\t', a), nl);
      f.push_back(q.out.substr(a, t - a));
    }
    from = nl + 1;
    if (f[0] != contig) {
      if (!contig.empty()) {
        std::string fault = finish();
        if (!fault.empty()) return fault;
      }
      contig = f[0];
      covered = blockEnd = 0;
    }
    const long pos = std::stol(f[1]);
    const bool block = f[3] != ".";
    const long end = block ? std::stol(f[3]) : pos + static_cast<long>(f[2].size()) - 1;
    if (pos > covered + 1) return contig + ": gap before " + f[1];
    if (pos <= (block ? covered : blockEnd)) return contig + ": overlap at " + f[1];
    if (block) blockEnd = end;
    covered = std::max(covered, end);
  }
  std::string fault = contig.empty() ? "no records" : finish();
  if (fault.empty() && k != contigs.size()) fault = "missing contigs";
  return fault;
}

TEST_F(HaplotyperDriverTest, GvcfCoversEveryBaseOnceWhateverTheShards) {
  // The first 30 kb of the large contig and the small one.
  const std::vector<std::pair<std::string, long>> contigs = {{"NC_016833.1", 30000}, {"NC_016823.1", 5153}};
  const std::vector<std::string> area = {"--interval", "NC_016833.1:1-30000,NC_016823.1"};
  auto driverArgs = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"-r", ref_, "-i", bam_};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const std::string whole = dir_.file("whole.g.vcf.gz");
  CommandResult r = run(driverArgs({"-t", "8", "--interval", area[1]}), {"--emit_mode", "gvcf", whole});
  ASSERT_EQ(r.status, 0) << r.err;
  CommandResult view = testutil::run({"bcftools", "view", whole});
  EXPECT_EQ(view.err, "");
  CommandResult convert = testutil::run({"bcftools", "convert", "--gvcf2vcf", "-f", ref_, "-Ou", "-o", "/dev/null", whole});
  EXPECT_EQ(convert.status, 0) << convert.err;
  CommandResult header = testutil::runShell("bcftools view -h " + whole + " | grep -c '^##GVCFBlock'");
  EXPECT_EQ(header.out, "65\n");
  EXPECT_EQ(coverageFault(whole, contigs), "");
  const std::string expected = records(whole);
  // Phased calls carry PGT and PID together.
  CommandResult phased = testutil::runShell("bcftools query -i 'FMT/PID!=\".\"' -f '[%PGT %PID]\\n' " + whole);
  EXPECT_NE(phased.out, "");
  EXPECT_EQ(phased.out.find(". "), std::string::npos) << phased.out;

  const std::string one = dir_.file("one.g.vcf.gz");
  ASSERT_EQ(run(driverArgs({"-t", "1", "--interval", area[1]}), {"--emit_mode", "gvcf", one}).status, 0);
  EXPECT_EQ(records(one), expected);
  const std::string steps = dir_.file("steps.g.vcf.gz");
  ASSERT_EQ(run(driverArgs({"--traverse_param", "20000/500", "--interval", area[1]}), {"--emit_mode", "gvcf", steps})
                .status,
            0);
  EXPECT_EQ(coverageFault(steps, contigs), "");
  // Shards of the area cut inside an active region, merged: blocks join
  // across the borders.
  std::vector<std::string> merge = {"--emit_mode", "gvcf", "--merge", dir_.file("merged.g.vcf.gz")};
  const std::vector<std::string> shards = {"NC_016833.1:1-1809", "NC_016833.1:1810-30000", "NC_016823.1"};
  for (size_t i = 0; i < shards.size(); ++i) {
    std::string part = dir_.file("part" + std::to_string(i) + ".g.vcf.gz");
    CommandResult p = run(driverArgs({"--interval", area[1], "--shard", shards[i]}), {"--emit_mode", "gvcf", part});
    ASSERT_EQ(p.status, 0) << p.err;
    merge.push_back(part);
  }
  ASSERT_EQ(run({}, merge).status, 0);
  EXPECT_EQ(coverageFault(dir_.file("merged.g.vcf.gz"), contigs), "");
  EXPECT_EQ(records(dir_.file("merged.g.vcf.gz")), expected);
}

}  // namespace
