/*
 * Turns the candidate sequences of one region into haplotypes with CIGARs and puts the accepted
 * ones into the result set. computeCigar first hands the complete candidates to a
 * CandidateAlignment, so their bases are already registered when the dangling ones are checked for
 * duplicates. Each dangling sequence is then placed locally, and either joins the same waiting
 * list with its reference flanks or gets its CIGAR built on the spot and enters the set directly.
 * One alignAll at the end aligns what waits, singly or as a sorted batch that reuses matrix rows
 * in the assembler's scratch.
 */
#include "algo/assembler/HaplotypeCandidates.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/HaplotypeAlignment.h"
#include "algo/assembler/SWPairwiseAlignment.h"
#include "base/Logger.h"

namespace {

// The bases are copied because the haplotype can outlive the string they come from, such as the
// completed text local to computeCigar's loop. The extra byte holds a terminating NUL that the
// length does not count.
std::unique_ptr<Haplotype> ownedHaplotype(const char* bases, size_t length, const GenomeLoc& loc, bool isRef,
                                          double score) {
  char* copy = new char[length + 1];
  std::memcpy(copy, bases, length);
  copy[length] = '\0';
  auto h = std::make_unique<Haplotype>(copy, length, loc, isRef, score);
  h->ownsBases = true;
  return h;
}

// Both length tests must hold, so a window under 30 bases accepts no aligned haplotype: with
// refLength 25 even a full 25M is refused.
bool acceptedCigar(bool aligned, const CigarArray& cigar, int64_t refLength) {
  if (!aligned || cigar.empty()) return false;
  for (uint32_t e : cigar)
    if (cigarOp(e) == kCigarRefSkip) return false;
  const int64_t covered = cigarReferenceLength(cigar);
  return covered >= 30 && covered == refLength;
}

size_t commonPrefix(const Haplotype& a, const Haplotype& b) {
  const size_t n = std::min(a.len, b.len);
  size_t i = 0;
  while (i < n && a.bases[i] == b.bases[i]) ++i;
  return i;
}

// limit must not exceed either length, or a.len - 1 - i would wrap round. The caller also uses it
// to keep the suffix clear of the shared prefix.
size_t commonSuffix(const Haplotype& a, const Haplotype& b, size_t limit) {
  size_t i = 0;
  while (i < limit && a.bases[a.len - 1 - i] == b.bases[b.len - 1 - i]) ++i;
  return i;
}

}  // namespace

bool CandidateAlignment::known(const char* bases, size_t length) const {
  const Haplotype probe(bases, length, GenomeLoc(), false);
  return result_.contains(probe) || seen_.count(std::string(bases, length)) != 0;
}

void CandidateAlignment::addComplete(const GRAPH::HaplotypeInfo& candidate) {
  if (known(candidate.seq.data(), candidate.seq.size())) return;
  // Recorded before any alignment, so a repeat is dropped even when the first copy is later
  // rejected.
  seen_.insert(candidate.seq);
  std::unique_ptr<Haplotype> h =
      ownedHaplotype(candidate.seq.data(), candidate.seq.size(), reference_.loc, candidate.isRef, candidate.score);
  if (candidate.isRef) {
    h->cigar.assign(1, makeCigarElement(static_cast<uint32_t>(reference_.len), kCigarMatch));
    result_.add(h.get());
    return;
  }
  waiting_.push_back(std::move(h));
}

void CandidateAlignment::addForAlignment(std::unique_ptr<Haplotype> haplotype) { waiting_.push_back(std::move(haplotype)); }

void CandidateAlignment::alignAll(AssemblerBase& assembler, int kmerSize, bool logAdded) {
  const int32_t refLength = static_cast<int32_t>(reference_.len);
  // Single and batch alignment share this test and so accept by the same rule. Only the batch uses
  // the return value, to decide whether the next haplotype may reuse rows.
  auto judge = [&](bool aligned, Haplotype& h) {
    if (!acceptedCigar(aligned, h.cigar, refLength)) return false;
    result_.add(&h);
    if (logAdded)
      assemblerLogger().logf(kLogInfo, "Adding haplotype %s from graph with kmer %d", cigarToString(h.cigar).c_str(),
                             kmerSize);
    return true;
  };
  // A negative threshold counts as zero. An empty list therefore takes this branch, and the batch
  // below has at least one haplotype.
  if (waiting_.size() <= static_cast<size_t>(std::max(assembler.batchAlignThreshold, 0))) {
    for (auto& h : waiting_)
      judge(alignHapToRef(reference_.bases, refLength, h->bases, static_cast<int32_t>(h->len), h->cigar), *h);
    waiting_.clear();
    return;
  }
  size_t longest = 0;
  // The scratch is cut once for the longest haplotype, and that same length is passed with each
  // alignment so the whole batch shares one layout.
  for (const auto& h : waiting_) longest = std::max<size_t>(longest, h->len);
  SMITHWATERMAN::AlignmentScratchArrays arrays;
  prepareAlignmentScratch(assembler.alignmentScratchCapacity, assembler.alignmentScratch, refLength,
                          static_cast<int32_t>(longest), arrays);
  // Byte order, a prefix before the longer candidates it starts.
  std::stable_sort(waiting_.begin(), waiting_.end(), [](const auto& a, const auto& b) {
    const int c = std::memcmp(a->bases, b->bases, std::min(a->len, b->len));
    return c != 0 ? c < 0 : a->len < b->len;
  });
  // The first haplotype has no predecessor, so it starts at row 0 with nothing to reuse.
  int32_t firstRow = 0;
  int32_t prevSuffixRows = 1;
  for (size_t i = 0; i < waiting_.size(); ++i) {
    Haplotype& h = *waiting_[i];
    const int32_t L = static_cast<int32_t>(h.len);
    int32_t rowsEnd = L + 20, suffixRows = 0, nextFirstRow = 0, nextSuffixRows = 0;
    if (i + 1 < waiting_.size()) {
      const Haplotype& next = *waiting_[i + 1];
      const int64_t prefix = static_cast<int64_t>(commonPrefix(h, next));
      // Keeps the shared suffix from overlapping the shared prefix. With lengths 100 and 103 and a
      // prefix of 40 the limit is 100 - 1 - 50 = 49, which leaves at least 11 bases of the shorter
      // haplotype between the two. A negative result becomes 0, meaning no suffix is shared.
      const int64_t limit = std::max<int64_t>(static_cast<int64_t>(std::min(h.len, next.len)) - 1 - (prefix + 10), 0);
      const int64_t suffix = static_cast<int64_t>(commonSuffix(h, next, static_cast<size_t>(limit)));
      // Rows count the padding, so each shared end gains ten N. rowsEnd and suffixRows add up to
      // the padded length: for L = 100 and a suffix of 49 they are 61 and 59, together 120. The
      // next haplotype then starts at prefix + 10.
      rowsEnd = static_cast<int32_t>(L + 10 - suffix);
      suffixRows = static_cast<int32_t>(suffix + 10);
      nextFirstRow = static_cast<int32_t>(prefix + 10);
      nextSuffixRows = static_cast<int32_t>(suffix + 10);
    }
    const bool aligned = alignHapToRefWithScratch(reference_.bases, refLength, h.bases, L, firstRow, rowsEnd,
                                                  prevSuffixRows, suffixRows, static_cast<int32_t>(longest), h.cigar,
                                                  arrays);
    if (judge(aligned, h)) {
      firstRow = nextFirstRow;
      prevSuffixRows = nextSuffixRows;
    } else {
      // Rows are reused only after an accepted alignment; after a rejected one the next haplotype
      // starts again like the first of the batch.
      firstRow = 0;
      prevSuffixRows = 1;
    }
  }
  waiting_.clear();
}

namespace {

const SMITHWATERMAN::SWParameters kLocalScores = {1, -4, -6, -1};
// Under kLocalScores a mismatch outweighs the three matches after it: a
// branch that stops at most three bases past a difference from the
// reference must align with the difference and those bases clipped. A
// longer clip holds more than one such difference or new sequence (or the
// tie of one mismatch and four matches, settled for the reference).
constexpr uint32_t kHiddenDifferenceClip = 4;

// A CIGAR made of one S element counts as both the leading and the trailing clip, so the two
// lengths can add up to more than the text. Callers must test the sum before subtracting it.
uint32_t leadingClip(const CigarArray& c) {
  return !c.empty() && cigarOp(c.front()) == kCigarSoftClip ? cigarLength(c.front()) : 0;
}
uint32_t trailingClip(const CigarArray& c) {
  return !c.empty() && cigarOp(c.back()) == kCigarSoftClip ? cigarLength(c.back()) : 0;
}

}  // namespace

void computeCigar(const std::vector<GRAPH::HaplotypeInfo>& candidates, AssemblyResultSet& result,
                  const Haplotype& reference, AssemblerBase& assembler, int kmerSize, bool realignDanglingHaps) {
  const bool verbose = (assembler.debugFlags & 4) != 0;
  const int32_t refLength = static_cast<int32_t>(reference.len);
  const char* ref = reference.bases;
  CandidateAlignment alignment(reference, result);
  std::vector<const GRAPH::HaplotypeInfo*> dangling;
  for (const GRAPH::HaplotypeInfo& c : candidates) {
    if (c.atRefStart && c.atRefEnd) {
      alignment.addComplete(c);
    } else {
      dangling.push_back(&c);
    }
  }

  SMITHWATERMAN::SWPairwiseAlignment local(true, SMITHWATERMAN::LOCAL);
  SMITHWATERMAN::SWPairwiseAlignment full(false, SMITHWATERMAN::ANCHOR_START);
  CigarArray cigar;
  CigarArray middle;
  for (const GRAPH::HaplotypeInfo* c : dangling) {
    const std::string& text = c->seq;
    if (text.empty() || refLength <= 0) continue;
    cigar.clear();
    SMITHWATERMAN::SWAlignmentResult r(&cigar);
    local.align(r, ref, refLength, text.data(), static_cast<int32_t>(text.size()), kLocalScores);
    const int32_t s = r.alignmentOffset;
    if (verbose)
      std::fprintf(stderr, "DanglingHap %s align to ref at %d, cigar %s, matching score (%d)\n", text.c_str(), s,
                   cigarToString(cigar).c_str(), r.score);
    if (s < 0) {
      if (verbose) std::fprintf(stderr, "DanglingHap %s failed to aligned to ref has negtive start (%d)\n", text.c_str(), s);
      continue;
    }
    // s and t bound the half-open stretch of the reference that the aligned bases cover, counted
    // from the window's first base. Clips consume no reference and lie outside it.
    const int64_t t = s + cigarReferenceLength(cigar);
    if (!(t <= refLength)) {
      std::fprintf(stderr, "LocalAssembler.cpp:computeCigar: Assertion `stop <= reflen' failed.\n");
      std::abort();
    }
    // A clip counts as inner unless it hangs off the window's edge, where there is no reference
    // left to align to. A leading clip with s = 12 is inner; the same clip with s = 0 is not.
    bool innerClip = false;
    for (size_t i = 0; i < cigar.size(); ++i) {
      if (cigarOp(cigar[i]) != kCigarSoftClip) continue;
      const bool clipAtStart = i == 0 && s == 0;
      const bool clipAtEnd = i + 1 == cigar.size() && t == refLength;
      if (!clipAtStart && !clipAtEnd) innerClip = true;
    }
    const uint32_t b = leadingClip(cigar);
    const uint32_t e = trailingClip(cigar);
    if (!innerClip || !realignDanglingHaps) {
      // Catches the lone S element counted twice: 20S on a 20-base text gives 40 > 20. Without
      // this the unsigned length in the append below would wrap.
      if (b + e > text.size()) continue;
      // A branch whose continuation was pruned (too few reads span on past
      // the difference) can end a base or a few after a SNP; completed
      // without its clipped bases it would be the reference, and the SNP
      // lost. A short clip at the branch's open end stands in place of the
      // reference bases it faces; the haplotype's own alignment below then
      // says what it holds.
      const uint32_t headKept = !c->atRefStart && b <= kHiddenDifferenceClip && b <= uint32_t(s) ? b : 0;
      // A kept clip replaces as many reference bases as it has, so the reference must still have
      // that many beyond the stretch; the head has the same rule against s.
      const uint32_t tailKept =
          !c->atRefEnd && e <= kHiddenDifferenceClip && t + int64_t(e) <= refLength ? e : 0;
      const uint32_t from = b - headKept, cut = e - tailKept;
      // With refLength 100, s = 20, t = 70 and 3S50M on an open start, headKept is 3: 17 reference
      // bases, all 53 of the text and 30 more reference bases make 100. A clip of 6 would be cut
      // instead, and the reference flank would run the full 20 bases.
      std::string completed(ref, static_cast<size_t>(s) - headKept);
      completed.append(text, from, text.size() - from - cut);
      completed.append(ref + t + tailKept, static_cast<size_t>(refLength - t - tailKept));
      if (alignment.known(completed.data(), completed.size())) continue;
      alignment.addForAlignment(ownedHaplotype(completed.data(), completed.size(), reference.loc, false, c->score));
      continue;
    }
    // Re-align the unclipped middle to its stretch of the reference.
    if (b + e >= text.size() || t <= s) continue;
    middle.clear();
    SMITHWATERMAN::SWAlignmentResult m(&middle);
    full.align(m, ref + s, static_cast<int32_t>(t - s), text.data() + b, static_cast<int32_t>(text.size() - b - e),
               SMITHWATERMAN::kHaplotypeScores);
    const int64_t covered = cigarReferenceLength(middle);
    // The new alignment must cover the stretch from its first base to its last. Otherwise the
    // flanks and the location computed from s and t below would not fit the middle.
    if (m.alignmentOffset != 0 || covered != t - s) {
      if (verbose)
        std::fprintf(stderr, "DanglingHap %s failed to re-align to ref expected range(%d,%d), got range (%d,%d)\n",
                     text.c_str(), s, static_cast<int>(t), s + m.alignmentOffset,
                     static_cast<int>(s + m.alignmentOffset + covered));
      continue;
    }
    if (verbose)
      std::fprintf(stderr, "DanglingHap %s realign to ref at range (%d, %d) and got %s\n", text.c_str(), s,
                   static_cast<int>(t), cigarToString(middle).c_str());
    // A side without a clip is filled up with reference; a clipped side ends with the text itself.
    // For refLength 100, s = 20, t = 70 and 6S50M, the bases are the 56 of the text plus 30 of
    // reference, and the CIGAR is 6S, the middle, then 30M.
    std::string bases = b > 0 ? std::string() : std::string(ref, static_cast<size_t>(s));
    bases += text;
    if (e == 0) bases.append(ref + t, static_cast<size_t>(refLength - t));
    CigarArray joined;
    if (b > 0) {
      appendCigarOp(joined, b, kCigarSoftClip);
    } else if (s > 0) {
      appendCigarOp(joined, static_cast<uint64_t>(s), kCigarMatch);
    }
    for (uint32_t el : middle) appendCigarOp(joined, cigarLength(el), cigarOp(el));
    if (e > 0) {
      appendCigarOp(joined, e, kCigarSoftClip);
    } else if (t < refLength) {
      appendCigarOp(joined, static_cast<uint64_t>(refLength - t), kCigarMatch);
    }
    GenomeLoc loc = reference.loc;
    // Soft-clipped bases take no reference position, so the location shrinks to the aligned
    // stretch on each clipped side.
    if (b > 0) loc.start = reference.loc.start + s;
    if (e > 0) loc.end = reference.loc.start + static_cast<int32_t>(t);
    if (alignment.known(bases.data(), bases.size())) continue;
    std::unique_ptr<Haplotype> h = ownedHaplotype(bases.data(), bases.size(), loc, false, c->score);
    h->cigar = std::move(joined);
    // Added at once with its finished CIGAR, bypassing alignAll. known() looks in this same set,
    // so a later branch with equal bases is dropped.
    result.add(h.get());
  }
  // Runs last so that complete and completed dangling haplotypes count together towards the batch
  // threshold and are sorted as one batch.
  alignment.alignAll(assembler, kmerSize, verbose);
}
