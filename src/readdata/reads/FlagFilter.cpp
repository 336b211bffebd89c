/*
 * Turns lists of drop= and pass= SAM flag terms into a test on a read's flag bits.
 * FlagFilter::parse takes the terms in order and folds them into mask and dropMatching, the two
 * values that filter consults; until parse has run, their defaults keep every read.
 * parseReadFlagMask uses a temporary FlagFilter only to get the terms: it folds them again itself,
 * starting from the caller's mask, and reduces the outcome to one plain drop mask.
 */
#include "readdata/reads/FlagFilter.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/ErrorFormat.h"
#include "base/OptionParse.h"
#include "readdata/reads/Read.h"

// Entry i holds bit 1 << i, and together the entries make up kAllFlags. Name lookup and the help
// listing both walk this table.
const BamFlagName bamFlagNames[12] = {
    {"PAIRED", 0x1, "paired-end (or multiple-segment) sequencing technology"},
    {"PROPER_PAIR", 0x2, "each segment properly aligned according to the aligner"},
    {"UNMAP", 0x4, "segment unmapped"},
    {"MUNMAP", 0x8, "next segment in the template unmapped"},
    {"REVERSE", 0x10, "SEQ is reverse complemented"},
    {"MREVERSE", 0x20, "SEQ of the next segment in the template is reversed"},
    {"READ1", 0x40, "the first segment in the template"},
    {"READ2", 0x80, "the last segment in the template"},
    {"SECONDARY", 0x100, "secondary alignment"},
    {"QCFAIL", 0x200, "not passing quality controls"},
    {"DUP", 0x400, "PCR or optical duplicate"},
    {"SUPPLEMENTARY", 0x800, "supplementary alignment"},
};

namespace {

constexpr uint32_t kAllFlags = 0xfff;

// Numbers are tried before names. A number with its top bit set is refused; other bits above 0xfff
// get through here and are cut off in parse, so 0x1004 counts as UNMAP.
bool lookupFlag(const std::string& piece, uint32_t* bits) {
  uint32_t value;
  if (parseUnsigned(piece.c_str(), &value) == 0) {
    if (static_cast<int32_t>(value) < 0) return false;
    *bits = value;
    return true;
  }
  for (const BamFlagName& f : bamFlagNames) {
    if (strcasecmp(f.name, piece.c_str()) == 0) {
      *bits = f.bit;
      return true;
    }
  }
  return false;
}

}  // namespace

Read* FlagFilter::filter(Read* read) const {
  const bool matches = (read->filterMask() & mask) != 0;
  // With dropMatching 1 and mask 0x400 a duplicate is dropped; with dropMatching 0 and the same
  // mask only duplicates are kept.
  return matches == (dropMatching != 0) ? nullptr : read;
}

bool FlagFilter::parse(const char* options) {
  if (!options) return true;
  terms.clear();
  std::vector<std::pair<std::string, std::string>> pairs;
  parseKeyValueList(options, ",", "=", &pairs);
  // A bad term clears ok but does not stop the loop, so one call reports the errors of all terms.
  bool ok = true;
  const char* name = name_.c_str();
  for (const auto& kv : pairs) {
    if (kv.first != "drop" && kv.first != "pass") {
      fprintf(stderr, "%s: Unknown option %s\n", name, kv.first.c_str());
      ok = false;
      continue;
    }
    std::vector<std::string> pieces;
    splitString(kv.second, "+", &pieces);
    uint32_t bits = 0;
    if (pieces.empty()) {
      fprintf(stderr, "%s: Empty %s\n", name, kv.first.c_str());
      ok = false;
    }
    for (const std::string& piece : pieces) {
      if (piece == "all") {
        if (pieces.size() > 1) {
          fprintf(stderr, "%s: \"all\" cannot be combined with other flags with \"+\"\n", name);
          ok = false;
        } else {
          bits = 0xffffffffu;
        }
        continue;
      }
      uint32_t b;
      if (!lookupFlag(piece, &b)) {
        fprintf(stderr, "%s: Unknown bam flag value %s\n", name, piece.c_str());
        ok = false;
        continue;
      }
      bits |= b;
    }
    terms.push_back({static_cast<uint8_t>(kv.first == "pass"), bits & kAllFlags});
  }
  dropMatching = 1;
  mask = 0;
  for (const FlagTerm& t : terms) {
    // A full term discards what came before it. For drop=all,pass=READ1 dropMatching becomes 0
    // with an empty mask, then pass=READ1 sets mask to 0x40, so only reads with that bit stay.
    if (t.bits == kAllFlags) {
      dropMatching = t.pass;
      mask = 0;
    } else if ((dropMatching != 0) != (t.pass != 0)) {
      mask |= t.bits;
    } else {
      mask &= ~t.bits;
    }
  }
  return ok;
}

uint32_t parseReadFlagMask(uint32_t current, const char* value, uint32_t locked) {
  FlagFilter f("read_flag_mask");
  if (!f.parse(value ? value : ""))
    throw std::invalid_argument(formatError("read_flag_mask: Invalid value \"%s\"\n", value ? value : ""));
  uint32_t result = 0;
  if (!f.terms.empty()) {
    // Same fold as in parse, except that m starts from current: 0x700 with pass=DUP becomes 0x300.
    bool dropMode = true;
    uint32_t m = current;
    for (const FlagTerm& t : f.terms) {
      if (t.bits == kAllFlags) {
        dropMode = t.pass != 0;
        m = 0;
      } else if (dropMode != (t.pass != 0)) {
        m |= t.bits;
      } else {
        m &= ~t.bits;
      }
    }
    // Outside drop mode m holds the flags to keep, so the drop mask is its complement:
    // drop=all,pass=READ1 gives m 0x40 and result 0xfbf.
    result = dropMode ? m : (~m & kAllFlags);
  }
  // Locked bits keep their value, also for an empty value.
  result = (current & locked) | (result & ~locked);
  if (getenv("PRINT_READ_FLAG_MASK")) {
    char text[24];
    formatReadFlagMask(result, text);
    fprintf(stderr, "read_flag_mask: %s\n", text);
  }
  return result;
}

int printReadFlagMaskHelp(int, const char* const*) {
  fprintf(stderr, "  --read_flag_mask drop=xxx,pass=yyy\n\n");
  fprintf(stderr,
          "  %s option supports any combinations of drop and pass,\n  separated by ',', while drop/pass value could "
          "be 'all' or \n  combination of bam flags separated by '+'.\n  bam flag can be abbreviation "
          "(case-insensitive) or bits as: \n\n",
          "read_flag_mask");
  fprintf(stderr, "  %*s\tflag\tdescr\n", 12, "abbr");
  fprintf(stderr, "  --------------------------------------------------------------------\n");
  for (const BamFlagName& f : bamFlagNames) fprintf(stderr, "  %*s\t0x%x\t%s\n", 12, f.name, f.bit, f.description);
  fprintf(stderr, "\n");
  return 0;
}

void readFlagMaskOption(uint32_t* mask, const char* value, int64_t locked) {
  *mask = parseReadFlagMask(*mask, value, uint32_t(locked));
}
