#include "algo/cnv/PendingFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "TestUtil.h"
#include "base/OutputFiles.h"

namespace {

// A run stopped while a result file is written removes the run's files and
// ends without this file's destructor: its temporary name goes with them,
// and the file that was at the path before stays. The run's registry is the
// process's: the run is a child.
TEST(PendingFileTest, AFileBeingWrittenWhenTheRunIsStoppedGoesWithTheRunsFiles) {
  testutil::TempDir dir;
  const std::string path = dir.file("out.seg");
  testutil::writeFile(path, "earlier");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    PendingFile* file = new PendingFile(path, "TNcnv");
    file->write("Sample\tChromosome\n");
    OutputFiles::run().discard();
    _exit(file->opened() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(testutil::runShell("ls -A " + dir.path()).out, "out.seg\n");
  EXPECT_EQ(testutil::readFile(path), "earlier");
}

// A result file that is a pipe, or a link to a device, stays one: the
// reader at the pipe gets the text, and the link is left as it was.
TEST(PendingFileTest, APipeOrADeviceIsWrittenInPlace) {
  testutil::TempDir dir;
  const std::string pipe = dir.file("out.seg"), link = dir.file("out.af.param");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    const std::string text = testutil::readFile(pipe);
    _exit(text == "Sample\tChromosome\n" ? 0 : 4);
  }
  for (const std::string& path : {pipe, link}) {
    PendingFile file(path, "TNcnv");
    ASSERT_TRUE(file.opened()) << path;
    file.write("Sample\tChromosome\n");
    file.commit();
  }
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st;
  ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testutil::runShell("ls -A " + dir.path()).out, "out.af.param\nout.seg\n");
}

}  // namespace
