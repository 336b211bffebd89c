// The final merge of "Ondrisk" over hand-made small-variant and
// structural-variant VCFs: which records are written, in which order, and
// the mask windows.

#include "algo/onco/SvMerge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using ondrisk::MaskWindow;
using ondrisk::svMaskWindow;

// Merges small variants with structural variants by writing both VCFs to a temporary directory,
// running writeMergedOutput on them and reading the compressed result back through zcat. Most
// cases are table rows that give the input records and the IDs expected back in order, so a wrong
// order, a lost record and a record that should have been masked all show in one string
// comparison. The window arithmetic is checked without files through svMaskWindow, and the removal
// of an output with its indexes through removeWithIndexes. Both headers declare the contigs of
// this list, which is also the reference order handed to the merge.
const std::vector<Contig> kContigs = {{"c1", 0, 100000}, {"c2", 0, 100000}};

// TLOD is declared here and not in the other header, and the sample columns are TUMOR and NORMAL;
// the header test relies on both to tell which file a line came from.
const char kSmallHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=c1,length=100000>\n##contig=<ID=c2,length=100000>\n"
    "##INFO=<ID=TLOD,Number=1,Type=Float,Description=\"Tumor LOD\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// The q20 filter, the DEL allele and CIPOS are declared only here, and the sample columns have
// names of their own, so their presence or absence in the output shows what was taken over.
const char kSvHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=c1,length=100000>\n##contig=<ID=c2,length=100000>\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "##FILTER=<ID=q20,Description=\"Quality below 20\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise\">\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"CI of POS\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"CI of END\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSV_T\tSV_N\n";

// A small variant: REF of length refLength at pos, ID id.
std::string snv(const std::string& id, const std::string& chrom, int pos, int refLength = 1) {
  // POS is 1-based, so the record covers [pos - 1, pos - 1 + refLength) in the 0-based coordinates
  // of the mask windows: POS 9899 with length 2 is [9898, 9900).
  return chrom + "\t" + std::to_string(pos) + "\t" + id + "\t" + std::string(refLength, 'A') + "\tC\t50\tPASS\t" +
         "TLOD=9\tGT\t0/1\t0/0\n";
}

// A structural variant at pos with the given FILTER and INFO.
std::string sv(const std::string& id, const std::string& chrom, int pos, const std::string& info,
               const std::string& filter = "PASS") {
  // REF is a single N, so the length of the deletion comes from END in the INFO text alone.
  return chrom + "\t" + std::to_string(pos) + "\t" + id + "\tN\t<DEL>\t60\t" + filter + "\t" + info +
         "\tGT\t0/1\t0/0\n";
}

size_t recordCount(const std::string& vcf) {
  size_t n = 0;
  std::istringstream in(vcf);
  // The comparison adds 0 or 1; header lines and empty lines add nothing.
  for (std::string l; std::getline(in, l);) n += !l.empty() && l[0] != '#';
  return n;
}

// Each test gets a fresh directory, but the merges within one test write the same three file
// names, so output() and records() show the latest merge only.
class SvMerge : public ::testing::Test {
 protected:
  // Writes both inputs, merges them and returns the IDs of the output's
  // records in order, separated by blanks.
  std::string merge(const std::string& small, const std::string& svs, int ext) {
    testutil::writeFile(dir_.file("small.vcf"), kSmallHeader + small);
    testutil::writeFile(dir_.file("sv.vcf"), kSvHeader + svs);
    ondrisk::writeMergedOutput("Ondrisk", dir_.file("small.vcf"), dir_.file("sv.vcf"), dir_.file("out.vcf.gz"),
                               kContigs, ext);
    std::istringstream body(records());
    std::string line, ids;
    while (std::getline(body, line)) {
      std::vector<std::string> f;
      std::istringstream cols(line);
      for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
      // A line with fewer than three columns makes at() throw out_of_range, which is no
      // runtime_error, so the test of bad inputs can't mistake it for an expected error.
      ids += (ids.empty() ? "" : " ") + f.at(2);
    }
    return ids;
  }
  std::string output() { return testutil::runShell("zcat '" + dir_.file("out.vcf.gz") + "'").out; }
  // Without records grep exits with a failure status, but only its text is used, so an empty
  // output reads as an empty string.
  std::string records() { return testutil::runShell("zcat '" + dir_.file("out.vcf.gz") + "' | grep -v '^#'").out; }

  testutil::TempDir dir_;
};

TEST(SvMaskWindow, ExtendsTheRecordByItsIntervalsAndTheMaskExtension) {
  // The window is half-open: the lower CIPOS bound moves the start, the upper CIEND bound the end,
  // then the extension widens both. In the row with both intervals 1000 - 30 - 100 gives 870 and
  // 2000 + 40 + 100 gives 2140. END, where present, replaces the end passed in: 1001 gives way to
  // 2000, and with 100 added to 2100.
  struct Case {
    const char* info;
    uint32_t start, end;
    int32_t ext;
    int64_t begin, stop;
  } cases[] = {
      {"SVTYPE=DEL", 1000, 1001, 100, 900, 1101},
      {"SVTYPE=DEL;END=2000", 1000, 1001, 100, 900, 2100},
      // The first END entry wins; "XEND=" is another key.
      {"XEND=5;END=2000;END=3000", 1000, 1001, 0, 1000, 2000},
      {"IMPRECISE;CIPOS=-30,30;CIEND=-20,40;END=2000", 1000, 2000, 100, 870, 2140},
      // Never below 0: the interval, then the extension.
      {"IMPRECISE;CIPOS=-30,30;END=500", 20, 500, 100, 0, 600},
      {"IMPRECISE;CIPOS=-10,10;END=500", 150, 500, 100, 40, 600},
      {"IMPRECISE;CIPOS=-10,10;END=500", 110, 500, 100, 0, 600},
      // Intervals of a precise record are not read.
      {"CIPOS=-30,30;CIEND=-20,40;END=2000", 1000, 2000, 100, 900, 2100},
      // A CIEND without its upper bound changes nothing.
      {"IMPRECISE;CIEND=-20;END=2000", 1000, 2000, 0, 1000, 2000},
      {"IMPRECISE;CIEND=-20;X=1,2;END=2000", 1000, 2000, 0, 1000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    MaskWindow w = svMaskWindow(c.info, c.start, c.end, c.ext);
    EXPECT_EQ(c.begin, w.begin);
    EXPECT_EQ(c.stop, w.end);
  }
}

TEST_F(SvMerge, RecordsAndMasksAsATable) {
  // A deletion at POS 10001 with END 10500 spans [10000, 10500); with E 100
  // its window is [9900, 10600).
  const std::string del = sv("V", "c1", 10001, "SVTYPE=DEL;END=10500");
  // Each record sits one base to either side of an edge of [9900, 10600). touchBefore ends at 9900
  // and touchEnd starts at 10600, so they only touch and stay, while inBefore is [9900, 9901) and
  // inAfter [10599, 10600), both inside.
  const std::string around = snv("touchBefore", "c1", 9899, 2) + snv("touchBegin", "c1", 9900) +
                             snv("inBefore", "c1", 9901) + snv("inAfter", "c1", 10600) +
                             snv("touchEnd", "c1", 10601) + snv("otherContig", "c2", 10001);
  // The span is [1000, 2000), so with extension 100 the window is [870, 2140). The record at POS
  // 870 covers base 869 and stays; the one at 871 covers base 870 and goes.
  const std::string imprecise = sv("I", "c1", 1001, "IMPRECISE;CIPOS=-30,30;CIEND=-20,40;END=2000");
  struct Case {
    const char* what;
    std::string small, svs;
    // Zero switches masking off altogether, even for an overlap: S at POS 500 lies within V's span
    // [499, 600) and is still expected.
    int ext;
    // The output IDs in order, separated by single blanks, as merge() returns them; an empty
    // string means no records.
    std::string ids;
  } cases[] = {
      {"only PASS and . structural variants", "",
       sv("V1", "c1", 100, "END=200") + sv("V2", "c1", 300, "END=400", "q20") + sv("V3", "c1", 500, "END=600", "."),
       100, "V1 V3"},
      {"windows before and after; touching stays", around, del, 100,
       "touchBefore touchBegin V touchEnd otherContig"},
      {"extension 0 masks nothing", around, del, 0,
       "touchBefore touchBegin inBefore V inAfter touchEnd otherContig"},
      {"imprecise window [870, 2140)",
       snv("a", "c1", 870) + snv("b", "c1", 871) + snv("c", "c1", 2140) + snv("d", "c1", 2141), imprecise, 100,
       "a I d"},
      {"equal start: the structural variant first", snv("S", "c1", 500), sv("V", "c1", 500, "END=600"), 0, "V S"},
      {"equal contig and start keep file order", snv("S", "c1", 500),
       sv("late", "c2", 10, "END=20") + sv("B", "c1", 500, "END=600") + sv("A", "c1", 500, "END=700"), 0,
       "B A S late"},
      {"sorted by reference order, not by file order",
       snv("s1", "c1", 50) + snv("s2", "c2", 50),
       sv("v2", "c2", 10, "END=20") + sv("v1", "c1", 10, "END=20"), 0, "v1 s1 v2 s2"},
      // After the last one, the last two windows: a long first deletion
      // still masks behind the second.
      {"after the last: the last two windows", snv("behind", "c1", 7001) + snv("clear", "c1", 9500),
       sv("long", "c1", 1001, "END=9000") + sv("short", "c1", 5001, "END=5100"), 1, "long short clear"},
      // ... but only those two: a third, later one hides the first.
      {"only the previous and the next window",
       snv("behind", "c1", 7001) + snv("clear", "c1", 9500),
       sv("long", "c1", 1001, "END=9000") + sv("short", "c1", 5001, "END=5100") + sv("third", "c1", 6001, "END=6100"),
       1, "long short third behind clear"},
      {"no small variants: all passing", "",
       sv("V1", "c1", 100, "END=200") + sv("V2", "c2", 100, "END=200"), 100, "V1 V2"},
      {"no passing structural variant: nothing masked", snv("a", "c1", 150) + snv("b", "c2", 150),
       sv("V1", "c1", 100, "END=200", "q20"), 100, "a b"},
      {"neither", "", "", 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.ids, merge(c.small, c.svs, c.ext));
  }
}

TEST_F(SvMerge, HeaderIsTheSmallVariantsWithTheStructuralVariantsDefinitions) {
  merge(snv("a", "c1", 10), sv("V", "c1", 100, "END=200"), 100);
  const std::string out = output();
  // The definitions are searched by their beginnings, the column line as a whole, because that one
  // has to be the small-variant file's, sample names included.
  for (const char* line : {"##ALT=<ID=DEL,", "##FILTER=<ID=q20,", "##INFO=<ID=CIPOS,", "##INFO=<ID=TLOD,",
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n"})
    EXPECT_NE(std::string::npos, out.find(line)) << line;
  EXPECT_EQ(std::string::npos, out.find("SV_T"));
}

// A small-variant header without contigs (a user's file in solver mode)
// gets the reference's, never the other file's.
TEST_F(SvMerge, HeaderWithoutContigsListsTheReferences) {
  // The record is cut before its FORMAT column, leaving the eight columns that this header, which
  // ends at INFO, declares.
  testutil::writeFile(dir_.file("small.vcf"), "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                                  snv("a", "c2", 10).substr(0, snv("a", "c2", 10).find("\tGT")) + "\n");
  testutil::writeFile(dir_.file("sv.vcf"), std::string(kSvHeader) + sv("V", "c1", 100, "END=200"));
  ondrisk::writeMergedOutput("Ondrisk", dir_.file("small.vcf"), dir_.file("sv.vcf"), dir_.file("out.vcf.gz"),
                             kContigs, 0);
  const std::string out = output();
  EXPECT_NE(std::string::npos, out.find("##contig=<ID=c1,length=100000>\n##contig=<ID=c2,length=100000>\n"));
  // Both records must come through, though one file has sample columns and the other has none.
  EXPECT_EQ(2u, recordCount(out));
}

TEST_F(SvMerge, LinesAreCopiedWholeWhateverTheirLength) {
  // The two lengths exceed 64 KiB and 128 KiB, so a reader with a fixed line buffer of either size
  // would split or cut a line.
  const std::string longSmall = "c1\t10\tlong\tA\tC\t50\tPASS\tTLOD=9;X=" + std::string(70000, 'x') + "\tGT\t0/1\t0/0\n";
  const std::string longSv = sv("V", "c1", 100, "END=200;Y=" + std::string(140000, 'y'));
  const std::string plain = snv("after", "c1", 500);
  EXPECT_EQ("long V after", merge(longSmall + plain, longSv, 10));
  // The IDs alone would not show a shortened INFO, so the records are compared byte for byte.
  EXPECT_EQ(longSmall + longSv + plain, records());
}

TEST_F(SvMerge, BadInputsFailNamingWhatAndWhere) {
  struct Case {
    const char* what;
    std::string small, svs;
    // Fragments that must all occur in the message; the temporary directory's path stands between
    // them, so the text can't be compared whole. The NUL row expects column 22 because 21
    // characters precede the byte, counted from 1. The chrY row has the filter q20, so contigs are
    // checked for records that would not be written, too.
    std::vector<std::string> words;
  } cases[] = {
      {"unknown contig of a small variant", snv("a", "c1", 10) + snv("b", "chrZ", 10), "",
       {"Ondrisk: contig chrZ of record 2 of ", "small.vcf"}},
      {"unknown contig of a structural variant", "", sv("V", "chrY", 10, "END=20", "q20"),
       {"Ondrisk: contig chrY of record 1 of ", "sv.vcf"}},
      {"a line that is no record", "c1\tten\ta\tA\tC\n", "", {"Ondrisk: record 1 of ", "small.vcf is not a VCF record"}},
      {"a record holding a NUL", snv("a", "c1", 10) + std::string("c1\t20\tb\tA\tC\t50\tPASS\tD") + '\0' + "P=1\n", "",
       {"Ondrisk: record 2 of ", "small.vcf is not a VCF record: it holds the control byte 0x00 at column 22"}},
      {"small variants out of order", snv("a", "c1", 500) + snv("b", "c1", 400), "",
       {"Ondrisk: ", "small.vcf is not sorted at c1:400"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      merge(c.small, c.svs, 100);
      // Reached only if the merge returned normally; it records the failure and the loop goes on
      // with the next row.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      for (const std::string& w : c.words) EXPECT_NE(std::string::npos, std::string(e.what()).find(w)) << e.what();
    }
  }
  try {
    // The loop above left sv.vcf in place, so the small-variant input is the only file that can't
    // be opened.
    ondrisk::writeMergedOutput("Ondrisk", dir_.file("none.vcf"), dir_.file("sv.vcf"), dir_.file("o.vcf.gz"), kContigs,
                               0);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Failed to open file " + dir_.file("none.vcf") + ", No such file or directory", e.what());
  }
}

TEST(SvMergeFiles, RemovalTakesTheIndexFilesOfTheName) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    // The expected leftovers keep the order of the files made, since they are collected by walking
    // that list. Which index goes depends on the name: .tbi for .vcf.gz, .idx for .vcf, .bai for
    // .bam, and .crai as well as .bai for .cram.
    std::vector<std::string> made, left;
    // A missing main file is reported as -1 just like a missing index, and its index is removed
    // all the same.
    int rc;
  } cases[] = {
      {"a.vcf.gz", {"a.vcf.gz", "a.vcf.gz.tbi", "a.vcf.gz.idx"}, {"a.vcf.gz.idx"}, 0},
      {"b.vcf", {"b.vcf", "b.vcf.idx", "b.vcf.tbi"}, {"b.vcf.tbi"}, 0},
      {"c.cram", {"c.cram", "c.cram.crai", "c.cram.bai"}, {}, 0},
      {"d.bam", {"d.bam", "d.bam.bai"}, {}, 0},
      // A missing index is reported; the others still go.
      {"e.vcf.gz", {"e.vcf.gz"}, {}, -1},
      {"f.vcf.gz", {"f.vcf.gz.tbi"}, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own base name, so files left by one row can't affect the next.
    for (const std::string& f : c.made) testutil::writeFile(dir.file(f), "x");
    EXPECT_EQ(c.rc, ondrisk::removeWithIndexes(dir.file(c.name)));
    std::vector<std::string> left;
    for (const std::string& f : c.made)
      if (access(dir.file(f).c_str(), F_OK) == 0) left.push_back(f);
    EXPECT_EQ(c.left, left);
  }
}

}  // namespace
