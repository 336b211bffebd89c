// Full sweep of a generated 1M-record bgzipped VCF through VCFCache, against
// `bcftools view -H` over the same file; the counter "ratio" is our time over
// the peer's (below 1: faster). The second sweep reads the keys that the
// header does not define by fixed meanings, as the joint genotyper reads its
// gVCFs: on this file, whose header defines every key, its "ratio" is its
// time over the plain sweep's.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfRecordCheck.h"

namespace {

const int kRecords = 1000000;

struct Fixture {
  std::string dir, path;
  // Each contig holds its records (a third of them, 700 bases apart on
  // average: about 233 Mb).
  std::vector<std::pair<std::string, uint32_t>> contigs = {{"chr1", 250000000}, {"chr2", 240000000}, {"chr3", 240000000}};
  Fixture() {
    char tmpl[] = "/tmp/vcfbenchXXXXXX";
    dir = mkdtemp(tmpl);
    std::string plain = dir + "/in.vcf";
    path = plain + ".gz";
    FILE* f = std::fopen(plain.c_str(), "w");
    std::fprintf(f,
                 "##fileformat=VCFv4.2\n##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                 "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Frequency\">\n"
                 "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                 "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
                 "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n");
    for (const auto& c : contigs) std::fprintf(f, "##contig=<ID=%s,length=%u>\n", c.first.c_str(), c.second);
    std::fprintf(f, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n");
    std::mt19937 rng(1);
    const char* bases = "ACGT";
    for (const auto& c : contigs) {
      uint32_t pos = 0;
      for (int i = 0; i < kRecords / 3; ++i) {
        pos += 1 + rng() % 1400;
        std::fprintf(f, "%s\t%u\trs%d\t%c\t%c\t%d.5\tPASS\tDP=%u;AF=0.5\tGT:AD:DP\t0/1:%u,%u:%u\n", c.first.c_str(), pos,
                     i, bases[rng() % 4], bases[rng() % 4], static_cast<int>(rng() % 100), static_cast<unsigned>(rng() % 60),
                     static_cast<unsigned>(rng() % 30), static_cast<unsigned>(rng() % 30),
                     static_cast<unsigned>(rng() % 60));
      }
    }
    std::fclose(f);
    std::string cmd = "bgzip -f '" + plain + "' && tabix -p vcf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~Fixture() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::perror("rm");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double sweepSeconds(size_t& records, bool meanings = false) {
  std::shared_ptr<UndefinedKeys> undefined;
  if (meanings) {
    auto m = std::make_shared<std::vector<UndefinedKeys::Meaning>>();
    m->push_back({true, "MQ", "1", "Float", "\"Mapping quality\"", false});
    m->push_back({false, "MIN_DP", "1", "Integer", "\"Minimum depth\"", false});
    m->push_back({true, "AS_MQ", "A", "Float", "\"Allele-specific mapping quality\"", true});
    undefined = std::make_shared<UndefinedKeys>("VcfCacheBench", fixture().path, m);
  }
  auto t0 = std::chrono::steady_clock::now();
  VCFCache cache(fixture().path.c_str(), GenomeIndex::Param(), VCFCache::kVcfRecords, undefined);
  records = 0;
  std::vector<const VCFCache::Event*> events;
  for (const auto& c : fixture().contigs) {
    cache.setContig(c.first.c_str());
    for (uint32_t b = 0; b < c.second; b += 100000) {
      events.clear();
      cache.setWindow(b, b + 100000);
      cache.getEvents(b, b + 100000, events);
      records += events.size();
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double peerSeconds() {
  auto t0 = std::chrono::steady_clock::now();
  std::string cmd = "bcftools view -H '" + fixture().path + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Times a sweep (reading keys by meanings or not) against another run each
// iteration, the two taking turns to go first (the second finds the file
// in the page cache warmer); the counter named other holds that run's mean
// seconds.
void sweepAgainst(benchmark::State& state, bool meanings, const std::function<double()>& run, const char* other) {
  fixture();
  double ours = 0, theirs = 0;
  size_t records = 0;
  bool first = true;
  for (auto _ : state) {
    double o = 0, t = 0;
    if (first) {
      o = sweepSeconds(records, meanings);
      t = run();
    } else {
      t = run();
      o = sweepSeconds(records, meanings);
    }
    first = !first;
    ours += o;
    theirs += t;
    state.SetIterationTime(o);
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(records) * state.iterations() / ours);
  state.counters[other] = theirs / state.iterations();
  state.counters["ratio"] = ours / theirs;
}

void BM_VcfCacheSweepVsBcftools(benchmark::State& state) { sweepAgainst(state, false, peerSeconds, "bcftools_s"); }

BENCHMARK(BM_VcfCacheSweepVsBcftools)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VcfCacheSweepReadingKeysByMeaning(benchmark::State& state) {
  sweepAgainst(state, true, [] {
    size_t records = 0;
    return sweepSeconds(records);
  }, "plain_s");
}

BENCHMARK(BM_VcfCacheSweepReadingKeysByMeaning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
