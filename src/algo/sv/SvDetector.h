#ifndef DRIVER_ALGO_SV_SVDETECTOR_H
#define DRIVER_ALGO_SV_SVDETECTOR_H

// The structural-variant detector: turns the two evidence files that "TNsv"
// collected (soft-clip breakpoints, discordant read pairs) into one sorted,
// indexed structural-variant VCF, after the traversal, on the caller's
// thread.
//
//   data file -> breakpoint table -> read-support threshold
//     -> (syn mode) duplicate groups -> header of OUTPUT.unsorted
//     -> inversion, deletion and duplication searches
//     -> breakend, insertion, read-pair and realignment stages
//     -> OUTPUT.unsorted sorted into OUTPUT
//
// Breakends and insertions are written as records when pair-end mode is 0;
// otherwise they become read-pair windows, and read-pair clustering (outside
// syn mode) confirms and writes them with the read pairs of `reads`.
//
// Every file the detector makes (OUTPUT.unsorted, the mapper's FASTQ and SAM
// files) is removed before it returns or throws, and so is the mapper file
// base the caller created for it.

#include <string>
#include <vector>

#include "algo/sv/TNsv.h"
#include "readdata/reference/Contig.h"

class FAHandle;
class ReadCache;
class thread_coop;

// Samples: element 0 the normal sample (may be empty: one sample column),
// element 1 the tumour sample. mapCommand null: no realignment. Returns 0;
// throws std::runtime_error on failure.
int DetectStructuralVariants(const std::string& algoName, thread_coop* pool, const std::string& dataPath,
                             const std::string& matePath, const std::string& outputPath,
                             const TNsv::OncoSVAlgoParam& param, const std::vector<std::string>& samples,
                             const char* mapCommand, const std::string& referencePath, const std::string& mapBase,
                             const std::vector<std::string>& coveragePrefixes, const std::vector<Contig>& contigs,
                             bool debug, FAHandle* reference, ReadCache* reads, int tumourSampleId,
                             const TNsv::OncoSVAlgoParam& evidenceParam, const std::string& tempDir);

namespace sv {

// The limits the detector derives from its parameter block.
struct DetectorLimits {
  int maxSvSize = 2147483647;
  int typeMask = 0;
  float mapqThreshold = 6.0f;
};
DetectorLimits EffectiveLimits(const TNsv::OncoSVAlgoParam& param);

// "DEL INV DUP FUS " for the types of the mask, in that order.
std::string TypeNames(int mask);

}  // namespace sv

#endif
