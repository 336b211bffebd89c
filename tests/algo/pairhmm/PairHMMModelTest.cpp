/*
 * Checks how the pair-HMM models turn a read into per-base qualities, how they floor or reject a
 * row of likelihoods, and how they validate parameters. Most quality tests build a ReadData, let
 * prepare() pass its view to the model, and compare what a RecordingEngine collected, one column
 * per kind of quality. No likelihood is computed here: the recording engine returns 0, and the
 * capping test starts from rows written by hand. Views borrow the buffers of their ReadData, which
 * must therefore outlive the call. Messages and trace lines go to stderr, where several tests
 * capture and compare them exactly.
 */
#include "algo/pairhmm/PairHMMModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo/pairhmm/PairHMMEngine.h"
#include "readdata/reads/Read.h"

namespace {

// Records every setQualities call; computes nothing.
class RecordingEngine final : public PairHMM::Engine {
 public:
  // The qualities are widened from uint8_t to int so that column() can reach them through one
  // pointer-to-member type; readLen and pos fit it too because int32_t is int here.
  struct Call {
    int32_t readLen, pos;
    int base, ins, del, gcp;
  };
  void setQualities(int32_t readLen, int32_t pos, uint8_t baseQ, uint8_t insQ, uint8_t delQ,
                    uint8_t gcp) override {
    calls.push_back({readLen, pos, baseQ, insQ, delQ, gcp});
  }
  double compute(int32_t, const char*, int32_t, const char*, bool) override { return 0; }
  const char* name() const override { return "recording"; }

  // Values come back in call order, not sorted by pos. Comparing them with a per-base list
  // therefore also requires the model to fill positions from left to right.
  std::vector<int> column(int Call::*field) const {
    std::vector<int> out;
    for (const Call& c : calls) out.push_back(c.*field);
    return out;
  }
  std::vector<Call> calls;
};

struct ReadData {
  std::string name = "r1";
  std::string bases;
  std::vector<uint8_t> quals;
  // Indel qualities are text with an offset of 33, so '+' (43) means 10, whereas quals above holds
  // plain numbers.
  std::string ins, del;  // empty: no tag
  uint8_t mapq = 60;
  int32_t sample = 0;

  // Copies no sequence data: every pointer refers to this object's strings and vectors, so the
  // view dies with the object or with any change that reallocates them.
  PairHMMRead view() const {
    PairHMMRead r;
    r.name = name.c_str();
    r.bases = bases.data();
    r.quals = quals.data();
    // A null pointer, not an empty string, tells the model that the read carries no indel
    // qualities and that its defaults apply.
    r.insQuals = ins.empty() ? nullptr : ins.data();
    r.delQuals = del.empty() ? nullptr : del.data();
    r.length = bases.size();
    r.mapq = mapq;
    r.sampleIndex = sample;
    // Start and end are zero-based and half-open: three bases give 99 to 102, which the read line
    // prints as 100-102.
    r.sloc = 99;
    r.eloc = 99 + bases.size();
    return r;
  }
};

ReadData plainRead(const std::string& bases, uint8_t qual = 30) {
  ReadData d;
  d.bases = bases;
  d.quals.assign(bases.size(), qual);
  return d;
}

// A temporary ReadData may be passed, since it lives until the full expression ends and the engine
// keeps numbers, not pointers. The false argument switches the read line on stderr off.
std::unique_ptr<RecordingEngine> prepare(const PairHMM::Model& model, const ReadData& d) {
  auto e = std::make_unique<RecordingEngine>();
  model.prepareRead(d.view(), *e, false);
  return e;
}

using Col = std::vector<int>;

TEST(IndelModel, HomopolymerGapPenaltiesWithoutOwnQualities) {
  // The table is indexed by the length of the homopolymer run. It stays at 45 up to three bases,
  // then loses one per base until it reaches 30.
  const IndelModel model(45, 10);
  EXPECT_EQ(std::vector<uint8_t>(model.gapOpenTable()),
            (std::vector<uint8_t>{45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 30}));
  // The run of six A's gets entry 6, which is 42, at each of its positions; the single G and T use
  // entry 1 and keep 45.
  const auto e = prepare(model, plainRead("GAAAAAAT", 30));
  EXPECT_EQ(e->column(&RecordingEngine::Call::ins), (Col{45, 42, 42, 42, 42, 42, 42, 45}));
  EXPECT_EQ(e->column(&RecordingEngine::Call::del), (Col{45, 42, 42, 42, 42, 42, 42, 45}));
  EXPECT_EQ(e->column(&RecordingEngine::Call::gcp), Col(8, 10));
  EXPECT_EQ(e->column(&RecordingEngine::Call::pos), (Col{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(e->column(&RecordingEngine::Call::readLen), Col(8, 8));

  ReadData own = plainRead("GAAAT", 30);
  own.ins = "+,-./";  // 10 ... 14
  own.del = "56789";  // 20 ... 24
  // With its own qualities present, the read's decoded values are passed on as they are, and the
  // run of A's plays no part.
  const auto o = prepare(model, own);
  EXPECT_EQ(o->column(&RecordingEngine::Call::ins), (Col{10, 11, 12, 13, 14}));
  EXPECT_EQ(o->column(&RecordingEngine::Call::del), (Col{20, 21, 22, 23, 24}));
}

TEST(HaploModel, PcrTablesFollowTheRate) {
  // One row per error model, indexed by the number of repeat copies from 0 to 20. More copies mean
  // a likelier slip and hence a lower cap; row 1 falls fastest, to 10 from 11 copies on.
  const std::vector<uint8_t> expected[] = {
      {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
      {40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36, 35, 34, 33, 32, 30, 28, 26, 23, 20, 17},
      {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38, 38, 37, 37, 37, 36, 36, 35, 34, 33, 33}};
  // Index 0 stands for no PCR-error model, and an empty table is how that state shows.
  EXPECT_TRUE(HaploModel(0).pcrTable().empty());
  for (int f = 1; f <= 3; ++f) EXPECT_EQ(HaploModel(f).pcrTable(), expected[f - 1]) << f;

  HaploModel model(1);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(model.setParams({{"pcrErrorRate", 1e-300}}));  // exponent overflows: clamped, not converted
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(model.pcrTable()[0], 40);
  EXPECT_EQ(model.pcrTable()[1], 10);
  EXPECT_EQ(model.pcrTable()[20], 10);
  // A negative rate is accepted and switches the PCR model off by emptying the table, the same
  // state as index 0.
  EXPECT_TRUE(model.setParams({{"pcrErrorRate", -1}}));
  EXPECT_TRUE(model.pcrTable().empty());
}

// Beyond the table's last entry the cap comes from a formula with a floor that rises with the copy
// number. The aggressive values here equal 10*log10(2n) rounded up: 25 copies give 16.99 and so
// 17, 26 give 17.2 and so 18, 32 give 18.1 and so 19. The conservative curve starts higher at 33
// and meets the same floor at 30 copies, which is why it dips to 18 and then climbs to 19.
TEST(HaploModel, RepeatsPastTwentyCopiesFollowTheCurve) {
  const HaploModel conservative(3), aggressive(2);
  const Col expected = {33, 32, 31, 30, 28, 27, 25, 23, 21, 19, 18, 18, 19, 19, 19, 19};
  Col caps, aggressiveCaps;
  for (int32_t n = 20; n < 36; ++n) {
    caps.push_back(conservative.pcrCap(n));
    aggressiveCaps.push_back(aggressive.pcrCap(n));
  }
  EXPECT_EQ(caps, expected);
  EXPECT_EQ(aggressiveCaps, (Col{17, 17, 17, 17, 17, 17, 18, 18, 18, 18, 18, 18, 19, 19, 19, 19}));
  // Never below the quality at which n positions slip in half the reads.
  EXPECT_EQ(conservative.pcrCap(100000), 28);
  EXPECT_EQ(HaploModel(1).pcrCap(25), 17);

  // A slip in a 30-base run is priced by its length, not as in a 20-base one.
  const auto firstIns = [&](int run) {
    return prepare(conservative, plainRead("G" + std::string(size_t(run), 'A') + "T"))
        ->column(&RecordingEngine::Call::ins)
        .front();
  };
  EXPECT_EQ(firstIns(20), 33);
  EXPECT_EQ(firstIns(30), 18);
}

// The unit is chosen from the bases after position i, and copies of it that end at i are then
// added. In ACACACGT at 1, two AC copies follow and one ends there, giving 3. At 0 the unit is CA,
// two copies follow, and the lone A before them is not a full copy, giving 2.
TEST(HaploModel, RepeatLengths) {
  struct Case {
    const char* bases;
    int32_t i;
    int32_t expected;
  };
  // GAAAAT at 4 yields 1 although it stands on the run's last A, because the base that follows, T,
  // starts a new unit.
  const Case cases[] = {{"GAAAAT", 0, 4}, {"GAAAAT", 1, 4}, {"GAAAAT", 3, 4}, {"GAAAAT", 4, 1},
                        {"ACACACGT", 0, 2}, {"ACACACGT", 1, 3}, {"TACGACGACGT", 0, 3}, {"ACGT", 0, 1},
                        {"CACACAC", 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bases) + " at " + std::to_string(c.i));
    EXPECT_EQ(HaploModel::repeatLength(c.bases, std::strlen(c.bases), c.i), c.expected);
  }
}

// repeatAt also reports the unit's size. Where nothing repeats, as in ACGT, it answers unit 1 and
// count 1, not zero.
TEST(HaploModel, RepeatUnits) {
  struct Case {
    const char* bases;
    int32_t i;
    int32_t unit, count;
  };
  const Case cases[] = {{"GAAAAT", 0, 1, 4}, {"ACACACGT", 1, 2, 3}, {"TACGACGACGT", 0, 3, 3},
                        {"TGATAGATAGATAC", 0, 4, 3}, {"ACGT", 0, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bases) + " at " + std::to_string(c.i));
    const HaploModel::Repeat r = HaploModel::repeatAt(c.bases, std::strlen(c.bases), c.i);
    EXPECT_EQ(r.unit, c.unit);
    EXPECT_EQ(r.count, c.count);
  }
}

// Where a repeat of a longer unit starts after a position (two copies at
// least, found forward as for the PCR cap) the gap continuation is lowered so
// that a one-unit slip costs about one gap open: 3 for two-base units, 2 for
// three, 1 from four on; homopolymers, the read's last copies and a model
// without PCR-error rate keep the constant.
TEST(HaploModel, UnitSlipsContinueCheaply) {
  struct Case {
    const char* what;
    int pcrIndex;
    const char* bases;
    Col gcp;
  };
  // In GACACACAT position 3 is the last with two copies ahead (CACA), so it still gets 3. From
  // position 4 on ACAT holds a single AC, and the constant 10 returns. In the tetranucleotide case
  // position 4 is likewise the last one followed by two GATA copies.
  const Case cases[] = {
      {"dinucleotide", 3, "GACACACAT", {3, 3, 3, 3, 10, 10, 10, 10, 10}},
      {"tetranucleotide", 3, "TGATAGATAGATAC", {1, 1, 1, 1, 1, 10, 10, 10, 10, 10, 10, 10, 10, 10}},
      {"homopolymer", 3, "GAAAAT", Col(6, 10)},
      {"no PCR-error model", 0, "GACACACAT", Col(9, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HaploModel model(c.pcrIndex);
    EXPECT_EQ(prepare(model, plainRead(c.bases))->column(&RecordingEngine::Call::gcp), c.gcp);
  }
  // The unit value can lower the continuation but not raise it: with a constant of 2, the 3 for
  // two-base units has no effect.
  HaploModel model(3);
  ASSERT_TRUE(model.setParams({{"constantGCP", 2}}));
  EXPECT_EQ(prepare(model, plainRead("GACACACAT"))->column(&RecordingEngine::Call::gcp), Col(9, 2));
}

// Each case runs one read through a fresh model and compares all four quality columns, so a
// parameter that leaks into the wrong column shows up.
TEST(HaploModel, QualitiesOfOneRead) {
  struct Case {
    const char* what;
    int pcrIndex;
    std::map<std::string, double> params;
    ReadData read;
    Col base, ins, del;
  };
  ReadData gaaaat = plainRead("GAAAAT", 30);
  ReadData mapq0 = plainRead("ACGT", 30);
  mapq0.mapq = 0;
  ReadData thresh = plainRead("ACG", 30);
  // One value on each side of the limits: 17 is below the threshold of 18 and drops to 6, 18
  // passes unchanged, and 70 is cut to the mapping quality of 60.
  thresh.quals = {17, 18, 70};
  ReadData ownIndels = plainRead("ACG", 30);
  ownIndels.ins = "!#A";  // 0, 2, 32
  // Decoding keeps seven bits: 255 - 33 = 222, and 222 & 127 = 94.
  ownIndels.del = "\xFF" "&N";  // 0xFF - 33 masked: 94; 5; 45
  // In the first case each of the first four positions sees four copies of A, and table entry 4 is
  // 37. The last A sees one copy and gets entry 1, 40. The final base keeps the default 45. The
  // own-quality case with a cap of 20 turns insertions 0, 2, 32 into 6, 6, 20, so the floor of 6
  // applies as well as the cap.
  const Case cases[] = {
      {"pcr 1 lowers repeats but not the last base", 1, {}, gaaaat, Col(6, 30), {37, 37, 37, 37, 40, 45},
       {37, 37, 37, 37, 40, 45}},
      {"pcr 0 lowers nothing", 0, {}, gaaaat, Col(6, 30), Col(6, 45), Col(6, 45)},
      {"mapping quality 0 caps base qualities to 6", 0, {}, mapq0, Col(4, 6), Col(4, 45), Col(4, 45)},
      {"threshold 18 and mapping quality cap 60", 0, {}, thresh, {6, 18, 60}, Col(3, 45), Col(3, 45)},
      {"indel qualities never below 6", 0, {{"insQualCap", 0}, {"delQualCap", 3}}, ownIndels, {30, 30, 30},
       Col(3, 6), Col(3, 6)},
      {"own indel qualities and caps", 0, {{"insQualCap", 20}}, ownIndels, {30, 30, 30}, {6, 6, 20}, {94, 6, 45}},
      {"mapQualCap replaces the read's", 0, {{"mapQualCap", 20}, {"constantGCP", 7}}, mapq0, Col(4, 20),
       Col(4, 45), Col(4, 45)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HaploModel model(c.pcrIndex);
    ASSERT_TRUE(model.setParams(c.params));
    const auto e = prepare(model, c.read);
    EXPECT_EQ(e->column(&RecordingEngine::Call::base), c.base);
    EXPECT_EQ(e->column(&RecordingEngine::Call::ins), c.ins);
    EXPECT_EQ(e->column(&RecordingEngine::Call::del), c.del);
    // Tied to the table above, where the case that sets constantGCP uses 7; another value there
    // needs a change here too.
    const int gcp = c.params.count("constantGCP") ? 7 : 10;
    EXPECT_EQ(e->column(&RecordingEngine::Call::gcp), Col(c.read.bases.size(), gcp));
  }
}

TEST(HaploModel, AdjustedQualitiesAreUsedWhenGiven) {
  HaploModel model(0);
  ReadData d = plainRead("ACGT", 30);
  // These replace the read's own 30s, and the floor of 6 still applies, as the 0 shows. The array
  // must hold one entry per base.
  const uint8_t adjusted[] = {20, 0, 20, 30};
  PairHMMRead view = d.view();
  view.adjustedQuals = adjusted;
  RecordingEngine e;
  model.prepareRead(view, e, false);
  EXPECT_EQ(e.column(&RecordingEngine::Call::base), (Col{20, 6, 20, 30}));
}

// Two steps act on a row. If even the best entry is too low for the read's length, column 0
// becomes NaN as a mark for the whole read. Otherwise each entry is raised to at least 4.5 below
// the best non-reference one.
TEST(HaploModel, CapLikelihoods) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::map<std::string, double> params;
    int length;
    std::vector<double> row;
    int refIndex;
    std::vector<double> expected;  // NaN compared as NaN
  };
  // In the second case the best non-reference value is -5, so the floor is -9.5; counting the
  // reference's -1 would have given -5.5. The limit depends on length: -8 is still accepted for
  // 150 bases, while -4.1 already fails for 40.
  const Case cases[] = {
      {"floor under the best non-reference", {{"filterPoorlyModeledRead", 0}}, 10, {-20, -10, -14.5, -14.6}, -1,
       {-14.5, -10, -14.5, -14.5}},
      {"reference raised but not counted as best", {}, 10, {-30, -5, -1}, 2, {-9.5, -5, -1}},
      {"NaN entries are ignored", {}, 10, {-3, nan, -20}, -1, {-3, nan, -7.5}},
      {"poorly modelled: best below -8", {}, 150, {-9, -8.5}, 0, {nan, -8.5}},
      {"well modelled at -8", {}, 150, {-8, -9}, -1, {-8, -9}},
      {"filter off", {{"filterPoorlyModeledRead", 0}}, 150, {-9, -8.5}, 0, {-9, -8.5}},
      {"short read allows less", {}, 40, {-4.5, -4.1}, -1, {nan, -4.1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HaploModel model(0);
    ASSERT_TRUE(model.setParams(c.params));
    ReadData d = plainRead(std::string(c.length, 'A'));
    std::vector<double> row = c.row;
    model.capLikelihoods(d.view(), row.data(), row.size(), c.refIndex);
    for (std::size_t h = 0; h < row.size(); ++h) {
      // NaN compares unequal to everything, itself included, so it needs a separate check.
      if (std::isnan(c.expected[h])) {
        EXPECT_TRUE(std::isnan(row[h])) << h;
      } else {
        EXPECT_DOUBLE_EQ(row[h], c.expected[h]) << h;
      }
    }
  }
}

// Expected text is matched in full, newline included. Unknown keys pass silently, infinities count
// as out of range rather than as non-integers, and NaN has its own wording.
TEST(ModelParams, ValidationMessages) {
  struct Case {
    std::map<std::string, double> params;
    bool ok;
    std::string message;
  };
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const Case cases[] = {
      {{{"insQualCap", 40.5}}, false, "PairHMM param insQualCap value 40.500000 is not an integer\n"},
      {{{"baseQualThresh", 300}}, false, "PairHMM param baseQualThresh value 300.000000 is out of range\n"},
      {{{"mapQualCap", -1}}, false, "PairHMM param mapQualCap value -1.000000 is out of range\n"},
      {{{"log10MismapRate", -3}}, true, ""},
      {{{"somethingElse", 1}, {"other", 2.5}}, true, ""},
      {{{"log10QualPerBase", inf}}, false, "PairHMM param log10QualPerBase value inf is out of range\n"},
      {{{"maxErrorsForRead", nan}}, false, "PairHMM param maxErrorsForRead value nan is not a number\n"},
      {{{"constantGCP", nan}}, false, "PairHMM param constantGCP value nan is not a number\n"},
      {{{"delQualCap", -inf}}, false, "PairHMM param delQualCap value -inf is out of range\n"},
      {{{"filterPoorlyModeledRead", 3e9}}, false,
       "PairHMM param filterPoorlyModeledRead value 3000000000.000000 is out of range\n"},
      {{{"pcrErrorRate", nan}}, false, "PairHMM param pcrErrorRate value nan is not a number\n"},
      {{{"insQualCap", 40.5}, {"delQualCap", 20}}, false,
       "PairHMM param insQualCap value 40.500000 is not an integer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Starting from index 1 gives the model a 21-entry table, so a rejected pcrErrorRate that
    // cleared or resized it would be noticed below.
    HaploModel model(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(model.setParams(c.params), c.ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(model.pcrTable().size(), 21u);  // a rejected rate keeps the table
  }
  // A rejected key leaves its field; the accepted ones take effect.
  HaploModel model(0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(model.setParams({{"insQualCap", 40.5}, {"mapQualCap", 20}}));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(model.mapQualCap(), 20);

  IndelModel indel(45, 10);
  testing::internal::CaptureStderr();
  // 256 is the first value that no longer fits in eight bits.
  EXPECT_FALSE(indel.setParams({{"indelGCP", 256}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "PairHMM param indelGCP value 256.000000 is out of range\n");
}

TEST(ModelParams, PcrRateUnchangedDoesNotRebuild) {
  HaploModel model(2);
  // The buffer's address serves as evidence: setting the rate it already has must leave the table
  // where it is.
  const uint8_t* before = model.pcrTable().data();
  EXPECT_TRUE(model.setParams({{"pcrErrorRate", 2}}));
  EXPECT_EQ(model.pcrTable().data(), before);
}

TEST(TumorNormalModel, SamplesAndPrefixedParameters) {
  TumorNormalModel model(0, 1);
  // Both reads have base quality 70 and mapping quality 0 and differ just in sample. The tumour
  // read falls to the floor of 6, while the normal one is limited by its model's cap of 60 instead
  // of its own mapping quality.
  ReadData tumor = plainRead("ACGT", 70);
  tumor.mapq = 0;
  tumor.sample = 0;
  ReadData normal = tumor;
  normal.sample = 1;
  EXPECT_EQ(prepare(model, tumor)->column(&RecordingEngine::Call::base), Col(4, 6));
  EXPECT_EQ(prepare(model, normal)->column(&RecordingEngine::Call::base), Col(4, 60));

  ASSERT_TRUE(model.setParams({{"tumor:mapQualCap", 30}}));
  EXPECT_EQ(model.tumor().mapQualCap(), 30);
  EXPECT_EQ(model.normal().mapQualCap(), 60);
  // A key without a prefix reaches both models.
  ASSERT_TRUE(model.setParams({{"mapQualCap", 30}}));
  EXPECT_EQ(model.normal().mapQualCap(), 30);
  // "normal:mapQualCap" sorts after "mapQualCap" and wins for the normal model;
  // plain "pcrErrorRate" sorts after "normal:pcrErrorRate" and wins over it.
  ASSERT_TRUE(model.setParams({{"mapQualCap", 40}, {"normal:mapQualCap", 50}, {"normal:pcrErrorRate", 1},
                               {"pcrErrorRate", 2}}));
  EXPECT_EQ(model.tumor().mapQualCap(), 40);
  EXPECT_EQ(model.normal().mapQualCap(), 50);
  EXPECT_EQ(model.normal().pcrErrorRate(), 2);

  // A rejected tumour key leaves the normal model alone.
  testing::internal::CaptureStderr();
  // The normal key sorts first and is valid, yet its value stays at 50, so one bad tumour key
  // keeps the normal update from taking effect. The message names the parameter without its
  // prefix.
  EXPECT_FALSE(model.setParams({{"tumor:insQualCap", 1.5}, {"normal:mapQualCap", 10}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "PairHMM param insQualCap value 1.500000 is not an integer\n");
  EXPECT_EQ(model.normal().mapQualCap(), 50);
}

TEST(ReadLine, TraceOfPreparedRead) {
  HaploModel model(0);
  ReadData d = plainRead("ACG", 30);
  d.quals = {30, 31, 32};
  d.ins = "ABC";
  RecordingEngine e;
  testing::internal::CaptureStderr();
  model.prepareRead(d.view(), e, true);
  // Columns are name, one-based inclusive range, bases, then base, insertion and deletion
  // qualities as text. Base qualities 30 to 32 print as ?@A, and the missing deletion tag prints
  // as N, which is 45.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "r1\t100-102\tACG\t?@A\tABC\tNNN\n");

  IndelModel indel(45, 10);
  ReadData h = plainRead("GAAAAT", 30);
  testing::internal::CaptureStderr();
  indel.prepareRead(h.view(), e, true);
  // The run of four A's has gap quality 44, printed as M; the outer bases keep 45, printed as N.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "r1\t100-105\tGAAAAT\t??????\tNMMMMN\tNMMMMN\n");
}

// Reads longer than the shared 'N' run without BI/BD get quality 45 at every
// position, and nothing past a fixed buffer is read.
TEST(ReadView, LongReadWithoutIndelTagsGetsQuality45) {
  const int len = 6000;
  std::string bases(len, 'A');
  // Gives a three-base repeat over the whole read; model 0 has no PCR caps, so this must not lower
  // the expected 45s.
  for (int i = 0; i < len; i += 3) bases[i] = 'C';
  std::vector<uint8_t> quals(len, 30);
  Read read;
  read.name = "long";
  read.seq = bases.data();
  read.qual = quals.data();
  read.len = len;
  read.mapq = 60;
  // Takes bases 10 up to the end, so the view has 5990 bases and points into the original buffer
  // rather than at a copy.
  const PairHMMRead view = makePairHMMRead(read, 10, len, 1000, 1000 + len - 10);
  EXPECT_EQ(view.insQuals, nullptr);
  EXPECT_EQ(view.delQuals, nullptr);
  EXPECT_EQ(view.length, len - 10);
  EXPECT_EQ(view.bases, bases.data() + 10);
  HaploModel model(0);
  RecordingEngine e;
  model.prepareRead(view, e, false);
  ASSERT_EQ(e.calls.size(), std::size_t(len - 10));
  EXPECT_EQ(e.column(&RecordingEngine::Call::ins), Col(len - 10, 45));
  EXPECT_EQ(e.column(&RecordingEngine::Call::del), Col(len - 10, 45));
}

}  // namespace
