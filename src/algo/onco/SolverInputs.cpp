#include "algo/onco/SolverInputs.h"

#include <tuple>
#include <vector>

#include "algo/MergeParts.h"
#include "algo/sv/EvidenceParts.h"

namespace {

struct Input {
  const char* option;  // the option that gives the file
  const char* merge;   // the merge that joins a job's parts of its kind
  PartHeader part;
  PartJob job;
};

bool hasLine(const PartHeader& part, const std::string& prefix) {
  for (const std::string& line : part.lines)
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// Small variants, as the caller's small-variant component writes them.
void checkSmallVariantKind(const std::string& name, const PartHeader& part) {
  const std::string evidence = std::string("##") + kEvidenceKindKey + "=";
  for (const std::string& line : part.lines)
    if (line.compare(0, evidence.size(), evidence) == 0)
      invalidPart(name, part, "it is an SV " + line.substr(evidence.size()) +
                                  " evidence file, not small variants (give the file --merge joined from the "
                                  "sharded runs' outputs)");
  // Only the final output defines the structural variants' INFO keys.
  if (hasLine(part, "##INFO=<ID=SVTYPE,"))
    invalidPart(name, part, "it holds structural variants: it is a final output of " + name +
                                ", not small variants (give the file --merge joined from the sharded runs' outputs)");
}

}  // namespace

void checkSolverInputs(const std::string& name, const OptionTable& options, const std::string& pre,
                       const std::string& data, const std::string& mate) {
  std::vector<Input> inputs;
  for (auto [option, merge, path] : {std::make_tuple("--pre_output", "--merge", &pre),
                                     std::make_tuple("--sv_data_tmp_output", "--merge_sv_data", &data),
                                     std::make_tuple("--sv_mate_tmp_output", "--merge_sv_mate", &mate)})
    inputs.push_back({option, merge, readPartHeader(name, *path, std::string(option) + " file"), PartJob()});

  // What each file is, then whose, then how much of the job it holds.
  checkSmallVariantKind(name, inputs[0].part);
  checkEvidenceKind(name, EvidenceKind::kData, inputs[1].part);
  checkEvidenceKind(name, EvidenceKind::kMate, inputs[2].part);
  for (Input& in : inputs) in.job = readPartJob(name, options, in.part, name);
  const Input& first = inputs[0];
  for (size_t i = 1; i < inputs.size(); ++i) {
    const std::string differs = jobDifference(inputs[i].job, first.job, first.part.path);
    if (!differs.empty())
      invalidPart(name, inputs[i].part, std::string("it is not of the job of the ") + first.option + " file " +
                                            first.part.path + ": " + differs);
  }
  for (const Input& in : inputs) {
    if (in.job.shards.empty()) continue;  // a whole run's
    const std::string missing = firstMissingRegion(name, {in.part}, {in.job});
    if (missing.empty()) continue;
    std::string shards;
    for (const std::string& s : in.job.shards) shards += (shards.empty() ? "" : " ") + s;
    invalidPart(name, in.part, "its header records only a share of its sharded job (" + shards + "), without " +
                                   missing + " (give the file " + in.merge + " joined from all the job's parts)");
  }
  checkEvidenceLines(name, EvidenceKind::kData, inputs[1].part);
  checkEvidenceLines(name, EvidenceKind::kMate, inputs[2].part);
}
