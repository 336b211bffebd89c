// End-to-end runs of "QualCal" on the shipped data set, whose lane 2 reports
// qualities 3 points higher than its error rate.

#include "algo/qcal/QualCal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QcalRunUtil.h"
#include "algo/qcal/RecalTableFile.h"
#include "base/RunCost.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"
#include "TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

using namespace qcalrun;

// Runs QualCal and expects success.
void calibrate(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs) {
  std::vector<std::string> args = driverArgs;
  args.push_back("--algo");
  args.push_back("QualCal");
  args.insert(args.end(), algoArgs.begin(), algoArgs.end());
  ok(args);
}

TEST(QualCalRun, FindsTheLaneWithInflatedQualities) {
  TempDir dir;
  calibrate({"-t", "8", "-r", kRef, "-i", kBam}, {"-k", kSites, dir.file("recal.table")});
  const std::string text = testutil::readFile(dir.file("recal.table"));
  const std::map<std::string, TableRow> t0 = tableRows(text, "RecalTable0");
  ASSERT_EQ(t0.size(), 6u);  // two read groups, three events
  EXPECT_TRUE(t0.count("HSMALLXX.1\tM") && t0.count("HSMALLXX.2\tM"));
  const std::map<std::string, TableRow> t1 = tableRows(text, "RecalTable1");
  int compared = 0;
  for (int q = 0; q <= 93; ++q) {
    auto a = t1.find("HSMALLXX.1\t" + std::to_string(q) + "\tM");
    auto b = t1.find("HSMALLXX.2\t" + std::to_string(q) + "\tM");
    if (a == t1.end() || b == t1.end() || a->second.observations < 100000 || b->second.observations < 100000) continue;
    SCOPED_TRACE(q);
    EXPECT_LT(b->second.empirical, a->second.empirical);
    if (q <= 27) {
      EXPECT_GE(a->second.empirical - b->second.empirical, 2.0);
    }
    ++compared;
  }
  EXPECT_GE(compared, 3);
}

TEST(QualCalRun, SameTableForThreadsStepsAndShards) {
  TempDir dir;
  const std::vector<std::string> in{"-r", kRef, "-i", kBam};
  auto run = [&](std::vector<std::string> extra, const std::string& out, std::vector<std::string> algo = {}) {
    std::vector<std::string> args = in;
    args.insert(args.end(), extra.begin(), extra.end());
    algo.push_back(dir.file(out));
    calibrate(args, algo);
    return dir.file(out);
  };
  // Two intervals of one contig with a gap, so reads across the gap and the
  // interval starts are tested too.
  const std::string region = "NC_016833.1:1-20000,NC_016833.1:20101-40000";
  const std::string reference = testutil::readFile(run({"-t", "8", "--interval", region}, "t8.table", {"-k", kSites}));
  EXPECT_EQ(testutil::readFile(run({"-t", "1", "--interval", region}, "t1.table", {"-k", kSites})), reference);
  for (const char* param : {"5000/100", "7000/1000", "100000/3333"}) {
    SCOPED_TRACE(param);
    EXPECT_EQ(testutil::readFile(
                  run({"-t", "2", "--interval", region, "--traverse_param", param}, "tp.table", {"-k", kSites})),
              reference);
  }
  // Three sharded runs merged give the table of the whole.
  const std::string whole = testutil::readFile(run({"-t", "2", "--interval", "NC_016833.1:1-40000"}, "w.table"));
  std::vector<std::string> parts;
  const char* shards[] = {"NC_016833.1:1-12000", "NC_016833.1:12001-30555", "NC_016833.1:30556-40000"};
  for (int i = 0; i < 3; ++i)
    parts.push_back(run({"-t", "2", "--interval", "NC_016833.1:1-40000", "--shard", shards[i]}, "p" + std::to_string(i)));
  EXPECT_NE(testutil::readFile(parts[0]).substr(0, 2), "#:");  // binary
  std::vector<std::string> merge{"--algo", "QualCal", "--merge", dir.file("merged.table")};
  merge.insert(merge.end(), parts.begin(), parts.end());
  CommandResult r = driver(merge);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::readFile(dir.file("merged.table")), whole);
}

// A sharded run's part holds the cycles its reads filled, whatever cycle
// range the run is given: the example's parts are the same size at the
// default range and at ten times it (they held every cycle cell of the
// range: 19 MB and 190 MB), and merged give the whole run's table.
TEST(QualCalRun, PartsHoldTheCyclesTheirReadsFill) {
  TempDir dir;
  const char* shards[] = {"NC_016833.1:1-110000", "NC_016833.1:110001-215774,NC_016823.1,NC_016834.1"};
  const char* ranges[] = {"500", "5000"};
  std::string sizes[2];
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(ranges[r]);
    const std::vector<std::string> algo = {"--algo", "QualCal", "--cycle_val_max", ranges[r]};
    auto run = [&](const std::vector<std::string>& driverArgs, const std::string& out) {
      std::vector<std::string> args = {"-t", "2", "-r", kRef, "-i", kBam};
      args.insert(args.end(), driverArgs.begin(), driverArgs.end());
      args.insert(args.end(), algo.begin(), algo.end());
      args.push_back(dir.file(out));
      ok(args);
      return dir.file(out);
    };
    const std::string whole = testutil::readFile(run({}, "whole.table"));
    std::vector<std::string> merge = {"--algo", "QualCal", "--merge", dir.file("merged.table")};
    for (int i = 0; i < 2; ++i) {
      merge.push_back(run({"--shard", shards[i]}, "part" + std::to_string(i)));
      sizes[r] += std::to_string(testutil::readFile(merge.back()).size()) + " ";
    }
    ok(merge);
    EXPECT_EQ(testutil::readFile(dir.file("merged.table")), whole);
  }
  EXPECT_EQ(sizes[1], sizes[0]);
}

// A merge takes each part once. The same file, however its path is
// spelled, and a region of a job's shards that an earlier part holds (a
// copy, the shard run again, from another folder by other paths, over a
// copy of the input made for a task or over the same reads compressed
// again: a part records the shards and job of its run, its inputs by what
// they hold) are refused, naming both arguments, and the output is left as
// it was; a shard run over such a copy, or over the input indexed again,
// completes the job. Other reads are a lane, whose counts add up. Parts of shards without
// reads hold the same tables, and are merged; so is such a part of another
// job, and a part as the build before wrote it (a record without a
// digest). One of a build before that, whose record shows nothing whole,
// is refused with the run that writes it again; one that records no run,
// with the shards the parts given besides it leave out.
TEST(QualCalRun, AMergeTakesEachPartOnce) {
  TempDir dir;
  // A few reads of NC_016833.1; b.bam is another file of the same reads
  // (compressed again, with a line of its own in its header), task/a.bam a
  // copy of a.bam, re/a.bam one indexed again (its index without its last
  // count, as indexers may write it), c.bam other reads (a lane).
  sh("samtools view -h " + kBam + " NC_016833.1:1000-1100 | head -40 | samtools view -b -o " + dir.file("a.bam") +
     " - && samtools index " + dir.file("a.bam") + " && samtools view -O bam,level=1 -o " + dir.file("b.bam") + " " +
     dir.file("a.bam") + " && samtools index " + dir.file("b.bam") + " && mkdir " + dir.file("task") + " " +
     dir.file("sub") + " " + dir.file("re") + " && cp " + dir.file("a.bam") + " " + dir.file("a.bam.bai") + " " +
     dir.file("task") + " && cp " + dir.file("a.bam") + " " + dir.file("re") + " && head -c -8 " +
     dir.file("a.bam.bai") + " > " + dir.file("re/a.bam.bai") + " && samtools view -h " + kBam +
     " NC_016833.1:5000-5100 | head -40 | samtools view -b -o " + dir.file("c.bam") + " - && samtools index " +
     dir.file("c.bam"));
  auto run = [&](const std::string& bam, std::vector<std::string> args, const std::string& out) {
    args.insert(args.begin(), {"-r", kRef, "-i", dir.file(bam)});
    args.insert(args.end(), {"--algo", "QualCal", dir.file(out)});
    ok(args);
    return dir.file(out);
  };
  const std::string whole = testutil::readFile(run("a.bam", {}, "whole.table"));
  const std::string p0 = run("a.bam", {"--shard", "NC_016833.1"}, "p0.part");
  const std::string e1 = run("a.bam", {"--shard", "NC_016823.1"}, "e1.part");
  const std::string e2 = run("a.bam", {"-t", "2", "--shard", "NC_016834.1"}, "e2.part");
  const std::string again = run("a.bam", {"-t", "3", "--shard", "NC_016823.1"}, "again.part");
  const std::string other = run("b.bam", {"--shard", "NC_016823.1"}, "other.part");
  const std::string reindexed = run("re/a.bam", {"--shard", "NC_016834.1"}, "reindexed.part");
  const std::string lane = run("c.bam", {"--shard", "NC_016833.1,NC_016823.1,NC_016834.1"}, "lane.part");
  const std::string laneTable = testutil::readFile(run("c.bam", {}, "lane.table"));
  const std::string both = run("a.bam", {"--shard", "NC_016823.1", "--shard", "NC_016834.1"}, "both.part");
  const std::string task = run("task/a.bam", {"--shard", "NC_016833.1"}, "task.part");
  const std::string inside = run("a.bam", {"--shard", "NC_016833.1:1001-1050"}, "inside.part");
  // The shard of p0 spelt otherwise, in another order, with other options
  // or known sites: the same reads.
  auto own = [&](std::vector<std::string> args, const std::string& out) {
    args.insert(args.end(), {"--algo", "QualCal", dir.file(out)});
    ok(args);
    return dir.file(out);
  };
  const std::string spelt = own({"--reference=" + kRef, "-i", dir.file("a.bam"), "--shard", "NC_016833.1"}, "spelt.part");
  const std::string order = own({"--shard", "NC_016833.1", "-i", dir.file("a.bam"), "-r", kRef}, "order.part");
  const std::string known = dir.file("known.part");
  ok({"-r", kRef, "-i", dir.file("a.bam"), "--shard", "NC_016833.1", "--algo", "QualCal", "-k", kSites, known});
  const std::string interval = run("a.bam", {"--interval", "NC_016833.1:900-1200", "--shard", "NC_016833.1"},
                                   "interval.part");
  // b.bam's other shards: the rest of a.bam's job.
  const std::string rest = run("b.bam", {"--shard", "NC_016833.1,NC_016834.1"}, "rest.part");
  // The shard of p0 run again in a folder below, by relative paths.
  const std::string below = dir.file("below.part");
  sh("cd " + dir.file("sub") + " && ln -s " + kRef + " ref.fa && ln -s " + kRef + ".fai ref.fa.fai && " +
     testutil::driverExe() + " -t 2 -r ref.fa -i ../a.bam --shard NC_016833.1 --algo QualCal ../below.part");
  const std::string copy = dir.file("copy.part"), hard = dir.file("hard.part"), soft = dir.file("soft.part");
  testutil::writeFile(copy, testutil::readFile(p0));
  ASSERT_EQ(link(p0.c_str(), hard.c_str()), 0);
  ASSERT_EQ(symlink(p0.c_str(), soft.c_str()), 0);
  // Parts as earlier builds wrote them, made here from this build's, each
  // of one shard: without the shards they begin with. The empty shards'
  // parts as files were written before they recorded their run: the same
  // bytes. p0 as the build before that wrote it, its record without its
  // text; and as the build before wrote it, its record's text without a
  // digest.
  auto asBefore = [&](const std::string& part, const std::string& tag, const std::string& out) {
    std::string bytes = testutil::readFile(part);
    bytes.erase(0, 4 + 18 + 4 + 4 + 11);  // "KelmaronPartShards", one shard of 11 letters
    if (tag != "digest=") {
      bytes.resize(bytes.find(tag) - 4);
    } else {
      const size_t at = bytes.find("KelmaronPartRunText") + 19;
      std::string text = bytes.substr(at + 4);
      text.resize(text.find(";digest="));
      const uint32_t size = uint32_t(text.size());
      bytes.replace(at, std::string::npos, std::string(reinterpret_cast<const char*>(&size), 4) + text);
    }
    testutil::writeFile(dir.file(out), bytes);
    return dir.file(out);
  };
  const std::string older[2] = {asBefore(e1, "KelmaronPartRun", "old0.part"),
                                asBefore(e2, "KelmaronPartRun", "old1.part")};
  ASSERT_EQ(testutil::readFile(older[0]), testutil::readFile(older[1]));
  const std::string before = asBefore(p0, "KelmaronPartRunText", "before.part");
  const std::string counted = asBefore(p0, "digest=", "counted.part");
  // A part emptied, and the whole run's table in place of a part.
  const std::string empty = dir.file("empty.part");
  testutil::writeFile(empty, "");
  testutil::writeFile(dir.file("whole copy.table"), whole);
  const std::string twice = ": it is given twice: ";
  const std::string once = "; give each part once";
  const std::string invalid = "Invalid partial file ";
  auto sameFile = [&](const std::string& part, const std::string& before) {
    return invalid + part + twice + "it is the file " + before + ", given before it" + once;
  };
  auto sameShard = [&](const std::string& part, const std::string& before, const std::string& shard) {
    return invalid + part + twice + "it holds what " + before + ", given before it, holds (the counts of the job's "
           "run with --shard " + shard + ")" + once;
  };
  auto region = [&](const std::string& part, const std::string& held, const std::string& before) {
    return invalid + part + ": it holds the counts of " + held + ", which " + before + ", given before it, holds "
           "too: a shard of its job is given twice; give each shard's part once";
  };
  auto sameReads = [&](const std::string& part, const std::string& held, const std::string& before) {
    return invalid + part + ": it holds the counts of " + held + " of the reads that " + before + ", given before "
           "it, holds the counts of too (its run read the same reads as -i, in a job of other options): the reads of "
           "an input over a stretch are counted once; leave out " + part + ", a part of another job than that of " +
           before;
  };
  auto missing = [&](const std::string& held, const std::string& first, const std::string& bases, int parts) {
    return "No partial file holds " + held + " of the job of " + first + ": a part of the job is missing (" + bases +
           " bases are in no part given; " + std::to_string(parts) + " partial file" + (parts == 1 ? "" : "s") +
           " of the job given): run the job's QualCal run with --shard " + held + " and merge its part with these";
  };
  struct Case {
    std::vector<std::string> parts;
    std::string refused;  // empty: merged into the whole run's table
  } cases[] = {
      {{p0, e1, e2}, ""},
      {{p0, e1, e2, lane}, "lanes"},
      {{e1, rest}, ""},
      {{p0, e1, reindexed}, ""},
      {{p0, e1, e2, rest, other}, region(rest, "NC_016833.1", p0)},
      {{p0, e1, e2, other}, sameShard(other, e1, "NC_016823.1")},
      {{p0, e1}, missing("NC_016834.1", p0, "8953 of its 229880", 2)},
      {{e2, p0}, missing("NC_016823.1", e2, "5153 of its 229880", 2)},
      {{p0, e1, e2, spelt}, sameShard(spelt, p0, "NC_016833.1")},
      {{order, e1, e2, p0}, sameShard(p0, order, "NC_016833.1")},
      {{p0, e1, e2, known}, sameReads(known, "NC_016833.1", p0)},
      {{p0, e1, e2, interval}, sameReads(interval, "NC_016833.1", p0)},
      {{counted, e1, e2}, ""},
      {{counted, e1, e2, p0}, sameShard(p0, counted, "NC_016833.1")},
      {{before, e1, e2}, invalid + before + ": it was written by an older build, whose parts record neither what they "
                         "hold nor where it lies on their job's genome, so whether it is whole and what the other "
                         "parts must hold cannot be checked: run again the QualCal run with --shard NC_016833.1 that "
                         "wrote it and give its part in its place"},
      {{p0, older[0], older[1]}, invalid + older[0] + ": it holds no record of the run that wrote it: it is cut short "
                                 "where its record begins, or it was written by a build before parts recorded their "
                                 "run: the parts given besides it leave out NC_016823.1,NC_016834.1 of the job of " +
                                 p0 + " (14106 of its 229880 bases are in no part given): run the job's QualCal run "
                                 "with --shard NC_016823.1,NC_016834.1 in place of " + older[0] +
                                 " and merge its part with these"},
      {{p0, empty, e2}, invalid + empty + ": it is empty (0 bytes), where a part holds at least the record of its run: "
                        "the parts given besides it leave out NC_016823.1 of the job of " + p0 + " (5153 of its 229880 "
                        "bases are in no part given): run the job's QualCal run with --shard NC_016823.1 in place of " +
                        empty + " and merge its part with these"},
      {{p0, e1, dir.file("whole copy.table")}, invalid + dir.file("whole copy.table") + ": it is a recalibration "
                                               "table (text, the output of a whole run or of a merge), not the partial "
                                               "table of a sharded run: the parts given besides it leave out "
                                               "NC_016834.1 of the job of " + p0 + " (8953 of its 229880 bases are "
                                               "in no part given): run the job's QualCal run with --shard NC_016834.1 "
                                               "in place of " + dir.file("whole copy.table") +
                                               " and merge its part with these"},
      {{p0, p0, e1, e2}, sameFile(p0, p0)},
      {{p0, e1, dir.path() + "/./p0.part", e2}, sameFile(dir.path() + "/./p0.part", p0)},
      {{hard, e1, e2, p0}, sameFile(p0, hard)},
      {{p0, e1, e2, soft}, sameFile(soft, p0)},
      {{p0, older[0], older[1], older[0]}, sameFile(older[0], older[0])},
      {{p0, e1, e2, copy}, sameShard(copy, p0, "NC_016833.1")},
      {{p0, e1, again, e2}, sameShard(again, e1, "NC_016823.1")},
      {{p0, e1, e2, below}, sameShard(below, p0, "NC_016833.1")},
      {{task, e1, e2, p0}, sameShard(p0, task, "NC_016833.1")},
      {{p0, both}, ""},
      {{p0, e1, both}, region(both, "NC_016823.1", e1)},
      {{inside, e1, e2, p0}, region(p0, "NC_016833.1:1001-1050", inside)},
  };
  const std::string out = dir.file("merged.table");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.parts));
    testutil::writeFile(out, "earlier");
    std::vector<std::string> args = {"--algo", "QualCal", "--merge", out};
    args.insert(args.end(), c.parts.begin(), c.parts.end());
    CommandResult r = driver(args);
    if (c.refused.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(testutil::readFile(out), whole);
    } else if (c.refused == "lanes") {
      // c.bam's counts beside a.bam's.
      EXPECT_EQ(r.status, 0) << r.err;
      auto observations = [](const std::string& table) {
        const size_t row = table.find("\tM\t", table.find(":RecalTable0:"));
        std::istringstream fields(table.substr(row + 3));
        double empirical, reported;
        int64_t n = 0;
        fields >> empirical >> reported >> n;
        return n;
      };
      EXPECT_EQ(observations(testutil::readFile(out)), observations(whole) + observations(laneTable));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("Error: QualCal: " + c.refused + "\n"), std::string::npos) << r.err;
      EXPECT_EQ(testutil::readFile(out), "earlier");
    }
  }
}

// The reads of an input are known throughout, not by those at the file's
// ends alone, and whatever their order at one position or their header's
// read groups': S1 of x.bam beside S2 of a copy with reads marked
// duplicate, one read's base changed, between its first and last records,
// or its reads moved to the other read group, is refused, naming the
// copy's part; S2 of the same reads (a tag added to each too)
// compressed again and indexed anew, encoded as CRAM, sorted by name and
// by position again, with their read groups' fields in another order, or
// merged from a file of each read group in another order, completes the
// job. A CRAM of the changed reads is refused as the BAM of them is; the
// parts of a CRAM encoded again beside those of the CRAM, and those of the
// reads sorted again beside those of x.bam, are the same reads given
// twice, and the parts of one job alone, as the refusal asks, merge.
TEST(QualCalRun, AnInputIsKnownByTheReadsItHolds) {
  TempDir dir;
  const std::string d = dir.path();
  // Some 12,000 reads: NC_016833.1:1-40000 and the other contigs.
  sh("cd " + d + " && samtools view -b -o x.bam " + kBam + " NC_016833.1:1-40000 NC_016823.1 NC_016834.1 &&"
     " samtools index x.bam && samtools view -O bam,level=9 -o z.bam x.bam && samtools index z.bam &&"
     " samtools sort -n x.bam | samtools sort -o sorted.bam - && samtools index sorted.bam && for g in 1 2; do"
     " samtools view -b -r HSMALLXX.$g -o rg$g.bam x.bam; done && samtools merge -o merged.bam rg2.bam rg1.bam &&"
     " samtools index merged.bam && samtools addreplacerg -R HSMALLXX.1 -m overwrite_all -o moved.bam x.bam &&"
     " samtools index moved.bam");
  auto copy = [&](const std::string& name, const std::string& awk) {
    sh("cd " + d + " && samtools view -h x.bam | awk 'BEGIN {OFS = \"\\t\"} " + awk +
       " 1' | samtools view -b -o " + name + " - && samtools index " + name);
    return name;
  };
  const std::string marked = copy("marked.bam", "!/^@/ && ++n > 100 && n < 6000 && n % 20 == 0 {$2 = or($2, 1024)}");
  const std::string fields =
      copy("fields.bam", "/^@RG/ {$0 = $1 \"\\t\" $3 \"\\t\" $2 \"\\t\" $6 \"\\t\" $5 \"\\t\" $4}");
  const std::string base = copy("base.bam", "!/^@/ && $4 >= 16385 && !done {$10 = (substr($10, 1, 1) == \"A\" ? "
                                            "\"C\" : \"A\") substr($10, 2); done = 1}");
  const std::string tagged = copy("tagged.bam", "!/^@/ {$0 = $0 \"\\tPG:Z:copy\"}");
  auto cram = [&](const std::string& bam) {
    const std::string name = bam.substr(0, bam.size() - 4) + ".cram";
    sh("cd " + d + " && samtools view -C -T " + kRef + " -o " + name + " " + bam + " && samtools index " + name);
    return name;
  };
  auto run = [&](const std::string& bam, const std::vector<std::string>& more, const std::string& out) {
    std::vector<std::string> args = {"-r", kRef, "-i", dir.file(bam)};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"--algo", "QualCal", dir.file(out)});
    ok(args);
    return dir.file(out);
  };
  const std::string whole = testutil::readFile(run("x.bam", {}, "whole.table"));
  const std::string s1 = run("x.bam", {"--shard", "NC_016833.1"}, "s1.part");
  const struct {
    std::string bam;
    bool same;
  } cases[] = {{"z.bam", true},        {marked, false},       {base, false},  {cram("x.bam"), true},
               {cram(base), false},    {"sorted.bam", true},  {fields, true}, {"merged.bam", true},
               {"moved.bam", false},   {tagged, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bam);
    const std::string s2 = run(c.bam, {"--shard", "NC_016823.1,NC_016834.1"}, c.bam + ".part");
    const CommandResult r = driver({"--algo", "QualCal", "--merge", dir.file("m.table"), s1, s2});
    if (c.same) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(testutil::readFile(dir.file("m.table")), whole);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("Error: QualCal: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(s2), std::string::npos) << r.err;
    }
  }
  sh("cd " + d + " && samtools view -C -T " + kRef + " -o y.cram --output-fmt-option level=9 x.cram &&"
     " samtools index y.cram");
  for (const auto& [one, other] : {std::make_pair("x.cram", "y.cram"), std::make_pair("x.bam", "sorted.bam")}) {
    SCOPED_TRACE(other);
    std::vector<std::string> parts;
    for (const std::string input : {one, other})
      for (const std::string shard : {"NC_016833.1", "NC_016823.1,NC_016834.1"})
        parts.push_back(run(input, {"--shard", shard}, input + "." + std::to_string(parts.size()) + ".part"));
    std::vector<std::string> args = {"--algo", "QualCal", "--merge", dir.file("m.table")};
    args.insert(args.end(), parts.begin(), parts.end());
    const CommandResult r = driver(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: QualCal: Invalid partial file " + parts[2] + ": it is given twice"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("give each part once"), std::string::npos) << r.err;
    ok({"--algo", "QualCal", "--merge", dir.file("m.table"), parts[0], parts[1]});
    EXPECT_EQ(testutil::readFile(dir.file("m.table")), whole);
  }
}

// A merge's tables take from the run's memory what the parts' counts fill
// (a part of a long cycle range costs its filled cells), and a merge past
// what the run has left is refused, saying what holds it. Each part is
// added into the totals as it is read, so that a merge holds the totals and
// the reader's buffers, never a part beside them: two parts of rows of
// 2,001 cycles merge within their totals' memory and the buffers (a part
// held whole needed twice the totals).
TEST(QualCalRun, AMergeTakesWhatThePartsFillFromTheRunsMemory) {
  TempDir dir;
  AlignQualBase counted;
  counted.setMaxCycle(300000);
  counted.getRGId("rg1", nullptr, "ILLUMINA");
  ReadGroupCounts* t = counted.tableOrCreate(0);
  for (int e = 0; e < kEventCount; ++e)
    for (int q = 0; q < kQualSlots; ++q) {
      t->cycle(e, q, 300000 - 1000, 300000 - 1000, 300000 + 1000).observations += 2;
      t->cycle(e, q, 300000 + 1000).observations += 1;
    }
  // Each the part of a job of its own over the one contig c1.
  const std::vector<std::string> parts = {dir.file("p1.bin"), dir.file("p2.bin")};
  for (const std::string& part : parts) {
    PartRun run;
    run.shards = {"c1"};
    run.job = run.values = std::string(kPartJobBytes, part[part.size() - 5]);
    run.genome = {100, 1, "c1:1:0:100", "c1:100:0:100", ""};
    run.held = {{0, 100, "", ""}};
    writeRecalTable(counted, part, true, &run);
  }
  // The price of the default range's cycle index, which a merge does not
  // make; the rows the totals hold, as the parts do; the reader's buffers.
  const double price = 4 * 500 * sizeof(int32_t);
  const double totals = double(t->bytes());
  const double buffers = double(partialTableBufferBytes(readPartialRecalTable(parts[0])->geometry));
  struct Case {
    double budget;
    std::string err;
  } cases[] = {
      {price + buffers + double(sizeof(ReadGroupCounts)) + 1024,
       "Error: QualCal: the counts of the partial tables read up to " + parts[0] + ", whose tables hold 1 MB, need "
       "another 1 MB of memory, more than the run has left of the 3 MB it may take (it holds 3 MB: QualCal 3 MB); "
       "no option lowers it."},
      {price + buffers + totals + 1024, ""},
      {kOptionMemoryBudget, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    AlgoContext ctx;
    ctx.runMode = kModeNonTraversal;
    ctx.memory = std::make_shared<MemoryAccount>(c.budget);
    std::vector<std::string> words = {"QualCal", "--merge", dir.file("out" + std::to_string(n++))};
    words.insert(words.end(), parts.begin(), parts.end());
    testutil::Argv args(words);
    try {
      QualCal merge(&ctx, args.argc(), args.argv());
      EXPECT_EQ(c.err, "");
      // The rows of 2,002 cells, not 600,002, and the buffers given back.
      EXPECT_EQ(merge.collector().table(0)->bytes(), t->bytes());
      EXPECT_EQ(ctx.memory->held(), price + totals);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.err);
    }
  }
}

// Each thread counts its reads into tables of its own until they join the
// run's. Where the rows the other threads hold so would make the room, the
// refusal says that one thread lowers it; and one thread filling the same
// rows runs: two threads' rows of 2,001 cycles for every quality of the
// three events (9 MB each) pass a budget that one thread's fit.
TEST(QualCalRun, ARefusalNamesOneThreadWhereTheOthersOwnTablesFillTheRun) {
  FAHandle ref(kRef.c_str());
  std::unique_ptr<BAMHandle> bam = openAlignmentFile(kBam, &ref, true);
  ReadCache cache({bam.get()}, nullptr);
  TempDir dir;
  double rows = 0;
  {
    AlignQualBase one;
    one.setMaxCycle(1000);
    one.getRGId("rg1", nullptr, "ILLUMINA");
    ReadGroupCounts* t = one.tableOrCreate(0);
    for (int e = 0; e < kEventCount; ++e)
      for (int q = 0; q < kQualSlots; ++q) t->cycle(e, q, 0, 0, 2000);
    rows = double(t->bytes());
  }
  const double price = 4 * 1000 * sizeof(int32_t);
  struct Case {
    int threads;
    std::string fix;  // the refusal's, empty where the rows fit
  } cases[] = {
      {2, "; count each read group in a run of its own (samtools split gives a file of each), or count with -t 1 "
          "(each thread holds tables of its own for the reads it counts until they join the run's: the other "
          "threads hold 9 MB).\n"},
      {1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    AlgoContext ctx;
    ctx.reference = &ref;
    ctx.reads = &cache;
    ctx.threadCount = c.threads;
    ctx.memory = std::make_shared<MemoryAccount>(price + 1.5 * rows);
    testutil::Argv args({"QualCal", "--cycle_val_max", "1000", dir.file("t" + std::to_string(c.threads))});
    QualCal qc(&ctx, args.argc(), args.argv());
    std::vector<std::unique_ptr<Algo::Engine>> engines;
    for (int i = 0; i < c.threads; ++i) engines.push_back(qc.createEngine(&ctx, 0));
    std::string refusal;
    try {
      for (auto& engine : engines) {
        ReadGroupCounts* t = static_cast<QualCal::Engine&>(*engine).collector().tableOrCreate(0);
        for (int e = 0; e < kEventCount; ++e)
          for (int q = 0; q < kQualSlots; ++q) t->cycle(e, q, 0, 0, 2000);
      }
    } catch (const std::invalid_argument& e) {
      refusal = std::string(e.what()) + "\n";
    }
    if (c.fix.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_EQ(refusal.find("Error: QualCal: the counts of the reads, whose tables and work buffers hold "), 0u)
          << refusal;
      EXPECT_NE(refusal.find(c.fix), std::string::npos) << refusal;
    }
    for (auto& engine : engines) qc.destroyEngine(std::move(engine), 0);
    // Every row joined the run's tables, and holds its memory there.
    ASSERT_TRUE(qc.collector().table(0));
    EXPECT_EQ(ctx.memory->held(), price + double(qc.collector().table(0)->bytes()));
  }
}

// The lines of a text table that belong to read group name, in order.
std::vector<std::string> rowsOf(const std::string& text, const std::string& name) {
  std::vector<std::string> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, name.size() + 1, name + "\t") == 0) rows.push_back(line);
  return rows;
}

// The peak resident memory in bytes of a driver run that must succeed, as
// its closing "overall:" line reports it.
uint64_t peakBytes(const std::vector<std::string>& args) {
  const CommandResult r = driver(args);
  EXPECT_EQ(r.status, 0) << r.err;
  const size_t at = r.err.rfind("overall: ");
  return at == std::string::npos ? ~uint64_t(0) : std::stoull(r.err.substr(at + 9));
}

// The example's reads of 40 kb spread over 64 read groups, some 120 reads
// each. The table is the one these reads have always given (pinned by its
// digest), the same at any thread count; a group's rows are those of a table
// of its reads alone; and the run's memory follows what is counted: a whole
// covariate space per group and thread would take over 1 GB at two threads.
TEST(QualCalRun, ManyReadGroups) {
  TempDir dir;
  const std::string bam = dir.file("rg64.bam");
  writeRegroupedCopy(dir, bam, 64, "NC_016833.1:1-40000");
  auto table = [&](const std::string& in, const std::string& out) {
    calibrate({"-t", "1", "-r", kRef, "-i", in}, {"-k", kSites, dir.file(out)});
    return testutil::readFile(dir.file(out));
  };
  const std::string whole = table(bam, "t1.table");
  EXPECT_EQ(sh("sha256sum < " + dir.file("t1.table")).substr(0, 64),
            "1cb7f81fae53c81dde27d3e2bae4116c34d8c26f796a0bfd03695b2ecef5a7c9");
  const uint64_t peak =
      peakBytes({"-t", "2", "-r", kRef, "-i", bam, "--algo", "QualCal", "-k", kSites, dir.file("t2.table")});
  EXPECT_EQ(testutil::readFile(dir.file("t2.table")), whole);
  EXPECT_LT(peak, uint64_t(200) << 20);
  for (const std::string group : {"lane1", "lane64"}) {
    SCOPED_TRACE(group);
    const std::string alone = dir.file(group + ".bam");
    sh("samtools view -b -r " + group + " -o " + alone + " " + bam + " && samtools index " + alone);
    const std::vector<std::string> rows = rowsOf(whole, group);
    EXPECT_GT(rows.size(), 1000u);
    EXPECT_EQ(rowsOf(table(alone, "alone.table"), group), rows);
  }
}

TEST(QualCalRun, QualitiesRaisedByFiveShiftTheTable) {
  TempDir dir;
  const std::string raised = dir.file("raised.bam");
  writeRaisedCopy(raised);
  calibrate({"-t", "8", "-r", kRef, "-i", kBam}, {"-k", kSites, dir.file("a.table")});
  calibrate({"-t", "8", "-r", kRef, "-i", raised}, {"-k", kSites, dir.file("b.table")});
  const std::string a = testutil::readFile(dir.file("a.table")), b = testutil::readFile(dir.file("b.table"));
  const std::map<std::string, TableRow> ta = tableRows(a, "RecalTable1"), tb = tableRows(b, "RecalTable1");
  int compared = 0;
  for (int q = 6; q <= 88; ++q) {
    auto before = ta.find("HSMALLXX.1\t" + std::to_string(q) + "\tM");
    if (before == ta.end()) continue;
    SCOPED_TRACE(q);
    auto after = tb.find("HSMALLXX.1\t" + std::to_string(q + 5) + "\tM");
    ASSERT_NE(after, tb.end());
    EXPECT_EQ(after->second.observations, before->second.observations);
    // The estimate leans towards the row's own quality, which moved by 5,
    // and base alignment quality weighs errors by the quality too: the
    // estimates may part a little.
    EXPECT_LE(std::fabs(after->second.empirical - before->second.empirical), 2.0);
    ++compared;
  }
  EXPECT_GE(compared, 5);
  const double shift = tableRows(b, "RecalTable0").at("HSMALLXX.1\tM").reported -
                       tableRows(a, "RecalTable0").at("HSMALLXX.1\tM").reported;
  EXPECT_NEAR(shift, 5.0, 1.0);
  // The other lane is untouched.
  EXPECT_EQ(tableRows(b, "RecalTable1").at("HSMALLXX.2\t37\tM").observations,
            ta.at("HSMALLXX.2\t37\tM").observations);
}

TEST(QualCalRun, CountsMatchAnIndependentCount) {
  TempDir dir;
  // The shipped slice with every quality raised to at least 6 and the reads
  // holding an N left out, so every aligned base is counted.
  const std::string fixture = dir.file("fixture.bam");
  sh("python3 -c 'import sys\n"
     "for line in sys.stdin:\n"
     "  f = line.rstrip(\"\\n\").split(\"\\t\")\n"
     "  if not line.startswith(\"@\"):\n"
     "    if \"N\" in f[9]: continue\n"
     "    f[10] = \"\".join(chr(max(ord(c), 33 + 6)) for c in f[10])\n"
     "  print(\"\\t\".join(f))' < " + testutil::dataPath("slice.sam") + " > " + dir.file("fixture.sam") +
     " && samtools view -b -o " + fixture + " " + dir.file("fixture.sam") + " && samtools index " + fixture);
  const std::string oracle = std::string(DRIVER_SOURCE_DIR) + "/tests/algo/qcal/count_oracle.py";
  std::istringstream counted(sh("python3 " + oracle + " " + dir.file("fixture.sam") + " " + kRef + " " + kSites));
  long all = 0, unmasked = 0;
  double mismatches = 0;
  counted >> all >> unmasked >> mismatches;
  for (bool known : {false, true}) {
    SCOPED_TRACE(known ? "with known sites" : "without known sites");
    std::vector<std::string> algo;
    if (known) algo = {"-k", kSites};
    algo.push_back(dir.file("f.table"));
    calibrate({"-t", "2", "-r", kRef, "-i", fixture}, algo);
    const std::map<std::string, TableRow> t0 = tableRows(testutil::readFile(dir.file("f.table")), "RecalTable0");
    long observations[3] = {0, 0, 0};
    double errors = 0;
    for (const auto& row : t0) {
      const char event = row.first.back();
      observations[event == 'M' ? 0 : event == 'I' ? 1 : 2] += row.second.observations;
      if (event == 'M') errors += row.second.errors;
    }
    const long expected = known ? unmasked : all;
    EXPECT_EQ(observations[0], expected);
    EXPECT_EQ(observations[1], expected);  // masked positions leave every event
    EXPECT_EQ(observations[2], expected);
    if (!known) {
      EXPECT_NEAR(errors, mismatches, 0.01);
    }
  }
  EXPECT_LT(unmasked, all);
}

TEST(QualCalRun, ModesAndMessages) {
  TempDir dir;
  // A BAM whose first read group has no PL.
  const std::string header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:NC_016833.1\tLN:215774\n";
  const std::string read = "r1\t0\tNC_016833.1\t1001\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII";
  testutil::writeFile(dir.file("nopl.sam"), header + "@RG\tID:x\tSM:s\n@RG\tID:y\tSM:s\tPL:ILLUMINA\n" + read +
                                                "\tRG:Z:x\n");
  sh("samtools view -b -o " + dir.file("nopl.bam") + " " + dir.file("nopl.sam") + " && samtools index " +
     dir.file("nopl.bam"));
  // Known sites with a contig of another length.
  testutil::writeFile(dir.file("bad.vcf"),
                      "##fileformat=VCFv4.2\n##contig=<ID=NC_016833.1,length=99>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nNC_016833.1\t5\t.\tA\tC\t.\t.\t.\n");
  sh("bgzip -f " + dir.file("bad.vcf") + " && tabix -p vcf " + dir.file("bad.vcf.gz"));
  testutil::writeFile(dir.file("junk.part"), "not a partial table");
  const std::string out = dir.file("o.table");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-r", kRef, "-i", kBam, "--algo", "QualCal"}, 1, "QualCal: missing output file\n"},
      {{"-r", kRef, "-i", kBam, "--algo", "QualCal", out, "x"}, 1, "QualCal: extra argument after output\n"},
      {{"--algo", "QualCal", out}, 1,
       "QualCal: --merge or --plot option is expected, or missing input reference and bam files\n"},
      {{"--algo", "QualCal", "--merge", "--plot", out, "p"}, 1,
       "QualCal: --merge and --plot options are mutally exclusive\n"},
      {{"--algo", "QualCal", "--merge", out}, 1, "QualCal: no partial files for merge\n"},
      {{"--algo", "QualCal", "--plot", out}, 1, "QualCal: no input for plot\n"},
      {{"-r", kRef, "-i", kBam, "--algo", "QualCal", "--merge", out, "p"}, 1,
       "QualCal: --merge must not have input reference or bam files\n"},
      {{"-r", kRef, "-i", kBam, "--algo", "QualCal", "--plot", out}, 1,
       "QualCal: --plot must not have input reference or bam files\n"},
      {{"-r", kRef, "--algo", "QualCal", out}, 1, "Error: QualCal: Missing bam input\n"},
      {{"-i", kBam, "--algo", "QualCal", out}, 1, "Error: QualCal: Missing reference\n"},
      {{"-r", kRef, "-i", kBam, "--algo", "QualCal", "-x", out}, 1, "QualCal: unknown option\n"},
      {{"-r", kRef, "-i", kBam, "--algo", "QualCal", "--cycle_val_max", "0", out}, 1,
       "Error: QualCal: cycle_val_max val 0 is out of range [1, 7613140]\n"},
      {{"-r", kRef, "-i", kBam, "--algo", "QualCal", "--cycle_val_max", "7613141", out}, 1,
       "Error: QualCal: cycle_val_max val 7613141 is out of range [1, 7613140]\n"},
      {{"-r", kRef, "-i", kBam, "--algo", "QualCal", "--cycle_val_max", "5x", out}, 1,
       "Error: QualCal: Invalid cycle_val_max value 5x\n"},
      {{"-r", kRef, "-i", kBam, "--algo", "QualCal", "-k", dir.file("bad.vcf.gz"), out}, 1,
       "QualCal: Contigs in vcf " + dir.file("bad.vcf.gz") + " are not compatible with reference: its contig "
       "NC_016833.1 has 99 bases in its header and 215774 in the reference " + kRef + "; the file was made against another reference: give a file made against this reference, e.g. the resource bundle's file of the same build\n"},
      {{"-r", kRef, "-i", dir.file("nopl.bam"), "--algo", "QualCal", out}, 0,
       "QualCal: No platform information for read group x, ignored\n"},
      {{"-r", kRef, "-i", dir.file("nopl.bam"), "--algo", "QualCal", out}, 0,
       "QualCal: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n"},
      {{"--algo", "QualCal", "--merge", out, dir.file("junk.part")}, 1,
       "Error: QualCal: Invalid partial file " + dir.file("junk.part") + ": it is damaged: it begins with neither the "
       "shards of a run nor the arguments of a partial table: run again the QualCal run that wrote it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandResult r = driver(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  CommandResult help = driver({"-h", "algo", "QualCal"});
  EXPECT_NE(help.err.find("Usage for QualCal (calibration mode):\n  driver -i input.bam -r reference.fasta "
                          "[driver_options] \\\n         --algo QualCal [algo_options] output.txt\n"
                          "or in merge mode, adding up the partial tables of sharded runs (--shard),\n"
                          "every shard of a job once (parts of other reads, as lanes, add theirs),\n"
                          "  driver --algo QualCal --merge output.txt part1 part2 ...\nor in plot mode,\n"
                          "  driver --algo QualCal --plot [plot_options] plot.txt\n\nOptions for QualCal:\n"),
            std::string::npos)
      << help.err;
}

// A read of 12,000 bases stops a run at the default cycle range, and the
// range the message asks for runs: the table counts the read's cycles and
// recalibrates it. A wider range runs too, at any thread count: the tables
// hold the cycles the reads fill, not the range.
TEST(QualCalRun, LongReadsRunWithTheCycleRangeTheMessageAsksFor) {
  TempDir dir;
  const std::string bases = sh("samtools faidx " + kRef + " NC_016833.1:1001-13000 | grep -v '>' | tr -d '\\n'");
  ASSERT_EQ(bases.size(), 12000u);
  testutil::writeFile(dir.file("long.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:NC_016833.1\tLN:215774\n"
                                            "@SQ\tSN:NC_016823.1\tLN:5153\n@SQ\tSN:NC_016834.1\tLN:8953\n"
                                            "@RG\tID:x\tSM:s\tPL:ILLUMINA\n"
                                            "long\t0\tNC_016833.1\t1001\t60\t12000M\t*\t0\t0\t" +
                                                bases + "\t" + std::string(12000, 'I') + "\tRG:Z:x\n");
  const std::string bam = dir.file("long.bam"), table = dir.file("long.table");
  sh("samtools view -b -o " + bam + " " + dir.file("long.sam") + " && samtools index " + bam);
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{}, 1,
       "Error: cycle 12000 exceeding the maximum allowed: 500, please use the --cycle_val_max argument to increase "
       "the maximum allowed value, which will increase the memory consumption\n"},
      {{"--cycle_val_max", "12000"}, 0, ""},
      {{"--cycle_val_max", "100000"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args = {"-t", "8", "-r", kRef, "-i", bam, "--algo", "QualCal"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(table);
    const bool had = access(table.c_str(), F_OK) == 0;
    const std::string before = had ? testutil::readFile(table) : "";
    CommandResult r = driver(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.status != 0) {
      // A failed run leaves the table of an earlier run as it was.
      EXPECT_EQ(access(table.c_str(), F_OK) == 0, had);
      EXPECT_EQ(had ? testutil::readFile(table) : "", before);
      continue;
    }
    EXPECT_NE(testutil::readFile(table).find("x\t40\t12000\tCycle\tM\t"), std::string::npos);
    ok({"-r", kRef, "-i", bam, "-q", table, "--algo", "ReadWriter", dir.file("recal.bam")});
    EXPECT_EQ(sh("samtools view " + dir.file("recal.bam") + " | cut -f 1,6"), "long\t12000M\n");
  }
}

// Reads as long as the range (what a range is given for) run at one
// thread: one of 300,000 bases, and a pair of 200,000 under a header with a
// second read group that has no reads.
TEST(QualCalRun, ReadsAsLongAsTheCycleRangeRun) {
  TempDir dir;
  // A contig of random bases; the reads carry a mismatch every 97 bases.
  std::string contig;
  uint32_t x = 7;
  while (contig.size() < 310000) {
    x = x * 1103515245u + 12345u;
    contig += "ACGT"[(x >> 16) & 3];
  }
  std::string fasta = ">c1\n";
  for (size_t i = 0; i < contig.size(); i += 70) fasta += contig.substr(i, 70) + "\n";
  testutil::writeFile(dir.file("ref.fa"), fasta);
  sh("samtools faidx " + dir.file("ref.fa"));
  auto bases = [&contig](size_t n) {
    std::string b = contig.substr(1000, n);
    for (size_t i = 0; i < n; i += 97) b[i] = b[i] == 'A' ? 'C' : 'A';
    return b;
  };
  auto record = [](const std::string& name, int flag, const std::string& mate, int tlen, const std::string& b) {
    return name + "\t" + std::to_string(flag) + "\tc1\t1001\t60\t" + std::to_string(b.size()) + "M\t" + mate +
           "\t" + (mate == "*" ? "0" : "1001") + "\t" + std::to_string(tlen) + "\t" + b + "\t" +
           std::string(b.size(), '5') + "\tRG:Z:x\n";
  };
  const std::string header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:310000\n@RG\tID:x\tSM:s\tPL:ILLUMINA\n";
  const std::string pair = bases(200000);
  struct Case {
    std::string name, sam;
    int range;
    std::string cycle;  // a row of the table
  } cases[] = {
      {"one", header + record("r", 0, "*", 0, bases(300000)), 300000, "x\t20\t300000\tCycle\tM\t"},
      {"pair", header + "@RG\tID:y\tSM:s\tPL:ILLUMINA\tPU:other\n" + record("p", 99, "=", 200000, pair) +
                   record("p", 147, "=", -200000, pair),
       200000, "x\t20\t-200000\tCycle\tM\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sam = dir.file(c.name + ".sam"), bam = dir.file(c.name + ".bam");
    testutil::writeFile(sam, c.sam);
    sh("samtools view -b -o " + bam + " " + sam + " && samtools index " + bam);
    const std::vector<std::string> in = {"-t", "1", "-r", dir.file("ref.fa"), "-i", bam};
    calibrate(in, {"--cycle_val_max", std::to_string(c.range), dir.file(c.name + ".table")});
    EXPECT_NE(testutil::readFile(dir.file(c.name + ".table")).find(c.cycle), std::string::npos);
  }
}

TEST(QualCalRun, ReadFlagMaskKeepsItsLockedBits) {
  struct Case {
    const char* value;
    uint32_t mask;
  };
  const Case cases[] = {{nullptr, 0xC0704}, {"pass=all", 0xC0204}, {"drop=all", 0xC0FFF}};
  for (const Case& c : cases) {
    AlgoContext ctx;
    ctx.runMode = kModeNonTraversal;
    std::vector<std::string> words{"QualCal", "--plot", "--after", "t.table", "plot.csv"};
    if (c.value) words.insert(words.begin() + 1, {"--read_flag_mask", c.value});
    testutil::Argv argv(words);
    optind = 1;
    QualCal algo(&ctx, argv.argc(), argv.argv());
    EXPECT_EQ(algo.readFlagMask(), c.mask) << (c.value ? c.value : "default");
  }
}

}  // namespace
