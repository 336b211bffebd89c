#include "algo/tn/TumorNormalSamples.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/ErrorFormat.h"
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

// The inputs of header whose read groups name sample sid; none where the
// header does not tell.
const std::vector<int32_t>& holdersOf(const MergedBamHeader& header, int sid) {
  static const std::vector<int32_t> kNone;
  return sid >= 0 && static_cast<size_t>(sid) < header.sampleInputs.size() ? header.sampleInputs[size_t(sid)] : kNone;
}

// What follows "the input bam file has SM tags that are not being used": the
// samples not called, each with the inputs that hold it, then the ways on.
// A tumour-only run given one other sample can call it as the normal one;
// the inputs of the samples not called can be left out where they hold no
// sample called:
//   ": the sample "N" (in n.bam) is neither the tumor sample "T" nor a
//   normal sample: name it the normal sample with --normal_sample N, or
//   leave -i n.bam out"
std::string unusedSamplesText(const MergedBamHeader& header, const std::vector<int>& unused,
                              const TumorNormalSamples& s) {
  std::string text = unused.size() > 1 ? ": the samples " : ": the sample ";
  std::set<int32_t> holders;
  for (size_t k = 0; k < unused.size(); ++k) {
    std::string files;
    for (int32_t i : holdersOf(header, unused[k])) {
      files += (files.empty() ? "" : ", ") + header.inputs[size_t(i)]->path();
      holders.insert(i);
    }
    text += std::string(k == 0 ? "" : k + 1 == unused.size() ? " and " : ", ") + "\"" +
            printableText(header.samples[size_t(unused[k])]) + "\"" + (files.empty() ? "" : " (in " + files + ")");
  }
  text += std::string(unused.size() > 1 ? " are" : " is") + " neither the tumor sample \"" +
          printableText(s.tumorName) + "\" nor " +
          (s.normalName.empty() ? "a normal sample" : "the normal sample \"" + printableText(s.normalName) + "\"");
  std::vector<std::string> ways;
  if (s.normalName.empty() && unused.size() == 1)
    ways.push_back("name it the normal sample with --normal_sample " + shellWord(header.samples[size_t(unused[0])]));
  bool leavable = !holders.empty();
  for (int called : {s.tumorIndex, s.normalIndex})
    for (int32_t i : holdersOf(header, called)) leavable = leavable && !holders.count(i);
  if (leavable) {
    std::string inputs;
    for (int32_t i : holders)
      inputs += (inputs.empty() ? "-i " : " and -i ") + shellWord(header.inputs[size_t(i)]->path());
    ways.push_back("leave " + inputs + " out");
  }
  // Inputs that hold samples called as well: no option leaves reads out.
  if (ways.empty()) return text + "; give inputs that hold only the samples called";
  return text + ": " + ways[0] + (ways.size() > 1 ? ", or " + ways[1] : "");
}

}  // namespace

void resolveTumorNormalSamples(const std::string& algoName, const MergedBamHeader& header, bool detectPon,
                               TumorNormalSamples& s) {
  std::vector<int> unused;  // sample indexes, each once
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
    } else if (sid >= 0 && std::find(unused.begin(), unused.end(), sid) == unused.end()) {
      unused.push_back(sid);
    }
  }
  if (s.tumorIndex < 0)
    throw std::invalid_argument(algoName + ": tumor sample SM tag \"" + s.tumorName +
                                "\" is not present in the bam file" + inputsAndSamples(header, "tumor"));
  if (!s.normalName.empty() && s.normalIndex < 0)
    throw std::invalid_argument(algoName + ": normal sample SM tag \"" + s.normalName +
                                "\" is not present in the bam file" + inputsAndSamples(header, "normal"));
  if (!unused.empty())
    throw std::invalid_argument(algoName + ": the input bam file has SM tags that are not being used" +
                                unusedSamplesText(header, unused, s));
}
