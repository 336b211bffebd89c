#ifndef DRIVER_ALGO_ASSEMBLER_GRAPHTYPES_H
#define DRIVER_ALGO_ASSEMBLER_GRAPHTYPES_H

// Handles and payloads of the assembly graphs.
//
// A graph (Graph.h) stores one vertex payload per vertex and one edge payload
// per edge. Two kinds of graph exist: the sequence graph, whose vertices
// carry a run of bases (SeqStringVertex) and whose edges carry a read count
// (SimpleEdge), and the k-mer graph, whose vertices point at an interned
// k-mer (MultiSampleKmerVertex) and whose edges also keep per-sample counts
// (MultiSampleEdge).
//
// This header has no library includes beyond the standard ones, so every
// unit that walks a graph can include it cheaply.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace GRAPH {

// A vertex handle. It stays valid while other vertices and edges are added
// or removed, and dies with its vertex.
using Vertex = void*;
constexpr Vertex NULL_Vertex = nullptr;

// An edge handle: both ends and the identity of the edge's storage. Like a
// vertex handle it stays valid until its own edge is removed. A default
// handle is the null edge (`valid()` false).
struct Edge {
  Vertex source = nullptr;
  Vertex target = nullptr;
  void* data = nullptr;  // opaque to users of the graph

  bool valid() const { return data != nullptr; }
  friend bool operator==(const Edge& a, const Edge& b) { return a.data == b.data; }
  friend bool operator!=(const Edge& a, const Edge& b) { return a.data != b.data; }
};

// Vertex payload of a sequence graph.
struct SeqStringVertex {
  std::string sequence;   // the bases the vertex stands for
  char mark = 0;          // shown after the label in graph text when not 0
  bool onRefEdge = false; // set on both ends when a reference edge is created between them; never cleared
  int id = -1;            // number drawn from the graph's vertex-id counter; -1 until assigned

  SeqStringVertex() = default;
  explicit SeqStringVertex(std::string seq, int vertexId = -1) : sequence(std::move(seq)), id(vertexId) {}
};

// An interned k-mer: `length` bases starting at `bases` (not owned; the
// k-mer store keeps the text alive) and the polynomial hash of the bytes,
// c0*33^(k-1) + ... + c(k-1), wrapping.
struct Kmer {
  std::uint64_t length = 0;
  const char* bases = nullptr;
  std::uint64_t hash = 0;
};

// Vertex payload of a k-mer graph. The k-mer belongs to the k-mer store,
// which must outlive the graph.
struct MultiSampleKmerVertex {
  const Kmer* kmer = nullptr;
  char mark = 0;          // '+' on the vertices of unique k-mers once the build is done
  bool onRefEdge = false; // as for SeqStringVertex
  int id = -1;            // number drawn from the graph's vertex-id counter; -1 until assigned
  int kmerIndex = -1;     // index of `kmer` in the k-mer store; -1 until assigned
};

// Edge payload of a sequence graph: how many reads support the transition
// and whether it lies on the reference path.
class SimpleEdge {
 public:
  SimpleEdge() = default;
  SimpleEdge(int mult, bool ref) : multiplicity(mult), isRef(ref) {}
  virtual ~SimpleEdge() = default;
  SimpleEdge(const SimpleEdge&) = default;
  SimpleEdge& operator=(const SimpleEdge&) = default;

  // The text shown on the edge in graph text: the multiplicity in decimal.
  virtual std::string edgeLabel() const;

  int multiplicity = 0;
  bool isRef = false;
};

// Edge payload of a k-mer graph. Besides the total it keeps the count of the
// sample being threaded and a min-heap of the largest per-sample counts, at
// most `singleSampleCapacity` of them; the heap's first entry (the smallest
// kept count) is what pruning looks at.
class MultiSampleEdge final : public SimpleEdge {
 public:
  // A new edge for a graph whose per-sample capacity setting is `capacity`:
  // total and current count `mult`, heap {mult}. A capacity of 0 is a
  // runtime error "singleSampleCapacity <= 0"; a negative one is taken as
  // unsigned, i.e. unbounded.
  MultiSampleEdge(bool ref, int mult, int capacity);

  // "<multiplicity>/<first heap entry>", the entry read as a signed 32-bit
  // number: 7/3.
  std::string edgeLabel() const override;

  std::int64_t currentSingleSampleMultiplicity = 0;
  std::uint64_t singleSampleCapacity = 1;
  std::vector<std::uint64_t> singleSampleMultiplicities;  // min-heap, smallest first
};

}  // namespace GRAPH

#endif
