// The annotators of TNhaplotyper2's records.

#include "algo/somatic/TNhaplotyper2Annotators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotatorTestUtil.h"
#include "algo/tn/TNAnnotators.h"
#include "base/NumericUtils.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace tnhaplotyper2 {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
using SA = StrandArtifactAnnotator;

// A site of one reference and the given alternates, with clips of two
// samples (input 0 "N", input 1 "T"; columns ordered N, T).
struct Site {
  Site() {
    groups[0].sampleId = 0;
    groups[1].sampleId = 1;
    context.pos = 100;
    context.ref = Allele{"A", 1};
    context.alts = &alts;
    context.readClips = &clips;
    context.sampleNames = &names;
    context.sampleIndex = &index;
    context.readColumn = &column;
    context.normalIndex = 0;
    context.tumorIndex = 1;
  }
  void add(int sample, std::vector<double> row, uint16_t flag = 0, uint8_t mapq = 60, int n = 1) {
    for (int i = 0; i < n; ++i) {
      reads.emplace_back(new Read);
      reads.back()->flag = flag;
      reads.back()->mapq = mapq;
      reads.back()->readGroup = &groups[sample];
      clips.push_back(ReadClip{reads.back().get(), 0, 1, 100, 101, nullptr, 0, 0, 100, 101});
      matrix.insert(matrix.end(), row.begin(), row.end());
    }
    context.readLikelihoods = matrix.data();
  }
  template <class A>
  VCFRecord run(const AnnotationFieldDef* table) {
    VCFRecord r;
    for (const auto& [k, v] : extraInfo) r.info[k] = v;
    return annotest::annotateAll<A>(table, context, r);
  }
  std::vector<Allele> alts{Allele{"T", 1}};
  ReadGroupInfo groups[2];
  std::vector<std::unique_ptr<Read>> reads;
  std::vector<ReadClip> clips;
  std::vector<double> matrix;
  std::vector<std::string> names{"N", "T"};
  std::vector<int> index{0, 1};
  std::vector<int> column{0, 1};
  VCFRecord::InfoMap extraInfo;
  AnnotationContextMutect2 context;
};

std::string format(const VCFRecord& r, const std::string& sample, const std::string& key) {
  auto s = r.format.find(sample);
  if (s == r.format.end()) return "-";
  auto k = s->second.find(key);
  return k == s->second.end() ? "-" : joinedValues(k->second);
}

TEST(TNhaplotyper2Annotators, DepthsCountSupportingReadsOfUsableMappingQuality) {
  Site s;
  s.add(1, {-3, 0}, 0, 60, 3);   // alt
  s.add(1, {0, -3}, 0, 60, 2);   // ref
  s.add(1, {-3, 0}, 0, 0);       // mapq 0: DP only
  s.add(1, {-3, 0}, 0, 255);     // mapq 255: DP only
  s.add(1, {0, -0.2}, 0, 60);    // a lead of exactly 0.2 supports nothing
  s.add(1, {kNaN, kNaN}, 0, 60);  // takes no part
  s.add(0, {0, -3}, 0, 60, 4);
  VCFRecord dp = s.run<CoverageAnnotator>(kCoverageFields);
  EXPECT_EQ("12", joinedValues(dp.info["DP"]));
  VCFRecord ad = s.run<AlleleDepthAnnotator>(tn::kDepthPerAlleleFields);
  EXPECT_EQ("2,3", format(ad, "T", "AD"));
  EXPECT_EQ("4,0", format(ad, "N", "AD"));
}

TEST(TNhaplotyper2Annotators, TiesKeepTheEarlierColumnAndDroppedAllelesAreSkipped) {
  Site s;
  s.alts = {Allele{"T", 1}, Allele{"G", 0}, Allele{"C", 1}};
  s.add(1, {-1, 0, 5, 0.00005});  // T and C within 0.0001: T stays best, but leads by nothing
  s.add(1, {-1, -1, 5, 0});       // the dropped G is never best: C
  s.add(1, {0, -1, 5, -1});       // reference
  VCFRecord ad = s.run<AlleleDepthAnnotator>(tn::kDepthPerAlleleFields);
  EXPECT_EQ("1,0,1", format(ad, "T", "AD"));
  EXPECT_EQ(0, supportedAllele(s.context, 2, 1));
  EXPECT_EQ(-1, supportedAllele(s.context, 0, 1));
  EXPECT_EQ(3, supportedAllele(s.context, 1, 1));
}

TEST(TNhaplotyper2Annotators, PairOrientationSplitsTheCounts) {
  Site s;
  s.add(1, {-3, 0}, 0x40 | 0x1);          // first of pair, forward: F1R2
  s.add(1, {-3, 0}, 0x40 | 0x10 | 0x1);   // first, reverse: F2R1
  s.add(1, {-3, 0}, 0x80 | 0x10 | 0x1);   // second, reverse: F1R2
  s.add(1, {0, -3}, 0x10);                // unpaired reverse: F1R2
  s.add(1, {0, -3}, 0);                   // unpaired forward: F2R1
  VCFRecord r = s.run<OxoGReadCountsAnnotator>(kOxoGFields);
  EXPECT_EQ("1,2", format(r, "T", "F1R2"));
  EXPECT_EQ("1,1", format(r, "T", "F2R1"));
  EXPECT_EQ("0,0", format(r, "N", "F1R2"));
}

TEST(TNhaplotyper2Annotators, GaussLegendreNodesAndWeights) {
  EXPECT_EQ(std::vector<double>{0.0}, SA::Gauss_Legendre::get_abscissa(1));
  EXPECT_EQ(std::vector<double>{2.0}, SA::Gauss_Legendre::get_weight(1));
  const auto& x2 = SA::Gauss_Legendre::get_abscissa(2);
  ASSERT_EQ(2u, x2.size());
  EXPECT_NEAR(-0.5773502691896257, x2[0], 1e-15);
  EXPECT_NEAR(0.5773502691896257, x2[1], 1e-15);
  for (double w : SA::Gauss_Legendre::get_weight(2)) EXPECT_NEAR(1.0, w, 1e-15);
  const auto& x3 = SA::Gauss_Legendre::get_abscissa(3);
  EXPECT_NEAR(-0.7745966692414834, x3[0], 1e-15);
  EXPECT_NEAR(0.0, x3[1], 1e-15);
  EXPECT_NEAR(0.7745966692414834, x3[2], 1e-15);
  // Every order integrates polynomials up to degree 2n - 1 exactly.
  for (int n : {5, 37, 100}) {
    const auto& x = SA::Gauss_Legendre::get_abscissa(n);
    const auto& w = SA::Gauss_Legendre::get_weight(n);
    double sum = 0, fourth = 0;
    for (int i = 0; i < n; ++i) {
      sum += w[i];
      fourth += w[i] * std::pow(x[i], 4);
    }
    EXPECT_NEAR(2.0, sum, 1e-12) << n;
    EXPECT_NEAR(0.4, fourth, 1e-12) << n;
  }
}

TEST(TNhaplotyper2Annotators, StrandArtifactPosteriorsAndMapFractions) {
  SA::Result r = SA::compute(10, 5, 10, 5);
  ASSERT_TRUE(r.hasPosterior);
  EXPECT_NEAR(0.024, r.posterior[0], 0.0005);
  EXPECT_NEAR(0.024, r.posterior[1], 0.0005);
  EXPECT_NEAR(0.953, r.posterior[2], 0.0005);
  EXPECT_NEAR(0.472, r.mapAf[0], 1e-9);
  EXPECT_NEAR(0.472, r.mapAf[1], 1e-9);
  EXPECT_NEAR(0.5, r.mapAf[2], 1e-9);

  r = SA::compute(20, 10, 20, 0);
  EXPECT_NEAR(0.810, r.posterior[0], 0.0005);
  EXPECT_NEAR(0.001, r.posterior[1], 0.0005);
  EXPECT_NEAR(0.189, r.posterior[2], 0.0005);

  // All forward reads alt, all reverse ref: the curve's value at fraction 0
  // is not a number and never wins, so the scan keeps index 0.
  r = SA::compute(10, 10, 10, 0);
  EXPECT_EQ(0.0, r.mapAf[0]);
}

// The MAP fractions are the first maximum of the whole grid, each point
// integrated in full, whatever points the search leaves out.
TEST(TNhaplotyper2Annotators, StrandArtifactMapFractionsAreTheFullGridsFirstMaximum) {
  struct Case {
    int nf, xf, nr, xr;
  };
  const Case cases[] = {{10, 5, 10, 5}, {20, 10, 20, 0}, {10, 10, 10, 0}, {0, 0, 12, 3},  {7, 0, 0, 0},
                        {30, 2, 28, 1}, {60, 55, 3, 3},  {1, 1, 0, 0},   {45, 12, 50, 14}, {150, 80, 160, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nf << " " << c.xf << " " << c.nr << " " << c.xr);
    const int orderB = std::min((c.nf + c.nr + 5) / 2 + 1, 100);
    const auto& x = SA::Gauss_Legendre::get_abscissa(orderB);
    const auto& w = SA::Gauss_Legendre::get_weight(orderB);
    const double log10Beta16 = (std::lgamma(1.0) + std::lgamma(6.0) - std::lgamma(7.0)) * 0.4342944819032518;
    double best[2] = {0, 0};
    int at[2] = {0, 0};
    for (int i = 0; i <= 1000; ++i) {
      const double f = i / 1000.0;
      const double bf = log10BinomialProbability(c.nf, c.xf, std::log10(f));
      const double br = log10BinomialProbability(c.nr, c.xr, std::log10(f));
      double m[2] = {0, 0};
      for (int k = 0; k < orderB; ++k) {
        const double eps = 0.5 * x[k] + 0.5, beta = 5 * std::log10(1 - eps) - log10Beta16;
        const double lg = std::log10(f + (1 - f) * eps);
        m[0] += 0.5 * w[k] * std::pow(10.0, log10BinomialProbability(c.nf, c.xf, lg) + br + beta);
        m[1] += 0.5 * w[k] * std::pow(10.0, bf + log10BinomialProbability(c.nr, c.xr, lg) + beta);
      }
      for (int s = 0; s < 2; ++s) {
        if (i == 0) best[s] = m[s];
        if (i > 0 && m[s] > best[s]) {
          best[s] = m[s];
          at[s] = i;
        }
      }
    }
    const SA::Result r = SA::compute(c.nf, c.xf, c.nr, c.xr);
    EXPECT_EQ(at[0] / 1000.0, r.mapAf[0]);
    EXPECT_EQ(at[1] / 1000.0, r.mapAf[1]);
  }
}

TEST(TNhaplotyper2Annotators, StrandArtifactTestsTheAlleleWithTheLargestTumourLod) {
  Site s;
  s.alts = {Allele{"T", 1}, Allele{"G", 1}};
  s.extraInfo["TLOD"] = {"4.00", "9.50"};
  s.add(1, {-3, -3, 0}, 0, 60, 6);     // G forward
  s.add(1, {-3, -3, 0}, 0x10, 60, 6);  // G reverse
  s.add(1, {-3, 0, -3}, 0x10, 60, 4);  // T reverse
  s.add(0, {-3, -3, 0}, 0, 60, 3);     // normal: not counted
  VCFRecord r = s.run<SA>(kStrandArtifactFields);
  EXPECT_EQ("-", format(r, "N", "SA_MAP_AF"));
  // 12 of 16 informative tumour reads carry G.
  EXPECT_EQ(std::string("0.750"), format(r, "T", "SA_MAP_AF").substr(12));
  SA::Result expect = SA::compute(6, 6, 10, 6);
  char text[64];
  snprintf(text, sizeof text, "%.3f,%.3f,%.3f", expect.posterior[0], expect.posterior[1], expect.posterior[2]);
  EXPECT_EQ(text, format(r, "T", "SA_POST_PROB"));
  // No informative tumour read (each read ties its alleles): the fraction of
  // all reads is missing.
  EXPECT_TRUE(std::isnan(SA::compute(0, 0, 0, 0).mapAf[2]));
  Site none;
  none.add(1, {-3, -3}, 0, 60, 4);
  EXPECT_EQ("0.000,0.000,.", format(none.run<SA>(kStrandArtifactFields), "T", "SA_MAP_AF"));
  // Another kind of context is refused.
  AnnotationContext plain;
  plain.readClips = &s.clips;
  plain.readLikelihoods = s.matrix.data();
  SA a(kStrandArtifactFields, false);
  VCFRecord x;
  EXPECT_THROW(a.annotate(x, plain), std::bad_cast);
}

}  // namespace
}  // namespace tnhaplotyper2
