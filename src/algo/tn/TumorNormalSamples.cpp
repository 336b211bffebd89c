#include "algo/tn/TumorNormalSamples.h"

#include <stdexcept>

#include "readdata/bam/MergedBamHeader.h"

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
                                "\" is not present in the bam file");
  if (!s.normalName.empty() && s.normalIndex < 0)
    throw std::invalid_argument(algoName + ": normal sample SM tag \"" + s.normalName +
                                "\" is not present in the bam file");
  if (unused) throw std::invalid_argument(algoName + ": the input bam file has SM tags that are not being used");
}
