// Encoding one CRAM container of 10000 reads of data/sample.bam (one slice):
// record encoding against the reference, codec choice and block compression
// at level 5, reported as records per second.

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "readdata/bam/BAMImpl.h"
#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramEncode.h"
#include "readdata/cram/CramIo.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/SamHeaderDict.h"
#include "readdata/reference/FAHandle.h"

namespace {

void BM_CramEncodeContainer(benchmark::State& state) {
  const std::string data = std::string(DRIVER_SOURCE_DIR) + "/data/";
  BAMImpl in(data + "sample.bam");
  if (in.open("r") < 0 || in.readHeader() < 0) {
    state.SkipWithError("cannot read data/sample.bam");
    return;
  }
  std::vector<bam1_t*> reads;
  for (;;) {
    bam1_t* b = bam_init1();
    // The size test comes first, so no record is read beyond the 10000th. The record just
    // allocated is not in the vector yet and has to be freed here.
    if (reads.size() == 10000 || in.bam_read1(b) <= 0) {
      bam_destroy1(b);
      break;
    }
    reads.push_back(b);
  }
  FAHandle fasta((data + "ref.fa").c_str());
  // Output goes to /dev/null, which keeps disk speed out of the result; the 5 in the mode is the
  // compression level.
  cram_fd* fd = cram_open("/dev/null", "wb5");
  fd->refs = CramRef::instance(&fasta);
  cram_set_option(fd, CRAM_OPT_VERSION, state.range(0) == 3 ? "3.0" : "2.1");
  sam_header_dict* h = cram_header_from_bam(in.header());
  cram_set_header(fd, h);
  for (auto _ : state) {
    state.PauseTiming();
    // Filling the container is not timed. The same records are added again in each iteration, so
    // they stay allocated until the end.
    for (bam1_t* b : reads) cram_container_add_record(fd, b);
    cram_container* c = fd->ctr;
    // Detaches the filled container from fd: this loop now owns and frees it, and the next
    // iteration starts with none.
    fd->ctr = nullptr;
    cram_container_close_slice(fd, c);
    state.ResumeTiming();
    if (cram_encode_container(fd, c) < 0) {
      state.SkipWithError("encoding failed");
      break;
    }
    state.PauseTiming();
    cram_free_container(c);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reads.size()));
  // The file is closed before the reference it uses is released, and fasta outlives both.
  cram_close(fd);
  CramRef::release(&fasta);
  for (bam1_t* b : reads) bam_destroy1(b);
}
BENCHMARK(BM_CramEncodeContainer)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
