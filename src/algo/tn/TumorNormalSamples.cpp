#include "algo/tn/TumorNormalSamples.h"

#include <stdexcept>

#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/MergedBamHeader.h"

namespace {

// Where a sample was looked for and what is there, for the message of a
// sample not found: " FILES, which hold(s) the sample(s) "A", "B"; name
// the ROLE sample with --ROLE_sample".
std::string inputsAndSamples(const MergedBamHeader& header, const std::string& role) {
  std::string files;
  for (const BAMHandle* in : header.inputs) files += (files.empty() ? " " : ", ") + in->path();
  const bool many = header.inputs.size() > 1;
  std::string text = files + (many ? ", which hold " : ", which holds ");
  if (header.samples.empty()) {
    text += "no sample (no @RG line with an SM tag)";
  } else {
    text += header.samples.size() > 1 ? "the samples " : "the sample ";
    for (size_t i = 0; i < header.samples.size(); ++i)
      text += std::string(i ? ", " : "") + "\"" + header.samples[i] + "\"";
  }
  return text + "; name the " + role + " sample with --" + role + "_sample";
}

}  // namespace

void resolveTumorNormalSamples(const std::string& algoName, const MergedBamHeader& header, bool detectPon,
                               TumorNormalSamples& s) {
  bool unused = false;
  for (const ReadGroupInfo& rg : header.readGroups) {
    const int sid = rg.sampleId;
    const std::string sm = rg.sample ? rg.sample : "";
    if (sid == s.tumorIndex || sid == s.normalIndex) continue;
    if (detectPon || sm == s.tumorName) {
      if (s.tumorIndex >= 0) throw std::invalid_argument(algoName + ": multiple tumor sample id");
      s.tumorIndex = sid;
      if (s.tumorName.empty()) s.tumorName = sm;
    } else if (!s.normalName.empty() && sm == s.normalName) {
      if (s.normalIndex >= 0) throw std::invalid_argument(algoName + ": multiple normal sample id");
      s.normalIndex = sid;
    } else {
      unused = true;
    }
  }
  if (s.tumorIndex < 0)
    throw std::invalid_argument(algoName + ": tumor sample SM tag \"" + s.tumorName +
                                "\" is not present in the bam file" + inputsAndSamples(header, "tumor"));
  if (!s.normalName.empty() && s.normalIndex < 0)
    throw std::invalid_argument(algoName + ": normal sample SM tag \"" + s.normalName +
                                "\" is not present in the bam file" + inputsAndSamples(header, "normal"));
  if (unused) throw std::invalid_argument(algoName + ": the input bam file has SM tags that are not being used");
}
