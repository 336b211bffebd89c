/*
 * Tallies the alleles that reads show at each window position and keeps the positions where
 * haplotypes can differ. collectSites makes one site per position and, for each usable clip, loads
 * its qualities, captures its soft-clipped ends and lets walkClipAlleles report the alleles.
 * selectFeatures then applies the support thresholds and splits the survivors into two lists.
 * buildScaffolds uses the same clip filter and walk, so patterns are read from the clips that were
 * counted here.
 */
#include "algo/assembler/FeatureSites.h"

#include <algorithm>

void Feature::addAllele(const std::string& allele, int32_t weight) {
  // Depth grows by one per call whatever the weight, so it counts observations.
  ++depth;
  const int32_t i = findAllele(allele);
  if (i >= 0) {
    alleles[static_cast<size_t>(i)].count += weight;
    return;
  }
  alleles.push_back(FeatureAllele{allele, weight});
}

// Choice vectors store this index, so a feature's alleles must keep their order once scaffolds are
// built.
int32_t Feature::findAllele(const std::string& allele) const {
  for (size_t i = 0; i < alleles.size(); ++i)
    if (alleles[i].bases == allele) return static_cast<int32_t>(i);
  return -1;
}

// The overlap test is half-open: a clip that ends at start or begins at end is refused.
bool usableFeatureClip(const ReadClip& clip, int32_t start, int32_t end, const FeatureGraphAssemblerParam& param) {
  const Read& read = *clip.read;
  return clip.eoff - clip.soff >= param.minClipLength && read.mapq >= param.minMappingQuality &&
         (read.status & kReadStatusBadMate) == 0 && static_cast<int64_t>(clip.sloc) < end &&
         static_cast<int64_t>(clip.eloc) > start;
}

void ClipQualities::load(const ReadClip& clip) {
  const Read& read = *clip.read;
  read_ = read.qual;
  readLength_ = read.qual != nullptr ? read.len : 0;
  soff_ = clip.soff;
  eoff_ = clip.eoff;
  if (read.qual == nullptr || soff_ < 0 || eoff_ > read.len || soff_ >= eoff_) {
    // Nothing trusted to adjust: fall back to the read's own qualities.
    soff_ = eoff_ = 0;
    adjusted_ = nullptr;
    return;
  }
  // Index 0 of the adjusted qualities stands for read offset soff. With a mate they are computed
  // through a buffer that is reused, so values must not be kept past the next load.
  if (clip.mate == nullptr) {
    adjusted_ = read.qual + soff_;
  } else {
    buffer_.resize(static_cast<size_t>(eoff_ - soff_));
    adjusted_ = clip.overlapAdjustedQuals(buffer_.data());
  }
}

namespace {

// Captures the clip's high-quality soft-clipped bases just before and just
// after its alignment inside the window.
void captureSoftClips(const ReadClip& clip, int32_t start, int32_t end, const ClipQualities& quals, int32_t minQual,
                      std::vector<SoftClipPile>& piles, std::string& key) {
  const Read& read = *clip.read;
  const char* bases = read.bases();
  const int64_t sloc = clip.sloc;
  const int64_t eloc = clip.eloc;
  // An offset outside the read counts as failing, which also ends the scans below.
  auto passes = [&](int64_t o) { return o >= 0 && o < read.len && quals.at(static_cast<int32_t>(o)) > minQual; };

  // Leading: read offsets [oa, ob) lie before the alignment start b.
  {
    const int64_t a = std::max<int64_t>(sloc, start);
    const int64_t b = read.start;
    if (a < b && b < end) {
      // Maps positions to read offsets one to one: with sloc 95, soff 0, window start 97 and
      // alignment start 100, the range is [2, 5).
      const int64_t oa = clip.soff + (a - sloc);
      const int64_t ob = clip.soff + (b - sloc);
      // The base next to the alignment must pass, or nothing is captured; the run then grows
      // outwards to the first failing base.
      if (ob > oa && passes(ob - 1)) {
        int64_t k = ob - 1;
        while (k > oa && passes(k - 1)) --k;
        key.assign(bases + k, static_cast<size_t>(ob - k));
        // Reversed so that the key starts beside the alignment, as trailing keys do: ACG is filed
        // as GCA.
        std::reverse(key.begin(), key.end());
        piles[static_cast<size_t>(b - start)].leading[key].push_back(&read);
      }
    }
  }
  // Trailing: read offsets [oa, ob) lie after the alignment end a.
  {
    const int64_t a = std::max<int64_t>(read.end, start);
    const int64_t b = std::min<int64_t>(eloc, end);
    if (a < b) {
      // Counted back from the clip's end: with eoff 50, eloc 110, a 105 and b 108, the range is
      // [45, 48).
      const int64_t oa = clip.eoff - (eloc - a);
      const int64_t ob = clip.eoff - (eloc - b);
      if (ob > oa && passes(oa)) {
        int64_t k = oa + 1;
        while (k < ob && passes(k)) ++k;
        key.assign(bases + oa, static_cast<size_t>(k - oa));
        piles[static_cast<size_t>(a - start)].trailing[key].push_back(&read);
      }
    }
  }
}

}  // namespace

void collectSites(int32_t start, int32_t end, const std::vector<ReadClip>& clips, const char* refBases,
                  const FeatureGraphAssemblerParam& param, std::vector<Feature>& sites,
                  std::vector<SoftClipPile>& piles) {
  // Cleared before the window test, so an empty window yields two empty tables.
  sites.clear();
  piles.clear();
  if (start >= end) return;
  const size_t length = static_cast<size_t>(end - start);
  sites.reserve(length);
  // Site i is position start + i, so refBases must hold a base for each window position.
  for (size_t i = 0; i < length; ++i) sites.emplace_back(start + static_cast<int32_t>(i), refBases[i]);
  piles.resize(length);

  ClipQualities quals;
  std::string pending;
  std::string key;
  for (const ReadClip& clip : clips) {
    if (!usableFeatureClip(clip, start, end, param)) continue;
    quals.load(clip);
    if (param.fg_extend_softclip) {
      // Leading clips are captured before the walk, trailing ones after it;
      // the two never touch the same table entry, so one call does both.
      captureSoftClips(clip, start, end, quals, param.fg_min_base_qual, piles, key);
    }
    // The site is indexed without a check, so the walk must report only positions inside the
    // window.
    walkClipAlleles(clip, start, end, quals, param.fg_min_base_qual, pending,
                    [&](int32_t pos, const std::string& allele) {
                      sites[static_cast<size_t>(pos - start)].addAllele(allele, 1);
                    });
  }
}

// Keeps the order of the sites and puts each in one list at most; buildHaplotype needs both.
void selectFeatures(const std::vector<Feature>& sites, const FeatureGraphAssemblerParam& param,
                    std::vector<Feature>& features, std::vector<Feature>& singleFeatures) {
  features.clear();
  singleFeatures.clear();
  for (const Feature& site : sites) {
    if (site.depth < param.fg_min_depth) continue;
    Feature f(site.position, site.refBase);
    f.depth = site.depth;
    for (const FeatureAllele& a : site.alleles) {
      // The reference base passes through the same single-base thresholds; empty and longer
      // alleles use the indel ones.
      const bool snp = a.bases.size() == 1;
      const int32_t support = snp ? param.fg_min_snp_support : param.fg_min_indel_support;
      const double ratio = snp ? param.fg_min_snp_ratio : param.fg_min_indel_ratio;
      // Both limits apply: with support 2 and ratio 0.01, a depth of 250 requires 2.5 and so a
      // count of 3.
      if (a.count >= support && double(a.count) >= double(site.depth) * ratio) f.addAllele(a.bases, a.count);
    }
    if (f.alleles.size() >= 2) {
      features.push_back(std::move(f));
    } else if (f.alleles.size() == 1) {
      const std::string& only = f.alleles[0].bases;
      // A site left with only the reference base is dropped, as it changes no haplotype.
      if (!(only.size() == 1 && only[0] == f.refBase)) singleFeatures.push_back(std::move(f));
    }
  }
}
