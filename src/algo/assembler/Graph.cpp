#include "algo/assembler/Graph.h"

#include <stdexcept>
#include <type_traits>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/depth_first_search.hpp>

namespace GRAPH {

// Property tags of the payload slots.
struct vertex_data_t {
  using kind = boost::vertex_property_tag;
};
struct edge_data_t {
  using kind = boost::edge_property_tag;
};

namespace detail {

template <class V, class E>
struct Storage {
  using VertexProps =
      boost::property<boost::vertex_color_t, boost::default_color_type,
                      boost::property<boost::vertex_index_t, std::uint64_t, boost::property<vertex_data_t, V>>>;
  using EdgeProps = boost::property<boost::edge_color_t, boost::default_color_type, boost::property<edge_data_t, E>>;
  using Graph = boost::adjacency_list<boost::vecS, boost::listS, boost::bidirectionalS, VertexProps, EdgeProps,
                                      boost::no_property, boost::listS>;
  using VertexDesc = typename boost::graph_traits<Graph>::vertex_descriptor;
  using EdgeDesc = typename boost::graph_traits<Graph>::edge_descriptor;

  static_assert(std::is_same<VertexDesc, Vertex>::value, "vertex handles are the library's descriptors");
};

}  // namespace detail

namespace {

// The payload of a new edge made by the two-number addEdge. A k-mer graph
// edge made this way keeps one per-sample count.
template <class E>
E newEdge(int multiplicity, bool isRef) {
  return E(multiplicity, isRef);
}
template <>
MultiSampleEdge newEdge<MultiSampleEdge>(int multiplicity, bool isRef) {
  return MultiSampleEdge(isRef, multiplicity, 1);
}

// Stops the cycle search at the first back edge.
struct CycleFound {};
struct BackEdgeVisitor : boost::default_dfs_visitor {
  template <class EdgeDesc, class G>
  void back_edge(EdgeDesc, const G&) const {
    throw CycleFound();
  }
};

}  // namespace

template <class V, class E>
struct DirectedGraph<V, E>::Impl {
  using S = detail::Storage<V, E>;
  typename S::Graph g;

  static typename S::EdgeDesc desc(Edge e) { return typename S::EdgeDesc(e.source, e.target, e.data); }
  static Edge handle(const typename S::EdgeDesc& d) {
    return Edge{d.m_source, d.m_target, const_cast<void*>(d.get_property())};
  }
  static typename S::EdgeProps& props(Edge e) { return *static_cast<typename S::EdgeProps*>(e.data); }

  V& vertexData(Vertex v) { return boost::get(vertex_data_t(), g, v); }
  const V& vertexData(Vertex v) const { return boost::get(vertex_data_t(), g, v); }
  static E& edgeData(Edge e) { return boost::get_property_value(props(e), edge_data_t()); }
};

template <class V, class E>
DirectedGraph<V, E>::DirectedGraph() : impl_(new Impl) {}

template <class V, class E>
DirectedGraph<V, E>::~DirectedGraph() = default;

template <class V, class E>
bool DirectedGraph<V, E>::removeVertex(Vertex v) {
  if (v == NULL_Vertex) return false;
  auto& g = impl_->g;
  // Collect first so that removal does not disturb the arrays being walked.
  // A self-loop sits in both arrays; it is taken from the out-edges only.
  std::vector<typename Impl::S::EdgeDesc> doomed;
  doomed.reserve(boost::in_degree(v, g) + boost::out_degree(v, g));
  for (auto range = boost::in_edges(v, g); range.first != range.second; ++range.first) {
    if (boost::source(*range.first, g) != v) doomed.push_back(*range.first);
  }
  for (auto range = boost::out_edges(v, g); range.first != range.second; ++range.first) {
    doomed.push_back(*range.first);
  }
  for (const auto& e : doomed) boost::remove_edge(e, g);
  boost::remove_vertex(v, g);
  return true;
}

template <class V, class E>
Vertex DirectedGraph<V, E>::addVertex(V data) {
  auto& g = impl_->g;
  Vertex v = boost::add_vertex(g);
  boost::put(boost::vertex_color, g, v, boost::white_color);
  boost::put(boost::vertex_index, g, v, std::uint64_t{0});
  impl_->vertexData(v) = std::move(data);
  return v;
}

template <class V, class E>
Edge DirectedGraph<V, E>::addEdge(Vertex source, Vertex target, int multiplicity, bool isRef) {
  Edge e = findEdge(source, target);
  if (e.valid()) {
    E& data = Impl::edgeData(e);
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
    E& existing = Impl::edgeData(e);
    existing.multiplicity += data.multiplicity;
    if (data.isRef) existing.isRef = true;
    return e;
  }
  return appendEdge(source, target, data);
}

template <class V, class E>
Edge DirectedGraph<V, E>::appendEdge(Vertex source, Vertex target, E data) {
  auto& g = impl_->g;
  const bool isRef = data.isRef;
  typename Impl::S::EdgeProps props(boost::white_color, typename Impl::S::EdgeProps::next_type(std::move(data)));
  auto added = boost::add_edge(source, target, std::move(props), g);
  if (isRef) {
    impl_->vertexData(source).onRefEdge = true;
    impl_->vertexData(target).onRefEdge = true;
  }
  return Impl::handle(added.first);
}

template <class V, class E>
Edge DirectedGraph<V, E>::findEdge(Vertex source, Vertex target) const {
  const auto& g = impl_->g;
  for (auto range = boost::out_edges(source, g); range.first != range.second; ++range.first) {
    if (boost::target(*range.first, g) == target) return Impl::handle(*range.first);
  }
  return Edge{};
}

template <class V, class E>
void DirectedGraph<V, E>::removeEdge(Edge e) {
  boost::remove_edge(Impl::desc(e), impl_->g);
}

template <class V, class E>
V& DirectedGraph<V, E>::operator[](Vertex v) {
  return impl_->vertexData(v);
}

template <class V, class E>
const V& DirectedGraph<V, E>::operator[](Vertex v) const {
  return impl_->vertexData(v);
}

template <class V, class E>
E& DirectedGraph<V, E>::operator[](Edge e) {
  return Impl::edgeData(e);
}

template <class V, class E>
const E& DirectedGraph<V, E>::operator[](Edge e) const {
  return Impl::edgeData(e);
}

template <class V, class E>
std::size_t DirectedGraph<V, E>::numVertices() const {
  return boost::num_vertices(impl_->g);
}

template <class V, class E>
std::size_t DirectedGraph<V, E>::numEdges() const {
  return boost::num_edges(impl_->g);
}

template <class V, class E>
bool DirectedGraph<V, E>::containsVertex(Vertex v) const {
  if (v == NULL_Vertex) return false;
  for (auto range = boost::vertices(impl_->g); range.first != range.second; ++range.first) {
    if (*range.first == v) return true;
  }
  return false;
}

template <class V, class E>
std::vector<Vertex> DirectedGraph<V, E>::vertices() const {
  std::vector<Vertex> out;
  vertices(out);
  return out;
}

template <class V, class E>
void DirectedGraph<V, E>::vertices(std::vector<Vertex>& out) const {
  auto range = boost::vertices(impl_->g);
  out.assign(range.first, range.second);
}

template <class V, class E>
std::vector<Edge> DirectedGraph<V, E>::edges() const {
  std::vector<Edge> out;
  out.reserve(numEdges());
  for (auto range = boost::edges(impl_->g); range.first != range.second; ++range.first) {
    out.push_back(Impl::handle(*range.first));
  }
  return out;
}

template <class V, class E>
std::size_t DirectedGraph<V, E>::outDegree(Vertex v) const {
  return boost::out_degree(v, impl_->g);
}

template <class V, class E>
std::size_t DirectedGraph<V, E>::inDegree(Vertex v) const {
  return boost::in_degree(v, impl_->g);
}

template <class V, class E>
Edge DirectedGraph<V, E>::outEdge(Vertex v, std::size_t i) const {
  return Impl::handle(boost::out_edges(v, impl_->g).first[static_cast<std::ptrdiff_t>(i)]);
}

template <class V, class E>
Edge DirectedGraph<V, E>::inEdge(Vertex v, std::size_t i) const {
  return Impl::handle(boost::in_edges(v, impl_->g).first[static_cast<std::ptrdiff_t>(i)]);
}

template <class V, class E>
std::vector<Edge> DirectedGraph<V, E>::outEdges(Vertex v) const {
  std::vector<Edge> out;
  out.reserve(outDegree(v));
  for (auto range = boost::out_edges(v, impl_->g); range.first != range.second; ++range.first) {
    out.push_back(Impl::handle(*range.first));
  }
  return out;
}

template <class V, class E>
std::vector<Edge> DirectedGraph<V, E>::inEdges(Vertex v) const {
  std::vector<Edge> out;
  out.reserve(inDegree(v));
  for (auto range = boost::in_edges(v, impl_->g); range.first != range.second; ++range.first) {
    out.push_back(Impl::handle(*range.first));
  }
  return out;
}

template <class V, class E>
int DirectedGraph<V, E>::vertexColor(Vertex v) const {
  return static_cast<int>(boost::get(boost::vertex_color, impl_->g, v));
}

template <class V, class E>
void DirectedGraph<V, E>::setVertexColor(Vertex v, int color) {
  boost::put(boost::vertex_color, impl_->g, v, static_cast<boost::default_color_type>(color));
}

template <class V, class E>
int DirectedGraph<V, E>::edgeColor(Edge e) const {
  return static_cast<int>(boost::get_property_value(Impl::props(e), boost::edge_color));
}

template <class V, class E>
void DirectedGraph<V, E>::setEdgeColor(Edge e, int color) {
  boost::get_property_value(Impl::props(e), boost::edge_color) = static_cast<boost::default_color_type>(color);
}

template <class V, class E>
std::uint64_t DirectedGraph<V, E>::vertexIndex(Vertex v) const {
  return boost::get(boost::vertex_index, impl_->g, v);
}

template <class V, class E>
void DirectedGraph<V, E>::setVertexIndex(Vertex v, std::uint64_t index) {
  boost::put(boost::vertex_index, impl_->g, v, index);
}

template <class V, class E>
bool DirectedGraph<V, E>::hasCycle() {
  auto& g = impl_->g;
  try {
    boost::depth_first_search(g, boost::visitor(BackEdgeVisitor()).color_map(boost::get(boost::vertex_color, g)));
  } catch (const CycleFound&) {
    return true;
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
  return (*vertexIdCounter_)++;
}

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
  return this->numVertices() == 1;
}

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

AssemblyResult::AssemblyResult(int s, std::unique_ptr<SeqGraph> g) : status(s), graph(std::move(g)) {
  if (!graph && status != 0) throw std::string("graph is NULL, status is ") + std::to_string(status);
}

template class DirectedGraph<SeqStringVertex, SimpleEdge>;
template class DirectedGraph<MultiSampleKmerVertex, MultiSampleEdge>;
template class SeqBaseGraph<SeqStringVertex, SimpleEdge>;
template class SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge>;

}  // namespace GRAPH
