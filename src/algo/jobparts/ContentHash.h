#ifndef DRIVER_ALGO_JOBPARTS_CONTENTHASH_H
#define DRIVER_ALGO_JOBPARTS_CONTENTHASH_H

// ContentHash: the digest an input's identity keeps of what the file holds
// (FileIdentity.h): the ByteDigest of the bytes given, in order, written as
// "KIND:" and its 32 lower-case hexadecimal digits. Not a CRC: a
// gzip or BGZF block ends with the CRC-32 of its data, and a CRC-32 over a
// stored block and that trailer is the same whatever the data, so no
// CRC-32 of a file's bytes sees a change there; nor a cryptographic hash,
// which reads a reference a few times slower and guards against no one
// here. One thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/jobparts/ByteDigest.h"

class ContentHash {
 public:
  // Throws std::bad_alloc when the state cannot be made.
  ContentHash() = default;
  ContentHash(const ContentHash&) = delete;
  ContentHash& operator=(const ContentHash&) = delete;

  void add(const void* bytes, size_t n) { digest_.add(bytes, n); }
  void add(const std::string& bytes) { add(bytes.data(), bytes.size()); }
  // A number as 8 little-endian bytes.
  void addNumber(int64_t n);
  // The bytes [at, at + length) of the file fd, read through buf (not
  // empty); false with errno set (0: the file ends before).
  bool addFile(int fd, int64_t at, int64_t length, std::vector<char>* buf);
  // "KIND:" and the digest of what was added, its high half first.
  std::string text(const char* kind) const;

 private:
  ByteDigest digest_;
};

// Reads length bytes at offset of fd into buf; false with errno set, or
// with errno 0 when the file ends before.
bool readFileAt(int fd, void* buf, int64_t length, int64_t offset);

// The hexadecimal digits of a content text ("KIND:HEX").
constexpr size_t kContentDigits = 32;

#endif  // DRIVER_ALGO_JOBPARTS_CONTENTHASH_H
