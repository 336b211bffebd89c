// The help paths end to end, through the driver built with the hidden
// test-only algorithms.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

// Starts with an empty line because it is printed after other text: an unknown-topic error or the
// general usage. Both tests compare it byte for byte.
const char kTopics[] =
    "\nFor algo or other help information, type\n"
    "  driver --help algo\n"
    "  driver --help cram_read_options\n"
    "  driver --help cram_write_options\n"
    "  driver --help read_filter\n"
    "  driver --help read_flag_mask\n";

const char kRecorderUsage[] = "Usage for _Recorder:\n  driver -r reference.fasta --algo _Recorder output.txt\n\n";

// Takes the arguments by value, so putting the program's path in front leaves the caller's list
// unchanged and its args[1] still usable for the trace.
testutil::CommandResult driver(std::vector<std::string> args) {
  args.insert(args.begin(), testutil::testDriverExe());
  return testutil::run(args);
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(HelpDriver, TopicRequestsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errPrefix;
  } cases[] = {
      {{"-h", "nope", "more"}, 1, std::string("Error: Unknown --help nope\n") + kTopics},
      {{"--help", "cram_read_options"}, 0,
       "supported cram read options as key/value pairs, separated by \",\":\n  decode_md:   1/0 (default: 1)\n"},
      {{"-h", "cram_write_options"}, 0,
       "supported cram write options as key/value pairs, separated by \",\":\n"
       "  compressors: gzip, bzip2, lzma, rans (default: gzip)\n  version:     2.1, 3.0 (default: 2.1)\n"},
      {{"-h", "read_flag_mask"}, 0, "  --read_flag_mask drop=xxx,pass=yyy\n\n"},
      {{"-h", "read_filter"}, 0, "\nAvailable read filters:\n"},
      {{"-h", "algo", "_Recorder", "NoSuch"}, 0, std::string(kRecorderUsage) + "Options for _Recorder:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    testutil::CommandResult r = driver(c.args);
    EXPECT_EQ(r.status, c.status);
    // Only the beginning is compared, so the text after it, such as the individual read filters,
    // can grow without breaking these cases.
    EXPECT_TRUE(startsWith(r.err, c.errPrefix)) << r.err;
  }
}

TEST(HelpDriver, AlgoTopicListsOnlyListedAlgorithmsInByteOrder) {
  testutil::CommandResult r = driver({"-h", "algo"});
  EXPECT_EQ(r.status, 0);
  const std::string head = "\nAvailable algos:\n";
  const std::string foot = "\nFor specific algo help information, type\n  driver --help algo algo_name\n";
  ASSERT_TRUE(startsWith(r.err, head)) << r.err;
  // Guards the subtractions below: the sizes are unsigned, so output shorter than head and foot
  // together would wrap to a huge length.
  ASSERT_GE(r.err.size(), head.size() + foot.size());
  EXPECT_EQ(r.err.substr(r.err.size() - foot.size()), foot);
  std::vector<std::string> names;
  const std::string body = r.err.substr(head.size(), r.err.size() - head.size() - foot.size());
  // Walks the list line by line: "  Dedup\n" passes the indent check, yields "Dedup", and the scan
  // goes on after the newline. A last line without a newline stops the test.
  for (size_t at = 0; at < body.size();) {
    const size_t nl = body.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = body.substr(at, nl - at);
    ASSERT_TRUE(startsWith(line, "  ")) << line;
    names.push_back(line.substr(2));
    at = nl + 1;
  }
  // std::string compares by byte, so capitals sort before small letters: "DNAModelApply" comes
  // before "Dedup".
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The hidden algorithm is missing from the list, although asking for it by name prints its
  // usage.
  EXPECT_EQ(std::find(names.begin(), names.end(), "_Recorder"), names.end());
}

TEST(HelpDriver, AlgoSegmentsPrintEachUsageSeparatedByEmptyLine) {
  testutil::CommandResult r =
      driver({"-h", "--algo", "_Recorder", "out.txt", "--algo", "Nope", "--algo", "_Recorder"});
  EXPECT_EQ(r.status, 0);
  // The leading newline is the empty line that separates one segment's output from the next. The
  // segment with the unknown name prints its message, and the segment after it is still handled.
  const size_t second = r.err.find("\nUnknown algo Nope\n\n" + std::string(kRecorderUsage));
  EXPECT_NE(second, std::string::npos) << r.err;
  EXPECT_TRUE(startsWith(r.err, kRecorderUsage)) << r.err;
}

TEST(HelpDriver, UsageEndsWithTopicList) {
  for (const char* flag : {"-h", "--help"}) {
    testutil::CommandResult r = driver({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(startsWith(r.err, "Usage: ")) << r.err;
    // sizeof includes the terminating zero byte, which the output does not have, hence the minus
    // 1.
    ASSERT_GE(r.err.size(), sizeof kTopics - 1);
    EXPECT_EQ(r.err.substr(r.err.size() - (sizeof kTopics - 1)), kTopics);
  }
}

}  // namespace
