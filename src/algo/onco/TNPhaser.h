#ifndef DRIVER_ALGO_ONCO_TNPHASER_H
#define DRIVER_ALGO_ONCO_TNPHASER_H

// Phasing of the calls of one Ondrisk region by the candidate haplotypes
// that carry their alleles (FORMAT PGT and PID).
//
// Each recorded call is described by the selected haplotypes that lie on
// the other side of its allele from the anchor, the first selected
// haplotype other than the reference (all of them carry it where the anchor
// does not, or the reverse). Calls flagged germline_risk and the others are
// grouped apart by equal descriptions; a germline-risk group then takes in
// the nested group of other calls nearest to it (fewest differing
// haplotypes, the earliest on ties). With haplotypes 0 (reference), 1, 2, 3
// all selected, the anchor is 1:
//
//   call A on 1, 2   other side {3}   anchor carries it  -> PGT 0|1, PID of A
//   call B on 3      other side {3}   anchor does not    -> PGT 1|0
//
// Built as the caller's tables expect, including their quirks: a record
// reached from several groups keeps the last group's PID and PGT, and the
// phased span adds up over every phase() call (both samples).
//
// Thread-safety: one phaser per region on one thread. records and selected
// are borrowed and must outlive the phaser.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/vcf/VCFRecord.h"

namespace novo {

class TNPhaser {
 public:
  virtual ~TNPhaser() = default;
  // One recorded call, its record already appended: its ALT alleles (length
  // 0: none), per allele (REF first) the haplotypes carrying it, and whether
  // it is filtered germline_risk.
  virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& hapLists,
                   bool germlineRisk) = 0;
  // Writes PGT and PID of the sample into the records of the groups of two
  // or more calls.
  virtual void phase(const std::string& sample) = 0;
};

class BuggyTNPhaser final : public TNPhaser {
 public:
  // hapCount haplotypes, 0 the reference; selected: per haplotype, non-zero
  // for the ones kept for calling.
  BuggyTNPhaser(int32_t hapCount, std::vector<VCFRecord>& records, const std::vector<int>& selected);

  void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& hapLists,
           bool germlineRisk) override;
  void phase(const std::string& sample) override;

  // The summed span of the groups written, over every phase() call.
  int32_t phaseSpan() const { return phaseSpan_; }

 private:
  int32_t hapCount_;
  std::vector<VCFRecord>& records_;
  const std::vector<int>& selected_;
  int32_t phaseSpan_ = 0;
  std::vector<std::vector<bool>> siteMasks_;
  std::vector<int32_t> siteIds_;  // 1-based record number, negated when the anchor lacks the allele
  std::vector<bool> siteGermlineRisk_;
};

}  // namespace novo

#endif  // DRIVER_ALGO_ONCO_TNPHASER_H
