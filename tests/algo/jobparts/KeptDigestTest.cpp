// The digest of a large file read whole, kept for the next run on that
// file: taken while the file is as it was, written beside it or in the
// user's cache folder, and never in the way of a run.

#include "algo/jobparts/KeptDigest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "algo/jobparts/FileIdentity.h"
#include "support/TestUtil.h"

namespace {

struct stat statOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// $XDG_CACHE_HOME set to a folder for the scope.
class CacheHome {
 public:
  explicit CacheHome(const std::string& folder) {
    const char* was = getenv("XDG_CACHE_HOME");
    had_ = was != nullptr;
    if (had_) was_ = was;
    setenv("XDG_CACHE_HOME", folder.c_str(), 1);
  }
  ~CacheHome() {
    if (had_)
      setenv("XDG_CACHE_HOME", was_.c_str(), 1);
    else
      unsetenv("XDG_CACHE_HOME");
  }

 private:
  bool had_ = false;
  std::string was_;
};

const std::string kContent = "all:" + std::string(32, 'a');

// A digest kept beside its file is taken while the file is as it was;
// another state of the file, a line that does not read or one of another
// kind is no digest. Where nothing can be written beside the file, it is
// kept in the user's cache folder.
TEST(KeptDigest, IsTakenWhileItsFileIsAsItWas) {
  testutil::TempDir dir;
  CacheHome home(dir.file("cache"));
  const std::string file = dir.file("ref.fa");
  testutil::writeFile(file, ">c1\nACGT\n");
  const struct stat st = statOf(file);
  keepDigest(file, st, kContent);
  EXPECT_EQ(keptDigest(file, st), kContent);
  const std::string line = testutil::readFile(file + ".digest");

  struct stat grown = st, touched = st, moved = st;
  grown.st_size += 1;
  touched.st_ctim.tv_nsec = (touched.st_ctim.tv_nsec + 1) % 1000000000;
  moved.st_ino += 1;
  for (const struct stat* other : {&grown, &touched, &moved}) EXPECT_EQ(keptDigest(file, *other), "");

  const std::string state = line.substr(0, line.find("content="));
  const struct {
    const char* what;
    std::string line;
  } damaged[] = {
      {"cut", line.substr(0, line.size() - 5)},
      {"of another kind", state + "content=records:" + std::string(32, 'a') + "\n"},
      {"no digest", state + "content=all:xyz\n"},
      {"empty", ""},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.what);
    testutil::writeFile(file + ".digest", d.line);
    EXPECT_EQ(keptDigest(file, st), "");
  }

  // Beside the file, a folder of that name: the user's folder takes it.
  ASSERT_EQ(unlink((file + ".digest").c_str()), 0);
  ASSERT_EQ(mkdir((file + ".digest").c_str(), 0755), 0);
  keepDigest(file, st, kContent);
  EXPECT_EQ(keptDigest(file, st), kContent);
  EXPECT_EQ(testutil::readFile(dir.file("cache") + "/driver/digests/" + std::to_string(st.st_dev) + "-" +
                               std::to_string(st.st_ino) + ".digest"),
            line);
}

// A large file's identity takes the digest kept for it, and keeps one once
// the file has stood for a while; a small file's is made each time.
TEST(KeptDigest, AnIdentityReadsALargeFileOnce) {
  testutil::TempDir dir;
  CacheHome home(dir.file("cache"));
  const std::string large = dir.file("large.fa"), small = dir.file("small.fa"), settled = dir.file("settled.fa");
  for (const std::string& path : {large, settled}) {
    testutil::writeFile(path, ">c1\n");
    ASSERT_EQ(truncate(path.c_str(), kKeptDigestBytes), 0);
  }
  testutil::writeFile(small, ">c1\nACGT\n");
  keepDigest(large, statOf(large), kContent);
  keepDigest(small, statOf(small), kContent);
  EXPECT_EQ(fileIdentity(large).content, kContent);
  EXPECT_NE(fileIdentity(small).content, kContent);

  // A file changed seconds before may change again within its times' tick:
  // its digest is kept once it has stood.
  const FileIdentity fresh = fileIdentity(settled);
  EXPECT_NE(access((settled + ".digest").c_str(), F_OK), 0);
  sleep(4);
  EXPECT_EQ(fileIdentity(settled).content, fresh.content);
  const std::string line = testutil::readFile(settled + ".digest");
  EXPECT_NE(line.find("content=" + fresh.content + "\n"), std::string::npos) << line;
}

}  // namespace
