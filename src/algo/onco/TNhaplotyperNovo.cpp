/*
 * Sets up the small-variant caller: its constructor copies the settings, checks the inputs and
 * builds the shared tables and pair-HMM, init() settles the output path, and initHeader() declares
 * what the records may carry. The order inside the constructor matters, because setup() reads the
 * flag masks set before it and creates the pair-HMM that is tuned after it. The known-site readers
 * opened here are walked by each engine's constructor, so they must be open before an engine is
 * created.
 */
#include "algo/onco/TNhaplotyperNovo.h"

#include <stdexcept>

#include "algo/calling/DebugLocations.h"
#include "algo/pairhmm/PairHMM.h"
#include "base/Logger.h"
#include "base/NumericUtils.h"
#include "readdata/reads/FlagFilter.h"

namespace {

// Made during start-up with the other components' loggers; TNhaplotyper's
// unit makes a second one of the same tag.
Logger zuro2DoraLogger("Zuro2Dora");

}  // namespace

Logger& TNhaplotyperNovo::logger() { return zuro2DoraLogger; }

TNhaplotyperNovo::TNhaplotyperNovo(AlgoContext* ctx, const std::string& name, const OndriskParam& param,
                                   const NovoFileParam& files)
    : TNAssemblyCaller(ctx, name), param_(param), files_(files) {
  tumorName_ = files_.tumor_sample;
  normalName_ = files_.normal_sample;
  areaInfoPath_ = files_.area_info;
  bamOutput_ = files_.bam_output;
  outputPath_ = files_.pre_output;
  setDbsnp(files_.dbsnp);
  // These replace whatever the incoming settings held, and must be set before setup(), which
  // applies the user's read_flag_mask on top of them.
  param_.read_flag_drop = 0x40704;
  param_.read_flag_locked = 0x40204;
  if (!files_.command_line.empty()) addCommandLineHeader(files_.command_line);
  for (const auto& [key, value] : files_.job_record) header_.addMeta(key, value);
  setup();
  createHapBamWriter(files_.command_line);
  if (!files_.given.empty()) setGivenAlleles(files_.given);
  // The syn level of syndbgmode was applied when the options were read.
  pairHmm_->setParams({{"filterPoorlyModeledRead", 0}});
}

TNhaplotyperNovo::~TNhaplotyperNovo() = default;

// Samples are resolved before the pair-HMM is made, since makeTumorNormal takes normalIndex_.
void TNhaplotyperNovo::setup() {
  if (!param_.read_flag_mask.empty())
    param_.read_flag_drop =
        parseReadFlagMask(param_.read_flag_drop, param_.read_flag_mask.c_str(), param_.read_flag_locked);
  requireReferenceAndReads(ctx_, false);
  power_.init(param_.power_table_depth, param_.power_error_rate, 0, param_.min_strand_bias_lod, 0);
  loadDebugLocations();
  resolveSamples(false);
  declareSideOutputs();
  createAreaInfo();
  pairHmm_ = PairHMM::makeTumorNormal(param_.pcr_indel_model, normalIndex_);
  // The flag works by giving the tumour parameter the value 60; without it the setting made by
  // makeTumorNormal stands.
  if (param_.flag(kNovoNoMapqCap)) pairHmm_->setParams({{"tumor:mapQualCap", 60}});
  emitMode_ = kEmitVariant;
  // The default INFO annotations go here; initHeader() later asks for FS and SOR by name.
  removeDefaultInfoAnnotations();
}

void TNhaplotyperNovo::openKnownSites() {
  for (const std::string& path : files_.cosmic) cosmics_.push_back(openVcf(path));
  for (const std::string& path : files_.pon) pons_.push_back(openVcf(path));
}

// A non-empty temp_name wins over the pre_output path stored by the constructor, and the path is
// replaced before the base init() runs. Non-traversal and help runs make no temporary name.
void TNhaplotyperNovo::init() {
  if (ctx_->runMode != kModeNonTraversal && ctx_->runMode != kModeHelp && !files_.temp_name.empty())
    outputPath_ = Algo::tempfile(ctx_->tempDir, files_.temp_name, 7);
  TNAssemblyCaller::init();
}

// VCF wants descriptions in quotes, and the strings here carry their own, so a new line needs them
// too. The lines depend on the syn level: PV and PV2 are declared at every level, levels 1 and 2
// add the three LOWMQ log-odds, and level 3 and above also add PVLOWMQ and PVLOWMQ2. A field newly
// written at some level needs its line under the same condition.
void TNhaplotyperNovo::initHeader() {
  addFilterLines();
  addDefinitions(false);
  requestAnnotations();
  if (param_.rank_sum_per_sample)
    for (const char* id :
         {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS"})
      addFormatAnnotation(id);
  requestPhasing(param_.phasing);
  setTumorNormalColumns();
  if (param_.ann_entropy) header_.addFormat("HENTROPY", "1", "Float", "\"Haplotype entropy in active region\"");
  for (const char* id : {"FS", "SOR"}) addInfoAnnotation(id);
  header_.addFormat("AFDP", "1", "Integer", "\"Read depth to calculate AF\"");
  header_.addFormat("DPHC", "1", "Integer", "\"Read depth of high confidence alt and ref\"");
  header_.addFormat("ALTHC", "1", "Integer", "\"Depth of high confidence alt\"");
  header_.addFormat("AFLOWMQ", "1", "Float", "\"Allele fraction of the event in the tumor with low mapq reads\"");
  header_.addFormat("AFDPLOWMQ", "1", "Integer", "\"Read depth to calculate AF with low mapq reads\"");
  header_.addFormat("DPHCLOWMQ", "1", "Integer",
                    "\"Read depth of high confidence alt and ref with low mapq reads\"");
  header_.addFormat("ALTHCLOWMQ", "1", "Integer", "\"Depth of high confidence alt with low mapq reads\"");
  header_.addInfo("NLODF", "1", "Float", "\"Normal LOD score at tumor frac\"");
  header_.addInfo("PV", "1", "Float", "\"Fisher's exact test p-value\"");
  header_.addInfo("PV2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads\"");
  // Records carry the LOWMQ log-odds from syn level 1 on.
  if (param_.syn_level > 0) {
    header_.addInfo("NLODLOWMQ", "1", "Float", "\"Normal LOD score with low mapq reads\"");
    header_.addInfo("NLODFLOWMQ", "1", "Float", "\"Normal LOD score at tumor frac with low mapq reads\"");
    header_.addInfo("TLODLOWMQ", "1", "Float", "\"Tumor LOD score with low mapq reads\"");
  }
  if (param_.syn_level > 2) {
    header_.addInfo("PVLOWMQ", "1", "Float", "\"Fisher's exact test p-value for reads with lowmq\"");
    header_.addInfo("PVLOWMQ2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads with lowmq\"");
  }
}

