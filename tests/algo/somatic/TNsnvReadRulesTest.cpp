// TNsnv's per-read rules: indel neighbourhoods, deleted positions, the
// short-fragment window, the noisy-read test; and the counting of
// overlapping mates seen through the depth track of a run.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/somatic/TNsnv.h"
#include "algo/tn/CigarRead.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/Read.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace {

using testutil::runShell;

std::string tnsnvReadRulesSh(const std::string& s) { return "'" + s + "'"; }

using tntest::TestRead;

std::string marksOf(const std::string& cigar) {
  TestRead r(100, cigar);
  std::vector<uint8_t> marks;
  markIndelNeighbourhood(r.read, &marks);
  std::string out;
  for (uint8_t m : marks) out += char('0' + m);
  return out;
}

TEST(TNsnvReadRules, IndelNeighbourhoods) {
  struct Case {
    const char* cigar;
    const char* marks;
  } cases[] = {
      // Insertion at read offset 10: offsets 5 to 15 marked, 16 not.
      {"10M1I20M", "0000011111111111000000000000000"},
      {"10M2D5M", "000002222222222"},
      // A deletion then an insertion: the insertion's offset counts read
      // bases only (15), so it reaches offsets 10 to 20.
      {"10M2D5M1I10M", "00000222222222221111100000"},
      // A leading hard clip holds no read position.
      {"5H10M1I10M", "000001111111111100000"},
      {"30M", "000000000000000000000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.marks, marksOf(c.cigar)) << c.cigar;
}

TEST(TNsnvReadRules, DeletedPositionsAndShortFragments) {
  TestRead d(100, "10M2D5M3D4M");
  std::vector<uint32_t> pos;
  collectDeletedPositions(d.read, &pos);
  EXPECT_EQ((std::vector<uint32_t>{110, 111, 117, 118, 119}), pos);

  // A fragment of 80 bases read from both ends with 100-base reads.
  TestRead fwd(1000, "100M"), rev(980, "100M");
  fwd.read.flag = 0x1 | 0x20;
  fwd.read.mateStart = 980;
  fwd.read.isize = 80;
  rev.read.flag = 0x1 | 0x10;
  rev.read.mateStart = 1000;
  rev.read.isize = -80;
  uint32_t b = 0, e = 5000;
  clipAlignedWindow(fwd.read, &b, &e);
  EXPECT_EQ(1000u, b);
  EXPECT_EQ(1080u, e);
  b = 0, e = 5000;
  clipAlignedWindow(rev.read, &b, &e);
  EXPECT_EQ(1000u, b);
  EXPECT_EQ(1080u, e);
  // Long fragments and unpaired reads keep their aligned span.
  fwd.read.isize = 101;
  b = 0, e = 5000;
  clipAlignedWindow(fwd.read, &b, &e);
  EXPECT_EQ(1100u, e);
}

// The noisy-read test needs an engine and its reference window.
class NoisyReads : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bam = std::string(DRIVER_TEST_DATA) + "/sample.bam";
    ASSERT_EQ(0, runShell("samtools addreplacerg -r 'ID:T' -r 'SM:TUMOR' -o " + tnsnvReadRulesSh(dir_.file("t.bam")) + " " +
                          tnsnvReadRulesSh(bam) + " && samtools index " + tnsnvReadRulesSh(dir_.file("t.bam")))
                     .status);
    ref_.reset(new FAHandle((std::string(DRIVER_TEST_DATA) + "/ref.fa").c_str()));
    bam_ = openAlignmentFile(dir_.file("t.bam"), nullptr, true);
    cache_.reset(new ReadCache({bam_.get()}, nullptr));
    ctx_.reference = ref_.get();
    ctx_.reads = cache_.get();
    testutil::Argv args({"TNsnv", "--tumor_sample", "TUMOR", dir_.file("o.vcf")});
    algo_.reset(new TNsnv(&ctx_, args.argc(), args.argv()));
    engine_.reset(dynamic_cast<TNsnv::Engine*>(algo_->createEngine(&ctx_, 0).release()));
    engine_->setTestReference(0, std::string(2000, 'C'));
  }
  testutil::TempDir dir_;
  std::unique_ptr<FAHandle> ref_;
  std::unique_ptr<BAMHandle> bam_;
  std::unique_ptr<ReadCache> cache_;
  AlgoContext ctx_;
  std::unique_ptr<TNsnv> algo_;
  std::unique_ptr<TNsnv::Engine> engine_;
};

// Each step lets the read cache drop the reads behind it: an engine that
// kept the shard's first position as its span would hold (and rescan) every
// read of the shard.
TEST_F(NoisyReads, EachStepMovesTheSpanToItsEnd) {
  ctx_.shard.contig = "NC_016833.1";
  ctx_.shard.begin = 1000;
  ctx_.shard.end = 5000;
  ctx_.contig = cache_->setContig("NC_016833.1");
  engine_->beginShard();
  EXPECT_EQ(1000u, engine_->spanBegin());
  for (uint32_t b = 1000; b < 5000; b += 1000) {
    cache_->fill(engine_->spanBegin(), b + 1000);
    engine_->process(b, b + 1000);
    EXPECT_EQ(b + 1000, engine_->spanBegin());
  }
  engine_->finish();
}

TEST_F(NoisyReads, Thresholds) {
  struct Case {
    const char* what;
    const char* cigar;
    int mismatches;  // read bases differing from the reference
    int lastQual;    // quality of the last mismatch (the others 25)
    bool noisy;
  } cases[] = {
      {"clean", "100M", 0, 25, false},
      {"mismatch quality sum 100", "100M", 4, 25, false},
      {"mismatch quality sum 101", "100M", 4, 26, true},
      {"soft clips 0.3 of the CIGAR", "30S70M", 0, 25, true},
      {"soft clips below 0.3", "29S71M", 0, 25, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRead r(500, c.cigar);
    r.seq.assign(size_t(r.read.len), 'C');
    for (int i = 0; i < c.mismatches; ++i) {
      r.seq[size_t(40 + i)] = 'N';  // an N differs from the reference too
      r.qual[size_t(40 + i)] = uint8_t(i + 1 == c.mismatches ? c.lastQual : 25);
    }
    r.read.seq = r.seq.c_str();
    EXPECT_EQ(c.noisy, engine_->isNoisyRead(r.read));
  }
  TestRead empty(500, "");
  empty.read.len = 0;
  EXPECT_TRUE(engine_->isNoisyRead(empty.read));
}

// Tumour depth of a one-sample run over SAM reads at positions of contig
// NC_016823.1 (0-based), as the depth track writes it.
class MateCounting : public ::testing::Test {
 protected:
  std::string ref_ = std::string(DRIVER_TEST_DATA) + "/ref.fa";
  std::string bases(uint32_t begin, uint32_t n) {
    FAHandle fa(ref_.c_str());
    std::string s(n, 'N');
    fa.getSequence("NC_016823.1", begin, begin + n, &s[0]);
    return s;
  }
  // line: name, flag, 0-based start, CIGAR, mate start, insert size, bases.
  std::map<uint32_t, long> depth(const std::vector<std::string>& records, const std::string& options = "") {
    testutil::TempDir d;
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:NC_016833.1\tLN:215774\n@SQ\tSN:NC_016823.1\tLN:5153\n"
                      "@SQ\tSN:NC_016834.1\tLN:8953\n@RG\tID:T\tSM:TUMOR\n";
    for (const std::string& r : records) sam += r + "\n";
    testutil::writeFile(d.file("in.sam"), sam);
    testutil::CommandResult r = runShell("cd " + tnsnvReadRulesSh(d.path()) +
                                         " && samtools sort -o in.bam in.sam 2>/dev/null && samtools index in.bam && " +
                                         tnsnvReadRulesSh(testutil::driverExe()) + " -r " + tnsnvReadRulesSh(ref_) +
                                         " -i in.bam --algo TNsnv --tumor_sample TUMOR --tumor_depth_out td.wig " +
                                         options + " out.vcf");
    EXPECT_EQ(0, r.status) << r.err;
    std::map<uint32_t, long> out;
    uint32_t pos = 0;
    std::istringstream in(testutil::readFile(d.file("td.wig")));
    std::string l;
    while (std::getline(in, l)) {
      if (l.compare(0, 10, "fixedStep ") == 0) {
        pos = uint32_t(std::stoul(l.substr(l.find("start=") + 6))) - 1;
        continue;
      }
      if (l[0] == 't') continue;
      out[pos++] = std::stol(l);
    }
    return out;
  }
  std::string rec(const std::string& name, int flag, uint32_t start, const std::string& cigar, uint32_t mate,
                  int isize, const std::string& seq) {
    return name + "\t" + std::to_string(flag) + "\tNC_016823.1\t" + std::to_string(start + 1) + "\t60\t" + cigar +
           "\t=\t" + std::to_string(mate + 1) + "\t" + std::to_string(isize) + "\t" + seq + "\t" +
           std::string(seq.size(), 'I') + "\tRG:Z:T";
  }
};

TEST_F(MateCounting, OverlappingMatesCountOnce) {
  const std::string a = bases(1000, 100), b = bases(1050, 100);
  std::string bMismatch = b;
  bMismatch[10] = bMismatch[10] == 'A' ? 'C' : 'A';  // position 1060
  // Mates of a 150-base fragment overlapping on [1050, 1100).
  const std::vector<std::string> pair = {rec("p", 99, 1000, "100M", 1050, 150, a),
                                         rec("p", 147, 1050, "100M", 1000, -150, bMismatch)};
  std::map<uint32_t, long> d = depth(pair);
  EXPECT_EQ(1, d[1000]);
  EXPECT_EQ(1, d[1055]);  // shared and equal: one base
  EXPECT_EQ(0, d[1060]);  // tumour mates disagree: none
  EXPECT_EQ(1, d[1120]);
  d = depth(pair, "--detect_pon");
  EXPECT_EQ(1, d[1060]);  // the non-reference mate's base
  // A deletion on the second mate where the first shows a base.
  const std::string bDel = b.substr(0, 20) + b.substr(22);
  d = depth({rec("q", 99, 1000, "100M", 1050, 150, a),
             rec("q", 147, 1050, "20M2D78M", 1000, -150, bDel)});
  EXPECT_EQ(0, d[1070]);
  EXPECT_EQ(1, d[1069]);
  // A read alone counts its bases.
  d = depth({rec("s", 0, 1000, "100M", 0, 0, a)});
  EXPECT_EQ(1, d[1050]);
}

}  // namespace
