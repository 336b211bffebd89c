#ifndef DRIVER_ALGO_ASSEMBLER_KMERPATHGRAPH_H
#define DRIVER_ALGO_ASSEMBLER_KMERPATHGRAPH_H

// The k-mer path graph of the multi-k-mer assembler, and the two path
// searches that turn assembly graphs into candidate haplotypes.
//
// Vertices are the k-mers at which the de Bruijn graph branches, plus the
// reference's first and last k-mers; edges ("paths") carry the unbranched
// base strings between them. With k = 4:
//
//   V0 ACGT --P0 "ACGTTGCA"--> V1 TGCA --P1 "TGCAAC.."--> ...
//
// a path's first k bases are its start k-mer and its last k bases its end
// k-mer. Vertices, paths and evidence records are only ever appended and
// marked removed, never erased, so every index held anywhere stays valid.
// A graph belongs to one assembly task.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "algo/assembler/Graph.h"

struct ReadSequence;

namespace GRAPH {

// One candidate read out of an assembly graph. A candidate with both
// atRefStart and atRefEnd runs from the reference's start to its end
// (complete); any other is dangling.
struct HaplotypeInfo {
  double score = 0;  // log10 probability (best-path search), else 0
  std::string seq;
  bool isRef = false;       // reference paths only, ending at a reference vertex
  bool atRefStart = false;  // starts at the unique reference source
  bool atRefEnd = false;    // ends at the unique reference sink
};

// Where a k-mer of kmerSize bases occurs: in `sequence` at `position`.
struct KmerOccurrence {
  const ReadSequence* sequence = nullptr;
  int32_t position = 0;
};

struct KmerEvidence {
  int32_t kmerSize = 0;
  std::vector<KmerOccurrence> occurrences;
};

// A vertex.
struct PathKmer {
  std::vector<int32_t> inPaths;   // paths ending here, in the order added
  std::vector<int32_t> outPaths;  // paths starting here
  int32_t refEvidence = -1;       // index in evidence of its reference occurrences, or -1
  int32_t readEvidence = -1;      // index in evidence of its read occurrences, or -1
  bool onRef = false;
  bool notValid = false;          // removed
  bool uniqueSource = false;      // the reference source, occurring once on the reference
  bool uniqueSink = false;        // the reference sink, likewise
  uint8_t state = 0;              // searches: 0 unvisited, 1 in progress, 2 done
  uint16_t refidx = 0xffff;       // reference position, 16 bits; all ones when unset

  // refidx as the signed 16-bit number the indel test compares.
  int16_t signedRefidx() const { return static_cast<int16_t>(refidx); }
};

// An edge.
struct KmerPath {
  std::string seq;  // longer than k
  int32_t start = -1;
  int32_t end = -1;
  bool isRef = false;
  bool removed = false;
  bool loop = false;  // closes a cycle (set by hasLoop)
};

class KmerPathGraph {
 public:
  KmerPathGraph() = default;
  virtual ~KmerPathGraph() = default;
  KmerPathGraph(const KmerPathGraph&) = delete;
  KmerPathGraph& operator=(const KmerPathGraph&) = delete;

  // Appends an empty vertex; returns its index.
  int32_t addKmer();
  // Empties the vertices and paths for size k (ref_source and ref_sink keep
  // their values) and makes every evidence record reusable. The vertices'
  // path lists and the paths' texts keep their storage for the vertices and
  // paths added next: a graph is rebuilt once per k-mer size, and this
  // keeps the allocator out of that loop.
  void reset(int32_t kmerSize);
  // An empty evidence record for k-mers of kmerSize: a reusable one when
  // there is one (the highest index first), else a new one; its index.
  int32_t allocateThreadingInfo(int32_t kmerSize);
  // The k-mer size at which the topology may change next: k while some
  // vertex has paths in and out, else the smallest of maxKmerSize and the
  // lengths of the paths between such vertices.
  int32_t nextTopologyChange(int32_t maxKmerSize) const;
  // Appends a path whose text is taken from `seq` (left empty, possibly with
  // recycled capacity) and links it
  // into both vertices. Stops the process when the text is not longer than
  // k or a vertex index is out of range (a builder defect).
  int32_t addPath(int32_t start, int32_t end, std::string& seq, bool isRef);

  // Sets the refidx of every reference vertex with reference occurrences
  // (its first occurrence's offset) and the unique-source and unique-sink
  // flags. Stops the process when the reference ends are unset or removed.
  void set_refidx_start_end();
  // Whether the paths form a cycle; flags the path closing each one found.
  bool hasLoop();
  // Whether a non-reference branch from the reference source implies an
  // indel longer than maxIndel against the reference positions.
  bool hasLongIndel(int maxIndel);
  // Removes every pass-through vertex but the reference ends, joining its
  // two paths into the one with the lower index.
  void mergeLinearPaths();
  // Debug dump to `out`; broken links are reported on standard error.
  void print(FILE* out) const;

  // Every path from each vertex without in-paths to a vertex without
  // out-paths, per source in index order, depth first. With debug, each
  // vertex's list goes to standard error. A vertex met again while its own
  // list is being built (a cycle) yields nothing there.
  void findPaths(std::vector<HaplotypeInfo>& out, bool debug);

  int32_t k = 0;
  int32_t ref_source = -1;
  int32_t ref_sink = -1;
  std::deque<PathKmer> kmers;
  std::deque<KmerPath> paths;
  std::deque<KmerEvidence> evidence;

 private:
  int32_t reusableEvidence_ = -1;  // evidence records [0, this] may be handed out again
  std::vector<std::vector<int32_t>> spareIds_;  // emptied path lists of reset vertices
  std::vector<std::string> spareSeqs_;          // emptied texts of reset paths
};

// The at most maxPaths best source-to-sink paths of a sequence graph, best
// first, scored by the sum over their edges of log10(max(m, 0.5) / W), W the
// summed weights of the edge source's out-edges from which the sink can be
// reached. Numbers the vertices 0, 1, 2, ... in their index slots. The
// source and sink are the graph's reference ends. A vertex met again while
// its own list is being built (a cycle) yields nothing there.
void findBestPaths(SeqGraph& graph, int maxPaths, std::vector<HaplotypeInfo>& out);

}  // namespace GRAPH

#endif  // DRIVER_ALGO_ASSEMBLER_KMERPATHGRAPH_H
