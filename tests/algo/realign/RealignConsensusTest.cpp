/*
 * Checks the pieces of indel realignment one at a time: rewriting a read's record, building a
 * consensus from a known indel or from a read, shifting an indel left, fitting a read onto a
 * consensus, and picking the best consensus. Reads are made from SAM text with 1-based positions,
 * while windows, new starts and consensus offsets count from 0. CIGARs go in and come out as text
 * through two small converters, which keeps the expected values readable. The parallel search has
 * no fixed expected result; it is measured against the serial search on the same random input.
 */
#include "algo/realign/RealignConsensus.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/realign/AlignedRead.h"
#include "base/coop.h"
#include "readdata/bam/BamRecord.h"
#include "support/SamReads.h"

namespace {

// Each letter is looked up in BAM's operation order, so the index found is the operation code:
// 2M3D gives length 2 with code 0, then length 3 with code 2. The text must use valid letters,
// each with a length before it; an empty text gives an empty CIGAR.
std::vector<uint32_t> cigarOf(const std::string& text) {
  std::vector<uint32_t> out;
  uint32_t n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + uint32_t(c - '0');
      continue;
    }
    out.push_back(bam_cigar_gen(n, int(std::string("MIDNSHP=XB").find(c))));
    n = 0;
  }
  return out;
}

std::string textOf(const std::vector<uint32_t>& cigar) {
  std::string out;
  appendCigarText(cigar.data(), cigar.size(), &out);
  return out;
}

// pos1 is 1-based, so 1001 becomes record position 1000. extra is pasted straight after the
// quality and must bring its own leading tab.
std::string samLine(const std::string& name, int pos1, const std::string& cigar, const std::string& bases,
                    const std::string& extra = "") {
  return name + "\t0\tc1\t" + std::to_string(pos1) + "\t60\t" + cigar + "\t*\t0\t0\t" + bases + "\tI" + extra;
}

// The type letter is part of the result, so a comparison also pins how an integer is stored: C:3
// is one unsigned byte, i:1001 a signed 32-bit value. A missing tag reads as "-".
std::string tagText(const bam1_t* b, const char* tag) {
  const uint8_t* f = bam_aux_find(b, tag);
  if (!f) return "-";
  return std::string(1, char(f[0])) + ":" + (f[0] == 'Z' ? std::string(bam_aux_to_str(f)) : std::to_string(bam_aux_to_int(f)));
}

TEST(AlignedRead, RealignedRecord) {
  const std::string aligned(90, 'A');
  std::string bases = std::string(10, 'C') + aligned;
  testutil::SamReads reads;
  const BAMRead* withNm = reads.add(samLine("r", 1001, "10S90M", bases, "\tNM:i:5\tMD:Z:90"));
  const BAMRead* without = reads.add(samLine("s", 1001, "10S90M", bases));
  // The window holds the aligned bases with two more after the 60th and one
  // mismatch: NM 3 (1 mismatch + 2 deleted).
  std::string window = std::string(60, 'A') + "GG" + std::string(30, 'A');
  window[5] = 'T';
  // One read carries NM and the other does not: an existing NM is renewed, but none is added where
  // there was none. MD must be gone from both.
  for (const BAMRead* read : {withNm, without}) {
    AlignedRead a(read, 10, 0);
    // The read began at 1000, so this is a move of 6 bases, well within the limit of 200. OP then
    // has to hold the old start, 1-based 1001.
    a.newStart = 994;
    // This CIGAR covers just the 90 aligned bases; the soft clip of 10, the length given to the
    // constructor, comes back in front.
    a.setCigarWithClips(cigarOf("60M2D30M"));
    EXPECT_EQ(textOf(a.newCigar), "10S60M2D30M");
    ASSERT_TRUE(a.hasNewAlignment(200));
    // 60M2D30M spans 92 reference bases, exactly the window's length, and the window begins at the
    // read's new start.
    a.computeEditDistance(window.data(), int32_t(window.size()), 994);
    EXPECT_EQ(a.editDistance, 3);
    a.mapq = 70;
    bam1_t* b = a.buildRecord(true);
    ASSERT_NE(b, nullptr);
    std::string cigar;
    appendCigarText(bam_get_cigar(b), b->core.n_cigar, &cigar);
    EXPECT_EQ(cigar, "10S60M2D30M");
    EXPECT_EQ(b->core.pos, 994);
    EXPECT_EQ(b->core.qual, 70);
    // The bin depends on both start and end of the alignment, so it has to follow the new position
    // and CIGAR.
    EXPECT_EQ(b->core.bin, bam_reg2bin(994, uint32_t(bam_footprint_end(b))));
    EXPECT_EQ(b->core.l_qseq, 100);
    EXPECT_EQ(tagText(b, "OC"), "Z:10S90M");
    EXPECT_EQ(tagText(b, "OP"), "i:1001");
    EXPECT_EQ(tagText(b, "MD"), "-");
    EXPECT_EQ(tagText(b, "NM"), read == withNm ? "C:3" : "-");
    bam_destroy1(b);
  }
}

TEST(AlignedRead, WhatCountsAsNewAlignment) {
  testutil::SamReads reads;
  const BAMRead* read = reads.add(samLine("r", 1001, "50M", std::string(50, 'A')));
  struct Case {
    const char* cigar;
    int32_t newStart;
    bool expected;
  } cases[] = {
      {"", 900, false},         // no new CIGAR
      {"50M", 990, false},      // the read's own CIGAR, even moved
      {"20M2D30M", -1, true},   // unset start: the read's
      {"20M2D30M", 800, true},  // 200 bases
      {"20M2D30M", 799, false}, // 201 bases
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cigar) + " " + std::to_string(c.newStart));
    AlignedRead a(read, 0, 0);
    a.newCigar = cigarOf(c.cigar);
    a.newStart = c.newStart;
    EXPECT_EQ(a.hasNewAlignment(200), c.expected);
  }
  // A deletion ending the alignment is not counted.
  AlignedRead a(read, 0, 0);
  a.newCigar = cigarOf("50M2D");
  const std::string window(60, 'A');
  // The window is all A like the read, so only the two deleted bases at the end could raise the
  // count from 0.
  a.computeEditDistance(window.data(), 60, 1000);
  EXPECT_EQ(a.editDistance, 0);
}

TEST(Consensus, FromKnownIndels) {
  std::string window(100, 'A');
  // i * 7 % 4 runs 0, 3, 2, 1, so the window repeats ATGC and neighbouring bases differ;
  // window[40] is A.
  for (size_t i = 0; i < window.size(); ++i) window[i] = "ACGT"[i * 7 % 4];
  // Position 1040 in a window from 1000 is offset 40, the base that both alleles share. It stays
  // in the match, hence 41M before the indel.
  const Consensus ins = createConsensus(window, 1000, 1040, 1, std::string(1, window[40]) + "T");
  EXPECT_EQ(textOf(ins.cigar), "41M1I59M");
  EXPECT_EQ(ins.sequence, window.substr(0, 41) + "T" + window.substr(41));
  // Three reference bases against one alternative base leave two deleted, and 41 + 2 + 57 = 100
  // uses up the window.
  const Consensus del = createConsensus(window, 1000, 1040, 3, window.substr(40, 1));
  EXPECT_EQ(textOf(del.cigar), "41M2D57M");
  EXPECT_EQ(del.sequence, window.substr(0, 41) + window.substr(43));
  // The C neither agrees with the window's A at offset 40 nor differs in length from the reference
  // allele, so there is no consensus to build.
  EXPECT_THROW(createConsensus(window, 1000, 1040, 1, "C"), std::runtime_error);
}

TEST(Consensus, FromARead) {
  const std::string window = "CCCCCGGGGGTTTTTAAAAA";
  testutil::SamReads reads;
  // After the gap this read has TTTAA where the window has GTTTT. The consensus keeps the window's
  // bases: a deletion takes only its place and length from the read.
  const BAMRead* del = reads.add(samLine("d", 1003, "5M2D5M", "CCCGGTTTAA"));
  const BAMRead* ins = reads.add(samLine("i", 1003, "5M2I5M", "CCCGGACGGGTT"));
  const BAMRead* bad = reads.add(samLine("n", 1003, "5M2I5M", "CCCGGNCGGGTT"));
  const BAMRead* two = reads.add(samLine("t", 1003, "3M1D3M1D3M", "CCCGGGTTT"));
  Consensus c;
  AlignedRead a(del, 0, 0);
  a.copyUnclippedCigar();
  ASSERT_TRUE(consensusFromRead(window, 1000, a, &c));
  // The read starts at 1002, two bases into the window. The sequence covers the whole window,
  // while the CIGAR counts from this position.
  EXPECT_EQ(c.position, 2);
  EXPECT_EQ(c.sequence, "CCCCCGGGTTTTTAAAAA");
  EXPECT_EQ(textOf(c.cigar), "5M2D5M");
  AlignedRead b(ins, 0, 0);
  b.copyUnclippedCigar();
  ASSERT_TRUE(consensusFromRead(window, 1000, b, &c));
  // The inserted AC lands after window bases 0 to 6, between CCCCCGG and GGGTTTTTAAAAA.
  EXPECT_EQ(c.sequence, "CCCCCGGACGGGTTTTTAAAAA");
  AlignedRead n(bad, 0, 0);
  n.copyUnclippedCigar();
  // An N among the inserted bases rules the read out as a source.
  EXPECT_FALSE(consensusFromRead(window, 1000, n, &c));
  AlignedRead t(two, 0, 0);
  t.copyUnclippedCigar();
  // So do two indels in one read. Only the return value matters here, as c has been used before.
  EXPECT_FALSE(consensusFromRead(window, 1000, t, &c));
}

TEST(Consensus, LeftAlignInHomopolymers) {
  const std::string ref = "CCAAAAAGG";
  // Deleting the A at index 6 or the one at index 2 leaves the same CCAAAAGG; the leftmost form is
  // the one expected.
  EXPECT_EQ(textOf(leftAlignIndel(cigarOf("6M1D2M"), ref.data(), int32_t(ref.size()), ref.data(), 0, 0)), "2M1D6M");
  const std::string ref2 = "CCAAAGG", seq2 = "CCAAAAGG";
  EXPECT_EQ(textOf(leftAlignIndel(cigarOf("5M1I2M"), ref2.data(), int32_t(ref2.size()), seq2.data(), 0, 0)),
            "2M1I5M");
  // The insertion moves only as far as read and reference agree.
  const std::string seq3 = "CCAAGAGG";
  // Just before the insertion the read has G where the reference has A, so already the first step
  // to the left is blocked.
  EXPECT_EQ(textOf(leftAlignIndel(cigarOf("5M1I2M"), ref2.data(), int32_t(ref2.size()), seq3.data(), 0, 0)),
            "5M1I2M");
  // A CIGAR with two indels comes back unchanged.
  EXPECT_EQ(textOf(leftAlignIndel(cigarOf("3M1D3M1D2M"), ref.data(), int32_t(ref.size()), ref.data(), 0, 0)),
            "3M1D3M1D2M");
}

TEST(Consensus, UpdateReadRules) {
  Consensus del;
  del.cigar = cigarOf("40M2D58M");
  Consensus ins;
  ins.cigar = cigarOf("40M3I57M");
  // p is an offset into the consensus sequence, not the reference, and the two part at an indel.
  // With three bases inserted at 40, offset 41 is the second inserted base and 43 the first base
  // past them, which lies at reference 1040. A read from 41 thus has two inserted bases left and
  // starts at 1040.
  struct Case {
    const char* what;
    const Consensus* c;
    int length;
    int32_t p;
    const char* cigar;
    int32_t newStart;
  } cases[] = {
      {"wholly before the deletion", &del, 20, 10, "", 1010},
      {"across the deletion", &del, 20, 30, "10M2D10M", 1030},
      {"at the deletion", &del, 20, 40, "", -1},
      {"across the insertion", &ins, 20, 30, "10M3I7M", 1030},
      {"ending inside the insertion", &ins, 12, 30, "10M2I", 1030},
      {"starting inside the insertion", &ins, 20, 41, "2I18M", 1040},
      {"wholly inside the insertion", &ins, 1, 41, "1I", -1},
      {"after the insertion", &ins, 20, 43, "", -1},
  };
  testutil::SamReads reads;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The read sits at 1100, away from the expected starts, so 1010 or 1030 can only come from the
    // window start plus p. An empty CIGAR means no new alignment, whatever the start says.
    const BAMRead* read = reads.add(samLine("r", 1100, std::to_string(c.length) + "M", std::string(size_t(c.length), 'A')));
    AlignedRead a(read, 0, 0);
    ASSERT_TRUE(updateRead(*c.c, 1000, a, c.p));
    EXPECT_EQ(textOf(a.newCigar), c.cigar);
    EXPECT_EQ(a.newStart, c.newStart);
  }
  Consensus clipped;
  clipped.cigar = cigarOf("5S40M");
  testutil::SamReads more;
  AlignedRead a(more.add(samLine("r", 1100, "20M", std::string(20, 'A'))), 0, 0);
  // A consensus whose own CIGAR begins with a clip is refused.
  EXPECT_FALSE(updateRead(clipped, 1000, a, 10));
}

// Random windows, consensuses and reads: the parallel search gives the serial
// one's result, ties included (several consensuses are equal on purpose).
TEST(Consensus, ParallelSearchEqualsSerial) {
  std::mt19937 rng(7);
  thread_coop pool;
  pool.start(3);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    std::uniform_int_distribution<int> base(0, 3);
    std::string window(60, 'A');
    for (char& c : window) c = "ACGT"[base(rng)];
    const int32_t ws = 1000;
    std::vector<Consensus> cons;
    const int nCons = 1 + int(rng() % 8);
    for (int i = 0; i < nCons; ++i) {
      // Offsets run from 5 to 44 and a deletion's reference allele has at most 4 bases, so it ends
      // by 48, inside the 60-base window.
      const int32_t at = 5 + int32_t(rng() % 40);
      if (rng() % 2)
        cons.push_back(createConsensus(window, ws, ws + at, 1, window.substr(size_t(at), 1) + "ACGT"[base(rng)]));
      else
        cons.push_back(createConsensus(window, ws, ws + at, 2 + int32_t(rng() % 3), window.substr(size_t(at), 1)));
      // A copy scores the same as its twin, so a tie broken differently shows up in the index
      // alone.
      if (rng() % 3 == 0) cons.push_back(cons.back());
    }
    testutil::SamReads reads;
    std::vector<std::unique_ptr<AlignedRead>> owned;
    std::vector<AlignedRead*> altReads;
    const int nReads = 1 + int(rng() % 10);
    for (int i = 0; i < nReads; ++i) {
      const Consensus& from = cons[rng() % cons.size()];
      const int len = 8 + int(rng() % 15);
      // The largest offset is size - len - 1. With a one-base insertion the sequence has 61 bases,
      // so a read still ends at 60 at the latest, within the window.
      const int at = int(rng() % (from.sequence.size() - size_t(len)));
      std::string bases = from.sequence.substr(size_t(at), size_t(len));
      if (rng() % 2) bases[rng() % bases.size()] = "ACGT"[base(rng)];
      std::string quals;
      for (int k = 0; k < len; ++k) quals += char(33 + 2 + int(rng() % 40));
      const int flag = rng() % 5 == 0 ? 1024 : 0;
      const BAMRead* read = reads.add("r" + std::to_string(i) + "\t" + std::to_string(flag) + "\tc1\t" +
                                      std::to_string(ws + at + 1) + "\t60\t" + std::to_string(len) + "M\t*\t0\t0\t" +
                                      bases + "\t" + quals);
      owned.emplace_back(new AlignedRead(read, 0, 0));
      AlignedRead* a = owned.back().get();
      a->rawScore = mismatchQualSum(*a, window, ws, 0, INT32_MAX);
      a->alignedScore = alignedMismatchQualSum(*a, window, ws);
      altReads.push_back(a);
    }
    // Each search gets its own copy, because the mismatch sums compared below are read back from
    // the list it was given.
    std::vector<Consensus> serialCons = cons;
    const BestConsensus serial = findBestConsensus(ws, altReads, serialCons);
    for (int32_t chunk : {1, 7, 10000}) {
      SCOPED_TRACE(chunk);
      std::vector<Consensus> parallelCons = cons;
      const BestConsensus parallel = findBestConsensusParallel(&pool, ws, altReads, parallelCons, chunk);
      EXPECT_EQ(parallel.index, serial.index);
      EXPECT_EQ(parallel.reads, serial.reads);
      EXPECT_EQ(parallel.positions, serial.positions);
      // A negative index means that no consensus was chosen; used as a subscript it would turn
      // into a huge size_t.
      if (serial.index >= 0) {
        EXPECT_EQ(parallelCons[size_t(parallel.index)].mismatchSum, serialCons[size_t(serial.index)].mismatchSum);
      }
    }
  }
  pool.leave();
  pool.join();
}

TEST(Consensus, MismatchColumns) {
  // Three reads mismatch at column 5 as they were; moved, they match there.
  const std::string window = "AAAAACAAAAGTGTG";
  testutil::SamReads reads;
  std::vector<std::unique_ptr<AlignedRead>> owned;
  std::vector<AlignedRead*> moved, worse;
  for (int i = 0; i < 3; ++i) {
    owned.emplace_back(new AlignedRead(reads.add(samLine("m", 1001, "10M", "AAAAAAAAAA")), 0, 0));
    // Ten As at 1000 meet the C at column 5. The new CIGAR deletes that column and clips the last
    // base, which would otherwise meet the G at column 10.
    owned.back()->newCigar = cigarOf("5M1D4M1S");
    owned.back()->newStart = 1000;
    moved.push_back(owned.back().get());
    // Matching reads moved by one base mismatch at four columns.
    owned.emplace_back(new AlignedRead(reads.add(samLine("w", 1011, "4M", "GTGT")), 0, 0));
    // GTGT fits at 1010; one base further on it faces TGTG.
    owned.back()->newCigar = cigarOf("4M");
    owned.back()->newStart = 1011;
    worse.push_back(owned.back().get());
  }
  EXPECT_TRUE(reducesMismatchColumns(moved, window, 1000, false));
  EXPECT_TRUE(reducesMismatchColumns(worse, window, 1000, false));  // nothing mismatched before
  std::vector<AlignedRead*> both = moved;
  both.insert(both.end(), worse.begin(), worse.end());
  // Together, one bad column (5) is traded for four (11 to 14), which is no reduction.
  EXPECT_FALSE(reducesMismatchColumns(both, window, 1000, false));
  EXPECT_TRUE(reducesMismatchColumns({}, "", 1000, false));
}

}  // namespace
