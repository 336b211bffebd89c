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
#include <string>

// Whether s[0, n) is a run of bases (A, C, G, T, N in any case); false when
// empty.
bool isBaseSequence(const char* s, size_t n);

// Reads path (plain or BGZF) from its start and writes a warning line
// naming owner, the file, the line, the record's contig and position and
// why, for each such record: the first maxLines of them, then one line with
// the number of the rest. Returns the number of such records. Throws
// std::runtime_error naming the file when it cannot be read.
int64_t warnUnusableGivenRecords(const std::string& owner, const std::string& path, FILE* out = stderr,
                                 int64_t maxLines = 10);

#endif  // DRIVER_ALGO_CALLING_GIVENRECORDCHECK_H
