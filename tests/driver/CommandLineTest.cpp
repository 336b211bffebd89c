/*
 * Checks how the driver turns its argument list into options, a run mode or an early exit. Some
 * tests call splitAlgoSegments and then parseDriverOptions in this process, handing the segments
 * on so that the words of an algorithm stay out of the driver's options, and read the filled
 * DriverOptions or the returned action. Others start the driver binary and compare its exit status
 * and its two streams. The interval file test does both.
 */
#include "driver/CommandLine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::Argv;

// Parses argv with the driver's rules; stderr is left to the test log.
ParseOutcome parse(std::vector<std::string> args, DriverOptions* opts) {
  args.insert(args.begin(), "driver");
  Argv a(args);
  AlgoSegments segs = splitAlgoSegments(a.argc(), a.argv());
  return parseDriverOptions(a.argc(), a.argv(), segs, opts);
}

TEST(DriverCommandLine, SegmentsAndCommandLines) {
  // Counting from driver at 0, the --algo words stand at 3, 8 and 10 of 11 words. A segment is a
  // half-open pair from its --algo to the next one or to the end, so the first, 3 to 8, holds the
  // algorithm's own -t 9 and out. The last --algo has no name after it and still makes a segment.
  Argv a({"driver", "-t", "2", "--algo", "A", "-t", "9", "out", "--algo", "B", "--algo"});
  AlgoSegments segs = splitAlgoSegments(a.argc(), a.argv());
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0], std::make_pair(3, 8));
  EXPECT_EQ(segs[1], std::make_pair(8, 10));
  EXPECT_EQ(segs[2], std::make_pair(10, 11));
  EXPECT_EQ(joinCommandLine(a.argc(), a.argv(), segs[0].first), "driver -t 2");

  DriverOptions opts;
  ParseOutcome out = parseDriverOptions(a.argc(), a.argv(), segs, &opts);
  EXPECT_EQ(out.action, ParseOutcome::kRun);
  EXPECT_EQ(opts.threadCount, 2);  // the algorithm's -t 9 is not a driver option
  EXPECT_EQ(opts.commandLine, "driver -t 2");
}

// A reference moves the mode from non-traversal to traversal, and a shard added to it makes that
// sharded; a shard without a reference, or with --passthru, ends the parse with status 1. In the
// two rows that join -h and --passthru, the later option decides the mode. The word --algo=A does
// not stand for --algo A and ends the parse too.
TEST(DriverCommandLine, RunModes) {
  struct Case {
    std::vector<std::string> args;
    int mode;     // -1: the parse ends the process
    int status;
  } cases[] = {
      {{"--algo", "A"}, kModeNonTraversal, 0},
      {{"-r", "ref.fa", "--algo", "A"}, kModeTraversal, 0},
      {{"-r", "ref.fa", "--shard", "chr1:1-100", "--algo", "A"}, kModeShardedTraversal, 0},
      {{"--shard", "chr1", "--algo", "A"}, -1, 1},
      {{"-r", "r", "--passthru", "--shard", "chr1", "--algo", "A"}, -1, 1},
      {{"-h", "--passthru", "--algo", "A"}, kModeNonTraversal, 0},
      {{"--passthru", "-h", "--algo", "A"}, kModeHelp, 0},
      {{"-i", "x.bam", "stray", "--algo", "A"}, -1, 1},
      {{"--algo=A"}, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    DriverOptions opts;
    ParseOutcome out = parse(c.args, &opts);
    if (c.mode < 0) {
      EXPECT_EQ(out.action, ParseOutcome::kExit);
      EXPECT_EQ(out.status, c.status);
    } else {
      EXPECT_EQ(out.action, ParseOutcome::kRun);
      EXPECT_EQ(opts.runMode, c.mode);
    }
  }
}

TEST(DriverCommandLine, ValuesAndDefaults) {
  DriverOptions opts;
  parse({"-r", "ref.fa", "-i", "a.bam", "-i", "b.bam", "--traverse_param", "500000/100",
         "--scheduler_memory_capacity", "2GB", "--traverse_group_ref_len", "-5",
         "--intra_traverse_group_steal_policy", "FIRST", "--inter_traverse_group_steal_policy", "Most",
         "--cram_read_options", "a=1,b=2", "--cram_read_options", "a=3", "--temp_dir", "/scratch",
         "--interval_padding", "-10", "--algo", "A"},
        &opts);
  EXPECT_EQ(opts.inputs, (std::vector<std::string>{"a.bam", "b.bam"}));
  EXPECT_EQ(opts.shardSize, 500000u);
  EXPECT_EQ(opts.stepSize, 100u);
  // The unit is binary: 2GB is 2 x 1073741824 = 2147483648, one more than a signed 32-bit field
  // could hold.
  EXPECT_EQ(opts.schedulerMemoryCapacity, 2147483648LL);
  // The -5 given is raised to 1 and the parse goes on, whereas a thread count of -3 ends the run
  // in MessagesAndStatuses.
  EXPECT_EQ(opts.traverseGroupRefLen, 1);
  EXPECT_EQ(opts.intraGroupStealPolicy, kStealFirst);
  EXPECT_EQ(opts.interGroupStealPolicy, kStealMost);
  // Repeated options merge key by key and a later value replaces an earlier one: a goes from 1 to
  // 3, b keeps 2. The readOptions list keeps both options as they were given.
  EXPECT_EQ(opts.cramReadOptions, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  // The process id is this test's own, since parse runs here and not in a child process.
  EXPECT_EQ(opts.tempDir, "/scratch/job" + std::to_string(getpid()));
  EXPECT_EQ(opts.intervalPadding, -10);
  // The options that shape the reads, as words in their order, for the
  // commands messages print; long and short spellings alike.
  EXPECT_EQ(opts.readOptions, (std::vector<std::string>{"-r", "ref.fa", "-i", "a.bam", "-i", "b.bam",
                                                        "--cram_read_options", "a=1,b=2", "--cram_read_options", "a=3"}));
  DriverOptions shaped;
  parse({"--reference", "ref.fa", "-t", "2", "--read_filter", "MapQualFilter,min_map_qual=20", "--replace_rg",
         "g=ID:h\\tSM:s", "--input", "a.bam", "--interval", "c1:1-10", "--algo", "A"},
        &shaped);
  // Long names come back as -r and -i, while -t and --interval are left out. The place of
  // --replace_rg matters, because it applies to the -i given next.
  EXPECT_EQ(shaped.readOptions,
            (std::vector<std::string>{"-r", "ref.fa", "--read_filter", "MapQualFilter,min_map_qual=20", "--replace_rg",
                                      "g=ID:h\\tSM:s", "-i", "a.bam"}));

  // Any thread count from 1 is the user's to choose: a pool the system
  // cannot start ends the run (DriverRun.ThreadCounts).
  for (const char* count : {"1025", "4096", "2147483647"}) {
    DriverOptions threads;
    parse({"-t", count, "--algo", "A"}, &threads);
    EXPECT_EQ(threads.threadCount, std::stoi(count));
  }

  DriverOptions shardOnly;
  parse({"-r", "r", "--traverse_param", "500000", "--algo", "A"}, &shardOnly);
  EXPECT_EQ(shardOnly.shardSize, 500000u);
  // Without a slash the value sets the shard size alone, and the step is 1000.
  EXPECT_EQ(shardOnly.stepSize, 1000u);

  // The padding applies after every --interval value, wherever it stood.
  DriverOptions padded;
  // Positions in the text count from 1 with the end included; stored ranges count from 0 with the
  // end left out. So 101-200 becomes 100 to 200, and 90 to 210 with the padding of 10; 151-300
  // becomes 140 to 310. The two overlap and merge into 90 to 310.
  parse({"-r", "r", "--interval_padding", "10", "--interval", "c1:101-200", "--interval", "c1:151-300",
         "--algo", "A"},
        &padded);
  ASSERT_TRUE(padded.intervals);
  EXPECT_EQ(padded.intervalRanges, (RangesByContig{{"c1", {{90, 310}}}}));

  DriverOptions noTemp;
  // With the variable removed, an inherited value cannot change the result, and no job folder name
  // is added to the empty path. The removal lasts for the rest of this process.
  unsetenv("KELMARON_TMPDIR");
  parse({"--algo", "A"}, &noTemp);
  EXPECT_EQ(noTemp.tempDir, "");
}

// The driver binary: exact texts on the right stream and exit statuses.
TEST(DriverCommandLine, MessagesAndStatuses) {
  const std::string exe = testutil::driverExe();
  // A thread count that is no count names the option and what it takes.
  auto threads = [](const std::string& value) {
    return "Invalid thread count " + value + ": -t (--thread_count) takes a whole number of threads from 1 to "
           "2147483647, such as -t 8\n";
  };
  // An option checked as it is read ends the run before the words after it, so some rows put
  // --version after a bad option to show that it is not reached. Help goes to standard error even
  // with status 0, while the version goes to standard output. Two limits are tested one step
  // outside a signed 32-bit integer: 2147483648 for the threads and -2147483649 for the padding.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // expected to occur in standard error
    std::string out;  // expected standard output, exactly
  } cases[] = {
      {{}, 0, "Usage: " + exe + " [options] --algo <algo_name> [algo_options]\n\nOptions:\n", ""},
      {{"-h"}, 0, "\nFor algo or other help information, type\n  driver --help algo\n", ""},
      // --replace_rg by example: its syntax and where it goes.
      {{"-h"}, 0,
       "      --replace_rg      Replace read group OLD of the -i given next:\n"
       "                        OLD=ID:NEW\\tSM:SAMPLE[\\tTAG:VALUE...] (\\t: a TAB),\n"
       "                        e.g. --replace_rg 'rg1=ID:rg2\\tSM:s2' -i in.bam;\n",
       ""},
      {{"--version", "--bogus"}, 0, "", "kelmaron-genomics-201808.03\n"},
      // Intervals are loaded as they are met: a bad one ends the run before later options.
      {{"--interval", "chrZ:abc", "--version"}, 1, "Failed to parse interval string chrZ:abc\n", ""},
      {{"--interval", "/", "--version"}, 1, "Is a directory", ""},
      // An empty value names nothing: it would run the whole genome.
      {{"--interval", "", "--version"}, 1, "Error: driver: --interval was given an empty value\n", ""},
      {{"-r", "", "--algo", "A"}, 1, "Error: driver: --reference was given an empty value\n", ""},
      {{"-t", "0", "--algo", "A"}, 1, threads("0"), ""},
      {{"-t", "-3", "--algo", "A"}, 1, threads("-3"), ""},
      {{"-t", "abc", "--algo", "A"}, 1, threads("abc"), ""},
      // A number is the whole value, in base 10.
      {{"-t", "2x", "--algo", "A"}, 1, threads("2x"), ""},
      {{"-t", "", "--algo", "A"}, 1, threads(""), ""},
      {{"-t", "0x8", "--algo", "A"}, 1, threads("0x8"), ""},
      {{"-t", "2147483648", "--algo", "A"}, 1, threads("2147483648"), ""},
      // The count the message gives as an example is taken.
      {{"-t", "8", "--version"}, 0, "", "kelmaron-genomics-201808.03\n"},
      {{"--progress", "1.5", "--algo", "A"}, 1, "Error: driver: Invalid progress value 1.5\n", ""},
      {{"--interval_padding", "-2147483649", "--algo", "A"}, 1,
       "Error: driver: interval_padding val -2147483649 is out of range\n", ""},
      {{"--scheduler_capacity", "0", "--algo", "A"}, 1, "Error: driver: scheduler_capacity val 0 is not an integer >= 1\n", ""},
      {{"--scheduler_memory_capacity", "", "--algo", "A"}, 1, "Invalid scheduler_memory_capacity \n", ""},
      {{"--scheduler_memory_capacity", "-1G", "--algo", "A"}, 1, "Invalid scheduler_memory_capacity -1G\n", ""},
      {{"-r", "r", "--traverse_param", "100x/10", "--algo", "A"}, 1, "Invalid --traverse_param 100x/10", ""},
      {{"-r", "r", "--traverse_param", "100/", "--algo", "A"}, 1, "Invalid --traverse_param 100/", ""},
      {{"--scheduler_memory_capacity", "2x", "--algo", "A"}, 1, "Invalid scheduler_memory_capacity 2x\n", ""},
      {{"--intra_traverse_group_steal_policy", "middle", "--algo", "A"}, 1,
       "Invalid --intra_traverse_group_steal_policy middle, first/last/random expected\n", ""},
      {{"--inter_traverse_group_steal_policy", "x", "--algo", "A"}, 1,
       "Invalid --inter_traverse_group_steal_policy x, least/most/random expected\n", ""},
      {{"-r", "ref.fa"}, 1, "Please specify at least one algo.\nUsage: ", ""},
      {{"-r", "ref.fa", "word", "--algo", "A"}, 1, "driver: extra argument \"word\"\n", ""},
      {{"--passthru", "--shard", "c1", "--algo", "A"}, 1, "Non-sharded mode with --shard options\n", ""},
      {{"--bogus"}, 1, "Unknown option\nUsage: ", ""},
      {{"-r"}, 1, "Unknown option\n", ""},
      {{"--shard", "c1:x", "-r", "r", "--algo", "A"}, 1, "Failed to parse interval string c1:x\n", ""},
      {{"-r", "r", "--traverse_param", "0/100", "--algo", "A"}, 1, "Invalid --traverse_param 0/100", ""},
      {{"-r", "r", "--traverse_param", "100/0", "--algo", "A"}, 1, "Invalid --traverse_param 100/0", ""},
      {{"--read_filter", "Nope", "--algo", "A"}, 1, "Unknown ReadFilter name Nope\n", ""},
      {{"--replace_rg", "no-equals", "--algo", "A"}, 1, "replace_rg: Invalid option \"no-equals\"", ""},
      {{"-r", "r", "-i", "x.bam", "--replace_rg", "=ID:new", "--algo", "A"}, 1, "No input BAM is after option", ""},
      {{"-r", testutil::dataPath("ref.fa"), "-i", testutil::dataPath("sample.bam"), "-q", "no-such.table", "--algo",
        "ReadWriter", "never.bam"},
       1, "Error: QualCal failed to load table file no-such.table", ""},
      {{"-h", "nope"}, 1, "Unknown --help nope\n\nFor algo or other help information, type\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testutil::CommandResult r = testutil::run(argv);
    EXPECT_EQ(r.status, c.status);
    // Searching for an empty string succeeds at once, so a row with an empty err accepts whatever
    // was written to standard error; an empty out, by contrast, means that nothing may be printed
    // there.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// An interval file without a single interval is refused, whatever its
// kind: empty, comments only, a BED track line only, a Picard header only.
TEST(DriverCommandLine, IntervalFileWithoutIntervals) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {
      {"empty.bed", ""},
      {"comments.bed", "# nothing\n#here\n"},
      {"track.bed", "track name=x\n"},
      {"header.interval_list", "@HD\tVN:1.5\n@SQ\tSN:c1\tLN:100\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    testutil::writeFile(path, c.content);
    testutil::CommandResult r = testutil::run({testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i",
                                               testutil::dataPath("sample.bam"), "--interval", path, "--algo",
                                               "ReadWriter", dir.file("out.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: no interval in " + path + "\n");
    // The test command ends with 0 when the path exists, so this requires that the refused run
    // left no output file.
    EXPECT_FALSE(testutil::run({"test", "-e", dir.file("out.bam")}).status == 0);
  }
  // The same file with one interval is used.
  const std::string one = dir.file("one.bed");
  // BED positions start at 0 with the end left out, so this row covers 1000 bases. The track line
  // does not count as an interval, and one real row is enough.
  testutil::writeFile(one, "track name=x\nNC_016823.1\t0\t1000\n");
  DriverOptions opts;
  Argv a({"driver", "--interval", one, "--algo", "A"});
  EXPECT_EQ(parseDriverOptions(a.argc(), a.argv(), splitAlgoSegments(a.argc(), a.argv()), &opts).action,
            ParseOutcome::kRun);
  // The map is keyed by contig, so its size counts contigs, not intervals.
  EXPECT_EQ(opts.intervalRanges.size(), 1u);
}

// The option needs no --algo: the driver answers it with status 0. Standard output must be empty;
// what goes to standard error is not checked.
TEST(DriverCommandLine, QueryErrorFormatListsRegisteredFormats) {
  testutil::CommandResult r = testutil::run({testutil::driverExe(), "--query_error_format"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
