/*
 * Sweeps the sorted boundaries of both segmentations, keeping track of the copy-ratio and the SNP
 * segment open at each point, and emits one record per interval that holds data. Later passes
 * shorten that list in place by merging a record into a neighbour. The side comes from
 * neighbourScores, which tries allele fractions, then copy ratios, then gaps. Ties draw from
 * mergeRandom, so the order in which records are visited affects the result.
 */
#include "algo/cnv/SegmentMerging.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unordered_set>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/CnvDebug.h"

bool breakpointLess(const SegmentBreakpoint& a, const SegmentBreakpoint& b) {
  const int c = a.contig.compare(b.contig);
  if (c != 0) return c < 0;
  if (a.position != b.position) return a.position < b.position;
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.isStart != b.isStart) return a.isStart;
  return a.order < b.order;
}

void printSegmentList(const char* heading, const std::vector<JointSegment>& segments) {
  std::fputs(heading, stderr);
  for (size_t i = 0; i < segments.size(); ++i) {
    std::fprintf(stderr, "%u: %s %u -> %u\n", unsigned(i + 1), segments[i].contig.c_str(), segments[i].start,
                 segments[i].end);
  }
}

// The pair is passed left piece first in both cases. The caller must make sure the neighbour
// exists. After a merge to the right the joined record sits at index middle, after a merge to the
// left at middle - 1; the loops below rely on this.
void mergeIntoNeighbour(std::vector<JointSegment>& segments, size_t middle, bool left) {
  if (left) {
    segments[middle - 1] = mergeJointSegments(segments[middle - 1], segments[middle]);
  } else {
    segments[middle + 1] = mergeJointSegments(segments[middle], segments[middle + 1]);
  }
  segments.erase(segments.begin() + long(middle));
}

namespace {

// The boundaries of one segmentation: a start per segment (the previous
// segment's end when they touch on one contig) and an end after each.
void addBreakpoints(const Segments& segmentation, int32_t kind, std::vector<SegmentBreakpoint>& out,
                    std::unordered_set<std::string>* keys) {
  const auto& targets = segmentation.targets();
  const std::string* previousContig = nullptr;
  bool added = false;  // by this segmentation
  int32_t order = 0;
  for (const auto& segment : segmentation.segments()) {
    const Segment& q = *segment;
    // An empty segment has no last target, so targets[q.end - 1] would belong to another segment.
    if (q.end <= q.start) continue;
    const uint32_t start = targets[size_t(q.start)]->begin;
    const uint32_t end = targets[size_t(q.end - 1)]->end;
    // When two segments touch, the end already stored becomes the start of the next one, so the
    // sweep switches directly from one to the other. The flag added keeps out.back() from being a
    // point of the other segmentation, since both share the list.
    if (added && previousContig && *previousContig == q.contig && out.back().position == start) {
      out.back().isStart = true;
      out.back().segment = &q;
      out.back().order = order;
    } else {
      out.push_back(SegmentBreakpoint{q.contig, start, kind, true, &q, order});
    }
    out.push_back(SegmentBreakpoint{q.contig, end, kind, false, nullptr, order});
    added = true;
    if (keys) keys->insert(segmentKey(q.contig, start, end));
    previousContig = &q.contig;
    ++order;
  }
}

// Whether the record at `middle` goes to its left neighbour.
bool goesLeft(const AllelicFraction& af, Lcg48Random& random, const std::vector<JointSegment>& segments,
              size_t middle) {
  return chooseLeft(af.neighbourScores(segments[middle - 1], segments[middle], segments[middle + 1]), random);
}

}  // namespace

std::vector<JointSegment> mergeSnpAndCnvSegments(const Segments& copyRatio, AllelicFraction& af) {
  std::vector<SegmentBreakpoint> points;
  std::unordered_set<std::string> copyRatioKeys;
  addBreakpoints(copyRatio, 0, points, &copyRatioKeys);
  if (af.snpSegmentation) addBreakpoints(*af.snpSegmentation, 1, points, nullptr);
  std::stable_sort(points.begin(), points.end(), breakpointLess);

  std::vector<JointSegment> result;
  const Segment* cnv = nullptr;
  const Segment* snp = nullptr;
  // An end carries a null segment, so applying it closes the open segment of its kind; a start
  // replaces it.
  const auto apply = [&](const SegmentBreakpoint& b) {
    if (b.kind == 1) {
      snp = b.segment;
    } else {
      cnv = b.segment;
    }
  };
  for (size_t v = 0; v + 1 < points.size(); ++v) {
    const SegmentBreakpoint& p = points[v];
    const SegmentBreakpoint& q = points[v + 1];
    if (p.contig != q.contig) {
      cnv = snp = nullptr;
      continue;
    }
    apply(p);
    // Points at one position enclose nothing. q is applied here and again as p in the next round,
    // which changes nothing.
    if (p.position == q.position) {
      apply(q);
      continue;
    }
    if (!cnv && !snp) continue;
    JointSegment u(p.contig, p.position, q.position, cnv, snp);
    if (u.numTargets == 0 && u.numSnps == 0) continue;
    if (cnv && !snp) {
      // p can only be a SNP end here, as no SNP segment is open after it. A q that also starts the
      // next copy-ratio segment does not qualify, so that piece keeps its own record.
      if (p.kind == 1 && q.kind == 0 && !q.isStart && !result.empty() && result.back().contig == u.contig) {
        // The copy-ratio segment runs on past a SNP segment's end: the rest
        // belongs to that SNP segment's record.
        result.back() = mergeJointSegments(result.back(), u);
        continue;
      }
      if (p.kind == 0 && q.kind == 1 && v + 2 < points.size() && points[v + 2].contig == q.contig &&
          points[v + 2].position != q.position) {
        // A SNP segment starts inside the copy-ratio segment: the part before
        // it joins the SNP segment's record.
        JointSegment s(p.contig, q.position, points[v + 2].position, cnv, q.segment);
        // The interval after q is already used up, so q is skipped and its segment must be opened
        // by hand. With a copy-ratio segment 100-900 and a SNP segment 300-600, the pieces 100-300
        // and 300-600 are joined here, and 600-900 is added by the branch above.
        snp = q.segment;
        u = mergeJointSegments(u, s);
        ++v;
      }
    }
    result.push_back(std::move(u));
  }
  if (cnvDebugLevel) printSegmentList("Merged segments:", result);

  // A piece without sites that is not a whole copy-ratio segment was cut
  // out by SNP boundaries only: it joins a neighbour.
  for (size_t v = 1; v + 1 < result.size();) {
    const JointSegment& m = result[v];
    if (result[v - 1].contig == m.contig && result[v + 1].contig == m.contig && m.numSnps == 0 &&
        copyRatioKeys.count(segmentKey(m.contig, m.start, m.end)) == 0) {
      if (goesLeft(af, af.mergeRandom, result, v)) {
        mergeIntoNeighbour(result, v, true);
        // The joined record now sits one place back and has a new right neighbour, so it is
        // examined again; index 0 has no left neighbour and is never a middle. Each merge shortens
        // the list, which ends the loop.
        v = std::max<size_t>(1, v - 1);
      } else {
        mergeIntoNeighbour(result, v, false);
      }
      continue;
    }
    ++v;
  }
  if (cnvDebugLevel) printSegmentList("Merged segments after removing spurious middles:", result);
  return result;
}

std::vector<JointSegment> mergeSmallSegments(AllelicFraction& af, std::vector<JointSegment> segments,
                                             int32_t minWidth) {
  std::string prevContig;
  for (size_t d = 0; d < segments.size();) {
    const JointSegment& s = segments[d];
    if (s.numTargets >= minWidth) {
      prevContig = s.contig;
      ++d;
      continue;
    }
    const bool nextOnContig = d + 1 < segments.size() && segments[d + 1].contig == s.contig;
    // prevContig is the contig of the last record kept, so a mismatch means that nothing before d
    // lies on this contig.
    if (s.contig != prevContig) {
      // The first of its contig can only go right.
      if (nextOnContig) {
        // d now points at the joined record, whose width is tested again in the next round.
        mergeIntoNeighbour(segments, d, false);
      } else {
        prevContig = s.contig;
        ++d;
      }
      continue;
    }
    if (nextOnContig) {
      if (goesLeft(af, af.mergeRandom, segments, d)) {
        mergeIntoNeighbour(segments, d, true);
        // Steps back to the joined record. d is at least 1, because a matching prevContig means an
        // earlier record was kept.
        --d;
      } else {
        mergeIntoNeighbour(segments, d, false);
      }
    } else {
      // The last of its contig goes left.
      mergeIntoNeighbour(segments, d, true);
    }
  }
  if (cnvDebugLevel) printSegmentList("After merging small segments:", segments);
  return segments;
}

ScorePair AllelicFraction::alleleFractionScores(const JointSegment& left, const JointSegment& middle,
                                                const JointSegment& right) const {
  if (left.numSnps == 0 || middle.numSnps == 0 || right.numSnps == 0) return ScorePair(-1, -1);
  const JointSegment* records[3] = {&left, &middle, &right};
  std::vector<double> fractions[3], reciprocals[3];
  for (int k = 0; k < 3; ++k) {
    for (int32_t i = records[k]->firstSnp; i < records[k]->endSnp; ++i) {
      const HetPileupRecord& site = sites[size_t(i)];
      const int32_t n = site.altCount + site.refCount;
      // A site without reads has no fraction, and the division below would give NaN.
      if (n == 0) throw std::runtime_error("Failed to estimate Alt allele fraction.");
      fractions[k].push_back(double(site.altCount) / double(n));
      reciprocals[k].push_back(1 / siteFractionCache[size_t(i)]);
    }
  }
  if (fractions[0].size() >= 2 && fractions[1].size() >= 2 && fractions[2].size() >= 2) {
    const double d1 = kolmogorovSmirnovStatistic(fractions[0], fractions[1]);
    const double d2 = kolmogorovSmirnovStatistic(fractions[1], fractions[2]);
    if (std::fabs(d1) < 1e-8 && std::fabs(d2) < 1e-8) return ScorePair(0.5, 0.5);
    // The Kolmogorov-Smirnov distances decide only when they differ clearly and are not both near
    // their maximum of 1, where they no longer tell which side is closer. Otherwise the
    // reciprocals decide below.
    if (std::fabs(d1 - d2) > 0.05 && (d1 < 0.95 || d2 < 0.95)) {
      const double nl = double(fractions[0].size()), nm = double(fractions[1].size()),
                   nr = double(fractions[2].size());
      // The factor weighs each distance by its sample sizes. With 8 sites in each record it is 2,
      // so d1 = 0.2 and d2 = 0.6 give s1 = 0.4, s2 = 1.2 and the scores (0.75, 0.25).
      const double s1 = d1 * std::sqrt(nl * nm / (nl + nm));
      const double s2 = d2 * std::sqrt(nm * nr / (nm + nr));
      return ScorePair(s2 / (s1 + s2), s1 / (s1 + s2));
    }
  }
  return hodgesLehmannScores(reciprocals[0], reciprocals[1], reciprocals[2]);
}

ScorePair AllelicFraction::copyRatioScores(const JointSegment& left, const JointSegment& middle,
                                           const JointSegment& right) const {
  if (left.numTargets == 0 || middle.numTargets == 0 || right.numTargets == 0) return ScorePair(-1, -1);
  const JointSegment* records[3] = {&left, &middle, &right};
  std::vector<double> values[3];
  for (int k = 0; k < 3; ++k) {
    const std::vector<double>& source = records[k]->targetSource->values();
    values[k].assign(source.begin() + records[k]->firstTarget, source.begin() + records[k]->endTarget);
  }
  return hodgesLehmannScores(values[0], values[1], values[2]);
}

ScorePair AllelicFraction::neighbourScores(const JointSegment& left, const JointSegment& middle,
                                           const JointSegment& right) const {
  ScorePair scores = alleleFractionScores(left, middle, right);
  // Both the no-evidence pair (-1, -1) and a near tie such as (0.52, 0.48) fail this test and pass
  // the decision to the next measure. The gap scores are returned whatever they are.
  if (std::max(scores.first, scores.second) > 0.55) return scores;
  scores = copyRatioScores(left, middle, right);
  if (std::max(scores.first, scores.second) > 0.55) return scores;
  return lengthScores(left.end, middle.start, middle.end, right.start);
}
