#include "algo/cnv/TNcnv.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoTasks.h"
#include "algo/cnv/ACNVModeller.h"
#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/SegmentMerging.h"
#include "base/ErrorFormat.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/reads/FlagFilter.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"

namespace {

const OptionDef kOptions[] = {
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"debug", 1, 0, nullptr},
    {"tan_normal", 1, 0, "Input tangent normal file for the tumor sample.", true},
    {"cnv", 1, 0, "Input CNV variant call result file for the tumor sample.", true},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 30)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"min_raw_reads", 1, 0, "Minimum number of reads at a locus (default: 15)"},
    {"pThresh", 1, 0, "p-value threshold for binomial test for heterozygous\nSNPs in the normal sample  (default: 0.05)"},
    {"no_merge_neutral", 0, 0, "Whether to merge neutral segments from the CNV result."},
    {"max_snp_iter", 1, 0, "Maximum number of iteration for SNP segmentation."},
    {"min_snp_width", 1, 0, "Mininum SNP segment width."},
    {"tumor_het", 1, 0, "Tumor pileup file.", true},
    {"num_copyratio_samples", 1, 0, "Number of copy ratio MCMC sampling iterations."},
    {"num_allelefraction_samples", 1, 0, "Number of allele fraction MCMC sampling iterations."},
    {"num_copyratio_burnin", 1, 0, "Number of copy ratio burn-ins to discard."},
    {"num_allelefraction_burnin", 1, 0, "Number of allele fraction burn-ins to discard."},
    {"copyratio_thresh", 1, 0, "Number of 95% credible interval widths to use for copy\nratio segment merging."},
    {"allelefraction_thresh", 1, 0,
     "Number of 95% credible interval widths to use for allele\nfraction segment merging."},
    {"segment_merging_iter", 1, 0, "Maximum number of similar segment merging iterations."},
    {"resample_after_iterations", 1, 0, "Number of iterations after which MCMC sampling is\nupdated."},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char kUsage[] =
    "Usage for %s: \n      driver -r reference.fasta -i input.bam [driver_options] \\\n         --algo %s "
    "[algo_options] output.tsv\n";

// Unmapped and QC-failed reads stay dropped whatever --read_flag_mask says.
constexpr uint32_t kLockedFlags = 0x204;

// A whole decimal integer, nothing before or after it.
int32_t integerValue(const std::string& algo, const char* option, const char* text) {
  int32_t value = 0;
  if (!parseStrictInt(text, &value)) {
    throw std::invalid_argument(algo + ": " + option + " has to be an integer, not '" + text + "'.");
  }
  return value;
}

// A whole finite number as strtod reads it, nothing before or after it.
double numberValue(const std::string& algo, const char* option, const char* text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])) || errno == ERANGE ||
      !std::isfinite(value)) {
    throw std::invalid_argument(algo + ": " + option + " has to be a number, not '" + text + "'.");
  }
  return value;
}

void atLeast(const std::string& algo, const char* option, int32_t value, int32_t min) {
  if (value < min) {
    throw std::invalid_argument(algo + ": " + option + " has to be at least " + std::to_string(min) + ".");
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void fitAndMergeSimilarSegments(SegmentModel& model, const MergeLoopSettings& s) {
  model.fitModel();
  for (int32_t i = 1; i <= s.iterations; ++i) {
    const size_t before = model.segmentCount();
    model.mergeSimilarSegments(s.copyRatioThreshold, s.alleleFractionThreshold);
    const size_t after = model.segmentCount();
    if (cnvDebugLevel != 0) {
      std::fprintf(stderr, "Iteration %d: before merging: %u segments, after merging: %u segments.\n", i,
                   unsigned(before), unsigned(after));
    }
    if (before == after) {
      if (cnvDebugLevel != 0) std::fprintf(stderr, "Number of segments have converged. \nPerforming final model fitting.\n");
      model.fitModel();
      break;
    }
    if (i == s.iterations) {
      if (cnvDebugLevel != 0) std::fprintf(stderr, "Performing final model fitting.\n");
      model.fitModel();
    } else if (s.resampleAfterIterations != 0 && i % s.resampleAfterIterations == 0) {
      model.fitModel();
    }
  }
}

namespace {

class ModellerSteps final : public SegmentModel {
 public:
  explicit ModellerSteps(ACNVModeller& m) : m_(m) {}
  void fitModel() override { m_.fitModel(); }
  void mergeSimilarSegments(double cr, double af) override { m_.mergeSimilarSegments(cr, af); }
  size_t segmentCount() const override { return m_.segmentCount(); }

 private:
  ACNVModeller& m_;
};

}  // namespace

// ---------------------------------------------------------------------------

class TNcnv::Result final : public Algo::Result {
 public:
  std::vector<HetPileupRecord> tumor;
  std::vector<HetPileupRecord> normal;
};

// Counts one worker's steps. The target cursor keeps each step's scan from
// restarting at the contig's first target.
class TNcnv::Engine final : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, TNcnv* algo) : Algo::Engine(ctx, algo), tn_(algo) {}

  void beginShard() override {
    Algo::Engine::beginShard();
    cursor_ = 0;
    contig_.clear();
  }

  void process(uint32_t begin, uint32_t end) override;

  std::unique_ptr<Algo::Result> finish() override {
    auto result = std::make_unique<Result>();
    if (!tn_->noReadInput()) {
      result->tumor = std::move(tumor_);
      result->normal = std::move(normal_);
      tumor_.clear();
      normal_.clear();
    }
    return result;
  }

 private:
  TNcnv* tn_;
  std::string reference_;
  uint32_t cursor_ = 0;
  std::string contig_;
  std::vector<bool> covered_;
  std::vector<Read*> reads_;
  std::vector<const Read*> readView_;
  std::vector<uint32_t> normalCounters_;
  std::vector<uint32_t> tumorCounters_;
  std::vector<HetPileupRecord> tumor_;
  std::vector<HetPileupRecord> normal_;
};

void TNcnv::Engine::process(uint32_t b, uint32_t e) {
  if (tn_->noReadInput() || !ctx_->reads || !ctx_->contig || e <= b) return;
  // Reads that end by this step's end are of no later step: the cache may
  // let them go.
  spanBegin_ = e;
  const char* contig = ctx_->contig->name;
  int32_t fetched;
  {
    static ProfileCounter* counter = getProfileCounter("fetch_ref");
    ProfileTimer timer(counter);
    reference_.resize(e - b);
    fetched = ctx_->reference->getSequence(contig, b, e, &reference_[0]);
  }
  // A failed fetch would silently lose the step's sites.
  if (fetched < 0) {
    throw std::runtime_error(formatError("%s: Failed to read the reference bases of %s:%u-%u\n",
                                         tn_->name().c_str(), contig, b + 1, e));
  }
  if (fetched == 0) return;
  const uint32_t length = uint32_t(fetched);
  reads_.clear();
  ctx_->reads->getReads(b, b + length, tn_->readFlagMask(), reads_);
  const std::vector<TargetSpan>* targets = tn_->contigTargets(contig);
  if (!targets) return;
  if (contig_ != contig) {
    contig_ = contig;
    cursor_ = 0;
  }
  bool any;
  {
    static ProfileCounter* counter = getProfileCounter("initial_location");
    ProfileTimer timer(counter);
    any = markTargets(*targets, &cursor_, b, length, covered_);
  }
  if (!any) return;
  static ProfileCounter* counter = getProfileCounter("find_interval");
  ProfileTimer timer(counter);
  readView_.assign(reads_.begin(), reads_.end());
  countWindow(contig_, b, reference_.data(), covered_, readView_, tn_->countSettings(), normalCounters_,
              tumorCounters_, normal_, tumor_);
}

// ---------------------------------------------------------------------------

TNcnv::TNcnv(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionTable table(kOptions);
  if (helpMode()) {
    printUsage(kUsage, table);
    return;
  }
  const std::string& algo = name();
  int index = 0, c;
  while ((c = table.parse(argc, argv, &index)) != -1) {
    if (c != 0) throw std::invalid_argument(algo + ": invalid option");
    const std::string opt = table.name(index);
    const char* v = optarg;
    if (opt == "tumor_sample") {
      counting_.tumorSample = v;
    } else if (opt == "normal_sample") {
      counting_.normalSample = v;
    } else if (opt == "debug") {
      cnvDebugLevel = integerValue(algo, "debug", v);
    } else if (opt == "tan_normal") {
      tangent_ = readTargetCoverage(v, true);
      tanNormalPath_ = v;
    } else if (opt == "cnv") {
      cnvPath_ = v;
    } else if (opt == "min_map_qual") {
      counting_.minMapQual = integerValue(algo, "min_map_qual", v);
      atLeast(algo, "min_map_qual", counting_.minMapQual, 0);
    } else if (opt == "min_base_qual") {
      counting_.minBaseQual = integerValue(algo, "min_base_qual", v);
      atLeast(algo, "min_base_qual", counting_.minBaseQual, 0);
    } else if (opt == "min_raw_reads") {
      counting_.minRawReads = integerValue(algo, "min_raw_reads", v);
      atLeast(algo, "min_raw_reads", counting_.minRawReads, 0);
    } else if (opt == "pThresh") {
      counting_.pThresh = numberValue(algo, "pThresh", v);
      if (counting_.pThresh < 0 || counting_.pThresh > 1)
        throw std::invalid_argument(algo + ": pThresh should be between 0 and 1.");
    } else if (opt == "no_merge_neutral") {
      mergeNeutral_ = false;
    } else if (opt == "max_snp_iter") {
      maxSnpIterations_ = integerValue(algo, "max_snp_iter", v);
      if (maxSnpIterations_ <= 0)
        throw std::invalid_argument(algo + ": Maximum SNP segmentation iteration has to be positive.");
    } else if (opt == "min_snp_width") {
      minSnpWidth_ = integerValue(algo, "min_snp_width", v);
      if (minSnpWidth_ < 2 || minSnpWidth_ > 5)
        throw std::invalid_argument(algo + ": Minimum SNP segmentation width has to be between 2 and 5.");
    } else if (opt == "tumor_het") {
      tumorHetPath_ = v;
    } else if (opt == "num_copyratio_samples") {
      numCopyRatioSamples_ = integerValue(algo, "num_copyratio_samples", v);
      atLeast(algo, "num_copyratio_samples", numCopyRatioSamples_, 2);
    } else if (opt == "num_allelefraction_samples") {
      numAlleleFractionSamples_ = integerValue(algo, "num_allelefraction_samples", v);
      atLeast(algo, "num_allelefraction_samples", numAlleleFractionSamples_, 2);
    } else if (opt == "num_copyratio_burnin") {
      numCopyRatioBurnin_ = integerValue(algo, "num_copyratio_burnin", v);
      atLeast(algo, "num_copyratio_burnin", numCopyRatioBurnin_, 0);
    } else if (opt == "num_allelefraction_burnin") {
      numAlleleFractionBurnin_ = integerValue(algo, "num_allelefraction_burnin", v);
      atLeast(algo, "num_allelefraction_burnin", numAlleleFractionBurnin_, 0);
    } else if (opt == "copyratio_thresh" || opt == "allelefraction_thresh") {
      const double t = numberValue(algo, opt.c_str(), v);
      if (!(t > 0)) throw std::invalid_argument(algo + ": " + opt + " has to be positive.");
      (opt == "copyratio_thresh" ? mergeLoop_.copyRatioThreshold : mergeLoop_.alleleFractionThreshold) = t;
    } else if (opt == "segment_merging_iter") {
      mergeLoop_.iterations = integerValue(algo, "segment_merging_iter", v);
      atLeast(algo, "segment_merging_iter", mergeLoop_.iterations, 0);
    } else if (opt == "resample_after_iterations") {
      mergeLoop_.resampleAfterIterations = integerValue(algo, "resample_after_iterations", v);
      atLeast(algo, "resample_after_iterations", mergeLoop_.resampleAfterIterations, 0);
    } else if (opt == "read_flag_mask") {
      readFlagMask_ = parseReadFlagMask(readFlagMask_, v, kLockedFlags);
    }
  }
  if (optind >= argc) throw std::invalid_argument(algo + ": missing output file");
  if (optind + 1 < argc) throw std::invalid_argument(algo + ": extra argument after output");
  outputPath_ = argv[optind];
  if (!ctx->reference) throw std::invalid_argument(algo + ": missing reference");
  noReadInput_ = ctx->reads == nullptr;
  if (cnvDebugLevel != 0) {
    std::fprintf(stderr, "cmdline = %s.\n", ctx->commandLine.c_str());
    std::fprintf(stderr, "tumor_sample = %s.\n", counting_.tumorSample.c_str());
    std::fprintf(stderr, "normal_sample = %s.\n", counting_.normalSample.c_str());
  }
  if (!ctx->intervals) throw std::invalid_argument(algo + ": missing interval list or bed file.");
  if (counting_.tumorSample.empty() || counting_.normalSample.empty())
    throw std::invalid_argument(algo + ": required to specify tumor and normal sample name.");
  if (!tangent_) throw std::invalid_argument(algo + ": missing tangent normal input file");
  if (cnvPath_.empty()) throw std::invalid_argument(algo + ": missing CNV variant call input file");
  // Equal names would count every read of the sample as the normal's.
  if (counting_.tumorSample == counting_.normalSample)
    throw std::invalid_argument(algo + ": tumor and normal sample names have to differ.");
  // A chain must keep at least one sample after its burn-in.
  if (numCopyRatioBurnin_ >= numCopyRatioSamples_)
    throw std::invalid_argument(algo + ": num_copyratio_burnin has to be below num_copyratio_samples.");
  if (numAlleleFractionBurnin_ >= numAlleleFractionSamples_)
    throw std::invalid_argument(algo + ": num_allelefraction_burnin has to be below num_allelefraction_samples.");

  OutputFiles& files = OutputFiles::run();
  files.addInput(tanNormalPath_);
  files.addInput(cnvPath_);
  if (!tumorHetPath_.empty()) files.addInput(tumorHetPath_);
  if (!noReadInput_) {
    files.declare(algo, outputPath_ + "_normal.het");
    files.declare(algo, outputPath_ + "_tumor.het");
  }
  for (const char* suffix : {".seg", ".af.param", ".cr.param"}) files.declare(algo, outputPath_ + suffix);
}

TNcnv::~TNcnv() = default;

const std::vector<TargetSpan>* TNcnv::contigTargets(const std::string& contig) const {
  auto it = contigTargets_.find(contig);
  return it == contigTargets_.end() || it->second.empty() ? nullptr : &it->second;
}

void TNcnv::init() {
  Algo::init();
  // Everything below checks the run's inputs (the tangent table, the
  // segments, the samples) before any counting: its refusals are set-up
  // errors and end the run with status 1.
  try {
    setUp();
  } catch (const std::exception& e) {
    throw InputError(e.what());
  }
}

void TNcnv::setUp() {
  const std::vector<std::string>& samples = tangent_->sampleNames();
  int32_t column = -1;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] == counting_.tumorSample) column = int32_t(i);
  }
  if (column < 0) throw std::invalid_argument(name() + ": Tumor sample is not found in the tangent norm input file.");

  for (const auto& [contig, entries] : *ctx_->intervals->targetMap()) {
    std::vector<TargetSpan>& spans = contigTargets_[contig];
    spans.reserve(entries.size());
    for (const IntervalList::Entry& entry : entries) spans.push_back({entry.begin, entry.end});
  }

  orderTangentTargets();
  tangent_->reorderRows(orderedTargets_);
  tumorValues_ = tangent_->column(column);
  cnvSegments_ = readSegmentFile(counting_.tumorSample, cnvPath_, orderedTargets_, tumorValues_.data());

  if (noReadInput_) {
    if (tumorHetPath_.empty()) {
      throw std::invalid_argument(
          "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.");
    }
    tumorSites_ = readHetPileup(tumorHetPath_);
    return;
  }
  bool tumor = false, normal = false;
  for (const char* s : ctx_->reads->header().samples) {
    tumor = tumor || counting_.tumorSample == s;
    normal = normal || counting_.normalSample == s;
  }
  if (!tumor) throw std::invalid_argument("Tumor sample not found in the input BAM file.");
  if (!normal) throw std::invalid_argument("Normal sample not found in the input BAM file.");
}

// The tangent table's targets in the reference's contig order. A contig
// whose targets come in two runs of lines would lose the second run, and a
// target on a contig the reference lacks cannot be located: the first is
// refused, the second left out with a warning.
void TNcnv::orderTangentTargets() {
  const TargetWeightMatrix::TargetList& targets = tangent_->targets();
  std::map<std::string, size_t> runStart;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i > 0 && std::strcmp(targets[i]->contig, targets[i - 1]->contig) == 0) continue;
    if (!runStart.emplace(targets[i]->contig, i).second) {
      throw std::invalid_argument(name() + ": the targets of contig " + targets[i]->contig +
                                  " do not form one run of lines in the tangent normal file " + tanNormalPath_ +
                                  "; it has to be sorted by contig.");
    }
  }
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> positions;
  ctx_->reference->getContigs(&contigs, &positions);
  std::set<std::string> known;
  for (const Contig& contig : contigs) {
    known.insert(contig.name);
    auto it = runStart.find(contig.name);
    if (it == runStart.end()) continue;
    for (size_t i = it->second; i < targets.size() && contig.name == std::string(targets[i]->contig); ++i)
      orderedTargets_.push_back(targets[i]);
  }
  size_t unknown = 0;
  for (const IntervalList::Entry* t : targets) unknown += known.count(t->contig) ? 0 : 1;
  if (unknown) {
    std::fprintf(stderr, "%s: Warning: %zu targets of the tangent normal file lie on contigs that the reference lacks and are left out.\n",
                 name().c_str(), unknown);
  }
}

std::unique_ptr<Algo::Engine> TNcnv::createEngine(AlgoContext* ctx, int) {
  return std::make_unique<Engine>(ctx, this);
}

void TNcnv::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  if (!result || noReadInput_) return;
  auto* r = static_cast<Result*>(result.get());
  normalSites_.insert(normalSites_.end(), std::make_move_iterator(r->normal.begin()),
                      std::make_move_iterator(r->normal.end()));
  tumorSites_.insert(tumorSites_.end(), std::make_move_iterator(r->tumor.begin()),
                     std::make_move_iterator(r->tumor.end()));
}

void TNcnv::finish() {
  if (!noReadInput_) {
    writeHetPileupFiles(outputPath_ + "_normal.het", normalSites_, outputPath_ + "_tumor.het", tumorSites_, name());
  }
  normalSites_.clear();
  normalSites_.shrink_to_fit();
  if (mergeNeutral_) cnvSegments_->mergeNeutralSegments();

  AllelicFraction& af = alleleFraction_;
  af.inputSites = std::move(tumorSites_);
  tumorSites_.clear();
  af.sampleName = counting_.tumorSample;
  af.debugOutputName = outputPath_;
  af.pool = ctx_->pool;
  af.sortSitesByContig();
  af.prepareSites();
  if (cnvDebugLevel != 0) std::fprintf(stderr, "Performing SNP segmentation.\n");
  af.segmentSnps(maxSnpIterations_);
  if (cnvDebugLevel != 0) {
    std::fprintf(stderr, "Number of SNP segments: %u.\n", unsigned(af.snpSegments.size()));
    std::fprintf(stderr, "Merging SNP and CNV segments.\n");
  }
  std::vector<JointSegment> segments = mergeSnpAndCnvSegments(*cnvSegments_, af);
  for (JointSegment& s : segments) s.fitToData();
  segments = mergeSmallSegments(af, std::move(segments), minSnpWidth_);
  if (cnvDebugLevel != 0) {
    std::fprintf(stderr, "Number of segments after initial merging: %u.\n", unsigned(segments.size()));
    std::fprintf(stderr, "Starts merging neighboring similar segments.\n");
  }
  ACNVModeller modeller(segments, &af, numCopyRatioSamples_, numCopyRatioBurnin_, numAlleleFractionSamples_,
                        numAlleleFractionBurnin_);
  ModellerSteps steps(modeller);
  fitAndMergeSimilarSegments(steps, mergeLoop_);
  modeller.writeResults(outputPath_, counting_.tumorSample);
  af.pool = nullptr;
}

TemplateAlgoBuilder<TNcnv> registerTNcnv("TNcnv", "_TNcnv");
