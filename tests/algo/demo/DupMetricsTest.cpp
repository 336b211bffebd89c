// Optical duplicates, the library size estimate and the metrics files.

#include "algo/demo/DupMetrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/jobparts/ByteDigest.h"
#include "algo/jobparts/MergeParts.h"
#include "algo/demo/MarkDup.h"
#include "SamReads.h"

namespace {

using demotest::samLine;
using demotest::SamReads;

TEST(OpticalDuplicates, NeighboursOnOneTileOfOneReadGroup) {
  const std::string twoGroups =
      "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:50000\n"
      "@RG\tID:rg\tSM:s\tLB:lib\n@RG\tID:rg2\tSM:s\tLB:lib\n";
  auto read = [](const std::string& name, const std::string& rg = "rg") {
    std::string l = samLine(name, 0, "c1", 1001, "10M", "*", 0);
    l.replace(l.find("RG:Z:rg"), 7, "RG:Z:" + rg);
    return l;
  };
  struct Case {
    const char* what;
    std::string sam;
    int distance;
    int expected;
  } cases[] = {
      {"within 100 pixels", read("M:1:F:1:1101:1000:2000") + read("M:1:F:1:1101:1050:2090"), 100, 1},
      {"x differs by 50 > 40", read("M:1:F:1:1101:1000:2000") + read("M:1:F:1:1101:1050:2090"), 40, 0},
      {"a chain of three", read("M:1:F:1:1101:1000:5") + read("M:1:F:1:1101:1080:5") + read("M:1:F:1:1101:1160:5"), 100,
       2},
      {"other tiles", read("M:1:F:1:1101:1000:2000") + read("M:1:F:1:1102:1000:2000"), 100, 0},
      {"other read groups", read("M:1:F:1:1101:1000:2000") + read("M:1:F:1:1101:1000:2000", "rg2"), 100, 0},
      {"three colons are not enough", read("F:1101:1000:2000") + read("G:1101:1000:2000"), 100, 0},
      {"fields that are not numbers", read("M:1:F:1:1101:x:2000") + read("M:1:F:1:1101:y:2000"), 100, 0},
      {"tile 40000 is negative in 16 bits", read("M:1:F:1:40000:1000:2000") + read("M:1:F:1:40000:1000:2000"), 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SamReads sr(c.sam, twoGroups);
    std::vector<Read*> reads = sr.reads("c1");
    std::vector<const Read*> group(reads.begin(), reads.end());
    DedupParam param;
    MarkDupContext ctx;
    ctx.param = &param;
    ctx.stepEnd = 1 << 30;
    ctx.opticalDistance = c.distance;
    EXPECT_EQ(findOpticalDuplicates(group, ctx), c.expected);
    // Outside the step the group counts nothing.
    ctx.lowerBound = ctx.stepBegin = 2000;
    EXPECT_EQ(findOpticalDuplicates(group, ctx), 0);
  }
}

TEST(OpticalDuplicates, MarkDupSearchesOnlyWithAPositiveDistance) {
  // Three pairs of one group on one tile, 10 pixels apart.
  std::string sam;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "M:1:F:1:1101:" + std::to_string(1000 + 10 * i) + ":5";
    sam += samLine(name, 0x63, "c1", 1001, "10M", "=", 1201, 0, 10, char('5' + i)) +
           samLine(name, 0x93, "c1", 1201, "10M", "=", 1001, 0, 10, char('5' + i));
  }
  SamReads sr(sam);
  for (int distance : {100, 0, -1}) {
    SCOPED_TRACE(distance);
    DedupParam param;
    std::vector<int32_t> rgLibrary(1, 0);
    std::vector<LibraryCounts> counters(1);
    std::vector<Histogram> histograms(1);
    ReadSet dups;
    MarkDupContext c;
    c.param = &param;
    c.rgLibrary = &rgLibrary;
    c.stepEnd = 1 << 30;
    c.opticalDistance = distance;
    MarkDupOutput out;
    out.duplicates = &dups;
    out.counters = &counters;
    out.histograms = &histograms;
    markDup(c, sr.reads("c1"), out);
    EXPECT_EQ(dups.size(), 4u);
    EXPECT_EQ(counters[0].value[kCounterOpticalDup], distance > 0 ? 2 : 0);
    EXPECT_EQ(histograms[0].bins, (distance > 0 ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>()));
  }
}

TEST(DupMetrics, LibrarySize) {
  struct Case {
    int64_t p, u, n, expected;
  } cases[] = {
      {100, 50, 100, 63},        // c = 0.5: the root lies near 0.6275
      {100, 100, 100, 0},        // all pairs unique
      {100, 50, 90, 68},         // optical pairs lower N, not U: c = 50/90
      {0, 0, 0, 0},              // no pairs
      {10, 0, 10, 0},            // no unique pair: no bracket
      {10, -3, 10, 0},           // more duplicates than pairs
      {22934, 21996, 21771, 0},  // U above N
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.u) + "/" + std::to_string(c.n));
    EXPECT_EQ(estimateLibrarySize(c.p, c.u, c.n), c.expected);
  }
  // The sample's library, as the peer reports it.
  EXPECT_EQ(estimateLibrarySize(22934, 22934 - 938, 22934 - 225), 354030);
}

TEST(DupMetrics, TableRowsAndHistogram) {
  NamedCounters lib;
  lib["paired"] = 200;
  lib["duped_paired"] = 100;
  lib["reads"] = 210;
  lib["unpaired"] = 10;
  lib["duped"] = 104;
  lib["duped_unpaired"] = 4;
  lib["optical_dup"] = 10;
  const std::string one = formatDedupMetrics({lib}, {"L1"}, 0, "driver x");
  EXPECT_EQ(one.substr(0, one.find("#HISTOGRAM")),
            "#KelmaronCommandLine: driver x\n"
            "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\tUNMAPPED_READS\t"
            "UNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\t"
            "ESTIMATED_LIBRARY_SIZE\n"
            "L1\t10\t100\t0\t0\t4\t50\t10\t0.495238\t68\n\n");
  // 100 bins: L (1 - exp(-P i / L)) / U with L 68, P 100, U 50 (values
  // from an independent python3 computation).
  EXPECT_NE(one.find("\n#HISTOGRAM\nBIN\tVALUE\n1.0\t1.047485\n2.0\t1.288187\n"), std::string::npos) << one;
  EXPECT_NE(one.find("\n100.0\t1.360000\n"), std::string::npos);
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 3 + 1 + 2 + 100);

  // Two libraries: two rows and no histogram; no reads: 0 duplication, and
  // the empty name is "Unknown Library".
  NamedCounters none;
  none["duped"] = 5;
  const std::string two = formatDedupMetrics({lib, none}, {"L1", ""}, 2, "c");
  EXPECT_EQ(two.find("#HISTOGRAM"), std::string::npos);
  EXPECT_NE(two.find("\nUnknown Library\t0\t0\t0\t0\t0\t0\t0\t0.000000\t0\n"), std::string::npos) << two;
}

// A run over the shard c1 or c2 of a genome of two contigs of 100 bases.
PartRun shardRun(const std::string& contig) {
  PartRun run;
  run.shards = {contig};
  run.job = run.values = std::string(kPartJobBytes, 'j');
  run.genome = {200, 1, "c1:1:0:100", "c2:100:1:100", ""};
  if (contig == "c1")
    run.held = {{0, 100, "", "c2:1:1:100"}};
  else
    run.held = {{100, 200, "c1:100:0:100", ""}};
  return run;
}

TEST(DupMetrics, PartialFilesRoundTrip) {
  testutil::TempDir dir;
  NamedCounters a, b;
  a["paired"] = 10;
  a["reads"] = 12;
  b["paired"] = 6;
  b["unmapped"] = 1;
  const std::string p1 = dir.file("p1"), p2 = dir.file("p2");
  const PartRun r1 = shardRun("c1"), r2 = shardRun("c2");
  testutil::writeFile(p1, formatDedupMetrics({a, NamedCounters()}, {"lib one", "x"}, 1, "cl", &r1));
  testutil::writeFile(p2, formatDedupMetrics({b, a}, {"lib one", "x"}, 1, "cl", &r2));
  // The run's shards first, the record last, with the digest of all before.
  const std::string held = "#KelmaronPartShards: c1\n#KelmaronCommandLine: cl\n#LIBRARY lib one\n#LIBRARY x\n"
                           "0 paired 10\n0 reads 12\n";
  ByteDigest digest;
  digest.add(held);
  PartRun sealed = r1;
  sealed.digest = digest.hex();
  EXPECT_EQ(testutil::readFile(p1), held + "#KelmaronPartRun: " + partRunText(sealed) + "\n");
  std::vector<NamedCounters> counters;
  std::vector<std::string> names;
  loadPartialMetrics({p1, p2}, &counters, &names);
  EXPECT_EQ(names, (std::vector<std::string>{"lib one", "x"}));
  ASSERT_EQ(counters.size(), 2u);
  EXPECT_EQ(counters[0]["paired"], 16);
  EXPECT_EQ(counters[0]["unmapped"], 1);
  EXPECT_EQ(counters[1]["reads"], 12);
  const std::string table = formatDedupMetrics(counters, names, 2, "cl");
  EXPECT_NE(table.find("\nlib one\t0\t8\t"), std::string::npos) << table;

  // The second part damaged, after a sound first one. Lines that do not
  // read are refused as they come, with the run of the shard the part
  // begins with where its record names that shard too; where the two
  // differ, or the part begins with none, the other parts tell.
  NamedCounters one;
  one["paired"] = 1;
  testutil::writeFile(dir.file("good"), formatDedupMetrics({one}, {"a"}, 1, "cl", &r1));
  const std::string whole = formatDedupMetrics({one}, {"a"}, 1, "cl", &r2);
  const std::string body = whole.substr(0, whole.find("#KelmaronPartRun: "));
  const std::string record = whole.substr(body.size());
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = whole;
    return text.replace(text.find(from), from.size(), to);
  };
  // As the build before wrote it: the record, counting the lines, second;
  // and the build before that: the record last, of the job and shards only.
  PartRun counted = r2;
  counted.lines = 4;
  const std::string before = "#KelmaronCommandLine: cl\n#KelmaronPartRun: " + partRunText(counted) +
                             "\n#LIBRARY a\n0 paired 1\n";
  PartRun older;
  older.shards = r2.shards;
  older.job = r2.job;
  const std::string again = "run again the Dedup run with --shard c2 that wrote it";
  const std::string shards = "#KelmaronPartShards: c2\n";
  struct Case {
    std::string text;
    std::string message;  // empty: merged
  } cases[] = {
      {shards + "#LIBRARY a\n0 paired 1\n\n", ": its line 4 is damaged (not"},
      {shards + "#LIBRARY a\n1 paired 1\n", ": its line 3 is damaged (library 1 has no #LIBRARY line): " + again},
      {shards + "#LIBRARY a\n-1 paired 1\n", ": its line 3 is damaged (library -1 has no #LIBRARY line)"},
      {shards + "#LIBRARY a\n0 paired x\n", ": its line 3 is damaged (bad count x)"},
      {shards + "#LIBRARY a\n0 paired -3\n", ": its line 3 is damaged (bad count -3)"},
      // The good part's 1 before it.
      {shards + "#LIBRARY a\n0 paired 9223372036854775807\n",
       ": its line 3 is damaged (count 9223372036854775807 adds up past 2^63 with those before it)"},
      {shards + "#LIBRARY a\n0 paired 1 2\n", ": its line 3 is damaged (not"},
      {shards + "#LIBRARY a\nzero paired 1\n", ": its line 3 is damaged (bad library index zero)"},
      // Every line a run writes ends with its line feed, and a part with
      // its record, whose digest is of all before it.
      {shards + "#LIBRARY a\n0 paired 12", ": it is cut short (its line 3 ends without a line feed), so counts its "
                                           "run wrote are missing: " + again},
      {body, ": it is cut short: its record, which ends a part, is missing after its line 4, so counts its run "
             "wrote may be missing: " + again},
      {edited("paired 1\n", "paired 2\n"), ": what it holds is not what its run wrote (the digest its record "
                                          "holds of the lines before it differs): it was changed since; " + again},
      {edited("#KelmaronCommandLine: cl\n", ""), ": what it holds is not what its run wrote"},
      {whole + "0 paired 1\n", ": its line 6 follows its record, which ends a part: lines were added since its run; " +
                               again},
      {edited("shards=c2;", "shards=c1;"),
       ": its line 5 is damaged (its record of the run that wrote it is damaged): " + again},
      // Its first line changed: the digest its record holds is not that of
      // what it begins with, so neither names the run to write it again.
      {edited(shards, "#KelmaronPartShards: c3\n"), ": its line 5 is damaged (its record of the run that wrote it is "
                                                    "damaged): the parts given besides it leave out c2 of the job of " +
                                                        dir.file("good") + " (100 of its 200 bases are in no part "
                                                        "given): run the job's Dedup run with --shard c2 in place of " +
                                                        dir.file("bad") + " and merge its part with these"},
      {edited(shards, "#KelmaronPartShards: c\n2\n"),
       ": its line 2 is damaged (not \"<library> <counter> <count>\"): the parts given besides it leave out c2"},
      {edited(shards, "X" + shards.substr(1)), ": its line 1 is damaged (not \"<library> <counter> <count>\"): the "
                                               "parts given besides it leave out c2"},
      {formatDedupMetrics({one}, {"b"}, 1, "cl", &r2), ": its libraries differ"},
      // Parts of the build before, which count their lines, merge; those of
      // the build before that show nothing whole.
      {before, ""},
      {edited(record, "").substr(shards.size()) + "#KelmaronPartRun: " + partRunText(older) + "\n",
       ": it was written by an older build, whose parts record neither what they hold nor where it lies on their "
       "job's genome, so whether it is whole and what the other parts must hold cannot be checked: " + again +
           " and give its part in its place"},
      // What says nothing of its run is named with the shards the other
      // parts leave out.
      {"", ": it is empty (0 bytes), where a part holds at least the record of its run: the parts given besides it "
           "leave out c2 of the job of " + dir.file("good") + " (100 of its 200 bases are in no part given): run the "
           "job's Dedup run with --shard c2 in place of " + dir.file("bad") + " and merge its part with these"},
      {shards.substr(0, 10), ": it is cut short inside its first line, so neither its counts nor the run that wrote "
                             "it can be read: the parts given besides it leave out c2"},
      {"#KelmaronCommandLine: cl\n#LIBRARY a\n0 paired 1\n",
       ": it holds no record of the run that wrote it: it is cut short before its record, or it was written by a "
       "build before parts recorded their run: the parts given besides it leave out c2"},
      {formatDedupMetrics({one}, {"a"}, 0, "cl"), ": it is a metrics table (the output of a whole run or of a "
                                                  "merge), not the partial metrics of a sharded run: the parts given "
                                                  "besides it leave out c2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string bad = dir.file("bad");
    testutil::writeFile(bad, c.text);
    std::vector<NamedCounters> k;
    std::vector<std::string> n;
    try {
      loadPartialMetrics({dir.file("good"), bad}, &k, &n);
      EXPECT_EQ(c.message, "") << "merged";
      ASSERT_EQ(k.size(), 1u);
      EXPECT_EQ(k[0]["paired"], 2);
    } catch (const std::exception& e) {
      // A damaged part is refused as such; one of other libraries as what
      // cannot be read with the others.
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("Error: Dedup: Invalid partial file " + bad + ":", 0), 0u) << what;
      EXPECT_NE(c.message, "") << what;
      if (!c.message.empty()) {
        EXPECT_NE(what.find(c.message), std::string::npos) << what;
      }
      EXPECT_TRUE(k.empty());
    }
  }
  // A whole run's table alone: its parts are the way on.
  testutil::writeFile(dir.file("table"), formatDedupMetrics({one}, {"a"}, 0, "cl"));
  try {
    std::vector<NamedCounters> k;
    std::vector<std::string> n;
    loadPartialMetrics({dir.file("table")}, &k, &n);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("not the partial metrics of a sharded run: merge the partial metrics of the "
                                         "job's Dedup runs with --shard in its place\n"),
              std::string::npos)
        << e.what();
  }
  try {
    loadPartialMetrics({dir.file("missing")}, &counters, &names);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Dedup: cannot open file " + dir.file("missing") + ", No such file or directory");
  }
}

}  // namespace
