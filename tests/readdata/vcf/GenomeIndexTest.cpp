/*
 * Checks what the two index kinds share: merging of file chunks, mapping of shard offsets into a
 * joined file, the choice between `Tabix` and `LinearIndex`, and the contig list. The first three
 * tests run tables of inputs and expected results. The last one follows a single index through its
 * life: contigs are declared, per-contig indexes are built with setStart, then add, and handed
 * over, and a repeated contig must be refused without changing what is there.
 */
#include "readdata/vcf/GenomeIndex.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/vcf/LinearIndex.h"
#include "readdata/vcf/Tabix.h"
#include "support/TestUtil.h"

namespace {

using Chunks = std::vector<GenomeIndex::Chunk>;

// The shift sets how near two chunks must be to join. With 0 they must touch or overlap, so 10-20
// joins 20-30 but not 21-30. With 16, equal values of end and next begin after shifting are
// enough: 0x10010 and 0x10020 both give 1, while 0x1ffff gives 1 and 0x20010 gives 2.
TEST(GenomeIndexTest, MergeChunks) {
  struct Case {
    Chunks in;
    unsigned shift;
    Chunks out;
  } cases[] = {
      {{{10, 20}, {0, 5}, {5, 8}, {15, 30}}, 0, {{0, 8}, {10, 30}}},
      {{{100, 200}, {50, 120}, {300, 400}}, 0, {{50, 200}, {300, 400}}},
      {{{10, 20}, {20, 30}}, 0, {{10, 30}}},
      {{{10, 20}, {21, 30}}, 0, {{10, 20}, {21, 30}}},
      {{{0x10005, 0x10010}, {0x10020, 0x20000}}, 16, {{0x10005, 0x20000}}},
      {{{0x10000, 0x20005}, {0x20010, 0x30000}}, 16, {{0x10000, 0x30000}}},
      {{{0x10000, 0x1ffff}, {0x20010, 0x30000}}, 16, {{0x10000, 0x1ffff}, {0x20010, 0x30000}}},
      {{{7, 9}}, 0, {{7, 9}}},
      {{}, 0, {}},
  };
  for (Case& c : cases) {
    mergeChunks(c.in, c.shift);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST(GenomeIndexTest, BlockMapperShiftsOrFollowsTheMap) {
  BlockMap empty;
  // With an empty map the distance is constant: 100 goes to 5000, so 4900 is added and 950 becomes
  // 5850.
  BlockMapper shift(empty, 100, 5000);
  EXPECT_EQ(shift(100), 5000);
  EXPECT_EQ(shift(950), 5850);

  BlockMap map{{0, 5000}, {900, 7000}};
  BlockMapper mapped(map, 0, 1);
  struct Case {
    int64_t in, out;
  } cases[] = {{950, 7050}, {10, 5010}, {899, 5899}, {900, 7000}, {10000, 16100}, {5, 5005}};
  // The inputs jump back and forth, so a lookup must not depend on the one before. 899 still
  // counts from entry 0 (5899), 900 starts the next entry (7000), and 10000 runs on from it: 7000
  // + 9100.
  for (const Case& c : cases) EXPECT_EQ(mapped(c.in), c.out) << c.in;
}

TEST(GenomeIndexTest, KindChoiceByIndexFileAndName) {
  testutil::TempDir dir;
  // The cases share one directory and their files stay, so calls.vcf without an index must come
  // before the case that creates calls.vcf.tbi.
  struct Case {
    std::string name;
    std::vector<std::string> existing;
    bool tabix;
  } cases[] = {
      {"calls.vcf.gz", {}, true},
      {"calls.vcf", {}, false},
      {"calls.vcf", {"calls.vcf.tbi"}, true},
      {"calls2.vcf.gz", {"calls2.vcf.gz.idx"}, false},
      {"calls3.vcf.gz", {"calls3.vcf.gz.idx", "calls3.vcf.gz.tbi"}, false},
      {"dir.gz/calls", {}, false},
      {"calls.gzip", {}, false},
      {"calls.GZ", {}, false},
      {"calls.", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : c.existing) testutil::writeFile(dir.file(e), "");
    auto idx = newGenomeIndex(dir.file(c.name).c_str(), GenomeIndex::Param());
    EXPECT_EQ(dynamic_cast<Tabix*>(idx.get()) != nullptr, c.tabix);
    EXPECT_EQ(dynamic_cast<LinearIndex*>(idx.get()) != nullptr, !c.tabix);
  }
}

TEST(GenomeIndexTest, ContigListAndDuplicateContigRefused) {
  Tabix idx{GenomeIndex::Param()};
  std::string chr1 = "chr1", chr2 = "chr2";
  idx.setContigs({{chr1.c_str(), 0, 100}, {chr2.c_str(), 0, 200}});
  chr1 = "gone";  // the index owns its names
  auto c2 = idx.newContigIndex("chr2");
  c2->setStart(0);
  c2->add(5, 6, 10);
  c2->add(7, 8, 20);
  idx.addContigIndex(std::move(c2));
  auto c3 = idx.newContigIndex("chr3");
  c3->setStart(20);
  c3->add(1, 2, 30);
  idx.addContigIndex(std::move(c3));
  ASSERT_EQ(idx.contigs().size(), 3u);
  EXPECT_STREQ(idx.contigs()[0].name, "chr1");
  EXPECT_EQ(idx.contigs()[1].length, 200u);
  EXPECT_STREQ(idx.contigs()[2].name, "chr3");
  EXPECT_EQ(idx.contigs()[2].length, 0u);
  EXPECT_EQ(idx.total(), 3);
  // A declared contig without records is known by name but has no index to return.
  EXPECT_EQ(idx.getContigIndex("chr1"), nullptr);
  EXPECT_TRUE(idx.hasContig("chr1"));
  EXPECT_NE(idx.getContigIndex("chr2"), nullptr);

  // Records of one contig that are not together: refused, naming the contig,
  // and the index is left as it was.
  auto again = idx.newContigIndex("chr2");
  again->setStart(30);
  again->add(1, 2, 40);
  try {
    idx.addContigIndex(std::move(again));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("GenomeIndex: Contig chr2"), std::string::npos) << e.what();
  }
  EXPECT_EQ(idx.total(), 3);
  EXPECT_EQ(idx.getContigIndex("chr2")->count, 2);

  // `create` carries over the contig list but none of the records.
  auto copy = idx.create();
  ASSERT_EQ(copy->contigs().size(), 3u);
  EXPECT_EQ(copy->getContigIndex("chr2"), nullptr);
  EXPECT_EQ(copy->total(), 0);
}

}  // namespace
