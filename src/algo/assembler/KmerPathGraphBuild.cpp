/*
 * Turns a pruned k-mer graph into a path graph once, then derives a graph of size k + 1 from one
 * of size k. The conversion numbers the branching k-mers, has the builder fill their occurrence
 * records and walks every chain between them into one path. A growth step maps each live source
 * path to one or two target vertices, lets JunctionLinker rejoin them at the old vertices and hand
 * the occurrences on, then merges pass-through vertices and drops isolated ones. Its stages share
 * pathMap and nodeText, which the first fills and the later ones read.
 */
#include "algo/assembler/KmerPathGraphBuild.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/Profile.h"

namespace GRAPH {

namespace {

// Internal-consistency stop: the builders never break these.
[[noreturn]] void internalError(const char* condition, const char* function) {
  std::fprintf(stderr, "LocalAssembler.cpp:%s: Assertion `%s' failed.\n", function, condition);
  std::abort();
}

// Reference ends count as branching even inside a chain, so that they get a vertex and every walk
// stops at them.
bool isBranching(const SeqKmerGraph& graph, Vertex v) {
  const int index = graph[v].kmerIndex;
  return graph.inDegree(v) != 1 || graph.outDegree(v) != 1 || index == graph.refSourceKmer ||
         index == graph.refSinkKmer;
}

}  // namespace

void convertKmerGraphToKmerPathGraph(const KMerFactory& factory, const SeqKmerGraph& graph, KmerPathGraph& out,
                                     const ReadSequenceKmerGraphBuilder& builder) {
  const char* fn = "convertKmerGraphToKmerPathGraph";
  std::vector<int32_t> nodeOf(static_cast<size_t>(factory.size()), -1);
  std::vector<Vertex> branching;
  std::vector<bool> onRef;
  for (Vertex v : graph.vertices()) {
    if (!isBranching(graph, v)) continue;
    const int index = graph[v].kmerIndex;
    if (index >= 0 && static_cast<size_t>(index) < nodeOf.size()) nodeOf[static_cast<size_t>(index)] = int32_t(branching.size());
    branching.push_back(v);
    onRef.push_back(graph[v].onRefEdge);
  }
  const int32_t n = static_cast<int32_t>(branching.size());
  if (!(n > 0)) internalError("non_path_vertex_num > 0", fn);

  out.reset(graph.kmerSize());
  for (int32_t j = 0; j < n; ++j) out.addKmer();
  // The returned indices are ignored: in a new graph the records come out as 0 to 2n - 1, and the
  // layout below rests on that. For n = 3, vertex 1 has its reference occurrences in record 1 and
  // its read occurrences in record 4.
  for (int32_t j = 0; j < 2 * n; ++j) out.allocateThreadingInfo(graph.kmerSize());
  builder.collectKmerEvidence(nodeOf, out.evidence, n);
  for (int32_t j = 0; j < n; ++j) {
    PathKmer& node = out.kmers[static_cast<size_t>(j)];
    node.onRef = onRef[static_cast<size_t>(j)];
    node.refEvidence = node.onRef ? j : -1;
    node.readEvidence = n + j;
  }
  auto nodeOfKmer = [&](int index) {
    return index >= 0 && static_cast<size_t>(index) < nodeOf.size() ? nodeOf[static_cast<size_t>(index)] : -1;
  };
  out.ref_source = nodeOfKmer(graph.refSourceKmer);
  out.ref_sink = nodeOfKmer(graph.refSinkKmer);
  if (!(out.ref_source >= 0)) internalError("kmerPathGraph.ref_source>=0", fn);
  if (!(out.ref_sink >= 0)) internalError("kmerPathGraph.ref_sink>=0", fn);

  std::string text;
  for (Vertex v : branching) {
    const Kmer* km = graph[v].kmer;
    for (size_t j = 0; j < graph.outDegree(v); ++j) {
      const Edge first = graph.outEdge(v, j);
      text.assign(km->bases, km->length);
      // A k-mer inside a chain has one way in and one way out, so out-edge 0 is the whole choice,
      // and the walk cannot run into a closed ring because the ring's entry would have two ways
      // in. With k = 3, the chain ACG, CGT, GTA gives ACGTA.
      Vertex t = first.target;
      for (;;) {
        const Kmer* tk = graph[t].kmer;
        text.push_back(tk->bases[tk->length - 1]);
        if (isBranching(graph, t)) break;
        t = graph.outEdge(t, 0).target;
      }
      // At least one base was appended, so the text is longer than k, as addPath demands.
      out.addPath(nodeOfKmer(graph[v].kmerIndex), nodeOfKmer(graph[t].kmerIndex), text, graph[first].isRef);
    }
  }
  out.set_refidx_start_end();
}

namespace {

// One junction of the source graph being reconnected in the target.
// The working storage of one growth step, kept by each thread from step to
// step and region to region so that a step allocates only when its graph is
// the largest the thread has seen.
struct FixupBuffers {
  std::vector<std::pair<int32_t, int32_t>> pathMap;  // by source path: its target vertices
  // The pointers lead into path strings of the source or the target. They survive later appends
  // because a deque does not move its elements on push_back, which matters for short texts stored
  // inside the string object.
  std::vector<const char*> nodeText;                 // by target vertex: its (k+1)-mer's first base
  std::vector<int32_t> ins;
  std::vector<int32_t> outs;
  std::vector<int32_t> flags;
  std::vector<int32_t> inRecord;   // a junction's evidence records, by in-path
  std::vector<int32_t> outRecord;  // and by out-path
  std::string text;                // a link's text; addPath hands back a spare buffer
};

// Handles one old vertex per link call and rebuilds its junction state each time. pathMap and
// nodeText must be complete before the first call, and the object must not outlive the growth step
// whose graphs it refers to.
class JunctionLinker {
 public:
  JunctionLinker(const KmerPathGraph& source, KmerPathGraph& target, FixupBuffers& buffers)
      : source_(source),
        target_(target),
        pathMap_(buffers.pathMap),
        nodeText_(buffers.nodeText),
        k_(source.k),
        ins_(buffers.ins),
        outs_(buffers.outs),
        flags_(buffers.flags),
        inRecord_(buffers.inRecord),
        outRecord_(buffers.outRecord),
        text_(buffers.text) {}

  // Picks the live paths at vertex j, lets collect flag the pairs seen together, and adds one path
  // per flagged pair. The flag at row a, column b has bit 1 for reads and bit 2 for the reference;
  // bit 4 marks a forced link.
  void link(int32_t j, bool allowForcedLinks, bool verbose) {
    const PathKmer& node = source_.kmers[static_cast<size_t>(j)];
    ins_.clear();
    outs_.clear();
    for (int32_t id : node.inPaths)
      if (pathMap_[static_cast<size_t>(id)].second >= 0) ins_.push_back(id);
    for (int32_t id : node.outPaths)
      if (pathMap_[static_cast<size_t>(id)].first >= 0) outs_.push_back(id);
    const size_t nIn = ins_.size();
    const size_t nOut = outs_.size();
    flags_.assign(nIn * nOut, 0);
    // In-paths share their last k bases, so the base before those picks the path; out-paths are
    // picked by the base after their first k. With k = 3, end text TACG is filed under its first
    // base and start text ACGT under its fourth. -1 means that no live path has that base.
    for (int c = 0; c < 5; ++c) inByBase_[c] = outByBase_[c] = -1;
    for (size_t a = 0; a < nIn; ++a)
      inByBase_[kmerBaseCode(endText(ins_[a])[0])] = static_cast<int32_t>(a);
    for (size_t b = 0; b < nOut; ++b)
      outByBase_[kmerBaseCode(startText(outs_[b])[k_])] = static_cast<int32_t>(b);

    if (node.onRef && node.refEvidence >= 0) collect(node.refEvidence, true);
    if (node.readEvidence >= 0) collect(node.readEvidence, false);

    const bool forced = allowForcedLinks && j != source_.ref_source && j != source_.ref_sink &&
                        (nIn == 1 || nOut == 1);
    std::string& text = text_;
    for (size_t a = 0; a < nIn; ++a) {
      for (size_t b = 0; b < nOut; ++b) {
        int32_t f = flags_[a * nOut + b];
        if (forced) f |= 4;
        if (f == 0) continue;
        const int32_t x = pathMap_[static_cast<size_t>(ins_[a])].second;
        const int32_t y = pathMap_[static_cast<size_t>(outs_[b])].first;
        // The link has k + 2 bases, one more than the target's k-mer size and so the shortest text
        // addPath takes: TACG and ACGT give TACGT.
        text.assign(nodeText_[static_cast<size_t>(x)], static_cast<size_t>(k_ + 1));
        text.push_back(nodeText_[static_cast<size_t>(y)][k_]);
        target_.addPath(x, y, text, (f & 2) != 0);
        if (verbose) std::fprintf(stderr, "link vertex %d to %d with flag %d\n", x, y, f);
      }
    }
  }

 private:
  const char* endText(int32_t path) const {
    return nodeText_[static_cast<size_t>(pathMap_[static_cast<size_t>(path)].second)];
  }
  const char* startText(int32_t path) const {
    return nodeText_[static_cast<size_t>(pathMap_[static_cast<size_t>(path)].first)];
  }

  // Moves the junction's occurrences to the (k+1)-mers on each side and
  // flags the pairs of paths some sequence spans.
  void collect(int32_t evidenceId, bool reference) {
    const size_t nIn = ins_.size();
    const size_t nOut = outs_.size();
    const int32_t kk = k_ + 1;
    std::vector<int32_t>& inRecord = inRecord_;
    std::vector<int32_t>& outRecord = outRecord_;
    inRecord.resize(nIn);
    outRecord.resize(nOut);
    for (size_t a = 0; a < nIn; ++a) inRecord[a] = target_.allocateThreadingInfo(kk);
    for (size_t b = 0; b < nOut; ++b) outRecord[b] = target_.allocateThreadingInfo(kk);
    const std::vector<KmerOccurrence>& occurrences = source_.evidence[static_cast<size_t>(evidenceId)].occurrences;
    for (const KmerOccurrence& o : occurrences) {
      const ReadSequence& m = *o.sequence;
      const int32_t q = o.position;
      if (!(m.start <= q && q + k_ <= m.stop)) continue;
      // With k = 3 and an occurrence at 10, the base at 9 picks the in-path and the base at 13 the
      // out-path. The longer k-mer on the in side starts at 9, the one on the out side still at
      // 10. At the sequence's start z is -1, so no pair can be flagged.
      const int32_t z = q > m.start ? inByBase_[kmerBaseCode(m.bases[q - 1])] : -1;
      if (z >= 0) target_.evidence[static_cast<size_t>(inRecord[static_cast<size_t>(z)])].occurrences.push_back({&m, q - 1});
      if (q + k_ < m.stop) {
        const int32_t t = outByBase_[kmerBaseCode(m.bases[q + k_])];
        if (t >= 0) {
          target_.evidence[static_cast<size_t>(outRecord[static_cast<size_t>(t)])].occurrences.push_back({&m, q});
          if (z >= 0) flags_[static_cast<size_t>(z) * nOut + static_cast<size_t>(t)] |= reference ? 2 : 1;
        }
      }
      if (!reference) continue;
      // An occurrence at the reference's very start names the path that begins it. This overrides
      // the choice made from path ends in fixupKmerPathGraph, where a repeated first k-mer can
      // offer several reference paths. The sink below works likewise.
      if (q == m.start && q + k_ < m.stop) {
        const int32_t outIdx = outByBase_[kmerBaseCode(m.bases[q + k_])];
        if (!(outIdx >= 0)) internalError("out_idx >= 0", "fixupKmerPathGraph");
        target_.ref_source = pathMap_[static_cast<size_t>(outs_[static_cast<size_t>(outIdx)])].first;
      }
      if (q + k_ == m.stop && q > m.start) {
        const int32_t inIdx = inByBase_[kmerBaseCode(m.bases[q - 1])];
        if (!(inIdx >= 0)) internalError("in_idx >= 0", "fixupKmerPathGraph");
        target_.ref_sink = pathMap_[static_cast<size_t>(ins_[static_cast<size_t>(inIdx)])].second;
      }
    }
    for (size_t a = 0; a < nIn; ++a) {
      const int32_t rec = inRecord[a];
      // An empty record must not replace one already attached: a path of k + 1 bases has a single
      // target vertex, which the junctions at both its ends write to.
      if (target_.evidence[static_cast<size_t>(rec)].occurrences.empty()) continue;
      PathKmer& node = target_.kmers[static_cast<size_t>(pathMap_[static_cast<size_t>(ins_[a])].second)];
      (reference ? node.refEvidence : node.readEvidence) = rec;
    }
    for (size_t b = 0; b < nOut; ++b) {
      const int32_t rec = outRecord[b];
      if (target_.evidence[static_cast<size_t>(rec)].occurrences.empty()) continue;
      PathKmer& node = target_.kmers[static_cast<size_t>(pathMap_[static_cast<size_t>(outs_[b])].first)];
      (reference ? node.refEvidence : node.readEvidence) = rec;
    }
  }

  const KmerPathGraph& source_;
  KmerPathGraph& target_;
  const std::vector<std::pair<int32_t, int32_t>>& pathMap_;
  const std::vector<const char*>& nodeText_;
  int32_t k_;
  std::vector<int32_t>& ins_;
  std::vector<int32_t>& outs_;
  std::vector<int32_t>& flags_;
  std::vector<int32_t>& inRecord_;
  std::vector<int32_t>& outRecord_;
  std::string& text_;
  int32_t inByBase_[5];
  int32_t outByBase_[5];
};

}  // namespace

void fixupKmerPathGraph(KmerPathGraph& source, KmerPathGraph& target, std::vector<HaplotypeInfo>& fragments,
                        bool keepFragments, bool verbose, bool allowForcedLinks) {
  const int32_t k = source.k;
  if (verbose) {
    std::fprintf(stderr, "prev kmerpath graph:\n");
    source.print(stderr);
  }
  // reset keeps the target's former reference ends, so they must be set anew before
  // set_refidx_start_end reads them.
  target.reset(k + 1);
  static thread_local FixupBuffers buffers;
  std::vector<std::pair<int32_t, int32_t>>& pathMap = buffers.pathMap;
  pathMap.assign(source.paths.size(), {-1, -1});
  std::vector<const char*>& nodeText = buffers.nodeText;
  nodeText.clear();

  {
    static ProfileCounter* counter = getProfileCounter("\"kmerpath_add_lower_path\"");
    ProfileTimer timer(counter);
    for (size_t i = 0; i < source.paths.size(); ++i) {
      KmerPath& p = source.paths[i];
      if (p.removed) continue;
      const PathKmer& from = source.kmers[static_cast<size_t>(p.start)];
      const PathKmer& to = source.kmers[static_cast<size_t>(p.end)];
      int32_t s, e;
      // A path of k + 1 bases is a single k-mer of the new size, so both ends fall on one vertex
      // and no path is added. With k = 3, ACGT becomes one vertex, while ACGTT becomes ACGT and
      // CGTT with a path between them.
      if (static_cast<int64_t>(p.seq.size()) == k + 1) {
        s = e = target.addKmer();
        PathKmer& x = target.kmers[static_cast<size_t>(s)];
        x.onRef = p.isRef;
        x.uniqueSource = from.uniqueSource;
        x.uniqueSink = to.uniqueSink;
        nodeText.push_back(p.seq.data());  // stays in the source
      } else {
        s = target.addKmer();
        e = target.addKmer();
        target.kmers[static_cast<size_t>(s)].onRef = p.isRef;
        target.kmers[static_cast<size_t>(s)].uniqueSource = from.uniqueSource;
        target.kmers[static_cast<size_t>(e)].onRef = p.isRef;
        target.kmers[static_cast<size_t>(e)].uniqueSink = to.uniqueSink;
        // addPath empties p.seq, so the pointers must come from the moved text. nodeText gains one
        // entry per addKmer, which keeps it indexed by target vertex.
        const int32_t id = target.addPath(s, e, p.seq, p.isRef);
        const std::string& moved = target.paths[static_cast<size_t>(id)].seq;
        nodeText.push_back(moved.data());
        nodeText.push_back(moved.data() + moved.size() - static_cast<size_t>(k + 1));
      }
      pathMap[i] = {s, e};
      if (p.isRef) {
        if (p.start == source.ref_source) target.ref_source = s;
        if (p.end == source.ref_sink) target.ref_sink = e;
      }
    }
    if (verbose) {
      std::fprintf(stderr, "After kmerpth add path:\n");
      target.print(stderr);
    }
  }
  {
    static ProfileCounter* counter = getProfileCounter("\"kmerpath_connect\"");
    ProfileTimer timer(counter);
    JunctionLinker linker(source, target, buffers);
    for (size_t j = 0; j < source.kmers.size(); ++j)
      if (!source.kmers[j].notValid) linker.link(static_cast<int32_t>(j), allowForcedLinks, verbose);
    // Must follow the linking, which attaches the reference occurrences and settles the reference
    // ends; the merge then spares those ends.
    target.set_refidx_start_end();
    if (verbose) {
      std::fprintf(stderr, "After kmerpath add connect path:\n");
      target.print(stderr);
    }
  }
  static ProfileCounter* counter = getProfileCounter("\"kmerpath_merge\"");
  ProfileTimer timer(counter);
  target.mergeLinearPaths();
  for (size_t x = 0; x < target.kmers.size(); ++x) {
    PathKmer& v = target.kmers[x];
    // A vertex left without paths stems from a source path of exactly k + 1 bases, since a longer
    // one gave its vertices a path of their own. Its text therefore still lies in the source,
    // untouched by the merge.
    if (v.notValid || !v.inPaths.empty() || !v.outPaths.empty()) continue;
    const std::string text(nodeText[x], static_cast<size_t>(k + 1));
    if (keepFragments) {
      HaplotypeInfo fragment;
      fragment.seq = text;
      fragments.push_back(std::move(fragment));
    }
    if (verbose) std::fprintf(stderr, "remove iso kmer : %s\n", text.c_str());
    v.notValid = true;
  }
  if (verbose) {
    std::fprintf(stderr, "After kmerpth merge path:\n");
    target.print(stderr);
  }
}

}  // namespace GRAPH
