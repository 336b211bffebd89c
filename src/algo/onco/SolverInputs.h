#ifndef DRIVER_ALGO_ONCO_SOLVERINPUTS_H
#define DRIVER_ALGO_ONCO_SOLVERINPUTS_H

// The three files an --sv_solver run of "Ondrisk" reads, checked while the
// run is set up, before anything is written:
//
//   --pre_output          small variants of a job of the caller: the file
//                         --merge joined from a sharded job's outputs, or a
//                         whole run's --pre_output (not the final output,
//                         which holds structural variants already);
//   --sv_data_tmp_output  SV data evidence of the same job (--merge_sv_data);
//   --sv_mate_tmp_output  SV mate evidence of the same job (--merge_sv_mate).
//
// Each is refused unless it is of its kind, written by the caller in a run of
// the same job as the others (the same command line but for the shards, the
// run's own outputs and the thread count, as a merge sees it, MergeParts.h),
// a job of this run's own command line (the same inputs, samples and options
// in any order, but for the files either run writes and the options of the
// structural-variant stage that the solver runs itself; values as the
// options read them, a default given as if not given; the inputs the job
// recorded, MergeParts.h, by their identity wherever they lie, others by
// their paths from the folder the job ran in) and, where it
// records shards, holds all the job's shards: one part, or a merge of some
// parts only, holds a share of the variants and would give a final output
// without the rest. The evidence lines are checked as a merge checks its
// parts (EvidenceParts.h), and counted where the merge counted them.
// The small variants are checked as they are read (SvMerge.h).
//
// Refusals are std::runtime_error naming the option and the file:
//   "Error: Ondrisk: Invalid --sv_data_tmp_output file m.vcf.gz: it is an SV
//    mate file, not an SV data file"

#include <string>
#include <utility>
#include <vector>

class OptionTable;

// name: the caller's name, which wrote the files; options: its option rows;
// commandLine: this run's, quoted as quotedCommandLine gives it.
void checkSolverInputs(const std::string& name, const OptionTable& options, const std::string& commandLine,
                       const std::string& pre, const std::string& data, const std::string& mate);

// The header lines (key and value) that record where a run of the job of
// commandLine runs and the inputs it reads (MergeParts.h), for the files it
// writes for a solver run: the inputs the solver compares, not those of the
// stage it runs itself.
std::vector<std::pair<std::string, std::string>> solverJobRecord(const std::string& name, const OptionTable& options,
                                                                 const std::string& commandLine);

#endif  // DRIVER_ALGO_ONCO_SOLVERINPUTS_H
