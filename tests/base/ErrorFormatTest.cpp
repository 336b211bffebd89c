#include "base/ErrorFormat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "support/TestUtil.h"

namespace {

std::string listing() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  listErrorFormats(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(ErrorFormat, PrefixesAndFormats) {
  EXPECT_STREQ(formatError("%s: Missing reference", "Haplotyper"), "Error: Haplotyper: Missing reference");
  EXPECT_STREQ(errorText("Invalid read filter string \"%s\"\n"), "Error: Invalid read filter string \"%s\"\n");
}

TEST(ErrorFormat, ThreadLocalBuffersHoldWholeMessages) {
  const char* first = formatError("%s: one", "A");
  std::string other;
  std::thread t([&] { other = formatError("%s: two", "B"); });
  t.join();
  EXPECT_STREQ(first, "Error: A: one");
  EXPECT_EQ(other, "Error: B: two");
  formatError("%s: three", "C");
  EXPECT_STRNE(first, "Error: A: one");  // the same thread's buffer was overwritten

  // A message past the thread's 4 KiB is whole, and so is one that quotes
  // the message before it.
  const std::string huge(10000, 'x');
  const char* whole = formatError("%s: long %s", "T", huge.c_str());
  EXPECT_EQ(std::string(whole), "Error: T: long " + huge);
  EXPECT_EQ(std::string(formatError("%s: quoted", whole)), "Error: Error: T: long " + huge + ": quoted");
  EXPECT_EQ(std::string(formatError("%s: short", "T")), "Error: T: short");
  // Texts made for messages elsewhere are whole too.
  EXPECT_EQ(printfText("%s:%d", huge.c_str(), 7), huge + ":7");
  EXPECT_EQ(printfText("%d", 7), "7");
}

TEST(ErrorFormat, ListingShowsEachRegisteredFormatOnce) {
  // Registered at two call sites, listed once.
  formatError("%s: duplicate site\n", "x");
  formatError("%s: duplicate site\n", "y");
  std::string text = listing();
  const std::string entry = "-1\t%s: duplicate site\n";
  size_t at = text.find(entry);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.find(entry, at + 1), std::string::npos);
  EXPECT_NE(text.find("-1\t%s: Missing reference"), std::string::npos);
}

// Text from an input shows every control byte as an escape, so that none
// acts on the terminal or cuts the message; other bytes stay as they are.
TEST(ErrorFormat, PrintableTextEscapesControlBytes) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"HSMALLXX.1", "HSMALLXX.1"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"red\x1b[31m", "red\\x1b[31m"},
      {std::string("cut\0here", 8), "cut\\x00here"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9 ~", "caf\xc3\xa9 ~"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(printableText(c.text), c.shown);
  }
}

// A name in a printed command is one shell word that gives the name back:
// bash's printf of the word is the text itself.
TEST(ErrorFormat, ShellWordGivesTheNameBack) {
  struct Case {
    std::string text, word;
  } cases[] = {
      {"dir/x-1_a.b+c,d:e=f@g%h.bam", "dir/x-1_a.b+c,d:e=f@g%h.bam"},
      {"my run/x.bam", "'my run/x.bam'"},
      {"it's.bam", "'it'\\''s.bam'"},
      {"$HOME/*.bam;rm `x` \"q\" \\ ~ !", "'$HOME/*.bam;rm `x` \"q\" \\ ~ !'"},
      {"line\nbreak's\\", "$'line\\x0abreak\\'s\\\\'"},
      {"caf\xc3\xa9.bam", "'caf\xc3\xa9.bam'"},
      {"", "''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(shellWord(c.text), c.word);
    testutil::CommandResult r = testutil::run({"bash", "-c", "printf %s " + shellWord(c.text)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.text);
  }
  // shellWords gives every word of a line of such words back, and splits a
  // line of plain words at its blanks.
  std::string line = "driver";
  std::vector<std::string> words = {"driver"};
  for (const Case& c : cases) {
    line += " " + c.word;
    words.push_back(c.text);
  }
  EXPECT_EQ(shellWords(line), words);
  EXPECT_EQ(shellWords(" a  b\"c d\\e "), (std::vector<std::string>{"a", "b\"c", "d\\e"}));
  EXPECT_EQ(shellWords("a 'b c"), (std::vector<std::string>{"a", "'b c"}));
}

// The file a printed fix writes is named after its input, in the folder
// the command runs in: the first of the endings that the name ends with
// (letter case aside) gives way to the new one, where a name remains; a
// name fixed again keeps the first fix's word.
TEST(ErrorFormat, FixFileNameIsTheInputsNameWithANewEnding) {
  const std::initializer_list<std::string_view> vcf = {".vcf.gz", ".vcf", ".gz"};
  struct Case {
    std::string input;
    std::initializer_list<std::string_view> endings;
    std::string name;
  } cases[] = {
      {"/data/run 1/x.bam", {".bam"}, "x.sorted.bam"},
      {"x.BAM", {".bam"}, "x.sorted.bam"},
      {"x.sorted.bam", {".bam"}, "x.sorted.sorted.bam"},
      {"x.cram", {".bam"}, "x.cram.sorted.bam"},
      {".bam", {".bam"}, ".bam.sorted.bam"},
      {"/data/x.vcf.gz", vcf, "x.sorted.bam"},
      {"x.VCF.GZ", vcf, "x.sorted.bam"},
      {"x.vcf", vcf, "x.sorted.bam"},
      {"x.gz", vcf, "x.sorted.bam"},
      {"x.vcf.bgz", vcf, "x.vcf.bgz.sorted.bam"},
      {"dir.vcf/x", vcf, "x.sorted.bam"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(fixFileName(c.input, c.endings, ".sorted.bam"), c.name);
  }
}

// A list in a message: all its items up to most, joined as a sentence
// joins them; past that the first few and how many more.
TEST(ErrorFormat, ListedTextNamesTheFirstItemsAndCountsTheRest) {
  struct Case {
    std::vector<std::string> items;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a and b"},
      {{"a", "b", "c", "d"}, "a, b, c and d"},
      {{"a", "b", "c", "d", "e"}, "a, b, c and 2 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(listedText(c.items, 4), c.text);
  }
}

// A printed command's file takes the first name that neither a file nor
// the index the command makes beside it holds, the number before the
// extension (".vcf.gz" for a compressed VCF).
TEST(ErrorFormat, FirstFreeNameWritesOverNoFile) {
  struct Case {
    std::string name;
    std::vector<std::string> there;  // files in the folder
    std::string free;
  } cases[] = {
      {"x.fixed.bam", {}, "x.fixed.bam"},
      {"x.fixed.bam", {"x.fixed.bam"}, "x.fixed.1.bam"},
      {"x.fixed.bam", {"x.fixed.bam.bai", "x.fixed.1.bam.csi"}, "x.fixed.2.bam"},
      {"x.fixed.bam", {"x.fixed.bam", "x.fixed.1.bam", "x.fixed.2.bam.bai"}, "x.fixed.3.bam"},
      {"my run/x.header.sam", {"my run/x.header.sam"}, "my run/x.header.1.sam"},
      {"sub.d/plain", {"sub.d/plain"}, "sub.d/plain.1"},
      {".hidden", {".hidden"}, ".hidden.1"},
      // A compressed file's extension holds the one before ".gz".
      {"x.sorted.vcf.gz", {"x.sorted.vcf.gz"}, "x.sorted.1.vcf.gz"},
      {"my run/s.txt.vcf.gz", {"my run/s.txt.vcf.gz.csi"}, "my run/s.txt.1.vcf.gz"},
      {"sub.d/x.gz", {"sub.d/x.gz"}, "sub.d/x.1.gz"},
      {".x.gz", {".x.gz"}, ".x.1.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    mkdir(dir.file("my run").c_str(), 0700);
    mkdir(dir.file("sub.d").c_str(), 0700);
    for (const std::string& f : c.there) testutil::writeFile(dir.file(f), "taken\n");
    EXPECT_EQ(firstFreeName(dir.file(c.name), {".bai", ".csi"}), dir.file(c.free));
  }
}

}  // namespace
