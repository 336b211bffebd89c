#ifndef DRIVER_TESTS_ALGO_ASSEMBLER_GRAPHTESTUTIL_H
#define DRIVER_TESTS_ALGO_ASSEMBLER_GRAPHTESTUTIL_H

// Small sequence graphs built in tests, and a one-line text of a graph that
// tests compare against hand-computed expectations:
//
//   "0=TT 3=GG* 4=ACG | 0>4:1 4>3:14r"
//
// vertices in vertex order as id=sequence ('*' when onRefEdge), then edges
// in edge order as sourceId>targetId:multiplicity ('r' for a reference
// edge).

#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/Graph.h"

namespace graphtest {

struct TestGraph {
  int counter = 0;
  std::unique_ptr<GRAPH::SeqGraph> graph;
  std::vector<GRAPH::Vertex> v;  // in creation order

  explicit TestGraph(int kmerSize = 3) : graph(new GRAPH::SeqGraph(kmerSize, &counter)) {}

  // A vertex with the next id.
  GRAPH::Vertex add(const std::string& sequence) {
    const int id = graph->takeVertexId();
    v.push_back(graph->addVertex(GRAPH::SeqStringVertex(sequence, id)));
    return v.back();
  }
  // An edge between the a-th and b-th vertices made by add().
  void edge(std::size_t a, std::size_t b, int multiplicity, bool isRef = false) {
    graph->addEdge(v.at(a), v.at(b), multiplicity, isRef);
  }
  GRAPH::SeqGraph& g() { return *graph; }
};

inline std::string describe(const GRAPH::SeqGraph& g) {
  std::string out;
  for (GRAPH::Vertex x : g.vertices()) {
    if (!out.empty()) out += ' ';
    out += std::to_string(g[x].id) + "=" + g[x].sequence + (g[x].onRefEdge ? "*" : "");
  }
  out += " |";
  for (const GRAPH::Edge& e : g.edges()) {
    out += ' ';
    out += std::to_string(g[e.source].id) + ">" + std::to_string(g[e.target].id) + ":" +
           std::to_string(g[e].multiplicity) + (g[e].isRef ? "r" : "");
  }
  return out;
}

}  // namespace graphtest

#endif
