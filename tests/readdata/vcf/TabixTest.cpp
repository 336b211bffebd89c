/*
 * Checks the .tbi index: how records are placed in bins and windows, how bins are compacted,
 * trimmed and appended, and how files are saved and loaded. Generated VCF text is compressed with
 * bgzip, indexed here and queried, and the answers must equal those of the tabix program and of a
 * brute-force scan. Later tests share one on-demand index between threads, damage single fields of
 * a valid file, and check the header written for different file names. The bgzip and tabix
 * programs must be on the path.
 */
#include "readdata/vcf/Tabix.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IndexTestUtil.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/LinearIndex.h"
#include "support/TestUtil.h"

namespace {

using Chunks = std::vector<GenomeIndex::Chunk>;

// The number is the span over which start positions are spread, used for the records and the query
// regions alike. The three sizes differ so that the same number of records lies sparse on chrA and
// dense on chrC.
const std::vector<std::pair<std::string, uint32_t>> kContigs = {
    {"chrA", 3000000}, {"chrB", 900000}, {"chrC", 40000}};

struct Region {
  std::string contig;
  uint32_t begin, end;  // 0-based, half-open
  // tabix expects 1-based regions with an inclusive end, so only the begin moves: bases 0 to 10,
  // half-open, become 1-10.
  std::string text() const { return contig + ":" + std::to_string(begin + 1) + "-" + std::to_string(end); }
};

std::vector<Region> randomRegions(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Region> out;
  for (int i = 0; i < n; ++i) {
    // Contigs take turns. As 3 and 10 share no factor, the long regions, one in ten, reach each
    // contig in turn too.
    const auto& c = kContigs[static_cast<size_t>(i) % kContigs.size()];
    uint32_t b = rng() % c.second;
    uint32_t len = 1 + rng() % (i % 10 == 0 ? 200000 : 3000);
    out.push_back({c.first, b, b + len});
  }
  return out;
}

// Writes text as BGZF with bgzip (the peer), so both indexes see one file.
void bgzipFile(const std::string& text, const std::string& path) {
  // The plain text stays beside the result under its own name, so it cannot be mistaken for the
  // data file.
  testutil::writeFile(path + ".txt", text);
  auto r = testutil::runShell("bgzip -c '" + path + ".txt' > '" + path + "'");
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(TabixTest, BinsChunksAndLinearWindows) {
  // A bin is the smallest one that holds the whole record. 100-200 fits the first 16384-base leaf,
  // 4681, while 16000-16500 crosses base 16384 and moves up to 585. 131000-132000 crosses 131072,
  // which is also a border one level up, and so lands in 73. The second argument of `binOf` is the
  // last base, not the end.
  struct Case {
    uint32_t begin, end, bin;
  } bins[] = {{100, 200, 4681}, {16000, 16500, 585}, {20000, 20100, 4682}, {0, 1u << 29, 0},
              {131000, 132000, 73 + 0}, {1u << 26, (1u << 26) + 10, 4681 + 4096}};
  for (const Case& c : bins) EXPECT_EQ(Tabix::binOf(c.begin, c.end - 1), c.bin) << c.begin;

  Tabix::Index idx("c");
  idx.setStart(0);
  idx.add(100, 101, 10);
  idx.add(200, 201, 20);
  idx.add(300, 20000, 30);  // bin 585
  idx.add(400, 401, 40);    // back to 4681: a new chunk
  EXPECT_EQ(idx.bins.at(4681), (Chunks{{0, 20}, {30, 40}}));
  EXPECT_EQ(idx.bins.at(585), (Chunks{{20, 30}}));
  // Window 1 starts at base 16384. The first record to reach it is the long one from 300 to 20000,
  // which begins at offset 20.
  EXPECT_EQ(idx.linear, (std::vector<int64_t>{0, 20}));

  Tabix::Index late("c");
  late.setStart(1000);
  late.add(100000, 100010, 1100);
  // 100000 / 16384 is 6, so the six empty windows before it are not stored and element 0 of the
  // linear index stands for window 6.
  EXPECT_EQ(late.firstWindow, 6);
  EXPECT_EQ(late.linear, (std::vector<int64_t>{1000}));
  Chunks chunks;
  EXPECT_TRUE(late.query(0, 200000, chunks));
  EXPECT_EQ(chunks, (Chunks{{1000, 1100}}));
  chunks.clear();
  EXPECT_FALSE(late.query(200000, 300000, chunks));

  // Chunks that end before the linear minimum of the region's window are
  // skipped; none left means no records there.
  Tabix::Index skip("c");
  skip.setStart(0);
  skip.add(10, 11, 10);
  skip.add(40000, 40001, 20);
  chunks.clear();
  EXPECT_TRUE(skip.query(39000, 40001, chunks));
  EXPECT_EQ(chunks, (Chunks{{10, 20}}));
  chunks.clear();
  // Base 50000 is in window 3, one past the window of the last record, and no bin over it holds a
  // chunk.
  EXPECT_FALSE(skip.query(50000, 50001, chunks));
}

TEST(TabixTest, CompactTrimAndAppend) {
  Tabix::Index idx("c");
  const int64_t block = 1 << 16;
  idx.bins[4681 + 9] = {{5 * block, 5 * block + 100}};  // its parent does not exist yet
  // Leaves 9 and 10 have the same parent, 586. Their chunks end and begin in block 5, so they
  // become one chunk once they share a bin.
  idx.bins[4681 + 10] = {{5 * block + 200, 7 * block}};
  // This bin spans 0x20000 after the 16-bit shift, above the limit of 0x10000 passed below, which
  // keeps it where it is.
  idx.bins[4681 + 100] = {{0, 0x20000 * block}};
  idx.bins[585 + 12] = {{9 * block, 9 * block + 5}};
  idx.compactBins(0x10000, true);
  // Small bins climb level by level up to bin 0, which is never merged; the
  // wide one stays. Chunks meeting in one block join.
  ASSERT_EQ(idx.bins.size(), 2u);
  EXPECT_EQ(idx.bins.at(4681 + 100), (Chunks{{0, 0x20000 * block}}));
  // Block 7, where the first chunk ends, is not block 9, where the next begins, so these two stay
  // apart.
  EXPECT_EQ(idx.bins.at(0), (Chunks{{5 * block, 7 * block}, {9 * block, 9 * block + 5}}));

  Tabix::Index t("c");
  t.setStart(0);
  for (uint32_t i = 0; i < 10; ++i) t.add(i * 20000, i * 20000 + 1, (i + 1) * 100);
  // Drops the first 3 records and moves the start to 250, inside the bytes of record 2, which span
  // 200 to 300. Windows 0 to 2 held 0, 100 and 200 and are raised to 250, since no smaller offset
  // is valid any more. Window 3 already holds 300 and does not change.
  t.trimFront(3, 250);
  EXPECT_EQ(t.count, 7);
  EXPECT_EQ(t.startOffset, 250);
  EXPECT_EQ(t.linear[0], 250);
  EXPECT_EQ(t.linear[1], 250);
  EXPECT_EQ(t.linear[2], 250);
  EXPECT_EQ(t.linear[3], 300);
  EXPECT_TRUE(t.bins.at(4681).empty());  // its one record is gone: n_chunk 0
  // The bin of record 2 keeps its chunk, cut at the new start from 200-300 to 250-300.
  EXPECT_EQ(t.bins.at(4681 + 2), (Chunks{{250, 300}}));

  // A shard index appended through a block map lands at mapped offsets.
  Tabix::Index shard("c"), merged("c");
  shard.setStart(0);
  shard.add(100, 101, 50);
  shard.add(20000, 20001, 950);
  // The start 4000 does not shift the shard, because a map with entries decides alone where
  // offsets land: 0 becomes 5000.
  merged.setStart(4000);
  merged.add(shard, BlockMap{{0, 5000}, {900, 7000}});
  EXPECT_EQ(merged.count, 2);
  EXPECT_EQ(merged.endOffset, 7050);
  EXPECT_EQ(merged.bins.at(4681), (Chunks{{5000, 5050}}));
  // The second record runs from 50 to 950 and crosses the map entry at 900. Its ends are mapped
  // separately, to 5050 and 7050, so the chunk also covers the gap between the two pieces.
  EXPECT_EQ(merged.bins.at(4682), (Chunks{{5050, 7050}}));
  EXPECT_EQ(merged.linear, (std::vector<int64_t>{5000, 5050}));
}

// Our .tbi of a bgzipped VCF, used by tabix, answers exactly like a tabix
// re-index; with compaction, without it, and when loaded back by us.
TEST(TabixTest, TabixAnswersWithOurIndexEqualItsOwn) {
  testutil::TempDir dir;
  std::vector<indextest::Rec> recs;
  std::string text = indextest::makeVcf(kContigs, 3000, 3, &recs);
  std::string theirs = dir.file("theirs.vcf.gz");
  bgzipFile(text, theirs);
  // Writes theirs.vcf.gz.tbi beside the data, which the reference query and the loader test at the
  // end both use.
  auto r = testutil::run({"tabix", "-p", "vcf", theirs});
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<Region> regions = randomRegions(200, 5);
  std::vector<std::string> args = {"tabix", theirs};
  for (const Region& g : regions) args.push_back(g.text());
  auto expected = testutil::run(args);
  ASSERT_EQ(expected.status, 0) << expected.err;
  size_t bruteLines = 0;
  // Regions may overlap, and tabix prints a record once for each region it matches, so the
  // per-region counts are added up without removing repeats.
  for (const Region& g : regions) bruteLines += indextest::bruteForce(recs, g.contig, g.begin, g.end).size();
  EXPECT_EQ(static_cast<size_t>(std::count(expected.out.begin(), expected.out.end(), '\n')), bruteLines);

  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "compacted");
    std::string ours = dir.file(raw ? "raw.vcf.gz" : "ours.vcf.gz");
    // Each variant gets its own copy of the data, so our index never replaces the reference one.
    bgzipFile(text, ours);
    GenomeIndex::Param param;
    param.raw = raw;
    {
      Tabix idx(param);
      indextest::indexFile(idx, ours);
      ASSERT_TRUE(idx.save(ours.c_str()));
    }
    // Only the data path changes. The regions and their order stay, so the two outputs can be
    // compared byte for byte.
    args[1] = ours;
    auto got = testutil::run(args);
    EXPECT_EQ(got.status, 0);
    // A warning does not change the exit status, so stderr is checked as well.
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, expected.out);
  }

  // Our loader on the peer's .tbi: index query plus scan equals brute force.
  for (bool onDemand : {false, true}) {
    // In the on-demand round a query takes the contig index and releases it again, so the bins are
    // dropped and read back from the file between regions.
    GenomeIndex::Param param;
    param.onDemand = onDemand;
    param.coarse = onDemand;
    Tabix loaded(param);
    ASSERT_TRUE(loaded.load(theirs.c_str()));
    EXPECT_EQ(loaded.header().format, 2);
    ASSERT_EQ(loaded.contigs().size(), 3u);
    EXPECT_STREQ(loaded.contigs()[1].name, "chrB");
    auto in = openBgzfOrPlain(theirs.c_str(), "r");
    for (const Region& g : regions)
      ASSERT_EQ(indextest::queryFile(loaded, in.get(), g.contig, g.begin, g.end),
                indextest::bruteForce(recs, g.contig, g.begin, g.end))
          << g.text();
  }
}

// Index query plus scan equals a brute-force scan for both index kinds on
// plain and BGZF data.
TEST(TabixTest, QueryEquivalencePlainAndBgzf) {
  testutil::TempDir dir;
  std::vector<indextest::Rec> recs;
  std::string text = indextest::makeVcf(kContigs, 2000, 9, &recs);
  std::vector<Region> regions = randomRegions(200, 13);
  struct Case {
    const char* name;
    bool bgzf;
    int kind;  // 0 tabix, 1 linear, 2 interval tree
    bool raw;
  } cases[] = {
      {"tabix-plain.vcf", false, 0, false}, {"tabix-bgzf.vcf.gz", true, 0, false},
      {"tabix-raw.vcf.gz", true, 0, true},  {"linear-bgzf.vcf.gz", true, 1, false},
      {"tree-bgzf.vcf.gz", true, 2, false}, {"tree-plain.vcf", false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    if (c.bgzf)
      bgzipFile(text, path);
    else
      testutil::writeFile(path, text);
    GenomeIndex::Param param;
    param.raw = c.raw;
    // The kind is built explicitly, because `newGenomeIndex` would choose by file name and give
    // tabix-plain.vcf a linear index. Using one function for building and loading keeps the two
    // kinds equal.
    auto make = [&]() -> std::unique_ptr<GenomeIndex> {
      if (c.kind == 0) return std::make_unique<Tabix>(param);
      return std::make_unique<LinearIndex>(param, c.kind == 1 ? LinearIndex::kLinear : LinearIndex::kIntervalTree);
    };
    {
      auto built = make();
      indextest::indexFile(*built, path);
      ASSERT_TRUE(built->save(path.c_str()));
    }
    auto loaded = make();
    ASSERT_TRUE(loaded->load(path.c_str()));
    // Opens both plain and BGZF data, so one query path serves the whole table. Offsets must come
    // from the same sort of handle that `indexFile` used, since BGZF offsets are not byte
    // positions in the text.
    auto in = openBgzfOrPlain(path.c_str(), "r");
    for (const Region& g : regions)
      ASSERT_EQ(indextest::queryFile(*loaded, in.get(), g.contig, g.begin, g.end),
                indextest::bruteForce(recs, g.contig, g.begin, g.end))
          << g.text();
  }
}

TEST(TabixTest, OnDemandReloadsUnderConcurrentQueries) {
  testutil::TempDir dir;
  std::vector<indextest::Rec> recs;
  std::string text = indextest::makeVcf(kContigs, 2000, 21, &recs);
  std::string path = dir.file("d.vcf.gz");
  bgzipFile(text, path);
  {
    Tabix idx{GenomeIndex::Param{}};
    indextest::indexFile(idx, path);
    ASSERT_TRUE(idx.save(path.c_str()));
  }
  GenomeIndex::Param param;
  param.onDemand = true;
  Tabix idx(param);
  ASSERT_TRUE(idx.load(path.c_str()));
  // Taking a contig index loads its bins if needed and counts a holder. Each get has to be paired
  // with a release, and the bins go only with the last one.
  auto* a = static_cast<Tabix::Index*>(idx.getContigIndex("chrA"));
  auto* b = static_cast<Tabix::Index*>(idx.getContigIndex("chrB"));
  EXPECT_EQ(b->firstWindow, 0);
  // A second get while the first is held must return the same object, not load another copy.
  auto* again = static_cast<Tabix::Index*>(idx.getContigIndex("chrA"));
  EXPECT_EQ(a, again);
  idx.releaseContigIndex(a);
  EXPECT_FALSE(a->bins.empty());  // still held once
  idx.releaseContigIndex(again);
  // The pointer is still valid after the last release, since the index owns the object. Only its
  // content is dropped, and a firstWindow of -1 marks it as not loaded.
  EXPECT_TRUE(a->bins.empty());
  EXPECT_EQ(a->firstWindow, -1);
  idx.releaseContigIndex(b);
  EXPECT_EQ(b->refcnt, 0);
  EXPECT_EQ(idx.getContigIndex("chrZ"), nullptr);

  std::vector<Region> regions = randomRegions(120, 17);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  // Threads 0, 2 and 4 walk the even regions and 1, 3 and 5 the odd ones, so several threads ask
  // for the same contigs while others release them.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t]() {
      // Each thread needs its own handle, because a query seeks and then reads on from that
      // position.
      auto in = openBgzfOrPlain(path.c_str(), "r");
      for (int round = 0; round < 3; ++round)
        for (size_t i = static_cast<size_t>(t); i < regions.size(); i += 2) {
          const Region& g = regions[i];
          if (indextest::queryFile(idx, in.get(), g.contig, g.begin, g.end) !=
              indextest::bruteForce(recs, g.contig, g.begin, g.end))
            ++mismatches;
        }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (const auto& c : kContigs) {
    auto* ci = static_cast<Tabix::Index*>(idx.getContigIndex(c.first.c_str()));
    // A fresh get must count exactly one holder. A higher number would mean that a thread kept its
    // hold, a lower one that it released too often.
    EXPECT_EQ(ci->refcnt, 1) << c.first;
    idx.releaseContigIndex(ci);
  }
}

// Writes bytes as a BGZF file.
void writeBgzf(const std::string& path, const std::string& bytes) {
  BGZFHandle out;
  ASSERT_EQ(out.openPath(path.c_str(), "w"), 0);
  ASSERT_EQ(out.write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
  ASSERT_EQ(out.close(), 0);
}

// Returns the decompressed bytes, so that fields of an index can be changed at the offsets of the
// .tbi layout.
std::string readBgzf(const std::string& path) {
  BGZFHandle in;
  EXPECT_EQ(in.openPath(path.c_str(), "r"), 0);
  std::string out;
  char buf[4096];
  int64_t n;
  while ((n = in.read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Overwrites bytes in place and keeps the length, so later fields do not move. The range from at
// to at + sizeof v must already lie inside the string.
template <typename T>
void put(std::string& s, size_t at, T v) {
  std::memcpy(&s[at], &v, sizeof v);
}

TEST(TabixTest, CorruptIndexesFailCleanly) {
  testutil::TempDir dir;
  std::string path = dir.file("d.vcf.gz");
  std::vector<indextest::Rec> recs;
  bgzipFile(indextest::makeVcf(kContigs, 50, 1, &recs), path);
  {
    Tabix idx{GenomeIndex::Param{}};
    indextest::indexFile(idx, path);
    ASSERT_TRUE(idx.save(path.c_str()));
  }
  std::string good = readBgzf(path + ".tbi");
  ASSERT_EQ(good.compare(0, 4, "TBI\1"), 0);
  // The fixed header fills 36 bytes: the magic, then eight 4-byte fields with n_ref at 4 and l_nm
  // at 32. The three names with their NULs take 15 more, so the first contig's bin count sits at
  // 51, followed by the bin number and its chunk count.
  size_t names = 36, firstBins = 36 + 15;  // "chrA\0chrB\0chrC\0"
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    const char* message;
  };
  // The last 8 bytes are an optional trailer, so a file without them must still load.
  std::string noTrailer = good.substr(0, good.size() - 8);
  std::string lnm = good;
  // One less than the 15 bytes of names, which leaves the last name without its NUL.
  put<int32_t>(lnm, 32, 14);
  std::string nref = good;
  put<int32_t>(nref, 4, 4);
  std::string negRef = good;
  put<int32_t>(negRef, 4, -1);
  std::string hugeBins = good;
  put<int32_t>(hugeBins, firstBins, 0x7fffffff);
  std::string hugeChunks = good;
  put<int32_t>(hugeChunks, firstBins + 8, 0x7fffffff);
  std::string dupName = good;
  // Byte 8 of the names is the B of chrB, after the 5 bytes of "chrA" with its NUL and the letters
  // chr.
  dupName[names + 8] = 'A';  // chrA twice
  // Values that no longer describe the data file; the bytes still parse.
  const size_t firstChunk = firstBins + 12;  // n_bin, bin, n_chunk, then begin and end
  uint64_t chunkBegin;
  std::memcpy(&chunkBegin, &good[firstChunk], 8);
  std::string reversed = good;
  // The end is set one below the begin, the smallest step that makes the chunk run backwards.
  put<uint64_t>(reversed, firstChunk + 8, chunkBegin - 1);
  std::string pastEnd = good;
  // The upper bits of an offset give the block's place in the file: 2^50 shifted by 16 is 2^34,
  // far past this small file. The chunk now also ends before it begins, yet the expected message
  // is the one about the file's end.
  put<uint64_t>(pastEnd, firstChunk, uint64_t{1} << 50);
  std::string badBin = good;
  put<uint32_t>(badBin, firstBins + 4, 40000);
  std::string negative = good;
  put<int64_t>(negative, firstChunk, INT64_MIN);
  // A linear index of windows past position 2^29, as an older build wrote
  // for a record there.
  std::string pastReach;
  {
    Tabix idx{GenomeIndex::Param{}};
    indextest::indexFile(idx, path);
    auto* chrA = static_cast<Tabix::Index*>(idx.getContigIndex("chrA"));
    // 2^15 windows of 2^14 bases reach exactly 2^29, so 32769 entries are one too many. The new
    // ones repeat the last offset, which keeps the list from going back and leaves its length as
    // the only thing wrong.
    chrA->linear.resize(size_t{1} << 15 | 1, chrA->linear.back());
    ASSERT_TRUE(idx.save(path.c_str()));
    pastReach = readBgzf(path + ".tbi");
  }
  Case cases[] = {
      {"without trailer", noTrailer, true, ""},
      {"names longer than l_nm", lnm, false, "Failed to load indices from tabix file"},
      {"more names than given", nref, false, "Failed to load indices from tabix file"},
      {"negative n_ref", negRef, false, "Failed to load indices from tabix file"},
      {"huge bin count", hugeBins, false, "file truncated"},
      {"huge chunk count", hugeChunks, false, "file truncated"},
      {"repeated name", dupName, false, "Failed to load indices from tabix file"},
      {"chunk ending before it begins", reversed, false, "ends before it begins (contig chrA)"},
      {"chunk past the data file", pastEnd, false, "lies beyond the end of the data file (contig chrA)"},
      {"negative offset", negative, false, "lies beyond the end of the data file (contig chrA)"},
      {"bin beyond the scheme", badBin, false, "contig chrA has bin 40000, beyond the last bin"},
      {"linear index past 2^29", pastReach, false,
       "the linear index of contig chrA reaches past position 536870912, the last a .tbi index holds"},
      {"bytes after the trailer", good + "xy", false, "bytes follow the end of its contigs' data"},
      {"half a trailer", good.substr(0, good.size() - 3), false, "bytes follow the end of its contigs' data"},
      {"truncated bins", good.substr(0, firstBins + 30), false, "Failed to load indices from tabix file"},
      {"truncated header", good.substr(0, 20), false, "Failed to load header from tabix file"},
      {"not tabix", "XBI\1" + good.substr(4), false, "is not a tabix file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index file is replaced for each case while the data file stays, so the checks against
    // the data's size keep their meaning.
    writeBgzf(path + ".tbi", c.bytes);
    Tabix idx{GenomeIndex::Param{}};
    testing::internal::CaptureStderr();
    bool ok = idx.load(path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }

  // On demand: a contig whose bins are cut off fails at reload, naming it,
  // and can be asked for again.
  writeBgzf(path + ".tbi", good);
  GenomeIndex::Param param;
  param.onDemand = true;
  Tabix idx(param);
  ASSERT_TRUE(idx.load(path.c_str()));
  // The file is cut after the load but before the contig is first used, so the failure must come
  // from reading its bins on request.
  writeBgzf(path + ".tbi", good.substr(0, firstBins + 30));
  // The second round must throw as well. If the first failure left the contig marked as loaded,
  // the call would return an index with missing bins.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      idx.getContigIndex("chrA");
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Failed to reload index for chrA from file"), std::string::npos)
          << e.what();
    }
  }
}

// Other writers keep each contig's span and read counts in the pseudo-bin
// 37450: it is checked and left out, not read as a chunk.
TEST(TabixTest, PseudoBinOfOtherWritersIsNoChunk) {
  Tabix idx{GenomeIndex::Param{}};
  const std::string truth = testutil::dataPath("truth.vcf.gz");
  ASSERT_TRUE(idx.load(truth.c_str()));
  auto* first = static_cast<Tabix::Index*>(idx.getContigIndex("NC_016833.1"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->bins.count(37450), 0u);
  // A loaded index has no record counts for its bins, so here the count is the number of chunks.
  EXPECT_EQ(first->count, 14);  // its 14 leaf bins of one chunk each
  // The data of the contig starts at its first record, not at the count
  // the pseudo-bin holds.
  EXPECT_EQ(first->startOffset, 26083328);
  idx.releaseContigIndex(first);
}

TEST(TabixTest, SavePresetsAndHeader) {
  testutil::TempDir dir;
  // An explicit preset wins over the file name, as calls.bed with gff shows, and is matched
  // without regard to case. Without one the name decides: no suffix means VCF, while an unknown
  // suffix such as .txt gives a header of zeros. The 0x10000 for BED marks 0-based, half-open
  // coordinates.
  struct Case {
    const char* name;
    const char* preset;
    int32_t format, colSeq, colBeg, colEnd, meta;
  } cases[] = {
      {"calls.vcf.gz", "", 2, 1, 2, 2, '#'},
      {"calls.bed", "gff", 0, 1, 4, 5, '#'},
      {"calls.bed.gz", "", 0x10000, 1, 2, 3, '#'},
      {"calls", "", 2, 1, 2, 2, '#'},
      {"calls.sam.gz", "", 1, 3, 4, 4, '@'},
      {"calls.txt.gz", "", 0, 0, 0, 0, 0},
      {"calls.x.gz", "VCF", 2, 1, 2, 2, '#'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenomeIndex::Param param;
    param.preset = c.preset;
    Tabix idx(param);
    auto ci = idx.newContigIndex("chr1");
    ci->setStart(0);
    ci->add(5, 6, 10);
    idx.addContigIndex(std::move(ci));
    std::string path = dir.file(c.name);
    // No data file exists at this path. Saving and loading must both work with the index file
    // alone.
    ASSERT_TRUE(idx.save(path.c_str()));
    Tabix loaded{GenomeIndex::Param{}};
    ASSERT_TRUE(loaded.load(path.c_str()));
    const Tabix::Header& h = loaded.header();
    EXPECT_EQ(h.n_ref, 1);
    // The name block counts the NUL after each name: 4 letters of chr1 and 1.
    EXPECT_EQ(h.l_nm, 5);
    EXPECT_EQ(h.format, c.format);
    EXPECT_EQ(h.col_seq, c.colSeq);
    EXPECT_EQ(h.col_beg, c.colBeg);
    EXPECT_EQ(h.col_end, c.colEnd);
    EXPECT_EQ(h.meta, c.meta);
    EXPECT_EQ(loaded.total(), 1);
  }
  Tabix idx{GenomeIndex::Param{}};
  testing::internal::CaptureStderr();
  // The directory does not exist, so the file cannot be created, and save must report this and
  // return false instead of throwing.
  EXPECT_FALSE(idx.save(dir.file("no/such/dir/x.vcf.gz").c_str()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to create tabix file"), std::string::npos);
}

}  // namespace
