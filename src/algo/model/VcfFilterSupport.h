#ifndef DRIVER_ALGO_MODEL_VCFFILTERSUPPORT_H
#define DRIVER_ALGO_MODEL_VCFFILTERSUPPORT_H

// What the two model filters ("DNAModelApply", "TNModelApply") share around
// their records: the command-line text of the output header, the output
// header's definitions, their arguments and the checks of their input paths.

#include <memory>
#include <string>
#include <vector>

struct AlgoContext;
struct OptionDef;
class FAHandle;
class VCFCache;
class VCFHeader;
class VCFWriter;

// The filters' options (-m/--model, -v/--vcf) and usage text.
extern const OptionDef kFilterOptions[];
extern const char kFilterUsage[];

// The filters' arguments: -m/--model (a local path must exist), -v/--vcf
// (its contigs checked against the reference) and one output path, refused
// in this order with the filters' messages.
struct FilterArguments {
  std::string modelPath, vcfPath, outputPath;
  // Every -m and -v given: each is checked, the last is used.
  std::vector<std::string> modelPaths, vcfPaths;
};
// Reads kFilterOptions; throws std::invalid_argument for a bad option, a
// missing model, VCF or output, or a VCF whose contigs do not fit.
FilterArguments parseFilterArguments(const std::string& algo, const FAHandle* reference, int argc, char** argv);


// FILTER MLrejected, INFO ML_PROB (Number 1, Float, the given description)
// and the KelmaronCommandLine entry of the algorithm, replacing older ones.
void addFilterDefinitions(VCFHeader& header, const std::string& algo, const char* probDescription,
                          const std::string& commandLine);

// The filtered output: the input's header with the filter definitions,
// written by a new writer (a partial file unless the run traverses).
void openFilterOutput(const std::string& algo, VCFCache& input, const char* probDescription,
                      const std::string& commandLine, const std::string& outputPath, bool traversal,
                      std::unique_ptr<VCFHeader>* header, std::unique_ptr<VCFWriter>* writer);

// One warning naming the contigs of the input's index that hold records
// but that the reference lacks: a traversal of the reference never reaches
// them.
void warnContigsMissingFromReference(const std::string& algo, VCFCache& cache, const FAHandle* reference);

#endif
