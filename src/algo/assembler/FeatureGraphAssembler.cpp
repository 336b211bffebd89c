/*
 * Drives the assembly of one window and turns allele choices into sequences with CIGARs. assemble
 * derives features and single features from the clips, obtains the choices, and hands each to
 * buildHaplotype, which stitches reference stretches and alleles together from left to right.
 * Haplotypes gather in a local set, and only the sorted list is added to the caller's, so an
 * exception before that point leaves the caller's set alone. Throughout, refBases[0] is the base
 * at the window start.
 */
#include "algo/assembler/FeatureGraphAssembler.h"

#include <algorithm>
#include <stdexcept>

#include "algo/assembler/HaplotypeAlignment.h"
#include "algo/assembler/SoftClipExtension.h"
#include "base/Logger.h"

namespace {

Logger logger("FeatureGraphAssembler");

// Keeps allele order, because printFeatureLine looks counts up by allele index.
std::vector<int32_t> alleleCounts(const Feature& f) {
  std::vector<int32_t> counts;
  counts.reserve(f.alleles.size());
  for (const FeatureAllele& a : f.alleles) counts.push_back(a.count);
  return counts;
}

}  // namespace

std::string describeHaplotype(const Haplotype& haplotype) { return haplotype.toString(true); }

// Merges two lists by position, so both must be in ascending order, as selectFeatures leaves them.
// The cursor is the first reference position not yet written.
std::unique_ptr<Haplotype> buildHaplotype(const std::vector<Feature>& features, const ChoiceVector& choice,
                                          const std::vector<Feature>& singleFeatures, int32_t start, int32_t end,
                                          const char* refBases, bool alignToReference) {
  std::string sequence;
  sequence.reserve(static_cast<size_t>(std::max(end - start, 0)) + 16);
  CigarArray cigar;
  int32_t cursor = start;
  // Stays true only without single features and when each chosen allele is the reference base; an
  // unset choice does not affect it.
  bool isRef = singleFeatures.empty();
  // Copies the reference up to the position, then lets the allele stand for exactly one reference
  // base. Inserted bases come before the matched one: TTC over reference C gives 2I then 1M, and
  // an empty allele gives 1D.
  auto place = [&](int32_t position, const std::string& allele) {
    if (position > cursor) {
      sequence.append(refBases + (cursor - start), static_cast<size_t>(position - cursor));
      appendCigarOp(cigar, static_cast<uint64_t>(position - cursor), kCigarMatch);
    }
    sequence += allele;
    if (allele.empty()) {
      appendCigarOp(cigar, 1, kCigarDel);
    } else {
      if (allele.size() > 1) appendCigarOp(cigar, allele.size() - 1, kCigarIns);
      appendCigarOp(cigar, 1, kCigarMatch);
    }
    cursor = position + 1;
  };
  size_t k = 0;
  size_t s = 0;
  while (k < features.size() || s < singleFeatures.size()) {
    const bool takeFeature =
        s >= singleFeatures.size() || (k < features.size() && features[k].position <= singleFeatures[s].position);
    // selectFeatures files a site in one list at most, so a shared position means that the lists
    // do not belong together.
    if (takeFeature && s < singleFeatures.size() && features[k].position == singleFeatures[s].position)
      throw std::runtime_error("p_scaffold == p_singleFeature");
    if (takeFeature) {
      const Feature& f = features[k];
      const int32_t c = k < choice.size() ? choice[k] : -1;
      ++k;
      // An unset or out-of-range choice leaves the cursor where it is, so the reference base is
      // copied by the next place call or by the tail below.
      if (c < 0 || static_cast<size_t>(c) >= f.alleles.size()) continue;
      const std::string& allele = f.alleles[static_cast<size_t>(c)].bases;
      if (!(allele.size() == 1 && allele[0] == f.refBase)) isRef = false;
      place(f.position, allele);
    } else {
      const Feature& f = singleFeatures[s++];
      // Needs at least one allele; selectFeatures puts exactly one in a single feature.
      place(f.position, f.alleles.front().bases);
    }
  }
  // Adds the reference after the last placed allele, or the whole window when nothing was placed.
  if (end > cursor) {
    sequence.append(refBases + (cursor - start), static_cast<size_t>(end - cursor));
    appendCigarOp(cigar, static_cast<uint64_t>(end - cursor), kCigarMatch);
  }

  // The buffer passes to the haplotype through ownsBases and is not released here. The extra byte
  // holds the terminator and is left out of the length.
  char* bases = new char[sequence.size() + 1];
  std::copy(sequence.begin(), sequence.end(), bases);
  bases[sequence.size()] = '\0';
  auto haplotype = std::make_unique<Haplotype>(bases, sequence.size(), GenomeLoc(), isRef, 0.0);
  haplotype->ownsBases = true;
  haplotype->cigar = std::move(cigar);
  if (alignToReference) {
    // A separate array, so that a failed alignment cannot disturb the CIGAR built above.
    CigarArray aligned;
    if (alignHapToRef(refBases, end - start, bases, static_cast<int32_t>(sequence.size()), aligned))
      haplotype->cigar = std::move(aligned);
  }
  return haplotype;
}

// Entry i of the table belongs to position start + i. The stream is used unchecked, so callers
// must test it first, as the trace flag in assemble does.
void FeatureGraphAssembler::printExtensions(const std::vector<SoftClipExtensions>& extensions, int32_t start,
                                            const char* contig) const {
  auto print = [&](const char* kind, int32_t p, const SoftClipExtension& ext) {
    std::fprintf(debugOut_, "%s softclip at %s:%u %s generates ", kind, contig, static_cast<unsigned>(p),
                 ext.clip.c_str());
    for (const auto& a : ext.alleles) std::fprintf(debugOut_, "%d:%s ", a.first, a.second.c_str());
    std::fputc('\n', debugOut_);
  };
  for (size_t i = 0; i < extensions.size(); ++i) {
    const int32_t p = start + static_cast<int32_t>(i);
    for (const SoftClipExtension& ext : extensions[i].leading) print("leading", p, ext);
    for (const SoftClipExtension& ext : extensions[i].trailing) print("trailing", p, ext);
  }
}

void FeatureGraphAssembler::assemble(const Haplotype& refHaplotype, const std::vector<ReadClip>& clips,
                                     AssemblyResultSet& result) {
  const Param& param = *param_;
  const bool trace = (debugLevel_ & 4) != 0 && debugOut_ != nullptr;
  const int32_t start = refHaplotype.loc.start;
  // An inverted interval is treated as an empty window.
  const int32_t end = std::max(refHaplotype.loc.end, start);
  const char* contig = refHaplotype.loc.contig;
  const char* refBases = refHaplotype.bases;
  // Later steps read refBases at offsets up to the window length, which a shorter sequence could
  // not serve.
  if (static_cast<uint64_t>(end - start) > refHaplotype.len)
    throw std::runtime_error("FeatureGraphAssembler: reference haplotype shorter than its window");

  AssemblyResultSet local;
  local.add(&refHaplotype);

  std::vector<Feature> sites;
  std::vector<SoftClipPile> piles;
  collectSites(start, end, clips, refBases, param, sites, piles);
  std::vector<SoftClipExtensions> extensions;
  // Has to come before selectFeatures, so that alleles from clipped ends take part in the
  // selection. The extensions are kept afterwards because buildScaffolds links them to their
  // reads.
  if (param.fg_extend_softclip)
    extendSoftClips(start, end, refBases, piles, sites, param.fg_extend_softclip_thresh, extensions);
  piles.clear();
  std::vector<Feature> features;
  std::vector<Feature> singleFeatures;
  selectFeatures(sites, param, features, singleFeatures);
  sites.clear();

  if (trace) {
    if (param.fg_extend_softclip) printExtensions(extensions, start, contig);
    for (const Feature& f : features) printFeatureLine(debugOut_, "Features", contig, f, alleleCounts(f));
    for (const Feature& f : singleFeatures) printFeatureLine(debugOut_, "Single Features", contig, f, alleleCounts(f));
  }

  // Completes what buildHaplotype leaves open, the location and the score. The haplotype is freed
  // when the lambda returns, so the set must not hold on to the passed pointer.
  auto addBuilt = [&](const ChoiceVector& choice, double score) {
    std::unique_ptr<Haplotype> h =
        buildHaplotype(features, choice, singleFeatures, start, end, refBases, param.alignToReference);
    h->loc = refHaplotype.loc;
    h->score = score;
    if (trace) std::fprintf(debugOut_, "haplotype: %s \n", describeHaplotype(*h).c_str());
    local.add(h.get());
  };

  const size_t n = features.size();
  // Without features there is one haplotype to build, the reference with the single features
  // applied.
  if (n == 0) {
    addBuilt(ChoiceVector(), 0.0);
  } else if (n == 1) {
    // A lone feature has nothing to be linked with, so each of its alleles gives a haplotype and
    // no scaffolds are needed.
    for (size_t j = 0; j < features[0].alleles.size(); ++j) addBuilt(ChoiceVector{static_cast<int32_t>(j)}, 0.0);
  } else {
    const ScaffoldMap scaffolds = buildScaffolds(start, end, clips, features, extensions, param);
    if (trace) {
      for (const auto& entry : scaffolds)
        std::fprintf(debugOut_, "%s(%d)\n", describeScaffold(entry.first, features).c_str(), entry.second);
    }
    const std::vector<FeatureColoring> colorings =
        colorScaffolds(scaffolds, features, param.fg_max_haplotype, debugLevel_, contig, debugOut_);
    for (const FeatureColoring& c : colorings) addBuilt(c.choice, c.score);
    if (trace)
      logger.logf(kLogInfo, "%lu features, %lu scaffolds, %lu colors", static_cast<unsigned long>(n),
                      static_cast<unsigned long>(scaffolds.size()), static_cast<unsigned long>(colorings.size()));
  }
  if (trace) std::fprintf(debugOut_, "total haplotype: %d \n", static_cast<int>(local.haplotypes().size()));

  // Sorts pointers that come from the local set, which must therefore live until the last add. The
  // stable sort keeps insertion order where compareHaplotypes sees no difference.
  std::vector<Haplotype*> ordered = local.haplotypes();
  std::stable_sort(ordered.begin(), ordered.end(), compareHaplotypes);
  for (const Haplotype* h : ordered) result.add(h);

  if (trace) {
    // Lists the caller's whole set, including haplotypes it held before this call.
    const auto& all = result.haplotypes();
    std::fprintf(debugOut_, "select %d haplotypes\n", static_cast<int>(all.size()));
    for (size_t i = 0; i < all.size(); ++i)
      std::fprintf(debugOut_, "haplotype %d : %s \n", static_cast<int>(i), describeHaplotype(*all[i]).c_str());
  }
}
