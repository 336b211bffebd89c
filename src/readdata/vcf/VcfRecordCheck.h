#ifndef DRIVER_READDATA_VCF_VCFRECORDCHECK_H
#define DRIVER_READDATA_VCF_VCFRECORDCHECK_H

// VcfRecordCheck: whether a split data line (VCFEvent) holds what a VCF
// record must, beyond its column count and POS, which the reader checks
// itself. A damaged line is refused rather than read with the value a
// lenient parse makes of it:
//
//   QUAL        "." or a number
//   FILTER      "." or ';'-joined IDs, none empty nor holding a byte that
//               isFilterIdByte refuses
//   INFO        "." or items whose keys are names ([A-Za-z_][A-Za-z0-9_.]*)
//   FORMAT      keys that are names, when the file has sample columns
//   samples     no more values than FORMAT keys; GT alleles numbers (up to
//               2^30 - 2, as VCF readers hold them) or "."
//               joined by '/' or '|'; the values of FORMAT fields the header
//               types Integer or Float numbers or ".", joined by ','
//
// INFO values are not typed here (only END, which VCFEvent parses): readers
// of INFO keep their own parsing.
//
// With declaredKeys, every INFO and FORMAT key must also be defined by the
// header's ##INFO and ##FORMAT lines: for files the program wrote itself,
// where an undefined key can only come from damage (other files often use
// keys their headers lack, and readers take them).
//
// Keeps the last FORMAT text's types; one object per reading thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class VCFHeader;
struct VCFEvent;

// Whether b may stand in a FILTER ID of a record: no blank or control byte,
// and none of ; , < > (the column's separator, and the bytes that no
// "##FILTER=<ID=...,...>" line can hold, so that readers refuse the record).
bool isFilterIdByte(unsigned char b);

class VcfRecordCheck {
 public:
  explicit VcfRecordCheck(const VCFHeader& header, bool declaredKeys = false);

  // Null when e is well formed, else what is wrong, valid until the next
  // call.
  const char* check(const VCFEvent& e);

 private:
  enum Kind : char { kText = 's', kInteger = 'i', kFloat = 'f', kGenotype = 'g' };
  // The kinds of the keys of format; null (reason_ set) when a key is not a
  // name.
  const std::vector<char>* formatKinds(const char* format, size_t length);
  // Checks the sample column at p (ended by a tab or the line's end); *next
  // is the column after it, null after the last.
  const char* checkSample(const char* p, const char** next);

  std::map<std::string, char> typeOf_;  // FORMAT ID -> kind
  // The header's INFO and FORMAT IDs, with declaredKeys; else both empty
  // and nothing is looked up.
  bool declaredKeys_ = false;
  std::set<std::string, std::less<>> infoIds_, formatIds_;
  std::string lastFormat_;
  std::vector<char> lastKinds_;
  bool lastValid_ = false;
  std::string reason_;
};

// RepeatedRecordCheck: whether a sorted file (a VCF, or lines laid out by
// contig and position as one) gives a record twice. Its records at one
// place (contig and start) come one after another, so a record given twice
// is among the lines since the place last changed: a line equal to one of
// them, byte for byte, repeats it. Lines at one place that differ in
// anything (other alleles, a block beside a variant, another read) are no
// repeat. Every merge of sorted parts and every reader of a merge's output
// that checks it refuses a repeat:
//
//   RepeatedRecordCheck repeats;
//   if (long earlier = repeats.repeatOf(contig, start, line, number)) refuse(...)
//
// Memory: the lines of one place.
class RepeatedRecordCheck {
 public:
  // The number of the earlier line at this place equal to line (without
  // its line feed), else 0; line, numbered number, is then kept for the
  // next lines at the place.
  long repeatOf(std::string_view contig, uint64_t start, std::string_view line, long number);
  // The text refusals give: "its line N (C:P) repeats its line M: a record
  // is given twice", P 1-based.
  static std::string repeatText(long number, std::string_view contig, uint64_t start, long earlier);

 private:
  std::string contig_;
  uint64_t start_ = 0;
  std::unordered_map<std::string, long> lines_;  // at contig_:start_, with their numbers
};

#endif
