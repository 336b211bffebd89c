#ifndef DRIVER_TESTS_ALGO_SV_SVORACLE_H
#define DRIVER_TESTS_ALGO_SV_SVORACLE_H

// Replays the cases of sv_oracle.py (plain-string reference of the packed
// sequence helpers) and packs texts the way the detector does.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/sv/Breakpoint.h"
#include "algo/sv/SequenceWordPool.h"

namespace svtest {

inline std::vector<std::string> oracleLines(const std::string& kind, int seed, int count) {
  std::string script = std::string(DRIVER_SOURCE_DIR) + "/tests/algo/sv/sv_oracle.py";
  auto r = testutil::run({"python3", script, kind, std::to_string(seed), std::to_string(count)});
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_FALSE(lines.empty());
  return lines;
}

inline std::string dash(const std::string& s) { return s == "-" ? std::string() : s; }

// Text packed into whole words from buffer position `offset`.
inline std::vector<uint64_t> packAt(const std::string& text, size_t offset) {
  std::vector<uint64_t> words((offset + text.size() + 31) / 32 + 1, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    uint64_t code = std::string("ACGT").find(text[i]);
    size_t p = offset + i;
    words[p / 32] |= code << (2 * (p % 32));
  }
  return words;
}

// A breakpoint as the oracle writes it: side alt ref pos [kmer offset].
inline sv::PointMtStruct readRecord(std::istream& in, sv::SequenceWordPool& pool, bool withKmer) {
  sv::PointMtStruct r;
  std::string side, alt, ref;
  int pos;
  in >> side >> alt >> ref >> pos;
  r.side = side[0];
  r.position = uint32_t(pos);
  sv::packSequence(r, dash(alt), dash(ref), pool);
  if (withKmer) {
    int koff;
    in >> koff;
    r.kmerOffset = int16_t(koff);
  }
  return r;
}

}  // namespace svtest

#endif
