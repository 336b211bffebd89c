#ifndef DRIVER_ALGO_SV_SVMAPPER_H
#define DRIVER_ALGO_SV_SVMAPPER_H

// The external read mapper of the structural-variant detector, started as a
// program with an argument vector, never through a shell:
//
//   sv_map_cmd "bwa mem -t 2"  +  reference /data/my ref.fa
//     argv = {"bwa", "mem", "-t", "2", "/data/my ref.fa"}
//     stdin  <- BASE.fq   stdout -> BASE.sam   stderr -> BASE.err
//
// The command text is split once into words: blanks (space, tab, newline)
// separate them, single quotes group literally, double quotes group with
// backslash escaping only '"' and '\'; nothing is expanded. A user who needs
// a pipe names a script or writes sh -c '...'.

#include <string>
#include <vector>

namespace sv {

// The words of the sv_map_cmd text. Throws std::invalid_argument, its text
// starting with `component` and naming sv_map_cmd, for a command without
// words or with an unclosed quote.
std::vector<std::string> SplitCommandWords(const std::string& command, const std::string& component);

// How one mapper run ended.
struct MapperRun {
  bool ok = false;
  // When not ok: the command, how it ended ("exit status 1", "killed by
  // signal 9", "cannot start: ...", "wrote no output") and the last lines of
  // its standard error, on one line.
  std::string error;
};

struct MapperFiles {
  std::string input;   // FASTQ, its standard input
  std::string output;  // SAM, created or truncated; its standard output
  std::string errors;  // its standard error; empty: the caller's own
};

// Runs words + {reference} and waits for it. A run that exits 0 but writes
// nothing while its input is not empty is a failure too: a mapper always
// writes at least a header. Throws FileRefused where the system's limits on
// files refuse one of files (FileRefusal.h).
MapperRun RunMapper(const std::vector<std::string>& words, const std::string& reference, const MapperFiles& files);

}  // namespace sv

#endif
