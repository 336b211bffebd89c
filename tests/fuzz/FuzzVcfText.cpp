// VCF header and record parsing. The input is VCF text: its header lines are
// parsed into a VCFHeader (contigs, definitions, samples) and written back;
// every other line is split as a record event with its INFO items and each
// sample's FORMAT values walked and checked against the header's types, and
// read as an "#FGQB" block line.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reference/Contig.h"
#include "readdata/vcf/GQBlock.h"
#include "readdata/vcf/VCFEvent.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfRecordCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t body = 0;
  while (body < text.size() && text[body] == '#') {
    size_t nl = text.find('\n', body);
    body = nl == std::string::npos ? text.size() : nl + 1;
  }
  VCFHeader header;
  if (header.parse(text.substr(0, body))) {
    header.contigMap();
    header.toString();
    header.uniquifySamples();
    VCFHeader other;
    std::vector<int32_t> indexes;
    other.parse(text.substr(0, body));
    header.merge(other, indexes);
  }
  VcfRecordCheck check(header);
  std::string line;
  for (size_t at = body; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    line.assign(text, at, nl - at);
    at = nl + 1;
    VCFEvent e;
    if (e.parse(&line[0]) != 0) continue;
    check.check(e);
    EventFieldIterator it;
    for (it.init(&e, -1); it.index >= 0; it.next()) {
    }
    for (int s = 0; s < 4; ++s)
      for (it.init(&e, s); it.index >= 0; it.next()) {
      }
  }
  // The same text as block lines, one after another.
  const std::string path = fuzz::scratch("blocks.txt");
  fuzz::writeFile(path, data, size);
  std::unique_ptr<IOHandle> in = openIOHandle(path.c_str(), "r");
  if (!in) return 0;
  char contig[256];
  for (int i = 0; i < 100; ++i) {
    GQBlock block;
    if (!block.read(in.get(), contig, sizeof contig) || contig[0] == '\0') break;
  }
  return 0;
}
