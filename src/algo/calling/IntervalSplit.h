#ifndef DRIVER_ALGO_CALLING_INTERVALSPLIT_H
#define DRIVER_ALGO_CALLING_INTERVALSPLIT_H

// Cutting a stretch of a contig at the run's intervals.

#include <cstdint>
#include <vector>

#include "readdata/reference/Contig.h"
#include "readdata/reference/Interval.h"

// Appends to out the pieces of region that lie inside the work intervals,
// each at most maxLength long (cut from the start of each overlap). current
// is the shard's work interval, at position index of the run's work-interval
// array (intervals as Contig entries whose length holds the end, in genome
// order); intervals before it on the same contig that reach past the
// region's begin count too. Nothing for a negative index, a current interval
// on another contig or one ending at or before the region's begin.
void splitByIntervals(const Contig* current, int index, const Interval& region, uint32_t maxLength,
                      std::vector<Interval>* out);

#endif  // DRIVER_ALGO_CALLING_INTERVALSPLIT_H
