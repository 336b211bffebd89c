// Region strings and interval files. The input is parsed as a list of region
// strings (the --interval and --shard forms) and loaded as an interval file
// (Picard list, BED or region lines, told apart by content), then checked
// against a contig list and padded, split and merged.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/Interval.h"
#include "readdata/reference/IntervalList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Steer steer(data, size);
  const int32_t pad = static_cast<int32_t>(steer.byte()) - 128;
  const uint32_t bin = 1 + steer.byte() * 37;
  std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::string copy = text.c_str();  // the command line stops at a NUL
    RangeMap ranges;
    parseRangesByContig(&copy[0], &ranges);
    mergeRangesByContig(&ranges);
    IntervalList list;
    list.parseRegions(text.c_str());
  }
  static const std::vector<Contig> contigs = {{"c1", 0, 100000}, {"c2", 0, 5000}, {"NC_016833.1", 0, 215774}};
  const std::string path = fuzz::scratch("intervals.txt");
  fuzz::writeFile(path, data, size);
  IntervalList list;
  if (!list.load(path.c_str())) return 0;
  list.checkContigs(contigs, 0);
  list.checkContigs(contigs, 1);
  list.pad(pad);
  list.splitOverlaps();
  // Splitting makes a piece per bin bases: keep the count small.
  uint64_t pieces = 0;
  for (const auto& entries : list.entries())
    for (const IntervalList::Entry& e : entries) pieces += e.end > e.begin ? (e.end - e.begin) / bin : 0;
  if (pieces < 100000) list.splitLong(bin);
  list.sortAndMerge();
  try {
    list.targetMap();
  } catch (const std::runtime_error& e) {
    fuzz::expected(e);
  }
  RangeMap ranges;
  list.getRangesByContig(&ranges);
  return 0;
}
