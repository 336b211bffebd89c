/*
 * Formats posterior summaries as tab-separated text and writes the three result files in stages.
 * All three are opened first, then each is written and closed, and the renames come last, so an
 * exception from an earlier stage leaves before the first rename. The segment table goes out
 * through a string buffer in pieces, while the two parameter tables are each built whole. Warnings
 * about missing values follow the renames and do not affect the files.
 */
#include "algo/cnv/ModelResults.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "algo/cnv/PendingFile.h"
#include "base/OutputFiles.h"

namespace {

void appendf(std::string& out, const char* format, double v) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, format, v);
  out.append(buf, size_t(n));
}

// mode, lower, upper and the deciles, each "%.8f" followed by a tab, the
// last by a line feed when `last`.
void appendSummary(std::string& out, const PosteriorSummary& s, bool last) {
  appendf(out, "%.8f\t", s.mode);
  appendf(out, "%.8f\t", s.lower);
  appendf(out, "%.8f\t", s.upper);
  for (size_t i = 0; i < 9; ++i) appendf(out, i + 1 < 9 || !last ? "%.8f\t" : "%.8f\n", s.deciles[i]);
}

std::string parameterLine(const char* name, const PosteriorSummary& s) {
  std::string line = std::string(name) + "\t";
  appendSummary(line, s, true);
  return line;
}

// The names must stay in the order appendSummary writes the values: mode, lower, upper, then the
// deciles, which with the parameter name makes 1 + 3 + 9 columns.
std::string parameterHeader() {
  std::string h = "Parameter\tPost_Mode\tPost_Lo\tPost_Hi\t";
  for (int p = 10; p <= 90; p += 10) h += "Post_" + std::to_string(p) + (p < 90 ? "\t" : "\n");
  return h;
}

// Warns about a column whose values are all missing (none when no rows).
void warnAllMissing(const std::vector<PosteriorSummary>& summaries, const char* prefix) {
  // With no rows the test below would hold for every column and warn about them all.
  if (summaries.empty()) return;
  const auto allNan = [&](auto get) {
    for (const PosteriorSummary& s : summaries) {
      if (!std::isnan(get(s))) return false;
    }
    return true;
  };
  const auto warn = [&](const std::string& column) {
    std::fprintf(stderr, "TNcnv: Warning: column %s of the segment file has no value in any segment (nan).\n",
                 column.c_str());
  };
  if (allNan([](const PosteriorSummary& s) { return s.mode; })) warn(std::string(prefix) + "_Post_Mode");
  if (allNan([](const PosteriorSummary& s) { return s.lower; })) warn(std::string(prefix) + "_Post_Lo");
  if (allNan([](const PosteriorSummary& s) { return s.upper; })) warn(std::string(prefix) + "_Post_Hi");
  for (size_t i = 0; i < 9; ++i) {
    if (allNan([i](const PosteriorSummary& s) { return s.deciles[i]; })) {
      // Decile index 0 is named Post_10 and index 8 Post_90, as in the file's header line.
      warn(std::string(prefix) + "_Post_" + std::to_string((i + 1) * 10));
    }
  }
}

}  // namespace

void writeModelResults(const std::string& outputName, const std::string& sample,
                       const std::vector<ModelResultRow>& rows, const std::vector<PosteriorSummary>& copyRatio,
                       const std::vector<PosteriorSummary>& minorFraction, const ModelParameterSummaries& parameters) {
  // Checked before a file is opened, because the loop below indexes both summary vectors by row
  // number.
  if (copyRatio.size() != rows.size() || minorFraction.size() != rows.size()) {
    throw std::logic_error("writeModelResults: one summary per segment expected");
  }
  const std::string paths[3] = {outputName + ".seg", outputName + ".af.param", outputName + ".cr.param"};
  std::unique_ptr<PendingFile> files[3];
  // Each goes to its declared output's temporary name, which the run puts in
  // place when it succeeds.
  for (int i = 0; i < 3; ++i) {
    files[i].reset(new PendingFile(OutputFiles::run().writePath(paths[i]), ""));
    if (!files[i]->opened()) throw std::runtime_error("Failed to open file " + paths[i]);
  }

  // The header must match the row layout below: 6 leading columns, then 12 for each of the two
  // summaries, 30 in all.
  std::string seg =
      "Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_Lo\t"
      "Segment_Mean_Post_Hi\t";
  for (int p = 10; p <= 90; p += 10) seg += "Segment_Mean_Post_" + std::to_string(p) + "\t";
  seg += "MAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\t";
  for (int p = 10; p <= 90; p += 10) seg += "MAF_Post_" + std::to_string(p) + (p < 90 ? "\t" : "\n");
  // Large enough for the widest case: two unsigned values of 10 digits, two signed ones of 11
  // characters and five tabs take 47 characters and the terminator.
  char head[64];
  for (size_t s = 0; s < rows.size(); ++s) {
    const ModelResultRow& r = rows[s];
    seg += sample + "\t" + r.contig;
    std::snprintf(head, sizeof head, "\t%" PRIu32 "\t%" PRIu32 "\t%" PRId32 "\t%" PRId32 "\t", r.start, r.end,
                  r.numTargets, r.numSnps);
    seg += head;
    // No line feed here, as the minor-fraction columns continue the same line.
    appendSummary(seg, copyRatio[s], false);
    appendSummary(seg, minorFraction[s], true);
    // Flushing at 1 MiB keeps memory bounded however many segments there are. The write after the
    // loop sends the remainder, and with no rows it still sends the header line.
    if (seg.size() >= (size_t(1) << 20)) {
      files[0]->write(seg);
      seg.clear();
    }
  }
  files[0]->write(seg);
  files[0]->close();

  files[1]->write(parameterHeader() + parameterLine("MEAN_BIAS", parameters.meanBias) +
                  parameterLine("BIAS_VARIANCE", parameters.biasVariance) +
                  parameterLine("OUTLIER_PROBABILITY", parameters.alleleFractionOutlierProbability));
  files[1]->close();
  files[2]->write(parameterHeader() + parameterLine("VARIANCE", parameters.copyRatioVariance) +
                  parameterLine("OUTLIER_PROBABILITY", parameters.copyRatioOutlierProbability));
  files[2]->close();
  for (auto& f : files) f->rename();

  warnAllMissing(copyRatio, "Segment_Mean");
  warnAllMissing(minorFraction, "MAF");
}
