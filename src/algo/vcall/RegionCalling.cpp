// Region calling of the Haplotyper engine: one consumed assembly task
// becomes records, in region order, on the engine's thread.
//
//   candidate events of the trimmed haplotypes  -> the task's VarMap
//   read clips over the padded region           -> pair-HMM matrix (pool chunks)
//   each read realigned to its best haplotype   -> RealignedReads (pool chunks)
//   each VarMap position in the trimmed region  -> genotyped, annotated, written

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <string>

#include "algo/annotator/Phaser.h"
#include "algo/assembler/Cigar.h"
#include "algo/calling/DebugLocations.h"
#include "algo/calling/ReadRealignment.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "algo/vcall/StrErrorClipping.h"
#include "base/Profile.h"
#include "base/coop.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/reference/Contig.h"

namespace {

// Shortest clip, as eoff - soff, that goes to the pair-HMM: 9 bases are excluded, 10 are kept.
constexpr int32_t kMinClipLength = 10;
// Both the clips per pool task and the threshold for using the pool: 200 clips run on the calling
// thread, 201 become chunks of 200 and 1.
constexpr uint32_t kRealignChunk = 200;
// Last bin of hist_hcnt; a region with 128 or more haplotypes is counted there, so index 128 must
// exist.
constexpr int kMaxHaplotypeBin = 128;
constexpr uint32_t kFlank = 100;

// Excluded before the pair-HMM: a NaN with the sign bit set.
const double kExcluded = -std::numeric_limits<double>::quiet_NaN();

// Waits for every future, helping the pool, then raises the first stored
// exception in order.
void waitAll(thread_coop* pool, std::vector<std::future<void>>& futures) {
  pool->waitAll(futures.begin(), futures.end());
}

}  // namespace

// Sets up the state that the rest of the region's calling reads: the reference window, the
// confidence cursor and the dbSNP events. The window members are set before the first return
// because the reference-confidence path taken without haplotypes is still part of this region.
void Haplotyper::Engine::callRegion(RegionTask& base) {
  AssemblyTask& task = static_cast<AssemblyTask&>(base);
  // The engine takes over the window's reference (its old buffer dies with
  // the task).
  regionRef_.swap(task.refBases);
  // Positions are absolute, so the base at pos is refBases_[pos - refBegin_]. A window starting at
  // 1000 with 500 bases gives refEnd_ 1500, which is exclusive.
  refBegin_ = task.assemblyWindow.begin;
  refEnd_ = task.assemblyWindow.begin + static_cast<uint32_t>(regionRef_.size());
  refBases_ = regionRef_.data();
  // First position whose reference confidence has not been handed on. genotypeSite moves it past
  // each record, and callHaplotypes hands on what remains up to the region's end.
  refConfNext_ = task.region.begin;
  // Until this turns true, regionDepth_ and regionCells_ do not describe this region and must not
  // be read.
  regionAccumulated_ = false;
  if (task.haplotypes.empty()) {
    if (emitMode_ == kEmitGvcf) regionRefConfidence(task, task.assemblyWindow.end);
    return;
  }
  // Cleared even without a dbSNP source, so that no events of an earlier region remain.
  dbsnpEvents_.clear();
  if (dbsnp_) {
    static ProfileCounter* counter = getProfileCounter("fetch_db");
    ProfileTimer timer(counter);
    dbsnp_->setWindow(task.trimmedRegion.begin, task.trimmedRegion.end);
    dbsnp_->getEvents(task.trimmedRegion.begin, task.trimmedRegion.end, dbsnpEvents_);
  }
  static ProfileCounter* counter = getProfileCounter("calc_region");
  ProfileTimer timer(counter);
  // genotypeSite and breakendValues reach the task through this pointer and test it for null. It
  // is reset afterwards because the engine does not own the task.
  callTask_ = &task;
  callHaplotypes(task);
  callTask_ = nullptr;
  // After the swaps in callHaplotypes, task.calling holds the engine's previous buffers, so it is
  // their capacity that is kept for a later task.
  keepCallingBuffers(task.calling);
}

// Fills task.calling and task.varMap and changes no engine member, being const. The outcome tells
// callHaplotypes how far it came: kNoReference leaves clips and matrix unfilled, kNoUsableRead
// fills only those two, kReady fills everything.
void Haplotyper::Engine::prepareCalling(AssemblyTask& task) const {
  RegionCallInputs& in = task.calling;
  const std::vector<std::unique_ptr<Haplotype>>& haplotypes = task.haplotypes;
  const Interval& trimmed = task.trimmedRegion;
  const Interval& padded = task.paddedRegion;
  VarMap& varMap = task.varMap;
  const int n = static_cast<int>(haplotypes.size());
  const char* refBases = task.refBases.data();
  const uint32_t refBegin = task.assemblyWindow.begin;
  const uint32_t refEnd = refBegin + static_cast<uint32_t>(task.refBases.size());

  // 1. Candidate events of every haplotype against the reference one.
  {
    static ProfileCounter* counter = getProfileCounter("build_variants");
    ProfileTimer timer(counter);
    in.ref = nullptr;
    for (const auto& h : haplotypes)
      if (h->isRef) {
        in.ref = h.get();
        break;
      }
    if (!in.ref) {
      in.outcome = RegionCallInputs::kNoReference;
      return;
    }
    // One buffer per thread, so the capacity it has grown to survives from region to region.
    thread_local std::vector<Event> events;
    addCandidateEvents(haplotypes, *in.ref, {refBases, refBegin, refEnd, variantTypes_, given_ != nullptr}, varMap,
                       events);
  }

  // 2. The calling clips: the task's reads over the padded region.
  std::vector<ReadClip>& clips = in.callClips;
  {
    static ProfileCounter* counter = getProfileCounter("clip_region");
    ProfileTimer timer(counter);
    makeReadClips(padded.begin, padded.end, static_cast<uint8_t>(param_.min_base_qual), task.reads, &clips,
                  param_.clip_flags);
    // Needs the candidate events already in varMap, and comes before the length test below, so
    // that a clip is measured as it stands after this step.
    if (param_.trim_str_errors >= 2)
      clipStrErrors(clips, 5, param_.min_base_qual, refBases, task.refBases.size(), refBegin, &varMap);
    linkOverlappingMates(&clips);
  }

  // 3. The matrix, excluded reads marked.
  const size_t rows = clips.size();
  std::vector<double>& matrix = in.matrix;
  // Row z starts at z * n: with 3 haplotypes, clip 2 against haplotype 1 is cell 7. The product is
  // taken in size_t, so it does not overflow int.
  matrix.assign(rows * static_cast<size_t>(n), 0.0);
  size_t usable = 0;
  for (size_t z = 0; z < rows; ++z) {
    const ReadClip& c = clips[z];
    if (c.eoff - c.soff < kMinClipLength || c.read->mapq < param_.min_map_qual ||
        c.read->isMasked(param_.calc_read_mask)) {
      // Only the first cell of the row carries the mark, and readers test that cell alone. It
      // exists because a reference haplotype was found above, so n is at least 1.
      matrix[z * static_cast<size_t>(n)] = kExcluded;
    } else {
      ++usable;
    }
  }
  // Also taken when there are no clips at all. The realigned clips and their index arrays are
  // still unfilled here, so the caller must return before using them.
  if (usable == 0) {
    in.outcome = RegionCallInputs::kNoUsableRead;
    return;
  }

  // 4, 5. Likelihoods.
  const int level = debugLocations().levelFor(trimmed.contig, trimmed.begin, trimmed.end);
  in.debugLevel = level;
  if (level & 8)
    std::fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", trimmed.contig, trimmed.begin, trimmed.end,
                 static_cast<unsigned long>(rows), static_cast<unsigned long>(n));
  {
    // The task's own: while this thread waits for the chunks it may run
    // another region's task, which fills inputs of its own.
    ReadLikelihoodInputs scratch;
    in.likelihoodChunks = fillReadLikelihoods(*pairHmm_, clips, haplotypes, ctx_->pool, param_.phmm_chunk_size, level,
                                              trimmed, scratch, matrix.data());
  }

  // 6. Realignment of a copy of the clips.
  in.realClips = clips;
  // Works on in.realClips, while callClips stay apart for the reference confidence that
  // genotypeSite may accumulate from them.
  in.realignChunks = realignClips(haplotypes, *in.ref, level, in);
  // A clip without a realigned read keeps haplotype -1.
  in.clipHaplotypes.assign(rows, -1);
  in.clipSamples.assign(rows, -1);
  for (size_t z = 0; z < rows; ++z) {
    if (in.realigned[z]) in.clipHaplotypes[z] = in.realigned[z]->hapIndex;
    in.clipSamples[z] = outputSample(*in.realClips[z].read);
  }
  in.outcome = RegionCallInputs::kReady;
}

// Takes over the prepared inputs, then genotypes the sites in position order. Each early return
// still hands out reference confidence in gVCF mode, so the region leaves no gap there.
void Haplotyper::Engine::callHaplotypes(AssemblyTask& task) {
  const std::vector<std::unique_ptr<Haplotype>>& haplotypes = task.haplotypes;
  const Interval& trimmed = task.trimmedRegion;
  VarMap& varMap = task.varMap;
  const int n = static_cast<int>(haplotypes.size());

  // 1-6 unless the task computed them when it was assembled.
  RegionCallInputs& in = task.calling;
  if (in.outcome == RegionCallInputs::kNotPrepared) prepareCalling(task);
  // Done before the outcome is examined, so the spare objects are also kept when the region
  // returns early.
  keepRealigned(in.spareRealigned);
  likelihoodChunks_ += in.likelihoodChunks;
  realignChunks_ += in.realignChunks;
  if (in.outcome == RegionCallInputs::kNoReference) {
    // Assembly always keeps the reference haplotype; should it not, the
    // region is called as if nothing had been assembled.
    std::fprintf(stderr, "%s:%u-%u: no reference haplotype, region not called\n", task.region.contig,
                 task.region.begin + 1, task.region.end);
    if (emitMode_ == kEmitGvcf) regionRefConfidence(task, task.assemblyWindow.end);
    return;
  }
  // The engine takes the inputs over; its previous buffers die with the task.
  callClips_.swap(in.callClips);
  matrix_.swap(in.matrix);
  const bool gvcf = emitMode_ == kEmitGvcf;
  const uint32_t contigLength = ctx_->contig ? ctx_->contig->length : task.region.end + kFlank;
  // A region ending at 5000 gets a window to 5100, or to 5040 on a contig of that length. Without
  // a contig the fallback length equals the sum, so nothing is cut.
  const uint32_t tailWindowEnd = std::min(task.region.end + kFlank, contigLength);
  if (in.outcome == RegionCallInputs::kNoUsableRead) {
    if (gvcf) regionRefConfidence(task, tailWindowEnd);
    return;
  }
  // Only a kReady preparation fills these four, hence their swap comes after the kNoUsableRead
  // return.
  realClips_.swap(in.realClips);
  realigned_.swap(in.realigned);
  clipHaplotypes_.swap(in.clipHaplotypes);
  clipSamples_.swap(in.clipSamples);
  const int level = in.debugLevel;
  const size_t rows = callClips_.size();

  // 7. Histograms.
  if (param_.output_assemble_metric) {
    int counted = 0, poor = 0;
    for (size_t z = 0; z < rows; ++z) {
      const double v = matrix_[z * static_cast<size_t>(n)];
      // The sign bit separates the two kinds of NaN: set means excluded before the pair-HMM and
      // not counted; clear means counted as poor.
      if (std::isnan(v) && std::signbit(v)) continue;
      ++counted;
      if (std::isnan(v)) ++poor;
    }
    // Whole percent, rounded down: 3 poor of 8 counted goes to bin 37. The index runs from 0 to
    // 100, so 101 bins are needed.
    if (counted > 0) ++metrics_.hist_poor_read_ratio[static_cast<size_t>(poor * 100 / counted)];
    ++metrics_.hist_hcnt[static_cast<size_t>(std::min(n, kMaxHaplotypeBin))];
  }

  // 8. The region's records of the haplotype BAM.
  if (HapBamWriter* bam = bamShard_.writer()) {
    static ProfileCounter* counter = getProfileCounter("hap_bam");
    ProfileTimer t(counter);
    bam->addRegion(task.region.begin, haplotypes, realClips_, realigned_, matrix_.data());
  }

  // 9. Trace of the haplotypes and of the per-read likelihoods.
  if (level & 16) {
    printRegionHaplotypes(stderr, haplotypes);
    for (size_t z = 0; z < rows; ++z) {
      const double* row = matrix_.data() + z * static_cast<size_t>(n);
      // Skips rows with a NaN of either sign.
      if (std::isnan(row[0])) continue;
      const ReadClip& c = realClips_[z];
      std::fprintf(stderr, "%s\t%u\t%d\t%s", c.read->name, c.sloc + 1, c.eoff - c.soff, cigarToString(c.read).c_str());
      for (int h = 0; h < n; ++h) std::fprintf(stderr, "\t%f", row[h]);
      std::fputc('\n', stderr);
    }
  }

  // 10. Genotyping of every candidate position of the trimmed region.
  {
    static ProfileCounter* counter = getProfileCounter("call_region");
    ProfileTimer timer(counter);
    // Sums the room for rewritten alts over all sites before the first is genotyped. With a
    // longest ref of 3, an entry of ref length 1 and alt length 2 adds 2 + 3 - 1 + 1 = 5.
    size_t text = 0;
    for (auto it = varMap.lower_bound(trimmed.begin); it != varMap.end() && it->first < trimmed.end; ++it) {
      int longest = 0;
      for (const VarEntry& e : it->second) longest = std::max(longest, e.ref.length);
      // A rewritten alt takes its padding, or one '.' for a breakend.
      for (const VarEntry& e : it->second)
        if (e.alt.length > 0 && (e.ref.length < longest || e.alt.flags != 0))
          text += static_cast<size_t>(e.alt.length + longest - e.ref.length + 1);
    }
    genotyper_.reserveText(text);
    std::unique_ptr<BuggyPhaser> phaser;
    // With phasing on, records are held back, because phase() runs only after the last site;
    // writing them comes after that.
    if (param_.phasing != 0) {
      holdRecords_ = true;
      int refHap = -1;
      for (int i = 0; i < n && refHap < 0; ++i)
        if (haplotypes[static_cast<size_t>(i)]->isRef) refHap = i;
      phaser.reset(new BuggyPhaser(n, refHap, pendingRecords_));
    }
    // genotypeSite stands first in the condition, so it runs with or without a phaser. The phaser
    // takes alleles and groups at once, before the next site rebuilds them in genotyper_.
    for (auto it = varMap.lower_bound(trimmed.begin); it != varMap.end() && it->first < trimmed.end; ++it)
      if (genotypeSite(it->first, it->second, n) && phaser) phaser->add(genotyper_.alleles(), genotyper_.groups());
    if (phaser) {
      if (!outputSamples_.empty()) phaser->phase(outputSamples_[0]);
      phaser.reset();
    }
    if (holdRecords_) writePendingRecords();
    if (gvcf) {
      // Still false when no site reached the accumulation in genotypeSite.
      if (!regionAccumulated_) {
        // No record after all: all of the region from the assembly clips.
        static ProfileCounter* inactive = getProfileCounter("calc_inactive");
        ProfileTimer t(inactive);
        accumulateRefConfidence(task.region.begin, task.region.end, task.region.begin, tailWindowEnd, task.clips,
                                refBases_, refBegin_, refEnd_, regionBatch(task.region));
        regionAccumulated_ = true;
      }
      // Hands on the stretch after the last record. If a record at 1995 spans 10 reference bases
      // and the region ends at 2000, the cursor is at 2005 and nothing is left.
      if (refConfNext_ < task.region.end)
        handRefConfidence(task.region.begin, refConfNext_, task.region.end, regionDepth_, regionCells_);
    }
  }
  keepRealigned(realigned_);
}

void Haplotyper::Engine::keepCallingBuffers(RegionCallInputs& in) {
  // Comes first, as it empties the vector, so the buffer stored by the next line holds no reads.
  keepRealigned(in.realigned);
  spareCalling_.pair(in, [](auto& spare, auto& buffer) { spare.keep(buffer); });
}

void Haplotyper::Engine::giveCallingBuffers(RegionCallInputs& in) {
  spareCalling_.pair(in, [](auto& spare, auto& buffer) { spare.take(buffer); });
}

// Skips null slots; reads beyond the limit of 4096 spares are destroyed by the clear. The vector
// itself keeps its capacity.
void Haplotyper::Engine::keepRealigned(std::vector<std::unique_ptr<RealignedRead>>& reads) {
  constexpr size_t kMaxSpareRealigned = 4096;
  for (auto& r : reads)
    if (r && spareRealigned_.size() < kMaxSpareRealigned) spareRealigned_.push_back(std::move(r));
  reads.clear();
}

// Returns the number of pool chunks, or 0 if the work ran on the calling thread. 450 clips become
// [0, 200), [200, 400) and [400, 450), so 3.
size_t Haplotyper::Engine::realignClips(const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                        const Haplotype& refHaplotype, int level, RegionCallInputs& in) const {
  const size_t rows = in.realClips.size();
  in.realigned.clear();
  // Gives each clip a null slot before any chunk starts, so chunks can fill their own ranges
  // without the vector growing under them.
  in.realigned.resize(rows);
  if (rows > kRealignChunk && ctx_->pool) {
    std::vector<std::future<void>> futures;
    for (size_t first = 0; first < rows; first += kRealignChunk) {
      const uint32_t a = static_cast<uint32_t>(first), b = static_cast<uint32_t>(std::min(rows, first + kRealignChunk));
      const Haplotype* ref = &refHaplotype;
      const auto* haps = &haplotypes;
      RegionCallInputs* inputs = &in;
      // The task holds pointers to the caller's objects, so the wait below must finish before this
      // function returns.
      futures.push_back(ctx_->pool->submit([haps, ref, inputs, a, b, level] {
        realignReadChunk(*haps, inputs->matrix.data(), *ref, inputs->realClips, inputs->realigned, a, b, level,
                         &inputs->spareRealigned);
      }));
    }
    waitAll(ctx_->pool, futures);
    return futures.size();
  }
  realignReadChunk(haplotypes, in.matrix.data(), refHaplotype, in.realClips, in.realigned, 0,
                   static_cast<uint32_t>(rows), level, &in.spareRealigned);
  return 0;
}

// Returns true only for a site with count above 0, which is what the phaser receives. A given site
// with count 0, or a reference-only site under kEmitAll, is annotated but still returns false.
bool Haplotyper::Engine::genotypeSite(uint32_t pos, const std::vector<VarEntry>& entries, int n) {
  const bool gvcf = emitMode_ == kEmitGvcf;
  const bool given = given_ != nullptr;
  SiteGenotyper::Input in;
  in.pos = pos;
  in.entries = &entries;
  in.given = given;
  in.gvcf = gvcf;
  in.reference = refBases_ + (pos - refBegin_);
  in.haplotypeCount = n;
  SiteGenotyper& g = genotyper_;
  const int r = g.buildAlleles(in);
  // r is the number of reference bases the site spans. With refEnd_ 1500, a site at 1498 with r =
  // 3 would need 1501 and is dropped.
  if (r <= 0 || pos + static_cast<uint32_t>(r) > refEnd_) return false;
  g.fillTable(pos, r, realClips_, matrix_.data(), n);
  g.prune(param_.max_alt_alleles, gvcf);
  // Counted after prune, which limits the alts, and checked before the likelihoods are computed
  // for that many genotypes.
  const double genotypes = genotypeCount(g.alleles().size(), param_.ploidy);
  if (!genotypeRoom_.fits(genotypes)) refuseSite(pos, genotypes);
  g.genotypeLikelihoods(clipSamples_, param_.ploidy, sampleLikelihoods_);
  std::vector<Allele>& alleles = g.alleles();

  VariantSite site;
  site.pos = pos;
  // The site borrows the genotyper's vector, so the tail trimming further down also shows in the
  // alleles that annotate receives.
  site.alts = &alleles;
  site.genotypes = &sampleLikelihoods_;
  site.readClips = &realClips_;
  site.clipHaplotypes = clipHaplotypes_.data();
  if (alleles.empty()) {
    if (emitMode_ != kEmitAll) return false;
    site.ref = Allele{in.reference, 1};
    site.readLikelihoods = g.table().data();
    annotate(site);
    return false;
  }
  double qual = 0;
  const int count = calcSiteQual(alleles, sampleLikelihoods_, qual, emitMode_, g.allSubstitutions(), callConf_, emitConf_);
  if (count == 0 && !given) return false;
  if (gvcf && callTask_) {
    // The bases before the record get their reference confidence first.
    if (!regionAccumulated_) {
      const RegionConfidence& rc = callTask_->confidence;
      // The confidence came with the task, so the pointers refer to the task's vectors and are
      // good only while the task lives.
      if (rc.kind == RegionConfidence::kCalled) {
        regionDepth_ = rc.depth.data();
        regionCells_ = rc.likelihoods.data();
      } else {
        static ProfileCounter* counter = getProfileCounter("calc_inactive");
        ProfileTimer timer(counter);
        accumulateRegionRefConfidence(*callTask_, callClips_, callTask_->clips, refBases_, refBegin_, refEnd_,
                                      regionBatch(callTask_->region));
      }
      regionAccumulated_ = true;
    }
    // Hands on [refConfNext_, pos) before the record is annotated, which keeps the output in
    // position order. With the cursor at 1000 and a record at 1200, that is 1000 to 1199.
    if (refConfNext_ < pos) handRefConfidence(callTask_->region.begin, refConfNext_, pos, regionDepth_, regionCells_);
  }
  // Needs the full length r, so it runs before the common tail is trimmed.
  g.maskForAnnotation(pos, r, realClips_);
  const int refLength = g.trimCommonTail(r, count < 1);
  // Asked after the trimming, as it reads the allele lengths in their final form. The text lives
  // in a member, so the pointer holds through annotate.
  if (breakendValues(n)) site.breakendHaplotypes = &bndhap_;
  site.ref = Allele{in.reference, refLength};
  site.qual = qual;
  site.readLikelihoods = g.table().data();
  annotate(site);
  // The maximum matters for overlapping records: after one at 1200 spanning 10 bases the cursor is
  // 1210, and a single-base record at 1205 must not pull it back to 1206.
  refConfNext_ = std::max(refConfNext_, pos + static_cast<uint32_t>(refLength));
  return count > 0;
}

void Haplotyper::Engine::refuseSite(uint32_t pos, double genotypes) const {
  // <NON_REF> is no allele --max_alt_alleles counts.
  const size_t nonRef = emitMode_ == kEmitGvcf ? 1 : 0;
  const size_t alts = genotyper_.alleles().size() - nonRef;
  // With 0 no number of alts fits at this ploidy, so the message then suggests only a lower
  // ploidy.
  const size_t fit = genotypeRoom_.mostAltsBelow(alts, nonRef, param_.ploidy);
  genotypeRoom_.refuse(std::string(ctx_->shard.contig) + ":" + std::to_string(pos + 1), alts, param_.ploidy, genotypes,
                       fit > 0 ? "lower --max_alt_alleles to " + std::to_string(fit) + " or --ploidy" : "lower --ploidy");
}

// Builds one comma-separated field per allele of nonzero length in bndhap_. Returns false, leaving
// the old text there, if no allele is a breakend or no task is set.
bool Haplotyper::Engine::breakendValues(int haplotypeCount) {
  const std::vector<Allele>& alleles = genotyper_.alleles();
  bool any = false;
  for (const Allele& a : alleles) any = any || (a.length > 0 && isBreakendAllele(a));
  if (!any || !callTask_) return false;
  // Per written ALT: a breakend's haplotype as its aligned part, "|" and
  // the haplotype's CIGAR; "." for the others.
  bndhap_.clear();
  for (size_t k = 0; k < alleles.size(); ++k) {
    const Allele& a = alleles[k];
    // A zero-length allele gets no field at all, not even a dot.
    if (a.length == 0) continue;
    if (!bndhap_.empty()) bndhap_ += ',';
    // Allele 0 is the reference, so alt k is asked for as k + 1. A result of -1 ends up as a dot,
    // like an allele that is no breakend.
    const int h = isBreakendAllele(a) ? genotyper_.bestHaplotypeForAllele(k + 1, matrix_.data(), haplotypeCount) : -1;
    if (h < 0) {
      bndhap_ += '.';
      continue;
    }
    const Haplotype& hap = *callTask_->haplotypes[static_cast<size_t>(h)];
    const size_t len = hap.len, altLength = static_cast<size_t>(a.length);
    if (a.bases[0] == '.') {
      // An alt that starts with a dot keeps the haplotype's end, others its start. For a haplotype
      // of 300 and an alt of 12, this skips 10 bases and keeps 290; the other branch keeps the
      // first 302 - 12 = 290. Both are bounded, so an alt longer than the haplotype gives an empty
      // part instead of an unsigned wrap.
      const size_t from = std::min(len, altLength - 2);
      bndhap_.append(hap.bases + from, len - from);
    } else {
      bndhap_.append(hap.bases, len + 2 > altLength ? len + 2 - altLength : 0);
    }
    bndhap_ += '|';
    bndhap_ += cigarToString(hap.cigar);
  }
  return true;
}
