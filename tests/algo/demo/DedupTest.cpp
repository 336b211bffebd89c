// The two passes of duplicate marking through the driver on the shipped
// sample: a sound BAM with every read once, the same decision at both ends
// of every pair, the truth list of simulated copies, and the same records
// whatever the threads, steps and shards.

#include "algo/demo/Dedup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

const std::string kIn = testutil::dataPath("sample.bam");
const std::string kCheck = std::string(DRIVER_SOURCE_DIR) + "/tests/algo/demo/dedup_check.py";

std::string sh(const std::string& cmd) {
  testutil::CommandResult r = testutil::runShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

testutil::CommandResult run(const std::string& algo, const std::vector<std::string>& driverArgs,
                            const std::vector<std::string>& algoArgs, const std::string& input = kIn) {
  std::vector<std::string> argv = {testutil::driverExe()};
  if (!input.empty()) argv.insert(argv.end(), {"-i", input});
  argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
  argv.push_back("--algo");
  argv.push_back(algo);
  argv.insert(argv.end(), algoArgs.begin(), algoArgs.end());
  return testutil::run(argv);
}

std::string runOk(const std::string& algo, const std::vector<std::string>& driverArgs,
                  const std::vector<std::string>& algoArgs, const std::string& input = kIn) {
  testutil::CommandResult r = run(algo, driverArgs, algoArgs, input);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.err;
}

// The records (no header) as text, for comparing runs.
std::string records(const std::string& bam) { return sh("samtools view " + bam + " | md5sum"); }

// The "library" block of the report in standard error.
std::string reportOf(const std::string& err) {
  const size_t at = err.find("library ");
  const size_t end = err.find("input file size");
  return at == std::string::npos ? "" : err.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// An indexed BAM in dir of the given SAM records on one contig c1 of length
// bases (and c2 of length2 bases when given), all in read group g.
std::string indexedBam(const TempDir& dir, int length, const std::string& records, int length2 = 0) {
  const std::string sam = dir.file("in.sam"), bam = dir.file("in.bam");
  const std::string c2 = length2 > 0 ? "@SQ\tSN:c2\tLN:" + std::to_string(length2) + "\n" : "";
  testutil::writeFile(sam, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(length) + "\n" + c2 +
                               "@RG\tID:g\tSM:s\tLB:l\n" + records);
  sh("samtools view --no-PG -b -o " + bam + " " + sam + " && samtools index " + bam);
  return bam;
}

// The command a refusal prints as its fix ("make it again with driver ...
// and run Dedup on it"): the words after "driver", with their leading blank.
std::string printedFix(const std::string& err) {
  const std::string again = "make it again with driver ", end = " and run Dedup on it";
  const size_t at = err.find(again), stop = err.find(end, at);
  EXPECT_NE(stop, std::string::npos) << err;
  if (stop == std::string::npos) return "";
  return err.substr(at + again.size() - 1, stop - at - again.size() + 1);
}

// Dedup of input on the score file bad is refused with message, leaving the
// folder of out as it was; the LocusCollector run it prints (with the
// quality options of quals) is run as printed and makes the file again,
// which Dedup then takes. Returns the records of that run's output.
std::string refusedThenMended(const std::string& bad, const std::string& message, const std::string& out,
                              const std::vector<std::string>& quals = {}, const std::string& input = kIn) {
  const std::string folder = out.substr(0, out.rfind('/'));
  const std::string state = "ls -A " + folder + " && { md5sum < " + out + " 2>/dev/null || true; }";
  const std::string before = sh(state);
  testutil::CommandResult r = run("Dedup", quals, {"--score_info", bad, out}, input);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  EXPECT_EQ(sh(state), before) << "the refused run wrote";
  std::string options;
  for (const std::string& q : quals) options += " " + q;
  const std::string fix = printedFix(r.err);
  EXPECT_EQ(fix, " -i " + input + options + " --algo LocusCollector --fun score_info --pair_start_dist_thr 600 " + bad);
  sh(testutil::driverExe() + fix + " 2>/dev/null");
  runOk("Dedup", quals, {"--score_info", bad, out}, input);
  return records(out);
}

// Both passes over the sample into dir; returns Dedup's standard error.
std::string markSample(const TempDir& dir) {
  const std::string score = dir.file("score.txt.gz"), out = dir.file("dedup.bam");
  runOk("LocusCollector", {"-t", "8"}, {"--fun", "score_info", score});
  return runOk("Dedup", {"-t", "8"}, {"--score_info", score, out});
}

TEST(Dedup, SampleMarkedSoundly) {
  TempDir dir;
  const std::string score = dir.file("score.txt.gz"), out = dir.file("dedup.bam");
  const std::string err = markSample(dir);
  sh("samtools quickcheck " + out);
  sh("cp " + out + " " + dir.file("copy.bam") + " && samtools index " + dir.file("copy.bam"));
  EXPECT_EQ(sh("samtools idxstats " + out), sh("samtools idxstats " + dir.file("copy.bam")));
  // Every read once: the totals of flagstat, and the unmapped reads as they were.
  EXPECT_EQ(sh("samtools flagstat " + out + " | head -1"), sh("samtools flagstat " + kIn + " | head -1"));
  EXPECT_EQ(sh("samtools view -f 4 " + out + " | md5sum"), sh("samtools view -f 4 " + kIn + " | md5sum"));
  EXPECT_EQ(sh("samtools view -c -f 4 " + out), "88\n");

  // The report: its duped count equals the flags written.
  const std::string flagged = sh("samtools view -c -f 0x400 " + out);
  const std::string report = reportOf(err);
  EXPECT_EQ(report,
            "library small1-lib1:\nchimeric_paired 6\nduped " + flagged.substr(0, flagged.size() - 1) +
                "\nduped_paired 1876\nduped_unpaired 1\noptical_dup 0\npaired 45868\nreads 45908\nunmapped 88\n"
                "unpaired 20\noptical dup clusters 0, maxdup 0, total optical dup pairs 0\n")
      << err;

  // rmdup leaves out exactly the flagged reads.
  const std::string removed = dir.file("rm.bam");
  runOk("Dedup", {"-t", "4"}, {"--score_info", score, "--rmdup", removed});
  EXPECT_EQ(sh("samtools view " + removed + " | md5sum"), sh("samtools view -F 0x400 " + out + " | md5sum"));
}

TEST(Dedup, SampleAsTheTruthSays) {
  TempDir dir;
  const std::string out = dir.file("dedup.bam");
  markSample(dir);
  // Both ends of every pair carry one decision, but for the pair whose
  // second read is unmapped (never a candidate).
  const std::string checked = sh("python3 " + kCheck + " both " + out + " " + testutil::dataPath("dups.tsv"));
  EXPECT_EQ(checked.rfind("pairs 22988 split 1\nsplit\tSIMSEQ1:17:HSMALLXX:1:2103:15974:16987\n", 0), 0u)
      << checked;
  // Each simulated copy with its original: one pair kept, the rest marked,
  // except where a copy mapped elsewhere (repeats) or a copy's own errors
  // moved its ends.
  EXPECT_NE(checked.find("groups 887 ok 813\n"), std::string::npos) << checked;
}

TEST(Dedup, SameRecordsForThreadsStepsAndShards) {
  TempDir dir;
  const std::string score = dir.file("score.txt.gz"), whole = dir.file("whole.bam");
  runOk("LocusCollector", {}, {score});
  runOk("Dedup", {"-t", "8"}, {"--score_info", score, whole});
  const std::string expected = records(whole);
  {
    const std::string one = dir.file("one.bam");
    runOk("Dedup", {"-t", "1"}, {"--score_info", score, one});
    EXPECT_EQ(records(one), expected);
  }
  for (const char* tp : {"10000/100", "50000/1000", "7000/333"}) {
    SCOPED_TRACE(tp);
    const std::string s = dir.file("s.txt.gz"), out = dir.file("tp.bam");
    runOk("LocusCollector", {"-t", "3", "--traverse_param", tp}, {s});
    runOk("Dedup", {"-t", "3", "--traverse_param", tp}, {"--score_info", s, out});
    EXPECT_EQ(records(out), expected);
  }
  // Three shard runs of both passes; the partial BAMs in order hold the
  // whole run's records.
  const std::vector<std::vector<std::string>> shards = {
      {"--shard", "NC_016833.1:1-100000"},
      {"--shard", "NC_016833.1:100001-215774", "--shard", "NC_016823.1"},
      {"--shard", "NC_016834.1", "--shard", "NO_COOR"}};
  std::string parts;
  std::string partScores;
  for (size_t i = 0; i < shards.size(); ++i) {
    const std::string s = dir.file("part" + std::to_string(i) + ".txt.gz");
    runOk("LocusCollector", shards[i], {s});
    partScores += " --score_info " + s;
  }
  for (size_t i = 0; i < shards.size(); ++i) {
    const std::string out = dir.file("part" + std::to_string(i) + ".bam");
    std::vector<std::string> args;
    for (size_t j = 0; j < shards.size(); ++j) {
      args.push_back("--score_info");
      args.push_back(dir.file("part" + std::to_string(j) + ".txt.gz"));
    }
    args.push_back(out);
    runOk("Dedup", shards[i], args);
    parts += " " + out;
  }
  EXPECT_EQ(sh("for f in" + parts + "; do samtools view $f; done | md5sum"), expected);
}

// A read is decided with its near mate, which may start up to
// pair_start_dist_thr after it: a readahead below that is raised to it (it
// was kept, and the earlier end of such a pair, decided before its mate was
// read, was judged a lone read while the later end was marked), so both
// ends of every pair carry one decision, and a narrower window gives the
// records of the default one.
TEST(Dedup, ANarrowReadaheadIsRaisedSoThatNearPairsStayWhole) {
  TempDir dir;
  const std::string score = dir.file("score.txt.gz"), wide = dir.file("wide.txt.gz");
  const std::string expected = dir.file("expected.bam"), out = dir.file("out.bam");
  runOk("LocusCollector", {}, {score});
  runOk("LocusCollector", {}, {"--pair_start_dist_thr", "2000", wide});
  runOk("Dedup", {}, {"--score_info", score, expected});
  struct Case {
    std::vector<std::string> algoArgs;
    std::string note;
    bool asDefault;  // the default run's records
  } cases[] = {
      {{"--readahead", "100", "--readbehind", "700", "--score_info", score},
       "Dedup: readahead 100 is less than pair_start_dist_thr 600; using readahead 600", true},
      {{"--pair_start_dist_thr", "2000", "--score_info", wide},
       "Dedup: readahead 600 is less than pair_start_dist_thr 2000; using readahead 2000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::vector<std::string> args = c.algoArgs;
    args.push_back(out);
    const std::string err = runOk("Dedup", {"--traverse_param", "100000/1000"}, args);
    EXPECT_NE(err.find(c.note), std::string::npos) << err;
    EXPECT_EQ(sh("python3 " + kCheck + " pairs " + out),
              "pairs 22988 split 1\nsplit\tSIMSEQ1:17:HSMALLXX:1:2103:15974:16987\n");
    if (c.asDefault) {
      EXPECT_EQ(records(out), records(expected));
    }
  }
}

// Reads that start past their contig's end (samtools keeps them) are
// scored and decided, and written once, after the contig's other reads,
// whatever the threads and steps.
TEST(Dedup, ReadsPastTheirContigsEndAreKept) {
  TempDir dir;
  const std::string in = testutil::sampleWithReadsPastContigEnd(dir, "past.bam");
  const std::string score = dir.file("score.txt.gz");
  const std::string err = runOk("LocusCollector", {"-t", "4"}, {score}, in);
  EXPECT_EQ(err.find("leaves them out"), std::string::npos) << err;
  const std::string places = sh("samtools view " + in + " | cut -f 1,3,4 | sort | md5sum");
  std::string first;
  for (const std::vector<std::string>& run :
       std::vector<std::vector<std::string>>{{"-t", "8"}, {"-t", "3", "--traverse_param", "1000/100"}}) {
    SCOPED_TRACE(run.back());
    const std::string out = dir.file("dedup.bam");
    const std::string dedupErr = runOk("Dedup", run, {"--score_info", score, out}, in);
    EXPECT_NE(reportOf(dedupErr).find("\nreads 45908\n"), std::string::npos) << dedupErr;
    EXPECT_EQ(sh("samtools view " + out + " | cut -f 1,3,4 | sort | md5sum"), places);
    EXPECT_EQ(sh("samtools view " + out + " NC_016823.1 | tail -2 | cut -f 4"), "5206\n105207\n");
    if (first.empty()) first = records(out);
    EXPECT_EQ(records(out), first);
  }
}

// A pair whose second read starts past the contig's end: the score file
// holds a record past the contig's length, which Dedup reads, and both
// ends of the pair get one decision.
TEST(Dedup, APairScoredPastItsContigsEndIsRead) {
  TempDir dir;
  const std::string score = dir.file("s.txt.gz");
  const std::string bam =
      indexedBam(dir, 1000,
                 "p\t99\tc1\t101\t60\t10M\t=\t1101\t1010\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n"
                 "q\t99\tc1\t101\t60\t10M\t=\t1101\t1010\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n"
                 "p\t147\tc1\t1101\t60\t10M\t=\t101\t-1010\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n"
                 "q\t147\tc1\t1101\t60\t10M\t=\t101\t-1010\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n");
  runOk("LocusCollector", {}, {score}, bam);
  EXPECT_NE(sh("zcat " + score + " | cut -f 1,2").find("c1\t1101\n"), std::string::npos);
  const std::string out = dir.file("out.bam");
  runOk("Dedup", {}, {"--score_info", score, out}, bam);
  // One pair of the two is marked, at both ends.
  const std::string marked = sh("samtools view -f 1024 " + out + " | cut -f 1,4");
  EXPECT_TRUE(marked == "p\t101\np\t1101\n" || marked == "q\t101\nq\t1101\n") << marked;
  EXPECT_EQ(sh("samtools view -c " + out), "4\n");
}

TEST(Dedup, ReadsAroundIntervalsAreWrittenOnce) {
  TempDir dir;
  const std::string score = dir.file("s.txt.gz");
  // b starts in the gap before the second interval and overlaps it; c lies
  // wholly in the gap; d starts at a step end.
  const std::string bam = indexedBam(dir, 20000,
                                     "a\t0\tc1\t1001\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n"
                                     "c\t0\tc1\t2500\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n"
                                     "b\t0\tc1\t2995\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n"
                                     "d\t0\tc1\t4001\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n");
  runOk("LocusCollector", {}, {score}, bam);
  const std::string out = dir.file("out.bam");
  runOk("Dedup", {"--interval", "c1:1-2000,c1:3001-6000", "--traverse_param", "1000/1000"},
        {"--score_info", score, out}, bam);
  EXPECT_EQ(sh("samtools view " + out + " | cut -f1"), "a\nb\nd\n");
}

TEST(Dedup, MetricsOfTheSample) {
  TempDir dir;
  const std::string score = dir.file("score.txt.gz"), metrics = dir.file("m.txt");
  runOk("LocusCollector", {"-t", "8"}, {score});
  const std::string err =
      runOk("Dedup", {"-t", "8"}, {"--score_info", score, "--metrics", metrics, "--optical_dup_histogram",
                                   dir.file("o.bam")});
  // The peer's row for this input (MarkDuplicates, defaults).
  const std::string table = testutil::readFile(metrics);
  EXPECT_EQ(table.substr(table.find('\n') + 1, table.find("\n\n") - table.find('\n')),
            "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\tUNMAPPED_READS\t"
            "UNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\t"
            "ESTIMATED_LIBRARY_SIZE\n"
            "small1-lib1\t20\t22934\t0\t88\t1\t938\t225\t0.040904\t354030\n");
  EXPECT_EQ(table.rfind("#KelmaronCommandLine: " + testutil::driverExe() + " -i " + kIn + " -t 8 --algo Dedup", 0), 0u)
      << table.substr(0, 200);
  // The histogram against the formula computed apart.
  EXPECT_EQ(sh("python3 -c \"import math\nrows=open('" + metrics +
               "').read().split('BIN\\tVALUE\\n')[1].split('\\n')[:-1]\nL,P,U=354030,22934,22934-938\n"
               "bad=[r for i,r in enumerate(rows,1) if r!='%.1f\\t%f'%(i,L*(1-math.exp(-P*i/L))/U)]\n"
               "print(len(rows),len(bad))\""),
            "100 0\n");
  EXPECT_NE(err.find("optical dup clusters 217, maxdup 2, total optical dup pairs 225\n"
                     "optical duplicates histogram:\n1.000000 209\n2.000000 8\n"),
            std::string::npos)
      << err;

  // A second library for one read group: one row per library in header
  // order, and no histogram.
  const std::string two = dir.file("two.bam"), twoMetrics = dir.file("m2.txt");
  sh("samtools view -H " + kIn + " | sed '/ID:HSMALLXX.2/s/LB:small1-lib1/LB:lib two/' > " + dir.file("h.sam") +
     " && samtools reheader " + dir.file("h.sam") + " " + kIn + " > " + two + " && samtools index " + two);
  const std::string twoScore = dir.file("two.txt.gz");
  runOk("LocusCollector", {"-t", "8"}, {"--fun", "score_info", twoScore}, two);
  runOk("Dedup", {"-t", "8"}, {"--score_info", twoScore, "--metrics", twoMetrics, dir.file("o2.bam")}, two);
  const std::string t2 = testutil::readFile(twoMetrics);
  EXPECT_EQ(t2.find("#HISTOGRAM"), std::string::npos);
  EXPECT_EQ(sh("tail -n +3 " + twoMetrics + " | cut -f1"), "small1-lib1\nlib two\n");
}

TEST(Dedup, ShardedMetricsMerge) {
  TempDir dir;
  const std::string score = dir.file("score.txt.gz"), whole = dir.file("whole.txt");
  runOk("LocusCollector", {"-t", "8"}, {score});
  runOk("Dedup", {"-t", "8"}, {"--score_info", score, "--metrics", whole, dir.file("w.bam")});
  const std::vector<std::vector<std::string>> shards = {
      {"--shard", "NC_016833.1:1-100000"},
      {"--shard", "NC_016833.1:100001-215774", "--shard", "NC_016823.1"},
      {"--shard", "NC_016834.1", "--shard", "NO_COOR"}};
  std::vector<std::string> merge = {"--merge", dir.file("merged.txt")};
  for (size_t i = 0; i < shards.size(); ++i) {
    const std::string part = dir.file("p" + std::to_string(i) + ".txt");
    std::vector<std::string> driverArgs = shards[i];
    driverArgs.push_back("-t");
    driverArgs.push_back("4");
    runOk("Dedup", driverArgs, {"--score_info", score, "--metrics", part, dir.file("p" + std::to_string(i) + ".bam")});
    // Its run's shards first, its record last.
    EXPECT_EQ(sh("head -n 1 " + part).rfind("#KelmaronPartShards: NC_0", 0), 0u);
    EXPECT_EQ(sh("sed -n 3p " + part), "#LIBRARY small1-lib1\n");
    EXPECT_EQ(sh("tail -n 1 " + part).rfind("#KelmaronPartRun: job=", 0), 0u);
    merge.push_back(part);
  }
  const std::string err = runOk("Dedup", {}, merge, "");
  EXPECT_EQ(sh("tail -n +2 " + dir.file("merged.txt") + " | md5sum"), sh("tail -n +2 " + whole + " | md5sum"));
  EXPECT_NE(err.find("library small1-lib1:\nchimeric_paired 6\nduped 1877\n"), std::string::npos) << err;

  // A part is known by its record of its run's shards and job, whatever its
  // file: a copy, and the shard run again in a folder below by relative
  // paths, add the shard's counts again; so does a run of other options on
  // the same reads. A part of another input over the shard (a lane's) adds
  // its own, where the lane's job is whole; one of the same reads in
  // another file (compressed again) is no lane: its shards are the job's.
  // A part cut short, changed since its run, or a job short of a shard, is
  // refused with the run that writes it; a file that says nothing of its
  // run (emptied, a whole run's or a merge's metrics) with the shards the
  // other parts leave out.
  const std::string copy = dir.file("p0 copy.txt"), below = dir.file("below.txt");
  sh("cp " + merge[2] + " '" + copy + "' && mkdir " + dir.file("sub") + " && ln -s " + kIn + " " + dir.file("in.bam") +
     " && ln -s " + kIn + ".bai " + dir.file("in.bam.bai") + " && cd " + dir.file("sub") + " && " +
     testutil::driverExe() + " -i ../in.bam --shard NC_016833.1:1-100000 --algo Dedup --score_info ../score.txt.gz "
     "--metrics ../below.txt ../below.bam 2>/dev/null");
  const std::string options = dir.file("options.txt"), lane = dir.file("lane.txt");
  runOk("Dedup", {"--shard", "NC_016833.1:1-100000"},
        {"--score_info", score, "--optical_dup_pix_dist", "2500", "--metrics", options, dir.file("options.bam")});
  // The lane: the reads under other names, with its own scores; the copy:
  // the same reads compressed again, which are no lane.
  sh("samtools view -h " + kIn + " | awk 'BEGIN {OFS = \"\\t\"} !/^@/ {$1 = \"L\" $1} 1' | samtools view -b -o " +
     dir.file("lane.bam") + " - && samtools index " + dir.file("lane.bam") + " && samtools view -O bam,level=1 -o " +
     dir.file("copy.bam") + " " + kIn + " && samtools index " + dir.file("copy.bam"));
  const std::string laneScore = dir.file("lane.txt.gz");
  runOk("LocusCollector", {}, {"--fun", "score_info", laneScore}, dir.file("lane.bam"));
  runOk("Dedup", {"--shard", "NC_016833.1,NC_016823.1,NC_016834.1", "--shard", "NO_COOR"},
        {"--score_info", laneScore, "--metrics", lane, dir.file("lane out.bam")}, dir.file("lane.bam"));
  const std::string copied = dir.file("copied.txt");
  runOk("Dedup", {"--shard", "NC_016833.1,NC_016823.1,NC_016834.1", "--shard", "NO_COOR"},
        {"--score_info", score, "--metrics", copied, dir.file("copied.bam")}, dir.file("copy.bam"));
  const std::string once = "; give each part once";
  runOk("Dedup", {}, {"--merge", dir.file("lanes.txt"), merge[2], lane, merge[3], merge[4]}, "");
  const std::string cut = dir.file("cut.txt"), fewer = dir.file("fewer.txt"), inside = dir.file("inside.txt");
  const std::string first = dir.file("first.txt"), empty = dir.file("empty.txt");
  sh("head -n 5 " + merge[2] + " > " + cut + " && grep -v ' unpaired ' " + merge[2] + " > " + fewer +
     " && head -c -3 " + merge[2] + " > " + inside + " && head -n 1 " + merge[3] + " > " + first + " && : > " + empty);
  const std::string middle = "NC_016833.1:100001-215774,NC_016823.1";
  const std::string again = "run again the Dedup run with --shard NC_016833.1:1-100000 that wrote it";

  struct Case {
    std::vector<std::string> driverArgs, algoArgs;
    std::string input, message;
  } cases[] = {
      {{}, {"--merge", dir.file("m.txt"), merge[2]}, kIn,
       "Dedup: --merge must not have input reference or bam files\n"},
      {{}, {"--merge", dir.file("m.txt")}, "", "Dedup: no partial files for merge\n"},
      {{}, {"--merge", dir.file("m.txt"), dir.file("none.txt")}, "",
       "Dedup: cannot open file " + dir.file("none.txt") + ", No such file or directory\n"},
      // A compressed file read as text: what its first line holds depends on
      // the compressed bytes.
      {{}, {"--merge", dir.file("m.txt"), score}, "", "Error: Dedup: Invalid partial file " + score + ": its line 1 is "
                                                      "damaged ("},
      {{},
       {"--merge", dir.file("m.txt"), merge[2], options, merge[3], merge[4]},
       "",
       "Error: Dedup: Invalid partial file " + options + ": it holds the counts of NC_016833.1:1-100000 of the reads "
           "that " + merge[2] + ", given before it, holds the counts of too"},
      {{},
       {"--merge", dir.file("m.txt"), merge[2], merge[3], merge[4], copied},
       "",
       "Error: Dedup: Invalid partial file " + copied + ": it holds the counts of NC_016823.1, which " + merge[3] +
           ", given before it, holds too: a shard of its job is given twice; give each shard's part once\n"},
      {{},
       {"--merge", dir.file("m.txt"), merge[2], merge[3]},
       "",
       "Error: Dedup: No partial file holds NC_016834.1,NO_COOR of the job of " + merge[2] + ": a part of the job is "
           "missing (8953 of its 229880 bases and its unmapped reads (NO_COOR) are in no part given; 2 partial files "
           "of the job given): run the job's Dedup run with --shard NC_016834.1,NO_COOR and merge its part with "
           "these\n"},
      {{}, {"--merge", dir.file("m.txt"), cut, merge[3], merge[4]}, "",
       "Error: Dedup: Invalid partial file " + cut + ": it is cut short: its record, which ends a part, is missing "
           "after its line 5, so counts its run wrote may be missing: " + again + "\n"},
      {{}, {"--merge", dir.file("m.txt"), fewer, merge[3], merge[4]}, "",
       "Error: Dedup: Invalid partial file " + fewer + ": what it holds is not what its run wrote (the digest its "
           "record holds of the lines before it differs): it was changed since; " + again + "\n"},
      {{}, {"--merge", dir.file("m.txt"), inside, merge[3], merge[4]}, "",
       "Error: Dedup: Invalid partial file " + inside + ": it is cut short (its line 12 ends without a line feed), "
           "so counts its run wrote are missing: " + again + "\n"},
      {{}, {"--merge", dir.file("m.txt"), merge[2], first, merge[4]}, "",
       "Error: Dedup: Invalid partial file " + first + ": it is cut short: its record, which ends a part, is missing "
           "after its line 1, so counts its run wrote may be missing: run again the Dedup run with --shard "
           "NC_016833.1:100001-215774 --shard NC_016823.1 that wrote it\n"},
      {{}, {"--merge", dir.file("m.txt"), merge[2], empty, merge[4]}, "",
       "Error: Dedup: Invalid partial file " + empty + ": it is empty (0 bytes), where a part holds at least the "
           "record of its run: the parts given besides it leave out " + middle + " of the job of " + merge[2] +
           " (120927 of its 229880 bases are in no part given): run the job's Dedup run with --shard " + middle +
           " in place of " + empty + " and merge its part with these\n"},
      {{}, {"--merge", dir.file("m.txt"), merge[2], whole, merge[4]}, "",
       "Error: Dedup: Invalid partial file " + whole + ": it is a metrics table (the output of a whole run or of a "
           "merge), not the partial metrics of a sharded run: the parts given besides it leave out " + middle},
      {{}, {"--merge", dir.file("m.txt"), dir.file("merged.txt"), merge[3]}, "",
       "Error: Dedup: Invalid partial file " + dir.file("merged.txt") + ": it is a metrics table (the output of a "
           "whole run or of a merge), not the partial metrics of a sharded run: the parts given besides it leave "
           "out NC_016833.1:1-100000,NC_016834.1,NO_COOR of the job of " + merge[3]},
      // A part given twice would count its reads twice, however its path
      // is spelled.
      {{},
       {"--merge", dir.file("m.txt"), merge[2], merge[3], dir.path() + "/./p0.txt"},
       "",
       "Dedup: Invalid partial file " + dir.path() + "/./p0.txt: it is given twice: it is the file " + merge[2] +
           ", given before it; give each part once"},
      {{},
       {"--merge", dir.file("m.txt"), merge[2], copy, merge[3], merge[4]},
       "",
       "Dedup: Invalid partial file " + copy + ": it is given twice: it holds what " + merge[2] +
           ", given before it, holds (the counts of the job's run with --shard NC_016833.1:1-100000)" + once},
      {{},
       {"--merge", dir.file("m.txt"), below, merge[3], merge[4], merge[2]},
       "",
       "Dedup: Invalid partial file " + merge[2] + ": it is given twice: it holds what " + below +
           ", given before it, holds (the counts of the job's run with --shard NC_016833.1:1-100000)" + once},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testutil::CommandResult r = run("Dedup", c.driverArgs, c.algoArgs, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(sh("test -e " + dir.file("m.txt") + " || echo absent"), "absent\n");
  }
  // The way on for the emptied part works as it is printed.
  runOk("Dedup", {"--shard", middle}, {"--score_info", score, "--metrics", empty, dir.file("middle.bam")});
  runOk("Dedup", {}, {"--merge", dir.file("again.txt"), merge[2], empty, merge[4]}, "");
  EXPECT_EQ(sh("tail -n +2 " + dir.file("again.txt") + " | md5sum"), sh("tail -n +2 " + whole + " | md5sum"));
}

// The unplaced reads are part of what an input holds: S1 of the sample
// beside S2 (with NO_COOR) of a copy without 30 of its 68 unplaced reads is
// refused, naming the copy's part as another job's, and the run the
// refusal asks for first, done as printed, completes the job; S2 of the
// sample sorted again (its unplaced reads in another order) completes it
// as it is.
TEST(Dedup, TheUnplacedReadsArePartOfTheInput) {
  TempDir dir;
  const std::string score = dir.file("score.txt.gz"), whole = dir.file("whole.txt");
  runOk("LocusCollector", {"-t", "4"}, {"--fun", "score_info", score});
  runOk("Dedup", {"-t", "4"}, {"--score_info", score, "--metrics", whole, dir.file("w.bam")});
  sh("cd " + dir.path() + " && samtools view -h " + kIn + " | awk '!/^@/ && $3 == \"*\" && ++n <= 30 {next} 1' | "
     "samtools view -b -o fewer.bam - && samtools index fewer.bam && samtools sort -n " + kIn + " | samtools sort "
     "-o sorted.bam - && samtools index sorted.bam");
  const std::string rest = "NC_016823.1,NC_016834.1,NO_COOR";
  auto part = [&](const std::string& input, const std::string& shard, const std::string& name) {
    runOk("Dedup", {"-r", testutil::dataPath("ref.fa"), "-t", "4", "--shard", shard},
          {"--score_info", score, "--metrics", dir.file(name), dir.file(name + ".bam")}, input);
    return dir.file(name);
  };
  auto merged = [&](const std::string& s2) {
    runOk("Dedup", {}, {"--merge", dir.file("m.txt"), dir.file("s1.txt"), s2}, "");
    return sh("tail -n +2 " + dir.file("m.txt") + " | md5sum");
  };
  const std::string s1 = part(kIn, "NC_016833.1", "s1.txt"), fewer = part(dir.file("fewer.bam"), rest, "fewer.txt");
  const testutil::CommandResult r = run("Dedup", {}, {"--merge", dir.file("m.txt"), s1, fewer}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Dedup: No partial file holds " + rest + " of the job of " + s1 + ": a part of the "
                       "job is missing"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("run the job's Dedup run with --shard " + rest + " and merge its part with these; " + fewer +
                       " is a part of another job"),
            std::string::npos)
      << r.err;
  const std::string wholeMetrics = sh("tail -n +2 " + whole + " | md5sum");
  EXPECT_EQ(merged(part(kIn, rest, "s2.txt")), wholeMetrics);
  EXPECT_EQ(merged(part(dir.file("sorted.bam"), rest, "sorted.txt")), wholeMetrics);
}

TEST(Dedup, MateFixingRestoresCorruptedMates) {
  TempDir dir;
  const std::string bad = dir.file("bad.bam"), score = dir.file("s.txt.gz"), fixed = dir.file("fixed.bam");
  const std::string injected = sh("samtools view -h " + kIn + " | python3 " + std::string(DRIVER_SOURCE_DIR) +
                                  "/tests/algo/demo/corrupt_mates.py 50 2>&1 >" + dir.file("bad.sam") +
                                  " && samtools view -b -o " + bad + " " + dir.file("bad.sam") + " && samtools index " +
                                  bad);
  EXPECT_EQ(injected, "U 592 R 592 isize 592\n");
  runOk("LocusCollector", {"-t", "8"}, {"--fun", "fixmate", score}, bad);
  const std::string err =
      runOk("Dedup", {"-t", "8"}, {"--fun", "fixmate", "--fixisize", "--score_info", score, fixed}, bad);
  EXPECT_NE(err.find("library small1-lib1:\nR_errors 592\nU_errors 592\nisize_errors 592\n"), std::string::npos)
      << err;
  EXPECT_EQ(records(fixed), records(kIn));
  // Marking with mate fixing flags what plain marking flags on sound input.
  const std::string s2 = dir.file("s2.txt.gz"), plain = dir.file("plain.bam"), both = dir.file("both.bam");
  runOk("LocusCollector", {"-t", "8"}, {"--fun", "fixmate", s2});
  runOk("Dedup", {"-t", "8"}, {"--score_info", s2, plain});
  runOk("Dedup", {"-t", "8"}, {"--fixmate", "--score_info", s2, both});
  EXPECT_EQ(records(both), records(plain));
}

TEST(Dedup, DuplicateNameListsRoundTrip) {
  TempDir dir;
  const std::string score = dir.file("score.txt.gz"), marked = dir.file("marked.bam");
  runOk("LocusCollector", {"-t", "8"}, {score});
  runOk("Dedup", {"-t", "8"}, {"--score_info", score, marked});
  const std::string txt = dir.file("dups.txt"), db = dir.file("dups.db");
  runOk("Dedup", {"-t", "8"}, {"--score_info", score, "--output_dup_read_name", txt});
  runOk("Dedup", {"-t", "1"}, {"--score_info", score, "--output_dup_read_name", db});
  // Only names, one per duplicate pair or fragment.
  EXPECT_EQ(sh("sort -u " + txt + " | wc -l"), "939\n");
  EXPECT_EQ(sh("samtools view -f 0x400 " + marked + " | cut -f1 | sort -u | md5sum"), sh("sort -u " + txt + " | md5sum"));
  EXPECT_EQ(sh("mdb_dump -n -p " + db + " | sed -n '/^HEADER=END/,/^DATA=END/p' | grep -v '=END' | sed -n '1~2p' | "
               "sed 's/^ //' | LC_ALL=C sort | md5sum"),
            sh("LC_ALL=C sort -u " + txt + " | md5sum"));
  EXPECT_NE(sh("mdb_stat -n " + db).find("Entries: 939"), std::string::npos);

  // Marking by the lists: the same flags, but for the unmapped mate of the
  // one marked fragment, which shares its name.
  const std::string byText = dir.file("t.bam"), byDb = dir.file("d.bam"), removed = dir.file("r.bam");
  runOk("Dedup", {"-t", "8"}, {"--dup_read_name", txt, byText});
  runOk("Dedup", {"-t", "8"}, {"--dup_read_name", db, byDb});
  EXPECT_EQ(records(byDb), records(byText));
  EXPECT_EQ(sh("python3 " + kCheck + " compare " + marked + " " + byText),
            "records 45976 differ 1\ndiffer\tSIMSEQ1:17:HSMALLXX:1:2103:15974:16987\t2\tFalse\tTrue\n");
  runOk("Dedup", {}, {"--dup_read_name", txt, "--rmdup", removed});
  EXPECT_EQ(sh("samtools view -c " + removed), "44098\n");

  struct Case {
    std::vector<std::string> algoArgs;
    std::string message;
  } cases[] = {
      {{"--dup_read_name", txt, "--score_info", score, dir.file("x.bam")},
       "Dedup: --score_info and --dup_read_name are exclusive\n"},
      {{"--dup_read_name", dir.file("none.txt"), dir.file("x.bam")},
       "Dedup: Cannot open files " + dir.file("none.txt") + "\n"},
      {{"--dup_read_name", txt, "--dup_read_name", dir.file("none.db"), dir.file("x.bam")},
       "Dedup: Cannot open files " + txt + "|" + dir.file("none.db") + "\n"},
      {{"--fun", "fixmate", "--output_dup_read_name", "--score_info", score, txt}, "Dedup: --output_dup_read_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testutil::CommandResult r = run("Dedup", {}, c.algoArgs);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// A score file is judged by its lines, whatever file held the reads it was
// made from: the CRAM of the sample, a samtools copy of the BAM (one more
// @PG line) or the BAM under another header mark the BAM as its own file
// does, and its file marks them.
TEST(Dedup, AScoreFileServesEveryFileOfTheSameReads) {
  TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa"), cram = testutil::dataPath("sample.cram");
  const std::string score = dir.file("score.txt.gz"), expected = dir.file("expected.bam");
  runOk("LocusCollector", {}, {score});
  runOk("Dedup", {}, {"--score_info", score, expected});
  const std::string copy = dir.file("copy.bam"), other = dir.file("other.bam");
  sh("samtools view -b -o " + copy + " " + kIn + " && samtools index " + copy);
  sh("samtools view -H " + kIn + " | sed 's/SM:small1/SM:other/' > " + dir.file("h.sam") + " && samtools reheader " +
     dir.file("h.sam") + " " + kIn + " > " + other + " && samtools index " + other);
  struct Case {
    const char* what;
    std::string scored, marked;
  } cases[] = {
      {"scored from the CRAM", cram, kIn},
      {"a samtools copy marked", kIn, copy},
      {"scored from the copy", copy, kIn},
      {"another header marked", kIn, other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string s = dir.file("s.txt.gz"), out = dir.file("out.bam");
    runOk("LocusCollector", {"-r", ref}, {s}, c.scored);
    runOk("Dedup", {"-r", ref}, {"--score_info", s, out}, c.marked);
    EXPECT_EQ(records(out), records(expected));
  }
}

// A score-info file that lacks a line a pair's decision needs (dropped, or
// under another read's name), gives a read other values, holds a line whose
// INFO does not parse (five fields, none, a 30-digit number, a 2 MB name)
// or holds its lines out of order is refused with status 1 naming the file,
// the read or the line and the LocusCollector run that makes it again,
// which mends it as printed. The lines are those of one far pair of the
// sample: each end's at the other end's start (60176 and 72676), where a
// pair of one start shares the end's 5' end.
TEST(Dedup, ADamagedScoreFileIsRefusedWithTheRunThatMendsIt) {
  TempDir dir;
  const std::string score = dir.file("score.txt.gz"), good = dir.file("good.bam"), out = dir.file("out.bam");
  const std::string bad = dir.file("bad.txt.gz");
  runOk("LocusCollector", {}, {"--fun", "score_info", score});
  runOk("Dedup", {}, {"--score_info", score, good});
  const std::string read = "SIMSEQ1:17:HSMALLXX:1:2114:4408:29909";
  const std::string atMate = "(second of its pair, at NC_016833.1:60176, its mate at NC_016833.1:72676)";
  const std::string file = "score info file " + bad + " ";
  const std::string line = "/^NC_016833.1\t72676\t.*;" + read + "$/";
  const std::string unparsed = "score info fie is in incorrect format or corrupted: " + file +
                               "has a line at NC_016833.1:72676 whose INFO ";
  const std::string six = ", where a score line's has six (5' end;end;score;flag word;ordinal;read name). The file "
                          "is damaged, or was not written by LocusCollector";
  struct Case {
    const char* what;
    std::string filter;  // applied to the file's text
    std::string message;  // after "Error: Dedup: "
  } cases[] = {
      {"its line dropped", "sed '" + line + "d'", file + "lacks the line of read " + read + " " + atMate},
      {"its mate's line dropped", "sed '/^NC_016833.1\t60176\t.*;" + read + "$/d'",
       file + "lacks the line of read " + read + " (first of its pair, at NC_016833.1:72676, its mate at NC_016833.1:60176)"},
      {"another name in its line", "sed '/^NC_016833.1\t72676\t/s/;" + read + "$/;" + read + "0/'",
       file + "lacks the line of read " + read + " " + atMate},
      {"another score in its line", "sed '" + line + "s/;5652;/;5700;/'",
       file + "gives read " + read + " " + atMate + " the 5' end, end and score 60324;60325;5700, but the read has "
       "60324;60325;5652"},
      {"five fields in its INFO", "sed '" + line + "s/;" + read + "$//'",
       unparsed + "(60324;60325;5652;524433;321) has 5 fields" + six},
      {"an empty INFO", "sed '" + line + "s/\t[^\t]*$/\t/'", unparsed + "is empty" + six},
      {"a 30-digit number", "sed '" + line + "s/\\t60324;/\\t123456789012345678901234567890;/'",
       unparsed + "(" + std::string("123456789012345678901234567890;60325;5652;524433;321;" + read).substr(0, 80) +
           "..., 90 bytes) has a number of 30 digits for its 5' end, past the 32 bits a score line's numbers hold"},
      // A line more beside the pair's: the name of no read (which the
      // pair's ends pass over), but more than the window's load takes.
      {"a 2 MB name",
       "perl -pe '$_ .= \"NC_016833.1\\t72676\\t*\\t*\\t*\\t*\\t*\\t1;2;3;65;4;\" . \"A\" x 2000000 . \"\\n\" if " +
           line + "'",
       unparsed + "(1;2;3;65;4;" + std::string(69, 'A') + "..., 2000011 bytes) has a read name of 2000000 bytes, "
       "past the 1048575 a score line's name may hold (a read's holds at most 254)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sh("bgzip -dc " + score + " | " + c.filter + " | bgzip > " + bad + " && tabix -f -p vcf " + bad);
    ASSERT_NE(records(score), sh("bgzip -dc " + bad + " | md5sum"));
    testutil::writeFile(out, "an earlier output\n");
    EXPECT_EQ(refusedThenMended(bad, "Error: Dedup: " + c.message, out), records(good));
  }

  // Lines out of order (a position lowered in place, so that the index
  // still fits): the peers' sort tools take no score file, so the fix is
  // the run that writes it again.
  const std::string plain = dir.file("plain.txt");
  runOk("LocusCollector", {}, {plain});
  sh("sed -i '0,/^NC_016833.1\t60176\t/s//NC_016833.1\t50176\t/' " + plain);
  EXPECT_EQ(refusedThenMended(plain,
                              "Error: Unsorted vcf file " + plain +
                                  " at NC_016833.1:50176: the record before it in the file is at NC_016833.1:",
                              out),
            records(good));

  // The lines of the last contig added after the file was indexed, in
  // blocks of their own: the index does not fit the file, whose maker
  // writes both again.
  const std::string grown = dir.file("grown.txt.gz");
  sh("bgzip -dc " + score + " | awk -F '\\t' '$1 != \"NC_016834.1\"' | bgzip > " + grown + " && tabix -p vcf " +
     grown + " && bgzip -dc " + score + " | awk -F '\\t' '$1 == \"NC_016834.1\"' | bgzip >> " + grown);
  EXPECT_EQ(refusedThenMended(grown,
                              "Error: Corrupted index for " + grown + ": the file holds records past the last one it "
                              "names, such as the record at NC_016834.1:",
                              out),
            records(good));
}

// A score file without its index (the .tbi of a BGZF one, the .idx of a
// plain one) is refused with status 1, naming the file, the index it lacks
// and the commands that index it (tabix reads a score file as a VCF), which,
// run as printed from another folder (left as it was: a plain file is
// compressed beside itself), give a file Dedup takes.
TEST(Dedup, AScoreFileWithoutItsIndexIsRefusedWithTheCommandsThatIndexIt) {
  TempDir dir, work;
  const std::string good = dir.file("good.bam"), out = dir.file("out.bam");
  struct Case {
    std::string file;   // made by LocusCollector, then its index removed
    std::string index;  // the index it lacks
    std::string fix;    // the commands printed
    std::string given;  // the file to give then
  } cases[] = {
      {dir.file("s.txt.gz"), dir.file("s.txt.gz.tbi"), "index it with tabix -p vcf " + dir.file("s.txt.gz"),
       dir.file("s.txt.gz")},
      {dir.file("s.txt"), dir.file("s.txt.idx"),
       "compress and index it with bgzip -c " + dir.file("s.txt") + " > " + dir.file("s.txt.vcf.gz") +
           " && tabix -f -p vcf " + dir.file("s.txt.vcf.gz") + ", then give " + dir.file("s.txt.vcf.gz") +
           " in its place",
       dir.file("s.txt.vcf.gz")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    runOk("LocusCollector", {}, {"--fun", "score_info", c.file});
    if (&c == cases) runOk("Dedup", {}, {"--score_info", c.file, good});
    sh("rm " + c.index);
    const std::string before = testutil::folderListing(dir.path());
    testutil::CommandResult r = run("Dedup", {}, {"--score_info", c.file, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nError: Failed to load index for " + c.file + ": it has no index " + c.index + ": " +
                         c.fix + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testutil::folderListing(dir.path()), before);
    const std::string printed = testutil::between(r.err, "index it with ", c.given == c.file ? "\n" : ", then give");
    sh("cd " + work.path() + " && " + printed);
    EXPECT_EQ(testutil::folderListing(work.path()), "");
    runOk("Dedup", {}, {"--score_info", c.given, out});
    EXPECT_EQ(records(out), records(good));
  }
}

// A score file short of lines the reads would have written (made from one
// lane of the reads, from another sample's, with its header only, or with
// both lines of a far pair lost) judges far pairs without mate information
// where the whole file judges them from their lines, and a pair whose two
// ends one window holds was judged from its reads there: its ends parted.
// It is refused, naming the file, a read whose line it lacks and the
// LocusCollector run that makes it again; that run mends it. (The far pair
// 2:2121:28269:51749 has ends at 170348 and 171099, each beside a read of
// the same start and site.)
TEST(Dedup, AScoreFileShortOfLinesIsRefusedWithTheRunThatMendsIt) {
  TempDir dir;
  const std::string score = dir.file("score.txt.gz"), good = dir.file("good.bam"), out = dir.file("out.bam");
  runOk("LocusCollector", {}, {score});
  runOk("Dedup", {}, {"--score_info", score, good});
  const std::string lane = dir.file("lane1.bam"), other = dir.file("other.bam");
  sh("samtools view -b -r HSMALLXX.1 -o " + lane + " " + kIn + " && samtools index " + lane);
  sh("samtools view -h " + kIn + " | sed 's/^SIMSEQ1:17:HSMALLXX:/SIMSEQ1:17:HOTHERXX:/' | samtools view -b -o " +
     other + " - && samtools index " + other);
  struct Case {
    const char* what;
    std::string scored;  // LocusCollector's input; empty: the lines of score, filtered
    std::string grep;    // the filter
  } cases[] = {
      {"one lane of the reads", lane, ""},
      {"another sample's reads", other, ""},
      {"the header only", "", "^#"},
      {"both lines of a far pair lost", "", "-v 2:2121:28269:51749"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bad = dir.file("bad.txt.gz");
    if (c.scored.empty())
      sh("bgzip -dc " + score + " | grep " + c.grep + " | bgzip > " + bad + " && tabix -f -p vcf " + bad);
    else
      runOk("LocusCollector", {}, {bad}, c.scored);
    testutil::writeFile(out, "an earlier output\n");
    const std::string lacks = "Error: Dedup: score info file " + bad + " lacks the line of read SIMSEQ1:17:";
    EXPECT_EQ(refusedThenMended(bad, lacks, out), records(good));
  }
}

// The lines left to the end of the run wait in the run's temporary folder
// past a bound (here every engine's lines, as a genome of far pairs would
// have them): the marks and the refusal of a file short of lines are those
// of a run that holds them in memory, and nothing is left in the folder.
TEST(Dedup, LinesLeftToTheEndOfTheRunMayWaitInItsTemporaryFolder) {
  TempDir dir;
  const std::string score = dir.file("score.txt.gz"), good = dir.file("good.bam"), out = dir.file("out.bam");
  const std::string bad = dir.file("bad.txt.gz"), tmp = dir.file("tmp");
  runOk("LocusCollector", {}, {score});
  runOk("Dedup", {"-t", "4"}, {"--score_info", score, good});
  sh("bgzip -dc " + score + " | grep -v 2:2121:28269:51749 | bgzip > " + bad + " && tabix -p vcf " + bad);
  const testutil::CommandResult inMemory = run("Dedup", {"-t", "4"}, {"--score_info", bad, out});
  ASSERT_EQ(inMemory.status, 1);
  sh("mkdir " + tmp);
  const std::string driver = "DRIVER_DEDUP_CHECK_MEMORY=0 " + testutil::driverExe() + " -t 4 --temp_dir " + tmp +
                             " -i " + kIn + " --algo Dedup --score_info ";
  sh(driver + score + " " + out + " 2>/dev/null");
  EXPECT_EQ(records(out), records(good));
  const testutil::CommandResult refused = testutil::runShell(driver + bad + " " + out);
  EXPECT_EQ(refused.status, 1);
  const std::string message = inMemory.err.substr(inMemory.err.find("Error: "));
  EXPECT_NE(refused.err.find(message), std::string::npos) << refused.err;
  EXPECT_EQ(sh("ls -A " + tmp), "");
}

// Score files of far pairs with mates on other contigs, and of a far read
// whose site only a supplementary read shares (the writer keeps its line),
// serve every run of the same reads, and a file that lost that read's line
// is refused and mended. x and y are one pair's copies between c1 and c2; w
// has ends on c1, its first beside the supplementary read s.
TEST(Dedup, ScoreFilesOfMatesOnOtherContigsAndSupplementaryReadsServe) {
  TempDir dir;
  const std::string seq(50, 'A'), hi(50, 'I'), lo(50, '5');
  auto line = [&](const std::string& name, int flag, const std::string& contig, int pos, const std::string& mate,
                  int matePos, const std::string& qual) {
    return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + "\t60\t50M\t" + mate +
           "\t" + std::to_string(matePos) + "\t0\t" + seq + "\t" + qual + "\tRG:Z:g\n";
  };
  const std::string bam = indexedBam(dir, 20000,
                                     line("x", 97, "c1", 1001, "c2", 5001, hi) + line("y", 97, "c1", 1001, "c2", 5001, lo) +
                                         line("w", 97, "c1", 3001, "=", 8001, hi) +
                                         line("s", 2145, "c1", 3001, "=", 8001, hi) +
                                         line("w", 145, "c1", 8001, "=", 3001, hi) +
                                         line("x", 145, "c2", 5001, "c1", 1001, hi) +
                                         line("y", 145, "c2", 5001, "c1", 1001, lo),
                                     20000);
  const std::string score = dir.file("score.txt.gz");
  runOk("LocusCollector", {}, {score}, bam);
  EXPECT_EQ(sh("bgzip -dc " + score + " | grep -v '^#' | cut -f 1,2,8 | sed 's/;.*;/ /'"),
            "c1\t1001\t5049 y\nc1\t1001\t5049 x\nc1\t8001\t3000 w\nc2\t5001\t1000 y\nc2\t5001\t1000 x\n");
  std::string expected;
  for (const std::vector<std::string>& driverArgs :
       std::vector<std::vector<std::string>>{{"-t", "1"}, {"-t", "4", "--traverse_param", "1000/100"}}) {
    SCOPED_TRACE(driverArgs.back());
    const std::string out = dir.file("out.bam");
    runOk("Dedup", driverArgs, {"--score_info", score, out}, bam);
    EXPECT_EQ(sh("samtools view -f 1024 " + out + " | cut -f 1-4"), "y\t1121\tc1\t1001\ny\t1169\tc2\t5001\n");
    if (expected.empty()) expected = records(out);
    EXPECT_EQ(records(out), expected);
  }
  const std::string bad = dir.file("bad.txt.gz"), out = dir.file("out.bam");
  sh("bgzip -dc " + score + " | grep -v '^c1.8001.*;w$' | bgzip > " + bad + " && tabix -p vcf " + bad);
  EXPECT_EQ(refusedThenMended(bad,
                              "Error: Dedup: score info file " + bad +
                                  " lacks the line of read w (first of its pair, at c1:3001, its mate at c1:8001)",
                              out, {}, bam),
            expected);
}

// A score file made without the qualities the Dedup run gives the reads
// (-q, or the same table as a read filter) gives reads other scores: it is
// refused with the LocusCollector run that reads them as Dedup does, -q
// included, and that run mends it. (Taking the file's scores instead would
// weigh a far pair whose two ends one window holds by other qualities than
// at its far end, where the file speaks: the ends would part.)
TEST(Dedup, AScoreFileOfOtherQualitiesIsRefusedWithTheRunThatMendsIt) {
  TempDir dir;
  const std::string table = dir.file("recal.table");
  runOk("QualCal", {"-r", testutil::dataPath("ref.fa")}, {"-k", testutil::dataPath("truth.vcf.gz"), table});
  const std::vector<std::vector<std::string>> runs = {{"-q", table},
                                                      {"--read_filter", "QualCalFilter,table=" + table}};
  for (const std::vector<std::string>& quals : runs) {
    SCOPED_TRACE(quals[0]);
    const std::string score = dir.file("score.txt.gz"), out = dir.file("out.bam");
    runOk("LocusCollector", {}, {score});
    refusedThenMended(score, "Error: Dedup: score info file " + score + " gives read ", out, quals);
    EXPECT_EQ(sh("python3 " + kCheck + " pairs " + out),
              "pairs 22988 split 1\nsplit\tSIMSEQ1:17:HSMALLXX:1:2103:15974:16987\n");
  }
}

// Duplicate flags of an earlier run (here on every third record, unmapped
// ones too: whole duplicate sets, one end of a pair) give way to the run's
// own judgement: the records are those of the unmarked input, with rmdup
// and by name lists too. Mate fixing alone judges nothing and keeps them.
TEST(Dedup, MarksOfAnEarlierRunGiveWayToTheRunsOwn) {
  TempDir dir;
  const std::string marked = dir.file("marked.bam");
  sh("samtools view -h " + kIn + " | awk 'BEGIN{OFS=\"\\t\"} /^@/{print;next} {if (NR%3==0) $2=or($2,1024); print}' | "
     "samtools view -b -o " + marked + " - && samtools index " + marked);
  ASSERT_EQ(sh("samtools view -c -f 1024 -f 4 " + marked), "29\n");
  const std::string clean = dir.file("clean.txt.gz"), stale = dir.file("stale.txt.gz"), names = dir.file("n.txt");
  runOk("LocusCollector", {}, {clean});
  runOk("LocusCollector", {}, {stale}, marked);
  runOk("Dedup", {}, {"--score_info", clean, "--output_dup_read_name", names});
  struct Case {
    const char* what;
    std::vector<std::string> cleanArgs, markedArgs;
    bool keeps;  // the marked input's flags stay
  } cases[] = {
      {"marking", {"--score_info", clean}, {"--score_info", stale}, false},
      {"rmdup", {"--score_info", clean, "--rmdup"}, {"--score_info", stale, "--rmdup"}, false},
      {"marking by names", {"--dup_read_name", names}, {"--dup_read_name", names}, false},
      {"mate fixing", {"--fun", "fixmate", "--score_info", clean}, {"--fun", "fixmate", "--score_info", stale}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> cleanArgs = c.cleanArgs, markedArgs = c.markedArgs;
    const std::string a = dir.file("a.bam"), b = dir.file("b.bam");
    cleanArgs.push_back(a);
    markedArgs.push_back(b);
    runOk("Dedup", {"-t", "4"}, cleanArgs);
    runOk("Dedup", {"-t", "4"}, markedArgs, marked);
    EXPECT_EQ(records(b), c.keeps ? records(marked) : records(a));
  }
}

TEST(Dedup, OptionErrorsAndUsage) {
  TempDir dir;
  const std::string score = dir.file("score.txt.gz"), out = dir.file("x.bam");
  runOk("LocusCollector", {"--shard", "NC_016823.1"}, {score});
  struct Case {
    std::vector<std::string> driverArgs, algoArgs;
    std::string message;
  } cases[] = {
      {{}, {"--fun", "fix", out}, "Dedup: unknown function fix\n"},
      {{}, {"--score_info", score}, "Dedup: missing output file\n"},
      {{}, {"--score_info", score, out, out}, "Dedup: extra argument after output\n"},
      {{}, {out}, "Dedup: missing score_info file\n"},
      {{}, {"--score_info", score, "--pair_start_dist_thr", "abc", out},
       "Error: Dedup: Invalid pair_start_dist_thr value abc\n"},
      {{}, {"--score_info", score, "--bogus", out}, "Dedup: unknown option or missing value: --bogus\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testutil::CommandResult r = run("Dedup", c.driverArgs, c.algoArgs);
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.err.size(), c.message.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message) << r.err;
  }
  testutil::CommandResult r = run("Dedup", {"-r", testutil::dataPath("ref.fa")}, {"--score_info", score, out}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Dedup: Missing bam input"), std::string::npos) << r.err;

  r = testutil::run({testutil::driverExe(), "--help", "algo", "Dedup"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Usage for Dedup:\n  driver -i input.bam [driver_options] \\\n"
            "         --algo Dedup --score_info score.txt[.gz] [algo_options] output.bam\n\n"
            "Options for Dedup:\n"
            "      --bam_compression BAM compression: 0-9, 0-faster, 9-better (default: 6)\n"
            "      --cram_write_options\n                        CRAM output options\n"
            "      --metrics         Output dedup metrics file\n"
            "      --optical_dup_pix_dist\n                        Optical duplicate distance (default: 100)\n"
            "      --rmdup           Remove duplicates\n"
            "      --score_info      Input score info file, output from algo LocusCollector\n"
            "      --output_dup_read_name\n                        Output duplicated read name in output\n"
            "      --dup_read_name   Input file for duplicated read name\n");
}

}  // namespace
