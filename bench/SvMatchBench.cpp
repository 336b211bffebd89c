// Breakpoint comparisons of the structural-variant detector: equal-base runs
// of 2-bit packed sequences against the same run found on plain texts, and
// the k-mer matcher of a searching breakpoint against candidates.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "algo/sv/BreakpointMatch.h"
#include "algo/sv/SequenceWordPool.h"
#include "algo/sv/SvBases.h"

namespace {

std::string randomText(std::mt19937& rng, size_t n) {
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// Pairs of 300-base texts that agree over a run of `range(0)` bases.
struct Pairs {
  // Entry i of all four vectors belongs to the same pair: a and b hold the texts, pa and pb their
  // packed forms.
  std::vector<std::string> a, b;
  std::vector<std::vector<uint64_t>> pa, pb;
  explicit Pairs(int run) {
    std::mt19937 rng(5);
    sv::SequenceWordPool pool;
    for (int i = 0; i < 256; ++i) {
      std::string x = randomText(rng, 300), y = x;
      // Plants the single difference at index run, replacing A by C and anything else by A, so the
      // base is sure to change. With run = 20 the texts agree on bases 0 to 19 and a forward count
      // stops at 20.
      y[size_t(run) % y.size()] = x[size_t(run) % x.size()] == 'A' ? 'C' : 'A';
      a.push_back(x);
      b.push_back(y);
      for (auto* t : {&x, &y}) {
        sv::PointMtStruct r;
        // The pool ends with this constructor, so the packed words are copied into vectors of
        // their own, including one word past packedWords.
        sv::packSequence(r, *t, "", pool);
        (t == &x ? pa : pb).emplace_back(r.bases, r.bases + sv::packedWords(t->size()) + 1);
      }
    }
  }
};

void BM_PackedForwardCount(benchmark::State& state) {
  Pairs p(int(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sv::countForward(p.pa[i].data(), 0, p.pb[i].data(), 0, 300));
    // The mask wraps the index after 255 and works only because there are 256 pairs, a power of
    // two.
    i = (i + 1) & 255;
  }
  state.counters["comparisons/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TextForwardCount(benchmark::State& state) {
  Pairs p(int(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const std::string &x = p.a[i], &y = p.b[i];
    // The byte-by-byte counterpart of countForward, with the same limit of 300, which is also the
    // length of both texts and keeps the index in range.
    size_t n = 0;
    while (n < 300 && x[n] == y[n]) ++n;
    benchmark::DoNotOptimize(n);
    i = (i + 1) & 255;
  }
  state.counters["comparisons/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// One searching breakpoint of 150 bases against candidates that share a
// 60-base stretch of its reverse complement (k = 20).
void BM_KmerMatcher(benchmark::State& state) {
  std::mt19937 rng(9);
  sv::SequenceWordPool pool;
  sv::PointMtStruct p;
  p.side = 'L';
  p.position = 1000;
  // The two parts add up to the 150 bases used below, and the second part's 110 is repeated in
  // refLengthP. These numbers must change together.
  sv::packSequence(p, randomText(rng, 40), randomText(rng, 110), pool);
  std::vector<uint64_t> rcWords(sv::packedWords(150) + 1);
  sv::ReversedBases rc{rcWords.data(), 150, sv::reverseComplementPacked(p.bases, 150, rcWords.data())};
  std::string rcText = sv::reverseComplement(sv::wholeSequence(p));
  const unsigned k = 20;
  sv::KmerTable table;
  // Indexes all 131 k-mers of the reverse complement, offsets 130 down to 0, so a repeated k-mer
  // lists its offsets in descending order. The packed bases begin after rc.filler positions, hence
  // the shift.
  for (int o = 150 - int(k); o >= 0; --o) table[sv::kmerAt(rc.words, rc.filler + size_t(o), k)].push_back(o);
  std::vector<sv::PointMtStruct> qs(256);
  for (auto& q : qs) {
    // A start of at most 79 plus 60 bases ends by 139, inside the 150-base text.
    size_t at = rng() % 80;
    std::string text = randomText(rng, 30) + rcText.substr(at, 60) + randomText(rng, 30);
    q.side = 'L';
    q.position = 50000;
    sv::packSequence(q, text.substr(0, 30), text.substr(30), pool);
    // The shared stretch covers bases 30 to 89 of the candidate, so the 20-mer at 40 lies wholly
    // inside it. With at = 25 it equals the k-mer at offset 35 of the reverse complement.
    q.kmerOffset = 40;
    q.centreKmer = sv::kmerAt(q.bases, 40, k);
  }
  // Only q changes between calls. The query holds pointers to table and p, so both must outlive
  // the loop.
  sv::KmerMatchQuery s;
  s.table = &table;
  s.p = &p;
  s.rc = rc;
  s.contigQ = 1;
  s.sideL = true;
  s.minTotal = 40;
  s.k = k;
  s.refLengthP = 110;
  size_t i = 0;
  for (auto _ : state) {
    s.q = &qs[i];
    benchmark::DoNotOptimize(sv::matchByKmers(s));
    i = (i + 1) & 255;
  }
  state.counters["comparisons/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The same candidates judged by finding their 60-base stretch in the
// reverse-complemented text with plain string search.
void BM_KmerMatcherTextSearch(benchmark::State& state) {
  std::mt19937 rng(9);
  // The text is drawn directly rather than by reversing a breakpoint; the candidates keep the 30 +
  // 60 + 30 layout.
  std::string rcText = randomText(rng, 150);
  std::vector<std::string> qs;
  for (int i = 0; i < 256; ++i) qs.push_back(randomText(rng, 30) + rcText.substr(rng() % 80, 60) + randomText(rng, 30));
  size_t i = 0;
  for (auto _ : state) {
    // Looks up the same 20-base window that serves as the centre k-mer above. It only locates that
    // window and does not extend the match to either side.
    benchmark::DoNotOptimize(rcText.find(qs[i].substr(40, 20)));
    i = (i + 1) & 255;
  }
  state.counters["comparisons/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_PackedForwardCount)->Arg(20)->Arg(150)->Arg(299);
BENCHMARK(BM_TextForwardCount)->Arg(20)->Arg(150)->Arg(299);
BENCHMARK(BM_KmerMatcher);
BENCHMARK(BM_KmerMatcherTextSearch);

BENCHMARK_MAIN();
