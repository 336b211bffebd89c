#ifndef DRIVER_ALGO_GENOTYPE_GQBANDS_H
#define DRIVER_ALGO_GENOTYPE_GQBANDS_H

// GQ bands of gVCF output: reference positions whose genotype quality falls
// in one band are written as one block record. Bands are kept as their
// ascending upper bounds, the last one always kMaxGQBound; band k is
// [bounds[k-1], bounds[k]), band 0 starts at 0. The text form is a comma list
// of items "B" (one band starting at B), "B-E" (bands B, B+1, ... below E) or
// "B-E/S" (bands B, B+S, ... below E):
//
//   "1-60,60-99/10,99" -> 1 2 ... 59 60 70 80 90 99 2147483647
//   bands [0,1) [1,2) ... [59,60) [60,70) ... [90,99) [99,2147483647)

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int32_t kMaxGQBound = 2147483647;
constexpr const char* kDefaultGQBands = "1-60,60-99/10,99";
// Most bands of a list: each becomes a header line of the gVCF, and a range
// of a few characters ("1-2147483647") would otherwise ask for billions.
constexpr size_t kMaxGQBands = 10000;

// Fills bounds from text; null text gives the single bound kMaxGQBound.
// False for a malformed list: an item that does not start with a number, a
// bound not above the previous one (the first must be at least 1), an end not
// above its begin, a step below 1, or more than kMaxGQBands bands. bounds is
// then unspecified.
bool parseGQBands(const char* text, std::vector<int>& bounds);

// The band [low, high) of bounds that holds gq (gq >= 0).
void findGQBand(const std::vector<int>& bounds, int gq, int32_t& low, int32_t& high);

// findGQBand answered from a table for GQs 0 to 99 (a position's GQ is
// capped at 99) and by the search for others: a gVCF run asks at every band
// change, a few bases apart.
class GQBandTable {
 public:
  explicit GQBandTable(const std::vector<int>& bounds);
  void find(int gq, int32_t& low, int32_t& high) const {
    if (gq >= 0 && gq < kTabled) {
      low = low_[gq];
      high = high_[gq];
    } else {
      findGQBand(bounds_, gq, low, high);
    }
  }

 private:
  static constexpr int kTabled = 100;
  std::vector<int> bounds_;
  int32_t low_[kTabled], high_[kTabled];
};

#endif
