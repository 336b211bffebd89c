#ifndef DRIVER_TESTS_ALGO_ASSEMBLER_REGIONSIMULATOR_H
#define DRIVER_TESTS_ALGO_ASSEMBLER_REGIONSIMULATOR_H

// Simulated active regions for assembler tests: a reference window, a
// second haplotype carrying the given variants, and reads drawn from both
// haplotypes (half each) with their alignments to the reference, as a
// mapper would report them (indels as I and D, a read end inside an
// insertion soft-clipped). Deterministic for a seed.
//
//   RegionSimulator sim(ref, {{120, "A", "G"}, {200, "ACGT", "A"}}, 60, 0.01, 7);
//   std::vector<ReadClip> clips = sim.clips();

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace regionsim {

// pos: 0-based in the window; ref: the reference bases replaced (first base
// shared by an indel); alt: what replaces them.
struct Variant {
  int pos;
  std::string ref;
  std::string alt;
};

// A random window of `length` bases; `homopolymerAt` / `repeatAt` >= 0 put a
// run of 12 A or six copies of "CAG" there.
inline std::string randomReference(int length, uint32_t seed, int homopolymerAt = -1, int repeatAt = -1) {
  std::mt19937 rng(seed);
  std::string s;
  for (int i = 0; i < length; ++i) s += "ACGT"[rng() % 4];
  if (homopolymerAt >= 0) s.replace(size_t(homopolymerAt), 12, std::string(12, 'A'));
  if (repeatAt >= 0) s.replace(size_t(repeatAt), 18, "CAGCAGCAGCAGCAGCAG");
  return s;
}

struct SimRead {
  std::string name;
  std::string seq;
  std::vector<uint8_t> qual;
  std::vector<uint32_t> cigar;
  Read read;
};

class RegionSimulator {
 public:
  static constexpr int32_t kWindowStart = 10000;

  RegionSimulator(std::string ref, std::vector<Variant> variants, int depth, double errorRate, uint32_t seed,
                  int readLength = 150)
      : ref_(std::move(ref)), variants_(std::move(variants)) {
    std::sort(variants_.begin(), variants_.end(), [](const Variant& a, const Variant& b) { return a.pos < b.pos; });
    // Alignment columns of the alternative haplotype: (ref position or -1,
    // alt position or -1).
    int r = 0;
    for (const Variant& v : variants_) {
      for (; r < v.pos; ++r) addColumn(r, ref_[size_t(r)]);
      const size_t common = std::min(v.ref.size(), v.alt.size());
      for (size_t i = 0; i < common; ++i) addColumn(v.pos + int(i), v.alt[i]);
      for (size_t i = common; i < v.alt.size(); ++i) addColumn(-1, v.alt[i]);
      for (size_t i = common; i < v.ref.size(); ++i) columns_.push_back({v.pos + int(i), -1});
      r = v.pos + int(v.ref.size());
    }
    for (; r < int(ref_.size()); ++r) addColumn(r, ref_[size_t(r)]);

    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int64_t n = int64_t(depth) * int64_t(ref_.size()) / readLength;
    for (int64_t k = 0; k < n; ++k) {
      const bool alt = rng() % 2 == 1;
      const std::string& hap = alt ? alt_ : ref_;
      if (int(hap.size()) < readLength) continue;
      const int from = int(rng() % uint32_t(hap.size() - size_t(readLength) + 1));
      auto read = std::make_unique<SimRead>();
      read->name = "r" + std::to_string(k);
      read->seq = hap.substr(size_t(from), size_t(readLength));
      for (char& c : read->seq)
        if (unit(rng) < errorRate) c = "ACGT"[(std::string("ACGT").find(c) + 1 + rng() % 3) % 4];
      read->qual.assign(size_t(readLength), 30);
      int32_t start = 0;
      if (alt) {
        start = alignAlt(from, readLength, read->cigar);
      } else {
        start = from;
        read->cigar = {bam_cigar_gen(uint32_t(readLength), kCigarM)};
      }
      Read& rd = read->read;
      rd.name = read->name.c_str();
      rd.seq = read->seq.c_str();
      rd.qual = read->qual.data();
      rd.len = readLength;
      rd.mapq = 60;
      rd.flag = rng() % 2 ? 16 : 0;
      rd.tid = 0;
      rd.start = Locus(kWindowStart + start);
      int32_t span = 0;
      for (uint32_t c : read->cigar)
        if (bam_cigar_type(bam_cigar_op(c)) & 2) span += int32_t(bam_cigar_oplen(c));
      rd.end = rd.start + Locus(std::max(span, 1));
      rd.cigar = read->cigar.data();
      rd.ncigar = int32_t(read->cigar.size());
      reads_.push_back(std::move(read));
    }
  }

  const std::string& ref() const { return ref_; }
  const std::string& alt() const { return alt_; }
  const std::vector<Variant>& variants() const { return variants_; }
  GenomeLoc loc() const { return GenomeLoc{kWindowStart, kWindowStart + int32_t(ref_.size()), "chr1"}; }

  // The reference haplotype of the window (its bases are this simulator's).
  std::unique_ptr<Haplotype> refHaplotype() const {
    auto h = std::make_unique<Haplotype>(ref_.c_str(), ref_.size(), loc(), true);
    h->cigar = {makeCigarElement(uint32_t(ref_.size()), kCigarMatch)};
    return h;
  }

  std::vector<ReadClip> clips() const {
    std::list<Read*> list;
    for (const auto& r : reads_) list.push_back(&r->read);
    list.sort([](const Read* a, const Read* b) { return a->start < b->start; });
    std::vector<ReadClip> out;
    makeReadClips(Locus(kWindowStart), Locus(kWindowStart + int32_t(ref_.size())), 10, list, &out, 0);
    linkOverlappingMates(&out);
    return out;
  }

 private:
  struct Column {
    int ref;
    int alt;
  };
  void addColumn(int refPos, char base) {
    columns_.push_back({refPos, int(alt_.size())});
    alt_ += base;
  }

  // The CIGAR of alt bases [from, from + length) against the reference;
  // returns the reference start.
  int32_t alignAlt(int from, int length, std::vector<uint32_t>& cigar) const {
    std::vector<int> ops;  // per column: 0 M, 1 I, 2 D
    int32_t start = -1;
    bool begun = false;
    for (const Column& c : columns_) {
      if (c.alt >= from + length) break;
      if (c.alt >= 0 && c.alt < from) continue;
      if (c.alt < 0 && !begun) continue;  // a deletion before the read
      if (c.alt >= 0) begun = true;
      const int op = c.ref < 0 ? 1 : (c.alt < 0 ? 2 : 0);
      if (op == 0 && start < 0) start = c.ref;
      ops.push_back(op);
    }
    while (!ops.empty() && ops.back() == 2) ops.pop_back();
    // Insertions at either end become soft clips.
    size_t lead = 0;
    while (lead < ops.size() && ops[lead] == 1) ops[lead++] = 4;
    for (size_t i = ops.size(); i > 0 && ops[i - 1] == 1; --i) ops[i - 1] = 4;
    cigar.clear();
    for (size_t i = 0; i < ops.size();) {
      size_t j = i;
      while (j < ops.size() && ops[j] == ops[i]) ++j;
      const int op = ops[i] == 0 ? kCigarM : ops[i] == 1 ? kCigarI : ops[i] == 2 ? kCigarD : kCigarS;
      cigar.push_back(bam_cigar_gen(uint32_t(j - i), op));
      i = j;
    }
    return std::max(start, 0);
  }

  std::string ref_;
  std::string alt_;
  std::vector<Variant> variants_;
  std::vector<Column> columns_;
  std::vector<std::unique_ptr<SimRead>> reads_;
};

// The variants with their reference alleles taken from ref: an SNP's
// alternate bases that equal the reference are moved on by one letter, an
// indel's first base becomes the reference base it shares.
inline std::vector<Variant> onReference(const std::string& ref, std::vector<Variant> variants) {
  for (Variant& v : variants) {
    const std::string refAllele = ref.substr(size_t(v.pos), v.ref.size());
    if (v.ref.size() == v.alt.size()) {
      for (size_t i = 0; i < v.alt.size(); ++i)
        if (v.alt[i] == refAllele[i]) v.alt[i] = "ACGT"[(std::string("ACGT").find(refAllele[i]) + 1) % 4];
    } else {
      v.alt[0] = refAllele[0];
    }
    v.ref = refAllele;
  }
  return variants;
}

// "type:start:allele;" per event of h against ref.
inline std::string events(const Haplotype& h, const Haplotype& ref) {
  std::vector<Event> list;
  h.getEvents(ref, list);
  std::string out;
  for (const Event& e : list) out += std::to_string(e.type) + ":" + std::to_string(e.loc.start) + ":" + e.alleleText() + ";";
  return out;
}

inline std::string describe(const AssemblyResultSet& set) {
  std::string out;
  for (const Haplotype* h : set.haplotypes()) out += cigarToString(h->cigar) + "{" + events(*h, *set.haplotypes()[0]) + "} ";
  return out;
}

// The simulated variants as the assembler reports events: window
// coordinates shifted to the contig, indels moved left as far as the
// reference allows (the form of a left-aligned CIGAR).
inline std::string expectedEvents(const RegionSimulator& sim) {
  const std::string& ref = sim.ref();
  std::string out;
  for (const Variant& v : sim.variants()) {
    int p = v.pos;
    if (v.ref.size() == v.alt.size()) {
      for (size_t i = 0; i < v.ref.size(); ++i)
        if (v.ref[i] != v.alt[i])
          out += "0:" + std::to_string(RegionSimulator::kWindowStart + p + int(i)) + ":" + v.alt.substr(i, 1) + ";";
      continue;
    }
    std::string moved = v.ref.size() < v.alt.size() ? v.alt.substr(1) : v.ref.substr(1);  // inserted / deleted
    while (p > 0 && ref[size_t(p)] == moved.back()) {
      moved = std::string(1, ref[size_t(p)]) + moved.substr(0, moved.size() - 1);
      --p;
    }
    const std::string anchor(1, ref[size_t(p)]);
    if (v.ref.size() < v.alt.size()) {
      out += "1:" + std::to_string(RegionSimulator::kWindowStart + p) + ":" + anchor + moved + ";";
    } else {
      out += "2:" + std::to_string(RegionSimulator::kWindowStart + p) + ":" + anchor + ";";
    }
  }
  return out;
}

}  // namespace regionsim

#endif  // DRIVER_TESTS_ALGO_ASSEMBLER_REGIONSIMULATOR_H
