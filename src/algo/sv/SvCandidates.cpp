/*
 * Writes the detector's text output with checked errors and decides whether breakpoints found
 * apart form a deletion, duplication or inversion. Both resolvers first test that the breakpoints
 * are active and their sequences fit, and return false with nothing changed if not. Otherwise they
 * deactivate the breakpoints, add the joined text to run.junctions, and either queue the event for
 * realignment or write an imprecise record when its span is within the size limits. True thus
 * means that the breakpoints are used up, not that a record was written.
 */
#include "algo/sv/SvCandidates.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/sv/SvBases.h"
#include "algo/sv/SvVcfRecords.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"

namespace sv {

SvOutput::SvOutput(const std::string& name, const std::string& path) : name_(name), path_(path) {
  file_ = OutputFiles::run().fopenToWrite(path, "w");
  if (!file_)
    throwFileFailure(path, errno, formatError("Failed to open file %s: %s", path.c_str(), std::strerror(errno)));
}

// The caller keeps ownership of a borrowed stream: close() only flushes it and the destructor
// leaves it open.
SvOutput::SvOutput(const std::string& name, const std::string& path, FILE* borrowed)
    : name_(name), path_(path), file_(borrowed), owned_(false) {}

SvOutput::~SvOutput() {
  // A failure of this fclose goes unreported, so call close() first where a lost write must be
  // noticed.
  if (file_ && owned_) fclose(file_);
}

void SvOutput::write(const std::string& text) {
  // Empty text returns before the stream is looked at, so it is accepted even after close(), while
  // other text then throws.
  if (text.empty()) return;
  if (!file_ || fwrite(text.data(), 1, text.size(), file_) != text.size())
    throwFileFailure(path_, errno ? errno : EIO,
                     formatError("%s: Failed to write to file %s: %s\n", name_.c_str(), path_.c_str(),
                                 std::strerror(errno ? errno : EIO)));
}

void SvOutput::close() {
  FILE* f = file_;
  // Cleared before closing, so that when a failed close throws, the destructor does not close the
  // same stream again.
  file_ = nullptr;
  if (!f) return;
  bool failed = owned_ ? fclose(f) != 0 : fflush(f) != 0;
  if (failed)
    throwFileFailure(path_, errno, formatError("Failed to close file %s: %s", path_.c_str(), std::strerror(errno)));
}

namespace {

constexpr double kPoorMapping = 5.0;

// A missing breakpoint counts as poor, so a junction with a lone record is judged by that record
// alone.
bool mapsPoorly(const PointMtStruct* p) { return !p || MeanMappingQuality(*p) < kPoorMapping; }
float meanMapq(const PointMtStruct* p) { return p ? float(MeanMappingQuality(*p)) : 0.0f; }

// [from, from + n) of s, clamped to s.
std::string piece(const std::string& s, long from, long n = -1) {
  // A negative start moves to 0 without shortening n, and a negative n means up to the end.
  // Callers that compute a length must therefore keep it from going below zero.
  if (from < 0) from = 0;
  if (size_t(from) >= s.size()) return std::string();
  if (n < 0) return s.substr(size_t(from));
  return s.substr(size_t(from), size_t(n));
}


}  // namespace

void WriteImpreciseRecord(SvDetection& run, const char* type, const std::string& contig, int a, int b, char base) {
  std::string line;
  // a and b are passed on in the order given, while the reference base is looked up at the lower
  // of them.
  PrintImpreciseRecord(line, run.twoSample, type, contig, a, b, run.svCounter,
                       svReferenceBase(run.reference, contig, std::min(a, b), base));
  run.output->write(line);
}

bool ResolveDelDupPair(SvDetection& run, PointMtStruct& r, PointMtStruct& l, const std::string& contig,
                       const std::string& mateContig, bool realign) {
  (void)mateContig;
  if (!isActive(r, run.groups) || !isActive(l, run.groups) || r.side != 'R' || l.side != 'L') return false;
  const std::string s1 = wholeSequence(r), s2 = wholeSequence(l);
  int n = 0;
  bool joined = false;
  // Tries the plain join first and then up to ten bases less, keeping the first offset that fits.
  // With refLength 60 and altLength 40, n = 0 tests offset 20 and n = -3 tests 17.
  for (; n >= -10; --n) {
    if (textsAgree(s1, s2, int(r.refLength) + n - int(l.altLength))) {
      joined = true;
      break;
    }
  }
  if (!joined) return false;
  Deactivate(r, run.groups);
  Deactivate(l, run.groups);
  const std::string refR = secondPiece(r), refL = secondPiece(l);
  run.junctions.push_back({refR + refL, int(r.refLength)});
  char base = refR.empty() ? 'N' : refR[0];
  bool poorR = MeanMappingQuality(r) < kPoorMapping, poorL = MeanMappingQuality(l) < kPoorMapping;
  // Either end mapping poorly sends the event to realignment, and the size limits below are then
  // not applied here.
  if (realign && (poorR || poorL)) {
    RealignCandidate c;
    c.contig = contig;
    c.support = int(GroupSupport(run.groups, run.table, {&r}));
    c.offset = n;
    c.meanMapq[0] = float(MeanMappingQuality(r));
    c.meanMapq[2] = float(MeanMappingQuality(l));
    c.refBase = base;
    if (poorR && poorL) {
      c.firstSequence = refR;
      c.secondSequence = refL;
      c.direction = 1;
      c.firstPosition = int(r.position);
      c.secondPosition = int(l.position);
      run.delDupPair.push_back(std::move(c));
    } else {
      // The sequence is that of the poorly mapped breakpoint, and firstPosition is that of its
      // better mapped partner.
      c.firstSequence = poorL ? refL : refR;
      c.direction = poorL ? 1 : -1;
      c.firstPosition = int(poorL ? r.position : l.position);
      c.secondPosition = int(poorL ? l.position : r.position);
      run.delDupSingle.push_back(std::move(c));
    }
    return true;
  }
  // The shift n found above moves the far end. For R at 1000, L at 1500 and n = -3, h is 1504 and
  // the span 504, written as a deletion from 1000 to 1503. R beyond L gives a duplication.
  long d = long(r.position), g = long(l.position), h = g - n + 1;
  long span = std::labs(h - d);
  if (span >= run.minSvSize && span <= run.maxSvSize)
    WriteImpreciseRecord(run, d < g ? kSvTypeDel : kSvTypeDup, contig, int(std::min(d, h)), int(std::max(d, h) - 1), base);
  return true;
}

bool ResolveInversion(SvDetection& run, std::vector<PointMtStruct>& records, size_t i, size_t j,
                      const std::string& contig, const char* svtype, InversionShape shape, int maxGap) {
  // The two junctions: side 'L' is L, the other R; a lone record lacks one.
  PointMtStruct *l1 = nullptr, *r1 = nullptr, *l2 = nullptr, *r2 = nullptr;
  auto place = [&](size_t k, PointMtStruct*& l, PointMtStruct*& r) {
    if (k >= records.size()) return false;
    PointMtStruct* p = &records[k];
    if (p->side == 'L' && !l) l = p;
    else r = p;
    return true;
  };
  bool pairFirst = shape != InversionShape::kSingleFirst, pairSecond = shape != InversionShape::kSingleSecond;
  if (!place(i, l1, r1) || (pairFirst && !place(i + 1, l1, r1))) return false;
  if (!place(j, l2, r2) || (pairSecond && !place(j + 1, l2, r2))) return false;
  // A breakpoint already taken by another event joins no second one.
  for (const PointMtStruct* p : {l1, r1, l2, r2})
    if (p && !isActive(*p, run.groups)) return false;
  // -1 stands for a junction with a lone record, which has no gap to measure.
  auto gapOf = [](const PointMtStruct* l, const PointMtStruct* r, bool pair) {
    return pair && l && r ? long(r->position) - long(l->position) : -1L;
  };
  long w = gapOf(l1, r1, pairFirst), x = gapOf(l2, r2, pairSecond);
  if (w < -maxGap || w > maxGap || x < -maxGap || x > maxGap) return false;

  auto alt = [](const PointMtStruct* p) { return p ? firstPiece(*p) : std::string(); };
  auto ref = [](const PointMtStruct* p) { return p ? secondPiece(*p) : std::string(); };
  const std::string altL1 = alt(l1), refL1 = ref(l1), altR1 = alt(r1), refR1 = ref(r1);
  const std::string altL2 = alt(l2), refL2 = ref(l2), altR2 = alt(r2), refR2 = ref(r2);

  SplitText out1, out2;
  // The cast turns a negative gap into a huge number, so only 0 to 10 counts as near. A gap of 11,
  // a gap of -3 and the -1 of a lone record are all far.
  bool wFar = uint64_t(w) > 10, xFar = uint64_t(x) > 10;
  if (wFar || xFar) {
    if (shape == InversionShape::kPairs && wFar && xFar) return false;
    auto whole = [](const PointMtStruct* p) { return p ? wholeSequence(*p) : std::string(); };
    JunctionJoinInput in;
    const std::string wr1 = whole(r1), wl1 = whole(l1), wr2 = whole(r2), wl2 = whole(l2);
    // The clipped piece ends an R sequence and starts an L one: of 100 bases with 30 clipped, R
    // splits at 70 and L at 30.
    int sR1 = int(wr1.size() - altR1.size()), sL1 = int(altL1.size());
    int sR2 = int(wr2.size() - altR2.size()), sL2 = int(altL2.size());
    // A near first junction leads, marked by 1 in the last field. Otherwise the second one leads,
    // marked by 0.
    if (!wFar) in = {wr1, wl1, wr2, wl2, sR1, sL1, sR2, sL2, 1};
    else in = {wr2, wl2, wr1, wl1, sR2, sL2, sR1, sL1, 0};
    if (!junctionJoin(in, out1, out2)) return false;
  } else {
    auto agree = [](const std::string& a, const std::string& b, long off) { return textsAgree(a, b, int(off)); };
    long rl1 = long(refR1.size()), rl2 = long(refR2.size());
    // In an inversion the clipped text at one junction is the reverse complement of the reference
    // text at the other. All four pairings must agree, shifted by the gaps w and x.
    if (!agree(refL2, reverseComplement(altL1), x) ||
        !agree(refR2, reverseComplement(altR1), (rl2 - x) - long(altR1.size())) ||
        !agree(refL1, reverseComplement(altL2), w) ||
        !agree(refR1, reverseComplement(altR2), (rl1 - w) - long(altR2.size())))
      return false;
    // Each R piece loses its gap's bases at the end and each L piece at the start. With 80 bases
    // and w = 4, 76 are kept and the split is 76. The clamp matters because piece takes a negative
    // length as "to the end".
    out1 = {piece(refR1, 0, std::max(0L, rl1 - w)) + reverseComplement(piece(refR2, 0, std::max(0L, rl2 - x))),
            int(std::max(0L, rl1 - w))};
    out2 = {reverseComplement(piece(refL1, w)) + piece(refL2, x), int(std::max(0L, long(refL1.size()) - w))};
  }
  run.junctions.push_back(out1);
  run.junctions.push_back(out2);

  long pos1 = long((l1 ? l1 : r1)->position);
  long pos2 = long((l2 ? l2 : r2)->end) - 1;
  bool low1 = mapsPoorly(l1) && mapsPoorly(r1), low2 = mapsPoorly(l2) && mapsPoorly(r2);
  for (PointMtStruct* p : {l1, r1, l2, r2})
    if (p) Deactivate(*p, run.groups);
  uint32_t support = GroupSupport(run.groups, run.table, {l1, r1, l2, r2});

  auto window = [&](long p) {
    // Positions under 50 would wrap as unsigned, so their window starts at 0: position 30 gives 0
    // to 80.
    uint32_t lo = p < 50 ? 0 : uint32_t(p - 50);
    return SampleCoverage(run.coverage, run.coveragePrefixes, lo, uint32_t(p + 50), contig, "=");
  };
  std::vector<float> cov1 = window(pos1), cov2 = window(pos2);
  // The complement of altL2's last letter is the first letter of its reverse complement, the text
  // that is matched against refL1 in the near case.
  char base = !refL1.empty() ? refL1[0] : !altL2.empty() ? complementBase(altL2.back()) : 'N';

  if (low1 || low2) {
    RealignCandidate c;
    c.contig = contig;
    c.support = int(support);
    const PointMtStruct* four[4] = {l1, r1, l2, r2};
    for (int k = 0; k < 4; ++k) c.meanMapq[k] = meanMapq(four[k]);
    c.coverage[0] = cov1;
    c.coverage[1] = cov2;
    c.refBase = base;
    const std::string& o1 = out1.text;
    const std::string& o2 = out2.text;
    // Reversing the second halves back undoes the inversion: in the near case head is the first
    // junction's R text followed by its L text, and tail is the same for the second.
    std::string head = piece(o1, 0, out1.split) + reverseComplement(piece(o2, 0, out2.split));
    std::string tail = reverseComplement(piece(o1, out1.split)) + piece(o2, out2.split);
    // The part of out1 after its split opens the tail, so its length is where the tail joins: 150
    // bases split at 76 give 74.
    int tailOffset = int(o1.size()) - out1.split;
    if (low1 && low2) {
      c.firstSequence = head;
      c.secondSequence = tail;
      c.firstPosition = int(pos1);
      c.secondPosition = int(pos2);
      c.offset = out1.split;
      c.secondOffset = tailOffset;
      c.direction = 0;
      c.coverageRatio[0] = CoverageRatio(cov1);
      c.coverageRatio[1] = CoverageRatio(cov2);
      run.invPair.push_back(std::move(c));
    } else if (low2) {
      c.firstSequence = tail;
      c.firstPosition = int(pos2);
      c.secondPosition = int(pos1);
      c.offset = tailOffset;
      c.direction = 1;
      // Slot 0 of the ratio belongs to the junction being realigned, here the second, while
      // coverage and meanMapq stay in junction order.
      c.coverageRatio[0] = CoverageRatio(cov2);
      run.invSingle.push_back(std::move(c));
    } else {
      c.firstSequence = head;
      c.firstPosition = int(pos1);
      c.secondPosition = int(pos2);
      c.offset = out1.split;
      c.direction = -1;
      c.coverageRatio[0] = CoverageRatio(cov1);
      run.invSingle.push_back(std::move(c));
    }
    return true;
  }
  // Both ends are counted: 1000 to 1999 spans 1000.
  long span = std::labs(pos2 - pos1 + 1);
  if (span >= run.minSvSize && span <= run.maxSvSize)
    WriteImpreciseRecord(run, svtype, contig, int(pos1), int(pos2), base);
  return true;
}

}  // namespace sv
