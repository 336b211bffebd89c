#include "readdata/reads/ReadCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "readdata/reads/AlignmentBlock.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/reference/Contig.h"
#include "readdata/reads/MapQualFilter.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/reads/ReadFilter.h"
#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

constexpr uint32_t kContigLen = 200000;

struct Rec {
  std::string name;
  int32_t tid, pos;
  uint32_t len;  // reference length; 0: no CIGAR
  uint8_t mapq;
};

bam1_t* build(const Rec& r) {
  bam1_t* b = bam_init1();
  uint32_t cigar = bam_cigar_gen(r.len, kCigarM);
  uint32_t readLen = r.len ? r.len : 10;
  std::string bases(readLen, 'C');
  const uint8_t aux[] = {'R', 'G', 'Z', 'r', '1', 0};
  BamBuildParts p{};
  p.name = r.name.c_str();
  p.nameLen = r.name.size();
  p.flag = r.tid < 0 ? kBamFUnmap : 0;
  p.tid = r.tid;
  p.pos = r.pos;
  p.end = r.tid < 0 ? 0 : r.pos + static_cast<int32_t>(r.len ? r.len : 1);
  p.mapq = r.mapq;
  p.nCigar = r.len ? 1 : 0;
  p.cigar = &cigar;
  p.mtid = -1;
  p.mpos = -1;
  p.lQseq = static_cast<int32_t>(readLen);
  p.bases = bases.c_str();
  p.lAux = sizeof aux;
  p.aux = aux;
  EXPECT_EQ(bam_build(b, p), 0);
  return b;
}

// Writes recs (sorted) into an indexed BAM with one contig "c1".
void writeBam(const std::string& path, const std::vector<Rec>& recs) {
  bam_header_t h{};
  char name[] = "c1";
  char* names[] = {name};
  uint32_t lens[] = {kContigLen};
  std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:200000\n@RG\tID:r1\tSM:s\n";
  h.n_targets = 1;
  h.target_name = names;
  h.target_len = lens;
  h.text = &text[0];
  h.l_text = static_cast<uint32_t>(text.size());
  BamWriter w(path, {}, 1);
  w.open(nullptr, &h, true, true);
  for (const Rec& r : recs) {
    bam1_t* b = build(r);
    w.write(b);
    bam_destroy1(b);
  }
  w.close();
}

std::vector<Rec> randomRecs(std::mt19937& rng, int n, int unplaced) {
  std::vector<Rec> recs;
  for (int i = 0; i < n; ++i) {
    Rec r{"r" + std::to_string(i), 0, static_cast<int32_t>(rng() % (kContigLen - 500)), 0,
          static_cast<uint8_t>(rng() % 60)};
    r.len = rng() % 10 == 0 ? 0 : 1 + rng() % 400;
    recs.push_back(r);
  }
  std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.pos < b.pos; });
  for (int i = 0; i < unplaced; ++i) recs.push_back({"u" + std::to_string(i), -1, -1, 0, 60});
  return recs;
}

struct Inputs {
  std::vector<std::unique_ptr<BAMHandle>> handles;
  std::vector<BAMHandle*> raw;
};

void openInputs(const std::vector<std::string>& paths, Inputs& in) {
  for (const std::string& p : paths) {
    in.handles.push_back(openAlignmentFile(p, nullptr, true));
    in.raw.push_back(in.handles.back().get());
  }
}

TEST(ReadCache, RandomWindowsMatchBruteForce) {
  for (int nInputs : {1, 3}) {
    SCOPED_TRACE(nInputs);
    TempDir dir;
    std::mt19937 rng(static_cast<unsigned>(17 + nInputs));
    std::vector<Rec> all = randomRecs(rng, 4000, 250);
    std::vector<std::vector<Rec>> parts(static_cast<size_t>(nInputs));
    for (const Rec& r : all) parts[rng() % static_cast<unsigned>(nInputs)].push_back(r);
    std::vector<std::string> paths;
    for (int i = 0; i < nInputs; ++i) {
      paths.push_back(dir.file("in" + std::to_string(i) + ".bam"));
      writeBam(paths.back(), parts[static_cast<size_t>(i)]);
    }
    Inputs in;
    openInputs(paths, in);
    ReadCache shared(in.raw, nullptr);
    std::unique_ptr<ReadFilter> mq = createReadFilter("MapQualFilter,min_map_qual=5");
    shared.setFilters({mq.get()});
    std::unique_ptr<ReadCache> cache = shared.clone(nullptr);
    const Contig* c = cache->setContig("c1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->length, kContigLen);
    EXPECT_EQ(cache->setContig("c1"), c);

    uint32_t pos = 0;
    int rounds = 0;
    while (pos < kContigLen && rounds < 400) {
      ++rounds;
      uint32_t len = 1 + rng() % 3000;
      uint32_t end = std::min(kContigLen, pos + len);
      cache->fill(pos, end);
      // The whole window, then parts of it going forward, one going back,
      // and after a fill that only loads further (the walk's starting point
      // is kept between queries).
      std::vector<std::pair<uint32_t, uint32_t>> queries = {{pos, end}};
      for (int q = 0; q < 5; ++q) {
        const uint32_t b = pos + static_cast<uint32_t>(rng() % (end - pos));
        queries.emplace_back(b, std::min(end, b + 1 + static_cast<uint32_t>(rng() % 700)));
      }
      std::sort(queries.begin() + 1, queries.end());
      queries.emplace_back(pos + (end - pos) / 3, end);
      // Streams of forward queries taken in turns, as an engine interleaves
      // its scan ahead with the windows of the regions behind it: more
      // streams than the cache keeps starting points for.
      const int streams = 1 + static_cast<int>(rng() % 4);
      std::vector<uint32_t> at(static_cast<size_t>(streams));
      for (uint32_t& a : at) a = pos + static_cast<uint32_t>(rng() % (end - pos));
      for (int q = 0; q < 12; ++q) {
        uint32_t& a = at[static_cast<size_t>(q % streams)];
        const uint32_t b = std::min(end - 1, a);
        queries.emplace_back(b, std::min(end, b + 1 + static_cast<uint32_t>(rng() % 400)));
        a = b + static_cast<uint32_t>(rng() % 300);
      }
      const uint32_t further = std::min(kContigLen, end + static_cast<uint32_t>(rng() % 1500));
      queries.emplace_back(pos, 0);  // marks the fill below
      queries.emplace_back(end > 200 ? end - 200 : 0, further);
      for (const auto& query : queries) {
        if (query.second == 0) {
          cache->fill(pos, further);
          continue;
        }
        const uint32_t qb = query.first, qe = query.second;
        std::vector<Read*> got;
        cache->getReads(qb, qe, 0, got);
        std::vector<std::string> names, expect;
        Locus last = 0;
        for (Read* r : got) {
          names.push_back(r->name);
          EXPECT_GE(r->start, last);
          last = r->start;
        }
        for (const Rec& r : all) {
          if (r.tid < 0 || r.mapq < 5) continue;
          uint32_t e = static_cast<uint32_t>(r.pos) + (r.len ? r.len : 1);
          if (static_cast<uint32_t>(r.pos) < qe && e > qb && e > pos) expect.push_back(r.name);
        }
        std::sort(names.begin(), names.end());
        std::sort(expect.begin(), expect.end());
        ASSERT_EQ(names, expect) << "window " << pos << "-" << end << ", query " << qb << "-" << qe;
      }
      pos += rng() % 4 == 0 ? 10000 + rng() % 20000 : rng() % 2000;
    }
    EXPECT_EQ(cache->setContig("NO_COOR"), nullptr);
    EXPECT_EQ(cache->tid(), -1);
    int total = 0, n;
    while ((n = cache->fillUnplaced(100)) > 0) {
      EXPECT_LE(n, 100);
      std::vector<Read*> batch;
      EXPECT_EQ(cache->getAllReads(0, batch), n);
      total += n;
    }
    EXPECT_EQ(total, 250);
    EXPECT_GT(cache->loadedCount(), 0u);
    EXPECT_EQ(shared.indexedRecordCount(), static_cast<int64_t>(all.size()));
  }
}

TEST(ReadCache, WindowMoves) {
  TempDir dir;
  std::vector<Rec> recs;
  for (int i = 0; i < 3000; ++i)
    recs.push_back({"r" + std::to_string(i), 0, i * 10, i % 50 == 0 ? 0u : 100u, 60});
  writeBam(dir.file("a.bam"), recs);
  Inputs in;
  openInputs({dir.file("a.bam")}, in);
  ReadCache shared(in.raw, nullptr);
  std::unique_ptr<ReadCache> cache = shared.clone(nullptr);
  cache->setContig("c1");
  cache->fill(1000, 2000);
  EXPECT_EQ(cache->filledEnd(), 2000u);
  EXPECT_EQ(cache->cachedCount(), 110u);  // r91 .. r199 and r100 of length 0
  cache->fill(1500, 1800);  // nothing to load; what ends by 1500 is freed
  EXPECT_EQ(cache->windowStart(), 1500u);
  EXPECT_EQ(cache->cachedCount(), 59u);  // r141 .. r199
  std::vector<Read*> got;
  EXPECT_EQ(cache->getReads(100, 1500, 0, got), 0);  // ends at the window start
  // A read from 1410 to 1510 is still served at 1500; one ending at 1500 is
  // evicted.
  cache->getReads(1500, 1501, 0, got);
  ASSERT_FALSE(got.empty());
  EXPECT_STREQ(got.front()->name, "r141");
  cache->fill(5000, 6000);  // continues from 2000 and skips what ends before 5000
  got.clear();
  cache->getReads(5000, 6000, 0, got);
  EXPECT_STREQ(got.front()->name, "r491");
  cache->fill(500, 0);  // backwards: cleared, nothing loaded
  EXPECT_EQ(cache->cachedCount(), 0u);
  EXPECT_EQ(cache->filledEnd(), 0u);
  EXPECT_EQ(cache->windowStart(), 500u);
  // A read without reference length covers its start.
  cache->fill(29000, 29001);
  got.clear();
  cache->getReads(29000, 29001, 0, got);
  ASSERT_FALSE(got.empty());
  EXPECT_STREQ(got.back()->name, "r2900");
}

// Many short windows over reads further apart than the windows, as a run
// over a long list of short intervals makes: each window gets its reads,
// and each record of the file is read about once, not again for each window
// of a stretch. Reads that cross a 16 KiB or 128 KiB edge sit in bins above
// the leaves, whose chunks the index gives for windows far from them.
TEST(ReadCache, ShortWindowsOverSparseReadsReadEachRecordOnce) {
  TempDir dir;
  std::vector<Rec> recs;
  for (int32_t pos = 0; pos < static_cast<int32_t>(kContigLen) - 200; pos += 2000)
    recs.push_back({"r" + std::to_string(pos), 0, pos, 100, 60});
  for (int32_t edge : {16384, 65536, 131072, 180224}) recs.push_back({"x" + std::to_string(edge), 0, edge - 60, 150, 60});
  // Blocks of reads between the two in the first 128 KiB bin, so that its
  // chunks lie apart.
  for (int32_t pos = 40001; pos < 64000; pos += 10) recs.push_back({"d" + std::to_string(pos), 0, pos, 100, 60});
  std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.pos < b.pos; });
  writeBam(dir.file("s.bam"), recs);
  struct Case {
    uint32_t first, step, width;
  } cases[] = {
      {0, 1526, 100},      // closer than the reads: most windows empty
      {0, 700, 700},       // touching windows
      {0, 333, 50},        //
      {0, 12207, 100},     // past what a fill reads on over, within the index's 16 KiB
      {0, 48828, 100},     // each one an index query
      {32600, 1450, 100},  // the first window's chunks end with a read far on
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.first) + "+" + std::to_string(k.step) + "/" + std::to_string(k.width));
    Inputs in;
    openInputs({dir.file("s.bam")}, in);
    // The driver's own cache reads through the inputs, whose counts it keeps.
    ReadCache cache(in.raw, nullptr);
    ASSERT_NE(cache.setContig("c1"), nullptr);
    int64_t windows = 0;
    for (uint32_t pos = k.first; pos + k.width <= kContigLen; pos += k.step, ++windows) {
      const uint32_t end = pos + k.width;
      cache.fill(pos, end);
      std::vector<Read*> got;
      cache.getReads(pos, end, 0, got);
      std::vector<std::string> names, expect;
      for (Read* r : got) names.push_back(r->name);
      for (const Rec& r : recs)
        if (static_cast<uint32_t>(r.pos) < end && static_cast<uint32_t>(r.pos) + r.len > pos) expect.push_back(r.name);
      ASSERT_EQ(names, expect) << "window " << pos << "-" << end;
    }
    // Besides each record once, a window may read the one after its last.
    EXPECT_LE(in.handles[0]->stats().records, static_cast<int64_t>(recs.size()) + windows);
  }
}

}  // namespace

namespace {

// Per-base depth from the MATCH blocks of the cached reads, walked window by
// window as the driver does, equals samtools depth over the whole contig.
TEST(ReadCache, DepthFromMatchBlocksMatchesSamtools) {
  const std::string path = testutil::dataPath("sample.bam");
  Inputs in;
  openInputs({path}, in);
  ReadCache shared(in.raw, nullptr);
  std::unique_ptr<ReadCache> cache = shared.clone(nullptr);
  const char* contig = "NC_016834.1";
  const Contig* c = cache->setContig(contig);
  ASSERT_NE(c, nullptr);
  std::vector<int> depth(c->length, 0);
  const uint32_t step = 1000;
  std::vector<Read*> reads;
  for (uint32_t pos = 0; pos < c->length; pos += step) {
    const uint32_t end = std::min(c->length, pos + step);
    cache->fill(pos, end);
    reads.clear();
    cache->getReads(pos, end, kBamFUnmap, reads);
    for (Read* r : reads) {
      AlignmentBlock blk;
      initAlignmentBlocks(*r, blk, pos, end, BLOCK_MATCH);
      while (nextAlignmentBlock(*r, blk))
        for (uint32_t p = blk.refBegin; p < blk.refEnd; ++p) ++depth[p];
    }
  }
  std::string ours;
  for (uint32_t p = 0; p < c->length; ++p)
    ours += std::string(contig) + "\t" + std::to_string(p + 1) + "\t" + std::to_string(depth[p]) + "\n";
  testutil::CommandResult r =
      testutil::runShell("samtools depth -a -Q 0 -q 0 -G UNMAP -r " + std::string(contig) + " " + path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ours, r.out);
}

}  // namespace
