/*
 * Builds records through the setters and checks the text line they turn into, first against
 * literal strings and then by letting bcftools read a complete file. Allele tests come first,
 * because REF and ALT texts pass through makeAllele. INFO and FORMAT values collect under their
 * keys, and appendText or write lays them out for the sample names given by the caller. A record
 * can be used again after clear(), provided that REF is set anew.
 */
#include "readdata/vcf/VCFRecord.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "support/TestUtil.h"

namespace {

std::string text(const VCFRecord& r, const std::vector<std::string>& samples = {}) {
  std::string out;
  r.appendText(out, samples);
  return out;
}

// The position is zero-based and written one higher: 99 appears as POS 100.
VCFRecord site(const char* contig, int pos, const char* ref) {
  VCFRecord r;
  r.contig = contig;
  r.pos = pos;
  r.ref = makeAllele(ref);
  return r;
}

TEST(AlleleTest, SymbolicLookupAndText) {
  EXPECT_EQ(lookupSymbolicAllele("<NON_REF>", 9), symbolicAlleleCode(14));
  // The length counts, not the end of the string: 8 leaves out the closing ">", so the lookup
  // gives code 0, the same answer as for the unknown <DEL>.
  EXPECT_EQ(lookupSymbolicAllele("<NON_REF>", 8), symbolicAlleleCode(0));
  EXPECT_EQ(lookupSymbolicAllele("<*:DEL>", 7), symbolicAlleleCode(4));
  EXPECT_EQ(lookupSymbolicAllele("<DEL>", 5), symbolicAlleleCode(0));
  // A known symbolic allele is held as a code with length 1, and toString() turns it back into its
  // full text.
  EXPECT_EQ((Allele{symbolicAlleleCode(4), 1}.toString()), "<*:DEL>");
  EXPECT_EQ(makeAllele("A").toString(), "A");
  EXPECT_EQ(kNonRefAllele.toString(), "<NON_REF>");
  EXPECT_TRUE(kNonRefAllele.isSymbolic());
  EXPECT_EQ(kEmptyAllele.length, 0);
  EXPECT_EQ(kStarAllele.toString(), "*");

  Allele nonRef = makeAllele("<NON_REF>");
  EXPECT_EQ(nonRef.length, 1);
  EXPECT_EQ(nonRef.bases, kNonRefAllele.bases);
  // Unknown symbolic text keeps its own bytes: never an empty ALT.
  Allele del = makeAllele("<DEL>");
  EXPECT_EQ(del.length, 5);
  EXPECT_FALSE(del.isSymbolic());
  EXPECT_EQ(del.toString(), "<DEL>");
  EXPECT_EQ(makeAllele("ACGTT", 3).toString(), "ACG");
}

TEST(VCFRecordTest, WriteCases) {
  struct Case {
    const char* name;
    VCFRecord record;
    std::vector<std::string> samples;
    std::string expected;
  };
  std::vector<Case> cases;

  cases.push_back({"minimal", site("chr1", 99, "a"), {}, "chr1\t100\t.\tA\t.\t.\t.\t.\n"});
  cases.push_back({"ref upper-cased, IUPAC to N", site("c", 0, "ACGTNRYacgt"), {}, "c\t1\t.\tACGTNNNACGT\t.\t.\t.\t.\n"});
  {
    VCFRecord r = site("", 9, "A");
    r.id = "rs7";
    r.alts = {makeAllele("T"), makeAllele("<NON_REF>")};
    r.qual = 3.14159;
    cases.push_back({"empty contig, symbolic alt", r, {}, ".\t10\trs7\tA\tT,<NON_REF>\t3.14\t.\t.\n"});
  }
  {
    VCFRecord r = site("c", 0, "A");
    r.alts = {makeAllele("<*:DEL>"), makeAllele("<DEL>"), makeAllele("<INS:ME:ALU>")};
    r.qual = 1234.5;
    // Written as LowQual;q10, since upper-case letters sort before lower-case ones.
    r.filters = {"q10", "LowQual"};
    cases.push_back({"unknown symbolic alts keep their text", r, {},
                     "c\t1\t.\tA\t<*:DEL>,<DEL>,<INS:ME:ALU>\t1234.50\tLowQual;q10\t.\n"});
  }
  {
    VCFRecord r = site("c", 0, "A");
    // Quality has two decimals, so this tiny value is written as 0.00. A quality never set is
    // written as a dot.
    r.qual = 0.001;
    r.setInfoInt("DP", 12);
    r.setInfoInt("AC", 1);
    // A second call with the same key appends a value instead of replacing the first, which gives
    // AC=1,2.
    r.setInfoInt("AC", 2);
    r.setInfoInt("END", 5);
    r.setInfoFlag("DB", true);
    // 0.125 lies exactly between two roundings to two decimals, and the tie goes to the even
    // digit: 0.12.
    r.setInfoDouble("AF", 0.125);
    r.setInfoSize("ZS", 7);
    r.setInfoLong("ZL", -3);
    cases.push_back({"info in key order, flags without =", r, {},
                     "c\t1\t.\tA\t.\t0.00\t.\tAC=1,2;AF=0.12;DB;DP=12;END=5;ZL=-3;ZS=7\n"});
  }
  {
    VCFRecord r = site("c", 0, "A");
    r.setInfoInt("DP", 3);
    r.setInfoFlag("DP", true);  // a flag drops the values
    r.setInfoFlag("X", true);
    // Turning a flag off removes the key altogether, so X is missing from the output.
    r.setInfoFlag("X", false);
    cases.push_back({"flag on and off", r, {}, "c\t1\t.\tA\t.\t.\t.\tDP\n"});
  }
  {
    VCFRecord r = site("c", 0, "A");
    r.alts = {makeAllele("G")};
    // GT is written first although AD and DP sort before it; the remaining keys follow in order.
    // S2 has no values, so its column is just ./. without the trailing fields.
    r.setFormat("S1", "GT", "%s", "0/1");
    r.setFormatInt("S1", "DP", 10);
    r.setFormatInt("S1", "AD", 3);
    r.setFormatInt("S1", "AD", 7);
    cases.push_back({"second sample without values", r, {"S1", "S2"},
                     "c\t1\t.\tA\tG\t.\t.\t.\tGT:AD:DP\t0/1:3,7:10\t./.\n"});
  }
  {
    VCFRecord r = site("c", 0, "A");
    r.setFormat("S1", "GT", "0/1");
    // S1 has a GT but no DP, so a dot fills the gap there, while the missing GT of S2 becomes ./.
    // to keep 12 in the second field.
    r.setFormatInt("S2", "DP", 12);
    cases.push_back({"missing GT is ./.", r, {"S1", "S2"}, "c\t1\t.\tA\t.\t.\t.\t.\tGT:DP\t0/1:.\t./.:12\n"});
  }
  cases.push_back({"no FORMAT at all", site("c", 0, "A"), {"S1", "S2"}, "c\t1\t.\tA\t.\t.\t.\t.\tGT\t./.\t./.\n"});
  {
    VCFRecord r = site("c", 0, "A");
    r.setFormatInt("S1", "DP", 4);
    r.setFormatInt("S1", "GQ", 9);
    // AD sorts first and neither listed sample has it, so both columns begin with ./. in its
    // place.
    r.setFormatInt("Other", "AD", 1);  // keys of unlisted samples still make the column
    r.setFormatDouble("S2", "GQ", 1.0);
    r.setFormatLong("S2", "XL", 5);
    r.setFormatSize("S2", "ZS", 6);
    cases.push_back({"no GT anywhere: first key missing is ./.", r, {"S1", "S2"},
                     "c\t1\t.\tA\t.\t.\t.\t.\tAD:DP:GQ:XL:ZS\t./.:4:9:.:.\t./.:.:1.00:5:6\n"});
  }
  {
    VCFRecord r = site("c", 0, "A");
    // Values go through a printf-style format, and 300 characters must come out uncut.
    std::string longValue(300, 'x');
    r.setInfo("LONG", "%s", longValue.c_str());
    cases.push_back({"long values", r, {}, "c\t1\t.\tA\t.\t.\t.\tLONG=" + longValue + "\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.record, c.samples), c.expected);
  }
}

TEST(VCFRecordTest, ClearAndSampleFormatValues) {
  VCFRecord r = site("c", 4, "A");
  r.alts = {makeAllele("C")};
  r.id = "x";
  r.end = 5;
  r.qual = 9;
  r.filters.insert("PASS");
  r.setInfoInt("DP", 1);
  r.setFormatInt("S", "AD", 1);
  r.setFormatInt("S", "AD", 2);
  EXPECT_EQ(getSampleFormatValues(r, "S", "AD"), (std::vector<std::string>{"1", "2"}));
  // An unknown key and an unknown sample both give an empty list, not an error.
  EXPECT_TRUE(getSampleFormatValues(r, "S", "DP").empty());
  EXPECT_TRUE(getSampleFormatValues(r, "T", "AD").empty());
  r.clear();
  EXPECT_TRUE(r.alts.empty());
  EXPECT_TRUE(r.contig.empty());
  EXPECT_TRUE(r.id.empty());
  EXPECT_EQ(r.pos, 0);
  EXPECT_EQ(r.end, 0);
  // NaN stands for no quality, because 0 is a valid one.
  EXPECT_TRUE(std::isnan(r.qual));
  EXPECT_TRUE(r.filters.empty() && r.info.empty() && r.format.empty());
  EXPECT_EQ(r.ref.length, 1);  // left for the caller
}

// Our header and records read by bcftools without any warning, and the values
// it extracts are the ones we wrote.
TEST(VCFRecordTest, BcftoolsReadsWhatWeWrite) {
  testutil::TempDir dir;
  std::string path = dir.file("out.vcf");
  VCFHeader h;
  h.addDefinition("contig", "chr1", {"length", "1000"});
  h.addDefinition("contig", "chr2", {"length", "500"});
  // The description brings its own quotes, as the header writes attribute values unchanged.
  h.addInfo("DP", "1", "Integer", "\"Total depth\"");
  h.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
  h.addInfo("AF", "A", "Float", "\"Allele frequency, per allele\"");
  h.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
  h.addDefinition("FILTER", "LowQual", {"Description", "\"Low quality\""});
  h.addDefinition("ALT", "NON_REF", {"Description", "\"Represents any possible alternative allele at this location\""});
  for (const char* f : {"GT", "AD", "DP", "GQ", "PL", "XX"}) h.addStandardFormat(f);
  h.addMeta("reference", "file:///ref.fa");
  h.addSample("NA1");
  h.addSample("NA2");
  {
    auto out = openIOHandle(path.c_str(), "w");
    ASSERT_TRUE(out);
    ASSERT_TRUE(h.write(out.get()));
    VCFRecord r = site("chr1", 99, "A");
    r.alts = {makeAllele("G"), makeAllele("<NON_REF>")};
    r.qual = 50.5;
    r.id = "rs1";
    r.setInfoInt("DP", 20);
    r.setInfoFlag("DB", true);
    r.setInfoDouble("AF", 0.5);
    // AF is declared with Number=A, one value for each ALT, and the record has two ALTs. AD
    // likewise gets three values, for REF and both ALTs.
    r.setInfoDouble("AF", 0.0);
    r.setFormat("NA1", "GT", "0/1");
    r.setFormatInt("NA1", "AD", 10);
    r.setFormatInt("NA1", "AD", 9);
    r.setFormatInt("NA1", "AD", 1);
    r.setFormatInt("NA1", "DP", 20);
    r.write(out.get(), h.samples());
    // Without this, the DP, DB and sample values of the first record would be written again in the
    // second. REF is not cleared, so it is set again below.
    r.clear();
    r.contig = "chr2";
    r.pos = 9;
    r.ref = makeAllele("C");
    r.alts = {makeAllele("<NON_REF>")};
    r.setInfoInt("END", 20);
    r.filters.insert("LowQual");
    r.setFormat("NA2", "GT", "0/0");
    r.setFormatInt("NA2", "GQ", 30);
    r.write(out.get(), h.samples());
    // The file must be closed before bcftools opens it, and a write error may show only now.
    ASSERT_EQ(out->close(), 0);
  }
  auto view = testutil::run({"bcftools", "view", path});
  EXPECT_EQ(view.status, 0);
  // bcftools can warn and still exit with 0, so its error output must be empty too.
  EXPECT_EQ(view.err, "");
  // Missing values print as dots and the fields are joined by slashes, so ./././. reads as GT ./.
  // followed by a dot each for AD and GQ.
  auto query = testutil::run(
      {"bcftools", "query", "-f", "%CHROM:%POS:%ID:%REF:%ALT:%QUAL:%FILTER:%INFO/DP:%INFO/END[\t%SAMPLE=%GT/%AD/%GQ]\n",
       path});
  EXPECT_EQ(query.status, 0);
  EXPECT_EQ(query.err, "");
  EXPECT_EQ(query.out,
            "chr1:100:rs1:A:G,<NON_REF>:50.5:.:20:.\tNA1=0/1/10,9,1/.\tNA2=./././.\n"
            "chr2:10:.:C:<NON_REF>:.:LowQual:.:20\tNA1=./././.\tNA2=0/0/./30\n");
}

}  // namespace
