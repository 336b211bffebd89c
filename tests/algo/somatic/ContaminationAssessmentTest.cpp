/*
 * Checks the contamination estimate from its parts up to whole runs of the driver. The first tests
 * call the site helpers directly, and the next feed hand-built records to estimateContamination,
 * where the right grid bin can be worked out on paper. The run tests call mixture(), which builds
 * a simulated data directory once, and then assess(), which runs the driver inside that directory,
 * so mixture() has to come first. Inputs such as mix.bam are named relative to that directory,
 * while the runs expected to succeed write to a temporary directory of the test.
 */
#include "algo/somatic/ContaminationAssessment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::runShell;

// Makes one shell word of a path or script. The text must not hold a single quote itself, because
// none is escaped; this is why the script that mixture() hands to sh -c names its paths without
// quotes.
std::string contaminationAssessmentSh(const std::string& s) { return "'" + s + "'"; }

// The larger frequency names the major allele whatever the order in the text: {A=0.2,G=0.8} gives
// major G, minor A and 0.2. Only the population asked for is read, so the YRI entry has no effect
// before or after CEU. One allele alone, a colon in place of the equals sign or a missing closing
// brace makes the parse fail, and lower-case alleles come back as written.
TEST(ContaminationSites, PopulationFrequencies) {
  struct Case {
    const char* info;
    bool ok;
    char major, minor;
    double freq;
  } cases[] = {
      {"AC=1;CEU={A=0.7,G=0.3}", true, 'A', 'G', 0.3},
      {"CEU={A=0.2,G=0.8};YRI={A=0.5,G=0.5}", true, 'G', 'A', 0.2},
      {"YRI={C=0.9,T=0.1};CEU={C=0.4,T=0.6}", true, 'T', 'C', 0.4},
      // The name inside another key: the search resumes after that brace.
      {"XCEU=1;CEU={A=0.7,G=0.3}", false, 0, 0, 0},
      {"CEU={A=0.7}", false, 0, 0, 0},
      {"CEU={A:0.7,G}", false, 0, 0, 0},
      {"CEU={A=0.7,G=0.3", false, 0, 0, 0},
      {"AF=0.3", false, 0, 0, 0},
      {"CEU={a=0.7,g=0.3}", true, 'a', 'g', 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    ContaminationSiteInfo s;
    EXPECT_EQ(c.ok, parsePopulationFrequency(c.info, "CEU", &s));
    // After a failed parse the fields are not compared, so the test sets no rule for what they
    // hold then.
    if (!c.ok) continue;
    EXPECT_EQ(c.major, s.major);
    EXPECT_EQ(c.minor, s.minor);
    EXPECT_NEAR(c.freq, s.minorFrequency, 1e-12);
  }
}

// Only two copies of allele 1 count, phased or not; 2/2 is homozygous but for another allele. The
// place of GT in the format string picks the field, as in DP:GT with 5:1/1, and the index picks
// the tab-separated sample. An index past the last sample gives false, while a negative one still
// answers for the single sample here.
TEST(ContaminationSites, HomozygousAlternate) {
  struct Case {
    const char* format;
    const char* samples;
    int index;
    bool hom;
  } cases[] = {
      {"GT", "1/1", 0, true},   {"GT", "1|1", 0, true},         {"GT", "0/1", 0, false},
      {"GT", "0|1", 0, false},  {"GT", "1|0", 0, false},        {"GT", "0|0", 0, false},
      {"GT:DP", "1|1:7", 0, true},
      {"GT", "2/2", 0, false},  {"GT:DP", "0/0:3\t1/1:4", 0, false}, {"GT:DP", "0/0:3\t1/1:4", 1, true},
      {"DP:GT", "5:1/1", 0, true}, {"DP", "1/1", 0, false},      {"GT", "1/1", -3, true},
      {"GT", "1/1", 2, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hom, isHomozygousAlt(c.format, c.samples, c.index)) << c.samples;
}

// The count is of events strictly before the position: 101 itself is not counted at 101 but is at
// 102. Both ends of the range, 100 and 110, may be asked for, and one step outside either throws.
TEST(ContaminationSites, SparseEvents) {
  SparseEvents e(100, 110, {101, 105, 109, 110});
  EXPECT_EQ(0u, e.getEventCntBefore(100));
  EXPECT_EQ(0u, e.getEventCntBefore(101));
  EXPECT_EQ(1u, e.getEventCntBefore(102));
  EXPECT_EQ(3u, e.getEventCntBefore(110));  // 110 is past the events' range
  EXPECT_THROW(e.getEventCntBefore(111), std::out_of_range);
  EXPECT_THROW(e.getEventCntBefore(99), std::out_of_range);
  // Events have to come in ascending order; 5 before 3 is refused at construction although both
  // lie within 0 to 10.
  EXPECT_THROW(SparseEvents(0, 10, {5, 3}), std::runtime_error);
}

// The first number of a pair counts matching bases, the second mismatching ones. The expected
// value is the upper tail at 0.5 of a beta distribution with parameters mismatches + 1 and matches
// + 1, so it is near 0 for clean matches and near 1 for mismatches: {10, 0} gives 0.5 to the power
// 11, about 0.0005, and {0, 30} almost 1.
TEST(ContaminationSites, SiteProbabilityEqualsScipy) {
  const int cases[][2] = {{0, 0}, {10, 0}, {10, 1}, {5, 5}, {3, 12}, {200, 4}, {0, 30}};
  std::string args;
  // The pairs are flattened into one argument list, which the script splits again by even and odd
  // places, so matches must come before mismatches.
  for (const auto& c : cases) args += " " + std::to_string(c[0]) + " " + std::to_string(c[1]);
  // Printing with repr keeps all digits of the double, which the tolerance of 1e-13 below depends
  // on.
  testutil::CommandResult r = runShell(
      "/usr/bin/python3 -c 'import sys; from scipy.special import betainc\n"
      "a = [int(x) for x in sys.argv[1:]]\n"
      "for m, mm in zip(a[0::2], a[1::2]): print(repr(1 - betainc(mm + 1, m + 1, 0.5)))' " + args);
  ASSERT_EQ(0, r.status) << r.err;
  std::istringstream in(r.out);
  // The script prints one line a pair in argument order, so reading in step with the cases keeps
  // each value with its own pair.
  for (const auto& c : cases) {
    double want;
    in >> want;
    EXPECT_NEAR(want, contaminationSiteP(uint64_t(c[0]), uint64_t(c[1])), 1e-13) << c[0] << " " << c[1];
  }
  // Without bases the distribution is uniform, and half of it lies above 0.5.
  EXPECT_DOUBLE_EQ(0.5, contaminationSiteP(0, 0));
}

// Builds records whose bins are flat at -10 but for a single 0 at peak, so their sum has its
// maximum there; peak must be below n. Each record counts 10 matching bases, which gives the total
// of 30 for three records in the base count test. The caller owns the records and hands them to
// Owned.
std::vector<ContaminationData*> makeRecords(int count, int n, int peak, double p = 0.1) {
  std::vector<ContaminationData*> out;
  for (int i = 0; i < count; ++i) {
    ContaminationData* d = new ContaminationData;
    d->contig = "c";
    d->position = uint32_t(i);
    d->bins.assign(size_t(n), -10.0);
    d->bins[size_t(peak)] = 0;
    d->basesMatching = 10;
    d->p = p;
    out.push_back(d);
  }
  return out;
}

// Frees the records of one test block. The estimate works on records, and deletion goes through
// the separate list all, so whatever a call removes from records or reorders there, each record is
// still deleted once. An Owned must not be copied, since both copies would delete the same
// records.
struct Owned {
  explicit Owned(std::vector<ContaminationData*> r) : records(std::move(r)), all(records) {}
  ~Owned() {
    for (ContaminationData* d : all) delete d;
  }
  // The order of declaration matters: members are initialised in this order, and all is copied
  // from records after the argument has been moved into it.
  std::vector<ContaminationData*> records, all;
};

// The blocks share opt, e and why, and each successful call overwrites e. Bin k of the 11 stands
// for a contamination of 100 * (1 - k / 11) percent, so low bins mean high contamination. The
// trimming results fit one record in a hundred, rounded down: 0 of 99 and 2 of 250.
TEST(ContaminationEstimate, TrimmingIntervalsAndTies) {
  ContaminationOptions opt;
  opt.precision = 10;  // n = 11
  opt.minBaseCount = 0;
  ContaminationEstimate e;
  std::string why;
  {
    SCOPED_TRACE("fewer than 100 records: nothing trimmed");
    // All 99 records have a p of 0.99, so only their small number keeps them from being trimmed.
    Owned o(makeRecords(99, 11, 5, 0.99));
    ASSERT_TRUE(estimateContamination(o.records, opt, "META", 0, &e, &why));
    EXPECT_EQ(99, e.sites);
  }
  {
    SCOPED_TRACE("250 records: at most 2, only those at the head above the threshold");
    Owned o(makeRecords(250, 11, 5, 0.1));
    // Three records stand above the threshold but two is the limit, so 250 - 2 = 248 sites stay.
    // They are spread over the list, so the trimming cannot depend on the order in which records
    // arrive.
    o.records[7]->p = 0.99;
    o.records[100]->p = 0.97;
    o.records[200]->p = 0.96;
    ASSERT_TRUE(estimateContamination(o.records, opt, "META", 0, &e, &why));
    EXPECT_EQ(248, e.sites);
    // Here every p is 0.5, under the threshold, and the allowance of two goes unused.
    Owned q(makeRecords(250, 11, 5, 0.5));
    ASSERT_TRUE(estimateContamination(q.records, opt, "META", 0, &e, &why));
    EXPECT_EQ(250, e.sites);
  }
  {
    SCOPED_TRACE("bins summed ahead for the records that keep none: the same estimate and sites");
    // Peaks that differ per record, so that the sum decides; two records
    // above the trimming threshold keep their bins and are the ones dropped.
    auto varied = [] {
      std::vector<ContaminationData*> r = makeRecords(250, 11, 5, 0.1);
      // Bin 5 keeps its 0 in the other records and is 0.5 in the 23 with i % 11 == 5, so it sums
      // to 11.5 over the 248 records kept. Each other bin takes -10 from most records and ends far
      // below.
      for (size_t i = 0; i < r.size(); ++i) r[i]->bins[i % 11] = 0.5;
      r[3]->p = r[40]->p = 0.99;
      r[3]->bins.assign(11, -1.0);
      r[3]->bins[1] = 3;
      r[40]->bins = r[3]->bins;
      return r;
    };
    Owned whole(varied());
    ASSERT_TRUE(estimateContamination(whole.records, opt, "META", 0, &e, &why));
    // Copied because the next call writes its result into the same e.
    const ContaminationEstimate expected = e;
    // A fresh set of records, so that nothing the first call did to its own can reach the second.
    Owned folded(varied());
    std::vector<double> sum(11, 0.0);
    for (ContaminationData* d : folded.records) {
      // A record that may still be trimmed must stay out of the sum, since its bins could not be
      // told apart in it afterwards. It keeps its bins, and the estimate adds or drops it.
      if (d->p >= opt.trimThresh) continue;
      for (size_t j = 0; j < 11; ++j) sum[j] += d->bins[j];
      // Empty bins mark a record whose values are already in sum; left in place they could be
      // counted twice.
      d->bins.clear();
    }
    ASSERT_TRUE(estimateContamination(folded.records, opt, "META", 0, &e, &why, &sum));
    EXPECT_EQ(248, e.sites);
    EXPECT_EQ(expected.sites, e.sites);
    EXPECT_DOUBLE_EQ(expected.contamination, e.contamination);
    EXPECT_DOUBLE_EQ(expected.low, e.low);
    EXPECT_DOUBLE_EQ(expected.high, e.high);
  }
  {
    SCOPED_TRACE("a sharp peak: one grid step wide");
    Owned o(makeRecords(3, 11, 5));
    ASSERT_TRUE(estimateContamination(o.records, opt, "META", 0, &e, &why));
    // Bin 5 gives 100 * (1 - 5 / 11), about 54.5. The interval starts at the estimate and reaches
    // one step up, to about 63.6.
    EXPECT_NEAR(100.0 * 6 / 11, e.contamination, 1e-12);
    EXPECT_NEAR(100.0 * 6 / 11, e.low, 1e-12);
    EXPECT_NEAR(100.0 * 7 / 11, e.high, 1e-12);
    // Bin 0 is 100 percent, where no step up is left, so the interval takes its one step downwards
    // to 10 / 11.
    Owned k0(makeRecords(3, 11, 0));
    ASSERT_TRUE(estimateContamination(k0.records, opt, "META", 0, &e, &why));
    EXPECT_NEAR(100.0, e.contamination, 1e-12);
    EXPECT_NEAR(100.0 * 10 / 11, e.low, 1e-12);
    EXPECT_NEAR(100.0, e.high, 1e-12);
  }
  {
    SCOPED_TRACE("tied maxima: the lower bin");
    Owned o(makeRecords(1, 11, 4));
    // Bins 4 and 7 now tie at 0. Bin 4 wins and gives about 63.6 percent, where bin 7 would give
    // 36.4. The interval has to cover more than one step because both peaks carry weight.
    o.records[0]->bins[7] = 0;
    ASSERT_TRUE(estimateContamination(o.records, opt, "META", 0, &e, &why));
    EXPECT_NEAR(100.0 * 7 / 11, e.contamination, 1e-12);
    EXPECT_GT(e.width, 100.0 / 11);
  }
  {
    SCOPED_TRACE("too few bases");
    // Changes the shared options for what follows, so this block has to stay last or reset the
    // value. Three records of 10 bases give 30, below 500.
    opt.minBaseCount = 500;
    Owned o(makeRecords(3, 11, 5));
    EXPECT_FALSE(estimateContamination(o.records, opt, "rg1", 0, &e, &why));
    EXPECT_EQ("cnt of total valid bases (30) is smaller than 500 for category rg1", why);
    std::vector<ContaminationData*> none;
    // An empty list is reported as having no sites, not as having 0 bases, so that check comes
    // before the base count.
    EXPECT_FALSE(estimateContamination(none, opt, "rg2", 0, &e, &why));
    EXPECT_EQ("no valid sites for category rg2", why);
  }
}

// Runs on a simulated mixture made once per build tree.
std::string mixture(const std::string& frac) {
  // The fraction is part of the name, so mixtures of different fractions live side by side and
  // each has its own lock file.
  const std::string dir = std::string(DRIVER_BINARY_DIR) + "/contamination-sim-" + frac;
  const std::string script = std::string(DRIVER_SOURCE_DIR) + "/scripts/simulate-tumor-normal.sh";
  const std::string ref = std::string(DRIVER_TEST_DATA) + "/ref.fa";
  // Test processes may run at the same time, so the look for the done file happens under the lock:
  // the first one simulates while the others wait and then find it. The done file is touched only
  // after the script succeeds, so a broken-off simulation is made again on the next call.
  testutil::CommandResult r = runShell("flock " + contaminationAssessmentSh(dir + ".lock") + " sh -c " +
                                       contaminationAssessmentSh("[ -f " + dir + "/done ] || { bash " + script + " -r " + ref + " -o " + dir +
                                          " --contamination " + frac + " --depth 40 && touch " + dir + "/done; }"));
  // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
  EXPECT_EQ(0, r.status) << r.err;
  return dir;
}

// Runs the driver from within dir, so that relative input names resolve there. args and driverArgs
// are pasted unquoted because each holds several words. driverArgs go before the algorithm, where
// thread, interval and shard options belong; passing any replaces the default of four threads.
testutil::CommandResult assess(const std::string& dir, const std::string& args, const std::string& driverArgs = "-t 4") {
  return runShell("cd " + contaminationAssessmentSh(dir) + " && " + contaminationAssessmentSh(testutil::driverExe()) + " " + driverArgs + " -r " +
                  contaminationAssessmentSh(std::string(DRIVER_TEST_DATA) + "/ref.fa") + " " + args);
}

TEST(ContaminationRun, EstimatesTheMixedFraction) {
  // The first run is the baseline: out.txt and br.txt are compared with each later variant, so
  // nothing below may write to them again.
  const std::string d = mixture("0.05");
  testutil::TempDir t;
  testutil::CommandResult r = assess(d, "-i mix.bam --algo ContaminationAssessment --pop_vcf pop.vcf.gz "
                                        "--genotype_vcf gt.vcf.gz --base_report " + t.file("br.txt") + " " +
                                        t.file("out.txt"));
  ASSERT_EQ(0, r.status) << r.err;
  std::istringstream in(testutil::readFile(t.file("out.txt")));
  std::string header, row, extra;
  std::getline(in, header);
  std::getline(in, row);
  // A failing third read shows that the table has the header and one row only.
  EXPECT_FALSE(std::getline(in, extra));
  EXPECT_EQ("name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
            "confidence_interval_95_low\tconfidence_interval_95_high\tsites",
            header);
  ASSERT_EQ(0u, row.find("META\tCEU\tn/a\t")) << row;
  double est = 0, width = 0, low = 0, high = 0;
  // The numbers start after META, CEU and n/a with their tabs: 5 + 4 + 4 = 13 characters.
  ASSERT_EQ(4, sscanf(row.c_str() + 13, "%lf\t%lf\t%lf\t%lf", &est, &width, &low, &high)) << row;
  // The table gives percent, so a mixed fraction of 0.05 is 5.0 here.
  EXPECT_NEAR(5.0, est, 2.5) << row;
  EXPECT_LE(low, est);
  EXPECT_GE(high, est);
  // Rows and estimate equal a transcription of the model over the peer's
  // pileup of the same reads.
  testutil::CommandResult o = runShell("cd " + contaminationAssessmentSh(d) + " && /usr/bin/python3 " + std::string(DRIVER_SOURCE_DIR) +
                                       "/tests/algo/somatic/contamination_oracle.py " + std::string(DRIVER_TEST_DATA) +
                                       "/ref.fa mix.bam pop.vcf.gz gt.vcf.gz");
  ASSERT_EQ(0, o.status) << o.err;
  const std::string report = testutil::readFile(t.file("br.txt"));
  // The script prints the base report rows first and the row of the table last. Searching from the
  // end for that row splits its output into the two parts compared below.
  const size_t lastRow = o.out.rfind("\nMETA\tCEU\t");
  ASSERT_NE(std::string::npos, lastRow);
  // The report's header line is skipped, as the script prints none. The + 1 keeps the newline that
  // ends the last report row.
  EXPECT_EQ(report.substr(report.find('\n') + 1), o.out.substr(0, lastRow + 1));
  EXPECT_EQ(row + "\n", o.out.substr(lastRow + 1));
  // The base report: its header, then rows in genome order, the same for
  // one thread and for other steps.
  const std::string br = testutil::readFile(t.file("br.txt"));
  EXPECT_EQ(0u, br.find("lane\tchrom\tposition\trs_id\tref\t"));
  EXPECT_GT(std::count(br.begin(), br.end(), '\n'), 50);
  r = assess(d, "-i mix.bam --algo ContaminationAssessment --pop_vcf pop.vcf.gz --genotype_vcf gt.vcf.gz "
                "--base_report " + t.file("br1.txt") + " " + t.file("out1.txt"),
             "-t 1 --traverse_param 10000/500");
  ASSERT_EQ(0, r.status) << r.err;
  // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing two whole reports.
  EXPECT_TRUE(br == testutil::readFile(t.file("br1.txt")));
  EXPECT_EQ(testutil::readFile(t.file("out.txt")), testutil::readFile(t.file("out1.txt")));
  // The same genotypes written phased give the same sites and estimate.
  ASSERT_EQ(0, runShell("cd " + contaminationAssessmentSh(t.path()) + " && zcat " + contaminationAssessmentSh(d + "/gt.vcf.gz") +
                        " | sed -e '/^#/!s#\\([01]\\)/\\([01]\\)#\\1|\\2#' | bgzip > phased.vcf.gz && "
                        "tabix -p vcf phased.vcf.gz && zgrep -q '1|1' phased.vcf.gz")
                   .status);
  // The zgrep above has shown that 1|1 really occurs in the rewritten file; without it, a sed
  // pattern that matched nothing would make this comparison pass for no reason.
  r = assess(d, "-i mix.bam --algo ContaminationAssessment --pop_vcf pop.vcf.gz --genotype_vcf " +
                    t.file("phased.vcf.gz") + " --base_report " + t.file("br2.txt") + " " + t.file("out2.txt"));
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(testutil::readFile(t.file("out.txt")), testutil::readFile(t.file("out2.txt")));
  EXPECT_TRUE(br == testutil::readFile(t.file("br2.txt")));
  // Per read group: two groups made from the one.
  ASSERT_EQ(0, runShell("cd " + contaminationAssessmentSh(t.path()) + " && samtools view -h " + contaminationAssessmentSh(d + "/mix.bam") +
                        " | awk 'BEGIN{OFS=\"\\t\"} /^@RG/ {print; sub(\"ID:MIX\",\"ID:MIX2\"); print; next} "
                        "/^@/ {print; next} {if (NR % 2) sub(\"RG:Z:MIX\",\"RG:Z:MIX2\"); print}' | "
                        "samtools view -b -o rg.bam - && samtools index rg.bam")
                   .status);
  // The awk script repeats the read group line under the ID MIX2 and moves every other read to it,
  // so each group holds about half of the reads. The minimum base count applies to each group by
  // itself.
  r = assess(d, "-i " + t.file("rg.bam") + " --algo ContaminationAssessment --type READGROUP --min_basecount 100 "
                "--pop_vcf pop.vcf.gz --genotype_vcf gt.vcf.gz " + t.file("rg.txt"));
  ASSERT_EQ(0, r.status) << r.err;
  const std::string rg = testutil::readFile(t.file("rg.txt"));
  // The newline before and the tab after the name make it match a whole field, so MIX is not found
  // in a row of MIX2.
  EXPECT_NE(rg.find("\nMIX\tCEU\t"), std::string::npos) << rg;
  EXPECT_NE(rg.find("\nMIX2\tCEU\t"), std::string::npos) << rg;
  r = assess(d, "-i mix.bam --algo ContaminationAssessment --type SAMPLE --pop_vcf pop.vcf.gz "
                "--genotype_vcf gt.vcf.gz " + t.file("s.txt"));
  EXPECT_NE(testutil::readFile(t.file("s.txt")).find("\nMIX\tCEU\t"), std::string::npos);
}

// Each bad option must end the run with status 1 and its own message. The type is case-sensitive,
// so meta is refused where META is valid, and precision excludes 0 but includes 100.
TEST(ContaminationRun, OptionErrorsAndEmptyData) {
  const std::string d = mixture("0.05");
  testutil::TempDir t;
  struct Case {
    std::string args, message;
  } cases[] = {
      {"--type meta --pop_vcf pop.vcf.gz --genotype_vcf gt.vcf.gz out.txt",
       "ContaminationAssessment: invalid type (must be SAMPLE, READGROUP or META) meta"},
      {"--pop_vcf pop.vcf.gz out.txt", "ContaminationAssessment: must provide genotype vcf name"},
      {"--genotype_vcf gt.vcf.gz out.txt", "ContaminationAssessment: must provide population vcf name"},
      {"--pop_vcf pop.vcf.gz --genotype_vcf gt.vcf.gz", "ContaminationAssessment: missing output file"},
      {"--min_depth abc --pop_vcf pop.vcf.gz --genotype_vcf gt.vcf.gz out.txt",
       "Error: ContaminationAssessment: Invalid min_depth value abc"},
      {"--precision 0 --pop_vcf pop.vcf.gz --genotype_vcf gt.vcf.gz out.txt",
       "Error: ContaminationAssessment: precision val 0 is out of range (0, 100]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testutil::CommandResult r = assess(d, "-i mix.bam --algo ContaminationAssessment " + c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The shard goes in as a driver option, in place of the thread count.
  testutil::CommandResult r = assess(d, "-i mix.bam --algo ContaminationAssessment --pop_vcf pop.vcf.gz "
                                        "--genotype_vcf gt.vcf.gz " + t.file("sh.txt"),
                                     "--shard NC_016823.1");
  EXPECT_NE(0, r.status);
  EXPECT_NE(r.err.find("does not support sharded traversal mode"), std::string::npos) << r.err;
  // The last of beta_thresh and trim_thresh counts; a run without a base
  // report writes none.
  r = assess(d, "-i mix.bam --algo ContaminationAssessment --beta_thresh 0.5 --trim_thresh 0.95 --pop_vcf pop.vcf.gz "
                "--genotype_vcf gt.vcf.gz " + t.file("a.txt"));
  EXPECT_EQ(0, r.status) << r.err;
}

// A run that ends without an estimate keeps its status and leaves the table
// and the base report as they were before it, saying why and naming the
// inputs. A population the population VCF lacks is refused before the
// traversal.
TEST(ContaminationRun, RunsWithoutEstimateKeepTheEarlierTable) {
  const std::string d = mixture("0.05");
  testutil::TempDir t;
  // Turns the 1/1 genotypes into 0/1, which leaves no homozygous alternate site and leads to the
  // case with status 2.
  ASSERT_EQ(0, runShell("cd " + contaminationAssessmentSh(t.path()) + " && zcat " +
                        contaminationAssessmentSh(d + "/gt.vcf.gz") +
                        " | sed -e 's#1/1#0/1#' | bgzip > het.vcf.gz && tabix -p vcf het.vcf.gz")
                   .status);
  const std::string table = t.file("c.txt"), report = t.file("br.txt");
  const std::string lead = "Error: ContaminationAssessment: No estimate, nothing written to " + table + ": ";
  // The status tells how far a run came: 1 for a population that is refused or has no covered
  // site, 2 for no homozygous site, 3 for none with enough depth and 4 for no category with an
  // estimate.
  struct Case {
    std::string args;
    int status;
    std::string message;
    std::string driverArgs = "-t 4";
  } cases[] = {
      {"--population YRI --pop_vcf pop.vcf.gz --genotype_vcf gt.vcf.gz", 1,
       "Error: ContaminationAssessment: --population YRI is not a population of --pop_vcf pop.vcf.gz: its records "
       "hold frequencies for CEU; give one of these with --population, or a --pop_vcf file that holds YRI\n"},
      // Reads before the first population site only.
      {"--pop_vcf pop.vcf.gz --genotype_vcf gt.vcf.gz", 1,
       lead + "no site of --pop_vcf pop.vcf.gz with frequencies for --population CEU is covered by the reads of "
              "mix.bam (the file's populations: CEU)\n",
       "-t 4 --interval NC_016833.1:1-290"},
      {"--pop_vcf pop.vcf.gz --genotype_vcf " + t.file("het.vcf.gz"), 2,
       lead + "the sample of --genotype_vcf " + t.file("het.vcf.gz") + " is homozygous for the alternate allele "
              "(1/1) at none of the 1522 sites of --pop_vcf pop.vcf.gz with frequencies for --population CEU that "
              "the reads of mix.bam cover\n"},
      {"--min_depth 100000 --pop_vcf pop.vcf.gz --genotype_vcf gt.vcf.gz", 3,
       lead + "none of the 296 sites where the sample of --genotype_vcf gt.vcf.gz is homozygous (1/1) has the read "
              "coverage asked for in mix.bam (--min_depth 100000 bases of --min_base_qual 20 or more, from reads of "
              "--min_map_qual 20 or more)\n"},
      {"--min_basecount 100000000 --pop_vcf pop.vcf.gz --genotype_vcf gt.vcf.gz", 4,
       "is smaller than 100000000 for category META\n" + lead +
           "no category of --type META has one in the reads of mix.bam; the warnings above say why for each\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Both files are written anew for each case, so a case that damaged them cannot affect the
    // next.
    testutil::writeFile(table, "an earlier estimate\n");
    testutil::writeFile(report, "an earlier report\n");
    testutil::CommandResult r = assess(
        d, "-i mix.bam --algo ContaminationAssessment " + c.args + " --base_report " + report + " " + table,
        c.driverArgs);
    EXPECT_EQ(c.status, r.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ("an earlier estimate\n", testutil::readFile(table));
    EXPECT_EQ("an earlier report\n", testutil::readFile(report));
    // The full listing, hidden names included, also shows that no partial or temporary output
    // stays behind.
    EXPECT_EQ(runShell("ls -A " + contaminationAssessmentSh(t.path())).out, "br.txt\nc.txt\nhet.vcf.gz\nhet.vcf.gz.tbi\n");
    // Refused at set-up: no traversal.
    if (c.message.find(lead) == std::string::npos) {
      // Only the YRI case gets here. The other messages contain lead, the last of them after a
      // warning, which is why it is searched for anywhere in the message.
      EXPECT_EQ(r.err.find("progress "), std::string::npos) << r.err;
    }
  }
}

// A population VCF may open with any number of records without population
// entries (AF-only sites, indels): the population is looked for up to its
// first entry, and one the whole file lacks is refused.
TEST(ContaminationRun, RecordsWithoutPopulationsMayComeFirst) {
  // The generated record i stands at position int(i / 4) + 1, so i = 0 to 3 share position 1 and i
  // = 999 is at 250. All of them come before the first real record at 299, which keeps the file
  // sorted as tabix needs.
  const std::string d = mixture("0.05");
  testutil::TempDir t;
  // 1000 records before the first of pop.vcf.gz (at 299), four a position,
  // SNVs and insertions by turns.
  ASSERT_EQ(0, runShell("cd " + contaminationAssessmentSh(t.path()) + " && { zcat " +
                        contaminationAssessmentSh(d + "/pop.vcf.gz") + " | grep '^#'; samtools faidx " +
                        contaminationAssessmentSh(std::string(DRIVER_TEST_DATA) + "/ref.fa") +
                        " NC_016833.1:1-250 | grep -v '>' | tr -d '\\n' | awk '{for (i = 0; i < 1000; i++) {"
                        "p = int(i / 4) + 1; b = substr($0, p, 1); printf \"NC_016833.1\\t%d\\t.\\t%s\\t%s\\t.\\t.\\t"
                        "AF=0.1\\n\", p, b, i % 2 ? b \"T\" : (b == \"A\" ? \"C\" : \"A\")}}'; zcat " +
                        contaminationAssessmentSh(d + "/pop.vcf.gz") +
                        " | grep -v '^#'; } | bgzip > lead.vcf.gz && tabix -p vcf lead.vcf.gz")
                   .status);
  // The baseline with the plain file; the extra records have no CEU frequencies and must not
  // change a byte of the table.
  testutil::CommandResult r = assess(d, "-i mix.bam --algo ContaminationAssessment --pop_vcf pop.vcf.gz "
                                        "--genotype_vcf gt.vcf.gz " + t.file("plain.txt"));
  ASSERT_EQ(0, r.status) << r.err;
  r = assess(d, "-i mix.bam --algo ContaminationAssessment --pop_vcf " + t.file("lead.vcf.gz") +
                    " --genotype_vcf gt.vcf.gz " + t.file("lead.txt"));
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(testutil::readFile(t.file("plain.txt")), testutil::readFile(t.file("lead.txt")));
  // With YRI the search finds no entry in the leading records, and the refusal must still name
  // CEU, which first occurs after them.
  r = assess(d, "-i mix.bam --algo ContaminationAssessment --population YRI --pop_vcf " + t.file("lead.vcf.gz") +
                    " --genotype_vcf gt.vcf.gz " + t.file("yri.txt"));
  EXPECT_EQ(1, r.status);
  EXPECT_NE(r.err.find("--population YRI is not a population of --pop_vcf " + t.file("lead.vcf.gz") +
                       ": its records hold frequencies for CEU;"),
            std::string::npos)
      << r.err;
}

}  // namespace
