#ifndef DRIVER_TESTS_SUPPORT_SAMREADS_H
#define DRIVER_TESTS_SUPPORT_SAMREADS_H

#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/BAMRead.h"

namespace testutil {

// BAMReads from SAM text lines (11 tab- or blank-separated columns and aux
// fields of types i and Z), POS 1-based as in SAM. Contig names map to ids
// in order of first appearance; "*" is -1 and "=" the read's own contig.
// QUAL "*" stores 0xff throughout; a QUAL of one character repeats it.
class SamReads {
 public:
  const BAMRead* add(const std::string& samLine);
  std::vector<const BAMRead*> all() const;

 private:
  int contigId(const std::string& name);
  std::vector<std::string> contigs_;
  std::vector<std::unique_ptr<BAMRead>> reads_;
};

}  // namespace testutil

#endif
