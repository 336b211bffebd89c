// Pelidrax run through the driver: usage, option errors, its outputs as
// bcftools and samtools read them, the merge of partial files, the metrics
// report and the region trace.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;

// Starts the driver as a command and judges it from outside, by exit status, by what it prints and
// by the files it leaves. The fixture joins driver options, the algorithm name and the algorithm's
// own options into one argument list, which either runs directly or, where an environment variable
// is needed, is quoted for a shell. Outputs are read back with bcftools and samtools, so the tests
// need both tools as well as the shared data files. Text helpers cut the driver's error stream
// down to the part a test compares.
bool pelidraxDriverEndsWith(const std::string& text, const std::string& tail) {
  // The size test has to come first: with a text shorter than the tail the unsigned subtraction
  // would wrap and compare() would throw std::out_of_range.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Puts a space and single quotes around each argument, so {"a", "b c"} becomes " 'a' 'b c'" and
// the shell passes both on unchanged. An argument must not hold a single quote itself, since that
// would end the quoting early.
std::string quote(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += " '" + a + "'";
  return s;
}

// gtest builds a new fixture object for each test, so dir_ is constructed anew and no test can
// rely on a file written by another.
class PelidraxDriverTest : public ::testing::Test {
 protected:
  // Order matters: what stands before --algo is meant for the driver, what follows the name for
  // the algorithm, with the output path among the latter. inputs() and {"out.vcf"} give: driver -r
  // ref -i bam --algo Pelidrax out.vcf.
  std::vector<std::string> command(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs) {
    std::vector<std::string> argv = {testutil::driverExe()};
    argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
    argv.push_back("--algo");
    argv.push_back("Pelidrax");
    argv.insert(argv.end(), algoArgs.begin(), algoArgs.end());
    return argv;
  }
  CommandResult run(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs) {
    return testutil::run(command(driverArgs, algoArgs));
  }
  // Returned by value, so a test can add its own driver options to the list. Merge runs pass an
  // empty list instead, because --merge refuses a reference or reads.
  std::vector<std::string> inputs() { return {"-r", ref_, "-i", bam_}; }
  // The records of a VCF (header lines left out).
  std::string records(const std::string& path) {
    CommandResult r = testutil::run({"bcftools", "view", "-H", path});
    // ASSERT_EQ can't be used in a function that returns a value, so after a failure the test goes
    // on with whatever text was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::string ref_ = testutil::dataPath("ref.fa");
  std::string bam_ = testutil::dataPath("sample.bam");
  testutil::TempDir dir_;
};

TEST_F(PelidraxDriverTest, UsageListsTheRowsWithHelpText) {
  CommandResult r = testutil::run({testutil::driverExe(), "--help", "algo", "Pelidrax"});
  EXPECT_EQ(r.status, 0);
  // The usage goes to the error stream although the status is 0. The whole text is compared, so a
  // new help row or a change of padding has to be made here too. Options such as --merge and
  // --kmer_sizes are accepted without having a row.
  EXPECT_EQ(r.err,
            "Usage for Pelidrax:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
            "         --algo Pelidrax [algo_options] output.vcf[.gz]\n\n"
            "Options for Pelidrax:\n"
            "      --annotation      Annotations to include, or exclude using '!' prefix\n"
            "  -d, --dbsnp           dbSNP file\n"
            "      --var_type        Variant types to call: comma separated list of\n"
            "                        snp, indel or bnd (default: snp,indel)\n"
            "      --call_conf       Call confidence level (default: 30)\n"
            "      --emit_conf       Emit confidence level (default: 30)\n"
            "      --emit_mode       Emit mode: variant, confident, all or gvcf\n"
            "                        (default: variant)\n"
            "      --filter_chimeric_reads\n"
            "                        Filter out chimeric reads during genotyping\n"
            "      --given           Call only the variants given in a vcf file\n"
            "      --gq_bands        GQ band thresholds (default: 1-60,60-99/10,99)\n"
            "      --min_base_qual   Minimum base quality to consider (default: 10)\n"
            "      --pcr_indel_model PCR indel error model: none, hostile, aggressive,\n"
            "                        or conservative (default: conservative)\n"
            "      --phasing         Disable/enable phasing: 0 or 1 (default: 1)\n"
            "                        (applicable only to diploid samples)\n"
            "      --ploidy          Sample ploidy (default: 2)\n"
            "      --prune_factor    Pruning factor in the kmer graph (default: 2)\n"
            "      --trim_adaptor    Trim off adaptor bases\n"
            "      --trim_soft_clip  Trim off soft-clipped bases\n");
}

TEST_F(PelidraxDriverTest, OptionErrorsEndWithStatusOne) {
  const std::string out = dir_.file("out.vcf.gz");
  // Each case pairs the algorithm's options with the end of the error stream; anything the driver
  // prints earlier is ignored. A bad variant type is named alone (cnv out of snp,cnv), while a bad
  // k-mer list is repeated whole.
  const std::pair<std::vector<std::string>, std::string> kCases[] = {
      {{"--var_type", "snp,cnv", out}, "Pelidrax: unknown variant type cnv\n"},
      {{"--kmer_sizes", "10,0", out}, "Pelidrax: kmer size list 10,0\n"},
      {{"--min_base_qual_asm", "999", out}, "Pelidrax: invalid min_base_qual_asm 999\n"},
      {{"--ploidy", "3", "--phasing", "1", out}, "Pelidrax: phasing is only support for diploid samples\n"},
      {{"--model", dir_.file("no-such-model"), out}, "Pelidrax: Failed to load from model file " +
                                                         dir_.file("no-such-model") + "\n"},
      {{"--merge", out}, "Pelidrax: --merge must not have input reference or bam files\n"},
  };
  for (const auto& c : kCases) {
    // Every case gets the reference and reads, and the last one depends on it: their presence is
    // the error that --merge reports.
    CommandResult r = run(inputs(), c.first);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(pelidraxDriverEndsWith(r.err, c.second)) << r.err;
  }
  // Without inputs --merge gets past that refusal and fails on the next condition, as the output
  // path is not followed by any partial file.
  CommandResult noParts = run({}, {"--merge", out});
  EXPECT_EQ(noParts.status, 1);
  EXPECT_TRUE(pelidraxDriverEndsWith(noParts.err, "Pelidrax: no partial files for merge\n")) << noParts.err;
}

TEST_F(PelidraxDriverTest, OutputsAreReadByThePeersAndMergeLikeConcat) {
  const std::string whole = dir_.file("whole.vcf.gz"), hap = dir_.file("hap.bam");
  CommandResult r = run(inputs(), {"--bam_output", hap, whole});
  ASSERT_EQ(r.status, 0) << r.err;
  CommandResult view = testutil::run({"bcftools", "view", whole});
  EXPECT_EQ(view.status, 0);
  // bcftools can warn about a malformed or undeclared field and still exit with 0, so the error
  // stream has to be empty as well.
  EXPECT_EQ(view.err, "");
  EXPECT_EQ(view.out.find("BNDHAP"), std::string::npos);
  // With -c e bcftools stops at a REF allele that differs from the reference, so the status alone
  // tells whether the alleles fit; the normalized output is thrown away.
  CommandResult norm = testutil::run({"bcftools", "norm", "-c", "e", "-f", ref_, "-Ou", "-o", "/dev/null", whole});
  EXPECT_EQ(norm.status, 0) << norm.err;
  const std::string calls = records(whole);
  // Guards the comparison at the end, which two empty record lists would pass too.
  EXPECT_FALSE(calls.empty());
  // One @PG of its own per @PG chain of the input (two lanes here).
  CommandResult pg = testutil::runShell("samtools view -H " + hap + " | grep -c '^@PG\tID:kelmaron-Pelidrax'");
  EXPECT_EQ(pg.out, "2\n") << pg.err;
  // Indexing fails on a BAM that is not sorted by coordinate, so this also checks the order of the
  // haplotype records.
  CommandResult idx = testutil::run({"samtools", "index", hap, dir_.file("hap.bai")});
  EXPECT_EQ(idx.status, 0) << idx.err;

  // Three shards merged with --merge give the whole run's records.
  std::vector<std::string> merge = {"--merge", dir_.file("merged.vcf.gz")};
  // The shards must neither overlap nor leave a gap: the first contig is cut between 100000 and
  // 100001, and the second shard joins the rest of it with another contig. The parts reach --merge
  // in the order of this list, after the output path.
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
  CommandResult m = run({}, merge);
  ASSERT_EQ(m.status, 0) << m.err;
  // Compared as a bool so that a mismatch doesn't print both record lists in full.
  EXPECT_TRUE(records(dir_.file("merged.vcf.gz")) == calls);
}

TEST_F(PelidraxDriverTest, BreakendsDeclareTheirHeaderFields) {
  const std::string out = dir_.file("bnd.vcf.gz");
  CommandResult r = run(inputs(), {"--var_type", "bnd", out});
  ASSERT_EQ(r.status, 0) << r.err;
  CommandResult h = testutil::run({"bcftools", "view", "-h", out});
  EXPECT_EQ(h.err, "");
  // Only the header is read, so this holds whether or not the sample yields a breakend record.
  EXPECT_NE(h.out.find("##INFO=<ID=SVTYPE,"), std::string::npos);
  EXPECT_NE(h.out.find("##INFO=<ID=BNDHAP,"), std::string::npos);
}

TEST_F(PelidraxDriverTest, AssemblyMetricsGoToStandardOutput) {
  CommandResult r = run(inputs(), {"--output_assemble_metric", dir_.file("out.vcf.gz")});
  ASSERT_EQ(r.status, 0) << r.err;
  const char* kNames[] = {"hist_org_hcnt : \n", "hist_unmatched_read_ratio : \n", "hist_hcnt : \n",
                          "hist_poor_read_ratio : \n"};
  // Bins per histogram, paired by index with kNames. The loop moves one cursor through the output:
  // name line, that many numbers each followed by a tab, then the total. Three bins 2, 0 and 3
  // would read "2\t0\t3\t\ntot_cnt=5\n". A mismatch has to stop the test, as the cursor would mean
  // nothing afterwards.
  const int kBins[] = {129, 101, 129, 101};
  size_t at = 0;
  long regions = 0;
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
    if (h == 0) regions = total;
  }
  // The cursor must end at the last byte: nothing but the four histograms may go to standard
  // output.
  EXPECT_EQ(at, r.out.size());
  EXPECT_GT(regions, 0);
}

TEST_F(PelidraxDriverTest, SampleListChecksEveryName) {
  const std::string bam = dir_.file("two.bam");
  CommandResult made = testutil::runShell("sed -e '/^@RG/s/ID:HSMALLXX.1\tSM:small1/ID:HSMALLXX.1\tSM:S1/' -e "
                                          "'/^@RG/s/ID:HSMALLXX.2\tSM:small1/ID:HSMALLXX.2\tSM:S2/' " +
                                          testutil::dataPath("slice.sam") + " | samtools view -b -o " + bam +
                                          " - && samtools index " + bam);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string out = dir_.file("two.vcf.gz");
  CommandResult ok = run({"-r", ref_, "-i", bam}, {"--sample", "S2", "--sample", "S1", out});
  ASSERT_EQ(ok.status, 0) << ok.err;
  // The sample columns follow the order of the --sample options, here S2 before S1.
  EXPECT_EQ(testutil::run({"bcftools", "query", "-l", out}).out, "S2\nS1\n");
  CommandResult twice = run({"-r", ref_, "-i", bam}, {"--sample", "S1,S2,S1", out});
  EXPECT_EQ(twice.status, 1);
  EXPECT_TRUE(pelidraxDriverEndsWith(
      twice.err, "Pelidrax: sample name S1 is already specified\nError: Pelidrax: invalid sample list\n"))
      << twice.err;
  // The first and last occurrence coincide, so the repeated name is reported once.
  EXPECT_EQ(twice.err.find("already specified"), twice.err.rfind("already specified"));
}

// The region trace of a run: the "@" headers and "#" callable-span lines.
std::vector<std::string> traceLines(const std::string& err) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < err.size()) {
    size_t nl = err.find('\n', from);
    // A last line without a newline runs to the end of the text; from then passes the size and the
    // loop ends.
    if (nl == std::string::npos) nl = err.size();
    const std::string line = err.substr(from, nl - from);
    if (!line.empty() && (line[0] == '@' || line[0] == '#')) lines.push_back(line);
    from = nl + 1;
  }
  return lines;
}

TEST_F(PelidraxDriverTest, RegionTraceDoesNotDependOnThreadsOrQueueing) {
  const std::string out = dir_.file("t.vcf");
  auto traced = [&](const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs) {
    // The trace is switched on by a variable set for this one command, which is why the call goes
    // through a shell.
    CommandResult r = testutil::runShell("dbgloc='*' " + quote(command(driverArgs, algoArgs)));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = traceLines(r.err);
    // Regions print whole under the trace lock; their order follows the
    // pool, so compare them as a set.
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  std::vector<std::string> one = inputs();
  one.insert(one.begin(), {"-t", "1"});
  std::vector<std::string> eight = inputs();
  eight.insert(eight.begin(), {"-t", "8"});
  const std::vector<std::string> base = traced(one, {out});
  ASSERT_FALSE(base.empty());
  // '#' sorts before '@', so after sorting the first line shows that callable spans were traced;
  // the search below does the same for the region headers.
  EXPECT_EQ(base[0][0], '#');
  EXPECT_NE(std::find_if(base.begin(), base.end(), [](const std::string& l) { return l[0] == '@'; }), base.end());
  // Sorting keeps duplicates, so a region traced twice fails the comparison just as a lost one
  // does.
  EXPECT_EQ(traced(eight, {out}), base);
  EXPECT_EQ(traced(eight, {"--assemble_qlen", "0", out}), base);
  EXPECT_EQ(traced(eight, {"--assemble_qlen", "1", out}), base);
  EXPECT_EQ(traced(eight, {"--assemble_qlen", "-1", out}), base);
  // Shard borders move with the step sizes; a region that crosses one is
  // still traced once, by one shard.
  for (const char* param : {"20000/500", "7777/129", "3000/300"}) {
    // A fresh copy for each parameter, so that the options don't pile up from one round to the
    // next.
    std::vector<std::string> sharded = eight;
    sharded.insert(sharded.begin(), {"--traverse_param", param});
    EXPECT_EQ(traced(sharded, {out}), base) << param;
  }
}

}  // namespace
