/*
 * Tests option tables at two levels. Plain rows are read through a getopt-style loop that returns
 * a letter or an index, while typed rows name a member of a settings object and let parse convert,
 * check and store each value. The helper optionError runs a typed parse and returns the error
 * text, so most tests compare exact messages. Parsing shares getopt's global state (optind,
 * optarg, opterr), so tests reset the table or restore opterr where needed. OptionError reports
 * bad user input; std::logic_error reports a table used wrongly.
 */
#include "base/OptionTable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

std::string usageText(const OptionTable& table, const char* header) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  // Without a header the overload that takes only the stream is used, since a null pointer must
  // not reach "%s".
  if (header)
    table.usage(f, "%s", header);
  else
    table.usage(f);
  // The stream must be closed before buf and len are read; the buffer is then freed here.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

using testutil::Argv;

// The number is the argument mode: 0 none, 1 required, 2 optional. A row without a letter is
// reported by index, one without help text is left out of the usage output, and the row with a
// null name ends the table.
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
    // 0 means a long option without a letter; only then does index tell which row matched.
    if (c == 0)
      seen.push_back(std::string("long:") + table.name(index));
    else if (c == 'd' || c == 'x')
      seen.push_back(std::string(1, char(c)) + "=" + optarg);
    else
      seen.push_back(std::string(1, char(c)));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"d=db.vcf", "long:merge", "h", "x=val"}));
  // Options after "out.vcf" were still read, so the positional word has been moved to the end and
  // optind points at it.
  ASSERT_EQ(optind, args.argc() - 1);
  EXPECT_STREQ(args.argv()[optind], "out.vcf");
}

TEST(OptionTable, RestartsAfterAddAndReportsUnknown) {
  OptionTable table(kRows);
  Argv first({"A", "--bogus"});
  int index;
  // Silences getopt's own message on stderr; it is a global and is set back at the end.
  opterr = 0;
  EXPECT_EQ(table.parse(first.argc(), first.argv(), &index), '?');
  // getopt remembers its place between calls, so a second command line needs a fresh start.
  table.reset();
  Argv second({"B", "-h"});
  EXPECT_EQ(table.parse(second.argc(), second.argv(), &index), 'h');
  EXPECT_EQ(table.parse(second.argc(), second.argv(), &index), -1);
  opterr = 1;
}

TEST(OptionTable, UsageColumnsAndLineBreaks) {
  // Help text starts in column 24. A name that leaves no room for a space before it pushes the
  // help to the next line, and a line break inside the help is indented to the same column.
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

// A made-up algorithm's settings, filled by a typed table.
struct Settings {
  // Initial values must agree with the byDefault texts in kOptions: parse throws std::logic_error
  // when a row's default differs from the value the object holds.
  int32_t quality = 5;
  uint8_t mapq = 20;
  int64_t bytes = 0;
  double fraction = 0.5;
  float lod = 6.3f;
  double error = 0.01;
  bool verbose = false;
  bool clip = true;
  int mode = 0;
  int merge = 0;
  std::string dbsnp;
  std::vector<std::string> pons;
  std::vector<int> kmers{10, 25};
  std::set<std::string> levels;
  std::vector<std::string> seen;

  // Handles a null value as well, because a std::string cannot be built from a null pointer.
  void mask(const char* value) { seen.push_back(value ? value : "(none)"); }
  static const OptionDef kOptions[];
};

const OptionChoice kModes[] = {{"variant", 0}, {"confident", 1}, {"all", 2}, {nullptr, 0}};

using Row = OptionRows<Settings>;
// Each row takes its value type from the member it names, and that type limits the value even
// without a range: mapq is a uint8_t and refuses 256, lod is a float and refuses 1e39. Modifiers
// such as range, above and byDefault refine the row they are chained to, and endOfOptions closes
// the table.
const OptionDef Settings::kOptions[] = {
    Row::number<&Settings::quality>("min_base_qual", "Minimum base quality").range(1, 255).byDefault("5"),
    Row::number<&Settings::mapq>("min_map_qual").byDefault("20"),
    Row::number<&Settings::bytes>("bytes"),
    Row::number<&Settings::fraction>("fraction").range(0.0, 1.0).byDefault("0.5"),
    Row::number<&Settings::lod>("lod").byDefault("6.3"),
    Row::number<&Settings::error>("max_error").above(0.0).byDefault("0.01"),
    Row::flag<&Settings::verbose>("verbose"),
    Row::boolean<&Settings::clip>("clip").byDefault("true"),
    Row::choice<&Settings::mode>("emit_mode", kModes).ignoreCase().byDefault("variant"),
    Row::flag<&Settings::merge>("merge_txt").value(2),
    Row::text<&Settings::dbsnp>("dbsnp", "dbSNP file").letter('d').files(),
    Row::text<&Settings::pons>("pon").files(),
    Row::list<&Settings::kmers>("kmer_size", ",").range(1, 64).byDefault("10,25"),
    Row::list<&Settings::levels>("accum_level", ","),
    Row::call<&Settings::mask>("read_flag_mask", 1),
    Row::ignored("legacy", 1),
    endOfOptions(),
};

// The message of parsing words by rows for owner ("" when accepted).
std::string optionError(const std::vector<std::string>& words, Settings* s = nullptr,
                        const OptionDef* rows = Settings::kOptions, const char* owner = "Algo") {
  // Receives the values when the caller passes no object and wants only the message.
  Settings local;
  // The owner takes the place of argv[0], which option parsing skips.
  std::vector<std::string> all{owner};
  all.insert(all.end(), words.begin(), words.end());
  Argv args(all);
  OptionTable table(rows);
  opterr = 0;
  // Only OptionError becomes text. A std::logic_error passes through and fails the test, so a
  // faulty table cannot be mistaken for bad input.
  try {
    table.parse(owner, args.argc(), args.argv(), s ? s : &local);
  } catch (const OptionError& e) {
    opterr = 1;
    return e.what();
  }
  opterr = 1;
  return "";
}

TEST(OptionTable, TypedRowsStoreValuesAndKeepTheLast) {
  Settings s;
  // Covers each kind of row in one command line, with positional words between the options.
  // Repeating a single-valued option keeps the last value, so quality goes from 7 to 9, while
  // repeating --pon appends.
  Argv args({"Algo", "--min_base_qual", "7", "-d", "a.vcf", "out.vcf", "--fraction", "1e-1", "--lod", "-2.5",
             "--verbose", "--clip", "false", "--emit_mode", "ALL", "--merge_txt", "--pon", "p1", "--pon", "p2",
             "--kmer_size", "12,31", "--accum_level", "SAMPLE,,LIBRARY", "--read_flag_mask", "drop=DUP",
             "--legacy", "x", "--min_base_qual", "+9", "--bytes", "-9223372036854775808", "extra"});
  OptionTable table(Settings::kOptions);
  std::vector<std::string> positional = table.parse("Algo", args.argc(), args.argv(), &s);
  EXPECT_EQ(positional, (std::vector<std::string>{"out.vcf", "extra"}));
  EXPECT_EQ(s.quality, 9);
  EXPECT_EQ(s.dbsnp, "a.vcf");
  EXPECT_EQ(s.fraction, 0.1);
  // "-2.5" is taken as the value of --lod, although it starts with a dash.
  EXPECT_EQ(s.lod, -2.5f);
  EXPECT_TRUE(s.verbose);
  EXPECT_FALSE(s.clip);
  EXPECT_EQ(s.mode, 2);
  // The flag row stores the 2 given by value(2), not just 1.
  EXPECT_EQ(s.merge, 2);
  EXPECT_EQ(s.pons, (std::vector<std::string>{"p1", "p2"}));
  // A given list replaces the initial 10, 25 and is not added to it.
  EXPECT_EQ(s.kmers, (std::vector<int>{12, 31}));
  // The empty piece in "SAMPLE,,LIBRARY" is skipped; a list of numbers refuses one instead.
  EXPECT_EQ(s.levels, (std::set<std::string>{"LIBRARY", "SAMPLE"}));
  EXPECT_EQ(s.seen, (std::vector<std::string>{"drop=DUP"}));
  EXPECT_EQ(s.bytes, INT64_MIN);
}

// Values compared as the rows read them.
TEST(OptionTable, SameValueReadsBothValuesAsTheRowDoes) {
  // Two texts are the same if the row would store the same value: "6.3" and "6.3000001" round to
  // one float, whereas "0.1" and "0.1000001" differ as doubles. An ignored row stores nothing, so
  // its values always match. A value the row refuses is compared as text, so "300" matches only
  // "300" and not "0300".
  struct Case {
    const char *option, *a, *b;
    bool same;
  } cases[] = {
      {"min_base_qual", "7", "+7", true},          {"min_base_qual", "7", "07", true},
      {"min_base_qual", "7", "8", false},          {"min_base_qual", "7", "7x", false},
      {"lod", "6.3", "6.30", true},                {"lod", "6.3", "6.3000001", true},  // one float
      {"fraction", "0.1", "1e-1", true},           {"fraction", "0.1", "0.1000001", false},
      {"clip", "true", "true", true},              {"clip", "true", "false", false},
      {"emit_mode", "ALL", "all", true},           {"emit_mode", "all", "variant", false},
      {"kmer_size", "10,25", "10,025", true},      {"kmer_size", "10,25", "25,10", false},
      {"accum_level", "A,,B", "A,B", true},        {"dbsnp", "a.vcf", "./a.vcf", false},
      {"read_flag_mask", "drop=DUP", "drop=DUP", true}, {"read_flag_mask", "drop=DUP", "drop=dup", false},
      {"legacy", "x", "y", true},                  {"min_base_qual", "300", "300", true},
      {"min_base_qual", "300", "0300", false},
  };
  OptionTable table(Settings::kOptions);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.a + " " + c.b);
    ASSERT_NE(table.find(c.option), nullptr);
    EXPECT_EQ(c.same, table.sameValue(*table.find(c.option), c.a, c.b));
    // The answer must not depend on which value comes first.
    EXPECT_EQ(c.same, table.sameValue(*table.find(c.option), c.b, c.a));
  }
}

TEST(OptionTable, BadValuesNameOptionValueAndRange) {
  // Two kinds of refusal are told apart. Text that is not plain decimal, such as "0x10", " 7",
  // "1e" or "nan", is invalid; a well-formed number outside the limits is out of range, even one
  // too large for the type, like 99999999999999999999. The message repeats the text as typed, for
  // a list the whole list. An unknown option and a missing argument share one message.
  struct Case {
    std::vector<std::string> words;
    const char* message;  // empty: accepted
  } cases[] = {
      {{"--min_base_qual", "abc"}, "Error: Algo: Invalid min_base_qual value abc"},
      {{"--min_base_qual", "2x"}, "Error: Algo: Invalid min_base_qual value 2x"},
      {{"--min_base_qual", ""}, "Error: Algo: Invalid min_base_qual value "},
      {{"--min_base_qual", " 7"}, "Error: Algo: Invalid min_base_qual value  7"},
      {{"--min_base_qual", "0x10"}, "Error: Algo: Invalid min_base_qual value 0x10"},
      {{"--min_base_qual", "1.5"}, "Error: Algo: Invalid min_base_qual value 1.5"},
      {{"--min_base_qual", "0"}, "Error: Algo: min_base_qual val 0 is out of range [1, 255]"},
      {{"--min_base_qual", "256"}, "Error: Algo: min_base_qual val 256 is out of range [1, 255]"},
      {{"--min_base_qual", "99999999999999999999"}, "Error: Algo: min_base_qual val 99999999999999999999 is out of range [1, 255]"},
      {{"--min_map_qual", "-1"}, "Error: Algo: min_map_qual val -1 is out of range [0, 255]"},
      {{"--min_map_qual", "256"}, "Error: Algo: min_map_qual val 256 is out of range [0, 255]"},
      {{"--bytes", "9223372036854775808"}, "Error: Algo: bytes val 9223372036854775808 is out of range"},
      {{"--fraction", "1.5"}, "Error: Algo: fraction val 1.5 is out of range [0.000000, 1.000000]"},
      {{"--fraction", "nan"}, "Error: Algo: Invalid fraction value nan"},
      {{"--fraction", "inf"}, "Error: Algo: Invalid fraction value inf"},
      {{"--fraction", "0x1p-2"}, "Error: Algo: Invalid fraction value 0x1p-2"},
      {{"--fraction", "1e"}, "Error: Algo: Invalid fraction value 1e"},
      {{"--fraction", "."}, "Error: Algo: Invalid fraction value ."},
      {{"--fraction", "5e-1"}, ""},
      {{"--lod", "1e39"}, "Error: Algo: lod val 1e39 is out of range"},
      {{"--max_error", "0"}, "Error: Algo: max_error val 0 is not a double > 0.000000"},
      {{"--max_error", "1e999"}, "Error: Algo: max_error val 1e999 is not a double > 0.000000"},
      {{"--clip", "TRUE"}, "Error: Algo: Invalid clip value TRUE"},
      {{"--emit_mode", "gvcf"}, "Error: Algo: Invalid emit_mode value gvcf"},
      {{"--kmer_size", "10,,25"}, "Error: Algo: Invalid kmer_size value 10,,25"},
      {{"--kmer_size", "10,"}, "Error: Algo: Invalid kmer_size value 10,"},
      {{"--kmer_size", "0,25"}, "Error: Algo: kmer_size val 0,25 is out of range [1, 64]"},
      {{"--kmer_size", ""}, "Error: Algo: Invalid kmer_size value "},
      {{"--bogus", "1"}, "Algo: unknown option"},
      {{"--min_base_qual"}, "Algo: unknown option"},
      {{"-z"}, "Algo: unknown option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    // A fresh object for each case, so the checks below compare with the initial values.
    Settings s;
    const std::string message = optionError(c.words, &s);
    EXPECT_EQ(message, c.message);
    // Nothing is stored for a refused value.
    if (*c.message) {
      EXPECT_EQ(s.quality, 5);
      // A refused list leaves the old one whole: "0,25" must not store part of itself or clear the
      // member first.
      EXPECT_EQ(s.kmers, (std::vector<int>{10, 25}));
    }
  }
}

// The table's own wording: a text for unknown options, sentences, and a
// row's text in place of the standard one.
const OptionDef kWorded[] = {
    OptionRows<Settings>::number<&Settings::quality>("min_base_qual").range(1, 255),
    OptionRows<Settings>::number<&Settings::fraction>("fraction").range(0.0, 1.0),
    OptionRows<Settings>::choice<&Settings::mode>("fun", kModes).invalidText("{owner}: unknown function {value}"),
    OptionRows<Settings>::number<&Settings::mapq>("coverage_cap").atLeast(1).message(
        "{owner}: coverage_cap should be a positive number, not {value}"),
    OptionRows<Settings>::number<&Settings::error>("pThresh").range(0.0, 1.0).message(
        "{owner}: pThresh should be between 0 and 1."),
    endOfOptions("{owner}: invalid option ?", kOptionSentences),
};

TEST(OptionTable, TableAndRowWording) {
  // kOptionSentences ends the standard messages with a full stop. invalidText replaces only the
  // text for unreadable values, while message replaces the range text as well, so "0" and "abc"
  // read alike for coverage_cap. When a row's own text lacks {value}, the option and its value are
  // put in before the final full stop.
  struct Case {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{"--min_base_qual", "x"}, "Error: CNV: Invalid min_base_qual value x."},
      {{"--fraction", "2"}, "Error: CNV: fraction value 2 is out of range [0.000000, 1.000000]."},
      {{"--fun", "markdup"}, "CNV: unknown function markdup"},
      {{"--coverage_cap", "0"}, "CNV: coverage_cap should be a positive number, not 0"},
      {{"--coverage_cap", "abc"}, "CNV: coverage_cap should be a positive number, not abc"},
      // A text that does not name the value gets it added.
      {{"--pThresh", "1.5"}, "CNV: pThresh should be between 0 and 1 (--pThresh 1.5)."},
      {{"--nope"}, "CNV: invalid option ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(optionError(c.words, nullptr, kWorded, "CNV"), c.message);
  }
}

// A table that reads numbers as the C library does and ends its standard
// messages with a line break.
const OptionDef kLoose[] = {
    OptionRows<Settings>::number<&Settings::quality>("min_base_qual").range(0, 255),
    OptionRows<Settings>::number<&Settings::fraction>("fraction").range(0.0, 1.0),
    OptionRows<Settings>::number<&Settings::lod>("lod").atLeast(0.0),
    endOfOptions("{owner}: unknown option ", kOptionLooseNumbers | kOptionLineEnd),
};

TEST(OptionTable, LooseNumbersAndLineEnds) {
  // Loose reading follows C prefixes and stops at the first character that does not fit: "010" is
  // 8, "20x" is 20 and "1.5" is 1 for an integer. Text without any number is still invalid and
  // ranges still apply. Here "nan" is read as a number and refused by the range, where the strict
  // table calls it invalid. The line end is added to standard messages only, so the table's own
  // text for unknown options stays as written.
  struct Case {
    std::vector<std::string> words;
    const char* message;  // empty: accepted
    int quality;
    double fraction;
  } cases[] = {
      {{"--min_base_qual", "0x1"}, "", 1, 0.5},
      {{"--min_base_qual", "010"}, "", 8, 0.5},
      {{"--min_base_qual", "20x"}, "", 20, 0.5},
      {{"--min_base_qual", "1.5"}, "", 1, 0.5},
      {{"--fraction", "0.25abc"}, "", 5, 0.25},
      {{"--min_base_qual", "abc"}, "Error: Algo: Invalid min_base_qual value abc\n", 5, 0.5},
      {{"--min_base_qual", "300"}, "Error: Algo: min_base_qual val 300 is out of range [0, 255]\n", 5, 0.5},
      {{"--min_base_qual", "99999999999999999999"},
       "Error: Algo: min_base_qual val 99999999999999999999 is out of range [0, 255]\n", 5, 0.5},
      {{"--fraction", "1.5"}, "Error: Algo: fraction val 1.5 is out of range [0.000000, 1.000000]\n", 5, 0.5},
      {{"--fraction", "nan"}, "Error: Algo: fraction val nan is out of range [0.000000, 1.000000]\n", 5, 0.5},
      {{"--lod", "-1"}, "Error: Algo: lod val -1 is not a double >= 0.000000\n", 5, 0.5},
      {{"--bogus"}, "Algo: unknown option ", 5, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    Settings s;
    EXPECT_EQ(optionError(c.words, &s, kLoose), c.message);
    // Refused values leave the initial 5 and 0.5 in place.
    EXPECT_EQ(s.quality, c.quality);
    EXPECT_EQ(s.fraction, c.fraction);
  }
}

// A table whose long names are spelled in full: what getopt would take for
// an abbreviation is an unknown option, whichever way the value comes.
const OptionDef kFullNames[] = {
    OptionRows<Settings>::number<&Settings::quality>("min_base_qual"),
    OptionRows<Settings>::flag<&Settings::verbose>("verbose"),
    endOfOptions("{owner}: unknown option", kOptionFullNames),
};

TEST(OptionTable, FullNamesRefuseAbbreviations) {
  // getopt_long accepts any unambiguous prefix of a long name, so "--min_base" would otherwise
  // stand for min_base_qual. The last row has an abbreviation after a valid option, so every word
  // has to be checked and not just the first.
  struct Case {
    std::vector<std::string> words;
    bool accepted;
  } cases[] = {
      {{"--min_base_qual", "7"}, true},  {{"--min_base_qual=7"}, true},  {{"--verbose"}, true},
      {{"--min_base", "7"}, false},      {{"--min_base=7"}, false},      {{"--verb"}, false},
      {{"--verbose", "--min_b", "7"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Settings s;
    EXPECT_EQ(optionError(c.words, &s, kFullNames), c.accepted ? "" : "Algo: unknown option");
    // The accepted "--verbose" row gives no quality, so there is nothing to compare for it.
    if (c.accepted && c.words[0] != "--verbose") {
      EXPECT_EQ(s.quality, 7);
    }
  }
}

// A table made of an algorithm's own rows and a block shared by several
// algorithms fills one object per block; a program variable may be the
// destination too.
int gDebugLevel = 0;
// A second settings class with rows of its own. Its number row names a vector, so each --tranche
// is checked against the range and appended.
struct Output {
  std::string format;
  std::vector<double> tranches;
  static const OptionDef kOptions[];
};
const OptionDef Output::kOptions[] = {
    OptionRows<Output>::text<&Output::format>("output_format"),
    OptionRows<Output>::number<&Output::tranches>("tranche").range(0.0, 100.0),
    endOfOptions(),
};
// The debug row names a global variable, so it needs no object at parse time; the other row still
// needs a Settings.
const OptionDef kOwn[] = {
    OptionRows<Settings>::number<&Settings::quality>("min_base_qual"),
    OptionRows<Settings>::number<&gDebugLevel>("debug").byDefault("0"),
    endOfOptions(),
};

TEST(OptionTable, RowsOfSeveralObjects) {
  OptionTable table(Output::kOptions);
  table.add(kOwn);
  Settings s;
  Output o;
  Argv args({"Algo", "--tranche", "99.9", "--min_base_qual", "30", "--output_format", "CRAM", "--tranche", "90",
             "--debug", "2", "out"});
  // Objects are matched to rows by their class, not by position: the Output rows came first in the
  // table, yet s is passed before o.
  EXPECT_EQ(table.parse("Algo", args.argc(), args.argv(), &s, &o), std::vector<std::string>{"out"});
  EXPECT_EQ(s.quality, 30);
  EXPECT_EQ(o.format, "CRAM");
  EXPECT_EQ(o.tranches, (std::vector<double>{99.9, 90}));
  EXPECT_EQ(gDebugLevel, 2);
  // The debug row declares a default of 0, and parse treats a different value in effect as a fault
  // of the table, so the global must be back at 0 before the next parse.
  gDebugLevel = 0;
  Argv bad({"Algo", "--tranche", "101"});
  // 101 is above the tranche limit of 100. With both objects present this is the user's error; the
  // same words without the Output object are a fault in the calling code.
  EXPECT_THROW(table.parse("Algo", bad.argc(), bad.argv(), &s, &o), OptionError);
  // Without the object of a block, the table is used wrongly.
  EXPECT_THROW(table.parse("Algo", bad.argc(), bad.argv(), &s), std::logic_error);
}

TEST(OptionTable, CheckStoresNothingAndDefaultsMustHold) {
  Settings s;
  Argv good({"Algo", "--min_base_qual", "9", "--read_flag_mask", "x", "out"});
  OptionTable table(Settings::kOptions);
  // check takes no object: it reads and validates the words but has nowhere to store them.
  table.check("Algo", good.argc(), good.argv());
  Argv bad({"Algo", "--min_base_qual", "300"});
  EXPECT_THROW(table.check("Algo", bad.argc(), bad.argv()), OptionError);
  // After a check, parse starts over and reads the whole segment.
  EXPECT_EQ(table.parse("Algo", good.argc(), good.argv(), &s), std::vector<std::string>{"out"});
  EXPECT_EQ(s.quality, 9);
  // One entry means that the call row ran once, during parse.
  EXPECT_EQ(s.seen.size(), 1u);

  // A row whose default is not the value in effect is the table's fault.
  Settings changed;
  // The row for fraction declares "0.5", so an object holding 0.25 contradicts it.
  changed.fraction = 0.25;
  // No option is given, which shows that defaults are compared on every parse and not only for
  // options that appear.
  Argv none({"Algo"});
  try {
    table.parse("Algo", none.argc(), none.argv(), &changed);
    ADD_FAILURE() << "accepted";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("default 0.5 of option fraction"), std::string::npos) << e.what();
  }
  // So is a table given an object of another class.
  struct Other {} other;
  // No row belongs to Other, and the Settings object that the rows need is absent.
  EXPECT_THROW(table.parse("Algo", none.argc(), none.argv(), &other), std::logic_error);
}

TEST(OptionTable, EmptyTablePrintsNothing) {
  OptionTable table;
  // Without rows even the header is left out.
  EXPECT_EQ(usageText(table, "header\n"), "");
}

// A count in a message reads as the whole number it is, where %g would
// write 536878650 as 5.3687865e+08.
TEST(OptionTable, CountsAreWholeNumbers) {
  // A whole number is written with all its digits. 1e20 is whole but too large for a 64-bit
  // integer, and 2.5 is not whole; the first must match formatOptionNumber and the second keeps
  // its fraction.
  EXPECT_EQ(formatCount(536878650.0), "536878650");
  EXPECT_EQ(formatCount(1e6), "1000000");
  EXPECT_EQ(formatCount(0.0), "0");
  EXPECT_EQ(formatCount(1e20), formatOptionNumber(1e20));
  EXPECT_EQ(formatCount(2.5), "2.5");
}

}  // namespace
