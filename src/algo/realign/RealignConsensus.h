#ifndef DRIVER_ALGO_REALIGN_REALIGNCONSENSUS_H
#define DRIVER_ALGO_REALIGN_REALIGNCONSENSUS_H

// The consensus search of one realignment target. Positions are indexes into
// the target's reference window (index 0 is windowStart on the contig);
// CIGARs are BAM-encoded operations. A base is a nucleotide when it is one of
// the upper-case letters A, C, G, T.
//
// A consensus is the window with one alternative allele in place, and the
// CIGAR of that sequence against the window. Example, a one-base insertion of
// T after window index 40 in a window of 100 bases:
//   sequence = window[0, 41) + "T" + window[41, 100), CIGAR 41M1I59M.
//
// Thread-safety: plain functions over the caller's data; the parallel search
// shares the window, the reads and the consensuses read-only between its
// tasks and one atomic best sum.

#include <cstdint>
#include <string>
#include <vector>

class AlignedRead;
class thread_coop;

struct Consensus {
  int32_t position = 0;
  int32_t mismatchSum = 0;
  std::vector<uint32_t> cigar;
  std::string sequence;
  // "Consensus(position:sequence:CIGAR:sum)".
  std::string describe() const;
};

// A known insertion or deletion at eventStart with REF length refLength and
// ALT alt. Throws std::runtime_error when the lengths are equal.
Consensus createConsensus(const std::string& window, int32_t windowStart, int32_t eventStart, int32_t refLength,
                          const std::string& alt);
// The consensus of a read whose new CIGAR holds exactly one indel; false when
// it does not, when it leaves the window or when inserted bases are not
// nucleotides.
bool consensusFromRead(const std::string& window, int32_t windowStart, const AlignedRead& read, Consensus* out);

// Quality sum of the read's mismatching aligned bases laid on sequence at
// read start + offset - windowStart; 99 for every base past its end. Stops
// early (returning some value above limit) once the sum exceeds limit.
int32_t mismatchQualSum(const AlignedRead& read, const std::string& sequence, int32_t windowStart, int32_t offset,
                        int32_t limit);
// Quality sum of the read's mismatching bases in its own alignment.
int32_t alignedMismatchQualSum(const AlignedRead& read, const std::string& window, int32_t windowStart);

struct BestConsensus {
  int index = -1;                  // into the consensus list; -1: none
  std::vector<int> reads;          // the reads aligned to it, in order
  std::vector<int32_t> positions;  // their window positions
};
BestConsensus findBestConsensus(int32_t windowStart, const std::vector<AlignedRead*>& reads,
                                std::vector<Consensus>& consensuses);
// The same result with chunks of about chunkSize read-consensus pairs as
// tasks on pool (the caller helps and waits).
BestConsensus findBestConsensusParallel(thread_coop* pool, int32_t windowStart, const std::vector<AlignedRead*>& reads,
                                        std::vector<Consensus>& consensuses, int32_t chunkSize);

// Moves the one indel of cigar as far left as the sequences allow.
std::vector<uint32_t> leftAlignIndel(const std::vector<uint32_t>& cigar, const char* reference, int32_t refLength,
                                     const char* bases, int32_t refIndex, int32_t readIndex);
// Places read at window position p on the (left-aligned) consensus.
bool updateRead(const Consensus& c, int32_t windowStart, AlignedRead& read, int32_t p);
// Whether the new alignments leave fewer mismatching columns than before.
bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, const std::string& window, int32_t windowStart,
                            bool debug);

#endif
