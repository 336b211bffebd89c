/*
 * Backs the buffered handle with a POSIX descriptor: the base class serves reads and writes from
 * its buffer, and fill and flush move that buffer to and from the file. offset_ follows the file
 * position at which the next transfer starts, so seeks and positional duplicates depend on it.
 * Failures are recorded in errorCode_, which close later reports.
 */
#include "readdata/io/POSIXIOHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/OutputFiles.h"

namespace {

// With O_NONBLOCK, opening a FIFO for reading returns at once instead of waiting for a writer.
int readFlags(const char* mode) { return mode && mode[0] == 'q' ? O_RDONLY | O_NONBLOCK : O_RDONLY; }

}  // namespace

POSIXIOHandle::POSIXIOHandle(const char* path, const char* mode)
    : BufferIOHandle(mode && mode[0] == 'w', kDefaultBufferSize) {
  if (rwMode_) {
    fd_ = OutputFiles::run().openToWrite(path, O_WRONLY | O_CREAT | O_TRUNC);
  } else {
    do {
      fd_ = ::open(path, readFlags(mode) | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
  }
  if (fd_ < 0) {
    errorCode_ = errno;
    return;
  }
  probeSize();
}

POSIXIOHandle::POSIXIOHandle(int fd, bool writing) : BufferIOHandle(writing, kDefaultBufferSize), fd_(fd) {
  if (fd_ < 0) {
    errorCode_ = EBADF;
    return;
  }
  probeSize();
}

// Borrows the descriptor: this handle reads with pread at its own offset_ and never closes fd, so
// the owner must stay open while it is in use.
POSIXIOHandle::POSIXIOHandle(int fd, int64_t fileSize)
    : BufferIOHandle(false, kDefaultBufferSize, true), fd_(fd), fileSize_(fileSize) {}

// Leaves a seekable descriptor at its start, even one handed over mid-file; a pipe cannot seek and
// gets -1, which makes seek refuse it.
void POSIXIOHandle::probeSize() {
  off_t end = lseek(fd_, 0, SEEK_END);
  if (end >= 0) {
    fileSize_ = end;
    lseek(fd_, 0, SEEK_SET);
  } else {
    fileSize_ = -1;
  }
}

POSIXIOHandle::~POSIXIOHandle() {
  if (fd_ < 0) return;
  if (rwMode_) flush();  // a failure can only be recorded here
  if (!positional_) ::close(fd_);
  fd_ = -1;
}

std::unique_ptr<IOHandle> POSIXIOHandle::dup() {
  if (fd_ < 0 || rwMode_) {
    errorCode_ = EBADF;
    return nullptr;
  }
  return std::unique_ptr<IOHandle>(new POSIXIOHandle(fd_, fileSize_));
}

std::unique_ptr<IOHandle> POSIXIOHandle::open(const char* path, const char* mode) {
  return openIOHandle(path, mode);
}

int POSIXIOHandle::close() {
  if (fd_ >= 0) {
    if (rwMode_) flush();
    if (!positional_) {
      // An error already recorded, such as one from the flush, is kept over that of the close.
      if (::close(fd_) < 0 && errorCode_ == 0) errorCode_ = errno;
    }
    fd_ = -1;
  }
  return errorCode_ != 0 ? -1 : 0;
}

int64_t POSIXIOHandle::read(void* buf, size_t count) {
  if (fd_ < 0) {
    errorCode_ = EBADF;
    return -1;
  }
  return BufferIOHandle::read(buf, count);
}

int64_t POSIXIOHandle::write(const void* buf, size_t count) {
  if (fd_ < 0) {
    errorCode_ = EBADF;
    return -1;
  }
  return BufferIOHandle::write(buf, count);
}

int64_t POSIXIOHandle::read_until(void* buf, size_t count, int delim) {
  if (fd_ < 0) {
    errorCode_ = EBADF;
    return -1;
  }
  return BufferIOHandle::read_until(buf, count, delim);
}

int POSIXIOHandle::fill() {
  if (fd_ < 0 || rwMode_) {
    errorCode_ = EBADF;
    return -1;
  }
  ssize_t n;
  do {
    n = positional_ ? ::pread(fd_, buffer_.get(), size_, offset_) : ::read(fd_, buffer_.get(), size_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    errorCode_ = errno;
    return -1;
  }
  // At end of file n is 0, so the call succeeds with an empty buffer.
  offset_ += n;
  left_ = n;
  cursor_ = buffer_.get();
  return 0;
}

int POSIXIOHandle::flush() {
  if (fd_ < 0 || !rwMode_) {
    errorCode_ = EBADF;
    return -1;
  }
  // When writing, left_ counts free bytes: a 100-byte buffer with left_ 30 has 70 pending.
  size_t pending = size_ - (size_t)left_;
  size_t done = 0;
  while (done < pending) {
    ssize_t n = positional_ ? ::pwrite(fd_, buffer_.get() + done, pending - done, offset_)
                            : ::write(fd_, buffer_.get() + done, pending - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      errorCode_ = errno;
      // Keep the unwritten bytes pending so the position stays right.
      memmove(buffer_.get(), buffer_.get() + done, pending - done);
      // With 70 of 100 bytes pending and 50 written, the last 20 move to the front and left_
      // becomes 80.
      cursor_ = buffer_.get() + (pending - done);
      left_ = (int64_t)(size_ - (pending - done));
      return -1;
    }
    done += (size_t)n;
    offset_ += n;
  }
  cursor_ = buffer_.get();
  left_ = (int64_t)size_;
  return 0;
}

int64_t POSIXIOHandle::seek(int64_t offset, int whence) {
  if (fd_ < 0) {
    errorCode_ = EBADF;
    return -1;
  }
  // Answered before the checks below, so writers and pipes can still ask for their position.
  if (offset == 0 && whence == SEEK_CUR) return tell();
  if (rwMode_ || fileSize_ < 0) {
    errorCode_ = EBADF;
    return -1;
  }
  int64_t target;
  if (whence == SEEK_CUR)
    target = tell() + offset;
  else if (whence == SEEK_END)
    target = fileSize_ + offset;
  else
    target = offset;
  if (target < 0 || target > fileSize_) {
    errorCode_ = EINVAL;
    return -1;
  }
  if (buffered(target)) {
    reposition(target);
    return target;
  }
  int64_t old = offset_;
  reposition(target);
  // A positional handle passes its offset to pread, so the shared descriptor must not be moved.
  if (!positional_ && target != old) lseek(fd_, target, SEEK_SET);
  return target;
}

int64_t POSIXIOHandle::mtime() {
  if (fd_ < 0) return -1;
  struct stat st;
  if (fstat(fd_, &st) < 0) return -1;
  return (int64_t)st.st_mtime;
}
