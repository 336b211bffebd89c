// What the Ondrisk construction hands its components in each run mode, and
// the paired engine that drives them shard by shard.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/onco/Ondrisk.h"
#include "algo/onco/PairedEngine.h"
#include "algo/onco/TNhaplotyperNovo.h"
#include "algo/sv/TNsv.h"
#include "base/JobLog.h"
#include "base/OutputFiles.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace {

// Gives each test a real but minimal context: one contig of 5000 A's and an indexed BAM whose
// header names the samples TUMOR and NORMAL but which holds no reads. That is enough to construct
// Ondrisk and look at what it set up, without calling anything.
class OndriskComponents : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::writeFile(dir_.file("ref.fa"), ">c1\n" + std::string(5000, 'A') + "\n");
    // Two read groups with different SM values let one BAM serve as both tumour and normal.
    const std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:5000\n@RG\tID:t\tSM:TUMOR\n@RG\tID:n\tSM:NORMAL\n";
    testutil::writeFile(dir_.file("in.sam"), sam);
    ASSERT_EQ(0, testutil::runShell("cd " + dir_.path() +
                                    " && samtools faidx ref.fa && samtools view -b -o in.bam in.sam && samtools index "
                                    "in.bam")
                     .status);
    ref_.reset(new FAHandle(dir_.file("ref.fa").c_str()));
    bam_ = openAlignmentFile(dir_.file("in.bam"), nullptr, true);
    std::vector<BAMHandle*> handles{bam_.get()};
    cache_.reset(new ReadCache(handles, nullptr));
    ctx_.reference = ref_.get();
    ctx_.reads = cache_.get();
    ctx_.commandLine = "driver -r ref.fa";
  }
  // Builds an Ondrisk from an option list as the command line would. The mode is written to the
  // one ctx_ that all the objects are given, so it stays set until the next call.
  std::unique_ptr<Ondrisk> make(std::vector<std::string> args, int mode = kModeTraversal) {
    ctx_.runMode = mode;
    // The algorithm's name takes the place of argv[0], which getopt skips.
    args.insert(args.begin(), "Ondrisk");
    testutil::Argv argv(args);
    // opterr is a getopt global: 0 keeps it from printing its own messages during construction,
    // and 1 restores the default for other code in the process.
    opterr = 0;
    std::unique_ptr<Ondrisk> o(new Ondrisk(&ctx_, argv.argc(), argv.argv()));
    opterr = 1;
    return o;
  }
  std::string out() const { return dir_.file("out.vcf.gz"); }

  // Members are destroyed in reverse order, so the cache goes before the BAM handle it was built
  // from, and the directory goes last, after the objects opened on its files.
  testutil::TempDir dir_;
  std::unique_ptr<FAHandle> ref_;
  std::unique_ptr<BAMHandle> bam_;
  std::unique_ptr<ReadCache> cache_;
  AlgoContext ctx_;
};

// Walks one output path through the run modes and checks which components exist and where the
// small variants are written: a temporary file when both detectors run in traversal, the output
// itself when they run alone or sharded, and nowhere in the solver.
TEST_F(OndriskComponents, BlocksAndPathsOfEachRunMode) {
  const std::vector<std::string> samples{"--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = samples;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };

  // Traversal with both detectors: the small variants go to a temporary
  // file named after the output.
  std::unique_ptr<Ondrisk> o = make(with({"--min_map_qual", "30", "--min_maq_sv", "10", "--syn_mode", out()}));
  ASSERT_TRUE(o->smallVariantCaller());
  ASSERT_TRUE(o->evidenceCollector());
  const OndriskParam& p = o->smallVariantCaller()->param();
  const NovoFileParam& f = o->smallVariantCaller()->files();
  // One option can reach several parameter sets: the 30 must show both in p and in its nested fg.
  // Likewise --syn_mode becomes level 4 for the small variants but a plain 1 for the evidence
  // collector.
  EXPECT_EQ(30, p.min_map_qual);
  EXPECT_EQ(30, p.fg.minMappingQuality);
  EXPECT_EQ(4, p.syn_level);
  EXPECT_EQ(kPcrNone, p.pcr_indel_model);
  EXPECT_EQ(10, o->evidenceCollector()->param().min_maq_sv);
  EXPECT_EQ(1, o->evidenceCollector()->param().syn_mode);
  EXPECT_TRUE(o->evidenceCollector()->param().min_map_qual_given);
  EXPECT_EQ("TUMOR", f.tumor_sample);
  EXPECT_EQ("NORMAL", f.normal_sample);
  // Without a temporary directory, a unique file beside the output, with
  // the process's mark.
  const std::string stem = out() + "_pre" + OutputFiles::temporaryMark() + "_";
  EXPECT_EQ(stem, f.temp_name.substr(0, stem.size()));
  EXPECT_EQ(".vcf.gz", f.temp_name.substr(f.temp_name.size() - 7));
  // 13 is the 6 characters between the stem and the suffix plus the 7 of ".vcf.gz".
  EXPECT_EQ(stem.size() + 13, f.temp_name.size());
  EXPECT_EQ("", f.pre_output);
  // The context's command line, then --algo with the name, then the options in the order given,
  // all inside one pair of double quotes.
  EXPECT_EQ("\"driver -r ref.fa --algo Ondrisk --tumor_sample TUMOR --normal_sample NORMAL --min_map_qual 30 "
            "--min_maq_sv 10 --syn_mode " + out() + "\"",
            f.command_line);
  EXPECT_EQ("", o->smallVcfPath());
  EXPECT_EQ(1000, o->settings().sv_mask_ext);
  EXPECT_EQ(runModeBit(kModeTraversal) | runModeBit(kModeShardedTraversal), o->modeMask());

  // The structural variants off: the small variants are the output.
  o.reset();  // the one before ends first: two live algorithms may not share an output
  o = make(with({"--disable_detector", "sv", out()}));
  EXPECT_FALSE(o->evidenceCollector());
  EXPECT_EQ(out(), o->smallVariantCaller()->files().pre_output);
  EXPECT_EQ("", o->smallVariantCaller()->files().temp_name);
  EXPECT_EQ(out(), o->smallVcfPath());
  EXPECT_EQ(0, o->settings().sv_mask_ext);

  // Given alleles turn the structural variants off too.
  testutil::writeFile(dir_.file("g.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=5000>\n"
                                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t10\t.\tA\tC\t.\t.\t.\n");
  ASSERT_EQ(0, testutil::runShell("cd " + dir_.path() + " && bgzip g.vcf && tabix -p vcf g.vcf.gz").status);
  // The reset has to be a separate step: in a plain assignment make() would construct the new
  // object while the old one still exists.
  o.reset();
  o = make(with({"--given", dir_.file("g.vcf.gz"), out()}));
  EXPECT_FALSE(o->evidenceCollector());
  EXPECT_EQ(dir_.file("g.vcf.gz"), o->smallVariantCaller()->files().given);

  // Sharded: partial files at the given paths.
  o.reset();
  // Both detectors run here as in the first case, yet the small variants go straight to the output
  // path and not to a temporary file.
  o = make(with({"--sv_data_tmp_output", dir_.file("d.gz"), "--sv_mate_tmp_output", dir_.file("m.gz"), out()}),
           kModeShardedTraversal);
  EXPECT_EQ(out(), o->smallVariantCaller()->files().pre_output);
  EXPECT_EQ(dir_.file("d.gz"), o->svDataPath());
  EXPECT_EQ(dir_.file("m.gz"), o->svMatePath());
  EXPECT_TRUE(o->evidenceCollector());

  // The solver builds nothing and reads the given files: here those of a
  // whole run that called nothing (the sharded run above declared d.gz and
  // m.gz as its outputs).
  const std::string job = "CommandLine=\"driver -r ref.fa --algo Ondrisk --tumor_sample TUMOR --normal_sample NORMAL "
                          "--pre_output p.vcf.gz --sv_data_tmp_output sd.gz --sv_mate_tmp_output sm.gz out.vcf.gz\"";
  // An empty kind marks the small-variant file, which gets no evidence line; sd and sm are told
  // apart by data and mate. All three carry the same job command line.
  for (const auto& [name, kind] : {std::make_pair("p.vcf", ""), std::make_pair("sd", "data"),
                                   std::make_pair("sm", "mate")}) {
    testutil::writeFile(dir_.file(name), std::string("##fileformat=VCFv4.2\n") +
                                             (*kind ? std::string("##KelmaronSVEvidence=") + kind + "\n" : "") +
                                             "##KelmaronCommandLine.Ondrisk=<ID=Ondrisk," + job + ">\n"
                                             "##contig=<ID=c1,length=5000>\n"
                                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
  }
  // bgzip appends .gz, which gives the names that the solver's options use below.
  ASSERT_EQ(0, testutil::runShell("cd " + dir_.path() + " && bgzip p.vcf && bgzip sd && bgzip sm").status);
  o.reset();
  o = make(with({"--sv_solver", "--pre_output", dir_.file("p.vcf.gz"), "--sv_data_tmp_output", dir_.file("sd.gz"),
                 "--sv_mate_tmp_output", dir_.file("sm.gz"), out()}));
  EXPECT_FALSE(o->smallVariantCaller());
  EXPECT_FALSE(o->evidenceCollector());
  EXPECT_EQ(dir_.file("p.vcf.gz"), o->smallVcfPath());

  // The output's size for the job log (the declared output is still empty);
  // -1 when there is none to open.
  JobLog log;
  o->report(log);
  EXPECT_EQ(std::vector<std::string>{"0"}, log["output file size"]);
  o.reset();
  o = make({}, kModeHelp);
  o->report(log);
  // The log appends to a key, so the 0 of the first report is still there before the -1.
  EXPECT_EQ((std::vector<std::string>{"0", "-1"}), log["output file size"]);
}

// A component that records what is called on it and its engines.
class Recorder final : public Algo {
 public:
  // Declared here and defined below, because its methods use Recorder's members.
  class Engine;
  Recorder(std::string tag, std::vector<std::string>* calls, uint32_t spanBegin, uint32_t spanEnd, bool nullResult)
      : Algo(nullptr, tag), calls_(calls), begin_(spanBegin), end_(spanEnd), nullResult_(nullResult) {}
  // A merge of a null result leaves its own mark, so the expected lists also prove that no such
  // merge took place.
  void merge(const Shard&, std::unique_ptr<Algo::Result> r) override {
    calls_->push_back(name() + ".merge" + (r ? "" : "(null)"));
  }
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int) override;

  // Shared by the recorders of a test and not owned, so that one list shows the order of calls
  // across components.
  std::vector<std::string>* calls_;
  uint32_t begin_, end_;
  bool nullResult_;
};

class Recorder::Engine final : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, Recorder* r) : Algo::Engine(ctx, r), r_(r) {}
  // Takes the span from the recorder and not from the shard, so that two engines on one shard can
  // ask for different ranges.
  void beginShard() override {
    r_->calls_->push_back(r_->name() + ".begin");
    spanBegin_ = r_->begin_;
    spanEnd_ = r_->end_;
  }
  void process(uint32_t b, uint32_t e) override {
    r_->calls_->push_back(r_->name() + ".process");
    // Moves the begin by a different amount for each recorder: a step at 1000 gives 100 with
    // begin_ 900 and 150 with 850. Steps at 100 or below give 0. A larger b must not be below
    // begin_, since the subtraction is unsigned.
    spanBegin_ = b > 100 ? b - r_->begin_ : 0;
    (void)e;
  }
  std::unique_ptr<Algo::Result> finish() override {
    r_->calls_->push_back(r_->name() + ".finish");
    return r_->nullResult_ ? nullptr : std::unique_ptr<Algo::Result>(new Algo::Result);
  }
  Recorder* r_;
};

std::unique_ptr<Algo::Engine> Recorder::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

// Drives PairedEngine with two, one and no engines. The joined span is the smallest begin and the
// largest end: 900-3000 and 850-2500 give 850-3000, wider than the shard on both sides.
TEST(PairedEngine, DrivesTheSmallSideFirstAndJoinsTheRanges) {
  std::vector<std::string> calls;
  Recorder small("small", &calls, 900, 3000, false);
  Recorder sv("sv", &calls, 850, 2500, true);
  AlgoContext ctx;
  ctx.shard.begin = 1000;
  ctx.shard.end = 2000;
  Recorder owner("owner", &calls, 0, 0, false);

  PairedEngine both(&ctx, &owner, small.createEngine(&ctx, 0), sv.createEngine(&ctx, 0), false);
  both.beginShard();
  EXPECT_EQ(850u, both.spanBegin());
  EXPECT_EQ(3000u, both.spanEnd());
  both.process(1000, 1100);
  // The smallest of the step's end and the engines' begins (1000 - 900 and
  // 1000 - 850).
  EXPECT_EQ(100u, both.spanBegin());
  std::unique_ptr<Algo::Result> r = both.finish();
  ASSERT_TRUE(r);
  // The sv engine finished with a null result, so the list ends with small.merge and has no
  // sv.merge entry. The owner's name appears nowhere, as only the two sides are driven.
  mergePaired(ctx.shard, std::move(r), &small, &sv);
  EXPECT_EQ((std::vector<std::string>{"small.begin", "sv.begin", "small.process", "sv.process", "small.finish",
                                      "sv.finish", "small.merge"}),
            calls);

  // One side only, as with the small-variant detector off.
  calls.clear();
  PairedEngine one(&ctx, &owner, nullptr, sv.createEngine(&ctx, 0), false);
  one.beginShard();
  EXPECT_EQ(850u, one.spanBegin());
  EXPECT_EQ(2500u, one.spanEnd());
  one.process(50, 90);
  // The smaller of the step's end, 90, and the sv engine's begin, which is 0 for a step at 50.
  EXPECT_EQ(0u, one.spanBegin());
  // Both components are passed, but neither is merged: the small side had no engine and the sv
  // result is null.
  mergePaired(ctx.shard, one.finish(), &small, &sv);
  EXPECT_EQ((std::vector<std::string>{"sv.begin", "sv.process", "sv.finish"}), calls);

  // The solver's engine follows the shard and the steps and yields empty
  // pairs.
  calls.clear();
  PairedEngine none(&ctx, &owner, nullptr, nullptr, true);
  none.beginShard();
  EXPECT_EQ(1000u, none.spanBegin());
  EXPECT_EQ(2000u, none.spanEnd());
  none.process(1200, 1300);
  // With no engines the begin becomes the step's own begin, 1200, and not its end, 1300.
  EXPECT_EQ(1200u, none.spanBegin());
  r = none.finish();
  // The result itself must exist even though it holds nothing for either side; merging it then
  // calls neither component.
  ASSERT_TRUE(r);
  mergePaired(ctx.shard, std::move(r), &small, &sv);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
