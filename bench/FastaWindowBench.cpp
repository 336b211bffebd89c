// Reference windows: bases/s of FAHandle::getSequence over a 20 Mb contig in
// lines of 60 bases, as the callers and metrics ask for them: adjacent
// windows of a step's length read on without seeking, and windows of an
// active region's length at places scattered over the contig. Every window
// is checked against the index's line layout while its bases are copied.

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "readdata/reference/FAHandle.h"

namespace {

constexpr uint32_t kLength = 20000000;
constexpr uint32_t kLineBases = 60;

// A FASTA file of one contig and its .fai, in $TMPDIR; removed at exit.
class Reference {
 public:
  Reference() {
    const char* tmp = getenv("TMPDIR");
    char pattern[4096];
    snprintf(pattern, sizeof pattern, "%s/fasta-bench.XXXXXX", tmp ? tmp : "/tmp");
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/ref.fa";
    std::mt19937 rng(3);
    std::string text = ">c1 benchmark contig\n";
    const size_t offset = text.size();
    std::string line(kLineBases, 'A');
    for (uint32_t done = 0; done < kLength; done += kLineBases) {
      for (char& c : line) c = "ACGTacgtN"[rng() % 9];
      text.append(line, 0, std::min(kLineBases, kLength - done)).push_back('\n');
    }
    FILE* f = fopen(path_.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    f = fopen((path_ + ".fai").c_str(), "w");
    fprintf(f, "c1\t%u\t%zu\t%u\t%u\n", kLength, offset, kLineBases, kLineBases + 1);
    fclose(f);
  }
  ~Reference() {
    unlink((path_ + ".fai").c_str());
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

const Reference& reference() {
  static const Reference* r = new Reference;
  return *r;
}

void BM_AdjacentWindows(benchmark::State& state) {
  FAHandle fa(reference().path().c_str());
  const uint32_t step = static_cast<uint32_t>(state.range(0));
  std::vector<char> out(step);
  uint32_t at = 0;
  int64_t bases = 0;
  for (auto _ : state) {
    if (at + step > kLength) at = 0;
    bases += fa.getSequence("c1", at, at + step, out.data());
    at += step;
  }
  state.counters["bases/s"] = benchmark::Counter(static_cast<double>(bases), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AdjacentWindows)->Arg(1000)->Arg(10000);

void BM_ScatteredWindows(benchmark::State& state) {
  FAHandle fa(reference().path().c_str());
  const uint32_t length = static_cast<uint32_t>(state.range(0));
  std::mt19937 rng(9);
  std::vector<uint32_t> starts(4096);
  for (uint32_t& s : starts) s = rng() % (kLength - length);
  std::vector<char> out(length);
  size_t i = 0;
  int64_t bases = 0;
  for (auto _ : state) {
    const uint32_t s = starts[i++ % starts.size()];
    bases += fa.getSequence("c1", s, s + length, out.data());
  }
  state.counters["bases/s"] = benchmark::Counter(static_cast<double>(bases), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScatteredWindows)->Arg(300)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
