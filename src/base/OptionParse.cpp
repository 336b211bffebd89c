/*
 * Turns option text into booleans, numbers, sizes and split pieces, mostly on top of the C
 * library's strto* calls. Two families of number parsers sit side by side. Those from parseInt to
 * parseDoubleInRange hand the text straight to strto* and clamp what comes back. The parseDecimal
 * pair, parseSizeWithSuffix and parseStrictInt first match the text against a digit grammar and
 * leave the result alone when they refuse. Both clear errno before converting, because strto* sets
 * it on overflow but does not reset it on success.
 */
#include "base/OptionParse.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Looks past blanks and signs, which strtoll skips itself, to reach the first digits: "-0x1F"
// gives 16, "017" gives 8, and a lone "0" gives 8, which still converts to 0.
int baseOf(const char* text) {
  const char* p = text;
  while (*p && (isspace((unsigned char)*p) || *p == '+' || *p == '-')) ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return 16;
  if (p[0] == '0') return 8;
  return 10;
}

// Converts with strtol; returns EINVAL, ERANGE or 0 and the raw value.
int convertSigned(const char* text, long long* value) {
  errno = 0;
  char* end = nullptr;
  *value = strtoll(text, &end, baseOf(text));
  // Overflow leaves LLONG_MAX or LLONG_MIN behind with errno set. *value is written on each path,
  // so callers can still clamp it after ERANGE.
  if ((errno == ERANGE && (*value == LLONG_MAX || *value == LLONG_MIN)) || (errno != 0 && *value == 0)) return ERANGE;
  if (end == text) return EINVAL;
  return 0;
}

// Compares in 64 bits before narrowing, so the final cast cannot wrap: 3000000000 with the int32_t
// limits stores 2147483647 and returns ERANGE.
template <typename T>
int clampSigned(long long v, T min, T max, T* result) {
  if (v < (long long)min) {
    *result = min;
    return ERANGE;
  }
  if (v > (long long)max) {
    *result = max;
    return ERANGE;
  }
  *result = T(v);
  return 0;
}

// The buffer holds the longest "%f" text of a finite double, which has 309 digits before the
// point.
std::string formatDouble(double v) {
  char buf[512];
  snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

}  // namespace

int parseBool(const char* text, bool* result) {
  if (strcasecmp(text, "true") == 0) {
    *result = true;
    return 0;
  }
  if (strcasecmp(text, "false") == 0) {
    *result = false;
    return 0;
  }
  return EINVAL;
}

int parseInt(const char* text, int32_t* result) {
  long long v;
  int rc = convertSigned(text, &v);
  if (rc == EINVAL) return EINVAL;
  if (rc == ERANGE) {
    *result = v == LLONG_MIN ? INT32_MIN : v == LLONG_MAX ? INT32_MAX : 0;
    return ERANGE;
  }
  return clampSigned<int32_t>(v, INT32_MIN, INT32_MAX, result);
}

// An overflowed 64-bit value is clamped like any other, and its ERANGE is kept. On EINVAL the
// result is not written.
int parseIntInRange(const char* text, int32_t min, int32_t max, int32_t* result) {
  long long v;
  int rc = convertSigned(text, &v);
  if (rc == EINVAL) return EINVAL;
  int clamp = clampSigned<int32_t>(v, min, max, result);
  return rc == ERANGE ? ERANGE : clamp;
}

// strtoull accepts a minus sign and wraps: "-1" arrives as ULLONG_MAX with errno clear, so the
// later test against UINT32_MAX clamps it and returns ERANGE.
int parseUnsigned(const char* text, uint32_t* result) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, baseOf(text));
  if ((errno == ERANGE && v == ULLONG_MAX) || (errno != 0 && v == 0)) {
    *result = v == ULLONG_MAX ? UINT32_MAX : 0;
    return ERANGE;
  }
  if (end == text) return EINVAL;
  if (v > UINT32_MAX) {
    *result = UINT32_MAX;
    return ERANGE;
  }
  *result = uint32_t(v);
  return 0;
}

int parseLong(const char* text, int64_t* result) {
  long long v;
  int rc = convertSigned(text, &v);
  *result = v;
  return rc;
}

int parseDouble(const char* text, double* result) {
  errno = 0;
  char* end = nullptr;
  double v = strtod(text, &end);
  *result = v;
  if (errno == ERANGE && v == HUGE_VAL) {
    *result = DBL_MAX;
    return ERANGE;
  }
  if (errno != 0 && v == 0) return ERANGE;
  if (end == text) return EINVAL;
  // Negative overflow ends here, since the errno test above matches only positive HUGE_VAL. An
  // "inf" in the text sets no errno and is clamped by these two tests as well.
  if (v < -DBL_MAX) {
    *result = -DBL_MAX;
    return ERANGE;
  }
  if (v > DBL_MAX) {
    *result = DBL_MAX;
    return ERANGE;
  }
  return 0;
}

int parseDoubleInRange(const char* text, double min, double max, double* result) {
  errno = 0;
  char* end = nullptr;
  double v = strtod(text, &end);
  *result = v;
  // An overflow or an underflow to 0 is still brought into the range: "1e-400" with a minimum of 1
  // stores 1 and returns ERANGE.
  if ((errno == ERANGE && v == HUGE_VAL) || (errno != 0 && v == 0)) {
    *result = v < min ? min : v > max ? max : v;
    return ERANGE;
  }
  if (end == text) return EINVAL;
  if (v < min) {
    *result = min;
    return ERANGE;
  }
  if (v > max) {
    *result = max;
    return ERANGE;
  }
  return 0;
}

std::string describeIntRange(int32_t min, int32_t max) {
  if (max == INT32_MAX && min != INT32_MIN) return "not an integer >= " + std::to_string(min);
  if (min == INT32_MIN && max != INT32_MAX) return "not an integer <= " + std::to_string(max);
  return "out of range [" + std::to_string(min) + ", " + std::to_string(max) + "]";
}

std::string describeDoubleRange(double min, double max) {
  if (max == DBL_MAX && min != -DBL_MAX) return "not a double >= " + formatDouble(min);
  if (min == -DBL_MAX && max != DBL_MAX) return "not a double <= " + formatDouble(max);
  return "out of range [" + formatDouble(min) + ", " + formatDouble(max) + "]";
}

// Writes a NUL over the start of each separator and hands out pointers into text, so the buffer
// must outlive the pieces. "a,,b," gives "a", "" and "b". With an empty separator strstr would
// match at pos forever.
void splitInPlace(char* text, const char* sep, std::vector<char*>* pieces) {
  size_t n = strlen(sep);
  char* pos = text;
  for (char* hit; (hit = strstr(pos, sep)) != nullptr; pos = hit + n) {
    *hit = '\0';
    pieces->push_back(pos);
  }
  if (*pos) pieces->push_back(pos);
}

void splitString(const std::string& text, const std::string& sep, std::vector<std::string>* pieces) {
  size_t pos = 0;
  for (size_t hit; (hit = text.find(sep, pos)) != std::string::npos; pos = hit + sep.size())
    pieces->push_back(text.substr(pos, hit - pos));
  if (pos < text.size()) pieces->push_back(text.substr(pos));
}

void parseKeyValueList(const std::string& text, const std::string& itemSep, const std::string& kvSep,
                       std::vector<std::pair<std::string, std::string>>* pairs) {
  std::vector<std::string> items;
  splitString(text, itemSep, &items);
  for (const auto& item : items) {
    size_t at = item.find(kvSep);
    if (at == std::string::npos)
      pairs->emplace_back(item, std::string());
    else
      pairs->emplace_back(item.substr(0, at), item.substr(at + kvSep.size()));
  }
}

void parseKeyValueMap(const std::string& text, const std::string& itemSep, const std::string& kvSep,
                      std::map<std::string, std::string>* map) {
  std::vector<std::pair<std::string, std::string>> pairs;
  parseKeyValueList(text, itemSep, kvSep, &pairs);
  // Assignment lets the last of several equal keys win: "a=1,a=2" leaves a -> 2.
  for (auto& kv : pairs) (*map)[kv.first] = std::move(kv.second);
}

namespace {

// Length of the optionally signed run of decimal digits at text (0 when
// there is no digit).
size_t signedDigits(const char* text) {
  size_t n = (*text == '+' || *text == '-') ? 1 : 0;
  const size_t first = n;
  while (text[n] >= '0' && text[n] <= '9') ++n;
  return n > first ? n : 0;
}

}  // namespace

int parseDecimalInteger(const char* text, int64_t* result) {
  if (!text) return EINVAL;
  const size_t n = signedDigits(text);
  // The digits must reach the end of the text. Checking this first keeps out the leading blanks
  // and trailing characters that strtoll would accept.
  if (n == 0 || text[n] != '\0') return EINVAL;
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text, &end, 10);
  if (errno == ERANGE) return ERANGE;
  *result = v;
  return 0;
}

int parseDecimalReal(const char* text, double* result) {
  if (!text) return EINVAL;
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  // Counts digits on both sides of the point together, so "2." and "-.5" pass while "." and "+" do
  // not.
  size_t digits = 0;
  while (*p >= '0' && *p <= '9') ++p, ++digits;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p, ++digits;
  }
  if (digits == 0) return EINVAL;
  if (*p == 'e' || *p == 'E') {
    const size_t n = signedDigits(p + 1);
    if (n == 0) return EINVAL;
    p += 1 + n;
  }
  if (*p != '\0') return EINVAL;
  errno = 0;
  const double v = strtod(text, nullptr);
  // strtod may also report ERANGE for an underflow, so only an infinite result counts as not
  // fitting.
  if (errno == ERANGE && std::isinf(v)) return ERANGE;
  *result = v;
  return 0;
}

bool parseSizeWithSuffix(const char* text, int64_t* result) {
  if (!text) return false;
  const size_t n = signedDigits(text);
  if (n == 0) return false;
  errno = 0;
  const long long v = strtoll(text, nullptr, 10);
  if (errno == ERANGE) return false;
  int shift = 0;
  switch (text[n]) {
    case '\0': break;
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    default: return false;
  }
  // Tests against the shifted limits before multiplying, as signed overflow is undefined. For G
  // the largest count is LLONG_MAX >> 30 = 8589934591; 8589934592G is refused.
  if (v > (LLONG_MAX >> shift) || v < (LLONG_MIN >> shift)) return false;
  *result = v * (1LL << shift);
  return true;
}

bool parseStrictInt(const char* text, int32_t* result) {
  int64_t v = 0;
  if (parseDecimalInteger(text, &v) != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *result = int32_t(v);
  return true;
}
