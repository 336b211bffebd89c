// The counts of one read-group key: rows made at a quality's first count,
// cycle rows grown either way, the flat form of the partial table file, and
// tables counted apart added into one. The flat form (one plain array over
// the whole space) is the oracle of the sums.

#include "algo/qcal/ReadGroupCounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "QcalTestUtil.h"
#include "algo/qcal/AlignQualBase.h"
#include "base/PageMemory.h"

using namespace qcaltest;

namespace {

// The default layout: context sizes 2 and 3, maximum cycle value 500; the
// sums are checked with maximum cycle value 100, which keeps the flat forms
// small.
const int32_t kCountsContextDims[kEventCount] = {17, 65, 65};
constexpr int32_t kCountsCycleDim = 1002;
constexpr int32_t kSmallCycleDim = 202;
constexpr int64_t kCellBytes = int64_t(sizeof(CellCount));

std::unique_ptr<ReadGroupCounts> emptyCounts(int32_t cycleDim = kCountsCycleDim) {
  return std::unique_ptr<ReadGroupCounts>(new ReadGroupCounts(kCountsContextDims, cycleDim));
}

TEST(ReadGroupCounts, RowsFollowWhatIsCounted) {
  std::unique_ptr<ReadGroupCounts> t = emptyCounts();
  const int64_t empty = t->bytes();
  EXPECT_FALSE(t->contextRow(kEventMismatch, 30));
  EXPECT_EQ(t->cycleRow(kEventMismatch, 30).span, 0);

  // A forward first-of-pair read of 150 bases: cycles 1 .. 150, indexes
  // 501 .. 650, one row grown once.
  for (int32_t i = 501; i <= 650; ++i) ++t->cycle(kEventMismatch, 30, i, 501, 650).observations;
  ReadGroupCounts::CycleCells row = t->cycleRow(kEventMismatch, 30);
  EXPECT_EQ(row.low, 501);
  EXPECT_EQ(row.span, 150);
  EXPECT_LE(t->bytes() - empty, 151 * kCellBytes);

  // Its mate, second of pair: cycles -150 .. -1 widen the row downwards; a
  // lone index above widens it upwards; the counts stay where they were.
  t->cycle(kEventMismatch, 30, 420, 350, 499).errors += 5;
  t->cycle(kEventMismatch, 30, 700).observations += 2;
  row = t->cycleRow(kEventMismatch, 30);
  EXPECT_EQ(row.low, 350);
  EXPECT_EQ(row.span, 351);
  struct Expect {
    int32_t index;
    uint64_t observations;
    int64_t errors;
  };
  const Expect cells[] = {{501, 1, 0}, {650, 1, 0}, {420, 0, 5}, {700, 2, 0}, {500, 0, 0}, {349, 0, 0}, {701, 0, 0}};
  for (const Expect& e : cells) {
    SCOPED_TRACE(e.index);
    EXPECT_EQ(t->cycleAt(kEventMismatch, 30, e.index).observations, e.observations);
    EXPECT_EQ(t->cycleAt(kEventMismatch, 30, e.index).errors, e.errors);
  }

  // The invalid cycle sits apart and never widens a row.
  t->cycle(kEventInsertion, 78, kCountsCycleDim - 1).observations += 4;
  EXPECT_EQ(t->cycleRow(kEventInsertion, 78).span, 0);
  EXPECT_EQ(t->cycleAt(kEventInsertion, 78, kCountsCycleDim - 1).observations, 4u);
  EXPECT_EQ(t->cycleAt(kEventInsertion, 78, 501).observations, 0u);

  // A context row is made whole, the invalid code included.
  t->context(kEventDeletion, 78, 64).observations += 1;
  ASSERT_TRUE(t->contextRow(kEventDeletion, 78));
  EXPECT_EQ(t->contextAt(kEventDeletion, 78, 64).observations, 1u);
  EXPECT_EQ(t->contextAt(kEventDeletion, 77, 0).observations, 0u);

  // Far below the whole space of a key.
  EXPECT_EQ(t->flatCells(), 296667);
  EXPECT_LT(t->bytes(), t->flatCells() * int64_t(sizeof(QCalDataUnit)) / 50);
}

// Fills cells of t from a fixed generator: qualities, contexts and cycles
// spread over every kind of cell, cycle indexes within [low, high] plus the
// invalid one.
void fillCounts(ReadGroupCounts& t, uint32_t seed, int32_t low, int32_t high) {
  uint32_t x = seed;
  auto next = [&](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  const int quals[] = {6, 20, 30, 41, 78};
  for (int i = 0; i < 3000; ++i) {
    const int e = int(next(kEventCount));
    const int q = quals[next(5)];
    const CellCount add{1 + next(3), int64_t(next(1u << 24))};
    CellCount* cell = nullptr;
    switch (next(4)) {
      case 0: cell = &t.readGroup(e); break;
      case 1: cell = &t.quality(e, q); break;
      case 2: cell = &t.context(e, q, int32_t(next(uint32_t(kCountsContextDims[e])))); break;
      default: {
        const int32_t index = next(10) == 0 ? t.cycleDim() - 1 : low + int32_t(next(uint32_t(high - low + 1)));
        cell = &t.cycle(e, q, index, low, high);
      }
    }
    cell->observations += add.observations;
    cell->errors += add.errors;
  }
}

TEST(ReadGroupCounts, FlatFormRoundTrip) {
  std::unique_ptr<ReadGroupCounts> t = emptyCounts(kSmallCycleDim);
  fillCounts(*t, 7, 60, 140);
  t->quality(kEventMismatch, 30) = {9, 3};
  t->context(kEventInsertion, 41, 5) = {8, 4};
  t->cycle(kEventDeletion, 20, 99) = {7, 5};
  const std::vector<QCalDataUnit> flat = flatOf(*t);
  // Where the partial table file keeps a cell: blocks M, I, D of
  // 1 + 94 + 94 C + 94 Y cells.
  const int64_t blockM = ReadGroupCounts::flatBlockCells(17, kSmallCycleDim);
  const int64_t blockI = ReadGroupCounts::flatBlockCells(65, kSmallCycleDim);
  EXPECT_EQ(flat[1 + 30].observations, 9u);
  EXPECT_EQ(flat[size_t(blockM + 95 + 41 * 65 + 5)].observations, 8u);
  EXPECT_EQ(flat[size_t(blockM + blockI + 95 + 94 * 65 + 20 * kSmallCycleDim + 99)].observations, 7u);
  EXPECT_EQ(flat[0].reported, 0.0);
  EXPECT_EQ(flat[0].empirical, -1.0);

  std::unique_ptr<ReadGroupCounts> back = emptyCounts(kSmallCycleDim);
  back->addFlat(flat.data());
  EXPECT_EQ(countsDiffering(flatOf(*back), flat), 0);
  // Only the span of held cycles becomes a row.
  const ReadGroupCounts::CycleCells row = back->cycleRow(kEventDeletion, 20);
  EXPECT_GE(row.low, 60);
  EXPECT_LE(row.low + row.span - 1, 140);
  EXPECT_LE(back->bytes(), t->bytes());
}

// The partial table file writes and reads a key's whole space a piece at a
// time: pieces of any size give the whole flat form, and read back make the
// rows reading it whole makes.
TEST(ReadGroupCounts, FlatFormInPieces) {
  std::unique_ptr<ReadGroupCounts> t = emptyCounts(kSmallCycleDim);
  fillCounts(*t, 5, 30, 170);
  const std::vector<QCalDataUnit> whole = flatOf(*t);
  std::unique_ptr<ReadGroupCounts> once = emptyCounts(kSmallCycleDim);
  once->addFlat(whole.data());
  for (int64_t piece : {int64_t(1), int64_t(7), int64_t(kSmallCycleDim), int64_t(65536)}) {
    SCOPED_TRACE(piece);
    std::vector<QCalDataUnit> written(whole.size());
    std::unique_ptr<ReadGroupCounts> back = emptyCounts(kSmallCycleDim);
    ReadGroupCounts::FlatReader reader;
    for (int64_t from = 0; from < t->flatCells(); from += piece) {
      const int64_t n = std::min(piece, t->flatCells() - from);
      t->toFlat(from, n, written.data() + from);
      back->addFlat(reader, written.data() + from, n);
    }
    EXPECT_EQ(countsDiffering(written, whole), 0);
    EXPECT_EQ(written[0].empirical, -1.0);
    EXPECT_EQ(countsDiffering(flatOf(*back), whole), 0);
    EXPECT_EQ(back->bytes(), once->bytes());
  }
}

// A partial table file holds the cycles its reads filled: the flat form
// over a window of the cycle indexes, the smallest holding every counted
// cycle cell or any wider one, reads back, a piece at a time, into the
// table's counts at their own indexes. A table that counted no cycle holds
// the empty window, and its invalid cycles still round trip.
TEST(ReadGroupCounts, FlatFormOverTheCountedCycles) {
  std::unique_ptr<ReadGroupCounts> t = emptyCounts(kSmallCycleDim);
  fillCounts(*t, 9, 30, 170);
  // The row hints cover 30 .. 170; a cell counted at 25 alone is outside.
  t->cycle(kEventDeletion, 6, 25).observations += 2;
  const std::vector<QCalDataUnit> whole = flatOf(*t);
  int32_t low = kSmallCycleDim, high = -1;
  const int64_t blockM = ReadGroupCounts::flatBlockCells(17, kSmallCycleDim);
  const int64_t blockI = ReadGroupCounts::flatBlockCells(65, kSmallCycleDim);
  const int64_t cycleStarts[kEventCount] = {95 + 94 * 17, blockM + 95 + 94 * 65, blockM + blockI + 95 + 94 * 65};
  for (int e = 0; e < kEventCount; ++e)
    for (int64_t q = 0; q < kQualSlots; ++q)
      for (int32_t y = 0; y + 1 < kSmallCycleDim; ++y)
        if (whole[size_t(cycleStarts[e] + q * kSmallCycleDim + y)].observations != 0) {
          low = std::min(low, y);
          high = std::max(high, y);
        }
  const ReadGroupCounts::CycleWindow counted = t->countedCycles();
  EXPECT_EQ(counted.low, 25);
  EXPECT_EQ(counted.low, low);
  EXPECT_EQ(counted.span, high - low + 1);
  EXPECT_EQ(t->flatCells(counted), 3 * 95 + 94 * (17 + 65 + 65) + 3 * 94 * int64_t(counted.span + 1));

  struct Case {
    const char* what;
    ReadGroupCounts::CycleWindow window;
  } cases[] = {
      {"counted", counted},
      {"wider", {counted.low - 5, counted.span + 20}},
      {"every index", t->allCycles()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t cells = t->flatCells(c.window);
    std::vector<QCalDataUnit> written(static_cast<size_t>(cells));
    std::unique_ptr<ReadGroupCounts> back = emptyCounts(kSmallCycleDim);
    ReadGroupCounts::FlatReader reader(c.window);
    for (int64_t from = 0; from < cells; from += 1000) {
      const int64_t n = std::min<int64_t>(1000, cells - from);
      t->toFlat(from, n, written.data() + from, c.window);
      back->addFlat(reader, written.data() + from, n);
    }
    EXPECT_EQ(countsDiffering(flatOf(*back), whole), 0);
  }

  std::unique_ptr<ReadGroupCounts> none = emptyCounts(kSmallCycleDim);
  none->readGroup(kEventMismatch) = {4, 1};
  none->cycle(kEventMismatch, 30, kSmallCycleDim - 1) = {3, 2};
  const ReadGroupCounts::CycleWindow empty = none->countedCycles();
  EXPECT_EQ(empty.span, 0);
  std::vector<QCalDataUnit> flat(size_t(none->flatCells(empty)));
  none->toFlat(0, int64_t(flat.size()), flat.data(), empty);
  std::unique_ptr<ReadGroupCounts> back = emptyCounts(kSmallCycleDim);
  ReadGroupCounts::FlatReader reader(empty);
  back->addFlat(reader, flat.data(), int64_t(flat.size()));
  EXPECT_EQ(countsDiffering(flatOf(*back), flatOf(*none)), 0);
}

// A table takes what it grows by from its memory before it grows: a growth
// refused leaves the table as it was; rows taken over change tables, not
// the memory held; a table gone gives back all it held.
TEST(ReadGroupCounts, MemoryIsTakenBeforeTheTableGrows) {
  LimitedMemory memory(int64_t(sizeof(ReadGroupCounts)) + 200 * kCellBytes);
  {
    std::unique_ptr<ReadGroupCounts> a(new ReadGroupCounts(kCountsContextDims, kCountsCycleDim, &memory));
    EXPECT_EQ(memory.held(), a->bytes());
    for (int32_t i = 501; i <= 650; ++i) ++a->cycle(kEventMismatch, 30, i, 501, 650).observations;
    EXPECT_EQ(memory.held(), a->bytes());
    const int64_t before = a->bytes();
    // Widening the row to 301 cells takes 302 before the old row is freed.
    EXPECT_THROW(a->cycle(kEventMismatch, 30, 350, 350, 499), std::length_error);
    EXPECT_EQ(a->bytes(), before);
    EXPECT_EQ(a->cycleRow(kEventMismatch, 30).span, 150);
    EXPECT_EQ(memory.held(), before);
  }
  EXPECT_EQ(memory.held(), 0);

  LimitedMemory shared(int64_t(1) << 30);
  std::unique_ptr<ReadGroupCounts> a(new ReadGroupCounts(kCountsContextDims, kSmallCycleDim, &shared));
  std::unique_ptr<ReadGroupCounts> b(new ReadGroupCounts(kCountsContextDims, kSmallCycleDim, &shared));
  fillCounts(*a, 11, 80, 120);
  fillCounts(*b, 12, 100, 199);
  a->absorb(std::move(b));
  EXPECT_EQ(shared.held(), a->bytes());
  a.reset();
  EXPECT_EQ(shared.held(), 0);
}

TEST(ReadGroupCounts, AbsorbAddsTablesCountedApart) {
  struct Case {
    const char* what;
    int32_t lowA, highA, lowB, highB;
  };
  const Case cases[] = {
      {"same cycles", 101, 150, 101, 150},
      {"other cycles below", 101, 150, 50, 99},
      {"other cycles above", 50, 99, 101, 150},
      {"overlapping", 80, 120, 100, 199},
      {"inside", 20, 180, 90, 95},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ReadGroupCounts> a = emptyCounts(kSmallCycleDim), b = emptyCounts(kSmallCycleDim);
    fillCounts(*a, 11, c.lowA, c.highA);
    fillCounts(*b, 12, c.lowB, c.highB);
    // A row only b holds is taken over as it is.
    b->cycle(kEventMismatch, 55, 120) = {1, 1};
    const CellCount* taken = b->cycleRow(kEventMismatch, 55).cells;
    std::vector<QCalDataUnit> sum = flatOf(*a);
    const std::vector<QCalDataUnit> fromB = flatOf(*b);
    for (size_t i = 0; i < sum.size(); ++i) {
      sum[i].observations += fromB[i].observations;
      sum[i].errors += fromB[i].errors;
    }
    a->absorb(std::move(b));
    EXPECT_EQ(countsDiffering(flatOf(*a), sum), 0);
    EXPECT_EQ(a->cycleRow(kEventMismatch, 55).cells, taken);
  }
}

// The bytes of the table's cycle rows that have pages of their own, as the
// table counts them: whole pages.
int64_t pagedRowBytes(const ReadGroupCounts& t) {
  int64_t bytes = 0;
  for (int e = 0; e < kEventCount; ++e)
    for (int q = 0; q < kQualSlots; ++q) {
      const ReadGroupCounts::CycleCells row = t.cycleRow(e, q);
      const size_t cells = row.cells ? size_t(row.span) + 1 : 0;
      if (cells && PageAllocator<CellCount>::paged(cells)) bytes += int64_t(pageBytes(cells * sizeof(CellCount)));
    }
  return bytes;
}

// Rows wide enough for pages of their own (reads of many kb), widened the
// ways a run widens them: a first-of-pair read, its mate below it (the
// cells move up), a longer read above; and a row of the invalid cycle alone
// made wide. The counts stay at their cycles, the cells between are zero,
// and the rows hold pages of their own, as many as the table counts, and
// none once it is gone: rows widened by a new block from the heap each left
// the old one resident there, a third more than they held, which no count
// sees. (What the process holds is bench/ReadGroupCountsBench's figure:
// the system's count of resident memory is no test's to pin.)
TEST(ReadGroupCounts, WideRowsKeepTheirCountsAndHoldWhatTheyCount) {
  constexpr int32_t m = 40000, kLength = 20000;
  constexpr int kRows = 60;
  const int64_t before = int64_t(mappedPageBytes());
  std::unique_ptr<ReadGroupCounts> t = emptyCounts(2 * m + 2);
  auto mapped = [before] { return int64_t(mappedPageBytes()) - before; };
  // Every cycle of a read counted, as a run counts the qualities of a read.
  auto countRead = [&t](int event, int q, int32_t low, int32_t high, uint64_t add) {
    for (int32_t i = low; i <= high; ++i) t->cycle(event, q, i, low, high).observations += add;
  };
  for (int q = 0; q < kRows; ++q) countRead(kEventMismatch, q, m + 1, m + kLength, 1);
  EXPECT_EQ(mapped(), pagedRowBytes(*t));
  EXPECT_EQ(mapped(), kRows * int64_t(pageBytes((kLength + 1) * sizeof(CellCount))));
  // The mate's qualities come in another order.
  std::vector<int> order(kRows);
  for (int q = 0; q < kRows; ++q) order[size_t(q)] = q;
  uint32_t x = 5;
  for (int i = kRows - 1; i > 0; --i) {
    x = x * 1103515245u + 12345u;
    std::swap(order[size_t(i)], order[(x >> 8) % uint32_t(i + 1)]);
  }
  for (int q : order) countRead(kEventMismatch, q, m - kLength, m - 1, 2);
  EXPECT_EQ(mapped(), pagedRowBytes(*t));
  EXPECT_EQ(mapped(), kRows * int64_t(pageBytes((2 * kLength + 1) * sizeof(CellCount))));
  for (int q = 0; q < kRows; ++q) countRead(kEventMismatch, q, m + kLength + 1, m + 2 * kLength, 4);

  // A row of the invalid cycle alone made wide; then widened a little
  // below, its cells moving up over their own place.
  t->cycle(kEventInsertion, 45, 2 * m + 1).observations += 3;
  countRead(kEventInsertion, 45, m - kLength, m - 1, 2);
  countRead(kEventInsertion, 45, m - kLength - 100, m - kLength - 1, 8);
  struct Expect {
    int event, q;
    int32_t index;
    uint64_t observations;
  };
  const Expect cells[] = {
      {kEventMismatch, 0, m - kLength, 2},
      {kEventMismatch, 0, m - 1, 2},
      {kEventMismatch, 0, m, 0},
      {kEventMismatch, 59, m + 1, 1},
      {kEventMismatch, 59, m + kLength, 1},
      {kEventMismatch, 59, m + kLength + 1, 4},
      {kEventMismatch, 30, m + 2 * kLength, 4},
      {kEventMismatch, 30, 2 * m + 1, 0},
      {kEventInsertion, 45, 2 * m + 1, 3},
      {kEventInsertion, 45, m - kLength - 100, 8},
      {kEventInsertion, 45, m - kLength - 1, 8},
      {kEventInsertion, 45, m - kLength, 2},
      {kEventInsertion, 45, m - 1, 2},
      {kEventInsertion, 45, m, 0},
  };
  for (const Expect& e : cells) {
    SCOPED_TRACE(::testing::Message() << e.event << " " << e.q << " " << e.index);
    EXPECT_EQ(t->cycleAt(e.event, e.q, e.index).observations, e.observations);
  }
  uint64_t sum = 0;
  for (int q = 0; q < kRows; ++q) {
    const ReadGroupCounts::CycleCells row = t->cycleRow(kEventMismatch, q);
    ASSERT_EQ(row.low, m - kLength);
    ASSERT_EQ(row.span, 3 * kLength + 1);
    for (int32_t i = 0; i < row.span; ++i) sum += row.cells[i].observations;
  }
  EXPECT_EQ(sum, uint64_t(kRows) * kLength * (1 + 2 + 4));
  EXPECT_EQ(mapped(), pagedRowBytes(*t));
  t.reset();
  EXPECT_EQ(mapped(), 0);
}

}  // namespace
