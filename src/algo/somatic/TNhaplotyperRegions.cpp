// TNhaplotyper's region calling: one trimmed active region becomes its
// candidate events, read likelihoods, realigned reads, area statistics and
// haplotype BAM records.
//
//   events of the trimmed haplotypes        -> VarMap by position
//   read clips of the padded trimmed region -> selected reads -> pair-HMM
//                                              matrix (pool chunks)
//   each read realigned to its best haplotype, well-modelled reads marked
//   area statistics -> area-info line; haplotypes and reads -> BAM

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "algo/assembler/Cigar.h"
#include "algo/calling/DebugLocations.h"
#include "algo/genotype/Invariant.h"
#include "algo/somatic/TNhaplotyper2Region.h"
#include "algo/somatic/TNhaplotyperEngine.h"
#include "algo/somatic/TNhaplotyperRegion.h"
#include "base/Profile.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFCache.h"

using namespace tnhaplotyper;

void TNhaplotyper::Engine::assembleTask(Task& task) const {
  if (task.debugLevel & 2) {
    std::fputs("org reads\n", stderr);
    printRegionReads(stderr, task.reads, normalIndex_, 'N', 'T');
    dumpReadClips(stderr, task.clips, normalIndex_);
  }
  assembleRegionTask(assembly_, task, task.refHaplotype);
}

void TNhaplotyper::Engine::callRegion(RegionTask& base) {
  Task& task = static_cast<Task&>(base);
  pieces_.push_back(task.region);
  if (task.haplotypes.empty()) return;
  const Interval& trimmed = task.trimmedRegion;
  if (task.debugLevel > 0) std::fprintf(stderr, "#%s:%u-%u\n", trimmed.contig, trimmed.begin + 1, trimmed.end);
  static ProfileCounter* counter = getProfileCounter("calc_region");
  ProfileTimer timer(counter);
  VarMap varMap;
  calcRegion(task.region, trimmed, task.paddedRegion, *task.refHaplotype, task.haplotypes, task.reads, varMap);
}

void TNhaplotyper::Engine::calcRegion(const Interval& piece, const Interval& region, const Interval& paddedRegion,
                                      const Haplotype& refHaplotype,
                                      const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                      const std::list<Read*>& reads, VarMap& varMap) {
  if (dbsnp_) dbsnp_->setWindow(paddedRegion.begin, paddedRegion.end);
  if (cosmic_) cosmic_->setWindow(paddedRegion.begin, paddedRegion.end);
  if (pon_) pon_->setWindow(paddedRegion.begin, paddedRegion.end);
  {
    static ProfileCounter* counter = getProfileCounter("build_variants");
    ProfileTimer timer(counter);
    const uint32_t refBegin = static_cast<uint32_t>(refHaplotype.loc.start);
    addCandidateEvents(haplotypes, refHaplotype,
                       {refHaplotype.bases, refBegin, refBegin + static_cast<uint32_t>(refHaplotype.len),
                        kVariantSnp | kVariantIndel, false},
                       varMap, hapEvents_);
  }
  tnhaplotyper2::clipRegionReads(paddedRegion.begin, paddedRegion.end, reads, param_.clip_by_minbq,
                                 param_.min_base_qual, clips_, mates_);
  const size_t rows = clips_.size(), n = haplotypes.size();
  clipIsTumor_.assign(rows, 0);
  for (size_t z = 0; z < rows; ++z) clipIsTumor_[z] = isTumor(*clips_[z].read);
  const int level = debugLocations().levelFor(region.contig, region.begin, region.end);
  if (level & 0x20) dumpReadClips(stderr, clips_, normalIndex_);
  pairhmm(region, haplotypes, level);

  realClips_ = clips_;
  realign(refHaplotype, haplotypes);
  for (size_t z = 0; z < rows; ++z) {
    const double* row = matrix_.data() + z * n;
    if (n == 0 || std::isnan(row[0])) continue;
    const ReadClip& c = realClips_[z];
    if (tnhaplotyper2::wellModeled(row, static_cast<int>(n), c.eoff - c.soff, param_.max_error_per_read))
      clipStatus_[z] |= kClipWellModeled;
  }
  AreaInfo area;
  bool withArea = false;
  if (outputs_.areaInfo()) {
    hapOrder_.resize(n);
    for (size_t h = 0; h < n; ++h) hapOrder_[h] = static_cast<int>(h);
    std::sort(hapOrder_.begin(), hapOrder_.end(),
              [&haplotypes](int a, int b) { return haplotypes[a]->score > haplotypes[b]->score; });
    withArea = calcAreaInfo(n, hapOrder_, matrix_.data(), clipStatus_, clipIsTumor_, true, true, area);
  }
  HapBamWriter* bam = outputs_.bamWriter();
  if (bam && rows > 0) {
    static ProfileCounter* counter = getProfileCounter("hap_bam");
    ProfileTimer timer(counter);
    bam->addRegion(piece.begin, haplotypes, realClips_, realigned_, matrix_.data(), &refHaplotype);
  }
  if (level & 0x10) traceRealigned(haplotypes);
  genotypeRegion(region, refHaplotype, haplotypes, level, varMap, area.phaseSpan);
  if (withArea) writeAreaInfo(outputs_.areaInfo(), region, area);
  realigned_.clear();
}

void TNhaplotyper::Engine::pairhmm(const Interval& region, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                   int level) {
  const size_t rows = clips_.size(), n = haplotypes.size();
  clipStatus_.assign(rows, 0);
  matrix_.assign(rows * n, 0.0);
  if (n > 0) selectReads(clips_, clipStatus_, matrix_.data(), n);
  if (level & 0x10) {
    std::fputs("reads after filtering:\n", stderr);
    for (size_t z = 0; z < rows; ++z) {
      if (std::isnan(matrix_[z * n])) {
        checkInvariant(!(clipStatus_[z] & kClipPassBaseFilter), "TNhaplotyperRegions.cpp", __func__,
                       "!(clipstatus[ir] & CLIP_PASS_BASE_FILTER)");
        continue;
      }
      const ReadClip& c = clips_[z];
      dumpReadClip(stderr, static_cast<int>(z), *c.read, c.sloc, c.soff, c.eoff, c.read->quals(), normalIndex_);
    }
  }
  if (level & 8)
    std::fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", region.contig, region.begin, region.end,
                 static_cast<unsigned long>(rows), static_cast<unsigned long>(n));
  if (rows == 0 || n == 0) return;
  fillReadLikelihoods(*pairHmm_, clips_, haplotypes, ctx_->pool, param_.phmm_chunk_size, level, region,
                      likelihoodInputs_, matrix_.data());
}

void TNhaplotyper::Engine::realign(const Haplotype& refHaplotype,
                                   const std::vector<std::unique_ptr<Haplotype>>& haplotypes) {
  static ProfileCounter* counter = getProfileCounter("realign");
  ProfileTimer timer(counter);
  const size_t rows = realClips_.size(), n = haplotypes.size();
  realigned_.clear();
  realigned_.resize(rows);
  tnhaplotyper2::RealignRules rules;
  rules.leftAlignAlways = true;
  rules.skipImpossible = true;
  for (size_t z = 0; z < rows; ++z)
    realigned_[z] = tnhaplotyper2::realignClip(realClips_[z], matrix_.data() + z * n, haplotypes, refHaplotype, rules);
}

void TNhaplotyper::Engine::traceRealigned(const std::vector<std::unique_ptr<Haplotype>>& haplotypes) const {
  printRegionHaplotypes(stderr, haplotypes);
  const size_t n = haplotypes.size();
  for (int tumor = 1; tumor >= 0; --tumor) {
    for (size_t z = 0; z < realClips_.size(); ++z) {
      if (clipIsTumor_[z] != tumor || !(clipStatus_[z] & kClipWellModeled)) continue;
      const ReadClip& c = realClips_[z];
      std::fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c\n", static_cast<int>(z), c.read->name, c.sloc + 1, c.eoff - c.soff,
                   cigarToString(c.read).c_str(), tumor ? 'T' : 'N');
      for (size_t h = 0; h < n; ++h) std::fprintf(stderr, "\t%f", matrix_[z * n + h]);
      std::fputc('\n', stderr);
    }
  }
}
