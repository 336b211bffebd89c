/*
 * Turns the text of a numeric setting into a checked int64_t, or throws with a message that spells
 * out the accepted values. The functions that read the environment fetch the text with getenv and
 * hand it to the ones that take text, which settle the unit and suffix rules. Those end in
 * readSetting, which has parseWhole read the number, then tests the range or builds the message.
 * No state is kept between calls.
 */
#include "base/EnvSetting.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// The value of the whole text, an optional minus, digits and (with sizes)
// one suffix letter; false when it is anything else or does not fit 63 bits.
bool parseWhole(const char* text, bool size, int64_t* value) {
  const bool negative = *text == '-';
  const char* p = negative ? text + 1 : text;
  const char* digits = p;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + uint64_t(*p - '0');
    if (v > uint64_t(INT64_MAX)) return false;
  }
  // A lone minus, or a suffix with no digit before it, is no number.
  if (p == digits) return false;
  int shift = 0;
  if (size && *p) {
    switch (*p) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: return false;
    }
    ++p;
  }
  // The limit is shifted down rather than v up, so the test itself cannot overflow: with G, v may
  // be at most 8589934591 (INT64_MAX >> 30).
  if (*p != '\0' || v > (uint64_t(INT64_MAX) >> shift)) return false;
  *value = negative ? -int64_t(v << shift) : int64_t(v << shift);
  return true;
}

// nonPositiveIsDefault: a value of 0 or less gives def (min is then 1).
int64_t readSetting(const char* name, const char* text, int64_t def, int64_t min, int64_t max, const char* unit,
                    bool size, bool nonPositiveIsDefault = false) {
  // The default is returned as given; it is not tested against min and max.
  if (!text || !*text) return def;
  int64_t v = 0;
  if (parseWhole(text, size, &v)) {
    // Must come before the range test, which would refuse 0 or -5K because min is 1 here.
    if (nonPositiveIsDefault && v <= 0) return def;
    if (v >= min && v <= max) return v;
  }
  // Reached both by text that is no number and by a number outside the range.
  std::string what = std::string(name) + " must be a ";
  if (min == 1 && max == INT64_MAX)
    what += "positive whole number";
  else
    what += "whole number";
  if (unit) what += std::string(" of ") + unit;
  if (nonPositiveIsDefault) {
    what += " up to " + std::to_string(max);
  } else if (!(min == 1 && max == INT64_MAX) && !(min == INT64_MIN && max == INT64_MAX)) {
    what += " from " + std::to_string(min);
    what += max == INT64_MAX ? std::string(" up") : " to " + std::to_string(max);
  }
  std::string notes = size ? "K, M or G may follow" : "";
  if (nonPositiveIsDefault) notes += std::string(notes.empty() ? "" : "; ") + "0 or less: the default";
  if (!notes.empty()) what += " (" + notes + ")";
  throw std::invalid_argument(what + ", not " + text);
}

}  // namespace

int64_t wholeNumberSetting(const char* name, const char* text, int64_t def, int64_t min, int64_t max,
                           const char* unit) {
  return readSetting(name, text, def, min, max, unit, false);
}

int64_t byteSizeSetting(const char* name, const char* text, int64_t def, int64_t min, int64_t max) {
  return readSetting(name, text, def, min, max, "bytes", true);
}

int64_t byteSizeOrDefaultSetting(const char* name, const char* text, int64_t def, int64_t max) {
  return readSetting(name, text, def, 1, max, "bytes", true, true);
}

int64_t envWholeNumber(const char* name, int64_t def, int64_t min, int64_t max, const char* unit) {
  return wholeNumberSetting(name, std::getenv(name), def, min, max, unit);
}

int64_t envByteSize(const char* name, int64_t def, int64_t min, int64_t max) {
  return byteSizeSetting(name, std::getenv(name), def, min, max);
}
