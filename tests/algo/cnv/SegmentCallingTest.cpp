/*
 * Runs the steps that work on finished segments (undoing splits, calling, merging, joining with
 * SNPs, file input and output) on small signals whose outcome is known by hand or recomputed in
 * the test. Probes owns the targets, withSegments cuts them into segments with means, and rangesOf
 * reduces a result to comparable index pairs. The last test lets Segments find its own segments,
 * catches them through a hook before the undo step and has a Python oracle undo the same lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "CnvOracle.h"
#include "TestUtil.h"
#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/Segments.h"

namespace {

// Targets of 100 bases every 200 on named contigs.
struct Probes {
  // A deque, because the entries are given c_str() of its strings and push_back leaves those where
  // they are.
  std::deque<std::string> names;
  std::vector<IntervalList::Entry> entries;
  Segments::TargetList targets;
  std::vector<double> values;

  // Starts again at 1000 when the contig changes, otherwise goes on 200 after the last begin:
  // three adds on one contig give [1000,1100), [1200,1300) and [1400,1500). A contig that comes
  // back after another one counts as new.
  void add(const std::string& contig, double value) {
    if (names.empty() || names.back() != contig) names.push_back(contig);
    const uint32_t begin =
        entries.empty() || entries.back().contig != names.back().c_str() ? 1000 : entries.back().begin + 200;
    entries.push_back({names.back().c_str(), begin, begin + 100, 0, contig + "_" + std::to_string(begin)});
    values.push_back(value);
  }
  // Rebuilt on each call, since entries is a vector and may move its elements as it grows. The
  // pointers hold only until the next add(), so add all probes before making segments.
  const Segments::TargetList& list() {
    targets.clear();
    for (const auto& e : entries) targets.push_back(&e);
    return targets;
  }
};

// Segments over the given [start, end) ranges, with means from the values.
std::unique_ptr<Segments> withSegments(Probes& p, const std::vector<std::pair<int32_t, int32_t>>& ranges) {
  auto s = std::make_unique<Segments>(p.list(), p.values.data());
  for (const auto& [b, e] : ranges) {
    auto seg = s->makeSegment(p.entries[size_t(b)].contig, b, e);
    double sum = 0;
    for (int32_t i = b; i < e; ++i) sum += p.values[size_t(i)];
    // The values are log2 ratios and the mean is linear: 0.3 and 0.4 average to 0.35, giving
    // 2^0.35 = 1.274561. A range must not be empty, as its length is the divisor.
    seg->mean = std::pow(2.0, sum / (e - b));
    s->segments().push_back(std::move(seg));
  }
  return s;
}

std::vector<std::pair<int32_t, int32_t>> rangesOf(const std::vector<std::unique_ptr<Segment>>& list) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const auto& seg : list) out.emplace_back(seg->start, seg->end);
  return out;
}

}  // namespace

TEST(SegmentCallingTest, PruneAndSdUndo) {
  // Two segments of 10 probes at 0 and h over noise +-1: RSS0 = 20 and
  // joining adds 5 h^2. With c = 0.05: h^2 = 0.3 (RSS 21.5, between 21 and
  // 22) merges; h^2 = 0.4 (RSS 22, at the upper limit) does not; h^2 = 0.1
  // (RSS 20.5, within 21: the recorded merge of the last size) merges too.
  for (const auto& [h2, merged] : std::vector<std::pair<double, bool>>{{0.3, true}, {0.4, false}, {0.1, true}}) {
    Probes p;
    // The alternating noise cancels within each ten probes, so the halves have means 0 and h.
    // Joining two tens adds 10 * 10 / 20 = 5 times h^2, which for 0.3 is 1.5.
    for (int i = 0; i < 20; ++i) p.add("a", (i < 10 ? 0 : std::sqrt(h2)) + (i % 2 ? 1 : -1));
    auto s = withSegments(p, {{0, 10}, {10, 20}});
    s->setParameters(2, 100, 25, 200, "prune", 0.01, 0.05, 0.025, 0.05, 3);
    s->pruneSegments(s->segments());
    EXPECT_EQ(s->segments().size(), merged ? 1u : 2u) << h2;
    if (merged) {
      EXPECT_EQ(s->segments()[0]->end, 20);
      EXPECT_EQ(s->segments()[0]->values.size(), 20u);
    }
  }
  // A single segment is never pruned nor undone.
  {
    Probes p;
    for (int i = 0; i < 10; ++i) p.add("a", i);
    auto s = withSegments(p, {{0, 10}});
    s->pruneSegments(s->segments());
    s->sdUndoSegments(s->segments());
    EXPECT_EQ(s->segments().size(), 1u);
  }
  // SD undo joins neighbours whose medians are closer than undo SD trimmed
  // SDs, closest first; with a trimmed SD of 0 nothing joins.
  {
    Probes p;
    // The medians are 0, 0.05, 3 and 3.2. Once the two close pairs have joined they are 0.025 and
    // 3.1, a gap of 3.075 that has to survive.
    for (int i = 0; i < 40; ++i) p.add("a", (i < 10 ? 0 : i < 20 ? 0.05 : i < 30 ? 3 : 3.2) + (i % 2 ? 0.05 : -0.05));
    auto s = withSegments(p, {{0, 10}, {10, 20}, {20, 30}, {30, 40}});
    s->setParameters(2, 100, 25, 200, "sdundo", 0.01, 0.05, 0.025, 0.05, 3);
    s->prepare(false, false);
    // The cut is 3 trimmed SDs. These bounds put it above 0.15, over the first gap of 0.05, and
    // below 2.0, under the gap in the middle.
    ASSERT_GT(s->trimmedSD(), 0.05);
    ASSERT_LT(3 * s->trimmedSD(), 2.0);
    s->sdUndoSegments(s->segments());
    EXPECT_EQ(rangesOf(s->segments()), (std::vector<std::pair<int32_t, int32_t>>{{0, 20}, {20, 40}}));

    Probes flat;
    // The medians are equal here, but a distance of 0 is not below a cut of 0.
    for (int i = 0; i < 20; ++i) flat.add("a", 0);
    auto f = withSegments(flat, {{0, 10}, {10, 20}});
    f->prepare(false, false);
    ASSERT_EQ(f->trimmedSD(), 0.0);
    f->sdUndoSegments(f->segments());
    EXPECT_EQ(f->segments().size(), 2u);
  }
}

TEST(SegmentCallingTest, CallingAndNeutralMerging) {
  // Pool: the values of the segments below the outlier cutoff (0.1 in
  // log2), by the values given at construction.
  Probes p;
  cnvtest::TestRandom rnd(4);
  for (int i = 0; i < 60; ++i) p.add("a", 0.05 * rnd.normal());
  for (int i = 0; i < 20; ++i) p.add("a", 1.0 + 0.05 * rnd.normal());
  for (int i = 0; i < 20; ++i) p.add("b", -1.0 + 0.05 * rnd.normal());
  for (int i = 0; i < 20; ++i) p.add("b", 0.02 + 0.05 * rnd.normal());
  for (int i = 0; i < 20; ++i) p.add("b", 0.0 + 0.05 * rnd.normal());
  auto s = withSegments(p, {{0, 30}, {30, 60}, {60, 80}, {80, 100}, {100, 120}, {120, 140}});
  s->callSegments(0.1, 2.0, "S");
  std::vector<double> pool;
  // Segment 2, near 1.0, is above the cutoff and left out. Segment 3, near -1.0, is below it and
  // so belongs to the pool: its 20 of 120 values pull the mean to about -0.16.
  for (int i : {0, 1, 3, 4, 5}) {
    const auto& seg = *s->segments()[size_t(i)];
    pool.insert(pool.end(), p.values.begin() + seg.start, p.values.begin() + seg.end);
  }
  double mu = 0;
  for (double v : pool) mu += v;
  mu /= double(pool.size());
  double ss = 0;
  for (double v : pool) ss += (v - mu) * (v - mu);
  const double sd = std::sqrt(ss / double(pool.size() - 1));
  // With a deviation near 0.38 the cut is about 0.75, and the values around -1.0 lie some 0.84
  // from the mean, so the filter tends to drop them and tau falls back towards the noise of 0.05.
  std::vector<double> kept;
  for (double v : pool)
    if (std::fabs(v - mu) < 2 * sd) kept.push_back(v);
  double km = 0;
  for (double v : kept) km += v;
  km /= double(kept.size());
  double ks = 0;
  for (double v : kept) ks += (v - km) * (v - km);
  const double tau = std::sqrt(ks / double(kept.size() - 1));
  for (const auto& seg : s->segments()) {
    const double l = std::log2(seg->mean);
    EXPECT_EQ(seg->call, l < -tau ? -1 : l > tau ? 1 : 0) << seg->start;
  }
  EXPECT_EQ(s->segments()[2]->call, 1);
  EXPECT_EQ(s->segments()[3]->call, -1);
  EXPECT_EQ(s->segments()[0]->call, 0);

  // Neutral neighbours join within a contig, never across one nor with a
  // called segment; the first one's mean stays.
  const double firstMean = s->segments()[0]->mean;
  s->mergeNeutralSegments();
  EXPECT_EQ(rangesOf(s->segments()),
            (std::vector<std::pair<int32_t, int32_t>>{{0, 60}, {60, 80}, {80, 100}, {100, 140}}));
  EXPECT_EQ(s->segments()[0]->mean, firstMean);
  EXPECT_EQ(s->segments()[0]->values.size(), 60u);
  // valueAt takes an index into the whole target list, not an offset in the segment: 139 is the
  // last target of [100, 140) and 99 the one just before it.
  EXPECT_EQ(s->segments()[3]->valueAt(139), p.values[139]);
  EXPECT_THROW(s->segments()[3]->valueAt(99), std::invalid_argument);

  // A pool too small to filter: a warning names the sample; a mean of 1 is
  // neutral whatever the threshold.
  Probes q;
  for (double v : {0.0, 0.0, 2.0, 2.0}) q.add("a", v);
  // The means are 1 and 4. Only the first segment is in the pool, and its two zeros give a
  // threshold of 0: log2 1 is not above it, log2 4 = 2 is.
  auto t = withSegments(q, {{0, 2}, {2, 4}});
  testing::internal::CaptureStderr();
  t->callSegments(0.1, 2.0, "tiny");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning: sample tiny"), std::string::npos) << err;
  EXPECT_EQ(t->segments()[0]->call, 0);
  EXPECT_EQ(t->segments()[1]->call, 1);  // the whole pool's deviation, 0
}

TEST(SegmentCallingTest, JointSegments) {
  Probes cr, snps;
  for (int i = 0; i < 6; ++i) cr.add("a", 0);  // targets [1000,1100) [1200,1300) ...
  // SNPs are one base long and do not follow the spacing of add(), so they are entered by hand.
  // 1050 lies in target 0, 1250 and 1260 in target 1, 1650 in target 3.
  for (uint32_t pos : {1050u, 1250u, 1260u, 1650u}) {
    snps.names.push_back("a");
    snps.entries.push_back({snps.names.back().c_str(), pos, pos + 1, 0, "s"});
    snps.values.push_back(0.5);
  }
  auto crs = withSegments(cr, {{0, 6}});
  auto afs = std::make_unique<Segments>(snps.list(), snps.values.data());
  afs->segments().push_back(afs->makeSegment("a", 0, 4));
  const Segment* c = crs->segments()[0].get();
  const Segment* a = afs->segments()[0].get();

  JointSegment left("a", 1150, 1500, c, a);  // targets 1, 2; SNPs 1, 2
  EXPECT_EQ(left.firstTarget, 1);
  EXPECT_EQ(left.endTarget, 3);
  EXPECT_EQ(left.numTargets, 2);
  EXPECT_EQ(left.firstSnp, 1);
  EXPECT_EQ(left.endSnp, 3);
  JointSegment empty("a", 1500, 1600, c, a);  // target 3 only, no SNP
  EXPECT_EQ(empty.numSnps, 0);
  EXPECT_EQ(empty.firstSnp, -1);
  EXPECT_EQ(empty.endSnp, -1);
  JointSegment right("a", 1600, 2200, c, a);
  // The empty side has -1 for its SNP indices, and a plain minimum would carry that into the
  // result; the SNP range has to come from the other side alone. The length is 2200 - 1500 = 700.
  const JointSegment m = mergeJointSegments(empty, right);
  EXPECT_EQ(m.firstSnp, 3);
  EXPECT_EQ(m.endSnp, 4);
  EXPECT_EQ(m.firstTarget, 3);
  EXPECT_EQ(m.endTarget, 6);
  EXPECT_EQ(m.length, 700);
  const JointSegment all = mergeJointSegments(left, right);
  EXPECT_EQ(all.numTargets, 5);
  EXPECT_EQ(all.numSnps, 3);
  JointSegment other = right;
  other.contig = "b";
  try {
    mergeJointSegments(left, other);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot merge two segements on two contigs.");
  }

  // Fitting: narrowed to the targets, widened to the SNPs; SNPs only: their
  // span; nothing held: unchanged.
  JointSegment fit = left;  // targets [1200, 1500), SNPs 1250, 1260
  // Only the bounds move; the target and SNP indices copied from left stay. So the fit returns to
  // targets 1 and 2 although [1100, 1900) also covers 3 and 4.
  fit.start = 1100;
  fit.end = 1900;
  fit.fitToData();
  EXPECT_EQ(fit.start, 1200u);
  EXPECT_EQ(fit.end, 1500u);
  JointSegment snpOnly("a", 1000, 5000, nullptr, a);
  snpOnly.fitToData();
  EXPECT_EQ(snpOnly.start, 1050u);
  EXPECT_EQ(snpOnly.end, 1651u);
  JointSegment none("a", 7, 9, nullptr, nullptr);
  none.fitToData();
  EXPECT_EQ(none.start, 7u);
  EXPECT_EQ(none.end, 9u);

  // Rebuilding keeps one segment per joint segment, empty without SNPs.
  afs->rebuildFromJointSegments({left, empty, right});
  ASSERT_EQ(afs->segments().size(), 3u);
  EXPECT_EQ(afs->segments()[0]->start, 1);
  EXPECT_EQ(afs->segments()[0]->values.size(), 2u);
  EXPECT_EQ(afs->segments()[1]->n, 0);
  EXPECT_EQ(afs->segments()[2]->start, 3);
}

TEST(SegmentCallingTest, SegmentFileRoundTripAndReaderErrors) {
  testutil::TempDir dir;
  Probes p;
  for (int i = 0; i < 5; ++i) p.add("chr2", 0.1 * i);
  for (int i = 0; i < 4; ++i) p.add("chr1", 1.0);
  auto s = withSegments(p, {{0, 3}, {3, 5}, {5, 9}});
  s->segments()[0]->call = 1;
  s->segments()[1]->call = 0;
  s->segments()[2]->call = -1;
  const std::string path = dir.file("s.seg");
  // Lines follow the given contig order, not that of the targets, and chrX has no segments and
  // gives no line. Begins become one-based: targets 3 and 4, from 1600 to 1900, are written as
  // 1601 to 1900.
  writeSegmentFile(*s, path, "S1", {"chr1", "chr2", "chrX"});
  char mean[32];
  std::snprintf(mean, sizeof mean, "%f", s->segments()[0]->mean);
  EXPECT_EQ(testutil::readFile(path),
            "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
            "S1\tchr1\t1001\t1700\t4\t2.000000\t-\n"
            "S1\tchr2\t1001\t1500\t3\t" + std::string(mean) + "\t+\n"
            "S1\tchr2\t1601\t1900\t2\t1.274561\t0\n");
  // Probe counts per contig add up to the targets per contig.
  auto r = testutil::runShell("awk -F'\\t' 'NR>1{n[$2]+=$5} END{print n[\"chr1\"], n[\"chr2\"]}' " + path);
  EXPECT_EQ(r.out, "4 5\n");

  // Reading it back: contig order of the targets is what counts, so write
  // in target order first.
  writeSegmentFile(*s, path, "S1", {"chr2", "chr1"});
  auto back = readSegmentFile("S1", path, p.list(), p.values.data());
  ASSERT_EQ(back->segments().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->segments()[i]->start, s->segments()[i]->start);
    EXPECT_EQ(back->segments()[i]->end, s->segments()[i]->end);
    EXPECT_EQ(back->segments()[i]->call, s->segments()[i]->call);
    // The file keeps six decimals and the mean comes back at float precision. The expected value
    // goes through the same two roundings, since the exact mean would in general not compare
    // equal.
    EXPECT_EQ(back->segments()[i]->mean, double(float(std::stod(std::to_string(s->segments()[i]->mean)))));
  }

  const std::string head = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
  const std::string l1 = "S1\tchr2\t1001\t1500\t3\t1.1\t";
  const std::string l2 = "S1\tchr2\t1601\t1900\t2\t1.0\t0\n";
  const std::string locus = "Interval list contig/start/end locus does not match those in the CNV result file.";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // 0x3E9 is 1001, the right start, so that line can fail only for its notation; 01001 read as
  // octal would be 513 and miss the locus. Num_Probes may go up to 9, the number of targets in p.
  const std::vector<Case> cases = {
      {"# note\n" + head + l1 + "0\n" + l2, ""},
      {head + l1 + "+1\n" + l2, ""},
      {head + "\n" + l1 + "+\n", "CNV result file  is ill-formed."},
      {head + "S2\tchr2\t1001\t1500\t3\t1.1\t+\n", "Sample name of the CNV result file does not match."},
      {head + "S1\tchr2\t1002\t1500\t3\t1.1\t+\n", locus},
      {head + l2 + l1 + "+\n", locus},
      {head + "S1\tchr2\t01001\t1500\t3\t1.1\t0\n", ""},  // decimal, leading zero
      {head + "S1\tchr2\t1001\t1500\t0\t1.1\t+\n", "line 2: Num_Probes 0 is outside 1 to 9"},
      {head + "S1\tchr2\t1001\t1500\t10\t1.1\t+\n", "line 2: Num_Probes 10 is outside 1 to 9"},
      {head + "S1\tchr2\t0x3E9\t1500\t3\t1.1\t+\n", "must be decimal numbers"},
  };
  for (const Case& c : cases) {
    testutil::writeFile(path, c.text);
    try {
      auto got = readSegmentFile("S1", path, p.list(), p.values.data());
      EXPECT_EQ(c.error, "") << c.text;
      // A +1 in the call column is expected to read as neutral, like 0 and unlike the bare + of
      // the round trip above.
      for (const auto& seg : got->segments()) EXPECT_EQ(seg->call, 0) << c.text;
    } catch (const std::exception& e) {
      EXPECT_NE(c.error, "") << c.text << ": " << e.what();
      if (!c.error.empty()) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
  try {
    readSegmentFile("S1", dir.file("missing.seg"), p.list(), p.values.data());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to open file segment file. " + dir.file("missing.seg") + ": No such file"),
              std::string::npos)
        << e.what();
  }
}

namespace {

// Records the segment list at each hook call, as copied ranges because the undo step goes on to
// change the list. The hook is static and finds its object through self, which must be an
// UndoCapture.
struct UndoCapture {
  std::vector<std::vector<std::pair<int32_t, int32_t>>> lists;
  static void hook(void* self, const std::vector<std::unique_ptr<Segment>>& list) {
    static_cast<UndoCapture*>(self)->lists.push_back(rangesOf(list));
  }
};

}  // namespace

TEST(SegmentCallingTest, UndoStepsEqualNumpyOnSimulatedSignals) {
  // Weak steps leave splits for the undo steps to take back.
  cnvtest::TestRandom rnd(21);
  testutil::TempDir dir;
  int changedSomething = 0;
  for (int trial = 0; trial < 3; ++trial) {
    for (const char* method : {"prune", "sdundo"}) {
      Probes p;
      for (int c = 0; c < 2; ++c) {
        double level = 0;
        for (int i = 0; i < 150; ++i) {
          if (i % 30 == 0) level = (rnd.below(3) == 0 ? 0.6 : 0.15) * rnd.normal();
          p.add("c" + std::to_string(c), level + 0.2 * rnd.normal());
        }
      }
      Segments s(p.list(), p.values.data());
      s.setParameters(2, 1000, 25, 200, method, 0.05, 0.05, 0.025, 0.05, 3);
      UndoCapture capture;
      // Has to be set before segment(), which is expected to call it once for each of the two
      // contigs.
      s.setBeforeUndoHook(&UndoCapture::hook, &capture);
      s.prepare(true, false);
      s.segment();
      ASSERT_EQ(capture.lists.size(), 2u);
      std::vector<std::pair<int32_t, int32_t>> expected;
      for (size_t c = 0; c < 2; ++c) {
        // The captured ranges index all 300 probes, while the oracle sees one contig as 0 to 149;
        // base is taken off on writing and added back on reading.
        const int32_t base = int32_t(c) * 150;
        std::string text;
        char buf[40];
        for (int i = 0; i < 150; ++i) {
          // The values are those held by s, not the raw probes, and %.17g carries a double through
          // text without loss.
          std::snprintf(buf, sizeof buf, i ? " %.17g" : "%.17g", s.values()[size_t(base + i)]);
          text += buf;
        }
        text += "\n";
        for (const auto& [b, e] : capture.lists[c]) text += std::to_string(b - base) + " " + std::to_string(e - base) + "\n";
        testutil::writeFile(dir.file("in"), text);
        const double param = std::string(method) == "prune" ? 0.05 : 3 * s.trimmedSD();
        char pbuf[40];
        std::snprintf(pbuf, sizeof pbuf, "%.17g", param);
        ASSERT_TRUE(cnvtest::runOracle("undo_oracle.py", {method, pbuf, dir.file("in"), dir.file("out")}));
        const std::vector<double> n = cnvtest::readNumbers(dir.file("out"));
        for (size_t k = 0; k + 1 < n.size(); k += 2) expected.emplace_back(int32_t(n[k]) + base, int32_t(n[k + 1]) + base);
        // The output is a flat list of start and end pairs, so a length other than twice the
        // captured count means that segments were joined.
        changedSomething += capture.lists[c].size() * 2 != n.size();
      }
      EXPECT_EQ(rangesOf(s.segments()), expected) << method << " trial " << trial;
    }
  }
  // Of the 12 contig runs at least 3 must have changed; if the undo steps had nothing to do, equal
  // ranges would prove little.
  EXPECT_GT(changedSomething, 2);
}
