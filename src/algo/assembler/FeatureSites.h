#ifndef DRIVER_ALGO_ASSEMBLER_FEATURESITES_H
#define DRIVER_ALGO_ASSEMBLER_FEATURESITES_H

// First stage of the feature-graph assembler: what the reads of a region put
// in place of each reference base of the window, and the high-quality
// soft-clipped read ends next to their alignments.
//
// An allele string always stands for the one reference base at its
// position: empty = that base deleted, one base = the base read there, and a
// longer string from a read alignment = the inserted bases followed by the
// base at the position (the insertion lies before the position). Reads
// against a window starting at 100:
//
//   ref    100 ACGTACGTAC   GTACG
//   read   10M2I10M          ACGTACGTAC TT GTACGTACGT
//   site 110 gets "TTG"; 100..109 and 111..119 get their single bases.
//
// One read contributes at most one allele per position. A base whose quality
// is not greater than the minimum leaves its position without an allele from
// that read.
//
// Every table lives for one assembly call; nothing is shared between threads.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/assembler/FeatureGraphParam.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/ReadClip.h"

struct FeatureAllele {
  std::string bases;  // possibly empty (a deletion)
  int32_t count = 0;
};

// One reference position and the alleles seen there, in first-seen order.
struct Feature {
  int32_t position = 0;
  char refBase = 'N';
  int32_t depth = 0;  // number of addAllele calls, whatever their weights
  // Few per position: found by a scan, which costs less than a lookup table
  // with one node per allele.
  std::vector<FeatureAllele> alleles;

  Feature() = default;
  Feature(int32_t pos, char ref) : position(pos), refBase(ref) {}

  // Adds weight to the allele's count (appending it when new); depth grows by
  // one either way.
  void addAllele(const std::string& allele, int32_t weight);
  // Index of the allele string, or -1.
  int32_t findAllele(const std::string& allele) const;
};

// Longer keys first; keys of one length in byte order.
struct SoftClipKeyLess {
  bool operator()(const std::string& a, const std::string& b) const {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
  }
};

// Soft-clip string -> the reads carrying it, in the order added (borrowed
// from the region's clips). Leading clips are stored reversed, so that both
// kinds read outward from the alignment.
using SoftClipMap = std::map<std::string, std::vector<const Read*>, SoftClipKeyLess>;

struct SoftClipPile {
  SoftClipMap leading;   // clips ending just before the alignment start here
  SoftClipMap trailing;  // clips starting just after the alignment end here
};

// The read-clip filter of the feature-graph stages: enough clip bases,
// mapping quality, mate not on another contig, and the clip overlaps
// [start, end).
bool usableFeatureClip(const ReadClip& clip, int32_t start, int32_t end, const FeatureGraphAssemblerParam& param);

// The qualities of a clip by read offset: the read's own, or, with a linked
// overlapping mate, the mate-adjusted copy over [soff, eoff). The copy lives
// in a buffer the object keeps and grows, so one object serves every clip of
// a region without an allocation per read.
class ClipQualities {
 public:
  // Points at the qualities of this clip; valid until the next call.
  void load(const ReadClip& clip);
  // Quality at read offset o; 0 (never passing) outside the read.
  uint8_t at(int32_t o) const {
    if (o >= soff_ && o < eoff_) return adjusted_[o - soff_];
    if (o < 0 || o >= readLength_ || read_ == nullptr) return 0;
    return read_[o];
  }

 private:
  std::vector<uint8_t> buffer_;
  const uint8_t* adjusted_ = nullptr;
  const uint8_t* read_ = nullptr;
  int32_t soff_ = 0;
  int32_t eoff_ = 0;
  int32_t readLength_ = 0;
};

// Walks one usable clip's alignment through [start, end) and calls
// emit(position, allele) for every allele the read shows there, in
// increasing position. The caller decides what an allele does (count it in
// the site table, or set a read's choice). `pending` is the caller's working
// string, reused across reads.
template <class Emit>
void walkClipAlleles(const ReadClip& clip, int32_t start, int32_t end, const ClipQualities& quals, int32_t minQual,
                     std::string& pending, Emit&& emit);

// Fills `sites` with end - start features (position start + i, reference
// base refBases[i]) and `piles` with as many empty piles, then adds the
// alleles and (with fg_extend_softclip) the soft clips of every usable clip.
// Nothing for start >= end.
void collectSites(int32_t start, int32_t end, const std::vector<ReadClip>& clips, const char* refBases,
                  const FeatureGraphAssemblerParam& param, std::vector<Feature>& sites,
                  std::vector<SoftClipPile>& piles);

// The accepted alleles of each site: positions with two or more become
// `features`, positions with one that is not the reference base become
// `singleFeatures`; both in increasing position.
void selectFeatures(const std::vector<Feature>& sites, const FeatureGraphAssemblerParam& param,
                    std::vector<Feature>& features, std::vector<Feature>& singleFeatures);

template <class Emit>
void walkClipAlleles(const ReadClip& clip, int32_t start, int32_t end, const ClipQualities& quals, int32_t minQual,
                     std::string& pending, Emit&& emit) {
  const Read& read = *clip.read;
  const char* bases = read.bases();
  const int32_t from = std::max<int32_t>(static_cast<int32_t>(clip.sloc), start);
  const int32_t to = std::min<int32_t>(static_cast<int32_t>(clip.eloc), end);
  if (from >= to) return;
  int32_t pendingPos = -1;
  bool hasPending = false;
  auto flush = [&]() {
    if (hasPending) emit(pendingPos, pending);
    hasPending = false;
  };
  AlignmentBlock blk;
  initAlignmentBlocks(read, blk, static_cast<Locus>(from), static_cast<Locus>(to),
                      BLOCK_MATCH | BLOCK_INSERTION | BLOCK_DELETION);
  while (nextAlignmentBlock(read, blk)) {
    if (blk.kind == BLOCK_INSERTION) {
      const int32_t h = static_cast<int32_t>(blk.refBegin);
      if (h >= end) break;
      if (hasPending && pendingPos == h) {
        pending.append(bases + blk.readBegin, static_cast<size_t>(blk.readEnd - blk.readBegin));
      } else {
        flush();
        pending.assign(bases + blk.readBegin, static_cast<size_t>(blk.readEnd - blk.readBegin));
        pendingPos = h;
        hasPending = true;
      }
    } else if (blk.kind == BLOCK_DELETION) {
      for (int32_t p = static_cast<int32_t>(blk.refBegin); p < static_cast<int32_t>(blk.refEnd) && p < end; ++p) {
        if (hasPending && pendingPos == p) continue;
        flush();
        pending.clear();
        pendingPos = p;
        hasPending = true;
      }
    } else {
      int32_t o = blk.readBegin;
      for (int32_t p = static_cast<int32_t>(blk.refBegin); p < static_cast<int32_t>(blk.refEnd) && p < end;
           ++p, ++o) {
        if (hasPending && pendingPos == p) {
          pending.push_back(bases[o]);
          continue;
        }
        flush();
        if (quals.at(o) > minQual) {
          pending.assign(1, bases[o]);
          pendingPos = p;
          hasPending = true;
        }
      }
    }
  }
  flush();
}

#endif  // DRIVER_ALGO_ASSEMBLER_FEATURESITES_H
