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
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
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

// The per-sample counts an edge keeps: a short array of 64-bit counts. Two
// stay inline, which is all the usual setting (keep one count, briefly two
// while a sample closes) ever needs, so a new edge allocates nothing; more
// move to one malloc'd array. Offers the few vector operations the heap
// upkeep uses.
class SampleCounts {
 public:
  SampleCounts() = default;
  SampleCounts(std::initializer_list<std::uint64_t> values) {
    for (std::uint64_t v : values) push_back(v);
  }
  SampleCounts(const SampleCounts& o) {
    for (std::uint64_t v : o) push_back(v);
  }
  SampleCounts(SampleCounts&& o) noexcept { take(o); }
  SampleCounts& operator=(const SampleCounts& o) {
    if (this != &o) {
      clear();
      for (std::uint64_t v : o) push_back(v);
    }
    return *this;
  }
  SampleCounts& operator=(SampleCounts&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~SampleCounts() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint64_t* begin() { return data(); }
  std::uint64_t* end() { return data() + size_; }
  const std::uint64_t* begin() const { return data(); }
  const std::uint64_t* end() const { return data() + size_; }
  std::uint64_t& front() { return data()[0]; }
  const std::uint64_t& front() const { return data()[0]; }
  std::uint64_t& operator[](std::size_t i) { return data()[i]; }
  const std::uint64_t& operator[](std::size_t i) const { return data()[i]; }

  void push_back(std::uint64_t v) {
    if (size_ == cap_) grow();
    data()[size_++] = v;
  }
  void pop_back() { --size_; }
  void clear() { size_ = 0; }
  void assign(std::size_t n, std::uint64_t v) {
    clear();
    for (std::size_t i = 0; i < n; ++i) push_back(v);
  }

  friend bool operator==(const SampleCounts& a, const SampleCounts& b) {
    return a.size_ == b.size_ && std::memcmp(a.data(), b.data(), a.size_ * sizeof(std::uint64_t)) == 0;
  }
  friend bool operator!=(const SampleCounts& a, const SampleCounts& b) { return !(a == b); }

 private:
  static constexpr std::uint32_t kInline = 2;
  std::uint64_t* data() { return cap_ > kInline ? heap_ : inline_; }
  const std::uint64_t* data() const { return cap_ > kInline ? heap_ : inline_; }
  void grow() {
    const std::uint32_t cap = cap_ * 2;
    auto* d = static_cast<std::uint64_t*>(std::malloc(cap * sizeof(std::uint64_t)));
    if (d == nullptr) throw std::bad_alloc();
    std::memcpy(d, data(), size_ * sizeof(std::uint64_t));
    release();
    heap_ = d;
    cap_ = cap;
  }
  void release() {
    if (cap_ > kInline) std::free(heap_);
    cap_ = kInline;
  }
  void take(SampleCounts& o) {
    size_ = o.size_;
    cap_ = o.cap_;
    if (cap_ > kInline)
      heap_ = o.heap_;
    else
      std::memcpy(inline_, o.inline_, sizeof inline_);
    o.size_ = 0;
    o.cap_ = kInline;
  }

  std::uint32_t size_ = 0;
  std::uint32_t cap_ = kInline;
  union {
    std::uint64_t inline_[kInline];
    std::uint64_t* heap_;
  };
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
  SampleCounts singleSampleMultiplicities;  // min-heap, smallest first
};

}  // namespace GRAPH

#endif
