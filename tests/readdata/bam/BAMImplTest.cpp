#include "readdata/bam/BAMImpl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/InputError.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/BAMRead.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/bam/BamRecord.h"
#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

std::string shell(const std::string& cmd) {
  testutil::CommandResult r = testutil::runShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

// Compares two multi-line texts and reports the first differing line only
// (whole-text diffs of large outputs are unreadable and slow).
void expectSameLines(const std::string& ours, const std::string& theirs) {
  std::istringstream a(ours), b(theirs);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool ha = static_cast<bool>(std::getline(a, la));
    const bool hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) return;
    if (ha != hb || la != lb) {
      ADD_FAILURE() << "line " << line << " differs:\n ours:   " << (ha ? la : "<end>") << "\n theirs: " << (hb ? lb : "<end>");
      return;
    }
  }
}

// Every record the handle reads from where it stands, as SAM lines.
std::string dumpAll(BAMHandle& h) {
  std::string out;
  bam1_t* rec = nullptr;
  while (h.bam_read1(rec) > 0) {
    bam_format_sam(h.header(), rec, out);
    out += '\n';
  }
  bam_destroy1(rec);
  return out;
}

// Records of one window through a fetch state, as SAM lines.
void dumpWindow(const bam_header_t* header, BAMHandle::FetchState& st, int32_t tid, int32_t beg, int32_t end, int32_t prevEnd,
                std::string& out) {
  for (st.query(tid, beg, end, prevEnd); st.record; st.next()) {
    // The iterator also delivers records ending exactly at beg; like the
    // read cache, drop them here.
    if (tid >= 0 && bam_footprint_end(st.record) <= beg) continue;
    bam_format_sam(header, st.record, out);
    out += '\n';
  }
}

std::unique_ptr<BAMHandle> openWithHeader(const std::string& path, bool withIndex = true) {
  std::unique_ptr<BAMHandle> h = openAlignmentFile(path, nullptr, withIndex);
  h->readHeader();
  return h;
}

// A coordinate-sorted SAM text with records that exercise every column:
// all aux types and arrays, no qualities, no CIGAR, unmapped mates placed
// with their mate, reads without coordinates, a long deletion spanning bins.
const char kSam[] =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:c1\tLN:100000\n"
    "@SQ\tSN:c2\tLN:5000\n"
    "@RG\tID:g1\tSM:s1\n"
    "r1\t99\tc1\t100\t60\t10M\t=\t300\t210\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g1\tNM:i:0\tXA:A:x\n"
    "r2\t0\tc1\t150\t0\t5S5M\t*\t0\t0\tACGTACGTAC\t*\tXf:f:3.5\tXb:B:c,-1,2,3\tXs:B:S,1,65535\n"
    "r3\t16\tc1\t200\t255\t3M20000D3M\t*\t0\t0\tACGTAC\tABCDEF\tXi:i:-70000\tXI:i:4000000000\tXh:H:1AE3\n"
    "r1\t147\tc1\t300\t60\t10M\t=\t100\t-210\tACGTACGTAC\tIIIIIIIIII\tXF:B:f,1.5,-2.25\n"
    "nocig\t4\tc1\t400\t0\t*\t=\t400\t0\tACGT\tIIII\n"
    "nocig\t137\tc1\t400\t60\t4M\t=\t400\t0\tACGT\tIIII\n"
    "r5\t0\tc1\t16384\t60\t2M\t*\t0\t0\tAC\tII\n"
    "r6\t0\tc2\t1\t60\t4M\tc1\t100\t0\tNNNN\t####\n"
    "u1\t77\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n"
    "u1\t141\t*\t0\t0\t*\t*\t0\t0\tGGCC\tIIII\n";

class SmallBam : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::writeFile(dir.file("in.sam"), kSam);
    shell("samtools view -b -o " + bam() + " " + dir.file("in.sam") + " && samtools index " + bam());
  }
  std::string bam() const { return dir.file("in.bam"); }
  TempDir dir;
};

TEST_F(SmallBam, DecodesLikeSamtools) {
  auto h = openWithHeader(bam());
  EXPECT_EQ(std::string(h->header()->text, h->header()->l_text), shell("samtools view -H --no-PG " + bam()));
  ASSERT_EQ(h->header()->n_targets, 2);
  EXPECT_STREQ(h->header()->target_name[1], "c2");
  EXPECT_EQ(h->header()->target_len[0], 100000u);
  EXPECT_EQ(dumpAll(*h), shell("samtools view " + bam()));
  EXPECT_EQ(h->indexedRecordCount(), 10);
}

TEST_F(SmallBam, RegionsAndUnplaced) {
  auto h = openWithHeader(bam());
  auto st = h->newFetchState();
  struct Case {
    int32_t tid, beg, end;
    const char* region;
  } cases[] = {
      {0, 0, 100000, "c1"},          {0, 99, 100, "c1:100-100"},    {0, 105, 160, "c1:106-160"},
      {0, 10000, 10001, "c1:10001-10001"}, {0, 16383, 16384, "c1:16384-16384"}, {0, 20300, 30000, "c1:20301-30000"},
      {1, 0, 5000, "c2"},            {1, 3, 5000, "c2:4-5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    std::string ours;
    dumpWindow(h->header(), *st, c.tid, c.beg, c.end, 0, ours);
    EXPECT_EQ(ours, shell("samtools view " + bam() + " " + c.region));
  }
  std::string unplaced;
  dumpWindow(h->header(), *st, -1, 0, 0, 0, unplaced);
  EXPECT_EQ(unplaced, shell("samtools view " + bam() + " '*'"));
  // A second unplaced query continues where the first stopped: nothing left.
  std::string again;
  dumpWindow(h->header(), *st, -1, 0, 0, 0, again);
  EXPECT_EQ(again, "");
}

TEST_F(SmallBam, OurWriterIsReadBySamtools) {
  auto in = openWithHeader(bam());
  const std::string outPath = dir.file("ours.bam");
  BAMImpl out(outPath);
  out.open("w");
  bam_header_t* copy = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
  const bam_header_t* h = in->header();
  copy->l_text = h->l_text;
  copy->text = strdup(h->text);
  copy->n_targets = h->n_targets;
  copy->target_name = static_cast<char**>(calloc(static_cast<size_t>(h->n_targets), sizeof(char*)));
  copy->target_len = static_cast<uint32_t*>(calloc(static_cast<size_t>(h->n_targets), sizeof(uint32_t)));
  for (int i = 0; i < h->n_targets; ++i) {
    copy->target_name[i] = strdup(h->target_name[i]);
    copy->target_len[i] = h->target_len[i];
  }
  out.setHeader(copy);
  out.writeHeader();
  bam1_t* rec = nullptr;
  while (in->bam_read1(rec) > 0) out.write(rec);
  bam_destroy1(rec);
  out.close();
  EXPECT_EQ(shell("samtools view " + outPath), shell("samtools view " + bam()));
  EXPECT_EQ(shell("samtools quickcheck -v " + outPath), "");
}

TEST(BamReader, SampleBamDecodesLikeSamtools) {
  const std::string path = testutil::dataPath("sample.bam");
  auto h = openWithHeader(path);
  EXPECT_EQ(h->indexedRecordCount(), 45976);
  expectSameLines(dumpAll(*h), shell("samtools view " + path));
  // rewind keeps the header object and starts again at the first record.
  bam_header_t* before = h->header();
  h->rewind();
  EXPECT_EQ(h->header(), before);
  bam1_t* rec = nullptr;
  ASSERT_GT(h->bam_read1(rec), 0);
  std::string first;
  bam_format_sam(h->header(), rec, first);
  bam_destroy1(rec);
  EXPECT_EQ(first + "\n", shell("samtools view " + path + " | head -1"));
}

TEST(BamReader, RandomRegionsMatchSamtools) {
  const std::string path = testutil::dataPath("sample.bam");
  auto h = openWithHeader(path);
  // A clone reads on its own stream and shares the index.
  std::unique_ptr<BAMHandle> clone = h->clone();
  auto st = clone->newFetchState();
  std::mt19937 rng(17);
  std::string ours, regions;
  for (int i = 0; i < 200; ++i) {
    const int32_t tid = static_cast<int32_t>(rng() % static_cast<uint32_t>(h->header()->n_targets));
    const uint32_t len = h->header()->target_len[tid];
    const uint32_t a = rng() % len;
    const uint32_t span = (i % 4 == 0) ? rng() % 20000 : rng() % 600;
    const uint32_t b = std::min(len, a + 1 + span);
    // Windows out of order force seeks back and forth.
    dumpWindow(h->header(), *st, tid, static_cast<int32_t>(a), static_cast<int32_t>(b), 0, ours);
    regions += " " + std::string(h->header()->target_name[tid]) + ":" + std::to_string(a + 1) + "-" + std::to_string(b);
  }
  expectSameLines(ours, shell("samtools view " + path + regions));
  std::string unplaced;
  dumpWindow(h->header(), *st, -1, 0, 0, 0, unplaced);
  expectSameLines(unplaced, shell("samtools view " + path + " '*'"));
}

TEST(BamReader, AdjacentWindowsReadTheContigOnce) {
  const std::string path = testutil::dataPath("sample.bam");
  auto h = openWithHeader(path);
  auto st = h->newFetchState();
  std::string ours;
  const int32_t len = static_cast<int32_t>(h->header()->target_len[1]);
  for (int32_t beg = 0; beg < len; beg += 700) dumpWindow(h->header(), *st, 1, beg, std::min(len, beg + 700), beg, ours);
  expectSameLines(ours, shell("samtools view " + path + " " + h->header()->target_name[1]));
  // One index lookup and seek for the first window; the rest continue.
  EXPECT_EQ(h->stats().seeks, 1);
  EXPECT_EQ(h->stats().fills, (len + 699) / 700);
}

TEST(BamReader, IndexCountsMatchIdxstats) {
  const std::string path = testutil::dataPath("sample.bam");
  BamIndex index(path, "0");
  index.load(path);
  auto h = openWithHeader(path, false);
  std::ostringstream ours;
  for (int32_t t = 0; t < h->header()->n_targets; ++t) {
    uint64_t mapped = 0, unmapped = 0;
    index.contigCounts(t, &mapped, &unmapped);
    ours << h->header()->target_name[t] << '\t' << h->header()->target_len[t] << '\t' << mapped << '\t' << unmapped
         << '\n';
  }
  ours << "*\t0\t0\t" << index.n_no_coor << '\n';
  EXPECT_EQ(ours.str(), shell("samtools idxstats " + path));
}

TEST(BamReader, IndexSaveRoundTrip) {
  const std::string path = testutil::dataPath("sample.bam");
  BamIndex index(path, "0");
  index.load(path);
  TempDir dir;
  // Our index beside a copy of the BAM answers samtools' region queries.
  const std::string copy = dir.file("copy.bam");
  testutil::writeFile(copy, testutil::readFile(path));
  index.save(copy + ".bai");
  BamIndex again(copy, "0");
  again.load(copy);
  EXPECT_EQ(again.n_ref, index.n_ref);
  EXPECT_EQ(again.n_no_coor, index.n_no_coor);
  EXPECT_EQ(again.linear, index.linear);
  for (int32_t t = 0; t < index.n_ref; ++t) {
    ASSERT_EQ(again.bins[t].size(), index.bins[t].size());
    for (const auto& b : index.bins[t]) {
      const auto& other = again.bins[t].at(b.first);
      ASSERT_EQ(other.size(), b.second.size());
      for (size_t k = 0; k < other.size(); ++k) EXPECT_TRUE(other[k].beg == b.second[k].beg && other[k].end == b.second[k].end);
    }
  }
  EXPECT_TRUE(index.compare(again, stderr));
  EXPECT_EQ(shell("samtools view -c " + copy + " NC_016833.1:1000-90000 NC_016834.1"),
            shell("samtools view -c " + path + " NC_016833.1:1000-90000 NC_016834.1"));
  EXPECT_EQ(shell("samtools idxstats " + copy), shell("samtools idxstats " + path));
}

// A query starts reading no earlier than the first record of its 16 KiB
// window (the linear index), also in the chunks of the bins above the
// leaves, which hold the reads that cross a window's edge and may begin far
// before it: a run over many small intervals queries once per interval. Here
// sparse reads, a block holding many windows, so that samtools' index joins
// those chunks into one from the first such read to the last.
TEST(BamReader, QueriesStartAtTheLinearWindow) {
  TempDir dir;
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:300000\n";
  std::vector<uint32_t> starts;
  for (uint32_t p = 100; p < 299000; p += 500) starts.push_back(p);
  for (uint32_t edge = 16384; edge < 299000; edge += 16384) starts.push_back(edge - 50);
  std::sort(starts.begin(), starts.end());
  for (uint32_t p : starts)
    sam += "r" + std::to_string(p) + "\t0\tc1\t" + std::to_string(p + 1) + "\t60\t100M\t*\t0\t0\t" +
           std::string(100, 'A') + "\t*\n";
  testutil::writeFile(dir.file("s.sam"), sam);
  const std::string path = dir.file("s.bam");
  shell("samtools view -b -o " + path + " " + dir.file("s.sam") + " && samtools index " + path);
  BamIndex index(path, "0");
  index.load(path);
  auto h = openWithHeader(path);
  auto st = h->newFetchState();
  for (uint32_t beg : {40000u, 100100u, 180000u, 295000u}) {
    SCOPED_TRACE(beg);
    const std::vector<uint64_t>& lin = index.linear[0];
    size_t w = std::min<size_t>(beg >> BamIndex::kLinearShift, lin.size() - 1);
    while (lin[w] == 0 && w > 0) --w;
    std::vector<BamChunk> chunks;
    ASSERT_EQ(index.query(0, beg, beg + 300, chunks), 0);
    ASSERT_FALSE(chunks.empty());
    for (const BamChunk& c : chunks) EXPECT_GE(c.beg, lin[w]);
    std::string ours;
    dumpWindow(h->header(), *st, 0, int32_t(beg), int32_t(beg + 300), 0, ours);
    EXPECT_EQ(ours, shell("samtools view " + path + " c1:" + std::to_string(beg + 1) + "-" + std::to_string(beg + 300)));
  }
}

// Where reading for the records from a position on may start: past the
// last chunk of the nearest bin of each level wholly before it that holds
// records, one whose chunks are all empty passed over.
TEST(BamReader, StartsFromPassesTheBinsWhollyBefore) {
  BamIndex index("unused.bai", 1);
  index.bins[0][4681] = {{1 << 16, 5 << 16}};
  index.bins[0][4682] = {{7 << 16, 7 << 16}};
  const uint32_t third = 2 << BamIndex::kLinearShift;
  EXPECT_EQ(index.startsFrom(0, third + 5), uint64_t{5} << 16);
  index.bins[0][4682] = {{6 << 16, 8 << 16}};
  EXPECT_EQ(index.startsFrom(0, third + 5), uint64_t{8} << 16);
  EXPECT_EQ(index.startsFrom(0, third - 1), uint64_t{5} << 16);
}

TEST(BamReader, IndexFileFaults) {
  TempDir dir;
  const std::string bam = dir.file("x.sorted");
  testutil::writeFile(bam, "");
  try {
    BamIndex(bam, "0").load(bam);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to write load index file " + bam + ".bai"), std::string::npos);
  }
  // x.bam with only x.bai present.
  const std::string sample = testutil::readFile(testutil::dataPath("sample.bam.bai"));
  testutil::writeFile(dir.file("y.bai"), sample);
  BamIndex second(dir.file("y.bam"), "0");
  EXPECT_EQ(second.load(dir.file("y.bam")), 0);
  EXPECT_EQ(second.n_ref, 3);
  // Only the magic; a huge bin count; no trailing n_no_coor.
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {std::string("BAI\1", 4), false},
      {std::string("BAI\1\1\0\0\0\xff\xff\xff\x7f", 12), false},
      {std::string("BAI\1\1\0\0\0\0\0\0\0\0\0\0\0", 16), true},
      {std::string("BAI\1\xff\xff\xff\xff", 8), false},
  };
  for (const Case& c : cases) {
    testutil::writeFile(dir.file("z.bam.bai"), c.bytes);
    BamIndex index(dir.file("z.bam"), "0");
    if (c.ok) {
      EXPECT_EQ(index.load(dir.file("z.bam")), 0);
      EXPECT_EQ(index.n_no_coor, 0u);
    } else {
      try {
        index.load(dir.file("z.bam"));
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(", corrupted/truncated file at offset "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("the index is damaged: index it again with samtools index " +
                                             dir.file("z.bam") + "\n"),
                  std::string::npos)
            << e.what();
      }
    }
  }
  testutil::writeFile(dir.file("w.bam.bai"), "BAM\1");
  EXPECT_THROW(BamIndex(dir.file("w.bam"), "0").load(dir.file("w.bam")), std::invalid_argument);
}

// An index is warned of as older than its BAM file only where it is older
// by more than writing the two together explains: an index finished 0.3 s
// before its file, across a second (what samtools sort --write-index may
// leave), was warned of when whole seconds were compared.
TEST(BamReader, IndexAgeIsWarnedOfBeyondWhatWritingTogetherExplains) {
  TempDir dir;
  const std::string bam = dir.file("s.bam");
  shell("cp " + testutil::dataPath("sample.bam") + " " + bam + " && cp " + testutil::dataPath("sample.bam.bai") +
        " " + bam + ".bai");
  struct Case {
    const char* bamTime;
    const char* indexTime;
    bool older;
  } cases[] = {
      {"@1700000001.1", "@1700000000.8", false},  // 0.3 s, across a second
      {"@1700000001.1", "@1700000001.1", false},
      {"@1700000000.8", "@1700000001.1", false},  // the index newer
      {"@1700000004.5", "@1700000000.9", false},  // 3.6 s
      {"@1700000010.5", "@1700000000.9", true},
      {"@1700003600.0", "@1700000000.0", true},   // an hour
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bamTime) + " " + c.indexTime);
    shell(std::string("touch -d ") + c.bamTime + " " + bam + " && touch -d " + c.indexTime + " " + bam + ".bai");
    BamIndex index(bam, "0");
    testing::internal::CaptureStderr();
    index.load(bam);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(index.olderThanFile(), c.older);
    EXPECT_EQ(err.find("Warning: index file " + bam + ".bai is older than " + bam) != std::string::npos, c.older)
        << err;
  }
}

// Where the fields of a .bai lie: per contig, each bin's id and chunks, the
// pseudo-bin's pairs and the linear offsets.
struct BaiLayout {
  struct Bin {
    uint32_t bin;
    size_t idAt;
    std::vector<size_t> chunksAt;  // begin; the end follows 8 bytes later
  };
  struct Contig {
    std::vector<Bin> bins;
    std::vector<size_t> linearAt;
  };
  std::vector<Contig> contigs;
  size_t trailerAt = 0;
};

BaiLayout baiLayout(const std::string& bytes) {
  auto i32 = [&](size_t at) {
    int32_t v;
    memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  BaiLayout l;
  size_t p = 8;
  l.contigs.resize(static_cast<size_t>(i32(4)));
  for (BaiLayout::Contig& c : l.contigs) {
    const int32_t nBin = i32(p);
    p += 4;
    for (int32_t b = 0; b < nBin; ++b) {
      BaiLayout::Bin bin{static_cast<uint32_t>(i32(p)), p, {}};
      const int32_t nChunk = i32(p + 4);
      p += 8;
      for (int32_t k = 0; k < nChunk; ++k, p += 16) bin.chunksAt.push_back(p);
      c.bins.push_back(bin);
    }
    const int32_t nIntv = i32(p);
    p += 4;
    for (int32_t k = 0; k < nIntv; ++k, p += 8) c.linearAt.push_back(p);
  }
  l.trailerAt = p;
  return l;
}

template <typename T>
void poke(std::string& s, size_t at, T v) {
  memcpy(&s[at], &v, sizeof v);
}

template <typename T>
T peek(const std::string& s, size_t at) {
  T v;
  memcpy(&v, s.data() + at, sizeof v);
  return v;
}

// A .bai whose values no longer describe its BAM file is refused when the
// file is opened, naming the index; none of these edits leaves the index
// unreadable on its own.
TEST(BamReader, DamagedIndexValuesAreRefused) {
  TempDir dir;
  const std::string bam = dir.file("x.bam");
  ASSERT_EQ(symlink(testutil::dataPath("sample.bam").c_str(), bam.c_str()), 0);
  const std::string good = testutil::readFile(testutil::dataPath("sample.bam.bai"));
  const BaiLayout l = baiLayout(good);
  ASSERT_EQ(l.contigs.size(), 3u);
  auto binAt = [&](size_t t, uint32_t bin) -> const BaiLayout::Bin& {
    for (const BaiLayout::Bin& b : l.contigs[t].bins)
      if (b.bin == bin) return b;
    throw std::logic_error("no bin " + std::to_string(bin));
  };
  const BaiLayout::Bin& pseudo0 = binAt(0, BamIndex::kPseudoBin);
  const BaiLayout::Bin& leaf = binAt(0, 4687);
  const size_t firstChunk = l.contigs[0].bins[0].chunksAt[0];
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    const char* why;
  } cases[] = {
      {"pseudo-bin end offset past the file", [&](std::string& s) { s[pseudo0.chunksAt[0] + 15] = 0x40; },
       "not a range of the BAM file"},
      {"a bin id moved to another level", [&](std::string& s) { poke<uint32_t>(s, leaf.idAt, 4640); },
       "lies beyond the contig's linear index"},
      {"a bin id beyond the scheme", [&](std::string& s) { poke<uint32_t>(s, leaf.idAt, 40000); },
       "beyond the last bin"},
      {"a chunk ending before it begins",
       [&](std::string& s) { poke<uint64_t>(s, firstChunk + 8, peek<uint64_t>(s, firstChunk) - 1); },
       "ends before it begins"},
      {"a chunk past the end of the file", [&](std::string& s) { poke<uint64_t>(s, firstChunk, uint64_t{1} << 60); },
       "beyond the end of the BAM file"},
      {"a linear index going back", [&](std::string& s) { poke<uint64_t>(s, l.contigs[0].linearAt[3], 1u << 16); },
       "goes back"},
      {"a leaf bin before its linear window",
       [&](std::string& s) { poke<uint64_t>(s, leaf.chunksAt[0], peek<uint64_t>(s, l.contigs[0].linearAt[5]) - 1); },
       "holds records before its linear-index window"},
      {"contigs overlapping",
       [&](std::string& s) {
         const BaiLayout::Bin& p1 = binAt(1, BamIndex::kPseudoBin);
         poke<uint64_t>(s, p1.chunksAt[0], peek<uint64_t>(s, pseudo0.chunksAt[0]) + 1);
       },
       "overlap those of an earlier contig"},
      {"read counts of a contig with bins set to none",
       [&](std::string& s) {
         poke<uint64_t>(s, pseudo0.chunksAt[1], 0);
         poke<uint64_t>(s, pseudo0.chunksAt[1] + 8, 0);
       },
       "counts 0 reads, its bins some"},
      {"bytes after the end", [&](std::string& s) { s += "x"; }, "1 bytes follow its end"},
      // One byte: the bin's chunks would hide those of the bin it names.
      {"a bin id made another bin's", [&](std::string& s) { poke<uint32_t>(s, binAt(0, 4691).idAt, 4689); },
       "bin 4689 of contig 0 is listed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    c.edit(bad);
    testutil::writeFile(bam + ".bai", bad);
    try {
      openWithHeader(bam);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Error: Index file " + bam + ".bai is corrupt: "), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
  // A bin starting beyond its contig is refused once the header is known
  // (here without a linear index, which would show it first).
  std::string beyond = good;
  poke<uint32_t>(beyond, binAt(1, 4681).idAt, 4682);
  const size_t nIntv = l.contigs[1].linearAt[0] - 4;
  ASSERT_EQ(peek<int32_t>(beyond, nIntv), 1);
  poke<int32_t>(beyond, nIntv, 0);
  beyond.erase(l.contigs[1].linearAt[0], 8);
  testutil::writeFile(bam + ".bai", beyond);
  try {
    openWithHeader(bam);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("bin 4682 of contig NC_016823.1 starts beyond the contig's length 5153"),
              std::string::npos)
        << e.what();
  }
}

// The same through the driver: a run over a correct BAM with a damaged .bai
// ends with the error and the fix, with and without intervals (before, the
// first edit wrote every mapped read twice and the second none, both with
// exit 0).
TEST(BamReader, DamagedIndexEndsTheDriverRun) {
  TempDir dir;
  const std::string bam = dir.file("x.bam");
  ASSERT_EQ(symlink(testutil::dataPath("sample.bam").c_str(), bam.c_str()), 0);
  const std::string good = testutil::readFile(testutil::dataPath("sample.bam.bai"));
  const BaiLayout l = baiLayout(good);
  std::string pseudoEnd = good, binId = good;
  for (const BaiLayout::Bin& b : l.contigs[0].bins) {
    if (b.bin == BamIndex::kPseudoBin) pseudoEnd[b.chunksAt[0] + 15] = 0x01;
    if (b.bin == 4687) poke<uint32_t>(binId, b.idAt, 4640);
  }
  ASSERT_NE(pseudoEnd, good);
  ASSERT_NE(binId, good);
  // The fix: an index reaching past the end of its file may be whole beside
  // a file cut short, which indexing again would hide.
  const std::string reindex = "; index it again with samtools index " + bam + "\n";
  const std::string cutOrOther = "; the file is cut off, or its index is another file's: write the file again, or "
                                 "index it again with samtools index " + bam + "\n";
  for (const auto& [bai, fix] : {std::make_pair(&pseudoEnd, &cutOrOther), std::make_pair(&binId, &reindex)}) {
    testutil::writeFile(bam + ".bai", *bai);
    for (const std::vector<std::string>& interval :
         {std::vector<std::string>{}, std::vector<std::string>{"--interval", "NC_016833.1:60001-70000"}}) {
      std::vector<std::string> argv = {testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i", bam};
      argv.insert(argv.end(), interval.begin(), interval.end());
      argv.insert(argv.end(), {"--algo", "ReadWriter", dir.file("out.bam")});
      testutil::CommandResult r = testutil::run(argv);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("Error: Index file " + bam + ".bai is corrupt: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(*fix), std::string::npos) << r.err;
      EXPECT_NE(access(dir.file("out.bam").c_str(), F_OK), 0) << "an output was written";
    }
  }
}

// Reading through an index that loads but leads elsewhere stops with an
// error instead of delivering other reads, naming the index and the command
// that makes it again.
// path opened with its own index, loaded, then edited (past the checks of
// the load).
std::unique_ptr<BAMHandle> withEditedIndex(const std::string& path, const std::function<void(BamIndex&)>& edit) {
  std::unique_ptr<BamIndex> index(new BamIndex(path, "0"));
  index->load(path);
  edit(*index);
  auto h = openWithHeader(path, false);
  h->setIndex(std::move(index));
  return h;
}

TEST(BamReader, ReadsWhereTheIndexLeadsAreChecked) {
  const std::string path = testutil::dataPath("sample.bam");
  const std::string sorted = testutil::dataPath("sample.sorted.bam");  // where the sort writes
  auto install = [&](void (*edit)(BamIndex&)) { return withEditedIndex(path, edit); };
  auto expectError = [](BAMHandle& h, int32_t tid, const std::string& what) {
    auto st = h.newFetchState();
    try {
      for (st->query(tid, 0, 5000, 0); st->record; st->next()) {
      }
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(what), std::string::npos) << e.what();
    }
  };
  {
    SCOPED_TRACE("unplaced reads said to start at the last contig's records");
    // Refused as it is installed: the place is read once, whatever region
    // a run then asks for.
    try {
      install([](BamIndex& i) {
        auto& span = i.bins[2][BamIndex::kPseudoBin][0];
        span.end = span.beg;
      });
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("Index file " + path + ".bai does not fit BAM file " + path + ": read "), std::string::npos)
          << what;
      // Records in order where the walk read them tell nothing of the rest
      // of the file: the sort follows, should the file not be sorted.
      EXPECT_NE(what.find(" of NC_016834.1 lies where it places the reads without coordinates; it is damaged, or was "
                          "made for another file or before the file last changed: index it again with samtools "
                          "index " + path + "; should the file not be sorted by coordinate, sort and index it with "
                          "samtools sort -o " + sorted + " " + path + " && samtools index " + sorted + ", then give "
                          "-i " + sorted + "\n"),
                std::string::npos)
          << what;
    }
  }
  {
    SCOPED_TRACE("a contig's bins leading to another contig's reads");
    auto h = install([](BamIndex& i) {
      const BamChunk elsewhere = i.bins[0].at(4682)[0];
      i.bins[1].at(4681).assign(1, elsewhere);
      i.bins[1].at(BamIndex::kPseudoBin)[0] = elsewhere;
      i.linear[1].assign(1, elsewhere.beg);
    });
    expectError(*h, 1, ".bai does not fit BAM file " + path + ": the records it gives for NC_016823.1 lead to read ");
  }
  // Records out of coordinate order where the index leads. Reading goes
  // forward through the file whatever chunks the index gives, so two reads
  // out of order mean a file out of order.
  TempDir dir;
  const std::string unsorted = dir.file("unsorted.bam");
  testutil::writeFile(dir.file("u.sam"),
                      "@SQ\tSN:c1\tLN:1000\nb\t0\tc1\t500\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
                      "a\t0\tc1\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
  shell("samtools view -b -o " + unsorted + " " + dir.file("u.sam"));
  auto h = openWithHeader(unsorted, false);
  std::unique_ptr<BamIndex> index(new BamIndex(unsorted, "0"));
  index->n_ref = 1;
  index->bins.resize(1);
  index->linear.resize(1);
  index->bins[0][0].push_back({static_cast<uint64_t>(h->tell()), ~0ull >> 1});
  h->setIndex(std::move(index));
  expectError(*h, 0, "Read a at c1:100 in " + unsorted + " comes after read b at c1:500: the file is not sorted by "
                     "coordinate; sort and index it");
}

// Bins that leave out reads of a window are refused where the reader passes
// over records (between two chunks, or before the first from where the
// bins wholly before the window end) instead of delivering the window
// without them: NC_016833.1:165316-165416 lies in the 16 KiB bin 4691, whose
// parent 586 holds the reads crossing its edges.
TEST(BamReader, BinsThatLeaveOutReadsAreRefused) {
  const std::string path = testutil::dataPath("sample.bam");
  const int32_t beg = 165315, end = 165416;
  uint64_t later = 0;  // where the 20th read of bin 4691 starts
  {
    BamIndex index(path, "0");
    index.load(path);
    auto h = openWithHeader(path, false);
    BAMImpl* impl = dynamic_cast<BAMImpl*>(h.get());
    ASSERT_NE(impl, nullptr);
    impl->seekTo(static_cast<int64_t>(index.bins[0].at(4691).at(0).beg));
    bam1_t* rec = nullptr;
    for (int k = 0; k < 20; ++k) ASSERT_GT(h->bam_read1(rec), 0);
    bam_destroy1(rec);
    later = static_cast<uint64_t>(h->tell());
  }
  struct Case {
    const char* name;
    std::function<void(BamIndex&)> edit;
  } cases[] = {
      {"the index as it is", [](BamIndex&) {}},
      // Read past 586's chunk, the next record passed over is the leaf's.
      {"the leaf bin dropped", [](BamIndex& i) { i.bins[0].erase(4691); }},
      {"the leaf chunk beginning 20 reads on", [&](BamIndex& i) { i.bins[0].at(4691).at(0).beg = later; }},
      // The first chunk begins past where the bins before the window end.
      {"the leaf chunk beginning 20 reads on, its parent dropped",
       [&](BamIndex& i) {
         i.bins[0].at(4691).at(0).beg = later;
         i.bins[0].erase(586);
       }},
      // No chunk at all: the record there is looked at.
      {"the leaf and every bin above it dropped",
       [](BamIndex& i) {
         for (uint32_t bin : {4691u, 586u, 73u, 9u, 1u, 0u}) i.bins[0].erase(bin);
       }},
  };
  const std::string expected = shell("samtools view " + path + " NC_016833.1:165316-165416");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = withEditedIndex(path, c.edit);
    auto st = h->newFetchState();
    std::string got;
    try {
      dumpWindow(h->header(), *st, 0, beg, end, 0, got);
      EXPECT_EQ(std::string(c.name), "the index as it is") << "no error";
      expectSameLines(got, expected);
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find("Error: Index file " + path + ".bai does not fit BAM file " + path +
                                           ": its bins for NC_016833.1:165316-165416 leave out read "),
                std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("index it again with samtools index " + path), std::string::npos)
          << e.what();
    }
  }
}

// Where the index gives no read of a contig, the record where its reads
// would lie is looked at; the contigs without reads between two with reads
// all lead to one place, read once for all of them. 3,000 contigs, reads on
// c1, c2000 and c3000, read through its own index with c2000's bins taken
// out, as an index that does not know those reads has them: c2..c1999 pass
// (the record there is of a later contig), c2000 is refused at that same
// place; read through its own index, every read is delivered. (The index
// made before c2000 had reads ends the placed reads where no read begins
// now: refused as it is installed.)
TEST(BamReader, ContigsWithoutReadsAreCheckedWhereTheirReadsWouldLie) {
  TempDir dir;
  constexpr int kContigs = 3000;
  std::string header;
  for (int c = 1; c <= kContigs; ++c) header += "@SQ\tSN:c" + std::to_string(c) + "\tLN:1000\n";
  auto reads = [](int contig) {
    std::string out;
    for (int k = 0; k < 3; ++k)
      out += "r" + std::to_string(contig) + "_" + std::to_string(k) + "\t0\tc" + std::to_string(contig) + "\t" +
             std::to_string(100 + 100 * k) + "\t60\t4M\t*\t0\t0\tACGT\tIIII\n";
    return out;
  };
  const std::string before = dir.file("before.bam"), bam = dir.file("grown.bam");
  testutil::writeFile(dir.file("before.sam"), header + reads(1) + reads(kContigs));
  testutil::writeFile(dir.file("grown.sam"), header + reads(1) + reads(2000) + reads(kContigs));
  shell("samtools view --no-PG -b -o " + before + " " + dir.file("before.sam") + " && samtools index " + before +
        " && samtools view --no-PG -b -o " + bam + " " + dir.file("grown.sam") + " && samtools index " + bam);
  {
    auto h = openWithHeader(bam, false);
    std::unique_ptr<BamIndex> index(new BamIndex(before, "0"));
    index->load(before);
    EXPECT_THROW(h->setIndex(std::move(index)), InputError);
  }
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "without c2000's bins" : "its own index");
    auto h = openWithHeader(bam, false);
    std::unique_ptr<BamIndex> index(new BamIndex(bam, "0"));
    index->load(bam);
    if (stale) index->bins[1999].clear();
    h->setIndex(std::move(index));
    auto st = h->newFetchState();
    std::string got;
    int32_t tid = 0;
    try {
      for (; tid < kContigs; ++tid)
        for (st->query(tid, 0, 1000, 0); st->record; st->next()) got += std::string(bam_get_qname(st->record)) + " ";
      EXPECT_FALSE(stale) << "no error";
    } catch (const InputError& e) {
      EXPECT_TRUE(stale) << e.what();
      EXPECT_EQ(tid, 1999);
      EXPECT_NE(std::string(e.what()).find("Error: Index file " + bam + ".bai does not fit BAM file " + bam +
                                           ": read r2000_0 of c2000 lies past the reads it gives for c2000; "),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(got, stale ? "r1_0 r1_1 r1_2 " : "r1_0 r1_1 r1_2 r2000_0 r2000_1 r2000_2 r3000_0 r3000_1 r3000_2 ");
  }
}

// Reads a..h at 100..800 of NC_016823.1 (5153 bases), i on NC_016834.1.
const char kOrderSam[] =
    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:NC_016823.1\tLN:5153\n@SQ\tSN:NC_016834.1\tLN:8953\n"
    "a\t0\tNC_016823.1\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
    "b\t0\tNC_016823.1\t200\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
    "c\t0\tNC_016823.1\t300\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
    "d\t0\tNC_016823.1\t400\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
    "e\t0\tNC_016823.1\t500\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
    "f\t0\tNC_016823.1\t600\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
    "g\t0\tNC_016823.1\t700\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
    "h\t0\tNC_016823.1\t800\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
    "i\t0\tNC_016834.1\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\n";

// A read's position changed in place after the file was indexed (the index
// still fits it byte for byte) puts the read out of order, in a BAM file
// and in the CRAM file samtools writes of it. Raised past the end of a
// window, it ends the window early: the read after it, which lies before
// it, is refused naming both, instead of the window losing the reads
// between. Raised within a window or lowered, the read after the higher one
// is refused the same way. Windows are those of the read cache: 1000 bases,
// each touching the last.
TEST(BamReader, ReadsOutOfOrderAreRefusedWhereTheyAreRead) {
  TempDir dir;
  testutil::writeFile(dir.file("order.sam"), kOrderSam);
  const std::string ref = testutil::dataPath("ref.fa");
  FAHandle fasta(ref.c_str());
  struct Case {
    const char* name;
    const char* read;
    uint32_t pos;       // 1-based; 0: as it was
    const char* error;  // up to its first ':' after the places; null: every read is delivered
  } cases[] = {
      {"sorted", "a", 0, nullptr},
      {"raised", "d", 5000, "Read e at NC_016823.1:500 in {} comes after read d at NC_016823.1:5000"},
      {"within", "d", 650, "Read e at NC_016823.1:500 in {} comes after read d at NC_016823.1:650"},
      {"lowered", "d", 50, "Read d at NC_016823.1:50 in {} comes after read c at NC_016823.1:300"},
      {"last", "h", 5000, nullptr},
  };
  for (const Case& c : cases) {
    const std::string bam = testutil::bamEditedInPlace(dir, std::string(c.name) + ".bam", dir.file("order.sam"),
                                                       c.read, [&](std::string& record) {
                                                         if (c.pos > 0) testutil::setLe32At(record, 8, c.pos - 1);
                                                       });
    const std::string cram = dir.file(std::string(c.name) + ".cram");
    shell("samtools view -C -T " + ref + " -o " + cram + " " + bam + " && samtools index " + cram);
    for (const std::string& path : {bam, cram}) {
      SCOPED_TRACE(path);
      const bool isCram = path == cram;
      std::unique_ptr<BAMHandle> h = openAlignmentFile(path, &fasta, true);
      h->readHeader();
      auto st = h->newFetchState();
      std::string got;
      try {
        for (int32_t tid = 0; tid < 2; ++tid) {
          const int32_t len = static_cast<int32_t>(h->header()->target_len[tid]);
          for (int32_t beg = 0; beg < len; beg += 1000)
            for (st->query(tid, beg, std::min(len, beg + 1000), beg); st->record; st->next())
              got += bam_get_qname(st->record);
          got += ' ';
        }
      } catch (const InputError& e) {
        got = e.what();
      }
      if (!c.error) {
        EXPECT_EQ(got, "abcdefgh i ");
        continue;
      }
      std::string expected = std::string("Error: ") + c.error +
                             ": the file is not sorted by coordinate; sort and index it with samtools sort " +
                             (isCram ? "--reference " + ref + " " : "") +
                             "-o {s} {} && samtools index {s}, then give -i {s}\n";
      for (size_t at; (at = expected.find("{}")) != std::string::npos;) expected.replace(at, 2, path);
      const std::string sorted = dir.file(std::string(c.name) + (isCram ? ".cram" : "") + ".sorted.bam");
      for (size_t at; (at = expected.find("{s}")) != std::string::npos;) expected.replace(at, 3, sorted);
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(BamReader, MissingIndexAndBadFile) {
  TempDir dir;
  const std::string bam = dir.file("noindex.bam");
  shell("samtools view -b -o " + bam + " " + testutil::dataPath("slice.sam"));
  EXPECT_THROW(openAlignmentFile(bam, nullptr, true), std::invalid_argument);
  testutil::writeFile(dir.file("plain.bam"), "not a bam");
  try {
    openWithHeader(dir.file("plain.bam"), false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir.file("plain.bam")), std::string::npos) << e.what();
  }
  EXPECT_THROW(openAlignmentFile(dir.file("absent.bam"), nullptr, false), std::runtime_error);
}

// Writes one record through our writer with the given core changes.
std::string writeOne(const TempDir& dir, void (*change)(bam1_t*)) {
  const std::string path = dir.file("one.bam");
  BAMImpl out(path);
  out.open("w");
  auto* h = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
  h->text = strdup("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n");
  h->l_text = static_cast<uint32_t>(strlen(h->text));
  h->n_targets = 1;
  h->target_name = static_cast<char**>(calloc(1, sizeof(char*)));
  h->target_name[0] = strdup("c1");
  h->target_len = static_cast<uint32_t*>(calloc(1, sizeof(uint32_t)));
  h->target_len[0] = 1000;
  out.setHeader(h);
  out.writeHeader();
  bam1_t* rec = bam_init1();
  uint32_t cigar = bam_cigar_gen(4, kCigarM);
  BamBuildParts p{};
  p.name = "bad";
  p.nameLen = 3;
  p.pos = 10;
  p.end = 14;
  p.nCigar = 1;
  p.cigar = &cigar;
  p.mtid = -1;
  p.mpos = -1;
  p.lQseq = 4;
  p.bases = "ACGT";
  bam_build(rec, p);
  change(rec);
  out.write(rec);
  bam_destroy1(rec);
  out.close();
  return path;
}

TEST(BamReader, CorruptRecordsAreErrors) {
  struct Case {
    const char* name;
    void (*change)(bam1_t*);
    const char* message;
  } cases[] = {
      {"tid", [](bam1_t* b) { b->core.tid = 1; }, "Corrupt bam: read bad has out of bound tid 1 in bam file"},
      {"mtid", [](bam1_t* b) { b->core.mtid = 5; }, "Corrupt bam: read bad has out of bound mate tid 5"},
      {"cigar", [](bam1_t* b) { bam_get_cigar(b)[0] = bam_cigar_gen(6, kCigarM); },
       "CIGAR consumes more bases than the read has"},
      // What samtools refuses to read, as "CIGAR and query sequence lengths
      // differ", is no record to take or write on.
      {"short cigar", [](bam1_t* b) { bam_get_cigar(b)[0] = bam_cigar_gen(3, kCigarM); },
       "CIGAR consumes fewer bases than the read has"},
      {"back", [](bam1_t* b) { bam_get_cigar(b)[0] = bam_cigar_gen(4, kCigarB); }, ": unknown CIGAR operation"},
      {"op 12", [](bam1_t* b) { bam_get_cigar(b)[0] = 4 << 4 | 12; }, ": unknown CIGAR operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = writeOne(dir, c.change);
    auto h = openWithHeader(path, false);
    // Clones check ids against the original's contigs too.
    std::unique_ptr<BAMHandle> clone = h->clone();
    for (BAMHandle* handle : {h.get(), clone.get()}) {
      if (handle == clone.get()) clone->readHeader();
      bam1_t* rec = nullptr;
      try {
        handle->bam_read1(rec);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("Error: Corrupt bam: read bad "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      }
      bam_destroy1(rec);
    }
  }
}

TEST(BamReader, TruncatedFilesFailNamingTheFile) {
  TempDir dir;
  const std::string full = dir.file("full.bam");
  shell("samtools view -b -o " + full + " " + testutil::dataPath("slice.sam"));
  const std::string bytes = testutil::readFile(full);
  std::vector<size_t> cuts;
  for (size_t n = 7; n < 400 && n < bytes.size(); n += 7) cuts.push_back(n);
  std::mt19937 rng(5);
  // From the first whole block header on: shorter files are no BAM at all.
  for (int i = 0; i < 150; ++i) cuts.push_back(18 + rng() % (bytes.size() - 18));
  cuts.push_back(bytes.size() - 1);
  // Where BGZF blocks end (each block stores its size less one at byte 16).
  std::set<size_t> blockEnds;
  for (size_t at = 0; at + 18 <= bytes.size();) {
    at += size_t(uint8_t(bytes[at + 16]) | uint8_t(bytes[at + 17]) << 8) + 1;
    blockEnds.insert(at);
  }
  const size_t lastRecordBlockEnd = bytes.size() - 28;
  ASSERT_TRUE(blockEnds.count(lastRecordBlockEnd));
  cuts.push_back(lastRecordBlockEnd);  // exactly before the end-of-file block
  const std::string cut = dir.file("cut.bam");
  for (size_t n : cuts) {
    SCOPED_TRACE(n);
    testutil::writeFile(cut, bytes.substr(0, n));
    testing::internal::CaptureStderr();
    bool clean = false;
    try {
      auto h = openWithHeader(cut, false);
      bam1_t* rec = nullptr;
      try {
        while (h->bam_read1(rec) > 0) {
        }
      } catch (...) {
        bam_destroy1(rec);
        throw;
      }
      bam_destroy1(rec);
      clean = true;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(cut + ": the file is truncated"), std::string::npos) << e.what();
    }
    // Whole blocks without the end-of-file block read cleanly, as an older
    // writer's file would; the warning at open says the file may be cut.
    EXPECT_EQ(clean, blockEnds.count(n) == 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Warning: " + cut + " has no end-of-file block: the file may be truncated\n");
  }
}

TEST(BamReader, EmptyBamAndUnplacedOnly) {
  TempDir dir;
  const std::string empty = dir.file("empty.bam");
  testutil::writeFile(dir.file("h.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100\n");
  shell("samtools view -b -o " + empty + " " + dir.file("h.sam") + " && samtools index " + empty);
  auto h = openWithHeader(empty);
  bam1_t* rec = nullptr;
  EXPECT_EQ(h->bam_read1(rec), 0);
  bam_destroy1(rec);
  auto st = h->newFetchState();
  std::string none;
  dumpWindow(h->header(), *st, 0, 0, 100, 0, none);
  dumpWindow(h->header(), *st, -1, 0, 0, 0, none);
  EXPECT_EQ(none, "");

  const std::string unplaced = dir.file("unplaced.bam");
  testutil::writeFile(dir.file("u.sam"),
                      "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100\nu\t4\t*\t0\t0\t*\t*\t0\t0\tAC\tII\n");
  shell("samtools view -b -o " + unplaced + " " + dir.file("u.sam") + " && samtools index " + unplaced);
  auto u = openWithHeader(unplaced);
  auto ust = u->newFetchState();
  std::string got;
  dumpWindow(u->header(), *ust, -1, 0, 0, 0, got);
  EXPECT_EQ(got, "u\t4\t*\t0\t0\t*\t*\t0\t0\tAC\tII\n");
}

TEST(BamReader, ContigTooLongForTheIndex) {
  BAMImpl h("never-opened.bam");
  auto* hdr = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
  hdr->n_targets = 1;
  hdr->target_name = static_cast<char**>(calloc(1, sizeof(char*)));
  hdr->target_name[0] = strdup("big");
  hdr->target_len = static_cast<uint32_t*>(calloc(1, sizeof(uint32_t)));
  hdr->target_len[0] = 536870912u;
  h.setHeader(hdr);
  testing::internal::CaptureStderr();
  EXPECT_THROW(h.setIndex(std::unique_ptr<BamIndexBase>(new BamIndex("never-opened.bam", "0"))), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Contig big length 536870912 is out of range for bam index\n");
}

}  // namespace

namespace {

// Every record of a samtools-made BAM through a BAMRead and back with
// toBam, and through a plain Read view and the base toBam (which writes no
// aux fields), reproduces samtools' columns.
TEST(BamReader, ReadsRoundTripThroughToBam) {
  TempDir dir;
  const std::string path = dir.file("slice.bam");
  shell("samtools view -b -o " + path + " " + testutil::dataPath("slice.sam"));
  auto h = openWithHeader(path, false);
  bam1_t* rec = nullptr;
  bam1_t* out = bam_init1();
  std::string viaBamRead, viaView;
  while (h->bam_read1(rec) > 0) {
    BAMRead read(rec, nullptr, false, 0);
    read.toBam(out);
    bam_format_sam(h->header(), out, viaBamRead);
    viaBamRead += '\n';
    Read view;
    view.fromBam(rec);
    std::string bases(static_cast<size_t>(rec->core.l_qseq), 'N');
    bam_get_seq_string(rec, &bases[0]);
    view.seq = bases.c_str();
    view.toBam(out);
    bam_format_sam(h->header(), out, viaView);
    viaView += '\n';
  }
  bam_destroy1(rec);
  bam_destroy1(out);
  expectSameLines(viaBamRead, shell("samtools view " + path + " | sed 's/\\tPG:Z:[^\\t]*//'"));
  expectSameLines(viaView, shell("samtools view " + path + " | cut -f 1-11"));
}

// Run in a child process with BAMCACHE_DUMPSTAT=1 by CloneStatisticsAreSummed.
TEST(BamReader, DISABLED_CloneStatisticsChild) {
  const std::string path = testutil::dataPath("sample.bam");
  auto h = openWithHeader(path);
  for (int c = 0; c < 2; ++c) {
    std::unique_ptr<BAMHandle> clone = h->clone();
    auto st = clone->newFetchState();
    for (st->query(0, 1000 * c, 1000 * c + 500, 0); st->record; st->next()) {
    }
    st.reset();
  }
}

TEST(BamReader, CloneStatisticsAreSummed) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  testutil::CommandResult r =
      testutil::runShell(std::string("BAMCACHE_DUMPSTAT=1 '") + self +
                         "' --gtest_also_run_disabled_tests --gtest_filter=BamReader.DISABLED_CloneStatisticsChild");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string prefix = "stat: total 2/2/";
  const size_t at = r.err.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("stat: total", at + 1), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(testutil::dataPath("sample.bam") + "\n", at), std::string::npos) << r.err;
}

}  // namespace

namespace {

TEST(BamReader, ClosingAfterAReadErrorIsQuiet) {
  TempDir dir;
  const std::string full = dir.file("full.bam");
  shell("samtools view -b -o " + full + " " + testutil::dataPath("slice.sam"));
  const std::string bytes = testutil::readFile(full);
  const std::string cut = dir.file("cut.bam");
  testutil::writeFile(cut, bytes.substr(0, bytes.size() / 2));
  testing::internal::CaptureStderr();
  {
    auto h = openWithHeader(cut, false);
    bam1_t* rec = nullptr;
    EXPECT_THROW(
        while (h->bam_read1(rec) > 0) {}, std::runtime_error);
    bam_destroy1(rec);
  }
  // Only the warning of the open.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: " + cut + " has no end-of-file block: the file may be truncated\n");
}

}  // namespace
