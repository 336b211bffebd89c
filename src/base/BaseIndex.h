#ifndef DRIVER_BASE_BASEINDEX_H
#define DRIVER_BASE_BASEINDEX_H

// The index of a base letter in A, C, G, T order: A and a 0, C and c 1, G and
// g 2, T and t 3, every other byte 4 (N and anything unknown). Built by the
// compiler, so it is ready before any start-up code runs.

#include <cstdint>

struct BaseIndexTable {
  int32_t code[256];
  constexpr BaseIndexTable() : code() {
    for (int i = 0; i < 256; ++i) code[i] = 4;
    const char letters[] = "ACGT";
    for (int b = 0; b < 4; ++b) {
      code[static_cast<uint8_t>(letters[b])] = b;
      code[static_cast<uint8_t>(letters[b] + 32)] = b;
    }
  }
};

inline constexpr BaseIndexTable kBaseIndexTable{};

inline int32_t baseIndex(uint8_t c) { return kBaseIndexTable.code[c]; }

#endif
