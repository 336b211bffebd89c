#include "readdata/bam/BamFixCommands.h"

#include <strings.h>

#include "base/ErrorFormat.h"

std::string fixFileName(const std::string& input, const char* suffix) {
  const size_t slash = input.rfind('/');
  std::string stem = slash == std::string::npos ? input : input.substr(slash + 1);
  if (stem.size() >= 4 && strcasecmp(stem.c_str() + stem.size() - 4, ".bam") == 0) stem.resize(stem.size() - 4);
  return stem + "." + suffix;
}

std::string sortAndIndexCommand(const std::string& input, std::string* sorted) {
  const std::string out = fixFileName(input, "sorted.bam");
  if (sorted) *sorted = out;
  return "samtools sort -o " + shellWord(out) + " " + shellWord(input) + " && samtools index " + shellWord(out);
}
