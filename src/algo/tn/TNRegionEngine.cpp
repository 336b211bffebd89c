/*
 * Joins the pipeline's region tasks to the shared region calling. A task clips its reads,
 * assembles haplotypes and may compute the likelihoods on a pool thread; callRegion later hands
 * that result to calcRegion. During genotyping, annotation works on the state siteAlleles left for
 * the current position, and markAnnotationReads has to run before annotateCall. Each shard goes
 * through beginShard, process and finish, which closes the outputs.
 */
#include "algo/tn/TNRegionEngine.h"

#include <limits>

#include "algo/annotator/Annotator.h"
#include "algo/calling/GivenAlleles.h"
#include "algo/genotype/AlleleCount.h"
#include "algo/tn/ClipStatus.h"
#include "base/Profile.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

// One region's work plus what calcRegion needs from it later. It owns the reference haplotype and
// the likelihood buffers, so both last from assembly until callRegion.
class TNRegionEngine::Task final : public RegionTask {
 public:
  explicit Task(const TNRegionEngine* engine) : engine_(engine) {}
  std::unique_ptr<Haplotype> refHaplotype;
  RegionReads regionReads;

 protected:
  // On a pool thread: reads the task and the engine's constant settings only.
  void assemble() override {
    // The order matters: mates are linked on the clips made here, and the trace prints the clips
    // after linking.
    clipRegionReads(*this, engine_->settings_.minBaseQual, engine_->clipFlags_, engine_->settings_.minMapQual);
    if (engine_->linkMates_) linkOverlappingMates(&clips);
    if (debugLevel & 2) engine_->traceTaskReads(stderr, *this);
    assembleRegionTask(engine_->assembly_, *this, refHaplotype);
    // Without haplotypes there is nothing to score. When this step is skipped, regionReads.ready
    // stays false and calcRegion reads the region itself.
    if (!haplotypes.empty() && engine_->readAhead_)
      engine_->readRegionAhead(trimmedRegion, paddedRegion, *refHaplotype, haplotypes, reads,
                               engine_->outputs_.bamWriter(), regionReads);
  }

 private:
  const TNRegionEngine* engine_;
};

// Without loci settings scan_ stays null, so the locus scoring methods may be called only on an
// engine built with them.
TNRegionEngine::TNRegionEngine(AlgoContext* ctx, TNAssemblyCaller* algo, const Settings& settings)
    : VariantCallAlgo::Engine(ctx, algo),
      TNRegionCalling(settings.calling),
      tumorIndex_(algo->tumorIndex()),
      normalIndex_(algo->normalIndex()),
      assembly_(settings.assembly),
      clipFlags_(settings.clipFlags),
      linkMates_(settings.linkMates),
      readAhead_(settings.readAhead),
      minReadMapq_(settings.minReadMapq),
      minReadLength_(settings.minReadLength),
      givenAlleles_(settings.givenAlleles),
      outputs_(algo),
      scan_(settings.loci ? new tn::LocusScan(*settings.loci, algo->tumorIndex()) : nullptr),
      pipeline_(ctx, this, settings.pipeline, &spanBegin_, &spanEnd_) {}

TNRegionEngine::~TNRegionEngine() = default;

void TNRegionEngine::startAnnotationContext(AnnotationContext& context,
                                            std::vector<GenotypeLikelihoods>& genotypes) {
  // The context only points at genotypes and the engine's tables, so the caller must keep
  // genotypes alive as long as the context.
  genotypes.assign(2, GenotypeLikelihoods());
  context.genotypes = &genotypes;
  context.contig = shardContig();
  context.sampleNames = &outputSamples_;
  context.sampleIndex = &outputToInput_;
  context.readColumn = &inputToOutput_;
  context.header = &header_;
}

// Chooses the clips the annotators see among those siteAlleles found at the site. A clip the
// selection left out still counts; one that was selected but is not well modelled does not. The
// read must overlap the half-open window: a read ending at 150 misses a window beginning at 150.
void TNRegionEngine::markAnnotationReads(uint32_t begin, uint32_t end) {
  for (size_t z = 0; z < realClips_.size(); ++z) {
    int& st = clipStatus_[z];
    // The status outlives the call, so the mark of an earlier window must go first.
    st &= ~kClipAnnotate;
    if (!(st & kClipAtSite) || ((st & kClipPassBaseFilter) && !(st & kClipWellModeled))) continue;
    const Read& read = *realClips_[z].read;
    if (read.start < end && read.end > begin) st |= kClipAnnotate;
  }
}

void TNRegionEngine::annotateCall(uint32_t pos, size_t calledAlt, const Haplotype& refHaplotype, VCFRecord& record,
                                  tn::SiteAnnotations& out) {
  static ProfileCounter* counter = getProfileCounter("annotate");
  ProfileTimer timer(counter);
  const size_t width = site_.alts.size() + 1;
  // A copy, because the masking below must not reach the site's own likelihoods. Rows are width
  // cells long: with two alternates width is 3, and clip 4 is masked through cell 12, its REF
  // column.
  annotationRows_ = alleleLikelihoods_;
  for (size_t z = 0; z < realClips_.size(); ++z)
    if (!(clipStatus_[z] & kClipAnnotate)) annotationRows_[z * width] = std::numeric_limits<double>::quiet_NaN();
  // The other alternates are emptied rather than removed, so calledAlt and the matrix columns
  // still match.
  annotationAlts_ = site_.alts;
  for (size_t a = 0; a < annotationAlts_.size(); ++a)
    if (a != calledAlt) annotationAlts_[a].length = 0;
  AnnotationContextTNnovo context;
  std::vector<GenotypeLikelihoods> genotypes;
  startAnnotationContext(context, genotypes);
  setSiteContext(context, pos, record.ref, annotationAlts_, annotationRows_.data(), refHaplotype, calledAlt, &out);
  for (const std::unique_ptr<Annotator>& a : annotators_) a->annotate(record, context);
}

// Takes its own copy of the source. The returned pointer stays valid when knownSites_ grows, since
// the vector moves only the owning pointers.
VCFCache* TNRegionEngine::addKnownSites(const VCFCache* source, bool regionWindows) {
  if (!source) return nullptr;
  knownSites_.push_back({std::unique_ptr<VCFCache>(new VCFCache(*source)), regionWindows});
  return knownSites_.back().cache.get();
}

void TNRegionEngine::beginShard() {
  VariantCallAlgo::Engine::beginShard();
  pipeline_.beginShard();
  const char* contig = shardContig();
  for (auto& k : knownSites_) k.cache->setContig(contig);
  outputs_.open(*this);
}

void TNRegionEngine::process(uint32_t begin, uint32_t end) { pipeline_.process(begin, end); }

std::unique_ptr<Algo::Result> TNRegionEngine::finish() {
  pipeline_.finish();
  std::unique_ptr<TNAssemblyCaller::Result> r(new TNAssemblyCaller::Result);
  outputs_.close(*r);
  r->vcf = VariantCallAlgo::Engine::finish();
  return r;
}

LocusScores TNRegionEngine::scoreLoci(const LocusBatch& batch) {
  scan_->score(batch, pipeline_);
  return withGivenSites(batch);
}

// The ahead path splits scoreLoci into prepareLociAhead, scoreLociAhead and scoredLociAhead; given
// sites are added only in the last step.
bool TNRegionEngine::prepareLociAhead(const LocusBatch& batch) { return scan_->prepareAhead(batch, pipeline_); }

void TNRegionEngine::scoreLociAhead() { scan_->run(); }

LocusScores TNRegionEngine::scoredLociAhead(const LocusBatch& batch) { return withGivenSites(batch); }

LocusScores TNRegionEngine::withGivenSites(const LocusBatch& batch) {
  // A given allele's start is active wherever it lies.
  if (givenAlleles_ && given_)
    markGivenSites(*given_, pipeline_.spanBegin(), batch.from, batch.end, scan_->activity(), scan_->spread(),
                   givenEvents_);
  return scan_->scores();
}

bool TNRegionEngine::admitRead(const Read& read) const {
  return read.mapq >= minReadMapq_ && read.len >= minReadLength_;
}

void TNRegionEngine::traceTaskReads(FILE* trace, const RegionTask& task) const {
  std::fputs("org reads\n", trace);
  printRegionReads(trace, task.reads, normalIndex_, 'N', 'T');
  printReadClips(trace, task.clips, normalIndex_);
}

std::unique_ptr<RegionTask> TNRegionEngine::newTask() { return std::unique_ptr<RegionTask>(new Task(this)); }

// Returns false when given alleles are in use and none was filed for the region, which leaves
// varMap empty.
bool TNRegionEngine::prepareTask(RegionTask& task) {
  // The clips are made in the task, off the engine's thread.
  if (!givenAlleles_ || !given_) return true;
  fileGivenAlleles(*given_, task.region, task, givenEvents_);
  // With given alleles only pieces holding a usable one are called.
  return !task.varMap.empty();
}

void TNRegionEngine::callRegion(RegionTask& base) {
  // The cast holds because newTask creates only this type.
  Task& task = static_cast<Task&>(base);
  // Recorded before the early return, so pieces without haplotypes are listed too.
  pieces_.push_back(task.region);
  if (task.haplotypes.empty()) return;
  const Interval& trimmed = task.trimmedRegion;
  // Intervals are 0-based and half-open: begin 99, end 200 prints as 100-200.
  if (task.debugLevel > 0) std::fprintf(stderr, "#%s:%u-%u\n", trimmed.contig, trimmed.begin + 1, trimmed.end);
  static ProfileCounter* counter = getProfileCounter("calc_region");
  ProfileTimer timer(counter);
  const Interval& padded = task.paddedRegion;
  if (dbsnp_) dbsnp_->setWindow(padded.begin, padded.end);
  for (auto& k : knownSites_)
    if (k.regionWindows) k.cache->setWindow(padded.begin, padded.end);
  calcRegion(task.region, trimmed, padded, *task.refHaplotype, task.haplotypes, task.reads, task.varMap,
             outputs_.bamWriter(), outputs_.areaInfo(), &task.regionReads);
}
