#ifndef DRIVER_ALGO_ONCO_SVMERGE_H
#define DRIVER_ALGO_ONCO_SVMERGE_H

// The final output of "Ondrisk": the small-variant VCF and the
// structural-variant VCF joined into one indexed VCF by position.
//
// - Header: the small-variant header (its samples) with what the
//   structural-variant header adds (meta lines, INFO/FORMAT/ALT/FILTER
//   definitions); the structural-variant samples are dropped.
// - Structural variants: only those whose FILTER is "." or "PASS" are kept;
//   they are held in memory and sorted by contig (reference order) and
//   start, records of one contig and start keeping their file order.
// - Small variants are streamed, in their file's order, and dropped when
//   they overlap the mask window of the structural variant written just
//   before or of the one to be written next (after the last structural
//   variant: of the last two written). Masking is off with a mask extension
//   of 0.
// - At one contig and start the structural variant goes first.
// - Record lines are copied verbatim, whatever their length.
//
// Mask window of a structural variant at [start, end) (end is INFO END when
// present, else start + length of REF), with extension E:
//   IMPRECISE;CIPOS=-30,30;CIEND=-20,40;END=2000   at POS 1001, E = 100
//   begin = 1000 - 30 - 100 = 870, end = 2000 + 40 + 100 = 2140
// The begin never goes below 0. A small variant at [s, e) overlaps a window
// [b, w) of its contig when b < e and s < w: touching an end is no overlap.
//
// - Header lines that the merges of a sharded job keep for the solver
//   (MergeParts.h: the shards and records they join) are left out: the
//   output's header is a whole run's.
//
// Errors are std::runtime_error texts beginning with the algorithm name: an
// input that cannot be opened or read, a record that does not parse, a
// record whose CHROM is not a reference contig (naming it and the file),
// small variants out of order. A small-variant VCF that the run did not
// write (the solver's --pre_output) is checked further as it is read, and
// refused naming the file and the line: a line cut off at the end, a record
// a VCF reader would refuse or with an INFO or FORMAT key the header does
// not define, a record given twice, fewer or more records than its header
// counts.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/reference/Contig.h"

namespace ondrisk {

struct MaskWindow {
  int32_t contig = -1;
  int64_t begin = 0;
  int64_t end = 0;
};

// The mask window of a structural variant of [start, end) with INFO text
// info and extension ext (contig left at -1).
MaskWindow svMaskWindow(const char* info, uint32_t start, uint32_t end, int32_t ext);

// Writes output (BGZF and .tbi for a ".gz" name, else plain text and .idx)
// from the two VCFs (BGZF or plain). contigs: the reference's, in its order.
// smallLabel: how refusals name a small-variant VCF to check ("--pre_output
// file"); null for one the run wrote.
void writeMergedOutput(const std::string& name, const std::string& smallPath, const std::string& svPath,
                       const std::string& outputPath, const std::vector<Contig>& contigs, int32_t maskExt,
                       const char* smallLabel = nullptr);

// Removes path, then its index files: ".bai" for ".bam"; ".crai" and ".bai"
// for ".cram"; ".idx" for ".vcf" and ".gvcf"; ".tbi" for ".gz". Every name
// is tried, so that no index outlives its file: -1 when a removal failed (a
// missing file included), else 0. Each is forgotten as a temporary of the
// run (OutputFiles).
int removeWithIndexes(const std::string& path);

}  // namespace ondrisk

#endif  // DRIVER_ALGO_ONCO_SVMERGE_H
