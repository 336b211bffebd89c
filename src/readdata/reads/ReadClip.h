#ifndef DRIVER_READDATA_READS_READCLIP_H
#define DRIVER_READDATA_READS_READCLIP_H

// ReadClip: the trusted piece of a read that lies in a region, as the callers
// hand it to realignment and the pair-HMM, and the mate-pair list helpers.
//
// A clip is the read interval [soff, eoff) together with the reference
// interval [sloc, eloc) it covers. Soft clips and insertions at the clip's
// edges count like insertions: they add read bases but no positions, so
// eoff - soff and eloc - sloc differ. No clip begins or ends inside a
// deletion. Read  5S10M2D10M  at start 100, region [90, 111):
//
//   read   sssssMMMMMMMMMM--MMMMMMMMMM
//   ref         100       110
//   makeReadClips (no flags) keeps the soft clip in front: sloc 95, soff 0;
//   the region end 111 falls in the deletion, so eloc moves back to 110 and
//   eoff = 15.
//
// When both mates of a pair have clips that overlap, linkOverlappingMates
// ties the two clips together (mate, moff, mlen) so that the bases they share
// count once: overlapAdjustedQuals caps the shared qualities at 20 where the
// mates agree and zeroes them where they disagree.
//
// Clips do not own their reads (the read cache does) and point at other clips
// of the same vector once linked: do not reallocate a linked vector.
// Nothing here changes a read; every function works on caller-owned
// containers, one thread at a time.

#include <cstdint>
#include <list>
#include <vector>

#include "readdata/reads/Read.h"

// Clip flags of makeReadClips.
constexpr int CLIP_ALIGNED_ONLY = 1;  // soft-clipped bases are never part of a clip
constexpr int CLIP_ADAPTER = 2;       // cut forward/reverse pairs where they read past their mate;
                                      // leave out soft clips of every other read

struct ReadClip {
  Read* read;
  int32_t soff;   // read offset of the first base
  int32_t eoff;   // read offset after the last base
  Locus sloc;     // reference position of the first base
  Locus eloc;     // reference position after the clip
  ReadClip* mate;  // the linked mate clip in the same vector, or null
  int32_t moff;   // from soff, the first base shared with the mate
  int32_t mlen;   // number of bases shared with the mate
  Locus alignStart;  // where the read's aligned part starts, in the clip's frame
  Locus alignEnd;    // where it ends

  // By sloc, forward strand first, read name, flag, mapq, mate contig, mate
  // start, insert size.
  bool operator<(const ReadClip& other) const;

  // The clip's eoff - soff qualities. Without a mate, the read's own (no
  // copy); with one, a copy in buffer (at least eoff - soff bytes) with the
  // shared bases capped at 20 where the mates' bases agree and 0 where not.
  const uint8_t* overlapAdjustedQuals(uint8_t* buffer) const;
};

// Clears clips and appends the clip of every read that keeps a base of
// quality >= minQual inside [begin, end), then sorts them.
void makeReadClips(Locus begin, Locus end, uint8_t minQual, const std::list<Read*>& reads,
                   std::vector<ReadClip>* clips, int flags);
void makeReadClips(Locus begin, Locus end, uint8_t minQual, const std::vector<Read*>& reads,
                   std::vector<ReadClip>* clips, int flags);

// Clears both vectors and appends the plain cut of every read overlapping
// [begin, end) (no quality trim; leading soft clips kept when the cut starts at
// the read's start), sorted; mates[k] is the index of the clip of the same
// name as clip k, or -1.
void makeRegionReadClips(Locus begin, Locus end, const std::list<Read*>& reads, std::vector<ReadClip>* clips,
                         std::vector<int32_t>* mates);

// The clip of one read around a candidate site at centre: inside [begin, end),
// quality-trimmed (bases of quality <= threshold dropped), adapter-cut, and
// widened by margin on both sides. False when nothing is left.
bool clipToRegion(Read* read, Locus begin, Locus end, Locus centre, int margin, uint8_t threshold,
                  ReadClip* out);

// Links the clips of mates (same name, mate starting before the clip's end)
// whose clips overlap. clips must be sorted.
void linkOverlappingMates(std::vector<ReadClip>* clips);

// Moves every complete pair of paired (0x1) reads that are not masked by
// mask from reads to pairs: first-seen mate, then the other. The rest stays
// in order.
void moveMatePairs(std::list<Read*>* reads, std::list<Read*>* pairs, uint32_t mask);
// The same for paired reads whose two mates overlap.
void moveMatePairs(std::list<Read*>* reads, std::list<Read*>* pairs);
// The same for reads whose mate starts before the read's end.
void moveOverlappingMatePairs(std::list<Read*>* reads, std::list<Read*>* pairs);

#endif
