// Prints what the program's units set up before main: the registries of
// algorithms, annotators, read filters and help topics, the tagged loggers,
// and the start-up tables and settings, one "kind key value..." line each.
// Built twice, linking the areas in two orders; both must print the same.
//
//   startup_dump                 everything but the logger construction order
//   startup_dump --logger-order  the tags of the tagged loggers as constructed

#include <cxxabi.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/annotator/Annotator.h"
#include "algo/assembler/HaplotypeAlignment.h"
#include "algo/assembler/SmithWaterman.h"
#include "algo/calling/DebugLocations.h"
#include "algo/pairhmm/ScalarEngines.h"
#include "base/BaseIndex.h"
#include "base/HelpRegistry.h"
#include "base/Logger.h"
#include "base/NumericUtils.h"
#include "readdata/bam/BamIndexHelper.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramRef.h"
#include "readdata/io/Crc32.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type.name();
}

// The builders of one ID come in registration order, which follows the link
// order; lookups depend on it only between builders of equal priority for
// an algorithm, so the lines of one ID are printed sorted.
void printAnnotators(const char* kind, const AnnotatorRegistry& registry) {
  for (auto it = registry.begin(); it != registry.end();) {
    const auto range = registry.equal_range(it->first);
    std::vector<std::string> lines;
    for (auto b = range.first; b != range.second; ++b)
      lines.push_back(std::string(kind) + " " + b->first + " " + typeName(typeid(*b->second)) + " " +
                      std::to_string(b->second->priority(nullptr)));
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) printf("%s\n", l.c_str());
    it = range.second;
  }
}

std::string allele(const Allele& a) {
  std::string text = std::to_string(a.length) + ":";
  for (int32_t i = 0; i < a.length; ++i) text += std::to_string(static_cast<unsigned char>(a.bases[i])) + ",";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--logger-order") == 0) {
    for (const Logger* l : taggedLoggers()) printf("%s\n", l->tag());
    return 0;
  }
  for (const auto& [name, builder] : algoRegistry())
    printf("algo %s %s\n", name.c_str(), builder->listed() ? "listed" : "hidden");
  printAnnotators("info", infoAnnotatorRegistry());
  printAnnotators("format", formatAnnotatorRegistry());
  for (const auto& [name, builder] : readFilterRegistry())
    printf("filter %s %s\n", name.c_str(), builder->listed() ? "listed" : "hidden");
  for (const std::string& topic : listHelpTopics(true)) printf("topic %s\n", topic.c_str());
  std::vector<std::string> loggers;
  for (const Logger* l : taggedLoggers()) loggers.push_back(std::string(l->tag()) + " " + std::to_string(l->level()));
  std::sort(loggers.begin(), loggers.end());
  for (const std::string& l : loggers) printf("logger %s\n", l.c_str());

  // Start-up tables and settings.
  printf("item MIN_FILL_SIZE %" PRIu32 "\n", readCacheMinFillSize());
  printf("item MIN_SKIP_DIST %" PRIu32 "\n", readCacheMinSkipDist());
  printf("item disable_bam_max_bin %d\n", bamMaxBinDisabled() ? 1 : 0);
  std::string aux;
  for (int c = 0; c < 128; ++c) aux += static_cast<char>('0' + bam_aux_type_class(c));
  printf("item aux_type_class %s\n", aux.c_str());
  printf("item allele_empty %s\n", allele(kEmptyAllele).c_str());
  printf("item allele_star %s\n", allele(kStarAllele).c_str());
  printf("item allele_non_ref %s\n", allele(kNonRefAllele).c_str());
  const VCFRecord record;
  const VCFRecord::Values& none = getSampleFormatValues(record, "S", "GT");
  printf("item empty_format_values %zu %s\n", none.size(),
         &none == &getSampleFormatValues(record, "T", "AD") ? "shared" : "distinct");
  printf("item pairhmm_log10_scale %.17g %.17g\n", pairHmmLog10Scale<double>(), pairHmmLog10Scale<float>());
  const SMITHWATERMAN::SWParameters& s = SMITHWATERMAN::kHaplotypeScores;
  printf("item haplotype_scores %d %d %d %d\n", s.match, s.mismatch, s.gapOpen, s.gapExtend);
  printf("item haplotype_padding %.*s\n", kHaplotypePaddingLength, kHaplotypePadding);
  std::string bases;
  for (int c = 0; c < 256; ++c) bases += static_cast<char>('0' + baseIndex(static_cast<uint8_t>(c)));
  printf("item base_index %s\n", bases.c_str());
  printf("item dbgloc %zu\n", debugLocations().locations().size());
  printf("item crc_folding %d\n", crc32_fold_supported() ? 1 : 0);
  printf("item log10_table %g %.17g %.17g\n", log10Int(0), log10Int(1), log10Int(200));
  printf("item log10_factorial %.17g %.17g %.17g\n", log10Factorial(0), log10Factorial(1), log10Factorial(200));
  printf("item jacobian %.17g %.17g\n", jacobianTable()[0], jacobianTable()[80000]);
  const CramRefSettings& cram = cramRefSettings();
  printf("item cram_ref_cache %d %d %d %d\n", cram.cacheSize, cram.lenMin, cram.totalLenMax, cram.dumpStat);
  return 0;
}
