/*
 * Gives a test's input to a python script through a file in a per-call temporary directory and
 * takes the answer from the script's captured standard output.
 */
#include "OncoOracle.h"

#include <gtest/gtest.h>

#include "support/TestUtil.h"

namespace novotest {

std::string runOracle(const std::string& script, const std::vector<std::string>& args, const std::string& input) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("input.txt"), input);
  std::vector<std::string> argv = {DRIVER_ORACLE_PYTHON, std::string(DRIVER_SOURCE_DIR) + "/tests/algo/onco/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(dir.file("input.txt"));
  const testutil::CommandResult r = testutil::run(argv);
  if (r.status != 0) {
    // Non-fatal, so the caller goes on with the empty string; the ASSERT macros cannot be used in
    // a function that returns a value.
    ADD_FAILURE() << script << " exited " << r.status << ": " << r.err;
    return std::string();
  }
  return r.out;
}

}  // namespace novotest
