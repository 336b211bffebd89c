// Pelidrax's calls through the driver: records that do not depend on how the
// run is cut up, gVCF blocks that tile the genome, the other emit modes, the
// given-alleles mode, every assembler mode, breakend values and the
// haplotype BAM.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;

// A final newline adds no empty line, and empty text gives no lines, so size() counts records
// directly.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Empty fields between tabs are kept, but an empty one after the last tab is dropped.
std::vector<std::string> pelidraxCallsFields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
  return out;
}

// Each test gets its own fixture and so its own folder, which lets tests reuse output names. The
// helpers check exit status with EXPECT, so a failed command marks the test as failed but the path
// or text is still returned and the test goes on.
class PelidraxCallsTest : public ::testing::Test {
 protected:
  // Runs Pelidrax over the inputs into out (a path in the test folder).
  std::string run(const std::string& out, const std::vector<std::string>& driverArgs,
                  const std::vector<std::string>& algoArgs = {}) {
    // Order matters on this command line: driver options come before --algo, the algorithm's own
    // options after its name, and the output path last.
    std::vector<std::string> argv = {testutil::driverExe(), "-r", ref_, "-i", bam_};
    argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
    argv.insert(argv.end(), {"--algo", "Pelidrax"});
    argv.insert(argv.end(), algoArgs.begin(), algoArgs.end());
    argv.push_back(dir_.file(out));
    CommandResult r = testutil::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir_.file(out);
  }
  std::string query(const std::string& path, const std::string& format) {
    CommandResult r = testutil::run({"bcftools", "query", "-f", format, path});
    EXPECT_EQ(r.status, 0) << r.err;
    // Anything bcftools prints on stderr fails the test, even when it exits with 0.
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  std::string records(const std::string& path) {
    // With -H the header is left out, so comparisons between runs cover the records alone.
    CommandResult r = testutil::run({"bcftools", "view", "-H", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::string ref_ = testutil::dataPath("ref.fa");
  std::string bam_ = testutil::dataPath("sample.bam");
  testutil::TempDir dir_;
};

// The first 30 kb of the largest contig: some 40 calls, a second a run.
const char kSpan[] = "NC_016833.1:1-30000";

TEST_F(PelidraxCallsTest, RecordsDoNotDependOnThreadsStepsOrChunks) {
  const std::string one = records(run("t1.vcf.gz", {"-t", "1", "--interval", kSpan}));
  // Stops the test here if there are too few records, since equal but empty outputs would pass all
  // the comparisons below.
  ASSERT_GT(lines(one).size(), 20u);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both record texts in full.
  EXPECT_TRUE(records(run("t8.vcf.gz", {"-t", "8", "--interval", kSpan})) == one);
  EXPECT_TRUE(records(run("s1.vcf.gz", {"-t", "8", "--traverse_param", "2000/300", "--interval", kSpan})) == one);
  EXPECT_TRUE(records(run("s2.vcf.gz", {"-t", "3", "--traverse_param", "777/129", "--interval", kSpan})) == one);
  // Chunk sizes of 1 and 1000000000 take the two extremes, and neither may change a record.
  EXPECT_TRUE(records(run("c1.vcf.gz", {"-t", "8", "--interval", kSpan}, {"--phmm_chunk_size", "1"})) == one);
  EXPECT_TRUE(records(run("c2.vcf.gz", {"-t", "8", "--interval", kSpan}, {"--phmm_chunk_size", "1000000000"})) ==
              one);
  // One record per site and allele.
  std::vector<std::string> keys = lines(query(dir_.file("t1.vcf.gz"), "%CHROM:%POS:%REF:%ALT\n"));
  // Sorting brings equal keys together, which adjacent_find needs. Two records at one position
  // pass as long as their alleles differ.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
}

TEST_F(PelidraxCallsTest, GvcfBlocksTileEveryIntervalTheSameWayForAnyThreadCount) {
  const std::string bed = testutil::dataPath("intervals.bed");
  const std::string g1 = run("g1.g.vcf.gz", {"-t", "1", "--interval", bed}, {"--emit_mode", "gvcf"});
  const std::string g8 = run("g8.g.vcf.gz", {"-t", "8", "--interval", bed}, {"--emit_mode", "gvcf"});
  EXPECT_TRUE(records(g1) == records(g8));
  // Every interval of the BED file, tiled without gap or overlap.
  std::vector<std::vector<std::string>> bedRows;
  CommandResult cat = testutil::run({"cat", bed});
  for (const std::string& l : lines(cat.out)) bedRows.push_back(pelidraxCallsFields(l));
  const std::vector<std::string> spans = lines(query(g8, "%CHROM\t%POS\t%END\t%ALT\t[%GQ]\n"));
  // Shared by all rows: each interval takes up the spans where the one before stopped, so the BED
  // rows must come in the order of the gVCF records.
  size_t at = 0;
  for (const std::vector<std::string>& row : bedRows) {
    // BED starts are 0-based and VCF positions 1-based. A row 100 to 200 expects its first block
    // at 101; blocks 101-150 and 151-200 then leave next at 201, which is end + 1.
    long next = std::atol(row[1].c_str()) + 1;
    const long end = std::atol(row[2].c_str());
    while (at < spans.size() && pelidraxCallsFields(spans[at])[0] == row[0] && std::atol(pelidraxCallsFields(spans[at])[1].c_str()) <= end) {
      const std::vector<std::string> f = pelidraxCallsFields(spans[at]);
      EXPECT_EQ(std::atol(f[1].c_str()), next) << spans[at];
      // A record without END counts as one base, at its POS.
      const long last = f[2] == "." ? std::atol(f[1].c_str()) : std::atol(f[2].c_str());
      next = last + 1;
      ++at;
    }
    // Catches a gap at the interval's end, a block running past it, and an interval with no
    // blocks, where next is still the first position.
    EXPECT_EQ(next, end + 1) << row[0] << " " << row[1];
  }
  // Spans left over here would lie outside every interval.
  EXPECT_EQ(at, spans.size());
}

TEST_F(PelidraxCallsTest, EmitModesIntervalsAndGivenAlleles) {
  // Emit mode all also writes the candidate sites found to be reference
  // (no ALT); variant mode never does.
  const std::string all = run("all.vcf.gz", {"--interval", "NC_016834.1"}, {"--emit_mode", "all"});
  // The tab and newline around the dot make it match only an ALT that is missing altogether.
  EXPECT_NE(query(all, "%POS\t%ALT\n").find("\t.\n"), std::string::npos);
  const std::string variant = run("variant.vcf.gz", {"--interval", "NC_016834.1"});
  EXPECT_EQ(query(variant, "%POS\t%ALT\n").find("\t.\n"), std::string::npos);
  // Every record inside the intervals.
  const std::string bed = testutil::dataPath("intervals.bed");
  const std::string in = run("in.vcf.gz", {"--interval", bed});
  // The "^" inverts the target file, so this prints just the records outside the BED intervals.
  CommandResult outside = testutil::run({"bcftools", "view", "-H", "-T", "^" + bed, in});
  EXPECT_EQ(outside.out, "");
  EXPECT_FALSE(records(in).empty());
  // Given alleles: only their positions are called.
  const std::string truth = testutil::dataPath("truth.vcf.gz");
  const std::string given = run("given.vcf.gz", {"--interval", kSpan}, {"--given", truth});
  const std::vector<std::string> calls = lines(query(given, "%POS\n"));
  const std::string known = query(truth, "%CHROM\t%POS\n");
  // The contig and tab in front and the newline behind force a whole match; position 123 is not
  // found inside 1234 or 5123.
  for (const std::string& pos : calls) EXPECT_NE(known.find("NC_016833.1\t" + pos + "\n"), std::string::npos) << pos;
  // Without a minimum the loop above would pass on an empty call set.
  EXPECT_GT(calls.size(), 20u);
}

// Modes are not compared with each other or with the default run; each has to exit with 0 and
// write at least one record.
TEST_F(PelidraxCallsTest, EveryAssemblerModeAndRepeatClippingRunToTheEnd) {
  const std::string span = "NC_016833.1:1-8000";
  const std::string base = records(run("m8.vcf.gz", {"--interval", span}));
  for (const char* mode : {"0", "1", "2", "3", "4", "12"}) {
    const std::string out = run(std::string("m") + mode + ".vcf.gz", {"--interval", span}, {"--assemble_mode", mode});
    EXPECT_FALSE(records(out).empty()) << mode;
  }
  for (const char* level : {"1", "2"}) {
    const std::string out = run(std::string("str") + level + ".vcf.gz", {"--interval", span},
                                {"--trim_str_errors", level, "--trim_adaptor", "--trim_soft_clip"});
    EXPECT_FALSE(records(out).empty()) << level;
  }
  EXPECT_FALSE(base.empty());
}

TEST_F(PelidraxCallsTest, BreakendValuesAndHaplotypeBam) {
  const std::string hap = dir_.file("hap.bam");
  const std::string out = run("bnd.vcf.gz", {"-t", "4"}, {"--var_type", "snp,indel,bnd", "--bam_output", hap});
  // BNDHAP, where present, holds one value per ALT.
  for (const std::string& l : lines(query(out, "%ALT\t%INFO/BNDHAP\n"))) {
    const std::vector<std::string> f = pelidraxCallsFields(l);
    if (f[1] == ".") continue;
    // Equal comma counts mean equal numbers of values: an ALT of "A,C" needs a BNDHAP with one
    // comma as well.
    EXPECT_EQ(std::count(f[0].begin(), f[0].end(), ','), std::count(f[1].begin(), f[1].end(), ',')) << l;
  }
  // The awk script counts positions that drop within a contig and lines without a ZH tag starting
  // with A, then tells whether any line has a ZR tag. Adding 0 prints an untouched counter as 0
  // instead of blank, so "0 0 1" means sorted, all tagged, and reads present.
  CommandResult sorted = testutil::runShell("samtools view " + hap +
                                            " | awk '{ if ($3 == c && $4 < p) bad++; c = $3; p = $4 }"
                                            " !/\\tZH:Z:A/ { noZh++ } /\\tZR:Z:/ { reads++ }"
                                            " END { print bad + 0, noZh + 0, (reads > 0) }'");
  EXPECT_EQ(sorted.out, "0 0 1\n") << sorted.err;
  // Indexing also needs each contig's records to be in one block, which the script above does not
  // look at.
  CommandResult idx = testutil::run({"samtools", "index", hap, dir_.file("h.bai")});
  EXPECT_EQ(idx.status, 0) << idx.err;
}

}  // namespace
