#ifndef DRIVER_ALGO_METRICS_HETSNPSENSITIVITY_H
#define DRIVER_ALGO_METRICS_HETSNPSENSITIVITY_H

// The theoretical heterozygous-SNP sensitivity of a depth and base-quality
// distribution: the chance that a heterozygous site would be called. At
// depth n, m ~ Binomial(n, 1/2) bases show the other allele and the site
// counts as called when their quality sum reaches 10 (n log10 2 + t). The
// chance that m qualities reach a sum is estimated by drawing quality sums
// from the quality distribution with an Lcg48Random seeded with 51 on every
// call, so equal inputs give equal results. Depths above 1000 are not looked
// at.

#include <cstddef>
#include <cstdint>
#include <vector>

class Lcg48Random;

// The depths 0 .. 1000 that the sensitivity looks at.
constexpr size_t kSensitivityDepths = 1001;

// The bytes hetSnpSensitivity holds for sampleSize draws over depths (at
// most kSensitivityDepths) depths: a 4-byte running sum per sample and
// depth, and two tables of doubles per pair of depths.
double hetSnpSensitivityBytes(int32_t sampleSize, size_t depths);

// qualities: weights by quality value; depths: weights by depth (both only
// read); sampleSize: draws per depth (below 1: result 0); logOdds: t.
double hetSnpSensitivity(const std::vector<double>& qualities, const std::vector<double>& depths, int32_t sampleSize,
                         double logOdds);

// An index of weights, drawn by rejection from the weights relative to
// their largest: up to 600 tries of an index and a uniform value, the index
// taken when the value lies below its weight; 0 after 600 failures.
int32_t drawWeightedIndex(const std::vector<double>& weights, Lcg48Random& random);

#endif
