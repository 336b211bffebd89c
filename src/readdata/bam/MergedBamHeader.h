#ifndef DRIVER_READDATA_BAM_MERGEDBAMHEADER_H
#define DRIVER_READDATA_BAM_MERGEDBAMHEADER_H

// MergedBamHeader: one view of the headers of all inputs of a run.
//
// It merges the contigs (order of first appearance, input by input; the same
// name with two lengths is an error), keeps for every input the tables
// between its contig ids and the merged indexes, merges the read groups (one
// ReadGroupInfo per distinct ID, each with its SM sample) and carries over
// the @PG, @CO and other header lines and the extra @SQ tags. Read-group
// replacements (ReadGroupRewrite, implemented by the reads layer's
// --replace_rg modifier) are applied to the @RG lines as they are merged.
//
// Construction prints every problem it finds to standard error and then
// throws one std::runtime_error "Error: Invalid input BAM files"; for an
// input without @RG lines it reads the first records (through a clone, the
// input's position kept) to name the read groups they carry. Text from the
// headers is quoted as printableText shows it. After
// construction and checkContigs (main thread), the header is only read, by
// every worker at once.
//
// Every pointer field points into a map of the same header; the object must
// not be moved or copied once built.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/reference/Contig.h"
#include "readdata/bam/ReadGroupInfo.h"

class BAMHandle;
struct bam1_t;

// A rewrite of the @RG records of input headers as they are merged. Read-only
// once built: called from the thread that builds the merged header.
class ReadGroupRewrite {
 public:
  virtual ~ReadGroupRewrite() = default;
  // Replaces tags (one @RG record of input) when the rewrite applies to it;
  // true when that changed them.
  virtual bool modifyHeaderRecord(std::map<std::string, std::string>& tags, int input) const = 0;
};

// Applies every rewrite of the list, in order, to the same tags; true when
// any changed them. Null entries are skipped.
bool applyHeaderModifiers(const std::vector<const ReadGroupRewrite*>& rewrites,
                          std::map<std::string, std::string>& tags, int input);

class MergedBamHeader {
 public:
  struct SequenceRecord {
    std::map<std::string, std::string> tags;  // every tag seen but SN and LN, first value kept
  };
  struct ProgramLine {
    std::string line;
    int32_t input;
  };

  // inputs: the input handles in input order (not owned; their headers are
  // read when not yet read). rewrites: the run's read-group rewrites, in
  // order, or null.
  MergedBamHeader(const std::vector<BAMHandle*>& inputs, const std::vector<const ReadGroupRewrite*>* rewrites);
  MergedBamHeader(const MergedBamHeader&) = delete;
  MergedBamHeader& operator=(const MergedBamHeader&) = delete;

  // The read group of a record of input inputIndex (by its RG tag) and its
  // index. Throws InputError, naming the read, its file and the --replace_rg
  // that declares the group, when the record has no RG or one the headers do
  // not name.
  std::pair<const ReadGroupInfo*, int32_t> readGroupOf(const bam1_t* record, int inputIndex) const;

  // Compares the merged contigs with the reference contigs (reference
  // order) and puts them into reference order. 0, or -1 after printing what
  // is wrong (a contig missing from the reference or of another length: one
  // line per contig, then one naming the inputs, referencePath and the fix,
  // the header left unchanged; an input not in reference order, with the
  // commands that reorder it, which read the reference's contigs from
  // referenceIndex, the .fai it was read with: referencePath.fai when
  // empty).
  int checkContigs(const std::vector<Contig>& reference, const std::string& referencePath = std::string(),
                   const std::string& referenceIndex = std::string());

  // Merged index of the contig of that exact name; -1 for null or a name
  // the header lacks.
  int32_t contigIndex(const char* name) const;
  // Name of merged contig tid; null outside the list.
  const char* contigNameAt(int32_t tid) const;

  std::vector<BAMHandle*> inputs;
  std::vector<std::vector<int32_t>> contigTids;              // per input, by merged index: its tid or -1
  std::vector<std::vector<const char*>> tidContigNames;      // per input, by its tid
  std::map<std::string, int32_t> contigIndexByName;          // name -> merged index
  std::vector<Contig> contigs;
  std::map<std::string, std::string> contigMd5;              // SN -> first M5
  std::map<std::string, std::vector<size_t>> contigMd5Inputs; // SN -> the inputs whose @SQ line gives that M5
  std::map<std::string, SequenceRecord> sequenceLines;       // SN -> @SQ tags, when it has more than SN and LN
  std::map<std::string, int32_t> readGroupIndex;             // ID -> index in readGroups
  std::deque<ReadGroupInfo> readGroups;
  std::vector<std::string> readGroupLines;
  std::vector<std::string> inputProgramLines;
  std::vector<std::string> commentLines;
  std::vector<std::string> otherLines;
  std::vector<ProgramLine> inputPrograms;
  std::map<std::string, int32_t> sampleIndex;                // SM -> index in samples
  std::vector<const char*> samples;
  std::vector<std::vector<int32_t>> sampleInputs;            // per sample: the inputs whose @RG lines name it
};

// "@TYPE", then "\tTAG:VALUE" for ID first (when present) and the other tags
// in tag order.
std::string formatHeaderLine(const std::string& type, const std::map<std::string, std::string>& tags);
std::string formatProgramLine(const std::map<std::string, std::string>& tags);
std::string joinHeaderFields(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields);
// Removes repeated lines, keeping the first of each and the order.
void removeDuplicateLines(std::vector<std::string>& lines);

#endif
