/*
 * Serves requests from per-size stacks of free blocks and turns to malloc and free for what these
 * cannot supply or hold. The free functions reach a thread_local Cache, so no lock is needed, and
 * its destructor frees the held blocks when the thread ends.
 */
#include "base/BlockCache.h"

#include <cstdlib>
#include <new>
#include <vector>

namespace {

// Free blocks by size. Few distinct sizes are used (one per record type), so
// a short list searched linearly beats a map.
class Cache {
 public:
  ~Cache() {
    for (Bin& bin : bins_)
      for (void* b : bin.blocks) std::free(b);
  }

  void* take(std::size_t bytes) {
    for (Bin& bin : bins_) {
      // Only an exact size matches; a larger free block is never handed out instead.
      if (bin.bytes != bytes || bin.blocks.empty()) continue;
      void* b = bin.blocks.back();
      bin.blocks.pop_back();
      held_ -= bytes;
      return b;
    }
    void* b = std::malloc(bytes);
    if (b == nullptr) throw std::bad_alloc();
    return b;
  }

  void give(void* block, std::size_t bytes) {
    // The limit covers all sizes together, and a block that fills it exactly is still kept.
    if (held_ + bytes > kBlockCacheBytes) {
      std::free(block);
      return;
    }
    Bin* bin = nullptr;
    for (Bin& b : bins_)
      if (b.bytes == bytes) bin = &b;
    if (bin == nullptr) {
      bins_.push_back(Bin{bytes, {}});
      bin = &bins_.back();
    }
    bin->blocks.push_back(block);
    held_ += bytes;
  }

  std::size_t held() const { return held_; }

 private:
  struct Bin {
    std::size_t bytes;
    std::vector<void*> blocks;
  };
  std::vector<Bin> bins_;
  std::size_t held_ = 0;
};

Cache& cache() {
  thread_local Cache c;
  return c;
}

}  // namespace

void* takeBlock(std::size_t bytes) { return cache().take(bytes); }

void giveBlock(void* block, std::size_t bytes) {
  if (block != nullptr) cache().give(block, bytes);
}

std::size_t cachedBlockBytes() { return cache().held(); }
