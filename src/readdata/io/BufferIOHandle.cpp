/*
 * Moves bytes between a caller and one buffer, calling fill() when a read finds it empty and
 * flush() when a write finds it full. Both directions share cursor_, left_ and offset_, but left_
 * means unread bytes in a reader and free room in a writer. So tell() has two formulas, and a
 * reader starts with left_ at 0 to force a first fill.
 */
#include "readdata/io/BufferIOHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

BufferIOHandle::BufferIOHandle(bool writing, size_t bufferSize, bool positional)
    : IOHandle(writing, positional),
      buffer_(new char[bufferSize]),
      cursor_(buffer_.get()),
      size_(bufferSize),
      left_(writing ? (int64_t)bufferSize : 0) {}

BufferIOHandle::~BufferIOHandle() = default;

int64_t BufferIOHandle::read(void* buf, size_t count) { return copyOut(buf, count, false, 0); }

int64_t BufferIOHandle::write(const void* buf, size_t count) {
  if (!rwMode_) {
    errorCode_ = EBADF;
    return -1;
  }
  const char* in = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < count) {
    // A full buffer goes out only when more bytes arrive (or at flush/close).
    if (left_ == 0 && flush() < 0) return -1;
    size_t n = (size_t)std::min<int64_t>(left_, (int64_t)(count - done));
    memcpy(cursor_, in + done, n);
    cursor_ += n;
    left_ -= (int64_t)n;
    done += n;
  }
  return (int64_t)count;
}

int64_t BufferIOHandle::read_until(void* buf, size_t count, int delim) { return copyOut(buf, count, true, delim); }

int64_t BufferIOHandle::copyOut(void* buf, size_t count, bool stopAtDelim, int delim) {
  if (rwMode_) {
    errorCode_ = EBADF;
    return -1;
  }
  char* out = static_cast<char*>(buf);
  size_t copied = 0;
  while (copied < count) {
    if (left_ == 0) {
      if (fill() < 0) return -1;
      // Still empty after a successful fill means the end of the source, so a short count is
      // returned.
      if (left_ == 0) break;
    }
    size_t n = (size_t)std::min<int64_t>(left_, (int64_t)(count - copied));
    // The search stops at n, so a delimiter beyond the caller's count stays unread for the next
    // call.
    const char* hit = stopAtDelim ? static_cast<const char*>(memchr(cursor_, delim, n)) : nullptr;
    if (hit) n = (size_t)(hit - cursor_) + 1;
    memcpy(out + copied, cursor_, n);
    cursor_ += n;
    left_ -= (int64_t)n;
    copied += n;
    if (hit) break;
  }
  return (int64_t)copied;
}

int BufferIOHandle::setbuf(size_t size) {
  if (rwMode_) {
    if (flush() < 0) return -1;
    if (size != 0) {
      buffer_.reset(new char[size]);
      size_ = size;
    }
    cursor_ = buffer_.get();
    left_ = (int64_t)size_;
    return 0;
  }
  // Unread buffered bytes are kept (moved to the front of the new buffer), so
  // the position does not jump whatever the moment of the call.
  if (size != 0) {
    size_t keep = (size_t)left_;
    // The new buffer never gets smaller than the unread bytes: asking for 100 with 300 unread
    // allocates 300.
    size_t newSize = std::max(size, keep);
    std::unique_ptr<char[]> fresh(new char[newSize]);
    memcpy(fresh.get(), cursor_, keep);
    buffer_ = std::move(fresh);
    size_ = newSize;
  } else {
    memmove(buffer_.get(), cursor_, (size_t)left_);
  }
  cursor_ = buffer_.get();
  return 0;
}

int64_t BufferIOHandle::tell() const {
  // Reading with offset_ 1000 and left_ 200 gives 800; writing with 300 bytes pending at offset_
  // 1000 gives 1300.
  return rwMode_ ? offset_ + (int64_t)size_ - left_ : offset_ - left_;
}

bool BufferIOHandle::buffered(int64_t target) const {
  int64_t valid = (cursor_ - buffer_.get()) + left_;
  return target >= offset_ - valid && target <= offset_;
}

void BufferIOHandle::reposition(int64_t target) {
  // With offset_ 1000 and 300 valid bytes, target 750 gives index 50 and left_ 250, without a
  // fill.
  if (buffered(target)) {
    int64_t valid = (cursor_ - buffer_.get()) + left_;
    int64_t index = target - (offset_ - valid);
    cursor_ = buffer_.get() + index;
    left_ = valid - index;
    return;
  }
  cursor_ = buffer_.get();
  left_ = 0;
  offset_ = target;
}
