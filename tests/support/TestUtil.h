#ifndef DRIVER_TESTS_SUPPORT_TESTUTIL_H
#define DRIVER_TESTS_SUPPORT_TESTUTIL_H

// Helpers shared by the test binaries: paths of the shipped data and of the
// built driver, scratch directories, and running a command with its outputs
// captured.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace testutil {

// Absolute path of a file in the project's data/ folder.
std::string dataPath(const std::string& name);

// Absolute path of the built `driver` executable.
std::string driverExe();

// The driver with the hidden test-only algorithms ("_Recorder", ...).
std::string testDriverExe();

// A fresh directory removed (with its contents) when the object dies in
// the process that made it: a forked child (a death test) that exits
// through static destructors leaves its parent's folders alone.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  int owner_;  // the process id of its maker
};

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv (no shell) with standard input from /dev/null, or from the given
// text when stdinText is not null, and no other file open (see
// keepOnlyStandardStreams). Several threads may run commands at once.
CommandResult run(const std::vector<std::string>& argv, const std::string* stdinText = nullptr);

// In a child between fork and exec: closes every descriptor but standard
// input, output and error. A command then starts with the same files open
// whether the tests run under ctest, from a shell or in CI, each of which
// leaves descriptors of its own to the test process; a run that counts its
// open files (ulimit -n) meets its limit at the same file. Only
// async-signal-safe calls.
void keepOnlyStandardStreams();

// Commands run where a folder is a file system of a given size of its own
// (a tmpfs in a mount namespace: as root, or as root of a user namespace),
// for runs that meet a full disk.
class SmallFileSystem {
 public:
  SmallFileSystem();
  // Whether this machine lets this user mount one; tests skip otherwise.
  bool ready() const { return !way_.empty(); }

  // Runs the shell command with folder mounted (size as mount takes it:
  // "16k"), and then lists it on standard output: what the command left
  // there.
  CommandResult run(const std::string& folder, const std::string& size, const std::string& command) const;

 private:
  std::vector<std::string> way_;
};

// Runs fn in a forked child, which then exits: 0 when fn returned, 3 when
// it threw; -1 when no child was made. For code that must run as a process
// of its own, such as a run whose outputs the process's registry holds.
int statusInChild(const std::function<void()>& fn);

// Runs body in a forked child whose limit on open files (ulimit -n) leaves
// it spare descriptors beyond those it has open, and returns the status it
// exits with: body's result, 4 when body threw, 9 when the limit could not
// be set; -1 when no child was made.
int statusUnderFileLimit(int spare, const std::function<int()>& body);

// Runs a command line through /bin/sh -c; for pipelines of peer tools.
CommandResult runShell(const std::string& command);
// runShell that must succeed (a test failure names the command and its
// standard error otherwise); its standard output.
std::string shellOutput(const std::string& command);
// The names in folder dir, in the order of their bytes (ls -A in the C
// locale); none where it cannot be read, and *error (when given) says why.
std::vector<std::string> folderNames(const std::string& dir, std::error_code* error = nullptr);
// folderNames one a line, which must be read.
std::string folderListing(const std::string& dir);

// A command line as main() receives it: argv() points at writable copies of
// the words and ends with a null pointer. Valid while the object lives.
class Argv {
 public:
  explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
    for (auto& w : words_) ptrs_.push_back(&w[0]);
    ptrs_.push_back(nullptr);
  }
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;

  int argc() const { return int(words_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

// Everything written to a temporary stream (std::tmpfile), which is then
// closed.
std::string readAndClose(FILE* stream);

// The directory of a data set that several tests read, DRIVER_BINARY_DIR/
// shared/NAME, made by the script `maker` (a path below the source tree, run
// with the directory and `args` as its arguments) through
// tests/support/shared-data.sh: once per build tree, and again when the
// maker or its inputs change. ctest makes each set before the tests that
// read it (the NEEDS of driver_area_test in tests/CMakeLists.txt); run by
// hand, a test makes what is missing or stale. Throws std::runtime_error
// when the maker fails.
std::string sharedData(const std::string& name, const std::string& maker, const std::vector<std::string>& args = {});

// Moves the calling process's later children into a new PID namespace, as
// a container's are: its next child is the namespace's first process. As
// root, or else in a new user namespace that maps the caller's ids onto
// themselves. False when this machine makes neither for this user.
bool enterNewPidNamespace();

// The words that run a command as a user whom a folder of mode 0555 keeps
// from writing in it: none for a user without privileges; for root, whom
// modes do not stop, setpriv to the user nobody (65534), who then needs
// modes that let others in on every folder and file the command uses.
std::vector<std::string> unprivilegedUser();

// Copies of the example data that unprivilegedUser reads, in folder (made,
// with mode 0755, as its parent must be): ref.fa with its .fai, sample.bam
// with its .bai, and the driver where that user cannot run the built one.
struct SharedExample {
  std::string ref, bam, driver;
};
SharedExample shareExample(const std::string& folder);

// Whole file as a string; throws on failure.
std::string readFile(const std::string& path);

// The text of message between from and to (to excluded); empty when either
// is missing. Picks a printed command out of a message.
std::string between(const std::string& message, const std::string& from, const std::string& to);

// The bytes of the linear index (.idx) beside the data file path without
// what ties it to that file and moment: the data file's name, as the index
// records it (path as given), and the time it was written. Two indexes of
// files with the same bytes then compare equal. Throws when the index does
// not name path.
std::string linearIndexWithoutPlace(const std::string& path);

// dir/name.gz and its tabix index: a VCF of contig c1 (5000 bases) whose
// body is the record lines given. Returns the .gz path; a failure of bgzip
// or tabix fails the calling test.
std::string indexedVcfOnC1(const TempDir& dir, const std::string& name, const std::string& body);
void writeFile(const std::string& path, const std::string& content);

// dir/name and its index: data/sample.bam with the last two reads of
// NC_016823.1 (5153 bases) moved to 5206 and 105207 (a bin and a linear-index
// window of their own), past the contig's end,
// where samtools keeps them. A failure of samtools fails the calling test.
std::string sampleWithReadsPastContigEnd(const TempDir& dir, const std::string& name);

// dir/name and its index: the reads of source (a BAM or SAM file) as
// samtools writes them with stored (uncompressed) BGZF blocks, indexed, then
// the record of the first read named read changed in place by edit (its
// bytes from block_len on; the size stays) and the CRC of each block it lies
// in written again. Block sizes and addresses stay, so the index still fits
// the file byte for byte, as it fits a file damaged after it was indexed.
// A failure fails the calling test.
std::string bamEditedInPlace(const TempDir& dir, const std::string& name, const std::string& source,
                             const std::string& read, const std::function<void(std::string& record)>& edit);
// dir/name and its index as for bamEditedInPlace, then records number
// first to first + count - 1 (0 for the file's first) moved on by records
// in place: the records between come first. The offsets of the records of
// that stretch change; the index is the one of the file before, as it is
// for a file put out of order after it was indexed.
std::string bamRecordsMovedInPlace(const TempDir& dir, const std::string& name, const std::string& source,
                                   size_t first, size_t count, size_t by);
// The blocks of a BGZF file's bytes as stored: where each begins, its size
// there and the size of its data (0 for the end-of-file block).
struct BgzfBlock {
  int64_t offset;
  int size;
  uint32_t isize;
};
std::vector<BgzfBlock> bgzfBlocks(const std::string& bytes);
// Little-endian 32-bit words of a record's bytes, as bamEditedInPlace hands
// them: POS is the word at 8; the first CIGAR word follows the name, which
// starts at 36 and whose length with its NUL is the byte at 12.
uint32_t le32At(const std::string& bytes, size_t at);
void setLe32At(std::string& bytes, size_t at, uint32_t value);

// A site's RSA key pair for model files, made with openssl in dir:
// dir/cert.der (the certificate, DER) and dir/key.der (the PKCS#8 private
// key, DER). The status of the shell command.
int makeSiteKeyPair(const std::string& dir);

}  // namespace testutil

#endif
