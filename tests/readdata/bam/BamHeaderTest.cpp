/*
 * Checks that header text parsed on its own gives the same contigs as the binary header read from
 * sample.bam, that a copy keeps text and names, and that a malformed @SQ line is refused.
 */
#include "readdata/bam/BamHeader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "readdata/bam/BAMHandle.h"
#include "support/TestUtil.h"

namespace {

TEST(BamHeader, FromTextMatchesTheFilesHeader) {
  const std::string path = testutil::dataPath("sample.bam");
  std::unique_ptr<BAMHandle> h = openAlignmentFile(path, nullptr, false);
  h->readHeader();
  const std::string text(h->header()->text, h->header()->l_text);
  std::string why;
  bam_header_t* parsed = bam_header_from_text(text, &why);
  ASSERT_NE(parsed, nullptr) << why;
  ASSERT_EQ(parsed->n_targets, h->header()->n_targets);
  for (int32_t i = 0; i < parsed->n_targets; ++i) {
    EXPECT_STREQ(parsed->target_name[i], h->header()->target_name[i]);
    EXPECT_EQ(parsed->target_len[i], h->header()->target_len[i]);
  }
  bam_header_t* copy = bam_header_dup(parsed);
  EXPECT_EQ(std::string(copy->text, copy->l_text), text);
  EXPECT_STREQ(copy->target_name[2], parsed->target_name[2]);
  bam_header_free(copy);
  bam_header_free(parsed);
}

TEST(BamHeader, RejectsIncompleteSequenceLines) {
  // One line each without SN, without LN, with a non-numeric LN and with a negative one; each must
  // give null and a reason that names @SQ.
  for (const char* text : {"@SQ\tLN:10\n", "@SQ\tSN:a\n", "@SQ\tSN:a\tLN:x\n", "@SQ\tSN:a\tLN:-5\n"}) {
    std::string why;
    EXPECT_EQ(bam_header_from_text(text, &why), nullptr) << text;
    EXPECT_NE(why.find("@SQ"), std::string::npos);
  }
  // A null why is accepted, and a header with no @SQ line is valid with zero targets, not a
  // failure.
  bam_header_t* empty = bam_header_from_text("@HD\tVN:1.6\n", nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->n_targets, 0);
  bam_header_free(empty);
}

}  // namespace
