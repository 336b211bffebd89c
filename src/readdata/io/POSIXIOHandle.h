#ifndef DRIVER_READDATA_IO_POSIXIOHANDLE_H
#define DRIVER_READDATA_IO_POSIXIOHANDLE_H

// POSIXIOHandle: a local file or an open descriptor behind a 16384-byte
// buffer. Fills read once (short reads are accepted); flushes loop until every
// pending byte is out. Seeking other than seek(0, SEEK_CUR) needs a reading
// handle on a seekable file.

#include "readdata/io/BufferIOHandle.h"

class POSIXIOHandle final : public BufferIOHandle {
 public:
  // Mode 'w...' writes (create, truncate, 0666 before umask), opened by
  // OutputFiles::openToWrite: a declared output under its temporary name,
  // and no file once the run has discarded its files (ECANCELED); 'q...'
  // reads with O_NONBLOCK; anything else reads. A failed open leaves the
  // handle with descriptor -1 and error() = errno.
  POSIXIOHandle(const char* path, const char* mode);
  // Takes ownership of fd (0 and 1 for "-" included). A seekable descriptor is
  // rewound to 0 by the size probe.
  POSIXIOHandle(int fd, bool writing);
  ~POSIXIOHandle() override;

  std::unique_ptr<IOHandle> dup() override;
  std::unique_ptr<IOHandle> open(const char* path, const char* mode) override;
  int close() override;
  int64_t read(void* buf, size_t count) override;
  int64_t write(const void* buf, size_t count) override;
  int64_t read_until(void* buf, size_t count, int delim) override;
  int64_t seek(int64_t offset, int whence) override;
  int flush() override;
  int64_t size() override { return fileSize_; }
  int64_t mtime() override;
  int fill() override;

  int fd() const { return fd_; }

 private:
  // Duplicate: shares fd, reads positionally.
  POSIXIOHandle(int fd, int64_t fileSize);
  void probeSize();

  int fd_ = -1;
  int64_t fileSize_ = -1;
};

#endif
