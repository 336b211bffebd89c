#ifndef DRIVER_ALGO_ASSEMBLER_DANGLINGENDRECOVERY_H
#define DRIVER_ALGO_ASSEMBLER_DANGLINGENDRECOVERY_H

// Joining dangling branches of a k-mer graph back to the reference path.
//
// Reads that end (or begin) inside a variant leave branches that never
// rejoin the reference: a dangling tail is a vertex without out-edges that
// is not the reference sink, a dangling head one without in-edges that is
// not the reference source. Haplotypes are read only from source-to-sink
// paths, so each such branch is aligned against the neighbouring reference
// stretch (Smith-Waterman {25, -50, -110, -6}, read aligned to its end) and,
// when the alignment is simple (at most three CIGAR elements) and close
// enough, one new edge joins it to the reference:
//
//   reference  ... -> A -> C -> G -> T -> ...
//                      \-> T -> G -> T        tail: ATGT against ACGT, 4M
//   joined:                 T ------> G        the differing vertex gets an
//                                              edge to the reference vertex
//                                              after the base it replaces
//
// Runs once per graph, tails first, on the task that owns the graph and
// its factory; only adds edges (and, for heads, vertices).

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

namespace GRAPH {

class DanglingEndRecovery {
 public:
  // factory and graph are borrowed; the graph's vertices point into the
  // factory. maxHeadMismatches <= 0 derives the allowance from the match
  // length.
  DanglingEndRecovery(KMerFactory* factory, SeqKmerGraph* graph, int32_t maxHeadMismatches = -1)
      : maxHeadMismatches(maxHeadMismatches), factory_(factory), graph_(graph) {}

  // Tries every dangling tail (every dangling head) once. An edge whose
  // pruning multiplicity is below pruneFactor cuts a branch; a branch of
  // minLength vertices or fewer is left alone.
  void recoverDanglingTails(int pruneFactor, int minLength);
  void recoverDanglingHeads(int pruneFactor, int minLength);

  // 1 when the end was joined (also when the joining edge existed), else 0.
  // Throws std::runtime_error "recover dangling tail for vertex out-degree
  // > 0" for a vertex with out-edges.
  int recoverDanglingTail(Vertex v, int pruneFactor, int minLength);
  int recoverDanglingHead(Vertex v, int pruneFactor, int minLength);

  int32_t maxHeadMismatches;

  // One attempt: the branch and the reference stretch beside it, both
  // walked from the vertex where the branch meets the reference side, their
  // bases, and the branch's alignment to the reference.
  struct DanglingMatch {
    std::vector<Vertex> danglingPath;
    std::vector<Vertex> referencePath;
    std::string danglingBases;
    std::string referenceBases;
    CigarArray cigar;
  };

  // The joins, for a match already aligned. Throw std::runtime_error "The
  // last cigar is not M" / "The first Cigar element is not M" when the
  // CIGAR has the wrong end element.
  int joinTailToReference(DanglingMatch& match);
  int joinHeadToReference(DanglingMatch& match);

 private:
  bool isReferenceSource(Vertex v) const;
  bool isReferenceSink(Vertex v) const;
  bool alignTailToReference(Vertex v, int pruneFactor, int minLength, DanglingMatch& match);
  bool alignHeadToReference(Vertex v, int pruneFactor, int minLength, DanglingMatch& match);
  void align(DanglingMatch& match);
  std::string pathBases(const std::vector<Vertex>& path, bool head) const;
  bool extendHeadAlongReference(DanglingMatch& match, int extension);
  void addJoiningEdge(Vertex source, Vertex target);

  KMerFactory* factory_;
  SeqKmerGraph* graph_;
};

}  // namespace GRAPH

#endif  // DRIVER_ALGO_ASSEMBLER_DANGLINGENDRECOVERY_H
