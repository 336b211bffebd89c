#include "algo/qcal/BaseAlignmentQuality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMaxEmissionQual = 93;

int8_t baseCode(char base) {
  switch (base) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return 4;
  }
}

}  // namespace

char normalizeBaqBase(char base) {
  switch (base) {
    case 'A': case 'a': return 'a';
    case 'C': case 'c': return 'c';
    case 'G': case 'g': return 'g';
    case 'T': case 't': return 't';
    default: return 'n';
  }
}

BaseAlignmentQuality::BaseAlignmentQuality() {
  for (int q = 0; q <= kMaxEmissionQual; ++q) {
    const double p = std::pow(10.0, -std::max(q, kMinBaq) / 10.0);
    emitMismatch_[q] = p * 0.33333333333;
    emitMatch_[q] = 1.0 - p;
  }
}

BaseAlignmentQuality::~BaseAlignmentQuality() {
  if (memory_ && bandBytes_ > 0) memory_->give(bandBytes_);
}

// The band of row i (1-based) holds reference positions k (1-based) from
// max(1, i - w) to min(L, i + w), stored at j = k - i + w. Seen from row i at
// index j: the previous row's k - 1 is at j and its k at j + 1; the next
// row's k + 1 is at j and its k at j - 1.
void BaseAlignmentQuality::calcBaq(const char* reference, int L, const char* queryBases, int n, const uint8_t* quals,
                                   int32_t* state, uint8_t* baq) {
  const double d = kGapOpen, e = kGapExtend;
  int w = std::min(kBandWidth, std::max(L, n));
  w = std::max(w, std::abs(L - n));
  const int W = 2 * w + 1;
  const double sM = 1.0 / (2 * n + 2), sI = sM;
  const double mm = (1 - 2 * d) * (1 - sM), mi = d * (1 - sM), md = d * (1 - sM);
  const double im = (1 - e) * (1 - sI), ii = e * (1 - sI);
  const double dm = 1 - e, dd = e;

  // Bases as codes 0-3, 4 for anything else ('n' emits 1 against anything);
  // per query base its emission against each reference code.
  ref_.resize(size_t(L) + 2);
  emit_.resize(5 * (size_t(n) + 2));
  for (int k = 1; k <= L; ++k) ref_[size_t(k)] = baseCode(reference[k - 1]);
  for (int i = 1; i <= n; ++i) {
    const int8_t x = baseCode(queryBases[i - 1]);
    const int q = std::min<int>(quals[i - 1], kMaxEmissionQual);
    double* e = &emit_[5 * size_t(i)];
    for (int r = 0; r < 4; ++r) e[r] = x == 4 ? 1.0 : r == x ? emitMatch_[q] : emitMismatch_[q];
    e[4] = 1.0;
  }
  auto emission = [&](int i, int k) { return emit_[5 * size_t(i) + size_t(ref_[size_t(k)])]; };
  auto begOf = [&](int i) { return std::max(1, i - w); };
  auto endOf = [&](int i) { return std::min(L, i + w); };

  const size_t cells = size_t(n + 1) * size_t(W);
  // Only the cells outside each row's band are cleared (below): the rows are
  // read at most one cell beyond the band of the row before.
  if (fM_.size() < cells) {
    const int64_t grown = int64_t(2 * sizeof(double)) * int64_t(cells - fM_.size());
    if (memory_) memory_->take(grown);
    bandBytes_ += grown;
    // The band keeps nothing from one read to the next: the old one goes
    // before the new one is made, not copied into it.
    PagedVector<double>().swap(fM_);
    PagedVector<double>().swap(fI_);
    fM_.resize(cells);
    fI_.resize(cells);
  }
  scale_.assign(size_t(n) + 2, 0.0);
  for (auto& r : fD_) r.assign(size_t(W) + 1, 0.0);

  // Forward, row by row, each row scaled to sum 1.
  for (int i = 1; i <= n; ++i) {
    double* M = &fM_[size_t(i) * size_t(W)];
    double* I = &fI_[size_t(i) * size_t(W)];
    double* D = fD_[i & 1].data();
    const double* pM = &fM_[size_t(i - 1) * size_t(W)];
    const double* pI = &fI_[size_t(i - 1) * size_t(W)];
    const double* pD = fD_[(i - 1) & 1].data();
    std::fill(D, D + W, 0.0);
    const int kb = begOf(i), ke = endOf(i);
    std::fill(M, M + (kb - i + w), 0.0);
    std::fill(I, I + (kb - i + w), 0.0);
    std::fill(M + (ke - i + w) + 1, M + W, 0.0);
    std::fill(I + (ke - i + w) + 1, I + W, 0.0);
    double sum = 0;
    if (i == 1) {
      for (int k = kb; k <= ke; ++k) {
        const int j = k - i + w;
        M[j] = emission(1, k) * (1 - d) / L;
        I[j] = 0.25 * d / L;
        sum += M[j] + I[j];
      }
    } else {
      double previousM = 0, previousD = 0;  // M and D of this row at k - 1
      for (int k = kb; k <= ke; ++k) {
        const int j = k - i + w;
        const double m = emission(i, k) * (mm * pM[j] + im * pI[j] + dm * pD[j]);
        const double ins = j + 1 < W ? 0.25 * (mi * pM[j + 1] + ii * pI[j + 1]) : 0.0;
        const double del = k > kb ? md * previousM + dd * previousD : 0.0;
        M[j] = m;
        I[j] = ins;
        D[j] = del;
        previousM = m;
        previousD = del;
        sum += m + ins + del;
      }
    }
    scale_[size_t(i)] = sum;
    if (sum > 0) {
      const double inv = 1.0 / sum;
      for (int j = kb - i + w; j <= ke - i + w; ++j) {
        M[j] *= inv;
        I[j] *= inv;
        D[j] *= inv;
      }
    }
  }
  {
    double end = 0;
    const double* M = &fM_[size_t(n) * size_t(W)];
    const double* I = &fI_[size_t(n) * size_t(W)];
    for (int k = begOf(n); k <= endOf(n); ++k) end += (M[k - n + w] + I[k - n + w]) * sM;
    scale_[size_t(n) + 1] = end;
  }

  // Backward with the same scaling (one constant per row, which the decoding
  // below cancels), decoding each row as soon as it is known.
  for (auto& r : bRow_) r.assign(size_t(W), 0.0);
  double* bM = bRow_[0].data();  // row i
  double* bI = bRow_[1].data();
  double* nM = bRow_[2].data();  // row i + 1
  double* nI = bRow_[3].data();
  for (int i = n; i >= 1; --i) {
    const int kb = begOf(i), ke = endOf(i);
    std::fill(bM, bM + W, 0.0);
    std::fill(bI, bI + W, 0.0);
    if (i == n) {
      const double last = scale_[size_t(n)] > 0 && scale_[size_t(n) + 1] > 0
                              ? sM / scale_[size_t(n)] / scale_[size_t(n) + 1]
                              : 0.0;
      for (int k = kb; k <= ke; ++k) bM[k - i + w] = bI[k - i + w] = last;
    } else {
      const int nextBeg = begOf(i + 1), nextEnd = endOf(i + 1);
      double nextD = 0;  // D of this row at k + 1
      for (int k = ke; k >= kb; --k) {
        const int j = k - i + w;
        const double next = k + 1 <= nextEnd ? emission(i + 1, k + 1) * nM[j] : 0.0;
        const double nextI = j > 0 && k >= nextBeg ? 0.25 * nI[j - 1] : 0.0;
        bM[j] = mm * next + mi * nextI + md * nextD;
        bI[j] = im * next + ii * nextI;
        nextD = dm * next + dd * nextD;
      }
      const double s = scale_[size_t(i)];
      if (s > 0) {
        const double inv = 1.0 / s;
        for (int j = kb - i + w; j <= ke - i + w; ++j) {
          bM[j] *= inv;
          bI[j] *= inv;
        }
      }
    }
    // Decoding: the most likely cell of the row and how likely it is.
    const double* M = &fM_[size_t(i) * size_t(W)];
    const double* I = &fI_[size_t(i) * size_t(W)];
    double best = 0, total = 0;
    int32_t bestState = -1;
    for (int k = kb; k <= ke; ++k) {
      const int j = k - i + w;
      const double zM = M[j] * bM[j], zI = I[j] * bI[j];
      total += zM + zI;
      if (zM > best) {
        best = zM;
        bestState = (k - 1) << 2;
      }
      if (zI > best) {
        best = zI;
        bestState = ((k - 1) << 2) | 1;
      }
    }
    state[i - 1] = bestState;
    if (bestState < 0 || !(total > 0)) {
      baq[i - 1] = 0;
    } else {
      baq[i - 1] = baqFromRatio(best / total);
    }
    std::swap(bM, nM);
    std::swap(bI, nI);
  }
}

uint8_t baqFromRatio(double ratio) {
  // All mass in one cell (ratio 1) would make the logarithm infinite: that is
  // as certain as anything above 100.
  const double t = ratio < 1.0 ? -4.343 * std::log(1.0 - ratio) + 0.499 : INFINITY;
  if (!(t < 101.0)) return 99;
  return uint8_t(std::max(int(t), BaseAlignmentQuality::kMinBaq));
}

void spreadBaqBlockErrors(int last, int first, const int32_t* m, const int32_t* ins, const int32_t* del, double* wm,
                          double* wi, double* wd) {
  double sm = 0, si = 0, sd = 0;
  for (int i = first; i <= last; ++i) {
    sm += m[i];
    si += ins[i];
    sd += del[i];
  }
  const double count = last - first + 1;
  for (int i = first; i <= last; ++i) {
    wm[i] = sm / count;
    wi[i] = si / count;
    wd[i] = sd / count;
  }
}

bool BaseAlignmentQuality::computeBaqErrors(const BaqInput& in, double* weights) {
  if (in.windowCut) return true;
  const int queryLength = in.endAligned - in.firstAligned;
  if (queryLength <= 0) return true;
  if (queryLength == 1) {
    fprintf(stderr, "Warning: query length is 1. Skip this read\n");
    return true;
  }
  const int n = in.n;
  state_.resize(size_t(queryLength));
  baq_.resize(size_t(queryLength));
  calcBaq(in.reference, in.referenceLength, in.bases + in.firstAligned, queryLength, in.quals + in.firstAligned,
          state_.data(), baq_.data());

  // How far each base's alignment is from certain: 0 when the model puts it
  // where the CIGAR does with at least the base's own quality.
  uncertain_.assign(size_t(n), 0);
  int r = 0, x = in.alignmentOffset;
  for (int e = 0; e < in.elementCount; ++e) {
    const int kind = in.kinds[e], len = in.lengths[e];
    if (kind == 1) {
      for (int j = 0; j < len && r + j < n; ++j) {
        const int b = r + j, qi = b - in.firstAligned;
        const uint8_t q = in.quals[b];
        uint8_t capped = BaseAlignmentQuality::kMinBaq;
        if (qi >= 0 && qi < queryLength && state_[size_t(qi)] >= 0 && (state_[size_t(qi)] & 3) == 0 &&
            (state_[size_t(qi)] >> 2) == x + j)
          capped = std::min(baq_[size_t(qi)], q);
        uncertain_[size_t(b)] = uint8_t(q - capped);
      }
      r += len;
      x += len;
    } else if (kind == 2) {
      r += len;
    } else if (kind == 4) {
      x += len;
    } else if (kind == 16) {
      r += len;
      x += len;
    }
  }
  if (r != n) std::fill(uncertain_.begin(), uncertain_.end(), 0);

  double* wm = weights;
  double* wi = weights + n;
  double* wd = weights + 2 * n;
  const int32_t* fm = in.flags[0];
  const int32_t* fi = in.flags[1];
  const int32_t* fd = in.flags[2];
  // A block of uncertain bases shares its events with one certain base on
  // each side. When a single certain base separates two blocks it is the
  // right flank of the first only: averaging it again with the second would
  // drop or duplicate the first block's share, and a read's errors would no
  // longer add up to its events.
  int blockStart = -1, assigned = -1;  // assigned: last base a block averaged
  for (int i = 0; i < n; ++i) {
    if (uncertain_[size_t(i)] != 0) {
      if (blockStart < 0) blockStart = i;
      continue;
    }
    if (blockStart >= 0) {
      spreadBaqBlockErrors(i, std::max({0, blockStart - 1, assigned + 1}), fm, fi, fd, wm, wi, wd);
      assigned = i;
      blockStart = -1;
    } else {
      wm[i] = fm[i];
      wi[i] = fi[i];
      wd[i] = fd[i];
    }
  }
  if (blockStart >= 0)
    spreadBaqBlockErrors(n - 1, std::max({0, blockStart - 1, assigned + 1}), fm, fi, fd, wm, wi, wd);
  return false;
}
