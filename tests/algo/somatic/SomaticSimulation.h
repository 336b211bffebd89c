#ifndef DRIVER_TESTS_ALGO_SOMATIC_SOMATICSIMULATION_H
#define DRIVER_TESTS_ALGO_SOMATIC_SOMATICSIMULATION_H

// The simulated tumour/normal pairs of the somatic callers' run tests, made
// once per build tree by scripts/simulate-tumor-normal.sh (tumour 60x,
// normal 30x) through tests/support/shared-data.sh; tests that need one at
// the same time wait for the first.

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace somaticsim {

// The reference of the simulations: the first 80 kb of the example
// reference's first contig and its second contig, so that a simulation
// takes seconds.
std::string ref();

// The directory of the pair: default inserts, or (apart) mates that never
// overlap.
std::string simulation(bool apart = false);

// A word quoted for /bin/sh.
std::string sh(const std::string& s);

// The lines of text (without their newlines) and the tab-separated fields
// of one line.
std::vector<std::string> splitLines(const std::string& text);
std::vector<std::string> tabFields(const std::string& line);

// The score line "calls N true M precision P" and the recall rows of
// scripts/score-somatic.py (with --pass-only when passOnly).
struct Score {
  int calls = 0, correct = 0, germline = -1;
  int found = 0, total = 0;  // SNVs and indels of designed fraction 0.1 and above
};
Score score(const std::string& dir, const std::string& vcf, bool passOnly = false);

// The hand-made pair of the known-site tests
// (tests/algo/somatic/tnhaplotyper_filter_pair.py: contig chrT, 3000 bases)
// written into dir.
testutil::CommandResult makeFilterPair(const std::string& dir);

// dir/name.gz and its index, from records (VCF body lines) on chrT under a
// minimal header; the status of bgzip and tabix.
int writeSites(const std::string& dir, const std::string& name, const std::string& records);

// dbgloc set to value for the driver runs of its scope.
class DebugEnv {
 public:
  explicit DebugEnv(const char* value) { setenv("dbgloc", value, 1); }
  ~DebugEnv() { unsetenv("dbgloc"); }
};

// The driver on the reference, run in dir.
testutil::CommandResult driver(const std::string& dir, const std::string& args, const std::string& driverArgs = "");

// The region pieces a run traced with dbgloc ("@contig:b-e", 1-based) and
// how many times each was called.
std::map<std::string, int> tracedPieces(const std::string& err);

// Expects the traced pieces of runOf(layout) to equal base for every layout,
// and those of three --shard runs covering the simulated reference, summed,
// to equal base too.
void expectSamePiecesForLayouts(const std::map<std::string, int>& base,
                                const std::function<std::map<std::string, int>(const std::string&)>& runOf,
                                std::initializer_list<const char*> layouts);

// The lines of the locus stage ("At locus ...", "Locus ..."), each once, in
// order.
std::vector<std::string> locusLines(const std::string& text);

// Whether two locus lines are equal but for the last printed digit of a
// number (sums taken in another order).
bool sameLocusLine(const std::string& a, const std::string& b);

}  // namespace somaticsim

#endif  // DRIVER_TESTS_ALGO_SOMATIC_SOMATICSIMULATION_H
