#ifndef DRIVER_ALGO_QCAL_COUNTINGMEMORY_H
#define DRIVER_ALGO_QCAL_COUNTINGMEMORY_H

// Where the recalibration counting keeps the memory that the reads make it
// hold: the tables of counts (ReadGroupCounts), which grow with the
// qualities and cycles the reads fill, and each engine's work buffers, which
// grow with its longest read. take() comes before the memory is allocated
// and throws to refuse it, so that a refusal stops the growth before
// anything is made; give() comes when it is freed. Both may be called from
// any thread.

#include <cstdint>

class CountingMemory {
 public:
  virtual ~CountingMemory() = default;
  virtual void take(int64_t bytes) = 0;
  virtual void give(int64_t bytes) = 0;
  // Bytes a table of this memory took move to a table of the memory this
  // one takes from (ReadGroupCounts::absorb): this one no longer holds
  // them, which the other holds already. Default: nothing to note.
  virtual void moved(int64_t bytes) { (void)bytes; }
};

#endif  // DRIVER_ALGO_QCAL_COUNTINGMEMORY_H
