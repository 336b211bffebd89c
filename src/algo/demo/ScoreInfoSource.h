#ifndef DRIVER_ALGO_DEMO_SCOREINFOSOURCE_H
#define DRIVER_ALGO_DEMO_SCOREINFOSOURCE_H

// What a score-info file was made from, so that the second pass of
// duplicate marking never marks one alignment file with the mate
// information of another (which silently changes the duplicates it finds).
//
// LocusCollector writes one header line per alignment input of its run:
//
//   ##score_info_input=size=<bytes>;header_crc32=<8 hex digits>;path=<path>
//
// the input's file size, the CRC-32 of its SAM header (text, then each
// contig's name and 32-bit little-endian length) and its path as given. A
// file without such lines (made before they existed) is taken as it is.
// Dedup compares the lines with its own inputs by size and checksum, in any
// order; the paths only name the files in messages.

#include <cstdint>
#include <string>
#include <vector>

class MergedBamHeader;
class VCFHeader;
class VcfSorter;

struct ScoreInfoSource {
  std::string path;
  int64_t size = -1;
  uint32_t headerCrc = 0;
};

// The alignment inputs of a run, in input order.
std::vector<ScoreInfoSource> scoreInfoSources(const MergedBamHeader& header);
// Adds their header lines to the sorted file.
void addScoreInfoSources(const std::vector<ScoreInfoSource>& sources, VcfSorter* sorter);
// The sources a score-info file's header names; empty when it names none.
std::vector<ScoreInfoSource> readScoreInfoSources(const VCFHeader& header);
// Throws std::invalid_argument "OWNER: score info file FILE was made from
// ..., not from ..." when the file names sources other than the run's.
void checkScoreInfoSources(const std::string& owner, const std::string& file,
                           const std::vector<ScoreInfoSource>& made, const std::vector<ScoreInfoSource>& run);

#endif
