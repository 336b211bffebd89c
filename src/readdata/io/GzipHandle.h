#ifndef DRIVER_READDATA_IO_GZIPHANDLE_H
#define DRIVER_READDATA_IO_GZIPHANDLE_H

// GzipHandle: an ordinary gzip stream over an inner handle it owns, read or
// written sequentially (no seeking, no duplicates). Reading decodes
// concatenated members (and BGZF files) as one stream; a stream cut inside a
// member is an error, never a quiet end of file. The uncompressed buffer is
// 16384 bytes; compressed bytes move through a 65536-byte buffer.

#include <memory>

#include "readdata/io/BufferIOHandle.h"

class GzipHandle final : public BufferIOHandle {
 public:
  // Writes when inner is writing. level: -1 (zlib's default) or 0 to 9; any
  // other level (or a zlib set-up failure) leaves the handle unusable with
  // error() == ENOMEM.
  GzipHandle(std::unique_ptr<IOHandle> inner, int level = -1);
  ~GzipHandle() override;

  std::unique_ptr<IOHandle> dup() override;
  std::unique_ptr<IOHandle> open(const char* path, const char* mode) override;
  int close() override;
  int64_t read(void* buf, size_t count) override;
  int64_t write(const void* buf, size_t count) override;
  int64_t read_until(void* buf, size_t count, int delim) override;
  int64_t seek(int64_t offset, int whence) override;
  int flush() override;
  int64_t size() override;
  int64_t mtime() override;
  const char* strerror() const override;
  std::string failedFile() const override { return inner_ ? inner_->failedFile() : std::string(); }
  int fill() override;

 private:
  struct Stream;
  int deflatePending(int mode);
  int finish();

  std::unique_ptr<IOHandle> inner_;
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<unsigned char[]> compressed_;
  size_t compressedSize_ = 65536;
  bool streamReady_ = false;
  bool inMember_ = false;   // reading: inside a member not yet finished
  bool truncated_ = false;  // reading: the inner stream ended inside a member
  bool dataLost_ = false;  // writing: compressed bytes could not be written
  bool closed_ = false;
};

#endif
