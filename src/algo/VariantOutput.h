#ifndef DRIVER_ALGO_VARIANTOUTPUT_H
#define DRIVER_ALGO_VARIANTOUTPUT_H

// How a variant-calling algorithm's output file is made: the writer of the
// whole output or of a sharded run's partial file, split by sample group
// when the user asks for it, and the reference assembly it names. Shared by
// the callers built on VariantCallAlgo and by the other algorithms that
// write VCF.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/GenomeIndex.h"

class OptionTable;
class VCFHeader;
struct PartHeader;
class VCFWriter;

// The assembly name guessed from a reference path: the first of hg18, hg19,
// b36, b37 (or v37), hg38, h38 (as hg38) found in it, else "unknown".
const char* getAssemblyName(const std::string& referencePath);

// The options of the writer factory, in index parameter form: preset "vcf";
// raw for the partial output of a sharded run (blocks at its edges kept open
// for a later merge); coarse for gVCF output.
GenomeIndex::Param variantWriterOptions(bool partial, bool gvcf);

// The writer of one output: a GVCFWriter, or with split groups (and not
// partial) the split writer after checking the groups against the header's
// samples (adding the RECID INFO line): the sites go to path, the genotype
// columns of each group to splitGroupPath(path, group). Opened.
using SplitGroups = std::map<std::string, std::vector<std::string>>;
std::unique_ptr<VCFWriter> createVariantWriter(const std::string& algoName, const std::string& path,
                                               const SplitGroups& groups, VCFHeader& header,
                                               const GenomeIndex::Param& options);

// Merges the partial files of sharded runs, in the given order, into path
// (gVCF blocks at their edges joined), once they are known to be the parts
// of one job, each once (checkMergeParts, with the algorithm's option rows).
// With split groups the samples come from the first partial file's header,
// read into header. The output's header is the first part's, with the
// shards it joins (its joined shards line, MergeParts.h), so that a merge
// given it beside a part it holds knows it. With recordShards it also
// counts its records (its joined records line) and keeps the job's record
// of its inputs, for a later run that takes only the whole job's output.
// Errors of the writer (a partial file
// whose records start before those merged already, a damaged record, ...)
// propagate.
void mergeVariantPartials(const std::string& algoName, const OptionTable& options, const std::string& path,
                          const std::vector<std::string>& partials, SplitGroups groups, VCFHeader& header,
                          bool recordShards = false);

// The header of the output of a merge of parts whose first is first, that
// joins the shards joined (checkMergeParts): the first part's lines with
// the joined shards line (joinedHeaderText), and without the job's record
// of its inputs unless keepJobRecord.
std::string mergedHeaderText(const PartHeader& first, const std::string& joined, bool keepJobRecord);
// Writes a merge's header text at the start of the output (at path) that
// writer has opened, so that merging the parts copies their records only.
void writeMergedHeader(const std::string& algoName, VCFWriter& writer, const std::string& path,
                       const std::string& text);

// The file of one sample group beside the output: the group name goes before
// the ".vcf" (".g.vcf", ".vcf.gz", ".g.vcf.gz") ending, else after the name:
// out.vcf.gz, g1 -> out.g1.vcf.gz.
std::string splitGroupPath(const std::string& output, const std::string& group);

// Checks split groups against the header's samples and maps each group to
// the header positions of its samples. Every problem is printed as one line
// to standard error; any problem ends in std::invalid_argument
// "NAME: split group configuration error". Adds the RECID INFO definition.
std::map<std::string, std::vector<int>> checkSplitGroups(const std::string& algoName, const SplitGroups& groups,
                                                         VCFHeader& header);

#endif  // DRIVER_ALGO_VARIANTOUTPUT_H
