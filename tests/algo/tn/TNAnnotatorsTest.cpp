// The annotators of TNhaplotyper's records.

#include "algo/tn/TNAnnotators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "algo/annotator/AnnotatorTestUtil.h"
#include "algo/tn/TNAnnotatorSite.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace tn {
namespace {

// Checks what the tumour-normal annotators write into a VCF record and which totals they leave for
// other code. The tests of counts and positions fill a Site with reads, whose rows hold a
// likelihood per allele with REF first, then call run and compare the record's FORMAT or INFO
// values as text, where "-" stands for a missing field. Every run starts from a new record, but
// runs on one Site share its reads and its out member. The last two tests cover a context of the
// wrong type and the trace switches, which outlive a test and so have to be turned off again.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using tnannotest::format;
using tnannotest::info;
using tnannotest::Site;

// The zero entry ends the table: run hands over a bare pointer without a count, so a table must
// keep it as its last row.
const AnnotationFieldDef kDepthFields[] = {{kFormatField, "AD", ".", "Integer", "\"\""},
                                           {0, nullptr, nullptr, nullptr, nullptr}};
// STR is a Flag with Number 0 and has no value to compare, so its test asks only whether the key
// is present.
const AnnotationFieldDef kRepeatFields[] = {{kInfoField, "RPA", ".", "Integer", "\"\""},
                                            {kInfoField, "RU", "1", "String", "\"\""},
                                            {kInfoField, "STR", "0", "Flag", "\"\""},
                                            {0, nullptr, nullptr, nullptr, nullptr}};

TEST(TNAnnotators, WhichReadsEachSampleCounts) {
  Site s;
  s.add(1, {-3, 0}, 0x1 | 0x40, 60, 3);  // tumour alt, F1R2
  s.add(1, {0, -3}, 0x1 | 0x80, 60, 2);  // tumour ref, F2R1
  s.add(1, {-3, 0}, 0x1 | 0x40, 0);      // mapping quality 0: AD only
  s.add(1, {-3, 0}, 0x1 | 0x40, 255);    // 255: AD only
  // The lead has to be above 0.2, not equal to it. This read and the next sit on the limit from
  // both sides, so a change to "at least 0.2" would raise both tumour AD counts.
  s.add(1, {0, -0.2}, 0x1 | 0x40, 60);   // a lead of exactly 0.2: nowhere
  s.add(1, {-0.2, 0}, 0x1 | 0x40, 60);
  s.add(1, {kNaN, 0}, 0x1 | 0x40, 60);   // takes no part
  s.add(1, {-3, 0}, 0x1 | 0x40, 60, 1, 90, 0x7);  // not marked for annotation
  s.add(0, {0, -3}, 0x1 | 0x40, 60, 4);  // normal ref
  // The mapping quality limits tried on the tumour do not hold for the normal: these two reads
  // appear in its AD, its QSS and its F2R1 count.
  s.add(0, {-3, 0}, 0x1 | 0x80, 0, 2);   // normal alt at mapping quality 0: counted everywhere
  const VCFRecord ad = s.run<DepthPerAlleleAnnotator>(kDepthFields);
  // The alternate count is 3 + 1 + 1: the three ordinary reads and those with mapping quality 0
  // and 255. QSS below leaves the last two out, so it has 3 x 30 = 90 and not 150.
  EXPECT_EQ("2,5", format(ad, "T", "AD"));
  EXPECT_EQ("4,2", format(ad, "N", "AD"));
  // The annotators also store the normal's alternate total in the shared out member. It has to
  // match the second AD number of sample N.
  EXPECT_EQ(2, s.out.normalAltCount);
  const VCFRecord qss = s.run<BaseQualSumPerAlleleAnnotator>(kBaseQualSumFields);
  EXPECT_EQ("60,90", format(qss, "T", "QSS"));
  EXPECT_EQ("120,60", format(qss, "N", "QSS"));
  EXPECT_EQ(60, s.out.normalAltQualSum);
  // With REF C the fraction is F2R1 over all alternate reads: 0 of 3 for the tumour and 2 of 2 for
  // the normal.
  const VCFRecord oxog = s.run<OxoGReadCountsAnnotator>(kOxoGFields);
  const struct {
    const char* key;
    const char* tumor;
    const char* normal;
  } cases[] = {{"ALT_F1R2", "3", "0"}, {"ALT_F2R1", "0", "2"}, {"REF_F1R2", "0", "4"},
               {"REF_F2R1", "2", "0"}, {"FOXOG", "0.000", "1.000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.tumor, format(oxog, "T", c.key));
    EXPECT_EQ(c.normal, format(oxog, "N", c.key));
  }
}

// AD compares REF with the called allele alone; the other annotators use
// only the reads whose best allele is REF or the called one.
TEST(TNAnnotators, ReadsWhoseBestIsAnotherAlternate) {
  const struct {
    int calledAlt;
    const char* ad;
    const char* qss;
    const char* altF1R2;
  } cases[] = {{0, "1,3", "30,30", "1"}, {1, "1,3", "30,60", "2"}};
  // With A called, AD takes the two reads that fit G best as A reads, because A still leads REF,
  // giving 3. QSS and ALT_F1R2 keep only the one read that fits A best. With G called they keep
  // two, hence 60 and 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calledAlt);
    Site s;
    s.alts = {Allele{"A", 1}, Allele{"G", 1}};
    s.context.calledAlt = c.calledAlt;
    s.add(1, {-3, -1, 0}, 0x1 | 0x40, 60, 2);  // best G; A leads REF by 2
    s.add(1, {-3, 0, -1});                     // best A; G leads REF by 2
    s.add(1, {0, -3, -3});
    EXPECT_EQ(c.ad, format(s.run<DepthPerAlleleAnnotator>(kDepthFields), "T", "AD"));
    EXPECT_EQ(c.qss, format(s.run<BaseQualSumPerAlleleAnnotator>(kBaseQualSumFields), "T", "QSS"));
    EXPECT_EQ(c.altF1R2, format(s.run<OxoGReadCountsAnnotator>(kOxoGFields), "T", "ALT_F1R2"));
  }
}

// Three F1R2 alternates and one F2R1 give 1/4 for C>A but 3/4 for G>T, as the reference base
// decides which orientation is the numerator. For an indel the fraction is "." while the
// orientation counts are still written.
TEST(TNAnnotators, OxoGFractionByReferenceBase) {
  const struct {
    const char* ref;
    const char* alt;
    uint16_t flag;  // of every read
    const char* foxog;
    const char* altF1R2;
    const char* altF2R1;
  } cases[] = {{"C", "A", 0x1 | 0x40, "0.250", "3", "1"}, {"G", "T", 0x1 | 0x40, "0.750", "3", "1"},
               // Unpaired reads would be F2R1 by their flags: counted nowhere.
               {"G", "T", 0, ".", "0", "0"},
               {"A", "AT", 0, ".", "0", "0"},  // an insertion of unpaired reads
               {"A", "AT", 0x1 | 0x40, ".", "3", "1"}, {"AT", "A", 0x1 | 0x40, ".", "3", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + ">" + c.alt);
    Site s;
    s.context.ref = Allele{c.ref, static_cast<int>(std::string(c.ref).size())};
    s.alts = {Allele{c.alt, static_cast<int>(std::string(c.alt).size())}};
    s.add(1, {-3, 0}, c.flag, 60, 3);  // F1R2 when paired
    // The fourth read takes the other orientation only in the paired cases. With flag 0 it stays
    // unpaired too, so that nothing is counted.
    s.add(1, {-3, 0}, c.flag ? uint16_t(0x1 | 0x80) : uint16_t(0), 60, 1);
    const VCFRecord r = s.run<OxoGReadCountsAnnotator>(kOxoGFields);
    EXPECT_EQ(c.foxog, format(r, "T", "FOXOG"));
    EXPECT_EQ(c.altF1R2, format(r, "T", "ALT_F1R2"));
    EXPECT_EQ(c.altF2R1, format(r, "T", "ALT_F2R1"));
  }
}

TEST(TNAnnotators, TandemRepeatsOfTheCalledIndel) {
  const struct {
    const char* ref;
    const char* alt;
    const char* window;  // reference from POS
    const char* ru;
    const char* rpa;
    int unitLength;
  } cases[] = {
      {"AT", "ATT", "ATTTTG", "T", "4,5", 1},
      {"AC", "AGT", "ACGGGG", "-", "-", 0},         // the reference allele is no repeat of GT
      {"C", "A", "CTTTT", "-", "-", 0},             // a substitution
      {"AC", "CA", "ACACAC", "-", "-", 0},          // an MNV inside a repeat
      {"ACA", "A", "ACACACAG", "CA", "3,2", 2},
      {"ACACA", "A", "ACACACAG", "CA", "3,1", 2},   // two units out of three
      {"A", "ACA", "ACACAG", "CA", "2,3", 2},
  };
  // Units are counted from the base after POS. For ACACA>A the window goes on with CACACAG, three
  // units of CA, and the deletion takes two of them, so RPA is "3,1". For A>ACA it goes on with
  // CACAG, two units, and one is added.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + ">" + c.alt);
    Site s;
    s.context.ref = Allele{c.ref, static_cast<int>(std::string(c.ref).size())};
    s.alts = {Allele{c.alt, static_cast<int>(std::string(c.alt).size())}};
    s.context.refBases = c.window;
    s.context.refBegin = 100;
    // The end is exclusive: a window of 6 bases from 100 ends at 106.
    s.context.refEnd = 100 + static_cast<uint32_t>(std::string(c.window).size());
    const VCFRecord r = s.run<TandemRepeatAnnotator>(kRepeatFields);
    EXPECT_EQ(c.ru, info(r, "RU"));
    EXPECT_EQ(c.rpa, info(r, "RPA"));
    // A unit length of 0 marks a call that is no repeat, and STR must be present exactly when the
    // length is above 0.
    EXPECT_EQ(c.unitLength, s.out.repeatUnitLength);
    EXPECT_EQ(c.unitLength > 0, r.info.count("STR") > 0);
  }
}

// One read counts: it starts at 90, so POS 100 has 10 bases to its left and 100 - 1 - 10 = 89 to
// its right. The deviation of a single value from its own median is 0. The other reads have
// offsets 50 and 40, which would move the median if they were let in.
TEST(TNAnnotators, PositionInTumourReads) {
  Site s;
  s.add(1, {-3, 0}, 0x1, 60, 1, 90);   // POS at read offset 10 of 100
  s.add(0, {-3, 0}, 0x1, 60, 1, 50);   // the normal's reads do not count
  s.add(1, {0, -3}, 0x1, 60, 1, 60);   // nor reference reads
  s.add(1, {-3, 0}, 0x1, 255, 1, 60);  // nor mapping quality 255
  const VCFRecord r = s.run<PositionInReadAnnotator>(kPositionInReadFields);
  EXPECT_EQ("10.00", info(r, "MEDIAN_LEFT_OFFSET"));
  EXPECT_EQ("89.00", info(r, "MEDIAN_RIGHT_OFFSET"));
  EXPECT_EQ("0.00", info(r, "MAD_LEFT_OFFSET"));
  EXPECT_EQ("0.00", info(r, "MAD_RIGHT_OFFSET"));
  EXPECT_EQ(10, s.out.medianLeftOffset);
  EXPECT_EQ(89, s.out.medianRightOffset);

  // No alternate read: nothing written, the values stay -1.
  Site none;
  none.add(1, {0, -3});
  const VCFRecord n = none.run<PositionInReadAnnotator>(kPositionInReadFields);
  EXPECT_EQ("-", info(n, "MEDIAN_LEFT_OFFSET"));
  EXPECT_EQ(-1, none.out.medianLeftOffset);
  EXPECT_EQ(-1, none.out.madRightOffset);
}

// The annotators take the general context type but need the tumour-normal one. A reference cast
// that fails throws std::bad_cast, so a wrong context cannot pass as a site without reads.
TEST(TNAnnotators, AnotherContextIsRefused) {
  AnnotationContext other;
  VCFRecord r;
  DepthPerAlleleAnnotator ad(kDepthFields, false);
  EXPECT_THROW(ad.annotate(r, other), std::bad_cast);
  TandemRepeatAnnotator tr(kRepeatFields, false);
  EXPECT_THROW(tr.annotate(r, other), std::bad_cast);
}

TEST(TNAnnotators, TraceSwitchSetOnOneThreadIsSeenOnAnother) {
  setAnnotatorTraces(false);
  // The switches are set on one thread and read on another, neither being the test's own. A switch
  // kept per thread would still be false in the second. Each join comes before the next step, so
  // the accesses are ordered.
  std::thread([] { setAnnotatorTraces(true); }).join();
  bool seen = false;
  std::thread([&] { seen = traceDepthPerAllele && traceBaseQualSum && tracePositionInRead; }).join();
  EXPECT_TRUE(seen);
  Site s;
  s.add(1, {-3, 0});
  testing::internal::CaptureStderr();
  s.run<DepthPerAlleleAnnotator>(kDepthFields);
  s.run<BaseQualSumPerAlleleAnnotator>(kBaseQualSumFields);
  s.run<PositionInReadAnnotator>(kPositionInReadFields);
  const std::string err = testing::internal::GetCapturedStderr();
  // Turned off before the comparison, so that the tests that follow in this process print no trace
  // lines.
  setAnnotatorTraces(false);
  EXPECT_EQ("AD alt for T : R0 r \nQSS alt : r 30\nLEFT_PIR add read r value 10\nRIGHT_PIR add read r value 89\n", err);
}

}  // namespace
}  // namespace tn
