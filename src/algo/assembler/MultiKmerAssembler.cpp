/*
 * Assembles candidate haplotypes for one region from a list of sequences and adds them to a result
 * set. runLocalAssembly_ tunes minKmerSize and pruneFactor to the depth, builds a pruned k-mer
 * graph at that size, converts it to a path graph and grows it one base at a time while cycles,
 * long indels or possible topology changes call for it. findHaplotype then reads out the paths,
 * may cut their number by coverage, and aligns them. The tuned values are members, so they carry
 * over to later runs on the same object.
 */
#include "algo/assembler/MultiKmerAssembler.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "algo/assembler/AssemblyGraphCleaning.h"
#include "algo/assembler/GraphText.h"
#include "algo/assembler/HaplotypeCandidates.h"
#include "algo/assembler/IterativeCoalignment.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerPathGraphBuild.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "base/Logger.h"
#include "base/ResourceFailure.h"
#include "base/Profile.h"

namespace {

constexpr double kMaxSelectionWork = 100000000.0;
// Poisson quantile search: well past any mean below 100.
constexpr int32_t kMaxPoissonQuantile = 100000;

ProfileCounter* counter(const char* name) { return getProfileCounter(name); }

// The errorProb quantile of a Poisson count of mean lambda: the smallest q
// whose cumulative sum of lambda^j / j! reaches errorProb / e^-lambda.
int32_t poissonQuantile(double lambda, double errorProb) {
  // Comparing the bare sum with errorProb * e^lambda saves scaling every term. For lambda 2 and
  // errorProb 0.5 the target is about 3.69; the sums run 1, 3, 5, so q is 2.
  const double target = errorProb / std::exp(-lambda);
  if (target <= 1.0) return 0;
  double term = 1.0, sum = 1.0;
  int32_t q = 0;
  while (sum < target && q < kMaxPoissonQuantile) {
    ++q;
    term = term * lambda / q;
    sum += term;
  }
  return q;
}

}  // namespace

// Raises minKmerSize in steps of 5 while the model's pruning probability stays within the error
// bound, then raises pruneFactor to suit the depth left at that size. A return inside the loop
// skips the second part, and pruneFactor keeps its value.
void MultiKmerAssembler::estimateParameter(int32_t avgReadLength) {
  if (minDp < coverageModel.minDepth || avgReadLength <= 0) return;
  const double length = avgReadLength;
  const double af = coverageModel.af;
  // The test looks at the size before the step, so the result can pass the limit: at length 150
  // the limit is 90, and 88 may still become 93.
  while (0.6 * length > minKmerSize) {
    const int32_t next = minKmerSize + 5;
    // Scales af by the share of a read where a k-mer can start: length 100, size 25 and af 0.2
    // give 0.15. The logarithm below needs it positive.
    const double fraction = (length - next) * af / length;
    if (!(fraction > 0)) return;
    const double missed = KmerCoverageModel::log10PrunedProbability(minDp, pruneFactor, std::log10(fraction));
    if (missed > coverageModel.log10ErrorProb) return;
    minKmerSize = next;
  }
  const double x = (length - minKmerSize) * af / length;
  const double lambda = minDp * x;
  int64_t q = 0;
  if (lambda < 100) {
    q = poissonQuantile(lambda, coverageModel.errorProb);
  } else {
    // For large means a normal approximation replaces the sum, with the binomial variance minDp *
    // x * (1 - x). With minDp 400, x 0.5 and zScore 2 this is 200 - 2 * 10 = 180.
    q = static_cast<int64_t>(lambda - coverageModel.zScore * std::sqrt((1 - x) * lambda));
  }
  // The cap is applied in 64 bits before narrowing. The outer max means pruneFactor is not lowered
  // here, even when it already exceeds maxPruneFactor.
  pruneFactor = std::max<int32_t>(pruneFactor, static_cast<int32_t>(std::min<int64_t>(q, maxPruneFactor)));
}

std::unique_ptr<GRAPH::ReadSequenceList> MultiKmerAssembler::addReads(const std::vector<ReadClip>& clips,
                                                                      const Haplotype& refHaplotype,
                                                                      const std::vector<const Haplotype*>& givenAlleles,
                                                                      FILE* trace, int32_t minLength,
                                                                      const std::vector<double>& activity) const {
  ActivityCleaning cleaning;
  cleaning.activity = &activity;
  cleaning.threshold = activityThreshold;
  cleaning.cleanNocallBase = cleanNocallBase;
  return buildSequenceList(clips, refHaplotype, givenAlleles, trace, minLength, &cleaning);
}

void MultiKmerAssembler::runLocalAssembly_(GRAPH::ReadSequenceList& sequences, const Haplotype& refHaplotype,
                                           AssemblyResultSet& result) {
  maxKmerSize = std::max(maxKmerSize, sequences.maxLength);
  const int32_t average = sequences.count > 0 ? static_cast<int32_t>(sequences.totalLength / sequences.count) : 0;
  {
    static ProfileCounter* c = counter("\"estimateParameter\"");
    ProfileTimer timer(c);
    if (minDp >= coverageModel.minDepth) estimateParameter(average);
  }
  if (debugFlags & 4)
    std::fprintf(stderr,
                 "MultiKmerAssembler::runLocalAssembly_ minDp=%d af=%f avgReadLen=%d minKmerSize=%d maxKmerSize=%d "
                 "pruneFactor=%d\n",
                 minDp, coverageModel.af, average, minKmerSize, maxKmerSize, pruneFactor);
  // Added before the build, so the result holds the reference even when no graph comes out.
  result.add(&refHaplotype);
  KmerPathAssemblyResult built;
  {
    static ProfileCounter* c = counter("\"assemble\"");
    ProfileTimer timer(c);
    built = buildKmerPathGraph(sequences, refHaplotype);
  }
  if (built.status != 2) return;
  static ProfileCounter* c = counter("\"findHaplotype\"");
  ProfileTimer timer(c);
  findHaplotype(built, refHaplotype, result, sequences);
}

KmerPathAssemblyResult MultiKmerAssembler::buildKmerPathGraph(const GRAPH::ReadSequenceList& sequences,
                                                              const Haplotype& refHaplotype) {
  // Status is set to 2 only at the end, once a graph is ready; the caller ignores a result with
  // any other status.
  KmerPathAssemblyResult out;
  const int64_t refLength = static_cast<int64_t>(refHaplotype.len);
  if (maxKmerSize > refLength || maxKmerSize < minKmerSize || minKmerSize < 1) return out;
  const bool verbose = (debugFlags & 4) != 0;
  const bool dumping = dumpGraphs || verbose;
  const std::string where = refHaplotype.loc.toString();
  auto dumpName = [&](const std::string& step) {
    return where + "-sequenceGraph." + std::to_string(minKmerSize) + ".0.0." + step + ".dot";
  };

  // Declared outside the block because it outlives the factory, the builder and the k-mer graph.
  // Its occurrences point at ReadSequence objects instead of copying them, so the sequences must
  // live while the graph is grown.
  auto paths = std::make_unique<GRAPH::KmerPathGraph>();
  {
    GRAPH::KMerFactory factory;
    int vertexIds = 0;
    GRAPH::ReadSequenceKmerGraphBuilder builder(&factory, &sequences, minKmerSize, false, 1, true);
    std::unique_ptr<GRAPH::SeqKmerGraph> graph;
    {
      static ProfileCounter* c = counter("\"assemble_buildGraph\"");
      ProfileTimer timer(c);
      graph = builder.buildPlainGraph(&vertexIds, static_cast<int>(debugFlags));
    }
    if (!graph) return out;
    if (dumping)
      GRAPH::dumpGraph(*graph, dumpName("raw_readthreading_graph"), dumpGraphs, static_cast<int>(debugFlags),
                       pruneFactor);
    {
      static ProfileCounter* c = counter("\"assemble_kg_op1\"");
      ProfileTimer timer(c);
      GRAPH::pruneLowWeightChains(pruneFactor, *graph);
    }
    // Uses the same test as isBranching in KmerPathGraphBuild.cpp, so this is the number of
    // vertices the conversion would create; the two must change together. The flags matter because
    // the conversion stops the process when a reference end has no vertex.
    int64_t branching = 0;
    bool hasSource = false, hasSink = false;
    for (GRAPH::Vertex v : graph->vertices()) {
      const int index = (*graph)[v].kmerIndex;
      hasSource |= index == graph->refSourceKmer;
      hasSink |= index == graph->refSinkKmer;
      if (graph->inDegree(v) != 1 || graph->outDegree(v) != 1 || index == graph->refSourceKmer ||
          index == graph->refSinkKmer)
        ++branching;
    }
    if (dumping)
      GRAPH::dumpGraph(*graph,
                       dumpName("pruneLowWeightChains_" + std::to_string(pruneFactor) + "_" + std::to_string(branching)),
                       dumpGraphs, static_cast<int>(debugFlags), pruneFactor);
    if (branching > maxNonPathVertexNum) {
      assemblerLogger().logf(kLogWarn, "failed to assemble %s due to big non_path_vertex_num %d\n", where.c_str(),
                             static_cast<int>(branching));
      return out;
    }
    // A reference end lost on the way leaves nothing to convert.
    if (graph->refSourceKmer < 0 || graph->refSinkKmer < 0 || !hasSource || !hasSink) return out;
    static ProfileCounter* c = counter("\"assemble_convert_kmergarph\"");
    ProfileTimer timer(c);
    GRAPH::convertKmerGraphToKmerPathGraph(factory, *graph, *paths, builder);
  }
  if (verbose) {
    std::fputs("Converted ", stderr);
    paths->print(stderr);
  }

  // Grow the k-mer size one at a time: past maxKmerSize only while a cycle
  // or a long indel persists, and never to the reference length, where the
  // reference would no longer span two k-mers.
  auto spare = std::make_unique<GRAPH::KmerPathGraph>();
  GRAPH::KmerPathGraph* current = paths.get();
  GRAPH::KmerPathGraph* other = spare.get();
  int32_t k = minKmerSize;
  // Cycles are looked for until one round finds none; after that only a long indel is tested for,
  // until it too is gone. Once both are clear, neither test runs again.
  bool checkLoop = true, longIndel = false;
  int32_t topChange = 0;
  for (;;) {
    ++k;
    if (k > maxKmerSize && !checkLoop && !longIndel) break;
    if (k >= refLength) break;
    bool problem = false, loop = false;
    {
      static ProfileCounter* c = counter("\"assemble_kp_fixup\"");
      ProfileTimer timer(c);
      if (checkLoop) {
        loop = current->hasLoop();
        if (loop) {
          problem = true;
          if (verbose) std::fputs("Graph has loop\n", stderr);
        } else {
          longIndel = current->hasLongIndel(longIndelLength);
          problem = longIndel;
          if (longIndel && verbose) std::fputs("Graph has long indel\n", stderr);
        }
      } else if (longIndel) {
        longIndel = current->hasLongIndel(longIndelLength);
        problem = longIndel;
        if (longIndel && verbose) std::fputs("Graph has long indel\n", stderr);
      }
      // The tests above saw the graph of size k - 1 and decide how the step to k is made: a cycle
      // or long indel forbids forced links, so junctions are joined on evidence alone. Fragments
      // are kept from a third of maxKmerSize on, rounded down: 33 for 100.
      GRAPH::fixupKmerPathGraph(*current, *other, out.fragments, k >= maxKmerSize / 3, dumping, !problem);
    }
    std::swap(current, other);
    if (problem) {
      checkLoop = loop;
      continue;
    }
    checkLoop = false;
    longIndel = false;
    // Growth goes on at every size, but the check is skipped until k passes the last answer: after
    // 60 it next runs at 61. An answer of maxKmerSize or more ends the growth early, as no change
    // is due before then.
    if (topChange < k) {
      static ProfileCounter* c = counter("\"assemble_kp_check\"");
      ProfileTimer timer(c);
      topChange = current->nextTopologyChange(maxKmerSize);
      if (verbose) std::fprintf(stderr, "next_kmersize_top_change is %d\n", topChange);
      if (topChange >= maxKmerSize) break;
    }
  }
  out.status = 2;
  // Only the raw pointers were swapped, so the number of steps decides which owner holds the final
  // graph; the other graph is freed on return.
  out.graph = current == paths.get() ? std::move(paths) : std::move(spare);
  return out;
}

bool MultiKmerAssembler::selectsByCoverage(size_t candidates, size_t sequences, int32_t limit) {
  // The product is taken in double, so it cannot wrap. 2,000 candidates against 50,000 sequences
  // reach the bound exactly and are refused; 1,999 stay below it.
  return candidates > static_cast<size_t>(std::max(limit, 0)) &&
         static_cast<double>(candidates) * static_cast<double>(sequences) < kMaxSelectionWork;
}

void MultiKmerAssembler::findHaplotype(KmerPathAssemblyResult& built, const Haplotype& refHaplotype,
                                       AssemblyResultSet& result, const GRAPH::ReadSequenceList& sequences) {
  if (refHaplotype.len == 0) {
    assemblerLogger().write(kLogWarn, "Warning in Smith-Waterman: zero ref length");
    return;
  }
  const bool verbose = (debugFlags & 4) != 0;
  std::vector<GRAPH::HaplotypeInfo> candidates;
  if (built.graph) built.graph->findPaths(candidates, verbose);
  candidates.insert(candidates.end(), built.fragments.begin(), built.fragments.end());

  const size_t limit = static_cast<size_t>(std::max(maxSelectedHaplotypes, 0));
  if (candidates.size() > limit) {
    if (selectsByCoverage(candidates.size(), sequences.sequences.size(), maxSelectedHaplotypes)) {
      static ProfileCounter* c = counter("\"selectHaplotype\"");
      ProfileTimer timer(c);
      std::vector<const char*> texts;
      texts.reserve(candidates.size());
      // These pointers lead into the candidates' own strings, so the list must stay unchanged
      // until evaluateHaps has returned.
      for (const GRAPH::HaplotypeInfo& h : candidates) texts.push_back(h.seq.c_str());
      std::vector<HapCoverInfo> ranking;
      evaluateHaps(sequences, texts, ranking);
      std::vector<GRAPH::HaplotypeInfo> selected;
      selected.reserve(limit);
      for (size_t i = 0; i < ranking.size() && i < limit; ++i)
        selected.push_back(candidates[static_cast<size_t>(ranking[i].hapIndex)]);
      candidates.swap(selected);
    } else {
      // The full list goes on to alignment in this case, however long it is.
      assemblerLogger().logf(kLogWarn, "skip selectHaplotype %s due to big read number %lu and big hap number %lu\n",
                             refHaplotype.loc.toString().c_str(),
                             static_cast<unsigned long>(sequences.sequences.size()),
                             static_cast<unsigned long>(candidates.size()));
    }
  }

  static ProfileCounter* c = counter("\"assemble_computecigar\"");
  ProfileTimer timer(c);
  // Resource failures must reach the caller; any other standard exception is logged, and the
  // result keeps what it had gained by then.
  try {
    if (coalignHap) {
      computeCigarIterative(candidates, result, refHaplotype.loc, refHaplotype, debugFlags);
    } else {
      computeCigar(candidates, result, refHaplotype, *this, minKmerSize, realignDanglingHaps);
    }
  } catch (const std::exception& e) {
    if (isResourceFailure(e)) throw;
    logContainedError(e.what());
  }
}
