#include "algo/cnv/PendingFile.h"

#include <gtest/gtest.h>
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

}  // namespace
