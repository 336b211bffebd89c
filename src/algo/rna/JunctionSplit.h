#ifndef DRIVER_ALGO_RNA_JUNCTIONSPLIT_H
#define DRIVER_ALGO_RNA_JUNCTIONSPLIT_H

// Cutting spliced alignments at their N operations and clipping read ends
// that overhang into an intron.
//
// A read with k N operations becomes up to k + 1 pieces, one per exon block.
// Each piece keeps the read's name, flag, mate fields and tags; the part of
// the read it lost becomes hard clips that measure reference, not bases, so
// every piece but the first reaches back to the read's unclipped start and
// every piece but the last forward to its unclipped end:
//
//   read at 1000, 10S40M500N50M          unclipped span [990, 1590)
//   piece 1 at 1000, 10S40M550H           bases 0..49
//   piece 2 at 1540, 550H50M              bases 50..99, splice [1040, 1540)
//
// D and N operations next to such a hard clip join it (30M2D1000N40M gives
// 30M1042H first).
//
// Overhangs: every N operation of a step is a known splice [s, e). A read
// end that reaches h bases past s into the intron (or h bases before e) is
// compared with the reference there; h <= max bases and h <= n / 2 are
// required, and the end is hard-clipped back to the splice boundary when it
// has more than max mismatches or at least (h + 1) / 2 of them:
//
//   splice [1040, 1540); read at 1000, 50M: its last 10 bases lie in the
//   intron at [1040, 1050); with 2 mismatches there it becomes 40M10H.
//
// Positions are 0-based reference coordinates of the read's contig; spans
// are half-open. Not thread-safe: one OverhangManager and one ReadCutter per
// engine.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <vector>

class Read;
struct bam1_t;

// The reference span of one N operation.
struct Splice {
  int32_t start;
  int32_t end;
  bool operator<(const Splice& o) const { return start != o.start ? start < o.start : end < o.end; }
  bool operator==(const Splice& o) const { return start == o.start && end == o.end; }
};

// Builds the records of pieces and clipped reads as new reads, reusing its
// buffers between calls. The new reads keep the source's read group and
// belong to the caller.
class ReadCutter {
 public:
  ReadCutter();
  ~ReadCutter();
  ReadCutter(const ReadCutter&) = delete;
  ReadCutter& operator=(const ReadCutter&) = delete;

  // The piece of CIGAR operations [first, last) of read (see the top).
  Read* piece(const Read& read, int first, int last);
  // read cut to the unclipped-coordinate range [cs, ce) of its unclipped
  // span [us, ue); null when nothing would be kept.
  Read* clip(const Read& read, int64_t us, int64_t ue, int64_t cs, int64_t ce);

 private:
  // Normalises cigar_, then builds a read at pos over bases [from, from + n).
  Read* build(const Read& read, int64_t pos, int32_t from, int32_t n);

  bam1_t* source_;
  bam1_t* built_;
  std::vector<uint32_t> cigar_;
};

// The leading and trailing soft-clipped bases of a CIGAR: the S operations
// among the leading (trailing) run of S and H; the trailing run counts 0
// when the CIGAR has no other operation.
void softClips(const uint32_t* cigar, int n, int32_t* leading, int32_t* trailing);

// One read waiting to be written, with the range it is to be cut to.
struct ClipWindow {
  ClipWindow(Read* read, int64_t lo, int64_t hi, bool owned);

  // Cuts the read to [cs, ce) when that differs from the unclipped span: the
  // window then holds (and owns) the new read, and an old owned read is
  // deleted. False when nothing changed.
  bool apply(ReadCutter& cutter);

  Read* read;
  int64_t us;  // unclipped span [us, ue): start - leading S, end + trailing S
  int64_t ue;
  int64_t cs;  // clip range, within the unclipped span
  int64_t ce;
  bool owned;  // the window must delete read
  int32_t n;   // bases of read
};

// The splices and windows of one traversal step; every window is checked
// against every splice, whichever arrives first.
class OverhangManager {
 public:
  OverhangManager() = default;
  ~OverhangManager();
  OverhangManager(const OverhangManager&) = delete;
  OverhangManager& operator=(const OverhangManager&) = delete;

  // Forgets the splices, deletes the owned reads of the queue and takes the
  // limits and the step's reference window: ref[0] is the base at refBegin,
  // refEnd - refBegin bases (upper case); ref must outlive the step.
  void reset(int32_t maxBases, int32_t maxMismatches, const char* ref, int64_t refBegin, int64_t refEnd);

  // Checks the window against the known splices near it, then queues it.
  void addRead(ClipWindow window);
  // A new splice: checks every queued window against it and records it.
  void addSplice(const Splice& splice);

  size_t spliceCount() const { return byStart_.size(); }
  // The queued windows; the caller may take them (and their reads) away.
  std::deque<ClipWindow>& queue() { return queue_; }
  ReadCutter& cutter() { return cutter_; }

 private:
  struct EndFirst {
    bool operator()(const Splice& a, const Splice& b) const {
      return a.end != b.end ? a.end < b.end : a.start < b.start;
    }
  };
  // The overhang test of window against splice; clips and applies at once.
  // True when the window was clipped.
  bool check(ClipWindow& window, const Splice& splice);
  // Files queue_[i] under its unclipped start and end.
  void index(size_t i);
  // Appends the queue positions filed in buckets under keys in [lo, hi].
  void gather(const std::vector<std::vector<uint32_t>>& buckets, int64_t lo, int64_t hi);

  int32_t maxBases_ = 40;
  int32_t maxMismatches_ = 1;
  const char* ref_ = nullptr;
  int64_t refBegin_ = 0;
  int64_t refEnd_ = 0;
  std::set<Splice> byStart_;
  std::set<Splice, EndFirst> byEnd_;
  std::deque<ClipWindow> queue_;
  // Queue positions by unclipped end and by unclipped start, in buckets of
  // kBucket bases over the reference window. A splice [s, e) can only clip
  // a window that ends in (s, s + max bases] or starts in [e - max bases,
  // e), and only inside the reference window, so a new splice looks at a
  // few buckets instead of the whole queue. Entries of clipped windows go
  // stale and are checked against the window's current span.
  static constexpr int64_t kBucket = 16;
  std::vector<std::vector<uint32_t>> byUnclippedEnd_;
  std::vector<std::vector<uint32_t>> byUnclippedStart_;
  std::vector<uint32_t> candidates_;
  std::vector<Splice> near_;
  ReadCutter cutter_;
};

// Splits read at its N operations over the piece range [lo, hi): the pieces
// overlapping it become owned windows, and (with a manager) the splices
// overlapping it are recorded. A read without N goes on as itself, not
// owned, whatever the range. Windows go to the manager, or to the end of out
// without one (then no splice is recorded and nothing is clipped).
void splitRead(Read* read, int64_t lo, int64_t hi, OverhangManager* manager, ReadCutter& cutter,
               std::deque<ClipWindow>* out);

#endif
