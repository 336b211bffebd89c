#ifndef DRIVER_ALGO_VARCAL_VARIANTEVALCOLUMNS_H
#define DRIVER_ALGO_VARCAL_VARIANTEVALCOLUMNS_H

// The columns of the variant-evaluation report tables and the value lists of
// the two fixed stratifications. The declared format of a column is what the
// table header announces; the evaluator prints the value itself, sometimes
// with another conversion (a "%d" column printed with "%llu", a "%s" column
// holding a formatted ratio).

#include <string>
#include <vector>

struct VariantEvalColumn {
  const char* name;
  const char* format;  // as declared in the table header
};

namespace variant_eval {

const std::vector<VariantEvalColumn>& compOverlapColumns();
const std::vector<VariantEvalColumn>& countVariantsColumns();
const std::vector<VariantEvalColumn>& indelLengthHistogramColumns();
const std::vector<VariantEvalColumn>& indelSummaryColumns();
const std::vector<VariantEvalColumn>& multiallelicSummaryColumns();
const std::vector<VariantEvalColumn>& tiTvColumns();
const std::vector<VariantEvalColumn>& validationReportColumns();
const std::vector<VariantEvalColumn>& variantSummaryColumns();

// "none"
const std::vector<std::string>& expressionStates();
// "all", "known", "novel"
const std::vector<std::string>& noveltyStates();

}  // namespace variant_eval

#endif
