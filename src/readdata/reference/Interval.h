#ifndef DRIVER_READDATA_REFERENCE_INTERVAL_H
#define DRIVER_READDATA_REFERENCE_INTERVAL_H

// Interval: one region of one contig, and region strings.
//
// Coordinates are 0-based and half-open: [begin, end). The end kContigEnd
// stands for "to the end of the contig", whatever its length; consumers clip
// it to the contig's length.
//
// Region strings are 1-based and inclusive, as users write them:
//
//   chr2             [0, kContigEnd)        the whole contig
//   chr2:            [0, kContigEnd)
//   chr2:1000        [999, 1000)            one base
//   chr2:1000-2000   [999, 2000)
//   chr2:1000-       [999, kContigEnd)      (also chr2:1000+)
//   chr2:1000+500    [999, 1499)            500 bases from 1000
//   NO_COOR:...      [0, kContigEnd)        the reads without coordinates
//
// Only the last ':' separates the coordinates, so HLA-A*01:01:01:01 names
// base 1 of the contig HLA-A*01:01:01; a contig whose name holds a ':' can
// only be given with coordinates.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

constexpr uint32_t kContigEnd = 4294967295u;

// The pseudo-contig of reads without coordinates.
constexpr const char kNoCoorContig[] = "NO_COOR";

struct Interval {
  const char* contig;  // NUL-terminated, not owned
  uint32_t begin;
  uint32_t end;
};

// Ranges per contig name. Each Interval's contig points at its map key, so
// the pointers stay valid while the element exists; a copy of the map must be
// re-pointed before use.
using RangeMap = std::map<std::string, std::vector<Interval>>;

// Parses one region string. On success the interval's contig points into
// text, which is cut (a NUL written) at its last ':'; on failure text is left
// unchanged. Numbers are decimal and must fit in 32 bits; a position of 0, an
// end before the begin, or anything other than '-' or '+' between two numbers
// fails.
bool parseInterval(Interval* interval, char* text);

// The region string of [begin, end) of contig, a contig of length bases
// (0: not known), that parseInterval reads back as that region: the name
// alone for the whole contig (begin 0, end kContigEnd or length or more),
// "contig:B-E", or "contig:B-" for an end of kContigEnd. A name that holds
// a ':' is never given alone, since its last ':' would be read as the one
// before coordinates: its whole contig is "HLA-A*01:01:01:1-3503" (with its
// length, else "HLA-A*01:01:01:1-"). What a user is told to give as --shard
// or --interval is written so.
std::string regionString(const std::string& contig, uint32_t begin, uint32_t end, uint32_t length = 0);

// Parses every comma-separated region string of text in order, cutting the
// text in place, and hands each interval (contig pointing into text) to add.
// The first piece that does not parse is refused on messages ("Error: Failed
// to parse interval string X") and false returned; the pieces before it have
// been handed on.
bool parseRegionList(char* text, const std::function<void(const Interval&)>& add, FILE* messages = stderr);

// Appends every comma-separated region string of text to the vector of its
// contig in ranges, creating the element when missing. The text is cut in
// place. Empty pieces are skipped. The first piece that does not parse is
// reported on standard error and false returned; the pieces before it stay.
bool parseRangesByContig(char* text, RangeMap* ranges);

// Sorts each contig's ranges by begin then end, drops empty or inverted ones
// and merges overlapping or touching ones. Elements whose vector was empty are
// removed (those emptied by dropping stay, empty). Returns the number of
// ranges left.
int64_t mergeRangesByContig(RangeMap* ranges);

// The stretches both a and b hold (each sorted and merged, as
// mergeRangesByContig leaves them), per contig, sorted and apart; contigs
// without any are left out.
RangeMap intersectRangesByContig(const RangeMap& a, const RangeMap& b);

#endif
