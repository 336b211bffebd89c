#ifndef DRIVER_BASE_FILEREFUSAL_H
#define DRIVER_BASE_FILEREFUSAL_H

// What the system may refuse a run's files: room on their file system
// (ENOSPC, or the user's quota there, EDQUOT), a file past the largest the
// process may write (EFBIG: ulimit -f, or the file system's own), or one
// more open file (EMFILE: ulimit -n; ENFILE: the system's table). Like a
// thread or memory refused (ResourceFailure.h), none is a fault of the
// run's data or of its writer, and the next run meets it again: the run
// ends as a refusal, status 1, with one "Error:" line naming the file and
// its folder and the way on, and its files removed.
//
// Every writer of the run's files (BAM, CRAM, VCF, their indexes, text
// tables, parts of shards, temporary runs) reports a failed open, write or
// close through refuseFileLimit before its own words (throwFileFailure
// does both), so that these are worded one way whatever the file:
//
//   if (fclose(f) != 0)
//     throwFileFailure(path, errno, formatError("%s: Failed to close file %s: %s\n", ..., strerror(errno)));
//
// Thread-safety: any function from any thread.

#include <stdexcept>
#include <string>

// Whether err (an errno value) is one of the refusals above.
bool isFileLimit(int err);

// A file the system refused the run: path, and err (one of isFileLimit's);
// what() is the whole text, fileRefusalText's.
class FileRefused : public std::runtime_error {
 public:
  FileRefused(const std::string& path, int err);
  const std::string& path() const { return path_; }
  int error() const { return error_; }

 private:
  std::string path_;
  int error_;
};

// The text for path, an open, write or close of which err (one of
// isFileLimit's) refused:
//   ENOSPC  "Error: No space left on device: the run could not write PATH;
//           the file system of FOLDER has 0 kB free. Free space there, or
//           ..." (another --temp_dir for the run's temporary files, else
//           another folder for its outputs);
//   EDQUOT  the user's quota on FOLDER, and the same ways;
//   EFBIG   the largest file the process may write (ulimit -f) and a limit
//           that may take it (none, else the hard limit, else an
//           administrator's raise of that: limitWayText), or the file
//           system's own largest;
//   EMFILE, ENFILE  tooManyOpenFilesText (OpenFileLimit.h): the files the
//           run needs open at once, and the ulimit -n that fits.
std::string fileRefusalText(const std::string& path, int err);

// Throws FileRefused with fileRefusalText(path, err) where isFileLimit(err);
// else returns, for the caller to throw its own words.
void refuseFileLimit(const std::string& path, int err);

// refuseFileLimit, then Failure(message): the writer's own words for any
// other failure.
template <class Failure = std::runtime_error>
[[noreturn]] void throwFileFailure(const std::string& path, int err, const std::string& message) {
  refuseFileLimit(path, err);
  throw Failure(message);
}

#endif
