// Sorting a shuffled 1M-record VCF into a bgzipped, indexed file: sortVcfFile
// on a pool of `threads` against `bcftools sort -Oz` of the same input; the
// counter "ratio" is our time over the peer's (below 1: faster).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

const int kRecords = 1000000;

// The constructor writes the shuffled input into a fresh temporary directory, which also receives
// both sorters' outputs and scratch files; the destructor removes all of it.
struct Fixture {
  std::string dir, input;
  std::vector<std::string> names = {"chr1", "chr2", "chr3", "chr4"};
  std::vector<Contig> contigs;
  Fixture() {
    char tmpl[] = "/tmp/vcfsortbenchXXXXXX";
    dir = mkdtemp(tmpl);
    input = dir + "/shuffled.vcf";
    // The loop variable is a reference, so the pointers lead into the member names, which must
    // stay unchanged while contigs is in use.
    for (const auto& n : names) contigs.push_back(Contig{n.c_str(), 0, 250000000});
    std::vector<std::string> lines;
    lines.reserve(kRecords);
    std::mt19937 rng(1);
    const char* bases = "ACGT";
    char buf[256];
    for (int i = 0; i < kRecords; ++i) {
      // Distinct positions, so that both sorters have one answer.
      unsigned pos = static_cast<unsigned>(i / 4) * 240 + 1 + static_cast<unsigned>(rng() % 200);
      // Records go to the four contigs in turn, and every four records move on by a slot of 240
      // bases with an offset of 1 to 200 inside it. Positions on a contig therefore never repeat,
      // and the largest possible one, 59999960, stays below the declared length.
      std::snprintf(buf, sizeof buf, "%s\t%u\t.\t%c\t%c\t%u\tPASS\tDP=%u\tGT\t0/1\n", names[static_cast<size_t>(i % 4)].c_str(),
                    pos, bases[rng() % 4], bases[rng() % 4], static_cast<unsigned>(rng() % 100),
                    static_cast<unsigned>(rng() % 60));
      lines.emplace_back(buf);
    }
    // The generator has a fixed seed, so repeated runs of the same build sort the same shuffled
    // order.
    std::shuffle(lines.begin(), lines.end(), rng);
    FILE* f = std::fopen(input.c_str(), "w");
    std::fprintf(f, "##fileformat=VCFv4.2\n##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n");
    for (const auto& n : names) std::fprintf(f, "##contig=<ID=%s,length=250000000>\n", n.c_str());
    std::fprintf(f, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n");
    for (const auto& l : lines) std::fputs(l.c_str(), f);
    std::fclose(f);
  }
  ~Fixture() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::perror("rm");
  }
};

// Built on first use, before the timed loop, and shared by all thread counts. It is destroyed at
// normal program exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SortVcfVsBcftools(benchmark::State& state) {
  Fixture& fx = fixture();
  int threads = static_cast<int>(state.range(0));
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      // Starting and joining the pool lie inside the measured span, as the peer's time likewise
      // includes starting its processes.
      thread_coop pool;
      pool.start(threads);
      sortVcfFile("Bench", fx.contigs, {fx.input}, fx.dir + "/ours.vcf.gz", fx.dir, nullptr, &pool);
      pool.leave();
      pool.join();
    }
    double o = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    // Indexing with tabix is part of the peer's time because our sorter delivers an indexed file
    // too. Both use the same directory for temporary files.
    std::string cmd = "bcftools sort -Oz -T '" + fx.dir + "' -o '" + fx.dir + "/peer.vcf.gz' '" + fx.input +
                      "' > /dev/null 2>&1 && tabix -f -p vcf '" + fx.dir + "/peer.vcf.gz'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    double t = seconds(t0);
    ours += o;
    theirs += t;
    // Only our time becomes the benchmark's reported time; the peer's shows up in the counters
    // alone.
    state.SetIterationTime(o);
  }
  // Compares the records without header lines, since bcftools adds header lines of its own. Each
  // iteration overwrites the outputs, so this judges the last one.
  std::string same = "cmp -s <(bgzip -dc '" + fx.dir + "/ours.vcf.gz' | grep -v '^#') <(bgzip -dc '" + fx.dir +
                     "/peer.vcf.gz' | grep -v '^#')";
  // The <( ) form is a bash feature that the plain shell behind system may lack, hence the
  // explicit bash.
  state.counters["same_records"] = std::system(("bash -c \"" + same + "\"").c_str()) == 0 ? 1 : 0;
  state.counters["bcftools_s"] = theirs / state.iterations();
  state.counters["ratio"] = ours / theirs;
}

BENCHMARK(BM_SortVcfVsBcftools)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
