// Index loading and querying. The input's first byte picks the kind, the next
// four steer the windows, the rest is the index file: a ".bai" beside the sample BAM, a ".tbi" (compressed
// here) beside the truth VCF, or an ".idx" beside the truth VCF's plain text.
// What loads is used as the driver uses it: BAM windows and the reads
// without coordinates through the fetch state, VCF windows through the
// window reader, each reading what the index leads to.

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// The data files, made once: links to the shipped ones and the truth VCF
// uncompressed.
struct Data {
  std::string bam, vcfGz, vcf;
  Data() {
    bam = fuzz::scratch("sample.bam");
    vcfGz = fuzz::scratch("truth.vcf.gz");
    vcf = fuzz::scratch("truth.vcf");
    if (symlink(fuzz::dataPath("sample.bam").c_str(), bam.c_str()) != 0 ||
        symlink(fuzz::dataPath("truth.vcf.gz").c_str(), vcfGz.c_str()) != 0)
      abort();
    BGZFHandle in;
    if (in.openPath(fuzz::dataPath("truth.vcf.gz").c_str(), "r") != 0) abort();
    std::string text;
    char buf[65536];
    int64_t n;
    while ((n = in.read(buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    fuzz::writeFile(vcf, text);
  }
};

void readBam(const std::string& path, uint32_t steer) {
  std::unique_ptr<BAMHandle> h = openAlignmentFile(path, nullptr, true);
  h->readHeader();
  std::unique_ptr<BAMHandle::FetchState> st = h->newFetchState();
  const int32_t n = h->header()->n_targets;
  for (int32_t tid = 0; tid < n; ++tid) {
    const int32_t len = static_cast<int32_t>(h->header()->target_len[tid]);
    const int32_t step = 1000 + static_cast<int32_t>(steer % 30000);
    int32_t prev = 0;
    for (int32_t beg = static_cast<int32_t>(steer >> 16) % len; beg < len; beg += step) {
      const int32_t end = beg + step;
      int records = 0;
      for (st->query(tid, beg, end, prev); st->record && records < 300; st->next()) ++records;
      prev = end;
      if (records >= 300) break;
    }
  }
  int records = 0;
  for (st->query(-1, 0, 0, 0); st->record && records < 300; st->next()) ++records;
}

void readVcf(const std::string& path, uint32_t steer) {
  VCFCache cache(path.c_str());
  std::vector<const VCFCache::Event*> events;
  std::vector<std::string> names;
  for (const Contig& c : cache.getContigs()) names.push_back(c.name);
  for (const std::string& c : names) {
    cache.setContig(c.c_str());
    const uint32_t step = 500 + steer % 40000;
    for (uint32_t at = (steer >> 16) % 5000; at < 250000; at += step) {
      cache.setWindow(at, at + step);
      events.clear();
      cache.getEvents(at, at + step, events);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Data files;
  if (size < 5) return 0;
  const int kind = data[0] % 3;
  uint32_t where;
  std::memcpy(&where, data + 1, 4);
  data += 5;
  size -= 5;
  try {
    if (kind == 0) {
      fuzz::writeFile(files.bam + ".bai", data, size);
      readBam(files.bam, where);
    } else if (kind == 1) {
      fuzz::writeBgzf(files.vcfGz + ".tbi", data, size);
      readVcf(files.vcfGz, where);
    } else {
      fuzz::writeFile(files.vcf + ".idx", data, size);
      readVcf(files.vcf, where);
    }
  } catch (const std::runtime_error& e) {
    fuzz::expected(e);
  } catch (const std::invalid_argument& e) {
    fuzz::expected(e);
  }
  return 0;
}
