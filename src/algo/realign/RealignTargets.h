#ifndef DRIVER_ALGO_REALIGN_REALIGNTARGETS_H
#define DRIVER_ALGO_REALIGN_REALIGNTARGETS_H

// Realignment targets: the loci where an insertion or deletion is likely,
// from known variants and from the reads' own CIGARs, each turned into a
// TargetEvent; consecutive events whose reads overlap merge into one target.
//
// Evidence of one locus (flags and the furthest reference position its
// evidence reaches, exclusive) is gathered for the loci [begin, end) of one
// step. Example, a read at 100 with 5M2D5M (end 112) marks the loci 105 and
// 106 as indel with farestPos 112; with 5M1I5M (end 110) the locus 104 gets
// the indel and insertion flags, so its event spans [104, 105].
//
// Thread-safety: plain functions over the caller's data.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class Read;
struct VCFEvent;

struct LocusEvidence {
  static constexpr uint32_t kIndel = 1;
  static constexpr uint32_t kPoint = 2;
  static constexpr uint32_t kInsertion = 4;
  uint32_t flags = 0;
  int32_t farestPos = -1;
};

// One realignment target (the debug text calls it an Event).
struct TargetEvent {
  static constexpr uint32_t kPointType = 1;
  static constexpr uint32_t kIndelType = 2;

  TargetEvent(const std::string& contig, int32_t start, int32_t stop, int32_t farestPos, uint32_t type);
  // Merges a later event into this target.
  void merge(const TargetEvent& other);
  // The target can be cleaned: it has an event span shorter than 500.
  bool cleanable() const;
  // Where the reads before the target can be emitted up to.
  int32_t cleaningBound() const;

  std::string contig;
  int32_t start;
  int32_t stop;
  int32_t farestPos;
  int32_t eventStart = -1;
  int32_t eventStop = -1;
  uint32_t type;
  std::vector<int32_t> points;
};

// Allele classes of a known variant.
enum AlleleClass : int {
  kAlleleSnp = 1,       // one base for one
  kAlleleMnp = 2,       // several bases for as many
  kAlleleIndel = 3,     // lengths differ
  kAlleleMixed = 4,     // the ALT alleles of one record differ in class
  kAlleleSymbolic = 5,  // symbolic or breakend: ignored
};
int classifyAllele(const std::string& allele, size_t refLength);
int classifyAlleles(const std::vector<std::string>& alts, size_t refLength);

// Reads excluded from target evidence (filter-mask form): unmapped,
// secondary, QC-failed, duplicate, mate on another contig, MAPQ 255 or 0.
constexpr uint32_t kTargetReadMask = 0xd0704;

// Everything one step of target creation reads and keeps.
struct TargetStepInput {
  std::string contig;
  int32_t begin = 0;
  int32_t end = 0;
  // Known variants overlapping [begin, end), reader after reader.
  std::vector<const VCFEvent*> known;
  // Reads overlapping [begin, end) that pass kTargetReadMask, in start order.
  std::vector<const Read*> reads;
  // Interval mode: the contig's regions (sorted, merged) and the index of
  // the current one, kept between steps. Null: no interval mode.
  const std::vector<std::pair<int32_t, int32_t>>* intervals = nullptr;
  int* intervalIndex = nullptr;
  // Debug bits (8: events, 0x10: markings) and the shard, whose loci alone
  // are printed.
  int debug = 0;
  FILE* debugOut = stderr;
  int32_t shardBegin = 0;
  int32_t shardEnd = 0;
};

// Appends to or merges into pending the targets of one step. scratch is
// reused between calls.
void createTargets(const TargetStepInput& in, std::vector<LocusEvidence>& scratch, std::vector<TargetEvent>& pending);

#endif
