#ifndef DRIVER_ALGO_JOBPARTS_MERGEPARTS_H
#define DRIVER_ALGO_JOBPARTS_MERGEPARTS_H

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
//     otherwise the same header (definitions, contigs, samples). Where the
//     runs record their inputs (below), an input is the same file however
//     its path was written, and the lines that say where the reference lay
//     (its path, the assembly guessed from it) are not compared: the parts
//     may have run in folders of their own;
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
//
// The output of a merge keeps the first part's header, and records which
// shards it joined, so that a merge given it beside a part it holds (or a
// reader) knows what the file holds:
//
//   ##KelmaronJoinedShards=chr1:1-1000000 chr1:1000001-2000000,chr2
//
// (every part's --shard values, blank-separated, in the parts' order).
// Where a later run takes only the whole job's output (the caller's
// --sv_solver), the merge also records how many records it holds, so that
// the reader can tell a file that lost records (or gained some) since the
// merge:
//
//   ##KelmaronJoinedRecords=26
//
// Both lines are the files' bookkeeping between the merges and their
// readers: a run that reads such a file leaves them out of its own output.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/jobparts/FileIdentity.h"
#include "readdata/reference/Interval.h"

class FAHandle;
class IntervalList;
class OptionTable;
class ReadCache;

// The genome a run lies on: its reference (else, a run of reads alone, the
// contigs of its reads) and its intervals (none: the whole genome).
struct JobGenome {
  FAHandle* reference = nullptr;
  ReadCache* reads = nullptr;
  IntervalList* intervals = nullptr;
};

// A part's header lines, without their line feeds: every line from the
// start of the file up to its "#CHROM" line.
struct PartHeader {
  std::string path;
  std::vector<std::string> lines;
  // How refusals name the file: a merge's "partial file", or what an option
  // gives ("--pre_output file").
  std::string label = "partial file";
};

// Reads the header of the partial file path (BGZF when its name ends in
// ".gz"). Refuses a file that cannot be read, an empty one and one without a
// VCF header.
PartHeader readPartHeader(const std::string& name, const std::string& path,
                          const std::string& label = "partial file");

// Whether a part's header records a run of the algorithm writer (its
// "##KelmaronCommandLine.WRITER" line).
bool recordsCommandLineOf(const PartHeader& part, const std::string& writer);

// The contigs of a part's "##contig" lines, in order, with their lengths (0
// when a line gives none).
std::vector<std::pair<std::string, uint32_t>> partContigs(const PartHeader& part);

// Refuses the partial file path of a merge by the algorithm name:
// InputError (a std::runtime_error) "Error: NAME: Invalid partial file
// PATH: WHY".
[[noreturn]] void invalidPartialFile(const std::string& name, const std::string& path, const std::string& why);

// Refuses (invalidPartialFile) the first part of parts that names the file
// of one given before it, however its path is spelled: "it is given twice:
// it is the file P, given before it; give each part once". One stat a part.
void refuseRepeatedParts(const std::string& name, const std::vector<std::string>& parts);
// The same for a file read by the algorithm name, named by its label:
// "Error: NAME: Invalid LABEL PATH: WHY".
[[noreturn]] void invalidPart(const std::string& name, const PartHeader& part, const std::string& why);
// Refuses the part at path of a merge by the algorithm name, written by the
// algorithm writer (whose option rows are options), where it is cut short
// (cutShortText): "Error: NAME: Invalid partial file PATH: it is cut short
// (...), so records its run wrote are missing: run again the WRITER run with
// --shard S that wrote it", the shards its header records ("merge again the
// parts (of S) that made it" for a merge's output; "run again the WRITER run
// that wrote it" where it records none); a part named .gz that holds no
// BGZF is refused as such (notBgzfText). The check of a part
// checkMergeParts makes, for a merge that makes no other.
void refuseCutPart(const std::string& name, const OptionTable& options, const std::string& path,
                   const std::string& writer);

// The header lines of a merge's output that list the shards it joined and
// count its records.
constexpr char kJoinedShardsKey[] = "KelmaronJoinedShards";
constexpr char kJoinedRecordsKey[] = "KelmaronJoinedRecords";

// What the files of a job record of where it ran, for a merge of its parts
// (a sharded run's VCF part records it) and for a later run of the job that
// reads them (the caller's --sv_solver): the folder it ran in, and
// for each file its command line names as an input (reads, reference,
// interval and known-sites files), the option and value as written, the
// file's path resolved there, its size, the CRC-32 of its first and last
// 64 KiB and what it holds (FileIdentity.h; older builds wrote no content):
//
//   ##KelmaronJobFolder=/data/run1
//   ##KelmaronJobInput=option=-r;value=ref.fa;size=3101804739;crc32=9a0b1c2d;content=all:5e6f7a8b90c1d2e3f405162738495a6b;path=/data/run1/ref.fa
//
// ('%', ';' and bytes other than printable ASCII written as %XX). The
// identity tells another file under the same name, or one rewritten in
// place, from the file the job read, and it
// holds no place nor time: a job moved whole with its inputs is the same
// job, and so are runs of it from other folders, whatever paths named the
// inputs there (jobIdentityWords). A merge for the solver keeps the first
// part's lines; outputs for the user leave them out. Their keys are
// kJobFolderKey and kJobInputKey (VCFWriter.h), where a merge that copies a
// part's header leaves them out.

// One input of a job's record.
struct JobInput {
  std::string option, value;  // as the job's settings hold them (JobSetting)
  FileIdentity file;
};

// One setting of the command line a file records, as a run that reads the
// file compares it with its own (the caller's --sv_solver): an option with
// its value, or a positional word of the segment (option empty).
struct JobSetting {
  bool driver = false;  // given to the driver, before the first --algo
  bool output = false;  // names a file the run writes: its positional output, or an option's
  // A value of a row that lists inputs as the segment's words after its
  // output do (OptionDef::listsInputs): one with those.
  bool listed = false;
  // The driver's options as written ("-i", "--interval"); the segment's by
  // their row's whole name ("--min_tumor_lod"), else as written.
  std::string option;
  // Empty for a flag. A value written with blanks ("--sv_map_cmd 'bwa mem'")
  // is recorded as words: it takes the words up to the next option of the
  // table, or up to the segment's last word; in a segment whose table lists
  // inputs (listed), whose words after the output are inputs, one word.
  std::string value;
};

// What a file's header says of the job whose run wrote it.
struct PartJob {
  // The words every file of the job shares: the command line but for the
  // --shard list, the run's own outputs and the settings that change
  // nothing written (thread count, temporary directory, progress).
  std::vector<std::string> key;
  // The shards the file holds: its joined-shards line's, else its run's
  // --shard values; none for the output of a whole run.
  std::vector<std::string> shards;
  std::vector<std::string> intervals;  // --interval values
  int32_t padding = 0;                 // --interval_padding
  // Whether shards come from the file's joined-shards line (a merge's
  // output), not from its run's --shard values.
  bool joined = false;
  // The count of its joined-records line; -1 without one.
  int64_t records = -1;
  // The driver's options but the free ones (key), then the writer's
  // segment, in command-line order.
  std::vector<JobSetting> settings;
  // The same, each option's value one word (the rest positional words), as
  // the values of the job are compared (jobValueWords).
  std::vector<JobSetting> values;
  // The words of key that name an input (a value of a setting readsFile
  // takes): which word, and the setting's option and value as settings
  // hold them. A word "--opt=VALUE" ends with its value.
  struct KeyInput {
    size_t word;
    std::string option, value;
  };
  std::vector<KeyInput> keyInputs;
  // Where the job ran and the inputs it read; the folder is empty in a file
  // written before jobs recorded them.
  std::string folder;
  std::vector<JobInput> inputs;
};

// Whether the setting names a file a run of the algorithm whose option rows
// are options reads: the driver's reads, reference, calibration table or
// interval file, the value of a row that reads a file, or a positional word
// of the segment after its output (the inputs of a joint caller).
bool readsFile(const JobSetting& setting, const OptionTable& options);

// The record lines (key and value) of a job run in the working folder that
// read inputs.
std::vector<std::pair<std::string, std::string>> jobRecordLines(const std::vector<JobInput>& inputs);

// The record lines of this run of the algorithm writer (whose option rows
// are options) by its command line (algoCommandLine), with its inputs as
// they are now: what its parts' headers hold of their job.
std::vector<std::pair<std::string, std::string>> runJobRecordLines(const std::string& writer,
                                                                   const OptionTable& options,
                                                                   const std::string& commandLine);

// The input of job recorded for the setting's option and value; null when
// there is none.
const JobInput* findJobInput(const PartJob& job, const std::string& option, const std::string& value);

// The inputs of a job's settings that read files (readsFile), those that
// keep takes (all without it), each that is a regular file here by its
// identity now: the record of a run of the job in the working folder. What
// is no file here (an interval given as a region) is left out: it is
// compared as written.
std::vector<JobInput> jobInputsNow(const PartJob& job, const OptionTable& options,
                                   bool (*keep)(const JobSetting&) = nullptr);

// What a job is, whatever words named its inputs: its key, each input the
// job records (a file of the job's record, by its size and CRC-32) in the
// place of the words that named it. Two runs of one job give the same
// words from any folder, by relative, absolute or '../' paths, links or
// copies of the inputs; a file written before jobs recorded their inputs
// gives its key as written. The words are those of the command line as
// written otherwise: what the parts of an additive merge recorded before
// they recorded their job's values (PartRun::job).
std::vector<std::string> jobIdentityWords(const PartJob& job);

// Whether every input job records says what its file holds: records of this
// build do, an older build's do not.
bool allInputsHoldContent(const PartJob& job);

// What a job is by its settings' values, whatever their spelling: each
// setting as "OPTION" NUL "VALUE" (the driver's by their long names, "-r x",
// "--reference x" and "--reference=x" alike; an output's value "<output>";
// an input the job records, with byIdentity, by its size, CRC-32 and, where
// every input the job records says so, what it holds; a file of records by
// the records it holds alone), the driver's settings before the segment's,
// each part sorted by option, the settings of one option in the order given
// (several -i), but for those that are sets: the -i of a job that names its
// tumour sample (--tumor_sample), which tells its samples by name, and the
// inputs of a row that lists them (listed) with the words after the output,
// its own first, as the run reads them. A --replace_rg names the -i it
// applies to. The positional output is left out.
std::vector<std::string> jobValueWords(const PartJob& job, bool byIdentity = true);

// Where a part of an additive merge lies on the genome of its job: the
// regions it must cover (the reference's contigs in their order, or the
// job's --interval regions, padded and merged) laid end to end as bases
// 0 to bases - 1, and the stretches of them its shards hold, each with the
// genome's place ("CONTIG:POS", 1-based) of the base before it and of the
// base after it (empty at the genome's ends), so that a merge names what
// no part holds without the genome's contigs.
// A job whose whole run reads the unmapped reads (an algorithm that counts
// them, without --skip_no_coor, and without --interval or with one that
// names NO_COOR) has them as the genome's last base: the part of --shard
// NO_COOR holds it.
struct PartGenome {
  int64_t bases = -1;  // -1: not recorded (a part written before)
  uint32_t crc = 0;    // of the regions' text, to tell another genome of the same length
  std::string first, last;  // the places of its first and last bases
  // The reference whose contigs the genome lays out (an absolute path), so
  // that a merge may name the contigs between two places; empty where the
  // reads' contigs do.
  std::string reference;
};
struct PartStretch {
  int64_t begin = 0, end = 0;  // [begin, end) of the genome's bases
  std::string before, after;
};

// A part's record of the run that wrote it, for the merges that add parts
// up (QualCal's tables, Dedup's metrics, TNsnv's call statistics), which
// count the reads of one input over one stretch once, take parts of other
// reads (lanes) over one shard, and take the parts of each job whole.
//
// A part begins with its shards, the first bytes of any part of this build
// (kPartShardsKey), and ends with its record, which holds the digest of
// every byte before it (ByteDigest.h): a part whose record is missing or
// does not match is cut or changed, and is written again by the run of the
// shards it begins with. Parts of the build before held no digest: they
// count their lines (text) or are whole by their layout (tables), and are
// checked so. Parts written before that recorded only their shards and job
// (the SHA-256 of its identity words, jobIdentityWords, each ended by a
// zero byte), or nothing: what they hold cannot be shown whole, nor where
// they lie on their job's genome, and a merge refuses them
// (olderPartText).
struct PartRun {
  std::vector<std::string> shards;
  std::string job;  // kPartJobBytes bytes
  // Recorded since: the SHA-256 of the job's values (jobValueWords, each
  // ended by a zero byte, after the writer's name); empty before.
  std::string values;
  // The identities of the reads it counted (the driver's -i that are files):
  // size, CRC-32 and, since reads are known by the records they hold, what
  // they hold.
  std::vector<FileIdentity> reads;
  PartGenome genome;
  std::vector<PartStretch> held;
  // A text part's count of its lines (Dedup's metrics of the build before,
  // whose record is their second line); -1 without one.
  int64_t lines = -1;
  // The digest of every byte of the part before its record (ByteDigest);
  // empty in a part of an earlier build.
  std::string digest;
};
constexpr size_t kPartJobBytes = 32;

// The key of what a part of this build begins with: its run's --shard
// values, each as the record writes it (partShardsText). Text parts begin
// with the line "#KelmaronPartShards: S1 S2" (Dedup's metrics) or
// "##KelmaronPartShards=S1 S2" (TNsnv's call statistics); a partial table
// with the key and the shards in its binary form.
constexpr char kPartShardsKey[] = "KelmaronPartShards";
std::string partShardsText(const std::vector<std::string>& shards);
// The shards back; false when text is no such list.
bool parsePartShardsText(const std::string& text, std::vector<std::string>* shards);

// Why a merge refuses a part of an earlier build whose record holds
// neither its job's values nor where it lies on its job's genome: "it was
// written by an older build, ...: run again the WRITER run with --shard S
// that wrote it and give its part in its place".
std::string olderPartText(const std::string& writer, const PartRun& run);

// Why a merge refuses a text part whose record's digest is not that of the
// lines before it: "what it holds is not what its run wrote (...): it was
// changed since; run again the WRITER run with --shard S that wrote it".
std::string changedPartText(const std::string& writer, const PartRun& run);

// The record of a run of the algorithm writer (whose option rows are
// options) in the working folder, by its command line (algoCommandLine),
// with its inputs as they are now, and with genome where it lies on the
// job's genome, whose last base are the
// unmapped reads where the writer counts them (unmapped) and the job's
// whole run reads them. Throws std::runtime_error when the digest cannot be
// made.
PartRun partRunOf(const std::string& writer, const OptionTable& options, const std::string& commandLine,
                  const JobGenome& genome = {}, bool unmapped = false);

// The record as a text line's value, "job=HEX;shards=S1 S2", then what
// later parts record: ";values=HEX;reads=SIZE/CRC[/KIND:HEX] ...;genome=
// BASES/CRC/FIRST/LAST;ref=PATH;held=BEGIN/END/BEFORE/AFTER ...;lines=N;
// digest=HEX"
// (each text's '%', ';', blanks, ',', '/' and bytes other than printable
// ASCII as %XX), and back; false when text is no such value.
std::string partRunText(const PartRun& run);
bool parsePartRunText(const std::string& text, PartRun* run);

// A part's shards as the options of its run: "--shard S1 --shard S2".
std::string shardOptionsText(const std::vector<std::string>& shards);
// The way on for a damaged part: "run again the WRITER run with --shard S
// that wrote it" (without shards where run is null or records none).
std::string runAgainText(const std::string& writer, const PartRun* run);
// The same for a part of the run with those --shard values.
std::string runAgainText(const std::string& writer, const std::vector<std::string>& shards);

// Whether the shards a part begins with (begun) stand as those of the run
// that writes it again, where a merge refuses the part: unless its record
// (recorded, as read; null where none reads) names others. Where the two
// differ one was changed since, and those it begins with stand only where
// the digest of the bytes before the record (heldDigest; empty where they
// were not all read) is the one the record holds. A part whose shards do
// not stand is taken as one that says nothing of its run
// (ShardsTaken::addUnknown): the parts given besides it tell its shards.
bool begunShardsStand(const std::vector<std::string>& begun, const PartRun* recorded,
                      const std::string& heldDigest = std::string());

// begunShardsStand for a text part refused for a line before its record
// was read: against its record as its last line holds it, where that line
// begins with prefix and reads (parsePartRunText). Reads the last line
// alone; one that cannot be read names no shards.
bool begunShardsStandAtEnd(const std::string& path, const std::string& prefix,
                           const std::vector<std::string>& begun);

// Whether a merge takes its parts in any order (it sorts what they hold) or
// joins them one after the other, so that they must come in genome order.
enum class PartOrder { kAny, kGenome };

// Whether a merge adds up the parts of several jobs (over other reads,
// lanes) or takes those of one job only.
enum class JobsTaken { kLanes, kOne };

// The parts a merge that adds parts up takes, one after the other: refuses
// (invalidPartialFile) a part that holds a region of a job's shards that a
// part taken before it holds, naming both: "it is given twice: it holds
// what P, given before it, holds (WHAT of the job's run with --shard S);
// give each part once" where it holds the same shards, else "it holds WHAT
// of REGION, which P, given before it, holds too: a shard of its job is
// given twice; give each shard's part once"; and one whose reads are a file
// that a part taken before it counted over a region it holds too, whatever
// the job ("... of the same reads ..."). WHAT says what parts hold ("the
// counts"). A part whose record lacks its job's values or genome (an
// older build's) is refused (olderPartText). Then finish() refuses a job
// (by its values) whose parts leave out a region of its genome, with the
// runs that write it ("run the job's WRITER run with --shard S and merge
// its part with these"; several where a --shard value would be longer than
// one argument of a command may be). The refusal names the parts of the
// other jobs given whose parts leave regions out too, to be completed or
// left out, and those of a job that counts the reads of an earlier one
// (another reference, other options, the inputs in another order), to be
// left out. A part that cannot be taken and does not say which shards it
// held (an empty file, one cut inside its first bytes, a whole run's
// output, a part of a build before parts recorded their run) is refused
// there first, with the shards the parts given besides it leave out:
// "Error: NAME: Invalid partial file P: WHY: the parts given besides it
// leave out S of the job of Q (...): run the job's WRITER run with --shard
// S in place of P and merge its part with these", or that they hold their
// whole job. With PartOrder::kGenome (a merge that joins its parts' lines
// one after the other) it refuses a part of a job that lies wholly before
// one of its job given before it: "parts must be given in genome order: P
// (--shard S) before Q (--shard T)"; and at finish() a part whose
// stretches lie on both sides of another's ("P (--shard S) lies on both
// sides of Q (--shard T): the shards of the two parts interleave, ...") or
// of a region no part holds: runs over the regions between the other
// parts take its place ("in place of P"), a run for each such region, and
// the refusal says where each run's part goes among the parts given ("the
// part of --shard S between P and Q").
class ShardsTaken {
 public:
  ShardsTaken(const std::string& name, const std::string& what, const std::string& writer = std::string(),
              PartOrder order = PartOrder::kAny, JobsTaken jobs = JobsTaken::kLanes)
      : name_(name), what_(what), writer_(writer.empty() ? name : writer), order_(order), taken_(jobs) {}
  void add(const std::string& path, const PartRun& run);
  // A part that cannot be taken, for why, and does not say what it held:
  // finish() refuses the first one given, where no other part is given
  // with the way on alone ("run again the WRITER run that wrote it" where
  // empty).
  void addUnknown(const std::string& path, const std::string& why, const std::string& alone = std::string());
  void finish();

 private:
  struct Held {
    uint32_t end;
    size_t part;
  };
  // Refuses path where it holds a region of ranges that a part taken before
  // holds under key.
  void refuseTaken(const std::string& path, const PartRun& run, const std::string& key,
                   const RangeMap& ranges, bool sameReads);
  // Refuses path (part) where it is of another job (values) than a part
  // given before it, and the parts of either job know their reads by their
  // files' bytes (an older build's), or the merge takes one job.
  void refuseOtherJob(const std::string& path, size_t part, const PartRun& run);
  // Refuses path (part) where it lies before a part of its job (values)
  // given before it (earlier).
  void refuseOutOfOrder(const std::string& path, size_t part, const std::string& values,
                        const std::vector<size_t>& earlier);
  // How the job of part differs from that of other, as far as their
  // records tell: "its run read other files as -i than that of P", ...
  std::string jobDifferenceText(size_t part, size_t other) const;
  static constexpr size_t kNoPart = size_t(-1);
  std::string name_, what_, writer_;
  PartOrder order_;
  JobsTaken taken_;
  std::vector<std::string> paths_;
  std::vector<std::vector<std::string>> shards_;
  std::vector<std::vector<std::string>> reads_;  // each part's files of reads, as held_ keys them
  std::vector<bool> older_;  // each part's record knows its reads as an older build's does (olderIdentity)
  std::vector<std::string> values_;
  // The first part that records its job's values, the first of another
  // job than that, and the first that knows its reads by their bytes.
  size_t firstJob_ = kNoPart, otherJob_ = kNoPart, bytesPart_ = kNoPart;
  std::string bytesKnown_;  // what bytesPart_'s record knows its reads by, as a refusal says it
  std::string bytesIndex_;  // how its files are indexed again before its run, where that is what it lacks
  // (what counted it: the job, or the reads, contig) -> begin -> the region
  // taken there, disjoint.
  std::map<std::pair<std::string, std::string>, std::map<uint32_t, Held>> held_;
  // The parts of each job by its values.
  std::map<std::string, std::vector<size_t>> jobs_;
  std::vector<std::string> jobOrder_;  // the jobs by their first part
  std::map<std::string, int64_t> latestBegins_;  // of each job's parts taken, with kGenome
  std::vector<PartGenome> genomes_;
  std::vector<std::vector<PartStretch>> stretches_;
  std::string unknownPath_, unknownWhy_, unknownAlone_;  // the first part addUnknown was given
};

// The job of a file written by the algorithm writer (whose option rows are
// options, to tell its segment's option values from its positional output),
// read by the algorithm name. Refuses a file whose header records no run of
// writer.
PartJob readPartJob(const std::string& name, const OptionTable& options, const PartHeader& part,
                    const std::string& writer);

// The job of a run of the algorithm writer (whose option rows are options)
// by its own command line (algoCommandLine), as readPartJob reads it from
// a file the run writes, but for what header lines add (joined shards,
// records, folder and inputs).
PartJob commandLineJob(const std::string& name, const OptionTable& options, const std::string& commandLine,
                       const std::string& writer);

// Where a job differs from the job of the file firstPath: its command line
// ("its command line has 'X' where that of FIRSTPATH has 'Y'"), or a file
// it read ("its run read another file as '-r ref.fa' (PATH) than the run of
// FIRSTPATH: ..."); empty when they are the same job. Where both files
// record their inputs, their values (jobValueWords) with each input
// compared with the other's by identity (matchIdentities); else the words
// as written. An input one of them knows by its bytes alone (an older
// build's record) and the other by the records it holds, where the bytes
// differ, cannot be compared: the way on runs again the older one's shards
// (by the algorithm writer, where given).
std::string jobDifference(const PartJob& job, const PartJob& first, const std::string& firstPath,
                          const std::string& writer = std::string());

// The regions of the job of parts (the first part's header contigs, or
// the job's --interval regions) that no part's shards hold, in genome
// order, as --shard values ("contig", "contig:begin-end", joined by ',')
// of the runs that write the missing parts: regions between which no part
// holds anything are one value. Empty when they hold all of it. Refuses a
// part that holds a region another part holds too, and with
// PartOrder::kGenome parts out of genome order (checkMergeParts). Every
// job has shards. The job's --interval files are read where its record
// says they lay, or here by the name given where that is the same file;
// refuses them where neither is, and where a part that records no inputs
// names a file that cannot be read here.
std::vector<std::string> missingShards(const std::string& name, const std::vector<PartHeader>& parts,
                                       const std::vector<PartJob>& jobs, PartOrder order = PartOrder::kAny);

// The refusal of a merge by the algorithm name of parts (this many given)
// of a job of the algorithm writer where the shards missing
// (missingShards) hold no part: "Error: NAME: No partial file holds S1,
// nor S2: parts of the job are missing (N partial files given): run the
// job's WRITER run with --shard S1 and one with --shard S2 and merge their
// parts with these", a --shard value too long for one argument of a
// command given to several runs.
std::string missingPartsText(const std::string& name, const std::string& writer,
                             const std::vector<std::string>& missing, size_t parts);

// The checks above, for the parts of a merge by the algorithm name, written
// by the algorithm writer (name when empty), whose option rows are options
// (to tell its segment's option values from its positional output); with
// PartOrder::kGenome also that no part's shards all lie before those of a
// part given before it ("parts must be given in genome order: X before Y").
// Refuses a job with shards no part holds (missingPartsText); with
// PartOrder::kGenome the refusal says where each run's part goes among the
// parts given (": the part of --shard S between X and Y"), and a part whose
// shards lie on both sides of a missing shard is replaced by a run over
// the stretch between its neighbours ("in place of X"). Leaves out that
// check where missingShards cannot tell. Returns the value of the joined
// shards line of the merge's output.
std::string checkMergeParts(const std::string& name, const OptionTable& options, const std::vector<PartHeader>& parts,
                            const std::string& writer = std::string(), PartOrder order = PartOrder::kAny);

// The way on of a merge in genome order whose parts' shards interleave (a
// part's shards lie on both sides of another's), so that their records
// cannot follow one another: "run the job's WRITER run with --shard S1 and
// one with --shard S2 in place of P and merge their parts with these: the
// part of --shard S1 before Q, the part of --shard S2 after Q", a run for
// each stretch of an interleaving part between the others'. Empty where
// the parts' shards do not interleave.
std::string interleavedPartsWay(const std::string& name, const OptionTable& options,
                                const std::vector<PartHeader>& parts, const std::string& writer = std::string());

// Whether line is a part's count of its records (VCFWriter.h), which no
// merge's output keeps.
bool isPartRecordsLine(const std::string& line);
// Whether line is a job's record of where it ran or of an input it read,
// which a merge's output for the user leaves out.
bool isJobRecordLine(const std::string& line);

// The header of a merge's output: the first part's lines with the joined
// shards line and, unless records is negative, the joined records line
// (earlier ones replaced) before its "#CHROM" line, each ended by a line
// feed; a part's records line is left out.
std::string joinedHeaderText(const PartHeader& first, const std::string& joinedShards, int64_t records = -1);

// The program's version as header lines give it, with its double quotes.
extern const char kHeaderVersion[];

// The time now as a header line's Date value: "YYYY-MM-DDTHH:MM:SSZ" (UTC),
// with its double quotes.
std::string headerDate();

// The value of the line "##KelmaronCommandLine.NAME=" for files written
// without a VCFHeader of their own: "<ID=NAME,Version=...,Date=...,
// CommandLine=...>", quoted as quotedCommandLine gives it.
std::string commandLineHeaderValue(const std::string& name, const std::string& quoted);

#endif  // DRIVER_ALGO_JOBPARTS_MERGEPARTS_H
