#ifndef DRIVER_ALGO_ANNOTATOR_RAWDATA_H
#define DRIVER_ALGO_ANNOTATOR_RAWDATA_H

// Raw annotation data: the mergeable forms of annotation values.
//
// When the gVCF genotyper joins several gVCF inputs at one site, each INFO ID
// gets one accumulator. It is fed the ID's raw text from every input in turn
// (accumulate), with the input's allele order mapped to the output's, then
// yields the merged text (format), and is reset for the next site. The
// annotators build and read their allele-specific raw fields (AS_RAW_MQ,
// AS_SB_TABLE, AS_RAW_...RankSum) with the same classes, so the text forms
// below are also those fields' gVCF forms.
//
//   SumRawData      one number per input, summed               "7" or "7.500"
//   MedianRawData   one number per input, the median           "7"
//   ASSumRawData    dim numbers per allele, summed per allele  "10,12|3,0|1,2"
//   ASKVRawData     a key -> count histogram per allele        "20,3,25,1|30,2"
//
// In the allele-specific texts "|" separates alleles (REF first) and ","
// the values of one allele. amap has one entry per output allele (REF
// first): the allele's index in the input's own list, or -1 when the input
// lacks it. Between two resets every call must pass an amap of one size.
//
// Sums and medians are written as whole numbers while every text fed was
// made of digits only, else with three decimals ("-2" gives "-2.000").
// Numbers are read whole (strtol with automatic base, strtod); an empty
// field reads as 0. Texts keep all their digits.
//
// Accumulators are owned by one thread (one per worker or per call).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"

class Annotator::RawData {
 public:
  explicit RawData(std::string id) : id_(std::move(id)) {}
  virtual ~RawData();
  RawData(const RawData&) = delete;
  RawData& operator=(const RawData&) = delete;

  // Forgets the accumulated values; keeps the ID (and the shape, see the
  // classes).
  virtual void reset() = 0;
  // Adds one input's raw text of length characters (need not end in NUL);
  // false when the text is malformed (what was read before the fault may
  // stay added).
  virtual bool accumulate(const std::vector<int>& amap, const char* text, size_t length) = 0;
  // When there is something to write: id := the ID, value := the merged
  // text, true. Otherwise false with both untouched.
  virtual bool format(std::string& id, std::string& value) const = 0;

  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

// Calls fn(start, length) for each field of text separated by sep: "a|b"
// gives a and b, "a|" gives a and an empty field, "|" two empty fields, ""
// none. Stops with false as soon as fn returns false; true otherwise.
template <typename Fn>
bool forEachField(const char* text, size_t length, char sep, Fn&& fn) {
  size_t pos = 0;
  while (pos < length) {
    size_t end = pos;
    while (end < length && text[end] != sep) ++end;
    if (!fn(text + pos, end - pos)) return false;
    pos = end + 1;
  }
  if (length > 0 && text[length - 1] == sep) return fn(text + length, size_t(0));
  return true;
}

// Whole-field number readers: true when the field (length characters) is
// one number, an empty field reading as 0.
bool parseRawInteger(const char* field, size_t length, long& value);
bool parseRawDouble(const char* field, size_t length, double& value);

class SumRawData final : public Annotator::RawData {
 public:
  explicit SumRawData(std::string id) : RawData(std::move(id)) {}
  void reset() override;
  bool accumulate(const std::vector<int>& amap, const char* text, size_t length) override;
  bool format(std::string& id, std::string& value) const override;

 private:
  int integerState_ = -1;  // -1 nothing yet; 1 digits only so far; 0 not
  double total_ = 0;
};

class MedianRawData final : public Annotator::RawData {
 public:
  explicit MedianRawData(std::string id) : RawData(std::move(id)) {}
  void reset() override;
  bool accumulate(const std::vector<int>& amap, const char* text, size_t length) override;
  // The upper middle value for an even count.
  bool format(std::string& id, std::string& value) const override;

 private:
  int integerState_ = -1;
  std::vector<double> collected_;
};

// T is int64_t (written "%ld") or double (written "%.3f").
template <typename T>
class ASSumRawData final : public Annotator::RawData {
 public:
  ASSumRawData(std::string id, int dim) : RawData(std::move(id)), dim_(dim) {}
  // Empties the sums; dim stays.
  void reset() override { values_.clear(); }
  bool accumulate(const std::vector<int>& amap, const char* text, size_t length) override;
  bool format(std::string& id, std::string& value) const override;

  int dim() const { return dim_; }
  // dim sums per output allele, allele by allele; empty until an input maps
  // an allele.
  const std::vector<T>& values() const { return values_; }

  // The text form of values, dim per allele: "1,2|3,4" (doubles "%.3f").
  // Annotators write their raw fields with it.
  static std::string formatValues(const std::vector<T>& values, int dim);

 private:
  int dim_;
  std::vector<T> values_;
};

extern template class ASSumRawData<int64_t>;
extern template class ASSumRawData<double>;

class ASKVRawData final : public Annotator::RawData {
 public:
  using Histogram = std::map<long, int64_t>;  // key -> count

  explicit ASKVRawData(std::string id) : RawData(std::move(id)) {}
  // Zeroes every count but keeps the keys and the per-allele maps, so an
  // accumulator that once held data formats as its empty groups ("|" for two
  // alleles) until data arrives again.
  void reset() override;
  bool accumulate(const std::vector<int>& amap, const char* text, size_t length) override;
  // Per allele its keys of non-zero count in ascending order, "key,count,...".
  bool format(std::string& id, std::string& value) const override;

  // One map per output allele (grows to the amap's size, never shrinks).
  const std::vector<Histogram>& counts() const { return counts_; }
  // Makes at least alleles maps (annotators size theirs up front).
  void resize(size_t alleles) {
    if (counts_.size() < alleles) counts_.resize(alleles);
  }
  // Adds count to key in the map of allele (which must exist).
  void add(size_t allele, long key, int64_t count = 1) { counts_[allele][key] += count; }

 private:
  std::vector<Histogram> counts_;
};

// A new MedianRawData for id: the default accumulator of every builder.
std::unique_ptr<Annotator::RawData> newMedianRawData(const std::string& id);

#endif
