#ifndef DRIVER_ALGO_DEMO_DUPSUPPORT_H
#define DRIVER_ALGO_DEMO_DUPSUPPORT_H

// Small pieces shared by the two passes of duplicate marking: option values,
// the lagged read window, and output files written under a temporary name.

#include <cstdint>
#include <string>

// The whole of value as a base-10 integer; otherwise std::invalid_argument
// "ALGO: invalid value VALUE for option --OPTION".
int32_t parseIntOption(const std::string& algo, const char* option, const char* value);

// "ALGO: unknown option ARG" for the argument getopt could not place.
[[noreturn]] void throwUnknownOption(const std::string& algo, int argc, char** argv);

// Both passes act on the positions readahead bases behind each step and keep
// reads from readbehind bases before it. Every read acted on must see the
// reads up to pairStartDistThr bases on either side of it (its near mate,
// and the reads sharing its 5' end), so readbehind must reach readahead +
// pairStartDistThr; a smaller value is raised, with a note on standard error
// naming both values. The defaults (600, 1200, 600) already satisfy it.
void ensureReadWindow(const std::string& algo, int32_t readahead, int32_t* readbehind, int32_t pairStartDistThr);

// Positions of the lagged windows: x - y and x + y on unsigned positions,
// kept within [0, 2^32 - 1].
uint32_t positionMinus(uint32_t x, int32_t y);
uint32_t positionPlus(uint32_t x, int32_t y);

// An output written under a temporary name beside its final name and renamed
// into place (with its index, when it has one) only by commit(), so that a
// failed run leaves neither a partial file nor a destroyed earlier one.
// Outputs that are not regular files (/dev/null, a FIFO) are written
// directly. The destructor removes what was not committed.
class PendingOutput {
 public:
  // Creates the temporary file now, so an unwritable place fails at once:
  // std::invalid_argument "ALGO: cannot open file PATH, REASON". suffixLen
  // characters of the name are kept at its end (".gz" stays last).
  PendingOutput(const std::string& algo, const std::string& path, int suffixLen);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Where to write.
  const std::string& writePath() const { return temp_; }
  const std::string& finalPath() const { return path_; }
  // Moves writePath() + indexSuffix (if that file exists), then writePath(),
  // to the final names; a stale index of the other kind at the final name
  // is removed. std::runtime_error naming the file on failure.
  void commit();

 private:
  std::string algo_;
  std::string path_;
  std::string temp_;
  bool direct_ = false;
  bool committed_ = false;
};

#endif
