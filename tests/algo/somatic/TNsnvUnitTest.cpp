// TNsnv's somatic test, filters and writers on made-up pileups and calls:
// call-statistics lines, VCF records and header, coverage wiggles.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "algo/somatic/TNsnv.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFEvent.h"
#include "support/TestUtil.h"

namespace {

using testutil::runShell;

// Wraps a path in single quotes so that the shell takes it as one word; the path must not itself
// hold a single quote.
std::string tnsnvUnitSh(const std::string& s) { return "'" + s + "'"; }

// A TNsnv over one- or two-sample inputs made from the example BAM, and one
// engine writing into memory streams.
class TNsnvUnit : public ::testing::Test {
 protected:
  // Has to run before anything else in a test, since engine_, algo_ and the streams are null until
  // then. It returns void because ASSERT_EQ can only be used in a function that does.
  void make(bool normal, const std::vector<std::string>& options) {
    const std::string bam = std::string(DRIVER_TEST_DATA) + "/sample.bam";
    std::string cmd;
    for (const char* s : {"TUMOR", "NORMAL"}) {
      const std::string out = dir_.file(std::string(s) + ".bam");
      // Both BAMs are copies of the same reads and differ only in their read group, whose SM tag
      // is the name that --tumor_sample and --normal_sample select.
      cmd += "samtools addreplacerg -r 'ID:" + std::string(s) + "' -r 'SM:" + s + "' -o " + tnsnvUnitSh(out) + " " + tnsnvUnitSh(bam) +
             " && samtools index " + tnsnvUnitSh(out) + " && ";
    }
    // Each step ends in "&&", so the final "true" closes the chain and the status is 0 only if
    // every samtools call succeeded.
    ASSERT_EQ(0, runShell(cmd + "true").status);
    ref_.reset(new FAHandle((std::string(DRIVER_TEST_DATA) + "/ref.fa").c_str()));
    bams_.clear();
    // Plain pointers to handles that bams_ owns. They stay valid when bams_ grows, because only
    // the unique_ptrs move and not the handles.
    std::vector<BAMHandle*> inputs;
    for (const char* s : {"TUMOR", "NORMAL"}) {
      // Without a normal the NORMAL file is still made, but it is neither opened nor passed to the
      // read cache.
      if (!normal && std::strcmp(s, "NORMAL") == 0) continue;
      bams_.push_back(openAlignmentFile(dir_.file(std::string(s) + ".bam"), nullptr, true));
      inputs.push_back(bams_.back().get());
    }
    cache_.reset(new ReadCache(inputs, nullptr));
    // The context holds plain pointers into ref_ and cache_, so both must be filled before TNsnv
    // gets the context and must outlive it.
    ctx_.reference = ref_.get();
    ctx_.reads = cache_.get();
    ctx_.commandLine = "driver -r ref.fa";
    std::vector<std::string> words = {"TNsnv", "--tumor_sample", "TUMOR"};
    if (normal) words.insert(words.end(), {"--normal_sample", "NORMAL"});
    words.insert(words.end(), options.begin(), options.end());
    // The output path goes last, after the test's own options.
    words.push_back(dir_.file("out.vcf"));
    testutil::Argv args(words);
    algo_.reset(new TNsnv(&ctx_, args.argc(), args.argv()));
    algo_->buildVcfHeader();
    // createEngine returns a pointer to a base type; the cast reaches TNsnv::Engine, whose test
    // entry points are called below, and engine_ takes over the ownership released here.
    engine_.reset(dynamic_cast<TNsnv::Engine*>(algo_->createEngine(&ctx_, 0).release()));
    stats_ = std::tmpfile();
    for (FILE*& w : wiggles_) w = std::tmpfile();
    // The contig name given here is the one the tests expect in the statistics, the VCF lines and
    // the wiggle block headers.
    engine_->setTestStreams("NC_016823.1", stats_, wiggles_);
  }
  // Drops the engine before the TNsnv that created it, while the context, read cache and BAM
  // handles are still alive.
  void TearDown() override {
    engine_.reset();
    algo_.reset();
  }
  // Meant to be called once per test: the stream is given up to readAndClose and stats_ is not
  // replaced.
  std::string statsText() { return testutil::readAndClose(stats_); }
  // Takes a 0-based position, so 99 appears as POS 100. The sample columns follow the order of
  // algo_->samples().
  std::string vcfLine(uint32_t pos, const TNsnv::LocusCall& c, const TNsnv::AlleleCandidate& a) {
    VCFRecord rec;
    engine_->formatVcfRecord(pos, c, a, &rec);
    std::string out;
    rec.appendText(out, algo_->samples());
    return out;
  }
  // Builds a call with one filled candidate that passes as somatic; tests then change single
  // fields. The candidate sits at its base's index, A, C, G, T being 0 to 3. The numbers agree
  // with each other: 5 alternate of 25 reads give tumor_f 0.2, and a quality sum of 152 over 5
  // reads gives 30.4, printed as BQ 30.
  static TNsnv::LocusCall call(uint32_t pos, char ref, char alt) {
    TNsnv::LocusCall c;
    c.position = pos;
    c.ref_allele = ref;
    TNsnv::AlleleCandidate& a = c.candidates[kBaseIndex[uint8_t(alt)]];
    a.alt_allele = alt;
    a.t_ref_count = 20;
    a.t_alt_count = 5;
    a.t_alt_sum = 152;
    a.tumor_f = 0.2;
    a.tumor_dp = 25;
    a.n_ref_count = 30;
    a.normal_f = 0.0;
    a.t_lod_fstar = 12.5;
    a.init_n_lod = 8.25;
    c.normal_depth = 31;
    return c;
  }

  // Members are destroyed in reverse order, so the directory goes last, after the handles on files
  // inside it.
  testutil::TempDir dir_;
  std::unique_ptr<FAHandle> ref_;
  std::vector<std::unique_ptr<BAMHandle>> bams_;
  std::unique_ptr<ReadCache> cache_;
  AlgoContext ctx_;
  std::unique_ptr<TNsnv> algo_;
  std::unique_ptr<TNsnv::Engine> engine_;
  FILE* stats_ = nullptr;
  // By index: covered or not, Q20 coverage, power, tumour depth, normal depth. WiggleBlocks checks
  // them in these roles.
  FILE* wiggles_[5] = {};
};

// Splits at every tab and keeps empty fields, so column numbers stay fixed even when a value is
// blank: "a\t\tb\n" gives "a", "" and "b". One newline at the end of the last field is removed.
std::vector<std::string> columns(const std::string& line) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t tab = line.find('\t', from);
    // Without a further tab the rest of the line is the last field, which may be empty.
    out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  if (!out.empty() && !out.back().empty() && out.back().back() == '\n') out.back().pop_back();
  return out;
}

TEST_F(TNsnvUnit, CallStatisticsLines) {
  // Writes two lines straight through writeCallStats, bypassing the somatic test and the filters,
  // so each column can be traced to a field set here.
  make(true, {"--more_info_in_vcf"});
  engine_->setTestReference(0, "ACGTACGTAC");
  // A writable array, as parse is given a non-const buffer. AC=2,3 stands for the 5 expected in
  // column 48; here AC is the last INFO key, in the second record the first, so the lookup may not
  // depend on key order.
  char pon[] = "c1\t2\t.\tC\tA\t.\t.\tAF=0.1;AC=2,3";
  VCFEvent event;
  ASSERT_EQ(0, event.parse(pon));
  TNsnv::LocusCall c = call(1, 'C', 'A');
  c.pon_record = &event;
  c.flags = kSiteDbsnp | kSiteCovered;
  TNsnv::AlleleCandidate& a = c.candidates[0];
  a.failure_flags = kFailNearbyGapEvents | kFailStrandArtifact;
  engine_->writeCallStats(stats_, 1, c, a);
  // Near the window's start: positions before it read N.
  engine_->setTestReference(100, "GGGTTT");
  TNsnv::LocusCall d = call(101, 'G', 'T');
  char pon2[] = "c1\t102\t.\tG\tT\t.\t.\tAC=2,3;AF=0.1";
  ASSERT_EQ(0, event.parse(pon2));
  d.pon_record = &event;
  // With no alternate reads here, the 5 expected in column 48 can only come from the panel
  // record's AC values, 2 + 3.
  d.candidates[3].t_alt_count = 0;
  // Only the second call sets the median and deviation of the read offsets; the first leaves them
  // unset and must print "n/a" in those columns.
  d.candidates[3].tumor_alt_fpir_median = 4;
  d.candidates[3].tumor_alt_fpir_mad = 1.5;
  engine_->writeCallStats(stats_, 101, d, d.candidates[3]);
  const std::string text = statsText();
  const size_t nl = text.find('\n');
  // The second piece keeps its final newline, which columns() strips; otherwise the last field
  // would not equal "KEEP".
  const std::vector<std::string> l1 = columns(text.substr(0, nl)), l2 = columns(text.substr(nl + 1));
  // An assertion rather than an expectation, because the checks below index up to column 50.
  ASSERT_EQ(51u, l1.size());
  ASSERT_EQ(51u, l2.size());
  EXPECT_EQ("NC_016823.1", l1[0]);
  EXPECT_EQ("2", l1[1]);
  // Three bases on each side of an x that replaces the site itself. Position 1 has only one base
  // before it, so the two places before the contig's start read "-".
  EXPECT_EQ("--AxGTA", l1[2]);
  EXPECT_EQ("C", l1[3]);
  EXPECT_EQ("A", l1[4]);
  EXPECT_EQ("TUMOR", l1[5]);
  EXPECT_EQ("NORMAL", l1[6]);
  EXPECT_EQ("0", l1[7]);
  EXPECT_EQ("DBSNP", l1[8]);
  EXPECT_EQ("COVERED", l1[9]);
  EXPECT_EQ("0.020000", l1[22]);
  EXPECT_EQ("(0,0,0,0)", l1[43]);
  EXPECT_EQ("n/a", l1[44]);
  EXPECT_EQ("n/a", l1[47]);
  EXPECT_EQ("5", l1[48]);
  EXPECT_EQ("nearby_gap_events,strand_artifact", l1[49]);
  EXPECT_EQ("REJECT", l1[50]);
  // Position 101 has only position 100 before it in the window. Positions 98 and 99 exist on the
  // contig but lie outside the window, so they read N, not "-".
  EXPECT_EQ("NNGxGTT", l2[2]);
  EXPECT_EQ("NOVEL", l2[8]);
  EXPECT_EQ("UNCOVERED", l2[9]);
  EXPECT_EQ("AA", l2[33]);
  EXPECT_EQ("4.000000", l2[44]);
  EXPECT_EQ("1.500000", l2[45]);
  EXPECT_EQ("5", l2[48]);
  EXPECT_EQ("", l2[49]);
  EXPECT_EQ("KEEP", l2[50]);
}

TEST_F(TNsnvUnit, VcfRecordsAndHeader) {
  make(true, {});
  TNsnv::LocusCall c = call(99, 'C', 'A');
  c.flags = kSiteDbsnp;
  c.dbsnp_id = "rs7";
  TNsnv::AlleleCandidate& a = c.candidates[0];
  // A passing call carries SOMATIC and VT in INFO and the SS key, with 2 for the tumour and 0 for
  // the normal. DB comes from the dbSNP flag.
  EXPECT_EQ("NC_016823.1\t100\trs7\tC\tA\t.\tPASS\tDB;SOMATIC;VT=SNP\tGT:AD:BQ:DP:FA:SS\t0/1:20,5:30:25:0.200:2\t"
            "0/0:30,0:.:31:0.000:0\n",
            vcfLine(99, c, a));
  // A failed call loses SOMATIC, VT and SS. Depth and allele fraction still print 25 and 0.200
  // after the alternate count is zeroed, as they come from their own fields and are not recomputed
  // from AD.
  a.failure_flags = kFailGermlineRisk;
  a.t_alt_count = 0;
  // The normal's BQ is ".", so the key stays; the tumour has none without
  // alternate reads.
  EXPECT_EQ("NC_016823.1\t100\trs7\tC\tA\t.\tREJECT\tDB\tGT:AD:BQ:DP:FA\t0/1:20,0:.:25:0.200\t0/0:30,0:.:31:0.000\n",
            vcfLine(99, c, a));

  // The whole file reads back with the peer.
  std::string vcf = const_cast<VCFHeader&>(algo_->header()).toString();
  // Back to a passing call, so that the file holds a record with the full set of keys.
  a.failure_flags = 0;
  a.t_alt_count = 5;
  vcf += vcfLine(99, c, a);
  testutil::writeFile(dir_.file("w.vcf"), vcf);
  testutil::CommandResult h = runShell("bcftools view -h " + tnsnvUnitSh(dir_.file("w.vcf")));
  EXPECT_EQ(0, h.status);
  // bcftools reports header and record problems on stderr even when it exits with 0, so the status
  // alone would not be enough.
  EXPECT_EQ("", h.err);
  testutil::CommandResult q =
      runShell("bcftools query -f '[%GT\\t%AD\\t%FA\\t%DP\\n]' " + tnsnvUnitSh(dir_.file("w.vcf")));
  // bcftools parses FA as a number and prints it in short form: 0.200 becomes 0.2 and 0.000
  // becomes 0.
  EXPECT_EQ("0/1\t20,5\t0.2\t25\n0/0\t30,0\t0\t31\n", q.out) << q.err;

  // The header, the date aside.
  const std::string header = std::regex_replace(const_cast<VCFHeader&>(algo_->header()).toString(),
                                                std::regex("Date=\"[^\"]*\""), "Date=\"D\"");
  EXPECT_NE(header.find("##KelmaronCommandLine.TNsnv=<ID=TNsnv,Version=\"kelmaron-genomics-201808.03\",Date=\"D\","
                        "CommandLine=\"driver -r ref.fa --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL "),
            std::string::npos)
      << header;
  for (const char* line :
       {"##FILTER=<ID=PASS,Description=\"Accept as a confident somatic mutation\">",
        "##FILTER=<ID=REJECT,Description=\"Rejected as a confident somatic mutation\">",
        "##FORMAT=<ID=BQ,Number=A,Type=Float,Description=\"Average base quality for reads supporting alleles\">",
        "##FORMAT=<ID=SS,Number=1,Type=Integer,Description=\"Variant status relative to non-adjacent Normal,"
        "0=wildtype,1=germline,2=somatic,3=LOH,4=post-transcriptional modification,5=unknown\">",
        "##INFO=<ID=VT,Number=1,Type=String,Description=\"Variant type, can be SNP, INS or DEL\">",
        "##contig=<ID=NC_016833.1,length=215774,assembly=unknown>", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL"})
    EXPECT_NE(header.find(line), std::string::npos) << line;
  // These keys belong to --more_info_in_vcf, which this test does not pass, so the plain header
  // may not declare them.
  EXPECT_EQ(header.find("RLOWBQ"), std::string::npos);
  EXPECT_EQ(header.find("NLOD"), std::string::npos);
}

TEST_F(TNsnvUnit, MoreInfoFiltersAndQuality) {
  make(true, {"--more_info_in_vcf"});
  TNsnv::LocusCall c = call(99, 'C', 'A');
  TNsnv::AlleleCandidate& a = c.candidates[0];
  // With --more_info_in_vcf the FILTER column lists the reasons themselves, joined by semicolons,
  // in place of REJECT.
  a.failure_flags = kFailGermlineRisk | kFailNormalLod;
  a.tumor_lod_margin = 2.0;
  // The margin enters as 10^-margin, here 10^800, which overflows a double to infinity. Computed
  // directly, P would be infinity over infinity, a NaN, so the formatter has to treat this as P =
  // 1.
  a.normal_lod_margin = -800;  // a deep homozygous normal
  c.tumor_kept_base_count = 10;
  c.tumor_filtered_count = 8;
  const std::string line = vcfLine(99, c, a);
  EXPECT_NE(line.find("\tgermline_risk;normal_lod\t"), std::string::npos) << line;
  EXPECT_NE(line.find("NLOD=8.25;TLOD=12.50"), std::string::npos) << line;
  EXPECT_NE(line.find(":0.200:"), std::string::npos);  // RLOWBQ of the tumour
  EXPECT_EQ(line.find("nan"), std::string::npos) << line;
  EXPECT_NE(line.find("\t0.00\t"), std::string::npos) << line;  // P is 1: QUAL 0
  a.failure_flags = 0;
  a.normal_lod_margin = 3;
  const std::string pass = vcfLine(99, c, a);
  // P = (a + b) / (1 + a + b) with a = 10^-2, b = 10^-3.
  char want[32];
  // Margins 2 and 3 give P = 0.011 / 1.011, about 0.01088, and so a QUAL of 19.63.
  snprintf(want, sizeof want, "\t%4.2f\tPASS\t", -10 * std::log10((0.01 + 0.001) / (1 + 0.01 + 0.001)));
  EXPECT_NE(pass.find(want), std::string::npos) << pass;
  const std::string header = const_cast<VCFHeader&>(algo_->header()).toString();
  EXPECT_NE(header.find("##FILTER=<ID=seen_in_panel_of_normals,Description=\"Rejected due to panel_of_normals has "
                        "the same variant\">"),
            std::string::npos);
  EXPECT_NE(header.find("##FORMAT=<ID=RSC,Number=1,Type=Float,Description=\"ratio of softclip reads \">"),
            std::string::npos);
  // One rejected and one passing record under the same header: bcftools warns about FILTER, INFO
  // or FORMAT keys that the header does not declare, so this checks that the two agree.
  testutil::writeFile(dir_.file("w.vcf"), header + line + pass);
  testutil::CommandResult h = runShell("bcftools view " + tnsnvUnitSh(dir_.file("w.vcf")) + " > /dev/null");
  EXPECT_EQ(0, h.status);
  EXPECT_EQ("", h.err);
}

TEST_F(TNsnvUnit, TumorOnlyRecordAndWiggles) {
  // With one sample the record ends after the tumour column.
  make(false, {"--verbose_wiggle_file"});
  TNsnv::LocusCall c = call(99, 'C', 'A');
  EXPECT_EQ("NC_016823.1\t100\t.\tC\tA\t.\tPASS\tSOMATIC;VT=SNP\tGT:AD:BQ:DP:FA:SS\t0/1:20,5:30:25:0.200:2\n",
            vcfLine(99, c, c.candidates[0]));
  // Neighbouring positions would normally share a block; with --verbose_wiggle_file the second
  // value gets its own fixedStep line. Its start is 1-based, so position 8 gives 9. The first
  // value has no such line before it.
  for (uint32_t p : {7u, 8u}) {
    TNsnv::LocusRecord r;
    r.position = p;
    // Well covered in the tumour, so the expected 0 is due to the normal alone.
    r.t_q20_count = 30;
    engine_->writeCoverage(r);
  }
  // No normal: Q20 coverage is never reached; every value has its own block.
  EXPECT_EQ("0\nfixedStep chrom=NC_016823.1 start=9 step=1\n0\n", testutil::readAndClose(wiggles_[1]));
  // The stream was handed to readAndClose, so the stale pointer is cleared.
  wiggles_[1] = nullptr;
}

TEST_F(TNsnvUnit, WiggleBlocks) {
  make(true, {});
  // 100 and 101 are adjacent and share a block; the gap before 105 forces a new fixedStep line
  // with the 1-based start 106.
  for (uint32_t p : {100u, 101u, 105u}) {
    TNsnv::LocusRecord r;
    r.position = p;
    // Using the position as the depth shows which record each line in the tumour depth stream came
    // from.
    r.tumor_depth = p;
    r.normal_depth = 2;
    r.t_q20_count = r.n_q20_count = 20;
    r.flags = kSiteCovered;
    engine_->writeCoverage(r);
  }
  EXPECT_EQ("1\n1\nfixedStep chrom=NC_016823.1 start=106 step=1\n1\n", testutil::readAndClose(wiggles_[0]));
  EXPECT_EQ("1\n1\nfixedStep chrom=NC_016823.1 start=106 step=1\n1\n", testutil::readAndClose(wiggles_[1]));
  EXPECT_EQ("100\n101\nfixedStep chrom=NC_016823.1 start=106 step=1\n105\n", testutil::readAndClose(wiggles_[3]));
  EXPECT_EQ("2\n2\nfixedStep chrom=NC_016823.1 start=106 step=1\n2\n", testutil::readAndClose(wiggles_[4]));
  const std::string power = testutil::readAndClose(wiggles_[2]);
  // The power values are not pinned, only the layout: three values and one fixedStep line.
  EXPECT_EQ(4, std::count(power.begin(), power.end(), '\n'));
  for (FILE*& w : wiggles_) w = nullptr;
}

// Hand-made pileups of one position for the somatic test.
class Pileups {
 public:
  // A read of its own name (or of name when given) covering [start, start + 100).
  PileupElement add(bool tumor, char base, int q, bool reverse = false, int mapq = 60, uint32_t start = 950,
                    const char* name = nullptr) {
    // Each Read is allocated on its own so that its address holds while reads_ grows; the pileup
    // elements keep that address.
    reads_.emplace_back(new Read);
    // The read is already in reads_, so generated names start at r1 and differ from each other.
    // Reads given the same name act as mates.
    names_.emplace_back(name ? name : "r" + std::to_string(reads_.size()));
    Read& r = *reads_.back();
    // The Read only points at the name. A deque does not move its elements when appended to,
    // whereas a growing vector would move short strings and leave this pointer dangling.
    r.name = names_.back().c_str();
    r.mapq = uint8_t(mapq);
    // 0x10 is the SAM flag bit for a read on the reverse strand.
    r.flag = reverse ? 0x10 : 0;
    r.start = start;
    r.end = start + 100;
    // The flags are derived from the arguments: quality passes from 5 up, and mapping quality
    // passes if it is not 0.
    uint32_t flags = (tumor ? PileupElement::kTumor : 0u) | (reverse ? PileupElement::kReverse : PileupElement::kForward) |
                     (q >= 5 ? PileupElement::kQualityPass : 0u) | (mapq > 0 ? PileupElement::kMapqPass : 0u) |
                     PileupElement::kClean | PileupElement::kBase;
    // The second field is the Phred error probability, 10^(-q/10), so quality 30 gives 0.001.
    PileupElement e{flags, std::pow(10.0, q / -10.0), &r, kBaseIndex[uint8_t(base)], uint8_t(q)};
    (tumor ? tumor_ : normal_).push_back(e);
    return e;
  }
  void addMany(bool tumor, char base, int q, int n, bool reverse = false) {
    for (int i = 0; i < n; ++i) add(tumor, base, q, reverse);
  }
  std::vector<PileupElement> tumor_, normal_;

 private:
  // Own what the elements in tumor_ and normal_ point to, so a Pileups must outlive every use of
  // its elements.
  std::vector<std::unique_ptr<Read>> reads_;
  std::deque<std::string> names_;
};

// Status 1 marks the reference base, which keeps it from being tested as an alternate allele.
TNsnv::LocusRecord locusAt(uint32_t pos, char ref) {
  TNsnv::LocusRecord r;
  r.position = pos;
  r.ref_allele = ref;
  r.allele_status[kBaseIndex[uint8_t(ref)]] = 1;
  return r;
}

TEST_F(TNsnvUnit, HandMadeLocusGivesTheTranscribedLods) {
  make(true, {});
  // The expected values come from a separate Python script that prints pairs of a name and a
  // number. It has to describe the same pileup as the one built below.
  testutil::CommandResult o = runShell("/usr/bin/python3 " + std::string(DRIVER_SOURCE_DIR) +
                                       "/tests/algo/somatic/somatic_oracle.py locus");
  ASSERT_EQ(0, o.status) << o.err;
  std::map<std::string, double> want;
  std::istringstream in(o.out);
  std::string name;
  double v;
  while (in >> name >> v) want[name] = v;
  // Ten reference and five alternate tumour reads, split 5/5 and 3/2 between the strands so that
  // the forward and reverse scores differ, plus a single normal read.
  Pileups p;
  p.addMany(true, 'C', 30, 5);
  p.addMany(true, 'C', 30, 5, true);
  p.addMany(true, 'T', 30, 3);
  p.addMany(true, 'T', 30, 2, true);
  p.add(false, 'C', 30);
  engine_->evaluateLocus(locusAt(1000, 'C'), p.tumor_, p.normal_);
  const TNsnv::AlleleCandidate& a = engine_->lastCall().candidates[3];
  ASSERT_EQ(0u, a.status);
  EXPECT_NEAR(want["t_lod_fstar"], a.t_lod_fstar, 1e-9);
  EXPECT_NEAR(want["t_lod_fstar_forward"], a.t_lod_fstar_forward, 1e-9);
  EXPECT_NEAR(want["t_lod_fstar_reverse"], a.t_lod_fstar_reverse, 1e-9);
  EXPECT_NEAR(want["init_t_lod"], a.init_t_lod, 1e-9);
  EXPECT_NEAR(want["contaminant_lod"], a.contaminant_lod, 1e-9);
  EXPECT_NEAR(want["init_n_lod"], a.init_n_lod, 1e-9);
  EXPECT_EQ(5u, a.t_alt_count);
  EXPECT_EQ(10u, a.t_ref_count);
  // Alternate reads on the forward strand, the three added without the reverse argument.
  EXPECT_EQ(3u, a.strand_bias_counts[2]);
  EXPECT_EQ(2u, engine_->lastCall().candidates[0].status);  // A: no alternate reads
  // The one line written is the T allele's.
  const std::vector<std::string> cols = columns(statsText());
  EXPECT_EQ("T", cols[4]);
}

TEST_F(TNsnvUnit, SomaticTestCases) {
  make(true, {});
  // A copy of the values, since the next evaluateLocus replaces the engine's last call. Status 0
  // means the allele was tested; other values give the reason it was not.
  struct Result {
    uint32_t status;
    uint64_t alt, ref;
  };
  auto eval = [&](Pileups& p, char alt) {
    engine_->evaluateLocus(locusAt(1000, 'C'), p.tumor_, p.normal_);
    const TNsnv::AlleleCandidate& a = engine_->lastCall().candidates[kBaseIndex[uint8_t(alt)]];
    return Result{a.status, a.t_alt_count, a.t_ref_count};
  };
  {
    SCOPED_TRACE("reference reads only");
    Pileups p;
    p.addMany(true, 'C', 30, 20);
    EXPECT_EQ(2u, eval(p, 'T').status);
  }
  {
    SCOPED_TRACE("alternate reads of quality 13 only");
    Pileups p;
    p.addMany(true, 'C', 30, 10);
    // Quality 13 passes the limit of 5 for the pileup flag, so these reads reach the test and are
    // turned down there, with status 16 and not the 2 for no alternate reads.
    p.addMany(true, 'T', 13, 12);
    EXPECT_EQ(16u, eval(p, 'T').status);
  }
  {
    SCOPED_TRACE("overlapping mates");
    Pileups p;
    p.addMany(true, 'C', 30, 10);
    p.addMany(true, 'T', 30, 6);
    // The mates overlap the locus from starts 950 and 960. Six single reads plus one from m1 give
    // 7 alternate; the C of m2 is dropped with its T, so the reference count stays 10.
    p.add(true, 'T', 20, false, 60, 950, "m1");
    p.add(true, 'T', 30, true, 60, 960, "m1");  // same base: one counts
    p.add(true, 'T', 30, false, 60, 950, "m2");
    p.add(true, 'C', 30, true, 60, 960, "m2");  // tumour mates disagree: neither
    const Result r = eval(p, 'T');
    EXPECT_EQ(0u, r.status);
    EXPECT_EQ(7u, r.alt);
    EXPECT_EQ(10u, r.ref);
  }
  {
    SCOPED_TRACE("offset in the read");
    Pileups p;
    p.addMany(true, 'C', 30, 10);
    // A read from 997 up to 1097 has position 1000 at offset 3 from its start and 96 from its last
    // base, 1096. All six agree, so the deviation is 0.
    for (int i = 0; i < 6; ++i) p.add(true, 'T', 30, false, 60, 997);
    eval(p, 'T');
    const TNsnv::AlleleCandidate& a = engine_->lastCall().candidates[3];
    EXPECT_EQ(3.0, a.tumor_alt_fpir_median);
    EXPECT_EQ(0.0, a.tumor_alt_fpir_mad);
    EXPECT_EQ(96.0, a.tumor_alt_rpir_median);
  }
  // readsToKeep with contamination 0.02: 0 of 50 final elements, 1 of 51.
  for (int n : {50, 51}) {
    SCOPED_TRACE(n);
    Pileups p;
    p.addMany(true, 'C', 30, n - 10);
    p.addMany(true, 'T', 30, 10);
    eval(p, 'T');
    // double(0.02f) lies slightly below 0.02, so 50 times it stays under 1 and rounds down to 0,
    // while 51 times it is about 1.02 and gives 1.
    const int keep = n == 50 ? 0 : 1;
    // Recomputes the contaminant score by hand: the kept alternate reads count as T and the other
    // alternate reads as reference.
    VarAlleleDiploidModelWithCache m;
    m.fill(double(0.02f), 0);
    // One log likelihood for each of the ten unordered pairs of four bases.
    double gl[10] = {};
    for (int i = 0; i < n - 10; ++i) m.addBaseLikelihoods(1, 1, 30, gl);
    for (int i = 0; i < 10; ++i) m.addBaseLikelihoods(1, i < keep ? 3 : 1, 30, gl);
    // Compared exactly, without a tolerance, so the loops above must add the reads in the engine's
    // order, reference first, and use the widened float fraction.
    EXPECT_EQ(gl[genotypeIndex(1, 3)] - gl[genotypeIndex(1, 1)], engine_->lastCall().candidates[3].contaminant_lod);
  }
}

TEST_F(TNsnvUnit, EqualScoresReportTheLaterBase) {
  make(true, {});
  TNsnv::LocusCall c = call(999, 'C', 'G');
  c.candidates[1].status = 1;
  c.candidates[0].status = 2;
  // The pass for 2 only sets the scores on G; the pass for 3 copies G into T, so both alleles
  // carry identical evidence.
  for (int k : {2, 3}) {
    c.candidates[k] = c.candidates[2];
    c.candidates[k].alt_allele = "ACGT"[k];
    c.candidates[k].init_t_lod = 9.5;
    c.candidates[k].t_lod_fstar = 12.5;
  }
  engine_->applyFiltersAndWrite(999, c);
  const std::vector<std::string> cols = columns(statsText());
  // On equal scores the higher base index wins, T over G, and the line names the site triallelic
  // because both alleles qualified.
  EXPECT_EQ("T", cols[4]);
  EXPECT_EQ("triallelic_site", cols[49]);
}

TEST_F(TNsnvUnit, OutAllLocusWithoutReferenceOrAlternateReads) {
  make(true, {"--out_all_locus"});
  Pileups p;
  // For T both counts are 0, so a plain alternate fraction would be 0/0 and print as "nan"; it has
  // to come out as 0.
  p.addMany(true, 'A', 30, 4);  // neither C (reference) nor T
  p.add(false, 'C', 30);
  engine_->evaluateLocus(locusAt(1000, 'C'), p.tumor_, p.normal_);
  const std::string text = statsText();
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
  EXPECT_EQ(0.0, engine_->lastCall().candidates[3].tumor_f);
}

TEST_F(TNsnvUnit, RejectionFilters) {
  make(true, {});
  // Each case changes a call that passes every filter and names the exact set of flags that must
  // result.
  struct Case {
    const char* what;
    std::function<void(TNsnv::LocusCall&, TNsnv::AlleleCandidate&)> set;
    uint32_t flags;
  };
  // The threshold is a float widened to double, a little above 6.3. A plain 6.3 would fall below
  // it and fail the case that sits exactly at the threshold.
  const double minLod = double(6.3f);
  const Case cases[] = {
      {"clean", [](TNsnv::LocusCall&, TNsnv::AlleleCandidate&) {}, 0},
      {"t_lod_fstar at the threshold, contaminant lod 0",
       [&](TNsnv::LocusCall&, TNsnv::AlleleCandidate& a) {
         a.t_lod_fstar = minLod;
         a.contaminant_lod = 0;
       },
       kFailPossibleContamination},
      {"t_lod_fstar below", [&](TNsnv::LocusCall&, TNsnv::AlleleCandidate& a) { a.t_lod_fstar = minLod - 1e-9; },
       kFailFstarTumorLod | kFailPossibleContamination},
      {"deletions at max_indel", [](TNsnv::LocusCall& c, TNsnv::AlleleCandidate&) { c.t_del_count = 3; },
       kFailNearbyGapEvents},
      {"insertions below", [](TNsnv::LocusCall& c, TNsnv::AlleleCandidate&) { c.t_ins_count = 2; }, 0},
      {"dbSNP only, low normal lod",
       [](TNsnv::LocusCall& c, TNsnv::AlleleCandidate& a) {
         c.flags = kSiteDbsnp;
         // 5.4 is too low for a site known to dbSNP, yet high enough not to raise the general
         // normal lod failure, which the 2.19 case covers.
         a.init_n_lod = 5.4;
       },
       kFailGermlineRisk},
      {"dbSNP and COSMIC",
       [](TNsnv::LocusCall& c, TNsnv::AlleleCandidate& a) {
         // The same score passes once the site is also in COSMIC, which lifts the stricter dbSNP
         // demand.
         c.flags = kSiteDbsnp | kSiteCosmic;
         a.init_n_lod = 5.4;
       },
       0},
      {"normal lod below", [](TNsnv::LocusCall&, TNsnv::AlleleCandidate& a) { a.init_n_lod = 2.19; },
       kFailNormalLod},
      {"alt in normal",
       [](TNsnv::LocusCall&, TNsnv::AlleleCandidate& a) {
         a.n_alt_count = 2;
         // Paired with the next case: with two alternate reads in the normal, a quality sum of 21
         // fails and 20 still passes.
         a.n_alt_sum = 21;
       },
       kFailAltAlleleInNormal},
      {"alt in normal, quality sum at the limit",
       [](TNsnv::LocusCall&, TNsnv::AlleleCandidate& a) {
         a.n_alt_count = 2;
         a.n_alt_sum = 20;
       },
       0},
      {"clustered forward",
       [](TNsnv::LocusCall&, TNsnv::AlleleCandidate& a) {
         // A median of exactly 10 with deviation 3 counts as clustered; the next case moves only
         // the median, to 10.5, and passes.
         a.tumor_alt_fpir_median = 10;
         a.tumor_alt_fpir_mad = 3;
       },
       kFailClusteredReadPosition},
      {"not clustered",
       [](TNsnv::LocusCall&, TNsnv::AlleleCandidate& a) {
         a.tumor_alt_fpir_median = 10.5;
         a.tumor_alt_fpir_mad = 3;
       },
       0},
      {"strand artifact",
       [](TNsnv::LocusCall&, TNsnv::AlleleCandidate& a) {
         // Power for the negative strand is judged together with the forward score, which drops
         // here from 10 to 1.99. The widened 0.9f puts the power exactly at that value.
         a.power_to_detect_negative_strand_artifact = double(0.9f);
         a.t_lod_fstar_forward = 1.99;
       },
       kFailStrandArtifact},
      {"mapq0 half", [](TNsnv::LocusCall& c, TNsnv::AlleleCandidate&) { c.map_Q0_reads = 5; },
       kFailPoorMappingMapq0},
      {"alt mapq 19", [](TNsnv::LocusCall&, TNsnv::AlleleCandidate& a) { a.t_alt_max_mapq = 19; },
       kFailPoorMappingAltMapq},
      {"panel of normals", [](TNsnv::LocusCall& c, TNsnv::AlleleCandidate&) { c.flags = kSitePon; }, kFailSeenInPon},
      {"panel of normals at a COSMIC site",
       [](TNsnv::LocusCall& c, TNsnv::AlleleCandidate&) { c.flags = kSitePon | kSiteCosmic; }, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TNsnv::LocusCall c;
    // Makes the 5 reads of mapping quality 0 in the case below exactly half.
    c.total_reads = 10;
    TNsnv::AlleleCandidate a;
    a.t_lod_fstar = 20;
    a.contaminant_lod = 1;
    a.init_n_lod = 10;
    // Just enough to pass; the case with 19 fails.
    a.t_alt_max_mapq = 20;
    a.t_lod_fstar_forward = a.t_lod_fstar_reverse = 10;
    // Runs after the defaults so that a case overrides only what it is about.
    k.set(c, a);
    engine_->applyFilters(c, a);
    // Compares the whole mask, so a filter that fires in addition fails the case as well.
    EXPECT_EQ(k.flags, a.failure_flags) << failureReasonText(a.failure_flags, ",");
  }
}

TEST_F(TNsnvUnit, PonDetectionKeepsOnlyTheTumorLod) {
  make(false, {"--detect_pon"});
  TNsnv::LocusCall c;
  c.flags = kSitePon;
  TNsnv::AlleleCandidate a;
  // Below the tumour threshold. The panel flag, the negative normal score and the mapping quality
  // of 0 are all grounds for rejection in the normal mode, but --detect_pon must ignore them.
  a.t_lod_fstar = 1;
  a.init_n_lod = -5;
  a.t_alt_max_mapq = 0;
  engine_->applyFilters(c, a);
  EXPECT_EQ(uint32_t(kFailFstarTumorLod), a.failure_flags);
  // The normal score of -5 must not reach the margin either.
  EXPECT_EQ(0.0, a.normal_lod_margin);
}

}  // namespace
