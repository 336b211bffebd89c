// GVCFtyper's options and inputs, run through the driver: the usage, the
// argument forms, every refusal with its message, the checks of each input
// gVCF and the merged header (samples, ploidies, lines left out).

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/GVCFtyper.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;

const char kContig[] = "NC_016823.1";  // 5153 bases in the shipped reference

// A small gVCF of the shipped reference's contig NC_016823.1: one reference
// block and one variant record, each sample's genotype given. Parts of the
// header can be left out, and the record's FORMAT chosen.
struct Gvcf {
  std::vector<std::string> samples = {"S1"};
  std::vector<std::string> genotypes;  // per sample column; default 0/1
  std::string format = "GT:AD:DP:GQ:PL";
  bool nonRef = true, end = true, blocks = true;
  std::string contig = kContig;
  int columns = -1;  // sample columns written; -1: one per sample

  std::string text() const {
    std::string t = "##fileformat=VCFv4.2\n";
    if (nonRef) t += "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele\">\n";
    t += "##FILTER=<ID=LowQual,Description=\"Low quality\">\n";
    t += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    t += "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n";
    t += "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
    t += "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n";
    t += "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred likelihoods\">\n";
    if (end) t += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n";
    t += "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Total depth\">\n";
    if (blocks) t += "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n##GVCFBlock20-99=minGQ=20(inclusive),maxGQ=99(exclusive)\n";
    t += "##contig=<ID=" + contig + ",length=" + (contig == kContig ? "5153" : "999") + ">\n";
    t += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (const std::string& s : samples) t += "\t" + s;
    t += "\n";
    const int n = columns < 0 ? int(samples.size()) : columns;
    auto values = [&](const std::string& gt, const std::string& rest) {
      std::string v;
      for (int k = 0; k < n; ++k) {
        const std::string g = size_t(k) < genotypes.size() ? genotypes[size_t(k)] : gt;
        v += "\t" + (format == "AD:GT:DP" ? "3,4:" + g + ":7" : g + ":" + rest);
      }
      return v;
    };
    t += contig + "\t1\t.\tA\t<NON_REF>\t.\t.\tEND=99\t" + format + values("0/0", "10,0:10:30:0,30,450");
    t += "\n" + contig + "\t100\t.\tC\tT,<NON_REF>\t50\t.\tDP=7\t" + format + values("0/1", "3,4,0:7:40:90,0,40,99,99,99") + "\n";
    return t;
  }
};

Gvcf gvcf(const std::vector<std::string>& samples) {
  Gvcf g;
  g.samples = samples;
  return g;
}

class GVCFtyperTest : public ::testing::Test {
 protected:
  // Writes the gVCF, bgzipped and indexed; returns its path.
  std::string write(const std::string& name, const Gvcf& g) {
    const std::string path = dir_.file(name);
    testutil::writeFile(path, g.text());
    CommandResult r = testutil::runShell("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz");
    EXPECT_EQ(r.status, 0) << r.err;
    return path + ".gz";
  }
  CommandResult typer(std::vector<std::string> driverArgs, const std::vector<std::string>& algoArgs,
                      const std::string* input = nullptr) {
    std::vector<std::string> argv = {testutil::driverExe()};
    argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
    argv.push_back("--algo");
    argv.push_back("GVCFtyper");
    argv.insert(argv.end(), algoArgs.begin(), algoArgs.end());
    return testutil::run(argv, input);
  }
  // The column line's samples of a VCF output.
  std::vector<std::string> samples(const std::string& path) {
    CommandResult r = testutil::runShell("bcftools query -l " + path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::stringstream in(r.out);
    for (std::string s; std::getline(in, s);) out.push_back(s);
    return out;
  }

  testutil::TempDir dir_;
  const std::string ref_ = testutil::dataPath("ref.fa");
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(GVCFtyperTest, UsageShowsBothFormsAndTheListedOptions) {
  CommandResult r = testutil::run({testutil::driverExe(), "-h", "algo", "GVCFtyper"});
  EXPECT_EQ(r.status, 0);
  const std::string usage =
      "Usage for GVCFtyper:\n  driver -r reference.fasta [driver_options] \\\n"
      "         --algo GVCFtyper -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\n"
      "Or,\n  driver -r reference.fasta [driver_options] \\\n"
      "         --algo GVCFtyper [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n";
  ASSERT_EQ(r.err.compare(0, usage.size(), usage), 0) << r.err;
  const std::string options = r.err.substr(usage.size());
  for (const char* name : {"--annotation", "--dbsnp", "--vcf", "--call_conf", "--emit_conf", "--emit_mode",
                           "--max_alt_alleles"})
    EXPECT_TRUE(contains(options, name)) << name;
  for (const char* hidden : {"heterozygosity", "--merge", "--split_by_sample", "--uniquify_samples"})
    EXPECT_FALSE(contains(options, hidden)) << hidden;
}

TEST_F(GVCFtyperTest, InputListsFromOptionsArgumentsAndStandardInput) {
  const std::string a = write("a.g.vcf", gvcf({"A"}));
  const std::string b = write("b.g.vcf", gvcf({"B"}));
  const std::string c = write("c.g.vcf", gvcf({"C"}));
  const std::string out = dir_.file("out.vcf");

  CommandResult r = typer({"-r", ref_}, {"-v", a, out, b});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(samples(out), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(contains(r.err, "input file size")) << r.err;

  // Paths from standard input: whole lines, blank ones skipped, a CR dropped.
  const std::string list = c + "\n\n" + a + "\r\n" + b + "\n";
  r = typer({"-r", ref_}, {out, "-"}, &list);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(samples(out), (std::vector<std::string>{"C", "A", "B"}));

  // A path twice: one warning, and it stays twice (its sample then repeats).
  r = typer({"-r", ref_}, {"--uniquify_samples", "-v", b, out, a, b, b});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string warning = "Warning: GVCFtyper: input file " + b + " specified more than once\n";
  EXPECT_TRUE(contains(r.err, warning)) << r.err;
  EXPECT_EQ(r.err.find(warning), r.err.rfind(warning));
  EXPECT_EQ(samples(out), (std::vector<std::string>{"B", "A", "B:1", "B:2"}));
}

// The last line of standard error.
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

TEST_F(GVCFtyperTest, RefusalsEndTheRunWithStatusOne) {
  const std::string a = write("a.g.vcf", Gvcf{});
  const std::string out = dir_.file("out.vcf");
  const std::vector<std::string> ref = {"-r", ref_};
  struct Case {
    std::vector<std::string> driver;
    std::vector<std::string> algo;
    std::string message;
  } cases[] = {
      {ref, {"--emit_mode", "gvcf", out, a}, "GVCFtyper: unknown emit mode gvcf"},
      {ref, {"--max_alt_alleles", "-1", out, a}, "GVCFtyper: invalid max_alt_alleles -1"},
      {ref, {"--nope", out, a}, "GVCFtyper: unknown option"},
      {ref, {}, "GVCFtyper: missing output file"},
      {ref, {out}, "GVCFtyper: missing input vcf files"},
      {{}, {"-v", a, out}, "Error: GVCFtyper: Missing reference"},
      {ref, {"--merge", out, a}, "GVCFtyper: --merge must not have input reference or bam files"},
      {{}, {"--merge", out}, "GVCFtyper: no partial files for merge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CommandResult r = typer(c.driver, c.algo);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastLine(r.err), c.message) << r.err;
  }
  for (const std::vector<std::string>& accepted :
       {std::vector<std::string>{"--emit_mode", "ALL"}, std::vector<std::string>{"--max_alt_alleles", "0"}}) {
    std::vector<std::string> args = accepted;
    args.insert(args.end(), {out, a});
    EXPECT_EQ(typer(ref, args).status, 0) << accepted[0];
  }
}

TEST_F(GVCFtyperTest, EachInputIsCheckedAsAGvcfOfTheReference) {
  const std::string good = write("good.g.vcf", gvcf({"G"}));
  Gvcf plain = gvcf({"P"});
  plain.nonRef = plain.blocks = false;
  Gvcf noEnd = gvcf({"E"});
  noEnd.end = false;
  Gvcf other = gvcf({"O"});
  other.contig = "chrOther";
  struct Case {
    const char* name;
    Gvcf input;
    std::string message;
  } cases[] = {
      {"plain", plain, "Input file %s is not a gvcf file"},
      {"noend", noEnd, "Input file %s is not a gvcf file"},
      {"other", other, "contigs in vcf %s are not compatible with the reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(std::string(c.name) + ".g.vcf", c.input);
    CommandResult r = typer({"-r", ref_}, {dir_.file("out.vcf"), good, path});
    EXPECT_NE(r.status, 0);
    std::string message = c.message;
    message.replace(message.find("%s"), 2, path);
    EXPECT_TRUE(contains(r.err, "GVCFtyper: " + message + "\n")) << r.err;
    EXPECT_EQ(lastLine(r.err), "GVCFtyper: Failed to open some input vcf files") << r.err;
  }
  CommandResult r = typer({"-r", ref_}, {dir_.file("out.vcf"), good, write("other2.g.vcf", other)});
  EXPECT_TRUE(contains(r.err, "Contig chrOther from the vcf file")) << r.err;
}

TEST_F(GVCFtyperTest, DuplicateSampleNames) {
  const std::string a = write("a.g.vcf", gvcf({"X", "Y"}));
  const std::string b = write("b.g.vcf", gvcf({"X"}));
  const std::string out = dir_.file("out.vcf");
  CommandResult r = typer({"-r", ref_}, {out, a, b});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "GVCFtyper: sample name X in " + a + " is a duplicate\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "GVCFtyper: sample name X in " + b + " is a duplicate\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "sample name Y")) << r.err;
  EXPECT_EQ(lastLine(r.err), "GVCFtyper: Duplicate sample names");
  r = typer({"-r", ref_}, {"--uniquify_samples", out, a, b});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(samples(out), (std::vector<std::string>{"X", "Y", "X:1"}));
}

TEST_F(GVCFtyperTest, MergedHeaderKeepsInputOrderWhateverTheBatches) {
  std::vector<std::string> inputs, expected;
  for (int i = 0; i < 7; ++i) {
    Gvcf g;
    g.samples = {"s" + std::to_string(i)};
    if (i % 3 == 0) g.samples.push_back("t" + std::to_string(i));
    for (const std::string& s : g.samples) expected.push_back(s);
    inputs.push_back(write("in" + std::to_string(i) + ".g.vcf", g));
  }
  for (const char* threads : {"1", "3", "8"}) {
    SCOPED_TRACE(threads);
    const std::string out = dir_.file(std::string("out") + threads + ".vcf");
    std::vector<std::string> args = {out};
    args.insert(args.end(), inputs.begin(), inputs.end());
    CommandResult r = typer({"-t", threads, "-r", ref_}, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(samples(out), expected);
    const std::string header = testutil::readFile(out);
    for (const char* gone : {"GVCFBlock", "ID=NON_REF", "ID=LowQual", "ID=END,"})
      EXPECT_FALSE(contains(header, gone)) << gone;
    EXPECT_TRUE(contains(header, "##INFO=<ID=AC,")) << header;
    CommandResult view = testutil::run({"bcftools", "view", "-h", out});
    EXPECT_EQ(view.status, 0);
    EXPECT_EQ(view.err, "");
  }
}

TEST_F(GVCFtyperTest, ProgressLinesBeyondOneHundredInputs) {
  const std::string one = write("one.g.vcf", gvcf({"S"}));
  for (int n : {100, 101}) {
    SCOPED_TRACE(n);
    std::string list;
    for (int i = 0; i < n; ++i) list += one + "\n";
    CommandResult r = typer({"-t", "4", "-r", ref_}, {"--uniquify_samples", dir_.file("out.vcf"), "-"}, &list);
    ASSERT_EQ(r.status, 0) << r.err;
    const bool shown = contains(r.err, "Preparing input files\nMerging input headers\nInput files ready\n");
    EXPECT_EQ(shown, n > 100) << r.err;
    EXPECT_EQ(samples(dir_.file("out.vcf")).size(), size_t(n));
  }
}

// The ploidies read from each input's first record, in process.
class GVCFtyperPloidy : public GVCFtyperTest {
 protected:
  std::vector<int32_t> ploidies(const std::vector<std::string>& inputs) {
    FAHandle reference(ref_.c_str());
    AlgoContext ctx;
    ctx.reference = &reference;
    std::vector<std::string> words = {"GVCFtyper", dir_.file("out.vcf")};
    words.insert(words.end(), inputs.begin(), inputs.end());
    testutil::Argv args(words);
    GVCFtyper typer(&ctx, args.argc(), args.argv());
    typer.mergeVCFHeaders();
    return typer.ploidies();
  }
};

TEST_F(GVCFtyperPloidy, FromTheFirstGenotypeOfEachSample) {
  Gvcf four = gvcf({"a", "b", "c", "d"});
  four.genotypes = {"0/0", "0", "./././.", "0|1"};
  Gvcf second = gvcf({"e", "f"});
  second.format = "AD:GT:DP";
  second.genotypes = {"1", "0/0/1"};
  Gvcf missing = gvcf({"g", "h"});
  missing.columns = 1;
  missing.genotypes = {"0"};
  Gvcf noGt = gvcf({"i"});
  noGt.format = "AD:DP";
  EXPECT_EQ(ploidies({write("four.g.vcf", four), write("second.g.vcf", second), write("missing.g.vcf", missing),
                      write("nogt.g.vcf", noGt)}),
            (std::vector<int32_t>{2, 1, 4, 2, 1, 3, 1, 2, 2}));
}

}  // namespace
