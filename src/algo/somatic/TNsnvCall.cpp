// The per-locus somatic test of TNsnv, its rejection filters and the writers
// of its calls and coverage tracks.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "algo/somatic/TNsnv.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFEvent.h"

namespace {

constexpr char kBases[] = "ACGT";
// Lies outside 0..3, so an element without kBase cannot match currentRef_ in resolveMates and
// disagrees with a mate that does carry a base.
constexpr uint8_t kDeletionBase = 5;

// True when the whole mask is set, not just one bit of it. A mask of 0 therefore accepts any
// element, which is how dumpPileup is asked for the unfiltered pileup.
bool has(const PileupElement& e, uint32_t mask) { return (e.flags & mask) == mask; }

// log10(10^a + 10^b), formed from the larger term.
double log10SumPow(double a, double b) {
  // Factoring out the larger term keeps the power at or below 1, so it cannot overflow. Two inputs
  // of -400, whose plain powers underflow to 0 in a double, give -400 + log10(2), about -399.699.
  const double hi = std::max(a, b), lo = std::min(a, b);
  // With both inputs at minus infinity, lo - hi would be NaN and spread into the LODs.
  if (hi == -INFINITY) return -INFINITY;
  return hi + std::log10(1.0 + std::pow(10.0, lo - hi));
}

// Prints the elements matching mask, sorted by their text, so the listing does not depend on the
// order of the pileup, which evaluateLocus changes by sorting.
void dumpPileup(FILE* out, const std::vector<PileupElement>& pileup, uint32_t mask) {
  std::vector<std::string> lines;
  char buf[512];
  for (const PileupElement& e : pileup) {
    if (!has(e, mask)) continue;
    // The mask on base_index keeps the lookup inside the four letters, so an element without a
    // base prints a letter as well. Bit 0x10 of the read flag marks a reverse-strand alignment.
    snprintf(buf, sizeof buf, "%s %c %d %c\n", e.read->name, kBases[e.base_index & 3], e.quality,
             (e.read->flag & 0x10) ? 'N' : 'P');
    lines.push_back(buf);
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) fputs(l.c_str(), out);
  fprintf(out, "Total cnt = %lu\n", (unsigned long)lines.size());
}

void printGl(FILE* out, const double* gl) {
  for (int g = 0; g < 10; ++g) fprintf(out, "%.6f ", gl[g]);
  fputc('\n', out);
}

// The sum of the AC values of a panel-of-normals record.
int observedInNormals(const VCFCache::Event* e) {
  // A position without a panel record counts as 0. The scan stops at the first AC entry that has a
  // value; a record with none also yields 0.
  if (!e) return 0;
  EventFieldIterator it;
  for (it.init(e, -1); it.index >= 0; it.next()) {
    if (it.keyLength != 2 || std::strncmp(it.key, "AC", 2) != 0 || !it.value) continue;
    int sum = 0;
    // The value comes with a length, so it is copied to gain the terminator that strtol and strchr
    // rely on. A value of "3,2" is then read as 3, the comma is skipped, 2 is added, and 5 is
    // returned.
    std::string value(it.value, size_t(it.valueLength));
    const char* p = value.c_str();
    while (*p) {
      sum += int(std::strtol(p, nullptr, 10));
      const char* comma = std::strchr(p, ',');
      if (!comma) break;
      p = comma + 1;
    }
    return sum;
  }
  return 0;
}

}  // namespace

// Leaves kKept on the elements that may be counted. mateIndex_ maps a read name to the index of
// the copy currently surviving, so a third record of the same name is compared with the winner so
// far. The indices refer to the present order of the pileup, so this has to run before
// evaluateLocus sorts it. currentRef_ must be set beforehand.
void TNsnv::Engine::resolveMates(std::vector<PileupElement>& pileup, bool tumor) {
  // Mates (or repeated records of one read) count once: the better copy of
  // a shared base stays, disagreeing tumour mates both go unless the
  // non-reference mate is wanted.
  std::unordered_map<std::string_view, size_t>& seen = mateIndex_;
  seen.clear();
  for (size_t idx = 0; idx < pileup.size(); ++idx) {
    PileupElement& e = pileup[idx];
    // Provisional: a later element of the same name can still clear the flag on this one.
    e.flags |= PileupElement::kKept;
    auto inserted = seen.emplace(std::string_view(e.read->name), idx);
    if (inserted.second) continue;
    PileupElement& o = pileup[inserted.first->second];
    // Two mates that both show a deletion agree through the shared code 5 and compete on quality;
    // a deletion against a base counts as a disagreement.
    const uint8_t eb = (e.flags & PileupElement::kBase) ? e.base_index : kDeletionBase;
    const uint8_t ob = (o.flags & PileupElement::kBase) ? o.base_index : kDeletionBase;
    if (eb == ob) {
      // On equal quality the earlier element stays.
      if (e.quality > o.quality) {
        o.flags &= ~PileupElement::kKept;
        inserted.first->second = idx;
      } else {
        e.flags &= ~PileupElement::kKept;
      }
    } else if (tumor && !opt_.detect_pon) {
      e.flags &= ~PileupElement::kKept;
      o.flags &= ~PileupElement::kKept;
      // Forgetting the name means that a further record of the same read starts afresh and is
      // kept, instead of being compared with a dropped element.
      seen.erase(inserted.first);
    } else if (eb == currentRef_) {
      // Reached for the normal, or for the tumour under detect_pon. The reference copy gives way;
      // when neither copy shows the reference, the later one wins. With reference A, an earlier C
      // and a later G leave G.
      e.flags &= ~PileupElement::kKept;
    } else {
      o.flags &= ~PileupElement::kKept;
      inserted.first->second = idx;
    }
  }
}

// Runs the test on the positions whose state_ is still 0. Pileups are stored compactly, so
// prefix2_ translates the offset within the step into the pileup index.
void TNsnv::Engine::evaluateLoci() {
  const uint32_t n = end_ - begin_;
  for (uint32_t i = 0; i < n; ++i) {
    if (state_[i] != 0) continue;
    const size_t pile = size_t(prefix2_[i]);
    std::vector<PileupElement>& tumor = tumorPileups_[pile];
    std::vector<PileupElement>& normal = normalPileups_[pile];
    const LocusRecord& r = loci_[i];
    evaluateLocus(r, tumor, normal);
  }
}

// Drives the decision for one position: mates are resolved, shared tallies are taken, the tumour
// is sorted, open alleles go through evaluateAllele, and applyFiltersAndWrite picks what to
// report. The order matters, since the tallies need kKept and the allele test needs both the
// tallies and the sorted tumour.
void TNsnv::Engine::evaluateLocus(const LocusRecord& r, std::vector<PileupElement>& tumor,
                                  std::vector<PileupElement>& normal) {
  const int ref = kBaseIndex[uint8_t(r.ref_allele)];
  // A reference base other than A, C, G or T has no index in the four-entry arrays. Such a
  // position writes nothing and leaves lastCall_ as it was.
  if (ref > 3) return;
  // Must precede resolveMates, which compares disagreeing mates with it.
  currentRef_ = uint8_t(ref);
  const int dbg = r.debug_level;
  resolveMates(tumor, true);
  resolveMates(normal, false);

  LocusCall c;
  // Copies the base part of the record; the members that LocusCall adds keep their zero defaults,
  // which the tallies below count up from.
  static_cast<LocusRecord&>(c) = r;
  for (int k = 0; k < 4; ++k) {
    c.candidates[k].status = uint32_t(r.allele_status[k]);
    c.candidates[k].tumor_f = r.alt_fraction[k];
    c.candidates[k].init_t_lod = r.init_lod[k];
  }
  // The indel counts are taken again from the pileup, so that overlapping mates add one read and
  // not two.
  c.t_ins_count = c.t_del_count = 0;
  for (const PileupElement& e : tumor) {
    if (has(e, PileupElement::kKept | PileupElement::kNearInsertion)) ++c.t_ins_count;
    // 0x180 combines kBase and kNearDeletion, and the result is 0x80 only for a base away from any
    // deletion. The test therefore counts both elements that are deletions themselves and bases
    // near one.
    if ((e.flags & PileupElement::kKept) && (e.flags & 0x180) != 0x80) ++c.t_del_count;
  }
  if (dbg & 1) {
    fprintf(stderr, "c tumor ins reads at %u\n", r.position);
    for (const PileupElement& e : tumor)
      if (has(e, PileupElement::kKept | PileupElement::kNearInsertion))
        fprintf(stderr, "%s\t%u\n", e.read->name, e.read->start + 1);
    fprintf(stderr, "c tumor del reads at %u\n", r.position);
    for (const PileupElement& e : tumor)
      if ((e.flags & PileupElement::kKept) && (e.flags & 0x180) != 0x80)
        fprintf(stderr, "%s\t%u\n", e.read->name, e.read->start + 1);
  }

  // Tallies shared by the alleles.
  c.normal_depth = c.tumor_depth = c.t_q20_count = c.n_q20_count = 0;
  c.normal_pileup_size = normal.size();
  for (const PileupElement& e : normal) {
    if (has(e, kSelKeptBase)) ++c.normal_kept_base_count;
    // The mask includes kBase, which keeps deletions away from the four-entry arrays indexed by
    // base_index. Mapping quality is not part of it, so the reads failing that test can be tallied
    // here.
    if (has(e, kSelQualityFiltered)) {
      ++c.normal_filtered_count;
      ++c.total_reads;
      const bool mapq = e.flags & PileupElement::kMapqPass;
      if (!mapq) {
        ++c.normal_mapq0_count;
        ++c.map_Q0_reads;
      }
      // With count_normal_mapq0 set, poorly mapped normal reads still count as evidence for or
      // against an allele, although normal_depth leaves them out. The base counts can thus add up
      // to more than normal_depth.
      if (mapq || opt_.count_normal_mapq0) {
        ++c.normal_base_count[e.base_index];
        c.normal_qual_sum[e.base_index] += e.quality;
      }
    }
    if (has(e, kSelFinal)) {
      ++c.normal_depth;
      if (e.quality > 19) ++c.n_q20_count;
      // Reads without kClean remain part of the depth, so this is a subset of it and can serve as
      // the numerator of the RSC ratio.
      if (!(e.flags & PileupElement::kClean)) ++c.normal_noisy_count;
    }
  }
  c.tumor_pileup_size = tumor.size();
  for (const PileupElement& e : tumor) {
    if (has(e, kSelKeptBase)) ++c.tumor_kept_base_count;
    if (has(e, kSelQualityFiltered)) {
      ++c.tumor_filtered_count;
      ++c.total_reads;
      const bool mapq = e.flags & PileupElement::kMapqPass;
      if (!mapq) {
        ++c.tumor_mapq0_count;
        ++c.map_Q0_reads;
      }
      // The comparison is strict: with the default of 13, a base needs quality 14 or more.
      // evaluateAllele closes an allele that has no such base.
      if (mapq && e.quality > opt_.min_alt_read_qual) ++c.tumor_good_base_count[e.base_index];
    }
    if (has(e, kSelFinal)) {
      ++c.tumor_depth;
      if (e.quality > 19) ++c.t_q20_count;
      if (!(e.flags & PileupElement::kClean)) ++c.tumor_noisy_count;
    }
  }

  // Best quality first, because the contamination step of evaluateAllele keeps the first alternate
  // elements it meets. Base and mapping quality settle ties.
  std::sort(tumor.begin(), tumor.end(), [](const PileupElement& a, const PileupElement& b) {
    if (a.quality != b.quality) return a.quality > b.quality;
    if (a.base_index != b.base_index) return a.base_index < b.base_index;
    return a.read->mapq > b.read->mapq;
  });

  if (dbg & 1) {
    const uint32_t pos = r.position;
    fprintf(stderr, "c org tumor pileup at %u\n", pos);
    dumpPileup(stderr, tumor, 0);
    fprintf(stderr, "c noOverlapPileup tumor pileup at %u\n", pos);
    dumpPileup(stderr, tumor, PileupElement::kKept);
    fprintf(stderr, "c qualityScoreFilteredPileup tumor pileup at %u\n", pos);
    dumpPileup(stderr, tumor, kSelQualityFiltered);
    fprintf(stderr, "c qualityScoreFilteredPileup normal pileup at %u\n", pos);
    dumpPileup(stderr, normal, kSelQualityFiltered);
    fprintf(stderr, "c final tumor pileup at %u\n", pos);
    dumpPileup(stderr, tumor, kSelFinal);
    fprintf(stderr, "c final normal pileup at %u\n", pos);
    dumpPileup(stderr, normal, kSelFinal);
    fprintf(stderr, "c finalPileupPositiveStrand tumor pileup at %u\n", pos);
    // 0xb2 and 0xb4 are the strand selections without kClean. They do not ask for kKept either, so
    // both mates of an overlapping pair can be listed.
    dumpPileup(stderr, tumor, 0xb2);
    fprintf(stderr, "c finalPileupNegativeStrand tumor pileup at %u\n", pos);
    dumpPileup(stderr, tumor, 0xb4);
    fprintf(stderr, "c finalPileupPositiveStrand normal pileup at %u\n", pos);
    dumpPileup(stderr, normal, 0xb2);
    fprintf(stderr, "c finalPileupNegativeStrand normal pileup at %u\n", pos);
    dumpPileup(stderr, normal, 0xb4);
  }

  for (int k = 0; k < 4; ++k) {
    AlleleCandidate& a = c.candidates[k];
    a.alt_allele = kBases[k];
    // Bits 2 and 4 stand for a fraction or an initial LOD that is too low. Both are judged again
    // on the resolved pileup, so they are cleared here; any other bit keeps the allele closed.
    a.status &= ~uint32_t(2 | 4);
    if (a.status != 0) continue;
    evaluateAllele(ref, k, c, tumor, normal);
  }
  applyFiltersAndWrite(r.position, c);
  // Copied after the writing step, so lastCall() shows the final flags, powers and rejection
  // reasons.
  if (!lastCall_) lastCall_.reset(new LocusCall);
  *lastCall_ = c;
}

// Computes the evidence for alternate base k and ends in applyFilters. An early exit leaves a
// nonzero status, which makes applyFiltersAndWrite pass over the allele: 2 for the fraction, 4 for
// the initial LOD, 16 for no good alternate base, 8 for no clean read. With out_all_locus set,
// none of these exits is taken.
void TNsnv::Engine::evaluateAllele(int ref, int k, LocusCall& c, std::vector<PileupElement>& tumor,
                                   std::vector<PileupElement>& normal) {
  AlleleCandidate& a = c.candidates[k];
  const int dbg = c.debug_level;
  const uint32_t pos = c.position;
  const bool all = opt_.out_all_locus;
  // One element's share of a LOD: its log10 likelihood at alternate fraction f minus the tabulated
  // one under the null fraction. Summing over elements multiplies their likelihood ratios.
  auto lodTerm = [&](const PileupElement& e, double f) {
    return tables_.alleleFractionLog10Likelihood(ref, k, e.base_index, e.quality, f) -
           tables_.nullFractionLikelihood[ref][k][e.base_index][e.quality];
  };

  // Bases that are neither reference nor k stay out of the fraction: 90 reference, 5 alternate and
  // 5 others give 5/95, about 0.053, not 0.05.
  uint64_t R = 0, A = 0;
  for (const PileupElement& e : tumor) {
    if (!has(e, kSelFinal)) continue;
    if (e.base_index == ref) ++R;
    if (e.base_index == k) ++A;
  }
  if (R + A == 0 && !all) {
    a.status = 2;
    return;
  }
  // Without reference or alternate elements (only with out_all_locus) the
  // fraction is 0, not 0/0: the line then holds numbers.
  a.tumor_f = R + A ? double(A) / double(R + A) : 0.0;
  if (dbg & 1) fprintf(stderr, "c ref %c alt %c tumorFrac %.6f\n", c.ref_allele, a.alt_allele, a.tumor_f);
  // At the default of 0.005, one alternate among 201 elements is closed while one among 200 goes
  // on.
  if (a.tumor_f < double(opt_.min_tumor_allele_frac) && !all) {
    a.status = 2;
    return;
  }
  double lod = 0;
  for (const PileupElement& e : tumor)
    if (has(e, kSelFinal)) lod += lodTerm(e, a.tumor_f);
  a.init_t_lod = lod;
  if (dbg & 1)
    fprintf(stderr, "ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", c.ref_allele, a.alt_allele, a.tumor_f, lod);
  if (lod < double(opt_.min_init_tumor_lod) && !all) {
    a.status = 4;
    return;
  }
  // A LOD gathered purely from weak bases is not enough; at least one well-mapped alternate base
  // must exceed min_alt_read_qual.
  if (c.tumor_good_base_count[k] == 0 && !all) {
    a.status = 16;
    return;
  }

  // Contamination: the first readsToKeep alternate reads (best first) may be
  // the contaminant's; the rest are scored as reference.
  {
    // The product is truncated: a depth of 120 at a null fraction of 0.02 gives 2.4, so 2 reads. A
    // null fraction of 0 keeps none, and each alternate is then scored as reference.
    const int readsToKeep = int(double(c.tumor_depth) * opt_.null_allele_frac);
    std::unique_ptr<VarAlleleDiploidModel> own;
    const DiploidLikelihoodModel* model = &tn_->nullModel_;
    // When the allele is rarer in the tumour than the null fraction, the model is built for the
    // observed fraction instead. The local owner keeps it alive until the end of this block.
    if (opt_.null_allele_frac > a.tumor_f) {
      own.reset(new VarAlleleDiploidModel(a.tumor_f, 0.0));
      model = own.get();
    }
    if (dbg & 2)
      fprintf(stderr, "c calc contaminant likelihood at locus %u alt %c readsToKeep %d\n", pos, a.alt_allele,
              readsToKeep);
    double gl[10] = {};
    int count = 0;
    for (const PileupElement& e : tumor) {
      if (!has(e, kSelFinal)) continue;
      int base = e.base_index;
      // count advances on each alternate element, kept or not. With 2 to keep and five alternates,
      // the two of best quality stay k and the other three are scored as reference.
      if (base == k) base = count++ < readsToKeep ? k : ref;
      model->addBaseLikelihoods(ref, base, e.quality, gl);
      if (dbg & 2) {
        fprintf(stderr, "likelihood after update with base %c qual %d mapqual %d cnt %d\n", kBases[base], e.quality,
                e.read->mapq, count);
        printGl(stderr, gl);
      }
    }
    // Log10 odds of the reference/alternate genotype over homozygous reference for the reads a
    // contaminant could explain. applyFilters raises the tumour threshold by this amount when it
    // is positive.
    a.contaminant_lod = gl[genotypeIndex(ref, k)] - gl[genotypeIndex(ref, ref)];
  }

  a.n_alt_count = c.normal_base_count[k];
  a.n_ref_count = c.normal_base_count[ref];
  a.n_alt_sum = c.normal_qual_sum[k];
  a.n_ref_sum = c.normal_qual_sum[ref];
  // No alternate read gives 0 directly, which also avoids 0/0 in an empty normal.
  const double nf = a.n_alt_count ? double(a.n_alt_count) / double(a.n_alt_count + a.n_ref_count) : 0.0;
  // The option acts as a floor on the reported fraction, not as a filter.
  a.normal_f = std::max(double(opt_.min_normal_allele_frac), nf);

  {
    if (dbg & 2) fprintf(stderr, "c calc normal likelihood at locus %u alt %c\n", pos, a.alt_allele);
    double gl[10] = {};
    for (const PileupElement& e : normal) {
      // This selection does not look at mapping quality, so the normal likelihood includes poorly
      // mapped reads even when count_normal_mapq0 keeps them out of the base counts.
      if (!has(e, kSelQualityFiltered)) continue;
      tn_->diploidModel_.addBaseLikelihoods(ref, e.base_index, e.quality, gl);
      if (dbg & 2) {
        fprintf(stderr, "likelihood after update with base %c qual %d mapqual %d cnt %d\n", kBases[e.base_index],
                e.quality, e.read->mapq, 0);
        printGl(stderr, gl);
      }
    }
    uint64_t best = 0;
    double maxBefore = gl[0];
    for (int g = 1; g < 10; ++g) {
      // Genotypes within 1e-8 of the maximum so far count as tied, and the later index wins, so
      // rounding noise does not decide. With no normal reads the ten values are 0 and the result
      // is index 9.
      if (gl[g] >= maxBefore - 1e-8) best = uint64_t(g);
      maxBefore = std::max(maxBefore, gl[g]);
    }
    a.normal_best_gt = best;
    const double h0 = gl[genotypeIndex(ref, ref)], h1 = gl[genotypeIndex(ref, k)], h2 = gl[genotypeIndex(k, k)];
    // Positive values favour a normal without the allele, since heterozygous and homozygous
    // alternate are pooled on the other side. An empty normal gives -log10(2), about -0.301.
    a.init_n_lod = h0 - log10SumPow(h1, h2);
    if (dbg & 2) {
      fprintf(stderr, "c normal likelihood at locus %u alt %c\n", pos, a.alt_allele);
      printGl(stderr, gl);
      fprintf(stderr, "refHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", h0, h1, h2, a.init_n_lod);
    }
  }

  uint64_t count2[4] = {}, sum2[4] = {}, fwd[4] = {}, rev[4] = {};
  uint64_t t2 = 0, fwdSize = 0, revSize = 0;
  {
    if (dbg & 1) {
      fprintf(stderr, "c t2 pileup at %u for alt %c\n", pos, a.alt_allele);
      dumpPileup(stderr, tumor, kSelT2);
    }
    if (dbg & 2) fprintf(stderr, "c calc t2 likelihood at locus %u alt %c\n", pos, a.alt_allele);
    double gl[10] = {};
    for (const PileupElement& e : tumor) {
      // kSelT2 adds kClean to the final selection, so from here on the tumour evidence excludes
      // the reads counted as noisy.
      if (has(e, kSelT2)) {
        tn_->diploidModel_.addBaseLikelihoods(ref, e.base_index, e.quality, gl);
        ++t2;
        ++count2[e.base_index];
        sum2[e.base_index] += e.quality;
        if (dbg & 2) {
          fprintf(stderr, "likelihood after update with base %c qual %d mapqual %d cnt %d\n", kBases[e.base_index],
                  e.quality, e.read->mapq, int(t2));
          printGl(stderr, gl);
        }
      }
      // The strand selections do not include kKept, so a mate dropped by resolveMates still counts
      // on its own strand. The strand counts can therefore add up to more than t2.
      if (has(e, kSelForward)) {
        ++fwd[e.base_index];
        ++fwdSize;
      }
      if (has(e, kSelReverse)) {
        ++rev[e.base_index];
        ++revSize;
      }
    }
    const double h0 = gl[genotypeIndex(ref, ref)], h1 = gl[genotypeIndex(ref, k)], h2 = gl[genotypeIndex(k, k)];
    // The sign is the reverse of the normal LOD: positive favours the variant. It replaces the
    // fraction-based value used for the early exit and later ranks the alleles in
    // applyFiltersAndWrite.
    a.init_t_lod = log10SumPow(h1, h2) - h0;
    if (dbg & 2) fprintf(stderr, "c tumorLOD at locus %u alt %c is %.6f\n", pos, a.alt_allele, a.init_t_lod);
  }
  if (t2 == 0 && !all) {
    a.status |= 8;
    return;
  }
  a.tumor_dp = t2;
  a.t_alt_count = count2[k];
  a.t_ref_count = count2[ref];
  a.t_alt_sum = sum2[k];
  a.t_ref_sum = sum2[ref];
  // Recomputed from clean reads. The contamination step above needed the earlier, wider fraction,
  // so this must not move ahead of it.
  a.tumor_f = a.t_alt_count ? double(a.t_alt_count) / double(a.t_alt_count + a.t_ref_count) : 0.0;
  a.forward_f = fwd[k] ? double(fwd[k]) / double(fwd[k] + fwd[ref]) : 0.0;
  a.reverse_f = rev[k] ? double(rev[k]) / double(rev[k] + rev[ref]) : 0.0;

  double fstar = 0, fstarF = 0, fstarR = 0;
  // A second pass is needed because the fractions are known only once the first has finished. Each
  // strand is scored at its own fraction, so a signal on one strand does not lift the LOD of the
  // other.
  for (const PileupElement& e : tumor) {
    if (has(e, kSelT2)) fstar += lodTerm(e, a.tumor_f);
    if (has(e, kSelForward)) fstarF += lodTerm(e, a.forward_f);
    if (has(e, kSelReverse)) fstarR += lodTerm(e, a.reverse_f);
  }
  a.t_lod_fstar = fstar;
  a.t_lod_fstar_forward = fstarF;
  a.t_lod_fstar_reverse = fstarR;

  a.strand_bias_counts[0] = fwd[ref];
  a.strand_bias_counts[1] = rev[ref];
  a.strand_bias_counts[2] = fwd[k];
  a.strand_bias_counts[3] = rev[k];
  // An artifact confined to the forward strand reveals itself by being absent from the reverse
  // reads, so its detection power depends on the number of reverse reads, and the other way round.
  a.power_to_detect_positive_strand_artifact = tn_->strandPower_.power(int(revSize), a.tumor_f);
  a.power_to_detect_negative_strand_artifact = tn_->strandPower_.power(int(fwdSize), a.tumor_f);

  forwardOffsets_.clear();
  reverseOffsets_.clear();
  for (const PileupElement& e : tumor) {
    if (!has(e, kSelT2)) continue;
    const uint8_t mapq = e.read->mapq;
    if (e.base_index == ref) a.t_ref_max_mapq = std::max(a.t_ref_max_mapq, mapq);
    if (e.base_index == k) {
      a.t_alt_max_mapq = std::max(a.t_alt_max_mapq, mapq);
      // Distances of the site from the two ends of the read's aligned span, with end exclusive.
      // For a read from 100 to 200 and a site at 105 they are 5 and 95 - 1 = 94.
      forwardOffsets_.push_back(pos - e.read->start);
      reverseOffsets_.push_back(e.read->end - 1 - pos);
    }
  }
  // The result fields start at -1, and a negative median means there is nothing to judge:
  // applyFilters skips it and writeCallStats prints n/a.
  medianAndMad(forwardOffsets_, &a.tumor_alt_fpir_median, &a.tumor_alt_fpir_mad);
  medianAndMad(reverseOffsets_, &a.tumor_alt_rpir_median, &a.tumor_alt_rpir_mad);
  if (dbg & 1) {
    fprintf(stderr, "c forwardOffset at locus %u alt %c \n", pos, a.alt_allele);
    for (uint64_t o : forwardOffsets_) fprintf(stderr, "%lu ", (unsigned long)o);
    fputc('\n', stderr);
    fprintf(stderr, "c reverseOffset at locus %u alt %c \n", pos, a.alt_allele);
    for (uint64_t o : reverseOffsets_) fprintf(stderr, "%lu ", (unsigned long)o);
    fputc('\n', stderr);
  }
  applyFilters(c, a);
}

// Sets the rejection reasons from the numbers left by evaluateAllele and evaluateLocus. The flags
// are rebuilt from zero, so the triallelic reason, which needs the other alleles, can be added
// only afterwards.
void TNsnv::Engine::applyFilters(const LocusCall& c, AlleleCandidate& a) const {
  const double minTumorLod = double(opt_.min_tumor_lod);
  a.tumor_lod_margin = a.t_lod_fstar - minTumorLod;
  a.failure_flags = 0;
  // When building a panel of normals only the tumour LOD counts; the remaining tests are skipped.
  if (opt_.detect_pon) {
    if (a.t_lod_fstar < minTumorLod) a.failure_flags |= kFailFstarTumorLod;
    a.normal_lod_margin = 0;
    return;
  }
  const bool normal = tn_->hasNormal();
  const bool dbsnpOnly = (c.flags & (kSiteDbsnp | kSiteCosmic)) == kSiteDbsnp;
  // The margin feeds QUAL and uses the dbSNP threshold at any dbSNP site, including one also in
  // COSMIC. The germline test below applies only outside COSMIC. With defaults, a normal LOD of 4
  // at a dbSNP-only site gives a margin of -1.5 and fails the germline test, yet passes the
  // ordinary normal test at 2.2.
  if (normal)
    a.normal_lod_margin =
        a.init_n_lod - ((c.flags & kSiteDbsnp) ? double(opt_.min_dbsnp_normal_lod) : opt_.min_normal_lod);
  uint32_t f = 0;
  if (a.t_lod_fstar < minTumorLod) f |= kFailFstarTumorLod;
  // The limit itself already fails: with the default of 3, three reads near an insertion reject
  // the allele.
  if (int64_t(c.t_del_count) >= opt_.max_indel || int64_t(c.t_ins_count) >= opt_.max_indel) f |= kFailNearbyGapEvents;
  // A contaminant LOD of 2 raises the default threshold from 6.3 to 8.3; a negative one does not
  // lower it. A null fraction of 0 turns the test off.
  if (opt_.null_allele_frac > 0 && a.t_lod_fstar <= minTumorLod + std::max(a.contaminant_lod, 0.0))
    f |= kFailPossibleContamination;
  if (normal && dbsnpOnly && a.init_n_lod < double(opt_.min_dbsnp_normal_lod)) f |= kFailGermlineRisk;
  if (normal && a.init_n_lod < opt_.min_normal_lod) f |= kFailNormalLod;
  // Count or fraction must be reached, and the summed quality must also exceed its limit. With
  // defaults, two alternate reads of quality 10 sum to 20 and pass, while qualities 10 and 11
  // fail.
  if ((int64_t(a.n_alt_count) >= opt_.max_normal_alt_cnt || a.normal_f >= opt_.max_normal_alt_frac) &&
      int64_t(a.n_alt_sum) > opt_.max_normal_alt_qsum)
    f |= kFailAltAlleleInNormal;
  // Fails when the alternate bases sit close to one read end and at nearly the same distance. At
  // the default limits of 10 and 3, a median of 4 with a deviation of 1 is rejected, but a
  // deviation of 5 is not.
  if ((a.tumor_alt_fpir_median >= 0 && a.tumor_alt_fpir_median <= opt_.min_pir_median &&
       a.tumor_alt_fpir_mad <= opt_.min_pir_mad) ||
      (a.tumor_alt_rpir_median >= 0 && a.tumor_alt_rpir_median <= opt_.min_pir_median &&
       a.tumor_alt_rpir_mad <= opt_.min_pir_mad))
    f |= kFailClusteredReadPosition;
  // A weak LOD on one strand counts against the allele only if that strand had enough reads to
  // show it. This is why the negative-strand power goes with the forward LOD and the
  // positive-strand power with the reverse LOD.
  if ((a.power_to_detect_negative_strand_artifact >= double(opt_.min_strand_bias_power) &&
       a.t_lod_fstar_forward < double(opt_.min_strand_bias_lod)) ||
      (a.power_to_detect_positive_strand_artifact >= double(opt_.min_strand_bias_power) &&
       a.t_lod_fstar_reverse < double(opt_.min_strand_bias_lod)))
    f |= kFailStrandArtifact;
  // Tumour and normal reads are pooled here. The guard avoids 0/0 when neither sample has a base
  // passing the quality test.
  if (c.total_reads > 0 && float(c.map_Q0_reads) / float(c.total_reads) >= opt_.max_mapq0_frac)
    f |= kFailPoorMappingMapq0;
  // An allele without clean alternate reads keeps a maximum of 0 and so fails under the default
  // limit of 20.
  if (a.t_alt_max_mapq < opt_.max_alt_mapq) f |= kFailPoorMappingAltMapq;
  // A COSMIC entry overrides the panel of normals.
  if ((c.flags & (kSiteCosmic | kSitePon)) == kSitePon) f |= kFailSeenInPon;
  a.failure_flags = f;
}

// Looks up detection powers from the depths evaluateLocus tallied, so it must run after them. Both
// normal powers are kept for the statistics line, and the one fitting the site enters the product:
// 0.9 for the tumour and 0.8 for the normal give 0.72.
void TNsnv::Engine::fillPowers(LocusCall& c) const {
  c.tumor_power = tn_->tumorPower_.power(int(c.tumor_depth));
  c.normal_power_nsp = tn_->normalPower_.power(int(c.normal_depth));
  c.normal_power_wsp = tn_->dbsnpNormalPower_.power(int(c.normal_depth));
  const bool dbsnpOnly = (c.flags & (kSiteDbsnp | kSiteCosmic)) == kSiteDbsnp;
  c.normal_power = dbsnpOnly ? c.normal_power_wsp : c.normal_power_nsp;
  c.power = tn_->hasNormal() ? c.tumor_power * c.normal_power : c.tumor_power;
}

// Chooses among the alleles still at status 0 and writes at most one call, unless out_all_allele
// asks for a statistics line per allele.
void TNsnv::Engine::applyFiltersAndWrite(uint32_t position, LocusCall& c) {
  int best = -1, strong = 0;
  for (int k = 0; k < 4; ++k) {
    AlleleCandidate& a = c.candidates[k];
    if (a.status != 0) continue;
    if (c.debug_level & 1) {
      fprintf(stderr, "candidate score = %.6f\n", a.init_t_lod);
      writeCallStats(stderr, position, c, a);
    }
    if (opt_.out_all_allele) {
      // Two zeros are taken as not yet computed, so the powers are usually filled once for the
      // position; repeating the lookup gives the same values.
      if (c.tumor_power == 0 && c.normal_power == 0) fillPowers(c);
      if (streams_[kCallStats]) writeCallStats(streams_[kCallStats], position, c, a);
      // Leaves best at -1, so this mode ends at the check below without a VCF record, and
      // out_only_pass has no effect on it.
      continue;
    }
    if (a.t_lod_fstar >= double(opt_.min_tumor_lod)) ++strong;
    // Ranking uses the diploid LOD, not the one the threshold applies to. On a tie the later base
    // in A, C, G, T order is taken.
    if (best < 0 || a.init_t_lod >= c.candidates[best].init_t_lod) best = k;
  }
  // Two alleles reaching the threshold reject the position as a whole, the chosen allele included.
  // This has to precede the out_only_pass check.
  if (strong > 1)
    for (AlleleCandidate& a : c.candidates) a.failure_flags |= kFailTriallelicSite;
  if (best < 0) return;
  const AlleleCandidate& a = c.candidates[best];
  if (a.failure_flags != 0 && opt_.out_only_pass) return;
  // Needed before writing, since the statistics line prints the powers.
  fillPowers(c);
  const bool dbsnpOnly = (c.flags & (kSiteDbsnp | kSiteCosmic)) == kSiteDbsnp;
  // Fixed depth limits: 14 in the tumour and, with a normal, 8 there, or 19 at a site in dbSNP but
  // not in COSMIC. The outcome replaces the flag carried over from the earlier stages.
  const bool covered = c.tumor_depth >= 14 && (!tn_->hasNormal() || c.normal_depth >= (dbsnpOnly ? 19u : 8u));
  if (covered)
    c.flags |= kSiteCovered;
  else
    c.flags &= uint8_t(~kSiteCovered);
  writeCall(position, c, a);
  if (c.debug_level & 1) writeCallStats(stderr, position, c, a);
}

// ---------------------------------------------------------------------------
// Writers

void TNsnv::Engine::writeCall(uint32_t position, const LocusCall& c, const AlleleCandidate& a) {
  if (streams_[kCallStats]) writeCallStats(streams_[kCallStats], position, c, a);
  if (writer_ && writer_->output()) {
    // record_ is reused from call to call and cleared after writing, so no field of one call
    // reaches the next.
    formatVcfRecord(position, c, a, &record_);
    writer_->addRecord(record_, tn_->samples());
    record_.clear();
  }
}

void TNsnv::Engine::formatVcfRecord(uint32_t position, const LocusCall& c, const AlleleCandidate& a,
                                    VCFRecord* rec) const {
  rec->clear();
  rec->contig = contig_;
  // The record holds a zero-based, half-open span; the statistics line prints position + 1
  // instead.
  rec->pos = int32_t(position);
  rec->end = int32_t(position + 1);
  static const char* const kAlleles[4] = {"A", "C", "G", "T"};
  const int ref = kBaseIndex[uint8_t(c.ref_allele)];
  const int alt = kBaseIndex[uint8_t(a.alt_allele)];
  rec->ref.bases = ref < 4 ? kAlleles[ref] : "N";
  rec->ref.length = 1;
  Allele alleleAlt;
  alleleAlt.bases = alt < 4 ? kAlleles[alt] : "N";
  alleleAlt.length = 1;
  rec->alts.push_back(alleleAlt);
  if ((c.flags & kSiteDbsnp) && c.dbsnp_id) {
    rec->setInfoFlag("DB", true);
    rec->id = c.dbsnp_id;
  }
  const bool rejected = a.failure_flags != 0;
  // Several reasons go in as one string already joined by semicolons, not as separate entries.
  if (opt_.more_info_in_vcf)
    rec->filters.insert(rejected ? failureReasonText(a.failure_flags, ";") : "PASS");
  else
    rec->filters.insert(rejected ? "REJECT" : "PASS");
  if (!rejected) {
    rec->setInfo("VT", "%s", "SNP");
    rec->setInfoFlag("SOMATIC", true);
  }
  const std::string& t = tn_->tumorName_;
  // The genotypes are fixed labels for a somatic call, 0/1 here and 0/0 for the normal; the
  // computed normal_best_gt appears only in the call statistics.
  rec->setFormat(t, "GT", "%s", "0/1");
  rec->setFormat(t, "AD", "%lu,%lu", (unsigned long)a.t_ref_count, (unsigned long)a.t_alt_count);
  rec->setFormat(t, "FA", "%0.3f", a.tumor_f);
  rec->setFormat(t, "DP", "%lu", (unsigned long)a.tumor_dp);
  // Integer mean quality of the alternate bases: a sum of 95 over 3 reads gives 31. Without
  // alternate reads the field is left out, which avoids dividing by zero.
  if (a.t_alt_count != 0) rec->setFormat(t, "BQ", "%lu", (unsigned long)(a.t_alt_sum / a.t_alt_count));
  const bool normal = tn_->hasNormal();
  const std::string& nn = tn_->normalName_;
  if (normal) {
    rec->setFormat(nn, "GT", "%s", "0/0");
    rec->setFormat(nn, "AD", "%lu,%lu", (unsigned long)a.n_ref_count, (unsigned long)a.n_alt_count);
    rec->setFormat(nn, "FA", "%0.3f", a.normal_f);
    // This depth needs passing mapping quality, while AD can include poorly mapped reads, so the
    // two AD values may exceed DP.
    rec->setFormat(nn, "DP", "%lu", (unsigned long)c.normal_depth);
    rec->setFormat(nn, "BQ", "%s", ".");
  }
  if (!rejected) {
    rec->setFormat(t, "SS", "%d", 2);
    if (normal) rec->setFormat(nn, "SS", "%d", 0);
  }
  if (opt_.more_info_in_vcf) {
    auto ratio = [](uint64_t num, uint64_t den) { return den ? double(float(num) / float(den)) : 0.0; };
    // The filtered elements are a subset of the kept bases, so the unsigned difference cannot
    // wrap. Ten kept and eight filtered give 0.200.
    rec->setFormat(t, "RLOWBQ", "%0.3f", ratio(c.tumor_kept_base_count - c.tumor_filtered_count, c.tumor_kept_base_count));
    rec->setFormat(t, "RMAPQ0", "%0.3f", ratio(c.tumor_mapq0_count, c.tumor_filtered_count));
    rec->setFormat(t, "RSC", "%0.3f", ratio(c.tumor_noisy_count, c.tumor_depth));
    if (normal) {
      rec->setFormat(nn, "RLOWBQ", "%0.3f",
                     ratio(c.normal_kept_base_count - c.normal_filtered_count, c.normal_kept_base_count));
      rec->setFormat(nn, "RMAPQ0", "%0.3f", ratio(c.normal_mapq0_count, c.normal_filtered_count));
      rec->setFormat(nn, "RSC", "%0.3f", ratio(c.normal_noisy_count, c.normal_depth));
    }
    rec->setInfoDouble("NLOD", a.init_n_lod);
    rec->setInfoDouble("TLOD", a.t_lod_fstar);
    // QUAL = -10 log10 P with P = (a + b) / (1 + a + b), a = 10^-tumour
    // margin, b = 10^-normal margin (P = a / (1 + a) without a normal), in
    // log space: a deep homozygous normal makes b overflow a double.
    const double la = -a.tumor_lod_margin;
    const double lab = normal ? log10SumPow(la, -a.normal_lod_margin) : la;
    // With no normal and a tumour margin of 2, lab is -2 and the result is 20 + 10 log10(1.01),
    // about 20.043.
    const double qual = -10.0 * (lab - log10SumPow(0.0, lab));
    // A value that is not finite leaves QUAL unset. For a very large lab the difference is exactly
    // 0 and the product is -0.0; the comparison turns that into a plain 0.
    if (std::isfinite(qual)) rec->qual = qual == 0.0 ? 0.0 : qual;
  }
}

// Writes one tab-separated line whose column order is fixed by the sequence of prints below. The
// merge of partial statistics handles these lines as text, so a change here also affects joining
// older outputs.
void TNsnv::Engine::writeCallStats(FILE* out, uint32_t position, const LocusCall& c, const AlleleCandidate& a) const {
  if (!out) return;
  char context[8];
  // Three reference bases on either side with x at the site, as in ACGxTTA. Widening to 64 bits
  // keeps positions before the contig start negative: at position 1 the first two characters are
  // dashes.
  for (int d = -3; d <= 3; ++d) {
    char ch;
    if (d == 0)
      ch = 'x';
    else if (int64_t(position) + d < 0)
      ch = '-';
    else
      ch = refAt(uint32_t(int64_t(position) + d));
    context[d + 3] = ch;
  }
  context[7] = '\0';
  const char* site = (c.flags & kSiteDbsnp) ? ((c.flags & kSiteCosmic) ? "DBSNP+COSMIC" : "DBSNP")
                                            : ((c.flags & kSiteCosmic) ? "COSMIC" : "NOVEL");
  const std::string normalName = tn_->hasNormal() ? tn_->normalName_ : "none";
  using UL = unsigned long;
  fprintf(out, "%s\t%u\t%s\t%c\t%c\t%s\t%s\t0\t%s\t%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%lu\t%lu\t", contig_.c_str(),
          position + 1, context, c.ref_allele, a.alt_allele, tn_->tumorName_.c_str(), normalName.c_str(), site,
          (c.flags & kSiteCovered) ? "COVERED" : "UNCOVERED", c.power, c.tumor_power, c.normal_power,
          c.normal_power_nsp, c.normal_power_wsp, UL(c.total_reads), UL(c.map_Q0_reads));
  fprintf(out, "%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%lu\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%d\t", a.init_t_lod,
          a.t_lod_fstar, a.t_lod_fstar_forward, a.t_lod_fstar_reverse, a.tumor_f, double(opt_.contamination_frac),
          a.contaminant_lod, UL(c.t_q20_count), UL(a.t_ref_count), UL(a.t_alt_count), UL(a.t_ref_sum),
          UL(a.t_alt_sum), int(a.t_ref_max_mapq), int(a.t_alt_max_mapq), int(c.t_ins_count), int(c.t_del_count));
  // Keeps the lookup within the ten genotypes.
  const uint64_t gt = a.normal_best_gt < 10 ? a.normal_best_gt : 9;
  fprintf(out, "%c%c\t%.6f\t%.6f\t%lu\t%lu\t%lu\t%lu\t%lu\t%.6f\t%.6f\t(%lu,%lu,%lu,%lu)\t",
          kGenotypeAlleles[gt][0], kGenotypeAlleles[gt][1], a.init_n_lod, a.normal_f, UL(c.n_q20_count),
          UL(a.n_ref_count), UL(a.n_alt_count), UL(a.n_ref_sum), UL(a.n_alt_sum),
          a.power_to_detect_positive_strand_artifact, a.power_to_detect_negative_strand_artifact,
          UL(a.strand_bias_counts[0]), UL(a.strand_bias_counts[1]), UL(a.strand_bias_counts[2]),
          UL(a.strand_bias_counts[3]));
  if (a.tumor_alt_fpir_median < 0)
    fputs("n/a\tn/a\t", out);
  else
    fprintf(out, "%.6f\t%.6f\t", a.tumor_alt_fpir_median, a.tumor_alt_fpir_mad);
  if (a.tumor_alt_rpir_median < 0)
    fputs("n/a\tn/a\t", out);
  else
    fprintf(out, "%.6f\t%.6f\t", a.tumor_alt_rpir_median, a.tumor_alt_rpir_mad);
  fprintf(out, "%d\t%s\t%s\n", observedInNormals(c.pon_record), failureReasonText(a.failure_flags, ",").c_str(),
          a.failure_flags ? "REJECT" : "KEEP");
}

// Appends one value per open track. Values carry no coordinates, so a reader places them by the
// last block line, and positions must arrive in ascending order.
void TNsnv::Engine::writeCoverage(const LocusRecord& r) {
  const uint32_t pos = r.position;
  bool block = false;
  // The first position of a shard gets no block line. Its start is recorded instead, because
  // whether it continues the previous shard's run is known only at the merge.
  if (wiggleFirst_) {
    wiggleFirst_ = false;
    wiggleStart_ = pos;
  } else if (pos != wiggleNext_ || opt_.verbose_wiggle_file) {
    // A gap starts a new block: after positions 10 and 11, position 15 is preceded by a line with
    // start=16, as wiggle coordinates count from 1.
    block = true;
  }
  for (int s = kStdCov; s < kSlots; ++s) {
    FILE* f = streams_[size_t(s)];
    if (!f) continue;
    if (block) fprintf(f, "fixedStep chrom=%s start=%u step=1\n", contig_.c_str(), pos + 1);
    switch (s) {
      case kStdCov:
        fputs((r.flags & kSiteCovered) ? "1\n" : "0\n", f);
        break;
      case kQ20Cov:
        // Both samples need 20 bases of quality 20 or more.
        fputs(r.t_q20_count >= 20 && r.n_q20_count >= 20 ? "1\n" : "0\n", f);
        break;
      case kPower:
        fprintf(f, "%.6f\n", wigglePower(r));
        break;
      case kTumorDepth:
        fprintf(f, "%lu\n", (unsigned long)r.tumor_depth);
        break;
      case kNormalDepth:
        fprintf(f, "%lu\n", (unsigned long)r.normal_depth);
        break;
    }
  }
  // Updated even when no track is open; a next position equal to this value continues the block.
  wiggleNext_ = pos + 1;
}
