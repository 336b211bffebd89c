#ifndef DRIVER_READDATA_IO_HTTPFILE_H
#define DRIVER_READDATA_IO_HTTPFILE_H

// A read-only handle on an http:// or https:// object. Opening sends a HEAD
// request for the size and modification time; every refill of the buffer
// (at least 1 MiB) is one ranged GET, and seeks send nothing. Each request is
// tried twice at most (once when the server stopped sending: the client
// fails it at once afterwards).
//
// A ranged GET must answer exactly the bytes asked for (206 with a matching
// Content-Range, or 200 from offset 0), so an input is never read short. A
// read that cannot be served throws std::runtime_error saying why, with the
// URL (password shown as "***"): "the server does not support range
// requests: URL", the status the server answered, or that it stopped
// sending. A failed open prints one such line and leaves the error code.
//
// Thread-safety: one thread at a time; other threads take a dup().

#include <memory>
#include <string>

#include "base/http/HTTPClient.h"
#include "readdata/io/BufferIOHandle.h"

class HTTPFile : public BufferIOHandle {
 public:
  static constexpr size_t kMinBuffer = 1 << 20;

  // Check error() afterwards: ENOENT (404), EACCES (403), EIO (any other
  // failure), EROFS for a writing mode. client and auth must outlive the
  // handle.
  HTTPFile(const std::string& url, const char* mode, HTTPClient& client, HTTPAuth& auth);

  std::unique_ptr<IOHandle> dup() override;
  std::unique_ptr<IOHandle> open(const char* path, const char* mode) override;
  int close() override;
  int setbuf(size_t size) override;
  int64_t seek(int64_t offset, int whence) override;
  int flush() override;
  int64_t size() override { return objectSize_; }
  int64_t mtime() override { return mtime_; }
  int fill() override;

  // Seconds since the epoch of an HTTP date in any of its three forms, or -1.
  static int64_t parseHttpDate(const std::string& text);

 protected:
  // For a subclass that fills request_ itself and then runs probe(). auth
  // may be a member of the subclass, not yet constructed here: it is not
  // used before probe().
  HTTPFile(HTTPClient& client, HTTPAuth& auth);
  // A duplicate signing with auth.
  HTTPFile(const HTTPFile& from, HTTPAuth& auth);
  // The HEAD request: size and modification time, or the error code.
  void probe();

  HTTPRequest request_;

 private:
  HTTPClient& client_;
  HTTPAuth& auth_;
  int64_t objectSize_ = -1;
  int64_t mtime_ = -1;
};

#endif
