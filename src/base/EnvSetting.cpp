#include "base/EnvSetting.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// The value of the whole text, digits and (with sizes) one suffix letter;
// false when it is anything else or does not fit 63 bits.
bool parseWhole(const char* text, bool size, int64_t* value) {
  const char* p = text;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + uint64_t(*p - '0');
    if (v > uint64_t(INT64_MAX)) return false;
  }
  if (p == text) return false;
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
  if (*p != '\0' || v > (uint64_t(INT64_MAX) >> shift)) return false;
  *value = int64_t(v << shift);
  return true;
}

int64_t readSetting(const char* name, const char* text, int64_t def, int64_t min, int64_t max, const char* unit,
                    bool size) {
  if (!text || !*text) return def;
  int64_t v = 0;
  if (parseWhole(text, size, &v) && v >= min && v <= max) return v;
  std::string what = std::string(name) + " must be a ";
  if (min == 1 && max == INT64_MAX)
    what += "positive whole number";
  else
    what += "whole number";
  if (unit) what += std::string(" of ") + unit;
  if (!(min == 1 && max == INT64_MAX)) {
    what += " from " + std::to_string(min);
    what += max == INT64_MAX ? std::string(" up") : " to " + std::to_string(max);
  }
  if (size) what += " (K, M or G may follow)";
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

int64_t envWholeNumber(const char* name, int64_t def, int64_t min, int64_t max, const char* unit) {
  return wholeNumberSetting(name, std::getenv(name), def, min, max, unit);
}

int64_t envByteSize(const char* name, int64_t def, int64_t min, int64_t max) {
  return byteSizeSetting(name, std::getenv(name), def, min, max);
}
