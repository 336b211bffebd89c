#ifndef DRIVER_ALGO_SV_SVCANDIDATES_H
#define DRIVER_ALGO_SV_SVCANDIDATES_H

// Deletion, duplication and inversion calls from neighbouring breakpoints,
// and the state one detector run shares between its stages.
//
// A deletion joins an R-side breakpoint (reads clipped on their right) to an
// L-side one further on whose texts continue each other; a duplication is
// the same join with the L side first:
//
//   reference  ====D-------G====       deletion: ref(R) ends at D, ref(L)
//   tumour     ====D|G====                        starts at G
//
// An inversion has two junctions, each an L and an R breakpoint a few bases
// apart (or one of them alone), whose clipped texts are the reverse
// complements of the other junction's anchored texts.
//
// Each call that takes its breakpoints retires them, so a breakpoint joins
// at most one event; poorly mapped joins become realignment candidates
// instead of records. Records go to the run's unsorted output through
// SvOutput, which fails the run on any write error.

#include <cstdio>
#include <string>
#include <vector>

#include "algo/sv/BreakpointTable.h"
#include "algo/sv/CoverageFiles.h"
#include "algo/sv/RealignCandidate.h"
#include "algo/sv/SequenceWordPool.h"
#include "algo/sv/SvTextMatch.h"

class FAHandle;

namespace sv {

// The unsorted output of a run. Every write is checked; errors throw
// std::runtime_error "NAME: Failed to write to file PATH: REASON".
class SvOutput {
 public:
  // Opens path for writing; throws "Failed to open file PATH: REASON".
  SvOutput(const std::string& name, const std::string& path);
  // Borrows an open stream (closed by its owner).
  SvOutput(const std::string& name, const std::string& path, FILE* borrowed);
  ~SvOutput();
  SvOutput(const SvOutput&) = delete;
  SvOutput& operator=(const SvOutput&) = delete;

  void write(const std::string& text);
  // Throws "Failed to close file PATH: REASON".
  void close();
  const std::string& path() const { return path_; }

 private:
  std::string name_, path_;
  FILE* file_ = nullptr;
  bool owned_ = true;
};

// The structures one detector run builds and hands from stage to stage.
struct SvDetection {
  BreakpointTable table;
  std::vector<PMUGroup> groups;
  SequenceWordPool words;
  std::vector<SplitText> junctions;  // joined texts of the events taken
  std::vector<RealignCandidate> invSingle, invPair, delDupSingle, delDupPair;  // "IS", "ID", "DS", "DD"
  std::vector<CoverageCache> coverage;  // one per prefix
  std::vector<std::string> coveragePrefixes;
  SvOutput* output = nullptr;
  // Borrowed; the REF base of every symbolic record is read from it.
  FAHandle* reference = nullptr;
  bool twoSample = false;
  int svCounter = 0;
  int insCounter = 0;
  int minSvSize = 150;
  int maxSvSize = 2147483647;
};

// Writes one imprecise symbolic record (type text `type`) between the 1-based
// positions a and b (either order); REF is the reference base at the lower
// one, `base` only when the run has no reference.
void WriteImpreciseRecord(SvDetection& run, const char* type, const std::string& contig, int a, int b, char base);

// Joins R and L (in that order of sides) when L's text agrees with R's at
// one of the offsets 0, -1, ..., -10 past R's junction. A join retires both;
// it is written as a deletion (R before L) or duplication when its span lies
// in [minSvSize, maxSvSize], or queued for realignment ("DS"/"DD") when
// `realign` is set and either side maps poorly. True when the pair joined.
bool ResolveDelDupPair(SvDetection& run, PointMtStruct& r, PointMtStruct& l, const std::string& contig,
                       const std::string& mateContig, bool realign);

// The three shapes of an inversion: two junctions of two breakpoints each
// (i, i + 1 and j, j + 1), or breakpoint i alone with j, j + 1 (single
// first), or i, i + 1 with breakpoint j alone (single second).
enum class InversionShape { kPairs, kSingleFirst, kSingleSecond };

// Tests the two junctions for an inversion whose junction gaps lie within
// [-maxGap, maxGap]; when taken, its breakpoints are retired and it is
// written (type text `svtype`) or queued ("IS"/"ID"). True when taken.
bool ResolveInversion(SvDetection& run, std::vector<PointMtStruct>& records, size_t i, size_t j,
                      const std::string& contig, const char* svtype, InversionShape shape, int maxGap);

}  // namespace sv

#endif
