#ifndef DRIVER_ALGO_REALIGN_REALIGNCLEANER_H
#define DRIVER_ALGO_REALIGN_REALIGNCLEANER_H

// Cleaning of one realignment target: which of its reads may move, the
// alternative consensuses (from known indels and from reads with one indel),
// the best of them, and the reads that align better to it with their new
// alignments.
//
// The window is the span of the reads to clean, widened by their soft clips
// and 30 bases on both sides. A consensus must lower the quality sum of the
// reads' mismatches by at least 50 (an improvement of 5.0) and must not add
// mismatching reference columns; a read then moves only when its new
// alignment differs from its own and shifts it by at most 200 bases.
//
// Thread-safety: plain functions over the caller's data; only the consensus
// search may run tasks on the pool.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/realign/AlignedRead.h"

class Read;
class thread_coop;
struct TargetEvent;
struct VCFEvent;

struct CleanSettings {
  int32_t chunkSize = 10000;
  // Largest |insert size| of a read that may move: a moved read's mate must
  // be matched by the mate fixer, so this never exceeds its limit.
  int32_t isizeBound = 3000;
  // False when the mate fixer matches no pairs: then no paired read moves.
  bool pairsMovable = true;
  bool allSpecialPlatforms = false;
  bool anySpecialPlatform = false;
  int debug = 0;
  FILE* debugOut = stderr;
  thread_coop* pool = nullptr;
};

// Most reads one target takes; a busier target is left as it is.
constexpr size_t kMaxTargetReads = 20000;
// Largest |insert size| of a read that may move, whatever the mate fixer's
// limit.
constexpr int32_t kMaxCleanInsertSize = 3000;
// Largest shift of a realigned read.
constexpr int32_t kMaxRealignShift = 200;

// Platforms whose reads are never realigned ("454", "LS454", "IONTORRENT").
bool specialPlatform(const char* platform);

// Whether a read overlapping a target may be realigned.
bool cleanableRead(const Read& read, const CleanSettings& settings);

// Where one target's reference bases and known variants come from.
struct CleanSources {
  // Bases of [begin, end) of the target's contig (clipped to it); false or
  // an empty string when there are none.
  std::function<bool(int32_t begin, int32_t end, std::string* bases)> reference;
  // Known variants overlapping [begin, end), appended; may be empty.
  std::function<void(int32_t begin, int32_t end, std::vector<const VCFEvent*>* out)> known;
};

using RealignedReads = std::unordered_map<const Read*, std::unique_ptr<AlignedRead>>;

// Realigns the reads to clean of target (in start order) and enters every
// read that gets a new alignment into realigned.
void cleanReads(const TargetEvent& target, const std::vector<const Read*>& toClean, const CleanSettings& settings,
                const CleanSources& sources, RealignedReads* realigned);

#endif
