// The tandem-repeat annotator on a small reference, and its repeat-unit
// search against a brute-force period search.

#include "algo/annotator/TandemRepeatAnnotator.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "AnnotatorTestUtil.h"

namespace {

using annotest::Annotators;
using annotest::Site;

TEST(TandemRepeatTest, RepeatUnitsAndCounts) {
  struct Case {
    const char* ref;
    std::vector<std::string> alts;
    std::string info;
  };
  // The reference from the site on: T C A C A G G T.
  const Case kCases[] = {
      {"T", {"TCA"}, "RPA=2,3;RU=CA;STR"},
      {"TCA", {"T"}, "RPA=2,1;RU=CA;STR"},
      {"T", {"TCACA"}, "RPA=2,4;RU=CA;STR"},  // CACA has period 2
      {"T", {"TCT"}, "."},                    // CT does not repeat into CACA
      {"T", {"TCA", "TCACA"}, "RPA=2,3,4;RU=CA;STR"},
      {"T", {"TCA", "G"}, "."},   // any SNP stops it
      {"TC", {"TCA", "GA"}, "."},  // and any MNP
      {"T", {"", "TCA"}, "RPA=2,3;RU=CA;STR"},  // dropped ALTs are passed over
      {"T", {""}, "."},                          // no kept ALT: nothing
      {"T", {"TGG"}, "."},                       // GG after CACA: no repeat in REF
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.ref) + " " + std::to_string(c.alts.size()));
    Site site(c.ref, c.alts, 1);
    site.pos = 100;
    site.refBegin = 100;
    site.reference = "TCACAGGT";
    Annotators annotators({"RU", "RPA", "STR"}, false);
    EXPECT_EQ(annotators.info(site), c.info);
  }
}

TEST(TandemRepeatTest, ContextAtTheWindowEnd) {
  // The site is the window's last base (no context) or lies past it: the
  // counts see no context and nothing wraps.
  for (uint32_t pos : {107u, 108u, 500u}) {
    SCOPED_TRACE(pos);
    Site site("T", {"TCA"}, 1);
    site.pos = pos;
    site.refBegin = 100;
    site.reference = "TCACAGGT";
    Annotators annotators({"RU", "RPA", "STR"}, false);
    EXPECT_EQ(annotators.info(site), ".");
  }
}

TEST(TandemRepeatTest, UnitLengthAgainstBruteForce) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> base(0, 3), length(1, 12), unitLength(1, 4), reps(1, 5);
  std::string cases;
  for (int i = 0; i < 400; ++i) {
    std::string s;
    if (i % 2) {
      // A repeated unit, sometimes with one base changed.
      std::string unit;
      for (int k = unitLength(rng); k > 0; --k) unit += "ACGT"[base(rng)];
      for (int k = reps(rng); k > 0; --k) s += unit;
      if (i % 7 == 0) s[s.size() / 2] = "ACGT"[base(rng)];
    } else {
      for (int k = length(rng); k > 0; --k) s += "ACGT"[base(rng) % (i % 3 + 2)];
    }
    cases += s + " " + std::to_string(repeatUnitLength(s.data(), static_cast<int>(s.size()))) + "\n";
  }
  testutil::CommandResult r = annotest::runOracle("unit", cases);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
