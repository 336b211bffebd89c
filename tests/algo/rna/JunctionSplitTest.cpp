// Cutting reads at N operations and clipping overhangs, on reads built from
// SAM lines over a random 4000-base reference.

#include "algo/rna/JunctionSplit.h"

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"
#include "support/SamReads.h"

namespace {

const std::string& reference() {
  static const std::string ref = [] {
    std::mt19937 rng(5);
    std::string s(4000, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
  }();
  return ref;
}

char other(char c) { return c == 'A' ? 'C' : 'A'; }

std::string cigarText(const Read& r) {
  std::string s;
  for (int i = 0; i < r.ncigar; ++i)
    s += std::to_string(bam_cigar_oplen(r.cigar[i])) + kBamCigarOps[bam_cigar_op(r.cigar[i])];
  return s;
}

// The query bases of a CIGAR over the reference at pos (S and I random).
std::string basesAlong(int pos, const std::string& cigar, std::mt19937& rng) {
  std::string out;
  size_t i = 0;
  int p = pos;
  while (i < cigar.size()) {
    int n = 0;
    while (isdigit(static_cast<unsigned char>(cigar[i]))) n = n * 10 + (cigar[i++] - '0');
    const char op = cigar[i++];
    if (op == 'M') {
      out += reference().substr(size_t(p), size_t(n));
      p += n;
    } else if (op == 'D' || op == 'N') {
      p += n;
    } else if (op == 'S' || op == 'I') {
      for (int k = 0; k < n; ++k) out += "ACGT"[rng() % 4];
    }
  }
  return out;
}

// One window as "POS CIGAR FROM-TO": 0-based position and the range of the
// source read's bases the window holds.
std::string describe(const ClipWindow& w, const std::string& source) {
  const std::string bases(w.read->bases(), size_t(w.read->len));
  const size_t from = source.find(bases);
  return std::to_string(w.read->start) + " " + cigarText(*w.read) + " " + std::to_string(from) + "-" +
         std::to_string(from + bases.size());
}

struct Fixture {
  testutil::SamReads sam;
  std::mt19937 rng{9};
  std::vector<std::string> bases;

  // A read at 0-based pos matching the reference, with mismatches at the
  // given base indexes.
  Read* read(const std::string& name, int pos, const std::string& cigar, std::vector<int> mismatches = {}) {
    std::string seq = basesAlong(pos, cigar, rng);
    for (int i : mismatches) seq[size_t(i)] = other(seq[size_t(i)]);
    bases.push_back(seq);
    const std::string line = name + "\t99\tc1\t" + std::to_string(pos + 1) + "\t60\t" + cigar +
                             "\t=\t5000\t0\t" + seq + "\tI\tRG:Z:g1\tNM:i:3";
    return const_cast<BAMRead*>(sam.add(line));
  }
};

TEST(JunctionSplit, PiecesOfSplicedReads) {
  struct Case {
    int pos;
    const char* cigar;
    std::vector<const char*> pieces;
  } cases[] = {
      {1000, "10S40M500N50M", {"1000 10S40M550H 0-50", "1540 550H50M 50-100"}},
      {100, "40M1000N10M", {"100 40M1010H 0-40", "1140 1040H10M 40-50"}},
      {0, "10M100N10M100N10M", {"0 10M220H 0-10", "110 110H10M110H 10-20", "220 220H10M 20-30"}},
      {200, "30M2D1000N40M", {"200 30M1042H 0-30", "1232 1032H40M 30-70"}},
      {300, "5S20M1I10M300N15M3S", {"300 5S20M1I10M318H 0-36", "630 335H15M3S 36-54"}},
      {400, "50M", {"400 50M 0-50"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    Fixture f;
    Read* read = f.read("r", c.pos, c.cigar);
    ReadCutter cutter;
    std::deque<ClipWindow> out;
    splitRead(read, 0, 1 << 30, nullptr, cutter, &out);
    std::vector<std::string> got;
    for (const ClipWindow& w : out) {
      got.push_back(describe(w, f.bases[0]));
      EXPECT_EQ(w.owned, w.read != read);
      // Name, flag, mate and tags carried over.
      bam1_t* b = bam_init1();
      w.read->toBam(b);
      EXPECT_STREQ(bam_get_qname(b), "r");
      EXPECT_EQ(b->core.flag, 99);
      EXPECT_EQ(b->core.mpos, 4999);
      EXPECT_NE(bam_aux_find(b, "NM"), nullptr);
      EXPECT_NE(bam_aux_find(b, "RG"), nullptr);
      bam_destroy1(b);
      if (w.owned) delete w.read;
    }
    EXPECT_EQ(got, std::vector<std::string>(c.pieces.begin(), c.pieces.end()));
  }
}

TEST(JunctionSplit, PieceRangeLimitsPiecesButNotSplices) {
  Fixture f;
  // Pieces [0, 10), [110, 120), [220, 230); the range [105, 215) holds the
  // middle piece only, and both splices overlap it.
  Read* read = f.read("r", 0, "10M100N10M100N10M");
  OverhangManager manager;
  manager.reset(40, 1, reference().data(), 0, int64_t(reference().size()));
  std::deque<ClipWindow> unused;
  splitRead(read, 105, 215, &manager, manager.cutter(), &unused);
  ASSERT_EQ(manager.queue().size(), 1u);
  EXPECT_EQ(describe(manager.queue()[0], f.bases[0]), "110 110H10M110H 10-20");
  EXPECT_EQ(manager.spliceCount(), 2u);
  EXPECT_TRUE(unused.empty());
}

// A 100-base read reaching h bases into the intron [1050, 1550) of a
// spliced read, k of them mismatched, arriving before or after the splice.
TEST(JunctionSplit, OverhangsAreClippedByLengthAndMismatches) {
  struct Case {
    int h, k;
    bool right, clipped;
  } cases[] = {
      {3, 1, true, false},  {3, 2, true, true},   {2, 1, true, true},   {2, 0, true, false},
      {40, 1, true, false}, {40, 2, true, true},  {41, 2, true, false}, {41, 9, true, false},
      {3, 1, false, false}, {3, 2, false, true},  {2, 1, false, true},  {40, 2, false, true},
      {41, 2, false, false}, {1, 1, false, true},
  };
  for (const Case& c : cases) {
    for (bool spliceFirst : {true, false}) {
      SCOPED_TRACE(std::to_string(c.h) + " bases, " + std::to_string(c.k) + " mismatches, " +
                   (c.right ? "right" : "left") + (spliceFirst ? ", splice first" : ", read first"));
      Fixture f;
      Read* spliced = f.read("s", 1000, "50M500N50M");
      const int pos = c.right ? 1050 - (100 - c.h) : 1550 - c.h;
      std::vector<int> mm;
      for (int i = 0; i < c.k; ++i) mm.push_back(c.right ? 99 - i : i);
      Read* over = f.read("o", pos, "100M", mm);
      OverhangManager manager;
      manager.reset(40, 1, reference().data(), 0, int64_t(reference().size()));
      std::deque<ClipWindow> unused;
      for (Read* r : spliceFirst ? std::vector<Read*>{spliced, over} : std::vector<Read*>{over, spliced})
        splitRead(r, 0, 1 << 30, &manager, manager.cutter(), &unused);
      std::string got;
      for (const ClipWindow& w : manager.queue())
        if (w.read->name[0] == 'o') got = describe(w, f.bases[1]);
      const int keep = 100 - c.h;
      std::string want;
      if (!c.clipped)
        want = std::to_string(pos) + " 100M 0-100";
      else if (c.right)
        want = std::to_string(pos) + " " + std::to_string(keep) + "M" + std::to_string(c.h) + "H 0-" +
               std::to_string(keep);
      else
        want = "1550 " + std::to_string(c.h) + "H" + std::to_string(keep) + "M " + std::to_string(c.h) + "-100";
      EXPECT_EQ(got, want);
    }
  }
}

TEST(JunctionSplit, ClipsAccountForIndelsClipsAndReferenceWindow) {
  struct Case {
    const char* name;
    int pos;
    const char* cigar;
    std::vector<int> mismatches;
    int64_t refBegin, refEnd;
    const char* want;
  } cases[] = {
      // The deletion dropped before the kept bases joins the hard clip.
      {"deletion", 1530, "5M2D45M", {0, 1, 2, 3}, 0, 4000, "1542 12H40M 10-50"},
      // An inserted base dropped there does not measure reference.
      {"insertion", 1530, "2M1I47M", {0, 1, 2, 3}, 0, 4000, "1539 9H40M 10-50"},
      // Soft clips count as unclipped span.
      {"soft clip", 1533, "3S47M", {3, 4, 5}, 0, 4000, "1540 10H40M 10-50"},
      // A 10-base right overhang into [1040, 1540).
      {"right", 1000, "50M", {49, 48}, 0, 4000, "1000 40M10H 0-40"},
      // The overhang's reference outside the step's window: left alone.
      {"no reference", 1000, "50M", {49, 48}, 0, 1045, "1000 50M 0-50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Read* spliced = f.read("s", 990, "50M500N50M");  // splice [1040, 1540)
    Read* read = f.read("o", c.pos, c.cigar, c.mismatches);
    OverhangManager manager;
    manager.reset(40, 1, reference().data() + c.refBegin, c.refBegin, c.refEnd);
    std::deque<ClipWindow> unused;
    splitRead(spliced, 0, 1 << 30, &manager, manager.cutter(), &unused);
    splitRead(read, 0, 1 << 30, &manager, manager.cutter(), &unused);
    ASSERT_EQ(manager.queue().size(), 3u);
    EXPECT_EQ(describe(manager.queue()[2], f.bases[1]), c.want);
  }
}

TEST(JunctionSplit, WithoutManagerNothingIsClipped) {
  Fixture f;
  Read* spliced = f.read("s", 990, "50M500N50M");
  Read* read = f.read("o", 1000, "50M", {49, 48, 47});
  ReadCutter cutter;
  std::deque<ClipWindow> out;
  splitRead(spliced, 0, 1 << 30, nullptr, cutter, &out);
  splitRead(read, 0, 1 << 30, nullptr, cutter, &out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(describe(out[2], f.bases[1]), "1000 50M 0-50");
  for (ClipWindow& w : out)
    if (w.owned) delete w.read;
}

// A read without bases (SEQ '*') is cut at its N operations as any read,
// into pieces without bases, and is no overhang to clip: it has no base to
// hold against the reference.
TEST(JunctionSplit, ReadsWithoutBasesGivePiecesWithoutBases) {
  for (const char* cigar : {"10S40M500N50M", "5S20M1I10M300N15M3S", "10M100N10M100N10M", "30M2D1000N40M", "50M"}) {
    SCOPED_TRACE(cigar);
    Fixture f;
    Read* withBases = f.read("r", 1000, cigar);
    Read* without =
        const_cast<BAMRead*>(f.sam.add("r\t99\tc1\t1001\t60\t" + std::string(cigar) + "\t=\t5000\t0\t*\t*\tRG:Z:g1"));
    ASSERT_FALSE(without->hasBases());
    ReadCutter cutter;
    std::deque<ClipWindow> pieces, bare;
    splitRead(withBases, 0, 1 << 30, nullptr, cutter, &pieces);
    splitRead(without, 0, 1 << 30, nullptr, cutter, &bare);
    ASSERT_EQ(bare.size(), pieces.size());
    bam1_t* b = bam_init1();
    for (size_t k = 0; k < bare.size(); ++k) {
      EXPECT_EQ(bare[k].read->start, pieces[k].read->start);
      EXPECT_EQ(cigarText(*bare[k].read), cigarText(*pieces[k].read));
      bare[k].read->toBam(b);
      EXPECT_EQ(b->core.l_qseq, 0);
      EXPECT_NE(bam_aux_find(b, "RG"), nullptr);
    }
    bam_destroy1(b);
    for (auto* out : {&pieces, &bare})
      for (ClipWindow& w : *out)
        if (w.owned) delete w.read;
  }

  // Three bases into the intron [1050, 1550): with bases, two of them
  // mismatched, the read is clipped; without bases it stays whole.
  Fixture f;
  Read* spliced = f.read("s", 1000, "50M500N50M");
  Read* over = const_cast<BAMRead*>(f.sam.add("o\t99\tc1\t954\t60\t100M\t=\t5000\t0\t*\t*"));
  OverhangManager manager;
  manager.reset(40, 1, reference().data(), 0, int64_t(reference().size()));
  std::deque<ClipWindow> unused;
  splitRead(spliced, 0, 1 << 30, &manager, manager.cutter(), &unused);
  splitRead(over, 0, 1 << 30, &manager, manager.cutter(), &unused);
  ASSERT_EQ(manager.queue().size(), 3u);
  EXPECT_EQ(manager.queue()[2].read, over);
  EXPECT_EQ(cigarText(*manager.queue()[2].read), "100M");
}

}  // namespace
