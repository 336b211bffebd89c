#ifndef DRIVER_ALGO_ASSEMBLER_READSEQUENCEKMERGRAPHBUILDER_H
#define DRIVER_ALGO_ASSEMBLER_READSEQUENCEKMERGRAPHBUILDER_H

// The read-threading k-mer graph: every sequence of a region's list is cut
// into k-mers (interned in a KMerFactory, so each distinct text is a dense
// index) and threaded, sample by sample, through a de Bruijn-style graph.
// A k-mer that occurs twice inside one sequence is "repeated": it never
// gets a shared vertex, each occurrence gets its own, so repeats do not fold
// the graph into cycles. Every edge counts the (weighted) sequences passing
// it, in total and for the sample being threaded; when a sample closes, its
// count joins a small heap of the largest per-sample counts, whose smallest
// entry is what pruning looks at.
//
// With k = 3, reference ACGTT and a read CGTA:
//
//   ACG -> CGT -> GTT        (reference edges, multiplicity 1, then 2 and 1)
//           \--> GTA         (read edge, multiplicity 1)
//
// The builder, the factory and the list belong to one assembly task. The
// graph's vertices point at the factory's records, which point into the
// list's bases: the list and the factory must outlive every use of the
// graph.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "algo/assembler/Graph.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/ReadSequence.h"

namespace GRAPH {

// The evidence records the path-graph conversion fills: where each k-mer
// occurs in the prepared sequences.
using KmerThreadingInfo = KmerEvidence;

// The k-mer graph of one build.
class SeqKmerGraph final : public KmerGraphBase {
 public:
  // singleSampleCapacity: per-sample counts each new edge keeps (negative:
  // all of them; 0 makes createEdge fail).
  SeqKmerGraph(int kmerSize, int* vertexIdCounter, int singleSampleCapacity)
      : KmerGraphBase(kmerSize, vertexIdCounter), singleSampleCapacity(singleSampleCapacity) {}

  // A new edge payload of this graph's capacity: multiplicity m, heap {m},
  // current count m. Throws std::runtime_error "singleSampleCapacity <= 0"
  // for a capacity of 0.
  MultiSampleEdge createEdge(bool isRef, int multiplicity) const {
    return MultiSampleEdge(isRef, multiplicity, singleSampleCapacity);
  }
  // The edge source -> target when there is one (unchanged), else a new copy
  // of `edge` (heap {multiplicity}, current count = multiplicity).
  Edge addEdgeIfAbsent(Vertex source, Vertex target, const MultiSampleEdge& edge);

  // A new vertex for k-mer `index` of `factory`, with the next id.
  Vertex addKmerVertex(const KMerFactory& factory, uint64_t index);

  int singleSampleCapacity;
  int refSourceKmer = -1;  // k-mer index of the reference's first k-mer
  int refSinkKmer = -1;    // and of its last
};

// The smallest kept per-sample count of an edge, read as 32-bit signed.
int32_t pruningMultiplicity(const MultiSampleEdge& edge);

// The k-mer indices of a prepared sequence, kept in its builder's one
// array.
struct KmerIds {
  const uint64_t* ids = nullptr;
  size_t count = 0;
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  uint64_t operator[](size_t i) const { return ids[i]; }
  const uint64_t* begin() const { return ids; }
  const uint64_t* end() const { return ids + count; }
};

// One prepared sequence: the k-mer index at each position 0 .. stop - k.
struct KmerSequence {
  const ReadSequence* sequence = nullptr;
  KmerIds kmerIds;
};

struct SampleGroup {
  const void* sampleKey = nullptr;
  std::vector<KmerSequence> kmerSequences;
};

class ReadSequenceKmerGraphBuilder {
 public:
  // Interns every k-mer of every sequence of `list` at least kmerSize long
  // (measured from start to stop) into `factory`; both are borrowed and
  // must outlive the builder. startAtKnownVertexOnly: a read starts
  // threading only at a k-mer that already has a vertex. Throws
  // std::runtime_error "bad minkKmerSize" for kmerSize < 1.
  ReadSequenceKmerGraphBuilder(KMerFactory* factory, const ReadSequenceList* list, int kmerSize,
                               bool startAtKnownVertexOnly, int pruningSampleCount, bool allowRepeatedRefKmers);
  ~ReadSequenceKmerGraphBuilder();
  ReadSequenceKmerGraphBuilder(const ReadSequenceKmerGraphBuilder&) = delete;
  ReadSequenceKmerGraphBuilder& operator=(const ReadSequenceKmerGraphBuilder&) = delete;

  // The threaded graph, or null when the reference holds a repeated k-mer
  // and repeats are not allowed (the builder then holds no sequences). Bit
  // 32 of debugFlags dumps the graph after each sequence. Throws
  // std::runtime_error "Found two refSources! ..." for a second reference
  // and "unique vertex merged into the reference graph ..." when the
  // reference runs into a vertex of another sequence.
  std::unique_ptr<SeqKmerGraph> buildGraph(int* vertexIdCounter, int debugFlags);
  // The graph in which every distinct k-mer has at most one vertex (cycles
  // possible), without backward crediting.
  std::unique_ptr<SeqKmerGraph> buildPlainGraph(int* vertexIdCounter, int debugFlags);

  // For every k-mer position from each sequence's start whose k-mer maps to
  // a node (kmerToNode[index] >= 0), appends the occurrence to
  // evidence[node] (reference) or evidence[node + offset] (others).
  void collectKmerEvidence(const std::vector<int32_t>& kmerToNode, std::deque<KmerThreadingInfo>& evidence,
                           int32_t offset) const;

  int kmerSize() const { return kmerSize_; }
  bool built() const { return built_; }
  const std::vector<SampleGroup>& sampleGroups() const { return sampleGroups_; }
  // By k-mer index, after a build: sequences holding the k-mer twice or
  // more, and the one vertex of a unique k-mer (or null).
  const std::vector<int32_t>& nonUniqueCount() const { return nonUniqueCount_; }
  const std::vector<Vertex>& kmerVertex() const { return kmerVertex_; }

 private:
  void prepareSequences();
  void computeKmerIds(const ReadSequence& sequence, std::vector<uint64_t>& ids);  // appends
  void countRepeatedKmers();
  void resetArrays();
  std::unique_ptr<SeqKmerGraph> newGraph(int* vertexIdCounter) const;
  void threadAll(SeqKmerGraph& graph, int debugFlags);
  void threadOneSequence(SeqKmerGraph& graph, const KmerSequence& ks);
  Vertex newVertex(SeqKmerGraph& graph, uint64_t index, bool fromStep);
  Vertex stepToNextKmer(SeqKmerGraph& graph, Vertex current, const ReadSequence& sequence, uint64_t index);
  void creditPrecedingEdges(SeqKmerGraph& graph, Vertex vertex, const char* text, int offset, int weight);
  void closeSample(SeqKmerGraph& graph);
  void finish(SeqKmerGraph& graph);
  void freeSequences();

  int kmerSize_;
  int pruningSampleCount_;
  KMerFactory* factory_;
  const ReadSequenceList* sequences_;
  bool built_ = false;
  int dumpCounter_ = 0;
  std::vector<int32_t> nonUniqueCount_;  // by k-mer index: sequences holding it twice or more
  std::vector<Vertex> kmerVertex_;       // by k-mer index: the vertex of a unique k-mer
  // By k-mer index: the last sequence (numbered from 1 in a count) that held
  // it, and the last that counted it as repeated.
  struct SeenMark {
    uint32_t seen;
    uint32_t counted;
  };
  std::vector<SeenMark> seenMarks_;
  bool countBackwards_ = true;  // a start vertex also credits the edges leading into it
  int32_t refSourceKmer_ = -1;
  bool allowRepeatedRefKmers_;
  bool startAtKnownVertexOnly_;
  bool mergeAnyKmer_ = false;
  bool refHasRepeats_ = false;
  std::vector<SampleGroup> sampleGroups_;
  std::vector<uint64_t> kmerIdStore_;  // the k-mer indices of every prepared sequence, one after another
};

}  // namespace GRAPH

#endif  // DRIVER_ALGO_ASSEMBLER_READSEQUENCEKMERGRAPHBUILDER_H
