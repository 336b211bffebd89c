/*
 * Turns a region's reference bases and read clips into candidate haplotypes and the trimmed
 * regions around them. assembleRegionTask builds the reference haplotype, runs assembleRegion and
 * hands the outcome to the trimmer. assembleRegion follows the choice of regionAssemblyPlan: a
 * local assembler, seeded with what buildGivenHaplotypes makes of given alleles, then possibly the
 * feature graph. Both write into one AssemblyResultSet, whose haplotype count after the local step
 * decides the fallback. Settings are only read; output goes through the task and the reference
 * arguments.
 */
#include "algo/calling/RegionAssembly.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/Cigar.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "base/Logger.h"
#include "base/Profile.h"

namespace {

void logCount(Logger* log, const char* after, const AssemblyResultSet& result, const Interval& window) {
  if (!log) return;
  log->logf(kLogInfo, "after %s assembler, got %d haplotypes on %s:%d-%d", after,
            static_cast<int>(result.haplotypes().size()), window.contig, static_cast<int>(window.begin),
            static_cast<int>(window.end));
}

}  // namespace

// Works in two passes over the map: the first bounds the buffer's size, the second writes each
// haplotype's bases and hands out pointers to them. For a window 100..110 and an entry at 104 with
// 1 reference base and 3 alternate bases, the haplotype takes 4 + 3 + 5 = 12 bases and the CIGAR
// 5M 2I 5M.
void buildGivenHaplotypes(const VarMap& given, const Haplotype& ref, GivenHaplotypes& out) {
  const uint32_t ws = static_cast<uint32_t>(ref.loc.start);
  const uint32_t winLen = static_cast<uint32_t>(ref.len), we = ws + winLen;
  size_t total = 0;
  // An upper bound is enough: entries before the window are counted here though skipped below, and
  // a deletion's full window length is counted though its haplotype is shorter. The 1 is for the
  // terminating zero.
  for (const auto& site : given)
    for (const VarEntry& e : site.second)
      if (site.first + e.ref.length <= we && e.alt.length > 0) total += winLen + e.alt.length + 1;
  out.buffer.reserve(total);  // never reallocated below: haplotypes point into it
  for (const auto& site : given) {
    const uint32_t p = site.first;
    for (const VarEntry& e : site.second) {
      const uint32_t refLen = static_cast<uint32_t>(e.ref.length), altLen = static_cast<uint32_t>(e.alt.length);
      // Alleles not wholly inside the window are skipped; past this test the unsigned differences
      // p - ws and we - (p + refLen) cannot wrap.
      if (p < ws || p + refLen > we) continue;
      Event ev;
      ev.loc.start = static_cast<int32_t>(p);
      ev.loc.end = static_cast<int32_t>(p + refLen);
      ev.loc.contig = ref.loc.contig;
      ev.offset = 0;
      ev.length = static_cast<int32_t>(altLen);
      // With no alternate bases there is nothing to splice in, so the event refers to the
      // reference haplotype and no new one is made.
      if (altLen == 0) {
        ev.type = Event::kDeletion;
        ev.haplotype = &ref;
        out.events.push_back(ev);
        continue;
      }
      const size_t at = out.buffer.size();
      out.buffer.append(ref.bases, p - ws);
      out.buffer.append(e.alt.bases, altLen);
      out.buffer.append(ref.bases + (p + refLen - ws), we - (p + refLen));
      const size_t len = out.buffer.size() - at;
      // The zero ends the bases as a C string and is not part of len, which was taken before it.
      out.buffer.push_back('\0');
      std::unique_ptr<Haplotype> h(new Haplotype(out.buffer.data() + at, len, ref.loc, false, 0.0));
      const uint32_t head = p - ws, rest = we - (p + refLen);
      // An indel ending at the window's end keeps a last M of length 0.
      if (altLen > refLen) {
        appendCigarOp(h->cigar, head + refLen, kCigarMatch);
        appendCigarOp(h->cigar, altLen - refLen, kCigarIns);
        h->cigar.push_back(rest << 4 | kCigarMatch);
        ev.type = Event::kInsertion;
      } else if (altLen < refLen) {
        appendCigarOp(h->cigar, head + altLen, kCigarMatch);
        appendCigarOp(h->cigar, refLen - altLen, kCigarDel);
        h->cigar.push_back(rest << 4 | kCigarMatch);
        ev.type = Event::kDeletion;
      } else {
        // Equal lengths include substitutions of several bases: they too become one match over the
        // whole window and a single kSnp event.
        appendCigarOp(h->cigar, winLen, kCigarMatch);
        ev.type = Event::kSnp;
      }
      // The raw pointer stays valid after the move below and when the vector grows, since only the
      // unique_ptr moves and not the Haplotype. The events must not be used after out.haplotypes
      // is gone.
      ev.haplotype = h.get();
      out.haplotypes.push_back(std::move(h));
      out.events.push_back(ev);
    }
  }
}

void printSequenceMatches(const GRAPH::ReadSequenceList& list, const AssemblyResultSet& result, const Haplotype& ref,
                          FILE* out, SequenceReport style) {
  const std::vector<Haplotype*>& haps = result.haplotypes();
  std::fputs("read clips matching haps:\n", out);
  int unmatched = 0;
  for (const ReadSequence& s : list.sequences) {
    const std::string text(s.bases + s.start, static_cast<size_t>(s.stop - s.start));
    std::fprintf(out, "%s:%d-%d:%d:%s:%c", s.name, s.start, s.stop, s.weight, text.c_str(),
                 style.markReference && s.isRef ? 'r' : '-');
    bool found = false;
    for (size_t h = 0; h < haps.size(); ++h) {
      const std::string bases(haps[h]->bases, haps[h]->len);
      // Searching on from at + 1 also finds overlapping occurrences: AA in AAA is reported at
      // offsets 0 and 1.
      for (size_t at = bases.find(text); at != std::string::npos; at = bases.find(text, at + 1)) {
        std::fprintf(out, " (%d,%d)", static_cast<int>(h), static_cast<int>(at));
        found = true;
        if (style.firstOccurrence) break;
      }
    }
    std::fputc('\n', out);
    if (!found) ++unmatched;
  }
  std::fprintf(out, "Total %d unmatched reads\n", unmatched);
  static ProfileCounter* counter = getProfileCounter("assemble_evaluateHaps");
  ProfileTimer timer(counter);
  std::vector<const char*> texts;
  // texts keeps the order of haps, which lets info.hapIndex pick the matching haplotype below.
  for (const Haplotype* h : haps) texts.push_back(h->bases);
  std::vector<AssemblerBase::HapCoverInfo> ranking;
  AssemblerBase::evaluateHaps(list, texts, ranking);
  std::fputs("p_cover\tp_distinct\to_distinct\to_cover\n", out);
  for (const AssemblerBase::HapCoverInfo& info : ranking) {
    std::fprintf(out, "%d\t%d\t%d\t%d\t", info.p_cover, info.p_distinct, info.o_distinct, info.o_cover);
    printHaplotypeEvents(out, *haps[static_cast<size_t>(info.hapIndex)], ref, true);
    std::fputc('\n', out);
  }
}

// Given alleles override only the local and features choices; multiKmer stays as planAssembly set
// it. Since fallback is set regardless, the feature graph can still run after a seeded assembly
// that yields too few haplotypes.
AssemblyPlan regionAssemblyPlan(const RegionAssembly& s, int32_t depth, bool withGiven) {
  AssemblyPlan plan = planAssembly(s.assembleMode, depth, s.resampleDepth);
  if (withGiven) {
    plan.local = true;
    plan.features = false;
  }
  plan.fallback = s.featureFallback;
  return plan;
}

void assembleRegion(const RegionAssembly& s, const Interval& window, const Haplotype& refHaplotype,
                    const std::vector<ReadClip>& clips, AssemblyResultSet& result, int32_t depth, int level,
                    const VarMap* given) {
  FILE* trace = (level & 4) ? stderr : nullptr;
  Logger* log = trace ? s.logger : nullptr;
  if (trace) {
    // The window is half-open and counted from 0, the printed one counted from 1 with its end
    // included: 99..200 shows as 100-200.
    std::fprintf(trace, "extened active region %s:%u-%u\n", window.contig, window.begin + 1, window.end);
    std::fputs("refHaplotype : ", trace);
    printHaplotypeEvents(trace, refHaplotype, refHaplotype, false);
    std::fputc('\n', trace);
  }
  // An empty map counts as no given alleles, so a task without any keeps the plan of its mode and
  // depth.
  const bool withGiven = given && !given->empty();
  const AssemblyPlan plan = regionAssemblyPlan(s, depth, withGiven);
  bool doFeatures = plan.features;
  if (log)
    log->logf(kLogInfo, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", window.contig,
              static_cast<int>(window.begin), static_cast<int>(window.end), static_cast<unsigned long>(clips.size()),
              doFeatures ? 't' : 'f', plan.local ? 't' : 'f');
  // Without k-mer sizes the local step is skipped even when alleles are given; the non-empty test
  // is also what allows min_element to be dereferenced.
  if (plan.local && s.kmerSizes && !s.kmerSizes->empty()) {
    const int32_t smallestK = *std::min_element(s.kmerSizes->begin(), s.kmerSizes->end());
    std::unique_ptr<AssemblerBase> assembler;
    if (plan.multiKmer) {
      assembler.reset(new MultiKmerAssembler(smallestK));
    } else {
      auto local = std::make_unique<HCLocalAssembler>();
      local->kmerSizes = *s.kmerSizes;
      assembler = std::move(local);
    }
    assembler->minBaseQuality = s.minBaseQual;
    // Declared outside the branch because seeds holds bare pointers into it, which must stay valid
    // through addReads and the assembly.
    GivenHaplotypes givenHaps;
    std::vector<const Haplotype*> seeds;
    if (withGiven) {
      buildGivenHaplotypes(*given, refHaplotype, givenHaps);
      for (const auto& h : givenHaps.haplotypes) seeds.push_back(h.get());
    }
    std::unique_ptr<GRAPH::ReadSequenceList> list = assembler->addReads(clips, refHaplotype, seeds, trace, smallestK);
    assembler->pruneFactor = s.pruneFactor;
    assembler->debugFlags = static_cast<uint32_t>(level & 4);
    assembler->runLocalAssembly_(*list, refHaplotype, result);
    if (trace && s.reportSequences) {
      logCount(log, "local", result, window);
      SequenceReport style;
      style.markReference = style.firstOccurrence = true;
      printSequenceMatches(*list, result, refHaplotype, trace, style);
    }
    logCount(log, "hc", result, window);
  }
  // This count is also below two when no local assembly ran, so fallback then starts the feature
  // graph on an empty result.
  if (plan.fallback && result.haplotypes().size() < 2) doFeatures = true;
  if (doFeatures && s.featureGraph) {
    static ProfileCounter* counter = getProfileCounter("fg_assemble");
    ProfileTimer timer(counter);
    FeatureGraphAssembler assembler(s.featureGraph, level & 4);
    assembler.assemble(refHaplotype, clips, result);
    logCount(log, "fg", result, window);
  }
  if (trace) printAssembledHaplotypes(trace, result, refHaplotype);
}

void assembleRegionTask(const RegionAssembly& s, RegionTask& task, std::unique_ptr<Haplotype>& refHaplotype) {
  const int level = task.debugLevel;
  const Interval& window = task.assemblyWindow;
  GenomeLoc loc;
  loc.start = static_cast<int32_t>(window.begin);
  loc.end = static_cast<int32_t>(window.end);
  loc.contig = window.contig;
  // The haplotype points into task.refBases, which must stay unchanged as long as refHaplotype is
  // used.
  refHaplotype.reset(new Haplotype(task.refBases.data(), task.refBases.size(), loc, true, 0.0));
  // An empty window leaves the CIGAR empty and skips the assembly below, so the result has no
  // reference haplotype and nothing is trimmed.
  if (refHaplotype->len > 0) appendCigarOp(refHaplotype->cigar, refHaplotype->len, kCigarMatch);

  AssemblyResultSet result;
  {
    static ProfileCounter* counter = getProfileCounter("assemble_region");
    ProfileTimer timer(counter);
    if (refHaplotype->len > 0)
      assembleRegion(s, window, *refHaplotype, task.clips, result, task.depth, level, &task.varMap);
  }
  // Runs even when nothing was assembled, and before the task's trimmed fields are set.
  if (s.beforeTrim) s.beforeTrim(task);
  // Both regions are emptied first, so they hold defined values when trimming is skipped.
  task.trimmedRegion = {task.region.contig, 0, 0};
  task.paddedRegion = {task.region.contig, 0, 0};
  if (result.refHaplotype() && s.trimmer) {
    static ProfileCounter* counter = getProfileCounter("trim_region");
    ProfileTimer timer(counter);
    s.trimmer->trimActiveRegion(task.region, s.trimFlank, *result.refHaplotype(), result.haplotypes(),
                                task.trimmedRegion, task.paddedRegion, task.haplotypes, false,
                                (level & 0x20) ? stderr : nullptr);
  }
}
