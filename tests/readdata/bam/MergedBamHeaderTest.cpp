/*
 * Tests how several BAM headers become one MergedBamHeader, and which inputs the merge or the
 * later contig check refuses. A test writes SAM text, has samtools convert it to BAM in a
 * temporary folder and passes the opened handles to the constructor. Accepted merges are judged by
 * the header's public fields and by records read back through the same handles, while refusals are
 * judged by the exception or return value together with the captured standard error. Expected
 * messages are templates whose placeholders are filled with the temporary paths just before
 * comparing. The tests need a samtools that the shell can find.
 */
#include "readdata/bam/MergedBamHeader.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/InputError.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/BAMRead.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/ReadGroupModifier.h"
#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

// The merge demands coordinate order. InvalidInputs replaces this line by one that says unsorted,
// one without SO, or nothing, and each is refused.
const char kHd[] = "@HD\tVN:1.6\tSO:coordinate\n";
// Other tests lean on these lengths and this order: the length case of InvalidInputs contradicts
// LN:1000 with 999, and the reference in CheckContigsAgainstReference has the same two contigs the
// other way round.
const char kSq[] = "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n";

// Inputs made by samtools from SAM text: given records, or one record
// carrying the given RG (none when empty).
class Inputs {
 public:
  // The record is named after the number of inputs already present, so the first input holds r0
  // and the second r1. The messages checked in ContigsReadGroupsAndLines quote that name.
  void add(const std::string& header, const std::string& rg = "a") {
    addRecords(header, {record("r" + std::to_string(handles_.size()), rg)});
  }
  // A record on chr1 named name, carrying RG rg (none when empty).
  static std::string record(const std::string& name, const std::string& rg) {
    // The line has SAM's eleven mandatory fields, and the optional RG tag must come after them.
    // The mate contig is '*', which is why BAMRead later reports a null mate contig name.
    return name + "\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII" + (rg.empty() ? "" : "\tRG:Z:" + rg);
  }
  // Input i is written as in<i>.sam and converted to in<i>.bam. The expected commands spell out
  // names such as {d}in0.sorted.bam, so a change of this naming has to be made there too. A failed
  // conversion ends the function before a handle is added.
  void addRecords(const std::string& header, const std::vector<std::string>& records) {
    const std::string base = dir_.file("in" + std::to_string(handles_.size()));
    std::string sam = header;
    for (const std::string& r : records) sam += r + "\n";
    testutil::writeFile(base + ".sam", sam);
    // Without --no-PG samtools would add a @PG line of its own to the header, and the checks of
    // inputProgramLines and inputPrograms would no longer hold.
    testutil::CommandResult r =
        testutil::runShell("samtools view --no-PG -b -o " + base + ".bam " + base + ".sam");
    ASSERT_EQ(r.status, 0) << r.err;
    handles_.push_back(openAlignmentFile(base + ".bam", nullptr, false));
  }
  // The pointers stay owned by this object. Their order is the order of adding, and it gives the
  // input number used by contigTids, readGroupOf and the argument of ReadGroupModifier.
  std::vector<BAMHandle*> list() const {
    std::vector<BAMHandle*> out;
    for (const auto& h : handles_) out.push_back(h.get());
    return out;
  }
  std::string path(size_t i) const { return handles_[i]->path(); }
  size_t size() const { return handles_.size(); }
  BAMHandle& handle(size_t i) { return *handles_[i]; }

 private:
  // Members are destroyed in reverse order of declaration, so with the folder declared first the
  // handles go before it does.
  TempDir dir_;
  std::vector<std::unique_ptr<BAMHandle>> handles_;
};

// Builds the merged header; returns the captured standard error, and
// whether construction threw "Invalid input BAM files".
std::string mergeErrors(const Inputs& in, bool* threw, const std::vector<const ReadGroupRewrite*>* mods = nullptr) {
  // Capturing has to begin before construction, and it has to be ended after a throw as well. That
  // is why the exception is caught here and passed on as a flag.
  testing::internal::CaptureStderr();
  *threw = false;
  // A runtime_error with any other text leaves *threw false, so an unexpected failure does not
  // count as the refusal the callers look for.
  try {
    MergedBamHeader h(in.list(), mods);
  } catch (const std::runtime_error& e) {
    *threw = std::string(e.what()) == "Error: Invalid input BAM files";
  }
  return testing::internal::GetCapturedStderr();
}

// message with {0}, {1}, ... replaced by the inputs' paths, and {d} by
// their folder (with its '/'), where the files of a printed fix go.
std::string withPaths(const Inputs& in, const std::string& message) {
  std::string expected = message;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string key = "{" + std::to_string(i) + "}";
    // Each search starts again at the beginning, so the loop ends only because an inserted path
    // does not itself contain the key.
    for (size_t at; (at = expected.find(key)) != std::string::npos;) expected.replace(at, key.size(), in.path(i));
  }
  // The +1 keeps the slash: /tmp/x/in0.bam gives /tmp/x/, and {d}in0.sorted.bam becomes a file
  // beside the input. All inputs of one object share a folder, so the first one's path is enough.
  const std::string folder = in.size() > 0 ? in.path(0).substr(0, in.path(0).rfind('/') + 1) : std::string();
  for (size_t at; (at = expected.find("{d}")) != std::string::npos;) expected.replace(at, 3, folder);
  return expected;
}

// Builds the merged header, expecting it refused with message among what it
// prints (withPaths); returns what it printed.
std::string expectRefusal(const Inputs& in, const std::string& message) {
  bool threw;
  const std::string err = mergeErrors(in, &threw);
  EXPECT_TRUE(threw);
  const std::string expected = withPaths(in, message);
  // The message is searched for, not compared whole, so a case may give just the telling part of a
  // long output.
  EXPECT_NE(err.find(expected), std::string::npos) << err;
  return err;
}

// The two headers overlap on purpose. chr1, chr2, read group a, the program line and the comment
// occur in both and must come out once, while chr3 and the groups b and c come from the second
// input alone.
TEST(MergedBamHeader, ContigsReadGroupsAndLines) {
  Inputs in;
  in.add(std::string(kHd) + kSq + "@RG\tID:a\tSM:s1\tPG:bwa\tPL:ILLUMINA\n@PG\tID:bwa\n@CO\thello\n");
  in.add(std::string(kHd) + kSq + "@SQ\tSN:chr3\tLN:70\n@RG\tID:a\tSM:s1\tPL:ILLUMINA\n@RG\tID:b\tSM:s2\n"
                                  "@RG\tID:c\tSM:s1\n@PG\tID:bwa\n@CO\thello\n",
         "b");
  MergedBamHeader h(in.list(), nullptr);
  ASSERT_EQ(h.contigs.size(), 3u);
  EXPECT_STREQ(h.contigs[2].name, "chr3");
  EXPECT_EQ(h.contigs[2].length, 70u);
  // The inner index is the merged contig and the value is that contig's number in the input's own
  // header, with -1 where the header lacks it. chr3 is merged contig 2, so the first input ends in
  // -1 and the second in 2.
  EXPECT_EQ(h.contigTids[0], (std::vector<int32_t>{0, 1, -1}));
  EXPECT_EQ(h.contigTids[1], (std::vector<int32_t>{0, 1, 2}));
  ASSERT_EQ(h.readGroups.size(), 3u);
  // The first input's line for group a has a PG tag and the second's has not, yet they count as
  // the same group. The merged line leaves PG out and puts the remaining tags in name order behind
  // ID.
  EXPECT_EQ(h.readGroupLines[0], "@RG\tID:a\tPL:ILLUMINA\tSM:s1");
  EXPECT_STREQ(h.readGroups[0].platform, "ILLUMINA");
  EXPECT_EQ(h.readGroups[0].header, &h);
  ASSERT_EQ(h.samples.size(), 2u);
  EXPECT_STREQ(h.samples[0], "s1");
  // Samples are numbered as they first appear: group a brings s1 as 0, b brings s2 as 1, and c
  // names s1 again and so gets 0.
  EXPECT_EQ(h.readGroups[1].sampleId, 1);
  EXPECT_EQ(h.readGroups[2].sampleId, 0);
  EXPECT_EQ(h.inputProgramLines, std::vector<std::string>{"@PG\tID:bwa"});
  // The identical @PG lines shrink to one text line, but the program entries stay separate for
  // each input, here one from input 0 and one from input 1.
  EXPECT_EQ(h.inputPrograms.size(), 2u);
  EXPECT_EQ(h.inputPrograms[1].input, 1);
  EXPECT_EQ(h.commentLines, std::vector<std::string>{"@CO\thello"});
  EXPECT_TRUE(h.otherLines.empty());

  // Records of both inputs find their read group.
  bam1_t* rec = nullptr;
  // rec goes in as null and comes back pointing to a record, which the test has to release with
  // bam_destroy1.
  ASSERT_GT(in.handle(1).bam_read1(rec), 0);
  auto rg = h.readGroupOf(rec, 1);
  EXPECT_STREQ(rg.first->id, "b");
  EXPECT_EQ(rg.second, 1);
  BAMRead read(rec, rg.first, false, 1);
  EXPECT_STREQ(read.contigName(), "chr1");
  EXPECT_EQ(read.mateContigName(), nullptr);
  // A read the header gives no group is an input error (status 1) naming
  // the --replace_rg that declares one.
  bam_aux_del(rec, bam_aux_find(rec, "RG"));
  try {
    h.readGroupOf(rec, 1);
    ADD_FAILURE() << "no exception";
  } catch (const InputError& e) {
    // The doubled backslash means that the message holds a backslash and a t, not a tab, so the
    // quoted option can be typed into a shell as it stands.
    EXPECT_EQ(std::string(e.what()), "Error: Read r1 from " + in.path(1) +
                                         " has no readgroup; put the reads without one in a read group of their own "
                                         "with --replace_rg '=ID:ID\\tSM:SAMPLE' before -i " + in.path(1) + "\n");
  }
  // The old tag was deleted above, so the record now carries just the unknown group z. The length
  // 2 counts the terminating zero, which a Z tag stores along with its text.
  bam_aux_append(rec, "RG", 'Z', 2, reinterpret_cast<const uint8_t*>("z"));
  try {
    h.readGroupOf(rec, 1);
    ADD_FAILURE() << "no exception";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()), "Error: Read r1 from " + in.path(1) +
                                         " has a readgroup z not present in the BAM header; declare it with "
                                         "--replace_rg '=ID:z\\tSM:SAMPLE' before -i " + in.path(1) + "\n");
  }
  bam_destroy1(rec);
}

// Every case must already fail in the constructor. Most need a single input; the ones about
// length, conflicting groups, M5 and AH need two headers that contradict each other.
TEST(MergedBamHeader, InvalidInputs) {
  struct Case {
    const char* name;
    std::string first;
    // Empty when one input is enough to cause the refusal.
    std::string second;
    std::string message;  // with {0} and {1} for the input paths
  } cases[] = {
      {"length", std::string(kHd) + kSq + "@RG\tID:a\tSM:s\n",
       std::string(kHd) + "@SQ\tSN:chr1\tLN:999\n@RG\tID:a\tSM:s\n",
       "Error: Incompatible contig length (chr1) among input BAM files\n"},
      {"unsorted", std::string("@HD\tVN:1.6\tSO:unsorted\n") + kSq + "@RG\tID:a\tSM:s\n", "",
       "Error: BAM file {0} is not sorted by coordinate; sort and index it with samtools sort -o {d}in0.sorted.bam {0} "
       "&& samtools index {d}in0.sorted.bam, then give -i {d}in0.sorted.bam\n"},
      {"no SO", std::string("@HD\tVN:1.6\n") + kSq + "@RG\tID:a\tSM:s\n", "",
       "Error: BAM file {0} is not sorted by coordinate; sort and index it with samtools sort -o {d}in0.sorted.bam {0} "
       "&& samtools index {d}in0.sorted.bam, then give -i {d}in0.sorted.bam\n"},
      {"no HD", std::string(kSq) + "@RG\tID:a\tSM:s\n", "", "Error: The header line (@HD) is missing in BAM file {0}\n"},
      {"no RG", std::string(kHd) + kSq, "",
       "Error: There is no readgroup (@RG) in BAM file {0}; add one with samtools addreplacerg"},
      // The fix keeps the group's other tags: its own line with SM added.
      {"no SM", std::string(kHd) + kSq + "@RG\tID:a\tLB:l\tPU:u\n", "",
       "Error: Readgroup a from BAM file {0} has no SM tag; name its sample, keeping its other tags, with "
       "--replace_rg 'a=ID:a\\tLB:l\\tPU:u\\tSM:SAMPLE' before -i {0}, or in its header: samtools view -H {0} > "
       "{d}in0.header.sam, replace its @RG line in {d}in0.header.sam by '@RG\\tID:a\\tLB:l\\tPU:u\\tSM:SAMPLE', then "
       "samtools reheader {d}in0.header.sam {0} > {d}in0.fixed.bam and samtools index {d}in0.fixed.bam\n"},
      {"conflict", std::string(kHd) + kSq + "@RG\tID:a\tSM:s1\n", std::string(kHd) + kSq + "@RG\tID:a\tSM:s2\n",
       "Readgroup a with different attributes is present in multiple bam files: {0}, {1}.\n"},
      {"M5", std::string(kHd) + "@SQ\tSN:chr1\tLN:1000\tM5:aa\n@RG\tID:a\tSM:s\n",
       std::string(kHd) + "@SQ\tSN:chr1\tLN:1000\tM5:bb\n@RG\tID:a\tSM:s\n",
       "Error: BAM file {1} @SQ SN:chr1 M5:bb does not match M5:aa from previous input files\n"},
      {"AH", std::string(kHd) + "@SQ\tSN:chr1\tLN:1000\tAH:*\n@RG\tID:a\tSM:s\n",
       std::string(kHd) + "@SQ\tSN:chr1\tLN:1000\n@RG\tID:a\tSM:s\n",
       "Error: Inconsistent AH tag in @SQ lines for SN:chr1 in the input headers\n"},
      // The first line has nothing but SN and LN, so no record of its tags.
      {"AH later", std::string(kHd) + "@SQ\tSN:chr1\tLN:1000\n@RG\tID:a\tSM:s\n",
       std::string(kHd) + "@SQ\tSN:chr1\tLN:1000\tAH:*\n@RG\tID:a\tSM:s\n",
       "Error: Inconsistent AH tag in @SQ lines for SN:chr1 in the input headers\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    // The record may carry RG a only if the header has an @RG line. With a tagged read under a
    // header without groups the message would name the read's group, whereas the "no RG" case
    // expects the plain samtools addreplacerg advice.
    in.add(c.first, c.first.find("@RG") != std::string::npos ? "a" : "");
    if (!c.second.empty()) in.add(c.second);
    expectRefusal(in, c.message);
  }
}

// The three inputs show the three situations side by side: input 0 is left alone, rg1 of input 1
// becomes rg2 with another sample, and input 2 has no group until rg3 is added.
TEST(MergedBamHeader, ReadGroupReplacement) {
  Inputs in;
  in.add(std::string(kHd) + kSq + "@RG\tID:rg1\tSM:s1\n", "rg1");
  in.add(std::string(kHd) + kSq + "@RG\tID:rg1\tSM:s1\n", "rg1");
  in.add(std::string(kHd) + kSq, "");
  // The constructor argument is the number of the input that the rewrite applies to.
  ReadGroupModifier second(1), added(2);
  // Left of the '=' stands the group to replace, and nothing there means the reads without a
  // group. The tabs are real ones here, while NoReadGroupLineNamesTheReadsGroups passes them as
  // backslash and t; parse takes both.
  ASSERT_TRUE(second.parse("rg1=ID:rg2\tSM:s2"));
  ASSERT_TRUE(added.parse("=ID:rg3\tSM:s3"));
  std::vector<const ReadGroupRewrite*> mods{&second, &added};
  MergedBamHeader h(in.list(), &mods);
  // Inputs 0 and 1 have the same rg1 line, which would merge into one group. Three groups result
  // because the second was renamed before the merge.
  ASSERT_EQ(h.readGroups.size(), 3u);
  EXPECT_EQ(h.readGroupLines[1], "@RG\tID:rg2\tSM:s2");
  EXPECT_EQ(h.readGroupLines[2], "@RG\tID:rg3\tSM:s3");
  bam1_t* rec = nullptr;
  ASSERT_GT(in.handle(2).bam_read1(rec), 0);
  // The rewrites given to the constructor change the merged header, not the records in the file.
  // This read still has no RG tag, so it must be rewritten before readGroupOf can find rg3.
  added.rewriteRecord(rec, 2);
  EXPECT_STREQ(h.readGroupOf(rec, 2).first->id, "rg3");
  ASSERT_GT(in.handle(1).bam_read1(rec), 0);
  // The record's rg1 becomes rg2 here, which is why the sample found is s2 and not the s1 of input
  // 0.
  second.rewriteRecord(rec, 1);
  EXPECT_STREQ(h.readGroupOf(rec, 1).first->sample, "s2");
  bam_destroy1(rec);
  // Without the modifier the third input has no read group.
  bool threw;
  EXPECT_NE(mergeErrors(in, &threw).find("There is no readgroup (@RG) in BAM file " + in.path(2)), std::string::npos);
  EXPECT_TRUE(threw);
}

// A header without @RG lines over reads that carry RG tags: the message
// names the groups of the first reads and the rewrites that declare them,
// and those rewrites, one line each, make the reads' groups whole.
TEST(MergedBamHeader, NoReadGroupLineNamesTheReadsGroups) {
  // The header is the same for each case, so the reads' tags alone decide the advice. If all reads
  // are tagged, both rewrites and a header edit are offered; if some are untagged, rewrites only;
  // if none is tagged, samtools addreplacerg.
  const std::string header = std::string(kHd) + kSq;
  struct Case {
    // Order and repetition among the reads do not show in the message: g2, g1, g2 is reported as
    // g1, g2.
    std::vector<std::string> groups;  // of the records; "" for none
    std::string message;              // {0} for the path
  } cases[] = {
      {{"g2", "g1", "g2"},
       "Error: There is no readgroup (@RG) in BAM file {0}, whose first reads carry the read groups g1, g2; declare "
       "them with --replace_rg '=ID:g1\\tSM:SAMPLE' --replace_rg '=ID:g2\\tSM:SAMPLE' before -i {0}, or write them "
       "into its header: samtools view -H {0} > {d}in0.header.sam && printf '@RG\\tID:g1\\tSM:SAMPLE\\n@RG\\tID:g2\\t"
       "SM:SAMPLE\\n' >> {d}in0.header.sam && samtools reheader {d}in0.header.sam {0} > {d}in0.fixed.bam && "
       "samtools index {d}in0.fixed.bam\n"},
      {{"g1", ""},
       "Error: There is no readgroup (@RG) in BAM file {0}, whose first reads carry the read groups g1 and reads "
       "without one; declare them (the reads without one in a group of their own) with --replace_rg "
       "'=ID:ID\\tSM:SAMPLE' --replace_rg '=ID:g1\\tSM:SAMPLE' before -i {0}\n"},
      {{""}, "Error: There is no readgroup (@RG) in BAM file {0}; add one with samtools addreplacerg -r "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Inputs in;
    std::vector<std::string> records;
    for (size_t i = 0; i < c.groups.size(); ++i)
      records.push_back(Inputs::record("q" + std::to_string(i), c.groups[i]));
    in.addRecords(header, records);
    expectRefusal(in, c.message);
    // The records were read through a handle of their own.
    bam1_t* rec = nullptr;
    ASSERT_GT(in.handle(0).bam_read1(rec), 0);
    // q0 is the first record of the file. Had the search for groups moved this handle's position,
    // a later record or the end of the file would turn up here.
    EXPECT_STREQ(bam_get_qname(rec), "q0");
    bam_destroy1(rec);
  }

  // The rewrites named: each adds its line, and every read finds its group.
  Inputs in;
  in.addRecords(header, {Inputs::record("q0", "g1"), Inputs::record("q1", "g2")});
  ReadGroupModifier first(0), second(0);
  // These are the options printed by the first case above, taken over with their backslash and t,
  // so the test also proves that the advice can be followed literally.
  ASSERT_TRUE(first.parse("=ID:g1\\tSM:SAMPLE"));
  ASSERT_TRUE(second.parse("=ID:g2\\tSM:SAMPLE"));
  std::vector<const ReadGroupRewrite*> mods{&first, &second};
  MergedBamHeader h(in.list(), &mods);
  EXPECT_EQ(h.readGroupLines, (std::vector<std::string>{"@RG\tID:g1\tSM:SAMPLE", "@RG\tID:g2\tSM:SAMPLE"}));
  bam1_t* rec = nullptr;
  for (const char* group : {"g1", "g2"}) {
    ASSERT_GT(in.handle(0).bam_read1(rec), 0);
    // Both rewrites run on each record, and neither may take over a read that already carries the
    // other's group: q0 is still g1 after second has run, and q1 is still g2 after first.
    first.rewriteRecord(rec, 0);
    second.rewriteRecord(rec, 0);
    EXPECT_STREQ(h.readGroupOf(rec, 0).first->id, group);
  }
  bam_destroy1(rec);
}

// Header and record text with control bytes is quoted with them escaped:
// an ESC reaches no terminal, a CR cuts no line.
TEST(MergedBamHeader, MessagesEscapeControlBytesOfTheirInput) {
  // A hex escape in a C++ literal swallows all hex digits that follow it, so \x1b must be followed
  // by a character outside 0-9 and a-f, such as the h in the contig name. The doubled backslashes
  // in the messages stand for the escaped text as printed.
  struct Case {
    const char* site;
    std::vector<std::string> headers;  // one input each
    std::vector<std::string> records;  // of the first input
    std::string message;               // {0} for the first input's path
  } cases[] = {
      {"read group without SM", {std::string(kHd) + kSq + "@RG\tID:a\x1b[2Jb\n"}, {},
       "Error: Readgroup a\\x1b[2Jb from BAM file {0} has no SM tag; name its sample, keeping its other tags, with "
       "--replace_rg 'a\\x1b[2Jb=ID:a\\x1b[2Jb\\tSM:SAMPLE'"},
      {"groups of reads", {std::string(kHd) + kSq}, {Inputs::record("q", "g\r1")},
       "carry the read groups g\\r1; declare them with --replace_rg '=ID:g\\r1\\tSM:SAMPLE' before"},
      {"contig of two lengths",
       {std::string(kHd) + "@SQ\tSN:c\x1bh\tLN:5\n@RG\tID:a\tSM:s\n",
        std::string(kHd) + "@SQ\tSN:c\x1bh\tLN:6\n@RG\tID:a\tSM:s\n"},
       {},
       "Error: Incompatible contig length (c\\x1bh) among input BAM files\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    Inputs in;
    for (size_t i = 0; i < c.headers.size(); ++i)
      in.addRecords(c.headers[i], i ? std::vector<std::string>() : c.records);
    const std::string err = expectRefusal(in, c.message);
    // Finding the escaped message does not rule out a raw byte elsewhere in the output, so the
    // whole text is scanned for ESC and CR.
    EXPECT_EQ(err.find_first_of("\x1b\r"), std::string::npos) << err;
  }

  // A read's name and group, quoted when the group is not in the header.
  Inputs in;
  // The group z\x1bz is missing from the header on purpose. Construction succeeds all the same,
  // because a read's group is looked up only when readGroupOf is called.
  in.addRecords(std::string(kHd) + kSq + "@RG\tID:a\tSM:s\n", {Inputs::record("r\x1bx", "z\x1bz")});
  MergedBamHeader h(in.list(), nullptr);
  bam1_t* rec = nullptr;
  ASSERT_GT(in.handle(0).bam_read1(rec), 0);
  try {
    h.readGroupOf(rec, 0);
    ADD_FAILURE() << "no exception";
  } catch (const InputError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.find('\x1b'), std::string::npos) << what;
    EXPECT_NE(what.find("Read r\\x1bx from " + in.path(0) + " has a readgroup z\\x1bz not present"), std::string::npos)
        << what;
  }
  bam_destroy1(rec);
}

TEST(MergedBamHeader, CheckContigsAgainstReference) {
  const char* names[] = {"chr1", "chr2", "chr3"};
  // The reference order is chr2, chr1, chr3, which is the reverse of kSq for the first two. The
  // last number of each entry is the length that the inputs must match.
  const std::vector<Contig> ref{{names[1], 0, 500}, {names[0], 0, 1000}, {names[2], 0, 9}};
  {
    // Inputs in another order than the reference, each in reference order
    // itself: reordered.
    Inputs in;
    in.add(std::string(kHd) + "@SQ\tSN:chr2\tLN:500\n@RG\tID:a\tSM:s\n", "");
    in.add(std::string(kHd) + "@SQ\tSN:chr2\tLN:500\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:a\tSM:s\n", "");
    MergedBamHeader h(in.list(), nullptr);
    // 0 means accepted. chr3 exists in the reference alone, which is no error, and it is not added
    // either: the header keeps two contigs and contigIndex gives -1 for it.
    EXPECT_EQ(h.checkContigs(ref), 0);
    ASSERT_EQ(h.contigs.size(), 2u);
    EXPECT_STREQ(h.contigs[0].name, "chr2");
    EXPECT_EQ(h.contigIndex("chr1"), 1);
    EXPECT_EQ(h.contigIndex("chr2"), 0);
    EXPECT_EQ(h.contigIndex("chr3"), -1);
    // The whole name has to match, so a mere prefix is not found, and a null name is answered with
    // -1 as well.
    EXPECT_EQ(h.contigIndex("chr"), -1);
    EXPECT_EQ(h.contigIndex(nullptr), -1);
    EXPECT_EQ(h.contigTids[1], (std::vector<int32_t>{0, 1}));
    // The first input's header has chr2 only, so its entry for chr1, merged contig 1, is -1.
    EXPECT_EQ(h.contigTids[0], (std::vector<int32_t>{0, -1}));
  }
  struct Case {
    const char* name;
    std::string sq;
    std::string message;
  } cases[] = {
      // The first contig out of place, with the commands that reorder the
      // file (run as printed in InputSetupDriverTest).
      {"order", "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n",
       "Contigs in bam file {0} are not in the same order as the reference contigs. The input bam file need be sorted "
       "in the reference order.\nError: The header of {0} lists chr2 after chr1, where ref.fa lists it before; "
       "samtools sort keeps a header's order: put its records in the reference's order with { samtools view -H "
       "--no-PG {0} | grep '^@HD'; awk -v OFS='\\t' '{print \"@SQ\", \"SN:\" $1, \"LN:\" $2}' ref.fa.fai; samtools "
       "view -H --no-PG {0} | grep -v -e '^@HD' -e '^@SQ'; samtools view {0}; } | samtools sort -o "
       "{d}in0.reordered.bam - && samtools index {d}in0.reordered.bam, then give -i {d}in0.reordered.bam\n"},
      {"missing", "@SQ\tSN:chrX\tLN:5\n",
       "Error: Contig chrX from the bam files is not present in the reference\n"
       "Error: The reads of {0} were aligned to another reference than ref.fa (their contig names are not the "
       "reference's): give the reference they were aligned to, with the reads' contig names and lengths, or align "
       "the reads to ref.fa\n"},
      {"size", "@SQ\tSN:chr3\tLN:10\n",
       "Error: Contig chr3 has different size in the bam files than in the reference\n"
       "Error: The reads of {0} were aligned to another reference than ref.fa (their contigs have other lengths): "
       "give the reference they were aligned to, with the reads' contig names and lengths, or align the reads to "
       "ref.fa\n"},
  };
  // Each case breaks one rule against ref: chr1 before chr2 reverses its order, chrX does not
  // occur in it, and chr3 has length 10 where ref has 9.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    // The record has no RG tag, but the @RG line in the header is enough for construction, and no
    // read group is looked up in this test.
    in.add(std::string(kHd) + c.sq + "@RG\tID:a\tSM:s\n", "");
    MergedBamHeader h(in.list(), nullptr);
    testing::internal::CaptureStderr();
    // checkContigs reports failure by returning -1 and printing, not by throwing. The second
    // argument supplies the name that the messages quote; the test creates no such file.
    EXPECT_EQ(h.checkContigs(ref, "ref.fa"), -1);
    // The output is compared whole here, unlike in expectRefusal, so an additional line would fail
    // the test too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), withPaths(in, c.message));
  }
}

TEST(MergedBamHeader, FormatHeaderLine) {
  // ID comes first wherever it was given, and the other tags follow in name order: SM, ID, LB
  // turns into ID, LB, SM.
  EXPECT_EQ(formatHeaderLine("RG", {{"SM", "s"}, {"ID", "x"}, {"LB", "l"}}), "@RG\tID:x\tLB:l\tSM:s");
  EXPECT_EQ(formatProgramLine({{"PN", "p"}}), "@PG\tPN:p");
  std::vector<std::string> lines{"a", "b", "a", "c", "b"};
  // The first occurrence of each line stays in its place, including for duplicates that are not
  // neighbours.
  removeDuplicateLines(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
