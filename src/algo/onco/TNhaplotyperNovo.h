#ifndef DRIVER_ALGO_ONCO_TNHAPLOTYPERNOVO_H
#define DRIVER_ALGO_ONCO_TNHAPLOTYPERNOVO_H

// TNhaplotyperNovo: the small-variant half of "Ondrisk", built by the
// Ondrisk algorithm from its parsed settings (never named on the command
// line). It calls somatic SNVs and indels of a tumour sample against an
// optional matched normal by local assembly and writes one VCF: the Ondrisk
// output itself with the structural-variant detector off or in sharded runs,
// else a temporary "<output>_pre.vcf.gz" (or pre_output) that the Ondrisk
// finish joins with the structural variants.
//
// It is one of the tumour-normal assembly callers (tn/TNAssemblyCaller.h:
// samples, pair-HMM, priors, side outputs) and holds the checked inputs,
// the power table, the COSMIC and panel-of-normal readers and its header.
// Its locus stage is the locus cascade (tn/LocusCascade.h), with its
// quality-30 likelihood terms.
//
// Errors of construction and init() are std::invalid_argument texts that
// begin with the algorithm name ("Ondrisk: Missing bam input"); file errors
// are std::runtime_error.
//
// Thread-safety: construction, init(), finish() and merge() run one at a
// time (merge() on the Merger thread). Engines copy the option block and the
// known-site readers and share, read-only, the pair-HMM, the priors, the
// power table and the tables below.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/ActiveRegionTrimmer.h"
#include "algo/onco/NovoParam.h"
#include "algo/tn/PowerTables.h"
#include "algo/tn/TNAssemblyCaller.h"

class Logger;

class TNhaplotyperNovo : public TNAssemblyCaller {
 public:
  class Engine;

  // name is the algorithm name of messages and header lines ("Ondrisk").
  // Checks the inputs, identifies the samples, creates the area-info file
  // and builds the pair-HMM and the haplotype-BAM writer.
  TNhaplotyperNovo(AlgoContext* ctx, const std::string& name, const OndriskParam& param, const NovoFileParam& files);
  ~TNhaplotyperNovo() override;

  // Without pre_output the VCF goes to a unique temporary file named after
  // files().temp_name.
  void init() override;
  // Declares the header lines, requests the annotations and sets the sample
  // columns (tumour, then the normal when there is one).
  void initHeader() override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  // The settings, read_flag_mask applied to the read drop mask.
  const OndriskParam& param() const { return param_; }
  const NovoFileParam& files() const { return files_; }
  const DetectionPowerTable& powerTable() const { return power_; }
  const std::vector<std::unique_ptr<VCFCache>>& cosmics() const { return cosmics_; }
  const std::vector<std::unique_ptr<VCFCache>>& pons() const { return pons_; }
  // The active-region trimmer at its construction values.
  const ActiveRegionTrimmer& trimmer() const { return trimmer_; }
  // The "Zuro2Dora" logger of the caller's assembly traces.
  static Logger& logger();

 private:
  void setup();
  void openKnownSites() override;

  OndriskParam param_;
  NovoFileParam files_;
  DetectionPowerTable power_;
  std::vector<std::unique_ptr<VCFCache>> cosmics_;
  std::vector<std::unique_ptr<VCFCache>> pons_;
  ActiveRegionTrimmer trimmer_;
};

#endif  // DRIVER_ALGO_ONCO_TNHAPLOTYPERNOVO_H
