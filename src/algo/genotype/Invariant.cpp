/*
 * Reports a broken check on stderr, then ends the process through abort without unwinding.
 */
#include "algo/genotype/Invariant.h"

#include <cstdio>
#include <cstdlib>

void invariantFailed(const char* unit, const char* function, const char* condition) {
  std::fprintf(stderr, "%s:%s: Assertion `%s' failed.\n", unit, function, condition);
  std::fflush(stderr);
  std::abort();
}
