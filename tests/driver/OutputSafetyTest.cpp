// What a run leaves behind: an output never destroys an input, a failed or
// interrupted run leaves neither half-written outputs nor temporary files,
// and a file that was at an output path survives a failed run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

std::string sh(const std::string& command) { return testutil::shellOutput(command); }
std::string listing(const std::string& dir) { return testutil::folderListing(dir); }

// Shards keep their parts of the outputs in memory while they are small;
// with this in a run's environment every part that is written goes to a
// file, as a large part would.
const char kSpillEveryPart[] = "DRIVER_SHARD_PART_MEMORY=0";

// driver_test -r ref.fa -i <bam> DRIVER... --algo ReadWriter OUT ALGOS...
std::vector<std::string> readWriter(const std::string& bam, const std::vector<std::string>& driverArgs,
                                    const std::string& out, const std::vector<std::string>& more = {}) {
  std::vector<std::string> argv{testutil::testDriverExe(), "-r", testutil::dataPath("ref.fa"), "-i", bam};
  argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
  argv.insert(argv.end(), {"--algo", "ReadWriter", out});
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// Runs argv through the shell after prefix (environment settings, limits).
CommandResult runAfter(const std::string& prefix, const std::vector<std::string>& argv) {
  std::string command = prefix;
  for (const std::string& a : argv) command += " '" + a + "'";
  return testutil::runShell(command);
}

// Where a started run writes: its standard output to out (-1: /dev/null),
// its standard error to the file errPath (empty: /dev/null).
struct Streams {
  int out = -1;
  std::string errPath;
};

// In a child: runs args with the streams given and no other file open,
// SIGINT and SIGPIPE at their defaults (as a shell starts a command) and
// the environment settings first.
[[noreturn]] void execRun(std::vector<std::string> args, const std::vector<std::string>& environment,
                          const Streams& streams) {
  signal(SIGINT, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
  const int devnull = open("/dev/null", O_RDWR);
  const int err =
      streams.errPath.empty() ? devnull : open(streams.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(devnull, 0);
  dup2(streams.out >= 0 ? streams.out : devnull, 1);
  dup2(err, 2);
  testutil::keepOnlyStandardStreams();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Starts args (see execRun) and returns its process id.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
            const Streams& streams = Streams()) {
  const pid_t pid = fork();
  if (pid == 0) execRun(args, environment, streams);
  return pid;
}

// Starts args (see execRun) as the first process of a new PID namespace,
// as a container's main process is. Returns the id of a process here that
// ends as the run does (status 128 + N for a death by signal N), and sets
// *first to the run's own id here, which a signal from outside (a
// container's stop) goes to; kNoNamespace is that process's status when
// this machine makes no PID namespace for this user.
const int kNoNamespace = 99;
pid_t startAsFirstProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                          const Streams& streams, pid_t* first) {
  int told[2];
  if (pipe(told) != 0) return -1;
  const pid_t outer = fork();
  if (outer == 0) {
    close(told[0]);
    if (!testutil::enterNewPidNamespace()) _exit(kNoNamespace);
    const pid_t run = fork();
    if (run == 0) execRun(args, environment, streams);
    if (run < 0 || ::write(told[1], &run, sizeof run) != ssize_t(sizeof run)) _exit(3);
    int status = 0;
    if (waitpid(run, &status, 0) != run) _exit(3);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  close(told[1]);
  *first = -1;
  if (outer > 0 && ::read(told[0], first, sizeof *first) != ssize_t(sizeof *first)) *first = -1;
  close(told[0]);
  return outer;
}

// Waits, a minute at most, until there holds: a run is under way once its
// shard files wait for the merge. False when it never held.
bool appeared(const std::function<bool()>& there) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (there()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}
// appeared, until the shell command count (it prints a number) counts
// something.
bool appeared(const std::string& count) {
  return appeared([&] { return sh(count + " || true") != "0\n"; });
}

// Kills pid outright (SIGKILL) and waits for it.
void killOutright(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

// Waits for pid: its exit status, or 128 and the signal that ended it.
int statusOf(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The first process of the PID namespace that `unshare -p -f` started as
// pid made: its one child. -1 when none came within a minute.
pid_t firstProcessOf(pid_t pid) {
  const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  for (int i = 0; i < 6000; ++i) {
    std::istringstream in(sh("cat " + children + " 2>/dev/null || true"));
    pid_t child = -1;
    if (in >> child) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Runs that are the first processes of their PID namespaces (containers)
// all have the id 1, so two of them given one --temp_dir want one folder
// "job1" there. The first takes it; the second makes one of its own beside
// it and says so. However the first ends (failing, stopped by TERM or INT,
// killed outright, or done), the second's files stay while it runs, and a
// run given the directory meanwhile removes only a killed run's folder. The
// second then completes, or, killed outright too, leaves a folder that the
// next run removes.
TEST(OutputSafety, FirstProcessesOfNamespacesGivenOneTemporaryDirectoryKeepTheirFilesApart) {
  if (testutil::runShell("unshare -p -f --mount-proc true").status != 0)
    GTEST_SKIP() << "this machine makes no PID namespace for this user (unshare -p -f --mount-proc)";
  std::string unshare = sh("command -v unshare");
  unshare.pop_back();
  const std::string sample = testutil::dataPath("sample.bam");
  struct Case {
    const char* name;
    std::vector<std::string> fault;  // the first run's _Fault options
    int signal;                      // sent to the first run once the second runs
    bool killSecond;                 // once the first is done
  } cases[] = {
      {"the first fails", {"--throw"}, 0, false},
      {"the first is stopped by TERM", {}, SIGTERM, false},
      {"the first is stopped by INT", {}, SIGINT, false},
      {"the first is killed outright", {}, SIGKILL, false},
      {"the first is done, the second killed outright", {}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string temp = dir.file("tmp");
    ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
    // Each waits in its shard 3 until its gate file is made, its later
    // shards' files in its temporary folder; killed when the test ends early.
    struct Runs {
      pid_t first = -1, second = -1;
      ~Runs() {
        for (pid_t pid : {first, second})
          if (pid > 0) killOutright(pid);
      }
    } runs;
    auto start = [&](const std::string& name, std::vector<std::string> more) {
      more.insert(more.begin(), {"--algo", "_Fault", "--wait_for", dir.file(name + ".go")});
      std::vector<std::string> argv = readWriter(sample, {"-t", "2", "--traverse_param", "20000/1000", "--temp_dir",
                                                 temp}, dir.file(name + ".bam"), more);
      argv.insert(argv.begin(), {unshare, "-p", "--kill-child", "--mount-proc"});
      return ::start(argv, {kSpillEveryPart}, {-1, dir.file(name + ".err")});
    };
    auto count = [&](const std::string& files) { return "ls -d " + temp + "/" + files + " 2>/dev/null | wc -l"; };
    runs.first = start("a", c.fault);
    ASSERT_TRUE(appeared(count("job1/a.bam_*"))) << testutil::readFile(dir.file("a.err"));
    // The second sorts too: its chunk files go to its folder as it merges.
    runs.second = start("b", {"--algo", "LocusCollector", "--fun", "score_info", dir.file("b.score.gz")});
    ASSERT_TRUE(appeared(count("job*/b.bam_*")) && appeared(count("job*/b.score.gz_tmp_*")))
        << testutil::readFile(dir.file("b.err"));

    if (c.signal) {
      const pid_t first = firstProcessOf(runs.first);
      ASSERT_GT(first, 0);
      kill(first, c.signal);
    }
    testutil::writeFile(dir.file("a.go"), "");
    const int first = statusOf(runs.first);
    runs.first = -1;
    if (c.fault.empty() && !c.signal)
      EXPECT_EQ(first, 0) << testutil::readFile(dir.file("a.err"));
    else
      EXPECT_NE(first, 0);

    // A run given the directory meanwhile.
    CommandResult r = runAfter(kSpillEveryPart, readWriter(sample, {"--temp_dir", temp}, dir.file("c.bam")));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string swept = "OutputFiles: removed 1 temporary folder that a run on this host left in " + temp +
                              " when it was killed: ";
    if (c.signal == SIGKILL)
      EXPECT_NE(r.err.find(swept + "job1\n"), std::string::npos) << r.err;
    else
      EXPECT_EQ(r.err.find(swept), std::string::npos) << r.err;
    EXPECT_NE(sh(count("job*/b.bam_*")), "0\n") << "the second run lost its files";

    if (c.killSecond) {
      const std::string left = sh("ls -A " + temp);
      const pid_t second = firstProcessOf(runs.second);
      ASSERT_GT(second, 0);
      kill(second, SIGKILL);
      EXPECT_NE(statusOf(runs.second), 0);
      runs.second = -1;
      r = runAfter(kSpillEveryPart, readWriter(sample, {"--temp_dir", temp}, dir.file("c.bam")));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find(swept + left), std::string::npos) << r.err;
    } else {
      testutil::writeFile(dir.file("b.go"), "");
      EXPECT_EQ(statusOf(runs.second), 0) << testutil::readFile(dir.file("b.err"));
      runs.second = -1;
      EXPECT_NE(testutil::readFile(dir.file("b.err")).find("Temporary directory " + temp + "/job1 is another run's; " +
                                                           "this run uses " + temp + "/job1-"),
                std::string::npos);
      EXPECT_EQ(sh("samtools idxstats " + dir.file("b.bam") + " | md5sum"),
                sh("samtools idxstats " + sample + " | md5sum"));
    }
    EXPECT_EQ(listing(temp), "");
  }
}

TEST(OutputSafety, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string in = dir.file("in.bam");
  sh("cp " + testutil::dataPath("sample.bam") + " " + in + " && cp " + testutil::dataPath("sample.bam.bai") + " " +
     in + ".bai && ln -s in.bam " + dir.file("link.bam"));
  const std::string sum = sh("md5sum " + in + " " + in + ".bai");
  const std::string dotted = dir.path() + "/./in.bam";
  struct Case {
    std::string output, input;
  } cases[] = {{in, in}, {dir.file("link.bam"), in}, {dotted, in}, {in + ".bai", in + ".bai"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    CommandResult r = testutil::run(readWriter(in, {}, c.output));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ReadWriter: output " + c.output + " is the same file as the input " + c.input +
                         ", which it would overwrite\n"),
              std::string::npos)
        << r.err;
  }
  // The reference and its index are inputs too, and so are a caller's.
  CommandResult r = testutil::run(readWriter(in, {}, testutil::dataPath("ref.fa.fai")));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is the same file as the input " + testutil::dataPath("ref.fa.fai")), std::string::npos)
      << r.err;
  const std::string vcf = dir.file("known.vcf.gz");
  sh("cp " + testutil::dataPath("truth.vcf.gz") + " " + vcf + " && cp " + testutil::dataPath("truth.vcf.gz.tbi") + " " +
     vcf + ".tbi");
  r = testutil::run({testutil::testDriverExe(), "-r", testutil::dataPath("ref.fa"), "-i", in, "--algo", "_VarCall",
                     "-d", vcf, vcf});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("_VarCall: output " + vcf + " is the same file as the input " + vcf), std::string::npos)
      << r.err;
  // Other algorithms' outputs: duplicate marking's two passes, a metric
  // file, a recalibration table.
  struct AlgoCase {
    std::vector<std::string> algo;
    std::string message;
  } algoCases[] = {
      {{"Dedup", "--score_info", dir.file("none.txt.gz"), in}, "Dedup: output " + in},
      {{"LocusCollector", "--fun", "score_info", in + ".bai"}, "LocusCollector: output " + in + ".bai"},
      {{"QualityYield", in}, "QualityYield: output " + in},
      {{"QualCal", in + ".bai"}, "QualCal: output " + in + ".bai"},
  };
  for (const AlgoCase& c : algoCases) {
    std::vector<std::string> argv{testutil::testDriverExe(), "-r", testutil::dataPath("ref.fa"), "-i", in, "--algo"};
    argv.insert(argv.end(), c.algo.begin(), c.algo.end());
    r = testutil::run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message + " is the same file as the input "), std::string::npos) << r.err;
  }
  EXPECT_EQ(sh("md5sum " + in + " " + in + ".bai"), sum);
  EXPECT_EQ(sh("cat " + vcf + " " + vcf + ".tbi | md5sum"),
            sh("cat " + testutil::dataPath("truth.vcf.gz") + " " + testutil::dataPath("truth.vcf.gz.tbi") + " | md5sum"));
  EXPECT_EQ(listing(dir.path()), "in.bam\nin.bam.bai\nknown.vcf.gz\nknown.vcf.gz.tbi\nlink.bam\n");
}

// Runs that fail in different ways, each with a file already at the output
// path and a temporary directory: afterwards only the earlier file is there.
TEST(OutputSafety, FailedRunsLeaveTheEarlierFileAndNothingElse) {
  TempDir dir;
  const std::string out = dir.file("out.bam"), temp = dir.file("tmp");
  ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
  const std::string bam = testutil::dataPath("sample.bam");
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string message;
  } cases[] = {
      // An algorithm fails after the outputs were opened.
      {readWriter(bam, {"--temp_dir", temp}, out, {"--algo", "_Recorder", "--fail_init", dir.file("rec")}), 255,
       "Recorder: init failed on purpose\n"},
      // Nothing to traverse: an interval past the contig's end.
      {readWriter(bam, {"--temp_dir", temp, "--interval", "NC_016823.1:6000-7000"}, out), 1, "Empty input intervals\n"},
      // A variant caller's output and index, likewise.
      {{testutil::testDriverExe(), "-r", testutil::dataPath("ref.fa"), "-i", bam, "--temp_dir", temp, "--algo",
        "_VarCall", dir.file("calls.vcf.gz"), "--algo", "_Recorder", "--fail_init", dir.file("rec")},
       255,
       "Recorder: init failed on purpose\n"},
      // The output device fills up in the middle of the run: a refusal.
      {readWriter(bam, {"--temp_dir", temp}, "/dev/full", {"--algo", "_Recorder", dir.file("rec")}), 1,
       "Error: No space left on device: the run could not write /dev/full, a device that takes no more. Write the "
       "outputs to a file in a folder with room\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testutil::writeFile(out, "earlier");
    CommandResult r = testutil::run(c.argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(listing(dir.path()), "out.bam\ntmp\n");
    EXPECT_EQ(listing(temp), "");
    EXPECT_EQ(testutil::readFile(out), "earlier");
  }
  // Nothing went next to the device either.
  EXPECT_EQ(sh("ls -A /dev | grep -c '^full.' || true"), "0\n");
}

// A CRAM output whose writes fail says which file and why, wherever it
// fails: its header on a full device, a shard's container going to its part
// file, or the merge into the output. A file-size limit fails the writes
// with EFBIG where a full disk fails them with ENOSPC: both are refusals,
// with the way on.
TEST(OutputSafety, ACramThatCannotBeWrittenNamesTheFileAndTheCause) {
  TempDir dir;
  const std::string out = dir.file("out.cram"), bam = testutil::dataPath("sample.bam");
  // The shell's ulimit sets the hard limit too, which an administrator
  // raises, and then the user the soft one.
  const std::string tooLarge =
      " now) to unlimited, then raise the limit before the run, such as with ulimit -f unlimited";
  struct Case {
    std::string environment;  // shell words before the command
    std::string output, message, cause;  // the line: message ... cause
  } cases[] = {
      {"", "/dev/full", "Error: No space left on device: the run could not write /dev/full, ",
       "a device that takes no more. Write the outputs to a file in a folder with room"},
      {"trap '' XFSZ; ulimit -f 100; DRIVER_SHARD_PART_MEMORY=0", out,
       "Error: File too large: the run could not write " + out + "_", tooLarge},
      {"ulimit -f 100; DRIVER_SHARD_PART_MEMORY=1G", out, "Error: File too large: the run could not write " + out,
       tooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testutil::writeFile(out, "earlier");
    CommandResult r = runAfter(c.environment, readWriter(bam, {"-t", "2"}, c.output, {"--output_format", "cram"}));
    EXPECT_EQ(r.status, 1);
    const size_t at = r.err.find(c.message);
    EXPECT_NE(at, std::string::npos) << r.err;
    if (at != std::string::npos) {
      const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
      EXPECT_EQ(line.substr(line.size() - std::min(line.size(), c.cause.size())), c.cause) << line;
    }
    EXPECT_EQ(listing(dir.path()), "out.cram\n");
    EXPECT_EQ(testutil::readFile(out), "earlier");
  }
}

// Ctrl-C in the middle of a run: the run ends by the signal and removes its
// output, shard and temporary files and its temporary directory.
TEST(OutputSafety, AnInterruptedRunRemovesWhatItWrote) {
  TempDir dir;
  const std::string out = dir.file("out.bam"), temp = dir.file("tmp");
  ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
  testutil::writeFile(out, "earlier");
  // The recorder's first merge sleeps a minute: every later shard of the
  // read writer is written and waits, and the run is surely not over.
  std::vector<std::string> args = readWriter(testutil::dataPath("sample.bam"), {"-t", "2", "--temp_dir", temp,
                                             "--traverse_param", "20000/1000"}, out,
                                             {"--algo", "_Recorder", "--merge_delay_us", "60000000", dir.file("rec")});
  const pid_t pid = start(args, {kSpillEveryPart});
  ASSERT_GE(pid, 0);
  // Shard files waiting in the run's temporary directory: mid-run.
  ASSERT_TRUE(appeared("ls -d " + temp + "/job*/out.bam_* 2>/dev/null | wc -l")) << "no shard file appeared";
  EXPECT_NE(sh("ls -A " + dir.path()), "out.bam\ntmp\n");  // the run's files are there now
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(listing(dir.path()), "out.bam\ntmp\n");
  EXPECT_EQ(listing(temp), "");
  EXPECT_EQ(testutil::readFile(out), "earlier");
}

// A container's stop: TERM (or INT, HUP) to a run that is the first process
// of its PID namespace, which the kernel keeps from every signal it has no
// handler for, so that the run's own handler must end it. The run removes
// what it wrote, says which signal stopped it and ends with status 128 + N;
// the files from before it, a part of the same sharded job among them, are
// as they were.
TEST(OutputSafety, ARunStoppedAsTheFirstProcessOfItsNamespaceSaysSoAndFails) {
  TempDir dir, logs;
  const std::string part = dir.file("part.vcf.gz"), bam = dir.file("out.bam");
  std::vector<std::string> job{testutil::testDriverExe(), "-t", "2", "-r", testutil::dataPath("ref.fa"), "-i",
                               testutil::dataPath("sample.bam"), "--shard", "NC_016833.1:1-110000", "--algo",
                               "_VarCall", part};
  CommandResult earlier = testutil::run(job);
  ASSERT_EQ(earlier.status, 0) << earlier.err;
  testutil::writeFile(bam, "earlier");
  const std::string before = listing(dir.path()), sums = sh("cd " + dir.path() + " && md5sum *");
  // The recorder's merge holds the run a minute.
  job.insert(job.end(), {"--algo", "ReadWriter", bam, "--algo", "_Recorder", "--merge_delay_us", "60000000",
                         logs.file("rec")});
  struct Case {
    int signal;
    std::string name;
  } cases[] = {{SIGTERM, "SIGTERM (Terminated)"}, {SIGINT, "SIGINT (Interrupt)"}, {SIGHUP, "SIGHUP (Hangup)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t first = -1;
    const pid_t outer = startAsFirstProcess(job, {}, {-1, logs.file("err")}, &first);
    ASSERT_GT(outer, 0);
    int status = 0;
    if (first < 0) {
      ASSERT_EQ(waitpid(outer, &status, 0), outer);
      if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace)
        GTEST_SKIP() << "this machine makes no PID namespace for this user, as root or in a user namespace";
      FAIL() << "no run started: " << status;
    }
    // Under way, its handlers set: its outputs' temporary files are there,
    // marked with its id in its namespace, 1.
    ASSERT_TRUE(appeared("ls " + dir.path() + " | grep -c '^part.vcf.gz.driver-1-'")) << "the run made no output";
    kill(first, c.signal);
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.signal) << status;
    const std::string err = testutil::readFile(logs.file("err"));
    EXPECT_NE(err.find("\ndriver: stopped by " + c.name +
                       ": no output of the run was put in place, files from before it are as they were\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(listing(dir.path()), before);
    EXPECT_EQ(sh("cd " + dir.path() + " && md5sum *"), sums);
  }
}

// A TERM or INT that comes while the program starts, before main() has set
// its handlers (here sent by a preloaded library as it is loaded), is not
// lost on the first process of a namespace: it waits for the handlers and
// stops the run, whose earlier output stays.
TEST(OutputSafety, ASignalWhileTheProgramStartsStopsTheFirstProcessOfANamespace) {
  TempDir dir, logs;
  const std::string bam = dir.file("out.bam");
  testutil::writeFile(bam, "earlier");
  const std::vector<std::string> job = readWriter(testutil::dataPath("sample.bam"), {"-t", "2"}, bam);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    pid_t first = -1;
    const pid_t outer = startAsFirstProcess(
        job, {"LD_PRELOAD=" SIGNAL_AT_LOAD_LIB, "DRIVER_TEST_SIGNAL_AT_LOAD=" + std::to_string(sig)},
        {-1, logs.file("err")}, &first);
    ASSERT_GT(outer, 0);
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    if (first < 0 && WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace)
      GTEST_SKIP() << "this machine makes no PID namespace for this user, as root or in a user namespace";
    const std::string err = testutil::readFile(logs.file("err"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status << "\n" << err;
    EXPECT_NE(err.find("driver: stopped by SIG"), std::string::npos) << err;
    EXPECT_EQ(listing(dir.path()), "out.bam\n");
    EXPECT_EQ(testutil::readFile(bam), "earlier");
  }
}

// A reader that has gone away (`driver ... - | head -c 100`): writing to
// standard output fails with EPIPE, which ends the run as any write error
// does, with the writer's message and status 255, never a silent death by
// SIGPIPE that leaves the run's files; the earlier file of another output
// stays as it was. VCF records and a metric table.
TEST(OutputSafety, AStandardOutputItsReaderClosedFailsTheRunAndLeavesNothing) {
  TempDir dir, logs;
  const std::string table = dir.file("qd.txt");
  const std::vector<std::string> algos[] = {{"_VarCall", "-"}, {"MeanQualityByCycle", "-"}};
  for (const std::vector<std::string>& algo : algos) {
    SCOPED_TRACE(algo.front());
    testutil::writeFile(table, "earlier");
    std::vector<std::string> args{testutil::testDriverExe(), "-r", testutil::dataPath("ref.fa"), "-i",
                                  testutil::dataPath("sample.bam"), "--algo"};
    args.insert(args.end(), algo.begin(), algo.end());
    args.insert(args.end(), {"--algo", "QualDistribution", table});
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    close(pipeFds[0]);  // gone before the run writes
    const pid_t pid = start(args, {}, {pipeFds[1], logs.file("err")});
    close(pipeFds[1]);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : std::to_string(status));
    const std::string err = testutil::readFile(logs.file("err"));
    const size_t at = err.find(algo.front() + ": Failed to ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.substr(at, err.find('\n', at) - at).find(strerror(EPIPE)), std::string::npos) << err;
    EXPECT_EQ(listing(dir.path()), "qd.txt\n");
    EXPECT_EQ(testutil::readFile(table), "earlier");
  }
}

// A run that dies mid-way at 8 threads, of a fatal signal or of an
// exception in a worker, removes its outputs' temporary files, the shard
// files waiting for the merge and its temporary directories, whether the
// shard files were in --temp_dir or in the scratch directory under $TMPDIR.
TEST(OutputSafety, ARunThatDiesMidwayLeavesNothing) {
  TempDir dir;
  const std::string out = dir.file("out.bam"), temp = dir.file("tmp"), scratch = dir.file("scratch");
  ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> fault;
    int status;
  } cases[] = {
      {{"--signal", "SEGV"}, 128 + SIGSEGV},
      {{"--signal", "FPE"}, 128 + SIGFPE},
      {{"--signal", "ABRT"}, 128 + SIGABRT},
      {{"--throw"}, 255},
  };
  for (const Case& c : cases) {
    for (bool tempDir : {true, false}) {
      SCOPED_TRACE(c.fault.back() + (tempDir ? " with --temp_dir" : " in $TMPDIR"));
      testutil::writeFile(out, "earlier");
      std::vector<std::string> driverArgs{"-t", "8", "--traverse_param", "10000/1000"};
      if (tempDir) driverArgs.insert(driverArgs.end(), {"--temp_dir", temp});
      std::vector<std::string> more{"--algo", "_VarCall", dir.file("calls.vcf.gz"), "--algo", "LocusCollector",
                                    "--fun", "score_info", dir.file("score.gz"), "--algo", "_Fault"};
      more.insert(more.end(), c.fault.begin(), c.fault.end());
      CommandResult r = runAfter("TMPDIR=" + scratch + " " + kSpillEveryPart,
                                 readWriter(testutil::dataPath("sample.bam"), driverArgs, out, more));
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(listing(dir.path()), "out.bam\nscratch\ntmp\n");
      EXPECT_EQ(listing(temp), "");
      EXPECT_EQ(listing(scratch), "");
      EXPECT_EQ(testutil::readFile(out), "earlier");
    }
  }
}

// A reference that cannot be read where a run reads it, a FASTA file cut
// inside the second contig (its .fai made from the whole file), one with the
// bytes 0xFF and 0x00 written over two of that contig's bases, or a .fai
// whose second line puts its contig one line late, ends the run of every
// algorithm that reads bases with status 1 and the reader's message: no
// partial calls, tables or reads, and the file that was at the output path
// before. With the reference whole, all of them run through in one pass.
TEST(OutputSafety, AReferenceThatCannotBeReadFailsTheRunOfEveryAlgorithm) {
  TempDir refs;
  const std::string fasta = testutil::readFile(testutil::dataPath("ref.fa"));
  const std::string fai = testutil::readFile(testutil::dataPath("ref.fa.fai"));
  // The second .fai line: name, length, offset, bases and bytes per line.
  const size_t second = fai.find('\n') + 1;
  std::vector<std::string> f;
  for (size_t at = second, tab; f.size() < 5; at = tab + 1) {
    tab = fai.find_first_of("\t\n", at);
    f.push_back(fai.substr(at, tab - at));
  }
  const std::string contig = f[0];
  const size_t offset = std::stoul(f[2]), lineBases = std::stoul(f[3]), lineBytes = std::stoul(f[4]);
  ASSERT_EQ(mkdir(refs.file("cut").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(refs.file("stale").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(refs.file("bytes").c_str(), 0755), 0);
  testutil::writeFile(refs.file("cut/ref.fa"), fasta.substr(0, offset + 30 * lineBytes));
  testutil::writeFile(refs.file("cut/ref.fa.fai"), fai);
  testutil::writeFile(refs.file("stale/ref.fa"), fasta);
  std::string nonBases = fasta;
  nonBases.replace(offset + 30 * lineBytes + 5, 2, std::string("\xff\0", 2));
  testutil::writeFile(refs.file("bytes/ref.fa"), nonBases);
  testutil::writeFile(refs.file("bytes/ref.fa.fai"), fai);
  const size_t field = fai.find('\t', fai.find('\t', second) + 1) + 1;
  testutil::writeFile(refs.file("stale/ref.fa.fai"), fai.substr(0, field) + std::to_string(offset + lineBytes) +
                                                         fai.substr(fai.find('\t', field)));

  const std::string sample = "small1";
  // Each algorithm's options and its first output; ~ stands for the output
  // folder.
  const std::vector<std::vector<std::string>> algos = {
      {"Haplotyper", "~/x.vcf.gz"},
      {"Haplotyper", "--emit_mode", "gvcf", "~/x.g.vcf.gz"},
      {"Genotyper", "~/x.vcf.gz"},
      {"Pelidrax", "~/x.vcf.gz"},
      {"TNhaplotyper", "--tumor_sample", sample, "~/x.vcf.gz"},
      {"TNhaplotyper2", "--tumor_sample", sample, "~/x.vcf.gz"},
      {"TNsnv", "--tumor_sample", sample, "~/x.vcf.gz"},
      {"Ondrisk", "--tumor_sample", sample, "~/x.vcf.gz"},
      {"QualCal", "~/x.table"},
      {"WgsMetricsAlgo", "~/x.txt"},
      {"GCBias", "--summary", "~/summary.txt", "~/x.txt"},
      {"CoverageMetrics", "~/x.txt"},
      {"SequenceArtifactMetricsAlgo", "~/x.txt"},
      {"MeanQualityByCycle", "~/x.txt"},
      {"AlignmentStat", "~/x.txt"},
      {"InsertSizeMetricAlgo", "~/x.txt"},
      {"QualityYield", "~/x.txt"},
      {"BaseDistributionByCycle", "~/x.txt"},
      {"QualDistribution", "~/x.txt"},
      {"RNASplitReadsAtJunction", "--ignore_overhang", "~/x.bam"},
      {"ReadWriter", "~/x.cram"},
  };
  // apart: each algorithm's outputs named after its place in the run
  // ("~/3-x.vcf.gz"), as a run may not name one file twice.
  auto argv = [&](const std::string& ref, const std::string& input, const std::string& outDir,
                  const std::vector<std::vector<std::string>>& run, bool apart = false) {
    std::vector<std::string> a{testutil::driverExe(), "-t", "2", "-r", ref, "-i", input, "--interval", contig};
    for (size_t k = 0; k < run.size(); ++k) {
      a.push_back("--algo");
      const std::string folder = outDir + (apart ? "/" + std::to_string(k) + "-" : "/");
      for (const std::string& word : run[k]) a.push_back(word[0] == '~' ? folder + word.substr(2) : word);
    }
    return a;
  };
  TempDir whole;
  CommandResult all = testutil::run(argv(testutil::dataPath("ref.fa"), testutil::dataPath("sample.bam"), whole.path(),
                                         algos, true));
  ASSERT_EQ(all.status, 0) << all.err;

  struct Damage {
    std::string ref, message;
  } damages[] = {
      {refs.file("cut/ref.fa"), "Error: Truncated contig " + contig + " in FASTA file " + refs.file("cut/ref.fa")},
      {refs.file("stale/ref.fa"), "Error: FASTA: Stale or damaged index " + refs.file("stale/ref.fa") + ".fai for " +
                                      refs.file("stale/ref.fa") + ": contig " + contig},
      {refs.file("bytes/ref.fa"), "Error: Damaged contig " + contig + " in FASTA file " + refs.file("bytes/ref.fa") +
                                      ": byte 0xFF at " + contig + ":" + std::to_string(30 * lineBases + 6)},
  };
  std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> runs;
  for (const auto& algo : algos) runs.push_back({testutil::dataPath("sample.bam"), {algo}});
  // Reads decoded from CRAM against the reference.
  runs.push_back({testutil::dataPath("sample.cram"), {{"ReadWriter", "~/x.bam"}}});
  // The runs four at a time, each in a folder of its own with a file at
  // its first output's path.
  struct Job {
    std::string label, message, fix, output;
    std::vector<std::string> words;  // "~" for the folder
  };
  struct Outcome {
    CommandResult result;
    std::string listing, first;
  };
  std::vector<Job> jobs;
  for (const Damage& d : damages)
    for (const auto& run : runs)
      jobs.push_back({d.ref + " " + run.second[0][0] + " " + run.second[0].back(), d.message, "samtools faidx " + d.ref,
                      run.second[0].back().substr(2), argv(d.ref, run.first, "~", run.second)});
  std::vector<Outcome> outcomes(jobs.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < jobs.size();) {
        TempDir out;
        std::vector<std::string> words = jobs[i].words;
        for (std::string& w : words)
          if (w[0] == '~') w = out.path() + w.substr(1);
        testutil::writeFile(out.file(jobs[i].output), "earlier");
        outcomes[i].result = testutil::run(words);
        outcomes[i].listing = testutil::runShell("ls -A " + out.path()).out;
        outcomes[i].first = testutil::readFile(out.file(jobs[i].output));
      }
    });
  for (std::thread& w : workers) w.join();
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].label);
    const Outcome& o = outcomes[i];
    EXPECT_EQ(o.result.status, 1);
    EXPECT_NE(o.result.err.find(jobs[i].message), std::string::npos) << o.result.err;
    EXPECT_NE(o.result.err.find(jobs[i].fix), std::string::npos) << o.result.err;
    EXPECT_EQ(o.listing, jobs[i].output + "\n");
    EXPECT_EQ(o.first, "earlier");
  }
}

// A run that succeeds puts complete outputs in place, replacing earlier
// files, and leaves nothing else.
// A run killed outright removes nothing: its temporary files beside the
// output carry its mark, and the next run writing that output removes them
// and says so in one line; its scratch folder in $TMPDIR carries host and
// process, and the next run removes it and says so too, though that run
// makes no scratch folder of its own.
TEST(OutputSafety, TheNextRunRemovesWhatAKilledOneLeftBesideItsOutput) {
  TempDir dir, elsewhere, scratch;
  const std::string out = dir.file("out.bam");
  const std::string tmpdir = "TMPDIR=" + scratch.path();
  // The variant caller's shard files go to the scratch folder.
  std::vector<std::string> args =
      readWriter(testutil::dataPath("sample.bam"), {"-t", "2", "--traverse_param", "20000/1000"}, out,
                 {"--algo", "_VarCall", elsewhere.file("calls.vcf.gz"), "--algo", "_Recorder", "--merge_delay_us",
                  "60000000", elsewhere.file("rec")});
  const pid_t pid = start(args, {kSpillEveryPart, tmpdir});
  ASSERT_GT(pid, 0);
  // The run is under way once shard files wait for the merge beside the
  // output (there is no temporary directory).
  const std::string mark = ".driver-" + std::to_string(pid);
  ASSERT_TRUE(appeared("ls " + dir.path() + " | grep -c '^out.bam_[0-9]*" + mark + "_'")) << "no shard file appeared";
  killOutright(pid);
  // The output's, its index's and the shards' files, each with the mark.
  std::vector<std::string> left;
  std::istringstream names(sh("ls " + dir.path()));
  for (std::string name; std::getline(names, name);) {
    EXPECT_EQ(0u, name.find("out.bam")) << name;
    EXPECT_NE(std::string::npos, name.find(mark)) << name;
    left.push_back(name);
  }
  ASSERT_GE(left.size(), 3u);
  const std::string folders = listing(scratch.path());
  ASSERT_EQ(folders.find("driver-"), 0u) << folders;
  ASSERT_EQ(std::count(folders.begin(), folders.end(), '\n'), 1) << folders;
  const std::string folder = folders.substr(0, folders.size() - 1);
  EXPECT_NE(folder.find("-" + std::to_string(pid) + "-"), std::string::npos) << folder;
  EXPECT_NE(listing(scratch.path() + "/" + folder), "");

  CommandResult r = runAfter(tmpdir + " " + kSpillEveryPart, readWriter(testutil::dataPath("sample.bam"), {}, out));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("OutputFiles: removed 1 scratch folder that a run on this host left in " + scratch.path() +
                       " when it was killed: " + folder + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(listing(scratch.path()), "");
  const std::string line = "ReadWriter: removed " + std::to_string(left.size()) +
                           " temporary files that a run writing " + out + " left when it was killed: ";
  const size_t at = r.err.find(line);
  ASSERT_NE(std::string::npos, at) << r.err;
  const std::string named = r.err.substr(at, r.err.find('\n', at) - at);
  for (const std::string& name : left) EXPECT_NE(std::string::npos, named.find(name)) << name;
  EXPECT_EQ(listing(dir.path()), "out.bam\nout.bam.bai\n");
}

// A run given a temporary directory and killed outright leaves its folder
// there: "jobPID" with the shard files waiting for the merge, or, killed in
// the instant it makes the folder, the folder under the name it has until
// its lock is in it (before, "jobPID" without its lock, which no run ever
// removed). The next run given that directory removes it and says so, and
// leaves the directory as it found it.
TEST(OutputSafety, TheNextRunRemovesTheTemporaryFolderAKilledOneLeft) {
  for (bool asItIsMade : {false, true}) {
    SCOPED_TRACE(asItIsMade ? "killed as it makes its folder" : "killed while its shard files wait");
    TempDir dir, temp;
    const std::string out = dir.file("out.bam");
    pid_t pid;
    if (asItIsMade) {
      pid = start(readWriter(testutil::dataPath("sample.bam"), {"--temp_dir", temp.path()}, out),
                  {"LD_PRELOAD=" STOP_AT_NAME_LIB, "DRIVER_TEST_KILL_AFTER_MKDIR=job"});
      ASSERT_GT(pid, 0);
      EXPECT_EQ(statusOf(pid), 128 + SIGKILL);
    } else {
      pid = start(readWriter(testutil::dataPath("sample.bam"),
                             {"-t", "2", "--traverse_param", "20000/1000", "--temp_dir", temp.path()}, out,
                             {"--algo", "_Recorder", "--merge_delay_us", "60000000", dir.file("rec")}),
                  {kSpillEveryPart});
      ASSERT_GT(pid, 0);
      ASSERT_TRUE(appeared("ls " + temp.file("job" + std::to_string(pid)) + " 2>/dev/null | grep -c '^out.bam_'"))
          << "no shard file appeared";
      killOutright(pid);
    }
    std::string job = listing(temp.path());
    ASSERT_EQ(std::count(job.begin(), job.end(), '\n'), 1) << job;
    job.pop_back();
    EXPECT_EQ(job.find("job" + std::to_string(pid)), 0u) << job;

    CommandResult r =
        runAfter(kSpillEveryPart, readWriter(testutil::dataPath("sample.bam"), {"--temp_dir", temp.path()}, out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("OutputFiles: removed 1 temporary folder that a run on this host left in " + temp.path() +
                         " when it was killed: " + job + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(listing(temp.path()), "");
  }
}

// A run that keeps a large reference's digest beside it writes the line
// under a name of its own first, then links it into place. Stopped in that
// instant by a stop signal, its cleanup removes that file; killed outright,
// it leaves the file, which carries the run's mark, and the next run on the
// reference removes it and says so (before, both left big.fa.digest.XXXXXX
// for good). A user's own files named after the digest stay.
TEST(OutputSafety, AStopWhileADigestIsKeptLeavesNothingForGood) {
  TempDir dir, out, cache;
  const std::string ref = dir.file("big.fa"), bam = dir.file("e.bam");
  // A digest is kept of a reference of 16 MiB or more.
  std::string fasta = ">z0\n";
  for (int i = 0; i < 280000; ++i) fasta += std::string(60, 'A') + "\n";
  testutil::writeFile(ref, fasta);
  testutil::writeFile(dir.file("e.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:z0\tLN:16800000\n@RG\tID:g\tSM:s\n");
  sh("samtools faidx " + ref + " && samtools view -b -o " + bam + " " + dir.file("e.sam") + " && samtools index " +
     bam + " && rm " + dir.file("e.sam"));
  testutil::writeFile(ref + ".digest.bak", "mine\n");
  testutil::writeFile(ref + ".digest.x1Y2z3", "mine too\n");
  const std::string before = listing(dir.path());
  // Of a file changed seconds before, none is kept.
  sleep(4);
  const std::vector<std::string> run = {testutil::testDriverExe(), "-r", ref, "-i", bam, "--shard", "z0:1-20000",
                                        "--algo", "QualCal", out.file("q.part")};
  const std::string cacheHome = "XDG_CACHE_HOME=" + cache.path();
  auto without = [](std::string names, const std::string& start) {
    const size_t at = names.find(start);
    if (at != std::string::npos && (at == 0 || names[at - 1] == '\n')) names.erase(at, names.find('\n', at) + 1 - at);
    return names;
  };
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    const pid_t pid = start(run, {cacheHome, "LD_PRELOAD=" STOP_AT_NAME_LIB,
                                  "DRIVER_TEST_SIGNAL_AT_LINK=" + std::to_string(sig) + ":.digest"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(statusOf(pid), 128 + sig);
    const std::string left = "big.fa.digest.driver-" + std::to_string(pid) + "-";
    const std::string stopped = listing(dir.path());
    EXPECT_EQ(sig == SIGKILL ? without(stopped, left) : stopped, before);
    if (sig == SIGKILL) {
      EXPECT_NE(stopped, before);
    }
    CommandResult r = runAfter(cacheHome, run);
    ASSERT_EQ(r.status, 0) << r.err;
    if (sig == SIGKILL) {
      EXPECT_NE(r.err.find("OutputFiles: removed 1 temporary file that a run writing " + ref +
                           ".digest left when it was killed: " + left),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(without(listing(dir.path()), "big.fa.digest\n"), before);
    ASSERT_EQ(unlink((ref + ".digest").c_str()), 0);
  }
}

// A stream onto a file (/dev/stdout >> cap, /dev/fd/3 3> cap) is gathered
// beside that file until the run succeeds. Killed outright, the run leaves
// its temporary and lock files there, and the same run again removes them
// and says so (before, only a run naming the file itself did, and a stream
// run let them stay for good); its shards' parts, in the scratch folder,
// go with that folder. The file then holds the new output, after what it
// held where the shell appends.
TEST(OutputSafety, TheNextRunRemovesWhatAKilledStreamLeftBesideTheFileItFed) {
  const struct Case {
    const char* algo;  // and the redirection
    const char* head;  // how the output begins
  } cases[] = {
      {"ReadWriter /dev/stdout >> cap", "\x1f\x8b"},
      {"QualCal /dev/fd/3 3> cap", "#:KELMARON_QCAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algo);
    TempDir dir, elsewhere, scratch;
    const std::string cap = dir.file("cap");
    const std::string run = "cd '" + dir.path() + "' && TMPDIR='" + scratch.path() + "' " + kSpillEveryPart +
                            " exec '" + testutil::testDriverExe() + "' -t 2 --traverse_param 20000/1000 -r '" +
                            testutil::dataPath("ref.fa") + "' -i '" + testutil::dataPath("sample.bam") + "' ";
    testutil::writeFile(cap, "keep\n");
    const pid_t pid = start({"/bin/sh", "-c",
                             run + "--algo _Recorder --merge_delay_us 60000000 '" + elsewhere.file("rec") +
                                 "' --algo " + c.algo});
    ASSERT_GT(pid, 0);
    const std::string mark = "cap.driver-" + std::to_string(pid) + "-";
    ASSERT_TRUE(appeared("ls " + dir.path() + " | grep -c '^" + mark + "'")) << "no temporary file appeared";
    killOutright(pid);
    EXPECT_EQ(sh("ls " + dir.path() + " | grep -c '^" + mark + "[A-Za-z0-9]*\\.\\(tmp\\|lock\\)$'"), "2\n");
    const bool scratched = listing(scratch.path()) != "";

    CommandResult r = testutil::runShell(run + "--algo " + c.algo);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" removed 2 temporary files that a run writing "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" left when it was killed: " + mark), std::string::npos) << r.err;
    if (scratched) {
      EXPECT_NE(r.err.find("OutputFiles: removed 1 scratch folder"), std::string::npos) << r.err;
    }
    EXPECT_EQ(listing(dir.path()), "cap\n");
    EXPECT_EQ(listing(scratch.path()), "");
    const std::string text = testutil::readFile(cap);
    const std::string kept = strstr(c.algo, ">>") ? "keep\n" : "";
    EXPECT_EQ(text.compare(0, kept.size() + strlen(c.head), kept + c.head), 0) << text.substr(0, 100);
  }
}

TEST(OutputSafety, ASuccessfulRunReplacesTheEarlierFiles) {
  TempDir dir;
  const std::string out = dir.file("out.bam");
  testutil::writeFile(out, "earlier");
  testutil::writeFile(out + ".bai", "earlier");
  CommandResult r = testutil::run(readWriter(testutil::dataPath("sample.bam"), {"-t", "4"}, out));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing(dir.path()), "out.bam\nout.bam.bai\n");
  sh("samtools quickcheck " + out);
  EXPECT_EQ(sh("samtools idxstats " + out + " | md5sum"),
            sh("samtools idxstats " + testutil::dataPath("sample.bam") + " | md5sum"));
  // A device is written in place, with no index beside it.
  r = testutil::run(readWriter(testutil::dataPath("sample.bam"), {}, "/dev/null"));
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  EXPECT_NE(stat("/dev/null.bai", &st), 0);
}

// Standard output, named "-" or by a path (/dev/stdout, /proc/self/fd/1,
// or /dev/fd/3 for descriptor 3), is written to the descriptor the shell
// opened: after what the file held where the shell appends (before, the
// file was replaced by a renamed temporary file, and "keep" was gone), whole
// once the run succeeds, with no index anywhere (before, /dev/stdout.idx
// went into /dev). A failed run leaves the file as it was.
TEST(OutputSafety, StandardOutputGoesWhereTheShellOpenedIt) {
  TempDir dir;
  const std::string t = dir.file("t.txt");
  const std::string driver = "cd '" + dir.path() + "' && '" + testutil::testDriverExe() + "' -r '" +
                             testutil::dataPath("ref.fa") + "' -i '" + testutil::dataPath("sample.bam") +
                             "' --interval NC_016833.1:1-40000 --algo ";
  struct Case {
    std::string algo;  // and the redirection
    std::string head;  // how the output begins
  } cases[] = {
      {"QualCal /dev/stdout >> t.txt", "#:KELMARON_QCAL"},
      {"QualCal - >> t.txt", "#:KELMARON_QCAL"},
      {"Haplotyper - >> t.txt", "##fileformat=VCF"},
      {"Haplotyper /dev/stdout >> t.txt", "##fileformat=VCF"},
      {"MeanQualityByCycle /proc/self/fd/1 >> t.txt", "#KelmaronCommandLine"},
      {"Haplotyper /dev/fd/3 3>> t.txt", "##fileformat=VCF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algo);
    testutil::writeFile(t, "keep\n");
    CommandResult r = testutil::runShell(driver + c.algo);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = testutil::readFile(t);
    EXPECT_EQ(text.compare(0, 5 + c.head.size(), "keep\n" + c.head), 0) << text.substr(0, 200);
    EXPECT_EQ(listing(dir.path()), "t.txt\n");
    // A failed run appends nothing.
    testutil::writeFile(t, "keep\n");
    r = testutil::runShell(driver + c.algo + " --algo _Fault --fail_finish");
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(testutil::readFile(t), "keep\n");
    EXPECT_EQ(listing(dir.path()), "t.txt\n");
  }
  // Calls to a new file are a VCF bcftools reads.
  CommandResult r = testutil::runShell(driver + "Haplotyper /dev/stdout > v.vcf && bcftools view -H v.vcf | wc -l");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(std::stoi(r.out), 0) << r.out;
  EXPECT_EQ(listing(dir.path()), "t.txt\nv.vcf\n");
  EXPECT_EQ(sh("ls -A /dev | grep -c '^stdout.' || true"), "0\n");
}

// A sorted output (LocusCollector's score info, TNsv's evidence) to a
// descriptor, by either path, sorts its chunks in the scratch folder and
// goes to the descriptor whole once the run succeeds, the same records as
// in a file; a failed run leaves the file as it was. Before, the run did all
// its work and then failed with status 255, its chunks to be made beside
// "/dev/fd/3" ("Cannot not open file /dev/fd/3_tmp_0_0.driver-PID_XXXXXX").
TEST(OutputSafety, ASortedOutputToADescriptorIsWrittenWhole) {
  TempDir dir, scratch;
  const std::string driver = "cd '" + dir.path() + "' && TMPDIR='" + scratch.path() + "' '" +
                             testutil::testDriverExe() + "' -r '" + testutil::dataPath("ref.fa") + "' -i '" +
                             testutil::dataPath("sample.bam") + "' --algo ";
  const struct Case {
    std::string algo;  // OUT for the output
    std::string redirection;
  } cases[] = {
      {"LocusCollector --fun score_info OUT", "3>> t.txt"},
      {"LocusCollector --fun score_info OUT", "3> t.txt"},
      {"TNsv --tumor_sample small1 --data_tmp_output /dev/null --mate_tmp_output OUT sv", "3>> t.txt"},
  };
  auto named = [](std::string algo, const std::string& out) { return algo.replace(algo.find("OUT"), 3, out); };
  for (const Case& c : cases) {
    for (const char* out : {"/dev/fd/3", "/proc/self/fd/3"}) {
      SCOPED_TRACE(named(c.algo, out) + " " + c.redirection);
      CommandResult r = testutil::runShell(driver + named(c.algo, "f.vcf"));
      ASSERT_EQ(r.status, 0) << r.err;
      testutil::writeFile(dir.file("t.txt"), "keep\n");
      r = testutil::runShell(driver + named(c.algo, out) + " " + c.redirection);
      EXPECT_EQ(r.status, 0) << r.err;
      const std::string text = testutil::readFile(dir.file("t.txt"));
      const std::string kept = c.redirection.find(">>") != std::string::npos ? "keep\n" : "";
      EXPECT_EQ(text.compare(0, kept.size() + 16, kept + "##fileformat=VCF"), 0) << text.substr(0, 100);
      EXPECT_NE(sh("grep -vc '^#' " + dir.file("f.vcf")), "0\n");
      EXPECT_EQ(sh("grep -v '^#' " + dir.file("t.txt") + " | grep -v '^keep$'"), sh("grep -v '^#' " + dir.file("f.vcf")));
      EXPECT_EQ(listing(scratch.path()), "");
      // A failed run adds nothing.
      testutil::writeFile(dir.file("t.txt"), "keep\n");
      r = testutil::runShell(driver + named(c.algo, out) + " --algo _Fault --fail_finish 3>> t.txt");
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_EQ(testutil::readFile(dir.file("t.txt")), "keep\n");
      EXPECT_EQ(sh("ls " + dir.path() + " | grep -v '^f.vcf'"), "t.txt\n");
      EXPECT_EQ(listing(scratch.path()), "");
    }
  }
}

// An output through a link to another folder is the link's target: written
// there with its index beside it, which finds its records (before, the index
// went beside the link and the target's earlier one found none), and the
// index an earlier run left beside the link goes. A dangling link makes its
// target, the BAM of --bam_output and TNsv's evidence files too (before,
// the link was replaced by a file). The links stay.
TEST(OutputSafety, AnOutputThroughALinkIsWrittenAtItsTarget) {
  TempDir dir;
  const std::string run = "cd '" + dir.path() + "' && '" + testutil::driverExe() + "' -r '" +
                          testutil::dataPath("ref.fa") + "' -i '" + testutil::dataPath("sample.bam") + "' ";
  sh("mkdir " + dir.file("other"));
  CommandResult r = testutil::runShell(run + "--interval NC_016823.1 --algo Haplotyper other/h.vcf.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  sh("cd " + dir.path() + " && ln -s other/h.vcf.gz h.vcf.gz && cp other/h.vcf.gz.tbi h.vcf.gz.tbi && "
     "ln -s other/n.bam d.bam && ln -s other/dd.vcf.gz d.vcf.gz && ln -s other/mm.vcf.gz m.vcf.gz");
  r = testutil::runShell(run + "--interval NC_016833.1:1-300000 --algo Haplotyper --bam_output d.bam h.vcf.gz --algo "
                         "TNsv --tumor_sample small1 --data_tmp_output d.vcf.gz --mate_tmp_output m.vcf.gz sv");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string calls = dir.file("other/h.vcf.gz");
  EXPECT_NE(sh("bcftools view -H " + calls + " | wc -l"), "0\n");
  EXPECT_EQ(sh("tabix " + calls + " NC_016833.1 | wc -l"), sh("bcftools view -H " + calls + " | wc -l"));
  EXPECT_EQ(listing(dir.path()), "d.bam\nd.vcf.gz\nh.vcf.gz\nm.vcf.gz\nother\n");
  EXPECT_EQ(listing(dir.file("other")), "dd.vcf.gz\ndd.vcf.gz.tbi\nh.vcf.gz\nh.vcf.gz.tbi\nmm.vcf.gz\n"
                                        "mm.vcf.gz.tbi\nn.bam\nn.bam.bai\n");
  sh("samtools quickcheck " + dir.file("other/n.bam") + " && samtools idxstats " + dir.file("other/n.bam") +
     " && tabix -l " + dir.file("other/mm.vcf.gz"));
  for (const char* link : {"d.bam", "d.vcf.gz", "h.vcf.gz", "m.vcf.gz"}) {
    struct stat st;
    ASSERT_EQ(lstat(dir.file(link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
}

// The files an algorithm writes beside its output (the haplotype BAM of
// Haplotyper and Pelidrax, TNsv's evidence files named by their options or
// after the output), with their indexes, are put in place only when whole:
// a run stopped by TERM or failed (an error in a shard, a full disk, the
// limit on open files at each step up to one that takes the run) leaves the
// earlier files byte for byte, and nothing of its own beside them, in its
// temporary directory or in $TMPDIR.
TEST(OutputSafety, SideOutputsAndTheirIndexesStayAsTheyWereAfterAStopOrAFailure) {
  testutil::SmallFileSystem small;
  const std::string sample = testutil::dataPath("sample.bam");
  struct Row {
    const char* name;
    std::vector<std::string> algo;   // "~" for the side folder, "@" for the main one
    std::vector<std::string> files;  // the side outputs and their indexes, as ls lists them
    bool tempDir;                    // run with --temp_dir
  } rows[] = {
      {"Haplotyper --bam_output",
       {"Haplotyper", "--bam_output", "~/b.bam", "@/calls.vcf.gz"},
       {"b.bam", "b.bam.bai"},
       true},
      {"Pelidrax --bam_output", {"Pelidrax", "--bam_output", "~/b.bam", "@/calls.vcf.gz"}, {"b.bam", "b.bam.bai"}, true},
      {"TNsv --data_tmp_output --mate_tmp_output",
       {"TNsv", "--tumor_sample", "small1", "--data_tmp_output", "~/d.vcf.gz", "--mate_tmp_output", "~/m.vcf.gz",
        "@/sv"},
       {"d.vcf.gz", "d.vcf.gz.tbi", "m.vcf.gz", "m.vcf.gz.tbi"},
       true},
      {"TNsv, its files named after the output",
       {"TNsv", "--tumor_sample", "small1", "~/sv"},
       {"sv.data.vcf.gz", "sv.data.vcf.gz.tbi", "sv.mat.vcf.gz", "sv.mat.vcf.gz.tbi"},
       false},
  };
  enum Way { kStop, kError, kFullDisk, kFileLimit };
  const char* const wayNames[] = {"stopped by TERM", "an error in a shard", "a full disk", "ulimit -n"};
  for (const Row& row : rows) {
    for (Way way : {kStop, kError, kFullDisk, kFileLimit}) {
      SCOPED_TRACE(std::string(row.name) + ", " + wayNames[way]);
      if (way == kFullDisk && !small.ready()) continue;  // no mount namespace for this user
      TempDir dir, logs;
      const std::string side = dir.file("side"), main = dir.file("main"), temp = dir.file("tmp"),
                        scratch = dir.file("scratch"), earlier = logs.file("earlier");
      for (const std::string& d : {side, main, temp, scratch, earlier}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
      std::string names, fileWords;
      for (const std::string& f : row.files) {
        for (const std::string& d : {earlier, side}) testutil::writeFile(d + "/" + f, "earlier " + f + "\n");
        names += f + "\n";
        fileWords += " " + f;
      }
      std::vector<std::string> argv{testutil::testDriverExe(), "-t", "2", "--traverse_param", "20000/1000", "-r",
                                    testutil::dataPath("ref.fa"), "-i", sample};
      if (row.tempDir) argv.insert(argv.end(), {"--temp_dir", temp});
      argv.push_back("--algo");
      for (const std::string& w : row.algo)
        argv.push_back(w[0] == '~' ? side + w.substr(1) : w[0] == '@' ? main + w.substr(1) : w);
      if (way == kStop) argv.insert(argv.end(), {"--algo", "_Fault", "--wait_for", logs.file("never")});
      if (way == kError) argv.insert(argv.end(), {"--algo", "_Fault", "--throw"});
      std::string command = "TMPDIR=" + scratch + " " + kSpillEveryPart;
      for (const std::string& a : argv) command += " '" + a + "'";
      // What is wrong with the folders after the run (empty: nothing): the
      // earlier files byte for byte in the side folder, and nothing of the
      // run's anywhere.
      auto leftBehind = [&](bool sideToo) {
        std::string wrong;
        if (sideToo && listing(side) != names) {
          wrong += "side folder: " + listing(side);
        } else if (sideToo) {
          for (const std::string& f : row.files)
            if (testutil::readFile(side + "/" + f) != "earlier " + f + "\n") wrong += f + " changed\n";
        }
        for (const std::string& d : {main, temp, scratch})
          if (listing(d) != "") wrong += d + ": " + listing(d);
        return wrong;
      };

      std::string err;
      if (way == kStop) {
        const pid_t pid = start(argv, {kSpillEveryPart, "TMPDIR=" + scratch}, {-1, logs.file("err")});
        ASSERT_GT(pid, 0);
        // Under way: the shards before the one that waits have their parts,
        // in the run's folder beside its lock or beside the outputs.
        const std::regex part("_[0-9]*\\.driver-[0-9]*_");
        const bool underWay = appeared([&] {
          if (row.tempDir) {
            for (const std::string& job : testutil::folderNames(temp))
              for (const std::string& name : testutil::folderNames(temp + "/" + job))
                if (name != "run.lock") return true;
            return false;
          }
          for (const std::string& d : {side, main})
            for (const std::string& name : testutil::folderNames(d))
              if (std::regex_search(name, part)) return true;
          return false;
        });
        kill(pid, SIGTERM);
        EXPECT_EQ(statusOf(pid), 128 + SIGTERM);
        ASSERT_TRUE(underWay) << testutil::readFile(logs.file("err"));
        err = testutil::readFile(logs.file("err"));
        EXPECT_NE(err.find("driver: stopped by SIGTERM"), std::string::npos) << err;
      } else if (way == kError) {
        CommandResult r = testutil::runShell(command);
        EXPECT_EQ(r.status, 255) << r.err;
        err = r.err;
      } else if (way == kFullDisk) {
        // The side folder holds the earlier files and nothing more: every
        // file the run writes there meets the full disk.
        const std::string sums = sh("cd " + earlier + " && md5sum" + fileWords);
        CommandResult r = small.run(side, "64k",
                                    "cp -a " + earlier + "/. " + side + " && head -c 1048576 /dev/zero > " + side +
                                        "/fill 2>/dev/null; " + command + "; s=$?; (cd " + side + " && md5sum" +
                                        fileWords + "); (exit $s)");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Error: No space left on device: the run could not write " + side), std::string::npos)
            << r.err;
        // What the folder held: the earlier files, as they were, and the fill.
        std::vector<std::string> lines;
        std::istringstream out(r.out);
        for (std::string line; std::getline(out, line);) lines.push_back(line);
        std::vector<std::string> expected;
        std::istringstream want(sums + names + "fill\n");
        for (std::string line; std::getline(want, line);) expected.push_back(line);
        std::sort(lines.begin(), lines.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lines, expected);
        err = r.err;
      } else {
        // Each limit from one the program starts under up to one that takes
        // the run: every refused run leaves the earlier files.
        int completedAt = 0;
        for (int n = 6; n <= 64 && !completedAt; ++n) {
          SCOPED_TRACE("ulimit -n " + std::to_string(n));
          CommandResult r = testutil::runShell("ulimit -n " + std::to_string(n) + " && " + command);
          if (r.status == 0) {
            completedAt = n;
            break;
          }
          EXPECT_EQ(r.status, 1) << r.err;
          EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
          const std::string wrong = leftBehind(true);
          EXPECT_EQ(wrong, "");
          if (r.status != 1 || !wrong.empty()) break;
        }
        EXPECT_GT(completedAt, 0);
        continue;
      }
      EXPECT_EQ(err.find("Registers:"), std::string::npos) << err;
      // The full disk's folder was checked where it was mounted.
      EXPECT_EQ(leftBehind(way != kFullDisk), "");
    }
  }
}

}  // namespace
