#ifndef DRIVER_TESTS_ALGO_ASSEMBLER_KMERGRAPHTESTUTIL_H
#define DRIVER_TESTS_ALGO_ASSEMBLER_KMERGRAPHTESTUTIL_H

// A one-line text of a k-mer graph for test expectations:
//
//   "ACG+ CGT+ GTA | ACG>CGT:3r/2 CGT>GTA:1/1"
//
// vertices in vertex order as their k-mer text ('+' when marked), then edges
// in edge order as source>target:multiplicity ('r' for a reference edge)
// '/' the pruning multiplicity.

#include <string>

#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

namespace kmertest {

inline std::string kmerText(const GRAPH::SeqKmerGraph& g, GRAPH::Vertex v) {
  return std::string(g[v].kmer->bases, g[v].kmer->length);
}

inline std::string describe(const GRAPH::SeqKmerGraph& g) {
  std::string out;
  for (GRAPH::Vertex v : g.vertices()) {
    if (!out.empty()) out += ' ';
    out += kmerText(g, v);
    if (g[v].mark) out += g[v].mark;
  }
  out += " |";
  for (const GRAPH::Edge& e : g.edges()) {
    out += ' ';
    out += kmerText(g, e.source) + ">" + kmerText(g, e.target) + ":" + std::to_string(g[e].multiplicity) +
           (g[e].isRef ? "r" : "") + "/" + std::to_string(GRAPH::pruningMultiplicity(g[e]));
  }
  return out;
}

}  // namespace kmertest

#endif  // DRIVER_TESTS_ALGO_ASSEMBLER_KMERGRAPHTESTUTIL_H
