// BGZF block codec throughput (one thread), and whole-file compression and
// decompression through BGZFHandle. The file benchmarks read the path in
// BGZF_BENCH_INPUT (bgzf_vs_bgzip.sh sets it) and are skipped without it.

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/coop.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/BgzfFormat.h"

namespace {

// VCF-like text: compresses about as well as real variant or SAM text.
std::string sampleText(size_t n) {
  // The fixed seed yields the same text on each run, so ratios and speeds can be compared between
  // runs.
  std::mt19937 rng(7);
  static const char* bases = "ACGT";
  std::string s;
  // The loop ends only once n is passed, so the last record can overshoot; the spare 200 bytes are
  // longer than one record and spare a reallocation.
  s.reserve(n + 200);
  long pos = 10000;
  while (s.size() < n) {
    pos += (long)(rng() % 300);
    s += "chr7\t" + std::to_string(pos) + "\t.\t";
    s += bases[rng() % 4];
    s += '\t';
    s += bases[rng() % 4];
    s += "\t" + std::to_string(rng() % 3000 / 10.0) + "\tPASS\tDP=" + std::to_string(rng() % 90) +
         ";MQ=60\tGT:AD:DP:GQ\t0/1:" + std::to_string(rng() % 40) + "," + std::to_string(rng() % 40) + ":" +
         std::to_string(rng() % 80) + ":99\n";
  }
  // Cuts the overshoot, often in the middle of a record, because the block benchmarks address the
  // text as exactly 64 full blocks.
  s.resize(n);
  return s;
}

void BM_BgzfCompressBlock(benchmark::State& state) {
  const int level = (int)state.range(0);
  std::string text = sampleText(64 * bgzf::kMaxBlockData);
  std::vector<unsigned char> out(bgzf::kMaxBlockSize);
  size_t i = 0, compressed = 0;
  for (auto _ : state) {
    // Cycles through 64 different blocks so that no single input decides the result. The last one
    // starts at 63 * kMaxBlockData and ends exactly at the end of the text.
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data()) + (i++ % 64) * bgzf::kMaxBlockData;
    int n = bgzf_compress_block(out.data(), in, bgzf::kMaxBlockData, level);
    if (n < 0) state.SkipWithError("compression failed");
    compressed += (size_t)n;
  }
  state.SetBytesProcessed((int64_t)state.iterations() * bgzf::kMaxBlockData);
  // Compressed size over input size, so smaller is better: 0.25 means that a block shrank to a
  // quarter.
  state.counters["ratio"] = (double)compressed / ((double)state.iterations() * bgzf::kMaxBlockData);
}

void BM_BgzfDecompressBlock(benchmark::State& state) {
  std::string text = sampleText(64 * bgzf::kMaxBlockData);
  std::vector<std::vector<unsigned char>> blocks(64);
  for (size_t b = 0; b < 64; ++b) {
    blocks[b].resize(bgzf::kMaxBlockSize);
    // The blocks are compressed during set-up, so the timed loop below measures decompression
    // alone.
    int n = bgzf_compress_block(blocks[b].data(),
                                reinterpret_cast<const unsigned char*>(text.data()) + b * bgzf::kMaxBlockData,
                                bgzf::kMaxBlockData, -1);
    // Trimmed to the compressed length, since the timed loop passes blk.size() as the length of
    // the input.
    blocks[b].resize((size_t)n);
  }
  std::vector<unsigned char> out(bgzf::kMaxBlockSize);
  size_t i = 0;
  for (auto _ : state) {
    const auto& blk = blocks[i++ % 64];
    // Comparing with the full block size catches a short result as well as an error code.
    if (bgzf_decompress_block(out.data(), blk.data(), (int)blk.size()) != bgzf::kMaxBlockData)
      state.SkipWithError("decompression failed");
  }
  state.SetBytesProcessed((int64_t)state.iterations() * bgzf::kMaxBlockData);
}

// Null when the variable is unset; both file benchmarks test for that before they build a path
// from it.
const char* benchInput() { return getenv("BGZF_BENCH_INPUT"); }

// Compresses the input file at level BGZF_BENCH_LEVEL (default 6) with
// range(0) pool threads (0: synchronous; -1: BGZF_BENCH_THREADS, default 8).
void BM_BgzfFileCompress(benchmark::State& state) {
  const char* input = benchInput();
  if (!input) {
    state.SkipWithError("BGZF_BENCH_INPUT not set");
    return;
  }
  std::string output = std::string(input) + ".bench.gz";
  int threads = (int)state.range(0);
  if (threads < 0) threads = getenv("BGZF_BENCH_THREADS") ? atoi(getenv("BGZF_BENCH_THREADS")) : 8;
  state.counters["threads"] = threads;
  std::vector<char> buf(1 << 20);
  int64_t bytes = 0;
  for (auto _ : state) {
    // A new pool per iteration, so starting and joining its threads is part of the measured time.
    // It is declared before the output handle and is therefore destroyed after it.
    thread_coop pool;
    if (threads > 0) pool.start(threads);
    auto in = openIOHandle(input, "r");
    BGZFHandle out;
    // The level follows the letter in the mode string: "w6" unless BGZF_BENCH_LEVEL is set.
    std::string mode = std::string("w") + (getenv("BGZF_BENCH_LEVEL") ? getenv("BGZF_BENCH_LEVEL") : "6");
    if (!in || out.openPath(output.c_str(), mode.c_str()) < 0) {
      state.SkipWithError("cannot open input or output");
      break;
    }
    // The pool is attached before the first write; with 0 threads the handle never gets one.
    if (threads > 0) out.setThreadCoop(&pool);
    int64_t n;
    while ((n = in->read(buf.data(), buf.size())) > 0) {
      out.write(buf.data(), (size_t)n);
      bytes += n;
    }
    // Closing comes before the pool is told to leave, so the threads are still there while the
    // handle finishes its output.
    if (out.close() < 0) state.SkipWithError("close failed");
    pool.leave();
    pool.join();
  }
  // Counts uncompressed bytes read from the input, not the bytes written, so the rate does not
  // depend on the ratio.
  state.SetBytesProcessed(bytes);
}

// Decompresses BGZF_BENCH_INPUT.gz (made by the script with bgzip).
void BM_BgzfFileDecompress(benchmark::State& state) {
  const char* input = benchInput();
  if (!input) {
    state.SkipWithError("BGZF_BENCH_INPUT not set");
    return;
  }
  std::string path = std::string(input) + ".gz";
  std::vector<char> buf(1 << 20);
  int64_t bytes = 0;
  for (auto _ : state) {
    BGZFHandle in;
    if (in.openPath(path.c_str(), "r") < 0) {
      state.SkipWithError("cannot open input");
      break;
    }
    int64_t n;
    while ((n = in.read(buf.data(), buf.size())) > 0) bytes += n;
    // The read loop ends both at the end of the file (0) and on an error (negative); only the
    // latter is reported.
    if (n < 0) state.SkipWithError(in.strerror());
  }
  state.SetBytesProcessed(bytes);
}

}  // namespace

BENCHMARK(BM_BgzfCompressBlock)->Arg(1)->Arg(-1)->Arg(9);
BENCHMARK(BM_BgzfDecompressBlock);
// Wall-clock time is used because the work of pool threads does not show in the main thread's CPU
// time.
BENCHMARK(BM_BgzfFileCompress)->Arg(0)->Arg(-1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgzfFileDecompress)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
