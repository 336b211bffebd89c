/*
 * Adds candidates to the result set one at a time, aligning each not only to the reference but to
 * the haplotypes accepted before it. Each round of computeCigarIterative aligns the unfinished
 * candidates to the newest target, picks the one with the best remembered score and builds its
 * bases and CIGAR against the target that gave that score. The CIGAR is then composed down to
 * reference coordinates, and normalizeHapCigar rewrites it from the bases themselves. An accepted
 * haplotype becomes the next round's target, and the loop ends when a round yields no winner.
 */
#include "algo/assembler/IterativeCoalignment.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "algo/assembler/SWPairwiseAlignment.h"

namespace {

const SMITHWATERMAN::SWParameters kLocalScores = {1, -4, -6, -1};
// Ranks dangling candidates behind complete ones. A local score of 150 becomes -999850, while a
// complete candidate with a negative score is skipped; at one point per match, a dangling one
// would need over a million matches to catch up.
constexpr int32_t kDanglingPenalty = 1000000;
constexpr int64_t kMinAlignedReference = 30;

bool alignedOp(uint32_t op) { return op == kCigarMatch || op == kCigarEqual || op == kCigarDiff; }

uint32_t leadingClip(const CigarArray& c) {
  return !c.empty() && cigarOp(c.front()) == kCigarSoftClip ? cigarLength(c.front()) : 0;
}
// The size test makes a lone S element count as the leading clip only, so lead and trail never
// count the same bases twice.
uint32_t trailingClip(const CigarArray& c) {
  return c.size() > 1 && cigarOp(c.back()) == kCigarSoftClip ? cigarLength(c.back()) : 0;
}

// The elements of c between its end clips.
void appendInner(CigarArray& out, const CigarArray& c) {
  const size_t first = leadingClip(c) > 0 ? 1 : 0;
  const size_t last = c.size() - (trailingClip(c) > 0 ? 1 : 0);
  for (size_t i = first; i < last; ++i) appendCigarOp(out, cigarLength(c[i]), cigarOp(c[i]));
}

void printTarget(const char* label, const Haplotype& h, const Haplotype& ref) {
  std::fputs(label, stderr);
  printHaplotypeEvents(stderr, h, ref, true);
  std::fputc('\n', stderr);
}

}  // namespace

// Rebuilds the CIGAR by comparing bases, so that M runs, clips and indels follow from the sequence
// and not from the aligner's choices. Differences that touch are gathered into one region, which
// closes at the next aligned pair of equal bases. On false the haplotype is left unchanged.
bool normalizeHapCigar(const Haplotype& refHaplotype, Haplotype& hap) {
  const int64_t refLength = static_cast<int64_t>(refHaplotype.len);
  const int64_t begin = int64_t(hap.loc.start) - int64_t(refHaplotype.loc.start);
  for (uint32_t e : hap.cigar) {
    const uint32_t op = cigarOp(e);
    if (!alignedOp(op) && op != kCigarIns && op != kCigarDel && op != kCigarSoftClip) return false;
  }
  // These checks keep the unchecked indexing below in range: the CIGAR must lie inside the
  // reference and consume exactly the haplotype's bases.
  if (begin < 0 || begin + cigarReferenceLength(hap.cigar) > refLength ||
      cigarQueryLength(hap.cigar) != static_cast<int64_t>(hap.len))
    return false;

  const char* r = refHaplotype.bases;
  const char* h = hap.bases;
  CigarArray out;
  // a indexes the reference and c the haplotype; both move on together over aligned bases, and one
  // alone over an indel or clip.
  int64_t a = begin, c = 0;
  int64_t a0 = -1, c0 = -1;  // the open difference region, -1 when none
  int64_t run = 0;           // pending matches
  int64_t newStart = hap.loc.start;
  // Does nothing while a region is open, so a mismatch followed directly by an insertion or
  // deletion stays one region with the first one's start.
  auto openRegion = [&]() {
    if (a0 < 0) {
      a0 = a;
      c0 = c;
    }
  };
  for (uint32_t e : hap.cigar) {
    const uint32_t op = cigarOp(e);
    const int64_t n = cigarLength(e);
    if (alignedOp(op)) {
      for (int64_t i = 0; i < n; ++i, ++a, ++c) {
        if (r[a] != h[c]) {
          if (a0 < 0) {
            appendCigarOp(out, static_cast<uint64_t>(run), kCigarMatch);
            run = 0;
            openRegion();
          }
          continue;
        }
        if (a0 < 0) {
          ++run;
          continue;
        }
        // A region that starts at the haplotype's first base has no match to its left and becomes
        // a leading clip. The start moves to the first matching base: a mismatch on base 0 alone
        // gives 1S and a start one further on.
        if (c0 == 0) {
          appendCigarOp(out, static_cast<uint64_t>(c), kCigarSoftClip);
          newStart = int64_t(refHaplotype.loc.start) + a;
        } else {
          // The region becomes a match over the shorter side, with the surplus as one indel. A
          // mismatch followed by a 2-base deletion has l = 3 and m = 1, giving 1M2D.
          const int64_t l = a - a0, m = c - c0;
          appendCigarOp(out, static_cast<uint64_t>(std::min(l, m)), kCigarMatch);
          if (m < l) appendCigarOp(out, static_cast<uint64_t>(l - m), kCigarDel);
          if (m > l) appendCigarOp(out, static_cast<uint64_t>(m - l), kCigarIns);
        }
        a0 = c0 = -1;
        // The equal base that closed the region is the first of the new run.
        run = 1;
      }
      appendCigarOp(out, static_cast<uint64_t>(run), kCigarMatch);
      run = 0;
    } else if (op == kCigarIns || op == kCigarSoftClip) {
      // A soft clip is treated like an insertion, so a clip in the middle is resolved into matches
      // and indels once equal bases follow.
      openRegion();
      c += n;
    } else {
      openRegion();
      a += n;
    }
  }
  // A region still open at the end has no match to its right, so its haplotype bases become a
  // trailing clip and any deleted reference bases in it are dropped.
  if (a0 >= 0) appendCigarOp(out, static_cast<uint64_t>(c - c0), kCigarSoftClip);
  hap.cigar = std::move(out);
  hap.loc.start = static_cast<int32_t>(newStart);
  // Measured on the new CIGAR, so this must follow the assignment above. Clips take no reference,
  // and the end falls right after the last reference base covered.
  hap.loc.end = static_cast<int32_t>(newStart + cigarReferenceLength(hap.cigar));
  return true;
}

// Each round with a winner marks that candidate done, whether it is added or dropped, so there are
// at most as many such rounds as candidates.
void computeCigarIterative(const std::vector<GRAPH::HaplotypeInfo>& candidates, AssemblyResultSet& result,
                           const GenomeLoc& loc, const Haplotype& refHaplotype, uint32_t debugFlags) {
  if (result.haplotypes().size() != 1)
    throw std::logic_error("computeCigarIterative: the result set must hold only the reference haplotype");
  const bool verbose = (debugFlags & 4) != 0;
  const Haplotype* setReference = result.haplotypes().front();
  const Haplotype* target = setReference;

  std::vector<IterativeCandidate> state(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) state[i].done = candidates[i].isRef;
  // These must live until the loop ends, because target and the candidates' bestTarget point at
  // them. Growing the vector moves the owning pointers, not the haplotypes.
  std::vector<std::unique_ptr<Haplotype>> made;  // the targets; the set keeps copies

  SMITHWATERMAN::SWPairwiseAlignment full(false, SMITHWATERMAN::ANCHOR_START);
  SMITHWATERMAN::SWPairwiseAlignment local(true, SMITHWATERMAN::LOCAL);
  CigarArray cigar, middle, built, composed;
  std::string bases;
  for (;;) {
    if (verbose) printTarget("Align to hap :", *target, *setReference);
    int64_t winner = -1;
    for (size_t i = 0; i < candidates.size(); ++i) {
      IterativeCandidate& s = state[i];
      const GRAPH::HaplotypeInfo& cand = candidates[i];
      if (s.done || cand.seq.empty() || target->len == 0) continue;
      const bool complete = cand.atRefStart && cand.atRefEnd;
      cigar.clear();
      SMITHWATERMAN::SWAlignmentResult r(&cigar);
      if (complete) {
        full.align(r, target->bases, static_cast<int32_t>(target->len), cand.seq.data(),
                   static_cast<int32_t>(cand.seq.size()), SMITHWATERMAN::kHaplotypeScores);
      } else {
        local.align(r, target->bases, static_cast<int32_t>(target->len), cand.seq.data(),
                    static_cast<int32_t>(cand.seq.size()), kLocalScores);
      }
      if (verbose)
        std::fprintf(stderr, "%s %lu %s align at %d, cigar %s, matching score (%d)\n",
                     complete ? "Hap" : "Dangling Hap", static_cast<unsigned long>(i), cand.seq.c_str(),
                     r.alignmentOffset, cigarToString(cigar).c_str(), r.score);
      // Failing against this target only keeps the candidate out of this round. It stays open,
      // keeps any earlier best and is tried again on the next target.
      if (r.alignmentOffset < 0 || r.score < 0) {
        if (verbose)
          std::fprintf(stderr, "Hap_%lu %s failed to aligned due to negtive start (%d) or bad matching score(%d)\n",
                       static_cast<unsigned long>(i), cand.seq.c_str(), r.alignmentOffset, r.score);
        continue;
      }
      const int64_t aligned = cigarReferenceLength(cigar);
      if (aligned < kMinAlignedReference) {
        if (verbose)
          std::fprintf(stderr, "Hap_%lu %s failed to align ue to cigar %s has too small aligned region %d\n",
                       static_cast<unsigned long>(i), cand.seq.c_str(), cigarToString(cigar).c_str(),
                       static_cast<int>(aligned));
        continue;
      }
      const int32_t score = complete ? r.score : r.score - kDanglingPenalty;
      // The strict comparison keeps the earlier target on equal scores, so a newer haplotype must
      // improve the alignment to replace it.
      if (s.bestTarget == nullptr || s.bestScore < score) {
        s.bestTarget = target;
        s.bestCigar = cigar;
        s.bestOffset = r.alignmentOffset;
        s.bestScore = score;
      }
      // Compares remembered bests, so the winner may belong to an older target than the one just
      // aligned. Equal scores go to the lower index.
      if (winner < 0 || state[static_cast<size_t>(winner)].bestScore < s.bestScore) winner = static_cast<int64_t>(i);
    }
    if (winner < 0) break;

    const size_t w = static_cast<size_t>(winner);
    IterativeCandidate& s = state[w];
    const GRAPH::HaplotypeInfo& cand = candidates[w];
    const std::string& text = cand.seq;
    const Haplotype& b = *s.bestTarget;
    const CigarArray& c = s.bestCigar;
    int64_t o = s.bestOffset;
    // Clipped ends stay soft clips, so the CIGAR always covers the whole
    // text; only a dangling candidate has its middle aligned again, end to
    // end over the stretch of the target it covers.
    const uint32_t lead = leadingClip(c), trail = trailingClip(c);
    const int64_t n = cigarReferenceLength(c);
    int32_t score = s.bestScore;
    middle.clear();
    if (cand.atRefStart && cand.atRefEnd) {
      appendInner(middle, c);
    } else {
      const int64_t inner = static_cast<int64_t>(text.size()) - lead - trail;
      // Rules out an empty middle or a stretch past the target's end before aligning. A lone 20S
      // on 20 bases gives inner = 0 and is refused here.
      bool ok = inner > 0 && n > 0 && o + n <= static_cast<int64_t>(b.len);
      SMITHWATERMAN::SWAlignmentResult r(&middle);
      if (ok) {
        full.align(r, b.bases + o, static_cast<int32_t>(n), text.data() + lead, static_cast<int32_t>(inner),
                   SMITHWATERMAN::kHaplotypeScores);
        ok = r.alignmentOffset == 0 && cigarReferenceLength(middle) == n;
      }
      if (!ok) {
        if (verbose)
          std::fprintf(stderr,
                       "DanglingHap %d %s failed to realign to hap %s:%d-%d %s expected range(%d,%d), got range "
                       "(%d,%d)\n",
                       static_cast<int>(w), text.c_str(), b.loc.contig, b.loc.start, b.loc.end,
                       cigarToString(b.cigar).c_str(), static_cast<int>(o), static_cast<int>(o + n),
                       static_cast<int>(o + r.alignmentOffset),
                       static_cast<int>(o + r.alignmentOffset + cigarReferenceLength(middle)));
        // Unlike a failed first alignment, this drops the candidate for good. The target stays the
        // same, and the next round chooses among the others.
        s.done = true;
        continue;
      }
      if (verbose)
        std::fprintf(stderr, "DanglingHap %d %s realign to hap %s:%d-%d %s at range (%d, %d) and got %s, sc_s=%d sc_e=%d\n",
                     static_cast<int>(w), text.c_str(), b.loc.contig, b.loc.start, b.loc.end,
                     cigarToString(b.cigar).c_str(), static_cast<int>(o), static_cast<int>(o + n),
                     cigarToString(middle).c_str(), static_cast<int>(lead), static_cast<int>(trail));
      // The end-to-end score replaces the penalised local one, so the penalty affects only the
      // order and not the score stored in the haplotype.
      score = r.score;
      // A clip the end-to-end aligner leaves inside the middle stays a clip
      // of bases; normalisation turns it into what the bases say.
    }

    bases.clear();
    built.clear();
    if (lead > 0) {
      appendCigarOp(built, lead, kCigarSoftClip);
    } else if (o > 0) {
      bases.append(b.bases, static_cast<size_t>(o));
      appendCigarOp(built, static_cast<uint64_t>(o), kCigarMatch);
      // With the target's bases in front, the built CIGAR starts at the target's first base.
      // Leaving o as it was would count the prefix twice in p and in the placement below.
      o = 0;
    }
    bases += text;
    for (uint32_t e : middle) appendCigarOp(built, cigarLength(e), cigarOp(e));
    if (trail > 0) {
      appendCigarOp(built, trail, kCigarSoftClip);
    } else {
      // p is the target position where the built CIGAR ends. For o = 20 and a middle of 50M it is
      // 70 either way: 0 + 70 with the 20M prefix, or 20 + 50 after a leading clip. A target of
      // 100 bases then supplies the last 30.
      const int64_t p = o + cigarReferenceLength(built);
      if (p < static_cast<int64_t>(b.len)) {
        bases.append(b.bases + p, static_cast<size_t>(int64_t(b.len) - p));
        appendCigarOp(built, static_cast<uint64_t>(int64_t(b.len) - p), kCigarMatch);
      }
    }

    GenomeLoc placed;
    placed.contig = loc.contig;
    if (&b == setReference) {
      placed.start = static_cast<int32_t>(loc.start + o);
      placed.end = static_cast<int32_t>(placed.start + cigarReferenceLength(built));
    } else {
      // An earlier haplotype as target means the CIGAR is in that haplotype's coordinates.
      // Composing it with the target's own CIGAR gives one against the reference, and q is the
      // shift from the target's start.
      const int32_t q = composeCigar(built, b.cigar, composed, static_cast<int32_t>(o));
      built.swap(composed);
      placed.start = b.loc.start + q;
      placed.end = static_cast<int32_t>(placed.start + cigarReferenceLength(built));
    }
    char* copy = new char[bases.size() + 1];
    bases.copy(copy, bases.size());
    // std::string::copy writes no terminator, so it is added by hand.
    copy[bases.size()] = '\0';
    auto h = std::make_unique<Haplotype>(copy, bases.size(), placed, false, score * 0.001);
    h->ownsBases = true;
    h->cigar = built;
    s.done = true;
    // Composition can leave matches over differing bases or clips inside, so the result is rebuilt
    // from the bases before it is added. If that fails, the current target stays in use.
    if (!normalizeHapCigar(refHaplotype, *h)) {
      if (verbose)
        std::fprintf(stderr, "Hap_%lu %s dropped: cigar %s does not fit the reference\n",
                     static_cast<unsigned long>(w), text.c_str(), cigarToString(h->cigar).c_str());
      continue;
    }
    result.add(h.get());
    // Taken before the move below, which empties h but leaves the haplotype at the same address.
    target = h.get();
    made.push_back(std::move(h));
    if (verbose) {
      std::fprintf(stderr, "Add haplotype %d : ", static_cast<int>(w));
      printHaplotypeEvents(stderr, *target, *setReference, true);
      std::fputc('\n', stderr);
    }
  }
}
