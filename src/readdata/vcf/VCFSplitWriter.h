#ifndef DRIVER_READDATA_VCF_VCFSPLITWRITER_H
#define DRIVER_READDATA_VCF_VCFSPLITWRITER_H

// VCFSplitWriter: the output of a multi-sample caller written as a sites-only
// file (the main path) plus one file per sample group holding the genotype
// columns of the group's samples. The pieces of one record are linked by the
// INFO item RECID, counted over the whole output from 0:
//
//   sites:   chr1 1000 rs1 A C 50 PASS RECID=0;DP=9
//   group a: chr1 1000 .   . . .  .    RECID=0  GT:DP 0/1:5 1/1:4
//
// Shards are written by GVCFWriter clones holding whole records; the split
// happens when the main writer copies a shard into the final files. Each file
// gets its own index. Used by the merge thread only.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/GVCFWriter.h"

class VCFSplitWriter : public GVCFWriter {
 public:
  VCFSplitWriter(const std::string& name, const GenomeIndex::Param& param);
  ~VCFSplitWriter() override;

  using VCFWriter::open;
  // Opens the sites-only file at path and one writer per group (map order);
  // groups maps a group's path to its sample numbers (header positions from
  // 0). A sample in two groups is std::invalid_argument.
  void open(const char* path, const std::map<std::string, std::vector<int>>& groups);
  // The sites-only file gets the header without samples, each group file the
  // header with its samples.
  void writeHeader(VCFHeader* header) override;
  // Splits one shard's records into the files.
  void copy(IOHandle* src, GenomeIndex::ContigIndex* tci) override;
  void close() override;

  const std::vector<std::string>& groupPaths() const { return groupPaths_; }

 private:
  static constexpr int32_t kLastInGroup = 0x40000000;

  std::vector<std::string> groupPaths_;
  std::vector<int32_t> sampleGroups_;  // group of each sample, -1 none; last of a group marked
  std::vector<std::unique_ptr<VCFWriter>> groupWriters_;
  int32_t recordCounter_ = 0;
};

#endif
