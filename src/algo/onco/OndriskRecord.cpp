// Ondrisk's somatic genotyping of one called region and its records: per
// candidate position inside the trimmed region
//
//   alleles over the longest reference, read-by-allele likelihoods
//   contamination downsampling                   -> CLIP_ALLELE_CANDIDATE
//   the reads that count: one per overlapping mate pair (syn level 0), or
//   every candidate with mapping quality min_map_qual and every candidate
//   for the LOWMQ values                         -> CLIP_ALLELE_PASS_OVERLAP(_LOWMQ)
//   tumour and normal likelihoods (TNInfo), the normal LOD threshold
//   candidate test; per passing allele with informative tumour reads a
//   record: counts, fields, annotations, first-stage filters, dbSNP, QUAL
//
// then the region's records are phased, screened by the syn level, given
// ECNT, MIN_ED and MAX_ED and their FILTER, and written.

#include <cmath>
#include <cstdio>
#include <limits>

#include "algo/annotator/Annotator.h"
#include "algo/genotype/AlleleCount.h"
#include "algo/onco/OndriskGenotyping.h"
#include "algo/onco/SynScreening.h"
#include "algo/onco/TNInfo.h"
#include "algo/onco/TNPhaser.h"
#include "algo/onco/TNhaplotyperNovoEngine.h"
#include "algo/tn/AreaInfo.h"
#include "algo/tn/ClipStatus.h"
#include "algo/tn/KnownSiteLookups.h"
#include "algo/tn/SiteFilters.h"
#include "algo/tn/SiteReads.h"
#include "algo/tn/TNAnnotators.h"
#include "base/Profile.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"

namespace {

// The clip status bits of the genotyping.
constexpr int kCandidate = kClipPassDownsample;        // CLIP_ALLELE_CANDIDATE
constexpr int kPassOverlapLowmq = 0x10;                // CLIP_ALLELE_PASS_OVERLAP_LOWMQ
constexpr int kPassOverlap = kClipPassOverlap;         // CLIP_ALLELE_PASS_OVERLAP
constexpr int kAnnotate = kClipAnnotate;  // CLIP_ANNOTATE

}  // namespace

// The likelihoods of one position and the region's lists the records go to.
struct TNhaplotyperNovo::Engine::Call {
  novo::TNInfo main;   // over CLIP_ALLELE_PASS_OVERLAP
  novo::TNInfo lowmq;  // over CLIP_ALLELE_PASS_OVERLAP_LOWMQ
  // Both lists grow and shrink together, so records[i] and infos[i] describe the same allele.
  std::vector<VCFRecord>* records = nullptr;
  std::vector<novo::SomaticCallInfo>* infos = nullptr;
  double tumorEntropy = 0, normalEntropy = 0;
};

// Row z of the likelihoods starts at z * width, so width must be the current position's allele
// count: with width 3, clip 2 prints entries 6 to 8. Width 0 prints the clip line alone.
void TNhaplotyperNovo::Engine::traceClipLine(size_t z, size_t width) const {
  const ReadClip& c = realClips_[z];
  std::fprintf(stderr, "%s\t%u\t%d\t%s\t%c\n", c.read->name, c.sloc + 1, c.eoff - c.soff,
               cigarToString(c.read).c_str(), clipIsTumor_[z] ? 'T' : 'N');
  if (!width) return;
  for (size_t a = 0; a < width; ++a) std::fprintf(stderr, "\t%f", alleleLikelihoods_[z * width + a]);
  std::fputc('\n', stderr);
}

// Gathers the region's records before emitting the first, because phasing, ECNT and the distances
// need the whole list. The positions share scratch members such as site_, alleleLikelihoods_ and
// clipStatus_. phaseSpan is written only when phasing is on, and bit 0x100 of level turns on the
// stderr trace.
void TNhaplotyperNovo::Engine::genotypeRegion(const Interval& region, const Haplotype& refHaplotype,
                                              const std::vector<std::unique_ptr<Haplotype>>& haplotypes, int level,
                                              VarMap& varMap, int& phaseSpan) {
  const size_t n = haplotypes.size(), rows = realClips_.size();
  const bool debug = level & 0x100;
  FILE* trace = debug ? stderr : nullptr;
  const bool hasNormal = normalIndex_ >= 0;
  const bool given = settings_.givenOnly;
  // The allele buffer of the positions was sized by calcRegion.
  std::vector<VCFRecord> records;
  std::vector<novo::SomaticCallInfo> infos;
  const std::vector<int> selected = novo::selectHaplotypes(rows, n, matrix_.data(), param_.prune_factor);
  std::unique_ptr<novo::BuggyTNPhaser> phaser;
  // Built over the still empty records; add is then called once for each record makeCall appends,
  // in the same order.
  if (param_.phasing) phaser.reset(new novo::BuggyTNPhaser(static_cast<int32_t>(n), records, selected));

  clipMapq_.resize(rows);
  for (size_t z = 0; z < rows; ++z) clipMapq_[z] = realClips_[z].read->mapq;
  Call call;
  call.records = &records;
  call.infos = &infos;
  if (param_.ann_entropy) {
    tn::AreaInfo area;
    if (tn::calcAreaInfo(n, hapOrder_, matrix_.data(), clipStatus_, clipIsTumor_, true, false, area))
      call.tumorEntropy = area.entropy;
    area = tn::AreaInfo();
    if (tn::calcAreaInfo(n, hapOrder_, matrix_.data(), clipStatus_, clipIsTumor_, false, true, area))
      call.normalEntropy = area.entropy;
  }
  // Holds pointers to the engine's vectors, so it follows their contents from position to
  // position; only the allele count is set anew each time, as the row width of the likelihoods
  // changes with it.
  novo::PositionReads reads;
  reads.likelihoods = &alleleLikelihoods_;
  reads.isTumor = &clipIsTumor_;
  reads.mapq = &clipMapq_;
  reads.clips = &realClips_;
  novo::ContaminationDownsampling how;
  how.tumorFraction = param_.tumor_contamination_frac;
  how.normalFraction = param_.normal_contamination_frac;
  how.mode = param_.contamination_downsample_mode;
  how.tumorName = algo_->tumorName();
  how.normalName = algo_->normalName();
  novo::FractionFloors floors;
  floors.tumor = param_.tumor_af_floor;
  floors.normal = param_.normal_af_floor;

  const uint32_t refBegin = static_cast<uint32_t>(refHaplotype.loc.start);
  const uint32_t refEnd = refBegin + static_cast<uint32_t>(refHaplotype.len);
  // Starts at the first event at or after region.begin and stops before region.end; events of the
  // map outside that range yield no record here.
  for (auto it = varMap.lower_bound(region.begin); it != varMap.end() && it->first < region.end; ++it) {
    const uint32_t pos = it->first;
    const bool reached = siteAlleles(pos, it->second, n, level);
    const size_t nAlt = site_.alts.size(), width = nAlt + 1;
    if ((!reached && !given) || nAlt == 0) continue;
    // A record's REF is read from the region's reference window.
    if (pos < refBegin || pos + static_cast<uint32_t>(site_.refLength) > refEnd) continue;
    reads.alleles = width;
    // The order matters: setPassBits chooses among the clips that hold the candidate bit after
    // downsampling, and the two calcTNInfo calls select clips by the bits it sets.
    novo::applyContaminationDownsampling(reads, site_.names, how, clipStatus_, trace);
    setPassBits(pos, width, level);
    if (debug) std::fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n", stderr);
    novo::calcTNInfo(reads, clipStatus_, kPassOverlap, floors, call.main, trace);
    if (debug) std::fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", stderr);
    novo::calcTNInfo(reads, clipStatus_, kPassOverlapLowmq, floors, call.lowmq, trace);

    bool germlineRisk = false;
    // Without a normal the threshold stays at the lowest double, so nlodMargin in makeCall comes
    // out hugely positive.
    double threshold = std::numeric_limits<double>::lowest();
    if (hasNormal) {
      germlineRisk = tn::germlineRiskSite(dbsnp_.get(), cosmics_, pos, knownEvents_, trace);
      threshold = germlineRisk ? static_cast<double>(param_.min_dbsnp_normal_lod) : param_.min_normal_lod;
      if (debug) std::fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", threshold);
    }
    const std::vector<double>& T = call.main.tumorGLs;
    const std::vector<double>& N = call.main.normalGLs;
    auto passes = [&](size_t k) {
      // The tumour has to favour the alternate and the normal the reference, so the differences
      // are taken in opposite directions: T[0] = -30 and T[k + 1] = -24 give a tumour LOD of 6,
      // N[0] = -10 and N[k + 1] = -13 a normal LOD of 3. With givenOnly an allele passes whatever
      // its values.
      const bool tumor = T[k + 1] - T[0] >= static_cast<double>(param_.min_init_tumor_lod);
      return (tumor && (!hasNormal || N[0] - N[k + 1] >= param_.min_init_normal_lod)) || given;
    };
    int numPass = 0, callAlt = 0;
    for (size_t k = 0; k < nAlt; ++k) {
      if (passes(k)) {
        ++numPass;
        callAlt = static_cast<int>(k);
      } else {
        // Hidden from the annotators and the phaser.
        site_.alts[k].length = 0;
      }
    }
    if (debug) {
      std::fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, callAlt);
      if (numPass > 0) {
        std::fputs("recover filtered reads\n", stderr);
        for (size_t z = 0; z < rows; ++z)
          if ((clipStatus_[z] & kClipAtSite) && !(clipStatus_[z] & kClipPassBaseFilter)) traceClipLine(z, 0);
        std::fputs("annotation read likelihoods per allele\n", stderr);
        for (int tumor = 0; tumor <= 1; ++tumor)
          for (size_t z = 0; z < rows; ++z)
            if (bool(clipIsTumor_[z]) == bool(tumor) && (clipStatus_[z] & kAnnotate)) traceClipLine(z, width);
      }
    }
    if (numPass == 0) continue;
    // The test reads only the likelihoods, so it answers as before although the loop above has set
    // the rejected lengths to 0.
    for (size_t k = 0; k < nAlt; ++k) {
      if (!passes(k)) continue;
      // On false nothing was appended, so the phaser must not be told: infos.back() would belong
      // to an earlier allele, or the list would be empty.
      if (!makeCall(pos, k, numPass, threshold, germlineRisk, refHaplotype, level, call)) continue;
      if (phaser)
        phaser->add(annotationAlts(), site_.haplotypes, infos.back().filters.count("germline_risk") > 0);
    }
  }

  // Phasing waits until the last position has been added. It also has to finish, and the phaser be
  // released, before synPostPass moves and drops the records it was built over.
  if (phaser) {
    if (!records.empty()) {
      if (tumorIndex_ >= 0) phaser->phase(algo_->tumorName());
      if (hasNormal) phaser->phase(algo_->normalName());
    }
    phaseSpan = phaser->phaseSpan();
    phaser.reset();
  }
  if (records.empty()) return;
  // Screening comes before the neighbour distances, so that a dropped record counts neither in
  // ECNT nor as a neighbour. If none is left, the loops below do nothing.
  synPostPass(records, infos);
  std::vector<int32_t> positions;
  for (const VCFRecord& r : records) positions.push_back(r.pos);
  const novo::NeighbourDistances distances = novo::neighbourDistances(positions);
  for (size_t i = 0; i < records.size(); ++i) {
    VCFRecord& r = records[i];
    novo::SomaticCallInfo& info = infos[i];
    info.ecnt = distances.count;
    r.setInfoInt("ECNT", distances.count);
    // A count of 1 leaves no neighbour to measure to, so both distances are written as a dot and
    // info keeps its initial values.
    if (distances.count == 1) {
      r.setInfo("MIN_ED", "%s", ".");
      r.setInfo("MAX_ED", "%s", ".");
    } else {
      info.minEd = distances.minEd[i];
      info.maxEd = distances.maxEd;
      r.setInfoInt("MIN_ED", info.minEd);
      r.setInfoInt("MAX_ED", info.maxEd);
    }
  }
  const std::string contig = shardContig();
  for (size_t i = 0; i < records.size(); ++i) {
    VCFRecord& r = records[i];
    novo::SomaticCallInfo& info = infos[i];
    // synPostPass has cleared the filters by now, so at level 4 the name from synFilter is the
    // only one a record can get, and null means none. At levels 2 and 3 nothing refills the set
    // and the records leave as PASS. Levels 0 and 1 keep the filters from makeCall.
    if (param_.syn_level == 4) {
      novo::SynPValues p;
      p.pv = info.pv;
      p.pv2 = info.pv2;
      p.pvLowmq = info.pvLowmq;
      p.pvLowmq2 = info.pvLowmq2;
      const SynThresholdSet& t =
          novo::synThresholdSet(param_.syn, contig, r.ref.length, r.alts.empty() ? 0 : r.alts[0].length);
      if (const char* f = novo::synFilter(info, p, t, hasNormal)) info.filters.insert(f);
    }
    r.filters = info.filters;
    if (r.filters.empty()) r.filters.insert("PASS");
    emitRecord(r);
  }
}

// Above level 0 both mates of an overlapping pair may count, and mapping quality alone separates
// the two sets: with min_map_qual 6, a candidate of quality 3 gets only the LOWMQ bit and one of
// quality 6 gets both. Level 0 sets no LOWMQ bit here and leaves the choice between mates to
// removeOverlappingMates.
void TNhaplotyperNovo::Engine::setPassBits(uint32_t pos, size_t width, int level) {
  const size_t rows = realClips_.size();
  if (param_.syn_level > 0) {
    for (size_t z = 0; z < rows; ++z) {
      int& st = clipStatus_[z];
      if (!(st & kCandidate)) continue;
      st |= kPassOverlapLowmq;
      if (clipMapq_[z] >= param_.min_map_qual) st |= kPassOverlap;
    }
    return;
  }
  tn::MateOverlapRules rules;
  rules.tieTolerance = 2e-6;
  rules.isTumor = &clipIsTumor_;
  tn::removeOverlappingMates(pos, realClips_, alleleLikelihoods_, width, kCandidate, kPassOverlap, mates_,
                                        clipStatus_, rules);
  if (!(level & 0x100)) return;
  for (int tumor = 1; tumor >= 0; --tumor) {
    std::fputs(tumor ? "tumor read filtered by overlapping reads\n" : "normal read filtered by overlapping reads\n",
               stderr);
    for (size_t z = 0; z < rows; ++z)
      if (bool(clipIsTumor_[z]) == bool(tumor) && (clipStatus_[z] & kCandidate) && !(clipStatus_[z] & kPassOverlap))
        tn::printClipLine(stderr, z, realClips_[z], true, tumor != 0);
  }
}

// Builds the record of alternate k in stages, from likelihoods and counts to annotations, filters
// and QUAL, with info carrying values between them. Returns false before touching either list when
// the tumour's alternate and background counts are both 0, unless givenOnly asks for a record
// anyway.
bool TNhaplotyperNovo::Engine::makeCall(uint32_t pos, size_t k, int numPass, double threshold, bool germlineRisk,
                                        const Haplotype& ref, int level, Call& call) {
  const bool debug = level & 0x100;
  FILE* trace = debug ? stderr : nullptr;
  const bool hasNormal = normalIndex_ >= 0;
  const bool lowmqValues = param_.syn_level > 0;
  const size_t width = site_.alts.size() + 1;
  novo::AltRefInput in;
  in.rows = alleleLikelihoods_.data();
  in.width = width;
  in.isTumor = &clipIsTumor_;
  in.status = &clipStatus_;
  in.clips = &realClips_;
  in.hasNormal = hasNormal;
  if (debug) std::fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n", stderr);
  const novo::AltRefCounts main = novo::calcAltRefCnt(in, kPassOverlap, k, trace);
  novo::AltRefCounts low;
  if (lowmqValues) {
    if (debug) std::fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", stderr);
    low = novo::calcAltRefCnt(in, kPassOverlapLowmq, k, trace);
  }
  const novo::TNInfo& m = call.main;
  const novo::TNInfo& l = call.lowmq;
  const int afdp = m.altCounts[k] + m.backgroundCounts[k];
  if (afdp == 0 && !settings_.givenOnly) return false;

  call.records->emplace_back();
  call.infos->emplace_back();
  // Nothing more is appended before the method returns, so r and info stay valid although the
  // vectors may reallocate when they grow.
  VCFRecord& r = call.records->back();
  novo::SomaticCallInfo& info = call.infos->back();
  r.clear();
  const std::string& tumorName = algo_->tumorName();
  const std::string& normalName = algo_->normalName();
  const Allele& alt = site_.alts[k];
  // The candidate's own alleles: the reference bases appended to its ALT
  // (its flags) to reach the position's longest reference come off both.
  const int appended = static_cast<int>(alt.flags);
  // Where another event stretches the reference to ACC, the change A to T is held as TCC with
  // flags 2. Taking 2 off both lengths gives back REF A and ALT T, and an exclusive end of pos +
  // 1.
  const int refLength = site_.refLength - appended;
  const uint32_t refBegin = static_cast<uint32_t>(ref.loc.start);
  r.contig = shardContig();
  r.pos = static_cast<int32_t>(pos);
  r.end = static_cast<int32_t>(pos) + refLength;
  if (param_.ann_entropy) {
    r.setFormat(tumorName, "HENTROPY", "%0.3f", call.tumorEntropy);
    if (hasNormal) r.setFormat(normalName, "HENTROPY", "%0.3f", call.normalEntropy);
  }
  r.ref = Allele{ref.bases + (pos - refBegin), refLength, 0};
  r.alts.push_back(Allele{alt.bases, alt.length - appended, 0});

  const double tlod = m.tumorGLs[k + 1] - m.tumorGLs[0];
  const double nlod = m.normalGLs[0] - m.normalGLs[k + 1];
  const double nlodf = m.normalGLFs[0] - m.normalGLFs[k + 1];
  info.tlod = tlod;
  info.nlod = nlod;
  info.nlodf = nlodf;
  // Measured from the threshold chosen for this position, so QUAL reflects whichever of the two
  // normal limits applied.
  info.nlodMargin = nlod - threshold;
  // Filled at level 0 too, where setPassBits marks no LOWMQ clips; the lowmqValues tests keep them
  // out of the record there.
  info.tlodLowmq = l.tumorGLs[k + 1] - l.tumorGLs[0];
  info.nlodLowmq = l.normalGLs[0] - l.normalGLs[k + 1];
  info.nlodfLowmq = l.normalGLFs[0] - l.normalGLFs[k + 1];
  // An NLOD equal to the threshold passes: at a threshold of 2.2, 2.2 is accepted and 2.1 gets the
  // filter.
  if (hasNormal && threshold > nlod) info.filters.insert("germline_risk");
  // With two passing alternates both records carry the filter; alternates that failed the first
  // test do not count.
  if (numPass != 1) info.filters.insert("triallelic_site");

  r.setFormat(tumorName, "GT", "%s", "0/1");
  r.setInfoInt("HCNT", static_cast<int>(site_.haplotypes[k + 1].size()));
  r.setInfoDouble("NLOD", nlod);
  r.setInfoDouble("NLODF", nlodf);
  r.setInfoDouble("TLOD", tlod);
  if (lowmqValues) {
    r.setInfoDouble("TLODLOWMQ", info.tlodLowmq);
    r.setInfoDouble("NLODLOWMQ", info.nlodLowmq);
    r.setInfoDouble("NLODFLOWMQ", info.nlodfLowmq);
  }
  // AF and AFDP come from TNInfo, ALTHC and DPHC from calcAltRefCnt, so the tumour's two depths
  // need not agree.
  info.tumorAf = m.allelicFraction[k];
  info.tumorAfdp = afdp;
  info.tumorAlthc = main.tumorHcAlt;
  r.setFormat(tumorName, "AF", "%0.3f", info.tumorAf);
  r.setFormat(tumorName, "AFDP", "%d", afdp);
  r.setFormat(tumorName, "ALTHC", "%d", main.tumorHcAlt);
  r.setFormat(tumorName, "DPHC", "%d", main.tumorHcAlt + main.tumorHcRef);
  if (lowmqValues) {
    info.tumorAfLowmq = l.allelicFraction[k];
    info.tumorAfdpLowmq = l.altCounts[k] + l.backgroundCounts[k];
    info.tumorAlthcLowmq = low.tumorHcAlt;
    r.setFormat(tumorName, "AFLOWMQ", "%0.3f", info.tumorAfLowmq);
    r.setFormat(tumorName, "AFDPLOWMQ", "%d", info.tumorAfdpLowmq);
    r.setFormat(tumorName, "ALTHCLOWMQ", "%d", low.tumorHcAlt);
    r.setFormat(tumorName, "DPHCLOWMQ", "%d", low.tumorHcAlt + low.tumorHcRef);
  }
  // Takes the candidate's own span, so it has to follow the trimming of r.end; the position's
  // longest reference could reach further.
  markAnnotationReads(static_cast<uint32_t>(r.pos), static_cast<uint32_t>(r.end));
  if (hasNormal) {
    // The normal's fraction is a plain ratio of counts, unlike the tumour's: 1 alternate and 39
    // reference reads give 0.025. Without reads it is 0, which avoids dividing by zero.
    auto fraction = [](const novo::AltRefCounts& c) {
      const int depth = c.normalAlt + c.normalRef;
      return depth > 0 ? double(c.normalAlt) / depth : 0.0;
    };
    info.germlineRiskSite = germlineRisk;
    info.normalAltCount = main.normalAlt;
    info.normalAf = fraction(main);
    info.normalAfdp = main.normalAlt + main.normalRef;
    info.normalAlthc = main.normalHcAlt;
    r.setFormat(normalName, "GT", "%s", "0/0");
    r.setFormat(normalName, "AF", "%0.3f", info.normalAf);
    r.setFormat(normalName, "AFDP", "%d", info.normalAfdp);
    r.setFormat(normalName, "ALTHC", "%d", main.normalHcAlt);
    r.setFormat(normalName, "DPHC", "%d", main.normalHcAlt + main.normalHcRef);
    if (lowmqValues) {
      info.normalAfLowmq = fraction(low);
      info.normalAfdpLowmq = low.normalAlt + low.normalRef;
      info.normalAlthcLowmq = low.normalHcAlt;
      r.setFormat(normalName, "AFLOWMQ", "%0.3f", info.normalAfLowmq);
      r.setFormat(normalName, "AFDPLOWMQ", "%d", info.normalAfdpLowmq);
      r.setFormat(normalName, "ALTHCLOWMQ", "%d", low.normalHcAlt);
      r.setFormat(normalName, "DPHCLOWMQ", "%d", low.normalHcAlt + low.normalHcRef);
    }
  }
  tn::SiteFilterInput filterInput;
  annotateCall(pos, k, ref, r, filterInput.annotations);
  const tn::SiteAnnotations& out = filterInput.annotations;
  info.normalAltQualSum = out.normalAltQualSum;
  info.repeatUnit = out.repeatUnit;
  info.repeatUnitLength = out.repeatUnitLength;
  info.repeatCountRef = out.repeatCountRef;
  info.repeatCountAlt = out.repeatCountAlt;

  // minTumorLod is a separate limit from min_init_tumor_lod, which only admits the allele, so a
  // record can exist with a negative margin.
  info.tlodMargin = tlod - filterThresholds_.minTumorLod;
  filterInput.tlod = tlod;
  filterInput.tumorAF = info.tumorAf;
  filterInput.normalAF = info.normalAf;
  filterInput.hasNormal = hasNormal;
  // One panel with a record here is enough; the panels after it are not looked up.
  for (VCFCache* p : pons_) filterInput.inPon = filterInput.inPon || tn::recordStartsAt(p, pos, knownEvents_);
  // The alternate count of the normal is the caller's own, not the AD
  // annotator's.
  filterInput.annotations.normalAltCount = info.normalAltCount;
  tn::addSiteFilters(filterThresholds_, filterInput, info.filters);
  tn::markDbsnp(dbsnp_.get(), pos, r, site_.ref, alt, knownEvents_);
  r.qual = novo::somaticQual(info.tlodMargin, info.nlodMargin, hasNormal);
  return true;
}

// Levels 0 and 1 keep the records and their filters and, given a normal, add PV and PV2. Higher
// levels let screenRecord drop records and close the gaps in place.
void TNhaplotyperNovo::Engine::synPostPass(std::vector<VCFRecord>& records,
                                           std::vector<novo::SomaticCallInfo>& infos) {
  const bool hasNormal = normalIndex_ >= 0;
  if (param_.syn_level <= 1) {
    if (!hasNormal) return;
    for (size_t i = 0; i < records.size(); ++i) {
      const novo::SynPValues p = novo::synPValues(infos[i]);
      infos[i].pv = p.pv;
      infos[i].pv2 = p.pv2;
      records[i].setInfo("PV", "%.4f", p.pv);
      records[i].setInfo("PV2", "%.4f", p.pv2);
    }
    return;
  }
  size_t kept = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const novo::SynScreen s = novo::screenRecord(infos[i], param_.syn_level, hasNormal,
                                                 settings_.givenOnly);
    if (!s.keep) continue;
    if (s.withPValues) {
      infos[i].pv = s.p.pv;
      infos[i].pv2 = s.p.pv2;
      infos[i].pvLowmq = s.p.pvLowmq;
      infos[i].pvLowmq2 = s.p.pvLowmq2;
      records[i].setInfoDouble("PV", s.p.pv);
      records[i].setInfoDouble("PV2", s.p.pv2);
      records[i].setInfoDouble("PVLOWMQ", s.p.pvLowmq);
      records[i].setInfoDouble("PVLOWMQ2", s.p.pvLowmq2);
    }
    // From level 2 on, the names makeCall collected do not reach the output. The phaser has
    // already used germline_risk by this point.
    infos[i].filters.clear();
    // kept never exceeds i, so a move only fills a slot already dealt with: if the middle one of
    // three records is dropped, record 2 moves to slot 1 and both lists end at size 2. The test
    // avoids moving an element onto itself.
    if (kept != i) {
      records[kept] = std::move(records[i]);
      infos[kept] = std::move(infos[i]);
    }
    ++kept;
  }
  records.resize(kept);
  infos.resize(kept);
}
