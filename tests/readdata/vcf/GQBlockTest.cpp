/*
 * Checks blocks of neighbouring positions that share a genotype-quality band, from their text form
 * to their merging. A GQBlock goes out as a #FGQB line and comes back through read or readSpan,
 * and it also becomes a VCF band record. That record can be written in two ways, through VCFRecord
 * or straight into a buffer with putBandLine, and many tests hold the two texts against each
 * other. The last test covers mergeGQBlock, which changes both of its blocks. Random inputs use
 * fixed seeds, so a failing case comes up again on the next run.
 */
#include "readdata/vcf/GQBlock.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestUtil.h"

namespace {

// The band line putBandLine writes, as a string.
std::string gqBlockTestLine(const GQBlock& b, const std::string& contig, const std::string& sample,
                            const std::vector<std::string>& samples) {
  // putBandLine gets a bare pointer and no size, so bandLineCapacity must be at least the length
  // of the finished line. The returned pointer is one past the last character written, and the
  // string is cut there.
  std::string line(bandLineCapacity(b, contig.size(), samples.size()), '\0');
  line.resize(static_cast<size_t>(putBandLine(&line[0], b, contig.c_str(), contig.size(), sample, samples) - line.data()));
  return line;
}

// The end follows from the number of depths, so gqs and bases should have as many entries as dps
// for the block to be consistent.
GQBlock block(uint32_t start, std::vector<int> dps, std::vector<int> gqs, std::string bases, std::vector<int> pl,
              int low = 20, int high = 30) {
  GQBlock b;
  b.bandLow = low;
  b.bandHigh = high;
  b.start = start;
  b.end = start + static_cast<uint32_t>(dps.size());
  b.DPs = dps;
  b.GQs = gqs;
  b.refBases.assign(bases.begin(), bases.end());
  b.minPL = pl;
  return b;
}

// Each depth equals its own position, so after a merge the list shows which positions survived.
// With s equal to e all lists stay empty, minPL included.
GQBlock span(uint32_t s, uint32_t e, int band) {
  GQBlock b;
  b.bandLow = band;
  b.bandHigh = band + 10;
  b.start = s;
  b.end = e;
  if (s < e) {
    for (uint32_t i = s; i < e; ++i) {
      b.DPs.push_back(static_cast<int>(i));
      b.GQs.push_back(band);
      b.refBases.push_back('A');
    }
    b.minPL = {0, band, 100};
  }
  return b;
}

void expectSame(const GQBlock& a, const GQBlock& b) {
  EXPECT_EQ(a.bandLow, b.bandLow);
  EXPECT_EQ(a.bandHigh, b.bandHigh);
  EXPECT_EQ(a.start, b.start);
  EXPECT_EQ(a.end, b.end);
  EXPECT_EQ(a.DPs, b.DPs);
  EXPECT_EQ(a.GQs, b.GQs);
  EXPECT_EQ(a.refBases, b.refBases);
  EXPECT_EQ(a.minPL, b.minPL);
}

// A handle reading text from a file in dir.
std::unique_ptr<IOHandle> reader(const testutil::TempDir& dir, const std::string& text) {
  // Every call gets a new file name, so a later text cannot overwrite a file that an open handle
  // is still reading.
  static int n = 0;
  std::string path = dir.file("b" + std::to_string(n++) + ".txt");
  testutil::writeFile(path, text);
  return openIOHandle(path.c_str(), "r");
}

TEST(GQBlockTest, LineRoundTrips) {
  // The fields after the tag are length, band low, band high, contig, 1-based start, bases,
  // depths, qualities and PLs. In the bases a number repeats the one before it that many more
  // times: A3C is AAAAC. In the lists the count is the whole run: 10x3+11x2 is 10, 10, 10, 11, 11.
  struct Case {
    GQBlock b;
    const char* contig;
    std::string line;
  } cases[] = {
      {block(99, {10, 10, 10, 11, 11}, {25, 25, 25, 25, 25}, "AAAAC", {0, 30, 450}), "chr2",
       "#FGQB\t5\t20\t30\tchr2\t100\tA3C\t10x3+11x2\t25x5\t0,30,450\n"},
      {span(500, 500, -1), "chrX", "#FGQB\t0\t-1\t-1\tchrX\t501\t\t\t\t\n"},
      {block(0, {5, 5, 5, 7, 6, 6}, {-1, 0, 0, 1, 1, 1}, "ACGT..", {}), "c",
       "#FGQB\t6\t20\t30\tc\t1\tACGT.1\t5x3+7+6x2\t-1+0x2+1x3\t\n"},
  };
  // span() gave this block a band from -1 to 9; after the reset both bounds are -1, as its
  // expected line has them.
  cases[1].b.resetAt(500);
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.b.toLine(c.contig), c.line);
    auto in = reader(dir, c.line + "chr1\t1\t.\tA\tC\n");
    GQBlock back;
    char name[64];
    ASSERT_TRUE(back.read(in.get(), name, sizeof name));
    EXPECT_STREQ(name, c.contig);
    expectSame(back, c.b);
    // The next line is a record: true, reset block, empty name, handle back.
    ASSERT_TRUE(back.read(in.get(), name, sizeof name));
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(back.empty());
    char rest[32] = {};
    // The 13 characters are the whole record line with its newline, so read() took nothing from
    // it. The limit of 31 leaves a zero byte at the end of rest for the string comparison.
    EXPECT_EQ(in->read_until(rest, 31, '\n'), 13);
    EXPECT_STREQ(rest, "chr1\t1\t.\tA\tC\n");
  }
}

// A block of no coverage (a contig without reads) writes its first base
// and no other: its line stays a few dozen characters however long the
// block, and the block read back gives the band record of the block written.
// Read for its span only, it checks the line alike and fills no list.
TEST(GQBlockTest, ABlockWithoutCoverageKeepsItsFirstBaseOnly) {
  std::mt19937 rng(3);
  // In "C.3999998" the C and the '.' stand for one base each and the number for 3999998 more,
  // together 4000000. A length of 3 gives "C.1" in the same way.
  struct Case {
    uint32_t length;
    const char* bases;  // the line's fields
    const char* list;
  } cases[] = {{1, "C", "0"}, {2, "C.", "0x2"}, {3, "C.1", "0x3"}, {4000000, "C.3999998", "0x4000000"}};
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    GQBlock b;
    b.bandLow = 0;
    b.bandHigh = 1;
    b.start = 1000;
    b.end = 1000 + c.length;
    b.DPs.assign(c.length, 0);
    b.GQs.assign(c.length, 0);
    // The other bases are random letters, yet none of them may appear in the line. The first is
    // then set to 'C' so that the expected text is fixed.
    for (uint32_t i = 0; i < c.length; ++i) b.refBases.push_back("ACGT"[rng() % 4]);
    b.refBases[0] = 'C';
    b.minPL = {0, 0, 0};
    const std::string line = b.toLine("chrUn");
    const std::string n = std::to_string(c.length);
    EXPECT_EQ(line, "#FGQB\t" + n + "\t0\t1\tchrUn\t1001\t" + c.bases + "\t" + c.list + "\t" + c.list + "\t0,0,0\n");
    // The line is there twice because read() consumes the first copy and readSpan() the second.
    auto in = reader(dir, line + line);
    GQBlock back, span;
    char name[16];
    ASSERT_TRUE(back.read(in.get(), name, sizeof name));
    ASSERT_TRUE(span.readSpan(in.get(), name, sizeof name));
    // The list comes back at full length although the line names only one real base. The band
    // record needs no more than that first base, so both records must have the same text.
    EXPECT_EQ(back.refBases.size(), c.length);
    EXPECT_EQ(back.refBases[0], 'C');
    VCFRecord written, read;
    written.setFromGQBlock(b, "chrUn", "samples");
    read.setFromGQBlock(back, "chrUn", "samples");
    std::string a, r;
    written.appendText(a, {"samples"});
    read.appendText(r, {"samples"});
    EXPECT_EQ(r, a);
    EXPECT_EQ(span.start, b.start);
    EXPECT_EQ(span.end, b.end);
    EXPECT_EQ(span.bandLow, 0);
    EXPECT_EQ(span.minPL, b.minPL);
    EXPECT_TRUE(span.DPs.empty() && span.GQs.empty() && span.refBases.empty());
  }
  // A block with depths keeps every base.
  GQBlock covered = block(0, {0, 1, 0}, {0, 0, 0}, "ACG", {0, 0, 0});
  // A single depth of 1 among zeros is enough to write the bases in full.
  EXPECT_EQ(covered.toLine("c"), "#FGQB\t3\t20\t30\tc\t1\tACG\t0+1+0\t0x3\t0,0,0\n");
}

TEST(GQBlockTest, MalformedLinesAreRejected) {
  // The counts must add up to the length of 5: A2C gives 1 + 2 + 1 = 4 bases, A9C gives 11, and
  // 10x3+11x3 gives 6 depths.
  const char* lines[] = {
      "#FGQB\t5\t20\t30\tchr2\t100\tA2C\t10x3+11x2\t25x5\t0\n",          // bases too few
      "#FGQB\t5\t20\t30\tchr2\t100\tA9C\t10x3+11x2\t25x5\t0\n",          // bases too many
      "#FGQB\t5\t20\t30\tchr2\t100\tA3C\t10x3+11x3\t25x5\t0\n",          // DP run too long
      "#FGQB\t5\t20\t30\tchr2\t100\tA3C\t10x3\t25x5\t0\n",               // DP list short
      "#FGQB\t5\t20\t30\tchr2\t100\tA3C\t10x3+11x2\t25x5\t0,1",          // no newline
      "#FGQB\t5x\t20\t30\tchr2\t100\tA3C\t10x3+11x2\t25x5\t\n",          // junk after a number
      "#FGQB\t-5\t20\t30\tchr2\t100\t\t\t\t\n",                          // negative length
      "#FGQB\t2000000000\t20\t30\tchr2\t100\tA1999999999\t1\t1\t\n",     // huge length
      "#FGQB\t1\t20\t30\tchr2\t0\tA\t1\t1\t\n",                          // position 0
      "#FGQB\t1\t20\t30\ta_contig_name_that_is_too_long_for_the_buffer\t1\tA\t1\t1\t\n",
      "#FGQB\t5\t20\t30\tchr2",                                          // truncated
  };
  testutil::TempDir dir;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    GQBlock b;
    // With 16 bytes, chr2 fits but the long contig name in the list does not, and it must be
    // refused rather than cut.
    char name[16];
    // Both readers open the line afresh, since a failed read may already have consumed part of it.
    EXPECT_FALSE(b.read(reader(dir, line).get(), name, sizeof name));
    EXPECT_FALSE(b.readSpan(reader(dir, line).get(), name, sizeof name));
  }
}

TEST(GQBlockTest, BandRecordAndParse) {
  // The quality in the record is the gap between the two smallest PLs, at most 99, and not the
  // block's own 15: {0,40} gives 40 and {0,150,300} gives 99. A single PL has no gap and also
  // gives 99. Three PLs are written as genotype 0/0, two as 0, and one leaves it empty.
  struct Case {
    std::vector<int> pl;
    const char* sample;
  } cases[] = {
      {{0, 15, 200}, "0/0:8:15:3:0,15,200"},
      {{0, 0, 200}, "0/0:8:0:3:0,0,200"},
      {{0, 150, 300}, "0/0:8:99:3:0,150,300"},
      {{0, 40}, "0:8:40:3:0,40"},
      {{7}, ":8:99:3:7"},
  };
  for (const Case& c : cases) {
    // The depth is the entry at index n/2 of the sorted list: 3, 5, 8, 9 gives 8, with 3 as the
    // least. Start 999 becomes position 1000, while the exclusive end 1003 is already the last
    // position counted from 1.
    GQBlock b = block(999, {8, 3, 5, 9}, {15, 15, 15, 15}, "GTTA", c.pl);
    VCFRecord r;
    r.setFromGQBlock(b, "chr1", "samples");
    std::string out;
    r.appendText(out, {"samples"});
    EXPECT_EQ(out, std::string("chr1\t1000\t.\tG\t<NON_REF>\t.\t.\tEND=1003\tGT:DP:GQ:MIN_DP:PL\t") + c.sample + "\n");
    EXPECT_EQ(r.end, 1003);
  }

  // The span must be set before parsing, because the lists are filled to its length. Each position
  // gets the DP of 12 rather than the MIN_DP of 9, and both band bounds take the GQ of 30.
  GQBlock p;
  p.start = 0;
  p.end = 4;
  ASSERT_TRUE(parseGQBlock(p, "GT:DP:GQ:MIN_DP:PL", "0/0:12:30:9:0,30,450"));
  EXPECT_EQ(p.DPs, (std::vector<int>{12, 12, 12, 12}));
  EXPECT_EQ(p.GQs, (std::vector<int>{30, 30, 30, 30}));
  EXPECT_EQ(p.minPL, (std::vector<int>{0, 30, 450}));
  EXPECT_EQ(p.refBases, (std::vector<char>{'.', '.', '.', '.'}));
  EXPECT_EQ(p.bandLow, 30);
  EXPECT_EQ(p.bandHigh, 30);
  EXPECT_FALSE(parseGQBlock(p, "GT:DP", "0/0"));
  EXPECT_FALSE(parseGQBlock(p, "GT:DP", "0/0:5"));  // no GQ
}

// The band line written straight from the block is the record's text, for
// every shape a block takes: no depths, no PLs, one PL, unsorted PLs,
// lowercase, unknown or missing bases, several samples or none, a sample
// name the record's is not among, bands longer than 64 bases.
TEST(GQBlockTest, BandLineIsTheBandRecordsText) {
  std::mt19937 rng(7);
  const std::vector<std::vector<std::string>> sampleLists = {
      {"samples"}, {}, {"a", "samples", "b"}, {"other"}, {"samples", "samples"}};
  const char kBases[] = "ACGTacgtN.x";
  for (int i = 0; i < 3000; ++i) {
    SCOPED_TRACE(i);
    GQBlock b;
    // Every seventh block may start anywhere below 2147483647, so large positions are covered as
    // well as short ones.
    b.start = static_cast<uint32_t>(rng() % (i % 7 == 0 ? 2147483647u : 100000u));
    // Every fiftieth block has 60 to 99 positions; the others have 0 to 11, so empty blocks occur
    // too.
    const size_t n = i % 50 == 0 ? 60 + rng() % 40 : rng() % 12;
    b.end = b.start + static_cast<uint32_t>(n);
    // About one block in five has no depths although its span is not empty, and about one in six
    // has no bases below.
    if (rng() % 5) {
      for (size_t k = 0; k < n; ++k) b.DPs.push_back(static_cast<int>(rng() % 300));
    }
    for (size_t k = 0; k < n; ++k) b.GQs.push_back(static_cast<int>(rng() % 100));
    if (rng() % 6) {
      // The array's size includes the closing zero byte, which must not be drawn as a base.
      for (size_t k = 0; k < n; ++k) b.refBases.push_back(kBases[rng() % (sizeof kBases - 1)]);
    }
    const size_t pls = rng() % 8 == 0 ? 0 : 1 + rng() % 6;
    // The largest int turns up among small PLs, so finding the two smallest must also work with
    // that value present.
    for (size_t k = 0; k < pls; ++k) b.minPL.push_back(rng() % 9 == 0 ? 2147483647 : static_cast<int>(rng() % 2000));
    const std::string contig = i % 11 == 0 ? "" : "chr20_40M";
    const std::vector<std::string>& samples = sampleLists[static_cast<size_t>(i) % sampleLists.size()];
    VCFRecord r;
    r.setFromGQBlock(b, contig, "samples");
    std::string want;
    r.appendText(want, samples);
    ASSERT_EQ(gqBlockTestLine(b, contig, "samples", samples), want);
  }
}

// Band lines written in place: the median depth of short bands (taken
// without sorting) and numbers of every width and sign.
TEST(GQBlockTest, BandLineDepthsAndNumbers) {
  // For an even number of depths the upper middle one counts: {9,4} gives 9 and {6,2,9,4} gives 6.
  // In the case with -2147483647 the gap to -5 is 2147483642, which is capped at 99.
  struct Case {
    std::vector<int> dps;
    std::vector<int> pl;
    const char* sample;
  } cases[] = {
      {{7}, {0, 3, 30}, "0/0:7:3:7:0,3,30"},
      {{9, 4}, {0, 3, 30}, "0/0:9:3:4:0,3,30"},
      {{4, 9}, {0, 3, 30}, "0/0:9:3:4:0,3,30"},
      {{5, 1, 3}, {0, 3, 30}, "0/0:3:3:1:0,3,30"},
      {{3, 3, 1}, {0, 3, 30}, "0/0:3:3:1:0,3,30"},
      {{1, 8, 8}, {0, 3, 30}, "0/0:8:3:1:0,3,30"},
      {{6, 2, 9, 4}, {0, 3, 30}, "0/0:6:3:2:0,3,30"},
      {{0, 0, 0, 0, 0}, {-5, 0, -2147483647}, "0/0:0:99:0:-5,0,-2147483647"},
      {{1000000000}, {9, 10, 99999}, "0/0:1000000000:1:1000000000:9,10,99999"},
      {{99, 100}, {99, 100, 101}, "0/0:100:1:99:99,100,101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    // The start lies just below the largest int32, so position and END have ten digits. The bases
    // are lowercase, but the record shows an uppercase C.
    GQBlock b = block(2147483630u, c.dps, std::vector<int>(c.dps.size(), 3), std::string(c.dps.size(), 'c'), c.pl);
    const std::string got = gqBlockTestLine(b, "chrM", "samples", {"samples"});
    EXPECT_EQ(got, "chrM\t" + std::to_string(static_cast<int32_t>(b.start) + 1) + "\t.\tC\t<NON_REF>\t.\t.\tEND=" +
                       std::to_string(static_cast<int>(b.end)) + "\tGT:DP:GQ:MIN_DP:PL\t" + c.sample + "\n");
    VCFRecord r;
    r.setFromGQBlock(b, "chrM", "samples");
    std::string want;
    r.appendText(want, {"samples"});
    EXPECT_EQ(got, want);
  }
}

// Numbers on both sides of every decimal width, as positions, END, depths
// and PLs; and the median and least depth of bands of every length class,
// with depths spanning fewer or more than 64 values (counted or selected),
// against a sorted copy.
TEST(GQBlockTest, BandLineWidthsAndMedians) {
  // The steps run 99, 100, 999, 1000 and so on up to 1000000000. The next value, 9999999999, does
  // not fit in 32 bits, so w is an int64_t.
  for (int64_t w = 99; w <= 1000000000; w = w % 10 == 9 ? w + 1 : w * 10 - 1) {
    SCOPED_TRACE(w);
    const int v = static_cast<int>(w);
    // With start v - 1 and four positions, the line holds v as position, v + 3 as END, v as both
    // depths, and v and v + 1 as PLs.
    GQBlock b = block(static_cast<uint32_t>(v - 1), {v, v, v, v}, {3, 3, 3, 3}, "ACGT", {0, v, v + 1});
    const std::string n = std::to_string(v);
    const std::string sample = "0/0:" + n + ":99:" + n + ":0," + n + "," + std::to_string(v + 1);
    EXPECT_EQ(gqBlockTestLine(b, "c", "s", {"s"}), "c\t" + n + "\t.\tA\t<NON_REF>\t.\t.\tEND=" +
                                                     std::to_string(v + 3) + "\tGT:DP:GQ:MIN_DP:PL\t" + sample + "\n");
  }
  std::mt19937 rng(3);
  // The first two lists have a largest value 63 and 64 above the smallest, one on each side of the
  // limit. In the third the distance is 4294967294, more than an int can hold.
  std::vector<std::vector<int>> lists = {
      {0, 63, 5, 9, 63}, {0, 64, 5, 9, 64}, {-2147483647, 2147483647, 7, 7}, {40, 41, 40, 41}};
  for (size_t length : {4, 5, 17, 63, 64, 65, 200}) {
    for (bool nearlySorted : {false, true}) {
      std::vector<int> dps(length);
      for (size_t k = 0; k < length; ++k) {
        const int jitter = static_cast<int>(rng() % 3);
        // The nearly sorted lists stay between 28 and 54 even at length 200, a narrow spread,
        // while the random ones draw from 0 to 299.
        dps[k] = nearlySorted ? 30 + static_cast<int>(k / 8) - jitter : static_cast<int>(rng() % 300);
      }
      lists.push_back(dps);
    }
  }
  for (const std::vector<int>& dps : lists) {
    const size_t length = dps.size();
    std::vector<int> sorted = dps;
    std::sort(sorted.begin(), sorted.end());
    GQBlock b = block(10, dps, std::vector<int>(length, 3), std::string(length, 'A'), {0, 3, 30});
    const std::string want =
        "0/0:" + std::to_string(sorted[length / 2]) + ":3:" + std::to_string(sorted[0]) + ":0,3,30\n";
    const std::string got = gqBlockTestLine(b, "c", "s", {"s"});
    // Only the end of the line is compared, from the genotype on, since the fields before it do
    // not depend on the depths.
    EXPECT_EQ(got.substr(got.size() - want.size()), want) << length << " " << dps[0];
  }
}

// Contig names of every length up to past two words start the line whole.
TEST(GQBlockTest, BandLineContigNames) {
  GQBlock b = block(41, {5}, {3}, "G", {0, 3, 30});
  for (size_t length = 1; length <= 20; ++length) {
    const std::string contig = std::string("chromosome_twenty_one").substr(0, length);
    VCFRecord r;
    r.setFromGQBlock(b, contig, "s");
    std::string want;
    r.appendText(want, {"s"});
    EXPECT_EQ(gqBlockTestLine(b, contig, "s", {"s"}), want) << length;
  }
}

TEST(GQBlockTest, MergeCases) {
  // After a merge b1 is the part that is finished and b2 the one that may still grow. When the two
  // join, b2 holds the whole and b1 is left empty at its end, as in 300 to 300 beside 100 to 300.
  struct Case {
    const char* name;
    GQBlock b1, b2;
    uint32_t s1, e1, s2, e2;  // expected
    size_t n2;                // expected list entries of b2
  };
  // Moving only the start keeps the lists that span() filled, so rev1 still has 100 entries and
  // rev2 150.
  GQBlock rev1 = span(100, 200, 20), rev2 = span(150, 300, 20);
  rev1.start = 220;  // reversed: a cut at 200
  rev2.start = 350;  // reversed: a cut at 300
  // Its lists also keep their 100 entries, which is why that count is expected although the block
  // runs from 180 to 150.
  GQBlock cut = span(100, 200, 20);
  cut.start = 180;
  cut.end = 150;  // reversed, ending inside b1
  Case cases[] = {
      {"same band joins", span(100, 200, 20), span(200, 300, 20), 300, 300, 100, 300, 200},
      {"overlap, same band", span(100, 200, 20), span(150, 300, 20), 300, 300, 100, 300, 200},
      {"different band abuts", span(100, 200, 20), span(200, 300, 40), 100, 200, 200, 300, 100},
      {"different band cut", span(100, 200, 20), span(150, 300, 40), 100, 200, 200, 300, 100},
      {"gap", span(100, 200, 20), span(250, 300, 20), 100, 200, 250, 300, 50},
      {"behind is dropped", span(100, 200, 20), span(20, 90, 20), 90, 90, 100, 200, 100},
      {"empty inside cuts", span(100, 200, 20), span(150, 150, -1), 150, 150, 100, 150, 50},
      {"reversed inside finishes", span(100, 200, 20), cut, 100, 150, 180, 150, 100},
      {"reversed b1, b2 over it", rev1, span(150, 300, 20), 220, 200, 220, 300, 80},
      {"reversed b1, b2 after", rev1, span(250, 300, 20), 220, 200, 250, 300, 50},
      {"reversed both, b2 later", rev1, rev2, 220, 200, 350, 300, 150},
  };
  // The cases are taken by non-const reference because mergeGQBlock changes both blocks in place.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    mergeGQBlock(c.b1, c.b2);
    EXPECT_EQ(c.b1.start, c.s1);
    EXPECT_EQ(c.b1.end, c.e1);
    EXPECT_EQ(c.b2.start, c.s2);
    EXPECT_EQ(c.b2.end, c.e2);
    EXPECT_EQ(c.b2.GQs.size(), c.n2);
    EXPECT_EQ(c.b2.DPs.size(), c.n2);
  }
  // Joined lists keep b1's values then b2's beyond b1's end.
  GQBlock a = span(0, 3, 20), b = span(2, 5, 20);
  // The blocks share position 2, which must appear once in the joined depths. The PLs {0,20,100}
  // and {0,5,50} leave the lower {0,5,50}.
  b.minPL = {0, 5, 50};
  mergeGQBlock(a, b);
  EXPECT_EQ(b.DPs, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(b.minPL, (std::vector<int>{0, 5, 50}));
}

}  // namespace
