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

}  // namespace
