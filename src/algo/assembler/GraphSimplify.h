#ifndef DRIVER_ALGO_ASSEMBLER_GRAPHSIMPLIFY_H
#define DRIVER_ALGO_ASSEMBLER_GRAPHSIMPLIFY_H

// Cleaning and compacting a sequence graph before haplotypes are read out
// of it. Every operation changes the graph in place and leaves it
// consistent; vertex handles the caller holds may die (vertices are replaced
// by merged ones), so the reference ends must be looked up again afterwards.
//
// Every vertex made here is appended to the vertex list with mark 0 and a
// fresh id from the graph's counter; which operations take ids, and when, is
// part of the contract (ids are never reused).

#include <functional>
#include <string>

#include "algo/assembler/Graph.h"

namespace GRAPH {

// Removes, in vertex order, every vertex without edges except the reference
// source: the cached one when set, otherwise a vertex for which
// isReferenceSource holds when it is examined (so an isolated vertex
// survives only as the graph's last vertex).
void removeSingletonOrphanVertices(SeqGraph& graph);

// Removes the non-reference edges hanging above the reference source
// (followed upstream through removed edges) and below the reference sink
// (followed downstream), then the orphans. Nothing when either end is
// missing.
void removeEdgesBeyondReferenceEnds(SeqGraph& graph);

// Merges every linear chain (vertices joined one-to-one, all with the
// start's onRefEdge) into one vertex spelling their concatenation. True when
// a chain was merged.
bool zipLinearChains(SeqGraph& graph);

// When every predecessor of v leads only to v and they share a suffix,
// gives each predecessor its own suffix vertex (and a prefix vertex for the
// rest). Always takes one id once the predecessors qualify. NULL_Vertex is
// the runtime error "v is NULL_Vertex". True when the graph changed.
bool splitCommonSuffix(SeqGraph& graph, Vertex v);

// When v's predecessors all spell the same sequence, lead only to v and
// have parents, replaces them and v by one vertex. A vertex that is its own
// predecessor (self-loop) is never merged. True when the graph changed.
bool mergeCommonSuffix(SeqGraph& graph, Vertex v);

// One round of diamond merging, tail merging, suffix splitting, suffix
// merging and zipping; each pass restarts from the first vertex after every
// change. With `debug`, the graph is printed to standard error after each
// pass under names made from `dumpPrefix` and `iteration`. True when any
// pass changed the graph.
bool simplifyIteration(SeqGraph& graph, int iteration, const std::string& dumpPrefix, bool debug);

// Zips, then repeats simplifyIteration until it reports no change, at most
// `maxIterations` times. From the seventh round on, a round that leaves the
// graph as the previous round left it (same ids in the same order, same
// edges) also ends it. A graph still changing after 101 rounds is the
// runtime error "Infinite loop detected in simplification routines for kmer
// graph <k>" (with `debug`, a warning first and the graph written to the
// file "<dumpPrefix>debugMeMark.dot").
void simplifyGraph(bool debug, SeqGraph& graph, const std::string& dumpPrefix, int maxIterations);

namespace detail {
// The repeat loop of simplifyGraph (everything after the first zip), with
// the round supplied by the caller so the loop's stopping rules can be
// exercised on their own.
using SimplifyRound = std::function<bool(SeqGraph& graph, int iteration)>;
void simplifyRounds(bool debug, SeqGraph& graph, const std::string& dumpPrefix, int maxIterations,
                    const SimplifyRound& round);
}  // namespace detail

}  // namespace GRAPH

#endif
