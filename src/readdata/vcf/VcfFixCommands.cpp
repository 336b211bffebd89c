#include "readdata/vcf/VcfFixCommands.h"

#include <cstdio>
#include <memory>

#include "base/ErrorFormat.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"

std::string notBgzfText(const std::string& path) {
  if (!hasGzExtension(path)) return std::string();
  const GzipStart start = gzipStartOf(path.c_str());
  if (start != GzipStart::kNeither && start != GzipStart::kGzip) return std::string();
  const std::string word = shellWord(path), tmp = shellWord(path + ".tmp");
  const std::string index = " && mv " + tmp + " " + word + " && tabix -f -p vcf " + word;
  if (start == GzipStart::kNeither)
    return "it is plain text, not BGZF-compressed as its name (.gz) says: compress it in place and index it with "
           "bgzip -c " + word + " > " + tmp + index;
  // Decompressed into a file first: a pipe would hide a failure of gzip
  // and put what it read so far in the input's place.
  const std::string text = shellWord(path + ".txt");
  return "it is gzip-compressed, not BGZF-compressed (the blocked gzip that an index can address) as its name (.gz) "
         "says: compress it again in place and index it with gzip -dc " + word + " > " + text + " && bgzip -c " +
         text + " > " + tmp + " && rm " + text + index;
}

std::string vcfReadFailure(IOHandle* in, const std::string& path) {
  const std::string notBgzf = notBgzfText(path);
  return notBgzf.empty() ? std::string(in->strerror()) : notBgzf;
}

std::string cutShortText(const std::string& path) {
  std::unique_ptr<IOHandle> in = openIOHandle(path.c_str(), "r");
  if (!in) return std::string();
  const int64_t size = in->size();
  if (size <= 0) return std::string();
  if (hasGzExtension(path)) {
    BGZFHandle bgzf(std::move(in));
    if (bgzf.checkEOF()) return std::string();
    return "it is cut short (it has no end-of-file block, which ends every whole BGZF file)";
  }
  char last = '\n';
  if (in->seek(size - 1, SEEK_SET) < 0 || in->read(&last, 1) != 1) return std::string();
  return last == '\n' ? std::string() : "it is cut short (its last line has no line feed)";
}
