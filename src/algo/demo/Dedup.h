#ifndef DRIVER_ALGO_DEMO_DEDUP_H
#define DRIVER_ALGO_DEMO_DEDUP_H

// "Dedup": the second pass of duplicate marking. It traverses the reads
// again with the score-info file of "LocusCollector", decides the duplicates
// of each step (MarkDup.h) and writes every read to a BAM with the duplicate
// flag 0x400 on the duplicates, or without them (rmdup), and on no other
// read: marks of an earlier run are replaced by this run's (mate fixing
// alone, which judges no duplicates, leaves them as they came).
//
// Each step [b, e) of a shard [S, E) decides the reads starting in
// [max(S, b - readahead), e - readahead) (the last step up to E) from the
// reads fetched over [b - readbehind, e) (to E + readahead at the shard
// end), with the score-info lines of that window. A read is written once, by
// the step holding its start; a read starting in the gap before an interval
// and overlapping it is written by the interval's first step.
//
// Lines of the score-info files that only check the files (a far read's own
// line, which no decision waits for) are checked at the end, in one pass
// over the files, before the outputs are kept (OwnLineSource::expect,
// ExpectedLineStore: past a bound they wait in the scratch folder).
//
// Thread-safety: engines read the algorithm's options and tables only, and
// add to its store of expected lines (which locks); merge (Merger thread)
// and finish own the run-wide counters.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/jobparts/MergeParts.h"
#include "algo/ReadWriterAlgo.h"
#include "algo/demo/DupSupport.h"
#include "algo/demo/ExpectedLines.h"
#include "algo/demo/LocusStat.h"
#include "algo/demo/MarkDup.h"
#include "algo/demo/OwnLineReader.h"

class ReadNameFilter;
class Read;
class StringMdbSet;
class VCFCache;

class Dedup final : public ReadWriterAlgo {
 public:
  class Engine;
  class Result;

  Dedup(AlgoContext* ctx, int argc, char** argv);
  ~Dedup() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  // What finish writes to standard error: per library its counters and the
  // optical cluster line.
  std::string reportText() const;
  // The read, or null when a duplicate-name list names it.
  const Read* readNameFilters(const Read* read) const;

  const DedupParam& param() const { return param_; }
  const std::vector<std::string>& libraryNames() const { return libraryNames_; }
  const std::vector<NamedCounters>& counters() const { return counters_; }

  static const OptionDef kOptions[];
  static void addOptions(OptionTable* table);
  // Each score file with its index, and the runs of lines left to the end
  // of the run (AlgoBuilder.h).
  static size_t openFilesAtOnce(const AlgoContext& ctx, const OptionTable& options);

 private:
  friend class Engine;
  void writeMetrics();

  bool merge_ = false;
  bool metricsOut_ = false;  // the metrics file is declared and written at the end
  std::string dupNamePath_;
  FILE* dupNamesText_ = nullptr;
  std::unique_ptr<StringMdbSet> dupNamesMdb_;
  std::vector<std::unique_ptr<ReadNameFilter>> nameFilters_;
  int function_ = 0;  // 0 dedup, 1 fixmate, 2 name-list marking
  int mateFixing_ = 0;
  bool rmdup_ = false;
  bool fixisize_ = false;
  bool opticalHistogram_ = false;
  uint32_t markMask_ = 0x904;
  int32_t opticalDistance_ = 100;
  DedupParam param_;
  std::string metricsPath_;
  std::unique_ptr<PartRun> partRun_;  // what a sharded run's metrics record of it
  std::vector<std::string> scoreInfoPaths_;
  std::vector<std::unique_ptr<VCFCache>> scoreInfo_;
  ScoreInfoFix scoreInfoFix_;  // what a refusal of the score-info files names
  // Own lines the reads expect of the score-info files, from every shard,
  // checked in finish (OwnLineSource::expect).
  ExpectedLineStore expected_;
  std::map<std::string, int32_t> libraryIndex_;
  std::vector<std::string> libraryNames_;
  std::vector<int32_t> rgLibrary_;
  std::vector<NamedCounters> counters_;
  std::vector<Histogram> histograms_;
  // Options read before the run's values are derived from them.
  bool mergeOption_ = false;
  bool outputDupReadName_ = false;
  bool functionFixmate_ = false;
  int32_t readahead_ = 0;
  int32_t readbehind_ = 0;
  std::vector<std::string> dupReadNames_;
};

#endif
