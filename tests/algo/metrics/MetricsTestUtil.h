#ifndef DRIVER_TESTS_ALGO_METRICS_METRICSTESTUTIL_H
#define DRIVER_TESTS_ALGO_METRICS_METRICSTESTUTIL_H

// Helpers of the metric tests: reads made from SAM lines, driver runs and
// the reading of metric files.

#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/BAMRead.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"
#include "support/SamReads.h"
#include "support/TestUtil.h"

namespace metricstest {

using SamReads = testutil::SamReads;

// Feeds every read to the metric (an empty slice at 0).
void feed(ReadMetrics& metric, const std::vector<const BAMRead*>& reads);

// The metric's text as the framework writes it (finalized first).
std::string sections(ReadMetrics& metric);

// Runs the built driver; args after the program name.
struct DriverRun {
  int status;
  std::string err;
};
DriverRun driver(const std::vector<std::string>& args);

// Lines of a text (without their newlines).
std::vector<std::string> lines(const std::string& text);

// A file's text with its first line removed.
std::string body(const std::string& path);

// The value of column col in data row `row` (0-based) of the first table of
// a metric file's text.
std::string cell(const std::string& text, const std::string& col, size_t row = 0);

// Writes SAM text (with header) to a sorted, indexed BAM at path, through
// samtools.
void samToBam(const std::string& sam, const std::string& path);

// A one-contig data set made in a temporary directory: contig "c1" with
// the given bases (ref.fa with its index) and the SAM records (a header is
// added with read group g of sample s and library lib, plus readGroups
// lines; a record without an RG tag gets "RG:Z:g") in a sorted, indexed BAM
// (in.bam); the context holds the reference, a read cache over the BAM and
// the shard of the whole contig. readGroups "none" makes a BAM without read
// groups.
class MiniRun {
 public:
  MiniRun(const std::string& bases, const std::string& records, const std::string& readGroups = "");

  // Steps one engine of algo over c1 in steps of `step`, the way a Walker
  // does, then (with noCoor) over the unplaced reads; returns the shard
  // results.
  std::vector<std::unique_ptr<Algo::Result>> run(Algo& algo, uint32_t step = 50, bool noCoor = true);
  // What the driver does at the end of a run: algo's finish, then the run's
  // outputs put in place.
  void finish(Algo& algo);

  std::string file(const std::string& name) const { return dir.file(name); }

  testutil::TempDir dir;
  std::unique_ptr<FAHandle> ref;
  std::unique_ptr<BAMHandle> bam;
  std::unique_ptr<ReadCache> cache;
  Contig interval;
  AlgoContext ctx;
};

}  // namespace metricstest

#endif
