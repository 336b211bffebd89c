/*
 * Tests writing a pair of pileup files and reading them back: the round trip, paths that cannot be
 * created, writes stopped by a file-size limit, and a table of well-formed and malformed texts.
 * Records hold 0-based positions while the files hold 1-based ones, so expected values differ by
 * one between the two. The normal file is written before the tumour file, and only the normal one
 * starts with a header.
 */
#include "algo/cnv/HetPileup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

// Position 4000000000 is above the int32_t maximum of 2147483647, so passing it through a signed
// 32-bit value would show. Two other sites have a zero count on one side, which is valid as long
// as the other count is not zero.
std::vector<HetPileupRecord> someSites() {
  return {{"chr1", 0, 10, 12}, {"chr1", 12344, 7, 0}, {"chr2", 99, 0, 3}, {"chrX_alt", 4000000000u, 25, 24}};
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> hetPileupListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    // Skipping names that start with a dot drops the "." and ".." entries, which would otherwise
    // add two to each count.
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

TEST(HetPileupTest, WritesBothFilesAndReadsThemBack) {
  testutil::TempDir dir;
  const std::string normal = dir.file("out_normal.het"), tumor = dir.file("out_tumor.het");
  writeHetPileupFiles(normal, someSites(), tumor, {someSites()[0], someSites()[2]}, "TNcnv");
  EXPECT_EQ(
      "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n"
      "chr1\t1\t10\t12\nchr1\t12345\t7\t0\nchr2\t100\t0\t3\nchrX_alt\t4000000001\t25\t24\n",
      testutil::readFile(normal));
  EXPECT_EQ("chr1\t1\t10\t12\nchr2\t100\t0\t3\n", testutil::readFile(tumor));

  for (const std::string& path : {normal, tumor}) {
    const std::vector<HetPileupRecord> back = readHetPileup(path);
    const std::vector<HetPileupRecord> expected =
        path == normal ? someSites() : std::vector<HetPileupRecord>{someSites()[0], someSites()[2]};
    // A fatal assertion, because the loop below indexes both vectors by the size of one.
    ASSERT_EQ(expected.size(), back.size());
    for (size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(expected[i].contig, back[i].contig);
      EXPECT_EQ(expected[i].position, back[i].position);
      EXPECT_EQ(expected[i].refCount, back[i].refCount);
      EXPECT_EQ(expected[i].altCount, back[i].altCount);
    }
  }
  // Nothing but the two files: the temporary names are gone.
  EXPECT_EQ(2u, hetPileupListDir(dir.path()).size());

  // Without sites: a header-only normal file and an empty tumour file.
  writeHetPileupFiles(normal, {}, tumor, {}, "TNcnv");
  EXPECT_EQ("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", testutil::readFile(normal));
  EXPECT_EQ("", testutil::readFile(tumor));
  EXPECT_TRUE(readHetPileup(tumor).empty());
}

TEST(HetPileupTest, UncreatableFilesAreRefused) {
  testutil::TempDir dir;
  const std::string missing = dir.file("no/such/dir/out");
  try {
    writeHetPileupFiles(missing + "_normal.het", {}, dir.file("t.het"), {}, "TNcnv");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ("Failed to create normal pileup output file " + missing + "_normal.het", std::string(e.what()));
  }
  // The normal path fails first, so the tumour file must not have been started.
  EXPECT_FALSE(exists(dir.file("t.het")));
  try {
    writeHetPileupFiles(dir.file("n.het"), someSites(), missing + "_tumor.het", {}, "TNcnv");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ("Failed to create tumor pileup output file " + missing + "_tumor.het", std::string(e.what()));
  }
  // The normal file was complete before the tumour file was tried.
  EXPECT_EQ(5u, readHetPileup(dir.file("n.het")).size() + 1);
}

// A child whose file-size limit stops the writes (SIGXFSZ ignored, so the
// writes fail with EFBIG) is refused with the way on, naming the file; no
// file is left under the final name, nor a temporary one.
TEST(HetPileupTest, FailingWritesAreReportedAndLeaveNoFile) {
  testutil::TempDir dir;
  const std::string normal = dir.file("big_normal.het"), tumor = dir.file("big_tumor.het");
  // Each line takes 16 bytes, so a file would need about 3.2 MB, far beyond the 100000 bytes
  // allowed below.
  std::vector<HetPileupRecord> many(200000, HetPileupRecord{"chr1", 1000, 30, 31});
  int pipeFd[2];
  ASSERT_EQ(0, pipe(pipeFd));
  // The size limit and the signal setting apply to a whole process, and an unprivileged process
  // cannot raise a lowered hard limit again. A child keeps both away from the other tests.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFd[0]);
    // By default this signal kills the process; once it is ignored, the write returns an error
    // that the code can report.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {100000, 100000};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Sent unchanged if nothing is thrown, so the parent's comparison fails with a readable text.
    std::string message = "no error";
    try {
      writeHetPileupFiles(normal, many, tumor, many, "TNcnv");
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    if (write(pipeFd[1], message.data(), message.size()) < 0) _exit(2);
    // _exit ends the child here, without the destructors and exit handlers inherited from the
    // parent and without running on into the remaining tests.
    _exit(0);
  }
  // The parent must close its own write end, or the read loop would never see end of file and
  // would hang.
  close(pipeFd[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = read(pipeFd[0], buf, sizeof buf)) > 0;) message.append(buf, size_t(n));
  close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The raw status is 0 only for a normal exit with code 0, so death by a signal fails here too.
  EXPECT_EQ(0, status);
  // 100000 bytes divided by 1024 is 97.66, which the message gives as 97.
  EXPECT_EQ("Error: File too large: the run could not write " + normal +
                " past 97 kB, the largest file the process "
                "may write (ulimit -f). Have an administrator raise the hard limit (ulimit -Hf, 97 now) to "
                "unlimited, then raise the limit before the run, such as with ulimit -f unlimited",
            message);
  EXPECT_TRUE(hetPileupListDir(dir.path()).empty());
}

TEST(HetPileupTest, ReaderCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // "contig:pos:ref:alt" joined by spaces, or the error's start
  };
  // Long enough to show a reader that cuts lines at a fixed buffer of, say, 1024 bytes.
  const std::string longContig(1200, 'c');
  // Positions drop by one on reading, so 5 becomes 4. "010" must give 9, not the 7 that octal
  // would give, and 4294967296 is 2^32, one more than 32 unsigned bits hold. A doubled tab counts
  // as one separator, and a header line is skipped wherever it stands.
  const Case cases[] = {
      {"header first", "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nchr1\t5\t1\t2\n", "chr1:4:1:2"},
      {"header in the middle", "chr1\t5\t1\t2\nCONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nchr1\t9\t3\t4\n",
       "chr1:4:1:2 chr1:8:3:4"},
      {"comments and extra fields", "#x\nchr1\t5\t1\t2\tmore\n", "chr1:4:1:2"},
      {"double tab", "chr1\t\t100\t3\t4\n", "chr1:99:3:4"},
      {"no final line feed", "chr1\t5\t1\t2", "chr1:4:1:2"},
      {"whole long lines", longContig + "\t7\t1\t1\n", longContig + ":6:1:1"},
      {"leading zeros are decimal", "chr1\t010\t08\t1\n", "chr1:9:8:1"},
      {"a bare line feed", "chr1\t5\t1\t2\n\n", "Ill-formed tumor pileup file. (PATH line 2: fewer than four fields)"},
      {"three fields", "chr1\t5\t1\n", "Ill-formed tumor pileup file. (PATH line 1: fewer than four fields)"},
      {"hexadecimal position", "chr1\t0x10\t1\t2\n", "Ill-formed tumor pileup file. (PATH line 1: position '0x10'"},
      {"position 0", "chr1\t0\t1\t2\n", "Ill-formed tumor pileup file. (PATH line 1: position '0'"},
      {"position too large", "chr1\t4294967296\t1\t2\n", "Ill-formed tumor pileup file. (PATH line 1: position"},
      {"count not a number", "chr1\t5\tx\t2\n", "Ill-formed tumor pileup file. (PATH line 1: counts 'x' and '2'"},
      {"negative count", "chr1\t5\t-1\t2\n", "Ill-formed tumor pileup file. (PATH line 1: counts"},
      {"no reads", "chr1\t5\t0\t0\n", "Ill-formed tumor pileup file. (PATH line 1: a site without reads)"},
  };
  testutil::TempDir dir;
  const std::string path = dir.file("t.het");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::writeFile(path, c.text);
    std::string got;
    try {
      for (const HetPileupRecord& r : readHetPileup(path)) {
        got += (got.empty() ? "" : " ") + r.contig + ":" + std::to_string(r.position) + ":" +
               std::to_string(r.refCount) + ":" + std::to_string(r.altCount);
      }
    } catch (const std::runtime_error& e) {
      got = e.what();
      const size_t at = got.find(path);
      // The temporary directory's path is not known in advance, so the table's messages use PATH
      // in its place.
      if (at != std::string::npos) got.replace(at, path.size(), "PATH");
    }
    // Only as many characters as the expected text has are compared, which lets a case give just
    // the start of an error message.
    EXPECT_EQ(c.expected, got.substr(0, c.expected.size()));
  }
  // A file that cannot be opened raises invalid_argument, which is not a runtime_error, so callers
  // can tell it from ill-formed content.
  try {
    readHetPileup(dir.file("missing.het"));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ("Failed to open tumor pileup file. (" + dir.file("missing.het") + ": No such file or directory)",
              std::string(e.what()));
  }
}

}  // namespace
