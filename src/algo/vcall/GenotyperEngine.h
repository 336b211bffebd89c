#ifndef DRIVER_ALGO_VCALL_GENOTYPERENGINE_H
#define DRIVER_ALGO_VCALL_GENOTYPERENGINE_H

// Genotyper::Engine: the per-worker engine of the pileup caller. One step
// [B, E) of a shard:
//
//   given alleles? load the given records of the step; none usable: done,
//                  else [B, E) shrinks to the span of their positions
//   reference      [B, E), or [B - 200, E + 200) when indels are called
//   reads          of [B, E) not dropped by the flag mask, of output samples
//   indels         candidates from the reads' CIGARs (not with given alleles)
//   SNP pileup     per sample and position the genotype sums, base and
//                  deletion counts (overlapping mates as one fragment when
//                  diploid)
//   positions      x = B .. E-1 in order: the SNP site, then the indel site;
//                  records leave in position order, the SNP record first
//
// Pileup at position x (counts over all samples): f reads show a base there,
// g a deletion. A SNP is called where f > 0 and deletions are at most 5 % of
// the reads over x: (f + g) * 0.05 >= g (19 + 1 yes, 18 + 1 no).
//
// Indel candidates (not with given alleles), per sample: an event counts
// where at least a quarter of the sample's reads covering its anchor base
// start an event there; a candidate needs more than 4 supporting reads over
// all samples and its anchor more than 4 insertion or 4 deletion events, at
// least 80 bases from the contig start and from the reference window's end.
// At a candidate site every read containing it (mapping quality at least
// the minimum base quality) is scored with the indel pair-HMM against the
// reference and one haplotype per candidate, cut to the read's own window.
//
// Thread-safety: one Walker thread; the algorithm's parameters, tables and
// pair-HMM are shared read-only.

#include <cstdint>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "algo/calling/VariantCallAlgo.h"
#include "algo/genotype/AlleleCount.h"
#include "algo/genotype/GenotypeRoom.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/vcall/Genotyper.h"
#include "readdata/reads/ReadClip.h"

class Read;

class Genotyper::Engine final : public VariantCallAlgo::Engine, public Genotyper::Param {
 public:
  // One allele pair of a site map: REF and ALT bases from the site's
  // position on, or, with afterAnchor, from the base after it (a collected
  // indel: only the changed bases, REF empty for an insertion, ALT empty for
  // a deletion). The bases belong to the step's reads, its reference window
  // or the given file's records, and live until the next step.
  struct AllelePair {
    Allele ref;
    Allele alt;
    bool afterAnchor = false;
  };
  using SiteMap = std::map<uint32_t, std::vector<AllelePair>>;

  Engine(AlgoContext* ctx, Genotyper* algo);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;

  // The given records of [begin, end): fills the SNP, indel and no-call maps
  // and narrows [begin, end) to the span of the records considered (PASS or
  // "." only). False when no map has an entry.
  bool loadGivenAlleles(uint32_t& begin, uint32_t& end);
  // Makes room for the pileup of n positions and clears it.
  void prepareBuffers(uint32_t n);

  // The SNP pileup of single reads, and of overlapping mate pairs (diploid;
  // the list holds the mates of each pair one after the other).
  void pileupReads(const std::list<Read*>& reads, uint32_t begin, uint32_t end);
  void pileupMatePairs(const std::list<Read*>& pairs, uint32_t begin, uint32_t end);
  // Genotypes position x (reference base A, C, G or T) and writes its record.
  void callSnpSite(uint32_t x, uint32_t begin, const std::list<Read*>& reads);

  // Collects the indel candidates of the step's reads into the indel map,
  // under the profiling counter "calc_indel".
  void findIndelCandidates(const std::list<Read*>& reads, uint32_t begin, uint32_t end);
  // Scores the indel map's alleles at x against the reads containing x and
  // writes the site's record.
  void callIndelSite(uint32_t x, uint32_t begin, const std::list<Read*>& reads);

  // Quantises a sample's values: each v - m becomes a whole number of 0.1
  // log10 units (phred integers / -10), m the largest value (or 0).
  static void quantise(std::vector<double>& values, bool subtractMax);

  // What the last step left, for tests.
  const SiteMap& indelSites() const { return indelSites_; }
  const SiteMap& givenSnps() const { return givenSnps_; }
  const SiteMap& givenNoCalls() const { return givenNoCalls_; }
  uint32_t baseCount(uint32_t x) const { return counts_[2 * (x - pileupBegin_)]; }
  uint32_t deletionCount(uint32_t x) const { return counts_[2 * (x - pileupBegin_) + 1]; }
  // The genotype sums of sample column s at x (rowLength values).
  const double* sums(size_t s, uint32_t x) const {
    return sums_.data() + (s * capacity_ + (x - pileupBegin_)) * static_cast<size_t>(rowLength_);
  }

 private:
  // The output column of a read's sample, or -1.
  int columnOf(const Read& read) const;
  double* sumsAt(size_t s, uint32_t x) {
    return sums_.data() + (s * capacity_ + (x - pileupBegin_)) * static_cast<size_t>(rowLength_);
  }
  void addRow(double* sums, const double* row);
  // One read base at x (code 0..3 or 4, quality already capped by the
  // mapping quality): counted in the depth, its single row added when it is
  // A, C, G or T of at least the minimum quality.
  void addBaseLikelihoods(int column, uint32_t x, int base, int quality);
  void addDeletion(uint32_t s, uint32_t e);
  // Walks a read's fragment-clipped alignment over [begin, end): deletions
  // counted (countDeletions), onBase(x, code, quality) for every base over
  // a reference base other than N.
  template <typename OnBase>
  void walkBases(const Read& read, uint32_t begin, uint32_t end, bool countDeletions, OnBase&& onBase);
  bool refIsN(uint32_t x) const {
    char c = refBases_[x - refBegin_];
    return c == 'N' || c == 'n';
  }
  // Writes a record at x with no sample likelihoods and a missing QUAL.
  void writeEmptySite(uint32_t x, const Allele& ref, const std::list<Read*>& reads);
  // Fills the genotype likelihoods of every sample over the indel site's
  // alleles from the likelihood matrix; false when no sample has values.
  bool indelGenotypes(size_t haplotypes);

  const Genotyper::Lookup& lookup_;
  const PairHMM& pairHmm_;
  const int rowLength_;

  // Pileup of [pileupBegin_, pileupBegin_ + capacity_): per sample column
  // capacity_ rows of rowLength_ sums, and two counters per position (reads
  // with a base there, reads with a deletion over it).
  uint32_t capacity_ = 0;
  uint32_t pileupBegin_ = 0;
  std::vector<double> sums_;
  std::vector<uint32_t> counts_;
  // Scratch of the mate-pair pileup, per position of the step.
  std::vector<uint32_t> pairMark_;
  std::vector<uint8_t> pairBase_, pairQual_;
  uint32_t pairStamp_ = 0;

  // Indel collection scratch, per position of the step: the current
  // sample's coverage and event starts, all samples' insertion and deletion
  // events; and per anchor position the candidates with their read counts.
  std::vector<uint32_t> coverage_, starts_, insEvents_, delEvents_;
  struct Candidate {
    Allele ref;  // deleted reference bases, or empty
    Allele alt;  // inserted read bases, or empty
    // By REF bytes, then ALT bytes; a prefix before the longer text.
    bool operator<(const Candidate& other) const;
  };
  std::map<uint32_t, std::map<Candidate, int>> candidates_;

  SiteMap indelSites_, givenSnps_, givenNoCalls_;
  std::vector<Allele> alts_;
  std::vector<GenotypeLikelihoods> genotypes_;
  // The room of genotypes_ (and the sites' PL values) in the run's memory;
  // fitSite throws the refusal of a site at x of alts alternate alleles whose
  // genotypes it cannot hold.
  GenotypeRoom genotypeRoom_;
  void fitSite(uint32_t x, size_t alts);
  GenotypeIndex fourBases_;
  // SNP site scratch: per sample the value its likelihoods are relative to
  // (NaN: no data), the best genotype's copies, the site alleles' codes.
  std::vector<double> firstValues_;
  std::vector<int> bestCopies_;
  std::vector<int> codes_;

  // The step's reference window and reads.
  std::vector<char> window_;
  std::vector<Read*> fetched_;
  std::list<Read*> reads_, singles_, pairs_;
  std::vector<const VCFCache::Event*> givenEvents_;
  std::vector<char> givenText_;  // upper-cased copies of given SNP bases

  // Indel site scratch: haplotype bytes, their offsets, lengths and length
  // changes, the clips of the scored reads and their likelihood rows.
  std::vector<char> hapBytes_;
  struct Haplotype {
    size_t offset;
    int32_t length;
    int32_t change;
  };
  std::vector<Haplotype> haplotypes_;
  std::vector<size_t> hapOrder_;
  std::vector<ReadClip> clips_;
  std::vector<double> matrix_;
  std::vector<PairHMMRead> hmmReads_;
  std::vector<PairHMMHaplotype> hmmHaps_;
};

#endif
