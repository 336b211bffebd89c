/*
 * Computes the numbers behind a somatic call from plain arrays: read counts per allele from log10
 * likelihood rows, a QUAL from two LOD margins, a reduced haplotype set and the spacing of a
 * region's records. The functions do not call one another and keep no state between calls, so each
 * can be changed alone. Only the read counter writes text, and only when it is given a trace
 * stream.
 */
#include "algo/onco/OndriskGenotyping.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"

namespace novo {

namespace {

// "PREFIXname\t1-based start\tlength\tCIGAR\tT|N", then the row's cells.
void traceRow(FILE* out, const char* prefix, const ReadClip& c, bool tumor, const double* row, size_t width) {
  std::fprintf(out, "%s%s\t%u\t%d\t%s\t%c", prefix, c.read->name, c.sloc + 1, c.eoff - c.soff,
               cigarToString(c.read).c_str(), tumor ? 'T' : 'N');
  std::fputc('\n', out);
  for (size_t a = 0; a < width; ++a) std::fprintf(out, "\t%f", row[a]);
  std::fputc('\n', out);
}

}  // namespace

// Two passes over the tumour clips: the first fixes the bound, the second counts with it.
// Differences of 2.0, 1.0 and 0.05 give a mean of 1.5 over the first two, so sig is 0.75,
// tumorHcAlt is 2 and the third clip counts nowhere.
AltRefCounts calcAltRefCnt(const AltRefInput& in, int mask, size_t k, FILE* trace) {
  AltRefCounts n;
  const std::vector<char>& isTumor = *in.isTumor;
  const size_t rows = isTumor.size();
  auto diff = [&](size_t z) {
    const double* r = in.rows + z * in.width;
    return r[k + 1] - r[0];
  };
  double sum = 0;
  int count = 0;
  for (size_t z = 0; z < rows; ++z) {
    if (!isTumor[z]) continue;
    const double d = diff(z);
    if (d >= 0.1) {
      sum += d;
      ++count;
    }
  }
  const double mean = count > 0 ? sum / count : 0.0;
  const double sig = std::max(0.5 * mean, 0.1);
  if (trace) std::fprintf(trace, "call_alt_idx = %d sig_thresh = %f\n", static_cast<int>(k), sig);
  for (size_t z = 0; z < rows; ++z) {
    if (!isTumor[z]) continue;
    const double d = diff(z);
    if (std::fabs(d) >= sig) ++(d > 0 ? n.tumorHcAlt : n.tumorHcRef);
    // Traced from 0.1 up, so clips below sig are listed too and the lines can outnumber
    // tumorHcAlt.
    if (trace && std::fabs(d) >= 0.1 && d >= 0)
      traceRow(trace, "tumorAlt ", (*in.clips)[z], true, in.rows + z * in.width, in.width);
  }
  if (trace)
    std::fprintf(trace, "high confidence tumor alt cnt = %d, depth = %d\n", n.tumorHcAlt,
                 n.tumorHcAlt + n.tumorHcRef);
  // The status vector is first dereferenced below this return, so tumour-only input may leave it
  // null.
  if (!in.hasNormal) return n;
  const std::vector<int>& status = *in.status;
  for (size_t z = 0; z < rows; ++z) {
    if (isTumor[z] || (status[z] & mask) != mask) continue;
    const double* r = in.rows + z * in.width;
    const double d = r[k + 1] - r[0];
    // A read with no likelihood for either allele (NaN difference) is no
    // evidence for the alternate.
    if (!(std::fabs(d) >= 0.1)) continue;
    ++(r[0] > r[k + 1] ? n.normalRef : n.normalAlt);
    // The bound found from the tumour clips is reused here. It is at least 0.1, so a
    // high-confidence count never exceeds the matching plain count.
    if (std::fabs(d) >= sig) ++(r[k + 1] > r[0] ? n.normalHcAlt : n.normalHcRef);
    if (trace && !(r[0] > r[k + 1])) traceRow(trace, "normalAlt ", (*in.clips)[z], false, r, in.width);
  }
  if (trace)
    std::fprintf(trace, "high confidence normal alt cnt = %d, depth = %d\n", n.normalHcAlt,
                 n.normalHcAlt + n.normalHcRef);
  return n;
}

double somaticQual(double tlodMargin, double nlodMargin, bool hasNormal) {
  if (std::isnan(tlodMargin) || (hasNormal && std::isnan(nlodMargin)))
    return std::numeric_limits<double>::quiet_NaN();
  // A tumour margin of 3 alone gives a = 0.001 and a QUAL of about 30.0; a normal margin of 3 as
  // well doubles the error term and lowers it to about 27.0.
  const double a = std::pow(10.0, -tlodMargin);
  const double b = hasNormal ? std::pow(10.0, -nlodMargin) : 0.0;
  // A margin so negative that its power overflows leaves q at 1: no
  // confidence (inf / inf would be NaN).
  if (std::isinf(a) || std::isinf(b)) return 0.0;
  const double q = (a + b) / (1 + a + b);
  // Both powers underflowed, and the logarithm of 0 would make QUAL infinite. For tiny a the
  // formula tends to 10 x tlodMargin anyway.
  if (q == 0) return 10 * tlodMargin;
  return -10 * std::log10(q);
}

std::vector<int> selectHaplotypes(size_t clips, size_t haplotypes, const double* matrix, int minReads) {
  std::vector<int> selected(haplotypes, 0);
  if (haplotypes == 0) return selected;
  std::vector<std::vector<size_t>> clipsOf(haplotypes);
  std::vector<std::vector<size_t>> nearBest(clips);
  std::vector<int> count(haplotypes, 0), unique(haplotypes, 0);
  for (size_t z = 0; z < clips; ++z) {
    const double* row = matrix + z * haplotypes;
    if (std::isnan(row[0])) continue;
    double best = row[0];
    for (size_t h = 1; h < haplotypes; ++h)
      if (row[h] > best) best = row[h];
    for (size_t h = 0; h < haplotypes; ++h) {
      if (!(row[h] > best - 1e-6)) continue;
      clipsOf[h].push_back(z);
      nearBest[z].push_back(h);
      ++count[h];
    }
    if (nearBest[z].size() == 1) ++unique[nearBest[z][0]];
  }
  std::vector<char> covered(clips, 0);
  // Keeps count[g] equal to the uncovered clips that support an unselected g; each clip is
  // discounted once, by the first haplotype that covers it.
  auto take = [&](size_t h) {
    selected[h] = 1;
    for (size_t z : clipsOf[h]) {
      if (covered[z]) continue;
      for (size_t g : nearBest[z])
        if (!selected[g]) --count[g];
      covered[z] = 1;
    }
  };
  for (size_t h = 0; h < haplotypes; ++h)
    if (unique[h] >= minReads) take(h);
  // With minReads 2 and clip supports {0},{0},{0,1},{0,1},{1,2},{1,2}, haplotype 0 is seeded and
  // count[1] falls from 4 to 2. Haplotype 1 then wins the tie with 2 by its lower index, count[2]
  // drops to 0 and the loop stops.
  for (;;) {
    size_t best = haplotypes;
    for (size_t h = 0; h < haplotypes; ++h)
      if (!selected[h] && (best == haplotypes || count[h] > count[best])) best = h;
    if (best == haplotypes || count[best] < minReads) break;
    take(best);
  }
  return selected;
}

NeighbourDistances neighbourDistances(const std::vector<int32_t>& positions) {
  NeighbourDistances d;
  const size_t c = positions.size();
  d.count = static_cast<int>(c);
  d.minEd.assign(c, 0);
  // Needed before the neighbour lookups, which assume at least two positions.
  if (c < 2) return d;
  d.maxEd = positions[c - 1] - positions[0];
  for (size_t i = 0; i < c; ++i) {
    // Positions 100, 110 and 150 give minEd 10, 10 and 40 with maxEd 50; the end records have one
    // neighbour only.
    int ed = i > 0 ? positions[i] - positions[i - 1] : positions[i + 1] - positions[i];
    if (i > 0 && i + 1 < c) ed = std::min(ed, positions[i + 1] - positions[i]);
    d.minEd[i] = ed;
  }
  return d;
}

}  // namespace novo
