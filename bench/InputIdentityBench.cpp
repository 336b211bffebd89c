// What knowing a BAM, CRAM or bgzip VCF file by the records it holds costs
// a sharded run: the header, the records at the file's ends and those at
// places spread over the genome, found through its index. The file is
// INPUT_IDENTITY_BAM (a large one: bench/input_identity.sh SYNTH_MB=...
// makes a 30x-like one), else the shipped sample.bam; a CRAM file is
// decoded against INPUT_IDENTITY_REF, else the shipped ref.fa. Its pages
// stay cached between iterations.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "algo/jobparts/HeldRecords.h"

namespace {

void BM_HeldRecords(benchmark::State& state) {
  const char* env = std::getenv("INPUT_IDENTITY_BAM");
  const std::string path = env && *env ? env : std::string(DRIVER_SOURCE_DIR) + "/data/sample.bam";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    state.SkipWithError(("cannot open " + path).c_str());
    if (fd >= 0) close(fd);
    return;
  }
  const char* ref = std::getenv("INPUT_IDENTITY_REF");
  setHeldRecordsReference(ref && *ref ? ref : std::string(DRIVER_SOURCE_DIR) + "/data/ref.fa");
  std::string error, content;
  for (auto _ : state) {
    content = heldRecordsContent(fd, path, st.st_size, &error);
    benchmark::DoNotOptimize(content);
  }
  close(fd);
  if (content.empty()) state.SkipWithError(("its records do not read: " + error).c_str());
  state.SetLabel(content);
}
BENCHMARK(BM_HeldRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
