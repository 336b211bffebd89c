// TNhaplotyper's somatic genotyping of one called region: per variant-map
// position inside the trimmed region
//
//   site alleles over the longest reference, read-by-allele likelihoods
//   contamination downsampling, one read per overlapping mate pair
//   tumour allele fractions, tumour and normal genotype likelihoods
//   at most one alternate (the largest tumour LOD) -> record, annotators
//   (tn/TNAnnotators.h) and site filters (tn/SiteFilters.h)
//
// then the region's records are phased and written with ECNT, MIN_ED,
// MAX_ED and the region filters.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "algo/annotator/Phaser.h"
#include "algo/genotype/AlleleCount.h"
#include "algo/somatic/TNhaplotyperEngine.h"
#include "algo/somatic/TNhaplotyperRegion.h"
#include "algo/tn/ClipStatus.h"
#include "algo/tn/KnownSiteLookups.h"
#include "algo/tn/SiteFilters.h"
#include "algo/tn/SiteReads.h"
#include "algo/tn/TNAnnotators.h"
#include "base/NumericUtils.h"
#include "base/Profile.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFCache.h"

using namespace tn;
using namespace tnhaplotyper;

// One clip of the traces: index, name, 1-based start, length, CIGAR; with a
// sample mark N for the normal's reads and T for the others; with width the
// clip's read-by-allele row.
void TNhaplotyper::Engine::traceClip(size_t z, bool sampleMark, size_t width) const {
  const ReadClip& c = realClips_[z];
  const int sample = c.read->readGroup ? c.read->readGroup->sampleId : -1;
  tn::printClipLine(stderr, z, c, sampleMark, sample != normalIndex_);
  if (!width) return;
  const double* row = alleleLikelihoods_.data() + z * width;
  for (size_t a = 0; a < width; ++a) std::fprintf(stderr, "\t%f", row[a]);
  std::fputc('\n', stderr);
}

// The clips whose status has every bit of need and none of without, tumour
// clips first, each after prefix and with its row when width is not 0.
void TNhaplotyper::Engine::traceClips(const char* prefix, int need, int without, size_t width) const {
  // Two passes over the same clips put the tumour lines first without sorting realClips_, whose
  // index is also the index of the likelihood rows and status words.
  for (int tumor = 1; tumor >= 0; --tumor) {
    for (size_t z = 0; z < realClips_.size(); ++z) {
      if (bool(clipIsTumor_[z]) != bool(tumor)) continue;
      if ((clipStatus_[z] & need) != need || (clipStatus_[z] & without)) continue;
      std::fputs(prefix, stderr);
      traceClip(z, true, width);
    }
  }
}

bool TNhaplotyper::Engine::isGermlineAtRisk(uint32_t pos, int level) {
  return tn::germlineRiskSite(dbsnp_.get(), cosmics_, pos, knownEvents_, (level & 0x100) ? stderr : nullptr);
}

void TNhaplotyper::Engine::markDbsnp(uint32_t pos, VCFRecord& record, const Allele& longestRef, const Allele& alt) {
  tn::markDbsnp(dbsnp_.get(), pos, record, longestRef, alt, knownEvents_);
}

// The two steps are chained through the status words: downsampling is given the eligible bits and
// marks with kClipPassDownsample, and mate removal starts from that bit and marks with
// kClipPassOverlap. Genotyping tests kClipPassOverlap, so the order of the steps decides which
// reads count. Both need site_ and alleleLikelihoods_ to describe pos already.
void TNhaplotyper::Engine::readFilters(uint32_t pos, int level) {
  const int eligible = kClipPassBaseFilter | kClipWellModeled | kClipAtSite;
  const size_t width = site_.alts.size() + 1, rows = realClips_.size();
  const bool debug = level & 0x100;
  tn::SiteDownsampling how;
  how.normalFraction = param_.normal_contamination_frac;
  how.tumorFraction = param_.tumor_contamination_frac;
  how.mode = param_.contamination_downsample_mode;
  how.mask = eligible;
  how.passBit = kClipPassDownsample;
  how.tieTolerance = 1e-6;
  how.normalName = tn_->normalName();
  how.tumorName = tn_->tumorName();
  how.trace = debug ? stderr : nullptr;
  how.listOrderTable = true;
  tn::downsampleSite(alleleLikelihoods_, site_.names, realClips_, clipIsTumor_, how, clipStatus_);
  tn::MateOverlapRules rules;
  rules.tieTolerance = 2e-6;
  rules.isTumor = &clipIsTumor_;
  tn::removeOverlappingMates(pos, realClips_, alleleLikelihoods_, width, kClipPassDownsample,
                                        kClipPassOverlap, mates_, clipStatus_, rules);
  // A clip holding the downsampling bit but not the overlap bit was dropped by the mate step and
  // not earlier, so the trace shows that step alone.
  if (debug) {
    for (int tumor = 1; tumor >= 0; --tumor) {
      std::fputs(tumor ? "tumor read filtered by overlapping reads\n" : "normal read filtered by overlapping reads\n",
                 stderr);
      for (size_t z = 0; z < rows; ++z)
        if (bool(clipIsTumor_[z]) == bool(tumor) && (clipStatus_[z] & kClipPassDownsample) &&
            !(clipStatus_[z] & kClipPassOverlap))
          traceClip(z, true, 0);
    }
  }
}

// Works in two passes. The loop makes at most one record per position; the part after it adds what
// depends on the whole region: phase, event count and distances, region filters and PASS. Records
// are held back until then because a later record changes the ECNT of the earlier ones.
void TNhaplotyper::Engine::genotypeRegion(const Interval& region, const Haplotype& refHaplotype,
                                          const std::vector<std::unique_ptr<Haplotype>>& haplotypes, int level,
                                          VarMap& varMap, int& phaseSpan) {
  const size_t n = haplotypes.size(), rows = realClips_.size();
  std::vector<VCFRecord> records;
  std::vector<int> normalAlt;  // per record, the normal's alternate count (AD annotator)
  std::unique_ptr<BuggyPhaser> phaser;
  if (param_.phasing) {
    int refHap = -1;
    for (size_t h = 0; h < n && refHap < 0; ++h)
      if (haplotypes[h]->isRef) refHap = static_cast<int>(h);
    // The phaser is given records while the vector is still empty. As records is declared before
    // phaser, it is destroyed after it.
    phaser.reset(new BuggyPhaser(static_cast<int32_t>(n), refHap, records));
  }
  const bool hasNormal = normalIndex_ >= 0;
  const uint32_t refBegin = static_cast<uint32_t>(refHaplotype.loc.start);
  const uint32_t refEnd = refBegin + static_cast<uint32_t>(refHaplotype.len);
  SiteGenotype gt;
  // The region is half-open: an event at region.begin is genotyped, one at region.end is not.
  for (auto it = varMap.lower_bound(region.begin); it != varMap.end() && it->first < region.end; ++it) {
    const uint32_t pos = it->first;
    siteAlleles(pos, it->second, n, level);
    const size_t nAlt = site_.alts.size(), width = nAlt + 1;
    const int L = site_.refLength;
    // The longest reference allele must lie inside the reference haplotype, because REF is later
    // taken from its bases at pos - refBegin, an unsigned difference that would wrap for a smaller
    // pos. With refBegin 1000 and refEnd 1300, a 3-base allele at 1298 would end at 1301 and is
    // skipped.
    if (nAlt == 0 || pos < refBegin || pos + static_cast<uint32_t>(L) > refEnd) continue;
    readFilters(pos, level);
    auto row = [&](size_t z) { return alleleLikelihoods_.data() + z * width; };
    auto used = [&](size_t z) { return (clipStatus_[z] & kClipPassOverlap) != 0; };

    siteGenotypeLikelihoods(alleleLikelihoods_.data(), width, realClips_, clipIsTumor_, clipStatus_, mates_, gt);
    const std::vector<double>& f = gt.f;
    const std::vector<double>& tGL = gt.tGL;
    const std::vector<double>& nGL = gt.nGL;
    if (level & 0x100) {
      std::fputs("Calculated allelic fraction :", stderr);
      for (size_t a = 1; a < width; ++a) std::fprintf(stderr, "\t%.6f", f[a]);
      std::fputs("\nCalculated tumorGLs :", stderr);
      for (double v : tGL) std::fprintf(stderr, "\t%.6f", v);
      std::fputs("\nCalculated normalGLs :", stderr);
      for (double v : nGL) std::fprintf(stderr, "\t%.6f", v);
      std::fputc('\n', stderr);
    }
    // Without a normal this value is never tested. With one, a germline-risk site takes the dbSNP
    // limit in place of the general one.
    double threshold = std::numeric_limits<double>::lowest();
    if (hasNormal) {
      threshold = isGermlineAtRisk(pos, level) ? static_cast<double>(param_.min_dbsnp_normal_lod) : param_.min_normal_lod;
      if (level & 0x100) std::fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", threshold);
    }
    int numPass = 0;
    size_t call = 0;
    // Column 0 is the reference, so call == 0 also means that nothing is chosen yet. The negated
    // comparisons reject a LOD that is not a number, and the strict > keeps the lower column on a
    // tie. With a tumour limit of 4 and no normal, LODs of 5.1, 7.3 and 3.0 give numPass 2 and
    // call 2.
    for (size_t k = 1; k < width; ++k) {
      const double tlod = tGL[k] - tGL[0];
      if (!(tlod >= static_cast<double>(param_.min_init_tumor_lod))) continue;
      if (hasNormal && !(nGL[0] - nGL[k] >= param_.min_init_normal_lod)) continue;
      ++numPass;
      if (call == 0 || tlod > tGL[call] - tGL[0]) call = k;
    }
    if (level & 0x100) std::fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, static_cast<int>(call) - 1);
    // Leaving here adds neither a record nor a phaser entry, which keeps the two in step: one add
    // per record.
    if (numPass == 0) continue;

    // The two LODs run in opposite directions: a high TLOD favours the alternate in the tumour, a
    // high NLOD favours the reference in the normal.
    const double tlod = tGL[call] - tGL[0], nlod = nGL[0] - nGL[call];
    const Allele& alt = site_.alts[call - 1];
    // The event's own form: the reference bases appended to the alternate
    // (its flags) come off both alleles.
    const int appended = static_cast<int>(alt.flags);
    // For example, a C to T change at a site whose longest reference is CAG is held as TAG with 2
    // appended bases. Both alleles lose 2, giving REF C and ALT T, and the end becomes pos + 1.
    const int refLength = L - appended;
    // normalAlt grows together with records, since the final loop reads both by the same index.
    // The reference taken below holds for this iteration only, as the next emplace_back may move
    // the records.
    records.emplace_back();
    normalAlt.push_back(0);
    VCFRecord& record = records.back();
    record.clear();
    record.contig = shardContig();
    record.pos = static_cast<int32_t>(pos);
    record.end = static_cast<int32_t>(pos) + refLength;
    record.ref = Allele{refHaplotype.bases + (pos - refBegin), refLength, 0};
    record.alts.push_back(Allele{alt.bases, alt.length - appended, 0});
    // This limit is separate from the initial one in the selection loop. With an initial limit of
    // 0.5 and a threshold of 2.2, an NLOD of 1.4 still yields a record, but one carrying
    // germline_risk.
    if (hasNormal && threshold > nlod) record.filters.insert("germline_risk");
    if (numPass != 1) record.filters.insert("triallelic_site");
    record.setInfoInt("HCNT", static_cast<int>(site_.haplotypes[call].size()));
    if (hasNormal) record.setInfoDouble("NLOD", nlod);
    record.setInfoDouble("TLOD", tlod);
    // Sites where several alternates passed get no strand test, so their records lack the
    // TLOD_FWD, TLOD_REV and TUMOR_SB_POWER fields.
    if (param_.filterStrandBias() && numPass == 1) strandBias(record, call, f[call], width, level);

    // The annotators see only clips with the annotation bit, so the marking must come before
    // annotateCall. It spans the longest reference allele, not the shortened REF of the record.
    markAnnotationReads(pos, pos + static_cast<uint32_t>(L));
    if (level & 0x100) {
      std::fputs("annotation read likelihoods per allele\n", stderr);
      traceClips("ANN ", kClipAnnotate, 0, width);
    }

    const std::string& tumorName = tn_->tumorName();
    // The genotypes are fixed by sample role, 0/1 for the tumour and 0/0 for the normal, and are
    // not derived from the likelihoods.
    record.setFormat(tumorName, "GT", "%s", "0/1");
    record.setFormat(tumorName, "AF", "%0.3f", f[call]);
    double normalAF = 0;
    if (hasNormal) {
      const std::vector<int>& ncounts = gt.normalCounts;
      for (size_t z = 0; z < rows && (level & 0x100); ++z) {
        if (clipIsTumor_[z] || !used(z) || informativeAllele(row(z), static_cast<int>(width)) != int(call)) continue;
        std::fputs("normalAlt ", stderr);
        traceClip(z, true, width);
      }
      record.setFormat(tn_->normalName(), "GT", "%s", "0/0");
      // With no informative normal read for either allele the AF field is left out, while the site
      // filters still receive a normal fraction of 0.
      if (ncounts[0] + ncounts[call] > 0) {
        normalAF = double(ncounts[call]) / (ncounts[0] + ncounts[call]);
        record.setFormat(tn_->normalName(), "AF", "%0.3f", normalAF);
      }
      if (level & 0x100)
        std::fprintf(stderr, "normalRefCnt=%d normalAltCnt=%d normalF=%f\n", ncounts[0], ncounts[call], normalAF);
    }
    SiteAnnotations annotations;
    annotateCall(pos, call - 1, refHaplotype, record, annotations);
    // The count is kept for addRegionFilters, which runs after the loop, when this site's
    // annotations are gone.
    normalAlt.back() = annotations.normalAltCount;
    SiteFilterInput filterInput;
    filterInput.tlod = tlod;
    filterInput.tumorAF = f[call];
    filterInput.normalAF = normalAF;
    // When a panel of normals is being built, the panel lookup is skipped and inPon stays false.
    filterInput.inPon = !param_.detect_pon && tn::recordStartsAt(pon_, pos, knownEvents_);
    filterInput.annotations = std::move(annotations);
    filterInput.hasNormal = hasNormal;
    addSiteFilters(filterThresholds_, filterInput, record.filters);
    markDbsnp(pos, record, site_.ref, alt);
    if (phaser) {
      // Column call is alternate call - 1, hence the a + 1. Only the called alternate keeps its
      // length for the phaser. The zeroing comes last because the steps above still work on the
      // site's alternates.
      for (size_t a = 0; a < nAlt; ++a)
        if (a + 1 != call) site_.alts[a].length = 0;
      phaser->add(site_.alts, site_.haplotypes);
    }
  }
  if (records.empty()) return;
  if (phaser) {
    if (tumorIndex_ >= 0) phaser->phase(tn_->tumorName());
    if (hasNormal) phaser->phase(tn_->normalName());
    phaseSpan += phaser->phaseSpan();
  }
  std::vector<int32_t> positions;
  // The map was walked by position, so the positions are ascending, as eventDistances needs.
  // Records that already carry filters count as events too.
  for (const VCFRecord& record : records) positions.push_back(record.pos);
  const EventDistances distances = eventDistances(positions);
  for (size_t j = 0; j < records.size(); ++j) {
    VCFRecord& record = records[j];
    record.setInfoInt("ECNT", distances.count);
    if (distances.count == 1) {
      record.setInfo("MIN_ED", "%s", ".");
      record.setInfo("MAX_ED", "%s", ".");
    } else {
      record.setInfoInt("MIN_ED", distances.minEd);
      record.setInfoInt("MAX_ED", distances.maxEd);
    }
    // Site filters must be in the set by now, because addRegionFilters looks for
    // alt_allele_in_normal there. PASS goes in last, and only into a set that is still empty.
    if (!param_.detect_pon) addRegionFilters(distances, normalAlt[j], record.filters);
    if (record.filters.empty()) record.filters.insert("PASS");
    emitRecord(record);
  }
}

// Counts the tumour reads of each strand first, then scores the called allele on each strand with
// that strand's own allele fraction. call is a likelihood column, so it is at least 1.
void TNhaplotyper::Engine::strandBias(VCFRecord& record, size_t call, double af, size_t width, int level) {
  int fwdDepth = 0, revDepth = 0, refFwd = 0, refRev = 0, altFwd = 0, altRev = 0;
  const size_t rows = realClips_.size();
  auto used = [&](size_t z) { return clipIsTumor_[z] && (clipStatus_[z] & kClipPassOverlap); };
  for (size_t z = 0; z < rows; ++z) {
    if (!used(z) || realClips_[z].read->mapq == 0) continue;
    const bool reverse = realClips_[z].read->flag & 0x10;
    // Depth includes reads that are uninformative or favour another alternate; the ref and alt
    // counts do not.
    ++(reverse ? revDepth : fwdDepth);
    const int b = informativeAllele(alleleLikelihoods_.data() + z * width, static_cast<int>(width));
    if (b == 0) ++(reverse ? refRev : refFwd);
    if (b == static_cast<int>(call)) ++(reverse ? altRev : altFwd);
  }
  // 18 reference and 2 alternate reads give 0.1. A strand with neither gets 0, which avoids a
  // division by zero; its mixture is then the reference alone and its LOD stays 0.
  const double fFwd = refFwd + altFwd > 0 ? double(altFwd) / (refFwd + altFwd) : 0.0;
  const double fRev = refRev + altRev > 0 ? double(altRev) / (refRev + altRev) : 0.0;
  double tlodFwd = 0, tlodRev = 0;
  // Reads of mapping quality 0 add to the LOD here, although they were left out of the depths and
  // fractions.
  for (size_t z = 0; z < rows; ++z) {
    if (!used(z)) continue;
    const double* r = alleleLikelihoods_.data() + z * width;
    const bool reverse = realClips_[z].read->flag & 0x10;
    const double fr = reverse ? fRev : fFwd;
    (reverse ? tlodRev : tlodFwd) += approxLog10SumLog10(r[call] + std::log10(fr), r[0] + std::log10(1 - fr)) - r[0];
  }
  const DetectionPowerTable& power = tn_->strandPower();
  const double powerFwd = power.power(fwdDepth, af), powerRev = power.power(revDepth, af);
  if (level) {
    std::fprintf(stderr, "tumorLOD_FWD depth=%d\nref_cnt=%d alt_cnt=%d af=%f\n", fwdDepth, refFwd, altFwd, fFwd);
    std::fprintf(stderr, "tumorLOD_REV depth=%d\nref_cnt=%d alt_cnt=%d af=%f\n", revDepth, refRev, altRev, fRev);
    std::fprintf(stderr, "AF=%.6f tumorSBpower_fwd=%.6f tumorSBpower_rev=%.6f\n", af, powerFwd, powerRev);
  }
  record.setInfoDouble("TLOD_FWD", tlodFwd);
  record.setInfoDouble("TLOD_REV", tlodRev);
  record.setInfo("TUMOR_SB_POWER_FWD", "%.3f", powerFwd);
  record.setInfo("TUMOR_SB_POWER_REV", "%.3f", powerRev);
  const double minPower = static_cast<double>(param_.min_strand_bias_power);
  const double minLod = static_cast<double>(param_.min_strand_bias_lod);
  // A weak LOD counts against a strand only where its depth gave enough power to detect the
  // allele. With limits of 0.9 for power and 2 for LOD, power 0.95 with LOD 0.4 sets the filter,
  // while power 0.3 with the same LOD does not.
  if ((powerFwd > minPower && tlodFwd < minLod) || (powerRev > minPower && tlodRev < minLod))
    record.filters.insert("strand_artifact");
}
