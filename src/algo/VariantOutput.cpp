#include "algo/VariantOutput.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "algo/jobparts/MergeParts.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/vcf/GvcfHeaderLines.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFSplitWriter.h"
#include "readdata/vcf/VCFWriter.h"

const char* getAssemblyName(const std::string& path) {
  auto has = [&](const char* s) { return path.find(s) != std::string::npos; };
  if (has("hg18")) return "hg18";
  if (has("hg19")) return "hg19";
  if (has("b36")) return "b36";
  if (has("b37") || has("v37")) return "b37";
  if (has("hg38")) return "hg38";
  if (has("h38")) return "hg38";
  return "unknown";
}

GenomeIndex::Param variantWriterOptions(bool partial, bool gvcf) {
  GenomeIndex::Param p;
  p.preset = "vcf";
  p.raw = partial;
  p.coarse = gvcf;
  p.onDemand = false;
  return p;
}

std::map<std::string, std::vector<int>> checkSplitGroups(const std::string& algoName, const SplitGroups& groups,
                                                         VCFHeader& header) {
  header.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
  std::map<std::string, int> position;
  const std::vector<std::string>& samples = header.samples();
  for (size_t i = 0; i < samples.size(); ++i) position.emplace(samples[i], static_cast<int>(i));
  std::map<std::string, std::string> owner;  // sample -> group
  std::map<std::string, std::vector<int>> indexes;
  int errors = 0;
  const char* algo = algoName.c_str();
  for (const auto& g : groups) {
    // The name becomes part of a file name beside the output.
    if (g.first.find('/') != std::string::npos || g.first == "." || g.first == "..") {
      fprintf(stderr, "%s: invalid split group name '%s'\n", algo, g.first.c_str());
      ++errors;
    }
    std::vector<int>& list = indexes[g.first];
    if (g.second.empty()) {
      fprintf(stderr, "%s: empty split group '%s'\n", algo, g.first.c_str());
      ++errors;
    }
    for (const std::string& s : g.second) {
      auto p = position.find(s);
      if (p == position.end()) {
        fprintf(stderr, "%s: unknown sample name '%s' in split group '%s'\n", algo, s.c_str(), g.first.c_str());
        ++errors;
        continue;
      }
      auto o = owner.find(s);
      if (o != owner.end()) {
        fprintf(stderr, "%s: sample name '%s' in both split group '%s' and '%s'\n", algo, s.c_str(),
                g.first.c_str(), o->second.c_str());
        ++errors;
        continue;
      }
      owner.emplace(s, g.first);
      list.push_back(p->second);
    }
  }
  for (const std::string& s : samples) {
    if (owner.count(s)) continue;
    fprintf(stderr, "%s: sample name '%s' not in any split group\n", algo, s.c_str());
    ++errors;
  }
  if (errors) throw std::invalid_argument(algoName + ": split group configuration error");
  return indexes;
}

std::unique_ptr<VCFWriter> createVariantWriter(const std::string& algoName, const std::string& path,
                                               const SplitGroups& groups, VCFHeader& header,
                                               const GenomeIndex::Param& options) {
  if (groups.empty() || options.raw) {
    std::unique_ptr<VCFWriter> w(new GVCFWriter(algoName, options));
    w->open(path.c_str());
    return w;
  }
  std::map<std::string, std::vector<int>> byPath;
  for (auto& g : checkSplitGroups(algoName, groups, header)) byPath[splitGroupPath(path, g.first)] = g.second;
  std::unique_ptr<VCFSplitWriter> w(new VCFSplitWriter(algoName, options));
  w->open(path.c_str(), byPath);
  return w;
}

void mergeVariantPartials(const std::string& algoName, const OptionTable& options, const std::string& path,
                          const std::vector<std::string>& partials, SplitGroups groups, VCFHeader& header,
                          bool recordShards) {
  std::vector<PartHeader> parts;
  for (const std::string& partial : partials) parts.push_back(readPartHeader(algoName, partial));
  // The writer appends each part to the output: they must come in order.
  const std::string joined = checkMergeParts(algoName, options, parts, std::string(), PartOrder::kGenome);
  std::string text;
  if (!parts.empty()) text = mergedHeaderText(parts[0], joined, recordShards);
  // The first part's header, parsed once: the split writer needs its
  // samples up front, the output's index its contigs.
  VCFHeader parsed;
  VCFHeader& first = groups.empty() ? parsed : header;
  first.parse(text);
  // The output is indexed as a whole run of the job indexes its own: coarse
  // for a gVCF, whose parts carry the GQ bands' lines. A plain output then
  // joins the parts' linear indexes, whose bins have that width, and a part
  // of the other kind is indexed anew in it.
  const bool gvcf = std::any_of(first.metaLines().begin(), first.metaLines().end(), isGvcfBlockLine);
  std::unique_ptr<VCFWriter> writer =
      createVariantWriter(algoName, path, groups, header, variantWriterOptions(false, gvcf));
  if (!parts.empty() && recordShards && groups.empty()) {
    // The parts are checked before the header is written, which counts
    // their records (no part of such a job holds gVCF blocks, which would
    // add band records).
    int64_t records = 0;
    for (const std::string& partial : partials) records += writer->checkPart(partial.c_str());
    text = joinedHeaderText(parts[0], joined, records);
  }
  if (!groups.empty()) {
    writer->writeHeader(&header);
  } else if (!text.empty()) {
    writeMergedHeader(algoName, *writer, path, text);
  }
  writer->setInterleavedWay([&]() { return interleavedPartsWay(algoName, options, parts); });
  writer->setRunAgainWay([&](const std::string& partial) {
    for (const PartHeader& part : parts)
      if (part.path == partial)
        return runAgainText(algoName, readPartJob(algoName, options, part, algoName).shards) +
               " and give its part in its place";
    return std::string();
  });
  for (const std::string& partial : partials) writer->mergePart(partial.c_str());
  if (GenomeIndex* index = writer->index(); index && !text.empty()) {
    // The output's index lists the header's contigs with their lengths, as
    // a whole run's does: the parts' indexes name them without lengths, or
    // name only those with records. Set once the parts are merged: a part's
    // index is loaded into one of the output's kind and contigs.
    const std::map<std::string, std::vector<Contig>> byAssembly = first.contigMap();
    if (!byAssembly.empty()) {
      std::vector<Contig> contigs = byAssembly.begin()->second;
      std::unordered_set<std::string_view> named;
      for (const Contig& c : contigs) named.insert(c.name);
      for (const Contig& c : index->contigs())  // none but the header's, unless a record names another
        if (named.insert(c.name).second) contigs.push_back(c);
      index->setContigs(contigs);
    }
  }
  writer->close();
}

std::string mergedHeaderText(const PartHeader& first, const std::string& joined, bool keepJobRecord) {
  // The shards the output joins tell it from a part of them where it is
  // given to a merge again. The user's output leaves out the rest of the
  // parts' bookkeeping.
  PartHeader header = first;
  if (!keepJobRecord)
    header.lines.erase(std::remove_if(header.lines.begin(), header.lines.end(), isJobRecordLine), header.lines.end());
  return joinedHeaderText(header, joined);
}

void writeMergedHeader(const std::string& algoName, VCFWriter& writer, const std::string& path,
                       const std::string& text) {
  IOHandle* out = writer.output();
  if (out->write(text.data(), text.size()) != int64_t(text.size()))
    throwFileFailure(out, path,
                     formatError("%s: Failed to write vcf header to file %s, %s\n", algoName.c_str(), path.c_str(),
                                 out->strerror()));
}

std::string splitGroupPath(const std::string& output, const std::string& group) {
  size_t slash = output.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  for (const char* suffix : {".g.vcf.gz", ".vcf.gz", ".g.vcf", ".vcf"}) {
    size_t n = std::strlen(suffix);
    if (output.size() - base > n && output.compare(output.size() - n, n, suffix) == 0)
      return output.substr(0, output.size() - n) + "." + group + suffix;
  }
  return output + "." + group;
}
