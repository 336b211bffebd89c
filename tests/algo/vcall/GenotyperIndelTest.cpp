// The Genotyper's insertions and deletions: which CIGAR events become
// candidates, and the records of candidate and given indel sites, on
// fixtures of a few reads run in process.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "GenotyperRun.h"
#include "algo/genotype/GenotypeRoom.h"
#include "base/RunCost.h"

namespace {

using genotest::fields;
using genotest::GenoRun;
using genotest::read;
using GenoRead = genotest::SamRead;
using genotest::sub;

// Reads of 50 aligned bases from 1-based pos. Each adds `prefix` and a
// number to its name.
std::vector<GenoRead> refReads(const std::string& ref, int n, int pos, const std::string& prefix, int mapq = 60) {
  std::vector<GenoRead> out;
  for (int i = 0; i < n; ++i) out.push_back(read(prefix + std::to_string(i), pos, "50M", sub(ref, pos, 50), mapq));
  return out;
}

// Reads from 1-based pos deleting len bases after the 0-based anchor x
// (before bases aligned up to x, after bases after the deletion).
std::vector<GenoRead> delReads(const std::string& ref, int n, int pos, uint32_t x, int len, const std::string& prefix,
                              int after = 30, int mapq = 60) {
  const int before = int(x) - (pos - 1) + 1;
  const std::string cigar = std::to_string(before) + "M" + std::to_string(len) + "D" + std::to_string(after) + "M";
  const std::string seq = sub(ref, pos, size_t(before)) + sub(ref, int(x) + 2 + len, size_t(after));
  std::vector<GenoRead> out;
  for (int i = 0; i < n; ++i) out.push_back(read(prefix + std::to_string(i), pos, cigar, seq, mapq));
  return out;
}

// Reads from 1-based pos inserting `ins` after the 0-based anchor x; after
// 0 ends the read in the insertion.
std::vector<GenoRead> insReads(const std::string& ref, int n, int pos, uint32_t x, const std::string& ins,
                              const std::string& prefix, int after = 30) {
  const int before = int(x) - (pos - 1) + 1;
  std::string cigar = std::to_string(before) + "M" + std::to_string(ins.size()) + "I";
  if (after > 0) cigar += std::to_string(after) + "M";
  const std::string seq = sub(ref, pos, size_t(before)) + ins + sub(ref, int(x) + 2, size_t(after));
  std::vector<GenoRead> out;
  for (int i = 0; i < n; ++i) out.push_back(read(prefix + std::to_string(i), pos, cigar, seq));
  return out;
}

std::vector<GenoRead> join(std::vector<std::vector<GenoRead>> parts) {
  std::vector<GenoRead> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The candidates one step over the whole first contig finds, as
// "anchor:REF>ALT" (changed bases only; "-" for none).
std::vector<std::string> candidates(const std::vector<std::pair<std::string, std::string>>& contigs,
                                    const std::vector<GenoRead>& reads, std::vector<std::string> options = {}) {
  GenoRun run(contigs, reads);
  options.insert(options.end(), {"--var_type", "indel"});
  run.start(options);
  const uint32_t length = uint32_t(contigs[0].second.size());
  run.beginShard(0, length);
  run.step(0, length);
  std::vector<std::string> out;
  for (const auto& at : run.engine().indelSites()) {
    for (const auto& p : at.second) {
      std::string ref(p.ref.bases, size_t(p.ref.length)), alt(p.alt.bases, size_t(p.alt.length));
      out.push_back(std::to_string(at.first) + ":" + (ref.empty() ? "-" : ref) + ">" + (alt.empty() ? "-" : alt));
    }
  }
  return out;
}

using Strings = std::vector<std::string>;

TEST(GenotyperIndelCandidates, SupportCoverageShareQualityAndPlacement) {
  const std::string ref = genotest::randomBases(600, 21);
  const uint32_t x = 300;
  const std::string del = std::to_string(x) + ":" + ref.substr(x + 1, 2) + ">-";
  struct Case {
    const char* name;
    std::vector<GenoRead> reads;
    Strings options;
    Strings expected;
  } cases[] = {
      // 5 of 20 reads over the anchor start the deletion: 20 x 0.25 <= 5.
      {"coverage 20", join({delReads(ref, 5, 281, x, 2, "d"), refReads(ref, 15, 271, "r")}), {}, {del}},
      // 5 of 21: none of them counts.
      {"coverage 21", join({delReads(ref, 5, 281, x, 2, "d"), refReads(ref, 16, 271, "r")}), {}, {}},
      {"four reads", join({delReads(ref, 4, 281, x, 2, "d"), refReads(ref, 2, 271, "r")}), {}, {}},
      // Nine deletion events at the anchor, but four and five per candidate.
      {"split support",
       join({delReads(ref, 4, 281, x, 2, "d"), delReads(ref, 5, 281, x, 3, "e")}),
       {},
       {std::to_string(x) + ":" + ref.substr(x + 1, 3) + ">-"}},
      // Reads are chosen by mapping quality against the minimum base quality.
      {"mapq 16", delReads(ref, 6, 281, x, 2, "d", 30, 16), {}, {}},
      {"mapq 16, min_base_qual 16", delReads(ref, 6, 281, x, 2, "d", 30, 16), {"--min_base_qual", "16"}, {del}},
      // An event at the first base of a read is no event.
      {"leading insertion", [&] {
         std::vector<GenoRead> r;
         for (int i = 0; i < 6; ++i) r.push_back(read("l" + std::to_string(i), int(x) + 2, "2I40M", "GG" + sub(ref, int(x) + 2, 40)));
         return r;
       }(), {}, {}},
      // An insertion right after a deletion is not a candidate; the deletion is.
      {"insertion after deletion", [&] {
         std::vector<GenoRead> r;
         const std::string seq = sub(ref, 281, 21) + "TT" + sub(ref, 304, 30);
         for (int i = 0; i < 6; ++i) r.push_back(read("m" + std::to_string(i), 281, "21M2D2I30M", seq));
         return r;
       }(), {}, {del}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(candidates({{"c1", ref}}, c.reads, c.options), c.expected);
  }
}

TEST(GenotyperIndelCandidates, NoneNearTheContigStartOrTheWindowEnd) {
  const std::string ref = genotest::randomBases(400, 22);
  for (uint32_t x : {70u, 79u, 80u, 319u, 320u}) {
    SCOPED_TRACE(x);
    const int pos = int(x) - 30 > 0 ? int(x) - 30 : 1;
    Strings found = candidates({{"c1", ref}}, delReads(ref, 6, pos, x, 2, "d", 20));
    // The contig (400 bases) is the whole reference window here.
    Strings expected;
    if (x >= 80 && x + 80 < 400) expected.push_back(std::to_string(x) + ":" + ref.substr(x + 1, 2) + ">-");
    EXPECT_EQ(found, expected);
  }
}

TEST(GenotyperIndelCandidates, InsertionsCutShortByTheReadEndJoinTheirCandidate) {
  std::string ref = genotest::randomBases(600, 23);
  const uint32_t x = 300;
  ref[x + 1] = 'A';  // no G right after the anchor
  const std::string at = std::to_string(x) + ":->";
  // Four reads show GG in full; alone they are too few.
  const std::vector<GenoRead> full = insReads(ref, 4, 261, x, "GG", "f");
  struct Case {
    const char* name;
    std::string shown;  // the fifth read's bases, ending it inside the insertion
    Strings expected;
  } cases[] = {
      {"G joins GG", "G", {at + "GG"}},
      {"GG joins GG", "GG", {at + "GG"}},
      {"GGT takes over GG", "GGT", {at + "GGT"}},
      {"T stands alone", "T", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GenoRead> reads = full;
    for (const GenoRead& r : insReads(ref, 1, 281, x, c.shown, "e", 0)) reads.push_back(r);
    EXPECT_EQ(candidates({{"c1", ref}}, reads), c.expected);
  }
}

// The record at 1-based pos, or an empty list.
Strings recordAt(const Strings& records, uint32_t pos) {
  for (const std::string& line : records) {
    Strings f = fields(line);
    if (f[1] == std::to_string(pos)) return f;
  }
  return {};
}

TEST(GenotyperIndelSites, DeletionAndInsertionAtOneAnchorShareTheLongestRef) {
  const std::string ref = genotest::randomBases(600, 24);
  const uint32_t x = 300;
  GenoRun run({{"c1", ref}},
              join({delReads(ref, 10, 261, x, 3, "d", 40), insReads(ref, 10, 261, x, "CA", "i", 40)}));
  const Strings records = run.call({"--var_type", "indel"});
  ASSERT_EQ(records.size(), 1u);
  const Strings f = fields(records[0]);
  EXPECT_EQ(f[1], std::to_string(x + 1));
  EXPECT_EQ(f[3], ref.substr(x, 4));
  const std::string deletion = ref.substr(x, 1);
  const std::string insertion = ref.substr(x, 1) + "CA" + ref.substr(x + 1, 3);
  // ALTs in the order of their haplotypes' bytes.
  const bool insertionFirst = "CA" + ref.substr(x + 1) < ref.substr(x + 4);
  const std::string alts = insertionFirst ? insertion + "," + deletion : deletion + "," + insertion;
  EXPECT_EQ(f[4], alts);
  EXPECT_EQ(f[9].substr(0, 4), "1/2:") << records[0];
}

// The genotypes of an indel site found in the reads are known only once
// its candidates are: a site of more than the run priced draws its lists
// from the run's memory, and one the run has no room for is refused before
// they are made, naming the site. Four insertions at ploidy 10 have 1001
// genotypes; the run is priced for sites of three alternate alleles (286)
// and has room for the likelihoods of 700 more (a site of more than 100
// genotypes at ploidy 10 keeps no PL values).
TEST(GenotyperIndelSites, ASiteWhoseGenotypesPassTheRunsMemoryIsRefused) {
  const std::string ref = genotest::randomBases(600, 24);
  const uint32_t x = 300;
  GenoRun run({{"c1", ref}}, join({insReads(ref, 10, 261, x, "C", "a", 40), insReads(ref, 10, 261, x, "GG", "b", 40),
                                   insReads(ref, 10, 261, x, "TTT", "c", 40),
                                   insReads(ref, 10, 261, x, "ACAC", "d", 40)}));
  const double price = Genotyper::memoryBytes(10, 1, run.driverContext().stepSize, 1, 3);
  run.driverContext().memory = std::make_shared<MemoryAccount>(price + 700 * sizeof(double));
  try {
    run.call({"--var_type", "indel", "--ploidy", "10"});
    ADD_FAILURE() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error: Genotyper: the site c1:301 has 4 alternate alleles, whose 1001 genotypes at --ploidy 10 for 1 "
              "sample need 1 MB of memory in this thread, more than the run has left of the 5 MB it may take (it "
              "holds 5 MB: Genotyper 5 MB); lower --ploidy.");
  }
  // With room for them the site is called.
  GenoRun roomy({{"c1", ref}}, join({insReads(ref, 10, 261, x, "C", "a", 40), insReads(ref, 10, 261, x, "GG", "b", 40),
                                     insReads(ref, 10, 261, x, "TTT", "c", 40),
                                     insReads(ref, 10, 261, x, "ACAC", "d", 40)}));
  roomy.driverContext().memory = std::make_shared<MemoryAccount>(price + 800 * kGenotypeBytes);
  const Strings records = roomy.call({"--var_type", "indel", "--ploidy", "10"});
  ASSERT_EQ(records.size(), 1u);
  const std::string alts = fields(records[0])[4];
  EXPECT_EQ(std::count(alts.begin(), alts.end(), ','), 3) << records[0];
}

TEST(GenotyperIndelSites, SnpRecordComesFirstAndBothModesAgree) {
  std::string ref = genotest::randomBases(600, 25);
  const uint32_t x = 300;
  ref[x] = 'C';
  // Every read shows T at x and, half of them, a deletion after it.
  std::vector<GenoRead> reads = join({delReads(ref, 10, 261, x, 2, "d", 40), refReads(ref, 10, 271, "r")});
  for (GenoRead& r : reads) r.seq[x - uint32_t(r.pos - 1)] = 'T';
  GenoRun both({{"c1", ref}}, reads);
  const Strings records = both.call({"--var_type", "both"});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(fields(records[0])[3] + ">" + fields(records[0])[4], "C>T");
  const Strings indel = fields(records[1]);
  EXPECT_EQ(indel[1], std::to_string(x + 1));
  EXPECT_EQ(indel[3].size(), 3u);
  GenoRun only({{"c1", ref}}, reads);
  EXPECT_EQ(only.call({"--var_type", "indel"}), Strings{records[1]});
}

TEST(GenotyperIndelSites, AnEmptyReadWindowAbandonsTheSite) {
  const std::string ref = genotest::randomBases(1200, 26);
  const uint32_t x = 500;
  // Deletions of 100 and of 250 bases, the reads aligning 20 bases before.
  for (int len : {100, 250}) {
    SCOPED_TRACE(len);
    GenoRun run({{"c1", ref}}, delReads(ref, 8, int(x) - 18, x, len, "d", 40));
    const Strings f = recordAt(run.call({"--var_type", "indel"}), x + 1);
    EXPECT_EQ(f.empty(), len == 250);
  }
}

class GenotyperGivenIndels : public ::testing::Test {
 protected:
  std::string givenFile(GenoRun& run, const std::vector<std::string>& records) {
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=600>\n";
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const std::string& r : records) text += "c1\t" + r + "\n";
    const std::string path = run.file("given.vcf");
    testutil::writeFile(path, text);
    testutil::CommandResult r = testutil::runShell("bgzip -f " + path + " && tabix -p vcf " + path + ".gz");
    EXPECT_EQ(r.status, 0) << r.err;
    return path + ".gz";
  }
};

TEST_F(GenotyperGivenIndels, OnlyTheGivenAllelesAreCalled) {
  const std::string ref = genotest::randomBases(600, 27);
  const uint32_t x = 300, y = 400;
  // Reads show a 2-base deletion after x and a 3-base deletion after y.
  GenoRun run({{"c1", ref}}, join({delReads(ref, 10, 261, x, 2, "d", 40), refReads(ref, 10, 271, "r"),
                                   delReads(ref, 12, 361, y, 3, "e", 40)}));
  const std::string anchor(1, ref[x]);
  const std::string given = givenFile(
      run, {std::to_string(x + 1) + "\t.\t" + ref.substr(x, 3) + "\t" + anchor + "," + anchor + "T\t.\t.\t.",
            // A single-base and a length-changing ALT: an indel site.
            std::to_string(y + 1) + "\t.\t" + ref.substr(y, 4) + "\t" + ref.substr(y, 1) + "," +
                (ref[y] == 'A' ? "C" : "A") + ref.substr(y + 1, 3) + "\t.\tPASS\t."});
  const Strings records = run.call({"--given", given, "--var_type", "both"});
  ASSERT_EQ(records.size(), 2u);
  Strings f = fields(records[0]);
  EXPECT_EQ(f[1], std::to_string(x + 1));
  EXPECT_EQ(f[3], ref.substr(x, 3));
  EXPECT_EQ(f[4], anchor + "," + anchor + "T");  // file order kept
  EXPECT_EQ(f[9].substr(0, 4), "0/1:") << records[0];
  f = fields(records[1]);
  EXPECT_EQ(f[1], std::to_string(y + 1));
  EXPECT_EQ(f[3], ref.substr(y, 4));
  EXPECT_EQ(f[9].substr(0, 4), "1/1:") << records[1];
}

}  // namespace
