/*
 * Streams bytes through one XXH3 state, or hashes each piece on its own and adds the results up as
 * 128-bit numbers.
 */
#include "algo/jobparts/ByteDigest.h"

#include <xxhash.h>

#include <cstdio>
#include <new>

void ByteDigest::Free::operator()(XXH3_state_s* state) const { XXH3_freeState(state); }

ByteDigest::ByteDigest() : state_(XXH3_createState()) {
  if (!state_ || XXH3_128bits_reset(state_.get()) != XXH_OK) throw std::bad_alloc();
}

ByteDigest::~ByteDigest() = default;
ByteDigest::ByteDigest(ByteDigest&&) noexcept = default;
ByteDigest& ByteDigest::operator=(ByteDigest&&) noexcept = default;

void ByteDigest::add(const void* bytes, size_t n) {
  if (n) XXH3_128bits_update(state_.get(), bytes, n);
}

std::string ByteDigest::hex() const {
  const XXH128_hash_t hash = XXH3_128bits_digest(state_.get());
  char out[40];
  snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(hash.high64),
           static_cast<unsigned long long>(hash.low64));
  return out;
}

bool ByteDigest::isHex(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void DigestSum::add(const void* bytes, size_t n) {
  const XXH128_hash_t hash = XXH3_128bits(bytes, n);
  low_ += hash.low64;
  // The low half has wrapped exactly when it is now below what was added: 2^64 - 1 plus 2 leaves
  // 1, and 1 < 2 carries 1 into the high half.
  high_ += hash.high64 + (low_ < hash.low64 ? 1 : 0);
}

std::string DigestSum::bytes() const {
  std::string out(16, '\0');
  for (int k = 0; k < 8; ++k) {
    // Shifts fix the byte order whatever the machine's: a low half of 0x0102 starts with 02, 01.
    out[size_t(k)] = char(low_ >> (8 * k));
    out[size_t(8 + k)] = char(high_ >> (8 * k));
  }
  return out;
}
