// Tranches from scored variants, and the tranches file written and read.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/varcal/Tranche.h"
#include "algo/varcal/VariantDatum.h"
#include "base/ErrorFormat.h"

namespace {

using testutil::TempDir;

// Variants from a compact text: one word per variant, "lod:flags" with flags
// among t (truth), k (known), s (snp), i (transition).
struct Variants {
  explicit Variants(const std::vector<std::string>& words) {
    data.resize(words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      VariantDatum& d = data[i];
      const std::string& w = words[i];
      const size_t colon = w.find(':');
      d.lod = std::stod(w.substr(0, colon));
      const std::string flags = colon == std::string::npos ? "" : w.substr(colon + 1);
      d.truth = flags.find('t') != std::string::npos;
      d.known = flags.find('k') != std::string::npos;
      d.snp = flags.find('s') != std::string::npos;
      d.ti = flags.find('i') != std::string::npos;
    }
    for (VariantDatum& d : data) ptrs.push_back(&d);
  }
  std::vector<VariantDatum> data;
  std::vector<Datum*> ptrs;
};

std::string describe(const TrancheList& list) {
  std::string out;
  char buf[256];
  for (const auto& t : list) {
    snprintf(buf, sizeof buf, "%.1f@%.1f k%d n%d kt%.2f nt%.2f %d/%d;", t->targetTruthSensitivity, t->minVQSLod,
             t->numKnown, t->numNovel, t->knownTiTv, t->novelTiTv, t->callsAtTruthSites, t->accessibleTruthSites);
    out += buf;
  }
  return out;
}

TEST(Tranches, ComputedForTargets) {
  struct Case {
    std::vector<std::string> variants;
    std::vector<double> targets;
    std::string expected;
  } cases[] = {
      // No truth site, or no variant: no tranche at all.
      {{"1:ks", "2:s"}, {90, 100}, ""},
      {{}, {90}, ""},
      // Target 0 cannot be reached when the best variant is a truth site;
      // the other targets still are; out of order and repeated targets.
      {{"1:t", "2:t", "3", "4:t"}, {100, 0, 50, 50}, "50.0@3.0 k0 n2 kt0.00 nt0.00 1/3;50.0@3.0 k0 n2 kt0.00 nt0.00 1/3;"
                                                      "100.0@1.0 k0 n4 kt0.00 nt0.00 3/3;"},
      // A novel indel counts as a novel transversion, a known indel only in
      // numKnown; equal VQSLODs below the cut-off variant are in.
      {{"1:t", "5:ksi", "5:ks", "5:k", "6:i", "7", "8:ti"}, {50},
       "50.0@5.0 k3 n3 kt1.00 nt2.00 1/2;"},
      // NaN scores are below every cut-off.
      {{"nan:t", "3:t", "4:t"}, {50}, "50.0@4.0 k0 n1 kt0.00 nt0.00 1/3;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Variants v(c.variants);
    EXPECT_EQ(describe(tranchesForTargets(v.ptrs, c.targets, kModeSnp)), c.expected);
  }
}

TEST(Tranches, FileWrittenAndReadBack) {
  TempDir dir;
  Variants v({"1:t", "2:t", "3:tks", "4:tksi", "5:t", "6", "7:t", "8:t", "9:t", "10:t"});
  const TrancheList list = tranchesForTargets(v.ptrs, {99.9, 90, 99, 90}, kModeIndel);
  const std::string path = dir.file("t.tranches");
  writeTranchesFile(list, path);
  EXPECT_EQ(testutil::readFile(path),
            "# Variant quality score tranches file\n# Version number 5\n"
            "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
            "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n"
            "90.00,2,7,1.0000,0.0000,2.0000,VQSRTrancheINDEL0.00to90.00,INDEL,9,8,0.8889\n"
            "90.00,2,7,1.0000,0.0000,2.0000,VQSRTrancheINDEL90.00to90.00,INDEL,9,8,0.8889\n"
            "99.00,2,7,1.0000,0.0000,2.0000,VQSRTrancheINDEL90.00to99.00,INDEL,9,8,0.8889\n"
            "99.90,2,7,1.0000,0.0000,2.0000,VQSRTrancheINDEL99.00to99.90,INDEL,9,8,0.8889\n");
  const TrancheList back = readTranchesFile(path);
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0]->targetTruthSensitivity, 99.9);
  EXPECT_EQ(back[0]->name, "VQSRTrancheINDEL99.00to99.90");
  EXPECT_EQ(back[3]->name, "VQSRTrancheINDEL0.00to90.00");
  EXPECT_EQ(back[2]->minVQSLod, 2.0);
  EXPECT_EQ(back[1]->model, kModeIndel);
  EXPECT_EQ(back[1]->callsAtTruthSites, 8);
}

TEST(Tranches, ReaderRefusesBadFiles) {
  TempDir dir;
  const std::string path = dir.file("x.tranches");
  const std::string row = ",1,2,0.5,0.5,-1.0,VQSRTrancheSNP0.00to90.00,";
  // Text columns of any length are read whole: one too long is named as
  // such, not as a row short of fields.
  const std::string longName(256, 'n'), longModel(70, 'm');
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"100" + row + "snp,3,3,1.0\n0" + row + "Indel,3,3,1.0\n50" + row + "both,3,3,1.0\n", ""},
      {"90" + row + "MNP,3,3,1.0\n", "Unsupported model=MNP in tranche file "},
      {"90" + row + "NON_VARIANT,3,3,1.0\n", "Unsupported model=NON_VARIANT in tranche file "},
      {"100.5" + row + "SNP,3,3,1.0\n", "Target false discovery rate(FDS) is unreasonable 100.500000"},
      {"90,1,2,0.5\n", "Unsupported tranche file "},
      // Empty filterName: the row has no such field.
      {"90,1,2,0.5,0.5,-1.0,,SNP,3,3,1.0\n", "Unsupported tranche file "},
      {"90,1,2,0.5,0.5,-1.0," + longName + ",SNP,3,3,1.0\n",
       "Unsupported filterName '" + longName + "' in tranche file " + path +
           ", line 4: it has 256 characters, more than the 255 a filter name may have"},
      {"90,1,2,0.5,0.5,-1.0,VQSRTrancheSNP0.00to90.00," + longModel + ",3,3,1.0\n",
       "Unsupported model=" + longModel + " in tranche file " + path + ", line 4: SNP, INDEL or BOTH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testutil::writeFile(path, "# header\ntargetTruthSensitivity,whatever\n\n" + c.text);
    if (c.error.empty()) {
      EXPECT_EQ(readTranchesFile(path).size(), 3u);
      continue;
    }
    try {
      readTranchesFile(path);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
    }
  }
  // The longest name allowed is read whole.
  testutil::writeFile(path, "90,1,2,0.5,0.5,-1.0," + longName.substr(1) + ",SNP,3,3,1.0\n");
  EXPECT_EQ(readTranchesFile(path)[0]->name, longName.substr(1));
  // A bad row is named by its line (the fourth here).
  const std::string bad = dir.file("bad.tranches");
  testutil::writeFile(bad, "# header\ntargetTruthSensitivity,whatever\n\n90,1,2\n");
  try {
    readTranchesFile(bad);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    const std::string lead = "Unsupported tranche file " + bad + ", line 4: ";
    EXPECT_EQ(std::string(e.what()).substr(0, lead.size()), lead);
  }
  EXPECT_THROW(readTranchesFile(dir.file("missing")), std::invalid_argument);
  EXPECT_THROW(writeTranchesFile(TrancheList(), dir.file("no/such/dir")), std::invalid_argument);
}

// ApplyVarCal writes a tranche's filterName into FILTER and into a header
// definition: a name that is no FILTER ID of its own is refused, naming the
// file, the line and the name.
TEST(Tranches, ReaderRefusesFilterNamesThatAreNoFilterId) {
  TempDir dir;
  const std::vector<std::string> bad = {"PASS", "pass", ".",   "A;B",           "A<B",
                                        "A>B",  "A B",  "A\tB", " VQSRTrancheSNP", "A\x1b[2JB"};
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    const std::string path = dir.file("x.tranches");
    testutil::writeFile(path, "# header\n99.00,1,2,0.5,0.5,1.0,VQSRTrancheSNP90.00to99.00,SNP,3,3,1.0\n"
                              "90.00,1,2,0.5,0.5,-1.0," + name + ",SNP,3,3,1.0\n");
    try {
      readTranchesFile(path);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      // Control bytes are shown escaped (a TAB as \t, ESC as \x1b).
      const std::string lead = "Unsupported filterName '" + printableText(name) + "' in tranche file " + path +
                               ", line 3: ";
      EXPECT_EQ(what.find_first_of("\t\x1b"), std::string::npos) << what;
      EXPECT_EQ(what.substr(0, lead.size()), lead);
    }
  }
  // IDs of other shapes stay: digits, dots, '+', '-', '_', letters, and
  // '=' and quotes, which a ##FILTER line holds and readers take.
  const std::string path = dir.file("good.tranches");
  testutil::writeFile(path, "99.00,1,2,0.5,0.5,1.0,my-tranche_1.5+,SNP,3,3,1.0\n"
                            "90.00,1,2,0.5,0.5,-1.0,PASSED,SNP,3,3,1.0\n"
                            "80.00,1,2,0.5,0.5,-2.0,QD=2\"'s,SNP,3,3,1.0\n");
  const TrancheList list = readTranchesFile(path);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->name, "my-tranche_1.5+");
  EXPECT_EQ(list[1]->name, "PASSED");
  EXPECT_EQ(list[2]->name, "QD=2\"'s");
}

}  // namespace
