#ifndef DRIVER_READDATA_READS_READGROUPMODIFIER_H
#define DRIVER_READDATA_READS_READGROUPMODIFIER_H

// ReadGroupModifier: the --replace_rg rewrite of one input's read group.
//
// Value form: OLD=ID:NEW<TAB>TAG:VALUE<TAB>..., where \t, \n, \r and \\ may be
// written as escapes. In the header of input inputIndex the @RG record with ID
// OLD becomes the new record; in that input's records RG:Z:OLD becomes
// RG:Z:NEW. An empty OLD adds the record to the input and tags its records
// that have no RG. Read-only after parse; rewriteRecord is called from every
// worker at once and changes only the record it is given.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam/MergedBamHeader.h"
#include "readdata/reads/ReadFilter.h"

class BAMHandle;
struct bam1_t;

class ReadGroupModifier final : public ReadHeaderModifier, public ReadGroupRewrite {
 public:
  explicit ReadGroupModifier(int inputIndex) : ReadHeaderModifier("replace_rg"), inputIndex_(inputIndex) {}

  Read* filter(Read* read) const override { return read; }
  // Throws std::invalid_argument for a missing value, a value without '=' or
  // a new record without ID.
  bool parse(const char* value) override;

  bool appliesTo(int input) const { return input == inputIndex_; }
  // Replaces tags (one @RG record of input) by the new record when its ID is
  // the old one; true when that changed it.
  bool modifyHeaderRecord(std::map<std::string, std::string>& tags, int input) const override;
  // Rewrites the record's RG tag when it applies; returns record.
  bam1_t* rewriteRecord(bam1_t* record, int input) const;
  // After all options: true when an input followed the option. Otherwise the
  // option was misplaced, which is an option error: throws
  // std::invalid_argument "replace_rg: No input BAM is after option
  // --replace_rg ...".
  bool checkInputCount(int inputCount) const;

  // After the inputs are open (inputs in -i order; headers read here when
  // not yet read): every modifier with an old ID must find it among the @RG
  // IDs of its input, as the earlier modifiers of that input leave them; a
  // rewrite that matches nothing is an option error, not a silent no-op.
  // Throws std::invalid_argument naming the read group, the input and the
  // read groups of every input.
  static void checkOldIds(const std::vector<const ReadGroupModifier*>& modifiers,
                          const std::vector<BAMHandle*>& inputs);

  int inputIndex() const { return inputIndex_; }
  bool idChanged() const { return idChanged_; }
  const std::string& decodedValue() const { return decodedValue_; }
  const std::string& oldId() const { return oldId_; }
  const std::string& newId() const { return newId_; }
  const std::map<std::string, std::string>& newRecord() const { return newRecord_; }
  // The value as messages show it: TABs as \t, the part after the first '='
  // in double quotes.
  std::string displayValue() const;

 private:
  int inputIndex_;
  bool idChanged_ = false;
  std::string decodedValue_;
  std::string oldId_;
  std::string newId_;
  std::map<std::string, std::string> newRecord_;
};

#endif
