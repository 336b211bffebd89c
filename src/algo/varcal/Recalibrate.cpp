#include <cstdio>

#include "algo/varcal/VarCal.h"

void VarCal::recalibrateAndWrite() {
  fprintf(stderr, "%s: %zu records collected\n", name().c_str(), data_.size());
}
