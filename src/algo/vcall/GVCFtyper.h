#ifndef DRIVER_ALGO_VCALL_GVCFTYPER_H
#define DRIVER_ALGO_VCALL_GVCFTYPER_H

// GVCFtyper: joint genotyping of per-sample gVCF files into one
// multi-sample VCF. It reads no sequencing reads, only the reference and the
// input gVCFs:
//
//   driver -r ref.fa --algo GVCFtyper -v s1.g.vcf.gz -v s2.g.vcf.gz out.vcf.gz
//   driver -r ref.fa --algo GVCFtyper out.vcf.gz s1.g.vcf.gz s2.g.vcf.gz
//   ls *.g.vcf.gz | driver -r ref.fa --algo GVCFtyper out.vcf.gz -
//
// init() opens every input (in batches on the task pool), checks that each
// is a gVCF of the run's reference, and merges their headers into the output
// header: meta lines and definitions of all inputs, the samples of each
// input after those of the inputs before it. It records where each input's
// samples land in the output and each output sample's ploidy (from the
// first genotype of its input). The engines (GVCFtyperEngine.h) then
// genotype every site of the inputs for all samples together.
//
// Thread-safety: everything is filled by the constructor and init() on one
// thread; engines only read it afterwards.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/calling/VariantCallAlgo.h"
#include "readdata/reference/Contig.h"
#include "readdata/vcf/GenomeIndex.h"

class VCFCache;
class VCFHeader;

class GVCFtyper final : public VariantCallAlgo {
 public:
  class Engine;

  struct Param {
    int32_t max_alt_alleles = 100;  // 0 keeps all
    // Shortest shared aligned haplotype for merging two breakend alleles.
    int32_t minBndOverlap = 20;
    bool uniquify_samples = false;
  };

  // Above this many inputs the .tbi indexes keep their bins out of memory
  // and the preparation reports its progress.
  static constexpr size_t kManyInputs = 100;

  // Parses the segment (argv[0] is the name). Option errors are
  // std::invalid_argument "NAME: ...". In help mode prints the usage only;
  // with --merge merges the partial files at once.
  GVCFtyper(AlgoContext* ctx, int argc, char** argv);
  ~GVCFtyper() override;

  void init() override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;
  void report(JobLog& log) override;

  // Opens the inputs and merges their headers (see above). Errors opening or
  // checking an input are printed as "NAME: message" and end in
  // std::runtime_error "NAME: Failed to open some input vcf files";
  // repeated sample names (without uniquify_samples) in
  // std::invalid_argument "NAME: Duplicate sample names".
  void mergeVCFHeaders();

  const Param& param() const { return param_; }

  // The option rows, in usage order.
  static const OptionDef kOptions[];
  const std::vector<std::string>& inputs() const { return inputs_; }
  const std::vector<std::vector<int32_t>>& sampleMaps() const { return sampleMaps_; }
  const std::vector<int32_t>& ploidies() const { return ploidies_; }
  const std::vector<std::unique_ptr<VCFCache>>& inputCaches() const { return inputCaches_; }

 private:
  // split_by_sample: the groups file (loadSplitConfig).
  void loadSplitConfigOption(const char* path);

  Param param_;
  std::vector<std::string> inputs_;
  bool merge_ = false;
  std::vector<std::vector<int32_t>> sampleMaps_;
  std::vector<std::unique_ptr<VCFCache>> inputCaches_;
  std::vector<int32_t> ploidies_;
};

// The reference the inputs are checked against: its path and that of its
// .fai, to name in a refusal, its contigs and their positions by name.
struct GvcfReference {
  std::string path;
  std::string index;
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> positions;
};

// Opens inputs [begin, end) (end clamped to the number of inputs): each a
// VCFCache stored in its slot of caches at once, its contigs checked against
// the reference (a refusal names the first contig that differs and the
// reference the input's header names), checked to be a gVCF, its header
// merged into header (its samples appended, their positions there stored in
// its slot of sampleMaps), ploidies grown for its samples (2 each) and set
// from its first record's genotypes. Writes only the slots of its range. std::invalid_argument with
// the input's problem; the VCFCache's own errors pass through.
void prepareGVCFInput(const std::vector<std::string>& inputs, size_t begin, size_t end,
                      const GenomeIndex::Param& indexParam, std::vector<std::unique_ptr<VCFCache>>& caches,
                      VCFHeader& header, std::vector<std::vector<int32_t>>& sampleMaps,
                      std::vector<int32_t>& ploidies, const GvcfReference& reference);

#endif
