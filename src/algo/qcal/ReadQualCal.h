#ifndef DRIVER_ALGO_QCAL_READQUALCAL_H
#define DRIVER_ALGO_QCAL_READQUALCAL_H

// ReadQualCal: one recalibration table, loaded and turned into lookup tables
// that recalibrate a base with one bounds check and one byte load.
//
// Per read group and event type (mismatch, insertion, deletion) a lookup
// table holds the recalibrated quality of every (reported quality, context,
// cycle slot), built once after loading by a hierarchy of estimates, each
// centred on the level above it:
//   R     the read group's quality       (RecalTable0, prior: its reported)
//   Q_q   of reported quality q          (RecalTable1, prior R)
//   P + d_c + d_y                        (RecalTable2: context and cycle
//                                         corrections around P = Q_q or R)
// then quantized; insertion and deletion qualities are kept as BI/BD text
// (quality + 33). Layout of one lookup table, qualities lo .. hi of its read
// group and event, D_ctx = 4^k + 1 contexts and D_cyc cycle slots (the loaded
// cycle range and one unknown slot):
//   [0]                                          the read group's fallback
//   [1 + (q - lo) * D_ctx * D_cyc + c * D_cyc + s]
//
// Life: construct, set options (applySettings), init(deferred) loads;
// delayed_init(pool) builds the lookup tables (one pool task per read group)
// before any read is filtered; then recalibrate and getRGIndex only read, and
// recalibrate is safe from every worker at once (its per-read arrays are per
// thread). A table made with keepTables keeps the loaded cells for the plot
// and never builds lookups.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/qcal/RecalArguments.h"
#include "algo/qcal/RecalTableFile.h"
#include "readdata/reads/QualCalFilter.h"

class thread_coop;

class ReadQualCal final : public QualCalTable {
 public:
  ReadQualCal(const std::string& path, bool keepTables);
  ~ReadQualCal() override;
  ReadQualCal(const ReadQualCal&) = delete;
  ReadQualCal& operator=(const ReadQualCal&) = delete;

  // Options, before init.
  void applySettings(const QualCalSettings& settings) override;
  // Maps every quantized quality through the levels (an empty list warns
  // "Warning: the static quantization level is 0!" and changes nothing).
  void setStaticQuantization(const std::vector<int32_t>& levels);
  void setRoundingDown(bool roundingDown) { roundingDown_ = roundingDown; }
  void setPrior(double prior) { args_.prior = prior; }
  void setMinQual(int32_t minQual) { args_.minQual = minQual; }

  // Loads the table; builds the lookups at once unless deferred (or tables
  // are kept). A table that cannot be read, or that lacks any of its five
  // tables, throws std::invalid_argument "Error: QualCal failed to load table
  // file PATH" after the reader's own message.
  void init(bool deferred);
  // Builds the deferred lookups, one task per read group on pool (null: on
  // this thread); the first task failure is rethrown after all have ended.
  void delayed_init(thread_coop* pool);

  int getRGIndex(const char* name, const char* platform) override;
  bool recalibrate(const Read& read, uint8_t* quals, char* insQuals, char* delQuals, int rgIndex) const override;

  const std::string& path() const { return path_; }
  const RecalArguments& arguments() const { return args_; }
  // The loaded cells (kept with keepTables; emptied by the lookup build).
  const RecalTableData& loaded() const { return data_; }

 private:
  struct Lookup {
    std::vector<uint8_t> bytes;  // empty: no RecalTable0 row for the event
    int32_t low = 0;
    int32_t high = -1;
    int32_t contextDim = 1;
    int32_t cycleDim = 1;
  };

  void buildLookupTables();
  void clearEPSVecOne(size_t readGroup, const LoadedReadGroup& rg);

  std::string path_;
  bool keepTables_;
  bool staticQuantization_ = false;
  std::vector<int32_t> staticLevels_;
  bool roundingDown_ = true;
  bool deferred_ = false;
  thread_coop* pool_ = nullptr;
  RecalArguments args_;
  std::vector<uint8_t> quantization_;
  RecalTableData data_;
  int32_t lowCycle_ = 2147483647;
  int32_t highCycle_ = -2147483647;
  std::vector<std::string> names_;  // read-group index -> name
  std::vector<int32_t> platforms_;  // read-group index -> platform, -1 unknown
  std::vector<Lookup> lookups_;     // 3 per read group
  std::vector<int32_t> cycleRows_;  // 4 x maximum_cycle_value cycle slots
};

// The map T[0 .. 253] of static quantization levels: one level maps every
// quality above 5 to it; with more, each quality between two levels goes to
// the lower one (roundingDown) or to the level whose probability of a right
// base is nearer (ties to the lower); qualities 0 .. 5 stay. Levels above 93
// count as 93.
std::vector<uint8_t> applyStaticLevels(std::vector<int32_t> levels, bool roundingDown);

#endif
