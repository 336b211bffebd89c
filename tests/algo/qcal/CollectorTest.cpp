#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/Covariates.h"

namespace {

TEST(Collector, ReadGroupKeysAndAliases) {
  struct Group {
    const char* id;
    const char* pu;
    const char* pl;
  };
  const Group groups[] = {
      {"a", "FC.1", "ILLUMINA"},  // shares its platform unit with b
      {"b", "FC.1", "ILLUMINA"},
      {"c", "FC.2", "PACBIO"},    // keyed by its plain ID despite the PU
      {"d", nullptr, "illumina"}, // lower case is found; no PU: keyed by ID
      {"e", "FC.3", "SOLID"},     // unsupported
      {"f", "FC.4", nullptr},
  };
  AlignQualBase c;
  testing::internal::CaptureStderr();
  for (const Group& g : groups) c.getRGId(g.id, g.pu, g.pl);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Warning: Unsupported platform: SOLID, no recalibration will be performed. \n");

  struct Expect {
    const char* key;
    int platform;
    std::vector<std::string> names;
  };
  const Expect expected[] = {
      {"PUFC.1", 0, {"a", "b"}}, {"c", 2, {"c"}}, {"RGd", 0, {"d"}}, {"PUFC.3", -1, {"e"}}, {"PUFC.4", -1, {"f"}},
  };
  ASSERT_EQ(c.slots().size(), 5u);
  for (size_t id = 0; id < 5; ++id) {
    SCOPED_TRACE(expected[id].key);
    EXPECT_EQ(c.slots()[id].key, expected[id].key);
    EXPECT_EQ(c.slots()[id].platform, expected[id].platform);
    EXPECT_EQ(c.namesOf(int(id)), expected[id].names);
    EXPECT_FALSE(c.table(int(id)));
  }
  const AlignQualBase& lookup = c;
  EXPECT_EQ(lookup.getRGId("b", "FC.1", "ILLUMINA"), 0);
  EXPECT_EQ(lookup.getRGId("c", "FC.2", "PACBIO"), 1);
  EXPECT_EQ(lookup.getRGId("d", nullptr, "illumina"), 2);
  EXPECT_EQ(lookup.getRGId("x", "FC.9", "ILLUMINA"), -1);

  // An engine copy has the ids, keys and aliases but no table.
  std::unique_ptr<AlignQualBase> engine = AlignQualBase::copyForEngine(c);
  ASSERT_EQ(engine->slots().size(), 5u);
  EXPECT_EQ(engine->slots()[1].key, "c");
  EXPECT_EQ(engine->namesOf(0), (std::vector<std::string>{"a", "b"}));
}

TEST(Collector, PlatformSearch) {
  struct Case {
    const char* text;
    int index;
  };
  const Case cases[] = {{"Illumina HiSeq", 0}, {"ls454", 5}, {"COMPLETE_GENOMICS", 3}, {"IonTorrent", 6},
                        {"solid", 1},          {"nanopore", -1}, {nullptr, -1}};
  for (const Case& c : cases) EXPECT_EQ(platformIndexOf(c.text), c.index) << (c.text ? c.text : "null");
}

TEST(Collector, LayoutAndMerge) {
  AlignQualBase algo;
  EXPECT_EQ(algo.cellsPerId(), 296667);
  EXPECT_EQ(algo.geometry().contextCellsMismatch, 1598);
  EXPECT_EQ(algo.geometry().contextCellsIndel, 6110);
  algo.getRGId("a", "P1", "ILLUMINA");
  algo.getRGId("b", "P2", "ILLUMINA");
  std::unique_ptr<AlignQualBase> e1 = AlignQualBase::copyForEngine(algo);
  std::unique_ptr<AlignQualBase> e2 = AlignQualBase::copyForEngine(algo);
  e1->tableOrCreate(0)->quality(kEventMismatch, 5) = {3, 7};
  e2->tableOrCreate(0)->quality(kEventMismatch, 5) = {4, 9};
  e2->tableOrCreate(1)->context(kEventDeletion, 9, 1) = {1, 1};
  ReadGroupCounts* moved = e1->table(0);
  algo.merge(*e1);
  EXPECT_EQ(algo.table(0), moved);  // taken over whole
  EXPECT_FALSE(e1->table(0));
  algo.merge(*e2);
  EXPECT_EQ(algo.table(0)->quality(kEventMismatch, 5).observations, 7u);
  EXPECT_EQ(algo.table(0)->quality(kEventMismatch, 5).errors, 16);
  EXPECT_EQ(algo.table(1)->contextAt(kEventDeletion, 9, 1).observations, 1u);
  EXPECT_FALSE(e2->table(0));
  EXPECT_FALSE(e2->table(1));
}

std::vector<int32_t> cyclesOf(const std::string& bases, int platform, bool second, bool reverse, bool indel = false,
                              int32_t maxCycle = 500) {
  const std::vector<int32_t> rows = makeCycleRows(maxCycle, -maxCycle, maxCycle, 2 * maxCycle + 1);
  const CycleIndexing ix{-maxCycle, maxCycle, 2 * maxCycle + 1, maxCycle, rows.data()};
  std::vector<int32_t> m(bases.size()), d(bases.size());
  computeCycles(bases.data(), int(bases.size()), platform, second, reverse, ix, m.data(), d.data());
  return indel ? d : m;
}

TEST(Collector, Cycles) {
  const std::string read151(151, 'A');
  std::vector<int32_t> c = cyclesOf(read151, 0, false, false);
  EXPECT_EQ(c.front(), 501);  // cycle 1
  EXPECT_EQ(c.back(), 651);   // cycle 151
  for (int i = 0; i < 151; ++i) ASSERT_EQ(c[size_t(i)], 501 + i);
  c = cyclesOf(read151, 0, true, true);  // reverse mate, second of pair
  EXPECT_EQ(c.front(), 349);              // cycle -151
  EXPECT_EQ(c.back(), 499);               // cycle -1
  for (int i = 0; i < 151; ++i) ASSERT_EQ(c[size_t(i)], 349 + i);
  c = cyclesOf(read151, 0, false, false, true);
  for (int i = 0; i < 151; ++i) ASSERT_EQ(c[size_t(i)], i < 4 || i >= 147 ? 1001 : 501 + i) << i;
  EXPECT_EQ(cyclesOf("ACGTACGT", 0, false, false, true), std::vector<int32_t>(8, 1001));

  try {
    cyclesOf(std::string(501, 'A'), 0, false, false);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Error: cycle 501 exceeding the maximum allowed: 500, please use the --cycle_val_max argument to "
                 "increase the maximum allowed value, which will increase the memory consumption");
  }
  EXPECT_THROW(cyclesOf("ACGT", 4, false, false), std::invalid_argument);
  EXPECT_THROW(cyclesOf("ACGT", 10, false, false), std::invalid_argument);

  // Flow platform (454): flows T, A, C, G; each flow is one cycle.
  //   TTACGG N A  -> flows T A C G all in cycle 1, N takes cycle 2, A in 2
  //   GATC       -> G in 1, A in 2, T and C in 3
  auto rel = [](std::vector<int32_t> v) {
    for (int32_t& x : v) x -= 500;
    return v;
  };
  EXPECT_EQ(rel(cyclesOf("TTACGGNA", 5, false, false)), (std::vector<int32_t>{1, 1, 1, 1, 1, 1, 2, 2}));
  EXPECT_EQ(rel(cyclesOf("GATC", 5, false, false)), (std::vector<int32_t>{1, 2, 3, 3}));
  // Reverse: sequenced from the last base (CTAG read backwards in storage).
  EXPECT_EQ(rel(cyclesOf("CTAG", 5, false, true)), (std::vector<int32_t>{3, 3, 2, 1}));
  EXPECT_EQ(rel(cyclesOf("GATC", 5, true, false)), (std::vector<int32_t>{-1, -2, -3, -3}));
  // Flow reads may be longer than the maximum cycle value: outside cycles
  // get the invalid index.
  // TGTGT: cycles 1 1 2 2 3; with maximum 2, cycle 3 is out (index 2*2+1).
  EXPECT_EQ(cyclesOf("TGTGT", 9, false, false, false, 2), (std::vector<int32_t>{3, 3, 4, 4, 5}));
}

std::vector<int32_t> contextsOf(const std::string& bases, int k, bool reverse, int start = 0, int kept = -1) {
  std::vector<int32_t> out(bases.size());
  computeContexts(int(bases.size()), k, out.data(), bases.data(), start, kept < 0 ? int(bases.size()) : kept,
                  reverse);
  return out;
}

TEST(Collector, Contexts) {
  EXPECT_EQ(contextsOf("ACGT", 2, false), (std::vector<int32_t>{16, 4, 9, 14}));
  EXPECT_EQ(contextsOf("ACGT", 2, true), (std::vector<int32_t>{14, 9, 4, 16}));
  EXPECT_EQ(contextText(4, 2), "AC");
  EXPECT_EQ(contextText(14, 2), "GT");
  // An N invalidates every window over it: k positions.
  EXPECT_EQ(contextsOf("ACNGTA", 2, false), (std::vector<int32_t>{16, 4, 16, 16, 14, 3}));
  EXPECT_EQ(contextsOf("ACNGTA", 3, false), (std::vector<int32_t>{64, 64, 64, 64, 64, 2 + 3 * 4 + 0 * 16}));
  // Only the kept bases (the low-quality tails cut off) have contexts.
  EXPECT_EQ(contextsOf("ACGTAC", 2, false, 1, 3), (std::vector<int32_t>{16, 16, 9, 14, 16, 16}));
  EXPECT_EQ(contextsOf("ACGT", 2, false, 0, 1), (std::vector<int32_t>(4, 16)));
}

}  // namespace
