#include "base/SameFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/OutputFiles.h"
#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

// Each path of a list against the ones before it: the first earlier path
// naming its file, however either is spelled, as OutputFiles::sameFile
// tells two paths apart; "-" and "" name none.
TEST(SameFiles, FindsThePathsOfAFileGivenBefore) {
  TempDir dir;
  testutil::writeFile(dir.file("a"), "x");
  testutil::writeFile(dir.file("b"), "x");  // the same bytes, another file
  ASSERT_EQ(link(dir.file("a").c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("a").c_str(), dir.file("soft").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  struct Case {
    std::string path;
    int64_t first;  // the index of the earlier path, or -1
  } cases[] = {
      {dir.file("a"), -1},
      {dir.file("b"), -1},
      {dir.path() + "/./a", 0},
      {dir.file("hard"), 0},
      {dir.file("soft"), 0},
      {dir.path() + "/sub/../b", 1},
      {dir.file("new"), -1},
      {dir.path() + "/sub/../new", 6},
      {dir.file("none/x"), -1},
      {dir.file("none/x"), 8},
      {dir.path() + "/./none/x", -1},
      {"-", -1},
      {"-", -1},
      {"", -1},
      {dir.file("a"), 0},
  };
  SameFiles seen;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    EXPECT_EQ(seen.add(c.path), c.first);
    if (c.first >= 0) {
      EXPECT_TRUE(OutputFiles::sameFile(cases[c.first].path, c.path));
    }
  }
}

}  // namespace
