/*
 * Stores two-piece sequences as 2-bit codes in words drawn from an arena and turns them back into
 * text. packSequence sizes the request, clears the words and writes both pieces back to back; the
 * readers unpack a range by word and slot, then undo the reversal for side 'R'. A record only
 * points into the pool, so the pool must outlive every read of it.
 */
#include "algo/sv/SequenceWordPool.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/sv/SvBases.h"
#include "base/ErrorFormat.h"

namespace sv {

SequenceWordPool::SequenceWordPool(size_t blockWords)
    : blockWords_(blockWords == 0 ? 1 : blockWords), used_(blockWords_) {}

uint64_t* SequenceWordPool::take(size_t n) {
  // After an oversized request used_ exceeds blockWords_, so this test fails and the next call
  // opens a fresh block.
  if (!blocks_.empty() && used_ + n < blockWords_) {
    uint64_t* p = blocks_.back().get() + used_;
    used_ += n;
    return p;
  }
  size_t size = n > blockWords_ ? n : blockWords_;
  blocks_.emplace_back(new uint64_t[size]);
  used_ = n;
  return blocks_.back().get();
}

namespace {

void packPiece(uint64_t* words, size_t at, const std::string& piece, bool reverse) {
  size_t n = piece.size();
  for (size_t i = 0; i < n; ++i) {
    char c = reverse ? piece[n - 1 - i] : piece[i];
    int code = baseCode(c);
    unsigned v;
    if (code < 0) {
      fprintf(stderr, "Invalid base %c\n", c);
      v = kInvalidBaseCode;
    } else {
      v = reverse ? 3u - unsigned(code) : unsigned(code);
    }
    size_t p = at + i;
    // OR keeps bases already in the word, since the second piece may start in the middle of one.
    words[p / 32] |= uint64_t(v) << (2 * (p % 32));
  }
}

}  // namespace

void packSequence(PointMtStruct& record, const std::string& first, const std::string& second,
                  SequenceWordPool& pool) {
  // The lengths are stored in 16 bits; checking first leaves the record untouched on a throw.
  if (first.size() > 65535 || second.size() > 65535)
    throw std::runtime_error(formatError("SV: breakpoint piece of %zu bases is longer than 65535",
                                         first.size() > second.size() ? first.size() : second.size()));
  record.altLength = uint16_t(first.size());
  record.refLength = uint16_t(second.size());
  size_t total = first.size() + second.size();
  // Rounds up to bytes, then to words: 33 bases take 9 bytes, hence 2 words.
  size_t n = ((total + 3) / 4 + 7) / 8;
  uint64_t* words = pool.take(n);
  std::memset(words, 0, n * sizeof(uint64_t));
  bool reverse = record.side != 'L';
  packPiece(words, 0, first, reverse);
  packPiece(words, first.size(), second, reverse);
  record.bases = words;
}

void unpackBasesInto(std::string& out, const uint64_t* words, size_t word, unsigned slot, size_t count) {
  static const char kLetters[] = "ACGT";
  out.resize(count);
  for (size_t i = 0; i < count; ++i) {
    out[i] = kLetters[(words[word] >> (2 * slot)) & 3];
    if (++slot == 32) {
      slot = 0;
      ++word;
    }
  }
}

std::string unpackBases(const uint64_t* words, size_t word, unsigned slot, size_t count) {
  std::string out;
  unpackBasesInto(out, words, word, slot, count);
  return out;
}

namespace {

std::string orient(const PointMtStruct& r, std::string text) {
  if (r.side == 'R') reverseComplementInPlace(text);
  return text;
}

}  // namespace

std::string firstPiece(const PointMtStruct& r) { return orient(r, unpackBases(r.bases, 0, 0, r.altLength)); }

std::string secondPiece(const PointMtStruct& r) {
  // The second piece starts right after the first: with altLength 40, at word 1, slot 8.
  return orient(r, unpackBases(r.bases, r.altLength / 32, r.altLength % 32, r.refLength));
}

// Reverse-complementing the joined pieces also swaps their order, which puts the second piece
// first for 'R'.
std::string wholeSequence(const PointMtStruct& r) { return orient(r, unpackBases(r.bases, 0, 0, r.length())); }

}  // namespace sv
