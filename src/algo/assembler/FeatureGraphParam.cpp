#include "algo/assembler/FeatureGraphParam.h"

#include <cstdlib>
#include <stdexcept>

void FeatureGraphAssemblerParam::setMinBaseQual(const std::string& algoName, int64_t value) {
  if (value < 0 || value > 255)
    throw std::invalid_argument(algoName + ": invalid fg_min_base_qual " + std::to_string(value));
  fg_min_base_qual = static_cast<int32_t>(value);
}

bool FeatureGraphAssemblerParam::setOption(const std::string& algoName, const std::string& option,
                                           const char* value) {
  // Only an fg_ option reads its value: the callers pass other options,
  // flags among them, whose value may be null.
  if (option.compare(0, 3, "fg_") != 0 || !value) return false;
  const long n = std::strtol(value, nullptr, 10);
  if (option == "fg_min_base_qual") {
    setMinBaseQual(algoName, n);
  } else if (option == "fg_min_depth") {
    fg_min_depth = static_cast<int32_t>(n);
  } else if (option == "fg_min_indel_support") {
    fg_min_indel_support = static_cast<int32_t>(n);
  } else if (option == "fg_min_indel_ratio") {
    fg_min_indel_ratio = std::strtod(value, nullptr);
  } else if (option == "fg_min_snp_support") {
    fg_min_snp_support = static_cast<int32_t>(n);
  } else if (option == "fg_min_snp_ratio") {
    fg_min_snp_ratio = std::strtod(value, nullptr);
  } else if (option == "fg_min_scaffold_support") {
    fg_min_scaffold_support = static_cast<int32_t>(n);
  } else if (option == "fg_max_haplotype") {
    fg_max_haplotype = static_cast<int32_t>(n);
  } else if (option == "fg_extend_softclip") {
    fg_extend_softclip = n == 1;
  } else if (option == "fg_extend_softclip_thresh") {
    fg_extend_softclip_thresh = static_cast<int32_t>(n);
  } else {
    return false;
  }
  return true;
}
