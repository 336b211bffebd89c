#ifndef DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2LOCI_H
#define DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2LOCI_H

// TNhaplotyper2's locus stage, as plain functions over their arguments so
// that each can be checked on its own:
//
//   locus evidence   per read, the depth, alternate observations and their
//                    quality sum at every locus it covers (activity scan);
//   locus activity   the tumour LOD of a locus, the normal's veto, the
//                    germline resource and the panels of normals.
//
// Thread-safety: plain functions.

#include <cstdint>
#include <cstdio>
#include <functional>

class Read;

// The names live in their own namespace: other callers have evidence types
// of the same name.
namespace tnhaplotyper2 {

struct LocusEvidence {
  int depth = 0;       // reads covering the locus (aligned or deleted base)
  int altCount = 0;    // alternate observations
  int altQualSum = 0;  // their qualities
};

// Status bits of a scanned locus; a locus is active when the low byte is 0.
constexpr int kLocusLowTumorLod = 0x4;
constexpr int kLocusNoTumorCoverage = 0x8;
constexpr int kLocusNormalEvidence = 0x10;
constexpr int kLocusGermline = 0x20;
constexpr int kLocusInPon = 0x40;
constexpr int kLocusOutsideInterval = 0x80;
constexpr int kLocusDebugPrint = 0x100;
constexpr int kLocusDebugPileup = 0x200;

// Adds the evidence of one read (its tn::evidenceWindow) to the loci [from, to) (loci[i] is locus
// from + i); ref holds the reference bases of [from, to). Deletions and
// insertions count for the base before them (after a match) and deleted
// loci for themselves, with 10 x length + 20; a base next to a soft clip
// counts 30 where both it and the clip's neighbouring base exceed quality
// 6; other bases count their quality where they differ from the reference
// with quality above 6.
void addReadEvidence(const Read& read, uint32_t from, uint32_t to, const char* ref, LocusEvidence* loci);

// What the pileup trace shows of a read at locus L: the read base, its
// quality and 'R' where it matches ref (the reference base at L), 'N'
// otherwise and next to a soft clip or an indel; 'D', 16, 'N' for a deleted
// locus. False when the read shows nothing at L.
bool pileupEntry(const Read& read, uint32_t locus, char ref, char& base, int& quality, char& code);

// The tumour LOD of a locus: altQualSum / 10 + log10(alt!) + log10(ref!) -
// log10((depth + 1)!).
double tumorLocusLod(const LocusEvidence& e);

// The normal vetoes a locus where more than 30% of its reads show the
// alternate evidence and those sum to more than quality 100.
inline bool normalShowsEvidence(const LocusEvidence& e) {
  return e.altCount > 0.3 * e.depth && e.altQualSum > 100;
}

// The options and resources that decide whether a locus is active.
struct LocusActivityRules {
  double minInitTumorLod = 2.0;
  bool hasNormal = false;
  double maxGermlineAf = 0.01;
  bool callPonSites = false;
  // The first AF of a germline-resource record over the locus that is above
  // maxGermlineAf, NaN for none; null without a germline resource.
  std::function<double()> germlineAfAbove;
  // Whether a panel-of-normals record (of any allele) covers the locus;
  // null without a panel.
  std::function<bool()> inPon;
};

// The status bit that keeps a locus inactive, 0 for an active one; the
// checks run in this order and stop at the first that fails: inside the
// run's intervals; tumour coverage; tumour LOD at least minInitTumorLod;
// with a normal, its veto (normalShowsEvidence), without one the germline
// resource; the panels of normals unless callPonSites. With trace, each
// decision is written for the locus numbered shown (1-based).
int locusActivity(bool inInterval, const LocusEvidence& tumor, const LocusEvidence& normal,
                  const LocusActivityRules& rules, FILE* trace = nullptr, int shown = 0);

}  // namespace tnhaplotyper2

#endif  // DRIVER_ALGO_SOMATIC_TNHAPLOTYPER2LOCI_H
