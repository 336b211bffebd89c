#include "algo/cnv/PendingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"

PendingFile::PendingFile(const std::string& path, const std::string& prefix) : path_(path), prefix_(prefix) {
  // A reader waits at a pipe: a file renamed over it would leave it waiting.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    inPlace_ = true;
    fd_ = OutputFiles::run().openToWrite(path, O_WRONLY);
    if (fd_ < 0) refuseFileLimit(path, errno);
    return;
  }
  // A name of our own, created exclusively, with the umask's usual mode.
  static std::atomic<uint32_t> counter{0};
  const std::string stem = OutputFiles::run().temporaryNamedAfter(path, "");
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temp_ = stem + "_" + std::to_string(counter++);
    fd_ = OutputFiles::run().openToWrite(temp_, O_WRONLY | O_CREAT | O_EXCL);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) refuseFileLimit(path, errno);
  // A temporary of the run, which a run that fails or is stopped removes
  // with its other files (the process may end without this object's
  // destructor); refused, and removed, once the run has failed.
  if (fd_ >= 0 && !OutputFiles::run().addTemporary(temp_)) {
    ::close(fd_);
    fd_ = -1;
  }
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  // Once renamed into place the name is gone, and the run only forgets it.
  if (opened() && !inPlace_) OutputFiles::run().removeTemporary(temp_);
}

void PendingFile::fail(bool writing, int err) const {
  refuseFileLimit(path_, err);
  const char* reason = std::strerror(err);
  if (prefix_.empty()) {
    throw std::runtime_error(writing ? formatError("Failed to write file %s: %s\n", path_.c_str(), reason)
                                     : formatError("Failed to close file %s: %s\n", path_.c_str(), reason));
  }
  throw std::runtime_error(
      writing ? formatError("%s: Failed to write file %s: %s\n", prefix_.c_str(), path_.c_str(), reason)
              : formatError("%s: Failed to close file %s: %s\n", prefix_.c_str(), path_.c_str(), reason));
}

void PendingFile::write(const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(true, n < 0 ? errno : EIO);
    p += n;
    left -= size_t(n);
  }
}

void PendingFile::close() {
  const int fd = fd_;
  fd_ = -1;
  closed_ = true;
  if (::close(fd) != 0) fail(false, errno);
}

void PendingFile::rename() {
  if (inPlace_) {
    committed_ = true;
    return;
  }
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) fail(false, errno);
  committed_ = true;
}
