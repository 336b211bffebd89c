// TNhaplotyper2's part of the region calling (tn/TNRegionCalling.h): which
// clips take part in the likelihoods, and the genotyping of a called region
//
//   each VarMap position inside the region:
//     site alleles and per-allele likelihoods (best haplotype carrying it)
//     contamination downsampling, one read per overlapping mate pair
//     tumour, normal and normal-artifact LODs -> kept alleles -> record
//   records phased per region, then written with ECNT.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "algo/annotator/Phaser.h"
#include "algo/genotype/AlleleCount.h"
#include "algo/somatic/TNhaplotyper2Annotators.h"
#include "algo/somatic/TNhaplotyper2Engine.h"
#include "algo/somatic/TNhaplotyper2Site.h"
#include "algo/tn/ClipStatus.h"
#include "algo/tn/KnownSiteLookups.h"
#include "base/Profile.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFCache.h"

using tn::downsampleSite;
using tn::printClipLine;
using tn::removeOverlappingMates;
using tn::SiteDownsampling;

namespace {

// Goes into the first cell of a clip's likelihood row to tell the annotators that the clip takes
// no part at this site; NaN cannot be mistaken for a real likelihood.
const double kNotCounted = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// The matrix holds one row of haplotypes cells per clip, so z * haplotypes is the first cell of
// clip z. The marker written there stands for the whole row, and such a clip also goes without
// kClipPassBaseFilter, which the site downsampling demands. A clip with soff 40 and eoff 40 is
// left out; with eoff 41 it takes part.
void TNhaplotyper2::Engine::selectReads(const std::vector<ReadClip>& clips, std::vector<int>& status,
                                        double* matrix, size_t haplotypes) const {
  // Every clip with a base of its read takes part.
  for (size_t z = 0; z < clips.size(); ++z) {
    if (clips[z].eoff - clips[z].soff < 1)
      matrix[z * haplotypes] = kLeftOut;
    else
      status[z] |= kClipPassBaseFilter;
  }
}

void TNhaplotyper2::Engine::traceRegionClips(FILE* trace, const RegionReads& reads) const {
  std::fputs("c reads before phmm\n", trace);
  for (size_t z = 0; z < reads.clips.size(); ++z) printClipLine(trace, z, reads.clips[z], true, reads.isTumor[z]);
}

void TNhaplotyper2::Engine::traceSelectedClips(FILE*, const RegionReads&, size_t) const {}

// Reads alleleLikelihoods_ and site_.names, so siteAlleles has to have prepared the site first. A
// clip must carry all three mask bits to be considered; the ones that survive gain
// kClipPassDownsample, which the mate step then asks for.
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

void TNhaplotyper2::Engine::genotypeRegion(const Interval& region, const Haplotype& refHaplotype,
                                           const std::vector<std::unique_ptr<Haplotype>>& haplotypes, int level,
                                           VarMap& varMap, int&) {
  const int n = static_cast<int>(haplotypes.size());
  // Calling reads the reference of the padded piece.
  const uint32_t refBegin = static_cast<uint32_t>(refHaplotype.loc.start);
  const uint32_t refEnd = refBegin + static_cast<uint32_t>(refHaplotype.len);
  const char* refBases = refHaplotype.bases;

  std::vector<VCFRecord> records;
  std::unique_ptr<BuggyPhaser> phaser;
  if (param_.phasing) {
    // Stays -1 when no haplotype is marked as the reference.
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
    // The reference text is taken at refBases + (pos - refBegin), so a position outside [refBegin,
    // refEnd) has to be skipped before that pointer is formed.
    if (pos < refBegin || pos >= refEnd) continue;
    if (!siteAlleles(pos, it->second, haplotypes.size(), level)) continue;
    contaminationDownsampleSite(level);
    const size_t nAlt = site_.alts.size();
    // Runs after the downsampling because only clips holding kClipPassDownsample compete here; a
    // mate that was already dropped must not displace the one that was kept. The matrix has nAlt +
    // 1 columns, with the reference in column 0.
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
    // Dropped alleles keep their place with length 0 instead of being erased, so alternate a still
    // belongs to matrix column a + 1. With three alternates and kept = {0, 2}, only alts[1] is
    // emptied. The binary search relies on kept being in ascending order.
    for (size_t a = 0; a < nAlt; ++a)
      if (!std::binary_search(kept.begin(), kept.end(), static_cast<int>(a))) site_.alts[a].length = 0;
    const int refLength = trimSharedAppendedBases(site_.refLength, site_.alts, kept);
    const char* refText = refBases + (pos - refBegin);
    // Trimming settles refLength, so the end is checked after it: with refEnd 1000 and pos 998, a
    // length of 2 fits and 3 is skipped. Leaving before the record is appended keeps such a site
    // out of ECNT as well.
    if (pos + static_cast<uint32_t>(refLength) > refEnd) continue;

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
    for (VCFCache* pon : ponCaches_) {
      if (tn::recordStartsAt(pon, pos, events_)) {
        site.inPon = true;
        break;
      }
    }
    // The panel lookup is handed the same vector, so it is emptied before the germline query.
    // Without a germline resource the frequencies are then worked out from an empty list.
    events_.clear();
    if (germlineCache_) germlineCache_->getEvents(pos, pos + 1, events_);
    populationAlleleFrequencies(events_, pos, Allele{refText, refLength, 0}, site_.alts, param_.default_af, site.popAf);
    site.defaultAf = param_.default_af;
    site.log10SomaticPrior = param_.log10_somatic_prior;
    records.emplace_back();
    // Valid for this pass of the loop, as the next emplace_back may reallocate the vector.
    VCFRecord& record = records.back();
    record.clear();
    fillSomaticRecord(site, record);

    // Only the reads counted at the site take part in the annotations.
    const size_t width = nAlt + 1;
    // Overwrites cells of alleleLikelihoods_, so it has to follow the LODs and the allele
    // fractions, which read the same matrix. A clip that lost its overlap bit to its mate is
    // blanked here and so is not annotated twice.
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
      std::vector<GenotypeLikelihoods> genotypes;
      startAnnotationContext(context, genotypes);
      context.pos = pos;
      context.ref = Allele{refText, refLength, 0};
      context.alts = &site_.alts;
      context.variantMask = getVariantTypeMask(context.ref, site_.alts);
      context.readList = regionReadList();
      context.readClips = &realClips_;
      context.readLikelihoods = alleleLikelihoods_.data();
      context.refBegin = refBegin;
      context.refEnd = refEnd;
      context.refBases = refBases;
      context.normalIndex = normalIndex_;
      context.tumorIndex = tumorIndex_;
      for (const std::unique_ptr<Annotator>& a : annotators_) a->annotate(record, context);
    }
    // Reached once for each record appended above, as nothing leaves the loop body in between; a
    // skip added there would put the phaser's sites out of step with records.
    if (phaser) phaser->add(site_.alts, site_.haplotypes);
  }
  if (phaser && !records.empty()) {
    phaser->phase(algo2_->tumorName());
    if (hasNormal) phaser->phase(algo2_->normalName());
  }
  phaser.reset();
  // ECNT is the record count of the whole region, known once the site loop is over, so no record
  // is emitted earlier: three records each get ECNT 3.
  for (VCFRecord& record : records) {
    record.setInfoInt("ECNT", static_cast<int>(records.size()));
    emitRecord(record);
  }
}
