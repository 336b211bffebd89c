// A record's position changed in an indexed VCF input after its index was
// made, through whole runs of two algorithms that read such inputs region by
// region (VariantEvaluator's evaluation track, GVCFtyper's gVCF): a change
// that would end a region's read early, and so hide the records after it,
// is refused with status 1 naming the file and the record.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/ErrorFormat.h"
#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;

// A gVCF of NC_016833.1 (215774 bases in the shipped reference): a variant
// record every 500 bases from 500 to 213000, in every 16 KiB window of the
// contig. Both algorithms read it.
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
  for (int pos = 500; pos <= 213000; pos += 500)
    t += "NC_016833.1\t" + std::to_string(pos) + "\t.\tA\tC,<NON_REF>\t50\t.\tDP=7\tGT:AD:DP:GQ:PL\t0/1:3,4,0:7:40:90,0,"
         "40,99,99,99\n";
  return t;
}

// text with each letter name standing alone (F, S) replaced by path.
std::string named(const std::string& text, char name, const std::string& path) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool alone = text[i] == name && (i == 0 || !isalnum(static_cast<unsigned char>(text[i - 1]))) &&
                       (i + 1 == text.size() || !isalnum(static_cast<unsigned char>(text[i + 1])));
    out += alone ? path : std::string(1, text[i]);
  }
  return out;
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
      {"end", true, "213000", "215775", {}, ""},
      {"pastlast", true, "213000", "215776", {},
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

// Records put out of order after their file was indexed, the file written
// again in stored BGZF blocks so that every block keeps its place and the
// index fits the file but where the records moved: two records swapped where
// the index's 16 KiB window at 16,384 begins, the last record of one contig
// swapped with the first of the next, and two records moved 500 on. The
// first two were blamed on the index ("Corrupted index for F: it leads where
// no record starts"), which tabix refuses to make again for a file out of
// order; they are refused as unsorted with the sort that mends them. Where
// the records around the place the index gives are in order (the third),
// the file is read through for its order: the message says where it is
// out of order, and gives the sort alone. Each fix, run as printed, gives a
// file the run takes.
TEST(VcfInputDamage, RecordsOutOfOrderAreNotBlamedOnTheIndex) {
  testutil::TempDir dir;
  // A record every 150 bases of the three contigs, names of one to three
  // characters more from one record to the next.
  std::vector<std::string> lines;
  for (const auto& contig : {std::make_pair("NC_016833.1", 215774), {"NC_016823.1", 5153}, {"NC_016834.1", 8953}})
    for (int pos = 150; pos < contig.second; pos += 150)
      lines.push_back(std::string(contig.first) + "\t" + std::to_string(pos) + "\tv" + std::to_string(pos) +
                      std::string(static_cast<size_t>(pos / 150 % 3), 'x') + "\tA\tC\t50\tPASS\tDP=9\n");
  const std::string header =
      "##fileformat=VCFv4.2\n##contig=<ID=NC_016833.1,length=215774>\n##contig=<ID=NC_016823.1,length=5153>\n"
      "##contig=<ID=NC_016834.1,length=8953>\n##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  auto indexOf = [&](const std::string& start) {
    size_t k = 0;
    while (k < lines.size() && lines[k].compare(0, start.size(), start) != 0) ++k;
    EXPECT_LT(k, lines.size()) << start;
    return k;
  };
  // The records at first to first + count - 1 moved on by.
  auto outOfOrder = [&](const std::string& name, size_t first, size_t count, size_t by) {
    const std::string plain = dir.file(name + ".vcf"), path = plain + ".gz";
    std::string text = header;
    for (const std::string& l : lines) text += l;
    testutil::writeFile(plain, text);
    EXPECT_EQ(testutil::runShell("bgzip -l 0 -c " + plain + " > " + path + " && tabix -p vcf " + path).status, 0);
    std::vector<std::string> moved = lines;
    std::rotate(moved.begin() + static_cast<long>(first), moved.begin() + static_cast<long>(first + count),
                moved.begin() + static_cast<long>(first + count + by));
    text = header;
    for (const std::string& l : moved) text += l;
    testutil::writeFile(plain, text);
    EXPECT_EQ(testutil::runShell("bgzip -l 0 -c " + plain + " > " + path).status, 0);
    return path;
  };
  const std::string window = outOfOrder("window", indexOf("NC_016833.1\t16350\t"), 1, 1);
  const std::string contigs = outOfOrder("contigs", indexOf("NC_016823.1\t150\t") - 1, 1, 1);
  const std::string moved = outOfOrder("moved", indexOf("NC_016833.1\t30150\t"), 2, 500);
  auto sortFix = [](const std::string& path, const std::string& name) {
    return "sort and index it with bcftools sort -Oz -o " + name + " " + path + " && tabix -f -p vcf " + name +
           ", then give " + name + " in its place\n";
  };
  auto swapped = [&](const std::string& name) {
    return "Error: Unsorted vcf file " + window + " at NC_016833.1:16350: the record before it in the file is at "
           "NC_016833.1:16500; " + sortFix(window, dir.file(name));
  };
  // Each fix is run before the next case: the second sort of window writes
  // beside the first one's file, under the next free name.
  struct Case {
    std::string path, interval, message;
  } cases[] = {
      {window, "NC_016833.1:16400-30000", swapped("window.sorted.vcf.gz")},
      {window, "", swapped("window.sorted.1.vcf.gz")},
      {contigs, "", "Error: Unsorted vcf file " + contigs + " at NC_016833.1:215700: the record before it in the file "
                    "is at NC_016823.1:150; " + sortFix(contigs, dir.file("contigs.sorted.vcf.gz"))},
      {moved, "NC_016833.1:60000-70000",
       "Error: Corrupted index for " + moved + ": it leads where no record starts; the index is damaged, or was made "
           "for another file or before the file last changed, and its records are not sorted (the one at "
           "NC_016833.1:30150 follows one at NC_016833.1:105300): " + sortFix(moved, dir.file("moved.sorted.vcf.gz"))},
  };
  auto run = [&](const std::string& path, const std::string& interval) {
    return testutil::driverExe() + " -r " + testutil::dataPath("ref.fa") + " -i " + testutil::dataPath("sample.bam") +
           (interval.empty() ? "" : " --interval " + interval) + " --algo Haplotyper -d " + path + " " +
           dir.file("out.vcf.gz");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.interval);
    const CommandResult r = testutil::runShell(run(c.path, c.interval));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The fix as printed, in the folder it names its files in: the index
    // first where it is given, then the sort where tabix refuses the file.
    const std::string againFrom = "index it again with ";
    const size_t again = r.err.find(againFrom);
    const std::string index =
        again == std::string::npos ? "" : r.err.substr(again + againFrom.size(), r.err.find(';', again) - again -
                                                                                    againFrom.size());
    const size_t sort = r.err.find("sort and index it with ");
    ASSERT_NE(sort, std::string::npos) << r.err;
    const std::string sortCommand = r.err.substr(sort + 23, r.err.find(", then give ", sort) - sort - 23);
    const size_t give = r.err.find(", then give ", sort) + 12;
    const std::string sorted = r.err.substr(give, r.err.find(" in its place", give) - give);
    EXPECT_FALSE(!index.empty() && testutil::runShell("cd " + dir.path() + " && " + index).status == 0) << index;
    ASSERT_EQ(testutil::runShell("cd " + dir.path() + " && " + sortCommand).status, 0) << sortCommand;
    const CommandResult fixed = testutil::runShell(run(sorted, c.interval));
    EXPECT_EQ(fixed.status, 0) << fixed.err;
  }
}

// A VCF input indexed before records were added to it (the file written
// again whole under its name, or the records appended as blocks of their
// own; its index kept), through each kind of run that reads such an input
// by its index. Before, a region past the index's last window on a contig,
// or on a contig it has no bin for, read none of the records added there
// (status 0, records missing: given alleles, known sites, a gVCF), and
// other runs were refused without a fix ("it leads to the record at
// NC_016823.1:647 for contig NC_016833.1"). Each run, whatever region it
// reads, names the index as made before the file changed, with the tabix
// command that makes it again; run as printed, the run takes the file.
TEST(VcfInputDamage, AnIndexMadeBeforeRecordsWereAddedIsMadeAgainAsPrinted) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa"), bam = testutil::dataPath("sample.bam");
  const std::string shipped = testutil::dataPath("truth.vcf.gz"), truth = dir.file("truth.vcf"), gvcf = dir.file("g.vcf");
  ASSERT_EQ(testutil::runShell("zcat " + shipped + " > " + truth).status, 0);
  testutil::writeFile(gvcf, gvcfText(true));
  // The file is read through for its order: in order, only the index is
  // made again.
  const std::string stale = "the index is damaged, or was made for another file or before the file last changed: "
                            "index it again with tabix -f -p vcf F\n";
  const std::string rewritten = "Failed to read vcf file F where its index F.tbi leads: no block of the file begins "
                                "there; " + stale;
  auto past = [&](const std::string& record) {
    return "Corrupted index for F: the file holds records past the last one it names, such as the record at " +
           record + "; " + stale;
  };
  const std::string out = dir.file("out.vcf.gz"), table = dir.file("recal.table");
  struct Case {
    std::string name;
    std::string source;             // the file's records: plain text, or a file to copy whole
    std::string added;              // awk condition on CHROM ($1) and POS ($2)
    bool append;                    // the records added as blocks after the file's; else the file written whole
    std::vector<std::string> args;  // F for the file
    std::string error;              // after "Error: ", F for the file
  } cases[] = {
      {"known sites", truth, "$1 != \"NC_016833.1\" || $2 > 183000", false,
       {"-i", bam, "--algo", "QualCal", "-k", "F", table}, past("NC_016833.1:196822")},
      {"known sites of a caller", truth, "$1 != \"NC_016833.1\" || $2 > 183000", false,
       {"-i", bam, "--algo", "Haplotyper", "-d", "F", out}, past("NC_016833.1:196822")},
      // Records at the end of a contig that is not the last, past the last
      // window: a region there read none, in the run or in a shard. The
      // shipped file keeps its header in a block of its own: the index
      // ends the records inside the block that holds them now.
      {"given alleles past the last window", shipped, "$1 == \"NC_016833.1\" && $2 > 196608", false,
       {"-i", bam, "--interval", "NC_016833.1:200000-215774", "--algo", "Genotyper", "--given", "F", out}, rewritten},
      {"given alleles in a shard", truth, "$1 == \"NC_016833.1\" && $2 > 196608", false,
       {"-i", bam, "--shard", "NC_016833.1:196609-215774", "--algo", "Genotyper", "--given", "F", out},
       past("NC_016833.1:201278")},
      // A contig the index has no bin for, in the middle of the file or at
      // its end.
      {"known sites of a contig without bins", truth, "$1 == \"NC_016823.1\"", false,
       {"-i", bam, "--interval", "NC_016823.1", "--algo", "QualCal", "-k", "F", table}, past("NC_016823.1:1993")},
      {"given alleles appended", truth, "$1 == \"NC_016834.1\"", true,
       {"-i", bam, "--interval", "NC_016834.1", "--algo", "Genotyper", "--given", "F", out}, past("NC_016834.1:751")},
      {"gVCF appended", gvcf, "$2 > 196608", true,
       {"--interval", "NC_016833.1:200000-215774", "--algo", "GVCFtyper", out, "F"}, past("NC_016833.1:197000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::to_string(&c - cases) + ".vcf.gz");
    const bool whole = c.source == shipped;
    const std::string text = (whole ? "zcat " : "cat ") + c.source + " | ";
    const std::string kept = text + "awk -F '\\t' '/^#/ || !(" + c.added + ")' | bgzip > " + path;
    const std::string added = c.append ? text + "awk -F '\\t' '!/^#/ && (" + c.added + ")' | bgzip >> " + path
                              : whole  ? "cp " + c.source + " " + path
                                       : "bgzip -c " + c.source + " > " + path;
    const std::string make = kept + " && tabix -p vcf " + path + " && " + added;
    ASSERT_EQ(testutil::runShell(make).status, 0) << make;
    std::vector<std::string> argv = {testutil::driverExe(), "-r", ref};
    for (const std::string& a : c.args) argv.push_back(a == "F" ? path : a);
    const CommandResult refused = testutil::run(argv);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("Error: " + named(c.error, 'F', path)), std::string::npos) << refused.err;
    const std::string fix = testutil::between(refused.err, "index it again with ", "\n");
    if (fix.empty()) {
      ADD_FAILURE() << "no fix: " << refused.err;
      continue;
    }
    const CommandResult indexed = testutil::runShell("cd " + dir.path() + " && " + fix);
    ASSERT_EQ(indexed.status, 0) << fix << "\n" << indexed.err;
    const CommandResult fixed = testutil::run(argv);
    EXPECT_EQ(fixed.status, 0) << fixed.err;
  }
}

// A VCF input beside an index this reader does not take, through each kind
// of run that reads one (known sites, given alleles, a gVCF of the joint
// genotyper, a part of a merge): the .csi that bcftools index makes (before:
// "Failed to load index for F", no fix), and the .tbi of the same records
// compressed otherwise (another file's): at level 9, whose offsets reach
// past the end of the file (before: "Failed to load index for F", no fix),
// and at level 1, whose reads the index leads inside a block (before: "Failed
// to read vcf file F, corrupted or invalid header"; a merge: "its index puts
// the records of contig C at offsets ...", no fix). Each is refused with
// what is wrong and the command that indexes the file; run as printed, the
// run takes the file. The .csi tells that the file is sorted (bcftools
// indexes only such a file); where another file's index does not, the file
// is read through for its order (in order here: the index alone is made
// again), but for a merge, whose check of a part tells a part out of order
// itself.
TEST(VcfInputDamage, IndexesNotTakenAreMadeAgainAsPrinted) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa"), bam = testutil::dataPath("sample.bam");
  // Two parts of a sharded gVCF job, written by the driver: every block
  // begins with a record, as the index's chunks do.
  const std::string first = dir.file("first.g.vcf.gz"), second = dir.file("second.g.vcf.gz");
  for (const auto& part : {std::make_pair(first, "NC_016833.1:1-100000"),
                           std::make_pair(second, "NC_016833.1:100001-215774,NC_016823.1,NC_016834.1")}) {
    const CommandResult r =
        testutil::run({testutil::driverExe(), "-t", "2", "-r", ref, "-i", bam, "--shard", part.second, "--algo",
                       "Haplotyper", "--emit_mode", "gvcf", part.first});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string lead = "the index is damaged, or was made for another file or before the file last changed: "
                           "index it again with tabix -f -p vcf F";
  struct Fault {
    const char* name;
    const char* make;     // a shell command that makes F of S, the second part
    std::string message;  // F for the file; a merge's where it says otherwise
    std::string merge;
  } faults[] = {
      {"csi", "cp S F && bcftools index F",
       "Failed to load index for F: it has no index F.tbi (F.csi, the index bcftools index makes, is not read): index "
       "it with tabix -p vcf F\n",
       "Invalid partial file F: it has no index (neither F.tbi nor F.idx; a part written to standard output gets "
       "none): index it with tabix -p vcf F\n"},
      {"level9", "gzip -dc S | bgzip -l 9 > F && cp S.tbi F.tbi",
       "Failed to load index for F: its index F.tbi is damaged, or was made for another file or before the file last "
       "changed: index it again with tabix -f -p vcf F\n",
       "Failed to load index for file F: its index F.tbi is damaged, or was made for another file or before the file "
       "last changed: index it again with tabix -f -p vcf F\n"},
      {"level1", "gzip -dc S | bgzip -l 1 > F && cp S.tbi F.tbi",
       "Failed to read vcf file F where its index F.tbi leads: no block of the file begins there; " + lead + "\n",
       "; " + lead + "\n"},
  };
  const std::string region = "NC_016833.1:100000-110000", out = dir.file("out.g.vcf.gz");
  struct Kind {
    const char* name;
    std::vector<std::string> args;  // F for the input
  } kinds[] = {
      {"known sites", {"-r", ref, "-i", bam, "--interval", region, "--algo", "Haplotyper", "-d", "F", out}},
      {"given alleles", {"-r", ref, "-i", bam, "--interval", region, "--algo", "Haplotyper", "--given", "F", out}},
      {"gVCF", {"-r", ref, "--interval", region, "--algo", "GVCFtyper", out, "F"}},
      {"merge part", {"--algo", "Haplotyper", "--merge", out, first, "F"}},
  };
  for (const Fault& fault : faults) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(fault.name) + ", " + kind.name);
      const std::string path = dir.file(std::string(fault.name) + std::to_string(&kind - kinds) + ".g.vcf.gz");
      const std::string make = named(named(fault.make, 'S', second), 'F', path);
      ASSERT_EQ(testutil::runShell(make).status, 0) << make;
      std::vector<std::string> argv = {testutil::driverExe()};
      for (const std::string& a : kind.args) argv.push_back(a == "F" ? path : a);
      const CommandResult refused = testutil::run(argv);
      EXPECT_EQ(refused.status, 1) << refused.err;
      const bool merge = std::string(kind.name) == "merge part";
      EXPECT_NE(refused.err.find(named(merge ? fault.merge : fault.message, 'F', path)), std::string::npos)
          << refused.err;
      // The first command as printed.
      std::string fix;
      for (const char* from : {"index it with ", "index it again with "}) {
        const size_t at = refused.err.find(from);
        if (at == std::string::npos) continue;
        fix = refused.err.substr(at + strlen(from));
        fix = fix.substr(0, std::min(fix.find(';'), fix.find('\n')));
      }
      ASSERT_FALSE(fix.empty()) << refused.err;
      ASSERT_EQ(testutil::runShell("cd " + dir.path() + " && " + fix).status, 0) << fix;
      const CommandResult fixed = testutil::run(argv);
      EXPECT_EQ(fixed.status, 0) << fixed.err;
    }
  }
}

// A VCF whose records reach past position 536870912 (2^29), where a .tbi
// ends, beside a .csi its only index, was refused with "index it with tabix
// -p vcf F", which tabix refuses. The refusal says what stops the run (the
// first such record, the .tbi's reach, the .csi not read) and the bcftools
// command that leaves such records out, which, run as printed, gives a file
// the run takes where it needs none of them: a record past the reach, one
// that starts within it and ends past it (its REF, its END), on a contig
// the header makes longer or on contigs of no length (each then left out),
// on contigs whose names hold ':', ',' and what a shell reads (a region list
// read "HLA-A*01:01:01:01:536870913-" as no region: the contigs now go
// through a file of targets), and a plain file, also one out of order
// (which the command sorts once those records are left out). The command
// writes beside the input. A file whose records all lie within the reach, on a contig the
// header makes longer, keeps the tabix advice, which works.
TEST(VcfInputDamage, AVcfPastWhatATbiHoldsIsRefusedSayingSo) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa"), bam = testutil::dataPath("sample.bam");
  const std::string head = "##fileformat=VCFv4.2\n##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                           "##contig=<ID=NC_016833.1,length=215774>\n";
  const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  const std::string site = "NC_016833.1\t100500\t.\tT\tC\t50\tPASS\t.\n";
  auto record = [](const std::string& contig, const std::string& pos, const std::string& refAllele,
                   const std::string& info) { return contig + "\t" + pos + "\t.\t" + refAllele + "\tC\t50\tPASS\t" + info + "\n"; };
  const std::string longer = "##contig=<ID=big,length=700000000>\n";
  const std::string hla = "HLA-A*01:01:01:01", shell = "c;$x|&!?~^%=@#*:1";
  struct Case {
    std::string name;
    std::string text;
    std::string past;     // the record named, "" for a file tabix indexes
    std::string contigs;  // what the command leaves out: the contigs named
    std::string unsorted;  // where the records are out of order, which the command sorts; "" where they are not
  } cases[] = {
      {"past.vcf.gz", head + longer + columns + site + record("big", "100", "A", ".") + record("big", "600000000", "A", "."),
       "big:600000000", "big", ""},
      {"ref.vcf.gz", head + longer + columns + site + record("big", "536870900", std::string(50, 'A'), "."),
       "big:536870900", "big", ""},
      {"end.vcf.gz", head + longer + columns + site + record("big", "536870900", "A", "END=536871000"),
       "big:536870900", "big", ""},
      {"nolength.vcf.gz",
       head + "##contig=<ID=b1>\n##contig=<ID=b2>\n" + columns + site + record("b1", "536870913", "A", ".") +
           record("b2", "1", "A", ".") + record("b2", "900000000", "A", "."),
       "b1:536870913", "b1 b2", ""},
      {"names.vcf.gz",
       head + "##contig=<ID=" + hla + ",length=700000000>\n##contig=<ID=" + shell + ",length=700000000>\n" + columns +
           site + record(hla, "100", "A", ".") + record(hla, "536870900", "A", "END=536871000") +
           record(shell, "5", "A", ".") + record(shell, "600000000", "A", "."),
       hla + ":536870900", "'" + hla + "' '" + shell + "'", ""},
      {"plain.vcf", head + longer + columns + site + record("big", "600000000", "A", "."), "big:600000000", "big", ""},
      {"unsorted.vcf",
       head + longer + columns + site + record("big", "600000000", "A", ".") + record("big", "300", "A", "."),
       "big:600000000", "big", "the one at big:300 follows one at big:600000000"},
      {"within.vcf.gz", head + longer + columns + site + record("big", "536870912", "A", "."), "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    const bool plain = c.name.find(".gz") == std::string::npos;
    testutil::writeFile(dir.file("text.vcf"), c.text);
    ASSERT_EQ(testutil::runShell(plain ? "cp " + dir.file("text.vcf") + " " + path
                                       : "bgzip -c " + dir.file("text.vcf") + " > " + path + " && bcftools index " + path)
                  .status,
              0);
    std::vector<std::string> argv = {testutil::driverExe(), "-r", ref, "-i", bam, "--interval",
                                     "NC_016833.1:100000-110000", "--algo", "Haplotyper", "-d", path,
                                     dir.file("out.vcf.gz")};
    const CommandResult refused = testutil::run(argv);
    EXPECT_EQ(refused.status, 1) << refused.err;
    const std::string lead = "\nError: Failed to load index for " + path + ": it has no index " + path +
                             (plain ? ".idx" : ".tbi");
    if (c.past.empty()) {
      EXPECT_NE(refused.err.find(lead + " (" + path + ".csi, the index bcftools index makes, is not read): index it "
                                 "with tabix -p vcf " + path + "\n"),
                std::string::npos)
          << refused.err;
      ASSERT_EQ(testutil::runShell("tabix -p vcf " + path).status, 0);
      EXPECT_EQ(testutil::run(argv).status, 0);
      continue;
    }
    const std::string out = dir.file(fixFileName(path, {".vcf.gz", ".vcf"}, ".indexable.vcf.gz"));
    const std::string view = "printf '%s\\t536870913\\t4294967295\\n' " + c.contigs + " > " + out +
                             ".targets && bcftools view -T '^" + out + ".targets' --targets-overlap 1 -Oz -o ";
    const std::string command =
        c.unsorted.empty()
            ? view + out + " " + path + " && rm " + out + ".targets && tabix -p vcf " + out
            : view + out + ".tmp " + path + " && bcftools sort -Oz -o " + out + " " + out + ".tmp && rm " + out +
                  ".targets " + out + ".tmp && tabix -p vcf " + out;
    EXPECT_NE(refused.err.find(lead + ", and none can be made that this system reads: its record at " + c.past +
                               " reaches past position 536870912, the last a .tbi index holds (tabix refuses to "
                               "index the file), and " + (plain ? "a .csi index is" : path + ".csi, the index "
                               "bcftools index makes, is") + " not read; no record past that position can be read, "
                               "so should the run need none of them, leave them out" +
                               (c.unsorted.empty() ? "" : " and sort the rest (" + c.unsorted + ")") + " with " +
                               command +
                               ", then give " + out + " in its place\n"),
              std::string::npos)
        << refused.err;
    const std::string printed = testutil::between(refused.err, c.unsorted.empty() ? "leave them out with " : ") with ",
                                                  ", then give ");
    ASSERT_EQ(printed, command);
    const CommandResult fixed = testutil::runShell("cd " + dir.path() + " && " + printed);
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    argv[10] = out;
    const CommandResult run = testutil::run(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    // Only the records past the reach are left out.
    EXPECT_EQ(testutil::runShell("bcftools query -f '%CHROM:%POS\\n' " + out + " | grep -c ':5[0-9]\\{8\\}$'").out,
              "0\n");
  }
}

}  // namespace
