#ifndef DRIVER_ALGO_QCAL_RECALIBRATIONSETUP_H
#define DRIVER_ALGO_QCAL_RECALIBRATIONSETUP_H

// How a run applies recalibration tables to its input reads (-q and
// "QualCalFilter"): every QualCalFilter of the filter list is replaced by a
// QualTransform bound to the table it names, loaded here; a filter without a
// table (use_oq) gets a transform without one. A read group named by two
// tables stops the set-up.
//
// The run owns the tables and the transforms until its end: the read cache
// and its clones only borrow them. build() makes the tables' lookups on the
// pool before the traversal, so they exist before the first read is loaded.

#include <memory>
#include <vector>

class MergedBamHeader;
class QualTransform;
class ReadFilter;
class ReadQualCal;
class thread_coop;

struct RunRecalibration {
  RunRecalibration();
  ~RunRecalibration();
  RunRecalibration(const RunRecalibration&) = delete;
  RunRecalibration& operator=(const RunRecalibration&) = delete;

  // Replaces the QualCalFilters of filters in place. Throws
  // std::invalid_argument for a table that cannot be loaded and for
  // conflicting tables.
  void install(std::vector<ReadFilter*>& filters, const MergedBamHeader& header);
  // One pool task per table (on this thread without pool); an error ends the
  // process with its message.
  void build(thread_coop* pool);

  std::vector<std::unique_ptr<ReadQualCal>> tables;
  std::vector<std::unique_ptr<QualTransform>> transforms;
};

#endif
