#include "SomaticSimulation.h"

#include <gtest/gtest.h>

namespace somaticsim {

std::string sh(const std::string& s) { return "'" + s + "'"; }

std::string ref() { return std::string(DRIVER_BINARY_DIR) + "/somatic-sim-ref.fa"; }

std::string simulation(bool apart) {
  const std::string dir = std::string(DRIVER_BINARY_DIR) + (apart ? "/somatic-sim-apart" : "/somatic-sim");
  const std::string script = std::string(DRIVER_SOURCE_DIR) + "/scripts/simulate-tumor-normal.sh";
  const std::string data = std::string(DRIVER_TEST_DATA) + "/ref.fa";
  const std::string makeRef = "[ -f " + ref() + ".fai ] || { samtools faidx " + data +
                              " NC_016833.1:1-80000 NC_016823.1 | sed s/:1-80000// > " + ref() +
                              " && samtools faidx " + ref() + "; }";
  const std::string cmd =
      "flock " + sh(ref() + ".lock") + " sh -c " + sh(makeRef) + " && flock " + sh(dir + ".lock") + " sh -c " +
      sh("[ -f " + dir + "/done ] || { bash " + script + " -r " + ref() + " -o " + dir +
         " --tumor-depth 60 --normal-depth 30" + (apart ? " --insert 500 --insert-sd 10" : "") + " && touch " + dir +
         "/done; }");
  testutil::CommandResult r = testutil::runShell(cmd);
  EXPECT_EQ(r.status, 0) << r.err;
  return dir;
}

testutil::CommandResult driver(const std::string& dir, const std::string& args, const std::string& driverArgs) {
  return testutil::runShell("cd " + sh(dir) + " && " + sh(testutil::driverExe()) + " " + driverArgs + " -r " +
                            sh(ref()) + " " + args);
}

}  // namespace somaticsim
