#ifndef DRIVER_ALGO_ASSEMBLER_ASSEMBLYGRAPHCLEANING_H
#define DRIVER_ALGO_ASSEMBLER_ASSEMBLYGRAPHCLEANING_H

// The graph steps between a threaded k-mer graph and the sequence graph
// haplotypes are read from: pruning weak chains, keeping only what lies on
// a reference source-to-sink path, the conversion to a sequence graph and
// its cleaning and simplification. Each works in place on a graph owned by
// the caller's assembly task; the searches use explicit stacks.

#include <memory>
#include <string>

#include "algo/assembler/Graph.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

namespace GRAPH {

// Where the assembler's graph dumps go (dumpGraph).
struct GraphDumpSettings {
  bool dumpGraphs = false;  // files, and the INFO messages
  int debugFlags = 0;       // 4: standard error
  int pruneFactor = 0;      // edges at or below it are drawn dotted
};

// Removes every chain (a run of edges through vertices with one edge each
// way) none of whose edges is a reference edge or has a pruning
// multiplicity of at least pruneFactor, then every vertex left without
// edges except the reference source. Nothing for pruneFactor < 1.
//
//   ref  A => B => C      a branch B -> x -> y seen by one read is removed
//             \-> x -> y  at prune factor 2, x and y with it
void pruneLowWeightChains(int pruneFactor, SeqKmerGraph& graph);

// Keeps exactly the vertices on some path from the reference source to the
// reference sink. Throws std::runtime_error "must have ref source and sink"
// when either end is missing.
void removePathsNotConnectedToRef(SeqKmerGraph& graph);
void removePathsNotConnectedToRef(SeqGraph& graph);

// A sequence graph with one vertex per k-mer vertex (its last base, or the
// whole k-mer for a vertex without in-edges) and the same edges; vertex ids
// from `vertexIdCounter`.
std::unique_ptr<SeqGraph> convertToSequenceGraph(const SeqKmerGraph& graph, int* vertexIdCounter);

// Zips and trims the sequence graph to the reference's component,
// simplifies it (twice when it has both reference ends, with
// removePathsNotConnectedToRef between) and gives a single left vertex an
// empty partner so source and sink differ. Returns 2 when the graph has a
// reference source and sink, else 1.
int cleanSequenceGraph(SeqGraph& graph, const GraphDumpSettings& dumps);

}  // namespace GRAPH

#endif  // DRIVER_ALGO_ASSEMBLER_ASSEMBLYGRAPHCLEANING_H
