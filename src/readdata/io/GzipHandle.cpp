/*
 * Puts a gzip stream between the buffer of BufferIOHandle and an inner handle, in one direction
 * fixed at construction. When reading, fill() pulls compressed bytes from inner_ into compressed_
 * and inflates them into buffer_; when writing, deflatePending() deflates buffer_ into compressed_
 * and passes the result on. streamReady_ guards the zlib state: it is set once zlib is set up and
 * cleared by finish(), which ends the gzip stream before it closes inner_.
 */
#include "readdata/io/GzipHandle.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "readdata/io/BGZFHandle.h"

namespace {
// Window bits 15 plus 16: gzip wrapper only, on both sides.
constexpr int kGzipWindowBits = 31;
}  // namespace

struct GzipHandle::Stream {
  z_stream z;
};

// The base is initialized first, so inner is asked for its direction before it is moved into
// inner_. A null inner gives a reading handle that refuses reads and writes with EBADF.
GzipHandle::GzipHandle(std::unique_ptr<IOHandle> inner, int level)
    : BufferIOHandle(inner && inner->isWriting(), kDefaultBufferSize),
      inner_(std::move(inner)),
      stream_(new Stream),
      compressed_(new unsigned char[65536]) {
  memset(&stream_->z, 0, sizeof(stream_->z));
  int r;
  if (rwMode_)
    r = (level < -1 || level > 9) ? Z_STREAM_ERROR
                                  : deflateInit2(&stream_->z, level, Z_DEFLATED, kGzipWindowBits, 8,
                                                 Z_DEFAULT_STRATEGY);
  else
    r = inflateInit2(&stream_->z, kGzipWindowBits);
  if (r != Z_OK) {
    errorCode_ = ENOMEM;
    errno = ENOMEM;
    return;
  }
  streamReady_ = true;
}

GzipHandle::~GzipHandle() {
  // The result of finish() is dropped here; a writer that must know its output is complete calls
  // close() first.
  if (!closed_) finish();
}

std::unique_ptr<IOHandle> GzipHandle::dup() {
  errorCode_ = EINVAL;
  return nullptr;
}

std::unique_ptr<IOHandle> GzipHandle::open(const char* path, const char* mode) {
  if (!inner_) return nullptr;
  std::unique_ptr<IOHandle> in = inner_->open(path, mode);
  if (!in) return nullptr;
  int level = parseCompressionLevel(mode);
  return std::unique_ptr<IOHandle>(new GzipHandle(std::move(in), level));
}

int64_t GzipHandle::seek(int64_t, int) {
  errorCode_ = EINVAL;
  return -1;
}

// The inner handle's size counts compressed bytes, not the length of the decoded data.
int64_t GzipHandle::size() { return inner_ ? inner_->size() : -1; }

int64_t GzipHandle::mtime() { return inner_ ? inner_->mtime() : -1; }

const char* GzipHandle::strerror() const {
  if (truncated_) return "truncated gzip stream";
  return IOHandle::strerror();
}

int64_t GzipHandle::read(void* buf, size_t count) {
  if (!inner_ || !streamReady_) {
    errorCode_ = inner_ ? errorCode_ : EBADF;
    return -1;
  }
  return BufferIOHandle::read(buf, count);
}

int64_t GzipHandle::write(const void* buf, size_t count) {
  if (!inner_ || !streamReady_) {
    errorCode_ = inner_ ? errorCode_ : EBADF;
    return -1;
  }
  return BufferIOHandle::write(buf, count);
}

int64_t GzipHandle::read_until(void* buf, size_t count, int delim) {
  if (!inner_ || !streamReady_) {
    errorCode_ = inner_ ? errorCode_ : EBADF;
    return -1;
  }
  return BufferIOHandle::read_until(buf, count, delim);
}

int GzipHandle::fill() {
  if (rwMode_ || !inner_ || !streamReady_) {
    errorCode_ = EBADF;
    return -1;
  }
  z_stream& z = stream_->z;
  // cursor_ and left_ are set only on success, so bytes decoded before a failure in this call are
  // not handed out.
  z.next_out = reinterpret_cast<Bytef*>(buffer_.get());
  z.avail_out = (uInt)size_;
  while (z.avail_out > 0) {
    if (z.avail_in == 0) {
      int64_t n = inner_->read(compressed_.get(), compressedSize_);
      if (n < 0) {
        errorCode_ = inner_->error() ? inner_->error() : EIO;
        return -1;
      }
      if (n == 0) {
        // The inner stream ended: fine between members, a cut inside one.
        if (inMember_) {
          truncated_ = true;
          errorCode_ = EIO;
          return -1;
        }
        break;
      }
      z.next_in = compressed_.get();
      z.avail_in = (uInt)n;
    }
    // Even one byte after a finished member starts a new one, so stray bytes there that are no
    // gzip header fail instead of being skipped.
    inMember_ = true;
    int r = inflate(&z, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      // The next member, if any, continues the same stream.
      inflateReset(&z);
      inMember_ = false;
      continue;
    }
    if (r == Z_BUF_ERROR) continue;  // needs more input
    if (r != Z_OK) {
      errorCode_ = EIO;
      return -1;
    }
  }
  cursor_ = buffer_.get();
  left_ = (int64_t)(size_ - z.avail_out);
  return 0;
}

// Deflates the pending bytes of the buffer (mode Z_NO_FLUSH) or finishes the
// stream (Z_FINISH), writing every compressed byte to the inner handle.
int GzipHandle::deflatePending(int mode) {
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(buffer_.get());
  // When writing, left_ counts the free bytes: size_ 16384 with left_ 16000 means 384 bytes to
  // deflate.
  z.avail_in = (uInt)(size_ - (size_t)left_);
  for (;;) {
    z.next_out = compressed_.get();
    z.avail_out = (uInt)compressedSize_;
    int r = deflate(&z, mode);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
      errorCode_ = EIO;
      dataLost_ = true;
      return -1;
    }
    size_t produced = compressedSize_ - z.avail_out;
    if (produced > 0 && inner_->write(compressed_.get(), produced) != (int64_t)produced) {
      errorCode_ = inner_->error() ? inner_->error() : EIO;
      dataLost_ = true;
      return -1;
    }
    // A full output buffer may mean that zlib holds more, so Z_NO_FLUSH goes on until some room
    // stays unused. If a round fills it exactly with the last output, the next gives Z_BUF_ERROR,
    // produces nothing and ends the loop. Z_FINISH ends only once the trailer is out.
    if (mode == Z_FINISH ? r == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  cursor_ = buffer_.get();
  left_ = (int64_t)size_;
  return 0;
}

int GzipHandle::flush() {
  if (!rwMode_ || !inner_ || !streamReady_) {
    errorCode_ = EBADF;
    return -1;
  }
  if ((size_t)left_ == size_) return 0;
  // zlib may hold these bytes back for a later block, so a flush empties buffer_ without promising
  // that inner_ has received them.
  return deflatePending(Z_NO_FLUSH);
}

int GzipHandle::finish() {
  closed_ = true;
  if (streamReady_) {
    if (rwMode_) {
      // Only a stream that lost data stays unfinished; a refused seek or dup
      // does not spoil the output.
      if (inner_ && !dataLost_) deflatePending(Z_FINISH);
      deflateEnd(&stream_->z);
    } else {
      inflateEnd(&stream_->z);
    }
    streamReady_ = false;
  }
  if (inner_ && inner_->close() < 0 && errorCode_ == 0) errorCode_ = inner_->error() ? inner_->error() : EIO;
  return errorCode_ != 0 ? -1 : 0;
}

int GzipHandle::close() {
  if (closed_) return errorCode_ != 0 ? -1 : 0;
  return finish();
}
