/*
 * Collects heterozygous sites in parallel and turns them, together with copy-ratio segments, into
 * fitted segments. The constructor checks the options, and init loads the tables and fixes the
 * per-contig targets, which the engines afterwards only read. Each engine gathers sites in its own
 * vectors and moves them into a Result, merge appends that to the two site lists, and finish
 * consumes the lists to segment, join, fit and write. Without read input the site lists are not
 * filled by the engines: init reads the tumour's from a file and finish carries on from there.
 */
#include "algo/cnv/TNcnv.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoTasks.h"
#include "algo/cnv/ACNVModeller.h"
#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/SegmentMerging.h"
#include "base/ErrorFormat.h"
#include "base/ResourceFailure.h"
#include "base/RunCost.h"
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


const char kUsage[] =
    "Usage for %s: \n      driver -r reference.fasta -i input.bam [driver_options] \\\n         --algo %s "
    "[algo_options] output.tsv\n";

// Unmapped and QC-failed reads stay dropped whatever --read_flag_mask says.
constexpr uint32_t kLockedFlags = 0x204;

// Shared by the two sample-count options, whose lower bound of 2 it states.
constexpr const char kSamplesBelowTwoText[] = "Error: {owner}: {option} val {value} is not an integer >= 2";

}  // namespace

// ---------------------------------------------------------------------------

void fitAndMergeSimilarSegments(SegmentModel& model, const MergeLoopSettings& s) {
  // This fit precedes the first merging pass, and with iterations at 0 it is the only one.
  model.fitModel();
  // With iterations = 2 and resampleAfterIterations = 1, counts going 40, 33, 33 give three fits:
  // the one above, one after pass 1 because 1 divides 1, and the final one when pass 2 changes
  // nothing.
  for (int32_t i = 1; i <= s.iterations; ++i) {
    const size_t before = model.segmentCount();
    model.mergeSimilarSegments(s.copyRatioThreshold, s.alleleFractionThreshold);
    const size_t after = model.segmentCount();
    if (cnvDebugLevel != 0) {
      std::fprintf(stderr, "Iteration %d: before merging: %u segments, after merging: %u segments.\n", i,
                   unsigned(before), unsigned(after));
    }
    // Convergence is judged by the segment count alone, so a pass that leaves the count as it was
    // ends the loop.
    if (before == after) {
      if (cnvDebugLevel != 0) std::fprintf(stderr, "Number of segments have converged. \nPerforming final model fitting.\n");
      model.fitModel();
      break;
    }
    // The last pass is tested ahead of the resampling interval, so it gets one fit even when the
    // interval divides i. In the other branch the test against 0 has to come before the modulo,
    // which would otherwise divide by zero.
    if (i == s.iterations) {
      if (cnvDebugLevel != 0) std::fprintf(stderr, "Performing final model fitting.\n");
      model.fitModel();
    } else if (s.resampleAfterIterations != 0 && i % s.resampleAfterIterations == 0) {
      model.fitModel();
    }
  }
}

namespace {

// Adapts an ACNVModeller to the SegmentModel interface, so the merging loop does not depend on the
// modeller's type. It holds a reference and owns nothing: the modeller has to outlive it.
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
  // The sites of one shard on their way from an engine to merge.
  std::vector<HetPileupRecord> tumor;
  std::vector<HetPileupRecord> normal;
};

// Counts one worker's steps. The target cursor keeps each step's scan from
// restarting at the contig's first target.
class TNcnv::Engine final : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, TNcnv* algo) : Algo::Engine(ctx, algo), tn_(algo) {}

  // A new shard may lie on another contig or before the last position counted, so the cursor
  // cannot be carried over. The empty contig_ also makes the next process call take its contig as
  // new.
  void beginShard() override {
    Algo::Engine::beginShard();
    cursor_ = 0;
    contig_.clear();
  }

  void process(uint32_t begin, uint32_t end) override;

  // Hands over what the engine gathered since its last finish. Without read input the Result is
  // empty but not null.
  std::unique_ptr<Algo::Result> finish() override {
    auto result = std::make_unique<Result>();
    if (!tn_->noReadInput()) {
      result->tumor = std::move(tumor_);
      result->normal = std::move(normal_);
      // A moved-from vector holds an unspecified state, so both are cleared explicitly before the
      // engine counts again.
      tumor_.clear();
      normal_.clear();
    }
    return result;
  }

 private:
  TNcnv* tn_;
  std::string reference_;
  // An index into the target list of contig_, meaningless for any other contig; the two have to be
  // reset together.
  uint32_t cursor_ = 0;
  std::string contig_;
  // The buffers are members and not locals of process, so their capacity carries over from step to
  // step.
  std::vector<bool> covered_;
  std::vector<Read*> reads_;
  std::vector<const Read*> readView_;
  std::vector<uint32_t> normalCounters_;
  std::vector<uint32_t> tumorCounters_;
  // Unlike the buffers above, the two site lists live across steps, until finish empties them.
  std::vector<HetPileupRecord> tumor_;
  std::vector<HetPileupRecord> normal_;
};

// Counts one step, the half-open range [b, e) of zero-based positions. It fetches the bases,
// gathers the overlapping reads, marks which positions lie inside a target, and hands all of it to
// countWindow. For b = 1000 and e = 1500 it asks for 500 bases, and an error message would name
// the range as 1001-1500.
void TNcnv::Engine::process(uint32_t b, uint32_t e) {
  if (tn_->noReadInput() || !ctx_->reads || !ctx_->contig || e <= b) return;
  // Reads that end by this step's end are of no later step: the cache may
  // let them go.
  spanBegin_ = e;
  const char* contig = ctx_->contig->name;
  int32_t fetched;
  {
    // A function-local static is initialised once, even with several workers arriving together, so
    // the counter is looked up a single time and then shared.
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
  // The fetch can return fewer bases than asked for. From here on length replaces e - b, so that
  // reads, target marks and bases describe the same window: with b = 900, e = 1000 and 60 bases
  // fetched, only 900 to 959 is counted.
  const uint32_t length = uint32_t(fetched);
  // The pointers of the previous step must not be counted again in this one.
  reads_.clear();
  ctx_->reads->getReads(b, b + length, tn_->readFlagMask(), reads_);
  const std::vector<TargetSpan>* targets = tn_->contigTargets(contig);
  // A contig without targets has no position to count.
  if (!targets) return;
  // The cursor indexes one contig's list, so a change of contig sends it back to the first target.
  // On the same contig it is kept, which relies on the steps of a shard coming in ascending order.
  if (contig_ != contig) {
    contig_ = contig;
    cursor_ = 0;
  }
  bool any;
  {
    static ProfileCounter* counter = getProfileCounter("initial_location");
    ProfileTimer timer(counter);
    // The cursor goes in by address, so that the position reached in this step serves as the start
    // of the next.
    any = markTargets(*targets, &cursor_, b, length, covered_);
  }
  if (!any) return;
  // This timer is not enclosed in a block of its own, so it runs until the function returns and
  // covers the counting.
  static ProfileCounter* counter = getProfileCounter("find_interval");
  ProfileTimer timer(counter);
  // A vector of Read* does not convert to a vector of const Read*, so the pointers are copied
  // over; the reads themselves are not.
  readView_.assign(reads_.begin(), reads_.end());
  countWindow(contig_, b, reference_.data(), covered_, readView_, tn_->countSettings(), normalCounters_,
              tumorCounters_, normal_, tumor_);
}

// ---------------------------------------------------------------------------

using TNcnvRow = OptionRows<TNcnv>;
// Each row binds an option name to the variable it fills, with a pair of member pointers where the
// field sits inside counting_ or mergeLoop_. cnvDebugLevel is no member of TNcnv, so its setting
// is shared beyond this object. Giving no_merge_neutral stores 0 in mergeNeutral_, which is true
// by default. Rows limit single values only; rules that relate two options are checked in the
// constructor.
const OptionDef TNcnv::kOptions[] = {
    TNcnvRow::text<&TNcnv::counting_, &HetCountSettings::tumorSample>("tumor_sample", "Tumor sample name"),
    TNcnvRow::text<&TNcnv::counting_, &HetCountSettings::normalSample>("normal_sample", "Normal sample name"),
    // Any level: not 0 prints the progress and the segment lists.
    TNcnvRow::number<&cnvDebugLevel>("debug"),
    TNcnvRow::text<&TNcnv::tanNormalPath_>("tan_normal", "Input tangent normal file for the tumor sample.").input(),
    TNcnvRow::text<&TNcnv::cnvPath_>("cnv", "Input CNV variant call result file for the tumor sample.").input(),
    TNcnvRow::number<&TNcnv::counting_, &HetCountSettings::minMapQual>("min_map_qual",
                                                                       "Minimum mapping quality (default: 30)")
        .atLeast(0)
        .byDefault("30"),
    TNcnvRow::number<&TNcnv::counting_, &HetCountSettings::minBaseQual>("min_base_qual",
                                                                        "Minimum base quality (default: 20)")
        .atLeast(0)
        .byDefault("20"),
    TNcnvRow::number<&TNcnv::counting_, &HetCountSettings::minRawReads>(
        "min_raw_reads", "Minimum number of reads at a locus (default: 15)")
        .atLeast(0)
        .byDefault("15"),
    TNcnvRow::number<&TNcnv::counting_, &HetCountSettings::pThresh>(
        "pThresh", "p-value threshold for binomial test for heterozygous\nSNPs in the normal sample  (default: 0.05)")
        .range(0.0, 1.0)
        .byDefault("0.05")
        .rangeText("{owner}: pThresh should be between 0 and 1."),
    TNcnvRow::flag<&TNcnv::mergeNeutral_>("no_merge_neutral", "Whether to merge neutral segments from the CNV result.")
        .value(0),
    TNcnvRow::number<&TNcnv::maxSnpIterations_>("max_snp_iter", "Maximum number of iteration for SNP segmentation.")
        .atLeast(1)
        .byDefault("25")
        .rangeText("{owner}: Maximum SNP segmentation iteration has to be positive."),
    TNcnvRow::number<&TNcnv::minSnpWidth_>("min_snp_width", "Mininum SNP segment width.")
        .range(2, 5)
        .byDefault("3")
        .rangeText("{owner}: Minimum SNP segmentation width has to be between 2 and 5."),
    TNcnvRow::text<&TNcnv::tumorHetPath_>("tumor_het", "Tumor pileup file.").input(),
    TNcnvRow::number<&TNcnv::numCopyRatioSamples_>("num_copyratio_samples",
                                                   "Number of copy ratio MCMC sampling iterations.")
        .atLeast(2)
        .rangeText(kSamplesBelowTwoText)
        .byDefault("100"),
    TNcnvRow::number<&TNcnv::numAlleleFractionSamples_>("num_allelefraction_samples",
                                                        "Number of allele fraction MCMC sampling iterations.")
        .atLeast(2)
        .rangeText(kSamplesBelowTwoText)
        .byDefault("200"),
    TNcnvRow::number<&TNcnv::numCopyRatioBurnin_>("num_copyratio_burnin", "Number of copy ratio burn-ins to discard.")
        .atLeast(0)
        .byDefault("50"),
    TNcnvRow::number<&TNcnv::numAlleleFractionBurnin_>("num_allelefraction_burnin",
                                                       "Number of allele fraction burn-ins to discard.")
        .atLeast(0)
        .byDefault("100"),
    TNcnvRow::number<&TNcnv::mergeLoop_, &MergeLoopSettings::copyRatioThreshold>(
        "copyratio_thresh", "Number of 95% credible interval widths to use for copy\nratio segment merging.")
        .above(0.0)
        .byDefault("2"),
    TNcnvRow::number<&TNcnv::mergeLoop_, &MergeLoopSettings::alleleFractionThreshold>(
        "allelefraction_thresh",
        "Number of 95% credible interval widths to use for allele\nfraction segment merging.")
        .above(0.0)
        .byDefault("2"),
    TNcnvRow::number<&TNcnv::mergeLoop_, &MergeLoopSettings::iterations>(
        "segment_merging_iter", "Maximum number of similar segment merging iterations.")
        .atLeast(0)
        .byDefault("2"),
    TNcnvRow::number<&TNcnv::mergeLoop_, &MergeLoopSettings::resampleAfterIterations>(
        "resample_after_iterations", "Number of iterations after which MCMC sampling is\nupdated.")
        .atLeast(0)
        .byDefault("1"),
    TNcnvRow::converted<readFlagMaskOption, &TNcnv::readFlagMask_>("read_flag_mask").value(kLockedFlags),
    endOfOptions("{owner}: invalid option"),
};

// Parses the options and refuses an unusable combination before any read is counted. The output
// names are declared last, once every other check has passed.
TNcnv::TNcnv(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionTable table(kOptions);
  // Help mode leaves before the required inputs are checked, so usage can be printed without them;
  // such an object is not set up for a run.
  if (helpMode()) {
    printUsage(kUsage, table);
    return;
  }
  const std::string& algo = name();
  // What parse returns are the arguments that belong to no option; exactly one is accepted, the
  // output stem.
  const std::vector<std::string> outputs = table.parse(algo, argc, argv, this);
  if (!tanNormalPath_.empty()) tangent_ = readTargetCoverage(tanNormalPath_, true, ctx->reference);
  if (outputs.empty()) throw std::invalid_argument(algo + ": missing output file");
  if (outputs.size() > 1) throw std::invalid_argument(algo + ": extra argument after output");
  outputPath_ = outputs[0];
  if (!ctx->reference) throw std::invalid_argument(algo + ": missing reference");
  // A null ctx->reads selects the mode that takes the tumour's sites from a file. The flag decides
  // below which outputs are declared, and later whether engines, merge and finish handle counted
  // sites.
  noReadInput_ = ctx->reads == nullptr;
  if (cnvDebugLevel != 0) {
    std::fprintf(stderr, "cmdline = %s.\n", ctx->commandLine.c_str());
    std::fprintf(stderr, "tumor_sample = %s.\n", counting_.tumorSample.c_str());
    std::fprintf(stderr, "normal_sample = %s.\n", counting_.normalSample.c_str());
  }
  if (!ctx->intervals) throw std::invalid_argument(algo + ": missing interval list or bed file.");
  if (counting_.tumorSample.empty() || counting_.normalSample.empty())
    throw std::invalid_argument(algo + ": required to specify tumor and normal sample name.");
  // tangent_ is filled only when --tan_normal was given, so a null here covers the omitted option.
  if (!tangent_) throw std::invalid_argument(algo + ": missing tangent normal input file");
  if (cnvPath_.empty()) throw std::invalid_argument(algo + ": missing CNV variant call input file");
  // Equal names would count every read of the sample as the normal's.
  if (counting_.tumorSample == counting_.normalSample)
    throw std::invalid_argument(algo + ": tumor and normal sample names have to differ.");
  // A chain must keep at least one sample after its burn-in.
  if (numCopyRatioBurnin_ >= numCopyRatioSamples_)
    throw std::invalid_argument(algo + ": num_copyratio_burnin has to be below num_copyratio_samples.");
  // With 200 samples a burn-in of 199 passes and one of 200 is refused.
  if (numAlleleFractionBurnin_ >= numAlleleFractionSamples_)
    throw std::invalid_argument(algo + ": num_allelefraction_burnin has to be below num_allelefraction_samples.");

  OutputFiles& files = OutputFiles::run();
  // The output is the stem of every file the run writes.
  std::vector<std::string> written;
  // The pileup files are written only when reads were counted, so they are declared only then. The
  // two names have to stay the same as those finish passes to writePath.
  if (!noReadInput_) {
    written.push_back(outputPath_ + "_normal.het");
    written.push_back(outputPath_ + "_tumor.het");
  }
  for (const char* suffix : {".seg", ".af.param", ".cr.param"}) written.push_back(outputPath_ + suffix);
  refuseDashNamingFiles(outputPath_, written, "tncnv");
  for (const std::string& path : written) files.declare(algo, path);
}

TNcnv::~TNcnv() = default;

// Looks up with find and not operator[], because engines call this concurrently and an insertion
// would change the map under them. An empty list is reported as null too, so callers need a single
// test. The pointer stays valid as long as contigTargets_ is left alone, which holds once init is
// done.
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
    // A resource failure says nothing about the inputs, so it passes through unchanged and is not
    // turned into an InputError.
    if (isResourceFailure(e)) throw;
    throw InputError(e.what());
  }
}

// Loads and cross-checks the inputs in dependency order: the tumour's column, the targets to count
// in, the tangent rows in reference order, and then the segments laid over those rows. The memory
// check and the source of the sites come last, since they need the segments and the read header
// respectively.
void TNcnv::setUp() {
  const std::vector<std::string>& samples = tangent_->sampleNames();
  // -1 stands for not found. The loop does not stop at a match, so if the name occurs twice the
  // later column is used.
  int32_t column = -1;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] == counting_.tumorSample) column = int32_t(i);
  }
  if (column < 0) throw std::invalid_argument(name() + ": Tumor sample is not found in the tangent norm input file.");

  // These spans come from the interval list and say where engines count. The targets of the
  // tangent table are a separate list, kept in orderedTargets_, and carry the coverage values.
  for (const auto& [contig, entries] : *ctx_->intervals->targetMap()) {
    std::vector<TargetSpan>& spans = contigTargets_[contig];
    spans.reserve(entries.size());
    for (const IntervalList::Entry& entry : entries) spans.push_back({entry.begin, entry.end});
  }

  // The order of these calls matters: the rows are rearranged before the column is taken, so that
  // tumorValues_ follows orderedTargets_ entry by entry. Taking the column first would pair values
  // with the wrong targets.
  orderTangentTargets();
  tangent_->reorderRows(orderedTargets_);
  tumorValues_ = tangent_->column(column);
  // tumorValues_ is a member and is not modified after this, so the pointer passed here remains
  // valid.
  cnvSegments_ = readSegmentFile(counting_.tumorSample, cnvPath_, orderedTargets_, tumorValues_.data());
  // The chains' memory grows with the kept samples and the segments they
  // are kept over, which are known once the sites are: the model has a
  // segment at least on each contig of the copy-ratio segments, over their
  // targets, and the chains take that much at the least.
  std::map<std::string, int64_t> byContig;
  // Segment bounds are target indexes, so end - start counts targets. Two segments 0-40 and 40-100
  // on one contig add up to 100; a reversed pair of bounds adds 0.
  for (const auto& segment : cnvSegments_->segments())
    byContig[segment->contig] += std::max(segment->end - segment->start, 0);
  std::vector<int64_t> fewest;
  for (const auto& [contig, targets] : byContig) fewest.push_back(targets);
  // Checking the lower bound here stops a hopeless run before the traversal; finish repeats the
  // check with the real segments.
  checkChainMemory(fewest, true);

  if (noReadInput_) {
    if (tumorHetPath_.empty()) {
      throw std::invalid_argument(
          "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.");
    }
    // The sites go into the same member that merge fills in the other mode, so finish needs no
    // separate path for them. normalSites_ stays empty.
    tumorSites_ = readHetPileup(tumorHetPath_);
    return;
  }
  // The sample names of the header are scanned once for both, and each name must turn up at least
  // once.
  bool tumor = false, normal = false;
  for (const char* s : ctx_->reads->header().samples) {
    tumor = tumor || counting_.tumorSample == s;
    normal = normal || counting_.normalSample == s;
  }
  if (!tumor) throw std::invalid_argument("Tumor sample not found in the input BAM file.");
  if (!normal) throw std::invalid_argument("Normal sample not found in the input BAM file.");
}

// Prices the chains and passes along a message that names the options to lower. For one contig of
// 5000 targets with atLeast set, the text ends in "over 5000 targets and at least 1 segment".
void TNcnv::checkChainMemory(const std::vector<int64_t>& segmentTargets, bool atLeast) const {
  const int64_t copyRatio = ACNVModeller::keptSamples(numCopyRatioSamples_, numCopyRatioBurnin_);
  const int64_t alleleFraction = ACNVModeller::keptSamples(numAlleleFractionSamples_, numAlleleFractionBurnin_);
  // The sum serves the message only; chainBytes receives the list, with one entry per segment.
  int64_t targets = 0;
  for (int64_t n : segmentTargets) targets += n;
  const std::string what = "--num_copyratio_samples " + std::to_string(numCopyRatioSamples_) +
                           " with --num_allelefraction_samples " + std::to_string(numAlleleFractionSamples_) +
                           " makes chains of " + std::to_string(copyRatio) + " copy-ratio and " +
                           std::to_string(alleleFraction) + " allele-fraction samples over " +
                           std::to_string(targets) + " targets and " + (atLeast ? "at least " : "") +
                           std::to_string(segmentTargets.size()) +
                           (segmentTargets.size() == 1 ? " segment" : " segments");
  priceMemory("chains", ACNVModeller::chainBytes(segmentTargets, copyRatio, alleleFraction), what,
              "lower --num_copyratio_samples or --num_allelefraction_samples");
}

// The tangent table's targets in the reference's contig order. A contig
// whose targets come in two runs of lines would lose the second run, and a
// target on a contig the reference lacks cannot be located: the first is
// refused, the second left out with a warning.
void TNcnv::orderTangentTargets() {
  const TargetWeightMatrix::TargetList& targets = tangent_->targets();
  // Maps each contig to the index of its first target in the table.
  std::map<std::string, size_t> runStart;
  for (size_t i = 0; i < targets.size(); ++i) {
    // A target on the same contig as the one before continues the current run and needs no entry.
    if (i > 0 && std::strcmp(targets[i]->contig, targets[i - 1]->contig) == 0) continue;
    // The insertion fails when the contig already has a run. For chr1, chr1, chr2, chr1 the runs
    // start at 0, 2 and 3, and the third is refused.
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
  // Walking the reference's contigs sets the order of the result, while the order inside each
  // contig stays that of the table. With chr2 in rows 0-1, chr1 in rows 2-4 and a reference
  // listing chr1 first, the rows come out as 2, 3, 4, 0, 1.
  for (const Contig& contig : contigs) {
    known.insert(contig.name);
    auto it = runStart.find(contig.name);
    if (it == runStart.end()) continue;
    for (size_t i = it->second; i < targets.size() && contig.name == std::string(targets[i]->contig); ++i)
      orderedTargets_.push_back(targets[i]);
  }
  size_t unknown = 0;
  // Counts targets, not contigs, so a foreign contig with 30 targets adds 30.
  for (const IntervalList::Entry* t : targets) unknown += known.count(t->contig) ? 0 : 1;
  if (unknown) {
    std::fprintf(stderr, "%s: Warning: %zu targets of the tangent normal file lie on contigs that the reference lacks and are left out.\n",
                 name().c_str(), unknown);
  }
}

// The engine keeps a plain pointer to this object, which therefore has to outlive it. The index is
// ignored because all engines are set up alike.
std::unique_ptr<Algo::Engine> TNcnv::createEngine(AlgoContext* ctx, int) {
  return std::make_unique<Engine>(ctx, this);
}

// Appends one shard's sites to the run's lists. The cast holds because the results come from
// Engine::finish, which creates this class's own Result type.
void TNcnv::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  if (!result || noReadInput_) return;
  auto* r = static_cast<Result*>(result.get());
  // The records are moved, since the result is destroyed when this call ends.
  normalSites_.insert(normalSites_.end(), std::make_move_iterator(r->normal.begin()),
                      std::make_move_iterator(r->normal.end()));
  tumorSites_.insert(tumorSites_.end(), std::make_move_iterator(r->tumor.begin()),
                     std::make_move_iterator(r->tumor.end()));
}

// Runs the single-threaded second half, from the sites to the result files. The pileup files have
// to be written first, because the site lists are then released or moved away.
void TNcnv::finish() {
  if (!noReadInput_) {
    // Under the run's temporary names: a later failure of the run leaves
    // neither file.
    OutputFiles& files = OutputFiles::run();
    writeHetPileupFiles(files.writePath(outputPath_ + "_normal.het"), normalSites_,
                        files.writePath(outputPath_ + "_tumor.het"), tumorSites_, name());
  }
  // The normal's sites are of no use after the pileup file. clear alone keeps the capacity, so
  // shrink_to_fit asks for the memory back before the chains need theirs.
  normalSites_.clear();
  normalSites_.shrink_to_fit();
  // Neutral segments are merged before the SNP segments are joined in, so the join works on the
  // reduced list.
  if (mergeNeutral_) cnvSegments_->mergeNeutralSegments();

  AllelicFraction& af = alleleFraction_;
  // The sites change owner here without a copy, and tumorSites_ is then put into a defined empty
  // state.
  af.inputSites = std::move(tumorSites_);
  tumorSites_.clear();
  af.sampleName = counting_.tumorSample;
  af.debugOutputName = outputPath_;
  af.pool = ctx_->pool;
  // The preparation steps run in this order, ahead of the segmentation that works on their result.
  af.sortSitesByContig();
  af.prepareSites();
  if (cnvDebugLevel != 0) std::fprintf(stderr, "Performing SNP segmentation.\n");
  af.segmentSnps(maxSnpIterations_);
  if (cnvDebugLevel != 0) {
    std::fprintf(stderr, "Number of SNP segments: %u.\n", unsigned(af.snpSegments.size()));
    std::fprintf(stderr, "Merging SNP and CNV segments.\n");
  }
  std::vector<JointSegment> segments = mergeSnpAndCnvSegments(*cnvSegments_, af);
  // Each joint segment is fitted to its data before the small ones are merged away.
  for (JointSegment& s : segments) s.fitToData();
  segments = mergeSmallSegments(af, std::move(segments), minSnpWidth_);
  if (cnvDebugLevel != 0) {
    std::fprintf(stderr, "Number of segments after initial merging: %u.\n", unsigned(segments.size()));
    std::fprintf(stderr, "Starts merging neighboring similar segments.\n");
  }
  // The segments are known now, so this list has one entry for each of them, where setUp had one
  // per contig. A negative target count is taken as 0.
  std::vector<int64_t> segmentTargets;
  for (const JointSegment& s : segments) segmentTargets.push_back(std::max(s.numTargets, 0));
  // Checked before the modeller is constructed, so that an oversized run is refused before
  // sampling starts.
  checkChainMemory(segmentTargets, false);
  ACNVModeller modeller(segments, &af, numCopyRatioSamples_, numCopyRatioBurnin_, numAlleleFractionSamples_,
                        numAlleleFractionBurnin_);
  // The adapter and the modeller are both locals, declared in this order so that the modeller is
  // destroyed last.
  ModellerSteps steps(modeller);
  fitAndMergeSimilarSegments(steps, mergeLoop_);
  // Written only after the loop, whose last action is a fit, so the results describe the final
  // segments.
  modeller.writeResults(outputPath_, counting_.tumorSample);
  // The pool belongs to the context, while alleleFraction_ lives on as a member, so the borrowed
  // pointer is dropped.
  af.pool = nullptr;
}

// As an object at namespace scope, this is constructed during static initialisation, without a
// call from the code here.
TemplateAlgoBuilder<TNcnv> registerTNcnv("TNcnv", "_TNcnv");
