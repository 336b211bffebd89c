#ifndef DRIVER_READDATA_IO_IOHANDLE_H
#define DRIVER_READDATA_IO_IOHANDLE_H

// IOHandle: the one byte-stream interface every file goes through (local
// files, standard input and output, gzip and BGZF streams).
//
// A handle reads or writes, never both; its direction is fixed for its life.
// Failures are reported errno-style: the operation returns -1 (null for the
// factories) and keeps a code that error() returns and strerror() puts into
// words. Handle operations never throw.
//
// Ownership: whoever opens a handle owns it; deleting an open handle closes
// it. Wrapping handles (gzip, BGZF) own the handle they wrap. A duplicate made
// by dup() shares its source's descriptor and must be deleted first.
//
// Thread-safety: one thread at a time per handle. Parallel readers of one file
// each own a duplicate, which reads positionally.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/FileRefusal.h"

// Offsets in a copied BGZF source mapped to offsets in the destination. A
// reader translates an old virtual offset v by the entry with the greatest key
// not above v: new = value + (v - key). The first value stored for a key wins.
using BlockMap = std::map<int64_t, int64_t>;

class IOHandle {
 public:
  // Results of copy(), the same for every kind of handle.
  static constexpr int kCopyOk = 0;
  static constexpr int kCopyIncompatible = -1;  // source of the wrong kind
  static constexpr int kCopyReadFailed = -2;    // source->strerror() explains
  static constexpr int kCopyWriteFailed = -3;   // this->strerror() explains

  virtual ~IOHandle();
  IOHandle(const IOHandle&) = delete;
  IOHandle& operator=(const IOHandle&) = delete;

  // A second reading handle on the same source with its own position,
  // starting at the beginning; null on failure.
  virtual std::unique_ptr<IOHandle> dup() = 0;
  // A new handle of the same kind on another path; null on failure.
  virtual std::unique_ptr<IOHandle> open(const char* path, const char* mode) = 0;
  // Writes pending data, ends the stream, releases the source; 0 or -1. A
  // failure recorded earlier makes close return -1.
  virtual int close() = 0;
  // Buffer size used from now on; set it right after opening. 0 or -1.
  virtual int setbuf(size_t size);
  // Bytes read (fewer only at the end of the stream), 0 at the end, -1.
  virtual int64_t read(void* buf, size_t count) = 0;
  // count or -1.
  virtual int64_t write(const void* buf, size_t count) = 0;
  // New position or -1; seek(0, SEEK_CUR) reports the position. BGZF handles
  // take virtual offsets and return 0 on success.
  virtual int64_t seek(int64_t offset, int whence) = 0;
  // Reads up to and including the first delim, at most count bytes; adds no
  // NUL. Bytes read, 0 at the end, -1.
  virtual int64_t read_until(void* buf, size_t count, int delim) = 0;
  // Hands pending bytes to the layer below; 0 or -1.
  virtual int flush() = 0;
  // Appends the bytes [begin, end) of src to this handle; map (may be null)
  // receives offset translations where the copy supports them. Returns one of
  // the kCopy codes.
  virtual int copy(IOHandle* src, int64_t begin, int64_t end, BlockMap* map);
  // Length of the source in bytes or -1.
  virtual int64_t size();
  // Modification time in seconds since the epoch or -1.
  virtual int64_t mtime();
  // 0 when no failure was recorded (BGZF handles return their state flags).
  virtual int error() const;
  virtual const char* strerror() const;
  // The errno value of the failure recorded, 0 when none was the system's
  // (a damaged BGZF block), and the file it was met on where that is not
  // the one the handle was opened on (a part's temporary file, the folder
  // of one that could not be made; a wrapper's comes from the handle it
  // wraps), else empty: for refuseFileLimit.
  int systemError() const { return errorCode_; }
  virtual std::string failedFile() const;

  // Formatted text written with one write(); write's result.
  int vprintf(const char* fmt, va_list ap);
  int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  bool isWriting() const { return rwMode_; }
  bool isPositional() const { return positional_; }

 protected:
  IOHandle(bool writing, bool positional) : rwMode_(writing), positional_(positional) {}

  bool rwMode_;
  // Reads and writes go through pread/pwrite at the handle's own offset, and
  // closing leaves the shared descriptor open.
  bool positional_;
  // 0 or an errno value; only constructors reset it.
  int errorCode_ = 0;
};

// One value in host byte order (the index files we read and write are
// little-endian, as are the hosts we build for); false on a short transfer or
// a failure.
template <typename T>
bool readRaw(IOHandle* in, T& v) {
  return in->read(&v, sizeof v) == static_cast<int64_t>(sizeof v);
}

template <typename T>
bool writeRaw(IOHandle* out, T v) {
  return out->write(&v, sizeof v) == static_cast<int64_t>(sizeof v);
}

// Why a transfer fell short: the handle's error, or "file truncated" when the
// handle recorded none (a read that met the end of the file).
inline const char* shortTransferReason(IOHandle* h) { return h->error() ? h->strerror() : "file truncated"; }

// refuseFileLimit (FileRefusal.h) for h's failure, met on h->failedFile()
// or else on the file the caller calls name; and with Failure(message) for
// any other failure.
void refuseFileLimit(const IOHandle* h, const std::string& name);
template <class Failure = std::runtime_error>
[[noreturn]] void throwFileFailure(const IOHandle* h, const std::string& name, const std::string& message) {
  refuseFileLimit(h, name);
  throw Failure(message);
}

// Opens path by its scheme: http:// and https:// are remote objects read
// through the process's HTTP client, s3:// objects of the object store the
// same way with signed requests (std::runtime_error when no credentials are
// configured), anything else a local file. Modes: "r", "w", "q" (read without blocking on special files). Null on
// failure, with errno holding the cause.
std::unique_ptr<IOHandle> openIOHandle(const char* path, const char* mode);

// Whether openIOHandle reaches path over the network ("http://", "https://",
// "s3://"): not a local file, so no local existence test or local name built
// from it applies, and every seek costs a request.
bool isRemotePath(const std::string& path);

// The folder, its '/' included, where a printed command that mends the file
// at path writes a file of its own: path's own, so that the command needs
// no right to write in the current folder; the current folder (empty) where
// this user may not write in path's and may write there (an input among
// shared read-only data), for a name without a folder and for a remote
// path, whose folder is no local one.
std::string fixFolder(const std::string& path);

// Where a printed command that mends the file at path writes a file of its
// own: the name fixFileName (base/ErrorFormat.h) makes of path, endings and
// newEnding, in fixFolder(path), under the first free name (firstFreeName,
// free where neither it nor it followed by one of companions exists: what
// the command makes beside it), so that the command writes over no file.
// Not quoted: give it to shellWord.
//
//   fixFilePath("sub/x.vcf.gz", {".vcf.gz"}, ".sorted.vcf.gz", {".tbi"})
//       ->  sub/x.sorted.vcf.gz, or sub/x.sorted.1.vcf.gz where that or its .tbi exists
std::string fixFilePath(const std::string& path, std::initializer_list<std::string_view> endings,
                        std::string_view newEnding, std::initializer_list<std::string_view> companions);

// Whether fixFolder(path) is path's own folder: a printed command that
// mends the file may write beside it (false for a remote path).
bool fixesBesideInput(const std::string& path);

// How a printed command indexes the file at path with indexer, a command
// that writes the index beside the file it is given ("tabix -p vcf",
// "samtools index"): "INDEXER PATH" where this user may write beside the
// file (or where it is remote); else (an input among shared read-only data)
// through a link to it in the current folder, beside which the index goes
// and a reader given the link looks for it: "ln -s PATH NAME && INDEXER
// NAME", NAME the file's own name under the first free one (fixFilePath,
// with indexSuffixes as companions), which link holds, for the message to
// say to give in the file's place. Words quoted (shellWord); link not.
struct IndexCommand {
  std::string command;
  std::string link;  // empty where the file is indexed in place
};
IndexCommand indexCommand(const std::string& path, const std::string& indexer,
                          std::initializer_list<std::string_view> indexSuffixes);

// Whether the last path component ends in ".gz" (case-sensitive): the names
// we read and write as BGZF.
bool hasGzExtension(const std::string& path);

// openIOHandle, wrapped in a BGZF stream of the same direction when the path
// has the ".gz" extension.
std::unique_ptr<IOHandle> openBgzfOrPlain(const char* path, const char* mode);

// Size in bytes of a file, or -1 when it cannot be opened or sized.
int64_t getFileSize(const char* path);

// Reads the next line into line, whatever its length, newline kept (one is
// added to a last line that lacks it). A line longer than maxLen bytes is
// read to its end but kept only in part, and tooLong tells so. False at the
// end of the stream and on a read error (in->error() tells which).
bool readTextLine(IOHandle* in, std::string& line, size_t maxLen, bool& tooLong);

#endif
