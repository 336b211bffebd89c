/*
 * Finds the loose ends of a k-mer graph, aligns each with the reference stretch beside it and adds
 * an edge where the two agree again. Each attempt fills one DanglingMatch: a walk from the loose
 * end collects the branch, a second walk collects the reference, and the bases of both are aligned
 * before the join turns base indices back into path indices. Tails are read downwards from the
 * branch point and heads upwards from the meeting point, so index 0 is the shared vertex in both
 * cases. Joins change the graph at once, so later attempts see the edges and vertices of earlier
 * ones.
 */
#include "algo/assembler/DanglingEndRecovery.h"

#include <algorithm>
#include <stdexcept>

#include "algo/assembler/SWPairwiseAlignment.h"

namespace GRAPH {

namespace {

const SMITHWATERMAN::SWParameters kDanglingScores = {25, -50, -110, -6};

}  // namespace

bool DanglingEndRecovery::isReferenceSource(Vertex v) const {
  // A source recorded in the graph takes precedence; the graph's own test decides only when none
  // is set.
  if (graph_->refSource() != NULL_Vertex) return v == graph_->refSource();
  return graph_->isReferenceSource(v);
}

bool DanglingEndRecovery::isReferenceSink(Vertex v) const {
  if (graph_->refSink() != NULL_Vertex) return v == graph_->refSink();
  return graph_->isReferenceSink(v);
}

void DanglingEndRecovery::recoverDanglingTails(int pruneFactor, int minLength) {
  for (Vertex v : graph_->vertices())
    if (graph_->outDegree(v) == 0 && !isReferenceSink(v)) recoverDanglingTail(v, pruneFactor, minLength);
}

void DanglingEndRecovery::recoverDanglingHeads(int pruneFactor, int minLength) {
  // The heads are collected before any is joined, because a join may add vertices and remove
  // edges.
  std::vector<Vertex> heads;
  for (Vertex v : graph_->vertices())
    if (graph_->inDegree(v) == 0 && !isReferenceSource(v)) heads.push_back(v);
  for (Vertex v : heads) recoverDanglingHead(v, pruneFactor, minLength);
}

// Each vertex gives its last base, so base i belongs to path vertex i. A head path runs upwards
// and its bases come out reversed; a vertex without in-edges then gives its whole k-mer, since no
// vertex above it supplies the earlier bases. For k = 3, the path CGT, ACG gives T, then GCA.
std::string DanglingEndRecovery::pathBases(const std::vector<Vertex>& path, bool head) const {
  std::string bases;
  for (Vertex v : path) {
    const Kmer* k = (*graph_)[v].kmer;
    if (head && graph_->inDegree(v) == 0) {
      for (uint64_t i = k->length; i > 0; --i) bases.push_back(k->bases[i - 1]);
    } else {
      bases.push_back(k->bases[k->length - 1]);
    }
  }
  return bases;
}

void DanglingEndRecovery::align(DanglingMatch& match) {
  match.cigar.clear();
  if (match.referenceBases.empty() || match.danglingBases.empty()) return;
  SMITHWATERMAN::SWPairwiseAlignment aligner(false, SMITHWATERMAN::ANCHOR_START);
  SMITHWATERMAN::SWAlignmentResult result(&match.cigar);
  aligner.align(result, match.referenceBases.data(), static_cast<int32_t>(match.referenceBases.size()),
                match.danglingBases.data(), static_cast<int32_t>(match.danglingBases.size()), kDanglingScores);
  // A final deletion only says that the reference stretch runs on past the branch. Without it, the
  // last element describes the branch's own end, which the tail join requires to be M.
  if (!match.cigar.empty() && cigarOp(match.cigar.back()) == kCigarDel) match.cigar.pop_back();
}

bool DanglingEndRecovery::alignTailToReference(Vertex v, int pruneFactor, int minLength, DanglingMatch& match) {
  // Up to the branch point. Every vertex of the walk has at most one
  // out-edge, the one the walk came along, so it cannot meet itself again.
  std::vector<Vertex> reversed;  // the path from v upwards
  Vertex x = v;
  while (graph_->inDegree(x) == 1 && graph_->outDegree(x) <= 1) {
    const Edge e = graph_->inEdge(x, 0);
    // A weak edge discards everything collected below it, x included, so the branch is then taken
    // to begin at the edge's source.
    if (pruningMultiplicity((*graph_)[e]) < pruneFactor) {
      reversed.clear();
    } else {
      reversed.push_back(x);
    }
    x = e.source;
  }
  reversed.push_back(x);
  // The walk stopped at a vertex without a second way out, so there is no neighbouring path to
  // compare with.
  if (graph_->outDegree(x) < 2) return false;
  if (isReferenceSource(x)) return false;
  // The count includes the branch point. At least two vertices must remain, because the first edge
  // of the branch is looked up from entries 0 and 1.
  if (reversed.size() <= static_cast<size_t>(std::max(1, minLength))) return false;
  match.danglingPath.assign(reversed.rbegin(), reversed.rend());

  // Down the reference from the branch point, leaving the branch's first
  // edge aside; a walk off the reference is bounded by the vertex count.
  const Edge intoBranch = graph_->findEdge(match.danglingPath[0], match.danglingPath[1]);
  match.referencePath.clear();
  Vertex r = x;
  const size_t limit = graph_->numVertices();
  for (size_t step = 0; step <= limit; ++step) {
    match.referencePath.push_back(r);
    const size_t degree = graph_->outDegree(r);
    if (degree == 0) break;
    Vertex next = NULL_Vertex;
    for (size_t j = 0; j < degree && next == NULL_Vertex; ++j) {
      const Edge e = graph_->outEdge(r, j);
      if ((*graph_)[e].isRef) next = e.target;
    }
    // Off the reference, the walk goes on only if exactly one edge remains besides the branch's
    // own; with several, the choice would be arbitrary.
    if (next == NULL_Vertex) {
      size_t left = 0;
      for (size_t j = 0; j < degree; ++j) {
        const Edge e = graph_->outEdge(r, j);
        if (e == intoBranch) continue;
        ++left;
        next = e.target;
      }
      if (left != 1) break;
    }
    r = next;
  }
  match.referenceBases = pathBases(match.referencePath, false);
  match.danglingBases = pathBases(match.danglingPath, false);
  align(match);
  return true;
}

int DanglingEndRecovery::recoverDanglingTail(Vertex v, int pruneFactor, int minLength) {
  if (graph_->outDegree(v) > 0) throw std::runtime_error("recover dangling tail for vertex out-degree > 0");
  DanglingMatch match;
  if (!alignTailToReference(v, pruneFactor, minLength, match)) return 0;
  const size_t n = match.cigar.size();
  if (n < 1 || n > 3 || cigarOp(match.cigar.back()) != kCigarMatch) return 0;
  return joinTailToReference(match);
}

bool DanglingEndRecovery::alignHeadToReference(Vertex v, int pruneFactor, int minLength, DanglingMatch& match) {
  // Down to the reference. A walk along single out-edges may run into a
  // cycle off the reference: it gives up after visiting every vertex once.
  std::vector<Vertex> reversed;
  Vertex x = v;
  const size_t limit = graph_->numVertices();
  size_t steps = 0;
  // The walk ends at the first vertex touching a reference edge, or at a fork or dead end, which
  // is rejected below.
  while (!(*graph_)[x].onRefEdge && graph_->outDegree(x) == 1) {
    if (++steps > limit) return false;
    const Edge e = graph_->outEdge(x, 0);
    if (pruningMultiplicity((*graph_)[e]) < pruneFactor) {
      reversed.clear();
    } else {
      reversed.push_back(x);
    }
    x = e.target;
  }
  reversed.push_back(x);
  if (!(*graph_)[x].onRefEdge) return false;
  if (isReferenceSink(x)) return false;
  if (reversed.size() <= static_cast<size_t>(std::max(0, minLength))) return false;
  match.danglingPath.assign(reversed.rbegin(), reversed.rend());

  match.referencePath.clear();
  Vertex r = x;
  for (size_t step = 0; step <= limit && r != NULL_Vertex; ++step) {
    match.referencePath.push_back(r);
    Vertex next = NULL_Vertex;
    for (size_t j = 0; j < graph_->inDegree(r) && next == NULL_Vertex; ++j) {
      const Edge e = graph_->inEdge(r, j);
      if ((*graph_)[e].isRef) next = e.source;
    }
    r = next;
  }
  match.referenceBases = pathBases(match.referencePath, true);
  match.danglingBases = pathBases(match.danglingPath, true);
  align(match);
  return true;
}

int DanglingEndRecovery::recoverDanglingHead(Vertex v, int pruneFactor, int minLength) {
  DanglingMatch match;
  if (!alignHeadToReference(v, pruneFactor, minLength, match)) return 0;
  const size_t n = match.cigar.size();
  // Head bases start at the meeting point, so the element next to the reference is the first one,
  // where for tails it is the last.
  if (n < 1 || n > 3 || cigarOp(match.cigar.front()) != kCigarMatch) return 0;
  return joinHeadToReference(match);
}

void DanglingEndRecovery::addJoiningEdge(Vertex source, Vertex target) {
  graph_->addEdgeIfAbsent(source, target, graph_->createEdge(false, 1));
}

// Here s counts the bases that agree backwards from the end of the alignment. For branch ATGT
// against reference ACGT with 4M, s is 2, a is 1 and r is 2: the differing T gets an edge to the
// reference G.
int DanglingEndRecovery::joinTailToReference(DanglingMatch& match) {
  if (match.cigar.empty() || cigarOp(match.cigar.back()) != kCigarMatch)
    throw std::runtime_error("The last cigar is not M");
  const int64_t R = cigarReferenceLength(match.cigar);
  const int64_t Q = cigarQueryLength(match.cigar);
  const int64_t last = R - 1;
  const int64_t n = static_cast<int64_t>(match.danglingBases.size());
  int64_t s = 0;
  while (s < n && last - s >= 0 && last - s < static_cast<int64_t>(match.referenceBases.size()) &&
         match.danglingBases[static_cast<size_t>(n - 1 - s)] == match.referenceBases[static_cast<size_t>(last - s)])
    ++s;
  // The agreement may not reach past the last M, since the two index sequences shift against each
  // other at an indel.
  s = std::min<int64_t>(s, cigarLength(match.cigar.back()));
  if (s == 0) return 0;
  const int64_t a = std::max<int64_t>(Q - s - 1, 0);
  int64_t r = last - s + 1;
  // With 2D4M and all four branch bases matching, a is clamped to 0, a base that itself matches
  // reference base 2. Its successor is therefore base 3, one further than r gives.
  if (cigarOp(match.cigar.front()) == kCigarDel && int64_t(cigarLength(match.cigar.front())) + s == R) ++r;
  // Entry 0 is the branch point, so an edge to it would close a cycle.
  if (r == 0) return 0;
  if (a >= static_cast<int64_t>(match.danglingPath.size()) || r >= static_cast<int64_t>(match.referencePath.size()))
    return 0;
  addJoiningEdge(match.danglingPath[static_cast<size_t>(a)], match.referencePath[static_cast<size_t>(r)]);
  return 1;
}

int DanglingEndRecovery::joinHeadToReference(DanglingMatch& match) {
  if (match.cigar.empty() || cigarOp(match.cigar.front()) != kCigarMatch)
    throw std::runtime_error("The first Cigar element is not M");
  const int64_t L = cigarLength(match.cigar.front());
  // Without a set limit, one mismatch is allowed per k matched bases and at least one in any case:
  // L = 25 with k = 10 allows 2.
  const int64_t allowed =
      maxHeadMismatches > 0 ? maxHeadMismatches : std::max<int64_t>(1, L / std::max(graph_->kmerSize(), 1));
  if (L == 0) return 0;
  const int64_t span = std::min<int64_t>(
      L, std::min(match.danglingBases.size(), match.referenceBases.size()));
  int64_t mismatches = 0;
  // The last mismatch, the one farthest from the meeting point, decides the join, so all compared
  // bases above it agree with the reference.
  int64_t j = -1;
  for (int64_t i = 0; i < span; ++i) {
    if (match.danglingBases[static_cast<size_t>(i)] != match.referenceBases[static_cast<size_t>(i)]) {
      ++mismatches;
      j = i;
    }
  }
  if (mismatches > allowed) return 0;
  // This covers no mismatch at all (-1), a mismatch in the shared vertex, and a reference path
  // with no vertex j + 1 to start the edge from.
  if (j <= 0 || j >= static_cast<int64_t>(match.referencePath.size()) - 1) return 0;
  // The mismatch lies among the extra bases of the head's first k-mer, which have no vertices of
  // their own yet. With 4 path vertices and j = 6 the extension is 4: the head is replaced by 4
  // vertices, making 7, and index 6 exists.
  if (j >= static_cast<int64_t>(match.danglingPath.size())) {
    if (!extendHeadAlongReference(match, static_cast<int>(j - static_cast<int64_t>(match.danglingPath.size()) + 2)))
      return 0;
  }
  if (j >= static_cast<int64_t>(match.danglingPath.size())) return 0;
  addJoiningEdge(match.referencePath[static_cast<size_t>(j + 1)], match.danglingPath[static_cast<size_t>(j)]);
  return 1;
}

// Replaces the head by a chain of k-mers reaching up towards reference vertex r, the one the
// joining edge will start from. All rejections come before the first change to the graph. An
// extension above k is refused because that many bases are taken from a single reference k-mer.
bool DanglingEndRecovery::extendHeadAlongReference(DanglingMatch& match, int extension) {
  const int64_t r = static_cast<int64_t>(match.danglingPath.size()) - 1 + extension;
  if (r >= static_cast<int64_t>(match.referencePath.size())) return false;
  // The head itself must not be the reference vertex the path starts from.
  if (match.danglingPath.size() < 2 || extension > graph_->kmerSize()) return false;
  const Vertex h = match.danglingPath.back();
  if (graph_->outDegree(h) == 0) return false;
  match.danglingPath.pop_back();
  const int k = graph_->kmerSize();
  const Kmer* refKmer = (*graph_)[match.referencePath[static_cast<size_t>(r)]].kmer;
  const Kmer* headKmer = (*graph_)[h].kmer;
  std::string text(refKmer->bases, static_cast<size_t>(extension));
  text.append(headKmer->bases, headKmer->length);
  // The factory takes over the text because graph vertices point into the factory's storage and
  // outlive this call.
  const char* owned = factory_->adoptText(std::move(text));
  const Edge f = graph_->outEdge(h, 0);
  Vertex p = f.target;
  // Target and multiplicity are read before the edge is removed; the new chain takes over both.
  const int multiplicity = (*graph_)[f].multiplicity;
  graph_->removeEdge(f);
  if (extension < 1) return true;
  // The chain grows upwards from p. For k = 3, head CGT, reference k-mer AAC and extension 2, the
  // text is AACGT: i = 2 gives CGT again, linked to p, and i = 1 gives ACG, linked to CGT.
  for (int i = extension; i >= 1; --i) {
    const uint64_t index = factory_->intern(owned + i, static_cast<uint64_t>(k));
    const Vertex nv = graph_->addKmerVertex(*factory_, index);
    const Edge e = graph_->addEdgeIfAbsent(nv, p, graph_->createEdge(false, 1));
    (*graph_)[e].multiplicity = multiplicity;
    match.danglingPath.push_back(nv);
    p = nv;
  }
  return true;
}

}  // namespace GRAPH
