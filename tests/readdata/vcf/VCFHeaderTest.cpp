/*
 * Exercises the VCF header object from text to text: parsing a string or reading a stream,
 * building and querying by hand, merging two headers, and writing the result back. Meta lines are
 * kept as plain strings, while definitions are grouped by kind, each with an ID and its
 * attributes. Lookups take a cursor that they advance, so repeated calls walk through the matches.
 * Several tests depend on call order, because writing sorts INFO definitions in the stored list
 * and later changes must still find the right entry. The last test compares against the header
 * files of an installed htslib test set.
 */
#include "readdata/vcf/VCFHeader.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/reference/Contig.h"
#include "readdata/io/IOHandle.h"
#include "support/TestUtil.h"

namespace {

// Ends at INFO, so that each test can choose whether FORMAT and sample names follow.
const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";

// The body must end each of its lines with a newline, because the column line is appended
// directly. Passing empty samples gives a header without FORMAT.
std::string header(const std::string& body, const std::string& samples = "\tFORMAT\tS1") {
  return "##fileformat=VCFv4.1\n" + body + kColumns + samples + "\n";
}

TEST(VCFHeaderTest, ParseCases) {
  struct Case {
    const char* name;
    std::string input;
    // False does not mean that nothing was kept: a header without a fileformat line or without
    // samples returns false, yet its lines are stored and written. That is why the output is
    // compared in both cases.
    bool ok;
    // The version line is written as 4.2 whatever came in, then the definitions grouped by kind,
    // then the other meta lines. An ID moves to the front of its definition, and a missing one is
    // written as "ID=".
    std::string written;  // expected write() output
  } cases[] = {
      {"definitions sorted, meta after definitions",
       header("##source=me\n##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
              "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count\">\n##contig=<ID=chr1,length=10>\n"
              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
              "##FILTER=<ID=q10,Description=\"Quality below 10\">\n"),
       true,
       "##fileformat=VCFv4.2\n##FILTER=<ID=q10,Description=\"Quality below 10\">\n"
       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
       "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count\">\n"
       "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n##contig=<ID=chr1,length=10>\n"
       "##source=me\n" +
           std::string(kColumns) + "\tFORMAT\tS1\n"},
      {"no fileformat line", std::string("##x=1\n") + kColumns + "\tFORMAT\tS1\n", false,
       "##fileformat=VCFv4.2\n##x=1\n" + std::string(kColumns) + "\tFORMAT\tS1\n"},
      {"sites only", header("", ""), false, "##fileformat=VCFv4.2\n" + std::string(kColumns) + "\n"},
      {"ID not first, no ID, commas inside a description",
       header("##INFO=<Number=1,ID=X,Description=\"a, b\">\n##PEDIGREE=<Child=c,Mother=m>\n"), true,
       "##fileformat=VCFv4.2\n##INFO=<ID=X,Number=1,Description=\"a, b\">\n##PEDIGREE=<ID=,Child=c,Mother=m>\n" +
           std::string(kColumns) + "\tFORMAT\tS1\n"},
      {"trailing tabs and CRs stripped, spaces kept; single # lines ignored",
       header("##a=1 \t\r\n# a comment\n##free text\n##b=<x\n"), true,
       "##fileformat=VCFv4.2\n##a=1 \n##free text\n##b=<x\n" + std::string(kColumns) + "\tFORMAT\tS1\n"},
      {"duplicate IDs kept", header("##INFO=<ID=A,Number=1>\n##INFO=<ID=A,Number=2>\n"), true,
       "##fileformat=VCFv4.2\n##INFO=<ID=A,Number=1>\n##INFO=<ID=A,Number=2>\n" + std::string(kColumns) +
           "\tFORMAT\tS1\n"},
      {"carriage return stays in the last sample", header("", "\tFORMAT\tS1\tS2\r"), true,
       "##fileformat=VCFv4.2\n" + std::string(kColumns) + "\tFORMAT\tS1\tS2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VCFHeader h;
    EXPECT_EQ(h.parse(c.input), c.ok);
    EXPECT_EQ(h.toString(), c.written);
  }
}

TEST(VCFHeaderTest, ReadLeavesStreamAtFirstRecordAndKeepsLongLines) {
  testutil::TempDir dir;
  std::string longMeta = "long=" + std::string(10000, 'v');
  std::string manySamples;
  std::vector<std::string> names;
  // Two thousand names make a column line of well over 50,000 characters, so a reader with a fixed
  // line buffer would cut or split it.
  for (int i = 0; i < 2000; ++i) {
    names.push_back("sample_with_a_long_name_" + std::to_string(i));
    manySamples += "\t" + names.back();
  }
  std::string body = "##" + longMeta + "\n##INFO=<ID=L,Description=\"" + std::string(6000, 'd') + "\">\n";
  std::string text = header(body, "\tFORMAT" + manySamples) + "chr1\t1\t.\tA\t.\t.\t.\t.\n";
  std::string path = dir.file("in.vcf");
  testutil::writeFile(path, text);

  auto in = openIOHandle(path.c_str(), "r");
  ASSERT_TRUE(in);
  VCFHeader h;
  ASSERT_TRUE(h.read(in.get()));
  EXPECT_EQ(h.samples(), names);
  ASSERT_EQ(h.metaLines().size(), 1u);
  EXPECT_EQ(h.metaLines()[0], longMeta);
  const char *number, *type, *description;
  ASSERT_TRUE(h.getInfo("L", number, type, description));
  // 6000 letters plus the two quotes, which stay part of the stored description.
  EXPECT_EQ(std::string(description).size(), 6002u);
  // Zero-filled, and read with one byte less than its size, so the text is terminated for the
  // string comparison below.
  char line[64] = {};
  // The whole first record, newline included, is 19 bytes; a smaller count would mean that the
  // header reader had taken some of it.
  EXPECT_EQ(in->read_until(line, sizeof line - 1, '\n'), 19);
  EXPECT_STREQ(line, "chr1\t1\t.\tA\t.\t.\t.\t.\n");

  // An empty line ends the header and stays unread; the firstLine form
  // consumes it instead of seeking.
  testutil::writeFile(path, header("") + "\nchr1\t1\n");
  in = openIOHandle(path.c_str(), "r");
  EXPECT_TRUE(h.read(in.get()));
  // One byte is the newline of the empty line, which proves that it was left in the stream.
  EXPECT_EQ(in->read_until(line, sizeof line - 1, '\n'), 1);
  in = openIOHandle(path.c_str(), "r");
  std::string first;
  EXPECT_TRUE(h.read(in.get(), &first));
  EXPECT_EQ(first, "");
}

TEST(VCFHeaderTest, BuildQueryAndRemove) {
  VCFHeader h;
  h.addMeta("reference", "file:///a/ref.fa");
  h.addMeta("GVCFBlock0-1", "minGQ=0(inclusive),maxGQ=1(exclusive)");
  h.addMeta("ref", "x");
  h.addMeta("long", std::string(400, 'l'));
  h.addInfo("DP", "1", "Integer", "\"Depth\"");
  h.addInfo("AC", "A", "Integer", "\"Count, per allele\"");
  h.addDefinition("INFO", "DP", {"Number", "2", "Type", nullptr});  // replaced in place
  h.addStandardFormat("PL");
  h.addStandardFormat("nope");
  // Attributes come as key and value in turn. The last key has no partner and is dropped, as the
  // attribute comparison further down shows.
  h.addDefinition("FILTER", "LowQual", {"Description", "\"Low quality\"", "Dangling"});

  unsigned cursor = 0;
  // The key must match up to the "=", so "ref" passes over "reference" at index 0 and matches
  // index 2. The cursor is left one past the match, at 3.
  EXPECT_STREQ(h.getMeta("ref", cursor), "x");
  EXPECT_EQ(cursor, 3u);
  cursor = 0;
  EXPECT_STREQ(h.getMeta("reference", cursor), "file:///a/ref.fa");
  cursor = 0;
  // A null key matches any line and returns it whole, key included, instead of the value alone.
  // The cursor then stands at 1, and the search for "long" goes on from there.
  EXPECT_STREQ(h.getMeta(nullptr, cursor), "reference=file:///a/ref.fa");
  EXPECT_EQ(std::string(h.getMeta("long", cursor)).size(), 400u);  // never cut
  EXPECT_EQ(h.getMeta("long", cursor), nullptr);

  const char *number, *type, *description;
  ASSERT_TRUE(h.getInfo("DP", number, type, description));
  EXPECT_STREQ(number, "2");
  EXPECT_EQ(type, nullptr);
  EXPECT_EQ(description, nullptr);
  ASSERT_TRUE(h.getInfo("AC", number, type, description));
  EXPECT_STREQ(description, "\"Count, per allele\"");  // built, not split
  ASSERT_TRUE(h.getFormat("PL", number, type, description));
  EXPECT_STREQ(number, "G");
  EXPECT_STREQ(description, "\"The phred-scaled genotype likelihoods rounded to the closest integer\"");
  EXPECT_FALSE(h.getFormat("GT", number, type, description));
  // A failed lookup also clears the output pointer, which still held "G" from the PL lookup before
  // it.
  EXPECT_EQ(number, nullptr);

  cursor = 0;
  // With a null ID the cursor steps through every definition of the kind, and null marks the end.
  const VCFHeader::Definition* d = h.findDefinition("INFO", nullptr, cursor);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, "DP");  // kept its place
  EXPECT_EQ(h.findDefinition("INFO", nullptr, cursor)->id, "AC");
  EXPECT_EQ(h.findDefinition("INFO", nullptr, cursor), nullptr);
  cursor = 0;
  EXPECT_EQ(h.findDefinition("ALT", nullptr, cursor), nullptr);
  EXPECT_EQ(h.findDefinition("FILTER", "LowQual", cursor)->attributes,
            std::vector<std::string>{"Description=\"Low quality\""});

  // Only the exact key goes, so "reference" stays and four lines become three.
  h.removeMeta("ref");
  EXPECT_EQ(h.metaLines().size(), 3u);
  h.removeInfo("DP");
  EXPECT_EQ(h.definitions().at("INFO").size(), 1u);
  h.removeInfo("AC");
  // Removing the last definition of a kind also removes the kind from the map, so
  // definitions().at() would throw from here on.
  EXPECT_EQ(h.definitions().count("INFO"), 0u);
  // A null ID removes all definitions of the kind; a kind that does not exist is ignored.
  h.removeDefinition("FILTER", nullptr);
  EXPECT_EQ(h.definitions().count("FILTER"), 0u);
  h.removeDefinition("nothing", nullptr);
  // FORMAT is the one kind left.
  EXPECT_EQ(h.definitions().size(), 1u);
}

TEST(VCFHeaderTest, MergeUniquifyAndContigMap) {
  VCFHeader a, b;
  a.parse(header("##contig=<ID=chr1,length=100,assembly=b37>\n##contig=<ID=chr2>\n##INFO=<ID=DP,Number=1>\n##m=1\n",
                 "\tFORMAT\tA\tB"));
  b.parse(header("##contig=<ID=chr1,length=5>\n##INFO=<ID=DP,Number=9>\n##INFO=<ID=AF,Number=A>\n##m=1\n##n=2\n"
                 "##ALT=<ID=NON_REF>\n",
                 "\tFORMAT\tA\tC"));
  std::vector<int32_t> indexes;
  ASSERT_TRUE(a.merge(b, indexes));
  // Entry i is the place of b's sample i in the merged list. The two samples already there push
  // b's A and C to 2 and 3, and the second A is kept as a separate sample.
  EXPECT_EQ(indexes, (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(a.samples(), (std::vector<std::string>{"A", "B", "A", "C"}));
  EXPECT_EQ(a.metaLines(), (std::vector<std::string>{"m=1", "n=2"}));
  unsigned cursor = 0;
  // The receiving header wins: DP keeps Number=1 over the incoming 9, and only AF is added. In the
  // same way chr1 with another length does not stop the merge.
  EXPECT_EQ(a.findDefinition("INFO", "DP", cursor)->attributes, std::vector<std::string>{"Number=1"});
  EXPECT_EQ(a.definitions().at("INFO").size(), 2u);
  EXPECT_TRUE(a.uniquifySamples());
  EXPECT_EQ(a.samples(), (std::vector<std::string>{"A", "B", "A:1", "C"}));
  // The names are unique now, so nothing changes and the result is false.
  EXPECT_FALSE(a.uniquifySamples());

  VCFHeader c;
  c.parse(header("##contig=<ID=chr3,length=7>\n##FILTER=<ID=f>\n"));
  // chr3 is not among the contigs of a, which makes the merge fail. The failure does not undo
  // earlier steps, so a caller must not take the target as unchanged.
  EXPECT_FALSE(a.merge(c, indexes));
  EXPECT_EQ(a.definitions().count("FILTER"), 1u);  // created before the failure

  // Contigs are grouped by assembly, with the empty string for those that name none. A contig
  // without a length gets the largest 32-bit value.
  auto map = a.contigMap();
  ASSERT_EQ(map.size(), 2u);
  ASSERT_EQ(map.at("b37").size(), 1u);
  EXPECT_STREQ(map.at("b37")[0].name, "chr1");
  EXPECT_EQ(map.at("b37")[0].length, 100u);
  ASSERT_EQ(map.at("").size(), 1u);
  EXPECT_STREQ(map.at("")[0].name, "chr2");
  EXPECT_EQ(map.at("")[0].length, 0xFFFFFFFFu);
  EXPECT_TRUE(VCFHeader().contigMap().empty());

  // A new suffix must avoid names that come later too: in A, A, A:1 the second A cannot become A:1
  // and takes A:2, while the existing A:1 keeps its name.
  struct Case {
    std::vector<std::string> in, out;
    bool result;
  } cases[] = {
      {{"A", "A", "A"}, {"A", "A:1", "A:2"}, true},
      {{"A", "A:1", "A"}, {"A", "A:1", "A:2"}, true},
      {{"A", "B", "A"}, {"A", "B", "A:1"}, true},
      {{"A", "A", "A:1"}, {"A", "A:2", "A:1"}, true},
      {{"A", "B"}, {"A", "B"}, false},
      {{}, {}, false},
  };
  for (const Case& k : cases) {
    VCFHeader h;
    for (const auto& s : k.in) h.addSample(s);
    EXPECT_EQ(h.uniquifySamples(), k.result);
    EXPECT_EQ(h.samples(), k.out);
  }
}

// Adding or merging a definition finds an existing ID wherever the list has
// moved it since: sorted on writing, shortened by a removal, replaced by a
// parse, or holding an ID twice (the first is the one replaced).
TEST(VCFHeaderTest, DefinitionsByIdFollowReordersRemovalsAndParses) {
  // Flattens one kind into a string that shows order, IDs and attributes at once. The kind must
  // exist, since at() throws otherwise.
  auto ids = [](const VCFHeader& h, const std::string& kind) {
    std::string out;
    for (const auto& d : h.definitions().at(kind)) {
      out += d.id + "(";
      for (const auto& a : d.attributes) out += a + ";";
      out += ")";
    }
    return out;
  };
  VCFHeader h;
  h.addInfo("Z", "1", "Integer", "\"z\"");
  h.addInfo("A", "1", "Integer", "\"a\"");
  h.addInfo("M", "1", "Integer", "\"m\"");
  // The result is not needed; the call matters because it reorders the stored list from Z, A, M to
  // A, M, Z. A position remembered from before would now point at another ID.
  h.toString();  // sorts INFO by ID
  h.addDefinition("INFO", "Z", {"Number", "7", nullptr});
  h.addDefinition("INFO", "A", {"Number", "8", nullptr});
  EXPECT_EQ(ids(h, "INFO"), "A(Number=8;)M(Number=1;Type=Integer;Description=\"m\";)Z(Number=7;)");
  h.removeInfo("A");
  h.addDefinition("INFO", "Z", {"Number", "9", nullptr});
  // A new ID goes to the end, here after Z, and is not sorted in until the header is written.
  h.addDefinition("INFO", "B", {"Number", "2", nullptr});
  EXPECT_EQ(ids(h, "INFO"), "M(Number=1;Type=Integer;Description=\"m\";)Z(Number=9;)B(Number=2;)");

  for (int i = 0; i < 1000; ++i) h.addDefinition("contig", "c" + std::to_string(i), {"length", "10", nullptr});
  h.addDefinition("contig", "c500", {"length", "11", nullptr});
  EXPECT_EQ(h.definitions().at("contig").size(), 1000u);
  // Replacing c500 neither grows the list nor moves the entry from index 500.
  EXPECT_EQ(h.definitions().at("contig")[500].attributes, std::vector<std::string>{"length=11"});

  ASSERT_TRUE(h.parse(header("##contig=<ID=c1,length=1>\n##contig=<ID=c0,length=2>\n##contig=<ID=c1,length=3>\n")));
  h.addDefinition("contig", "c1", {"length", "4", nullptr});
  // The parse dropped the thousand contigs added before, so c500 is new again and goes to the end.
  h.addDefinition("contig", "c500", {"length", "5", nullptr});
  EXPECT_EQ(ids(h, "contig"), "c1(length=4;)c0(length=2;)c1(length=3;)c500(length=5;)");

  VCFHeader other;
  ASSERT_TRUE(other.parse(header("##contig=<ID=c0>\n##INFO=<ID=X,Number=1>\n##INFO=<ID=X,Number=2>\n"
                                 "##INFO=<ID=M,Number=3>\n")));
  VCFHeader merged;
  ASSERT_TRUE(merged.parse(header("##contig=<ID=c0>\n##INFO=<ID=M,Number=1>\n")));
  std::vector<int32_t> indexes;
  ASSERT_TRUE(merged.merge(other, indexes));
  EXPECT_EQ(ids(merged, "INFO"), "M(Number=1;)X(Number=1;)");
  // A second merge of the same header adds nothing. The first one already took X once, with
  // Number=1, because the second X of the source found that ID present.
  ASSERT_TRUE(merged.merge(other, indexes));
  EXPECT_EQ(ids(merged, "INFO"), "M(Number=1;)X(Number=1;)");
}

// Headers of the library's own test VCFs read and write back equal, once
// INFO and FORMAT lines are put in ID order and the version line is ours.
TEST(VCFHeaderTest, PeerTestFilesRoundTrip) {
  auto files = testutil::runShell("ls /usr/share/htslib-test/test/*.vcf /usr/share/htslib-test/test/*/*.vcf");
  ASSERT_EQ(files.status, 0) << "htslib-test fixtures are missing";
  int checked = 0;
  size_t p = 0;
  while (p < files.out.size()) {
    size_t nl = files.out.find('\n', p);
    std::string path = files.out.substr(p, nl - p);
    p = nl + 1;
    SCOPED_TRACE(path);
    std::string text = testutil::readFile(path);
    VCFHeader h;
    // The result is not checked, since parse returns false for a header without samples and still
    // keeps its lines.
    h.parse(text);
    // Expected: the original header lines, normalised the way we write them.
    std::vector<std::string> defs, rest;
    std::string columns;
    for (size_t q = 0; q < text.size() && text[q] == '#';) {
      size_t e = text.find('\n', q);
      std::string line = text.substr(q, e - q);
      q = e + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\t')) line.pop_back();
      if (line.compare(0, 6, "#CHROM") == 0) {
        columns = line;
      } else if (line.compare(0, 12, "##fileformat") == 0 || line.compare(0, 2, "##") != 0) {
        // The version line is rewritten and lines with a single # are not kept, so neither can be
        // expected in the output.
        continue;
      } else if (line.find("=<") != std::string::npos && line.back() == '>') {
        defs.push_back(line);
      } else {
        rest.push_back(line);
      }
    }
    std::vector<std::string> got, gotDefs, gotRest;
    std::string out = h.toString();
    for (size_t q = 0; q < out.size();) {
      size_t e = out.find('\n', q);
      got.push_back(out.substr(q, e - q));
      q = e + 1;
    }
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front(), "##fileformat=VCFv4.2");
    // The column line is compared only if at least one sample follows FORMAT.
    if (columns.find("\tFORMAT\t") != std::string::npos) {
      EXPECT_EQ(got.back(), columns);
    }
    // Skips the version line in front and the column line at the end, which were checked above.
    for (size_t i = 1; i + 1 < got.size(); ++i)
      (got[i].find("=<") != std::string::npos && got[i].back() == '>' ? gotDefs : gotRest).push_back(got[i]);
    // Definitions may move (INFO/FORMAT sorted, kinds grouped); compare as
    // sets with the ID item first, as we write it.
    auto idFirst = [](std::string line) {
      size_t lt = line.find("=<");
      // Three characters fall away, "=<" and the final ">": in "##A=<x>", lt is 3 and the size 7,
      // so one character is taken from position 5.
      std::string inner = line.substr(lt + 2, line.size() - lt - 3);
      std::vector<std::string> items;
      std::string id = "ID=";
      size_t s = 0;
      for (;;) {
        size_t c = inner.find(',', s);
        std::string item = inner.substr(s, c == std::string::npos ? std::string::npos : c - s);
        if (item.compare(0, 3, "ID=") == 0)
          id = item;
        else
          items.push_back(item);
        if (c == std::string::npos) break;
        s = c + 1;
      }
      std::string outLine = line.substr(0, lt + 2) + id;
      for (const auto& i : items) outLine += "," + i;
      return outLine + ">";
    };
    for (auto& d : defs) d = idFirst(d);
    std::sort(defs.begin(), defs.end());
    std::sort(gotDefs.begin(), gotDefs.end());
    EXPECT_EQ(gotDefs, defs);
    // Not sorted before comparing: plain meta lines must keep their original order.
    EXPECT_EQ(gotRest, rest);
    ++checked;
  }
  // Keeps the test from passing when the listing yields few or no files.
  EXPECT_GE(checked, 10);
}

}  // namespace
