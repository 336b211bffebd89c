// The score-info line writer and the mate-information lookup, on reads made
// from SAM lines; written lines are read back through the lookup.

#include "algo/demo/ScoreInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFEvent.h"
#include "SamReads.h"

namespace {

using demotest::samLine;
using demotest::SamReads;

// Lines written for list over [first, end).
std::string writeLines(const std::vector<Read*>& list, uint32_t first, uint32_t end, int reduce = 1, int fixmate = 0,
                       int thr = 600) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buf, &size);
  ScoreInfoParam p;
  p.pairStartDistThr = thr;
  p.scoreInfoReduce = reduce;
  writeScoreInfoLines(first, end, list, fixmate ? 0x900 : 0x90C, p, out, fixmate);
  fclose(out);
  std::string s(buf, size);
  free(buf);
  return s;
}

int countLines(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }

// Parsed events over a copy of text (one line each).
struct Events {
  explicit Events(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    events.resize(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(events[i].parse(&lines[i][0]), 0) << lines[i];
      ptrs.push_back(&events[i]);
    }
  }
  std::vector<std::string> lines;
  std::vector<VCFEvent> events;
  std::vector<const VCFEvent*> ptrs;
};

TEST(ScoreInfoWriter, WhichReadsGetLinesAndWhatTheySay) {
  // Reads of one list, reduce off unless said.
  struct Case {
    const char* what;
    std::string sam;
    int reduce, fixmate;
    std::string expected;
  } cases[] = {
      {"mate 599 bases away: no line", samLine("a", 0x61, "c1", 1001, "10M", "=", 1600), 0, 0, ""},
      {"mate 600 bases away", samLine("a", 0x61, "c1", 1001, "10M", "=", 1601), 0, 0,
       "c1\t1601\t*\t*\t*\t*\t*\t1000;1010;200;97;1;a\n"},
      {"mate on another contig, any distance", samLine("a", 0xA1, "c1", 1001, "10M", "c2", 1001), 0, 0,
       "c2\t1001\t*\t*\t*\t*\t*\t1000;1010;200;65697;1;a\n"},
      {"leading clip before the contig start", samLine("b", 0x61, "c1", 3, "5S5M", "=", 5001), 0, 0,
       "c1\t5001\t*\t*\t*\t*\t*\t-3;7;200;97;1;b\n"},
      {"reverse read: end - 1 + trailing clip", samLine("b", 0x51, "c1", 1001, "7M3S", "=", 5001), 0, 0,
       "c1\t5001\t*\t*\t*\t*\t*\t1009;1007;200;81;1;b\n"},
      {"a name holding ';'", samLine("x;y;z", 0x61, "c1", 1001, "10M", "c2", 5), 0, 0,
       "c2\t5\t*\t*\t*\t*\t*\t1000;1010;200;65633;1;x;y;z\n"},
      {"qualities below 15 add nothing", samLine("q", 0x61, "c1", 1001, "10M", "c2", 5, 0, 10, '.'), 0, 0,
       "c2\t5\t*\t*\t*\t*\t*\t1000;1010;0;65633;1;q\n"},
      {"mate unmapped: masked", samLine("u", 0x69, "c1", 1001, "10M", "c2", 5), 0, 0, ""},
      {"mate unmapped with mate fixing: written", samLine("u", 0x69, "c1", 1001, "10M", "c2", 5), 0, 1,
       "c2\t5\t*\t*\t*\t*\t*\t1000;1010;200;105;1;u\n"},
      {"no mate contig with mate fixing: no line", samLine("u", 0x69, "c1", 1001, "10M", "*", 0), 0, 1, ""},
      {"secondary: masked either way", samLine("s", 0x161, "c1", 1001, "10M", "c2", 5), 0, 1, ""},
      {"unpaired: no line", samLine("s", 0x0, "c1", 1001, "10M", "*", 0), 0, 1, ""},
      {"reduce: a lone read gets no line", samLine("a", 0x61, "c1", 1001, "10M", "c2", 5), 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SamReads sr(c.sam);
    EXPECT_EQ(writeLines(sr.reads("c1"), 0, 100000, c.reduce, c.fixmate), c.expected);
  }
}

TEST(ScoreInfoWriter, ReduceKeepsReadsSharingTheirSiteAndRangeLimitsStarts) {
  // p and q share 5' end, orientation and mate contig; r stands elsewhere;
  // s shares the site of p and q but points at another contig.
  SamReads sr(samLine("p", 0x61, "c1", 1001, "10M", "c2", 100) + samLine("q", 0xA1, "c1", 1003, "2S8M", "c2", 900) +
              samLine("r", 0x61, "c1", 2001, "10M", "c2", 100) + samLine("s", 0x61, "c1", 1001, "10M", "=", 9000));
  const std::vector<Read*> list = sr.reads("c1");
  const std::string reduced = writeLines(list, 0, 100000);
  EXPECT_EQ(countLines(reduced), 2) << reduced;
  EXPECT_NE(reduced.find(";p\n"), std::string::npos);
  EXPECT_NE(reduced.find(";q\n"), std::string::npos);
  EXPECT_EQ(countLines(writeLines(list, 0, 100000, 1, 1)), 4);
  EXPECT_EQ(countLines(writeLines(list, 0, 100000, 0, 0)), 4);
  // Only starts in [first, end) are written; reads outside still count as
  // neighbours.
  EXPECT_EQ(countLines(writeLines(list, 1000, 1001)), 1);
  EXPECT_EQ(countLines(writeLines(list, 1001, 1003)), 1);
  EXPECT_EQ(countLines(writeLines(list, 1003, 2001)), 0);
}

TEST(ScoreInfoReader, WrittenLinesAreFoundByTheMate) {
  // r1's mate lies on c2, r2's mate on c1; the lookup runs with the mate.
  SamReads sr(samLine("r", 0x61, "c1", 3, "5S5M", "c2", 701) + samLine("r", 0x91, "c2", 701, "10M", "c1", 3));
  const std::string c1 = writeLines(sr.reads("c1"), 0, 100000, 0);
  std::vector<Read*> onC2 = sr.reads("c2");
  ASSERT_EQ(onC2.size(), 1u);
  Events e(c1);
  MateInfoByVcf info;
  info.load(e.ptrs, nullptr);
  const MateInfo* m = info.lookup(*onC2[0]);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->fivePrime, -3);
  EXPECT_EQ(m->end, 7);
  EXPECT_EQ(m->score, 200);
  EXPECT_EQ(m->flagWord, 0x10000 | 0x61);
  // The read that wrote the line does not find its own line.
  std::vector<Read*> onC1 = sr.reads("c1");
  onC1[0]->start = 700;
  EXPECT_EQ(info.lookup(*onC1[0]), nullptr);
}

TEST(ScoreInfoReader, ParsingRules) {
  SamReads sr(samLine("n1", 0x81, "c1", 101, "10M", "c2", 1) + samLine("n2", 0x41, "c1", 101, "10M", "c2", 1));
  std::vector<Read*> reads = sr.reads("c1");
  ASSERT_EQ(reads.size(), 2u);
  const Read* second = std::strcmp(reads[0]->name, "n1") == 0 ? reads[0] : reads[1];
  const Read* first = second == reads[0] ? reads[1] : reads[0];
  // Lines at position 101 written by the mates of n1 (first of pair) and
  // n2 (second of pair).
  {
    Events e("c1\t101\t*\t*\t*\t*\t*\t5;;7;65;3;n1\n"
             "c1\t101\t*\t*\t*\t*\t*\t9;9;9;65;9;n1\n"   // equal key: the first stays
             // n2 is first of pair, so its mate's line lacks 0x40: this one
             // has the wrong bit.
             "c1\t101\t*\t*\t*\t*\t*\t1;2;3;65;4;n2\n");
    MateInfoByVcf info;
    info.load(e.ptrs, nullptr);
    const MateInfo* m = info.lookup(*second);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->fivePrime, 5);
    EXPECT_EQ(m->end, 0);
    EXPECT_EQ(m->score, 7);
    EXPECT_EQ(m->ordinal, 3);
    EXPECT_EQ(info.lookup(*first), nullptr);
    EXPECT_EQ(info.size(), 2u);
    // A load replaces the content; no events empty it.
    info.load({}, nullptr);
    EXPECT_EQ(info.lookup(*second), nullptr);
  }
}

// A line whose INFO does not parse is refused with status 1 (InputError),
// saying where it lies and what is wrong with it, by the window's load
// (with its place among the events) and by the finder (with its file); a
// name past what a line may hold is refused by the load, whose names take
// room of their own. A 2 MB name or a 30-digit number overflows nothing.
TEST(ScoreInfoReader, ALineThatDoesNotParseIsRefusedSayingWhereAndWhat) {
  const std::string six = ", where a score line's has six (5' end;end;score;flag word;ordinal;read name)";
  const std::string longName(2000000, 'A');
  struct Case {
    std::string info;
    std::string fault;  // after "whose INFO "
    bool finderTakes;   // the finder reads the line
  } cases[] = {
      {"1;2;3;65;n1", "(1;2;3;65;n1) has 5 fields" + six, false},
      {"", "is empty" + six, false},
      {".", "(.) has 1 field" + six, false},
      {"1;2x;3;65;4;n1", "(1;2x;3;65;4;n1) has '2x' for its end, which is no number", false},
      {"1;2;123456789012345678901234567890;65;4;n1",
       "(1;2;123456789012345678901234567890;65;4;n1) has a number of 30 digits for its score, past the 32 bits a "
       "score line's numbers hold",
       false},
      {"1;2;3;4294967297;4;n1",
       "(1;2;3;4294967297;4;n1) has a number of 10 digits for its flag word, past the 32 bits a score line's numbers "
       "hold",
       false},
      {"1;2;3;65;4;" + longName,
       "(1;2;3;65;4;" + longName.substr(0, 69) + "..., 2000011 bytes) has a read name of 2000000 bytes, past the "
       "1048575 a score line's name may hold (a read's holds at most 254)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.substr(0, 100));
    const std::string bad = "c1\t101\t*\t*\t*\t*\t*\t" + c.info + "\n";
    const std::string what = "Error: Dedup: score info fie is in incorrect format or corrupted: a line at c1:101 "
                             "whose INFO " + c.fault;
    Events e("c1\t101\t*\t*\t*\t*\t*\t1;2;3;65;4;ok\n" + bad);
    MateInfoByVcf info;
    try {
      info.load(e.ptrs, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const ScoreLineError& err) {
      EXPECT_NE(dynamic_cast<const InputError*>(&err), nullptr);
      EXPECT_EQ(err.what(), what);
      EXPECT_EQ(err.contig, "c1");
      EXPECT_EQ(err.position, 100u);
      EXPECT_EQ(err.event, 1u);
    }
    // The finder, the line in the second file.
    ScoreLineFinder finder;
    finder.reset(2);
    Events ok("c1\t101\t*\t*\t*\t*\t*\t1;2;3;65;4;ok\n"), second(bad);
    finder.events(0) = ok.ptrs;
    finder.events(1) = second.ptrs;
    if (c.finderTakes) {
      EXPECT_EQ(finder.find(100, "nothing", false), nullptr);
      continue;
    }
    try {
      finder.find(100, "ok", true);
      ADD_FAILURE() << "no error";
    } catch (const ScoreLineError& err) {
      EXPECT_EQ(err.what(), what);
      EXPECT_EQ(err.file, 1u);
    }
  }
}

TEST(ScoreInfoReader, PoolTasksGiveTheSerialMap) {
  // 45001 lines: three tasks; names repeat so that first-wins matters
  // across task boundaries.
  std::string text;
  for (int i = 0; i < 45001; ++i) {
    const int j = i % 20011;
    text += "c1\t" + std::to_string(1 + j % 50) + "\t*\t*\t*\t*\t*\t" + std::to_string(i) + ";1;2;" +
            std::to_string(j % 3 ? 65 : 129) + ";0;r" + std::to_string(j) + "\n";
  }
  Events e(text);
  thread_coop pool;
  pool.start(3);
  MateInfoByVcf serial, parallel;
  serial.load(e.ptrs, nullptr);
  parallel.load(e.ptrs, &pool);
  pool.leave();
  pool.join();
  EXPECT_EQ(serial.size(), parallel.size());
  SamReads sr(samLine("r20010", 0x41, "c1", 11, "10M", "c2", 1) + samLine("r7", 0x81, "c1", 8, "10M", "c2", 1));
  int found = 0;
  for (Read* r : sr.reads("c1")) {
    const MateInfo* a = serial.lookup(*r);
    const MateInfo* b = parallel.lookup(*r);
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a) {
      ++found;
      EXPECT_EQ(a->fivePrime, b->fivePrime);
      EXPECT_LT(a->fivePrime, 20011);  // the first of the repeated name
    }
  }
  EXPECT_EQ(found, 2);
}

TEST(ScoreInfoReader, AWindowMovedForwardHoldsWhatALoadOfItHolds) {
  // Two files' lines at 1..3000, two or three a position; the second file
  // repeats some of the first's keys with other values (the first file's
  // stay). Steps' windows overlap and move forward as Dedup's do.
  std::string a, b;
  for (int pos = 1; pos <= 3000; ++pos) {
    const std::string at = "c1\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\t";
    a += at + std::to_string(pos) + ";1;2;65;0;r" + std::to_string(pos) + "\n";
    a += at + std::to_string(pos + 1) + ";1;2;129;0;s" + std::to_string(pos) + "\n";
    if (pos % 7 == 0) b += at + "-5;1;2;65;0;r" + std::to_string(pos) + "\n";
  }
  Events ea(a), eb(b);
  auto linesOf = [&](uint32_t begin, uint32_t end) {
    std::vector<const VCFEvent*> out;
    for (const Events* e : {&ea, &eb})
      for (const VCFEvent* ev : e->ptrs)
        if (ev->start >= begin && ev->start < end) out.push_back(ev);
    return out;
  };
  MateInfoByVcf moved, loaded;
  size_t firstBytes = 0;
  uint32_t lastEnd = 0;
  for (uint32_t begin = 0; begin < 3200; begin += 100) {
    const uint32_t end = begin + 250;
    SCOPED_TRACE(begin);
    if (begin == 0)
      moved.load(linesOf(0, end), nullptr);
    else
      moved.advance(begin, linesOf(lastEnd, end), nullptr);
    lastEnd = end;
    loaded.load(linesOf(begin, end), nullptr);
    ASSERT_EQ(moved.size(), loaded.size());
    for (uint32_t at = begin > 10 ? begin - 10 : 0; at < end + 10; ++at)
      for (const std::string& name : {"r" + std::to_string(at + 1), "s" + std::to_string(at + 1)})
        for (bool notFirst : {false, true}) {
          const MateInfo* x = moved.lineOf(at, name.c_str(), notFirst);
          const MateInfo* y = loaded.lineOf(at, name.c_str(), notFirst);
          ASSERT_EQ(x == nullptr, y == nullptr) << at << " " << name;
          if (x) {
            EXPECT_EQ(x->fivePrime, y->fivePrime) << at << " " << name;
          }
        }
    // The names of lines left behind go with them.
    if (begin == 0) firstBytes = moved.bytes();
    EXPECT_LE(moved.bytes(), 2 * firstBytes);
  }
  EXPECT_EQ(moved.size(), 0u);
}

TEST(ScoreInfoWriter, ScoreSumsQualitiesOf15OrMore) {
  // Lengths around the blocks of sixteen a fast sum takes, and qualities
  // either side of 15 and past 127 (a signed byte comparison gets those
  // wrong).
  struct Case {
    const char* what;
    std::vector<uint8_t> quals;
    int32_t score;
  } cases[] = {
      {"no qualities", {}, 0},
      {"one of 15", {15}, 15},
      {"14 adds nothing", std::vector<uint8_t>(33, 14), 0},
      {"fifteen of 15", std::vector<uint8_t>(15, 15), 15 * 15},
      {"sixteen of 15", std::vector<uint8_t>(16, 15), 16 * 15},
      {"seventeen of 40", std::vector<uint8_t>(17, 40), 17 * 40},
      {"thirty-three of 200", std::vector<uint8_t>(33, 200), 33 * 200},
      {"missing qualities (0xff first)", std::vector<uint8_t>(20, 0xff), 0},
      {"254 counts", {30, 254, 14, 15, 0, 128, 127, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 93, 255}, 30 + 254 + 15 + 128 + 127 +
                                                                                             16 + 93 + 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Read r;
    r.qual = c.quals.data();
    r.len = int32_t(c.quals.size());
    EXPECT_EQ(readScore(r), c.score);
  }
  // Any length and offset agree with a plain sum.
  std::vector<uint8_t> q(300);
  uint32_t x = 12345;
  for (uint8_t& v : q) {
    x = x * 1103515245u + 12345u;
    v = uint8_t(x >> 16);
  }
  q[0] = 20;
  for (int32_t len = 1; len < 200; ++len) {
    int32_t expected = 0;
    for (int32_t i = 0; i < len; ++i) expected += q[size_t(i)] >= 15 ? q[size_t(i)] : 0;
    Read r;
    r.qual = q.data();
    r.len = len;
    ASSERT_EQ(readScore(r), expected) << len;
  }
  // A sum past what the file's number holds stops there.
  std::vector<uint8_t> high(size_t(9) << 20, 250);
  Read r;
  r.qual = high.data();
  r.len = int32_t(high.size());
  EXPECT_EQ(readScore(r), INT32_MAX);
}

TEST(ScoreInfoReader, NameHash) {
  EXPECT_EQ(readNameHash(""), 0);
  EXPECT_EQ(readNameHash("a"), 97);
  EXPECT_EQ(readNameHash("ab"), 97 * 131 + 98);
  EXPECT_EQ(readNameHash("\xff"), -1);
  // Wraps in 32 bits.
  EXPECT_EQ(readNameHash("zzzzzz"), int32_t(uint32_t(122) * 131u * 131u * 131u * 131u * 131u + 122u * 131u * 131u * 131u * 131u +
                                           122u * 131u * 131u * 131u + 122u * 131u * 131u + 122u * 131u + 122u));
}

}  // namespace
