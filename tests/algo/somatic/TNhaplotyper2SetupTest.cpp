// TNhaplotyper2's options, samples, output header and shard frame, on inputs
// that carry only headers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/calling/DebugLocations.h"
#include "algo/somatic/TNhaplotyper2.h"
#include "algo/somatic/TNhaplotyper2Engine.h"
#include "base/OutputFiles.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/reference/Interval.h"
#include "support/TestUtil.h"

namespace {

// Builds a throwaway reference and BAMs, constructs the algorithm from a command line through a
// shared context, and checks the state or the error text that results. A test calls input() first,
// then make() or error(), since the read cache is built once from the BAMs open at that moment.
// Tests of output go on through init(), finish() and the commit of the output files before they
// read the header back. The shard test drives an engine directly by rewriting the shard in the
// context. The last test stands apart from the fixture and works through an environment variable.
class TNhaplotyper2Setup : public ::testing::Test {
 protected:
  // A header-only BAM whose read groups carry the given samples.
  void input(const std::vector<std::string>& samples) {
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:5000\n";
    // Group ids come from the index, so a sample listed twice gets two read groups with one SM:
    // {"B", "A", "B"} gives g0 and g2 for B and g1 for A.
    for (size_t i = 0; i < samples.size(); ++i)
      sam += "@RG\tID:g" + std::to_string(i) + "\tSM:" + samples[i] + "\n";
    // Numbered by the BAMs already open, so the first is in0.bam, the name the expected error
    // messages spell out.
    const std::string path = dir_.file("in" + std::to_string(bams_.size()) + ".bam");
    testutil::writeFile(path + ".sam", sam);
    // The index is made in the same command because the file is opened right after. ASSERT leaves
    // only this helper on failure, so the calling test still runs on, without the BAM.
    ASSERT_EQ(0, testutil::runShell("samtools view -b -o " + path + " " + path + ".sam && samtools index " + path)
                     .status);
    bams_.push_back(openAlignmentFile(path, nullptr, true));
  }
  void SetUp() override {
    // One contig of 5000 bases, the same name and length as the @SQ line that input() writes; the
    // two must change together.
    testutil::writeFile(dir_.file("ref.fa"), ">c1\n" + std::string(5000, 'A') + "\n");
    ASSERT_EQ(0, testutil::runShell("samtools faidx " + dir_.file("ref.fa")).status);
    ref_.reset(new FAHandle(dir_.file("ref.fa").c_str()));
    ctx_.reference = ref_.get();
    ctx_.commandLine = "driver";
  }
  // Parses the arguments as a command line would. ctx_ is passed by address, so a test changes the
  // reference or run mode in ctx_ before calling this.
  std::unique_ptr<TNhaplotyper2> make(std::vector<std::string> args) {
    // A test without input() leaves ctx_.reads untouched, which merge mode relies on. Once the
    // cache exists, later calls reuse it, so a BAM added after the first call would not be in it.
    if (!bams_.empty() && !cache_) {
      std::vector<BAMHandle*> handles;
      for (auto& b : bams_) handles.push_back(b.get());
      cache_.reset(new ReadCache(handles, nullptr));
      ctx_.reads = cache_.get();
    }
    // Takes the place of the program name in argv[0], which option parsing skips.
    args.insert(args.begin(), "TNhaplotyper2");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so they hold only until this function returns,
    // and args must not grow after this point.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // getopt keeps its position in this global. Without the reset, a second parse in the same
    // process would start where the previous one stopped and miss options.
    optind = 1;
    return std::unique_ptr<TNhaplotyper2>(new TNhaplotyper2(&ctx_, int(args.size()), argv.data()));
  }
  // Returns the message of the constructor's std::invalid_argument, or "no error" when
  // construction succeeds. An exception of another type passes through and fails the test.
  std::string error(std::vector<std::string> args) {
    try {
      make(std::move(args));
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "no error";
  }
  std::string out() const { return dir_.file("out.vcf"); }

  // Members are destroyed in reverse order, so the cache goes before the BAM handles it was given
  // as raw pointers, and the directory goes after everything opened from it.
  testutil::TempDir dir_;
  std::unique_ptr<FAHandle> ref_;
  std::vector<std::unique_ptr<BAMHandle>> bams_;
  std::unique_ptr<ReadCache> cache_;
  AlgoContext ctx_;
};

TEST_F(TNhaplotyper2Setup, OptionsFillTheParameterBlock) {
  input({"T"});
  auto a = make({"--tumor_sample", "T", out()});
  const TNhaplotyper2::Param& p = a->param();
  EXPECT_EQ((std::vector<int32_t>{10, 25}), p.kmer_sizes);
  // This is 2.2 rounded to float and widened to double again; a plain 2.2 would fail the
  // comparison.
  EXPECT_DOUBLE_EQ(2.200000047683716, p.min_normal_lod);
  EXPECT_EQ(0x40704u, p.read_flag_drop);
  EXPECT_EQ(2, p.clip_flags);
  EXPECT_EQ(10000, p.resample_depth);
  EXPECT_EQ(-10, p.fg.fg_extend_softclip_thresh);
  EXPECT_TRUE(p.phasing);
  EXPECT_FALSE(a->trimmer().markIndelZones);

  // The one before ends first: two live algorithms may not share an output.
  a.reset();
  // The leading + adds 31 to the default sizes 10 and 25, while a plain list, tested below,
  // replaces them. Of two --pon options the later one wins, and --min_base_qual also sets the
  // region's threshold.
  a = make({"--tumor_sample", "T", "--kmer_sizes", "+31", "--pcr_indel_model", "aggressive", "--pon", "a.vcf",
            "--pon", "b.vcf", "--trim_soft_clip", "--min_base_qual", "20", "--fg_extend_softclip", "2",
            "--assemble_mode", "9", "--min_map_qual", "30", "--phasing", "0", "--min_tumor_lod", "10", out()});
  const TNhaplotyper2::Param& q = a->param();
  EXPECT_EQ((std::vector<int32_t>{10, 25, 31}), q.kmer_sizes);
  EXPECT_EQ(2, q.pcr_indel_model);
  EXPECT_EQ(std::vector<std::string>{"b.vcf"}, a->ponPaths());
  EXPECT_EQ(3, q.clip_flags);
  EXPECT_EQ(20, q.min_base_qual);
  EXPECT_EQ(20, q.region_min_base_qual);
  EXPECT_FALSE(q.fg.fg_extend_softclip);
  EXPECT_TRUE(a->trimmer().markIndelZones);
  EXPECT_EQ(30, q.fg.minMappingQuality);
  EXPECT_FALSE(q.phasing);
  EXPECT_FLOAT_EQ(10.0f, q.min_tumor_lod);
  a.reset();
  // The temporary algorithm dies at the end of this statement, so the next line can use the same
  // output path.
  EXPECT_EQ(std::vector<int32_t>{31}, make({"--tumor_sample", "T", "--kmer_sizes", "31", out()})->param().kmer_sizes);
  // Passing 0x400 clears that bit from the default mask: 0x40704 becomes 0x40304.
  EXPECT_EQ(0x40304u, make({"--tumor_sample", "T", "--read_flag_mask", "pass=0x400", out()})->param().read_flag_drop);
}

TEST_F(TNhaplotyper2Setup, BadOptionsAndArgumentsAreNamed) {
  input({"T", "N"});
  const std::vector<std::string> t = {"--tumor_sample", "T"};
  // Sample N is left unnamed unless a case names it. The option cases still expect their own
  // message, which pins that options are checked before unused samples are reported.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = t;
    all.insert(all.end(), more.begin(), more.end());
    return error(all);
  };
  struct Case {
    const char* option;
    const char* value;  // null for an option without one
    const char* message;
  } cases[] = {
      {"--kmer_sizes", "12,x", "TNhaplotyper2: kmer size list 12,x"},
      {"--kmer_sizes", "+12,x", "TNhaplotyper2: kmer size list 12,x"},
      {"--kmer_sizes", "10,,25", "TNhaplotyper2: kmer size list 10,,25"},
      {"--kmer_sizes", "0", "TNhaplotyper2: kmer size list 0"},
      {"--kmer_sizes", ",", "TNhaplotyper2: kmer size list ,"},
      {"--min_base_qual", "256", "TNhaplotyper2: invalid min_base_qual 256"},
      {"--min_base_qual", "-1", "TNhaplotyper2: invalid min_base_qual -1"},
      {"--fg_min_base_qual", "300", "TNhaplotyper2: invalid fg_min_base_qual 300"},
      {"--pcr_indel_model", "medium", "TNhaplotyper2: invalid PCR indel model medium"},
      {"--resample_read_len", "0", "TNhaplotyper2: invalid resample_read_len 0"},
      {"--resample_read_len", "-3", "TNhaplotyper2: invalid resample_read_len -3"},
      {"--max_error_per_read", "abc", "Error: TNhaplotyper2: Invalid max_error_per_read value abc"},
      {"--max_error_per_read", "0", "Error: TNhaplotyper2: max_error_per_read val 0 is not a double > 0.000000"},
      {"--min_init_tumor_lod", "abc", "Error: TNhaplotyper2: Invalid min_init_tumor_lod value abc"},
      {"--phmm_chunk_size", "6,3", "Error: TNhaplotyper2: Invalid phmm_chunk_size value 6,3"},
      {"--tumor_contamination_frac", "1.5",
       "Error: TNhaplotyper2: tumor_contamination_frac val 1.5 is out of range [0.000000, 1.000000]"},
      {"--normal_contamination_frac", "-0.1",
       "Error: TNhaplotyper2: normal_contamination_frac val -0.1 is out of range [0.000000, 1.000000]"},
      {"--default_af", "-1", "Error: TNhaplotyper2: default_af val -1 is out of range [0.000000, 1.000000]"},
      {"--default_af", "1.5", "Error: TNhaplotyper2: default_af val 1.5 is out of range [0.000000, 1.000000]"},
      {"--no_such_option", nullptr, "TNhaplotyper2: unknown option "},
      {"--output_original_names", nullptr, "TNhaplotyper2: unknown option"},
  };
  // The output path goes last, after the option and its value. Whole messages are compared, so
  // even the trailing space in one of the unknown option texts counts.
  for (const Case& c : cases) {
    std::vector<std::string> args{c.option};
    if (c.value) args.push_back(c.value);
    args.push_back(out());
    EXPECT_EQ(c.message, with(args)) << c.option << " " << (c.value ? c.value : "");
  }
  EXPECT_EQ("TNhaplotyper2: missing output file", with({}));
  EXPECT_EQ("TNhaplotyper2: extra argument after output", with({"a.vcf", "b.vcf"}));
  EXPECT_EQ("TNhaplotyper2: --merge must not have input reference or bam files", with({"--merge", "a.vcf", "b.vcf"}));
  EXPECT_EQ("TNhaplotyper2: the input bam file has SM tags that are not being used: the sample \"N\" (in " +
                dir_.file("in0.bam") + ") is neither the tumor sample \"T\" nor a normal sample: name it the normal "
                "sample with --normal_sample N",
            with({out()}));
  // A sample not found: the message names the input and the samples it holds.
  const std::string held = " is not present in the bam file " + dir_.file("in0.bam") +
                           ", which holds the samples \"T\", \"N\"; name the ";
  EXPECT_EQ("TNhaplotyper2: normal sample SM tag \"X\"" + held + "normal sample with --normal_sample",
            with({"--normal_sample", "X", out()}));
  EXPECT_EQ("TNhaplotyper2: tumor sample SM tag \"Y\"" + held + "tumor sample with --tumor_sample",
            error({"--tumor_sample", "Y", "--normal_sample", "N", out()}));
  // No tumor sample is named here and the BAM holds two, so there is no single one to choose.
  EXPECT_EQ("TNhaplotyper2: multiple tumor sample id", error({"--detect_pon", out()}));

  // Stays last because the context is not restored within the test. Naming N as the normal keeps
  // the unused-sample error from coming up instead; only part of the message is matched.
  ctx_.reference = nullptr;
  EXPECT_NE(std::string::npos, with({"--normal_sample", "N", out()}).find("TNhaplotyper2: Missing reference"));
}

TEST_F(TNhaplotyper2Setup, MergeModeNeedsPartialFiles) {
  // Merge mode rejects a reference or BAMs, so both must be absent to reach the check for partial
  // files.
  ctx_.reference = nullptr;
  ctx_.runMode = kModeNonTraversal;
  EXPECT_EQ("TNhaplotyper2: no partial files for merge", error({"--merge", out()}));
}

// Copies lines, newlines included, for as long as they begin with '#', and so stops at the first
// record.
std::string headerOf(const std::string& path) {
  const std::string text = testutil::readFile(path);
  std::string header;
  size_t p = 0;
  while (p < text.size() && text[p] == '#') {
    const size_t e = text.find('\n', p);
    header += text.substr(p, e - p + 1);
    p = e + 1;
  }
  return header;
}

TEST_F(TNhaplotyper2Setup, HeaderOrdersTheColumnsByName) {
  // Two read groups of one sample count once.
  input({"B_tumor", "A_normal", "B_tumor"});
  auto a = make({"--tumor_sample", "B_tumor", "--normal_sample", "A_normal", out()});
  a->init();
  a->finish();
  // The header is read from the final path, so the commit has to come before headerOf().
  OutputFiles::run().commit();
  const std::string h = headerOf(out());
  EXPECT_NE(std::string::npos, h.find("\tFORMAT\tA_normal\tB_tumor\n")) << h;
  EXPECT_NE(std::string::npos, h.find("##tumor_sample=B_tumor\n##normal_sample=A_normal\n")) << h;
  for (const char* line :
       {"##INFO=<ID=ECNT,Number=1,Type=Integer,Description=\"Number of events in this haplotype\">",
        "##INFO=<ID=NLOD,Number=A,Type=Float,Description=\"Normal LOD score\">",
        "##INFO=<ID=N_ART_LOD,Number=A,Type=Float,Description=\"log odds of artifact in normal with same allele "
        "fraction as tumor\">",
        "##INFO=<ID=IN_PON,Number=0,Type=Flag,Description=\"site found in panel of normals\">",
        "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"Tumor LOD score\">",
        "##INFO=<ID=POP_AF,Number=A,Type=Float,Description=\"population allele frequencies of alt alleles\">",
        "##INFO=<ID=P_GERMLINE,Number=A,Type=Float,Description=\"Posterior probability for alt allele to be "
        "germline variants\">",
        "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Allele fractions of alternate alleles in the tumor\">",
        "##FORMAT=<ID=GT,", "##INFO=<ID=RPA,", "##FORMAT=<ID=MBQ,", "##FORMAT=<ID=PGT,"})
    EXPECT_NE(std::string::npos, h.find(line)) << line << "\n" << h;
  for (const char* gone : {"##INFO=<ID=MQ,", "##INFO=<ID=FS,", "##INFO=<ID=AC,", "##FILTER="})
    EXPECT_EQ(std::string::npos, h.find(gone)) << gone;
  // Maps output columns to input samples: column 0, A_normal, is input sample 1, and column 1,
  // B_tumor, is input sample 0, as samples are numbered by first appearance in the read groups.
  EXPECT_EQ(std::vector<int>({1, 0}), a->outputToInput());
}

TEST_F(TNhaplotyper2Setup, TumourOnlyRunsWriteOneColumn) {
  input({"B_tumor"});
  auto a = make({"--tumor_sample", "B_tumor", "--phasing", "0", out()});
  a->init();
  a->finish();
  OutputFiles::run().commit();
  const std::string h = headerOf(out());
  EXPECT_NE(std::string::npos, h.find("\tFORMAT\tB_tumor\n")) << h;
  EXPECT_NE(std::string::npos, h.find("##tumor_sample=B_tumor\n")) << h;
  // Looks for the bare word, so it rules out the normal's header line in whatever form.
  EXPECT_EQ(std::string::npos, h.find("normal_sample")) << h;
  EXPECT_EQ(std::string::npos, h.find("##FORMAT=<ID=PGT,")) << h;
}

TEST_F(TNhaplotyper2Setup, ShardsAreWidenedByTheTrackersReach) {
  input({"T"});
  auto a = make({"--tumor_sample", "T", out()});
  a->init();
  Contig contig{"c1", 0, 5000};
  ctx_.contig = &contig;
  ctx_.shard.contig = "c1";
  ctx_.shard.workInterval = &contig;
  auto base = a->createEngine(&ctx_, 0);
  auto* engine = static_cast<TNhaplotyper2::Engine*>(base.get());
  // Taken from the engine's own tracker so that the expectations follow its settings, with a floor
  // of 100.
  const uint32_t reach = std::max(100, engine->pipeline().tracker().maxPropagation());
  // The scan starts reach before the shard and ends reach + 600 after it, cut to the contig. With
  // a reach of 100, shard 1000-2000 scans 900-2700, 50-1000 starts at 0 rather than below it, and
  // 4000-5000 stops at 5000.
  struct Case {
    uint32_t begin, end, scanBegin, scanEnd;
  } cases[] = {
      {50, 1000, 0, 1000 + reach + 600},
      {1000, 2000, 1000 - reach, 2000 + reach + 600},
      {4000, 5000, 4000 - reach, 5000},
  };
  for (const Case& c : cases) {
    // The engine was created on this same context, so the new bounds must be in place before
    // beginShard() works out its scan range.
    ctx_.shard.begin = c.begin;
    ctx_.shard.end = c.end;
    engine->beginShard();
    EXPECT_EQ(c.scanBegin, engine->scanBegin()) << c.begin;
    EXPECT_EQ(c.scanEnd, engine->scanEnd()) << c.begin;
    // Each shard's result is handed over before the next shard begins, and a->finish() follows
    // only after the last merge.
    a->merge(ctx_.shard, engine->finish());
  }
  a->finish();
}

TEST(TNhaplotyper2Debug, LevelsFollowDbgloc) {
  const char* old = std::getenv("dbgloc");
  // Copied because setenv may invalidate the text getenv returned. After this, old serves only to
  // tell a variable that was set, even to nothing, from one that was not.
  const std::string saved = old ? old : "";
  Interval inside{"chr1", 150, 160}, outside{"chr1", 300, 400}, other{"chr2", 150, 160};
  // The * entry applies to places outside the named range, and #3 gives the level; an entry
  // without # means level 1, as checked below.
  setenv("dbgloc", "chr1:100-200,*#3", 1);
  loadDebugLocations();
  EXPECT_EQ(3, debugLevelAt(outside));
  EXPECT_EQ(3, debugLevelAt(other));
  // The malformed first entry must not keep the second from being read. Loading also replaces the
  // earlier list, so outside falls from 3 to 0.
  setenv("dbgloc", "nonsense:x-y,chr1:100-200", 1);
  loadDebugLocations();
  EXPECT_EQ(1, debugLevelAt(inside));
  EXPECT_EQ(0, debugLevelAt(outside));
  EXPECT_EQ(0, debugLevelAt(other));
  if (old)
    setenv("dbgloc", saved.c_str(), 1);
  else
    unsetenv("dbgloc");
  // Setting the variable does not by itself reload the list, so this keeps the test's locations
  // from leaking into later tests.
  loadDebugLocations();
  EXPECT_EQ(0, debugLevelAt(inside));
}

}  // namespace
