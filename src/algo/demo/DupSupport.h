#ifndef DRIVER_ALGO_DEMO_DUPSUPPORT_H
#define DRIVER_ALGO_DEMO_DUPSUPPORT_H

// Small pieces shared by the two passes of duplicate marking: the lagged
// read window.

#include <cstdint>
#include <string>

// Both passes act on the positions readahead bases behind each step and keep
// reads from readbehind bases before it. Every read acted on must see the
// reads up to pairStartDistThr bases before it (its near mate, and the reads
// sharing its 5' end), so readbehind must reach readahead +
// pairStartDistThr; a smaller value is raised, with a note on standard error
// naming both values. The defaults (600, 1200, 600) already satisfy it.
void ensureReadWindow(const std::string& algo, int32_t readahead, int32_t* readbehind, int32_t pairStartDistThr);

// Dedup decides a read with its near mate, which may also start up to
// pairStartDistThr after it, so its readahead must reach pairStartDistThr
// (at most kMaxReadWindow): else the two ends of such a pair part, judged
// as a pair where the later end is decided and as a lone read where the
// earlier one is. A smaller value is raised, with a note on standard error
// naming both values; call it before ensureReadWindow. The defaults (600,
// 600) already satisfy it.
void ensureReadAhead(const std::string& algo, int32_t* readahead, int32_t pairStartDistThr);

// The readahead of both passes when none is given (readbehind: twice it).
// The LocusCollector run a refusal prints takes it, so Dedup knows which
// reads that run's lists surely held beside a read (MarkDup.h).
constexpr int32_t kDefaultReadahead = 600;

// The largest readahead and readbehind: longer than any contig, so a window
// of every read of a contig, and twice it (the default readbehind) still
// fits 32 bits.
constexpr int32_t kMaxReadWindow = 1 << 28;

// Positions of the lagged windows: x - y and x + y on unsigned positions,
// kept within [0, 2^32 - 1].
uint32_t positionMinus(uint32_t x, int32_t y);
uint32_t positionPlus(uint32_t x, int32_t y);

#endif
