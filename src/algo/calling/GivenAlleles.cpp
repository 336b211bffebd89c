/*
 * Feeds the records of a given VCF into calling at two points. markGivenSites() moves the cache's
 * window and forces the activity at record starts. fileGivenAlleles() takes the cache as const and
 * leaves the window alone, so the window must already cover the piece. Both apply
 * givenRecordCounts(), so marking and filing agree on which records count.
 */
#include "algo/calling/GivenAlleles.h"

#include <algorithm>
#include <string>

#include "algo/calling/GivenRecordCheck.h"
#include "algo/calling/RegionTask.h"
#include "algo/calling/VariantCallAlgo.h"

void markGivenSites(VCFCache& given, uint32_t windowBegin, uint32_t from, uint32_t end, double* activity,
                    int32_t* spread, std::vector<const VCFCache::Event*>& events) {
  given.setWindow(windowBegin, end);
  events.clear();
  given.getEvents(from, end, events);
  for (const VCFCache::Event* e : events) {
    // The arrays are offset by from, so a record that merely reaches into the range would write
    // outside them.
    if (e->start < from || e->start >= end || !givenRecordCounts(e->filter(), e->ref())) continue;
    activity[e->start - from] = 1.0;
    spread[e->start - from] = 0;
  }
}

void fileGivenAlleles(const VCFCache& given, const Interval& piece, RegionTask& task,
                      std::vector<const VCFCache::Event*>& events) {
  events.clear();
  given.getEvents(piece.begin, piece.end, events);
  const uint32_t windowEnd = task.assemblyWindow.end;
  for (const VCFCache::Event* e : events) {
    // The piece that holds the start files the record, so one reaching over a border is not filed
    // twice.
    if (e->start < piece.begin || e->start >= piece.end) continue;
    if (!givenRecordCounts(e->filter(), e->ref())) continue;
    std::string ref = upperBases(e->ref());
    // Only plain bases: no empty item, "*", symbolic allele or breakend.
    std::vector<std::string> alts;
    forEachAltAllele(e->alt(), [&alts](std::string_view a) {
      if (isBaseSequence(a)) alts.push_back(upperBases(a));
    });
    uint32_t pos = e->start;
    if (alts.empty()) {
      // A site without a usable alternate: its reference base alone.
      if (pos + 1 > windowEnd) continue;
      task.alleleTexts.push_back(ref.substr(0, 1));
      varMapAt(task.varMap, pos).push_back({-1, makeAllele(task.alleleTexts.back().c_str(), 1), kEmptyAllele});
      continue;
    }
    // Shortest common form: the shared suffix, then the shared prefix, each
    // leaving every allele at least one base.
    auto trim = [&](bool suffix) {
      size_t minLength = ref.size();
      for (const std::string& a : alts) minLength = std::min(minLength, a.size());
      if (minLength < 2) return;
      size_t n = 0;
      while (n + 1 < minLength) {
        const char c = suffix ? ref[ref.size() - 1 - n] : ref[n];
        bool same = true;
        for (const std::string& a : alts) same = same && (suffix ? a[a.size() - 1 - n] : a[n]) == c;
        if (!same) break;
        ++n;
      }
      if (n == 0) return;
      if (suffix) {
        ref.resize(ref.size() - n);
        for (std::string& a : alts) a.resize(a.size() - n);
      } else {
        ref.erase(0, n);
        for (std::string& a : alts) a.erase(0, n);
        pos += static_cast<uint32_t>(n);
      }
    };
    // Suffix first keeps the position leftmost: CAA to CA at 100 becomes CA to C at 100, where
    // prefix first would give AA to A at 101. GCAT to GTAT at 100 loses AT, then G, and is filed
    // as C to T at 101.
    trim(true);
    trim(false);
    // The alleles are made over the stored strings, since ref and alts end with this iteration.
    task.alleleTexts.push_back(ref);
    const Allele refAllele = makeAllele(task.alleleTexts.back().c_str(), static_cast<int>(ref.size()));
    std::vector<Allele> altAlleles;
    for (const std::string& a : alts) {
      task.alleleTexts.push_back(a);
      altAlleles.push_back(makeAllele(task.alleleTexts.back().c_str(), static_cast<int>(a.size())));
    }
    // Tested after trimming, so only the REF bases that remain have to fit the window.
    if (getVariantTypeMask(refAllele, altAlleles) == 0 || pos + ref.size() > windowEnd) continue;
    std::vector<VarEntry>& entries = varMapAt(task.varMap, pos);
    for (const Allele& a : altAlleles) entries.push_back({-1, refAllele, a});
  }
}
