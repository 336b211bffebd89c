#include "SomaticSimulation.h"

#include <sstream>

namespace somaticsim {

std::string sh(const std::string& s) { return "'" + s + "'"; }

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> tabFields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
  return out;
}

// Both are shared data sets (tests/algo/somatic/make-sim.sh and
// make-sim-ref.sh); the arguments are those of tests/CMakeLists.txt, which
// makes the pairs before the tests that read them.
std::string ref() {
  static const std::string path = testutil::sharedData("somatic-ref", "tests/algo/somatic/make-sim-ref.sh") + "/ref.fa";
  return path;
}

std::string simulation(bool apart) {
  if (apart)
    return testutil::sharedData("somatic-sim-apart", "tests/algo/somatic/make-sim.sh",
                                {"--tumor-depth", "60", "--normal-depth", "30", "--insert", "500", "--insert-sd", "10"});
  return testutil::sharedData("somatic-sim", "tests/algo/somatic/make-sim.sh",
                              {"--tumor-depth", "60", "--normal-depth", "30"});
}

testutil::CommandResult driver(const std::string& dir, const std::string& args, const std::string& driverArgs) {
  return testutil::runShell("cd " + sh(dir) + " && " + sh(testutil::driverExe()) + " " + driverArgs + " -r " +
                            sh(ref()) + " " + args);
}

}  // namespace somaticsim
