/*
 * Checks the text, the warnings and the all-or-nothing placement of the copy-number result files.
 * Synthetic posterior summaries go through writeModelResults, and the files are read back and
 * compared as text. Two failure tests then make the first or the second file impossible to create.
 * The last test runs the writers in child processes and looks at what a commit and a discard leave
 * in the folder.
 */
#include "algo/cnv/ModelResults.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/cnv/Segments.h"
#include "base/OutputFiles.h"

namespace {

// ramp(0.5) gives mode 0.5, bounds 0.4 and 0.6, and deciles 0.50 to 0.58 in steps of 0.01. Only
// the mode and the first decile coincide, so other swapped columns show in the output.
PosteriorSummary ramp(double base) {
  PosteriorSummary s;
  s.mode = base;
  s.lower = base - 0.1;
  s.upper = base + 0.1;
  for (size_t i = 0; i < 9; ++i) s.deciles[i] = base + 0.01 * double(i);
  return s;
}

// A summary without values: the mode, both bounds and the nine deciles are NaN, which the writer
// prints as nan.
PosteriorSummary missing() {
  PosteriorSummary s = ramp(0);
  s.mode = s.lower = s.upper = std::nan("");
  s.deciles.fill(std::nan(""));
  return s;
}

// Standard error of f, captured through a temporary file.
template <class F>
std::string stderrOf(F f, const std::string& path) {
  // Descriptor 2 itself is redirected, so the text is caught however f writes it. This flush keeps
  // earlier buffered text out of the file; the one after f gets its text in before descriptor 2 is
  // put back.
  std::fflush(stderr);
  const int saved = dup(2);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  close(fd);
  f();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return testutil::readFile(path);
}

TEST(ModelResultsTest, WritesTheThreeFiles) {
  testutil::TempDir dir;
  const std::string out = dir.file("out");
  // The second segment has no SNPs and a missing MAF summary. The first still has one, so no MAF
  // column is without a value and no warning is due.
  const std::vector<ModelResultRow> rows = {{"chr1", 999, 5000, 12, 30}, {"chr2", 0, 800, 3, 0}};
  // The first three summaries go to .af.param, the last two to .cr.param. Both files have an
  // OUTLIER_PROBABILITY row, and the values 0.01 and 0.04 tell them apart.
  ModelParameterSummaries params{ramp(1.02), ramp(0.05), ramp(0.01), ramp(0.002), ramp(0.04)};
  const auto write = [&] { writeModelResults(out, "T", rows, {ramp(0.5), ramp(-0.25)}, {ramp(0.3), missing()}, params); };
  const std::string warnings = stderrOf(write, dir.file("err.txt"));
  EXPECT_EQ("", warnings);

  const std::string seg = testutil::readFile(out + ".seg");
  EXPECT_EQ(
      "Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_Lo\t"
      "Segment_Mean_Post_Hi\tSegment_Mean_Post_10\tSegment_Mean_Post_20\tSegment_Mean_Post_30\tSegment_Mean_Post_40\t"
      "Segment_Mean_Post_50\tSegment_Mean_Post_60\tSegment_Mean_Post_70\tSegment_Mean_Post_80\tSegment_Mean_Post_90\t"
      "MAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\tMAF_Post_10\tMAF_Post_20\tMAF_Post_30\tMAF_Post_40\tMAF_Post_50\t"
      "MAF_Post_60\tMAF_Post_70\tMAF_Post_80\tMAF_Post_90\n"
      "T\tchr1\t999\t5000\t12\t30\t0.50000000\t0.40000000\t0.60000000\t0.50000000\t0.51000000\t0.52000000\t"
      "0.53000000\t0.54000000\t0.55000000\t0.56000000\t0.57000000\t0.58000000\t0.30000000\t0.20000000\t0.40000000\t"
      "0.30000000\t0.31000000\t0.32000000\t0.33000000\t0.34000000\t0.35000000\t0.36000000\t0.37000000\t0.38000000\n"
      "T\tchr2\t0\t800\t3\t0\t-0.25000000\t-0.35000000\t-0.15000000\t-0.25000000\t-0.24000000\t-0.23000000\t"
      "-0.22000000\t-0.21000000\t-0.20000000\t-0.19000000\t-0.18000000\t-0.17000000\tnan\tnan\tnan\tnan\tnan\tnan\t"
      "nan\tnan\tnan\tnan\tnan\tnan\n",
      seg);
  const std::string header = "Parameter\tPost_Mode\tPost_Lo\tPost_Hi\tPost_10\tPost_20\tPost_30\tPost_40\tPost_50\t"
                             "Post_60\tPost_70\tPost_80\tPost_90\n";
  const std::string af = testutil::readFile(out + ".af.param");
  // A match at 0 puts the header at the very start, with the first parameter right behind it.
  EXPECT_EQ(0u, af.find(header + "MEAN_BIAS\t1.02000000\t0.92000000\t1.12000000\t1.02000000\t"));
  EXPECT_NE(std::string::npos, af.find("\nBIAS_VARIANCE\t0.05000000\t"));
  EXPECT_NE(std::string::npos, af.find("\nOUTLIER_PROBABILITY\t0.01000000\t"));
  const std::string cr = testutil::readFile(out + ".cr.param");
  EXPECT_EQ(0u, cr.find(header + "VARIANCE\t0.00200000\t"));
  EXPECT_NE(std::string::npos, cr.find("\nOUTLIER_PROBABILITY\t0.04000000\t"));
  for (const std::string* text : {&af, &cr}) {
    size_t lineStart = 0;
    while (lineStart < text->size()) {
      const size_t end = text->find('\n', lineStart);
      // 12 tabs separate 13 columns: the parameter's name and its 12 numbers.
      EXPECT_EQ(12, std::count(text->begin() + long(lineStart), text->begin() + long(end), '\t'));
      lineStart = end + 1;
    }
  }

  // The same input writes the same bytes.
  write();
  EXPECT_EQ(seg, testutil::readFile(out + ".seg"));

  // A column without any value is named in a warning.
  const std::string warned = stderrOf(
      [&] { writeModelResults(out, "T", rows, {ramp(0.5), ramp(-0.25)}, {missing(), missing()}, params); },
      dir.file("err.txt"));
  EXPECT_NE(std::string::npos, warned.find("column MAF_Post_Mode "));
  EXPECT_NE(std::string::npos, warned.find("column MAF_Post_90 "));
  EXPECT_EQ(std::string::npos, warned.find("Segment_Mean"));
}

TEST(ModelResultsTest, NothingIsWrittenWhenAFileCannotBeMade) {
  testutil::TempDir dir;
  // The folder "missing" is not there. The message has to name the final path of the first file,
  // not its temporary name.
  const std::string out = dir.file("missing/out");
  try {
    writeModelResults(out, "T", {}, {}, {}, ModelParameterSummaries());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Failed to open file " + out + ".seg", std::string(e.what()));
  }
}

// The first file is complete when the second cannot be made (its temporary
// name is one character too long for a directory entry, the first's fits):
// neither is left, under its final name or a temporary one.
TEST(ModelResultsTest, ALaterFileThatCannotBeMadeLeavesNone) {
  testutil::TempDir dir;
  // "<base>.seg.driver-<pid>_<n>" fits in 255 characters for n below 10^4;
  // "<base>.af.param.driver-<pid>_<n>" never does.
  const std::string pid = std::to_string(getpid());
  // The 17 is ".seg.driver-" (12 characters), the underscore and up to 4 digits of n.
  // ".af.param.driver-" takes 17 by itself, so the underscore and the first digit already go past
  // 255. The final names are shorter and would both fit.
  const std::string out = dir.file(std::string(255 - 17 - pid.size(), 'o'));
  const std::vector<ModelResultRow> rows = {{"chr1", 0, 100, 2, 1}};
  try {
    writeModelResults(out, "T", rows, {ramp(0.5)}, {ramp(0.3)}, ModelParameterSummaries());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Failed to open file " + out + ".af.param", std::string(e.what()));
  }
  DIR* d = opendir(dir.path().c_str());
  ASSERT_NE(nullptr, d);
  std::vector<std::string> left;
  while (dirent* entry = readdir(d)) {
    // Skips "." and ".."; a file left behind would begin with the 'o' of the base name.
    if (entry->d_name[0] != '.') left.push_back(entry->d_name);
  }
  closedir(d);
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(left.empty()) << left.size() << " files left, the first " << left.front();
}

// The result files of the copy-number callers (CNV's segment file, TNcnv's
// three model files) are outputs of the run: written under their temporary
// names, put in place when the run succeeds, and the files from before a run
// that fails after writing them stay as they were. The run's registry is the
// process's: each run is a child.
TEST(ModelResultsTest, ResultFilesGoInPlaceOnlyWhenTheRunSucceeds) {
  // Segments is given the addresses of these two, so they live outside the lambda and outlast the
  // writer.
  IntervalList::Entry target{"chr1", 1000, 1100, 0, "T0"};
  const double value = 0.5;
  struct Case {
    const char* what;
    std::vector<std::string> suffixes;  // in the order ls lists them
    std::function<void(const std::string& out)> write;
  } cases[] = {
      {"segment file",
       {""},
       [&](const std::string& out) {
         Segments segments({&target}, &value);
         segments.segments().push_back(segments.makeSegment("chr1", 0, 1));
         writeSegmentFile(segments, out, "T", {"chr1"});
       }},
      {"model results",
       {".af.param", ".cr.param", ".seg"},
       [](const std::string& out) {
         writeModelResults(out, "T", {{"chr1", 999, 5000, 12, 30}}, {ramp(0.5)}, {ramp(0.3)}, ModelParameterSummaries());
       }},
  };
  for (const Case& c : cases) {
    for (bool succeeds : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (succeeds ? ", the run succeeds" : ", the run fails"));
      testutil::TempDir dir;
      const std::string out = dir.file("out");
      std::string earlier;
      for (const std::string& suffix : c.suffixes) {
        testutil::writeFile(out + suffix, "earlier");
        earlier += "out" + suffix + "\n";
      }
      // The child works on its own copy of the registry, so one round's declarations do not carry
      // over into the next. Paths are declared before the writer runs, and commit or discard
      // settles the outcome after it.
      const int status = testutil::statusInChild([&] {
        OutputFiles& files = OutputFiles::run();
        for (const std::string& suffix : c.suffixes) files.declare("CNV", out + suffix);
        c.write(out);
        if (succeeds)
          files.commit();
        else
          files.discard();
      });
      EXPECT_EQ(status, 0);
      // The same listing is due for both outcomes: the final names and nothing else, so no
      // temporary file may remain.
      EXPECT_EQ(testutil::folderListing(dir.path()), earlier);
      for (const std::string& suffix : c.suffixes) {
        const std::string text = testutil::readFile(out + suffix);
        // Only old against new matters here, so on success it is enough that the earlier text is
        // gone.
        if (succeeds)
          EXPECT_EQ(text.find("earlier"), std::string::npos) << suffix;
        else
          EXPECT_EQ(text, "earlier") << suffix;
      }
    }
  }
}

}  // namespace
