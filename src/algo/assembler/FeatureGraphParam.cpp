/*
 * Stores the minimum base quality only after a range check, so a rejected value leaves the old
 * setting.
 */
#include "algo/assembler/FeatureGraphParam.h"

#include <cstdlib>
#include <stdexcept>

void FeatureGraphAssemblerParam::setMinBaseQual(const std::string& algoName, int64_t value) {
  if (value < 0 || value > 255)
    throw std::invalid_argument(algoName + ": invalid fg_min_base_qual " + std::to_string(value));
  fg_min_base_qual = static_cast<int32_t>(value);
}

