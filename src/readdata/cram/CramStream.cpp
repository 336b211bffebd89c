/*
 * Adapts IOHandle objects to the stdio-like calls of the codec. The open functions hand out a raw
 * pointer that the caller must give to cram_stream_close, which also accepts null; the others
 * forward to the handle and reshape its result.
 */
#include "readdata/cram/CramStream.h"

#include <cstdio>

#include "readdata/io/BGZFHandle.h"
#include "readdata/io/GzipHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/POSIXIOHandle.h"

IOHandle* cram_stream_open(const char* path, const char* mode) { return openIOHandle(path, mode).release(); }

IOHandle* cram_stream_fdopen(int fd, const char* mode) { return new POSIXIOHandle(fd, mode && mode[0] == 'w'); }

IOHandle* cram_stream_gzopen(const char* path, const char* mode) {
  std::unique_ptr<IOHandle> inner = openIOHandle(path, mode);
  if (!inner) return nullptr;
  return new GzipHandle(std::move(inner), parseCompressionLevel(mode));
}

int cram_stream_close(IOHandle* stream) {
  if (!stream) return 0;
  int r = stream->close();
  // The error code is taken before the handle is destroyed and errno is set afterwards, since the
  // destructor's own calls could change errno. A failure without a code leaves errno as it is.
  const int err = stream->systemError();
  delete stream;
  if (r != 0 && err) errno = err;
  return r;
}

IOHandle* cram_stream_dup(IOHandle* stream, const char*) { return stream->dup().release(); }

int64_t cram_stream_read(void* buf, size_t size, size_t count, IOHandle* stream) {
  size_t n = size * count;
  if (n == 0) return 0;
  return stream->read(buf, n);
}

int64_t cram_stream_write(const void* buf, size_t size, size_t count, IOHandle* stream) {
  size_t n = size * count;
  if (n == 0) return 0;
  return stream->write(buf, n);
}

int cram_stream_getc(IOHandle* stream) {
  // An unsigned byte keeps 0xFF as 255, distinct from the -1 of a failed read.
  unsigned char c;
  return stream->read(&c, 1) > 0 ? c : -1;
}

int cram_stream_putc(int c, IOHandle* stream) {
  unsigned char b = static_cast<unsigned char>(c);
  return stream->write(&b, 1) > 0 ? b : -1;
}

int64_t cram_stream_tell(IOHandle* stream) { return stream->seek(0, SEEK_CUR); }

int cram_stream_seek(IOHandle* stream, int64_t offset, int whence) {
  return stream->seek(offset, whence) < 0 ? -1 : 0;
}

int cram_stream_flush(IOHandle* stream) { return stream->flush(); }

char* cram_stream_gets(char* buf, int n, IOHandle* stream) {
  if (n <= 1) return nullptr;
  int64_t got = stream->read_until(buf, static_cast<size_t>(n - 1), '\n');
  if (got < 1) return nullptr;
  // got is at most n - 1, so the NUL fits in the buffer.
  buf[got] = '\0';
  return buf;
}
