#include "algo/jobparts/MergeParts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>

#include "algo/jobparts/ByteDigest.h"
#include "base/ErrorFormat.h"
#include "base/InputError.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/ResourceFailure.h"
#include "base/http/AWSAuth.h"
#include "base/http/TextHelpers.h"
#include "base/SameFiles.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/io/Crc32.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reference/Interval.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/reference/IntervalList.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfFixCommands.h"

namespace {

// Longest header line read from a part: a damaged file may hold no line end.
constexpr size_t kLongestHeaderLine = size_t(1) << 24;

bool startsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  for (size_t at = 0; at < text.size();) {
    const size_t blank = text.find(' ', at);
    const size_t end = blank == std::string::npos ? text.size() : blank;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// The driver options whose values name files a run reads.
bool readsDriverFile(const std::string& option) {
  static const char* const kReadFiles[] = {"-r", "--reference", "-i", "--input", "-q", "--qual_cal", "--interval"};
  return std::any_of(std::begin(kReadFiles), std::end(kReadFiles), [&](const char* o) { return option == o; });
}

// Whether a row of a segment's options names a file its run reads.
bool readsFileRow(const OptionDef& row) {
  return row.touchesFiles && !row.writesFile && row.argument == 1 && row.kind != OptionKind::kIgnored;
}

// The driver options whose values may differ from part to part: the shard
// list, and settings that change nothing written.
bool freeDriverOption(const std::string& option) {
  return option == "--shard" || option == "-t" || option == "--thread_count" || option == "--temp_dir" ||
         option == "--progress";
}

// The row of a long option as getopt takes it: its whole name, or a prefix
// of exactly one row's name (unless the table wants whole names).
const OptionDef* findLong(const OptionTable& options, const std::string& name) {
  if (const OptionDef* row = options.find(name)) return row;
  if (options.flags() & kOptionFullNames) return nullptr;
  const OptionDef* found = nullptr;
  for (size_t i = 0; i < options.size(); ++i) {
    const OptionDef& row = options.row(i);
    if (!row.name || strncmp(row.name, name.c_str(), name.size()) != 0) continue;
    if (found) return nullptr;
    found = &row;
  }
  return found;
}

// The start of the header line that records a run of the algorithm writer.
constexpr char kCommandLineKey[] = "##KelmaronCommandLine.";
std::string commandLinePrefix(const std::string& writer) { return kCommandLineKey + writer + "="; }

// The CommandLine value of the part's "##KelmaronCommandLine.WRITER" line,
// as algoCommandLine made it.
std::string commandLineOf(const std::string& name, const std::string& writer, const PartHeader& part) {
  const std::string prefix = commandLinePrefix(writer);
  constexpr size_t kKeyLength = sizeof kCommandLineKey - 1;
  std::vector<std::string> others;
  for (const std::string& line : part.lines) {
    if (startsWith(line, kCommandLineKey)) {
      if (!startsWith(line, prefix.c_str())) {
        const size_t eq = line.find('=');
        others.push_back(line.substr(kKeyLength, eq == std::string::npos ? std::string::npos : eq - kKeyLength));
        continue;
      }
      const size_t at = line.find("CommandLine=\"", prefix.size());
      const size_t end = line.rfind('"');
      if (at == std::string::npos || end < at + 13) invalidPart(name, part, "its command-line line is damaged");
      // The value's escapes (quotedCommandLine) undone.
      std::string value;
      for (size_t i = at + 13; i < end; ++i) {
        if (line[i] == '\\' && i + 1 < end && (line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
        value += line[i];
      }
      return value;
    }
  }
  std::string why = "it was not written by " + writer;
  if (others.empty()) {
    why += " (its header holds no command line of this program)";
  } else {
    why += " (its header holds the command line of ";
    for (size_t i = 0; i < others.size(); ++i) why += (i ? ", " : "") + others[i];
    why += ")";
  }
  invalidPart(name, part, why);
}

// The settings of a command line's words: the driver's (words[1] up to
// segment, the free ones left out) and those of the segment at words[at]
// ("--algo WRITER ..."), whose options are the rows of options.
std::vector<JobSetting> jobSettings(const std::vector<std::string>& words, size_t segment, size_t at,
                                    const OptionTable& options, bool wordsAsValue = true) {
  std::vector<JobSetting> settings;
  // The driver's options are not in this table: a value is the rest of the
  // word ("--x=v", "-t4") or the next word unless that is an option.
  for (size_t i = 1; i < segment; ++i) {
    const std::string& w = words[i];
    JobSetting s;
    s.driver = true;
    const size_t eq = w.find('=');
    const bool given = (startsWith(w, "--") && eq != std::string::npos) || (!startsWith(w, "--") && w.size() > 2);
    if (w.size() < 2 || w[0] != '-') {
      s.value = w;
    } else if (startsWith(w, "--")) {
      s.option = w.substr(0, eq);
      if (given) s.value = w.substr(eq + 1);
    } else {
      s.option = w.substr(0, 2);
      if (given) s.value = w.substr(2);
    }
    const auto isValue = [](const std::string& next) { return next.size() < 2 || next[0] != '-'; };
    if (!s.option.empty() && !given && i + 1 < segment && isValue(words[i + 1])) s.value = words[++i];
    if (!freeDriverOption(s.option)) settings.push_back(std::move(s));
  }
  size_t end = at + 2;
  while (end < words.size() && words[end] != "--algo") ++end;
  auto isOption = [&](const std::string& w) {
    if (startsWith(w, "--") && w.size() > 2) return findLong(options, w.substr(2, w.find('=') - 2)) != nullptr;
    return w.size() > 1 && w[0] == '-' && options.find(static_cast<unsigned char>(w[1])) != nullptr;
  };
  // A segment whose table lists inputs takes them as the words after its
  // output too: no value runs on into those.
  bool inputsAfterOutput = false;
  for (size_t r = 0; r < options.size(); ++r) inputsAfterOutput = inputsAfterOutput || options.row(r).listsInputs;
  bool positional = false, output = false;
  for (size_t i = at + 2; i < end; ++i) {
    const std::string& w = words[i];
    JobSetting s;
    const OptionDef* row = nullptr;
    if (!positional && w == "--") {
      positional = true;
      continue;
    }
    if (!positional && startsWith(w, "--") && w.size() > 2) {
      const size_t eq = w.find('=');
      row = findLong(options, w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
      s.option = row ? "--" + std::string(row->name) : w.substr(0, eq);
      if (eq != std::string::npos) {
        s.value = w.substr(eq + 1);
        row = nullptr;  // the value is given
      }
    } else if (!positional && w.size() > 1 && w[0] == '-') {
      row = options.find(static_cast<unsigned char>(w[1]));
      s.option = row && row->name ? "--" + std::string(row->name) : w.substr(0, 2);
      if (w.size() > 2) {
        s.value = w.substr(2);
        row = nullptr;
      }
    } else {
      // The first positional word is the run's output.
      s.value = w;
      s.output = !output;
      output = true;
      settings.push_back(std::move(s));
      continue;
    }
    if (row && row->argument == 1 && i + 1 < end) {
      s.value = words[++i];
      while (wordsAsValue && !inputsAfterOutput && i + 2 < end && !isOption(words[i + 1]))
        s.value += " " + words[++i];
    }
    s.output = row && row->writesFile;
    if (startsWith(s.option, "--") && s.option.size() > 2) {
      const OptionDef* named = findLong(options, s.option.substr(2));
      s.output = s.output || (named && named->writesFile);
      s.listed = named && named->listsInputs;
    }
    settings.push_back(std::move(s));
  }
  return settings;
}

// A contig line without its assembly attribute, which a writer guesses
// from the reference's path.
std::string withoutAssembly(const std::string& line) {
  const size_t at = line.find(",assembly=");
  if (at == std::string::npos) return line;
  const size_t end = line.find_first_of(",>", at + 1);
  return line.substr(0, at) + (end == std::string::npos ? std::string() : line.substr(end));
}

// The longest argument a command may be given (Linux's MAX_ARG_STRLEN, its
// ending zero byte aside).
constexpr size_t kLongestArgument = 128 * 1024 - 1;

// A --shard value of regions joined by ',' as the values of runs that
// together hold them, in order, each short enough to be one argument of a
// command: a way on that names thousands of contigs still runs as printed.
std::vector<std::string> runnableShards(const std::string& value) {
  std::vector<std::string> runs;
  size_t at = 0;
  while (value.size() - at > kLongestArgument) {
    size_t cut = value.rfind(',', at + kLongestArgument);
    if (cut == std::string::npos || cut <= at) cut = value.find(',', at);  // one region longer than that
    if (cut == std::string::npos) break;
    runs.push_back(value.substr(at, cut - at));
    at = cut + 1;
  }
  runs.push_back(value.substr(at));
  return runs;
}

// The runs of the job's writer that write the parts of shards (--shard
// values): "run the job's WRITER run with --shard S1, one with --shard S2
// and one with --shard S3".
std::string shardRunsText(const std::string& writer, const std::vector<std::string>& shards) {
  std::string text;
  for (size_t i = 0; i < shards.size(); ++i) {
    text += i == 0 ? "run the job's " + writer + " run" : i + 1 == shards.size() ? " and one" : ", one";
    text += " with --shard " + shellWord(shards[i]);
  }
  return text;
}

// The runs that write a stretch of a job that the parts of a merge leave
// out (its --shard values, runnableShards), and the parts given beside it
// in genome order (empty where none).
struct MissingRuns {
  std::vector<std::string> shards;
  std::string before, after;
};

// The way on of a merge whose parts leave out stretches of their job: "run
// the job's WRITER run with --shard S1 and one with --shard S2 [in place of
// P and Q] and merge their parts [with these]", others where parts given
// stay beside them. A merge that joins its parts in genome order (placed)
// says where each goes among those: ": the part of --shard S1 before A,
// the parts of --shard S2 and --shard S3, in that order, between A and B"
// ("in the order printed" where no part is given beside them).
std::string missingRunsText(const std::string& writer, const std::vector<MissingRuns>& stretches,
                            const std::vector<std::string>& replaced, bool others, bool placed) {
  std::vector<std::string> shards;
  std::string where;
  for (const MissingRuns& runs : stretches) {
    shards.insert(shards.end(), runs.shards.begin(), runs.shards.end());
    if (!placed || (runs.before.empty() && runs.after.empty())) continue;
    std::string which = (runs.shards.size() == 1 ? "the part of --shard " : "the parts of --shard ") +
                        shellWord(runs.shards[0]);
    for (size_t i = 1; i < runs.shards.size(); ++i)
      which += (i + 1 == runs.shards.size() ? " and --shard " : ", --shard ") + shellWord(runs.shards[i]);
    if (runs.shards.size() > 1) which += ", in that order,";
    if (!runs.before.empty() && !runs.after.empty())
      which += " between " + runs.before + " and " + runs.after;
    else
      which += runs.before.empty() ? " before " + runs.after : " after " + runs.before;
    where += (where.empty() ? ": " : ", ") + which;
  }
  if (placed && where.empty() && shards.size() > 1) where = " in the order printed";
  std::string text = shardRunsText(writer, shards);
  if (!replaced.empty()) text += " in place of " + listedText(replaced, replaced.size());
  return text + " and merge " + (shards.size() == 1 ? "its part" : "their parts") + (others ? " with these" : "") +
         where;
}

// A text of a job's record: '%', ';' and bytes other than printable ASCII
// as %XX.
std::string recordText(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7f && c != '%' && c != ';') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// The text a record's text stands for; false when a '%' is not followed by
// two hexadecimal digits.
bool fromRecordText(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(text[i + 2])))
      return false;
    *out += char(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
    i += 2;
  }
  return true;
}

// A job's input from the value of its record line; false when the line
// lacks a field or one does not parse.
bool parseJobInput(const std::string& value, JobInput* in) {
  std::map<std::string, std::string> fields;
  for (size_t at = 0; at <= value.size();) {
    size_t end = value.find(';', at);
    if (end == std::string::npos) end = value.size();
    const std::string field = value.substr(at, end - at);
    const size_t eq = field.find('=');
    if (eq == std::string::npos || !fromRecordText(field.substr(eq + 1), &fields[field.substr(0, eq)])) return false;
    at = end + 1;
  }
  for (const char* key : {"option", "value", "size", "crc32", "path"})
    if (!fields.count(key)) return false;
  // What the file holds: records of older builds lack it.
  const auto content = fields.find("content");
  if (content != fields.end() && !isContentText(content->second)) return false;
  const std::string& size = fields["size"];
  const std::string& crc = fields["crc32"];
  if (size.empty() || size.size() > 18 || size.find_first_not_of("0123456789") != std::string::npos ||
      crc.size() != 8 || crc.find_first_not_of("0123456789abcdef") != std::string::npos)
    return false;
  in->option = fields["option"];
  in->value = fields["value"];
  in->file.path = fields["path"];
  in->file.size = std::strtoll(size.c_str(), nullptr, 10);
  in->file.crc = uint32_t(std::strtoul(crc.c_str(), nullptr, 16));
  if (content != fields.end()) in->file.content = content->second;
  return true;
}

}  // namespace

bool readsFile(const JobSetting& setting, const OptionTable& options) {
  if (setting.output) return false;
  if (setting.option.empty()) return !setting.driver;
  if (setting.driver) return readsDriverFile(setting.option);
  const OptionDef* row = setting.option.size() > 2 ? options.find(setting.option.substr(2)) : nullptr;
  return row && readsFileRow(*row);
}

std::vector<std::pair<std::string, std::string>> jobRecordLines(const std::vector<JobInput>& inputs) {
  std::vector<std::pair<std::string, std::string>> lines = {{kJobFolderKey, recordText(workingFolder())}};
  for (const JobInput& in : inputs) {
    char numbers[64];
    snprintf(numbers, sizeof numbers, ";size=%lld;crc32=%08x;", static_cast<long long>(in.file.size), in.file.crc);
    std::string numbersAndContent = numbers;
    if (!in.file.content.empty()) numbersAndContent += "content=" + in.file.content + ";";
    lines.emplace_back(kJobInputKey, "option=" + recordText(in.option) + ";value=" + recordText(in.value) +
                                         numbersAndContent + "path=" + recordText(in.file.path));
  }
  return lines;
}

const JobInput* findJobInput(const PartJob& job, const std::string& option, const std::string& value) {
  for (const JobInput& in : job.inputs)
    if (in.option == option && in.value == value) return &in;
  return nullptr;
}

namespace {

// The job of a run of writer by its command line (algoCommandLine), which
// part records: all but what its header lines add.
PartJob jobOfCommandLine(const std::string& name, const OptionTable& options, const std::string& commandLine,
                         const std::string& writer, const PartHeader& part) {
  const std::vector<std::string> words = shellWords(commandLine);
  PartJob job;
  // The driver's words (the program's path aside) up to the first
  // segment; of the segments only the writer's (another one's outputs may
  // differ from part to part).
  const size_t segment = size_t(std::find(words.begin(), words.end(), "--algo") - words.begin());
  // An input's word of key, as the settings name its option and value.
  auto input = [&job](const std::string& option, const std::string& value) {
    job.keyInputs.push_back({job.key.size() - 1, option, value});
  };
  for (size_t i = 1; i < segment; ++i) {
    const std::string& w = words[i];
    const size_t eq = w.find('=');
    const std::string option = startsWith(w, "--") ? w.substr(0, eq) : (startsWith(w, "-t") ? "-t" : w);
    std::string value;
    const bool joined = (startsWith(w, "--") && eq != std::string::npos) || (option == "-t" && w.size() > 2);
    // A file's value is the next word unless that is an option, as the
    // settings read it.
    const bool fileValue = readsDriverFile(option) && i + 1 < segment &&
                           (words[i + 1].size() < 2 || words[i + 1][0] != '-');
    if (joined)
      value = startsWith(w, "--") ? w.substr(eq + 1) : w.substr(2);
    else if (((freeDriverOption(option) || option == "--interval" || option == "--interval_padding") &&
              i + 1 < segment) ||
             fileValue)
      value = words[++i];
    if (option == "--shard") job.shards.push_back(value);
    if (option == "--interval") job.intervals.push_back(value);
    if (option == "--interval_padding") job.padding = int32_t(std::strtol(value.c_str(), nullptr, 10));
    if (freeDriverOption(option)) continue;
    job.key.push_back(w);
    if (joined && readsDriverFile(option)) input(option, value);
    if (!joined && !value.empty()) {
      job.key.push_back(value);
      if (readsDriverFile(option)) input(option, value);
    }
  }
  // The segment of this algorithm: "--algo NAME" and its words.
  size_t at = segment;
  while (at + 1 < words.size() && !(words[at] == "--algo" && words[at + 1] == writer)) ++at;
  if (at + 1 >= words.size()) invalidPart(name, part, "its command line has no segment --algo " + writer);
  bool positional = false, output = false;
  for (size_t i = at; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (i > at + 1 && w == "--algo") break;
    if (i <= at + 1 || positional || w == "-" || w.empty() || w[0] != '-') {
      // The first positional word is the part's output; those after it
      // are inputs.
      if (i > at + 1 && !output) {
        output = true;
        job.key.push_back("<output>");
      } else {
        job.key.push_back(w);
        if (output) input(std::string(), w);
      }
      continue;
    }
    if (w == "--") {
      positional = true;
      job.key.push_back(w);
      continue;
    }
    if (startsWith(w, "--")) {
      const size_t eq = w.find('=');
      const OptionDef* row = findLong(options, w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
      const bool takesValue = row && row->argument == 1 && eq == std::string::npos && i + 1 < words.size();
      if (row && row->writesFile) {
        job.key.push_back("--" + std::string(row->name) + "=<output>");
        if (takesValue) ++i;
        continue;
      }
      job.key.push_back(w);
      const bool reads = row && readsFileRow(*row);
      if (reads && eq != std::string::npos) input("--" + std::string(row->name), w.substr(eq + 1));
      if (takesValue) {
        job.key.push_back(words[++i]);
        if (reads) input("--" + std::string(row->name), words[i]);
      }
      continue;
    }
    // Short options, clustered; one that takes a value takes the rest of
    // the word or the next word.
    job.key.push_back(w);
    for (size_t k = 1; k < w.size(); ++k) {
      const OptionDef* row = options.find(static_cast<unsigned char>(w[k]));
      if (row && row->argument == 1) {
        // The settings know a file by the first letter of a word only.
        const bool reads = k == 1 && row->name && readsFileRow(*row);
        if (reads && k + 1 < w.size()) input("--" + std::string(row->name), w.substr(2));
        if (k + 1 == w.size() && i + 1 < words.size()) {
          job.key.push_back(words[++i]);
          if (reads) input("--" + std::string(row->name), words[i]);
        }
        break;
      }
    }
  }
  job.settings = jobSettings(words, segment, at, options);
  job.values = jobSettings(words, segment, at, options, false);
  return job;
}

}  // namespace

PartJob commandLineJob(const std::string& name, const OptionTable& options, const std::string& commandLine,
                       const std::string& writer) {
  PartHeader own;
  own.label = "command line";
  return jobOfCommandLine(name, options, commandLine, writer, own);
}

std::vector<std::pair<std::string, std::string>> runJobRecordLines(const std::string& writer,
                                                                   const OptionTable& options,
                                                                   const std::string& commandLine) {
  return jobRecordLines(jobInputsNow(commandLineJob(writer, options, commandLine, writer), options));
}

PartJob readPartJob(const std::string& name, const OptionTable& options, const PartHeader& part,
                    const std::string& writer) {
  PartJob job = jobOfCommandLine(name, options, commandLineOf(name, writer, part), writer, part);
  // A merge's output holds the shards of all the parts it joined, and says
  // how many records.
  const std::string joined = std::string("##") + kJoinedShardsKey + "=";
  const std::string records = std::string("##") + kJoinedRecordsKey + "=";
  const std::string folder = std::string("##") + kJobFolderKey + "=";
  const std::string input = std::string("##") + kJobInputKey + "=";
  for (const std::string& line : part.lines) {
    // What the job read, where.
    if (startsWith(line, folder.c_str()) &&
        (!fromRecordText(line.substr(folder.size()), &job.folder) || job.folder.empty()))
      invalidPart(name, part, "its line " + printableText(line) + " names no folder");
    if (startsWith(line, input.c_str())) {
      JobInput in;
      if (!parseJobInput(line.substr(input.size()), &in))
        invalidPart(name, part, "its line " + printableText(line) + " is damaged");
      job.inputs.push_back(std::move(in));
    }
    if (startsWith(line, records.c_str())) {
      const std::string count = line.substr(records.size());
      const bool digits = !count.empty() && count.size() <= 18 &&
                          count.find_first_not_of("0123456789") == std::string::npos;
      if (!digits) invalidPart(name, part, "its line " + line + " gives no count of records");
      job.records = std::strtoll(count.c_str(), nullptr, 10);
    }
    if (!startsWith(line, joined.c_str())) continue;
    job.shards = splitWords(line.substr(joined.size()));
    job.joined = true;
    if (job.shards.empty()) invalidPart(name, part, "its line " + joined + " lists no shard");
  }
  return job;
}

namespace {

// Why the part at path cannot be merged where it is cut short (a copy or a
// transfer that stopped), which leaves out records of its run: only writing
// it again brings them back, by the run of the shards job records where it
// is known. Empty for a whole file.
std::string cutPartWhy(const std::string& path, const std::string& by, const PartJob* job) {
  const std::string cut = cutShortText(OutputFiles::run().readPath(path));
  if (cut.empty()) return cut;
  std::string again = "run again the " + by + " run that wrote it";
  if (job && !job->shards.empty()) {
    std::string shards;
    for (const std::string& shard : job->shards)
      shards += (shards.empty() ? "" : job->joined ? " " : " --shard ") + shard;
    again = job->joined ? "merge again the parts (of " + shards + ") that made it"
                        : "run again the " + by + " run with --shard " + shards + " that wrote it";
  }
  return cut + ", so records its run wrote are missing: " + again;
}

}  // namespace

void refuseCutPart(const std::string& name, const OptionTable& options, const std::string& path,
                   const std::string& writer) {
  // A part named .gz that holds no BGZF is said to be what it is, with the
  // commands that mend it, as readPartHeader says it for the other merges.
  const std::string notBgzf = notBgzfText(path);
  if (!notBgzf.empty()) invalidPartialFile(name, path, notBgzf);
  std::string why = cutPartWhy(path, writer, nullptr);
  if (why.empty()) return;
  // The shards of its run, where its header can be read and records one:
  // a header cut short leaves the refusal without them, which says what
  // matters already.
  try {
    const PartHeader part = readPartHeader(name, path);
    if (recordsCommandLineOf(part, writer)) {
      const PartJob job = readPartJob(name, options, part, writer);
      why = cutPartWhy(path, writer, &job);
    }
  } catch (const std::runtime_error&) {
  }
  invalidPartialFile(name, path, why);
}

void invalidPartialFile(const std::string& name, const std::string& path, const std::string& why) {
  throw InputError(formatError("%s: Invalid partial file %s: %s\n", name.c_str(), path.c_str(), why.c_str()));
}

namespace {

// Why a part whose file earlier names too is refused.
std::string givenTwice(const std::string& earlier) {
  return "it is given twice: it is the file " + earlier + ", given before it; give each part once";
}

}  // namespace

void refuseRepeatedParts(const std::string& name, const std::vector<std::string>& parts) {
  SameFiles seen;
  for (const std::string& path : parts) {
    const int64_t before = seen.add(path);
    if (before >= 0) invalidPartialFile(name, path, givenTwice(parts[size_t(before)]));
  }
}

void invalidPart(const std::string& name, const PartHeader& part, const std::string& why) {
  throw InputError(formatError("%s: Invalid %s %s: %s\n", name.c_str(), part.label.c_str(), part.path.c_str(),
                               why.c_str()));
}

std::vector<JobInput> jobInputsNow(const PartJob& job, const OptionTable& options, bool (*keep)(const JobSetting&)) {
  std::vector<JobInput> inputs;
  // A joint caller's job may read thousands of files: each once.
  std::set<std::pair<std::string, std::string>> seen;
  for (const JobSetting& s : job.settings) {
    if (!readsFile(s, options) || (keep && !keep(s)) || !seen.emplace(s.option, s.value).second) continue;
    JobInput in{s.option, s.value, fileIdentity(s.value)};
    if (in.file.size >= 0) inputs.push_back(std::move(in));
  }
  return inputs;
}

bool allInputsHoldContent(const PartJob& job) {
  return std::all_of(job.inputs.begin(), job.inputs.end(), [](const JobInput& in) { return !in.file.content.empty(); });
}

namespace {

// An input's value in the words of a job: a zero byte (in no word of a
// command line), its size and CRC-32, and with content what it holds; a
// file known by the records it holds by those alone, whatever its bytes
// (but for one known by the records at its ends only, which its bytes
// tell from a copy that differs between them: matchIdentities).
std::string identityWord(const FileIdentity& file, bool content) {
  if (content && knowsHeldRecords(file) && !knowsEndsOnly(file)) return std::string(1, '\0') + file.content;
  char text[64];
  snprintf(text, sizeof text, "file of %lld bytes, CRC-32 %08x", static_cast<long long>(file.size), file.crc);
  return std::string(1, '\0') + text + (content ? ", " + file.content : std::string());
}

}  // namespace

std::vector<std::string> jobIdentityWords(const PartJob& job) {
  std::vector<std::string> words = job.key;
  if (job.folder.empty()) return words;
  // The inputs by option and value, looked up once each.
  std::map<std::pair<std::string, std::string>, const JobInput*> recorded;
  for (const JobInput& in : job.inputs) recorded.emplace(std::make_pair(in.option, in.value), &in);
  for (const PartJob::KeyInput& k : job.keyInputs) {
    const auto found = recorded.find({k.option, k.value});
    if (found == recorded.end()) continue;
    std::string& w = words[k.word];
    w.replace(w.size() - k.value.size(), k.value.size(), identityWord(found->second->file, false));
  }
  return words;
}

namespace {

// The driver's options that have a letter, by their long names.
std::string driverOptionName(const std::string& option) {
  static const char* const kLetters[][2] = {
      {"-r", "--reference"}, {"-i", "--input"}, {"-q", "--qual_cal"}, {"-t", "--thread_count"}, {"-h", "--help"}};
  for (const auto& letter : kLetters)
    if (option == letter[0]) return letter[1];
  return option;
}

// How the values of a job name its inputs: as written, by their size and
// CRC-32, by what they hold (identityWord), or each recorded one by the
// same word, for a comparison of the inputs one by one (jobDifference).
enum class InputWords { kWritten, kBytes, kContent, kCompared };

// A setting of a job as its values name it (jobValueWords), with the
// setting it stands for and the input the job recorded for it.
struct JobValue {
  std::string order;  // the driver's before the segment's, then by option
  std::string rank;   // then by this, within an option
  std::string word;
  const JobSetting* setting;
  const JobInput* input;
};

// The samples of the file of reads at path: the SM values of its header's
// read groups, sorted, each ended by a line feed; read once a process.
// Empty where no such file can be read here (a merge may run where the
// job's inputs are not).
std::string fileSamples(const std::string& path) {
  static std::mutex& mutex = *new std::mutex;
  static std::map<std::string, std::string>& known = *new std::map<std::string, std::string>;
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = known.find(path);
  if (found != known.end()) return found->second;
  std::set<std::string> samples;
  try {
    std::unique_ptr<BAMHandle> in = openAlignmentFile(path, nullptr, false);
    in->readHeader();
    const std::string text = in->header() ? std::string(in->header()->text, in->header()->l_text) : std::string();
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      if (text.compare(at, 4, "@RG\t") == 0) {
        const size_t sm = text.find("\tSM:", at);
        if (sm < end) samples.insert(text.substr(sm + 4, std::min(text.find('\t', sm + 1), end) - sm - 4));
      }
      at = end + 1;
    }
  } catch (const std::exception& e) {
    if (isResourceFailure(e)) throw;
    samples.clear();
  }
  std::string text;
  for (const std::string& sample : samples) text += sample + "\n";
  return known.emplace(path, text).first->second;
}

std::vector<JobValue> jobValues(const PartJob& job, InputWords how) {
  std::map<std::pair<std::string, std::string>, const JobInput*> recorded;
  if (how != InputWords::kWritten && !job.folder.empty())
    for (const JobInput& in : job.inputs) recorded.emplace(std::make_pair(in.option, in.value), &in);
  // A job that names its tumour sample tells its samples by name, whatever
  // the file that holds each: its reads are a set.
  const bool readsSet = std::any_of(job.values.begin(), job.values.end(), [](const JobSetting& s) {
    return !s.driver && s.option == "--tumor_sample" && !s.value.empty();
  });
  std::vector<JobValue> values;
  for (const JobSetting& s : job.values) {
    if (s.output && s.option.empty()) continue;  // the positional output
    // The inputs a row lists are the inputs after the output, given first.
    const bool positional = !s.output && !s.driver && (s.option.empty() || s.listed);
    const std::string option = s.driver ? driverOptionName(s.option) : positional ? std::string() : s.option;
    std::string value = s.output ? "<output>" : s.value;
    const auto found = s.output ? recorded.end() : recorded.find({s.option, s.value});
    const JobInput* input = found == recorded.end() ? nullptr : found->second;
    std::string rank = positional ? (s.listed ? "0" : "1") : std::string();
    if (input) {
      value = how == InputWords::kCompared ? std::string(1, '\0') + "a file"
                                           : identityWord(input->file, how == InputWords::kContent);
      // Compared one by one, the inputs of a set pair by the samples they
      // hold, which an older build's record, knowing a file by its bytes,
      // tells alike; then by what they hold.
      if (readsSet && option == "--input")
        rank = (how == InputWords::kCompared ? fileSamples(input->file.path) : std::string()) +
               identityWord(input->file, true);
    } else if (readsSet && option == "--input") {
      rank = value;
    }
    const std::string order = (s.driver ? "d" : "s") + option;
    values.push_back({order, rank, order + std::string(1, '\0') + value, &s, input});
  }
  // A --replace_rg acts on the -i given after it: the how many-th, or in a
  // set the one it is.
  size_t inputs = 0;
  for (auto v = values.begin(); v != values.end(); ++v) {
    if (v->order == "d--input") ++inputs;
    if (v->order != "d--replace_rg") continue;
    const auto next = std::find_if(v, values.end(), [](const JobValue& x) { return x.order == "d--input"; });
    v->word += std::string(1, '\0') + "of input " + (readsSet && next != values.end() ? next->rank : std::to_string(inputs));
  }
  std::stable_sort(values.begin(), values.end(), [](const JobValue& x, const JobValue& y) {
    return std::tie(x.order, x.rank) < std::tie(y.order, y.rank);
  });
  return values;
}

// A setting as the command line gave it, in single quotes.
std::string settingText(const JobSetting& s) {
  return "'" + s.option + (s.option.empty() || s.value.empty() || s.output ? "" : " ") +
         (s.output ? std::string() : printableText(s.value)) + "'";
}

}  // namespace

std::vector<std::string> jobValueWords(const PartJob& job, bool byIdentity) {
  const InputWords how =
      !byIdentity ? InputWords::kWritten : allInputsHoldContent(job) ? InputWords::kContent : InputWords::kBytes;
  std::vector<std::string> words;
  for (const JobValue& v : jobValues(job, how)) words.push_back(v.word);
  return words;
}

namespace {

// "index P again (samtools index P) and " for those of files (null: none)
// whose identity knows them by the records at their ends only for want of
// an index that leads to the records throughout them (each path once), so
// that a run again knows them by those; empty for none. Files of reads
// (given as the driver's reads, or BAM or CRAM by their bytes, whatever
// their names) by samtools, VCF files by tabix.
std::string indexAgainText(const std::vector<const FileIdentity*>& files, bool givenAsReads) {
  std::vector<std::string> paths;
  for (const FileIdentity* file : files)
    if (file && endsOnlyForIndex(*file) && std::find(paths.begin(), paths.end(), file->path) == paths.end())
      paths.push_back(file->path);
  if (paths.empty()) return std::string();
  std::string names, commands;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    const bool reads = givenAsReads || holdsReads(path);
    names += (i == 0 ? "" : i + 1 == paths.size() ? " and " : ", ") + printableText(path);
    commands += (i == 0 ? "" : " && ") + std::string(reads ? "samtools index " : "tabix -f -p vcf ") + shellWord(path);
  }
  return "index " + names + " again (" + commands + ") and ";
}

}  // namespace

std::string jobDifference(const PartJob& job, const PartJob& first, const std::string& firstPath,
                          const std::string& writer) {
  // Files that record their inputs compare them by identity, one by one;
  // one written before (or a job whose input was no file) by the words as
  // written. Either way by their values, whatever their spelling and order.
  const bool recorded = !job.folder.empty() && !first.folder.empty();
  const InputWords how = recorded ? InputWords::kCompared : InputWords::kWritten;
  const std::vector<JobValue> a = jobValues(first, how), b = jobValues(job, how);
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i].word == b[i].word &&
         (!a[i].input || !b[i].input || matchIdentities(a[i].input->file, b[i].input->file) == IdentityMatch::kSame))
    ++i;
  if (i == a.size() && i == b.size()) return std::string();
  const JobValue* va = i < a.size() ? &a[i] : nullptr;
  const JobValue* vb = i < b.size() ? &b[i] : nullptr;
  if (va && vb && va->order == vb->order) {
    const JobSetting& sa = *va->setting;
    const JobSetting& sb = *vb->setting;
    const JobInput* ia = va->input;
    const JobInput* ib = vb->input;
    if (ia && ib) {
      const std::string differs = identityDifference(ia->file, ib->file, "in the run of " + firstPath, "in its run");
      std::string text = "its run read another file as " + settingText(sb) + " (" + printableText(ib->file.path) +
                         ") than the run of " + firstPath +
                         (ia->file.path == ib->file.path ? "" : " (" + printableText(ia->file.path) + ")") + ": " +
                         differs;
      // An older build's part is written again by this one, which knows
      // the file by its records; a part that knows it by the records at
      // its ends only, once its index leads to those throughout it. Both
      // parts where both know it by its ends.
      if (matchIdentities(ia->file, ib->file) == IdentityMatch::kUnknown) {
        // The one that knows less: its bytes, then the records at its ends
        // or in an older build's form.
        auto knows = [](const FileIdentity& f) { return !knowsHeldRecords(f) ? 0 : olderIdentity(f) ? 1 : 2; };
        const bool both = knowsEndsOnly(ia->file) && knowsEndsOnly(ib->file);
        const bool firstOlder = knows(ia->file) < knows(ib->file);
        const std::string run = "run again the " + (writer.empty() ? std::string() : writer + " ") + "run with ";
        text += "; " + indexAgainText({both || firstOlder ? &ia->file : nullptr,
                                       both || !firstOlder ? &ib->file : nullptr},
                                      sa.driver && driverOptionName(sa.option) == "--input");
        if (both)
          text += run + shardOptionsText(first.shards) + " that wrote " + firstPath + " and the one with " +
                  shardOptionsText(job.shards) + " that wrote it";
        else
          text += run + shardOptionsText(firstOlder ? first.shards : job.shards) + " that wrote " +
                  (firstOlder ? firstPath : std::string("it"));
      }
      return text;
    }
    if (ia && !sa.output && !sb.output)
      return "its header records no file as " + settingText(sb) + ", which the run of " + firstPath + " read (" +
             printableText(ia->file.path) + ")";
    if (ib && !sa.output && !sb.output)
      return "its run read " + settingText(sb) + " (" + printableText(ib->file.path) + "), which the header of " +
             firstPath + " records no file as";
    return "its command line has " + settingText(sb) + " where that of " + firstPath + " has " + settingText(sa);
  }
  // A setting one of them lacks: the one that comes first.
  if (vb && (!va || vb->order < va->order))
    return "its command line has " + settingText(*vb->setting) + ", which that of " + firstPath + " lacks";
  return "its command line lacks " + settingText(*va->setting) + ", which that of " + firstPath + " has";
}

bool isPartRecordsLine(const std::string& line) {
  return startsWith(line, (std::string("##") + kPartRecordsKey + "=").c_str());
}

bool isJobRecordLine(const std::string& line) {
  return startsWith(line, (std::string("##") + kJobFolderKey + "=").c_str()) ||
         startsWith(line, (std::string("##") + kJobInputKey + "=").c_str());
}

std::string joinedHeaderText(const PartHeader& first, const std::string& joinedShards, int64_t records) {
  const std::string joined = std::string("##") + kJoinedShardsKey + "=";
  const std::string counted = std::string("##") + kJoinedRecordsKey + "=";
  std::string text;
  for (const std::string& line : first.lines) {
    if (startsWith(line, joined.c_str()) || startsWith(line, counted.c_str()) || isPartRecordsLine(line)) continue;
    if (startsWith(line, "#CHROM")) {
      text += joined + joinedShards + "\n";
      if (records >= 0) text += counted + std::to_string(records) + "\n";
    }
    text += line + "\n";
  }
  return text;
}

bool recordsCommandLineOf(const PartHeader& part, const std::string& writer) {
  const std::string prefix = commandLinePrefix(writer);
  return std::any_of(part.lines.begin(), part.lines.end(),
                     [&](const std::string& line) { return startsWith(line, prefix.c_str()); });
}

std::vector<std::pair<std::string, uint32_t>> partContigs(const PartHeader& part) {
  std::string text;
  for (const std::string& line : part.lines) text += line + "\n";
  VCFHeader header;
  header.parse(text);
  std::vector<std::pair<std::string, uint32_t>> contigs;
  auto defs = header.definitions().find("contig");
  if (defs == header.definitions().end()) return contigs;
  for (const VCFHeader::Definition& d : defs->second) {
    if (d.id.empty()) continue;
    uint32_t length = 0;
    for (const std::string& a : d.attributes)
      if (startsWith(a, "length=")) length = uint32_t(std::strtoul(a.c_str() + 7, nullptr, 10));
    contigs.emplace_back(d.id, length);
  }
  return contigs;
}

PartHeader readPartHeader(const std::string& name, const std::string& path, const std::string& label) {
  PartHeader part;
  part.path = path;
  part.label = label;
  std::unique_ptr<IOHandle> in = openBgzfOrPlain(OutputFiles::run().readPath(path).c_str(), "r");
  if (!in) invalidPart(name, part, std::string("it cannot be opened, ") + std::strerror(errno));
  char buf[65536];
  std::string line;
  bool any = false;
  for (;;) {
    const int64_t n = in->read_until(buf, sizeof buf, '\n');
    if (n < 0) {
      const std::string notBgzf = notBgzfText(path);
      invalidPart(name, part, notBgzf.empty() ? std::string("it cannot be read, ") + in->strerror() : notBgzf);
    }
    if (n == 0) {
      if (!any) invalidPart(name, part, "it is empty (0 bytes)");
      invalidPart(name, part, "its header ends without a #CHROM line");
    }
    any = true;
    line.append(buf, size_t(n));
    if (line.size() > kLongestHeaderLine) invalidPart(name, part, "it holds no VCF header");
    if (line.back() != '\n') continue;
    line.pop_back();
    if (part.lines.empty() && !startsWith(line, "##fileformat=VCF")) invalidPart(name, part, "it holds no VCF header");
    if (line.empty() || line[0] != '#') invalidPart(name, part, "its header ends without a #CHROM line");
    part.lines.push_back(line);
    if (startsWith(line, "#CHROM")) return part;
    line.clear();
  }
}

namespace {

// Where a merge reads the job's --interval value: the file its record names
// where that is still the file the job read, else the value here where that
// is; empty where a part that records no inputs names a file not here.
// Refuses a part whose job's file is neither.
std::string jobIntervalPath(const std::string& name, const PartHeader& part, const PartJob& job,
                            const std::string& value) {
  const JobInput* in = job.folder.empty() ? nullptr : findJobInput(job, "--interval", value);
  if (!in) {
    // Regions as text, or a file here.
    if (access(value.c_str(), R_OK) == 0 || !namesIntervalFile(value.c_str())) return value;
    return std::string();
  }
  const FileIdentity there = fileIdentity(in->file.path);
  const std::string differs = identityDifference(in->file, there, "when the job ran", "now");
  if (differs.empty()) return in->file.path;
  const FileIdentity here = fileIdentity(value);
  if (here.size >= 0 && identityDifference(in->file, here, "", "").empty()) return value;
  invalidPart(name, part,
              "the job's --interval " + printableText(value) + " was " + printableText(in->file.path) +
                  " where it ran, and " + differs +
                  " (nor is it here under that name): which regions the job's parts must cover cannot be read; "
                  "put the file the job read back at " + printableText(in->file.path) +
                  ", or merge in a folder where " + printableText(value) + " is that file");
}

}  // namespace

namespace {

// What the parts of a merge leave out of their job (missingShards), and
// the runs that write it: where parts are joined in genome order, a part
// whose shards lie on both sides of a stretch no part holds has no place
// beside the part that holds it; runs over the stretches between the other
// parts take its place (replaced).
struct MissingRegions {
  struct Group {
    std::string shards;  // --shard value
    size_t before, after;  // the parts given beside it; kNoPart where none
  };
  static constexpr size_t kNoPart = size_t(-1);
  std::vector<Group> missing;
  std::vector<Group> runs;  // missing, where nothing is replaced
  std::vector<size_t> replaced;
};

MissingRegions missingRegions(const std::string& name, const std::vector<PartHeader>& parts,
                              const std::vector<PartJob>& jobs, PartOrder order) {
  if (parts.empty()) return {};
  // Each shard once.
  const std::vector<std::pair<std::string, uint32_t>> contigs = partContigs(parts[0]);
  std::map<std::string, uint32_t> lengths(contigs.begin(), contigs.end());
  struct Held {
    std::string contig;
    uint32_t begin, end;
    size_t part;
  };
  std::vector<Held> held;
  for (size_t p = 0; p < parts.size(); ++p) {
    for (const std::string& value : jobs[p].shards) {
      std::string text = value;
      RangeMap ranges;
      if (!parseRangesByContig(&text[0], &ranges))
        invalidPart(name, parts[p], "its --shard value " + value + " does not parse");
      for (const auto& [contig, list] : ranges) {
        auto length = lengths.find(contig);
        if (length == lengths.end()) continue;  // no records there (NO_COOR)
        for (const Interval& iv : list) {
          const uint32_t end = length->second ? std::min(iv.end, length->second) : iv.end;
          if (iv.begin < end) held.push_back({contig, iv.begin, end, p});
        }
      }
    }
  }
  std::sort(held.begin(), held.end(), [](const Held& x, const Held& y) {
    return std::tie(x.contig, x.begin, x.end) < std::tie(y.contig, y.begin, y.end);
  });
  for (size_t i = 0; i + 1 < held.size(); ++i) {
    const Held& x = held[i];
    for (size_t j = i + 1; j < held.size() && held[j].contig == x.contig && held[j].begin < x.end; ++j) {
      if (held[j].part == x.part) continue;
      const size_t later = std::max(x.part, held[j].part), earlier = std::min(x.part, held[j].part);
      // A merge's output holds the shards of the parts it joined.
      auto joined = [&](size_t p) {
        return jobs[p].joined ? " (a merge's output, of the parts of " + shardOptionsText(jobs[p].shards) + ")"
                              : std::string();
      };
      invalidPart(name, parts[later],
                  "it" + joined(later) + " holds " +
                      regionString(x.contig, held[j].begin, std::min(x.end, held[j].end)) + ", which " +
                      parts[earlier].path + joined(earlier) + " holds too: a shard is given twice" +
                      (jobs[later].joined || jobs[earlier].joined
                           ? "; give each shard once, a merge's output in place of the parts it joined"
                           : ""));
    }
  }

  // Parts joined one after the other: a part whose shards all lie before
  // those of a part given earlier is out of order. Parts whose shards
  // interleave have no order of their own; whether their records do is the
  // writer's to check as it joins them.
  if (order == PartOrder::kGenome) {
    std::map<std::string, size_t> rank;
    for (const auto& c : contigs) rank.emplace(c.first, rank.size());
    auto key = [&](const Held* h) { return std::make_tuple(rank[h->contig], h->begin); };
    std::vector<const Held*> first(parts.size(), nullptr), last(parts.size(), nullptr);
    for (const Held& h : held) {
      if (!first[h.part] || key(&h) < key(first[h.part])) first[h.part] = &h;
      if (!last[h.part] || key(&h) > key(last[h.part])) last[h.part] = &h;
    }
    // A part out of order ends before the latest start of the parts given
    // before it; the refusal names the first of those it ends before.
    const Held* latest = nullptr;
    for (size_t q = 0; q < parts.size(); ++q) {
      if (!first[q]) continue;
      if (latest && key(last[q]) < key(latest)) {
        size_t p = 0;
        while (!first[p] || !(key(last[q]) < key(first[p]))) ++p;
        invalidPart(name, parts[q],
                    "parts must be given in genome order: " + parts[q].path + " (" +
                        regionString(first[q]->contig, first[q]->begin, first[q]->end) + ") before " + parts[p].path +
                        " (" + regionString(first[p]->contig, first[p]->begin, first[p]->end) + ")");
      }
      if (!latest || key(latest) < key(first[q])) latest = first[q];
    }
  }

  // Every shard: the header's contigs, or the job's regions.
  RangeMap wanted;
  const PartJob& job = jobs[0];
  IntervalList regions;
  if (!job.intervals.empty()) {
    // A file the job read is read where its record says it lay, or here
    // by the name it was given, as long as it is the file the job read;
    // one of a part that records no inputs (written before parts recorded
    // them) may not be where this run looks for it: then nothing here says
    // which shards the job had, and the merge is run where it ran.
    std::vector<std::string> paths;
    for (const std::string& value : job.intervals) paths.push_back(jobIntervalPath(name, parts[0], job, value));
    // What the reader says of a file of that name here goes into the
    // refusal.
    char* said = nullptr;
    size_t saidSize = 0;
    FILE* messages = open_memstream(&said, &saidSize);
    if (messages) regions.reportTo(messages);
    bool read = true;
    for (const std::string& path : paths) read = read && !path.empty() && regions.loadOrParse(path.c_str());
    regions.reportTo(stderr);
    std::string why;
    if (messages && fclose(messages) == 0 && said) {
      // What a file that reads says besides (its warnings) is said as before.
      if (read) fputs(said, stderr);
      else why = std::string(said, strcspn(said, "\n"));
    }
    free(said);
    if (why.compare(0, 7, "Error: ") == 0) why.erase(0, 7);
    if (read) {
      regions.pad(job.padding);
      regions.sortAndMerge();
      regions.getRangesByContig(&wanted);
    }
    if (!read || std::none_of(contigs.begin(), contigs.end(), [&](const auto& c) { return wanted.count(c.first); })) {
      std::string values;
      for (const std::string& value : job.intervals) values += " " + value;
      if (why.empty()) why = read ? "no region of it lies on the job's contigs" : "there is no such file here";
      invalidPart(name, parts[0],
                  "the job's --interval" + values + " cannot be read here (" + why +
                      "), so which regions its parts must hold cannot be checked: its header records neither the "
                      "folder the job ran in nor the file it read there (a part of an older build); merge in the "
                      "folder the job ran in, where its --interval names the file its runs read");
    }
  } else {
    for (const auto& c : contigs) wanted[c.first].push_back(Interval{nullptr, 0, c.second});
  }
  // What no part holds, in genome order, in groups that no part's shard
  // parts: each group is what one more shard run writes. With them, in
  // genome order, the parts whose shards lie between (sequence: a part's
  // index, or kGap).
  constexpr size_t kGap = MissingRegions::kNoPart;
  auto sweep = [&](const std::vector<Held>& held, std::vector<size_t>* sequence) {
    std::vector<MissingRegions::Group> groups;
    bool heldSince = true;  // a part's stretch lies between the last missing one and here
    size_t lastPart = MissingRegions::kNoPart;
    auto pass = [&](const Held& h) {
      heldSince = true;
      lastPart = h.part;
      if (!groups.empty() && groups.back().after == MissingRegions::kNoPart) groups.back().after = h.part;
      if (sequence) sequence->push_back(h.part);
    };
    for (const auto& c : contigs) {
      // The contig's shards, by start: held is sorted by contig first; the
      // wanted regions are sorted and apart, so one sweep finds every gap.
      auto h = std::lower_bound(held.begin(), held.end(), c.first,
                                [](const Held& x, const std::string& contig) { return x.contig < contig; });
      const auto contigEnd = std::find_if(h, held.end(), [&](const Held& x) { return x.contig != c.first; });
      auto w = wanted.find(c.first);
      if (w != wanted.end() && c.second != 0) {
        for (const Interval& iv : w->second) {
          uint32_t at = iv.begin;
          const uint32_t end = std::min(iv.end, c.second);
          while (at < end) {
            // Shards that end before at hold nothing of the rest.
            while (h != contigEnd && h->end <= at) pass(*h++);
            if (h != contigEnd && h->begin <= at) {
              at = std::max(at, h->end);
              pass(*h);
              continue;
            }
            const uint32_t gapEnd = h != contigEnd ? std::min(end, h->begin) : end;
            const std::string region = regionString(c.first, at, gapEnd, c.second);
            if (heldSince || groups.empty())
              groups.push_back({region, lastPart, MissingRegions::kNoPart});
            else
              groups.back().shards += "," + region;
            if (sequence) sequence->push_back(kGap);
            heldSince = false;
            at = gapEnd;
          }
        }
      }
      while (h != contigEnd) pass(*h++);
    }
    return groups;
  };
  MissingRegions missing;
  std::vector<size_t> sequence;
  missing.missing = sweep(held, order == PartOrder::kGenome ? &sequence : nullptr);
  missing.runs = missing.missing;
  if (missing.missing.empty() || order != PartOrder::kGenome) return missing;
  // A part seen on both sides of a gap.
  std::vector<size_t> gapsAt(parts.size(), kGap);  // how many gaps lay before its last stretch
  std::vector<bool> broken(parts.size(), false);
  size_t gaps = 0;
  for (const size_t item : sequence) {
    if (item == kGap) {
      ++gaps;
      continue;
    }
    if (gapsAt[item] != kGap && gapsAt[item] != gaps && !broken[item]) {
      broken[item] = true;
      missing.replaced.push_back(item);
    }
    gapsAt[item] = gaps;
  }
  if (missing.replaced.empty()) return missing;
  std::sort(missing.replaced.begin(), missing.replaced.end());
  std::vector<Held> kept;
  for (const Held& h : held)
    if (!broken[h.part]) kept.push_back(h);
  missing.runs = sweep(kept, nullptr);
  return missing;
}

}  // namespace

std::string interleavedPartsWay(const std::string& name, const OptionTable& options,
                                const std::vector<PartHeader>& parts, const std::string& writer) {
  if (parts.empty()) return std::string();
  const std::string& by = writer.empty() ? name : writer;
  std::map<std::string, std::pair<size_t, uint32_t>> contigs;  // rank, length
  for (const auto& [contig, length] : partContigs(parts[0])) contigs.emplace(contig, std::make_pair(contigs.size(), length));
  struct Piece {
    size_t rank;
    uint32_t begin, end;
    size_t part;
    std::string contig;
  };
  std::vector<Piece> pieces;
  for (size_t p = 0; p < parts.size(); ++p)
    for (const std::string& value : readPartJob(name, options, parts[p], by).shards) {
      std::string text = value;
      RangeMap ranges;
      if (!parseRangesByContig(&text[0], &ranges)) return std::string();
      for (const auto& [contig, list] : ranges) {
        const auto at = contigs.find(contig);
        if (at == contigs.end()) continue;  // no records there (NO_COOR)
        for (const Interval& iv : list) {
          const uint32_t end = at->second.second ? std::min(iv.end, at->second.second) : iv.end;
          if (iv.begin < end) pieces.push_back({at->second.first, iv.begin, end, p, contig});
        }
      }
    }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& x, const Piece& y) { return std::tie(x.rank, x.begin) < std::tie(y.rank, y.begin); });
  // Consecutive pieces of one part are one stretch; a part of several
  // stretches lies around another's and is run again over each.
  struct Stretch {
    size_t part;
    std::string shard;
  };
  std::vector<Stretch> stretches;
  std::vector<int> count(parts.size(), 0);
  for (const Piece& piece : pieces) {
    const uint32_t length = contigs[piece.contig].second;
    const bool toEnd = piece.end == kContigEnd || piece.end == length;
    const std::string text = regionString(piece.contig, piece.begin, toEnd ? kContigEnd : piece.end, length);
    if (!stretches.empty() && stretches.back().part == piece.part) {
      stretches.back().shard += "," + text;
      continue;
    }
    stretches.push_back({piece.part, text});
    ++count[piece.part];
  }
  std::vector<MissingRuns> runs;
  std::vector<std::string> replaced;
  std::vector<bool> named(parts.size(), false);
  std::string before;
  for (const Stretch& s : stretches) {
    if (count[s.part] < 2) {
      if (!runs.empty() && runs.back().after.empty()) runs.back().after = parts[s.part].path;
      before = parts[s.part].path;
      continue;
    }
    if (!named[s.part]) replaced.push_back(parts[s.part].path);
    named[s.part] = true;
    if (runs.empty() || !runs.back().after.empty() || runs.back().before != before)
      runs.push_back({{}, before, std::string()});
    for (std::string& value : runnableShards(s.shard)) runs.back().shards.push_back(std::move(value));
  }
  if (replaced.empty()) return std::string();
  return missingRunsText(by, runs, replaced, replaced.size() < parts.size(), true);
}

std::vector<std::string> missingShards(const std::string& name, const std::vector<PartHeader>& parts,
                                       const std::vector<PartJob>& jobs, PartOrder order) {
  std::vector<std::string> shards;
  for (const MissingRegions::Group& group : missingRegions(name, parts, jobs, order).missing)
    shards.push_back(group.shards);
  return shards;
}

namespace {

// The refusal of missingPartsText for what the parts leave out (regions) of
// a merge that joins them in genome order or not (placed).
std::string missingRegionsText(const std::string& name, const std::string& writer, const MissingRegions& regions,
                               const std::vector<std::string>& paths, bool placed) {
  std::string held = regions.missing[0].shards;
  for (size_t i = 1; i < regions.missing.size(); ++i) held += ", nor " + regions.missing[i].shards;
  auto path = [&](size_t part) { return part == MissingRegions::kNoPart ? std::string() : paths[part]; };
  std::vector<MissingRuns> runs;
  for (const MissingRegions::Group& group : regions.runs)
    runs.push_back({runnableShards(group.shards), path(group.before), path(group.after)});
  std::vector<std::string> replaced;
  for (const size_t part : regions.replaced) replaced.push_back(paths[part]);
  const size_t parts = paths.size();
  return formatError("%s: No partial file holds %s: %s of the job %s missing (%zu partial file%s given): %s\n",
                     name.c_str(), held.c_str(), regions.missing.size() == 1 ? "a part" : "parts",
                     regions.missing.size() == 1 ? "is" : "are", parts, parts == 1 ? "" : "s",
                     missingRunsText(writer, runs, replaced, replaced.size() < parts, placed).c_str());
}

}  // namespace

std::string missingPartsText(const std::string& name, const std::string& writer, const std::vector<std::string>& missing,
                             size_t parts) {
  MissingRegions regions;
  for (const std::string& shards : missing)
    regions.missing.push_back({shards, MissingRegions::kNoPart, MissingRegions::kNoPart});
  regions.runs = regions.missing;
  return missingRegionsText(name, writer, regions, std::vector<std::string>(parts), false);
}

std::string checkMergeParts(const std::string& name, const OptionTable& options, const std::vector<PartHeader>& parts,
                            const std::string& writer, PartOrder order) {
  if (parts.empty()) return std::string();
  const std::string& by = writer.empty() ? name : writer;
  std::vector<PartJob> jobs;
  std::vector<bool> older;  // a part that records no inputs
  for (const PartHeader& part : parts) {
    jobs.push_back(readPartJob(name, options, part, by));
    const PartJob& job = jobs.back();
    if (job.shards.empty())
      invalidPart(name, part, "it is the output of a whole run, not a part of a sharded one (its command line has "
                              "no --shard)");
    const std::string cut = cutPartWhy(part.path, by, &job);
    if (!cut.empty()) invalidPart(name, part, cut);
    older.push_back(job.folder.empty());
    // A file that records neither its run's inputs nor how many records it
    // wrote is an older build's merge output (which kept its first part's
    // header, --shard and all) as likely as a part: what it holds cannot be
    // told from the shards its header names.
    if (!job.joined && job.folder.empty() &&
        std::none_of(part.lines.begin(), part.lines.end(), [](const std::string& l) { return isPartRecordsLine(l); })) {
      std::string shards;
      for (const std::string& shard : job.shards) shards += " --shard " + shellWord(shard);
      invalidPart(name, part, "it records neither the inputs of its run nor the count of its records (an older "
                              "build's part, or the output of an older build's merge, which kept the header of its "
                              "first part): whether it holds the records of its shards, and only those, cannot be "
                              "told; run again the " + by + " run with" + shards + " that wrote it and give its part "
                              "in its place");
    }
  }
  // Parts of an older build record no inputs. Where none of the parts does,
  // those their command lines name by absolute paths (each task's copy,
  // say) are known by what they hold here now, as this build's parts know
  // theirs; the others by the words that named them, as are all where a
  // part records its inputs (a merge's output beside the parts of a job of
  // this build, say).
  if (std::all_of(older.begin(), older.end(), [](bool o) { return o; }))
    for (PartJob& job : jobs) {
      job.inputs = jobInputsNow(job, options, [](const JobSetting& s) { return s.value.compare(0, 1, "/") == 0; });
      if (!job.inputs.empty()) job.folder = workingFolder();
    }
  const PartHeader& first = parts[0];
  const std::string byPrefix = commandLinePrefix(by);
  const std::string joinedPrefix = std::string("##") + kJoinedShardsKey + "=";
  const std::string recordsPrefix = std::string("##") + kJoinedRecordsKey + "=";
  // The lines all parts of a job share; the parts may have run in other
  // folders, as long as they read the same inputs. Where both parts record
  // their inputs, which the job compares by identity, the lines that say
  // where its reference lay are the job's words for it too: the reference
  // line, and the assembly a contig line guesses from its path.
  auto shared = [&](const std::string& l, bool recorded) {
    return !startsWith(l, byPrefix.c_str()) && !startsWith(l, joinedPrefix.c_str()) &&
           !startsWith(l, recordsPrefix.c_str()) && !isJobRecordLine(l) && !isPartRecordsLine(l) &&
           !(recorded && startsWith(l, "##reference="));
  };
  auto sameLine = [](const std::string& a, const std::string& b, bool recorded) {
    return a == b ||
           (recorded && startsWith(a, "##contig=") && startsWith(b, "##contig=") && withoutAssembly(a) == withoutAssembly(b));
  };
  std::vector<const std::string*> la[2];
  for (const bool recorded : {false, true})
    for (const std::string& l : first.lines)
      if (shared(l, recorded)) la[recorded].push_back(&l);
  // A part given twice, however its path is spelled: one look-up a part.
  SameFiles seen;
  seen.add(first.path);
  for (size_t p = 1; p < parts.size(); ++p) {
    const int64_t before = seen.add(parts[p].path);
    if (before >= 0) invalidPart(name, parts[p], givenTwice(parts[size_t(before)].path));
    const std::string differs = jobDifference(jobs[p], jobs[0], first.path, by);
    if (!differs.empty() && (older[0] || older[p])) {
      // Its files are the words that name them, or what they hold here
      // now: the runs of this build record what their inputs held.
      const size_t unrecorded = older[p] ? p : 0;
      std::string runs;
      for (size_t q = 0; q < parts.size(); ++q)
        runs += std::string(q == 0 ? "" : q + 1 == parts.size() ? " and " : ", ") + shardOptionsText(jobs[q].shards);
      invalidPart(name, parts[p], "it is not a part of the job of " + first.path + ": " + differs + " (" +
                                      (jobs[unrecorded].joined ? "a merge's output" : "a part of an older build") +
                                      " records no inputs: they are the words of its command line, or the files "
                                      "these name as they are here now); where the job's parts read one set of "
                                      "inputs, run the job's " + by + " runs again with " + runs +
                                      " and merge their parts");
    }
    if (!differs.empty()) invalidPart(name, parts[p], "it is not a part of the job of " + first.path + ": " + differs);
    // The rest of the header is the job's too.
    const bool recorded = !jobs[0].folder.empty() && !jobs[p].folder.empty();
    const std::vector<const std::string*>& lf = la[recorded];
    std::vector<const std::string*> lb;
    for (const std::string& l : parts[p].lines)
      if (shared(l, recorded)) lb.push_back(&l);
    for (size_t i = 0; i < std::max(lf.size(), lb.size()); ++i) {
      if (i < lf.size() && i < lb.size() && sameLine(*lf[i], *lb[i], recorded)) continue;
      invalidPart(name, parts[p], "it is not a part of the job of " + first.path + ": its header has " +
                                      (i < lb.size() ? "'" + *lb[i] + "'" : "no more lines") + " where that of " +
                                      first.path + " has " + (i < lf.size() ? "'" + *lf[i] + "'" : "no more lines"));
    }
  }
  const MissingRegions missing = missingRegions(name, parts, jobs, order);
  if (!missing.missing.empty()) {
    std::vector<std::string> paths;
    for (const PartHeader& part : parts) paths.push_back(part.path);
    throw InputError(missingRegionsText(name, by, missing, paths, order == PartOrder::kGenome));
  }
  std::string joined;
  for (const PartJob& job : jobs)
    for (const std::string& shard : job.shards) joined += (joined.empty() ? "" : " ") + shard;
  return joined;
}

namespace {

// The SHA-256 of words, each ended by a zero byte.
std::string wordsDigest(const std::string& writer, const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text.append(w).push_back('\0');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1 || n != kPartJobBytes)
    throw std::runtime_error(writer + ": the digest of the run's job cannot be made (SHA-256 of the crypto library)");
  return std::string(reinterpret_cast<const char*>(digest), kPartJobBytes);
}

// A place on a job's genome as a record writes it: "CONTIG:POS:INDEX:LENGTH"
// (1-based; the contig's index among the reference's and its length).
struct GenomePlace {
  std::string contig;
  uint64_t pos = 0;
  uint64_t index = 0, length = 0;
};

// A text of a record's field: recordText, with ',' and '/' as %XX too.
std::string fieldText(const std::string& text) {
  std::string out;
  for (const char c : recordText(text)) {
    if (c == ',' || c == '/')
      out += c == ',' ? "%2C" : "%2F";
    else
      out += c;
  }
  return out;
}

std::string placeText(const GenomePlace& p) {
  return fieldText(p.contig) + ":" + std::to_string(p.pos) + ":" + std::to_string(p.index) + ":" +
         std::to_string(p.length);
}

bool parseNumber(const std::string& text, uint64_t* n) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *n = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// A place's text back (empty: none); false when it does not parse.
bool parsePlace(const std::string& text, GenomePlace* p) {
  if (text.empty()) return true;
  std::string rest = text;
  uint64_t* fields[] = {&p->length, &p->index, &p->pos};
  for (uint64_t* field : fields) {
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || !parseNumber(rest.substr(colon + 1), field)) return false;
    rest.resize(colon);
  }
  return fromRecordText(rest, &p->contig) && !p->contig.empty();
}

// The regions a job's parts cover, laid end to end: the contigs, or the
// intervals on them, in the reference's order.
struct GenomeRegion {
  std::string contig;
  uint64_t index, length;
  uint32_t begin, end;
  int64_t offset;  // of its first base among the genome's
};

GenomePlace placeOf(const std::vector<GenomeRegion>& regions, int64_t base) {
  auto r = std::upper_bound(regions.begin(), regions.end(), base,
                            [](int64_t b, const GenomeRegion& g) { return b < g.offset; });
  --r;
  return {r->contig, uint64_t(r->begin) + uint64_t(base - r->offset) + 1, r->index, r->length};
}

// Where the shards of job lie on the genome of a run.
void placeOnGenome(const PartJob& job, const JobGenome& ctx, bool unmapped, PartRun* run) {
  // The reference's contigs, else (a run of reads alone) those of the reads.
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> positions;
  if (ctx.reference)
    ctx.reference->getContigs(&contigs, &positions);
  else
    contigs = ctx.reads->header().contigs;
  RangeMap wanted;
  if (ctx.intervals) {
    ctx.intervals->getRangesByContig(&wanted);
    mergeRangesByContig(&wanted);
  }
  RangeMap shards;
  for (const std::string& value : job.shards) {
    std::string text = value;
    if (!parseRangesByContig(&text[0], &shards)) return;  // the driver has refused it
  }
  mergeRangesByContig(&shards);
  std::vector<GenomeRegion> regions;
  int64_t bases = 0;
  uint32_t crc = crc32_fast(0, nullptr, 0);
  for (size_t i = 0; i < contigs.size(); ++i) {
    const Contig& c = contigs[i];
    auto add = [&](uint32_t begin, uint32_t end) {
      end = std::min(end, c.length);
      if (begin >= end) return;
      regions.push_back({c.name, i, c.length, begin, end, bases});
      bases += end - begin;
      const std::string line = std::string(c.name) + "\t" + std::to_string(begin) + "\t" + std::to_string(end) + "\n";
      crc = crc32_fast(crc, line.data(), int32_t(line.size()));
    };
    if (!ctx.intervals) {
      add(0, c.length);
      continue;
    }
    const auto w = wanted.find(c.name);
    if (w != wanted.end())
      for (const Interval& iv : w->second) add(iv.begin, iv.end);
  }
  // The unmapped reads, where the job's whole run reads them.
  const bool skipped = std::any_of(job.settings.begin(), job.settings.end(), [](const JobSetting& s) {
    return s.driver && s.option == "--skip_no_coor";
  });
  if (unmapped && !skipped && (!ctx.intervals || wanted.count(kNoCoorContig))) {
    regions.push_back({kNoCoorContig, contigs.size(), 1, 0, 1, bases});
    bases += 1;
    const std::string line = std::string(kNoCoorContig) + "\n";
    crc = crc32_fast(crc, line.data(), int32_t(line.size()));
  }
  run->genome.bases = bases;
  if (ctx.reference) run->genome.reference = absolutePath(ctx.reference->path());
  run->genome.crc = crc;
  if (bases > 0) {
    run->genome.first = placeText(placeOf(regions, 0));
    run->genome.last = placeText(placeOf(regions, bases - 1));
  }
  // The shards' stretches of each region, joined where they touch.
  for (const GenomeRegion& g : regions) {
    const auto s = shards.find(g.contig);
    if (s == shards.end()) continue;
    for (const Interval& iv : s->second) {
      const uint32_t begin = std::max(iv.begin, g.begin), end = std::min(iv.end, g.end);
      if (begin >= end) continue;
      const int64_t from = g.offset + (begin - g.begin), to = g.offset + (end - g.begin);
      if (!run->held.empty() && run->held.back().end == from)
        run->held.back().end = to;
      else
        run->held.push_back({from, to, std::string(), std::string()});
    }
  }
  for (PartStretch& h : run->held) {
    if (h.begin > 0) h.before = placeText(placeOf(regions, h.begin - 1));
    if (h.end < bases) h.after = placeText(placeOf(regions, h.end));
  }
}

}  // namespace

PartRun partRunOf(const std::string& writer, const OptionTable& options, const std::string& commandLine,
                  const JobGenome& genome, bool unmapped) {
  PartJob job = commandLineJob(writer, options, commandLine, writer);
  job.folder = workingFolder();
  job.inputs = jobInputsNow(job, options);
  PartRun run;
  run.shards = job.shards;
  run.job = wordsDigest(writer, jobIdentityWords(job));
  std::vector<std::string> values = jobValueWords(job);
  values.insert(values.begin(), writer);
  run.values = wordsDigest(writer, values);
  for (const JobInput& in : job.inputs)
    if (driverOptionName(in.option) == "--input") run.reads.push_back(in.file);
  if (genome.reference || genome.reads) placeOnGenome(job, genome, unmapped, &run);
  return run;
}

namespace {

std::string hexText(const std::string& bytes) {
  return aws::hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool fromHexText(const std::string& hex, std::string* bytes) {
  if (hex.size() != 2 * kPartJobBytes || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) *bytes += char(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return true;
}


}  // namespace

std::string partShardsText(const std::vector<std::string>& shards) {
  std::string text;
  for (size_t i = 0; i < shards.size(); ++i) text += (i ? " " : "") + recordText(shards[i]);
  return text;
}

bool parsePartShardsText(const std::string& text, std::vector<std::string>* shards) {
  std::vector<std::string> parsed;
  for (const std::string& word : splitWords(text)) {
    std::string shard;
    if (!fromRecordText(word, &shard) || shard.empty()) return false;
    parsed.push_back(std::move(shard));
  }
  if (parsed.empty()) return false;
  *shards = std::move(parsed);
  return true;
}

std::string partRunText(const PartRun& run) {
  std::string text = "job=" + hexText(run.job) + ";shards=" + partShardsText(run.shards);
  if (!run.values.empty()) {
    text += ";values=" + hexText(run.values) + ";reads=";
    for (size_t i = 0; i < run.reads.size(); ++i) {
      char id[48];
      snprintf(id, sizeof id, "%s%lld/%08x", i ? " " : "", static_cast<long long>(run.reads[i].size), run.reads[i].crc);
      text += id;
      // What the reads hold: parts of older builds did not say.
      if (!run.reads[i].content.empty()) text += "/" + run.reads[i].content;
    }
  }
  if (run.genome.bases >= 0) {
    char crc[16];
    snprintf(crc, sizeof crc, "%08x", run.genome.crc);
    text += ";genome=" + std::to_string(run.genome.bases) + "/" + crc + "/" + run.genome.first + "/" + run.genome.last;
    if (!run.genome.reference.empty()) text += ";ref=" + fieldText(run.genome.reference);
    text += ";held=";
    for (size_t i = 0; i < run.held.size(); ++i) {
      const PartStretch& h = run.held[i];
      text += (i ? " " : "") + std::to_string(h.begin) + "/" + std::to_string(h.end) + "/" + h.before + "/" + h.after;
    }
  }
  if (run.lines >= 0) text += ";lines=" + std::to_string(run.lines);
  if (!run.digest.empty()) text += ";digest=" + run.digest;
  return text;
}

bool parsePartRunText(const std::string& text, PartRun* run) {
  constexpr size_t kHexEnd = 4 + 2 * kPartJobBytes;
  if (!startsWith(text, "job=") || text.size() < kHexEnd || text.compare(kHexEnd, 8, ";shards=") != 0) return false;
  PartRun r;
  if (!fromHexText(text.substr(4, 2 * kPartJobBytes), &r.job)) return false;
  const std::vector<std::string> fields = splitAtChar(text.substr(kHexEnd + 1), ';');
  if (!parsePartShardsText(fields[0].substr(7), &r.shards)) return false;
  std::set<std::string> seen;
  for (size_t f = 1; f < fields.size(); ++f) {
    const size_t eq = fields[f].find('=');
    if (eq == std::string::npos || !seen.insert(fields[f].substr(0, eq)).second) return false;
    const std::string key = fields[f].substr(0, eq), value = fields[f].substr(eq + 1);
    if (key == "values") {
      if (!fromHexText(value, &r.values)) return false;
    } else if (key == "reads") {
      for (const std::string& id : splitWords(value)) {
        const std::vector<std::string> f = splitAtChar(id, '/');
        uint64_t size = 0;
        if (f.size() < 2 || f.size() > 3 || !parseNumber(f[0], &size) || f[1].size() != 8 ||
            f[1].find_first_not_of("0123456789abcdef") != std::string::npos)
          return false;
        FileIdentity file;
        file.size = int64_t(size);
        file.crc = uint32_t(std::strtoul(f[1].c_str(), nullptr, 16));
        if (f.size() == 3) {
          file.content = f[2];
          if (!isContentText(file.content)) return false;
        }
        r.reads.push_back(file);
      }
    } else if (key == "genome") {
      const std::vector<std::string> g = splitAtChar(value, '/');
      uint64_t bases = 0;
      GenomePlace place;
      if (g.size() != 4 || !parseNumber(g[0], &bases) || g[1].size() != 8 ||
          g[1].find_first_not_of("0123456789abcdef") != std::string::npos || !parsePlace(g[2], &place) ||
          !parsePlace(g[3], &place) || g[2].empty() != (bases == 0) || g[3].empty() != (bases == 0))
        return false;
      r.genome.bases = int64_t(bases);
      r.genome.crc = uint32_t(std::strtoul(g[1].c_str(), nullptr, 16));
      r.genome.first = g[2];
      r.genome.last = g[3];
    } else if (key == "ref") {
      if (!fromRecordText(value, &r.genome.reference) || r.genome.reference.empty()) return false;
    } else if (key == "held") {
      for (const std::string& item : splitWords(value)) {
        const std::vector<std::string> h = splitAtChar(item, '/');
        uint64_t begin = 0, end = 0;
        GenomePlace place;
        if (h.size() != 4 || !parseNumber(h[0], &begin) || !parseNumber(h[1], &end) || begin >= end ||
            !parsePlace(h[2], &place) || !parsePlace(h[3], &place) ||
            (!r.held.empty() && int64_t(begin) <= r.held.back().end))
          return false;
        r.held.push_back({int64_t(begin), int64_t(end), h[2], h[3]});
      }
    } else if (key == "lines") {
      uint64_t lines = 0;
      if (!parseNumber(value, &lines)) return false;
      r.lines = int64_t(lines);
    } else if (key == "digest") {
      if (!ByteDigest::isHex(value)) return false;
      r.digest = value;
    } else {
      return false;
    }
  }
  // Stretches lie on a genome, and within it.
  if (seen.count("held") != seen.count("genome") || seen.count("genome") > seen.count("values") ||
      seen.count("ref") > seen.count("genome") ||
      (!r.held.empty() && r.held.back().end > r.genome.bases))
    return false;
  *run = std::move(r);
  return true;
}

std::string shardOptionsText(const std::vector<std::string>& shards) {
  std::string text;
  for (const std::string& shard : shards) text += (text.empty() ? "--shard " : " --shard ") + printableText(shard);
  return text;
}

std::string runAgainText(const std::string& writer, const PartRun* run) {
  return runAgainText(writer, run ? run->shards : std::vector<std::string>());
}

std::string runAgainText(const std::string& writer, const std::vector<std::string>& shards) {
  const std::string options = shardOptionsText(shards);
  return "run again the " + writer + " run" + (options.empty() ? "" : " with " + options) + " that wrote it";
}

bool begunShardsStand(const std::vector<std::string>& begun, const PartRun* recorded, const std::string& heldDigest) {
  return !recorded || recorded->shards == begun || (!heldDigest.empty() && recorded->digest == heldDigest);
}

namespace {

// The record a text part's last line holds, where the line begins with
// prefix and reads.
bool lastLineRecord(const std::string& path, const std::string& prefix, PartRun* run) {
  std::unique_ptr<IOHandle> in = openIOHandle(path.c_str(), "r");
  const int64_t size = in ? in->size() : -1;
  char last = 0;
  if (size <= 0 || in->seek(size - 1, SEEK_SET) != size - 1 || in->read(&last, 1) != 1) return false;
  // Back from the end a piece at a time, to the line feed before the last
  // line (that which ends it aside).
  std::vector<std::string> pieces;
  int64_t at = size - (last == '\n');
  bool whole = at == 0;
  while (!whole) {
    const int64_t n = std::min<int64_t>(at, int64_t(1) << 16);
    std::string piece(size_t(n), '\0');
    if (in->seek(at - n, SEEK_SET) != at - n || in->read(&piece[0], size_t(n)) != n) return false;
    at -= n;
    const size_t feed = piece.rfind('\n');
    if (feed != std::string::npos) piece.erase(0, feed + 1);
    whole = feed != std::string::npos || at == 0;
    pieces.push_back(std::move(piece));
  }
  std::string line;
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) line += *piece;
  return line.compare(0, prefix.size(), prefix) == 0 && parsePartRunText(line.substr(prefix.size()), run);
}

}  // namespace

bool begunShardsStandAtEnd(const std::string& path, const std::string& prefix,
                           const std::vector<std::string>& begun) {
  PartRun last;
  return begunShardsStand(begun, lastLineRecord(path, prefix, &last) ? &last : nullptr);
}

std::string olderPartText(const std::string& writer, const PartRun& run) {
  return "it was written by an older build, whose parts record neither what they hold nor where it lies on their "
         "job's genome, so whether it is whole and what the other parts must hold cannot be checked: " +
         runAgainText(writer, &run) + " and give its part in its place";
}

std::string changedPartText(const std::string& writer, const PartRun& run) {
  return "what it holds is not what its run wrote (the digest its record holds of the lines before it differs): it "
         "was changed since; " +
         runAgainText(writer, &run);
}

namespace {

// The contigs of a job's reference as its .fai lists them, read once
// however many gaps a merge names; empty where it cannot be read.
std::vector<std::pair<std::string, uint64_t>> faiContigs(const std::string& reference) {
  std::vector<std::pair<std::string, uint64_t>> contigs;
  if (reference.empty()) return contigs;
  std::unique_ptr<FILE, int (*)(FILE*)> fai(fopen((reference + ".fai").c_str(), "re"), fclose);
  if (!fai) return contigs;
  char* line = nullptr;
  size_t room = 0;
  for (ssize_t n; (n = getline(&line, &room, fai.get())) > 0;) {
    const char* tab = static_cast<const char*>(memchr(line, '\t', size_t(n)));
    if (!tab) break;
    contigs.emplace_back(std::string(line, size_t(tab - line)), std::strtoull(tab + 1, nullptr, 10));
  }
  free(line);
  return contigs;
}

// The --shard value of the genome's stretch from place a to place b (both
// held by no part), naming the contigs between by the reference's contigs;
// empty where they do not hold a's and b's contigs where the places say
// (no .fai, or another reference by now).
std::string shardBetween(const GenomePlace& a, const GenomePlace& b,
                         const std::vector<std::pair<std::string, uint64_t>>& contigs) {
  auto stretch = [](const GenomePlace& p, uint64_t from, uint64_t to) {
    return regionString(p.contig, uint32_t(from - 1), uint32_t(to), uint32_t(p.length));
  };
  if (a.index == b.index) return stretch(a, a.pos, b.pos);
  std::string text = stretch(a, a.pos, a.length);
  if (b.index > a.index + 1) {
    // The unmapped reads come after the last contig.
    const bool toUnmapped = b.contig == kNoCoorContig;
    auto at = [&](const GenomePlace& p) {
      return p.index < contigs.size() && contigs[p.index].first == p.contig && contigs[p.index].second == p.length;
    };
    if (!at(a) || !(toUnmapped ? b.index == contigs.size() : at(b))) return std::string();
    for (uint64_t i = a.index + 1; i < b.index; ++i)
      text += "," + regionString(contigs[i].first, 0, kContigEnd, uint32_t(contigs[i].second));
  }
  return text + "," + stretch(b, 1, b.pos);
}

}  // namespace

void ShardsTaken::refuseTaken(const std::string& path, const PartRun& run, const std::string& key,
                              const RangeMap& ranges, bool sameReads) {
  for (const auto& [contig, list] : ranges) {
    const auto taken = held_.find({key, contig});
    if (taken == held_.end()) continue;
    const std::map<uint32_t, Held>& held = taken->second;
    for (const Interval& iv : list) {
      // The region taken that starts last at or before iv, and the one
      // after it; the regions taken are disjoint.
      auto next = held.upper_bound(iv.begin);
      const std::pair<const uint32_t, Held>* clash = nullptr;
      if (next != held.begin() && std::prev(next)->second.end > iv.begin) clash = &*std::prev(next);
      if (!clash && next != held.end() && next->first < iv.end) clash = &*next;
      if (!clash) continue;
      const size_t earlier = clash->second.part;
      const std::string region =
          regionString(contig, std::max(iv.begin, clash->first), std::min(iv.end, clash->second.end));
      if (sameReads) {
        // Where one of the two is of the first job given, the other is the
        // part to leave out.
        std::string way = "give the parts of one job of each input's reads, each shard once";
        if (firstJob_ != kNoPart && !run.values.empty() && !values_[earlier].empty()) {
          const std::string& first = values_[firstJob_];
          if (values_[earlier] != first && run.values == first)
            way = "leave out " + paths_[earlier] + ", a part of another job than that of " + paths_[firstJob_];
          else if (values_[earlier] == first && run.values != first)
            way = "leave out " + path + ", a part of another job than that of " + paths_[firstJob_];
        }
        invalidPartialFile(name_, path,
                           "it holds " + what_ + " of " + region + " of the reads that " + paths_[earlier] +
                               ", given before it, holds " + what_ + " of too (its run read the same reads as -i, "
                               "in a job of other options): the reads of an input over a stretch are counted once; " +
                               way);
      }
      if (shards_[earlier] == run.shards) {
        const std::string shards = " " + shardOptionsText(run.shards);
        invalidPartialFile(name_, path, "it is given twice: it holds what " + paths_[earlier] +
                                            ", given before it, holds (" + what_ + " of the job's run with" + shards +
                                            "); give each part once");
      }
      invalidPartialFile(name_, path,
                         "it holds " + what_ + " of " + region + ", which " + paths_[earlier] +
                             ", given before it, holds too: a shard of its job is given twice; give each shard's "
                             "part once");
    }
  }
}

void ShardsTaken::add(const std::string& path, const PartRun& run) {
  if (run.values.empty() || run.genome.bases < 0) invalidPartialFile(name_, path, olderPartText(writer_, run));
  const size_t part = paths_.size();
  RangeMap ranges;
  for (const std::string& value : run.shards) {
    std::string text = value;
    if (!parseRangesByContig(&text[0], &ranges))
      invalidPartialFile(name_, path, "its record's --shard value " + printableText(value) + " does not parse");
  }
  mergeRangesByContig(&ranges);
  // What counted its reads: its job as parts recorded it before, its job
  // by its values, and each file of reads.
  std::vector<std::pair<std::string, bool>> keys = {{"job " + run.job, false}};
  if (!run.values.empty()) keys.push_back({"values " + run.values, false});
  for (const FileIdentity& reads : run.reads) {
    // The same records in another file are the same reads.
    char id[48];
    snprintf(id, sizeof id, "reads %lld/%08x", static_cast<long long>(reads.size), reads.crc);
    keys.push_back({knowsHeldRecords(reads) ? "reads " + reads.content : std::string(id), true});
  }
  for (const auto& [key, sameReads] : keys) refuseTaken(path, run, key, ranges, sameReads);
  if (!run.values.empty()) refuseOtherJob(path, part, run);
  for (const auto& key : keys)
    for (const auto& [contig, list] : ranges) {
      std::map<uint32_t, Held>& held = held_[{key.first, contig}];
      for (const Interval& iv : list) held.emplace(iv.begin, Held{iv.end, part});
    }
  paths_.push_back(path);
  shards_.push_back(run.shards);
  reads_.emplace_back();
  for (const auto& [key, sameReads] : keys)
    if (sameReads) reads_.back().push_back(key);
  older_.push_back(std::any_of(run.reads.begin(), run.reads.end(), olderIdentity));
  values_.push_back(run.values);
  genomes_.push_back(run.genome);
  stretches_.push_back(run.held);
  std::vector<size_t>& parts = jobs_[run.values];
  if (order_ == PartOrder::kGenome) refuseOutOfOrder(path, part, run.values, parts);
  if (parts.empty()) jobOrder_.push_back(run.values);
  parts.push_back(part);
}

void ShardsTaken::addUnknown(const std::string& path, const std::string& why, const std::string& alone) {
  if (unknownPath_.empty()) {
    unknownPath_ = path;
    unknownWhy_ = why;
    unknownAlone_ = alone.empty() ? runAgainText(writer_, nullptr) : alone;
  }
}

void ShardsTaken::refuseOtherJob(const std::string& path, size_t part, const PartRun& run) {
  if (firstJob_ == kNoPart) firstJob_ = part;
  const std::string& firstValues = firstJob_ == part ? run.values : values_[firstJob_];
  if (otherJob_ == kNoPart && run.values != firstValues) otherJob_ = part;
  if (bytesPart_ == kNoPart && std::any_of(run.reads.begin(), run.reads.end(), olderIdentity)) {
    bytesPart_ = part;
    // What knows the least: bytes, records in an older build's form, or
    // the records at the file's ends.
    auto any = [&](bool (*known)(const FileIdentity&)) {
      return std::any_of(run.reads.begin(), run.reads.end(), known);
    };
    bytesKnown_ =
        any([](const FileIdentity& f) { return olderIdentity(f) && !knowsHeldRecords(f); })
            ? "its record, of an older build, knows the reads its run counted by their file's bytes, not by the "
              "reads they hold"
        : any([](const FileIdentity& f) { return olderIdentity(f) && !knowsEndsOnly(f); })
            ? "its record, of an older build, knows the reads its run counted by their records in a form this build "
              "does not make"
            : "its record knows the reads its run counted by the records at their file's ends only (an older build's "
              "record, or one of a file without its index), not by those throughout it";
    // A record names no path: the run's -i names the file.
    bytesIndex_ = any(endsOnlyForIndex) ? "index the file of reads its run read again (samtools index) and " : "";
  }
  if (otherJob_ == kNoPart) return;
  auto pathOf = [&](size_t p) { return p == part ? path : paths_[p]; };
  // Parts of two jobs: whether they counted the same reads (a file and a
  // copy of it compressed again) is known only where both parts know their
  // reads by what they hold.
  if (bytesPart_ != kNoPart) {
    const size_t other = (bytesPart_ == part ? run.values : values_[bytesPart_]) == firstValues ? otherJob_ : firstJob_;
    invalidPartialFile(name_, pathOf(bytesPart_),
                       bytesKnown_ + ": whether " + pathOf(other) + ", a part of another job (or of its "
                       "own by a later build), holds " + what_ + " of the same reads cannot be told; " + bytesIndex_ +
                           "run again the " + writer_ + " run with " +
                           shardOptionsText(bytesPart_ == part ? run.shards : shards_[bytesPart_]) + " that wrote it");
  }
  // Parts of one job only: finish() names the others' parts to leave out,
  // beside the runs that make the first job whole.
}

void ShardsTaken::refuseOutOfOrder(const std::string& path, size_t part, const std::string& values,
                                   const std::vector<size_t>& earlier) {
  // A record's stretches come in genome order, and the parts of a job hold
  // none twice (refuseTaken): a part lies before one of its job given
  // earlier where it ends at or before the latest begin of theirs.
  const std::vector<PartStretch>& held = stretches_[part];
  if (held.empty()) return;
  const auto [latest, first] = latestBegins_.emplace(values, held.front().begin);
  if (first || held.back().end > latest->second) {
    latest->second = std::max(latest->second, held.front().begin);
    return;
  }
  for (const size_t p : earlier)
    if (!stretches_[p].empty() && stretches_[p].front().begin >= held.back().end)
      invalidPartialFile(name_, path, "parts must be given in genome order: " + path + " (" +
                                          shardOptionsText(shards_[part]) + ") before " + paths_[p] + " (" +
                                          shardOptionsText(shards_[p]) + ")");
}

std::string ShardsTaken::jobDifferenceText(size_t part, size_t other) const {
  const std::string than = " than that of " + paths_[other];
  const std::vector<std::string>& a = reads_[part];
  const std::vector<std::string>& b = reads_[other];
  if (a != b) {
    std::vector<std::string> x = a, y = b;
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y ? "its run read the same files as -i in another order" + than
                  : "its run read other files as -i" + than;
  }
  const PartGenome& g = genomes_[part];
  const PartGenome& h = genomes_[other];
  if (g.bases != h.bases || g.crc != h.crc) return "its run lay on other contigs or intervals" + than;
  if (g.reference != h.reference)
    return "its run read the reference " + (g.reference.empty() ? std::string("none") : g.reference) +
           " where that of " + paths_[other] + " read " + (h.reference.empty() ? std::string("none") : h.reference);
  return "its run's options or inputs differ from those of the run of " + paths_[other];
}

void ShardsTaken::finish() {
  // A part that says nothing of what it held is named with what the others
  // leave out, which its run is to write again in its place.
  const bool unknown = !unknownPath_.empty();
  constexpr size_t kNone = size_t(-1);
  // A job that counts reads an earlier job counts too is another job over
  // the same reads (another reference, other options, its inputs in
  // another order): no set of its parts joins the earlier job's, which
  // count each stretch of those reads once. Its parts are left out.
  std::vector<size_t> foreignTo(jobOrder_.size(), kNone);  // the earlier job
  {
    std::map<std::string, size_t> counted;  // a file of reads -> the first job that counts it
    for (size_t j = 0; j < jobOrder_.size(); ++j)
      for (const size_t p : jobs_[jobOrder_[j]])
        for (const std::string& reads : reads_[p]) {
          const auto [at, fresh] = counted.emplace(reads, j);
          if (!fresh && at->second != j && foreignTo[j] == kNone) foreignTo[j] = at->second;
        }
  }
  // Where one job is taken, every later job's parts are left out, over the
  // same reads or not.
  std::vector<bool> sameReads(jobOrder_.size());
  for (size_t j = 0; j < jobOrder_.size(); ++j) {
    sameReads[j] = foreignTo[j] != kNone;
    if (taken_ == JobsTaken::kOne && j > 0 && !sameReads[j]) foreignTo[j] = 0;
  }
  auto partsText = [&](size_t j) {
    std::vector<std::string> paths;
    for (const size_t p : jobs_[jobOrder_[j]]) paths.push_back(paths_[p]);
    return listedText(paths, paths.size());
  };
  // The jobs whose parts leave stretches out, each with what it lacks and
  // the way to make it whole.
  struct Incomplete {
    size_t job, first;
    std::string shard, what, way;
    bool plural;
  };
  std::vector<Incomplete> incomplete;
  for (size_t j = 0; j < jobOrder_.size(); ++j) {
    if (foreignTo[j] != kNone) continue;
    const std::vector<size_t>& parts = jobs_[jobOrder_[j]];
    const size_t first = parts[0];
    const PartGenome& genome = genomes_[first];
    // Each stretch, by where it begins; none overlap (add refused them).
    std::vector<std::pair<const PartStretch*, size_t>> stretches;
    for (const size_t p : parts) {
      if (genomes_[p].bases != genome.bases || genomes_[p].crc != genome.crc)
        invalidPartialFile(name_, paths_[p], "it lies on another genome than " + paths_[first] +
                                                 ", a part of its job (its reference or intervals changed between "
                                                 "the runs): run the job's shards again on one reference");
      for (const PartStretch& h : stretches_[p]) stretches.emplace_back(&h, p);
    }
    std::sort(stretches.begin(), stretches.end(),
              [](const auto& x, const auto& y) { return x.first->begin < y.first->begin; });
    // Parts joined one after the other: a part whose stretches lie on both
    // sides of another part's, or of a stretch no part holds, has no place
    // among them (broken); runs over the stretches between the others take
    // its place. The first such part, and the part it lies around.
    std::vector<bool> broken(order_ == PartOrder::kGenome ? paths_.size() : 0, false);
    size_t around = kNone, inside = kNone;
    if (order_ == PartOrder::kGenome) {
      std::vector<bool> seen(paths_.size(), false);
      size_t lastPart = kNone;
      int64_t at = 0;
      for (const auto& [h, p] : stretches) {
        if (p != lastPart || h->begin > at) {
          if (seen[p] && !broken[p]) {
            broken[p] = true;
            if (around == kNone && h->begin == at) {
              around = p;
              inside = lastPart;
            }
          }
          seen[p] = true;
        }
        lastPart = p;
        at = h->end;
      }
    }
    // Every stretch that the parts (all, or those not broken) leave out:
    // from the place after the last one held to the place before the next,
    // with the parts on either side.
    struct Gap {
      std::string from, to;
      int64_t bases;
      size_t before, after;
    };
    auto gapsOf = [&](bool all) {
      std::vector<Gap> gaps;
      int64_t at = 0;
      const PartStretch* last = nullptr;
      size_t lastPart = kNone;
      for (const auto& [h, p] : stretches) {
        if (!all && broken[p]) continue;
        if (h->begin > at) gaps.push_back({last ? last->after : genome.first, h->before, h->begin - at, lastPart, p});
        at = h->end;
        last = h;
        lastPart = p;
      }
      if (at < genome.bases)
        gaps.push_back({last ? last->after : genome.first, genome.last, genome.bases - at, lastPart, kNone});
      return gaps;
    };
    const std::vector<Gap> gaps = gapsOf(true);
    const bool anyBroken = std::find(broken.begin(), broken.end(), true) != broken.end();
    if (gaps.empty() && !anyBroken) continue;
    // The job's parts of an older build know their reads by their file's
    // bytes: beside the part of a run of this build, which knows them by
    // what they hold, whether the two count the same reads once cannot be
    // told. They are run again too, each over its own shards in its place;
    // where parts interleave, over the stretches between the others.
    std::vector<bool> older(paths_.size(), false);
    std::vector<std::string> olderPaths;
    for (const size_t p : parts) {
      if (!older_[p]) continue;
      older[p] = true;
      olderPaths.push_back(paths_[p]);
      if (anyBroken) broken[p] = true;
    }
    const std::vector<Gap> runGaps = anyBroken ? gapsOf(false) : gaps;
    // The shards of a gap, as a --shard value of a run that writes the
    // missing part, or what names them where the contigs between two places
    // cannot be named.
    bool runnable = true, unmapped = false;
    std::vector<std::pair<std::string, uint64_t>> contigs;
    bool contigsRead = false;
    auto shardOf = [&](const Gap& gap) {
      GenomePlace a, b;
      parsePlace(gap.from, &a);
      parsePlace(gap.to, &b);
      if (b.index > a.index + 1 && !contigsRead) {
        contigs = faiContigs(genome.reference);
        contigsRead = true;
      }
      std::string text = shardBetween(a, b, contigs);
      if (text.empty()) {
        runnable = false;
        const uint64_t between = b.index - a.index - 1;
        text = a.contig + ":" + std::to_string(a.pos) + "-" + std::to_string(a.length) + ", the " +
               std::to_string(between) + (between == 1 ? " contig" : " contigs") + " after it in its reference, " +
               b.contig + ":1-" + std::to_string(b.pos);
      }
      return text;
    };
    std::string shard;
    int64_t missing = 0;
    for (const Gap& gap : gaps) {
      GenomePlace b;
      parsePlace(gap.to, &b);
      unmapped = unmapped || b.contig == kNoCoorContig;
      shard += (shard.empty() ? "" : ",") + shardOf(gap);
      missing += gap.bases;
    }
    // The runs that write what the parts leave out: for parts added up, one
    // value for all of it; for parts joined in order, one for each stretch
    // between two parts, each given between those two.
    std::vector<MissingRuns> runs;
    auto path = [&](size_t part) { return part == kNone ? std::string() : paths_[part]; };
    // A run's value among the runs, placed after the part of this build
    // passed last (before).
    std::string before;
    auto addRun = [&](const std::string& value) {
      if (runs.empty() || !runs.back().after.empty() || runs.back().before != before)
        runs.push_back({{}, before, std::string()});
      for (std::string& v : runnableShards(value)) runs.back().shards.push_back(std::move(v));
    };
    auto partShards = [&](size_t p) {
      std::string value;
      for (const std::string& s : shards_[p]) value += (value.empty() ? "" : ",") + s;
      return value;
    };
    if (order_ == PartOrder::kAny) {
      addRun(shard);
      for (const size_t p : parts)
        if (older[p]) addRun(partShards(p));
    } else if (olderPaths.empty() || anyBroken) {
      for (const Gap& gap : runGaps) runs.push_back({runnableShards(shardOf(gap)), path(gap.before), path(gap.after)});
    } else {
      // The gaps and the older parts' runs in genome order, each group
      // placed between the parts of this build around it.
      size_t g = 0;
      int64_t at = 0;
      std::vector<bool> named(paths_.size(), false);
      for (const auto& [h, p] : stretches) {
        if (h->begin > at) addRun(shardOf(gaps[g++]));
        at = h->end;
        if (!older[p]) {
          if (!runs.empty() && runs.back().after.empty()) runs.back().after = paths_[p];
          before = paths_[p];
        } else if (!named[p]) {
          named[p] = true;
          addRun(partShards(p));
        }
      }
      if (g < gaps.size()) addRun(shardOf(gaps[g]));
    }
    std::vector<std::string> replaced;
    for (size_t p = 0; p < paths_.size(); ++p)
      if ((p < broken.size() && broken[p]) || older[p]) replaced.push_back(paths_[p]);
    // The parts given besides those, which the runs' parts join.
    const bool others = replaced.size() < parts.size();
    if (unknown) replaced.push_back(unknownPath_);
    const std::string way =
        runnable ? missingRunsText(writer_, runs, replaced, others,
                                   order_ == PartOrder::kGenome)
                 : "run the job's " + writer_ + " run over them (with --shard and the names of the contigs "
                   "between, which the reference's .fai lists; " +
                       (genome.reference.empty() ? std::string("the job read none")
                                                 : "its " + genome.reference + " is not the job's reference here") +
                       ")" + (replaced.empty() ? "" : " in place of " + listedText(replaced, replaced.size())) +
                       " and merge its part with these";
    const bool one = olderPaths.size() == 1;
    const std::string why =
        olderPaths.empty()
            ? std::string()
            : std::string(one ? " (the record of " : " (the records of ") + listedText(olderPaths, olderPaths.size()) +
                  (one ? " knows the reads its run" : " know the reads their runs") + " counted as an older build "
                  "knew them, by their file's bytes or by less than the records throughout it, not as this build "
                  "does: beside " + (one ? "it" : "them") + " a part of this build cannot be told from one of another "
                  "job over the same reads)";
    if (gaps.empty()) {
      // Nothing missing: parts that interleave.
      invalidPartialFile(name_, paths_[std::max(around, inside)],
                         "parts must be given in genome order: " + paths_[around] + " (" +
                             shardOptionsText(shards_[around]) + ") lies on both sides of " + paths_[inside] + " (" +
                             shardOptionsText(shards_[inside]) + "): the shards of the two parts interleave, so no "
                             "order of them merges them; " + way + why);
    }
    const int64_t bases = genome.bases - (genome.last.compare(0, strlen(kNoCoorContig) + 1,
                                                              std::string(kNoCoorContig) + ":") == 0);
    const int64_t basesMissing = missing - unmapped;
    std::string what = basesMissing > 0 ? std::to_string(basesMissing) + " of its " + std::to_string(bases) + " bases"
                                        : std::string();
    if (unmapped) what += (what.empty() ? "its unmapped reads (NO_COOR)" : " and its unmapped reads (NO_COOR)");
    incomplete.push_back({j, first, shard, what, way + why, basesMissing > 1 || unmapped});
  }
  if (unknown) {
    if (!incomplete.empty()) {
      const Incomplete& lead = incomplete[0];
      invalidPartialFile(name_, unknownPath_,
                         unknownWhy_ + ": the parts given besides it leave out " + lead.shard + " of the job of " +
                             paths_[lead.first] + " (" + lead.what + (lead.plural ? " are" : " is") +
                             " in no part given): " + lead.way);
    }
    if (paths_.empty()) invalidPartialFile(name_, unknownPath_, unknownWhy_ + ": " + unknownAlone_);
    invalidPartialFile(name_, unknownPath_,
                       unknownWhy_ + ": the parts given besides it hold the whole of their job" +
                           (jobOrder_.size() > 1 ? "s" : "") + ": merge them without it");
  }
  const auto foreign = std::find_if(foreignTo.begin(), foreignTo.end(), [&](size_t to) { return to != kNone; });
  if (incomplete.empty() && foreign == foreignTo.end()) return;
  if (incomplete.empty()) {
    // The earlier job is whole without it.
    const size_t j = size_t(foreign - foreignTo.begin());
    const std::vector<size_t>& parts = jobs_[jobOrder_[j]];
    const size_t other = jobs_[jobOrder_[*foreign]][0];
    if (taken_ == JobsTaken::kOne)
      invalidPartialFile(name_, paths_[parts[0]],
                         "it is a part of another job than " + paths_[other] + " (" +
                             jobDifferenceText(parts[0], other) + "): " + what_ + " of two jobs are not added up, "
                             "and the job of " + paths_[other] + " is whole without it: leave it out" +
                             (parts.size() == 1 ? "" : ", and the parts of its job given with it: " + partsText(j)));
    invalidPartialFile(name_, paths_[parts[0]],
                       "it is a part of another job than that of " + paths_[other] + ", over the same reads (" +
                           jobDifferenceText(parts[0], other) + "): a merge counts the reads of an input over a "
                           "stretch once, and the job of " + paths_[other] + " is whole without it: leave it out" +
                           (parts.size() == 1 ? "" : ", and the parts of its job given with it: " + partsText(j)));
  }
  // The first job's refusal, which names the others' parts: each way on
  // alone would leave them as they are.
  const Incomplete& lead = incomplete[0];
  const size_t parts = jobs_[jobOrder_[lead.job]].size();
  std::string way;
  for (size_t j = 0; j < foreignTo.size(); ++j) {
    if (foreignTo[j] == kNone) continue;
    const size_t first = jobs_[jobOrder_[j]][0], other = jobs_[jobOrder_[foreignTo[j]]][0];
    way += "leave out " + partsText(j) + (jobs_[jobOrder_[j]].size() == 1 ? ", a part" : ", parts") +
           " of another job than that of " + paths_[other] +
           (sameReads[j] ? " over the same reads (" + jobDifferenceText(first, other) + "), which a merge counts once; "
                         : " (" + jobDifferenceText(first, other) + "): " + what_ + " of two jobs are not added up; ");
  }
  way += lead.way;
  for (size_t i = 1; i < incomplete.size(); ++i) {
    const Incomplete& other = incomplete[i];
    way += "; " + paths_[other.first] + " is a part of another job (" + jobDifferenceText(other.first, lead.first) +
           "), whose parts leave out " + other.shard + " too: leave out " + partsText(other.job) +
           ", or for that job " + other.way;
  }
  throw InputError(formatError(
      "%s: No partial file holds %s of the job of %s: a part of the job is missing (%s %s in no part given; %zu "
      "partial file%s of the job given): %s\n",
      name_.c_str(), lead.shard.c_str(), paths_[lead.first].c_str(), lead.what.c_str(), lead.plural ? "are" : "is",
      parts, parts == 1 ? "" : "s", way.c_str()));
}

const char kHeaderVersion[] = "\"kelmaron-genomics-201808.03\"";

std::string commandLineHeaderValue(const std::string& name, const std::string& quoted) {
  return "<ID=" + name + ",Version=" + kHeaderVersion + ",Date=" + headerDate() + ",CommandLine=" + quoted + ">";
}

std::string headerDate() {
  char date[32];
  const time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  if (strftime(date, sizeof date, "\"%FT%TZ\"", &utc) == 0) date[0] = '\0';
  return date;
}
