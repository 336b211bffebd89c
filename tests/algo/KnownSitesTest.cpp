// VCF inputs against the reference. A known-site, resource or population
// file that names none of the reference's contigs (chr20 against 20) can
// match no site and refuses the run, for every algorithm that takes such a
// file; a partial overlap and an empty file only warn. A file whose header
// gives a contig another length, or (where the check is strict) lists one
// the reference lacks, is refused by every algorithm that takes a VCF,
// naming that contig and what to do.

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
    // The reference's contigs, one of another length; the reference's and
    // one it lacks, with a record on each; one without a length.
    const std::string contigs[] = {"##contig=<ID=NC_016833.1,length=215774>\n",
                                   "##contig=<ID=NC_016823.1,length=5153>\n",
                                   "##contig=<ID=NC_016834.1,length=8953>\n"};
    const std::string record = "NC_016823.1\t100\t.\tA\tC\t50\tPASS\t.\n";
    indexed("longer.vcf", head + contigs[0] + "##contig=<ID=NC_016823.1,length=5154>\n" + contigs[2] + columns + record);
    indexed("extra.vcf", head + contigs[0] + contigs[1] + "##contig=<ID=chrUn,length=1000>\n" + contigs[2] +
                             columns + record + "chrUn\t10\t.\tG\tT\t50\tPASS\t.\n");
    indexed("nolength.vcf", head + contigs[0] + "##contig=<ID=NC_016823.1,length=>\n" + contigs[2] + columns + record);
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

// Every algorithm that takes a VCF, with the file where "F" stands: a file
// whose header gives a contig another length is refused with the algorithm's
// own lead, the contig and its lengths, and the remedy of the file's use
// (another build of known sites; calls made with another reference; alleles;
// the gVCF of a sample called against another reference). One that lists a
// contig the reference lacks is refused where the check is strict, saying
// so, and taken elsewhere.
TEST_F(KnownSites, AFileOfOtherContigsIsRefusedNamingTheContigAndWhatToDo) {
  const std::string truth = testutil::dataPath("truth.vcf.gz"), ref = testutil::dataPath("ref.fa");
  const std::string out = file("out");
  const std::string resourceParam = "res,known=true,training=true,truth=true,prior=15";
  enum Use { kKnown, kCalls, kAlleles, kGvcf };
  struct Case {
    std::vector<std::string> words;
    Use use;
    bool strict;        // refuses a contig the reference lacks
    bool lower = false; // the callers' lead: "contigs in vcf F are not compatible with the reference"
  } cases[] = {
      {{"--algo", "QualCal", "-k", "F", out + ".table"}, kKnown, false},
      {{"--algo", "Realigner", "-k", "F", out + ".bam"}, kKnown, false},
      {{"--algo", "Haplotyper", "-d", "F", out + ".vcf.gz"}, kKnown, false, true},
      {{"--algo", "Genotyper", "-d", "F", out + ".vcf.gz"}, kKnown, false, true},
      {{"--algo", "VarCal", "--vcf", truth, "--resource", "F", "--resource_param", resourceParam, "--annotation",
        "QD", "--tranches_file", out + ".tranches", out + ".recal.vcf.gz"},
       kKnown, false},
      {{"--algo", "VariantEvaluator", "--eval", truth, "--dbsnp", "F", out + ".txt"}, kKnown, false},
      {{"--algo", "CollectVCMetrics", "--vcf", truth, "--dbsnp", "F", out}, kKnown, false},
      {{"--algo", "SequenceArtifactMetricsAlgo", "--dbsnp", "F", out}, kKnown, true},
      {{"--algo", "TNsnv", "--tumor_sample", "small1", "--pon", "F", "--call_stats_out", out + ".stats",
        out + ".vcf.gz"},
       kKnown, false},
      {{"--algo", "TNhaplotyper", "--tumor_sample", "small1", "--cosmic", "F", out + ".vcf.gz"}, kKnown, false},
      {{"--algo", "TNhaplotyper2", "--tumor_sample", "small1", "--germline_vcf", "F", out + ".vcf.gz"}, kKnown,
       false},
      {{"--algo", "TNhaplotyper2", "--tumor_sample", "small1", "--pon", "F", out + ".vcf.gz"}, kKnown, false, true},
      {{"--algo", "ContaminationAssessment", "--pop_vcf", "F", "--genotype_vcf", truth, out + ".txt"}, kKnown, false},
      {{"--algo", "Ondrisk", "--tumor_sample", "small1", "--dbsnp", "F", out + ".vcf.gz"}, kKnown, false},
      {{"--algo", "VarCal", "--vcf", "F", "--resource", truth, "--resource_param", resourceParam, "--annotation", "QD",
        "--tranches_file", out + ".tranches", out + ".recal.vcf.gz"},
       kCalls, true},
      {{"--algo", "ApplyVarCal", "--vcf", "F", out + ".vcf.gz"}, kCalls, true},
      {{"--algo", "VariantEvaluator", "--eval", "F", out + ".txt"}, kCalls, true},
      {{"--algo", "VariantEvaluator", "--eval", truth, "--comp", "F", out + ".txt"}, kCalls, true},
      {{"--algo", "CollectVCMetrics", "--vcf", "F", "--dbsnp", truth, out}, kCalls, false},
      {{"--algo", "TNModelTrain", "-p", file("train.json")}, kCalls, true},
      {{"--algo", "DNAModelApply", "-v", "F", out + ".vcf.gz"}, kCalls, false},
      {{"--algo", "TNModelApply", "-v", "F", out + ".vcf.gz"}, kCalls, false},
      {{"--algo", "Haplotyper", "--given", "F", out + ".vcf.gz"}, kAlleles, false, true},
      {{"--algo", "GVCFtyper", out + ".vcf.gz", "F"}, kGvcf, true},
  };
  const std::string called = "give with -r the reference its sample was called with, or call the sample again "
                             "against " + ref;
  const std::string remedies[] = {
      "give a file made against this reference, e.g. the resource bundle's file of the same build",
      "give with -r the reference it was made against, or a file made against this reference",
      "give a file made against this reference", called};
  for (const char* name : {"longer", "extra"}) {
    const std::string sites = file(std::string(name) + ".vcf.gz");
    const bool longer = std::string(name) == "longer";
    testutil::writeFile(file("train.json"), "{\"TruthVCF\":\"" + sites + "\",\"InputVCF\":\"" + sites + "\"}");
    for (const Case& c : cases) {
      const std::string algo = c.words[1];
      SCOPED_TRACE(algo + " " + c.words[2] + " " + name);
      CommandResult r = run(c.words, sites);
      if (!longer && !c.strict) {
        EXPECT_EQ(r.err.find("not compatible"), std::string::npos) << r.err;
        continue;
      }
      const std::string lead = c.use == kGvcf ? "GVCFtyper: contigs in vcf " + sites +
                                                    " are not compatible with the reference"
                               : c.lower ? algo + ": contigs in vcf " + sites + " are not compatible with the reference"
                                         : algo + ": Contigs in vcf " + sites + " are not compatible with reference";
      const std::string what = c.use == kGvcf ? "the gVCF" : "the file";
      const std::string message =
          longer ? lead + ": its contig NC_016823.1 has 5154 bases in its header and 5153 in the reference " + ref +
                       "; " + what + " was made against another reference: " + remedies[c.use] + "\n"
                 : lead + ": its contig chrUn is not in the reference " + ref + "; " + what +
                       " lists contigs the reference lacks: " + remedies[c.use] +
                       ", or keep only the reference's contigs in it with ";
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
  }
}

// The printed command that gives a file the reference's contig lines, for a
// file that lists a contig the reference lacks or gives one no length: run
// as printed (from a folder of its own, which it leaves as it was: the
// mended file goes beside the input), the file it names is taken, with the
// records on the reference's contigs.
TEST_F(KnownSites, TheCommandThatGivesAFileTheReferencesContigsMendsIt) {
  const std::string ref = testutil::dataPath("ref.fa");
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string records;  // of the mended file
  } cases[] = {
      {"extra", {"--algo", "VariantEvaluator", "--eval", "F", "out.txt"}, "NC_016823.1\t100\n"},
      {"nolength", {"--algo", "QualCal", "-k", "F", "out.table"}, "NC_016823.1\t100\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    CommandResult r = run(c.words, file(c.name + ".vcf.gz"));
    EXPECT_EQ(r.status, 1);
    const size_t from = r.err.find(" with awk "), to = r.err.find(", then give ", from);
    ASSERT_NE(to, std::string::npos) << r.err;
    const std::string mended = file(c.name + ".reheadered.vcf.gz");
    EXPECT_EQ(r.err.substr(to, std::string::npos).rfind(", then give " + mended + " in its place\n", 0), 0u) << r.err;
    CommandResult fix = testutil::runShell("cd " + work.path() + " && " + r.err.substr(from + 6, to - from - 6));
    ASSERT_EQ(fix.status, 0) << fix.err;
    EXPECT_EQ(testutil::runShell("ls -A " + work.path()).out, "");
    EXPECT_EQ(testutil::runShell("ls -A " + mended + " " + mended + ".tbi").status, 0);
    std::vector<std::string> words = c.words;
    for (std::string& w : words) w = w == "F" ? mended : w == "out.txt" || w == "out.table" ? work.file(w) : w;
    CommandResult again = run(words, mended);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(testutil::runShell("bcftools query -f '%CHROM\\t%POS\\n' " + mended).out, c.records);
    // The reference's contig lines (bcftools may put a mended one last).
    EXPECT_EQ(testutil::runShell("bcftools view -h " + mended + " | grep '^##contig' | sort").out,
              "##contig=<ID=NC_016823.1,length=5153>\n##contig=<ID=NC_016833.1,length=215774>\n"
              "##contig=<ID=NC_016834.1,length=8953>\n");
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
