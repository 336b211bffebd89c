#ifndef DRIVER_ALGO_ANNOTATOR_PHASER_H
#define DRIVER_ALGO_ANNOTATOR_PHASER_H

// Read-backed phasing of the heterozygous sites of one active region.
//
// A caller that knows which of the region's haplotypes carry each site's ALT
// buffers the region's records, hands every emitted site to a Phaser right
// after its record was appended, and once the region is done asks it to
// phase a sample: the Phaser writes FORMAT PID (the group's ID) and PGT
// ("0|1" or "1|0") into the buffered records of the sites it could join.
//
// BuggyPhaser describes each site by the set of haplotypes that differ from
// the first non-reference haplotype f in carrying its ALT (the reference
// haplotype left out). Two sites with equal sets lie on the same haplotypes
// (same orientation when f carries both or neither ALT, opposite otherwise);
// a site whose ALT every non-reference haplotype carries (the empty set)
// joins any group. With haplotypes 0 (reference), 1, 2, 3:
//
//   site A on 1, 2   set {3}  f carries it   -> PGT 0|1, PID of A
//   site B on 1, 2   set {3}  f carries it   -> PGT 0|1
//   site C on 3      set {3}  f does not     -> PGT 1|0
//
// Sites with more than one real ALT ("<NON_REF>" aside) are never phased.
// When a pair would join an earlier site still without a group to a later
// one already in a group, the whole sample is left unphased (the rule that
// gives the class its name: such a set of sites could have been phased).
//
// Thread-safety: one Phaser per region task on one thread. The records
// vector is borrowed and must outlive the Phaser.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/vcf/VCFRecord.h"

class Phaser {
 public:
  virtual ~Phaser() = default;
  // One emitted variant site: its ALT alleles (length 0: dropped) and, per
  // allele (REF first), the indices of the haplotypes that carry it.
  virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& hapLists) = 0;
  // Writes PGT and PID of the sample into the records of the added sites.
  virtual void phase(const std::string& sample) = 0;
};

// Writes one phasing group into records: ids are 1-based record numbers,
// negated for a site on the other side of the group's haplotypes. Every
// record gets the sample's PID "POS_REF_ALT" of the first id's record (POS
// 1-based, its first ALT) and PGT "0|1" where its id has the first id's
// sign, "1|0" otherwise, in place of values an earlier group wrote. Returns
// the span, the last record's start minus the first's.
int32_t writePhaseGroup(std::vector<VCFRecord>& records, const std::string& sample, const std::vector<int32_t>& ids);

class BuggyPhaser final : public Phaser {
 public:
  // refHap: the reference haplotype's index, -1 when none.
  BuggyPhaser(int32_t hapCount, int32_t refHap, std::vector<VCFRecord>& records);

  void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& hapLists) override;
  void phase(const std::string& sample) override;

  // The summed span (last start - first start) of the groups written.
  int32_t phaseSpan() const { return phaseSpan_; }

 private:
  int32_t hapCount_;
  int32_t refHap_;
  std::vector<VCFRecord>& records_;
  int32_t phaseSpan_ = 0;
  std::vector<bool> scratch_;
  std::vector<std::vector<bool>> partitions_;
  std::vector<int32_t> siteRefs_;  // 1-based record number, negated when f lacks the ALT
};

#endif  // DRIVER_ALGO_ANNOTATOR_PHASER_H
