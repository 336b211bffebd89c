#ifndef DRIVER_BENCH_SIMULATEDREGION_H
#define DRIVER_BENCH_SIMULATEDREGION_H

// One simulated active region for the assembler benchmarks: a random
// reference window, two haplotypes (the reference and one with a het SNP
// every 50 bases and a 3-base het deletion), and 150-base reads drawn from
// both at a given depth with 1% substitution errors of quality 30 bases.
// Deterministic for a given seed.

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace benchsim {

struct SimRead {
  std::string name;
  std::string seq;
  std::vector<uint8_t> qual;
  std::vector<uint32_t> cigar;
  Read read;
};

struct SimulatedRegion {
  std::string contig = "chr1";
  int32_t start = 1000;  // window start on the contig
  std::string refBases;  // the window
  std::string altBases;
  std::vector<std::unique_ptr<SimRead>> reads;
  std::vector<ReadClip> clips;
  std::unique_ptr<Haplotype> refHaplotype;

  SimulatedRegion(int windowLength, int depth, int readLength = 150, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    const char acgt[] = "ACGT";
    for (int i = 0; i < windowLength; ++i) refBases += acgt[rng() % 4];
    // The alternative haplotype: SNPs every 50 bases, a deletion of 3 in the
    // middle. altToRef maps alt offsets to reference offsets.
    std::vector<int> altToRef;
    const int del = windowLength / 2 + 7;
    for (int i = 0; i < windowLength; ++i) {
      if (i >= del && i < del + 3) continue;
      char b = refBases[size_t(i)];
      if (i % 50 == 25) b = acgt[(std::string(acgt).find(b) + 1) % 4];
      altBases += b;
      altToRef.push_back(i);
    }
    const int64_t n = int64_t(depth) * windowLength / readLength;
    for (int64_t k = 0; k < n; ++k) {
      const bool alt = rng() % 2 == 1;
      const std::string& hap = alt ? altBases : refBases;
      const int hapLength = int(hap.size());
      const int from = int(rng() % uint32_t(hapLength - readLength + 1));
      auto r = std::make_unique<SimRead>();
      r->name = "read" + std::to_string(k);
      r->seq = hap.substr(size_t(from), size_t(readLength));
      for (char& c : r->seq)
        if (rng() % 100 == 0) c = acgt[(std::string(acgt).find(c) + 1 + rng() % 3) % 4];
      r->qual.assign(size_t(readLength), 30);
      int32_t refStart = from;
      int32_t refEnd = from + readLength;
      if (alt) {
        refStart = altToRef[size_t(from)];
        const int lastRef = altToRef[size_t(from + readLength - 1)];
        refEnd = lastRef + 1;
        const int spanned = refEnd - refStart;
        if (spanned > readLength) {
          const int before = del - refStart;
          r->cigar = {bam_cigar_gen(uint32_t(before), kCigarM), bam_cigar_gen(3, kCigarD),
                      bam_cigar_gen(uint32_t(readLength - before), kCigarM)};
        }
      }
      if (r->cigar.empty()) r->cigar = {bam_cigar_gen(uint32_t(readLength), kCigarM)};
      Read& read = r->read;
      read.name = r->name.c_str();
      read.seq = r->seq.c_str();
      read.qual = r->qual.data();
      read.len = readLength;
      read.mapq = 60;
      read.flag = rng() % 2 == 0 ? 0 : 16;
      read.tid = 0;
      read.start = Locus(start + refStart);
      read.end = Locus(start + refEnd);
      read.cigar = r->cigar.data();
      read.ncigar = int32_t(r->cigar.size());
      reads.push_back(std::move(r));
    }
    std::list<Read*> list;
    for (auto& r : reads) list.push_back(&r->read);
    list.sort([](const Read* a, const Read* b) { return a->start < b->start; });
    makeReadClips(Locus(start), Locus(start + windowLength), 10, list, &clips, 0);
    linkOverlappingMates(&clips);
    refHaplotype = std::make_unique<Haplotype>(refBases.c_str(), refBases.size(),
                                               GenomeLoc{start, start + windowLength, contig.c_str()}, true);
    refHaplotype->cigar = {uint32_t(windowLength) << 4};
  }
};

}  // namespace benchsim

#endif  // DRIVER_BENCH_SIMULATEDREGION_H
