#ifndef DRIVER_ALGO_TN_POWERTABLES_H
#define DRIVER_ALGO_TN_POWERTABLES_H

// Detection power of the tumour-normal callers: how likely the reads at a
// given depth are to show a variant (or a homozygous-reference normal) at all.
//
// Reads are reference-looking or alternate-looking. At alternate fraction y
// and error rate e, P_alt(y) = (1-e)y + e(1-y) and P_ref(y) = ey + (1-e)(1-y).
// The tumour LOD of k alternate reads among n, g = k/n, g0 = b when g > b
// else g:
//   LOD(k, n) = k (log10 P_alt(g) - log10 P_alt(g0))
//             + (n - k) (log10 P_ref(g) - log10 P_ref(g0))
// The tables hold, per depth below their size, the power to reach a LOD
// threshold T; deeper depths are computed on the fly with the same formulas.
// After init the tables are only read and may be shared by threads; the
// memo of TumorPowerTable / NormalPowerTable for deep depths is per table
// and guarded (see below).

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

// Powers per depth: a table below its size; deeper depths computed on
// first use and kept, under a lock since threads share a table.
class PowerMemo {
 public:
  template <class Compute>
  void fill(int depth, Compute compute) {
    table_.assign(size_t(depth), 0.0);
    for (int n = 0; n < depth; ++n) table_[size_t(n)] = compute(n);
  }

  template <class Compute>
  double get(int n, Compute compute) const {
    if (n >= 0 && size_t(n) < table_.size()) return table_[size_t(n)];
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = deep_.find(n);
    if (it != deep_.end()) return it->second;
    const double v = compute(n);
    deep_.emplace(n, v);
    return v;
  }

 private:
  std::vector<double> table_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<int, double> deep_;
};

// The smallest alternate count k whose LOD at depth n reaches T, and the
// fraction phi by which the count k - 1 came close to it. k = -1 when no
// count reaches T (phi is then 0).
void detectionThreshold(int n, double e, double b, double T, int* k, double* phi);

class TumorPowerTable {
 public:
  void init(int depth, double e, double b, double T, double x, int fourth);
  double power(int n) const;

 private:
  double compute(int n) const;
  double e_ = 0, b_ = 0, T_ = 0, x_ = 0;
  bool countErrors_ = false;
  PowerMemo powers_;
};

class DetectionPowerTable {
 public:
  void init(int depth, double e, double b, double T, double c);
  // The power to detect alternate fraction y at depth n.
  double power(int n, double y) const;

 private:
  double e_ = 0, b_ = 0, T_ = 0, c_ = 0;
  std::vector<int> minCount_;
  std::vector<double> phi_;
};

class NormalPowerTable {
 public:
  void init(int depth, double e, double T);
  double power(int n) const;

 private:
  double compute(int n) const;
  double e_ = 0, T_ = 0;
  PowerMemo powers_;
};

// Median and median absolute deviation of values (sorted in place); both -1
// for no value. An even count's median is the float mean of the two middle
// values.
void medianAndMad(std::vector<uint64_t>& values, double* median, double* mad);

#endif
