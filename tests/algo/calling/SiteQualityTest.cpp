// The variant-calling base's site steps: the variant-type mask, the priors
// of the allele-count models and the decisions of calcSiteQual.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/calling/VariantCallAlgo.h"
#include "algo/genotype/AlleleCount.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace {

TEST(SiteQualityTest, VariantTypeMask) {
  struct Case {
    const char* ref;
    std::vector<const char*> alts;
    int mask;
  };
  // The mask joins one bit per kind of ALT: 1 for a single-base change, 2 for a length change, 4
  // for a longer substitution of equal length, 8 for an allele with a dot at either end. G and AT
  // against A give 1 + 2 = 3. An ALT equal to the reference, or an empty one, adds nothing.
  const Case kCases[] = {
      {"A", {"G", "AT"}, 3},    {"AC", {"GT"}, 4},          {"A", {"A."}, 8},    {"A", {".A"}, 8},
      {"A", {"A"}, 0},          {"A", {"A", "C"}, 1},       {"ACG", {"A"}, 2},   {"A", {}, 0},
      {"A", {"", "C"}, 1},      {"A", {"<NON_REF>"}, 1},    {"AC", {"AC", "ACGT"}, 2},
  };
  for (const Case& c : kCases) {
    std::vector<Allele> alts;
    // An empty string in the table becomes the empty allele.
    for (const char* a : c.alts) alts.push_back(*a ? makeAllele(a) : kEmptyAllele);
    EXPECT_EQ(getVariantTypeMask(makeAllele(c.ref), alts), c.mask) << c.ref << " " << c.alts.size();
  }
}

TEST(SiteQualityTest, PriorsAndTheirBound) {
  AlleleCountPriors priors(0.6, 0.001);
  const std::vector<double>& two = priors.get(2, true);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_NEAR(two[0], std::log10(0.1), 1e-12);
  EXPECT_NEAR(two[1], std::log10(0.6), 1e-12);
  EXPECT_NEAR(two[2], std::log10(0.3), 1e-12);
  EXPECT_EQ(&priors.get(2, true), &two);  // cached
  EXPECT_NEAR(priors.get(3, false)[1], -3.0, 1e-12);  // the indel heterozygosity
  // The advice to the user goes to stderr and the exception carries a different text, so both are
  // checked.
  testing::internal::CaptureStderr();
  try {
    priors.get(3, true);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid sum of priors");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "The heterozygosity value is set too high, please reduce it to below 0.545455\n");
}

// The least concrete caller that can make an engine. It sets the sample and output path directly.
// createEngine is defined after QualEngine because it needs that class complete, while QualEngine
// needs this one complete to pass it to its base.
class QualCaller final : public VariantCallAlgo {
 public:
  QualCaller(AlgoContext* ctx, const std::string& out) : VariantCallAlgo(ctx, "Qual") {
    outputSamples_ = {"S1"};
    outputPath_ = out;
  }
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int) override;
};

class QualEngine final : public VariantCallAlgo::Engine {
 public:
  QualEngine(AlgoContext* ctx, QualCaller* algo) : Engine(ctx, algo) {}
  // Empty because the test calls calcSiteQual itself and never walks a contig.
  void process(uint32_t, uint32_t) override {}
};

std::unique_ptr<Algo::Engine> QualCaller::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new QualEngine(ctx, this));
}

// The model's view of a site: Q0 the confidence that some ALT is present,
// Qpos that none is, a[j] each ALT's own quality.
struct Model {
  double q0, qpos;
  std::vector<double> a;
};

// Runs the allele-count model directly, so that the expected qualities and the thresholds derive
// from its results instead of being written as constants. Each log10 probability becomes a Phred
// value: -3 gives 30.
Model runModel(const std::vector<double>& gl, int alts) {
  // These must equal the heterozygosities the engine uses when no option is set, or the QUAL
  // comparison in CalcSiteQualDecisions fails.
  AlleleCountPriors priors(0.001, 0.000125);
  std::vector<GenotypeLikelihoods> samples(1);
  samples[0].gl = gl;
  AlleleCountResult r;
  // One diploid sample has two chromosomes, hence priors for allele counts 0 to 2, here those for
  // SNPs.
  MultiAllelicDiploidACModel::compute(alts, samples, priors.get(2, true), r);
  Model m{-10 * r.log10PosteriorAC0, -10 * r.log10PosteriorACPos, {}};
  for (double v : r.log10PAbsent) m.a.push_back(-10 * v);
  return m;
}

TEST(SiteQualityTest, CalcSiteQualDecisions) {
  // Declared first and so destroyed last, after the callers and engines whose output paths lie in
  // it.
  testutil::TempDir dir;
  FAHandle ref(testutil::dataPath("ref.fa").c_str());
  AlgoContext ctx;
  ctx.reference = &ref;
  // Two ALTs: the first clearly present, the second less so.
  const std::vector<double> twoAlts = {-5, 0, -5, -3, -3, -8};
  // Three values are the genotypes 0/0, 0/1 and 1/1; here 0/1 is the likeliest, in the next set
  // 0/0.
  const std::vector<double> present = {-6, 0, -9};  // one ALT, called
  const std::vector<double> absent = {0, -1, -2};   // one ALT, not called
  const Model mTwo = runModel(twoAlts, 2), mPresent = runModel(present, 1), mAbsent = runModel(absent, 1);
  // The gaps checked here keep the thresholds on their intended side. With more than 2 between the
  // ALTs, their midpoint is over 1 away from each.
  ASSERT_GT(mTwo.a[0], mTwo.a[1] + 2);
  ASSERT_GT(mPresent.a[0], mPresent.q0 + 2);  // an ALT can pass while the site does not
  ASSERT_EQ(mAbsent.a[0], 0);
  // Qpos - 1 is then still above the absent ALT's quality of 0, so that ALT fails even at the
  // lowered threshold.
  ASSERT_GT(mAbsent.qpos, 2);

  using Threshold = std::function<double(const Model&)>;
  // Thresholds are functions of the model because each row states them relative to the qualities
  // of its own likelihoods, for example one above Q0.
  auto q0 = [](double d) { return Threshold([d](const Model& m) { return m.q0 + d; }); };
  auto qpos = [](double d) { return Threshold([d](const Model& m) { return m.qpos + d; }); };
  auto value = [](double v) { return Threshold([v](const Model&) { return v; }); };
  const Threshold between = [](const Model& m) { return (m.a[0] + m.a[1]) / 2; };
  const Threshold aboveAll = [](const Model& m) { return m.a[0] + 1; };
  const Threshold belowAll = [](const Model& m) { return m.a[1] - 1; };
  enum Qual { kQ0, kQpos };
  struct Case {
    const char* name;
    const std::vector<double>* gl;
    int mode;
    bool given;
    Threshold cc, ec;
    int result;
    Qual qual;
    std::vector<int> lengths;
  };
  // A positive result counts the ALTs that reach the emit threshold. With none, the result is -1
  // where the confident and all modes still want the site, and 0 otherwise. QUAL is Qpos only when
  // no ALT passes and no alleles are given. A dropped ALT keeps its place with length 0, so {1, 0}
  // means that the second was dropped.
  const Case kCases[] = {
      {"both ALTs pass", &twoAlts, kEmitVariant, false, value(0), belowAll, 2, kQ0, {1, 1}},
      {"the weak ALT is dropped", &twoAlts, kEmitVariant, false, value(0), between, 1, kQ0, {1, 0}},
      {"gVCF drops nothing", &twoAlts, kEmitGvcf, false, value(0), between, 1, kQ0, {1, 1}},
      {"given alleles drop nothing", &twoAlts, kEmitVariant, true, value(0), between, 1, kQ0, {1, 1}},
      {"no ALT passes: variant", &twoAlts, kEmitVariant, false, value(0), aboveAll, 0, kQpos, {0, 0}},
      {"no ALT passes: confident", &twoAlts, kEmitConfident, false, value(0), aboveAll, -1, kQpos, {0, 0}},
      {"passing ALT, site below both", &present, kEmitVariant, false, q0(1), q0(1), 0, kQ0, {1}},
      {"passing ALT, site below both, all", &present, kEmitAll, false, q0(1), q0(1), 1, kQ0, {1}},
      {"passing ALT, site below call only", &present, kEmitVariant, false, q0(1), q0(-1), 1, kQ0, {1}},
      {"given, none passes: variant", &absent, kEmitVariant, true, value(0), value(1), 0, kQ0, {1}},
      {"given, none passes: confident", &absent, kEmitConfident, true, q0(-1), value(1), -1, kQ0, {1}},
      {"given, none passes, below both", &absent, kEmitConfident, true, q0(1), q0(1), 0, kQ0, {1}},
      {"given, none passes: all", &absent, kEmitAll, true, q0(1), q0(1), -1, kQ0, {1}},
      {"none passes: all", &absent, kEmitAll, false, qpos(1), qpos(1), -1, kQpos, {0}},
      {"none passes, confident in REF", &absent, kEmitConfident, false, qpos(-1), value(1), -1, kQpos, {0}},
      {"none passes, confident in REF, variant", &absent, kEmitVariant, false, qpos(-1), value(1), 0, kQpos, {0}},
      {"none passes, below both", &absent, kEmitConfident, false, qpos(1), qpos(1), 0, kQpos, {0}},
      {"none passes, below call only", &absent, kEmitConfident, false, qpos(1), qpos(-1), -1, kQpos, {0}},
      {"none passes, below call only, gVCF", &absent, kEmitGvcf, false, qpos(1), qpos(-1), 0, kQpos, {1}},
  };
  QualCaller plain(&ctx, dir.file("a.vcf"));
  QualCaller given(&ctx, dir.file("b.vcf"));
  // Set before the engines are made, so that the second engine works in given-allele mode.
  given.setGivenAlleles(testutil::dataPath("truth.vcf.gz"));
  AlgoContext wctx = ctx;
  std::unique_ptr<Algo::Engine> plainEngine = plain.createEngine(&wctx, 0);
  std::unique_ptr<Algo::Engine> givenEngine = given.createEngine(&wctx, 0);
  const char bases[] = "CGTA";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Model& m = c.gl == &twoAlts ? mTwo : c.gl == &present ? mPresent : mAbsent;
    std::vector<Allele> alts;
    // Each ALT is one base inside the array, C then G, so the array must outlive them.
    for (size_t j = 0; j < c.lengths.size(); ++j) alts.push_back(Allele{bases + j, 1});
    std::vector<GenotypeLikelihoods> samples(1);
    samples[0].gl = *c.gl;
    // NaN compares equal to nothing, so a call that leaves QUAL unwritten fails the check below.
    double qual = std::numeric_limits<double>::quiet_NaN();
    auto* engine = static_cast<VariantCallAlgo::Engine*>(c.given ? givenEngine.get() : plainEngine.get());
    int r = engine->calcSiteQual(alts, samples, qual, c.mode, true, c.cc(m), c.ec(m));
    EXPECT_EQ(r, c.result);
    EXPECT_DOUBLE_EQ(qual, c.qual == kQ0 ? m.q0 : m.qpos);
    std::vector<int> lengths;
    for (const Allele& a : alts) lengths.push_back(a.length);
    EXPECT_EQ(lengths, c.lengths);
  }

  // Without a sample with likelihoods: nothing, and QUAL is not written.
  std::vector<Allele> alts = {Allele{bases, 1}};
  // Both samples have empty likelihoods. Even in the all mode with zero thresholds the result is
  // 0, and the -1 put into qual must survive.
  std::vector<GenotypeLikelihoods> samples(2);
  double qual = -1;
  EXPECT_EQ(static_cast<VariantCallAlgo::Engine*>(plainEngine.get())
                ->calcSiteQual(alts, samples, qual, kEmitAll, true, 0, 0),
            0);
  EXPECT_EQ(qual, -1);
}

}  // namespace
