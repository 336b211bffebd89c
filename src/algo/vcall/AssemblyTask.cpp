#include "algo/vcall/AssemblyTask.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "algo/assembler/ActiveRegionTrimmer.h"
#include "algo/assembler/Cigar.h"
#include "algo/assembler/Event.h"
#include "algo/assembler/ClipDownsampling.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/calling/DebugLocations.h"
#include "algo/calling/RegionAssembly.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "base/Logger.h"
#include "base/Profile.h"
#include "readdata/reads/Read.h"

namespace {

constexpr int kMaxHaplotypeBin = 128;
constexpr int kMultiKmerBit = 8;
constexpr int kBreakendVariants = 8;            // of the variant-type mask
constexpr double kNocallActivityThreshold = 90.0;  // negated activity: confidently no variant

void printClips(const Haplotyper::AssemblyTask& task) {
  std::vector<uint8_t> buffer;
  for (size_t i = 0; i < task.clips.size(); ++i) {
    const ReadClip& c = task.clips[i];
    const Read& r = *c.read;
    std::fprintf(stderr, "R%d\t%s\t%u\t", static_cast<int>(i), r.name, c.sloc + 1);
    const int32_t n = c.eoff - c.soff;
    std::fwrite(r.bases() + c.soff, 1, static_cast<size_t>(n), stderr);
    if (r.qual) {
      buffer.resize(static_cast<size_t>(n));
      const uint8_t* q = c.overlapAdjustedQuals(buffer.data());
      std::fputc('\t', stderr);
      for (int32_t j = 0; j < n; ++j) std::fputc(q[j] + 33, stderr);
    }
    std::fputc('\n', stderr);
  }
}

// How many of the sequences no haplotype of the set holds.
int unmatchedSequences(const std::vector<std::string>& sequences, const AssemblyResultSet& set) {
  int unmatched = 0;
  for (const std::string& s : sequences) {
    bool found = false;
    for (const Haplotype* h : set.haplotypes()) {
      if (std::string(h->bases, h->len).find(s) != std::string::npos) {
        found = true;
        break;
      }
    }
    if (!found) ++unmatched;
  }
  return unmatched;
}

constexpr double kLostSnpMinRatio = 0.2;

// Adds to result the haplotypes of extra whose events are all substitutions,
// one at least (kind, reference span, allele) unknown to every haplotype of
// result; returns how many. Nothing is added when a haplotype of result holds
// an indel.
int addHaplotypesWithNewEvents(const AssemblyResultSet& extra, const Haplotype& ref, AssemblyResultSet& result) {
  using Key = std::tuple<int32_t, int32_t, int32_t, std::string>;
  auto keys = [&ref](const Haplotype& h, std::set<Key>& out) {
    std::vector<Event> events;
    h.getEvents(ref, events);
    for (const Event& e : events) out.emplace(e.type, e.loc.start, e.loc.end, e.alleleText());
  };
  std::set<Key> known;
  for (const Haplotype* h : result.haplotypes()) keys(*h, known);
  const auto isSubstitution = [](const Key& k) { return std::get<0>(k) == Event::kSnp; };
  if (!std::all_of(known.begin(), known.end(), isSubstitution)) return 0;
  int added = 0;
  for (const Haplotype* h : extra.haplotypes()) {
    if (h->isRef || result.contains(*h)) continue;
    std::set<Key> own;
    keys(*h, own);
    const bool substitutions = std::all_of(own.begin(), own.end(), isSubstitution);
    const bool fresh = std::any_of(own.begin(), own.end(), [&known](const Key& k) { return !known.count(k); });
    if (!substitutions) continue;
    if (fresh && result.add(h)) ++added;
  }
  return added;
}

}  // namespace

bool RegionAssemblers::assembleLocal(const Haplotyper::AssemblyTask& task, const Haplotype& refHaplotype,
                                     const std::vector<Haplotype*>& given, bool multiKmer, int debugLevel,
                                     AssemblyResultSet& result, std::vector<std::string>* sequences) const {
  const Haplotyper::Param& p = *task.param;
  FILE* trace = (debugLevel & 4) ? stderr : nullptr;
  const int32_t smallestK = *std::min_element(p.kmer_sizes.begin(), p.kmer_sizes.end());
  std::vector<const Haplotype*> givenHaps(given.begin(), given.end());
  std::unique_ptr<AssemblerBase> owned;
  HCLocalAssembler* readThreading = nullptr;
  std::unique_ptr<GRAPH::ReadSequenceList> list;
  if (multiKmer) {
    auto multi = std::make_unique<MultiKmerAssembler>(smallestK);
    multi->setCoverageModel(p.kmerModel, std::min(task.depth, p.expect_dcov_MK));
    multi->realignDanglingHaps = (task.varTypes & kBreakendVariants) != 0;
    multi->cleanNocallBase = p.clean_nocall_base;
    multi->activityThreshold = p.clean_nocall_base ? kNocallActivityThreshold : 0.0;
    multi->coalignHap = p.coalign_hap;
    multi->minBaseQuality = p.min_base_qual_asm;
    std::vector<ReadClip> kept;
    downsampleReadClips(task.clips, kept, static_cast<int32_t>(refHaplotype.len), p.expect_dcov_MK);
    list = multi->addReads(kept, refHaplotype, givenHaps, trace, smallestK, task.activity);
    owned = std::move(multi);
  } else {
    auto local = std::make_unique<HCLocalAssembler>();
    local->minBaseQuality = p.min_base_qual_asm;
    local->kmerSizes = p.kmer_sizes;
    list = local->addReads(task.clips, refHaplotype, givenHaps, trace, smallestK);
    readThreading = local.get();
    owned = std::move(local);
  }
  AssemblerBase& assembler = *owned;
  assembler.pruneFactor = p.prune_factor;
  assembler.debugFlags = static_cast<uint32_t>(debugLevel);
  assembler.runLocalAssembly_(*list, refHaplotype, result);
  if (sequences)
    for (const ReadSequence& s : list->sequences)
      sequences->emplace_back(s.bases + s.start, static_cast<size_t>(s.stop - s.start));
  if (trace) printSequenceMatches(*list, result, refHaplotype, trace);
  return readThreading && readThreading->usedLargerKmers;
}

void RegionAssemblers::assembleFeatures(const Haplotyper::AssemblyTask& task, const Haplotype& refHaplotype,
                                        const FeatureGraphAssemblerParam& fg, int debugLevel,
                                        AssemblyResultSet& result) const {
  FeatureGraphAssembler assembler(&fg, debugLevel);
  assembler.assemble(refHaplotype, task.clips, result);
}

const RegionAssemblers& defaultRegionAssemblers() {
  static const RegionAssemblers* set = new RegionAssemblers;
  return *set;
}

void Haplotyper::AssemblyTask::assemble() {
  const Param& p = *param;
  const int level = debugLevel;
  if (level & 2) printClips(*this);
  FILE* trace = (level & 4) ? stderr : nullptr;
  Logger& log = p.logger ? *p.logger : Haplotyper::logger();

  GenomeLoc loc;
  loc.start = static_cast<int32_t>(assemblyWindow.begin);
  loc.end = static_cast<int32_t>(assemblyWindow.end);
  loc.contig = assemblyWindow.contig;
  Haplotype ref(refBases.data(), assemblyWindow.end - assemblyWindow.begin, loc, true, 0.0);
  if (ref.len > 0) appendCigarOp(ref.cigar, ref.len, kCigarMatch);
  if (trace) {
    std::fprintf(trace, "extened active region %s:%u-%u\n", loc.contig, assemblyWindow.begin, assemblyWindow.end);
    std::fputs("refHaplotype : ", trace);
    printHaplotypeEvents(trace, ref, ref, false);
    std::fputc('\n', trace);
  }

  // The assemblers of the mode; given alleles always take a graph assembler.
  AssemblyPlan plan = planAssembly(p.assemble_mode, depth, p.resample_depth);
  if (!varMap.empty()) {
    plan.local = true;
    plan.features = false;
  } else {
    plan.fallback = (p.assemble_mode & ~kMultiKmerBit) == 4;
  }
  const bool multiKmer = plan.multiKmer;
  bool doLocal = plan.local, doFeatures = plan.features;
  if (trace)
    log.logf(kLogInfo, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", loc.contig, loc.start, loc.end,
             static_cast<unsigned long>(clips.size()), doFeatures ? 't' : 'f', doLocal ? 't' : 'f');

  AssemblyResultSet result;
  GivenHaplotypes given;
  if (doLocal) {
    buildGivenHaplotypes(varMap, ref, given);
    std::vector<Haplotype*> givenHaps;
    for (auto& h : given.haplotypes) givenHaps.push_back(h.get());
    std::vector<std::string> sequences;
    bool largerKmers = false;
    {
      static ProfileCounter* counter = getProfileCounter("assemble_region");
      ProfileTimer timer(counter);
      largerKmers = assemblers->assembleLocal(*this, ref, givenHaps, multiKmer, level, result,
                                              p.output_assemble_metric ? &sequences : nullptr);
    }
    if (p.output_assemble_metric) {
      const int unmatched = unmatchedSequences(sequences, result);
      const int haps = static_cast<int>(result.haplotypes().size());
      std::lock_guard<std::mutex> lock(assemblyHistogramMutex());
      ++metrics->hist_org_hcnt[static_cast<size_t>(std::min(haps, kMaxHaplotypeBin))];
      if (!sequences.empty())
        ++metrics->hist_unmatched_read_ratio[static_cast<size_t>(unmatched * 100 / static_cast<int>(sequences.size()))];
    }
    if (trace)
      log.logf(kLogInfo, "after local assembler, got %d haplotypes on %s:%d-%d",
               static_cast<int>(result.haplotypes().size()), loc.contig, loc.start, loc.end);
    if (plan.fallback && result.haplotypes().size() < 2) doFeatures = true;
    // Every configured size refused the region (a tandem repeat longer than
    // the k-mers): the larger k-mers of the graph that was built cannot join a
    // branch back to the reference within k bases of its variant, so variants
    // closer together than k (a SNP beside another in the next repeat copy)
    // are lost as dangling branches. The feature-graph assembler builds
    // haplotypes from the reads' own differences; those made only of
    // substitutions, one of them lost by the graph, are added. Substitutions
    // seen in fewer than a fifth of the reads are left out, and so is all of
    // it where an indel is about (on the graph's haplotypes or the feature
    // ones): near indels in repeats the features mostly come of reads aligned
    // with mismatches for the indel, and would draw reads from the graph's
    // own haplotypes.
    const int base = p.assemble_mode & ~kMultiKmerBit;
    if ((base == 1 || base == 4) && largerKmers && varMap.empty() && !doFeatures) {
      static ProfileCounter* counter = getProfileCounter("fg_assemble");
      ProfileTimer timer(counter);
      FeatureGraphAssemblerParam fg = p.fg;
      fg.fg_min_snp_ratio = std::max(fg.fg_min_snp_ratio, kLostSnpMinRatio);
      AssemblyResultSet features;
      assemblers->assembleFeatures(*this, ref, fg, level, features);
      const int added = addHaplotypesWithNewEvents(features, ref, result);
      if (trace)
        log.logf(kLogInfo, "after fg assembler, added %d haplotypes with new events on %s:%d-%d", added, loc.contig,
                 loc.start, loc.end);
    }
  }
  if (doFeatures) {
    static ProfileCounter* counter = getProfileCounter("fg_assemble");
    ProfileTimer timer(counter);
    assemblers->assembleFeatures(*this, ref, p.fg, level, result);
    if (trace)
      log.logf(kLogInfo, "after fg assembler, got %d haplotypes on %s:%d-%d",
               static_cast<int>(result.haplotypes().size()), loc.contig, loc.start, loc.end);
  }
  if (trace) printAssembledHaplotypes(trace, result, ref);

  trimmedRegion = {region.contig, 0, 0};
  paddedRegion = {region.contig, 0, 0};
  if (result.refHaplotype()) {
    static ProfileCounter* counter = getProfileCounter("trim_region");
    ProfileTimer timer(counter);
    ActiveRegionTrimmer trimmer;
    trimmer.indelPadding = 150;
    trimmer.snpPadding = 20;
    trimmer.maxExtension = varMap.empty() ? 25 : 300;
    trimmer.markIndelZones = multiKmer;
    trimmer.widenByDeletions = p.trim_widen_deletions;
    trimmer.trimActiveRegionWithEvents(region, 100, *result.refHaplotype(), result.haplotypes(), given.events,
                                       trimmedRegion, paddedRegion, haplotypes, gvcf, trace);
  }
  if (level > 0 && !haplotypes.empty())
    std::fprintf(stderr, "#%s:%u-%u R%d H%d\n", trimmedRegion.contig, trimmedRegion.begin + 1, trimmedRegion.end,
                 static_cast<int>(clips.size()), static_cast<int>(haplotypes.size()));
  // The likelihoods and realignment go with the assembly, on this thread,
  // so that the engine's own thread keeps only what must follow region
  // order. A traced region computes them when it is called, where its trace
  // lines belong.
  if (caller && !haplotypes.empty() && level == 0 &&
      debugLocations().levelFor(trimmedRegion.contig, trimmedRegion.begin, trimmedRegion.end) == 0)
    caller->prepareCalling(*this);
  if (gvcf && caller) caller->prepareRegionConfidence(*this);
}

void Haplotyper::AssemblyTask::workOnInactive() {
  for (size_t i = 0; i < inactive.size(); ++i) caller->accumulateInactive(inactivePieces[i], inactive[i]);
}
