#ifndef DRIVER_ALGO_CNV_HETPILEUP_H
#define DRIVER_ALGO_CNV_HETPILEUP_H

// The het pileup files of "TNcnv": the reference and alternative read
// counts of the tumour and of the normal at the normal's heterozygous sites.
//
// One site per line, four fields separated by single tabs, lines ended by a
// line feed:
//   contig   position (1-based)   reference count   alternative count
//   chr1     12345                17                14
// The normal file starts with the header line
// "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT"; the tumour file has none (its
// first line is its first site). A later run reads the tumour file back
// (readHetPileup), so a header line is accepted anywhere.
//
// Writing goes to a temporary file beside the final one, renamed into place
// once the whole file is written and closed: a failed run never leaves a
// truncated file under the final name.

#include <cstdint>
#include <string>
#include <vector>

struct HetPileupRecord {
  std::string contig;
  uint32_t position = 0;  // 0-based
  int32_t refCount = 0;
  int32_t altCount = 0;
};

// Writes the normal file (with its header), and only once it is complete
// the tumour file. algoName prefixes the write and close errors. Throws
// std::invalid_argument "Failed to create normal pileup output file PATH"
// (or "... tumor ...") when a file cannot be made, std::runtime_error
// "ALGO: Failed to write file PATH: REASON" or "ALGO: Failed to close file
// PATH: REASON" when writing fails; the file that failed is not left behind.
void writeHetPileupFiles(const std::string& normalPath, const std::vector<HetPileupRecord>& normal,
                         const std::string& tumorPath, const std::vector<HetPileupRecord>& tumor,
                         const std::string& algoName);

// Reads a het pileup file (either kind) in file order. Lines starting with
// "CONTIG" (a header) or '#', and empty lines, are skipped. A data line has
// at least four tab-separated fields (runs of tabs count as one separator;
// further fields are ignored); the position is a decimal number of at least
// 1, the counts decimal numbers of at least 0, not both 0.
// Throws std::invalid_argument "Failed to open tumor pileup file. (PATH:
// REASON)" when the file cannot be read, and std::runtime_error
// "Ill-formed tumor pileup file. (PATH line N: WHY)" for a bad line.
std::vector<HetPileupRecord> readHetPileup(const std::string& path);

#endif
