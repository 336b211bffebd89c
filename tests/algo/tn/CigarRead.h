/*
 * Turns CIGAR text into a Read that owns its bases, qualities and operations, deriving both
 * lengths from the CIGAR.
 */
#ifndef DRIVER_TESTS_ALGO_TN_CIGARREAD_H
#define DRIVER_TESTS_ALGO_TN_CIGARREAD_H

// A read made from CIGAR text for the tumour-normal tests.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace tntest {

// A read over CIGAR text; bases all 'A' unless given, qualities 30.
struct TestRead {
  TestRead(uint32_t start, const std::string& cigarText, std::string bases = "", const char* name = "r") {
    uint32_t n = 0, refLen = 0, readLen = 0;
    for (char c : cigarText) {
      if (c >= '0' && c <= '9') {
        n = n * 10 + uint32_t(c - '0');
        continue;
      }
      const uint32_t op = uint32_t(std::strchr(kBamCigarOps, c) - kBamCigarOps);
      cigar.push_back(n << 4 | op);
      // Bit 1 marks operations that use read bases, bit 2 those that use the reference: 5M2D3M
      // gives readLen 8 and refLen 10.
      if (bam_cigar_type(op) & 1) readLen += n;
      if (bam_cigar_type(op) & 2) refLen += n;
      n = 0;
    }
    // Given bases must number readLen, which sets read.len.
    seq = bases.empty() ? std::string(readLen, 'A') : bases;
    qual.assign(readLen, 30);
    // The pointers set here lead into this object's own members, so read is usable only while it
    // lives.
    read.name = name;
    read.seq = seq.c_str();
    read.qual = qual.data();
    read.len = int32_t(readLen);
    read.start = start;
    read.end = start + refLen;
    read.cigar = cigar.data();
    read.ncigar = int32_t(cigar.size());
    read.mapq = 60;
  }
  std::vector<uint32_t> cigar;
  std::string seq;
  std::vector<uint8_t> qual;
  Read read;
};

}  // namespace tntest

#endif  // DRIVER_TESTS_ALGO_TN_CIGARREAD_H
