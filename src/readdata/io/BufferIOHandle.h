#ifndef DRIVER_READDATA_IO_BUFFERIOHANDLE_H
#define DRIVER_READDATA_IO_BUFFERIOHANDLE_H

// BufferIOHandle: an IOHandle with one buffer. Subclasses supply fill() (read
// side) and flush() (write side); read, write and read_until work over them.
//
// Reading: the buffer holds the file bytes [offset - valid, offset) where
// valid = (cursor - buffer) + left; the position is offset - left.
// Writing: the first size - left bytes are pending and will be written at
// offset; the position is offset + size - left.

#include <memory>

#include "readdata/io/IOHandle.h"

class BufferIOHandle : public IOHandle {
 public:
  static constexpr size_t kDefaultBufferSize = 16384;

  ~BufferIOHandle() override;

  int64_t read(void* buf, size_t count) override;
  int64_t write(const void* buf, size_t count) override;
  int64_t read_until(void* buf, size_t count, int delim) override;
  // Writing handles flush first. A reading handle drops its unread buffered
  // bytes and goes on from offset, so call this right after opening.
  int setbuf(size_t size) override;

  // Refills the buffer: left becomes the bytes now buffered, 0 at the end of
  // the source. 0 or -1.
  virtual int fill() = 0;

 protected:
  BufferIOHandle(bool writing, size_t bufferSize, bool positional = false);

  // Logical position of the next byte read or written.
  int64_t tell() const;
  // Moves a reading handle to target: within the buffered bytes only the
  // cursor moves; otherwise the buffer is emptied and the next fill starts at
  // target.
  void reposition(int64_t target);
  // True when target lies within the bytes currently buffered for reading.
  bool buffered(int64_t target) const;

  std::unique_ptr<char[]> buffer_;
  char* cursor_ = nullptr;
  size_t size_ = 0;
  int64_t left_ = 0;
  int64_t offset_ = 0;

 private:
  // read and read_until: copies up to count bytes, refilling the buffer as
  // needed; with stopAtDelim also stops after the first delim. Bytes copied
  // (fewer only at the end of the source) or -1.
  int64_t copyOut(void* buf, size_t count, bool stopAtDelim, int delim);
};

#endif
