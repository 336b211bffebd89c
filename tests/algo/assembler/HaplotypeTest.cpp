/*
 * Checks how a haplotype and its CIGAR are turned into variant events, how both are printed, and
 * how the result set stores haplotypes. A haplotype is built over caller-owned bases, is given its
 * CIGAR afterwards, and is then compared with a reference haplotype by getEvents. The table test
 * pins the coordinates and alleles of single events. The last test closes the loop on random
 * sequences by applying the events to the reference and expecting the haplotype back.
 */
#include "algo/assembler/Haplotype.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Event.h"
#include "algo/assembler/GenomeLoc.h"
#include "algo/assembler/HaplotypeAlignment.h"

namespace {

// Shared by the locations below, so that the result set test can compare a copied contig by
// pointer.
const char* kContig = "chr1";

GenomeLoc loc(int start, int end, const char* contig = kContig) {
  GenomeLoc l;
  l.start = start;
  l.end = end;
  l.contig = contig;
  return l;
}

// Gives type:start-end:allele; for an event. In the expected strings type 0 is a substitution, 1
// an insertion, 2 a deletion and 3 a soft clip.
std::string describeEvents(const std::vector<Event>& events) {
  std::string s;
  for (const Event& e : events)
    s += std::to_string(e.type) + ":" + std::to_string(e.loc.start) + "-" + std::to_string(e.loc.end) + ":" +
         e.alleleText() + ";";
  return s;
}

// The printer writes to a FILE*, so its text is collected through a temporary file. The rewind is
// required between writing and reading, and c has to be an int so that EOF differs from a byte
// value.
std::string withPrintedEvents(const Haplotype& hap, const Haplotype& ref, bool withScore) {
  FILE* f = std::tmpfile();
  printHaplotypeEvents(f, hap, ref, withScore);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += char(c);
  std::fclose(f);
  return text;
}

}  // namespace

TEST(Haplotype, GetEvents) {
  // Reference at 100..120 on chr1.
  const std::string refBases = "ACGTACGTTGCAAGTCCAGT";
  Haplotype ref(refBases.data(), refBases.size(), loc(100, 120), true);
  struct Case {
    const char* name;
    std::string hap;
    const char* cigar;
    int start;
    const char* want;
  };
  // Indels are anchored on the base before them. In 10M2I10M the tenth base G at 109 and the
  // inserted GG give 109-110:GGG, and in 10M3D7M the same G replaces itself and three deleted
  // bases, 109-113. A clip is joined to the aligned base next to it, so 5S20M gives TTTTTA at 100.
  // With no base to anchor on, as for an insertion in front, no event is expected.
  const Case cases[] = {
      {"equal to the reference", refBases, "20M", 100, ""},
      {"A against N", "ACGTACGTTGCAAGTCCAGN", "20M", 100, ""},
      {"a against C", "ACGTACGTTGaAAGTCCAGT", "20M", 100, "0:110-111:a;"},
      {"insertion first", "TTACGTACGTTGCAAGTCCAGT", "2I20M", 100, ""},
      {"insertion last", "ACGTACGTTGCAAGTCCAGTTT", "20M2I", 100, ""},
      {"10M2I10M", "ACGTACGTTGGGCAAGTCCAGT", "10M2I10M", 100, "1:109-110:GGG;"},
      {"deletion at position 0", "CGTACGTTGCAAGTCCAGT", "1D19M", 100, ""},
      {"10M3D7M", "ACGTACGTTGGTCCAGT", "10M3D7M", 100, "2:109-113:G;"},
      {"5S20M", "TTTTTACGTACGTTGCAAGTCCAGT", "5S20M", 100, "3:100-101:TTTTTA;"},
      {"20M5S", "ACGTACGTTGCAAGTCCAGTGGGGG", "20M5S", 100, "3:119-120:TGGGGG;"},
      {"offset haplotype", "GTTGCA", "6M", 106, ""},
      {"SNP in offset haplotype", "GTTCCA", "6M", 106, "0:109-110:C;"},
      // A leading deletion leaves no base before an indel that follows it.
      {"deletion then insertion", "GGGCGTACGTTGCAAGTCCAGT", "1D3I19M", 100, ""},
      {"deletion at haplotype offset 0", "GTACGTTGCAAGTCCAGT", "1N1D18M", 100, ""},
      {"deletion after an insertion", "GGTACGTTGCAAGTCCAGT", "1D1I1D18M", 100, "2:100-102:G;"},
      {"non-ACGT inserted bases", "ACGTACGTTGNNCAAGTCCAGT", "10M2I10M", 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Haplotype hap(c.hap.data(), c.hap.size(), loc(c.start, 120), false);
    hap.cigar = parseCigarString(c.cigar);
    std::vector<Event> events;
    hap.getEvents(ref, events);
    EXPECT_EQ(describeEvents(events), c.want);
    for (const Event& e : events) {
      EXPECT_STREQ(e.loc.contig, kContig);
      // Events point back to the haplotype they came from, so hap has to outlive them.
      EXPECT_EQ(e.haplotype, &hap);
    }
  }
}

TEST(Haplotype, TextForms) {
  EXPECT_EQ(loc(5, 9, "").toString(), "unmapped");
  EXPECT_EQ(loc(5, 9).toString(), "chr1:5-9");
  const std::string refBases = "ACGTACGTTG";
  Haplotype ref(refBases.data(), refBases.size(), loc(100, 110), true);
  ref.cigar = parseCigarString("10M");
  const std::string hapBases = "ACGTTCGTTG";
  // The score is printed in thousandths without decimals: -1.2345 is -1234.5 thousandths and
  // appears as -1235.
  Haplotype hap(hapBases.data(), hapBases.size(), loc(100, 110), false, -1.2345);
  hap.cigar = parseCigarString("10M");
  EXPECT_EQ(hap.toString(true), "bases=ACGTTCGTTG,len=10,GenomeLoc=chr1:100-110,isRef=f,score=-1235*.001,cigar=10M");
  EXPECT_EQ(ref.toString(false), "bases=ACGTACGTTG,len=10,GenomeLoc=chr1:100-110,isRef=t,score=0*.001,cigar=10M");
  // Without the score option the text shows 0, although this haplotype carries -1.2345.
  EXPECT_EQ(withPrintedEvents(hap, ref, false),
            "bases=ACGTTCGTTG,len=10,GenomeLoc=chr1:100-110,isRef=f,score=0*.001,cigar=10M"
            ",events=EventMap{chr1:104-105/T,}");
  EXPECT_EQ(withPrintedEvents(ref, ref, false),
            "bases=ACGTACGTTG,len=10,GenomeLoc=chr1:100-110,isRef=t,score=0*.001,cigar=10M,events=EventMap{}");
  const std::string longBases(2000, 'A');
  Haplotype longHap(longBases.data(), longBases.size(), loc(0, 2000), false);
  // The 2000 bases alone exceed the limit, so the text is cut to 1023 characters.
  EXPECT_EQ(longHap.toString(false).size(), 1023u);
}

TEST(AssemblyResultSet, KeepsDistinctCopiesAndFirstReference) {
  const std::string a = "ACGTACGT", b = "ACGTACGA", prefix = "ACGTACG";
  AssemblyResultSet set;
  Haplotype refHap(a.data(), a.size(), loc(0, 8), true);
  refHap.cigar = parseCigarString("8M");
  Haplotype other(b.data(), b.size(), loc(0, 8), false, 2.5);
  Haplotype again(a.data(), a.size(), loc(0, 8), false);
  // A second reference with other bases is accepted into the set, but refHaplotype() must keep
  // returning the first.
  Haplotype secondRef(prefix.data(), prefix.size(), loc(0, 8), true);
  EXPECT_TRUE(set.add(&refHap));
  EXPECT_TRUE(set.add(&other));
  EXPECT_FALSE(set.add(&again));  // same bases as the reference
  EXPECT_TRUE(set.add(&secondRef));  // a prefix is a different haplotype
  ASSERT_EQ(set.haplotypes().size(), 3u);
  EXPECT_EQ(set.refHaplotype(), set.haplotypes()[0]);
  const Haplotype* copy = set.haplotypes()[0];
  EXPECT_NE(copy, &refHap);
  // The copy has its own bases, which it owns and ends with a NUL after len characters, so the
  // caller's buffer is not shared. The contig below, in contrast, is expected to be the same
  // pointer.
  EXPECT_NE(copy->bases, refHap.bases);
  EXPECT_TRUE(copy->ownsBases);
  EXPECT_EQ(copy->bases[copy->len], '\0');
  EXPECT_EQ(cigarToString(copy->cigar), "8M");
  EXPECT_EQ(copy->loc.contig, kContig);
  EXPECT_DOUBLE_EQ(set.haplotypes()[1]->score, 2.5);
  EXPECT_TRUE(set.contains(again));
  const std::string absent = "TTTTTTTT";
  EXPECT_FALSE(set.contains(Haplotype(absent.data(), absent.size(), loc(0, 8), false)));
  // Zero length is a valid haplotype like the others: accepted once, then refused as a duplicate.
  Haplotype empty("", 0, loc(0, 8), false);
  EXPECT_TRUE(set.add(&empty));
  EXPECT_FALSE(set.add(&empty));
  try {
    set.add(nullptr);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "input haplotype == NULL");
  }
}

namespace {

std::string haplotypeRandomBases(std::mt19937& rng, int n) {
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// Variants at least `gap` bases apart, none in the first and last 15 bases.
std::string addVariants(std::mt19937& rng, const std::string& ref, int count, int gap, int* snps) {
  // Walks along ref and copies it to hap, changing something whenever i reaches next. The steps
  // between variants must exceed the longest deletion, four bases, or i could jump over next and
  // the equality test would not fire again.
  std::string hap;
  int next = 15 + int(rng() % gap);
  *snps = 0;
  for (int i = 0; i < int(ref.size()); ++i) {
    if (i == next && count > 0 && i < int(ref.size()) - 15) {
      --count;
      next += gap + int(rng() % gap);
      switch (rng() % 3) {
        case 0: {
          char c = ref[i];
          while (c == ref[i]) c = "ACGT"[rng() % 4];
          hap += c;
          ++*snps;
          // Skips the copy at the end of the loop, because the changed base already stands in for
          // ref[i].
          continue;
        }
        case 1:
          // One to four bases go in front of ref[i], which the break still lets through to the
          // copy below.
          hap += haplotypeRandomBases(rng, 1 + int(rng() % 4));
          break;
        default:
          // Adds 0 to 3 here and one more through the loop's own increment, so one to four
          // reference bases are dropped.
          i += int(rng() % 4);
          continue;
      }
    }
    hap += ref[i];
  }
  return hap;
}

}  // namespace

TEST(Haplotype, EventsRebuildTheHaplotype) {
  std::mt19937 rng(17);
  int checked = 0;
  for (int n = 0; n < 300; ++n) {
    const std::string refBases = haplotypeRandomBases(rng, 80 + int(rng() % 120));
    int snps = 0;
    const std::string hapBases = addVariants(rng, refBases, 1 + int(rng() % 4), 20, &snps);
    CigarArray cigar;
    // A pair that can't be aligned is skipped. The count at the end keeps this from hollowing out
    // the test: more than 250 of the 300 rounds must have been checked.
    if (!alignHapToRef(refBases.data(), int(refBases.size()), hapBases.data(), int(hapBases.size()), cigar))
      continue;
    Haplotype ref(refBases.data(), refBases.size(), loc(1000, 1000 + int(refBases.size())), true);
    Haplotype hap(hapBases.data(), hapBases.size(), ref.loc, false);
    hap.cigar = cigar;
    std::vector<Event> events;
    hap.getEvents(ref, events);
    std::string rebuilt = refBases;
    // Events are applied from the last to the first, since a replacement may change the length.
    // Turning one base into GGG moves what lies behind it by two, while the positions before it,
    // still to be handled, stay valid.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      const size_t at = size_t(it->loc.start - 1000);
      rebuilt.replace(at, size_t(it->loc.end - it->loc.start), it->alleleText());
    }
    SCOPED_TRACE(refBases + " / " + hapBases + " " + cigarToString(cigar));
    EXPECT_EQ(rebuilt, hapBases);
    ++checked;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(checked, 250);
}
