// Smith-Waterman fills at the sizes the callers use: read to haplotype
// (150 x 400) and haplotype to reference (400 x 420); and a batch of 32
// sorted haplotypes aligned to one reference with and without row reuse.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/HaplotypeAlignment.h"
#include "algo/assembler/SWPairwiseAlignment.h"
#include "algo/assembler/SmithWatermanStrips.h"
#include "algo/assembler/SmithWatermanVector.h"

using namespace SMITHWATERMAN;

namespace {

// Only the low two bits of each draw pick the base, since 4 divides the generator's range. With a
// fixed seed the same sequence of calls yields the same bases, so runs are comparable.
std::string randomBases(std::mt19937& rng, int n) {
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// Applies the variants one after another, so later positions are drawn from the already changed
// length. The text needs at least three bases: at two, the modulus below would be zero.
std::string mutate(std::mt19937& rng, std::string s, int variants) {
  for (int v = 0; v < variants; ++v) {
    // Picks an index from 1 to size - 2; with 400 bases that is 1 to 398, so no variant starts at
    // the first or the last base.
    const size_t at = 1 + rng() % (s.size() - 2);
    switch (rng() % 3) {
      // The drawn base may equal the one already there, so this variant can leave the text
      // unchanged.
      case 0: s[at] = "ACGT"[rng() % 4]; break;
      case 1: s.insert(at, randomBases(rng, 1 + int(rng() % 4))); break;
      // Removes one to four bases. std::string::erase stops at the end of the text, so a start at
      // index 398 of 400 removes at most two.
      default: s.erase(at, 1 + rng() % 4); break;
    }
  }
  return s;
}

// Reference length R, read length Q; the read is a mutated window of the
// reference (or the reference grown to Q for Q > R).
void alignPairs(benchmark::State& state, bool plain, int32_t strategy = SOFTCLIP,
                const SWParameters& params = kHaplotypeScores) {
  const int R = int(state.range(0)), Q = int(state.range(1));
  std::mt19937 rng(42);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int n = 0; n < 16; ++n) {
    const std::string ref = randomBases(rng, R);
    // With R = 400 and Q = 150 the window starts at 0 to 250. With Q = 420 the whole reference is
    // kept and 20 random bases follow it.
    std::string read = Q <= R ? ref.substr(rng() % (R - Q + 1), Q) : ref + randomBases(rng, Q - R);
    read = mutate(rng, read, 3);
    // Insertions and deletions have changed the length, while the loop passes Q as the read's
    // length. Cutting or padding with A makes the buffer match it.
    read.resize(Q, 'A');
    pairs.emplace_back(ref, read);
  }
  SWPairwiseAlignment aligner(plain, strategy);
  CigarArray cigar;
  SWAlignmentResult result(&cigar);
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through the 16 prepared pairs, so the timing is not tied to a single input and no
    // sequence is generated inside the loop.
    const auto& p = pairs[i++ % pairs.size()];
    result.reset();
    aligner.align(result, p.first.data(), R, p.second.data(), Q, params);
    benchmark::DoNotOptimize(result.score);
  }
  state.counters["alignments/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  // One iteration counts as R * Q cells, for example 400 * 150 = 60000, which lets different sizes
  // be compared by fill speed.
  state.counters["cells/s"] =
      benchmark::Counter(double(state.iterations()) * R * Q, benchmark::Counter::kIsRate);
}

// The LOCAL plain-matrix alignment of dangling haplotypes to the region's
// reference, with the eight-lane fill (where the processor has AVX2) and
// with the scalar one.
const SWParameters kDanglingLocalScores = {1, -4, -6, -1};
void localPairs(benchmark::State& state, bool strips) {
  // The switch outlives this benchmark, so the value it returned is put back afterwards; otherwise
  // later benchmarks in the same process would run with this one's choice.
  const bool was = stripfill::setEnabled(strips);
  alignPairs(state, true, LOCAL, kDanglingLocalScores);
  stripfill::setEnabled(was);
}
void BM_LocalStrips(benchmark::State& state) { localPairs(state, true); }
void BM_LocalScalar(benchmark::State& state) { localPairs(state, false); }
BENCHMARK(BM_LocalStrips)->Args({400, 150})->Args({400, 420})->Args({700, 300});
BENCHMARK(BM_LocalScalar)->Args({400, 150})->Args({400, 420})->Args({700, 300});

// Each row loop alone: SSE2 (the fallback where SSE4.1 is missing), SSE4.1
// and AVX2 (where the processor has them).
void vectorFillKernel(benchmark::State& state, vectorfill::FillKernel kernel) {
  // The check comes before any call to the kernel, because running instructions the processor
  // lacks would end the whole process. The benchmark is then reported as skipped.
  if (!vectorfill::fillKernelAvailable(kernel)) {
    state.SkipWithError("the processor lacks this kernel's instructions");
    return;
  }
  const int R = int(state.range(0)), Q = int(state.range(1));
  std::mt19937 rng(42);
  const std::string ref = randomBases(rng, R);
  // Unlike alignPairs, this uses one pair for the whole run, and a short read is cut from the
  // start of the reference rather than from a random place.
  std::string read = mutate(rng, Q <= R ? ref.substr(0, Q) : ref + randomBases(rng, Q - R), 3);
  read.resize(Q, 'A');
  // Allocated once for this R and Q and handed to each call, so the cost of getting this memory
  // stays out of the timed loop.
  std::vector<int32_t> area(vectorfill::areaWords(R, Q));
  CigarArray cigar;
  SWAlignmentResult result(&cigar);
  for (auto _ : state) {
    result.reset();
    vectorfill::alignInArea(area.data(), result, ref.data(), R, read.data(), Q, kHaplotypeScores, SOFTCLIP,
                            kernel);
    benchmark::DoNotOptimize(result.score);
  }
  state.counters["alignments/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cells/s"] =
      benchmark::Counter(double(state.iterations()) * R * Q, benchmark::Counter::kIsRate);
}
void BM_VectorFillSse2(benchmark::State& state) { vectorFillKernel(state, vectorfill::FillKernel::kSse2); }
void BM_VectorFillSse41(benchmark::State& state) { vectorFillKernel(state, vectorfill::FillKernel::kSse41); }
void BM_VectorFillAvx2(benchmark::State& state) { vectorFillKernel(state, vectorfill::FillKernel::kAvx2); }
BENCHMARK(BM_VectorFillSse2)->Args({400, 150})->Args({400, 420});
BENCHMARK(BM_VectorFillSse41)->Args({400, 150})->Args({400, 420});
BENCHMARK(BM_VectorFillAvx2)->Args({400, 150})->Args({400, 420});

void BM_PlainFill(benchmark::State& state) { alignPairs(state, true); }
void BM_VectorFill(benchmark::State& state) { alignPairs(state, false); }
// {reference, read}: a 150-base read against a 400-base haplotype; a
// 420-base haplotype against a 400-base reference.
BENCHMARK(BM_PlainFill)->Args({400, 150})->Args({400, 420});
BENCHMARK(BM_VectorFill)->Args({400, 150})->Args({400, 420});

// The int vectors run parallel to haps. Entry i of nextFirst and nextSuffix describes what
// haplotype i + 1 can take over from haplotype i, so the order of haps must not change once they
// are filled.
struct Batch {
  std::string ref;
  std::vector<std::string> haps;
  std::vector<int> firstRow, rowsEnd, suffixRows, nextFirst, nextSuffix;
  size_t longest = 0;
};

// Builds the haplotypes, then compares each with its successor to find their common prefix and
// suffix, from which the row bounds for reuse are derived.
Batch makeBatch() {
  std::mt19937 rng(7);
  Batch b;
  b.ref = randomBases(rng, 400);
  // The set drops duplicates, so the loop runs until 32 different haplotypes exist. It also sorts
  // them, which puts those with long common prefixes next to each other.
  std::set<std::string> unique;
  while (unique.size() < 32) unique.insert(mutate(rng, b.ref, 1 + int(rng() % 3)));
  b.haps.assign(unique.begin(), unique.end());
  for (const std::string& h : b.haps) b.longest = std::max(b.longest, h.size());
  for (size_t i = 0; i < b.haps.size(); ++i) {
    const std::string& a = b.haps[i];
    // The last haplotype has no successor to prepare for: all its rows go into rowsEnd and nothing
    // is kept back as a suffix.
    if (i + 1 == b.haps.size()) {
      b.rowsEnd.push_back(int(a.size()) + 20);
      b.suffixRows.push_back(0);
      b.nextFirst.push_back(0);
      b.nextSuffix.push_back(0);
      continue;
    }
    const std::string& c = b.haps[i + 1];
    size_t prefix = 0, suffix = 0;
    while (prefix < a.size() && prefix < c.size() && a[prefix] == c[prefix]) ++prefix;
    while (suffix < a.size() && suffix < c.size() && a[a.size() - 1 - suffix] == c[c.size() - 1 - suffix]) ++suffix;
    // Keeps prefix and suffix from overlapping in the shorter haplotype. With lengths 400 and 398,
    // prefix 120 and suffix 278, limit is 398 - 1 - 130 = 267, so s becomes 267.
    const int limit = std::max(0, int(std::min(a.size(), c.size())) - 1 - int(prefix + 10));
    const int s = std::min(int(suffix), limit);
    // In that example rowsEnd is 143 and suffixRows 277. Their sum is the length plus 20, here
    // 420, and the same holds for the last haplotype.
    b.rowsEnd.push_back(int(a.size()) + 10 - s);
    b.suffixRows.push_back(s + 10);
    b.nextFirst.push_back(int(prefix) + 10);
    b.nextSuffix.push_back(s + 10);
  }
  return b;
}

void alignBatch(benchmark::State& state, bool reuse) {
  const Batch b = makeBatch();
  uint32_t capacity = 0;
  void* block = nullptr;
  AlignmentScratchArrays arrays;
  // Sized by the longest haplotype, so one block serves the whole batch. The same longest value
  // goes into each alignment call below.
  prepareAlignmentScratch(capacity, block, int(b.ref.size()), int(b.longest), arrays);
  CigarArray cigar;
  for (auto _ : state) {
    // Each pass over the batch starts afresh with 0 and 1, the same values that are passed
    // throughout when reuse is off.
    int firstRow = 0, prevSuffixRows = 1;
    for (size_t i = 0; i < b.haps.size(); ++i) {
      // The haplotypes must be aligned in order, since a call with reuse builds on what the
      // previous one left in arrays. The two modes differ only in firstRow and prevSuffixRows.
      const bool ok = alignHapToRefWithScratch(b.ref.data(), int(b.ref.size()), b.haps[i].data(),
                                               int(b.haps[i].size()), reuse ? firstRow : 0, b.rowsEnd[i],
                                               reuse ? prevSuffixRows : 1, b.suffixRows[i], int(b.longest), cigar,
                                               arrays);
      // After a failed alignment the next haplotype falls back to 0 and 1 and takes nothing over
      // from it.
      firstRow = ok ? b.nextFirst[i] : 0;
      prevSuffixRows = ok ? b.nextSuffix[i] : 1;
    }
  }
  releaseAlignmentScratch(capacity, block);
  state.counters["haplotypes/s"] =
      benchmark::Counter(double(state.iterations()) * b.haps.size(), benchmark::Counter::kIsRate);
}

void BM_Batch32Incremental(benchmark::State& state) { alignBatch(state, true); }
void BM_Batch32FullRecompute(benchmark::State& state) { alignBatch(state, false); }
// The baseline without shared scratch arrays: each call gets only the two sequences and the cigar.
void BM_Batch32OneByOne(benchmark::State& state) {
  const Batch b = makeBatch();
  CigarArray cigar;
  for (auto _ : state)
    for (const std::string& h : b.haps) alignHapToRef(b.ref.data(), int(b.ref.size()), h.data(), int(h.size()), cigar);
  state.counters["haplotypes/s"] =
      benchmark::Counter(double(state.iterations()) * b.haps.size(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Batch32Incremental);
BENCHMARK(BM_Batch32FullRecompute);
BENCHMARK(BM_Batch32OneByOne);

}  // namespace

BENCHMARK_MAIN();
