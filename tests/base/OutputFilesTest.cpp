#include "base/OutputFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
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

// An output whose writer ends without a result keeps the file from before
// the run, or stays absent, while the run's other outputs take their place.
TEST(OutputFiles, AnOutputLeftWithoutResultKeepsTheEarlierFile) {
  TempDir dir;
  const std::string out = dir.file("c.txt"), fresh = dir.file("fresh.txt"), other = dir.file("other.txt");
  testutil::writeFile(out, "earlier");
  OutputFiles files;
  for (const std::string& path : {out, fresh, other}) {
    files.declare("Algo", path);
    write(files, path, "header only");
  }
  files.keepEarlier(out);
  files.keepEarlier(fresh);
  files.commit();
  EXPECT_EQ(testutil::readFile(out), "earlier");
  EXPECT_EQ(testutil::readFile(other), "header only");
  EXPECT_EQ(listing(dir), "c.txt\nother.txt\n");
}

TEST(OutputFiles, DiscardLeavesTheEarlierFilesAndRemovesTheRunsOwn) {
  TempDir dir;
  const std::string out = dir.file("out.bam"), fresh = dir.file("fresh.vcf"), index = out + ".bai";
  testutil::writeFile(out, "earlier");
  testutil::writeFile(index, "earlier index");
  const std::string jobDir = dir.file("job1");
  {
    OutputFiles files;
    files.declare("Algo", out);
    files.declareIndex("Algo", index, out);
    files.declare("Algo", fresh);
    ASSERT_EQ(files.makeRunDirectory(jobDir), 0);
    write(files, out, "half");
    write(files, fresh, "half");
    const std::string shard = dir.file("out.bam_3_abcdef");
    testutil::writeFile(shard, "shard");
    files.addTemporary(shard);
    testutil::writeFile(jobDir + "/left", "by someone");
    files.discard();
    // A writer thread that opens its output only now writes nowhere, and a
    // commit that comes late (the main thread ending as the signal's
    // cleanup ran) fails rather than report outputs that are gone.
    // So does one that removes an earlier index of its output's name.
    write(files, out, "late");
    EXPECT_EQ(files.remove(index), 0);
    EXPECT_THROW(files.commit(), std::runtime_error);
  }
  EXPECT_EQ(testutil::readFile(out), "earlier");
  EXPECT_EQ(testutil::readFile(index), "earlier index");
  EXPECT_EQ(listing(dir), "out.bam\nout.bam.bai\n");
}

// A writer that comes once the run's files are gone (a thread still
// running as the cleanup of a stop signal, of another thread's failure or
// of a fatal signal ends) is refused, ECANCELED, and makes nothing: not its
// declared output, not an index beside one of the run's temporary files,
// not a file in the scratch folder nor one of a unique name. What a writer
// opened before the cleanup went with it. Each run is a child: a fatal
// signal's cleanup is the process's.
TEST(OutputFiles, AWriterThatComesAfterTheCleanupMakesNoFile) {
  for (const bool fatal : {false, true}) {
    SCOPED_TRACE(fatal ? "removeForCrash" : "discard");
    TempDir dir, scratchBase;
    const std::string out = dir.file("out.vcf.gz");
    testutil::writeFile(out, "earlier");
    const int status = testutil::statusInChild([&] {
      setenv("TMPDIR", scratchBase.path().c_str(), 1);
      // Never destroyed: after a fatal signal's cleanup the process only ends.
      OutputFiles& files = *new OutputFiles;
      files.declare("Algo", out);
      const std::string scratch = files.scratchDirectory();
      const std::string work = dir.file("out.vcf.gz_sv" + OutputFiles::temporaryMark() + "_Ab3dE9.vcf.gz");
      const int early = files.openToWrite(work, O_WRONLY | O_CREAT | O_EXCL);
      if (early < 0 || !files.addTemporary(work) || !files.addTemporary(work + ".tbi"))
        throw std::runtime_error("no work file");
      close(early);
      if (fatal)
        OutputFiles::removeForCrash();
      else
        files.discard();
      auto refused = [](bool opened) {
        if (opened || errno != ECANCELED) throw std::runtime_error("a late writer opened a file");
      };
      refused(files.openToWrite(out, O_WRONLY | O_CREAT | O_TRUNC) >= 0);
      refused(files.openToWrite(work + ".tbi", O_WRONLY | O_CREAT | O_TRUNC) >= 0);
      refused(files.openToWrite(work, O_WRONLY | O_CREAT | O_TRUNC) >= 0);
      refused(files.fopenToWrite(scratch + "/chunk_0", "w") != nullptr);
      std::string unique = dir.file("out.vcf.gz.debug_XXXXXX");
      refused(files.makeUnique(&unique[0], 0) >= 0);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(listing(dir), "out.vcf.gz\n");
    EXPECT_EQ(testutil::readFile(out), "earlier");
    EXPECT_EQ(listing(scratchBase), "");
  }
}

// An exclusive open (a name of the run's own, which another user may
// guess) makes a new file or fails, whatever is there: a FIFO is not
// opened (it would wait for a reader, or feed another's), nor the device a
// link leads to (the writes would go there, and the link take the
// output's place).
TEST(OutputFiles, AnExclusiveOpenTakesNothingThatIsThere) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/null", dir.file("null").c_str()), 0);
  OutputFiles files;
  for (const char* name : {"fifo", "null"}) {
    SCOPED_TRACE(name);
    // Without waiting for a reader, should the FIFO be opened.
    const int fd = files.openToWrite(dir.file(name), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK);
    const int err = errno;
    if (fd >= 0) close(fd);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, EEXIST);
  }
}

// A run that fails because it has no descriptor left (the limit on open
// files met, with its files still open) removes its folders all the same:
// the temporary directory's and the scratch folder, each with its lock
// file and what else the run left there, where reading a folder takes a
// descriptor. Each run is a child, whose limit is its own.
TEST(OutputFiles, AFailedRunWithNoDescriptorLeftRemovesItsFolders) {
  TempDir dir, scratchBase;
  const std::string jobDir = dir.file("job1");
  const int status = testutil::statusInChild([&] {
    setenv("TMPDIR", scratchBase.path().c_str(), 1);
    OutputFiles files;
    if (files.makeRunDirectory(jobDir) != 0) throw std::runtime_error("no folder");
    const std::string scratch = files.scratchDirectory();
    testutil::writeFile(jobDir + "/left", "a file the run did not register");
    testutil::writeFile(scratch + "/left", "a file the run did not register");
    rlimit limit{256, 256};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &limit);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    if (errno != EMFILE) throw std::runtime_error("the limit was not met");
    files.discard();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(listing(dir), "");
  EXPECT_EQ(listing(scratchBase), "");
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

// The line with which a run declaring output, from "Algo", tells that it
// removed names (at least two) that a killed run left.
std::string removedLine(const std::string& output, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string named;
  for (const std::string& name : names) named += (named.empty() ? "" : ", ") + name;
  return "Algo: removed " + std::to_string(names.size()) + " temporary files that a run writing " + output +
         " left when it was killed: " + named + "\n";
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

// Holds an exclusive lock on path, as a live run holds its files', until
// destroyed.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldLock() { close(fd_); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

// What a killed run left beside an output (its files carry the mark of a
// process that has ended) goes when a later run declares that output, with
// one line; a running process's files, other outputs' and the user's stay,
// and so do the files of an id that runs nowhere here while one of its
// lock files in the folder is held (a live run of another PID namespace).
// The run's own temporary file is not locked: a writer may lock it.
TEST(OutputFiles, AKilledRunsTemporariesGoWhenItsOutputIsWrittenAgain) {
  TempDir dir;
  const std::string dead = std::to_string(endedProcess()), live = std::to_string(getppid());
  const std::string elsewhere = std::to_string(endedProcess());
  // The output's (with its lock file) and its index's, a shard's, work
  // files named from the output (with their index and a file made from one
  // of them).
  const std::vector<std::string> stale = {"out.bam.driver-" + dead + "-Ab3dE9.tmp",
                                          "out.bam.driver-" + dead + "-Ab3dE9.lock",
                                          "out.bam.bai.driver-" + dead + "-Qw12Er.tmp",
                                          "out.bam_7.driver-" + dead + "_Zx98Yu",
                                          "out.bam_pre.driver-" + dead + "_Ab3dE9.vcf.gz.tbi",
                                          "out.bam_sv.data.data.driver-" + dead + "_Ab3dE9.vcf.gz",
                                          "out.bam_sv.driver-" + dead + "_Ab3dE9.vcf.gz.unsorted"};
  const std::vector<std::string> kept = {"out.bam", "out.bam.driver-" + live + "-Ab3dE9.tmp",
                                         "other.bam.driver-" + dead + "-Ab3dE9.tmp",
                                         "out.bam2.driver-" + dead + "-Ab3dE9.tmp", "out.bam.backup.tmp",
                                         "out.bam_pre_Ab3dE9.vcf.gz",
                                         "out.bam.driver-" + elsewhere + "-Cd45Ef.tmp",
                                         "out.bam_3.driver-" + elsewhere + "_Zx98Yu",
                                         "other.vcf.driver-" + elsewhere + "-Gh67Ij.tmp",
                                         "other.vcf.driver-" + elsewhere + "-Gh67Ij.lock"};
  for (const std::string& name : stale) testutil::writeFile(dir.file(name), "");
  for (const std::string& name : kept) testutil::writeFile(dir.file(name), "");
  HeldLock running(dir.file(kept.back()));
  OutputFiles files;
  testing::internal::CaptureStderr();
  files.declare("Algo", dir.file("out.bam"));
  files.declareIndex("Algo", dir.file("out.bam.bai"), dir.file("out.bam"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, removedLine(dir.file("out.bam"), stale));
  for (const std::string& name : stale) EXPECT_FALSE(exists(dir.file(name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(exists(dir.file(name))) << name;
  // This run's own temporary names carry its mark, and its writer may lock
  // the file.
  const std::string temp = files.writePath(dir.file("out.bam"));
  EXPECT_NE(temp.find(OutputFiles::temporaryMark() + "-"), std::string::npos);
  const std::string lock = temp.substr(0, temp.size() - 4) + ".lock";
  EXPECT_TRUE(exists(lock));
  { HeldLock writer(temp); }
  files.discard();
  EXPECT_FALSE(exists(temp));
  EXPECT_FALSE(exists(lock));
}

// A process that runs until destroyed: an id that runs here.
class RunningProcess {
 public:
  RunningProcess() {
    EXPECT_EQ(pipe(fds_), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds_[1]);
      char byte;
      _exit(::read(fds_[0], &byte, 1) < 0 ? 1 : 0);
    }
    close(fds_[0]);
  }
  ~RunningProcess() {
    close(fds_[1]);
    waitpid(pid_, nullptr, 0);
  }
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  int fds_[2];
  pid_t pid_;
};

// Beside an output, an id's lock files decide whether its run lives,
// whatever runs under that id here: a killed run's files go when every one
// of its lock files is free, though its id is now another process's; they
// stay while one of them is held. Only an id without lock files goes by
// whether it runs, and the id 1 and the run's own tell nothing of that:
// their files are another PID namespace's run's (a container's main
// process is 1 in each), such as a thread of a run stopped there made as
// the run ended, and go.
TEST(OutputFiles, AnIdsLockFilesDecideWhetherItsRunLives) {
  TempDir dir;
  RunningProcess first, second, third;
  enum Locks { kNone, kFree, kHeld, kOneHeld };
  const struct Case {
    pid_t id;  // each runs here
    Locks locks;
    bool removed;
  } cases[] = {
      {third.pid(), kFree, true},
      {getppid(), kHeld, false},
      {first.pid(), kOneHeld, false},
      {second.pid(), kNone, false},
      {1, kNone, true},
      {getpid(), kNone, true},
  };
  std::vector<std::string> removed, kept;
  std::vector<std::unique_ptr<HeldLock>> held;
  for (const Case& c : cases) {
    const std::string mark = ".driver-" + std::to_string(c.id);
    // The output's temporary file, a shard's part and, with locks, the
    // output's lock file and another output's pair.
    std::vector<std::string> names = {"out.bam" + mark + "-Ab3dE9.tmp", "out.bam_2" + mark + "_Zx98Yu"};
    if (c.locks != kNone) names.push_back("out.bam" + mark + "-Ab3dE9.lock");
    for (const std::string& name : names) testutil::writeFile(dir.file(name), "");
    std::vector<std::string>& goes = c.removed ? removed : kept;
    goes.insert(goes.end(), names.begin(), names.end());
    if (c.locks == kNone) continue;
    const std::string other = "other.vcf" + mark + "-Gh67Ij";
    testutil::writeFile(dir.file(other + ".tmp"), "");
    testutil::writeFile(dir.file(other + ".lock"), "");
    kept.insert(kept.end(), {other + ".tmp", other + ".lock"});
    if (c.locks == kHeld) held.emplace_back(new HeldLock(dir.file(names.back())));
    if (c.locks == kOneHeld) held.emplace_back(new HeldLock(dir.file(other + ".lock")));
  }
  OutputFiles files;
  testing::internal::CaptureStderr();
  files.declare("Algo", dir.file("out.bam"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, removedLine(dir.file("out.bam"), removed));
  for (const std::string& name : removed) EXPECT_FALSE(exists(dir.file(name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(exists(dir.file(name))) << name;
}

// After a failure or a stop has discarded the run's files, a thread still
// running makes no new one that would outlive the cleanup.
TEST(OutputFiles, NothingNewIsMadeOnceTheRunHasFailed) {
  TempDir dir;
  OutputFiles files;
  files.discard();
  const std::string late = dir.file("out.vcf_7_abcdef");
  testutil::writeFile(late, "shard");
  EXPECT_FALSE(files.addTemporary(late));
  EXPECT_FALSE(exists(late));
  // A maker that must not go on to make it is told so.
  EXPECT_THROW(files.addTemporaryOrFail("Algo", late), std::runtime_error);
  EXPECT_THROW(files.scratchDirectory(), std::runtime_error);
  // An output declared as a stop signal's cleanup runs (the set-up goes on
  // meanwhile) gets no temporary file or lock beside it.
  EXPECT_THROW(files.declare("Algo", dir.file("out.bam")), std::runtime_error);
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
  OutputFiles first, second;
  first.declare("Algo", done);
  write(first, done, "complete");
  first.commit();
  second.declare("Algo", earlier);
  second.declare("Algo", out);
  write(second, earlier, "half");
  write(second, out, "half");
  ASSERT_EQ(second.makeRunDirectory(jobDir), 0);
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
  ASSERT_EQ(link(in.c_str(), dir.file("hard.bam").c_str()), 0);
  OutputFiles files;
  files.addInput(in);
  const std::string dotted = dir.path() + "/./in.bam";
  const std::string spellings[] = {in, dotted, dir.file("link.bam"), dir.file("hard.bam"), in + ".bai"};
  for (const std::string& out : spellings) {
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
  // Named the other way about: the input once the output is declared (by
  // an algorithm earlier on the command line).
  for (const std::string& out : spellings) {
    SCOPED_TRACE("declared first: " + out);
    OutputFiles later;
    later.declare("ReadWriter", out);
    try {
      later.addInput(in);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "ReadWriter: output " + out + " is the same file as the input " +
                                           (out == in + ".bai" ? in + ".bai" : in) + ", which it would overwrite");
    }
  }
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

// One file is one output, however it is named: the same path twice (by one
// algorithm or by two), another spelling, a link to it (one that dangles,
// whose target the output makes, too), an index's name. The second is
// refused naming both, and nothing is made; the same index of the same
// output declared again, and /dev/null (which holds nothing) twice, are not.
TEST(OutputFiles, OneFileIsOneOutputHoweverItIsNamed) {
  TempDir dir;
  const std::string x = dir.file("x.vcf.gz"), link = dir.file("link.vcf.gz"), dotted = dir.path() + "/sub/../x.vcf.gz";
  ASSERT_EQ(symlink("x.vcf.gz", link.c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  struct Declaration {
    std::string owner, path, data;  // data: the output the path indexes, empty for an output
  };
  const std::string tail = ": one file cannot hold both; give each output a name of its own";
  struct Case {
    std::vector<Declaration> before;
    Declaration then;
    std::string refusal;  // empty: declared
  } cases[] = {
      {{{"A", x, ""}}, {"A", x, ""}, "A: output " + x + " is also the output " + x + " of A" + tail},
      {{{"A", x, ""}}, {"B", x, ""}, "B: output " + x + " is also the output " + x + " of A" + tail},
      {{{"A", x, ""}}, {"B", dotted, ""}, "B: output " + dotted + " is also the output " + x + " of A" + tail},
      {{{"A", x, ""}}, {"B", link, ""}, "B: output " + link + " is also the output " + x + " of A" + tail},
      {{{"A", link, ""}}, {"B", x, ""}, "B: output " + x + " is also the output " + link + " of A" + tail},
      {{{"A", x, ""}, {"A", x + ".tbi", x}},
       {"B", x + ".tbi", ""},
       "B: output " + x + ".tbi is also the index " + x + ".tbi of output " + x + " of A" + tail},
      {{{"B", x + ".tbi", ""}, {"A", x, ""}},
       {"A", x + ".tbi", x},
       "A: the index " + x + ".tbi of output " + x + " is also the output " + x + ".tbi of B" + tail},
      {{{"A", x, ""}, {"A", x + ".tbi", x}}, {"A", x + ".tbi", x}, ""},
      {{{"A", "/dev/null", ""}}, {"B", "/dev/null", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.then.owner + " " + c.then.path);
    OutputFiles files;
    auto declare = [&files](const Declaration& d) {
      if (d.data.empty())
        files.declare(d.owner, d.path);
      else
        files.declareIndex(d.owner, d.path, d.data);
    };
    for (const Declaration& d : c.before) declare(d);
    try {
      declare(c.then);
      EXPECT_EQ(c.refusal, "");
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
    files.discard();
    EXPECT_EQ(listing(dir), "link.vcf.gz\nsub\n");
  }
}

// An algorithm built anew with the same output (as tests build them), once
// the one before has ended, takes its output on; while it lives, the output
// is its own.
TEST(OutputFiles, AnOutputIsTakenOnOnceItsOwnerHasEnded) {
  TempDir dir;
  const std::string out = dir.file("out.txt");
  OutputFiles files;
  const int first = files.beginOwner();
  files.declare("A", out);
  EXPECT_THROW(files.declare("A", out), std::invalid_argument);
  files.endOwner(first);
  const int second = files.beginOwner();
  files.declare("A", out);
  EXPECT_THROW(files.declare("B", out), std::invalid_argument);
  files.endOwner(second);
  write(files, out, "new");
  files.commit();
  EXPECT_EQ(testutil::readFile(out), "new");
}

// An output through a link to another folder is the link's target: written
// there, with its index beside it (where a reader of the target looks), and
// an earlier index beside the link, which would describe the file replaced,
// goes. A dangling link makes its target. The links stay.
TEST(OutputFiles, AnOutputThroughALinkIsItsTargetWithItsIndexBesideIt) {
  TempDir dir;
  const std::string other = dir.file("other"), link = dir.file("h.vcf.gz"), dangling = dir.file("d.txt");
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  testutil::writeFile(other + "/real.vcf.gz", "earlier");
  testutil::writeFile(other + "/real.vcf.gz.tbi", "earlier index");
  testutil::writeFile(link + ".tbi", "an index made through the link before");
  ASSERT_EQ(symlink("other/real.vcf.gz", link.c_str()), 0);
  ASSERT_EQ(symlink("other/made.txt", dangling.c_str()), 0);
  OutputFiles files;
  files.declare("A", link);
  files.declareIndex("A", link + ".tbi", link);
  files.declare("A", dangling);
  const std::string index = files.writePath(link + ".tbi");
  EXPECT_EQ(index.rfind(other + "/real.vcf.gz.tbi.", 0), 0u) << index;
  write(files, link, "new");
  write(files, link + ".tbi", "new index");
  write(files, dangling, "made");
  files.commit();
  EXPECT_EQ(testutil::readFile(other + "/real.vcf.gz"), "new");
  EXPECT_EQ(testutil::readFile(other + "/real.vcf.gz.tbi"), "new index");
  EXPECT_EQ(testutil::readFile(other + "/made.txt"), "made");
  EXPECT_EQ(listing(dir), "d.txt\nh.vcf.gz\nother\n");
  EXPECT_EQ(testutil::runShell("ls -A " + other).out, "made.txt\nreal.vcf.gz\nreal.vcf.gz.tbi\n");
  struct stat st;
  for (const std::string& l : {link, dangling}) {
    ASSERT_EQ(lstat(l.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << l;
  }
}

// Standard output or another descriptor open on a file (the shell's ">>",
// named /dev/fd/N or /proc/self/fd/N): the output goes to the descriptor,
// after what the file held, whole at commit; a failed run leaves the file
// as it was, and no index goes anywhere. A pipe is written in place.
TEST(OutputFiles, AnOutputToADescriptorOnAFileGoesThereWholeAtCommit) {
  TempDir dir;
  const std::string log = dir.file("t.txt");
  testutil::writeFile(log, "keep\n");
  std::string expected = "keep\n";
  for (const char* form : {"/dev/fd/", "/proc/self/fd/"}) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(std::string(form) + (fail ? ", failed" : ""));
      const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const std::string path = form + std::to_string(fd);
      {
        OutputFiles files;
        files.declare("A", path);
        files.declareIndex("A", path + ".idx", path);
        write(files, path, "new\n");
        write(files, path + ".idx", "index");
        EXPECT_EQ(testutil::readFile(log), expected);
        if (fail)
          files.discard();
        else
          files.commit();
      }
      close(fd);
      if (!fail) expected += "new\n";
      EXPECT_EQ(testutil::readFile(log), expected);
      EXPECT_FALSE(exists(path + ".idx"));
    }
  }
  EXPECT_EQ(listing(dir), "t.txt\n");

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string path = "/dev/fd/" + std::to_string(ends[1]);
  OutputFiles files;
  files.declare("A", path);
  EXPECT_EQ(files.writePath(path), path);
  write(files, path, "through");
  close(ends[1]);
  char buf[16] = {0};
  EXPECT_EQ(::read(ends[0], buf, sizeof buf - 1), 7);
  EXPECT_STREQ(buf, "through");
  close(ends[0]);
}

// A stream onto a file (a descriptor open on it: ">> t.txt") is gathered
// beside that file, where a killed run leaves its temporary files: they go
// as the stream is declared again, with one line, as where the file is
// named as the output.
TEST(OutputFiles, AKilledRunsTemporariesGoWhenAStreamFeedsTheirFileAgain) {
  TempDir dir;
  const std::string log = dir.file("t.txt"), dead = std::to_string(endedProcess());
  const std::vector<std::string> stale = {"t.txt.driver-" + dead + "-Ab3dE9.tmp",
                                          "t.txt.driver-" + dead + "-Ab3dE9.lock", "t.txt_3.driver-" + dead + "_Zx98Yu"};
  for (const std::string& name : stale) testutil::writeFile(dir.file(name), "");
  testutil::writeFile(log, "keep\n");
  const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string path = "/dev/fd/" + std::to_string(fd);
  {
    OutputFiles files;
    testing::internal::CaptureStderr();
    files.declare("Algo", path);
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(log.c_str(), real));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), removedLine(real, stale));
    write(files, path, "new\n");
    files.commit();
  }
  close(fd);
  EXPECT_EQ(testutil::readFile(log), "keep\nnew\n");
  EXPECT_EQ(listing(dir), "t.txt\n");
}

// What the run names after an output while it works goes beside the file
// the output leads to, named as that file, so that a run declaring the
// output finds it; for a stream, whose folder is no place for it (/dev,
// /proc/self/fd), in the scratch folder. Before, a sorter's chunks for
// /dev/fd/3 were to be made in /dev/fd and failed the run, and those for
// /dev/stdout went into /dev as root.
TEST(OutputFiles, FilesNamedAfterAnOutputGoBesideItsFileOrInTheScratchFolder) {
  TempDir dir, other;
  char real[PATH_MAX];
  ASSERT_TRUE(realpath(other.path().c_str(), real));
  ASSERT_EQ(symlink(other.file("real.vcf").c_str(), dir.file("link.vcf").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  testutil::writeFile(dir.file("t.txt"), "");
  const int fd = open(dir.file("t.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  OutputFiles files;
  const std::string scratch = files.scratchDirectory();
  const struct Case {
    std::string output, stem;
  } cases[] = {
      {dir.file("out.vcf"), dir.file("out.vcf")},
      {dir.file("link.vcf"), std::string(real) + "/real.vcf"},
      {"-", scratch + "/stdout"},
      {"/dev/stdout", scratch + "/stdout"},
      {"/dev/fd/" + std::to_string(fd), scratch + "/" + std::to_string(fd)},
      {"/proc/self/fd/" + std::to_string(fd), scratch + "/" + std::to_string(fd)},
      {"/dev/null", scratch + "/null"},
      {dir.file("fifo"), scratch + "/fifo"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(files.temporaryNamedAfter(c.output, "_tmp_3"), c.stem + "_tmp_3" + OutputFiles::temporaryMark())
        << c.output;
  close(fd);
}

TEST(OutputFiles, UnwritableOutputsAreRefusedAtDeclaration) {
  TempDir dir;
  OutputFiles files;
  EXPECT_THROW(files.declare("A", dir.file("no/such/dir/out.vcf")), std::invalid_argument);
  EXPECT_THROW(files.declare("A", dir.path()), std::invalid_argument);
  // A descriptor not open, or open for reading only.
  const int in = open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  const int closed = dup(in);
  ASSERT_GE(closed, 0);
  close(closed);
  struct Case {
    int fd;
    std::string why;
  } cases[] = {{closed, "is not open"}, {in, "is open for reading only"}};
  for (const Case& c : cases) {
    const std::string n = std::to_string(c.fd), path = "/dev/fd/" + n;
    try {
      files.declare("A", path);
      ADD_FAILURE() << path;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "A: cannot open file " + path + ", descriptor " + n + " " + c.why +
                              ": open it for writing (" + n + ">FILE in the shell), or give the name of a file");
    }
  }
  close(in);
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
// removes the folders whose lock ("run.lock") it can take, and only those:
// not one whose lock is held (a live run, whatever PID namespace it runs
// in and whatever its id means here), not one without the lock file (an
// older build's), not another host's, not a name of another form, and
// through a symbolic link nothing at all. A run's own new folder stays.
TEST(OutputFiles, AScratchFolderOfAKilledRunGoesWhenTheNextOneIsMade) {
  TempDir tmp, elsewhere;
  const std::string dead = std::to_string(endedProcess()), live = std::to_string(getppid());

  std::string scratch;
  std::string err;
  {
    // The host part as the registry writes it: from a folder it made.
    setenv("TMPDIR", elsewhere.path().c_str(), 1);
    OutputFiles probe;
    scratch = probe.scratchDirectory();
    EXPECT_EQ(testutil::runShell("ls -A " + scratch).out, "run.lock\n");
  }
  EXPECT_EQ(listing(elsewhere), "");
  const std::string name = scratch.substr(scratch.rfind('/') + 1);
  const std::string prefix = "driver-", tail = "-" + std::to_string(getpid()) + "-";
  ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
  const size_t tailAt = name.rfind(tail);
  ASSERT_NE(tailAt, std::string::npos) << name;
  ASSERT_EQ(name.size(), tailAt + tail.size() + 6) << name;
  const std::string host = name.substr(prefix.size(), tailAt - prefix.size());

  // Lock free: a killed run's, also when its id is now another process's.
  const std::string killed = "driver-" + host + "-" + dead + "-aB3dE9";
  const std::string reused = "driver-" + host + "-" + live + "-aB3dE9";
  // Lock held: a live run's, though its id runs nowhere here.
  const std::string running = "driver-" + host + "-" + dead + "-cD5fG7";
  const std::string older = "driver-" + host + "-" + dead + "-hJ8kL9";
  const std::string otherHost = "driver-" + host + "x-" + dead + "-aB3dE9";
  const std::string foreign[] = {"driver_aB3dE9", "driver-" + host + "-" + dead + "-aB3dE9.keep",
                                 "driver-" + host + "-" + dead + "-aB3", "mine-" + host + "-" + dead + "-aB3dE9"};
  for (const std::string& d : {killed, reused, running, older, otherHost}) ASSERT_EQ(mkdir(tmp.file(d).c_str(), 0700), 0);
  for (const std::string& d : foreign) ASSERT_EQ(mkdir(tmp.file(d).c_str(), 0700), 0);
  for (const std::string& d : {killed, reused, running, otherHost}) testutil::writeFile(tmp.file(d) + "/run.lock", "");
  for (const std::string& d : foreign) testutil::writeFile(tmp.file(d) + "/run.lock", "");
  testutil::writeFile(tmp.file(killed) + "/sort_0.bin", "x");
  ASSERT_EQ(mkdir((tmp.file(killed) + "/sub").c_str(), 0700), 0);
  testutil::writeFile(tmp.file(killed) + "/sub/evidence.vcf.gz", "x");
  testutil::writeFile(tmp.file(running) + "/sort_0.bin", "x");
  // Links inside the folder and in place of one: what they point to stays.
  testutil::writeFile(elsewhere.file("precious"), "keep");
  testutil::writeFile(elsewhere.file("run.lock"), "");
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (tmp.file(killed) + "/link").c_str()), 0);
  const std::string linked = "driver-" + host + "-" + dead + "-zZ9yY8";
  ASSERT_EQ(symlink(elsewhere.path().c_str(), tmp.file(linked).c_str()), 0);

  setenv("TMPDIR", tmp.path().c_str(), 1);
  {
    HeldLock held(tmp.file(running) + "/run.lock");
    OutputFiles files;
    testing::internal::CaptureStderr();
    scratch = files.scratchDirectory();
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(exists(scratch + "/run.lock"));
  }
  unsetenv("TMPDIR");
  EXPECT_EQ(err, "OutputFiles: removed 2 scratch folders that a run on this host left in " + tmp.path() +
                     " when it was killed: " + std::min(killed, reused) + ", " + std::max(killed, reused) + "\n");
  for (const std::string& d : {killed, reused}) EXPECT_FALSE(exists(tmp.file(d))) << d;
  for (const std::string& d : {running, older, otherHost, linked}) EXPECT_TRUE(exists(tmp.file(d))) << d;
  EXPECT_TRUE(exists(tmp.file(running) + "/sort_0.bin"));
  for (const std::string& d : foreign) EXPECT_TRUE(exists(tmp.file(d))) << d;
  EXPECT_EQ(testutil::readFile(elsewhere.file("precious")), "keep");
  EXPECT_FALSE(exists(scratch));
}

// A run given a temporary directory makes its folder "jobPID" there with a
// lock naming the host; a run killed outright leaves it, and the next run
// given that directory removes the folders whose lock it can take and that
// this host made, with one line: a killed run's of the same id too (a
// container's first process), whose name the new run then takes, and one
// that a run made beside a folder of its id that was there ("jobPID-XXXXXX"),
// and the folders a run of this host was killed making
// ("jobPID-XXXXXX.HOST.tmp"), with their lock file free or none yet. Not
// one whose lock is held, a "jobPID" one without the lock file (an older
// build's), another host's, a name of another form, nor through a link.
// After success what the folder
// still holds (files the user asked to keep) stays, and no later run takes
// it for a leftover; after a failure the folder goes whole. Where a folder
// of the run's name is there still (a live run's of the same id, or what a
// finished one kept), the run makes one of its own beside it and leaves
// that one alone, also when it fails.
TEST(OutputFiles, ATemporaryFolderOfAKilledRunGoesWhenTheNextRunMakesItsOwn) {
  TempDir base, elsewhere;
  const std::string dead = std::to_string(endedProcess()), live = std::to_string(getppid());
  std::string host;
  {
    // The host as the registry writes it: from a folder it made.
    OutputFiles probe;
    const std::string job = elsewhere.file("job" + std::to_string(getpid()));
    ASSERT_EQ(probe.makeRunDirectory(job), 0);
    EXPECT_EQ(testutil::runShell("ls -A " + job).out, "run.lock\n");
    host = testutil::readFile(job + "/run.lock");
    probe.commit();
  }
  EXPECT_EQ(listing(elsewhere), "");
  ASSERT_FALSE(host.empty());

  const std::string own = "job" + std::to_string(getpid());
  const std::string killed = "job" + dead, running = "job" + live, older = "job1" + dead, otherHost = "job2" + dead;
  const std::string beside = "job" + dead + "-Ab3dE9";
  // Folders being made, under a name with the host's in it: one killed
  // before its lock file was in it, one after, a live one's, and another
  // host's.
  const std::string hostName = host.substr(0, host.size() - 1);
  const std::string madeBare = "job" + dead + "-Cd45Ef." + hostName + ".tmp";
  const std::string madeLocked = "job" + dead + "-Gh67Ij." + hostName + ".tmp";
  const std::string making = "job" + live + "-Ij89Kl." + hostName + ".tmp";
  const std::string makingElsewhere = "job" + dead + "-Kl01Mn.x" + hostName + ".tmp";
  const std::string foreign[] = {"jobs", "job12x", "xjob1", "job1234567890", "job12-abcde", "job12-abcdefg",
                                 "job12_abcdef", "job-abcdef", "job12-abcdef.tmp", "jobx-abcdef." + hostName + ".tmp"};
  for (const std::string& d : {own, killed, running, older, otherHost, beside, madeBare, madeLocked, making,
                               makingElsewhere})
    ASSERT_EQ(mkdir(base.file(d).c_str(), 0700), 0);
  for (const std::string& d : foreign) ASSERT_EQ(mkdir(base.file(d).c_str(), 0700), 0);
  for (const std::string& d : {own, killed, running, beside, madeLocked, making})
    testutil::writeFile(base.file(d) + "/run.lock", host);
  for (const std::string& d : foreign) testutil::writeFile(base.file(d) + "/run.lock", host);
  testutil::writeFile(base.file(otherHost) + "/run.lock", "x" + host);
  for (const std::string& d : {own, killed, running}) testutil::writeFile(base.file(d) + "/sort_0.bin", "x");
  ASSERT_EQ(mkdir((base.file(killed) + "/sub").c_str(), 0700), 0);
  testutil::writeFile(base.file(killed) + "/sub/evidence.vcf.gz", "x");
  testutil::writeFile(elsewhere.file("precious"), "keep");
  testutil::writeFile(elsewhere.file("run.lock"), host);
  const std::string linked = "job3" + dead;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), base.file(linked).c_str()), 0);

  std::string err;
  HeldLock held(base.file(running) + "/run.lock"), heldMaking(base.file(making) + "/run.lock");
  {
    OutputFiles files;
    testing::internal::CaptureStderr();
    EXPECT_EQ(files.makeRunDirectory(base.file(own)), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testutil::runShell("ls -A " + base.file(own)).out, "run.lock\n");
    EXPECT_EQ(testutil::readFile(base.file(own) + "/run.lock"), host);
    // The run fails: its folder goes whole.
    testutil::writeFile(base.file(own) + "/part_1", "x");
  }
  std::set<std::string> gone{own, killed, beside, madeBare, madeLocked};
  std::string named;
  for (const std::string& d : gone) named += (named.empty() ? "" : ", ") + d;
  EXPECT_EQ(err, "OutputFiles: removed 5 temporary folders that a run on this host left in " + base.path() +
                     " when it was killed: " + named + "\n");
  for (const std::string& d : gone) EXPECT_FALSE(exists(base.file(d))) << d;
  for (const std::string& d : {running, older, otherHost, linked, making, makingElsewhere})
    EXPECT_TRUE(exists(base.file(d))) << d;
  EXPECT_TRUE(exists(base.file(running) + "/sort_0.bin"));
  for (const std::string& d : foreign) EXPECT_TRUE(exists(base.file(d) + "/run.lock")) << d;
  EXPECT_EQ(testutil::readFile(elsewhere.file("precious")), "keep");

  // A run that succeeds leaves what it kept, unlocked; the next one keeps it.
  {
    OutputFiles files;
    EXPECT_EQ(files.makeRunDirectory(base.file(own)), 0);
    testutil::writeFile(base.file(own) + "/kept.vcf.gz", "x");
    files.commit();
  }
  EXPECT_EQ(testutil::runShell("ls -A " + base.file(own)).out, "kept.vcf.gz\n");
  {
    OutputFiles files;
    testing::internal::CaptureStderr();
    EXPECT_EQ(files.makeRunDirectory(base.file("job4" + dead)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    files.commit();
  }
  EXPECT_TRUE(exists(base.file(own) + "/kept.vcf.gz"));
  EXPECT_FALSE(exists(base.file("job4" + dead)));
  // A folder there already is not the run's: what a finished run kept, and
  // a live run's.
  for (const std::string& taken : {own, running}) {
    SCOPED_TRACE(taken);
    const std::string before = testutil::runShell("ls -A " + base.file(taken)).out;
    std::string made;
    {
      OutputFiles files;
      EXPECT_EQ(files.makeRunDirectory(base.file(taken)), 0);
      made = files.runDirectory();
      EXPECT_EQ(made.substr(0, made.size() - 6), base.file(taken) + "-");
      EXPECT_EQ(testutil::runShell("ls -A " + made).out, "run.lock\n");
      testutil::writeFile(made + "/part_1", "x");
    }
    EXPECT_FALSE(exists(made));
    EXPECT_EQ(testutil::runShell("ls -A " + base.file(taken)).out, before);
  }
}

// Starts body in a new PID namespace as the process of id `id` there (1 or
// 2), its standard error going to errPath; returns the id of the process
// started here, whose exit status is body's (kNoNamespace when the machine
// makes no PID namespace for this user).
const int kNoNamespace = 99;
const char kNoNamespaceText[] = "this machine makes no PID namespace for this user, as root or in a user namespace";
pid_t startInPidNamespace(int id, const std::string& errPath, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child != 0) return child;
  if (!testutil::enterNewPidNamespace()) _exit(kNoNamespace);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0 || dup2(err, 2) < 0) _exit(3);
  // Ends this process as the one it waited for ended.
  auto follow = [](pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) _exit(3);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  };
  const pid_t first = fork();  // id 1 in the new namespace
  if (first != 0) follow(first);
  if (id == 1) _exit(body());
  const pid_t second = fork();
  if (second != 0) follow(second);
  _exit(body());
}

int waitFor(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two runs on one host with one $TMPDIR and one output folder, each in a
// PID namespace of its own (containers sharing a scratch mount): the second
// leaves the first one's scratch folder and temporaries alone while it
// runs, though the first one's id runs nowhere in its namespace; a third
// removes them once the first has been killed.
TEST(OutputFiles, ARunInAnotherPidNamespaceKeepsItsFilesUntilKilled) {
  TempDir tmp, out, logs;
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const std::string output = out.file("calls.vcf");
  // The live run, id 2 in its namespace: it tells its scratch folder, waits,
  // tells whether its files are all still there, and is killed.
  const pid_t live = startInPidNamespace(2, logs.file("live"), [&] {
    close(ready[0]);
    close(go[1]);
    setenv("TMPDIR", tmp.path().c_str(), 1);
    OutputFiles files;
    const std::string scratch = files.scratchDirectory();
    files.declare("Algo", output);
    const std::string part = output + "_3" + OutputFiles::temporaryMark() + "_Ab3dE9";
    const std::vector<std::string> mine = {scratch + "/sort_0.bin", part, files.writePath(output)};
    testutil::writeFile(mine[0], "x");
    testutil::writeFile(part, "x");
    const std::string told = scratch + "\n";
    if (::write(ready[1], told.data(), told.size()) != ssize_t(told.size())) return 3;
    char byte;
    if (::read(go[0], &byte, 1) != 1) return 3;
    bool all = true;
    for (const std::string& path : mine) all = all && exists(path);
    if (::write(ready[1], all ? "k" : "-", 1) != 1) return 3;
    raise(SIGKILL);
    return 3;
  });
  ASSERT_GT(live, 0);
  close(ready[1]);
  close(go[0]);
  std::string told;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') told += c;
  if (told.empty()) {
    close(ready[0]);
    close(go[1]);
    const int status = waitFor(live);
    if (status == kNoNamespace) GTEST_SKIP() << kNoNamespaceText;
    FAIL() << "the first run ended with status " << status << ": " << testutil::readFile(logs.file("live"));
  }
  const std::string scratch = told;

  // A run as id 1 of another namespace: there, id 2 runs nowhere.
  auto sweeper = [&](const char* log) {
    return startInPidNamespace(1, logs.file(log), [&] {
      setenv("TMPDIR", tmp.path().c_str(), 1);
      OutputFiles files;
      files.scratchDirectory();
      files.declare("Algo", output);
      return 0;
    });
  };
  EXPECT_EQ(waitFor(sweeper("second")), 0);
  EXPECT_EQ(testutil::readFile(logs.file("second")), "");
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  char kept = 0;
  EXPECT_EQ(::read(ready[0], &kept, 1), 1);
  EXPECT_EQ(kept, 'k') << "the first run lost files while it ran";
  close(ready[0]);
  close(go[1]);
  waitFor(live);
  EXPECT_TRUE(exists(scratch));

  EXPECT_EQ(waitFor(sweeper("third")), 0);
  const std::string err = testutil::readFile(logs.file("third"));
  EXPECT_NE(err.find("OutputFiles: removed 1 scratch folder that a run on this host left in " + tmp.path() +
                     " when it was killed: " + scratch.substr(scratch.rfind('/') + 1) + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Algo: removed 3 temporary files that a run writing " + output + " left when it was killed: "),
            std::string::npos)
      << err;
  EXPECT_EQ(listing(tmp), "");
  EXPECT_EQ(listing(out), "");
}

// A run that is the first process of its PID namespace (a container's main
// process) removes what a killed one that was the first of its own left,
// though both carry the id 1; its own files, made under that id too, stay.
TEST(OutputFiles, TheFirstProcessOfANamespaceRemovesWhatAKilledFirstOneLeft) {
  TempDir out, logs;
  const std::string output = out.file("calls.vcf");
  const std::vector<std::string> left = {"calls.vcf.driver-1-Ab3dE9.lock", "calls.vcf.driver-1-Ab3dE9.tmp",
                                         "calls.vcf_3.driver-1_Zx98Yu"};
  for (const std::string& name : left) testutil::writeFile(out.file(name), "");
  const pid_t run = startInPidNamespace(1, logs.file("run"), [&] {
    OutputFiles files;
    // Its own file named after the output, before the output is declared.
    files.declare("Algo", output + ".idx");
    const std::string mine = files.writePath(output + ".idx");
    files.declare("Algo", output);
    const bool kept = exists(mine) && exists(mine.substr(0, mine.size() - 4) + ".lock");
    return kept ? 0 : 4;
  });
  ASSERT_GT(run, 0);
  const int status = waitFor(run);
  if (status == kNoNamespace) GTEST_SKIP() << kNoNamespaceText;
  EXPECT_EQ(status, 0) << "the run lost its own files";
  EXPECT_EQ(testutil::readFile(logs.file("run")), removedLine(output, left));
  EXPECT_EQ(listing(out), "");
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
