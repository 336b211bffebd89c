// The general definition tables: every row's header line against a golden
// file written apart from the tables, and a header of all of them read by
// bcftools.

#include "algo/annotator/AnnotationTables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestUtil.h"

namespace {

// An annotator of any table, asked for every ID of it.
class EveryField final : public Annotator {
 public:
  explicit EveryField(const AnnotationFieldDef* table) : Annotator(table, false) {
    for (const AnnotationFieldDef* row = table; row->id; ++row)
      row->kind == kInfoField ? addInfoId(row->id) : addFormatId(row->id);
  }
  void annotate(VCFRecord&, const AnnotationContext&) const override {}
};

std::vector<std::string> definitionLines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    std::string l = text.substr(from, nl - from);
    if (l.compare(0, 7, "##INFO=") == 0 || l.compare(0, 9, "##FORMAT=") == 0) out.push_back(l);
    from = nl + 1;
  }
  return out;
}

TEST(AnnotationTablesTest, HeaderLinesOfEveryGeneralRow) {
  VCFHeader header;
  int rows = 0;
  for (const AnnotationFieldDef* const* t = kGeneralAnnotationTables; *t; ++t) {
    EveryField annotator(*t);
    annotator.addHeaderLines(header);
    for (const AnnotationFieldDef* row = *t; row->id; ++row) ++rows;
  }
  EXPECT_EQ(rows, 51);
  std::vector<std::string> got = definitionLines(header.toString());
  std::vector<std::string> golden = definitionLines(
      testutil::readFile(std::string(DRIVER_SOURCE_DIR) + "/tests/algo/annotator/general_annotation_headers.golden"));
  // The header sorts by kind and ID; the golden file is in table order.
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            std::multiset<std::string>(golden.begin(), golden.end()));
  EXPECT_EQ(got.size(), 51u);

  testutil::TempDir dir;
  header.addSample("S1");
  std::string path = dir.file("h.vcf");
  testutil::writeFile(path, header.toString());
  testutil::CommandResult r = testutil::run({"bcftools", "view", "-h", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("##INFO=<ID=STR,Number=0,Type=Flag,Description=\"Variant is a short tandem repeat\">"),
            std::string::npos)
      << r.out;
}

}  // namespace
