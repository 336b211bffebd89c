/*
 * Tests the likelihood driver, the engines behind it and the rules that pick an engine pair for a
 * thread. Driver tests describe reads and haplotypes in a Region, mostly install FakeEngines on
 * the current thread, and check both the matrix and what the fakes saw. Tests of exact results run
 * real engines on random regions and compare whole matrices by their bits. Engines belong to a
 * thread and are created when it has none, so a test that needs a particular real engine sets the
 * phmm variable and starts a new thread. The matrix is input as well as output: NaN in a row's
 * first column means that the row is skipped.
 */
#include "algo/pairhmm/PairHMM.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/pairhmm/EngineSelect.h"
#include "algo/pairhmm/PairHMMEngine.h"
#include "algo/pairhmm/PairHMMModel.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns a value chosen by the test per haplotype and records what it saw.
class FakeEngine final : public PairHMM::Engine {
 public:
  // The function may be empty. Calling an empty std::function throws, so a fallback built from
  // nullptr also proves that it was not consulted.
  explicit FakeEngine(std::function<double(const std::string&)> value) : value_(std::move(value)) {}
  void initialize(int32_t maxReadLen, int32_t maxHapLen, int32_t scratchSize) override {
    // The base class still has to run, since it may set up state of its own; the override just
    // adds the count.
    PairHMM::Engine::initialize(maxReadLen, maxHapLen, scratchSize);
    ++initializations;
  }
  // Position 0 comes once per prepared read, so this counts reads rather than bases.
  void setQualities(int32_t, int32_t pos, uint8_t, uint8_t, uint8_t, uint8_t) override { reads += pos == 0; }
  double compute(int32_t, const char*, int32_t hapLen, const char* hapBases, bool dump) override {
    haps.emplace_back(hapBases, hapLen);
    dumps.push_back(dump);
    return value_(haps.back());
  }
  const char* name() const override { return "fake"; }

  int initializations = 0;
  int reads = 0;
  std::vector<std::string> haps;
  std::vector<bool> dumps;

 private:
  std::function<double(const std::string&)> value_;
};

// Owns the sequences that its views point to. Moving a Region keeps the vector buffers and so the
// views, but a copy's views would still point into the source.
struct Region {
  std::vector<std::string> readBases, hapBases;
  std::vector<std::vector<uint8_t>> quals;
  std::vector<PairHMMRead> reads;
  std::vector<PairHMMHaplotype> haps;

  void addRead(const std::string& bases, uint8_t q = 30) {
    readBases.push_back(bases);
    quals.emplace_back(bases.size(), q);
  }
  void addHap(const std::string& bases) { hapBases.push_back(bases); }
  // Builds the views once all strings are in place.
  void finish(int refIndex = -1) {
    // Clearing first lets finish() run again after more sequences were added; any earlier views
    // may be stale by then, because growth of the string vectors moves their contents.
    reads.clear();
    haps.clear();
    for (std::size_t i = 0; i < readBases.size(); ++i) {
      PairHMMRead r;
      r.name = "read";
      r.bases = readBases[i].data();
      r.quals = quals[i].data();
      r.length = readBases[i].size();
      r.mapq = 60;
      reads.push_back(r);
    }
    for (std::size_t h = 0; h < hapBases.size(); ++h) {
      haps.push_back({hapBases[h].data(), static_cast<int32_t>(hapBases[h].size()), int(h) == refIndex ? 1 : 0});
    }
  }
};

class PairHMMTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("phmm"); }
  void TearDown() override {
    // Fakes live in the thread, not in the fixture, and would otherwise still serve the next test
    // that runs on it.
    setThreadEngines(nullptr, nullptr);
    unsetenv("phmm");
  }

  // Installs fakes on this thread; returns borrowed pointers.
  std::pair<FakeEngine*, FakeEngine*> installFakes(std::function<double(const std::string&)> primary,
                                                   std::function<double(const std::string&)> fallback) {
    auto p = std::make_unique<FakeEngine>(std::move(primary));
    auto f = std::make_unique<FakeEngine>(std::move(fallback));
    // The raw pointers are taken before ownership moves to the thread. They stay valid until the
    // next setThreadEngines call, which TearDown makes at the latest.
    auto out = std::make_pair(p.get(), f.get());
    setThreadEngines(std::move(p), std::move(f));
    return out;
  }
};

TEST_F(PairHMMTest, HaplotypesVisitedSortedColumnsInCallerOrder) {
  Region region;
  region.addRead("ACGT");
  region.addHap("ACGT");
  region.addHap("AC");
  region.addHap("ACGA");
  region.finish(1);
  // The value depends on the haplotype's length alone, so a result stored in the wrong column is
  // visible.
  auto fakes = installFakes([](const std::string& h) { return -double(h.size()); }, nullptr);
  auto hmm = PairHMM::makeIndel(45, 10);
  std::vector<double> matrix(3, 0.0);
  computeLikelihoods(*hmm, region.reads, region.haps, matrix.data(), 0, 1, 0);
  EXPECT_EQ(fakes.first->haps, (std::vector<std::string>{"AC", "ACGA", "ACGT"}));
  // The engine saw AC first, yet its -2 is in column 1, where the caller had put AC.
  EXPECT_EQ(matrix, (std::vector<double>{-4, -2, -4}));
}

TEST_F(PairHMMTest, ReferenceIndexIsTheLastFlaggedHaplotype) {
  Region region;
  region.addRead(std::string(10, 'A'));
  for (const char* h : {"AAAA", "CCCC", "GGGG"}) region.addHap(h);
  region.finish();
  // Flags 1 and 4 both mark a reference, so the test covers a flag value other than 1 as well as
  // the choice between two marks.
  region.haps[0].flags = 1;
  region.haps[1].flags = 4;
  // Only refIndex 1 explains the result: the floor is taken from the best
  // non-reference (GGGG at -10); with refIndex 0 it would be CCCC's -1.
  installFakes(
      [](const std::string& h) { return h == "AAAA" ? -20.0 : h == "CCCC" ? -1.0 : -10.0; }, nullptr);
  auto hmm = PairHMM::makeHaplo(0);
  ASSERT_TRUE(hmm->setParams({{"filterPoorlyModeledRead", 0}}));
  std::vector<double> matrix(3, 0.0);
  computeLikelihoods(*hmm, region.reads, region.haps, matrix.data(), 0, 1, 0);
  // With CCCC as reference the best other value is -10 and the floor is -14.5, which raises AAAA
  // from -20. With index 0 the floor would be -5.5 and GGGG would change too.
  EXPECT_EQ(matrix, (std::vector<double>{-14.5, -1, -10}));
}

TEST_F(PairHMMTest, FallbackOnlyBelowThreshold) {
  struct Case {
    double primary;
    double expected;
  };
  // The nearest double under the threshold, which makes the test sensitive to the difference
  // between "below" and "at or below".
  const double below = std::nextafter(kPairHMMFallbackThreshold, -100.0);
  // NaN from the primary is kept: it does not compare as below the threshold, so no second
  // computation follows.
  const Case cases[] = {{-64.12, -64.12}, {-10, -10}, {below, -99}, {-INFINITY, -99}, {kNaN, kNaN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.primary);
    Region region;
    region.addRead("ACGT");
    region.addHap("ACGT");
    region.addHap("ACGA");
    region.finish();
    const double v = c.primary;
    // ACGT alone gets the value under test; ACGA stays at -1 and shows that one weak cell does not
    // send its neighbour to the fallback.
    auto fakes = installFakes([v](const std::string& h) { return h == "ACGT" ? v : -1.0; },
                              [](const std::string&) { return -99.0; });
    auto hmm = PairHMM::makeIndel(45, 10);
    std::vector<double> matrix(2, 0.0);
    computeLikelihoods(*hmm, region.reads, region.haps, matrix.data(), 0, 1, 0);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(matrix[0]));
    } else {
      EXPECT_EQ(matrix[0], c.expected);
    }
    EXPECT_EQ(matrix[1], -1.0);
    const bool recomputed = c.expected == -99;
    // The fallback is set up on demand. When one cell needs it, it is initialized once, prepared
    // for one read and run on one haplotype; otherwise it is left entirely alone.
    EXPECT_EQ(fakes.second->haps.size(), recomputed ? 1u : 0u);
    EXPECT_EQ(fakes.second->initializations, recomputed ? 1 : 0);
    EXPECT_EQ(fakes.second->reads, recomputed ? 1 : 0);
  }
}

TEST_F(PairHMMTest, SkippedRowsAndEmptyRanges) {
  Region region;
  for (const char* r : {"ACGT", "CCGT", "GCGT"}) region.addRead(r);
  region.addHap("ACGT");
  region.addHap("TTTT");
  region.finish();
  auto fakes = installFakes([](const std::string&) { return -2.0; }, nullptr);
  auto hmm = PairHMM::makeIndel(45, 10);
  // Three rows of two columns. The NaN in row 1 marks it as skipped, and the 7 beside it must
  // survive.
  std::vector<double> matrix = {0, 0, kNaN, 7, 0, 0};
  testing::internal::CaptureStderr();
  // Index -1 traces everything, so the absence of CCGT in the output shows that the skipped row
  // was not even prepared.
  computeLikelihoods(*hmm, region.reads, region.haps, matrix.data(), 0, 3, -1);
  const std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::isnan(matrix[2]));
  EXPECT_EQ(matrix[3], 7);
  EXPECT_EQ(fakes.first->reads, 2);
  EXPECT_EQ(trace.find("CCGT"), std::string::npos);  // no read line of the skipped row

  std::vector<double> untouched = {1, 2, 3, 4, 5, 6};
  // An empty range and a reversed one both do nothing, and the count of prepared reads stays at 2.
  computeLikelihoods(*hmm, region.reads, region.haps, untouched.data(), 2, 2, 0);
  computeLikelihoods(*hmm, region.reads, region.haps, untouched.data(), 3, 1, 0);
  EXPECT_EQ(untouched, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(fakes.first->reads, 2);
}

TEST_F(PairHMMTest, PoorlyModelledReadIsMarkedAndThenLeftAlone) {
  Region region;
  // 150 A's against nothing but C's cannot be explained well by any alignment, so the real
  // engine's value falls below the filter limit and the row is marked.
  region.addRead(std::string(150, 'A'));
  region.addHap(std::string(160, 'C'));
  region.finish();
  auto hmm = PairHMM::makeHaplo(0);
  std::vector<double> matrix(1, 0.0);
  computeLikelihoods(*hmm, region.reads, region.haps, matrix.data(), 0, 1, 0);
  EXPECT_TRUE(std::isnan(matrix[0]));
  // The engine's cell counter is the witness: a second call on the marked row must add no work,
  // not merely give NaN again.
  const uint64_t cells = threadPrimaryEngine()->cellsComputed();
  computeLikelihoods(*hmm, region.reads, region.haps, matrix.data(), 0, 1, 0);
  EXPECT_TRUE(std::isnan(matrix[0]));
  EXPECT_EQ(threadPrimaryEngine()->cellsComputed(), cells);
}

// The index counts cells from 1 in sorted haplotype order, with 0 for no trace and -1 for all.
// With two haplotypes, 5 is the first cell of the third row, hence the HAP line for ACGT. Both
// computations of that row are asked to dump, although one HAP line is printed.
TEST_F(PairHMMTest, DebugIndexChoosesTracedCells) {
  struct Case {
    int32_t debugIndex;
    std::vector<bool> dumps;  // per compute, rows 0 ... 2 x haplotypes in sorted order
    int hapLines;
    int readLines;
  };
  const Case cases[] = {
      {0, std::vector<bool>(6, false), 0, 0},
      {5, {false, false, false, false, true, true}, 1, 1},
      {-1, std::vector<bool>(6, true), 6, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debugIndex);
    Region region;
    for (const char* r : {"ACGT", "CCGT", "GCGT"}) region.addRead(r);
    region.addHap("ACGT");
    region.addHap("TTTT");
    region.finish();
    auto fakes = installFakes([](const std::string&) { return -2.0; }, nullptr);
    auto hmm = PairHMM::makeHaplo(0);
    std::vector<double> matrix(6, 0.0);
    testing::internal::CaptureStderr();
    computeLikelihoods(*hmm, region.reads, region.haps, matrix.data(), 0, 3, c.debugIndex);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fakes.first->dumps, c.dumps);
    int hapLines = 0, readLines = 0;
    // The condition moves `at` to the next match and the increment steps past it, so each
    // occurrence is counted once. The read search below relies on finish() naming every read
    // "read".
    for (std::size_t at = 0; (at = trace.find("HAP\t", at)) != std::string::npos; ++at) ++hapLines;
    for (std::size_t at = 0; (at = trace.find("read\t", at)) != std::string::npos; ++at) ++readLines;
    EXPECT_EQ(hapLines, c.hapLines);
    EXPECT_EQ(readLines, c.readLines);
    if (c.debugIndex == 5) {
      EXPECT_NE(trace.find("HAP\tACGT\n"), std::string::npos);
    }
  }
}

// Random region for the real engines.
Region randomRegion(std::mt19937& rng, int nReads, int nHaps) {
  const char* const kBases = "ACGT";
  std::string ref;
  for (int i = 0; i < 400; ++i) ref += kBases[rng() % 4];
  Region region;
  for (int h = 0; h < nHaps; ++h) {
    std::string s = ref;
    for (int e = 0; e < 3; ++e) s[rng() % s.size()] = kBases[rng() % 4];
    if (h % 3 == 1) s.insert(150 + rng() % 100, "TTAC");
    region.addHap(h == nHaps - 1 ? region.hapBases[0] : s);  // one duplicate
  }
  for (int r = 0; r < nReads; ++r) {
    const int len = 50 + rng() % 100;
    // The modulus leaves len bases after any start: for len 149 starts run from 0 to 250, and the
    // last substring ends at base 399.
    std::string s = ref.substr(rng() % (ref.size() - len), len);
    if (r % 4 == 0) s[rng() % len] = kBases[rng() % 4];
    region.addRead(s, 10 + rng() % 30);
  }
  region.finish(0);
  return region;
}

// Splitting the rows must not change a bit, so no row may depend on what its thread computed
// before. The threads share the model and the region for reading and write separate rows of
// `split`, which is why no lock is needed.
TEST_F(PairHMMTest, RowRangesOnTwoThreadsEqualOneCallBitForBit) {
  std::mt19937 rng(17);
  const Region region = randomRegion(rng, 24, 9);
  auto hmm = PairHMM::makeHaplo(1);
  const std::size_t cells = region.reads.size() * region.haps.size();
  std::vector<double> whole(cells, 0.0), split(cells, 0.0);
  computeLikelihoods(*hmm, region.reads, region.haps, whole.data(), 0, region.reads.size(), 0);
  std::thread a([&] { computeLikelihoods(*hmm, region.reads, region.haps, split.data(), 0, 10, 0); });
  std::thread b([&] {
    computeLikelihoods(*hmm, region.reads, region.haps, split.data(), 10, region.reads.size(), 0);
  });
  a.join();
  b.join();
  EXPECT_EQ(std::memcmp(whole.data(), split.data(), cells * sizeof(double)), 0);
  // Column 1 is checked because column 0 may hold the skip mark; it guards against two matrices
  // that agree but contain nothing useful.
  EXPECT_TRUE(std::isfinite(whole[1]));
}

TEST_F(PairHMMTest, PermutingHaplotypesPermutesResultsExactly) {
  std::mt19937 rng(23);
  Region region = randomRegion(rng, 12, 8);
  auto hmm = PairHMM::makeHaplo(0);
  const std::size_t nHaps = region.haps.size();
  std::vector<double> base(region.reads.size() * nHaps, 0.0);
  computeLikelihoods(*hmm, region.reads, region.haps, base.data(), 0, region.reads.size(), 0);
  std::vector<int> perm(nHaps);
  for (std::size_t h = 0; h < nHaps; ++h) perm[h] = h;
  std::shuffle(perm.begin(), perm.end(), rng);
  std::vector<PairHMMHaplotype> permuted;
  // The copied entries keep their flags and still point into region's strings, so region has to
  // stay in place.
  for (int h : perm) permuted.push_back(region.haps[h]);
  std::vector<double> out(base.size(), 0.0);
  computeLikelihoods(*hmm, region.reads, permuted, out.data(), 0, region.reads.size(), 0);
  int compared = 0;
  for (std::size_t r = 0; r < region.reads.size(); ++r) {
    // A poorly modelled read is marked in column 0, whichever haplotype that is.
    if (std::isnan(base[r * nHaps]) || std::isnan(out[r * nHaps])) continue;
    ++compared;
    for (std::size_t h = 0; h < nHaps; ++h) {
      // Column h of the permuted run holds haplotype perm[h], so it is compared with that column
      // of the original run.
      const double a = out[r * nHaps + h], b = base[r * nHaps + perm[h]];
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << r << " " << h;
    }
  }
  // Makes sure that the skipped reads do not hollow out the test: more than half of the 12 must
  // really be compared. The order std::shuffle produces may differ between standard libraries, but
  // the equality holds for any order.
  EXPECT_GT(compared, 6);
}

// The processor's engines give the scalar engines' results, bit for bit, on
// realistic data (no subnormal values arise there).
TEST_F(PairHMMTest, EveryEngineGivesTheSameMatrix) {
  std::mt19937 rng(29);
  const Region region = randomRegion(rng, 16, 6);
  auto hmm = PairHMM::makeHaplo(2);
  const std::size_t cells = region.reads.size() * region.haps.size();
  // A new thread is needed because engines, once made, stay with their thread. The variable is set
  // before the thread starts and cleared after it has joined, so nothing changes the environment
  // while it runs.
  auto matrixWith = [&](const char* engine) {
    std::vector<double> m(cells, 0.0);
    setenv("phmm", engine, 1);
    std::thread t(
        [&] { computeLikelihoods(*hmm, region.reads, region.haps, m.data(), 0, region.reads.size(), 0); });
    t.join();
    unsetenv("phmm");
    return m;
  };
  // The scalar engine runs on every processor and so provides the values that the others are held
  // to.
  const std::vector<double> reference = matrixWith("fhr");
  const bool sse = hasSse41(cpuFeatures()), avx = hasAvx(cpuFeatures());
  for (const char* engine : {"fhrsse", "fhravx"}) {
    // The fourth letter separates sse from avx names; engines the processor lacks are skipped.
    if ((engine[3] == 's' && !sse) || (engine[3] == 'a' && !avx)) continue;
    SCOPED_TRACE(engine);
    const std::vector<double> m = matrixWith(engine);
    EXPECT_EQ(std::memcmp(m.data(), reference.data(), cells * sizeof(double)), 0);
  }
  const std::vector<double> readMajor = matrixWith("frh");
  EXPECT_EQ(std::memcmp(readMajor.data(), reference.data(), cells * sizeof(double)), 0);
  for (const char* engine : {"frhsse", "frhavx"}) {
    if ((engine[3] == 's' && !sse) || (engine[3] == 'a' && !avx)) continue;
    SCOPED_TRACE(engine);
    const std::vector<double> m = matrixWith(engine);
    EXPECT_EQ(std::memcmp(m.data(), reference.data(), cells * sizeof(double)), 0);
  }
}

TEST_F(PairHMMTest, NoHaplotypesTouchesNothing) {
  Region region;
  region.addRead("ACGT");
  region.finish();
  auto hmm = PairHMM::makeIndel(45, 10);
  double sentinel = 3;
  computeLikelihoods(*hmm, region.reads, region.haps, &sentinel, 0, 1, 0);
  // With no haplotypes each row has zero columns, so even the skip mark in column 0 must be
  // neither read nor written.
  EXPECT_EQ(sentinel, 3);
}

// ---- Engine names and the thread's pair --------------------------------------

TEST(EngineNames, ExactlyTwelve) {
  // The names combine d or f, rh or hr, and a plain, sse or avx variant: 2 x 2 x 3 = 12.
  const char* const names[] = {"drh",    "frh",    "dhr",    "fhr",    "drhsse", "frhsse",
                               "dhrsse", "fhrsse", "drhavx", "frhavx", "dhravx", "fhravx"};
  const bool sse = hasSse41(cpuFeatures()), avx = hasAvx(cpuFeatures());
  for (const char* n : names) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(isPairHMMEngineName(n));
    const std::string s = n;
    // A name is valid on any processor, but creating the engine needs the instruction set, so the
    // check stops here if that is absent.
    if ((s.find("sse") != std::string::npos && !sse) || (s.find("avx") != std::string::npos && !avx)) continue;
    auto e = makePairHMMEngine(n);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name(), n);
  }
  // Matching is exact: case, surrounding blanks, missing letters and extra ones all count, and an
  // unknown name yields a null engine rather than an exception.
  for (const char* bad : {"FRH", "frh ", " frh", "frhx", "", "fr", "drhsse2", "favx"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isPairHMMEngineName(bad));
    EXPECT_EQ(makePairHMMEngine(bad), nullptr);
  }
}

struct PairNames {
  std::string primary, fallback;
  std::string error;
};

// The engine pair a fresh thread gets with the given phmm value (null: unset).
PairNames freshThreadPair(const char* setting) {
  if (setting != nullptr) {
    setenv("phmm", setting, 1);
  } else {
    unsetenv("phmm");
  }
  PairNames out;
  std::thread t([&out] {
    try {
      initDefaultEngines();
      out.primary = threadPrimaryEngine() ? threadPrimaryEngine()->name() : "";
      out.fallback = threadFallbackEngine() ? threadFallbackEngine()->name() : "";
    } catch (const std::exception& e) {
      out.error = e.what();
      // The word "made" reveals an engine that was installed in spite of the error; callers expect
      // an empty string.
      out.primary = threadPrimaryEngine() ? "made" : "";
    }
  });
  t.join();
  unsetenv("phmm");
  return out;
}

// A name starting with f brings a fallback of the same name with d in front, so fhr gets dhr. A d
// engine has none. The default name follows the same rule.
TEST(EngineSelection, PhmmNamesTheThreadsPair) {
  PairNames p = freshThreadPair("dhr");
  EXPECT_EQ(p.primary, "dhr");
  EXPECT_EQ(p.fallback, "");
  p = freshThreadPair("fhr");
  EXPECT_EQ(p.primary, "fhr");
  EXPECT_EQ(p.fallback, "dhr");
  p = freshThreadPair(nullptr);
  const std::string expected = defaultPairHMMEngineName(cpuFeatures());
  EXPECT_EQ(p.primary, expected);
  EXPECT_EQ(p.fallback, "d" + expected.substr(1));
}

TEST(EngineSelection, UnknownOrEmptyPhmmIsAnErrorNamingTheValue) {
  // An empty value is an error, unlike an unset variable, which selects the default.
  for (const char* bad : {"FRH", "", "frh "}) {
    SCOPED_TRACE(bad);
    const PairNames p = freshThreadPair(bad);
    EXPECT_NE(p.error.find("PairHMM: unknown engine '" + std::string(bad) + "'"), std::string::npos) << p.error;
    EXPECT_EQ(p.primary, "");  // never a thread with a null or partial pair

    // freshThreadPair cleared the variable, so it is set again to show that building a model
    // reports the same error early, on the calling thread.
    setenv("phmm", bad, 1);
    try {
      PairHMM::makeHaplo(0);
      ADD_FAILURE() << "no error at construction";
    } catch (const std::invalid_argument& e) {
      // rfind with position 0 can match at the very start only, so this is a prefix test and the
      // rest of the message stays free.
      EXPECT_EQ(std::string(e.what()).rfind("PairHMM: unknown engine '" + std::string(bad) + "'", 0), 0u);
    }
    unsetenv("phmm");
  }
  setenv("phmm", "frh", 1);
  EXPECT_NO_THROW(PairHMM::makeIndel(45, 10));
  unsetenv("phmm");
}

TEST(EngineSelection, VectorEngineTheProcessorLacksFailsAtConstruction) {
  // Reports a processor without any features, which makes the outcome the same on every machine.
  static const auto noFeatures = []() { return CpuFeatures{}; };
  const CpuProbe saved = setCpuProbe(noFeatures);
  setenv("phmm", "fhravx", 1);
  try {
    PairHMM::makeHaplo(0);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // The name itself is valid, so the error is a runtime_error about the instruction set and not
    // the invalid_argument used for unknown names.
    EXPECT_STREQ(e.what(), "AVX instructions are not supported");
  }
  unsetenv("phmm");
  // The probe is shared beyond this test, so the former one goes back; otherwise later engine
  // choices would still see no features.
  setCpuProbe(saved);
}

}  // namespace
