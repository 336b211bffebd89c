// Records of a given-allele file that the callers leave out, or take only in
// part, are told at set-up with their file and line.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/calling/GivenRecordCheck.h"
#include "readdata/vcf/VCFCache.h"
#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=NC_016833.1,length=215774>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

TEST(GivenRecordCheck, NamesEachRecordLeftOutWithItsLine) {
  TempDir dir;
  const std::string path = dir.file("given.vcf");
  testutil::writeFile(path, std::string(kHeader) +
                                "NC_016833.1\t581\t.\tA\tG\t.\tPASS\t.\n"          // line 4: used
                                "NC_016833.1\t600\t.\ta\t.\t.\t.\t.\n"             // 5: a site alone, used
                                "NC_016833.1\t700\t.\tA\t<DEL>\t.\tPASS\t.\n"      // 6
                                "NC_016833.1\t800\t.\t<X>\tA\t.\tPASS\t.\n"        // 7
                                "NC_016833.1\t900\t.\tA\tC,*,T\t.\tPASS\t.\n"      // 8
                                "NC_016833.1\t1000\t.\tA\tC\t.\tLowQual\t.\n"      // 9
                                "NC_016833.1\t1100\t.\tA\tC]NC_016833.1:5]\t.\t.\t.\n");  // 10
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(5, warnUnusableGivenRecords("Algo", path, out).leftOut);
  const std::string p = "Algo: Warning: --given " + path + " line ";
  EXPECT_EQ(p + "6, NC_016833.1:700: ALT <DEL> left out: not a base sequence\n" +
            p + "7, NC_016833.1:800: left out: REF <X> is not a base sequence\n" +
            p + "8, NC_016833.1:900: ALT * left out: not a base sequence\n" +
            p + "9, NC_016833.1:1000: left out: FILTER is LowQual, not PASS\n" +
            p + "10, NC_016833.1:1100: ALT C]NC_016833.1:5] left out: not a base sequence\n",
            testutil::readAndClose(out));

  // Past the first few, one line counts the rest; a compressed file reads alike.
  CommandResult gz = testutil::runShell("bgzip -c " + path + " > " + path + ".gz");
  ASSERT_EQ(0, gz.status) << gz.err;
  out = std::tmpfile();
  EXPECT_EQ(5, warnUnusableGivenRecords("Algo", path + ".gz", out, 2).leftOut);
  const std::string text = testutil::readAndClose(out);
  EXPECT_NE(std::string::npos, text.find("line 7, ")) << text;
  EXPECT_EQ(std::string::npos, text.find("line 8, ")) << text;
  EXPECT_NE(std::string::npos, text.find("Algo: Warning: --given " + path + ".gz: 3 more records left out or cut\n"))
      << text;

  EXPECT_THROW(warnUnusableGivenRecords("Algo", dir.file("none.vcf")), std::runtime_error);
}

// The most ALT alleles the records that count put at one site: the bases
// among the ALTs of the records of one position, added up; records outside
// the run's ranges (by their REF) make no site of the run.
TEST(GivenRecordCheck, MostAlternateAllelesOfOneSite) {
  TempDir dir;
  const std::string path = dir.file("given.vcf");
  testutil::writeFile(path, std::string(kHeader) +
                                "NC_016833.1\t581\t.\tA\tC,G,T,AC,AG\t.\tPASS\t.\n"  // 5
                                "NC_016833.1\t700\t.\tA\tC,*,<DEL>\t.\t.\t.\n"       // 1
                                "NC_016833.1\t700\t.\tA\tG\t.\tPASS\t.\n"            // 700: 2 together
                                "NC_016833.1\t800\t.\tA\tC,G,T,AA,AC,AG\t.\tq10\t.\n"  // filtered
                                "NC_016833.1\t900\t.\tAAT\tA,AT\t.\tPASS\t.\n");     // 2, REF to 902
  struct Case {
    std::string ranges;
    int32_t mostAlts;
  } cases[] = {
      {"", 5},
      {"NC_016833.1:582-2000", 2},
      {"NC_016833.1:902-902", 2},     // the end of a REF
      {"NC_016833.1:581-581,NC_016833.1:900-900", 5},
      {"NC_016833.1:903-2000,NC_016823.1:1-1000", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ranges);
    RangeMap ranges;
    std::string text = c.ranges;
    ASSERT_TRUE(parseRangesByContig(&text[0], &ranges));
    mergeRangesByContig(&ranges);
    FILE* out = std::tmpfile();
    const GivenRecordScan scan = warnUnusableGivenRecords("Algo", path, out, 10, c.ranges.empty() ? nullptr : &ranges);
    std::fclose(out);
    EXPECT_EQ(scan.mostAlts, c.mostAlts);
    EXPECT_EQ(scan.leftOut, 2);
  }
}

// Through the file's index, a run's region reads its own records only:
// those that reach into it are warned of, by their contig and position,
// each once however many of the region's ranges it reaches into, and count
// as they count in a scan of the whole file; records outside it are not
// read. A region of another contig, or of none, reads nothing.
TEST(GivenRecordCheck, ARegionReadsItsOwnRecords) {
  TempDir dir;
  const std::string plain = dir.file("given.vcf"), path = plain + ".gz";
  testutil::writeFile(plain, std::string(kHeader) +
                                 "NC_016833.1\t581\t.\tA\tC,G,T,AC,AG\t.\tPASS\t.\n"
                                 "NC_016833.1\t700\t.\tA\tC,<DEL>\t.\t.\t.\n"
                                 "NC_016833.1\t800\t.\tAAAAAAAAAAAAAAAAAAAAA\tA\t.\tLowQual\t.\n"  // to 820
                                 "NC_016833.1\t900\t.\tA\tG\t.\tPASS\t.\n"
                                 "NC_016833.1\t100000\t.\tA\tG\t.\tq10\t.\n");
  CommandResult gz = testutil::runShell("bgzip " + plain + " && tabix -p vcf " + path);
  ASSERT_EQ(0, gz.status) << gz.err;
  VCFCache indexed(path.c_str());
  const std::string p = "Algo: Warning: --given " + path + ", NC_016833.1:";
  struct Case {
    std::string region;
    std::string warnings;
  } cases[] = {
      {"NC_016833.1:650-900", p + "700: ALT <DEL> left out: not a base sequence\n" + p +
                                  "800: left out: FILTER is LowQual, not PASS\n"},
      {"NC_016833.1:810-812,NC_016833.1:815-2000", p + "800: left out: FILTER is LowQual, not PASS\n"},
      {"NC_016833.1:1-600,NC_016833.1:99000-", p + "100000: left out: FILTER is q10, not PASS\n"},
      {"NC_016833.1:901-99999", ""},
      {"NC_016823.1:1-5000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    RangeMap ranges;
    std::string text = c.region;
    ASSERT_TRUE(parseRangesByContig(&text[0], &ranges));
    mergeRangesByContig(&ranges);
    std::vector<std::string> seen, seenWhole;
    FILE* out = std::tmpfile();
    const GivenRecordScan scan =
        warnUnusableGivenRecords("Algo", path, out, 10, &ranges,
                                 [&seen](const std::vector<std::string>& col) { seen.push_back(col[1]); }, &indexed);
    EXPECT_EQ(testutil::readAndClose(out), c.warnings);
    // What counts is what a scan of the whole file counts within.
    out = std::tmpfile();
    const GivenRecordScan whole = warnUnusableGivenRecords(
        "Algo", path, out, 10, &ranges, [&seenWhole](const std::vector<std::string>& col) { seenWhole.push_back(col[1]); });
    std::fclose(out);
    EXPECT_EQ(scan.mostAlts, whole.mostAlts);
    EXPECT_EQ(seen, seenWhole);
  }
}

// Over many ranges of several contigs and BGZF blocks, some near enough to
// be read on and some a seek apart, with deletions that reach from one
// range into the next and sites of two records, the index reads what a
// scan of the whole file takes within the region: each record once, in
// file order, with its warning and its site's alleles.
TEST(GivenRecordCheck, RangesOverContigsAndBlocksReadAsTheWholeFile) {
  TempDir dir;
  const std::string plain = dir.file("given.vcf"), path = plain + ".gz";
  struct Record {
    std::string contig;
    uint32_t pos;  // 1-based
    std::string ref, alt, filter;
  };
  const std::pair<std::string, uint32_t> contigs[] = {{"NC_016833.1", 215774}, {"NC_016823.1", 5153},
                                                      {"NC_016834.1", 8953}};
  std::vector<Record> records;
  std::string text = "##fileformat=VCFv4.2\n";
  for (const auto& c : contigs) text += "##contig=<ID=" + c.first + ",length=" + std::to_string(c.second) + ">\n";
  text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (const auto& c : contigs)
    for (uint32_t pos = 5; pos < c.second; pos += 7) {
      // Every 11th record a deletion of 40 bases, every 13th left out;
      // every 17th position holds a second record.
      const uint32_t i = pos / 7;
      records.push_back({c.first, pos, i % 11 ? "A" : std::string(40, 'A'), i % 11 ? "C,G" : "A",
                         i % 13 ? "PASS" : "LowQual"});
      if (i % 17 == 0) records.push_back({c.first, pos, "A", "T", "."});
    }
  for (const Record& r : records)
    text += r.contig + "\t" + std::to_string(r.pos) + "\t.\t" + r.ref + "\t" + r.alt + "\t.\t" + r.filter + "\t.\n";
  ASSERT_GT(text.size(), 8u << 16);  // some ten BGZF blocks
  testutil::writeFile(plain, text);
  CommandResult gz = testutil::runShell("bgzip " + plain + " && tabix -p vcf " + path);
  ASSERT_EQ(0, gz.status) << gz.err;
  VCFCache indexed(path.c_str());

  // Ranges 20 bases long every `step` bases of each contig, from `first`.
  auto spread = [&contigs](uint32_t first, uint32_t step) {
    std::string out;
    for (const auto& c : contigs)
      for (uint32_t b = first; b < c.second; b += step)
        out += (out.empty() ? "" : ",") + c.first + ":" + std::to_string(b) + "-" + std::to_string(b + 19);
    return out;
  };
  const std::string cases[] = {
      spread(1, 3000),   // a seek apart, deletions reaching past a range's end
      spread(30, 45),    // read on; deletions reach from one range into the next
      spread(1, 25000),  // a range or two a contig, in blocks apart
      "NC_016833.1:100-200,NC_016833.1:60000-60030,NC_016833.1:60050-215774,NC_016834.1:1-8953",
  };
  for (const std::string& region : cases) {
    SCOPED_TRACE(region.substr(0, 120));
    RangeMap ranges;
    std::string copy = region;
    ASSERT_TRUE(parseRangesByContig(&copy[0], &ranges));
    mergeRangesByContig(&ranges);
    // Each record's place and alleles as the scans hand them on.
    std::vector<std::string> seen, seenWhole;
    FILE* out = std::tmpfile();
    const GivenRecordScan scan = warnUnusableGivenRecords(
        "Algo", path, out, 1 << 30, &ranges,
        [&seen](const std::vector<std::string>& c) { seen.push_back(c[0] + ":" + c[1] + c[3] + ">" + c[4]); },
        &indexed);
    const std::string warnings = testutil::readAndClose(out);
    out = std::tmpfile();
    const GivenRecordScan whole = warnUnusableGivenRecords(
        "Algo", path, out, 1 << 30, &ranges,
        [&seenWhole](const std::vector<std::string>& c) { seenWhole.push_back(c[0] + ":" + c[1] + c[3] + ">" + c[4]); });
    std::fclose(out);
    EXPECT_GT(seen.size(), 10u);
    EXPECT_EQ(seen, seenWhole);
    EXPECT_EQ(scan.mostAlts, whole.mostAlts);
    // The records left out that reach into the region, by their REF, each
    // warned of once.
    std::string expected;
    int64_t leftOut = 0;
    for (const Record& r : records) {
      const uint32_t begin = r.pos - 1, end = begin + uint32_t(r.ref.size());
      bool in = false;
      for (const Interval& iv : ranges[r.contig]) in = in || (iv.begin < end && begin < iv.end);
      if (!in || r.filter == "PASS" || r.filter == ".") continue;
      ++leftOut;
      expected += "Algo: Warning: --given " + path + ", " + r.contig + ":" + std::to_string(r.pos) +
                  ": left out: FILTER is LowQual, not PASS\n";
    }
    EXPECT_EQ(scan.leftOut, leftOut);
    EXPECT_EQ(warnings, expected);
  }
}

// The callers warn at set-up and run on: a run over the whole genome of
// every record, by its line; a run over a region of the records there.
TEST(GivenRecordCheck, CallersWarnAndRun) {
  TempDir dir;
  const std::string plain = dir.file("given.vcf"), given = plain + ".gz";
  testutil::writeFile(plain, std::string(kHeader) + "NC_016833.1\t581\t.\tA\tG\t.\tPASS\t.\n" +
                                 "NC_016833.1\t700\t.\t<X>\tA\t.\tPASS\t.\n");
  CommandResult gz = testutil::runShell("bgzip " + plain + " && tabix -p vcf " + given);
  ASSERT_EQ(0, gz.status) << gz.err;
  const std::string why = "NC_016833.1:700: left out: REF <X> is not a base sequence\n";
  struct Case {
    const char* algo;
    std::vector<std::string> region;
    std::string warning;  // after "ALGO: Warning: --given FILE"; empty: none
  } cases[] = {
      {"Haplotyper", {"--interval", "NC_016833.1:1-2000"}, ", " + why},
      {"Genotyper", {"--interval", "NC_016833.1:1-2000"}, ", " + why},
      {"Genotyper", {}, " line 5, " + why},
      {"Genotyper", {"--interval", "NC_016833.1:1-2000", "--shard", "NC_016833.1:601-5000"}, ", " + why},
      {"Genotyper", {"--shard", "NC_016833.1:1-600"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algo) + " " + std::to_string(c.region.size()));
    std::vector<std::string> command = {testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i",
                                        testutil::dataPath("sample.bam")};
    command.insert(command.end(), c.region.begin(), c.region.end());
    for (const std::string word : {"--algo", c.algo, "--given", given.c_str()}) command.push_back(word);
    command.push_back(dir.file(std::string(c.algo) + std::to_string(c.region.size()) + ".vcf.gz"));
    CommandResult r = testutil::run(command);
    EXPECT_EQ(0, r.status) << r.err;
    const std::string lead = std::string(c.algo) + ": Warning: --given " + given;
    if (c.warning.empty())
      EXPECT_EQ(std::string::npos, r.err.find(lead)) << r.err;
    else
      EXPECT_NE(std::string::npos, r.err.find(lead + c.warning)) << r.err;
  }
}

// Each caller of given alleles runs over ranges of several contigs, as an
// --interval list or a shard, and calls the given sites of each contig.
TEST(GivenRecordCheck, CallersRunOverRangesOfSeveralContigs) {
  TempDir dir;
  const std::vector<std::vector<std::string>> regions = {
      {"--interval", testutil::dataPath("intervals.bed")},
      {"--shard", "NC_016833.1:110001-215774,NC_016823.1,NC_016834.1"},
  };
  for (const char* algo : {"Haplotyper", "Genotyper", "Pelidrax", "Ondrisk"})
    for (const std::vector<std::string>& region : regions) {
      SCOPED_TRACE(std::string(algo) + " " + region[0]);
      const std::string out = dir.file(std::string(algo) + region[0] + ".vcf.gz");
      std::vector<std::string> command = {testutil::driverExe(), "-t", "1", "-r", testutil::dataPath("ref.fa"), "-i",
                                          testutil::dataPath("sample.bam")};
      command.insert(command.end(), region.begin(), region.end());
      command.insert(command.end(), {"--algo", algo, "--given", testutil::dataPath("truth.vcf.gz")});
      if (std::string(algo) == "Ondrisk") command.insert(command.end(), {"--tumor_sample", "small1"});
      command.push_back(out);
      CommandResult r = testutil::run(command);
      EXPECT_EQ(0, r.status) << r.err;
      if (r.status != 0) continue;
      EXPECT_EQ("NC_016833.1\nNC_016834.1\n",
                testutil::shellOutput("bgzip -dc " + out + " | grep -v '^#' | cut -f1 | uniq | grep -v NC_016823.1"));
    }
}

}  // namespace
