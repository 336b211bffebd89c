// TNhaplotyper's options, samples and priors, on inputs that carry only
// headers; the refusals through the driver, as a user meets them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/somatic/TNhaplotyper.h"
#include "base/OutputFiles.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace {

// Turns a path into one shell word, so spaces in it do not split the command. A single quote
// inside s would end the quoting early, so s must hold none.
std::string tnhaplotyperSetupSh(const std::string& s) { return "'" + s + "'"; }

// Gives each test its own folder with an indexed reference: one contig, c1, of 5000 A bases. Tests
// either build the algorithm in this process through make and look at its parsed state, or take
// only the files and run the driver as a separate process.
class TNhaplotyperSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::writeFile(dir_.file("ref.fa"), ">c1\n" + std::string(5000, 'A') + "\n");
    // The index is built before FAHandle opens the reference. A fatal failure here also keeps the
    // test body from running on a half-made fixture.
    ASSERT_EQ(0, testutil::runShell("samtools faidx " + dir_.file("ref.fa")).status);
    ref_.reset(new FAHandle(dir_.file("ref.fa").c_str()));
    // ctx_ borrows the raw pointer; ref_ keeps the ownership and must outlive each algorithm built
    // on this context.
    ctx_.reference = ref_.get();
    ctx_.commandLine = "driver";
  }
  // An output opened by init lives in this test's folder, which goes with
  // the test: put in place now, a later commit in the process does not meet
  // it once the folder is gone.
  void TearDown() override { OutputFiles::run().commit(); }
  // A header-only BAM whose read groups carry the given samples.
  std::string bam(const std::vector<std::string>& samples) {
    // The contig has the name and length of the one in ref.fa, so a refusal in these tests does
    // not come from BAM and reference disagreeing.
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:5000\n";
    std::string name = "in";
    for (size_t i = 0; i < samples.size(); ++i) {
      sam += "@RG\tID:g" + std::to_string(i) + "\tSM:" + samples[i] + "\n";
      // The samples are part of the file name, so one test can hold several inputs side by side:
      // {"TUMOR"} gives in_TUMOR.bam, {"TUMOR", "NORMAL"} gives in_TUMOR_NORMAL.bam.
      name += "_" + samples[i];
    }
    const std::string path = dir_.file(name + ".bam");
    testutil::writeFile(path + ".sam", sam);
    // A fatal ASSERT cannot be used in a function that returns a value, so a samtools failure is
    // only recorded and the path is still returned.
    EXPECT_EQ(0, testutil::runShell("samtools view -b -o " + path + " " + path + ".sam && samtools index " + path)
                     .status);
    return path;
  }
  // Builds the algorithm as the driver would after --algo: the name first, then its options and
  // output. It only constructs; a test that needs what init sets up has to call it itself.
  std::unique_ptr<TNhaplotyper> make(std::vector<std::string> args, const std::vector<std::string>& samples = {"T"}) {
    // The reads are opened at the first call and shared by the later ones, so samples matters only
    // in the first call of a test; a different list given later is ignored.
    if (!cache_) {
      bam_ = openAlignmentFile(bam(samples), nullptr, true);
      std::vector<BAMHandle*> handles{bam_.get()};
      cache_.reset(new ReadCache(handles, nullptr));
      ctx_.reads = cache_.get();
    }
    // The name takes the place of argv[0], which getopt skips; without it the first option would
    // be lost. The size passed below is read after this insertion and so counts it.
    args.insert(args.begin(), "TNhaplotyper");
    testutil::Argv argv(args);
    // optind is getopt's position, global to the process. Left where an earlier make ended, the
    // next parse would begin past its first arguments.
    optind = 1;
    return std::unique_ptr<TNhaplotyper>(new TNhaplotyper(&ctx_, int(args.size()), argv.argv()));
  }
  std::string out() const { return dir_.file("out.vcf"); }

  testutil::TempDir dir_;
  // The order of these members matters: cache_ was built on the raw handle of bam_, and ctx_
  // points into ref_ and cache_. Members are destroyed in reverse order, so each goes before what
  // it points to, and the folder last.
  std::unique_ptr<FAHandle> ref_;
  std::unique_ptr<BAMHandle> bam_;
  std::unique_ptr<ReadCache> cache_;
  AlgoContext ctx_;
};

TEST_F(TNhaplotyperSetup, OptionsFillTheParameterBlock) {
  auto a = make({"--tumor_sample", "T", out()});
  const TNhaplotyper::Param& p = a->param();
  EXPECT_EQ((std::vector<int32_t>{10, 25}), p.kmer_sizes);
  // This is the float 2.2 widened to double. The comparison is exact, so a plain 2.2 would fail
  // here; the next line gets the same effect with a cast.
  EXPECT_EQ(2.200000047683716, p.min_normal_lod);
  EXPECT_EQ(static_cast<double>(0.001f), p.power_error_rate);
  // The low bits are the SAM flags 0x4 (unmapped), 0x100 (secondary), 0x200 (failed quality
  // checks) and 0x400 (duplicate).
  EXPECT_EQ(0x40704u, p.read_flag_drop);
  EXPECT_EQ(2, p.clip_flags);
  EXPECT_EQ(1, p.pcr_indel_model);
  // Equality with the one bit also shows that the other switches are off by default.
  EXPECT_EQ(TNhaplotyper::Param::kSwitchStrContraction, p.switches);
  EXPECT_EQ(20, p.fg.minMappingQuality);
  EXPECT_EQ(15, p.fg.fg_min_base_qual);
  EXPECT_TRUE(p.fg.fg_extend_softclip);
  EXPECT_TRUE(p.phasing);
  EXPECT_EQ(50, a->trimmer().snpPadding);
  EXPECT_FALSE(a->trimmer().markIndelZones);
  EXPECT_EQ(0, a->tumorIndex());
  // No normal sample was named, and -1 stands for that; 0 above is the first sample of the input.
  EXPECT_EQ(-1, a->normalIndex());

  // The one before ends first: two live algorithms may not share an output.
  a.reset();
  a = make({"--tumor_sample", "T", "--kmer_sizes", "+31", "--pcr_indel_model", "aggressive", "--trim_soft_clip",
            "--min_base_qual", "255", "--fg_extend_softclip", "2", "--assemble_mode", "12", "--min_map_qual", "30",
            "--phasing", "0",
            "--filter_str_contraction", "2", "--filter_strand_bias", "1", "--no_mapq_cap", "1",
            "--ignore_normal_lod_loc", "1", "--filter_clustered_read_position", "1", "--min_tumor_lod", "10",
            "--read_flag_mask", "pass=0x400", "--clip_by_minbq", "5", out()});
  const TNhaplotyper::Param& q = a->param();
  EXPECT_EQ((std::vector<int32_t>{10, 25, 31}), q.kmer_sizes);
  EXPECT_EQ(2, q.pcr_indel_model);
  // --trim_soft_clip adds bit 0 to the default 2: 2 | 1 = 3.
  EXPECT_EQ(3, q.clip_flags);
  EXPECT_EQ(255, q.min_base_qual);
  // One option fills both thresholds. 255 is the highest value taken; 256 is refused in the test
  // of the refusals below.
  EXPECT_EQ(255, q.region_min_base_qual);
  // The option was given as 2, whose bit 0 is clear, so it turns off what is on by default.
  EXPECT_FALSE(q.fg.fg_extend_softclip);
  EXPECT_TRUE(a->trimmer().markIndelZones);
  EXPECT_EQ(30, q.min_map_qual);
  // --min_map_qual reaches both the algorithm's own limit and the one in fg, which is 20 by
  // default.
  EXPECT_EQ(30, q.fg.minMappingQuality);
  EXPECT_FALSE(q.phasing);
  EXPECT_TRUE(q.clip_by_minbq);
  // 2 leaves a switch off: only bit 0 of the value counts.
  EXPECT_FALSE(q.filterStrContraction());
  EXPECT_TRUE(q.filterStrandBias());
  EXPECT_TRUE(q.noMapqCap());
  EXPECT_TRUE(q.ignoreNormalLodLoc());
  EXPECT_TRUE(q.filterClusteredReadPosition());
  EXPECT_FLOAT_EQ(10.0f, q.min_tumor_lod);
  // pass=0x400 takes the duplicate bit out of the default mask: 0x40704 without 0x400 is 0x40304.
  // The other bits stay.
  EXPECT_EQ(0x40304u, q.read_flag_drop);

  // A repeated list keeps its last value, a "+" adding to the defaults.
  a.reset();
  a = make({"--tumor_sample", "T", "--kmer_sizes", "15,20", "--kmer_sizes", "+0x20", "--pcr_indel_model", "none",
            out()});
  // The 15 and 20 of the first list are gone, since the "+" starts from the defaults 10 and 25 and
  // not from the earlier value. Hexadecimal is accepted: 0x20 is 32.
  EXPECT_EQ((std::vector<int32_t>{10, 25, 32}), a->param().kmer_sizes);
  EXPECT_EQ(0, a->param().pcr_indel_model);
  a.reset();
  EXPECT_EQ((std::vector<int32_t>{15, 20}),
            make({"--tumor_sample", "T", "--kmer_sizes", "15,20", out()})->param().kmer_sizes);
}

TEST_F(TNhaplotyperSetup, HelpModeParsesNothing) {
  ctx_.runMode = kModeHelp;
  testing::internal::CaptureStderr();
  // Outside help mode these arguments would be refused: 999 is above the limit of 255, and the
  // second option does not exist.
  EXPECT_NO_THROW(make({"--min_base_qual", "999", "--no_such_option", "a", "b", "c"}));
  const std::string usage = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, usage.find("Usage for TNhaplotyper:\n")) << usage;
  // Exactly the options with a help line, in table order.
  std::string listed;
  std::istringstream in(usage);
  for (std::string line; std::getline(in, line);) {
    const size_t dashes = line.find("--");
    // An option's line has its dashes within the first seven columns; a "--" further right belongs
    // to the text of a description and must not be counted as an option.
    if (dashes == std::string::npos || dashes > 6) continue;
    // The name runs from after the dashes to the next space: in "  --min_base_qual N" the dashes
    // are at 2 and the space at 17, so 17 - 2 - 2 = 13 characters are taken. With no space after
    // it, the count becomes huge and substr stops at the end of the line.
    listed += line.substr(dashes + 2, line.find(' ', dashes) - dashes - 2) + " ";
  }
  // Options that parse but have no help line, such as kmer_sizes and read_flag_mask, must stay out
  // of this list.
  EXPECT_EQ("min_base_qual pcr_indel_model phasing prune_factor normal_sample tumor_sample dbsnp cosmic pon detect_pon "
            "min_init_tumor_lod min_init_normal_lod min_tumor_lod min_normal_lod min_dbsnp_normal_lod "
            "tumor_contamination_frac normal_contamination_frac filter_clustered_read_position min_pir_median "
            "min_pir_mad filter_strand_bias min_strand_bias_lod min_strand_bias_power trim_soft_clip ",
            listed);
}

// The priors equal log10(h / i), i >= 1, and log10(1 - their sum), for the
// SNP and indel heterozygosities and total ploidies 2 and 4.
TEST_F(TNhaplotyperSetup, AlleleCountPriorsMatchPython) {
  auto a = make({"--tumor_sample", "T", out()});
  a->init();
  // Prints four rows: SNP with ploidy 2 and 4, then indel with 2 and 4. The loop below reads them
  // in that order, so both must change together. For h = 0.001 and n = 2 the sum is 0.001 +
  // 0.0005, so the row is log10(0.9985), log10(0.001), log10(0.0005). repr keeps all digits of
  // each double.
  const std::string py = "import math\n"
                         "for h in (0.001, 0.000125):\n"
                         "  for n in (2, 4):\n"
                         "    p = [math.log10(h / i) for i in range(1, n + 1)]\n"
                         "    p0 = math.log10(1 - sum(h / i for i in range(1, n + 1)))\n"
                         "    print(' '.join(repr(x) for x in [p0] + p))\n";
  testutil::writeFile(dir_.file("priors.py"), py);
  testutil::CommandResult r = testutil::runShell(std::string(DRIVER_ORACLE_PYTHON) + " " + dir_.file("priors.py"));
  ASSERT_EQ(0, r.status) << r.err;
  std::istringstream in(r.out);
  for (const auto* table : {&a->snpPriors(), &a->indelPriors()}) {
    ASSERT_EQ(2u, table->size());
    for (const std::vector<double>& priors : *table) {
      std::string line;
      ASSERT_TRUE(std::getline(in, line));
      std::istringstream values(line);
      std::vector<double> expected;
      for (double v; values >> v;) expected.push_back(v);
      // A row holds n + 1 values, 3 or 5. The check is fatal because the loop after it indexes
      // both vectors by the size of one.
      ASSERT_EQ(expected.size(), priors.size());
      for (size_t i = 0; i < priors.size(); ++i) EXPECT_NEAR(expected[i], priors[i], 1e-12) << line;
    }
  }
  a->finish();
}

// Refusals as the driver reports them: exit status 1 and the message.
TEST_F(TNhaplotyperSetup, RefusalsEndTheRunWithStatusOne) {
  const std::string tumor = bam({"TUMOR"});
  // One file with two read groups, for the rows about samples that are unused, misnamed or
  // ambiguous.
  const std::string pair = bam({"TUMOR", "NORMAL"});
  // A known-site file whose contig is longer than the reference's.
  testutil::writeFile(dir_.file("bad.vcf"),
                      "##fileformat=VCFv4.2\n##contig=<ID=c1,length=5001>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t5\trs1\tA\tC\t.\t.\t.\n");
  ASSERT_EQ(0, testutil::runShell("bgzip -f " + dir_.file("bad.vcf") + " && tabix -f " + dir_.file("bad.vcf.gz"))
                   .status);
  struct Case {
    std::string options;
    // Refers to tumor or pair, which are declared before the table and outlive it.
    const std::string& input;
    std::string message;
  };
  const std::string t = "--tumor_sample TUMOR ";
  const std::string badContigs = "TNhaplotyper: Contigs in vcf " + dir_.file("bad.vcf.gz") +
                                 " are not compatible with reference: its contig c1 has 5001 bases in its header and "
                                 "5000 in the reference " + dir_.file("ref.fa") + "; the file was made against another reference: give a file made against this reference, e.g. the resource bundle's file of the same build";
  const Case kCases[] = {
      {t + "--min_base_qual -1", tumor, "TNhaplotyper: invalid min_base_qual -1"},
      {t + "--min_base_qual 256", tumor, "TNhaplotyper: invalid min_base_qual 256"},
      {t + "--fg_min_base_qual 256", tumor, "TNhaplotyper: invalid fg_min_base_qual 256"},
      {t + "--pcr_indel_model medium", tumor, "TNhaplotyper: invalid PCR indel model medium"},
      {t + "--kmer_sizes 1x", tumor, "TNhaplotyper: kmer size list 1x"},
      {t + "--kmer_sizes +1x", tumor, "TNhaplotyper: kmer size list 1x"},
      {t + "--kmer_sizes ''", tumor, "TNhaplotyper: kmer size list "},
      {t + "--kmer_sizes +", tumor, "TNhaplotyper: kmer size list "},
      {t + "--kmer_sizes ,", tumor, "TNhaplotyper: kmer size list ,"},
      {t + "--kmer_sizes 10,,25", tumor, "TNhaplotyper: kmer size list 10,,25"},
      {t + "--kmer_sizes 10,0", tumor, "TNhaplotyper: kmer size list 10,0"},
      {t + "--resample_read_len 0", tumor, "TNhaplotyper: invalid resample_read_len 0"},
      {t + "--resample_read_len -5", tumor, "TNhaplotyper: invalid resample_read_len -5"},
      {t + "--prune_factor abc", tumor, "TNhaplotyper: Invalid prune_factor value abc"},
      // Switches take any whole number (on when not 0, or by bit 0), a power
      // is a probability, pruning a count.
      {t + "--phasing on", tumor, "TNhaplotyper: Invalid phasing value on"},
      {t + "--filter_strand_bias 1.5", tumor, "TNhaplotyper: Invalid filter_strand_bias value 1.5"},
      {t + "--prune_factor -1", tumor, "TNhaplotyper: prune_factor val -1 is not an integer >= 0"},
      {t + "--min_strand_bias_power 1e20", tumor,
       "TNhaplotyper: min_strand_bias_power val 1e20 is out of range [0.000000, 1.000000]"},
      {t + "--min_tumor_lod 6,3", tumor, "TNhaplotyper: Invalid min_tumor_lod value 6,3"},
      {t + "--tumor_contamination_frac 1.5", tumor,
       "TNhaplotyper: tumor_contamination_frac val 1.5 is out of range [0.000000, 1.000000]"},
      {t + "--output_original_names", tumor, "TNhaplotyper: unknown option"},
      {t + "--no_such_option", tumor, "TNhaplotyper: unknown option "},
      {t + "-d " + tnhaplotyperSetupSh(dir_.file("bad.vcf.gz")), tumor, badContigs},
      {t + "--pon " + tnhaplotyperSetupSh(dir_.file("bad.vcf.gz")), tumor, badContigs},
      {"", tumor,
       "TNhaplotyper: tumor sample SM tag \"\" is not present in the bam file " + tumor +
           ", which holds the sample \"TUMOR\"; name the tumor sample with --tumor_sample"},
      {t, pair,
       "TNhaplotyper: the input bam file has SM tags that are not being used: the sample \"NORMAL\" (in " + pair +
           ") is neither the tumor sample \"TUMOR\" nor a normal sample: name it the normal sample with "
           "--normal_sample NORMAL"},
      {t + "--normal_sample X", pair,
       "TNhaplotyper: normal sample SM tag \"X\" is not present in the bam file " + pair +
           ", which holds the samples \"TUMOR\", \"NORMAL\"; name the normal sample with --normal_sample"},
      {"--detect_pon", pair, "TNhaplotyper: multiple tumor sample id"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    // c.options is left unquoted so that the shell splits it into arguments; that is why paths
    // inside the rows carry their own quotes, and why '' in a row arrives as an empty argument.
    testutil::CommandResult r = testutil::runShell(tnhaplotyperSetupSh(testutil::driverExe()) + " -r " + tnhaplotyperSetupSh(dir_.file("ref.fa")) +
                                                   " -i " + tnhaplotyperSetupSh(c.input) + " --algo TNhaplotyper " + c.options + " " +
                                                   tnhaplotyperSetupSh(out()));
    EXPECT_EQ(1, r.status) << r.err;
    // The newline ties the message to the end of its line. Without it "kmer size list " would also
    // match a message that goes on to name a list, and the rows for '' and a lone "+" would prove
    // nothing.
    EXPECT_NE(std::string::npos, r.err.find(c.message + "\n")) << r.err;
  }

  // A missing file given first for cosmic and pon is never opened: only the
  // last of a repeated option counts. Their contigs are checked at once.
  ASSERT_EQ(0, testutil::runShell("zcat " + dir_.file("bad.vcf.gz") + " | sed s/length=5001/length=5000/ | bgzip > " +
                                  dir_.file("c1.vcf.gz") + " && tabix -f " + dir_.file("c1.vcf.gz"))
                   .status);
  // c1.vcf.gz is bad.vcf.gz with only the header length changed to 5000, so its acceptance here
  // also shows that the length was what the rows above were refused for.
  testutil::CommandResult r = testutil::runShell(
      tnhaplotyperSetupSh(testutil::driverExe()) + " -r " + tnhaplotyperSetupSh(dir_.file("ref.fa")) + " -i " + tnhaplotyperSetupSh(tumor) +
      " --algo TNhaplotyper --tumor_sample TUMOR --cosmic missing.vcf.gz --cosmic " + tnhaplotyperSetupSh(dir_.file("c1.vcf.gz")) +
      " --pon missing.vcf.gz --pon " + tnhaplotyperSetupSh(dir_.file("c1.vcf.gz")) + " " + tnhaplotyperSetupSh(out()));
  EXPECT_EQ(0, r.status) << r.err;
}

}  // namespace
