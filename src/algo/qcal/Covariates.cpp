#include "algo/qcal/Covariates.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "algo/qcal/EmpiricalQuality.h"
#include "base/ErrorFormat.h"

namespace {

const std::map<std::string, int>& buildPlatformIndexMap() {
  static const auto* map = new std::map<std::string, int>{
      {"ILLUMINA", 0}, {"SLX", 0},        {"SOLEXA", 0},     {"SOLID", 1},      {"PACBIO", 2},    {"COMPLETE_GENOMICS", 3},
      {"COMPLETE", 3}, {"LS454", 5},      {"454", 5},        {"IONTORRENT", 6}, {"CAPILLARY", 8}, {"HELICOS", 9},
  };
  return *map;
}

const std::map<std::string, int>& kPlatformMapAtStartUp = buildPlatformIndexMap();

// Indel cycles are not trusted this close to either end of a read.
constexpr int kIndelCycleMargin = 4;

}  // namespace

const std::map<std::string, int>& platformIndexMap() { return buildPlatformIndexMap(); }

int platformIndexOf(const char* text) {
  if (!text) return -1;
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& entry : platformIndexMap())
    if (upper.find(entry.first) != std::string::npos) return entry.second;
  return -1;
}

std::string makeReadGroupKey(const char* id, const char* platformUnit) {
  if (platformUnit && *platformUnit) return std::string("PU") + platformUnit;
  return std::string("RG") + (id ? id : "");
}

std::vector<int32_t> makeCycleRows(int32_t m, int32_t minCycle, int32_t maxCycle, int32_t invalid) {
  std::vector<int32_t> rows(4 * size_t(m));
  auto index = [&](int32_t v) { return v >= minCycle && v <= maxCycle ? v - minCycle : invalid; };
  for (int32_t j = 0; j < m; ++j) {
    rows[size_t(j)] = index(j + 1);
    rows[size_t(m + j)] = index(m - j);
    rows[size_t(2 * m + j)] = index(-(j + 1));
    rows[size_t(3 * m + j)] = index(-(m - j));
  }
  return rows;
}

void computeCycles(const char* bases, int length, int platform, bool second, bool reverse,
                   const CycleIndexing& ix, int32_t* mismatch, int32_t* indel) {
  if (platform <= kPlatformComplete) {
    if (length > ix.maxCycleValue) {
      throw std::invalid_argument(formatError(
          "cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max argument to increase the "
          "maximum allowed value, which will increase the memory consumption",
          length, ix.maxCycleValue));
    }
    const int32_t* row = ix.rows + size_t(reverse + 2 * second) * size_t(ix.maxCycleValue);
    if (reverse) row += ix.maxCycleValue - length;
    for (int i = 0; i < length; ++i) {
      mismatch[i] = row[i];
      indel[i] = i < kIndelCycleMargin || i >= length - kIndelCycleMargin ? ix.invalid : row[i];
    }
    return;
  }
  if (platform > 9 || platform == 4)
    throw std::invalid_argument(formatError("the specified platform index %d is not supported", platform));
  // Flow platforms: every flow of T, A, C, G in turn is one cycle.
  static const char kFlowOrder[4] = {'T', 'A', 'C', 'G'};
  const int step = second ? -1 : 1;
  int32_t cycle = step;
  auto indexOf = [&](int32_t v) { return v >= ix.minCycle && v <= ix.maxCycle ? v - ix.minCycle : ix.invalid; };
  int done = 0;
  auto at = [&](int n) { return reverse ? length - 1 - n : n; };
  while (done < length) {
    for (char flow : kFlowOrder)
      while (done < length && bases[at(done)] == flow) mismatch[at(done++)] = indexOf(cycle);
    cycle += step;
    // Anything but the four flow letters takes the next flow (and is always
    // consumed, so the scan ends).
    if (done < length && !std::memchr(kFlowOrder, bases[at(done)], sizeof kFlowOrder))
      mismatch[at(done++)] = indexOf(cycle);
  }
  std::memcpy(indel, mismatch, sizeof(int32_t) * size_t(length));
}

void computeContexts(int length, int k, int32_t* out, const char* bases, int tailStart, int keptLength,
                     bool reverse) {
  const int32_t invalid = int32_t(1) << (2 * k);
  std::fill(out, out + length, invalid);
  if (keptLength < k) return;
  // Base index of a byte as read, and of its complement (reverse reads).
  static const std::array<std::array<uint8_t, 256>, 2> kIndex = [] {
    std::array<std::array<uint8_t, 256>, 2> t{};
    const int32_t* index = baseIndexTable();
    const uint8_t* complement = complementTable();
    for (int b = 0; b < 256; ++b) {
      t[0][size_t(b)] = uint8_t(index[b]);
      t[1][size_t(b)] = uint8_t(index[complement[b]]);
    }
    return t;
  }();
  const uint8_t* index = kIndex[reverse ? 1 : 0].data();
  // In sequencing order each base enters at the top two bits and the
  // earliest one leaves at the bottom: code = (previous >> 2) | base << 2(k-1).
  // A base that is not A, C, G or T restarts the count of usable bases.
  const int top = 2 * (k - 1);
  const int first = reverse ? tailStart + keptLength - 1 : tailStart;
  const int step = reverse ? -1 : 1;
  int32_t code = 0;
  int run = 0;
  for (int n = 0, i = first; n < keptLength; ++n, i += step) {
    const int32_t x = index[uint8_t(bases[i])];
    if (x == 4) {
      run = 0;
      code = 0;
      continue;
    }
    code = (code >> 2) | (x << top);
    if (++run >= k) out[i] = code;
  }
}

std::string contextText(int32_t code, int k) {
  std::string text(size_t(k), 'A');
  for (int j = 0; j < k; ++j) text[size_t(j)] = baseLetters()[(code >> (2 * j)) & 3];
  return text;
}
