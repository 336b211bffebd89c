/*
 * Carries a shard's text from a stream through its part to the final output. An engine writes to
 * the stream that openTextPart gives, closeTextPart ends it and reports the size, and
 * appendTextPart copies the part to the open output in blocks of up to 64 KiB, checks that size
 * and removes the part. closeTextOutput comes last, once the parts are appended.
 */
#include "algo/jobparts/TextParts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/jobparts/ByteDigest.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "readdata/io/ShardPart.h"

FILE* openTextPart(ShardPart& part) { return part.stream(); }

int64_t closeTextPart(FILE* stream, const ShardPart& part) {
  const bool flushed = fflush(stream) == 0 && ferror(stream) == 0;
  // Saved here because fclose may set errno anew; a failed flush keeps its own reason, with EIO
  // standing in where errno is 0.
  const int flushErrno = errno;
  const int closed = fclose(stream);
  const int err = !flushed ? (flushErrno ? flushErrno : EIO) : closed != 0 ? errno : 0;
  if (err == 0) return part.size();
  refuseFileLimit(part.failedFile(), err);
  errno = err;
  return -1;
}

int64_t appendTextPart(const std::string& owner, FILE* out, const std::string& outPath, ShardPart& part,
                       int64_t expectedBytes, ByteDigest* digest) {
  std::unique_ptr<IOHandle> in = part.reader();
  if (!in) {
    // perror may change errno, so the reason is kept first.
    const int err = errno;
    perror(part.name().c_str());
    throwFileFailure(part.name(), err, owner + ": failed to open temp file");
  }
  char buffer[65536];
  int64_t copied = 0, lines = 0;
  for (;;) {
    const int64_t n = in->read(buffer, sizeof buffer);
    if (n < 0)
      throw std::runtime_error(formatError("%s: Failed to read temp file %s: %s\n", owner.c_str(),
                                           part.name().c_str(), in->strerror()));
    if (n == 0) break;
    if (fwrite(buffer, 1, size_t(n), out) != size_t(n)) {
      const int err = errno;
      throwFileFailure(
          outPath, err,
          formatError("%s: Failed to write to file %s: %s\n", owner.c_str(), outPath.c_str(), strerror(err)));
    }
    if (digest) digest->add(buffer, size_t(n));
    copied += n;
    lines += std::count(buffer, buffer + n, '\n');
  }
  // A negative expectedBytes skips the check. The bytes are already in out by now, so a mismatch
  // throws with the output extended and the part still there.
  if (expectedBytes >= 0 && copied != expectedBytes)
    throw std::runtime_error(formatError("%s: Temp file %s holds %lld bytes, %lld were written\n", owner.c_str(),
                                         part.name().c_str(), (long long)copied, (long long)expectedBytes));
  // The reader is released first, so that the part is no longer open for reading when it is
  // removed.
  in.reset();
  part.remove();
  return lines;
}

void closeTextOutput(const std::string& owner, FILE* out, const std::string& path) {
  // Asked before fclose, after which the stream may not be used.
  const bool writeError = ferror(out) != 0;
  const int closed = fclose(out);
  // A write that failed into the stream's buffer fails again as it is
  // flushed here, with the system's reason.
  const int err = closed != 0 ? errno : EIO;
  if (writeError || closed != 0)
    throwFileFailure(path, err,
                     formatError("%s: Failed to close file %s: %s\n", owner.c_str(), path.c_str(), strerror(err)));
}
