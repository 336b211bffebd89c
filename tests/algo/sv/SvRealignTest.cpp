// Realignment of leftover candidates: the FASTQ the mapper reads, the SAM
// lines it answers with (canned), the records made from the moved
// candidates, and the mapper run itself with small shell programs in place
// of a real mapper.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/sv/SequenceWordPool.h"
#include "algo/sv/SvCandidates.h"
#include "algo/sv/SvMapper.h"
#include "algo/sv/SvRealign.h"
#include "algo/sv/SvVcfRecords.h"
#include "base/FileRefusal.h"

namespace {

using namespace sv;

// A fixed seed gives the same bases on each run, since the C++ standard pins the output of
// mt19937. Different seeds stand for sequences that do not agree with each other.
std::string svRealignRandomBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// The mean mapping quality is mapqSum over support, so the defaults give 600 / 10 = 60. The
// sequences are packed into the given pool, so pass the word pool of the run whose table will hold
// the point.
PointMtStruct svRealignPoint(SequenceWordPool& pool, char side, uint32_t pos, const std::string& alt, const std::string& ref,
                    int support = 10, int mapqSum = 600) {
  PointMtStruct p;
  p.side = side;
  p.position = pos;
  p.end = pos + 1;
  p.support = support;
  p.depth = 2 * support;
  p.mapqSum = mapqSum;
  packSequence(p, alt, ref, pool);
  return p;
}

// A run writing its records into memory.
struct SvRealignMemoryRun {
  // Members are initialised in the order they are declared: buffer and size get their null and
  // zero first, then open_memstream takes their addresses, then output takes the open file.
  // Declaring file above buffer would break this. The stream keeps pointing at these two members,
  // so the object must stay where it was built.
  SvRealignMemoryRun() : file(open_memstream(&buffer, &size)), output("t", "mem", file) { run.output = &output; }
  // The stream is closed before the buffer is freed, because fclose may still write to it. Memory
  // from open_memstream belongs to the caller, hence the free.
  ~SvRealignMemoryRun() {
    fclose(file);
    free(buffer);
  }
  // The buffer pointer and size are only valid after a flush, and later writes may move the
  // memory, so the text is returned as a copy.
  std::string text() {
    fflush(file);
    return std::string(buffer, size);
  }
  char* buffer = nullptr;
  size_t size = 0;
  FILE* file;
  SvOutput output;
  SvDetection run;
};

// Both sequences are 10 bases long and differ, so a test can tell from the FASTQ which of the two
// was written. The base G comes back as REF in the records made from a candidate.
RealignCandidate candidate(const std::string& contig, int first, int second, int offset, int direction) {
  RealignCandidate c;
  c.contig = contig;
  c.firstPosition = first;
  c.secondPosition = second;
  c.offset = offset;
  c.direction = direction;
  c.firstSequence = "ACGTACGTAC";
  c.secondSequence = "TTGGCCAATT";
  c.refBase = 'G';
  return c;
}

// Builds one line with the 11 mandatory SAM columns. The CIGAR is always 10M, so a hit at 1190
// covers 1190 to 1199 and the base after it is 1200, a sum the pair test relies on.
std::string samLine(const std::string& name, int flag, const std::string& contig, int pos, int mapq = 60) {
  std::ostringstream s;
  s << name << '\t' << flag << '\t' << contig << '\t' << pos << '\t' << mapq << "\t10M\t*\t0\t0\tACGTACGTAC\t*\n";
  return s.str();
}

// Only chr1 is declared, while some canned hits lie on chr2 or chr3; the cases below expect such
// hits to be taken by the name in their own line.
const std::string kSvRealignHeader = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100000\n";

// A read name is the code, then the contig (or L and R for the two ends of a pair), then the index
// in the candidate list. The index runs over the whole list, not per contig: chr_un_1 gets 1
// because it is the second entry. Both writers append to the same string, and the quality line
// repeats the bases, which gives it the length FASTQ demands.
TEST(SvRealignTest, FastqNamesAndRecords) {
  std::vector<RealignCandidate> single{candidate("chr2", 1, 2, 0, 1), candidate("chr_un_1", 1, 2, 0, 1)};
  std::vector<RealignCandidate> pair{candidate("chr1", 1, 2, 0, 0)};
  std::string out;
  WriteSingleCandidates(single, out, "IS");
  WritePairedCandidates(pair, out, "ID");
  EXPECT_EQ("@IS_chr2_0\nACGTACGTAC\n+\nACGTACGTAC\n@IS_chr_un_1_1\nACGTACGTAC\n+\nACGTACGTAC\n"
            "@ID_L_0\nACGTACGTAC\n+\nACGTACGTAC\n@ID_R_0\nTTGGCCAATT\n+\nTTGGCCAATT\n",
            out);
  for (const char* code : {"RS", "DS", "IS", "DD", "ID", "FS", "FD"}) EXPECT_GE(RealignCode(code), 0) << code;
  // An unknown code gives -1, so a caller must test for a negative value before using the result
  // as an index.
  EXPECT_EQ(-1, RealignCode("XX"));
}

// Which breakpoints become reads depends on the mean mapping quality and on a support limit that
// is lower for long clips: support 6 is enough for 80 bases but not for 50.
TEST(SvRealignTest, BreakpointReadsNeedMappingQualityAndSupport) {
  SvRealignMemoryRun m;
  const std::string alt50(50, 'A'), alt80(80, 'C'), ref(30, 'G');
  auto& v = m.run.table["chr1"];
  v.push_back(svRealignPoint(m.run.words, 'R', 100, alt50, ref, 10, 50));    // mean MAPQ 5.0: written
  v.push_back(svRealignPoint(m.run.words, 'R', 200, alt50, ref, 100, 499));  // 4.99: not
  v.push_back(svRealignPoint(m.run.words, 'L', 300, alt80, ref, 3, 300));    // support under both limits
  v.push_back(svRealignPoint(m.run.words, 'L', 400, alt80, ref, 6, 600));    // long clip, initial limit
  v.push_back(svRealignPoint(m.run.words, 'L', 500, alt50, ref, 6, 600));    // short clip, support under 8
  std::vector<PointMtStruct*> records;
  // Pointers are taken after the last push_back, since a growing vector moves its elements.
  for (PointMtStruct& p : v) records.push_back(&p);
  std::vector<RealignHit> hits;
  std::string out;
  WriteBreakpointCandidates(records, "chr1", m.run, hits, out, ReadLimits());
  // The names carry 0 and 3, the places in the records list, not a count of the reads written.
  // That index is what leads a hit back to its breakpoint.
  EXPECT_EQ("@RS_chr1_0\n" + alt50 + "\n+\n" + alt50 + "\n@RS_chr1_3\n" + alt80 + "\n+\n" + alt80 + "\n", out);
  // Breakpoints that were passed over get a slot too, which keeps hits parallel to records. Their
  // slots stay without a position and with support 0, as slot 2 shows.
  ASSERT_EQ(5u, hits.size());
  for (const RealignHit& h : hits) EXPECT_EQ(kNoHit, h.position);
  EXPECT_EQ(10, hits[0].support);
  EXPECT_DOUBLE_EQ(5.0, hits[0].meanMapq);
  EXPECT_EQ(0, hits[2].support);
}

// The loader on canned SAM text, one case per row.
TEST(SvRealignTest, LoadsCannedHits) {
  struct Case {
    const char* what;
    std::string sam;
    int result;
    const char* message;  // expected on standard error ("" for none)
    // RS hit of breakpoint 0 of chr1 (at 1000): contig and position.
    const char* rsContig;
    int rsPosition;
    int dsSecond;  // DS candidate 0's second position
    int isFirst;   // IS candidate 0's first position
    uint64_t unknown;
    // The default lets a row leave this column out; just the mapping quality row sets it. There
    // the qualities 4, 0, 0 and 3 make four ambiguous lines, while 255 does not count.
    uint64_t ambiguous = 0;
  };
  // Distances behind the rows: for RS, 1500 and 500 both lie 500 from the breakpoint at 1000, so
  // the earlier line stays. For DS, 3000 is 2000 from the first position, nearer than the 4000 of
  // the candidate. For the five unknown names: chr9 has no list, index 7 is past the single
  // breakpoint, X is neither L nor R, x is no number, and DS candidate 0 lies on chr1, not chr2.
  const Case cases[] = {
      {"header only", kSvRealignHeader, 0, "", "", kNoHit, 5000, 2000, 0},
      {"first hit on another contig stays until one on its own",
       kSvRealignHeader + samLine("RS_chr1_0", 0, "chr2", 7000), 0, "", "chr2", 7000, 5000, 2000, 0},
      {"own contig replaces another; a third contig does not",
       kSvRealignHeader + samLine("RS_chr1_0", 0, "chr2", 7000) + samLine("RS_chr1_0", 0, "chr1", 3000) +
           samLine("RS_chr1_0", 0, "chr3", 900),
       0, "", "chr1", 3000, 5000, 2000, 0},
      {"the nearer own-contig hit wins; a tie keeps the earlier",
       kSvRealignHeader + samLine("RS_chr1_0", 0, "chr1", 3000) + samLine("RS_chr1_0", 16, "chr1", 1500) +
           samLine("RS_chr1_0", 0, "chr1", 500),
       0, "", "chr1", 1500, 5000, 2000, 0},
      {"a nearer DS hit moves the second position; a reverse one does not",
       kSvRealignHeader + samLine("DS_chr1_0", 16, "chr1", 1100) + samLine("DS_chr1_0", 0, "chr1", 3000) +
           samLine("DS_chr1_0", 0, "chr2", 1001),
       0, "", "", kNoHit, 3000, 2000, 0},
      {"IS: a distance above the maximum size is ignored, a nearer one taken",
       kSvRealignHeader + samLine("IS_chr1_0", 0, "chr1", 500000) + samLine("IS_chr1_0", 0, "chr1", 1500), 0, "", "",
       kNoHit, 5000, 1505, 0},
      {"alignments below mapping quality 5 move nothing; 255 (not given) does",
       kSvRealignHeader + samLine("RS_chr1_0", 0, "chr1", 1100, 4) + samLine("RS_chr1_0", 0, "chr1", 1200, 255) +
           samLine("RS_chr1_0", 0, "chr1", 1001, 0) + samLine("DS_chr1_0", 0, "chr1", 3000, 0) +
           samLine("IS_chr1_0", 0, "chr1", 1500, 3),
       0, "", "chr1", 1200, 5000, 2000, 0, 4},
      {"FS and FD lines are read and ignored",
       kSvRealignHeader + samLine("FS_chr1_0", 0, "chr1", 10) + samLine("FD_L_0", 0, "chr1", 10), 0, "", "", kNoHit, 5000,
       2000, 0},
      {"unmapped lines are skipped", kSvRealignHeader + samLine("RS_chr1_0", 4, "chr1", 1010), 0, "", "", kNoHit, 5000, 2000,
       0},
      {"names without a candidate are skipped and counted",
       kSvRealignHeader + samLine("RS_chr9_0", 0, "chr9", 10) + samLine("RS_chr1_7", 0, "chr1", 10) +
           samLine("DD_X_0", 0, "chr1", 10) + samLine("RS_chr1_x", 0, "chr1", 10) +
           samLine("DS_chr2_0", 0, "chr2", 4999),
       0, "", "", kNoHit, 5000, 2000, 5},
      {"an unknown prefix is reported and skipped", kSvRealignHeader + samLine("ZZ_chr1_0", 0, "chr1", 10), 0,
       "Unrecognized SV prefix: ZZ\n", "", kNoHit, 5000, 2000, 0},
      {"a short line stops the reading; earlier hits stay",
       kSvRealignHeader + samLine("RS_chr1_0", 0, "chr1", 1200) + "RS_chr1_0\t0\tchr1\t5\n" +
           samLine("RS_chr1_0", 0, "chr1", 1001),
       -1, "Wrong line from: ", "chr1", 1200, 5000, 2000, 0},
      {"a name without two '_' stops the reading", kSvRealignHeader + samLine("RS_chr1", 0, "chr1", 1001), -1,
       "Wrong Qname: RS chr1\n", "", kNoHit, 5000, 2000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the loader opens it.
    std::ofstream(dir.file("hits.sam")) << c.sam;
    SvRealignMemoryRun m;
    // Makes the IS hit at 500000 too far from its anchor at 1000, while the one at 1500 is within
    // range.
    m.run.maxSvSize = 100000;
    SequenceWordPool& pool = m.run.words;
    m.run.table["chr1"].push_back(svRealignPoint(pool, 'R', 1000, std::string(50, 'A'), std::string(30, 'C')));
    RealignLists lists;
    // The list points into the table, so nothing may be added to that vector of the table from
    // here on.
    lists["chr1"].push_back(&m.run.table["chr1"][0]);
    RealignHits hits;
    // The loader needs one slot for each breakpoint in the list, at the same index; the number at
    // the end of a read name selects both.
    hits["chr1"].resize(1);
    // Index 0 is on chr1 and index 1 on chr2. A name must agree with its candidate in index and
    // contig, so DS_chr2_0 matches neither.
    m.run.delDupSingle.push_back(candidate("chr1", 1000, 5000, 0, 1));
    m.run.delDupSingle.push_back(candidate("chr2", 1000, 5000, 0, 1));
    // Anchored at 1000, its first position at 2000: the hit at 1500 (+5)
    // is nearer.
    m.run.invSingle.push_back(candidate("chr1", 2000, 1000, 5, 1));
    RealignLoadStats stats;
    testing::internal::CaptureStderr();
    int r = LoadRealignedHits(dir.file("hits.sam"), m.run, lists, hits, true, stats);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.result, r);
    // The message is looked for as a part of the output, as more may follow it. A row without a
    // message demands an empty standard error, so an unexpected complaint fails the row.
    if (*c.message) EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    else EXPECT_EQ("", err);
    EXPECT_EQ(c.rsContig, hits["chr1"][0].contig);
    EXPECT_EQ(c.rsPosition, hits["chr1"][0].position);
    EXPECT_EQ(c.dsSecond, m.run.delDupSingle[0].secondPosition);
    EXPECT_EQ(c.isFirst, m.run.invSingle[0].firstPosition);
    EXPECT_EQ(c.unknown, stats.unknown);
    EXPECT_EQ(c.ambiguous, stats.ambiguous);
  }
}

// A contig name with '_' and a reverse RS hit (taken in strict mode, not
// otherwise); a pair candidate whose right read lacks left hits of its own.
TEST(SvRealignTest, UnderscoreContigsStrandsAndPairs) {
  // One directory serves both passes, because opening the file for writing empties it first.
  testutil::TempDir dir;
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    SvRealignMemoryRun m;
    // In RS_chr_un_1_0 the contig itself holds underscores, so the name has to be cut at its first
    // and its last underscore: RS, chr_un_1 and 0.
    m.run.table["chr_un_1"].push_back(svRealignPoint(m.run.words, 'R', 1000, std::string(50, 'A'), std::string(30, 'C')));
    RealignLists lists;
    lists["chr_un_1"].push_back(&m.run.table["chr_un_1"][0]);
    RealignHits hits;
    hits["chr_un_1"].resize(1);
    m.run.delDupPair.push_back(candidate("chr1", 1000, 1300, 0, 1));
    m.run.delDupPair.push_back(candidate("chr1", 7000, 7300, 0, 1));
    // The last line is a right read of pair 1 without a left one before it. Were the left hit of
    // pair 0 still in use, pair 1 would move to 1200 and 1260.
    std::ofstream(dir.file("p.sam")) << kSvRealignHeader + samLine("RS_chr_un_1_0", 16, "chr_un_1", 1500) +
                                            samLine("DD_L_0", 0, "chr1", 1190) + samLine("DD_R_0", 0, "chr1", 1250) +
                                            samLine("DD_R_1", 0, "chr1", 1260);
    RealignLoadStats stats;
    EXPECT_EQ(0, LoadRealignedHits(dir.file("p.sam"), m.run, lists, hits, strict, stats));
    EXPECT_EQ(strict ? 1500 : kNoHit, hits["chr_un_1"][0].position);
    EXPECT_EQ(strict, hits["chr_un_1"][0].reverse);
    // Pair 0: left end 1190 + 10 bases, right end 1250.
    EXPECT_EQ(1200, m.run.delDupPair[0].firstPosition);
    EXPECT_EQ(1250, m.run.delDupPair[0].secondPosition);
    // Pair 1 had no left hit: pair 0's left hit is not used for it.
    EXPECT_EQ(7000, m.run.delDupPair[1].firstPosition);
    EXPECT_EQ(7300, m.run.delDupPair[1].secondPosition);
  }
}

TEST(SvRealignTest, BreakpointHitRecords) {
  SvRealignMemoryRun m;
  // These limits apply to the size of an event on one contig; the duplication of size 0 at 2000
  // falls under the minimum.
  m.run.minSvSize = 150;
  m.run.maxSvSize = 1000000;
  SequenceWordPool& pool = m.run.words;
  auto& v = m.run.table["chr1"];
  // Distinct texts, each alt starting with T and each ref starting and
  // ending with C.
  std::vector<std::string> alt, ref;
  // The seeds run from 1 to 12 without a repeat, and 21 to 24 are used further down, so no two
  // texts are drawn from the same sequence. The fixed end bases show in the expected lines where
  // REF came from: T in the DEL and INV lines, C in the breakend lines.
  for (unsigned i = 0; i < 6; ++i) {
    alt.push_back("T" + svRealignRandomBases(39, 2 * i + 1));
    ref.push_back("C" + svRealignRandomBases(28, 2 * i + 2) + "C");
  }
  v.push_back(svRealignPoint(pool, 'R', 1000, alt[0], ref[0]));  // hit at 5000 on chr1: DEL
  v.push_back(svRealignPoint(pool, 'R', 2000, alt[1], ref[1]));  // hit at 2000: adjacent ends, DUP of size 0, dropped
  v.push_back(svRealignPoint(pool, 'R', 3000, alt[2], ref[2]));  // hit on chr2, fusion: breakend pair
  v.push_back(svRealignPoint(pool, 'L', 4000, alt[3], ref[3]));  // hit on chr2 reverse, fusion: breakend pair
  v.push_back(svRealignPoint(pool, 'R', 6000, alt[4], ref[4]));  // no hit: stays live
  v.push_back(svRealignPoint(pool, 'R', 8000, alt[5], ref[5]));  // reverse hit on chr1 ending at 9039: INV
  // The first one's junction seen again (its partner): taken, not written.
  v.push_back(svRealignPoint(pool, 'R', 1001, alt[0], ref[0]));
  // The first event again from texts that do not agree with its own (hit
  // at 5004: DEL 1003-5003): taken, not written; the inversion again 11
  // bases off at one end: a record of its own.
  v.push_back(svRealignPoint(pool, 'R', 1003, "T" + svRealignRandomBases(39, 21), "C" + svRealignRandomBases(28, 22) + "C"));
  v.push_back(svRealignPoint(pool, 'R', 8011, "T" + svRealignRandomBases(39, 23), "C" + svRealignRandomBases(28, 24) + "C"));
  RealignLists lists;
  // Must follow the last push_back into the table, because the list holds addresses of its
  // elements.
  for (PointMtStruct& p : v) lists["chr1"].push_back(&p);
  RealignHits hits;
  std::vector<RealignHit>& h = hits["chr1"];
  // Nine slots for nine breakpoints. Slot 4 is never set below, so it keeps its initial state,
  // which means no hit.
  h.resize(9);
  // The end is the last base covered: 40 clipped bases placed at 9000 end at 9039. The reverse
  // hits need it, as the inversion takes that end as its second position.
  auto set = [](RealignHit& e, const char* contig, int pos, bool reverse) {
    e.contig = contig;
    e.position = pos;
    e.end = pos + 39;
    e.reverse = reverse;
  };
  set(h[0], "chr1", 5000, false);
  set(h[1], "chr1", 2000, false);
  set(h[2], "chr2", 800, false);
  set(h[3], "chr2", 900, true);
  set(h[5], "chr1", 9000, true);
  set(h[6], "chr1", 5001, false);
  set(h[7], "chr1", 5004, false);
  set(h[8], "chr1", 9000, true);
  for (bool fusion : {false, true}) {
    SCOPED_TRACE(fusion ? "fusion" : "no fusion");
    SvRealignMemoryRun out;
    // Each pass writes to a fresh buffer, so the line counts below cover one pass only.
    m.run.output = out.run.output;
    m.run.svCounter = 0;
    // Junctions kept from the first pass would make the second take every event as already seen,
    // and breakpoints left inactive would stand as used. Both are reset along with the counter.
    m.run.junctions.clear();
    for (PointMtStruct& p : v) p.active = true;
    ResolveBreakpointHits(m.run, lists, hits, fusion, nullptr);
    std::string text = out.text();
    EXPECT_NE(std::string::npos, text.find("chr1\t1000\t.\tT\t<DEL>\t100\tPASS\t")) << text;
    // With the breakpoint at 1000 and the hit at 5000, the last deleted base is 4999. SVLEN is
    // 4999 - 1000 + 1 = 4000 and END is 4999 + 1 = 5000.
    EXPECT_NE(std::string::npos, text.find("SVLEN=4000;SOMATIC;CIEND=-100,100;END=5000\t")) << text;
    EXPECT_EQ(std::string::npos, text.find("<DUP>")) << text;
    // The inversion runs from 7999 to 9039, so SVLEN is 1040 + 1 = 1041 and END is 9040.
    EXPECT_NE(std::string::npos, text.find("chr1\t7999\t.\tT\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;"
                                           "SVLEN=1041;SOMATIC;CIEND=-100,100;END=9040\t"))
        << text;
    if (fusion) {
      // R side, forward hit: chr2 continues right of 800.
      EXPECT_NE(std::string::npos, text.find("chr1\t2999\t.\tC\tC[chr2:800[\t100\tPASS\tSVTYPE=BND")) << text;
      EXPECT_NE(std::string::npos, text.find("chr2\t800\t.\tN\t]chr1:2999]N\t")) << text;
      // L side, reverse hit: chr2 joins from its left end, read leftwards.
      EXPECT_NE(std::string::npos, text.find("chr1\t4000\t.\tC\t[chr2:900[C\t")) << text;
      EXPECT_NE(std::string::npos, text.find("chr2\t900\t.\tN\t[chr1:4000[N\t")) << text;
      // The deletion, the two inversions and the two breakend pairs: a pair counts once although
      // it writes two lines.
      EXPECT_EQ(5, m.run.svCounter);
    } else {
      EXPECT_EQ(std::string::npos, text.find("BND")) << text;
      EXPECT_EQ(3, m.run.svCounter);
    }
    // Three single lines, plus two lines for each of the two breakend pairs when fusions are asked
    // for.
    EXPECT_EQ(fusion ? 7 : 3, std::count(text.begin(), text.end(), '\n')) << text;
    EXPECT_NE(std::string::npos, text.find("chr1\t8010\t.\tT\t<INV>\t")) << text;
    // Every breakpoint with a hit is consumed, with its junction kept.
    EXPECT_EQ(8u, m.run.junctions.size());
    for (size_t i : {0, 1, 2, 3, 5, 6, 7, 8}) EXPECT_FALSE(v[i].active) << i;
    EXPECT_TRUE(v[4].active);
    // On the R side the reference part comes before the clipped part.
    EXPECT_EQ(ref[0] + alt[0], m.run.junctions[0].text);
  }
}

// Of the two inversions, the one from 1000 to 1100 is below the minimum size of 150 and gives no
// line; the other has its positions in falling order and is written from the lower one.
TEST(SvRealignTest, CandidateRecords) {
  SvRealignMemoryRun m;
  m.run.minSvSize = 150;
  m.run.maxSvSize = 100000;
  std::vector<RealignCandidate> inv{candidate("chr1", 5000, 1000, 0, 1), candidate("chr1", 1000, 1100, 0, 1)};
  // Direction 1 swaps: c = 1300 > d = 1000 is a deletion from 1000 to 1300.
  std::vector<RealignCandidate> dd{candidate("chr1", 1000, 1300, 0, 1), candidate("chr1", 1300, 1000, 0, 1)};
  PrintInversionHits(m.run, inv, kSvTypeInv);
  PrintDelDupHits(m.run, dd);
  std::string text = m.text();
  EXPECT_NE(std::string::npos, text.find("chr1\t1000\t.\tG\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;"
                                         "SVLEN=4001;"))
      << text;
  EXPECT_NE(std::string::npos, text.find("chr1\t1000\t.\tG\t<DEL>\t")) << text;
  // From 1000 to 1300 both ends count, so SVLEN is 300 + 1 = 301 and END is 1301.
  EXPECT_NE(std::string::npos, text.find("SVTYPE=DEL;SVLEN=301;SOMATIC;CIEND=-100,100;END=1301")) << text;
  EXPECT_NE(std::string::npos, text.find("<DUP>")) << text;
  // One inversion, one deletion and one duplication; the inversion that was too small does not
  // advance the counter.
  EXPECT_EQ(3, m.run.svCounter);
}

// A coverage pair gives the ratio of its second value to its first. A right hit is weighed with
// the left hit stored for the same contig and direction, and the candidate changes only when its
// own ratio, its position and the sum of both ratios all pass.
TEST(SvRealignTest, UpdateFromHitTakesTheLowerCombinedRatio) {
  RealignCandidate c = candidate("chr1", 100, 900, 0, 0);
  c.coverageRatio[1] = 0.9f;
  CoveredHits slots;
  // The index 1 is the direction, which the candidate takes over when the pair is accepted.
  slots["chr1"][1] = {{10.0f, 2.0f}, 1000};  // ratio 0.2
  float best = 1.0f;
  UpdateCandidateFromHit(c, slots, best, {10.0f, 9.5f}, 2000, 1, "chr1");  // 0.95: not below 0.9
  EXPECT_EQ(100, c.firstPosition);
  UpdateCandidateFromHit(c, slots, best, {10.0f, 3.0f}, 500, 1, "chr1");  // before the left hit
  EXPECT_EQ(100, c.firstPosition);
  UpdateCandidateFromHit(c, slots, best, {10.0f, 3.0f}, 2000, 1, "chr1");  // 0.2 + 0.3 < 1
  EXPECT_EQ(1000, c.firstPosition);
  EXPECT_EQ(2000, c.secondPosition);
  EXPECT_EQ(1, c.direction);
  // The best sum is passed by reference and lowered to 0.2 + 0.3 = 0.5, so a later pair has to
  // beat it.
  EXPECT_FLOAT_EQ(0.5f, best);
  EXPECT_EQ((std::vector<float>{10.0f, 3.0f}), c.coverage[1]);
}

// Words are split at blanks and quotes are taken off, but nothing is expanded: $HOME and * stay as
// typed. Quoted and bare pieces that touch form one word, and inside double quotes a backslash
// protects a quote or another backslash.
TEST(SvMapperTest, SplitsCommandWordsWithoutExpansion) {
  struct Case {
    const char* command;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"bwa mem", {"bwa", "mem"}},
      {"  a\tb  ", {"a", "b"}},
      {"sh -c 'bwa mem \"$0\" - | cat'", {"sh", "-c", "bwa mem \"$0\" - | cat"}},
      {"\"my mapper\" x\"y z\"w", {"my mapper", "xy zw"}},
      {"a \"q\\\"b\\\\\" $HOME *", {"a", "q\"b\\", "$HOME", "*"}},
      {"a ''", {"a", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.words, SplitCommandWords(c.command, "_SVCall")) << c.command;
  // An empty word is allowed as an argument but not as the program itself, which is why '' alone
  // is refused while a '' passes.
  for (const char* bad : {"", "   ", "a 'b", "a \"b", "''"}) {
    try {
      SplitCommandWords(bad, "_SVCall");
      // Reached only when no exception came, which would mean the bad command was accepted.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("_SVCall: Invalid sv_map_cmd value")) << e.what();
    }
  }
}

// A mapper's file the limit on open files (ulimit -n) keeps closed is the
// system's refusal, as every other file of the run: not a mapper that
// failed, after which the run would go on without realignment, nor hits
// read as none.
TEST(SvMapperTest, AFileTheLimitOnFilesKeepsClosedIsThatRefusal) {
  testutil::TempDir dir;
  // Both files are made before the limit applies, so they exist and can be read, and the limit
  // alone stands in the way.
  std::ofstream(dir.file("in.fq")) << "@RS_chr1_0\nACGT\n+\nACGT\n";
  std::ofstream(dir.file("hits.sam")) << "";
  const MapperFiles files{dir.file("in.fq"), dir.file("out.sam"), dir.file("out.err")};
  // The function runs with no files allowed, and its return value comes back as the status. Each
  // refusal sets its own bit, and only if the exception names the expected path, so 3 means both
  // were reported properly.
  const int status = testutil::statusUnderFileLimit(0, [&] {
    int refused = 0;
    try {
      RunMapper({"cat"}, dir.file("ref.fa"), files);
    } catch (const FileRefused& e) {
      refused |= e.path() == files.input ? 1 : 0;
    }
    try {
      SvDetection run;
      RealignLists lists;
      RealignHits hits;
      RealignLoadStats stats;
      LoadRealignedHits(dir.file("hits.sam"), run, lists, hits, true, stats);
    } catch (const FileRefused& e) {
      refused |= e.path() == dir.file("hits.sam") ? 2 : 0;
    }
    return refused;
  });
  EXPECT_EQ(status, 3) << "1: the mapper's input refused, 2: its hits";
}

TEST(SvMapperTest, FailuresAreReportedWithTheirReason) {
  testutil::TempDir dir;
  std::ofstream(dir.file("in.fq")) << "@RS_chr1_0\nACGT\n+\nACGT\n";
  MapperFiles files{dir.file("in.fq"), dir.file("out.sam"), dir.file("out.err")};
  struct Case {
    std::vector<std::string> words;
    const char* reason;
  };
  // The reference is added as a last argument, which these scripts do not read. The lines on
  // standard error are joined with a bar in the reason, and a mapper that exits with 0 still fails
  // if its output is empty.
  const Case cases[] = {
      {{"sh", "-c", "echo first >&2; echo 'last words' >&2; exit 1"}, "failed: exit status 1; its standard error "
                                                                      "ends: first | last words"},
      {{dir.file("no such mapper")}, "failed: cannot start"},
      {{"sh", "-c", "kill -9 $$"}, "failed: killed by signal 9"},
      {{"true"}, "failed: wrote no output"},
  };
  for (const Case& c : cases) {
    MapperRun r = RunMapper(c.words, dir.file("ref.fa"), files);
    EXPECT_FALSE(r.ok) << c.reason;
    EXPECT_NE(std::string::npos, r.error.find(c.reason)) << r.error;
    // The message names the program too, so a user can see which command failed.
    EXPECT_NE(std::string::npos, r.error.find(c.words[0])) << r.error;
  }
  // A mapper that answers: standard input in, standard output out, the
  // reference as its last argument, taken literally.
  const std::string ref = dir.file("a b'c;touch pwned");
  MapperRun r = RunMapper({"sh", "-c", "cat; printf '%s\\n' \"$0\""}, ref, files);
  EXPECT_TRUE(r.ok) << r.error;
  std::ifstream sam(files.output);
  std::stringstream got;
  got << sam.rdbuf();
  EXPECT_EQ("@RS_chr1_0\nACGT\n+\nACGT\n" + ref + "\n", got.str());
  struct stat st;
  // The file must be missing both from the working directory and from the temporary one.
  EXPECT_NE(0, stat("pwned", &st));
  EXPECT_NE(0, stat(dir.file("pwned").c_str(), &st));
}

}  // namespace
