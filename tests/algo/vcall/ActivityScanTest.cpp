// The Haplotyper engine's shard set-up, its record sink and the activity
// scan, on small SAM fixtures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "MiniRun.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "readdata/io/BGZFHandle.h"

namespace {

using hapltest::MiniRun;
using hapltest::SamRead;

const std::string kRef = hapltest::randomBases(3000, 11);

// n reads of length len at 1-based pos, matching the reference except where
// edit says: a base at read offset changed, or a CIGAR of its own.
std::vector<SamRead> stack(const std::string& prefix, int n, int pos, int len, const std::string& cigar = "",
                           const std::string& seq = "", const std::string& rg = "rg1") {
  std::vector<SamRead> out;
  for (int i = 0; i < n; ++i) {
    SamRead r;
    r.name = prefix + std::to_string(i);
    r.pos = pos;
    r.cigar = cigar.empty() ? std::to_string(len) + "M" : cigar;
    r.seq = seq.empty() ? kRef.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(len)) : seq;
    r.rg = rg;
    out.push_back(r);
  }
  return out;
}

std::string withBase(int pos, int len, int offset, char base) {
  std::string s = kRef.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(len));
  s[static_cast<size_t>(offset)] = base == s[static_cast<size_t>(offset)] ? 'N' : base;
  return s;
}

char otherBase(char b) { return b == 'A' ? 'C' : 'A'; }

TEST(HaplotyperEngine, ShardRangeIsWidenedWithinTheContig) {
  MiniRun run({{"c1", kRef}}, stack("r", 3, 101, 100));
  run.start({});
  // Where the scanned values end (the depth window holds every scanned
  // batch; the activity one only for the multi-k-mer assembler).
  auto scannedEnd = [&run] {
    const DepthWindow& w = run.engine().pipeline().depthWindow();
    return w.start() + static_cast<uint32_t>(w.size());
  };
  run.beginShard(50, 2000);
  EXPECT_EQ(run.engine().spanBegin(), 0u);
  EXPECT_EQ(run.engine().spanEnd(), 2700u);  // 2000 + 2 x 300 + 100
  run.step(50, 1050);
  // The first step scans [0, 950).
  EXPECT_EQ(run.engine().pipeline().depthWindow().start(), 0u);
  EXPECT_EQ(scannedEnd(), 950u);
  EXPECT_EQ(run.engine().pipeline().activityWindow().size(), 0u);
  run.engine().finish();

  run.beginShard(1000, 3000);
  EXPECT_EQ(run.engine().spanBegin(), 900u);
  EXPECT_EQ(run.engine().spanEnd(), 3000u);  // not past the contig
  run.step(1000, 1020);  // a short first step
  EXPECT_EQ(scannedEnd(), 920u);
  run.step(1020, 3000);  // the last step scans on to the contig end
  EXPECT_EQ(scannedEnd(), 3000u);
  run.engine().finish();

  run.beginShard(0, 1000);
  run.step(0, 60);  // to < 100 and not the shard's end: nothing scanned
  EXPECT_EQ(run.engine().pipeline().depthWindow().size(), 0u);
  run.engine().finish();
}

TEST(HaplotyperEngine, RecordSinkHoldsRecordsWhileAsked) {
  MiniRun run({{"c1", kRef}}, stack("r", 3, 101, 100));
  run.start({"--emit_mode", "gvcf"});
  run.beginShard(0, 3000);
  run.scan(0, 500);  // the reference window is [0, 500)
  Haplotyper::Engine& e = run.engine();
  static const char kBlockBase = 'T';
  VCFRecord block;
  block.contig = "c1";
  block.pos = 10;
  block.ref = Allele{&kBlockBase, 1};
  block.alts = {kNonRefAllele};
  VCFRecord variant = block;
  variant.pos = 20;
  variant.alts = {makeAllele("G"), kNonRefAllele};
  e.setHoldRecords(true);
  e.writeRecord(block);  // nothing pending: written at once
  EXPECT_TRUE(e.pendingRecords().empty());
  e.writeRecord(variant);
  block.pos = 30;
  e.writeRecord(block);  // held behind the variant, its REF from the window
  ASSERT_EQ(e.pendingRecords().size(), 2u);
  EXPECT_EQ(e.pendingRecords()[0].pos, 20);
  const Allele& ref = e.pendingRecords()[1].ref;
  ASSERT_EQ(ref.length, 1);
  EXPECT_EQ(ref.bases[0], kRef[30]);
  e.pendingRecords().clear();
  e.setHoldRecords(false);
  e.finish();
}

// Band lines coming while records are held keep their place among them.
TEST(HaplotyperEngine, HeldBandLinesKeepTheirPlace) {
  MiniRun run({{"c1", kRef}}, stack("r", 3, 101, 100));
  run.start({"--emit_mode", "gvcf"});
  run.openOutput();
  run.beginShard(0, 3000);
  Haplotyper::Engine& e = run.engine();
  static const char kBase = 'T';
  auto variant = [](int32_t pos) {
    VCFRecord r;
    r.contig = "c1";
    r.pos = pos;
    r.ref = Allele{&kBase, 1};
    r.alts = {makeAllele("G"), kNonRefAllele};
    return r;
  };
  auto band = [&](const std::string& text, uint32_t begin) { e.writeBandLine(text.data(), text.size(), begin, begin + 1); };
  e.setHoldRecords(true);
  band("band 5\n", 5);  // nothing held: written at once
  VCFRecord v = variant(20);
  e.writeRecord(v);
  band("band 21\n", 21);
  band("band 22\n", 22);
  v = variant(30);
  e.writeRecord(v);
  band("band 31\n", 31);
  ASSERT_EQ(e.pendingRecords().size(), 2u);
  e.writePendingRecords();
  EXPECT_FALSE(e.holdRecords());
  EXPECT_TRUE(e.pendingRecords().empty());
  std::unique_ptr<Algo::Result> result = e.finish();
  auto* hr = dynamic_cast<Haplotyper::Result*>(result.get());
  ASSERT_NE(hr, nullptr);
  auto* vr = dynamic_cast<VariantCallAlgo::Result*>(hr->vcf.get());
  ASSERT_TRUE(vr && vr->part);
  BGZFHandle in(vr->part->reader());
  std::string text;
  char buf[4096];
  for (int64_t n; (n = in.read(buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  std::vector<std::string> starts;
  for (size_t from = 0; from < text.size();) {
    size_t nl = text.find('\n', from);
    starts.push_back(text.substr(from, std::min(text.find('\t', from), nl) - from));
    from = nl + 1;
  }
  // The shard's own records (from finish) come after these.
  ASSERT_GE(starts.size(), 6u);
  starts.resize(6);
  EXPECT_EQ(starts, (std::vector<std::string>{"band 5", "c1", "band 21", "band 22", "c1", "band 31"}));
}

struct ScanCase {
  const char* name;
  std::vector<SamRead> reads;
  std::vector<std::string> options;
  int pos;             // 0-based position looked at
  bool active;         // activity > 0
  int spread;
  int depth;
};

TEST(ActivityScan, PositionsBecomeActiveOnNonReferenceEvidence) {
  std::vector<ScanCase> cases;
  // Deep agreement with the reference.
  cases.push_back({"all reference", stack("r", 40, 101, 100), {}, 150, false, 0, 40});
  // A SNP in half of 30 reads.
  {
    auto reads = stack("a", 15, 101, 100);
    auto alt = stack("b", 15, 101, 100, "", withBase(101, 100, 49, otherBase(kRef[149])));
    reads.insert(reads.end(), alt.begin(), alt.end());
    cases.push_back({"het SNP", reads, {}, 149, true, 0, 30});
    cases.push_back({"het SNP, ploidy 1", reads, {"--ploidy", "1"}, 149, true, 0, 30});
    cases.push_back({"low base quality ignored", reads, {"--min_base_qual", "45"}, 149, false, 0, 30});
    cases.push_back({"low mapping quality ignored", reads, {"--min_map_qual", "61"}, 149, false, 0, 0});
  }
  // A 3-base deletion after 50 bases: each deleted position is evidence
  // (quality 30) unless min_base_qual is 30 or more.
  {
    std::string seq = kRef.substr(100, 50) + kRef.substr(153, 50);
    auto reads = stack("d", 20, 101, 103, "50M3D50M", seq);
    cases.push_back({"deletion", reads, {}, 151, true, 0, 20});
    cases.push_back({"deletion, min_base_qual 30", reads, {"--min_base_qual", "30"}, 151, false, 0, 20});
    cases.push_back({"deletion, min_base_qual 29", reads, {"--min_base_qual", "29"}, 151, true, 0, 20});
  }
  // An insertion: the matching base after it counts against the reference.
  {
    std::string seq = kRef.substr(100, 50) + "T" + kRef.substr(150, 50);
    auto reads = stack("i", 20, 101, 100, "50M1I50M", seq);
    cases.push_back({"base after an insertion", reads, {}, 150, true, 0, 20});
    cases.push_back({"base two after an insertion", reads, {}, 151, false, 0, 20});
  }
  // Soft clips of 10 (or 6) high-quality bases ending at 1-based 201: the
  // clip's edge base is evidence, and its mean clip length sets the spread.
  for (int clip : {10, 6}) {
    std::string seq = kRef.substr(100, 100) + std::string(static_cast<size_t>(clip), 'A');
    auto reads = stack("s", 20, 101, 100 + clip, "100M" + std::to_string(clip) + "S", seq);
    cases.push_back({clip == 10 ? "soft clip 10" : "soft clip 6", reads, {}, 199, true, clip == 10 ? 10 : 0, 20});
  }
  // Pairs: a fragment of 50 bases leaves the forward read's bases past it
  // out; a long pair with a negative template length keeps all of them.
  {
    auto shortPair = stack("f", 20, 101, 100);
    for (SamRead& r : shortPair) {
      r.flag = 0x1 | 0x20 | 0x40;
      r.mateContig = "=";
      r.matePos = 101;
      r.isize = 50;
    }
    cases.push_back({"short fragment, inside", shortPair, {}, 140, false, 0, 20});
    cases.push_back({"short fragment, past its end", shortPair, {}, 160, false, 0, 0});
    auto longPair = stack("g", 20, 101, 100);
    for (SamRead& r : longPair) {
      r.flag = 0x1 | 0x10 | 0x80;
      r.mateContig = "=";
      r.matePos = 151;
      r.isize = -300;
    }
    cases.push_back({"long pair, negative template length", longPair, {}, 120, false, 0, 20});
  }
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    MiniRun run({{"c1", kRef}}, c.reads);
    run.start(c.options);
    run.beginShard(0, 3000);
    run.scan(0, 1000);
    const double a = run.engine().batchActivity()[c.pos];
    EXPECT_EQ(a > 0, c.active) << a;
    if (!c.active) {
      EXPECT_LE(a, 0.0);
    }
    EXPECT_EQ(run.engine().batchSpread()[c.pos], c.spread);
    EXPECT_EQ(run.engine().batchDepth()[c.pos], c.depth);
    run.engine().finish();
  }
}

// A batch longer than the positions whose likelihood rows the scan holds
// (Haplotyper::kScanPositions) is scored a part at a time: every position
// gets what a batch of its own part gives it, at the parts' borders too (a
// SNP, a deletion across one, soft clips and a gap in the intervals).
TEST(ActivityScan, LongBatchScoresEveryPositionAsItsPartAlone) {
  auto reads = stack("a", 15, 951, 100);
  auto alt = stack("b", 15, 951, 100, "", withBase(951, 100, 49, otherBase(kRef[999])));
  auto del = stack("d", 20, 981, 103, "19M3D81M", kRef.substr(980, 19) + kRef.substr(1002, 81));
  auto clip = stack("s", 20, 1901, 110, "100M10S", kRef.substr(1900, 100) + std::string(10, 'A'));
  auto late = stack("r", 5, 2101, 100);  // reads in the last part too
  for (const auto* more : {&alt, &del, &clip, &late}) reads.insert(reads.end(), more->begin(), more->end());
  ASSERT_EQ(Haplotyper::kScanPositions, 1000u);
  struct Scores {
    std::vector<double> activity;
    std::vector<int32_t> spread, depth;
  };
  auto scan = [&reads](const std::vector<std::pair<uint32_t, uint32_t>>& batches) {
    MiniRun run({{"c1", kRef}}, reads);
    run.start({}, {{0, 1500}, {1600, 3000}});
    run.beginShard(1600, 3000);  // the second interval's shard sees both
    Scores out;
    for (const auto& [from, to] : batches) {
      run.scan(from, to);
      const Haplotyper::Engine& e = run.engine();
      out.activity.insert(out.activity.end(), e.batchActivity(), e.batchActivity() + (to - from));
      out.spread.insert(out.spread.end(), e.batchSpread(), e.batchSpread() + (to - from));
      out.depth.insert(out.depth.end(), e.batchDepth(), e.batchDepth() + (to - from));
    }
    run.engine().finish();
    return out;
  };
  const Scores whole = scan({{0, 2500}});
  const Scores parts = scan({{0, 1000}, {1000, 2000}, {2000, 2500}});
  EXPECT_GT(whole.activity[999], 0);
  EXPECT_GT(whole.activity[1001], 0);
  EXPECT_EQ(whole.spread[1999], 10);
  EXPECT_EQ(whole.depth[1550], 0);
  for (size_t i = 0; i < 2500; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::signbit(whole.activity[i]), std::signbit(parts.activity[i]));
    EXPECT_EQ(whole.activity[i], parts.activity[i]);
    EXPECT_EQ(whole.spread[i], parts.spread[i]);
    EXPECT_EQ(whole.depth[i], parts.depth[i]);
  }
}

TEST(ActivityScan, AllReferenceActivityIsNegativeZero) {
  MiniRun run({{"c1", kRef}}, stack("r", 40, 101, 100));
  run.start({});
  run.beginShard(0, 3000);
  run.scan(0, 1000);
  const double a = run.engine().batchActivity()[150];
  EXPECT_EQ(a, 0.0);
  EXPECT_TRUE(std::signbit(a));
  run.engine().finish();
}

TEST(ActivityScan, ExcludedSamplesAndIntervals) {
  auto reads = stack("a", 15, 101, 100, "", withBase(101, 100, 49, otherBase(kRef[149])), "rg2");
  auto ref = stack("b", 15, 101, 100, "", "", "rg1");
  reads.insert(reads.end(), ref.begin(), ref.end());
  MiniRun run({{"c1", kRef}}, reads, {"rg1:S1", "rg2:S2"});
  // Only S1, whose reads agree with the reference: S2 adds nothing.
  run.start({"--sample", "S1"});
  run.beginShard(0, 3000);
  run.scan(0, 1000);
  EXPECT_EQ(run.engine().batchDepth()[149], 15);
  EXPECT_LE(run.engine().batchActivity()[149], 0.0);
  run.engine().finish();
  // Both samples, but only [0, 140) and [160, 3000) asked for: 149 is never
  // active and has no depth.
  run.start({}, {{0, 140}, {160, 3000}});
  run.beginShard(160, 3000);
  run.scan(0, 1000);
  EXPECT_EQ(run.engine().batchDepth()[149], 0);
  EXPECT_LE(run.engine().batchActivity()[149], 0.0);
  EXPECT_EQ(run.engine().batchDepth()[130], 30);
  EXPECT_EQ(run.engine().batchDepth()[170], 30);
  run.engine().finish();
}

TEST(ActivityScan, GivenSitesWithoutCoverage) {
  MiniRun run({{"c1", kRef}}, stack("r", 5, 101, 100));
  std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  vcf += "c1\t501\t.\t" + kRef.substr(500, 1) + "\tA\t.\tPASS\t.\n";
  vcf += "c1\t601\t.\t" + kRef.substr(600, 1) + "\tA\t.\tLowQual\t.\n";
  vcf += "c1\t701\t.\t" + kRef.substr(700, 1) + "\tA\t.\t.\t.\n";
  testutil::writeFile(run.file("given.vcf"), vcf);
  testutil::CommandResult r =
      testutil::runShell("cd " + run.dir() + " && bgzip given.vcf && tabix -p vcf given.vcf.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  run.start({"--given", run.file("given.vcf.gz")});
  run.beginShard(0, 3000);
  run.scan(0, 1000);
  EXPECT_EQ(run.engine().batchActivity()[500], 1.0);
  EXPECT_EQ(run.engine().batchActivity()[600], 0.0);
  EXPECT_EQ(run.engine().batchActivity()[700], 1.0);
  run.engine().finish();
}

}  // namespace
