#ifndef DRIVER_READDATA_BAM_BAMHEADERBUILDER_H
#define DRIVER_READDATA_BAM_BAMHEADERBUILDER_H

// BamHeaderBuilder: the SAM header of an alignment output, made from the
// merged header of the inputs: a fixed @HD line, one @SQ line per contig
// (extra input tags after LN in tag order), the read groups, the inputs'
// program chains merged into one set of @PG lines with this system's own
// @PG line at the end of every chain, then the comments and other lines.
//
// Merging the chains: each input's @PG records must have unique IDs and PP
// links to records of the same input without cycles. Records equal in every
// tag but ID and PP, whose parents are equal too, are written once (with the
// smallest of their IDs), and output IDs are made unique (PN_1, PN_2, ...
// after a collision). A file written by an earlier run keeps its own line
// and gets a new one after it ("kelmaron-ReadWriter" then
// "kelmaron-ReadWriter_1"). Without any input @PG line the own line is
// written without PP.
//
// Chain errors throw std::runtime_error naming the input. A builder is a
// local object of one thread.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "readdata/reference/Contig.h"

struct bam_header_t;
class MergedBamHeader;

// What the builder reads of the merged input header.
struct BamHeaderSource {
  struct Program {
    std::string line;  // a whole @PG line
    int32_t input;
  };
  std::vector<std::string> inputPaths;
  std::vector<Contig> contigs;
  // Contig name -> tags of its @SQ line.
  std::map<std::string, std::map<std::string, std::string>> sequenceTags;
  std::vector<std::string> readGroupLines;
  std::vector<Program> programs;
  std::vector<std::string> commentLines;
  std::vector<std::string> otherLines;
};

// The source fields of a merged input header.
BamHeaderSource headerSourceOf(const MergedBamHeader& merged);

class BamHeaderBuilder {
 public:
  static constexpr const char* kVersion = "kelmaron-genomics-201808.03";

  // source must outlive the builder.
  explicit BamHeaderBuilder(const BamHeaderSource& source) : source_(source) {}

  // Adds the own @PG line (ID made unique from id; PN programName, or id
  // when empty; CL commandLine) to the end of every chain.
  void addProgram(const std::string& id, const std::string& commandLine, const std::string& programName);
  // A new malloc-allocated header; free with bam_header_destroy, then free.
  bam_header_t* build() const;
  // The header text build() writes.
  std::string text() const;

  const std::vector<std::string>& programLines() const { return programLines_; }

 private:
  const BamHeaderSource& source_;
  std::vector<std::string> programLines_;
  std::set<std::string> programIds_;
  std::set<std::string> chainTips_;
  bool merged_ = false;
};

// Merges and checks the inputs' chains; appends the merged lines, their IDs
// and the IDs that end a chain.
void mergeProgramChains(const BamHeaderSource& source, std::vector<std::string>& programLines,
                        std::set<std::string>& programIds, std::set<std::string>& chainTips);

#endif
