#ifndef DRIVER_ALGO_CNV_SEGMENTMERGING_H
#define DRIVER_ALGO_CNV_SEGMENTMERGING_H

// Joining the two segmentations of a tumour (the copy-ratio segments of a
// "CNV" run over the capture targets, the SNP segments over the
// heterozygous sites) into one list of JointSegment for the models.
//
// mergeSnpAndCnvSegments cuts each contig at the union of both sets of
// boundaries, absorbs the slivers that a SNP segment's ends leave inside a
// copy-ratio segment, drops pieces without targets or sites, and then moves
// every site-less piece that is not a whole copy-ratio segment (a spurious
// middle) into a neighbour. mergeSmallSegments then moves every segment with
// fewer targets than a minimum width into a neighbour.
//
// Which neighbour: AllelicFraction::neighbourScores (allele fractions, else
// copy ratios, else the gaps); a tie is settled by the AllelicFraction's
// mergeRandom, one step per tie.
//
// With cnvDebugLevel set, the lists are printed to standard error.
//
// Thread-safety: none; the AllelicFraction is used by one thread.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/cnv/Segments.h"

class AllelicFraction;

// One boundary of either segmentation.
struct SegmentBreakpoint {
  std::string contig;
  uint32_t position = 0;
  int32_t kind = 0;                   // 0 copy-ratio, 1 SNP
  bool isStart = false;               // a segment starts here
  const Segment* segment = nullptr;   // the segment that starts here; null for an end
  int32_t order = 0;                  // index of the boundary's segment in its segmentation
};

// Contig (byte order), position; equal ones by kind (copy-ratio first), then
// starts before ends, then segment order, so the walk never depends on the
// sort.
bool breakpointLess(const SegmentBreakpoint& a, const SegmentBreakpoint& b);

// The union of copyRatio's segments and af's SNP segments (af.snpSegmentation).
// The records keep the bounds of the cut; JointSegment::fitToData narrows
// them to the data they hold.
std::vector<JointSegment> mergeSnpAndCnvSegments(const Segments& copyRatio, AllelicFraction& af);

// Moves each record with fewer than minWidth targets into a neighbour on its
// contig (the first of a contig to the right, the last to the left); a
// contig's only record stays.
std::vector<JointSegment> mergeSmallSegments(AllelicFraction& af, std::vector<JointSegment> segments,
                                             int32_t minWidth);

// Replaces segments[middle] by merging it into segments[middle - 1] (when
// left) or segments[middle + 1]; the middle is removed.
void mergeIntoNeighbour(std::vector<JointSegment>& segments, size_t middle, bool left);

// "%u: %s %u -> %u\n" per record (index from 1), after the heading.
void printSegmentList(const char* heading, const std::vector<JointSegment>& segments);

#endif
