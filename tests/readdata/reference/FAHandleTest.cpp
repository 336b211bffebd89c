/*
 * Checks random access to FASTA contigs through a .fai index. Opening a handle finds and parses
 * the index and checks the start of the FASTA file; contigs are then read by name in 0-based,
 * half-open windows. Correct reads are compared with samtools, which must be installed, or with
 * bases generated in the test. The rest feeds in compressed input, malformed index lines, indexes
 * that do not fit their file and damaged bases, and pins down the error text. Errors on opening
 * surface in the constructor, while misfits and damage inside a contig surface when it is read.
 */
#include "readdata/reference/FAHandle.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/InputError.h"
#include "support/TestUtil.h"

namespace {

using testutil::TempDir;
using testutil::readFile;
using testutil::runShell;
using testutil::writeFile;

struct FastaContig {
  std::string name;
  std::string bases;
};

// Writes contigs wrapped at lineBases (0: one line per contig).
std::string fastaText(const std::vector<FastaContig>& contigs, size_t lineBases, bool crlf) {
  const std::string eol = crlf ? "\r\n" : "\n";
  std::string text;
  for (const FastaContig& c : contigs) {
    text += ">" + c.name + " some description" + eol;
    // Width 0 would never advance the loop, so it becomes the whole contig. For an empty contig it
    // stays 0, but then the loop does not run.
    const size_t width = lineBases == 0 ? c.bases.size() : lineBases;
    // The last line may be short: 150 bases at 60 per line give 60, 60 and 30.
    for (size_t i = 0; i < c.bases.size(); i += width) text += c.bases.substr(i, width) + eol;
  }
  return text;
}

std::vector<FastaContig> randomContigs(std::mt19937* rng) {
  static const char kLetters[] = "ACGTNacgtnRYKM";
  std::vector<FastaContig> contigs;
  // The lengths sit around the line width of 60 used by the callers: a single base, one less than
  // a line, exactly one line, one more, and contigs of many lines.
  const size_t lengths[] = {1, 59, 60, 61, 1000, 5003};
  int k = 0;
  for (size_t length : lengths) {
    FastaContig c{"ctg" + std::to_string(k++), std::string(length, 'A')};
    // sizeof counts the terminator of the literal, so one is taken off to keep NUL out of the
    // bases.
    for (char& b : c.bases) b = kLetters[(*rng)() % (sizeof(kLetters) - 1)];
    contigs.push_back(c);
  }
  return contigs;
}

void samtoolsIndex(const std::string& fasta) {
  auto r = runShell("samtools faidx '" + fasta + "' 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
}

// Sequences of 1-based inclusive regions as samtools prints them, joined.
std::vector<std::string> samtoolsFetch(const TempDir& dir, const std::string& fasta,
                                       const std::vector<std::string>& regions) {
  std::string list;
  for (const auto& r : regions) list += r + "\n";
  // The regions go through a file, which keeps a thousand of them off the command line.
  writeFile(dir.file("regions.txt"), list);
  auto r = runShell("samtools faidx -r '" + dir.file("regions.txt") + "' '" + fasta + "' 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t eol = r.out.find('\n', pos);
    if (eol == std::string::npos) eol = r.out.size();
    std::string line = r.out.substr(pos, eol - pos);
    pos = eol + 1;
    // A header starts a new entry and the lines after it are joined onto that entry. A region
    // without bases still gets its empty entry, so results stay in step with the regions asked
    // for.
    if (!line.empty() && line[0] == '>') {
      out.emplace_back();
    } else if (!out.empty()) {
      out.back() += line;
    }
  }
  return out;
}

std::string asReference(std::string s) {
  // This states what getSequence is expected to return: letters upper-cased and other signs as N,
  // so "ac-*" becomes "ACNN".
  for (char& c : s) c = isalpha(static_cast<unsigned char>(c)) ? static_cast<char>(toupper(c)) : 'N';
  return s;
}

// 1000 random windows (some running past the contig end) against samtools.
void compareRandomWindows(const TempDir& dir, const std::string& fasta, uint32_t seed) {
  FAHandle ref(fasta.c_str());
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> positions;
  ref.getContigs(&contigs, &positions);
  // These pointers refer into contigs, which must not grow from here on.
  std::vector<const Contig*> usable;
  for (const Contig& c : contigs) {
    std::string name = c.name;
    // A colon in a name would be ambiguous in a samtools region, and a contig of length 0 offers
    // no start position (the modulo below would divide by zero).
    if (!name.empty() && name.find(':') == std::string::npos && c.length > 0) usable.push_back(&c);
  }
  ASSERT_FALSE(usable.empty());
  std::mt19937 rng(seed);
  struct Window {
    const Contig* contig;
    uint32_t begin, end;
  };
  std::vector<Window> windows;
  std::vector<std::string> regions;
  for (int i = 0; i < 1000; ++i) {
    const Contig* c = usable[rng() % usable.size()];
    uint32_t begin = rng() % c->length;
    // Windows are 1 to 300 bases long. The start lies inside the contig, but the end may lie
    // beyond it, where both sides are expected to cut the result short.
    uint32_t end = begin + 1 + rng() % 300;
    windows.push_back({c, begin, end});
    // samtools counts from 1 and includes the end, so the half-open window 0 to 10 becomes 1-10:
    // only the start is shifted.
    regions.push_back(std::string(c->name) + ":" + std::to_string(begin + 1) + "-" + std::to_string(end));
  }
  std::vector<std::string> expected = samtoolsFetch(dir, fasta, regions);
  // Results are matched to windows by index, so a missing entry has to stop the test before the
  // comparison.
  ASSERT_EQ(expected.size(), windows.size());
  std::string got;
  for (size_t i = 0; i < windows.size(); ++i) {
    const Window& w = windows[i];
    got.assign(w.end - w.begin, '\0');
    int32_t n = ref.getSequence(w.contig->name, w.begin, w.end, &got[0]);
    // The buffer is cut to the number of bases reported. A negative count for an unknown contig
    // becomes an empty string, which then fails the comparison.
    got.resize(n < 0 ? 0 : n);
    ASSERT_EQ(got, asReference(expected[i])) << fasta << " " << regions[i];
  }
}

TEST(FAHandleTest, RandomWindowsMatchSamtools) {
  struct Case {
    const char* label;
    size_t lineBases;
    bool crlf;
  };
  const Case cases[] = {{"lf-60", 60, false}, {"crlf-60", 60, true}, {"lf-single", 0, false},
                        {"crlf-single", 0, true}, {"lf-7", 7, false}};
  // One generator with a fixed seed serves the cases in turn: they get different bases, yet a
  // failure repeats on the next run.
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string fasta = dir.file("ref.fa");
    writeFile(fasta, fastaText(randomContigs(&rng), c.lineBases, c.crlf));
    samtoolsIndex(fasta);
    compareRandomWindows(dir, fasta, 11);
  }
}

TEST(FAHandleTest, PackagedFastaFilesMatchSamtools) {
  const char* kDir = "/usr/share/htslib-test/test/";
  const char* files[] = {"auxf.fa", "c1.fa", "c2.fa", "ce.fa", "faidx.fa", "md.fa", "realn01.fa", "realn02.fa", "xx.fa"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string fasta = dir.file(name);
    // The file is copied into a temporary folder because samtools writes the index beside its
    // input. The originals come from the installed htslib test files.
    writeFile(fasta, readFile(std::string(kDir) + name));
    samtoolsIndex(fasta);
    compareRandomWindows(dir, fasta, 5);
  }
}

TEST(FAHandleTest, ShippedReferenceWalksSequentially) {
  FAHandle ref(testutil::dataPath("ref.fa").c_str());
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> positions;
  ASSERT_EQ(ref.getContigs(&contigs, &positions), 3);
  ASSERT_STREQ(contigs[1].name, "NC_016823.1");
  ASSERT_EQ(contigs[1].length, 5153u);
  // Adjacent windows read on; their concatenation is the whole contig.
  std::string walked;
  char buffer[1000];
  // The contig has 5153 bases, so five windows are full and the sixth, 5000 to 6000, returns 153.
  for (uint32_t b = 0; b < contigs[1].length; b += 1000) {
    int32_t n = ref.getSequence("NC_016823.1", b, b + 1000, buffer);
    ASSERT_GT(n, 0);
    walked.append(buffer, n);
  }
  std::string whole(contigs[1].length + 100, '\0');
  // The request runs 100 bases past the end and must come back cut to 5153.
  ASSERT_EQ(ref.getSequence("NC_016823.1", 0, contigs[1].length + 100, &whole[0]), 5153);
  whole.resize(5153);
  EXPECT_EQ(walked, whole);
}

// Expects the constructor to throw E whose text is exactly message.
template <typename E>
void expectOpenFails(const std::string& path, const std::string& message) {
  // An exception of another type is not caught here and so fails the calling test as well.
  try {
    FAHandle ref(path.c_str());
    ADD_FAILURE() << "opened " << path;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(FAHandleTest, IndexLookupOrder) {
  TempDir dir;
  const std::string fasta = dir.file("ref.fasta");
  writeFile(fasta, ">a\nACGT\n>b\nTTTT\n");
  expectOpenFails<std::invalid_argument>(
      fasta, "Error: Failed to find FASTA index file for " + fasta + "; make it with: samtools faidx " + fasta + "\n");

  // The extension replaced...
  writeFile(dir.file("ref.fai"), "b\t4\t8\t4\t5\n");
  {
    FAHandle ref(fasta.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int32_t> positions;
    ASSERT_EQ(ref.getContigs(&contigs, &positions), 1);
    EXPECT_STREQ(contigs[0].name, "b");
  }
  // ...unless the appended name exists.
  writeFile(dir.file("ref.fasta.fai"), "a\t4\t3\t4\t5\nb\t4\t8\t4\t5\n");
  {
    FAHandle ref(fasta.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int32_t> positions;
    EXPECT_EQ(ref.getContigs(&contigs, &positions), 2);
  }

  // A dot in a directory name is not an extension.
  TempDir other;
  ASSERT_EQ(runShell("mkdir '" + other.file("v1.2") + "'").status, 0);
  // Cutting the path v1.2/ref at its last dot would lead to v1.fai, which lies there as a decoy.
  // The file name ref has no extension, so the open must fail.
  writeFile(other.file("v1.fai"), "a\t4\t3\t4\t5\n");
  const std::string dotted = other.file("v1.2/ref");
  writeFile(dotted, ">a\nACGT\n");
  expectOpenFails<std::invalid_argument>(
      dotted, "Error: Failed to find FASTA index file for " + dotted + "; make it with: samtools faidx " + dotted + "\n");
}

// A compressed reference is named as such, with the command that gives it
// uncompressed: run as printed (from another folder), the file it names
// opens. The command writes beside the input under the input's name without
// its compression ending, and never over a file that is there: a reference
// of another name beside it (the ref.fa an earlier message wrote over), and
// a file of the name it would take, which the message offers, stay as they
// were.
TEST(FAHandleTest, CompressedReferenceIsToldApartAndUncompressedAsPrinted) {
  auto names = [](const std::string& folder) {
    std::set<std::string> out;
    std::istringstream lines(runShell("ls -A " + folder).out);
    for (std::string line; std::getline(lines, line);) out.insert(line);
    return out;
  };
  const std::string fasta = ">a\nACGT\n", other = ">other\nTTTT\n";
  // The rows vary what already occupies the output name. If r2.fa exists, the command moves on to
  // r2.1.fa; if only an index r2.1.fa.fai is there, that name counts as taken too and r2.2.fa is
  // used. The name with a blank and a quote tests the quoting for the shell, and plain.fa shows
  // that compression is told by content, not by the ending.
  struct Case {
    std::string name;       // the compressed input
    std::string make;       // the shell command that makes it of x.fa, in its folder
    std::string bystander;  // a file of other sequences there before, "" for none
    std::string written;    // the file the printed command writes
    std::string offered;    // the file of the input's name that the message offers, "" for none
  } cases[] = {
      {"ref.fa.gz", "bgzip x.fa && mv x.fa.gz ref.fa.gz && samtools faidx ref.fa.gz", "", "ref.fa", ""},
      {"r2.fa.gz", "gzip -c x.fa > r2.fa.gz", "ref.fa", "r2.fa", ""},
      {"r2.fa.gz", "gzip -c x.fa > r2.fa.gz", "r2.fa", "r2.1.fa", "r2.fa"},
      {"r2.fa.gz", "gzip -c x.fa > r2.fa.gz && cp r2.fa.gz r2.fa", "r2.1.fa.fai", "r2.2.fa", "r2.fa"},
      {"my r2's.fa.GZ", "gzip -c x.fa > \"my r2's.fa.GZ\"", "", "my r2's.fa", ""},
      {"plain.fa", "gzip -c x.fa > plain.fa", "", "plain.uncompressed.fa", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " beside " + c.bystander);
    TempDir dir;
    writeFile(dir.file("x.fa"), fasta);
    // x.fa is removed so that the folder holds just what the row describes before its listing is
    // taken.
    ASSERT_EQ(runShell("cd " + dir.path() + " && " + c.make + " && rm -f x.fa").status, 0) << c.make;
    if (!c.bystander.empty()) writeFile(dir.file(c.bystander), other);
    std::set<std::string> listed = names(dir.path());
    const std::string input = dir.file(c.name), written = dir.file(c.written);
    // The exception carries a short general text; the details and the command go to stderr.
    testing::internal::CaptureStderr();
    expectOpenFails<std::invalid_argument>(input, "Error: Invalid input file");
    const std::string message = testing::internal::GetCapturedStderr();
    const std::string lead = "Error: FASTA: Invalid header at line 1 in " + input +
                             ": the file is compressed (gzip or bgzip); give the uncompressed FASTA: ";
    ASSERT_EQ(message.rfind(lead, 0), 0u) << message;
    // If the plain output name is taken, the message first offers that file for use, then
    // continues with the command for a new name.
    const std::string offer = c.offered.empty() ? std::string()
                                                : shellWord(dir.file(c.offered)) + " exists already: give -r " +
                                                      shellWord(dir.file(c.offered)) +
                                                      " should it hold the same sequences, or uncompress it into a "
                                                      "file of its own with ";
    EXPECT_EQ(message.substr(lead.size()), offer + "gunzip -c " + shellWord(input) + " > " + shellWord(written) +
                                               " && samtools faidx " + shellWord(written) + ", then give -r " +
                                               shellWord(written) + "\n");
    // between returns the text after its first marker, so "gunzip -c " is put back in front. The
    // indexing step is still part of the command.
    const std::string command = "gunzip -c " + testutil::between(message, "gunzip -c ", ", then give -r ");
    TempDir elsewhere;
    const testutil::CommandResult run = runShell("cd " + elsewhere.path() + " && " + command);
    ASSERT_EQ(run.status, 0) << command << "\n" << run.err;
    // This opens because the command has written both the uncompressed file and its index.
    FAHandle ref(written.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int32_t> positions;
    ASSERT_EQ(ref.getContigs(&contigs, &positions), 1);
    EXPECT_STREQ(contigs[0].name, "a");
    EXPECT_EQ(readFile(written), fasta);
    // Nothing else was written or changed.
    EXPECT_EQ(runShell("ls -A " + elsewhere.path()).out, "");
    // The folder may gain exactly two names: the uncompressed file and its .fai.
    listed.insert({c.written, c.written + ".fai"});
    EXPECT_EQ(names(dir.path()), listed);
    if (!c.bystander.empty()) {
      EXPECT_EQ(readFile(dir.file(c.bystander)), other);
    }
  }
}

TEST(FAHandleTest, IndexGivenAsReference) {
  TempDir dir;
  writeFile(dir.file("ref.fa"), ">a\nACGT\n");
  writeFile(dir.file("ref.fa.fai"), "a\t4\t3\t4\t5\n");
  testing::internal::CaptureStderr();
  // The index text starts with the contig name instead of '>', so the header check refuses it
  // before the file name matters.
  expectOpenFails<std::invalid_argument>(dir.file("ref.fa.fai"), "Error: Invalid input file");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: FASTA: Invalid header at line 1 in " + dir.file("ref.fa.fai") + "\n");

  // An index-named file that passes the header check.
  writeFile(dir.file("odd.fai"), ">a\nACGT\n");
  expectOpenFails<std::invalid_argument>(dir.file("odd.fai"),
                                         "Error: FASTA input " + dir.file("odd.fai") + " is an index file\n");

  expectOpenFails<std::invalid_argument>(dir.file("missing.fa"), "Error: Failed to open FASTA file " +
                                                                     dir.file("missing.fa") +
                                                                     ": No such file or directory\n");
}

TEST(FAHandleTest, UnreachableSchemeIsAnOpenFailure) {
  try {
    // Nothing is expected to listen on this loopback port. The reason at the end of the message
    // depends on the system, so only the text before it is compared.
    FAHandle ref("http://127.0.0.1:9/ref.fa");
    ADD_FAILURE() << "opened";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error: Failed to open FASTA file http://127.0.0.1:9/ref.fa: ", 0), 0u)
        << e.what();
  }
}

TEST(FAHandleTest, LinesBeforeFirstRecord) {
  struct Case {
    const char* label;
    std::string prefix;
    int badLine;  // 0: opens
    bool tooLong;
  };
  const Case cases[] = {
      {"blank lines and comment", "\n\n\r\n;comment\n", 0, false},
      {"empty stream prefix", "", 0, false},
      {"5000-byte comment", ";" + std::string(5000, 'x') + "\n", 0, false},
      {"leading space", "\n\n x\n", 3, false},
      {"hash line", "\n#x\n", 2, false},
      {"bare carriage return", "\r", 1, false},
      {"20000-byte comment", "\n;" + std::string(20000, 'x') + "\n", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string fasta = dir.file("ref.fa");
    writeFile(fasta, c.prefix + ">a\nACGT\n");
    // The bases start after the prefix and the three bytes of ">a\\n". For the first row that is
    // 13 + 3 = 16.
    writeFile(fasta + ".fai", "a\t4\t" + std::to_string(c.prefix.size() + 3) + "\t4\t5\n");
    testing::internal::CaptureStderr();
    if (c.badLine == 0) {
      FAHandle ref(fasta.c_str());
      char out[4];
      EXPECT_EQ(ref.getSequence("a", 0, 4, out), 4);
      EXPECT_EQ(std::string(out, 4), "ACGT");
      // Skipping permitted lines must not print a warning.
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    } else {
      expectOpenFails<std::invalid_argument>(fasta, "Error: Invalid input file");
      const std::string what = c.tooLong ? "Comment too long" : "Invalid header";
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                "Error: FASTA: " + what + " at line " + std::to_string(c.badLine) + " in " + fasta + "\n");
    }
  }
}

TEST(FAHandleTest, IndexEntries) {
  struct Case {
    const char* label;
    std::string fai;
    std::string message;  // empty: loads
  };
  // The first two rows show what is tolerated: a name is cut at its first blank, so "a extra
  // words" is found as a, and columns after the fifth are ignored. The rest must fail with their
  // line number, among them a line width smaller than its bases and a length of 4294967296, which
  // is 2 to the power of 32 and one more than 32 bits hold.
  const Case cases[] = {
      {"name cut at space", "a extra words\t4\t3\t4\t5\n", ""},
      {"extra columns", "a\t4\t3\t4\t5\t99\n", ""},
      {"duplicate", "a\t4\t3\t4\t5\na\t4\t3\t4\t5\n", "Error: FASTA: Duplicate index entry at line 2\n"},
      {"three numbers", "a\t4\t3\t4\n", "Error: FASTA: Malformed index entry at line 1\n"},
      {"no tab", "a 4 3 4 5\n", "Error: FASTA: Malformed index entry at line 1\n"},
      {"line bases 0", "a\t4\t3\t0\t1\n", "Error: FASTA: Malformed index entry at line 1\n"},
      {"width below bases", "a\t4\t3\t4\t3\n", "Error: FASTA: Malformed index entry at line 1\n"},
      {"negative length", "a\t-4\t3\t4\t5\n", "Error: FASTA: Malformed index entry at line 1\n"},
      {"length beyond 32 bits", "a\t4294967296\t3\t4\t5\n", "Error: FASTA: Malformed index entry at line 1\n"},
      {"not a number", "b\t4\t3\t4\t5\na\t4x\t3\t4\t5\n", "Error: FASTA: Malformed index entry at line 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string fasta = dir.file("ref.fa");
    writeFile(fasta, ">a\nACGT\n");
    writeFile(fasta + ".fai", c.fai);
    testing::internal::CaptureStderr();
    if (c.message.empty()) {
      FAHandle ref(fasta.c_str());
      char out[4];
      EXPECT_EQ(ref.getSequence("a", 0, 4, out), 4);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    } else {
      // The exception names the .fai file, while the line at fault is reported on stderr.
      expectOpenFails<std::invalid_argument>(fasta, "Error: Invalid input file " + fasta + ".fai");
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
  }
}

TEST(FAHandleTest, WindowsAndBases) {
  TempDir dir;
  const std::string fasta = dir.file("ref.fa");
  std::string bases;
  for (int i = 0; i < 1000; ++i) bases += "ACGT"[i % 4];
  // Ten bases are replaced by ten others, so the positions after them stay put. Positions 100 to
  // 109 now hold lower-case letters, an N, gap and stop signs and ambiguity codes.
  bases.replace(100, 10, "acgtn-*ry.");
  writeFile(fasta, fastaText({{"c1", bases}, {"c2", std::string(120, 'G')}}, 60, false));
  samtoolsIndex(fasta);
  FAHandle ref(fasta.c_str());
  std::string out(64, '\0');

  EXPECT_EQ(ref.getSequence("c1", 0, 0, &out[0]), 0);
  // An end before the start is treated as an empty window, like one that starts at the contig's
  // end: both give 0 bases. Only an unknown name gives -1.
  EXPECT_EQ(ref.getSequence("c1", 5, 4, &out[0]), 0);
  EXPECT_EQ(ref.getSequence("c1", 1000, 1010, &out[0]), 0);
  EXPECT_EQ(ref.getSequence("nope", 0, 10, &out[0]), -1);
  // 990 to 1010 runs ten bases past the end of the 1000, so ten are returned.
  ASSERT_EQ(ref.getSequence("c1", 990, 1010, &out[0]), 10);
  EXPECT_EQ(out.substr(0, 10), bases.substr(990, 10));
  // Across a line end, without the terminator.
  ASSERT_EQ(ref.getSequence("c1", 58, 62, &out[0]), 4);
  EXPECT_EQ(out.substr(0, 4), bases.substr(58, 4));
  // Letters come back upper-cased, gap and stop signs as N, or as they are.
  ASSERT_EQ(ref.getSequence("c1", 100, 110, &out[0]), 10);
  EXPECT_EQ(out.substr(0, 10), "ACGTNNNRYN");
  // The window takes in one base on either side of the replaced stretch: base 99 is T (99 % 4 = 3)
  // and base 110 is G (110 % 4 = 2).
  ASSERT_EQ(ref.getSequenceWithGaps("c1", 99, 111, &out[0]), 12);
  EXPECT_EQ(out.substr(0, 12), "TACGTN-*RY.G");

  uint8_t bytes[4];
  // Through a byte buffer the result is the same letters: g, t, n and '-' come back as GTNN.
  ASSERT_EQ(ref.getSequence("c1", 102, 106, bytes), 4);
  EXPECT_EQ(std::string(bytes, bytes + 4), "GTNN");

  // Windows that do not run past the end are never short.
  ASSERT_EQ(ref.getSequence("c2", 60, 120, &out[0]), 60);
  EXPECT_EQ(out.substr(0, 60), std::string(60, 'G'));
}

// Every byte a sequence line may hold, on lines of 37 bases, read from every
// start within two lines and to every end within 40 bases of it: bases are
// mapped sixteen at a time up to a line's end and one by one after. With the
// gap signs kept, only letters change (upper-cased).
TEST(FAHandleTest, EveryBaseByteMapsAsLetterOrN) {
  std::string bases;
  for (int c = 1; c < 256; ++c)
    if (isalpha(c) || c == '*' || c == '-' || c == '.') bases += static_cast<char>(c);
  // The right side is built before it is appended, so the sequence triples. In the C locale 52
  // letters and three signs make 55 bytes, hence 165 bases: four lines of 37 and a rest of 17.
  bases += bases + bases;
  TempDir dir;
  const std::string fasta = dir.file("ref.fa");
  writeFile(fasta, fastaText({{"c1", bases}}, 37, false));
  samtoolsIndex(fasta);
  FAHandle ref(fasta.c_str());
  const std::string expected = asReference(bases);
  std::string out(bases.size(), '\0');
  ASSERT_EQ(ref.getSequence("c1", 0, static_cast<uint32_t>(bases.size()), &out[0]), static_cast<int32_t>(bases.size()));
  EXPECT_EQ(out, expected);
  std::string kept = bases;
  for (char& c : kept) c = static_cast<char>(toupper(c));
  // 74 is two lines of 37. The largest end is 73 + 40 = 113, well inside the 165 bases, so the
  // windows here are not cut short and have exactly end - begin bases.
  for (uint32_t begin = 0; begin < 74; ++begin) {
    for (uint32_t end = begin + 1; end <= begin + 40; ++end) {
      ASSERT_EQ(ref.getSequence("c1", begin, end, &out[0]), static_cast<int32_t>(end - begin));
      ASSERT_EQ(out.substr(0, end - begin), expected.substr(begin, end - begin)) << begin << "-" << end;
      ASSERT_EQ(ref.getSequenceWithGaps("c1", begin, end, &out[0]), static_cast<int32_t>(end - begin));
      ASSERT_EQ(out.substr(0, end - begin), kept.substr(begin, end - begin)) << begin << "-" << end;
    }
  }
}

// Every other byte, one per contig at a place that moves from contig to
// contig across the lines of 37 bases, fails each window that holds it
// (long ones mapped sixteen at a time, short ones one by one) with its
// position; the windows beside it read.
TEST(FAHandleTest, EveryOtherByteAmongTheBasesIsRefused) {
  std::vector<FastaContig> contigs;
  std::vector<uint32_t> places;
  for (int c = 0; c < 256; ++c) {
    // The accepted bytes are left out, and so are newline and carriage return, which would change
    // the line layout instead of standing as a bad base.
    if (isalpha(c) || c == '*' || c == '-' || c == '.' || c == '\n' || c == '\r') continue;
    FastaContig contig{"c" + std::to_string(c), std::string(150, 'a')};
    // The place runs from 20 to 129, so place - 5 and place + 9 stay inside the 150 bases. Byte 0
    // lands at 20, byte 1 at 27, and so on, which shifts the bad byte across line and block
    // positions.
    const uint32_t place = 20 + static_cast<uint32_t>(c * 7 % 110);
    contig.bases[place] = static_cast<char>(c);
    contigs.push_back(contig);
    places.push_back(place);
  }
  TempDir dir;
  const std::string fasta = dir.file("ref.fa");
  const std::string text = fastaText(contigs, 37, false);
  writeFile(fasta, text);
  // By hand: an indexer may refuse the bytes.
  std::string fai;
  for (const FastaContig& c : contigs) {
    // The blank after the name keeps a search for ">c1 " from stopping at c10 or c100. The bases
    // start after the newline that ends this header.
    const size_t offset = text.find('\n', text.find(">" + c.name + " ")) + 1;
    fai += c.name + "\t150\t" + std::to_string(offset) + "\t37\t38\n";
  }
  writeFile(fasta + ".fai", fai);
  FAHandle ref(fasta.c_str());
  std::string out(150, '\0');
  for (size_t i = 0; i < contigs.size(); ++i) {
    const char* name = contigs[i].name.c_str();
    const uint32_t place = places[i];
    SCOPED_TRACE(name);
    // The nine combinations all hold the bad byte. They run from the whole contig down to the
    // single base at place, which is the shortest window that can meet it.
    for (uint32_t begin : {0u, place - 5, place}) {
      for (uint32_t end : {place + 1, place + 9, 150u}) {
        try {
          ref.getSequence(name, begin, end, &out[0]);
          ADD_FAILURE() << begin << "-" << end << " read";
        } catch (const InputError& e) {
          const std::string what = e.what();
          // Windows count from 0 but messages count from 1, hence place + 1.
          const std::string at = " at " + contigs[i].name + ":" + std::to_string(place + 1) + " (byte ";
          EXPECT_EQ(what.rfind("Error: Damaged contig " + contigs[i].name + " in FASTA file " + fasta + ": byte ", 0),
                    0u)
              << what;
          EXPECT_NE(what.find(at), std::string::npos) << what;
        }
      }
    }
    // The two windows stop just before the byte and start just after it: for place 20 they return
    // 20 and 129 bases. A refused window must not make the rest of the contig unreadable.
    EXPECT_EQ(ref.getSequence(name, 0, place, &out[0]), static_cast<int32_t>(place));
    EXPECT_EQ(ref.getSequence(name, place + 1, 150, &out[0]), static_cast<int32_t>(149 - place));
  }
}

// A .fai line with one of its numbers replaced (columns from 1: length,
// offset, bases per line, bytes per line).
std::string withField(const std::string& fai, const std::string& contig, int column, long delta) {
  std::string out;
  size_t pos = 0;
  while (pos < fai.size()) {
    // The text must end in a newline, since both the line and the next position are taken from the
    // newline found here.
    const size_t eol = fai.find('\n', pos);
    std::string line = fai.substr(pos, eol - pos);
    pos = eol + 1;
    // Comparing the tab as well makes the whole name match, so c1 does not also change c10.
    if (line.compare(0, contig.size() + 1, contig + "\t") == 0) {
      std::vector<std::string> f;
      size_t at = 0;
      for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
        f.push_back(line.substr(at, tab - at));
      // The loop stops at the last tab, so the field after it is added here. Field 0 is the name,
      // which is why the columns count from 1.
      f.push_back(line.substr(at));
      f[size_t(column)] = std::to_string(std::stol(f[size_t(column)]) + delta);
      line = f[0];
      for (size_t i = 1; i < f.size(); ++i) line += "\t" + f[i];
    }
    out += line + "\n";
  }
  return out;
}

// A FASTA file and its .fai that do not fit each other, the way a stale
// index or a damaged file meets the reader: the first read of the damaged
// contig, even of a window its damage lies far from, fails with the files
// named and the fix, and never hands out bases. The contig before it reads
// as before.
TEST(FAHandleTest, IndexThatDoesNotFitTheFileIsRefused) {
  std::string c2;
  // The pattern repeats after 5 bases, and 60 is a multiple of 5. An offset wrong by one whole
  // line would therefore give bases that look right, so the misfit has to be found from the layout
  // and not from the content.
  for (int i = 0; i < 150; ++i) c2 += "ACGGT"[i % 5];
  const std::vector<FastaContig> contigs = {{"c1", std::string(200, 'A')}, {"c2", c2}, {"c3", std::string(130, 'T')}};
  const std::string text = fastaText(contigs, 60, false);
  TempDir good;
  writeFile(good.file("ref.fa"), text);
  samtoolsIndex(good.file("ref.fa"));
  const std::string fai = readFile(good.file("ref.fa.fai"));
  const size_t c2Line = text.find(">c2");
  std::string longerC2 = text, renamed = text;
  // A whole extra line goes in at the start of c2, so the contig no longer ends where the index
  // says, although its lines are well formed.
  longerC2.insert(text.find('\n', c2Line) + 1, std::string(60, 'C') + "\n");
  // Both names have the same length, so the offsets still fit and only the name in the header
  // gives the change away.
  renamed.replace(c2Line, 3, ">c9");

  const std::string truncated = "Error: Truncated contig c2 in FASTA file ";
  const std::string stale = "Error: FASTA: Stale or damaged index ";
  struct Case {
    const char* label;
    std::string fasta, fai;
    const std::string& message;
    // False where c1 itself no longer fits the index: in the empty file and after the change of
    // line ends.
    bool c1Reads;
  };
  // A line of 60 bases takes 61 bytes, so a shift of 61 is exactly one line. The cut at 100 bytes
  // leaves 79 after the 21-byte header of c2: 60 bases, a newline and 18 bases. The window read
  // below, 10 to 20, is thus still present in the cut file and must be refused all the same.
  const Case cases[] = {
      {"file cut inside c2", text.substr(0, c2Line + 100), fai, truncated, true},
      {"empty file", "", fai, truncated, false},
      {"c2 offset one line on", text, withField(fai, "c2", 2, 61), stale, true},
      {"c2 offset one line back", text, withField(fai, "c2", 2, -61), stale, true},
      {"c2 offset one byte on", text, withField(fai, "c2", 2, 1), stale, true},
      {"c2 line width one more", text, withField(fai, "c2", 4, 1), stale, true},
      {"c2 line bases one less", text, withField(withField(fai, "c2", 3, -1), "c2", 4, -1), stale, true},
      {"c2 length one more", text, withField(fai, "c2", 1, 1), stale, true},
      {"c2 length one less", text, withField(fai, "c2", 1, -1), stale, true},
      {"c2 length one line less", text, withField(fai, "c2", 1, -60), stale, true},
      {"a line added to c2", longerC2, fai, stale, true},
      {"c2 renamed in the file", renamed, fai, stale, true},
      {"line ends changed to CRLF", fastaText(contigs, 60, true), fai, stale, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string fasta = dir.file("ref.fa");
    writeFile(fasta, c.fasta);
    writeFile(fasta + ".fai", c.fai);
    // Construction succeeds even for the empty file, because a contig is checked against the file
    // when it is first read.
    FAHandle ref(fasta.c_str());
    std::string out(20, '\0');
    if (c.c1Reads) {
      ASSERT_EQ(ref.getSequence("c1", 60, 80, &out[0]), 20);
      EXPECT_EQ(out, std::string(20, 'A'));
    }
    // The copy is made before c2 has been read through either handle, so both still have the
    // failure ahead of them and must report it alike.
    FAHandle copy(ref);
    // A copy shares what the index is found to be.
    for (FAHandle* h : {&ref, &copy}) {
      try {
        h->getSequence("c2", 10, 20, &out[0]);
        ADD_FAILURE() << "read";
      } catch (const InputError& e) {
        const std::string what = e.what();
        // A truncated file is reported by the FASTA name alone; a stale index is reported by the
        // .fai name, the FASTA name and the contig.
        const std::string named = c.message == truncated ? fasta : fasta + ".fai for " + fasta + ": contig c2";
        EXPECT_EQ(what.rfind(c.message + named, 0), 0u) << what;
        EXPECT_NE(what.find("samtools faidx " + fasta), std::string::npos) << what;
      }
    }
  }
}

// Line ends that are not where the index puts them, inside a contig whose
// start and end fit: found by the window that reads there.
TEST(FAHandleTest, LineEndsOutOfPlaceInAWindowAreRefused) {
  TempDir dir;
  const std::string fasta = dir.file("ref.fa");
  std::string text = fastaText({{"c1", std::string(600, 'G')}}, 60, false);
  // The comma expression writes the file first and then yields its path, so the index is made from
  // the intact text and the damage below comes after it.
  samtoolsIndex((writeFile(fasta, text), fasta));
  // The fourth line one base shorter, the fifth one longer.
  const size_t fourth = text.find('\n') + 1 + 3 * 61;
  text.erase(fourth + 59, 1);
  // After the erasure the fourth line takes 60 bytes, so this position is one base into the fifth
  // line, which grows to 61 bases. The file keeps its size, and the lines after these two are
  // where the index expects them.
  text.insert(fourth + 61, "G");
  writeFile(fasta, text);
  FAHandle ref(fasta.c_str());
  std::string out(300, '\0');
  // This window ends at base 199, inside the fourth line but before its shifted end, so it still
  // reads. The next one starts after both damaged lines.
  ASSERT_EQ(ref.getSequence("c1", 0, 200, &out[0]), 200);
  ASSERT_EQ(ref.getSequence("c1", 400, 600, &out[0]), 200);
  // The three windows, 190 to 240, 230 to 280 and 239 to 289, all include base 239, where the file
  // now has a newline instead of a base.
  for (uint32_t begin : {190u, 230u, 239u}) {
    SCOPED_TRACE(begin);
    try {
      ref.getSequence("c1", begin, begin + 50, &out[0]);
      ADD_FAILURE() << "read";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Error: FASTA: Stale or damaged index " + fasta + ".fai for " + fasta +
                                                ": contig c1 (line 1 of the index) has ",
                                            0),
                0u)
          << e.what();
    }
  }
}

// A file damaged among the bases of c2 after its index was made, as a reader
// meets it: the window that reads the damage fails with the file, the contig
// and the base named (adjacent windows check the line end between them); the
// windows away from it, and the other contigs, read as before.
TEST(FAHandleTest, DamageAmongTheBasesIsRefusedWhereItIsRead) {
  std::string c2;
  for (int i = 0; i < 300; ++i) c2 += "ACGTTGCA"[i % 8];
  const std::vector<FastaContig> contigs = {{"c1", std::string(100, 'C')}, {"c2", c2}, {"c3", std::string(90, 'g')}};
  struct Case {
    const char* label;
    bool crlf;
    size_t at;  // the bytes are written from the file offset of this base of c2
    // Some rows hold NUL bytes, so those strings are built with an explicit length.
    std::string bytes;
    uint32_t begin, end;  // a window that reads the damage
    // The '*' stands for the path of the FASTA file, which is not known until the temporary folder
    // exists.
    std::string message;
  };
  const std::string damaged = "Error: Damaged contig c2 in FASTA file ";
  const std::string line = "Error: FASTA: Stale or damaged index ";
  // Base 119 is the last of the second line, and its newline follows. Writing "AA" there
  // overwrites the newline. "AA\\n" also puts a newline where base 120 belongs, so the window 120
  // to 180 meets a line end at c2:121. "\\nA" swaps the two, which puts the line end one base
  // early, at c2:120. In the CRLF row the carriage return is lost while the newline stays.
  const Case cases[] = {
      {"0xFF and 0x00 at c2:130", false, 129, std::string("\xff\0", 2), 100, 200, damaged + "* byte 0xFF at c2:130 "},
      {"0x00 read one by one", false, 130, std::string(1, '\0'), 128, 140, damaged + "* byte 0x00 at c2:131 "},
      {"'>' in a line", false, 74, ">", 60, 120, damaged + "* byte '>' (0x3E) at c2:75 "},
      {"a digit last in a line", false, 179, "7", 170, 300, damaged + "* byte '7' (0x37) at c2:180 "},
      {"a blank", false, 150, " ", 140, 160, damaged + "* byte 0x20 at c2:151 "},
      {"a line end overwritten", false, 119, "AA", 100, 200,
       line + "* has a line of the wrong length: no line end after its base c2:120 at byte "},
      {"a line end overwritten, window ending there", false, 119, "AA", 60, 120,
       line + "* has a line of the wrong length: no line end after its base c2:120 at byte "},
      {"a CRLF line end overwritten", true, 119, "AA\n", 110, 130,
       line + "* has a line of the wrong length: no line end after its base c2:120 at byte "},
      {"a line end moved on", false, 119, "AA\n", 120, 180,
       line + "* has a line of the wrong length: a line end in place of its base c2:121 at byte "},
      {"a line end moved back", false, 119, "\nA", 60, 120,
       line + "* has a line of the wrong length: a line end in place of its base c2:120 at byte "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string fasta = dir.file("ref.fa");
    std::string text = fastaText(contigs, 60, c.crlf);
    writeFile(fasta, text);
    samtoolsIndex(fasta);
    const size_t lineWidth = c.crlf ? 62 : 61;
    const size_t first = text.find('\n', text.find(">c2")) + 1;
    text.replace(first + c.at % 60 + c.at / 60 * lineWidth, c.bytes.size(), c.bytes);
    writeFile(fasta, text);
    FAHandle ref(fasta.c_str());
    std::string out(300, '\0');
    try {
      ref.getSequence("c2", c.begin, c.end, &out[0]);
      ADD_FAILURE() << "read";
    } catch (const InputError& e) {
      const std::string what = e.what();
      const size_t star = c.message.find('*');
      // The message has to start with the part before the star and the path; the part after the
      // star may follow anywhere, since other text can stand between them.
      EXPECT_EQ(what.rfind(c.message.substr(0, star) + fasta, 0), 0u) << what;
      EXPECT_NE(what.find(c.message.substr(star + 1)), std::string::npos) << what;
      EXPECT_NE(what.find("samtools faidx " + fasta), std::string::npos) << what;
    }
    // The same handle goes on reading after the failure. Lines one and five of c2 lie clear of the
    // damage, which starts at base 74 at the earliest.
    ASSERT_EQ(ref.getSequence("c2", 0, 60, &out[0]), 60);
    EXPECT_EQ(out.substr(0, 60), c2.substr(0, 60));
    ASSERT_EQ(ref.getSequence("c2", 240, 300, &out[0]), 60);
    EXPECT_EQ(out.substr(0, 60), c2.substr(240));
    ASSERT_EQ(ref.getSequence("c1", 0, 100, &out[0]), 100);
    ASSERT_EQ(ref.getSequence("c3", 0, 90, &out[0]), 90);
    // c3 was written in lower case and comes back upper-cased.
    EXPECT_EQ(out.substr(0, 90), std::string(90, 'G'));
  }
}

TEST(FAHandleTest, ContigsAppendOnce) {
  FAHandle ref(testutil::dataPath("ref.fa").c_str());
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> positions;
  ASSERT_EQ(ref.getContigs(&contigs, &positions), 3);
  // A second call with the same containers returns the count again but adds no entries, so contigs
  // still has three.
  ASSERT_EQ(ref.getContigs(&contigs, &positions), 3);
  ASSERT_EQ(contigs.size(), 3u);
  const char* names[] = {"NC_016833.1", "NC_016823.1", "NC_016834.1"};
  const uint32_t lengths[] = {215774, 5153, 8953};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(contigs[i].name, names[i]);
    EXPECT_EQ(contigs[i].begin, 0u);
    EXPECT_EQ(contigs[i].length, lengths[i]);
    // The map gives the index of a name in the contig list.
    EXPECT_EQ(positions[names[i]], i);
  }
}

TEST(FAHandleTest, CopiesReadIndependently) {
  FAHandle ref(testutil::dataPath("ref.fa").c_str());
  std::string expected(5000, '\0');
  // The expected bases are read in one piece before the copy exists, to compare the copy's ten
  // windows of 500 with.
  ASSERT_EQ(ref.getSequence("NC_016833.1", 100000, 105000, &expected[0]), 5000);
  FAHandle copy(ref);
  // Copies share one index object, so the addresses are equal; the reading state is what has to be
  // separate.
  EXPECT_EQ(&copy.index(), &ref.index());
  std::string a(500, '\0'), b(500, '\0');
  for (uint32_t p = 100000; p < 105000; p += 500) {
    ASSERT_EQ(copy.getSequence("NC_016833.1", p, p + 500, &a[0]), 500);
    // Between two adjacent windows of the copy the original reads from another contig. If they
    // shared a file position, the copy would carry on from the wrong place and the comparison
    // below would fail.
    ASSERT_EQ(ref.getSequence("NC_016834.1", 0, 500, &b[0]), 500);
    EXPECT_EQ(a, expected.substr(p - 100000, 500));
  }
}

}  // namespace
