#ifndef DRIVER_ALGO_MERGEPARTS_H
#define DRIVER_ALGO_MERGEPARTS_H

// MergeParts: whether the partial files given to a merge are the parts of
// one sharded job, all of them, each once.
//
// A run over some shards (driver option --shard) writes a part whose header
// records the run's command line in its writer's line
//
//   ##KelmaronCommandLine.NAME=<ID=NAME,...,CommandLine="driver -r ref.fa
//     -i in.bam --shard chr1:1-1000000 --algo NAME ... part1.vcf.gz">
//
// A merge by algorithm NAME takes parts that
//   - were written by NAME in a sharded run (a part of another algorithm has
//     no such line; a whole run's output has no --shard);
//   - come from one job: the same command line but for the --shard list, the
//     part's own outputs (the positional output and the values of options
//     that name files the run writes) and the thread count, temporary
//     directory and progress level, which change nothing written; and
//     otherwise the same header (definitions, contigs, samples);
//   - hold each shard of the job once: no two parts' --shard ranges overlap,
//     and together they cover every contig of the header, or the job's
//     --interval regions when it gave some.
//
//   std::vector<PartHeader> parts;
//   for (const std::string& p : paths) parts.push_back(readPartHeader(name, p));
//   checkMergeParts(name, options, parts);
//
// Refusals are std::runtime_error naming the algorithm and the part(s), and
// saying what is wrong: "NAME: Invalid partial file PATH: WHY".

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class OptionTable;
struct AlgoContext;

// A part's header lines, without their line feeds: every line from the
// start of the file up to its "#CHROM" line.
struct PartHeader {
  std::string path;
  std::vector<std::string> lines;
};

// Reads the header of the partial file path (BGZF when its name ends in
// ".gz"). Refuses a file that cannot be read, an empty one and one without a
// VCF header.
PartHeader readPartHeader(const std::string& name, const std::string& path);

// Whether a part's header records a run of the algorithm writer (its
// "##KelmaronCommandLine.WRITER" line).
bool recordsCommandLineOf(const PartHeader& part, const std::string& writer);

// The contigs of a part's "##contig" lines, in order, with their lengths (0
// when a line gives none).
std::vector<std::pair<std::string, uint32_t>> partContigs(const PartHeader& part);

// Refuses the partial file path of a merge by the algorithm name:
// std::runtime_error "Error: NAME: Invalid partial file PATH: WHY".
[[noreturn]] void invalidPartialFile(const std::string& name, const std::string& path, const std::string& why);

// Whether a merge takes its parts in any order (it sorts what they hold) or
// joins them one after the other, so that they must come in genome order.
enum class PartOrder { kAny, kGenome };

// The checks above, for the parts of a merge by the algorithm name, written
// by the algorithm writer (name when empty), whose option rows are options
// (to tell its segment's option values from its positional output); with
// PartOrder::kGenome also that no part's shards all lie before those of a
// part given before it ("parts must be given in genome order: X before Y").
// Prints a warning and leaves out the check of completeness when the job's
// --interval file cannot be read any more.
void checkMergeParts(const std::string& name, const OptionTable& options, const std::vector<PartHeader>& parts,
                     const std::string& writer = std::string(), PartOrder order = PartOrder::kAny);

// The segment of an algorithm as its outputs record it: the driver's
// command line, " --algo" and every argument of the segment (argv[0] the
// algorithm's name), in double quotes.
std::string quotedCommandLine(const AlgoContext* ctx, int argc, char** argv);

// The program's version as header lines give it, with its double quotes.
extern const char kHeaderVersion[];

// The time now as a header line's Date value: "YYYY-MM-DDTHH:MM:SSZ" (UTC),
// with its double quotes.
std::string headerDate();

// The value of the line "##KelmaronCommandLine.NAME=" for files written
// without a VCFHeader of their own: "<ID=NAME,Version=...,Date=...,
// CommandLine=...>", quoted as quotedCommandLine gives it.
std::string commandLineHeaderValue(const std::string& name, const std::string& quoted);

#endif  // DRIVER_ALGO_MERGEPARTS_H
