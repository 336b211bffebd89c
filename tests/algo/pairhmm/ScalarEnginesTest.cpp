/*
 * Holds the scalar pair-HMM engines to two references worked out here from the same qualities, and
 * the quality tables to the formulas behind them. oraclePositions turns qualities into
 * probabilities; enumeratePaths adds up tiny cases path by path and so vouches for plainForward,
 * which then serves as the reference for longer inputs. An engine is driven in a fixed order:
 * initialize with capacities, setRead, then one or more compute calls. fresh does this for a
 * single value, while the reuse tests keep one engine over several haplotypes. Results are log10
 * values, and the generators have fixed seeds so that a failure repeats.
 */
#include "algo/pairhmm/ScalarEngines.h"
#include "base/NumericUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/pairhmm/QualTables.h"
#include "algo/pairhmm/gen/QualTablesFormula.h"

namespace {

// Parallel vectors with one entry per read base; index i in all four belongs to read base i.
struct Quals {
  std::vector<uint8_t> base, ins, del, gcp;
};

// The model's per-position values, computed here from the qualities.
struct Pos {
  // Transitions into match from match (mm) or from a gap (gm), into insertion from match (mi) or
  // insertion (ii), into deletion from match (md) or deletion (dd), then the emission for equal
  // bases (em) and for differing ones (mis).
  double mm, gm, mi, ii, md, dd, em, mis;
};

// Phred scale: 0 gives 1, 10 gives 0.1 and 30 gives 0.001.
double err(int q) { return std::pow(10.0, -q / 10.0); }

std::vector<Pos> oraclePositions(const Quals& q) {
  std::vector<Pos> out;
  for (std::size_t i = 0; i < q.base.size(); ++i) {
    const int lo = std::min(q.ins[i], q.del[i]), hi = std::max(q.ins[i], q.del[i]);
    // The chance of leaving match is the sum of both gap-open errors, but the smaller error is
    // dropped when the qualities lie more than 80 apart. Qualities 10 and 100 thus give g = 0.1
    // exactly and mm = 0.9, as the table entries do.
    double g = err(lo) + (hi - lo > 80 ? 0.0 : err(hi));
    Pos p;
    // Two low qualities can add up to more than 1: 2 and 2 give 0.63 + 0.63 = 1.26. The clamp
    // keeps the probability from going negative.
    p.mm = g >= 1 ? 0 : 1 - g;
    p.gm = 1 - err(q.gcp[i]);
    p.mi = err(q.ins[i]);
    p.ii = err(q.gcp[i]);
    p.md = err(q.del[i]);
    p.dd = err(q.gcp[i]);
    p.em = 1 - err(q.base[i]);
    // A wrong base is one of three others, so the error is shared equally among them.
    p.mis = err(q.base[i]) / 3;
    out.push_back(p);
  }
  return out;
}

// The wildcard is the upper-case N alone. Other bytes are compared as they are, so 'n' matches 'n'
// and 'N' but not 'A'.
bool matches(char a, char b) { return a == b || a == 'N' || b == 'N'; }

// Sum over every state path: start before haplotype base s (uniform over the
// H starts) in the deletion state, first read base in match, end in match or
// insertion once the read is used up.
double enumeratePaths(const std::string& read, const std::string& hap, const std::vector<Pos>& t) {
  const int R = read.size(), H = hap.size();
  enum { M, X, Y };
  // Returns the summed probability of every way to finish from (i, j, state), excluding the cost
  // of getting there. The recursion is exponential in the lengths, so it suits only reads and
  // haplotypes of a few bases.
  std::function<double(int, int, int)> walk = [&](int i, int j, int state) -> double {
    // (i, j): read bases used, haplotype bases used, in state.
    double total = (i == R && state != Y) ? 1.0 : 0.0;
    if (state == M || state == X || state == Y) {
      if (i < R && j < H) {  // to match
        const Pos& n = t[i];
        const double e = matches(read[i], hap[j]) ? n.em : n.mis;
        const double tr = state == M ? n.mm : n.gm;
        total += tr * e * walk(i + 1, j + 1, M);
      }
    }
    // An insertion consumes read base i and no haplotype base, so its cost comes from the base
    // being entered, t[i].
    if ((state == M || state == X) && i < R && i >= 1) {  // to insertion
      const Pos& n = t[i];
      total += (state == M ? n.mi : n.ii) * walk(i + 1, j, X);
    }
    // A deletion consumes no read base, so its cost comes from the last base already used, t[i -
    // 1]. Once the read is used up this branch adds zero, because state Y can neither end there
    // nor find another base to match.
    if ((state == M || state == Y) && j < H && i >= 1) {  // to deletion
      const Pos& c = t[i - 1];
      total += (state == M ? c.md : c.dd) * walk(i, j + 1, Y);
    }
    return total;
  };
  double sum = 0;
  // Needs a non-empty read, since t[0] is read for each start. Leaving the initial deletion state
  // costs gm, not mm, and dividing by H afterwards applies the uniform start.
  for (int s = 0; s < H; ++s) {
    const Pos& n = t[0];
    const double e = matches(read[0], hap[s]) ? n.em : n.mis;
    sum += n.gm * e * walk(1, s + 1, M);
  }
  return std::log10(sum / H);
}

// A plain forward algorithm over the full matrices, in double, unscaled.
double plainForward(const std::string& read, const std::string& hap, const std::vector<Pos>& t) {
  const int R = read.size(), H = hap.size();
  std::vector<std::vector<double>> fM(R + 1, std::vector<double>(H + 1)), fX = fM, fY = fM;
  // Row 0 spreads the start evenly over the haplotype, so an alignment may begin at any column for
  // free. The other borders stay zero, which rules out an insertion before the first match.
  for (int j = 0; j <= H; ++j) fY[0][j] = 1.0 / H;
  for (int i = 1; i <= R; ++i) {
    const Pos& p = t[i - 1];
    // Columns must go upwards: fY[i][j] reads fY and fM of the same row at j - 1, while fM and fX
    // need just the row above.
    for (int j = 1; j <= H; ++j) {
      const double e = matches(read[i - 1], hap[j - 1]) ? p.em : p.mis;
      fM[i][j] = ((fX[i - 1][j - 1] + fY[i - 1][j - 1]) * p.gm + fM[i - 1][j - 1] * p.mm) * e;
      fX[i][j] = fX[i - 1][j] * p.ii + fM[i - 1][j] * p.mi;
      fY[i][j] = fY[i][j - 1] * p.dd + fM[i][j - 1] * p.md;
    }
  }
  double sum = 0;
  // The read may end at any column, in match or insertion. fY is left out because a trailing
  // deletion is no valid end.
  for (int j = 1; j <= H; ++j) sum += fM[R][j] + fX[R][j];
  return std::log10(sum);
}

std::unique_ptr<PairHMM::Engine> makeScalar(const std::string& name) {
  if (name == "drh") return std::make_unique<EngineRH<double>>();
  if (name == "frh") return std::make_unique<EngineRH<float>>();
  if (name == "dhr") return std::make_unique<EngineHR<double>>();
  // Any name not listed above ends up here, so a misspelt one tests this engine instead of
  // failing.
  return std::make_unique<EngineHR<float>>();
}

void setRead(PairHMM::Engine& e, const Quals& q) {
  const int R = q.base.size();
  // The full read length goes along with every position, so R must be the same in the whole loop
  // and in the later compute.
  for (int i = 0; i < R; ++i) e.setQualities(R, i, q.base[i], q.ins[i], q.del[i], q.gcp[i]);
}

double fresh(const std::string& name, const std::string& read, const std::string& hap, const Quals& q,
             int maxRead = 0, int maxHap = 0) {
  auto e = makeScalar(name);
  // The optional capacities can enlarge the engine but not shrink it below the input; the default
  // 0 means an exact fit.
  e->initialize(std::max<int>(maxRead, read.size()), std::max<int>(maxHap, hap.size()), 0);
  setRead(*e, q);
  return e->compute(read.size(), read.data(), hap.size(), hap.data(), false);
}

Quals randomQuals(std::mt19937& rng, int R, int minQ = 2, int maxQ = 60) {
  // Both bounds are inclusive. gcp keeps its own range of 5 to 40 whatever minQ and maxQ are, so
  // gm stays above zero.
  std::uniform_int_distribution<int> qd(minQ, maxQ), g(5, 40);
  Quals q;
  for (int i = 0; i < R; ++i) {
    q.base.push_back(qd(rng));
    q.ins.push_back(qd(rng));
    q.del.push_back(qd(rng));
    q.gcp.push_back(g(rng));
  }
  return q;
}

std::string randomBases(std::mt19937& rng, int n, const char* alphabet = "ACGTN") {
  const int size = std::char_traits<char>::length(alphabet);
  std::uniform_int_distribution<int> d(0, size - 1);
  std::string s;
  for (int i = 0; i < n; ++i) s += alphabet[d(rng)];
  return s;
}

const char* const kScalarNames[] = {"drh", "frh", "dhr", "fhr"};

// An absolute difference in log10 units, chosen by the precision letter that starts the name.
double tolerance(const std::string& name) { return name[0] == 'd' ? 1e-12 : 1e-5; }

// Near within tol, or the same infinity.
void expectClose(double actual, double expected, double tol) {
  // The difference of two equal infinities is NaN, which lies within no tolerance, so infinities
  // are compared for equality.
  if (std::isinf(expected)) {
    EXPECT_EQ(actual, expected);
  } else {
    EXPECT_NEAR(actual, expected, tol);
  }
}

TEST(ScalarEngines, AgreeWithPathEnumerationAndPlainForward) {
  std::mt19937 rng(7);
  for (int R = 1; R <= 4; ++R) {
    for (int H = 1; H <= 6; ++H) {
      for (int rep = 0; rep < 6; ++rep) {
        const std::string read = randomBases(rng, R, "ACGTNn");
        const std::string hap = randomBases(rng, H, "ACGTNn");
        const Quals q = randomQuals(rng, R);
        const auto t = oraclePositions(q);
        const double paths = enumeratePaths(read, hap, t);
        // Checks the matrix reference against the enumeration first, so that an error in the model
        // shows up apart from an error in an engine.
        expectClose(plainForward(read, hap, t), paths, 1e-12);
        for (const char* name : kScalarNames) {
          SCOPED_TRACE(std::string(name) + " read " + read + " hap " + hap);
          expectClose(fresh(name, read, hap, q), paths, tolerance(name));
        }
      }
    }
  }
}

TEST(ScalarEngines, AllFourAgreeOnLongerInputsAndIgnoreMaxHapLen) {
  std::mt19937 rng(11);
  for (int rep = 0; rep < 20; ++rep) {
    const int R = 1 + rng() % 120, H = 1 + rng() % 200;
    const std::string read = randomBases(rng, R), hap = randomBases(rng, H);
    const Quals q = randomQuals(rng, R, 10, 50);
    const auto t = oraclePositions(q);
    const double ref = plainForward(read, hap, t);
    for (const char* name : kScalarNames) {
      SCOPED_TRACE(name);
      // Single precision is only trusted above the double-precision fallback.
      if (name[0] == 'f' && ref < -40) continue;
      EXPECT_NEAR(fresh(name, read, hap, q), ref, name[0] == 'd' ? 1e-11 : 1e-4);
      // Spare room of 17 and 300 must leave the result alone. In particular the uniform start has
      // to divide by the haplotype's own length H and not by the capacity.
      EXPECT_NEAR(fresh(name, read, hap, q, R + 17, H + 300), ref, name[0] == 'd' ? 1e-11 : 1e-4);
    }
  }
}

TEST(ScalarEngines, NMatchesAnythingButLowerCaseNDoesNot) {
  // One base against one base: the single alignment takes the emission alone.
  Quals q{{30}, {45}, {45}, {10}};
  for (const char* name : kScalarNames) {
    SCOPED_TRACE(name);
    const double match = fresh(name, "A", "A", q), mismatch = fresh(name, "C", "A", q);
    // At base quality 30 the emissions are 0.999 and 0.001 / 3, about 3.5 apart in log10, so a
    // margin of 1 separates them clearly.
    EXPECT_LT(mismatch, match - 1);
    EXPECT_EQ(fresh(name, "N", "A", q), match);
    EXPECT_EQ(fresh(name, "A", "N", q), match);
    EXPECT_EQ(fresh(name, "n", "A", q), mismatch);
    EXPECT_EQ(fresh(name, "A", "n", q), mismatch);
    EXPECT_EQ(fresh(name, "n", "N", q), match);
    EXPECT_EQ(fresh(name, "n", "n", q), match);
    EXPECT_EQ(fresh(name, "\xC1", "\xC1", q), match);
    // 0xC1 is 'A' (0x41) with the top bit set, so this fails if an engine compares just the low
    // seven bits.
    EXPECT_EQ(fresh(name, "\xC1", "A", q), mismatch);
  }
}

// One read against haplotypes sharing prefixes and suffixes, in sorted order:
// every value equals that of a fresh engine.
TEST(ScalarEngines, ReuseOfPrefixAndSuffixGivesFreshValues) {
  std::mt19937 rng(3);
  const std::string core = randomBases(rng, 300, "ACGT");
  std::vector<std::string> haps;
  for (int h = 0; h < 20; ++h) {
    std::string s = core;
    const int edits = 1 + rng() % 3;
    for (int e = 0; e < edits; ++e) {
      const int at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = "ACGT"[rng() % 4]; break;
        case 1: s.insert(at, randomBases(rng, 1 + rng() % 5, "ACGT")); break;
        // erase stops at the end of the string. Three edits remove at most 15 of 300 bases, so s
        // stays non-empty and the modulo above is defined.
        default: s.erase(at, 1 + rng() % 5); break;
      }
    }
    haps.push_back(s);
  }
  // Sorting puts haplotypes with a long common prefix next to each other, which gives consecutive
  // compute calls the most to reuse.
  std::sort(haps.begin(), haps.end());
  const std::string read = core.substr(100, 100);
  const Quals q = randomQuals(rng, read.size());
  // initialize runs once for the whole list, so its capacity has to cover the longest haplotype.
  std::size_t maxHap = 0;
  for (const auto& h : haps) maxHap = std::max(maxHap, h.size());
  for (const char* name : kScalarNames) {
    SCOPED_TRACE(name);
    auto e = makeScalar(name);
    e->initialize(read.size(), maxHap, 0);
    setRead(*e, q);
    for (const auto& h : haps) {
      const double reused = e->compute(read.size(), read.data(), h.size(), h.data(), false);
      const double alone = fresh(name, read, h, q, read.size(), maxHap);
      EXPECT_NEAR(reused, alone, name[0] == 'd' ? 1e-12 : 1e-4);
    }
  }
}

TEST(ScalarEngines, SameHaplotypeTwiceComputesNoCellAndSameBits) {
  std::mt19937 rng(5);
  const std::string read = randomBases(rng, 50), hap = randomBases(rng, 70);
  const Quals q = randomQuals(rng, 50);
  for (const char* name : kScalarNames) {
    SCOPED_TRACE(name);
    auto e = makeScalar(name);
    e->initialize(50, 70, 0);
    setRead(*e, q);
    const double first = e->compute(50, read.data(), 70, hap.data(), false);
    const uint64_t cells = e->cellsComputed();
    // Forward and backward parts together cover every read and haplotype pair once: 50 * 70 = 3500
    // cells.
    EXPECT_EQ(cells, 50u * 70u);
    const std::string copy = hap;  // equal bytes elsewhere
    const double second = e->compute(50, read.data(), 70, copy.data(), false);
    EXPECT_EQ(e->cellsComputed(), cells);
    EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
  }
}

TEST(ScalarEngines, FirstHaplotypeOfSevenSplitsAtFour) {
  Quals q{{30, 30}, {45, 45}, {45, 45}, {10, 10}};
  EngineRH<double> e;
  e.initialize(2, 7, 0);
  setRead(e, q);
  // The trace is written to stderr, so the capture has to start before compute and end before the
  // text is searched.
  testing::internal::CaptureStderr();
  e.compute(2, "AC", 7, "GACTTAC", true);
  const std::string trace = testing::internal::GetCapturedStderr();
  // Forward columns 1 ... 4, cut at k = 4, backward columns 1 ... 3.
  EXPECT_NE(trace.find("fm[2,4] = "), std::string::npos);
  // With H = 7 the cut is (7 + 1) / 2 = 4, so a forward column 5 would mean that the split had
  // moved.
  EXPECT_EQ(trace.find("fm[2,5] = "), std::string::npos);
  EXPECT_NE(trace.find("fm[1,4] = "), std::string::npos);
  EXPECT_NE(trace.find("\tbm[1,3] = "), std::string::npos);
  EXPECT_NE(trace.find("by[2,3] = "), std::string::npos);
  EXPECT_EQ(trace.find("by[2,4] = "), std::string::npos);
  EXPECT_NE(trace.find("sum = "), std::string::npos);
}

TEST(ScalarEngines, TraceLinesAreTheSameInBothOrientations) {
  std::mt19937 rng(9);
  const std::string read = randomBases(rng, 9, "ACGT"), hap = randomBases(rng, 13, "ACGT");
  const Quals q = randomQuals(rng, 9);
  std::string traces[2];
  for (int o = 0; o < 2; ++o) {
    auto e = makeScalar(o == 0 ? "drh" : "dhr");
    e->initialize(9, 13, 0);
    setRead(*e, q);
    testing::internal::CaptureStderr();
    e->compute(9, read.data(), 13, hap.data(), true);
    traces[o] = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(traces[0], traces[1]);
  // Without this, two engines that print nothing would pass as equal.
  EXPECT_FALSE(traces[0].empty());
}

TEST(ScalarEngines, SinglePrecisionUnderflowGivesMinusInfinity) {
  // 40 confident mismatches: about 10^-260, below single precision only.
  const int R = 40;
  Quals q;
  for (int i = 0; i < R; ++i) {
    q.base.push_back(60);
    q.ins.push_back(60);
    q.del.push_back(60);
    q.gcp.push_back(40);
  }
  const std::string read(R, 'A'), hap(R, 'C');
  // The sum of all paths becomes zero in float, and log10 of zero is minus infinity. Double still
  // holds the value, so drh stays finite.
  EXPECT_EQ(fresh("frh", read, hap, q), -INFINITY);
  EXPECT_EQ(fresh("fhr", read, hap, q), -INFINITY);
  EXPECT_TRUE(std::isfinite(fresh("drh", read, hap, q)));
}

TEST(ScalarEngines, MatricesTooLargeToHoldAreAClearError) {
  EngineRH<float> e;
  try {
    // Both lengths fit an int, but a matrix would need about 4e18 elements. std::bad_alloc is no
    // runtime_error, so a plain allocation failure would escape the catch below and fail the test.
    e.initialize(2000000000, 2000000000, 0);
    FAIL() << "no error";
  } catch (const std::runtime_error& ex) {
    EXPECT_EQ(std::string(ex.what()).rfind("PairHMM:", 0), 0u) << ex.what();
  }
}

// The build's entries, evaluated again at run time.
template <typename T>
void expectQualTablesOfRunTime() {
  SCOPED_TRACE(sizeof(T) == sizeof(double) ? "double" : "float");
  int differing = 0;
  const T* errorProb = qualToErrorProb<T>();
  for (int q = 0; q < kQualTableSize; ++q) {
    const T v = qualErrorProbEntry<T>(q);
    // Every difference is counted, but only the first three are printed. The increment sits behind
    // the memcmp, so equal entries do not touch it.
    if (std::memcmp(&errorProb[q], &v, sizeof v) != 0 && ++differing <= 3) ADD_FAILURE() << "error prob " << q;
  }
  const T* m = matchToMatchProb<T>();
  for (int hi = 0; hi <= kMaxMatchToMatchQual; ++hi) {
    for (int lo = 0; lo <= hi; ++lo) {
      const T v = qualMatchToMatchEntry<T>(hi, lo);
      // The table is a packed triangle with lo <= hi: row hi starts at hi * (hi + 1) / 2. For hi =
      // lo = 45 the index is 1035 + 45 = 1080.
      const T& got = m[static_cast<std::size_t>(hi) * (hi + 1) / 2 + lo];
      if (std::memcmp(&got, &v, sizeof v) != 0 && ++differing <= 3)
        ADD_FAILURE() << "match to match " << hi << "," << lo << ": " << got << ", expected " << v;
    }
  }
  EXPECT_EQ(differing, 0);
}

// Computed when the program is built: bit for bit what this library's pow
// and log1p give at run time.
TEST(QualTables, HoldTheRunTimeValues) {
  expectQualTablesOfRunTime<double>();
  expectQualTablesOfRunTime<float>();
}

TEST(QualTables, Entries) {
  EXPECT_DOUBLE_EQ(qualToErrorProb<double>()[0], 1.0);
  EXPECT_DOUBLE_EQ(qualToErrorProb<double>()[30], 0.001);
  EXPECT_FLOAT_EQ(qualToErrorProb<float>()[20], 0.01f);
  EXPECT_EQ(matchToMatchProb<double>()[0], 0.0);  // lo = hi = 0
  EXPECT_NEAR(matchToMatchProb<double>()[45 * 46 / 2 + 45], 1 - 2 * std::pow(10, -4.5), 1e-15);
  // Keeping the error of quality 100 would give 0.9 - 1e-10, well outside the tolerance, so this
  // pins the cut-off.
  EXPECT_NEAR(matchToMatchProb<double>()[100 * 101 / 2 + 10], 0.9, 1e-15);  // gap above 80
  EXPECT_NEAR(approxLog10SumLog10(-1.0, -1.0), std::log10(0.2), 1e-4);
  // The smaller term is 1e-19 of the larger, below what a double can resolve next to 1, so the
  // larger argument comes back unchanged.
  EXPECT_EQ(approxLog10SumLog10(-1.0, -20.0), -1.0);
}

}  // namespace
