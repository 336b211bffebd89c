// The given alleles of the assembly callers: which records count, the
// active sites they mark, and the entries a region piece files.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "algo/calling/GivenAlleles.h"
#include "algo/calling/RegionTask.h"
#include "support/TestUtil.h"

namespace {

// Checks fileGivenAlleles and markGivenSites against small indexed VCFs on contig c1. record()
// makes the VCF lines, a VCFCache set to the contig serves them, and filed() flattens the task's
// varMap into strings to compare. PlainTask assembles nothing, so its varMap holds only what the
// call filed.
class PlainTask final : public RegionTask {
 protected:
  void assemble() override {}
};

// pos is the 1-based VCF position, so record(1001, ...) is expected back at 1000.
std::string record(int pos, const char* ref, const char* alt, const char* filter = "PASS") {
  return "c1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\t" + filter + "\t.\n";
}

// "pos:REF>ALT" per filed entry, in map order.
std::vector<std::string> filed(const RegionTask& task) {
  std::vector<std::string> out;
  // Bases are read by their stored length, and a null alt.bases prints as nothing after the ">".
  for (const auto& site : task.varMap)
    for (const VarEntry& e : site.second)
      out.push_back(std::to_string(site.first) + ":" + std::string(e.ref.bases, size_t(e.ref.length)) + ">" +
                    std::string(e.alt.bases ? e.alt.bases : "", size_t(e.alt.length)));
  return out;
}

TEST(GivenAlleles, EntriesOfAPiece) {
  struct Case {
    const char* name;
    std::string records;
    std::vector<std::string> entries;  // positions 0-based
  };
  // CAT>CT,GAT loses only the T that all three alleles can spare, since CT must keep a base: CA>C
  // and CA>GA. POS 1101 is 0-based 1100, just past the piece; POS 1100 lies inside, but its 200
  // reference bases end at 1299, beyond the window's 1200.
  const Case kCases[] = {
      // No prefix trim: the ALT has one base.
      {"REF AT, ALT A, * and a symbolic deletion", record(1001, "AT", "A,*,<DEL>"), {"1000:AT>A"}},
      {"REF ACG, ALT ATG: one base to the right", record(1001, "ACG", "ATG"), {"1001:C>T"}},
      {"ALT .: the first reference base alone", record(1001, "ACG", "."), {"1000:A>"}},
      {"lower-case bases are upper-cased", record(1001, "acg", "atg"), {"1001:C>T"}},
      {"two ALTs sharing a suffix with the REF", record(1001, "CAT", "CT,GAT"), {"1000:CA>C", "1000:CA>GA"}},
      {"an ALT with another letter is dropped", record(1001, "A", "R,G"), {"1000:A>G"}},
      {"a REF with another letter leaves the record out", record(1001, "R", "G"), {}},
      {"a symbolic REF leaves the record out", record(1001, "<DEL>", "A"), {}},
      {"not a variant", record(1001, "A", "A"), {}},
      {"a LowQual record does not count", record(1001, "A", "G", "LowQual"), {}},
      {"FILTER .", record(1001, "A", "G", "."), {"1000:A>G"}},
      {"starts before the piece", record(990, "ACGTACGTACGTACG", "A"), {}},
      {"starts at the piece end", record(1101, "A", "G"), {}},
      {"REF past the window", record(1100, std::string(200, 'A').c_str(), "A"), {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    VCFCache given(testutil::indexedVcfOnC1(dir, "given.vcf", c.records).c_str());
    given.setContig("c1");
    // Wide enough to hold the records at 990 and 1101, so the piece's own bounds have to exclude
    // them.
    given.setWindow(0, 5000);
    PlainTask task;
    task.region = {"c1", 1000, 1100};
    task.assemblyWindow = {"c1", 900, 1200};
    std::vector<const VCFCache::Event*> events;
    fileGivenAlleles(given, task.region, task, events);
    EXPECT_EQ(c.entries, filed(task));
  }
}

TEST(GivenAlleles, CountingRecordsMarkTheirStart) {
  testutil::TempDir dir;
  VCFCache given(testutil::indexedVcfOnC1(dir, "given.vcf", record(1001, "A", "G") + record(1003, "C", "T", "LowQual") + record(1005, "G", ".") +
                                    record(1007, "R", "A") + record(1200, "T", "A"))
                     .c_str());
  given.setContig("c1");
  std::vector<double> activity(10, 0.0);
  // Starts at a nonzero 7 so that the reset to 0 at a marked site shows, and untouched positions
  // show too.
  std::vector<int32_t> spread(10, 7);
  std::vector<const VCFCache::Event*> events;
  markGivenSites(given, 0, 1000, 1010, activity.data(), spread.data(), events);
  // Indexes count from 1000: POS 1001 is index 0 and POS 1005, a site with ALT ".", is index 4.
  // The LowQual record, the REF R and POS 1200, outside [1000, 1010), mark nothing.
  EXPECT_EQ((std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 0, 0}), activity);
  EXPECT_EQ((std::vector<int32_t>{0, 7, 7, 7, 0, 7, 7, 7, 7, 7}), spread);
}

}  // namespace
