// The VarCal command line: usage, construction errors in their order,
// contig checks of the inputs and the errors raised at initialisation.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

// Runs the real driver executable as a child process and checks its exit status and what it writes
// to stderr. One helper puts the executable's path before the arguments, another makes small
// indexed VCFs that differ in their contig header lines. The error test feeds a table of command
// lines through them, and since many lines have more than one fault, the message expected also
// fixes which check comes first. The help test then shows that usage is printed without the
// algorithm being constructed.
CommandResult driver(std::vector<std::string> args) {
  args.insert(args.begin(), testutil::driverExe());
  return testutil::run(args);
}

// The contig lines are pasted straight in front of the column header, so each must end with a
// newline. The single record lies on NC_016833.1, which every caller's header declares.
std::string varCalOptionsWriteVcf(const TempDir& dir, const std::string& name, const std::string& contigLines) {
  const std::string plain = dir.file(name);
  testutil::writeFile(plain, "##fileformat=VCFv4.2\n" + contigLines +
                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                 "NC_016833.1\t100\t.\tA\tG\t50\tPASS\tQD=1.5\n");
  // bgzip replaces the plain file with the .gz one, so only the returned path exists afterwards.
  // With -f an existing file is overwritten, so names must differ within a directory.
  auto r = testutil::runShell("bgzip -f " + plain + " && tabix -f -p vcf " + plain + ".gz");
  EXPECT_EQ(r.status, 0) << r.err;
  return plain + ".gz";
}

TEST(VarCalOptions, ErrorsInTheirOrder) {
  TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa");
  const std::string good = varCalOptionsWriteVcf(dir, "good.vcf", "##contig=<ID=NC_016833.1,length=215774>\n");
  // Has one contig more than the reference, while the shared contig keeps its right length.
  const std::string extra =
      varCalOptionsWriteVcf(dir, "extra.vcf", "##contig=<ID=NC_016833.1,length=215774>\n##contig=<ID=chrX,length=10>\n");
  // Same contig name as in the reference but 774 bases shorter, so only a comparison of lengths
  // can tell them apart.
  const std::string wrongLength = varCalOptionsWriteVcf(dir, "len.vcf", "##contig=<ID=NC_016833.1,length=215000>\n");
  const std::string out = dir.file("out.vcf.gz");
  const std::string tr = dir.file("t.tranches");
  // A complete command line; cases change or drop parts of it.
  auto base = [&](std::vector<std::string> opts, bool withOutput = true) {
    std::vector<std::string> a = {"-r", ref, "--algo", "VarCal"};
    a.insert(a.end(), opts.begin(), opts.end());
    // The output is a positional argument and comes after the options; leaving it out produces the
    // missing output case.
    if (withOutput) a.push_back(out);
    return a;
  };
  // Holds every required option, so a case that appends to it brings in just the fault under test.
  const std::vector<std::string> ok = {"--vcf", good, "--resource", good, "--resource_param", "r,known=true",
                                       "--annotation", "QD", "--tranches_file", tr};
  // Additions land after the complete options and before the output. A second --annotation QD is
  // therefore a duplicate, and a bare word is taken as the output, which turns the real output
  // path into the extra argument.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = ok;
    a.insert(a.end(), more.begin(), more.end());
    return base(a);
  };
  // Builds the part of the message that --vcf and --resource share; the advice after the semicolon
  // differs and is added by each case. The 215000 must match the header written for the
  // wrong-length file.
  auto lengthRefused = [&](const std::string& path) {
    return "VarCal: Contigs in vcf " + path + " are not compatible with reference: its contig NC_016833.1 has 215000 "
           "bases in its header and 215774 in the reference " + ref + "; ";
  };
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: any
    // Looked for anywhere in stderr, so it may be just a part of the message.
    std::string err;
  };
  // Faults seen while options are read come before those of missing options: a wrong-length --vcf
  // is refused for its contigs although --resource is absent too. Missing options are then
  // reported in the order input, resource, tranches file, annotation. Ranges are tested at their
  // edges: tranches 0 and 100 pass while 100.5 fails, and prior_counts must exceed the number of
  // annotations less one, so with QD, FS and MQ the value 2 is refused. The maxGaussians line
  // shows that construction passed, with 4 for indels and 8 by default.
  const std::vector<Case> cases = {
      {with({"--bogus", "1"}), 1, "VarCal: unknown option\n"},
      {base({"--resource", good, "--resource", good, "--resource_param", "r,known=true"}), 1,
       "VarCal: --resource_param need follow --resource\n"},
      {base({"--vcf", good, "--resource", good}), 1, "VarCal: --resource_param need follow --resource\n"},
      {base({"--resource_param", "r,known=true"}), 1, "VarCal: --resource_param need follow --resource\n"},
      {with({"--annotation", "QD"}), 1, "VarCal: --annotation QD duplicated\n"},
      {with({"--tranche", "100.5"}), 1,
       "Error: VarCal: tranche val 100.5 is out of range [0.000000, 100.000000]\n"},
      {with({"--all_poly", "yes"}), 1, "Error: VarCal: Invalid all_poly value yes\n"},
      {with({"--var_type", "MNP"}), 1, "Error: VarCal: Invalid var_type value MNP\n"},
      {with({"--max_gaussians", "0"}), 1, "Error: VarCal: max_gaussians val 0 is not an integer >= 1\n"},
      {with({"--partsize", "x"}), 1, "Error: VarCal: Invalid partsize value x\n"},
      {with({"--kmeans_iter", "99999999999"}), 1, "Error: VarCal: kmeans_iter val 99999999999 is not an integer >= 0\n"},
      {with({"--max_mq", "-1"}), 1, "Error: VarCal: max_mq val -1 is not a double >= 0.000000\n"},
      {with({"--max_iter", "0"}), 1, "Error: VarCal: max_iter val 0 is not an integer >= 1\n"},
      {with({"--shrinkage", "0"}), 1, "Error: VarCal: shrinkage val 0 is not a double > 0.000000\n"},
      {with({"--dirichlet", "-1"}), 1, "Error: VarCal: dirichlet val -1 is not a double > 0.000000\n"},
      {with({"--annotation", "FS", "--annotation", "MQ", "--prior_counts", "2"}), 1,
       "Error: VarCal: prior_counts val 2.000000 is not a double > 2.000000\n"},
      {with({"--plot_simu_steps", "0"}), 1, "Error: VarCal: plot_simu_steps val 0 is not an integer >= 1\n"},
      {with({"--plot_sample_size", "0"}), 1, "Error: VarCal: plot_sample_size val 0 is not an integer >= 1\n"},
      {base(ok, false), 1, "VarCal: missing output file\n"},
      {with({"extra"}), 1, "VarCal: extra argument after output\n"},
      {{"--algo", "VarCal", "--vcf", good, out}, 1, "Error: VarCal: Missing reference\n"},
      {base({"--resource", good, "--resource_param", "r,known=true"}), 1, "VarCal: missing input vcf file\n"},
      {base({"--vcf", good}), 1, "VarCal: missing options --resource and --resource_param\n"},
      {base({"--vcf", good, "--resource", good, "--resource_param", "r,known=true"}), 1,
       "VarCal: missing option --tranches_file\n"},
      {base({"--vcf", good, "--resource", good, "--resource_param", "r,known=true", "--tranches_file", tr}), 1,
       "VarCal: missing option --annotation\n"},
      // Contigs: lengths must agree everywhere; a contig the reference lacks
      // is refused for the input only.
      {base({"--vcf", wrongLength}), 1, lengthRefused(wrongLength) + "the file was made against another reference: give with -r the reference it was made against, or a file made against this reference\n"},
      {base({"--resource", wrongLength}), 1, lengthRefused(wrongLength) + "the file was made against another reference: give a file made against this reference, e.g. the resource bundle's file of the same build\n"},
      {base({"--vcf", extra}), 1,
       "VarCal: Contigs in vcf " + extra + " are not compatible with reference: its contig chrX is not in the "
       "reference " + ref + "; the file lists contigs the reference lacks: give with -r the reference it was made "
       "against, or a file made against this reference, or keep only the reference's contigs in it with "},
      {with({"--resource", extra, "--resource_param", "x,known=true", "--aggregate_data", wrongLength, "--tranche",
             "0", "--tranche", "100", "--var_type", "indel"}),
       -1, "maxGaussians = 4\n"},
      {with({}), -1, "maxGaussians = 8\n"},
      // Refusals of initialisation end the run as those of construction.
      {base({"--vcf", good, "--resource", good, "--resource_param", "known=true", "--annotation", "QD",
             "--tranches_file", tr}),
       1, "Error: ValCal: Failed to parse training data source known=true\n"},
      {base({"--vcf", good, "--resource", good, "--resource_param", "r,prior=high", "--annotation", "QD",
             "--tranches_file", tr}),
       1, "Error: resource_param: Invalid prior value high\n"},
      {base({"--vcf", good, "--resource", good, "--resource_param", "r,prior=nan", "--annotation", "QD",
             "--tranches_file", tr}),
       1, "Error: resource_param: Invalid prior value nan\n"},
      // A misspelt key would otherwise leave the resource without its
      // training sites.
      {base({"--vcf", good, "--resource", good, "--resource_param", "r,known=true,trianing=true", "--annotation",
             "QD", "--tranches_file", tr}),
       1,
       "Error: VarCal: Unknown key 'trianing' in --resource_param r,known=true,trianing=true; the keys are known, "
       "training, bad, truth, consensus (true or false) and prior (a number)\n"},
  };
  // Each case starts its own process, so no parsed state carries over; the input files and output
  // paths are shared.
  for (const Case& c : cases) {
    // Prints the whole command line on failure, as the table entries have no names.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandResult r = driver(c.args);
    // -1: construction passes; the run itself may fail later (here: no
    // training site).
    if (c.status >= 0) {
      EXPECT_EQ(r.status, c.status) << r.err;
    }
    // Checked for every case, including those that accept any status, where the text is the sole
    // evidence.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST(VarCalOptions, HelpPrintsUsageAndOpensNothing) {
  CommandResult help = driver({"--help", "algo", "VarCal"});
  EXPECT_EQ(help.status, 0);
  // Usage goes to stderr although the status is 0. The text is compared with its line breaks and
  // indentation, so a change of layout fails here as well as a change of wording.
  EXPECT_NE(help.err.find("Usage for VarCal:\n  driver -r reference.fasta [driver_options] \\\n"
                          "         --algo VarCal --vcf input.vcf --var_type SNP \\\n"
                          "         --resource resource.vcf --resource_param resource_params \\\n"
                          "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
                          "         --tranches_file tranches_file [algo_options] recal.vcf\n\nOptions for VarCal:\n"),
            std::string::npos)
      << help.err;
  EXPECT_NE(help.err.find("Resource params, must be paired with --resource"), std::string::npos);
  // Its syntax, by example.
  EXPECT_NE(help.err.find("given right after it, NAME,known=B,training=B,\n"
                          "                        truth=B,prior=Q"),
            std::string::npos)
      << help.err;
  // The example is wrapped by the help printer, so the expected text includes the break and the 24
  // spaces that indent the next line.
  EXPECT_NE(help.err.find("hapmap.vcf.gz --resource_param\n"
                          "                        hapmap,known=false,training=true,truth=true,prior=15.0\n"),
            std::string::npos)
      << help.err;
  // A constructed VarCal prints this word, as the error table relies on, so its absence shows that
  // help stopped before construction.
  EXPECT_EQ(help.err.find("maxGaussians"), std::string::npos);
}

}  // namespace
