#ifndef DRIVER_ALGO_JOBPARTS_BYTEDIGEST_H
#define DRIVER_ALGO_JOBPARTS_BYTEDIGEST_H

// ByteDigest: a 128-bit XXH3 hash of bytes given in pieces, as 32
// lower-case hexadecimal digits (its high half first). What an input's
// identity holds of the file (ContentHash.h), and what a part of a merge
// that adds parts up holds of itself: its record ends it with the
// digest of every byte before, made as the part is written and again as a
// merge reads it, so that a part emptied, cut, short of lines or with a
// count changed in place is known not to be what its run wrote. Not a
// cryptographic hash: it guards against accidents, not against anyone.
// Not thread-safe; moves, never copies.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct XXH3_state_s;

class ByteDigest {
 public:
  ByteDigest();
  ~ByteDigest();
  ByteDigest(ByteDigest&&) noexcept;
  ByteDigest& operator=(ByteDigest&&) noexcept;

  void add(const void* bytes, size_t n);
  void add(const std::string& bytes) { add(bytes.data(), bytes.size()); }
  // The digest of the bytes added so far; more may be added after.
  std::string hex() const;

  // Whether text is such a digest's text.
  static bool isHex(const std::string& text);

 private:
  struct Free {
    void operator()(XXH3_state_s* state) const;
  };
  std::unique_ptr<XXH3_state_s, Free> state_;
};

// The sum, modulo 2^128, of the digests of pieces of bytes each given
// whole: the same pieces in any order give the same sum, and a piece given
// twice counts twice. What a set of records too large to hold and sort is
// known by. Copies.
class DigestSum {
 public:
  void add(const void* bytes, size_t n);
  void add(const std::string& bytes) { add(bytes.data(), bytes.size()); }
  // The sum as 16 bytes, its low half first.
  std::string bytes() const;

 private:
  uint64_t low_ = 0, high_ = 0;
};

#endif  // DRIVER_ALGO_JOBPARTS_BYTEDIGEST_H
