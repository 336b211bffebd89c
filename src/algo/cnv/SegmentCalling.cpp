// Calling, neutral merging, joint segments and the segment file.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/CnvStatistics.h"
#include "algo/cnv/Segments.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"

namespace {

// Returns NaN below two values; comparisons with NaN are false, which decides the edge cases in
// callSegments.
double sampleDeviation(const std::vector<double>& v) {
  if (v.size() < 2) return NAN;
  return standardDeviation(v.data(), int32_t(v.size()));
}

}  // namespace

// Gathers the values of the segments that are not too high into a pool, drops those far from the
// pool's mean and uses the deviation of the rest as the cut-off for each segment's log2 mean. Run
// it before mergeNeutralSegments, which relies on the calls set here.
void Segments::callSegments(double outlierCutoff, double neutralThreshold, const std::string& sample) {
  const double* raw = externalValues_ ? externalValues_ : values_.data();
  std::vector<double> pool;
  for (const auto& seg : segments_) {
    // The cutoff bounds the pool on the high side only: values of very low segments enter and are
    // left to the distance filter below. A NaN mean fails the comparison and stays out.
    if (std::log2(seg->mean) < outlierCutoff) pool.insert(pool.end(), raw + seg->start, raw + seg->end);
  }
  double mu = 0;
  for (double v : pool) mu += v;
  mu = pool.empty() ? NAN : mu / double(pool.size());
  const double sd = sampleDeviation(pool);
  std::vector<double> filtered;
  for (double v : pool) {
    if (std::fabs(v - mu) < neutralThreshold * sd) filtered.push_back(v);
  }
  double threshold = sampleDeviation(filtered);
  if (filtered.size() < 2) {
    std::fprintf(stderr,
                 "Warning: sample %s has %zu value(s) left in its neutral pool after filtering; calling with the "
                 "standard deviation of the whole pool (%zu values).\n",
                 sample.c_str(), filtered.size(), pool.size());
    // If the pool itself has fewer than two values, sd is NaN as well; both comparisons below are
    // then false and every segment is called 0.
    threshold = sd;
  }
  if (cnvDebugLevel == 2)
    std::fprintf(stderr, "Neutral count %d with mean %g and variance %g.\n", int(pool.size()), mu, sd);
  if (cnvDebugLevel >= 1) std::fprintf(stderr, "Filtering threshold to call variant: %g.\n", threshold);
  for (auto& seg : segments_) {
    const double level = std::log2(seg->mean);
    // The band is centred on 0, not on mu. With threshold 0.2, a mean of 1.2 (log2 0.26) is called
    // 1, 0.85 (log2 -0.23) is called -1 and 0.9 (log2 -0.15) is called 0.
    seg->call = level < -threshold ? -1 : level > threshold ? 1 : 0;
  }
}

// Folds each run of adjacent segments called 0 on one contig into its first member. i stays put
// while neighbours are absorbed, so three neutral segments in a row become one in a single pass.
// Only values, end and n of the surviving segment change.
void Segments::mergeNeutralSegments() {
  for (size_t i = 0; i < segments_.size(); ++i) {
    Segment& seg = *segments_[i];
    while (i + 1 < segments_.size()) {
      Segment& next = *segments_[i + 1];
      if (next.contig != seg.contig || seg.call != 0 || next.call != 0) break;
      seg.values.insert(seg.values.end(), next.values.begin(), next.values.end());
      // Moving end alone assumes that next starts at the target index where seg stopped.
      seg.end = next.end;
      seg.n += next.n;
      // Has to come last, since next refers to the entry removed here.
      segments_.erase(segments_.begin() + long(i) + 1);
    }
  }
}

// The SNP indices are applied to this object's own targets, so it must be the container the joint
// segments took their SNPs from.
void Segments::rebuildFromJointSegments(const std::vector<JointSegment>& joint) {
  segments_.clear();
  for (const JointSegment& j : joint) {
    // A joint segment without SNPs still gets an empty entry, so that segments_[k] keeps matching
    // joint[k].
    if (j.numSnps <= 0 || j.firstSnp < 0) {
      auto empty = makeSegment(j.contig, 0, 0);
      segments_.push_back(std::move(empty));
      continue;
    }
    segments_.push_back(makeSegment(j.contig, j.firstSnp, j.endSnp));
  }
}

// Either segment pointer may be null; that side then has count 0 and indices -1. The bounds are
// half-open, hence length e - s.
JointSegment::JointSegment(const std::string& c, uint32_t s, uint32_t e, const Segment* copyRatio,
                           const Segment* alleleFraction)
    : contig(c), start(s), end(e), length(int32_t(e - s)) {
  findSnps(alleleFraction);
  findTargets(copyRatio);
}

// Selects by begin position and stops at the first one past the end, so the targets must be sorted
// by begin. For bounds 100 to 200 and begins 90, 100, 150, 200 at indices 4 to 7, firstSnp is 5,
// endSnp 7 and numSnps 2.
void JointSegment::findSnps(const Segment* af) {
  numSnps = 0;
  firstSnp = endSnp = -1;
  if (!af) return;
  snpSource = af->owner;
  const auto& targets = af->owner->targets();
  for (int32_t i = af->start; i < af->end; ++i) {
    const uint32_t pos = targets[size_t(i)]->begin;
    if (pos >= end) break;
    if (pos < start) continue;
    if (firstSnp < 0) firstSnp = i;
    endSnp = i + 1;
  }
  if (firstSnp >= 0) numSnps = endSnp - firstSnp;
}

// Unlike a SNP, a target counts as soon as it overlaps the bounds: for start 100, a target 80 to
// 101 is in and 80 to 100 is out. One that straddles a boundary can therefore belong to both
// neighbours.
void JointSegment::findTargets(const Segment* cr) {
  numTargets = 0;
  firstTarget = endTarget = -1;
  if (!cr) return;
  targetSource = cr->owner;
  const auto& targets = cr->owner->targets();
  for (int32_t i = cr->start; i < cr->end; ++i) {
    const IntervalList::Entry* t = targets[size_t(i)];
    if (t->begin >= end) break;
    if (t->end <= start) continue;
    if (firstTarget < 0) firstTarget = i;
    endTarget = i + 1;
  }
  if (firstTarget >= 0) numTargets = endTarget - firstTarget;
}

// Targets can only tighten the bounds, after which SNPs outside them widen them again. Bounds 100
// to 900 with targets spanning 150 to 700 and a last SNP ending at 721 become 150 to 721. With
// SNPs alone the bounds are theirs; with neither, nothing changes.
void JointSegment::fitToData() {
  if (numTargets == 0 && numSnps == 0) return;
  if (numTargets > 0) {
    const auto& t = targetSource->targets();
    start = std::max(start, t[size_t(firstTarget)]->begin);
    end = std::min(end, t[size_t(endTarget - 1)]->end);
    if (numSnps > 0) {
      const auto& s = snpSource->targets();
      start = std::min(start, s[size_t(firstSnp)]->begin);
      end = std::max(end, s[size_t(endSnp - 1)]->end);
    }
  } else {
    const auto& s = snpSource->targets();
    start = s[size_t(firstSnp)]->begin;
    end = s[size_t(endSnp - 1)]->end;
  }
  length = int32_t(end - start);
}

// left must lie before right, because start comes from one and end from the other. The joined
// index ranges make sense only if both sides refer to the same containers.
JointSegment mergeJointSegments(const JointSegment& left, const JointSegment& right) {
  if (left.contig != right.contig) throw std::runtime_error("Cannot merge two segements on two contigs.");
  JointSegment m;
  m.contig = left.contig;
  m.start = left.start;
  m.end = right.end;
  m.length = int32_t(m.end - m.start);
  m.targetSource = left.targetSource ? left.targetSource : right.targetSource;
  m.snpSource = left.snpSource ? left.snpSource : right.snpSource;
  auto join = [](int32_t lCount, int32_t lFirst, int32_t lEnd, int32_t rCount, int32_t rFirst, int32_t rEnd,
                 int32_t& count, int32_t& first, int32_t& endIndex) {
    if (lCount != 0 && rCount != 0) {
      first = lFirst;
      endIndex = rEnd;
      // Taken from the indices, not as a sum of counts, so a target shared at the boundary counts
      // once: 10 to 15 and 14 to 20 give 10, not 11.
      count = rEnd - lFirst;
    } else if (lCount != 0) {
      first = lFirst, endIndex = lEnd, count = lCount;
    } else {
      // Also reached when both sides are empty; right's -1 indices and zero count then carry over.
      first = rFirst, endIndex = rEnd, count = rCount;
    }
  };
  join(left.numTargets, left.firstTarget, left.endTarget, right.numTargets, right.firstTarget, right.endTarget,
       m.numTargets, m.firstTarget, m.endTarget);
  join(left.numSnps, left.firstSnp, left.endSnp, right.numSnps, right.firstSnp, right.endSnp, m.numSnps, m.firstSnp,
       m.endSnp);
  return m;
}

void writeSegmentFile(const Segments& segments, const std::string& path, const std::string& sample,
                      const std::vector<std::string>& contigOrder) {
  // A declared output is written under its temporary name, put in place when
  // the run succeeds.
  FILE* out = OutputFiles::run().fopenToWrite(path, "w");
  if (!out) {
    // Saved first, because later calls may change errno.
    const int err = errno;
    throwFileFailure(path, err,
                     formatError("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), std::strerror(err)));
  }
  std::fputs("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n", out);
  const auto& list = segments.segments();
  const auto& targets = segments.targets();
  std::map<std::string, size_t> first;
  for (size_t i = 0; i < list.size(); ++i) {
    // An empty segment has no target of its own, so looking up its start could name a foreign
    // contig. emplace keeps the first index found for each contig.
    if (list[i]->n <= 0) continue;
    first.emplace(targets[size_t(list[i]->start)]->contig, i);
  }
  for (const std::string& contig : contigOrder) {
    auto it = first.find(contig);
    if (it == first.end()) continue;
    for (size_t i = it->second; i < list.size(); ++i) {
      const Segment& seg = *list[i];
      if (seg.n <= 0) continue;
      const IntervalList::Entry* head = targets[size_t(seg.start)];
      // Ends the contig at the first foreign segment, so the segments of one contig must be
      // adjacent in the list.
      if (contig != head->contig) break;
      // Begin is zero-based and end exclusive, while the file is one-based and inclusive: 99 to
      // 200 is written as 100 and 200. readSegmentFile undoes this.
      std::fprintf(out, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sample.c_str(), head->contig, int(head->begin + 1),
                   int(targets[size_t(seg.end - 1)]->end), seg.n, seg.mean,
                   seg.call > 0 ? "+" : seg.call < 0 ? "-" : "0");
    }
  }
  const bool writeFailed = std::ferror(out) != 0;
  const int writeErrno = errno;
  // fclose stands first so that the file is closed even after a failed write; it also flushes, so
  // an error may show up only here.
  if (std::fclose(out) != 0 || writeFailed) {
    throwFileFailure(path, writeFailed ? writeErrno : errno,
                     formatError("%s: Failed to close file %s: %s\n", segments.componentName().c_str(), path.c_str(),
                                 std::strerror(writeFailed ? writeErrno : errno)));
  }
}

namespace {

// A decimal number filling the whole field.
bool parseDecimal(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow only through errno, which must be cleared beforehand. It also skips
  // leading space, hence the separate test of the first character; "12x" fails because end stops
  // at the x.
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && !std::isspace(static_cast<unsigned char>(text[0]));
}

}  // namespace

// Rebuilds segments by dealing out the targets in order: each data line claims the next Num_Probes
// of them from index on, and its contig and bounds must agree with the targets claimed. Lines must
// therefore follow the target order.
std::unique_ptr<Segments> readSegmentFile(const std::string& sample, const std::string& path,
                                          const Segments::TargetList& targets, const double* values) {
  std::ifstream in(path);
  if (!in) {
    const int err = errno;
    throwFileFailure<std::invalid_argument>(path, err,
                                            "Failed to open file segment file. " + path + ": " + std::strerror(err));
  }
  auto result = std::make_unique<Segments>(targets, values);
  std::string line;
  int32_t index = 0;
  int lineNumber = 0;
  const int32_t total = int32_t(targets.size());
  while (std::getline(in, line)) {
    ++lineNumber;
    if (!line.empty() && line[0] == '#') continue;
    if (line.compare(0, 6, "Sample") == 0) continue;
    // Trimming drops a trailing carriage return too. Empty fields between tabs are kept, and a
    // blank line yields one field and is refused.
    size_t b = 0;
    while (b < line.size() && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
    size_t e = line.size();
    while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
    std::vector<std::string> fields;
    size_t pos = b;
    while (true) {
      const size_t tab = line.find('\t', pos);
      if (tab == std::string::npos || tab >= e) {
        fields.push_back(line.substr(pos, e - pos));
        break;
      }
      fields.push_back(line.substr(pos, tab - pos));
      pos = tab + 1;
    }
    if (fields.size() != 7) throw std::runtime_error("CNV result file  is ill-formed.");
    if (fields[0] != sample) throw std::runtime_error("Sample name of the CNV result file does not match.");
    long long start, end, count;
    if (!parseDecimal(fields[2], start) || !parseDecimal(fields[3], end) || !parseDecimal(fields[4], count)) {
      throw std::runtime_error(formatError("CNV result file %s: line %d: Start, End and Num_Probes must be decimal numbers\n",
                                           path.c_str(), lineNumber));
    }
    // Must precede the lookups below: it keeps index + count - 1 within the targets. Once all are
    // used, any further line is refused.
    if (count < 1 || count > total - index) {
      throw std::runtime_error(formatError("CNV result file %s: line %d: Num_Probes %lld is outside 1 to %d, the targets left\n",
                                           path.c_str(), lineNumber, count, int(total - index)));
    }
    const IntervalList::Entry* head = targets[size_t(index)];
    const IntervalList::Entry* tail = targets[size_t(index + count - 1)];
    // With index 5 and count 3, targets 5 and 7 are compared; Start 100 needs a begin of 99, and
    // End equals the last target's end unchanged.
    if (fields[1] != head->contig || start - 1 != (long long)head->begin || end != (long long)tail->end)
      throw std::runtime_error("Interval list contig/start/end locus does not match those in the CNV result file.");
    auto seg = result->makeSegment(fields[1], index, index + int32_t(count));
    // The mean is taken from the file's text at float precision, in place of whatever the new
    // segment held.
    seg->mean = double(float(std::strtod(fields[5].c_str(), nullptr)));
    seg->call = fields[6] == "+" ? 1 : fields[6] == "-" ? -1 : 0;
    result->segments().push_back(std::move(seg));
    index += int32_t(count);
  }
  return result;
}
