/*
 * Turns the candidate entries of one position into padded alleles, scores each read against them
 * and derives genotype likelihoods per sample. Column 0 is the reference and column k + 1 is
 * alleles_[k]; table_, scores_ and groups_ follow that numbering, and prune rewrites them
 * together. NaN in a row's column 0 takes that read out of the later steps. The calls build on
 * each other: reserveText before a region, then buildAlleles, fillTable and, if wanted, prune
 * ahead of genotypeLikelihoods. maskForAnnotation drops more reads from the same table, so it
 * belongs after that, and trimCommonTail needs the tail lengths buildAlleles left in the flags.
 */
#include "algo/vcall/SiteGenotyper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "algo/genotype/Invariant.h"
#include "base/NumericUtils.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kMinusInf = -std::numeric_limits<double>::infinity();

// log10(sum of count[a] * 10^x[a]) over the alleles with count[a] > 0.
double log10WeightedSum(const double* x, const std::vector<int>& count) {
  // The largest exponent is factored out because 10^x underflows to 0 for very small x: -400 and
  // -401, counted once each, give -400 + log10(1 + 0.1), about -399.96.
  double m = kMinusInf;
  for (size_t a = 0; a < count.size(); ++a)
    if (count[a] > 0) m = std::max(m, x[a]);
  if (m == kMinusInf) return kMinusInf;
  double sum = 0;
  for (size_t a = 0; a < count.size(); ++a)
    if (count[a] > 0) sum += count[a] * std::pow(10.0, x[a] - m);
  return m + std::log10(sum);
}

}  // namespace

void SiteGenotyper::reserveText(size_t n) {
  text_.assign(n, '\0');
  textUsed_ = 0;
}

// Alleles keep raw pointers into text_, so the buffer must not grow here; running out of room is
// an invariant failure instead. The text gets no terminating zero.
const char* SiteGenotyper::storeText(const char* first, const char* rest, int restLength, const char* tail,
                                     int tailLength) {
  const size_t n = 1 + static_cast<size_t>(std::max(restLength, 0)) + static_cast<size_t>(std::max(tailLength, 0));
  checkInvariant(textUsed_ + n <= text_.size(), "SiteGenotyper.cpp", __func__, "textUsed + n <= capacity");
  char* out = text_.data() + textUsed_;
  out[0] = *first;
  if (restLength > 0) std::memcpy(out + 1, rest, static_cast<size_t>(restLength));
  if (tailLength > 0) std::memcpy(out + 1 + restLength, tail, static_cast<size_t>(tailLength));
  textUsed_ += n;
  return out;
}

int SiteGenotyper::buildAlleles(const Input& in) {
  alleles_.clear();
  groups_.assign(1, std::vector<int>());
  marks_.assign(static_cast<size_t>(std::max(in.haplotypeCount, 0)), 0);
  allSubstitutions_ = true;
  gvcf_ = in.gvcf;
  // In given mode only given entries (index < 0) set the span, so a longer assembled allele cannot
  // widen it.
  int r = 0;
  for (const VarEntry& e : *in.entries)
    if (!in.given || e.index < 0) r = std::max(r, e.ref.length);
  for (VarEntry e : *in.entries) {
    if (e.alt.length <= 0) continue;
    if (e.index >= 0) {
      // The mark is set before the given-mode checks can skip the entry: a haplotype with an
      // allele that is not called must still stay out of the reference group.
      if (static_cast<size_t>(e.index) < marks_.size()) marks_[static_cast<size_t>(e.index)] = 1;
      if (in.given && e.ref.length > r) continue;
    } else {
      e.ref.bases = in.reference;
    }
    Allele alt = e.alt;
    if (e.alt.flags & (kBreakendBeforeFlag | kBreakendAfterFlag)) {
      // A single breakend: the novel bases with the anchor, and '.' on the
      // side that joins elsewhere; never padded.
      const bool before = (e.alt.flags & kBreakendBeforeFlag) != 0;
      static const char kDot = '.';
      alt.bases = before ? storeText(&kDot, e.alt.bases, e.alt.length - 1, e.ref.bases, 1)
                         : storeText(e.ref.bases, e.alt.bases + 1, e.alt.length - 1, &kDot, 1);
      alt.length = e.alt.length + 1;
      // From here on flags holds the missing tail length instead of the breakend bits;
      // trimCommonTail takes its minimum over these values.
      alt.flags = static_cast<uint32_t>(r - e.ref.length);
    } else if (!(e.ref.length == r && e.alt.flags == 0)) {
      // One reference span for all: the allele gets the reference bases it
      // lacks (its tail); an indel's first base is the reference's.
      const int tail = r - e.ref.length;
      const char* first = e.alt.flags != 0 ? e.ref.bases : e.alt.bases;
      alt.bases = storeText(first, e.alt.bases + 1, e.alt.length - 1, in.reference + e.ref.length, tail);
      alt.length = e.alt.length + tail;
      alt.flags = static_cast<uint32_t>(tail);
    }
    size_t k = 0;
    while (k < alleles_.size() && !(alleles_[k] == alt)) ++k;
    if (k == alleles_.size()) {
      // An assembled allele only joins a given one already in the list, so given entries have to
      // come first to collect their haplotypes.
      if (in.given && e.index >= 0) continue;
      alleles_.push_back(alt);
      groups_.emplace_back();
      if (e.index >= 0) groups_.back().push_back(e.index);
    } else if (e.index >= 0) {
      groups_[k + 1].push_back(e.index);
    }
    allSubstitutions_ = allSubstitutions_ && e.ref.length == 1 && e.alt.length == 1;
  }
  for (size_t i = 0; i < marks_.size(); ++i)
    if (!marks_[i]) groups_[0].push_back(static_cast<int>(i));
  // No group is added for this allele, so until prune runs groups_ is one shorter than the number
  // of columns.
  if (in.gvcf) alleles_.push_back(kNonRefAllele);
  return r;
}

void SiteGenotyper::fillTable(uint32_t pos, int r, const std::vector<ReadClip>& clips, const double* matrix,
                              int haplotypeCount) {
  const size_t u = alleles_.size();
  columns_ = u + 1;
  rows_ = clips.size();
  table_.assign(rows_ * columns_, kNaN);
  scores_.assign(columns_, 0.0);
  const size_t n = static_cast<size_t>(haplotypeCount);
  for (size_t z = 0; z < rows_; ++z) {
    const ReadClip& c = clips[z];
    const int64_t L = c.read->len;
    // Tests the read's whole extent, with the clipped bases added back at both ends. For sloc 105,
    // soff 5 and r = 1, position 98 still overlaps and 97 does not. The 64-bit arithmetic keeps
    // sums near position 0 from wrapping.
    const bool overlaps = int64_t(c.sloc) < int64_t(pos) + r + 2 + c.soff && int64_t(pos) < int64_t(c.eloc) + L - c.eoff + 2;
    if (!overlaps) continue;
    double* row = table_.data() + z * columns_;
    const double* m = matrix + z * n;
    if (std::isnan(m[0])) {
      std::fill(row, row + columns_, m[0]);
      continue;
    }
    for (size_t col = 0; col < columns_; ++col) {
      // This column comes last, so the row's other cells are already filled: -3, -1, -2 give -2.
      // With the reference as the only other column there is no second best, and the cell is minus
      // infinity.
      if (gvcf_ && col == u) {
        // "<NON_REF>": the second best of the others.
        double best = kMinusInf, second = kMinusInf;
        for (size_t k = 0; k < u; ++k) {
          if (row[k] > best) {
            second = best;
            best = row[k];
          } else if (row[k] > second) {
            second = row[k];
          }
        }
        row[col] = u >= 2 ? second : kMinusInf;
        continue;
      }
      // An allele without haplotypes stays at minus infinity, which also drags its summed score
      // down to that.
      double best = kMinusInf;
      if (col < groups_.size())
        for (int h : groups_[col]) best = std::max(best, m[h]);
      row[col] = best;
      scores_[col] += best;
    }
  }
  // The reference gets the fixed score 0, and prune counts on it taking one of the M + 1 places it
  // ranks.
  scores_[0] = 0;
  if (gvcf_) scores_[u] = 0;
}

void SiteGenotyper::prune(int maxAlt, bool keepLast) {
  const size_t u = alleles_.size();
  const size_t ranked = keepLast ? u - 1 : u;  // candidate columns 1..ranked
  const size_t M = static_cast<size_t>(std::max(maxAlt, 0));
  if (M == 0 || M >= ranked) return;
  std::vector<double> order(scores_.begin(), scores_.begin() + static_cast<std::ptrdiff_t>(ranked + 1));
  // Finds the (M + 1)-th largest score, the reference included. Scores 0, -5, -9, -7 with M = 2
  // give t = -7, which keeps columns 0, 1 and 3.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(ranked - M), order.end());
  const double t = order[ranked - M];
  // Counts how many places at or above the threshold belong to scores equal to t, so that ties
  // cannot take more than those.
  size_t ties = 0;
  for (size_t i = ranked - M; i <= ranked; ++i)
    if (order[i] == t) ++ties;
  std::vector<size_t> keptColumns = {0};
  for (size_t k = 1; k <= ranked; ++k) {
    const double s = scores_[k];
    if (s > t || std::isnan(s)) {
      keptColumns.push_back(k);
    } else if (s == t && ties > 0) {
      --ties;
      keptColumns.push_back(k);
    }
  }
  // Alternates that tie with the reference can use up its place as well: scores 0, 0, 0 with M = 1
  // let both alternates through, and the second is cut here.
  if (keptColumns.size() > M + 1) keptColumns.resize(M + 1);
  while (keptColumns.size() < M + 1) keptColumns.push_back(0);  // an empty allele, no read behind it
  if (keepLast) keptColumns.push_back(u);
  const size_t newColumns = keptColumns.size();
  std::vector<double> packed(rows_ * newColumns);
  for (size_t z = 0; z < rows_; ++z) {
    const double* from = table_.data() + z * columns_;
    double* to = packed.data() + z * newColumns;
    // A filler column reads minus infinity for every read, but an excluded read keeps its NaN
    // there too.
    for (size_t j = 0; j < newColumns; ++j)
      to[j] = j > 0 && keptColumns[j] == 0 ? (std::isnan(from[0]) ? from[0] : kMinusInf) : from[keptColumns[j]];
  }
  std::vector<Allele> alleles;
  std::vector<std::vector<int>> groups = {groups_[0]};
  std::vector<double> scores = {scores_[0]};
  for (size_t j = 1; j < newColumns; ++j) {
    const size_t c = keptColumns[j];
    alleles.push_back(c == 0 ? kEmptyAllele : alleles_[c - 1]);
    // "<NON_REF>" may lie past the end of groups_; it gets an empty group, so afterwards there is
    // one group per column.
    groups.push_back(c == 0 || c >= groups_.size() ? std::vector<int>() : groups_[c]);
    scores.push_back(c == 0 ? kMinusInf : scores_[c]);
  }
  table_.swap(packed);
  alleles_.swap(alleles);
  groups_.swap(groups);
  scores_.swap(scores);
  columns_ = newColumns;
}

void SiteGenotyper::genotypeLikelihoods(const std::vector<int>& clipSample, int ploidy,
                                        std::vector<GenotypeLikelihoods>& out) const {
  const size_t cols = columns_;
  const double log10Ploidy = std::log10(static_cast<double>(ploidy));
  for (size_t s = 0; s < out.size(); ++s) {
    GenotypeLikelihoods& g = out[s];
    g.gl.clear();
    g.ploidy = ploidy;
    size_t genotypes = 0;
    if (ploidy == 2) {
      // The loops below visit pairs in the order 00, 01, 11, 02, 12, 22, so three columns make six
      // genotypes.
      genotypes = cols * (cols + 1) / 2;
    } else {
      for (GenotypeIndex gi(cols - 1, ploidy); gi.index != -1; gi.next()) ++genotypes;
    }
    // Exactly as many as the site has: at a high ploidy they are many
    // (Haplotyper::memoryBytes counts one list a sample).
    if (g.gl.capacity() < genotypes) std::vector<double>().swap(g.gl);
    g.gl.assign(genotypes, 0.0);
    for (size_t z = 0; z < rows_; ++z) {
      if (clipSample[z] != static_cast<int>(s)) continue;
      const double* row = table_.data() + z * cols;
      if (std::isnan(row[0])) continue;
      if (ploidy == 2) {
        size_t i = 0;
        for (size_t a2 = 0; a2 < cols; ++a2) {
          for (size_t a1 = 0; a1 <= a2; ++a1, ++i) {
            const double x = row[a1], y = row[a2];
            const double m = std::max(x, y);
            // Two impossible alleles are handled apart, because subtracting minus infinity from
            // itself would give NaN and spoil the sum.
            const double v = m == kMinusInf ? kMinusInf : m + std::log10(std::pow(10.0, x - m) + std::pow(10.0, y - m));
            g.gl[i] += v - log10Ploidy;
          }
        }
      } else {
        for (GenotypeIndex gi(cols - 1, ploidy); gi.index != -1; gi.next())
          g.gl[static_cast<size_t>(gi.index)] += log10WeightedSum(row, gi.counts) - log10Ploidy;
      }
    }
    if (g.gl.empty()) continue;
    const double m = *std::max_element(g.gl.begin(), g.gl.end());
    // A genotype 1.234 below the best becomes 12.34, rounds to 12 and is stored as -1.2; the best
    // itself becomes 0.
    for (double& v : g.gl) v = -0.1 * std::round(-10.0 * (v - m));
  }
}

// Only column 0 is overwritten. A read starting at 100 counted for position 98 with r = 1 in
// fillTable, thanks to the slack, but is masked here.
void SiteGenotyper::maskForAnnotation(uint32_t pos, int r, const std::vector<ReadClip>& clips) {
  for (size_t z = 0; z < rows_ && z < clips.size(); ++z) {
    const ReadClip& c = clips[z];
    const int64_t L = c.read->len;
    if (int64_t(c.sloc) >= int64_t(pos) + r + c.soff || int64_t(pos) >= int64_t(c.eloc) + L - c.eoff)
      table_[z * columns_] = kNaN;
  }
}

int SiteGenotyper::trimCommonTail(int r, bool keepEmpty) {
  // Starting at r - 1 leaves REF at least one base. If only TCG with tail 2 remains at r = 3, t is
  // 2 and the allele shrinks to T with REF length 1.
  int t = r - 1;
  for (const Allele& a : alleles_) {
    if (a == kNonRefAllele || (a.length == 0 && !keepEmpty)) continue;
    t = std::min(t, static_cast<int>(a.flags));
  }
  t = std::max(t, 0);
  for (Allele& a : alleles_) {
    if (a == kNonRefAllele || a.length == 0) continue;
    // Breakends were never padded.
    if (!isBreakendAllele(a)) a.length -= t;
    // The tail length is used up; 0 keeps a second call from cutting this allele again.
    a.flags = 0;
  }
  return r - t;
}

// The matrix must be the one fillTable read, since its rows are matched to table rows by index.
int SiteGenotyper::bestHaplotypeForAllele(size_t column, const double* matrix, int haplotypeCount) const {
  if (column >= groups_.size() || groups_[column].empty()) return -1;
  const std::vector<int>& group = groups_[column];
  std::vector<double> sums(group.size(), 0.0);
  const size_t n = static_cast<size_t>(haplotypeCount);
  for (size_t z = 0; z < rows_; ++z) {
    const double* row = table_.data() + z * columns_;
    if (std::isnan(row[0])) continue;
    const double v = row[column];
    bool favoured = true;
    // One rival within 0.2 disqualifies the read: with v = -1.0, a cell of -1.1 does and -1.3 does
    // not.
    for (size_t k = 0; k < columns_ && favoured; ++k)
      if (k != column && row[k] > v - 0.2) favoured = false;
    if (!favoured) continue;
    for (size_t g = 0; g < group.size(); ++g) sums[g] += matrix[z * n + static_cast<size_t>(group[g])];
  }
  int best = -1;
  double bestSum = kMinusInf;
  for (size_t g = 0; g < group.size(); ++g) {
    if (sums[g] > bestSum) {
      bestSum = sums[g];
      best = group[g];
    }
  }
  // If no read favours the column, all sums are 0 and the first haplotype wins above; this
  // fallback covers sums that are all minus infinity.
  return best < 0 ? group[0] : best;
}
