#ifndef DRIVER_READDATA_READS_MAPQUALFILTER_H
#define DRIVER_READDATA_READS_MAPQUALFILTER_H

// "MapQualFilter": drops reads whose mapping quality is below min_map_qual
// (default 10). A mapping quality of 255 (not available) passes every
// threshold up to 255. Read-only after parse; called from every worker.
//
//   --read_filter MapQualFilter,min_map_qual=20

#include <cstdint>

#include "readdata/reads/ReadFilter.h"

class MapQualFilter final : public ReadFilter {
 public:
  MapQualFilter() : ReadFilter("MapQualFilter") {}

  Read* filter(Read* read) const override;
  bool parse(const char* options) override;
  void usage() const override;

  int32_t minMapQual() const { return minMapQual_; }

 private:
  int32_t minMapQual_ = 10;
};

#endif
