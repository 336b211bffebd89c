/*
 * Shrinks a sequence graph in place by replacing groups of vertices with merged or split ones,
 * round after round. simplifyGraph zips once and then hands simplifyIteration to the loop in
 * detail::simplifyRounds, which decides when to stop. Within a round, splitCommonSuffix produces
 * the equal predecessors that mergeCommonSuffix can join, and zipLinearChains joins the one-to-one
 * runs that remain. The rewriting steps share one order: add the new vertex, copy the outer edges
 * to it, and only then remove the old vertices, because their edges are read until that point.
 */
#include "algo/assembler/GraphSimplify.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "algo/assembler/GraphText.h"
#include "algo/assembler/SplitSharedSequence.h"
#include "base/Logger.h"

namespace GRAPH {

namespace {

Logger logger("SeqGraphUtil");

Vertex addSequenceVertex(SeqGraph& graph, std::string sequence) {
  const int id = graph.takeVertexId();
  return graph.addVertex(SeqStringVertex(std::move(sequence), id));
}

// Removes the non-reference edges reached from `end` against the direction
// of the reference path: upstream follows in-edges to their sources,
// downstream out-edges to their targets.
void removeEdgesBeyond(SeqGraph& graph, Vertex end, bool upstream) {
  std::deque<Edge> queue;
  std::unordered_set<void*> removed;
  auto enqueueEdgesOf = [&](Vertex v) {
    const std::size_t n = upstream ? graph.inDegree(v) : graph.outDegree(v);
    for (std::size_t i = 0; i < n; ++i) queue.push_back(upstream ? graph.inEdge(v, i) : graph.outEdge(v, i));
  };
  enqueueEdgesOf(end);
  while (!queue.empty()) {
    const Edge e = queue.front();
    queue.pop_front();
    // A handle met again after its edge was removed must not be touched.
    if (removed.count(e.data) != 0) continue;
    // A reference edge is neither removed nor walked past, so whatever lies beyond it stays unless
    // another path of non-reference edges reaches it.
    if (graph[e].isRef) continue;
    enqueueEdgesOf(upstream ? e.source : e.target);
    removed.insert(e.data);
    graph.removeEdge(e);
  }
}

// Vertices A, CG and T in a row become one vertex ACGT that takes over the in-edges of A and the
// out-edges of T. The edges between them are not copied and go away with their vertices.
void mergeLinearChain(SeqGraph& graph, const Vertex* chain, std::size_t n) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < n; ++i) length += graph[chain[i]].sequence.size();
  std::string sequence;
  sequence.reserve(length);
  for (std::size_t i = 0; i < n; ++i) sequence += graph[chain[i]].sequence;
  const Vertex merged = addSequenceVertex(graph, std::move(sequence));
  for (const Edge& e : graph.outEdges(chain[n - 1])) {
    graph.addEdge(merged, e.target, graph[e].multiplicity, graph[e].isRef);
  }
  // This must follow the out-edge loop. If the last vertex also leads back to the first, that loop
  // has added an edge from merged to chain[0], which is found here and becomes the self-loop
  // merged to merged. In the other order the cycle would be lost.
  for (const Edge& e : graph.inEdges(chain[0])) {
    graph.addEdge(e.source, merged, graph[e].multiplicity, graph[e].isRef);
  }
  for (std::size_t i = 0; i < n; ++i) graph.removeVertex(chain[i]);
}

// Runs `step` on each vertex in vertex order, restarting from the first
// vertex after every change, until a whole walk changes nothing. `skip`
// may veto a vertex before the step. True when anything changed.
template <class Step, class Skip>
bool repeatOverVertices(SeqGraph& graph, Step step, Skip skip) {
  bool changed = false;
  std::vector<Vertex> walk;
  for (bool restart = true; restart;) {
    restart = false;
    // A step that changed the graph may have removed vertices still listed in the old walk, so the
    // list is fetched again before any handle is used.
    graph.vertices(walk);
    for (Vertex v : walk) {
      if (skip(v)) continue;
      if (step(graph, v)) {
        changed = restart = true;
        break;
      }
    }
  }
  return changed;
}

void dump(const SeqGraph& graph, bool debug, const char* pattern, const std::string& prefix, int iteration) {
  if (!debug) return;
  char name[1024];
  // The pattern must take a string and then an int, in that order. A name longer than 1023
  // characters is cut, not overrun.
  std::snprintf(name, sizeof name, pattern, prefix.c_str(), iteration);
  debugPrintGraph(graph, name, true);
}

// What the loop guard compares: the ids in vertex order and the edges in
// edge order as (source position, target position, multiplicity, isRef).
struct Snapshot {
  struct EdgeRecord {
    std::size_t source;
    std::size_t target;
    int multiplicity;
    bool isRef;
    bool operator==(const EdgeRecord& o) const {
      return source == o.source && target == o.target && multiplicity == o.multiplicity && isRef == o.isRef;
    }
  };
  int kmerSize = 0;
  std::vector<int> ids;
  std::vector<EdgeRecord> edges;

  static Snapshot of(const SeqGraph& graph) {
    Snapshot s;
    s.kmerSize = graph.kmerSize();
    std::unordered_map<Vertex, std::size_t> position;
    const std::vector<Vertex> vertices = graph.vertices();
    s.ids.reserve(vertices.size());
    for (std::size_t i = 0; i < vertices.size(); ++i) {
      // Edge ends are recorded as positions in the vertex list, so comparing two snapshots needs
      // no handles from a graph state that is gone.
      position[vertices[i]] = i;
      s.ids.push_back(graph[vertices[i]].id);
    }
    for (const Edge& e : graph.edges()) {
      s.edges.push_back({position.at(e.source), position.at(e.target), graph[e].multiplicity, graph[e].isRef});
    }
    return s;
  }
  // Sequences are not compared. A vertex made during a round has a fresh id, so even a replacement
  // spelling the same bases makes the snapshots differ.
  bool operator==(const Snapshot& o) const { return kmerSize == o.kmerSize && ids == o.ids && edges == o.edges; }
};

}  // namespace

void removeSingletonOrphanVertices(SeqGraph& graph) {
  const Vertex cachedSource = graph.refSource();
  for (Vertex v : graph.vertices()) {
    if (graph.inDegree(v) != 0 || graph.outDegree(v) != 0) continue;
    const bool keep = cachedSource != NULL_Vertex ? v == cachedSource : graph.isReferenceSource(v);
    if (!keep) graph.removeVertex(v);
  }
}

void removeEdgesBeyondReferenceEnds(SeqGraph& graph) {
  // Both ends are looked up before anything is removed. The handles stay valid through both walks,
  // since those remove edges and no vertices.
  const Vertex source = graph.getReferenceSourceVertex();
  const Vertex sink = graph.getReferenceSinkVertex();
  if (source == NULL_Vertex || sink == NULL_Vertex) return;
  removeEdgesBeyond(graph, source, true);
  removeEdgesBeyond(graph, sink, false);
  removeSingletonOrphanVertices(graph);
}

bool zipLinearChains(SeqGraph& graph) {
  // Chains are disjoint and only ever end at vertices outside them, so all
  // can be found before any is merged. They lie end to end in one array per
  // thread (chain k from chainBegin[k] to chainBegin[k + 1]), reused.
  static thread_local std::vector<Vertex> vertices, chains;
  static thread_local std::vector<std::size_t> chainBegin;
  graph.vertices(vertices);
  chains.clear();
  chainBegin.clear();
  for (Vertex start : vertices) {
    // A start has one out-edge and is not inside a chain: it does not have
    // exactly one parent whose only child it is.
    if (graph.outDegree(start) != 1) continue;
    // A single parent with a single child means that start belongs behind its parent. A closed
    // ring therefore has no start and is left alone, and the walk below cannot come back to its
    // own start.
    if (graph.inDegree(start) == 1 && graph.outDegree(graph.inEdge(start, 0).source) < 2) continue;
    const std::size_t begin = chains.size();
    chains.push_back(start);
    const bool onRef = graph[start].onRefEdge;
    while (graph.outDegree(chains.back()) == 1) {
      const Vertex next = graph.outEdge(chains.back(), 0).target;
      // The chain stops before a vertex with a second parent, because merging it would pull the
      // other parent's path into this one. It also stops where onRefEdge changes, which keeps
      // reference and non-reference vertices apart.
      if (graph.inDegree(next) != 1 || next == chains.back() || graph[next].onRefEdge != onRef) break;
      chains.push_back(next);
    }
    if (chains.size() - begin >= 2) {
      chainBegin.push_back(begin);
    } else {
      // A start with nothing to join is taken back off the shared array, so the recorded chains
      // stay contiguous.
      chains.resize(begin);
    }
  }
  // The closing entry gives the last chain its end. Chains of 3 and 2 vertices give {0, 3, 5} and
  // two merges; no chains give {0}, so nothing is merged and the result is false.
  chainBegin.push_back(chains.size());

  for (std::size_t k = 0; k + 1 < chainBegin.size(); ++k)
    mergeLinearChain(graph, chains.data() + chainBegin[k], chainBegin[k + 1] - chainBegin[k]);
  return chainBegin.size() > 1;
}

// With predecessors ACGT and TCGT the suffix is CGT, so they become A to CGT and T to CGT, each
// CGT leading to v. The two equal CGT vertices are then candidates for mergeCommonSuffix.
bool splitCommonSuffix(SeqGraph& graph, Vertex v) {
  if (v == NULL_Vertex) throw std::runtime_error("v is NULL_Vertex");
  const std::size_t n = graph.inDegree(v);
  if (n < 2) return false;

  std::vector<Vertex> preds;
  std::vector<SimpleEdge> toV;  // payload of each predecessor's edge into v
  preds.reserve(n);
  toV.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Edge e = graph.inEdge(v, i);
    const Vertex p = e.source;
    // These conditions keep v and the other predecessors out of each predecessor's parents, so the
    // edges copied further down never start at a vertex that is about to be removed.
    if (p == v || graph.outDegree(p) != 1 || graph.findEdge(v, p).valid()) return false;
    preds.push_back(p);
    toV.push_back(graph[e]);
  }

  std::size_t minLength = graph[preds[0]].sequence.size();
  for (Vertex p : preds) minLength = std::min(minLength, graph[p].sequence.size());
  const std::string& first = graph[preds[0]].sequence;
  std::size_t suffixLength = 0;
  // Compares the sequences backwards from their last base, and minLength keeps the index inside
  // the shortest one.
  for (; suffixLength < minLength; ++suffixLength) {
    const char c = first[first.size() - 1 - suffixLength];
    bool same = true;
    for (Vertex p : preds) {
      const std::string& s = graph[p].sequence;
      if (s[s.size() - 1 - suffixLength] != c) {
        same = false;
        break;
      }
    }
    if (!same) break;
  }

  // This id is spent whatever follows.
  graph.takeVertexId();

  if (suffixLength == 0) return false;
  const Vertex cachedSource = graph.refSource();
  for (Vertex p : preds) {
    // A reference source spelled entirely by the suffix would get no prefix vertex of its own, so
    // the split is refused.
    if (p == cachedSource || graph.isReferenceSource(p)) {
      if (graph[p].sequence.size() == suffixLength) return false;
      break;
    }
  }
  bool allAreSuffix = true;
  // If every predecessor is exactly the suffix, splitting would only swap each for a copy of
  // itself and still report a change.
  for (Vertex p : preds) allAreSuffix = allAreSuffix && graph[p].sequence.size() == suffixLength;
  if (allAreSuffix) return false;

  const std::string suffix = first.substr(first.size() - suffixLength);
  for (std::size_t i = 0; i < preds.size(); ++i) {
    const Vertex p = preds[i];
    const Vertex s = addSequenceVertex(graph, suffix);
    // A predecessor equal to the suffix gets no prefix vertex, so its in-edges go straight to the
    // suffix vertex.
    Vertex top = s;
    const std::string& seq = graph[p].sequence;
    if (seq.size() > suffixLength) {
      top = addSequenceVertex(graph, seq.substr(0, seq.size() - suffixLength));
      graph.addEdge(top, s, 1, toV[i].isRef);
    }
    graph.addEdge(s, v, toV[i].multiplicity, toV[i].isRef);
    for (const Edge& e : graph.inEdges(p)) graph.addEdge(e.source, top, graph[e].multiplicity, graph[e].isRef);
  }
  for (Vertex p : preds) graph.removeVertex(p);
  return true;
}

// A single predecessor is enough: CGT leading to GG becomes CGTGG. With several equal ones, the
// parents of all of them lead to the one merged vertex.
bool mergeCommonSuffix(SeqGraph& graph, Vertex v) {
  const std::size_t n = graph.inDegree(v);
  if (n == 0) return false;
  std::vector<Vertex> preds;
  preds.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vertex p = graph.inEdge(v, i).source;
    // A self-loop makes v its own predecessor; merging would remove v twice.
    if (p == v) return false;
    if (graph.outDegree(p) != 1 || graph.inDegree(p) == 0) return false;
    if (graph[p].sequence != graph[preds.empty() ? p : preds[0]].sequence) return false;
    preds.push_back(p);
  }

  const Vertex merged = addSequenceVertex(graph, graph[preds[0]].sequence + graph[v].sequence);
  for (Vertex p : preds) {
    for (const Edge& e : graph.inEdges(p)) graph.addEdge(e.source, merged, graph[e].multiplicity, graph[e].isRef);
  }
  // Read after the in-edges were copied. If v leads back to a predecessor, v has by now gained an
  // edge to merged, and copying it here turns the cycle into a self-loop on merged.
  for (const Edge& e : graph.outEdges(v)) graph.addEdge(merged, e.target, graph[e].multiplicity, graph[e].isRef);
  for (Vertex p : preds) graph.removeVertex(p);
  graph.removeVertex(v);
  return true;
}

bool simplifyIteration(SeqGraph& graph, int iteration, const std::string& dumpPrefix, bool debug) {
  auto never = [](Vertex) { return false; };
  dump(graph, debug, "%ssimplifyGraph.%d.1.dot", dumpPrefix, iteration);

  const bool diamonds = repeatOverVertices(graph, mergeDiamonds, never);
  dump(graph, debug, "%ssimplifyGraph.%d.2.diamonds.dot", dumpPrefix, iteration);

  const bool tails = repeatOverVertices(graph, mergeTails, never);
  dump(graph, debug, "%ssimplifyGraph.%d.2.tails.dot", dumpPrefix, iteration);

  // Each vertex id is tried once per round, so splitting ends even though
  // it adds vertices.
  std::vector<uint8_t> tried;  // by vertex id
  bool triedUnnumbered = false;
  // Answers whether v was tried before and marks it as tried in the same call. The table grows on
  // demand because splits create higher ids; vertices with a negative id share one flag, so only
  // the first of them is tried.
  auto alreadyTried = [&](Vertex v) {
    const int id = graph[v].id;
    if (id < 0) return std::exchange(triedUnnumbered, true);
    if (static_cast<std::size_t>(id) >= tried.size()) tried.resize(static_cast<std::size_t>(id) + 1, 0);
    return std::exchange(tried[static_cast<std::size_t>(id)], uint8_t{1}) != 0;
  };
  const bool split = repeatOverVertices(graph, splitCommonSuffix, alreadyTried);
  dump(graph, debug, "%ssimplifyGraph.%d.3.split_suffix.dot", dumpPrefix, iteration);

  const bool merged = repeatOverVertices(graph, mergeCommonSuffix, never);
  dump(graph, debug, "%ssimplifyGraph.%d.4.merge_suffix.dot", dumpPrefix, iteration);

  const bool zipped = zipLinearChains(graph);
  // Each result is stored before being combined, so a change in an early pass does not skip the
  // later ones.
  return diamonds || tails || split || merged || zipped;
}

namespace detail {

void simplifyRounds(bool debug, SeqGraph& graph, const std::string& dumpPrefix, int maxIterations,
                    const SimplifyRound& round) {
  if (maxIterations <= 0) return;
  constexpr int kMaxRounds = 101;
  std::unique_ptr<Snapshot> previous;
  for (int i = 0;;) {
    if (!round(graph, i)) break;
    // The first snapshot is taken in round i = 6, so the earliest possible match is in round i =
    // 7.
    if (i > 5) {
      Snapshot now = Snapshot::of(graph);
      if (previous && *previous == now) break;
      previous.reset(new Snapshot(std::move(now)));
    }
    ++i;
    // Tested before the round limit, so maxIterations = 101 ends quietly after 101 rounds, while
    // 102 or more throws at that point.
    if (i == maxIterations) break;
    if (i == kMaxRounds) {
      if (debug) {
        logger.write(kLogWarn,
                     "Infinite loop detected in simpliciation routines.  Writing current graph to debugMeMark.dot");
        dumpGraph(graph, dumpPrefix + "debugMeMark.dot", true, 0, 0);
      }
      throw std::runtime_error("Infinite loop detected in simplification routines for kmer graph " +
                               std::to_string(graph.kmerSize()));
    }
  }
}

}  // namespace detail

void simplifyGraph(bool debug, SeqGraph& graph, const std::string& dumpPrefix, int maxIterations) {
  // Runs even when maxIterations is 0 or negative, in which case it is the only step.
  zipLinearChains(graph);
  detail::simplifyRounds(debug, graph, dumpPrefix, maxIterations, [&](SeqGraph& g, int i) {
    return simplifyIteration(g, i, dumpPrefix, debug);
  });
}

}  // namespace GRAPH
