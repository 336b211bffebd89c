// The indel steps of Genotyper::Engine: collecting candidate insertions and
// deletions from the reads' CIGARs, and scoring a candidate site with the
// indel pair-HMM.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "algo/annotator/AnnotationContext.h"
#include "algo/vcall/GenotyperEngine.h"
#include "base/NumericUtils.h"
#include "base/Profile.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"

namespace {

// An anchor needs more than this many insertion or deletion events over all
// samples, a candidate more than this many supporting reads.
constexpr uint32_t kMinEvents = 4;
// No candidate this close to the contig start or the reference window end.
constexpr uint32_t kEdgeDistance = 80;
// Reads are compared with the haplotypes within this distance of the site.
constexpr uint32_t kReadWindow = 200;
// clipToRegion trims read ends of this quality or lower.
constexpr uint8_t kClipQuality = 20;

int compareBytes(const Allele& a, const Allele& b) {
  const int n = std::min(a.length, b.length);
  const int c = n > 0 ? std::memcmp(a.bases, b.bases, static_cast<size_t>(n)) : 0;
  if (c != 0) return c;
  return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
}

bool isUpperACGT(const Allele& a) {
  for (int i = 0; i < a.length; ++i) {
    const char c = a.bases[i];
    if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
  }
  return true;
}

}  // namespace

bool Genotyper::Engine::Candidate::operator<(const Candidate& other) const {
  const int c = compareBytes(ref, other.ref);
  if (c != 0) return c < 0;
  return compareBytes(alt, other.alt) < 0;
}

// Events of a read: insertion and deletion blocks of its CIGAR whose
// reference position r (the first base after an insertion, the first
// deleted base) satisfies begin < r <= end and is not the first position
// of the read's fragment-clipped range [s, e); the anchor is r - 1.
//
// Per sample, pass 1 counts the coverage of every position and the events
// starting after it; pass 2 adds each event to the all-sample counts and,
// when at least a quarter of the sample's reads over the anchor start an
// event there (coverage * 0.25 <= starts), to its candidate. An insertion
// right after a deletion is not a candidate. A read whose clipped range
// ends in an insertion may show only its first bases: it supports a longer
// candidate it begins, and takes over a shorter one that begins it:
//
//   candidates GG (3)    read shows G    ->  GG (4)
//   candidates GG (3)    read shows GGT  ->  GGT (4)
void Genotyper::Engine::findIndelCandidates(const std::list<Read*>& reads, uint32_t begin, uint32_t end) {
  indelSites_.clear();
  candidates_.clear();
  const size_t n = end - begin;
  coverage_.assign(n, 0);
  starts_.assign(n, 0);
  insEvents_.assign(n, 0);
  delEvents_.assign(n, 0);
  const char* ref = refBases_;
  const uint32_t refBegin = refBegin_;

  auto walk = [&](const Read& read, AlignmentBlock& blk) {
    initAlignmentBlocks(read, blk, begin, std::numeric_limits<uint32_t>::max(), BLOCK_INSERTION | BLOCK_DELETION);
    clampToFragment(read, blk.winBegin, blk.winEnd);
    return blk.winBegin < blk.winEnd;
  };
  auto counted = [&](const AlignmentBlock& blk, uint32_t s) {
    const uint32_t r = blk.refBegin;
    return begin < r && r <= end && r != s;
  };

  const int samples = static_cast<int>(genotypes_.size());
  for (int column = 0; column < samples; ++column) {
    for (Read* read : reads) {
      if (read->mapq < min_base_qual || columnOf(*read) != column) continue;
      AlignmentBlock blk;
      if (!walk(*read, blk)) continue;
      const uint32_t s = blk.winBegin;
      const uint32_t coverEnd = std::min(blk.winEnd, end);
      for (uint32_t p = s; p < coverEnd; ++p) ++coverage_[p - begin];
      while (nextAlignmentBlock(*read, blk))
        if (counted(blk, s)) ++starts_[blk.refBegin - 1 - begin];
    }
    for (Read* read : reads) {
      if (read->mapq < min_base_qual || columnOf(*read) != column) continue;
      AlignmentBlock blk;
      if (!walk(*read, blk)) continue;
      const uint32_t s = blk.winBegin, e = blk.winEnd;
      const char* bases = nullptr;
      while (nextAlignmentBlock(*read, blk)) {
        if (!counted(blk, s)) continue;
        const uint32_t r = blk.refBegin;
        const uint32_t key = r - 1;
        const bool insertion = blk.kind == BLOCK_INSERTION;
        ++(insertion ? insEvents_ : delEvents_)[key - begin];
        if (coverage_[key - begin] > 4 * starts_[key - begin]) continue;
        std::map<Candidate, int>& set = candidates_[key];
        if (!insertion) {
          // A deletion reaching past the reference window cannot be placed.
          if (blk.refEnd > refEnd_) continue;
          Candidate c{Allele{ref + (r - refBegin), static_cast<int>(blk.refEnd - blk.refBegin)}, Allele{}};
          ++set[c];
          continue;
        }
        if (blk.prevKind == BLOCK_DELETION) continue;
        if (!bases) bases = read->bases();
        Candidate mine{Allele{}, Allele{bases + blk.readBegin, blk.readEnd - blk.readBegin}};
        if (r != e) {
          ++set[mine];
          continue;
        }
        // The read may end inside the insertion.
        const Allele& shown = mine.alt;
        bool matched = false, placed = false;
        for (auto it = set.begin(); it != set.end() && it->first.ref.length == 0; ++it) {
          const Allele& a = it->first.alt;
          if (a.length >= shown.length) {
            if (std::memcmp(a.bases, shown.bases, static_cast<size_t>(shown.length)) == 0) {
              ++it->second;
              matched = true;
            }
          } else if (std::memcmp(a.bases, shown.bases, static_cast<size_t>(a.length)) == 0) {
            const int count = it->second + (matched ? 0 : 1);
            set.erase(it);
            set[mine] += count;
            placed = true;
            break;
          }
        }
        if (!matched && !placed) ++set[mine];
      }
    }
    std::fill(coverage_.begin(), coverage_.end(), 0u);
    std::fill(starts_.begin(), starts_.end(), 0u);
  }

  for (const auto& at : candidates_) {
    const uint32_t key = at.first;
    if (insEvents_[key - begin] <= kMinEvents && delEvents_[key - begin] <= kMinEvents) continue;
    if (key < kEdgeDistance || static_cast<uint64_t>(key) + kEdgeDistance >= refEnd_) continue;
    for (const auto& c : at.second) {
      if (c.second <= static_cast<int>(kMinEvents)) continue;
      if (!isUpperACGT(c.first.ref) || !isUpperACGT(c.first.alt)) continue;
      indelSites_[key].push_back(AllelePair{c.first.ref, c.first.alt, true});
    }
  }
}

bool Genotyper::Engine::indelGenotypes(size_t haplotypes) {
  const size_t columns = haplotypes + 1;
  const double log10Two = std::log10(2.0);
  bool any = false;
  for (size_t s = 0; s < genotypes_.size(); ++s) {
    std::vector<double>& gl = genotypes_[s].gl;
    gl.clear();
    bool used = false;
    for (size_t i = 0; i < clips_.size(); ++i) {
      if (columnOf(*clips_[i].read) != static_cast<int>(s)) continue;
      const double* row = matrix_.data() + i * columns;
      if (std::isnan(row[0])) continue;
      if (!used) {
        used = true;
        // A block of the site's genotypes: the list empty first, so that a
        // larger block is never taken beside the old.
        const size_t count = ploidy == 2   ? columns * (columns + 1) / 2
                             : ploidy == 1 ? columns
                                           : static_cast<size_t>(genotypeCount(haplotypes, ploidy));
        gl.reserve(count);
        gl.assign(count, 0.0);
      }
      if (ploidy == 2) {
        size_t g = 0;
        for (size_t k = 0; k < columns; ++k)
          for (size_t j = 0; j <= k; ++j) gl[g++] += approxLog10SumLog10(row[k], row[j]) - log10Two;
      } else if (ploidy == 1) {
        for (size_t a = 0; a < columns; ++a) gl[a] += row[a];
      } else {
        const double log10Ploidy = log10Int(ploidy);
        size_t g = 0;
        for (GenotypeIndex walk(haplotypes, ploidy); walk.index != -1; walk.next(), ++g) {
          double fold = -std::numeric_limits<double>::infinity();
          for (size_t a = 0; a < columns; ++a) {
            const int c = walk.counts[a];
            if (c > 0) fold = approxLog10SumLog10(fold, row[a] + log10Int(c));
          }
          gl[g] += fold - log10Ploidy;
        }
      }
    }
    if (used) {
      quantise(gl, true);
      any = true;
    }
  }
  return any;
}

void Genotyper::Engine::callIndelSite(uint32_t x, uint32_t begin, const std::list<Read*>& reads) {
  static ProfileCounter* const pairhmm = getProfileCounter("pairhmm");
  auto at = indelSites_.find(x);
  if (at == indelSites_.end() || at->second.empty()) return;
  const std::vector<AllelePair>& pairs = at->second;
  const uint32_t w0 = refBegin_, w1 = refEnd_;

  // D: the largest length change, d its signed value.
  int32_t longest = 0, signedLongest = 0;
  for (const AllelePair& p : pairs) {
    const uint64_t start = static_cast<uint64_t>(x) + (p.afterAnchor ? 1 : 0);
    if (start + static_cast<uint64_t>(p.ref.length) > w1) return;
    const int32_t change = p.alt.length - p.ref.length;
    if (std::abs(change) > longest) {
      longest = std::abs(change);
      signedLongest = change;
    }
  }

  // One haplotype per pair over [P, w1): the reference with the pair's
  // change; reads are compared with them within [P, Q).
  const uint32_t readFrom = std::max(w0, x >= kReadWindow ? x - kReadWindow : 0);
  const uint32_t readTo = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(x) + kReadWindow + 1, w1));
  const char* ref = refBases_;
  hapBytes_.clear();
  haplotypes_.clear();
  for (const AllelePair& p : pairs) {
    const uint32_t start = x + (p.afterAnchor ? 1 : 0);
    const size_t offset = hapBytes_.size();
    hapBytes_.insert(hapBytes_.end(), ref + (readFrom - w0), ref + (start - w0));
    hapBytes_.insert(hapBytes_.end(), p.alt.bases, p.alt.bases + p.alt.length);
    hapBytes_.insert(hapBytes_.end(), ref + (start + static_cast<uint32_t>(p.ref.length) - w0), ref + (w1 - w0));
    haplotypes_.push_back(Haplotype{offset, static_cast<int32_t>(hapBytes_.size() - offset), p.alt.length - p.ref.length});
  }
  if (!given_) {
    // The ALT order of the record: by the haplotypes' bytes.
    const char* bytes = hapBytes_.data();
    std::stable_sort(haplotypes_.begin(), haplotypes_.end(), [bytes](const Haplotype& a, const Haplotype& b) {
      return compareBytes(Allele{bytes + a.offset, a.length}, Allele{bytes + b.offset, b.length}) < 0;
    });
  }
  const size_t nHaps = haplotypes_.size();
  const size_t columns = nHaps + 1;
  fitSite(x, nHaps);

  // One row per read containing x, reference first.
  clips_.clear();
  matrix_.clear();
  for (Read* read : reads) {
    if (!(read->start <= x && x < read->end) || read->mapq < min_base_qual) continue;
    uint32_t s = begin, e = std::numeric_limits<uint32_t>::max();
    clampToFragment(*read, s, e);
    if (!(s <= x && x < e)) continue;
    const size_t row = clips_.size();
    ReadClip whole{};
    whole.read = read;
    whole.soff = 0;
    whole.eoff = read->len;
    whole.sloc = s;
    whole.eloc = e;
    clips_.push_back(whole);
    matrix_.resize(matrix_.size() + columns, 0.0);

    ReadClip clip{};
    if (!clipToRegion(read, readFrom + 4, readTo - 3, x, signedLongest, kClipQuality, &clip)) continue;
    const int64_t bases = clip.eoff - clip.soff;
    const int64_t a = std::max<int64_t>(readFrom, clip.sloc >= 3 ? int64_t(clip.sloc) - 3 : 0);
    int64_t z = std::min<int64_t>(int64_t(clip.eloc) + 3, readTo);
    if (a + bases + 2 > z) z = a + bases;
    const int64_t length = std::min<int64_t>(int64_t(readTo) - 1 - longest, z) - a - 1;
    if (length <= 0) return;  // no room to compare: the site is abandoned

    hmmHaps_.resize(columns);
    hmmHaps_[0] = PairHMMHaplotype{ref + (a - w0), static_cast<int32_t>(length), 1};
    for (size_t h = 0; h < nHaps; ++h)
      hmmHaps_[h + 1] = PairHMMHaplotype{hapBytes_.data() + haplotypes_[h].offset + (a - readFrom),
                                         static_cast<int32_t>(length), 0};
    hmmReads_.assign(1, makePairHMMRead(*read, clip.soff, clip.eoff, clip.sloc, clip.eloc));
    ProfileTimer timer(pairhmm);
    computeLikelihoods(pairHmm_, hmmReads_, hmmHaps_, matrix_.data() + row * columns, 0, 1, 0);
  }

  const bool values = indelGenotypes(nHaps);
  alts_.clear();
  for (const Haplotype& h : haplotypes_) alts_.push_back(Allele{hapBytes_.data() + h.offset, h.length});
  double qual = std::numeric_limits<double>::quiet_NaN();
  int result;
  if (values) {
    result = calcSiteQual(alts_, genotypes_, qual, emitMode_, false, callConf_, emitConf_);
    if (result == 0) return;
  } else {
    if (emitMode_ != kEmitAll || !given_ || givenSnps_.count(x)) return;
    for (GenotypeLikelihoods& g : genotypes_) g.gl.clear();
    result = -1;
  }

  // All alleles start at the anchor x and reach the end of the longest
  // deletion written.
  int32_t shortest = 0;
  for (size_t h = 0; h < nHaps; ++h)
    if (result < 0 || alts_[h].length != 0) shortest = std::min(shortest, haplotypes_[h].change);
  for (size_t h = 0; h < nHaps; ++h) {
    const Haplotype& hap = haplotypes_[h];
    if (alts_[h].length == 0) continue;
    alts_[h] = Allele{hapBytes_.data() + hap.offset + (x - readFrom), hap.change - shortest + 1};
  }
  VariantSite site;
  site.pos = x;
  site.ref = Allele{ref + (x - w0), 1 - shortest};
  site.alts = &alts_;
  site.genotypes = &genotypes_;
  site.qual = qual;
  site.readList = &reads;
  site.readClips = &clips_;
  site.readLikelihoods = matrix_.data();
  annotate(site);
}
