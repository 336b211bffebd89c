#ifndef DRIVER_ALGO_SV_SVBASES_H
#define DRIVER_ALGO_SV_SVBASES_H

// Base codes of the structural-variant detector and comparisons of 2-bit
// packed sequences (base i in bits 2(i mod 32) of word i / 32).
//
// A packed sequence may start at a base offset inside its buffer: a
// reverse-complemented buffer of W words for L bases begins with
// 32W - L filler bases, so that its last real base ends the last word.
// Positions passed to the counters are buffer positions (offset included).
//
// Every function here only reads its inputs; they are safe to call from
// several threads on unchanging data.

#include <cstddef>
#include <cstdint>
#include <string>

#include "algo/sv/Breakpoint.h"

namespace sv {

// 0-3 for A, C, G, T (upper or lower case); -1 otherwise.
inline int baseCode(char c) {
  switch (c) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return -1;
  }
}

// The complement of A, C, G, T or N; any other letter writes
// "unrecognized base X" on standard error and gives N.
char complementBase(char c);

// Reverse complement of A, C, G, T and N; any other character is copied
// unchanged after the same error line.
std::string reverseComplement(const std::string& text);
void reverseComplementInPlace(std::string& text);

// The letter at index i of a record's packed bases, complemented unless the
// side is 'L' (so that it reads in forward orientation).
char baseOfRecord(const uint64_t* bases, size_t i, char side);

// Entry v: the reverse complement of the eight bases packed in v. Built once,
// never destroyed.
const uint16_t* makeRevCompTable16();

// Reverse complement of `length` packed bases (buffer offset 0) into `out`,
// which must hold packedWords(length) words. Returns the filler count
// 32W - length: base i of the result is at buffer position filler + i.
unsigned reverseComplementPacked(const uint64_t* words, size_t length, uint64_t* out);

// The k bases (k <= 32) from buffer position pos, base pos in the low bits.
uint64_t kmerAt(const uint64_t* words, size_t pos, unsigned k);
inline uint64_t kmerMask(unsigned k) { return k >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * k)) - 1; }

// Equal bases of two packed sequences counted from buffer positions p1 and p2
// towards higher positions, at most n. 0 when n <= 0.
int countForward(const uint64_t* s1, long p1, const uint64_t* s2, long p2, long n);
// The same counted from p1 and p2 (both included) towards lower positions.
int countBackward(const uint64_t* s1, long p1, const uint64_t* s2, long p2, long n);

// What checkPartialMatch2 found: where the two sequences overlap and how far
// the match runs forward from the junction and backward before it.
struct PartialMatch {
  int start1 = 0;
  int start2 = 0;
  int overlap = 0;
  int fwd = 0;
  int bwd = 0;
};

struct PartialMatchQuery {
  const uint64_t* seq1 = nullptr;
  int len1 = 0;
  int off1 = 0;  // buffer offset of seq1's first base
  const uint64_t* seq2 = nullptr;
  int len2 = 0;
  int shift = 0;  // seq2's first base lies at seq1 position `shift`
  int minOverlap = 0;
  int x = 0;         // seq1 position reported back when the whole overlap matches
  int junction = 0;  // position in seq2
  int minMatch = 0;
};

// True when the two sequences do NOT match around the junction. Any overlap
// that passes minOverlap is compared base by base, however short: the counts
// mask the last partial word, so an overlap under 32 bases is judged like a
// longer one.
bool checkPartialMatch2(const PartialMatchQuery& q, PartialMatch& m);

}  // namespace sv

#endif
