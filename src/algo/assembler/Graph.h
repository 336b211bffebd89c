#ifndef DRIVER_ALGO_ASSEMBLER_GRAPH_H
#define DRIVER_ALGO_ASSEMBLER_GRAPH_H

// The generic directed graph under every assembly graph, and the sequence
// graph base that adds the k-mer size, the reference ends and the vertex-id
// counter.
//
// Storage is flat: vertex and edge records in chunks addressed by index
// (a handle is the index), each vertex with its in- and out-edge indices
// inline; no allocation per vertex or edge, and the chunks are reused by the
// next graph built on the same thread. The member functions are defined in
// Graph.cpp and instantiated for the vertex/edge combinations the assemblers
// use (listed at the end of this header); a new combination needs a line
// there.
//
// Orders: the vertex list and the edge list are in insertion order, and so
// are each vertex's out-edge and in-edge arrays; removals keep the order of
// what remains. Graph text and the simplification passes follow these
// orders, so results are deterministic.
//
// Parallel edges are never made by addEdge (it merges into an existing edge).
// A graph belongs to one task; nothing is locked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/GraphTypes.h"

namespace GRAPH {

template <class V, class E>
class DirectedGraph {
 public:
  DirectedGraph();
  virtual ~DirectedGraph();
  DirectedGraph(const DirectedGraph&) = delete;
  DirectedGraph& operator=(const DirectedGraph&) = delete;

  // Removes every in- and out-edge of v, then v itself; v's handle dies.
  // False (and nothing changes) for NULL_Vertex. A self-loop is removed once.
  virtual bool removeVertex(Vertex v);

  // Appends a vertex with the given payload to the vertex list.
  Vertex addVertex(V data = V());

  // The merging insertion: when source already has an out-edge to target,
  // that edge's multiplicity grows by `multiplicity` and it becomes a
  // reference edge when `isRef` is set (onRefEdge of the ends is left
  // alone); otherwise a new edge is appended and, for a reference edge, both
  // ends get onRefEdge. Returns the edge. (A k-mer graph edge made here
  // keeps one per-sample count; pass a full payload for another capacity.)
  Edge addEdge(Vertex source, Vertex target, int multiplicity, bool isRef);
  // The same with a full payload: merges multiplicity and isRef as above, or
  // appends a copy of `data`.
  Edge addEdge(Vertex source, Vertex target, const E& data);
  // Appends a new edge without looking for an existing one; a reference
  // edge sets onRefEdge on both ends.
  Edge appendEdge(Vertex source, Vertex target, E data);
  // The edge source -> target (linear scan of source's out-edges), or the
  // null edge.
  Edge findEdge(Vertex source, Vertex target) const;
  // Removes one edge from both ends' arrays and the edge list.
  void removeEdge(Edge e);

  V& operator[](Vertex v);
  const V& operator[](Vertex v) const;
  E& operator[](Edge e);
  const E& operator[](Edge e) const;

  std::size_t numVertices() const;
  std::size_t numEdges() const;
  bool containsVertex(Vertex v) const;
  // A number below vertexSlots() that no other vertex of the graph, live or
  // removed, has: the index of side arrays kept beside the graph.
  std::size_t vertexSlot(Vertex v) const;
  std::size_t vertexSlots() const;

  // Vertex and edge lists in order, copied so the caller may change the
  // graph while walking them (handles of removed items must then be
  // skipped by the caller).
  std::vector<Vertex> vertices() const;
  void vertices(std::vector<Vertex>& out) const;
  std::vector<Edge> edges() const;

  std::size_t outDegree(Vertex v) const;
  std::size_t inDegree(Vertex v) const;
  Edge outEdge(Vertex v, std::size_t i) const;  // i < outDegree(v)
  Edge inEdge(Vertex v, std::size_t i) const;   // i < inDegree(v)
  std::vector<Edge> outEdges(Vertex v) const;
  std::vector<Edge> inEdges(Vertex v) const;

  // Scratch slots for searches and passes that mark the graph: a colour per
  // vertex and per edge (0 white, 1 grey, 2 green, 3 red, 4 black; 0 for new
  // items) and a 64-bit index per vertex (0 for new vertices).
  int vertexColor(Vertex v) const;
  void setVertexColor(Vertex v, int color);
  int edgeColor(Edge e) const;
  void setEdgeColor(Edge e, int color);
  std::uint64_t vertexIndex(Vertex v) const;
  void setVertexIndex(Vertex v, std::uint64_t index);

  // True when a depth-first search along out-edges meets a back edge (a
  // self-loop counts). Uses and overwrites the vertex colours.
  bool hasCycle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A graph of sequence-like vertices: knows the k-mer size it was built for,
// optionally caches its reference source and sink, and draws vertex ids from
// a counter it shares with every graph of the same build.
template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
 public:
  // `vertexIdCounter` is borrowed and must outlive the graph (it may be null
  // for a graph whose vertices never take ids). A kmerSize below 1 is the
  // runtime error "kmerSize must >= 1".
  SeqBaseGraph(int kmerSize, int* vertexIdCounter);
  ~SeqBaseGraph() override;

  int kmerSize() const { return kmerSize_; }
  int* vertexIdCounter() const { return vertexIdCounter_; }
  // The counter's current value; the counter moves on by one.
  int takeVertexId();

  Vertex refSource() const { return refSource_; }
  Vertex refSink() const { return refSink_; }
  void setRefSource(Vertex v) { refSource_ = v; }
  void setRefSink(Vertex v) { refSink_ = v; }

  // v has no reference in-edge, and has a reference out-edge or is the only
  // vertex of the graph.
  bool isReferenceSource(Vertex v) const;
  // v has no reference out-edge, and has a reference in-edge or is the only
  // vertex of the graph.
  bool isReferenceSink(Vertex v) const;
  // The cached end when set (NULL_Vertex when it is no longer in the graph),
  // else the first vertex in vertex order satisfying the predicate, else
  // NULL_Vertex.
  Vertex getReferenceSourceVertex() const;
  Vertex getReferenceSinkVertex() const;

 private:
  int kmerSize_;
  Vertex refSource_ = NULL_Vertex;
  Vertex refSink_ = NULL_Vertex;
  int* vertexIdCounter_;
};

// The sequence graph that the simplification works on.
using SeqGraph = SeqBaseGraph<SeqStringVertex, SimpleEdge>;
// The base of the read-threading k-mer graph.
using KmerGraphBase = SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>;

// What the read-threading assembler makes of one k-mer size: an outcome code
// and, unless the code is 0, the simplified graph (owned).
struct AssemblyResult {
  // A null graph with a non-zero status throws the text (a std::string, not
  // an exception object) "graph is NULL, status is <status>".
  AssemblyResult(int status, std::unique_ptr<SeqGraph> graph);

  int status;
  std::unique_ptr<SeqGraph> graph;
};

extern template class DirectedGraph<SeqStringVertex, SimpleEdge>;
extern template class DirectedGraph<MultiSampleKmerVertex, MultiSampleEdge>;
extern template class SeqBaseGraph<SeqStringVertex, SimpleEdge>;
extern template class SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>;

}  // namespace GRAPH

#endif
