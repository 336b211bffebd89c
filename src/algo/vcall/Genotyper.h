#ifndef DRIVER_ALGO_VCALL_GENOTYPER_H
#define DRIVER_ALGO_VCALL_GENOTYPER_H

// Genotyper: the pileup caller of germline SNPs and short insertions and
// deletions. It looks at every position of the traversed genome without
// local assembly:
//   - SNPs from a pileup of base calls: per sample and position the log10
//     likelihood of every genotype over the four bases, summed from the rows
//     of a precomputed table (Genotyper::Lookup); the two mates of an
//     overlapping pair are scored as one fragment;
//   - insertions and deletions from candidate alleles that enough reads show
//     in their CIGARs, each read scored against one haplotype per candidate
//     with the indel pair-HMM.
// Both go through the base's site-quality and annotation steps; records are
// written per shard and merged in shard order by VariantCallAlgo.
//
//   driver -r ref.fa -i in.bam --algo Genotyper --var_type both out.vcf.gz
//
// With --given only the alleles of a VCF are genotyped, at their positions.
//
// Thread-safety: the options and the pair-HMM are built by the constructor
// on the main thread, the tables once by the first engine that asks; all are
// only read afterwards, by every engine.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/calling/VariantCallAlgo.h"

class PairHMM;

class Genotyper final : public VariantCallAlgo {
 public:
  class Lookup;
  class Engine;

  // The option block, copied into every engine.
  struct Param {
    int32_t var_type = kVariantSnp;  // kVariantSnp, kVariantIndel or both
    int32_t min_base_qual = 17;
    int32_t ploidy = 2;
    // Drop mask over (read status << 16) | SAM flag: unmapped, secondary,
    // QC-failed, duplicate, mate on another contig, mapping quality 255.
    uint32_t read_flag_mask = 0x50704;
    // Bits of the drop mask --read_flag_mask cannot clear: unmapped,
    // QC-failed and mapping quality 255 stay dropped.
    uint32_t read_flag_mask_locked = 0x40204;
  };

  // Parses the segment (argv[0] is the name) and prices the tables. Option
  // errors are std::invalid_argument "NAME: ...". In help mode prints the
  // usage only; with --merge merges the partial files and builds nothing.
  Genotyper(AlgoContext* ctx, int argc, char** argv);
  ~Genotyper() override;

  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  const Param& param() const { return param_; }

  // The option rows, in usage order.
  static const OptionDef kOptions[];
  // Null in help and merge runs.
  const PairHMM* pairHmm() const { return pairHmm_.get(); }
  // Made at the first call (by the first engine), once the run's prices
  // have all been checked; any thread.
  const Lookup* lookup() const;
  // The alternate alleles of the sites priced at set-up: the three other
  // bases of a SNP; with given alleles, the most a site of them genotypes
  // (the A, C, G and T of its SNP records, every base allele of its indel
  // records, as --var_type takes them). An indel site found in the reads
  // with more draws what it takes at run time (GenotypeRoom).
  size_t pricedSiteAlts() const;

  // The memory a ploidy makes a run hold: the SNP tables, shared (and what
  // their building holds besides, Lookup::initBytes), and in
  // each of threads engines the pileup sums of a step, a row of genotype
  // values per sample and position, and the genotype likelihoods of a site
  // of siteAlts alternate alleles with the PL values its record may write
  // (genotypeBytes).
  static double memoryBytes(int ploidy, size_t samples, uint64_t positions, int threads, size_t siteAlts);
  // A given record's alleles as they are genotyped: the common suffix, then
  // the common prefix of REF and every ALT trimmed, leaving a base in each
  // (pos moves past the prefix). Returns the variant type mask of what is
  // left (getVariantTypeMask).
  static int trimGivenAlleles(Allele& ref, std::vector<Allele>& alts, uint32_t& pos);

 private:
  // Refuses a ploidy whose memory (memoryBytes, with the run's threads and
  // step) is past the budget, naming the ploidy, the threads and the size.
  void checkPloidyMemory(const AlgoContext& ctx) const;

  // What the given records make an engine hold (GivenSiteScan): the most
  // positions the records of one step span, and the most alternate alleles
  // a site of them genotypes.
  void scanGivenSites(const std::string& path, uint32_t step);

  Param param_;
  std::string givenPath_;
  uint64_t givenPositions_ = 0;
  size_t givenSiteAlts_ = 0;
  bool merge_ = false;
  std::unique_ptr<PairHMM> pairHmm_;
  mutable std::once_flag lookupMade_;
  mutable std::unique_ptr<Lookup> lookup_;
};

#endif
