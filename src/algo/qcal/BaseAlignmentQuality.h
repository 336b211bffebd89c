#ifndef DRIVER_ALGO_QCAL_BASEALIGNMENTQUALITY_H
#define DRIVER_ALGO_QCAL_BASEALIGNMENTQUALITY_H

// Base alignment quality (BAQ): how sure the alignment of each base of a read
// is, from a banded pair hidden Markov model of the read against the
// reference around it (match, insertion and deletion states; gap open 1e-4,
// gap extension 0.1, band 7). Recalibration counting uses it to spread the
// error of a mismatch, insertion or deletion over the bases whose alignment
// is uncertain instead of charging the one base the aligner blamed:
//
//   read   A C G T T T A C      flags (M)  0 0 0 0 1 0 0 0
//   BAQ    certain  ? ? ?       weights    0 0 .2 .2 .2 .2 .2 0
//
// (a block of uncertain bases is averaged with one certain base on each side).
//
// An object holds its work buffers (grown on demand, kept between reads), so
// it belongs to one thread; the computation itself keeps no other state. The
// model's band takes 16 bytes a cell, 2w + 1 cells a base (w = 7, or the
// difference between the read's and its window's lengths when more): with
// a CountingMemory, what the band grows by is taken from it first.

#include <cstdint>
#include <vector>

#include "algo/qcal/CountingMemory.h"
#include "base/PageMemory.h"

// One read, as the counting hands it over. Arrays cover the n counted bases
// of the read; the elements are its CIGAR between the clips.
struct BaqInput {
  int n = 0;
  const uint8_t* quals = nullptr;
  const char* bases = nullptr;
  const char* reference = nullptr;  // the read's reference window
  int referenceLength = 0;
  const int32_t* kinds = nullptr;  // element kinds (1 M, 2 I, 4 D, 16 S)
  const int32_t* lengths = nullptr;
  int elementCount = 0;
  int alignmentOffset = 0;  // alignment start inside the window
  int firstAligned = 0;     // first base of an M or I element
  int endAligned = 0;       // one past the last such base
  bool windowCut = false;   // the window would have passed the contig end
  // Event flags (0/1) of the n bases: mismatch, insertion, deletion.
  const int32_t* flags[3] = {nullptr, nullptr, nullptr};
};

class BaseAlignmentQuality {
 public:
  static constexpr double kGapOpen = 1e-4;
  static constexpr double kGapExtend = 0.1;
  static constexpr int kBandWidth = 7;
  static constexpr int kMinBaq = 4;

  BaseAlignmentQuality();
  ~BaseAlignmentQuality();
  BaseAlignmentQuality(const BaseAlignmentQuality&) = delete;
  BaseAlignmentQuality& operator=(const BaseAlignmentQuality&) = delete;

  // Where the band's memory is kept from now on (null: nowhere); memory must
  // outlive the object. Before the first read.
  void setMemory(CountingMemory* memory) { memory_ = memory; }

  // The model over reference[0 .. refLen) and query[0 .. n): per query base
  // its decoded state ((reference position << 2) | 0 for match, 1 for
  // insertion; -1 when no cell holds any posterior) and its BAQ (4 .. 100, or
  // 99 for anything above 100). Qualities above 93 count as 93.
  void calcBaq(const char* reference, int refLen, const char* query, int n, const uint8_t* quals, int32_t* state,
               uint8_t* baq);

  // The three weight arrays (mismatch, insertion, deletion; n doubles each,
  // consecutive in weights) of a read with events. True when the read must
  // not be counted: a window cut at the contig end, no aligned base, or a
  // single aligned base ("Warning: query length is 1. Skip this read").
  bool computeBaqErrors(const BaqInput& in, double* weights);

 private:
  CountingMemory* memory_ = nullptr;
  int64_t bandBytes_ = 0;  // taken from memory_
  double emitMismatch_[94];
  double emitMatch_[94];
  // Those that grow with the read in pages of their own where it is long
  // (PageAllocator), given back to the system as they grow.
  PagedVector<double> fM_, fI_, scale_, emit_;
  std::vector<double> bRow_[4], fD_[2];
  PagedVector<int8_t> ref_;
  PagedVector<int32_t> state_;
  PagedVector<uint8_t> baq_, uncertain_;
};

// The BAQ of a base whose best cell holds ratio of its posterior mass:
// t = (int)(-4.343 ln(1 - ratio) + 0.499), at least 4; anything above 100
// (a ratio of 1 included) is 99, while 100 stays 100.
uint8_t baqFromRatio(double ratio);

// Averages each event's flags over the bases first .. last and gives every
// base of that range the mean as its weight.
void spreadBaqBlockErrors(int last, int first, const int32_t* mismatch, const int32_t* insertion,
                          const int32_t* deletion, double* wMismatch, double* wInsertion, double* wDeletion);

// 'a', 'c', 'g' or 't' for those letters in either case, else 'n'.
char normalizeBaqBase(char base);

#endif
