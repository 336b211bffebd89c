// A file an algorithm reads by its own options (known sites, a table, a
// model, a target list, a script) is an input of the run as the driver's -r
// and -i are: no output of the run may be that file, or one of its index
// files, however either path is spelled. The run is refused before its work
// whichever is named first, and the file stays as it was.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/AlgoBuilder.h"
#include "base/OptionTable.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

// Runs the driver on the example data from folder dir with the driver
// options and algorithm segments given, each word quoted; TMPDIR is
// scratch, which the run must leave empty.
CommandResult runIn(const std::string& dir, const std::string& scratch, const std::vector<std::string>& words) {
  std::string command = "cd '" + dir + "' && TMPDIR='" + scratch + "' '" + testutil::driverExe() + "' -r '" +
                        testutil::dataPath("ref.fa") + "' -i '" + testutil::dataPath("sample.bam") + "'";
  for (const std::string& w : words) command += " '" + w + "'";
  return testutil::runShell(command);
}

// Rows that name files and are neither an input nor a part the run writes
// (output()): files the algorithm writes, a model given as settings that
// name its files (registered as the algorithm reads them), a command.
const std::set<std::string> kNamedFilesNoInput = {
    "ApplyVarCal --vqsr_model",        "ContaminationAssessment --base_report",  "GCBias --summary",
    "Ondrisk --sv_map_cmd",            "RNASplitReadsAtJunction --reads_hist",   "RNASplitReadsAtJunction --splices_hist",
    "VarCal --plot_file",              "VarCal --tranches_file",
};

// Every option row of every algorithm that names a file the run reads is
// marked input(); each is refused where an earlier algorithm of the run
// writes that file, before the later algorithm reads anything.
TEST(InputAsOutput, EveryInputOptionOfEveryAlgorithmIsRefusedAsAnOutput) {
  TempDir work, scratch;
  const std::string in = work.file("in.dat");
  testutil::writeFile(in, "earlier\n");
  testutil::writeFile(in + ".tbi", "index\n");
  testutil::shellOutput("cd '" + work.path() + "' && ln -s in.dat link.dat && ln in.dat hard.dat");
  const std::string files = testutil::folderListing(work.path());
  // The output's spelling and the input's, turn about.
  struct Spelling {
    std::string output, input, refused;
  } const spellings[] = {
      {in, "./in.dat", "./in.dat"},
      {in, "link.dat", "link.dat"},
      {"hard.dat", in, in},
      {"in.dat.tbi", "./in.dat", "./in.dat.tbi"},
  };
  size_t cases = 0;
  for (const auto& entry : algoRegistry()) {
    OptionTable table;
    entry.second->addOptions(&table);
    for (size_t r = 0; r < table.size(); ++r) {
      const OptionDef& row = table.row(r);
      const std::string option = entry.first + " --" + row.name;
      if (!row.readsFile) {
        if (row.touchesFiles && row.argument != 0 && !row.writesFile) {
          EXPECT_EQ(kNamedFilesNoInput.count(option), 1u)
              << option << " names a file: mark it input() where the run reads it, or list it here";
        }
        continue;
      }
      const Spelling& s = spellings[cases++ % (sizeof spellings / sizeof spellings[0])];
      SCOPED_TRACE(option + " " + s.input + ", ReadWriter " + s.output);
      CommandResult run = runIn(work.path(), scratch.path(),
                                {"--algo", "ReadWriter", s.output, "--algo", entry.first, "--" + std::string(row.name),
                                 s.input, "out"});
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find("Error: ReadWriter: output " + s.output + " is the same file as the input " + s.refused +
                             ", which it would overwrite\n"),
                std::string::npos)
          << run.err;
      EXPECT_EQ(testutil::readFile(in), "earlier\n");
      EXPECT_EQ(testutil::readFile(in + ".tbi"), "index\n");
      EXPECT_EQ(testutil::folderListing(work.path()), files);
      EXPECT_EQ(testutil::folderListing(scratch.path()), "");
    }
  }
  EXPECT_GT(cases, 50u);
}

// An algorithm's own input, and one of the driver's, named as its output:
// the input is known first and the output is refused as it is declared.
TEST(InputAsOutput, AnOutputThatIsAnInputOfTheRunIsRefusedBeforeTheWork) {
  TempDir work, scratch;
  const std::string w = work.path();
  const std::string table = work.file("q.t"), bed = work.file("t.bed"), known = work.file("known.vcf.gz");
  CommandResult made = runIn(w, scratch.path(), {"--algo", "QualCal", table});
  ASSERT_EQ(made.status, 0) << made.err;
  testutil::writeFile(bed, "NC_016833.1\t0\t1000\ttarget1\nNC_016823.1\t1000\t2000\ttarget2\n");
  testutil::writeFile(work.file("script.py"), "class Algo:\n    def __init__(self, ctx, *args):\n        pass\n");
  testutil::shellOutput("cd '" + w + "' && cp '" + testutil::dataPath("truth.vcf.gz") + "' known.vcf.gz && cp '" +
                        testutil::dataPath("truth.vcf.gz.tbi") + "' known.vcf.gz.tbi && ln -s q.t link.t && ln t.bed " +
                        "hard.bed && ln -s known.vcf.gz link.vcf.gz");
  const std::string files = testutil::folderListing(w);
  const std::string sums = testutil::shellOutput("cd '" + w + "' && md5sum q.t t.bed known.vcf.gz known.vcf.gz.tbi");
  struct Case {
    std::vector<std::string> words;
    std::string output, input;  // as the refusal names them
  } const cases[] = {
      // A recalibration table the reads are read through.
      {{"-q", "q.t", "--interval", "NC_016823.1", "--algo", "ReadWriter", "q.t"}, "q.t", "q.t"},
      {{"-q", "link.t", "--algo", "Haplotyper", "--bam_output", table, "out.vcf.gz"}, table, "link.t"},
      {{"--read_filter", "QualCalFilter,table=./q.t", "--algo", "ReadWriter", "link.t"}, "link.t", "./q.t"},
      // The panel of a target list would take the list's place.
      {{"--algo", "CNV", "--target", "t.bed", "--create_pon", "hard.bed"}, "hard.bed", "t.bed"},
      {{"--algo", "QualCal", "-k", "./known.vcf.gz", "known.vcf.gz.tbi"}, "known.vcf.gz.tbi", "./known.vcf.gz.tbi"},
      {{"--algo", "Haplotyper", "--given", known, "./known.vcf.gz"}, "./known.vcf.gz", known},
      // An input named after its positional output, and a script.
      {{"--algo", "GVCFtyper", "link.vcf.gz", "known.vcf.gz"}, "link.vcf.gz", "known.vcf.gz"},
      {{"--algo", "ReadWriter", "script.py", "--algo", "Python", "./script.py"}, "script.py", "./script.py"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& word : c.words) line += " " + word;
    SCOPED_TRACE(line);
    CommandResult run = runIn(w, scratch.path(), c.words);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("output " + c.output + " is the same file as the input " + c.input +
                           ", which it would overwrite\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(testutil::folderListing(w), files);
    EXPECT_EQ(testutil::folderListing(scratch.path()), "");
  }
  EXPECT_EQ(testutil::shellOutput("cd '" + w + "' && md5sum q.t t.bed known.vcf.gz known.vcf.gz.tbi"), sums);
}

}  // namespace
