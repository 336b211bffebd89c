#ifndef DRIVER_ALGO_ASSEMBLER_KMERCOVERAGEMODEL_H
#define DRIVER_ALGO_ASSEMBLER_KMERCOVERAGEMODEL_H

// KmerCoverageModel: how much read depth an allele needs before a k-mer
// assembler can trust the graph to hold it.
//
// A read of length L drawn from an allele present at fraction af contains a
// given k-mer of that allele with probability q = af * (L - k) / L. With d
// reads, the k-mer is pruned (seen by fewer than pruneFactor reads) with the
// binomial tail P(X < pruneFactor), X ~ Bin(d, q). init() finds the smallest
// depth d (in steps of 5 from 10) at which that tail drops below errorProb,
// and the normal quantile zScore (in steps of 0.2 from 3.0) whose upper tail
// is below errorProb; assemblers use both to decide how far they may raise
// their k-mer size and pruning factor at a given depth.
//
// A plain value: callers fill one at start-up and hand copies to their
// assemblers; no state is shared.

#include <cstdint>

struct KmerCoverageModel {
  double af = 0.2;              // allele fraction that must still be assembled
  double errorProb = 1e-9;      // tolerated probability of losing its k-mer
  double log10ErrorProb = -9.0;
  double zScore = 3.0;          // normal quantile for large expected counts
  int32_t minDepth = 200;       // smallest depth at which the model is trusted

  // Fills the model for k-mer size k, the pruning factor, the allele
  // fraction, the error probability (0 < errorProb < 1) and the read length.
  // When k >= readLength no read holds a whole k-mer: af, errorProb and
  // log10ErrorProb are stored and the rest keeps its values. Both searches
  // are bounded (depth 10^7, z 40), so init always returns.
  void init(int32_t k, int32_t pruneFactor, double af, double errorProb, int32_t readLength);

  // log10 P(X < pruneFactor) for X ~ Bin(depth, 10^log10q): the sum of the
  // binomial terms i = 0 .. min(pruneFactor, depth + 1) - 1, taken in order
  // with approxLog10SumLog10; minus infinity when pruneFactor <= 0.
  static double log10PrunedProbability(int32_t depth, int32_t pruneFactor, double log10q);
};

#endif  // DRIVER_ALGO_ASSEMBLER_KMERCOVERAGEMODEL_H
