/*
 * Holds the SSE and AVX pair-HMM engines to the scalar ones bit for bit, in results and in whole
 * matrices. Each Pair ties a vector engine to its scalar counterpart; random cases go through run
 * on both, and sameMatrices compares what they leave behind. The scalar side has to be put into
 * flush-to-zero mode by hand with MxcsrScope, because the vector engines switch it on themselves
 * and the mode can change the bits. The many-reads engine is compared with the one-read AVX engine
 * in turn. The last tests replace the processor probe to check constructor errors and the default
 * engine choice.
 */
#include "algo/pairhmm/VectorEngines.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/pairhmm/CpuFeatures.h"
#include "algo/pairhmm/EngineSelect.h"

namespace {

// The flush-to-zero bit of MXCSR: a result too small for a normal number becomes zero instead of a
// subnormal.
constexpr unsigned kFtz = 0x8000;

// Sets MXCSR for a scope and restores it.
class MxcsrScope {
 public:
  // The old mode is read in the initializer, before the body overwrites the register. MXCSR
  // belongs to the thread, so scopes must end in the reverse order of their creation, as local
  // objects do.
  explicit MxcsrScope(unsigned mode) : saved_(_mm_getcsr()) { _mm_setcsr(mode); }
  ~MxcsrScope() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
};

// Both engines need the same orientation and precision, since their matrices are compared element
// by element. Lanes is the number of values of that precision in one register: 16 bytes hold 4
// floats or 2 doubles, and AVX doubles both.
template <typename Vector, typename Scalar, int Lanes, bool Avx>
struct Pair {
  using VectorEngine = Vector;
  using ScalarEngine = Scalar;
  static constexpr int kLanes = Lanes;
  static bool supported() { return Avx ? hasAvx(cpuFeatures()) : hasSse41(cpuFeatures()); }
};

using EnginePairs =
    ::testing::Types<Pair<EngineRHSSE<float>, EngineRH<float>, 4, false>,
                     Pair<EngineRHSSE<double>, EngineRH<double>, 2, false>,
                     Pair<EngineHRSSE<float>, EngineHR<float>, 4, false>,
                     Pair<EngineHRSSE<double>, EngineHR<double>, 2, false>,
                     Pair<EngineRHAVX<float>, EngineRH<float>, 8, true>,
                     Pair<EngineRHAVX<double>, EngineRH<double>, 4, true>,
                     Pair<EngineHRAVX<float>, EngineHR<float>, 8, true>,
                     Pair<EngineHRAVX<double>, EngineHR<double>, 4, true>>;

template <typename P>
class VectorEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, and with it the engine constructor,
    // which throws on such a processor.
    if (!P::supported()) GTEST_SKIP() << "processor lacks the instruction set";
  }
};
TYPED_TEST_SUITE(VectorEngineTest, EnginePairs);

// One read with its qualities, and the haplotypes in the order in which a single engine computes
// them.
struct Case {
  std::string read;
  std::vector<std::string> haps;
  std::vector<uint8_t> base, ins, del, gcp;
};

// A length near a multiple of the lane count: k*L - 1, k*L or k*L + 1.
int nearMultiple(std::mt19937& rng, int lanes, int maxLen) {
  // With 8 lanes and maxLen 40, k runs from 0 to 5 and len from -1 to 41. The clamp below brings
  // that to 1 to 40, so neither an empty sequence nor one over the limit comes out.
  const int k = rng() % (maxLen / lanes + 1);
  const int len = k * lanes + static_cast<int>(rng() % 3) - 1;
  return std::max(1, std::min(len, maxLen));
}

std::string randomBytes(std::mt19937& rng, int n) {
  static const char kAlphabet[] = {'A', 'C', 'G', 'T', 'N', 'n', 'a', '\x80', '\xC1', '\xFF'};
  std::string s;
  // Seven draws in ten take one of the four plain bases, so that matches stay common. The rest
  // pick from the whole array, including lower case and bytes with the top bit set, which are
  // negative where char is signed.
  for (int i = 0; i < n; ++i) s += kAlphabet[rng() % 10 < 7 ? rng() % 4 : rng() % sizeof kAlphabet];
  return s;
}

Case randomCase(std::mt19937& rng, int lanes) {
  // One case in 40 allows lengths up to 300, so long rows are met without slowing down the bulk of
  // the cases.
  const int maxLen = rng() % 40 == 0 ? 300 : 40;
  Case c;
  c.read = randomBytes(rng, nearMultiple(rng, lanes, maxLen));
  std::string hap = randomBytes(rng, nearMultiple(rng, lanes, maxLen));
  for (int h = 0; h < 3; ++h) {
    c.haps.push_back(hap);
    // The next haplotype differs in one base, so prefix and suffix are reused.
    hap[rng() % hap.size()] = "ACGTN"[rng() % 5];
  }
  for (std::size_t i = 0; i < c.read.size(); ++i) {
    // Covers 0 to 127. Quality 0 is an error probability of 1, so the cases include the clamped
    // match transition and emissions of zero.
    c.base.push_back(rng() % 128);
    c.ins.push_back(rng() % 128);
    c.del.push_back(rng() % 128);
    c.gcp.push_back(rng() % 128);
  }
  return c;
}

template <typename E>
std::vector<double> run(E& engine, const Case& c, int maxRead, int maxHap) {
  // One initialize serves all haplotypes, so the second and later ones go through the reuse of
  // prefix and suffix. Calling run again on the same engine starts over with new capacities.
  engine.initialize(maxRead, maxHap, 0);
  const int R = c.read.size();
  for (int i = 0; i < R; ++i) engine.setQualities(R, i, c.base[i], c.ins[i], c.del[i], c.gcp[i]);
  std::vector<double> out;
  for (const auto& h : c.haps) out.push_back(engine.compute(R, c.read.data(), h.size(), h.data(), false));
  return out;
}

// Compares the first elements entries of all six matrices as raw bytes, so 0 and -0 differ while
// equal NaN patterns agree. Both sides need the same stride, because an index must mean the same
// cell in each.
template <typename T>
bool sameMatrices(const PairHMMMatrices<T>& a, const PairHMMMatrices<T>& b, std::size_t elements) {
  const T* pa[] = {a.fM, a.fX, a.fY, a.bM, a.bX, a.bY};
  const T* pb[] = {b.fM, b.fX, b.fY, b.bM, b.bX, b.bY};
  for (int t = 0; t < 6; ++t) {
    if (std::memcmp(pa[t], pb[t], elements * sizeof(T)) != 0) {
      // A second pass, made only after a mismatch, finds the first differing element and names its
      // row and column. Later matrices are not looked at.
      for (std::size_t e = 0; e < elements; ++e) {
        if (std::memcmp(pa[t] + e, pb[t] + e, sizeof(T)) != 0) {
          ADD_FAILURE() << "matrix " << t << " element " << e << " (row " << e / a.stride << ", column "
                        << e % a.stride << "): " << pa[t][e] << " vs " << pb[t][e];
          break;
        }
      }
      return false;
    }
  }
  return true;
}

// Every matrix element and every result equals the scalar engine's bit for
// bit, with both engines in flush-to-zero mode.
TYPED_TEST(VectorEngineTest, BitIdenticalToScalarEngineOnRandomCases) {
  using V = typename TypeParam::VectorEngine;
  using S = typename TypeParam::ScalarEngine;
  std::mt19937 rng(1234 + TypeParam::kLanes);
  // Adds one bit to the current mode, which leaves rounding and exception masks as the thread has
  // them.
  const unsigned mode = _mm_getcsr() | kFtz;
  for (int n = 0; n < 10000; ++n) {
    const Case c = randomCase(rng, TypeParam::kLanes);
    std::size_t maxHap = 0;
    for (const auto& h : c.haps) maxHap = std::max(maxHap, h.size());
    // Up to two spare positions in each direction vary the stride, so that code which mistakes the
    // length for the stride is caught.
    const int maxRead = c.read.size() + rng() % 3, maxHapLen = maxHap + rng() % 3;
    V vec;  // fresh engines: memory outside the cells computed is zero in both
    S scalar;
    // Runs in the thread's ordinary mode on purpose: the vector engine has to switch to
    // flush-to-zero by itself to get the same bits.
    const std::vector<double> v = run(vec, c, maxRead, maxHapLen);
    std::vector<double> s;
    {
      MxcsrScope ftz(mode);
      s = run(scalar, c, maxRead, maxHapLen);
    }
    ASSERT_EQ(std::memcmp(v.data(), s.data(), v.size() * sizeof(double)), 0)
        << "case " << n << ": " << v[0] << " vs " << s[0];
    // The extra row and column are the borders. The product is the same for either orientation, so
    // one count fits both kinds of engine.
    const std::size_t elements = (std::size_t(maxRead) + 1) * (std::size_t(maxHapLen) + 1);
    ASSERT_TRUE(sameMatrices(vec.matrices(), scalar.matrices(), elements)) << "case " << n;
  }
}

// Rows of fewer, equal and more cells than the lanes: first haplotypes split
// at (H + 1) / 2, so the forward rows have that many cells.
TYPED_TEST(VectorEngineTest, ShortAndLeftOverRowsMatchScalar) {
  using V = typename TypeParam::VectorEngine;
  using S = typename TypeParam::ScalarEngine;
  const int L = TypeParam::kLanes;
  std::mt19937 rng(99);
  for (int cells : {1, L - 1, L, L + 1, 2 * L, 2 * L + 1}) {
    if (cells < 1) continue;
    // Both lengths give the wanted number of forward cells: for 5 cells, (9 + 1) / 2 and (10 + 1)
    // / 2 are both 5 in integer division. The backward part then has 4 or 5.
    for (int H : {2 * cells - 1, 2 * cells}) {
      for (int R : {1, L - 1, L, L + 1, 2 * L + 1}) {
        if (R < 1) continue;
        SCOPED_TRACE("cells " + std::to_string(cells) + " H " + std::to_string(H) + " R " + std::to_string(R));
        Case c = randomCase(rng, L);
        c.read = randomBytes(rng, R);
        // The read was replaced, so the qualities must be brought to its length: surplus random
        // values are cut and missing ones filled with fixed values.
        c.base.resize(R, 30);
        c.ins.resize(R, 45);
        c.del.resize(R, 45);
        c.gcp.resize(R, 10);
        c.haps = {randomBytes(rng, H)};
        V vec;
        S scalar;
        const std::vector<double> v = run(vec, c, R, H);
        // Created after the vector run, so that only the scalar engine depends on it.
        MxcsrScope ftz(_mm_getcsr() | kFtz);
        const std::vector<double> s = run(scalar, c, R, H);
        EXPECT_EQ(std::memcmp(v.data(), s.data(), sizeof(double)), 0);
        EXPECT_TRUE(sameMatrices(vec.matrices(), scalar.matrices(), std::size_t(R + 1) * (H + 1)));
      }
    }
  }
}

TYPED_TEST(VectorEngineTest, SameHaplotypeTwiceComputesNothing) {
  typename TypeParam::VectorEngine vec;
  Case c;
  c.read = "ACGTACGTACGTACGTACGTAC";
  c.haps = {"TTACGTACGTACGTACGTACGTACGG", "TTACGTACGTACGTACGTACGTACGG"};
  c.base.assign(c.read.size(), 30);
  c.ins.assign(c.read.size(), 45);
  c.del.assign(c.read.size(), 45);
  c.gcp.assign(c.read.size(), 10);
  vec.initialize(c.read.size(), c.haps[0].size(), 0);
  const int R = c.read.size();
  for (int i = 0; i < R; ++i) vec.setQualities(R, i, 30, 45, 45, 10);
  const double first = vec.compute(R, c.read.data(), c.haps[0].size(), c.haps[0].data(), false);
  // The count is taken between the two calls, which is why this test drives the engine itself
  // instead of using run.
  const uint64_t cells = vec.cellsComputed();
  const double second = vec.compute(R, c.read.data(), c.haps[1].size(), c.haps[1].data(), false);
  EXPECT_EQ(vec.cellsComputed(), cells);
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
}

// Flush-to-zero holds while the engine computes and the thread's own mode
// comes back afterwards: later work of the thread sees subnormals again.
TYPED_TEST(VectorEngineTest, FlushToZeroOnlyWhileComputing) {
  using V = typename TypeParam::VectorEngine;
  using S = typename TypeParam::ScalarEngine;
  constexpr unsigned kControl = ~0x3Fu;  // MXCSR without the sticky status flags
  const unsigned before = _mm_getcsr();
  // If the thread already flushed subnormals, both scalar runs below would agree and the later
  // checks could not show that the engine restores the mode.
  ASSERT_EQ(before & kFtz, 0u);
  V vec;
  EXPECT_EQ(_mm_getcsr() & kControl, before & kControl);  // construction leaves the mode alone

  // Confident mismatches: the longest read whose exact values still reach
  // the subnormal range somewhere on the way.
  Case c;
  double withSubnormals = 0, flushed = 0;
  for (int R = 2; R <= 120; ++R) {
    c.read = std::string(R, 'A');
    c.haps = {std::string(R, 'C')};
    c.base.assign(R, 127);
    c.ins.assign(R, 127);
    c.del.assign(R, 127);
    c.gcp.assign(R, 127);
    S plain;
    // Runs before the scope below exists. That scope ends with each iteration, so this run sees
    // subnormals again at the next length.
    withSubnormals = run(plain, c, R, R)[0];
    MxcsrScope ftz(before | kFtz);
    // Reuses the same engine and relies on the initialize inside run to discard the first result;
    // a value kept from it would hide any difference.
    flushed = run(plain, c, R, R)[0];
    // Stops at the first length where the two modes differ in some bit, leaving c and flushed set
    // for that length.
    if (std::memcmp(&withSubnormals, &flushed, sizeof flushed) != 0) break;
  }
  ASSERT_NE(withSubnormals, flushed) << "no case reaches subnormal values";
  const int R = c.read.size();
  // The thread is back in its own mode here, so agreement with flushed shows that the engine set
  // the mode for its computation.
  const double v = run(vec, c, R, R)[0];
  EXPECT_EQ(std::memcmp(&v, &flushed, sizeof v), 0) << v << " vs " << flushed;
  EXPECT_EQ(_mm_getcsr() & kControl, before & kControl);
  // The product is 1e-40, below the smallest normal float of about 1.2e-38, so it is positive only
  // while subnormals are kept. volatile makes the multiplication happen at run time.
  volatile float tiny = 1e-38f;
  EXPECT_GT(tiny * 0.01f, 0.0f);
}

// ---- The many-reads engine --------------------------------------------------

// Haplotypes of one batch that share prefixes and suffixes in every way the
// reuse meets: copies, one-base changes, prefixes and suffixes of each other,
// indels near either end; in the callers' sorted order.
std::vector<std::string> laneHaplotypes(std::mt19937& rng, int maxLen) {
  std::vector<std::string> haps{randomBytes(rng, 1 + static_cast<int>(rng() % maxLen))};
  const int n = 1 + static_cast<int>(rng() % 9);
  while (static_cast<int>(haps.size()) < n) {
    std::string h = haps[rng() % haps.size()];
    // Needs a non-empty h. The edits below keep this true: both cuts leave at least one base, and
    // erase is skipped for a single base.
    const std::size_t at = rng() % h.size();
    switch (rng() % 6) {
      case 0:
        break;  // a copy
      case 1:
        h[at] = "ACGTN"[rng() % 5];
        break;
      case 2:
        if (h.size() > 1) h = h.substr(0, at + 1);
        break;
      case 3:
        if (h.size() > 1) h = h.substr(at);
        break;
      case 4:
        h.insert(at, randomBytes(rng, 1 + static_cast<int>(rng() % 4)));
        break;
      default:
        if (h.size() > 1) h.erase(at, 1);
    }
    haps.push_back(h);
  }
  std::sort(haps.begin(), haps.end());
  return haps;
}

// Every lane's value equals the one-read AVX engine's bit for bit, for any
// number of lanes in use, reads of different lengths, and batches that
// follow each other on one engine.
TEST(EngineHRLanes, EachLaneEqualsTheOneReadEngine) {
  if (!hasAvx(cpuFeatures())) GTEST_SKIP() << "processor lacks the instruction set";
  std::mt19937 rng(4321);
  // One engine serves all 600 batches, so values left over from a longer or fuller batch would
  // show up as a wrong result in a later one.
  EngineHRLanes lanes;
  for (int n = 0; n < 600; ++n) {
    const int maxLen = rng() % 20 == 0 ? 260 : 50;
    const std::vector<std::string> haps = laneHaplotypes(rng, maxLen);
    const int reads = 1 + static_cast<int>(rng() % kPairHMMLanes);
    std::vector<Case> cs;
    std::size_t maxRead = 0, maxHap = 0;
    for (int q = 0; q < reads; ++q) {
      Case c = randomCase(rng, kPairHMMLanes);
      // Gives each lane its own length, so short reads end while others in the same batch
      // continue.
      c.read = randomBytes(rng, 1 + static_cast<int>(rng() % maxLen));
      c.base.resize(c.read.size(), 30);
      c.ins.resize(c.read.size(), 45);
      c.del.resize(c.read.size(), 45);
      c.gcp.resize(c.read.size(), 10);
      c.haps = haps;
      maxRead = std::max(maxRead, c.read.size());
      cs.push_back(c);
    }
    // Measured from the finished list, because insertions can make a haplotype longer than maxLen.
    for (const auto& h : haps) maxHap = std::max(maxHap, h.size());
    const int maxReadLen = maxRead + rng() % 3, maxHapLen = maxHap + rng() % 3;
    lanes.initialize(maxReadLen, maxHapLen, 0);
    std::vector<int32_t> lens;
    std::vector<const char*> bases;
    for (int q = 0; q < reads; ++q) {
      const Case& c = cs[q];
      const int R = c.read.size();
      // Chooses the lane that the following setQualities calls fill, so it must come first for
      // every read.
      lanes.selectLane(q);
      for (int i = 0; i < R; ++i) lanes.setQualities(R, i, c.base[i], c.ins[i], c.del[i], c.gcp[i]);
      lens.push_back(R);
      // Points into cs, which is complete by now. Growing it later could move the strings and
      // leave these pointers dangling.
      bases.push_back(c.read.data());
    }
    std::vector<std::vector<double>> got(reads);
    for (const auto& h : haps) {
      // Has room for every lane, though only the first reads entries are looked at afterwards.
      double out[kPairHMMLanes];
      lanes.computeLanes(reads, lens.data(), bases.data(), h.size(), h.data(), out);
      for (int q = 0; q < reads; ++q) got[q].push_back(out[q]);
    }
    for (int q = 0; q < reads; ++q) {
      EngineHRAVX<float> one;
      // The same haplotypes in the same order and the same capacities, so both engines meet the
      // same chances for reuse and can be compared bit for bit.
      const std::vector<double> want = run(one, cs[q], maxReadLen, maxHapLen);
      ASSERT_EQ(std::memcmp(got[q].data(), want.data(), want.size() * sizeof(double)), 0)
          << "case " << n << " lane " << q << " of " << reads << ": " << got[q][0] << " vs " << want[0];
    }
  }
}

// The AVX engine lends the many-reads engine in single precision only.
TEST(EngineHRLanes, LentBySinglePrecisionAvxEngine) {
  if (!hasAvx(cpuFeatures())) GTEST_SKIP() << "processor lacks the instruction set";
  EngineHRAVX<float> f;
  EngineHRAVX<double> d;
  ASSERT_NE(f.lanes(), nullptr);
  // Repeated calls hand out the same engine, so a caller may ask again without losing what it has
  // set up.
  EXPECT_EQ(f.lanes(), f.lanes());
  EXPECT_STREQ(f.lanes()->name(), "fhravx");
  EXPECT_EQ(d.lanes(), nullptr);
}

// ---- Processor checks and the default choice -------------------------------

CpuFeatures noFeatures() { return CpuFeatures{}; }
// The CPUID bits promise AVX, but the XCR0 value 0x3 lacks bit 0x4: the operating system does not
// save the AVX registers, so AVX must count as absent.
CpuFeatures avxWithoutOsSupport() { return CpuFeatures{13, kCpuidSse41 | kCpuidAvx | kCpuidOsxsave, 0x3}; }

class ProbeScope {
 public:
  // setCpuProbe returns the probe it replaces. Putting that back in the destructor lets later
  // tests see the real processor again, even if the scope is left by an exception.
  explicit ProbeScope(CpuProbe probe) : saved_(setCpuProbe(probe)) {}
  ~ProbeScope() { setCpuProbe(saved_); }

 private:
  CpuProbe saved_;
};

void expectThrowMessage(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const std::runtime_error& e) {
    // The whole message has to match, not a part of it. An exception of another type is not caught
    // here.
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(VectorEngineChecks, ConstructorsThrowWithoutTheInstructionSet) {
  {
    ProbeScope probe(&noFeatures);
    expectThrowMessage([] { EngineRHSSE<float> e; }, "SSE4.1 instructions are not supported");
    expectThrowMessage([] { EngineHRSSE<double> e; }, "SSE4.1 instructions are not supported");
    expectThrowMessage([] { EngineHRAVX<float> e; }, "AVX instructions are not supported");
    // A request by name fails with the same error as the constructor and does not fall back to
    // another engine.
    expectThrowMessage([] { makePairHMMEngine("drhavx"); }, "AVX instructions are not supported");
  }
  {
    ProbeScope probe(&avxWithoutOsSupport);
    expectThrowMessage([] { EngineRHAVX<double> e; }, "AVX instructions are not supported");
    // Missing AVX support does not disable the SSE engines, whose registers need no extra saving
    // by the system.
    EXPECT_NE(makePairHMMEngine("fhrsse"), nullptr);
  }
}

TEST(VectorEngineChecks, DefaultChoiceIsAFunctionOfCpuidAndXgetbv) {
  struct Row {
    CpuFeatures f;
    const char* expected;
  };
  const uint32_t all = kCpuidSse41 | kCpuidAvx | kCpuidOsxsave;
  // AVX needs leaf 1, the AVX and OSXSAVE bits, and both 0x2 (SSE state) and 0x4 (AVX state) in
  // the last value. So 0x6 is enough, while 0x3 and 0x5 each lack one and fall back to SSE4.1.
  const Row rows[] = {
      {{0, all, 0x7}, "frh"},                                  // no leaf 1
      {{1, 0, 0}, "frh"},                                      // nothing
      {{1, kCpuidSse41, 0}, "frhsse"},                         // SSE4.1 only
      {{1, all, 0x7}, "fhravx"},                               // everything
      {{1, all, 0x3}, "frhsse"},                               // AVX state not saved
      {{1, all, 0x5}, "frhsse"},                               // SSE state not saved
      {{1, kCpuidAvx | kCpuidOsxsave, 0x6}, "fhravx"},         // AVX without SSE4.1 bit
      {{1, kCpuidSse41 | kCpuidAvx, 0x7}, "frhsse"},           // no OSXSAVE
      {{1, kCpuidSse41 | kCpuidOsxsave, 0x7}, "frhsse"},       // no AVX
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expected);
    // The features are passed in, so all rows are checked whatever processor runs the test.
    EXPECT_STREQ(defaultPairHMMEngineName(r.f), r.expected);
  }
}

TEST(VectorEngineChecks, DefaultChoiceAgreesWithProcCpuinfo) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  bool avx = false, sse41 = false;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::string w;
    while (words >> w) {
      // Compares whole words, so "avx2" alone does not count as "avx".
      avx |= w == "avx";
      sse41 |= w == "sse4_1";
    }
    // Reads the flags of the first processor listed and stops there.
    break;
  }
  // AVX is asked first, since a processor that has it usually reports SSE4.1 too.
  const char* expected = avx ? "fhravx" : sse41 ? "frhsse" : "frh";
  EXPECT_STREQ(defaultPairHMMEngineName(cpuFeatures()), expected);
}

}  // namespace
