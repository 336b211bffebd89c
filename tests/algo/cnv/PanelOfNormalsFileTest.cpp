/*
 * Checks that a panel written to HDF5 reads back equal, that the file has the expected layout, and
 * that damaged files are refused with an exact message. The fixture puts together one small panel;
 * the tests save it and load it through the PanelOfNormals constructor that takes a path. h5dump
 * and a Python oracle look at the same file from outside, and the oracle also makes the old-format
 * and the damaged copies. The sizes and target names expected in the tests follow from the
 * fixture, so a change there has to be carried through to them.
 */
#include "algo/cnv/PanelOfNormalsFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <stdexcept>

#include "CnvOracle.h"
#include "TestUtil.h"
#include "algo/cnv/PanelOfNormals.h"

namespace {

using Entry = IntervalList::Entry;

// A small built panel with every member set, as the creation flow leaves
// it: 40 raw targets (the first beginning at 0), 36 after the factor step,
// 30 decomposed, 8 normals of which 7 were decomposed.
class PanelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cnvtest::TestRandom rng(31);
    for (int i = 0; i < 40; ++i) {
      // Target i covers 500 i to 500 i + 120 and lies on chrA up to i = 24. So target10 begins at
      // 5000 and ends at 5120, which the messages about damaged files show as chrA:5001-5120.
      entries_.push_back(Entry{i < 25 ? "chrA" : "chrB", i == 0 ? 0u : uint32_t(500 * i), uint32_t(500 * i + 120), 0,
                               "target" + std::to_string(i)});
      raw_.push_back(&entries_.back());
    }
    // The first 4 raw targets are dropped here and the first 10 below. Row r is therefore target r
    // + 4 in the factor-normalised matrix and target r + 10 in the decomposed one.
    TargetWeightMatrix::TargetList fntTargets(raw_.begin() + 4, raw_.end());
    TargetWeightMatrix::TargetList logTargets(raw_.begin() + 10, raw_.end());
    fnt_ = std::make_unique<TargetWeightMatrix>(36, 8);
    for (int r = 0; r < 36; ++r)
      for (int c = 0; c < 8; ++c) fnt_->set(r, c, 0.5 + rng.uniform());
    fnt_->setTargets(fntTargets);
    fnt_->setSampleNames({"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"});
    log_ = std::make_unique<TargetWeightMatrix>(30, 7);
    // Noise plus a pattern: columns 1, 3 and 5 have 0, 1 or 2 added by the row's remainder modulo
    // 3, the others nothing. The number of components kept depends on these values, and one
    // message in DamagedFilesAreRefused has that number written into it.
    for (int r = 0; r < 30; ++r)
      for (int c = 0; c < 7; ++c) log_->set(r, c, rng.normal() + (r % 3) * (c % 2));
    log_->setTargets(logTargets);
    // n4 is left out, so the two matrices have different sample lists and a reader that mixed them
    // up would be noticed.
    log_->setSampleNames({"n0", "n1", "n2", "n3", "n5", "n6", "n7"});
    panel_ = log_->buildPanel(-1);
    // The panel gets plain pointers to both matrices; the fixture goes on owning them and has to
    // keep them alive as long as the panel is used.
    panel_->factorNormalized = fnt_.get();
    panel_->rawTargets = raw_;
    panel_->logNormal = log_.get();
    // The factors run from 10 to 45 and the variances from 0 to 0.29, no value twice, so a shifted
    // or reordered list cannot compare equal.
    for (int i = 0; i < 36; ++i) panel_->targetFactors.push_back(10 + i);
    for (int i = 0; i < 30; ++i) panel_->targetVariances.push_back(0.01 * i);
  }

  // A deque because raw_ holds the addresses of its elements: push_back leaves them valid here,
  // while a vector would move them as it grew. The members are destroyed in reverse order, so the
  // panel goes first and the entries last, after everything that points to them.
  std::deque<Entry> entries_;
  TargetWeightMatrix::TargetList raw_;
  std::unique_ptr<TargetWeightMatrix> fnt_;
  std::unique_ptr<TargetWeightMatrix> log_;
  std::unique_ptr<PanelOfNormals> panel_;
};

// Targets read from a file are other objects than the fixture's, so lists of pointers are compared
// through this text of contig, begin, end and name.
std::string describe(const TargetWeightMatrix::TargetList& targets) {
  std::string out;
  for (const Entry* e : targets)
    out += std::string(e->contig) + ":" + std::to_string(e->begin) + "-" + std::to_string(e->end) + ":" + e->name + " ";
  return out;
}

// The comparison is exact, and both sides are brought into row-major order first, so the storage
// order of either does not matter. A size mismatch ends only this helper; the calling test goes
// on.
void expectSameMatrix(const Matrix& a, const Matrix& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.cols(), b.cols());
  EXPECT_EQ(a.toRowMajorArray(), b.toRowMajorArray());
}

TEST_F(PanelFileTest, RoundTripLayoutAndDump) {
  testutil::TempDir dir;
  const std::string path = dir.file("pon.h5");
  panel_->save(path);
  PanelOfNormals back(path);
  EXPECT_EQ(back.version, 6.0);
  // The panel's m and n are the sizes of the decomposed matrix, 30 targets by 7 normals, not those
  // of the raw or factor-normalised data.
  EXPECT_EQ(back.m, 30);
  EXPECT_EQ(back.n, 7);
  EXPECT_EQ(back.k, panel_->k);
  EXPECT_EQ(back.l, panel_->l);
  EXPECT_EQ(back.singularValues, panel_->singularValues);
  EXPECT_EQ(back.targetFactors, panel_->targetFactors);
  EXPECT_EQ(back.targetVariances, panel_->targetVariances);
  EXPECT_EQ(describe(back.rawTargets), describe(raw_));
  // The stored start is one higher than begin, so the reader has to take the 1 off again to arrive
  // at 0.
  EXPECT_EQ(back.rawTargets[0]->begin, 0u);
  EXPECT_EQ(describe(back.factorNormalized->targets()), describe(fnt_->targets()));
  EXPECT_EQ(describe(back.logNormal->targets()), describe(log_->targets()));
  EXPECT_EQ(back.factorNormalized->sampleNames(), fnt_->sampleNames());
  EXPECT_EQ(back.logNormal->sampleNames(), log_->sampleNames());
  expectSameMatrix(*back.factorNormalized, *fnt_);
  expectSameMatrix(*back.logNormal, *log_);
  expectSameMatrix(*back.logNormalPinv, *panel_->logNormalPinv);
  expectSameMatrix(*back.reducedPanel, *panel_->reducedPanel);
  expectSameMatrix(*back.reducedPanelPinv, *panel_->reducedPanelPinv);

  // The begin of 0 is stored as the text 1.
  testutil::CommandResult r = testutil::runShell("h5dump -d /raw_targets/block0_values " + path);
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the start is shifted: the end, 120, is the same number in memory and in the file.
  EXPECT_NE(r.out.find("(0): \"chrA\", \"1\", \"120\","), std::string::npos) << r.out.substr(0, 600);
  // Written with metadata checksums (superblock version 2); a copy in the
  // oldest format, without them, reads the same.
  r = testutil::runShell("h5dump -B -H " + path);
  EXPECT_NE(r.out.find("SUPERBLOCK_VERSION 2"), std::string::npos) << r.out.substr(0, 300);
  // A job line for the oracle: the action, the file to read and the file to make.
  testutil::writeFile(dir.file("copy.txt"), "earliest " + path + " " + dir.file("old.h5") + "\n");
  ASSERT_TRUE(cnvtest::runOracle("h5_oracle.py", {dir.file("copy.txt")}));
  EXPECT_NE(testutil::runShell("h5dump -B -H " + dir.file("old.h5")).out.find("SUPERBLOCK_VERSION 0"),
            std::string::npos);
  PanelOfNormals old(dir.file("old.h5"));
  EXPECT_EQ(describe(old.factorNormalized->targets()), describe(fnt_->targets()));
  EXPECT_EQ(old.logNormal->sampleNames(), log_->sampleNames());
  expectSameMatrix(*old.reducedPanelPinv, *panel_->reducedPanelPinv);
  // h5dump sees 64-bit little-endian floats and variable-length strings.
  r = testutil::runShell("h5dump -H " + path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("DATATYPE  H5T_IEEE_F64LE"), std::string::npos);
  EXPECT_NE(r.out.find("STRSIZE H5T_VARIABLE;"), std::string::npos);
  // No integer type may occur anywhere in the file; even the version and the number of target
  // columns are stored as floats.
  EXPECT_EQ(r.out.find("H5T_STD_I"), std::string::npos);

  // Both sizes come out of buildPanel, so the expected listing takes them from the panel.
  const std::string l = std::to_string(panel_->l), k = std::to_string(panel_->k);
  // The dump is made from the panel that was read back, and before the oracle runs, since the
  // check job is given both the file and the dump.
  back.dump(dir.file("dump"));
  testutil::writeFile(dir.file("jobs.txt"), "list " + path + " " + dir.file("list.txt") + "\ncheck " + path + " " +
                                                dir.file("dump") + "\n");
  ASSERT_TRUE(cnvtest::runOracle("h5_oracle.py", {dir.file("jobs.txt")}));
  // Matrices lie in the file with targets on the last axis, so the 36 x 8 factor-normalised matrix
  // appears as 8x36 and the 30 x 7 decomposed one as 7x30. The target lists hold three texts for
  // each target (contig, start, end): 40 targets make 120, 36 make 108 and 30 make 90.
  EXPECT_EQ(testutil::readFile(dir.file("list.txt")),
            "/fnt_control_matrix/axis0 str 8\n"
            "/fnt_control_matrix/block0_values <f8 8x36\n"
            "/log_normals/block0_items str 7\n"
            "/log_normals/block0_values <f8 7x30\n"
            "/log_normals_pinv/block0_values <f8 7x30\n"
            "/log_normals_singular_values/block0_values <f8 " + k + "\n"
            "/log_normals_targets/block0_values str 90\n"
            "/num_target_cols/values <f8 1\n"
            "/raw_targets/block0_values str 120\n"
            "/raw_targets/index str 40\n"
            "/reduced_pon/axis1 str 30\n"
            "/reduced_pon/block0_values <f8 " + l + "x30\n"
            "/reduced_pon_pinv/block0_values <f8 " + l + "x30\n"
            "/target_factors/index str 36\n"
            "/target_factors/values <f8 36\n"
            "/target_variances/block0_values <f8 30\n"
            "/targets/block0_values str 108\n"
            "/version/values <f8 1\n");
}

TEST_F(PanelFileTest, DamagedFilesAreRefused) {
  testutil::TempDir dir;
  const std::string good = dir.file("pon.h5");
  panel_->save(good);
  // One damaged copy of the good file and what loading it must give. "drop" takes the data set
  // away and "short" leaves it one entry or row fewer, so 30 variances become 29. Shortening a
  // list of names makes the data that depend on it too long: 39 raw names call for 117 texts where
  // 120 are stored. "set" puts a single value at the place given in at.
  struct Case {
    const char* action;
    const char* dataset;
    std::string error;  // empty: loads
    const char* at = "";  // set: where, and the value put there
  };
  // The places in the "set" cases count from 0, and the target in the message follows from the
  // fixture's offsets: [2, 5] of the factor-normalised matrix is target 5 + 4 = 9, [6, 29] of the
  // decomposed one is target 29 + 10 = 39. In the lists of three texts, element 0 is the first
  // target's contig, element 1 its start, and element 117 = 3 x 39 the contig of target39.
  // Singular values belong to no target, so their message names none.
  const Case cases[] = {
      {"drop", "/version/values", "Failed to load version from Panel of Normals input file.\n"},
      {"drop", "/target_factors/index", "Failed to load target names from Panel of Normals input file.\n"},
      {"drop", "/raw_targets/index", "Failed to load raw target names from Panel of Normals input file.\n"},
      {"drop", "/reduced_pon/axis1", "Failed to load panel target names from Panel of Normals input file.\n"},
      {"drop", "/targets/block0_values", "Failed to load target list from Panel of Normals input file.\n"},
      {"drop", "/raw_targets/block0_values", "Failed to load raw target list from Panel of Normals input file.\n"},
      {"drop", "/log_normals_targets/block0_values",
       "Failed to load panel target list from Panel of Normals input file.\n"},
      {"drop", "/fnt_control_matrix/axis0", "Failed to load sample names from Panel of Normals input file.\n"},
      {"drop", "/log_normals/block0_items", "Failed to load panel sample names from Panel of Normals input file.\n"},
      {"drop", "/target_factors/values",
       "Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n"},
      {"drop", "/target_variances/block0_values", "Failed to load target variances from Panel of Normals input file.\n"},
      {"drop", "/fnt_control_matrix/block0_values",
       "Failed to load target normalized count from Panel of Normals input file.\n"},
      {"drop", "/log_normals/block0_values",
       "Failed to load target normalized count from Panel of Normals input file.\n"},
      {"drop", "/log_normals_pinv/block0_values",
       "Failed to load target count inverse matrix from Panel of Normals input file.\n"},
      {"drop", "/reduced_pon/block0_values",
       "Failed to load reduced target count matrix from Panel of Normals input file.\n"},
      {"drop", "/reduced_pon_pinv/block0_values",
       "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n"},
      {"drop", "/log_normals_singular_values/block0_values", ""},
      // Absent is not the same as unreadable: an optional data set whose
      // group's header is damaged is refused, not left out.
      {"garble", "/log_normals_singular_values",
       "the HDF5 library cannot read the way to /log_normals_singular_values/block0_values\n"},
      {"short", "/target_variances/block0_values",
       "data set /target_variances/block0_values holds 29 values, not one for each name of /reduced_pon/axis1\n"},
      {"short", "/raw_targets/index",
       "data set /raw_targets/block0_values holds 120 texts, not 3 for each name of /raw_targets/index\n"},
      {"short", "/reduced_pon/axis1",
       "data set /log_normals_targets/block0_values holds 90 texts, not 3 for each name of /reduced_pon/axis1\n"},
      {"short", "/log_normals_pinv/block0_values",
       "data set /log_normals_pinv/block0_values holds 6 rows, not one for each name of /log_normals/block0_items\n"},
      {"short", "/reduced_pon_pinv/block0_values",
       "data set /reduced_pon_pinv/block0_values holds 3 rows, not as many as /reduced_pon/block0_values\n"},
      {"short", "/fnt_control_matrix/block0_values",
       "data set /fnt_control_matrix/block0_values holds 7 rows, not one for each name of /fnt_control_matrix/axis0\n"},
      {"short", "/target_factors/values",
       "data set /target_factors/values holds 35 values, not one for each name of /target_factors/index\n"},
      // A number that is not finite, in every data set of numbers; targets
      // lie on the last axis.
      {"set", "/fnt_control_matrix/block0_values",
       "data set /fnt_control_matrix/block0_values holds nan at [2, 5] (target target9), where a finite number "
       "belongs\n",
       "2,5 nan"},
      {"set", "/log_normals/block0_values",
       "data set /log_normals/block0_values holds inf at [6, 29] (target target39), where a finite number belongs\n",
       "6,29 inf"},
      {"set", "/log_normals_pinv/block0_values",
       "data set /log_normals_pinv/block0_values holds -inf at [0, 0] (target target10), where a finite number "
       "belongs\n",
       "0,0 -inf"},
      {"set", "/reduced_pon/block0_values",
       "data set /reduced_pon/block0_values holds nan at [0, 3] (target target13), where a finite number belongs\n",
       "0,3 nan"},
      {"set", "/reduced_pon_pinv/block0_values",
       "data set /reduced_pon_pinv/block0_values holds nan at [0, 12] (target target22), where a finite number "
       "belongs\n",
       "0,12 nan"},
      {"set", "/target_factors/values",
       "data set /target_factors/values holds inf at [7] (target target11), where a finite number belongs\n", "7 inf"},
      {"set", "/target_variances/block0_values",
       "data set /target_variances/block0_values holds nan at [4] (target target14), where a finite number belongs\n",
       "4 nan"},
      {"set", "/log_normals_singular_values/block0_values",
       "data set /log_normals_singular_values/block0_values holds nan at [1], where a finite number belongs\n",
       "1 nan"},
      // The factor-normalised and decomposed targets are raw targets at the
      // same places; every target has a contig.
      {"set", "/log_normals_targets/block0_values",
       "target target10 is at chrB:5001-5120 in /log_normals_targets/block0_values and at chrA:5001-5120 in "
       "/raw_targets/block0_values\n",
       "0 chrB"},
      {"set", "/targets/block0_values",
       "target target4 is at chrA:999999-2120 in /targets/block0_values and at chrA:2001-2120 in "
       "/raw_targets/block0_values\n",
       "1 999999"},
      {"set", "/log_normals_targets/block0_values",
       "target target10 has no contig in /log_normals_targets/block0_values\n", "0 ''"},
      {"set", "/raw_targets/block0_values", "target target39 has no contig in /raw_targets/block0_values\n",
       "117 ''"},
      // A raw target alone at its place: whether the place is one of the
      // reference's is for the run to tell.
      {"set", "/raw_targets/block0_values", "", "0 chrZ"},
  };
  // One job line for each case, with the copy named after the case's index; the good file is only
  // the source. The loop that loads the copies finds them by the same index.
  std::string jobs;
  for (size_t i = 0; i < std::size(cases); ++i)
    jobs += std::string(cases[i].action) + " " + good + " " + dir.file(std::to_string(i) + ".h5") + " " +
            cases[i].dataset + " " + cases[i].at + "\n";
  testutil::writeFile(dir.file("jobs.txt"), jobs);
  ASSERT_TRUE(cnvtest::runOracle("h5_oracle.py", {dir.file("jobs.txt")}));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.action) + " " + c.dataset);
    ::testing::internal::CaptureStderr();
    // Both ways out of this block end the capture of standard error. googletest allows one such
    // capture at a time, and the next round starts another.
    try {
      PanelOfNormals p(dir.file(std::to_string(i) + ".h5"));
      ::testing::internal::GetCapturedStderr();
      // Reached only when the file loads, so a case that expects a refusal fails here.
      EXPECT_EQ(c.error, "");
      // The one dropped data set that still loads is the singular values, and k is then -1. The
      // other loading case changes only a contig and keeps the panel's k.
      EXPECT_EQ(p.k, std::string(c.action) == "drop" ? -1 : panel_->k);
      EXPECT_EQ(p.m, 30);
    } catch (const std::runtime_error& e) {
      ::testing::internal::GetCapturedStderr();
      // Missing data sets give the reading step's text; sizes that do not
      // agree name the data sets.
      if (c.error.rfind("Failed", 0) == 0)
        EXPECT_EQ(e.what(), c.error);
      else
        EXPECT_EQ(e.what(), "Error: CNV: Panel of Normals input file " + dir.file(std::to_string(i) + ".h5") +
                                " is damaged: " + c.error);
    }
  }
  // A file that is no panel: named, with the reason.
  testutil::writeFile(dir.file("text.h5"), "not an HDF5 file\n");
  // These paths fail before any data set is looked at and throw std::invalid_argument, where the
  // damaged panels above throw std::runtime_error. The three cases are a file of another kind, a
  // path where nothing exists, and a folder.
  struct Bad {
    std::string path, why;
  } bad[] = {{dir.file("text.h5"), "not an HDF5 file; a panel of normals is made by CNV --create_pon"},
             {dir.file("missing.h5"), "No such file or directory"},
             {dir.path(), "not a regular file"}};
  for (const Bad& b : bad) {
    try {
      PanelOfNormals p(b.path);
      FAIL() << b.path;
    } catch (const std::invalid_argument& e) {
      // The whole message is compared, so the path and the reason both have to be in it.
      EXPECT_EQ(std::string(e.what()), "Failed to open Panel of Normals input file. " + b.path + ": " + b.why);
    }
  }
}

}  // namespace
