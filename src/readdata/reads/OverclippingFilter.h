#ifndef DRIVER_READDATA_READS_OVERCLIPPINGFILTER_H
#define DRIVER_READDATA_READS_OVERCLIPPINGFILTER_H

// "OverclippingFilter": drops reads whose aligned part (length minus the
// soft-clipped bases at both ends) is shorter than min_align_len (default
// 30) because they are soft-clipped: with count_both_ends (default true)
// only when both ends are clipped, otherwise when either is. A read without
// soft clips is always kept. Read-only after parse.
//
//   --read_filter OverclippingFilter,min_align_len=40,count_both_ends=false

#include <cstdint>

#include "readdata/reads/ReadFilter.h"

class OverclippingFilter final : public ReadFilter {
 public:
  OverclippingFilter() : ReadFilter("OverclippingFilter") {}

  Read* filter(Read* read) const override;
  bool parse(const char* options) override;
  void usage() const override;

  int32_t minAlignLen() const { return minAlignLen_; }
  bool countBothEnds() const { return countBothEnds_; }

 private:
  int32_t minAlignLen_ = 30;
  bool countBothEnds_ = true;
};

#endif
