#ifndef DRIVER_ALGO_CALLING_GIVENRECORDCHECK_H
#define DRIVER_ALGO_CALLING_GIVENRECORDCHECK_H

// The records of a given-allele file (--given) that the callers leave out,
// or take only in part, told to the user before the run: the callers skip
// them quietly, shard by shard, where no line number is known.
//
// A record is left out when its FILTER is neither "." nor "PASS" or its REF
// is not a run of bases (A, C, G, T, N in any case); an ALT allele that is
// not bases (empty, "*", symbolic, a breakend) is left out of its record.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/reference/Interval.h"

class VCFCache;

// Whether s[0, n) is a run of bases (A, C, G, T, N in any case); false when
// empty.
bool isBaseSequence(const char* s, size_t n);
inline bool isBaseSequence(std::string_view s) { return isBaseSequence(s.data(), s.size()); }

// The bases of s upper-cased, as the callers genotype a given record's
// alleles.
std::string upperBases(std::string_view s);

// Whether the callers use a record of this FILTER column: "." or "PASS".
bool givenFilterPasses(std::string_view filter);

// Whether the callers use a record at all: its FILTER passes and its REF is
// bases (a symbolic or other REF cannot be placed on the reference).
inline bool givenRecordCounts(std::string_view filter, std::string_view ref) {
  return givenFilterPasses(filter) && isBaseSequence(ref);
}

// Calls f(allele) (a std::string_view into alt) for each comma-separated
// allele of an ALT column, in order, empty ones included; none for ".".
template <typename F>
void forEachAltAllele(std::string_view alt, F&& f) {
  if (alt == ".") return;
  for (;;) {
    const size_t comma = alt.find(',');
    f(alt.substr(0, comma));
    if (comma == std::string_view::npos) return;
    alt.remove_prefix(comma + 1);
  }
}

// What the scan of a given-allele file finds.
struct GivenRecordScan {
  // Records left out or taken in part.
  int64_t leftOut = 0;
  // The most ALT alleles that the records that count, starting at one
  // position, put at a site (0 for no such record): what a caller's site of
  // given alleles may come to, before its max_alt_alleles.
  int32_t mostAlts = 0;
};

// Reads path (plain or BGZF) from its start and writes a warning line
// naming owner, the file, the line, the record's contig and position and
// why, for each record left out or taken in part: the first maxLines of
// them, then one line with the number of the rest. Only records whose REF
// overlaps a range of within (sorted and merged, as mergeRangesByContig
// leaves them) count towards mostAlts; without it every record does.
// Throws std::runtime_error naming the file when it cannot be read.
// Each record that counts and lies within is also handed to onRecord (when
// given) as its first eight columns, in file order.
//
// With indexed, the file opened through its index (the main cache, whose
// index learns its contigs' lengths from the header), and within (a run's
// region), only the records that reach into within are read and warned
// of, window by window, so that a run over a few bases of a file of
// millions of records reads what its region holds: a warning then names
// the record by its contig and position alone, its line being unknown.
GivenRecordScan warnUnusableGivenRecords(
    const std::string& owner, const std::string& path, FILE* out = stderr, int64_t maxLines = 10,
    const RangeMap* within = nullptr,
    const std::function<void(const std::vector<std::string>& columns)>& onRecord = nullptr,
    VCFCache* indexed = nullptr);

#endif  // DRIVER_ALGO_CALLING_GIVENRECORDCHECK_H
