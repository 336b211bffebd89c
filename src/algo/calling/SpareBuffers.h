#ifndef DRIVER_ALGO_CALLING_SPAREBUFFERS_H
#define DRIVER_ALGO_CALLING_SPAREBUFFERS_H

// SpareBuffers<T>: emptied vectors of called region tasks, kept for the tasks
// queued next, so that a pool thread fills memory again instead of making new
// vectors for the engine's thread to free. Bounded by their capacity in
// bytes (about as many tasks are queued as are called between two steps):
// the large buffers of a deep region are given back. One owner, one thread.

#include <cstddef>
#include <utility>
#include <vector>

template <typename T>
class SpareBuffers {
 public:
  static constexpr size_t kMaxBytes = size_t{2} << 20;

  // Keeps buffer's memory, emptied, while the kept ones stay within the
  // bound; else leaves buffer as it is.
  void keep(std::vector<T>& buffer) {
    const size_t bytes = buffer.capacity() * sizeof(T);
    if (bytes == 0 || bytes_ + bytes > kMaxBytes) return;
    buffer.clear();
    buffers_.push_back(std::move(buffer));
    bytes_ += bytes;
  }
  // Gives an empty buffer the memory of a kept one, if one is kept.
  void take(std::vector<T>& buffer) {
    if (buffers_.empty()) return;
    buffer = std::move(buffers_.back());
    buffers_.pop_back();
    bytes_ -= buffer.capacity() * sizeof(T);
  }

 private:
  std::vector<std::vector<T>> buffers_;
  size_t bytes_ = 0;
};

#endif  // DRIVER_ALGO_CALLING_SPAREBUFFERS_H
