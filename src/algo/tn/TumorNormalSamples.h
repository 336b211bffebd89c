#ifndef DRIVER_ALGO_TN_TUMORNORMALSAMPLES_H
#define DRIVER_ALGO_TN_TUMORNORMALSAMPLES_H

// The tumour and normal samples of a tumour-normal caller, told apart by the
// SM tags of the inputs' read groups.

#include <string>

class MergedBamHeader;

struct TumorNormalSamples {
  std::string tumorName;
  std::string normalName;  // empty: a tumour-only run
  int tumorIndex = -1;     // sample index of the merged input header
  int normalIndex = -1;
};

// Walks the read groups: with detectPon the first sample is the tumour (and
// names it); otherwise samples are matched by name. Errors are
// std::invalid_argument "NAME: multiple tumor sample id", "NAME: multiple
// normal sample id", "NAME: tumor sample SM tag \"T\" is not present in the
// bam file" followed by the input files, the samples they hold and the
// option that names the sample, the same for the normal, and "NAME: the
// input bam file has SM tags that are not being used" followed by the
// samples neither called nor the tumour's or the normal's, the inputs that
// hold them and the ways on (the normal sample named, the inputs left out).
void resolveTumorNormalSamples(const std::string& algoName, const MergedBamHeader& header, bool detectPon,
                               TumorNormalSamples& samples);

#endif  // DRIVER_ALGO_TN_TUMORNORMALSAMPLES_H
