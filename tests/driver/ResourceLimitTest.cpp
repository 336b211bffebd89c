// Runs the system refuses a thread, memory, room for a file or one more open
// file: each ends with status 1 and an "Error:" line that says what could
// not be had and the way on (a lower -t where fewer threads help, else the
// limit to raise; room, or another folder), leaves an earlier file at its
// output path as it was and nothing else, and the way on it prints works.
// Never an abort, a status of 255, or status 0 with other records.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "TestUtil.h"

// Helpers of their own: the test files of this folder are compiled together.
namespace resource_limits {

using testutil::CommandResult;
using testutil::TempDir;

std::string sh(const std::string& command) { return testutil::shellOutput(command); }
std::string listing(const std::string& dir) { return testutil::folderListing(dir); }

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The number after text in message (0 when text is not there).
long numberAfter(const std::string& message, const std::string& text) {
  const size_t at = message.find(text);
  return at == std::string::npos ? 0 : std::atol(message.c_str() + at + text.size());
}

// The figure a refusal asks the limit of ulimit's option ("-u") raised
// to where the hard limit is what stops the run: an administrator must
// raise that, for ulimit past it fails for a user ("cannot modify limit").
// 0 where the message says otherwise.
long administratorsFigure(const std::string& message, const std::string& option) {
  const std::string way = "an administrator raise the hard limit (ulimit -H" + option.substr(1) + ", ";
  const size_t at = message.find(way);
  // A ulimit of the user's comes after the administrator's step, if at all.
  const size_t user = message.find("such as with ulimit " + option);
  EXPECT_TRUE(user == std::string::npos || (at != std::string::npos && user > at)) << message;
  return at == std::string::npos ? 0 : numberAfter(message.substr(at), " now) to ");
}

// What went wrong with a refused run, beside its message: how it ended,
// and what it left.
void expectCleanRefusal(const CommandResult& r, const std::string& dir, const std::string& left,
                        const std::string& out) {
  EXPECT_EQ(r.status, 1) << r.err;
  for (const char* crash : {"Uncaught", "Registers:", "std::bad_alloc", "std::system_error"})
    EXPECT_EQ(r.err.find(crash), std::string::npos) << r.err;
  EXPECT_EQ(listing(dir), left);
  EXPECT_EQ(testutil::readFile(out), "earlier");
}

// A folder that a user other than the test's reaches: the example data and
// the driver where that user cannot run the built one.
class SharedFolder {
 public:
  SharedFolder() {
    chmod(dir_.path().c_str(), 0777);
    for (const char* name : {"ref.fa", "ref.fa.fai", "sample.bam", "sample.bam.bai"})
      sh("cp " + testutil::dataPath(name) + " " + dir_.file(name) + " && chmod 644 " + dir_.file(name));
    sh("mkdir -m 777 " + dir_.file("out"));
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string out() const { return dir_.file("out"); }

 private:
  TempDir dir_;
};

// Commands run as an unprivileged user whose processes and threads may
// number n at once (RLIMIT_NPROC, which root passes): in a user namespace of
// their own, where the limit counts the run's threads alone, else, as root,
// as the user nobody with the limit past what nobody runs at that moment.
class ProcessLimit {
 public:
  // Ready when this machine offers one of the two ways.
  explicit ProcessLimit(const SharedFolder& folder) {
    const bool root = geteuid() == 0;
    const std::string uid = root ? "65534" : std::to_string(getuid());
    const std::string gid = root ? "65534" : std::to_string(getgid());
    if (root) user_ = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // A child besides the shell passes a limit of 1 (and the shell leaves
    // no child behind, which the next count would see).
    const std::vector<std::string> forks{"sh", "-c", "true & wait"};
    user_ = concat(user_, {"unshare", "-U", "--map-user=" + uid, "--map-group=" + gid});
    if (testutil::run(concat(prefix(1), forks)).status == 0 || testutil::run(concat(prefix(8), forks)).status != 0) {
      if (!root) {
        user_.clear();
        return;
      }
      user_ = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      counted_ = true;
      if (testutil::run(concat(prefix(1), forks)).status == 0 || testutil::run(concat(prefix(8), forks)).status != 0) {
        user_.clear();
        return;
      }
    }
    driver_ = testutil::driverExe();
    if (testutil::run(concat(prefix(8), {driver_, "--version"})).status != 0) {
      driver_ = folder.file("driver");
      sh("cp " + testutil::driverExe() + " " + driver_ + " && chmod 755 " + driver_);
    }
  }
  bool ready() const { return !user_.empty(); }

  // The words that run a command under a limit of n beside what the user
  // runs already.
  std::vector<std::string> prefix(long n) const {
    return concat(user_, {"prlimit", "--nproc=" + std::to_string(base() + n), "--"});
  }
  // The same with a hard limit of its own (prlimit's figure) above it.
  std::vector<std::string> prefix(long n, const std::string& hard) const {
    return concat(user_, {"prlimit", "--nproc=" + std::to_string(base() + n) + ":" + hard, "--"});
  }
  // What the user runs already, which a limit a run prints counts too.
  long base() const { return counted_ ? std::atol(sh("ps -L -U 65534 -o lwp= | wc -l").c_str()) : 0; }
  const std::string& driver() const { return driver_; }

 private:
  std::vector<std::string> user_;
  bool counted_ = false;  // no namespace of its own: nobody's other tasks count
  std::string driver_;
};

// A run that the limit of processes leaves too few threads: its first
// thread beside the main one (the stop-signal thread) at -t 1, 3 and 8, at
// -t 1 the merger (a lower -t would not help), at -t 4 the pool's third
// thread. The limit it names leaves room for every thread of the run, and
// it and the lower -t it offers both work as printed.
TEST(ResourceLimits, AThreadTheSystemRefusesEndsTheRunWithAWayOnThatWorks) {
  SharedFolder folder;
  ProcessLimit limit(folder);
  if (!limit.ready()) GTEST_SKIP() << "neither root nor able to run a user namespace under a lower limit of processes";
  const std::string out = folder.file("out/calls.vcf.gz");
  auto run = [&](long processes, const std::string& threads) {
    return testutil::run(concat(limit.prefix(processes),
                                {limit.driver(), "-t", threads, "-r", folder.file("ref.fa"), "-i",
                                 folder.file("sample.bam"), "--interval", "NC_016833.1:1-20000", "--algo",
                                 "Haplotyper", out}));
  };
  struct Case {
    const char* threads;
    long processes;  // the main thread, the stop-signal thread, the pool, the merger
    std::string failed;
    bool lowerThreads;
  } cases[] = {
      {"1", 1, "Error: Failed to start the stop-signal thread: ", false},
      {"3", 1, "Error: Failed to start the stop-signal thread: ", false},
      {"8", 1, "Error: Failed to start the stop-signal thread: ", false},
      {"1", 3, "Error: Failed to start the merger thread: ", false},
      {"4", 4, "Error: Failed to start 4 threads, only 2 could start: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("-t ") + c.threads + ", ulimit -u " + std::to_string(c.processes));
    testutil::writeFile(out, "earlier");
    chmod(out.c_str(), 0666);
    CommandResult r = run(c.processes, c.threads);
    expectCleanRefusal(r, folder.out(), "calls.vcf.gz\n", out);
    EXPECT_NE(r.err.find(c.failed + "the processes and threads of this user may number "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" at once (ulimit -u), and number "), std::string::npos) << r.err;
    // The limit is the hard limit too: an administrator raises it, as the
    // run after this one does.
    const long raised = administratorsFigure(r.err, "-u");
    EXPECT_GT(raised, c.processes) << r.err;
    const long lower = numberAfter(r.err, "Give a lower -t, such as -t ");
    EXPECT_EQ(lower > 0, c.lowerThreads) << r.err;
    EXPECT_EQ(r.err.find("lower -t") != std::string::npos, c.lowerThreads) << r.err;

    CommandResult raisedRun = run(raised - limit.base(), c.threads);
    EXPECT_EQ(raisedRun.status, 0) << raisedRun.err;
    EXPECT_EQ(listing(folder.out()), "calls.vcf.gz\ncalls.vcf.gz.tbi\n");
    if (lower > 0) {
      CommandResult fewer = run(c.processes, std::to_string(lower));
      EXPECT_EQ(fewer.status, 0) << fewer.err;
    }
    sh("rm -f " + out + "*");
  }
}

// Memory that runs out wherever it does: in the run's set-up, in an
// algorithm's init, on a pool thread in the middle of the traversal, in the
// end steps, or in a thread of an algorithm's own that nothing catches; and
// a thread refused where no startThread names it. The run's figures fit the
// limit, and it asked for more than any holds: twice the limit is offered,
// never a lower -t that nothing says would do.
TEST(ResourceLimits, MemoryRunningOutAnywhereEndsTheRunAsARefusal) {
  TempDir dir;
  const std::string out = dir.file("out.bam"), temp = dir.file("tmp");
  ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
  struct Case {
    const char* fault;
    const char* stage;
    const char* threads;
    std::string message;
  } cases[] = {
      {"--exhaust", "construct", "2", "Out of memory: the run's address space may take 2097152 kB (ulimit -v) and it "
                                      "holds "},
      {"--exhaust", "init", "2", "Out of memory: the run's address space may take 2097152 kB (ulimit -v)"},
      {"--exhaust", "shard", "1", "Out of memory: the run's address space may take 2097152 kB (ulimit -v)"},
      {"--exhaust", "shard", "2", "Out of memory: the run's address space may take 2097152 kB (ulimit -v)"},
      {"--exhaust", "finish", "2", "Out of memory: the run's address space may take 2097152 kB (ulimit -v)"},
      {"--exhaust", "thread", "1", "Out of memory: the run's address space may take 2097152 kB (ulimit -v)"},
      {"--refuse_thread", "shard", "2", "Failed to start a thread: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + c.stage + " -t " + c.threads);
    testutil::writeFile(out, "earlier");
    const bool memory = std::string(c.fault) == "--exhaust";
    CommandResult r = testutil::run({"prlimit", "--as=2147483648", "--", testutil::testDriverExe(), "-t", c.threads,
                                     "-r", testutil::dataPath("ref.fa"), "-i", testutil::dataPath("sample.bam"),
                                     "--temp_dir", temp, "--algo", "ReadWriter", out, "--algo", "_Fault", c.fault,
                                     c.stage});
    expectCleanRefusal(r, dir.path(), "out.bam\ntmp\n", out);
    EXPECT_EQ(listing(temp), "");
    EXPECT_NE(r.err.find("\nError: " + c.message), std::string::npos) << r.err;
    if (memory) {
      EXPECT_NE(r.err.find(". Have an administrator raise the hard limit (ulimit -Hv, 2097152 now) to 4194304, then "
                           "raise the limit before the run, such as with ulimit -v 4194304\n"),
                std::string::npos)
          << r.err;
    }
  }
}

// Limits of address space (ulimit -v) and of data (ulimit -d) from one the
// run cannot start under up to one it completes under: it fails at set-up
// for a thread's stack or its first structures, later in the middle of the
// traversal, and once it completes its records are those of a run without
// a limit. The least limit it completes under is found to a few MB by
// halving the gap between a limit it fails under and one it completes
// under, so that the runs just short of it and just past it are among
// those tried, and the gaps on the way give a limit of each kind of
// failure. Each refusal offers a limit the whole run then completes under
// (every thread it starts, its heaps and its work), and a lower -t only
// where that completes under the limit there is. Variant calling (a region
// the assembler gives up on must not cost a call), at one thread and at
// eight, genotyping (whose tables, made at init, a refusal in the set-up
// cannot price yet), and CRAM writing at one thread and two (the codec's
// failures give no reason of their own).
TEST(ResourceLimits, AMemoryLimitFailsCleanlyFromSetUpToMidRunWithAWayOnThatWorks) {
  TempDir dir;
  struct Case {
    const char* limit;  // the prlimit option
    long fromKb;        // the first limit tried
    const char* threads;
    std::vector<std::string> algo;  // OUT stands for the output
    std::string output;
    std::string records;  // the shell command printing out's records
  } cases[] = {
      {"--as",
       40000,
       "1",
       {"--interval", "NC_016833.1:1-60000", "--algo", "Haplotyper", "OUT"},
       "calls.vcf.gz",
       "zcat OUT | grep -v '^##'"},
      {"--as",
       40000,
       "8",
       {"--interval", "NC_016833.1:1-60000", "--algo", "Haplotyper", "OUT"},
       "calls.vcf.gz",
       "zcat OUT | grep -v '^##'"},
      {"--as",
       40000,
       "1",
       {"--interval", "NC_016833.1:1-60000", "--algo", "Genotyper", "OUT"},
       "calls.vcf.gz",
       "zcat OUT | grep -v '^##'"},
      {"--as",
       40000,
       "1",
       {"--interval", "NC_016833.1:1-120000", "--algo", "ReadWriter", "OUT"},
       "reads.cram",
       "samtools view -T " + testutil::dataPath("ref.fa") + " OUT"},
      {"--as",
       40000,
       "2",
       {"--interval", "NC_016833.1:1-120000", "--algo", "ReadWriter", "OUT"},
       "reads.cram",
       "samtools view -T " + testutil::dataPath("ref.fa") + " OUT"},
      {"--data",
       8000,
       "4",
       {"--interval", "NC_016833.1:1-60000", "--algo", "Haplotyper", "OUT"},
       "calls.vcf.gz",
       "zcat OUT | grep -v '^##'"},
  };
  // How close the least limit a run completes under is found.
  const long kCloseKb = 4000;
  for (const Case& c : cases) {
    const std::string option = std::string(c.limit) == "--as" ? "-v" : "-d";
    SCOPED_TRACE(c.output + " -t " + c.threads + " ulimit " + option);
    const std::string out = dir.file(c.output);
    auto run = [&](long kb, const std::string& threads) {
      std::vector<std::string> argv;
      if (kb > 0) argv = {"prlimit", std::string(c.limit) + "=" + std::to_string(kb * 1024), "--"};
      argv = concat(argv, {testutil::driverExe(), "-t", threads, "-r", testutil::dataPath("ref.fa"), "-i",
                           testutil::dataPath("sample.bam")});
      for (const std::string& a : c.algo) argv.push_back(a == "OUT" ? out : a);
      return testutil::run(argv);
    };
    auto records = [&] {
      std::string command = c.records;
      command.replace(command.find("OUT"), 3, out);
      return sh(command);
    };
    ASSERT_EQ(run(0, c.threads).status, 0);
    const std::string expected = records();
    ASSERT_FALSE(expected.empty());
    sh("rm -f " + out + "*");
    // The way on at a lower -t: the run completes with the records of one
    // without a limit.
    auto expectCompletes = [&](long kb, const std::string& threads) {
      SCOPED_TRACE("the way on: ulimit " + option + " " + std::to_string(kb) + " -t " + threads);
      CommandResult r = run(kb, threads);
      EXPECT_EQ(r.status, 0) << r.err;
      if (r.status == 0) {
        EXPECT_EQ(records(), expected);
      }
      sh("rm -f " + out + "*");
    };

    // What a run came to under each limit tried (in kB), in the order of
    // the limits: too little to load the program's libraries, refused in
    // the set-up, refused in the middle of the run, completed.
    enum Outcome { kNoStart, kSetUp, kMidRun, kCompleted };
    std::map<long, Outcome> tried;
    int lowered = 0;
    // Runs under kb once, checks what it came to and, where refused, the
    // ways on it printed (the raised limit, which is a hard limit too and
    // so an administrator's, through tryLimit itself unless this is such a
    // way on).
    std::function<Outcome(long, bool)> tryLimit = [&](long kb, bool wayOn) {
      if (tried.count(kb)) return tried[kb];
      SCOPED_TRACE((wayOn ? "the way on: ulimit " + option + " " : "") + std::to_string(kb));
      testutil::writeFile(out, "earlier");
      CommandResult r = run(kb, c.threads);
      if (r.status == 127 && !wayOn) return tried[kb] = kNoStart;
      if (r.status == 0) {
        EXPECT_EQ(records(), expected);
        sh("rm -f " + out + "*");
        return tried[kb] = kCompleted;
      }
      expectCleanRefusal(r, dir.path(), c.output + "\n", out);
      sh("rm -f " + out + "*");
      const size_t error = r.err.find("Error: ");
      EXPECT_NE(error, std::string::npos) << r.err;
      const std::string line =
          error == std::string::npos ? r.err : r.err.substr(error, r.err.find('\n', error) - error);
      // The summary ends the set-up: the algorithms are made.
      tried[kb] = r.err.find("\nalgo: ") == std::string::npos || line.find("thread") != std::string::npos ? kSetUp
                                                                                                        : kMidRun;
      EXPECT_FALSE(wayOn) << line;
      if (wayOn) return tried[kb];
      EXPECT_NE(line.find("(ulimit " + option + ") and it holds "), std::string::npos) << line;
      const long raised = administratorsFigure(line, option);
      EXPECT_GT(raised, kb) << line;
      if (raised > kb) {
        EXPECT_EQ(tryLimit(raised, true), kCompleted) << line;
      }
      const long lower = numberAfter(line, "Give a lower -t, such as -t ");
      EXPECT_EQ(line.find("lower -t") != std::string::npos, lower > 0) << line;
      EXPECT_LT(lower, std::atol(c.threads)) << line;
      if (lower > 0) {
        ++lowered;
        expectCompletes(kb, std::to_string(lower));
      }
      return tried[kb];
    };
    // The limits tried and what the run came to (N, S, M, C), for a failure.
    auto triedText = [&] {
      std::string text = "\nlimits tried:";
      for (const auto& [kb, outcome] : tried) text += " " + std::to_string(kb) + "NSMC"[outcome];
      return text;
    };
    // The least limit tried that the run came to `of` or further under
    // (0: none yet), and the greatest below it that it came short under.
    auto gap = [&](Outcome of) {
      std::pair<long, long> found(0, 0);
      for (const auto& [kb, outcome] : tried)
        if (outcome >= of && found.second == 0) found.second = kb;
      for (const auto& [kb, outcome] : tried)
        if (kb < found.second && outcome < of) found.first = kb;
      return found;
    };
    auto any = [&](Outcome of) {
      for (const auto& [kb, outcome] : tried)
        if (outcome == of) return true;
      return false;
    };
    // Halves that gap until it is kCloseKb at most or there are enough.
    auto narrow = [&](Outcome of, const std::function<bool()>& enough) {
      for (auto [below, above] = gap(of); above - below > kCloseKb && !enough(); std::tie(below, above) = gap(of))
        tryLimit((below + above) / 2, false);
    };

    // Up from the first limit until a run completes (the first refusal's
    // way on does), then down to the least limit it completes under.
    for (long kb = c.fromKb; gap(kCompleted).second == 0 && kb < 1000000; kb *= 2) tryLimit(kb, false);
    ASSERT_GT(gap(kCompleted).second, 0) << triedText();
    narrow(kCompleted, [] { return false; });
    EXPECT_GT(gap(kCompleted).first, 0) << triedText();
    // A refusal of each kind, from the gaps between the limits tried.
    narrow(kMidRun, [&] { return any(kSetUp); });
    EXPECT_TRUE(any(kSetUp)) << "no refusal in the set-up" << triedText();
    narrow(kCompleted, [&] { return any(kMidRun); });
    EXPECT_TRUE(any(kMidRun)) << "no refusal in the middle of the run" << triedText();
    // The program loads under any limit past the least it loaded under.
    bool started = false;
    for (const auto& [kb, outcome] : tried) {
      EXPECT_FALSE(started && outcome == kNoStart) << kb << triedText();
      started = started || outcome != kNoStart;
    }
    if (std::string(c.threads) == "8") {
      EXPECT_GT(lowered, 0) << triedText();
    }
  }
}

// Under a limit of data (ulimit -d) a run that completes under one limit
// completes under every higher one, and never aborts: its threads share one
// heap per GB of the limit, as under a limit of address space, where each
// heap of its own held 16 MB ahead of its data (eight threads writing a BAM
// failed or completed by where those met the limit, and a thread whose
// first use of its own structures found no memory aborted the process).
TEST(ResourceLimits, UnderADataLimitARunThatCompletesCompletesUnderMore) {
  TempDir dir;
  const std::string out = dir.file("reads.bam");
  long completedAt = 0;
  for (long kb = 100000; kb <= 260000; kb += 4000) {
    SCOPED_TRACE(kb);
    CommandResult r = testutil::run({"prlimit", "--data=" + std::to_string(kb * 1024), "--", testutil::driverExe(),
                                     "-t", "8", "-r", testutil::dataPath("ref.fa"), "-i",
                                     testutil::dataPath("sample.bam"), "--algo", "ReadWriter", out});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    if (r.status == 0 && completedAt == 0) completedAt = kb;
    if (completedAt > 0) {
      EXPECT_EQ(r.status, 0) << "completed under " << completedAt << " kB\n" << r.err;
    }
    sh("rm -f " + out + "*");
  }
  EXPECT_GT(completedAt, 0);
}

// The Dedup score file of the example reads.
std::string exampleScoreFile(const TempDir& dir) {
  const std::string score = dir.file("score.txt.gz");
  sh(testutil::driverExe() + " -r " + testutil::dataPath("ref.fa") + " -i " + testutil::dataPath("sample.bam") +
     " --algo LocusCollector --fun score_info " + score + " 2>/dev/null");
  return score;
}

// A file system with no room left for what a run writes, whatever it
// writes there: an output (BAM and its parts, CRAM, VCF, a BAM index given
// its own folder, a text table, a file name where no file is left), the
// run's folder in the temporary directory given (its lock file), the parts
// and runs there, or of the scratch folder in $TMPDIR. The run is refused
// naming the file and its folder, with the way on (room there, or another
// folder: --temp_dir for temporary files), and leaves nothing there nor
// beside its outputs; with room it completes.
TEST(ResourceLimits, NoRoomForAFileEndsTheRunAsARefusalNamingItsFolder) {
  testutil::SmallFileSystem small;
  if (!small.ready()) GTEST_SKIP() << "no mount namespace for this user (unshare --mount, or with --user)";
  TempDir dir;
  const std::string full = dir.file("full"), out = dir.file("out");
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const std::string score = exampleScoreFile(dir);
  const std::string run =
      testutil::driverExe() + " -t 2 -r " + testutil::dataPath("ref.fa") + " -i " + testutil::dataPath("sample.bam");
  const std::string fill = "head -c 16384 /dev/zero > " + full + "/fill 2>/dev/null; ";
  // Room for the run's folder in --temp_dir and its lock file, none for
  // what the run writes there.
  const std::string fillButALock = "head -c 12288 /dev/zero > " + full + "/fill 2>/dev/null; ";
  const std::string output = "write the outputs to a folder with more room";
  const std::string temporary = "give the run's temporary files a folder with more room with --temp_dir";
  struct Case {
    const char* what;
    std::string command;  // run with full mounted, 16 kB of it
    std::string written;  // the start of the file named
    std::string folder;
    std::string way;
  } cases[] = {
      {"BAM", run + " --algo ReadWriter " + full + "/r.bam", full + "/r.bam", full, output},
      {"CRAM", run + " --algo ReadWriter " + full + "/r.cram", full + "/r.cram", full, output},
      {"VCF", fill + run + " --interval NC_016833.1:1-50000 --algo Haplotyper " + full + "/c.vcf.gz",
       full + "/c.vcf.gz", full, output},
      {"BAM index",
       fill + run + " --algo ReadWriter --cram_write_options output_index_file=" + full + "/r.bai " + out + "/r.bam",
       full + "/r.bai", full, output},
      {"text table", fill + run + " --algo MeanQualityByCycle " + full + "/mq.txt", full + "/mq.txt", full, output},
      {"temporary folder",
       fill + run + " --temp_dir " + full + " --algo LocusCollector --fun score_info " + out + "/s.txt.gz",
       full + "/job", full + ' ', temporary},
      {"temporary runs",
       fillButALock + "DRIVER_DEDUP_CHECK_MEMORY=0 " + run + " --temp_dir " + full + " --algo Dedup --score_info " +
           score + " " + out + "/d.bam",
       full + "/job", full + "/job", temporary},
      {"sort chunks",
       fillButALock + run + " --temp_dir " + full + " --algo LocusCollector --fun score_info " + out + "/s.txt.gz",
       full + "/job", full + "/job", temporary},
      {"scratch folder",
       fill + "TMPDIR=" + full + " DRIVER_DEDUP_CHECK_MEMORY=0 " + run + " --algo Dedup --score_info " + score + " " +
           out + "/d.bam",
       full + "/driver-", full + "/driver-", temporary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandResult r = small.run(full, "16k", c.command);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char* crash : {"Uncaught", "Registers:", "std::"})
      EXPECT_EQ(r.err.find(crash), std::string::npos) << r.err;
    const std::string refusal = "\nError: No space left on device: the run could not write " + c.written;
    EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
    const std::string line = r.err.substr(r.err.find("Error: "));
    EXPECT_NE(line.find("; the file system of " + c.folder), std::string::npos) << line;
    EXPECT_NE(line.find(" kB free. Free space there, or " + c.way + "\n"), std::string::npos) << line;
    EXPECT_EQ(r.out, c.command.compare(0, 4, "head") == 0 ? "fill\n" : "") << "left in the full folder";
    EXPECT_EQ(listing(out), "");
    // With room the same run completes.
    CommandResult roomy = small.run(full, "64m", c.command);
    EXPECT_EQ(roomy.status, 0) << roomy.err;
    sh("rm -rf " + out + "/*");
  }
}

// A file past the largest the process may write (ulimit -f): the way on
// works as printed where the run's own limits stay, as a user's shell
// keeps them. The limit is raised to none where the hard limit allows
// that, else to the hard limit; where the limit is the hard limit, which
// a user cannot raise ("cannot modify limit"), an administrator raises
// that, as the last run here does.
TEST(ResourceLimits, AFileLargerThanTheLimitEndsTheRunWithAWayOnThatWorks) {
  TempDir dir;
  const std::string bam = dir.file("r.bam");
  const std::string run = testutil::driverExe() + " -t 2 -r " + testutil::dataPath("ref.fa") + " -i " +
                          testutil::dataPath("sample.bam") + " --algo ReadWriter " + bam;
  struct Case {
    const char* limits;  // prlimit's soft:hard, in bytes
    std::string way;
    std::string applied;  // the way as a command, or empty for an administrator's
  } cases[] = {
      {"102400:unlimited", "Raise the limit before the run, such as with ulimit -f unlimited", "ulimit -f unlimited"},
      {"102400:16777216",
       "Raise the limit before the run, such as with ulimit -f 16384, the hard limit (which an administrator can "
       "raise)",
       "ulimit -f 16384"},
      {"102400:102400",
       "Have an administrator raise the hard limit (ulimit -Hf, 100 now) to unlimited, then raise the limit before the "
       "run, such as with ulimit -f unlimited",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits);
    const std::string limited = std::string("prlimit --fsize=") + c.limits + " -- bash -c ";
    CommandResult r = testutil::runShell(limited + "'" + run + "'");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("\nError: File too large: the run could not write " + bam), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" past 100 kB, the largest file the process may write (ulimit -f). " + c.way + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(listing(dir.path()), "");
    r = c.applied.empty() ? testutil::runShell(run) : testutil::runShell(limited + "'" + c.applied + " && " + run + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    sh("rm -f " + bam + "*");
  }
}

// A limit too low for the run whose hard limit is too: the refusal gives
// every step the run needs. An administrator raises the hard limit alone,
// which leaves the soft one where it was, and the rest runs as printed in
// the user's shell: the run completes. A file's size (-f) and memory (-v)
// are the user's to raise after that; processes (-u) the run raises itself
// up to the hard limit, as it does open files.
TEST(ResourceLimits, PastTheHardLimitTheAdministratorsStepAndTheRestAsPrintedComplete) {
  SharedFolder folder;
  const ProcessLimit processes(folder);
  const std::string out = folder.file("out/reads.bam");
  struct Case {
    const char* option;    // ulimit's
    const char* resource;  // prlimit's
    long low;              // the soft and hard limit, in ulimit's units
    unsigned long unit;    // bytes of one of them to prlimit
  } cases[] = {
      {"-f", "--fsize", 4, 1024},
      {"-v", "--as", 100000, 1024},
      {"-u", "--nproc", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ulimit ") + c.option + " " + std::to_string(c.low));
    const bool nproc = std::string(c.option) == "-u";
    if (nproc && !processes.ready())
      GTEST_SKIP() << "neither root nor able to run a user namespace under a lower limit of processes";
    // Under soft:hard (prlimit's figures), the shell's steps, then the run.
    auto run = [&](const std::string& hard, const std::string& steps) {
      const std::string soft = std::to_string(c.low * c.unit);
      const std::vector<std::string> limited =
          nproc ? processes.prefix(c.low, hard)
                : std::vector<std::string>{"prlimit", std::string(c.resource) + "=" + soft + ":" + hard, "--"};
      const std::string driver = nproc ? processes.driver() : testutil::driverExe();
      return testutil::run(concat(limited, {"bash", "-c",
                                            steps + "exec " + driver + " -t 8 -r " + folder.file("ref.fa") + " -i " +
                                                folder.file("sample.bam") + " --algo ReadWriter " + out}));
    };
    const CommandResult refused =
        run(nproc ? std::to_string(processes.base() + c.low) : std::to_string(c.low * c.unit), "");
    EXPECT_EQ(refused.status, 1) << refused.err;
    const size_t error = refused.err.find("Error: ");
    ASSERT_NE(error, std::string::npos) << refused.err;
    const std::string line = refused.err.substr(error, refused.err.find('\n', error) - error);
    const std::string administrator = "an administrator raise the hard limit (ulimit -H" + std::string(c.option + 1);
    const size_t to = line.find(" now) to ", line.find(administrator));
    ASSERT_NE(to, std::string::npos) << line;
    const std::string figure = line.substr(to + 9, line.find_first_of(", ", to + 9) - to - 9);
    // The administrator's step, in prlimit's units.
    const std::string hard = figure == "unlimited" ? figure : std::to_string(std::atol(figure.c_str()) * c.unit);
    std::string steps;
    for (size_t at = line.find("such as with ", to); at != std::string::npos; at = line.find("such as with ", at + 1))
      steps += line.substr(at + 13, line.find(',', at) - at - 13) + " && ";
    SCOPED_TRACE(line);
    const CommandResult completed = run(hard, steps);
    EXPECT_EQ(completed.status, 0) << completed.err;
    sh("rm -f " + out + "*");
  }
}

// A run that opens more files than it may (ulimit -n), wherever it meets the
// limit: the reference, an input's index, an output as it is declared, a part
// of a shard in the temporary directory (a gVCF's as its lines are written
// too), Dedup's runs of lines and LocusCollector's chunks, an algorithm's
// interval list, and the modules the Python interpreter reads as it starts.
// Refused naming the file and a limit that takes the files every algorithm of
// the run keeps open at once, whichever file met it, and the run completes
// under that limit: Dedup with its lines in runs, and LocusCollector with a
// chunk a line, so that a merge reads 256 chunks at once. The limit that
// reaches each file is found by stepping it up from the lowest the program
// starts under: a descriptor more or less there moves it, not what the run is
// told.
TEST(ResourceLimits, TooManyOpenFilesEndsTheRunWithALimitThatFits) {
  TempDir dir;
  const std::string score = exampleScoreFile(dir), temp = dir.file("tmp"), out = dir.file("out");
  ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  using Words = std::vector<std::string>;
  const Words dedup{"-t", "4", "--algo", "Dedup", "--score_info", score, out + "/d.bam"};
  // Ten shards with far pairs, each leaving its lines in a run of its own.
  const Words dedupRuns = concat({"--traverse_param", "10000"}, dedup);
  const Words collect{"-t", "1", "--algo", "LocusCollector", "--fun", "score_info",
                      "--score_info_reduce", "0", "--block_size", "1", out + "/s.txt.gz"};
  // Every shard's part of the gVCF in a file of its own from its first line.
  const Words gvcf{"DRIVER_SHARD_PART_MEMORY=0", "-t", "2", "--traverse_param", "20000/1000", "--algo", "Haplotyper",
                   "--emit_mode", "gvcf", out + "/g.vcf.gz"};
  const std::string targets = dir.file("t.interval_list");
  testutil::writeFile(targets, sh("samtools view -H " + testutil::dataPath("sample.bam")) +
                                   "NC_016833.1\t1\t1000\t+\t.\nNC_016823.1\t1001\t2000\t+\t.\n");
  const Words hs{"-t", "1", "--algo", "HsMetricAlgo", "--targets_list", targets, "--baits_list", targets,
                 out + "/hs.txt"};
  // The interpreter says only which module it could not import.
  const Words python{"-t",    "1", "--algo", "Python",
                     std::string(DRIVER_SOURCE_DIR) + "/tests/algo/python/scripts/count.py",
                     "Algo",  out + "/n.txt"};
  struct Case {
    const char* what;
    const Words* run;
    std::string opened;  // the start of the file it could not open
    std::string name;    // and of that file's name
    bool keepsRuns = true;  // its algorithm keeps runs or chunks open beside the inputs
  } cases[] = {
      {"Dedup: the reference", &dedup, testutil::dataPath("ref.fa"), ""},
      {"Dedup: the score file's index", &dedup, score + ".tbi", ""},
      {"Dedup: its output as it is declared", &dedup, out + "/d.bam", ""},
      {"Dedup: a part", &dedup, temp + "/job", "d.bam_"},
      {"Dedup: a run of lines", &dedupRuns, temp + "/job", "dedup_expected_lines"},
      {"LocusCollector: its output as it is declared", &collect, out + "/s.txt.gz", ""},
      {"LocusCollector: a chunk", &collect, temp + "/job", "s.txt.gz_tmp_"},
      {"Haplotyper: a part of its gVCF", &gvcf, temp + "/job", "g.vcf.gz_", false},
      {"HsMetricAlgo: its interval list", &hs, targets, "", false},
      {"Python: its interpreter's modules", &python, "the Python interpreter's modules", "", false},
  };
  // A command's leading NAME=VALUE words are its environment.
  auto runUnder = [&](const Words& run, long files) {
    Words env{"env", "DRIVER_DEDUP_CHECK_MEMORY=0"};
    auto args = run.begin();
    while (args != run.end() && args->find('=') != std::string::npos && (*args)[0] != '-') env.push_back(*args++);
    const Words argv{"prlimit",    "--nofile=" + std::to_string(files),
                     "--",         testutil::driverExe(),
                     "--temp_dir", temp,
                     "-r",         testutil::dataPath("ref.fa"),
                     "-i",         testutil::dataPath("sample.bam")};
    return testutil::run(concat(concat(env, argv), Words(args, run.end())));
  };
  auto opened = [](const CommandResult& r) { return testutil::between(r.err, "could not open ", ", having "); };
  // Each command's runs under limits from the lowest up, while a case
  // needs one further.
  std::map<const Words*, std::vector<CommandResult>> sweeps;
  const long lowest = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CommandResult>& steps = sweeps[c.run];
    auto reaches = [&](const CommandResult& r) {
      const std::string path = opened(r), name = path.substr(path.rfind('/') + 1);
      return path.compare(0, c.opened.size(), c.opened) == 0 && name.compare(0, c.name.size(), c.name) == 0;
    };
    size_t at = 0;
    while (at < steps.size() && !reaches(steps[at])) ++at;
    while (at == steps.size() && (steps.empty() || steps.back().status != 0) && steps.size() < 400) {
      const long files = lowest + long(steps.size());
      steps.push_back(runUnder(*c.run, files));
      const CommandResult& r = steps.back();
      // Under the lowest limits the program's libraries do not load.
      if (r.status != 0 && r.err.find("error while loading shared libraries") == std::string::npos) {
        EXPECT_EQ(r.status, 1) << "ulimit -n " << files << "\n" << r.err;
        EXPECT_NE(r.err.find("\nError: The run opened too many files at once: it could not open "), std::string::npos)
            << "ulimit -n " << files << "\n" << r.err;
        EXPECT_EQ(listing(temp), "") << "ulimit -n " << files;
        EXPECT_EQ(listing(out), "") << "ulimit -n " << files;
      }
      sh("rm -rf " + out + "/* " + temp + "/*");
      if (reaches(r)) break;
      ++at;
    }
    ASSERT_LT(at, steps.size()) << "no limit reaches it before the run completes";
    const long files = lowest + long(at);
    const CommandResult& r = steps[at];
    SCOPED_TRACE("ulimit -n " + std::to_string(files) + "\n" + r.err);
    EXPECT_NE(r.err.find(", having " + std::to_string(files) + " open, the most it may (ulimit -n); with its input kept open, " +
                         (c.keepsRuns ? "and up to " : "it needs about ")),
              std::string::npos);
    EXPECT_EQ(r.err.find("fewer inputs"), std::string::npos);
    const long fits = administratorsFigure(r.err, "-n");
    if (c.keepsRuns) {
      const long algos = numberAfter(r.err, "and up to ");
      EXPECT_GT(algos, 0);
      EXPECT_GT(fits, algos);
    }
    EXPECT_GT(fits, files);
    CommandResult fixed = runUnder(*c.run, fits);
    EXPECT_EQ(fixed.status, 0) << fixed.err;
    sh("rm -rf " + out + "/* " + temp + "/*");
  }
}

}  // namespace resource_limits
