#include "readdata/bam/MergedBamHeader.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/BAMRead.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/ReadGroupModifier.h"
#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

const char kHd[] = "@HD\tVN:1.6\tSO:coordinate\n";
const char kSq[] = "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n";

// Inputs made by samtools from SAM text; one record per input carrying the
// given RG (none when empty).
class Inputs {
 public:
  void add(const std::string& header, const std::string& rg = "a") {
    const std::string base = dir_.file("in" + std::to_string(handles_.size()));
    std::string sam = header + "r" + std::to_string(handles_.size()) + "\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII";
    if (!rg.empty()) sam += "\tRG:Z:" + rg;
    testutil::writeFile(base + ".sam", sam + "\n");
    testutil::CommandResult r =
        testutil::runShell("samtools view --no-PG -b -o " + base + ".bam " + base + ".sam");
    ASSERT_EQ(r.status, 0) << r.err;
    handles_.push_back(openAlignmentFile(base + ".bam", nullptr, false));
  }
  std::vector<BAMHandle*> list() const {
    std::vector<BAMHandle*> out;
    for (const auto& h : handles_) out.push_back(h.get());
    return out;
  }
  std::string path(size_t i) const { return handles_[i]->path(); }
  BAMHandle& handle(size_t i) { return *handles_[i]; }

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<BAMHandle>> handles_;
};

// Builds the merged header; returns the captured standard error, and
// whether construction threw "Invalid input BAM files".
std::string mergeErrors(const Inputs& in, bool* threw, const std::vector<const ReadGroupRewrite*>* mods = nullptr) {
  testing::internal::CaptureStderr();
  *threw = false;
  try {
    MergedBamHeader h(in.list(), mods);
  } catch (const std::runtime_error& e) {
    *threw = std::string(e.what()) == "Error: Invalid input BAM files";
  }
  return testing::internal::GetCapturedStderr();
}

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
  EXPECT_EQ(h.contigTids[0], (std::vector<int32_t>{0, 1, -1}));
  EXPECT_EQ(h.contigTids[1], (std::vector<int32_t>{0, 1, 2}));
  ASSERT_EQ(h.readGroups.size(), 3u);
  EXPECT_EQ(h.readGroupLines[0], "@RG\tID:a\tPL:ILLUMINA\tSM:s1");
  EXPECT_STREQ(h.readGroups[0].platform, "ILLUMINA");
  EXPECT_EQ(h.readGroups[0].header, &h);
  ASSERT_EQ(h.samples.size(), 2u);
  EXPECT_STREQ(h.samples[0], "s1");
  EXPECT_EQ(h.readGroups[1].sampleId, 1);
  EXPECT_EQ(h.readGroups[2].sampleId, 0);
  EXPECT_EQ(h.inputProgramLines, std::vector<std::string>{"@PG\tID:bwa"});
  EXPECT_EQ(h.inputPrograms.size(), 2u);
  EXPECT_EQ(h.inputPrograms[1].input, 1);
  EXPECT_EQ(h.commentLines, std::vector<std::string>{"@CO\thello"});
  EXPECT_TRUE(h.otherLines.empty());

  // Records of both inputs find their read group.
  bam1_t* rec = nullptr;
  ASSERT_GT(in.handle(1).bam_read1(rec), 0);
  auto rg = h.readGroupOf(rec, 1);
  EXPECT_STREQ(rg.first->id, "b");
  EXPECT_EQ(rg.second, 1);
  BAMRead read(rec, rg.first, false, 1);
  EXPECT_STREQ(read.contigName(), "chr1");
  EXPECT_EQ(read.mateContigName(), nullptr);
  bam_aux_del(rec, bam_aux_find(rec, "RG"));
  try {
    h.readGroupOf(rec, 1);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Error: Read r1 from " + in.path(1) + " has no readgroup\n");
  }
  bam_aux_append(rec, "RG", 'Z', 2, reinterpret_cast<const uint8_t*>("z"));
  try {
    h.readGroupOf(rec, 1);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error: Read r1 from " + in.path(1) + " has a readgroup z not present in the BAM header\n");
  }
  bam_destroy1(rec);
}

TEST(MergedBamHeader, InvalidInputs) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    std::string message;  // with {0} and {1} for the input paths
  } cases[] = {
      {"length", std::string(kHd) + kSq + "@RG\tID:a\tSM:s\n",
       std::string(kHd) + "@SQ\tSN:chr1\tLN:999\n@RG\tID:a\tSM:s\n",
       "Error: Incompatible contig length (chr1) among input BAM files\n"},
      {"unsorted", std::string("@HD\tVN:1.6\tSO:unsorted\n") + kSq + "@RG\tID:a\tSM:s\n", "",
       "Error: BAM file {0} is not sorted by coordinate\n"},
      {"no SO", std::string("@HD\tVN:1.6\n") + kSq + "@RG\tID:a\tSM:s\n", "",
       "Error: BAM file {0} is not sorted by coordinate\n"},
      {"no HD", std::string(kSq) + "@RG\tID:a\tSM:s\n", "", "Error: The header line (@HD) is missing in BAM file {0}\n"},
      {"no RG", std::string(kHd) + kSq, "",
       "Error: There is no readgroup (@RG) in BAM file {0}; add one with samtools addreplacerg"},
      {"no SM", std::string(kHd) + kSq + "@RG\tID:a\n", "",
       "Error: Readgroup a from BAM file {0} has no SM tag; name its sample with samtools addreplacerg -w"},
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
    in.add(c.first, c.first.find("@RG") != std::string::npos ? "a" : "");
    if (!c.second.empty()) in.add(c.second);
    bool threw;
    const std::string err = mergeErrors(in, &threw);
    EXPECT_TRUE(threw);
    std::string expected = c.message;
    for (size_t i = 0; i < 2; ++i) {
      const std::string key = "{" + std::to_string(i) + "}";
      for (size_t at; (at = expected.find(key)) != std::string::npos;) expected.replace(at, 3, in.path(i));
    }
    EXPECT_NE(err.find(expected), std::string::npos) << err;
  }
}

TEST(MergedBamHeader, ReadGroupReplacement) {
  Inputs in;
  in.add(std::string(kHd) + kSq + "@RG\tID:rg1\tSM:s1\n", "rg1");
  in.add(std::string(kHd) + kSq + "@RG\tID:rg1\tSM:s1\n", "rg1");
  in.add(std::string(kHd) + kSq, "");
  ReadGroupModifier second(1), added(2);
  ASSERT_TRUE(second.parse("rg1=ID:rg2\tSM:s2"));
  ASSERT_TRUE(added.parse("=ID:rg3\tSM:s3"));
  std::vector<const ReadGroupRewrite*> mods{&second, &added};
  MergedBamHeader h(in.list(), &mods);
  ASSERT_EQ(h.readGroups.size(), 3u);
  EXPECT_EQ(h.readGroupLines[1], "@RG\tID:rg2\tSM:s2");
  EXPECT_EQ(h.readGroupLines[2], "@RG\tID:rg3\tSM:s3");
  bam1_t* rec = nullptr;
  ASSERT_GT(in.handle(2).bam_read1(rec), 0);
  added.rewriteRecord(rec, 2);
  EXPECT_STREQ(h.readGroupOf(rec, 2).first->id, "rg3");
  ASSERT_GT(in.handle(1).bam_read1(rec), 0);
  second.rewriteRecord(rec, 1);
  EXPECT_STREQ(h.readGroupOf(rec, 1).first->sample, "s2");
  bam_destroy1(rec);
  // Without the modifier the third input has no read group.
  bool threw;
  EXPECT_NE(mergeErrors(in, &threw).find("There is no readgroup (@RG) in BAM file " + in.path(2)), std::string::npos);
  EXPECT_TRUE(threw);
}

TEST(MergedBamHeader, CheckContigsAgainstReference) {
  const char* names[] = {"chr1", "chr2", "chr3"};
  const std::vector<Contig> ref{{names[1], 0, 500}, {names[0], 0, 1000}, {names[2], 0, 9}};
  {
    // Inputs in another order than the reference, each in reference order
    // itself: reordered.
    Inputs in;
    in.add(std::string(kHd) + "@SQ\tSN:chr2\tLN:500\n@RG\tID:a\tSM:s\n", "");
    in.add(std::string(kHd) + "@SQ\tSN:chr2\tLN:500\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:a\tSM:s\n", "");
    MergedBamHeader h(in.list(), nullptr);
    EXPECT_EQ(h.checkContigs(ref), 0);
    ASSERT_EQ(h.contigs.size(), 2u);
    EXPECT_STREQ(h.contigs[0].name, "chr2");
    EXPECT_EQ(h.contigIndex("chr1"), 1);
    EXPECT_EQ(h.contigIndex("chr2"), 0);
    EXPECT_EQ(h.contigIndex("chr3"), -1);
    EXPECT_EQ(h.contigIndex("chr"), -1);
    EXPECT_EQ(h.contigIndex(nullptr), -1);
    EXPECT_EQ(h.contigTids[1], (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(h.contigTids[0], (std::vector<int32_t>{0, -1}));
  }
  struct Case {
    const char* name;
    std::string sq;
    std::string message;
  } cases[] = {
      {"order", "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n",
       "Contigs in bam file {0} are not in the same order as the reference contigs. The input bam file need be sorted "
       "in the reference order.\n"},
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.add(std::string(kHd) + c.sq + "@RG\tID:a\tSM:s\n", "");
    MergedBamHeader h(in.list(), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.checkContigs(ref, "ref.fa"), -1);
    std::string expected = c.message;
    const size_t at = expected.find("{0}");
    if (at != std::string::npos) expected.replace(at, 3, in.path(0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  }
}

TEST(MergedBamHeader, FormatHeaderLine) {
  EXPECT_EQ(formatHeaderLine("RG", {{"SM", "s"}, {"ID", "x"}, {"LB", "l"}}), "@RG\tID:x\tLB:l\tSM:s");
  EXPECT_EQ(formatProgramLine({{"PN", "p"}}), "@PG\tPN:p");
  std::vector<std::string> lines{"a", "b", "a", "c", "b"};
  removeDuplicateLines(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
