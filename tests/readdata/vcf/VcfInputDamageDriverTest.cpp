// A record's position changed in an indexed VCF input after its index was
// made, through whole runs of two algorithms that read such inputs region by
// region (VariantEvaluator's evaluation track, GVCFtyper's gVCF): a change
// that would end a region's read early, and so hide the records after it,
// is refused with status 1 naming the file and the record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;

// A gVCF of NC_016833.1 (215774 bases in the shipped reference): a variant
// record every 500 bases from 500 to 200000. Both algorithms read it.
std::string gvcfText(bool length) {
  std::string t =
      "##fileformat=VCFv4.2\n"
      "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
      "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
      "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
      "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred likelihoods\">\n"
      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
      "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Total depth\">\n"
      "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n";
  t += length ? "##contig=<ID=NC_016833.1,length=215774>\n" : "##contig=<ID=NC_016833.1>\n";
  t += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
  for (int pos = 500; pos <= 200000; pos += 500)
    t += "NC_016833.1\t" + std::to_string(pos) + "\t.\tA\tC,<NON_REF>\t50\t.\tDP=7\tGT:AD:DP:GQ:PL\t0/1:3,4,0:7:40:90,0,"
         "40,99,99,99\n";
  return t;
}

TEST(VcfInputDamage, APositionChangedAfterIndexingIsRefusedByEveryReader) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    bool length;  // the header gives the contig's length
    const char* from;
    const char* to;
    std::vector<std::string> driverArgs;
    std::string error;  // after "Error: ", F for the file; empty: read
  } cases[] = {
      // The small shards end their reads at the raised record; the next
      // shard's read starts from the index, past the records it hid.
      {"raised", true, "150000", "190000", {"--traverse_param", "7777/500"},
       "Unsorted vcf file F at NC_016833.1:150500: the record before it in the file is at NC_016833.1:190000"},
      {"pastend", true, "150000", "999999", {},
       "Corrupted vcf file F: the record at NC_016833.1:999999 lies past the end of its contig, which has 215774 "
       "bases by the header's ##contig line"},
      // As the damaged-input loop found it: the records after it were lost,
      // the run ended with status 0 (the index's offsets after it lead where
      // the records were, five bytes early).
      {"found", true, "150000", "2147483647", {},
       "Corrupted vcf file F: the record at NC_016833.1:2147483647 lies past the end of its contig"},
      // Without the contig's length the order check alone holds.
      {"nolength", false, "150000", "999999", {},
       "Unsorted vcf file F at NC_016833.1:150500: the record before it in the file is at NC_016833.1:999999"},
      {"lowered", true, "150000", "100000", {},
       "Unsorted vcf file F at NC_016833.1:100000: the record before it in the file is at NC_016833.1:149500"},
      // POS may name the contig's end, one base past its last.
      {"end", true, "200000", "215775", {}, ""},
      {"pastlast", true, "200000", "215776", {},
       "Corrupted vcf file F: the record at NC_016833.1:215776 lies past the end of its contig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = dir.file(std::string(c.name) + ".g.vcf");
    const std::string path = plain + ".gz";
    std::string text = gvcfText(c.length);
    testutil::writeFile(plain, text);
    ASSERT_EQ(testutil::runShell("bgzip -f " + plain + " && tabix -p vcf " + path).status, 0);
    const std::string from = "\t" + std::string(c.from) + "\t";
    text.replace(text.find(from), from.size(), "\t" + std::string(c.to) + "\t");
    testutil::writeFile(plain, text);
    ASSERT_EQ(testutil::runShell("bgzip -c " + plain + " > " + path).status, 0);
    std::string error = c.error;
    if (!error.empty()) error = "Error: " + error.replace(error.find("file F") + 5, 1, path);
    const std::vector<std::vector<std::string>> runs = {
        {"--algo", "VariantEvaluator", "--eval", path, dir.file("eval.txt")},
        {"--algo", "GVCFtyper", dir.file("joint.vcf.gz"), path}};
    for (const std::vector<std::string>& run : runs) {
      SCOPED_TRACE(run[1]);
      std::vector<std::string> argv = {testutil::driverExe(), "-t", "2", "-r", testutil::dataPath("ref.fa")};
      argv.insert(argv.end(), c.driverArgs.begin(), c.driverArgs.end());
      argv.insert(argv.end(), run.begin(), run.end());
      const CommandResult r = testutil::run(argv);
      EXPECT_EQ(r.status, error.empty() ? 0 : 1) << r.err;
      if (!error.empty()) {
        EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
      }
    }
  }
}

}  // namespace
