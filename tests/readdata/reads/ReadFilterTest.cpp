/*
 * Turns option text into read filters and read group modifiers and checks what they then do to
 * reads, header lines and records. Bad text is reported in different ways, and the tests pin each:
 * a message on stderr, an exception, a null filter or the end of the process. stderr is captured
 * around the call under test, and a capture has to be fetched before the next one starts. The last
 * test runs the driver program itself and compares its help output.
 */
#include "readdata/reads/ReadFilter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/FlagFilter.h"
#include "readdata/reads/QualCalFilter.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadGroupModifier.h"
#include "support/TestUtil.h"

namespace {

// Parts of a value apply from left to right on top of the current mask: drop sets bits, pass
// clears them. 0x704 with pass=DUP loses 0x400 and becomes 0x304. drop=all,pass=READ1+READ2 sets
// the twelve flags, 0xfff, then clears 0x40 and 0x80, leaving 0xf3f. With drop=DUP and pass=DUP
// together, the later one wins.
TEST(FlagMask, ExamplesFromCurrentMask) {
  struct Case {
    const char* value;
    uint32_t current;
    // Bits that pass=all and an empty value leave set. Without the lock, 0x10000 is cleared along
    // with the flags.
    uint32_t locked;
    uint32_t result;
  } cases[] = {
      {"drop=DUP", 0x704, 0, 0x704},
      {"pass=DUP", 0x704, 0, 0x304},
      {"pass=all", 0x704, 0, 0},
      {"drop=all", 0x704, 0, 0xfff},
      {"drop=all,pass=READ1+READ2", 0x704, 0, 0xf3f},
      {"pass=all,drop=UNMAP+SECONDARY", 0x704, 0, 0x104},
      {"drop=0x4", 0x704, 0, 0x704},
      {"drop=DUP,pass=DUP", 0x704, 0, 0x304},
      {"pass=DUP,drop=DUP", 0x704, 0, 0x704},
      {"drop=dup", 0, 0, 0x400},
      {"drop=0x10000", 0, 0, 0},
      {"drop=4095", 0x704, 0, 0xfff},
      {"drop=PAIRED+PROPER_PAIR+UNMAP+MUNMAP+REVERSE+MREVERSE+READ1+READ2+SECONDARY+QCFAIL+DUP+SUPPLEMENTARY,"
       "pass=DUP",
       0, 0, 0xbff},
      {"pass=all", 0x704, 0x400, 0x400},
      {"drop=DUP", 0x10004, 0, 0x10404},
      {"pass=all", 0x10004, 0, 0},
      {"pass=all", 0x10004, 0x10000, 0x10000},
      // An empty value clears everything but the locked bits.
      {"", 0x704, 0, 0},
      {"", 0x704, 0x400, 0x400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseReadFlagMask(c.current, c.value, c.locked), c.result);
  }
}

// A rejected value is reported twice: the reason on stderr, and an exception that quotes the whole
// value.
TEST(FlagMask, RejectedValues) {
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {"drop=all+DUP", "read_flag_mask: \"all\" cannot be combined with other flags with \"+\"\n"},
      {"drop=", "read_flag_mask: Empty drop\n"},
      {"keep=DUP", "read_flag_mask: Unknown option keep\n"},
      {"drop=NOPE", "read_flag_mask: Unknown bam flag value NOPE\n"},
      {"drop=0x80000000", "read_flag_mask: Unknown bam flag value 0x80000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testing::internal::CaptureStderr();
    try {
      parseReadFlagMask(0x704, c.value, 0);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Error: read_flag_mask: Invalid value \"") + c.value + "\"\n");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

// filter returns the read to keep it and null to drop it. With drop=all,pass=DUP the test is
// reversed: dropMatching is 0 and a read stays only if it has the passed flag, so one with flag 0
// is dropped.
TEST(FlagMask, FilterKeepsAndDrops) {
  Read read;
  read.flag = kBamFDup;
  FlagFilter drop;
  ASSERT_TRUE(drop.parse("drop=DUP"));
  EXPECT_EQ(drop.filter(&read), nullptr);
  FlagFilter passOnly;
  ASSERT_TRUE(passOnly.parse("drop=all,pass=DUP"));
  EXPECT_EQ(passOnly.dropMatching, 0);
  EXPECT_EQ(passOnly.filter(&read), &read);
  read.flag = 0;
  EXPECT_EQ(passOnly.filter(&read), nullptr);
  EXPECT_EQ(drop.filter(&read), &read);
}

TEST(FlagMask, HelpText) {
  testing::internal::CaptureStderr();
  printReadFlagMaskHelp(1, nullptr);
  const std::string text = testing::internal::GetCapturedStderr();
  // rfind from position 0 can match only at the very start, so a result of 0 means that the text
  // begins this way.
  EXPECT_EQ(text.rfind("  --read_flag_mask drop=xxx,pass=yyy\n\n  read_flag_mask option supports", 0), 0u);
  EXPECT_NE(text.find("          abbr\tflag\tdescr\n  ----"), std::string::npos);
  EXPECT_NE(text.find("  SUPPLEMENTARY\t0x800\tsupplementary alignment\n\n"), std::string::npos);
  EXPECT_NE(text.find("         DUP\t0x400\tPCR or optical duplicate\n"), std::string::npos);
}

// The text up to the first comma names the filter, and the rest holds its options. A refused
// option gives a message and a null filter, whereas an unknown name, in the next test, ends the
// process.
TEST(ReadFilterRegistry, CreateAndHelp) {
  auto f = createReadFilter("QualCalFilter,table=x.table,min_qual=6,levels=10/20");
  ASSERT_NE(f, nullptr);
  auto* q = dynamic_cast<QualCalFilter*>(f.get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->table, "x.table");
  EXPECT_EQ(q->minQual, 6);
  EXPECT_EQ(q->levels, (std::vector<int32_t>{10, 20}));

  testing::internal::CaptureStderr();
  EXPECT_EQ(createReadFilter("QualCalFilter,table=t,bogus=1"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "QualCalFilter: Unknown param bogus\n");

  testing::internal::CaptureStderr();
  const char* words[] = {"read_filter"};
  listReadFilters(1, words);
  const std::string list = testing::internal::GetCapturedStderr();
  EXPECT_EQ(list.rfind("\nAvailable read filters:\n", 0), 0u);
  EXPECT_NE(list.find("  QualCalFilter\n"), std::string::npos);
  EXPECT_NE(list.find("\nFor specific read filter help information, type\n  driver --help read_filter "
                      "read_filter_name\n"),
            std::string::npos);

  testing::internal::CaptureStderr();
  const char* one[] = {"read_filter", "QualCalFilter"};
  EXPECT_EQ(listReadFilters(2, one), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("QualCalFilter option:\n", 0), 0u);
}

TEST(ReadFilterRegistry, UnknownNameEndsTheProcess) {
  // EXPECT_EXIT runs the call in a child process, so the exit with status 1 does not end the test
  // run.
  EXPECT_EXIT(createReadFilter("NoSuchFilter,a=1"), testing::ExitedWithCode(1), "Unknown ReadFilter name NoSuchFilter");
}

// Exactly one of table and use_oq=true has to be given, and remove_oq=true goes only with
// use_oq=true. One negative level is enough to refuse the whole list.
TEST(QualCal, OptionRules) {
  struct Case {
    const char* options;
    bool ok;
    const char* message;
  } cases[] = {
      {"table=t", true, ""},
      {"use_oq=true", true, ""},
      {"prior=2", false, "QualCalFilter: missing param table\n"},
      {"table=t,use_oq=true", false, "QualCalFilter: table and use_oq cannot be used together\n"},
      {"remove_oq=true,table=t", false, "QualCalFilter: remove_oq should be used with use_oq=true\n"},
      {"remove_oq=false,use_oq=true", true, ""},
      {"table=t,indel=maybe", false, "QualCalFilter: Unknown indel val maybe\n"},
      {"table=t,levels=5/-3", false, "QualCalFilter: Negative level -3\n"},
      {"table=t,levels=10/-5", false, "QualCalFilter: Negative level -5\n"},
      {"table=t,levels=40/30/20", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    QualCalFilter f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.parse(c.options), c.ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
  QualCalFilter f;
  ASSERT_TRUE(f.parse("use_oq=true,remove_oq=false"));
  // kRemoveBiBd is set without an option that asks for it, while remove_oq=false adds no bit.
  EXPECT_EQ(f.flags, QualCalFilter::kUseOq | QualCalFilter::kRemoveBiBd);
}

// Records what a filter hands to its table.
struct SettingsProbe final : QualCalTable {
  QualCalSettings got;
  void applySettings(const QualCalSettings& s) override { got = s; }
  int getRGIndex(const char*, const char*) override { return -1; }
  bool recalibrate(const Read&, uint8_t*, char*, char*, int) const override { return false; }
};

TEST(QualCal, TableOptionAndSettings) {
  auto f = createQualCalFilterForTable("recal.table");
  ASSERT_TRUE(f);
  EXPECT_EQ(static_cast<QualCalFilter*>(f.get())->table, "recal.table");
  testing::internal::CaptureStderr();
  // Commas separate a filter's options, and a table path that holds one is refused. The capture
  // keeps anything printed out of the test output.
  EXPECT_THROW(createQualCalFilterForTable("a,b.table"), std::invalid_argument);
  testing::internal::GetCapturedStderr();

  // Only the options given reach the table.
  QualCalFilter given;
  ASSERT_TRUE(given.parse("table=t,levels=40/30/20,prior=30,rounding_down=false"));
  SettingsProbe probe;
  given.applyOptions(probe);
  // The has fields tell an option that was given from one left out: rounding_down=false arrives as
  // given and false, while min_qual, which the text does not name, is marked absent.
  EXPECT_EQ(probe.got.levels, (std::vector<int32_t>{40, 30, 20}));
  EXPECT_TRUE(probe.got.hasPrior);
  EXPECT_EQ(probe.got.prior, 30);
  EXPECT_TRUE(probe.got.hasRoundingDown);
  EXPECT_FALSE(probe.got.roundingDown);
  EXPECT_FALSE(probe.got.hasMinQual);
}

// Frees the record at the end of the scope, also when an assertion returns early. It must not be
// copied, since each destructor frees the b it holds.
struct ReadFilterRec {
  bam1_t* b = bam_init1();
  ~ReadFilterRec() { bam_destroy1(b); }
};

// Builds the record anew in b, so one b can serve several cases in turn. A null rg leaves it
// without an RG tag. The tag's length counts the closing zero byte, which a Z value needs.
void recordWithRg(bam1_t* b, const char* rg) {
  BamBuildParts p{};
  p.name = "r";
  p.nameLen = 1;
  p.pos = 0;
  p.end = 1;
  p.mtid = -1;
  p.mpos = -1;
  p.bases = "";
  ASSERT_EQ(bam_build(b, p), 0);
  if (rg) bam_aux_append(b, "RG", 'Z', static_cast<int>(strlen(rg) + 1), reinterpret_cast<const uint8_t*>(rg));
}

// Null when the record has no RG tag.
const char* rgOf(const bam1_t* b) { return bam_aux_to_str(bam_aux_find(b, "RG")); }

TEST(ReplaceRg, ParseErrors) {
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {"rg1", "Error: replace_rg: Invalid option \"rg1\"\n"},
      {"rg1=SM:x", "Error: replace_rg: Invalid option \"rg1=SM:x\", no ID for readgroup rg1\n"},
  };
  for (const Case& c : cases) {
    ReadGroupModifier m(0);
    try {
      m.parse(c.value);
      ADD_FAILURE() << c.value;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  ReadGroupModifier m(0);
  EXPECT_THROW(m.parse(nullptr), std::invalid_argument);
}

TEST(ReplaceRg, EscapesAndDisplay) {
  ReadGroupModifier m(1);
  ASSERT_TRUE(m.parse("rg1=ID:rg2\\tSM:s\\\\2\\tDS:a\\qb"));
  EXPECT_EQ(m.oldId(), "rg1");
  EXPECT_EQ(m.newId(), "rg2");
  EXPECT_EQ(m.newRecord().at("SM"), "s\\2");
  // An unknown escape is kept as written.
  EXPECT_EQ(m.newRecord().at("DS"), "a\\qb");
  EXPECT_EQ(m.displayValue(), "rg1=\"ID:rg2\\tSM:s\\2\\tDS:a\\qb\"");
  // The modifier was made for input 1, counted from 0, so it needs at least two inputs.
  EXPECT_TRUE(m.checkInputCount(2));
  try {
    m.checkInputCount(1);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Error: replace_rg: No input BAM is after option --replace_rg rg1=\"ID:rg2\\tSM:s\\2\\tDS:a\\qb\"\n");
  }
}

TEST(ReplaceRg, HeaderAndRecords) {
  ReadGroupModifier m(1);
  ASSERT_TRUE(m.parse("rg1=ID:rg2\tSM:s2"));
  std::map<std::string, std::string> tags{{"ID", "rg1"}, {"SM", "s1"}};
  // A header line changes only for the modifier's own input and only where its ID is the old one:
  // input 0 is left alone, and the second call for input 1 finds rg2 in place of rg1.
  EXPECT_FALSE(m.modifyHeaderRecord(tags, 0));
  EXPECT_TRUE(m.modifyHeaderRecord(tags, 1));
  EXPECT_EQ(tags.at("ID"), "rg2");
  EXPECT_EQ(tags.at("SM"), "s2");
  EXPECT_FALSE(m.modifyHeaderRecord(tags, 1));

  ReadFilterRec r;
  recordWithRg(r.b, "rg1");
  m.rewriteRecord(r.b, 0);
  EXPECT_STREQ(rgOf(r.b), "rg1");
  m.rewriteRecord(r.b, 1);
  EXPECT_STREQ(rgOf(r.b), "rg2");
  EXPECT_EQ(bam_check_record(r.b), nullptr);
  recordWithRg(r.b, "other");
  m.rewriteRecord(r.b, 1);
  EXPECT_STREQ(rgOf(r.b), "other");
  recordWithRg(r.b, nullptr);
  m.rewriteRecord(r.b, 1);
  EXPECT_EQ(rgOf(r.b), nullptr);

  // Same ID, other tags: header replaced, records untouched.
  ReadGroupModifier same(0);
  ASSERT_TRUE(same.parse("rg1=ID:rg1\tSM:x"));
  EXPECT_FALSE(same.idChanged());

  // Empty old ID adds a read group to untagged records only.
  ReadGroupModifier add(0);
  ASSERT_TRUE(add.parse("=ID:new\tSM:s"));
  std::map<std::string, std::string> probe{{"ID", ""}};
  EXPECT_TRUE(add.modifyHeaderRecord(probe, 0));
  recordWithRg(r.b, nullptr);
  add.rewriteRecord(r.b, 0);
  EXPECT_STREQ(rgOf(r.b), "new");
  recordWithRg(r.b, "kept");
  add.rewriteRecord(r.b, 0);
  EXPECT_STREQ(rgOf(r.b), "kept");

  // Two modifiers chain in order.
  ReadGroupModifier first(0), second(0);
  ASSERT_TRUE(first.parse("rg1=ID:rg2\tSM:s"));
  ASSERT_TRUE(second.parse("rg2=ID:rg3\tSM:s"));
  std::map<std::string, std::string> chain{{"ID", "rg1"}, {"SM", "s"}};
  // Each modifier sees the result of the one before: rg1 becomes rg2, which second turns into rg3.
  // In the other order second would find rg1 and leave it, and the chain would end at rg2.
  EXPECT_TRUE(applyHeaderModifiers({&first, &second}, chain, 0));
  EXPECT_EQ(chain.at("ID"), "rg3");
}

}  // namespace

namespace {

TEST(HelpTopics, DriverPrintsTheTexts) {
  testutil::CommandResult r = testutil::run({testutil::driverExe(), "--help", "read_flag_mask"});
  EXPECT_EQ(r.status, 0);
  std::string expected =
      "  --read_flag_mask drop=xxx,pass=yyy\n\n"
      "  read_flag_mask option supports any combinations of drop and pass,\n"
      "  separated by ',', while drop/pass value could be 'all' or \n"
      "  combination of bam flags separated by '+'.\n"
      "  bam flag can be abbreviation (case-insensitive) or bits as: \n\n"
      "          abbr\tflag\tdescr\n"
      "  --------------------------------------------------------------------\n";
  // Building these lines from bamFlagNames keeps the expected text in step with the table.
  for (const BamFlagName& f : bamFlagNames) {
    char line[160];
    snprintf(line, sizeof(line), "  %12s\t0x%x\t%s\n", f.name, f.bit, f.description);
    expected += line;
  }
  expected += "\n";
  // Help goes to stderr and still ends with status 0, whereas asking for an unknown filter ends
  // with 1.
  EXPECT_EQ(r.err, expected);

  r = testutil::run({testutil::driverExe(), "--help", "read_filter"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("\nAvailable read filters:\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("  QualCalFilter\n"), std::string::npos);
  r = testutil::run({testutil::driverExe(), "--help", "read_filter", "NoSuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Unknown ReadFilter name NoSuch\n"), std::string::npos);
}

}  // namespace
