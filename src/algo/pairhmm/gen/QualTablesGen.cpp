// Build-time program: the phred-quality tables of QualTables.h in double
// and in single precision, each computed in its own precision (see
// base/gen/TableWriter.h for its usage).

#include <cstdio>
#include <string>
#include <vector>

#include "algo/pairhmm/QualTables.h"
#include "algo/pairhmm/gen/QualTablesFormula.h"
#include "base/gen/TableWriter.h"

namespace {

template <typename T>
void writeTables(TableWriter& w, const char* type) {
  std::vector<T> errorProb(kQualTableSize);
  std::vector<T> matchToMatch(kMatchToMatchTableSize);
  for (int q = 0; q < kQualTableSize; ++q) errorProb[q] = qualErrorProbEntry<T>(q);
  for (int hi = 0; hi <= kMaxMatchToMatchQual; ++hi)
    for (int lo = 0; lo <= hi; ++lo)
      matchToMatch[static_cast<std::size_t>(hi) * (hi + 1) / 2 + lo] = qualMatchToMatchEntry<T>(hi, lo);
  w.array(("kQualErrorProb" + std::string(type)).c_str(), errorProb.data(), errorProb.size());
  w.array(("kQualMatchToMatch" + std::string(type)).c_str(), matchToMatch.data(), matchToMatch.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.cpp\n", argv[0]);
    return 2;
  }
  TableWriter w(argv[1], "#include \"algo/pairhmm/QualTables.h\"\n");
  writeTables<double>(w, "Double");
  writeTables<float>(w, "Float");
  w.finish();
  return 0;
}
