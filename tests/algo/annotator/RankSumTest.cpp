// The rank-sum annotator: which values each read gives, in clip, pileup and
// merge modes; the tie table against a python count; raw histograms merged
// against the pooled reads.

#include "algo/annotator/RankSumAnnotator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "AnnotatorTestUtil.h"
#include "algo/annotator/RawData.h"

namespace {

using annotest::Annotators;
using annotest::ReadSpec;
using annotest::Site;
using annotest::TestReads;

// Places synthetic reads over one site, runs the annotators and compares their INFO text with
// values worked out by hand or through rankSumTest. rankSumAt makes base quality equal to the
// offset, so one argument fixes quality, read position and neighbourhood at once. Reads reach a
// site either as clips with a row of one likelihood per allele, REF first, as in the two rows
// here, or as a plain read list whose bases decide the allele. Later tests turn reads into raw
// histograms, merge those and finish them, and check tie tables through an external oracle.
const std::vector<double> kRankSumRef = {0, -2}, kAlt = {-2, 0};

// Expected numbers go through the same three-decimal rounding as the INFO text, so the tests can
// compare whole strings instead of using tolerances.
std::string fixed3(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// A read of 100 bases whose offset `offset` lies on position 150, base
// quality i at offset i.
ReadSpec rankSumAt(int offset, uint8_t mapq = 60) {
  ReadSpec r;
  r.start = static_cast<Locus>(150 - offset);
  r.cigar = "100M";
  for (int i = 0; i < 100; ++i) r.quals.push_back(static_cast<uint8_t>(i));
  r.mapq = mapq;
  return r;
}

// The expected INFO strings list their keys alphabetically, not in the order requested here.
const std::vector<std::string> kPlain = {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                                         "ReadPosEndDist", "NBQ"};

TEST(RankSumTest, ClipValues) {
  struct Clip {
    ReadSpec read;
    std::vector<double> row;
  };
  struct Case {
    const char* name;
    std::vector<Clip> clips;
    std::string info;
  };
  // The changed cigar still consumes 100 read bases, matching the 100 qualities. Offset 9 lies on
  // 149 and offset 10 on 152.
  ReadSpec deletion = rankSumAt(10);
  deletion.cigar = "10M2D90M";  // 150, 151 deleted: the base after is offset 10
  deletion.start = 140;
  // Read position is the distance to the nearer end, min(offset, 99 - offset): offset 50 gives 49
  // and offset 99 gives 0, so the first mean is 98 / 3 = 32.667. In the third case both reads at
  // offset 60 leave no trace: a row of {0, -0.2} hardly separates the alleles, and the other read
  // has mapping quality 0. That leaves 103 / 5 = 20.600 for ReadPosEndDist.
  const Case kCases[] = {
      // Read positions of offsets 49, 50, 99: 49, 49, 0.
      {"only REF reads", {{rankSumAt(49), kRankSumRef}, {rankSumAt(50), kRankSumRef}, {rankSumAt(99), kRankSumRef}}, "ReadPosEndDist=32.667"},
      // The ALT read at offset 2: NBQ over offsets 0 to 7, mean 3.5.
      {"NBQ window", {{rankSumAt(2), kAlt}}, "NBQ=3.500;ReadPosEndDist=2.000"},
      {"REF against ALT",
       {{rankSumAt(20, 60), kRankSumRef}, {rankSumAt(30, 50), kRankSumRef}, {rankSumAt(40, 60), kRankSumRef}, {rankSumAt(5, 20), kAlt}, {rankSumAt(8, 30), kAlt},
        {rankSumAt(60, 40), {0, -0.2}}, {rankSumAt(60, 0), kAlt}},
       "BaseQRankSum=" + fixed3(rankSumTest(-1, {5, 8}, {20, 30, 40})) + ";MQRankSum=" +
           fixed3(rankSumTest(-1, {20, 30}, {60, 50, 60})) +
           // NBQ: offsets 0 to 10 and 3 to 13.
           ";NBQ=" + fixed3((55.0 + 88.0) / 22) +
           ";ReadPosEndDist=" + fixed3((20 + 30 + 40 + 5 + 8) / 5.0) + ";ReadPosRankSum=" +
           fixed3(rankSumTest(-1, {5, 8}, {20, 30, 40}))},
      // The deletion read takes the base after the deletion (quality 10).
      {"site in a deletion",
       {{deletion, kAlt}, {rankSumAt(20), kRankSumRef}, {rankSumAt(30), kRankSumRef}},
       "BaseQRankSum=" + fixed3(rankSumTest(-1, {10}, {20, 30})) + ";MQRankSum=" +
           fixed3(rankSumTest(-1, {60}, {60, 60})) + ";NBQ=10.000;ReadPosEndDist=20.000;ReadPosRankSum=" +
           fixed3(rankSumTest(-1, {10}, {20, 30}))},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Site site("A", {"T"}, 1);
    TestReads reads;
    site.pos = 150;
    // Genotypes run 0/0, 0/1, 1/1; the highest value is the second, so the sample is heterozygous.
    site.genotypes[0].gl = {-5, 0, -5};
    for (const Clip& clip : c.clips) annotest::addClip(site, reads, clip.read, clip.row);
    // With a read list the clipping test is left out.
    site.readList = reads.list();
    // The second argument selects gVCF output: false gives finished values, true gives raw
    // histograms.
    Annotators annotators(kPlain, false);
    EXPECT_EQ(annotators.info(site), c.info);
  }
}

TEST(RankSumTest, ClippingAndOverlapAdjustedQualities) {
  Site site("A", {"T"}, 1);
  TestReads reads;
  site.pos = 150;
  site.genotypes[0].gl = {-5, 0, -5};
  // Clip ranges: the first two reads are cut to 10 of their 100 bases.
  ReadSpec a = rankSumAt(5), b = rankSumAt(5), c = rankSumAt(40), d = rankSumAt(60);
  for (ReadSpec* r : {&a, &b}) r->quals.assign(100, 30);
  annotest::addClip(site, reads, a, kAlt);
  annotest::addClip(site, reads, b, kRankSumRef);
  annotest::addClip(site, reads, c, kRankSumRef);
  annotest::addClip(site, reads, d, kAlt);
  site.clips[0].soff = 0;
  // A range of 10 bases out of 100 leaves 90 clipped. Reads c and d keep their full range and
  // count 0, which gives {90, 0} on both the ALT and the REF side.
  site.clips[0].eoff = 10;
  site.clips[1].soff = 0;
  site.clips[1].eoff = 10;
  // a and b overlap as mates over offsets 3 to 7: their bases agree, so the
  // shared qualities are capped at 20.
  site.clips[0].mate = &site.clips[1];
  site.clips[0].moff = 3;
  site.clips[0].mlen = 5;
  // The mate pointer is set on the first clip alone, and the expected REF qualities {30, 40} still
  // hold b's own 30.
  site.clips[1].moff = 3;
  // No read list is set on this site, so ClippingRankSum is written here, unlike in ClipValues.
  Annotators annotators({"BaseQRankSum", "ClippingRankSum", "NBQ"}, false);
  // a: site quality 20 (capped), NBQ over offsets 0 to 10: 0-2 and 8-10 own
  // (30), 3-7 capped (20), offset 10 outside the clip's range: its own.
  const double nbq = (3 * 30 + 5 * 20 + 3 * 30 + 55 + 56 + 57 + 58 + 59 + 60 + 61 + 62 + 63 + 64 + 65) / 22.0;
  // Read a contributes 280 over 11 bases and read d 660 over 11, so NBQ is 940 / 22 = 42.727.
  EXPECT_EQ(annotators.info(site), "BaseQRankSum=" + fixed3(rankSumTest(-1, {20, 60}, {30, 40})) +
                                       ";ClippingRankSum=" + fixed3(rankSumTest(-1, {90, 0}, {90, 0})) +
                                       ";NBQ=" + fixed3(nbq));
}

TEST(RankSumTest, PileupValues) {
  struct Case {
    const char* name;
    const char* alt;
    std::vector<std::pair<char, int>> reads;  // base at the site, quality
    std::string info;
  };
  // In the SNP case the T of quality 5 and the G, which matches no allele, drop out, leaving one
  // ALT value against two REF values. Offset 10 of 30 bases is 10 from the nearer end.
  const Case kCases[] = {
      {"SNP", "T", {{'A', 30}, {'A', 35}, {'T', 12}, {'T', 5}, {'G', 40}},
       "BaseQRankSum=" + fixed3(rankSumTest(-1, {12}, {30, 35})) + ";MQRankSum=" +
           fixed3(rankSumTest(-1, {60}, {60, 60})) + ";NBQ=12.000;ReadPosEndDist=10.000;ReadPosRankSum=" +
           fixed3(rankSumTest(-1, {10}, {10, 10}))},
      // An insertion's reads show the anchor base: REF values only.
      {"insertion", "AT", {{'A', 30}, {'A', 35}, {'T', 12}}, "ReadPosEndDist=10.000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Site site("A", {c.alt}, 1);
    TestReads reads;
    site.pos = 110;
    site.genotypes[0].gl = {-5, 0, -5};
    for (const auto& r : c.reads) {
      ReadSpec spec;
      spec.start = 100;
      spec.cigar = "30M";
      spec.bases = std::string(30, 'C');
      spec.bases[10] = r.first;
      // One quality for the whole read makes its NBQ equal to that quality, whatever the window.
      spec.quals.assign(30, static_cast<uint8_t>(r.second));
      site.readList.push_back(reads.add(spec));
    }
    Annotators annotators(kPlain, false);
    EXPECT_EQ(annotators.info(site), c.info);
  }
}

TEST(RankSumTest, AlleleSpecificAndRawForms) {
  const std::vector<std::string> ids = {"AS_MQRankSum", "AS_BaseQRankSum", "AS_ReadPosRankSum"};
  // The empty second ALT is a dropped allele. It still takes a place in the likelihood rows and
  // genotypes, but has no slot in the written values.
  Site site("A", {"T", "", "C"}, 1);
  TestReads reads;
  site.pos = 150;
  // Four alleles, the dropped one included, make 4 * 5 / 2 = 10 genotypes.
  site.genotypes[0].gl.assign(10, -9);
  site.genotypes[0].gl[1] = 0;  // 0/1
  const std::vector<double> ref = {0, -2, -9, -9}, t = {-2, 0, -9, -9};
  for (int i = 0; i < 12; ++i) annotest::addClip(site, reads, rankSumAt(20 + i, 60), ref);
  annotest::addClip(site, reads, rankSumAt(5, 29), t);
  for (int i = 0; i < 3; ++i) annotest::addClip(site, reads, rankSumAt(6 + i, 60), t);

  // gVCF: histograms per written allele (REF, T, C); C has none.
  Annotators raw(ids, true);
  std::string info = raw.info(site);
  // Each group is a list of value,count pairs: twelve REF reads at 60, then one T read at 29 and
  // three at 60. The closing bar leads into the empty group of C.
  EXPECT_NE(info.find("AS_RAW_MQRankSum=60,12|29,1,60,3|"), std::string::npos) << info;
  // The raw key does not contain this text, because RAW_ stands between AS_ and MQRankSum, so the
  // search finds finished values alone.
  EXPECT_EQ(info.find("AS_MQRankSum"), std::string::npos) << info;
  EXPECT_NE(raw.header.toString().find("##INFO=<ID=AS_RAW_MQRankSum,Number=1,Type=String"), std::string::npos);

  // Finished: per written ALT; an ALT without reads gives ".".
  Annotators finished(ids, false);
  std::vector<int> refMq(12, 60), altMq = {29, 60, 60, 60};
  EXPECT_NE(finished.info(site).find("AS_MQRankSum=" + fixed3(rankSumTest(-1, altMq, refMq)) + ",."),
            std::string::npos)
      << finished.info(site);
}

TEST(RankSumTest, MergedHistogramsGiveThePooledValues) {
  // Two subsets' raw histograms, summed by the merge accumulator and
  // finished, against the pooled reads annotated directly.
  const std::vector<std::string> ids = {"AS_MQRankSum", "AS_BaseQRankSum", "AS_ReadPosRankSum"};
  std::mt19937 rng(7);
  // Mapping quality starts at 1, since ClipValues shows that a read with 0 is left out.
  std::uniform_int_distribution<int> offset(0, 99), mapq(1, 70), pick(0, 2);
  TestReads reads;
  Site pooled("A", {"T", "C"}, 1);
  pooled.pos = 150;
  pooled.genotypes[0].gl = {-9, 0, -9, -9, -9, -9};
  std::vector<std::unique_ptr<Site>> parts;
  for (int k = 0; k < 2; ++k) {
    parts.emplace_back(new Site("A", {"T", "C"}, 1));
    parts.back()->pos = 150;
    parts.back()->genotypes[0].gl = pooled.genotypes[0].gl;
  }
  for (int i = 0; i < 40; ++i) {
    // One allele at 0 and the others at -3 give each read a clear best allele.
    std::vector<double> row(3, -3);
    row[static_cast<size_t>(pick(rng))] = 0;
    // The order in which the two arguments draw from rng is unspecified. It does not matter,
    // because the same spec goes to a part and to the pooled site.
    ReadSpec spec = rankSumAt(offset(rng), static_cast<uint8_t>(mapq(rng)));
    annotest::addClip(*parts[static_cast<size_t>(i % 2)], reads, spec, row);
    annotest::addClip(pooled, reads, spec, row);
  }
  Annotators raw(ids, true), finished(ids, false);
  VCFRecord merged;
  const std::vector<int> identity = {0, 1, 2};
  for (const char* id : {"AS_RAW_MQRankSum", "AS_RAW_BaseQRankSum", "AS_RAW_ReadPosRankSum"}) {
    ASKVRawData acc(id);
    for (auto& part : parts) {
      VCFRecord r;
      raw.run(*part, r);
      std::string text = joinedValues(r.info[id]);
      ASSERT_TRUE(acc.accumulate(identity, text.data(), text.size())) << text;
    }
    std::string key, value;
    ASSERT_TRUE(acc.format(key, value));
    merged.setInfo(key, "%s", value.c_str());
  }
  // This site gets no reads, so its results can come from the merged histograms alone.
  Site mergeSite("A", {"T", "C"}, 1);
  mergeSite.genotypes[0].gl = pooled.genotypes[0].gl;
  finished.run(mergeSite, merged);
  VCFRecord direct;
  finished.run(pooled, direct);
  for (const char* id : {"AS_MQRankSum", "AS_BaseQRankSum", "AS_ReadPosRankSum"}) {
    SCOPED_TRACE(id);
    // Requiring one value for each of the two ALTs keeps the next comparison from passing on two
    // missing entries.
    ASSERT_EQ(direct.info[id].size(), 2u);
    EXPECT_EQ(merged.info[id], direct.info[id]);
  }
  // Finishing takes the raw histogram out of the record once it has been used.
  EXPECT_EQ(merged.info.count("AS_RAW_MQRankSum"), 0u);
}

TEST(RankSumTest, NonVariantMergedSiteDropsTheInputsValues) {
  Site site("A", {}, 1);
  site.genotypes[0].gl = {0};
  VCFRecord record;
  for (const char* id : {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "ReadPosEndDist", "NBQ",
                         "AS_RAW_BaseQRankSum", "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "DP"})
    record.setInfo(id, "%s", "1");
  // Two annotators are requested, yet all nine rank-sum related keys set above have to go,
  // including those nobody asked for. DP belongs to another annotator and stays.
  Annotators annotators({"BaseQRankSum", "AS_MQRankSum"}, false);
  annotators.run(site, record);
  EXPECT_EQ(record.info.size(), 1u);
  EXPECT_EQ(record.info.count("DP"), 1u);
}

TEST(RankSumTest, TieTablesAgainstPythonCounts) {
  std::mt19937 rng(11);
  // Thirteen possible values for up to 30 entries make ties frequent, and size 0 brings in empty
  // samples.
  std::uniform_int_distribution<int> size(0, 30), value(0, 12);
  std::string cases;
  for (int i = 0; i < 100; ++i) {
    std::vector<int> a(static_cast<size_t>(size(rng))), b(static_cast<size_t>(size(rng)));
    // Even rounds give neighbouring values from -3 to 9, odd rounds values from -3 to 57 in steps
    // of 5, so negative numbers and gaps both occur.
    for (int& v : a) v = value(rng) * (i % 2 ? 5 : 1) - 3;
    for (int& v : b) v = value(rng) * (i % 2 ? 5 : 1) - 3;
    auto join = [](const std::vector<int>& v) {
      std::string s;
      for (int x : v) s += std::to_string(x) + ",";
      return s;
    };
    std::string table;
    for (const auto& p : rankSumTies(a, b)) table += std::to_string(p.first) + ":" + std::to_string(p.second) + ",";
    cases += join(a) + ";" + join(b) + ";" + table + "\n";
    // Without values on both sides there is nothing to rank, and the test statistic is NaN.
    if (a.empty() || b.empty()) {
      EXPECT_TRUE(std::isnan(rankSumTest(-1, a, b)));
    }
  }
  // All 100 cases go to the oracle in one run, one line each; a nonzero status fails the test and
  // its output is shown.
  testutil::CommandResult r = annotest::runOracle("ties", cases);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
