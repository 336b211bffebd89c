/*
 * Checks the text of one log line, the level filter in front of an engine, and the exit on a null
 * tag. Layout is tested by passing writeLogLine a fixed time under a fixed zone and a memory
 * stream, so whole lines can be compared. Filtering is tested through an engine that records what
 * reaches it. The global engine is seen only through captured stderr, where the time varies, so
 * that test searches for the end of the line.
 */
#include "base/Logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::string lineFor(const struct timeval& when, int level, const char* message, const char* tag) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  writeLogLine(f, when, level, message, tag);
  // Closing comes before reading: open_memstream settles buf and len only on a flush or close. The
  // buffer then belongs to this function, which copies and frees it.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// Fixes the local time zone for the test and restores it afterwards.
class UtcZone {
 public:
  UtcZone() {
    const char* tz = getenv("TZ");
    had_ = tz != nullptr;
    // Copied, because the string getenv returned may change once setenv runs.
    if (had_) old_ = tz;
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; changing the variable alone need not affect later local
    // time conversions.
    tzset();
  }
  ~UtcZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(LoggerLine, FormatHasLocalTimeMicrosTagLevelAndMessage) {
  UtcZone utc;
  struct tm t = {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  struct timeval when;
  // timegm reads the fields as UTC, which is also the local zone here, so hour 9 prints as 09.
  when.tv_sec = timegm(&t);
  when.tv_usec = 7;
  EXPECT_EQ(lineFor(when, kLogInfo, "done", "Trimmer"), "2024-01-02/09:05:03.000007 Trimmer INFO :done\n");

  struct Case {
    int level;
    const char* name;
  } cases[] = {{kLogError, "ERROR"}, {kLogWarn, "WARN "}, {kLogInfo, "INFO "}, {kLogDebug, "DEBUG"},
               {kLogTrace, "TRACE"}};
  // Fewer than six digits, so the fraction must be padded on the left: 52311 prints as .052311.
  when.tv_usec = 52311;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineFor(when, c.level, "message text", "Haplotyper"),
              std::string("2024-01-02/09:05:03.052311 Haplotyper ") + c.name + ":message text\n");
  }
}

class RecordingEngine final : public LoggerEngine {
 public:
  void write(int level, const char* message, const char* tag) override {
    lines.emplace_back(level, std::string(tag) + "|" + message);
  }
  std::vector<std::pair<int, std::string>> lines;
};

TEST(Logger, LevelDecidesWhatReachesTheEngine) {
  RecordingEngine engine;
  Logger logger("HCAssembler", &engine, defaultLogLevel());
  logger.write(kLogWarn, "warned");
  logger.write(kLogDebug, "dropped");
  logger.logf(kLogInfo, "%d regions", 3);
  logger.logf(kLogTrace, "dropped %s", "too");
  // The level applies from the next call on: kLogDebug was dropped above and now passes.
  logger.setLevel(kLogTrace);
  logger.write(kLogDebug, "debug");
  logger.logf(kLogTrace, "trace %s", "now");
  const std::vector<std::pair<int, std::string>> expected = {{kLogWarn, "HCAssembler|warned"},
                                                             {kLogInfo, "HCAssembler|3 regions"},
                                                             {kLogDebug, "HCAssembler|debug"},
                                                             {kLogTrace, "HCAssembler|trace now"}};
  EXPECT_EQ(engine.lines, expected);
}

TEST(Logger, StaticLoggersStartAtInfoOnTheGlobalEngine) {
  Logger logger("SeqGraphUtil");
  EXPECT_EQ(logger.level(), kLogInfo);
  EXPECT_TRUE(logger.enabled(kLogInfo));
  EXPECT_FALSE(logger.enabled(kLogDebug));
  testing::internal::CaptureStderr();
  logger.write(kLogWarn, "to stderr");
  logger.write(kLogDebug, "not written");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" SeqGraphUtil WARN :to stderr\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("not written"), std::string::npos);
}

TEST(Logger, LongMessagesAreWrittenWhole) {
  RecordingEngine engine;
  Logger logger("T", &engine, kLogInfo);
  logger.logf(kLogInfo, "%s", std::string(5000, 'x').c_str());
  ASSERT_EQ(engine.lines.size(), 1u);
  // The 2 is the "T|" that the recording engine puts before the message.
  EXPECT_EQ(engine.lines[0].second.size(), 2u + 5000u);
}

TEST(LoggerDeathTest, NullTagPrintsInitErrorAndExits255) {
  EXPECT_EXIT({ Logger logger(nullptr); }, testing::ExitedWithCode(255),
              " INIT ERROR:Initial logger with NULL tag\\.\n");
}

}  // namespace
