#ifndef DRIVER_ALGO_REALIGN_ALIGNEDREAD_H
#define DRIVER_ALGO_REALIGN_ALIGNEDREAD_H

// AlignedRead: the editable alignment of one read during the consensus
// search. It points at the read (owned by the ReadCache, which must outlive
// it), holds the read's scores, a new start and CIGAR that leave the read
// untouched, and finally builds the realigned record.
//
// Example: a read 10S90M at 1001 realigned on its unclipped part to 60M2D30M
// at 995 becomes 10S60M2D30M at 995 with OC:Z:10S90M and OP:i:1001; MD is
// dropped and NM (only when the read had one) holds the new edit distance.
//
// Thread-safety: used by one thread at a time; the read is only read.

#include <cstdint>
#include <string>
#include <vector>

class Read;
struct bam1_t;

class AlignedRead {
 public:
  // lead and trail: the read's leading and trailing soft-clipped bases.
  AlignedRead(const Read* read, int32_t lead, int32_t trail);
  ~AlignedRead();
  AlignedRead(const AlignedRead&) = delete;
  AlignedRead& operator=(const AlignedRead&) = delete;

  // Aligned length: the bases between the clips.
  int32_t alignedLength() const;
  // The new CIGAR becomes the read's without its leading and trailing runs of
  // S, H and P.
  void copyUnclippedCigar();
  // The new CIGAR becomes cigar inside the read's own clip runs.
  void setCigarWithClips(const std::vector<uint32_t>& cigar);
  // Whether the new alignment differs from the read's and moved at most
  // maxShift bases; an unset new start becomes the read's start.
  bool hasNewAlignment(int32_t maxShift);
  // Edit distance of the new alignment against window (window[0] is the
  // reference base at windowStart). A deletion at either end is not counted.
  void computeEditDistance(const char* window, int32_t windowLength, int32_t windowStart);
  // The realigned record, built once; with release the caller owns it.
  bam1_t* buildRecord(bool release);

  const Read* read;
  int32_t lead;
  int32_t trail;
  int32_t editDistance = 0;
  int32_t newStart = -1;
  std::vector<uint32_t> newCigar;  // empty: the read keeps its alignment
  uint8_t mapq;
  int32_t rawScore = 0;
  int32_t alignedScore = 0;

 private:
  bam1_t* record_ = nullptr;
};

// "%d%c" per operation with the letters "MIDNSHP=XB".
void appendCigarText(const uint32_t* cigar, size_t n, std::string* out);

#endif
