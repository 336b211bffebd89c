/*
 * Fills rows of a likelihood matrix by running read clips against haplotypes. computeLikelihoods
 * takes the thread's engines, visits haplotypes in sorted order and, for each read, lets the model
 * load the engine before the compute calls and adjust the finished row after them. If the primary
 * offers a many-reads engine and no trace is asked for, computeInLanes does the same work in
 * batches. Values too low for the primary go through the fallback engine when there is one.
 */
#include "algo/pairhmm/PairHMM.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/pairhmm/EngineSelect.h"
#include "algo/pairhmm/PairHMMEngine.h"
#include "algo/pairhmm/PairHMMModel.h"
#include "algo/pairhmm/VectorEngines.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadGroupInfo.h"

PairHMM::PairHMM(std::unique_ptr<Model> model) : model_(std::move(model)) {
  // A bad phmm setting stops the caller's construction, not a worker later.
  checkPairHMMEngineSetting();
}

PairHMM::~PairHMM() = default;

std::unique_ptr<PairHMM> PairHMM::makeIndel(uint8_t gop, uint8_t gcp) {
  return std::make_unique<PairHMM>(std::make_unique<IndelModel>(gop, gcp));
}

std::unique_ptr<PairHMM> PairHMM::makeHaplo(int32_t pcrIndex) {
  return std::make_unique<PairHMM>(std::make_unique<HaploModel>(pcrIndex));
}

std::unique_ptr<PairHMM> PairHMM::makeTumorNormal(int32_t pcrIndex, int32_t normalSampleIndex) {
  return std::make_unique<PairHMM>(std::make_unique<TumorNormalModel>(pcrIndex, normalSampleIndex));
}

bool PairHMM::setParams(const std::map<std::string, double>& params) { return model_->setParams(params); }

PairHMMRead makePairHMMRead(const Read& read, int32_t soff, int32_t eoff, uint32_t sloc, uint32_t eloc,
                            const uint8_t* adjustedQuals) {
  PairHMMRead r;
  r.name = read.name != nullptr ? read.name : "";
  r.bases = read.bases() + soff;
  r.quals = read.quals() + soff;
  r.adjustedQuals = adjustedQuals;
  // The shared 'N' run stands for a missing tag: quality 45 everywhere, and
  // the run is never read, however long the read.
  const char* none = defaultIndelQuals(static_cast<size_t>(read.len > 0 ? read.len : 0));
  const char* bi = read.biQuals();
  const char* bd = read.bdQuals();
  // A missing tag is recognised by its address, so the unshifted pointer is compared; bi + soff
  // would no longer equal none for a clip that starts inside the read.
  r.insQuals = bi == none ? nullptr : bi + soff;
  r.delQuals = bd == none ? nullptr : bd + soff;
  r.length = eoff - soff;
  r.mapq = read.mapq;
  r.sampleIndex = read.readGroup != nullptr ? read.readGroup->sampleId : -1;
  r.sloc = sloc;
  r.eloc = eloc;
  return r;
}

namespace {

// Haplotype indices in byte-wise order of their bases (a prefix first), so
// that neighbours share long prefixes.
void sortHaplotypes(const std::vector<PairHMMHaplotype>& haps, std::vector<int32_t>& order) {
  order.resize(haps.size());
  for (std::size_t h = 0; h < haps.size(); ++h) order[h] = static_cast<int32_t>(h);
  std::sort(order.begin(), order.end(), [&haps](int32_t a, int32_t b) {
    const PairHMMHaplotype& x = haps[a];
    const PairHMMHaplotype& y = haps[b];
    // Only the shared length is compared, as more would read past the shorter one; on a tie the
    // shorter comes first, so "ACG" goes before "ACGT".
    const int32_t n = std::min(x.length, y.length);
    const int c = std::memcmp(x.bases, y.bases, static_cast<std::size_t>(n));
    return c != 0 ? c < 0 : x.length < y.length;
  });
}

// A value below the primary engine's range, afresh in the fallback engine
// (the primary's reuse state stays).
double recompute(const PairHMM::Model& model, PairHMM::Engine& fallback, const PairHMMRead& read,
                 const PairHMMHaplotype& hap, int32_t maxRead, int32_t maxHap, int32_t scratch, bool dump) {
  // Initialising clears the fallback's reuse state, and the model must then load the read again,
  // because the earlier prepareRead filled only the primary or lane engine.
  fallback.initialize(maxRead, maxHap, scratch);
  model.prepareRead(read, fallback, dump);
  return fallback.compute(read.length, read.bases, hap.length, hap.bases, dump);
}

// The rows of [first, last) in batches of up to kPairHMMLanes reads of
// similar length, one read per lane; the values are those of the one-read
// loop.
void computeInLanes(const PairHMM::Model& model, EngineHRLanes& lanes, PairHMM::Engine* fallback,
                    const std::vector<PairHMMRead>& reads, const std::vector<PairHMMHaplotype>& haplotypes,
                    const std::vector<int32_t>& order, double* matrix, uint32_t first, uint32_t last,
                    int32_t maxRead, int32_t maxHap, int32_t scratch, int32_t refIndex) {
  const int32_t nHaps = static_cast<int32_t>(haplotypes.size());
  std::vector<uint32_t> todo;
  for (uint32_t j = first; j < last; ++j)
    if (!std::isnan(matrix[static_cast<std::size_t>(j) * nHaps])) todo.push_back(j);
  // Reads of one batch run to the longest one's length.
  std::stable_sort(todo.begin(), todo.end(),
                   [&reads](uint32_t a, uint32_t b) { return reads[a].length < reads[b].length; });
  int32_t lens[kPairHMMLanes];
  const char* bases[kPairHMMLanes];
  double values[kPairHMMLanes];
  // With 19 reads to do and 8 lanes the batches hold 8, 8 and 3 reads; n keeps the unused lanes of
  // the last one out of the results.
  for (std::size_t b = 0; b < todo.size(); b += kPairHMMLanes) {
    const int32_t n = static_cast<int32_t>(std::min<std::size_t>(kPairHMMLanes, todo.size() - b));
    for (int32_t q = 0; q < n; ++q) {
      const PairHMMRead& read = reads[todo[b + q]];
      // prepareRead takes no lane argument, so the lane has to be selected first.
      lanes.selectLane(q);
      model.prepareRead(read, lanes, false);
      lens[q] = read.length;
      bases[q] = read.bases;
    }
    for (const int32_t h : order) {
      const PairHMMHaplotype& hap = haplotypes[h];
      lanes.computeLanes(n, lens, bases, hap.length, hap.bases, values);
      for (int32_t q = 0; q < n; ++q) {
        const uint32_t j = todo[b + q];
        double v = values[q];
        if (v < kPairHMMFallbackThreshold && fallback != nullptr)
          v = recompute(model, *fallback, reads[j], hap, maxRead, maxHap, scratch, false);
        matrix[static_cast<std::size_t>(j) * nHaps + h] = v;
      }
    }
    // Capping works on a whole row, so it waits until every haplotype has its value, fallback
    // results included.
    for (int32_t q = 0; q < n; ++q) {
      const uint32_t j = todo[b + q];
      model.capLikelihoods(reads[j], matrix + static_cast<std::size_t>(j) * nHaps, nHaps, refIndex);
    }
  }
}

}  // namespace

void computeLikelihoods(const PairHMM& hmm, const std::vector<PairHMMRead>& reads,
                        const std::vector<PairHMMHaplotype>& haplotypes, double* matrix, uint32_t first,
                        uint32_t last, int32_t debugIndex) {
  const int32_t nHaps = static_cast<int32_t>(haplotypes.size());
  if (last > reads.size()) last = static_cast<uint32_t>(reads.size());
  int32_t maxRead = 0;
  for (uint32_t j = first; j < last; ++j) maxRead = std::max(maxRead, reads[j].length);
  int32_t maxHap = 0;
  int32_t refIndex = -1;
  for (int32_t h = 0; h < nHaps; ++h) {
    maxHap = std::max(maxHap, haplotypes[h].length);
    // refIndex stays -1 without a flagged haplotype; with several, the last one wins.
    if (haplotypes[h].flags != 0) refIndex = h;
  }

  // Must come before the two getters, which only return what the thread already holds: a fresh
  // thread would otherwise have a null primary.
  initDefaultEngines();
  PairHMM::Engine* primary = threadPrimaryEngine();
  PairHMM::Engine* fallback = threadFallbackEngine();
  const PairHMM::Model& model = hmm.model();
  const int32_t scratch = model.scratchSize(maxRead);
  // The many-reads engine stands in for the primary one: the primary's
  // matrices are then not even sized.
  EngineHRLanes* lanes = debugIndex == 0 ? primary->lanes() : nullptr;
  if (lanes != nullptr) {
    lanes->initialize(maxRead, maxHap, scratch);
  } else {
    primary->initialize(maxRead, maxHap, scratch);
  }
  // Without columns there is no first entry to test for NaN and no valid divisor for debugIndex,
  // so nothing below may run.
  if (nHaps == 0) return;

  std::vector<int32_t> order;
  sortHaplotypes(haplotypes, order);

  if (lanes != nullptr) {
    computeInLanes(model, *lanes, fallback, reads, haplotypes, order, matrix, first, last, maxRead, maxHap, scratch,
                   refIndex);
    return;
  }

  for (uint32_t j = first; j < last; ++j) {
    double* row = matrix + static_cast<std::size_t>(j) * nHaps;
    if (std::isnan(row[0])) continue;
    // With 5 haplotypes, debugIndex 13 means cell 12, hence row 12 / 5 = 2. The test for > 0
    // matters because (0 - 1) / 5 truncates to 0 and would pick the first row.
    const bool dump = debugIndex < 0 || (debugIndex > 0 && static_cast<uint32_t>((debugIndex - 1) / nHaps) == j);
    const PairHMMRead& read = reads[j];
    model.prepareRead(read, *primary, dump);
    for (const int32_t h : order) {
      const PairHMMHaplotype& hap = haplotypes[h];
      // The 64-bit product keeps j * nHaps from overflowing on a large matrix; 13 with 5
      // haplotypes matches row 2, column 2. At 0 the left side is -1, which no cell equals.
      if (debugIndex < 0 || static_cast<int64_t>(debugIndex) - 1 == static_cast<int64_t>(j) * nHaps + h) {
        std::fprintf(stderr, "%s\t%.*s\n", hap.flags != 0 ? "REF" : "HAP", hap.length, hap.bases);
      }
      double v = primary->compute(read.length, read.bases, hap.length, hap.bases, dump);
      // These are log10 values: -70 is computed again in the fallback, -60 is kept. Without a
      // fallback the primary's value stands.
      if (v < kPairHMMFallbackThreshold && fallback != nullptr) {
        v = recompute(model, *fallback, read, hap, maxRead, maxHap, scratch, dump);
      }
      row[h] = v;
    }
    model.capLikelihoods(read, row, nHaps, refIndex);
  }
}
