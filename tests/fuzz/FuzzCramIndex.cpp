// CRAM index loading, checking and region reads. The input's first four
// bytes steer the regions, the rest is the .crai text (compressed here) of
// the shipped sample CRAM: what loads and checks is used as the driver uses
// it, each region read through the fetch state against the reference.

#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "FuzzUtil.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reference/FAHandle.h"

namespace {

struct Data {
  std::string cram;
  std::unique_ptr<FAHandle> reference;
  Data() {
    cram = fuzz::scratch("sample.cram");
    if (symlink(fuzz::dataPath("sample.cram").c_str(), cram.c_str()) != 0) abort();
    reference.reset(new FAHandle(fuzz::dataPath("ref.fa").c_str()));
  }
};

void writeGz(const std::string& path, const uint8_t* data, size_t size) {
  gzFile f = gzopen(path.c_str(), "wb");
  if (!f) abort();
  if (size > 0 && gzwrite(f, data, static_cast<unsigned>(size)) != static_cast<int>(size)) abort();
  if (gzclose(f) != Z_OK) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Data files;
  if (size < 4) return 0;
  uint32_t steer;
  std::memcpy(&steer, data, 4);
  writeGz(files.cram + ".crai", data + 4, size - 4);
  try {
    std::unique_ptr<BAMHandle> h = openAlignmentFile(files.cram, files.reference.get(), true);
    h->readHeader();
    std::unique_ptr<BAMHandle::FetchState> st = h->newFetchState();
    const int32_t n = h->header()->n_targets;
    for (int32_t tid = 0; tid < n; ++tid) {
      const int32_t len = static_cast<int32_t>(h->header()->target_len[tid]);
      const int32_t beg = static_cast<int32_t>(steer % static_cast<uint32_t>(len));
      const int32_t end = beg + 1 + static_cast<int32_t>((steer >> 8) % 5000);
      int records = 0;
      for (st->query(tid, beg, end, 0); st->record && records < 200; st->next()) ++records;
    }
  } catch (const std::runtime_error& e) {
    fuzz::expected(e);
  } catch (const std::invalid_argument& e) {
    fuzz::expected(e);
  }
  return 0;
}
