/*
 * Holds a graph whose vertices are k-mers and whose edges are texts, and turns it into candidate
 * haplotypes. Consecutive texts overlap by k bases, so joining two drops the first k of the
 * second. addKmer and addPath build the graph, set_refidx_start_end places it on the reference,
 * and the other methods test, shorten, print or spell it out; findBestPaths ranks the paths of a
 * separate SeqGraph. Vertices and paths name each other by index, and removal only sets a flag, so
 * indices stay valid until reset.
 */
#include "algo/assembler/KmerPathGraph.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace GRAPH {

namespace {

// Internal-consistency stop: the builders never break these.
[[noreturn]] void internalError(const char* condition, const char* function) {
  std::fprintf(stderr, "KmerPathGraph.cpp:%s: Assertion `%s' failed.\n", function, condition);
  std::abort();
}

// In the walks below kInProgress marks a vertex still on the stack, so a path reaching one closes
// a cycle; kDone marks one whose outgoing paths have been followed.
enum : uint8_t { kUnvisited = 0, kInProgress = 1, kDone = 2 };

}  // namespace

int32_t KmerPathGraph::addKmer() {
  PathKmer& v = kmers.emplace_back();
  for (std::vector<int32_t>* ids : {&v.inPaths, &v.outPaths}) {
    if (spareIds_.empty()) break;
    ids->swap(spareIds_.back());
    spareIds_.pop_back();
  }
  return static_cast<int32_t>(kmers.size() - 1);
}

// Empties the graph for a new k but keeps its memory: id lists and path texts move to the spare
// pools that addKmer and addPath draw from. evidence is not cleared; allocateThreadingInfo hands
// its entries out again.
void KmerPathGraph::reset(int32_t kmerSize) {
  k = kmerSize;
  for (PathKmer& v : kmers) {
    for (std::vector<int32_t>* ids : {&v.inPaths, &v.outPaths}) {
      if (ids->capacity() == 0) continue;
      ids->clear();
      spareIds_.push_back(std::move(*ids));
    }
  }
  for (KmerPath& p : paths) {
    if (p.seq.capacity() <= std::string().capacity()) continue;  // held inline, nothing to keep
    p.seq.clear();
    spareSeqs_.push_back(std::move(p.seq));
  }
  kmers.clear();
  paths.clear();
  reusableEvidence_ = static_cast<int32_t>(evidence.size()) - 1;
}

int32_t KmerPathGraph::allocateThreadingInfo(int32_t kmerSize) {
  if (reusableEvidence_ < 0) {
    evidence.emplace_back();
    evidence.back().kmerSize = kmerSize;
    return static_cast<int32_t>(evidence.size() - 1);
  }
  // Reused entries go from the last down to 0 before new ones are appended: with three entries
  // left by reset, the calls return 2, 1, 0 and then 3.
  const int32_t index = reusableEvidence_--;
  KmerEvidence& e = evidence[static_cast<size_t>(index)];
  e.kmerSize = kmerSize;
  e.occurrences.clear();
  return index;
}

int32_t KmerPathGraph::nextTopologyChange(int32_t maxKmerSize) const {
  for (const PathKmer& v : kmers)
    if (!v.notValid && !v.inPaths.empty() && !v.outPaths.empty()) return k;
  int64_t result = maxKmerSize;
  for (const KmerPath& p : paths) {
    if (p.removed) continue;
    if (kmers[static_cast<size_t>(p.start)].inPaths.empty() || kmers[static_cast<size_t>(p.end)].outPaths.empty())
      continue;
    result = std::min<int64_t>(result, static_cast<int64_t>(p.seq.size()));
  }
  return static_cast<int32_t>(result);
}

// Takes over the caller's text by swapping and leaves seq empty. The text must be longer than k,
// which the append in mergeLinearPaths relies on. The id goes into the lists of both ends, so a
// path from a k-mer to itself is in both lists of that one.
int32_t KmerPathGraph::addPath(int32_t start, int32_t end, std::string& seq, bool isRef) {
  const char* fn = "GRAPH::KmerPathGraph::addPath";
  if (!(static_cast<int64_t>(seq.size()) > k)) internalError("(int)curr.seq.size()>k", fn);
  if (!(start >= 0 && start < static_cast<int64_t>(kmers.size())))
    internalError("start_kmer_id >= 0 && start_kmer_id < (int)kmers.size()", fn);
  if (!(end >= 0 && end < static_cast<int64_t>(kmers.size())))
    internalError("end_kmer_id >= 0 && end_kmer_id < (int)kmers.size()", fn);
  KmerPath& p = paths.emplace_back();
  if (!spareSeqs_.empty()) {
    // The caller's buffer gets this spare's capacity for its next text.
    p.seq.swap(spareSeqs_.back());
    spareSeqs_.pop_back();
  }
  p.seq.swap(seq);
  seq.clear();
  p.start = start;
  p.end = end;
  p.isRef = isRef;
  const int32_t id = static_cast<int32_t>(paths.size() - 1);
  kmers[static_cast<size_t>(start)].outPaths.push_back(id);
  kmers[static_cast<size_t>(end)].inPaths.push_back(id);
  return id;
}

// Needs ref_source and ref_sink to be set and valid, and aborts otherwise. A reference k-mer with
// evidence takes the position of its first occurrence. The source and sink are flagged unique only
// when their evidence lists exactly one occurrence; findPaths uses these flags to mark texts that
// start or end there.
void KmerPathGraph::set_refidx_start_end() {
  const char* fn = "GRAPH::KmerPathGraph::set_refidx_start_end";
  if (!(ref_source >= 0)) internalError("ref_source >= 0", fn);
  if (!(ref_sink >= 0)) internalError("ref_sink >= 0", fn);
  if (kmers[static_cast<size_t>(ref_source)].notValid) internalError("!kmers[ref_source].not_valid", fn);
  if (kmers[static_cast<size_t>(ref_sink)].notValid) internalError("!kmers[ref_sink].not_valid", fn);
  for (PathKmer& v : kmers) {
    if (!v.onRef || v.refEvidence == -1) continue;
    const KmerEvidence& e = evidence[static_cast<size_t>(v.refEvidence)];
    if (!e.occurrences.empty()) v.refidx = static_cast<uint16_t>(e.occurrences.front().position);
  }
  auto occursOnce = [&](const PathKmer& v) {
    return v.refEvidence >= 0 && evidence[static_cast<size_t>(v.refEvidence)].occurrences.size() == 1;
  };
  PathKmer& source = kmers[static_cast<size_t>(ref_source)];
  if (occursOnce(source)) source.uniqueSource = true;
  PathKmer& sink = kmers[static_cast<size_t>(ref_sink)];
  if (occursOnce(sink)) sink.uniqueSink = true;
}

// Walks depth first from each valid k-mer not yet seen and flags the paths that close a cycle.
// With A to B and B back to A, a walk from A flags only B's path. A popped frame passes its result
// on to its parent.
bool KmerPathGraph::hasLoop() {
  for (KmerPath& p : paths) p.loop = false;
  for (PathKmer& v : kmers) v.state = kUnvisited;
  struct Frame {
    int32_t vertex;
    size_t next;
    bool found;
  };
  std::vector<Frame> stack;
  bool any = false;
  for (size_t root = 0; root < kmers.size(); ++root) {
    if (kmers[root].notValid || kmers[root].state != kUnvisited) continue;
    kmers[root].state = kInProgress;
    stack.push_back(Frame{static_cast<int32_t>(root), 0, false});
    while (!stack.empty()) {
      Frame& f = stack.back();
      PathKmer& v = kmers[static_cast<size_t>(f.vertex)];
      if (f.next == v.outPaths.size()) {
        v.state = kDone;
        const bool found = f.found;
        stack.pop_back();
        if (stack.empty()) {
          any |= found;
        } else {
          stack.back().found |= found;
        }
        continue;
      }
      KmerPath& p = paths[static_cast<size_t>(v.outPaths[f.next++])];
      PathKmer& t = kmers[static_cast<size_t>(p.end)];
      if (t.state == kInProgress) {
        p.loop = true;
        f.found = true;
      } else if (t.state == kUnvisited) {
        t.state = kInProgress;
        // The push may move the stack's frames, so f is not used after it.
        stack.push_back(Frame{p.end, 0, false});
      }
    }
  }
  return any;
}

// Needs set_refidx_start_end first, since it measures against reference positions. A k-mer off the
// reference gets the position it was first reached at, which overwrites its refidx. With k 25, a
// 60-base path spans L = 35; between positions 100 and 150 d is 50, so maxIndel 10 reports it (35
// < 40) and maxIndel 15 does not.
bool KmerPathGraph::hasLongIndel(int maxIndel) {
  for (PathKmer& v : kmers) v.state = kUnvisited;
  if (ref_source < 0 || static_cast<size_t>(ref_source) >= kmers.size()) return false;
  struct Frame {
    int32_t vertex;
    size_t next;
  };
  std::vector<Frame> stack;
  kmers[static_cast<size_t>(ref_source)].state = kInProgress;
  stack.push_back(Frame{ref_source, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    PathKmer& v = kmers[static_cast<size_t>(f.vertex)];
    if (f.next == v.outPaths.size()) {
      v.state = kDone;
      stack.pop_back();
      continue;
    }
    const KmerPath& p = paths[static_cast<size_t>(v.outPaths[f.next++])];
    PathKmer& t = kmers[static_cast<size_t>(p.end)];
    const int64_t L = static_cast<int64_t>(p.seq.size()) - k;
    // An off-reference target still in progress is an ancestor on the stack, so the path closes a
    // cycle and is not measured; an unvisited one has no position from this walk yet.
    if (!p.isRef && (t.onRef || t.state == kDone)) {
      const int64_t d = int64_t(t.signedRefidx()) - int64_t(v.signedRefidx());
      if (L < d - maxIndel || L > d + maxIndel) return true;
    }
    if (t.state != kUnvisited) continue;
    if (!t.onRef) t.refidx = static_cast<uint16_t>(v.refidx + L);
    t.state = kInProgress;
    stack.push_back(Frame{p.end, 0});
  }
  return false;
}

// Removes k-mers with one path in and one out, other than the reference source and sink, by
// joining the two paths. With k 3, ACGTA and GTACC share GTA and become ACGTACC. The lower path
// index survives, and the far k-mer that listed the dropped index is updated. The result is a
// reference path only if both parts were.
void KmerPathGraph::mergeLinearPaths() {
  for (size_t vi = 0; vi < kmers.size(); ++vi) {
    PathKmer& v = kmers[vi];
    if (v.notValid || static_cast<int64_t>(vi) == ref_source || static_cast<int64_t>(vi) == ref_sink) continue;
    if (v.inPaths.size() != 1 || v.outPaths.size() != 1) continue;
    const int32_t ai = v.inPaths[0];
    const int32_t bi = v.outPaths[0];
    if (ai == bi) continue;  // a path looping on itself has no far ends to join
    KmerPath& a = paths[static_cast<size_t>(ai)];
    KmerPath& b = paths[static_cast<size_t>(bi)];
    a.seq.append(b.seq, static_cast<size_t>(k), std::string::npos);
    const bool isRef = a.isRef && b.isRef;
    if (ai < bi) {
      b.removed = true;
      a.end = b.end;
      a.isRef = isRef;
      for (int32_t& id : kmers[static_cast<size_t>(a.end)].inPaths)
        if (id == bi) id = ai;
    } else {
      // The joined text was built in a, but b is the path that stays.
      std::swap(a.seq, b.seq);
      a.removed = true;
      b.start = a.start;
      b.isRef = isRef;
      for (int32_t& id : kmers[static_cast<size_t>(b.start)].outPaths)
        if (id == ai) id = bi;
    }
    v.notValid = true;
  }
}

// Writes the valid paths and k-mers to out, then checks the links: a path listed by a valid k-mer
// must not be removed and must start or end there. Breaches are reported on stderr and change
// nothing.
void KmerPathGraph::print(FILE* out) const {
  size_t validKmers = 0;
  size_t validPaths = 0;
  for (const PathKmer& v : kmers) validKmers += v.notValid ? 0 : 1;
  for (const KmerPath& p : paths) validPaths += p.removed ? 0 : 1;
  std::fprintf(out, "PathGraph_K%d_KC%d_EC%d_RS%d_RE%d{\n", k, static_cast<int>(validKmers),
               static_cast<int>(validPaths), ref_source, ref_sink);
  for (size_t i = 0; i < paths.size(); ++i) {
    const KmerPath& p = paths[i];
    if (p.removed) continue;
    std::fprintf(out, "P%d[%d(%d) %s %d(%d)]%c%c\n", static_cast<int>(i), p.start,
                 kmers[static_cast<size_t>(p.start)].signedRefidx(), p.seq.c_str(), p.end,
                 kmers[static_cast<size_t>(p.end)].signedRefidx(), p.isRef ? 'R' : ' ', p.loop ? 'L' : ' ');
  }
  for (size_t i = 0; i < kmers.size(); ++i) {
    const PathKmer& v = kmers[i];
    if (v.notValid) continue;
    for (int32_t id : v.inPaths) std::fprintf(out, "%d ", id);
    std::fprintf(out, "> V%d(%d)[%d,%d]%s%s%s >", static_cast<int>(i), v.signedRefidx(), v.refEvidence,
                 v.readEvidence, v.onRef ? "R" : "", v.uniqueSource ? "S" : "", v.uniqueSink ? "E" : "");
    for (int32_t id : v.outPaths) std::fprintf(out, " %d", id);
    std::fputc('\n', out);
  }
  std::fprintf(out, "}\n");
  for (size_t i = 0; i < kmers.size(); ++i) {
    const PathKmer& v = kmers[i];
    if (v.notValid) continue;
    const int vi = static_cast<int>(i);
    for (int32_t id : v.inPaths) {
      const KmerPath& p = paths[static_cast<size_t>(id)];
      if (p.removed) std::fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", id, vi);
      if (p.end != vi) std::fprintf(stderr, "error : in edge %d of kmer %d , end kmer id is %d\n", id, vi, p.end);
    }
    for (int32_t id : v.outPaths) {
      const KmerPath& p = paths[static_cast<size_t>(id)];
      if (p.removed) std::fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", id, vi);
      if (p.start != vi)
        std::fprintf(stderr, "error : in edge %d of kmer %d , start kmer id is %d\n", id, vi, p.start);
    }
  }
}

// Builds for each k-mer reached the list of texts from it to a dead end, after the lists of its
// successors, so shared tails are computed once. The count multiplies without a cap: ten two-way
// forks in a row that rejoin give 2^10 = 1024 texts. Only k-mers without incoming paths contribute
// to out.
void KmerPathGraph::findPaths(std::vector<HaplotypeInfo>& out, bool debug) {
  out.clear();
  const size_t n = kmers.size();
  std::vector<std::vector<HaplotypeInfo>> lists(n);
  std::vector<uint8_t> state(n, kUnvisited);
  const size_t kk = static_cast<size_t>(k > 0 ? k : 0);

  auto printList = [&](size_t vi) {
    std::fprintf(stderr, "kmer %d%s\n", static_cast<int>(vi), kmers[vi].inPaths.empty() ? "*" : "");
    const auto& list = lists[vi];
    for (size_t i = 0; i < list.size(); ++i) {
      const HaplotypeInfo& h = list[i];
      std::fprintf(stderr, "%d bases=%s,%s%s%s,score=%d*.00000001\n", static_cast<int>(i), h.seq.c_str(),
                   h.isRef ? "R" : "", h.atRefStart ? "S" : "", h.atRefEnd ? "E" : "",
                   static_cast<int>(std::llround(h.score * 100000000.0)));
    }
  };

  struct Frame {
    size_t vertex;
    size_t next;
  };
  std::vector<Frame> stack;
  auto visit = [&](size_t root) {
    if (state[root] != kUnvisited) return;
    state[root] = kInProgress;
    stack.push_back(Frame{root, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      const size_t vi = f.vertex;
      const PathKmer& v = kmers[vi];
      if (v.outPaths.empty()) {
        // A dead end has one entry with an empty text; the path leading into it supplies the whole
        // text.
        HaplotypeInfo h;
        h.isRef = v.onRef;
        h.atRefStart = v.onRef && v.uniqueSource;
        h.atRefEnd = v.onRef && v.uniqueSink;
        lists[vi].push_back(std::move(h));
      }
      if (f.next < v.outPaths.size()) {
        const KmerPath& p = paths[static_cast<size_t>(v.outPaths[f.next])];
        const size_t ti = static_cast<size_t>(p.end);
        // f.next is not advanced here, so the same path is looked at again once the target's list
        // is done.
        if (state[ti] == kUnvisited) {
          state[ti] = kInProgress;
          stack.push_back(Frame{ti, 0});
          continue;
        }
        ++f.next;
        if (state[ti] == kInProgress) continue;  // a cycle: nothing through here
        for (const HaplotypeInfo& r : lists[ti]) {
          HaplotypeInfo h;
          h.seq = p.seq;
          // r.seq begins with the k bases that p.seq ends with, so they are skipped.
          if (!r.seq.empty() && r.seq.size() > kk) h.seq.append(r.seq, kk, std::string::npos);
          h.isRef = p.isRef && r.isRef;
          // Set anew at each step, so the final value describes the first k-mer, while atRefEnd is
          // carried back from the last.
          h.atRefStart = v.onRef && v.uniqueSource;
          h.atRefEnd = r.atRefEnd;
          lists[vi].push_back(std::move(h));
        }
        continue;
      }
      state[vi] = kDone;
      if (debug) printList(vi);
      stack.pop_back();
    }
  };

  for (size_t s = 0; s < n; ++s) {
    if (kmers[s].notValid || !kmers[s].inPaths.empty()) continue;
    visit(s);
    for (const HaplotypeInfo& h : lists[s]) out.push_back(h);
  }
}

namespace {

// One entry of a vertex's best-path list: the path is the vertex's bases
// followed by entry `next` of vertex `to`'s list (none for the sink's own
// entry). The paths' texts are only written out for the source's list.
struct PathLink {
  double score;
  uint32_t to;
  uint32_t next;
  bool isRef;
};
constexpr uint32_t kNoLink = ~uint32_t{0};

// One successor list merged lazily into a vertex's list.
struct Candidate {
  bool isRef;
  double w;     // log10 of the edge's weight (normalised after the pushes)
  uint32_t to;  // the successor's index
  uint32_t i;   // the entry of its list
  double score;  // w + that entry's score
  int64_t key;
};

// Turns a score into whole steps of 1e-8, so -0.301029996 becomes -30103000 and scores that round
// to the same step tie.
int64_t scoreKey(double score) { return std::llround(score * 100000000.0); }

// A binary max-heap on key with a fixed rule for equal keys: pushing moves
// up only past strictly smaller parents; removing moves down only below a
// strictly larger child, the left one when the two are equal.
class CandidateHeap {
 public:
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  std::vector<Candidate>& items() { return items_; }

  void push(const Candidate& c) {
    items_.push_back(c);
    size_t i = items_.size() - 1;
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!(items_[i].key > items_[parent].key)) break;
      std::swap(items_[i], items_[parent]);
      i = parent;
    }
  }

  // Must not be called on an empty heap. The last item fills the root and sinks until no child is
  // larger.
  Candidate pop() {
    Candidate top = items_.front();
    items_.front() = items_.back();
    items_.pop_back();
    size_t i = 0;
    const size_t n = items_.size();
    for (;;) {
      const size_t left = 2 * i + 1;
      if (left >= n) break;
      size_t larger = left;
      if (left + 1 < n && items_[left + 1].key > items_[left].key) larger = left + 1;
      if (!(items_[i].key < items_[larger].key)) break;
      std::swap(items_[i], items_[larger]);
      i = larger;
    }
    return top;
  }

 private:
  std::vector<Candidate> items_;
};

}  // namespace

// Finds up to maxPaths best-scoring paths from the reference source to the sink. A depth-first
// walk builds each vertex's ranked list after those of its successors; a path's score is the sum
// of the log10 shares of its edges. Texts stay as links until the end. out is empty when there is
// no source or no path to the sink. The vertex indices stored in graph are overwritten.
void findBestPaths(SeqGraph& graph, int maxPaths, std::vector<HaplotypeInfo>& out) {
  out.clear();
  const std::vector<Vertex> vertices = graph.vertices();
  for (size_t i = 0; i < vertices.size(); ++i) graph.setVertexIndex(vertices[i], i);
  const Vertex source = graph.getReferenceSourceVertex();
  const Vertex sink = graph.getReferenceSinkVertex();
  if (source == NULL_Vertex) return;

  const size_t n = vertices.size();
  // Vertex i's list is links[first[i] .. first[i] + count[i]), appended in
  // one piece when the vertex is built.
  std::vector<PathLink> links;
  std::vector<uint32_t> first(n, 0), count(n, 0);
  std::vector<uint8_t> state(n, kUnvisited);
  const size_t cap = maxPaths > 0 ? static_cast<size_t>(maxPaths) : 0;
  CandidateHeap heap;

  // Builds v's list once every successor's list is done.
  auto build = [&](Vertex v) {
    const size_t vi = graph.vertexIndex(v);
    first[vi] = static_cast<uint32_t>(links.size());
    if (graph.outDegree(v) == 0) {
      // Any other dead end keeps an empty list, so paths leading there drop out.
      if (v == sink) {
        links.push_back(PathLink{0, kNoLink, 0, true});
        count[vi] = 1;
      }
      return;
    }
    heap.clear();
    double total = 0;
    for (size_t j = 0; j < graph.outDegree(v); ++j) {
      const Edge e = graph.outEdge(v, j);
      const size_t ti = graph.vertexIndex(e.target);
      // A successor that is not done is on the stack, so its edge closes a cycle. Neither such an
      // edge nor one with no way to the sink counts in total.
      if (state[ti] != kDone || count[ti] == 0) continue;
      // The floor of 0.5 keeps the logarithm finite for a multiplicity of 0.
      const double weight = std::max(static_cast<double>(graph[e].multiplicity), 0.5);
      total += weight;
      const double w = std::log10(weight);
      const double score = w + links[first[ti]].score;
      heap.push(Candidate{graph[e].isRef, w, static_cast<uint32_t>(ti), 0, score, scoreKey(score)});
    }
    if (heap.empty()) return;
    // The total is known only after all edges are seen. Weights 30 and 10 become log10(0.75) =
    // -0.125 and log10(0.25) = -0.602.
    const double norm = std::log10(total);
    for (Candidate& c : heap.items()) {
      c.w -= norm;
      c.score -= norm;
      c.key = scoreKey(c.score);
    }
    while (count[vi] < cap && !heap.empty()) {
      const Candidate c = heap.pop();
      // Copied, because the push_back below may move the contents of links.
      const PathLink next = links[first[c.to] + c.i];
      links.push_back(PathLink{c.w + next.score, c.to, c.i, c.isRef && next.isRef});
      ++count[vi];
      // The heap holds at most one pending entry per successor; taking entry i brings in entry i +
      // 1 of the same list, so the lists are merged only as far as cap requires.
      if (c.i + 1 < count[c.to]) {
        const double score = c.w + links[first[c.to] + c.i + 1].score;
        heap.push(Candidate{c.isRef, c.w, c.to, c.i + 1, score, scoreKey(score)});
      }
    }
  };

  struct Frame {
    Vertex vertex;
    size_t next;
  };
  std::vector<Frame> stack;
  state[graph.vertexIndex(source)] = kInProgress;
  stack.push_back(Frame{source, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < graph.outDegree(f.vertex)) {
      const Vertex t = graph.outEdge(f.vertex, f.next++).target;
      const size_t ti = graph.vertexIndex(t);
      if (state[ti] == kUnvisited) {
        state[ti] = kInProgress;
        stack.push_back(Frame{t, 0});
      }
      continue;
    }
    const Vertex v = f.vertex;
    stack.pop_back();
    // Built before v is marked done, so an edge from v to itself is skipped as a cycle.
    build(v);
    state[graph.vertexIndex(v)] = kDone;
  }

  const size_t si = graph.vertexIndex(source);
  out.resize(count[si]);
  for (uint32_t k = 0; k < count[si]; ++k) {
    HaplotypeInfo& h = out[k];
    const PathLink& top = links[first[si] + k];
    h.score = top.score;
    h.isRef = top.isRef;
    size_t length = graph[source].sequence.size();
    // Each link adds the whole sequence of the vertex it leads to, and the sink's own entry ends
    // the chain. Unlike the texts in findPaths, these sequences are joined without dropping any
    // bases.
    for (const PathLink* l = &top; l->to != kNoLink; l = &links[first[l->to] + l->next])
      length += graph[vertices[l->to]].sequence.size();
    h.seq.reserve(length);
    h.seq = graph[source].sequence;
    for (const PathLink* l = &top; l->to != kNoLink; l = &links[first[l->to] + l->next])
      h.seq += graph[vertices[l->to]].sequence;
  }
}

}  // namespace GRAPH
