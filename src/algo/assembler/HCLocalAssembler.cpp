/*
 * Turns one region's sequences into candidate haplotypes by building graphs at several k-mer
 * sizes. Control runs from runLocalAssembly_ to assembleGraphs, which calls createGraph once per
 * size, then through checkGraph as a filter, and last to findHaplotypes, which hands each graph's
 * best paths to addHaplotypesFromPaths. The AssemblyResult objects own the sequence graphs, and
 * the later stages only borrow pointers to them. A failure is contained at the size or graph where
 * it happens, except a resource failure, which is rethrown and ends the run. The vertex id
 * counters are members, so they persist from one size to the next.
 */
#include "algo/assembler/HCLocalAssembler.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "algo/assembler/AssemblyGraphCleaning.h"
#include "algo/assembler/DanglingEndRecovery.h"
#include "algo/assembler/GraphSimplify.h"
#include "algo/assembler/GraphText.h"
#include "algo/assembler/HaplotypeAlignment.h"
#include "algo/assembler/HaplotypeCandidates.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "base/Logger.h"
#include "base/ResourceFailure.h"
#include "base/Profile.h"
#include "readdata/bam/ReadGroupInfo.h"

namespace {

ProfileCounter* counter(const char* name) { return getProfileCounter(name); }

}  // namespace

void HCLocalAssembler::runLocalAssembly_(GRAPH::ReadSequenceList& sequences, const Haplotype& refHaplotype,
                                         AssemblyResultSet& result) {
  // The reference goes in before any graph work, so the result holds it whatever the later steps
  // reject or throw.
  result.add(&refHaplotype);
  std::vector<std::unique_ptr<GRAPH::AssemblyResult>> results;
  {
    static ProfileCounter* c = counter("\"assemble\"");
    ProfileTimer timer(c);
    results = assembleGraphs(sequences, refHaplotype);
  }
  // These raw pointers lead into `results`, which must stay alive and unchanged until
  // findHaplotypes returns.
  std::vector<GRAPH::SeqGraph*> graphs;
  {
    static ProfileCounter* c = counter("\"checkGraph\"");
    ProfileTimer timer(c);
    for (const auto& r : results) {
      // Only status 2 carries on. Status 0 comes with a null graph, and status 1 still owns a
      // graph, but one that lacks a reference end.
      if (r->status != 2 || !r->graph) continue;
      try {
        checkGraph(*r->graph, refHaplotype);
        // This follows checkGraph inside the try, so a graph whose check throws never enters the
        // list.
        graphs.push_back(r->graph.get());
      } catch (const std::exception& e) {
        if (isResourceFailure(e)) throw;
        logContainedError(e.what());
      }
    }
  }
  static ProfileCounter* c = counter("\"findHaplotype\"");
  ProfileTimer timer(c);
  findHaplotypes(graphs, refHaplotype, result);
}

std::vector<std::unique_ptr<GRAPH::AssemblyResult>> HCLocalAssembler::assembleGraphs(
    const GRAPH::ReadSequenceList& sequences, const Haplotype& refHaplotype) {
  std::vector<std::unique_ptr<GRAPH::AssemblyResult>> results;
  // Runs one size and keeps its outcome. A null return or a contained exception leaves `results`
  // unchanged, and that emptiness is what the fallback below tests. A status 0 result does count
  // as an outcome: with a 20-base reference and sizes 10 and 25, a rejected 10 followed by the
  // status 0 of 25 means no larger size is tried.
  auto attempt = [&](int k, bool skipComplexityTest, bool allowRepeats) {
    try {
      std::unique_ptr<GRAPH::AssemblyResult> r = createGraph(sequences, refHaplotype, k, skipComplexityTest, allowRepeats);
      if (r) results.push_back(std::move(r));
    } catch (const std::exception& e) {
      if (isResourceFailure(e)) throw;
      logContainedError(e.what());
    }
  };
  for (int32_t k : kmerSizes) attempt(k, allowLowComplexityGraphs, allowRepeatedRefKmers);
  if (results.empty() && !allowLowComplexityGraphs && !kmerSizes.empty()) {
    // With the default sizes 10 and 25 the fallback tries 35, 45, 55, 65, 75 and 85, stopping at
    // the first that gives a result. Only the sixth try drops the complexity test and permits
    // repeated reference k-mers regardless of the settings, so stricter graphs get their chance
    // first.
    int k = *std::max_element(kmerSizes.begin(), kmerSizes.end()) + 10;
    for (int i = 1; i <= 6 && results.empty(); ++i, k += 10) attempt(k, i == 6, i == 6 || allowRepeatedRefKmers);
    usedLargerKmers = !results.empty();
  }
  return results;
}

std::unique_ptr<GRAPH::AssemblyResult> HCLocalAssembler::createGraph(const GRAPH::ReadSequenceList& sequences,
                                                                     const Haplotype& refHaplotype, int k,
                                                                     bool skipComplexityTest,
                                                                     bool allowRepeatedRefKmers) {
  // The length is unsigned 64-bit, so it is cast to keep the comparison signed. The non-null
  // result with status 0 tells the caller that the size was answered rather than rejected.
  if (static_cast<int64_t>(refHaplotype.len) < k) return std::make_unique<GRAPH::AssemblyResult>(0, nullptr);
  const std::string loc = refHaplotype.loc.toString();
  // Either switch turns dumping on, while the log messages below about chosen and rejected sizes
  // depend on dumpGraphs alone.
  const bool dumping = dumpGraphs || (debugFlags & 4);
  auto dumpName = [&](const char* step) {
    char name[1024];
    std::snprintf(name, sizeof name, "%s-sequenceGraph.%d.%s.dot", loc.c_str(), k, step);
    return std::string(name);
  };
  auto dumpKmerGraph = [&](const GRAPH::SeqKmerGraph& g, const char* step) {
    if (dumping) GRAPH::dumpGraph(g, dumpName(step), dumpGraphs, static_cast<int>(debugFlags), pruneFactor);
  };
  auto dumpSeqGraph = [&](const GRAPH::SeqGraph& g, const char* step) {
    if (dumping) GRAPH::dumpGraph(g, dumpName(step), dumpGraphs, static_cast<int>(debugFlags), pruneFactor);
  };

  // Both the builder and the dangling-end recovery take this factory's address, so it is declared
  // ahead of them and destroyed after them.
  GRAPH::KMerFactory factory;
  GRAPH::ReadSequenceKmerGraphBuilder builder(&factory, &sequences, k, !recoverDanglingBranches, pruningSampleCount,
                                              allowRepeatedRefKmers);
  std::unique_ptr<GRAPH::SeqKmerGraph> graph;
  {
    static ProfileCounter* c = counter("\"assemble_buildGraph\"");
    ProfileTimer timer(c);
    graph = builder.buildGraph(&kmerVertexIdCounter, static_cast<int>(debugFlags));
  }
  if (!graph) return nullptr;
  dumpKmerGraph(*graph, "0.0.raw_readthreading_graph");

  // A rejection is only recorded here. The return waits for the third profiled block, so a
  // rejected size skips pruning and recovery but still passes through that block's timer.
  bool rejected = false;
  {
    static ProfileCounter* c = counter("\"assemble_kg_op1\"");
    ProfileTimer timer(c);
    // The cycle test comes first and does not depend on skipComplexityTest, so a cyclic graph is
    // rejected even on the last fallback try.
    if (graph->hasCycle()) {
      rejected = true;
      if (dumpGraphs)
        assemblerLogger().logf(kLogInfo, "Not using kmer size of %d in read threading assembler because it contains a cycle", k);
    } else if (!skipComplexityTest && !builder.nonUniqueCount().empty()) {
      const auto& counts = builder.nonUniqueCount();
      const auto& vertices = builder.kmerVertex();
      // Counts entries, not occurrences: an index adds one to `repeated` when its count is
      // non-zero, whatever the count, and one to `unique` when it has a vertex. The size guard
      // covers a vertex list shorter than the counts.
      int64_t repeated = 0;
      int64_t unique = 0;
      for (size_t i = 0; i < counts.size(); ++i) {
        repeated += counts[i] != 0 ? 1 : 0;
        unique += (i < vertices.size() && vertices[i] != GRAPH::NULL_Vertex) ? 1 : 0;
      }
      // At least four unique k-mers are needed for each repeated one: with 10 repeated, 40 unique
      // pass and 39 are rejected.
      if (unique < 4 * repeated) {
        rejected = true;
        if (dumpGraphs)
          assemblerLogger().logf(kLogInfo,
                        "Not using kmer size of %d in read threading assembler because it does not produce a graph "
                        "with enough complexity",
                        k);
      }
    }
    if (!rejected) {
      GRAPH::pruneLowWeightChains(pruneFactor, *graph);
      dumpKmerGraph(*graph, "0.0.pruneLowWeightChains");
    }
  }
  if (!rejected && recoverDanglingBranches) {
    static ProfileCounter* c = counter("\"assemble_kg_op2\"");
    ProfileTimer timer(c);
    GRAPH::DanglingEndRecovery recovery(&factory, graph.get(), -1);
    // Tails are joined before heads, so the second pass works on the graph as the first one left
    // it.
    recovery.recoverDanglingTails(pruneFactor, minDanglingBranchLength);
    dumpKmerGraph(*graph, "0.0.recoverDanglingTails");
    recovery.recoverDanglingHeads(pruneFactor, minDanglingBranchLength);
    dumpKmerGraph(*graph, "0.0.recoverDanglingHeads");
  }
  {
    static ProfileCounter* c = counter("\"assemble_kg_op3\"");
    ProfileTimer timer(c);
    if (rejected) return nullptr;
    // This comes after recovery, so a branch that was joined back is judged in its joined state.
    if (removePathsNotConnectedToRef) {
      GRAPH::removePathsNotConnectedToRef(*graph);
      dumpKmerGraph(*graph, "0.1.cleaned_readthreading_graph");
    }
  }
  std::unique_ptr<GRAPH::SeqGraph> seqGraph;
  {
    static ProfileCounter* c = counter("\"assemble_sg_create\"");
    ProfileTimer timer(c);
    seqGraph = GRAPH::convertToSequenceGraph(*graph, &seqVertexIdCounter);
    dumpSeqGraph(*seqGraph, "0.1.initial_seqgraph");
  }
  // Status 2 is given here without any cleaning, so the graph passes the caller's status filter.
  // checkGraph still drops it if a reference end is absent.
  if (returnUncleanedGraph) return std::make_unique<GRAPH::AssemblyResult>(2, std::move(seqGraph));
  static ProfileCounter* c = counter("\"assemble_sg_clean\"");
  ProfileTimer timer(c);
  if (dumpGraphs) assemblerLogger().logf(kLogInfo, "Using kmer size of %d in read threading assembler", seqGraph->kmerSize());
  dumpSeqGraph(*seqGraph, "0.2.initial_seqgraph");
  GRAPH::removeEdgesBeyondReferenceEnds(*seqGraph);
  GRAPH::GraphDumpSettings dumps;
  dumps.dumpGraphs = dumpGraphs;
  dumps.debugFlags = static_cast<int>(debugFlags);
  dumps.pruneFactor = pruneFactor;
  // The cleaning edits the graph in place, and its status alone decides whether runLocalAssembly_
  // goes on with it.
  const int status = GRAPH::cleanSequenceGraph(*seqGraph, dumps);
  return std::make_unique<GRAPH::AssemblyResult>(status, std::move(seqGraph));
}

// Throws when a reference end is absent, which makes the caller drop the graph. Otherwise it
// follows reference edges from source to sink and joins the vertex sequences for comparison.
void HCLocalAssembler::checkGraph(const GRAPH::SeqGraph& graph, const Haplotype& refHaplotype) const {
  const GRAPH::Vertex source = graph.getReferenceSourceVertex();
  if (source == GRAPH::NULL_Vertex) throw std::runtime_error("reference source vertex is NULL_Vertex");
  const GRAPH::Vertex sink = graph.getReferenceSinkVertex();
  if (sink == GRAPH::NULL_Vertex) throw std::runtime_error("reference sink vertex is NULL_Vertex");
  // The reference path should spell the reference; a graph that does not is
  // kept all the same, and the difference only traced.
  std::string path = graph[source].sequence;
  GRAPH::Vertex v = source;
  // The step limit ends the walk even if reference edges form a loop. A simple path over 5
  // vertices needs only 4 steps, so the limit never cuts one short.
  for (size_t step = 0; v != sink && step < graph.numVertices(); ++step) {
    GRAPH::Vertex next = GRAPH::NULL_Vertex;
    // The test on `next` stops the scan at the first reference edge, so that one is followed if a
    // vertex has several.
    for (size_t j = 0; j < graph.outDegree(v) && next == GRAPH::NULL_Vertex; ++j) {
      const GRAPH::Edge e = graph.outEdge(v, j);
      if (graph[e].isRef) next = e.target;
    }
    // A dead end before the sink is not an error; the shortened path simply goes into the
    // comparison below.
    if (next == GRAPH::NULL_Vertex) break;
    v = next;
    path += graph[v].sequence;
  }
  const std::string ref(refHaplotype.bases, refHaplotype.len);
  if (path != ref && (debugFlags & 4))
    assemblerLogger().logf(kLogDebug,
                  "Mismatch between the reference haplotype and the reference path. for graph "
                  "SeqBaseGraph_kmerSize=%d_ graph = %s haplotype = %s",
                  graph.kmerSize(), path.c_str(), ref.c_str());
}

void HCLocalAssembler::findHaplotypes(const std::vector<GRAPH::SeqGraph*>& graphs, const Haplotype& refHaplotype,
                                      AssemblyResultSet& result) {
  // With no reference bases there is nothing to align against, so the result keeps only what it
  // already holds.
  if (refHaplotype.len == 0) {
    assemblerLogger().logf(kLogWarn, "Warning in Smith-Waterman: zero ref length");
    return;
  }
  std::vector<GRAPH::HaplotypeInfo> paths;
  for (GRAPH::SeqGraph* graph : graphs) {
    // The try sits inside the loop, so a graph that fails does not stop the remaining graphs from
    // adding candidates.
    try {
      GRAPH::findBestPaths(*graph, maxPaths, paths);
      static ProfileCounter* c = counter("\"assemble_computecigar\"");
      ProfileTimer timer(c);
      addHaplotypesFromPaths(paths, refHaplotype, graph->kmerSize(), result);
    } catch (const std::exception& e) {
      if (isResourceFailure(e)) throw;
      logContainedError(e.what());
    }
  }
}

void HCLocalAssembler::addHaplotypesFromPaths(const std::vector<GRAPH::HaplotypeInfo>& paths,
                                              const Haplotype& refHaplotype, int kmerSize, AssemblyResultSet& result) {
  // The paths of one graph are all collected before alignAll runs, because the way they are
  // aligned depends on how many candidates there are.
  CandidateAlignment alignment(refHaplotype, result);
  for (const GRAPH::HaplotypeInfo& path : paths) alignment.addComplete(path);
  alignment.alignAll(*this, kmerSize, dumpGraphs);
}
