/*
 * Checks how the @PG lines of several inputs merge into one header, how bad program chains are
 * reported, and what text and contig table come out of a build. The two chain tests fill a
 * BamHeaderSource and pass it to a shared helper, which adds this program's own line and returns
 * the merged lines. The last test drives the builder directly and reads the finished header.
 */
#include "readdata/bam/BamHeaderBuilder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"

namespace {

// Errors raised by construction, by addProgram or by programLines all leave through here, so the
// error test need not know which step rejects the input.
std::vector<std::string> ownAndMerged(const BamHeaderSource& src) {
  BamHeaderBuilder b(src);
  b.addProgram("kelmaron-Dedup", "driver --algo Dedup out.bam", "");
  return b.programLines();
}

// The own line is split in two because tags after ID are expected in alphabetical order, which
// puts PP between PN and VN.
const char* kOwn = "\tCL:driver --algo Dedup out.bam\tPN:kelmaron-Dedup";
const char* kVn = "\tVN:kelmaron-genomics-201808.03";

// Lines equal in all but ID collapse into one: b and a, both PN:bwa, leave only a. Differing lines
// that share an ID are both kept, one renamed from its PN, so the x with CL:2 becomes bwa_1. The
// own line is added once per chain end, hence two of them there, with PP:bwa_1 and PP:x.
TEST(BamHeaderBuilder, ProgramChains) {
  struct Case {
    const char* name;
    std::vector<BamHeaderSource::Program> programs;
    std::vector<std::string> expect;
  } cases[] = {
      {"one input",
       {{"@PG\tID:bwa\tPN:bwa\tVN:1\tCL:bwa mem", 0}},
       {"@PG\tID:bwa\tCL:bwa mem\tPN:bwa\tVN:1", std::string("@PG\tID:kelmaron-Dedup") + kOwn + "\tPP:bwa" + kVn}},
      {"same chain under two IDs",
       {{"@PG\tID:b\tPN:bwa", 0}, {"@PG\tID:a\tPN:bwa", 1}},
       {"@PG\tID:a\tPN:bwa", std::string("@PG\tID:kelmaron-Dedup") + kOwn + "\tPP:a" + kVn}},
      {"shared ID, different CL",
       {{"@PG\tID:x\tPN:bwa\tCL:2", 0}, {"@PG\tID:x\tPN:bwa\tCL:1", 1}},
       {"@PG\tID:x\tCL:1\tPN:bwa", "@PG\tID:bwa_1\tCL:2\tPN:bwa",
        std::string("@PG\tID:kelmaron-Dedup") + kOwn + "\tPP:bwa_1" + kVn,
        std::string("@PG\tID:kelmaron-Dedup_1") + kOwn + "\tPP:x" + kVn}},
      {"earlier own line",
       {{"@PG\tID:bwa\tPN:bwa", 0}, {"@PG\tID:kelmaron-Dedup\tPN:kelmaron-Dedup\tPP:bwa", 0}},
       {"@PG\tID:bwa\tPN:bwa", "@PG\tID:kelmaron-Dedup\tPN:kelmaron-Dedup\tPP:bwa",
        std::string("@PG\tID:kelmaron-Dedup_1") + kOwn + "\tPP:kelmaron-Dedup" + kVn}},
      {"no input program", {}, {std::string("@PG\tID:kelmaron-Dedup") + kOwn + kVn}},
      {"tags the other lacks are distinct records",
       {{"@PG\tID:p\tPN:a\tCL:z", 0}, {"@PG\tID:p\tPN:a\tVN:z", 1}},
       {"@PG\tID:p\tCL:z\tPN:a", "@PG\tID:a_1\tPN:a\tVN:z",
        std::string("@PG\tID:kelmaron-Dedup") + kOwn + "\tPP:a_1" + kVn,
        std::string("@PG\tID:kelmaron-Dedup_1") + kOwn + "\tPP:p" + kVn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BamHeaderSource src;
    src.inputPaths = {"in1.bam", "in2.bam"};
    src.programs = c.programs;
    EXPECT_EQ(ownAndMerged(src), c.expect);
  }
}

TEST(BamHeaderBuilder, ChainErrors) {
  struct Case {
    // The number beside each line is an index into inputPaths, so 1 makes the message name
    // in2.bam.
    std::vector<BamHeaderSource::Program> programs;
    const char* message;
  } cases[] = {
      {{{"@PG\tPN:x", 1}}, "Error: BAM file in2.bam has \"@PG\" line that doesn't contain 'ID'\n"},
      {{{"@PG\tID:a", 0}, {"@PG\tID:a", 0}}, "Error: BAM file in1.bam has duplicated \"@PG\" lines for 'ID' a\n"},
      {{{"@PG\tID:a", 0}, {"@PG\tID:b\tPP:a", 1}}, "Error: BAM file in2.bam has \"@PG\" line that has invalid 'PP' a\n"},
      {{{"@PG\tID:a\tPP:a", 0}},
       "Error: BAM file in1.bam has \"@PG\" lines that contains 'PP' attributes that create a cycle\n"},
      {{{"@PG\tID:a\tPP:b", 0}, {"@PG\tID:b\tPP:a", 0}},
       "Error: BAM file in1.bam has \"@PG\" lines that contains 'PP' attributes that create a cycle\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    BamHeaderSource src;
    src.inputPaths = {"in1.bam", "in2.bam"};
    src.programs = c.programs;
    try {
      ownAndMerged(src);
      // Reached only if nothing was thrown; it returns from the test, so later cases do not run.
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Repeating an ID is an error only within one input; across two inputs it is resolved by
  // renaming.
  BamHeaderSource ok;
  ok.inputPaths = {"in1.bam", "in2.bam"};
  ok.programs = {{"@PG\tID:a", 0}, {"@PG\tID:a\tCL:x", 1}};
  EXPECT_NO_THROW(ownAndMerged(ok));
}

TEST(BamHeaderBuilder, BuildsHeaderText) {
  BamHeaderSource src;
  src.inputPaths = {"in.bam"};
  src.contigs = {{"chr1", 0, 100}, {"chr2", 0, 50}};
  // UR is given before M5 to show that the output reorders tags; chr2 has no entry and still gets
  // SN and LN from its contig.
  src.sequenceTags["chr1"] = {{"SN", "chr1"}, {"LN", "100"}, {"UR", "u"}, {"M5", "abc"}};
  src.readGroupLines = {"@RG\tID:r1\tSM:s"};
  src.commentLines = {"@CO\thello"};
  src.otherLines = {"@XX\ty"};
  BamHeaderBuilder b(src);
  b.addProgram("kelmaron-ReadWriter", "cl", "");
  bam_header_t* h = b.build();
  EXPECT_EQ(std::string(h->text, h->l_text),
            "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:100\tM5:abc\tUR:u\n@SQ\tSN:chr2\tLN:50\n@RG\tID:r1\tSM:s\n"
            "@PG\tID:kelmaron-ReadWriter\tCL:cl\tPN:kelmaron-ReadWriter\tVN:kelmaron-genomics-201808.03\n"
            "@CO\thello\n@XX\ty\n");
  // Fatal on mismatch, so target_name[1] is not read from a shorter table.
  ASSERT_EQ(h->n_targets, 2);
  EXPECT_STREQ(h->target_name[1], "chr2");
  EXPECT_EQ(h->target_len[0], 100u);
  bam_header_destroy(h);
  std::free(h);
}

}  // namespace
