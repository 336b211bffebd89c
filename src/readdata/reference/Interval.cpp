/*
 * Turns region strings into 0-based half-open intervals and back, and sorts, merges and intersects
 * ranges held per contig. Text is cut at commas by parseRegionList, then at the last colon by
 * parseInterval, and each result goes to a callback; parseRangesByContig supplies one that fills a
 * RangeMap. Until then an interval points into the caller's text; once stored it points at its map
 * key. intersectRangesByContig walks both inputs in step, so they must have gone through
 * mergeRangesByContig first.
 */
#include "readdata/reference/Interval.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/ErrorFormat.h"

namespace {

// kScanEnd means the text ran out, so the caller keeps its default; kScanNoDigit means some other
// character stood where a number was due.
enum ScanResult { kScanEnd = -1, kScanNoDigit = 0, kScanOk = 1, kScanOverflow = 2 };

// Reads a decimal number after optional white space. Unlike "%u" it takes no
// sign and refuses values beyond 32 bits instead of wrapping them.
ScanResult scanNumber(const char** p, uint32_t* value) {
  const char* s = *p;
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  if (*s == '\0') return kScanEnd;
  if (!isdigit(static_cast<unsigned char>(*s))) return kScanNoDigit;
  uint64_t v = 0;
  while (isdigit(static_cast<unsigned char>(*s))) {
    v = v * 10 + static_cast<uint64_t>(*s - '0');
    // Checked after each digit, so v is at most kContigEnd before the next multiplication and 64
    // bits cannot wrap. 4294967295 passes, 4294967296 does not; on refusal the caller's pointer
    // and value stay as they were.
    if (v > kContigEnd) return kScanOverflow;
    ++s;
  }
  *p = s;
  *value = static_cast<uint32_t>(v);
  return kScanOk;
}

bool byBeginThenEnd(const Interval& a, const Interval& b) {
  return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
}

}  // namespace

bool parseInterval(Interval* interval, char* text) {
  char* colon = strrchr(text, ':');
  if (colon == nullptr) {
    *interval = {text, 0, kContigEnd};
    return true;
  }
  const size_t noCoorLength = sizeof(kNoCoorContig) - 1;
  // The length must match as well as the letters, so a longer name that merely starts with NO_COOR
  // is parsed normally. Whatever follows the colon is ignored.
  if (static_cast<size_t>(colon - text) == noCoorLength &&
      strncmp(text, kNoCoorContig, noCoorLength) == 0) {
    *colon = '\0';
    *interval = {text, 0, kContigEnd};
    return true;
  }

  // The coordinates read like "%u%c%u": a position, one separator character,
  // a second number; missing trailing items keep their defaults.
  const char* p = colon + 1;
  uint32_t first = 0;
  uint32_t begin = 0;
  uint32_t end = kContigEnd;
  ScanResult r = scanNumber(&p, &first);
  if (r == kScanNoDigit || r == kScanOverflow) return false;
  if (r == kScanOk) {
    if (first == 0) return false;
    begin = first - 1;
    if (*p == '\0') {
      end = first;
    } else {
      const char separator = *p++;
      if (separator != '-' && separator != '+') return false;
      uint32_t second = 0;
      ScanResult r2 = scanNumber(&p, &second);
      if (r2 == kScanOverflow) return false;
      // A signed second number would have wrapped; refuse it.
      if (r2 == kScanNoDigit) {
        // scanNumber moves p only on success, so the white space it skipped has to be skipped
        // again to reach the sign.
        const char* q = p;
        while (isspace(static_cast<unsigned char>(*q))) ++q;
        if (*q == '-' || *q == '+') return false;
      }
      if (r2 == kScanOk) {
        if (separator == '-') {
          end = second;
        } else {
          // For "chr2:1000+500" begin is 999 and the sum 1499, the exclusive end. Adding in 64
          // bits lets a sum beyond 32 bits be refused instead of wrapping.
          const uint64_t sum = static_cast<uint64_t>(begin) + second;
          if (sum > kContigEnd) return false;
          end = static_cast<uint32_t>(sum);
        }
      }
    }
  }
  // Equality passes: "chr2:1000-999" gives the empty interval [999, 999), while "chr2:1000-998" is
  // refused.
  if (end < begin) return false;
  *colon = '\0';
  *interval = {text, begin, end};
  return true;
}

std::string regionString(const std::string& contig, uint32_t begin, uint32_t end, uint32_t length) {
  const bool toEnd = end == kContigEnd || (length != 0 && end >= length);
  if (begin == 0 && toEnd) {
    if (contig.find(':') == std::string::npos) return contig;
    // Reached when the name holds a colon: the end becomes the real length if known, so that
    // coordinates are written out.
    end = length != 0 ? length : kContigEnd;
  }
  std::string text = contig + ":" + std::to_string(uint64_t(begin) + 1) + "-";
  return end == kContigEnd ? text : text + std::to_string(end);
}

bool parseRegionList(char* text, const std::function<void(const Interval&)>& add, FILE* messages) {
  char* piece = text;
  while (piece != nullptr) {
    char* comma = strchr(piece, ',');
    if (comma != nullptr) *comma = '\0';
    Interval interval;
    if (!parseInterval(&interval, piece)) {
      fprintf(messages, errorText("Failed to parse interval string %s\n"), piece);
      return false;
    }
    add(interval);
    piece = comma != nullptr ? comma + 1 : nullptr;
  }
  return true;
}

bool parseRangesByContig(char* text, RangeMap* ranges) {
  return parseRegionList(text, [ranges](const Interval& interval) {
    if (interval.contig[0] == '\0') return;
    auto it = ranges->try_emplace(interval.contig).first;
    // try_emplace keeps a vector that is already there, and the stored pointer is the key's text,
    // which std::map leaves in place as other contigs are added.
    it->second.push_back({it->first.c_str(), interval.begin, interval.end});
  });
}

int64_t mergeRangesByContig(RangeMap* ranges) {
  int64_t total = 0;
  for (auto it = ranges->begin(); it != ranges->end();) {
    std::vector<Interval>& v = it->second;
    if (v.empty()) {
      it = ranges->erase(it);
      continue;
    }
    std::sort(v.begin(), v.end(), byBeginThenEnd);
    // Compacts in place: kept counts the ranges already written and cannot pass the one being
    // read. [0, 5) and [5, 9) touch, so they become [0, 9).
    size_t kept = 0;
    for (const Interval& r : v) {
      if (r.begin >= r.end) continue;
      if (kept > 0 && r.begin <= v[kept - 1].end) {
        v[kept - 1].end = std::max(v[kept - 1].end, r.end);
      } else {
        v[kept++] = r;
      }
    }
    v.resize(kept);
    total += static_cast<int64_t>(kept);
    ++it;
  }
  return total;
}

RangeMap intersectRangesByContig(const RangeMap& a, const RangeMap& b) {
  RangeMap both;
  for (const auto& [contig, x] : a) {
    const auto other = b.find(contig);
    if (other == b.end()) continue;
    const std::vector<Interval>& y = other->second;
    std::vector<Interval> held;
    // One sweep: the stretch that ends first has no more in common.
    for (size_t i = 0, j = 0; i < x.size() && j < y.size();) {
      const uint32_t begin = std::max(x[i].begin, y[j].begin), end = std::min(x[i].end, y[j].end);
      if (begin < end) held.push_back({nullptr, begin, end});
      if (x[i].end < y[j].end)
        ++i;
      else
        ++j;
    }
    if (held.empty()) continue;
    // The contig pointers can be set only now, since the key they refer to exists once the element
    // is in the map.
    auto at = both.emplace(contig, std::move(held)).first;
    for (Interval& iv : at->second) iv.contig = at->first.c_str();
  }
  return both;
}
