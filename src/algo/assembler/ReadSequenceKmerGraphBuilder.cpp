/*
 * Interns the k-mers of a sequence list and threads them into a graph whose edges count the
 * sequences passing along them. The constructor computes one index per k-mer position; buildGraph
 * then counts repeats and threads group by group, while buildPlainGraph skips that count and lets
 * any k-mer share its vertex. The arrays nonUniqueCount_ and kmerVertex_, both addressed by k-mer
 * index, decide whether a vertex is reused or created. closeSample has to run after each group,
 * before the next one adds to the per-sample counts. collectKmerEvidence reads the prepared
 * indices again and leaves the graph alone.
 */
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

#include "algo/assembler/GraphText.h"
#include "algo/genotype/Invariant.h"
#include "base/Logger.h"
#include "base/Profile.h"

namespace GRAPH {

namespace {

Logger logger("KmerGraphBuilder");

// The function-local static looks the counter up once; the constructor and buildGraph add their
// time to the same one.
ProfileCounter* counterPrepare() {
  static ProfileCounter* c = getProfileCounter("\"assemble_kg_build_prepare\"");
  return c;
}
ProfileCounter* counterClear() {
  static ProfileCounter* c = getProfileCounter("\"assemble_kg_build_clear\"");
  return c;
}

}  // namespace

// The heap keeps its smallest count in front, so no search is needed; an edge without counts gives
// 0.
int32_t pruningMultiplicity(const MultiSampleEdge& edge) {
  return edge.singleSampleMultiplicities.empty() ? 0 : static_cast<int32_t>(edge.singleSampleMultiplicities.front());
}

Edge SeqKmerGraph::addEdgeIfAbsent(Vertex source, Vertex target, const MultiSampleEdge& edge) {
  const Edge existing = findEdge(source, target);
  if (existing.valid()) return existing;
  MultiSampleEdge copy = edge;
  // Per-sample counts of the passed edge are dropped: with multiplicity 3 the copy starts with
  // current count 3 and heap {3}.
  copy.currentSingleSampleMultiplicity = copy.multiplicity;
  copy.singleSampleMultiplicities.assign(1, static_cast<uint64_t>(static_cast<int64_t>(copy.multiplicity)));
  return appendEdge(source, target, std::move(copy));
}

Vertex SeqKmerGraph::addKmerVertex(const KMerFactory& factory, uint64_t index) {
  MultiSampleKmerVertex data;
  data.kmer = factory.kmer(index);
  data.id = takeVertexId();
  // Threading recognises an edge's target by this index alone, without comparing k-mer texts.
  data.kmerIndex = static_cast<int>(index);
  return addVertex(data);
}

ReadSequenceKmerGraphBuilder::ReadSequenceKmerGraphBuilder(KMerFactory* factory, const ReadSequenceList* list,
                                                           int kmerSize, bool startAtKnownVertexOnly,
                                                           int pruningSampleCount, bool allowRepeatedRefKmers)
    : kmerSize_(kmerSize),
      pruningSampleCount_(pruningSampleCount),
      factory_(factory),
      sequences_(list),
      allowRepeatedRefKmers_(allowRepeatedRefKmers),
      startAtKnownVertexOnly_(startAtKnownVertexOnly) {
  if (kmerSize <= 0) throw std::runtime_error("bad minkKmerSize");
  ProfileTimer timer(counterPrepare());
  prepareSequences();
}

ReadSequenceKmerGraphBuilder::~ReadSequenceKmerGraphBuilder() {
  ProfileTimer timer(counterClear());
  freeSequences();
}

// Only the views go; the indices stay in kmerIdStore_. Afterwards threading and evidence
// collection find no groups and do nothing.
void ReadSequenceKmerGraphBuilder::freeSequences() { sampleGroups_.clear(); }

void ReadSequenceKmerGraphBuilder::prepareSequences() {
  sampleGroups_.clear();
  kmerIdStore_.clear();
  // Sized first, so that the store never moves under the views.
  size_t total = 0;
  // Room is counted from position 0, not from start, because computeKmerIds fills every position
  // up to the last k-mer. A stretch [5, 13) with k = 4 takes 13 - 4 + 1 = 10 indices, of which
  // positions 5 to 9 lie in the stretch.
  for (const ReadSequence& s : sequences_->sequences)
    if (static_cast<int64_t>(s.stop) - s.start >= kmerSize_) total += static_cast<size_t>(s.stop - kmerSize_ + 1);
  kmerIdStore_.reserve(total);
  std::map<const void*, size_t> groupOf;
  for (const ReadSequence& s : sequences_->sequences) {
    if (static_cast<int64_t>(s.stop) - s.start < kmerSize_) continue;
    // Groups are keyed by the address of the sample name, so equal names at different addresses
    // form separate groups. They keep the order in which the list first shows them.
    auto it = groupOf.find(s.sample);
    if (it == groupOf.end()) {
      it = groupOf.emplace(s.sample, sampleGroups_.size()).first;
      sampleGroups_.emplace_back();
      sampleGroups_.back().sampleKey = s.sample;
      if (groupOf.size() == 1) sampleGroups_.back().kmerSequences.reserve(sequences_->sequences.size());
    }
    const size_t first = kmerIdStore_.size();
    computeKmerIds(s, kmerIdStore_);
    // Growing past the reserved size would reallocate the store and leave the views of earlier
    // sequences dangling.
    checkInvariant(kmerIdStore_.size() <= total, "ReadSequenceKmerGraphBuilder.cpp", __func__, "ids within the store");
    sampleGroups_[it->second].kmerSequences.push_back(
        KmerSequence{&s, KmerIds{kmerIdStore_.data() + first, kmerIdStore_.size() - first}});
  }
}

// Appends the index of the k-mer at position p as the p-th entry for this sequence, so callers can
// use read positions directly. The successor table remembers which k-mer follows a given one for
// each next base, which spares most repeated transitions a lookup by text.
void ReadSequenceKmerGraphBuilder::computeKmerIds(const ReadSequence& sequence, std::vector<uint64_t>& ids) {
  const uint64_t k = static_cast<uint64_t>(kmerSize_);
  const char* bases = sequence.bases;
  const int64_t last = static_cast<int64_t>(sequence.stop) - kmerSize_;  // last k-mer position
  if (last < 0) return;
  KmerRollingHash hash(k);
  uint64_t prev = factory_->intern(bases, k, hash.start(bases));
  ids.push_back(prev);
  for (int64_t p = 1; p <= last; ++p) {
    const char entering = bases[p + kmerSize_ - 1];
    // The hash rolls on even when the successor slot answers, since a later miss needs the value
    // for its own position.
    const uint64_t h = hash.roll(bases[p - 1], entering);
    const int code = kmerBaseCode(entering);
    uint64_t index;
    if (sequence.isRef || code == 4) {
      // The reference always checks the text; a base outside A, C, G and T
      // shares its slot with every other such base, so it is never a
      // shortcut either.
      index = factory_->intern(bases + p, k, h);
      if (code != 4) factory_->successors(prev)[code] = static_cast<int32_t>(index);
    } else {
      const int32_t slot = factory_->successors(prev)[code];
      if (slot >= 0) {
        index = static_cast<uint64_t>(slot);
      } else {
        // Interning may move the entries: the slot is written afterwards.
        index = factory_->intern(bases + p, k, h);
        factory_->successors(prev)[code] = static_cast<int32_t>(index);
      }
    }
    ids.push_back(index);
    prev = index;
  }
}

void ReadSequenceKmerGraphBuilder::countRepeatedKmers() {
  // One pass per sequence with marks by k-mer index (a sort of each
  // sequence's ids took 4% of a run): a k-mer seen again in the same
  // sequence counts once for it.
  bool first = true;
  // Sequences are numbered from 1, so a zero mark matches none of them and the marks need no
  // clearing between sequences.
  seenMarks_.assign(nonUniqueCount_.size(), SeenMark{0, 0});
  uint32_t sequence = 0;
  for (const SampleGroup& group : sampleGroups_) {
    for (const KmerSequence& ks : group.kmerSequences) {
      ++sequence;
      for (uint64_t id : ks.kmerIds) {
        SeenMark& mark = seenMarks_[static_cast<size_t>(id)];
        // A k-mer met three times in sequence 5 sets seen to 5, then sets counted to 5 and raises
        // the count by one, then changes nothing.
        if (mark.seen != sequence) {
          mark.seen = sequence;
        } else if (mark.counted != sequence) {
          mark.counted = sequence;
          ++nonUniqueCount_[static_cast<size_t>(id)];
        }
      }
      if (first) {
        // Tested right after the first sequence, while the counts hold nothing but its repeats.
        // This relies on the reference leading the list.
        refHasRepeats_ = std::any_of(nonUniqueCount_.begin(), nonUniqueCount_.end(), [](int32_t c) { return c != 0; });
        first = false;
      }
    }
  }
}

// Sized by the factory, so it must run after the k-mers are interned; otherwise an index could
// fall outside the arrays.
void ReadSequenceKmerGraphBuilder::resetArrays() {
  const size_t n = static_cast<size_t>(factory_->size());
  nonUniqueCount_.assign(n, 0);
  kmerVertex_.clear();
  kmerVertex_.reserve(2 * n);
  kmerVertex_.assign(n, NULL_Vertex);
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::newGraph(int* vertexIdCounter) const {
  return std::make_unique<SeqKmerGraph>(kmerSize_, vertexIdCounter, pruningSampleCount_);
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildGraph(int* vertexIdCounter, int debugFlags) {
  refSourceKmer_ = -1;
  built_ = false;
  dumpCounter_ = 0;
  nonUniqueCount_.clear();
  kmerVertex_.clear();
  std::unique_ptr<SeqKmerGraph> graph = newGraph(vertexIdCounter);
  {
    ProfileTimer timer(counterPrepare());
    resetArrays();
  }
  {
    static ProfileCounter* counter = getProfileCounter("\"assemble_kg_build_calcsize\"");
    ProfileTimer timer(counter);
    countRepeatedKmers();
  }
  // The refusal comes before any threading, so the graph dropped here is still empty.
  if (!allowRepeatedRefKmers_ && refHasRepeats_) {
    if (logger.enabled(kLogDebug)) logger.logf(kLogDebug, "k-mer size %d: the reference repeats a k-mer", kmerSize_);
    ProfileTimer timer(counterClear());
    freeSequences();
    return nullptr;
  }
  threadAll(*graph, debugFlags);
  return graph;
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildPlainGraph(int* vertexIdCounter, int debugFlags) {
  countBackwards_ = false;
  // This flag makes threadAll reset the arrays. With all repeat counts at 0, newVertex registers
  // the vertex of every k-mer, and later steps find it there whether or not the k-mer repeats.
  mergeAnyKmer_ = true;
  refSourceKmer_ = -1;
  built_ = false;
  dumpCounter_ = 0;
  std::unique_ptr<SeqKmerGraph> graph = newGraph(vertexIdCounter);
  threadAll(*graph, debugFlags);
  return graph;
}

void ReadSequenceKmerGraphBuilder::threadAll(SeqKmerGraph& graph, int debugFlags) {
  static ProfileCounter* counter = getProfileCounter("\"assemble_kg_build_threading\"");
  ProfileTimer timer(counter);
  if (mergeAnyKmer_) resetArrays();
  for (const SampleGroup& group : sampleGroups_) {
    for (const KmerSequence& ks : group.kmerSequences) {
      threadOneSequence(graph, ks);
      if (debugFlags & 0x20) {
        const ReadSequence& s = *ks.sequence;
        char name[1024];
        std::snprintf(name, sizeof name, "threading_%d.%d.%s.%s_%d_%d.dot", kmerSize_, dumpCounter_++,
                      static_cast<const char*>(group.sampleKey), s.name, s.start, s.stop);
        std::cerr << name << '\n' << std::flush;
        printGraph(graph, std::cerr, 0, true);
      }
    }
    // Counts are closed per group, not per sequence, so reads of one sample add up to a single
    // entry on each edge.
    closeSample(graph);
  }
  finish(graph);
}

void ReadSequenceKmerGraphBuilder::finish(SeqKmerGraph& graph) {
  built_ = true;
  // Marks the vertices registered for their k-mer; separate vertices made for repeated k-mers are
  // not in the array and stay unmarked.
  for (Vertex v : kmerVertex_)
    if (v != NULL_Vertex) graph[v].mark = '+';
}

// Registers the new vertex as the shared one only when no sequence repeats the k-mer. A step also
// leaves a filled slot alone: that happens when a read steps onto the reference's first k-mer,
// whose slot must keep pointing at the reference vertex.
Vertex ReadSequenceKmerGraphBuilder::newVertex(SeqKmerGraph& graph, uint64_t index, bool fromStep) {
  const Vertex v = graph.addKmerVertex(*factory_, index);
  Vertex& slot = kmerVertex_[static_cast<size_t>(index)];
  if (nonUniqueCount_[static_cast<size_t>(index)] == 0 && (!fromStep || slot == NULL_Vertex)) slot = v;
  return v;
}

// Finds a start vertex, then moves one k-mer at a time, raising the count of a matching out-edge
// or asking stepToNextKmer for a new one. The reference starts at position 0; other sequences
// start at the first suitable k-mer from their start on, and leave the graph unchanged if there is
// none.
void ReadSequenceKmerGraphBuilder::threadOneSequence(SeqKmerGraph& graph, const KmerSequence& ks) {
  const ReadSequence& s = *ks.sequence;
  const KmerIds& ids = ks.kmerIds;
  const int k = kmerSize_;
  const int weight = s.weight;
  const int64_t last = static_cast<int64_t>(s.stop) - k;
  if (ids.empty()) return;
  int64_t p;
  Vertex start = NULL_Vertex;
  if (s.isRef) {
    p = 0;
    start = kmerVertex_[static_cast<size_t>(ids[0])];
    if (start == NULL_Vertex) start = newVertex(graph, ids[0], false);
  } else {
    // A sequence with a single k-mer from its start on has no edge to add. For the same reason the
    // search below stops short of the last k-mer: with stretch [5, 13) and k = 4 it tries
    // positions 5 to 8.
    if (last <= s.start) return;
    for (p = s.start; p < last; ++p) {
      const uint64_t id = ids[static_cast<size_t>(p)];
      if (startAtKnownVertexOnly_) {
        if (kmerVertex_[static_cast<size_t>(id)] != NULL_Vertex) {
          start = kmerVertex_[static_cast<size_t>(id)];
          break;
        }
      } else if (nonUniqueCount_[static_cast<size_t>(id)] == 0) {
        // A repeated k-mer is passed over as a start because it has no shared vertex that would
        // tell which occurrence is meant.
        start = kmerVertex_[static_cast<size_t>(id)];
        if (start == NULL_Vertex) start = newVertex(graph, id, false);
        break;
      }
    }
    if (p >= last) return;
  }
  if (countBackwards_) creditPrecedingEdges(graph, start, graph[start].kmer->bases, k - 2, weight);

  Vertex current = start;
  for (int64_t q = p + 1; q <= last; ++q) {
    const int target = static_cast<int>(ids[static_cast<size_t>(q)]);
    Vertex next = NULL_Vertex;
    const size_t degree = graph.outDegree(current);
    // Existing edges are tried before the shared vertices. That is how a sequence follows a path
    // through repeated k-mers laid down earlier instead of adding a parallel one.
    for (size_t j = 0; j < degree; ++j) {
      const Edge e = graph.outEdge(current, j);
      if (graph[e.target].kmerIndex == target) {
        MultiSampleEdge& data = graph[e];
        data.multiplicity += weight;
        data.currentSingleSampleMultiplicity += weight;
        next = e.target;
        break;
      }
    }
    if (next == NULL_Vertex) next = stepToNextKmer(graph, current, s, ids[static_cast<size_t>(q)]);
    current = next;
  }

  if (s.isRef) {
    if (refSourceKmer_ != -1) {
      throw std::runtime_error("Found two refSources! prev: " + std::to_string(refSourceKmer_) +
                               ", new: " + std::to_string(graph[start].kmerIndex) + " " + vertexName(graph, start));
    }
    // Set only once the reference is threaded, so the special case in stepToNextKmer applies to
    // the sequences after it.
    refSourceKmer_ = static_cast<int32_t>(ids[static_cast<size_t>(s.start)]);
    graph.setRefSource(start);
    graph.setRefSink(current);
    graph.refSourceKmer = static_cast<int>(ids[0]);
    graph.refSinkKmer = static_cast<int>(ids[static_cast<size_t>(last)]);
  }
}

Vertex ReadSequenceKmerGraphBuilder::stepToNextKmer(SeqKmerGraph& graph, Vertex current, const ReadSequence& sequence,
                                                    uint64_t index) {
  Vertex next = NULL_Vertex;
  if (mergeAnyKmer_) {
    // With merging on, any registered vertex will do, the reference's first one included.
    // Otherwise a step onto that first k-mer gets a vertex of its own, so no edge is added into
    // the reference source.
    next = kmerVertex_[static_cast<size_t>(index)];
  } else if (static_cast<int64_t>(index) != refSourceKmer_) {
    next = kmerVertex_[static_cast<size_t>(index)];
    // A k-mer repeated in the reference has no registered vertex, and one that is not repeated is
    // reached once, so a hit here means that another sequence was threaded first.
    if (next != NULL_Vertex && sequence.isRef)
      throw std::runtime_error("unique vertex merged into the reference graph " + vertexName(graph, current) +
                               " -> " + vertexName(graph, next));
  }
  if (next == NULL_Vertex) next = newVertex(graph, index, true);
  graph.addEdge(current, next, graph.createEdge(sequence.isRef, sequence.weight));
  return next;
}

// The bases of the start k-mer also support the edges before it. With reference ACGTT, k = 3 and a
// start at GTT, offset 1 holds T and matches the end of CGT, so CGT -> GTT is credited; offset 0
// holds G and matches ACG, so ACG -> CGT is credited too.
void ReadSequenceKmerGraphBuilder::creditPrecedingEdges(SeqKmerGraph& graph, Vertex vertex, const char* text,
                                                        int offset, int weight) {
  // Walks back at most k - 1 edges along predecessors whose last bases
  // spell the start k-mer's preceding bases, stopping at a vertex with more
  // than one in-edge.
  while (offset >= 0) {
    const size_t degree = graph.inDegree(vertex);
    if (degree != 1) return;
    Vertex next = NULL_Vertex;
    for (size_t j = 0; j < degree && next == NULL_Vertex; ++j) {
      const Edge e = graph.inEdge(vertex, j);
      const Kmer* km = graph[e.source].kmer;
      if (km->bases[km->length - 1] != text[offset]) continue;
      MultiSampleEdge& data = graph[e];
      data.multiplicity += weight;
      data.currentSingleSampleMultiplicity += weight;
      next = e.source;
    }
    if (next == NULL_Vertex) return;
    vertex = next;
    --offset;
  }
}

// Visits every edge, so one that the sample did not use receives a 0. With capacity 2, heap {3, 5}
// and a current count of 4, the push gives {3, 4, 5} and the pop drops 3, leaving 4 as the
// smallest.
void ReadSequenceKmerGraphBuilder::closeSample(SeqKmerGraph& graph) {
  for (const Edge& e : graph.edges()) {
    MultiSampleEdge& data = graph[e];
    auto& heap = data.singleSampleMultiplicities;
    heap.push_back(static_cast<uint64_t>(data.currentSingleSampleMultiplicity));
    std::push_heap(heap.begin(), heap.end(), std::greater<uint64_t>());
    if (heap.size() == data.singleSampleCapacity + 1) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<uint64_t>());
      heap.pop_back();
    }
    // Without this reset the next sample would start from this sample's count.
    data.currentSingleSampleMultiplicity = 0;
  }
}

void ReadSequenceKmerGraphBuilder::collectKmerEvidence(const std::vector<int32_t>& kmerToNode,
                                                       std::deque<KmerThreadingInfo>& evidence, int32_t offset) const {
  for (const SampleGroup& group : sampleGroups_) {
    for (const KmerSequence& ks : group.kmerSequences) {
      const ReadSequence* s = ks.sequence;
      // Positions before start have indices only to keep the numbering aligned and are not
      // evidence.
      for (size_t i = static_cast<size_t>(std::max(s->start, 0)); i < ks.kmerIds.size(); ++i) {
        const uint64_t id = ks.kmerIds[i];
        // The factory may hold k-mers beyond the end of the caller's map; they count as unmapped.
        if (id >= kmerToNode.size()) continue;
        const int32_t node = kmerToNode[static_cast<size_t>(id)];
        if (node < 0) continue;
        // With offset 10, node 3 collects reference occurrences in record 3 and the others in
        // record 13. The caller must have sized evidence for both, since the index is not checked.
        const size_t at = static_cast<size_t>(s->isRef ? node : node + offset);
        evidence[at].occurrences.push_back(KmerOccurrence{s, static_cast<int32_t>(i)});
      }
    }
  }
}

}  // namespace GRAPH
