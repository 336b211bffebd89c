/*
 * Writes the records of sample.bam through the whole-file and the sharded writers and judges the
 * output and its .bai by samtools. sample() loads the input once; writeSharded() cuts it into
 * parts, each with index data of its own, which the parallel writer joins in the order they are
 * added; expectSameAsSample() compares records, counts and region queries. A pool is started
 * before a writer gets it, and is left and joined only after that writer is closed or dropped. The
 * index builder is also driven directly with chosen offsets, so that its chunks and windows can be
 * checked exactly.
 */
#include "readdata/bam/BamWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/io/ShardPart.h"
#include "base/OutputFiles.h"
#include "base/coop.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/bam/BamIndexHelper.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ParallelBamWriter.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

// A whole BAM file in memory, read with the BGZF stream and the record
// unpacker (the BAM reader is not needed for these tests).
struct BamFile {
  bam_header_t header{};
  std::vector<bam1_t*> records;
  ~BamFile() {
    for (bam1_t* b : records) bam_destroy1(b);
    bam_header_destroy(&header);
  }
};

// The top byte is widened before its shift because 0x80 or more shifted by 24 does not fit a
// signed int.
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void readExact(BGZFHandle& in, void* buf, size_t n) { ASSERT_EQ(in.read(buf, n), static_cast<int64_t>(n)); }

void loadBam(const std::string& path, BamFile& f) {
  BGZFHandle in;
  ASSERT_EQ(in.openPath(path.c_str(), "r"), 0);
  unsigned char w[4];
  char magic[4];
  readExact(in, magic, 4);
  ASSERT_EQ(std::memcmp(magic, "BAM\1", 4), 0);
  readExact(in, w, 4);
  f.header.l_text = le32(w);
  // l_text does not count a terminator, so one byte is added for the NUL written below.
  f.header.text = static_cast<char*>(std::malloc(f.header.l_text + 1));
  readExact(in, f.header.text, f.header.l_text);
  f.header.text[f.header.l_text] = 0;
  readExact(in, w, 4);
  f.header.n_targets = static_cast<int32_t>(le32(w));
  f.header.target_name = static_cast<char**>(std::calloc(f.header.n_targets, sizeof(char*)));
  f.header.target_len = static_cast<uint32_t*>(std::calloc(f.header.n_targets, sizeof(uint32_t)));
  for (int i = 0; i < f.header.n_targets; ++i) {
    readExact(in, w, 4);
    // The stored length of a contig name includes its NUL, so nothing is added here, unlike for
    // the header text.
    f.header.target_name[i] = static_cast<char*>(std::malloc(le32(w)));
    readExact(in, f.header.target_name[i], le32(w));
    readExact(in, w, 4);
    f.header.target_len[i] = le32(w);
  }
  std::vector<uint8_t> buf;
  for (;;) {
    // Nothing left where a record length is due is the normal end of the file. One to three bytes
    // mean a cut file, which the assertion below catches.
    int64_t n = in.read(w, 4);
    if (n == 0) break;
    ASSERT_EQ(n, 4);
    buf.resize(le32(w));
    readExact(in, buf.data(), buf.size());
    bam1_t* b = bam_init1();
    ASSERT_EQ(bam_unpack_record(buf.data(), buf.size(), b), nullptr);
    f.records.push_back(b);
  }
}

// Loaded on first use and kept until the process ends, so all tests share one copy and must only
// read it. A record written by several tests is the same object each time.
const BamFile& sample() {
  static BamFile* f = [] {
    BamFile* s = new BamFile;
    loadBam(testutil::dataPath("sample.bam"), *s);
    return s;
  }();
  return *f;
}

// Returns the command's standard output. A nonzero status marks the test failed but does not stop
// it, so callers still get a string to compare.
std::string sh(const std::string& cmd) {
  testutil::CommandResult r = testutil::runShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

// Our file and index answer like the input and a samtools-built index.
void expectSameAsSample(const std::string& out, const std::string& bai, int regions = 30) {
  std::string in = testutil::dataPath("sample.bam");
  sh("samtools quickcheck " + out);
  EXPECT_EQ(sh("samtools view " + out + " | md5sum"), sh("samtools view " + in + " | md5sum"));
  TempDir tmp;
  std::string copy = tmp.file("copy.bam");
  // The reference index is made beside a copy, because samtools index on out itself would write
  // out.bai, which may be the very index under test.
  sh("cp " + out + " " + copy + " && samtools index " + copy);
  // samtools takes an explicit index path after ##idx##, so the index may lie anywhere.
  const std::string withIndex = out + "##idx##" + bai;
  EXPECT_EQ(sh("samtools idxstats " + withIndex), sh("samtools idxstats " + copy));
  // The fixed seed gives the same regions on each run.
  std::mt19937 rng(7);
  const BamFile& s = sample();
  std::string ours, theirs;
  for (int i = 0; i < regions; ++i) {
    int t = static_cast<int>(rng() % s.header.n_targets);
    uint32_t len = s.header.target_len[t];
    // Both ends are 0-based and inclusive here, and the region text adds 1 to each: a = 99 with b
    // = 99 gives "100-100", a single base. b may lie up to 19999 past a, and so beyond the
    // contig's end.
    uint32_t a = rng() % len, b = a + rng() % 20000;
    std::string region = std::string(s.header.target_name[t]) + ":" + std::to_string(a + 1) + "-" + std::to_string(b + 1);
    ours += " " + region;
  }
  // One region after the other, so every region's own record set counts.
  EXPECT_EQ(sh("samtools view " + withIndex + ours + " | md5sum"), sh("samtools view " + copy + ours + " | md5sum"));
}

TEST(BamWriter, WholeFileWithIndexMatchesSamtools) {
  TempDir dir;
  const BamFile& s = sample();
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pool" : "no pool");
    thread_coop pool;
    if (pooled) pool.start(3);
    std::string out = dir.file(pooled ? "p.bam" : "s.bam");
    std::unique_ptr<ReadWriter> w = ReadWriter::create(out, nullptr, {}, "BAM");
    // The last two arguments ask for a whole file rather than a shard, and for an index. The
    // writer saves that index itself, so no index data is left to take after close.
    w->open(nullptr, &s.header, true, true);
    if (pooled) w->setThreadCoop(&pool);
    for (const bam1_t* b : s.records) w->write(b);
    w->close();
    EXPECT_EQ(w->takeIndexData(), nullptr);
    if (pooled) {
      pool.leave();
      pool.join();
    }
    expectSameAsSample(out, out + ".bai");
  }
}

// Shard `shard`'s part, spilling to tmp/shardN past limit bytes.
std::unique_ptr<ShardPart> bamShardPart(const std::string& tmp, int shard, size_t limit) {
  const std::string path = tmp + "/shard" + std::to_string(shard);
  // The path is captured by copy, since the part keeps this function and may call it after
  // bamShardPart has returned.
  return std::unique_ptr<ShardPart>(new ShardPart(
      "shard" + std::to_string(shard),
      [path] {
        testutil::writeFile(path, "");
        OutputFiles::run().addTemporary(path);
        return path;
      },
      limit));
}

// Shards cut at contig changes and at every `step` records on a contig,
// written headerless (two of them with a pool) into parts, every other one
// spilled to a file, joined by the parallel writer.
void writeSharded(const std::string& out, const std::string& tmp, size_t step, thread_coop* pool,
                  const WriterOptions& options = {}) {
  const BamFile& s = sample();
  std::unique_ptr<ParallelReadWriter> pw = ParallelReadWriter::create(out, nullptr, options, "bam");
  pw->open(&s.header);
  // One writer serves all shards in turn: openOn, write, close, takeIndexData, then openOn for the
  // next part.
  std::unique_ptr<ReadWriter> w = ReadWriter::create(out, nullptr, options, "bam");
  size_t i = 0;
  int shard = 0;
  while (i < s.records.size()) {
    // Odd shards have a limit of 0 and go to a file; even ones may hold 1 GiB in memory, so both
    // kinds of part are joined in one output.
    std::unique_ptr<ShardPart> part = bamShardPart(tmp, shard, shard % 2 ? 0 : size_t(1) << 30);
    ++shard;
    w->openOn(part->writer(), part->name(), &s.header, false, true);
    if (pool) w->setThreadCoop(pool);
    // A shard ends where the contig changes or after step records on it. Reads without a contig
    // (tid below 0) stay together whatever their number. With a step of 5000, a contig of 12000
    // records gives shards of 5000, 5000 and 2000.
    int32_t tid = s.records[i]->core.tid;
    size_t n = 0;
    while (i < s.records.size() && s.records[i]->core.tid == tid && (tid < 0 || n < step)) w->write(s.records[i++]), ++n;
    w->close();
    std::unique_ptr<ParallelReadWriter::Result> r(new ParallelReadWriter::Result);
    r->part = std::move(part);
    // Index data is complete only after close, and it must be taken before the writer opens the
    // next shard.
    r->indexData = w->takeIndexData();
    pw->add(std::move(r));
    if (shard == 2) {  // an empty shard changes nothing
      // The number 1000 keeps this part's file name apart from those of the real shards.
      std::unique_ptr<ShardPart> empty = bamShardPart(tmp, 1000, 0);
      w->openOn(empty->writer(), empty->name(), &s.header, false, true);
      w->close();
      std::unique_ptr<ParallelReadWriter::Result> e(new ParallelReadWriter::Result);
      e->part = std::move(empty);
      e->indexData = w->takeIndexData();
      pw->add(std::move(e));
    }
  }
  pw->close();
  // Closing again must change nothing in the finished file.
  pw->close();
}

TEST(ParallelBamWriter, ShardsJoinIntoOneIndexedFile) {
  TempDir dir;
  struct Case {
    // A step of 997 makes many small shards; 100000 is more than the sample's reads, so that run
    // is cut only at contig changes.
    size_t step;
    bool pool;
  } cases[] = {{5000, false}, {997, true}, {100000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    thread_coop pool;
    if (c.pool) pool.start(3);
    std::string out = dir.file("out" + std::to_string(c.step) + ".bam");
    writeSharded(out, dir.path(), c.step, c.pool ? &pool : nullptr);
    if (c.pool) {
      pool.leave();
      pool.join();
    }
    expectSameAsSample(out, out + ".bai");
    // With no match the shell passes the pattern on as it is and ls fails, so a nonzero status
    // means that no shard file is left.
    EXPECT_NE(system(("ls " + dir.path() + "/shard* >/dev/null 2>&1").c_str()), 0) << "shard files are removed";
  }
}

TEST(ParallelBamWriter, IndexPathOptionAndSameBytesWithAndWithoutPool) {
  TempDir dir;
  std::string a = dir.file("a.bam"), b = dir.file("b.bam");
  writeSharded(a, dir.path(), 3000, nullptr, {{"output_index_file", dir.file("moved.bai")}, {"bam_compression", "1"}});
  thread_coop pool;
  pool.start(3);
  writeSharded(b, dir.path(), 3000, &pool);
  pool.leave();
  pool.join();
  // The option moves the index rather than adding a second one, so none may lie at the default
  // place.
  EXPECT_EQ(system(("test -e " + a + ".bai").c_str()) == 0, false);
  expectSameAsSample(a, dir.file("moved.bai"), 10);
  // The two files use different compression levels, so only their decompressed bytes can be equal.
  EXPECT_EQ(sh("bgzip -dc " + a + " | md5sum"), sh("bgzip -dc " + b + " | md5sum"));
}

TEST(ParallelBamWriter, ShardFileFaults) {
  TempDir dir;
  const BamFile& s = sample();
  std::unique_ptr<ParallelReadWriter> pw = ParallelReadWriter::create(dir.file("o.bam"), nullptr, {}, "bam");
  pw->open(&s.header);
  std::unique_ptr<ParallelReadWriter::Result> r(new ParallelReadWriter::Result);
  r->part = bamShardPart(dir.path(), 1, size_t(1) << 20);
  // An empty BGZF block takes 28 bytes, so 27 cannot hold even one whole block.
  ASSERT_EQ(r->part->writer()->write(std::string(27, 'x').data(), 27), 27);
  try {
    pw->add(std::move(r));
    FAIL() << "27-byte shard accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Error: Corrupted file"), std::string::npos) << e.what();
  }
  // A part whose file went missing.
  r.reset(new ParallelReadWriter::Result);
  r->part = bamShardPart(dir.path(), 2, 0);
  // The limit of 0 puts these bytes in a file at once, which gives the unlink below something to
  // remove.
  ASSERT_EQ(r->part->writer()->write(std::string(100, 'x').data(), 100), 100);
  ASSERT_EQ(unlink(r->part->path().c_str()), 0);
  EXPECT_THROW(pw->add(std::move(r)), std::runtime_error);
  // A null result is skipped. Neither fault before it may leave bytes in the output: close still
  // has to give a valid BAM with no reads.
  pw->add(nullptr);
  pw->close();
  sh("samtools quickcheck " + dir.file("o.bam"));
  EXPECT_EQ(sh("samtools view -c " + dir.file("o.bam")), "0\n");
}

// A CRAM writer dropped before it is closed (its run failed) writes nothing
// more: its open container, some of it encoded on the pool, is not encoded
// again, and the file gets no end-of-file container, so that it never looks
// whole.
TEST(ReadWriter, CramDroppedBeforeCloseLooksCut) {
  TempDir dir;
  const BamFile& s = sample();
  FAHandle ref(testutil::dataPath("ref.fa").c_str());
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pool" : "no pool");
    thread_coop pool;
    if (pooled) pool.start(3);
    const std::string out = dir.file(pooled ? "p.cram" : "s.cram");
    {
      // The writer lives only in this inner block, so it is destroyed without a close while the
      // pool is still running. Leaving the pool first would not exercise containers still being
      // encoded.
      std::unique_ptr<ReadWriter> w = ReadWriter::create(out, &ref, {{"bases_per_container", "300000"}}, "cram");
      w->open(nullptr, &s.header, true, false);
      if (pooled) w->setThreadCoop(&pool);
      for (size_t i = 0; i < 20000; ++i) w->write(s.records[i]);
    }
    if (pooled) {
      pool.leave();
      pool.join();
    }
    // quickcheck looks for the end-of-file container, so its failure shows that the dropped writer
    // added none.
    EXPECT_NE(testutil::runShell("samtools quickcheck " + out).status, 0);
  }
}

TEST(ReadWriter, FactoryOptions) {
  // Levels 0 to 9 are kept, and an absent or negative level gives -1, so "-7" does too. "12",
  // "fast" and "5x" throw, which means the whole text must be a number in range. Format names
  // ignore case, and sam or an empty format is refused by both factories.
  struct Case {
    const char* format;
    const char* level;  // null: absent
    int expect;         // -2: std::invalid_argument
  } cases[] = {
      {"bam", nullptr, -1}, {"BaM", "0", 0}, {"bam", "9", 9},  {"bam", "12", -2}, {"bam", "fast", -2},
      {"bam", "-1", -1},    {"bam", "-7", -1}, {"bam", "5x", -2}, {"sam", nullptr, -2}, {"cram", nullptr, -1},
      {"", nullptr, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + (c.level ? c.level : "-"));
    WriterOptions o;
    if (c.level) o["bam_compression"] = c.level;
    if (c.expect == -2) {
      EXPECT_THROW(ReadWriter::create("x.bam", nullptr, o, c.format), std::invalid_argument);
      EXPECT_THROW(ParallelReadWriter::create("x.bam", nullptr, o, c.format), std::invalid_argument);
    } else {
      EXPECT_EQ(ReadWriter::create("x.bam", nullptr, o, c.format)->compressionLevel(), c.expect);
      EXPECT_EQ(ParallelReadWriter::create("x.bam", nullptr, o, c.format)->compressionLevel(), c.expect);
    }
  }
}

TEST(BamWriter, LongContigRefusesIndexOnly) {
  TempDir dir;
  bam_header_t h{};
  char name[] = "big";
  char* names[] = {name};
  // 2^29 is the number of positions the .bai bins cover; a contig of this length is already
  // refused when an index is asked for.
  uint32_t lens[] = {(1u << 29)};
  h.n_targets = 1;
  // The header borrows these local arrays, so it must not be passed to bam_header_destroy.
  h.target_name = names;
  h.target_len = lens;
  h.text = const_cast<char*>("");
  BamWriter w(dir.file("a.bam"), {}, -1);
  try {
    w.open(nullptr, &h, true, true);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error: Failed to create bam index, contig length out of range\n");
  }
  BamWriter w2(dir.file("b.bam"), {}, -1);
  // The same contig is accepted when no index is asked for: the limit belongs to the index, not to
  // the BAM file.
  w2.open(nullptr, &h, true, false);
  w2.close();
  sh("samtools quickcheck " + dir.file("b.bam"));
}

// A record at pos on contig tid covering len bases.
bam1_t* makeRecord(int32_t tid, int32_t pos, uint32_t len, uint16_t flag = 0) {
  // The caller owns the record and must destroy it; the writer does not take it over.
  bam1_t* b = bam_init1();
  uint32_t cigar = bam_cigar_gen(len, kCigarM);
  std::string bases(len, 'A');
  BamBuildParts p{};
  p.name = "r";
  p.nameLen = 1;
  p.flag = flag;
  p.tid = tid;
  p.pos = pos;
  p.end = pos + static_cast<int32_t>(len);
  p.nCigar = 1;
  p.cigar = &cigar;
  p.mtid = -1;
  p.mpos = -1;
  p.lQseq = static_cast<int32_t>(len);
  p.bases = bases.c_str();
  EXPECT_EQ(bam_build(b, p), 0);
  return b;
}

TEST(BamIndexHelper, ChunksPseudoBinAndOrder) {
  BaiIndex index(2);
  {
    // Offsets are BGZF virtual offsets: the block's file address above the low 16 bits, the place
    // within the block below them. Each bi_add gives the offset where its record begins, so a
    // chunk's end is known only from a later record or from flushBlock.
    BamIndexHelper h(&index, 100 << 16);
    EXPECT_EQ(h.bi_add(0, 10, 20, 0, 100 << 16, "a"), 0);
    EXPECT_EQ(h.bi_add(0, 30, 40, 4, (100 << 16) | 50, "b"), 0);       // same bin: same chunk
    EXPECT_EQ(h.bi_add(0, 20000, 21000, 0, (100 << 16) | 90, "c"), 0);  // another bin
    EXPECT_EQ(h.bi_add(1, 5, 6, 0, 200 << 16, "d"), 0);                  // contig change
    // The start lies just past the last position the bins cover. The refused read leaves no trace:
    // the order error below still compares with 5, the position of read d.
    EXPECT_EQ(h.bi_add(1, 1u << 29, (1u << 29) + 1, 0, 201 << 16, "e"), -2);
    try {
      h.bi_add(1, 2, 3, 0, 202 << 16, "f");
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Error: Read f is not sorted: 5 > 2 on refID 1\n");
    }
    // The first read without coordinates returns -1 and the next one 0; both are counted.
    EXPECT_EQ(h.bi_add(-1, UINT32_MAX, 0, 4, 300 << 16, "u"), -1);
    EXPECT_EQ(h.bi_add(-1, UINT32_MAX, 0, 4, (300 << 16) | 10, "v"), 0);
    h.flushBlock(400 << 16, false);
  }
  EXPECT_EQ(index.n_no_coor, 2u);
  const BaiBinMap& c0 = index.bins[0];
  uint32_t first = bam_reg2bin(10, 20);
  ASSERT_EQ(c0.at(first).size(), 1u);
  EXPECT_EQ(c0.at(first)[0].beg, 100ull << 16);
  // Reads a and b share the bin of 10-20, so one chunk covers both and ends where c, in another
  // bin, begins.
  EXPECT_EQ(c0.at(first)[0].end, (100ull << 16) | 90);
  const std::vector<BaiChunk>& pseudo = c0.at(BaiIndex::kPseudoBin);
  ASSERT_EQ(pseudo.size(), 2u);
  EXPECT_EQ(pseudo[0].end, 200ull << 16);  // the next contig's first record
  // Reads a and c are mapped and b, with flag 4, is not; the pseudo-bin's second chunk holds these
  // counts instead of offsets.
  EXPECT_EQ(pseudo[1].beg, 2u);            // mapped
  EXPECT_EQ(pseudo[1].end, 1u);            // unmapped
  // The last contig closes where the unplaced reads begin.
  EXPECT_EQ(index.bins[1].at(BaiIndex::kPseudoBin)[0].end, 300ull << 16);
  // Windows without a record take the offset before them; window 0 of
  // contig 1 holds its record.
  ASSERT_EQ(index.linear[0].size(), 2u);
  EXPECT_EQ(index.linear[0][0], 100ull << 16);
  // Read c starts at 20000, in the second 16384-base window, so that window takes its offset.
  EXPECT_EQ(index.linear[0][1], (100ull << 16) | 90);
}

TEST(BamIndexHelper, ShardJoinContinuesChunkAcrossBoundary) {
  BaiIndex index(1);
  {
    BamIndexHelper whole(&index, 10 << 16);
    // Each shard counts offsets from its own start, so the first record of each is at 0. merge_one
    // is given the place of the shard in the joined file and shifts them.
    BamIndexHelper a(0, 0), b(0, 16384);
    a.bi_add(0, 100, 110, 0, 0, nullptr);
    a.bi_add(0, 200, 210, 0, 40, nullptr);
    a.flushBlock(5 << 16, true);
    b.bi_add(0, 16384 + 5, 16384 + 15, 0, 0, nullptr);
    b.flushBlock(7 << 16, true);
    BamIndexHelper c(0, 0);
    c.bi_add(0, 150, 160, 0, 0, nullptr);
    c.flushBlock(1 << 16, true);
    whole.merge_one(a, 0, 10ull << 32, true);
    // The shard's read at 150 comes before the read at 200 already merged from a. The failed merge
    // must leave the index as it was, since b is merged next.
    EXPECT_THROW(whole.merge_one(c, 0, 20ull << 32, true), std::runtime_error);
    whole.merge_one(b, 0, 15ull << 32, true);
    whole.flushBlock(22ull << 16, false);
  }
  const BaiBinMap& m = index.bins[0];
  EXPECT_EQ(m.at(bam_reg2bin(100, 110)).size(), 1u);
  // Two mapped reads from a and one from b; the refused shard is not counted.
  EXPECT_EQ(m.at(BaiIndex::kPseudoBin)[1].beg, 3u);
  ASSERT_EQ(index.linear[0].size(), 2u);
  // b's read at 16389 is the first in window 1, and its offset 0 in the shard has become the
  // shard's place in the file.
  EXPECT_EQ(index.linear[0][1], 15ull << 32);
}

TEST(BamWriter, UnplacedOnlyShardAndOrderFaults) {
  TempDir dir;
  const BamFile& s = sample();
  BamWriter w(dir.file("x.bam"), {}, -1);
  // open() names its own file here; a null path, as in other tests, leaves the one given to the
  // constructor in use.
  w.open(dir.file("u.bam").c_str(), &s.header, false, true);
  bam1_t* u = makeRecord(-1, -1, 10, kBamFUnmap);
  u->core.pos = -1;
  w.write(u);
  w.write(u);
  w.close();
  std::unique_ptr<WriterDataImpl> data = w.takeIndexData();
  BamIndexData* d = dynamic_cast<BamIndexData*>(data.get());
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->shardIndex, nullptr);
  // A shard with no placed read has no base contig, given as -1, and hands over only its count of
  // such reads.
  EXPECT_EQ(d->shardIndex->baseTid(), -1);
  EXPECT_EQ(d->shardIndex->unplacedCount(), 2u);
  bam_destroy1(u);

  // After close the same writer can be opened again for another file, this time a whole one.
  w.open(dir.file("v.bam").c_str(), &s.header, true, true);
  bam1_t* a = makeRecord(0, 500, 10);
  bam1_t* b = makeRecord(0, 400, 10);
  w.write(a);
  // The read at 400 after the one at 500 is out of order, but the error need not come from the
  // first bad write. Any of the writes or the close may throw, so all of them stand inside the
  // check.
  EXPECT_THROW(
      {
        for (int i = 0; i < 1100; ++i) w.write(b);
        w.close();
      },
      std::runtime_error);
  bam_destroy1(a);
  bam_destroy1(b);
}

}  // namespace

namespace {

// A failure to save the index reaches the owner's close call.
TEST(ParallelBamWriter, IndexSaveFailureIsReported) {
  TempDir dir;
  const BamFile& s = sample();
  // The folder "missing" does not exist, so the index cannot be created there although the BAM
  // file itself can be written.
  std::unique_ptr<ParallelReadWriter> pw = ParallelReadWriter::create(
      dir.file("o.bam"), nullptr, {{"output_index_file", dir.file("missing/o.bai")}}, "bam");
  pw->open(&s.header);
  try {
    pw->close();
    FAIL() << "index save failure swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Error: Failed to write index file"), std::string::npos) << e.what();
  }
  pw->close();  // a second close does nothing
}

}  // namespace
