/*
 * Checks how a VCF text line becomes a VCFRecord and how numeric fields are pulled out of either
 * form. parseVcfLine fills a record, which the text helpers flatten into strings so that its parts
 * can be compared with hand-written cases and later with bcftools output for a random file.
 * NumericFieldExtractor is built from a header and two name lists, refusing names it cannot read,
 * and then writes a fixed layout of doubles from a line or a record.
 */
#include "algo/model/VcfLineRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "TestUtil.h"
#include "VcfLines.h"

namespace {

std::string join(const VCFRecord::Values& values) {
  std::string s;
  for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + values[i];
  return s;
}

// INFO as "key=v,v;flag" in key order, "." when empty.
std::string infoText(const VCFRecord& r) {
  std::string s;
  for (const auto& kv : r.info) {
    if (!s.empty()) s += ";";
    s += kv.first;
    // A flag has no values and prints bare, as DB, while AF= holds one empty text and keeps its
    // equals sign.
    if (!kv.second.empty()) s += "=" + join(kv.second);
  }
  return s.empty() ? "." : s;
}

std::string formatText(const VCFRecord& r, const std::string& sample) {
  auto it = r.format.find(sample);
  // A dash means the record has no entry for the sample; a key with nothing to show prints as
  // AD=[] instead.
  if (it == r.format.end()) return "-";
  std::string s;
  for (const auto& kv : it->second) s += (s.empty() ? "" : " ") + kv.first + "=[" + join(kv.second) + "]";
  return s;
}

std::string allelesText(const VCFRecord& r) {
  std::string s = r.ref.toString();
  for (const Allele& a : r.alts) s += "|" + a.toString();
  return s;
}

TEST(ParseVcfLine, FieldsFromTheLine) {
  // A dot in a sample stores no key, so DP is absent for S1 in the fourth row, whereas values cut
  // off the end leave their keys showing [], as AD and DP do for S2. A sample with nothing but
  // dots gets no entry, and its surplus 9 is dropped. DP=1 followed by DP=2,3 keeps the later
  // list.
  struct Case {
    const char* columns;  // after CHROM and POS
    const char* alleles;
    const char* id;
    const char* filters;
    const char* info;
    const char* s1;
    const char* s2;
  } cases[] = {
      {".\tA\t.\t.\t.\t.", "A", "", "", ".", "-", "-"},
      {"rs1\tC\tA,<NON_REF>\t3\tPASS\tDB;DP=10;AF=0.5,0.25", "C|A|<NON_REF>", "rs1", "PASS", "AF=0.5,0.25;DB;DP=10",
       "-", "-"},
      {".\tAC\t<*:DEL>,<DUP>,<>\t.\tq10;;s50\t.", "AC|<*:DEL>|<DUP>|<>", "", ",q10,s50", ".", "-", "-"},
      {".\tA\tT\t.\t.\tDP=1;AF=;DP=2,3\tGT:AD:DP\t0/1:3,4:.\t0/0", "A|T", "", "", "AF=;DP=2,3",
       "AD=[3,4] GT=[0/1]", "AD=[] DP=[] GT=[0/0]"},
      {".\tA\tT\t.\t.\t.\tGT:AD\t0/1\t.:.:9", "A|T", "", "", ".", "AD=[] GT=[0/1]", "-"},
      {".\tA\tT\t.\t.\t.\tGT:AD", "A|T", "", "", ".", "AD=[] GT=[]", "-"},
  };
  for (const Case& c : cases) {
    VcfLines v(testHeader() + "chr1\t7\t" + c.columns + "\n");
    VCFRecord record;
    VCFRecordRef ref;
    parseVcfLine(ref, v.events[0], v.header, record);
    SCOPED_TRACE(c.columns);
    EXPECT_EQ(&record, ref.record);
    EXPECT_EQ("chr1", record.contig);
    EXPECT_EQ(6, record.pos);
    EXPECT_EQ(c.alleles, allelesText(record));
    EXPECT_EQ(c.id, record.id);
    std::string filters;
    // The comma depends on being the first element, not on the text so far being empty: q10;;s50
    // holds an empty name, which sorts first and must still give ,q10,s50.
    for (const std::string& f : record.filters) filters += (&f == &*record.filters.begin() ? "" : ",") + f;
    EXPECT_EQ(c.filters, filters);
    EXPECT_EQ(c.info, infoText(record));
    EXPECT_EQ(c.s1, formatText(record, "S1"));
    EXPECT_EQ(c.s2, formatText(record, "S2"));
  }
}

TEST(ParseVcfLine, AllelesPointIntoTheLineAndSymbolicCodes) {
  VcfLines v(testHeader() + "chr1\t7\t.\tAC\tA,<NON_REF>,<*:DEL>,<DUP>\t50\t.\t.\n");
  VCFRecord record;
  VCFRecordRef ref;
  parseVcfLine(ref, v.events[0], v.header, record);
  const std::string& line = *v.texts[0];
  // Equal addresses show that the bases are borrowed, not copied, so the line text must outlive
  // the record.
  EXPECT_EQ(line.data() + v.events[0].offsets[VCFEvent::kRef], record.ref.bases);
  EXPECT_EQ(line.data() + v.events[0].offsets[VCFEvent::kAlt], record.alts[0].bases);
  ASSERT_EQ(4u, record.alts.size());
  // A known symbolic allele becomes a single code rather than its text, which is why its length is
  // 1.
  EXPECT_EQ(1, record.alts[1].length);
  EXPECT_EQ(14, record.alts[1].bases[0]);
  EXPECT_EQ(4, record.alts[2].bases[0]);
  // An unknown symbolic allele keeps its text: code 0 would be written back
  // as a NUL byte.
  EXPECT_EQ(5, record.alts[3].length);
  EXPECT_EQ("<DUP>", record.alts[3].toString());
  EXPECT_EQ(50, record.qual);
}

// Fields must be scalar and numeric here: AF is refused outright, though an expression may
// subscript it. Repeats are found even when not adjacent, and INFO names are checked before FORMAT
// names, so ZZ in both lists reports the INFO one.
TEST(NumericFieldExtractor, RefusesFieldsItCannotRead) {
  VcfLines v(testHeader());
  struct Case {
    std::vector<std::string> info, format;
    const char* message;
  } cases[] = {
      {{"AF"}, {}, "Cannot handle array info field AF"},
      {{"DB"}, {}, "Non-numeric info field DB"},
      {{"XS"}, {}, "Non-numeric info field XS"},
      {{"NN"}, {}, "Cannot handle array info field NN"},
      {{"ZZ"}, {}, "Unknown info field ZZ"},
      {{}, {"AD"}, "Cannot handle array genotype field AD"},
      {{}, {"GT"}, "Non-numeric genotype field GT"},
      {{}, {"ZZ"}, "Unknown genotype field ZZ"},
      {{"DP", "MQ", "DP"}, {}, "Repeated info field DP"},
      {{}, {"GQ", "GQ"}, "Repeated genotype field GQ"},
      {{"ZZ"}, {"ZZ"}, "Unknown info field ZZ"},
  };
  for (const Case& c : cases) {
    try {
      NumericFieldExtractor x(&v.header, c.info, c.format);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.message, std::string(e.what()));
    }
  }
}

TEST(NumericFieldExtractor, LayoutLineAndRecord) {
  VcfLines v(testHeader() +
             "chr1\t7\t.\tA\tT\t.\t.\tMQ=30.5;DP=12x\tGT:GQ:DP:XX\t0/1:40:7:1:99\t0/0:.::3\n"
             "chr1\t8\t.\tA\tT\t.\t.\tDP=5;MQ=1,2\n"
             "chr1\t9\t.\tA\tT\t.\t.\tDP=5\tGT:DP\t0/1:1\t0/1:2\t0/1:3\n"
             "chr1\t9\t.\tA\tT\t.\t.\t.\tDP:GQ\n");
  testing::internal::CaptureStdout();
  NumericFieldExtractor x(&v.header, {"DP", "MQ"}, {"DP", "GQ"});
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // INFO fields come first, then the FORMAT fields sample by sample: DP, MQ, then DP and GQ for S1
  // and again for S2, so 2+2*2=6.
  ASSERT_EQ(6u, x.size());
  auto row = [](const std::vector<double>& out) {
    std::ostringstream s;
    for (double d : out) s << d << " ";
    return s.str();
  };
  std::vector<double> out;
  // From the line only whole numbers count ("12x", "." and lists stay NaN,
  // an empty value is 0); the extra value 99 has no key.
  EXPECT_TRUE(x.extract(v.events[0], out));
  EXPECT_EQ("nan 30.5 7 40 0 nan ", row(out));
  VCFRecord record;
  VCFRecordRef ref;
  parseVcfLine(ref, v.events[0], v.header, record);
  EXPECT_TRUE(x.extract(record, out));
  // The record route takes the leading number, so 12x gives 12 here.
  EXPECT_EQ("12 30.5 7 40 0 nan ", row(out));

  EXPECT_TRUE(x.extract(v.events[1], out));
  EXPECT_EQ("5 nan nan nan nan nan ", row(out));
  parseVcfLine(ref, v.events[1], v.header, record);
  x.extract(record, out);
  // MQ=1,2 gives its first value 1 from the record. The four trailing NaN also show that the
  // samples of the previous record are gone, since this line has no FORMAT.
  EXPECT_EQ("5 1 nan nan nan nan ", row(out));

  // Three sample columns over a two-sample header.
  EXPECT_FALSE(x.extract(v.events[2], out));
  EXPECT_EQ("5 nan 1 nan 2 nan ", row(out));
  // FORMAT without a sample column: one empty value for the first key.
  EXPECT_TRUE(x.extract(v.events[3], out));
  EXPECT_EQ("nan nan 0 nan nan nan ", row(out));
}

// Every record of a random VCF, dumped from parseVcfLine, equals what the
// peer prints for the same file.
TEST(ParseVcfLine, MatchesPeerQuery) {
  testutil::TempDir dir;
  std::string vcf = dir.file("r.vcf");
  std::string oracle = std::string(DRIVER_SOURCE_DIR) + "/tests/algo/model/expression_oracle.py";
  auto gen = testutil::run({"python3", oracle, "vcf", "11", "1500", "0", vcf});
  ASSERT_EQ(0, gen.status) << gen.err;
  auto site = testutil::run({"bcftools", "query", "-f", "%CHROM\t%POS\t%ID\t%REF\t%ALT\t%QUAL\t%FILTER\t%INFO\n", vcf});
  ASSERT_EQ(0, site.status) << site.err;
  auto geno = testutil::run({"bcftools", "query", "-f", "[%SAMPLE=%GT:%AD\t]\n", vcf});
  ASSERT_EQ(0, geno.status) << geno.err;

  VcfLines v(testutil::readFile(vcf));
  ASSERT_EQ(1500u, v.events.size());
  // Both streams advance by one line per event, so the peer must print records in file order.
  std::istringstream siteLines(site.out), genoLines(geno.out);
  VCFRecord record;
  VCFRecordRef ref;
  for (const VCFEvent& e : v.events) {
    parseVcfLine(ref, e, v.header, record);
    std::string alts;
    for (const Allele& a : record.alts) alts += (alts.empty() ? "" : ",") + a.toString();
    std::string filters;
    for (const std::string& f : record.filters) filters += (filters.empty() ? "" : ";") + f;
    std::ostringstream qual;
    // Default stream output gives 50 rather than the 50.000000 of std::to_string.
    qual << record.qual;
    std::string ours = record.contig + "\t" + std::to_string(record.pos + 1) + "\t" +
                       (record.id.empty() ? "." : record.id) + "\t" + record.ref.toString() + "\t" +
                       (alts.empty() ? "." : alts) + "\t" + (std::isnan(record.qual) ? "." : qual.str()) + "\t" +
                       (filters.empty() ? "." : filters) + "\t" + infoText(record);
    std::string peer;
    std::getline(siteLines, peer);
    // The peer keeps the file's INFO order; the record keeps keys sorted.
    size_t infoAt = peer.rfind('\t') + 1;
    std::vector<std::string> items;
    std::istringstream is(peer.substr(infoAt));
    for (std::string item; std::getline(is, item, ';');) items.push_back(item);
    // DP=10;AF=0.5 becomes AF=0.5;DP=10, the order infoText produces.
    std::sort(items.begin(), items.end());
    std::string sorted;
    for (const std::string& i : items) sorted += (sorted.empty() ? "" : ";") + i;
    EXPECT_EQ(peer.substr(0, infoAt) + sorted, ours);

    std::string oursGeno;
    for (const std::string& s : v.header.samples()) {
      // Empty values turn back into the dot that the peer prints for missing data.
      const VCFRecord::Values& gt = getSampleFormatValues(record, s, "GT");
      const VCFRecord::Values& ad = getSampleFormatValues(record, s, "AD");
      oursGeno += s + "=" + (gt.empty() ? "." : join(gt)) + ":" + (ad.empty() ? "." : join(ad)) + "\t";
    }
    std::getline(genoLines, peer);
    EXPECT_EQ(peer, oursGeno);
  }
}

}  // namespace
