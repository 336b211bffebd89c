#ifndef DRIVER_ALGO_ANNOTATOR_INBREEDINGANNOTATOR_H
#define DRIVER_ALGO_ANNOTATOR_INBREEDINGANNOTATOR_H

// The exact test of the inbreeding annotator (InbreedingCoeff,
// AS_InbreedingCoeff, ExcessHet), which registers itself; callers use the
// annotator through the registry.

#include <cstdint>

// The one-sided mid-p value of the Hardy-Weinberg exact test for an excess of
// heterozygotes among homRef + het + homAlt diploid samples: P(het)/2 plus
// the probabilities of more heterozygotes, under the distribution of
// heterozygote counts given the allele counts. 0.5 when the rarer allele has
// fewer than two copies. (8, 2, 0) gives 0.4737, (0, 10, 0) 0.00277. Counts
// of any size (products are taken in floating point).
double excessHetPValue(int64_t homRef, int64_t het, int64_t homAlt);

#endif
