#include "base/PageMemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
  mallopt(M_TOP_PAD, int(kHeapPadBytes));
  // Under a limit of address space (ulimit -v, as cluster schedulers set
  // it) each thread heap takes 64 MB of it before it holds a byte, and a
  // thread that finds no room for one tries again at every allocation,
  // two system calls each time: a calling run at 200 MB took 26 s where it
  // takes 0.6 s. Under a limit of data (ulimit -d) each heap holds its 16 MB
  // ahead from the start: eight threads' heaps take 128 MB of it, and a run
  // whose data fit the limit failed or not by where its heaps met it. One
  // heap per GB of the smaller limit leaves the room to the data.
  uint64_t limit = UINT64_MAX;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit space;
    if (getrlimit(resource, &space) == 0 && space.rlim_cur != RLIM_INFINITY)
      limit = std::min<uint64_t>(limit, space.rlim_cur);
  }
  if (limit != UINT64_MAX) mallopt(M_ARENA_MAX, int(threadHeapsUnder(limit)));
}

size_t threadHeapsUnder(uint64_t limitBytes) {
  return size_t(std::max<uint64_t>(1, std::min<uint64_t>(limitBytes >> 30, 1024)));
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
