#include "algo/qcal/ReadGroupCounts.h"

#include <algorithm>
#include <cassert>

#include "algo/qcal/AlignQualBase.h"

namespace {

void addCount(CellCount& into, const CellCount& from) {
  into.observations += from.observations;
  into.errors += from.errors;
}

bool held(const QCalDataUnit& cell) { return cell.observations != 0 || cell.errors != 0; }

CellCount countOf(const QCalDataUnit& cell) { return {cell.observations, cell.errors}; }

}  // namespace

ReadGroupCounts::ReadGroupCounts(const int32_t contextDims[kEventCount], int32_t cycleDim)
    : cycleDim_(cycleDim), bytes_(int64_t(sizeof(ReadGroupCounts))) {
  for (int e = 0; e < kEventCount; ++e) contextDim_[e] = contextDims[e];
}

ReadGroupCounts::~ReadGroupCounts() = default;

CellCount* ReadGroupCounts::makeContextRow(int event, int q) {
  const int32_t n = contextDim_[event];
  events_[event].context[q].reset(new CellCount[size_t(n)]);
  bytes_ += int64_t(sizeof(CellCount)) * n;
  return events_[event].context[q].get();
}

void ReadGroupCounts::coverCycles(CycleRow& row, int32_t low, int32_t high) {
  assert(low <= high && low >= 0 && high < cycleDim_ - 1);
  if (row.cells && row.span > 0) {
    if (low >= row.low && high < row.low + row.span) return;
    low = std::min(low, row.low);
    high = std::max(high, row.low + row.span - 1);
  }
  const int32_t span = high - low + 1;
  std::unique_ptr<CellCount[]> cells(new CellCount[size_t(span) + 1]);
  if (row.cells) {
    cells[0] = row.cells[0];
    std::copy(row.cells.get() + 1, row.cells.get() + 1 + row.span, cells.get() + 1 + (row.low - low));
  }
  bytes_ += int64_t(sizeof(CellCount)) * (span - row.span + (row.cells ? 0 : 1));
  row.cells = std::move(cells);
  row.low = low;
  row.span = span;
}

CellCount& ReadGroupCounts::cycleOutside(CycleRow& row, int32_t index, int32_t low, int32_t high) {
  const int32_t invalid = cycleDim_ - 1;
  if (index == invalid) {
    if (!row.cells) {
      row.cells.reset(new CellCount[1]);
      bytes_ += int64_t(sizeof(CellCount));
    }
    return row.cells[0];
  }
  // The hint only widens the row: a flawed one (outside the valid indexes or
  // reversed) is dropped.
  if (low > high || low < 0 || high >= invalid) low = high = index;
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
  const uint32_t at = uint32_t(index - row.low);
  return at < uint32_t(row.span) ? row.cells[1 + at] : CellCount();
}

void ReadGroupCounts::absorb(std::unique_ptr<ReadGroupCounts> other) {
  assert(other && other->cycleDim_ == cycleDim_);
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
          bytes_ += int64_t(sizeof(CellCount)) * contextDim_[e];
        } else {
          for (int32_t c = 0; c < contextDim_[e]; ++c)
            addCount(mine.context[q][size_t(c)], theirs.context[q][size_t(c)]);
        }
      }
      CycleRow& from = theirs.cycle[q];
      if (!from.cells) continue;
      CycleRow& into = mine.cycle[q];
      if (!into.cells) {
        bytes_ += int64_t(sizeof(CellCount)) * (from.span + 1);
        into = std::move(from);
        continue;
      }
      addCount(into.cells[0], from.cells[0]);
      if (from.span == 0) continue;
      coverCycles(into, from.low, from.low + from.span - 1);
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

int64_t ReadGroupCounts::flatCells() const {
  int64_t n = 0;
  for (int e = 0; e < kEventCount; ++e) n += flatBlockCells(contextDim_[e], cycleDim_);
  return n;
}

void ReadGroupCounts::toFlat(QCalDataUnit* out) const {
  std::fill(out, out + flatCells(), QCalDataUnit());
  auto put = [](QCalDataUnit& cell, const CellCount& count) {
    cell.observations = count.observations;
    cell.errors = count.errors;
  };
  for (int e = 0; e < kEventCount; ++e) {
    const EventCounts& ev = events_[e];
    const int32_t ctxDim = contextDim_[e];
    QCalDataUnit* contexts = out + 1 + kQualSlots;
    QCalDataUnit* cycles = contexts + int64_t(kQualSlots) * ctxDim;
    put(out[0], ev.readGroup);
    for (int q = 0; q < kQualSlots; ++q) {
      put(out[1 + q], ev.quality[q]);
      if (ev.context[q])
        for (int32_t c = 0; c < ctxDim; ++c) put(contexts[int64_t(q) * ctxDim + c], ev.context[q][size_t(c)]);
      const CycleRow& row = ev.cycle[q];
      if (!row.cells) continue;
      QCalDataUnit* cycleRow = cycles + int64_t(q) * cycleDim_;
      put(cycleRow[cycleDim_ - 1], row.cells[0]);
      for (int32_t i = 0; i < row.span; ++i) put(cycleRow[row.low + i], row.cells[size_t(1 + i)]);
    }
    out += flatBlockCells(ctxDim, cycleDim_);
  }
}

void ReadGroupCounts::addFlat(const QCalDataUnit* cells) {
  for (int e = 0; e < kEventCount; ++e) {
    EventCounts& ev = events_[e];
    const int32_t ctxDim = contextDim_[e];
    const QCalDataUnit* contexts = cells + 1 + kQualSlots;
    const QCalDataUnit* cycles = contexts + int64_t(kQualSlots) * ctxDim;
    addCount(ev.readGroup, countOf(cells[0]));
    for (int q = 0; q < kQualSlots; ++q) {
      addCount(ev.quality[q], countOf(cells[1 + q]));
      const QCalDataUnit* contextRow = contexts + int64_t(q) * ctxDim;
      for (int32_t c = 0; c < ctxDim; ++c)
        if (held(contextRow[c])) addCount(context(e, q, c), countOf(contextRow[c]));
      // Only the span of held cycles becomes a row.
      const QCalDataUnit* cycleRow = cycles + int64_t(q) * cycleDim_;
      int32_t low = 0, high = cycleDim_ - 2;
      while (low <= high && !held(cycleRow[low])) ++low;
      while (high >= low && !held(cycleRow[high])) --high;
      if (low <= high) {
        coverCycles(ev.cycle[q], low, high);
        for (int32_t i = low; i <= high; ++i) addCount(cycle(e, q, i), countOf(cycleRow[i]));
      }
      if (held(cycleRow[cycleDim_ - 1])) addCount(cycle(e, q, cycleDim_ - 1), countOf(cycleRow[cycleDim_ - 1]));
    }
    cells += flatBlockCells(ctxDim, cycleDim_);
  }
}
