/*
 * Closes temporary text parts, appends them to an output stream and closes that output, turning
 * buffered write errors into failures. The byte count from closeTextPart can be given to
 * appendTextPart, which compares it with what it copied.
 */
#include "algo/TextParts.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/OutputFiles.h"

// Returns the stream position after flushing, or -1 with errno set; the stream is closed either
// way. Test for -1 before passing the result on, since appendTextPart takes a negative count as
// "don't check".
int64_t closeTextPart(FILE* part) {
  const bool flushed = fflush(part) == 0 && ferror(part) == 0;
  // Saved because ftell and fclose may overwrite errno.
  const int flushErrno = errno;
  const long bytes = flushed ? ftell(part) : -1;
  const int closed = fclose(part);
  if (!flushed) {
    errno = flushErrno ? flushErrno : EIO;
    return -1;
  }
  if (closed != 0 || bytes < 0) return -1;
  return bytes;
}

void appendTextPart(const std::string& owner, FILE* out, const std::string& outPath, const std::string& partPath,
                    int64_t expectedBytes) {
  FILE* in = fopen(partPath.c_str(), "r");
  if (!in) {
    perror(partPath.c_str());
    throw std::runtime_error(owner + ": failed to open temp file");
  }
  char buffer[16384];
  size_t n;
  int64_t copied = 0;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) {
    if (fwrite(buffer, 1, n, out) != n) {
      const int err = errno;
      fclose(in);
      throw std::runtime_error(
          formatError("%s: Failed to write to file %s: %s\n", owner.c_str(), outPath.c_str(), strerror(err)));
    }
    copied += int64_t(n);
  }
  // The error flag must be read before fclose ends the stream.
  const bool readError = ferror(in) != 0;
  const int readErrno = errno;
  if (fclose(in) != 0 || readError)
    throw std::runtime_error(formatError("%s: Failed to read temp file %s: %s\n", owner.c_str(), partPath.c_str(),
                                         strerror(readError ? readErrno : errno)));
  // A truncated part still reads cleanly to its end, so only the count reveals it: 100 expected
  // and 60 copied throws.
  if (expectedBytes >= 0 && copied != expectedBytes)
    throw std::runtime_error(formatError("%s: Temp file %s holds %lld bytes, %lld were written\n", owner.c_str(),
                                         partPath.c_str(), (long long)copied, (long long)expectedBytes));
  // Reached only after a complete copy; any failure above leaves the part on disk.
  OutputFiles::run().removeTemporary(partPath);
}

void closeTextOutput(const std::string& owner, FILE* out, const std::string& path) {
  // The flag is sticky, so it also catches an earlier failed write whose errno is long gone, hence
  // EIO below.
  const bool writeError = ferror(out) != 0;
  const int closed = fclose(out);
  if (writeError || closed != 0)
    throw std::runtime_error(formatError("%s: Failed to close file %s: %s\n", owner.c_str(), path.c_str(),
                                         strerror(writeError ? EIO : errno)));
}
