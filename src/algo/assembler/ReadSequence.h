#ifndef DRIVER_ALGO_ASSEMBLER_READSEQUENCE_H
#define DRIVER_ALGO_ASSEMBLER_READSEQUENCE_H

// The sequences one local assembly works on: the reference haplotype, the
// alleles the user asked to genotype, and the usable stretches of the
// region's reads, cut at N and low-quality bases.
//
//   read ACGTNACGTACGT, minLength 4   ->   stretches [0, 4) and [5, 13)
//
// Bases are borrowed from the reads and haplotypes, which must outlive the
// list and every graph built from it; a text holding lower-case bases is
// kept as an upper-case copy owned by the list, so k-mers never depend on
// case. A list belongs to one assembly task.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class Read;

struct ReadSequence {
  const char* sample = nullptr;  // sample key: sequences are grouped by the pointer value
  const char* name = nullptr;    // "ref", "activeAllele" or the read name
  const char* bases = nullptr;   // the whole sequence, from position 0
  int32_t start = 0;             // usable stretch [start, stop)
  int32_t stop = 0;
  int32_t weight = 1;            // 1000 for given alleles
  bool isRef = false;
};

// Sample key of the reference and the given alleles.
extern const char kUnnamedSample[];  // "XXX_UNNAMED_XXX"

namespace GRAPH {

class ReadSequenceList {
 public:
  // Read stretches shorter than minLength are left out; a base whose
  // quality, read as a signed 8-bit number, is below minBaseQuality cuts a
  // read like an N.
  ReadSequenceList(int32_t minLength, int32_t minBaseQuality) : minLength(minLength), minBaseQuality(minBaseQuality) {}
  ReadSequenceList(const ReadSequenceList&) = delete;
  ReadSequenceList& operator=(const ReadSequenceList&) = delete;

  // Appends one entry as given (bases upper-cased into an owned copy when
  // needed); the read statistics are not touched.
  void push(const char* name, const char* sample, const char* bases, int32_t start, int32_t stop, int32_t weight,
            bool isRef);
  // Appends the usable stretches of read positions [first, end) that are at
  // least minLength long; quals[i] is the quality of position first + i.
  void addRead(const Read& read, int32_t first, int32_t end, const uint8_t* quals);

  int32_t minLength;
  int32_t minBaseQuality;
  int32_t maxLength = 0;    // longest read stretch added
  int64_t totalLength = 0;  // summed length of the read stretches
  int32_t count = 0;        // number of read stretches
  std::vector<ReadSequence> sequences;  // reference, given alleles, read stretches

 private:
  const char* upperCased(const char* bases, int32_t length);

  std::deque<std::string> owned_;
};

}  // namespace GRAPH

#endif  // DRIVER_ALGO_ASSEMBLER_READSEQUENCE_H
