#include "algo/onco/SolverInputs.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "algo/jobparts/MergeParts.h"
#include "algo/sv/EvidenceParts.h"
#include "base/ErrorFormat.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"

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

// Whether the solver compares a setting of its own command line with the
// job's: not the files either run writes (the job's outputs are what the
// solver reads), nor its own mode and the options of the stage it runs
// itself, which a run of the job uses only at its end: the detection of
// structural variants and the final output.
bool comparedSetting(const JobSetting& s) {
  static const char* const kSolverStage[] = {"--sv_solver",       "--sv_map_cmd", "--sv_mask_ext",
                                             "--output_sv_pileup", "--sv_debug",   "--keep_tmp_output"};
  if (s.output) return false;
  if (s.driver) return true;
  return std::none_of(std::begin(kSolverStage), std::end(kSolverStage),
                      [&](const char* o) { return s.option == o; });
}

// The row of a setting of the segment; null for the driver's.
const OptionDef* rowOf(const JobSetting& s, const OptionTable& options) {
  return s.driver || s.option.size() < 3 ? nullptr : options.find(s.option.substr(2));
}

// Whether the last value of the row's option replaces the earlier ones: all
// but the options that add to a list or act on each occurrence.
bool lastValueCounts(const OptionDef* row) {
  return row && row->kind != OptionKind::kAppend && row->kind != OptionKind::kCustom;
}

// Two values of an option that names no input the job recorded are one
// when they are read alike (numbers as numbers), or name one file: the
// job's relative paths are those of the folder it ran in ("ref.fa" there
// and "../ref.fa" in a folder below it).
bool sameValue(const JobSetting& a, const JobSetting& b, const PartJob& job, const OptionTable& options) {
  if (a.value == b.value) return true;
  const OptionDef* row = rowOf(a, options);
  if (row && !row->touchesFiles) return options.sameValue(*row, a.value.c_str(), b.value.c_str());
  const bool relative = !job.folder.empty() && !a.value.empty() && a.value[0] != '/';
  return OutputFiles::sameFile(relative ? job.folder + "/" + a.value : a.value, b.value);
}

std::string settingText(const JobSetting& s) {
  return "'" + s.option + (s.option.empty() || s.value.empty() ? "" : " ") + printableText(s.value) + "'";
}

// The first difference between the settings of job, the job of a file, and
// those of own, the solver's own command line, or empty. The driver's
// options are compared in their order (an option may apply to the input
// after it); the segment's whatever their order, a repeated option's values
// in their order, or its last value where that replaces the others. An
// option given its default is as if not given; an input the job recorded is
// the file of the same identity wherever it lies.
std::string ownJobDifference(const PartJob& job, const PartJob& own, const OptionTable& options) {
  auto compared = [&](const PartJob& j) {
    std::vector<const JobSetting*> list;
    for (auto s = j.settings.begin(); s != j.settings.end(); ++s) {
      if (!comparedSetting(*s)) continue;
      const OptionDef* row = rowOf(*s, options);
      if (row && row->kind == OptionKind::kIgnored) continue;  // without effect
      if (lastValueCounts(row) && std::any_of(s + 1, j.settings.end(), [&](const JobSetting& later) {
            return !later.driver && later.option == s->option;
          }))
        continue;
      list.push_back(&*s);
    }
    std::stable_sort(list.begin(), list.end(), [](const JobSetting* x, const JobSetting* y) {
      return !x->driver && !y->driver ? x->option < y->option : x->driver && !y->driver;
    });
    return list;
  };
  const std::vector<const JobSetting*> a = compared(job), b = compared(own);
  auto differ = [&](size_t i, size_t j) {
    return "its job ran with " + settingText(*a[i]) + " where this run has " + settingText(*b[j]);
  };
  auto lacks = [&](size_t i) { return "its job ran with " + settingText(*a[i]) + ", which this run's command line lacks"; };
  auto extra = [&](size_t j) { return "this run has " + settingText(*b[j]) + ", which its job's command line lacks"; };
  auto byDefault = [&](const JobSetting* s) {
    const OptionDef* row = rowOf(*s, options);
    return row && row->defaultText && lastValueCounts(row) &&
           options.sameValue(*row, s->value.c_str(), row->defaultText);
  };
  // Where a[i] and b[j], of one option, differ.
  auto valueDifference = [&](size_t i, size_t j) {
    const JobInput* in = findJobInput(job, a[i]->option, a[i]->value);
    if (!in) return sameValue(*a[i], *b[j], job, options) ? std::string() : differ(i, j);
    const FileIdentity now = fileIdentity(b[j]->value);
    const std::string differs = identityDifference(in->file, now, "when the job ran", "now");
    if (differs.empty()) return differs;
    return "its input " + settingText(*b[j]) + " (" + printableText(now.path) + ") is not the file its job read" +
           (now.path == in->file.path ? "" : " (" + printableText(in->file.path) + ")") + ": " + differs;
  };
  // How often list gives option to the driver.
  auto driverCount = [](const std::vector<const JobSetting*>& list, const std::string& option) {
    return std::count_if(list.begin(), list.end(), [&](const JobSetting* s) { return s->driver && s->option == option; });
  };
  size_t i = 0, j = 0;
  for (; i < a.size() && a[i]->driver && j < b.size() && b[j]->driver; ++i, ++j) {
    if (a[i]->option == b[j]->option) {
      const std::string differs = valueDifference(i, j);
      if (!differs.empty()) return differs;
      continue;
    }
    if (driverCount(b, a[i]->option) < driverCount(a, a[i]->option)) return lacks(i);
    if (driverCount(a, b[j]->option) < driverCount(b, b[j]->option)) return extra(j);
    return differ(i, j) + " (the driver's options come in another order)";
  }
  if (i < a.size() && a[i]->driver) return lacks(i);
  if (j < b.size() && b[j]->driver) return extra(j);
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i]->option == b[j]->option) {
      const std::string differs = valueDifference(i, j);
      if (!differs.empty()) return differs;
      ++i;
      ++j;
    } else if (j == b.size() || (i < a.size() && a[i]->option < b[j]->option)) {
      if (!byDefault(a[i])) return lacks(i);
      ++i;
    } else {
      if (!byDefault(b[j])) return extra(j);
      ++j;
    }
  }
  return std::string();
}

// This run's own job: its command line as a file's header records one.
PartJob ownJob(const std::string& name, const OptionTable& options, const std::string& commandLine) {
  PartHeader own;
  own.path = "this run";
  own.lines.push_back("##KelmaronCommandLine." + name + "=" + commandLineHeaderValue(name, commandLine));
  return readPartJob(name, options, own, name);
}

}  // namespace

void checkSolverInputs(const std::string& name, const OptionTable& options, const std::string& commandLine,
                       const std::string& pre, const std::string& data, const std::string& mate) {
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
  // The job is this run's: the files of another one (other reads, other
  // thresholds) would be solved against this run's reads.
  const PartJob own = ownJob(name, options, commandLine);
  const std::string differs = ownJobDifference(first.job, own, options);
  if (!differs.empty())
    invalidPart(name, first.part, "it is the output of another job than this run's: " + differs +
                                      " (give this run the inputs and options of the job, or the files of its own "
                                      "job)");
  for (Input& in : inputs) {
    if (in.job.shards.empty()) continue;  // a whole run's
    // The job's interval files are this run's, where this run names them.
    in.job.intervals = own.intervals;
    const std::vector<std::string> gaps = missingShards(name, {in.part}, {in.job});
    if (gaps.empty()) continue;
    std::string missing;
    for (const std::string& gap : gaps) missing += (missing.empty() ? "" : ",") + gap;
    std::string shards;
    for (const std::string& s : in.job.shards) shards += (shards.empty() ? "" : " ") + s;
    if (!in.job.joined)
      invalidPart(name, in.part, "its header holds no record of its shards, only its run's --shard " + shards +
                                     " (without " + missing + "): it is a part of its sharded job, or a merge " +
                                     "written before merges recorded the shards they join (merge the job's parts " +
                                     "again with " + in.merge + " and give that file)");
    invalidPart(name, in.part, "its header records only a share of its sharded job (" + shards + "), without " +
                                   missing + " (give the file " + in.merge + " joined from all the job's parts)");
  }
  for (size_t i = 1; i < inputs.size(); ++i) {
    const Input& in = inputs[i];
    const int64_t lines = checkEvidenceLines(name, i == 1 ? EvidenceKind::kData : EvidenceKind::kMate, in.part);
    if (in.job.records >= 0 && lines != in.job.records)
      invalidPart(name, in.part, "it holds " + std::to_string(lines) + " lines where its header counts " +
                                     std::to_string(in.job.records) + " (its line ##" + kJoinedRecordsKey +
                                     "): lines were lost or added since the merge wrote it (give the file " +
                                     in.merge + " joins from all the job's parts)");
  }
}

std::vector<std::pair<std::string, std::string>> solverJobRecord(const std::string& name, const OptionTable& options,
                                                                 const std::string& commandLine) {
  return jobRecordLines(jobInputsNow(ownJob(name, options, commandLine), options, comparedSetting));
}
