// The VCF window reader. The input is a VCF file (plain, or BGZF when the
// last input byte is odd), indexed the way the driver indexes a file; the
// reader then goes over every contig the index knows in windows whose sizes
// and jumps come from the input's tail, collecting the events of each.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "FuzzUtil.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Steer steer(data, size);
  const bool bgzf = steer.byte() & 1;
  uint32_t moves[8];
  for (uint32_t& m : moves) m = steer.u32();
  const std::string path = fuzz::scratch(bgzf ? "in.vcf.gz" : "in.vcf");
  unlink((path + ".idx").c_str());
  unlink((path + ".tbi").c_str());
  if (bgzf)
    fuzz::writeBgzf(path, data, size);
  else
    fuzz::writeFile(path, data, size);
  try {
    indexVcfFile(path.c_str(), nullptr, nullptr);
    VCFCache cache(path.c_str());
    std::vector<std::string> contigs;
    for (const Contig& c : cache.getContigs()) contigs.push_back(c.name);
    VCFCache copy(cache);
    std::vector<const VCFCache::Event*> events;
    for (const std::string& c : contigs) {
      copy.setContig(c.c_str());
      uint32_t at = 0;
      for (uint32_t m : moves) {
        // Forward by up to 64 kb in windows of up to 4 kb; now and then back.
        if (m & 0x80000000u) at = (m >> 8) & 0xffff;
        else at += (m >> 12) & 0xffff;
        const uint32_t end = at + 1 + (m & 0xfff);
        copy.setWindow(at, end);
        events.clear();
        copy.getEvents(at, end, events);
        for (const VCFCache::Event* e : events) (void)e->contig();
      }
    }
    copy.setContig(nullptr);
  } catch (const std::runtime_error& e) {
    fuzz::expected(e);
  }
  return 0;
}
