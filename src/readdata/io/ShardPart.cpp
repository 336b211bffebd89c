/*
 * Collects the bytes of one writer, in memory first and in a temporary file once they would exceed
 * a limit, and gives them back to a reader. Writer and the stdio stream both end in
 * ShardPart::write(), which calls spill() when the limit would be passed. A non-empty path_ marks
 * a spilled part and sends readers to the file, while file_ is set only as long as that file is
 * being written. The first failure sticks in the part and makes later writes fail. Close the
 * writer before reading, because closing is what completes the file.
 */
#include "readdata/io/ShardPart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/EnvSetting.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "base/ResourceFailure.h"
#include "readdata/io/POSIXIOHandle.h"

namespace {

// A reading handle over bytes in memory that outlive it.
class MemoryReader final : public IOHandle {
 public:
  MemoryReader(const char* data, size_t size) : IOHandle(false, false), data_(data), size_(size) {}

  // The duplicate starts at offset 0, wherever this handle stands, and borrows the same bytes.
  std::unique_ptr<IOHandle> dup() override { return std::unique_ptr<IOHandle>(new MemoryReader(data_, size_)); }
  std::unique_ptr<IOHandle> open(const char* path, const char* mode) override { return openIOHandle(path, mode); }
  int close() override { return 0; }
  int64_t read(void* buf, size_t count) override {
    // seek() keeps pos_ within size_, so the subtraction cannot wrap; at the end n is 0, which
    // callers read as end of data.
    const size_t n = std::min(count, size_ - pos_);
    if (n) memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return int64_t(n);
  }
  int64_t write(const void*, size_t) override {
    errorCode_ = EBADF;
    return -1;
  }
  int64_t seek(int64_t offset, int whence) override {
    const int64_t base = whence == SEEK_CUR ? int64_t(pos_) : whence == SEEK_END ? int64_t(size_) : 0;
    if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || base + offset < 0) {
      errorCode_ = EINVAL;
      return -1;
    }
    // Past the end reads nothing, as a file does.
    pos_ = size_t(std::min<int64_t>(base + offset, int64_t(size_)));
    // Returns the position asked for even when pos_ was clamped: with 10 bytes, seek(15, SEEK_SET)
    // returns 15 and leaves pos_ at 10.
    return base + offset;
  }
  int64_t read_until(void* buf, size_t count, int delim) override {
    const size_t left = std::min(count, size_ - pos_);
    const void* at = left ? memchr(data_ + pos_, delim, left) : nullptr;
    // The delimiter is part of what is read: for "ab;cd" and ';' the match is at 2, so n is 3.
    // Without a match everything up to count is read.
    const size_t n = at ? size_t(static_cast<const char*>(at) - (data_ + pos_)) + 1 : left;
    return read(buf, n);
  }
  int flush() override { return 0; }
  int64_t size() override { return int64_t(size_); }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

size_t limitFromEnvironment() {
  return size_t(envByteSize("DRIVER_SHARD_PART_MEMORY", ShardPart::kDefaultMemoryLimit, 0, int64_t(1) << 40));
}

}  // namespace

// The writing handle: every call goes to the part, which keeps the error.
class ShardPart::Writer final : public IOHandle {
 public:
  // A part feeds from one writer at a time: a new one detaches the old, whose later writes then
  // fail with EBADF.
  explicit Writer(ShardPart* part) : IOHandle(true, false), part_(part) {
    if (part_->writer_) part_->writer_->detach();
    part_->writer_ = this;
  }
  // A writer dropped without close() still completes the part; a failure met here shows only in
  // the part's error().
  ~Writer() override { close(); }

  // The part is going: what is still written fails.
  void detach() {
    part_ = nullptr;
    errorCode_ = EBADF;
  }

  std::unique_ptr<IOHandle> dup() override {
    errorCode_ = EBADF;
    return nullptr;
  }
  std::unique_ptr<IOHandle> open(const char* path, const char* mode) override { return openIOHandle(path, mode); }
  int close() override {
    if (!part_) return errorCode_ ? -1 : 0;
    const int r = part_->closeWriting();
    // Copies the error while part_ is still set, so that error() and strerror() keep answering
    // after the link is cut. A second close() then repeats the outcome from errorCode_.
    keepError();
    part_->writer_ = nullptr;
    part_ = nullptr;
    return r;
  }
  int64_t read(void*, size_t) override {
    errorCode_ = EBADF;
    return -1;
  }
  int64_t write(const void* buf, size_t count) override {
    if (!part_) {
      errorCode_ = EBADF;
      return -1;
    }
    const int64_t n = part_->write(buf, count);
    if (n < 0) keepError();
    return n;
  }
  int64_t seek(int64_t offset, int whence) override {
    // Only the question for the current position is answered, from the count of bytes accepted so
    // far.
    if (part_ && offset == 0 && whence == SEEK_CUR) return part_->size_;
    errorCode_ = ESPIPE;
    return -1;
  }
  int64_t read_until(void*, size_t, int) override {
    errorCode_ = EBADF;
    return -1;
  }
  // Reports a failure already met and pushes nothing out; a spilled file is completed in
  // closeWriting().
  int flush() override { return part_ && part_->errorCode_ ? -1 : 0; }
  int64_t size() override { return part_ ? part_->size_ : -1; }
  const char* strerror() const override { return text_.empty() ? IOHandle::strerror() : text_.c_str(); }
  std::string failedFile() const override { return failedFile_; }

 private:
  void keepError() {
    if (!part_ || !part_->errorCode_) return;
    errorCode_ = part_->errorCode_;
    text_ = part_->error_;
    failedFile_ = part_->failedFile_;
  }

  ShardPart* part_;
  std::string text_;
  std::string failedFile_;
};

size_t ShardPart::memoryLimit() {
  // Read once per process. If the setting is malformed the exception leaves the static
  // uninitialised, so the next call tries again and throws again.
  static const size_t limit = limitFromEnvironment();
  return limit;
}

ShardPart::ShardPart(std::string name, FileMaker makeFile) : ShardPart(std::move(name), std::move(makeFile), memoryLimit()) {}

ShardPart::ShardPart(std::string name, FileMaker makeFile, size_t memoryLimit)
    : name_(std::move(name)), makeFile_(std::move(makeFile)), limit_(memoryLimit) {}

ShardPart::~ShardPart() {
  // The writer may outlive the part, so it is cut off first. The file is then closed before its
  // removal, which is skipped when remove() has already cleared path_.
  if (writer_) writer_->detach();
  file_.reset();
  if (!path_.empty()) OutputFiles::run().removeTemporary(path_);
}

std::unique_ptr<IOHandle> ShardPart::writer() { return std::unique_ptr<IOHandle>(new Writer(this)); }

namespace {

ssize_t streamWrite(void* cookie, const char* buf, size_t size) {
  IOHandle* w = static_cast<IOHandle*>(cookie);
  const int64_t n = w->write(buf, size);
  if (n < 0) {
    errno = w->error() ? w->error() : EIO;
    // stdio takes 0 for a failed write.
    return 0;
  }
  return ssize_t(n);
}

int streamClose(void* cookie) {
  IOHandle* w = static_cast<IOHandle*>(cookie);
  const int r = w->close();
  // The code is read before the writer is deleted, and errno is set after, so the deletion cannot
  // disturb what fclose reports.
  const int code = w->error();
  delete w;
  if (r != 0) errno = code ? code : EIO;
  return r == 0 ? 0 : EOF;
}

}  // namespace

FILE* ShardPart::stream() {
  cookie_io_functions_t io;
  memset(&io, 0, sizeof io);
  io.write = streamWrite;
  io.close = streamClose;
  Writer* w = new Writer(this);
  // On success the stream owns the writer and streamClose() deletes it; on failure it is deleted
  // here, with errno saved around the deletion.
  FILE* f = fopencookie(w, "w", io);
  if (!f) {
    const int code = errno;
    delete w;
    errno = code;
  }
  return f;
}

// Keeps the first failure, since later ones tend to follow from it, and returns -1 so that callers
// can return the call itself. A code of 0 becomes EIO, because errorCode_ 0 means no failure.
int ShardPart::fail(int code, const std::string& why, const std::string& file) {
  if (!errorCode_) {
    errorCode_ = code ? code : EIO;
    error_ = why;
    failedFile_ = file;
  }
  return -1;
}

int64_t ShardPart::write(const void* buf, size_t count) {
  if (errorCode_) return -1;
  // Filling the limit exactly stays in memory: with a limit of 10 and 8 bytes held, 2 more fit and
  // 3 spill. A write of no bytes makes no file even at limit 0.
  if (!file_ && memory_.size() + count > limit_ && spill(count) < 0) return -1;
  if (file_) {
    const int64_t n = file_->write(buf, count);
    if (n != int64_t(count))
      return fail(file_->error(), "Failed to write to " + path_ + ": " + file_->strerror(), path_);
  } else {
    if (memory_.capacity() < memory_.size() + count) {
      // Doubling, but never past the limit: the limit bounds what a part
      // holds.
      size_t room = std::max<size_t>(memory_.capacity() * 2, 4096);
      // With limit 10000, capacity 6000 and 6100 bytes needed, doubling gives 12000 and the cap
      // brings it to 10000.
      room = std::min(std::max(room, memory_.size() + count), std::max(limit_, memory_.size() + count));
      memory_.reserve(room);
    }
    memory_.append(static_cast<const char*>(buf), count);
  }
  size_ += int64_t(count);
  return int64_t(count);
}

int ShardPart::spill(size_t more) {
  try {
    // path_ is set before the file is opened, so the destructor removes the file even when a later
    // step fails.
    path_ = makeFile_();
  } catch (const FileRefused& e) {
    // Reported as a write of the part fails, to the writer, who words it.
    return fail(e.error(), e.what(), e.path());
  } catch (const std::exception& e) {
    // A resource failure is passed on as an exception instead of becoming this part's write error.
    if (isResourceFailure(e)) throw;
    return fail(ECANCELED, e.what());
  }
  std::unique_ptr<POSIXIOHandle> file(new POSIXIOHandle(path_.c_str(), "w"));
  if (file->error()) return fail(file->error(), "Failed to open " + path_ + ": " + file->strerror(), path_);
  // Whole blocks of a BGZF writer pass through without a copy.
  file->setbuf(std::max<size_t>(more, 65536));
  if (!memory_.empty() && file->write(memory_.data(), memory_.size()) != int64_t(memory_.size()))
    return fail(file->error(), "Failed to write to " + path_ + ": " + file->strerror(), path_);
  // The swap gives the memory back, where clear() could keep the capacity that memoryBytes()
  // reports. It comes after the bytes were handed to the file.
  std::string().swap(memory_);
  file_ = std::move(file);
  return 0;
}

int ShardPart::closeWriting() {
  if (!file_) {
    // The part now waits for the merge, maybe behind thousands of others
    // (a reference of many small contigs): it keeps its bytes, not the room
    // it grew for them.
    if (path_.empty()) memory_.shrink_to_fit();
    return errorCode_ ? -1 : 0;
  }
  // Taking file_ out first means it is closed once, however often this is called. The close result
  // counts because buffered bytes may fail only when they are flushed.
  std::unique_ptr<IOHandle> file = std::move(file_);
  if (file->close() != 0) return fail(file->error(), "Failed to write to " + path_ + ": " + file->strerror(), path_);
  return errorCode_ ? -1 : 0;
}

std::unique_ptr<IOHandle> ShardPart::reader() {
  // The reader points into memory_, so the part must not be written to, removed or destroyed while
  // it is in use.
  if (path_.empty()) return std::unique_ptr<IOHandle>(new MemoryReader(memory_.data(), memory_.size()));
  std::unique_ptr<IOHandle> in(new POSIXIOHandle(path_.c_str(), "r"));
  if (in->error()) {
    errno = in->error();
    return nullptr;
  }
  return in;
}

namespace {

ssize_t streamRead(void* cookie, char* buf, size_t size) {
  IOHandle* r = static_cast<IOHandle*>(cookie);
  const int64_t n = r->read(buf, size);
  // stdio takes -1 as an error and 0 as the end, so the handle's result passes through, with errno
  // filled in for the caller.
  if (n < 0) errno = r->error() ? r->error() : EIO;
  return ssize_t(n);
}

int streamCloseReader(void* cookie) {
  delete static_cast<IOHandle*>(cookie);
  return 0;
}

}  // namespace

FILE* ShardPart::readStream(const std::string& owner) {
  std::unique_ptr<IOHandle> in = reader();
  FILE* f = nullptr;
  if (in) {
    cookie_io_functions_t io;
    memset(&io, 0, sizeof io);
    io.read = streamRead;
    io.close = streamCloseReader;
    // The handle stays owned by in until the stream exists, so the throw below frees it; release()
    // then leaves it to streamCloseReader().
    f = fopencookie(in.get(), "r", io);
  }
  if (!f)
    throwFileFailure<std::invalid_argument>(name(), errno,
                                            owner + ": cannot open file " + name() + ", " + std::strerror(errno));
  in.release();
  return f;
}

// The part keeps its bytes. Success means that stdio took them: out may still buffer some, so the
// caller must also check its flush or close.
int ShardPart::appendTo(FILE* out) {
  if (path_.empty()) {
    if (!memory_.empty() && fwrite(memory_.data(), 1, memory_.size(), out) != memory_.size()) {
      if (!errno) errno = EIO;
      return -1;
    }
    return 0;
  }
  std::unique_ptr<IOHandle> in = reader();
  if (!in) return -1;
  char buf[65536];
  int64_t copied = 0;
  for (;;) {
    const int64_t n = in->read(buf, sizeof buf);
    if (n < 0) {
      errno = in->error() ? in->error() : EIO;
      return -1;
    }
    if (n == 0) break;
    if (fwrite(buf, 1, size_t(n), out) != size_t(n)) {
      if (!errno) errno = EIO;
      return -1;
    }
    copied += n;
  }
  // A file shorter than what was written to it lost bytes on the way.
  if (copied != size_) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int ShardPart::remove() {
  std::string().swap(memory_);
  file_.reset();
  if (path_.empty()) return 0;
  const std::string path = std::move(path_);
  // Cleared explicitly, as a moved-from string has no specified value, and before the removal, so
  // the destructor does not try again even if this one fails.
  path_.clear();
  return OutputFiles::run().removeTemporary(path);
}
