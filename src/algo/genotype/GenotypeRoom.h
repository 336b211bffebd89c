#ifndef DRIVER_ALGO_GENOTYPE_GENOTYPEROOM_H
#define DRIVER_ALGO_GENOTYPE_GENOTYPEROOM_H

// What the genotypes of a site cost. A site of A alternate alleles has
// C(A + P, P) genotypes at ploidy P (every way of spreading P copies over
// the A + 1 alleles): P + 1 for one alternate allele, 416,965,528 for five at
// ploidy 135. A caller holds, for each sample, a likelihood (a double) per
// genotype, and while the site's record is annotated a PL value (an int) per
// genotype whose PL the record may write: every one of a diploid sample, at
// most kMostPLGenotypes of another. Its lists keep their room from site to
// site, so an engine holds what its largest site took.
//
// A caller prices at set-up the sites its options and inputs make certain
// (given alleles, max_alt_alleles); the alleles of a site found in the reads
// are known only once it is built. GenotypeRoom keeps one engine's lists
// within the run's memory: a site of more genotypes than the engine holds
// room for draws the growth from the run's account before the lists grow,
// and is refused when the run would pass its budget.
//
// Not thread-safe: one per engine.

#include <cstddef>
#include <string>

class Algo;

// C(alts + ploidy, ploidy), exact below 2^53, growing without bound (to
// infinity) rather than wrapping.
double genotypeCount(size_t alts, int ploidy);

// Bytes a genotype takes in each sample's lists with its PL value.
constexpr double kGenotypeBytes = sizeof(double) + sizeof(int);
// A record writes a sample's PL values for at most this many genotypes,
// unless the sample is diploid (and has reads).
constexpr int kMostPLGenotypes = 100;
// Bytes the lists of one sample take for a site of genotypes genotypes at
// ploidy: a likelihood each, and the PL values its record may write.
double genotypeBytes(double genotypes, int ploidy);

class GenotypeRoom {
 public:
  // An engine's lists over samples at ploidy, priced at set-up by algo for
  // sites of priced genotypes; growth past them is drawn on the run's memory
  // as algo's (Algo::drawMemory). algo must outlive the room.
  GenotypeRoom(const Algo& algo, size_t samples, int ploidy, double priced);
  ~GenotypeRoom();
  GenotypeRoom(const GenotypeRoom&) = delete;
  GenotypeRoom& operator=(const GenotypeRoom&) = delete;

  // Whether the lists may hold a site of genotypes genotypes: true when
  // they have the room or the run's account gives what they grow by; false,
  // taking nothing, when the run would pass its budget.
  bool fits(double genotypes) {
    return genotypes <= held_ || grow(genotypes);
  }
  // The bytes the lists of every sample take for a site of genotypes.
  double bytesFor(double genotypes) const { return double(samples_) * genotypeBytes(genotypes, ploidy_); }
  // The most genotypes a site could have without passing the run's budget.
  double mostGenotypes() const;
  // The most alternate alleles below alts whose site (with extra more
  // columns, <NON_REF>) fits at ploidy; 0 when none does.
  size_t mostAltsBelow(size_t alts, size_t extra, int ploidy) const;
  // Throws std::invalid_argument, the run's refusal (Algo::refuseMemory)
  // of "the site SITE has 5 alternate alleles, whose 416965528 genotypes at
  // --ploidy 135 for 1 sample need 3181 MB of memory in this thread" with
  // fix.
  [[noreturn]] void refuse(const std::string& site, size_t alts, int ploidy, double genotypes,
                           const std::string& fix) const;
  size_t samples() const { return samples_; }

 private:
  bool grow(double genotypes);

  const Algo& algo_;
  size_t samples_;
  int ploidy_;
  double priced_;
  double held_;
};

#endif  // DRIVER_ALGO_GENOTYPE_GENOTYPEROOM_H
