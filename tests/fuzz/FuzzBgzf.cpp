// The BGZF reader. The input is a file read through BGZFHandle: whole, line
// by line, from virtual offsets drawn from the input's tail, through a
// duplicate, and checked for its end-of-file block.

#include <cstdint>
#include <memory>

#include "FuzzUtil.h"
#include "readdata/io/BGZFHandle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Steer steer(data, size);
  const uint32_t seeks[3] = {steer.u32(), steer.u32(), steer.u32()};
  const std::string path = fuzz::scratch("in.gz");
  fuzz::writeFile(path, data, size);
  BGZFHandle in;
  if (in.openPath(path.c_str(), "r") != 0) return 0;
  in.checkEOF();
  char buf[70000];
  while (in.read(buf, sizeof buf) > 0) {
  }
  for (uint32_t s : seeks) {
    // A block address near the start and an offset into its data.
    const int64_t offset = static_cast<int64_t>(s >> 16) % (static_cast<int64_t>(size) + 2) << 16 | (s & 0xffff);
    if (in.seek(offset, SEEK_SET) < 0) continue;
    for (int i = 0; i < 50 && in.read_until(buf, 100, '\n') > 0; ++i) {
    }
    in.seek(0, SEEK_CUR);
  }
  std::unique_ptr<IOHandle> copy = in.dup();
  if (copy) copy->read(buf, sizeof buf);
  return 0;
}
