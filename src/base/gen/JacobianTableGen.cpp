// Build-time program: the log10-sum correction tables of NumericUtils,
// entry j = log10(1 + 10^(-j / 10000)) for j = 0 .. 80000, in double and
// rounded to float (see TableWriter.h for its usage).

#include <cstdio>
#include <vector>

#include "base/NumericUtils.h"
#include "base/gen/JacobianTableFormula.h"
#include "base/gen/TableWriter.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.cpp\n", argv[0]);
    return 2;
  }
  std::vector<double> d(kJacobianTableSize);
  std::vector<float> f(kJacobianTableSize);
  for (int j = 0; j < kJacobianTableSize; ++j) {
    d[j] = jacobianTableEntry(j);
    f[j] = float(d[j]);
  }
  TableWriter w(argv[1], "#include \"base/NumericUtils.h\"\n");
  w.array("kJacobianTableValues", d.data(), d.size());
  w.array("kJacobianTableFloatValues", f.data(), f.size());
  w.finish();
  return 0;
}
