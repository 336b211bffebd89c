#include "algo/annotator/AnnotationContext.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "algo/genotype/AlleleCount.h"
#include "algo/genotype/GenotypeRoom.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace {

constexpr int kPLMax = 2147483647;
constexpr int kPLMin = -2147483647 - 1;
// A read supports an allele when its best likelihood leads by more than this.
constexpr double kInformativeMargin = 0.2;

// -10 * log10 likelihood rounded half away from zero, clamped to int; NaN
// gives the maximum.
int toPL(double log10Likelihood) {
  double v = std::round(-10.0 * log10Likelihood);
  if (!(v < double(kPLMax))) return kPLMax;  // also NaN
  if (v <= double(kPLMin)) return kPLMin;
  return static_cast<int>(v);
}

bool isACGT(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// "./." for a diploid, "." for a haploid; "." also for ploidy 0, so the
// column is never empty.
std::string noCall(int ploidy) {
  std::string gt = ".";
  for (int i = 1; i < ploidy; ++i) gt += "/.";
  return gt;
}

// Shared scan of the two best-allele helpers.
int scanBest(const std::vector<Allele>& alts, const double* row, double* margin, bool skipDropped) {
  if (std::isnan(row[0])) return -1;
  const int n = static_cast<int>(alts.size()) + 1;
  double best = -INFINITY, second = -INFINITY;
  int index = -1;
  for (int k = 0; k < n; ++k) {
    if (skipDropped && k > 0 && alts[static_cast<size_t>(k) - 1].length == 0) continue;
    double v = row[k];
    if (v > best) {
      second = best;
      best = v;
      index = k;
    } else if (v > second) {
      second = v;
    }
  }
  *margin = best - second;
  return index;
}

}  // namespace

AnnotationContext::~AnnotationContext() = default;

int AnnotationContext::writtenIndex(int k) const {
  if (dropped(k)) return -1;
  int w = 0;
  for (int i = 1; i < k; ++i) w += !dropped(i);
  return k == 0 ? 0 : w + 1;
}

bool AnnotationContext::clipCounts(size_t i) const {
  if (!readLikelihoods) return false;
  double ref = likelihoodRow(i)[0];
  return !(std::isnan(ref) && !std::signbit(ref));
}

int AnnotationContext::columnOf(const Read& read) const {
  int id = read.readGroup ? read.readGroup->sampleId : -1;
  if (!readColumn || id < 0 || static_cast<size_t>(id) >= readColumn->size()) return -1;
  int column = (*readColumn)[static_cast<size_t>(id)];
  // The two maps must agree; a column whose reads carry another id is not
  // this read's.
  if (column < 0 || !sampleIndex || static_cast<size_t>(column) >= sampleIndex->size() ||
      (*sampleIndex)[static_cast<size_t>(column)] != id)
    return -1;
  return column;
}

bool AnnotationContext::covers(const Read& read) const {
  uint32_t begin = 0, end = 0xffffffffu;
  clampToFragment(read, begin, end);
  return begin <= pos && pos < end;
}

bool AnnotationContext::called(size_t s) const {
  return genotypes && s < genotypes->size() && !(*genotypes)[s].gl.empty();
}

bool AnnotationContext::homRef(size_t s) const {
  return called(s) && s < calledAlleleCounts.size() && !calledAlleleCounts[s].empty() &&
         calledAlleleCounts[s][0] == (*genotypes)[s].ploidy;
}

void AnnotationContext::setSiteFields(VCFRecord& record) const {
  record.contig = contig ? contig : "";
  record.ref = ref;
  record.pos = static_cast<int32_t>(pos);
  record.end = static_cast<int32_t>(pos) + ref.length;
  for (const Allele& a : *alts)
    if (a.length != 0) record.alts.push_back(a);
  record.qual = qual;
  if (variantMask & 8) record.setInfo("SVTYPE", "%s", "BND");
}

// For every sample with likelihoods L (ploidy p):
//  - PL(g) = -10 L[g], rounded and clamped to int, for each kept genotype g;
//    the called genotype is the smallest PL (the first on ties), GQ the gap
//    to the second smallest.
//  - Likelihoods that say nothing (every kept PL equal to the best) make the
//    sample a no-call at a variant site (L is emptied); at a site without ALT
//    the sample keeps GT and DP without PL. A sample whose every PL is
//    clamped has no best genotype and is a no-call as well.
//  - PL is written at a variant site, for at most 100 kept genotypes unless
//    the sample is diploid and reads are present; GQ at a variant site, at
//    most 99 in the record but uncapped in gqMean and gqStddev (a gap to a
//    clamped PL counts as 99 in the record and not in the statistics).
//  - GT lists the written allele indexes of the called copies, sorted and
//    unphased (0/1, 1/2, 0/0/1).
void AnnotationContext::setSampleFields(VCFRecord& record) {
  const std::vector<std::string>& names = *sampleNames;
  std::vector<GenotypeLikelihoods>& gls = *genotypes;
  const size_t samples = std::min(names.size(), gls.size());
  const int n = alleleCount();
  calledAlleleCounts.assign(gls.size(), std::vector<int>());

  // The written index of every allele (-1 for dropped ones).
  std::vector<int> written(static_cast<size_t>(n));
  int next = 0;
  for (int k = 0; k < n; ++k) written[static_cast<size_t>(k)] = dropped(k) ? -1 : next++;
  const bool haveReads = readList != nullptr || readClips != nullptr;

  int64_t gqSum = 0;
  double gqSquares = 0;
  int64_t gqCount = 0;
  std::vector<int> pls;
  GenotypeIndex walk(alts->size(), 0);
  for (size_t s = 0; s < samples; ++s) {
    const std::string& name = names[s];
    GenotypeLikelihoods& g = gls[s];
    if (g.gl.empty()) {
      record.setFormat(name, "GT", "%s", noCall(g.ploidy).c_str());
      continue;
    }
    // The PL values are kept only as far as they may be written: every one
    // of a diploid sample with reads, else the first kMostPLGenotypes (a
    // sample of more kept genotypes writes none), so that a large site holds
    // its likelihoods alone.
    const bool writesAll = g.ploidy == 2 && haveReads;
    pls.clear();
    pls.reserve(writesAll ? g.gl.size() : std::min(g.gl.size(), size_t(kMostPLGenotypes)));
    int64_t count = 0, sum = 0;
    int best = kPLMax, second = kPLMax, bestIndex = -1;
    std::vector<int>& called = calledAlleleCounts[s];
    for (walk.reset(g.ploidy); walk.index != -1 && static_cast<size_t>(walk.index) < g.gl.size(); walk.next()) {
      bool kept = true;
      for (int k = 1; k < n && kept; ++k)
        if (walk.counts[static_cast<size_t>(k)] > 0 && dropped(k)) kept = false;
      if (!kept) continue;
      int pl = toPL(g.gl[static_cast<size_t>(walk.index)]);
      if (writesAll || count < kMostPLGenotypes) pls.push_back(pl);
      ++count;
      sum += pl;
      if (pl < best) {
        second = best;
        best = pl;
        bestIndex = walk.index;
        called = walk.counts;
      } else if (pl < second) {
        second = pl;
      }
    }
    // Relative to the best, so flat likelihoods read as no information
    // whether or not alleles were dropped.
    if (bestIndex >= 0 && best < kPLMax) sum -= count * best;
    const bool noBest = bestIndex < 0 || best == kPLMax;
    if (noBest || (sum <= 0 && variantMask != 0)) {
      g.gl.clear();
      called.clear();
      record.setFormat(name, "GT", "%s", noCall(g.ploidy).c_str());
      continue;
    }
    if (sum > 0 && variantMask != 0 && (count <= kMostPLGenotypes || writesAll)) {
      for (int pl : pls) record.setFormat(name, "PL", "%lld", static_cast<long long>(int64_t(pl) - best));
    }
    std::string gt;
    for (int k = 0; k < n; ++k) {
      if (written[static_cast<size_t>(k)] < 0) continue;
      for (int c = 0; c < called[static_cast<size_t>(k)]; ++c) {
        if (!gt.empty()) gt += '/';
        gt += std::to_string(written[static_cast<size_t>(k)]);
      }
    }
    record.setFormat(name, "GT", "%s", gt.c_str());
    if (variantMask != 0) {
      if (second == kPLMax) {
        record.setFormatInt(name, "GQ", 99);
      } else {
        int64_t gq = int64_t(second) - best;
        gqSum += gq;
        gqSquares += double(gq) * double(gq);
        ++gqCount;
        record.setFormatInt(name, "GQ", static_cast<int>(std::min<int64_t>(gq, 99)));
      }
    }
  }
  if (gqCount > 0) {
    gqMean = double(gqSum) / double(gqCount);
    gqStddev = gqCount > 1 ? std::sqrt((gqSquares - double(gqSum) * gqMean) / double(gqCount - 1))
                           : std::numeric_limits<double>::quiet_NaN();
  } else {
    gqMean = gqStddev = std::numeric_limits<double>::quiet_NaN();
  }
  countReads(record);
}

// AD and DP of the called samples, from whatever reads the caller passed:
//  A. clips, and no read list or a diploid sample: AD counts the clips whose
//     best kept allele leads by more than 0.2; DP counts every clip of the
//     sample when a read list is present, else the clips that added to AD;
//  B. clips and a read list, sample not diploid: AD as in A, DP the clips
//     whose read shows A, C, G or T at the site;
//  C. a read list only (pileup): the base at the site picks the allele by
//     first base (REF, then the kept ALTs in order, later ones winning);
//     DP counts A, C, G and T;
//  D. no reads: no AD or DP. A diploid sample already carrying PGT whose call
//     is homozygous for a kept ALT gets PGT "1|1".
// AD is written at variant sites only, DP always (A to C).
void AnnotationContext::countReads(VCFRecord& record) {
  const std::vector<std::string>& names = *sampleNames;
  std::vector<GenotypeLikelihoods>& gls = *genotypes;
  const size_t samples = std::min(names.size(), gls.size());
  const int n = alleleCount();

  if (!readClips && !readList) {
    for (size_t s = 0; s < samples; ++s) {
      const std::vector<int>& called = calledAlleleCounts[s];
      if (gls[s].gl.empty() || gls[s].ploidy != 2 || called.empty() || called[0] != 0) continue;
      auto it = record.format.find(names[s]);
      if (it == record.format.end()) continue;
      auto pgt = it->second.find("PGT");
      if (pgt == it->second.end() || pgt->second.empty()) continue;
      for (int k = 1; k < n; ++k) {
        if (!dropped(k) && called[static_cast<size_t>(k)] == 2) {
          it->second.erase(pgt);
          record.setFormat(names[s], "PGT", "%s", "1|1");
          break;
        }
      }
    }
    return;
  }

  // Per sample n AD counters and DP; only called samples count.
  std::vector<int64_t> ad(samples * static_cast<size_t>(n), 0);
  std::vector<int64_t> dp(samples, 0);
  auto counted = [&](int column) {
    return column >= 0 && static_cast<size_t>(column) < samples && !gls[static_cast<size_t>(column)].gl.empty();
  };
  auto columnOfRead = [&](const Read& read) {
    int column = columnOf(read);
    return counted(column) ? column : -1;
  };

  if (readClips) {
    const std::vector<ReadClip>& clips = *readClips;
    for (size_t i = 0; i < clips.size(); ++i) {
      const Read& read = *clips[i].read;
      int column = columnOfRead(read);
      if (column < 0) continue;
      const size_t c = static_cast<size_t>(column);
      double margin = 0;
      int k = readLikelihoods ? bestKeptAllele(*alts, likelihoodRow(i), &margin) : -1;
      bool supports = k != -1 && margin > kInformativeMargin;
      if (supports) ++ad[c * static_cast<size_t>(n) + static_cast<size_t>(k)];
      if (!readList) {
        if (supports) ++dp[c];
      } else if (gls[c].ploidy == 2) {
        ++dp[c];
      } else if (isACGT(readBaseAt(read, pos))) {
        ++dp[c];
      }
    }
  } else {
    int byBase[256];
    std::fill(byBase, byBase + 256, -1);
    if (ref.length > 0) byBase[static_cast<unsigned char>(ref.bases[0])] = 0;
    for (int k = 1; k < n; ++k) {
      const Allele& a = (*alts)[static_cast<size_t>(k) - 1];
      if (a.length > 0) byBase[static_cast<unsigned char>(a.bases[0])] = k;
    }
    for (const Read* read : *readList) {
      if (read->start > pos) break;
      if (pos >= read->end) continue;
      int column = columnOfRead(*read);
      if (column < 0) continue;
      char base = readBaseAt(*read, pos);
      if (base == 0) continue;
      int k = byBase[static_cast<unsigned char>(base)];
      if (k >= 0) ++ad[static_cast<size_t>(column) * static_cast<size_t>(n) + static_cast<size_t>(k)];
      if (isACGT(base)) ++dp[static_cast<size_t>(column)];
    }
  }

  for (size_t s = 0; s < samples; ++s) {
    if (gls[s].gl.empty()) continue;
    if (variantMask != 0) {
      for (int k = 0; k < n; ++k)
        if (!dropped(k)) record.setFormat(names[s], "AD", "%lld", static_cast<long long>(ad[s * size_t(n) + size_t(k)]));
    }
    record.setFormat(names[s], "DP", "%lld", static_cast<long long>(dp[s]));
  }
}

int bestKeptAllele(const std::vector<Allele>& alts, const double* row, double* margin) {
  return scanBest(alts, row, margin, true);
}

int bestAllele(const std::vector<Allele>& alts, const double* row, double* margin) {
  int k = scanBest(alts, row, margin, false);
  return k > 0 && alts[static_cast<size_t>(k) - 1].length == 0 ? -1 : k;
}

void clampToFragment(const Read& read, uint32_t& begin, uint32_t& end) {
  begin = std::max(begin, read.start);
  end = std::min(end, read.end);
  const int32_t isize = read.isize;
  if (isize == 0 || isize > 100) return;
  if ((read.flag & 0x1) == 0 || (read.flag & 0x4) != 0 || (read.flag & 0x8) != 0) return;
  const bool reverse = (read.flag & 0x10) != 0;
  const bool mateReverse = (read.flag & 0x20) != 0;
  if (reverse == mateReverse) return;
  const int64_t span = std::llabs(static_cast<long long>(isize));
  if (!reverse) {
    if (int64_t(read.start) <= int64_t(read.mateStart) + isize)
      end = static_cast<uint32_t>(std::min<int64_t>(end, int64_t(read.start) + span));
  } else if (int64_t(read.end) > int64_t(read.mateStart) + 1) {
    begin = std::max(begin, read.mateStart);
  }
}

std::string joinedValues(const VCFRecord::Values& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += values[i];
  }
  return out;
}

char readBaseAt(const Read& read, uint32_t pos) {
  AlignmentBlock blk;
  initAlignmentBlocks(read, blk, 0, 0xffffffffu, BLOCK_MATCH);
  clampToFragment(read, blk.winBegin, blk.winEnd);
  while (nextAlignmentBlock(read, blk)) {
    if (blk.refEnd <= pos) continue;
    if (pos < blk.refBegin) return 0;
    uint32_t offset = pos - blk.refBegin + static_cast<uint32_t>(blk.readBegin);
    // A CIGAR may claim more bases than the read holds.
    return offset < static_cast<uint32_t>(read.len) ? read.bases()[offset] : 0;
  }
  return 0;
}
