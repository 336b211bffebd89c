/*
 * Aligns fixed and seeded random sequence pairs and compares cigar, offset, score and end cell
 * with what is expected. run calls an aligner and packs its result into an Outcome, and expectSame
 * compares two of them field by field. The expected side comes from a hand-written table, from
 * oracle, which works out the alignment on a plain full matrix, or from a second aligner given the
 * same pair. The long random loops stop at the first failing pair, whose sequences SCOPED_TRACE
 * prints.
 */
#include "algo/assembler/SmithWaterman.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/SWPairwiseAlignment.h"
#include "algo/assembler/SmithWatermanStrips.h"
#include "algo/assembler/SmithWatermanVector.h"

using namespace SMITHWATERMAN;

namespace {

// The four numbers are match, mismatch, gapOpen and gapExtend. A gap of length L costs gapOpen
// plus L - 1 times gapExtend, so three bases here cost 260 + 2 * 11 = 282.
const SWParameters kHap = {200, -150, -260, -11};
const SWParameters kLocal = {1, -4, -6, -1};
const SWParameters kDangling = {25, -50, -110, -6};

// bestRow and bestColumn name the matrix cell where the alignment ends, counted in reference and
// read characters used, so 10, 10 is the far corner for two ten-base sequences. offset is negative
// when the read hangs over the front of the reference. The prefix aligner's shortcuts leave the
// end cell at -1, -1.
struct Outcome {
  std::string cigar;
  int32_t offset;
  int32_t score;
  int32_t bestRow;
  int32_t bestColumn;
};

Outcome run(SmithWaterman& aligner, const std::string& ref, const std::string& read, const SWParameters& p,
            const char* alphabet = nullptr, SWAlignmentResult* flags = nullptr) {
  // The cigar lives only for this call and the result is built on its address, so callers that
  // pass flags read just the flag fields from the copy.
  CigarArray cigar;
  SWAlignmentResult result(&cigar);
  aligner.align(result, ref.data(), int32_t(ref.size()), read.data(), int32_t(read.size()), p, alphabet,
                alphabet ? int32_t(std::char_traits<char>::length(alphabet)) : 0);
  if (flags) *flags = result;
  return {cigarToString(cigar), result.alignmentOffset, result.score, result.bestRow, result.bestColumn};
}

// The affine recurrence written out plainly, without a zero floor, with the
// same choices on ties (diagonal first, then the horizontal gap, gaps
// extended rather than reopened) and the same end cells. Reference
// characters outside A, C, G, T compare as N.
Outcome oracle(const std::string& ref, const std::string& read, const SWParameters& p, int strategy) {
  const int R = int(ref.size()), Q = int(read.size());
  const int W = Q + 1;
  // Row-major matrices with cell (i, j) at i * W + j. H holds the best score, E the best that ends
  // in a gap using up reference (D), F the best that ends in a gap using up read (I). vlen and
  // hlen keep the lengths of those gaps for the traceback.
  std::vector<long> H((R + 1) * W, 0), E((R + 1) * W, 0), F((R + 1) * W, 0);
  std::vector<int> vlen((R + 1) * W, 0), hlen((R + 1) * W, 0);
  // Stands for minus infinity in border cells from which no gap can be extended. It lies far below
  // the scores reached here yet leaves room to add gapExtend without overflow.
  const long kNeg = -1073741824L;
  const bool anchored = strategy == ANCHOR_BOTH || strategy == ANCHOR_START;
  // Anchored strategies pay for a gap at the start, so with kHap H[3] is -260 - 22 = -282. The
  // others hold 0 along both borders, which makes an unaligned start free.
  for (int j = 1; j <= Q; ++j) H[j] = anchored ? p.gapOpen + long(j - 1) * p.gapExtend : 0;
  for (int i = 1; i <= R; ++i) H[i * W] = anchored ? p.gapOpen + long(i - 1) * p.gapExtend : 0;
  for (int j = 0; j <= Q; ++j) E[j] = kNeg;
  auto cls = [](char c) { return (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 'N'; };
  for (int i = 1; i <= R; ++i) {
    F[i * W] = kNeg;
    for (int j = 1; j <= Q; ++j) {
      long e = E[(i - 1) * W + j] + p.gapExtend, eo = H[(i - 1) * W + j] + p.gapOpen;
      // The strict comparison extends on a tie, so the longer gap is recorded. Extending adds one
      // to the length stored in the cell above; opening restarts it at 1.
      if (eo > e) { e = eo; vlen[i * W + j] = 1; } else { vlen[i * W + j] = vlen[(i - 1) * W + j] + 1; }
      long f = F[i * W + j - 1] + p.gapExtend, fo = H[i * W + j - 1] + p.gapOpen;
      if (fo > f) { f = fo; hlen[i * W + j] = 1; } else { hlen[i * W + j] = hlen[i * W + j - 1] + 1; }
      E[i * W + j] = e;
      F[i * W + j] = f;
      // Only the reference character passes through cls; the read's is compared as it stands. A
      // reference R therefore matches a read N but not a read R.
      long d = H[(i - 1) * W + j - 1] + (cls(ref[i - 1]) == read[j - 1] ? p.match : p.mismatch);
      H[i * W + j] = std::max(d, std::max(e, f));
    }
  }
  // The search starts at row 0 of the last column, where the whole read is used against no
  // reference. t counts the read characters behind the end cell and stays 0 unless the end moves
  // to an earlier column of the last row.
  int bi = 0, bj = Q, t = 0;
  long best = H[Q];
  if (strategy == ANCHOR_BOTH) {
    bi = R;
    best = H[R * W + Q];
  } else {
    // On a tie the larger row wins: AAAA against A with free gaps scores 1 in each of rows 1 to 4
    // and ends in row 4.
    for (int i = 1; i <= R; ++i)
      if (H[i * W + Q] >= best) { best = H[i * W + Q]; bi = i; }
    // An end in the last row leaves a tail of the read unaligned, which ANCHOR_START does not
    // permit. On equal scores the cell whose row and column differ less wins, and an equal
    // difference keeps the earlier choice.
    if (strategy != ANCHOR_START)
      for (int c = 0; c <= Q; ++c)
        if (H[R * W + c] > best || (H[R * W + c] == best && std::abs(R - c) < std::abs(bi - bj))) {
          best = H[R * W + c]; bi = R; bj = c; t = Q - c;
        }
  }
  // Runs from the end backwards, as (op, length).
  std::vector<std::pair<char, long>> runs;
  // Joins a run to its neighbour when the operation is the same and drops empty runs, so the text
  // holds no zero lengths and no pieces such as 2M3M.
  auto add = [&](char op, long n) {
    if (n <= 0) return;
    if (!runs.empty() && runs.back().first == op) runs.back().second += n; else runs.push_back({op, n});
  };
  // The tail goes in first because runs are collected from the end. For the anchored strategies t
  // is 0 and nothing is added.
  if (strategy == SOFTCLIP) add('S', t); else add('M', t);
  int i = bi, j = bj;
  // The body runs at least once, which covers an end cell on a border. Its first two branches can
  // fire only in that first pass, because the loop goes on only while both indexes are at least 1.
  do {
    if (j == 0) { add('D', i); i = 0; }
    else if (i == 0) { add('I', j); j = 0; }
    else {
      long h = H[i * W + j];
      long d = H[(i - 1) * W + j - 1] + (cls(ref[i - 1]) == read[j - 1] ? p.match : p.mismatch);
      // H stores no direction, so the source is found again by value: the diagonal first, then the
      // horizontal gap. If neither equals h, it came from E, because h is the largest of the
      // three.
      if (d == h) { add('M', 1); --i; --j; }
      else if (h == F[i * W + j]) { int L = hlen[i * W + j]; add('I', L); j -= L; }
      else { int L = vlen[i * W + j]; add('D', L); i -= L; }
    }
  } while (i >= 1 && j >= 1);
  int offset = 0;
  // SOFTCLIP clips the j read characters left over. OVERHANG_MATCH counts them as M and shifts the
  // start left: ACGTTGCAAGTC against TTTACGTTGCAAG stops at i = 0, j = 3, which gives 13M and
  // offset -3. The anchored strategies turn the rest into a gap and keep offset 0.
  if (strategy == SOFTCLIP) { add('S', j); offset = i; }
  else if (strategy == OVERHANG_MATCH) { add('M', j); offset = i - j; }
  else { if (i > 0) add('D', i); else add('I', j); }
  std::string text;
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) text += std::to_string(it->second) + it->first;
  return {text, offset, int32_t(best), bi, bj};
}

void expectSame(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.cigar, want.cigar);
  EXPECT_EQ(got.offset, want.offset);
  EXPECT_EQ(got.score, want.score);
  EXPECT_EQ(got.bestRow, want.bestRow);
  EXPECT_EQ(got.bestColumn, want.bestColumn);
}

std::string smithWatermanRandomBases(std::mt19937& rng, int n, const char* alphabet = "ACGT") {
  const int k = int(std::char_traits<char>::length(alphabet));
  std::string s(n, 'A');
  // The C++ standard fixes the number sequence of mt19937, so a seed gives the same bases on every
  // platform. The real-valued distribution in mutate has no such guarantee.
  for (char& c : s) c = alphabet[rng() % k];
  return s;
}

// A read derived from the reference: a window with substitutions and indels.
std::string mutate(std::mt19937& rng, const std::string& src, double rate) {
  std::string out;
  std::uniform_real_distribution<double> u(0, 1);
  for (size_t i = 0; i < src.size(); ++i) {
    double x = u(rng);
    // One draw decides the fate of a base. With rate 0.3, x = 0.05 drops it, x = 0.15 writes two
    // random bases in its place, x = 0.25 writes one random base, and x = 0.5 copies it. A random
    // base can equal the one it replaces, so the visible difference is below the rate.
    if (x < rate / 3) continue;
    if (x < 2 * rate / 3) out += "ACGT"[rng() % 4];
    if (x < rate) out += "ACGT"[rng() % 4]; else out += src[i];
  }
  // The plain and alternative-path aligners refuse an empty read, so a read that lost all its
  // bases becomes a single A.
  if (out.empty()) out = "A";
  return out;
}

}  // namespace

TEST(SmithWaterman, StrategyCases) {
  struct Case {
    const char* name;
    std::string ref, read;
    SWParameters params;
    int strategy;
    // Goes in as the first constructor argument: true picks the fill that floors cells at 0, false
    // the vector fill without a floor.
    bool plain;
    Outcome want;
  };
  // In the LOCAL case with two clips, CGTCAG starts after five reference characters and one read
  // character, so its six matches end at row 11, column 7 with offset 5. Without an equal pair the
  // score stays 0, the end cell is 0, 0 and the whole read is clipped.
  const Case cases[] = {
      {"equal SOFTCLIP", "ACGTACGTAC", "ACGTACGTAC", kHap, SOFTCLIP, false, {"10M", 0, 2000, 10, 10}},
      {"equal ANCHOR_BOTH", "ACGTACGTAC", "ACGTACGTAC", kHap, ANCHOR_BOTH, false, {"10M", 0, 2000, 10, 10}},
      {"equal ANCHOR_START", "ACGTACGTAC", "ACGTACGTAC", kHap, ANCHOR_START, false, {"10M", 0, 2000, 10, 10}},
      {"equal OVERHANG_MATCH", "ACGTACGTAC", "ACGTACGTAC", kHap, OVERHANG_MATCH, false, {"10M", 0, 2000, 10, 10}},
      {"equal LOCAL plain", "ACGTACGTAC", "ACGTACGTAC", kLocal, LOCAL, true, {"10M", 0, 10, 10, 10}},
      {"equal SOFTCLIP plain", "ACGTACGTAC", "ACGTACGTAC", kHap, SOFTCLIP, true, {"10M", 0, 2000, 10, 10}},
      {"trailing extra bases", "ACGTACGGCA", "ACGTACGGCATTT", kHap, SOFTCLIP, false, {"10M3S", 0, 2000, 10, 10}},
      {"read is a suffix", "TTGACGTACGGCA", "ACGTACGGCA", kHap, SOFTCLIP, false, {"10M", 3, 2000, 13, 10}},
      {"ANCHOR_START tie to larger row", "AAAA", "A", {1, -1, 0, 0}, ANCHOR_START, false, {"3D1M", 0, 1, 4, 1}},
      {"OVERHANG_MATCH leading overhang", "ACGTTGCAAGTC", "TTTACGTTGCAAG", kHap, OVERHANG_MATCH, false,
       {"13M", -3, 2000, 10, 13}},
      {"LOCAL clips both ends", "AAAAACGTCAGAAAAA", "ZCGTCAGZ", kLocal, LOCAL, true, {"1S6M1S", 5, 6, 11, 7}},
      {"LOCAL without an equal pair", "AAAA", "CC", kLocal, LOCAL, true, {"2S", 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SWPairwiseAlignment aligner(c.plain, c.strategy);
    expectSame(run(aligner, c.ref, c.read, c.params), c.want);
  }
}

TEST(SmithWaterman, EmptySequencesFailReferenceFirst) {
  struct Case {
    std::string ref, read;
    const char* message;
  };
  const Case cases[] = {{"", "", "strlen(reference) == 0"}, {"", "ACGT", "strlen(reference) == 0"},
                        {"ACGT", "", "strlen(read) == 0"}};
  for (const Case& c : cases) {
    // Kind 0 is the vector fill, 1 the plain fill and 2 the alternative-path aligner; the message
    // must be the same from all three.
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(c.message + std::to_string(kind));
      SWPairwiseAlignment plain(kind == 1, SOFTCLIP);
      SWPairwiseAlignmentWithAlterPath alter(false, ANCHOR_START);
      SmithWaterman& aligner = kind == 2 ? static_cast<SmithWaterman&>(alter) : plain;
      CigarArray cigar;
      SWAlignmentResult result(&cigar);
      try {
        aligner.align(result, c.ref.data(), int32_t(c.ref.size()), c.read.data(), int32_t(c.read.size()), kHap);
        FAIL() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
      // A refused call has to leave offset -1 and no cigar elements, so a caller cannot take it
      // for an alignment.
      EXPECT_EQ(result.alignmentOffset, -1);
      EXPECT_TRUE(cigar.empty());
    }
  }
}

TEST(SmithWaterman, PairTooLargeIsAClearError) {
  // The sizes are checked before anything is read or allocated.
  const char base = 'A';
  for (bool plain : {false, true}) {
    SWPairwiseAlignment aligner(plain, SOFTCLIP);
    CigarArray cigar;
    SWAlignmentResult result(&cigar);
    // Both pointers address a single character, so touching the sequences before the size check
    // would run past it.
    EXPECT_THROW(aligner.align(result, &base, 1 << 27, &base, 1 << 27, kHap), std::runtime_error);
    // One long side is refused as well, even with a read of one base.
    EXPECT_THROW(aligner.align(result, &base, 1 << 29, &base, 1, kHap), std::runtime_error);
    EXPECT_EQ(aligner.scratchCapacity(), 0);
  }
}

TEST(SmithWaterman, AlphabetFillScoresOnlyAlphabetCharacters) {
  // N against N is a mismatch when N is outside the alphabet, and scores go
  // negative (no zero floor) along the way.
  SWPairwiseAlignment aligner(false, SOFTCLIP);
  // The four A pairs give 800 and the N pair takes off 150, which leaves 650. The path stays 5M
  // because stepping round the N with an insertion and a deletion would cost 520.
  const Outcome withAlphabet = run(aligner, "AANAA", "AANAA", kHap, "ACGT");
  EXPECT_EQ(withAlphabet.cigar, "5M");
  EXPECT_EQ(withAlphabet.score, 4 * 200 - 150);
  const Outcome plain = run(aligner, "AANAA", "AANAA", kHap);
  EXPECT_EQ(plain.score, 1000);
  // A repeated alphabet character takes its last position and still matches.
  EXPECT_EQ(run(aligner, "ACCA", "ACCA", kHap, "ACA").score, 800);
}

TEST(SmithWaterman, VectorFillMatchesUnclampedRecurrence) {
  std::mt19937 rng(20261212);
  int pairs = 0;
  // Lengths at and next to 4 and 8, used for three pairs in ten, so that reads which just fill,
  // just miss or just pass those widths occur often.
  const int shortLengths[] = {1, 3, 4, 5, 7, 8};
  for (int n = 0; n < 10000; ++n) {
    const int strategy = n % 4;
    int Q;
    if (n % 10 < 3)
      Q = shortLengths[rng() % 6];
    else
      Q = 1 + int(rng() % (n % 10 == 9 ? 300 : 60));
    const int R = 1 + int(rng() % (Q + 40));
    std::string ref = smithWatermanRandomBases(rng, R, n % 7 == 0 ? "ACGTN" : "ACGT");
    std::string read;
    // A window of Q bases needs Q <= R; otherwise the range for start would be zero or negative.
    // Such pairs get an unrelated read, as does every third pair.
    if (n % 3 == 0 || Q > R) {
      read = smithWatermanRandomBases(rng, Q, n % 7 == 0 ? "ACGTN" : "ACGT");
    } else {
      // Related pairs, mismatch-rich under ANCHOR_START.
      const int start = int(rng() % (R - Q + 1));
      read = mutate(rng, ref.substr(start, Q), strategy == ANCHOR_START ? 0.4 : 0.1);
    }
    // The last set opens gaps more cheaply than it extends them (the
    // vector fill's scalar gap chain).
    static const SWParameters kCheapOpen = {3, -2, -1, -4};
    // The strategy repeats every 4 pairs and the parameters every 5, so twenty pairs in a row
    // cover each combination. kHap takes two of the five turns.
    const SWParameters& p = n % 5 == 0 ? kDangling : (n % 5 == 1 ? kLocal : (n % 5 == 2 ? kCheapOpen : kHap));
    SWPairwiseAlignment aligner(false, strategy);
    SCOPED_TRACE(ref + " / " + read + " strategy " + std::to_string(strategy));
    const Outcome got = run(aligner, ref, read, p);
    const Outcome want = oracle(ref, read, p, strategy);
    expectSame(got, want);
    if (::testing::Test::HasFailure()) break;
    ++pairs;
  }
  EXPECT_EQ(pairs, 10000);
}

TEST(SmithWaterman, EveryFillKernelMatchesTheRecurrence) {
  // The SSE2, SSE4.1 and AVX2 row loops, where the processor has them.
  std::mt19937 rng(99);
  // Reopening is cheaper than extending here: a gap of three costs 3 when opened at each step,
  // against 1 + 4 + 4 = 9 when extended. The oracle then records gaps of length 1, which its add
  // joins into one run.
  static const SWParameters kCheapOpen = {3, -2, -1, -4};
  for (vectorfill::FillKernel kernel :
       {vectorfill::FillKernel::kSse2, vectorfill::FillKernel::kSse41, vectorfill::FillKernel::kAvx2}) {
    // A kernel the processor lacks is skipped, so a pass covers only the kernels of the machine at
    // hand.
    if (!vectorfill::fillKernelAvailable(kernel)) continue;
    for (int n = 0; n < 3000; ++n) {
      const int strategy = n % 4;
      const int Q = 1 + int(rng() % 80);
      const int R = 1 + int(rng() % 100);
      const std::string ref = smithWatermanRandomBases(rng, R, "ACGTN");
      const std::string read = n % 2 ? smithWatermanRandomBases(rng, Q) : mutate(rng, ref.substr(0, std::min(R, Q)), 0.2);
      const SWParameters& p = n % 3 == 0 ? kCheapOpen : kHap;
      // The area is sized from the read's real length, since mutate may return more or fewer bases
      // than it was given.
      std::vector<int32_t> area(vectorfill::areaWords(R, int(read.size())));
      CigarArray cigar;
      SWAlignmentResult result(&cigar);
      // Calls the fill directly with a caller-owned area, because this entry takes the kernel as
      // an argument.
      vectorfill::alignInArea(area.data(), result, ref.data(), R, read.data(), int(read.size()), p, strategy, kernel);
      SCOPED_TRACE(ref + " / " + read);
      expectSame({cigarToString(cigar), result.alignmentOffset, result.score, result.bestRow, result.bestColumn},
                 oracle(ref, read, p, strategy));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(SmithWaterman, VectorFillScoresOtherReferenceCharactersLikeN) {
  // "R" and "a" in the reference match only an N in the read, in the fill
  // and in the traceback alike.
  for (const char* ref : {"ACGRACG", "ACGaACG"}) {
    SCOPED_TRACE(ref);
    SWPairwiseAlignment aligner(false, SOFTCLIP);
    expectSame(run(aligner, ref, "ACGNACG", kHap), {"7M", 0, 1400, 7, 7});
    // Here the read carries the same character as the reference, yet the pair still counts as a
    // mismatch: six matches give 1200, less 150.
    const Outcome other = run(aligner, ref, std::string("ACG") + ref[3] + "ACG", kHap);
    EXPECT_EQ(other.score, 1200 - 150);
    expectSame(other, oracle(ref, std::string("ACG") + ref[3] + "ACG", kHap, SOFTCLIP));
  }
}

TEST(SmithWaterman, VectorScratchIsReusedAndRegrown) {
  std::mt19937 rng(7);
  SWPairwiseAlignment aligner(false, SOFTCLIP);
  const std::string ref1 = smithWatermanRandomBases(rng, 100), read1 = smithWatermanRandomBases(rng, 90);
  // The first call on a new aligner sets the capacity that the later steps compare against.
  run(aligner, ref1, read1, kHap);
  const int32_t first = aligner.scratchCapacity();
  EXPECT_EQ(uint64_t(first), vectorfill::areaWords(100, 90) + 512);
  const int32_t* area = aligner.scratch();
  // A shorter pair reuses the area.
  const std::string ref2 = smithWatermanRandomBases(rng, 60), read2 = smithWatermanRandomBases(rng, 50);
  // The area still holds the longer pair's data, so agreement with the oracle also shows that old
  // contents do not leak into the result.
  expectSame(run(aligner, ref2, read2, kHap), oracle(ref2, read2, kHap, SOFTCLIP));
  EXPECT_EQ(aligner.scratchCapacity(), first);
  EXPECT_EQ(aligner.scratch(), area);
  // A longer one regrows it to its need plus 512 words.
  const std::string ref3 = smithWatermanRandomBases(rng, 300), read3 = smithWatermanRandomBases(rng, 150);
  expectSame(run(aligner, ref3, read3, kHap), oracle(ref3, read3, kHap, SOFTCLIP));
  EXPECT_EQ(uint64_t(aligner.scratchCapacity()), vectorfill::areaWords(300, 150) + 512);
}

// A reference with tandem repeats, as assembled regions often have: many
// equal-scoring cells and gap placements.
std::string repeatRichReference(std::mt19937& rng, int n) {
  std::string s;
  while (int(s.size()) < n) {
    // About one step in three appends a unit of 1 to 4 bases repeated 2 to 9 times; the others
    // append 1 to 12 random bases.
    if (rng() % 3 == 0) {
      const std::string unit = smithWatermanRandomBases(rng, 1 + int(rng() % 4));
      for (int copies = 2 + int(rng() % 8); copies > 0; --copies) s += unit;
    } else {
      s += smithWatermanRandomBases(rng, 1 + int(rng() % 12));
    }
  }
  // The last piece may overshoot, so the string is cut to exactly n, possibly in the middle of a
  // unit.
  s.resize(size_t(n));
  return s;
}

TEST(SmithWaterman, StripFillEqualsTheScalarFill) {
  // The eight-lane full-matrix fill against the row-by-row one: the plain
  // aligner and the alternative-path aligner (plain and tie-marking), every
  // strategy; on every row count around a strip's eight rows, on
  // dangling-haplotype-like pairs (a window of a repeat-rich reference with
  // differences and a foreign end), on unrelated and tie-rich pairs, with N
  // and other characters; small and large pairs alternate on the thread's
  // work area.
  if (!stripfill::available()) return;  // the processor runs the scalar fill only
  std::mt19937 rng(20261214);
  static const SWParameters kCheapOpen = {3, -2, -1, -4};
  const SWParameters* params[] = {&kLocal, &kHap, &kDangling, &kCheapOpen};
  const int32_t strategies[] = {LOCAL, SOFTCLIP, ANCHOR_BOTH, ANCHOR_START, OVERHANG_MATCH};
  // Serves many pairs of different sizes, unlike the aligners built afresh for each call, so state
  // left by an earlier pair would show.
  SWPairwiseAlignment reused(true, LOCAL);
  int pairs = 0;
  for (int n = 0; n < 4000; ++n) {
    int R, Q;
    if (n < 400) {
      // The first 400 rounds walk the full grid of 1 to 20 rows by a target of 1 to 20 columns,
      // which includes row counts just below, at and above 8 and 16.
      R = 1 + n % 20;
      Q = 1 + n / 20;
    } else if (n % 1000 == 999) {
      R = 1200;  // an area too large to keep for the next call
      Q = 1000;
    } else {
      R = 1 + int(rng() % (n % 10 == 0 ? 700 : 120));
      Q = 1 + int(rng() % (n % 10 == 0 ? 500 : 120));
    }
    const int kind = n % 5;
    std::string ref = kind == 4 ? std::string(size_t(R), 'A') : repeatRichReference(rng, R);
    if (n % 7 == 0) ref[rng() % ref.size()] = n % 2 ? 'N' : 'a';
    std::string read;
    if (kind == 0 || kind == 4) {
      read = smithWatermanRandomBases(rng, Q, kind == 4 ? "AC" : "ACGTN");
    } else {
      // from is a valid index, so the window has at least one base, though near the end of the
      // reference it is shorter than Q.
      const int from = int(rng() % ref.size());
      read = mutate(rng, ref.substr(size_t(from), size_t(Q)), kind == 1 ? 0.02 : 0.15);
      if (kind == 3) read += smithWatermanRandomBases(rng, 1 + int(rng() % 30));
      if (kind == 2) read = smithWatermanRandomBases(rng, 1 + int(rng() % 20)) + read;
    }
    // Parameters change every round, the strategy every 4 and the aligner every 20, so sixty
    // rounds in a row cover all 4 * 5 * 3 combinations.
    const SWParameters& p = *params[n % 4];
    const int32_t strategy = strategies[(n / 4) % 5];
    const int aligner = (n / 20) % 3;  // plain, alternative-path plain, alternative-path marking
    SCOPED_TRACE(ref + " / " + read + " parameters " + std::to_string(n % 4) + " strategy " +
                 std::to_string(strategy) + " aligner " + std::to_string(aligner));
    // Called twice with the same inputs, so the strip switch is the one thing that differs between
    // the two results.
    auto alignOnce = [&](SWAlignmentResult& flags) {
      if (aligner == 0) {
        if (strategy == LOCAL && n % 2) return run(reused, ref, read, p, nullptr, &flags);
        SWPairwiseAlignment plain(true, strategy);
        return run(plain, ref, read, p, nullptr, &flags);
      }
      SWPairwiseAlignmentWithAlterPath alter(aligner == 1, strategy);
      return run(alter, ref, read, p, nullptr, &flags);
    };
    SWAlignmentResult stripFlags, scalarFlags;
    const Outcome strips = alignOnce(stripFlags);
    // setEnabled returns the previous setting, which is put back before the comparisons so that
    // leaving the loop on a failure does not keep strips off for later tests.
    const bool was = stripfill::setEnabled(false);
    const Outcome want = alignOnce(scalarFlags);
    stripfill::setEnabled(was);
    expectSame(strips, want);
    EXPECT_EQ(stripFlags.tieMarkFlag, scalarFlags.tieMarkFlag);
    EXPECT_EQ(stripFlags.secondaryMarkFlag, scalarFlags.secondaryMarkFlag);
    EXPECT_EQ(stripFlags.fillFlag, scalarFlags.fillFlag);
    if (::testing::Test::HasFailure()) break;
    ++pairs;
  }
  EXPECT_EQ(pairs, 4000);
}

TEST(SmithWaterman, PlainFillNeverStoresNegativeScores) {
  // Anchored at the start, a read of mismatches scores below 0 on the
  // vector path; the plain path floors every cell at 0.
  SWPairwiseAlignment plain(true, ANCHOR_START);
  SWPairwiseAlignment vec(false, ANCHOR_START);
  EXPECT_GE(run(plain, "AAAAAAAA", "CCCC", kHap).score, 0);
  // By the recurrence the best is to insert all four bases: 260 + 3 * 11 = 293, against 600 for
  // four mismatches, so the score is -293.
  EXPECT_LT(run(vec, "AAAAAAAA", "CCCC", kHap).score, 0);
}

TEST(SmithWatermanAlterPath, TieMarkFollowsGapsOnThePath) {
  SWPairwiseAlignmentWithAlterPath aligner(false, ANCHOR_START);
  SWAlignmentResult flags;
  const std::string ref = "ACGTTGCATGCCAGTA";
  // An equal pair has no gap on its path, so the mark must stay off; the same aligner then has to
  // set it for the three inserted G.
  run(aligner, ref, ref, kDangling, nullptr, &flags);
  EXPECT_FALSE(flags.tieMarkFlag);
  const Outcome ins = run(aligner, ref, "ACGTTGCAGGGTGCCAGTA", kDangling, nullptr, &flags);
  EXPECT_EQ(ins.cigar, "8M3I8M");
  EXPECT_TRUE(flags.tieMarkFlag);
  EXPECT_FALSE(flags.secondaryMarkFlag);
  EXPECT_FALSE(flags.fillFlag);
}

TEST(SmithWatermanAlterPath, LongGapRunsDecode) {
  // Gap runs of 1000 bases and more keep their length.
  std::mt19937 rng(3);
  const std::string left = smithWatermanRandomBases(rng, 60), right = smithWatermanRandomBases(rng, 60);
  const std::string middle = smithWatermanRandomBases(rng, 1200);
  // ANCHOR_BOTH ties both ends to the corners, so the missing middle must appear as one gap. The
  // 120 matches give 24000 and the gap costs 260 + 1199 * 11 = 13449, so the joined path still
  // scores 10551.
  SWPairwiseAlignmentWithAlterPath aligner(false, ANCHOR_BOTH);
  EXPECT_EQ(run(aligner, left + middle + right, left + right, kHap).cigar, "60M1200D60M");
  EXPECT_EQ(run(aligner, left + right, left + middle + right, kHap).cigar, "60M1200I60M");
}

namespace {

// Ten N on either side of the two 15-base halves make 50 bases, which puts the middle insertion
// after 25.
const std::string kSmithWatermanPad = "NNNNNNNNNN";
const std::string kLeft = "ACGTTGCAAGTCCAG";
const std::string kRight = "GATTACAGGCTTAAC";

}  // namespace

TEST(SmithWatermanPrefix, Cases) {
  const std::string ref = kSmithWatermanPad + kLeft + kRight + kSmithWatermanPad;
  const std::string ins = kSmithWatermanPad + kLeft + "ATC" + kRight + kSmithWatermanPad;
  struct Case {
    const char* name;
    std::string ref, read;
    bool shorten;
    Outcome want;
    bool shiftable;
  };
  // Where the shortcuts settle the whole pair, no matrix is filled and the case expects score 0
  // and end cell -1, -1. The shiftable case inserts an A beside an equal A, so the gap fits on
  // either side; it is reported at the left one, after 15 bases.
  const Case cases[] = {
      {"equal padded", ref, ref, true, {"50M", 0, 0, -1, -1}, false},
      {"middle insertion", ref, ins, false, {"25M3I25M", 0, 0, -1, -1}, false},
      // The prefix gives up three bases: the inner ANCHOR_BOTH alignment
      // covers 3 reference and 6 read bases and its score counts.
      {"shortened prefix", ref, ins, true, {"25M3I25M", 0, 600 - 260 - 22 + 200 * 47, 3, 6}, false},
      {"shiftable insertion", kSmithWatermanPad + "ACGTCA" + "GTTAC" + kSmithWatermanPad, kSmithWatermanPad + "ACGTCA" + "A" + "GTTAC" + kSmithWatermanPad, false,
       {"15M1I16M", 0, 0, -1, -1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SWPairwiseAlignmentPrefix aligner(SOFTCLIP, true, true, true, false, c.shorten);
    SWAlignmentResult flags;
    expectSame(run(aligner, c.ref, c.read, kHap, nullptr, &flags), c.want);
    EXPECT_EQ(flags.shiftableIndelFlag, c.shiftable);
  }
}

TEST(SmithWatermanPrefix, RecheckAndFallbackEqualTheFullAligner) {
  SWPairwiseAlignment full(false, SOFTCLIP);
  // Recheck of a shiftable indel.
  const std::string ref = kSmithWatermanPad + "ACGTCA" + "GTTAC" + kSmithWatermanPad;
  const std::string read = kSmithWatermanPad + "ACGTCA" + "A" + "GTTAC" + kSmithWatermanPad;
  SWPairwiseAlignmentPrefix recheck(SOFTCLIP, true, true, true, true, false);
  SWAlignmentResult flags;
  // With the recheck on, the shiftable pair must bring the full aligner's score and end cell, not
  // the 0 and -1, -1 of the shortcut.
  expectSame(run(recheck, ref, read, kHap, nullptr, &flags), run(full, ref, read, kHap));
  // No ten-N pad: the full aligner on the whole sequences.
  std::mt19937 rng(11);
  for (int n = 0; n < 50; ++n) {
    const std::string r = smithWatermanRandomBases(rng, 5 + int(rng() % 60));
    const std::string q = mutate(rng, r, 0.1);
    SWPairwiseAlignmentPrefix prefix(SOFTCLIP, false, false, false, false, true);
    expectSame(run(prefix, r, q, kHap), run(full, r, q, kHap));
  }
  // A reference shorter than the pad takes the fallback without reading
  // past its end.
  SWPairwiseAlignmentPrefix prefix(SOFTCLIP, true, true, true, false, true);
  const std::string shortRef = "NNNN";
  expectSame(run(prefix, shortRef, "NNNN", kHap), run(full, shortRef, "NNNN", kHap));
}

TEST(SmithWatermanPrefix, ShortcutsAcceptEmptyPieces) {
  // ANCHOR_START ignores reference left after the read, but read left after the reference becomes
  // an insertion. An empty read yields an empty cigar here, where the full aligner throws.
  SWPairwiseAlignmentPrefix prefix(ANCHOR_START, false, false, false, false, false);
  EXPECT_EQ(run(prefix, "ACGTAC", "ACG", kHap).cigar, "3M");
  EXPECT_EQ(run(prefix, "ACG", "ACGTAC", kHap).cigar, "3M3I");
  EXPECT_EQ(run(prefix, "ACG", "", kHap).cigar, "");
}

TEST(SmithWaterman, ResultCigarIsReplacedAndRequired) {
  const std::string ref = "ACGTACGTAC";
  SWPairwiseAlignment vec(false, SOFTCLIP);
  SWPairwiseAlignmentWithAlterPath alter(false, ANCHOR_START);
  SWPairwiseAlignmentPrefix prefix(SOFTCLIP, true, true, true, false, true);
  for (SmithWaterman* aligner : std::vector<SmithWaterman*>{&vec, &alter, &prefix}) {
    // Starts with old content, so an aligner that appended would give 3S4M10M.
    CigarArray cigar = parseCigarString("3S4M");
    SWAlignmentResult result(&cigar);
    aligner->align(result, ref.data(), 10, ref.data(), 10, kHap);
    EXPECT_EQ(cigarToString(cigar), "10M");
    // A result built without a cigar is a caller's mistake and raises logic_error, while unusable
    // sequences raise runtime_error.
    SWAlignmentResult noCigar;
    EXPECT_THROW(aligner->align(noCigar, ref.data(), 10, ref.data(), 10, kHap), std::logic_error);
  }
}
