#ifndef DRIVER_ALGO_ASSEMBLER_KMERPATHGRAPHBUILD_H
#define DRIVER_ALGO_ASSEMBLER_KMERPATHGRAPHBUILD_H

// Building k-mer path graphs: once from a read-threading k-mer graph, then
// size by size from the evidence the vertices carry, without threading the
// reads again.
//
// Growing from k to k + 1: every path is cut down to the (k+1)-mers at its
// ends, and at each former branching k-mer X an incoming path a and an
// outgoing path b are joined only where a read (or the reference) shows the
// k + 2 bases that link them: the base before X on a, X, the base after X
// on b. With k = 3:
//
//   a: ..GTACG      X = ACG      b: ACGTT..
//   joined when some sequence holds TACGT (flag 1 read, 2 reference)
//
// A junction with a single path on one side (not a reference end) is joined
// to every path on the other side when forced links are allowed.

#include <vector>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

namespace GRAPH {

// Fills the new, empty path graph `out` from the pruned k-mer graph: one
// vertex per k-mer vertex that branches or is a reference end (numbered in
// vertex order), one path per unbranched chain between them, each vertex's
// reference and read occurrences from the builder's sequences. Stops the
// process when the graph has no such vertex or lacks a reference end (a
// builder defect).
void convertKmerGraphToKmerPathGraph(const KMerFactory& factory, const SeqKmerGraph& graph, KmerPathGraph& out,
                                     const ReadSequenceKmerGraphBuilder& builder);

// Builds the graph of size source.k + 1 into `target` (reset first). The
// source's path texts move into the target: the source is only fit to be
// reset afterwards. Vertices left without paths are removed; with
// keepFragments their k + 1 bases are appended to `fragments`. verbose
// writes every stage to standard error.
void fixupKmerPathGraph(KmerPathGraph& source, KmerPathGraph& target, std::vector<HaplotypeInfo>& fragments,
                        bool keepFragments, bool verbose, bool allowForcedLinks);

}  // namespace GRAPH

#endif  // DRIVER_ALGO_ASSEMBLER_KMERPATHGRAPHBUILD_H
