/*
 * Aligns soft-clipped read ends to the reference beside the clip point and turns each accepted
 * alignment into weighted alleles on the per-position sites. extendSoftClips hands the non-empty
 * piles to one Extender, which merges clips, aligns them and walks the CIGAR. Leading clips are
 * handled as mirror images: clip and reference both run outwards from the clip point, so both
 * sides share one start-anchored alignment, and walk restores left-to-right order.
 */
#include "algo/assembler/SoftClipExtension.h"

#include <algorithm>
#include <stdexcept>

#include "algo/assembler/SWPairwiseAlignment.h"

using SMITHWATERMAN::ANCHOR_START;
using SMITHWATERMAN::SWAlignmentResult;
using SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath;
using SMITHWATERMAN::SWParameters;

// Needs reads sorted by pointer value, which Extender::extend sees to before aligning.
bool SoftClipExtension::hasRead(const Read* read) const { return std::binary_search(reads.begin(), reads.end(), read); }

namespace {

const SWParameters kSoftClipScores = {25, -50, -110, -6};

// Merges clips that are prefixes of longer ones into the first such longer
// clip, in the map's order (longer keys first).
std::vector<std::pair<const std::string*, std::vector<const Read*>>> mergeClips(const SoftClipMap& pile) {
  std::vector<std::pair<const std::string*, std::vector<const Read*>>> merged;
  for (const auto& entry : pile) {
    const std::string& s = entry.first;
    auto target = merged.end();
    for (auto it = merged.begin(); it != merged.end(); ++it) {
      const std::string& r = *it->first;
      // One pass is enough because longer clips are already in merged. Reads of AC join ACGT if it
      // comes before ACTT, and are not counted for both.
      if (r.size() > s.size() && r.compare(0, s.size(), s) == 0) {
        target = it;
        break;
      }
    }
    if (target != merged.end()) {
      target->second.insert(target->second.end(), entry.second.begin(), entry.second.end());
    } else {
      merged.emplace_back(&s, entry.second);
    }
  }
  return merged;
}

class Extender {
 public:
  Extender(int32_t start, int32_t end, const char* refBases, std::vector<Feature>& sites, int32_t threshold)
      : start_(start), end_(end), refBases_(refBases), sites_(sites), threshold_(threshold),
        revRef_(refBases, refBases + (end - start)), aligner_(false, ANCHOR_START) {
    std::reverse(revRef_.begin(), revRef_.end());
  }

  void extend(const SoftClipMap& pile, int32_t i, bool leading, std::vector<SoftClipExtension>& out) {
    for (auto& entry : mergeClips(pile)) {
      out.emplace_back();
      SoftClipExtension& ext = out.back();
      ext.clip = *entry.first;
      ext.reads = std::move(entry.second);
      std::sort(ext.reads.begin(), ext.reads.end());
      align(ext, i, leading);
    }
  }

 private:
  void align(SoftClipExtension& ext, int32_t i, bool leading) {
    const int32_t L = end_ - start_;
    // revRef_[L - i] is refBases_[i - 1], the base left of the clip point: with L 10 and i 4 the
    // aligner sees bases 3, 2, 1, 0.
    const char* ref = leading ? revRef_.data() + (L - i) : refBases_ + i;
    const int32_t refLength = leading ? i : L - i;
    const std::string& c = ext.clip;
    // The clip keeps its entry in the output, just without alleles, as on the other early returns
    // here.
    if (refLength <= 0 || c.empty()) return;
    cigar_.clear();
    SWAlignmentResult result(&cigar_);
    aligner_.align(result, ref, refLength, c.data(), static_cast<int32_t>(c.size()), kSoftClipScores);
    // The threshold is a score per clip base: 10 with 8 bases asks for at least 80. The product is
    // 64-bit so that it cannot overflow.
    if (cigar_.empty() || int64_t(result.score) < int64_t(threshold_) * int64_t(c.size())) return;
    // walk takes clip bases by CIGAR length alone, so the CIGAR has to account for exactly the
    // whole clip.
    if (cigarQueryLength(cigar_) != static_cast<int64_t>(c.size())) return;
    walk(ext, start_ + i, leading);
  }

  // Turns the accepted CIGAR into alleles, left to right along the
  // reference, consuming the clip in read order.
  void walk(SoftClipExtension& ext, int32_t p, bool leading) {
    const std::string& c = ext.clip;
    clipInReadOrder_.assign(c);
    if (leading) std::reverse(clipInReadOrder_.begin(), clipInReadOrder_.end());
    const int32_t weight = static_cast<int32_t>(ext.reads.size());
    size_t next = 0;  // next clip base
    int32_t q = p;
    if (leading) q = p - static_cast<int32_t>(cigarReferenceLength(cigar_));
    bool hasPending = false;
    int32_t pendingPos = 0;
    std::string pending;
    // An allele is held back until the next reference base, since an insertion that follows joins
    // it. For a trailing clip, 2M2I1M over ACGTA from position 100 yields A at 100, CGT at 101 and
    // A at 102.
    auto flush = [&]() {
      if (!hasPending) return;
      sites_[static_cast<size_t>(pendingPos - start_)].addAllele(pending, weight);
      ext.alleles.emplace_back(pendingPos, pending);
      hasPending = false;
    };
    const size_t n = cigar_.size();
    for (size_t k = 0; k < n; ++k) {
      const uint32_t e = cigar_[leading ? n - 1 - k : k];
      const uint32_t len = cigarLength(e);
      switch (cigarOp(e)) {
        case kCigarIns:
          if (!hasPending) {
            hasPending = true;
            // An insertion with nothing pending is attached to the preceding reference base; at
            // the region's first position there is none, so the inserted bases stand alone.
            if (q > start_) {
              pendingPos = q - 1;
              pending.assign(1, refBases_[q - 1 - start_]);
            } else {
              pendingPos = q;
              pending.clear();
            }
          }
          pending.append(clipInReadOrder_, next, len);
          next += len;
          break;
        case kCigarMatch:
        case kCigarDel:
          for (uint32_t j = 0; j < len; ++j) {
            flush();
            hasPending = true;
            pendingPos = q;
            if (cigarOp(e) == kCigarMatch) {
              pending.assign(1, clipInReadOrder_[next++]);
            } else {
              pending.clear();
            }
            ++q;
          }
          break;
        default:
          throw std::runtime_error("invalid cigar op " + std::to_string(cigarOp(e)));
      }
    }
    flush();
    if (leading && q != p) throw std::runtime_error("pos != s + i");
  }

  int32_t start_;
  int32_t end_;
  const char* refBases_;
  std::vector<Feature>& sites_;
  int32_t threshold_;
  std::string revRef_;
  std::string clipInReadOrder_;
  CigarArray cigar_;
  SWPairwiseAlignmentWithAlterPath aligner_;
};

}  // namespace

void extendSoftClips(int32_t start, int32_t end, const char* refBases, const std::vector<SoftClipPile>& piles,
                     std::vector<Feature>& sites, int32_t threshold, std::vector<SoftClipExtensions>& table) {
  table.clear();
  if (start >= end) return;
  const int32_t L = end - start;
  // Sized once, one entry per reference position; positions past the end of piles keep empty
  // entries.
  table.resize(static_cast<size_t>(L));
  Extender extender(start, end, refBases, sites, threshold);
  for (int32_t i = 0; i < L && static_cast<size_t>(i) < piles.size(); ++i) {
    const SoftClipPile& pile = piles[static_cast<size_t>(i)];
    if (!pile.leading.empty()) extender.extend(pile.leading, i, true, table[static_cast<size_t>(i)].leading);
    if (!pile.trailing.empty()) extender.extend(pile.trailing, i, false, table[static_cast<size_t>(i)].trailing);
  }
}
