// Unit tests of the variant-calling base: GQ bands, assembly names, the gVCF
// band state of the engine, the shard result, and split configurations.

#include "algo/calling/VariantCallAlgo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/genotype/GQBands.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFWriter.h"
#include "support/TestUtil.h"

namespace {

TEST(GQBandsTest, ParsesBandLists) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int> bounds;
  };
  const Case kCases[] = {
      {nullptr, true, {kMaxGQBound}},
      {"5", true, {5, kMaxGQBound}},
      {"1-5/2", true, {1, 3, kMaxGQBound}},
      {"1-3,10,20-40/10", true, {1, 2, 10, 20, 30, kMaxGQBound}},
      {"1,2147483647", true, {1, kMaxGQBound}},
      {"0-10", false, {}},    // the first bound must be at least 1
      {"1-60,50-99", false, {}},  // 50 is not above 59
      {"5-5", false, {}},     // empty range
      {"1-10/0", false, {}},  // step below 1
      {"1-2147483647", false, {}},  // more bands than a gVCF takes
      {"x", false, {}},
      {"", false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    std::vector<int> bounds = {7};
    ASSERT_EQ(parseGQBands(c.text, bounds), c.ok);
    if (c.ok) {
      EXPECT_EQ(bounds, c.bounds);
    }
  }
  std::vector<int> def;
  ASSERT_TRUE(parseGQBands(kDefaultGQBands, def));
  ASSERT_EQ(def.size(), 65u);
  EXPECT_EQ(def[58], 59);
  EXPECT_EQ(std::vector<int>(def.begin() + 59, def.end()), (std::vector<int>{60, 70, 80, 90, 99, kMaxGQBound}));

  int32_t lo, hi;
  findGQBand(def, 0, lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 1);
  findGQBand(def, 65, lo, hi);
  EXPECT_EQ(lo, 60);
  EXPECT_EQ(hi, 70);
  findGQBand(def, 99, lo, hi);
  EXPECT_EQ(lo, 99);
  EXPECT_EQ(hi, kMaxGQBound);
}

// The table gives the band the search finds, for GQs in and out of its
// range, with the default bands and with lists cut at other places.
TEST(GQBandsTest, TableGivesTheSearchedBand) {
  for (const char* text : {kDefaultGQBands, static_cast<const char*>(nullptr), "5", "1-3,10,20-40/10", "50-200/50"}) {
    SCOPED_TRACE(text ? text : "(null)");
    std::vector<int> bounds;
    ASSERT_TRUE(parseGQBands(text, bounds));
    const GQBandTable table(bounds);
    for (int gq : {-2147483647 - 1, -1, 0, 1, 4, 5, 9, 10, 35, 59, 60, 98, 99, 100, 150, 2147483647}) {
      int32_t low = -7, high = -7, wantLow, wantHigh;
      findGQBand(bounds, gq, wantLow, wantHigh);
      table.find(gq, low, high);
      EXPECT_EQ(low, wantLow) << gq;
      EXPECT_EQ(high, wantHigh) << gq;
    }
  }
}

TEST(VariantCallAlgoTest, AssemblyNameFromReferencePath) {
  struct Case {
    const char* path;
    const char* assembly;
  };
  const Case kCases[] = {
      {"/ref/GRCh37_v37.fa", "b37"},   {"/ref/human_b37.fasta", "b37"}, {"/ref/ucsc.hg19.b37.fa", "hg19"},
      {"/ref/hg18.fa", "hg18"},        {"/ref/b36/ref.fa", "b36"},      {"/ref/Homo_hg38.fa", "hg38"},
      {"/ref/GRCh38.fa", "hg38"},      {"/ref/ref.fa", "unknown"},
  };
  for (const Case& c : kCases) EXPECT_STREQ(getAssemblyName(c.path), c.assembly) << c.path;
}

// A caller whose engine is driven by hand.
class ProbeCaller final : public VariantCallAlgo {
 public:
  ProbeCaller(AlgoContext* ctx, const std::string& out, int emitMode) : VariantCallAlgo(ctx, "Probe") {
    emitMode_ = emitMode;
    outputSamples_ = {"S1"};
    outputPath_ = out;
  }
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int) override;
};

class ProbeEngine final : public VariantCallAlgo::Engine {
 public:
  ProbeEngine(AlgoContext* ctx, ProbeCaller* algo) : Engine(ctx, algo) {}
  void process(uint32_t, uint32_t) override {}
  // Reference positions [a, b) with rows (0, -l) of the given likelihoods.
  uint32_t add(uint32_t a, const std::vector<double>& l) {
    std::vector<double> rows;
    for (double v : l) {
      rows.push_back(0);
      rows.push_back(v);
    }
    std::string bases(l.size(), 'A');
    std::vector<int> depths(l.size(), 10);
    return addRefConfidence(a, a + static_cast<uint32_t>(l.size()), bases.data(), depths.data(), rows.data(), 1);
  }
  void snp(uint32_t p, uint32_t len = 1) {
    static const char kRef[] = "ACGTACGT";
    VCFRecord& r = record_;
    r.contig = ctx_->shard.contig;
    r.pos = static_cast<int32_t>(p);
    r.end = static_cast<int32_t>(p + len);
    r.ref = Allele{kRef, static_cast<int>(len)};
    r.alts = {Allele{kRef + 1, 1}, kNonRefAllele};
    r.setFormat("S1", "GT", "0/1");
    emitRecord(r);
  }
};

std::unique_ptr<Algo::Engine> ProbeCaller::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new ProbeEngine(ctx, this));
}

// Column k of every line.
std::vector<std::string> fields(const std::vector<std::string>& lines, int k) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    size_t from = 0;
    for (int i = 0; i < k; ++i) from = l.find('\t', from) + 1;
    out.push_back(l.substr(from, l.find('\t', from) - from));
  }
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ref_.reset(new FAHandle(testutil::dataPath("ref.fa").c_str()));
    ctx_.reference = ref_.get();
    ctx_.commandLine = "driver -r ref.fa";
    out_ = dir_.file("out.g.vcf");
    algo_.reset(new ProbeCaller(&ctx_, out_, kEmitGvcf));
    algo_->init();
    wctx_ = ctx_;
    engine_.reset(static_cast<ProbeEngine*>(algo_->createEngine(&wctx_, 0).release()));
  }

  // Shard [begin, end) of contig NC_016823.1 (5153 bases), cut from the
  // whole contig.
  void begin(uint32_t b, uint32_t e, int number = 0) {
    wctx_.shard.contig = contig_.name;
    wctx_.shard.begin = b;
    wctx_.shard.end = e;
    wctx_.shard.shardNumber = number;
    wctx_.shard.workInterval = &contig_;
    wctx_.contig = &contig_;
    engine_->beginShard();
  }

  // What of the last merged result's size its part held in memory.
  uint64_t partMemory_ = 0;

  // Finishes the shard and merges it; returns the result's size.
  uint64_t endAndMerge() {
    std::unique_ptr<Algo::Result> r = engine_->finish();
    uint64_t size = r->size();
    auto* vr = dynamic_cast<VariantCallAlgo::Result*>(r.get());
    partMemory_ = vr && vr->part ? vr->part->memoryBytes() : 0;
    algo_->merge(wctx_.shard, std::move(r));
    return size;
  }

  std::vector<std::string> records() {
    engine_.reset();
    algo_->finish();
    std::vector<std::string> lines;
    std::string text = testutil::readFile(out_);
    size_t from = 0;
    while (from < text.size()) {
      size_t nl = text.find('\n', from);
      std::string line = text.substr(from, nl - from);
      if (line[0] != '#') lines.push_back(line);
      from = nl + 1;
    }
    return lines;
  }

  testutil::TempDir dir_;
  std::unique_ptr<FAHandle> ref_;
  AlgoContext ctx_, wctx_;
  Contig contig_{"NC_016823.1", 0, 5153};
  std::string out_;
  std::unique_ptr<ProbeCaller> algo_;
  std::unique_ptr<ProbeEngine> engine_;
};

TEST_F(EngineTest, BandsFollowTheGQOfEachPosition) {
  begin(0, 1000);
  // GQ 45, 45, 55, 65: blocks [45,46) x2, [55,56), [60,70).
  EXPECT_EQ(engine_->add(10, {-4.55, -4.55, -5.55, -6.55}), 14u);
  EXPECT_EQ(engine_->firstBlock().start, 10u);
  EXPECT_EQ(engine_->firstBlock().end, 12u);
  EXPECT_EQ(engine_->firstBlock().bandLow, 45);
  EXPECT_EQ(engine_->firstBlock().bandHigh, 46);
  EXPECT_EQ(engine_->currentBlock().start, 13u);
  EXPECT_EQ(engine_->currentBlock().bandLow, 60);
  EXPECT_EQ(engine_->currentBlock().bandHigh, 70);
  // 10 x 10 = 100 is capped at 99; 10 x 0.55 truncates to 5.
  engine_->add(14, {-10, -0.55});
  EXPECT_EQ(engine_->currentBlock().GQs, std::vector<int>{5});
  EXPECT_EQ(engine_->currentBlock().start, 15u);
  // Positions already covered are skipped.
  EXPECT_EQ(engine_->add(12, {-0.55, -0.55, -0.55}), 15u);
  EXPECT_EQ(engine_->currentBlock().end, 16u);
  // The shard does not end its interval: the open block travels.
  const uint64_t size = endAndMerge();
  EXPECT_EQ(size, 1024u + 16u * 2 + 16u * 1 + partMemory_);

  begin(1000, 5153, 1);
  engine_->add(1000, {-0.55, -0.55});
  endAndMerge();
  // The held-back first block of shard 0 and everything after it; the open
  // block [15,16) is written when shard 1 brings no continuation.
  std::vector<std::string> recs = records();
  EXPECT_EQ(fields(recs, 1), (std::vector<std::string>{"11", "13", "14", "15", "16", "1001"}));
  EXPECT_NE(recs[0].find("END=12\t"), std::string::npos) << recs[0];
  EXPECT_NE(recs[3].find("\tGT:DP:GQ:MIN_DP:PL\t0:10:99:10:0,100"), std::string::npos) << recs[3];
  EXPECT_NE(recs[5].find("END=1002\t"), std::string::npos) << recs[5];
}

// A band's PLs are the smallest of its positions', also when the band goes
// on over several stretches.
TEST_F(EngineTest, BandPLsAreTheSmallestOfTheirPositions) {
  begin(0, 5153);
  // GQ 20 (PLs 21, 20); GQ 35 (36), going on in the next stretch (35).
  engine_->add(0, {-2.06, -2.04, -3.58});
  engine_->add(3, {-3.52});
  // GQ 34 (35: the band record says GQ 35); GQ 35 (36), going on (36).
  engine_->add(4, {-3.49, -3.58});
  engine_->add(6, {-3.59});
  endAndMerge();
  std::vector<std::string> recs = records();
  EXPECT_EQ(fields(recs, 1), (std::vector<std::string>{"1", "3", "5", "6"}));
  EXPECT_EQ(fields(recs, 9), (std::vector<std::string>{"0:10:20:10:0,20", "0:10:35:10:0,35", "0:10:35:10:0,35",
                                                       "0:10:36:10:0,36"}));
}

TEST_F(EngineTest, RecordsCutBlocksAndGapsCloseThem) {
  begin(0, 5153);
  engine_->add(0, {-2.05, -2.05});
  engine_->snp(2, 3);  // covers [2,5)
  // A stretch starting inside the record is cut to start at its end.
  EXPECT_EQ(engine_->add(3, {-2.05, -2.05, -2.05}), 6u);
  EXPECT_EQ(engine_->currentBlock().start, 5u);
  EXPECT_EQ(engine_->currentBlock().end, 6u);
  EXPECT_EQ(engine_->currentBlock().refBases.size(), 1u);
  // A stretch wholly inside a record adds nothing.
  engine_->snp(6, 3);
  EXPECT_EQ(engine_->add(6, {-2.05, -2.05}), 9u);
  // A gap closes the block; the next one starts at the new stretch.
  engine_->add(9, {-2.05});
  engine_->add(20, {-2.05});
  EXPECT_EQ(engine_->currentBlock().start, 20u);
  endAndMerge();
  std::vector<std::string> recs = records();
  EXPECT_EQ(fields(recs, 1), (std::vector<std::string>{"1", "3", "6", "7", "10", "21"}));
  EXPECT_NE(recs[2].find("END=6"), std::string::npos) << recs[2];
}

// A shard that writes nothing (its positions all called by the shard before,
// past that one's end) lets the block carried over it go on: it is neither
// cut at the empty shard's end nor loses the positions after it.
TEST_F(EngineTest, EmptyShardLetsTheCarriedBlockGoOn) {
  begin(0, 1000);
  engine_->add(990, std::vector<double>(20, -2.05));  // [990, 1010), GQ 20
  endAndMerge();
  begin(1000, 1005, 1);
  std::unique_ptr<Algo::Result> r = engine_->finish();
  auto* vr = dynamic_cast<VariantCallAlgo::Result*>(r.get());
  ASSERT_NE(vr, nullptr);
  EXPECT_TRUE(vr->first.empty());
  EXPECT_TRUE(vr->last.empty());
  // The shard's part, a few bytes in memory, counts with the result.
  ASSERT_TRUE(vr->part);
  EXPECT_TRUE(vr->part->path().empty());
  EXPECT_EQ(r->size(), 1024u + vr->part->memoryBytes());
  algo_->merge(wctx_.shard, std::move(r));
  begin(1005, 5153, 2);
  engine_->add(1010, std::vector<double>(5, -2.05));
  endAndMerge();
  std::vector<std::string> recs = records();
  EXPECT_EQ(fields(recs, 1), std::vector<std::string>{"991"});
  EXPECT_EQ(fields(recs, 7), std::vector<std::string>{"END=1015"});
}

TEST(VariantCallAlgoTest, ResultSizeCountsBorderBlocks) {
  VariantCallAlgo::Result r;
  r.first.resetAt(10);
  r.last.start = 100;
  r.last.end = 1100;
  EXPECT_EQ(r.size(), 17024u);
}

class SplitTest : public ::testing::Test {
 protected:
  AlgoContext ctx_;
  testutil::TempDir dir_;
};

class BareCaller final : public VariantCallAlgo {
 public:
  explicit BareCaller(AlgoContext* ctx, std::vector<std::string> inputs = {}) : VariantCallAlgo(ctx, "Joint") {
    inputSamples_ = inputs;
  }
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext*, int) override { return nullptr; }
  using VariantCallAlgo::splitGroups;
};

TEST_F(SplitTest, ConfigurationFileGroupsSamples) {
  std::string path = dir_.file("split.txt");
  testutil::writeFile(path, "# groups\ng1\ts1\ts2\t\n\ts3\n\ng2\t\ts4\t\t\ng1\ts5\n");
  BareCaller algo(&ctx_);
  algo.loadSplitConfig(path);
  SplitGroups expected = {{"g1", {"s1", "s2", "s3", "s5"}}, {"g2", {"s4"}}};
  EXPECT_EQ(algo.splitGroups(), expected);
}

TEST_F(SplitTest, ConfigurationFileErrors) {
  std::string path = dir_.file("split.txt");
  testutil::writeFile(path, "# comment\n\ts1\n");
  BareCaller algo(&ctx_);
  testing::internal::CaptureStderr();
  try {
    algo.loadSplitConfig(path);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Joint: failed to load split config file " + path);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Joint: Missing split group name at line 2 in file " + path + "\n");
  try {
    algo.loadSplitConfig(dir_.file("missing.txt"));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "Joint: failed to open split config file " + dir_.file("missing.txt") + ", No such file or directory");
  }
}

TEST_F(SplitTest, GroupsAreCheckedAgainstTheSamples) {
  struct Case {
    SplitGroups groups;
    std::string errors;
  };
  const Case kCases[] = {
      {{{"g1", {"A", "C"}}, {"g2", {"B"}}}, ""},
      {{{"g1", {"A", "A"}}, {"g2", {"B", "C"}}}, "J: sample name 'A' in both split group 'g1' and 'g1'\n"},
      {{{"g1", {"A", "X"}}, {"g2", {"B", "C"}}}, "J: unknown sample name 'X' in split group 'g1'\n"},
      {{{"g1", {"A", "C"}}, {"g2", {"B", "C"}}}, "J: sample name 'C' in both split group 'g2' and 'g1'\n"},
      {{{"../g1", {"A", "C"}}, {"g2", {"B"}}}, "J: invalid split group name '../g1'\n"},
      {{{"g1", {"A"}}, {"g2", {}}},
       "J: empty split group 'g2'\nJ: sample name 'B' not in any split group\n"
       "J: sample name 'C' not in any split group\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.errors);
    VCFHeader header;
    for (const char* s : {"A", "B", "C"}) header.addSample(s);
    testing::internal::CaptureStderr();
    try {
      auto indexes = checkSplitGroups("J", c.groups, header);
      EXPECT_EQ(c.errors, "");
      EXPECT_EQ(indexes["g1"], (std::vector<int>{0, 2}));
      EXPECT_EQ(indexes["g2"], (std::vector<int>{1}));
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "J: split group configuration error");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors);
    const char *number, *type, *description;
    ASSERT_TRUE(header.getInfo("RECID", number, type, description));
    EXPECT_STREQ(description, "\"ID to link records split by sample\"");
  }
}

TEST(VariantCallAlgoTest, SampleChoiceMapsBothWays) {
  AlgoContext ctx;
  BareCaller algo(&ctx, {"A", "B", "C"});
  algo.selectSamples("C,A");
  EXPECT_EQ(algo.outputSamples(), (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(algo.outputToInput(), (std::vector<int>{2, 0}));
  EXPECT_EQ(algo.inputToOutput(), (std::vector<int>{1, -1, 0}));
  EXPECT_THROW(algo.selectSamples("A,D"), std::invalid_argument);
  EXPECT_THROW(algo.selectSamples("B,B"), std::invalid_argument);
  EXPECT_EQ(algo.outputSamples(), (std::vector<std::string>{"C", "A"}));  // unchanged after an error
}

TEST(VariantCallAlgoTest, SplitGroupFilesSitBesideTheOutput) {
  EXPECT_EQ(splitGroupPath("/d/out.vcf.gz", "g1"), "/d/out.g1.vcf.gz");
  EXPECT_EQ(splitGroupPath("/d/out.g.vcf", "g1"), "/d/out.g1.g.vcf");
  EXPECT_EQ(splitGroupPath("out.vcf", "g1"), "out.g1.vcf");
  EXPECT_EQ(splitGroupPath("/d.vcf/calls", "g1"), "/d.vcf/calls.g1");
}

TEST(VariantCallAlgoTest, EmitModesAndInitChecks) {
  EXPECT_EQ(VariantCallAlgo::parseEmitMode("GVCF", true), kEmitGvcf);
  EXPECT_EQ(VariantCallAlgo::parseEmitMode("gvcf", false), -1);
  EXPECT_EQ(VariantCallAlgo::parseEmitMode("Confident", false), kEmitConfident);
  EXPECT_EQ(VariantCallAlgo::parseEmitMode("some", true), -1);

  testutil::TempDir dir;
  AlgoContext ctx;
  // Two output samples in gVCF mode.
  class Two final : public VariantCallAlgo {
   public:
    explicit Two(AlgoContext* ctx) : VariantCallAlgo(ctx, "Two") {
      emitMode_ = kEmitGvcf;
      outputSamples_ = {"a", "b"};
    }
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext*, int) override { return nullptr; }
  } t(&ctx);
  try {
    t.init();
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Error: Two: Only a single sample is allowed in GVCF emit mode: the reads hold the samples "
                           "a and b; call each sample in a run of its own, into a gVCF of its own, with --sample a and "
                           "--sample b (the run then reads that sample's reads only)");
  }
}

}  // namespace
