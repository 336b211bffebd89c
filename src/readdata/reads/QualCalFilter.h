#ifndef DRIVER_READDATA_READS_QUALCALFILTER_H
#define DRIVER_READDATA_READS_QUALCALFILTER_H

// Base-quality recalibration on input: the filter behind -q and
// "--read_filter QualCalFilter,...", and the transform that does the work.
//
// QualCalFilter only parses and holds the options. Before the traversal the
// driver loads the table it names, hands the options to the table
// (applyOptions), and puts in its place a QualTransform bound to the table;
// the transform recalibrates every read of the read groups the table covers
// as the read cache loads it (and, with use_oq, restores the qualities kept
// in OQ instead).
//
// The tables themselves (their reader, estimates and covariates) are shared
// with the recalibration algorithm and live with it above this layer; they
// reach the transform through the small QualCalTable interface, which the
// driver fills with the loaded tables. The driver owns the tables for the
// whole run; transforms only borrow them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/ReadFilter.h"

class MergedBamHeader;
class Read;

// The options of a QualCalFilter that a table applies itself; a setting not
// given keeps the table's own default.
struct QualCalSettings {
  std::vector<int32_t> levels;  // static quantization when not empty
  bool hasRoundingDown = false;
  bool roundingDown = true;
  bool hasPrior = false;
  double prior = 0;
  bool hasMinQual = false;
  int32_t minQual = 0;
};

// A loaded recalibration table, as seen by QualTransform. recalibrate is
// called from every worker thread at once and must be safe for that;
// getRGIndex with a platform is called once per read group during set-up.
class QualCalTable {
 public:
  virtual ~QualCalTable();
  // Before the table loads.
  virtual void applySettings(const QualCalSettings& settings) = 0;
  // The table's index of read group name, -1 when it has none. With a
  // platform text, also records the platform for recalibrate and returns -1
  // when the platform is unknown.
  virtual int getRGIndex(const char* name, const char* platform) = 0;
  // Rewrites in place the base qualities (numeric) and, when not null, the
  // BI and BD texts (quality + 33) of read, which belongs to the table's read
  // group rgIndex; each buffer holds read.len entries. False when nothing
  // was done.
  virtual bool recalibrate(const Read& read, uint8_t* quals, char* insQuals, char* delQuals, int rgIndex) const = 0;
};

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

  // Hands the levels, and the rounding_down, prior and min_qual options that
  // were given, to table.
  void applyOptions(QualCalTable& table) const;

  std::string table;
  double prior = 0;
  int32_t minQual = 0;
  std::vector<int32_t> levels;
  uint32_t flags = 0;
  bool roundingDown = true;
  std::map<std::string, std::string> options;
};

// Recalibrates (or restores from OQ) the reads of the read groups its tables
// cover. Bound once with setTables on the main thread, then only read: filter
// and needsIndelQuals run on every worker at once.
class QualTransform final : public ReadFilter {
 public:
  struct ReadGroupTable {
    int32_t table = -1;    // index into the tables
    int32_t rgIndex = -1;  // the read group's index inside that table
  };

  // header must outlive the transform.
  explicit QualTransform(const MergedBamHeader& header);

  // Binds every read group of the header that has an ID and a PL to the last
  // table naming it (tables may hold nulls; flags are the QualCalFilter flags
  // of each table). A read group named by two tables is printed ("Error: read
  // group X is in more than one QualCal tables") and, after all, throws
  // std::invalid_argument "Error: Conflicting QualCal tables". With warn,
  // prints the unknown-platform warnings and, when no read group is covered,
  // "Warning: none of the QualCal tables is applicable to the input BAM files".
  void setTables(const std::vector<QualCalTable*>& tables, const std::vector<uint32_t>& flags, bool warn = true);

  Read* filter(Read* read) const override;
  bool needsIndelQuals(const ReadGroupInfo* readGroup) const override;

  const std::vector<ReadGroupTable>& readGroupTables() const { return readGroupTables_; }

 private:
  Read* recalibrateRead(Read* read, const ReadGroupTable& e) const;
  Read* restoreOriginalQuals(Read* read) const;

  std::vector<QualCalTable*> tables_;
  std::vector<uint32_t> tableFlags_;
  std::vector<ReadGroupTable> readGroupTables_;
  const MergedBamHeader& header_;
  bool useOq_ = false;
  bool removeBiBd_ = false;
  bool removeOq_ = false;
};

// The filter of a -q table: "QualCalFilter,table=PATH". A path the filter
// rejects (one holding a comma, say) is an option error: throws
// std::invalid_argument naming the path.
std::unique_ptr<ReadFilter> createQualCalFilterForTable(const std::string& path);

#endif
