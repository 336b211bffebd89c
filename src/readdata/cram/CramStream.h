#ifndef DRIVER_READDATA_CRAM_CRAMSTREAM_H
#define DRIVER_READDATA_CRAM_CRAMSTREAM_H

// The CRAM codec's byte streams: a small stdio-like set of free functions,
// each a thin layer over one IOHandle operation, so that every byte the codec
// reads or writes (file definition, containers, blocks, copies between
// streams, index lines) goes through the system's byte-stream layer.
//
// The shim keeps no state and no text of its own; what it fixes are the
// return conventions the codec relies on:
//   read/write  bytes transferred (not items), 0 at the end, negative on error
//   getc/putc   the byte as 0..255, or -1 (end of input and error alike)
//   tell        the position, or -1
//   seek        0 when the new position is not negative, else -1
//   gets        the buffer, or null at the end of input or on error
// The cause of a failure stays in the stream's error code (IOHandle::error).
//
// A stream returned by an open function is owned by the caller and released
// with cram_stream_close, which destroys it whatever close reports.

#include <cstddef>
#include <cstdint>

class IOHandle;

// openIOHandle(path, mode); null with errno set on failure.
IOHandle* cram_stream_open(const char* path, const char* mode);
// A POSIXIOHandle on an open descriptor (taken over): writing when mode starts
// with 'w', else reading. Used for "-". Never null.
IOHandle* cram_stream_fdopen(int fd, const char* mode);
// cram_stream_open wrapped in a gzip stream at parseCompressionLevel(mode);
// null when the open failed.
IOHandle* cram_stream_gzopen(const char* path, const char* mode);
// Closes and destroys the stream; close's result (0 on success).
int cram_stream_close(IOHandle* stream);
// A second reading stream on the same file from its start; path is passed
// through. Null when the stream cannot be duplicated.
IOHandle* cram_stream_dup(IOHandle* stream, const char* path);
int64_t cram_stream_read(void* buf, size_t size, size_t count, IOHandle* stream);
int64_t cram_stream_write(const void* buf, size_t size, size_t count, IOHandle* stream);
int cram_stream_getc(IOHandle* stream);
int cram_stream_putc(int c, IOHandle* stream);
int64_t cram_stream_tell(IOHandle* stream);
int cram_stream_seek(IOHandle* stream, int64_t offset, int whence);
int cram_stream_flush(IOHandle* stream);
// Reads at most n - 1 bytes, stopping after the first newline (kept), and
// ends them with a NUL. A longer line comes back in pieces.
char* cram_stream_gets(char* buf, int n, IOHandle* stream);

#endif
