#ifndef DRIVER_ALGO_SV_EVIDENCEPARTS_H
#define DRIVER_ALGO_SV_EVIDENCEPARTS_H

// The structural-variant evidence files of sharded runs, as a merge takes
// them (the caller's --merge_sv_data and --merge_sv_mate): each one
//   - a file of the kind asked for, as its header line
//     "##KelmaronSVEvidence=data" (or "=mate") says;
//   - a part of one sharded job of the collector that wrote it, all of them
//     there, each once (checkMergeParts, by the writer's command line);
//   - made of lines of its kind, each in the format the collector writes
//     (TNsv.h): the columns, the INFO keys in their order, their numbers;
//   - sorted: by the order of its header's contigs, then by position;
//   - no line given twice (RepeatedRecordCheck);
//   - as many lines as its header counts, when its shard run counted them
//     (kPartRecordsKey, VCFWriter.h).
// Refusals are std::runtime_error naming the merging algorithm and the file:
// "NAME: Invalid partial file PATH: WHY".

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class OptionTable;
struct PartHeader;

enum class EvidenceKind { kData, kMate };

// The header key and its values.
constexpr char kEvidenceKindKey[] = "KelmaronSVEvidence";
const char* evidenceKindName(EvidenceKind kind);

// Null when line (without its line feed) is a well-formed line of the kind,
// else what is wrong with it.
const char* checkEvidenceLine(EvidenceKind kind, const std::string& line);

// The collectors that may have written the parts, by name, each with its
// option rows.
using EvidenceWriters = std::vector<std::pair<std::string, const OptionTable*>>;

// Checks the parts of a merge by the algorithm name (see above). Returns the
// value of the joined shards line of the merge's output (MergeParts.h); sets
// *lines to the number of evidence lines the parts hold together.
std::string checkEvidenceParts(const std::string& name, EvidenceKind kind, const EvidenceWriters& writers,
                               const std::vector<std::string>& paths, int64_t* lines);

// The checks of one file, read by the algorithm name, that a merge makes of
// every part: refuse a file that is no evidence file of the kind, and one
// whose lines are not all of the kind's format, sorted. checkEvidenceLines
// returns how many lines there are.
void checkEvidenceKind(const std::string& name, EvidenceKind kind, const PartHeader& part);
int64_t checkEvidenceLines(const std::string& name, EvidenceKind kind, const PartHeader& part);

#endif  // DRIVER_ALGO_SV_EVIDENCEPARTS_H
