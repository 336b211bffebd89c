// Ondrisk's small-variant calls end to end: the driver on the simulated
// tumour/normal pair and on the hand-made pair of the TNhaplotyper filter
// tests, its records read back with the peers (bcftools, tabix).

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/somatic/SomaticSimulation.h"
#include "support/TestUtil.h"

namespace {

using somaticsim::sh;
using testutil::runShell;

const char kOndriskCallsPair[] =
    "-i tumor.bam -i normal.bam --algo Ondrisk --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv ";
const char kOndriskKnownSites[] = "--dbsnp dbsnp.vcf.gz --cosmic cosmic.vcf.gz --pon pon.vcf.gz ";

std::string ondriskCallsBody(const std::string& vcf) { return runShell("bcftools view -H " + sh(vcf)).out; }

// One INFO value of a record line, "" when absent.
std::string ondriskInfo(const std::string& line, const std::string& key) {
  const std::string info = somaticsim::tabFields(line).at(7);
  for (size_t from = 0; from <= info.size();) {
    size_t to = info.find(';', from);
    if (to == std::string::npos) to = info.size();
    const std::string item = info.substr(from, to - from);
    if (item.compare(0, key.size() + 1, key + "=") == 0) return item.substr(key.size() + 1);
    if (item == key) return "1";
    from = to + 1;
  }
  return "";
}

// The first INFO or FORMAT value of a record line that prints as nan or inf
// (any case, signed), "" when none does.
std::string ondriskNonFinite(const std::string& line) {
  auto split = [](const std::string& text, char by) {
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, by);) items.push_back(item);
    return items;
  };
  auto nonFinite = [&](const std::string& values) {
    for (std::string v : split(values, ',')) {
      for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.erase(0, 1);
      if (v == "nan" || v == "inf" || v == "infinity") return true;
    }
    return false;
  };
  const std::vector<std::string> f = somaticsim::tabFields(line);
  for (const std::string& item : split(f.at(7), ';')) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos && nonFinite(item.substr(eq + 1))) return item;
  }
  for (size_t i = 9; i < f.size(); ++i)
    for (const std::string& value : split(f[i], ':'))
      if (nonFinite(value)) return f[i];
  return "";
}

TEST(OndriskCalls, NonFiniteValuesAreFound) {
  const struct {
    const char* fields;
    bool found;
  } kCases[] = {{"DP=3;FS=nan\tGT\t0/1", true},   {"DP=3\tGT:AF\t0/1:-inf", true},
                {"DP=3\tGT:AD\t0/1:1,NaN", true},  {"DP=3;FS=1.5\tGT:AD\t0/1:1,2", false},
                {"DP=3;NAN\tGT\t0/1", false},       {"DP=3;INFO=nano\tGT\t0/1", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fields);
    EXPECT_EQ(c.found, !ondriskNonFinite(std::string("c\t1\t.\tA\tC\t10\tPASS\t") + c.fields).empty());
  }
}

TEST(OndriskCalls, PairCallsTheSimulatedSomaticVariants) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  const std::string out = t.file("out.vcf.gz");
  testutil::CommandResult r =
      somaticsim::driver(d, std::string(kOndriskCallsPair) + kOndriskKnownSites + sh(out), "-t 8");
  ASSERT_EQ(0, r.status) << r.err.substr(0, 3000);
  const std::string body = ondriskCallsBody(out);
  ASSERT_FALSE(body.empty());

  // Valid for the peers; REF as in the reference; each allele once.
  EXPECT_EQ("", runShell("bcftools view " + sh(out) + " 2>&1 >/dev/null").out);
  const testutil::CommandResult norm =
      runShell("bcftools norm -c e -f " + sh(somaticsim::ref()) + " " + sh(out) + " -o /dev/null");
  EXPECT_EQ(0, norm.status) << norm.err;
  EXPECT_EQ(0, runShell("tabix -f -p vcf " + sh(out)).status);
  std::set<std::string> alleles;
  for (const std::string& line : somaticsim::splitLines(body)) {
    const std::vector<std::string> f = somaticsim::tabFields(line);
    EXPECT_TRUE(alleles.insert(f[0] + ":" + f[1] + ":" + f[3] + ":" + f[4]).second) << line;
    for (const char* key : {"TLOD", "NLOD", "NLODF", "ECNT", "HCNT", "MIN_ED", "MAX_ED", "PV", "PV2"})
      EXPECT_NE("", ondriskInfo(line, key)) << key << " " << line;
    EXPECT_EQ(
        "GT:AD:AF:AFDP:ALTHC:ALT_F1R2:ALT_F2R1:BaseQRankSumPS:ClippingRankSumPS:DPHC:FOXOG:MQRankSumPS:NBQPS:QSS:"
        "REF_F1R2:REF_F2R1:ReadPosEndDistPS:ReadPosRankSumPS",
        f[8])
        << line;
    EXPECT_EQ(0u, f[10].find("0/0:")) << line;
    EXPECT_EQ("", ondriskNonFinite(line)) << line;
  }
  // Figures at the time of writing: 176 PASS calls, all true; 138 of 145
  // variants of fraction 0.1 and above; no germline site.
  const somaticsim::Score s = somaticsim::score(d, out, true);
  EXPECT_GE(s.correct * 100, s.calls * 98) << s.correct << " of " << s.calls;
  EXPECT_GE(s.found * 100, s.total * 90) << s.found << " of " << s.total;
  EXPECT_EQ(0, s.germline);

  // Threads, traversal steps and shards change no record.
  for (const char* layout : {"-t 1", "-t 4 --traverse_param 20000/1000", "-t 4 --traverse_param 1000000/1000"}) {
    r = somaticsim::driver(d, std::string(kOndriskCallsPair) + kOndriskKnownSites + sh(t.file("o.vcf.gz")), layout);
    ASSERT_EQ(0, r.status) << r.err.substr(0, 2000);
    EXPECT_EQ(body, ondriskCallsBody(t.file("o.vcf.gz"))) << layout;
  }
  std::string parts;
  const char* shards[] = {"NC_016833.1:1-40000", "NC_016833.1:40001-80000", "NC_016823.1"};
  for (int i = 0; i < 3; ++i) {
    const std::string part = t.file("s" + std::to_string(i) + ".vcf.gz");
    r = somaticsim::driver(d, std::string(kOndriskCallsPair) + kOndriskKnownSites + sh(part),
                           std::string("-t 2 --shard ") + shards[i]);
    ASSERT_EQ(0, r.status) << r.err.substr(0, 2000);
    parts += " " + sh(part);
  }
  r = runShell(sh(testutil::driverExe()) + " --algo Ondrisk --merge " + sh(t.file("m.vcf.gz")) + parts);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(body, ondriskCallsBody(t.file("m.vcf.gz")));
}

TEST(OndriskCalls, TumourOnly) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  const std::string out = t.file("out.vcf.gz");
  const testutil::CommandResult r = somaticsim::driver(
      d, "-i tumor.bam --algo Ondrisk --tumor_sample TUMOR --disable_detector sv " + std::string(kOndriskKnownSites) +
             sh(out),
      "-t 8");
  ASSERT_EQ(0, r.status) << r.err.substr(0, 3000);
  const std::string body = ondriskCallsBody(out);
  ASSERT_FALSE(body.empty());
  EXPECT_EQ("", runShell("bcftools view " + sh(out) + " 2>&1 >/dev/null").out);
  for (const std::string& line : somaticsim::splitLines(body)) {
    const std::vector<std::string> f = somaticsim::tabFields(line);
    ASSERT_EQ(10u, f.size()) << line;
    EXPECT_EQ(std::string::npos, f[6].find("germline_risk")) << line;
    EXPECT_EQ(std::string::npos, f[6].find("alt_allele_in_normal")) << line;
    EXPECT_EQ("", ondriskInfo(line, "PV")) << line;
    EXPECT_EQ("", ondriskNonFinite(line)) << line;
    // QUAL from the tumour margin alone (TLOD printed to 2 decimals).
    const double a = std::pow(10.0, -(std::stod(ondriskInfo(line, "TLOD")) - 6.3));
    EXPECT_NEAR(-10 * std::log10(a / (1 + a)), std::stod(f[5]), 0.06) << line;
  }
}

// Known sites and given alleles on the hand-made pair
// (tnhaplotyper_filter_pair.py: calls A>C at 601, NLOD 8.42, and the CA
// contraction GCA>G at 1500; the clustered SNV at 2401 makes no call here).
// dbSNP IDs where the alleles match, as bcftools annotate gives them (the
// ALT as the second item included); panel_of_normals at a panel record
// starting at the call, not at one a base earlier; a dbSNP site without a
// COSMIC record held to min_dbsnp_normal_lod (9 here), with one to
// min_normal_lod; both tests look at the start only (1500: a dbSNP record
// with other alleles).
TEST(OndriskCalls, KnownSitesAndGivenAlleles) {
  testutil::TempDir t;
  const std::string d = sh(t.path());
  const testutil::CommandResult made = somaticsim::makeFilterPair(t.path());
  ASSERT_EQ(0, made.status) << made.err;
  auto vcf = [&](const std::string& name, const std::string& body) {
    return somaticsim::writeSites(t.path(), name, body);
  };
  ASSERT_EQ(0, vcf("dbsnp.vcf", "chrT\t601\trs601\tA\tG,C\t.\t.\t.\nchrT\t1500\trs1500\tGCA\tGCACA\t.\t.\t.\n"));
  ASSERT_EQ(0, vcf("pon.vcf", "chrT\t600\t.\tG\tT\t.\t.\t.\nchrT\t1500\t.\tG\tT\t.\t.\t.\n"));
  ASSERT_EQ(0, vcf("cosmic.vcf", "chrT\t601\tc1\tA\tT\t.\t.\t.\n"));
  ASSERT_EQ(0, vcf("other.vcf", "chrT\t602\tc2\tA\tT\t.\t.\t.\n"));
  // 1000: an A with no alternate read.
  ASSERT_EQ(0, vcf("given.vcf", "chrT\t601\t.\tA\tC\t.\t.\t.\nchrT\t1000\t.\tA\tT\t.\t.\t.\n"));
  const std::string pair =
      " -r ref.fa -i tumor.bam -i normal.bam --algo Ondrisk --tumor_sample TUMOR --normal_sample NORMAL "
      "--disable_detector sv --dbsnp dbsnp.vcf.gz --pon pon.vcf.gz --min_dbsnp_normal_lod 9 ";
  struct Case {
    const char* options;
    const char* expected;  // POS REF ALT ID DB FILTER per record
  };
  const Case kCases[] = {
      {"--cosmic other.vcf.gz",
       "601 A C rs601 1 germline_risk\n1500 GCA G . . germline_risk;panel_of_normals\n"},
      {"--cosmic other.vcf.gz --cosmic cosmic.vcf.gz",
       "601 A C rs601 1 PASS\n1500 GCA G . . germline_risk;panel_of_normals\n"},
      {"--cosmic cosmic.vcf.gz --filter_str_contraction 1",
       "601 A C rs601 1 PASS\n1500 GCA G . . germline_risk;panel_of_normals;str_contraction\n"},
      // Given alleles are reported whatever their evidence.
      {"--cosmic cosmic.vcf.gz --given given.vcf.gz",
       "601 A C rs601 1 PASS\n1000 A T . . low_t_alt_frac;t_lod_fstar\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    const testutil::CommandResult r =
        runShell("cd " + d + " && " + sh(testutil::driverExe()) + pair + c.options +
                 " out.vcf.gz && bcftools query -f '%POS %REF %ALT %ID %DB %FILTER\\n' out.vcf.gz && "
                 "bcftools annotate -x ID -a dbsnp.vcf.gz -c ID out.vcf.gz | bcftools query -f '%ID\\n' | "
                 "paste -sd' '");
    ASSERT_EQ(0, r.status) << r.err;
    // bcftools annotate agrees on the IDs.
    EXPECT_EQ(std::string(c.expected) + "rs601 .\n", r.out);
  }
}

// Two passing alternates at one position (ondrisk_triallelic_pair.py:
// A>C and A>G at chrT:1201, 30% each): two records, both triallelic_site,
// the second with its own reads counted and annotated as the first is.
TEST(OndriskCalls, TwoAllelesAtOnePosition) {
  testutil::TempDir t;
  const std::string d = sh(t.path());
  ASSERT_EQ(0, runShell("/usr/bin/python3 " + std::string(DRIVER_SOURCE_DIR) +
                        "/tests/algo/onco/ondrisk_triallelic_pair.py " + d + " >/dev/null")
                   .status);
  const testutil::CommandResult r = runShell(
      "cd " + d + " && dbgloc='chrT:1201#256' " + sh(testutil::driverExe()) +
      " -r ref.fa -i tumor.bam -i normal.bam --algo Ondrisk --tumor_sample TUMOR --normal_sample NORMAL "
      "--disable_detector sv out.vcf.gz && bcftools query -f '%POS %ALT %FILTER %ECNT %MIN_ED %MAX_ED "
      "[ %AD %ALTHC %AFDP]\\n' out.vcf.gz");
  ASSERT_EQ(0, r.status) << r.err.substr(0, 3000);
  const std::vector<std::string> lines = somaticsim::splitLines(r.out);
  ASSERT_EQ(2u, lines.size()) << r.out;
  const char* alts[] = {"C", "G"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines[i]);
    std::istringstream in(lines[i]);
    std::string pos, alt, filter, ecnt, minEd, maxEd, ad, althc, afdp, normalAd;
    in >> pos >> alt >> filter >> ecnt >> minEd >> maxEd >> ad >> althc >> afdp >> normalAd;
    EXPECT_EQ("1201", pos);
    EXPECT_EQ(alts[i], alt);
    EXPECT_EQ("triallelic_site", filter);
    EXPECT_EQ("2 0 0", ecnt + " " + minEd + " " + maxEd);
    // The alternate's reads in AD, and as many high-confidence ones.
    const int adAlt = std::stoi(ad.substr(ad.find(',') + 1));
    EXPECT_GE(adAlt, 12);
    EXPECT_NEAR(adAlt, std::stoi(althc), 2);
    EXPECT_EQ(0u, normalAd.find("16,0")) << normalAd;
  }
  EXPECT_NE(std::string::npos, r.err.find("numPass 2 call_alt_idx 1\n"));
  size_t blocks = 0;
  for (size_t at = r.err.find("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n"); at != std::string::npos;
       at = r.err.find("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n", at + 1))
    ++blocks;
  EXPECT_EQ(2u, blocks);
  EXPECT_NE(std::string::npos, r.err.find("call_alt_idx = 1 sig_thresh = "));
}

// The syn levels on the simulated pair: the LOWMQ values from level 1, the
// screening from level 2 (every record PASS, p-values with 2 decimals from
// level 3), at most one syn filter at level 4; the header declares what the
// records carry.
TEST(OndriskCalls, SynLevels) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  struct Case {
    const char* level;
    std::vector<const char*> info;    // INFO keys on every record
    std::vector<const char*> absent;  // INFO keys on none
    int pvDecimals;                   // of PV; 0: no PV
    bool allPass;
  };
  const Case kCases[] = {
      {"1", {"TLODLOWMQ", "NLODLOWMQ", "NLODFLOWMQ", "PV", "PV2"}, {"PVLOWMQ"}, 4, false},
      {"2", {"TLODLOWMQ"}, {"PV", "PV2", "PVLOWMQ"}, 0, true},
      {"3", {"TLODLOWMQ", "PV", "PV2", "PVLOWMQ", "PVLOWMQ2"}, {}, 2, true},
      {"4", {"TLODLOWMQ", "PV", "PV2", "PVLOWMQ", "PVLOWMQ2"}, {}, 2, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("syn level ") + c.level);
    const std::string out = t.file(std::string("syn") + c.level + ".vcf.gz");
    const testutil::CommandResult run = runShell("cd " + sh(d) + " && syndbgmode=" + c.level + " " +
                                                 sh(testutil::driverExe()) + " -t 8 -r " + sh(somaticsim::ref()) +
                                                 " " + kOndriskCallsPair + kOndriskKnownSites + sh(out));
    ASSERT_EQ(0, run.status) << run.err.substr(0, 2000);
    EXPECT_EQ("", runShell("bcftools view " + sh(out) + " 2>&1 >/dev/null").out);
    // As written (bcftools would reprint the numbers).
    const std::string body = runShell("zcat " + sh(out) + " | grep -v '^#'").out;
    ASSERT_FALSE(body.empty());
    for (const std::string& line : somaticsim::splitLines(body)) {
      for (const char* key : c.info) EXPECT_NE("", ondriskInfo(line, key)) << key << " " << line;
      for (const char* key : c.absent) EXPECT_EQ("", ondriskInfo(line, key)) << key << " " << line;
      EXPECT_EQ("", ondriskNonFinite(line)) << line;
      const std::string pv = ondriskInfo(line, "PV");
      if (c.pvDecimals) {
        EXPECT_EQ(static_cast<size_t>(c.pvDecimals), pv.size() - pv.find('.') - 1) << line;
      }
      const std::string filter = somaticsim::tabFields(line).at(6);
      if (c.allPass) {
        EXPECT_EQ("PASS", filter) << line;
      }
      if (c.level[0] >= '2') {
        EXPECT_EQ(std::string::npos, filter.find(';')) << line;
      }
    }
  }
}

// Two SNVs 20 bases apart on one tumour haplotype (make-phase-pair.sh, 30%
// of the tumour): both records carry the first one's PID and PGT 0|1 in
// both samples; with --phasing 0 neither key appears, header included.
// The assembly also makes the haplotypes with one SNV each. They stay out
// of the phasing here; with other read seeds two clips ending just before
// one SNV can lean to the haplotype without it by the pair-HMM's 8e-6,
// which selects that haplotype and leaves the records unphased
// (OndriskGenotyping.HaplotypeSelection, "small leads are support").
TEST(OndriskCalls, TwoSnvsOnOneHaplotypeArePhased) {
  testutil::TempDir t;
  const std::string d = sh(t.path());
  const testutil::CommandResult made =
      runShell(sh(std::string(DRIVER_SOURCE_DIR) + "/tests/algo/onco/make-phase-pair.sh") + " " + d);
  ASSERT_EQ(0, made.status) << made.err;
  const std::string run = "cd " + d + " && " + sh(testutil::driverExe()) +
                          " -t 2 -r ref.fa -i tumor.bam -i normal.bam --algo Ondrisk --tumor_sample TUMOR "
                          "--normal_sample NORMAL --disable_detector sv ";
  testutil::CommandResult r =
      runShell(run + "out.vcf.gz && bcftools query -f '%POS %REF %ALT %FILTER[ %PGT %PID]\\n' out.vcf.gz");
  ASSERT_EQ(0, r.status) << r.err.substr(0, 3000);
  EXPECT_EQ("1501 C G PASS 0|1 1501_C_G 0|1 1501_C_G\n1521 A C PASS 0|1 1501_C_G 0|1 1501_C_G\n", r.out);
  r = runShell(run + "--phasing 0 off.vcf.gz && zcat off.vcf.gz | grep -c -e PGT -e PID; "
                     "bcftools query -f '%POS\\n' off.vcf.gz");
  EXPECT_EQ("0\n1501\n1521\n", r.out) << r.err.substr(0, 3000);
}

}  // namespace
