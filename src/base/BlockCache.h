#ifndef DRIVER_BASE_BLOCKCACHE_H
#define DRIVER_BASE_BLOCKCACHE_H

// A per-thread cache of raw memory blocks, for structures that are built and
// thrown away once per region (assembly graphs, k-mer stores) and would
// otherwise go back to malloc for the same sizes every time.
//
//   void* p = takeBlock(16384);   // from this thread's cache, else malloc
//   ...
//   giveBlock(p, 16384);          // back into the cache of the thread that gives it
//
// A block may be given back on another thread than the one that took it. Each
// thread keeps at most kBlockCacheBytes of free blocks (the rest is freed),
// so the cache adds at most that much to the peak memory per thread. Blocks
// are aligned like malloc's and hold no objects while cached.

#include <cstddef>

constexpr std::size_t kBlockCacheBytes = std::size_t(16) << 20;

// A block of `bytes` bytes; throws std::bad_alloc when memory is exhausted.
void* takeBlock(std::size_t bytes);
// Returns a block taken with the same size; null is ignored.
void giveBlock(void* block, std::size_t bytes);
// Bytes of free blocks the calling thread holds.
std::size_t cachedBlockBytes();

#endif
