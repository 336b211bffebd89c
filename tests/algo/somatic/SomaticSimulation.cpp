/*
 * Runs the command-line steps behind the somatic callers' run tests and turns their text output
 * into values that tests can compare. A test takes a pair's directory from simulation(), runs the
 * driver in it, then hands the resulting VCF to score() or the traced output to the parsers below.
 * Paths are quoted with sh() before they enter a shell command, while option strings go in
 * unquoted so that the shell splits them. The driver and the scoring script both get the reference
 * from ref().
 */
#include "SomaticSimulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>

namespace somaticsim {

// The word itself must hold no single quote, since nothing in it is escaped.
std::string sh(const std::string& s) { return "'" + s + "'"; }

testutil::CommandResult makeFilterPair(const std::string& dir) {
  return testutil::runShell("/usr/bin/python3 " + std::string(DRIVER_SOURCE_DIR) +
                            "/tests/algo/somatic/tnhaplotyper_filter_pair.py " + sh(dir) + " >/dev/null");
}

int writeSites(const std::string& dir, const std::string& name, const std::string& records) {
  testutil::writeFile(dir + "/" + name,
                      "##fileformat=VCFv4.2\n##contig=<ID=chrT,length=3000>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                          records);
  // bgzip replaces the plain file with name.gz, which tabix then indexes, so records must be in
  // position order. The && chain returns the status of the first step to fail.
  return testutil::runShell("cd " + sh(dir) + " && bgzip -f " + sh(name) + " && tabix -f " + sh(name + ".gz")).status;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Empty fields between tabs are kept, but one after a final tab is not: "a\t\tb" gives three
// fields, "a\t" gives one.
std::vector<std::string> tabFields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
  return out;
}

// Both are shared data sets (tests/algo/somatic/make-sim.sh and
// make-sim-ref.sh); the arguments are those of tests/CMakeLists.txt, which
// makes the pairs before the tests that read them.
std::string ref() {
  static const std::string path = testutil::sharedData("somatic-ref", "tests/algo/somatic/make-sim-ref.sh") + "/ref.fa";
  return path;
}

std::string simulation(bool apart) {
  if (apart)
    return testutil::sharedData("somatic-sim-apart", "tests/algo/somatic/make-sim.sh",
                                {"--tumor-depth", "60", "--normal-depth", "30", "--insert", "500", "--insert-sd", "10"});
  return testutil::sharedData("somatic-sim", "tests/algo/somatic/make-sim.sh",
                              {"--tumor-depth", "60", "--normal-depth", "30"});
}

Score score(const std::string& dir, const std::string& vcf, bool passOnly) {
  const std::string script = std::string(DRIVER_SOURCE_DIR) + "/scripts/score-somatic.py";
  testutil::CommandResult r =
      testutil::runShell("python3 " + sh(script) + (passOnly ? " --pass-only " : " ") + sh(ref()) + " " +
                         sh(dir + "/somatic.vcf.gz") + " " + sh(dir + "/germline.vcf.gz") + " " + sh(vcf));
  // Throwing matters because a zeroed Score would satisfy ratio checks such as correct * 100 >=
  // calls * 95.
  if (r.status != 0) throw std::runtime_error("score-somatic.py failed:\n" + r.err);
  Score s;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string a, b;
    f >> a >> b;
    // Two kinds of line start with "calls"; the second word, a count or "at", tells them apart.
    if (a == "calls" && b != "at") {
      std::string t, p;
      f >> t >> s.correct;
      s.calls = std::stoi(b);
    } else if (a == "calls") {
      std::string at, sites;
      // Rows add up over both variant types: "SNV 0.2 9 10" and "INDEL 0.1 7 8" give found 16 and
      // total 18, while a row at 0.05 is skipped.
      f >> at >> sites >> s.germline;  // "calls at germline sites N"
    } else if ((a == "SNV" || a == "INDEL") && std::stod(b) >= 0.1) {
      int found, total;
      f >> found >> total;
      s.found += found;
      s.total += total;
    }
  }
  return s;
}

// Because of the cd, relative names in args resolve inside dir, so outputs meant for elsewhere
// need absolute paths.
testutil::CommandResult driver(const std::string& dir, const std::string& args, const std::string& driverArgs) {
  return testutil::runShell("cd " + sh(dir) + " && " + sh(testutil::driverExe()) + " " + driverArgs + " -r " +
                            sh(ref()) + " " + args);
}

void expectSamePiecesForLayouts(const std::map<std::string, int>& base,
                                const std::function<std::map<std::string, int>(const std::string&)>& runOf,
                                std::initializer_list<const char*> layouts) {
  for (const char* layout : layouts) {
    SCOPED_TRACE(layout);
    EXPECT_EQ(base, runOf(layout));
  }
  // Counts are summed, not merged, so a piece called by two neighbouring shards shows 2 against 1
  // in base and fails.
  std::map<std::string, int> sharded;
  for (const char* shard : {"NC_016833.1:1-40000", "NC_016833.1:40001-80000", "NC_016823.1"})
    for (const auto& p : runOf(std::string("--shard ") + shard)) sharded[p.first] += p.second;
  EXPECT_EQ(base, sharded);
}

std::map<std::string, int> tracedPieces(const std::string& err) {
  std::map<std::string, int> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] == '@') out[line.substr(0, line.find(' '))] += 1;
  return out;
}

std::vector<std::string> locusLines(const std::string& text) {
  // The set only detects repeats; the vector keeps the order of first appearance.
  std::set<std::string> seen;
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if ((line.rfind("At locus ", 0) == 0 || line.rfind("Locus ", 0) == 0) && seen.insert(line).second)
      out.push_back(line);
  return out;
}

bool sameLocusLine(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::string x = a, y = b;
  // Turning '=' into a space splits "x=2.5" into a name, which must match exactly, and a number,
  // which may differ slightly.
  for (std::string* s : {&x, &y})
    for (char& c : *s)
      if (c == '=') c = ' ';
  std::istringstream u(x), v(y);
  std::string p, q;
  while (u >> p) {
    if (!(v >> q)) return false;
    if (p == q) continue;
    char *ep, *eq;
    const double dp = std::strtod(p.c_str(), &ep), dq = std::strtod(q.c_str(), &eq);
    // Both tokens must parse as numbers to the last character. 1.234567 and 1.234568 match,
    // 1.234567 and 1.234570 do not.
    if (*ep || *eq || std::fabs(dp - dq) > 2e-6) return false;
  }
  // Words left over in b make the lines differ, as a shortage does inside the loop.
  return !(v >> q);
}

}  // namespace somaticsim
