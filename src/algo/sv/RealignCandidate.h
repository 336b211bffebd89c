#ifndef DRIVER_ALGO_SV_REALIGNCANDIDATE_H
#define DRIVER_ALGO_SV_REALIGNCANDIDATE_H

// A leftover candidate handed to the external read mapper (deletion and
// duplication singles, insertion singles and pairs), with what its hits and
// the coverage checks fill in.

#include <string>
#include <vector>

namespace sv {

struct RealignCandidate {
  std::string firstSequence;
  std::string contig;
  std::string secondSequence;
  int support = 0;
  int firstPosition = 0;
  int secondPosition = 0;
  int offset = 0;
  int secondOffset = 0;
  int direction = 0;  // 1, -1 or 0
  float meanMapq[4] = {0, 0, 0, 0};
  float coverageRatio[2] = {-1, -1};
  std::vector<float> coverage[2];  // one value per coverage-file prefix
  char refBase = 'N';
};

}  // namespace sv

#endif
