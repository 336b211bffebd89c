/*
 * Stores directed graphs as numbered vertex and edge records and implements building, editing,
 * walking and cycle testing on them. A handle is only a record number in pointer form, so an
 * access goes from handle to index to chunk slot. Each edge is recorded in three places, the live
 * edge chain, its source's out list and its target's in list, and adding or removing one updates
 * them together. The sequence graph layer on top finds the reference ends from the isRef flags of
 * the edges around a vertex.
 */
#include "algo/assembler/Graph.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/BlockCache.h"

namespace GRAPH {

namespace {

// Handles are record indices plus one, so that no handle is null.
inline std::uint32_t indexOf(Vertex v) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(v) - 1); }
// Index 0 becomes the pointer value 1. The result is a number in disguise and must never be
// dereferenced.
inline Vertex vertexAt(std::uint32_t i) { return reinterpret_cast<Vertex>(static_cast<std::uintptr_t>(i) + 1); }
inline std::uint32_t indexOf(const Edge& e) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(e.data) - 1);
}
inline void* edgeTag(std::uint32_t i) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(i) + 1); }

// Ends the prev/next chains and marks an empty list; emplace stops early enough that no record
// gets this index.
constexpr std::uint32_t kNone = 0xffffffffu;

// Colours as the searches name them.
enum : std::uint8_t { kWhite = 0, kGray = 1, kBlack = 4 };

// A vertex's in- or out-edges (edge indices) in the order they were added.
// Four stay inline, which covers nearly every vertex of an assembly graph;
// more move to one malloc'd array.
class EdgeIndexList {
 public:
  // The inline array starts uninitialised; only the first size_ entries may be read.
  EdgeIndexList() = default;
  ~EdgeIndexList() {
    if (cap_ > kInline) std::free(heap_);
  }
  EdgeIndexList(const EdgeIndexList&) = delete;
  EdgeIndexList& operator=(const EdgeIndexList&) = delete;

  std::uint32_t size() const { return size_; }
  const std::uint32_t* data() const { return cap_ > kInline ? heap_ : inline_; }
  std::uint32_t operator[](std::size_t i) const { return data()[i]; }

  void push(std::uint32_t e) {
    // Growth has to come first, because it can change which union member the next line writes to.
    if (size_ == cap_) grow();
    (cap_ > kInline ? heap_ : inline_)[size_++] = e;
  }
  // Removes the first occurrence of e, keeping the order of the rest.
  void erase(std::uint32_t e) {
    // Erasing 9 from 7, 9, 12 finds it at i = 1 and moves one entry down, giving 7, 12. Capacity
    // is kept, so a list that moved to the heap stays there.
    std::uint32_t* d = cap_ > kInline ? heap_ : inline_;
    for (std::uint32_t i = 0; i < size_; ++i) {
      if (d[i] != e) continue;
      std::memmove(d + i, d + i + 1, (size_ - i - 1) * sizeof(std::uint32_t));
      --size_;
      return;
    }
  }

 private:
  static constexpr std::uint32_t kInline = 4;
  // Doubles the capacity: 4 to 8, then 16. The entries are copied and the old array freed before
  // heap_ is assigned, since heap_ shares its bytes with the inline entries, and data() needs the
  // old cap_ until the copy is done.
  void grow() {
    const std::uint32_t cap = cap_ * 2;
    auto* d = static_cast<std::uint32_t*>(std::malloc(cap * sizeof(std::uint32_t)));
    if (d == nullptr) throw std::bad_alloc();
    std::memcpy(d, data(), size_ * sizeof(std::uint32_t));
    if (cap_ > kInline) std::free(heap_);
    heap_ = d;
    cap_ = cap;
  }

  std::uint32_t size_ = 0;
  std::uint32_t cap_ = kInline;
  // cap_ tells which member is in use: inline_ while it equals kInline, heap_ once it is larger.
  union {
    std::uint32_t inline_[kInline];
    std::uint32_t* heap_;
  };
};

// Records in chunks of 256 that never move, so references to payloads stay
// valid while the graph grows; the chunks come from and go back to the
// thread's block cache, so a region's graphs reuse the previous region's
// memory.
template <class T>
class ChunkedRecords {
 public:
  ChunkedRecords() = default;
  ~ChunkedRecords() { clear(); }
  ChunkedRecords(const ChunkedRecords&) = delete;
  ChunkedRecords& operator=(const ChunkedRecords&) = delete;

  std::uint32_t size() const { return size_; }
  // The high bits pick the chunk and the low eight the slot: index 300 is chunk 1, slot 44. The
  // index is not checked.
  T& operator[](std::uint32_t i) { return chunks_[i >> kShift][i & kMask]; }
  const T& operator[](std::uint32_t i) const { return chunks_[i >> kShift][i & kMask]; }

  // Constructs a new record at the end; returns its index.
  template <class... Args>
  std::uint32_t emplace(Args&&... args) {
    // The largest index handed out is kNone - 2, so an index plus one still fits 32 bits and never
    // equals kNone.
    if (size_ == kNone - 1) throw std::length_error("assembly graph: too many records");
    // A chunk is needed only when size_ is a multiple of 256. The second test reuses a chunk left
    // over when a constructor threw after the chunk had been added.
    if ((size_ & kMask) == 0 && (size_ >> kShift) == chunks_.size())
      chunks_.push_back(static_cast<T*>(takeBlock(kChunkBytes)));
    new (&chunks_[size_ >> kShift][size_ & kMask]) T(std::forward<Args>(args)...);
    return size_++;
  }

  // Destroys removed records too, since removal only unlinks them. Blocks go back with the same
  // byte count they were taken with.
  void clear() {
    for (std::uint32_t i = 0; i < size_; ++i) (*this)[i].~T();
    for (T* c : chunks_) giveBlock(c, kChunkBytes);
    chunks_.clear();
    size_ = 0;
  }

 private:
  static constexpr std::uint32_t kShift = 8;
  static constexpr std::uint32_t kMask = (1u << kShift) - 1;
  static constexpr std::size_t kChunkBytes = sizeof(T) << kShift;
  std::vector<T*> chunks_;
  std::uint32_t size_ = 0;
};

// The payload of a new edge made by the two-number addEdge. A k-mer graph
// edge made this way keeps one per-sample count.
template <class E>
E newEdge(int multiplicity, bool isRef) {
  return E(multiplicity, isRef);
}
template <>
MultiSampleEdge newEdge<MultiSampleEdge>(int multiplicity, bool isRef) {
  // Here isRef comes first, the reverse of the general template's argument order.
  return MultiSampleEdge(isRef, multiplicity, 1);
}

}  // namespace

// Vertices and edges are records addressed by index, never reused within a
// graph: a removed item's record stays dead (its payload kept until the graph
// dies), so a handle never comes to name another item. The live records of each kind are
// chained in insertion order, so walks skip the dead ones for free.
template <class V, class E>
struct DirectedGraph<V, E>::Impl {
  struct VertexRec {
    explicit VertexRec(V&& d) : data(std::move(d)) {}
    V data;
    std::uint64_t index = 0;
    std::uint32_t prev = kNone, next = kNone;
    std::uint8_t color = kWhite;
    bool alive = true;
    EdgeIndexList out, in;
  };
  struct EdgeRec {
    EdgeRec(E&& d, std::uint32_t s, std::uint32_t t) : data(std::move(d)), source(s), target(t) {}
    E data;
    std::uint32_t source, target;
    std::uint32_t prev = kNone, next = kNone;
    std::uint8_t color = kWhite;
    bool alive = true;
  };

  ChunkedRecords<VertexRec> vs;
  ChunkedRecords<EdgeRec> es;
  std::uint32_t firstVertex = kNone, lastVertex = kNone;
  std::uint32_t firstEdge = kNone, lastEdge = kNone;
  std::size_t liveVertices = 0, liveEdges = 0;

  VertexRec& vertex(Vertex v) { return vs[indexOf(v)]; }
  const VertexRec& vertex(Vertex v) const { return vs[indexOf(v)]; }
  EdgeRec& edge(const Edge& e) { return es[indexOf(e)]; }
  const EdgeRec& edge(const Edge& e) const { return es[indexOf(e)]; }
  // Rebuilds the full handle from the record, so an edge index alone is enough to name an edge and
  // both its ends.
  Edge handle(std::uint32_t i) const {
    const EdgeRec& r = es[i];
    return Edge{vertexAt(r.source), vertexAt(r.target), edgeTag(i)};
  }

  // Appends record i to a chain. It relies on i being fresh, with next still kNone from
  // construction.
  template <class Rec>
  static void link(ChunkedRecords<Rec>& recs, std::uint32_t i, std::uint32_t& first, std::uint32_t& last) {
    recs[i].prev = last;
    if (last != kNone)
      recs[last].next = i;
    else
      first = i;
    last = i;
  }
  // Must run once per record. A second call would find both links at kNone and reset first and
  // last, losing the whole chain, which is why callers test alive beforehand.
  template <class Rec>
  static void unlink(ChunkedRecords<Rec>& recs, std::uint32_t i, std::uint32_t& first, std::uint32_t& last) {
    Rec& r = recs[i];
    if (r.prev != kNone)
      recs[r.prev].next = r.next;
    else
      first = r.next;
    if (r.next != kNone)
      recs[r.next].prev = r.prev;
    else
      last = r.prev;
    // With next cleared, a walk along the chain cannot continue from a removed record; read next
    // before removing.
    r.prev = r.next = kNone;
    r.alive = false;
  }

  void removeEdge(std::uint32_t i) {
    EdgeRec& r = es[i];
    if (!r.alive) return;
    // For a self-loop both calls act on the same vertex, one on each of its lists.
    vs[r.source].out.erase(i);
    vs[r.target].in.erase(i);
    unlink(es, i, firstEdge, lastEdge);
    --liveEdges;
  }
};

template <class V, class E>
DirectedGraph<V, E>::DirectedGraph() : impl_(new Impl) {}

template <class V, class E>
DirectedGraph<V, E>::~DirectedGraph() = default;

template <class V, class E>
bool DirectedGraph<V, E>::removeVertex(Vertex v) {
  if (v == NULL_Vertex) return false;
  Impl& g = *impl_;
  const std::uint32_t vi = indexOf(v);
  if (!g.vs[vi].alive) return false;
  // In-edges first, then out-edges, each in its own order; a self-loop sits
  // in both lists and goes with the out-edges.
  while (g.vs[vi].in.size() != 0) {
    // The scan restarts after each removal because the list has shifted. With in-edges loop, a, b
    // it skips the loop and removes a, then b.
    const EdgeIndexList& in = g.vs[vi].in;
    std::uint32_t k = 0;
    while (k < in.size() && g.es[in[k]].source == vi) ++k;
    // Only self-loops are left among the in-edges; the out-edge loop below clears them from both
    // lists.
    if (k == in.size()) break;
    g.removeEdge(in[k]);
  }
  while (g.vs[vi].out.size() != 0) g.removeEdge(g.vs[vi].out[0]);
  // The vertex leaves the chain only after its edges are gone, so no live edge names a dead
  // vertex.
  Impl::unlink(g.vs, vi, g.firstVertex, g.lastVertex);
  --g.liveVertices;
  return true;
}

template <class V, class E>
Vertex DirectedGraph<V, E>::addVertex(V data) {
  Impl& g = *impl_;
  const std::uint32_t i = g.vs.emplace(std::move(data));
  Impl::link(g.vs, i, g.firstVertex, g.lastVertex);
  ++g.liveVertices;
  return vertexAt(i);
}

template <class V, class E>
Edge DirectedGraph<V, E>::addEdge(Vertex source, Vertex target, int multiplicity, bool isRef) {
  Edge e = findEdge(source, target);
  if (e.valid()) {
    E& data = impl_->edge(e).data;
    // Adding 2 to an edge of multiplicity 3 gives 5. The reference flag is only ever switched on
    // here, never off.
    data.multiplicity += multiplicity;
    if (isRef) data.isRef = true;
    return e;
  }
  return appendEdge(source, target, newEdge<E>(multiplicity, isRef));
}

template <class V, class E>
Edge DirectedGraph<V, E>::addEdge(Vertex source, Vertex target, const E& data) {
  Edge e = findEdge(source, target);
  if (e.valid()) {
    // Only these two fields are merged; whatever else data carries is dropped and the existing
    // edge keeps its own values.
    E& existing = impl_->edge(e).data;
    existing.multiplicity += data.multiplicity;
    if (data.isRef) existing.isRef = true;
    return e;
  }
  return appendEdge(source, target, data);
}

template <class V, class E>
Edge DirectedGraph<V, E>::appendEdge(Vertex source, Vertex target, E data) {
  Impl& g = *impl_;
  // Read now, because data is moved into the record below.
  const bool isRef = data.isRef;
  const std::uint32_t s = indexOf(source), t = indexOf(target);
  const std::uint32_t i = g.es.emplace(std::move(data), s, t);
  Impl::link(g.es, i, g.firstEdge, g.lastEdge);
  ++g.liveEdges;
  g.vs[s].out.push(i);
  g.vs[t].in.push(i);
  // removeEdge does not undo these flags, so a vertex can keep onRefEdge after its last reference
  // edge is gone.
  if (isRef) {
    g.vs[s].data.onRefEdge = true;
    g.vs[t].data.onRefEdge = true;
  }
  return Edge{source, target, edgeTag(i)};
}

// If appendEdge has made parallel edges, the one added first is returned. The cost grows with the
// out-degree of source.
template <class V, class E>
Edge DirectedGraph<V, E>::findEdge(Vertex source, Vertex target) const {
  const Impl& g = *impl_;
  const EdgeIndexList& out = g.vertex(source).out;
  const std::uint32_t t = indexOf(target);
  for (std::uint32_t k = 0; k < out.size(); ++k) {
    if (g.es[out[k]].target == t) return g.handle(out[k]);
  }
  return Edge{};
}

// Removing the same edge twice is harmless, as the dead record is skipped. The handle must come
// from this graph.
template <class V, class E>
void DirectedGraph<V, E>::removeEdge(Edge e) {
  impl_->removeEdge(indexOf(e));
}

// The reference stays valid while vertices are added, and even after v is removed, because records
// do not move or get destroyed before the graph does.
template <class V, class E>
V& DirectedGraph<V, E>::operator[](Vertex v) {
  return impl_->vertex(v).data;
}

template <class V, class E>
const V& DirectedGraph<V, E>::operator[](Vertex v) const {
  return impl_->vertex(v).data;
}

template <class V, class E>
E& DirectedGraph<V, E>::operator[](Edge e) {
  return impl_->edge(e).data;
}

template <class V, class E>
const E& DirectedGraph<V, E>::operator[](Edge e) const {
  return impl_->edge(e).data;
}

template <class V, class E>
std::size_t DirectedGraph<V, E>::numVertices() const {
  return impl_->liveVertices;
}

template <class V, class E>
std::size_t DirectedGraph<V, E>::numEdges() const {
  return impl_->liveEdges;
}

// Checks the index only. Handles carry no graph identity, so one from another graph may match a
// record here.
template <class V, class E>
bool DirectedGraph<V, E>::containsVertex(Vertex v) const {
  if (v == NULL_Vertex) return false;
  const std::uint32_t i = indexOf(v);
  return i < impl_->vs.size() && impl_->vs[i].alive;
}

template <class V, class E>
std::size_t DirectedGraph<V, E>::vertexSlot(Vertex v) const {
  return indexOf(v);
}

// Counts removed vertices as well: after adding five and removing two this is 5 while
// numVertices() is 3. Side arrays must grow when vertices are added.
template <class V, class E>
std::size_t DirectedGraph<V, E>::vertexSlots() const {
  return impl_->vs.size();
}

template <class V, class E>
std::vector<Vertex> DirectedGraph<V, E>::vertices() const {
  std::vector<Vertex> out;
  vertices(out);
  return out;
}

// Replaces the contents of out but keeps its capacity, so a caller that repeats the walk can reuse
// one vector.
template <class V, class E>
void DirectedGraph<V, E>::vertices(std::vector<Vertex>& out) const {
  const Impl& g = *impl_;
  out.clear();
  out.reserve(g.liveVertices);
  for (std::uint32_t i = g.firstVertex; i != kNone; i = g.vs[i].next) out.push_back(vertexAt(i));
}

template <class V, class E>
std::vector<Edge> DirectedGraph<V, E>::edges() const {
  const Impl& g = *impl_;
  std::vector<Edge> out;
  out.reserve(g.liveEdges);
  for (std::uint32_t i = g.firstEdge; i != kNone; i = g.es[i].next) out.push_back(g.handle(i));
  return out;
}

template <class V, class E>
std::size_t DirectedGraph<V, E>::outDegree(Vertex v) const {
  return impl_->vertex(v).out.size();
}

template <class V, class E>
std::size_t DirectedGraph<V, E>::inDegree(Vertex v) const {
  return impl_->vertex(v).in.size();
}

// i is a position in the current list and is not checked. Removing an earlier out-edge shifts
// later ones down by one, so a loop that removes edges should walk a copy from outEdges.
template <class V, class E>
Edge DirectedGraph<V, E>::outEdge(Vertex v, std::size_t i) const {
  return impl_->handle(impl_->vertex(v).out[i]);
}

template <class V, class E>
Edge DirectedGraph<V, E>::inEdge(Vertex v, std::size_t i) const {
  return impl_->handle(impl_->vertex(v).in[i]);
}

template <class V, class E>
std::vector<Edge> DirectedGraph<V, E>::outEdges(Vertex v) const {
  const EdgeIndexList& out = impl_->vertex(v).out;
  std::vector<Edge> edges;
  edges.reserve(out.size());
  for (std::uint32_t k = 0; k < out.size(); ++k) edges.push_back(impl_->handle(out[k]));
  return edges;
}

template <class V, class E>
std::vector<Edge> DirectedGraph<V, E>::inEdges(Vertex v) const {
  const EdgeIndexList& in = impl_->vertex(v).in;
  std::vector<Edge> edges;
  edges.reserve(in.size());
  for (std::uint32_t k = 0; k < in.size(); ++k) edges.push_back(impl_->handle(in[k]));
  return edges;
}

template <class V, class E>
int DirectedGraph<V, E>::vertexColor(Vertex v) const {
  return impl_->vertex(v).color;
}

// Colours are stored in eight bits, so 256 would read back as 0.
template <class V, class E>
void DirectedGraph<V, E>::setVertexColor(Vertex v, int color) {
  impl_->vertex(v).color = static_cast<std::uint8_t>(color);
}

template <class V, class E>
int DirectedGraph<V, E>::edgeColor(Edge e) const {
  return impl_->edge(e).color;
}

template <class V, class E>
void DirectedGraph<V, E>::setEdgeColor(Edge e, int color) {
  impl_->edge(e).color = static_cast<std::uint8_t>(color);
}

template <class V, class E>
std::uint64_t DirectedGraph<V, E>::vertexIndex(Vertex v) const {
  return impl_->vertex(v).index;
}

template <class V, class E>
void DirectedGraph<V, E>::setVertexIndex(Vertex v, std::uint64_t index) {
  impl_->vertex(v).index = index;
}

template <class V, class E>
bool DirectedGraph<V, E>::hasCycle() {
  // Depth-first along out-edges from every white vertex in vertex order,
  // with an explicit stack of (vertex, next out-edge position): grey on the
  // way down, black when done; meeting a grey vertex is a back edge.
  Impl& g = *impl_;
  // Clears whatever colours an earlier pass left, since any non-white vertex would be skipped or
  // taken for a back edge.
  for (std::uint32_t i = g.firstVertex; i != kNone; i = g.vs[i].next) g.vs[i].color = kWhite;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
  for (std::uint32_t root = g.firstVertex; root != kNone; root = g.vs[root].next) {
    // Already finished from an earlier root. No grey vertex remains here, because the stack was
    // emptied first.
    if (g.vs[root].color != kWhite) continue;
    g.vs[root].color = kGray;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      const std::uint32_t u = stack.back().first;
      const EdgeIndexList& out = g.vs[u].out;
      // A reference into the stack, so advancing it is remembered for the next visit to u. It
      // dangles once emplace_back reallocates and must not be used after that.
      std::uint32_t& k = stack.back().second;
      if (k == out.size()) {
        g.vs[u].color = kBlack;
        stack.pop_back();
        continue;
      }
      const std::uint32_t w = g.es[out[k++]].target;
      const std::uint8_t c = g.vs[w].color;
      // Grey means w is still on the stack, so the path returns to it; a self-loop meets its own
      // grey vertex. A black w is only a second route: in A to B, A to C, B to D, C to D, the
      // visit from C finds D black. Returning here leaves the colours half-set.
      if (c == kGray) return true;
      if (c == kWhite) {
        g.vs[w].color = kGray;
        stack.emplace_back(w, 0);
      }
    }
  }
  return false;
}

template <class V, class E>
SeqBaseGraph<V, E>::SeqBaseGraph(int kmerSize, int* vertexIdCounter)
    : kmerSize_(kmerSize), vertexIdCounter_(vertexIdCounter) {
  if (kmerSize < 1) throw std::runtime_error("kmerSize must >= 1");
}

template <class V, class E>
SeqBaseGraph<V, E>::~SeqBaseGraph() = default;

template <class V, class E>
int SeqBaseGraph<V, E>::takeVertexId() {
  if (vertexIdCounter_ == nullptr) throw std::logic_error("SeqBaseGraph: vertex id requested without a counter");
  // With the counter at 7 this returns 7 and leaves 8, so graphs sharing the counter do not repeat
  // an id.
  return (*vertexIdCounter_)++;
}

// A reference in-edge rules v out before the out-edges are considered. On a reference path A, B, C
// only A passes: B and C both have a reference in-edge.
template <class V, class E>
bool SeqBaseGraph<V, E>::isReferenceSource(Vertex v) const {
  const std::size_t nIn = this->inDegree(v);
  for (std::size_t i = 0; i < nIn; ++i) {
    if ((*this)[this->inEdge(v, i)].isRef) return false;
  }
  const std::size_t nOut = this->outDegree(v);
  for (std::size_t i = 0; i < nOut; ++i) {
    if ((*this)[this->outEdge(v, i)].isRef) return true;
  }
  // Covers a graph of one vertex with no reference edges, which is then both source and sink.
  return this->numVertices() == 1;
}

// Mirror image of isReferenceSource: here a reference out-edge rules v out first.
template <class V, class E>
bool SeqBaseGraph<V, E>::isReferenceSink(Vertex v) const {
  const std::size_t nOut = this->outDegree(v);
  for (std::size_t i = 0; i < nOut; ++i) {
    if ((*this)[this->outEdge(v, i)].isRef) return false;
  }
  const std::size_t nIn = this->inDegree(v);
  for (std::size_t i = 0; i < nIn; ++i) {
    if ((*this)[this->inEdge(v, i)].isRef) return true;
  }
  return this->numVertices() == 1;
}

template <class V, class E>
Vertex SeqBaseGraph<V, E>::getReferenceSourceVertex() const {
  // A cached vertex is returned without testing the predicate again. If it was removed the answer
  // is null, not a fresh search, until setRefSource changes the cache.
  if (refSource_ != NULL_Vertex) return this->containsVertex(refSource_) ? refSource_ : NULL_Vertex;
  for (Vertex v : this->vertices()) {
    if (isReferenceSource(v)) return v;
  }
  return NULL_Vertex;
}

template <class V, class E>
Vertex SeqBaseGraph<V, E>::getReferenceSinkVertex() const {
  if (refSink_ != NULL_Vertex) return this->containsVertex(refSink_) ? refSink_ : NULL_Vertex;
  for (Vertex v : this->vertices()) {
    if (isReferenceSink(v)) return v;
  }
  return NULL_Vertex;
}

// The check reads the member graph because g has already been moved from. A null graph is accepted
// with status 0. Handlers for std::exception do not catch the thrown string.
AssemblyResult::AssemblyResult(int s, std::unique_ptr<SeqGraph> g) : status(s), graph(std::move(g)) {
  if (!graph && status != 0) throw std::string("graph is NULL, status is ") + std::to_string(status);
}

// A new pair needs multiplicity and isRef on the edge, onRefEdge on the vertex, and either an edge
// constructor taking (int, bool) or its own newEdge specialisation.
template class DirectedGraph<SeqStringVertex, SimpleEdge>;
template class DirectedGraph<MultiSampleKmerVertex, MultiSampleEdge>;
template class SeqBaseGraph<SeqStringVertex, SimpleEdge>;
template class SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>;

}  // namespace GRAPH
