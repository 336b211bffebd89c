// Built only into the test driver: when DRIVER_TEST_DNAMODEL_ROWS names a
// file, every feature row that "DNAModelApply" scores is written there, one
// line per row:
//
//   <contig> <1-based position> <SNP|INDEL> <value>...   (tab-separated, %.17g)
//
// Engines run on several threads, so lines come in no fixed order.

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "algo/model/DNAModelApply.h"

namespace {

std::mutex dumpMutex;
FILE* dumpFile = nullptr;

void dumpRows(const char* contig, const char* type, const std::vector<double>& rows,
              const std::vector<uint32_t>& positions) {
  if (positions.empty()) return;
  const size_t width = rows.size() / positions.size();
  for (size_t i = 0; i < positions.size(); ++i) {
    std::fprintf(dumpFile, "%s\t%u\t%s", contig, positions[i] + 1, type);
    for (size_t c = 0; c < width; ++c) std::fprintf(dumpFile, "\t%.17g", rows[i * width + c]);
    std::fputc('\n', dumpFile);
  }
}

void dump(const DNAModelApply::StepRows& step) {
  std::lock_guard<std::mutex> lock(dumpMutex);
  dumpRows(step.contig, "SNP", *step.snp, *step.snpPositions);
  dumpRows(step.contig, "INDEL", *step.indel, *step.indelPositions);
  std::fflush(dumpFile);
}

struct InstallDump {
  InstallDump() {
    const char* path = std::getenv("DRIVER_TEST_DNAMODEL_ROWS");
    if (!path || !*path) return;
    dumpFile = std::fopen(path, "w");
    if (dumpFile) DNAModelApply::setRowHook(dump);
  }
} installDump;

}  // namespace
