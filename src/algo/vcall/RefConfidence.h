#ifndef DRIVER_ALGO_VCALL_REFCONFIDENCE_H
#define DRIVER_ALGO_VCALL_REFCONFIDENCE_H

// Helpers of the gVCF reference confidence: how strongly a read rules out a
// hidden indel at each position of a gapless run, and what the bases of a
// diploid run add to the positions' likelihoods (namespace refconf).
//
// A read is informative against an indel at position j of the run when its
// unshifted alignment from j on has less mismatching quality than every
// alignment shifted by 1 to 10 bases (read or reference advanced). Worked
// example, a read equal to a random reference over 30 bases: the unshifted
// suffix sums are 0; shifted ones are positive wherever a few bases are left
// to compare, so positions 0 .. 9 are informative, 10 .. 19 mostly, and the
// last 10 never are. In a homopolymer nothing is.

#include <cstdint>

class BaseLikelihoodTable;

// out[j] for j < n: the summed qualities of the read bases from readOffset +
// j on that differ from the reference at the same distance from refOffset,
// up to the shorter of the two ends; 0 from that length on.
void mismatchSuffixSums(const char* bases, const uint8_t* quals, int32_t readOffset, int32_t readEnd, const char* ref,
                        int32_t refOffset, int32_t refEnd, int32_t n, int32_t* out);

// spread[j] += 1 for each position j < n of the run for which the read is
// informative; the other positions are left as they are.
void countIndelInformative(const char* bases, const uint8_t* quals, int32_t readOffset, int32_t readEnd,
                           const char* ref, int32_t refOffset, int32_t refEnd, int32_t n, int32_t* spread);

namespace refconf {

// Whether the processor has AVX2. Where it does, countIndelInformative uses its
// 16-bit AVX2 pass where the sums fit, and the engine adds diploid runs with
// addDiploidBasesAvx2, unless setAvx2Enabled turned them off.
bool avx2Available();
// Turns both AVX2 passes off (tests compare them with the others); returns
// the previous setting. Not synchronised.
bool setAvx2Enabled(bool enabled);

// The AVX2 pass over a run (read bases and qualities from the run's first
// position, readLength of them; the reference from the same position,
// refLength bases; e the compared length, the shorter of the two; bound at
// least the unshifted sum over the whole compared length): spread[j] for
// j < n as countIndelInformative adds to it. False, and spread untouched,
// when the run's qualities could take a lane's sum past 2^15 - 1.
bool indelInformativeAvx2(const uint8_t* bases, const uint8_t* quals, int32_t readLength, const uint8_t* ref,
                          int32_t refLength, int32_t e, int32_t n, int32_t bound, int32_t* spread);

// The diploid likelihood rows as the reference confidence adds them, four
// doubles per entry (the fourth 0) from a 32-byte boundary: entry 2q is the
// row of a base of quality q that agrees with the reference, 2q + 1 the row
// reversed (a base that disagrees); qualities at or below 6 add nothing, so
// their entries are 0. A zero entry before the first and after the last lets
// loads that straddle an entry stay inside. Built once from the first
// diploid table asked for: the rows depend on the ploidy only.
const double* diploidEntries(const BaseLikelihoodTable& table);

// The read bases of run positions [begin, end) against the diploid cells
// (three per position, from position 0) and depths (one for each base above
// quality 6): position j has the read base and quality at offset + j and the
// reference base ref[j]. A base compares with the reference only in
// [matchBegin, matchEnd) and counts as disagreeing elsewhere. Each cell gets
// the same additions in the same order as from one row per base; the AVX2
// pass adds the zero entry of a low-quality base, which leaves every cell as
// it was as long as none holds -0 (no sum of rows does).
struct DiploidRun {
  const uint8_t* quals;
  const char* bases;
  int32_t offset;
  const char* ref;
  int32_t begin, end;
  int32_t matchBegin, matchEnd;
};
// Adding the entries of diploidEntries: the one pass without AVX2, and
// the AVX2 pass, four positions at a time.
void addDiploidBases(const DiploidRun& run, const double* entries, double* cells, int32_t* depth);
void addDiploidBasesAvx2(const DiploidRun& run, const double* entries, double* cells, int32_t* depth);

// spread[j] += 1 for j in [from, to).
void countAll(int32_t* spread, int32_t from, int32_t to);

}  // namespace refconf

#endif  // DRIVER_ALGO_VCALL_REFCONFIDENCE_H
