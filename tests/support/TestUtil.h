#ifndef DRIVER_TESTS_SUPPORT_TESTUTIL_H
#define DRIVER_TESTS_SUPPORT_TESTUTIL_H

// Helpers shared by the test binaries: paths of the shipped data and of the
// built driver, scratch directories, and running a command with its outputs
// captured.

#include <string>
#include <vector>

namespace testutil {

// Absolute path of a file in the project's data/ folder.
std::string dataPath(const std::string& name);

// Absolute path of the built `driver` executable.
std::string driverExe();

// The driver with the hidden test-only algorithms ("_Recorder", ...).
std::string testDriverExe();

// A fresh directory removed (with its contents) when the object dies.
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
};

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv (no shell) with standard input from /dev/null, or from the given
// text when stdinText is not null.
CommandResult run(const std::vector<std::string>& argv, const std::string* stdinText = nullptr);

// Runs a command line through /bin/sh -c; for pipelines of peer tools.
CommandResult runShell(const std::string& command);

// Whole file as a string; throws on failure.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace testutil

#endif
