/*
 * Checks parsing, trimming, composing, left-aligning and appending of alignments held as arrays of
 * packed length-and-operator elements. Tables of small cases come first, written and compared as
 * cigar text, so parsing and printing carry the other tests too. Two randomized tests follow:
 * composition is compared with a slow column-by-column model, and left alignment is held to what
 * it must preserve. Their seeds are fixed, so a failing input comes back on the next run.
 */
#include "algo/assembler/Cigar.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Malformed text parses to an empty array, so a typo in a table would otherwise be tested as an
// empty alignment. EXPECT is used because the ASSERT macros need a function returning void.
CigarArray cig(const std::string& text) {
  CigarArray c = parseCigarString(text);
  EXPECT_FALSE(c.empty()) << text;
  return c;
}

}  // namespace

TEST(Cigar, ParseCigarString) {
  struct Case {
    const char* text;
    const char* want;  // "" for an empty result
    size_t elements;
  };
  // One bad element empties the whole result: "3M2" doesn't yield 3M. Equal neighbours merge, and
  // the limit holds for the merged length too, hence the refusal of 200000000M100000000M.
  // 4294967297 is 2^32 + 1 and would pass as 1M if it were cut to 32 bits.
  const Case cases[] = {
      {"3M2I5M", "3M2I5M", 3}, {"3M3M", "6M", 1},  {"10S5M1D3=2X4H", "10S5M1D3=2X4H", 6},
      {"0M", "", 0},           {"M", "", 0},       {"3Q", "", 0},
      {"-3M", "", 0},          {"3", "", 0},       {"", "", 0},
      {"3M2", "", 0},          {"268435455M", "268435455M", 1},
      // Element lengths outside 1 .. 2^28-1 are refused, never truncated.
      {"268435456M", "", 0},   {"4294967297M", "", 0}, {"200000000M100000000M", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CigarArray parsed = parseCigarString(c.text);
    EXPECT_EQ(parsed.size(), c.elements);
    EXPECT_EQ(cigarToString(parsed), c.want);
  }
  EXPECT_EQ(parseCigarString("3M2I5M")[1], makeCigarElement(2, kCigarIns));
}

TEST(Cigar, TrimCigar) {
  struct Case {
    const char* cigar;
    int first, last;
    const char* want;
  };
  // first and last are inclusive, 0-based positions on the query, and last may lie past its end.
  // In 5S10M5S, 3 to 16 keeps clip bases 3 and 4, the M bases 5 to 14 and clip bases 15 and 16. A
  // deletion touching either edge of the range is kept.
  const Case cases[] = {
      {"20M", 10, 14, "5M"},       {"10M2D10M", 10, 19, "2D10M"}, {"10M3D", 0, 9, "10M3D"},
      {"5M5I10M", 10, 24, "10M"},  {"5S10M5S", 3, 16, "2S10M2S"}, {"10M2D10M", 0, 9, "10M2D"},
      {"10M5H", 0, 9, "10M"},  // the walk ends before the H
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    CigarArray cigar = cig(c.cigar);
    trimCigar(cigar, c.first, c.last);
    EXPECT_EQ(cigarToString(cigar), c.want);
  }
  CigarArray hard = cig("5H10M");
  // Caught by hand because the message is checked as well as the type. Here the H comes first, so
  // the walk can't end before reaching it.
  try {
    trimCigar(hard, 0, 9);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported cigar operator in trimCigar");
  }
}

TEST(Cigar, ComposeCigar) {
  struct Case {
    const char* readToHap;
    const char* hapToRef;
    int readOffset;
    const char* want;
    int wantOffset;
  };
  // The result is the read's cigar on the reference plus its start there. At offset 5 on 5M3D10M
  // the read begins behind the deletion, which goes into the start, 5 + 3 = 8, and not into the
  // cigar. In 2M1D2M on 5M2I10M at 4, the second M base sits on an inserted base and becomes I,
  // and the D removes the other inserted base, so both vanish.
  const Case cases[] = {
      {"10M", "5M3D10M", 0, "5M3D5M", 0},
      {"10M", "5M3D10M", 5, "10M", 8},
      {"10M", "5M2I10M", 0, "5M2I3M", 0},
      {"2M1D2M", "5M2I10M", 4, "1M1I2M", 4},
      {"5M", "10M", 12, "5M", 12},  // starts past the haplotype's end
      {"4M2I4M", "6M", 0, "4M2I4M", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.readToHap) + " on " + c.hapToRef);
    CigarArray out;
    EXPECT_EQ(composeCigar(cig(c.readToHap), cig(c.hapToRef), out, c.readOffset), c.wantOffset);
    EXPECT_EQ(cigarToString(out), c.want);
  }
}

TEST(Cigar, LeftAlignSingleIndel) {
  struct Case {
    const char* cigar;
    const char* ref;
    const char* query;
    bool strict;
    const char* want;
  };
  // An indel moves left while the base it passes equals the one at its far end; the deleted G of
  // CAAAG can't pass an A. Strict mode also refuses to pass columns where query and reference
  // differ, as in CGGG against CAAAA. 3M2M arrives as 5M, since cig() merges neighbours, and
  // stands for input without an indel.
  const Case cases[] = {
      {"4M1D", "CAAAA", "CAAA", false, "1M1D3M"}, {"4M1D", "AAAAA", "AAAA", false, "1D4M"},
      {"4M1D", "CAAAG", "CAAA", false, "4M1D"},   {"4M1I", "CAAA", "CAAAA", false, "1M1I3M"},
      {"4M1I", "CGGG", "CAAAA", false, "1M1I3M"},  {"4M1I", "CGGG", "CAAAA", true, "4M1I"},
      {"3M2M", "CAAAA", "CAAAA", false, "5M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cigar) + " " + c.ref);
    CigarArray cigar = cig(c.cigar);
    leftAlignSingleIndel(cigar, c.ref, c.query, c.strict);
    EXPECT_EQ(cigarToString(cigar), c.want);
  }
}

TEST(Cigar, LeftAlignCigarSequentially) {
  CigarArray out;
  leftAlignCigarSequentially(cig("3S5M"), "AAAAA", 5, "CCCAAAAA", 8, 0, 0, out, false);
  EXPECT_EQ(cigarToString(out), "3S5M");
  // Each indel moves left within the M run since the previous indel.
  CigarArray cigar = cig("5M1D4M1I3M");
  const char* ref = "CTAAAAGGGTAC";
  const char* query = "CTAAAGGGTTAC";
  // Input and output are the same array, which has to work. The deletion passes three A's, 5M
  // becoming 2M, and the insertion passes one T, so the run between them is 3 + 4 - 1 = 6 and the
  // last one 3 + 1 = 4.
  leftAlignCigarSequentially(cigar, ref, 12, query, 12, 0, 0, cigar, false);
  EXPECT_EQ(cigarToString(cigar), "2M1D6M1I4M");
  // An S before the M keeps the piece as it is.
  leftAlignCigarSequentially(cig("2S3M1D2M"), "AAAAAA", 6, "CCAAAAA", 7, 0, 0, out, false);
  EXPECT_EQ(cigarToString(out), "2S3M1D2M");
  // out still holds the previous result here, so empty input must clear it.
  leftAlignCigarSequentially(CigarArray(), "A", 1, "A", 1, 0, 0, out, false);
  EXPECT_TRUE(out.empty());
}

namespace {

// Per-base columns of an alignment: the M-column base pairs in order.
std::string matchColumns(const CigarArray& cigar, const std::string& ref, const std::string& query) {
  std::string cols;
  size_t r = 0, q = 0;
  for (uint32_t e : cigar) {
    const uint32_t op = cigarOp(e), n = cigarLength(e);
    for (uint32_t k = 0; k < n; ++k) {
      if (op == kCigarMatch) cols += std::string(1, ref[r]) + query[q];
      if (consumesReference(op)) ++r;
      if (consumesQuery(op)) ++q;
    }
  }
  return cols;
}

// Even elements are M and odd ones are drawn from all three operators, so neighbours may merge and
// the array can be shorter than elements. With withIndelFirst the first one is drawn too; without
// it the alignment starts with M.
CigarArray randomAlignment(std::mt19937& rng, int elements, bool withIndelFirst) {
  CigarArray c;
  for (int i = 0; i < elements; ++i) {
    const uint32_t ops[3] = {kCigarMatch, kCigarIns, kCigarDel};
    uint32_t op = (i % 2 == 0 && !(withIndelFirst && i == 0)) ? kCigarMatch : ops[rng() % 3];
    appendCigarOp(c, 1 + rng() % 6, op);
  }
  return c;
}

// composeCigar written column by column: every read column goes through the
// haplotype base it sits on to the reference.
std::string composeByColumns(const CigarArray& readToHap, const CigarArray& hapToRef, int readOffset,
                             int* refOffset) {
  // One entry for each haplotype base plus one for deletions behind the last. 5M3D10M sets entry 5
  // to 3.
  std::vector<int> delBefore(1, 0);  // reference bases deleted before haplotype base p
  std::vector<bool> aligned;
  for (uint32_t e : hapToRef) {
    for (uint32_t k = 0; k < cigarLength(e); ++k) {
      if (cigarOp(e) == kCigarDel) {
        ++delBefore.back();
      } else {
        // True where the haplotype base sits on a reference base, false where it is inserted.
        aligned.push_back(cigarOp(e) == kCigarMatch);
        delBefore.push_back(0);
      }
    }
  }
  const int hapLen = int(aligned.size());
  int off = 0;
  for (int p = 0; p < readOffset && p < hapLen; ++p) off += delBefore[p] + (aligned[p] ? 1 : 0);
  // Past the haplotype's end the read runs along the reference base for base: offset 12 on 10M
  // gives 10 + 0 + 2 = 12, with the cigar unchanged.
  if (readOffset >= hapLen) {
    *refOffset = off + delBefore[hapLen] + (readOffset - hapLen);
    return cigarToString(readToHap);
  }
  off += delBefore[readOffset];
  CigarArray out;
  auto put = [&](uint32_t op) {
    // A deletion before anything else was written moves the start instead, so the cigar doesn't
    // begin with D.
    if (out.empty() && op == kCigarDel) ++off; else appendCigarOp(out, 1, op);
  };
  int p = readOffset;
  bool pendingDone = true;  // deletions before the read's first base went to the offset
  for (uint32_t e : readToHap) {
    for (uint32_t k = 0; k < cigarLength(e); ++k) {
      const uint32_t op = cigarOp(e);
      // An insertion in the read uses up no haplotype base. It leaves p alone and goes ahead of
      // deletions still pending there.
      if (op == kCigarIns) { put(kCigarIns); continue; }
      // Behind the last haplotype base, with its trailing deletions written, the read's operators
      // pass through as they are.
      if (p > hapLen || (p == hapLen && pendingDone)) { put(op); continue; }
      if (!pendingDone) for (int d = 0; d < delBefore[p]; ++d) put(kCigarDel);
      pendingDone = false;
      if (p == hapLen) { pendingDone = true; put(op); ++p; continue; }
      // A read base on an inserted haplotype base is an insertion to the reference. A read
      // deletion of an inserted base writes nothing, as neither read nor reference has it.
      if (op == kCigarMatch) put(aligned[p] ? kCigarMatch : kCigarIns);
      else if (aligned[p]) put(kCigarDel);
      ++p;
    }
  }
  *refOffset = off;
  return cigarToString(out);
}

}  // namespace

TEST(Cigar, ComposeEqualsComposingColumns) {
  std::mt19937 rng(5);
  for (int n = 0; n < 3000; ++n) {
    const CigarArray hapToRef = randomAlignment(rng, 1 + int(rng() % 7), n % 5 == 0);
    const CigarArray readToHap = randomAlignment(rng, 1 + int(rng() % 5), false);
    const int hapLen = int(cigarQueryLength(hapToRef));
    // Runs from 0 to hapLen + 1, so reads starting at and past the haplotype's end are covered, as
    // is a haplotype of length 0.
    const int readOffset = int(rng() % (hapLen + 2));
    SCOPED_TRACE(cigarToString(readToHap) + " on " + cigarToString(hapToRef) + " at " + std::to_string(readOffset));
    CigarArray out;
    const int got = composeCigar(readToHap, hapToRef, out, readOffset);
    int want = 0;
    // This call also fills want, so the offset check has to come after it.
    EXPECT_EQ(cigarToString(out), composeByColumns(readToHap, hapToRef, readOffset, &want));
    EXPECT_EQ(got, want);
    // Stops at the first bad input, whose trace is enough to repeat it.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Cigar, LeftAlignmentKeepsLengthsAndColumns) {
  std::mt19937 rng(9);
  for (int n = 0; n < 3000; ++n) {
    // Low-complexity sequences so that indels have room to move.
    std::string ref;
    for (int i = 0; i < 60; ++i) ref += "AC"[rng() % 2];
    CigarArray cigar;
    std::string query;
    size_t r = 0;
    while (r < ref.size()) {
      // M comes first and after each indel, so an indel has an M run on its left to move through.
      const uint32_t op = cigar.empty() || cigarOp(cigar.back()) != kCigarMatch ? kCigarMatch
                                                                                : (rng() % 2 ? kCigarIns : kCigarDel);
      const uint32_t len = std::min<uint32_t>(1 + rng() % 4, uint32_t(ref.size() - r));
      // M copies the reference, so its columns match and strict mode has no mismatch to stop at.
      // The loop ends once the whole reference is used up.
      if (op == kCigarMatch) query += ref.substr(r, len), r += len;
      if (op == kCigarDel) r += len;
      if (op == kCigarIns) for (uint32_t k = 0; k < len; ++k) query += "AC"[rng() % 2];
      appendCigarOp(cigar, len, op);
    }
    CigarArray out;
    leftAlignCigarSequentially(cigar, ref.data(), int(ref.size()), query.data(), int(query.size()), 0, 0, out,
                               n % 2 == 1);
    SCOPED_TRACE(cigarToString(cigar) + " -> " + cigarToString(out));
    EXPECT_EQ(cigarReferenceLength(out), cigarReferenceLength(cigar));
    EXPECT_EQ(cigarQueryLength(out), cigarQueryLength(cigar));
    // The lengths alone would let an indel land in the wrong place; equal column text shows that
    // the same bases are still paired.
    EXPECT_EQ(matchColumns(out, ref, query), matchColumns(cigar, ref, query));
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Cigar, AppendMergesAndAbsorbsLeadingDeletion) {
  CigarArray c;
  int32_t offset = 0;
  // A deletion in front of an empty array is added to offset and not stored, while the 1D appended
  // after the M elements stays.
  appendCigarElement(c, makeCigarElement(3, kCigarDel), offset);
  EXPECT_EQ(offset, 3);
  EXPECT_TRUE(c.empty());
  appendCigarElement(c, makeCigarElement(4, kCigarMatch), offset);
  appendCigarElement(c, makeCigarElement(2, kCigarMatch), offset);
  appendCigarElement(c, makeCigarElement(1, kCigarDel), offset);
  EXPECT_EQ(cigarToString(c), "6M1D");
  appendCigarOp(c, 0, kCigarIns);
  EXPECT_EQ(cigarToString(c), "6M1D");
  // A merge past the 28-bit length starts a new element.
  CigarArray big;
  appendCigarOp(big, kMaxCigarElementLength, kCigarMatch);
  // Appending splits where parsing refuses: the 5 don't fit into the full element, so they get
  // their own and no base is lost.
  appendCigarOp(big, 5, kCigarMatch);
  EXPECT_EQ(big.size(), 2u);
  EXPECT_EQ(cigarQueryLength(big), int64_t(kMaxCigarElementLength) + 5);
}
