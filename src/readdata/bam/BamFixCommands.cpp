#include "readdata/bam/BamFixCommands.h"

#include <strings.h>

#include "base/ErrorFormat.h"

std::string fixFileName(const std::string& input, const char* suffix) {
  const size_t slash = input.rfind('/');
  std::string stem = slash == std::string::npos ? input : input.substr(slash + 1);
  if (stem.size() >= 4 && strcasecmp(stem.c_str() + stem.size() - 4, ".bam") == 0) stem.resize(stem.size() - 4);
  return stem + "." + suffix;
}

std::string sortAndIndexAdvice(const std::string& input, const std::string& reference) {
  const std::string out = shellWord(fixFileName(input, "sorted.bam"));
  const std::string ref = reference.empty() ? std::string() : "--reference " + shellWord(reference) + " ";
  return "sort and index it with samtools sort " + ref + "-o " + out + " " + shellWord(input) +
         " && samtools index " + out + ", then give -i " + out;
}

std::string reindexAdvice(const std::string& input) { return "index it again with samtools index " + shellWord(input); }

std::string orSortAdvice(const std::string& input, const std::string& reference) {
  return "should the file not be sorted by coordinate, " + sortAndIndexAdvice(input, reference);
}

std::string cutOrOtherIndexAdvice(const std::string& input) {
  return "the file is cut off, or its index is another file's: write the file again, or " + reindexAdvice(input);
}
