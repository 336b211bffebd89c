#ifndef DRIVER_TESTS_ALGO_ONCO_ONCOORACLE_H
#define DRIVER_TESTS_ALGO_ONCO_ONCOORACLE_H

// Runs the python oracles of tests/algo/onco with Debian's python3.

#include <string>
#include <vector>

namespace novotest {

// Writes input to a temporary file and runs tests/algo/onco/<script> with
// args and then that file's path; its standard output. A run that does not
// exit 0 fails the test (ADD_FAILURE) and gives an empty string.
std::string runOracle(const std::string& script, const std::vector<std::string>& args, const std::string& input);

}  // namespace novotest

#endif
