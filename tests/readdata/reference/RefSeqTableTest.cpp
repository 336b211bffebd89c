/*
 * Checks the loading of tab-separated transcript lines into a RefSeqTable and the lookup of genes
 * by position. The tests build text with line(), and load() passes it through a real file,
 * collecting the result, the error output and the number of genes. Loading is tested for what it
 * rejects, what it accepts but leaves out, and what it keeps. Lookups then run on a table of four
 * transcripts that share two gene names.
 */
#include "readdata/reference/RefSeqTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

// A transcript line: 16 tab-separated fields and `extra` more.
std::string line(const std::string& chrom, int tx0, int tx1, int cds0, int cds1, int count, const std::string& starts,
                 const std::string& ends, const std::string& gene, const std::string& s0 = "cmpl",
                 const std::string& s1 = "cmpl", const std::string& frames = "", int extra = 0) {
  // Without explicit frames, each exon gets a "0,", so a count of 2 gives "0,0,". A count of -1
  // gives an empty frames field, but the column is still there and the line keeps its 16 fields.
  std::string f = frames;
  if (f.empty())
    for (int i = 0; i < count; ++i) f += "0,";
  std::string text = "585\tNM_1\t" + chrom + "\t+\t" + std::to_string(tx0) + "\t" + std::to_string(tx1) + "\t" +
                     std::to_string(cds0) + "\t" + std::to_string(cds1) + "\t" + std::to_string(count) + "\t" +
                     starts + "\t" + ends + "\t0\t" + gene + "\t" + s0 + "\t" + s1 + "\t" + f;
  for (int i = 0; i < extra; ++i) text += "\tx";
  return text + "\n";
}

struct RefSeqTableLoaded {
  bool ok;
  std::string err;
  size_t genes;
};

// Loads text into the caller's table, which must outlive any gene pointers taken from it later.
RefSeqTableLoaded load(const std::string& text, RefSeqTable& table) {
  TempDir dir;
  testutil::writeFile(dir.file("genes.txt"), text);
  testing::internal::CaptureStderr();
  const bool ok = loadRefSeqTranscripts(table, dir.file("genes.txt"));
  // The braces evaluate from left to right, and fetching the captured text also ends the capture,
  // so this must be reached before another capture starts.
  return {ok, testing::internal::GetCapturedStderr(), table.genesByIndex().size()};
}

TEST(RefSeqTable, LoadingRules) {
  // The line written out by hand has 15 fields, one too few. With exonCount -1 the starts and ends
  // hold one value each, which still does not match. In the last case only g3 is kept: "unk" drops
  // g1, the coding span from 150 to 150 drops g2, and "incmpl" is no reason to drop a transcript.
  struct Case {
    std::string text;
    bool ok;
    size_t genes;
    const char* message;
  } cases[] = {
      {"# only a comment\n#another\n", true, 0, ""},
      {line("c1", 100, 400, 150, 350, 2, "100,200,", "150,400,", "g1"), true, 1, ""},
      {line("c1", 100, 400, 150, 350, 2, "100,200", "150,400", "g1", "cmpl", "cmpl", "", 4), true, 1, ""},
      {"585\tNM_1\tc1\t+\t1\t2\t1\t2\t1\t1,\t2,\t0\tg\tcmpl\tcmpl\n", false, 0,
       "expecting at least 16 columns"},
      {"\n", false, 0, "expecting at least 16 columns"},
      {line("c1", 100, 400, 150, 350, 2, "100,200", "150,400", "g1", "CMPL"), false, 0, "Unknown cds stat descr"},
      // A comma after a single value ends the list: one value for two exons.
      {line("c1", 100, 400, 150, 350, 2, "10,", "150,400", "g1"), false, 0,
       "Exon starts or ends or frames count does not match exonCount"},
      {line("c1", 100, 400, 150, 350, -1, "10", "20", "g1"), false, 0, "does not match exonCount"},
      // Validated but not kept: unknown status, empty coding span.
      {line("c1", 100, 400, 150, 350, 2, "100,200", "150,400", "g1", "unk") +
           line("c1", 100, 400, 150, 150, 2, "100,200", "150,400", "g2") +
           line("c1", 100, 400, 150, 350, 1, "100", "400", "g3", "incmpl"),
       true, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RefSeqTable table;
    const RefSeqTableLoaded l = load(c.text, table);
    EXPECT_EQ(l.ok, c.ok);
    EXPECT_EQ(l.genes, c.genes);
    // An empty message is found at position 0 of any string, so the accepted cases demand nothing
    // of the error output.
    EXPECT_NE(l.err.find(c.message), std::string::npos) << l.err;
  }
  RefSeqTable table;
  // An empty file is a successful load of nothing, while a file that cannot be opened is a
  // failure.
  const RefSeqTableLoaded l = load("", table);
  EXPECT_TRUE(l.ok);
  EXPECT_FALSE(loadRefSeqTranscripts(table, "/no/such/genes.txt"));
}

// Each call replaces the contents of v and returns the number of values. A comma that ends the
// string adds no value, but an empty string still counts as one value, 0. In ",5,x" both the empty
// item and the one that is not a number become 0.
TEST(RefSeqTable, IntLists) {
  std::vector<int32_t> v;
  EXPECT_EQ(parseIntList("10,20,", v), 2);
  EXPECT_EQ(v, (std::vector<int32_t>{10, 20}));
  EXPECT_EQ(parseIntList("10,20", v), 2);
  EXPECT_EQ(parseIntList("10,", v), 1);
  EXPECT_EQ(parseIntList("", v), 1);
  EXPECT_EQ(v, (std::vector<int32_t>{0}));
  EXPECT_EQ(parseIntList(",5,x", v), 3);
  EXPECT_EQ(v, (std::vector<int32_t>{0, 5, 0}));
}

TEST(RefSeqTable, Lookups) {
  RefSeqTable table;
  // g1: two transcripts on chr1 (exons [200,300) and [500,600); [250,350));
  // g2 on chr1 and on chr2.
  const std::string text = line("chr1", 200, 600, 210, 590, 2, "200,500,", "300,600,", "g1") +
                           line("chr1", 250, 350, 260, 340, 1, "250,", "350,", "g1") +
                           line("chr1", 1000, 2000, 1100, 1900, 1, "1000,", "2000,", "g2") +
                           line("chr2", 10, 20, 11, 19, 1, "10,", "20,", "g2");
  ASSERT_TRUE(load(text, table).ok);
  // Four transcripts make two genes: the g2 lines on chr1 and chr2 share one entry.
  ASSERT_EQ(table.genesByIndex().size(), 2u);
  EXPECT_EQ(table.genesByIndex()[1]->name, "g2");
  // Joins the names found, each followed by a space, so the order and any repeats can be seen in
  // the string.
  auto genes = [&](const std::string& contig, int b, int e, bool repeats) {
    std::vector<const RefSeqGene*> out;
    table.findGenes(contig, b, e, out, repeats);
    std::string names;
    for (const RefSeqGene* g : out) names += g->name + " ";
    return names;
  };
  EXPECT_EQ(genes("chr1", 100, 200, false), "");     // touches the exon's start
  EXPECT_EQ(genes("chr1", 100, 201, false), "g1 ");
  EXPECT_EQ(genes("chr1", 350, 500, false), "");     // from one exon end to the next start
  EXPECT_EQ(genes("chr1", 360, 480, false), "");     // intron
  EXPECT_EQ(genes("chr1", 260, 270, false), "g1 ");  // both transcripts, one gene
  EXPECT_EQ(genes("chr1", 260, 270, true), "g1 g1 ");
  // The range reaches g1 through its second exon [500,600) and g2 through [1000,2000).
  EXPECT_EQ(genes("chr1", 500, 1500, false), "g1 g2 ");
  EXPECT_EQ(genes("chr2", 0, 100, false), "g2 ");
  // Contig names must match exactly: "2" does not find chr2.
  EXPECT_EQ(genes("2", 0, 100, false), "");
  EXPECT_EQ(genes("chr3", 0, 100, false), "");
}

}  // namespace
