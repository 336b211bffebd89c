/*
 * Supplies the default behaviour of the handle interface and the functions that choose a handle or
 * a file name from a path. The defaults of size(), copy() and the printf pair rest on the virtual
 * seek(), read() and write(), so they work on top of what a subclass provides. openIOHandle()
 * picks the class by the path's prefix and turns an error recorded by a constructor into null plus
 * errno. fixFolder() decides where a printed command may write, and fixFilePath(),
 * fixesBesideInput() and indexCommand() follow that decision.
 */
#include "readdata/io/IOHandle.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "readdata/io/HTTPFile.h"
#include "readdata/io/POSIXIOHandle.h"
#include "readdata/io/S3File.h"

IOHandle::~IOHandle() = default;

int IOHandle::setbuf(size_t) { return 0; }

// Measured by moving to the end and back, so the source must be able to seek. If the way back
// fails the result is -1, since later reads would start from the wrong place.
int64_t IOHandle::size() {
  int64_t pos = seek(0, SEEK_CUR);
  if (pos < 0) return -1;
  int64_t end = seek(0, SEEK_END);
  if (end < 0) return -1;
  if (seek(pos, SEEK_SET) < 0) return -1;
  return end;
}

int64_t IOHandle::mtime() { return -1; }

int IOHandle::error() const { return errorCode_; }

const char* IOHandle::strerror() const { return ::strerror(errorCode_); }

std::string IOHandle::failedFile() const { return std::string(); }

void refuseFileLimit(const IOHandle* h, const std::string& name) {
  if (!h) return;
  const std::string file = h->failedFile();
  refuseFileLimit(file.empty() ? name : file, h->systemError());
}

// Copies [begin, end) of src through a small buffer. A source that ends before
// end is a read failure, not a silent short copy: callers append shard files
// and a missing tail would corrupt the output unnoticed.
int IOHandle::copy(IOHandle* src, int64_t begin, int64_t end, BlockMap*) {
  if (!src) {
    errorCode_ = EINVAL;
    return kCopyIncompatible;
  }
  src->seek(begin, SEEK_SET);
  char buf[1024];
  int64_t pos = begin;
  // An empty or reversed range copies nothing and returns kCopyOk; with full reads, 2500 bytes go
  // in steps of 1024, 1024 and 452.
  while (pos < end) {
    size_t want = (size_t)std::min<int64_t>(end - pos, (int64_t)sizeof(buf));
    int64_t got = src->read(buf, want);
    if (got < 0) return kCopyReadFailed;
    if (got == 0) {
      // A source that merely ended has recorded no error, so EIO is set there to give
      // src->strerror() something to explain.
      if (src->errorCode_ == 0) src->errorCode_ = EIO;
      return kCopyReadFailed;
    }
    int64_t done = 0;
    while (done < got) {
      int64_t w = write(buf + done, (size_t)(got - done));
      // Zero counts as a failure too, or a handle that accepts nothing would keep this loop
      // running forever.
      if (w <= 0) {
        if (errorCode_ == 0) errorCode_ = EIO;
        return kCopyWriteFailed;
      }
      done += w;
    }
    pos += got;
  }
  return kCopyOk;
}

int IOHandle::vprintf(const char* fmt, va_list ap) {
  char small[1024];
  va_list again;
  // The first vsnprintf uses up ap, so the second pass for long text needs its own copy.
  va_copy(again, ap);
  int n = vsnprintf(small, sizeof(small), fmt, ap);
  if (n < 0) {
    va_end(again);
    errorCode_ = EINVAL;
    return -1;
  }
  // n leaves out the NUL: 1023 characters fit in small, while 1024 need the second pass and a
  // buffer of 1025.
  if (n < (int)sizeof(small)) {
    va_end(again);
    return (int)write(small, (size_t)n);
  }
  std::unique_ptr<char[]> big(new char[(size_t)n + 1]);
  vsnprintf(big.get(), (size_t)n + 1, fmt, again);
  va_end(again);
  return (int)write(big.get(), (size_t)n);
}

int IOHandle::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vprintf(fmt, ap);
  va_end(ap);
  return r;
}

bool isRemotePath(const std::string& path) {
  return path.compare(0, 5, "s3://") == 0 || path.compare(0, 7, "http://") == 0 ||
         path.compare(0, 8, "https://") == 0;
}

std::string fixFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (isRemotePath(path) || slash == std::string::npos) return std::string();
  const std::string folder = path.substr(0, slash + 1);
  // The path's own folder stays the answer when neither place is writable.
  if (access(folder.c_str(), W_OK) != 0 && access(".", W_OK) == 0) return std::string();
  return folder;
}

std::string fixFilePath(const std::string& path, std::initializer_list<std::string_view> endings,
                        std::string_view newEnding, std::initializer_list<std::string_view> companions) {
  return firstFreeName(fixFolder(path) + fixFileName(path, endings, newEnding), companions);
}

bool fixesBesideInput(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A bare name compares two empty strings and gives true; a remote path compares an empty string
  // with its text up to the last slash and gives false.
  return fixFolder(path) == (slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
}

IndexCommand indexCommand(const std::string& path, const std::string& indexer,
                          std::initializer_list<std::string_view> indexSuffixes) {
  if (isRemotePath(path) || fixesBesideInput(path)) return {indexer + " " + shellWord(path), std::string()};
  // fixFolder gave the current folder: the link's text, the path as given,
  // leads to the file from there.
  IndexCommand way;
  way.link = fixFilePath(path, {}, "", indexSuffixes);
  // The && keeps the indexer from running when the link could not be made.
  way.command = "ln -s " + shellWord(path) + " " + shellWord(way.link) + " && " + indexer + " " + shellWord(way.link);
  return way;
}

std::unique_ptr<IOHandle> openIOHandle(const char* path, const char* mode) {
  std::unique_ptr<IOHandle> h;
  if (strncmp(path, "s3://", 5) == 0) {
    try {
      h.reset(new S3File(path, mode));
    } catch (const std::runtime_error& e) {
      // No credentials: say which input needed them.
      throw std::runtime_error(std::string("IOHandle: Cannot open ") + path + ": " + e.what());
    }
  } else if (isRemotePath(path)) {
    // Static because HTTPFile keeps a reference to it and the returned handle outlives this call.
    static HTTPAuth unsigned_;
    h.reset(new HTTPFile(path, mode, defaultHTTPClient(), unsigned_));
  } else {
    // A declared output lives under its temporary name until the run
    // commits; the handle opens it for writing through the registry.
    const std::string actual = mode && mode[0] == 'w' ? std::string(path) : OutputFiles::run().readPath(path);
    h.reset(new POSIXIOHandle(actual.c_str(), mode));
  }
  if (h->error() != 0) {
    // Kept aside because destroying the handle may change errno, where the caller looks for the
    // cause.
    int saved = h->error();
    // Not a fault of this file (too many files open, no room for a new
    // one): every open would fail alike, and the caller's message would
    // blame the file.
    refuseFileLimit(path, saved);
    h.reset();
    errno = saved;
    return nullptr;
  }
  return h;
}

bool hasGzExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  return dot != std::string::npos && dot >= nameStart && path.compare(dot + 1, std::string::npos, "gz") == 0;
}

int64_t getFileSize(const char* path) {
  std::unique_ptr<IOHandle> h;
  try {
    // The handle is not wrapped for decompression, so a .gz file gives its compressed size.
    h = openIOHandle(path, "q");
  } catch (const std::runtime_error&) {
    return -1;
  }
  if (!h) return -1;
  return h->size();
}

bool readTextLine(IOHandle* in, std::string& line, size_t maxLen, bool& tooLong) {
  line.clear();
  tooLong = false;
  char buf[65536];
  for (;;) {
    int64_t n = in->read_until(buf, sizeof buf, '\n');
    if (n < 0) return false;
    if (n == 0) {
      // Bytes already gathered form a last line without a newline; the call after that one finds
      // nothing gathered and returns false.
      if (line.empty()) return false;
      line += '\n';
      return true;
    }
    // A chunk is added before the length is tested, so line can exceed maxLen by almost 65536
    // bytes. Once tooLong is set, further chunks are read and dropped up to the newline.
    if (!tooLong) line.append(buf, static_cast<size_t>(n));
    if (line.size() + 1 >= maxLen) tooLong = true;
    if (buf[n - 1] == '\n') return true;
  }
}
