// The end stage of "CNV" on coverage tables made here: panel creation (the
// eigen-sample count of the QC pass, suspicious samples, the count checks,
// debug files, column totals), calling against a panel that lacks a target
// factor, the refusal of coverage tables whose counts or targets are not
// sound, and of panels whose numbers or target places are damaged or not the
// sample's and the reference's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CnvOracle.h"
#include "TestUtil.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/TargetWeightMatrix.h"

namespace {

using testutil::CommandResult;
using testutil::runShell;

// [sample][target] read counts of a made-up capture panel: a per-target
// efficiency shared by every sample, a per-sample depth and a little noise.
using Counts = std::vector<std::vector<double>>;

Counts makeCounts(int samples, int targets, uint64_t seed) {
  cnvtest::TestRandom rng(seed);
  std::vector<double> efficiency(static_cast<size_t>(targets));
  for (double& e : efficiency) e = std::exp(0.3 * rng.normal());
  Counts counts(static_cast<size_t>(samples), std::vector<double>(static_cast<size_t>(targets)));
  for (auto& sample : counts) {
    const double depth = 600 * std::exp(0.2 * rng.normal());
    for (size_t t = 0; t < sample.size(); ++t)
      sample[t] = std::round(depth * efficiency[t] * std::exp(0.05 * rng.normal()));
  }
  return counts;
}

std::vector<std::string> sampleNames(size_t n) {
  std::vector<std::string> names;
  for (size_t i = 1; i <= n; ++i) names.push_back("n" + std::to_string(i));
  return names;
}

// Targets T0, T1, ... of 100 bases every 200 on the first contig of the test
// reference; counts written as whole numbers.
void writeTable(const std::string& path, const std::vector<std::string>& names, const Counts& counts) {
  std::string text = "##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname";
  for (const std::string& n : names) text += "\t" + n;
  text += "\n";
  char buf[64];
  for (size_t t = 0; t < counts[0].size(); ++t) {
    text += "NC_016833.1\t" + std::to_string(1000 + 200 * t) + "\t" + std::to_string(1100 + 200 * t) + "\tT" +
            std::to_string(t);
    for (const auto& sample : counts) {
      std::snprintf(buf, sizeof buf, "\t%.0f", sample[t]);
      text += buf;
    }
    text += "\n";
  }
  testutil::writeFile(path, text);
}

CommandResult driver(const std::string& args) {
  return runShell(testutil::driverExe() + " -r " + testutil::dataPath("ref.fa") + " -t 2 --algo CNV " + args);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::istringstream in(runShell("LC_ALL=C ls -A " + dir).out);
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) names.push_back(line);
  return names;
}

// Segment lines of a segment file: Num_Probes summed, and whether any value
// is not a number.
size_t segmentProbes(const std::string& path, bool* notNumbers) {
  std::istringstream in(testutil::readFile(path));
  std::string line;
  size_t probes = 0;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) f.push_back(field);
    if (f.size() != 7) {
      ADD_FAILURE() << line;
      continue;
    }
    probes += std::stoul(f[4]);
    if (line.find("nan") != std::string::npos || line.find("inf") != std::string::npos) *notNumbers = true;
  }
  return probes;
}

// Tangent values of a .tn.tsv: target name -> value of its one sample.
std::map<std::string, double> tangentValues(const std::string& path) {
  std::istringstream in(testutil::readFile(path));
  std::map<std::string, double> values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("contig", 0) == 0) continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) f.push_back(field);
    if (f.size() == 5) values[f[3]] = std::stod(f[4]);
  }
  return values;
}

class CnvFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new testutil::TempDir; }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }
  // Tables of ten normals (PREFIXn.tsv) and a tumour (PREFIXs.tsv) over 200
  // targets, and the panel of the normals (PREFIXn.h5), whose path it returns.
  static std::string panelOfTen(const std::string& prefix, uint64_t seed) {
    Counts counts = makeCounts(11, 200, seed);
    Counts sample(1, counts.back());
    counts.pop_back();
    writeTable(file(prefix + "n.tsv"), sampleNames(10), counts);
    writeTable(file(prefix + "s.tsv"), {"tumour"}, sample);
    const std::string pon = file(prefix + "n.h5");
    CommandResult r = driver("--coverage " + file(prefix + "n.tsv") + " --create_pon " + pon);
    EXPECT_EQ(r.status, 0) << r.err;
    return pon;
  }
  static testutil::TempDir* dir_;
};

testutil::TempDir* CnvFlowTest::dir_ = nullptr;

TEST_F(CnvFlowTest, PanelCreation) {
  struct Case {
    std::string name;
    int samples;
    int targets;
    std::function<void(Counts&)> change;  // null: none
    std::string options;
    std::vector<std::string> present;  // on standard error
    std::vector<std::string> absent;
    int status;
  };
  const Case cases[] = {
      {"three", 3, 1000, nullptr, "",
       {"Starting QC with 3 eigen-samples.\n", "SVD is done. Starting to apply PoN to calculate tangent normals.\n",
        "Starting to identify suspicious samples.\n", "SVD is done with ", "Calculating target variances.\n",
        "Saving panel of normals to "},
       {}, 0},
      {"fifty", 50, 1000, nullptr, "", {"Starting QC with 20 eigen-samples.\n"}, {}, 0},
      {"fifty_no_qc", 50, 1000, nullptr, "--no_qc", {"SVD is done with ", "Saving panel of normals to "},
       {"Starting QC", "SVD is done. Starting", "suspicious"}, 0},
      // n7 covers the first quarter of the contig's targets 1.6 times over.
      {"suspicious", 50, 1000,
       [](Counts& c) {
         for (size_t t = 0; t < 250; ++t) c[6][t] = std::round(c[6][t] * 1.6);
       },
       "", {"Sample #6 n7 is suspicious at contig NC_016833.1", "1 sample columns are removed.\n"}, {}, 0},
      {"empty_sample", 3, 1000, [](Counts& c) { std::fill(c[1].begin(), c[1].end(), 0.0); }, "",
       {"Error: CNV: Sample n2 has no read on any target"}, {"Starting QC"}, 1},
      // n3 misses a tenth of the targets: quality control leaves two samples.
      {"two_left", 3, 1000,
       [](Counts& c) {
         for (size_t t = 0; t < 1000; t += 10) c[2][t] = 0;
       },
       "", {"Only 2 samples left after filtering.\n", "Not enough samples left to create Panel of Normals. Exiting..."},
       {"Starting QC"}, 1},
      // The lowest of five targets leaves with the low medians.
      {"four_left", 3, 5, nullptr, "",
       {"Only 4 target probes left after filtering.\n",
        "Not enough target probes left to create Panel of Normals. Exiting..."},
       {"Starting QC"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counts counts = makeCounts(c.samples, c.targets, 5);
    if (c.change) c.change(counts);
    const std::string table = file(c.name + ".tsv");
    writeTable(table, sampleNames(size_t(c.samples)), counts);
    const std::string pon = file(c.name + ".h5");
    CommandResult r = driver("--coverage " + table + " " + c.options + " --create_pon " + pon);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& text : c.present) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    for (const std::string& text : c.absent) EXPECT_EQ(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    if (c.status != 0) continue;
    // The table holds every sample as given; the panel is built once per pass.
    EXPECT_EQ(testutil::readFile(pon + ".targetWeights"), testutil::readFile(table));
    size_t builds = 0;
    for (size_t at = r.err.find("SVD is done"); at != std::string::npos; at = r.err.find("SVD is done", at + 1))
      ++builds;
    EXPECT_EQ(builds, c.options == "--no_qc" ? 1u : 2u);
  }

  // With a debug level the panel run writes the files of both passes beside
  // the panel: matrices, tangent outputs and panel dumps.
  ASSERT_EQ(runShell("mkdir " + file("pondebug")).status, 0);
  CommandResult r = driver("--debug 1 --coverage " + file("three.tsv") + " --create_pon " + file("pondebug/p.h5"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expected = {"p.h5", "p.h5.targetWeights", "p.h5.QC.logNorm.txt", "p.h5.QC.norm.txt"};
  for (const std::string prefix : {"p.h5", "p.h5.QC"}) {
    for (const char* suffix : {".tn.tsv", ".betaHats.txt", ".preTangent.txt", "_inverse.txt", "_reduced_counts.txt",
                               "_reduced_counts_inverse.txt", "_singular.txt", "_targetVar.txt", "_targetFactor.txt",
                               "_logNormTargetList.txt", "_rawTargetList.txt", "_targetList.txt"})
      expected.push_back(prefix + suffix);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listDir(file("pondebug")), expected);
  EXPECT_NE(r.err.find("Saving QC results into " + file("pondebug/p.h5.QC.*") + ".\n"), std::string::npos) << r.err;

  // The suspicious sample is gone from the panel's matrices.
  PanelOfNormals suspicious(file("suspicious.h5"));
  const std::vector<std::string>& kept = suspicious.factorNormalized->sampleNames();
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "n7"), 0);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "n8"), 1);
  const std::vector<std::string>& logKept = suspicious.logNormal->sampleNames();
  EXPECT_EQ(std::count(logKept.begin(), logKept.end(), "n7"), 0);
  PanelOfNormals fifty(file("fifty.h5"));
  const std::vector<std::string>& all = fifty.factorNormalized->sampleNames();
  EXPECT_EQ(std::count(all.begin(), all.end(), "n7"), 1);
}

// A coverage table holds read counts of targets of at least one base within
// their contig: any other value or place is refused as the table is read,
// naming the line, before anything is written, in panel creation and in
// calling alike.
TEST_F(CnvFlowTest, DamagedCoverageTablesAreRefused) {
  const std::string pon = panelOfTen("c", 13);
  ASSERT_FALSE(HasFailure());
  // Target 40 (line 44) holds a value of sample n4 (field 7), or of the
  // tumour (field 4); fields 1 and 2 are its start and stop.
  const std::string count = "\", where a read count (a finite number, not negative) belongs\n";
  struct Case {
    std::string name;
    size_t target, field;  // field of the normals' table; the tumour's value is field 4
    std::string value, error;
  };
  const Case cases[] = {
      {"nan", 40, 7, "nan", "line 44: column @ holds \"nan" + count},
      {"inf", 40, 7, "inf", "line 44: column @ holds \"inf" + count},
      {"minus-inf", 40, 7, "-inf", "line 44: column @ holds \"-inf" + count},
      {"negative", 40, 7, "-12", "line 44: column @ holds \"-12" + count},
      {"text", 40, 7, "12 reads", "line 44: column @ holds \"12 reads" + count},
      {"start-at-stop", 40, 2, "9000",
       "line 44: target T40 covers no base: start 9000 is not below stop 9000 (start 0-based, stop exclusive)\n"},
      {"start-past-stop", 40, 2, "8999",
       "line 44: target T40 covers no base: start 9000 is not below stop 8999 (start 0-based, stop exclusive)\n"},
      {"past-end", 199, 2, "215775",
       "line 203: target T199 lies at NC_016833.1:40801-215775, past the end of NC_016833.1 (215774 bases) in the "
       "reference " + testutil::dataPath("ref.fa") + ": is the table made for this reference?\n"},
  };
  for (const Case& c : cases) {
    for (bool calling : {false, true}) {
      SCOPED_TRACE(c.name + (calling ? " calling" : " panel"));
      const std::string dir = file("cd-" + c.name + (calling ? "-call" : "-pon"));
      ASSERT_EQ(runShell("mkdir " + dir).status, 0);
      const std::string table = dir + ".tsv";
      const bool value = c.field > 3;
      testutil::writeFile(table, cnvtest::withTargetField(testutil::readFile(file(calling ? "cs.tsv" : "cn.tsv")),
                                                          "T" + std::to_string(c.target),
                                                          value && calling ? 4 : c.field, c.value));
      CommandResult r = driver("--coverage " + table +
                               (calling ? " --pon " + pon + " " + dir + "/o.seg" : " --create_pon " + dir + "/p.h5"));
      std::string error = "Error: CNV: Coverage file " + table + ", " + c.error;
      if (value) error.replace(error.find('@'), 1, calling ? "tumour" : "n4");
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
      EXPECT_EQ(listDir(dir), std::vector<std::string>{});
    }
  }
  // A target that ends at its contig's end is sound.
  const std::string atEnd = file("cd-at-end.tsv");
  testutil::writeFile(atEnd, cnvtest::withTargetField(testutil::readFile(file("cn.tsv")), "T199", 2, "215774"));
  CommandResult r = driver("--coverage " + atEnd + " --create_pon " + file("cd-at-end.h5"));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(CnvFlowTest, ColumnTotalsBeyondThirtyTwoBits) {
  // Totals near 6e11: a 32-bit sum would wrap. Each column's fractions, and
  // so the panel, stay those of the counts at their own scale, but for the
  // single-precision divisor.
  Counts counts = makeCounts(5, 400, 9);
  writeTable(file("plain.tsv"), sampleNames(5), counts);
  for (auto& sample : counts)
    for (double& v : sample) v *= 1e6 + 3;
  writeTable(file("large.tsv"), sampleNames(5), counts);
  for (const char* name : {"plain", "large"}) {
    CommandResult r = driver("--coverage " + file(std::string(name) + ".tsv") + " --create_pon " +
                             file(std::string(name) + ".h5"));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Whole counts of a million or more come back in full.
  EXPECT_EQ(testutil::readFile(file("large.h5.targetWeights")), testutil::readFile(file("large.tsv")));
  PanelOfNormals plain(file("plain.h5"));
  PanelOfNormals large(file("large.h5"));
  ASSERT_EQ(plain.targetFactors.size(), large.targetFactors.size());
  for (size_t i = 0; i < plain.targetFactors.size(); ++i)
    EXPECT_NEAR(large.targetFactors[i], plain.targetFactors[i], 1e-6 * plain.targetFactors[i]) << i;
  ASSERT_EQ(plain.targetVariances.size(), large.targetVariances.size());
  for (size_t i = 0; i < plain.targetVariances.size(); ++i)
    EXPECT_NEAR(large.targetVariances[i], plain.targetVariances[i], 1e-4 * plain.targetVariances[i] + 1e-9) << i;
}

TEST_F(CnvFlowTest, CallingWithDebugFilesAndAMissingFactor) {
  // A panel of 30 normals; the sample called has a gain over targets 400 to
  // 499.
  Counts counts = makeCounts(31, 1000, 21);
  Counts sample(1, counts.back());
  counts.pop_back();
  for (size_t t = 400; t < 500; ++t) sample[0][t] = std::round(sample[0][t] * 1.5);
  writeTable(file("normals.tsv"), sampleNames(30), counts);
  writeTable(file("sample.tsv"), {"tumour"}, sample);
  const std::string pon = file("normals.h5");
  CommandResult r = driver("--coverage " + file("normals.tsv") + " --create_pon " + pon);
  ASSERT_EQ(r.status, 0) << r.err;

  // The same panel with no factor for target T10.
  const std::string zeroed = file("zeroed.h5");
  size_t m = 0;
  {
    PanelOfNormals panel(pon);
    const auto& targets = panel.factorNormalized->targets();
    bool found = false;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (targets[i]->name == "T10") {
        panel.targetFactors[i] = 0;
        found = true;
      }
    }
    ASSERT_TRUE(found);
    m = size_t(panel.m);
    panel.save(zeroed);
  }

  // Calling writes its debug files beside the output when asked for.
  ASSERT_EQ(runShell("mkdir -p " + file("plain") + " " + file("debug") + " " + file("zeroed")).status, 0);
  r = driver("--coverage " + file("sample.tsv") + " --pon " + pon + " " + file("plain/o.seg"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  EXPECT_EQ(listDir(file("plain")), (std::vector<std::string>{"o.seg", "o.seg.targetWeights", "o.seg.tn.tsv"}));
  r = driver("--debug 1 --coverage " + file("sample.tsv") + " --pon " + pon + " " + file("debug/o.seg"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listDir(file("debug")), (std::vector<std::string>{"o.seg", "o.seg.betaHats.txt", "o.seg.preTangent.txt",
                                                               "o.seg.targetWeights", "o.seg.tn.tsv", "o.segfnt.txt"}));
  EXPECT_EQ(testutil::readFile(file("debug/o.seg")), testutil::readFile(file("plain/o.seg")));
  EXPECT_EQ(testutil::readFile(file("debug/o.seg.tn.tsv")), testutil::readFile(file("plain/o.seg.tn.tsv")));

  // The gain is called.
  bool notNumbers = false;
  EXPECT_EQ(segmentProbes(file("plain/o.seg"), &notNumbers), m);
  EXPECT_FALSE(notNumbers);
  const std::string seg = testutil::readFile(file("plain/o.seg"));
  EXPECT_NE(seg.find("\t+\n"), std::string::npos) << seg;

  // Without its factor T10 stays out of the segments, and the other targets
  // keep their values: it takes no part in the projection on the panel.
  r = driver("--coverage " + file("sample.tsv") + " --pon " + zeroed + " " + file("zeroed/o.seg"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: 1 target(s) of the panel have no target factor and are left out of calling.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(segmentProbes(file("zeroed/o.seg"), &notNumbers), m - 1);
  EXPECT_FALSE(notNumbers);
  const std::map<std::string, double> before = tangentValues(file("plain/o.seg.tn.tsv"));
  const std::map<std::string, double> after = tangentValues(file("zeroed/o.seg.tn.tsv"));
  ASSERT_EQ(before.size(), m);
  ASSERT_EQ(after.size(), m);
  double largest = 0;
  for (const auto& [name, value] : before) {
    if (name != "T10") largest = std::max(largest, std::fabs(after.at(name) - value));
  }
  EXPECT_LT(largest, 0.01);
}

TEST_F(CnvFlowTest, DamagedPanelEndsTheRun) {
  // The size of the panel's first text object grows by 5 bytes: the text no
  // longer matches its length, and every object after it is misplaced.
  const std::string pon = panelOfTen("d", 5), bad = file("damaged.h5");
  ASSERT_FALSE(HasFailure());
  std::string bytes = testutil::readFile(pon);
  const size_t heap = bytes.find("GCOL");
  ASSERT_NE(heap, std::string::npos);
  bytes[heap + 24] = char(bytes[heap + 24] + 5);
  testutil::writeFile(bad, bytes);
  CommandResult r = driver("--coverage " + file("ds.tsv") + " --pon " + bad + " " + file("damaged.seg"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: CNV: Panel of Normals input file " + bad + " is damaged: text "), std::string::npos)
      << r.err;
  ASSERT_EQ(driver("--coverage " + file("ds.tsv") + " --pon " + pon + " " + file("good.seg")).status, 0);
}

// A panel the library fails to write (past the limit on a file's size, or
// to a device, which the library cannot read back) ended the run with
// SIGSEGV: the file closed a second time after its failed close. The run is
// refused instead, an earlier panel at the name kept, and the way on it
// prints writes the panel.
TEST_F(CnvFlowTest, APanelThatCannotBeWrittenIsRefused) {
  Counts counts = makeCounts(10, 200, 11);
  writeTable(file("w.tsv"), sampleNames(10), counts);
  ASSERT_EQ(runShell("mkdir " + file("written")).status, 0);
  const std::string earlier = file("written/p.h5");
  testutil::writeFile(earlier, "earlier\n");
  const std::string run = testutil::driverExe() + " -r " + testutil::dataPath("ref.fa") +
                          " -t 2 --algo CNV --coverage " + file("w.tsv") + " --create_pon ";
  const struct Case {
    const char* name;
    std::string command;
    std::string message;
    std::string names;  // the output the message names
    std::string way;    // the command as the message says to run it instead
  } cases[] = {
      {"ulimit -f", "prlimit --fsize=60000:unlimited sh -c '" + run + earlier + "'",
       "Error: File too large: the run could not write " + earlier + " past 58 kB, the largest file the process may "
       "write (ulimit -f). Raise the limit before the run, such as with ulimit -f unlimited\n",
       earlier, "prlimit --fsize=60000:unlimited sh -c 'ulimit -f unlimited && " + run + earlier + "'"},
      {"a device", run + "/dev/null", "Error: ", "/dev/null", "cd " + file("written") + " && " + run + "output_PoN.h5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = testutil::readFile(earlier);
    const CommandResult r = runShell(c.command);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    EXPECT_EQ(testutil::readFile(earlier), before);
    const CommandResult fixed = runShell(c.way);
    EXPECT_EQ(fixed.status, 0) << fixed.err;
  }
  PanelOfNormals written(earlier);
  EXPECT_EQ(written.factorNormalized->sampleNames().size(), 10u);
  PanelOfNormals named(file("written/output_PoN.h5"));
  EXPECT_EQ(named.factorNormalized->sampleNames().size(), 10u);
}

TEST_F(CnvFlowTest, PanelValuesAndPlacesAreChecked) {
  Counts counts = makeCounts(21, 300, 9);
  Counts sample(1, counts.back());
  counts.pop_back();
  for (size_t t = 100; t < 150; ++t) sample[0][t] = std::round(sample[0][t] * 1.5);
  writeTable(file("pn.tsv"), sampleNames(20), counts);
  writeTable(file("ps.tsv"), {"tumour"}, sample);
  const std::string pon = file("pn.h5");
  CommandResult r = driver("--coverage " + file("pn.tsv") + " --create_pon " + pon);
  ASSERT_EQ(r.status, 0) << r.err;

  // A decomposed target inside the gain, and where each target list of the
  // file holds it.
  std::string target, start, stop;
  size_t m = 0, rawAt = 0, fntAt = 0, logAt = 0;
  {
    PanelOfNormals panel(pon);
    m = size_t(panel.m);
    const TargetWeightMatrix::TargetList& decomposed = panel.logNormal->targets();
    for (size_t i = 0; i < decomposed.size() && target.empty(); ++i) {
      const int number = std::stoi(decomposed[i]->name.substr(1));
      if (number >= 120 && number < 130) {
        target = decomposed[i]->name;
        start = std::to_string(decomposed[i]->begin + 1);
        stop = std::to_string(decomposed[i]->end);
        logAt = i;
      }
    }
    ASSERT_FALSE(target.empty());
    auto indexOf = [&](const TargetWeightMatrix::TargetList& list) {
      for (size_t i = 0; i < list.size(); ++i)
        if (list[i]->name == target) return i;
      ADD_FAILURE() << target;
      return size_t(0);
    };
    rawAt = indexOf(panel.rawTargets);
    fntAt = indexOf(panel.factorNormalized->targets());
  }
  // The target's contig, start or stop text in one list, or in all three.
  auto field = [&](int which, const std::string& value, bool everywhere) {
    std::string edit = " /log_normals_targets/block0_values " + std::to_string(3 * logAt + which) + " " + value;
    if (everywhere) {
      edit += " /raw_targets/block0_values " + std::to_string(3 * rawAt + which) + " " + value +
              " /targets/block0_values " + std::to_string(3 * fntAt + which) + " " + value;
    }
    return edit;
  };
  const std::string place = "NC_016833.1:" + start + "-" + stop;
  writeTable(file("pz.tsv"), {"tumour"}, Counts(1, std::vector<double>(300, 0.0)));
  sample[0][7] = std::nan("");
  writeTable(file("pnan.tsv"), {"tumour"}, sample);
  const std::string outOfRange = " in sample tumour is inf after normalisation against the panel of normals " +
                                 file("huge.h5") +
                                 ": a number of the panel or of the sample's coverage is out of range\n";
  struct Case {
    std::string name, edit, error;  // error: empty for a clean run
    std::string sample = "ps.tsv";
  };
  const Case cases[] = {
      {"clean", "", ""},
      {"nan", " /reduced_pon/block0_values 0," + std::to_string(logAt) + " nan",
       "is damaged: data set /reduced_pon/block0_values holds nan at [0, " + std::to_string(logAt) + "] (target " +
           target + "), where a finite number belongs\n"},
      {"inf", " /target_factors/values " + std::to_string(fntAt) + " inf",
       "is damaged: data set /target_factors/values holds inf at [" + std::to_string(fntAt) + "] (target " + target +
           "), where a finite number belongs\n"},
      {"moved", field(0, "NC_016823.1", false),
       "is damaged: target " + target + " is at NC_016823.1:" + start + "-" + stop +
           " in /log_normals_targets/block0_values and at " + place + " in /raw_targets/block0_values\n"},
      {"emptied", field(0, "''", false),
       "is damaged: target " + target + " has no contig in /log_normals_targets/block0_values\n"},
      {"short-contig", field(0, "NC_016823.1", true),
       "Error: CNV: target " + target + " of the panel of normals " + file("short-contig.h5") +
           " lies at NC_016823.1:" + start + "-" + stop +
           ", past the end of NC_016823.1 (5153 bases) in the reference " + testutil::dataPath("ref.fa") +
           ": is the panel made for this reference?\n"},
      {"past-end", field(1, "300000", true),
       "Error: CNV: target " + target + " of the panel of normals " + file("past-end.h5") +
           " lies at NC_016833.1:300000-" + stop + ", past the end of NC_016833.1 (215774 bases) in the reference " +
           testutil::dataPath("ref.fa") + ": is the panel made for this reference?\n"},
      {"no-contig", field(0, "chrZ", true),
       "Error: CNV: target " + target + " of the panel of normals " + file("no-contig.h5") +
           " lies on contig chrZ, which the reference " + testutil::dataPath("ref.fa") +
           " does not have: is the panel made for this reference?\n"},
      {"longer", field(2, std::to_string(std::stoul(stop) + 1), true),
       "ERROR: Target list in Coverage file does not match that in the Panel of Normals. Target " + target + " is at " +
           place + " in the coverage file " + file("ps.tsv") + " and at NC_016833.1:" + start + "-" +
           std::to_string(std::stoul(stop) + 1) + " in the panel of normals " + file("longer.h5") + ".\n"},
      // Finite numbers whose products overflow.
      {"huge", " /reduced_pon_pinv/block0_values 0," + std::to_string(logAt) + " 1e297", outOfRange},
      {"nan-coverage", "",
       "Error: CNV: Coverage file " + file("pnan.tsv") + ", line 11: column tumour holds \"nan\", where a read count "
       "(a finite number, not negative) belongs\n",
       "pnan.tsv"},
      // A sample without coverage has no copy ratio.
      {"no-reads", "", "Error: CNV: Sample tumour has no read on any target of the panel of normals " + pon + "\n",
       "pz.tsv"},
  };
  std::string jobs = "earliest " + pon + " " + file("earliest.h5") + "\n";
  for (const Case& c : cases)
    if (!c.edit.empty()) jobs += "set " + pon + " " + file(c.name + ".h5") + c.edit + "\n";
  testutil::writeFile(file("pn-jobs.txt"), jobs);
  ASSERT_TRUE(cnvtest::runOracle("h5_oracle.py", {file("pn-jobs.txt")}));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = file("pn-" + c.name);
    ASSERT_EQ(runShell("mkdir " + dir).status, 0);
    r = driver("--coverage " + file(c.sample) + " --pon " + (c.edit.empty() ? pon : file(c.name + ".h5")) + " " +
               dir + "/o.seg");
    if (!c.error.empty()) {
      // Refused before anything is written.
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      if (c.error.rfind("is damaged", 0) == 0) {
        EXPECT_NE(r.err.find("Error: CNV: Panel of Normals input file " + file(c.name + ".h5") + " " + c.error),
                  std::string::npos);
      }
      EXPECT_EQ(listDir(dir), std::vector<std::string>{});
      continue;
    }
    // The clean panel calls the gain over every decomposed target, and its
    // copy in the oldest file format calls the same.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    bool notNumbers = false;
    EXPECT_EQ(segmentProbes(dir + "/o.seg", &notNumbers), m);
    EXPECT_FALSE(notNumbers);
    EXPECT_NE(testutil::readFile(dir + "/o.seg").find("\t+\n"), std::string::npos);
    ASSERT_EQ(runShell("mkdir " + dir + "/earliest").status, 0);
    r = driver("--coverage " + file("ps.tsv") + " --pon " + file("earliest.h5") + " " + dir + "/earliest/o.seg");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::readFile(dir + "/earliest/o.seg"), testutil::readFile(dir + "/o.seg"));
    EXPECT_EQ(testutil::readFile(dir + "/earliest/o.seg.tn.tsv"), testutil::readFile(dir + "/o.seg.tn.tsv"));
  }
}

}  // namespace
