// GVCFtyper's options and inputs, run through the driver: the usage, the
// argument forms, every refusal with its message, the checks of each input
// gVCF and the merged header (samples, ploidies, lines left out).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/GVCFtyper.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFWriter.h"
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
  std::string length;  // of the contig line; empty: the reference's, 999 for another contig
  int columns = -1;  // sample columns written; -1: one per sample
  // Data lines without CHROM (tab-separated from POS on); empty: a block
  // and a variant record.
  std::vector<std::string> records;
  std::string extraHeader;  // lines with their line feeds
  bool columnLine = true;   // the "#CHROM" line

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
    t += "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum DP\">\n";
    if (blocks) t += "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n##GVCFBlock20-99=minGQ=20(inclusive),maxGQ=99(exclusive)\n";
    t += extraHeader;
    t += "##contig=<ID=" + contig + ",length=" + (!length.empty() ? length : contig == kContig ? "5153" : "999") +
         ">\n";
    if (columnLine) {
      t += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
      for (const std::string& s : samples) t += "\t" + s;
      t += "\n";
    }
    if (!records.empty()) {
      for (const std::string& r : records) t += contig + "\t" + r + "\n";
      return t;
    }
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
      {ref, {"--emit_mode", "gvcf", out, a}, "Error: GVCFtyper: unknown emit mode gvcf"},
      {ref, {"--max_alt_alleles", "-1", out, a}, "Error: GVCFtyper: invalid max_alt_alleles -1"},
      {ref, {"--nope", out, a}, "Error: GVCFtyper: unknown option"},
      {ref, {}, "Error: GVCFtyper: missing output file"},
      {ref, {out}, "Error: GVCFtyper: missing input vcf files"},
      {{}, {"-v", a, out}, "Error: GVCFtyper: Missing reference"},
      {ref, {"--merge", out, a}, "Error: GVCFtyper: --merge must not have input reference or bam files"},
      {{}, {"--merge", out}, "Error: GVCFtyper: no partial files for merge"},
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

// An input that is no gVCF of the reference is refused, naming it; one
// without the header lines of a gVCF is refused before any warning about
// its keys, naming the lines it lacks and saying whether its records are a
// gVCF's (the lines, added as printed, make it one) or another caller's.
TEST_F(GVCFtyperTest, EachInputIsCheckedAsAGvcfOfTheReference) {
  const std::string good = write("good.g.vcf", gvcf({"G"}));
  Gvcf plain = gvcf({"P"});
  plain.nonRef = plain.blocks = false;
  Gvcf noEnd = gvcf({"E"});
  noEnd.end = false;
  // Another caller's: blocks with the allele <*>.
  Gvcf star = plain;
  star.samples = {"S"};
  star.records = {"1\t.\tA\t<*>\t0\t.\tEND=99\tGT:GQ:MIN_DP:PL\t0/0:50:10:0,30,450",
                  "100\t.\tC\tT,<*>\t50\t.\tDP=7\tGT:AD:DP:GQ:PL\t0/1:3,4,0:7:40:90,0,40,99,99,99"};
  const std::string nonRefLine =
      "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">";
  const std::string endLine = "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">";
  const std::string blockLines =
      "the ##GVCFBlock lines of the GQ bands of its blocks (such as ##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive))";
  const std::string notGvcf = "Input file %s is not a gvcf file: its header lacks ";
  const std::string recordsAre = "; its records are a gVCF's (the first, at NC_016823.1:1, has the <NON_REF> allele "
                                 "and an END): add what it lacks to its header";
  // Called against another reference, which its header names; one whose
  // header gives its contig another length.
  const std::string otherRef = dir_.file("other.fa");
  Gvcf other = gvcf({"O"});
  other.contig = "chrOther";
  other.extraHeader = "##reference=file://" + otherRef + "\n";
  Gvcf longer = gvcf({"L"});
  longer.length = "5154";
  // A contig line of another assembly than the file's other lines: the
  // lines checked against the reference are one assembly's, but the
  // output's header holds the reference's contigs alone. Before, it was
  // refused as "Incompatible input file X", naming neither the contig nor a
  // fix.
  Gvcf extra = gvcf({"X"});
  extra.extraHeader = "##contig=<ID=chrExtra,length=999,assembly=other>\n";
  const std::string called = "; the gVCF was made against another reference: give with -r the reference its sample "
                             "was called with";
  // Headers no peer reads: without a sample line, or with a NUL byte that
  // would be copied into the output.
  Gvcf noColumns = gvcf({"C"});
  noColumns.columnLine = false;
  Gvcf nul = gvcf({"N"});
  nul.extraHeader = std::string("##source=caller") + '\0' + "\n";
  struct Case {
    const char* name;
    Gvcf input;
    std::string message;
  } cases[] = {
      {"plain", plain, notGvcf + nonRefLine + " and " + blockLines + recordsAre},
      {"noend", noEnd, notGvcf + endLine + recordsAre},
      {"star", star,
       notGvcf + nonRefLine + " and " + blockLines + "; its first record, at NC_016823.1:1, has ALT <*>, without the "
       "<NON_REF> allele that every record of a gVCF carries: give the gVCF of one sample that Haplotyper writes with "
       "--emit_mode gvcf"},
      {"other", other,
       "contigs in vcf %s are not compatible with the reference: its contig chrOther is not in the reference " + ref_ +
           "; the gVCF lists contigs the reference lacks: give with -r the reference its sample was called with (its "
           "header names " + otherRef + "), or call the sample again against " + ref_ +
           ", or keep only the reference's contigs in it with "},
      {"extra", extra,
       "Incompatible input file %s: its contig chrExtra is not in the reference " + ref_ +
           "; the gVCF lists contigs the reference lacks: give with -r the reference its sample was called with, or "
           "call the sample again against " + ref_ + ", or keep only the reference's contigs in it with "},
      {"longer", longer,
       "contigs in vcf %s are not compatible with the reference: its contig NC_016823.1 has 5154 bases in its "
       "header and 5153 in the reference " + ref_ + called + ", or call the sample again against " + ref_},
      {"nocolumns", noColumns,
       "Error: Corrupted vcf file %s: its header has no #CHROM line (no sample line) before the first record, at "
       "line 15"},
      {"nul", nul, "Error: Corrupted vcf file %s: line 14 of its header holds a control character (byte 0x00)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(std::string(c.name) + ".g.vcf", c.input);
    CommandResult r = typer({"-r", ref_}, {dir_.file("out.vcf"), good, path});
    EXPECT_NE(r.status, 0);
    std::string message = c.message;
    message.replace(message.find("%s"), 2, path);
    // A message that ends in a blank goes on with a command, run below.
    EXPECT_TRUE(contains(r.err, "GVCFtyper: " + message + (message.back() == ' ' ? "" : "\n"))) << r.err;
    EXPECT_EQ(lastLine(r.err), "Error: GVCFtyper: Failed to open some input vcf files") << r.err;
    EXPECT_FALSE(contains(r.err, "Warning: GVCFtyper: the header of")) << r.err;
  }
  // The line as printed makes the file one.
  noEnd.extraHeader = endLine + "\n";
  EXPECT_EQ(typer({"-r", ref_}, {dir_.file("out.vcf"), good, write("mended.g.vcf", noEnd)}).status, 0);
  // The reference the header names takes the other gVCF (A at 1, C at 100).
  testutil::writeFile(otherRef, ">" + std::string(kContig) + "\n" +
                                    testutil::runShell("samtools faidx " + ref_ + " " + kContig + " | tail -n +2").out +
                                    ">chrOther\n" + std::string(99, 'A') + "C" + std::string(899, 'A') + "\n");
  ASSERT_EQ(testutil::runShell("samtools faidx " + otherRef).status, 0);
  CommandResult mended = typer({"-r", otherRef}, {dir_.file("out.vcf"), good, dir_.file("other.g.vcf.gz")});
  EXPECT_EQ(mended.status, 0) << mended.err;
  // So does this reference, the gVCF kept to its contigs by the command
  // printed; the same command mends the file with a contig line of another
  // assembly.
  const std::pair<std::string, Gvcf> mendable[] = {{"other2", other}, {"extra2", extra}};
  for (const auto& input : mendable) {
    SCOPED_TRACE(input.first);
    CommandResult r = typer({"-r", ref_}, {dir_.file("out.vcf"), good, write(input.first + ".g.vcf", input.second)});
    EXPECT_EQ(contains(r.err, "Contig chrOther from the vcf file"), input.first == "other2") << r.err;
    const size_t from = r.err.find(" in it with "), to = r.err.find(", then give ", from);
    ASSERT_NE(to, std::string::npos) << r.err;
    testutil::TempDir work;
    const CommandResult fix =
        testutil::runShell("cd " + work.path() + " && " + r.err.substr(from + 12, to - from - 12));
    ASSERT_EQ(fix.status, 0) << fix.err;
    const std::string mendedName = dir_.file(input.first + ".g.reheadered.vcf.gz");
    EXPECT_EQ(r.err.substr(to, r.err.find('\n', to) - to), ", then give " + mendedName + " in its place");
    EXPECT_EQ(testutil::runShell("ls -A " + work.path()).out, "");
    mended = typer({"-r", ref_}, {dir_.file("out.vcf"), good, mendedName});
    EXPECT_EQ(mended.status, 0) << mended.err;
  }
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
  EXPECT_EQ(lastLine(r.err), "Error: GVCFtyper: Duplicate sample names");
  r = typer({"-r", ref_}, {"--uniquify_samples", out, a, b});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(samples(out), (std::vector<std::string>{"X", "Y", "X:1"}));
}

// The names in a directory, sorted.
std::vector<std::string> listDir(const std::string& dir) {
  CommandResult r = testutil::runShell("ls -A " + dir);
  std::vector<std::string> names;
  std::stringstream in(r.out);
  for (std::string s; std::getline(in, s);) names.push_back(s);
  return names;
}

TEST_F(GVCFtyperTest, AFailedRunLeavesAnEarlierOutputAsItWas) {
  const std::string good = write("good.g.vcf", gvcf({"S"}));
  // The first record is read while the inputs are opened; the damaged second
  // one only when the pass reaches it, after the output was begun.
  Gvcf damaged = gvcf({"S"});
  damaged.records = {"1\t.\tA\t<NON_REF>\t.\t.\tEND=99\tGT:DP:GQ:MIN_DP:PL\t0/0:20:60:18:0,60,900",
                     "100\t.\tC\tT,<NON_REF>\tnot-a-number\t.\tDP=7\tGT:AD:DP:GQ:PL\t0/1:3,4,0:7:40:90,0,40,99,99,99"};
  const std::string bad = write("bad.g.vcf", damaged);
  for (const char* name : {"out.vcf.gz", "out.vcf"}) {
    SCOPED_TRACE(name);
    const std::string out = dir_.file(name);
    const std::string index = out + (std::string(name).back() == 'z' ? ".tbi" : ".idx");
    ASSERT_EQ(typer({"-r", ref_}, {out, good}).status, 0);
    const std::string before = testutil::readFile(out), indexBefore = testutil::readFile(index);
    const std::vector<std::string> files = listDir(dir_.path());
    CommandResult r = typer({"-t", "2", "-r", ref_}, {out, bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, bad)) << r.err;
    EXPECT_EQ(testutil::readFile(out), before);
    EXPECT_EQ(testutil::readFile(index), indexBefore);
    EXPECT_EQ(listDir(dir_.path()), files);
  }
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

// Every input stays open for the run, and past 100 inputs its index too.
// Past the limit on open files the run says how many it needs, counting
// both, and offers no fix that does not apply to gVCFs; the limit it names
// lets the run complete.
TEST_F(GVCFtyperTest, InputsPastTheOpenFileLimit) {
  const std::string one = write("one.g.vcf", gvcf({"S"}));
  struct Case {
    int inputs;
    int limit;
    const char* kept;
  };
  const Case cases[] = {{150, 128, "each kept open with its index"}, {60, 48, "each kept open"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputs);
    std::string inputs;
    for (int i = 0; i < c.inputs; ++i) {
      const std::string name = dir_.file(std::to_string(c.inputs) + "-" + std::to_string(i) + ".g.vcf.gz");
      ASSERT_EQ(testutil::runShell("ln -s " + one + " " + name + " && ln -s " + one + ".tbi " + name + ".tbi").status, 0);
      inputs += " " + name;
    }
    const std::string out = dir_.file("out" + std::to_string(c.inputs) + ".vcf.gz");
    auto runUnder = [&](const std::string& limit) {
      return testutil::runShell("ulimit -n " + limit + " && " + testutil::driverExe() + " -t 4 -r " + ref_ +
                                " --algo GVCFtyper --uniquify_samples " + out + inputs);
    };
    CommandResult r = runUnder(std::to_string(c.limit));
    EXPECT_EQ(r.status, 1);
    const std::string opened = "(ulimit -n); with its " + std::to_string(c.inputs) + " inputs, " + c.kept +
                               ", it needs about ";
    const size_t at = r.err.find(opened);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string need = r.err.substr(at + opened.size(), r.err.find('.', at + opened.size()) - at - opened.size());
    EXPECT_NE(r.err.find("Have an administrator raise the hard limit (ulimit -Hn, " + std::to_string(c.limit) +
                         " now) to " + need + " before the run\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("samtools"), std::string::npos) << r.err;
    EXPECT_NE(access(out.c_str(), F_OK), 0);
    r = runUnder(need);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(samples(out).size(), size_t(c.inputs));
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
  noGt.records = {"1\t.\tA\t<NON_REF>\t.\t.\tEND=99\tAD:DP\t10,0:10"};
  EXPECT_EQ(ploidies({write("four.g.vcf", four), write("second.g.vcf", second), write("missing.g.vcf", missing),
                      write("nogt.g.vcf", noGt)}),
            (std::vector<int32_t>{2, 1, 4, 2, 1, 3, 1, 2, 2}));
}

// Joint genotyping of hand-made gVCFs of NC_016823.1, whose bases 95..110
// are GTGGCTCTGGCGGTGG.
const char kBlock[] = "\t.\tA\t<NON_REF>\t.\t.\tEND=";
const char kBlockSample[] = "\tGT:DP:GQ:MIN_DP:PL\t0/0:20:60:18:0,60,900";

std::string block(int from, int to) { return std::to_string(from) + kBlock + std::to_string(to) + kBlockSample; }

class GVCFtyperJoint : public GVCFtyperTest {
 protected:
  // s1: T>C het at 100; s2: the deletion TC>T at 100; s3: reference only.
  std::vector<std::string> cohort(const std::string& extra = "") {
    Gvcf s1 = gvcf({"s1"}), s2 = gvcf({"s2"}), s3 = gvcf({"s3"});
    s1.records = {block(1, 99), "100\t.\tT\tC,<NON_REF>\t200\t.\tDP=20\tGT:AD:DP:GQ:PL\t0/1:10,10,0:20:99:300,0,300,600,600,900",
                  block(101, 5153)};
    s2.records = {block(1, 99), "100\t.\tTC\tT,<NON_REF>\t400\t.\tDP=20\tGT:AD:DP:GQ:PL\t1/1:0,20,0:20:60:600,60,0,900,900,900",
                  block(102, 5153)};
    s3.records = {block(1, 5153)};
    std::vector<std::string> paths = {write("s1" + extra + ".g.vcf", s1), write("s2" + extra + ".g.vcf", s2),
                                      write("s3" + extra + ".g.vcf", s3)};
    return paths;
  }
  std::vector<std::string> records(const std::string& path) {
    CommandResult r = testutil::run({"bcftools", "view", "-H", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> out;
    std::stringstream in(r.out);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> run(std::vector<std::string> driver, std::vector<std::string> algo,
                               const std::vector<std::string>& inputs, const std::string& name = "joint.vcf.gz") {
    const std::string out = dir_.file(name);
    driver.insert(driver.begin(), {"-r", ref_});
    algo.push_back(out);
    algo.insert(algo.end(), inputs.begin(), inputs.end());
    CommandResult r = typer(driver, algo);
    EXPECT_EQ(r.status, 0) << r.err;
    stderr_ = r.err;
    return records(out);
  }
  std::string stderr_;
};

// The fields of a data line.
std::vector<std::string> split(const std::string& line, char sep = '\t') {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string f; std::getline(in, f, sep);) out.push_back(f);
  return out;
}

// Runs GVCFtyper (-t 1) over the interval list bed into out with the
// caches' statistics on, one line per input on standard error: "stat: F/S
// fills/seeks R/... records/... PATH" with R the records read. Returns R
// for each of gvcfs.
std::vector<size_t> recordsRead(const std::string& ref, const std::string& bed, const std::vector<std::string>& gvcfs,
                                const std::string& out) {
  std::vector<std::string> argv = {"env", "VCFCACHE_DUMPSTAT=1", testutil::driverExe(), "-t", "1", "-r", ref,
                                   "--interval", bed, "--algo", "GVCFtyper", out};
  argv.insert(argv.end(), gvcfs.begin(), gvcfs.end());
  const CommandResult r = testutil::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<size_t> read;
  for (const std::string& path : gvcfs) {
    std::vector<std::string> counts;
    for (const std::string& line : split(r.err, '\n'))
      if (line.rfind("stat: ", 0) == 0 && line.size() > path.size() &&
          line.compare(line.size() - path.size(), path.size(), path) == 0)
        counts = split(split(line, ' ')[3], '/');
    EXPECT_EQ(counts.size(), 4u) << path << "\n" << r.err;
    read.push_back(counts.size() == 4 ? std::stoul(counts[0]) : 0);
  }
  return read;
}

TEST_F(GVCFtyperJoint, AllelesLengthenedToTheLongestRefAndEverySampleGenotyped) {
  const std::vector<std::string> lines = run({"-t", "2"}, {}, cohort());
  ASSERT_EQ(lines.size(), 1u);  // the "*" at 101 alone is not written
  const std::vector<std::string> f = split(lines[0]);
  EXPECT_EQ(f[1] + " " + f[3] + " " + f[4], "100 TC CC,T");
  ASSERT_EQ(f.size(), 12u);
  EXPECT_EQ(f[8].substr(0, 3), "GT:");
  EXPECT_EQ(split(f[9], ':')[0], "0/1");
  EXPECT_EQ(split(f[10], ':')[0], "2/2");
  EXPECT_EQ(split(f[11], ':')[0], "0/0");  // covered by a block: reference, not a no-call
  CommandResult norm = testutil::runShell("bcftools norm -c e -f " + ref_ + " " + dir_.file("joint.vcf.gz") + " -Ou -o /dev/null");
  EXPECT_EQ(norm.status, 0) << norm.err;
}

// A part of a shard run whose inputs are given by -v is a part of the job
// whose inputs follow its output; one whose input was written again between
// the shards is not.
TEST_F(GVCFtyperJoint, SameRecordsForThreadsStepsAndShards) {
  const std::vector<std::string> inputs = cohort();
  const std::vector<std::string> one = run({"-t", "1"}, {"--emit_mode", "confident"}, inputs, "one.vcf.gz");
  // Every position, reference sites included, but 101, where only the "*"
  // of the deletion at 100 would be written.
  EXPECT_EQ(one.size(), 5152u);
  EXPECT_EQ(run({"-t", "8", "--traverse_param", "500/50"}, {"--emit_mode", "confident"}, inputs, "t8.vcf.gz"), one);
  const std::string a = dir_.file("a.vcf.gz"), b = dir_.file("b.vcf.gz");
  std::vector<std::string> args = {"--emit_mode", "confident", a};
  args.insert(args.end(), inputs.begin(), inputs.end());
  ASSERT_EQ(typer({"-r", ref_, "--shard", "NC_016823.1:1-100"}, args).status, 0);
  args[2] = b;
  ASSERT_EQ(typer({"-r", ref_, "--shard", "NC_016823.1:101-5153", "--shard", "NC_016833.1", "--shard", "NC_016834.1"}, args).status, 0);
  const std::string merged = dir_.file("merged.vcf.gz");
  CommandResult m = typer({}, {"--merge", merged, a, b});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(records(merged), one);
  // The inputs given by -v, as the run reads them: the same job.
  const std::string v = dir_.file("v.vcf.gz");
  ASSERT_EQ(typer({"-r", ref_, "--shard", "NC_016823.1:101-5153,NC_016833.1,NC_016834.1"},
                  {"--emit_mode", "confident", "-v", inputs[0], "--vcf", inputs[1], v, inputs[2]})
                .status,
            0);
  m = typer({}, {"--merge", merged, a, v});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(records(merged), one);
  // An input written again between the shards, with other records: its
  // part is of another job, whatever option comes before the output.
  Gvcf s3 = gvcf({"s3"});
  s3.records = {block(1, 5152)};
  write("s3.g.vcf", s3);
  ASSERT_EQ(typer({"-r", ref_, "--shard", "NC_016823.1:101-5153,NC_016833.1,NC_016834.1"}, args).status, 0);
  m = typer({}, {"--merge", merged, a, b});
  EXPECT_EQ(m.status, 1);
  EXPECT_NE(m.err.find("Error: GVCFtyper: Invalid partial file " + b + ": it is not a part of the job of " + a +
                       ": its run read another file as '" + inputs[2] + "'"),
            std::string::npos)
      << m.err;
}

TEST_F(GVCFtyperJoint, FaultyInputValuesAreDroppedWithAWarning) {
  std::vector<std::string> inputs = cohort();
  Gvcf bad = gvcf({"s4"});
  bad.records = {block(1, 99), "100\t.\tT\tC,<DEL>,<NON_REF>\t50\t.\tDP=9\tGT:AD:DP:GQ:PL\t0/1:1,2:9:9:90,0,90",
                 block(101, 5153)};
  inputs.push_back(write("s4.g.vcf", bad));
  const std::vector<std::string> lines = run({}, {}, inputs);
  ASSERT_EQ(lines.size(), 1u);
  const std::vector<std::string> f = split(lines[0]);
  EXPECT_EQ(f[4], "CC,T");  // <DEL> is not merged
  EXPECT_EQ(split(f[12], ':')[0], "./.");
  EXPECT_TRUE(contains(stderr_, "Warning: GVCFtyper: ALT <DEL> in " + inputs[3] + " at NC_016823.1:100 is not merged"))
      << stderr_;
  EXPECT_TRUE(contains(stderr_, "PL of sample 1 in " + inputs[3] + " at NC_016823.1:100 does not fit")) << stderr_;
}

// The ##INFO and ##FORMAT lines of a VCF's header.
std::vector<std::string> definitionLines(const std::string& path) {
  CommandResult r = testutil::run({"bcftools", "view", "-h", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::stringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 7, "##INFO=") == 0 || line.compare(0, 9, "##FORMAT=") == 0) out.push_back(line);
  return out;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Keys of fixed meaning (the rows of the annotation tables, the standard
// FORMAT keys), which gVCFs of the variant callers carry, read from records
// whose header lacks their definition: the output, records and header
// lines, is that of inputs that define them, and one warning per file and
// key says what was read and where it was first met. Each row: the key's
// header line, what a variant record adds to INFO or to FORMAT and the
// sample, whether that record stands after 1100 blocks (else it is the
// first variant, at 100), where the key first stands, and what the key makes
// in the output's record of that variant. A key of the tables that gVCFs do
// not carry by default would choose the output's annotations: a record that
// carries it undefined is refused, with the line to add.
TEST_F(GVCFtyperJoint, KeysOfFixedMeaningAreReadWithoutTheirHeaderLines) {
  struct Case {
    const char* kind;
    const char* key;
    std::string definition;  // in the header of the inputs that define it; empty: the fixture's own line
    std::string info, format, value;
    bool late;
    int first;         // the position of the first record that carries the key
    const char* made;  // in the output's record of the variant; null: the input is refused
  };
  auto info = [](const char* id, const char* number, const char* type) {
    return std::string("##INFO=<ID=") + id + ",Number=" + number + ",Type=" + type + ",Description=\"" + id + "\">";
  };
  auto format = [](const char* id, const char* number, const char* type) {
    return std::string("##FORMAT=<ID=") + id + ",Number=" + number + ",Type=" + type + ",Description=\"" + id + "\">";
  };
  const Case cases[] = {
      {"INFO", "RAW_MQ", info("RAW_MQ", "1", "Float"), ";RAW_MQ=72000.00", "", "", false, 100, ";MQ=60;"},
      {"INFO", "RAW_MQ", info("RAW_MQ", "1", "Float"), ";RAW_MQ=72000.00", "", "", true, 1300, ";MQ=60;"},
      {"FORMAT", "MIN_DP", "", "", "", "", false, 1, "QD="},
      {"INFO", "DP", "", "", "", "", false, 100, "DP=40"},
      {"FORMAT", "SB", format("SB", "4", "Integer"), "", ":SB", ":5,5,4,6", false, 100, "FS="},
      {"FORMAT", "SB", format("SB", "4", "Integer"), "", ":SB", ":5,5,4,6", true, 1300, "FS="},
      {"INFO", "MQRankSum", info("MQRankSum", "1", "Float"), ";MQRankSum=1.500", "", "", false, 100, "MQRankSum=1.5;"},
      {"INFO", "MQRankSum", info("MQRankSum", "1", "Float"), ";MQRankSum=1.500", "", "", true, 1300, "MQRankSum=1.5;"},
      {"INFO", "BaseQRankSum", info("BaseQRankSum", "1", "Float"), ";BaseQRankSum=-0.500", "", "", true, 1300,
       "BaseQRankSum=-0.5;"},
      {"INFO", "ClippingRankSum", info("ClippingRankSum", "1", "Float"), ";ClippingRankSum=0.250", "", "", true, 1300,
       "ClippingRankSum=0.25;"},
      {"INFO", "ReadPosRankSum", info("ReadPosRankSum", "1", "Float"), ";ReadPosRankSum=2.000", "", "", true, 1300,
       "ReadPosRankSum=2"},
      {"INFO", "MLEAF", info("MLEAF", "A", "Float"), ";MLEAF=0.500,0.000", "", "", true, 1300, "MLEAF="},
      {"FORMAT", "GT", "", "", "", "", false, 1, "\t0/1:"},
      {"FORMAT", "AD", "", "", "", "", false, 100, ":10,10,0:"},
      {"FORMAT", "DP", "", "", "", "", false, 1, ":20:99:"},
      {"FORMAT", "GQ", "", "", "", "", false, 1, ":20:99:"},
      {"FORMAT", "PL", "", "", "", "", false, 1, ":300,0,300,"},
      {"FORMAT", "PGT", format("PGT", "1", "String"), "", ":PGT", ":0|1", true, 1300, ":PGT"},
      {"FORMAT", "PID", format("PID", "1", "String"), "", ":PID", ":1300_T_C", true, 1300, ":1300_T_C"},
      {"INFO", "AS_RAW_MQ", info("AS_RAW_MQ", "1", "String"), ";AS_RAW_MQ=36000.00|36000.00|0.00", "", "", false, 100,
       nullptr},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.key + (c.late ? " late" : ""));
    const std::string tag = std::to_string(row++);
    const std::string pos = c.late ? "1300" : "100";
    std::vector<std::string> defined, undefined;
    for (int s = 0; s < 2; ++s) {
      Gvcf g = gvcf({"s" + std::to_string(s + 1)});
      // s1: a SNP at 100, s2 a deletion; both a SNP at 1300.
      auto variant = [&](const std::string& at, const std::string& alleles, bool carries) {
        return at + "\t.\t" + alleles + "\t" + (s == 0 ? "200" : "400") + "\t.\tDP=20" + (carries ? c.info : "") +
               "\tGT:AD:DP:GQ:PL" + (carries ? c.format : "") +
               (s == 0 ? "\t0/1:10,10,0:20:99:300,0,300,600,600,900" : "\t1/1:0,20,0:20:60:600,60,0,900,900,900") +
               (carries ? c.value : "");
      };
      g.records = {block(1, 99), variant("100", s == 0 ? "T\tC,<NON_REF>" : "TC\tT,<NON_REF>", !c.late)};
      if (c.late) {
        for (int p = 101 + s; p < 1300; ++p) g.records.push_back(block(p, p));
        g.records.push_back(variant("1300", "T\tC,<NON_REF>", true));
        g.records.push_back(block(1301, 5153));
      } else {
        g.records.push_back(block(101 + s, 5153));
      }
      if (!c.definition.empty()) g.extraHeader = c.definition + "\n";
      const std::string text = g.text();
      const std::string line = c.definition.empty() ? "##" + std::string(c.kind) + "=<ID=" + c.key + "," : c.definition;
      const size_t at = text.find(line);
      ASSERT_NE(at, std::string::npos);
      const std::string name = tag + "s" + std::to_string(s) + ".g.vcf";
      for (bool keep : {true, false}) {
        const std::string path = dir_.file((keep ? "d" : "u") + name);
        testutil::writeFile(path, keep ? text : text.substr(0, at) + text.substr(text.find('\n', at) + 1));
        ASSERT_EQ(testutil::runShell("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz").status, 0);
        (keep ? defined : undefined).push_back(path + ".gz");
      }
    }
    const std::vector<std::string> expected = run({}, {}, defined, "d" + tag + ".vcf.gz");
    ASSERT_EQ(expected.size(), c.late ? 2u : 1u);
    const std::string& record = expected.back();
    ASSERT_EQ(split(record)[1], pos);
    const std::string what = std::string(" does not define the ") + c.kind + " key " + c.key + ",";
    if (!c.made) {
      const std::string out = dir_.file("u" + tag + ".vcf.gz");
      std::vector<std::string> args = {out};
      args.insert(args.end(), undefined.begin(), undefined.end());
      CommandResult r = typer({"-r", ref_}, args);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(contains(r.err, "Error: Corrupted vcf file " + undefined[0] + ": the record at NC_016823.1:" + pos +
                                      " has an " + c.kind + " key " + c.key + " that the header does not define, " +
                                      "which GVCFtyper reads only by its header line (the output's annotations "
                                      "follow the headers): add " +
                                      "##INFO=<ID=AS_RAW_MQ,Number=1,Type=String,Description=\"Allele-specific raw "
                                      "data for RMS mapping quality\"> to the header"))
          << r.err;
      EXPECT_NE(access(out.c_str(), F_OK), 0);  // nothing left under the output's name
      continue;
    }
    EXPECT_TRUE(contains(record, c.made)) << record;
    EXPECT_EQ(run({}, {}, undefined, "u" + tag + ".vcf.gz"), expected);
    EXPECT_EQ(definitionLines(dir_.file("u" + tag + ".vcf.gz")), definitionLines(dir_.file("d" + tag + ".vcf.gz")));
    for (const std::string& input : undefined) {
      EXPECT_EQ(occurrences(stderr_, "the header of " + input + what), 1u) << stderr_;
      EXPECT_TRUE(contains(stderr_, "Warning: GVCFtyper: the header of " + input + what +
                                        " which its records carry (first at NC_016823.1:" + std::to_string(c.first) +
                                        "): it is read as the variant callers write it ("))
          << stderr_;
    }
  }
}

// Every worker reads the inputs it is given; a key that an input's header
// lacks is told once for the file, whichever worker meets it first.
TEST_F(GVCFtyperJoint, AKeyWithoutItsHeaderLineIsToldOncePerFileWhateverTheWorkers) {
  Gvcf g = gvcf({"s1"});
  g.records.clear();
  // The first record, which is read before the workers start, does not
  // carry the key.
  g.records.push_back("1\t.\tA\t<NON_REF>\t.\t.\tEND=10\tGT:DP:GQ:PL\t0/0:20:60:0,60,900");
  for (int p = 11; p <= 5153; p += 10) g.records.push_back(block(p, std::min(p + 9, 5153)));
  std::string text = g.text();
  const size_t at = text.find("##FORMAT=<ID=MIN_DP,");
  ASSERT_NE(at, std::string::npos);
  text.erase(at, text.find('\n', at) + 1 - at);
  const std::string path = dir_.file("blocks.g.vcf");
  testutil::writeFile(path, text);
  ASSERT_EQ(testutil::runShell("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz").status, 0);
  run({"-t", "8", "--traverse_param", "500/50"}, {"--emit_mode", "confident"}, {path + ".gz"});
  EXPECT_EQ(occurrences(stderr_, "does not define the FORMAT key MIN_DP"), 1u) << stderr_;
  EXPECT_EQ(occurrences(stderr_, "Warning:"), 1u) << stderr_;
}

TEST_F(GVCFtyperJoint, AlleleLimitKeepsTheFirstOfEqualScores) {
  std::vector<std::string> inputs;
  for (const char* alt : {"C", "G", "A"}) {
    Gvcf g = gvcf({std::string("s") + alt});
    g.records = {block(1, 99),
                 std::string("100\t.\tT\t") + alt + ",<NON_REF>\t200\t.\tDP=20\tGT:AD:DP:GQ:PL\t0/1:10,10,0:20:99:300,0,300,600,600,900",
                 block(101, 5153)};
    inputs.push_back(write(std::string("s") + alt + ".g.vcf", g));
  }
  std::vector<std::string> lines = run({}, {}, inputs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(split(lines[0])[4], "C,G,A");
  lines = run({}, {"--max_alt_alleles", "2"}, inputs);
  ASSERT_EQ(lines.size(), 1u);
  const std::vector<std::string> f = split(lines[0]);
  EXPECT_EQ(f[4], "C,G");
  EXPECT_EQ(split(f[11], ':')[0], "0/0");  // A is gone: its sample reads as reference
}

TEST_F(GVCFtyperJoint, SingleBreakendsOfOneHaplotypeMerge) {
  const std::string tail20 = "ACGTACGTTTGGCCAATTGC";
  const std::string bndInfo =
      "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Aligned part of the breakend haplotype\">\n";
  std::vector<std::string> inputs;
  const std::pair<const char*, std::string> alleles[] = {{"CCG.", "GG" + tail20 + "|22M"},
                                                         {"CCGTTT.", "TTTT" + tail20 + "|24M"}};
  for (const auto& a : alleles) {
    Gvcf g = gvcf({std::string("b") + std::to_string(inputs.size())});
    g.extraHeader = bndInfo;
    g.records = {block(1, 199),
                 std::string("200\t.\tC\t") + a.first + ",<NON_REF>\t200\t.\tBNDHAP=" + a.second +
                     ",.;DP=20\tGT:AD:DP:GQ:PL\t0/1:10,10,0:20:99:300,0,300,600,600,900",
                 block(201, 5153)};
    inputs.push_back(write("b" + std::to_string(inputs.size()) + ".g.vcf", g));
  }
  const std::vector<std::string> lines = run({}, {}, inputs);
  ASSERT_EQ(lines.size(), 1u);
  const std::vector<std::string> f = split(lines[0]);
  EXPECT_EQ(f[4], "CCGTTT.");
  EXPECT_TRUE(contains(f[7], "BNDHAP=" + tail20 + "|20M")) << f[7];
  EXPECT_EQ(split(f[9], ':')[0], "0/1");
  EXPECT_EQ(split(f[10], ':')[0], "0/1");
}

}  // namespace

namespace {

// The "*" of a site inside a deletion survives only where the deletion was
// called, before the shard or in it. With many short intervals, each
// interval is a shard, and the deletions one needs may start in the
// intervals and gaps before it.
class GVCFtyperLookBack : public GVCFtyperJoint {
 protected:
  std::string bases(uint32_t pos1, uint32_t length) {
    FAHandle reference(ref_.c_str());
    std::string out(length, 'N');
    EXPECT_EQ(reference.getSequence(kContig, pos1 - 1, pos1 - 1 + length, &out[0]), int32_t(length));
    return out;
  }
  // s1: deletions of 1301 bases at 1000 and of 5 bases at 2500; s2: SNPs
  // at 1500 and 2250 (inside the long deletion), 2502 (inside the short
  // one), 3000 and 4250.
  std::vector<std::string> inputs() {
    const char* het = "\tGT:AD:DP:GQ:PL\t0/1:10,10,0:20:99:300,0,300,600,600,900";
    auto deletion = [&](uint32_t pos, uint32_t length) {
      const std::string ref = bases(pos, length);
      return std::to_string(pos) + "\t.\t" + ref + "\t" + ref.substr(0, 1) + ",<NON_REF>\t200\t.\tDP=20" + het;
    };
    Gvcf s1 = gvcf({"s1"}), s2 = gvcf({"s2"});
    s1.records = {block(1, 999), deletion(1000, 1301), block(2301, 2499), deletion(2500, 5), block(2505, 5153)};
    uint32_t last = 0;
    for (uint32_t snp : {1500u, 2250u, 2502u, 3000u, 4250u}) {
      const char ref = bases(snp, 1)[0];
      s2.records.push_back(block(int(last + 1), int(snp - 1)));
      s2.records.push_back(std::to_string(snp) + "\t.\t" + ref + "\t" + (ref == 'A' ? "C" : "A") +
                           ",<NON_REF>\t200\t.\tDP=20" + het);
      last = snp;
    }
    s2.records.push_back(block(int(last + 1), 5153));
    return {write("s1.g.vcf", s1), write("s2.g.vcf", s2)};
  }
};

// One run over many intervals gives the records of each interval run alone,
// and reads every gVCF record once: a look-back window goes on from where
// the interval before it ended, where it read the window's records again
// from the index.
TEST_F(GVCFtyperLookBack, ManyIntervalsGiveTheRecordsOfEachAloneAndReadEachRecordOnce) {
  const std::vector<std::string> gvcfs = inputs();
  // 0-based: the deletion at 1000 reaches into the first two, 400 and
  // 1200 bases on; the one at 2500 starts in the gap before the third; the
  // last starts more than 1000 bases after the one before.
  const std::vector<std::pair<uint32_t, uint32_t>> intervals = {
      {1400, 1600}, {2200, 2300}, {2501, 2560}, {2990, 3010}, {4200, 4300}};
  std::vector<std::string> alone;
  std::string bed;
  for (const auto& [b, e] : intervals) {
    const std::string region = std::string(kContig) + ":" + std::to_string(b + 1) + "-" + std::to_string(e);
    for (const std::string& l : run({"--interval", region}, {}, gvcfs, "alone.vcf.gz")) alone.push_back(l);
    bed += std::string(kContig) + "\t" + std::to_string(b) + "\t" + std::to_string(e) + "\n";
  }
  std::vector<std::string> alts;
  for (const std::string& l : alone) alts.push_back(split(l)[1] + " " + split(l)[4]);
  ASSERT_EQ(alts, (std::vector<std::string>{"1500 C,*", "2250 A,*", "2502 C,*", "3000 A", "4250 A"}));

  const std::string bedPath = dir_.file("many.bed");
  testutil::writeFile(bedPath, bed);
  // One Walker takes every interval in turn; or each takes one at a time
  // (groups of one shard), its next a few intervals on.
  for (const std::vector<std::string>& driver : {std::vector<std::string>{"-t", "1"},
                                                 std::vector<std::string>{"-t", "3", "--traverse_group_ref_len", "1"}}) {
    SCOPED_TRACE(driver[1]);
    std::vector<std::string> args = driver;
    args.insert(args.end(), {"--interval", bedPath});
    EXPECT_EQ(run(args, {}, gvcfs, "many.vcf.gz"), alone);
  }

  EXPECT_EQ(recordsRead(ref_, bedPath, gvcfs, dir_.file("counted.vcf.gz")), (std::vector<size_t>{5, 11}));
}

}  // namespace

namespace {

// A deletion that starts before an interval or a shard and reaches into it,
// however far: its "*" inside the interval or shard is that of the whole
// run, whatever the threads, the shards and the inputs' index.
class GVCFtyperLongDeletion : public GVCFtyperJoint {
 protected:
  static constexpr uint32_t kDeletion = 20000;  // 1-based, on kLong
  static constexpr const char* kLong = "NC_016833.1";
  static constexpr uint32_t kLongLength = 215774;

  std::string bases(uint32_t pos1, uint32_t length) {
    FAHandle reference(ref_.c_str());
    std::string out(length, 'N');
    EXPECT_EQ(reference.getSequence(kLong, pos1 - 1, pos1 - 1 + length, &out[0]), int32_t(length));
    return out;
  }
  std::string het(uint32_t pos, const std::string& ref, const std::string& alt) {
    return std::to_string(pos) + "\t.\t" + ref + "\t" + alt +
           ",<NON_REF>\t200\t.\tDP=20\tGT:AD:DP:GQ:PL\t0/1:10,10,0:20:99:300,0,300,600,600,900";
  }
  // a: a het deletion of `length` bases after kDeletion, the bases it
  // deletes in a reference block of their own; b: het SNPs at the middle
  // and the last of those bases. Written plain with our .idx, or bgzipped
  // with tabix's .tbi.
  std::vector<std::string> inputs(uint32_t length, bool plain) {
    Gvcf a = gvcf({"a"}), b = gvcf({"b"});
    a.contig = b.contig = kLong;
    a.length = b.length = std::to_string(kLongLength);
    const std::string ref = bases(kDeletion, length + 1);
    a.records = {block(1, kDeletion - 1), het(kDeletion, ref, ref.substr(0, 1)),
                 block(kDeletion + 1, kDeletion + length), block(kDeletion + length + 1, kLongLength)};
    uint32_t last = 0;
    for (uint32_t snp : {mid(length), end(length)}) {
      const std::string base = bases(snp, 1);
      b.records.push_back(block(last + 1, snp - 1));
      b.records.push_back(het(snp, base, base == "A" ? "C" : "A"));
      last = snp;
    }
    b.records.push_back(block(last + 1, kLongLength));
    std::vector<std::string> out;
    for (const auto& [name, g] : {std::make_pair("a", a), std::make_pair("b", b)}) {
      const std::string stem = std::string(name) + std::to_string(length) + ".g.vcf";
      if (!plain) {
        out.push_back(write(stem, g));
        continue;
      }
      const std::string path = dir_.file(stem);
      testutil::writeFile(path, g.text());
      indexVcfFile(path.c_str(), nullptr, nullptr);
      out.push_back(path);
    }
    return out;
  }
  static uint32_t mid(uint32_t length) { return kDeletion + length / 2; }
  static uint32_t end(uint32_t length) { return kDeletion + length; }
};

// Intervals far apart inside a deletion of 100 kb, under which the
// deleting sample's records go on every 50 bases: one run gives the whole
// run's records inside them and reads each record once, where each interval
// read every record from the deletion's on again (and its look back to the
// deletion's site moved the read back there).
TEST_F(GVCFtyperLongDeletion, IntervalsInsideALongDeletionReadEachRecordOnce) {
  constexpr uint32_t kLength = 100000, kStep = 50;
  Gvcf a = gvcf({"a"}), b = gvcf({"b"});
  a.contig = b.contig = kLong;
  a.length = b.length = std::to_string(kLongLength);
  const std::string ref = bases(kDeletion, kLength + 1);
  a.records = {block(1, kDeletion - 1), het(kDeletion, ref, ref.substr(0, 1))};
  for (uint32_t p = kDeletion + 1; p <= kLongLength; p += kStep)
    a.records.push_back(block(int(p), int(std::min(p + kStep - 1, kLongLength))));
  // b: a het SNP every 1000 bases under the deletion.
  uint32_t last = 0;
  for (uint32_t snp = kDeletion + 500; snp < kDeletion + kLength; snp += 1000) {
    const std::string base = bases(snp, 1);
    b.records.push_back(block(int(last + 1), int(snp - 1)));
    b.records.push_back(het(snp, base, base == "A" ? "C" : "A"));
    last = snp;
  }
  b.records.push_back(block(int(last + 1), int(kLongLength)));
  const std::vector<std::string> gvcfs = {write("a.g.vcf", a), write("b.g.vcf", b)};
  const std::vector<std::string> whole = run({"-t", "1"}, {}, gvcfs, "whole.vcf.gz");

  // 24 intervals of 101 bases, 4000 apart: each further from the last than
  // a read goes on without a seek.
  std::string bed;
  std::vector<std::string> inside;
  uint32_t lastEnd = 0;
  for (uint32_t from = kDeletion + 4400; from < kDeletion + kLength; from += 4000) {
    bed += std::string(kLong) + "\t" + std::to_string(from - 1) + "\t" + std::to_string(from + 100) + "\n";
    for (const std::string& l : whole) {
      const uint32_t pos = uint32_t(std::stoul(split(l)[1]));
      if (pos >= from && pos <= from + 100) inside.push_back(l);
    }
    lastEnd = from + 100;
  }
  ASSERT_EQ(inside.size(), 24u);  // the SNP of b in each, with "*"
  const std::string bedPath = dir_.file("inside.bed");
  testutil::writeFile(bedPath, bed);
  const std::string out = dir_.file("inside.vcf.gz");
  const std::vector<size_t> read = recordsRead(ref_, bedPath, gvcfs, out);
  EXPECT_EQ(records(out), inside);
  // a: its records from the 16 kb index window of the deletion to the last
  // interval, once, and those of the look back to the deletion's site; b:
  // no more than it holds.
  const uint32_t window = (kDeletion - 1) / 16384 * 16384;
  const size_t once = (lastEnd - window) / kStep + 2 + (kDeletion - window) / kStep + 2;
  ASSERT_EQ(read.size(), 2u);
  EXPECT_LE(read[0], once);
  EXPECT_LE(read[1], b.records.size());
}

TEST_F(GVCFtyperLongDeletion, IntervalsAndShardsGiveTheWholeRunsRecordsInside) {
  struct Case {
    uint32_t length;
    bool plain;
    const char* mode;  // confident: every position a site, the intervals' runs alone
  };
  // Around 1000, how far before a shard its inputs are first read.
  const Case cases[] = {{999, false, "variant"},  {1001, false, "variant"}, {1501, false, "variant"},
                        {5000, false, "variant"}, {1501, true, "variant"},  {5000, true, "variant"},
                        {5000, false, "confident"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.plain ? " plain" : " bgzipped") + " " + c.mode);
    const std::vector<std::string> gvcfs = inputs(c.length, c.plain);
    const std::vector<std::string> mode = {"--emit_mode", c.mode};
    const std::vector<std::string> whole = run({"-t", "1"}, mode, gvcfs, "whole.vcf.gz");
    const std::string last = std::to_string(end(c.length));
    bool starAtLast = false;
    for (const std::string& l : whole) {
      const std::vector<std::string> f = split(l);
      if (f[1] == last) starAtLast = f[4].size() > 2 && f[4].compare(f[4].size() - 2, 2, ",*") == 0;
    }
    EXPECT_TRUE(starAtLast) << "no * at " << last;
    const bool shards = std::string(c.mode) == "variant";
    // Shards of 500 bases: the deletion reaches over one shard or more.
    if (shards) {
      EXPECT_EQ(run({"-t", "3", "--traverse_param", "500/50"}, mode, gvcfs, "small.vcf.gz"), whole);
    }

    // Two intervals of 101 bases, at the middle and at the last of the
    // deleted bases.
    std::string bed;
    std::vector<std::string> inside;
    for (uint32_t from : {mid(c.length), end(c.length)}) {
      bed += std::string(kLong) + "\t" + std::to_string(from - 1) + "\t" + std::to_string(from + 100) + "\n";
      for (const std::string& l : whole) {
        const uint32_t pos = uint32_t(std::stoul(split(l)[1]));
        if (pos >= from && pos <= from + 100) inside.push_back(l);
      }
    }
    const std::string bedPath = dir_.file("inside.bed");
    testutil::writeFile(bedPath, bed);
    for (const std::vector<std::string>& driver :
         {std::vector<std::string>{"-t", "1"}, std::vector<std::string>{"-t", "3", "--traverse_group_ref_len", "1"}}) {
      SCOPED_TRACE(driver[1]);
      std::vector<std::string> args = driver;
      args.insert(args.end(), {"--interval", bedPath});
      EXPECT_EQ(run(args, mode, gvcfs, "inside.vcf.gz"), inside);
      if (!shards) continue;

      // A job of two shards, the second starting at the last deleted base.
      const std::string p1 = dir_.file("p1.vcf.gz"), p2 = dir_.file("p2.vcf.gz");
      const std::vector<std::pair<std::string, std::string>> shards = {
          {p1, std::string(kLong) + ":1-" + std::to_string(end(c.length) - 1)},
          {p2, std::string(kLong) + ":" + last + "-" + std::to_string(kLongLength) + ",NC_016823.1,NC_016834.1"}};
      for (const auto& [part, shard] : shards) {
        std::vector<std::string> algo = mode;
        algo.push_back(part);
        algo.insert(algo.end(), gvcfs.begin(), gvcfs.end());
        std::vector<std::string> d = driver;
        d.insert(d.end(), {"-r", ref_, "--shard", shard});
        const CommandResult r = typer(d, algo);
        ASSERT_EQ(r.status, 0) << r.err;
      }
      const std::string merged = dir_.file("merged.vcf.gz");
      const CommandResult m = typer({}, {"--merge", merged, p1, p2});
      ASSERT_EQ(m.status, 0) << m.err;
      EXPECT_EQ(records(merged), whole);
    }
  }
}

}  // namespace
