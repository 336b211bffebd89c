#ifndef DRIVER_READDATA_READS_FLAGFILTER_H
#define DRIVER_READDATA_READS_FLAGFILTER_H

// Flag masks: "drop=" and "pass=" lists of SAM flags, as the --read_flag_mask
// option of many algorithms takes them ("drop=all,pass=READ1+READ2"). A flag
// is a name of bamFlagNames (any case), a number (0x hex, leading 0 octal,
// else decimal) or "all"; flags join with '+', terms with ','. Terms apply
// in order; only the low twelve bits count, and a term of all twelve bits
// acts as "all" however it was written.

#include <cstdint>
#include <vector>

#include "readdata/reads/ReadFilter.h"

struct BamFlagName {
  const char* name;
  uint32_t bit;
  const char* description;
};
extern const BamFlagName bamFlagNames[12];

struct FlagTerm {
  uint8_t pass;   // 1 for pass=, 0 for drop=
  uint32_t bits;  // SAM flag bits, at most 0xfff
};

class FlagFilter final : public ReadFilter {
 public:
  explicit FlagFilter(const char* name = "FlagFilter") : ReadFilter(name) {}

  // Keeps a read that matches mask when dropMatching is 0, drops it when 1;
  // the other way round for reads that do not match.
  Read* filter(Read* read) const override;
  // Parses the terms and folds them; messages go to standard error as they
  // are. Null options change nothing.
  bool parse(const char* options) override;

  std::vector<FlagTerm> terms;
  uint8_t dropMatching = 1;
  uint32_t mask = 0;
};

// Applies a --read_flag_mask value to current (the caller's drop mask) and
// returns the new drop mask; bits in locked keep their value from current.
// An empty value gives 0 outside the locked bits. Throws
// std::invalid_argument "read_flag_mask: Invalid value ..." after printing
// what was wrong. With PRINT_READ_FLAG_MASK set the result is printed.
uint32_t parseReadFlagMask(uint32_t current, const char* value, uint32_t locked);
// The same as an option-table converter: *mask = parseReadFlagMask(*mask,
// value, locked).
void readFlagMaskOption(uint32_t* mask, const char* value, int64_t locked);

// Handler of the help topic "read_flag_mask"; prints to standard error.
int printReadFlagMaskHelp(int argc, const char* const* argv);

#endif
