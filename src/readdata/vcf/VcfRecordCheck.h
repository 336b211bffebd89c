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
// With UndefinedKeys, a key the header does not define is read by the
// meaning the program gives it (see there) and told once per file.
//
// Keeps the last FORMAT text's types; one object per reading thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class VCFHeader;
struct VCFEvent;

// Whether b may stand in a FILTER ID of a record: no blank or control byte,
// and none of ; , < > (the column's separator, and the bytes that no
// "##FILTER=<ID=...,...>" line can hold, so that readers refuse the record).
bool isFilterIdByte(unsigned char b);

// UndefinedKeys: how the readers of one file take the INFO and FORMAT keys
// that its records carry and its header does not define, for a program
// that reads some keys by a fixed meaning (the one its own writers give
// them) whatever the header says:
//
//   read     the key's definition stands in for the missing header line
//            (the values of a FORMAT key are checked by its Type); a
//            warning says so
//   refused  the program cannot read the key without its header line: a
//            record that carries it is refused, with the line to add
//   other    keys without a meaning here are carried through; a warning
//            says so
//
// The warnings name the program, the file, the key and the record where a
// reader first met it, once per file and key whichever of the file's
// readers (one per thread, all sharing this object) meets it first:
//
//   Warning: GVCFtyper: the header of a.g.vcf.gz does not define the INFO
//   key RAW_MQ, which its records carry (first at chr1:5000): it is read as
//   the variant callers write it (Raw data for RMS mapping quality)
//
// Thread-safe: the mutex is taken only when a reader meets a key for the
// first time.
class UndefinedKeys {
 public:
  struct Meaning {
    bool info = true;  // an INFO key, else a FORMAT key
    std::string id, number, type;
    std::string description;  // with its enclosing double quotes
    bool refused = false;     // read only by a header line
  };

  UndefinedKeys(std::string program, std::string path, std::shared_ptr<const std::vector<Meaning>> meanings);

  const std::vector<Meaning>& meanings() const { return *meanings_; }
  // Writes the warning for key (meaning null: a key without one) met first
  // at the record e, unless one was written for this file and key.
  void met(bool info, std::string_view key, const Meaning* meaning, const VCFEvent& e);
  // The text a check refuses a record by that carries a refused key.
  std::string refusal(const Meaning& meaning) const;

 private:
  const std::string program_, path_;
  const std::shared_ptr<const std::vector<Meaning>> meanings_;
  std::mutex mutex_;
  std::set<std::pair<bool, std::string>> told_;
};

class VcfRecordCheck {
 public:
  explicit VcfRecordCheck(const VCFHeader& header, bool declaredKeys = false);
  // Reads the keys header does not define as undefined says; null checks
  // as the one above without declaredKeys.
  VcfRecordCheck(const VCFHeader& header, std::shared_ptr<UndefinedKeys> undefined);

  // Null when e is well formed, else what is wrong, valid until the next
  // call.
  const char* check(const VCFEvent& e);

 private:
  enum Kind : char { kText = 's', kInteger = 'i', kFloat = 'f', kGenotype = 'g' };
  // What a reader knows of a key: defined by the header; a meaning of
  // undefined_ not yet met in this reader (kMeant) or refused; met (a key
  // of undefined_ or without a meaning, told already).
  enum KeyState : char { kDefined, kMeant, kRefused, kMet };
  struct KeyEntry {
    KeyState state = kDefined;
    const UndefinedKeys::Meaning* meaning = nullptr;
  };
  // Keys by name, looked up by views of the record's text: open addressing
  // over a power-of-two table at most a quarter full, hashed on the length
  // and three bytes of a key (a look-up of a defined key is a few loads and
  // one compare).
  class KeyTable {
   public:
    KeyEntry* find(std::string_view key);
    // False (the entry kept) when key is there already.
    bool add(std::string_view key, KeyEntry entry);

   private:
    struct Slot {
      std::string key;
      KeyEntry entry;
      bool used = false;
    };
    size_t slotOf(std::string_view key) const;
    std::vector<Slot> slots_;
    size_t size_ = 0;
  };

  VcfRecordCheck(const VCFHeader& header, bool declaredKeys, std::shared_ptr<UndefinedKeys> undefined);
  // The kind of the FORMAT key id by its header Type.
  void setType(const std::string& id, std::string_view type);
  // A key met in e that the header does not define (entry: its place in
  // the table, or null when it has none): null when it is read, else why e
  // is refused.
  const char* undefinedKey(bool info, std::string_view key, KeyEntry* entry, const VCFEvent& e);
  // The kinds of the keys of format; null (reason_ set) when a key is not a
  // name or is refused.
  const std::vector<char>* formatKinds(const char* format, size_t length, const VCFEvent& e);
  // Checks the sample column at p (ended by a tab or the line's end); *next
  // is the column after it, null after the last.
  const char* checkSample(const char* p, const char** next);

  std::map<std::string, char> typeOf_;  // FORMAT ID -> kind
  // With declaredKeys or undefined_, the INFO and FORMAT keys looked up in
  // every record; else both empty and nothing is looked up.
  bool declaredKeys_ = false;
  std::shared_ptr<UndefinedKeys> undefined_;
  KeyTable infoKeys_, formatKeys_;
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
// Memory: the lines of one place. Cost: most places hold one record, whose
// line is copied into storage kept from the place before; only the lines
// after it at a place go into a table, dropped whole when the place
// changes, so that a crowded place leaves no cost to the places after it.
class RepeatedRecordCheck {
 public:
  // The number of the earlier line at this place equal to line (without
  // its line feed), else 0; line, numbered number (from 1), is then kept
  // for the next lines at the place.
  long repeatOf(std::string_view contig, uint64_t start, std::string_view line, long number);
  // The text refusals give: "its line N (C:P) repeats its line M: a record
  // is given twice", P 1-based.
  static std::string repeatText(long number, std::string_view contig, uint64_t start, long earlier);

 private:
  bool placed_ = false;  // a line was given
  std::string contig_;
  uint64_t start_ = 0;
  // The first line at contig_:start_ and its number, then the others.
  std::string first_;
  long firstNumber_ = 0;
  std::unordered_map<std::string, long> more_;
};

#endif
