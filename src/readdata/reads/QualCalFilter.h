#ifndef DRIVER_READDATA_READS_QUALCALFILTER_H
#define DRIVER_READDATA_READS_QUALCALFILTER_H

// QualCalFilter: the registered filter behind -q and "--read_filter
// QualCalFilter,...". It only parses and holds the recalibration options;
// before the traversal the driver must replace it by a transform bound to the
// loaded table. This build has no recalibration-table reader yet, so the
// driver stops a run that asks for one (checkRecalibrationAvailable).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/ReadFilter.h"

class QualCalFilter final : public ReadFilter {
 public:
  // Bits of flags.
  static constexpr uint32_t kNoIndel = 0x1;
  static constexpr uint32_t kKeepOq = 0x2;
  static constexpr uint32_t kUseOq = 0x4;
  static constexpr uint32_t kRemoveBiBd = 0x8;
  static constexpr uint32_t kRemoveOq = 0x10;

  QualCalFilter() : ReadFilter("QualCalFilter") {}

  Read* filter(Read* read) const override { return read; }
  bool parse(const char* options) override;
  void usage() const override;

  std::string table;
  double prior = 0;
  int32_t minQual = 0;
  std::vector<int32_t> levels;
  uint32_t flags = 0;
  bool roundingDown = true;
  std::map<std::string, std::string> options;
};

// The filter of a -q table: "QualCalFilter,table=PATH". A path the filter
// rejects (one holding a comma, say) is an option error: throws
// std::invalid_argument naming the path.
std::unique_ptr<ReadFilter> createQualCalFilterForTable(const std::string& path);

// Throws std::runtime_error when any filter of the list is a QualCalFilter:
// recalibration tables cannot be applied by this build yet.
void checkRecalibrationAvailable(const std::vector<ReadFilter*>& filters);

#endif
