#ifndef DRIVER_ALGO_VCALL_SITEGENOTYPER_H
#define DRIVER_ALGO_VCALL_SITEGENOTYPER_H

// SiteGenotyper: one candidate position of an assembled region becomes
// calling alleles, a read-by-allele likelihood table and per-sample genotype
// likelihoods.
//
//   1. calling alleles: the position's candidate pairs brought to one
//      reference span r (the longest), each allele extended by the reference
//      tail it lacks (kept in its flags); equal alleles merge, and each keeps
//      the group of haplotypes that carry it (group 0: the reference);
//   2. read-by-allele table: for each read overlapping the position, the best
//      likelihood over each allele's haplotypes (a "<NON_REF>" column, in
//      gVCF mode, gets the second best of the others);
//   3. pruning to the alleles with the best summed likelihoods;
//   4. genotype likelihoods of any ploidy, relative to the best genotype and
//      rounded to tenths.
//
// The state is reused from position to position (vectors keep their
// capacity). The allele texts it builds live in a buffer sized for a whole
// region (reserveText), so alleles handed on stay valid until the next
// region. One object per engine thread.

#include <cstdint>
#include <vector>

#include "algo/calling/VarMap.h"
#include "algo/genotype/AlleleCount.h"
#include "readdata/reads/ReadClip.h"

// A single breakend allele: '.' at its first or last base ("A.", ".TTA").
inline bool isBreakendAllele(const Allele& a) {
  return a.length >= 2 && !a.isSymbolic() && (a.bases[0] == '.' || a.bases[a.length - 1] == '.');
}

class SiteGenotyper {
 public:
  struct Input {
    uint32_t pos = 0;
    const std::vector<VarEntry>* entries = nullptr;
    bool given = false;           // given-alleles mode: only given alleles are called
    bool gvcf = false;            // add "<NON_REF>"
    const char* reference = nullptr;  // the reference at pos (at least the longest span)
    int haplotypeCount = 0;
  };

  // Makes room for n characters of allele text for the coming region; the
  // texts of the previous region are gone.
  void reserveText(size_t n);

  // Steps 1 and 3-4 of the caller: the calling alleles and their haplotype
  // groups. Returns the reference span r (0 when nothing is called: no
  // entry, or given mode without a given entry).
  int buildAlleles(const Input& in);

  // The read-by-allele table of the clips (one row each) from the
  // read-by-haplotype matrix, and the summed score of each column. A clip
  // not overlapping the span (with 2 bases of slack) gets NaN, one whose
  // matrix row is excluded (NaN) keeps that NaN.
  void fillTable(uint32_t pos, int r, const std::vector<ReadClip>& clips, const double* matrix, int haplotypeCount);

  // Keeps the maxAlt alternates of the best scores (ties: the first in list
  // order); nothing when maxAlt is 0 or not below the allele count. With
  // keepLast the last allele ("<NON_REF>") is always kept and not ranked.
  void prune(int maxAlt, bool keepLast);

  // One GenotypeLikelihoods per sample from the clips of that sample (clip z
  // belongs to sample clipSample[z]; -1 for none) whose reference column is a
  // number; ploidy 2 sums log10((10^a + 10^b) / 2), other ploidies
  // log10(sum count[a] 10^a / P) over the genotypes in VCF order.
  void genotypeLikelihoods(const std::vector<int>& clipSample, int ploidy, std::vector<GenotypeLikelihoods>& out) const;

  // NaN in the reference column of every clip that does not overlap [pos,
  // pos + r) (without slack): those reads take no part in the annotations.
  void maskForAnnotation(uint32_t pos, int r, const std::vector<ReadClip>& clips);

  // The shortest common form: drops the common reference tail t (the
  // smallest tail of the alleles of non-zero length, "<NON_REF>" aside; an
  // allele of length 0 counts too while keepEmpty). Returns the REF length
  // r - t.
  int trimCommonTail(int r, bool keepEmpty);

  // The haplotype of column c's group that the reads favouring column c
  // support most: the reads whose other columns all stay below their cell of
  // c minus 0.2 add their read-by-haplotype likelihoods (matrix,
  // haplotypeCount cells per clip) to each haplotype of the group; the
  // largest sum wins, the first on ties; -1 for an empty group.
  int bestHaplotypeForAllele(size_t column, const double* matrix, int haplotypeCount) const;

  std::vector<Allele>& alleles() { return alleles_; }
  const std::vector<Allele>& alleles() const { return alleles_; }
  // Group of column c: the haplotypes carrying the reference (c = 0) or
  // allele c - 1.
  const std::vector<std::vector<int>>& groups() const { return groups_; }
  // Row-major, columns() values per clip.
  const std::vector<double>& table() const { return table_; }
  size_t columns() const { return columns_; }
  const std::vector<double>& scores() const { return scores_; }
  bool allSubstitutions() const { return allSubstitutions_; }

 private:
  const char* storeText(const char* first, const char* rest, int restLength, const char* tail, int tailLength);

  std::vector<Allele> alleles_;
  std::vector<std::vector<int>> groups_;
  std::vector<double> table_;
  size_t columns_ = 0;
  size_t rows_ = 0;
  std::vector<double> scores_;
  std::vector<char> marks_;
  std::vector<char> text_;
  size_t textUsed_ = 0;
  bool allSubstitutions_ = true;
  bool gvcf_ = false;
};

#endif  // DRIVER_ALGO_VCALL_SITEGENOTYPER_H
