/*
 * Checks how clipped reads and read pairs become structural-variant records, on reads built by
 * hand, and how the driver reports bad TNsv options. The junction tests follow one path:
 * collectClips takes the clips of a read, insertClip files them by position, buildConsensus merges
 * them, checkConsensus tests each consensus against other reads, and breakpointRecords and
 * dataLine give the result. The order matters, as the checks change the consensuses in place
 * before the records are read. Sequences come from a generator with fixed seeds, so expected bases
 * can be written as slices of the same text.
 */
#include "algo/sv/TNsv.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "base/coop.h"
#include "algo/sv/SvEvidence.h"
#include "readdata/bam/ReadGroupInfo.h"

namespace sv {
namespace {

// A read built by hand: its bases, CIGAR and pair fields.
struct HandRead {
  std::string name, bases;
  std::vector<uint32_t> cigar;
  Read read;

  // Parses the CIGAR into BAM form and derives the end from it, so start, cigarText and seq must
  // agree: nothing checks that seq has as many bases as the CIGAR uses.
  HandRead(const std::string& n, Locus start, const std::string& cigarText, const std::string& seq, int flag = 0,
           uint8_t mapq = 60)
      : name(n), bases(seq) {
    // The index of a letter in this string is its BAM operation code, so the order must not
    // change.
    static const std::string kOps = "MIDNSHP=X";
    Locus end = start;
    size_t i = 0;
    while (i < cigarText.size()) {
      size_t j = i;
      while (isdigit(static_cast<unsigned char>(cigarText[j]))) ++j;
      uint32_t len = uint32_t(std::stoul(cigarText.substr(i, j - i)));
      uint32_t op = uint32_t(kOps.find(cigarText[j]));
      // BAM packs the length above a four-bit code: 10S becomes 10 << 4 | 4 = 164.
      cigar.push_back(len << 4 | op);
      // Only M, D, N, = and X move along the reference, so 10S5I75M at 100 ends at 175.
      if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) end += len;
      i = j + 1;
    }
    // The Read borrows the buffers of this object. The pointers are set after the CIGAR loop
    // because push_back may move the vector's storage.
    read.name = name.c_str();
    read.seq = bases.c_str();
    read.len = int32_t(bases.size());
    read.mapq = mapq;
    read.flag = uint16_t(flag);
    read.tid = 0;
    read.start = start;
    read.end = end;
    read.cigar = cigar.data();
    read.ncigar = int32_t(cigar.size());
  }
  // A copied Read would still point into the buffers of its source. This also rules out moves, so
  // the tests keep reads in unique_ptr.
  HandRead(const HandRead&) = delete;
};

// Repeats unit past n bases and cuts the surplus: "ACG" with n = 10 grows to 12 and is cut to 10.
// The unit must not be empty, or the loop would not end.
std::string repeatText(const std::string& unit, size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  return s.substr(0, n);
}

// A random genome of n bases (no repeats to speak of).
std::string pseudoGenome(int n, uint32_t seed) {
  std::string s;
  uint32_t x = seed;
  for (int i = 0; i < n; ++i) {
    // The product wraps at 32 bits by design. The base is taken from bits 16 and 17, as the low
    // bits of such a generator repeat after a few steps.
    x = x * 1103515245u + 12345u;
    s += "ACGT"[(x >> 16) & 3];
  }
  return s;
}

const std::string kRef = pseudoGenome(400, 12345);

TEST(TNsvEvidenceTest, ClipCases) {
  std::string seq90 = kRef.substr(0, 90);
  std::string withN = kRef.substr(0, 100);
  // The N lies in the anchor of 20S80M, which covers read bases 20 to 99. The anchor is expected
  // to stop before it: 96 - 20 = 76 bases.
  withN[96] = 'N';
  struct Case {
    std::string cigar, seq;
    size_t records;
    // 0 is a clip at the left end, placed at the read's start; 1 is one at the right end, placed
    // at its end (100 + 80 = 180).
    int side;
    Locus position;
    uint32_t clip, anchor;
  } cases[] = {
      {"5H10S80M", seq90, 1, 0, 100, 10, 80},
      {"80M10S5H", seq90, 1, 1, 180, 10, 80},  // a clip before a hard clip ends the read
      {"10S5I75M", seq90, 1, 0, 100, 15, 75},
      {"20S80M", withN, 1, 0, 100, 20, 76},
      {"60S40M", kRef.substr(0, 100), 0, 0, 0, 0, 0},  // 60 >= 1.5 x 40
      {"30M5S30M", kRef.substr(0, 65), 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    HandRead r("r", 100, c.cigar, c.seq);
    std::vector<ClipRecord> out;
    testing::internal::CaptureStderr();
    collectClips(r.read, 0, 100000, out);
    std::string err = testing::internal::GetCapturedStderr();
    // Every other row must stay silent, so the captured text is compared with an empty string.
    EXPECT_EQ(c.cigar == "30M5S30M" ? "Read r has soft clips in the middle!" : "", err);
    ASSERT_EQ(c.records, out.size());
    if (!c.records) continue;
    EXPECT_EQ(c.side, out[0].side);
    EXPECT_EQ(c.position, out[0].position);
    EXPECT_EQ(c.clip, out[0].clipLength);
    EXPECT_EQ(c.anchor, out[0].anchorLength);
    // Clip and anchor are neighbours in the read: left clip first.
    EXPECT_EQ(c.side == 0 ? out[0].clip + c.clip : out[0].anchor + c.anchor, c.side == 0 ? out[0].anchor : out[0].clip);
  }
}

TEST(TNsvEvidenceTest, PairEvidenceTypes) {
  TNsv::OncoSVAlgoParam param;
  struct Case {
    // SAM flag bits: 0x1 paired, 0x8 mate unmapped, 0x10 reverse, 0x20 mate reverse.
    int flag;
    int mateTid;
    Locus mateStart;
    uint8_t mapq;
    // -1 is no evidence, 0 a pair with an odd distance or contig, 1 a wrong orientation, 2 an
    // unmapped mate.
    int type;
  } cases[] = {
      {0x1 | 0x20, 0, 1300, 60, -1},  // distance 300: a normal pair
      {0x1 | 0x20, 0, 2000, 60, 0},   // 1000
      {0x1 | 0x20, 0, 500, 60, 0},    // -500
      {0x1 | 0x8, 0, 1000, 60, 2},
      {0x1 | 0x8 | 0x10, 0, 1000, 60, 2},
      {0x1, 0, 1300, 60, 1},          // both forward
      {0x1 | 0x20, 1, 1100, 60, 0},   // mate on another contig, 100 bases on
      {0x1 | 0x20, 0, 2000, 255, -1},
      {0x1 | 0x20, 0, 2000, 5, -1},
      {0x20, 0, 2000, 60, -1},        // not paired
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flag) + " " + std::to_string(c.mateStart));
    HandRead r("p", 1000, "100M", repeatText("ACGT", 100), c.flag, c.mapq);
    r.read.mateTid = c.mateTid;
    r.read.mateStart = c.mateStart;
    EXPECT_EQ(c.type, pairEvidenceType(r.read, param));
  }
}

// Reads with a left clip at 200: clip = kRef[300, 300 + clip), anchor =
// kRef[200, 290) (the clip comes from elsewhere, as at a junction).
struct Junction {
  std::vector<std::unique_ptr<HandRead>> reads;
  ClipMap clips;
  ConsensusMap consensus;
  // Shares its keys with consensus, so run() can find the span of each consensus by position.
  std::map<Locus, ClipSpan> spans;
  TNsv::OncoSVAlgoParam param;

  void addClipped(int n, uint32_t clip) {
    for (int i = 0; i < n; ++i) {
      std::string seq = kRef.substr(300, clip) + kRef.substr(200, 90);
      // The name takes the count before the read is added, so names stay distinct (t0, t1, ...)
      // over repeated calls.
      reads.emplace_back(new HandRead("t" + std::to_string(reads.size()), 200,
                                      std::to_string(clip) + "S90M", seq));
      std::vector<ClipRecord> out;
      collectClips(reads.back()->read, 0, 100000, out);
      for (auto& c : out) insertClip(clips, c, 0);
    }
  }
  // Call this once, after the reads are added. Each of the 400 depth counters holds 7, so a record
  // inside the window must report depth 7.
  std::vector<BreakpointRecord> run(const std::vector<const Read*>& others, int tumourId = 0) {
    buildConsensus(clips, param, consensus, spans);
    for (auto& e : consensus)
      for (auto& c : e.second) checkConsensus(others, c, spans[e.first], param.min_mut_len, tumourId);
    return breakpointRecords(consensus, param, std::vector<uint64_t>(400, 7), 0);
  }
};

TEST(TNsvEvidenceTest, ThreeReadsMakeOneConsensus) {
  Junction j;
  j.addClipped(3, 15);
  auto recs = j.run({});
  ASSERT_EQ(1u, recs.size());
  EXPECT_EQ(3u, recs[0].readCount);
  // Three reads of mapping quality 60.
  EXPECT_EQ(180u, recs[0].mapqSum);
  EXPECT_EQ(7u, recs[0].depth);
  // The text line counts from 1, so position 200 is printed as 201.
  EXPECT_EQ("NC\t201\t*\t*\t*\t*\t*\tend=202;rct=3;type=L;ref=" + kRef.substr(200, 90) +
                ";alt=" + kRef.substr(300, 15) + ";tmapq=180;rd=7\n",
            dataLine("NC", recs[0]));
}

TEST(TNsvEvidenceTest, ANormalReadCarryingTheJunctionRemovesIt) {
  Junction j;
  j.addClipped(3, 15);
  ReadGroupInfo normal;
  // Any id other than the tumourId given to run() makes this a normal read.
  normal.sampleId = 1;
  // Last 10 clip bases and the first 10 anchor bases, inside other sequence.
  HandRead n("n", 150, "80M", kRef.substr(0, 30) + kRef.substr(305, 10) + kRef.substr(200, 10) + kRef.substr(0, 30));
  n.read.readGroup = &normal;
  EXPECT_TRUE(j.run({&n.read}, 0).empty());
}

TEST(TNsvEvidenceTest, DifferingClipsMakeNoConsensus) {
  Junction j;
  j.addClipped(1, 15);
  std::string seq = kRef.substr(300, 14) + "X" + kRef.substr(200, 90);
  // Replaces the placeholder X with a base sure to differ from kRef[314], so the two clips
  // disagree only at the base next to the junction.
  seq[14] = kRef[314] == 'A' ? 'C' : 'A';
  HandRead other("o", 200, "15S90M", seq);
  std::vector<ClipRecord> out;
  collectClips(other.read, 0, 100000, out);
  insertClip(j.clips, out[0], 0);
  EXPECT_TRUE(j.run({}).empty());
}

TEST(TNsvEvidenceTest, ATumourReadFollowingPartOfTheClipShiftsTheJunction) {
  // The shift moves three bases from clip to anchor. A clip of 12 keeps 9 and is expected to give
  // no record; one of 13 keeps 10 and does.
  for (uint32_t clip : {12u, 13u}) {
    SCOPED_TRACE(clip);
    Junction j;
    j.addClipped(3, clip);
    // Clip-free, aligned across the junction: the reference before 200 ends
    // with the clip's last 3 bases.
    std::string before = kRef.substr(150, 50);
    // Offsets 47 to 49 are loci 197 to 199, just left of the junction.
    before.replace(47, 3, kRef.substr(300 + clip - 3, 3));
    HandRead t("t", 150, "140M", before + kRef.substr(200, 90));
    auto recs = j.run({&t.read});
    if (clip == 12) {
      EXPECT_TRUE(recs.empty());
      continue;
    }
    ASSERT_EQ(1u, recs.size());
    // 200 - 3: the three shared bases now open the anchor, and the alternate is the first 10 clip
    // bases.
    EXPECT_EQ(197u, recs[0].position);
    EXPECT_EQ(kRef.substr(300 + clip - 3, 3) + kRef.substr(200, 90), recs[0].ref);
    EXPECT_EQ(kRef.substr(300, 10), recs[0].alt);
  }
}

TEST(TNsvEvidenceTest, SynModeNeedsSupportAcrossBothSides) {
  Junction j;
  j.param.syn_mode = 1;
  // One more than the two clipped reads added below, and no other read is passed to run() to make
  // up the difference.
  j.param.min_read_support = 3;
  j.addClipped(2, 15);
  EXPECT_TRUE(j.run({}).empty());
}

TEST(TNsvEvidenceTest, DepthPastTheWindowReadsTheLastCounter) {
  ConsensusMap m;
  std::string clip = repeatText("ACG", 12), anchor = repeatText("TTGA", 40);
  ClipRecord c;
  c.position = 500;
  // The record only points at the text, so both strings must outlive the map.
  c.clip = clip.c_str();
  c.clipLength = 12;
  c.anchor = anchor.c_str();
  c.anchorLength = 40;
  c.state = 1;
  c.readCount = 2;
  m[500].push_back(c);
  TNsv::OncoSVAlgoParam param;
  std::vector<uint64_t> depth{1, 2, 3};
  // With the window at 100, position 500 would need counter 400 of 3, so the last one is used.
  EXPECT_EQ(3u, breakpointRecords(m, param, depth, 100)[0].depth);
  // Here the position lies before the window, and the first counter is used.
  EXPECT_EQ(1u, breakpointRecords(m, param, depth, 600)[0].depth);
}

TEST(TNsvEvidenceTest, ChecksOnThePoolEqualChecksInline) {
  // 150 junctions of three clipped reads each, every fifth carried by a normal read.
  const std::string genome = pseudoGenome(3000, 99);
  ReadGroupInfo normal;
  normal.sampleId = 1;
  std::vector<std::unique_ptr<HandRead>> reads;
  ClipMap clips;
  std::vector<const Read*> others;
  for (int j = 0; j < 150; ++j) {
    // Junctions lie 15 bases apart, from 100 to 2335, so each has its own key. The last anchor
    // ends at 2395, well before the clip sources, which start at 2851.
    Locus at = Locus(100 + 15 * j);
    std::string clip = genome.substr(size_t(2900 - (j % 50)), 15);
    for (int k = 0; k < 3; ++k) {
      reads.emplace_back(new HandRead("t", at, "15S60M", clip + genome.substr(at, 60)));
      std::vector<ClipRecord> out;
      collectClips(reads.back()->read, 0, 100000, out);
      for (auto& c : out) insertClip(clips, c, 0);
    }
    if (j % 5 == 0) {
      // 10 genome bases, the last 10 of the clip and 30 anchor bases make 50M, with the junction
      // falling exactly on locus at.
      reads.emplace_back(new HandRead("n", at - 20, "50M", genome.substr(at - 20, 10) + clip.substr(5) +
                                                              genome.substr(at, 30)));
      reads.back()->read.readGroup = &normal;
      others.push_back(&reads.back()->read);
    }
  }
  TNsv::OncoSVAlgoParam param;
  auto records = [&](thread_coop* pool) {
    // Each run starts from its own copy, so whatever the first does to the clips cannot reach the
    // second.
    ClipMap copy = clips;
    ConsensusMap consensus;
    std::map<Locus, ClipSpan> spans;
    buildConsensus(copy, param, consensus, spans);
    EXPECT_EQ(150u, consensus.size());
    checkConsensuses(consensus, spans, others, param.min_mut_len, 0, pool);
    std::string text;
    for (const auto& r : breakpointRecords(consensus, param, std::vector<uint64_t>(3000, 1), 0))
      text += dataLine("c", r);
    return text;
  };
  thread_coop pool;
  pool.start(2);
  std::string onPool = records(&pool);
  pool.leave();
  pool.join();
  std::string inlineText = records(nullptr);
  // Comparing the whole text also catches records that come out in another order.
  EXPECT_EQ(inlineText, onPool);
  // One line per record: 150 junctions less the 30 carried by a normal read.
  EXPECT_EQ(120, std::count(inlineText.begin(), inlineText.end(), '\n'));
}

TEST(TNsvOptionsTest, MessagesTable) {
  const std::string bam = testutil::dataPath("sample.bam"), ref = testutil::dataPath("ref.fa");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--tumor_sample", "small1", "--syn_mode", "1", "out"}, "TNsv: unknown option"},
      {{"--tumor_sample", "small1"}, "TNsv: missing output file"},
      {{"--tumor_sample", "small1", "a", "b"}, "TNsv: extra argument after output"},
      {{"--tumor_sample", "small1", "--min_mut_len", "abc", "out"}, "Error: TNsv: Invalid min_mut_len value abc"},
      {{"out"}, "TNsv: unmatched sample name"},
      {{"--tumor_sample", "other", "--normal_sample", "small1", "out"}, "TNsv: tumor sample id not initialized"},
      {{"--tumor_sample", "small1", "--normal_sample", "NORMAL", "out"}, "TNsv: normal sample id not initialized"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{testutil::driverExe(), "-r", ref, "-i", bam, "--algo", "TNsv"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message);
    auto r = testutil::run(argv);
    EXPECT_NE(0, r.status);
    // A substring is enough, as the driver may print other text around the message.
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
  }
  // The algorithm runs when named, but the help must not list it on either stream.
  auto list = testutil::run({testutil::driverExe(), "--help", "algo"});
  EXPECT_EQ(std::string::npos, list.out.find("TNsv"));
  EXPECT_EQ(std::string::npos, list.err.find("TNsv"));
}

}  // namespace
}  // namespace sv
