#ifndef DRIVER_TESTS_ALGO_QCAL_QCALRUNUTIL_H
#define DRIVER_TESTS_ALGO_QCAL_QCALRUNUTIL_H

// Helpers of the end-to-end recalibration tests: running the driver and the
// peers, reading the rows of a text table, and a copy of the data set with
// raised qualities.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace qcalrun {

inline const std::string kRef = testutil::dataPath("ref.fa");
inline const std::string kBam = testutil::dataPath("sample.bam");
inline const std::string kSites = testutil::dataPath("truth.vcf.gz");

// A shell command that must succeed; its standard output.
inline std::string sh(const std::string& cmd) {
  testutil::CommandResult r = testutil::runShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

inline testutil::CommandResult driver(const std::vector<std::string>& args) {
  std::vector<std::string> argv{testutil::driverExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::run(argv);
}

// A driver run that must succeed.
inline void ok(const std::vector<std::string>& args) {
  testutil::CommandResult r = driver(args);
  ASSERT_EQ(r.status, 0) << r.err;
}

struct TableRow {
  double empirical;
  double reported;  // EstimatedQReported (RecalTable0) or QualityScore (RecalTable1)
  long observations;
  double errors;
};

// The rows of RecalTable0 (keyed "rg\tM") or RecalTable1 ("rg\tq\tM") of a
// text table.
inline std::map<std::string, TableRow> tableRows(const std::string& text, const std::string& table) {
  std::map<std::string, TableRow> rows;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  int skip = 0;
  while (std::getline(in, line)) {
    if (line == "#:KELMARON_QCAL_TABLE:" + table + ":") {
      inside = true;
      skip = 1;
      continue;
    }
    if (!inside || skip-- > 0) continue;
    if (line.empty()) break;
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string x;
    while (std::getline(fields, x, '\t')) f.push_back(x);
    if (table == "RecalTable0")
      rows[f[0] + "\t" + f[1]] = {std::stod(f[2]), std::stod(f[3]), std::stol(f[4]), std::stod(f[5])};
    else
      rows[f[0] + "\t" + f[1] + "\t" + f[2]] = {std::stod(f[3]), std::stod(f[1]), std::stol(f[4]), std::stod(f[5])};
  }
  return rows;
}

// The shipped BAM with every quality of lane 1 (read group HSMALLXX.1) raised
// by 5, capped at 93, written and indexed at out.
inline void writeRaisedCopy(const std::string& out) {
  sh("samtools view -h " + kBam +
     " | python3 -c 'import sys\n"
     "for line in sys.stdin:\n"
     "  f = line.rstrip(\"\\n\").split(\"\\t\")\n"
     "  if not line.startswith(\"@\") and \"RG:Z:HSMALLXX.1\" in f[11:] and f[10] != \"*\":\n"
     "    f[10] = \"\".join(chr(min(ord(c) - 33 + 5, 93) + 33) for c in f[10])\n"
     "  print(\"\\t\".join(f))' | samtools view -b -o " + out + " - && samtools index " + out);
}

// The shipped BAM's reads of region spread over `groups` read groups of one
// sample, lane1 .. laneN, each its own platform unit: the i-th read of the
// region goes to lane (i mod N) + 1. Written and indexed at out; dir holds
// the script that does it.
inline void writeRegroupedCopy(const testutil::TempDir& dir, const std::string& out, int groups,
                               const std::string& region) {
  testutil::writeFile(dir.file("regroup.awk"),
                      "BEGIN { FS = OFS = \"\\t\" }\n"
                      "/^@RG/ { next }\n"
                      "/^@/ {\n"
                      "  print\n"
                      "  if (/^@HD/)\n"
                      "    for (i = 1; i <= n; ++i)\n"
                      "      printf \"@RG\\tID:lane%d\\tSM:small1\\tPL:ILLUMINA\\tPU:FC.%d\\n\", i, i\n"
                      "  next\n"
                      "}\n"
                      "{\n"
                      "  tag = \"RG:Z:lane\" (k++ % n + 1)\n"
                      "  found = 0\n"
                      "  for (i = 12; i <= NF; ++i) if ($i ~ /^RG:Z:/) { $i = tag; found = 1 }\n"
                      "  if (!found) $(NF + 1) = tag\n"
                      "  print\n"
                      "}\n");
  sh("samtools view -h " + kBam + " " + region + " | awk -v n=" + std::to_string(groups) + " -f " +
     dir.file("regroup.awk") + " | samtools view -b -o " + out + " - && samtools index " + out);
}

}  // namespace qcalrun

#endif
