// Read-pair evidence pieces on hand-made reads, mate lines and maps: which
// reads count as the first read of a usable pair, which keys and windows a
// read reaches, which counter a pair adds to, how two unmapped-mate clusters
// join into an insertion, the near-call passes, seeds, chunks and windows.

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/sv/SequenceWordPool.h"
#include "algo/sv/SvBreakends.h"
#include "algo/sv/SvCandidates.h"
#include "algo/sv/SvCluster.h"
#include "algo/sv/SvReadPairs.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFEvent.h"

namespace {

using namespace sv;

// Mate-file lines parsed the way the window does it; the texts stay alive
// with the object.
struct Lines {
  // Parsing works on a NUL-terminated copy of the text. Buffers and events sit behind unique_ptr,
  // so they keep their addresses when the vectors grow, and the string_view keys of map stay valid
  // as long as this object lives. The result of ParseMateLine is not looked at: a malformed line
  // enters map as well, which leaves it to FindMateEvidence to turn it down.
  void add(const std::string& text) {
    texts.emplace_back(new std::vector<char>(text.begin(), text.end()));
    texts.back()->push_back(0);
    events.emplace_back(new VCFEvent);
    // ASSERT_EQ returns from add alone. After a parse failure the calling test goes on without
    // this line, though it is already marked as failed.
    ASSERT_EQ(0, events.back()->parse(texts.back()->data())) << text;
    MateLine line;
    ParseMateLine(*events.back(), line);
    map[std::string_view(events.back()->id())].push_back(line);
  }
  std::vector<std::unique_ptr<std::vector<char>>> texts;
  std::vector<std::unique_ptr<VCFEvent>> events;
  MateLines map;
};

// Builds the eight tab-separated columns of a VCF line, with the read name as ID, the mate's SAM
// flag as QUAL and the keys as INFO. pos1 counts from 1, so a read whose start is 1000 needs 1001
// here.
std::string mateLine(const std::string& contig, uint32_t pos1, const std::string& name, int flag,
                     const std::string& info) {
  return contig + "\t" + std::to_string(pos1) + "\t" + name + "\t*\t*\t" + std::to_string(flag) + "\t*\t" + info;
}

// The first row has every key; each later row drops or spoils one needed value. OR is not among
// those: FindMateEvidence below accepts lines without it.
TEST(SvReadPairsTest, MateLineKeys) {
  struct Case {
    const char* info;
    const char* qual;
    bool wellFormed;
  } cases[] = {
      {"AR=0;TN=1;OR=1;aprrname=c1;aprpos=5000;aprmapq=60;aprend=5150", "97", true},
      {"TN=1;aprrname=c1;aprpos=5000;aprmapq=60;aprend=5150", "97", false},    // no AR
      {"AR=0;aprrname=c1;aprpos=5000;aprmapq=60;aprend=5150", "97", false},    // no TN
      {"AR=x;TN=1;aprrname=c1;aprpos=5000;aprmapq=60;aprend=5150", "97", false},
      {"AR=0;TN=1;aprrname=c1;aprpos=50a0;aprmapq=60;aprend=5150", "97", false},
      {"AR=0;TN=1;aprrname=c1;aprpos=5000;aprend=5150", "97", false},          // no aprmapq
      {"AR=0;TN=1;aprrname=c1;aprpos=5000;aprmapq=-1;aprend=5150", "97", false},
      {"AR=0;TN=1;aprrname=c1;aprpos=5000;aprmapq=60;aprend=5150", "*", false},  // no flag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    std::string text = std::string("c1\t1001\tr\t*\t*\t") + c.qual + "\t*\t" + c.info;
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    VCFEvent e;
    ASSERT_EQ(0, e.parse(buf.data()));
    MateLine line;
    EXPECT_EQ(c.wellFormed, ParseMateLine(e, line));
    // The flag stored in the line has to match the return value, since a caller such as Lines::add
    // keeps just the line.
    EXPECT_EQ(c.wellFormed, line.wellFormed);
  }
}

// Each rejecting case keeps the other values consistent, so that one rule alone can turn the read
// down. A read at 2000, for example, gets a line at 2001, so it fails on the window end and not on
// a missing line.
TEST(SvReadPairsTest, FindMateEvidence) {
  ReadGroupInfo tumourGroup, normalGroup;
  tumourGroup.sampleId = 1;
  normalGroup.sampleId = 0;
  // The read at 1000 (0-based) of the window [1000, 2000) on c1; its mate at
  // 5000. Each case changes one thing.
  struct Case {
    const char* what;
    int flag;
    int mapq;
    uint32_t start;
    uint32_t mateStart;
    bool normal;
    std::vector<std::string> lines;
    bool found;
    int type;
  };
  // AR has to agree with the strands. The read's flag 97 is 1+32+64, forward and first of its
  // pair. Line flag 145 is 1+16+128, a reverse mate, and goes with AR=0; 129 is 1+128, a forward
  // mate, and goes with AR=1. aprpos is compared with mateStart without an offset, unlike the
  // line's own position.
  const std::string good = "AR=0;TN=1;OR=1;aprrname=c1;aprpos=5000;aprmapq=60;aprend=5150";
  const std::string same = "AR=1;TN=1;OR=1;aprrname=c1;aprpos=5000;aprmapq=60;aprend=5150";
  // Type 0 is a pair on opposite strands, 1 a pair on the same strand, 2 a read whose mate is
  // unmapped. The same-strand case still has the mate-reverse bit 32 in the read's flag, so the
  // type does not come from that bit.
  std::vector<Case> cases = {
      {"accepted", 97, 60, 1000, 5000, false, {mateLine("c1", 1001, "r", 145, good)}, true, 0},
      {"same strand", 97, 60, 1000, 5000, false, {mateLine("c1", 1001, "r", 129, same)}, true, 1},
      {"AR disagrees", 97, 60, 1000, 5000, false, {mateLine("c1", 1001, "r", 129, good)}, false, 0},
      {"mapq 255", 97, 255, 1000, 5000, false, {mateLine("c1", 1001, "r", 145, good)}, false, 0},
      {"mapq below", 97, 5, 1000, 5000, false, {mateLine("c1", 1001, "r", 145, good)}, false, 0},
      {"secondary", 97 | 0x100, 60, 1000, 5000, false, {mateLine("c1", 1001, "r", 145, good)}, false, 0},
      {"supplementary", 97 | 0x800, 60, 1000, 5000, false, {mateLine("c1", 1001, "r", 145, good)}, false, 0},
      {"unpaired", 0, 60, 1000, 5000, false, {mateLine("c1", 1001, "r", 145, good)}, false, 0},
      {"unmapped", 97 | 0x4, 60, 1000, 5000, false, {mateLine("c1", 1001, "r", 145, good)}, false, 0},
      {"at the window end", 97, 60, 2000, 5000, false, {mateLine("c1", 2001, "r", 145, good)}, false, 0},
      {"mate unmapped: no line needed", 97 | 0x8, 60, 1000, 5000, false, {}, true, 2},
      {"two lines", 97, 60, 1000, 5000, false,
       {mateLine("c1", 1001, "r", 145, good), mateLine("c1", 1001, "r", 145, good)}, false, 0},
      {"line of another position", 97, 60, 1000, 5000, false, {mateLine("c1", 1002, "r", 145, good)}, false, 0},
      {"earlier mate", 97, 60, 1000, 500, false,
       {mateLine("c1", 1001, "r", 145, "AR=0;TN=1;aprrname=c1;aprpos=500;aprmapq=60;aprend=650")}, false, 0},
      {"mate on a later contig", 97, 60, 1000, 5000, false,
       {mateLine("c1", 1001, "r", 145, "AR=0;TN=1;aprrname=c2;aprpos=5000;aprmapq=60;aprend=5150")}, true, 0},
      {"mate on an earlier contig", 97, 60, 1000, 5000, false,
       {mateLine("c1", 1001, "r", 145, "AR=0;TN=1;aprrname=c0;aprpos=5000;aprmapq=60;aprend=5150")}, false, 0},
      {"aprpos disagrees", 97, 60, 1000, 5001, false, {mateLine("c1", 1001, "r", 145, good)}, false, 0},
      {"TN disagrees", 97, 60, 1000, 5000, true, {mateLine("c1", 1001, "r", 145, good)}, false, 0},
      {"normal read", 97, 60, 1000, 5000, true,
       {mateLine("c1", 1001, "r", 145, "AR=0;TN=0;aprrname=c1;aprpos=5000;aprmapq=60;aprend=5150")}, true, 0},
      {"no TN: never read as 0", 97, 60, 1000, 5000, true,
       {mateLine("c1", 1001, "r", 145, "AR=0;aprrname=c1;aprpos=5000;aprmapq=60;aprend=5150")}, false, 0},
      {"no AR: never read as 0", 97, 60, 1000, 5000, false,
       {mateLine("c1", 1001, "r", 145, "TN=1;aprrname=c1;aprpos=5000;aprmapq=60;aprend=5150")}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines lines;
    for (const std::string& l : c.lines) lines.add(l);
    Read read;
    read.name = "r";
    read.flag = uint16_t(c.flag);
    read.mapq = uint8_t(c.mapq);
    read.start = c.start;
    read.end = c.start + 150;
    read.mateStart = c.mateStart;
    // The sample is known through the read group alone; TN in the line must equal it, 1 for tumour
    // and 0 for normal.
    read.readGroup = c.normal ? &normalGroup : &tumourGroup;
    MateEvidence ev;
    // A null result means the read is not the first read of a usable pair. Mapping quality 5 is
    // under the 6 passed here, and 255 is turned down although it is larger.
    const char* name = FindMateEvidence(read, 1000, 2000, "c1", lines.map, 1, 6, ev);
    EXPECT_EQ(c.found, name != nullptr);
    if (!name) continue;
    EXPECT_STREQ("r", name);
    EXPECT_EQ(c.type, ev.type);
    EXPECT_EQ(!c.normal, ev.sample);
    // No case sets the reverse bit 0x10 in the read's flag, so each accepted read is a forward
    // one.
    EXPECT_TRUE(ev.forward);
    EXPECT_EQ(c.start, ev.readPos);
    EXPECT_EQ(c.start + 150, ev.readEnd);
    // With an unmapped mate there is no line to take a mate position from, so matePos and mateEnd
    // are checked for types 0 and 1 only.
    if (c.type != 2) {
      EXPECT_EQ(5000u, ev.matePos);
      EXPECT_EQ(5150u, ev.mateEnd);
    }
  }
}

// The range starts above a and at lo or higher, and ends at a + span or below hi, whichever comes
// first. For a = 100 and span = 150 that is 101 to 250, which holds key 200 and gives 300 as the
// end.
TEST(SvReadPairsTest, FindKeysInWindow) {
  const std::map<uint32_t, int> map = {{100, 0}, {200, 0}, {300, 0}};
  struct Case {
    uint64_t a, lo, hi, span;
    bool found;
    uint32_t first, end;  // 0: map end
  } cases[] = {
      {99, 0, 1000, 520, true, 100, 0},    // keys in (a, a + span]
      {100, 0, 1000, 150, true, 200, 300}, // the key at a itself is out
      {100, 0, 1000, 99, false, 0, 0},     // none within span
      {150, 0, 250, 520, true, 200, 300},  // hi caps the top
      {0, 250, 1000, 520, true, 300, 0},   // lo lifts the bottom
      {0, 0, 100, 520, false, 0, 0},       // the first key is the end: nothing below it
      {300, 0, 1000, 520, false, 0, 0},
      {0, 500, 400, 520, false, 0, 0},     // empty window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.lo) + " " + std::to_string(c.hi));
    // The end iterator comes before the first one in the argument list. It points one past the
    // last key found, as in a standard range, and neither is read when the result is false.
    std::map<uint32_t, int>::const_iterator end, first;
    bool found = FindKeysInWindow(map, end, first, c.a, c.lo, c.hi, c.span);
    EXPECT_EQ(c.found, found);
    if (!found) continue;
    EXPECT_EQ(c.first, first->first);
    if (c.end) EXPECT_EQ(c.end, end->first);
    else EXPECT_TRUE(end == map.end());
  }
}

// Classes 0 and 1 count a pair only if the read lies in the own window and its mate on the
// partner's contig and in the partner's window. Class 2 has no placed mate: its rows pass contig 0
// and position 0 against a partner on contig 1 and still count.
TEST(SvReadPairsTest, CountPairSupport) {
  struct Case {
    int cls;
    bool sample;
    int slot;
    int mateContig;
    uint32_t a, b;
    int counter;  // -1: none
  } cases[] = {
      {0, true, 0, 1, 1100, 5100, 2},   // tumour read-pair count
      {1, false, 1, 1, 1100, 5100, 3},  // normal read-pair count
      {0, true, 0, 0, 1100, 5100, -1},  // mate on another contig than the partner's
      {0, true, 0, 1, 1100, 5300, -1},  // mate outside the partner window
      {0, true, 0, 1, 1500, 5100, -1},  // read past the own window
      {0, true, 0, 1, 999, 5100, -1},   // read before the window's lower bound
      {2, true, 1, 0, 1100, 0, 0},      // insertion: tumour forward
      {2, true, 0, 0, 1100, 0, 1},      // tumour reverse
      {2, false, 1, 0, 1100, 0, 2},     // normal forward
      {2, false, 0, 0, 1100, 0, 3},     // normal reverse
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cls) + " " + std::to_string(c.sample) + " " + std::to_string(c.slot) + " " +
                 std::to_string(c.a) + " " + std::to_string(c.b));
    BNDIndex bnd;
    bnd.contigB = 1;
    RangeMap map;
    // The key 1000 is the lower bound of the own window and 1500 its excluded upper bound, so 1100
    // counts while 999 and 1500 do not. 5000 and 5200 bound the partner window. The count lands in
    // bnd through the pointer.
    map[1000].push_back({1500, 5000, 5200, &bnd});
    WindowRanges ranges;
    WindowRange& r = ranges[size_t(c.cls)][size_t(c.slot)];
    // The range is set by hand to the whole map, so the key search plays no part and
    // CountPairSupport itself has to reject a read at 999, below the key 1000.
    r.first = map.begin();
    r.end = map.end();
    r.nonEmpty = true;
    CountPairSupport(ranges, c.mateContig, c.a, c.cls, c.sample, c.slot, c.b);
    // All four counters are compared, so a count that goes to a wrong counter, or to two of them,
    // fails as well.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(i == c.counter ? 1u : 0u, bnd.counts[i]) << i;
  }
}

// Owns the points and the pool their bases are packed into. The pointers returned by add stay
// valid while more points are added, but not beyond the life of this object.
struct Points {
  PointMtStruct* add(char side, uint32_t pos, int support = 10, const std::string& alt = std::string(20, 'C'),
                     const std::string& ref = std::string(30, 'G')) {
    points.emplace_back(new PointMtStruct);
    PointMtStruct& p = *points.back();
    p.side = side;
    p.position = pos;
    p.support = support;
    p.depth = 30;
    // Gives each point a mean mapping quality of 60 whatever its support.
    p.mapqSum = 60 * support;
    packSequence(p, alt, ref, words);
    return &p;
  }
  SequenceWordPool words;
  std::vector<std::unique_ptr<PointMtStruct>> points;
};

// The result tells the caller whether to go on: 0 means this Y does not fit, 1 means stop, either
// because a pair was made or because Y is already too far away. That is why made is reported
// separately.
TEST(SvReadPairsTest, JoinInsCandidates) {
  Points pts;
  // X is the cluster of an 'R' seed, Y of an 'L' seed; first counter tumour
  // reads, third normal reads.
  struct Case {
    const char* what;
    uint32_t x, y;
    int altY;
    unsigned tumourX, tumourY, normalX, normalY;
    bool order;
    int result;
    bool made;
    int position;
  } cases[] = {
      {"joined", 1000, 1005, 20, 10, 12, 0, 1, false, 1, true, 999},
      {"joined, other order", 1000, 1005, 20, 10, 12, 0, 0, true, 1, true, 1000},
      {"y before x", 1005, 1000, 20, 10, 12, 0, 0, false, 0, false, 0},
      {"same position with the order flag", 1000, 1000, 20, 10, 12, 0, 0, true, 0, false, 0},
      {"too far: stop even though the rest fails", 1000, 1011, 5, 0, 0, 9, 9, false, 1, false, 0},
      {"short clip", 1000, 1005, 19, 10, 12, 0, 0, false, 0, false, 0},
      {"two normal reads", 1000, 1005, 20, 10, 12, 1, 1, false, 0, false, 0},
      {"too few tumour reads", 1000, 1005, 20, 9, 12, 0, 0, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BNDIndex X, Y;
    X.a = pts.add('R', c.x);
    Y.a = pts.add('L', c.y, 10, std::string(size_t(c.altY), 'C'));
    X.counts[0] = c.tumourX;
    X.counts[2] = c.normalX;
    Y.counts[0] = c.tumourY;
    Y.counts[2] = c.normalY;
    std::map<size_t, std::vector<BNDIndex>> out;
    bool made = false;
    EXPECT_EQ(c.result, JoinInsCandidates(X, Y, 3, 10, 10, out, c.order, &made));
    EXPECT_EQ(c.made, made);
    EXPECT_EQ(c.made ? 1u : 0u, out.size());
    if (!made) continue;
    const BNDIndex& b = out.begin()->second.at(0);
    // The key of out equals positionA. For X at 1000 it is 999 without the order flag and 1000
    // with it, even though Y at 1005 is then the first point.
    EXPECT_EQ(size_t(c.position), out.begin()->first);
    EXPECT_EQ(c.position, b.positionA);
    EXPECT_EQ(3, b.contigA);
    const BNDIndex& first = c.order ? Y : X;
    const BNDIndex& second = c.order ? X : Y;
    EXPECT_EQ(first.a, b.a);
    EXPECT_EQ(second.a, b.b);
    // The inputs use counters 0 and 2, the joined entry all four: tumour reads of the first and
    // second cluster, then normal reads of the first and second.
    EXPECT_EQ(first.counts[0], b.counts[0]);
    EXPECT_EQ(second.counts[0], b.counts[1]);
    EXPECT_EQ(first.counts[2], b.counts[2]);
    EXPECT_EQ(second.counts[2], b.counts[3]);
  }
}

// Records of the near-call passes, written to a temporary file.
struct Output {
  // file is assigned inside the initializer of output, which works because file is declared before
  // output: its own nullptr initializer has then already run and cannot overwrite the handle.
  // records points at the sibling members, so an Output must not be copied or moved.
  Output() : output("test", "unsorted", file = tmpfile()) {
    contigs = {{"chr1", 0, 100000}, {"chr2", 0, 100000}};
    records.contigs = &contigs;
    records.groups = &groups;
    records.score = &score;
    records.tally = &tally;
    records.output = &output;
    records.insertions = &insertions;
  }
  ~Output() { fclose(file); }
  // Closes output first so that buffered records reach the file before it is read back; call this
  // after the last record. Each entry keeps its newline, and a record of 4096 characters or more
  // would come back as several entries.
  std::vector<std::string> lines() {
    output.close();
    std::vector<std::string> out;
    rewind(file);
    char buf[4096];
    while (fgets(buf, sizeof buf, file)) out.push_back(buf);
    return out;
  }
  std::vector<Contig> contigs;
  std::vector<PMUGroup> groups;
  QualScore score;
  CalledTally tally;
  int insertions = 0;
  FILE* file = nullptr;
  SvOutput output;
  BreakendRecords records;
};

// A candidate with no tumour read pair is still written if an already called breakpoint of the
// opposite side lies close by. Tally slot 0 holds 'L' calls and slot 1 'R' calls. A, an 'L', looks
// for 'R' calls after it: 1299 - 1000 = 299 is under 300, 1300 is not. B, an 'R', looks for 'L'
// calls before it: 5000 - 4990 = 10.
TEST(SvReadPairsTest, BreakendsNearCalls) {
  // A: 'L' at 1000 on chr1, B: 'R' at 5001 (junction 5000) on chr2.
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint32_t>> tallyChr1, tallyChr2;  // {slot, position}
    unsigned tumour;
    bool written;
  } cases[] = {
      {"empty tally", {}, {}, 0, false},
      {"called R breakpoint 299 after A", {{1, 1299}}, {}, 0, true},
      {"called R breakpoint 300 after A", {{1, 1300}}, {}, 0, false},
      {"called R breakpoint before A", {{1, 999}}, {}, 0, false},
      {"called breakpoint of A's own side", {{0, 1001}}, {}, 0, false},
      {"called L breakpoint 10 before B", {}, {{0, 4990}}, 0, true},
      {"a tumour read pair: never a near call", {{1, 1001}}, {}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Output o;
    Points pts;
    ConnectedBreakends map;
    std::unique_ptr<BNDIndex> b(new BNDIndex);
    b->a = pts.add('L', 1000);
    b->b = pts.add('R', 5001);
    b->contigA = 0;
    b->contigB = 1;
    b->positionA = 1000;
    b->positionB = 5000;
    // These two counters are 20 in every case and do not keep a candidate out of the pass; counter
    // 2, the tumour read pairs, does so from 1 on.
    b->counts[0] = b->counts[1] = 20;
    b->counts[2] = c.tumour;
    // The map takes ownership and b is null from here on, so the checks below reach A's point
    // through pts.
    map["chr1"][0].push_back(std::move(b));
    for (auto t : c.tallyChr1) ++o.tally[size_t(t.first)]["chr1"][t.second];
    for (auto t : c.tallyChr2) ++o.tally[size_t(t.first)]["chr2"][t.second];
    ResolveBNDsNearCalls(map, o.records, 300);
    std::vector<std::string> lines = o.lines();
    // A written candidate gives two records, one for each breakend.
    EXPECT_EQ(c.written ? 2u : 0u, lines.size());
    // Writing the pair switches A's point off; a candidate left alone keeps its point active.
    EXPECT_EQ(!c.written, pts.points[0]->active);
    if (c.written) {
      EXPECT_EQ(0u, lines[0].find("chr1\t1000\t")) << lines[0];
    }
  }
  // The distance enters the score: a nearer call scores higher.
  double scores[2];
  // Both runs write the same candidate and differ only in the distance of the called breakpoint,
  // 10 against 250.
  for (int i = 0; i < 2; ++i) {
    Output o;
    Points pts;
    ConnectedBreakends map;
    std::unique_ptr<BNDIndex> b(new BNDIndex);
    b->a = pts.add('L', 1000);
    b->b = pts.add('R', 5001);
    b->contigB = 1;
    b->positionA = 1000;
    b->positionB = 5000;
    map["chr1"][0].push_back(std::move(b));
    ++o.tally[1]["chr1"][i == 0 ? 1010 : 1250];
    ResolveBNDsNearCalls(map, o.records, 300);
    std::vector<std::string> lines = o.lines();
    ASSERT_EQ(2u, lines.size());
    std::stringstream in(lines[0]);
    std::string f;
    // Six reads up to a tab leave the sixth column, QUAL, in f.
    for (int k = 0; k < 6; ++k) std::getline(in, f, '\t');
    scores[i] = std::stod(f);
  }
  EXPECT_GT(scores[0], scores[1]);
}

// Ten reads each way are enough alone. A side that is short needs a nearby call: forward reads an
// 'L' call before the position, reverse reads an 'R' call after it. 1000 - 701 = 299 is near
// enough, 1300 - 1000 = 300 is not.
TEST(SvReadPairsTest, InsertionsNearCalls) {
  // An insertion at 1000 of chr1 with tumour forward / reverse read counts.
  struct Case {
    const char* what;
    unsigned forward, reverse;
    std::vector<std::pair<int, uint32_t>> tally;
    bool written;
  } cases[] = {
      {"enough reads both ways", 10, 10, {}, true},
      {"too few forward reads, no L call before", 9, 10, {}, false},
      {"too few forward reads, L call 299 before", 9, 10, {{0, 701}}, true},
      {"too few forward reads, R call before", 9, 10, {{1, 990}}, false},
      {"too few reverse reads, R call after", 10, 0, {{1, 1100}}, true},
      {"too few reverse reads, R call 300 after", 10, 0, {{1, 1300}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Output o;
    Points pts;
    InsertionPairs map;
    BNDIndex b;
    b.a = pts.add('R', 1001);
    b.b = pts.add('L', 1001);
    b.positionA = 1000;
    b.counts[0] = c.forward;
    b.counts[1] = c.reverse;
    map["chr1"][1000].push_back(b);
    for (auto t : c.tally) ++o.tally[size_t(t.first)]["chr1"][t.second];
    ResolveINSsNearCalls(map, o.records, 300, 10);
    std::vector<std::string> lines = o.lines();
    // An insertion takes one record, not two. This has to be an ASSERT, since lines[0] is read
    // below.
    ASSERT_EQ(c.written ? 1u : 0u, lines.size());
    EXPECT_EQ(c.written ? 1 : 0, o.insertions);
    if (c.written) {
      EXPECT_EQ(0u, lines[0].find("chr1\t1000\t.\t")) << lines[0];
    }
  }
}

TEST(SvReadPairsTest, FreeBndIndexMapKeepsTheKeys) {
  ConnectedBreakends map;
  map["chr1"][3].emplace_back(new BNDIndex);
  map["chr1"][3].emplace_back(new BNDIndex);
  map["chr2"][0].emplace_back(new BNDIndex);
  FreeBndIndexMap(map);
  // The size is checked before the lookups, because operator[] would itself add a missing key.
  ASSERT_EQ(2u, map.size());
  EXPECT_TRUE(map["chr1"][3].empty());
  EXPECT_TRUE(map["chr2"][0].empty());
}

// The rows fit the smallest of minMatchLen, twice seedBase and 32, rounded down to a multiple of
// 4: 18 gives 16 and 7 gives 4, 40 with base 10 is held at 20, and 100 with base 40 at 32.
TEST(SvClusterTest, SeedLength) {
  struct Case {
    unsigned minMatchLen, seedBase, k;
  } cases[] = {{18, 10, 16}, {40, 10, 20}, {20, 10, 20}, {23, 10, 20}, {7, 10, 4}, {100, 40, 32}};
  for (const Case& c : cases) EXPECT_EQ(c.k, SeedLength(c.minMatchLen, c.seedBase)) << c.minMatchLen;
}

// Seeds are numbered in table order over both sides, and the maps and the window state refer to
// them by that number. Here 0 and 1 are the two 'L' points at 1000, 2 is the 'R' point and 3 the
// 'L' point at 1300.
TEST(SvClusterTest, SeedsAndTheirState) {
  Points pts;
  BreakpointTable table;
  auto add = [&](const char* contig, char side, uint32_t pos, int support, int alt = 20) {
    PointMtStruct p = *pts.add(side, pos, support, std::string(size_t(alt), 'A') , std::string(30, 'C'));
    table[contig].push_back(p);
  };
  add("chr1", 'L', 1000, 5);
  add("chr1", 'L', 1000, 6);   // same side and position: one entry, count 2
  add("chr1", 'R', 1000, 5);   // the other direction
  add("chr1", 'L', 1200, 1);   // too little support
  add("chr1", 'L', 1300, 5, 0);  // 30 bases: long enough for k 20
  add("chrX", 'L', 1000, 9);   // no contig number
  const std::map<std::string, int> numbers = {{"chr1", 0}, {"chr2", 1}};
  std::vector<const PointMtStruct*> seeds;
  SeedMaps maps;
  BuildSeeds(table, numbers, 2, 20, seeds, maps);
  ASSERT_EQ(4u, seeds.size());
  // There is one map per numbered contig, so chr2 has its place although it has no points.
  ASSERT_EQ(2u, maps[0].size());
  const SeedMap& left = maps[0][0];
  ASSERT_EQ(2u, left.size());
  // The key is the last position a seed reaches, not its own: 1000 + 499 for 'L', and 1000 + 19
  // for the 'R' seed below. first is the number of the first seed there, and count how many follow
  // from it.
  EXPECT_EQ(0u, left.at(1499).first);
  EXPECT_EQ(2u, left.at(1499).count);
  EXPECT_EQ(3u, left.at(1799).first);
  EXPECT_EQ(1u, left.at(1799).count);
  ASSERT_EQ(1u, maps[1][0].size());
  EXPECT_EQ(2u, maps[1][0].at(1019).first);
  EXPECT_EQ(10, seeds[0]->kmerOffset);  // alt 20 - k/2
  // No alt bases here, so the offset is 0 - 20/2; a negative value means the k-mer is counted from
  // before the junction.
  EXPECT_EQ(-10, seeds[3]->kmerOffset);
  EXPECT_EQ(seeds[3]->prefixKmer, seeds[3]->centreKmer);

  // An 'L' seed at 1000 keeps its window state until a window ends past
  // 1499.
  ReadPairWindowState state;
  // operator[] creates the entry. The keys are seed numbers, which release looks up in seeds to
  // learn how far each one reaches.
  state.kmerCache[0];
  state.tried[0].insert(1);
  state.kmerCache[2];  // the 'R' seed at 1000: reached up to 1019
  // Seed 0 reaches 1499 and stays, as the end has to be greater than the reach; seed 2 reaches
  // 1019 and goes. At 1500 seed 0 goes too, from both kmerCache and tried.
  state.release(1499, seeds);
  EXPECT_EQ(1u, state.kmerCache.count(0));
  EXPECT_EQ(1u, state.tried.count(0));
  EXPECT_EQ(0u, state.kmerCache.count(2));
  state.release(1500, seeds);
  EXPECT_EQ(0u, state.kmerCache.count(0));
  EXPECT_EQ(0u, state.tried.count(0));

  // Seeds out of position order are refused.
  BreakpointTable unsorted;
  unsorted["chr1"].push_back(table["chr1"][2]);
  unsorted["chr1"].push_back(table["chr1"][2]);
  // The second copy now lies before the first, 900 after 1000, which is enough to make BuildSeeds
  // throw.
  unsorted["chr1"][1].position = 900;
  seeds.clear();
  SeedMaps other;
  EXPECT_THROW(BuildSeeds(unsorted, numbers, 2, 20, seeds, other), std::runtime_error);
}

// Chunks have full length even past the contig's end, as the last one, up to 3000000, shows; it is
// ChunkWindows that stops at the contig length. An empty contig has no chunks.
TEST(SvClusterTest, ChunksAndWindows) {
  const auto chunks = ContigChunks(2500000, 1000000);
  ASSERT_EQ(3u, chunks.size());
  EXPECT_EQ(std::make_pair(Locus(2000000), Locus(3000000)), chunks[2]);
  EXPECT_TRUE(ContigChunks(0, 1000000).empty());

  struct Case {
    Locus start, end;
    uint64_t length;
    uint32_t lookBack;
    Locus first, lastEnd;
    size_t count;
  } cases[] = {
      {0, 1000000, 2500000, 620, 0, 1000490 + 510, 1001},          // a start inside the look-back: from 0
      {1000000, 2000000, 2500000, 620, 999380, 2000380 + 1000, 1002},  // windows end at or past end + 490
      {2000000, 3000000, 2500000, 620, 1999380, 2500380, 501},    // the contig's end stops
      {0, 1000000, 300, 620, 0, 1000, 1},                          // a short contig: one window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // Windows of 1000 start at the chunk start less the look-back. In the second row 1000000 - 620
    // = 999380; an end at 2000380 is still short of 2000000 + 490, so one more window follows and
    // the last end is 2001380, 1002 windows in all.
    auto w = ChunkWindows(c.start, c.end, c.length, c.lookBack, 490, 1000);
    ASSERT_EQ(c.count, w.size());
    EXPECT_EQ(c.first, w.front().first);
    EXPECT_EQ(c.lastEnd, w.back().second);
    // Each window starts where the one before ended, so no position between the first start and
    // the last end is skipped or visited twice.
    for (size_t i = 1; i < w.size(); ++i) ASSERT_EQ(w[i - 1].second, w[i].first);
  }
}

}  // namespace
