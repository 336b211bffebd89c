#ifndef DRIVER_ALGO_VCALL_REFCONFIDENCE_H
#define DRIVER_ALGO_VCALL_REFCONFIDENCE_H

// Helpers of the gVCF reference confidence: how strongly a read rules out a
// hidden indel at each position of a gapless run.
//
// A read is informative against an indel at position j of the run when its
// unshifted alignment from j on has less mismatching quality than every
// alignment shifted by 1 to 10 bases (read or reference advanced). Worked
// example, a read equal to a random reference over 30 bases: the unshifted
// suffix sums are 0; shifted ones are positive wherever a few bases are left
// to compare, so positions 0 .. 9 are informative, 10 .. 19 mostly, and the
// last 10 never are. In a homopolymer nothing is.

#include <cstdint>

// out[j] for j < n: the summed qualities of the read bases from readOffset +
// j on that differ from the reference at the same distance from refOffset,
// up to the shorter of the two ends; 0 from that length on.
void mismatchSuffixSums(const char* bases, const uint8_t* quals, int32_t readOffset, int32_t readEnd, const char* ref,
                        int32_t refOffset, int32_t refEnd, int32_t n, int32_t* out);

// out[j] >= 0 where the read is informative for position j of the run, -1
// elsewhere; out has room for 2n values (the second half is scratch).
void indelInformative(const char* bases, const uint8_t* quals, int32_t readOffset, int32_t readEnd, const char* ref,
                      int32_t refOffset, int32_t refEnd, int32_t n, int32_t* out);

namespace refconf {

// Whether indelInformative uses its 16-bit AVX2 pass where the sums fit
// (the processor has AVX2 and it is not turned off).
bool avx2Available();
// Turns the AVX2 pass off (tests compare both passes); returns the previous
// setting. Not synchronised.
bool setAvx2Enabled(bool enabled);

// The AVX2 pass over a run (read bases and qualities from the run's first
// position, readLength of them; the reference from the same position,
// refLength bases; e the compared length, the shorter of the two): out[j]
// for j < n as indelInformative gives it. Every lane's sum must stay below
// 2^15.
void indelInformativeAvx2(const uint8_t* bases, const uint8_t* quals, int32_t readLength, const uint8_t* ref,
                          int32_t refLength, int32_t e, int32_t n, int32_t* out);

}  // namespace refconf

#endif  // DRIVER_ALGO_VCALL_REFCONFIDENCE_H
