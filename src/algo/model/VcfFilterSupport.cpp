/*
 * Does the work around the records of a model filter run: it turns the command line into checked
 * paths, prepares the output VCF, and warns of input records that will not be written.
 * parseFilterArguments reads the options through kFilterOptions and throws at the first thing it
 * refuses. openFilterOutput copies the input's header, has addFilterDefinitions extend it and
 * writes it, so that the caller gets a writer ready for records.
 */
#include "algo/model/VcfFilterSupport.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include <getopt.h>
#include <unistd.h>

#include <stdexcept>

#include "algo/Algo.h"
#include "base/ErrorFormat.h"
#include "base/OptionTable.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

FilterArguments parseFilterArguments(const std::string& algo, const FAHandle* reference, int argc, char** argv) {
  FilterArguments a;
  OptionTable table(kFilterOptions);
  // parse stores the options in a and returns the words left over, which must come to exactly one
  // output path.
  const std::vector<std::string> outputs = table.parse(algo, argc, argv, &a);
  // Remote models are fetched by the model reader itself.
  for (const std::string& path : a.modelPaths)
    if (!isRemotePath(path) && access(path.c_str(), R_OK) != 0)
      throw std::invalid_argument(algo + ": Cannot access the model file " + path + ": " + strerror(errno));
  for (const std::string& path : a.vcfPaths)
    requireVcfContigs(reference, path, false, contigsLead(algo, path), VcfUse::kCalls);
  if (!a.modelPaths.empty()) a.modelPath = a.modelPaths.back();
  if (!a.vcfPaths.empty()) a.vcfPath = a.vcfPaths.back();
  if (outputs.empty()) throw std::invalid_argument(algo + ":missing output file");
  if (outputs.size() > 1) throw std::invalid_argument(algo + ": extra argument after output");
  if (!reference) throw std::invalid_argument(formatError("%s: Missing reference", algo.c_str()));
  a.outputPath = outputs[0];
  if (a.vcfPath.empty()) throw std::invalid_argument(algo + ": no vcf file for analysis");
  if (a.modelPath.empty()) throw std::invalid_argument(algo + ": no model file is provided");
  return a;
}

void openFilterOutput(const std::string& algo, VCFCache& input, const char* probDescription,
                      const std::string& commandLine, const std::string& outputPath, bool traversal,
                      std::unique_ptr<VCFHeader>* header, std::unique_ptr<VCFWriter>* writer) {
  header->reset(new VCFHeader);
  input.readHeader(**header);
  // Has to happen before writeHeader below, or the file would lack the definitions its records
  // refer to.
  addFilterDefinitions(**header, algo, probDescription, commandLine);
  GenomeIndex::Param param;
  param.preset = "vcf";
  param.raw = !traversal;
  writer->reset(new VCFWriter(algo, param));
  (*writer)->open(outputPath.c_str());
  std::map<std::string, std::vector<Contig>> contigs = (*header)->contigMap();
  // contigMap can hold several lists, and the first in key order is used. The step is skipped when
  // the input names no contigs or the writer has no index.
  if (!contigs.empty() && (*writer)->index()) (*writer)->index()->setContigs(contigs.begin()->second);
  (*writer)->writeHeader(header->get());
}

// The array is declared without a size for its users, so the endOfOptions row marks its end and
// new rows go above it.
const OptionDef kFilterOptions[] = {
    OptionRows<FilterArguments>::text<&FilterArguments::modelPaths>("model", "Model File").letter('m').input(),
    OptionRows<FilterArguments>::text<&FilterArguments::vcfPaths>("vcf", "Input VCF file for model prediction")
        .letter('v')
        .input(),
    endOfOptions("{owner}: unkown option"),
};

// A format string that needs two string arguments: the first for the "Usage for" line, the second
// for the value of --algo.
const char kFilterUsage[] =
    "Usage for %s: \n driver -r reference.fasta [driver_options] \\\n        --algo %s [algo_options] --vcf/v "
    "input.vcf \\\n        --model/-m model.file output.vcf \n\n";

void addFilterDefinitions(VCFHeader& header, const std::string& algo, const char* probDescription,
                          const std::string& commandLine) {
  // These lists alternate names and values and end with nullptr. Quotes that belong in the header
  // line are part of the value.
  header.addDefinition("FILTER", "MLrejected", {"Description", "\"Rejected by machine learning model\"", nullptr});
  const std::string description = std::string("\"") + probDescription + "\"";
  header.addDefinition("INFO", "ML_PROB",
                       {"Number", "1", "Type", "Float", "Description", description.c_str(), nullptr});
  char date[32];
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  // With a four-digit year the text takes 22 characters, quotes included, so it fits. When
  // strftime returns 0 the buffer's content is unspecified, hence the empty string.
  if (strftime(date, sizeof date, "\"%FT%TZ\"", &utc) == 0) date[0] = '\0';
  header.addDefinition("KelmaronCommandLine." + algo, algo,
                       {"Version", "\"kelmaron-genomics-201808.03\"", "Date", date, "CommandLine",
                        commandLine.c_str(), nullptr});
}

void warnContigsMissingFromReference(const std::string& algo, VCFCache& cache, const FAHandle* reference) {
  if (!reference || !cache.index()) return;
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> positions;
  reference->getContigs(&contigs, &positions);
  GenomeIndex* index = cache.index();
  std::string missing;
  for (const Contig& c : index->contigs()) {
    const std::string name = c.name;
    // Contigs that the reference has are reached by the traversal and need no warning.
    if (positions.count(name)) continue;
    GenomeIndex::ContigIndex* ci = index->getContigIndex(name.c_str());
    if (!ci) continue;
    // Either a record count or a non-empty offset range counts as having records. This is worked
    // out before releaseContigIndex, after which ci must not be used.
    const bool hasRecords = ci->count > 0 || ci->endOffset > ci->startOffset;
    index->releaseContigIndex(ci);
    if (!hasRecords) continue;
    missing += missing.empty() ? "" : ", ";
    missing += name;
  }
  if (!missing.empty())
    std::fprintf(stderr, "Warning: %s: the records of %s on contigs the reference lacks are not written: %s\n",
                 algo.c_str(), cache.path().c_str(), missing.c_str());
}
