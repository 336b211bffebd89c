/*
 * Turns the reads of a called region into evidence for each candidate site. Clips carry the reads,
 * and a status vector parallel to them collects one bit per rule passed. buildSiteAlleles groups
 * haplotypes under alleles, siteReadLikelihoods uses those groups to reduce the clip-by-haplotype
 * matrix to one value per allele, and downsampling and mate overlap then work on that smaller
 * table. siteReadLikelihoods clears the status down to its two region bits, so it has to run
 * before the steps that set per-site bits.
 */
#include "algo/tn/SiteReads.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/SWPairwiseAlignment.h"
#include "algo/genotype/Invariant.h"
#include "algo/tn/ClipStatus.h"
#include "base/NumericUtils.h"
#include "base/Profile.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"

namespace {

// Bits of the SAM FLAG field; the mate bits mean something only when kPaired is set.
constexpr uint16_t kPaired = 0x1;
constexpr uint16_t kUnmapped = 0x4;
constexpr uint16_t kMateUnmapped = 0x8;
constexpr uint16_t kReverse = 0x10;
constexpr uint16_t kMateReverse = 0x20;

// Wrapping signed 32-bit arithmetic of the read selection.
int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

}  // namespace

namespace tn {

void evidenceWindow(const Read& read, uint32_t& begin, uint32_t& end) {
  begin = read.start;
  end = read.end;
  const int32_t isize = read.isize;
  // An insert size of 0 means none is known. The bound is on the signed value, so negative sizes
  // go on to the tests below.
  if (isize == 0 || isize > 100) return;
  if (!(read.flag & kPaired) || (read.flag & kUnmapped) || (read.flag & kMateUnmapped)) return;
  const bool reverse = (read.flag & kReverse) != 0, mateReverse = (read.flag & kMateReverse) != 0;
  if (reverse == mateReverse) return;
  if (reverse) {
    // The fragment of a reverse read begins at its mate's start, so bases left of that are
    // adapter. begin only moves right, and the first test leaves at least two bases in the window.
    if (int64_t(read.mateStart) + 1 < int64_t(read.end) && read.mateStart > begin) begin = read.mateStart;
  } else if (int64_t(read.mateStart) + isize >= int64_t(read.start)) {
    // The fragment of a forward read ends |isize| bases after its start: with start 100, end 250
    // and isize 80, end becomes 180.
    const uint32_t e = read.start + static_cast<uint32_t>(std::abs(isize));
    if (e < end) end = e;
  }
}

bool wellModeled(const double* row, int haplotypes, int len, double maxErrorPerRead) {
  // For 120 bases ceil(2.4) gives 3 errors; with maxErrorPerRead 2 the smaller value holds and
  // some cell must reach -8. NaN cells fail the comparison, so a row of NaN is not well modelled.
  const double errors = std::min(std::ceil(0.02 * len), maxErrorPerRead);
  const double threshold = -4.0 * errors;
  for (int h = 0; h < haplotypes; ++h)
    if (row[h] >= threshold) return true;
  return false;
}

// The clip keeps only a raw pointer to the new read, so the caller must hold the returned object
// for as long as the clip is used. Each null return comes before the clip is handed on for change,
// which leaves it with its old alignment.
std::unique_ptr<RealignedRead> realignClip(ReadClip& clip, const double* row,
                                           const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                           const Haplotype& refHaplotype, RealignRules rules) {
  const size_t n = haplotypes.size();
  if (n == 0 || std::isnan(row[0])) return nullptr;
  size_t best = 0;
  // The margin keeps rounding noise from moving a read: of -3.00000 and -2.99995 the earlier
  // haplotype stays best.
  for (size_t h = 1; h < n; ++h)
    if (row[h] > row[best] + 1e-4) best = h;
  if (rules.skipImpossible && row[best] == -std::numeric_limits<double>::infinity()) return nullptr;
  const Haplotype& hap = *haplotypes[best];
  // Only the bases inside the clip are aligned; the offsets soff and eoff count from the start of
  // the whole read.
  const char* bases = clip.read->bases() + clip.soff;
  const int32_t len = clip.eoff - clip.soff;
  if (len <= 0) return nullptr;
  SMITHWATERMAN::SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP);
  CigarArray swCigar, composed, cigar;
  SMITHWATERMAN::SWAlignmentResult result;
  result.cigar = &swCigar;
  aligner.align(result, hap.bases, static_cast<int32_t>(hap.len), bases, len, SMITHWATERMAN::kHaplotypeScores);
  if (result.alignmentOffset < 0) return nullptr;
  // The offset returned is relative to the haplotype's start on the reference, so 25 on a
  // haplotype at 1000 places the read at 1025.
  const int32_t relative = composeCigar(swCigar, hap.cigar, composed, result.alignmentOffset);
  const int64_t start = int64_t(hap.loc.start) + relative;
  int indels = 0;
  for (uint32_t e : composed)
    if (cigarOp(e) == kCigarIns || cigarOp(e) == kCigarDel) ++indels;
  // Left alignment works in coordinates of the reference haplotype, hence the start made relative
  // to it. Without an indel there is nothing to shift, and several indels are moved only when the
  // rules ask for it.
  if (indels == 1 || (rules.leftAlignAlways && indels > 1))
    leftAlignCigarSequentially(composed, refHaplotype.bases, static_cast<int32_t>(refHaplotype.len), bases, len,
                               static_cast<int32_t>(start - refHaplotype.loc.start), 0, cigar, true);
  else
    cigar = composed;
  // A deletion consumes no read bases, so dropping it does not change the query length tested
  // next.
  if (!cigar.empty() && cigarOp(cigar.front()) == kCigarDel) cigar.erase(cigar.begin());
  // A CIGAR that does not cover the clip's bases would write a broken
  // record: such a read keeps the alignment it came with.
  if (cigarQueryLength(swCigar) != len || cigarQueryLength(composed) != len || cigarQueryLength(cigar) != len)
    return nullptr;
  std::unique_ptr<RealignedRead> read(
      new RealignedRead(clip, static_cast<uint32_t>(start), cigar, static_cast<int32_t>(best), false));
  clip.read = read.get();
  return read;
}

// Takes the counts by value because it sorts them. For {6,3,1} of 10 the score is min(4, 4) = 4,
// for {5,5} it is min(5, 0) = 0. Missing alleles count as 0, so a single allele holding all reads
// also scores 0.
int scoreAlleleCounts(std::vector<int> counts, int total) {
  std::sort(counts.begin(), counts.end());
  const size_t n = counts.size();
  const int c1 = n >= 1 ? counts[n - 1] : 0;
  const int c2 = n >= 2 ? counts[n - 2] : 0;
  return std::min(total - c1, total - 2 * c2);
}

// Works in three passes: count the reads by best allele, search for the counts to keep, then walk
// the reads again and drop the surplus of each allele. With counts {16,4} and fraction 0.2, 4
// reads are to go; taking them all from the second allele gives {16,0} with score 0, so toRemove
// becomes {0,4}.
void contaminationDownsample(const std::vector<double>& likelihoods, size_t nAllele,
                             const std::vector<char>& onSide, int mask, double fraction, int mode,
                             const std::vector<int>& alleleOrder, int passBit, std::vector<int>& status,
                             DownsampleTrace* trace, double tieTolerance) {
  const size_t nRead = status.size();
  checkInvariant(likelihoods.size() == nRead * nAllele, "SiteReads.cpp", __func__,
                 "(int)readLikelihoods.size() == nRead * nAllele");
  auto eligible = [&](size_t r) { return (status[r] & mask) == mask && onSide[r]; };
  std::vector<int> best(nRead, -1), counts(nAllele, 0);
  int valid = 0;
  for (size_t r = 0; r < nRead; ++r) {
    if (!eligible(r)) continue;
    const double* row = likelihoods.data() + r * nAllele;
    size_t b = 0;
    // s is the runner-up, -1 while there is none. A new best pushes the old one down to second
    // place. With a single allele s stays -1 and the read is not counted.
    long s = -1;
    for (size_t a = 1; a < nAllele; ++a) {
      if (row[a] > row[b] + tieTolerance) {
        s = static_cast<long>(b);
        b = a;
      } else if (s < 0 || row[a] > row[s] + tieTolerance) {
        s = static_cast<long>(a);
      }
    }
    // Two -infinity cells, or a NaN in either place, give a NaN difference, which fails this test.
    // Such a read keeps best -1 and is retained later if eligible.
    if (s >= 0 && row[b] - row[s] > 0.2) {
      best[r] = static_cast<int>(b);
      ++counts[b];
      ++valid;
    }
  }
  // Truncates, so 9 valid reads at a fraction of 0.1 remove nothing.
  const int remove = static_cast<int>(valid * fraction);
  std::vector<int> target = counts;
  if (remove > 0) {
    int score = scoreAlleleCounts(counts, valid);
    std::vector<int> candidate;
    // A candidate replaces the target only with a strictly lower score, so the first one tried
    // wins a tie and alleleOrder affects the result. Its entries index the counts and must lie
    // below nAllele.
    for (int a : alleleOrder) {
      for (int b : alleleOrder) {
        candidate = counts;
        int removed = 0;
        // Takes at most what the allele still has and records the real number, since the score
        // needs the total that remains.
        auto lower = [&](int k, int by) {
          const int d = std::min(candidate[k], by);
          candidate[k] -= d;
          removed += d;
        };
        if (a == b) {
          lower(a, remove);
        } else {
          // Integer halves: with 5 reads to remove a pair gives up at most 2 + 2.
          lower(a, remove / 2);
          lower(b, remove / 2);
        }
        const int s = scoreAlleleCounts(candidate, valid - removed);
        if (s < score) {
          score = s;
          target = candidate;
        }
      }
    }
  }
  std::vector<int> toRemove(nAllele);
  // Not negative, because a candidate only ever lowers counts.
  for (size_t a = 0; a < nAllele; ++a) toRemove[a] = counts[a] - target[a];
  if (trace) {
    trace->best = best;
    trace->counts = counts;
    trace->target = target;
    trace->valid = valid;
    // This is the number asked for; the sum of counts minus target can be smaller when an allele
    // runs short or the halves round down.
    trace->toRemove = remove;
  }
  if (mode != 0) {
    std::vector<int32_t> remaining(counts.begin(), counts.end()), state(nAllele);
    // Seeds one sequence per allele from its own counts, so equal input in equal read order drops
    // the same reads. The wrapping to 32 bits is part of the sequence.
    for (size_t a = 0; a < nAllele; ++a) state[a] = wrap(int64_t(counts[a]) * 32719 + toRemove[a]);
    for (size_t r = 0; r < nRead; ++r) {
      if (!eligible(r)) continue;
      const int a = best[r];
      bool keep = true;
      if (a >= 0) {
        if (toRemove[a] < 1) {
          --remaining[a];
        } else {
          // Draws a value below the reads left of this allele and drops the read when it is under
          // the number still to remove. Once the two numbers are equal every draw drops, so
          // exactly toRemove reads go. With 2 reads and 1 to remove, the seed 65439 draws 1 and
          // keeps the first; the next draw is 0 and drops the second. remaining is at least 1 here
          // because it still includes this read.
          const int32_t x = wrap(wrap(int64_t(state[a]) * 32719) + int64_t(32722));
          state[a] = (x % 32749) % remaining[a];
          if (state[a] < toRemove[a]) {
            keep = false;
            --toRemove[a];
          }
          --remaining[a];
        }
      }
      if (keep) status[r] |= passBit;
    }
  } else {
    for (size_t r = 0; r < nRead; ++r) {
      if (!eligible(r)) continue;
      const int a = best[r];
      // Drops the leading reads of each allele until its quota is used up.
      if (a >= 0 && toRemove[a] > 0) {
        --toRemove[a];
        continue;
      }
      status[r] |= passBit;
    }
  }
}

void printClipLine(FILE* out, size_t i, const ReadClip& clip, bool withSide, bool tumor) {
  // The length is the clip's, while the CIGAR belongs to the read the clip points at, which after
  // realignClip is the realigned one.
  std::fprintf(out, "R%d %s\t%u\t%d\t%s", static_cast<int>(i), clip.read->name, clip.sloc + 1, clip.eoff - clip.soff,
               cigarToString(clip.read).c_str());
  if (withSide) std::fprintf(out, "\t%c", tumor ? 'T' : 'N');
  std::fputc('\n', out);
}

// The two sides are counted and reduced independently, each with its own fraction, over one shared
// status vector. The pass bit is set but not cleared here, so it must be clear on entry for a
// dropped read to be recognised.
void downsampleSite(const std::vector<double>& likelihoods, const std::vector<std::pair<std::string, int>>& names,
                    const std::vector<ReadClip>& clips, const std::vector<char>& isTumor,
                    const SiteDownsampling& how, std::vector<int>& status) {
  const size_t nAllele = names.size();
  std::vector<int> order;
  // Candidates are tried in the order of the name list, which therefore settles ties between equal
  // scores.
  for (const auto& name : names) order.push_back(name.second);
  std::vector<char> isNormal(isTumor.size());
  for (size_t z = 0; z < isNormal.size(); ++z) isNormal[z] = !isTumor[z];
  const struct {
    const std::vector<char>* side;
    double fraction;
    const std::string* name;
  } sides[] = {{&isNormal, how.normalFraction, &how.normalName}, {&isTumor, how.tumorFraction, &how.tumorName}};
  FILE* out = how.trace;
  for (const auto& s : sides) {
    // Written as a negation so that a NaN fraction also keeps every eligible read.
    if (!(s.fraction > 0)) {
      for (size_t z = 0; z < status.size(); ++z)
        if ((*s.side)[z] && (status[z] & how.mask) == how.mask) status[z] |= how.passBit;
      continue;
    }
    DownsampleTrace trace;
    contaminationDownsample(likelihoods, nAllele, *s.side, how.mask, s.fraction, how.mode, order, how.passBit, status,
                            out ? &trace : nullptr, how.tieTolerance);
    if (!out) continue;
    std::fprintf(out, "contaminationDownsampling for sample %s with frac %f nAllele=%d\n", s.name->c_str(), s.fraction,
                 static_cast<int>(nAllele));
    for (const auto& name : names) {
      std::fprintf(out, "reads for allele %s%s", name.first.c_str(), name.second == 0 ? "*\n" : "\n");
      for (size_t z = 0; z < trace.best.size(); ++z)
        if (trace.best[z] == name.second) printClipLine(out, z, clips[z], false);
    }
    std::fprintf(out, "totalValidRead %d numReadsToRemove %d\n", trace.valid, trace.toRemove);
    if (how.listOrderTable && trace.toRemove <= 0) continue;
    std::fputs("Allele:", out);
    for (const auto& name : names) std::fprintf(out, "\t%s%s", name.first.c_str(), name.second ? "" : "*");
    std::fputs("\ncounts:", out);
    // The name list is sorted by text, so its k-th entry need not be allele k: for indices 0, 2, 1
    // the list order prints counts[0], counts[2], counts[1].
    for (size_t k = 0; k < nAllele; ++k)
      std::fprintf(out, "\t%d", trace.counts[how.listOrderTable ? names[k].second : static_cast<int>(k)]);
    std::fputs("\ntarget:", out);
    for (size_t k = 0; k < nAllele; ++k)
      std::fprintf(out, "\t%d", trace.target[how.listOrderTable ? names[k].second : static_cast<int>(k)]);
    std::fputc('\n', out);
  }
  if (!out) return;
  std::fputs("read filtered by contamination downsample\n", out);
  for (size_t z = 0; z < status.size(); ++z)
    if ((status[z] & how.mask) == how.mask && !(status[z] & how.passBit))
      printClipLine(out, z, clips[z], true, isTumor[z]);
}

void removeOverlappingMates(uint32_t pos, const std::vector<ReadClip>& clips, const std::vector<double>& likelihoods,
                            size_t nAllele, int downsampleBit, int overlapBit, std::vector<int>& mates,
                            std::vector<int>& status, MateOverlapRules rules) {
  const size_t n = clips.size();
  // Keeps only the links that point to an earlier clip, so each pair is settled once, when its
  // later clip is reached. For the pair 2 and 5, mates[2] becomes -1 and mates[5] stays 2.
  for (size_t i = 0; i < n; ++i)
    if (mates[i] >= static_cast<int>(i)) mates[i] = -1;
  auto bestOf = [&](size_t r) {
    const double* row = likelihoods.data() + r * nAllele;
    size_t b = 0;
    for (size_t a = 1; a < nAllele; ++a)
      if (row[a] > row[b] + rules.tieTolerance) b = a;
    return b;
  };
  auto covers = [&](size_t r) { return clips[r].sloc <= pos && pos < clips[r].eloc; };
  for (size_t e = 0; e < n; ++e) {
    if (!(status[e] & downsampleBit)) continue;
    // Each clip taking part counts at first; only the comparison with a mate below takes the bit
    // away again.
    status[e] |= overlapBit;
    checkInvariant(!std::isnan(likelihoods[e * nAllele]), "SiteReads.cpp", __func__, "!std::isnan(*t)");
    const int i = mates[e];
    if (i < 0) {
      // A link to itself marks the first clip of a name as counted, which a later mate can tell
      // from -1.
      mates[e] = static_cast<int>(e);
      continue;
    }
    // The earlier clip was passed over for lack of downsampleBit, so this one takes its place and
    // counts alone.
    if (mates[i] < 0) {
      mates[i] = static_cast<int>(e);
      continue;
    }
    const size_t c = static_cast<size_t>(mates[i]);
    if (!(status[c] & downsampleBit) || !covers(e) || !covers(c)) continue;
    const size_t be = bestOf(e), bc = bestOf(c);
    if (be != bc && rules.isTumor && !(*rules.isTumor)[e]) {
      // With a normal clip, the mate that shows REF stops. If both show different alternates, the
      // earlier clip c keeps counting and e stops.
      status[bc != 0 ? e : c] &= ~overlapBit;
    } else if (be != bc) {
      status[e] &= ~overlapBit;
      status[c] &= ~overlapBit;
    } else if (likelihoods[c * nAllele + bc] > likelihoods[e * nAllele + be]) {
      status[e] &= ~overlapBit;
    } else {
      status[c] &= ~overlapBit;
    }
  }
  // Rebuilds the links in both directions from the later clips. A counted clip without a mate
  // stays linked to itself, which the first loop of the next call turns back into -1.
  for (size_t j = 0; j < n; ++j)
    if (mates[j] >= 0) mates[static_cast<size_t>(mates[j])] = static_cast<int>(j);
}

// Uses the same condition and the same size as buildSiteAlleles and must change together with it,
// or the buffer check there fails. It has to run before the entries are rewritten, since their
// alternates then already include the added bases.
size_t alleleBufferSize(const VarMap& map, uint32_t begin, uint32_t end) {
  size_t size = 0;
  for (auto it = map.lower_bound(begin); it != map.end() && it->first < end; ++it) {
    int longest = 0;
    for (const VarEntry& e : it->second) longest = std::max(longest, e.ref.length);
    for (const VarEntry& e : it->second)
      if (e.alt.length > 0 && (e.ref.length < longest || (e.alt.flags & kIndelAlleleFlag)))
        size += static_cast<size_t>(e.alt.length + longest - e.ref.length);
  }
  return size;
}

// An entry may pass through only once: its alternate grows but its reference length stays, so a
// second call would append the bases again. The alternates in entries and out point into buffer,
// which must outlive them.
size_t buildSiteAlleles(std::vector<VarEntry>& entries, int n, char* buffer, size_t room, SiteAlleles& out,
                        bool givenOnly) {
  int refLength = 0;
  for (const VarEntry& e : entries) refLength = std::max(refLength, e.ref.length);
  out.ref = Allele();
  for (const VarEntry& e : entries)
    if (e.ref.length == refLength) {
      out.ref = e.ref;
      break;
    }
  out.refLength = refLength;
  out.alts.clear();
  out.haplotypes.assign(1, std::vector<int>());
  std::vector<char> hasAlt(static_cast<size_t>(std::max(n, 0)), 0);
  size_t used = 0;
  for (VarEntry& e : entries) {
    if (e.alt.length <= 0) continue;
    // Marked before any merging, so a haplotype whose alternate is later passed over does not fall
    // back to REF. A negative index belongs to no haplotype.
    if (e.index >= 0 && e.index < n) hasAlt[static_cast<size_t>(e.index)] = 1;
    const bool indel = (e.alt.flags & kIndelAlleleFlag) != 0;
    // With the longest reference ACG, the entry A to T becomes TCG and the insertion A to ATT
    // becomes ATTCG, both with flags 2. The appended bases come from the longest reference, of
    // which the shorter ones must be a prefix.
    if (e.ref.length < refLength || indel) {
      const int extra = refLength - e.ref.length;
      const size_t size = static_cast<size_t>(e.alt.length + extra);
      checkInvariant(used + size <= room, "SiteReads.cpp", __func__, "alleleBuffer fits");
      char* text = buffer + used;
      text[0] = indel ? e.ref.bases[0] : e.alt.bases[0];
      if (e.alt.length > 1) std::memcpy(text + 1, e.alt.bases + 1, static_cast<size_t>(e.alt.length - 1));
      if (extra > 0) std::memcpy(text + e.alt.length, out.ref.bases + e.ref.length, static_cast<size_t>(extra));
      used += size;
      e.alt = Allele{text, static_cast<int>(size), static_cast<uint32_t>(extra)};
    }
    // Compares the padded text, so equal alternates described over different reference spans
    // merge. List k + 1 belongs to alternate k because list 0 is REF.
    size_t k = 0;
    while (k < out.alts.size() &&
           !(out.alts[k].length == e.alt.length &&
             std::memcmp(out.alts[k].bases, e.alt.bases, static_cast<size_t>(e.alt.length)) == 0))
      ++k;
    if (k < out.alts.size()) {
      if (e.index >= 0) out.haplotypes[k + 1].push_back(e.index);
    } else if (givenOnly && e.index >= 0) {
      continue;
    } else {
      out.alts.push_back(e.alt);
      out.haplotypes.emplace_back();
      if (e.index >= 0) out.haplotypes.back().push_back(e.index);
    }
  }
  for (int h = 0; h < n; ++h)
    if (!hasAlt[static_cast<size_t>(h)]) out.haplotypes[0].push_back(h);
  out.names.clear();
  out.names.emplace_back(std::string(out.ref.bases, static_cast<size_t>(refLength)), 0);
  for (size_t k = 0; k < out.alts.size(); ++k)
    out.names.emplace_back(std::string(out.alts[k].bases, static_cast<size_t>(out.alts[k].length)),
                           static_cast<int>(k + 1));
  // REF stays in front. Each name carries its allele index through the sort, so TCG (1) and ATTCG
  // (2) end up as ATTCG, TCG with indices 2, 1.
  std::sort(out.names.begin() + 1, out.names.end());
  return used;
}

// Three clips of one name give mates {2,0,0}: the first points to the last one seen, the others to
// the first.
void linkClipsByName(const std::vector<ReadClip>& clips, std::vector<int>& mates) {
  mates.assign(clips.size(), -1);
  std::unordered_map<std::string, int> seen;
  for (size_t i = 0; i < clips.size(); ++i) {
    auto inserted = seen.emplace(clips[i].read->name, static_cast<int>(i));
    if (inserted.second) continue;
    const int j = inserted.first->second;
    mates[i] = j;
    mates[static_cast<size_t>(j)] = static_cast<int>(i);
  }
}

void clipRegionReads(uint32_t begin, uint32_t end, const std::list<Read*>& reads, bool byMinBaseQual,
                     int minBaseQual, std::vector<ReadClip>& clips, std::vector<int>& mates) {
  // A function-local static, so the counter is looked up once; the timer runs until the function
  // returns.
  static ProfileCounter* counter = getProfileCounter("clip_region");
  ProfileTimer timer(counter);
  if (byMinBaseQual) {
    makeReadClips(begin, end, static_cast<uint8_t>(minBaseQual), reads, &clips, CLIP_ADAPTER);
    linkClipsByName(clips, mates);
  } else {
    makeRegionReadClips(begin, end, reads, &clips, &mates);
  }
}

// For {-5,-1,-3} the second entry pushes the first into second place, and the third then takes
// that place. A NaN in the first cell stays best, as no comparison with it holds.
void findBestTwo(const double* row, int n, int& best, int& second) {
  best = second = -1;
  for (int i = 0; i < n; ++i) {
    if (best < 0 || row[i] > row[best] + 1e-6) {
      second = best;
      best = i;
    } else if (second < 0 || row[i] > row[second] + 1e-6) {
      second = i;
    }
  }
}

int informativeAllele(const double* row, int n) {
  int best, second;
  findBestTwo(row, n, best, second);
  if (best < 0 || second < 0) return -1;
  // A lead of 0.2 in log10 is a likelihood ratio of about 1.6.
  return row[best] - row[second] > 0.2 ? best : -1;
}

bool siteReadLikelihoods(uint32_t pos, const SiteAlleles& site, const std::vector<ReadClip>& clips,
                         const double* matrix, size_t haplotypes, std::vector<int>& status, std::vector<double>& out) {
  const int64_t p = pos, L = site.refLength;
  const size_t rows = clips.size(), width = site.alts.size() + 1;
  bool reached = false;
  // The span the whole read would cover, widened by 2 on each side; signed,
  // so that leading soft clips near the contig start cannot wrap it.
  for (size_t z = 0; z < rows; ++z) {
    const ReadClip& c = clips[z];
    int& st = status[z];
    // Drops what earlier sites left in the status, including downsampling and overlap bits.
    st &= kClipPassBaseFilter | kClipWellModeled;
    // Bases outside the clip are counted as if aligned one to one. A clip over [100, 150) with 5
    // bases outside on each side spans [95, 155); with the margin it reaches a site at 156 but not
    // one at 157.
    const int64_t us = std::max<int64_t>(0, int64_t(c.sloc) - c.soff);
    const int64_t ue = int64_t(c.eloc) + (c.read->len - c.eoff);
    if (us < p + L + 2 && p < ue + 2) {
      st |= kClipAtSite;
      reached = true;
    }
  }
  // Rows that are skipped below keep NaN, the mark by which later steps leave a clip out.
  out.assign(rows * width, std::numeric_limits<double>::quiet_NaN());
  const int need = kClipPassBaseFilter | kClipWellModeled | kClipAtSite;
  for (size_t z = 0; z < rows; ++z) {
    const double* row = matrix + z * haplotypes;
    if ((status[z] & need) != need || std::isnan(row[0])) continue;
    for (size_t a = 0; a < width; ++a) {
      double best = -std::numeric_limits<double>::infinity();
      // An allele is as likely as its best haplotype: cells -4 and -2.5 give -2.5. Indices outside
      // the matrix are passed over.
      for (int h : site.haplotypes[a])
        if (h >= 0 && static_cast<size_t>(h) < haplotypes && !std::isnan(row[h])) best = std::max(best, row[h]);
      out[z * width + a] = best;
    }
  }
  return reached;
}

}  // namespace tn
