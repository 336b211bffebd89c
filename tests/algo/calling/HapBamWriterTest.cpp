// The haplotype BAM: haplotype and read records, the record heap, the merge
// of shard files, and the file a Haplotyper run writes as samtools sees it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/calling/HapBamWriter.h"
#include "algo/calling/RealignedRead.h"
#include "base/FileRefusal.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/io/ShardPart.h"
#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Fields of a SAM line.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
  return out;
}

TEST(HapBamWriterTest, ReadMappingQualityFromTheLikelihoodRow) {
  struct Case {
    std::vector<double> row;
    uint8_t own;
    int expected;
  };
  const Case kCases[] = {
      {{-3.0}, 37, 0},                   // one haplotype: no second best
      {{-1.0, -3.0}, 37, 20},            // 10 x (best - second best)
      {{-1.0, -3.5}, 37, 25},
      {{-3.0, -1.0, -2.5}, 37, 15},      // a later value raises the second best
      {{-1.0, -1.04}, 37, 0},            // 0.4 rounds down
      {{-1.0, -1.05}, 37, 1},            // a half rounds up
      {{0.0, -25.3}, 37, 253},           // fits
      {{0.0, -30.0}, 37, 254},           // capped: 255 means "not available"
      {{0.0, -1e9}, 37, 254},            // never wraps
      {{-1.0, kNaN, -2.0}, 37, 10},      // NaN cells take no part
      {{-kNaN, -1.0}, 37, 37},           // excluded read: its own value stays
      {{kNaN, -1.0}, 37, 0},             // poorly modelled read
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(haplotypeMappingQuality(c.row.data(), static_cast<int>(c.row.size()), c.own), c.expected)
        << c.row[0] << " " << (c.row.size() > 1 ? c.row[1] : 0);
  }
}

TEST(HapBamWriterTest, CappedMappingQualitySaturatesAndCountsOneHaplotypeAsTheCap) {
  const double kInf = std::numeric_limits<double>::infinity();
  const std::pair<std::vector<double>, int> kCases[] = {
      {{-3.0}, 60},         // one haplotype: nothing to tell apart
      {{-1.0, -3.0}, 20},   // below the cap
      {{0.0, -5.95}, 60},   // 59.5 rounds up to the cap
      {{0.0, -30.0}, 60},   // saturated, never wrapped
      {{-1.0, -kInf}, 60},  // no second best
      {{-kInf, -kInf}, 0},  // no likelihood at all
      {{-kNaN, -1.0}, 37},  // excluded read: its own value stays
  };
  for (const auto& c : kCases)
    EXPECT_EQ(haplotypeMappingQuality(c.first.data(), static_cast<int>(c.first.size()), 37, 60), c.second)
        << c.first[0];
}

// A haplotype record of any length: qualities of value 78 at every base (a
// shared run of 4096 is not enough for long ones), flag 0x40, mapping
// quality 60, mate start at its own start, no read group.
TEST(HapBamWriterTest, HaplotypeRecordFields) {
  for (size_t length : {size_t(41), size_t(4096), size_t(4097), size_t(20000)}) {
    std::string bases(length, 'A');
    for (size_t i = 0; i < length; i += 3) bases[i] = 'C';
    Haplotype h(bases.data(), length, GenomeLoc{1000, static_cast<int32_t>(1000 + length), "c1"}, false);
    h.cigar = {static_cast<uint32_t>(length) << 4};
    Read templ;
    templ.tid = 2;
    templ.mateTid = 3;
    templ.mateStart = 77;
    templ.flag = 0x63;
    templ.mapq = 13;
    bam1_t* b = bam_init1();
    HapRead(h, templ).toBam(b);
    EXPECT_STREQ(bam_get_qname(b), "HAPLOTYPE");
    EXPECT_EQ(b->core.flag, 0x40);
    EXPECT_EQ(b->core.qual, 60);
    EXPECT_EQ(b->core.tid, 2);
    EXPECT_EQ(b->core.mtid, 3);
    EXPECT_EQ(b->core.pos, 1000);
    EXPECT_EQ(b->core.mpos, 1000);
    EXPECT_EQ(b->core.isize, 0);
    ASSERT_EQ(b->core.l_qseq, static_cast<int32_t>(length));
    const uint8_t* q = bam_get_qual(b);
    size_t off = 0;
    for (size_t i = 0; i < length; ++i) off += q[i] != 78;
    EXPECT_EQ(off, 0u) << length;
    std::vector<char> seq(length);
    bam_get_seq_string(b, seq.data());
    EXPECT_EQ(std::string(seq.data(), length), bases);
    EXPECT_EQ(bam_aux_find(b, "RG"), nullptr);
    bam_destroy1(b);
  }
}

class HapBamWriterFileTest : public ::testing::Test {
 protected:
  HapBamWriterFileTest() {
    source_.contigs = {{"c1", 0, 100000}, {"c2", 0, 50000}};
    BamHeaderBuilder builder(source_);
    builder.addProgram("kelmaron-Test", "test", "");
    main_.reset(new HapBamWriter(builder, WriterOptions()));
  }

  // A record at (tid, pos) with the region tag of [s, e).
  static bam1_t* record(const char* name, int32_t tid, uint32_t pos, uint16_t flag, uint32_t s, uint32_t e) {
    static const char kBases[] = "ACGTACGTAC";
    static const uint8_t kQuals[10] = {30, 30, 30, 30, 30, 30, 30, 30, 30, 30};
    static const uint32_t kCigar[1] = {10u << 4};
    Read r;
    r.name = name;
    r.seq = kBases;
    r.qual = kQuals;
    r.len = 10;
    r.mapq = 50;
    r.flag = flag;
    r.tid = tid;
    r.start = pos;
    r.end = pos + 10;
    r.cigar = kCigar;
    r.ncigar = 1;
    bam1_t* b = bam_init1();
    r.toBam(b);
    appendRegionTag(b, "ZH", s, e, 0, -1);
    return b;
  }

  // name:pos of every record of a BAM file, in file order.
  static std::vector<std::string> names(const std::string& path) {
    CommandResult r = testutil::run({"samtools", "view", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    for (const std::string& line : lines(r.out)) {
      std::vector<std::string> f = fields(line);
      out.push_back(f[0] + ":" + f[3]);
    }
    return out;
  }

  // A shard file holding the given records.
  std::string shard(const std::string& name, const std::vector<bam1_t*>& records) {
    HapBamWriter w(*main_, HapBamWriter::ShardCopy());
    const std::string path = dir_.file(name);
    w.open(path);
    for (bam1_t* b : records) w.add(b);
    w.close();
    return path;
  }

  BamHeaderSource source_;
  std::unique_ptr<HapBamWriter> main_;
  testutil::TempDir dir_;
};

TEST_F(HapBamWriterFileTest, HeapWritesInRecordOrderUpToTheFront) {
  HapBamWriter w(*main_, HapBamWriter::ShardCopy());
  const std::string path = dir_.file("shard.bam");
  w.open(path);
  w.add(record("b", 0, 200, 0x10, 100, 400));
  w.add(record("z", 0, 200, 0, 100, 400));
  w.add(record("a", 0, 200, 0x10, 100, 400));
  w.add(record("y", 0, 150, 0x10, 100, 400));
  w.add(record("late", 0, 300, 0, 100, 400));
  // Equal but for their tags: ordered by their bytes, not by arrival.
  w.add(record("twin", 0, 280, 0, 150, 350));
  w.add(record("twin", 0, 280, 0, 150, 300));
  w.flushBefore(201);
  EXPECT_EQ(w.queued(), 3u);
  w.flushBefore(250);  // nothing below 250 is left
  EXPECT_EQ(w.queued(), 3u);
  w.close();  // a shard writer writes what is still queued
  EXPECT_EQ(w.queued(), 0u);
  // Forward strand first at equal positions, then by name.
  EXPECT_EQ(names(path), (std::vector<std::string>{"y:151", "z:201", "a:201", "b:201", "twin:281", "twin:281",
                                                    "late:301"}));
  CommandResult all = testutil::run({"samtools", "view", path});
  EXPECT_LT(all.out.find("ZH:Z:A150_300_H0"), all.out.find("ZH:Z:A150_350_H0")) << all.out;
  EXPECT_FALSE(exists(path + ".bai"));  // only the main writer indexes
}

TEST_F(HapBamWriterFileTest, MergeDropsLeadingRecordsOfRegionsAlreadyWritten) {
  const std::string out = dir_.file("hap.bam");
  main_->open(out);
  // The first shard never drops, whatever its region tags.
  const std::string a = shard("a.bam", {record("a1", 0, 100, 0, 100, 500), record("a2", 0, 450, 0, 300, 700)});
  // Nothing but a header: no record, no change of the state.
  const std::string empty = shard("empty.bam", {});
  // Leading records of regions starting before 700 (the end of the last
  // record's region) are dropped; the first at or after 700 stops the drop.
  const std::string b = shard("b.bam", {record("b1", 0, 400, 0, 300, 700), record("b2", 0, 650, 0, 650, 800),
                                         record("b3", 0, 720, 0, 700, 900), record("b4", 0, 730, 0, 690, 900)});
  // Another contig is written whole; its last record sets the new state.
  const std::string c = shard("c.bam", {record("c1", 1, 10, 0, 0, 300)});
  const std::string d = shard("d.bam", {record("d1", 1, 100, 0, 0, 300), record("d2", 1, 400, 0, 300, 600)});
  for (const std::string& p : {a, empty, b, c, d}) {
    main_->merge(p);
    EXPECT_FALSE(exists(p)) << p;
  }
  main_->close();
  EXPECT_EQ(names(out), (std::vector<std::string>{"a1:101", "a2:451", "b3:721", "b4:731", "c1:11", "d2:401"}));
  EXPECT_TRUE(exists(out + ".bai"));
  EXPECT_EQ(testutil::run({"samtools", "quickcheck", out}).status, 0);
}

TEST_F(HapBamWriterFileTest, MergeOfPaddedRegionTagsDropsOnlyRepeatedRegions) {
  // Padded pieces overlap their neighbours: a later region that starts
  // before the last one ends is new, and a repeated region is dropped
  // wherever its records lie.
  const std::string out = dir_.file("hap.bam");
  main_->setDropRepeatsOnly(true);
  main_->open(out);
  const std::string a = shard("a.bam", {record("a1", 0, 100, 0, 100, 500), record("a2", 0, 450, 0, 300, 700)});
  const std::string b = shard("b.bam", {record("b1", 0, 400, 0, 300, 700), record("b2", 0, 650, 0, 650, 800),
                                         record("b3", 0, 720, 0, 300, 700), record("b4", 0, 730, 0, 690, 900)});
  const std::string c = shard("c.bam", {record("c1", 1, 10, 0, 0, 300)});
  const std::string d = shard("d.bam", {record("d1", 1, 100, 0, 0, 300), record("d2", 1, 400, 0, 300, 600)});
  for (const std::string& p : {a, b, c, d}) main_->merge(p);
  main_->close();
  EXPECT_EQ(names(out), (std::vector<std::string>{"a1:101", "a2:451", "b2:651", "b4:731", "c1:11", "d2:401"}));
}

// A shard's part that spilled to a file, met at the merge by the limit on
// open files (ulimit -n), is the system's refusal naming the file and the
// limit that fits, as every other file of the run: not a fault of the run.
TEST_F(HapBamWriterFileTest, APartTheLimitOnFilesKeepsClosedIsThatRefusal) {
  main_->open(dir_.file("hap.bam"));
  const std::string spilled = dir_.file("part");
  ShardPart part("hap.bam_0",
                 [&] {
                   testutil::writeFile(spilled, "");
                   return spilled;
                 },
                 0);
  HapBamWriter w(*main_, HapBamWriter::ShardCopy());
  w.openOn(&part);
  w.add(record("a1", 0, 100, 0, 100, 500));
  w.close();
  ASSERT_EQ(part.path(), spilled);
  const int status = testutil::statusUnderFileLimit(0, [&] {
    try {
      main_->merge(&part);
      return 0;
    } catch (const FileRefused& e) {
      return e.path() == spilled ? 3 : 5;
    }
  });
  EXPECT_EQ(status, 3);
}

TEST(HapBamWriterRegionTest, RegionWithoutClipsWritesNothing) {
  BamHeaderSource source;
  source.contigs = {{"c1", 0, 1000}};
  BamHeaderBuilder builder(source);
  HapBamWriter main(builder, WriterOptions());
  HapBamWriter w(main, HapBamWriter::ShardCopy());
  std::string bases(50, 'A');
  std::vector<std::unique_ptr<Haplotype>> haps;
  haps.emplace_back(new Haplotype(bases.data(), 50, GenomeLoc{100, 150, "c1"}, true));
  haps.back()->cigar = {50u << 4};
  w.addRegion(200, haps, {}, {}, nullptr);
  EXPECT_EQ(w.queued(), 0u);
}

class HapBamDriverTest : public ::testing::Test {
 protected:
  CommandResult run(const std::string& bam, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i",
                                     testutil::dataPath("sample.bam")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const char* a : {"--algo", "Haplotyper", "--bam_output"}) argv.push_back(a);
    argv.push_back(bam);
    argv.push_back(dir_.file("out.vcf.gz"));
    return testutil::run(argv);
  }
  testutil::TempDir dir_;
};

// What a user sees of the file: indexed, sorted, every record tied to its
// region, the haplotypes as reads, the reads with their read groups, and the
// truth deletion at NC_016833.1:7637 in the CIGARs of the reads over it.
TEST_F(HapBamDriverTest, FileReadBySamtools) {
  const std::string bam = dir_.file("hap.bam");
  CommandResult r = run(bam, {"-t", "3", "--interval", "NC_016833.1:1-12000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::run({"samtools", "quickcheck", bam}).status, 0);
  ASSERT_TRUE(exists(bam + ".bai"));
  CommandResult header = testutil::run({"samtools", "view", "-H", bam});
  EXPECT_NE(header.out.find("@RG\tID:HSMALLXX.1"), std::string::npos);
  EXPECT_NE(header.out.find("@PG\tID:kelmaron-Haplotyper\t"), std::string::npos) << header.out;
  CommandResult view = testutil::run({"samtools", "view", bam});
  ASSERT_EQ(view.status, 0);
  int haplotypes = 0, reads = 0, unaligned = 0;
  int64_t lastPos = -1;
  for (const std::string& line : lines(view.out)) {
    std::vector<std::string> f = fields(line);
    const int64_t pos = std::stoll(f[3]);
    EXPECT_GE(pos, lastPos);
    lastPos = pos;
    EXPECT_NE(line.find("\tZH:Z:A"), std::string::npos) << line;
    if (f[0] == "HAPLOTYPE") {
      ++haplotypes;
      EXPECT_EQ(f[1], "64");
      EXPECT_EQ(f[4], "60");
      EXPECT_EQ(f[7], f[3]);
      EXPECT_EQ(f[10], std::string(f[9].size(), 'o'));  // value 78
      EXPECT_EQ(line.find("\tRG:Z:"), std::string::npos);
    } else {
      ++reads;
      EXPECT_NE(line.find("\tRG:Z:HSMALLXX."), std::string::npos) << line;
      EXPECT_NE(line.find("\tZR:Z:A"), std::string::npos) << line;
      unaligned += line.find("_H-1\t") != std::string::npos || line.find("_H-1_R") != std::string::npos;
    }
  }
  EXPECT_GT(haplotypes, 10);
  EXPECT_GT(reads, 100);
  EXPECT_GT(unaligned, 0);  // reads below the mapping quality stay as they were
  CommandResult del = testutil::run({"samtools", "view", bam, "NC_016833.1:7637-7640"});
  int withDeletion = 0;
  for (const std::string& line : lines(del.out)) withDeletion += fields(line)[5].find("3D") != std::string::npos;
  EXPECT_GT(withDeletion, 3) << del.out;

  // The same records at one thread and in one run cut into small shards.
  const std::string one = dir_.file("one.bam");
  ASSERT_EQ(run(one, {"-t", "1", "--interval", "NC_016833.1:1-12000", "--traverse_param", "2000/500"}).status, 0);
  EXPECT_EQ(testutil::run({"samtools", "view", one}).out, view.out);
}

// "-" is refused with the ways on that work: a file, or /dev/stdout, which
// streams the BAM (no index beside it).
TEST_F(HapBamDriverTest, StandardOutputRefused) {
  CommandResult r = run("-", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Haplotyper: Don't support using \"-\" as bam_output: give the name of a file instead, e.g. "
                       "hap.bam, or /dev/stdout to stream it\n"),
            std::string::npos)
      << r.err;
  const CommandResult streamed = testutil::runShell(
      "'" + testutil::driverExe() + "' -r '" + testutil::dataPath("ref.fa") + "' -i '" +
      testutil::dataPath("sample.bam") + "' --interval NC_016823.1 --algo Haplotyper --bam_output /dev/stdout '" +
      dir_.file("out.vcf.gz") + "' | samtools view -c -");
  EXPECT_EQ(streamed.status, 0) << streamed.err;
  EXPECT_GT(std::stoi(streamed.out), 0) << streamed.out;
}

}  // namespace
