/*
 * Writes het pileup records as tab-separated text and reads such text back. Positions are 0-based
 * in memory and 1-based in the files, so each direction shifts them by one. Reading stops with an
 * exception at the first ill-formed line instead of returning a partial list.
 */
#include "algo/cnv/HetPileup.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "algo/cnv/PendingFile.h"
#include "base/FileRefusal.h"

namespace {

void writeRecords(PendingFile& file, const char* header, const std::vector<HetPileupRecord>& records) {
  std::string buffer = header;
  // Holds the three numbers and their separators, at most 36 characters plus the terminator. The
  // contig name has no length limit, so it is appended to the buffer directly.
  char line[64];
  for (const HetPileupRecord& r : records) {
    const int n = std::snprintf(line, sizeof line, "\t%" PRIu32 "\t%" PRId32 "\t%" PRId32 "\n",
                                uint32_t(r.position + 1), r.refCount, r.altCount);
    buffer += r.contig;
    buffer.append(line, size_t(n));
    // Flushing at 1 MiB keeps memory bounded however many records there are.
    if (buffer.size() >= (size_t(1) << 20)) {
      file.write(buffer);
      buffer.clear();
    }
  }
  // Also writes the header when there are no records.
  file.write(buffer);
}

[[noreturn]] void illFormed(const std::string& path, uint64_t lineNumber, const std::string& why) {
  throw std::runtime_error("Ill-formed tumor pileup file. (" + path + " line " + std::to_string(lineNumber) + ": " +
                           why + ")");
}

// A decimal number of digits only, within [0, limit]; false otherwise.
bool parseDecimal(const std::string& text, uint64_t limit, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
    // Testing after each digit keeps v within limit, so the next multiplication by ten cannot
    // overflow 64 bits for the 32-bit limits used here.
    if (v > limit) return false;
  }
  *value = v;
  return true;
}

}  // namespace

void writeHetPileupFiles(const std::string& normalPath, const std::vector<HetPileupRecord>& normal,
                         const std::string& tumorPath, const std::vector<HetPileupRecord>& tumor,
                         const std::string& algoName) {
  {
    // This scope ends the normal file's handling before the tumour file is opened. A failure on
    // the tumour file therefore leaves the committed normal file in place.
    PendingFile file(normalPath, algoName);
    if (!file.opened()) throw std::invalid_argument("Failed to create normal pileup output file " + normalPath);
    writeRecords(file, "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", normal);
    file.commit();
  }
  PendingFile file(tumorPath, algoName);
  if (!file.opened()) throw std::invalid_argument("Failed to create tumor pileup output file " + tumorPath);
  writeRecords(file, "", tumor);
  file.commit();
}

std::vector<HetPileupRecord> readHetPileup(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throwFileFailure<std::invalid_argument>(
        path, errno, "Failed to open tumor pileup file. (" + path + ": " + std::strerror(errno) + ")");
  }
  std::vector<HetPileupRecord> records;
  std::string line;
  std::vector<std::string> fields;
  uint64_t lineNumber = 0;
  while (std::getline(in, line)) {
    // Headers and comment lines count too, so the number in an error message matches the file.
    ++lineNumber;
    // getline drops the line feed; "\n" alone is an ill-formed line, not an
    // empty one, so only a final line without any character is skipped.
    if (line.empty() && in.eof()) break;
    if (line.compare(0, 6, "CONTIG") == 0 || (!line.empty() && line[0] == '#')) continue;
    // Accepts lines that end in carriage return and line feed; otherwise the last count could
    // carry a stray character and be refused.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    fields.clear();
    size_t pos = 0;
    while (pos <= line.size()) {
      size_t tab = line.find('\t', pos);
      if (tab == std::string::npos) tab = line.size();
      if (tab > pos) fields.emplace_back(line, pos, tab - pos);
      // After the last field tab equals the line's size, so pos passes it and the loop ends.
      pos = tab + 1;
    }
    if (fields.size() < 4) illFormed(path, lineNumber, "fewer than four fields");
    HetPileupRecord r;
    r.contig = fields[0];
    uint64_t position = 0, ref = 0, alt = 0;
    // Position 0 must be refused, because the shift to 0-based below would wrap it to 4294967295.
    if (!parseDecimal(fields[1], UINT32_MAX, &position) || position < 1) {
      illFormed(path, lineNumber, "position '" + fields[1] + "' is not a number from 1 to 4294967295");
    }
    // The INT32_MAX limit makes the casts to int32_t below lossless.
    if (!parseDecimal(fields[2], INT32_MAX, &ref) || !parseDecimal(fields[3], INT32_MAX, &alt)) {
      illFormed(path, lineNumber, "counts '" + fields[2] + "' and '" + fields[3] + "' are not both numbers of at least 0");
    }
    if (ref == 0 && alt == 0) illFormed(path, lineNumber, "a site without reads");
    r.position = uint32_t(position - 1);
    r.refCount = int32_t(ref);
    r.altCount = int32_t(alt);
    records.push_back(std::move(r));
  }
  // getline stops on a read error as well as at the end of the file; without this test a partial
  // list would pass as complete.
  if (in.bad()) {
    throw std::invalid_argument("Failed to open tumor pileup file. (" + path + ": " + std::strerror(errno) + ")");
  }
  return records;
}
