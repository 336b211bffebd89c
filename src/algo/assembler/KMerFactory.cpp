/*
 * Interns k-mer texts as dense integers through an open-addressing hash table. A text is hashed
 * and its slot probed linearly; either the stored index comes back, or a new record, entry and
 * table slot are made. Malloc'd buffers hold the records, entries_ maps an index to its record,
 * and table_ maps a hash to an index. K-mers are not removed one by one, so an empty slot ends a
 * probe.
 */
#include "algo/assembler/KMerFactory.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/Profile.h"

namespace GRAPH {

namespace {

// The polynomial hash is poor in its low bits for four-letter texts; the
// table takes the high bits of a multiplicative mix instead.
inline uint64_t slotOf(uint64_t hash, int shift) { return (hash * 0x9E3779B97F4A7C15ull) >> shift; }

}  // namespace

static_assert(sizeof(Kmer) == 24, "k-mer records are 24 bytes");

const uint8_t kKmerBaseCodes[256] = {
#define F4 4, 4, 4, 4
#define F16 F4, F4, F4, F4
    F16, F16, F16, F16,                                   // 0 .. 63
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4,       // 64 .. 79: A C G
    4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,       // 80 .. 95: T
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4,       // 96 .. 111: a c g
    4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,       // 112 .. 127: t
    F16, F16, F16, F16, F16, F16, F16, F16,               // 128 .. 255
#undef F16
#undef F4
};

uint64_t kmerHash(const char* text, uint64_t length) {
  uint64_t h = 0;
  // For example, "AC" gives 65 * 33 + 67 = 2212.
  for (uint64_t i = 0; i < length; ++i) h = h * 33 + uint64_t(static_cast<unsigned char>(text[i]));
  return h;
}

KmerRollingHash::KmerRollingHash(uint64_t k) : k_(k), highPower_(1) {
  for (uint64_t i = 1; i < k; ++i) highPower_ *= 33;
}

KMerFactory::KMerFactory() {
  allocateBuff();
  entries_.reserve(1024);
  table_.assign(2048, -1);
  mask_ = table_.size() - 1;
  // 2048 is 2^11, so a shift of 53 leaves the top 11 bits, a slot from 0 to 2047.
  shift_ = 64 - 11;
}

KMerFactory::~KMerFactory() { freeBuffers(); }

void KMerFactory::allocateBuff() {
  static ProfileCounter* counter = getProfileCounter("\"KMerFactory::allocateBuff\"");
  ProfileTimer timer(counter);
  void* block = std::malloc(sizeof(Kmer) * kRecordsPerBuffer);
  if (block == nullptr) throw std::bad_alloc();
  buffers_.push_back(static_cast<Kmer*>(block));
  current_ = buffers_.back();
  used_ = 0;
}

void KMerFactory::freeBuffers() {
  for (Kmer* b : buffers_) std::free(b);
  buffers_.clear();
  current_ = nullptr;
  used_ = 0;
}

Kmer* KMerFactory::takeRecord() {
  // The buffer is raw malloc memory, so the record is constructed in place. A full buffer is
  // replaced at once, so the next call finds room in current_.
  Kmer* record = new (current_ + used_) Kmer();
  if (++used_ == kRecordsPerBuffer) allocateBuff();
  return record;
}

int64_t KMerFactory::lookup(const char* text, uint64_t length, uint64_t hash) const {
  // At least half of the table stays empty, so the probe reaches a -1 and ends.
  for (uint64_t slot = slotOf(hash, shift_);; slot = (slot + 1) & mask_) {
    const int64_t index = table_[slot];
    if (index < 0) return -1;
    const Kmer* k = entries_[static_cast<size_t>(index)].kmer;
    if (k->hash == hash && k->length == length && std::memcmp(k->bases, text, length) == 0) return index;
  }
}

int64_t KMerFactory::find(const char* text, uint64_t length) const {
  return lookup(text, length, kmerHash(text, length));
}

void KMerFactory::growTable() {
  table_.assign(table_.size() * 2, -1);
  mask_ = table_.size() - 1;
  --shift_;
  for (size_t i = 0; i < entries_.size(); ++i) {
    uint64_t slot = slotOf(entries_[i].kmer->hash, shift_);
    while (table_[slot] >= 0) slot = (slot + 1) & mask_;
    table_[slot] = static_cast<int64_t>(i);
  }
}

uint64_t KMerFactory::intern(const char* text, uint64_t length, uint64_t hash) {
  const int64_t found = lookup(text, length, hash);
  if (found >= 0) return static_cast<uint64_t>(found);
  Kmer* record = takeRecord();
  record->length = length;
  record->bases = text;
  record->hash = hash;
  const uint64_t index = entries_.size();
  entries_.push_back(Entry{record, {-1, -1, -1, -1, -1}});
  // The 1025th k-mer makes 2050 > 2048 and doubles the table. growTable reinserts from entries_,
  // which already holds the new k-mer, so that branch needs no insertion of its own.
  if (2 * entries_.size() > table_.size()) {
    growTable();
  } else {
    uint64_t slot = slotOf(hash, shift_);
    while (table_[slot] >= 0) slot = (slot + 1) & mask_;
    table_[slot] = static_cast<int64_t>(index);
  }
  return index;
}

const char* KMerFactory::adoptText(std::string text) {
  // The string sits behind a pointer because growing texts_ would otherwise move short texts,
  // which a std::string may hold inside itself.
  texts_.push_back(std::make_unique<std::string>(std::move(text)));
  return texts_.back()->c_str();
}

}  // namespace GRAPH
