#ifndef DRIVER_ALGO_ONCO_ONDRISK_H
#define DRIVER_ALGO_ONCO_ONDRISK_H

// "Ondrisk": somatic SNVs and indels of a tumour sample against an optional
// matched normal, and in the same run somatic structural variants, written
// to one VCF.
//
// A composite: it owns a TNhaplotyperNovo (the small-variant caller) and,
// with the structural-variant detector on, a TNsv (the evidence collector),
// and drives both through the framework's interface, small-variant side
// first in every step (PairedEngine.h).
//
// Run modes, chosen by the driver and the options:
//   traversal             both components; the small variants go to a
//                         temporary "<output>_pre.vcf.gz" (or pre_output),
//                         the evidence to the collector's own files;
//   sharded (--shard)     partial files: small variants to the output,
//                         evidence to sv_data_tmp_output/sv_mate_tmp_output;
//   merge, merge_sv_data, merge_sv_mate (no inputs): the partial files of
//                         sharded runs are merged during construction;
//   sv_solver             the final stage over merged files; components are
//                         built at finish.
// With disable_detector sv (or given) only the small-variant caller runs and
// writes the output itself.
//
// Errors of construction are std::invalid_argument texts beginning with the
// algorithm name ("Ondrisk: missing output file"); value errors read
// "Error: Ondrisk: ..." (OndriskOptions.h).
//
// Thread-safety: construction, init, finish and merge run one at a time;
// engines read the components' configuration only.

#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/onco/OndriskOptions.h"
#include "algo/sv/TNsv.h"

class TNhaplotyperNovo;

class Ondrisk : public Algo {
 public:
  // argv[0] is the algorithm's name; the rest its options and outputs.
  Ondrisk(AlgoContext* ctx, int argc, char** argv);
  ~Ondrisk() override;

  void init() override;
  // Finishes the components (the small-variant caller completes its VCF,
  // the collector sorts its evidence) and releases them; then, unless the
  // run is sharded, calls the structural variants and writes the output
  // (SvMerge.h). Temporary files go when the output is written, unless
  // keep_tmp_output; a failed run leaves none of them (OutputFiles).
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;
  // "output file size": the output's size, -1 when it cannot be opened.
  void report(JobLog& log) override;

  // The rows of the option table (the registry's listing).
  static void addOptions(OptionTable* table) { addOndriskOptions(table); }

  const OndriskSettings& settings() const { return settings_; }
  TNhaplotyperNovo* smallVariantCaller() const { return small_.get(); }
  TNsv* evidenceCollector() const { return sv_.get(); }
  const std::string& outputPath() const { return output_; }
  const std::string& smallVcfPath() const { return smallVcf_; }
  const std::string& svDataPath() const { return svData_; }
  const std::string& svMatePath() const { return svMate_; }

 private:
  void setRunMode();
  void mergePartials();
  void buildComponents();
  // A new temporary file named after the file at after and suffix (the
  // last suffixLength characters of suffix kept last): in the run's
  // temporary directory, else where Algo::tempfileNamedAfter puts it; it
  // and its index files are the run's temporaries.
  std::string makeTemporary(const std::string& after, const std::string& suffix, int suffixLength);
  void addTemporary(const std::string& path);
  // Calls the structural variants from the evidence files into a temporary
  // VCF. evidence: the collector's parameter block after its own defaults.
  void callStructuralVariants(int tumourId, const TNsv::OncoSVAlgoParam& evidence);
  // The output from the small-variant and structural-variant VCFs; then
  // the temporary files are removed or, with keep_tmp_output, kept.
  void writeOutput();

  OndriskSettings settings_;
  std::unique_ptr<TNhaplotyperNovo> small_;
  std::unique_ptr<TNsv> sv_;
  std::string output_;
  std::string smallVcf_;
  std::string svData_;
  std::string svMate_;
  std::string svVcf_;
  // The temporary files of the run that keep_tmp_output keeps.
  std::vector<std::string> temporaries_;
  // The evidence collector's output base: "<output>_sv.data".
  std::string svBase_;
};

#endif  // DRIVER_ALGO_ONCO_ONDRISK_H
