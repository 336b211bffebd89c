// Read-pair windows and the clustering stage on a small BAM and mate file
// made in the test: a translocation junction between c1 and c2 whose two
// breakpoints are seeds, discordant pairs across it, a read with an
// unmapped mate, and a mate on a contig the run does not number.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/sv/SequenceWordPool.h"
#include "algo/sv/SvCandidates.h"
#include "algo/sv/SvCluster.h"
#include "base/coop.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFCache.h"

namespace {

using namespace sv;

std::string bases(size_t n, uint32_t seed) {
  std::string s(n, 'A');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = "ACGT"[(seed >> 16) & 3];
  }
  return s;
}

const uint32_t kC1Length = 2500000;

class PairWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    c1 = bases(2000, 7);
    c2 = bases(8000, 11);
    // Reads: the name, flag, contig, 0-based start, the mate's contig and
    // 0-based start, read group.
    struct R {
      const char* name;
      int flag;
      const char* contig;
      int start;
      const char* mate;
      int mateStart;
      const char* group;
    } reads[] = {
        {"r4", 97, "c1", 700, "c3", 100, "t"},  // mate on a contig the run does not number
        {"r1", 97, "c1", 800, "c2", 5100, "t"},
        {"r2", 97, "c1", 850, "c2", 5150, "t"},
        {"r3", 97, "c1", 900, "c2", 5200, "n"},
        {"u1", 73, "c1", 950, "=", 950, "n"},  // mate unmapped
    };
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(kC1Length) +
                      "\n@SQ\tSN:c2\tLN:20000\n@SQ\tSN:c3\tLN:20000\n@RG\tID:t\tSM:TUMOR\n@RG\tID:n\tSM:NORMAL\n";
    std::string mates = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=" + std::to_string(kC1Length) +
                        ">\n##contig=<ID=c2,length=20000>\n##contig=<ID=c3,length=20000>\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const R& r : reads) {
      sam += std::string(r.name) + "\t" + std::to_string(r.flag) + "\t" + r.contig + "\t" +
             std::to_string(r.start + 1) + "\t60\t100M\t" + r.mate + "\t" + std::to_string(r.mateStart + 1) +
             "\t0\t*\t*\tRG:Z:" + r.group + "\n";
      if (r.flag & 0x8) continue;
      // The mate's line, at this read's position.
      mates += std::string("c1\t") + std::to_string(r.start + 1) + "\t" + r.name + "\t*\t*\t145\t*\tAR=0;TN=" +
               (r.group[0] == 't' ? "1" : "0") + ";OR=0;aprrname=" + r.mate +
               ";aprpos=" + std::to_string(r.mateStart) + ";aprmapq=60;aprend=" + std::to_string(r.mateStart + 100) +
               "\n";
    }
    testutil::writeFile(dir.file("in.sam"), sam);
    testutil::writeFile(dir.file("mates.vcf"), mates);
    ASSERT_EQ(0, testutil::runShell("cd " + dir.path() +
                                    " && samtools view -b -o in.bam in.sam && samtools index in.bam"
                                    " && bgzip mates.vcf && tabix -p vcf mates.vcf.gz")
                     .status);
    bam = openAlignmentFile(dir.file("in.bam"), nullptr, true);
    cache.reset(new ReadCache({bam.get()}, nullptr));
    tumourId = cache->header().sampleIndex.at("TUMOR");
    mateReader.reset(new VCFCache(dir.file("mates.vcf.gz").c_str(), GenomeIndex::Param(), VCFCache::kTabularRecords));

    // The junction c1[..1000) + c2[5000..): P on c1 (clipped on its right),
    // Q on c2 (clipped on its left), and Q2 near Q that joins nothing.
    table["c1"].push_back(point('R', 1001, c2.substr(5000, 30), c1.substr(960, 40)));
    table["c2"].push_back(point('L', 5001, c1.substr(970, 30), c2.substr(5000, 40)));
    table["c2"].push_back(point('L', 5011, bases(30, 99), bases(40, 98)));
    contigs = {{"c1", 0, kC1Length}, {"c2", 0, 20000}};
    numbers = {{"c1", 0}, {"c2", 1}};
  }

  PointMtStruct point(char side, uint32_t pos, const std::string& alt, const std::string& ref) {
    PointMtStruct p;
    p.side = side;
    p.position = pos;
    p.support = 10;
    p.depth = 30;
    p.mapqSum = 600;
    packSequence(p, alt, ref, words);
    return p;
  }

  testutil::TempDir dir;
  std::string c1, c2;
  std::unique_ptr<BAMHandle> bam;
  std::unique_ptr<ReadCache> cache;
  std::unique_ptr<VCFCache> mateReader;
  int tumourId = -1;
  SequenceWordPool words;
  BreakpointTable table;
  std::vector<Contig> contigs;
  std::map<std::string, int> numbers;
};

TEST_F(PairWindow, ReadsBringSeedsTogether) {
  std::vector<const PointMtStruct*> seeds;
  SeedMaps maps;
  BuildSeeds(table, numbers, 2, 20, seeds, maps);
  ASSERT_EQ(3u, seeds.size());
  // A read-pair window of P's: reads in [400, 1020), mates in [4979, 5500)
  // on c2.
  BNDIndex known;
  known.contigB = 1;
  ReadPairIntervals intervals;
  intervals.slots[0][1][0][400].push_back({1020, 4979, 5500, &known});
  std::vector<PMUGroup> groups;

  ReadPairContext cx;
  cx.contigs = &contigs;
  cx.contigNumbers = &numbers;
  cx.intervals = &intervals;
  cx.largestSpan = 620;
  cx.seedMaps = &maps;
  cx.groups = &groups;
  cx.minSeedLength = 40;
  cx.tumourSampleId = tumourId;
  cx.readMask = TNsv::kDefaultDropMask;
  cx.seeds = &seeds;
  cx.k = 20;

  ReadPairWindowState state;
  std::unique_ptr<ReadCache> reads = cache->clone(nullptr);
  reads->setContig("c1");
  mateReader->setContig("c1");
  // A window without mate lines stops before looking at its reads.
  ProcessReadPairWindow(*mateReader, reads.get(), 10000, 11000, 0, 1000000, 0, cx, state);
  EXPECT_FALSE(state.rpProcessed);

  ProcessReadPairWindow(*mateReader, reads.get(), 0, 1000, 0, 1000000, 0, cx, state);
  EXPECT_TRUE(state.rpProcessed);
  // r1 and r2 (tumour) and r3 (normal) join P and Q; the matcher ran once
  // for P-Q and once for P-Q2, which failed and is not tried again.
  ASSERT_EQ(1u, state.breakends.count(0));
  ASSERT_EQ(1u, state.breakends[0].count(1));
  const BNDIndex& made = *state.breakends[0][1];
  EXPECT_EQ(2u, made.counts[2]);
  EXPECT_EQ(1u, made.counts[3]);
  EXPECT_EQ(seeds[0], made.a);
  EXPECT_EQ(seeds[1], made.b);
  EXPECT_EQ(2u, state.matcherCalls);
  EXPECT_EQ(1u, state.tried[0].count(2));
  // The read-pair window counted the same three reads; r4, whose mate lies
  // on c3, counted nowhere.
  EXPECT_EQ(2u, known.counts[2]);
  EXPECT_EQ(1u, known.counts[3]);
  // The normal read with an unmapped mate counts for the 'R' seed it
  // reaches.
  ASSERT_EQ(1u, state.clusters[1].count(0));
  EXPECT_EQ(0u, state.clusters[1][0].counts[0]);
  EXPECT_EQ(1u, state.clusters[1][0].counts[2]);
  EXPECT_TRUE(state.clusters[0].empty());
}

// The whole stage, inline and on pools of 1 and 3 threads: the same records,
// and progress lines for three chunks of c1 and one of c2. The clones of
// the read cache end with each call, while the pool lives on.
TEST_F(PairWindow, ClusterPairsSameOnEveryPool) {
  std::string first;
  for (int threads : {0, 1, 3}) {
    SCOPED_TRACE(threads);
    BreakpointTable run = table;
    std::vector<PMUGroup> groups;
    QualScore score;
    CalledTally tally;
    int insertions = 0;
    FILE* file = tmpfile();
    SvOutput output("test", "unsorted", file);
    BreakendRecords records;
    records.contigs = &contigs;
    records.groups = &groups;
    records.score = &score;
    records.tally = &tally;
    records.output = &output;
    records.insertions = &insertions;
    ConnectedBreakends connected;
    InsertionPairs pairs;
    ReadPairIntervals intervals;
    ClusterSettings settings;
    settings.tumourSampleId = tumourId;
    TNsv::OncoSVAlgoParam evidence;
    settings.evidence = &evidence;
    std::unique_ptr<thread_coop> pool;
    if (threads) {
      pool.reset(new thread_coop);
      pool->start(threads);
    }
    testing::internal::CaptureStderr();
    ClusterPairs(pool.get(), *mateReader, cache.get(), contigs, run, numbers, connected, pairs, intervals, 0, records,
                 settings);
    std::string err = testing::internal::GetCapturedStderr();
    if (pool) {
      pool->leave();
      pool->join();
    }
    output.close();
    rewind(file);
    std::string text;
    char buf[4096];
    while (fgets(buf, sizeof buf, file)) text += buf;
    fclose(file);
    // The translocation, written by the second breakend pass.
    EXPECT_NE(std::string::npos, text.find("c1\t1000\t")) << text;
    EXPECT_NE(std::string::npos, text.find("c2\t5001\t")) << text;
    if (threads == 0) first = text;
    else EXPECT_EQ(first, text);
    // 2,520,000 bases: inline 1 Mb, 2 Mb, 2.5 Mb and then c2; on a pool
    // the chunks end in any order.
    std::vector<int> shares = {39, 79, 99, 100};
    if (threads) shares = {100};
    for (int p : shares)
      EXPECT_NE(std::string::npos, err.find("TNsv 3rd stage: progress " + std::to_string(p) + "%")) << err;
  }
}

// A mate file that breaks in the middle of a chunk (a line with too few
// columns past the junction's reads): the error reaches the caller after
// every chunk has ended, and what the broken chunk had made is released.
TEST_F(PairWindow, ChunkErrorReachesTheCaller) {
  std::string mates;
  {
    auto r = testutil::runShell("zcat " + dir.file("mates.vcf.gz"));
    ASSERT_EQ(0, r.status);
    mates = r.out + "c1\t5001\tbad\t*\t*\t145\t*\n";
  }
  testutil::writeFile(dir.file("bad.vcf"), mates);
  ASSERT_EQ(0, testutil::runShell("cd " + dir.path() + " && bgzip bad.vcf && tabix -p vcf bad.vcf.gz").status);
  VCFCache broken(dir.file("bad.vcf.gz").c_str(), GenomeIndex::Param(), VCFCache::kTabularRecords);
  for (int threads : {0, 3}) {
    SCOPED_TRACE(threads);
    BreakpointTable run = table;
    std::vector<PMUGroup> groups;
    QualScore score;
    CalledTally tally;
    FILE* file = tmpfile();
    SvOutput output("test", "unsorted", file);
    BreakendRecords records;
    records.contigs = &contigs;
    records.groups = &groups;
    records.score = &score;
    records.tally = &tally;
    records.output = &output;
    ConnectedBreakends connected;
    InsertionPairs pairs;
    ReadPairIntervals intervals;
    ClusterSettings settings;
    settings.tumourSampleId = tumourId;
    std::unique_ptr<thread_coop> pool;
    if (threads) {
      pool.reset(new thread_coop);
      pool->start(threads);
    }
    testing::internal::CaptureStderr();
    EXPECT_THROW(ClusterPairs(pool.get(), broken, cache.get(), contigs, run, numbers, connected, pairs, intervals, 0,
                              records, settings),
                 std::runtime_error);
    testing::internal::GetCapturedStderr();
    if (pool) {
      pool->leave();
      pool->join();
    }
    output.close();
    fclose(file);
  }
}

// Mate lines without TN or AR, or with numbers that do not parse, are never
// used (never read as 0): the run counts them and names the file once.
TEST_F(PairWindow, MalformedMateLinesCountedOnce) {
  std::string mates = testutil::runShell("zcat " + dir.file("mates.vcf.gz")).out;
  mates += "c1\t3001\tm1\t*\t*\t145\t*\tAR=0;aprrname=c2;aprpos=10;aprmapq=60;aprend=110\n"
           "c1\t3002\tm2\t*\t*\t145\t*\tTN=1;aprrname=c2;aprpos=10;aprmapq=60;aprend=110\n"
           "c1\t3003\tm3\t*\t*\t145\t*\tAR=0;TN=1;aprrname=c2;aprpos=1x;aprmapq=60;aprend=110\n"
           "c1\t1500001\tm4\t*\t*\t145\t*\tAR=0;aprrname=c2;aprpos=10;aprmapq=60;aprend=110\n";
  testutil::writeFile(dir.file("odd.vcf"), mates);
  ASSERT_EQ(0, testutil::runShell("cd " + dir.path() + " && bgzip odd.vcf && tabix -p vcf odd.vcf.gz").status);
  VCFCache odd(dir.file("odd.vcf.gz").c_str(), GenomeIndex::Param(), VCFCache::kTabularRecords);
  for (int threads : {0, 3}) {
    SCOPED_TRACE(threads);
    BreakpointTable run = table;
    std::vector<PMUGroup> groups;
    QualScore score;
    CalledTally tally;
    FILE* file = tmpfile();
    SvOutput output("test", "unsorted", file);
    BreakendRecords records;
    records.contigs = &contigs;
    records.groups = &groups;
    records.score = &score;
    records.tally = &tally;
    records.output = &output;
    ConnectedBreakends connected;
    InsertionPairs pairs;
    ReadPairIntervals intervals;
    ClusterSettings settings;
    settings.tumourSampleId = tumourId;
    std::unique_ptr<thread_coop> pool;
    if (threads) {
      pool.reset(new thread_coop);
      pool->start(threads);
    }
    testing::internal::CaptureStderr();
    ClusterPairs(pool.get(), odd, cache.get(), contigs, run, numbers, connected, pairs, intervals, 0, records,
                 settings);
    std::string err = testing::internal::GetCapturedStderr();
    if (pool) {
      pool->leave();
      pool->join();
    }
    output.close();
    fclose(file);
    const std::string warning = "Warning: " + dir.file("odd.vcf.gz") + ": 4 mate-file lines";
    size_t at = err.find(warning);
    EXPECT_NE(std::string::npos, at) << err;
    EXPECT_EQ(std::string::npos, err.find("Warning", at + 1)) << err;
  }
}

}  // namespace
