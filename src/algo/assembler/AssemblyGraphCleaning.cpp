/*
 * Prunes weak chains from a k-mer graph, converts it to a sequence graph and reduces that to what
 * lies between the reference ends. The trimming is one template for both graph types: vertices are
 * numbered, marked by searches from the two ends, and removed when a mark is missing. The sequence
 * graph cleaning uses the same numbering and marking for a looser cut before the strict one.
 */
#include "algo/assembler/AssemblyGraphCleaning.h"

#include <climits>
#include <stdexcept>
#include <vector>

#include "algo/assembler/GraphSimplify.h"
#include "algo/assembler/GraphText.h"

namespace GRAPH {

namespace {

constexpr int kChainKept = 4;

// Numbers the vertices 0, 1, ... in their index slots; returns them.
template <class G>
std::vector<Vertex> numberVertices(G& graph) {
  std::vector<Vertex> vertices = graph.vertices();
  for (size_t i = 0; i < vertices.size(); ++i) graph.setVertexIndex(vertices[i], i);
  return vertices;
}

// Marks (mark[index] |= bit) every vertex reachable from `from` along
// out-edges (forward) and/or in-edges (backward).
template <class G>
void markReachable(const G& graph, Vertex from, bool forward, bool backward, uint8_t bit, std::vector<uint8_t>& mark) {
  std::vector<Vertex> stack;
  stack.reserve(std::max<size_t>(graph.numVertices() / 2, 1));
  mark[graph.vertexIndex(from)] |= bit;
  stack.push_back(from);
  while (!stack.empty()) {
    const Vertex v = stack.back();
    stack.pop_back();
    auto visit = [&](Vertex w) {
      uint8_t& m = mark[graph.vertexIndex(w)];
      // Vertices are marked when pushed, so each enters the stack at most once per search and
      // cycles come to an end.
      if (m & bit) return;
      m |= bit;
      stack.push_back(w);
    };
    if (forward)
      for (size_t j = 0; j < graph.outDegree(v); ++j) visit(graph.outEdge(v, j).target);
    if (backward)
      for (size_t j = 0; j < graph.inDegree(v); ++j) visit(graph.inEdge(v, j).source);
  }
}

// Bit 1 means reachable from the source, bit 2 that the sink can be reached; only mark 3 puts a
// vertex on a path between them. A side branch that leaves the reference and ends has mark 1 and
// is removed.
template <class G>
void removeOffReferencePaths(G& graph) {
  const Vertex source = graph.getReferenceSourceVertex();
  const Vertex sink = graph.getReferenceSinkVertex();
  if (source == NULL_Vertex || sink == NULL_Vertex) throw std::runtime_error("must have ref source and sink");
  const std::vector<Vertex> vertices = numberVertices(graph);
  std::vector<uint8_t> mark(vertices.size(), 0);
  markReachable(graph, source, true, false, 1, mark);
  markReachable(graph, sink, false, true, 2, mark);
  for (size_t i = 0; i < vertices.size(); ++i)
    if (mark[i] != 3) graph.removeVertex(vertices[i]);
}

}  // namespace

// Chains are judged before anything is removed, because their ends are found from vertex degrees,
// which change with each removed edge. One strong edge keeps its whole chain: at prune factor 2,
// multiplicities 1, 3, 1 all stay, while 1, 1 goes.
void pruneLowWeightChains(int pruneFactor, SeqKmerGraph& graph) {
  if (pruneFactor < 1) return;
  const std::vector<Edge> edges = graph.edges();
  for (const Edge& e : edges) graph.setEdgeColor(e, 0);
  const Vertex cachedSource = graph.refSource();
  auto isSource = [&](Vertex v) { return cachedSource != NULL_Vertex ? v == cachedSource : graph.isReferenceSource(v); };
  std::vector<Edge> chain;
  for (Vertex v : graph.vertices()) {
    const size_t in = graph.inDegree(v);
    const size_t out = graph.outDegree(v);
    if (!(in >= 2 || out >= 2 || isSource(v) || (in == 0 && out == 1))) continue;
    for (size_t j = 0; j < out; ++j) {
      chain.clear();
      bool strong = false;
      Edge e = graph.outEdge(v, j);
      // A chain cannot run longer than the edge count; the bound only
      // guards against a cycle of pass-through vertices.
      for (size_t step = 0; step <= edges.size(); ++step) {
        chain.push_back(e);
        const MultiSampleEdge& data = graph[e];
        strong |= data.isRef || pruningMultiplicity(data) >= pruneFactor;
        const Vertex w = e.target;
        // A walk stops at a dead end, fork, join or the reference source. Chains beyond a fork or
        // join are judged on their own, so a strong edge does not keep a weak branch behind it.
        if (graph.outDegree(w) != 1 || graph.inDegree(w) > 1 || isSource(w)) break;
        e = graph.outEdge(w, 0);
      }
      if (strong)
        for (const Edge& c : chain) graph.setEdgeColor(c, kChainKept);
    }
  }
  for (const Edge& e : edges)
    if (graph.edgeColor(e) != kChainKept) graph.removeEdge(e);
  // Has to follow the edge removal, since only then are the vertices of pruned chains without
  // edges.
  for (Vertex v : graph.vertices())
    if (graph.inDegree(v) == 0 && graph.outDegree(v) == 0 && !isSource(v)) graph.removeVertex(v);
}

void removePathsNotConnectedToRef(SeqKmerGraph& graph) { removeOffReferencePaths(graph); }
void removePathsNotConnectedToRef(SeqGraph& graph) { removeOffReferencePaths(graph); }

// Neighbouring k-mers overlap by all but one base, so a vertex with a predecessor adds just its
// last base: ACG, CGT, GTA become ACG, T, A, which spell ACGTA.
std::unique_ptr<SeqGraph> convertToSequenceGraph(const SeqKmerGraph& graph, int* vertexIdCounter) {
  auto seq = std::make_unique<SeqGraph>(graph.kmerSize(), vertexIdCounter);
  std::vector<Vertex> mapped(graph.vertexSlots(), NULL_Vertex);
  for (Vertex v : graph.vertices()) {
    const MultiSampleKmerVertex& k = graph[v];
    SeqStringVertex data(graph.inDegree(v) > 0 ? std::string(1, k.kmer->bases[k.kmer->length - 1])
                                               : std::string(k.kmer->bases, k.kmer->length),
                         seq->takeVertexId());
    data.mark = k.mark;
    mapped[graph.vertexSlot(v)] = seq->addVertex(std::move(data));
  }
  for (const Edge& e : graph.edges())
    seq->addEdge(mapped[graph.vertexSlot(e.source)], mapped[graph.vertexSlot(e.target)], graph[e].multiplicity,
                 graph[e].isRef);
  return seq;
}

int cleanSequenceGraph(SeqGraph& graph, const GraphDumpSettings& dumps) {
  const std::string prefix = "sequenceGraph." + std::to_string(graph.kmerSize()) + ".";
  auto dump = [&](const char* name) {
    if (dumps.dumpGraphs || (dumps.debugFlags & 4))
      dumpGraph(graph, prefix + name, dumps.dumpGraphs, dumps.debugFlags, dumps.pruneFactor);
  };
  const bool debug = (dumps.debugFlags & 4) != 0;
  dump("1.dot");
  zipLinearChains(graph);
  dump("2.zipped.dot");
  removeSingletonOrphanVertices(graph);
  dump("3.removeSingletonOrphanVertices.dot");

  const Vertex source = graph.getReferenceSourceVertex();
  const std::vector<Vertex> vertices = numberVertices(graph);
  std::vector<uint8_t> mark(vertices.size(), 0);
  // Following edges both ways keeps whatever is joined to the reference source, dead ends
  // included. Without a source no mark is set and every vertex is removed, which leads to the
  // return of 1 below.
  if (source != NULL_Vertex) markReachable(graph, source, true, true, 1, mark);
  for (size_t i = 0; i < vertices.size(); ++i)
    if (mark[i] == 0) graph.removeVertex(vertices[i]);

  dump("3.pruned.dot");
  simplifyGraph(debug, graph, prefix + "1_", INT_MAX);
  dump("4.merged.dot");
  // This check has to come first, as removePathsNotConnectedToRef throws when either end is
  // missing.
  if (graph.getReferenceSourceVertex() == NULL_Vertex || graph.getReferenceSinkVertex() == NULL_Vertex) return 1;
  removePathsNotConnectedToRef(graph);
  simplifyGraph(debug, graph, prefix + "2_", INT_MAX);
  if (graph.numVertices() == 1) {
    const Vertex only = graph.vertices().front();
    // The new vertex has no bases, so the spelled sequence stays the same, and the reference edge
    // leading to it makes it the sink.
    const Vertex empty = graph.addVertex(SeqStringVertex(std::string(), graph.takeVertexId()));
    graph.addEdge(only, empty, 0, true);
  }
  dump("5.final.dot");
  return 2;
}

}  // namespace GRAPH
