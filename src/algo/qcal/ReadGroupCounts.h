#ifndef DRIVER_ALGO_QCAL_READGROUPCOUNTS_H
#define DRIVER_ALGO_QCAL_READGROUPCOUNTS_H

// ReadGroupCounts: the recalibration counts of one read-group key, sized by
// what has been counted. Per event type (mismatch, insertion, deletion) it
// holds the key's cell and one cell per reported quality 0 .. 93; the context
// and cycle cells of a reported quality sit in two rows made at the first
// count of that quality:
//
//   context row   4^k + 1 cells, code 4^k the invalid context; made whole
//   cycle row     the invalid cycle, then the cycle indexes low .. high, grown
//                 to cover each index counted (a cycle v has index v + m,
//                 m = maximum_cycle_value; index 2m + 1 is the invalid cycle)
//
// A key whose reads of 150 bases report 7 qualities holds 7 mismatch rows of
// about 300 cycle cells (first of pair v = 1 .. 150, second -150 .. -1) and
// one row per indel event: some 60 kB, against 9.5 MB for every cell of the
// space. Counts are 16 bytes: the empirical qualities are the table writer's
// business.
//
// The flat form is the space as the partial table file stores it, per
// event block (C = 4^k + 1, Y = 2m + 2):
//   [0] read group, [1 + q] quality, [95 + q*C + c] context,
//   [95 + 94*C + q*Y + y] cycle.
// A flat form may hold a window of the cycle indexes, low .. low + span - 1,
// in place of all 2m + 1: its cycle rows are then Y = span + 1 cells, index
// low + y at y and the invalid cycle last. A partial table holds the window
// its reads filled (cycles up to 100 of 300,000: 2.3 MB a key, not 5.4 GB).
//
// A table may keep the memory it holds in an account (CountingMemory): it
// takes what it grows by before it grows and gives it all back when it is
// destroyed. Rows absorb() takes over move between tables of one account.
// A wide cycle row (a read of many kb) has pages of its own and widens in
// them, so that what the table holds is what the process holds for it: a
// row widened into a new block from the heap left the old one resident
// there (a pair of 200,000 bases, whose mate widens every row to twice its
// width, held a third more than its rows).
//
// Not thread-safe: one thread at a time. absorb() moves rows, so a table
// counted on one thread may be handed to another once that thread is done.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "algo/qcal/CountingMemory.h"
#include "algo/qcal/RecalArguments.h"
#include "base/PageMemory.h"

struct QCalDataUnit;

struct CellCount {
  uint64_t observations = 0;
  int64_t errors = 0;  // fixed point: error weight * 2^24, rounded
};

class ReadGroupCounts {
 public:
  // The cells of one cycle row as stored: indexes low .. low + span - 1 at
  // cells[0 .. span - 1].
  struct CycleCells {
    const CellCount* cells = nullptr;
    int32_t low = 0;
    int32_t span = 0;
  };

  // contextDims: 4^k + 1 per event type; cycleDim: 2m + 2. memory (null:
  // none) must outlive the table.
  ReadGroupCounts(const int32_t contextDims[kEventCount], int32_t cycleDim, CountingMemory* memory = nullptr);
  ~ReadGroupCounts();
  ReadGroupCounts(const ReadGroupCounts&) = delete;
  ReadGroupCounts& operator=(const ReadGroupCounts&) = delete;

  int32_t contextDim(int event) const { return contextDim_[event]; }
  int32_t cycleDim() const { return cycleDim_; }

  CellCount& readGroup(int event) { return events_[event].readGroup; }
  const CellCount& readGroup(int event) const { return events_[event].readGroup; }
  CellCount& quality(int event, int q) { return events_[event].quality[q]; }
  const CellCount& quality(int event, int q) const { return events_[event].quality[q]; }

  // The cell of context code 0 .. 4^k, its row made when missing.
  CellCount& context(int event, int q, int32_t code) {
    CellCount* row = events_[event].context[q].get();
    if (!row) row = makeContextRow(event, q);
    return row[code];
  }
  // The cell of cycle index 0 .. 2m + 1; a row that lacks it is made or grown
  // to cover it and also low .. high (valid indexes the caller is about to
  // count, so that a read grows a row once).
  CellCount& cycle(int event, int q, int32_t index, int32_t low, int32_t high) {
    CycleRow& row = events_[event].cycle[q];
    const uint32_t at = uint32_t(index - row.low);
    if (at < uint32_t(row.span)) return row.cells[1 + at];
    return cycleOutside(row, index, low, high);
  }
  CellCount& cycle(int event, int q, int32_t index) { return cycle(event, q, index, index, index); }

  // Null when the quality has no context row.
  const CellCount* contextRow(int event, int q) const { return events_[event].context[q].get(); }
  // The valid cycle cells of a quality (none without a row).
  CycleCells cycleRow(int event, int q) const;
  // Any cell by its coordinates, zero when not held.
  CellCount contextAt(int event, int q, int32_t code) const;
  CellCount cycleAt(int event, int q, int32_t index) const;

  // Adds other's counts into this table (same dimensions; its memory this
  // one's, or one that takes from it), taking over the rows this table
  // lacks; other is consumed.
  void absorb(std::unique_ptr<ReadGroupCounts> other);
  // Bytes held, this object and its rows.
  int64_t bytes() const { return bytes_; }
  // The largest error count of any cell, 0 for none.
  int64_t largestErrors() const;

  // The valid cycle indexes a flat form holds: low .. low + span - 1 (span
  // 0: none), within 0 .. 2m.
  struct CycleWindow {
    int32_t low = 0;
    int32_t span = 0;
    bool operator==(const CycleWindow& o) const { return low == o.low && span == o.span; }
  };
  // Every valid index, 0 .. 2m.
  CycleWindow allCycles() const { return {0, cycleDim_ - 1}; }
  // The smallest window holding every cycle cell with counts ({0, 0} for
  // none).
  CycleWindow countedCycles() const;
  // The smallest window holding a and b.
  static CycleWindow joinCycles(const CycleWindow& a, const CycleWindow& b);

  // Cells of one event block of the flat form whose cycle rows are cycleDim
  // cells.
  static int64_t flatBlockCells(int32_t contextDim, int32_t cycleDim) {
    return 1 + kQualSlots + int64_t(kQualSlots) * contextDim + int64_t(kQualSlots) * cycleDim;
  }
  int64_t flatCells(const CycleWindow& cycles) const;
  int64_t flatCells() const { return flatCells(allCycles()); }
  // Writes cells [from, from + n) of the flat form over cycles into out[n]:
  // every cell, the ones not held as zero counts (reported 0, empirical -1).
  // cycles must hold every cycle cell with counts. A partial table file is
  // written a piece at a time, so that the space of a key, which may be
  // gigabytes where the reads fill a few rows, is never held.
  void toFlat(int64_t from, int64_t n, QCalDataUnit* out, const CycleWindow& cycles) const;
  void toFlat(int64_t from, int64_t n, QCalDataUnit* out) const { toFlat(from, n, out, allCycles()); }
  void toFlat(QCalDataUnit* out) const { toFlat(0, flatCells(), out); }
  // Adds the counts of a flat form of the same context dimensions over the
  // reader's cycle window (any window of this table's indexes), which may
  // come a piece at a time: a new FlatReader, then every piece in order (n
  // cells each, following the one before), to the last cell. A cycle row is
  // made once, to the span of its held cells, when its last cell comes.
  struct FlatReader {
    FlatReader() = default;
    explicit FlatReader(const CycleWindow& window) : cycles(window), whole(false) {}
    int64_t next = 0;  // flat index of the piece's first cell
    std::vector<std::pair<int32_t, CellCount>> row;  // held cycle cells of the row being read
    CycleWindow cycles;  // the flat form's window, unless whole
    bool whole = true;   // the flat form holds every cycle index
  };
  void addFlat(FlatReader& reader, const QCalDataUnit* cells, int64_t n);
  void addFlat(const QCalDataUnit* cells) {
    FlatReader reader;
    addFlat(reader, cells, flatCells());
  }

 private:
  // The cells of a cycle row, zeroed when made; a wide row's are pages of
  // their own (PageAllocator).
  class RowCells {
   public:
    RowCells() = default;
    explicit RowCells(int64_t n);
    RowCells(RowCells&& other) noexcept : cells_(other.cells_), n_(other.n_) { other.cells_ = nullptr; }
    RowCells& operator=(RowCells&& other) noexcept;
    ~RowCells() { release(); }
    // The memory that a row of n cells holds.
    static int64_t bytesFor(int64_t n);
    // Whether widen() from n cells to more keeps the row's block (pages of
    // its own, remapped), rather than copying the cells into a new one.
    static bool widensInPlace(int64_t n) { return PageAllocator<CellCount>::paged(size_t(n)); }
    // Makes the row n cells long (more than it has): cell 0 stays, cells
    // 1 .. size - 1 move shift on, the others are zero.
    void widen(int64_t n, int64_t shift);
    CellCount* get() const { return cells_; }
    CellCount& operator[](size_t i) const { return cells_[i]; }
    explicit operator bool() const { return cells_ != nullptr; }

   private:
    void release();
    CellCount* cells_ = nullptr;
    int64_t n_ = 0;
  };
  struct CycleRow {
    RowCells cells;  // [0] invalid cycle, [1 + i - low] index i
    int32_t low = 0;
    int32_t span = 0;
  };
  struct EventCounts {
    CellCount readGroup;
    CellCount quality[kQualSlots];
    std::unique_ptr<CellCount[]> context[kQualSlots];
    CycleRow cycle[kQualSlots];
  };

  CellCount* makeContextRow(int event, int q);
  // bytes_ += bytes, taken from memory_ first.
  void grow(int64_t bytes);
  CellCount& cycleOutside(CycleRow& row, int32_t index, int32_t low, int32_t high);
  // Makes the row or widens it to hold low .. high (valid indexes, low <=
  // high), keeping its counts.
  void coverCycles(CycleRow& row, int32_t low, int32_t high);

  int32_t contextDim_[kEventCount];
  int32_t cycleDim_;
  CountingMemory* memory_;
  int64_t bytes_ = 0;
  EventCounts events_[kEventCount];
};

#endif
