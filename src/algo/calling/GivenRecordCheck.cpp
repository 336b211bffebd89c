#include "algo/calling/GivenRecordCheck.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/ErrorFormat.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/IndexBounds.h"
#include "readdata/reference/Contig.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// The first n tab-separated columns of line (without its line end); fewer
// when the line has fewer.
std::vector<std::string> columns(const std::string& line, size_t n) {
  std::vector<std::string> out;
  size_t from = 0;
  const size_t end = line.find_last_not_of("\r\n") + 1;
  while (out.size() < n && from <= end) {
    size_t tab = line.find('\t', from);
    if (tab == std::string::npos || tab > end) tab = end;
    out.push_back(line.substr(from, tab - from));
    from = tab + 1;
  }
  return out;
}

// The ALT alleles of a record that are bases.
int32_t usableAlts(const std::string& alt) {
  int32_t n = 0;
  forEachAltAllele(alt, [&n](std::string_view a) { n += isBaseSequence(a); });
  return n;
}

// Whether [begin, end) overlaps a range of contig in within (null: all do).
bool inside(const RangeMap* within, const std::string& contig, uint32_t begin, uint32_t end) {
  if (!within) return true;
  auto it = within->find(contig);
  if (it == within->end()) return false;
  const std::vector<Interval>& ranges = it->second;
  // The first range that ends past begin.
  auto r = std::upper_bound(ranges.begin(), ranges.end(), begin,
                            [](uint32_t pos, const Interval& x) { return pos < x.end; });
  return r != ranges.end() && r->begin < end;
}

// Why the record is not used whole, or "" when it is.
std::string unusable(const std::vector<std::string>& c) {
  const std::string& ref = c[3];
  const std::string& alt = c[4];
  const std::string& filter = c[6];
  if (!givenFilterPasses(filter)) return "left out: FILTER is " + filter + ", not PASS";
  if (!isBaseSequence(ref)) return "left out: REF " + ref + " is not a base sequence";
  std::string dropped;
  forEachAltAllele(alt, [&dropped](std::string_view a) {
    if (!isBaseSequence(a)) dropped += (dropped.empty() ? "" : ",") + (a.empty() ? std::string("''") : std::string(a));
  });
  if (dropped.empty()) return "";
  return "ALT " + dropped + " left out: not a base sequence";
}

}  // namespace

bool givenFilterPasses(std::string_view filter) { return filter == "." || filter == "PASS"; }

std::string upperBases(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool isBaseSequence(const char* s, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    switch (s[i]) {
      case 'A': case 'C': case 'G': case 'T': case 'N':
      case 'a': case 'c': case 'g': case 't': case 'n':
        break;
      default:
        return false;
    }
  }
  return true;
}

GivenRecordScan warnUnusableGivenRecords(const std::string& owner, const std::string& path, FILE* out,
                                         int64_t maxLines, const RangeMap* within,
                                         const std::function<void(const std::vector<std::string>& columns)>& onRecord,
                                         VCFCache* indexed) {
  GivenRecordScan scan;
  std::string siteContig, sitePos;
  int32_t siteAlts = 0;
  // One record, c its first eight columns; line 0 where its line is not
  // known.
  auto take = [&](const std::vector<std::string>& c, int64_t line) {
    const std::string why = unusable(c);
    if (givenRecordCounts(c[6], c[3])) {
      // The records of one position share a site: their alleles add up.
      if (c[0] != siteContig || c[1] != sitePos) {
        siteContig = c[0];
        sitePos = c[1];
        siteAlts = 0;
      }
      const uint32_t pos = uint32_t(std::strtoul(c[1].c_str(), nullptr, 10));
      const uint32_t begin = pos > 0 ? pos - 1 : 0;
      if (inside(within, c[0], begin, begin + uint32_t(c[3].size()))) {
        siteAlts += usableAlts(c[4]);
        scan.mostAlts = std::max(scan.mostAlts, siteAlts);
        if (onRecord) onRecord(c);
      }
    }
    if (why.empty() || ++scan.leftOut > maxLines) return;
    const std::string where = line > 0 ? " line " + std::to_string(line) : std::string();
    fprintf(out, "%s: Warning: --given %s%s, %s:%s: %s\n", owner.c_str(), path.c_str(), where.c_str(), c[0].c_str(),
            c[1].c_str(), why.c_str());
  };
  if (indexed && within) {
    // The region's records, contig by contig in the file's order; a record
    // that reaches into two of a contig's ranges is taken at the first.
    const std::vector<Contig> contigs = indexed->getContigs();
    VCFCache reader(*indexed);
    std::vector<const VCFEvent*> events;
    for (const Contig& contig : contigs) {
      const auto ranges = within->find(contig.name);
      if (ranges == within->end()) continue;
      reader.setContig(contig.name);
      uint32_t taken = 0;
      for (const Interval& iv : ranges->second) {
        // A range to the contig's end (kContigEnd) reads to its last base,
        // where a record may start one past it; on a contig of no known
        // length, as far as an index places records.
        const uint32_t end = std::min(iv.end, contig.length ? contig.length + 1 : binning::kPositionEnd);
        if (iv.begin >= end) break;
        // The records of the last range went with its window.
        reader.setWindow(iv.begin, end);
        events.clear();
        reader.getEvents(iv.begin, end, events);
        for (const VCFEvent* e : events) {
          if (e->start < taken) continue;
          take({e->contig(), std::to_string(uint64_t(e->start) + 1), e->id(), e->ref(), e->alt(), e->qual(),
                e->filter(), e->info()},
               0);
        }
        taken = iv.end;
      }
    }
  } else {
    std::unique_ptr<IOHandle> in = openBgzfOrPlain(path.c_str(), "r");
    if (!in)
      throw std::runtime_error(formatError("%s: Failed to open file %s: %s", owner.c_str(), path.c_str(),
                                           std::strerror(errno)));
    std::string line;
    bool tooLong = false;
    int64_t lineNumber = 0;
    while (readTextLine(in.get(), line, 1 << 20, tooLong)) {
      ++lineNumber;
      if (line.empty() || line[0] == '#') continue;
      const std::vector<std::string> c = columns(line, 8);
      // A line that is no record is the reader's to refuse.
      if (c.size() >= 8) take(c, lineNumber);
    }
    if (in->error())
      throw std::runtime_error(formatError("%s: Failed to read file %s: %s", owner.c_str(), path.c_str(),
                                           in->strerror()));
  }
  if (scan.leftOut > maxLines)
    fprintf(out, "%s: Warning: --given %s: %lld more records left out or cut\n", owner.c_str(), path.c_str(),
            static_cast<long long>(scan.leftOut - maxLines));
  return scan;
}
