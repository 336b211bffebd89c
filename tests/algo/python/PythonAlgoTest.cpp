// The "Python" algorithm end to end: scripts beside the tests counted and
// compared with samtools, and small scripts written by each test for the
// protocol, the module's objects and the error paths.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

std::string scriptPath(const std::string& name) {
  return std::string(DRIVER_SOURCE_DIR) + "/tests/algo/python/scripts/" + name;
}

// The exit status is handed back unchecked, since many tests expect the run to fail. Options must
// come in the order the driver takes them: its own first, then --algo and what belongs to the
// algorithm.
CommandResult driver(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testutil::driverExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::run(argv);
}

// For helper commands that have to succeed. EXPECT_EQ records a failure but lets the test go on,
// so the caller still gets the result and may parse an output that is incomplete.
CommandResult sh(const std::string& command) {
  CommandResult r = testutil::runShell(command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r;
}

// A traversal run of script over the shipped reads; empty options add none.
CommandResult traverse(const std::string& script, const std::vector<std::string>& scriptArgs,
                       const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = options;
  for (const char* a : {"-r", "ref.fa", "-i", "sample.bam"}) args.push_back(a);
  // The two file names pushed above only hold places and are replaced here, counted from the end
  // so that leading options don't matter. With options {"-t", "8"} the list has six entries: index
  // 3 (6 - 3) takes the reference path and index 5 (6 - 1) the BAM path. This must stay ahead of
  // the pushes below, which would shift both positions.
  args[args.size() - 3] = testutil::dataPath("ref.fa");
  args[args.size() - 1] = testutil::dataPath("sample.bam");
  args.push_back("--algo");
  args.push_back("Python");
  args.push_back(script);
  args.insert(args.end(), scriptArgs.begin(), scriptArgs.end());
  return driver(args);
}

TEST(PythonScripts, CountsEqualSamtools) {
  TempDir dir;
  // -F 0x704 makes samtools skip a read that has at least one of those flag bits set, so the
  // script has to apply the same filter to reach this number.
  const std::string expected =
      sh("samtools view -c -F 0x704 " + testutil::dataPath("sample.bam")).out;
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    CommandResult r = traverse(scriptPath("count.py"), {"Algo", dir.file("n.txt")}, {"-t", threads});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared as text, so the script must also end its number with a newline, as samtools does.
    EXPECT_EQ(testutil::readFile(dir.file("n.txt")), expected);
  }
  // With an interval there is no samtools figure to compare with. Instead the one-thread count
  // becomes the reference for the eight-thread one, and both must lie below the count of the whole
  // file, which shows that the interval did restrict the run.
  std::string first;
  for (const char* threads : {"1", "8"}) {
    CommandResult r = traverse(scriptPath("count.py"), {"Algo", dir.file("n.txt")},
                               {"-t", threads, "--interval", testutil::dataPath("intervals.bed")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string n = testutil::readFile(dir.file("n.txt"));
    if (first.empty()) first = n;
    EXPECT_EQ(n, first);
    EXPECT_LT(std::stol(n), std::stol(expected));
  }
}

TEST(PythonScripts, CoverageAndReferenceEqualSamtools) {
  TempDir dir;
  std::string first;
  // Eight threads go first, so it is the multi-threaded output that is checked against samtools.
  // The one-thread output then only has to be identical to it, which also fixes the order of the
  // rows.
  for (const char* threads : {"8", "1"}) {
    SCOPED_TRACE(threads);
    CommandResult r =
        traverse(scriptPath("coverage.py"), {"Algo", dir.file("depth.txt"), dir.file("ref.txt")}, {"-t", threads});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string depth = testutil::readFile(dir.file("depth.txt"));
    // Empty only before the first run has delivered its table, so the slow samtools comparisons
    // are made once.
    if (first.empty()) {
      first = depth;
      // -a lists positions of depth zero too, and the two zero thresholds keep reads and bases of
      // low quality in the count.
      sh("samtools depth -a -Q 0 -q 0 " + testutil::dataPath("sample.bam") + " > " + dir.file("samtools.txt"));
      // samtools leaves out the contigs without reads; compare where it has rows.
      CommandResult diff = testutil::runShell("awk 'NR == FNR { d[$1 \":\" $2] = $3; next } ($1 \":\" $2) in d && "
                                              "d[$1 \":\" $2] != $3 { print; bad++ } END { exit bad > 0 }' " +
                                              dir.file("samtools.txt") + " " + dir.file("depth.txt"));
      // awk loads the samtools table under keys such as "contig:10", then prints each row of the
      // script's table whose depth differs and exits with 1 if there was one. That status is the
      // result of the comparison, which is why the command goes through runShell and not sh. The
      // message is cut to 2000 characters because a systematic error would print a row for very
      // many positions.
      EXPECT_EQ(diff.status, 0) << diff.out.substr(0, 2000);
      const int samtoolsRows = std::stoi(sh("wc -l < " + dir.file("samtools.txt")).out);
      // awk compares only positions found in both tables, so a samtools table with next to no rows
      // would pass unnoticed. This lower bound rules that out.
      EXPECT_GT(samtoolsRows, 100000);
      // Each line of ref.txt is a contig name, a tab and its bases. samtools faidx prints a header
      // and wrapped lines, so tail drops the header and tr joins the rest before comparing. A
      // mismatch only echoes a line and leaves the status at 0; the empty output below is the
      // actual check.
      CommandResult faidx = sh("while IFS=$'\\t' read contig bases; do "
                               "[ \"$bases\" = \"$(samtools faidx " + testutil::dataPath("ref.fa") +
                               " \"$contig\" | tail -n +2 | tr -d '\\n')\" ] || echo \"$contig differs\"; done < " +
                               dir.file("ref.txt"));
      EXPECT_EQ(faidx.out, "");
      // An empty ref.txt would give the loop above nothing to complain about, so the number of
      // lines is checked as well.
      EXPECT_EQ(std::stoi(sh("wc -l < " + dir.file("ref.txt")).out), 3);
    } else {
      EXPECT_EQ(depth, first);
    }
  }
}

// ---- small scripts written by the tests ----

// A script with a class Algo that records every protocol call, one line per
// call, in the file given as its first argument; `extra` is appended to the
// script (more methods or another class).
std::string recorder(const std::string& extra = "", bool withEngine = true, bool withRun = false) {
  // Without further arguments the first line is "init str " with a space at its end, because the
  // join yields nothing; the expected logs contain that space. The log is buffered until close(),
  // so a script that ends abruptly must flush it first if the test is to read it.
  std::string s =
      "class Algo:\n"
      "    def __init__(self, ctx, out, *args):\n"
      "        self.ctx = ctx\n"
      "        self.log = open(out, 'w')\n"
      "        self.log.write('init %s %s\\n' % (type(out).__name__, ' '.join(args)))\n"
      "    def open(self): self.log.write('open\\n')\n"
      "    def accumulate(self, v): self.log.write('accumulate %r\\n' % (v,))\n"
      "    def close(self):\n"
      "        self.log.write('close\\n')\n"
      "        self.log.close()\n";
  // These two methods have to be added before the Engine text, while the class body of Algo is
  // still open. Leaving one out gives a class that the driver must refuse in the matching run
  // mode.
  if (withEngine) s += "    def engine(self, ctx): return Engine(self, ctx)\n";
  if (withRun) s += "    def run(self): self.log.write('run\\n')\n";
  s +=
      "class Engine:\n"
      "    def __init__(self, algo, ctx):\n"
      "        self.algo = algo\n"
      "        self.ctx = ctx\n"
      "    def start(self): pass\n"
      "    def step(self, b, e): pass\n"
      "    def stop(self): return None\n";
  // The text ends inside class Engine, so an `extra` indented by four spaces adds to Engine, and a
  // method defined a second time replaces the first. With "    def stop(self): return (1, 'a')\n"
  // the log gets "accumulate (1, 'a')" in place of "accumulate None". An `extra` starting in
  // column zero is module code, and it must assign its function, as in `Algo.run = run`, to change
  // Algo.
  return s + extra;
}

struct ScriptRun {
  int status;
  std::string err;
  // Empty as well when the script never got as far as opening its log.
  std::string log;
};

// Writes script into dir as s.py and runs it on the small reference region
// NC_016823.1 (one shard), with the log file as the class's first argument.
ScriptRun runScript(const TempDir& dir, const std::string& script, std::vector<std::string> classArgs = {},
                    std::vector<std::string> options = {}, bool withLog = true) {
  testutil::writeFile(dir.file("s.py"), script);
  // Tests call this several times with one folder. A log left from the previous run would
  // otherwise be taken for that of a script that fails before opening its own. The result is
  // ignored because there may be nothing to remove.
  std::remove(dir.file("log.txt").c_str());
  std::vector<std::string> args = options;
  // Given options replace the defaults as a whole and are not added to them. {"--passthru"} alone
  // therefore runs without reference and reads, and a caller that needs those must name them
  // again.
  if (options.empty()) {
    args = {"-r", testutil::dataPath("ref.fa"), "-i", testutil::dataPath("sample.bam"), "--interval",
            "NC_016823.1"};
  }
  args.push_back("--algo");
  args.push_back("Python");
  args.push_back(dir.file("s.py"));
  if (withLog) {
    // Class name and log path go in front of the caller's arguments: {"x", "y"} becomes {"Algo",
    // log path, "x", "y"}, of which the constructor receives the log path, x and y.
    classArgs.insert(classArgs.begin(), "Algo");
    classArgs.insert(classArgs.begin() + 1, dir.file("log.txt"));
  }
  args.insert(args.end(), classArgs.begin(), classArgs.end());
  CommandResult r = driver(args);
  std::string log;
  // A missing log is an ordinary outcome here, for instance when the script raises while loading,
  // so the file is probed before it is read.
  FILE* f = fopen(dir.file("log.txt").c_str(), "r");
  if (f) {
    fclose(f);
    log = testutil::readFile(dir.file("log.txt"));
  }
  return {r.status, r.err, log};
}

TEST(PythonProtocol, CallsAndErrors) {
  TempDir dir;
  struct Case {
    std::string name, script;
    std::vector<std::string> classArgs;
    // Compared only as zero or not zero, so the exact exit code of a failing run is not pinned
    // down.
    int status;
    std::string err;  // a part of standard error; empty: no check
    std::string log;  // the whole log; "*" for no check
    // Text that must not appear in standard error; empty for no check. The SystemExit case uses
    // it: the run has to fail, yet without printing a traceback.
    std::string notErr = "";
  } cases[] = {
      {"arguments are str", recorder(), {"x", "y"}, 0, "", "init str x y\nopen\naccumulate None\nclose\n"},
      {"module beside the script", "from helper import Algo\n", {"x"}, 0, "", "init str x\nopen\naccumulate None\nclose\n"},
      {"raising while loading", "raise ValueError('boom')\n", {}, 1, "ValueError: boom", ""},
      {"class not callable", "Algo = 3\n", {}, 1, "Python: Algo is not callable", ""},
      {"class missing", "x = 1\n", {}, 1,
       "AttributeError: module '__main__' has no attribute 'Algo'\n"
       "Python: the script must define class Algo (or name its class after the script: --algo Python script.py "
       "CLASS), with engine(context) for a run over reads and run() for a run without inputs; see driver --help "
       "algo Python\n",
       ""},
      {"no engine in traversal", recorder("", false), {}, 1,
       "Algo does not support traversal mode, Algo.engine() method is not defined\n"
       "Python: the script must define Algo.engine(context), which a run over reads or a reference calls once per "
       "worker thread for an object with start(), step(begin, end) and stop(); see driver --help algo Python\n",
       "*"},
      {"SystemExit in step", recorder("    def step(self, b, e): raise SystemExit(3)\n"), {}, 1,
       "Python: python execution error", "*", "Traceback"},
      {"exception in step", recorder("    def step(self, b, e): raise KeyError('k')\n"), {}, 1,
       "Traceback (most recent call last)", "*"},
      {"stop returning a value", recorder("    def stop(self): return (1, 'a')\n"), {}, 0, "",
       "init str \nopen\naccumulate (1, 'a')\nclose\n"},
      {"read used after its step",
       recorder("    def step(self, b, e):\n"
                "        if not hasattr(self, 'kept'):\n"
                "            r = self.ctx.fetch_reads(b, e)\n"
                "            if r: self.kept = r[0]\n"
                "        else:\n"
                "            try: self.kept.name\n"
                "            except RuntimeError as x: self.algo.log.write(str(x) + '\\n'); del self.kept\n"
                "            self.kept = None; self.step = lambda b, e: None\n"),
       {}, 0, "", "init str \nopen\nThe read has been purged\naccumulate None\nclose\n"},
      {"engine raising", recorder("def bad(self, ctx): raise RuntimeError('no engine')\nAlgo.engine = bad\n"), {}, 1,
       "RuntimeError: no engine", "*"},
  };
  // Needed by the case that imports Algo from a module beside the script. It stays in place for
  // all cases, while s.py is rewritten for each.
  testutil::writeFile(dir.file("helper.py"), recorder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptRun r = runScript(dir, c.script, c.classArgs);
    EXPECT_EQ(r.status != 0, c.status != 0) << r.err;
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    if (!c.notErr.empty()) {
      EXPECT_EQ(r.err.find(c.notErr), std::string::npos) << r.err;
    }
    // Used where a run fails after the log may have been started, and what it holds by then is not
    // part of the test.
    if (c.log != "*") {
      EXPECT_EQ(r.log, c.log);
    }
  }
}

// A module imported from beside the script leaves no compiled copy there:
// the script's folder is the user's.
TEST(PythonProtocol, ImportsLeaveNoBytecodeBesideTheScript) {
  TempDir dir;
  testutil::writeFile(dir.file("helper.py"), recorder());
  ScriptRun r = runScript(dir, "from helper import Algo\n", {"x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.log, "init str x\nopen\naccumulate None\nclose\n");
  // -A shows hidden entries too. A __pycache__ folder or a .pyc file would be a fourth name in the
  // listing and break the comparison.
  CommandResult listing = sh("ls -A " + dir.path());
  EXPECT_EQ(listing.out, "helper.py\nlog.txt\ns.py\n");
}

// What runs is the script named on the command line and what it imports
// from beside it or from the system: PYTHONPATH is not followed.
TEST(PythonProtocol, EnvironmentDoesNotAddModules) {
  TempDir dir, other;
  testutil::writeFile(other.file("elsewhere.py"), recorder());
  // Set in this process so that the driver started by runScript inherits it, and removed right
  // after the run to keep it from the tests that follow.
  setenv("PYTHONPATH", other.path().c_str(), 1);
  ScriptRun r = runScript(dir, "from elsewhere import Algo\n");
  unsetenv("PYTHONPATH");
  EXPECT_NE(r.status, 0);
  // A non-zero status alone could have another cause; the message ties the failure to the import.
  EXPECT_NE(r.err.find("ModuleNotFoundError: No module named 'elsewhere'"), std::string::npos) << r.err;
}

TEST(PythonProtocol, NonTraversalRunCallsOpenRunClose) {
  TempDir dir;
  // The script defines both engine() and run(). The log has no accumulate line, so the run without
  // inputs went through run() and handed over no shard results.
  ScriptRun r = runScript(dir, recorder("", true, true), {}, {"--passthru"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.log, "init str \nopen\nrun\nclose\n");
  // The algorithm's context has no contig; its mode names the run mode.
  r = runScript(dir, recorder("def run(self):\n    self.log.write('%s %r %r\\n' % (self.ctx.mode, self.ctx.fragment,"
                              " self.ctx.fetch_ref('NC_016823.1', 0, 4)))\nAlgo.run = run\n", true, false),
                {}, {"--passthru"});
  // The options name no reference, so fetch_ref gives None instead of raising, just as fragment is
  // None when there is no region to work on.
  EXPECT_EQ(r.log, "init str \nopen\npassthru None None\nclose\n");
  // Without run: refused with the mode text.
  r = runScript(dir, recorder("", true, false), {}, {"--passthru"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Algo does not support non-traversal mode, Algo.run() method is not defined\n"
                       "Python: the script must define Algo.run(), which a run without inputs calls to do its "
                       "work; see driver --help algo Python\n"),
            std::string::npos)
      << r.err;
}

TEST(PythonProtocol, CommandLineErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--algo", "Python"}, "Python: missing script file"},
      {{"--algo", "Python", "--bogus", "x.py"}, "Python: unknown option"},
      {{"--algo", "Python", dir.file("missing.py")},
       "Python: Failed to open script file " + dir.file("missing.py") + ", No such file or directory"},
      {{"--algo", "Python", dir.file("missing.py")}, "Python: Error loading script file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // A reference is always given, so that the complaint is about the script and not about a
    // missing input.
    std::vector<std::string> args = {"-r", testutil::dataPath("ref.fa")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult r = driver(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  CommandResult r = driver({"-h", "--algo", "Python"});
  EXPECT_EQ(r.status, 0);
  // rfind with start position 0 can only match at the very beginning, so this reads as "starts
  // with". The usage text is expected on standard error although the status is 0.
  EXPECT_EQ(r.err.rfind("Usage for Python:\n  driver -r reference.fasta [driver_options] \\\n"
                        "         --algo Python script.py [class [args]]\n"
                        "  (script.py is a Python 3 script)\n",
                        0),
            0u)
      << r.err;
  // What the script defines and which of its methods a run calls.
  r = driver({"--help", "algo", "Python"});
  EXPECT_EQ(r.status, 0);
  for (const char* said : {"The script defines a class, Algo unless the segment names another",
                           "    engine(context)       a run over reads or a reference (traversal)",
                           "    run()                 a run without inputs",
                           "    accumulate(value)     what stop() returned, once per shard in genome order\n",
                           "See the README section \"Scripting: the \\\"Python\\\" algorithm\"."})
    EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
  r = driver({"--help", "algo"});
  // The line breaks on both sides require the name on a line of its own, not just somewhere in the
  // text.
  EXPECT_NE(r.err.find("\n  Python\n"), std::string::npos) << r.err;
}

TEST(PythonContext, ModesExtensionAndArguments) {
  TempDir dir;
  // start() tries the attributes of the context, step() its calls. step() works only when b is 0,
  // so its lines appear once however many steps the region is cut into.
  const std::string script = recorder(
      "    def start(self):\n"
      "        c = self.ctx\n"
      "        log = self.algo.log\n"
      "        log.write('mode %s fragment %r contig %r\\n' % (c.mode, c.fragment, c.contig))\n"
      "        for bad in ([1, 2], (1, 2, 3), (1, 2.5)):\n"
      "            try: c.extension = bad\n"
      "            except TypeError as x: log.write('%s %r\\n' % (x, c.extension))\n"
      "        c.extension = (100, 100000)\n"
      "        log.write('groups %r\\n' % (c.read_groups is not None,))\n"
      "    def step(self, b, e):\n"
      "        if b == 0:\n"
      "            reads = self.ctx.fetch_reads(0, 5153)\n"
      "            everything = self.ctx.fetch_reads(0, 5153, 0)\n"
      "            self.algo.log.write('reads %s %s\\n' % (len(reads) > 0, len(everything) >= len(reads)))\n"
      "            for args in ((5, 1), ):\n"
      "                for f in (self.ctx.fetch_ref, self.ctx.fetch_reads):\n"
      "                    try: f(*args)\n"
      "                    except ValueError as x: self.algo.log.write('%s\\n' % x)\n"
      "            try: self.ctx.coverage(5, 1, [])\n"
      "            except ValueError as x: self.algo.log.write('%s\\n' % x)\n"
      "            try: self.ctx.coverage(0, 5, [1])\n"
      "            except TypeError as x: self.algo.log.write('%s\\n' % x)\n"
      "            self.algo.log.write('ref %s %r\\n' % (self.ctx.fetch_ref(5150, 5160), self.ctx.coverage(3, 3, reads)))\n"
      "            r = reads[0]\n"
      "            self.algo.log.write('read %s %s %s %s %s\\n' % (type(r.bases).__name__, type(r.quals).__name__,\n"
      "                r.chr, r.cigar_blocks[0][0], r.group is not None))\n");
  ScriptRun r = runScript(dir, script);
  ASSERT_EQ(r.status, 0) << r.err;
  // Each refused extension is followed by (0, 0), which shows that a bad value leaves the old one
  // in place. The same range error comes three times because fetch_ref, fetch_reads and coverage
  // each get begin 5 and end 1. fetch_ref(5150, 5160) is clipped at the contig's end, 5153, and so
  // returns 3 bases, while the empty range coverage(3, 3) is no error and gives an empty tuple.
  EXPECT_EQ(r.log,
            "init str \nopen\n"
            "mode unsharded fragment ('NC_016823.1', 0, 5153) contig ('NC_016823.1', 0, 5153)\n"
            "The extension attribute value must be a tuple of size 2 (0, 0)\n"
            "The extension attribute value must be a tuple of size 2 (0, 0)\n"
            "The extension attribute values must be integers (0, 0)\n"
            "groups True\n"
            "reads True True\n"
            "The end 1 is below the begin 5\n"
            "The end 1 is below the begin 5\n"
            "The end 1 is below the begin 5\n"
            "Element 0 is not a Read object\n"
            "ref ATA ()\n"
            "read str bytearray NC_016823.1 M True\n"
            "accumulate None\nclose\n");
}

TEST(PythonContext, ShardedModeAndTwoSegments) {
  TempDir dir;
  // The shard names the same 5153 bases as the default interval, counted from 1, so the mode is
  // what changes. Reference and reads are repeated because own options displace the defaults.
  ScriptRun r = runScript(dir, recorder("    def start(self): self.algo.log.write(self.ctx.mode + '\\n')\n"), {},
                          {"-r", testutil::dataPath("ref.fa"), "-i", testutil::dataPath("sample.bam"), "--shard",
                           "NC_016823.1:1-5153"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.log, "init str \nopen\nsharded\naccumulate None\nclose\n");
  // Two segments, each in its own interpreter: a module-level list of one
  // script is not the other's.
  const std::string script = "seen = []\n" + recorder("    def start(self):\n"
                                                       "        seen.append(1)\n"
                                                       "        self.algo.log.write('seen %d\\n' % len(seen))\n");
  testutil::writeFile(dir.file("t.py"), script);
  // Both segments name the same script file and differ only in their log. If they shared the
  // module's list, one of the logs would say "seen 2".
  CommandResult two = driver({"-t", "4", "-r", testutil::dataPath("ref.fa"), "-i", testutil::dataPath("sample.bam"),
                              "--interval", "NC_016823.1", "--algo", "Python", dir.file("t.py"), "Algo",
                              dir.file("a.txt"), "--algo", "Python", dir.file("t.py"), "Algo", dir.file("b.txt")});
  ASSERT_EQ(two.status, 0) << two.err;
  for (const char* log : {"a.txt", "b.txt"})
    EXPECT_EQ(testutil::readFile(dir.file(log)), "init str \nopen\nseen 1\naccumulate None\nclose\n") << log;
}

// ctx.tempfile() without --temp_dir makes its file in the run's scratch
// folder under $TMPDIR, never in the current folder: a run killed outright
// leaves it there, and the next run, whatever it does, removes the folder.
TEST(PythonContext, TempfilesOfAKilledRunGoWithTheNextRun) {
  TempDir work, tmp;
  // SIGKILL gives Python no chance to write out its buffers or call close(), so the path is
  // flushed before the kill. Without that the log would come out empty and the test could not tell
  // where the file was.
  testutil::writeFile(work.file("s.py"),
                      recorder("import os, signal\n"
                               "def run(self):\n"
                               "    path = self.ctx.tempfile('work.txt', 4)\n"
                               "    self.log.write(path + '\\n')\n"
                               "    self.log.flush()\n"
                               "    os.kill(os.getpid(), signal.SIGKILL)\n"
                               "Algo.run = run\n",
                               true, false));
  // The run starts inside the work folder, so a file made in the current folder would show up in
  // the listing of it below. TMPDIR is set for this one command only. The script is named as s.py,
  // which lets the same command run again after the file is replaced.
  const std::string run = "cd '" + work.path() + "' && TMPDIR='" + tmp.path() + "' '" + testutil::driverExe() +
                          "' -r '" + testutil::dataPath("ref.fa") + "' --passthru --algo Python s.py Algo log.txt";
  CommandResult killed = testutil::runShell(run);
  EXPECT_NE(killed.status, 0);
  const std::string log = testutil::readFile(work.file("log.txt"));
  const std::string folder = sh("ls -A '" + tmp.path() + "'").out;
  // Only the start of the folder's name is fixed. The listing also has to be a single line for the
  // path check below to hold.
  ASSERT_EQ(folder.rfind("driver-", 0), 0u) << folder << log;
  const std::string head = "init str \nopen\n";
  ASSERT_EQ(log.rfind(head, 0), 0u) << log;
  const std::string path = log.substr(head.size());
  // `folder` still has the newline of ls, hence the size - 1. The name asked for, work.txt, is
  // split around a varying part: the path must begin with the scratch folder and "work_", and end
  // with ".txt".
  EXPECT_EQ(path.rfind(tmp.path() + "/" + folder.substr(0, folder.size() - 1) + "/work_", 0), 0u) << path;
  // Five characters: the extension and the newline that the script writes after the path.
  EXPECT_EQ(path.substr(path.size() - 5), ".txt\n") << path;
  EXPECT_EQ(sh("ls -A '" + work.path() + "'").out, "log.txt\ns.py\n");

  // Same file name, but now a script that finishes normally; it never calls tempfile(), so the
  // clean-up cannot depend on the script asking for a scratch file.
  testutil::writeFile(work.file("s.py"), recorder("", true, true));
  CommandResult next = testutil::runShell(run);
  ASSERT_EQ(next.status, 0) << next.err;
  // `folder` ends in a newline, so the message must also end its line right after the folder's
  // name.
  EXPECT_NE(next.err.find("OutputFiles: removed 1 scratch folder that a run on this host left in " + tmp.path() +
                          " when it was killed: " + folder),
            std::string::npos)
      << next.err;
  // Empty means that the killed run's folder is gone and that this run left none of its own.
  EXPECT_EQ(sh("ls -A '" + tmp.path() + "'").out, "");
}

// aux() of every type letter of the format on a BAM made byte by byte.
TEST(PythonRead, AuxiliaryFields) {
  TempDir dir;
  const std::string bam = dir.file("aux.bam");
  // The index is built only if the BAM was written, and it is there for the driver to fetch reads
  // by region.
  sh(std::string(DRIVER_ORACLE_PYTHON) + " " + scriptPath("make_aux_bam.py") + " " + bam + " && samtools index " + bam);
  // A read that spans the border of two steps can be fetched in both. Logging it only in the step
  // that holds its start gives one line per read. aux() without a tag returns all fields as pairs;
  // with a tag it returns that field's value, or None if the read lacks it.
  const std::string script = recorder(
      "    def step(self, b, e):\n"
      "        for r in self.ctx.fetch_reads(b, e):\n"
      "            if not b <= r.start < e: continue\n"
      "            out = [r.name]\n"
      "            for args in ((), ('XI',), ('XZ',), ('NO',)):\n"
      "                try: out.append(repr(r.aux(*args)))\n"
      "                except (TypeError, ValueError) as x: out.append('%s: %s' % (type(x).__name__, x))\n"
      "            self.algo.log.write(' | '.join(out) + '\\n')\n");
  ScriptRun r = runScript(dir, script, {}, {"-r", testutil::dataPath("ref.fa"), "-i", bam});
  ASSERT_EQ(r.status, 0) << r.err;
  // The values show the width and sign of each type: 200, 60000 and 3000000000 would turn negative
  // if read as signed. The fractions, such as 1.5 and 0.25, are exact in single precision, so
  // their repr has no stray digits. An array with one element stays a tuple, as in (-300,).
  EXPECT_EQ(r.log,
            "init str \nopen\n"
            "every | [('RG', 'rg1'), ('XA', 'x'), ('Xc', -5), ('XC', 200), ('Xs', -300), ('XS', 60000), ('Xi', -70000), "
            "('XI', 3000000000), ('Xf', 1.5), ('XZ', 'hello'), ('XH', '1AE3'), ('Bc', (-1, 2, 3)), "
            "('BC', (1, 255)), ('Bs', (-300,)), ('BS', (60000,)), ('Bi', (-70000,)), ('BI', (3000000000,)), "
            "('Bf', (0.5, 0.25))] | 3000000000 | 'hello' | None\n"
            "accumulate None\nclose\n");
}

}  // namespace
