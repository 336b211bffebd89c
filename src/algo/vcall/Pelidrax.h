#ifndef DRIVER_ALGO_VCALL_PELIDRAX_H
#define DRIVER_ALGO_VCALL_PELIDRAX_H

// Pelidrax: the second assembly-based germline caller ("--algo Pelidrax").
//
// It shares the Haplotyper's machinery end to end (activity scan, region
// queue, assembly tasks, region calling, the haplotype BAM and the merge
// mode) and differs in what its options offer and default to:
//
//   - breakends: var_type takes bnd (snp, indel, bnd, or all); with bnd the
//     header declares SVTYPE and BNDHAP and reads whose mate lies on another
//     contig stay in genotyping unless filter_chimeric_reads says otherwise;
//   - read trimming: adaptor overlaps (trim_adaptor) and soft clips
//     (trim_soft_clip) only on request, and short-tandem-repeat errors
//     (trim_str_errors 1: assembly reads, 2: calling reads too);
//   - the multi-k-mer assembler by default (assemble_mode 8), a base-quality
//     floor of its own for assembly (min_base_qual_asm, default 6), and a
//     trimmer that widens callable spans over deletions;
//   - phasing in every emit mode for diploid samples.
//
// Construction errors are std::invalid_argument texts that begin with the
// algorithm name ("Pelidrax: invalid ploidy 0"); the driver prints them and
// exits with status 1. Thread-safety as for the Haplotyper.

#include "algo/vcall/AssemblyMetrics.h"
#include "algo/vcall/Haplotyper.h"

// The four assembly histograms of a run, as the caller names them.
using AssemblyHistograms = AssemblyMetrics;

class Pelidrax final : public Haplotyper {
 public:
  // argv[0] is the algorithm's name; the rest are its options and outputs.
  Pelidrax(AlgoContext* ctx, int argc, char** argv);

  // The option defaults before any option is read.
  static Param defaults();

  // The option rows (its own, then those shared with the Haplotyper).
  static void addOptions(OptionTable* table);
};

#endif  // DRIVER_ALGO_VCALL_PELIDRAX_H
