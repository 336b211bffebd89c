// TNhaplotyper2's region calling: one trimmed active region becomes records.
//
//   events of the trimmed haplotypes        -> VarMap by position
//   read clips of the padded trimmed region -> pair-HMM matrix (pool chunks)
//   each read realigned to its best haplotype, poorly modelled reads marked
//   each VarMap position inside the region:
//     site alleles and per-allele likelihoods (best haplotype carrying it)
//     contamination downsampling, one read per overlapping mate pair
//     tumour, normal and normal-artifact LODs -> kept alleles -> record
//   records phased per region, then written with ECNT.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>

#include "algo/annotator/Phaser.h"
#include "algo/assembler/Cigar.h"
#include "algo/calling/ReadRealignment.h"
#include "algo/genotype/AlleleCount.h"
#include "algo/genotype/Invariant.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/somatic/TNhaplotyper2Annotators.h"
#include "algo/somatic/TNhaplotyper2Engine.h"
#include "algo/somatic/TNhaplotyper2Site.h"
#include "algo/tn/ClipStatus.h"
#include "base/Profile.h"
#include "base/coop.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFCache.h"

using namespace tn;
using namespace tnhaplotyper2;

namespace {

// A row the read selection excluded: NaN with the sign bit set.
const double kExcluded = -std::numeric_limits<double>::quiet_NaN();
const double kNotCounted = std::numeric_limits<double>::quiet_NaN();

}  // namespace

void TNhaplotyper2::Engine::callRegion(RegionTask& base) {
  Task& task = static_cast<Task&>(base);
  if (task.haplotypes.empty()) return;
  const Interval& trimmed = task.trimmedRegion;
  if (task.debugLevel > 0) std::fprintf(stderr, "#%s:%u-%u\n", trimmed.contig, trimmed.begin + 1, trimmed.end);
  static ProfileCounter* counter = getProfileCounter("calc_region");
  ProfileTimer timer(counter);
  // Calling reads the reference through the engine's window: the padded
  // piece's bases.
  refWindow_.assign(task.refBases.begin(), task.refBases.end());
  refBegin_ = task.assemblyWindow.begin;
  refEnd_ = task.assemblyWindow.begin + static_cast<uint32_t>(refWindow_.size());
  refBases_ = refWindow_.data();
  calcRegion(task.region, trimmed, task.paddedRegion, *task.refHaplotype, task.haplotypes, task.reads);
}

void TNhaplotyper2::Engine::calcRegion(const Interval& piece, const Interval& region, const Interval& paddedRegion,
                                       const Haplotype& refHaplotype,
                                       const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                       const std::list<Read*>& reads) {
  VarMap varMap;
  {
    static ProfileCounter* counter = getProfileCounter("build_variants");
    ProfileTimer timer(counter);
    addCandidateEvents(haplotypes, refHaplotype, {refBases_, refBegin_, refEnd_, kVariantSnp | kVariantIndel, false},
                       varMap, hapEvents_);
  }
  clipRegionReads(paddedRegion.begin, paddedRegion.end, reads, param_.clip_by_minbq, param_.min_base_qual, clips_,
                  mates_);
  const size_t rows = clips_.size();
  clipIsTumor_.assign(rows, 0);
  for (size_t z = 0; z < rows; ++z) clipIsTumor_[z] = isTumor(*clips_[z].read);
  const int level = debugLevelAt(region);
  if (level & 0x20) {
    std::fputs("c reads before phmm\n", stderr);
    for (size_t z = 0; z < rows; ++z) printClipLine(stderr, z, clips_[z], true, clipIsTumor_[z]);
  }
  pairhmm(region, haplotypes, level);

  realClips_ = clips_;
  realigned_.clear();
  realigned_.resize(rows);
  const size_t n = haplotypes.size();
  {
    static ProfileCounter* counter = getProfileCounter("realign");
    ProfileTimer timer(counter);
    for (size_t z = 0; z < rows; ++z)
      realigned_[z] = realignClip(realClips_[z], matrix_.data() + z * n, haplotypes, refHaplotype);
    for (size_t z = 0; z < rows; ++z) {
      const double* row = matrix_.data() + z * n;
      if (std::isnan(row[0])) continue;
      const ReadClip& c = realClips_[z];
      if (wellModeled(row, static_cast<int>(n), c.eoff - c.soff, param_.max_error_per_read))
        clipStatus_[z] |= kClipWellModeled;
    }
  }
  HapBamWriter* bam = bamShard_.writer();
  if (bam && rows > 0) {
    static ProfileCounter* counter = getProfileCounter("hap_bam");
    ProfileTimer timer(counter);
    // The tags carry the padded piece (its reference haplotype), not the
    // trimmed region.
    bam->addRegion(piece.begin, haplotypes, realClips_, realigned_, matrix_.data(), &refHaplotype);
  }
  if (level & 0x10) {
    printRegionHaplotypes(stderr, haplotypes);
    for (int tumor = 1; tumor >= 0; --tumor) {
      for (size_t z = 0; z < rows; ++z) {
        if (clipIsTumor_[z] != tumor || !(clipStatus_[z] & kClipWellModeled)) continue;
        printClipLine(stderr, z, realClips_[z], true, tumor);
        for (size_t h = 0; h < n; ++h) std::fprintf(stderr, "\t%.2f", matrix_[z * n + h]);
        std::fputc('\n', stderr);
      }
    }
  }
  {
    static ProfileCounter* counter = getProfileCounter("call_region");
    ProfileTimer timer(counter);
    callRegion(region, haplotypes, reads, level, varMap);
  }
  realigned_.clear();
}

void TNhaplotyper2::Engine::pairhmm(const Interval& region, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                    int level) {
  const size_t rows = clips_.size(), n = haplotypes.size();
  clipStatus_.assign(rows, 0);
  matrix_.assign(rows * n, 0.0);
  for (size_t z = 0; z < rows; ++z) {
    if (clips_[z].eoff - clips_[z].soff < 1)
      matrix_[z * n] = kExcluded;
    else
      clipStatus_[z] |= kClipPassBaseFilter;
  }
  if (level & 8)
    std::fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", region.contig, region.begin, region.end,
                 static_cast<unsigned long>(rows), static_cast<unsigned long>(n));
  if (rows == 0 || n == 0) return;
  fillReadLikelihoods(*pairHmm_, clips_, haplotypes, ctx_->pool, param_.phmm_chunk_size, level, region,
                      likelihoodInputs_, matrix_.data());
}

bool TNhaplotyper2::Engine::siteAlleleLikelihoods(uint32_t pos, std::vector<VarEntry>& entries, int n, int level) {
  const size_t used = buildSiteAlleles(entries, n, alleleBuffer_.data() + alleleCursor_,
                                       alleleBuffer_.size() - alleleCursor_, site_);
  alleleCursor_ += used;
  const int refLength = site_.refLength;
  if (level & 0x100) {
    std::fprintf(stderr, "Events at loc %d\n", static_cast<int>(pos + 1));
    std::fprintf(stderr, "[%s*", site_.names[0].first.c_str());
    for (const Allele& a : site_.alts) std::fprintf(stderr, ", %s", a.toString().c_str());
    std::fputs("]\n", stderr);
    for (const auto& list : site_.haplotypes) {
      for (size_t i = 0; i < list.size(); ++i) std::fprintf(stderr, i ? " %d" : "%d", list[i]);
      std::fputc('\n', stderr);
    }
  }
  const size_t rows = realClips_.size();
  bool any = false;
  for (size_t z = 0; z < rows; ++z) {
    const ReadClip& c = realClips_[z];
    int& st = clipStatus_[z];
    st &= kClipPassBaseFilter | kClipWellModeled;
    const int64_t p = pos;
    if (int64_t(c.sloc) < p + refLength + c.soff + 2 && p < int64_t(c.eloc) + (c.read->len - c.eoff) + 2) {
      st |= kClipAtSite;
      any = true;
    }
  }
  const size_t width = site_.alts.size() + 1;
  alleleLikelihoods_.assign(rows * width, kNotCounted);
  const int need = kClipPassBaseFilter | kClipWellModeled | kClipAtSite;
  for (size_t z = 0; z < rows; ++z) {
    if ((clipStatus_[z] & need) != need) continue;
    const double* row = matrix_.data() + z * static_cast<size_t>(n);
    for (size_t a = 0; a < width; ++a) {
      double best = -std::numeric_limits<double>::infinity();
      for (int h : site_.haplotypes[a])
        if (h >= 0 && h < n) best = std::max(best, row[h]);
      alleleLikelihoods_[z * width + a] = best;
    }
  }
  if (level & 0x100) {
    std::fputs("org read likelihoods per allele\n", stderr);
    for (int tumor = 1; tumor >= 0; --tumor)
      for (size_t z = 0; z < rows; ++z) {
        if (clipIsTumor_[z] != tumor || (clipStatus_[z] & need) != need) continue;
        printClipLine(stderr, z, realClips_[z], true, tumor);
        for (size_t a = 0; a < width; ++a) std::fprintf(stderr, "\t%.2f", alleleLikelihoods_[z * width + a]);
        std::fputc('\n', stderr);
      }
  }
  return any;
}

void TNhaplotyper2::Engine::contaminationDownsampleSite(int level) {
  SiteDownsampling how;
  how.normalFraction = param_.normal_contamination_frac;
  how.tumorFraction = param_.tumor_contamination_frac;
  how.mode = param_.contamination_downsample_mode;
  how.mask = kClipPassBaseFilter | kClipWellModeled | kClipAtSite;
  how.passBit = kClipPassDownsample;
  if (level & 0x100) {
    how.trace = stderr;
    how.normalName = algo2_->normalName();
    how.tumorName = algo2_->tumorName();
  }
  downsampleSite(alleleLikelihoods_, site_.names, realClips_, clipIsTumor_, how, clipStatus_);
}

void TNhaplotyper2::Engine::callRegion(const Interval& region, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                       const std::list<Read*>& reads, int level, VarMap& varMap) {
  const int n = static_cast<int>(haplotypes.size());
  // Room for every rewritten alternate of the region: the alleles point
  // into the buffer, so it is sized once.
  alleleBuffer_.assign(alleleBufferSize(varMap, region.begin, region.end), 0);
  alleleCursor_ = 0;

  std::vector<VCFRecord> records;
  std::unique_ptr<BuggyPhaser> phaser;
  if (param_.phasing) {
    int refHap = -1;
    for (int i = 0; i < n && refHap < 0; ++i)
      if (haplotypes[static_cast<size_t>(i)]->isRef) refHap = i;
    phaser.reset(new BuggyPhaser(n, refHap, records));
  }
  const bool hasNormal = normalIndex_ >= 0;
  const size_t rows = realClips_.size();
  std::vector<char> inNormal(rows);
  for (size_t z = 0; z < rows; ++z) inNormal[z] = !clipIsTumor_[z];
  SomaticSiteLods lods;
  std::vector<double> popAf;
  for (auto it = varMap.lower_bound(region.begin); it != varMap.end() && it->first < region.end; ++it) {
    const uint32_t pos = it->first;
    if (pos < refBegin_ || pos >= refEnd_) continue;
    if (!siteAlleleLikelihoods(pos, it->second, n, level)) continue;
    contaminationDownsampleSite(level);
    const size_t nAlt = site_.alts.size();
    removeOverlappingMates(pos, realClips_, alleleLikelihoods_, nAlt + 1, kClipPassDownsample, kClipPassOverlap,
                           mates_, clipStatus_);
    if (level & 0x100) {
      std::fputs("tumor read filtered by overlapping reads\n", stderr);
      for (int tumor = 1; tumor >= 0; --tumor) {
        if (!tumor) std::fputs("normal read filtered by overlapping reads\n", stderr);
        for (size_t z = 0; z < rows; ++z)
          if (clipIsTumor_[z] == tumor && (clipStatus_[z] & kClipPassDownsample) &&
              !(clipStatus_[z] & kClipPassOverlap))
            printClipLine(stderr, z, realClips_[z], true, tumor);
      }
    }
    computeSomaticLods(rows, nAlt, alleleLikelihoods_, clipStatus_, clipIsTumor_, hasNormal, lods);
    if (level & 0x100) {
      std::fputs("Calculated tumor LOD :", stderr);
      for (double v : lods.tumor) std::fprintf(stderr, "\t%.2f", v);
      std::fputs("\nCalculated normal LOD :", stderr);
      for (double v : lods.normal) std::fprintf(stderr, "\t%.2f", v);
      std::fputs("\nCalculated normal artifact LOD :", stderr);
      for (double v : lods.normalArtifact) std::fprintf(stderr, "\t%.2f", v);
      std::fputc('\n', stderr);
    }
    const std::vector<int> kept =
        selectSomaticAlleles(lods, site_.alts, hasNormal, param_.emit_tumor_lod, param_.min_normal_lod);
    if (kept.empty()) continue;
    for (size_t a = 0; a < nAlt; ++a)
      if (!std::binary_search(kept.begin(), kept.end(), static_cast<int>(a))) site_.alts[a].length = 0;
    const int refLength = trimSharedAppendedBases(site_.refLength, site_.alts, kept);
    const char* refText = refBases_ + (pos - refBegin_);
    if (pos + static_cast<uint32_t>(refLength) > refEnd_) continue;

    SomaticSiteFields site;
    site.contig = shardContig();
    site.pos = pos;
    site.refBases = refText;
    site.refLength = refLength;
    site.alts = &site_.alts;
    site.kept = &kept;
    site.lods = &lods;
    site.hasNormal = hasNormal;
    site.tumorName = algo2_->tumorName();
    site.normalName = algo2_->normalName();
    site.tumorHasAf = keptAlleleFractions(rows, nAlt, alleleLikelihoods_, clipStatus_, clipIsTumor_, kept, site.tumorAf);
    if (hasNormal)
      site.normalHasAf = keptAlleleFractions(rows, nAlt, alleleLikelihoods_, clipStatus_, inNormal, kept, site.normalAf);
    for (auto& pon : ponCaches_) {
      events_.clear();
      pon->getEvents(pos, pos + 1, events_);
      if (startsAtPosition(events_, pos)) {
        site.inPon = true;
        break;
      }
    }
    events_.clear();
    if (germlineCache_) germlineCache_->getEvents(pos, pos + 1, events_);
    populationAlleleFrequencies(events_, pos, Allele{refText, refLength, 0}, site_.alts, param_.default_af, site.popAf);
    site.defaultAf = param_.default_af;
    site.log10SomaticPrior = param_.log10_somatic_prior;
    records.emplace_back();
    VCFRecord& record = records.back();
    record.clear();
    fillSomaticRecord(site, record);

    // Only the reads counted at the site take part in the annotations.
    const size_t width = nAlt + 1;
    for (size_t z = 0; z < rows; ++z) {
      if ((clipStatus_[z] & kClipPassOverlap) && (clipStatus_[z] & kClipAtSite))
        clipStatus_[z] |= kClipAnnotate;
      else
        alleleLikelihoods_[z * width] = kNotCounted;
    }
    {
      static ProfileCounter* counter = getProfileCounter("annotate");
      ProfileTimer timer(counter);
      AnnotationContextMutect2 context;
      std::vector<GenotypeLikelihoods> genotypes(2);
      context.pos = pos;
      context.ref = Allele{refText, refLength, 0};
      context.alts = &site_.alts;
      context.genotypes = &genotypes;
      context.variantMask = getVariantTypeMask(context.ref, site_.alts);
      context.contig = shardContig();
      context.readList = &reads;
      context.readClips = &realClips_;
      context.readLikelihoods = alleleLikelihoods_.data();
      context.refBegin = refBegin_;
      context.refEnd = refEnd_;
      context.refBases = refBases_;
      context.sampleNames = &outputSamples_;
      context.sampleIndex = &outputToInput_;
      context.readColumn = &inputToOutput_;
      context.header = &header_;
      context.normalIndex = normalIndex_;
      context.tumorIndex = tumorIndex_;
      for (const std::unique_ptr<Annotator>& a : annotators_) a->annotate(record, context);
    }
    if (phaser) phaser->add(site_.alts, site_.haplotypes);
  }
  if (phaser && !records.empty()) {
    phaser->phase(algo2_->tumorName());
    if (hasNormal) phaser->phase(algo2_->normalName());
  }
  phaser.reset();
  for (VCFRecord& record : records) {
    record.setInfoInt("ECNT", static_cast<int>(records.size()));
    emitRecord(record);
  }
}
