#include "base/PageMemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace {

std::atomic<size_t> mappedNow{0};

size_t pageSize() {
  static const size_t size = [] {
    const long s = sysconf(_SC_PAGESIZE);
    return s > 0 ? size_t(s) : size_t(4096);
  }();
  return size;
}

}  // namespace

void tuneRunAllocator() {
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
}

size_t pageBytes(size_t bytes) {
  const size_t page = pageSize();
  return (bytes + page - 1) / page * page;
}

void* mapPages(size_t bytes) {
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  mappedNow += pageBytes(bytes);
  return block;
}

void* remapPages(void* block, size_t bytes, size_t newBytes) {
  void* moved = mremap(block, pageBytes(bytes), pageBytes(newBytes), MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) throw std::bad_alloc();
  mappedNow += pageBytes(newBytes) - pageBytes(bytes);
  return moved;
}

void unmapPages(void* block, size_t bytes) {
  if (!block) return;
  munmap(block, bytes);
  mappedNow -= pageBytes(bytes);
}

size_t mappedPageBytes() { return mappedNow; }

size_t pagedBlockHeld(size_t bytes) { return bytes >= kPagedBlockBytes ? pageBytes(bytes) : bytes; }
