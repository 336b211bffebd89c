/*
 * Rewrites the children of one vertex so that the sequence they have in common is stored once.
 * mergeDiamonds and mergeTails check the shape below a vertex, let a SplitSharedSequence measure
 * the shared ends, then run buildSplitGraph and applySplit in that order. The first step only
 * reads the siblings and gathers the result in a small graph of its own; the second deletes the
 * siblings and copies that result into the main graph. A vertex handle belongs to one graph, so
 * applySplit translates between the two with a map.
 */
#include "algo/assembler/SplitSharedSequence.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace GRAPH {

namespace {

// The targets of v's out-edges, in order.
std::vector<Vertex> successors(const SeqGraph& graph, Vertex v) {
  // A copy of the handles, not a view of the edges: the splitter keeps a pointer to this list and
  // walks it while applySplit removes those very vertices.
  std::vector<Vertex> out;
  const std::size_t n = graph.outDegree(v);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(graph.outEdge(v, i).target);
  return out;
}

// Multiplicity and reference flag of the single edge on one side of a
// sibling; a side with another number of edges weighs 0 and takes the
// sibling's onRefEdge.
struct Weight {
  int multiplicity;
  bool isRef;
};

Weight sideWeight(const SeqGraph& graph, Vertex v, bool incoming) {
  // A dead end handled by mergeTails has no out-edge, so its outgoing side weighs 0 and takes its
  // reference flag from the vertex.
  const std::size_t degree = incoming ? graph.inDegree(v) : graph.outDegree(v);
  if (degree == 1) {
    const SimpleEdge& e = graph[incoming ? graph.inEdge(v, 0) : graph.outEdge(v, 0)];
    return {e.multiplicity, e.isRef};
  }
  return {0, graph[v].onRefEdge};
}

Vertex addSequenceVertex(SeqGraph& graph, const std::string& sequence, int id) {
  return graph.addVertex(SeqStringVertex(sequence, id));
}

}  // namespace

void commonPrefixAndSuffix(const SeqGraph& graph, const std::vector<Vertex>& siblings, std::string& prefix,
                           std::string& suffix) {
  prefix.clear();
  suffix.clear();
  if (siblings.empty()) return;
  std::size_t minLength = graph[siblings[0]].sequence.size();
  for (Vertex v : siblings) minLength = std::min(minLength, graph[v].sequence.size());

  const std::string& first = graph[siblings[0]].sequence;
  std::size_t prefixLength = 0;
  while (prefixLength < minLength) {
    const char c = first[prefixLength];
    bool same = true;
    for (Vertex v : siblings) {
      if (graph[v].sequence[prefixLength] != c) {
        same = false;
        break;
      }
    }
    if (!same) break;
    ++prefixLength;
  }

  // The prefix is measured first and the suffix gets only what it leaves of the shortest sibling,
  // so no base is used twice. AA and AAA: prefix AA, room 2 - 2 = 0, suffix empty.
  const std::size_t maxSuffix = minLength - prefixLength;
  std::size_t suffixLength = 0;
  while (suffixLength < maxSuffix) {
    const char c = first[first.size() - 1 - suffixLength];
    bool same = true;
    for (Vertex v : siblings) {
      const std::string& s = graph[v].sequence;
      if (s[s.size() - 1 - suffixLength] != c) {
        same = false;
        break;
      }
    }
    if (!same) break;
    ++suffixLength;
  }

  prefix.assign(first, 0, prefixLength);
  suffix.assign(first, first.size() - suffixLength, suffixLength);
}

// Only measures and leaves the graph as it is, so a caller can read prefix() and suffix() and
// still give up the split.
SplitSharedSequence::SplitSharedSequence(SeqGraph& graph, const std::vector<Vertex>& toSplits)
    : graph_(&graph), toSplits_(&toSplits) {
  if (toSplits.size() < 2) throw std::runtime_error("number of toSplits < 2");
  commonPrefixAndSuffix(graph, toSplits, prefix_, suffix_);
}

SplitSharedSequence::~SplitSharedSequence() = default;

void SplitSharedSequence::buildSplitGraph() {
  splitGraph_.reset();
  middleVertices_.clear();
  splitGraph_.reset(new SeqGraph(graph_->kmerSize(), graph_->vertexIdCounter()));
  SeqGraph& split = *splitGraph_;
  prefixVertex_ = addSequenceVertex(split, prefix_, split.takeVertexId());
  suffixVertex_ = addSequenceVertex(split, suffix_, split.takeVertexId());

  const SeqGraph& main = *graph_;
  for (Vertex sibling : *toSplits_) {
    const Weight in = sideWeight(main, sibling, true);
    const Weight out = sideWeight(main, sibling, false);
    const std::string& seq = main[sibling].sequence;
    // Never negative, since prefix and suffix together fit into the shortest sibling. ACGAC beside
    // ACGTAC: prefix ACG, suffix AC, lengths 5 - 3 - 2 = 0 and 6 - 3 - 2 = 1.
    const long middleLength = static_cast<long>(seq.size()) - static_cast<long>(prefix_.size()) -
                              static_cast<long>(suffix_.size());
    if (middleLength < 1) {
      // Both sides of the sibling collapse into this one edge, so their weights are added: 3 in
      // and 2 out become 5.
      split.addEdge(prefixVertex_, suffixVertex_, in.multiplicity + out.multiplicity, in.isRef || out.isRef);
    } else {
      Vertex middle = addSequenceVertex(split, seq.substr(prefix_.size(), static_cast<std::size_t>(middleLength)),
                                        split.takeVertexId());
      middleVertices_.push_back(middle);
      split.addEdge(prefixVertex_, middle, in.multiplicity, in.isRef);
      split.addEdge(middle, suffixVertex_, out.multiplicity, out.isRef);
    }
  }
}

void SplitSharedSequence::applySplit(Vertex top, Vertex bottom) {
  if (!splitGraph_) throw std::runtime_error("splitGraph is NULL");
  SeqGraph& main = *graph_;
  const SeqGraph& split = *splitGraph_;

  const bool directOnly =
      split.outDegree(prefixVertex_) == 1 && split.outEdge(prefixVertex_, 0).target == suffixVertex_;

  // The split graph already holds the siblings' text and weights, so nothing below needs to read
  // them again.
  for (Vertex sibling : *toSplits_) main.removeVertex(sibling);

  // From a middle's handle in the split graph to its copy in the main graph; the copy keeps the id
  // taken in buildSplitGraph.
  std::unordered_map<Vertex, Vertex> copies;
  for (Vertex middle : middleVertices_) {
    copies[middle] = addSequenceVertex(main, split[middle].sequence, split[middle].id);
  }

  Vertex prefixPlace = NULL_Vertex;
  // With an empty prefix, top itself plays the prefix vertex and the middles hang from it. Without
  // a top, middles still get a common parent, even one with an empty sequence; only a lone direct
  // edge goes without, which leaves prefixPlace null.
  if (prefix_.empty() && (top != NULL_Vertex || directOnly)) {
    prefixPlace = top;
  } else {
    prefixPlace = addSequenceVertex(main, split[prefixVertex_].sequence, split[prefixVertex_].id);
    if (top != NULL_Vertex) {
      bool anyRef = false;
      for (const Edge& e : split.outEdges(prefixVertex_)) anyRef = anyRef || split[e].isRef;
      // The siblings' incoming weights stay on the edges below the prefix; this new link gets
      // multiplicity 1 and is reference when one of those edges is.
      main.addEdge(top, prefixPlace, 1, anyRef);
    }
  }

  Vertex suffixPlace = NULL_Vertex;
  // The same choice at the lower end. Tails that share only a prefix come here with a null bottom
  // and an empty suffix, so their middles are joined at a new vertex with an empty sequence.
  if (!suffix_.empty() || (!directOnly && bottom == NULL_Vertex)) {
    suffixPlace = addSequenceVertex(main, split[suffixVertex_].sequence, split[suffixVertex_].id);
    if (bottom != NULL_Vertex) {
      bool anyRef = false;
      for (const Edge& e : split.inEdges(suffixVertex_)) anyRef = anyRef || split[e].isRef;
      main.addEdge(suffixPlace, bottom, 1, anyRef);
    }
  } else {
    suffixPlace = bottom;
  }

  if (prefixPlace != NULL_Vertex) {
    for (const Edge& e : split.outEdges(prefixVertex_)) {
      const SimpleEdge& data = split[e];
      if (e.target == suffixVertex_) {
        if (suffixPlace != NULL_Vertex) main.addEdge(prefixPlace, suffixPlace, data.multiplicity, data.isRef);
      } else {
        main.addEdge(prefixPlace, copies.at(e.target), data.multiplicity, data.isRef);
      }
    }
  }
  if (suffixPlace != NULL_Vertex) {
    for (const Edge& e : split.inEdges(suffixVertex_)) {
      // The direct edge was placed by the loop over the prefix vertex's out-edges; without this
      // skip, copies.at would throw, as the prefix vertex is not in the map.
      if (e.source == prefixVertex_) continue;
      const SimpleEdge& data = split[e];
      main.addEdge(copies.at(e.source), suffixPlace, data.multiplicity, data.isRef);
    }
  }
}

bool mergeDiamonds(SeqGraph& graph, Vertex top) {
  // Runs on every vertex of every walk: most have no two successors.
  if (graph.outDegree(top) < 2) return false;
  const std::vector<Vertex> siblings = successors(graph, top);

  Vertex bottom = NULL_Vertex;
  for (Vertex sibling : siblings) {
    if (graph.inDegree(sibling) != 1 || graph.outDegree(sibling) < 1) return false;
    const std::size_t n = graph.outDegree(sibling);
    for (std::size_t i = 0; i < n; ++i) {
      const Vertex target = graph.outEdge(sibling, i).target;
      if (bottom == NULL_Vertex) {
        bottom = target;
      } else if (target != bottom) {
        return false;
      }
    }
  }
  // Each sibling sends at least one edge to bottom, so equal counts mean exactly one edge each and
  // no parent from elsewhere. sideWeight then finds a single edge on both sides of every sibling.
  if (graph.inDegree(bottom) != siblings.size()) return false;

  SplitSharedSequence splitter(graph, siblings);
  if (splitter.prefix().empty() && splitter.suffix().empty()) {
    // The prefix and suffix vertices would have taken these two ids.
    graph.takeVertexId();
    graph.takeVertexId();
    return false;
  }
  splitter.buildSplitGraph();
  splitter.applySplit(top, bottom);
  return true;
}

bool mergeTails(SeqGraph& graph, Vertex top) {
  // Runs on every vertex of every walk: most have no two successors.
  if (graph.outDegree(top) < 2) return false;
  const std::vector<Vertex> siblings = successors(graph, top);
  for (Vertex sibling : siblings) {
    if (graph.outDegree(sibling) != 0 || graph.inDegree(sibling) > 1) return false;
  }

  SplitSharedSequence splitter(graph, siblings);
  constexpr std::size_t kMinShared = 10;
  // One end of 10 bases is enough, and then both ends are factored out: prefix 4 and suffix 12
  // pass, 9 and 9 do not. Giving up here takes no ids, unlike a diamond with nothing shared.
  if (splitter.prefix().size() < kMinShared && splitter.suffix().size() < kMinShared) return false;
  splitter.buildSplitGraph();
  splitter.applySplit(top, NULL_Vertex);
  return true;
}

}  // namespace GRAPH
