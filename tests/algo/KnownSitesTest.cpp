// Known-site, resource and population files against the reference: one that
// names none of the reference's contigs (chr20 against 20) can match no site
// and refuses the run, for every algorithm that takes such a file; a partial
// overlap and an empty file only warn.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

class KnownSites : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string head = "##fileformat=VCFv4.2\n";
    const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    const std::string chr = "##contig=<ID=chr20,length=64444167>\n##contig=<ID=chr21,length=46709983>\n";
    // Records on contigs the reference lacks only.
    indexed("chr.vcf", head + chr + columns + "chr20\t1000\t.\tA\tC\t.\t.\t.\nchr21\t5\t.\tG\tT\t.\t.\t.\n");
    // Some records on a contig of the reference.
    indexed("partial.vcf", head + "##contig=<ID=NC_016823.1,length=5153>\n" + chr + columns +
                               "NC_016823.1\t100\t.\tA\tC\t.\t.\t.\nchr20\t1000\t.\tA\tC\t.\t.\t.\n");
    // No record and no contig: it claims nothing.
    indexed("empty.vcf", head + columns);
    // No record, but contig lines of another reference.
    indexed("foreign-header.vcf", head + chr + columns);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static void indexed(const std::string& name, const std::string& text) {
    testutil::writeFile(dir_->file(name), text);
    CommandResult r = testutil::runShell("bgzip -f '" + dir_->file(name) + "' && tabix -f -p vcf '" +
                                         dir_->file(name) + ".gz'");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }

  // A run over a small region with the algorithm's words, the known-sites
  // file put where "F" stands.
  static CommandResult run(const std::vector<std::string>& words, const std::string& sites) {
    std::vector<std::string> argv = {testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i",
                                     testutil::dataPath("sample.bam"), "--interval", "NC_016823.1:1-2000"};
    for (const std::string& w : words) argv.push_back(w == "F" ? sites : w);
    return testutil::run(argv);
  }

  static TempDir* dir_;
};

TempDir* KnownSites::dir_ = nullptr;

TEST_F(KnownSites, AFileNamingNoContigOfTheReferenceIsRefusedByEveryUser) {
  const std::string truth = testutil::dataPath("truth.vcf.gz");
  const std::string out = file("out");
  struct Case {
    std::vector<std::string> words;
  } cases[] = {
      {{"--algo", "QualCal", "-k", "F", out + ".table"}},
      {{"--algo", "Realigner", "-k", "F", out + ".bam"}},
      {{"--algo", "Haplotyper", "-d", "F", out + ".vcf.gz"}},
      {{"--algo", "Genotyper", "-d", "F", out + ".vcf.gz"}},
      {{"--algo", "VarCal", "--vcf", truth, "--resource", "F", "--resource_param",
        "res,known=true,training=true,truth=true,prior=15", "--annotation", "QD", "--tranches_file",
        out + ".tranches", out + ".recal.vcf.gz"}},
      {{"--algo", "VariantEvaluator", "--eval", truth, "--dbsnp", "F", out + ".txt"}},
      {{"--algo", "CollectVCMetrics", "--vcf", truth, "--dbsnp", "F", out}},
      {{"--algo", "SequenceArtifactMetricsAlgo", "--dbsnp", "F", out}},
      {{"--algo", "TNsnv", "--tumor_sample", "small1", "--dbsnp", "F", "--call_stats_out", out + ".stats",
        out + ".vcf.gz"}},
      {{"--algo", "TNsnv", "--tumor_sample", "small1", "--pon", "F", "--call_stats_out", out + ".stats",
        out + ".vcf.gz"}},
      {{"--algo", "TNhaplotyper", "--tumor_sample", "small1", "--cosmic", "F", out + ".vcf.gz"}},
      {{"--algo", "TNhaplotyper2", "--tumor_sample", "small1", "--germline_vcf", "F", out + ".vcf.gz"}},
      {{"--algo", "TNhaplotyper2", "--tumor_sample", "small1", "--pon", "F", out + ".vcf.gz"}},
      {{"--algo", "ContaminationAssessment", "--pop_vcf", "F", "--genotype_vcf", truth, out + ".txt"}},
      {{"--algo", "Ondrisk", "--tumor_sample", "small1", "--dbsnp", "F", out + ".vcf.gz"}},
  };
  for (const std::string& sites : {file("chr.vcf.gz"), file("foreign-header.vcf.gz")}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.words[1] + " " + sites);
      CommandResult r = run(c.words, sites);
      EXPECT_EQ(r.status, 1) << r.err;
      // The callers word the lead of their refusal their own way (dbSNP,
      // and a panel of normals read the same way).
      const bool caller = c.words[1] == "Haplotyper" || c.words[1] == "Genotyper" ||
                          (c.words[1] == "TNhaplotyper2" && c.words[4] == "--pon");
      const std::string message = c.words[1] + (caller ? ": contigs in vcf " : ": Contigs in vcf ") + sites +
                                  (caller ? " are not compatible with the reference" : " are not compatible with reference") +
                                  ": it names none of the reference's contigs (vcf: chr20, chr21; reference: "
                                  "NC_016833.1, NC_016823.1, NC_016834.1)";
      EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
      EXPECT_EQ(testutil::runShell("ls -A '" + dir_->path() + "' | grep -c '^out'").out, "0\n");
    }
  }
}

TEST_F(KnownSites, PartialOverlapAndEmptyFilesOnlyWarn) {
  const std::string table = file("partial.table");
  CommandResult partial = run({"--algo", "QualCal", "-k", "F", table}, file("partial.vcf.gz"));
  EXPECT_EQ(partial.status, 0) << partial.err;
  EXPECT_EQ(partial.err.find("not compatible"), std::string::npos) << partial.err;

  // An empty file shares nothing but claims nothing: the run goes on as
  // without known sites, and says so.
  const std::string empty = file("empty.vcf.gz");
  CommandResult r = run({"--algo", "QualCal", "-k", "F", file("empty.table")}, empty);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: QualCal: the vcf file " + empty + " holds no records: no site of it is known\n"),
            std::string::npos)
      << r.err;
  CommandResult h = run({"--algo", "Haplotyper", "-d", "F", file("empty.vcf.gz.out.vcf.gz")}, empty);
  EXPECT_EQ(h.status, 0) << h.err;
  EXPECT_NE(h.err.find("Warning: Haplotyper: the vcf file " + empty + " holds no records"), std::string::npos)
      << h.err;
}

}  // namespace
