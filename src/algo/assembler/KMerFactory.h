#ifndef DRIVER_ALGO_ASSEMBLER_KMERFACTORY_H
#define DRIVER_ALGO_ASSEMBLER_KMERFACTORY_H

// The k-mer store of one graph build: every distinct k-mer text becomes a
// small dense integer, its k-mer index (0, 1, 2, ... in order of first
// interning), with a stable 24-byte `GRAPH::Kmer` record and five successor
// slots that let a sequence reuse the index of a transition already seen.
//
//   KMerFactory factory;
//   uint64_t a = factory.intern("ACGT", 4);   // 0
//   uint64_t b = factory.intern("CGTA", 4);   // 1
//   factory.successors(a)[kmerBaseCode('A')] = int32_t(b);
//   factory.intern(text + 10, 4);             // 0 again when text+10 reads ACGT
//
// Records never copy texts: they point into the caller's sequences, which
// must outlive the factory, or into texts handed over with adoptText.
// Records live in 6144-byte buffers of 256 records; a record stays where it
// is until the factory is destroyed. A factory belongs to one assembly task.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/GraphTypes.h"

namespace GRAPH {

// c0*33^(k-1) + ... + c(k-1) over the byte values (unsigned), wrapping.
uint64_t kmerHash(const char* text, uint64_t length);

// The same hash rolled along a sequence in constant time per position.
class KmerRollingHash {
 public:
  explicit KmerRollingHash(uint64_t k);
  // The hash of text[0, k).
  uint64_t start(const char* text) {
    hash_ = kmerHash(text, k_);
    return hash_;
  }
  // From the k-mer at p - 1 to the one at p: drops `leaving` (text[p - 1]),
  // adds `entering` (text[p + k - 1]).
  uint64_t roll(char leaving, char entering) {
    hash_ = (hash_ - uint64_t(static_cast<unsigned char>(leaving)) * highPower_) * 33 +
            uint64_t(static_cast<unsigned char>(entering));
    return hash_;
  }

 private:
  uint64_t k_;
  uint64_t highPower_;  // 33^(k-1), wrapping
  uint64_t hash_ = 0;
};

// Successor slot of a base: A/a 0, C/c 1, G/g 2, T/t 3, anything else 4.
extern const uint8_t kKmerBaseCodes[256];
inline int kmerBaseCode(char base) { return kKmerBaseCodes[static_cast<unsigned char>(base)]; }

class KMerFactory {
 public:
  static constexpr int kRecordsPerBuffer = 256;
  static constexpr int kSuccessorSlots = 5;

  // Allocates the first buffer (under the profiling counter
  // "\"KMerFactory::allocateBuff\"") and room for 1024 k-mers.
  KMerFactory();
  ~KMerFactory();
  KMerFactory(const KMerFactory&) = delete;
  KMerFactory& operator=(const KMerFactory&) = delete;

  // The index of text[0, length), interned when new: its record points at
  // `text`, which must stay alive and unchanged as long as the factory.
  uint64_t intern(const char* text, uint64_t length) { return intern(text, length, kmerHash(text, length)); }
  // The same with the text's kmerHash already known.
  uint64_t intern(const char* text, uint64_t length, uint64_t hash);
  // The index of the text, or -1 when it was never interned.
  int64_t find(const char* text, uint64_t length) const;

  // Number of k-mers interned: the index the next new one receives.
  uint64_t size() const { return entries_.size(); }
  const Kmer* kmer(uint64_t index) const { return entries_[index].kmer; }
  // The five successor slots of a k-mer: -1, or the index of the k-mer that
  // followed it with that base code.
  int32_t* successors(uint64_t index) { return entries_[index].successors; }
  const int32_t* successors(uint64_t index) const { return entries_[index].successors; }

  // Keeps `text` alive as long as the factory; returns its stable bases.
  const char* adoptText(std::string text);

  // Starts a new record buffer; frees every buffer. freeBuffers leaves the
  // factory without records: only the destructor may follow.
  void allocateBuff();
  void freeBuffers();
  size_t bufferCount() const { return buffers_.size(); }

 private:
  struct Entry {
    const Kmer* kmer;
    int32_t successors[kSuccessorSlots];
  };

  Kmer* takeRecord();
  int64_t lookup(const char* text, uint64_t length, uint64_t hash) const;
  void growTable();

  std::vector<Kmer*> buffers_;  // malloc'd, kRecordsPerBuffer records each
  Kmer* current_ = nullptr;
  int used_ = 0;                // records taken from the current buffer
  std::vector<Entry> entries_;  // by k-mer index
  std::vector<int64_t> table_;  // open addressing: k-mer index or -1
  uint64_t mask_ = 0;            // table size - 1 (a power of 2)
  int shift_ = 64;               // 64 - log2(table size)
  std::vector<std::unique_ptr<std::string>> texts_;
};

}  // namespace GRAPH

#endif  // DRIVER_ALGO_ASSEMBLER_KMERFACTORY_H
