// Ondrisk's syn steps over a record's values: the p-values (against scipy's
// one-sided Fisher test), the evidence bounds and the screening by syn
// level, the threshold sets by contig and type, and the first syn filter.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/SynScreening.h"
#include "OncoOracle.h"
#include "support/TestUtil.h"

namespace {

using novo::SynPValues;
using novo::SynValues;

// Follows one record's values through the syn steps: the evidence bounds, the p-values, the
// screening that combines both by level, the choice of a threshold set and the naming of a filter.
// The tables start from values that pass and change a few per row, so that a differing result can
// be traced to that change. The p-values are also compared with an external script on seeded
// random tables, and the filter is run on seeded random values for a tumour-only record. NaN
// appears throughout as a value of its own, because comparisons with it are false and each step
// has to settle what that means.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Strong tumour evidence and a clean normal.
SynValues strong() {
  // Every value equals its LOWMQ twin, so a row that changes one of a pair shows whether the rule
  // needs one or both. The tumour numbers agree with each other: 100 x 0.3 is the 30 alternates.
  SynValues v;
  v.tlod = v.tlodLowmq = 10;
  v.tumorAf = v.tumorAfLowmq = 0.3;
  v.nlodf = v.nlodfLowmq = 5;
  v.tumorAfdp = v.tumorAfdpLowmq = 100;
  v.normalAfdp = v.normalAfdpLowmq = 50;
  v.tumorAlthc = v.tumorAlthcLowmq = 30;
  return v;
}

TEST(NovoSyn, EvidenceBounds) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; a capturing lambda
    // would not convert.
    void (*change)(SynValues&);
    // The tumour is weak only if a value and its twin are both below the bound: a tlod of 3.0 with
    // tlodLowmq still at 10 is not. For the normal, either NLODF value below 0.5 is suspicious by
    // itself.
    bool weak, suspicious;
  };
  // In the rows at exactly 4 and 0.04 the twin is below the bound, so the exact value alone
  // decides and a comparison with <= would turn them weak. A NaN is not below any bound and so
  // never counts as evidence here.
  const Case cases[] = {
      {"strong and clean", [](SynValues&) {}, false, false},
      {"both LODs below 4", [](SynValues& v) { v.tlod = v.tlodLowmq = 3.99; }, true, false},
      {"a LOD of exactly 4", [](SynValues& v) { v.tlod = 4.0, v.tlodLowmq = 3.0; }, false, false},
      {"only the main LOD low", [](SynValues& v) { v.tlod = 3.0; }, false, false},
      {"both fractions below 0.04", [](SynValues& v) { v.tumorAf = v.tumorAfLowmq = 0.039; }, true, false},
      {"a fraction of exactly 0.04", [](SynValues& v) { v.tumorAf = 0.04, v.tumorAfLowmq = 0.01; }, false, false},
      {"a NaN LOD", [](SynValues& v) { v.tlod = kNaN, v.tlodLowmq = 3.0; }, false, false},
      {"NLODF below 0.5", [](SynValues& v) { v.nlodf = 0.49; }, false, true},
      {"NLODF of exactly 0.5", [](SynValues& v) { v.nlodf = v.nlodfLowmq = 0.5; }, false, false},
      {"NLODFLOWMQ below 0.5", [](SynValues& v) { v.nlodfLowmq = 0.49; }, false, true},
      {"2 high-confidence normal alternates", [](SynValues& v) { v.normalAlthc = 2; }, false, false},
      {"3 high-confidence normal alternates", [](SynValues& v) { v.normalAlthc = 3; }, false, true},
      {"normal AF 0.05", [](SynValues& v) { v.normalAf = 0.05; }, false, false},
      {"normal AF 0.06", [](SynValues& v) { v.normalAf = 0.06; }, false, true},
      {"NaN normal values", [](SynValues& v) { v.normalAf = v.nlodf = kNaN; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row, so no change carries over to the next.
    SynValues v = strong();
    c.change(v);
    EXPECT_EQ(c.weak, novo::weakTumorEvidence(v));
    EXPECT_EQ(c.suspicious, novo::suspiciousNormalEvidence(v));
  }
}

TEST(NovoSyn, ScreeningByLevel) {
  // Tumour and normal alike: 2 of 40 against 1 of 40.
  auto alike = [](SynValues& v) {
    // All four p-value tables become the same one, as 40 x 0.05 is 2 and 40 x 0.025 is 1. The
    // fractions stay within the evidence bounds, 0.05 being not below 0.04 and 0.025 not above
    // 0.05, so only the p-values can reject this record. A one-sided test for an excess in the
    // tumour gives 0.5.
    v.tumorAfdp = v.normalAfdp = v.tumorAfdpLowmq = v.normalAfdpLowmq = 40;
    v.tumorAf = v.tumorAfLowmq = 0.05;
    v.normalAf = v.normalAfLowmq = 0.025;
    v.tumorAlthc = v.tumorAlthcLowmq = 2;
    v.normalAlthc = v.normalAlthcLowmq = 1;
  };
  struct Case {
    const char* what;
    void (*change)(SynValues&);
    // Level 2 applies the evidence bounds; from level 3 the p-values count too, which is why the
    // alike record is kept at 2 and dropped at 3.
    int level;
    // A given record is kept whatever its values, but at level 3 with a normal its p-values are
    // still worked out. Without a normal there are none at any level here, and only weak tumour
    // evidence drops a record.
    bool hasNormal, given;
    bool keep, withPValues;
  };
  // A NaN fraction leads to a NaN p-value, and at level 3 that drops the record, the opposite of
  // the evidence bounds, where NaN passes.
  const Case cases[] = {
      {"levels 0 and 1 screen nothing", [](SynValues& v) { v.normalAf = 0.5; }, 1, true, false, true, false},
      {"level 2, clean", [](SynValues&) {}, 2, true, false, true, false},
      {"level 2, a normal AF of 0.06", [](SynValues& v) { v.normalAf = 0.06; }, 2, true, false, false, false},
      {"level 2, weak tumour", [](SynValues& v) { v.tlod = v.tlodLowmq = 1; }, 2, true, false, false, false},
      {"level 2, tumour and normal alike", alike, 2, true, false, true, false},
      {"level 3, clean", [](SynValues&) {}, 3, true, false, true, true},
      {"level 3, tumour and normal alike", alike, 3, true, false, false, true},
      {"level 4, tumour and normal alike", alike, 4, true, false, false, true},
      {"level 3, a NaN fraction", [](SynValues& v) { v.tumorAf = kNaN; }, 3, true, false, false, true},
      {"given, level 2", [](SynValues& v) { v.normalAf = 0.5; }, 2, true, true, true, false},
      {"given, level 3", [](SynValues& v) { v.normalAf = 0.5, v.tlod = v.tlodLowmq = 0; }, 3, true, true, true, true},
      {"given, level 4", alike, 4, true, true, true, true},
      {"tumour only, weak", [](SynValues& v) { v.tumorAf = v.tumorAfLowmq = 0.01; }, 4, false, false, false, false},
      {"tumour only, weak, given", [](SynValues& v) { v.tumorAf = v.tumorAfLowmq = 0.01; }, 4, false, true, true,
       false},
      {"tumour only, strong", [](SynValues& v) { v.normalAf = 0.5; }, 4, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SynValues v = strong();
    c.change(v);
    const novo::SynScreen s = novo::screenRecord(v, c.level, c.hasNormal, c.given);
    EXPECT_EQ(c.keep, s.keep);
    EXPECT_EQ(c.withPValues, s.withPValues);
    if (s.withPValues) {
      const SynPValues p = novo::synPValues(v);
      // NaN differs from itself, so two NaN values have to be accepted explicitly.
      EXPECT_TRUE(p.pv == s.p.pv || (std::isnan(p.pv) && std::isnan(s.p.pv)));
      // This one is built from the alternate counts and not from depth x AF, so it stays a number
      // even in the row with a NaN fraction.
      EXPECT_FALSE(std::isnan(s.p.pv2));
    }
  }
}

TEST(NovoSyn, PValueTables) {
  // Alternates are depth x AF rounded half away from zero: 10 x 0.25 is 3.
  SynValues v = strong();
  // The values differ between the plain and the LOWMQ fields and between fraction and count, so a
  // table built from the wrong field has other numbers: 3 and 3, 4 and 1, 6 and 2, 5 and 2.
  v.tumorAfdp = 10;
  v.tumorAf = 0.25;
  v.normalAfdp = 20;
  v.normalAf = 0.125;  // 2.5: 3
  v.tumorAfdpLowmq = 12;
  v.tumorAfLowmq = 0.5;
  v.normalAfdpLowmq = 30;
  v.normalAfLowmq = 0.05;  // 1.5: 2
  v.tumorAlthc = 4;
  v.normalAlthc = 1;
  v.tumorAlthcLowmq = 5;
  v.normalAlthcLowmq = 2;
  const SynPValues p = novo::synPValues(v);
  // Exact equality is right here, since both sides come from the same function with the same four
  // counts.
  EXPECT_EQ(novo::synPValue(10, 20, 3, 3), p.pv);
  EXPECT_EQ(novo::synPValue(10, 20, 4, 1), p.pv2);
  EXPECT_EQ(novo::synPValue(12, 30, 6, 2), p.pvLowmq);
  EXPECT_EQ(novo::synPValue(12, 30, 5, 2), p.pvLowmq2);
  // A NaN or negative count gives NaN instead of an error.
  EXPECT_TRUE(std::isnan(novo::synPValue(10, 20, kNaN, 1)));
  EXPECT_TRUE(std::isnan(novo::synPValue(10, 20, -1, 1)));

  // Random tables of up to 4000 reads (not scaled) against scipy.
  std::mt19937 gen(121);
  std::vector<std::vector<int>> tables;
  std::string text;
  for (int i = 0; i < 400; ++i) {
    // A quarter of the tables is deep, a quarter of middle depth and half at most 30 reads deep.
    const int scale = i % 4 == 0 ? 2000 : i % 4 == 1 ? 200 : 30;
    const int td = static_cast<int>(gen() % (scale + 1)), nd = static_cast<int>(gen() % (scale + 1));
    // Alternates never exceed their depth, and the normal's stay within a quarter of it. The + 1
    // makes the upper limit reachable and keeps the divisor from being zero at depth 0.
    const int ta = static_cast<int>(gen() % (td + 1)), na = static_cast<int>(gen() % (nd / 4 + 1));
    if (td + nd + ta + na > 4000) continue;  // larger tables are scaled first
    tables.push_back({td, nd, ta, na});
    // Written in step with the list of tables, because the answers come back without a key and are
    // matched by order alone.
    text += std::to_string(td) + " " + std::to_string(nd) + " " + std::to_string(ta) + " " + std::to_string(na) + "\n";
  }
  std::istringstream in(novotest::runOracle("fisher_oracle.py", {}, text));
  for (const auto& t : tables) {
    double want = 0;
    // Stops at the first missing answer; every comparison after it would be meaningless.
    ASSERT_TRUE(in >> want);
    const double got = novo::synPValue(t[0], t[1], t[2], t[3]);
    // The relative part covers ordinary values, and the absolute part keeps tiny ones from failing
    // on rounding: for 0.01 the tolerance is 1.1e-8.
    EXPECT_NEAR(want, got, 1e-9 + 1e-6 * want) << t[0] << " " << t[1] << " " << t[2] << " " << t[3];
  }
}

TEST(NovoSyn, ThresholdSetsByContigAndType) {
  SynThresholds sets;
  struct Case {
    const char* contig;
    int ref, alt;
    // Addresses are compared, not contents, since two sets may hold equal numbers. The function
    // therefore has to return a reference into the sets passed in.
    const SynThresholdSet* want;
  };
  // Only X and x, alone or after a lower-case chr, select the chrX sets. Equal lengths select an
  // snv set, so 2/2 counts as one and 1/0 as an indel.
  const Case cases[] = {
      {"chrX", 1, 1, &sets.snvChrx},   {"chrx", 1, 1, &sets.snvChrx},   {"X", 1, 2, &sets.indelChrx},
      {"x", 3, 1, &sets.indelChrx},    {"ChrX", 1, 1, &sets.snv},       {"chrX_alt", 1, 1, &sets.snv},
      {"chr1", 2, 2, &sets.snv},       {"chr1", 1, 0, &sets.indel},     {"X", 2, 2, &sets.snvChrx},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.contig) + " " + std::to_string(c.ref) + "/" + std::to_string(c.alt));
    EXPECT_EQ(c.want, &novo::synThresholdSet(sets, c.contig, c.ref, c.alt));
  }
}

TEST(NovoSyn, FirstFilterThatHolds) {
  // snv: 16.8 TLODLOWMQ, 0.055 AFLOWMQ, NLODFLOWMQ 0.45 (6.95 at a germline
  // risk), PV and PV2 0.0075, QSS 0 with 0.01 x depth or 1.5 normal
  // alternates, cluster ECNT 0.5 and MIN_ED 12.5, ECNT 2.5, multi-event ECNT
  // 1.5 with 0.5 normal alternates.
  const SynThresholdSet& t = SynThresholds().snv;
  // NLODFLOWMQ 10 lies above both 0.45 and 6.95, so the germline-risk flag alone changes nothing.
  // With depth 40 the bound on normal alternates is 40 x 0.01 = 0.4, and a single one already
  // exceeds it.
  auto clean = []() {
    SynValues v;
    v.tlodLowmq = 30;
    v.tumorAfLowmq = 0.3;
    v.nlodfLowmq = 10;
    v.normalAfdpLowmq = 40;
    return v;
  };
  struct Case {
    const char* what;
    void (*change)(SynValues&, SynPValues&);
    bool hasNormal;
    const char* filter;  // null: none
  };
  // NLODFLOWMQ 5 lies between 0.45 and 6.95, so its two rows differ only by the risk site. A lone
  // record with ECNT 1 and MIN_ED 0 would pass both cluster thresholds, 0.5 and 12.5, and is
  // spared by a rule of its own.
  const Case cases[] = {
      {"clean", [](SynValues&, SynPValues&) {}, true, nullptr},
      {"TLODLOWMQ", [](SynValues& v, SynPValues&) { v.tlodLowmq = 16; }, true, "t_lod_fstar"},
      {"AFLOWMQ", [](SynValues& v, SynPValues&) { v.tumorAfLowmq = 0.05; }, true, "t_lod_fstar"},
      {"NLODFLOWMQ", [](SynValues& v, SynPValues&) { v.nlodfLowmq = 0.4; }, true, "germline_risk"},
      {"NLODFLOWMQ at a germline risk", [](SynValues& v, SynPValues&) { v.nlodfLowmq = 5, v.germlineRiskSite = true; },
       true, "germline_risk"},
      {"NLODFLOWMQ 5 elsewhere", [](SynValues& v, SynPValues&) { v.nlodfLowmq = 5; }, true, nullptr},
      {"PV", [](SynValues&, SynPValues& p) { p.pv = 0.01; }, true, "germline_risk"},
      {"PV2", [](SynValues&, SynPValues& p) { p.pv2 = 0.01; }, true, "germline_risk"},
      {"normal alternates with quality",
       [](SynValues& v, SynPValues&) { v.normalAltQualSum = 30, v.normalAlthcLowmq = 1; }, true,
       "alt_allele_in_normal"},
      {"normal alternates without quality", [](SynValues& v, SynPValues&) { v.normalAlthcLowmq = 9; }, true, nullptr},
      {"clustered", [](SynValues& v, SynPValues&) { v.ecnt = 2, v.minEd = 10; }, true, "clustered_events"},
      {"a lone record is never clustered", [](SynValues& v, SynPValues&) { v.ecnt = 1, v.minEd = 0; }, true, nullptr},
      {"three events", [](SynValues& v, SynPValues&) { v.ecnt = 3; }, true, "homologous_mapping_event"},
      {"two events and a normal alternate", [](SynValues& v, SynPValues&) { v.ecnt = 2, v.normalAlthcLowmq = 1; },
       true, "multi_event_alt_allele_in_normal"},
      {"the first test wins", [](SynValues& v, SynPValues& p) { v.tlodLowmq = 1, v.ecnt = 3, p.pv = 1; }, true,
       "t_lod_fstar"},
      {"tumour only: no normal test",
       [](SynValues& v, SynPValues& p) { v.nlodfLowmq = 0, p.pv = 1, v.normalAltQualSum = 99, v.normalAlthcLowmq = 9,
                                         v.ecnt = 2; },
       false, nullptr},
      {"NaN values hold no test",
       [](SynValues& v, SynPValues& p) { v.tlodLowmq = kNaN, v.nlodfLowmq = kNaN, p.pv = kNaN; }, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SynValues v = clean();
    SynPValues p;
    // Below the threshold of 0.0075, and set before the row's change so that a row can raise
    // either one.
    p.pv = p.pv2 = 0.001;
    c.change(v, p);
    const char* got = novo::synFilter(v, p, t, c.hasNormal);
    // A dash stands for no filter, because a string must not be built from a null pointer.
    EXPECT_EQ(std::string(c.filter ? c.filter : "-"), std::string(got ? got : "-"));
  }

  // A tumour-only record can only get t_lod_fstar, clustered_events or
  // homologous_mapping_event; a lone one never clustered_events, whatever
  // the thresholds.
  std::mt19937 gen(4);
  // Dividing by 2^32 gives a value in [0, 1), so hi itself is not reached.
  auto uniform = [&](double hi) { return hi * (gen() / 4294967296.0); };
  const std::set<std::string> tumorOnly = {"-", "t_lod_fstar", "clustered_events", "homologous_mapping_event"};
  for (int i = 0; i < 2000; ++i) {
    SynValues v;
    v.tlodLowmq = uniform(40);
    v.tumorAfLowmq = uniform(0.2);
    v.nlodfLowmq = uniform(10) - 2;
    v.normalAltQualSum = uniform(60);
    v.normalAlthcLowmq = static_cast<int>(uniform(5));
    v.normalAfdpLowmq = static_cast<int>(uniform(50));
    v.ecnt = 1 + static_cast<int>(uniform(4));
    v.minEd = v.ecnt == 1 ? 0 : static_cast<int>(uniform(30));
    SynPValues p;
    p.pv = uniform(0.02);
    p.pv2 = uniform(0.02);
    SynThresholdSet any = t;
    // Drawn from [-1, 1), always below an ECNT of 1, so the threshold can never be what keeps a
    // lone record from being clustered.
    any.syn_cluster_ecnt = uniform(2) - 1;
    any.syn_cluster_min_ed = uniform(40);
    // The normal's values and the p-values are random as well; without a normal none of them may
    // lead to a filter.
    const char* got = novo::synFilter(v, p, any, false);
    EXPECT_EQ(1u, tumorOnly.count(got ? got : "-")) << got;
    if (v.ecnt == 1 && got) {
      EXPECT_STRNE("clustered_events", got);
    }
  }
}

}  // namespace
