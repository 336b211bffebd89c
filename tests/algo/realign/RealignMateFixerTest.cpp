/*
 * Feeds short SAM records to the mate fixer and compares the records that reach its output
 * callback with expected text. A fixture can shift a record first, as realignment would, and
 * leaves the mate fields stale for the fixer to mend. The calls run in a fixed order: reset for a
 * shard, add records, flush, then look at the output, because records wait in a buffer. The last
 * test needs no final flush, as it is about records already forced out.
 */
#include "algo/realign/RealignMateFixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "support/SamReads.h"

namespace {

// "name flag pos mpos isize [MC:x] [MQ:n] [PG]" of a written record, 1-based.
std::string summary(const bam1_t* b) {
  std::string s = std::string(bam_get_qname(b)) + " " + std::to_string(b->core.flag) + " " +
                  std::to_string(b->core.pos + 1) + " " + std::to_string(b->core.mpos + 1) + " " +
                  std::to_string(b->core.isize);
  if (const uint8_t* mc = bam_aux_find(b, "MC")) s += std::string(" MC:") + bam_aux_to_str(mc);
  if (const uint8_t* mq = bam_aux_find(b, "MQ")) s += " MQ:" + std::to_string(bam_aux_to_int(mq));
  if (bam_aux_find(b, "PG")) s += " PG";
  // BADBIN is in none of the expected texts, so a record written with a bin that does not fit its
  // position fails the comparison.
  if (b->core.bin != bam_reg2bin(uint32_t(b->core.pos), uint32_t(bam_footprint_end(b)))) s += " BADBIN";
  return s;
}

struct Input {
  std::string sam;
  int32_t movedTo = 0;  // 1-based new position of a realigned read; 0: unmoved
};

// The callback holds this and appends to written, so the fixture must not be copied or moved.
// written is declared before fixer and therefore outlives it.
struct RealignMateFixerFixture {
  std::vector<std::string> written;
  RealignMateFixer fixer;
  testutil::SamReads reads;

  explicit RealignMateFixerFixture(int32_t maxIsize, int32_t limit = 150000)
      : fixer([this](const bam1_t* b) { written.push_back(summary(b)); }, maxIsize, 200, limit) {}

  void add(const Input& in) {
    const BAMRead* r = reads.add(in.sam);
    // Changes go into a duplicate, so the record held by reads keeps its original position.
    bam1_t* b = bam_dup(&r->record);
    if (in.movedTo) {
      b->core.pos = in.movedTo - 1;
      b->core.bin = bam_reg2bin(uint32_t(b->core.pos), uint32_t(bam_footprint_end(b)));
    }
    // The duplicate is freed right after this call, so the fixture relies on the fixer not holding
    // on to the pointer.
    fixer.addRead(b, in.movedTo != 0, true);
    bam_destroy1(b);
  }
};

struct Case {
  const char* what;
  int32_t maxIsize;
  std::vector<Input> inputs;
  std::vector<std::string> expected;
};

TEST(RealignMateFixer, Cases) {
  // In the first case the second read moves to 291 and its 4M2D6M covers 12 reference bases, up to
  // 302. The insert size becomes 302 - 101 + 1 = 202, negative on the right-hand read. In the
  // unmapped case the mapped read loses its MQ, and the unmapped one, placed at 101, comes out
  // after it although it was added first.
  const Case cases[] = {
      {"a moved pair points at each other",
       3000,
       {{"a\t99\tc1\t101\t60\t10M\t=\t301\t210\t*\t*"}, {"a\t147\tc1\t301\t50\t4M2D6M\t=\t101\t-210\t*\t*", 291}},
       {"a 99 101 291 202 MC:4M2D6M MQ:50", "a 147 291 101 -202 MC:10M MQ:60"}},
      {"an unmoved pair gets MC and MQ too",
       3000,
       {{"a\t99\tc1\t101\t60\t10M\t=\t391\t300\t*\t*"}, {"a\t147\tc1\t391\t60\t10M\t=\t101\t-300\t*\t*"}},
       {"a 99 101 391 300 MC:10M MQ:60", "a 147 391 101 -300 MC:10M MQ:60"}},
      {"an unmapped mate is placed at its mate",
       3000,
       {{"u\t133\tc1\t95\t0\t*\t=\t101\t0\t*\t*"}, {"u\t73\tc1\t101\t60\t10M\t=\t95\t0\t*\t*\tMQ:i:0"}},
       {"u 73 101 101 0", "u 133 101 101 0 MC:10M MQ:60"}},
      {"secondary and supplementary records are written, never matched",
       3000,
       {{"s\t99\tc1\t101\t60\t10M\t=\t301\t210\t*\t*"},
        {"s\t355\tc1\t150\t60\t10M\t=\t301\t160\t*\t*"},
        {"s\t2147\tc1\t200\t60\t10M\t=\t101\t-109\t*\t*"},
        {"s\t147\tc1\t301\t60\t10M\t=\t101\t-210\t*\t*"}},
       {"s 99 101 301 210 MC:10M MQ:60", "s 355 150 301 160", "s 2147 200 101 -109",
        "s 147 301 101 -210 MC:10M MQ:60"}},
      {"a pair above the insert-size limit is left alone",
       100,
       {{"b\t99\tc1\t101\t60\t10M\t=\t301\t210\t*\t*"}, {"b\t147\tc1\t301\t60\t10M\t=\t101\t-210\t*\t*"}},
       {"b 99 101 301 210", "b 147 301 101 -210"}},
      {"records outside the shard are not written",
       3000,
       {{"o\t0\tc1\t50\t60\t10M\t*\t0\t0\t*\t*"}, {"i\t0\tc1\t120\t60\t10M\t*\t0\t0\t*\t*"},
        {"o\t0\tc1\t5001\t60\t10M\t*\t0\t0\t*\t*"}},
       {"i 0 120 0 0"}},
      {"PG tags are dropped", 3000, {{"p\t0\tc1\t120\t60\t10M\t*\t0\t0\t*\t*\tPG:Z:x"}}, {"p 0 120 0 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RealignMateFixerFixture f(c.maxIsize);
    // The shard's end is exclusive in 0-based positions: the record at 1-based 5001 is at 5000 and
    // stays out.
    f.fixer.reset(0, 100, 5000);
    for (const Input& in : c.inputs) f.add(in);
    f.fixer.flushAtShardEnd();
    EXPECT_EQ(f.written, c.expected);
  }
}

// Many pairs through a buffer of 10: forced flushes write everything once,
// sorted, and every pair still points at each other.
TEST(RealignMateFixer, ForcedFlushLosesAndStalesNothing) {
  RealignMateFixerFixture f(3000, 10);
  f.fixer.reset(0, 0, 100000);
  std::vector<std::string> sam;
  for (int i = 0; i < 60; ++i) {
    // Mates lie 250 bases apart and pairs start every 37, so in the middle of the run 12 other
    // records fall between a read and its mate, more than the buffer of 10 holds. As 250 is no
    // multiple of 37, no two records share a position.
    const int a = 1 + 37 * i, b = a + 250;
    sam.push_back(std::to_string(a) + "\tn" + std::to_string(i) + "\t99\tc1\t" + std::to_string(a) + "\t60\t10M\t=\t" +
                  std::to_string(b) + "\t260\t*\t*");
    sam.push_back(std::to_string(b) + "\tn" + std::to_string(i) + "\t147\tc1\t" + std::to_string(b) +
                  "\t60\t10M\t=\t" + std::to_string(a) + "\t-260\t*\t*");
  }
  // The position in front of the first tab is only a sort key; it is cut off again before the
  // record is added.
  std::sort(sam.begin(), sam.end(), [](const std::string& x, const std::string& y) { return std::stoi(x) < std::stoi(y); });
  for (const std::string& s : sam) f.add({s.substr(s.find('\t') + 1)});
  f.fixer.flushAtShardEnd();
  // 120 records here and two for each name below together show that nothing was lost or written
  // twice.
  ASSERT_EQ(f.written.size(), 120u);
  std::map<std::string, std::vector<std::string>> byName;
  int last = 0;
  for (const std::string& w : f.written) {
    std::istringstream in(w);
    std::string name, flag, pos, mpos;
    in >> name >> flag >> pos >> mpos;
    EXPECT_GE(std::stoi(pos), last) << w;
    last = std::stoi(pos);
    // A record without MC makes find return npos, and substr then throws, so a missing tag fails
    // the test as well.
    byName[name].push_back(pos + ">" + mpos + " " + w.substr(w.find("MC")));
  }
  for (const auto& p : byName) {
    ASSERT_EQ(p.second.size(), 2u) << p.first;
    // Cuts each entry down to its "pos>mpos" part; the position of either mate must equal the mate
    // position of the other.
    const std::string a = p.second[0].substr(0, p.second[0].find(' ')), b = p.second[1].substr(0, p.second[1].find(' '));
    EXPECT_EQ(a.substr(0, a.find('>')), b.substr(b.find('>') + 1)) << p.first;
    EXPECT_EQ(b.substr(0, b.find('>')), a.substr(a.find('>') + 1)) << p.first;
  }
}

TEST(RealignMateFixer, ARecordBehindWrittenOnesIsAnError) {
  RealignMateFixerFixture f(3000, 10);
  f.fixer.reset(0, 0, 100000);
  // Twenty records from 1000 to 1950 overfill the buffer of 10, so the earliest are already
  // written when the late one arrives.
  for (int i = 0; i < 20; ++i) f.add({"r" + std::to_string(i) + "\t0\tc1\t" + std::to_string(1000 + 50 * i) + "\t60\t10M\t*\t0\t0\t*\t*"});
  ASSERT_FALSE(f.written.empty());
  try {
    f.add({"late\t0\tc1\t1000\t60\t10M\t*\t0\t0\t*\t*"});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // rfind with start 0 can match only at the beginning, so this checks the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(std::string(e.what()).rfind("Realigner: read late at position 1000", 0), 0u) << e.what();
  }
}

}  // namespace
