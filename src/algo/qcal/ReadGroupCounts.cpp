/*
 * Keeps recalibration counts in rows made when first counted, and converts them to and from the
 * flat form. Cycle rows are widened by coverCycles() as indexes arrive, through cycle() when
 * counting, absorb() when merging and addFlat() when reading. RowCells owns a row's memory while
 * grow() books its size, so a change to one needs the matching change to the other, with
 * bytesFor() giving the figure. References and pointers into a cycle row last until that row is
 * next widened.
 */
#include "algo/qcal/ReadGroupCounts.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/qcal/AlignQualBase.h"
#include "base/PageMemory.h"

namespace {

// Counts read from files are bounded (readPartialRecalTable), but many of
// them at the bound add up past what a cell holds.
void addCount(CellCount& into, const CellCount& from) {
  // The builtin stores the wrapped sum even when it reports overflow, and the errors are not
  // reached if the observations overflow. After a throw the table holds a partial merge and must
  // not be used further.
  if (__builtin_add_overflow(into.observations, from.observations, &into.observations) ||
      __builtin_add_overflow(into.errors, from.errors, &into.errors))
    throw std::overflow_error("the counts of a cell add up past what a cell holds (2^63)");
}

bool held(const QCalDataUnit& cell) { return cell.observations != 0 || cell.errors != 0; }

CellCount countOf(const QCalDataUnit& cell) { return {cell.observations, cell.errors}; }

}  // namespace

ReadGroupCounts::RowCells::RowCells(int64_t n) : cells_(PageAllocator<CellCount>().allocate(size_t(n))), n_(n) {
  // Pages of their own come zeroed.
  if (!PageAllocator<CellCount>::paged(size_t(n))) std::uninitialized_value_construct_n(cells_, size_t(n));
}

// The moved-from row keeps its n_, so n_ has a meaning only while cells_ is set. Without the self
// test, release() would free the block about to be taken over.
ReadGroupCounts::RowCells& ReadGroupCounts::RowCells::operator=(RowCells&& other) noexcept {
  if (this != &other) {
    release();
    cells_ = other.cells_;
    n_ = other.n_;
    other.cells_ = nullptr;
  }
  return *this;
}

void ReadGroupCounts::RowCells::release() {
  if (cells_) PageAllocator<CellCount>().deallocate(cells_, size_t(n_));
  cells_ = nullptr;
}

// The shift makes room for lower cycle indexes, behind cell 0, the invalid cycle, which has no
// place in their order. With 4 cells held, n = 6 and shift = 2, cells 1 to 3 land on 3 to 5, and
// cells 1 and 2 become zero.
void ReadGroupCounts::RowCells::widen(int64_t n, int64_t shift) {
  assert(cells_ && n >= n_ + shift && shift >= 0);
  if (!widensInPlace(n_)) {
    RowCells wider(n);
    wider[0] = cells_[0];
    std::copy(cells_ + 1, cells_ + n_, wider.cells_ + 1 + shift);
    *this = std::move(wider);
    return;
  }
  // The pages held are kept, not written anew: a wide row widened by a copy
  // faulted in every page of its new block, the cells copied included
  // (pairs of 20 to 200 kb: 2.4 s of system time, 0.45 s in place).
  const size_t size = sizeof(CellCount);
  cells_ = static_cast<CellCount*>(remapPages(cells_, size * size_t(n_), size * size_t(n)));
  if (shift > 0) {
    // The ranges overlap when shift is below n_ - 1, hence memmove, and it has to come before the
    // fill clears the old places. The fill stops at the old end and counts on the grown pages
    // being zero: with 4 cells and shift 5, cells 1 to 3 are cleared and 4 and 5 were never
    // written.
    std::memmove(cells_ + 1 + shift, cells_ + 1, size * size_t(n_ - 1));
    std::fill(cells_ + 1, cells_ + 1 + std::min(shift, n_ - 1), CellCount());
  }
  n_ = n;
}

int64_t ReadGroupCounts::RowCells::bytesFor(int64_t n) {
  return int64_t(pagedBlockHeld(sizeof(CellCount) * size_t(n)));
}

ReadGroupCounts::ReadGroupCounts(const int32_t contextDims[kEventCount], int32_t cycleDim, CountingMemory* memory)
    : cycleDim_(cycleDim), memory_(memory) {
  for (int e = 0; e < kEventCount; ++e) contextDim_[e] = contextDims[e];
  grow(int64_t(sizeof(ReadGroupCounts)));
}

ReadGroupCounts::~ReadGroupCounts() {
  if (memory_) memory_->give(bytes_);
}

// take() comes before bytes_ changes, so if it throws, bytes_ still states what was taken and the
// destructor gives back the right amount.
void ReadGroupCounts::grow(int64_t bytes) {
  if (memory_ && bytes > 0) memory_->take(bytes);
  if (memory_ && bytes < 0) memory_->give(-bytes);
  bytes_ += bytes;
}

CellCount* ReadGroupCounts::makeContextRow(int event, int q) {
  const int32_t n = contextDim_[event];
  grow(int64_t(sizeof(CellCount)) * n);
  events_[event].context[q].reset(new CellCount[size_t(n)]);
  return events_[event].context[q].get();
}

// The row ends up covering the union of what it has and what is asked, and never shrinks. A row of
// 10 to 14 asked for 8 to 12 becomes 8 to 14: span 7, 8 cells with the invalid one, and a shift of
// 10 - 8 = 2.
void ReadGroupCounts::coverCycles(CycleRow& row, int32_t low, int32_t high) {
  assert(low <= high && low >= 0 && high < cycleDim_ - 1);
  // A row of span 0 holds the invalid cycle alone and its low means nothing, so it is left out of
  // the union.
  if (row.cells && row.span > 0) {
    if (low >= row.low && high < row.low + row.span) return;
    low = std::min(low, row.low);
    high = std::max(high, row.low + row.span - 1);
  }
  const int32_t span = high - low + 1;
  const int64_t cells = int64_t(span) + 1;
  if (!row.cells) {
    grow(RowCells::bytesFor(cells));
    row.cells = RowCells(cells);
  } else {
    // A row widened in its pages takes what it grows by; one copied into a
    // new block takes that block before it is made, and gives the old one
    // back once it is freed.
    const int64_t was = RowCells::bytesFor(int64_t(row.span) + 1);
    const bool inPlace = RowCells::widensInPlace(int64_t(row.span) + 1);
    grow(RowCells::bytesFor(cells) - (inPlace ? was : 0));
    row.cells.widen(cells, row.span > 0 ? row.low - low : 0);
    if (!inPlace) grow(-was);
  }
  row.low = low;
  row.span = span;
}

CellCount& ReadGroupCounts::cycleOutside(CycleRow& row, int32_t index, int32_t low, int32_t high) {
  const int32_t invalid = cycleDim_ - 1;
  // The invalid index lies outside the span of a row, so cycle() sends it here each time. It must
  // not reach coverCycles(), which accepts valid indexes alone.
  if (index == invalid) {
    if (!row.cells) {
      grow(RowCells::bytesFor(1));
      row.cells = RowCells(1);
    }
    return row.cells[0];
  }
  // The hint only widens the row: a flawed one (outside the valid indexes or
  // reversed) is dropped.
  if (low > high || low < 0 || high >= invalid) low = high = index;
  // Index 120 with the hint 100 to 149 makes the row 100 to 149 in one step; the index is covered
  // even when the hint misses it.
  coverCycles(row, std::min(low, index), std::max(high, index));
  return row.cells[size_t(1 + index - row.low)];
}

ReadGroupCounts::CycleCells ReadGroupCounts::cycleRow(int event, int q) const {
  const CycleRow& row = events_[event].cycle[q];
  if (!row.cells) return {};
  return {row.cells.get() + 1, row.low, row.span};
}

CellCount ReadGroupCounts::contextAt(int event, int q, int32_t code) const {
  const CellCount* row = contextRow(event, q);
  return row ? row[code] : CellCount();
}

CellCount ReadGroupCounts::cycleAt(int event, int q, int32_t index) const {
  const CycleRow& row = events_[event].cycle[q];
  if (!row.cells) return CellCount();
  if (index == cycleDim_ - 1) return row.cells[0];
  // An index below low turns into a huge unsigned number, so one comparison rejects both sides:
  // with low 10, index 8 gives 4294967294.
  const uint32_t at = uint32_t(index - row.low);
  return at < uint32_t(row.span) ? row.cells[1 + at] : CellCount();
}

void ReadGroupCounts::absorb(std::unique_ptr<ReadGroupCounts> other) {
  assert(other && other->cycleDim_ == cycleDim_);
  // Rows taken over change tables, not the memory held (other's memory, if
  // another, takes from this one's: CountingMemory::moved).
  auto moveBytes = [this, &other](int64_t bytes) {
    // other's destructor gives back its bytes_, so the size of a row taken over has to leave that
    // figure first.
    bytes_ += bytes;
    other->bytes_ -= bytes;
    if (other->memory_ && other->memory_ != memory_) other->memory_->moved(bytes);
  };
  for (int e = 0; e < kEventCount; ++e) {
    assert(other->contextDim_[e] == contextDim_[e]);
    EventCounts& mine = events_[e];
    EventCounts& theirs = other->events_[e];
    addCount(mine.readGroup, theirs.readGroup);
    for (int q = 0; q < kQualSlots; ++q) {
      addCount(mine.quality[q], theirs.quality[q]);
      if (theirs.context[q]) {
        if (!mine.context[q]) {
          mine.context[q] = std::move(theirs.context[q]);
          moveBytes(int64_t(sizeof(CellCount)) * contextDim_[e]);
        } else {
          for (int32_t c = 0; c < contextDim_[e]; ++c)
            addCount(mine.context[q][size_t(c)], theirs.context[q][size_t(c)]);
        }
      }
      CycleRow& from = theirs.cycle[q];
      if (!from.cells) continue;
      CycleRow& into = mine.cycle[q];
      if (!into.cells) {
        moveBytes(RowCells::bytesFor(int64_t(from.span) + 1));
        into = std::move(from);
        continue;
      }
      addCount(into.cells[0], from.cells[0]);
      // Such a row holds the invalid cycle alone; its range would end at low - 1, which
      // coverCycles() does not accept.
      if (from.span == 0) continue;
      coverCycles(into, from.low, from.low + from.span - 1);
      // Worked out after coverCycles(), which may have replaced the block and lowered into.low.
      // Merging 12 to 20 into 10 to 14 gives 10 to 20, and the cells are added from offset 2 on.
      CellCount* at = into.cells.get() + 1 + (from.low - into.low);
      for (int32_t i = 0; i < from.span; ++i) addCount(at[i], from.cells[size_t(1 + i)]);
    }
  }
}

int64_t ReadGroupCounts::largestErrors() const {
  int64_t largest = 0;
  auto see = [&](const CellCount* cells, int64_t n) {
    for (int64_t i = 0; i < n; ++i) largest = std::max(largest, cells[i].errors);
  };
  for (int e = 0; e < kEventCount; ++e) {
    const EventCounts& ev = events_[e];
    see(&ev.readGroup, 1);
    see(ev.quality, kQualSlots);
    for (int q = 0; q < kQualSlots; ++q) {
      if (ev.context[q]) see(ev.context[q].get(), contextDim_[e]);
      if (ev.cycle[q].cells) see(ev.cycle[q].cells.get(), ev.cycle[q].span + 1);
    }
  }
  return largest;
}

ReadGroupCounts::CycleWindow ReadGroupCounts::countedCycles() const {
  CycleWindow counted;
  for (int e = 0; e < kEventCount; ++e) {
    for (int q = 0; q < kQualSlots; ++q) {
      const CycleRow& row = events_[e].cycle[q];
      if (!row.cells) continue;
      // Cell 0 is passed over because the invalid cycle has no index in a window. Hints can leave
      // zero cells at a row's edges, so both ends are trimmed: low 10, span 5 with counts in cells
      // 2 to 4 gives low 11, span 3.
      int32_t first = 1, last = row.span;
      auto counts = [&row](int32_t i) {
        const CellCount& c = row.cells[size_t(i)];
        return c.observations != 0 || c.errors != 0;
      };
      while (first <= last && !counts(first)) ++first;
      while (last >= first && !counts(last)) --last;
      if (first <= last) counted = joinCycles(counted, {row.low + first - 1, last - first + 1});
    }
  }
  return counted;
}

ReadGroupCounts::CycleWindow ReadGroupCounts::joinCycles(const CycleWindow& a, const CycleWindow& b) {
  if (a.span == 0) return b;
  if (b.span == 0) return a;
  // A gap between the two is included: {10, 5} and {20, 3} join to {10, 13}.
  const int32_t low = std::min(a.low, b.low);
  return {low, std::max(a.low + a.span, b.low + b.span) - low};
}

int64_t ReadGroupCounts::flatCells(const CycleWindow& cycles) const {
  int64_t n = 0;
  for (int e = 0; e < kEventCount; ++e) n += flatBlockCells(contextDim_[e], cycles.span + 1);
  return n;
}

void ReadGroupCounts::toFlat(int64_t from, int64_t n, QCalDataUnit* out, const CycleWindow& cycles) const {
  assert(cycles.low >= 0 && cycles.span >= 0 && cycles.low + cycles.span <= cycleDim_ - 1);
  std::fill(out, out + n, QCalDataUnit());
  const int64_t to = from + n;
  const int32_t rowDim = cycles.span + 1;
  // Copies cells[0 .. count) of flat index at onwards, where they fall in
  // the piece.
  auto put = [&](int64_t at, const CellCount* cells, int64_t count) {
    // A run outside the piece gives b >= e and copies nothing. For a piece of cells 97 and 98, a
    // run of 5 at 95 copies its cells 2 and 3.
    const int64_t b = std::max(at, from), e = std::min(at + count, to);
    for (int64_t i = b; i < e; ++i) {
      out[i - from].observations = cells[i - at].observations;
      out[i - from].errors = cells[i - at].errors;
    }
  };
  int64_t block = 0;
  for (int e = 0; e < kEventCount && block < to; ++e) {
    const EventCounts& ev = events_[e];
    const int32_t ctxDim = contextDim_[e];
    const int64_t blockCells = flatBlockCells(ctxDim, rowDim);
    if (block + blockCells > from) {
      const int64_t contexts = block + 1 + kQualSlots;
      const int64_t cycleRows = contexts + int64_t(kQualSlots) * ctxDim;
      put(block, &ev.readGroup, 1);
      put(block + 1, ev.quality, kQualSlots);
      for (int q = 0; q < kQualSlots; ++q) {
        if (ev.context[q]) put(contexts + int64_t(q) * ctxDim, ev.context[q].get(), ctxDim);
        const CycleRow& row = ev.cycle[q];
        if (!row.cells) continue;
        const int64_t at = cycleRows + int64_t(q) * rowDim;
        // The invalid cycle is first in a held row but last in a flat one, so it is put apart from
        // the rest.
        put(at + rowDim - 1, row.cells.get(), 1);
        // The row's cells inside the window; those outside hold no counts.
        const int32_t low = std::max(row.low, cycles.low);
        const int32_t end = std::min(row.low + row.span, cycles.low + cycles.span);
        if (low < end) put(at + (low - cycles.low), row.cells.get() + 1 + (low - row.low), end - low);
      }
    }
    block += blockCells;
  }
}

void ReadGroupCounts::addFlat(FlatReader& reader, const QCalDataUnit* cells, int64_t n) {
  const CycleWindow window = reader.whole ? allCycles() : reader.cycles;
  assert(window.low >= 0 && window.span >= 0 && window.low + window.span <= cycleDim_ - 1);
  const int32_t rowDim = window.span + 1;
  const int64_t from = reader.next, to = from + n;
  int64_t block = 0;
  for (int e = 0; e < kEventCount && block < to; ++e) {
    EventCounts& ev = events_[e];
    const int32_t ctxDim = contextDim_[e];
    const int64_t blockCells = flatBlockCells(ctxDim, rowDim);
    const int64_t contexts = block + 1 + kQualSlots;
    const int64_t cycles = contexts + int64_t(kQualSlots) * ctxDim;
    const int64_t end = std::min(to, block + blockCells);
    // i runs on through the three loops below, so a piece may start or stop in any section of the
    // block. For a block wholly before the piece, i is already at or past end and none of them
    // runs.
    int64_t i = std::max(from, block);
    for (; i < end && i < contexts; ++i)
      if (held(cells[i - from]))
        addCount(i == block ? ev.readGroup : ev.quality[i - block - 1], countOf(cells[i - from]));
    for (; i < end && i < cycles; ++i) {
      if (!held(cells[i - from])) continue;
      // With 17 contexts, k = 40 is quality 2, context 6.
      const int64_t k = i - contexts;
      addCount(context(e, int(k / ctxDim), int32_t(k % ctxDim)), countOf(cells[i - from]));
    }
    if (i < end) {
      // Quality and position are worked out anew for each piece, while the held cells of a row cut
      // by a piece's end wait in reader.row. That is why pieces must follow on without gaps.
      int q = int((i - cycles) / rowDim);
      int32_t y = int32_t((i - cycles) % rowDim);
      for (; i < end; ++i) {
        const QCalDataUnit& cell = cells[i - from];
        if (y < rowDim - 1) {
          if (held(cell)) reader.row.emplace_back(window.low + y, countOf(cell));
          ++y;
          continue;
        }
        // The row's last cell, the invalid cycle: the row is made once to
        // the span of its held cells.
        if (!reader.row.empty()) {
          // The cells were gathered in rising index order, so the front and back are the ends of
          // the range.
          coverCycles(ev.cycle[q], reader.row.front().first, reader.row.back().first);
          for (const auto& c : reader.row) addCount(cycle(e, q, c.first), c.second);
          reader.row.clear();
        }
        // The invalid cell goes in under this table's own invalid index, which does not depend on
        // the window read.
        if (held(cell)) addCount(cycle(e, q, cycleDim_ - 1), countOf(cell));
        ++q;
        y = 0;
      }
    }
    block += blockCells;
  }
  reader.next = to;
}
