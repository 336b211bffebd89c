// The "Ondrisk" command line read into its settings: values, defaults at
// each syn level, and the messages of bad values.

#include "algo/onco/OndriskOptions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/OptionTable.h"
#include "support/TestUtil.h"

namespace {

// Builds an argv from the words, with "Ondrisk" put in front as the program name, and runs the
// parser on it. A null syndbgmode stands for a mode that was not given; it reaches the parser as
// an argument of its own, not as a command-line word.
OndriskSettings ondriskOptionsParse(std::vector<std::string> words, const char* syndbgmode = nullptr) {
  words.insert(words.begin(), "Ondrisk");
  testutil::Argv args(words);
  // opterr is getopt's global switch for its own messages on stderr, so it is off during the
  // parse. When the parser throws, the line that sets it back to 1 is skipped, and refusal does
  // that in its handler.
  opterr = 0;
  OndriskSettings s = parseOndriskOptions("Ondrisk", args.argc(), args.argv(), syndbgmode);
  opterr = 1;
  return s;
}

// Folds both outcomes into one string, the exception's text or "accepted", so that one table can
// hold good and bad command lines. An exception other than std::invalid_argument passes through
// and fails the test.
std::string refusal(std::vector<std::string> words, const char* syndbgmode = nullptr) {
  try {
    ondriskOptionsParse(std::move(words), syndbgmode);
  } catch (const std::invalid_argument& e) {
    opterr = 1;
    return e.what();
  }
  return "accepted";
}

// The messages are compared whole, including the trailing newline that some of them carry and
// others do not, so a change of wording or of line end in the parser needs the same change here.
TEST(OndriskOptions, BadValuesAndDetectorsAreRefusedWithTheirMessages) {
  struct Case {
    std::vector<std::string> words;
    const char* syndbgmode;
    const char* message;
  } cases[] = {
      {{"--min_tumor_lod", "abc"}, nullptr, "Error: Ondrisk: Invalid min_tumor_lod value abc\n"},
      {{"--min_tumor_lod", "-1"}, nullptr, "Error: Ondrisk: min_tumor_lod val -1 is not a double >= 0.000000\n"},
      {{"--max_normal_alt_frac", "1.5"},
       nullptr,
       "Error: Ondrisk: max_normal_alt_frac val 1.5 is out of range [0.000000, 1.000000]\n"},
      {{"--min_base_qual", "300"}, nullptr, "Error: Ondrisk: min_base_qual val 300 is out of range [0, 255]\n"},
      {{"--phasing", "2"}, nullptr, "Error: Ondrisk: phasing val 2 is out of range [0, 1]\n"},
      {{"--max_normal_alt_cnt", "-1"}, nullptr, "Error: Ondrisk: max_normal_alt_cnt val -1 is not an integer >= 0\n"},
      {{"--min_isize", "-500"}, nullptr, "Error: Ondrisk: min_isize val -500 is not an integer >= 0\n"},
      {{"--fg_extend_softclip_thresh", "-10"},
       nullptr,
       "Error: Ondrisk: fg_extend_softclip_thresh val -10 is not an integer >= 0\n"},
      {{"--pcr_indel_model", "bogus"}, nullptr, "Ondrisk: invalid PCR indel model bogus"},
      {{"--kmer_sizes", "21,x"}, nullptr, "Ondrisk: kmer size list 21,x"},
      {{"--kmer_sizes", "+21,x"}, nullptr, "Ondrisk: kmer size list 21,x"},
      {{"--kmer_sizes", ""}, nullptr, "Ondrisk: kmer size list "},
      {{"--kmer_sizes", ","}, nullptr, "Ondrisk: kmer size list ,"},
      {{"--kmer_sizes", "10,,25"}, nullptr, "Ondrisk: kmer size list 10,,25"},
      {{"--disable_detector", "indel"}, nullptr, "Error: Ondrisk: Unknown detector indel\n"},
      {{"--disable_detector", "sv,snv_indel"}, nullptr, "Ondrisk: sv and snv_indel detectors cannot be both disabled\n"},
      {{"--disable_detector", "SV", "--sv_solver"}, nullptr,
       "Ondrisk: Cannot run --sv_solver when --disable_sv is on\n"},
      {{"--bogus"}, nullptr, "Ondrisk: unknown option "},
      {{"--min_base_qual"}, nullptr, "Ondrisk: unknown option "},
      {{"out.vcf"}, "5", "Error: Ondrisk: syndbgmode val 5 is out of range [0, 4]\n"},
      {{"out.vcf"}, "x", "Error: Ondrisk: Invalid syndbgmode value x\n"},
      // The syn thresholds are read at syn levels 1 to 4 only.
      {{"--snv:syn_min_tlod_lowmq", "abc"}, nullptr, "accepted"},
      {{"--snv:syn_min_tlod_lowmq", "abc", "--syn_mode"},
       nullptr,
       "Error: Ondrisk: Invalid snv:syn_min_tlod_lowmq value abc\n"},
      {{"--indel:chrx:syn_cluster_min_ed", "-1"},
       "1",
       "Error: Ondrisk: indel:chrx:syn_cluster_min_ed val -1 is not a double >= 0.000000\n"},
      // A later occurrence re-enables the small-variant detector.
      {{"--disable_detector", "sv,snv_indel", "--enable_detector", "snv_indel"}, nullptr, "accepted"},
      // Options that change nothing are accepted.
      {{"--svtype", "DEL", "--isize_margin", "100", "--MinMutLen", "x", "--gaptolinit", "1"}, nullptr, "accepted"},
  };
  for (const Case& c : cases) {
    // The trace shows just the first word, which several cases share; the expected message in the
    // failure output tells them apart.
    SCOPED_TRACE(c.words[0]);
    EXPECT_EQ(refusal(c.words, c.syndbgmode), c.message);
  }
}

// One long command line sets many options at once. Numbers follow C's rules: "0x1" is 1, and "20x"
// is 20 because reading stops at the first character that is no digit.
TEST(OndriskOptions, ValuesAndTheirDefaults) {
  // Numbers are read as C reads them.
  OndriskSettings s = ondriskOptionsParse({"--phasing", "0x1", "--min_base_qual", "20x", "--pcr_indel_model", "hostile",
                             "--cosmic", "c1.vcf", "--cosmic", "c2.vcf", "--pon", "p.vcf", "--trim_soft_clip",
                             "--read_flag_mask", "pass=0x400", "--given", "g.vcf", "--min_isize", "0", "--MinSVSize",
                             "200", "--fg_extend_softclip", "0", "--min_normal_lod", "3", "--no_mapq_cap", "1", "out",
                             "extra"});
  EXPECT_TRUE(s.param.phasing);
  EXPECT_EQ(20, s.param.min_base_qual);
  EXPECT_EQ(kPcrHostile, s.param.pcr_indel_model);
  // A repeated option replaces its earlier value: c2.vcf is kept and c1.vcf is dropped, although
  // the field is a list.
  EXPECT_EQ(std::vector<std::string>{"c2.vcf"}, s.files.cosmic);
  EXPECT_EQ(std::vector<std::string>{"p.vcf"}, s.files.pon);
  EXPECT_EQ(3, s.param.soft_clip);
  EXPECT_EQ("pass=0x400", s.param.read_flag_mask);
  // One mask option fills both the small-variant and the structural-variant settings, so the two
  // fields must stay equal.
  EXPECT_EQ("pass=0x400", s.sv.read_flag_mask);
  EXPECT_EQ("g.vcf", s.files.given);
  // The structural-variant detector is expected off here although the command line has no
  // --disable_detector.
  EXPECT_TRUE(s.sv_disabled);
  EXPECT_EQ(0, s.sv.min_isize);
  EXPECT_EQ(200, s.sv.MinSVSize);
  // The "given" flags tell a value from the command line apart from a default: --MinSVSize is
  // among the words, and no maximum size is.
  EXPECT_TRUE(s.sv.min_sv_size_given);
  EXPECT_FALSE(s.sv.max_sv_size_given);
  EXPECT_FALSE(s.param.fg.fg_extend_softclip);
  EXPECT_EQ(3.0, s.param.min_normal_lod);
  // Equality rather than a bit test: at syn level 0 no other flag may be set beside this one.
  EXPECT_EQ(kNovoNoMapqCap, s.param.flags);
  EXPECT_EQ((std::vector<std::string>{"out", "extra"}), s.positional);

  // A leading plus adds to the default sizes 10 and 25, while a plain list replaces them. One
  // trailing comma is accepted, unlike the lone comma and the doubled comma refused in the test
  // above.
  struct Kmer {
    const char* text;
    std::vector<int32_t> sizes;
  } kmers[] = {{"+31", {10, 25, 31}}, {"21,31", {21, 31}}, {"21,", {21}}, {"0x10", {16}}};
  for (const Kmer& k : kmers) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(k.sizes, ondriskOptionsParse({"--kmer_sizes", k.text}).param.kmer_sizes);
  }

  // The options without effect leave every value as it was.
  const OndriskSettings plain = ondriskOptionsParse({"out"});
  const OndriskSettings ignored = ondriskOptionsParse({"--svtype", "DEL", "--isize_margin", "100", "--MinReadPairSupport", "9", "out"});
  // Compares the raw bytes from max_locus_gap up to, but not including, read_flag_mask, whose text
  // is no matter for a byte compare. Members declared between the two must stay plain values,
  // since one holding a pointer to its own storage would differ between equal settings.
  EXPECT_EQ(0, memcmp(&plain.sv.max_locus_gap, &ignored.sv.max_locus_gap,
                      offsetof(TNsv::OncoSVAlgoParam, read_flag_mask) -
                          offsetof(TNsv::OncoSVAlgoParam, max_locus_gap)));
}

// What the blocks hold at each syn level, with and without the options
// whose defaults depend on it.
TEST(OndriskOptions, SynLevelsAndTheirDefaults) {
  // Expected settings for one command line. --syn_mode alone means level 4, but syndbgmode decides
  // when it is present: "0" brings --syn_mode back to level 0, and "2" gives level 2 without it.
  // Explicit options win over the level's defaults, as --max_error_per_read 5 does over 3.0.
  struct Case {
    std::vector<std::string> words;
    const char* syndbgmode;
    int level;
    int pcr;
    int mapq;
    double maxError;
    int assembleMode;
    // Syn levels start from 3; --no_mapq_cap 0 clears one bit of it and leaves 2.
    uint8_t flags;
    int svMapq;
    // Follows --min_map_qual alone. With --min_map_qual 30 and --min_maq_sv 10 it is true while
    // svMapq is 10; with --min_maq_sv 10 alone it is false.
    bool svMapqGiven;
    int svSyn;
    // Becomes 1000 with --syn_mode but stays 0 when syndbgmode "2" alone sets the level; an
    // explicit --sv_mask_ext wins in both directions.
    int maskExt;
  } cases[] = {
      {{"out"}, nullptr, 0, kPcrConservative, 20, 2.0, 1, 0, 6, false, 0, 0},
      {{"--syn_mode", "out"}, nullptr, 4, kPcrNone, 6, 3.0, 4, 3, 6, false, 1, 1000},
      {{"--syn_mode", "out"}, "0", 0, kPcrConservative, 20, 2.0, 1, 0, 6, false, 0, 0},
      {{"out"}, "2", 2, kPcrNone, 6, 3.0, 4, 3, 6, false, 1, 0},
      {{"--syn_mode", "--pcr_indel_model", "none", "--min_map_qual", "30", "--no_mapq_cap", "0", "out"},
       nullptr, 4, kPcrNone, 30, 3.0, 4, 2, 30, true, 1, 1000},
      {{"--min_map_qual", "30", "--min_maq_sv", "10", "--sv_mask_ext", "1000", "out"},
       nullptr, 0, kPcrConservative, 30, 2.0, 1, 0, 10, true, 0, 1000},
      {{"--min_maq_sv", "10", "--max_error_per_read", "5", "--assemble_mode", "12", "--sv_mask_ext", "0", "out"},
       "4", 4, kPcrNone, 6, 5.0, 12, 3, 10, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + (c.syndbgmode ? c.syndbgmode : "-"));
    const OndriskSettings s = ondriskOptionsParse(c.words, c.syndbgmode);
    const OndriskParam& p = s.param;
    EXPECT_EQ(c.level, p.syn_level);
    EXPECT_EQ(c.pcr, p.pcr_indel_model);
    // One option feeds three thresholds, which have to agree.
    EXPECT_EQ(c.mapq, p.fg.minMappingQuality);
    EXPECT_EQ(c.mapq, p.min_map_qual);
    EXPECT_EQ(c.mapq, p.overlap_min_map_qual);
    EXPECT_EQ(c.maxError, p.max_error_per_read);
    EXPECT_EQ(c.assembleMode, p.assemble_mode);
    EXPECT_EQ(c.flags, p.flags);
    EXPECT_EQ(c.svMapq, s.sv.min_maq_sv);
    EXPECT_EQ(c.svMapqGiven, s.sv.min_map_qual_given);
    EXPECT_EQ(c.svSyn, s.sv.syn_mode);
    EXPECT_EQ(c.maskExt, s.sv_mask_ext);
  }
}

// The prefix of the option name picks one of four threshold blocks: snv, indel, and each of them
// with chrx. A value must land in its own block and leave the others at their defaults.
TEST(OndriskOptions, SynThresholdsBelongToTheSettingsThatReadThem) {
  const OndriskSettings a = ondriskOptionsParse({"--syn_mode", "--snv:syn_cluster_ecnt", "2", "--indel:chrx:syn_max_pv2", "0.5",
                                   "--snv:chrx:syn_min_tlod_lowmq", "1e1", "out"});
  EXPECT_EQ(2.0, a.param.syn.snv.syn_cluster_ecnt);
  EXPECT_EQ(0.5, a.param.syn.indelChrx.syn_max_pv2);
  EXPECT_EQ(10.0, a.param.syn.snvChrx.syn_min_tlod_lowmq);
  EXPECT_EQ(7.5, a.param.syn.indel.syn_homologuous_ecnt);
  // Another command line starts from the defaults; at level 0 nothing is read.
  const OndriskSettings b = ondriskOptionsParse({"--snv:syn_cluster_ecnt", "3", "out"});
  // The 3 on this command line is not applied at level 0, so the field shows the default.
  EXPECT_EQ(0.5, b.param.syn.snv.syn_cluster_ecnt);
  // Looks at the first settings again after the second parse, which would expose thresholds kept
  // in storage that parses share.
  EXPECT_EQ(2.0, a.param.syn.snv.syn_cluster_ecnt);
  EXPECT_EQ(20.3, b.param.syn.indelChrx.syn_min_tlod_lowmq);
}

// Pins the table's size, its number of rows with help text and the place of two neighbouring rows.
// Adding, removing or moving an option means updating these numbers.
TEST(OndriskOptions, TableHas145RowsAndTheValueParsersWordLikeIt) {
  const OptionTable& table = ondriskOptionTable();
  EXPECT_EQ(145u, table.size());
  int help = 0;
  for (size_t i = 0; i < table.size(); ++i) help += table.row(i).help != nullptr;
  EXPECT_EQ(21, help);
  EXPECT_EQ('d', table.find("dbsnp")->shortName);
  EXPECT_EQ("indel:chrx:syn_multievents_alt_in_normal_nhc_lowmq", std::string(table.row(131).name));
  EXPECT_EQ("sv_mask_ext", std::string(table.row(132).name));

  EXPECT_EQ(3, parseIntArg("3", "syndbgmode", "Ondrisk", 0, 4));
  EXPECT_EQ(16, parseIntArg("0x10", "x", "Ondrisk", 0, 100));
  EXPECT_EQ(0.25, parseDoubleArg("0.25", "x", "Ondrisk", 0, 1));
  try {
    parseDoubleArg("2", "max_normal_alt_frac", "Ondrisk", 0, 1);
    // Reached when the parser fails to throw; without it the test would pass silently.
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // A direct call and a whole command line must word the same error alike.
    EXPECT_EQ(refusal({"--max_normal_alt_frac", "2"}), e.what());
  }
}

}  // namespace
