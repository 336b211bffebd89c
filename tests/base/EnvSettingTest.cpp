/*
 * Checks how whole numbers and byte sizes are read from setting texts, down to the exact wording
 * of each refusal. Two tables pass the text in directly, with null for an unset variable, and a
 * last test goes through the real environment. A row either names the accepted value or expects
 * std::invalid_argument. Unset and empty texts both give the default.
 */
#include "base/EnvSetting.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

TEST(EnvSetting, WholeNumbers) {
  struct Case {
    const char* text;  // null: unset
    // Both bounds are inclusive: with 1 to 86400, "1" and "86400" pass while "0" and "86401" are
    // refused.
    int64_t min, max;
    int64_t value;        // when accepted
    // The wording follows the bounds: a maximum of INT64_MAX gives "from 0 up" for minimum 0 and
    // "positive" for minimum 1, and no range is named when both ends are the type's limits.
    const char* refusal;  // the message, or null
  } cases[] = {
      {nullptr, 1, 86400, 60, nullptr},
      {"", 1, 86400, 60, nullptr},
      {"1", 1, 86400, 1, nullptr},
      {"86400", 1, 86400, 86400, nullptr},
      {"007", 1, 86400, 7, nullptr},
      {"abc", 1, 86400, 0, "T must be a whole number of seconds from 1 to 86400, not abc"},
      {"0", 1, 86400, 0, "T must be a whole number of seconds from 1 to 86400, not 0"},
      {"86401", 1, 86400, 0, "T must be a whole number of seconds from 1 to 86400, not 86401"},
      {"-5", 1, 86400, 0, "T must be a whole number of seconds from 1 to 86400, not -5"},
      {"+5", 1, 86400, 0, "T must be a whole number of seconds from 1 to 86400, not +5"},
      {" 5", 1, 86400, 0, "T must be a whole number of seconds from 1 to 86400, not  5"},
      {"5 ", 1, 86400, 0, "T must be a whole number of seconds from 1 to 86400, not 5 "},
      {"1.5", 1, 86400, 0, "T must be a whole number of seconds from 1 to 86400, not 1.5"},
      {"1k", 1, 86400, 0, "T must be a whole number of seconds from 1 to 86400, not 1k"},
      {"0x10", 1, 86400, 0, "T must be a whole number of seconds from 1 to 86400, not 0x10"},
      {"99999999999999999999", 1, 86400, 0,
       "T must be a whole number of seconds from 1 to 86400, not 99999999999999999999"},
      {"0", 0, INT64_MAX, 0, nullptr},
      {"x", 0, INT64_MAX, 0, "T must be a whole number of seconds from 0 up, not x"},
      {"9223372036854775807", 1, INT64_MAX, INT64_MAX, nullptr},
      {"0", 1, INT64_MAX, 0, "T must be a positive whole number of seconds, not 0"},
      // A setting that takes negative values: a minus is its only sign.
      {"-5", -10, 10, -5, nullptr},
      {"-0", -10, 10, 0, nullptr},
      {"-11", -10, 10, 0, "T must be a whole number of seconds from -10 to 10, not -11"},
      {"-", -10, 10, 0, "T must be a whole number of seconds from -10 to 10, not -"},
      {"--5", -10, 10, 0, "T must be a whole number of seconds from -10 to 10, not --5"},
      {"-9223372036854775807", INT64_MIN, INT64_MAX, -INT64_MAX, nullptr},
      {"x", INT64_MIN, INT64_MAX, 0, "T must be a whole number of seconds, not x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "unset");
    if (!c.refusal) {
      EXPECT_EQ(wholeNumberSetting("T", c.text, 60, c.min, c.max, "seconds"), c.value);
      continue;
    }
    try {
      wholeNumberSetting("T", c.text, 60, c.min, c.max, "seconds");
      // Reached only if the call did not throw; the failure is recorded and the remaining rows
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
}

// Sizes, and sizes whose 0 or less means the default.
TEST(EnvSetting, ByteSizes) {
  // 2^40 is 1099511627776, which is 1024G, so "1024G" is the largest size accepted and "1025G" is
  // refused.
  const int64_t max = int64_t{1} << 40;
  struct Case {
    const char* text;
    // 0 can stand for a refusal because no row is accepted with the value 0. "-1k" is refused as a
    // plain size but gives 4096 where 0 or less means the default.
    int64_t value, orDefault;  // 0: refused
  } cases[] = {
      {nullptr, 4096, 4096}, {"", 4096, 4096},       {"100", 100, 100},     {"512k", 524288, 524288},
      {"2M", 2097152, 2097152}, {"1G", 1 << 30, 1 << 30}, {"1024G", max, max}, {"1025G", 0, 0},
      {"0", 0, 4096},        {"-5", 0, 4096},        {"-1k", 0, 4096},      {"1k2", 0, 0},
      {"1KB", 0, 0},         {"k", 0, 0},            {"1x", 0, 0},          {"1 k", 0, 0},
      {"abc", 0, 0},         {"- 1", 0, 0},
  };
  for (const Case& c : cases) {
    for (const bool orDefault : {false, true}) {
      SCOPED_TRACE(std::string(c.text ? c.text : "unset") + (orDefault ? ", 0 or less the default" : ""));
      // Wrapped in a lambda so that the accepting and the refusing branch make the same call.
      auto read = [&] {
        return orDefault ? byteSizeOrDefaultSetting("S", c.text, 4096, max) : byteSizeSetting("S", c.text, 4096, 1, max);
      };
      if (const int64_t value = orDefault ? c.orDefault : c.value) {
        EXPECT_EQ(read(), value);
        continue;
      }
      try {
        read();
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        // c.text is not null here: the unset row expects 4096 in both columns and has already
        // continued.
        EXPECT_EQ(std::string(e.what()),
                  std::string("S must be a whole number of bytes ") +
                      (orDefault ? "up to 1099511627776 (K, M or G may follow; 0 or less: the default)"
                                 : "from 1 to 1099511627776 (K, M or G may follow)") +
                      ", not " + c.text);
      }
    }
  }
}

// The environment's value: set, empty (the default) and refused.
TEST(EnvSetting, ReadsTheEnvironment) {
  const char* name = "DRIVER_ENV_SETTING_TEST";
  // Clears a value inherited from the caller's environment, which would hide the default.
  unsetenv(name);
  EXPECT_EQ(envWholeNumber(name, 5, 1, 10), 5);
  setenv(name, "", 1);
  EXPECT_EQ(envByteSize(name, 5, 1, 10), 5);
  setenv(name, "7", 1);
  EXPECT_EQ(envWholeNumber(name, 5, 1, 10), 7);
  setenv(name, "seven", 1);
  EXPECT_THROW(envWholeNumber(name, 5, 1, 10), std::invalid_argument);
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // run later.
  unsetenv(name);
}

}  // namespace
