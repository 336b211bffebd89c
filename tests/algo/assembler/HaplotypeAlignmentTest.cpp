/*
 * Checks how haplotypes are aligned to their reference, from the plain calls down to the aligner
 * that fills its matrix in part and reuses rows. Apart from fixed examples, the tests make random
 * haplotypes, align each by two routes and require equal answers: incremental against full, reused
 * rows against recomputed ones, batch against single. Rows survive in the scratch arrays between
 * haplotypes, so the loops over a batch must pass on row counts that match the previous haplotype,
 * or start afresh.
 */
#include "algo/assembler/HaplotypeAlignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/SWPairwiseAlignment.h"

using namespace SMITHWATERMAN;

namespace {

// The aligner tests put these ten bases on both ends of each sequence, so a haplotype of L bases
// has L + 20 rows. The 10s and 20s in the row arithmetic below come from here.
const std::string kPad = "NNNNNNNNNN";

// Takes the generator by reference, so successive calls continue one fixed sequence and a seed
// determines the bases.
std::string randomBases(std::mt19937& rng, int n) {
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// A haplotype of the region: a few SNPs and short indels.
std::string variantOf(std::mt19937& rng, const std::string& ref, int variants) {
  std::string hap = ref;
  for (int v = 0; v < variants; ++v) {
    // Gives 1 to size - 2, so an edit never starts at the first or last base; the string needs at
    // least 3 bases. An erase near the end is cut short by std::string, and a substitution may
    // pick the base already there, so the result can equal ref.
    const size_t at = 1 + rng() % (hap.size() - 2);
    switch (rng() % 3) {
      case 0: hap[at] = "ACGT"[rng() % 4]; break;
      case 1: hap.insert(at, randomBases(rng, 1 + int(rng() % 5))); break;
      default: hap.erase(at, 1 + rng() % 5); break;
    }
  }
  return hap;
}

// Owns the block that prepareAlignmentScratch allocates and that arrays points into. Pass it by
// reference, since each copy would release the same block.
struct Scratch {
  uint32_t capacity = 0;
  void* block = nullptr;
  AlignmentScratchArrays arrays;
  ~Scratch() { releaseAlignmentScratch(capacity, block); }
};

struct Aligned {
  std::string cigar;
  int32_t offset;
  int32_t score;
};

// Expects padded sequences and a scratch prepared for their unpadded lengths. Callers pass, in
// order, the first row to compute, the end of the forward rows, the previous haplotype's suffix
// rows and this one's; 0, all rows, 1, 0 is a complete forward fill.
Aligned alignIncremental(Scratch& s, const std::string& ref, const std::string& hap, int m, int g, int l, int h) {
  CigarArray cigar;
  SWAlignmentResult result(&cigar);
  SWPairwiseAlignment aligner(false, SOFTCLIP);
  aligner.alignWithScratch(result, ref.data(), int32_t(ref.size()), hap.data(), int32_t(hap.size()), kHaplotypeScores,
                           s.arrays, m, g, l, h, int32_t(hap.size()));
  return {cigarToString(cigar), result.alignmentOffset, result.score};
}

// Uses the same scores and strategy as alignIncremental, so a difference between the two comes
// from the way the matrix is filled.
Aligned alignFull(const std::string& ref, const std::string& hap) {
  CigarArray cigar;
  SWAlignmentResult result(&cigar);
  SWPairwiseAlignment aligner(false, SOFTCLIP);
  aligner.align(result, ref.data(), int32_t(ref.size()), hap.data(), int32_t(hap.size()), kHaplotypeScores);
  return {cigarToString(cigar), result.alignmentOffset, result.score};
}

void expectSame(const Aligned& got, const Aligned& want) {
  EXPECT_EQ(got.cigar, want.cigar);
  EXPECT_EQ(got.offset, want.offset);
  EXPECT_EQ(got.score, want.score);
}

size_t commonPrefix(const std::string& a, const std::string& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// Counted without regard to commonPrefix, so the two can overlap: AAA and AAAA share a prefix of 3
// and a suffix of 3. The batch loops cap the suffix for this reason.
size_t commonSuffix(const std::string& a, const std::string& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return n;
}

// Sorted, distinct haplotypes of one region.
std::vector<std::string> haplotypeBatch(std::mt19937& rng, const std::string& ref, int count) {
  // The set drops repeats, so the loop draws until count different ones exist. Its sorted order
  // brings haplotypes with long common prefixes together, which gives row reuse something to
  // reuse.
  std::set<std::string> unique;
  while (int(unique.size()) < count) unique.insert(variantOf(rng, ref, 1 + int(rng() % 3)));
  return std::vector<std::string>(unique.begin(), unique.end());
}

}  // namespace

TEST(HaplotypeAlignment, AlignHapToRefCases) {
  std::mt19937 rng(1);
  const std::string ref = randomBases(rng, 60);
  CigarArray cigar;
  ASSERT_TRUE(alignHapToRef(ref.data(), 60, ref.data(), 60, cigar));
  EXPECT_EQ(cigarToString(cigar), "60M");
  ASSERT_TRUE(alignHapToRef(ref.data(), 60, "", 0, cigar));
  EXPECT_EQ(cigarToString(cigar), "60D");
  // Two hundred unrelated bases in front: clipping beats an insertion.
  const std::string clipped = randomBases(rng, 300) + ref;
  EXPECT_FALSE(alignHapToRef(ref.data(), 60, clipped.data(), int(clipped.size()), cigar));
  // A deletion inside a repeat is left-aligned.
  const std::string repeatRef = ref.substr(0, 20) + "CAGCAGCAGCAG" + ref.substr(20);
  const std::string repeatHap = ref.substr(0, 20) + "CAGCAGCAG" + ref.substr(20);
  ASSERT_TRUE(alignHapToRef(repeatRef.data(), int(repeatRef.size()), repeatHap.data(), int(repeatHap.size()), cigar));
  // The lengths are 20 + 12 + 40 = 72 for the reference and 69 for the haplotype, a net deletion
  // of one CAG.
  const int64_t refLen = cigarReferenceLength(cigar);
  EXPECT_EQ(refLen, int64_t(repeatRef.size()));
  EXPECT_EQ(cigarQueryLength(cigar), int64_t(repeatHap.size()));
}

// A haplotype with real bases where the reference has a run of N: the
// alignment's deletion over the run and insertion of the bases (also with a
// few chance matches between them) become matches, a differing neighbour of
// the run a substitution.
TEST(HaplotypeAlignment, BasesOverReferenceNAreMatched) {
  std::mt19937 rng(3);
  const std::string left = randomBases(rng, 150), hidden = randomBases(rng, 60), right = randomBases(rng, 150);
  const std::string ref = left + std::string(60, 'N') + right;
  struct Case {
    const char* what;
    std::string hap;
    const char* cigar;
  };
  std::string snpAfter = left + hidden + right;
  // The run covers 150 to 209, so 210 is the first base after it; 148 below is the last but one
  // before it.
  snpAfter[210] = snpAfter[210] == 'A' ? 'C' : 'A';
  std::string snpBefore = left + hidden + right;
  snpBefore[148] = snpBefore[148] == 'A' ? 'C' : 'A';
  // All but the last haplotype are as long as the reference. The last has 58 bases for 60 N, so 2
  // are deleted at the left edge of the run and 58 + 150 = 208 match.
  const Case cases[] = {
      {"hidden bases", left + hidden + right, "360M"},
      {"SNP after the run", snpAfter, "360M"},
      {"SNP before the run", snpBefore, "360M"},
      {"two bases fewer than the run", left + hidden.substr(2) + right, "150M2D208M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CigarArray cigar;
    ASSERT_TRUE(alignHapToRef(ref.data(), int(ref.size()), c.hap.data(), int(c.hap.size()), cigar));
    EXPECT_EQ(cigarToString(cigar), c.cigar);
  }
  struct Rewrite {
    const char* in;
    const char* out;
  };
  // Each input consumes 360 reference bases. In the first, 61D covers the run and one base more,
  // and the 61I fills it completely. 5D5I at 100 does not touch the run and stays. With 60D40I, 40
  // bases are matched from the left and 20 remain deleted: 150 + 40 = 190M, then 20D.
  const Rewrite rewrites[] = {{"150M61D61I149M", "360M"}, {"149M60I2M60D149M", "360M"},
                              {"150M49D14M49I147M", "360M"}, {"100M5D5I255M", "100M5D5I255M"},
                              {"150M60D11I3M49I147M", "360M"}, {"150M60D40I150M", "190M20D150M"}};
  for (const Rewrite& w : rewrites) {
    SCOPED_TRACE(w.in);
    CigarArray cigar = parseCigarString(w.in);
    alignOverReferenceN(cigar, ref.data());
    EXPECT_EQ(cigarToString(cigar), w.out);
  }
}

TEST(HaplotypeAlignment, CigarNeverReachesPastTheReference) {
  // A haplotype ending in N: the prefix shortcut aligns its N with the
  // padding, and the trimmed CIGAR would need a deletion of negative length
  // to close the reference. That alignment fails.
  std::mt19937 rng(2);
  const std::string ref = randomBases(rng, 40);
  for (const std::string& hap : {ref + "NNN", ref.substr(0, 30) + "NNNNNNNNNNNNNNN"}) {
    SCOPED_TRACE(hap);
    CigarArray cigar;
    EXPECT_FALSE(alignHapToRef(ref.data(), int(ref.size()), hap.data(), int(hap.size()), cigar));
  }
  // Whatever is accepted spans the reference and the haplotype exactly.
  for (int n = 0; n < 200; ++n) {
    const std::string r = randomBases(rng, 30 + int(rng() % 30));
    // Replaces the last 10 bases by 5 to 24 N, so the haplotype ranges from 5 bases shorter to 14
    // longer than the reference. Rejected alignments are passed over.
    const std::string hap = r.substr(0, r.size() - 10) + std::string(5 + rng() % 20, 'N');
    CigarArray cigar;
    if (!alignHapToRef(r.data(), int(r.size()), hap.data(), int(hap.size()), cigar)) continue;
    EXPECT_EQ(cigarReferenceLength(cigar), int64_t(r.size())) << cigarToString(cigar);
    EXPECT_EQ(cigarQueryLength(cigar), int64_t(hap.size())) << cigarToString(cigar);
  }
}

TEST(HaplotypeAlignment, AlignmentRebuildsTheHaplotype) {
  // Applying the CIGAR to the reference, with the haplotype's bases at
  // mismatches and insertions, gives the haplotype; pure indel haplotypes
  // have no mismatching M column.
  std::mt19937 rng(3);
  int accepted = 0;
  for (int n = 0; n < 300; ++n) {
    const std::string ref = randomBases(rng, 60 + int(rng() % 150));
    std::string hap = ref;
    // Keeps at least 20 bases before the indel and, after a deletion of up to 6, at least 15
    // behind it.
    const size_t at = 20 + rng() % (ref.size() - 40);
    if (n % 2) hap.insert(at, randomBases(rng, 1 + int(rng() % 6))); else hap.erase(at, 1 + rng() % 6);
    CigarArray cigar;
    if (!alignHapToRef(ref.data(), int(ref.size()), hap.data(), int(hap.size()), cigar)) continue;
    ++accepted;
    std::string rebuilt;
    size_t r = 0, q = 0;
    int mismatches = 0;
    for (uint32_t e : cigar) {
      for (uint32_t k = 0; k < cigarLength(e); ++k) {
        // An M column adds the reference base, so a mismatch shows both in the count and in the
        // rebuilt text. r and q move on only after their bases have been read.
        if (cigarOp(e) == kCigarMatch) mismatches += ref[r] != hap[q], rebuilt += ref[r];
        if (cigarOp(e) == kCigarIns) rebuilt += hap[q];
        if (consumesReference(cigarOp(e))) ++r;
        if (consumesQuery(cigarOp(e))) ++q;
      }
    }
    SCOPED_TRACE(ref + " / " + hap + " " + cigarToString(cigar));
    EXPECT_EQ(r, ref.size());
    EXPECT_EQ(rebuilt, hap);
    EXPECT_EQ(mismatches, 0);
  }
  // Rejected alignments are skipped above, so this keeps the test from passing with hardly
  // anything compared.
  EXPECT_GT(accepted, 290);
}

TEST(HaplotypeAlignment, PrepareAlignmentScratch) {
  Scratch s;
  prepareAlignmentScratch(s.capacity, s.block, 100, 150, s.arrays);
  const uint64_t rows = 121, cols = 171, cells = rows * cols, wide = 171;
  // One matrix has (100 + 21) * (150 + 21) = 20691 cells. At 45 bytes a cell, plus 12 * 171 and
  // the two padded sequences of 120 and 170 bytes, 933437 bytes are needed; half as much again
  // gives a capacity of 1400155.
  const uint64_t needed = 12 * wide + 100 + 150 + 40 + 45 * cells;
  EXPECT_EQ(s.capacity, uint32_t(needed * 3 / 2));
  EXPECT_EQ(uintptr_t(s.block) % 8, 0u);
  const AlignmentScratchArrays& a = s.arrays;
  // A matrix row runs along the reference, so rowWidth is the local rows (121) and rowCount, one
  // per haplotype position, is cols (171).
  EXPECT_EQ(a.rowWidth, rows);
  EXPECT_EQ(a.rowCount, cols);
  const char* base = static_cast<const char*>(s.block);
  EXPECT_EQ(reinterpret_cast<const char*>(a.forwardScores), base);
  EXPECT_EQ(reinterpret_cast<const char*>(a.candidateScores), base + 12 * cells);
  EXPECT_EQ(reinterpret_cast<const char*>(a.candidateCells), base + 4 * wide + 44 * cells);
  EXPECT_EQ(reinterpret_cast<const char*>(a.reachedMarks), base + 12 * wide + 44 * cells);
  EXPECT_EQ(a.paddedReference, base + 12 * wide + 45 * cells);
  EXPECT_EQ(a.paddedHaplotype, a.paddedReference + 120);
  for (uint64_t i = 0; i < rows; ++i) {
    ASSERT_EQ(a.forwardGapScores[i], -1073741824);
    ASSERT_EQ(a.backwardGapScores[i], -1000000000);
    ASSERT_EQ(a.backwardGapScores[rows + i], 0);
    ASSERT_EQ(a.forwardScores[i], 0);
    ASSERT_EQ(a.backwardScores[i], 0);
    ASSERT_EQ(a.backwardGapLengths[i], 0);
    ASSERT_EQ(a.joinedScores[i], 0);
  }
  for (uint64_t i = 1; i < cols; ++i) {
    ASSERT_EQ(a.forwardScores[i * rows], 0);
    ASSERT_EQ(a.backwardScores[i * rows], 0);
  }
  for (uint64_t i = 0; i < cells; ++i) ASSERT_EQ(a.reachedMarks[i], 0);
  // Smaller needs keep the block; a larger one grows it by half again.
  const void* block = s.block;
  const uint32_t capacity = s.capacity;
  // Needs 1010397 bytes, more than before but still within the 1400155 already held.
  prepareAlignmentScratch(s.capacity, s.block, 110, 150, s.arrays);
  EXPECT_EQ(s.block, block);
  EXPECT_EQ(s.capacity, capacity);
  prepareAlignmentScratch(s.capacity, s.block, 400, 420, s.arrays);
  const uint64_t cells2 = 421ull * 441;
  EXPECT_EQ(s.capacity, uint32_t((12 * 441 + 400 + 420 + 40 + 45 * cells2) * 3 / 2));
  // Sizes are 64-bit with an explicit limit: no wrapped, short block.
  EXPECT_THROW(prepareAlignmentScratch(s.capacity, s.block, 20000, 20000, s.arrays), std::runtime_error);
  // Here the cell count alone, 70021 squared, exceeds 32 bits. At 20000 the cells still fit, but
  // not 45 bytes for each.
  EXPECT_THROW(prepareAlignmentScratch(s.capacity, s.block, 70000, 70000, s.arrays), std::runtime_error);
}

TEST(IncrementalAligner, OnlySoftClip) {
  Scratch s;
  prepareAlignmentScratch(s.capacity, s.block, 10, 10, s.arrays);
  const std::string ref = kPad + "ACGTACGTAC" + kPad;
  for (int strategy : {ANCHOR_BOTH, ANCHOR_START, OVERHANG_MATCH, LOCAL}) {
    SWPairwiseAlignment aligner(false, strategy);
    CigarArray cigar;
    SWAlignmentResult result(&cigar);
    try {
      // The other arguments suit the prepared scratch (10 bases, 30 with padding), which leaves
      // the strategy as the reason for the throw.
      aligner.alignWithScratch(result, ref.data(), 30, ref.data(), 30, kHaplotypeScores, s.arrays, 0, 30, 1, 0, 10);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Should not use overhand_strategy other than SOFTCLIP");
    }
  }
}

TEST(IncrementalAligner, MatchesFullAlignment) {
  // h <= 2 is the forward traceback of a full fill, which makes the choices
  // of the vector aligner; the join (h >= 3) reaches the same alignment.
  std::mt19937 rng(4);
  for (int n = 0; n < 400; ++n) {
    const std::string core = randomBases(rng, 30 + int(rng() % 120));
    const std::string ref = kPad + core + kPad;
    const std::string hap = kPad + (n % 10 == 0 ? core : variantOf(rng, core, 1 + int(rng() % 4))) + kPad;
    Scratch s;
    // The 20 padding bases are taken off because the scratch adds room for them itself.
    prepareAlignmentScratch(s.capacity, s.block, int(core.size()), int(hap.size()) - 20, s.arrays);
    const int Q = int(hap.size());
    SCOPED_TRACE(core + " / " + hap);
    const Aligned full = alignFull(ref, hap);
    expectSame(alignIncremental(s, ref, hap, 0, Q, 1, 0), full);
    // Ranges from 3 to Q - 4, so the join falls at a random row with at least 4 rows before it.
    const int h = 3 + int(rng() % (Q - 6));
    expectSame(alignIncremental(s, ref, hap, 0, Q - h, 1, h), full);
    if (n % 10 == 0) {
      EXPECT_EQ(full.cigar, std::to_string(Q) + "M");
      EXPECT_EQ(full.offset, 0);
    }
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(IncrementalAligner, RowReuseEqualsRecomputation) {
  std::mt19937 rng(6);
  for (int region = 0; region < 20; ++region) {
    const std::string core = randomBases(rng, 40 + int(rng() % 200));
    const std::string ref = kPad + core + kPad;
    const std::vector<std::string> haps = haplotypeBatch(rng, core, 20 + int(rng() % 20));
    size_t longest = 0;
    for (const std::string& h : haps) longest = std::max(longest, h.size());
    Scratch reuse, fresh;
    prepareAlignmentScratch(reuse.capacity, reuse.block, int(core.size()), int(longest), reuse.arrays);
    prepareAlignmentScratch(fresh.capacity, fresh.block, int(core.size()), int(longest), fresh.arrays);
    int firstRow = 0, prevSuffixRows = 1;
    for (size_t i = 0; i < haps.size(); ++i) {
      const int L = int(haps[i].size());
      int rowsEnd = L + 20, suffixRows = 0, nextFirst = 0, nextSuffix = 0;
      if (i + 1 < haps.size()) {
        const int prefix = int(commonPrefix(haps[i], haps[i + 1]));
        // Keeps the suffix clear of the shared prefix. With lengths 50 and 53, prefix 20 and
        // suffix 40, the limit is 49 - 30 = 19: rowsEnd is 50 + 10 - 19 = 41 and suffixRows 29,
        // together all 70 rows. The forward rows thus reach past row 30, where the next haplotype
        // starts.
        const int limit = std::max(0, int(std::min(haps[i].size(), haps[i + 1].size())) - 1 - (prefix + 10));
        const int suffix = std::min(int(commonSuffix(haps[i], haps[i + 1])), limit);
        rowsEnd = L + 10 - suffix;
        suffixRows = suffix + 10;
        nextFirst = prefix + 10;
        nextSuffix = suffix + 10;
      }
      const std::string hap = kPad + haps[i] + kPad;
      SCOPED_TRACE(core + " / " + haps[i]);
      const Aligned got = alignIncremental(reuse, ref, hap, firstRow, rowsEnd, prevSuffixRows, suffixRows);
      // The comparison always starts at row 0 with 1 for the previous suffix, so it depends on
      // nothing left from earlier haplotypes.
      expectSame(got, alignIncremental(fresh, ref, hap, 0, rowsEnd, 1, suffixRows));
      if (::testing::Test::HasFailure()) return;
      // Like the batch aligner: after an alignment that does not span the
      // reference, the next one starts afresh.
      const bool spans = got.offset <= 0 && got.cigar.find('S') == std::string::npos;
      firstRow = spans ? nextFirst : 0;
      prevSuffixRows = spans ? nextSuffix : 1;
    }
  }
}

TEST(HaplotypeAlignment, BatchWithScratchEqualsOneByOne) {
  std::mt19937 rng(8);
  int compared = 0;
  for (int region = 0; region < 25; ++region) {
    const std::string ref = randomBases(rng, 40 + int(rng() % 200));
    std::vector<std::string> haps = haplotypeBatch(rng, ref, 17 + int(rng() % 20));
    if (region % 5 == 0) haps.push_back(randomBases(rng, 250) + ref);  // needs a clip
    // Sorting again moves the clipped haplotype to its place, so that others can follow it and
    // exercise the restart after a rejection.
    std::sort(haps.begin(), haps.end());
    size_t longest = 0;
    for (const std::string& h : haps) longest = std::max(longest, h.size());
    Scratch s;
    prepareAlignmentScratch(s.capacity, s.block, int(ref.size()), int(longest), s.arrays);
    int firstRow = 0, prevSuffixRows = 1;
    for (size_t i = 0; i < haps.size(); ++i) {
      const int L = int(haps[i].size());
      int rowsEnd = L + 20, suffixRows = 0, nextFirst = 0, nextSuffix = 0;
      if (i + 1 < haps.size()) {
        const int prefix = int(commonPrefix(haps[i], haps[i + 1]));
        const int limit = std::max(0, int(std::min(haps[i].size(), haps[i + 1].size())) - 1 - (prefix + 10));
        const int suffix = std::min(int(commonSuffix(haps[i], haps[i + 1])), limit);
        rowsEnd = L + 10 - suffix;
        suffixRows = suffix + 10;
        nextFirst = prefix + 10;
        nextSuffix = suffix + 10;
      }
      CigarArray batch, single;
      // Takes the haplotype without padding, but the row numbers still count it, as in
      // RowReuseEqualsRecomputation.
      const bool okBatch = alignHapToRefWithScratch(ref.data(), int(ref.size()), haps[i].data(), L, firstRow, rowsEnd,
                                                    prevSuffixRows, suffixRows, int(longest), batch, s.arrays);
      const bool okSingle = alignHapToRef(ref.data(), int(ref.size()), haps[i].data(), L, single);
      SCOPED_TRACE(ref + " / " + haps[i]);
      EXPECT_EQ(okBatch, okSingle);
      if (okBatch && okSingle) {
        EXPECT_EQ(cigarToString(batch), cigarToString(single));
      }
      if (::testing::Test::HasFailure()) return;
      ++compared;
      // The next haplotype may build on these rows only if this alignment was accepted and spans
      // the reference; otherwise it starts again from row 0.
      const bool accepted = okBatch && !batch.empty() && cigarReferenceLength(batch) == int64_t(ref.size());
      firstRow = accepted ? nextFirst : 0;
      prevSuffixRows = accepted ? nextSuffix : 1;
    }
  }
  // 25 regions of at least 17 haplotypes make 425 or more comparisons.
  EXPECT_GT(compared, 400);
}

TEST(HaplotypeAlignment, TieHeavySequencesAgree) {
  // Low-complexity sequences, where many alignments score alike: the join
  // of the incremental aligner makes the choices of the full forward
  // traceback, and the scratch form answers like alignHapToRef.
  std::mt19937 rng(123);
  for (int n = 0; n < 2000; ++n) {
    const std::string alphabet = n % 3 == 0 ? "AC" : (n % 3 == 1 ? "ACG" : "ACGT");
    std::string core(30 + rng() % 80, 'A');
    for (char& c : core) c = alphabet[rng() % alphabet.size()];
    std::string hap = core;
    for (int v = 1 + int(rng() % 5); v > 0; --v) {
      const size_t at = rng() % hap.size();
      switch (rng() % 3) {
        case 0: hap[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: hap.insert(at, std::string(1 + rng() % 4, alphabet[rng() % alphabet.size()])); break;
        default: if (hap.size() > 5) hap.erase(at, 1 + rng() % 4); break;
      }
    }
    SCOPED_TRACE(core + " / " + hap);
    Scratch s;
    prepareAlignmentScratch(s.capacity, s.block, int(core.size()), int(hap.size()), s.arrays);
    const std::string ref = kPad + core + kPad;
    const std::string padded = kPad + hap + kPad;
    const int Q = int(padded.size());
    const int h = 3 + int(rng() % (Q - 5));
    // Both calls share one scratch and C++ leaves their order open. Each starts at row 0, so
    // neither relies on the other's rows.
    expectSame(alignIncremental(s, ref, padded, 0, Q - h, 1, h), alignIncremental(s, ref, padded, 0, Q, 1, 0));
    const int L = int(hap.size());
    // Five erasures of up to 4 bases leave at least 30 - 20 = 10, so L / 2 is never 0. No
    // haplotype follows, so the suffix is an arbitrary split of the L + 20 rows and must not
    // change the answer.
    const int suffix = int(rng() % (L / 2));
    CigarArray single, scratch;
    const bool okSingle = alignHapToRef(core.data(), int(core.size()), hap.data(), L, single);
    const bool okScratch = alignHapToRefWithScratch(core.data(), int(core.size()), hap.data(), L, 0, L + 10 - suffix, 1,
                                                    suffix + 10, L, scratch, s.arrays);
    EXPECT_EQ(okScratch, okSingle);
    if (okSingle && okScratch) {
      EXPECT_EQ(cigarToString(scratch), cigarToString(single));
    }
    if (::testing::Test::HasFailure()) return;
  }
}
