// Read-name sets (in memory and on LMDB) and the read-name filter.

#include "readdata/reads/ReadNameFilter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/BAMRead.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

// Walks one LMDB name set through its life: small adds, a bulk add that outgrows the map, then
// reopening in read mode. The sizes build on one another: 1 after the first adds, 300001 after the
// bulk add, 300002 after "b".
TEST(StringMdbSet, AddsCountsGrowsAndRefusesWritesWhenReadOnly) {
  TempDir dir;
  const std::string path = dir.file("names.db");
  {
    StringMdbSet set(path, "w");
    EXPECT_TRUE(set.add("a"));
    EXPECT_TRUE(set.add("a"));
    // Empty and null names are accepted with a true result but not stored, and adding "a" twice
    // counts once, so four successful calls leave a size of 1.
    EXPECT_TRUE(set.add(""));
    EXPECT_TRUE(set.add(nullptr));
    EXPECT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.contains("a"));
    EXPECT_FALSE(set.contains(""));
    // About 300k names of 40 bytes fill more than the first 10 MiB map; one
    // addAll across the growth keeps the whole list.
    std::vector<std::string> names;
    for (int i = 0; i < 300000; ++i) names.push_back("read-" + std::to_string(i) + std::string(30, 'x'));
    // The pointers refer into names, so names must not change until addAll has returned.
    std::vector<const char*> ptrs;
    for (const std::string& n : names) ptrs.push_back(n.c_str());
    EXPECT_TRUE(set.addAll(ptrs));
    EXPECT_GT(set.mapSize(), 10485760u);
    EXPECT_EQ(set.size(), 300001u);
    EXPECT_TRUE(set.contains(names.front().c_str()));
    EXPECT_TRUE(set.contains(names.back().c_str()));
    EXPECT_TRUE(set.add("b"));
    EXPECT_EQ(set.size(), 300002u);
  }
  // The writing set was closed at the end of the block above, so the read-only one opens a
  // finished database and must still find what the writer added.
  StringMdbSet ro(path, "r");
  EXPECT_EQ(ro.size(), 300002u);
  EXPECT_TRUE(ro.contains("b"));
  // The failure is reported in two places: the exception holds the short text, while the source
  // location goes to stderr, which has to be captured before the call.
  testing::internal::CaptureStderr();
  try {
    ro.add("c");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "mdb failed");
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("src/readdata/reads/ReadNameFilter.cpp:"), std::string::npos);
  // Read mode must not create a database: a path with nothing behind it is an error.
  EXPECT_THROW(StringMdbSet(dir.file("missing.db"), "r"), std::runtime_error);
}

TEST(StringSets, LoadSkipsCommentsAndTrimsBlanks) {
  TempDir dir;
  const std::string list = dir.file("names.txt");
  // Of the seven lines, two are comments and two are blank. That leaves one, two and four, with
  // the blanks around "one" trimmed and the last name counted although no newline follows it.
  testutil::writeFile(list, "# a comment\n  one \t\ntwo\n#three\n\nfour");
  StringHashSet hash;
  StringMdbSet mdb(dir.file("n.db"), "w");
  // Both sets go through the base class pointer, so the in-memory and the LMDB set answer to the
  // same expectations.
  for (StringSetBase* s : std::vector<StringSetBase*>{&hash, &mdb}) {
    ASSERT_TRUE(s->load(list.c_str()));
    EXPECT_EQ(s->size(), 3u);
    for (const char* n : {"one", "two", "four"}) EXPECT_TRUE(s->contains(n)) << n;
    EXPECT_FALSE(s->contains("#three"));
    EXPECT_FALSE(s->load(dir.file("missing").c_str()));
  }
}

// A read named name (input 3, read group rg) as the cache would hand it out.
std::unique_ptr<BAMRead> read(const char* name, const ReadGroupInfo* rg) {
  bam1_t* b = bam_init1();
  // One 4M operation covers the four bases ACGT, which matches the span from 10 to 14 set below.
  uint32_t cigar = bam_cigar_gen(4, kCigarM);
  BamBuildParts p{};
  p.name = name;
  p.nameLen = std::strlen(name);
  p.tid = 0;
  p.pos = 10;
  p.end = 14;
  p.mapq = 60;
  p.nCigar = 1;
  p.cigar = &cigar;
  p.mtid = -1;
  p.mpos = -1;
  p.lQseq = 4;
  p.bases = "ACGT";
  EXPECT_EQ(bam_build(b, p), 0);
  std::unique_ptr<BAMRead> r(new BAMRead(b, rg, false, 3));
  // The record is freed before the read is returned, so the read has to live on its own copy of
  // the data. The read group is kept by pointer and must outlive the read.
  bam_destroy1(b);
  return r;
}

TEST(ReadNameFilter, OptionsAndDecisions) {
  TempDir dir;
  const std::string list = dir.file("names.txt");
  testutil::writeFile(list, "a\n# b\n  c  \n");
  {
    // The block closes the database before the filter opens the same file for the rows below.
    StringMdbSet db(dir.file("d.db"), "w");
    db.add("d");
  }
  ReadGroupInfo rg;
  // A semicolon chains filters and a read has to pass both. With
  // "read_name=a|b;read_name=b|e,exclude=true" the first lets a and b through and the second drops
  // b, leaving a. A bar joins sources within one filter: d.db and the list together name a, c and
  // d, so excluding them keeps b and e.
  struct Case {
    std::string options;
    bool accepted;
    std::string kept;  // of a b c d e
    std::string message;
  } cases[] = {
      {"read_name_file=" + list + ",exclude=true", true, "bde", ""},
      {"read_name_file=" + list + ",include=true", true, "ac", ""},
      {"read_name=a|b", true, "ab", ""},
      {"read_name=a|b;read_name=b|e,exclude=true", true, "a", ""},
      {"read_name_file=" + dir.file("d.db") + "|" + list + ",exclude=TRUE", true, "be", ""},
      {"read_name_file=" + dir.file("none.txt") + ",exclude=true", false, "abcde",
       "ReadNameFilter: Failed to open file " + dir.file("none.txt") + ", No such file or directory"},
      {"read_name_file=" + dir.file("none.db"), false, "abcde", "ReadNameFilter: Failed to open file"},
      {"read_name=", false, "abcde", "ReadNameFilter: Empty read_name param"},
      {"read_name=a,include=yes", false, "a", "ReadNameFilter: Invalid include value yes"},
      {"names=a", false, "abcde", "ReadNameFilter: Unknown option names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ReadNameFilter f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.parse(c.options.c_str()), c.accepted);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!c.message.empty()) {
      EXPECT_NE(err.find("Error: " + c.message), std::string::npos) << err;
    }
    // Rows with rejected options stop here, so their kept column is not compared.
    if (!c.accepted) continue;
    std::string kept;
    for (const char* n : {"a", "b", "c", "d", "e"}) {
      auto r = read(n, &rg);
      // A null result means the read was dropped.
      if (f.filter(r.get())) kept += n;
    }
    EXPECT_EQ(kept, c.kept);
  }
  // mark_dup keeps listed reads, flagged, with their own input and group.
  ReadNameFilter mark;
  ASSERT_TRUE(mark.parse("read_name=a,exclude=true,mark_dup=1"));
  auto a = read("a", &rg);
  // With mark_dup the filter hands back a new read, which the test owns and frees, instead of the
  // one passed in.
  std::unique_ptr<Read> marked(mark.filter(a.get()));
  ASSERT_NE(marked.get(), a.get());
  // 0x400 is the duplicate bit of the SAM flag.
  EXPECT_EQ(marked->flag & 0x400, 0x400);
  EXPECT_EQ(marked->input, 3);
  EXPECT_EQ(marked->readGroup, &rg);
  EXPECT_STREQ(marked->name, "a");
}

}  // namespace
