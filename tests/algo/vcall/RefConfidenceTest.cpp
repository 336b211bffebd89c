// Reference confidence of the gVCF mode: the indel-informativeness test of a
// gapless run, and what the reads of an inactive stretch add per position.

#include "algo/vcall/RefConfidence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "MiniRun.h"
#include "algo/genotype/BaseLikelihoodTable.h"

namespace {

using hapltest::MiniRun;
using hapltest::SamRead;

// 0 where the read counts as informative, -1 elsewhere.
std::vector<int32_t> informative(const std::string& read, const std::string& ref, int32_t n) {
  std::vector<uint8_t> quals(read.size(), 30);
  std::vector<int32_t> out(static_cast<size_t>(n));
  countIndelInformative(read.data(), quals.data(), 0, static_cast<int32_t>(read.size()), ref.data(), 0,
                        static_cast<int32_t>(ref.size()), n, out.data());
  for (int32_t& v : out) v -= 1;
  return out;
}

TEST(RefConfidence, MismatchSuffixSums) {
  const std::string ref = "ACGTACGTAC";
  const std::string read = "ACCTACGAAC";  // mismatches at 2 and 7
  const std::vector<uint8_t> quals = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<int32_t> out(12, -5);
  mismatchSuffixSums(read.data(), quals.data(), 0, 10, ref.data(), 0, 10, 12, out.data());
  EXPECT_EQ(out, (std::vector<int32_t>{11, 11, 11, 8, 8, 8, 8, 8, 0, 0, 0, 0}));
  // The shorter side bounds the sums.
  mismatchSuffixSums(read.data(), quals.data(), 0, 10, ref.data(), 0, 5, 6, out.data());
  EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + 6), (std::vector<int32_t>{3, 3, 3, 0, 0, 0}));
}

TEST(RefConfidence, IndelInformativePositions) {
  const std::string ref = hapltest::randomBases(60, 7);
  // Read equal to the reference: shifted by up to 10 it mismatches where
  // enough bases are left to compare; the last 10 positions never count.
  std::vector<int32_t> same = informative(ref.substr(0, 30), ref, 30);
  for (int j = 0; j < 10; ++j) EXPECT_GE(same[static_cast<size_t>(j)], 0) << j;
  for (int j = 20; j < 30; ++j) EXPECT_EQ(same[static_cast<size_t>(j)], -1) << j;
  // 10 comparable bases or fewer: informative nowhere.
  for (int32_t v : informative(ref.substr(0, 10), ref, 10)) EXPECT_EQ(v, -1);
  // A homopolymer aligns as well shifted: nothing is informative.
  const std::string poly(40, 'A');
  for (int32_t v : informative(poly, poly, 30)) EXPECT_EQ(v, -1);
}

// The definition: 0 where the unshifted suffix sum is below that of every
// alignment shifted by 1 to 10 (read or reference advanced), -1 elsewhere.
std::vector<int32_t> informativeByDefinition(const std::string& read, const std::vector<uint8_t>& quals,
                                             int32_t readOffset, const std::string& ref, int32_t refOffset,
                                             int32_t n) {
  const int32_t readEnd = static_cast<int32_t>(read.size()), refEnd = static_cast<int32_t>(ref.size());
  std::vector<int32_t> out(static_cast<size_t>(n)), shifted(static_cast<size_t>(n));
  const int32_t e = std::min(readEnd - readOffset, refEnd - refOffset) - 10;
  mismatchSuffixSums(read.data(), quals.data(), readOffset, readEnd, ref.data(), refOffset, refEnd, n, out.data());
  for (int32_t s = 1; s <= 10; ++s)
    for (int side = 0; side < 2; ++side) {
      mismatchSuffixSums(read.data(), quals.data(), readOffset + (side == 0 ? s : 0), readEnd, ref.data(),
                         refOffset + (side == 1 ? s : 0), refEnd, n, shifted.data());
      for (size_t j = 0; j < out.size(); ++j)
        if (out[j] >= shifted[j]) out[j] = -1;
    }
  for (int32_t j = std::max(e, 0); j < n; ++j) out[static_cast<size_t>(j)] = -1;
  for (int32_t& v : out) v = v >= 0 ? 0 : -1;
  return out;
}

// The count with the AVX2 pass (where the processor has it) and the SSE2
// one against the definition, added to counts already there; the count
// past n stays as it was.
void expectInformativeAsDefined(const std::string& read, const std::vector<uint8_t>& quals, int32_t readOffset,
                                const std::string& ref, int32_t refOffset, int32_t n) {
  std::vector<int32_t> expected = informativeByDefinition(read, quals, readOffset, ref, refOffset, n);
  for (int32_t& v : expected) v += 8;
  expected.push_back(7);
  for (const bool avx2 : {true, false}) {
    const bool was = refconf::setAvx2Enabled(avx2);
    std::vector<int32_t> out(static_cast<size_t>(n) + 1, 7);
    countIndelInformative(read.data(), quals.data(), readOffset, static_cast<int32_t>(read.size()), ref.data(),
                          refOffset, static_cast<int32_t>(ref.size()), n, out.data());
    refconf::setAvx2Enabled(was);
    ASSERT_EQ(out, expected) << (avx2 ? "AVX2" : "SSE2") << ": read length " << read.size() << " reference length "
                             << ref.size() << " offsets " << readOffset << "/" << refOffset << " n " << n;
  }
}

TEST(RefConfidence, IndelInformativeMatchesTheShiftedSums) {
  // Reads copied from the reference with some mismatches, over unique,
  // repeated and homopolymer reference, offsets on both sides, runs longer
  // than what is left to compare, and a read long enough for large sums.
  // Qualities 200 - 255 in a third of the trials put the summed qualities of
  // reads of 130 - 160 bases on both sides of what 16-bit lanes hold.
  const std::string unique = hapltest::randomBases(3000, 21);
  std::string repeat;
  while (repeat.size() < 3000) repeat += "ACAGT";
  const std::string poly = std::string(40, 'A') + hapltest::randomBases(60, 4) + std::string(40, 'C');
  std::mt19937 rng(5);
  for (const std::string* ref : std::vector<const std::string*>{&unique, &repeat, &poly}) {
    for (int trial = 0; trial < 300; ++trial) {
      SCOPED_TRACE(trial);
      const int32_t refLength = static_cast<int32_t>(std::min<size_t>(ref->size(), trial % 50 == 0 ? 2500 : 160));
      const int32_t len = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(refLength));
      const int32_t at = static_cast<int32_t>(rng() % static_cast<uint32_t>(refLength - len + 1));
      std::string read = ref->substr(static_cast<size_t>(at), static_cast<size_t>(len));
      const int rate = static_cast<int>(rng() % 4);  // mismatches in 0, 1/20, 1/10 or 1/5 of the bases
      const bool high = trial % 3 == 0;
      std::vector<uint8_t> quals(read.size());
      for (size_t k = 0; k < read.size(); ++k) {
        quals[k] = static_cast<uint8_t>(high ? 200 + rng() % 56 : rng() % 94);
        if (rate > 0 && rng() % (40u >> rate) == 0) read[k] = "ACGT"[rng() % 4];
      }
      const int32_t readOffset = static_cast<int32_t>(rng() % 13);
      const int32_t refOffset = at + static_cast<int32_t>(rng() % 13);
      const int32_t n = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(len + 15));
      expectInformativeAsDefined(read, quals, readOffset, ref->substr(0, static_cast<size_t>(refLength)), refOffset,
                                 n);
    }
  }
}

TEST(RefConfidence, IndelInformativeEdgeRuns) {
  // Compared lengths around the 16 lanes of a step and the 16-base blocks
  // the runs are widened in, with the reference ending before, with or
  // after the read, and the run reaching or passing what is compared.
  const std::string unique = hapltest::randomBases(200, 33);
  std::mt19937 rng(9);
  for (const int32_t length : {11, 12, 15, 16, 17, 25, 26, 27, 31, 32, 33, 47, 48, 49, 63, 64, 65, 150}) {
    for (const int32_t refLonger : {-12, -10, -5, -1, 0, 1, 5, 10, 16, 40}) {
      const int32_t readLength = std::max(length, length - refLonger);
      const int32_t refLength = std::max(length, length + refLonger);
      std::string read = unique.substr(3, static_cast<size_t>(readLength));
      std::vector<uint8_t> quals(read.size());
      for (size_t k = 0; k < read.size(); ++k) {
        quals[k] = static_cast<uint8_t>(2 + rng() % 40);
        if (rng() % 15 == 0) read[k] = "ACGT"[rng() % 4];
      }
      const std::string ref = unique.substr(3, static_cast<size_t>(refLength));
      for (const int32_t n : {1, length - 11, length - 10, length - 9, length, length + 20}) {
        if (n < 1) continue;
        SCOPED_TRACE(testing::Message() << "length " << length << " reference longer by " << refLonger);
        expectInformativeAsDefined(read, quals, 0, ref, 0, n);
      }
    }
  }
}

TEST(RefConfidence, IndelInformativeAroundTheLastMismatch) {
  // Past the read's last weighted mismatch the unshifted sums are 0 and the
  // positions are judged by where each shift last mismatches; before it the
  // sums decide. Single mismatches on both sides of the judged length, at
  // the compared end, and mismatches of quality 0 (which weigh nothing) in
  // a read that otherwise matches, over unique and repeated reference, where
  // some shifts match far back.
  const std::string unique = hapltest::randomBases(120, 41);
  std::string repeat = hapltest::randomBases(20, 43);
  while (repeat.size() < 120) repeat += "CA";
  const int32_t length = 100, n = 90;
  for (const std::string* ref : std::vector<const std::string*>{&unique, &repeat}) {
    for (const int32_t at : {-1, 0, 40, 88, 89, 90, 95, 99}) {
      for (const uint8_t q : {uint8_t{0}, uint8_t{1}, uint8_t{35}}) {
        SCOPED_TRACE(testing::Message() << (ref == &unique ? "unique" : "repeat") << " mismatch at " << at
                                        << " quality " << int{q});
        std::string read = ref->substr(0, static_cast<size_t>(length));
        std::vector<uint8_t> quals(read.size(), 30);
        if (at >= 0) {
          read[static_cast<size_t>(at)] = read[static_cast<size_t>(at)] == 'A' ? 'C' : 'A';
          quals[static_cast<size_t>(at)] = q;
        }
        expectInformativeAsDefined(read, quals, 0, *ref, 0, n);
        expectInformativeAsDefined(read, quals, 0, ref->substr(0, static_cast<size_t>(length)), 0, n);
      }
    }
  }
}

TEST(RefConfidence, IndelInformativeQualitySumsAtTheLimit) {
  // A read mismatching the reference at every base, with qualities summing
  // to around 2^15, what the 16-bit lanes hold: the unshifted sum at
  // position 0 is the total, shifted ones are smaller. A 16-bit pass that
  // took a run past its limit would see the unshifted sum wrap below zero
  // and call it informative. The same with random matches, and with the
  // reference ending at the read's end.
  const std::string ref = hapltest::randomBases(400, 17);
  std::mt19937 rng(23);
  struct Case {
    int32_t length;
    int32_t total;
  };
  for (const Case& c : {Case{130, 32766}, Case{130, 32767}, Case{150, 32767}, Case{150, 32768}, Case{150, 32769},
                        Case{200, 32768}}) {
    for (const bool someMatch : {false, true}) {
      SCOPED_TRACE(testing::Message() << "length " << c.length << (someMatch ? " some matches" : "") << " total "
                                      << c.total);
      std::string read = ref.substr(0, static_cast<size_t>(c.length));
      for (char& b : read)
        if (!someMatch || rng() % 3 != 0) b = b == 'A' ? 'C' : 'A';
      std::vector<uint8_t> quals(read.size(), static_cast<uint8_t>(c.total / c.length));
      for (int32_t k = 0; k < c.total % c.length; ++k) ++quals[static_cast<size_t>(k)];
      expectInformativeAsDefined(read, quals, 0, ref, 0, c.length);
      expectInformativeAsDefined(read, quals, 0, ref.substr(0, static_cast<size_t>(c.length)), 0, c.length - 10);
    }
  }
}

const std::string kRefConfidenceRef = hapltest::randomBases(400, 11);
constexpr uint32_t kAt = 150;  // 0-based position checked

SamRead readAt(const std::string& name, int pos, const std::string& cigar, int len) {
  SamRead r;
  r.name = name;
  r.pos = pos;
  r.cigar = cigar;
  r.seq = kRefConfidenceRef.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(len));
  return r;
}

struct Evidence {
  int32_t depth;
  int32_t spread;
  std::vector<double> cells;
};

// The batch arrays at kAt after the inactive stretch [100, 200).
Evidence evidenceOf(const std::vector<SamRead>& reads) {
  MiniRun run({{"c1", kRefConfidenceRef}, {"c2", hapltest::randomBases(300, 3)}}, reads);
  run.start({"--emit_mode", "gvcf"});
  run.beginShard(0, 400);
  run.scan(0, 400);
  run.engine().calcInactive(100, 200);
  const size_t i = kAt - 100;
  const double* cells = run.engine().batchLikelihoods(0) + i * 3;
  return {run.engine().batchDepth()[i], run.engine().batchSpread()[i], std::vector<double>(cells, cells + 3)};
}

TEST(RefConfidence, ReadsOfAnInactiveStretch) {
  const BaseLikelihoodTable table(2);
  const double* q40 = table.row(40);
  const double* q30 = table.row(30);  // read backwards for a mismatch

  // One good read: a quality-40 match, informative.
  Evidence one = evidenceOf({readAt("good", 101, "80M", 80)});
  EXPECT_EQ(one.depth, 1);
  EXPECT_EQ(one.spread, 1);
  for (int g = 0; g < 3; ++g) EXPECT_DOUBLE_EQ(one.cells[static_cast<size_t>(g)], q40[g]);

  // Reads that add nothing: a clip of 9 bases, mapping quality 19, a mate
  // on another contig.
  SamRead nine = readAt("nine", static_cast<int>(kAt) - 7, "9M", 9);
  SamRead lowMapq = readAt("lowmq", 101, "80M", 80);
  lowMapq.mapq = 19;
  SamRead farMate = readAt("far", 101, "80M", 80);
  farMate.flag = 0x1 | 0x40;
  farMate.mateContig = "c2";
  farMate.matePos = 50;
  for (const SamRead& r : {nine, lowMapq, farMate}) {
    SCOPED_TRACE(r.name);
    Evidence e = evidenceOf({r});
    EXPECT_EQ(e.depth, 0);
    EXPECT_EQ(e.spread, 0);
    EXPECT_EQ(e.cells, std::vector<double>(3, 0.0));
  }

  // Quality 6 at kAt: no likelihood and no depth there, but informative.
  SamRead low = readAt("q6", 101, "80M", 80);
  low.qual = std::string(80, 'I');
  low.qual[kAt - 100] = static_cast<char>(33 + 6);
  Evidence q6 = evidenceOf({low});
  EXPECT_EQ(q6.depth, 0);
  EXPECT_EQ(q6.spread, 1);
  EXPECT_EQ(q6.cells, std::vector<double>(3, 0.0));

  // A 3-base deletion over kAt - 1 .. kAt + 1: a quality-30 mismatch and
  // one depth each; the reads favour the deletion, so the cap leaves the
  // likelihoods as they are.
  SamRead del;
  del.name = "del";
  del.pos = 101;
  del.cigar = "48M3D40M";
  del.seq = kRefConfidenceRef.substr(100, 48) + kRefConfidenceRef.substr(151, 40);
  Evidence d = evidenceOf({del});
  EXPECT_EQ(d.depth, 1);
  EXPECT_EQ(d.spread, 0);
  for (int g = 0; g < 3; ++g) EXPECT_DOUBLE_EQ(d.cells[static_cast<size_t>(g)], q30[2 - g]);

  // Eight reads of another base among six of the reference: the non-reference
  // evidence stays (a het is the most likely genotype), not PL 0,0,0.
  std::vector<SamRead> mixed;
  for (int k = 0; k < 14; ++k) {
    SamRead m = readAt("x" + std::to_string(k), 101 + k % 5, "80M", 80);
    if (k < 8) {
      char& b = m.seq[kAt - static_cast<uint32_t>(m.pos) + 1];
      b = b == 'A' ? 'C' : 'A';
    }
    mixed.push_back(m);
  }
  Evidence het = evidenceOf(mixed);
  EXPECT_EQ(het.depth, 14);
  EXPECT_GT(het.cells[1], het.cells[0] + 10);
  EXPECT_GT(het.cells[1], het.cells[2] + 10);

  // 45 informative reads: the indel cap counts 40 of them.
  std::vector<SamRead> many;
  for (int k = 0; k < 45; ++k) many.push_back(readAt("m" + std::to_string(k), 101 + k % 5, "80M", 80));
  Evidence capped = evidenceOf(many);
  EXPECT_EQ(capped.depth, 45);
  EXPECT_EQ(capped.spread, 45);
  const double* r = table.row(BaseLikelihoodTable::kNonBaseRow);
  for (int g = 0; g < 3; ++g) EXPECT_DOUBLE_EQ(capped.cells[static_cast<size_t>(g)], r[g] * 40);
}

// The diploid passes against one row per base (a disagreeing base, or one
// outside the compared range, reads its row backwards), bit for bit: runs
// of every length around the four-position steps, compared ranges cut
// anywhere (empty, reversed, past the run), read offsets below zero, and
// qualities on both sides of the cut at 6.
TEST(RefConfidence, DiploidPassesAddOneRowPerBase) {
  const BaseLikelihoodTable table(2);
  const double* entries = refconf::diploidEntries(table);
  std::mt19937 rng(11);
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(trial);
    const int32_t len = 1 + static_cast<int32_t>(rng() % 40);
    const int32_t offset = static_cast<int32_t>(rng() % 9) - 4;
    std::string bases = hapltest::randomBases(static_cast<size_t>(len) + static_cast<size_t>(rng() % 8), trial);
    std::vector<uint8_t> quals(bases.size());
    for (uint8_t& q : quals) q = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 8 : rng() % 60);
    // The reference under the read, with some bases changed.
    std::string runRef(static_cast<size_t>(len), 'A');
    for (int32_t j = 0; j < len; ++j) {
      const int32_t at = offset + j;
      if (at >= 0 && at < static_cast<int32_t>(bases.size()))
        runRef[static_cast<size_t>(j)] = bases[static_cast<size_t>(at)];
      if (rng() % 5 == 0) runRef[static_cast<size_t>(j)] = "ACGT"[rng() % 4];
    }
    refconf::DiploidRun run;
    run.quals = quals.data();
    run.bases = bases.data();
    run.offset = offset;
    run.ref = runRef.data();
    run.begin = std::max<int32_t>(0, -offset);
    run.end = std::min<int32_t>(len, static_cast<int32_t>(bases.size()) - offset);
    run.matchBegin = static_cast<int32_t>(rng() % 2);
    run.matchEnd = static_cast<int32_t>(rng() % static_cast<uint32_t>(len + 3)) - 1;

    std::vector<double> start(3 * static_cast<size_t>(len));
    // Sums so far: +0 or below (never -0, which no sum of rows gives).
    for (double& c : start) c = rng() % 8 == 0 ? 0.0 : -static_cast<double>(1 + rng() % 1000) / 7.0;
    std::vector<int32_t> startDepth(static_cast<size_t>(len));
    for (int32_t& d : startDepth) d = static_cast<int32_t>(rng() % 5);

    std::vector<double> want = start;
    std::vector<int32_t> wantDepth = startDepth;
    for (int32_t j = run.begin; j < run.end; ++j) {
      const int q = quals[static_cast<size_t>(run.offset + j)];
      if (q <= 6) continue;
      const bool agrees = j >= run.matchBegin && j < run.matchEnd &&
                          bases[static_cast<size_t>(run.offset + j)] == runRef[static_cast<size_t>(j)];
      addLikelihoodRow(want.data() + 3 * j, table.row(q), 2, !agrees);
      ++wantDepth[static_cast<size_t>(j)];
    }
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1 && !refconf::avx2Available()) continue;
      SCOPED_TRACE(pass == 0 ? "scalar" : "avx2");
      std::vector<double> cells = start;
      std::vector<int32_t> depth = startDepth;
      (pass == 0 ? refconf::addDiploidBases : refconf::addDiploidBasesAvx2)(run, entries, cells.data(), depth.data());
      EXPECT_EQ(std::memcmp(cells.data(), want.data(), want.size() * sizeof(double)), 0);
      EXPECT_EQ(depth, wantDepth);
    }
  }
}

// A range counted once, for ends around the four-position steps; nothing
// outside it changes.
TEST(RefConfidence, RangeCountedFourAtATime) {
  std::mt19937 rng(5);
  for (int32_t from = 0; from <= 5; ++from) {
    for (int32_t to = from; to <= 20; ++to) {
      SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to));
      std::vector<int32_t> spread(22);
      for (int32_t& v : spread) v = static_cast<int32_t>(rng() % 5);
      std::vector<int32_t> want = spread;
      for (int32_t j = from; j < to; ++j) ++want[static_cast<size_t>(j)];
      refconf::countAll(spread.data(), from, to);
      EXPECT_EQ(spread, want);
    }
  }
}

}  // namespace
