/*
 * Merges annotation values that arrive as text, one input at a time, and writes the combined value
 * back as text. Each accumulator parses a text in accumulate, which returns false on malformed
 * input, and gives its result in format, which returns false when it holds nothing to write. The
 * plain sum and median take one number per text and ignore the allele map; the allele-specific
 * ones split the text at '|' and use the map to pick the group for each output allele. The number
 * parsers and formatters at the top are shared by these classes.
 */
#include "algo/annotator/RawData.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The field as a NUL-terminated copy, so that a number is never read past
// the field's end.
class FieldText {
 public:
  // Texts of up to 63 characters stay in small_, which leaves room for the NUL; longer ones go to
  // big_. text_ points into the object itself, so the object must stay where it was built.
  FieldText(const char* field, size_t length) {
    if (length < sizeof small_) {
      std::memcpy(small_, field, length);
      small_[length] = '\0';
      text_ = small_;
    } else {
      big_.assign(field, length);
      text_ = big_.c_str();
    }
    length_ = length;
  }
  const char* c_str() const { return text_; }
  const char* end() const { return text_ + length_; }

 private:
  char small_[64];
  std::string big_;
  const char* text_;
  size_t length_;
};

// 1 while every text seen is made of digits only, 0 once one is not; an
// empty text leaves the state alone.
void updateIntegerState(int& state, const char* text, size_t length) {
  // 0 is final: one text such as "4.5", "-3" or "1e3" makes the whole result non-integral,
  // whatever follows.
  if (state == 0 || length == 0) return;
  for (size_t i = length; i-- > 0;) {
    if (text[i] < '0' || text[i] > '9') {
      state = 0;
      return;
    }
  }
  state = 1;
}

// A whole number as text with all its digits, or the value with three
// decimals.
std::string formatNumber(double v, bool integral) {
  char buf[64];
  if (integral) {
    double t = std::trunc(v);
    // The bound lies below the int64_t maximum of about 9.22e18, so the cast is defined; larger
    // values, infinities and NaN are printed as doubles.
    if (std::fabs(t) < 9.0e18)
      snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t));
    else
      snprintf(buf, sizeof buf, "%.0f", t);
    return buf;
  }
  int n = snprintf(buf, sizeof buf, "%.3f", v);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) return buf;
  // A large double can need over 300 digits. snprintf returned the full length, so the second call
  // fits exactly; the extra byte holds the NUL and is then removed.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  snprintf(&big[0], big.size(), "%.3f", v);
  big.pop_back();
  return big;
}

void appendValue(std::string& out, int64_t v) { out += std::to_string(static_cast<long long>(v)); }
void appendValue(std::string& out, double v) { out += formatNumber(v, false); }

}  // namespace

bool parseRawInteger(const char* field, size_t length, long& value) {
  FieldText f(field, length);
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "0x1F" gives 31 and "010" gives 8. The whole field
  // must be consumed, so "12a" fails, while an empty field passes as 0.
  value = std::strtol(f.c_str(), &end, 0);
  return end == f.end();
}

bool parseRawDouble(const char* field, size_t length, double& value) {
  FieldText f(field, length);
  char* end = nullptr;
  value = std::strtod(f.c_str(), &end);
  return end == f.end();
}

Annotator::RawData::~RawData() = default;

std::unique_ptr<Annotator::RawData> newMedianRawData(const std::string& id) {
  return std::unique_ptr<Annotator::RawData>(new MedianRawData(id));
}

// ---------------------------------------------------------------------------

void SumRawData::reset() {
  integerState_ = -1;
  total_ = 0;
}

bool SumRawData::accumulate(const std::vector<int>&, const char* text, size_t length) {
  double v;
  if (!parseRawDouble(text, length, v)) return false;
  total_ += v;
  updateIntegerState(integerState_, text, length);
  return true;
}

bool SumRawData::format(std::string& id, std::string& value) const {
  // -1 means that no non-empty text was added since the reset, so there is no sum to write.
  if (integerState_ == -1) return false;
  id = this->id();
  // "3" and "4" give "7", but "3" and "4.5" give "7.500".
  value = formatNumber(total_, integerState_ == 1);
  return true;
}

void MedianRawData::reset() {
  integerState_ = -1;
  collected_.clear();
}

bool MedianRawData::accumulate(const std::vector<int>&, const char* text, size_t length) {
  double v;
  if (!parseRawDouble(text, length, v)) return false;
  collected_.push_back(v);
  updateIntegerState(integerState_, text, length);
  return true;
}

bool MedianRawData::format(std::string& id, std::string& value) const {
  if (collected_.empty()) return false;
  // Works on a copy because nth_element reorders its input and format is const.
  std::vector<double> sorted = collected_;
  size_t mid = sorted.size() / 2;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(mid), sorted.end());
  id = this->id();
  // An even count takes the upper of the middle two: 1, 2, 3, 4 has mid 2 and gives 3. State -1
  // can occur here only when every text was empty, and those zeros print as "0".
  value = formatNumber(sorted[mid], integerState_ != 0);
  return true;
}

// ---------------------------------------------------------------------------

namespace {

bool parseValue(const char* field, size_t length, int64_t& v) {
  long l;
  if (!parseRawInteger(field, length, l)) return false;
  v = l;
  return true;
}

bool parseValue(const char* field, size_t length, double& v) { return parseRawDouble(field, length, v); }

}  // namespace

// Output allele i adds the input's group amap[i], and -1 skips it. With dim_ 2 and amap {0, 2},
// "1,2|3,4|5,6" adds 1, 2, 5, 6. Alleles handled before a malformed group keep what they added.
template <typename T>
bool ASSumRawData<T>::accumulate(const std::vector<int>& amap, const char* text, size_t length) {
  // The allele groups of the text.
  std::vector<std::pair<const char*, size_t>> groups;
  forEachField(text, length, '|', [&](const char* g, size_t n) {
    groups.emplace_back(g, n);
    return true;
  });
  std::vector<T> parsed(static_cast<size_t>(dim_));
  for (size_t i = 0; i < amap.size(); ++i) {
    int j = amap[i];
    if (j == -1) continue;
    // Sized on the first mapped allele, so a map of only -1 leaves values_ empty. Later calls must
    // pass a map of the same length, since it fixes the layout.
    if (values_.empty()) values_.assign(static_cast<size_t>(dim_) * amap.size(), T());
    assert(values_.size() == static_cast<size_t>(dim_) * amap.size());
    if (j < 0 || static_cast<size_t>(j) >= groups.size()) return false;
    // The whole group is checked before any of it is added.
    int count = 0;
    bool ok = forEachField(groups[j].first, groups[j].second, ',', [&](const char* f, size_t n) {
      if (count >= dim_) return false;
      return parseValue(f, n, parsed[static_cast<size_t>(count++)]);
    });
    if (!ok || count != dim_) return false;
    for (int d = 0; d < dim_; ++d) values_[i * static_cast<size_t>(dim_) + static_cast<size_t>(d)] += parsed[d];
  }
  return true;
}

template <typename T>
std::string ASSumRawData<T>::formatValues(const std::vector<T>& values, int dim) {
  std::string out;
  for (size_t k = 0; k < values.size(); ++k) {
    // Each multiple of dim starts a new allele: with dim 2, the values 1, 2, 5, 6 give "1,2|5,6".
    if (k) out += k % static_cast<size_t>(dim) == 0 ? '|' : ',';
    appendValue(out, values[k]);
  }
  return out;
}

template <typename T>
bool ASSumRawData<T>::format(std::string& id, std::string& value) const {
  if (values_.empty()) return false;
  id = this->id();
  value = formatValues(values_, dim_);
  return true;
}

// The member templates are defined in this source file, so other files can link only against these
// two instantiations.
template class ASSumRawData<int64_t>;
template class ASSumRawData<double>;

// ---------------------------------------------------------------------------

void ASKVRawData::reset() {
  // Keys and allele slots stay and only the counts go to zero. format skips the zero counts but
  // still writes the separators, so two alleles then give "|".
  for (Histogram& h : counts_)
    for (auto& kv : h) kv.second = 0;
}

bool ASKVRawData::accumulate(const std::vector<int>& amap, const char* text, size_t length) {
  std::vector<std::pair<const char*, size_t>> groups;
  forEachField(text, length, '|', [&](const char* g, size_t n) {
    groups.emplace_back(g, n);
    return true;
  });
  for (size_t i = 0; i < amap.size(); ++i) {
    int j = amap[i];
    if (j == -1) continue;
    // Only grows, so counts from earlier inputs are kept.
    if (counts_.size() < amap.size()) counts_.resize(amap.size());
    if (j < 0 || static_cast<size_t>(j) >= groups.size()) return false;
    Histogram& h = counts_[i];
    long key = 0;
    bool haveKey = false;
    bool ok = forEachField(groups[j].first, groups[j].second, ',', [&](const char* f, size_t n) {
      long v;
      if (!parseRawInteger(f, n, v)) return false;
      if (!haveKey) {
        key = v;
        haveKey = true;
      } else {
        // Fields alternate between key and count, and a repeated key adds up: "60,2,60,3" gives 5
        // for 60. Pairs are added as they are read, so those before a malformed field stay.
        h[key] += v;
        haveKey = false;
      }
      return true;
    });
    // An empty group adds nothing; one that ends after a key is malformed.
    if (!ok || (haveKey && groups[j].second > 0)) return false;
  }
  return true;
}

bool ASKVRawData::format(std::string& id, std::string& value) const {
  if (counts_.empty()) return false;
  std::string out;
  for (size_t i = 0; i < counts_.size(); ++i) {
    // An allele without counts still gets its separator, which keeps later groups at their
    // allele's position, as in "60,12||29,1".
    if (i) out += '|';
    bool first = true;
    for (const auto& kv : counts_[i]) {
      if (kv.second == 0) continue;
      if (!first) out += ',';
      first = false;
      out += std::to_string(kv.first);
      out += ',';
      out += std::to_string(static_cast<long long>(kv.second));
    }
  }
  id = this->id();
  value = std::move(out);
  return true;
}
