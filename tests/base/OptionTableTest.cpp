#include "base/OptionTable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

std::string usageText(const OptionTable& table, const char* header) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (header)
    table.usage(f, "%s", header);
  else
    table.usage(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

using testutil::Argv;

const OptionDef kRows[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"merge", 0, 0, nullptr},
    {"help", 0, 'h', "Two\nlines"},
    {"opt", 2, 'x', "Optional value"},
    {nullptr, 0, 0, nullptr},
};

TEST(OptionTable, ParsesShortLongAndHiddenRows) {
  OptionTable table(kRows);
  Argv args({"Algo", "-d", "db.vcf", "--merge", "out.vcf", "-h", "-xval"});
  std::vector<std::string> seen;
  int index = -1, c;
  while ((c = table.parse(args.argc(), args.argv(), &index)) != -1) {
    if (c == 0)
      seen.push_back(std::string("long:") + table.name(index));
    else if (c == 'd' || c == 'x')
      seen.push_back(std::string(1, char(c)) + "=" + optarg);
    else
      seen.push_back(std::string(1, char(c)));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"d=db.vcf", "long:merge", "h", "x=val"}));
  ASSERT_EQ(optind, args.argc() - 1);
  EXPECT_STREQ(args.argv()[optind], "out.vcf");
}

TEST(OptionTable, RestartsAfterAddAndReportsUnknown) {
  OptionTable table(kRows);
  Argv first({"A", "--bogus"});
  int index;
  opterr = 0;
  EXPECT_EQ(table.parse(first.argc(), first.argv(), &index), '?');
  table.reset();
  Argv second({"B", "-h"});
  EXPECT_EQ(table.parse(second.argc(), second.argv(), &index), 'h');
  EXPECT_EQ(table.parse(second.argc(), second.argv(), &index), -1);
  opterr = 1;
}

TEST(OptionTable, UsageColumnsAndLineBreaks) {
  static const OptionDef rows[] = {
      {"reference", 1, 'r', "Reference file (FASTA)"},
      {"hidden", 0, 0, nullptr},
      {"help", 0, 'h', "A\nB"},
      {"abcdefghijklmnop", 0, 0, "exactly 24"},  // "      --" + 16 = 24 chars
      {"abcdefghijklmno", 0, 0, "exactly 23"},   // 23 chars: one space
      {nullptr, 0, 0, nullptr},
  };
  OptionTable table(rows);
  std::string expected =
      "Options:\n"
      "  -r, --reference       Reference file (FASTA)\n"
      "  -h, --help            A\n"
      "                        B\n"
      "      --abcdefghijklmnop\n"
      "                        exactly 24\n"
      "      --abcdefghijklmno exactly 23\n";
  EXPECT_EQ(usageText(table, "Options:\n"), expected);
}

TEST(OptionTable, EmptyTablePrintsNothing) {
  OptionTable table;
  EXPECT_EQ(usageText(table, "header\n"), "");
}

}  // namespace
