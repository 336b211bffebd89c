// The Genotyper's options: the usage, the values they set, and every
// refusal with its message and the driver's exit status.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "GenotyperRun.h"
#include "algo/vcall/GenotyperLookup.h"
#include "base/OptionTable.h"
#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;

// Adds no reference or input of its own, so that a case can leave out -r or -i and test the
// refusal for it.
CommandResult runDriver(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs) {
  std::vector<std::string> argv = {testutil::driverExe()};
  argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
  argv.push_back("--algo");
  argv.push_back("Genotyper");
  argv.insert(argv.end(), algoArgs.begin(), algoArgs.end());
  return testutil::run(argv);
}

// The last line of standard error (the driver first prints its command line).
std::string genotyperOptionsLastLine(const std::string& text) {
  // Trailing newlines go first; otherwise the text after the last newline would be empty.
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  // A text of one line has no newline left and is returned whole.
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

TEST(GenotyperOptions, UsageListsNineOptions) {
  CommandResult r = testutil::run({testutil::driverExe(), "-h", "algo", "Genotyper"});
  EXPECT_EQ(r.status, 0);
  const std::string usage =
      "Usage for Genotyper:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
      "         --algo Genotyper [algo_options] output.vcf[.gz]\n\n";
  // Help goes to standard error even though the status is 0. The ASSERT also protects the substr
  // below, which throws if the text is shorter than the expected heading.
  ASSERT_EQ(r.err.compare(0, usage.size(), usage), 0) << r.err;
  const std::string options = r.err.substr(usage.size());
  // Counting newlines means that each option must keep to one row; a description wrapped onto a
  // second line fails here.
  EXPECT_EQ(std::count(options.begin(), options.end(), '\n'), 10) << options;  // header + 9 rows
  for (const char* name : {"--annotation", "--dbsnp", "--var_type", "--call_conf", "--emit_conf", "--emit_mode",
                           "--min_base_qual", "--ploidy", "--given"})
    EXPECT_NE(options.find(name), std::string::npos) << name;
  // These are left out of the usage but still parsed: the cases below use all three.
  for (const char* hidden : {"--merge", "--read_flag_mask", "--sample"})
    EXPECT_EQ(options.find(hidden), std::string::npos) << hidden;
}

TEST(GenotyperOptions, RefusalsEndTheRunWithStatusOne) {
  const std::string ref = testutil::dataPath("ref.fa");
  const std::string bam = testutil::dataPath("sample.bam");
  testutil::TempDir dir;
  const std::string out = dir.file("out.vcf");
  // The reference and input that a valid run needs, so that a case using them is refused for its
  // algorithm options alone.
  const std::vector<std::string> both = {"-r", ref, "-i", bam};
  // Puts a case's extra driver options in front of the usual reference and input.
  auto with = [&both](std::vector<std::string> driver) {
    driver.insert(driver.end(), both.begin(), both.end());
    return driver;
  };
  // A given record at NC_016833.1:581 (REF A) of the ALTs alts, bgzipped
  // and indexed.
  auto givenRecord = [&dir](const std::string& name, const std::string& alts) {
    // The returned path lacks the suffix: bgzip replaces the file with path.gz, so the cases add
    // ".gz" themselves.
    const std::string path = dir.file(name);
    testutil::writeFile(path,
                        "##fileformat=VCFv4.2\n##contig=<ID=NC_016833.1,length=215774>\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                        "NC_016833.1\t581\t.\tA\t" + alts + "\t.\tPASS\t.\n");
    EXPECT_EQ(testutil::runShell("bgzip " + path + " && tabix -p vcf " + path + ".gz").status, 0);
    return path;
  };
  // Nine ALTs and REF make ten alleles. At ploidy 34 that is C(43,9) = 563921995 genotypes, the
  // count in the message expected below, while the four-base tables need only C(37,3) = 7770 a
  // row.
  const std::string given = givenRecord("given.vcf", "AC,AG,AT,ACC,ACG,ACT,AGG,AGT,ATT");  // nine insertions
  const std::string snp = givenRecord("snp.vcf", "G");
  // One refused command line: words before --algo, words after it, and the complete last line of
  // standard error. The memory messages pin computed sizes. At ploidy 115 a row has C(118,3) =
  // 266916 genotypes; 1024 single-base rows of doubles take about 2085 MB and the sums over 1000
  // positions about 2036 MB, which makes up nearly all of the 4128 MB reported. A change to the
  // table layout, the default step or the budget therefore changes these texts.
  struct Case {
    std::vector<std::string> driver;
    std::vector<std::string> algo;
    std::string message;
  } cases[] = {
      {both, {"--var_type", "indels", out}, "Error: Genotyper: unknown variant type indels"},
      {both, {"--emit_mode", "gvcf", out}, "Error: Genotyper: unknown emit mode gvcf"},
      {both, {"--min_base_qual", "256", out}, "Error: Genotyper: invalid min_base_qual 256"},
      {both, {"--min_base_qual", "-1", out}, "Error: Genotyper: invalid min_base_qual -1"},
      {both, {"--ploidy", "0", out}, "Error: Genotyper: invalid ploidy 0"},
      {both, {"--ploidy", "two", out}, "Error: Genotyper: invalid ploidy two"},
      // The SNP tables and every thread's pileup sums of a step, past their
      // memory budget: 114 fits one thread, 90 three.
      {with({"-t", "1"}), {"--ploidy", "115", out},
       "Error: "
       "Genotyper: --ploidy 115 with 1 thread makes genotype tables of 266916 genotypes a row and pileup sums of them "
       "over 1000 positions of 1 sample that needs 4128 MB of memory, more than the 4096 MB it may take; lower "
       "--ploidy."},
      {with({"-t", "3", "--interval", "NC_016833.1:1-3000", "--interval", "NC_016833.1:50001-53000", "--interval",
             "NC_016833.1:100001-103000"}),
       {"--ploidy", "91", out},
       "Error: "
       "Genotyper: --ploidy 91 with 3 threads makes genotype tables of 134044 genotypes a row and, in each thread, "
       "pileup sums of them over 1000 positions of 1 sample that needs 4121 MB of memory, more than the 4096 MB it "
       "may take; lower --ploidy or -t."},
      // Each thread holds 4 MB of the 4149 MB of one SNP given at --ploidy
      // 145: -t 1 does not fit either, so lowering -t is not offered (it
      // was: "lower --ploidy or -t").
      {with({"-t", "4"}), {"--given", snp + ".gz", "--ploidy", "145", out},
       "Error: "
       "Genotyper: --ploidy 145 with 4 threads makes genotype tables of 529396 genotypes a row and, in each thread, "
       "pileup sums of them over 1 position of the given records of 1 sample that needs 4161 MB of memory, more "
       "than the 4096 MB it may take; lower --ploidy."},
      // A step as long as the interval.
      {with({"-t", "1", "--traverse_param", "1000000/100000", "--interval", "NC_016833.1:1-60000"}),
       {"--ploidy", "40", out},
       "Error: "
       "Genotyper: --ploidy 40 with 1 thread makes genotype tables of 12341 genotypes a row and pileup sums of them "
       "over 60000 positions of 1 sample that needs 5747 MB of memory, more than the 4096 MB it may take; lower "
       "--ploidy."},
      // A site of the given alleles, with their genotypes; a step piles up
      // the one position of the given record.
      {with({"-t", "1", "--interval", "NC_016833.1:81-1081"}),
       {"--var_type", "both", "--given", given + ".gz", "--ploidy", "34", out},
       "Error: "
       "Genotyper: --ploidy 34 with 1 thread makes genotype tables of 7770 genotypes a row and pileup sums of them "
       "over 1 position of the given records of 1 sample and sites of 563921995 genotypes (9 alternate alleles of "
       "the given records) that needs 4364 MB of memory, more than the 4096 MB it may take; lower --ploidy."},
      {both, {"--sample", "small1,small1", out}, "Error: Genotyper: invalid sample list"},
      {both, {"--sample", "nobody", out}, "Error: Genotyper: invalid sample list"},
      {both, {"--nope", "1", out}, "Error: Genotyper: unknown option"},
      {both, {"--var", "snp", out}, "Error: Genotyper: unknown option"},  // names are not abbreviated
      {both, {"--ploidy"}, "Error: Genotyper: unknown option"},
      {both, {}, "Error: Genotyper: missing output file"},
      {both, {out, out}, "Error: Genotyper: extra argument after output"},
      {both, {"--merge", out, out}, "Error: Genotyper: --merge must not have input reference or bam files"},
      {{}, {"--merge", out}, "Error: Genotyper: no partial files for merge"},
      {{"-i", bam}, {out}, "Error: Genotyper: Missing reference"},
      {{"-r", ref}, {out}, "Error: Genotyper: Missing bam input"},
      {both, {"--read_flag_mask", "drop=bogus", out}, "Error: read_flag_mask: Invalid value \"drop=bogus\""},
  };
  // Each case is a separate driver process, so one refusal cannot affect the next. The message
  // doubles as the trace that names a failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CommandResult r = runDriver(c.driver, c.algo);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(genotyperOptionsLastLine(r.err), c.message) << r.err;
  }
  // Both bad sample lists end in the same last line. What tells them apart is an earlier line, so
  // these two runs search the whole of standard error.
  CommandResult twice = runDriver(both, {"--sample", "small1,small1", out});
  EXPECT_NE(twice.err.find("Genotyper: sample name small1 is already specified\n"), std::string::npos) << twice.err;
  CommandResult absent = runDriver(both, {"--sample", "nobody", out});
  EXPECT_NE(absent.err.find("Genotyper: sample name nobody is not in input\n"), std::string::npos) << absent.err;
}

TEST(GenotyperOptions, AcceptedValues) {
  // No reads are needed, as only the constructor is tested. The two read groups supply samples A
  // and B, in that input order.
  genotest::GenoRun run({{"c1", genotest::randomBases(300, 1)}}, {}, {"ra:A", "rb:B"});
  auto make = [&](std::vector<std::string> options) {
    // The first word stands where a program name would and the output path comes last, the layout
    // the constructor parses.
    std::vector<std::string> words = {"Genotyper"};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back(run.file("out.vcf"));
    testutil::Argv args(words);
    // Every build names the same output file. In the one-line checks the temporary pointer ends
    // with its statement, which frees the output for the next build.
    return std::unique_ptr<Genotyper>(new Genotyper(&run.driverContext(), args.argc(), args.argv()));
  };
  // "all" and "both" are the same choice, and the spellings here show that case is ignored.
  EXPECT_EQ(make({"--var_type", "all"})->param().var_type, 3);
  EXPECT_EQ(make({"--var_type", "Both"})->param().var_type, 3);
  EXPECT_EQ(make({"--var_type", "InDel"})->param().var_type, 2);
  EXPECT_EQ(make({"--emit_mode", "ALL"})->emitMode(), 2);
  // The top of the accepted range; 256 and -1 are among the refusals above.
  EXPECT_EQ(make({"--min_base_qual", "255"})->param().min_base_qual, 255);
  // A number is the whole value.
  EXPECT_THROW(make({"--min_base_qual", "x"}), OptionError);
  EXPECT_THROW(make({"--call_conf", "x"}), OptionError);
  EXPECT_THROW(make({"--call_conf", "30x"}), OptionError);
  // A row holds the genotypes of four bases, C(p+3,3), rounded up to an even length: C(6,3) = 20
  // for ploidy 3 and C(48,3) = 17296 for 45, both already even.
  EXPECT_EQ(make({"--ploidy", "3"})->lookup()->rowLength(), 20);
  EXPECT_EQ(make({"--ploidy", "45"})->lookup()->rowLength(), 17296);

  std::unique_ptr<Genotyper> reordered = make({"--sample", "B,A"});
  // Output columns follow the order of the option, not that of the input.
  EXPECT_EQ(reordered->outputSamples(), (std::vector<std::string>{"B", "A"}));
  // Indexed by output column: B, the first, is input sample 1, and A is input sample 0.
  EXPECT_EQ(reordered->outputToInput(), (std::vector<int>{1, 0}));
  // Ended before the next is built: two live algorithms may not share an output.
  reordered.reset();
  // The inverse map, indexed by input sample: A is not selected and gets -1, B becomes output
  // column 0.
  EXPECT_EQ(make({"--sample", "B"})->inputToOutput(), (std::vector<int>{-1, 0}));

  // Unmapped, QC-failed and mapping-quality-255 reads stay dropped.
  for (const char* mask : {"pass=all", "drop=0", ""}) {
    SCOPED_TRACE(mask);
    // The three masks try to let everything through, to drop nothing, and to say nothing at all.
    const uint32_t m = make({"--read_flag_mask", mask})->param().read_flag_mask;
    // Comparing with the whole constant requires all three bits; a plain nonzero test would pass
    // with just one left. Other bits may differ between the masks.
    EXPECT_EQ(m & 0x40204u, 0x40204u);
  }
  // With no option the mask holds the three fixed bits and 0x10500 besides: 0x40204 + 0x10500 =
  // 0x50704.
  EXPECT_EQ(make({})->param().read_flag_mask, 0x50704u);
}

}  // namespace
