#include "base/OutputFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

std::string listing(const TempDir& dir) {
  testutil::CommandResult r = testutil::runShell("ls -A " + dir.path());
  return r.out;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// What a writer does: open the name OutputFiles gives and write.
void write(OutputFiles& files, const std::string& path, const std::string& text) {
  testutil::writeFile(files.writePath(path), text);
}

TEST(OutputFiles, WrittenOutputsTakeTheirPlaceOnlyAtCommit) {
  TempDir dir;
  const std::string out = dir.file("out.txt"), index = dir.file("out.txt.idx"), unused = dir.file("out.txt.tbi");
  testutil::writeFile(out, "earlier");
  testutil::writeFile(unused, "an index of the earlier file");
  OutputFiles files;
  files.declare("Algo", out);
  files.declareIndex("Algo", index, out);
  files.declareIndex("Algo", unused, out);
  write(files, out, "new");
  write(files, index, "index");
  files.remove(unused);  // the writer's index is the other kind
  // Until the commit the run reads its own new bytes, the user the old ones.
  EXPECT_EQ(testutil::readFile(files.readPath(out)), "new");
  EXPECT_EQ(testutil::readFile(out), "earlier");
  EXPECT_FALSE(exists(index));
  files.commit();
  EXPECT_EQ(testutil::readFile(out), "new");
  EXPECT_EQ(testutil::readFile(index), "index");
  EXPECT_EQ(listing(dir), "out.txt\nout.txt.idx\n");
  EXPECT_EQ(files.readPath(out), out);
}

TEST(OutputFiles, DiscardLeavesTheEarlierFilesAndRemovesTheRunsOwn) {
  TempDir dir;
  const std::string out = dir.file("out.bam"), fresh = dir.file("fresh.vcf");
  testutil::writeFile(out, "earlier");
  const std::string jobDir = dir.file("job1");
  ASSERT_EQ(mkdir(jobDir.c_str(), 0755), 0);
  {
    OutputFiles files;
    files.declare("Algo", out);
    files.declare("Algo", fresh);
    files.addTemporaryDirectory(jobDir);
    write(files, out, "half");
    write(files, fresh, "half");
    const std::string shard = dir.file("out.bam_3_abcdef");
    testutil::writeFile(shard, "shard");
    files.addTemporary(shard);
    testutil::writeFile(jobDir + "/left", "by someone");
    files.discard();
  }
  EXPECT_EQ(testutil::readFile(out), "earlier");
  EXPECT_EQ(listing(dir), "out.bam\n");
}

TEST(OutputFiles, AnOutputThatIsAnInputIsRefusedHoweverItIsSpelled) {
  TempDir dir;
  const std::string in = dir.file("in.bam");
  testutil::writeFile(in, "reads");
  testutil::writeFile(in + ".bai", "index");
  ASSERT_EQ(symlink(in.c_str(), dir.file("link.bam").c_str()), 0);
  OutputFiles files;
  files.addInput(in);
  const std::string dotted = dir.path() + "/./in.bam";
  for (const std::string& out : {in, dotted, dir.file("link.bam"), in + ".bai"}) {
    SCOPED_TRACE(out);
    try {
      files.declare("ReadWriter", out);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "ReadWriter: output " + out + " is the same file as the input " +
                                           (out == in + ".bai" ? in + ".bai" : in) + ", which it would overwrite");
    }
  }
  // So is an index that would land on an input, and one output used twice.
  files.declare("A", dir.file("x.bam"));
  EXPECT_THROW(files.declareIndex("A", in + ".bai", dir.file("x.bam")), std::invalid_argument);
  EXPECT_THROW(files.declare("B", dir.path() + "/./x.bam"), std::invalid_argument);
  EXPECT_EQ(testutil::readFile(in), "reads");
}

TEST(OutputFiles, DevicesAreWrittenInPlaceAndTheirIndexesThrownAway) {
  OutputFiles files;
  files.declare("A", "/dev/null");
  files.declareIndex("A", "/dev/null.bai", "/dev/null");
  EXPECT_EQ(files.writePath("/dev/null"), "/dev/null");
  const std::string index = files.writePath("/dev/null.bai");
  EXPECT_EQ(index.rfind(files.scratchDirectory() + "/", 0), 0u) << index;
  files.commit();
  EXPECT_FALSE(exists("/dev/null.bai"));
  EXPECT_FALSE(exists(index));
}

TEST(OutputFiles, ALinkedOutputReplacesItsTarget) {
  TempDir dir;
  const std::string target = dir.file("real.txt"), link = dir.file("link.txt");
  testutil::writeFile(target, "earlier");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  OutputFiles files;
  files.declare("A", link);
  write(files, link, "new");
  files.commit();
  EXPECT_EQ(testutil::readFile(target), "new");
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(OutputFiles, UnwritableOutputsAreRefusedAtDeclaration) {
  TempDir dir;
  OutputFiles files;
  EXPECT_THROW(files.declare("A", dir.file("no/such/dir/out.vcf")), std::invalid_argument);
  EXPECT_THROW(files.declare("A", dir.path()), std::invalid_argument);
  EXPECT_EQ(listing(dir), "");
}

}  // namespace
