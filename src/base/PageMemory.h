#ifndef DRIVER_BASE_PAGEMEMORY_H
#define DRIVER_BASE_PAGEMEMORY_H

// How a run's memory is allocated: the heap's settings for a run, and
// blocks of whole pages mapped from the system at each use, unmapped when
// freed, with an allocator that takes its large blocks so.
//
// Pages of their own are for large structures that grow with the data by a
// new block, freeing the old: a block the heap frees stays resident for its
// later blocks (a run has blocks up to 8 MB come from the heaps), so that
// such a structure leaves memory behind as it grows, which no count of what
// it holds sees. Mapped pages go back to the system when freed, and those
// never written are never resident. Each make and free is a system call and
// each page's first write a fault: for blocks that are made rarely, not at
// each use.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The heap's settings for a run of many threads, set before it starts. By
// default each thread's heap grows and shrinks a page range at a time (an
// mprotect or madvise of the shared address space, which every thread's
// page faults wait for: some 4,000 calls in a short calling run at eight
// threads), and buffers of a few MB (alignment and pair-HMM scratch) are
// mapped and unmapped at each use, their pages touched anew. Heaps here
// grow 16 MB ahead, keep up to 64 MB of freed top (more kept memory one
// thread frees that others cannot use: a higher peak), and blocks up to
// 8 MB come from the heaps. Larger ones stay mapped per use: kept in eight
// thread heaps they raised the peak of a calling run by some 10 MB for 1-2%
// of its CPU. Under a limit of address space (ulimit -v) or data (ulimit
// -d) threads share one heap per GB of the smaller: each heap takes 64 MB
// of address space as it is made, and holds its 16 MB ahead of data.
void tuneRunAllocator();
// The heaps threads share under a limit of that many bytes (the first, the
// program's own, included); the address space each heap but the first
// takes as it is made, and what a heap holds ahead of its data: what a
// run's threads add to what it needs under the limit.
size_t threadHeapsUnder(uint64_t limitBytes);
constexpr uint64_t kThreadHeapBytes = uint64_t(64) << 20;
constexpr uint64_t kHeapPadBytes = uint64_t(16) << 20;

// bytes rounded up to whole pages: what a block of mapPages(bytes) holds.
size_t pageBytes(size_t bytes);
// A block of zeroed pages for bytes (> 0); throws std::bad_alloc.
void* mapPages(size_t bytes);
// The block of mapPages(bytes) made newBytes (> bytes) long, its pages
// kept and new ones zeroed; it may move, its pages with it, never copied.
// Throws std::bad_alloc, the block unchanged.
void* remapPages(void* block, size_t bytes, size_t newBytes);
// Gives a block of mapPages(bytes) back to the system; block may be null.
void unmapPages(void* block, size_t bytes);
// The pages of the blocks mapPages has made that are mapped now, in bytes,
// for the whole process: what they hold, whether or not written, and what
// a structure of pages of its own can be told to hold, where the resident
// memory of a process is the system's to count (its heap's freed blocks,
// other threads, the kernel's page sizes).
size_t mappedPageBytes();

// PageAllocator's blocks of this size and more are pages of their own.
constexpr size_t kPagedBlockBytes = size_t(128) << 10;
// The memory a PageAllocator block of bytes holds: whole pages where it
// has pages of its own, else bytes.
size_t pagedBlockHeld(size_t bytes);

// Blocks of kPagedBlockBytes and more come from mapPages, smaller ones from
// the heap. Stateless: every instance frees what any other made.
template <class T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  // Whether a block of n values has pages of its own (and comes zeroed).
  static bool paged(size_t n) { return n * sizeof(T) >= kPagedBlockBytes; }

  T* allocate(size_t n) {
    if (paged(n)) return static_cast<T*>(mapPages(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* block, size_t n) noexcept {
    if (paged(n))
      unmapPages(block, n * sizeof(T));
    else
      std::allocator<T>().deallocate(block, n);
  }
};

template <class T, class U>
bool operator==(const PageAllocator<T>&, const PageAllocator<U>&) {
  return true;
}
template <class T, class U>
bool operator!=(const PageAllocator<T>&, const PageAllocator<U>&) {
  return false;
}

// A vector whose large blocks are pages of their own.
template <class T>
using PagedVector = std::vector<T, PageAllocator<T>>;

#endif  // DRIVER_BASE_PAGEMEMORY_H
