// The checks of the parts a merge is given, over many parts.

#include "algo/MergeParts.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/OptionTable.h"
#include "support/TestUtil.h"

namespace {

const OptionDef kNoOptions[] = {endOfOptions()};

// The header of the part of shard c1:FROM-TO of a job of the algorithm
// Demo over the contig c1 of 3,000 bases.
std::string demoPart(int from, int to) {
  const std::string shard = "c1:" + std::to_string(from) + "-" + std::to_string(to);
  return "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n"
         "##KelmaronCommandLine.Demo=<ID=Demo,Version=\"1\",Date=\"2020-01-01T00:00:00Z\","
         "CommandLine=\"driver -i in.bam --shard " + shard + " --algo Demo part.vcf\">\n"
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
}

// A part given again far down a long list, by another spelling of its
// path, is refused by name; so is a part given out of genome order, naming
// the first part given before it that it comes before. 300 parts of 10
// bases each.
TEST(MergeParts, ManyPartsAreTakenEachOnceInGenomeOrder) {
  testutil::TempDir dir;
  const OptionTable options(kNoOptions);
  constexpr int kParts = 300;
  std::vector<std::string> paths;
  for (int i = 0; i < kParts; ++i) {
    paths.push_back(dir.file("p" + std::to_string(i) + ".vcf"));
    testutil::writeFile(paths.back(), demoPart(10 * i + 1, 10 * i + 10));
  }
  std::vector<std::string> repeated = paths, early = paths;
  repeated[200] = dir.path() + "/./p17.vcf";
  // Parts 100 and 250 given after part 4: part 5 comes before both.
  early.erase(early.begin() + 250);
  early.erase(early.begin() + 100);
  early.insert(early.begin() + 5, {paths[100], paths[250]});
  struct Case {
    const char* what;
    std::vector<std::string> list;
    std::string err;  // empty: taken
  } cases[] = {
      {"all once, in order", paths, ""},
      {"one given twice", repeated, "Demo: Invalid partial file " + repeated[200] + ": it is given twice\n"},
      {"two given early", early,
       "Demo: Invalid partial file " + paths[5] + ": parts must be given in genome order: " + paths[5] +
           " (c1:51-60) before " + paths[100] + " (c1:1001-1010)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PartHeader> parts;
    for (const std::string& path : c.list) parts.push_back(readPartHeader("Demo", path));
    try {
      const std::string joined = checkMergeParts("Demo", options, parts, std::string(), PartOrder::kGenome);
      EXPECT_EQ(c.err, "");
      EXPECT_EQ(joined.substr(0, 23), "c1:1-10 c1:11-20 c1:21-");
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Error: " + c.err);
    }
  }
}

}  // namespace
