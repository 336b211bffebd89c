/*
 * Checks that VCF output split into a sites file and one file per sample group can be put back
 * together, and that a cut-off shard is reported. The first test sends records through clones of
 * the writer into temporary files, merges those in genome order, then rebuilds each input line
 * from the three outputs by RECID. It also checks the indexes and that overlapping groups are
 * refused. The second test merges a file shorter than its index says.
 */
#include "readdata/vcf/VCFSplitWriter.h"

#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/io/IOHandle.h"
#include "readdata/vcf/LinearIndex.h"
#include "readdata/vcf/VCFHeader.h"
#include "support/TestUtil.h"

namespace {

// Keeps empty fields, so a text ending in sep yields a last empty string and an empty text yields
// one empty string.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  for (size_t p = 0;;) {
    size_t q = s.find(sep, p);
    out.push_back(s.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos) return out;
    p = q + 1;
  }
}

std::vector<std::string> records(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : split(text, '\n'))
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

std::string headerLine(const std::string& text) {
  for (const auto& l : split(text, '\n'))
    if (l.compare(0, 6, "#CHROM") == 0) return l;
  return "";
}

// The position in this array is also the RECID expected in the outputs, so reordering or inserting
// records changes the checks below.
const char* kRecords[] = {
    "chr1\t1000\trs1\tA\tC\t50\tPASS\tDP=9\tGT:DP\t0/1:5\t1/1:4\t0/0:7",
    "chr1\t1100\t.\tAT\tA\t.\t.\t.\tGT\t0/1\t./.\t1/1",
    "chr1\t1200\t.\tA\t<DEL>\t3.5\tq10\tDP=5;END=1800\tGT:DP\t0/1:1\t0/0:2\t0/0:3",
    "chr2\t10\t.\tG\tT\t.\t.\tXEND=5\tGT\t1/1\t0/1\t0/0",
};

TEST(VCFSplitWriterTest, SplitFilesRejoinByRecid) {
  testutil::TempDir dir;
  VCFHeader h;
  h.addDefinition("contig", "chr1", {"length", "5000"});
  h.addDefinition("contig", "chr2", {"length", "5000"});
  h.addInfo("DP", "1", "Integer", "\"Depth\"");
  h.addInfo("END", "1", "Integer", "\"End\"");
  h.addInfo("XEND", "1", "Integer", "\"Not an end\"");
  h.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
  h.addDefinition("FILTER", "q10", {"Description", "\"Low\""});
  h.addDefinition("ALT", "DEL", {"Description", "\"Deletion\""});
  h.addStandardFormat("GT");
  h.addStandardFormat("DP");
  for (const char* s : {"S0", "S1", "S2"}) h.addSample(s);

  std::string sites = dir.file("sites.vcf"), a = dir.file("a.vcf"), b = dir.file("b.vcf");
  VCFSplitWriter w("Split", GenomeIndex::Param());
  // Group b is passed first, yet groupPaths() must list a first.
  w.open(sites.c_str(), {{b, {1}}, {a, {0, 2}}});
  EXPECT_EQ(w.groupPaths(), (std::vector<std::string>{a, b}));
  w.writeHeader(&h);
  // Two shards of chr1, one of chr2.
  std::vector<std::vector<int>> shards = {{0, 1}, {2}, {3}};
  int n = 0;
  for (const auto& shard : shards) {
    auto clone = w.clone();
    std::string tmp = dir.file("shard" + std::to_string(n++) + ".vcf");
    clone->open(tmp.c_str());
    // Taking four characters works because both contig names, chr1 and chr2, have that length.
    std::string contig = std::string(kRecords[shard[0]]).substr(0, 4);
    clone->beginContig(contig.c_str());
    for (int r : shard) {
      std::string line = std::string(kRecords[r]) + "\n";
      clone->output()->write(line.data(), line.size());
      // Every record gets the same span 1 to 2 here, so the longest span of 601 expected below
      // cannot come from these calls.
      clone->indexRecord(1, 2);
    }
    VCFWriter::Result result;
    clone->endContig(&result);
    clone->close();
    // The clone is closed first so that the whole shard is on disk, and the result filled by
    // endContig() goes with it. Shards must be merged in genome order, since RECID is expected to
    // run on across them.
    w.mergeTempFile(&result, tmp.c_str());
    unlink(tmp.c_str());
  }
  w.close();

  std::string st = testutil::readFile(sites), at = testutil::readFile(a), bt = testutil::readFile(b);
  EXPECT_EQ(headerLine(st), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO");
  EXPECT_EQ(headerLine(at), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS0\tS2");
  EXPECT_EQ(headerLine(bt), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1");
  auto sr = records(st), ar = records(at), br = records(bt);
  ASSERT_EQ(sr.size(), 4u);
  ASSERT_EQ(ar.size(), 4u);
  ASSERT_EQ(br.size(), 4u);
  EXPECT_EQ(sr[0], "chr1\t1000\trs1\tA\tC\t50\tPASS\tRECID=0;DP=9");
  EXPECT_EQ(sr[1], "chr1\t1100\t.\tAT\tA\t.\t.\tRECID=1");
  // A group file repeats only CHROM, POS and FORMAT of the record. S1's 1/1:4 is absent because
  // that sample belongs to the other group.
  EXPECT_EQ(ar[0], "chr1\t1000\t.\t.\t.\t.\t.\tRECID=0\tGT:DP\t0/1:5\t0/0:7");
  // Re-joined by RECID, the pieces give back every record.
  for (size_t i = 0; i < 4; ++i) {
    auto s = split(sr[i], '\t'), ga = split(ar[i], '\t'), gb = split(br[i], '\t');
    std::string recid = "RECID=" + std::to_string(i);
    EXPECT_EQ(ga[7], recid);
    EXPECT_EQ(gb[7], recid);
    // Undoes the RECID prefix: "RECID=0;DP=9" loses 7 characters and the semicolon, leaving
    // "DP=9", while a bare "RECID=1" stood for an empty INFO, written ".".
    std::string info = s[7] == recid ? "." : s[7].substr(recid.size() + 1);
    std::string line;
    for (int c = 0; c < 7; ++c) line += s[static_cast<size_t>(c)] + "\t";
    // Group a holds S0 and S2 and group b holds S1, so the columns are interleaved to restore the
    // sample order.
    line += info + "\t" + ga[8] + "\t" + ga[9] + "\t" + gb[9] + "\t" + ga[10];
    EXPECT_EQ(line, kRecords[i]);
  }
  // Indexes: END-aware in every file; XEND is no END.
  for (const std::string& p : {sites, a, b}) {
    LinearIndex idx(GenomeIndex::Param{});
    ASSERT_TRUE(idx.load(p.c_str())) << p;
    EXPECT_EQ(idx.total(), 4);
    auto* c1 = static_cast<LinearIndex::LinearChrIndex*>(idx.getContigIndex("chr1"));
    ASSERT_NE(c1, nullptr);
    // The deletion at 1200 with END=1800 covers 1800 - 1199 = 601 bases. The group files must show
    // this too, though their INFO carries just RECID.
    EXPECT_EQ(c1->longest, 601);
    auto view = testutil::run({"bcftools", "view", "-H", p});
    EXPECT_EQ(view.status, 0) << p;
    EXPECT_EQ(view.err, "") << p;
  }

  VCFSplitWriter twice("Split", GenomeIndex::Param());
  // Sample 1 is in both groups, which open() must reject.
  EXPECT_THROW(twice.open(dir.file("t.vcf").c_str(), {{a, {0, 1}}, {b, {1}}}), std::invalid_argument);
  twice.close();
}

TEST(VCFSplitWriterTest, TruncatedShardIsAnError) {
  testutil::TempDir dir;
  VCFSplitWriter w("Split", GenomeIndex::Param());
  w.open(dir.file("s.vcf").c_str(), {{dir.file("g.vcf"), {0}}});
  VCFHeader h;
  h.addSample("S0");
  w.writeHeader(&h);
  std::string tmp = dir.file("t.vcf");
  // The second record stops after REF, with no newline. The file holds 26 + 10 = 36 bytes.
  testutil::writeFile(tmp, "chr1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\nchr1\t9\t.\tA");
  VCFWriter::Result r;
  r.contigIndex = w.index()->newContigIndex("chr1");
  r.contigIndex->setStart(0);
  r.contigIndex->add(4, 5, 30);
  // The index claims data up to offset 60, past the 36 bytes present, so the merge runs out of
  // input.
  r.contigIndex->add(8, 9, 60);
  testing::internal::CaptureStderr();
  try {
    w.mergeTempFile(&r, tmp.c_str());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Split: Error splitting output"), std::string::npos) << e.what();
  }
  // The cause goes to stderr, while the exception carries the general message, so both are
  // checked.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to read from temp file, truncated"),
            std::string::npos);
  w.close();
}

}  // namespace
