#ifndef DRIVER_ALGO_CALLING_REALIGNEDREAD_H
#define DRIVER_ALGO_CALLING_REALIGNEDREAD_H

// RealignedRead: a read, or the part of a read that a ReadClip covers, with
// a CIGAR of its own: cut to its clip, or realigned to the haplotype it fits
// best. Region calling makes them for its realigned clips (the read-overlap
// tests of genotyping, the per-read annotations) and the haplotype BAM
// writes them.
//
// Name, bases, qualities and read group point into the source read, which
// must outlive the RealignedRead; the CIGAR is owned. A clip of
//
//   read   5S20M3I20M    start 100, clip soff 5 .. eoff 48, sloc 100 .. eloc 140
//
// cut to its clip is the read 20M3I20M at 100 with 43 bases (bases and
// qualities from offset 5 on).

#include <cstdint>
#include <vector>

#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

class RealignedRead final : public Read {
 public:
  // The read of clip cut to the clip's range; hapIndex -1. With
  // softClipEdges an insertion at either end of the result becomes a soft
  // clip.
  RealignedRead(const ReadClip& clip, bool softClipEdges);
  // The read of clip placed at start with the given CIGAR (leading
  // deletions move the start instead); clip is rewritten to describe the new
  // read: sloc = start, eloc = its end, soff 0, eoff its length.
  RealignedRead(ReadClip& clip, uint32_t start, const std::vector<uint32_t>& cigar, int32_t hapIndex,
                bool softClipEdges);
  // Makes this read what that constructor makes, keeping its CIGAR's buffer.
  void assign(ReadClip& clip, uint32_t start, const std::vector<uint32_t>& cigar, int32_t hapIndex,
              bool softClipEdges);
  ~RealignedRead() override;

  // The base conversion, then the tag RG (the read group's ID) when the read
  // has a read group.
  void toBam(bam1_t* out) const override;

  int32_t hapIndex = -1;  // the haplotype realigned to; -1 when only cut

 private:
  // Takes every field of the clip's read, the bases and qualities from the
  // clip's first base on.
  void takeRead(const ReadClip& clip);
  void softClipEdgeInsertions();

  std::vector<uint32_t> ownCigar_;
};

#endif  // DRIVER_ALGO_CALLING_REALIGNEDREAD_H
