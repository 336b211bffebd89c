#include "base/OutputFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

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
    // A writer thread that opens its output only now writes nowhere.
    write(files, out, "late");
  }
  EXPECT_EQ(testutil::readFile(out), "earlier");
  EXPECT_EQ(listing(dir), "out.bam\n");
}

// A temporary file the run keeps outlives a successful run; the others go.
TEST(OutputFiles, AKeptTemporaryStaysAfterSuccess) {
  TempDir dir;
  const std::string kept = dir.file("kept.vcf.gz"), dropped = dir.file("dropped.vcf.gz");
  {
    OutputFiles files;
    for (const std::string& t : {kept, dropped}) {
      testutil::writeFile(t, "work");
      files.addTemporary(t);
    }
    files.keepTemporary(kept);
    files.commit();
    files.discard();
  }
  EXPECT_EQ(listing(dir), "kept.vcf.gz\n");
}

// The id of a process that has ended (its own child, waited for).
pid_t endedProcess() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// A file kept under a marked name loses the mark, so that no later run
// takes it for a leftover; an unmarked one keeps its name.
TEST(OutputFiles, AKeptMarkedTemporaryLosesTheMark) {
  TempDir dir;
  const std::string marked = dir.file("out.vcf.gz_pre" + OutputFiles::temporaryMark() + "_Ab3dE9.vcf.gz");
  const std::string plain = dir.file("plain.txt");
  OutputFiles files;
  for (const std::string& t : {marked, marked + ".tbi", plain}) {
    testutil::writeFile(t, "work");
    files.addTemporary(t);
  }
  EXPECT_EQ(files.keepTemporary(marked), dir.file("out.vcf.gz_pre_Ab3dE9.vcf.gz"));
  EXPECT_EQ(files.keepTemporary(marked + ".tbi"), dir.file("out.vcf.gz_pre_Ab3dE9.vcf.gz.tbi"));
  EXPECT_EQ(files.keepTemporary(plain), plain);
  files.commit();
  files.discard();
  EXPECT_EQ(listing(dir), "out.vcf.gz_pre_Ab3dE9.vcf.gz\nout.vcf.gz_pre_Ab3dE9.vcf.gz.tbi\nplain.txt\n");
}

// What a killed run left beside an output (its files carry the mark of a
// process that has ended) goes when a later run declares that output, with
// one line; a running process's files, other outputs' and the user's stay.
TEST(OutputFiles, AKilledRunsTemporariesGoWhenItsOutputIsWrittenAgain) {
  TempDir dir;
  const std::string dead = std::to_string(endedProcess()), live = std::to_string(getppid());
  // The output's and its index's, a shard's, work files named from the
  // output (with their index and a file made from one of them).
  const std::vector<std::string> stale = {"out.bam.driver-" + dead + "-Ab3dE9.tmp",
                                          "out.bam.bai.driver-" + dead + "-Qw12Er.tmp",
                                          "out.bam_7.driver-" + dead + "_Zx98Yu",
                                          "out.bam_pre.driver-" + dead + "_Ab3dE9.vcf.gz.tbi",
                                          "out.bam_sv.data.data.driver-" + dead + "_Ab3dE9.vcf.gz",
                                          "out.bam_sv.driver-" + dead + "_Ab3dE9.vcf.gz.unsorted"};
  const std::vector<std::string> kept = {"out.bam", "out.bam.driver-" + live + "-Ab3dE9.tmp",
                                         "other.bam.driver-" + dead + "-Ab3dE9.tmp",
                                         "out.bam2.driver-" + dead + "-Ab3dE9.tmp", "out.bam.backup.tmp",
                                         "out.bam_pre_Ab3dE9.vcf.gz"};
  for (const std::string& name : stale) testutil::writeFile(dir.file(name), "");
  for (const std::string& name : kept) testutil::writeFile(dir.file(name), "");
  OutputFiles files;
  testing::internal::CaptureStderr();
  files.declare("Algo", dir.file("out.bam"));
  files.declareIndex("Algo", dir.file("out.bam.bai"), dir.file("out.bam"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Algo: removed 6 temporary files that a run writing " + dir.file("out.bam") +
                     " left when it was killed: " + stale[1] + ", " + stale[0] + ", " + stale[2] + ", " + stale[3] +
                     ", " + stale[4] + ", " + stale[5] + "\n");
  for (const std::string& name : stale) EXPECT_FALSE(exists(dir.file(name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(exists(dir.file(name))) << name;
  // This run's own temporary names carry its mark.
  EXPECT_NE(files.writePath(dir.file("out.bam")).find(OutputFiles::temporaryMark() + "-"), std::string::npos);
  files.discard();
}

// After a failure has discarded the run's files, a worker still running
// makes no new one that would outlive the cleanup.
TEST(OutputFiles, NothingNewIsMadeOnceTheRunHasFailed) {
  TempDir dir;
  OutputFiles files;
  files.discard();
  const std::string late = dir.file("out.vcf_7_abcdef");
  testutil::writeFile(late, "shard");
  EXPECT_FALSE(files.addTemporary(late));
  EXPECT_FALSE(exists(late));
  EXPECT_THROW(files.scratchDirectory(), std::runtime_error);
  EXPECT_EQ(listing(dir), "");
}

// What the fatal-signal handler removes, with calls that need neither locks
// nor memory: every registry's temporary files and the temporary outputs,
// and the run's directories with what is in them; outputs already in place
// and files at output paths before the run stay.
TEST(OutputFiles, TheCrashCleanupRemovesEveryTemporaryName) {
  TempDir dir;
  const std::string earlier = dir.file("earlier.bam"), done = dir.file("done.txt"), out = dir.file("out.vcf");
  testutil::writeFile(earlier, "earlier");
  const std::string jobDir = dir.file("job9");
  ASSERT_EQ(mkdir(jobDir.c_str(), 0755), 0);
  OutputFiles first, second;
  first.declare("Algo", done);
  write(first, done, "complete");
  first.commit();
  second.declare("Algo", earlier);
  second.declare("Algo", out);
  write(second, earlier, "half");
  write(second, out, "half");
  second.addTemporaryDirectory(jobDir);
  const std::string shard = jobDir + "/out.vcf_2_abcdef", other = dir.file("out.vcf_3_ghijkl");
  testutil::writeFile(shard, "shard");
  testutil::writeFile(other, "shard");
  testutil::writeFile(jobDir + "/unregistered", "the run's too");
  second.addTemporary(shard);
  first.addTemporary(other);
  // A name given back is no longer the run's: a later file of that name is
  // left alone.
  const std::string removed = dir.file("gone_1_abcdef");
  testutil::writeFile(removed, "x");
  second.addTemporary(removed);
  second.removeTemporary(removed);
  testutil::writeFile(removed, "someone else's");

  // In a child, as in a dying process: from the first sweep on the process
  // refuses new temporary files.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    OutputFiles::removeForCrash();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(listing(dir), "done.txt\nearlier.bam\ngone_1_abcdef\n");
  EXPECT_EQ(testutil::readFile(earlier), "earlier");
  EXPECT_EQ(testutil::readFile(done), "complete");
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

TEST(OutputFiles, SameFileComparesPlacesHoweverSpelled) {
  TempDir dir;
  testutil::writeFile(dir.file("a.vcf"), "x");
  ASSERT_EQ(symlink(dir.file("a.vcf").c_str(), dir.file("l.vcf").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {dir.file("a.vcf"), dir.path() + "/./a.vcf", true},
      {dir.file("a.vcf"), dir.file("l.vcf"), true},
      {dir.file("new.vcf"), dir.path() + "/sub/../new.vcf", true},
      {dir.file("new.vcf"), dir.file("new.vcf.tbi"), false},
      {dir.file("a.vcf"), dir.file("new.vcf"), false},
      {"-", "-", false},
      {dir.file("none/x"), dir.file("none/x"), true},
      {dir.file("none/x"), dir.path() + "/./none/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " " + c.b);
    EXPECT_EQ(OutputFiles::sameFile(c.a, c.b), c.same);
  }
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

// A process that used the run's registry and exits, a test or a tool as well
// as the driver, leaves no scratch directory; its forked children leave the
// parent's alone.
TEST(OutputFiles, AProcessLeavesNoScratchDirectoryWhenItExits) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("TMPDIR", dir.path().c_str(), 1);
    // This test binary may have used the registry before the fork: the
    // child takes the run over, as a forked driver does.
    OutputFiles::installCleanupHandlers();
    const std::string scratch = OutputFiles::run().scratchDirectory();
    testutil::writeFile(scratch + "/shard_0", "x");
    OutputFiles::run().addTemporary(scratch + "/shard_0");
    if (fork() == 0) std::exit(0);  // a grandchild: not the owner
    wait(nullptr);
    const bool kept = access((scratch + "/shard_0").c_str(), F_OK) == 0;
    if (::write(fds[1], kept ? "k" : "-", 1) != 1) std::_Exit(3);
    std::exit(0);
  }
  close(fds[1]);
  char kept = 0;
  EXPECT_EQ(::read(fds[0], &kept, 1), 1);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(kept, 'k');
  EXPECT_EQ(listing(dir), "");
}

// A run killed outright leaves its scratch folder; the next run of this host
// that makes one removes the folders of processes that no longer run, and
// only those: not a running process's, not another host's, not a name of
// another form, and through a symbolic link nothing at all.
TEST(OutputFiles, AScratchFolderOfAKilledRunGoesWhenTheNextOneIsMade) {
  TempDir tmp, elsewhere;
  // A process id that no longer runs: a child that has exited and been
  // reaped.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child), live = std::to_string(getppid());

  std::string scratch;
  std::string err;
  {
    // The host part as the registry writes it: from a folder it made.
    setenv("TMPDIR", elsewhere.path().c_str(), 1);
    OutputFiles probe;
    scratch = probe.scratchDirectory();
  }
  const std::string name = scratch.substr(scratch.rfind('/') + 1);
  const std::string prefix = "driver-", tail = "-" + std::to_string(getpid()) + "-";
  ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
  const size_t tailAt = name.rfind(tail);
  ASSERT_NE(tailAt, std::string::npos) << name;
  ASSERT_EQ(name.size(), tailAt + tail.size() + 6) << name;
  const std::string host = name.substr(prefix.size(), tailAt - prefix.size());

  const std::string killed = "driver-" + host + "-" + dead + "-aB3dE9";
  const std::string running = "driver-" + host + "-" + live + "-aB3dE9";
  const std::string otherHost = "driver-" + host + "x-" + dead + "-aB3dE9";
  const std::string foreign[] = {"driver_aB3dE9", "driver-" + host + "-" + dead + "-aB3dE9.keep",
                                 "driver-" + host + "-" + dead + "-aB3", "mine-" + host + "-" + dead + "-aB3dE9"};
  for (const std::string& d : {killed, running, otherHost}) ASSERT_EQ(mkdir(tmp.file(d).c_str(), 0700), 0);
  for (const std::string& d : foreign) ASSERT_EQ(mkdir(tmp.file(d).c_str(), 0700), 0);
  testutil::writeFile(tmp.file(killed) + "/sort_0.bin", "x");
  ASSERT_EQ(mkdir((tmp.file(killed) + "/sub").c_str(), 0700), 0);
  testutil::writeFile(tmp.file(killed) + "/sub/evidence.vcf.gz", "x");
  // Links inside the folder and in place of one: what they point to stays.
  testutil::writeFile(elsewhere.file("precious"), "keep");
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (tmp.file(killed) + "/link").c_str()), 0);
  const std::string linked = "driver-" + host + "-" + dead + "-zZ9yY8";
  ASSERT_EQ(symlink(elsewhere.path().c_str(), tmp.file(linked).c_str()), 0);

  setenv("TMPDIR", tmp.path().c_str(), 1);
  {
    OutputFiles files;
    testing::internal::CaptureStderr();
    scratch = files.scratchDirectory();
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(exists(scratch));
  }
  unsetenv("TMPDIR");
  EXPECT_EQ(err, "OutputFiles: removed 1 scratch folder that a run on this host left in " + tmp.path() +
                     " when it was killed: " + killed + "\n");
  EXPECT_FALSE(exists(tmp.file(killed)));
  for (const std::string& d : {running, otherHost, linked}) EXPECT_TRUE(exists(tmp.file(d))) << d;
  for (const std::string& d : foreign) EXPECT_TRUE(exists(tmp.file(d))) << d;
  EXPECT_EQ(testutil::readFile(elsewhere.file("precious")), "keep");
}

// Names made and given back one after another, of every length, reuse the
// crash list's freed nodes; the crash cleanup still removes exactly the
// names alive, whatever node each landed in.
TEST(OutputFiles, TheCrashCleanupFollowsNamesThroughReusedNodes) {
  TempDir dir;
  OutputFiles files;
  std::vector<std::string> alive;
  for (int i = 0; i < 400; ++i) {
    const std::string path = dir.file(std::string(size_t(1 + (i * 37) % 200), 'a' + char(i % 26)) + std::to_string(i));
    testutil::writeFile(path, "x");
    ASSERT_TRUE(files.addTemporary(path));
    if (i % 7 == 0) {
      alive.push_back(path);
    } else {
      ASSERT_EQ(files.removeTemporary(path), 0);
      testutil::writeFile(path, "someone else's");
    }
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    OutputFiles::removeForCrash();
    _exit(0);
  }
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  for (const std::string& path : alive) EXPECT_FALSE(exists(path)) << path;
  EXPECT_EQ(testutil::runShell("ls " + dir.path() + " | wc -l").out, std::to_string(400 - alive.size()) + "\n");
}

}  // namespace
