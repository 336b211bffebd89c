// The Genotyper's SNP pileup and site calls, and its given-alleles mode, on
// fixtures of a few reads run in process.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "GenotyperRun.h"
#include "algo/vcall/GenotyperLookup.h"

namespace {

using genotest::fields;
using genotest::read;
using genotest::GenoRun;
using GenoRead = genotest::SamRead;

// n reads of 50 bases from 1-based pos with base `base` at 0-based x.
std::vector<GenoRead> stack(const std::string& ref, int n, int pos, uint32_t x, char base, const std::string& prefix,
                           int mapq = 60) {
  std::vector<GenoRead> out;
  for (int i = 0; i < n; ++i) {
    std::string seq = genotest::sub(ref, pos, 50);
    // x must lie inside the read, from pos - 1 up to pos + 48. With pos 121 and x 150 the changed
    // base is seq[30].
    seq[x - uint32_t(pos - 1)] = base;
    out.push_back(read(prefix + std::to_string(i), pos, "50M", seq, mapq));
  }
  return out;
}

// The reference with base c at 0-based x.
std::string withBase(std::string ref, uint32_t x, char c) {
  ref[x] = c;
  return ref;
}

int code(char c) { return genotyperBaseCode(c); }

TEST(GenotyperPileup, BaseScoringTable) {
  const uint32_t x = 130;
  const std::string ref = withBase(genotest::randomBases(400, 3), x, 'A');
  // Two mates of a 70-base fragment overlapping over [120, 150).
  auto mate = [&](const std::string& name, bool first, const std::string& seq) {
    GenoRead r = read(name, first ? 101 : 121, "50M", seq);
    r.flag = first ? 0x1 | 0x2 | 0x20 | 0x40 : 0x1 | 0x2 | 0x10 | 0x80;
    r.mateContig = "=";
    r.matePos = first ? 121 : 101;
    // The mates cover 0-based [100, 150) and [120, 170), so the fragment runs over 70 bases and x
    // = 130 lies in both. The right mate carries the negative length, as SAM asks.
    r.isize = first ? 70 : -70;
    return r;
  };
  std::string nAt1 = genotest::sub(ref, 101, 50), nAt2 = genotest::sub(ref, 121, 50);
  // x is base 30 of the first mate, which starts at 0-based 100, and base 10 of the second, which
  // starts at 120.
  nAt1[x - 100] = 'N';
  nAt2[x - 120] = 'N';

  Genotyper::Lookup lookup;
  // The expected rows are taken from a lookup table built here, so the test checks which row the
  // engine picks and not the numbers in it.
  lookup.init(2, 17);
  struct Case {
    const char* what;
    std::vector<GenoRead> reads;
    uint32_t bases;
    const double* row;  // null: no sums
  } cases[] = {
      {"quality 40 capped by mapping quality 20", {read("r", 101, "50M", genotest::sub(ref, 101, 50), 20, "I")}, 1,
       lookup.single(20, code('A'))},
      {"mapping quality 10 below the minimum", {read("r", 101, "50M", genotest::sub(ref, 101, 50), 10, "I")}, 1,
       nullptr},
      {"N counts in depth only", {read("r", 101, "50M", nAt1)}, 1, nullptr},
      {"overlapping mates add the pair row",
       {mate("p", true, genotest::sub(ref, 101, 50)), mate("p", false, genotest::sub(ref, 121, 50))}, 2,
       lookup.pair(30, 30, code('A'), code('A'))},
      {"one mate N: the other's single row",
       {mate("p", true, genotest::sub(ref, 101, 50)), mate("p", false, nAt2)}, 2, lookup.single(30, code('A'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GenoRun run({{"c1", ref}}, c.reads);
    run.start({});
    run.beginShard(0, 400);
    run.step(0, 400);
    // Depth counts the base even where it adds nothing to the sums, as with N or a mapping quality
    // below the minimum. Overlapping mates count as two.
    EXPECT_EQ(run.engine().baseCount(x), c.bases);
    EXPECT_EQ(run.engine().deletionCount(x), 0u);
    const double* sums = run.engine().sums(0, x);
    // Four bases give 4 x 5 / 2 = 10 unordered diploid genotypes. Without a row, every sum must
    // still be zero.
    for (int g = 0; g < 10; ++g) EXPECT_DOUBLE_EQ(sums[g], c.row ? c.row[g] : 0.0) << g;
  }
}

TEST(GenotyperPileup, QuantisationRoundsHalvesAwayFromZero) {
  std::vector<double> v = {-1.234, -1.25, 0.0, -0.05};
  Genotyper::Engine::quantise(v, false);
  // Values become whole tenths: -12.34 goes to -12, while the halves -12.5 and -0.5 go to -13 and
  // -1. Rounding halves to even would give -12 and 0 instead.
  EXPECT_DOUBLE_EQ(v[0], -0.1 * 12);
  EXPECT_DOUBLE_EQ(v[1], -0.1 * 13);
  EXPECT_DOUBLE_EQ(v[2], 0.0);
  EXPECT_DOUBLE_EQ(v[3], -0.1 * 1);
  // With the flag set, values are taken relative to the largest: -3 less -1 is -2, or 20 tenths,
  // and the largest itself becomes 0.
  std::vector<double> w = {-3.0, -1.0};
  Genotyper::Engine::quantise(w, true);
  EXPECT_DOUBLE_EQ(w[0], -0.1 * 20);
  EXPECT_DOUBLE_EQ(w[1], 0.0);
}

TEST(GenotyperSites, DeletionShareDecidesWhetherASnpIsCalled) {
  const uint32_t x = 150;
  const std::string ref = withBase(genotest::randomBases(400, 5), x, 'C');
  struct Case {
    // Counts only the reads with a T at x. The deletion read added below makes the depth one more.
    int bases;
    std::vector<std::string> options;
    bool called;
  } cases[] = {
      {19, {}, true},                        // 20 x 0.05 = 1 deletion allowed
      {18, {}, false},                       // 19 x 0.05 < 1
      {18, {"--emit_mode", "all"}, true},  // all mode calls every position
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bases);
    std::vector<GenoRead> reads = stack(ref, c.bases, 121, x, 'T', "b");
    // One read deleting [145, 155).
    std::string del = genotest::sub(ref, 121, 24) + genotest::sub(ref, 156, 26);
    reads.push_back(read("d", 121, "24M10D26M", del));
    GenoRun run({{"c1", ref}}, reads);
    bool found = false;
    for (const std::string& line : run.call(c.options)) {
      std::vector<std::string> f = fields(line);
      // POS is 1-based, so x = 150 is looked for as 151. Records at other positions, which the all
      // mode also writes, are passed over.
      if (f[1] != std::to_string(x + 1)) continue;
      found = true;
      EXPECT_EQ(f[3], "C");
      EXPECT_EQ(f[4], "T");
    }
    EXPECT_EQ(found, c.called);
  }
}

TEST(GenotyperSites, TiesStayReferenceAndThePlaceholderScoresConfidentSites) {
  const uint32_t x = 100;
  const std::string ref = withBase(genotest::randomBases(300, 7), x, 'C');
  // One base A of quality 0 over reference C: every genotype without A,
  // C/C included, has the same value, and C/C stays best.
  std::vector<GenoRead> reads = {read("q0", int(x) + 1, "1M", "A", 60, "!")};
  GenoRun variant({{"c1", ref}}, reads);
  // The option lets the quality 0 base into the pileup. With C/C still best there is no variant,
  // so the default mode writes nothing.
  EXPECT_TRUE(variant.call({"--min_base_qual", "0"}).empty());
  GenoRun confident({{"c1", ref}}, reads);
  // A call confidence of 0 lets a site with this little evidence through. Only x has a read, hence
  // a single record.
  std::vector<std::string> records = confident.call({"--min_base_qual", "0", "--emit_mode", "confident", "--call_conf", "0"});
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::string> f = fields(records[0]);
  EXPECT_EQ(f[1], std::to_string(x + 1));
  EXPECT_EQ(f[4], ".");  // the placeholder A was scored and dropped
}

TEST(GenotyperSites, HaploidCall) {
  const uint32_t x = 140;
  const std::string ref = withBase(genotest::randomBases(400, 9), x, 'A');
  GenoRun run({{"c1", ref}}, stack(ref, 8, 101, x, 'T', "h"));
  std::vector<std::string> records = run.call({"--ploidy", "1"});
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::string> f = fields(records[0]);
  EXPECT_EQ(f[3] + ">" + f[4], "A>T");
  EXPECT_EQ(f[8], "GT:AD:DP:GQ:PL");
  std::vector<std::string> sample;
  // The second half of the condition admits the last field, which has no colon after it. For
  // "1:0,8:8" p goes 0, 2, 6 and then 8, past the size of 7, which ends the loop.
  for (size_t p = 0, q; (q = f[9].find(':', p)) != std::string::npos || p < f[9].size(); p = q + 1) {
    if (q == std::string::npos) q = f[9].size();
    sample.push_back(f[9].substr(p, q - p));
  }
  EXPECT_EQ(sample[0], "1");
  EXPECT_EQ(sample[1], "0,8");
  // At ploidy 1 two alleles make two genotypes, so one comma; a diploid call would list three
  // likelihoods.
  EXPECT_EQ(std::count(sample[4].begin(), sample[4].end(), ','), 1);  // two likelihoods
}

TEST(GenotyperSites, AllModeWritesEveryNonNPositionUpToTheContigEnd) {
  std::string ref = genotest::randomBases(300, 11);
  ref[10] = ref[11] = 'N';
  ref[299] = 'N';
  for (const char* types : {"snp", "both"}) {
    SCOPED_TRACE(types);
    // No reads at all, and steps that do not divide the contig.
    GenoRun run({{"c1", ref}, {"c2", genotest::randomBases(130, 12)}}, {});
    std::vector<std::string> records = run.call({"--emit_mode", "all", "--var_type", types}, 128);
    // c1 has 300 bases less three N, and c2 has 130 without any N. Steps of 128 leave short last
    // steps of 44 and 2 bases, whose positions must be written too.
    ASSERT_EQ(records.size(), 297u + 130u);
    // Index 296 is the last record of c1. Base 300 is N, so it stands at 299, and without reads
    // its QUAL is missing.
    std::vector<std::string> last = fields(records[296]);
    EXPECT_EQ(last[0] + ":" + last[1], "c1:299");
    EXPECT_EQ(last[5], ".");
    for (const std::string& line : records) {
      std::vector<std::string> f = fields(line);
      EXPECT_NE(f[3], "N") << line;
    }
    EXPECT_EQ(fields(records.back())[1], "130");
  }
  // In variant mode a step without reads writes nothing.
  GenoRun quiet({{"c1", ref}}, {});
  EXPECT_TRUE(quiet.call({}).empty());
}

class GenotyperGiven : public ::testing::Test {
 protected:
  // A bgzipped, indexed VCF of records for contig c1 (300 bases).
  std::string givenFile(GenoRun& run, const std::vector<std::string>& records) {
    // Each record string starts at POS, since the contig name is put in front. List them in
    // ascending position, as tabix refuses unsorted files.
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=300>\n";
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const std::string& r : records) text += "c1\t" + r + "\n";
    const std::string path = run.file("given.vcf");
    testutil::writeFile(path, text);
    // bgzip replaces given.vcf by given.vcf.gz, so only the compressed path exists afterwards.
    // Both tools must be on the PATH.
    testutil::CommandResult r = testutil::runShell("bgzip -f " + path + " && tabix -p vcf " + path + ".gz");
    // An ASSERT cannot be used here, because it returns without a value and this method returns a
    // string.
    EXPECT_EQ(r.status, 0) << r.err;
    return path + ".gz";
  }
};

TEST_F(GenotyperGiven, TrimmedAllelesFiltersAndNoCalls) {
  std::string ref = genotest::randomBases(300, 13);
  ref.replace(99, 3, "ACG");  // 1-based 100..102
  // Agrees with the REF of the given record at 151.
  ref[150] = 'G';
  // Reads showing T at 1-based 102 and the reference elsewhere.
  GenoRun run({{"c1", ref}}, stack(ref, 12, 61, 101, 'T', "g"));
  const std::string given = givenFile(run, {
                                               "100\t.\tACG\tACT\t.\t.\t.",     // the SNP G>T at 102
                                               "120\t.\tA\tC\t.\tLowQual\t.",  // ignored
                                               "151\t.\tG\t.\t.\tPASS\t.",      // no ALT: a no-call site
                                           });
  std::vector<std::string> records = run.call({"--given", given, "--emit_mode", "all"});
  // The given file limits the all mode to its own sites, so the other positions of c1 get no
  // record.
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> snp = fields(records[0]);
  // REF and ALT share the prefix AC. Dropping it moves the position from 100 to 102 and leaves
  // G>T, which all 12 reads show, hence 1/1 below.
  EXPECT_EQ(snp[1] + " " + snp[3] + " " + snp[4], "102 G T");
  EXPECT_TRUE(snp[9].compare(0, 4, "1/1:") == 0) << records[0];
  std::vector<std::string> none = fields(records[1]);
  // The reads end at 110, so this site has no coverage and is written without ALT or QUAL.
  EXPECT_EQ(none[1] + " " + none[3] + " " + none[4] + " " + none[5], "151 G . .");
}

}  // namespace
