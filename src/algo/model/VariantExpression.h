#ifndef DRIVER_ALGO_MODEL_VARIANTEXPRESSION_H
#define DRIVER_ALGO_MODEL_VARIANTEXPRESSION_H

// Feature expressions over VCF fields, compiled once per header and evaluated
// per variant:
//
//   VariantExpression features(&header, {"DP", "AD<0>[1]", "QUAL/DP"});
//   std::vector<double> row;
//   features.evaluator()->evaluate(event, row);   // one value per expression
//
// A name alone is an INFO field (or the QUAL column when it is "QUAL"); "<s>"
// makes it the FORMAT field of header sample s; "[i]" picks the i-th of the
// field's comma-separated values, and without it the values are summed. The
// operators are + - * / with the usual precedence, unary + and -, and
// parentheses. A missing field is NaN and stays NaN through the arithmetic,
// except that a division by an exact zero gives 0.5.
//
// Every field is checked against the header when the list is compiled; the
// constructor throws std::runtime_error naming the expression or the field.
// Afterwards any number of threads may evaluate at the same time.

#include <string>
#include <vector>

#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

class VariantExpression {
 public:
  class Evaluator {
   public:
    virtual ~Evaluator() = default;
    // Both empty out and append one value per expression, in list order;
    // both return true. Over a line, a "." QUAL reads as 0; over a record, a
    // record without QUAL gives NaN.
    virtual bool evaluate(const VCFCache::Event& event, std::vector<double>& out) const = 0;
    virtual bool evaluate(const VCFRecord& record, std::vector<double>& out) const = 0;
  };

  // header must outlive this object.
  VariantExpression(const VCFHeader* header, const std::vector<std::string>& expressions);
  virtual ~VariantExpression();
  VariantExpression(const VariantExpression&) = delete;
  VariantExpression& operator=(const VariantExpression&) = delete;

  const Evaluator* evaluator() const { return evaluator_; }

 private:
  Evaluator* evaluator_ = nullptr;
};

#endif
