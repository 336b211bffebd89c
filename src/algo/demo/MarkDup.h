#ifndef DRIVER_ALGO_DEMO_MARKDUP_H
#define DRIVER_ALGO_DEMO_MARKDUP_H

// The duplicate decision of one Dedup step.
//
// Pairs are grouped by library, the 5' positions and strands of both ends
// and the mate's contig; in a group of two or more the pair with the highest
// base-quality score stays and the others are duplicates. Single reads
// (fragments) are grouped by library, 5' position and strand; a mateless
// fragment on an end of a kept pair, or losing against another fragment, is
// a duplicate. A pair whose other end is far away (another contig, or at
// least pair_start_dist_thr between the starts) is judged from the
// score-info line its mate wrote (ScoreInfo.h).
//
// Every decision depends only on the reads, never on how the genome was cut
// into shards and steps: ties after the score are broken by the start of the
// lower end and then by the read name, which both ends of a pair share.
//
// A far pair's two ends are decided in different windows, each from the line
// the other end wrote, or in one window holding both reads. Either way the
// pair is judged with mate information only where both its lines are there
// and give its reads' values: an end judged from its mate's line asks for
// its own line too, and a window holding both reads asks for both. A
// missing line makes every window judge the pair without mate information,
// so its ends decide alike whatever the file lacks. A line the file must
// hold (another read beside the read, in the writer's list for sure, shares
// its site: the writer kept it) and lacks, or a line with other values
// than its read's, refuses the file (OwnLineSource::refuse): a file made
// from part of the reads (one lane), from other reads or with lines lost
// would otherwise give other marks than the whole file.
//
// Thread-safety: runs on its engine's thread; everything it writes belongs
// to that engine.

#include <cstdint>
#include <utility>
#include <vector>

#include "algo/demo/LocusStat.h"

class MateInfoBase;
struct MateInfo;
class OwnLineSource;
class Read;

// Dedup's options that the decision reads.
struct DedupParam {
  int32_t pairStartDistThr = 600;
  int32_t readbehind = 1200;
  int32_t readahead = 600;
  int32_t clip = 1;
  int32_t outputDupReadName = 0;
};

// A corrected SAM flag and template length of one read.
struct MateFix {
  int32_t flag = 0;
  int32_t tlen = 0;
};

// Corrections of one step, by read; sorted by read pointer after the step's
// fixing, at most one per read (the last one set wins).
class MateFixTable {
 public:
  void clear() { fixes_.clear(); }
  void set(const Read* read, const MateFix& fix) { fixes_.emplace_back(read, fix); }
  // Sorts; of several entries of one read the last set stays.
  void seal();
  const MateFix* find(const Read* read) const;
  size_t size() const { return fixes_.size(); }

 private:
  std::vector<std::pair<const Read*, MateFix>> fixes_;
};

// The reads a step marked: sorted by pointer once sealed.
class ReadSet {
 public:
  void clear() { reads_.clear(); }
  void insert(const Read* r) { reads_.push_back(r); }
  void seal();
  bool contains(const Read* r) const;
  size_t size() const { return reads_.size(); }

 private:
  std::vector<const Read*> reads_;
};

struct MarkDupContext {
  const DedupParam* param = nullptr;
  const MateInfoBase* mateInfo = nullptr;
  // [mateInfoBegin, mateInfoEnd): the positions on the step's contig whose
  // lines mateInfo holds; reads' own lines there are looked up in it, the
  // others asked of ownLines.
  uint32_t mateInfoBegin = 0;
  uint32_t mateInfoEnd = 0;
  // null: far pairs are judged from their mates' lines alone.
  OwnLineSource* ownLines = nullptr;
  // A read is in the step when lowerBound <= start < stepEnd and end >
  // stepBegin (signed comparisons).
  int64_t lowerBound = 0;
  int64_t stepBegin = 0;
  int64_t stepEnd = 0;
  // The score-info writer's lists of the step's reads held no read starting
  // before it: the contig's length in the step of reads past the contig's
  // end, which the writer scores among themselves.
  int64_t writerListBegin = 0;
  uint32_t flagMask = 0x904;            // filter mask of the candidates
  const std::vector<int32_t>* rgLibrary = nullptr;  // read-group index -> library
  int32_t opticalDistance = -1;         // pixels; <= 0: no optical search
};

struct MarkDupOutput {
  ReadSet* duplicates = nullptr;
  std::vector<LibraryCounts>* counters = nullptr;
  std::vector<Histogram>* histograms = nullptr;
  MateFixTable* mateFix = nullptr;  // null: no mate fixing
};

// The 5' end used to group reads: reverse reads end - 1 (+ trailing soft
// clip), others start (- leading soft clip); clips count only with clip.
int32_t fivePrimePosition(const Read& read, int clip);

// The library of a read (0 for a read without read group).
int32_t libraryOf(const Read& read, const std::vector<int32_t>& rgLibrary);

// Decides the duplicates among list (the step's window, in start order):
// fills out.duplicates (sealed) and counts the reads of the step.
void markDup(const MarkDupContext& ctx, const std::vector<Read*>& list, const MarkDupOutput& out);

// Mate fixing: the corrected flags (0x8 from the mate's 0x4, 0x20 from the
// mate's 0x10) and template length (from the 5' ends) of reads in the step
// go into the table when they differ from the read's own.
void fixMatePair(MateFixTable* table, const Read& a, const Read& b, const MarkDupContext& ctx);
void fixMateFromInfo(MateFixTable* table, const Read& read, int32_t mateEnd, int32_t mateFlagWord,
                     const MarkDupContext& ctx);
// The "fixmate" function's step: pairs of the window fixed from each other,
// far reads from their mate's score-info line; the table is sealed.
void fixMate(const MarkDupContext& ctx, const std::vector<Read*>& list, MateFixTable* table);

// Sum over the read group and tile buckets of the group's points minus their
// clusters (points within distance in x and y, chained). group is the
// group's lower (or, when absent, upper) reads, first record first; counts
// only when the first read is in the step.
int32_t findOpticalDuplicates(const std::vector<const Read*>& group, const MarkDupContext& ctx);

#endif
