/*
 * Holds the run-level and shard-level plumbing that tumour-normal callers share, apart from their
 * calling stages. The constructor helpers settle the sample indexes and make the area-info stream
 * and the haplotype-BAM writer; init() then turns options into priors, header and open outputs.
 * For each shard, ShardOutputs::open() makes temporary parts, close() moves them into a Result,
 * and merge() appends them to the final outputs. finish() closes what merge() wrote to. An empty
 * path means that the side output was not asked for, and the later steps then pass over it.
 */
#include "algo/tn/TNAssemblyCaller.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "algo/jobparts/TextParts.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/tn/TumorNormalSamples.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/NumericUtils.h"
#include "base/OutputFiles.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Written once, by createAreaInfo(). Shard parts are appended below it as they are, so a row
// written to a part must hold these eleven tab-separated columns in this order.
const char kAreaInfoHeader[] =
    "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\t"
    "entropy\thap_cnt\tphase_span\n";

}  // namespace

TNAssemblyCaller::TNAssemblyCaller(AlgoContext* ctx, const std::string& name) : VariantCallAlgo(ctx, name) {}

TNAssemblyCaller::~TNAssemblyCaller() {
  // Left open only by a run that failed; its file is removed with the run's
  // outputs.
  if (areaInfo_) std::fclose(areaInfo_);
}

void TNAssemblyCaller::resolveSamples(bool ponMode) {
  // Both indexes start at -1. The tumour's name is read back along with them, because in ponMode
  // the tumour is the first sample and not one looked up by name.
  TumorNormalSamples s{tumorName_, normalName_, -1, -1};
  resolveTumorNormalSamples(name_, ctx_->reads->header(), ponMode, s);
  tumorName_ = s.tumorName;
  tumorIndex_ = s.tumorIndex;
  normalIndex_ = s.normalIndex;
}

void TNAssemblyCaller::declareSideOutputs() {
  OutputFiles& files = OutputFiles::run();
  if (!areaInfoPath_.empty()) files.declare(name_, areaInfoPath_);
  if (!bamOutput_.empty()) HapBamWriter::declareOutput(name_, bamOutput_);
}

void TNAssemblyCaller::createAreaInfo() {
  if (areaInfoPath_.empty()) return;
  areaInfo_ = OutputFiles::run().fopenToWrite(areaInfoPath_, "w");
  if (!areaInfo_) throwFileFailure(areaInfoPath_, errno, name_ + ": failed to create area info file.");
  std::fputs(kAreaInfoHeader, areaInfo_);
}

void TNAssemblyCaller::createHapBamWriter(const std::string& commandLine, bool dropRepeatsOnly) {
  if (bamOutput_.empty()) return;
  // The builder keeps a reference to its source.
  const BamHeaderSource source = headerSourceOf(ctx_->reads->header());
  BamHeaderBuilder builder(source);
  builder.addProgram("kelmaron-" + name_, commandLine, "");
  // Only builds the writer; the file itself is opened in init().
  bamWriter_.reset(new HapBamWriter(builder, WriterOptions()));
  bamWriter_->setDropRepeatsOnly(dropRepeatsOnly);
}

void TNAssemblyCaller::init() {
  // Nothing is opened in these two modes, so a writer built by the constructor stays unopened.
  // finish() allows for that by asking isOpen().
  if (ctx_->runMode == kModeNonTraversal || ctx_->runMode == kModeHelp) return;
  addModes(runModeBit(kModeShardedTraversal) | runModeBit(kModeNonTraversal));
  Algo::init();
  precomputeLog10Tables(5);

  if (!dbsnpPath_.empty()) dbsnp_ = openVcf(dbsnpPath_);
  openKnownSites();
  AlleleCountPriors priors(snpHeterozygosity_, indelHeterozygosity_);
  snpPriors_ = {priors.get(2, true), priors.get(4, true)};
  indelPriors_ = {priors.get(2, false), priors.get(4, false)};

  // The header, the annotation requests and the columns are stated before the output writer is
  // opened, since a VCF header stands ahead of its records.
  initHeader();
  initAnnotators();

  openOutputWriter();
  if (bamWriter_) bamWriter_->open(bamOutput_, ctx_->pool);
}

void TNAssemblyCaller::addFilter(const char* id, const char* description) {
  // The description needs its own double quotes in the header line. The string is a named local
  // because the list below holds a bare pointer into it, and a null pointer ends that list.
  const std::string quoted = std::string("\"") + description + "\"";
  header_.addDefinition("FILTER", id, {"Description", quoted.c_str(), nullptr});
}

void TNAssemblyCaller::addFilterLines() {
  // Pairs of ID and description, declared in this order. A filter ID that a subclass puts on a
  // record must match one of these or be declared by its own addFilter() call.
  static const char* const kFilters[][2] = {
      {"PASS", "Accept as a confident somatic mutation"},
      {"alt_allele_in_normal", "Evidence seen in the normal sample"},
      {"clustered_events", "Clustered events observed in the tumor"},
      {"germline_risk", "Evidence indicates this site is germline, not somatic"},
      {"homologous_mapping_event", "More than three events were observed in the tumor"},
      {"multi_event_alt_allele_in_normal", "Multiple events observed in tumor and normal"},
      {"panel_of_normals", "Seen in at least 2 samples in the panel of normals"},
      {"str_contraction", "Site filtered due to contraction of short tandem repeat region"},
      {"t_lod_fstar", "Tumor does not meet likelihood threshold"},
      {"triallelic_site", "Site filtered because more than two alt alleles pass tumor LOD"},
      {"low_t_alt_frac", "Site filtered due to low alt allele fraction"},
  };
  for (const auto& f : kFilters) addFilter(f[0], f[1]);
}

void TNAssemblyCaller::addDefinitions(bool depth) {
  // The descriptions here already carry their quotes, unlike those given to addFilter(), which
  // adds them.
  header_.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
  if (depth)
    header_.addFormat("DP", "1", "Integer",
                      "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
  for (const char* id : {"GQ", "GT", "PL"}) header_.addStandardFormat(id);

  header_.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
  header_.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
  header_.addInfo("HCNT", "1", "Integer", "\"Number of haplotypes that support this variant\"");
  header_.addInfo("MAX_ED", "1", "Integer", "\"Maximum distance between events in this active region\"");
  header_.addInfo("MIN_ED", "1", "Integer", "\"Minimum distance between events in this active region\"");
  header_.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
  header_.addInfo("PON", "1", "Integer", "\"Count from Panel of Normals\"");
  header_.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
}

// Position-in-read and rank-sum annotations are not requested here; a caller that wants them asks
// for them itself.
void TNAssemblyCaller::requestAnnotations() {
  for (const char* id : {"AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"})
    addFormatAnnotation(id);
  for (const char* id : {"RPA", "RU", "STR"}) addInfoAnnotation(id);
}

// Without phasing the two IDs are removed and not just left unrequested, so that an earlier
// request for them does not survive.
void TNAssemblyCaller::requestPhasing(bool phasing) {
  for (const char* id : {"PID", "PGT"}) {
    if (phasing)
      addFormatAnnotation(id);
    else
      removeFormatAnnotation(id);
  }
}

void TNAssemblyCaller::setTumorNormalColumns() {
  // Each pair is an output column's name and its input sample index. The column order is fixed
  // whatever the input order: with tumour index 1 and normal index 0 the tumour still comes first.
  // A normal index of -1 gives a single column.
  if (normalIndex_ >= 0)
    setOutputColumns({{tumorName_, tumorIndex_}, {normalName_, normalIndex_}});
  else
    setOutputColumns({{tumorName_, tumorIndex_}});
}

void TNAssemblyCaller::finish() {
  VariantCallAlgo::finish();
  // Closed here rather than at destruction, so that a failure to complete
  // an output ends the run as an error.
  if (bamWriter_ && bamWriter_->isOpen()) bamWriter_->close();
  if (areaInfo_) {
    // The member is cleared before the close, so that the destructor does not close the stream a
    // second time if closeTextOutput() throws.
    FILE* f = areaInfo_;
    areaInfo_ = nullptr;
    closeTextOutput(name_, f, areaInfoPath_);
  }
}

void TNAssemblyCaller::merge(const Shard& shard, std::unique_ptr<Algo::Result> result) {
  // r only borrows from result, which lives until the end of this method, so the BAM and area-info
  // parts stay valid after the VCF has been moved out. A result of another type is ignored.
  Result* r = dynamic_cast<Result*>(result.get());
  if (!r) return;
  VariantCallAlgo::merge(shard, std::move(r->vcf));
  if (bamWriter_ && r->bam) bamWriter_->merge(r->bam.get());
  if (areaInfo_ && r->areaInfo) appendTextPart(name_, areaInfo_, areaInfoPath_, *r->areaInfo, r->areaInfoBytes);
}

// Adds the memory held by the side-output parts to the VCF's size; without a VCF the base class's
// size stands in for it.
uint64_t TNAssemblyCaller::Result::size() const {
  return (vcf ? vcf->size() : Algo::Result::size()) + (areaInfo ? areaInfo->memoryBytes() : 0) +
         (bam ? bam->memoryBytes() : 0);
}

TNAssemblyCaller::ShardOutputs::ShardOutputs(const TNAssemblyCaller* algo)
    : algo_(algo), bam_(algo->hapBamWriter(), algo->bamOutput()) {}

TNAssemblyCaller::ShardOutputs::~ShardOutputs() {
  // Open only when a shard was left by an exception.
  if (areaInfo_) std::fclose(areaInfo_);
}

void TNAssemblyCaller::ShardOutputs::open(const Algo::Engine& engine) {
  // One object can serve shard after shard, so a part left from an earlier one is dropped first.
  areaInfoPart_.reset();
  if (!algo_->areaInfoPath().empty()) {
    areaInfoPart_ = engine.tempPart(algo_->areaInfoPath(), 0);
    areaInfo_ = openTextPart(*areaInfoPart_);
    if (!areaInfo_)
      throw std::runtime_error(algo_->name() + ": Failed to open areainfo file " + areaInfoPart_->name());
  }
  bam_.open(engine);
}

void TNAssemblyCaller::ShardOutputs::close(Result& r) {
  if (areaInfo_) {
    // Cleared first for the same reason as in finish(): if the throw below is reached, the
    // destructor must not close the stream again.
    FILE* f = areaInfo_;
    areaInfo_ = nullptr;
    r.areaInfoBytes = closeTextPart(f, *areaInfoPart_);
    // A negative count means failure. Otherwise it is the length that merge() passes on when it
    // appends the part.
    if (r.areaInfoBytes < 0)
      throw std::runtime_error(formatError("%s: Failed to close file %s: %s\n", algo_->name().c_str(),
                                           areaInfoPart_->name().c_str(), std::strerror(errno)));
    r.areaInfo = std::move(areaInfoPart_);
  }
  r.bam = bam_.close();
}
