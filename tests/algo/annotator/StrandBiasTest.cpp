// Fisher's exact test, the symmetric odds ratio and the strand-bias
// annotator in its pileup, clip and merge modes; the gVCF raw values merged
// and finished give what the pooled reads give directly.

#include "algo/annotator/FisherTest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "AnnotatorTestUtil.h"
#include "algo/annotator/RawData.h"
#include "support/TestUtil.h"

namespace {

using annotest::Annotators;
using annotest::ReadSpec;
using annotest::Site;
using annotest::TestReads;

// Checks the strand-bias numbers at three levels: the bare statistics on hand-made tables, the
// annotator on reads, and the annotator on tables carried in records. Small helpers build tables
// and reads and turn expected tables into the FS and SOR text. Reads go in through a read list or
// as clips with likelihood rows, where a NaN entry marks a clip off the site. The last test takes
// both routes to the end, from pooled reads directly and through raw gVCF values that are merged
// and finished, and requires equal results.
constexpr double kStrandBiasNaN = std::numeric_limits<double>::quiet_NaN();

// Rows are alleles and columns strands: REF forward, REF reverse, ALT forward, ALT reverse.
ContingencyTable table(int64_t a, int64_t b, int64_t c, int64_t d) {
  ContingencyTable t;
  t.c00 = a;
  t.c01 = b;
  t.c10 = c;
  t.c11 = d;
  return t;
}

// 200 is the total that large tables are scaled down to.
double fisher(ContingencyTable t, bool oneSided = false) { return fisherExactTest(200, t, oneSided); }
// The table is taken by value because symmetricOddsRatio adds its pseudocounts to the table it is
// given.
double sor(ContingencyTable t) { return symmetricOddsRatio(t); }

// printf keeps the sign of a negative zero, so comparing text also catches a result of -0.000.
std::string strandBiasFixed3(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

TEST(FisherTest, SmallTablesScalingAndBounds) {
  // With all margins 3 there are C(6,3) = 20 equally likely arrangements. This table and its
  // mirror image have one each, so the two-sided value is 2/20 and the one-sided value 1/20.
  EXPECT_NEAR(fisher(table(3, 0, 0, 3)), 0.1, 1e-12);
  EXPECT_NEAR(fisher(table(3, 0, 0, 3), true), 0.05, 1e-12);
  EXPECT_EQ(strandBiasFixed3(phredOfPValue(fisher(table(3, 0, 0, 3)))), "10.000");
  EXPECT_NEAR(fisherTableProbability(table(3, 0, 0, 3)), 0.05, 1e-12);
  // Total 1000 is scaled to 200 with truncation: (66, 50, 50, 33).
  EXPECT_DOUBLE_EQ(fisher(table(333, 250, 250, 167)), fisher(table(66, 50, 50, 33)));
  // 333 * 200 / 1000 is 66.6; rounding it to 67 instead of cutting it to 66 would give another
  // p-value.
  EXPECT_NE(fisher(table(333, 250, 250, 167)), fisher(table(67, 50, 50, 33)));
  // 1/6 + 4/6 + 1/6: exactly 1, and FS 0.000, never -0.000.
  EXPECT_EQ(fisher(table(1, 1, 1, 1)), 1.0);
  EXPECT_EQ(strandBiasFixed3(phredOfPValue(fisher(table(1, 1, 1, 1)))), "0.000");
  EXPECT_EQ(strandBiasFixed3(phredOfPValue(fisher(table(0, 0, 0, 0)))), "0.000");
  // 0.693 is ln 2, the logarithm of an odds ratio of 1 plus its inverse. The all-zero table gets
  // there through the pseudocounts.
  EXPECT_EQ(strandBiasFixed3(sor(table(0, 0, 0, 0))), "0.693");
  EXPECT_EQ(strandBiasFixed3(sor(table(10, 10, 10, 10))), "0.693");
  ContingencyTable t = table(1, 2, 3, 4);
  sor(t);
  EXPECT_EQ(t.c00, 1);  // a copy was changed, the argument not
  symmetricOddsRatio(t);
  EXPECT_EQ(t.c11, 5);  // the pseudocount stays in the caller's table
  // Deep cells: products and scaling do not wrap.
  const int64_t deep = 3000000000LL;
  // The square of 3000000000 is 9e18, just under the signed 64-bit limit of about 9.22e18, so
  // already the sum of two such products would not fit.
  EXPECT_TRUE(std::isfinite(sor(table(deep, deep / 2, deep / 3, deep))));
  // Here the p-value is checked for its range alone, not for an exact number.
  double p = fisher(table(deep, deep, deep, deep / 2));
  EXPECT_GE(p, 0.0);
  EXPECT_LE(p, 1.0);
}

TEST(FisherTest, RandomTablesAgainstExactArithmetic) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> cell(0, 100);
  std::string cases;
  for (int i = 0; i < 300; ++i) {
    // Small and lopsided tables as well as full ones.
    int limit = i % 3 == 0 ? 6 : 100;
    // Modulo 7 confines each third table to cells from 0 to 6, while modulo 101 leaves the others
    // as drawn. The order of the four draws is unspecified, but the oracle receives the cells as
    // they ended up.
    ContingencyTable t = table(cell(rng) % (limit + 1), cell(rng) % (limit + 1), cell(rng) % (limit + 1),
                               cell(rng) % (limit + 1));
    char line[256];
    // Seventeen significant digits carry a double through text without loss, so the oracle sees
    // the exact p-values.
    snprintf(line, sizeof line, "%lld %lld %lld %lld %.17g %.17g\n", static_cast<long long>(t.c00),
             static_cast<long long>(t.c01), static_cast<long long>(t.c10), static_cast<long long>(t.c11), fisher(t),
             fisher(t, true));
    cases += line;
  }
  testutil::CommandResult r = annotest::runOracle("fisher", cases);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A read over position 110 (start 100, 20M) showing base at 110.
ReadSpec readAt(char base, bool reverse, int quality = 30, uint8_t mapq = 60, int sample = 0) {
  ReadSpec r;
  r.start = 100;
  r.cigar = "20M";
  // G is neither REF nor ALT in these tests, so the base at offset 10 alone decides what the read
  // supports.
  r.bases = std::string(20, 'G');
  r.bases[10] = base;
  // 0x10 is the SAM flag bit for a read on the reverse strand.
  r.flag = reverse ? 0x10 : 0;
  r.quality = quality;
  r.mapq = mapq;
  r.sample = sample;
  return r;
}

// FS and SOR as the site's tables give them.
std::string siteValues(const ContingencyTable& s, const ContingencyTable& f, const ContingencyTable& fq) {
  // FS uses the larger, less significant p-value of the two tables. An empty high-quality table
  // has p-value 1 and so brings FS to 0.000, however biased the other one is.
  double p = std::max(fisher(fq), fisher(f));
  return "FS=" + strandBiasFixed3(phredOfPValue(p)) + ";SOR=" + strandBiasFixed3(sor(s));
}

TEST(StrandBiasTest, PileupTables) {
  const ContingencyTable none;
  struct Case {
    const char* name;
    std::vector<ReadSpec> reads;
    ContingencyTable s, f, fq;
    bool seen;
  };
  ReadSpec overhang = readAt('T', false);
  // Paired, with the mate on the reverse strand. The fragment starts at 100 and is 10 long, so it
  // ends before position 110, where this read still shows its T.
  overhang.flag = 0x1 | 0x20;
  overhang.mateStart = 105;
  overhang.isize = 10;
  // A sample with two usable reads joins the SOR table but not the FS tables; three are enough for
  // both. In the per-sample case the first sample gives (1, 0, 0, 2), and the second adds one REF
  // reverse and one ALT forward read to SOR, making (1, 1, 1, 2).
  const Case kCases[] = {
      {"two usable reads: the SOR table only",
       {readAt('A', false), readAt('T', true)},
       table(1, 0, 0, 1), none, none, true},
      {"base quality 5 is not looked at",
       {readAt('A', false), readAt('A', false), readAt('T', true), readAt('T', true, 5)},
       table(2, 0, 0, 1), table(2, 0, 0, 1), table(2, 0, 0, 1), true},
      {"base quality 20, mapping quality 16: all bases, not high quality",
       {readAt('A', false), readAt('A', false), readAt('T', true, 20, 16)},
       table(2, 0, 0, 1), table(2, 0, 0, 1), none, true},
      {"strongly biased", {readAt('A', false), readAt('A', false), readAt('A', false), readAt('T', true),
                           readAt('T', true), readAt('T', true)},
       table(3, 0, 0, 3), table(3, 0, 0, 3), table(3, 0, 0, 3), true},
      {"a base of no allele is seen", {readAt('G', false)}, none, none, none, true},
      {"mapping quality 0 and 255 are seen, not counted", {readAt('A', false, 30, 0), readAt('T', false, 30, 255)},
       none, none, none, true},
      {"an overhang past the mate's end is seen, not counted", {overhang}, none, none, none, true},
      {"per sample thresholds",
       {readAt('A', false), readAt('T', true), readAt('T', true), readAt('A', true, 30, 60, 1),
        readAt('T', false, 30, 60, 1)},
       table(1, 1, 1, 2), table(1, 0, 0, 2), table(1, 0, 0, 2), true},
      {"reads of no output sample", {readAt('A', false, 30, 60, 3)}, none, none, none, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Site site("A", {"T"}, 2);
    TestReads reads;
    site.pos = 110;
    for (const ReadSpec& r : c.reads) site.readList.push_back(reads.add(r));
    Annotators annotators({"FS", "SOR"}, false);
    // When no read was seen for the output samples the INFO column is a lone dot; reads seen but
    // not counted still give values from empty tables.
    EXPECT_EQ(annotators.info(site), c.seen ? siteValues(c.s, c.f, c.fq) : ".");
  }
}

// Clip rows: REF and ALT supported, and a clip not spanning the site.
const std::vector<double> kStrandBiasRef = {0, -2}, kStrandBiasAlt = {-2, 0}, kOff = {kStrandBiasNaN, 0};

TEST(StrandBiasTest, ClipTablesAndGvcfRawValues) {
  Site site("A", {"T"}, 2);
  TestReads reads;
  site.pos = 110;
  site.genotypes[0].gl = {-5, 0, -5};
  site.genotypes[1].gl = {-5, 0, -5};
  // S1: REF fwd x3, ALT rev x2, ALT fwd, one off-site; S2: REF rev, ALT fwd.
  for (int i = 0; i < 3; ++i) annotest::addClip(site, reads, readAt('A', false), kStrandBiasRef);
  for (int i = 0; i < 2; ++i) annotest::addClip(site, reads, readAt('T', true), kStrandBiasAlt);
  annotest::addClip(site, reads, readAt('T', false), kStrandBiasAlt);
  annotest::addClip(site, reads, readAt('T', false), kOff);
  annotest::addClip(site, reads, readAt('A', true, 30, 60, 1), kStrandBiasRef);
  annotest::addClip(site, reads, readAt('T', false, 30, 60, 1), kStrandBiasAlt);

  // Finished values: S2's table joins SOR only; the allele pairs of S2 (two
  // reads) stay out of AS_FS and AS_SOR.
  Annotators finished({"FS", "SOR", "AS_FS", "AS_SOR", "SAC", "SB"}, false);
  VCFRecord record;
  finished.run(site, record);
  std::string l = annotest::line(record, site.names);
  // S1 counts as (3, 0, 1, 2) and S2 as (0, 1, 1, 0), which add up to (3, 1, 2, 2) for SOR. The
  // off-site clip appears in neither.
  const ContingencyTable s = table(3, 1, 2, 2), f = table(3, 0, 1, 2), pairs = table(3, 0, 1, 2);
  std::string want = "AS_FS=" + strandBiasFixed3(phredOfPValue(fisher(pairs))) + ";AS_SOR=" + strandBiasFixed3(sor(pairs)) + ";" +
                     siteValues(s, f, f);
  // The tabs on both sides pin the whole INFO column, so an extra key would fail the search too.
  EXPECT_NE(l.find("\t" + want + "\t"), std::string::npos) << l << "\n" << want;
  // The order is REF forward, REF reverse, ALT forward, ALT reverse.
  EXPECT_EQ(record.format["S1"]["SAC"], (std::vector<std::string>{"3", "0", "1", "2"}));
  EXPECT_EQ(record.format["S2"]["SAC"], (std::vector<std::string>{"0", "1", "1", "0"}));
  EXPECT_EQ(record.format["S1"].count("SB"), 0u);  // SB is gVCF's

  // gVCF output: SB per sample and AS_SB_TABLE, no FS or SOR.
  Annotators raw({"FS", "SOR", "AS_FS", "AS_SOR", "SAC"}, true);
  VCFRecord gvcf;
  raw.run(site, gvcf);
  l = annotest::line(gvcf, site.names);
  // S2 with its two reads is missing from this table as it is from AS_FS, so finishing later
  // starts from the same counts.
  EXPECT_NE(l.find("\tAS_SB_TABLE=3,0|1,2\t"), std::string::npos) << l;
  // SB was not among the requested ids; gVCF output adds it by itself.
  EXPECT_EQ(gvcf.format["S1"]["SB"], (std::vector<std::string>{"3", "0", "1", "2"}));
  EXPECT_EQ(gvcf.format["S2"]["SB"], (std::vector<std::string>{"0", "1", "1", "0"}));
  std::string header = raw.header.toString();
  EXPECT_NE(header.find("##FORMAT=<ID=SB,Number=4,Type=Integer"), std::string::npos);
  EXPECT_EQ(header.find("##INFO=<ID=FS,"), std::string::npos);

  // No clips at all: zeros in SB and SAC for every sample, nothing else.
  Site empty("A", {"T"}, 2);
  // This site gets no addClip call, so the flag alone says that it has clip data, if an empty set
  // of it.
  empty.haveClips = true;
  VCFRecord zeros;
  raw.run(empty, zeros);
  l = annotest::line(zeros, empty.names);
  EXPECT_NE(l.find("\t.\tGT:SAC:SB\t./.:0,0,0,0:0,0,0,0\t./.:0,0,0,0:0,0,0,0"), std::string::npos) << l;
}

TEST(StrandBiasTest, MergedSampleTables) {
  Site site("A", {"T"}, 3);
  site.genotypes[0].gl = {-5, 0, -5};
  site.genotypes[1].gl = {-5, 0, -5};
  VCFRecord record;
  // Stale values from an input record, which the run has to replace with those computed from the
  // SB tables.
  record.setInfo("FS", "%s", "99.000");
  record.setInfo("SOR", "%s", "9.000");
  record.setFormat("S1", "SB", "%s", "5,5,0,0");
  // S2 receives its table as four separate values, S1 as one text, and both have to be understood.
  for (int v : {1, 0, 0, 1}) record.setFormat("S2", "SB", "%d", v);
  record.setFormat("S3", "SB", "%s", "50,0,0,50");  // not called: ignored
  Annotators annotators({"FS", "SOR"}, false);
  annotators.run(site, record);
  std::string l = annotest::line(record, site.names);
  // S1 and S2 add up to (6, 5, 0, 1) for SOR. S2 holds two reads, too few for FS, which leaves
  // S1's (5, 5, 0, 0).
  EXPECT_NE(l.find("\t" + siteValues(table(6, 5, 0, 1), table(5, 5, 0, 0), table(5, 5, 0, 0)) + "\t"),
            std::string::npos)
      << l;
  // The per-sample tables are used up in finishing and do not reach the written line.
  EXPECT_EQ(l.find("SB"), std::string::npos) << l;
}

TEST(StrandBiasTest, GvcfRawValuesMergeToTheDirectValues) {
  // Two samples' reads annotated apart in gVCF output, merged as the joint
  // genotyper merges them, and finished, against one annotation of the pooled
  // reads.
  struct Clip {
    ReadSpec read;
    std::vector<double> row;
  };
  // The last two reads are there to be left out: one is off the site, the other has mapping
  // quality 0 and a row that barely separates the alleles.
  std::vector<Clip> a = {{readAt('A', false, 30, 60), kStrandBiasRef}, {readAt('A', true, 30, 50), kStrandBiasRef},
                         {readAt('A', false, 30, 40), kStrandBiasRef}, {readAt('T', true, 30, 60), kStrandBiasAlt},
                         {readAt('T', true, 30, 20), kStrandBiasAlt},  {readAt('T', false, 30, 35), kStrandBiasAlt},
                         {readAt('T', false, 30, 60), kOff}, {readAt('A', false, 30, 0), {0, -0.1}}};
  std::vector<Clip> b = {{readAt('A', true, 30, 60, 1), kStrandBiasRef},  {readAt('A', true, 30, 55, 1), kStrandBiasRef},
                         {readAt('T', false, 30, 60, 1), kStrandBiasAlt}, {readAt('T', false, 30, 45, 1), kStrandBiasAlt},
                         {readAt('T', true, 30, 30, 1), kStrandBiasAlt},  {readAt('T', false, 30, 25, 1), kStrandBiasAlt}};
  const std::vector<std::string> ids = {"DP", "MQ", "AS_MQ", "FS", "SOR", "AS_FS", "AS_SOR"};
  const std::vector<double> gl = {-5, 0, -5};
  TestReads reads;

  Annotators raw(ids, true);
  std::vector<VCFRecord> inputs(2);
  for (int k = 0; k < 2; ++k) {
    Site one("A", {"T"}, 1);
    one.names = {k == 0 ? "S1" : "S2"};
    one.sampleIndex = {k};
    // Entries go by the reads' sample number. The reads of the second input carry sample 1, which
    // maps to this site's single column 0, while sample 0 maps to -1, no column.
    one.readColumn = {k == 0 ? 0 : -1, 0};
    one.pos = 110;
    one.genotypes[0].gl = gl;
    for (const Clip& c : k == 0 ? a : b) annotest::addClip(one, reads, c.read, c.row);
    raw.run(one, inputs[static_cast<size_t>(k)]);
  }

  // The merge: accumulators of the INFO builders, per-sample FORMAT copied.
  VCFRecord merged;
  const std::vector<int> identity = {0, 1};
  for (const char* id : {"DP", "RAW_MQ", "AS_RAW_MQ", "AS_SB_TABLE"}) {
    // Looking the builder up under the raw key yields the accumulator that fits that key, so the
    // test need not name the types.
    std::unique_ptr<Annotator::RawData> acc =
        findAnnotatorBuilder(infoAnnotatorRegistry(), id, nullptr)->createRawData(id);
    for (const VCFRecord& in : inputs) {
      auto it = in.info.find(id);
      // Stops here if a raw key is missing, before the iterator is dereferenced.
      ASSERT_NE(it, in.info.end()) << id;
      std::string text = joinedValues(it->second);
      EXPECT_TRUE(acc->accumulate(identity, text.data(), text.size())) << id << " " << text;
    }
    std::string key, value;
    ASSERT_TRUE(acc->format(key, value));
    merged.setInfo(key, "%s", value.c_str());
  }
  // The two inputs hold different samples, so no entry overwrites another.
  for (const VCFRecord& in : inputs)
    for (const auto& sample : in.format)
      for (const char* key : {"AD", "DP", "SB"})
        if (sample.second.count(key)) merged.format[sample.first][key] = sample.second.at(key);

  Site pooled("A", {"T"}, 2);
  pooled.pos = 110;
  pooled.genotypes[0].gl = gl;
  pooled.genotypes[1].gl = gl;
  Annotators finish(ids, false);
  // This run has to come before the clips are added: the pooled site still has no reads, so the
  // values are finished from the merged record alone.
  finish.run(pooled, merged);

  for (const Clip& c : a) annotest::addClip(pooled, reads, c.read, c.row);
  for (const Clip& c : b) annotest::addClip(pooled, reads, c.read, c.row);
  VCFRecord direct;
  // The same site and annotators again, now with reads and an empty record.
  finish.run(pooled, direct);

  for (const char* id : {"MQ", "AS_MQ", "FS", "SOR", "AS_FS", "AS_SOR", "DP"}) {
    SCOPED_TRACE(id);
    // Without this check, a key missing on both sides would compare as equal.
    ASSERT_TRUE(direct.info.count(id));
    EXPECT_EQ(merged.info[id], direct.info[id]);
  }
  // The three counts are added up, so a single raw key left behind fails the test.
  EXPECT_EQ(merged.info.count("RAW_MQ") + merged.info.count("AS_RAW_MQ") + merged.info.count("AS_SB_TABLE"), 0u);
}

}  // namespace
