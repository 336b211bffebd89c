#ifndef DRIVER_TESTS_ALGO_QCAL_QCALTESTUTIL_H
#define DRIVER_TESTS_ALGO_QCAL_QCALTESTUTIL_H

// Small builders shared by the recalibration tests: table cells by their
// coordinates, reads from SAM-like fields, a reference without repeats.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/CountingMemory.h"
#include "algo/qcal/EmpiricalQuality.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/BAMRead.h"

namespace qcaltest {

inline int64_t fixed(double errors) { return int64_t(errors * kErrorScale + 0.5); }

// Counts of a table by their coordinates; zero where the table holds none.
inline CellCount rgCell(const AlignQualBase& c, int id, int event) { return c.table(id)->readGroup(event); }
inline CellCount qualCell(const AlignQualBase& c, int id, int event, int q) { return c.table(id)->quality(event, q); }
inline CellCount contextCell(const AlignQualBase& c, int id, int event, int q, int code) {
  return c.table(id)->contextAt(event, q, code);
}
// cycle is the signed cycle value.
inline CellCount cycleCell(const AlignQualBase& c, int id, int event, int q, int cycle) {
  return c.table(id)->cycleAt(event, q, cycle + c.arguments().maximumCycleValue);
}
inline CellCount invalidCycleCell(const AlignQualBase& c, int id, int event, int q) {
  return c.table(id)->cycleAt(event, q, c.cycleDim() - 1);
}

// The flat form of a table: every cell of its space.
inline std::vector<QCalDataUnit> flatOf(const ReadGroupCounts& t) {
  std::vector<QCalDataUnit> cells(size_t(t.flatCells()));
  t.toFlat(cells.data());
  return cells;
}

// A CountingMemory that keeps a balance and refuses what would take it past
// a limit, throwing std::length_error.
class LimitedMemory final : public CountingMemory {
 public:
  explicit LimitedMemory(int64_t limit) : limit_(limit) {}
  void take(int64_t bytes) override {
    if (held_ + bytes > limit_) throw std::length_error("past the limit");
    held_ += bytes;
  }
  void give(int64_t bytes) override { held_ -= bytes; }
  int64_t held() const { return held_; }

 private:
  int64_t limit_;
  int64_t held_ = 0;
};

// How many cells of two flat forms differ in their counts.
inline int64_t countsDiffering(const std::vector<QCalDataUnit>& a, const std::vector<QCalDataUnit>& b) {
  if (a.size() != b.size()) return -1;
  int64_t differ = 0;
  for (size_t i = 0; i < a.size(); ++i)
    differ += a[i].observations != b[i].observations || a[i].errors != b[i].errors;
  return differ;
}

// 400 bases from a fixed generator, without runs longer than 2.
inline std::string testReference() {
  std::string ref;
  uint32_t x = 12345;
  while (ref.size() < 400) {
    x = x * 1103515245u + 12345u;
    const char b = "ACGT"[(x >> 16) & 3];
    if (ref.size() >= 2 && ref[ref.size() - 1] == b && ref[ref.size() - 2] == b) continue;
    ref += b;
  }
  return ref;
}

inline std::vector<uint32_t> parseCigar(const std::string& text) {
  std::vector<uint32_t> ops;
  const char* p = text.c_str();
  while (*p) {
    char* end;
    const unsigned long n = strtoul(p, &end, 10);
    const char* letters = "MIDNSHP=XB";
    const char* at = strchr(letters, *end);
    ops.push_back(uint32_t(n) << 4 | uint32_t(at - letters));
    p = end + 1;
  }
  return ops;
}

inline uint32_t referenceSpan(const std::vector<uint32_t>& ops) {
  uint32_t n = 0;
  for (uint32_t op : ops) {
    const uint32_t kind = op & 15;
    if (kind == 0 || kind == 2 || kind == 3 || kind == 7 || kind == 8) n += op >> 4;
  }
  return n;
}

struct ReadSpec {
  std::string cigar;
  uint32_t pos = 0;
  std::string bases;
  std::vector<uint8_t> quals;  // empty: 30 throughout
  uint16_t flag = 0;
  int32_t matePos = -1;
  int32_t isize = 0;
  std::string name = "r";
};

inline std::unique_ptr<BAMRead> makeRead(const ReadSpec& s, const ReadGroupInfo* rg) {
  std::vector<uint32_t> ops = parseCigar(s.cigar);
  std::vector<uint8_t> quals = s.quals.empty() ? std::vector<uint8_t>(s.bases.size(), 30) : s.quals;
  BamBuildParts p{};
  p.name = s.name.c_str();
  p.nameLen = s.name.size();
  p.flag = s.flag;
  p.tid = 0;
  p.pos = int32_t(s.pos);
  p.end = int32_t(s.pos + referenceSpan(ops));
  p.mapq = 60;
  p.nCigar = int(ops.size());
  p.cigar = ops.data();
  p.mtid = s.matePos >= 0 ? 0 : -1;
  p.mpos = s.matePos;
  p.isize = s.isize;
  p.lQseq = int32_t(s.bases.size());
  p.bases = s.bases.c_str();
  p.quals = quals.data();
  bam1_t* b = bam_init1();
  bam_build(b, p);
  std::unique_ptr<BAMRead> read(new BAMRead(b, rg, false, 0));
  bam_destroy1(b);
  return read;
}

}  // namespace qcaltest

#endif
