// CollectVCMetrics: allele kinds, genotype codes, allele depths, the counting
// of a small call set against a small dbSNP, number formats and errors.

#include "algo/metrics/CollectVCMetrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "readdata/vcf/VCFEvent.h"
#include "support/TestUtil.h"

namespace {

using metricstest::DriverRun;
using metricstest::MiniRun;
using metricstest::cell;
using metricstest::driver;

// An event over a copy of one VCF line (without newline).
struct Line {
  // parse() takes a writable, NUL-terminated buffer, so the text is copied and the terminator
  // added here; the buffer stays beside the event for as long as the event lives.
  explicit Line(const std::string& text) : buf(text.begin(), text.end()) {
    buf.push_back('\0');
    EXPECT_EQ(event.parse(buf.data()), 0) << text;
  }
  std::vector<char> buf;
  VCFEvent event;
};

TEST(CollectVCMetrics, AllelesGenotypesDepths) {
  struct Kind {
    const char* ref;
    const char* alt;
    // Bits joined over the ALT alleles: "G,AT" against A gives kAlleleSnp | kAlleleIndel. 0 means
    // no allele counted, as for ALT "." or an ALT equal to REF. Unequal lengths alone make an
    // indel, even with no shared first base (T to AC).
    int kinds;
  } kinds[] = {
      {"A", "G", kAlleleSnp},          {"A", "G,T", kAlleleSnp},    {"A", "AT", kAlleleIndel},
      {"AT", "A", kAlleleIndel},       {"ATG", "AC", kAlleleIndel}, {"T", "AC", kAlleleIndel},
      {"AT", "GC", kAlleleMnp},        {"A", "G,AT", kAlleleSnp | kAlleleIndel},
      {"A", "<DEL>", kAlleleOther},    {"A", "A[c1:5[", kAlleleOther}, {"A", ".", 0},
      {"A", "A", 0},                   {"A", "<*>", kAlleleOther},  {"A", "<>", kAlleleIndel},
  };
  std::vector<std::string> alts;
  for (const Kind& k : kinds) {
    Line l(std::string("c1\t5\t.\t") + k.ref + "\t" + k.alt + "\t.\tPASS\t.");
    EXPECT_EQ(classifyAlleles(l.event, &alts), k.kinds) << k.ref << " " << k.alt;
  }
  // The one vector went through every call above, so holding just the last line's allele shows
  // that classifyAlleles replaces its contents and does not append. The bare "<>" is taken as a
  // two-base allele, hence an indel and not a symbolic one.
  EXPECT_EQ(alts, (std::vector<std::string>{"<>"}));

  std::vector<int> codes;
  // Codes are 3 for two different alleles, 2 for the same ALT twice, 1 for 0/0 and 0 for no usable
  // call. A half call (./1), a haploid call (1) and the empty column after the last tab are all 0,
  // yet each keeps its place so that codes line up with samples.
  Line gt("c1\t5\t.\tA\tG\t.\tPASS\t.\tGT:AD\t0/1:1,2\t0|1\t1/2\t1/1\t2|2\t./.\t./1\t0/0\t1\t.|.\t");
  parseGenotypeCodes(gt.event, codes);
  EXPECT_EQ(codes, (std::vector<int>{3, 3, 3, 2, 2, 0, 0, 1, 0, 0, 0}));
  // A line without FORMAT and samples gives a single 0, not an empty vector.
  Line sites("c1\t5\t.\tA\tG\t.\tPASS\t.");
  parseGenotypeCodes(sites.event, codes);
  EXPECT_EQ(codes, (std::vector<int>{0}));

  std::vector<std::vector<int64_t>> depths;
  // AD is found by its place in FORMAT, here third. A "." or a non-number counts as 0, so "12,.,3"
  // is {12, 0, 3} and "x,7" is {0, 7}. The list is empty when the genotype is a no-call, even with
  // depths given, and when AD is empty or cut off.
  Line ad("c1\t5\t.\tA\tG\t.\tPASS\t.\tGT:DP:AD\t0/1:9:12,.,3\t./.:3:4,5\t0/1:3:\t0/1:3\t0/1:7:x,7");
  parseAlleleDepths(ad.event, depths);
  EXPECT_EQ(depths, (std::vector<std::vector<int64_t>>{{12, 0, 3}, {}, {}, {}, {0, 7}}));
  // Without AD in FORMAT there is still one entry per sample, each empty.
  Line noAd("c1\t5\t.\tA\tG\t.\tPASS\t.\tGT:DP\t0/1:9\t1/1:3");
  parseAlleleDepths(noAd.event, depths);
  EXPECT_EQ(depths, (std::vector<std::vector<int64_t>>{{}, {}}));
}

TEST(CollectVCMetrics, NumberFormats) {
  VCDetailMetrics m;
  m.totalSnps = 3;
  m.numInDbSnp = 1;
  m.dbsnpTransitions = 3;
  m.dbsnpTransversions = 2;
  m.novelTransitions = 4;  // no transversions: the ratio stays 0
  m.totalMultiallelicSnps = 1234567;
  m.numSingletons = 123456789;
  m.hetCount = 1;
  m.homVarCount = 3;
  // Only raw counts are set above; the values derived from them are checked after this call:
  // PCT_DBSNP is 1/3, DBSNP_TITV 3/2 and NOVEL_SNPS 3 - 1 = 2.
  m.finalize();
  const std::string text = VCDetailMetrics::getTitle() + "\n" + m.getLine("S1") + "\n";
  EXPECT_EQ(cell(text, "PCT_DBSNP"), "0.333333");
  EXPECT_EQ(cell(text, "DBSNP_TITV"), "1.5");
  EXPECT_EQ(cell(text, "NOVEL_TITV"), "0");
  EXPECT_EQ(cell(text, "NOVEL_SNPS"), "2");
  // This count prints with six significant digits, unlike NUM_SINGLETONS below, which prints in
  // full.
  EXPECT_EQ(cell(text, "TOTAL_MULTIALLELIC_SNPS"), "1.23457e+06");
  EXPECT_EQ(cell(text, "NUM_SINGLETONS"), "123456789");
  EXPECT_EQ(cell(text, "HET_HOMVAR_RATIO"), "0.333333");
  EXPECT_EQ(text.substr(text.size() - 2), "\t\n");
}

// A call set of two samples and a dbSNP over a 400-base contig.
struct VcRun {
  // The contig must be 400 bases long, as the headers below say: a VCF whose contig length differs
  // from the reference is refused.
  VcRun() : mini(std::string(400, 'A'), "") {
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=400>\n";
    const std::string calls =
        head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
               "c1\t10\t.\tA\tG\t50\tPASS\t.\tGT:AD\t0/1:12,.,3\t1/1:0,5\n"  // known by other alleles
               "c1\t20\t.\tC\tA\t50\tpass\t.\tGT\t0/1\t0/0\n"                 // filtered
               "c1\t30\t.\tG\tT\t50\tPASS\t.\tGT\t0/0\t0/0\n"                 // all hom-ref
               "c1\t40\t.\tT\tTA\t50\tPASS\t.\tGT\t0/1\t./.\n"                // covered by an earlier deletion
               "c1\t50\t.\tA\tC\t50\tPASS\t.\tGT\t1/1\t0/1\n"                 // dbSNP has an indel here
               "c1\t60\t.\tAT\tA\t50\t.\t.\tGT\t./.\t./.\n"                   // no calls: summary only
               "c1\t70\t.\tATG\tAC\t50\tPASS\t.\tGT\t0/1\t0/0\n"              // complex
               "c1\t80\t.\tAT\tGC\t50\tPASS\t.\tGT\t0/1\t0/1\n"               // MNP
               "c1\t90\t.\tA\tG,T\t50\tPASS\t.\tGT\t1/2\t0/0\n"               // multiallelic
               "c1\t100\t.\tA\t.\t50\tPASS\t.\tGT\t0/1\t0/1\n";               // no ALT
    // The deletion at 38 covers 38 to 40, which makes the insertion called at 40 a known indel. At
    // 50 dbSNP holds only an insertion, so the SNP called there is novel. At 10 the position and
    // kind match though the allele differs, and the SNP is known.
    const std::string dbsnp = head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                     "c1\t10\t.\tA\tC\t.\tPASS\t.\n"
                                     "c1\t38\t.\tACG\tA\t.\tPASS\t.\n"
                                     "c1\t50\t.\tA\tAT\t.\tPASS\t.\n";
    testutil::writeFile(mini.file("calls.vcf"), calls);
    testutil::writeFile(mini.file("dbsnp.vcf"), dbsnp);
    // bgzip replaces each file by its .gz, and tabix can index only that form, so the order of the
    // commands matters.
    EXPECT_EQ(testutil::runShell("cd " + mini.dir.path() +
                                 " && bgzip calls.vcf && tabix -p vcf calls.vcf.gz && bgzip dbsnp.vcf && "
                                 "tabix -p vcf dbsnp.vcf.gz")
                  .status,
              0);
  }
  // The words in extra come before --algo and so go to the driver; out comes last, as the
  // algorithm's output argument.
  DriverRun run(const std::vector<std::string>& extra, const std::string& out) {
    std::vector<std::string> args = extra;
    for (const std::string& a : {std::string("-r"), mini.file("ref.fa"), std::string("--algo"),
                                 std::string("CollectVCMetrics"), std::string("-v"), mini.file("calls.vcf.gz"),
                                 std::string("-d"), mini.file("dbsnp.vcf.gz"), out})
      args.push_back(a);
    return driver(args);
  }
  MiniRun mini;
};

TEST(CollectVCMetrics, CountsAgainstDbsnp) {
  VcRun vc;
  DriverRun r = vc.run({"-t", "1"}, vc.mini.file("vc"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string summary = metricstest::body(vc.mini.file("vc.variant_calling_summary_metrics"));
  // total is the summary's value, s1 and s2 are rows 0 and 1 of the detail file. The two SNPs are
  // those at 10 and 50; the one at 20 is filtered, since "pass" is not PASS, and 90 counts as
  // multiallelic. The indels are at 40 and 60; at 60 no sample has a call, so only the total
  // includes it. The singletons are 40, 70 and 90, where S1 alone carries the variant. The
  // reference bias of 1 is 12 of 12 reads at 10: the third depth is left out, or it would be 0.8.
  struct Expect {
    const char* column;
    const char* total;
    const char* s1;
    const char* s2;
  } expect[] = {
      {"TOTAL_SNPS", "2", "2", "2"},
      {"NUM_IN_DB_SNP", "1", "1", "1"},
      {"NOVEL_SNPS", "1", "1", "1"},
      {"FILTERED_SNPS", "1", "1", "0"},
      {"PCT_DBSNP", "0.5", "0.5", "0.5"},
      {"DBSNP_TITV", "0", "0", "0"},
      {"NOVEL_TITV", "0", "0", "0"},
      {"TOTAL_INDELS", "2", "1", "0"},
      {"NOVEL_INDELS", "1", "0", "0"},
      {"NUM_IN_DB_SNP_INDELS", "1", "1", "0"},
      {"PCT_DBSNP_INDELS", "0.5", "1", "0"},
      {"TOTAL_MULTIALLELIC_SNPS", "1", "1", "0"},
      {"TOTAL_COMPLEX_INDELS", "1", "1", "0"},
      {"NUM_IN_DB_SNP_COMPLEX_INDELS", "0", "0", "0"},
      {"SNP_REFERENCE_BIAS", "1", "1", "0"},
      {"NUM_SINGLETONS", "3", "3", "0"},
  };
  const std::string detail = metricstest::body(vc.mini.file("vc.variant_calling_detail_metrics"));
  for (const Expect& e : expect) {
    SCOPED_TRACE(e.column);
    EXPECT_EQ(cell(summary, e.column), e.total);
    EXPECT_EQ(cell(detail, e.column, 0), e.s1);
    EXPECT_EQ(cell(detail, e.column, 1), e.s2);
  }
  EXPECT_EQ(cell(detail, "SAMPLE_ALIAS", 1), "S2");
  // S1 is heterozygous at 10, 40, 70, 80 and 90 and homozygous for ALT at 50: 5/1. The filtered
  // call at 20 and the one without ALT at 100 do not count. S2 has 50 and 80 against 10: 2/1.
  EXPECT_EQ(cell(detail, "HET_HOMVAR_RATIO", 0), "5");
  EXPECT_EQ(cell(detail, "HET_HOMVAR_RATIO", 1), "2");
  // Both files end with an empty line; the first line is the command line.
  const std::string text = testutil::readFile(vc.mini.file("vc.variant_calling_summary_metrics"));
  EXPECT_EQ(text.rfind("#KelmaronCommandLine: ", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 3), "\t\n\n");

  // Threads and step sizes change nothing (the deletion at 60 spans steps).
  for (const std::vector<std::string>& v :
       {std::vector<std::string>{"-t", "8"}, std::vector<std::string>{"-t", "3", "--traverse_param", "61/61"},
        std::vector<std::string>{"-t", "2", "--traverse_param", "7/7"}}) {
    // Each pass overwrites the "again" files, so they are compared with the single-threaded "vc"
    // files before the next one.
    r = vc.run(v, vc.mini.file("again"));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* kind : {".variant_calling_summary_metrics", ".variant_calling_detail_metrics"})
      EXPECT_EQ(metricstest::body(vc.mini.file(std::string("again") + kind)),
                metricstest::body(vc.mini.file(std::string("vc") + kind)));
  }
  // Traversal only.
  r = vc.run({"--shard", "c1:1-200"}, vc.mini.file("shard"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("does not support"), std::string::npos) << r.err;
}

TEST(CollectVCMetrics, OptionErrors) {
  VcRun vc;
  const std::string out = vc.mini.file("o");
  struct Case {
    // The words after the algorithm's name. Several cases lack more than one thing, which fixes
    // the order of the checks: an unknown option, a missing output or an extra argument is
    // reported before a missing input.
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{"--bogus", out}, "CollectVCMetrics: unknown option"},
      {{"-v", vc.mini.file("calls.vcf.gz")}, "CollectVCMetrics: missing output file"},
      {{out, out}, "CollectVCMetrics: extra argument after output"},
      {{"-v", vc.mini.file("calls.vcf.gz"), out}, "CollectVCMetrics: no reference dbSNP file"},
      {{"-d", vc.mini.file("dbsnp.vcf.gz"), out}, "CollectVCMetrics: no vcf file for analysis"},
      {{"-d", vc.mini.file("dbsnp.vcf.gz"), "-v", vc.mini.file("calls.vcf.gz"), vc.mini.file("no/such/o")},
       "Error: CollectVCMetrics: cannot open file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> words = {"CollectVCMetrics"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    testutil::Argv argv(words);
    try {
      // Options are checked and the output files opened in the constructor, so no traversal is
      // needed to see these errors.
      CollectVCMetrics algo(&vc.mini.ctx, argv.argc(), argv.argv());
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      // Only the start of the message is compared, which leaves out the path that follows "cannot
      // open file".
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // A VCF whose contig length disagrees with the reference.
  testutil::writeFile(vc.mini.file("bad.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=999>\n"
                                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
  ASSERT_EQ(testutil::runShell("cd " + vc.mini.dir.path() + " && bgzip bad.vcf && tabix -p vcf bad.vcf.gz").status, 0);
  // No -d is given, yet the contig error is expected and not the missing dbSNP: the calls' header
  // is checked first.
  testutil::Argv argv({"CollectVCMetrics", "-v", vc.mini.file("bad.vcf.gz"), out});
  // Keeps what the constructor prints out of the test's output; the capture must be ended by
  // GetCapturedStderr below, whose text is dropped.
  testing::internal::CaptureStderr();
  try {
    CollectVCMetrics algo(&vc.mini.ctx, argv.argc(), argv.argv());
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "CollectVCMetrics: Contigs in vcf " + vc.mini.file("bad.vcf.gz") +
                                         " are not compatible with reference: its contig c1 has 999 bases in its "
                                         "header and 400 in the reference " + vc.mini.file("ref.fa") +
                                         "; the file was made against another reference: give with -r the reference it was made against, or a file made against this reference");
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
