#ifndef DRIVER_ALGO_MODEL_VCFLINERECORD_H
#define DRIVER_ALGO_MODEL_VCFLINERECORD_H

// Values from raw VCF lines (VCFCache::Event) for the model filters.
//
// parseVcfLine fills a VCFRecord from a line so that fields can be looked up
// by name; the record's allele texts point into the line, so the record is
// valid only while the event's text lives:
//
//   VCFRecord record;
//   VCFRecordRef ref;
//   parseVcfLine(ref, *event, header, record);
//   ref.record->info.count("DB");
//
// NumericFieldExtractor reads a fixed list of single-valued numeric INFO and
// FORMAT fields into one row of doubles (NaN where a value is missing).

#include <map>
#include <string>
#include <vector>

#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

struct VCFRecordRef {
  VCFRecord* record = nullptr;
};

// Clears record and fills it from event: "." ID, ALT, FILTER and INFO give
// nothing, a "." QUAL gives NaN, a "." FORMAT value leaves its key out for
// that sample, known symbolic alleles become their one-byte codes (others
// keep their text), and a repeated INFO key keeps its last values. Never
// fails: text a field does not expect is stored as it stands.
void parseVcfLine(VCFRecordRef& ref, const VCFCache::Event& event, const VCFHeader& header, VCFRecord& record);

class NumericFieldExtractor {
 public:
  // Throws std::runtime_error for the first name the header does not define
  // as a numeric (Integer or Float) field of Number 1, or a name given twice.
  // header must outlive the extractor.
  NumericFieldExtractor(const VCFHeader* header, const std::vector<std::string>& infoNames,
                        const std::vector<std::string>& formatNames);

  // out: the INFO values in list order, then per header sample its FORMAT
  // values in list order. From a record the first value of a field is read
  // as a number without checks; always true.
  bool extract(const VCFRecord& record, std::vector<double>& out) const;
  // From a line only a value that is wholly a number is stored. False when
  // the line has more sample columns than the header has samples.
  bool extract(const VCFCache::Event& event, std::vector<double>& out) const;

  size_t size() const { return info_.size() + header_->samples().size() * format_.size(); }

 private:
  const VCFHeader* header_;
  std::map<std::string, size_t, std::less<>> info_;
  std::map<std::string, size_t, std::less<>> format_;
};

#endif
