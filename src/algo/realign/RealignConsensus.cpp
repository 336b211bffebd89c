/*
 * Builds candidate sequences that carry one indel each, finds the one on which a target's reads
 * mismatch least by base quality, and rewrites the reads' alignments to fit it. Candidates come
 * from a known variant or from a read whose new CIGAR holds a single indel. The search, sequential
 * or split into tasks, lays reads without gaps along every candidate, stores the sum in its
 * mismatchSum and returns the winner with a window position per improved read. updateRead turns
 * such a position into a start and CIGAR, and reducesMismatchColumns then compares the alignments
 * before and after, column by column.
 */
#include "algo/realign/RealignConsensus.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <future>
#include <stdexcept>

#include "algo/realign/AlignedRead.h"
#include "base/coop.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

bool isNucleotide(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }
bool isMatch(int op) { return op == kCigarM || op == kCigarEq || op == kCigarX; }
uint32_t oplen(uint32_t w) { return bam_cigar_oplen(w); }
int opOf(uint32_t w) { return bam_cigar_op(w); }

// Best placement of one read on one consensus: its score and whether it
// aligns better there than at its own place (then pos is its window index).
struct Placement {
  int32_t contribution;
  bool listed;
  int32_t pos;
};

// The read's own start is tried first, then each offset that keeps the whole aligned part inside
// the sequence. With windowStart 100, a read starting at 130 with 50 aligned bases and a sequence
// of 101 bases, the offsets run from -30 to 21, which are window indexes 0 to 51.
Placement placeRead(const AlignedRead& r, const Consensus& c, int32_t windowStart) {
  const int32_t start = int32_t(r.read->start);
  int32_t best = mismatchQualSum(r, c.sequence, windowStart, 0, INT32_MAX);
  int32_t bestOffset = 0;
  if (best != 0) {
    const int32_t first = windowStart - start;
    const int32_t last = first + int32_t(c.sequence.size()) - r.alignedLength();
    for (int32_t i = first; i <= last; ++i) {
      if (i == 0) continue;
      // The best sum so far serves as the limit: a scan that stops early returns a value above it
      // and so fails the test below. The strict comparison leaves ties with the read's own start,
      // then with the leftmost offset.
      const int32_t s = mismatchQualSum(r, c.sequence, windowStart, i, best);
      if (s < best) {
        best = s;
        bestOffset = i;
        if (best == 0) break;
      }
    }
  }
  // To be listed, the read must do no worse than alignedScore and strictly better than rawScore. A
  // best of 40 is listed with scores 40 and 70, but not when rawScore is 40 too. A read that is
  // not listed still adds its rawScore, so the sums of different consensuses cover the same reads
  // and can be compared.
  if (r.alignedScore < best || best >= r.rawScore) return {r.rawScore, false, 0};
  return {best, true, bestOffset + start - windowStart};
}

bool isDuplicate(const AlignedRead& r) { return (r.read->flag & kBamFDup) != 0; }

// Joins neighbouring M runs only; = and X stay separate operations.
void pushMerged(std::vector<uint32_t>& out, uint32_t w) {
  if (opOf(w) == kCigarM && !out.empty() && opOf(out.back()) == kCigarM)
    out.back() = bam_cigar_gen(oplen(out.back()) + oplen(w), kCigarM);
  else
    out.push_back(w);
}

}  // namespace

std::string Consensus::describe() const {
  // Only the numbers pass through this buffer. The prefix with an 11-character int32 takes 23
  // bytes including the terminator; the sequence, which can be of any length, is appended as a
  // string.
  char buf[32];
  std::snprintf(buf, sizeof buf, "Consensus(%d:", position);
  std::string out = buf + sequence + ":";
  if (cigar.empty())
    out += "*";
  else
    appendCigarText(cigar.data(), cigar.size(), &out);
  std::snprintf(buf, sizeof buf, ":%d)", mismatchSum);
  return out + buf;
}

// The event must lie inside the window, since the last M is what remains after it. Deleting two
// bases with refLength 3, a one-base alt, b = 40 and a window of 100 gives 41M2D57M: the shared
// first base counts as matched. position stays 0 because this CIGAR starts at the window's first
// base.
Consensus createConsensus(const std::string& window, int32_t windowStart, int32_t eventStart, int32_t refLength,
                          const std::string& alt) {
  const int32_t n = int32_t(window.size()), k = int32_t(alt.size()), r = refLength, b = eventStart - windowStart;
  if (k == r) throw std::runtime_error("altLen == refLen in createConsensus");
  Consensus c;
  c.sequence = window.substr(0, size_t(b)) + alt + window.substr(size_t(std::min(n, b + r)));
  if (r < k) {
    c.cigar = {bam_cigar_gen(uint32_t(b + r), kCigarM), bam_cigar_gen(uint32_t(k - r), kCigarI),
               bam_cigar_gen(uint32_t(n - r - b), kCigarM)};
  } else {
    c.cigar = {bam_cigar_gen(uint32_t(b + k), kCigarM), bam_cigar_gen(uint32_t(r - k), kCigarD),
               bam_cigar_gen(uint32_t(n - r - b), kCigarM)};
  }
  return c;
}

// Here position is the read's start in the window and the CIGAR begins there, while the sequence
// still begins at window index 0. updateRead adds the two to find the indel.
bool consensusFromRead(const std::string& window, int32_t windowStart, const AlignedRead& r, Consensus* out) {
  // A negative newStart means that no new start was set.
  const int64_t s = r.newStart >= 0 ? r.newStart : int64_t(r.read->start);
  const int64_t n = int64_t(window.size());
  if (s < 0 || s < windowStart || s - windowStart > n) return false;
  Consensus c;
  c.position = int32_t(s - windowStart);
  c.sequence = window.substr(0, size_t(c.position));
  int64_t wi = c.position;
  // Starting behind the leading clip lets the loop ignore clip operations altogether.
  int32_t ri = r.lead;
  int indels = 0;
  const char* bases = r.read->bases();
  for (uint32_t w : r.newCigar) {
    const int op = opOf(w);
    const int32_t len = int32_t(oplen(w));
    if (isMatch(op) || op == kCigarN) {
      if (isMatch(op)) ri += len;
      if (wi + len > n) return false;
      // Matched stretches are copied from the window and not from the read, so the read's own
      // mismatches do not enter the consensus. An N operation also copies reference bases but uses
      // up no read bases.
      c.sequence.append(window, size_t(wi), size_t(len));
      wi += len;
      // =, X and N all become M here, because updateRead recognises only M beside the indel.
      c.cigar.push_back(bam_cigar_gen(uint32_t(len), kCigarM));
    } else if (op == kCigarI && len > 0) {
      if (ri + len > r.read->len) return false;
      for (int32_t j = 0; j < len; ++j)
        if (!isNucleotide(bases[ri + j])) return false;
      c.sequence.append(bases + ri, size_t(len));
      ri += len;
      ++indels;
      c.cigar.push_back(w);
    } else if (op == kCigarD) {
      wi += len;
      ++indels;
      c.cigar.push_back(w);
    }
  }
  // At least one reference base must follow the alignment. This also catches a final deletion that
  // runs past the window, for which the append below would throw.
  if (indels != 1 || wi >= n) return false;
  c.sequence.append(window, size_t(wi), std::string::npos);
  *out = std::move(c);
  return true;
}

int32_t mismatchQualSum(const AlignedRead& r, const std::string& sequence, int32_t windowStart, int32_t offset,
                        int32_t limit) {
  const char* bases = r.read->bases();
  const uint8_t* quals = r.read->quals();
  const int64_t n = int64_t(sequence.size());
  const int64_t p = int64_t(r.read->start) + offset - windowStart;
  int64_t sum = 0;
  int32_t beyond = 0, compared = 0;
  for (int32_t j = r.lead; j < r.read->len - r.trail; ++j) {
    const int64_t idx = p + (j - r.lead);
    // Bases ahead of the sequence count as beyond it, just like those behind its end.
    if (idx < 0 || idx >= n) {
      ++beyond;
      continue;
    }
    const char a = bases[j], b = sequence[size_t(idx)];
    // Anything but A, C, G or T on either side costs nothing.
    if (a != b && isNucleotide(a) && isNucleotide(b)) sum += quals[j];
    // The limit is tested at every fourth compared base, and the 99s for bases beyond the sequence
    // are not in the sum yet. With limit 30 and two mismatches of quality 20 at the start, the
    // scan returns 40 after the fourth base.
    if (++compared % 4 == 0 && sum > limit) return int32_t(std::min<int64_t>(sum, INT32_MAX));
  }
  return int32_t(std::min<int64_t>(sum + 99 * int64_t(beyond), INT32_MAX));
}

// Follows the read's original CIGAR and ignores any new one. Unlike mismatchQualSum it charges
// every unequal base, N included, while the indels themselves cost nothing.
int32_t alignedMismatchQualSum(const AlignedRead& r, const std::string& window, int32_t windowStart) {
  const char* bases = r.read->bases();
  const uint8_t* quals = r.read->quals();
  const int64_t n = int64_t(window.size());
  int64_t wi = int64_t(r.read->start) - windowStart;
  int32_t ri = 0, sum = 0;
  for (int i = 0; i < r.read->ncigar; ++i) {
    const uint32_t w = bam_cigar_word(r.read->cigar, i);
    const int op = opOf(w);
    const int32_t len = int32_t(oplen(w));
    if (isMatch(op)) {
      for (int32_t j = 0; j < len; ++j, ++wi, ++ri)
        if (wi >= 0 && wi < n && ri < r.read->len && bases[ri] != window[size_t(wi)]) sum += quals[ri];
    } else if (op == kCigarI || op == kCigarS) {
      ri += len;
    } else if (op == kCigarD || op == kCigarN) {
      wi += len;
    }
  }
  return sum;
}

BestConsensus findBestConsensus(int32_t windowStart, const std::vector<AlignedRead*>& reads,
                                std::vector<Consensus>& consensuses) {
  BestConsensus best;
  int32_t bestSum = 0;
  BestConsensus current;
  for (size_t ci = 0; ci < consensuses.size(); ++ci) {
    Consensus& c = consensuses[ci];
    c.mismatchSum = 0;
    current.reads.clear();
    current.positions.clear();
    bool abandoned = false;
    for (size_t ri = 0; ri < reads.size(); ++ri) {
      const Placement pl = placeRead(*reads[ri], c, windowStart);
      if (pl.listed) {
        current.reads.push_back(int(ri));
        current.positions.push_back(pl.pos);
      }
      // Duplicates are placed and listed so that they can move with the others, but they have no
      // say in which consensus wins.
      if (!isDuplicate(*reads[ri])) c.mismatchSum += pl.contribution;
      // Quality sums only add up, so a consensus already above the best cannot recover. Its
      // mismatchSum is then left partial.
      if (best.index >= 0 && bestSum < c.mismatchSum) {
        abandoned = true;
        break;
      }
    }
    // An equal sum does not replace the best, so the earliest consensus wins ties. The parallel
    // search has to keep the same rule.
    if (abandoned || (best.index >= 0 && c.mismatchSum >= bestSum)) continue;
    best.index = int(ci);
    // The swap hands over the lists without copying; current is cleared before the next consensus
    // fills it.
    best.reads.swap(current.reads);
    best.positions.swap(current.positions);
    bestSum = c.mismatchSum;
  }
  return best;
}

namespace {

// Each task writes only the consensuses and the position rows of its own range [first, end), so
// bestSum is the one value the tasks contend for.
void scoreConsensusChunk(int32_t windowStart, const std::vector<AlignedRead*>& reads,
                         std::vector<Consensus>& consensuses, std::vector<int32_t>& positions, int first, int end,
                         std::atomic<int32_t>& bestSum) {
  const size_t nReads = reads.size();
  for (int ci = first; ci < end; ++ci) {
    Consensus& c = consensuses[size_t(ci)];
    c.mismatchSum = 0;
    bool abandoned = false;
    for (size_t ri = 0; ri < nReads; ++ri) {
      const Placement pl = placeRead(*reads[ri], c, windowStart);
      if (pl.listed) positions[size_t(ci) * nReads + ri] = pl.pos;
      if (!isDuplicate(*reads[ri])) c.mismatchSum += pl.contribution;
      // Stopping only when strictly above the best lets tied consensuses finish with complete
      // rows, whichever task comes first. An abandoned one has a sum above the final minimum, so
      // its partial row is not picked.
      if (bestSum.load() < c.mismatchSum) {
        abandoned = true;
        break;
      }
    }
    if (abandoned) continue;
    int32_t seen = bestSum.load();
    // A failed exchange reloads seen, so the loop ends once this sum is stored or another task has
    // stored one at least as low.
    while (c.mismatchSum < seen && !bestSum.compare_exchange_weak(seen, c.mismatchSum)) {
    }
  }
}

}  // namespace

BestConsensus findBestConsensusParallel(thread_coop* pool, int32_t windowStart, const std::vector<AlignedRead*>& reads,
                                        std::vector<Consensus>& consensuses, int32_t chunkSize) {
  const size_t nReads = reads.size(), nCons = consensuses.size();
  BestConsensus best;
  if (nCons == 0) return best;
  // One row per consensus, one column per read. INT32_MIN marks a read that is not listed; 0 is a
  // real position, and a read starting ahead of the window can have a negative one.
  std::vector<int32_t> positions(nCons * nReads, INT32_MIN);
  std::atomic<int32_t> bestSum(INT32_MAX);
  // The chunk size divided by the reads, rounded up: 10000 pairs and 300 reads give 34 consensuses
  // per task.
  const size_t perTask =
      std::max<size_t>(1, nReads == 0 ? nCons : (size_t(std::max(chunkSize, 0)) + nReads - 1) / nReads);
  std::vector<std::future<void>> tasks;
  for (size_t first = 0; first < nCons; first += perTask) {
    const int f = int(first), e = int(std::min(nCons, first + perTask));
    auto body = [&, f, e] { scoreConsensusChunk(windowStart, reads, consensuses, positions, f, e, bestSum); };
    if (pool)
      tasks.push_back(pool->submit(body));
    else
      body();
  }
  // The tasks refer to local variables of this function, so all must be done before the results
  // are read or the function returns.
  if (pool) pool->waitAll(tasks.begin(), tasks.end());
  int32_t minSum = INT32_MAX;
  // Going up by index with a strict comparison picks the first lowest sum, as the sequential
  // search does.
  for (size_t ci = 0; ci < nCons; ++ci)
    if (best.index < 0 || consensuses[ci].mismatchSum < minSum) {
      best.index = int(ci);
      minSum = consensuses[ci].mismatchSum;
    }
  for (size_t ri = 0; ri < nReads; ++ri) {
    const int32_t p = positions[size_t(best.index) * nReads + ri];
    if (p == INT32_MIN) continue;
    best.reads.push_back(int(ri));
    best.positions.push_back(p);
  }
  return best;
}

// refIndex and readIndex are where the CIGAR's first operation starts in reference and bases. A
// CIGAR without exactly one indel comes back unchanged.
std::vector<uint32_t> leftAlignIndel(const std::vector<uint32_t>& cigar, const char* reference, int32_t refLength,
                                     const char* bases, int32_t refIndex, int32_t readIndex) {
  int indels = 0;
  for (uint32_t w : cigar) indels += opOf(w) == kCigarI || opOf(w) == kCigarD;
  if (cigar.empty() || indels != 1) return cigar;
  std::vector<uint32_t> out, pending;
  int64_t ri = refIndex, qi = readIndex;
  // Writes out the waiting operations and moves both indexes past them, so ri and qi point at the
  // start of the next waiting run.
  auto flush = [&] {
    for (uint32_t w : pending) {
      pushMerged(out, w);
      const int type = bam_cigar_type(opOf(w));
      if (type & 1) qi += oplen(w);
      if (type & 2) ri += oplen(w);
    }
    pending.clear();
  };
  for (uint32_t w : cigar) {
    const int op = opOf(w);
    if (op != kCigarI && op != kCigarD) {
      if (op == kCigarM && !pending.empty() && opOf(pending.back()) == kCigarM)
        pending.back() = bam_cigar_gen(oplen(pending.back()) + oplen(w), kCigarM);
      else
        pending.push_back(w);
      continue;
    }
    pending.push_back(w);
    const int64_t f = oplen(w);
    if (pending.size() == 2 && isMatch(opOf(pending[0])) && oplen(pending[0]) > 0) {
      const int64_t c = oplen(pending[0]);
      if (ri + c + f <= refLength) {
        int64_t t = 0;
        // A deletion can move left one base while the base before it equals the last deleted one.
        // For reference GCAAAT and 4M1D1M, t reaches 2 and the result is 2M1D3M.
        if (op == kCigarD) {
          while (t < c && reference[ri + c - 1 - t] == reference[ri + c + f - 1 - t]) ++t;
        } else {
          // An insertion also needs the read base before it to match the reference, so the shift
          // stops at a mismatch.
          while (t < c && bases[qi + c - 1 - t] == bases[qi + c + f - 1 - t] &&
                 bases[qi + c - 1 - t] == reference[ri + c - 1 - t])
            ++t;
        }
        if (t > 0) {
          pending.clear();
          // When the indel moves over the whole preceding run, no M is left and the CIGAR starts
          // with the indel itself.
          if (c - t > 0) pending.push_back(bam_cigar_gen(uint32_t(c - t), kCigarM));
          pending.push_back(w);
          pending.push_back(bam_cigar_gen(uint32_t(t), kCigarM));
        }
      }
    }
    flush();
  }
  flush();
  return out;
}

// Read and indel are compared in indexes of the consensus sequence: the read covers [p, m), the
// indel starts at D, and inserted bases fill [D, O). False means that the consensus does not start
// with an indel, or an M and an indel, of a kind handled here.
bool updateRead(const Consensus& c, int32_t windowStart, AlignedRead& r, int32_t p) {
  if (c.cigar.size() < 2) return false;
  const uint32_t e1 = c.cigar[0], e2 = c.cigar[1];
  uint32_t indel;
  int32_t d;
  // Left alignment can bring an insertion to the very front, with no M before it.
  if (opOf(e1) == kCigarI) {
    if (opOf(e2) != kCigarM) return false;
    indel = e1;
    d = 0;
  } else if (opOf(e1) == kCigarM) {
    if (opOf(e2) != kCigarI && opOf(e2) != kCigarD) return false;
    indel = e2;
    d = int32_t(oplen(e1));
  } else {
    return false;
  }
  const bool insertion = opOf(indel) == kCigarI;
  const int32_t e = int32_t(oplen(indel));
  const int32_t A = r.alignedLength();
  const int32_t D = d + c.position, O = D + e, m = p + A;
  std::vector<uint32_t> cig;
  bool stop = false;
  if (p < D) {
    r.newStart = windowStart + p;
    // The read ends before the indel and needs none. An empty new CIGAR makes
    // reducesMismatchColumns use the read's own.
    if (m <= D) {
      r.newCigar.clear();
      return true;
    }
    cig.push_back(bam_cigar_gen(uint32_t(D - p), kCigarM));
    if (insertion) {
      // The read ends within the inserted bases and takes only part of them. With D = 41, O = 44
      // and p = 30, 12 aligned bases give 11M1I and 20 give 11M3I6M.
      if (m < O) {
        cig.push_back(bam_cigar_gen(uint32_t(m - D), kCigarI));
        stop = true;
      } else {
        cig.push_back(indel);
      }
    } else {
      cig.push_back(indel);
    }
  } else {
    if (!insertion) {
      r.newCigar.clear();
      return true;
    }
    if (m < O) {
      cig.push_back(bam_cigar_gen(uint32_t(A), kCigarI));
      stop = true;
    } else if (p >= O) {
      r.newCigar.clear();
      return true;
    } else {
      // The read starts within the inserted bases. These have no place on the reference, so its
      // start is the base after the insertion point: p = 42 with D = 41 and O = 44 gives a leading
      // 2I and window index 41.
      r.newStart = windowStart + D;
      cig.push_back(bam_cigar_gen(uint32_t(O - p), kCigarI));
    }
  }
  if (!stop) {
    int64_t used = 0;
    for (uint32_t w : cig)
      if (opOf(w) != kCigarD) used += oplen(w);
    if (A - used > 0) cig.push_back(bam_cigar_gen(uint32_t(A - used), kCigarM));
  }
  r.setCigarWithClips(cig);
  return true;
}

bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, const std::string& window, int32_t windowStart,
                            bool debug) {
  const int64_t n = int64_t(window.size());
  std::vector<int64_t> misOrig(size_t(n), 0), totOrig(size_t(n), 0), misClean(size_t(n), 0), totClean(size_t(n), 0);
  for (const AlignedRead* r : reads) {
    int matches = 0;
    for (int i = 0; i < r->read->ncigar; ++i) matches += isMatch(opOf(bam_cigar_word(r->read->cigar, i)));
    // The original side is laid out below without gaps, which does not describe a read with
    // several matched blocks, so such reads are left out of both sides.
    if (matches > 1) continue;
    const char* bases = r->read->bases();
    const uint8_t* quals = r->read->quals();
    const int32_t A = r->alignedLength();
    int64_t wi = int64_t(r->read->start) - windowStart;
    for (int32_t k = 0; k < A && wi + k < n; ++k) {
      if (wi + k < 0) continue;
      const size_t w = size_t(wi + k);
      totOrig[w] += quals[r->lead + k];
      if (bases[r->lead + k] != window[w]) misOrig[w] += quals[r->lead + k];
    }
    std::vector<uint32_t> own;
    const std::vector<uint32_t>* cigar = &r->newCigar;
    // A read without a new CIGAR counts with its own, so that both sides rest on the same reads.
    if (cigar->empty()) {
      for (int i = 0; i < r->read->ncigar; ++i) own.push_back(bam_cigar_word(r->read->cigar, i));
      cigar = &own;
    }
    wi = int64_t(r->newStart >= 0 ? r->newStart : int32_t(r->read->start)) - windowStart;
    int64_t ri = r->lead;
    for (uint32_t w : *cigar) {
      const int op = opOf(w);
      const int64_t len = oplen(w);
      if (isMatch(op)) {
        for (int64_t j = 0; j < len; ++j, ++wi, ++ri) {
          if (wi < 0 || wi >= n || ri >= r->read->len) continue;
          totClean[size_t(wi)] += quals[ri];
          if (bases[ri] != window[size_t(wi)]) misClean[size_t(wi)] += quals[ri];
        }
      } else if (op == kCigarI) {
        ri += len;
      } else if (op == kCigarD) {
        wi += len;
      }
    }
  }
  int nOrg = 0, nCleaned = 0;
  for (int64_t i = 0; i < n; ++i) {
    const size_t w = size_t(i);
    if (misClean[w] == misOrig[w]) continue;
    // A column counts as mismatching when over 15% of its quality disagrees with the reference.
    if (double(misOrig[w]) > 0.15 * double(totOrig[w])) {
      ++nOrg;
      // Such a column still counts unless its mismatch rate falls to a quarter or less, tested by
      // multiplication to avoid dividing by an empty total. From 60 of 200, a drop to 30 of 200
      // still counts (6000 > 3000), one to 10 of 200 does not (2000).
      if (double(misClean[w]) * double(totOrig[w]) > 0.25 * double(misOrig[w]) * double(totClean[w])) ++nCleaned;
    } else if (double(misClean[w]) > 0.15 * double(totClean[w])) {
      ++nCleaned;
    }
  }
  // Equal counts are not a reduction. If no changed column mismatched before, the answer is true
  // whatever nCleaned is.
  const bool reduces = nOrg == 0 || nCleaned < nOrg;
  if (debug) std::fprintf(stderr, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", nOrg, nCleaned, reduces ? 't' : 'f');
  return reduces;
}
