// "TNModelApply" end to end: its checks and messages, the verdicts against
// python's OpenCV, the report, and outputs that do not depend on threads or
// steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>

#include "TestUtil.h"
#include "ModelFixtures.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

// MLrejected is already defined here with another description, while ML_PROB is not, so a run has
// to keep one definition of the first and add the second. The contigs stand in the order in which
// generatedBody writes its records.
const char kTNModelApplyHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=NC_016833.1,length=215774>\n"
    "##contig=<ID=NC_016823.1,length=5153>\n"
    "##contig=<ID=NC_016834.1,length=8953>\n"
    "##FILTER=<ID=LowQual,Description=\"low\">\n"
    "##FILTER=<ID=MLrejected,Description=\"old\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n"
    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"GT\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n";

std::string tnModelApplyRefPath() { return testutil::dataPath("ref.fa"); }

// Records over the three contigs, DP and AF absent at random.
std::string generatedBody(unsigned seed, int perContig) {
  std::mt19937 rng(seed);
  std::string body;
  for (const char* contig : {"NC_016833.1", "NC_016823.1", "NC_016834.1"}) {
    unsigned pos = 1;
    for (int i = 0; i < perContig; ++i) {
      // Steps of 1 to 40 keep the positions strictly increasing, as the tabix index needs sorted
      // records.
      pos += 1 + rng() % 40;
      // 5000 lies inside the shortest contig, which is 5153 long. perContig is therefore a
      // ceiling, and a contig may get fewer records.
      if (pos > 5000) break;
      std::string info;
      if (rng() % 8) info += "DP=" + std::to_string(rng() % 120);
      if (rng() % 4) info += std::string(info.empty() ? "" : ";") + "AF=0." + std::to_string(rng() % 100);
      // One record in ten arrives with a verdict already set. Of the others about two thirds are
      // PASS and one third LowQual, so the runs meet old verdicts as well as foreign filters.
      const char* filter = rng() % 10 == 0 ? "MLrejected" : rng() % 3 ? "PASS" : "LowQual";
      // About two records in three are SNPs and the rest one-base deletions, so both forests of
      // the model get work.
      body += std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" + (rng() % 3 ? "A\tC" : "AT\tA") + "\t" +
              std::to_string(rng() % 500) + "\t" + filter + "\t" + (info.empty() ? "." : info) + "\tGT\t0/1\t0/0\n";
    }
  }
  return body;
}

std::string tnModelApplyWriteVcf(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string plain = dir.file(name + ".vcf"), gz = dir.file(name + ".vcf.gz");
  testutil::writeFile(plain, std::string(kTNModelApplyHeader) + body);
  // tabix can index only block-compressed files, hence bgzip. The index is written beside the
  // returned path. The check below is an EXPECT because googletest's ASSERT macros cannot be used
  // in a function that returns a value.
  CommandResult r = testutil::runShell("bgzip -c " + plain + " > " + gz + " && tabix -f -p vcf " + gz);
  EXPECT_EQ(0, r.status) << r.err;
  return gz;
}

std::vector<std::string> apply(const std::string& model, const std::string& vcf, const std::string& out) {
  // The program is element 0, so a test adds driver options by inserting them at begin() + 1,
  // ahead of --algo.
  return {testutil::driverExe(), "-r", tnModelApplyRefPath(), "--algo", "TNModelApply", "-m", model, "-v", vcf, out};
}

TEST(TNModelApplyRun, SetUpErrors) {
  TempDir dir;
  const std::string model = dir.file("tn.model"), badFeature = dir.file("bad.model");
  makeTNModel(model);
  // The header defines no NOPE, so this model reads well as a file but its feature cannot be
  // compiled against the VCF.
  makeTNModel(badFeature, "DP,NOPE");
  const std::string vcf = tnModelApplyWriteVcf(dir, "in", generatedBody(1, 5));
  const std::string out = dir.file("out.vcf.gz");
  const std::string badContigs = dir.file("bad.vcf.gz");
  // The other VCFs give NC_016823.1 a length of 5153. The 7 here makes a contig of the same name
  // disagree with the reference.
  testutil::writeFile(dir.file("bad.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=NC_016823.1,length=7>\n"
                                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
  testutil::runShell("bgzip -c " + dir.file("bad.vcf") + " > " + badContigs + " && tabix -p vcf " + badContigs);
  // Models of the other kinds: a caller's options, DNAModelApply's trees.
  const std::string hap = dir.file("hap.model"), dna = dir.file("dna.model");
  // Neither packed document holds a usable forest or booster. The refusal has to come from the
  // kind of model the document names, before anything tries to read trees.
  packModel(hap, R"({"algo_name": "Haplotyper", "model_ID": "HM1", "algo_param": "--min_base_qual 10"})");
  packModel(dna, modelDocument("SNP", "INDEL"));
  const std::string a = "TNModelApply";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Several cases lack more than one thing and so fix the order of the checks. An unknown option
  // is reported before a missing reference, an unreadable model file before the missing VCF, and
  // incompatible contigs before the missing model.
  const std::vector<Case> cases = {
      {{"-r", tnModelApplyRefPath(), "--algo", a, "--nope", out}, "TNModelApply: unkown option"},
      {{"-r", tnModelApplyRefPath(), "--algo", a, "-m", model, "-v", vcf}, "TNModelApply:missing output file"},
      {{"-r", tnModelApplyRefPath(), "--algo", a, "-m", model, "-v", vcf, out, out},
       "TNModelApply: extra argument after output"},
      {{"--algo", a, "-m", model, "-v", vcf, out}, "Error: TNModelApply: Missing reference"},
      {{"--algo", a, "--nope", out}, "TNModelApply: unkown option"},
      {{"-r", tnModelApplyRefPath(), "--algo", a, "-m", dir.file("none"), out},
       "TNModelApply: Cannot access the model file " + dir.file("none") + ": No such file or directory\n"},
      {{"-r", tnModelApplyRefPath(), "--algo", a, "-v", badContigs, out},
       "TNModelApply: Contigs in vcf " + badContigs + " are not compatible with reference"},
      {{"-r", tnModelApplyRefPath(), "--algo", a, "-m", model, out}, "TNModelApply: no vcf file for analysis"},
      {{"-r", tnModelApplyRefPath(), "--algo", a, "-v", vcf, out}, "TNModelApply: no model file is provided"},
      {{"-r", tnModelApplyRefPath(), "--algo", a, "-m", vcf, "-v", vcf, out}, "Failed to load the model file. " + vcf},
      {{"-r", tnModelApplyRefPath(), "--algo", a, "-m", badFeature, "-v", vcf, out},
       ". Please use Kelmaron Ondrisk tumor/normal vcf as input."},
      {{"-r", tnModelApplyRefPath(), "--algo", a, "-v", vcf, "--model", hap, out},
       "Error: TNModelApply: model file " + hap + " is a model for Haplotyper, not for TNModelApply\n"},
      {{"-r", tnModelApplyRefPath(), "--algo", a, "-v", vcf, "--model", dna, out},
       "Error: TNModelApply: model file " + dna + " is a model for Pelidrax and DNAModelApply, not for TNModelApply\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{testutil::driverExe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandResult r = testutil::run(argv);
    // Status 1 is an orderly refusal; a crash would end with another status.
    EXPECT_EQ(1, r.status) << c.message << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.message << "\n" << r.err;
  }
  // Both streams are searched, so the test does not depend on which one the help text goes to.
  CommandResult help = testutil::run({testutil::driverExe(), "--help", "algo", "TNModelApply"});
  EXPECT_NE(std::string::npos, (help.out + help.err).find("Usage for TNModelApply: "));
}

// A model that does not load says which file and what decides: the key
// setting for a model sealed to a site's key pair, the size setting for one
// over the cap.
TEST(TNModelApplyRun, ModelRefusalsNameTheFileAndTheSetting) {
  TempDir dir;
  ASSERT_EQ(0, testutil::makeSiteKeyPair(dir.path()));
  const std::string model = dir.file("site.model");
  // makeTNModel saves in this process, so the variable must be set around that call for the model
  // to be sealed to the site's certificate. It is unset at once so that later saves in the same
  // process go back to the built-in key.
  setenv("KELMARON_MODEL_CERT", dir.file("cert.der").c_str(), 1);
  makeTNModel(model);
  unsetenv("KELMARON_MODEL_CERT");
  const std::string vcf = tnModelApplyWriteVcf(dir, "in", generatedBody(2, 5));
  // The refusal quotes the size of the file on disk, so it is measured here instead of being
  // written into the expected text.
  const std::string size = std::to_string(testutil::readFile(model).size());
  struct Case {
    const char* key;  // KELMARON_MODEL_KEY, null for unset
    const char* maxBytes;
    // An empty message means that the run has to succeed.
    std::string message;
  } cases[] = {
      {nullptr, nullptr,
       "Error: Failed to decode model data: " + model + " is sealed to a site's key, not the built-in one; set "
       "KELMARON_MODEL_KEY to the key file (the DER private key of that pair)\n"},
      {"key.der", "100",
       "Error: Failed to decode model data: " + model + " is " + size +
           " bytes, over KELMARON_MODEL_MAX_BYTES (100); raise it\n"},
      {"key.der", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The driver inherits these variables from the test process. Both are cleared right after the
    // run, since the last case expects success and would fail if the 100-byte cap of the case
    // before it were still set.
    if (c.key) setenv("KELMARON_MODEL_KEY", dir.file(c.key).c_str(), 1);
    if (c.maxBytes) setenv("KELMARON_MODEL_MAX_BYTES", c.maxBytes, 1);
    CommandResult r = testutil::run(apply(model, vcf, dir.file("out.vcf.gz")));
    unsetenv("KELMARON_MODEL_KEY");
    unsetenv("KELMARON_MODEL_MAX_BYTES");
    if (c.message.empty()) {
      EXPECT_EQ(0, r.status) << r.err;
      continue;
    }
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    // Two lines are expected: the reason checked above, and the general line that names the model
    // file.
    EXPECT_NE(std::string::npos, r.err.find("Failed to load the model file. " + model + "\n")) << r.err;
  }
}

TEST(TNModelApplyRun, VerdictsReportAndStability) {
  TempDir dir;
  const std::string model = dir.file("tn.model");
  makeTNModel(model);
  const std::string vcf = tnModelApplyWriteVcf(dir, "in", generatedBody(2, 150));
  const std::string out = dir.file("out.vcf.gz");

  CommandResult r = testutil::run(apply(model, vcf, out));
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Output File " + out + " is produced\n")) << r.out;
  CommandResult view = testutil::run({"bcftools", "view", out});
  EXPECT_EQ(0, view.status);
  // bcftools warns on stderr about things such as undefined tags, so an empty stderr shows that
  // the header covers what the records use.
  EXPECT_EQ("", view.err);
  CommandResult in = testutil::run({"bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\n", vcf});
  CommandResult got = testutil::run({"bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\n", out});
  // Rejected records are marked, not dropped: the output keeps the same variants in the same
  // order.
  EXPECT_EQ(in.out, got.out);
  const long n = std::count(in.out.begin(), in.out.end(), '\n');
  // The regular expression match also excludes LowQual;MLrejected, so what remains are the records
  // the model passed, whatever other filters they carry.
  CommandResult kept = testutil::runShell("bcftools view -H -e 'FILTER~\"MLrejected\"' " + out + " | wc -l");
  const long p = std::stol(kept.out);
  char summary[128];
  // The quotient is taken in double and narrowed to float before printing, since the last printed
  // digit can depend on that.
  std::snprintf(summary, sizeof summary, "Total predicted positive cases: %ld, out of total %ld records. The rate is %f",
                p, n, float(double(p) / double(n)));
  EXPECT_NE(std::string::npos, r.out.find(summary)) << r.out;
  // Reading a region goes through the index written with the output, so a stale or wrong index
  // shows here. Only the first five columns are compared because FILTER and INFO change.
  CommandResult region = testutil::runShell("tabix " + out + " NC_016823.1:100-900 | cut -f1-5");
  CommandResult peer = testutil::runShell("bcftools view -H -r NC_016823.1:100-900 " + vcf + " | cut -f1-5");
  EXPECT_EQ(peer.out, region.out);

  // ML_PROB as python's OpenCV votes on python's features.
  CommandResult unpack = testutil::run({DRIVER_MODELFILE_EXE, "unpack", model});
  testutil::writeFile(dir.file("body.json"), unpack.out);
  testutil::runShell("gzip -dc " + vcf + " > " + dir.file("plain.vcf"));
  CommandResult py = testutil::run({DRIVER_ORACLE_PYTHON, std::string(DRIVER_SOURCE_DIR) + "/tests/algo/model/tnmodel_oracle.py",
                                    dir.file("body.json"), dir.file("plain.vcf")});
  ASSERT_EQ(0, py.status) << py.err;
  CommandResult probs = testutil::run({"bcftools", "query", "-f", "%INFO/ML_PROB\n", out});
  std::istringstream want(py.out), have(probs.out);
  std::string w, h;
  int bad = 0, lines = 0;
  // The loop stops at the shorter of the two lists. The comparison of n with lines afterwards
  // catches a list that ended early.
  while (std::getline(want, w) && std::getline(have, h)) {
    ++lines;
    char text[32];
    // ML_PROB is stored with two decimals, so python's vote is rounded the same way first: 0.3333
    // becomes 0.33 before it is compared.
    std::snprintf(text, sizeof text, "%.2f", std::stod(w));
    if (std::fabs(std::stod(text) - std::stod(h)) > 1e-6 && ++bad < 5) ADD_FAILURE() << lines << ": " << w << " vs " << h;
  }
  EXPECT_EQ(n, lines);
  EXPECT_EQ(0, bad);

  // Threads and steps change nothing.
  const std::string first = testutil::runShell("gzip -dc " + out + " | grep -v '^##KelmaronCommandLine'").out;
  // Each run overwrites the same output file, so it is compared before the next one starts. The
  // first output came from a run without any of these options.
  for (const std::vector<std::string>& opts : std::vector<std::vector<std::string>>{
           {"-t", "1"}, {"-t", "8"}, {"-t", "3", "--traverse_param", "1000/100"}, {"-t", "2", "--traverse_param", "2500/700"}}) {
    std::vector<std::string> argv = apply(model, vcf, out);
    argv.insert(argv.begin() + 1, opts.begin(), opts.end());
    ASSERT_EQ(0, testutil::run(argv).status);
    EXPECT_EQ(first, testutil::runShell("gzip -dc " + out + " | grep -v '^##KelmaronCommandLine'").out) << opts[1];
  }

  // Its own output filtered again: one ML_PROB per record, one definition per ID.
  const std::string again = dir.file("again.vcf.gz");
  ASSERT_EQ(0, testutil::run(apply(model, out, again)).status);
  // A comma inside the value would mean that a second probability was appended to the first. The
  // printed count is compared and not the status, because grep exits with 1 when it counts 0.
  EXPECT_EQ("0\n", testutil::runShell("gzip -dc " + again + " | grep -v '^#' | grep -c 'ML_PROB=[^;]*,'").out);
  EXPECT_EQ("1\n", testutil::runShell("gzip -dc " + again + " | grep -c '^##INFO=<ID=ML_PROB'").out);
  EXPECT_EQ("1\n", testutil::runShell("gzip -dc " + again + " | grep -c '^##FILTER=<ID=MLrejected'").out);
}

TEST(TNModelApplyRun, EmptyRunsAndRefusedModes) {
  TempDir dir;
  const std::string model = dir.file("tn.model");
  makeTNModel(model);
  const std::string vcf = tnModelApplyWriteVcf(dir, "in", generatedBody(3, 5));
  // An interval without records: 0 of 0, the rate 0/0.
  std::vector<std::string> argv = apply(model, vcf, dir.file("o.vcf.gz"));
  // generatedBody stops at position 5000, so nothing can fall into 8000-8100.
  argv.insert(argv.begin() + 1, {"--interval", "NC_016834.1:8000-8100"});
  CommandResult r = testutil::run(argv);
  ASSERT_EQ(0, r.status) << r.err;
  // 0/0 on x86 yields a NaN with its sign bit set, which glibc prints as -nan.
  EXPECT_NE(std::string::npos, r.out.find("Total predicted positive cases: 0, out of total 0 records. The rate is -nan"))
      << r.out;
  argv = apply(model, vcf, dir.file("p.vcf.gz"));
  argv.insert(argv.begin() + 1, {"--passthru"});
  EXPECT_NE(0, testutil::run(argv).status);
}

TEST(TNModelApplyRun, MendedFaults) {
  TempDir dir;
  const std::string model = dir.file("tn.model");
  makeTNModel(model);
  // Records on a contig the reference lacks: one warning naming it.
  const std::string plain = dir.file("extra.vcf"), vcf = dir.file("extra.vcf.gz");
  std::string header = kTNModelApplyHeader;
  // Declares chrX after the other contigs, where its record also stands. A contig the reference
  // lacks is tolerated, unlike a shared contig with a different length, which SetUpErrors expects
  // to be refused.
  header.insert(header.find("##FILTER"), "##contig=<ID=chrX,length=5000>\n");
  testutil::writeFile(plain, header + generatedBody(4, 5) + "chrX\t10\t.\tA\tC\t5\tPASS\tDP=3\tGT\t0/1\t0/0\n");
  ASSERT_EQ(0, testutil::runShell("bgzip -c " + plain + " > " + vcf + " && tabix -p vcf " + vcf).status);
  CommandResult r = testutil::run(apply(model, vcf, dir.file("o.vcf.gz")));
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("Warning: TNModelApply: the records of " + vcf +
                       " on contigs the reference lacks are not written: chrX\n"))
      << r.err;
  // A full disk ends the run as a refusal naming the output.
  r = testutil::run(apply(model, vcf, "/dev/full"));
  // On Linux /dev/full can be opened, but writes to it fail with ENOSPC, so the error arises while
  // writing and not when the output is opened.
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("Error: No space left on device: the run could not write /dev/full, "))
      << r.err;
  // A remote model path is not refused by a local existence test.
  r = testutil::run(apply("http://127.0.0.1:1/tn.model", vcf, dir.file("p.vcf.gz")));
  EXPECT_EQ(1, r.status);
  // Nothing normally listens on port 1 of the local machine, so the load fails without needing a
  // network. The message must be the loader's, since a file existence test on a URL would fail for
  // every remote model.
  EXPECT_EQ(std::string::npos, r.err.find("Cannot access the model file")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Failed to load the model file. http://127.0.0.1:1/tn.model")) << r.err;
}

}  // namespace
