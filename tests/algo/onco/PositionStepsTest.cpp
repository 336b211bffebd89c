// Ondrisk's read-counting steps at one position: the tumour-normal
// likelihood summary, contamination downsampling (with a python/numpy
// oracle written from the rules, tests/algo/onco/position_oracle.py) and the
// haplotype entropy of a region.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/TNInfo.h"
#include "algo/tn/ClipStatus.h"
#include "algo/tn/AreaInfo.h"
#include "OncoOracle.h"
#include "support/SamReads.h"
#include "support/TestUtil.h"

namespace {

using novo::calcTNInfo;
using novo::PositionReads;
using novo::TNInfo;

// A read is usable for downsampling only when it carries all three bits. The downsampling cases
// write the set as the literal 7; their status 3 lacks one of the bits.
constexpr int kClipUsable = kClipPassBaseFilter | kClipWellModeled | kClipAtSite;
constexpr int kPass = 64;    // the main evaluation's bit
constexpr int kLowMq = 16;   // the low-mapping-quality evaluation's bit
constexpr double kInf = std::numeric_limits<double>::infinity();

// The reads of one position, built row by row.
struct Rows {
  // Columns per read in lik, which is stored row by row: the cell of read r and allele a is lik[r
  // * alleles + a]. The other vectors hold one entry per read in the same order.
  size_t alleles;
  std::vector<double> lik;
  std::vector<char> tumor;
  std::vector<int> mapq, status;

  explicit Rows(size_t n) : alleles(n) {}
  // Appends the same read `times` times and returns the object so that calls can be chained. The
  // row must have exactly `alleles` values; nothing checks this, and a row of another length would
  // shift the cells of every later read.
  Rows& add(bool isTumor, std::vector<double> row, int st = kPass, int mq = 60, int times = 1) {
    for (int i = 0; i < times; ++i) {
      lik.insert(lik.end(), row.begin(), row.end());
      tumor.push_back(isTumor);
      mapq.push_back(mq);
      status.push_back(st);
    }
    return *this;
  }
  // The result only points into this object, so the Rows must outlive it. Status is not part of
  // the view and is passed beside it. Clips are given only where the trace lines have to print
  // reads.
  PositionReads view(const std::vector<ReadClip>* clips = nullptr) const {
    PositionReads r;
    r.likelihoods = &lik;
    r.alleles = alleles;
    r.isTumor = &tumor;
    r.mapq = &mapq;
    r.clips = clips;
    return r;
  }
};

// log10(10^x + 10^y), exactly.
double exactSum(double x, double y) {
  // Taking out the larger exponent keeps that term at 10^0 = 1, so very small likelihoods cannot
  // both underflow to zero. At least one argument must be finite, since two minus infinities would
  // give NaN here.
  const double m = std::max(x, y);
  return m + std::log10(std::pow(10.0, x - m) + std::pow(10.0, y - m));
}

const std::vector<double> kRef = {-0.5, -3}, kAlt = {-3, -0.5};

// Each case fixes the normal genotype (besti, bestj) and, per alternate allele, the background
// count, the allele count and the fraction alt / (alt + background). With counts {6, 6} and {3, 1}
// the fractions are 3/9 and 1/7. A fraction with no counted read is expected as 0, not NaN.
TEST(NovoTNInfo, LikelihoodCases) {
  // Each allele of a heterozygous mixture weighs one half, which is a subtraction of log10(2) in
  // log space.
  const double h = std::log10(2.0);
  struct Case {
    const char* what;
    Rows rows;
    int mask;
    int besti, bestj;
    std::vector<int> background, alt;
    std::vector<double> fraction;
  };
  // Eight clean tumour reads for the reference and two for allele 1 by 0.2
  // only: weighed against the reference they count for the allele, against
  // a heterozygous normal's mixture for neither.
  const std::vector<double> weakAlt = {-1.2, -1.0};
  // For weakAlt the heterozygous mixture is log10((10^-1.2 + 10^-1.0) / 2), about -1.089, so
  // allele 1 leads by only 0.089 and misses the 0.1 border; against the reference alone it leads
  // by 0.2. In the two mask cases a read must hold the mask's bit: the read with both bits counts
  // in each, giving one reference read under kPass and 3 + 1 = 4 under kLowMq.
  const Case cases[] = {
      {"no normal read", Rows(2).add(true, kRef, kPass, 60, 7).add(true, kAlt, kPass, 60, 3), kPass, 0, 0, {7}, {3},
       {0.3}},
      {"reference normal", Rows(2).add(false, kRef, kPass, 60, 10).add(true, kRef, kPass, 60, 8)
           .add(true, weakAlt, kPass, 60, 2), kPass, 0, 0, {8}, {2}, {0.2}},
      {"heterozygous normal", Rows(2).add(false, kRef, kPass, 60, 5).add(false, kAlt, kPass, 60, 5)
           .add(true, kRef, kPass, 60, 8).add(true, weakAlt, kPass, 60, 2), kPass, 0, 1, {8}, {0}, {0.0}},
      // The normal's allele is the background: it never counts for the tumour.
      {"homozygous alternate normal", Rows(2).add(false, kAlt, kPass, 60, 6).add(true, kRef, kPass, 60, 4)
           .add(true, kAlt, kPass, 60, 6), kPass, 1, 1, {0}, {0}, {0.0}},
      {"difference below 0.1", Rows(2).add(true, {-1.0, -1.05}).add(true, {-1.05, -1.0}), kPass, 0, 0, {0}, {0},
       {0.0}},
      {"both minus infinity", Rows(2).add(true, {-kInf, -kInf}).add(true, kAlt), kPass, 0, 0, {0}, {1}, {1.0}},
      {"two alternates", Rows(3).add(true, {-1, -5, -5}, kPass, 60, 6).add(true, {-5, -1, -5}, kPass, 60, 3)
           .add(true, {-5, -5, -1}), kPass, 0, 0, {6, 6}, {3, 1}, {1.0 / 3, 1.0 / 7}},
      {"main mask", Rows(2).add(true, kAlt, kPass).add(true, kRef, kLowMq, 60, 3).add(true, kRef, kPass | kLowMq),
       kPass, 0, 0, {1}, {1}, {0.5}},
      {"low-mapping-quality mask", Rows(2).add(true, kAlt, kPass).add(true, kRef, kLowMq, 60, 3)
           .add(true, kRef, kPass | kLowMq), kLowMq, 0, 0, {4}, {0}, {0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TNInfo info;
    calcTNInfo(c.rows.view(), c.rows.status, c.mask, novo::FractionFloors(), info);
    EXPECT_EQ(c.besti, info.besti);
    EXPECT_EQ(c.bestj, info.bestj);
    EXPECT_EQ(c.background, info.backgroundCounts);
    EXPECT_EQ(c.alt, info.altCounts);
    ASSERT_EQ(c.fraction.size(), info.allelicFraction.size());
    for (size_t k = 0; k < c.fraction.size(); ++k) EXPECT_DOUBLE_EQ(c.fraction[k], info.allelicFraction[k]);
    // The likelihood sums have one entry per allele with the reference included, while the counts
    // and fractions above have one per alternate allele.
    EXPECT_EQ(c.rows.alleles, info.tumorGLs.size());
    bool normal = false;
    for (char t : c.rows.tumor) normal = normal || !t;
    // Without normal reads there is nothing to add up, so both normal sums must be exactly zero,
    // not merely close to it.
    if (!normal) {
      EXPECT_EQ(std::vector<double>(c.rows.alleles, 0.0), info.normalGLs);
      EXPECT_EQ(std::vector<double>(c.rows.alleles, 0.0), info.normalGLFs);
    }
  }

  // A read that counts nowhere still enters the tumour sums; at fraction 0
  // the allele term drops out.
  {
    // The lead of 0.05 is below the border, so the fraction is 0 and the second sum becomes
    // log10(0 * 10^-1.05 + 1 * 10^-1.0) = -1.0, the same as the first.
    Rows r(2);
    r.add(true, {-1.0, -1.05});
    TNInfo info;
    calcTNInfo(r.view(), r.status, kPass, novo::FractionFloors(), info);
    EXPECT_EQ((std::vector<double>{-1.0, -1.0}), info.tumorGLs);
  }
  // The heterozygous normal's mixture is the tumour background.
  {
    // One normal read for each allele makes the heterozygous genotype win: about -0.8 per read,
    // -1.6 together, against -3.5 for either homozygous one.
    Rows r(2);
    r.add(false, kRef).add(false, kAlt).add(true, {-1.2, -1.0});
    TNInfo info;
    calcTNInfo(r.view(), r.status, kPass, novo::FractionFloors(), info);
    EXPECT_NEAR(exactSum(-1.2 - h, -1.0 - h), info.tumorGLs[0], 3e-5);
  }
  // Normal reads of mapping quality 0 count in normalGLFs only, at the
  // normal floor 0.2 where the tumour shows less.
  {
    // Two reads count in normalGLs and three in normalGLFs, hence -2 and -3 for the reference. For
    // allele 1 the first mixes the alleles half and half, about -1.301 per read, and the second
    // mixes them 0.2 to 0.8, about -1.097 per read.
    Rows r(2);
    r.add(false, {-1, -5}, kPass, 60, 2).add(false, {-1, -5}, kPass, 0);
    TNInfo info;
    calcTNInfo(r.view(), r.status, kPass, novo::FractionFloors(), info);
    EXPECT_DOUBLE_EQ(-2.0, info.normalGLs[0]);
    EXPECT_DOUBLE_EQ(-3.0, info.normalGLFs[0]);
    EXPECT_NEAR(2 * (exactSum(-5, -1) - h), info.normalGLs[1], 1e-4);
    EXPECT_NEAR(3 * exactSum(std::log10(0.2) - 5, std::log10(0.8) - 1), info.normalGLFs[1], 1e-4);
  }
}

TEST(NovoTNInfo, TraceLines) {
  Rows r(2);
  // The single normal read makes the genotype 0/0 with likelihood -0.5, and one tumour read on
  // each side gives the fraction 1 / (1 + 1) = 0.5.
  r.add(false, kRef).add(true, kRef).add(true, kAlt);
  FILE* out = std::tmpfile();
  ASSERT_NE(nullptr, out);
  TNInfo info;
  calcTNInfo(r.view(), r.status, kPass, novo::FractionFloors(), info, out);
  const std::string text = testutil::readAndClose(out);
  char expect[512];
  // The sums are printed from info itself, so this test pins the layout and the order of the
  // trace, not the values, which the other tests check.
  std::snprintf(expect, sizeof expect,
                "besti=0 bestj=0 bestL=-0.500000\nCalculated allelic fraction :\t0.500000\n"
                "Calculated tumorGLs :\t%.6f\t%.6f\nCalculated normalGLs :\t%.6f\t%.6f\n"
                "Calculated normalGLFs :\t%.6f\t%.6f\n",
                info.tumorGLs[0], info.tumorGLs[1], info.normalGLs[0], info.normalGLs[1],
                info.normalGLFs[0], info.normalGLFs[1]);
  EXPECT_EQ(expect, text);
}

// A fixed-seed generator whose stream does not depend on the C++ library's
// distributions.
class Random {
 public:
  explicit Random(uint32_t seed) : gen_(seed) {}
  // A 32-bit draw divided by 2^32 lies in [0, 1), so 1 itself cannot occur.
  double uniform() { return gen_() / 4294967296.0; }
  // Gives 0 to n - 1; n must be positive, as 0 would be a division by zero. Each call uses up one
  // draw, so adding or removing a call changes all the random positions after it.
  int below(int n) { return static_cast<int>(gen_() % static_cast<uint32_t>(n)); }

 private:
  std::mt19937 gen_;
};

// A final newline adds no empty entry, so the number of entries can be checked against the number
// of lines the oracle owes.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<double> numbersAfterLabel(const std::string& line, const std::string& label) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  // A wrong label is recorded as a failure but does not stop the parse: the ASSERT macros return
  // without a value and cannot be used in a function that returns a vector.
  EXPECT_EQ(label, word);
  std::vector<double> out;
  // The words go through strtod because it accepts "inf" and "-inf", which stream extraction into
  // a double does not.
  for (std::string v; in >> v;) out.push_back(std::strtod(v.c_str(), nullptr));
  return out;
}

// Random positions: tumour only, or a normal that is homozygous reference,
// heterozygous, homozygous alternate or heterozygous for two alternates;
// reads with mapping quality 0, cells at minus infinity, reads of either
// evaluation. Sums agree within 1e-4 per summed read; counts may differ only
// by reads within 1e-4 of the 0.1 border.
TEST(NovoTNInfo, AgreesWithNumpyOracle) {
  Random rnd(140);
  struct Position {
    Rows rows;
    int mask;
  };
  std::vector<Position> positions;
  std::string text;
  char buf[64];
  for (int i = 0; i < 240; ++i) {
    // The scenario is also the row of the het table below: 0 has no normal reads, 2 and 4 have a
    // heterozygous normal. Scenario 4 needs allele 2 and so is forced to three alleles.
    const int scenario = i % 5;
    const size_t alleles = scenario == 4 || rnd.below(3) == 0 ? 3 : 2;
    Rows rows(alleles);
    const double af = 0.5 * rnd.uniform();
    auto row = [&](int truth) {
      std::vector<double> v(alleles);
      for (size_t a = 0; a < alleles; ++a)
        v[a] = static_cast<int>(a) == truth ? -rnd.uniform() : -6 * rnd.uniform();
      // The column is drawn from 1 to alleles - 1, so the reference cell stays finite. It may hit
      // the read's own allele.
      if (rnd.below(30) == 0) v[1 + static_cast<size_t>(rnd.below(static_cast<int>(alleles) - 1))] = -kInf;
      return v;
    };
    // One status in four fails both masks, so each evaluation also meets reads it has to skip.
    const int statuses[] = {kPass, kPass | kLowMq, kLowMq, 0};
    auto add = [&](bool tumor, int truth) {
      rows.add(tumor, row(truth), statuses[rnd.below(4)], rnd.below(10) == 0 ? 0 : 60);
    };
    const int nTumor = 20 + rnd.below(40);
    for (int r = 0; r < nTumor; ++r) {
      int truth = rnd.uniform() < af ? 1 + rnd.below(static_cast<int>(alleles) - 1) : 0;
      // Half of the tumour reads of a heterozygous position are set to allele 1, as the tumour
      // shares the normal's two alleles.
      if (scenario == 2 && rnd.below(2)) truth = 1;
      add(true, truth);
    }
    const int nNormal = scenario == 0 ? 0 : 10 + rnd.below(30);
    for (int r = 0; r < nNormal; ++r) {
      // The two alleles of the normal in each scenario; every normal read draws one of them at
      // random.
      const int het[5][2] = {{0, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 2}};
      add(false, het[scenario][rnd.below(2)]);
    }
    // The same reads are written once per mask, so 240 positions give 480 oracle cases.
    for (int mask : {kPass, kLowMq}) {
      std::snprintf(buf, sizeof buf, "case %zu %zu %d\n", rows.tumor.size(), alleles, mask);
      text += buf;
      for (size_t r = 0; r < rows.tumor.size(); ++r) {
        std::snprintf(buf, sizeof buf, "%d %d %d", rows.tumor[r], rows.mapq[r], rows.status[r]);
        text += buf;
        for (size_t a = 0; a < alleles; ++a) {
          // Seventeen significant digits bring back the same double when the oracle parses the
          // text.
          std::snprintf(buf, sizeof buf, " %.17g", rows.lik[r * alleles + a]);
          text += buf;
        }
        text += '\n';
      }
      positions.push_back({rows, mask});
    }
  }
  const std::vector<std::string> out = lines(novotest::runOracle("position_oracle.py", {"tninfo"}, text));
  // The oracle answers with eight lines per case: genotype and margin, af, bg, alt, tgl, ngl, nglf
  // and near. The check must stop the test, because the loop indexes out by p * 8.
  ASSERT_EQ(positions.size() * 8, out.size());
  int compared = 0, hetNormals = 0;
  for (size_t p = 0; p < positions.size(); ++p) {
    SCOPED_TRACE(p);
    const Position& pos = positions[p];
    const std::string* o8 = &out[p * 8];
    TNInfo info;
    calcTNInfo(pos.rows.view(), pos.rows.status, pos.mask, novo::FractionFloors(), info);
    int besti = 0, bestj = 0;
    double margin = 0;
    ASSERT_EQ(3, std::sscanf(o8[0].c_str(), "%d %d %lf", &besti, &bestj, &margin));
    int tumorTerms = 0, normalTerms = 0;
    for (size_t r = 0; r < pos.rows.tumor.size(); ++r)
      if ((pos.rows.status[r] & pos.mask) == pos.mask) ++(pos.rows.tumor[r] ? tumorTerms : normalTerms);
    // The tolerance grows with the number of normal reads summed. Where the oracle's margin
    // between genotypes is smaller than that, rounding alone could choose another genotype and
    // with it another background.
    if (margin < 1e-4 * normalTerms) continue;  // a near tie of genotypes
    EXPECT_EQ(besti, info.besti);
    EXPECT_EQ(bestj, info.bestj);
    hetNormals += besti != bestj;
    const std::vector<double> af = numbersAfterLabel(o8[1], "af"), bg = numbersAfterLabel(o8[2], "bg"),
                              alt = numbersAfterLabel(o8[3], "alt"), near = numbersAfterLabel(o8[7], "near");
    bool sameCounts = true;
    for (size_t k = 0; k + 1 < pos.rows.alleles; ++k) {
      // near is the number of reads close enough to the border to fall on either side, and so the
      // largest difference allowed in a count.
      EXPECT_LE(std::fabs(bg[k] - info.backgroundCounts[k]), near[k]);
      EXPECT_LE(std::fabs(alt[k] - info.altCounts[k]), near[k]);
      sameCounts = sameCounts && bg[k] == info.backgroundCounts[k] && alt[k] == info.altCounts[k];
    }
    // One read counted differently changes the fraction, and the fraction enters the sums, so
    // nothing further can be compared at this position.
    if (!sameCounts) continue;
    for (size_t k = 0; k + 1 < pos.rows.alleles; ++k) EXPECT_NEAR(af[k], info.allelicFraction[k], 1e-12);
    const struct {
      const char* label;
      const std::vector<double>* ours;
      int terms;
    } sums[] = {{"tgl", &info.tumorGLs, tumorTerms}, {"ngl", &info.normalGLs, normalTerms},
                {"nglf", &info.normalGLFs, normalTerms}};
    for (int s = 0; s < 3; ++s) {
      const std::vector<double> want = numbersAfterLabel(o8[4 + s], sums[s].label);
      ASSERT_EQ(want.size(), sums[s].ours->size());
      for (size_t k = 0; k < want.size(); ++k) {
        // Infinities are compared by equality, since the difference of two equal infinities is NaN
        // and would fail EXPECT_NEAR.
        if (std::isinf(want[k])) {
          EXPECT_EQ(want[k], (*sums[s].ours)[k]) << sums[s].label << k;
          continue;
        }
        EXPECT_NEAR(want[k], (*sums[s].ours)[k], 1e-4 * std::max(1, sums[s].terms)) << sums[s].label << k;
      }
    }
    ++compared;
  }
  // Nearly every position is compared in full, heterozygous normals included.
  EXPECT_GT(compared, static_cast<int>(positions.size()) * 9 / 10);
  EXPECT_GT(hetNormals, 40);
}

// SAM clips "r<i>" at 101-150 for the trace lines.
struct Clips {
  // The clips hold only pointers to the reads added here, so the two are kept together in one
  // object.
  testutil::SamReads sam;
  std::vector<ReadClip> clips;
  explicit Clips(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const BAMRead* read = sam.add("r" + std::to_string(i) + "\t0\tc\t101\t60\t50M\t*\t0\t0\t" +
                                    std::string(50, 'A') + "\t" + std::string(50, 'I'));
      Read* r = const_cast<BAMRead*>(read);
      // The clip spans the whole read. Clip i stands for row i of a Rows, so there must be as many
      // clips as rows.
      clips.push_back(ReadClip{r, 0, r->len, r->start, r->end, nullptr, 0, 0, 0, 0});
    }
  }
};

// The reads of a position whose status lacks kClipPassDownsample after
// downsampling, among the usable ones.
std::vector<int> dropped(const std::vector<int>& status) {
  // Row numbers come out in ascending order, which the comparisons with the expected lists and the
  // oracle's text depend on.
  std::vector<int> out;
  for (size_t r = 0; r < status.size(); ++r)
    if ((status[r] & kClipUsable) == kClipUsable && !(status[r] & kClipPassDownsample))
      out.push_back(static_cast<int>(r));
  return out;
}

// The number to remove is the fraction of the informative usable reads of one side, cut down to an
// integer: 10 * 0.2 gives 2, 9 * 0.1 = 0.9 gives 0, and 8 * 0.2 = 1.6 gives 1. In the margin case
// read 7 is left out of the count, so the alternates start at row 8.
TEST(NovoDownsample, Cases) {
  // Each pair holds an allele and its column in the likelihood rows. The reference comes first.
  const std::vector<std::pair<std::string, int>> twoAlleles = {{"A", 0}, {"C", 1}};
  const std::vector<double> ref = {-1, -5}, alt = {-5, -1};
  struct Case {
    const char* what;
    Rows rows;
    std::vector<std::pair<std::string, int>> names;
    double tumorFraction, normalFraction;
    std::vector<int> drop;  // in both modes
  };
  const Case cases[] = {
      {"7 reference, 3 alternate reads at 0.2", Rows(2).add(true, ref, 7, 60, 7).add(true, alt, 7, 60, 3), twoAlleles,
       0.2, 0, {7, 8}},
      {"9 reads at 0.1", Rows(2).add(true, ref, 7, 60, 7).add(true, alt, 7, 60, 2), twoAlleles, 0.1, 0, {}},
      {"a margin of exactly 0.2 is not informative",
       Rows(2).add(true, ref, 7, 60, 7).add(true, {-0.2, 0.0}).add(true, alt, 7, 60, 3), twoAlleles, 0.2, 0, {8, 9}},
      // Three alternate reads lack a usable bit: 8 valid reads, one to remove.
      {"reads without every usable bit are neither counted nor touched",
       Rows(2).add(true, ref, 7, 60, 7).add(true, alt, 3, 60, 3).add(true, alt, 7, 60, 1), twoAlleles, 0.2, 0, {10}},
      {"the normal side by its own fraction", Rows(2).add(false, ref, 7, 60, 7).add(false, alt, 7, 60, 3)
           .add(true, ref, 7, 60, 7).add(true, alt, 7, 60, 3), twoAlleles, 0, 0.2, {7, 8}},
      {"a reference-only position keeps every read", Rows(1).add(true, {-1}, 7, 60, 10), {{"A", 0}}, 0.5, 0.5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int mode : {1, 0}) {
      SCOPED_TRACE(mode);
      novo::ContaminationDownsampling how;
      how.tumorFraction = c.tumorFraction;
      how.normalFraction = c.normalFraction;
      how.mode = mode;
      // Both copies start from the same status. Equal results show that the random choice does not
      // carry over from one call to the next.
      std::vector<int> status = c.rows.status, again = c.rows.status;
      novo::applyContaminationDownsampling(c.rows.view(), c.names, how, status);
      EXPECT_EQ(c.drop, dropped(status));
      novo::applyContaminationDownsampling(c.rows.view(), c.names, how, again);
      EXPECT_EQ(status, again);
      for (size_t r = 0; r < status.size(); ++r) {
        // For a read that is not usable the whole status must stay as it was, not just the
        // downsampling bit.
        if ((status[r] & kClipUsable) != kClipUsable) {
          EXPECT_EQ(c.rows.status[r], status[r]) << r;
        }
      }
    }
  }
}

TEST(NovoDownsample, TraceLines) {
  // Columns in another order than the list: the table follows the list.
  Rows rows(3);
  // The three reads favour column 2, which the list below names C, so the trace must show them
  // under C and leave G empty. The normal read is row 10 and is not part of the tumour's total of
  // 10.
  rows.add(true, {-1, -5, -5}, 7, 60, 7).add(true, {-5, -5, -1}, 7, 60, 3).add(false, {-1, -5, -5});
  Clips clips(rows.tumor.size());
  novo::ContaminationDownsampling how;
  how.tumorFraction = 0.2;
  how.tumorName = "TUMOR";
  how.normalName = "NORMAL";
  FILE* out = std::tmpfile();
  ASSERT_NE(nullptr, out);
  std::vector<int> status = rows.status;
  novo::applyContaminationDownsampling(rows.view(&clips.clips), {{"A", 0}, {"C", 2}, {"G", 1}}, how, status, out);
  std::string want = "contaminationDownsampling for sample TUMOR with frac 0.200000 nAllele=3\nreads for allele A*\n";
  for (int r = 0; r < 7; ++r) want += "R" + std::to_string(r) + " r" + std::to_string(r) + "\t101\t50\t50M\n";
  want += "reads for allele C\n";
  for (int r = 7; r < 10; ++r) want += "R" + std::to_string(r) + " r" + std::to_string(r) + "\t101\t50\t50M\n";
  // 10 * 0.2 = 2 reads have to go, and the target for C falls from 3 to 1 while the reference
  // keeps its 7.
  want += "reads for allele G\ntotalValidRead 10 numReadsToRemove 2\n"
          "Allele:\tA*\tC\tG\ncounts:\t7\t3\t0\ntarget:\t7\t1\t0\n"
          "read filtered by contamination downsample\nR7 r7\t101\t50\t50M\tT\nR8 r8\t101\t50\t50M\tT\n";
  EXPECT_EQ(want, testutil::readAndClose(out));

  // Nothing to remove: no allele table.
  out = std::tmpfile();
  // 10 * 0.05 = 0.5 is cut down to 0. The status is reset as well, because the first call has
  // changed it.
  how.tumorFraction = 0.05;
  status = rows.status;
  novo::applyContaminationDownsampling(rows.view(&clips.clips), {{"A", 0}, {"C", 2}, {"G", 1}}, how, status, out);
  const std::string text = testutil::readAndClose(out);
  EXPECT_NE(std::string::npos, text.find("totalValidRead 10 numReadsToRemove 0\nread filtered"));
}

// Random positions of one to four alleles, usable and other reads of both
// sides, informative reads and reads whose best alleles are 0.2 apart or
// closer, fractions up to 0.5: the dropped reads of both modes equal the
// oracle's, which draws in numpy int32 with truncating remainders.
TEST(NovoDownsample, AgreesWithPythonOracle) {
  Random rnd(1400);
  struct Position {
    Rows rows;
    std::vector<std::pair<std::string, int>> names;
    double tumor, normal;
  };
  std::vector<Position> positions;
  std::string text;
  char buf[64];
  for (int i = 0; i < 10000; ++i) {
    const size_t alleles = 1 + static_cast<size_t>(rnd.below(4));
    Position p{Rows(alleles), {}, 0.5 * rnd.uniform(), rnd.below(3) == 0 ? 0.5 * rnd.uniform() : 0.0};
    p.names.emplace_back("R", 0);
    std::vector<int> columns;
    for (size_t a = 1; a < alleles; ++a) columns.push_back(static_cast<int>(a));
    // Shuffles the alternate columns only; the reference keeps the first place and column 0. The
    // list order then differs from the column order in many positions.
    for (size_t a = columns.size(); a > 1; --a)
      std::swap(columns[a - 1], columns[static_cast<size_t>(rnd.below(static_cast<int>(a)))]);
    for (int c : columns) p.names.emplace_back(std::string(1, static_cast<char>('A' + c)), c);
    std::vector<int> weight(alleles);
    for (size_t a = 0; a < alleles; ++a) weight[a] = a == 0 ? 10 + rnd.below(30) : rnd.below(a == 1 ? 20 : 5);
    int total = 0;
    for (int w : weight) total += w;
    // The bound draws again at every check, so a position gets between total and total + 3 reads.
    // Moving the draw out of the loop would change every later position.
    for (int r = 0; r < total + rnd.below(4); ++r) {
      int truth = 0;
      // Picks an allele in proportion to its weight: with weights {10, 5} a pick of 12 passes the
      // 10, leaves 2 and stops at allele 1. The last allele takes whatever remains.
      for (int pick = rnd.below(total + 1); truth + 1 < static_cast<int>(alleles) && pick >= weight[truth]; ++truth)
        pick -= weight[truth];
      // Cells on a 0.05 grid, so that both sides read the same doubles.
      std::vector<double> row(alleles);
      for (size_t a = 0; a < alleles; ++a) row[a] = -(20 + rnd.below(80)) / 20.0;
      // The margin counts steps of 0.05: 0 to 4 is a lead of at most 0.2, which is not
      // informative, and 5 or more is at least 0.25. The remaining cells are -1.0 or lower, so
      // they cannot come closer than 0.75 to the best cell at -0.25.
      const int margin = rnd.below(8) == 0 ? rnd.below(5) : 5 + rnd.below(40);
      row[static_cast<size_t>(truth)] = -5.0 / 20.0;
      if (alleles > 1) row[static_cast<size_t>(truth) == 0 ? 1 : 0] = -(5 + margin) / 20.0;
      const int st = rnd.below(10) == 0 ? rnd.below(8) : kClipUsable;
      p.rows.add(rnd.below(5) != 0, row, st);
    }
    std::snprintf(buf, sizeof buf, "case %zu %zu %.17g %.17g\norder", p.rows.tumor.size(), alleles, p.tumor, p.normal);
    text += buf;
    for (const auto& n : p.names) text += " " + std::to_string(n.second);
    text += '\n';
    for (size_t r = 0; r < p.rows.tumor.size(); ++r) {
      text += std::to_string(p.rows.tumor[r]) + " " + std::to_string(p.rows.status[r]);
      for (size_t a = 0; a < alleles; ++a) {
        // Ten digits are enough for the grid values: -9 / 20.0 prints as -0.45, which parses to
        // the same double.
        std::snprintf(buf, sizeof buf, " %.10g", p.rows.lik[r * alleles + a]);
        text += buf;
      }
      text += '\n';
    }
    positions.push_back(std::move(p));
  }
  const std::vector<std::string> out = lines(novotest::runOracle("position_oracle.py", {"downsample"}, text));
  // Two lines per position, mode 1 before mode 0; the loop below runs the modes in that order.
  ASSERT_EQ(positions.size() * 2, out.size());
  int mismatches = 0, withDrops = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    const Position& p = positions[i];
    for (int m = 0; m < 2; ++m) {
      novo::ContaminationDownsampling how;
      how.tumorFraction = p.tumor;
      how.normalFraction = p.normal;
      how.mode = m == 0 ? 1 : 0;
      std::vector<int> status = p.rows.status;
      novo::applyContaminationDownsampling(p.rows.view(), p.names, how, status);
      // Built in the oracle's own format, for example "dropped 7 8", so the lines can be compared
      // as text. The bare word means that no read was dropped.
      std::string ours = "dropped";
      for (int r : dropped(status)) ours += " " + std::to_string(r);
      withDrops += ours != "dropped";
      // Every mismatch is counted, but only the first five are printed.
      if (ours != out[i * 2 + static_cast<size_t>(m)] && ++mismatches <= 5)
        ADD_FAILURE() << "position " << i << " mode " << how.mode << ": " << ours << " oracle "
                      << out[i * 2 + static_cast<size_t>(m)];
    }
  }
  EXPECT_EQ(0, mismatches);
  // Two sides that drop nothing would agree as well, so over a quarter of the 20000 comparisons
  // must drop at least one read.
  EXPECT_GT(withDrops, 5000);
}

// The haplotype entropy of a region (the shared area statistics).
TEST(NovoAreaInfo, EntropyCases) {
  struct Case {
    const char* what;
    std::vector<int> onHaplotype;  // per read its haplotype, -1 poorly modelled
    size_t haplotypes;
    bool counted;
    double entropy;
    int diploid, poor;
  };
  // Turns counts into one entry per read: {6, 3, 1} with no poor read gives six 0s, three 1s and
  // one 2.
  auto spread = [](std::vector<int> perHaplotype, int poor) {
    std::vector<int> reads;
    for (size_t h = 0; h < perHaplotype.size(); ++h) reads.insert(reads.end(), perHaplotype[h], static_cast<int>(h));
    reads.insert(reads.end(), poor, -1);
    return reads;
  };
  // A haplotype's share is its reads over all reads, while each poorly modelled read is a group of
  // its own: two good and two poor reads give shares 0.5, 0.25 and 0.25. The diploid count covers
  // the two best supported haplotypes, 6 + 3 = 9 of 10 in the third case.
  const Case cases[] = {
      {"two even haplotypes", spread({5, 5}, 0), 2, true, std::log(2.0), 10, 0},
      {"two poorly modelled reads", spread({2}, 2), 2, true, -0.5 * std::log(0.5) - 2 * 0.25 * std::log(0.25), 2, 2},
      {"three haplotypes", spread({6, 3, 1}, 0), 3, true,
       -(0.6 * std::log(0.6) + 0.3 * std::log(0.3) + 0.1 * std::log(0.1)), 9, 0},
      {"no read", {}, 2, false, 0, 0, 0},
  };
  EXPECT_NEAR(1.0397, cases[1].entropy, 1e-4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> matrix;
    std::vector<int> status;
    for (int h : c.onHaplotype) {
      // A poorly modelled read has h = -1, which matches no column, so its row is -8 throughout
      // and favours no haplotype.
      for (size_t k = 0; k < c.haplotypes; ++k) matrix.push_back(static_cast<int>(k) == h ? -1 : -8);
      status.push_back(h >= 0 ? kClipWellModeled : 0);
    }
    std::vector<int> order;
    for (size_t k = 0; k < c.haplotypes; ++k) order.push_back(static_cast<int>(k));
    tn::AreaInfo info;
    ASSERT_EQ(c.counted, tn::calcAreaInfo(c.haplotypes, order, matrix.data(), status,
                                                    std::vector<char>(status.size(), 1), true, true, info));
    // With no read the call returns false, and the statistics are not looked at.
    if (!c.counted) continue;
    EXPECT_NEAR(c.entropy, info.entropy, 1e-12);
    EXPECT_EQ(c.diploid, info.diploidReadCnt);
    EXPECT_EQ(c.poor, info.poorReadCnt);
    EXPECT_EQ(static_cast<int>(c.onHaplotype.size()), info.totReadCnt);
    EXPECT_EQ(static_cast<int>(c.haplotypes), info.hapCnt);
  }
}

}  // namespace
