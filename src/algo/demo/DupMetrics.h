#ifndef DRIVER_ALGO_DEMO_DUPMETRICS_H
#define DRIVER_ALGO_DEMO_DUPMETRICS_H

// The duplicate metrics file of Dedup and its partial form.
//
// Table (traversal and merge runs), one row per library:
//   #KelmaronCommandLine: <command line>
//   LIBRARY UNPAIRED_READS_EXAMINED READ_PAIRS_EXAMINED ... ESTIMATED_LIBRARY_SIZE   (tab-separated)
//   <library> <unpaired> <paired/2> <secondary_supplementary> <unmapped> <duped_unpaired>
//             <duped_paired/2> <optical_dup> <duped/(paired+unpaired)> <estimate>
// and, for a single library with an estimate above 0, a blank line,
// "#HISTOGRAM", "BIN\tVALUE" and 100 lines: the expected unique pairs at i
// times the sequencing done, relative to the unique pairs found now.
//
// Partial file (a --shard run): "#KelmaronPartShards: " and the run's
// shards (partShardsText, MergeParts.h), the command-line line,
// "#LIBRARY <name>" per library in index order, "<index> <counter>
// <count>" per counter, and last the record of the run that wrote it,
// "#KelmaronPartRun: " and its text (partRunText), with the digest of every
// byte before it. Files of the build before begin with the command-line
// line and hold the record, counting their lines, as their second line;
// files written before that hold it as their last line, without a count,
// or none. A merge run adds the counters of several partial files up by
// index, the reads of an input over a stretch once, each job whole.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/demo/LocusStat.h"

struct PartRun;

// Unique molecules of a library from P pairs examined, U unique pairs and N
// pairs that are not optical duplicates (bisection on the Lander-Waterman
// relation U/N = L/N (1 - exp(-N/L))). 0 when there is nothing to estimate
// (U <= 0 or U >= N); -1, with a message on standard error, when the
// bracket holds no root.
int64_t estimateLibrarySize(int64_t pairs, int64_t unique, int64_t nonOptical);

// The metrics text of libraries (names indexed like counters) for run mode
// 1 (partial, with the record run, counting its lines, where one is given)
// or any other (table).
std::string formatDedupMetrics(const std::vector<NamedCounters>& counters, const std::vector<std::string>& names,
                               int runMode, const std::string& commandLine, const PartRun* run = nullptr);

// Reads partial metrics files into counters (adding by library index) and
// names (taken from the first file; later files must name the same
// libraries), each shard of a job once and each job whole (ShardsTaken: a
// copy of a part, its shard run again, a part of other options over the
// same reads, or a job short of a shard is refused; parts of other inputs
// over one shard are added). std::invalid_argument "Dedup: cannot open file
// PATH, REASON", InputError "Error: Dedup: Invalid partial file PATH: WHY"
// on any fault (a damaged line, a file cut short, changed since its run
// wrote it or that lost or gained lines since its run counted them, a part
// of an older build, a metrics table), naming the run that writes it
// again; nothing is changed then.
void loadPartialMetrics(const std::vector<std::string>& paths, std::vector<NamedCounters>* counters,
                        std::vector<std::string>* names);

#endif
