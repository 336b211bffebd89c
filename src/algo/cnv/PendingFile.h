#ifndef DRIVER_ALGO_CNV_PENDINGFILE_H
#define DRIVER_ALGO_CNV_PENDINGFILE_H

// PendingFile: an output of the copy-number results written under a
// temporary name beside its final path ("PATH.driver-PID_N", created
// exclusively where OutputFiles::temporaryNamedAfter puts it) and renamed
// into place by commit(); removed if it dies
// uncommitted. So a failed run never leaves a truncated file under the
// final name, and a file that was there before stays as it was. The
// temporary name is one of the run's (OutputFiles::addTemporary): a run that
// fails or is stopped while it is written removes it too. A path that is a
// device or a pipe (or a link to one) is a stream: written in place, and
// left there.
//
// Every write is checked (short writes and EINTR included). Errors are
// std::runtime_error "PREFIX: Failed to write file PATH: REASON" or
// "... Failed to close file ..." (without "PREFIX: " when the prefix is
// empty), made by formatError; a FileRefused where the system's limits on
// files refused the temporary file (FileRefusal.h), the constructor's too.

#include <string>

class PendingFile {
 public:
  PendingFile(const std::string& path, const std::string& prefix);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Whether the temporary file could be made.
  bool opened() const { return fd_ >= 0 || closed_; }
  const std::string& path() const { return path_; }

  void write(const std::string& data);
  // Closes the temporary file; then rename() puts it in place.
  void close();
  void rename();
  void commit() {
    close();
    rename();
  }

 private:
  [[noreturn]] void fail(bool writing, int err) const;

  std::string path_;
  std::string prefix_;
  std::string temp_;
  int fd_ = -1;
  bool closed_ = false;
  bool committed_ = false;
  bool inPlace_ = false;  // a stream, written at path_ itself
};

#endif
