#ifndef DRIVER_ALGO_QCAL_EMPIRICALQUALITY_H
#define DRIVER_ALGO_QCAL_EMPIRICALQUALITY_H

// The numeric core of base-quality recalibration: the constant tables, the
// estimate of the quality a set of observations really had, and the
// quantization of qualities.
//
// Counts of errors are kept in fixed point with 24 fractional bits
// (kErrorScale), so that tables of engines, shards and files add exactly; the
// estimate takes them as real numbers (fixed point / kErrorScale).
//
// Every table is built before main runs and only read afterwards; all
// functions keep their state on the stack, so any thread may call them.

#include <cstdint>
#include <vector>

// One error in the fixed-point error counts.
constexpr double kErrorScale = 16777216.0;  // 2^24

// The candidates of the estimate: qualities 0 .. kMaxEstimatedQual.
constexpr int kMaxEstimatedQual = 60;
// The prior is flat beyond this distance from the prior quality.
constexpr int kMaxPriorDistance = 40;

// log10(0.9 * exp(-2 d^2)) for d = 0 .. 40; the most negative finite double
// where that underflows (d >= 20).
const double* qempPriorTable();
// -q/10 and log10(1 - 10^(-q/10)) for q = 0 .. 60 (the latter is minus
// infinity at 0).
const double* log10ErrorTable();
const double* log10CorrectTable();
// 256 entries by byte: A/a 0, C/c 1, G/g 2, T/t 3, '*' 0, anything else 4.
const int32_t* baseIndexTable();
// 256 entries by byte: the complement of ACGT in either case (upper-case
// result), every other byte itself.
const uint8_t* complementTable();
// "ACGT": the letter of a 2-bit base code.
const char* baseLetters();
// "MID": the letters of the event types mismatch, insertion, deletion.
const char* eventLetters();

// The quality that `observations` bases with `errors` errors (a real count)
// most likely had, between 0 and min(60, maxQual), pulled towards
// priorQual. One error and one correct base are added as pseudo-counts;
// counts above 2^31 - 2 are scaled down in proportion first. Ties go to the
// lower quality. When the prior is so far off that no candidate has a finite
// score, the prior itself (capped at 60 and at maxQual, never below 0) is
// returned rather than quality 0.
double estimateEmpiricalQuality(int64_t observations, int maxQual, double priorQual, double errors);

// x rounded to the nearest integer (halves away from zero), clamped to
// 1 .. maxQual, then mapped through map (at least maxQual + 1 entries).
uint8_t quantize(double x, const uint8_t* map, int maxQual);

// One interval of qualities [first, last] that share the quantized quality.
struct QualInterval {
  int first;
  int last;
  int quantized;
};

// Merges the qualities 0 .. hist.size() - 1 into `levels` intervals, always
// merging the neighbouring pair whose merge costs least (the first such pair
// on ties). The cost of a merge is the number of observations, above quality
// minQual, whose log10 error rate moves, times how far it moves. A single
// quality keeps itself as its quantized quality; a merged interval gets the
// phred value of its pooled error rate (clamped to 1 .. maxQual, where maxQual
// is hist.size() - 1), or maxQual when it holds no observation. Returns the
// intervals in ascending order, covering every quality once.
std::vector<QualInterval> quantizeHistogram(const std::vector<int64_t>& hist, int levels, int minQual);

#endif
