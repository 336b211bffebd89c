#ifndef DRIVER_ALGO_SV_SEQUENCEWORDPOOL_H
#define DRIVER_ALGO_SV_SEQUENCEWORDPOOL_H

// Packed breakpoint sequences: an arena of 64-bit words and the packing of a
// two-piece sequence into it.
//
// Packing: A 0, C 1, G 2, T 3; base p of a sequence sits in bits 2(p mod 32)
// of word p / 32, first base lowest. With the first piece AAC and the second
// G, orientation 'L' stores codes 0 0 1 2 (word 144) and reads back whole as
// AACG; orientation 'R' stores each piece reverse-complemented, GTT then C,
// codes 2 3 3 1 (word 126), and reads back whole as GAAC (second piece, then
// first, in forward orientation).
//
// A pool belongs to one thread and is released at once when it dies; words
// are never handed back one by one. Words handed out stay where they are.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/sv/Breakpoint.h"

namespace sv {

class SequenceWordPool {
 public:
  static constexpr size_t kDefaultBlockWords = 131072;  // 1 MiB

  explicit SequenceWordPool(size_t blockWords = kDefaultBlockWords);
  SequenceWordPool(const SequenceWordPool&) = delete;
  SequenceWordPool& operator=(const SequenceWordPool&) = delete;

  // n words, not cleared. A request that does not fit strictly into the rest
  // of the last block opens a new block of max(n, block size) words.
  uint64_t* take(size_t n);

  size_t blockCount() const { return blocks_.size(); }
  size_t used() const { return used_; }

 private:
  std::vector<std::unique_ptr<uint64_t[]>> blocks_;
  size_t blockWords_;
  size_t used_;
};

// The 2-bit code written for a character other than A, C, G or T, after the
// line "Invalid base X" on standard error.
constexpr unsigned kInvalidBaseCode = 0;

// Words needed for n bases.
inline size_t packedWords(size_t bases) { return (bases + 31) / 32; }

// Fills the record's lengths and words: first piece = alt text, second piece
// = ref text. Throws std::runtime_error for a piece over 65535 bases.
void packSequence(PointMtStruct& record, const std::string& first, const std::string& second,
                  SequenceWordPool& pool);

// count bases from slot `slot` (0-31) of word `word`, as letters of "ACGT".
std::string unpackBases(const uint64_t* words, size_t word, unsigned slot, size_t count);
void unpackBasesInto(std::string& out, const uint64_t* words, size_t word, unsigned slot, size_t count);

// The pieces as they were given to packSequence, and the whole sequence in
// forward orientation (first + second for 'L', second + first otherwise).
std::string firstPiece(const PointMtStruct& record);
std::string secondPiece(const PointMtStruct& record);
std::string wholeSequence(const PointMtStruct& record);

}  // namespace sv

#endif
