// The duplicate decision of one step, on reads made from SAM lines.

#include "algo/demo/MarkDup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/demo/ScoreInfo.h"
#include "readdata/vcf/VCFEvent.h"
#include "SamReads.h"

namespace {

using demotest::samLine;
using demotest::SamReads;

// Score-info lines (one per line of text) parsed into a lookup.
struct LineSet {
  explicit LineSet(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
      const size_t nl = std::min(text.find('\n', at), text.size());
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    events.resize(lines.size());
    std::vector<const VCFEvent*> ptrs;
    for (size_t i = 0; i < lines.size(); ++i) {
      events[i].parse(&lines[i][0]);
      ptrs.push_back(&events[i]);
    }
    info.load(ptrs, nullptr);
  }
  std::vector<std::string> lines;
  std::vector<VCFEvent> events;
  MateInfoByVcf info;
};

// Names (with /1 or /2 for paired reads) of the reads marked in one step
// over the whole list, with optional score-info lines for far mates.
struct Step {
  // own: where the reads' own lines are asked for (none: not asked);
  // fixing: with mate fixing.
  // window: the reads starting in it make the list (a window holding one
  // end of a far pair), and the lines there are the window's.
  explicit Step(SamReads& sr, const char* contig = "c1", const std::string& scoreLines = "", int clip = 1,
                int optical = -1, OwnLineSource* own = nullptr, bool fixing = false,
                std::pair<uint32_t, uint32_t> window = {0, UINT32_MAX})
      : sr_(sr), scored(scoreLines) {
    for (Read* r : sr.reads(contig))
      if (window.first <= r->start && r->start < window.second) list.push_back(r);
    param.clip = clip;
    rgLibrary.assign(sr.header().readGroups.size(), 0);
    for (const ReadGroupInfo& rg : sr.header().readGroups)
      rgLibrary[size_t(rg.index)] = rg.library && std::strcmp(rg.library, "lib2") == 0 ? 1 : 0;
    counters.resize(2);
    histograms.resize(2);
    MarkDupContext c;
    c.param = &param;
    c.mateInfo = &scored.info;
    // Own lines in the window come from the lines given, the others from own.
    c.mateInfoBegin = window.first;
    c.mateInfoEnd = window.second;
    c.lowerBound = 0;
    c.stepBegin = 0;
    c.stepEnd = 1 << 30;
    c.rgLibrary = &rgLibrary;
    c.opticalDistance = optical;
    c.ownLines = own;
    if (fixing) c.flagMask = 0x900;
    MarkDupOutput out;
    out.duplicates = &dups;
    out.counters = &counters;
    out.histograms = &histograms;
    out.mateFix = fixing ? &mateFix : nullptr;
    markDup(c, list, out);
  }
  std::set<std::string> marked() const {
    std::set<std::string> names;
    for (const Read* r : list)
      if (dups.contains(r))
        names.insert(std::string(r->name) + ((r->flag & 0x40) ? "/1" : (r->flag & 0x80) ? "/2" : ""));
    return names;
  }
  int64_t counter(int c, int lib = 0) const { return counters[size_t(lib)].value[c]; }

  SamReads& sr_;
  LineSet scored;
  std::vector<Read*> list;
  DedupParam param;
  std::vector<int32_t> rgLibrary;
  ReadSet dups;
  MateFixTable mateFix;
  std::vector<LibraryCounts> counters;
  std::vector<Histogram> histograms;
};

// The own lines of a step's reads: the lines they wrote, at their mates'
// starts. A refusal throws "no line of NAME" or "other values for NAME".
class OwnLinesOf final : public OwnLineSource {
 public:
  explicit OwnLinesOf(const std::string& written) : set_(written) {}
  void find(const std::vector<const Read*>& reads, std::vector<Line>* lines) override {
    lines->assign(reads.size(), Line());
    for (size_t i = 0; i < reads.size(); ++i)
      if (const MateInfo* m = set_.info.ownLine(*reads[i]))
        (*lines)[i] = Line{true, *m};
  }
  // Checked at once: the refusal is the same.
  void expect(const Read& read, bool required, int32_t score) override {
    EXPECT_EQ(score, readScore(read));
    const MateInfo* m = set_.info.ownLine(read);
    if (m ? m->fivePrime != unclippedFivePrime(read) || m->end != int32_t(read.end) || m->score != score
          : required)
      refuse(read, m);
  }
  void refuse(const Read& read, const MateInfo* line) const override {
    throw std::runtime_error((line ? "other values for " : "no line of ") + std::string(read.name));
  }

 private:
  LineSet set_;
};

// What a step marks (names, as Step::marked gives them, joined by blanks),
// or "refused: " and the refusal.
template <typename... Args>
std::string outcome(Args&&... args) {
  try {
    Step step(std::forward<Args>(args)...);
    std::string names;
    for (const std::string& n : step.marked()) names += (names.empty() ? "" : " ") + n;
    return names;
  } catch (const std::runtime_error& e) {
    return std::string("refused: ") + e.what();
  }
}

// The lines of text without those of reads called name (at pos1 only, when
// given: the line of one end).
std::string without(const std::string& text, const std::string& name, int pos1 = 0) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl + 1 - at);
    const bool named = line.compare(line.size() - name.size() - 2, name.size() + 2, ";" + name + "\n") == 0;
    if (!named || (pos1 > 0 && line.find("\t" + std::to_string(pos1) + "\t") == std::string::npos)) out += line;
    at = nl + 1;
  }
  return out;
}

// The score-info lines the writer keeps for the reads of contig (every far
// read unless reduce: those whose site another read shares).
std::string writtenLines(SamReads& sr, const char* contig, bool reduce = false) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  ScoreInfoParam p;
  p.scoreInfoReduce = reduce ? 1 : 0;
  writeScoreInfoLines(0, 1 << 30, sr.reads(contig), 0x90C, p, f, 0);
  fclose(f);
  std::string s(buf, size);
  free(buf);
  return s;
}

// A proper pair: forward read at pos1, reverse mate at mpos1; both reads.
std::string pair(const std::string& name, int pos1, int mpos1, char qual = '5', const std::string& cigar1 = "10M",
                 const std::string& cigar2 = "10M", const std::string& rg = "") {
  const std::string extra = rg.empty() ? "" : "";
  std::string a = samLine(name, 0x63, "c1", pos1, cigar1, "=", mpos1, 0, 10, qual);
  std::string b = samLine(name, 0x93, "c1", mpos1, cigar2, "=", pos1, 0, 10, qual);
  if (!rg.empty()) {
    a.replace(a.find("RG:Z:rg"), 7, "RG:Z:" + rg);
    b.replace(b.find("RG:Z:rg"), 7, "RG:Z:" + rg);
  }
  return a + b + extra;
}

const std::string kTwoLibraries =
    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:50000\n"
    "@RG\tID:rg\tSM:s\tLB:lib\tPL:ILLUMINA\n@RG\tID:rg2\tSM:s\tLB:lib2\tPL:ILLUMINA\n";

TEST(MarkDup, PairsAndFragments) {
  using Names = std::set<std::string>;
  struct Case {
    const char* what;
    std::string sam;
    Names expected;
    int clip = 1;
  } cases[] = {
      {"the higher score stays", pair("a", 1001, 1201, '5') + pair("b", 1001, 1201, '?'), Names{"a/1", "a/2"}},
      {"equal scores: the leftmost lower start stays", pair("a", 1001, 1201) + pair("b", 1003, 1201, '5', "2S8M"),
       Names{"b/1", "b/2"}},
      {"equal scores and starts: the smaller name stays", pair("b", 1001, 1201) + pair("a", 1001, 1201),
       Names{"b/1", "b/2"}},
      {"another library: both stay", pair("a", 1001, 1201) + pair("b", 1001, 1201, '5', "10M", "10M", "rg2"), Names{},
       1},
      {"one end on the other strand: no group",
       pair("a", 1001, 1201) + samLine("b", 0x43, "c1", 1001, "10M", "=", 1201) +
           samLine("b", 0x83, "c1", 1201, "10M", "=", 1001),
       Names{}},
      {"same unclipped 5' ends are duplicates with clip 1", pair("a", 1001, 1201) + pair("b", 1004, 1201, '?', "3S7M"),
       Names{"a/1", "a/2"}},
      {"same unclipped 5' ends differ with clip 0", pair("a", 1001, 1201) + pair("b", 1004, 1201, '?', "3S7M"), Names{},
       0},
      {"a mateless fragment on a kept pair end is marked, one with a mapped mate is not",
       pair("a", 1001, 1201) + samLine("f", 0x0, "c1", 1001, "10M", "*", 0, 0, 10, '?') +
           samLine("m", 0x61, "c1", 1001, "10M", "=", 1501, 0, 10, '?'),
       Names{"f"}},
      {"three fragments: the two lower scores are marked",
       samLine("f1", 0x0, "c1", 500, "10M", "*", 0, 0, 10, '5') + samLine("f2", 0x0, "c1", 500, "10M", "*", 0, 0, 10, '?') +
           samLine("f3", 0x0, "c1", 500, "10M", "*", 0, 0, 10, '+'),
       Names{"f1", "f3"}},
      {"a fragment with a mapped mate makes the mateless ones duplicates",
       samLine("f1", 0x0, "c1", 500, "10M", "*", 0, 0, 10, '?') + samLine("m", 0x61, "c1", 500, "10M", "=", 1500),
       Names{"f1"}},
      {"secondary and unmapped reads are never marked",
       pair("a", 1001, 1201) + samLine("a", 0x163, "c1", 1001, "10M", "=", 1201) + pair("b", 1001, 1201, '?') +
           samLine("u", 0x4, "c1", 1001, "*", "*", 0),
       Names{"a/1", "a/2"}},
      {"a far pair without its score line is never marked",
       samLine("x", 0x61, "c1", 2001, "10M", "c2", 501) + samLine("y", 0x61, "c1", 2001, "10M", "c2", 501, 0, 10, '?'),
       Names{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SamReads sr(c.sam, kTwoLibraries);
    Step step(sr, "c1", "", c.clip);
    EXPECT_EQ(step.marked(), c.expected);
  }
}

TEST(MarkDup, FarPairsDecideAlikeAtBothEnds) {
  // Two pairs with ends at c1:2001 (forward) and c2:501 (reverse), equal
  // scores; the lines each end's mate wrote come from the score-info writer.
  const std::string sam =
      samLine("p", 0x61, "c1", 2001, "10M", "c2", 501) + samLine("p", 0x91, "c2", 501, "10M", "c1", 2001) +
      samLine("q", 0x61, "c1", 2001, "10M", "c2", 501) + samLine("q", 0x91, "c2", 501, "10M", "c1", 2001) +
      samLine("r", 0x61, "c1", 2001, "10M", "c2", 601) + samLine("r", 0x91, "c2", 601, "10M", "c1", 2001);
  SamReads sr(sam, kTwoLibraries);
  const std::string fromC1 = writtenLines(sr, "c1"), fromC2 = writtenLines(sr, "c2");
  // On c1 the lines of the c2 ends are needed, and the other way round.
  Step onC1(sr, "c1", fromC2);
  const std::set<std::string> c1 = onC1.marked();
  Step onC2(sr, "c2", fromC1);
  const std::set<std::string> c2 = onC2.marked();
  EXPECT_EQ(c1, (std::set<std::string>{"q/1"}));
  EXPECT_EQ(c2, (std::set<std::string>{"q/2"}));
  EXPECT_EQ(onC1.counter(kCounterChimericPaired), 3);
}

// A far pair is judged from its mate's line only where the end's own line is
// there too and tells the read's values: both ends then decide alike
// whichever line a file lacks, and a file that lacks a line the writer must
// have kept (a read beside the end shares its site), or gives a read other
// values, is refused.
TEST(MarkDup, FarPairsAreJudgedFromBothEndsLines) {
  // p and q have ends at c1 (forward, the same unclipped 5' end, q's start
  // clipped to 2004) and at c2:501 (reverse, one start); equal scores.
  const std::string sam =
      samLine("p", 0x61, "c1", 2001, "10M", "c2", 501) + samLine("p", 0x91, "c2", 501, "10M", "c1", 2001) +
      samLine("q", 0x61, "c1", 2004, "3S7M", "c2", 501) + samLine("q", 0x91, "c2", 501, "10M", "c1", 2004);
  SamReads sr(sam, kTwoLibraries);
  const std::string fromC1 = writtenLines(sr, "c1"), fromC2 = writtenLines(sr, "c2");
  // The lines of text with the score of the one read name wrote set.
  auto rescored = [](const std::string& text, const std::string& name, const std::string& score) {
    const size_t end = text.find(";" + name + "\n");
    const size_t begin = text.rfind('\n', end) + 1;  // 0 for the first line
    std::string line = text.substr(begin, end - begin);
    // INFO: 5' end;end;score;flags;ordinal
    const size_t afterEnd = line.find(';', line.find(';', line.rfind('\t')) + 1);
    line.replace(afterEnd + 1, line.find(';', afterEnd + 1) - afterEnd - 1, score);
    return text.substr(0, begin) + line + text.substr(end);
  };
  struct Case {
    const char* what;
    std::string fromC1, fromC2;  // the lines the reads of each contig wrote
    bool fixing;
    std::string onC1, onC2;  // outcome()
  } cases[] = {
      {"every line: q's ends are marked", fromC1, fromC2, false, "q/1", "q/2"},
      {"q's c1 end lost the line p's end three bases before it calls for", without(fromC1, "q"), fromC2, false,
       "refused: no line of q", ""},
      {"the same with mate fixing", without(fromC1, "q"), fromC2, true, "refused: no line of q", ""},
      {"q's c2 end lost a line a read of its start calls for", fromC1, without(fromC2, "q"), false, "",
       "refused: no line of q"},
      {"q's c2 end's line gives it another score", fromC1, rescored(fromC2, "q", "300"), false, "p/1",
       "refused: other values for q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnLinesOf ownC1(c.fromC1), ownC2(c.fromC2);
    EXPECT_EQ(outcome(sr, "c1", c.fromC2, 1, -1, &ownC1, c.fixing), c.onC1);
    EXPECT_EQ(outcome(sr, "c2", c.fromC1, 1, -1, &ownC2, c.fixing), c.onC2);
  }
}

// A far pair on one contig is judged alike by a window holding both of its
// reads and by windows holding one end each: from both of its lines, or
// without mate information where one is missing. p and q have forward ends
// with one unclipped 5' end (q's start clipped 700 bases on, further than
// the writer's list surely reaches, so no read beside it calls for its
// line) and reverse ends at 3001; q scores higher.
TEST(MarkDup, AFarPairIsJudgedAlikeByEveryWindow) {
  const std::string sam = samLine("p", 0x61, "c1", 1001, "10M", "=", 3001) +
                          samLine("q", 0x61, "c1", 1701, "700S10M", "=", 3001, 0, 710) +
                          samLine("p", 0x91, "c1", 3001, "10M", "=", 1001) +
                          samLine("q", 0x91, "c1", 3001, "10M", "=", 1701);
  SamReads sr(sam, kTwoLibraries);
  const std::string lines = writtenLines(sr, "c1", true);
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;
  auto replaced = [&lines](const std::string& from, const std::string& to) {
    std::string out = lines;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  const std::pair<uint32_t, uint32_t> lower{0, 2000}, upper{2000, UINT32_MAX}, both{0, UINT32_MAX};
  struct Case {
    const char* what;
    std::string lines;
    std::string lowerEnds, upperEnds, bothEnds;  // outcome() of each window
  } cases[] = {
      {"every line: p is marked", lines, "p/1", "p/2", "p/1 p/2"},
      {"q's forward end lost its line, which no read beside it calls for: no marks", without(lines, "q", 3001), "",
       "", ""},
      {"q lost both lines, its reverse end's called for by p's of its start", without(lines, "q"), "",
       "refused: no line of q", "refused: no line of q"},
      {"p's reverse end's line gives it another 5' end", replaced("3009;3010;200;145;3;p", "3010;3010;200;145;3;p"), "",
       "refused: other values for p", "refused: other values for p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool fixing : {false, true}) {
      SCOPED_TRACE(fixing ? "with mate fixing" : "marking");
      OwnLinesOf own(c.lines);
      EXPECT_EQ(outcome(sr, "c1", c.lines, 1, -1, &own, fixing, lower), c.lowerEnds);
      EXPECT_EQ(outcome(sr, "c1", c.lines, 1, -1, &own, fixing, upper), c.upperEnds);
      EXPECT_EQ(outcome(sr, "c1", c.lines, 1, -1, &own, fixing, both), c.bothEnds);
    }
  }
}

TEST(MarkDup, TheLargestScoreALineMayGiveWins) {
  // Two far pairs with ends at c1:2001 and c2:501; the line of q's c2 end
  // gives the largest score the file's number holds, so q's pair outscores
  // p's at c1, and p's c1 end is the duplicate.
  const std::string sam =
      samLine("p", 0x61, "c1", 2001, "10M", "c2", 501) + samLine("p", 0x91, "c2", 501, "10M", "c1", 2001) +
      samLine("q", 0x61, "c1", 2001, "10M", "c2", 501) + samLine("q", 0x91, "c2", 501, "10M", "c1", 2001);
  SamReads sr(sam, kTwoLibraries);
  const std::string lines = "c1\t2001\t*\t*\t*\t*\t*\t510;510;200;145;1;p\n"
                            "c1\t2001\t*\t*\t*\t*\t*\t510;510;2147483647;145;2;q\n";
  Step onC1(sr, "c1", lines);
  EXPECT_EQ(onC1.marked(), (std::set<std::string>{"p/1"}));
}

TEST(MarkDup, CountsOnlyReadsOfTheStep) {
  SamReads sr(pair("a", 1001, 1201) + pair("b", 1001, 1201, '?') + samLine("s", 0x900, "c1", 1001, "10M", "*", 0) +
              samLine("u", 0x69, "c1", 3001, "10M", "=", 3001) + samLine("u", 0x95, "c1", 3001, "*", "=", 3001));
  std::vector<Read*> list = sr.reads("c1");
  DedupParam param;
  std::vector<int32_t> rgLibrary(1, 0);
  std::vector<LibraryCounts> counters(1);
  ReadSet dups;
  MarkDupContext c;
  c.param = &param;
  c.rgLibrary = &rgLibrary;
  c.lowerBound = c.stepBegin = 1100;
  c.stepEnd = 5000;
  MarkDupOutput out;
  out.duplicates = &dups;
  out.counters = &counters;
  markDup(c, list, out);
  // Reads before the step still compete: a is marked at both ends.
  int marked = 0;
  for (const Read* r : list) marked += dups.contains(r);
  EXPECT_EQ(marked, 2);
  const LibraryCounts& k = counters[0];
  EXPECT_EQ(k.value[kCounterReads], 4);  // the two reads at 1201 and the pair at 3001
  EXPECT_EQ(k.value[kCounterPaired], 2);
  EXPECT_EQ(k.value[kCounterUnpaired], 1);
  EXPECT_EQ(k.value[kCounterUnmapped], 1);
  EXPECT_EQ(k.value[kCounterSecondarySupplementary], 0);
}

TEST(LocusStat, HistogramsMergeToTheLongerOne) {
  Histogram a;
  for (double v : {1.0, 2.0, 3.0, 3.0, 0.5}) a.add(v);
  EXPECT_EQ(a.bins, (std::vector<uint32_t>{2, 1, 2}));
  Histogram c, d;
  for (double v : {1, 2, 3}) c.add(v);
  for (double v : {5, 1}) d.add(v);
  c += d;
  EXPECT_EQ(c.bins, (std::vector<uint32_t>{2, 1, 1, 0, 1}));
  EXPECT_EQ(c.largest, 5);
}

}  // namespace

namespace {

// The corrections fixMate makes over every read of c1 (score lines for far
// mates), as "name/end flag tlen" lines.
std::string fixes(const std::string& sam, const std::string& scoreLines = "") {
  SamReads sr(sam);
  Step step(sr, "c1", scoreLines);  // loads the lines; its marking is not used
  MateFixTable table;
  MarkDupContext c;
  c.param = &step.param;
  c.mateInfo = &step.scored.info;
  c.stepEnd = 1 << 30;
  c.flagMask = 0x900;
  c.rgLibrary = &step.rgLibrary;
  fixMate(c, step.list, &table);
  std::string out;
  for (const Read* r : step.list)
    if (const MateFix* f = table.find(r))
      out += std::string(r->name) + ((r->flag & 0x40) ? "/1 " : (r->flag & 0x80) ? "/2 " : " ") +
             std::to_string(f->flag) + " " + std::to_string(f->tlen) + "\n";
  return out;
}

TEST(MateFix, Corrections) {
  struct Case {
    const char* what;
    std::string sam, lines, expected;
  } cases[] = {
      {"a right pair: 300 and -300, nothing to fix",
       samLine("p", 0x63, "c1", 101, "50M", "=", 351, 300, 50) + samLine("p", 0x93, "c1", 351, "50M", "=", 101, -300, 50),
       "", ""},
      {"wrong template lengths", samLine("p", 0x63, "c1", 101, "50M", "=", 351, 7, 50) +
                                      samLine("p", 0x93, "c1", 351, "50M", "=", 101, 7, 50),
       "", "p/1 99 300\np/2 147 -300\n"},
      {"equal 5' ends: 0 both", samLine("p", 0x63, "c1", 101, "50M", "=", 52, 5, 50) +
                                    samLine("p", 0x93, "c1", 52, "50M", "=", 101, 5, 50),
       "", "p/2 147 0\np/1 99 0\n"},
      {"second read unmapped", samLine("p", 0x61, "c1", 101, "50M", "=", 101, 0, 50) +
                                   samLine("p", 0x85, "c1", 101, "*", "=", 101, 0, 50),
       "", "p/1 73 0\n"},
      {"wrong mate-reverse flag only", samLine("p", 0x43, "c1", 101, "50M", "=", 351, 300, 50) +
                                           samLine("p", 0x93, "c1", 351, "50M", "=", 101, -300, 50),
       "", "p/1 99 300\n"},
      {"neither read first: the one listed first is", samLine("p", 0x21, "c1", 101, "50M", "=", 351, 0, 50) +
                                                          samLine("p", 0x11, "c1", 351, "50M", "=", 101, 0, 50),
       "", "p 33 300\np 17 -300\n"},
      {"a pair on two contigs, from the score line", samLine("f", 0x41, "c1", 101, "50M", "c2", 501, 99, 50),
       "c1\t101\t*\t*\t*\t*\t*\t550;550;0;65681;1;f\n", "f/1 97 0\n"},
      {"far mate without its line: nothing", samLine("f", 0x41, "c1", 101, "50M", "c2", 501, 99, 50), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fixes(c.sam, c.lines), c.expected);
  }
}

}  // namespace
