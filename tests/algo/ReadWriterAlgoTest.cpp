// End-to-end runs of "ReadWriter": the driver copies data/sample.bam into a
// new BAM with its own index; samtools checks both.

#include "algo/ReadWriterAlgo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/ErrorFormat.h"
#include "readdata/cram/SamCompare.h"
#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

std::string sh(const std::string& cmd) {
  testutil::CommandResult r = testutil::runShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

testutil::CommandResult runDriver(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs) {
  std::vector<std::string> argv = {testutil::driverExe(), "-r", testutil::dataPath("ref.fa")};
  argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
  argv.push_back("--algo");
  argv.push_back("ReadWriter");
  argv.insert(argv.end(), algoArgs.begin(), algoArgs.end());
  return testutil::run(argv);
}

const std::string kIn = testutil::dataPath("sample.bam");

// One run per list of --shard options over input, on three threads, each
// into dir/partN.ext: the parts' paths, each after a blank.
std::string shardParts(const TempDir& dir, const std::string& input,
                       const std::vector<std::vector<std::string>>& shards, const std::string& ext) {
  std::string parts;
  for (size_t i = 0; i < shards.size(); ++i) {
    std::vector<std::string> args = {"-t", "3", "-i", input};
    args.insert(args.end(), shards[i].begin(), shards[i].end());
    const std::string part = dir.file("part" + std::to_string(i) + ext);
    testutil::CommandResult r = runDriver(args, {part});
    EXPECT_EQ(r.status, 0) << r.err;
    parts += " " + part;
  }
  return parts;
}

TEST(ReadWriterAlgo, CopiesInputWithHeaderAndIndex) {
  TempDir dir;
  const std::string out = dir.file("out.bam"), one = dir.file("one.bam");
  testutil::CommandResult r = runDriver({"-t", "8", "-i", kIn}, {out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("output file size: "), std::string::npos);
  sh("samtools quickcheck " + out);
  EXPECT_EQ(sh("samtools view " + out + " | md5sum"), sh("samtools view " + kIn + " | md5sum"));
  const std::string header = sh("samtools view -H " + out);
  EXPECT_EQ(header.rfind("@HD\tVN:1.5\tSO:coordinate\n", 0), 0u) << header;
  EXPECT_NE(header.find("@RG\tID:HSMALLXX.1\tSM:small1"), std::string::npos);
  EXPECT_NE(header.find("\tPN:kelmaron-ReadWriter\tPP:bwa\t"), std::string::npos) << header;

  // Our index against one samtools builds for a copy.
  const std::string copy = dir.file("copy.bam");
  sh("cp " + out + " " + copy + " && samtools index " + copy);
  EXPECT_EQ(sh("samtools idxstats " + out), sh("samtools idxstats " + copy));
  std::mt19937 rng(11);
  const char* contigs[] = {"NC_016833.1", "NC_016823.1", "NC_016834.1"};
  const uint32_t lengths[] = {215774, 5153, 8953};
  std::string regions;
  for (int i = 0; i < 200; ++i) {
    int t = static_cast<int>(rng() % 3);
    uint32_t a = rng() % lengths[t], b = a + rng() % 3000;
    regions += std::string(" ") + contigs[t] + ":" + std::to_string(a + 1) + "-" + std::to_string(b + 1);
  }
  EXPECT_EQ(sh("samtools view " + out + regions + " | md5sum"), sh("samtools view " + copy + regions + " | md5sum"));

  // One thread gives the same bytes (the command lines differ in -t only).
  r = runDriver({"-t", "1", "-i", kIn}, {one});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("bgzip -dc " + out + " | LC_ALL=C sed 's/ -t [18] / -t N /; s/one[.]bam/out.bam/' | md5sum"),
            sh("bgzip -dc " + one + " | LC_ALL=C sed 's/ -t [18] / -t N /; s/one[.]bam/out.bam/' | md5sum"));

  // Fed back, the new own lines follow the earlier ones.
  const std::string again = dir.file("again.bam");
  r = runDriver({"-i", out}, {again});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(sh("samtools view -H " + again).find("@PG\tID:kelmaron-ReadWriter_2\t"), std::string::npos);
  EXPECT_NE(sh("samtools view -H " + again).find("\tPP:kelmaron-ReadWriter\t"), std::string::npos);
}

TEST(ReadWriterAlgo, IntervalsShardsAndFilters) {
  TempDir dir;
  const std::string regions = "NC_016833.1:1000-50000 NC_016834.1:100-2000";
  const std::string iv = dir.file("iv.bam");
  testutil::CommandResult r =
      runDriver({"-t", "4", "-i", kIn, "--interval", "NC_016833.1:1000-50000,NC_016834.1:100-2000"}, {iv});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("samtools view " + iv + " | md5sum"), sh("samtools view -M " + kIn + " " + regions + " | md5sum"));

  // Three partial runs together give the whole file.
  const std::vector<std::vector<std::string>> shards = {
      {"--shard", "NC_016833.1:1-100000"},
      {"--shard", "NC_016833.1:100001-215774", "--shard", "NC_016823.1", "--shard", "NC_016834.1"},
      {"--shard", "NO_COOR"}};
  std::string parts;
  for (size_t i = 0; i < shards.size(); ++i) {
    std::vector<std::string> args = {"-t", "3", "-i", kIn};
    args.insert(args.end(), shards[i].begin(), shards[i].end());
    const std::string part = dir.file("part" + std::to_string(i) + ".bam");
    r = runDriver(args, {part});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string header = sh("samtools view -H " + part);
    EXPECT_NE(header.find("--algo ReadWriter KELMARON_SHARDED_BAM_OUTPUT\t"), std::string::npos) << header;
    EXPECT_EQ(header.find("--shard"), std::string::npos);
    parts += " " + part;
  }
  EXPECT_EQ(sh("for f in" + parts + "; do samtools view $f; done | md5sum"), sh("samtools view " + kIn + " | md5sum"));

  struct Case {
    std::vector<std::string> driverArgs, algoArgs;
    std::string samtoolsCount;
  } cases[] = {
      {{"--read_filter", "MapQualFilter,min_map_qual=30"}, {}, "-q 30"},
      {{}, {"--read_flag_mask", "drop=REVERSE"}, "-F 0x10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samtoolsCount);
    std::vector<std::string> args = {"-i", kIn};
    args.insert(args.end(), c.driverArgs.begin(), c.driverArgs.end());
    std::vector<std::string> algo = c.algoArgs;
    const std::string out = dir.file("f.bam");
    algo.push_back(out);
    r = runDriver(args, algo);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("samtools view -c " + out), sh("samtools view -c " + c.samtoolsCount + " " + kIn));
  }
  const std::string rg = dir.file("rg.bam");
  r = runDriver({"--replace_rg", "HSMALLXX.1=ID:NEWRG\tSM:other", "-i", kIn}, {rg});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(sh("samtools view -H " + rg).find("@RG\tID:NEWRG\tSM:other"), std::string::npos);
  EXPECT_EQ(sh("samtools view -c -r NEWRG " + rg), sh("samtools view -c -r HSMALLXX.1 " + kIn));
}

// Reads that start past their contig's end (samtools keeps them) are
// written once, after the contig's other reads, whatever the threads, steps
// and shards; a run over intervals leaves them out, as samtools' regions
// do. An algorithm of the run that does not take them is named in a
// warning, and the other's output is whole.
TEST(ReadWriterAlgo, ReadsPastTheirContigsEndAreKept) {
  TempDir dir;
  const std::string in = testutil::sampleWithReadsPastContigEnd(dir, "past.bam");
  const std::string expected = sh("samtools view " + in + " | md5sum");
  const std::string out = dir.file("out.bam");
  const std::vector<std::vector<std::string>> runs = {
      {"-t", "1"}, {"-t", "8"}, {"-t", "3", "--traverse_param", "1000/100"}, {"-t", "4", "--traverse_param", "2000/300"}};
  for (const std::vector<std::string>& run : runs) {
    SCOPED_TRACE(run.size() > 2 ? run[3] : run[1]);
    std::vector<std::string> args = {"-i", in};
    args.insert(args.end(), run.begin(), run.end());
    testutil::CommandResult r = runDriver(args, {out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("samtools view " + out + " | md5sum"), expected);
    EXPECT_EQ(r.err.find("past the end"), std::string::npos) << r.err;
  }
  EXPECT_EQ(sh("samtools view " + out + " NC_016823.1 | tail -2 | cut -f 4"), "5206\n105207\n");

  // The shard that ends the contig holds them.
  const std::vector<std::vector<std::string>> shards = {
      {"--shard", "NC_016833.1"},
      {"--shard", "NC_016823.1:1-5000"},
      {"--shard", "NC_016823.1:5001-5153", "--shard", "NC_016834.1", "--shard", "NO_COOR"}};
  const std::string parts = shardParts(dir, in, shards, ".bam");
  EXPECT_EQ(sh("for f in" + parts + "; do samtools view $f; done | md5sum"), expected);

  const std::string iv = dir.file("iv.bam");
  testutil::CommandResult r = runDriver({"-i", in, "--interval", "NC_016823.1:5000-5153"}, {iv});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("samtools view " + iv + " | md5sum"), sh("samtools view " + in + " NC_016823.1:5000-5153 | md5sum"));

  // As CRAM, both ways: samtools' CRAM of them read by us, ours by samtools
  // (a slice's span ends at the contig's end; its records go on past it).
  const std::string ref = testutil::dataPath("ref.fa");
  const std::string columns = sh("samtools view " + in + " | cut -f 1-11 | md5sum");
  const std::string theirs = dir.file("theirs.cram"), ours = dir.file("ours.cram");
  sh("samtools view -C -T " + ref + " -o " + theirs + " " + in + " && samtools index " + theirs);
  r = runDriver({"-t", "3", "-i", theirs}, {out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("samtools view " + out + " | cut -f 1-11 | md5sum"), columns);
  r = runDriver({"-t", "3", "-i", in}, {ours});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("samtools view -T " + ref + " " + ours + " | cut -f 1-11 | md5sum"), columns);

  r = testutil::run({testutil::driverExe(), "-t", "3", "-r", ref, "-i", in, "--algo", "MeanQualityByCycle",
                     dir.file("mq.txt"), "--algo", "ReadWriter", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: 2 reads start past the end of contig NC_016823.1 (5153 bases), the first "
                       "SIMSEQ1:17:HSMALLXX:2:2106:4194:63342 at NC_016823.1:5206; MeanQualityByCycle leaves them "
                       "out\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(sh("samtools view " + out + " | md5sum"), expected);
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// CRAM output: samtools reads back the input's records (MD/NM as calmd
// makes them), the .crai equals the one samtools makes, one thread and
// eight give the same bytes.
TEST(ReadWriterAlgo, WritesCram) {
  TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa");
  sh("mkdir " + dir.file("a") + " " + dir.file("b"));
  const std::string out = dir.file("a/out.cram"), one = dir.file("b/out.cram");
  testutil::CommandResult r = runDriver({"-t", "8", "-i", kIn}, {out});
  ASSERT_EQ(r.status, 0) << r.err;
  sh("samtools quickcheck " + out);
  const std::string expect = sh("samtools calmd " + kIn + " " + ref + " 2>/dev/null | samtools view -");
  EXPECT_EQ(samcompare::compareSam(expect, sh("samtools view -T " + ref + " " + out)), "");
  const std::string header = sh("samtools view -H " + out);
  EXPECT_NE(header.find("\tPN:kelmaron-ReadWriter\t"), std::string::npos) << header;
  EXPECT_EQ(sh("samtools view -H " + out + " | grep '^@SQ' | grep -vc M5: || true"), "0\n");
  EXPECT_EQ(sh("head -c 6 " + out + " | od -An -tu1"), sh("printf 'CRAM\\002\\001' | od -An -tu1"));

  const std::string copy = dir.file("copy.cram");
  sh("cp " + out + " " + copy + " && samtools index " + copy);
  EXPECT_EQ(sh("zcat " + out + ".crai"), sh("zcat " + copy + ".crai"));
  // With the index bytes equal, a few region queries show that samtools
  // takes ours (each query decodes whole containers, so many cost seconds).
  std::mt19937 rng(5);
  const char* contigs[] = {"NC_016833.1", "NC_016823.1", "NC_016834.1"};
  const uint32_t lengths[] = {215774, 5153, 8953};
  std::string regions;
  for (int i = 0; i < 20; ++i) {
    int t = static_cast<int>(rng() % 3);
    uint32_t a = rng() % lengths[t], b = a + rng() % 3000;
    regions += " " + std::string(contigs[t]) + ":" + std::to_string(a + 1) + "-" + std::to_string(b + 1);
  }
  EXPECT_EQ(sh("samtools view -T " + ref + " " + out + regions + " | md5sum"),
            sh("samtools view -T " + ref + " " + copy + regions + " | md5sum"));
  EXPECT_NE(sh("ls " + out + ".bai"), "");

  // One thread: the same bytes but for "-t 1" and the directory name in
  // the header's command lines.
  r = runDriver({"-t", "1", "-i", kIn}, {one});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string x = fileBytes(out), y = fileBytes(one);
  ASSERT_EQ(x.size(), y.size());
  size_t differ = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (x[i] != y[i]) {
      ++differ;
      EXPECT_LT(i, 12000u);  // inside the header container
    }
  EXPECT_LE(differ, 4u);
  // No shard file is left behind.
  EXPECT_EQ(sh("find " + dir.file("a") + " " + dir.file("b") + " -type f | wc -l"), "6\n");
}

TEST(ReadWriterAlgo, CramOptionsShardsAndIndexes) {
  TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa");
  const std::string expect = sh("samtools calmd " + kIn + " " + ref + " 2>/dev/null | samtools view -");
  struct Case {
    std::vector<std::string> driverArgs, algoArgs;
  } cases[] = {
      {{"-i", kIn}, {"--cram_write_options", "version=3.0,compressor=rans"}},
      {{"-i", kIn}, {"--cram_write_options", "bases_per_container=100000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algoArgs.empty() ? c.driverArgs[1] : c.algoArgs[1]);
    const std::string out = dir.file("o.cram");
    std::vector<std::string> args = {"-t", "4"};
    args.insert(args.end(), c.driverArgs.begin(), c.driverArgs.end());
    std::vector<std::string> algo = c.algoArgs;
    algo.push_back(out);
    testutil::CommandResult r = runDriver(args, algo);
    ASSERT_EQ(r.status, 0) << r.err;
    sh("samtools quickcheck " + out);
    EXPECT_EQ(sh("samtools view -c -T " + ref + " " + out), "45976\n");
    auto d = testutil::run({DRIVER_CRAMTOOL_EXE, "dump", out});
    EXPECT_EQ(d.status, 0) << d.err;
  }
  // Small containers: many of them, record counters without gaps.
  const std::string dump = sh(std::string(DRIVER_CRAMTOOL_EXE) + " dump " + dir.file("o.cram"));
  EXPECT_GT(std::count(dump.begin(), dump.end(), '\n'), 300);
  // Record counters run on without gaps.
  std::istringstream lines(dump);
  std::string line;
  long long counted = 0;
  while (std::getline(lines, line)) {
    long long records = 0, counter = 0;
    if (line.rfind("container", 0) != 0) continue;
    ASSERT_EQ(sscanf(line.c_str() + line.find(" records "), " records %lld counter %lld", &records, &counter), 2);
    if (records == 0) continue;
    EXPECT_EQ(counter, counted) << line;
    counted += records;
  }
  EXPECT_EQ(counted, 45976);

  // Partial runs together give the whole file's records.
  const std::vector<std::vector<std::string>> shards = {
      {"--shard", "NC_016833.1:1-100000"},
      {"--shard", "NC_016833.1:100001-215774", "--shard", "NC_016823.1", "--shard", "NC_016834.1"},
      {"--shard", "NO_COOR"}};
  const std::string parts = shardParts(dir, kIn, shards, ".cram");
  EXPECT_EQ(samcompare::compareSam(expect, sh("for f in" + parts + "; do samtools view -T " + ref + " $f; done")), "");

  // One index file when asked for one; none for other suffixes.
  for (const char* suffix : {".crai", ".bai"}) {
    const std::string out = dir.file(std::string("i") + suffix + ".cram"), index = dir.file(std::string("x") + suffix);
    testutil::CommandResult r =
        runDriver({"-i", kIn}, {"--cram_write_options", "output_index_file=" + index, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(system(("test -s " + index).c_str()), 0) << suffix;
    EXPECT_NE(system(("test -e " + out + ".crai -o -e " + out + ".bai").c_str()), 0) << suffix;
  }
  // The .bai form answers region queries through our reader.
  sh("cp " + dir.file("i.bai.cram") + " " + dir.file("z.cram") + " && cp " + dir.file("x.bai") + " " +
     dir.file("z.cram.bai"));
  const std::string iv = dir.file("iv.bam");
  testutil::CommandResult q =
      runDriver({"-i", dir.file("z.cram"), "--interval", "NC_016833.1:1000-50000,NC_016834.1:100-2000"}, {iv});
  ASSERT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(sh("samtools view " + iv + " | cut -f 1-11 | md5sum"),
            sh("samtools view -M " + kIn + " NC_016833.1:1000-50000 NC_016834.1:100-2000 | cut -f 1-11 | md5sum"));

  // No reference, no CRAM.
  testutil::CommandResult r =
      testutil::run({testutil::driverExe(), "-i", kIn, "--algo", "ReadWriter", dir.file("n.cram")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("CramWriter: cram output requires reference"), std::string::npos) << r.err;
}

// Reads whose header gives a contig the M5 of another sequence than the
// reference's, written as CRAM: refused with status 1 (it was 255, the
// codec's "CramRef: @SQ ... has M5 ..." alone), naming the input that gives
// it and the reference, with the ways on; the samtools commands that give
// the reads a header without M5 tags, run as printed from another folder,
// write beside the input under names no file has (a header and a copy of
// an earlier fix stay as they were) and make inputs the run takes, and the
// CRAM file gets the reference's M5. Nothing is written.
TEST(ReadWriterAlgo, AnM5OfAnotherSequenceIsRefusedWithTheWaysOn) {
  TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa");
  const std::string badM5 = "0123456789abcdef0123456789abcdef", refM5 = "ae81034313fefb3cf4f780c41a97c7ac";
  const std::string withM5 = "samtools view -h " + kIn + " | sed 's/^@SQ\tSN:NC_016823.1\tLN:5153$/&\tM5:" + badM5 +
                             "/' | samtools view -b -o ";
  // The whole sample with the M5, in a folder and file whose names hold
  // blanks, beside a header and a copy of the user's under the names the
  // fix would take; and the sample in two inputs, the M5 in the second's
  // header.
  sh("mkdir '" + dir.file("my reads") + "'");
  const std::string whole = dir.file("my reads/m5 sample.bam");
  sh(withM5 + "'" + whole + "' - && samtools index '" + whole + "'");
  testutil::writeFile(dir.file("my reads/m5 sample.header.sam"), "the user's header\n");
  testutil::writeFile(dir.file("my reads/m5 sample.fixed.bam"), "the user's copy\n");
  const std::string first = dir.file("first.bam"), second = dir.file("second.bam");
  sh("samtools view -b -o " + first + " " + kIn + " NC_016833.1 && samtools index " + first);
  sh(withM5 + dir.file("m5.bam") + " - && samtools index " + dir.file("m5.bam") + " && samtools view -b -o " + second +
     " " + dir.file("m5.bam") + " NC_016823.1 NC_016834.1 && samtools index " + second);
  struct Case {
    std::vector<std::string> inputs;
    size_t refused;      // the input whose header gives the M5
    std::string header;  // the files the fix writes
    std::string fixed;
  } cases[] = {
      {{whole}, 0, dir.file("my reads/m5 sample.header.1.sam"), dir.file("my reads/m5 sample.fixed.1.bam")},
      {{first, second}, 1, dir.file("second.header.sam"), dir.file("second.fixed.bam")},
  };
  for (const Case& c : cases) {
    const std::string bad = c.inputs[c.refused];
    SCOPED_TRACE(bad);
    const std::string out = dir.file("out" + std::to_string(&c - cases) + ".cram");
    std::vector<std::string> args;
    long records = 0;
    for (const std::string& in : c.inputs) {
      args.insert(args.end(), {"-i", in});
      records += std::stol(sh("samtools view -c '" + in + "'"));
    }
    const std::string before = sh("cd " + dir.path() + " && ls -AR && cat 'my reads'/*.sam 'my reads'/*.fixed.bam");
    testutil::CommandResult r = runDriver(args, {out});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string header = shellWord(c.header), fixed = shellWord(c.fixed);
    const std::string command = "samtools view -H --no-PG " + shellWord(bad) + " | sed '/^@SQ/s/\\tM5:[^\\t]*//' > " +
                                header + " && samtools reheader " + header + " " + shellWord(bad) + " > " + fixed +
                                " && samtools index " + fixed;
    EXPECT_NE(r.err.find("\nError: ReadWriter: @SQ NC_016823.1 of " + bad + " has M5 " + badM5 +
                         " but the sequence of that name in the reference " + ref + " has M5 " + refM5 +
                         ": the reads were aligned to another sequence, and a CRAM file is decoded against the "
                         "sequence its M5 names; give with -r the reference the reads were aligned to, or, should they "
                         "have been aligned to this one, give them with a header without M5 tags: " + command +
                         ", then give -i " + fixed + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(sh("cd " + dir.path() + " && ls -AR && cat 'my reads'/*.sam 'my reads'/*.fixed.bam"), before);
    // As printed, from a folder of its own, which it leaves empty; then the
    // run on what it wrote.
    const std::string printed = testutil::between(r.err, "without M5 tags: ", ", then give -i ");
    ASSERT_EQ(printed, command);
    TempDir work;
    sh("cd " + work.path() + " && " + printed);
    EXPECT_EQ(testutil::folderListing(work.path()), "");
    EXPECT_EQ(testutil::readFile(dir.file("my reads/m5 sample.header.sam")), "the user's header\n");
    EXPECT_EQ(testutil::readFile(dir.file("my reads/m5 sample.fixed.bam")), "the user's copy\n");
    args[2 * c.refused + 1] = c.fixed;
    r = runDriver(args, {out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("samtools view -H " + out + " | grep -o 'SN:NC_016823.1.*'"), "SN:NC_016823.1\tLN:5153\tM5:" + refM5 + "\n");
    EXPECT_EQ(sh("samtools view -c -T " + ref + " " + out), std::to_string(records) + "\n");
  }
}

// --help cram_write_options lists the block compressors under "compressors":
// the key is taken under that word as under "compressor", and a value it
// does not know is refused naming the key as given.
TEST(ReadWriterAlgo, TheCompressorKeyIsTakenUnderBothWords) {
  TempDir dir;
  struct Case {
    std::string options;
    std::string methods;  // the block methods of the output besides RAW and GZIP; empty: refused
    std::string message;
  } cases[] = {
      {"compressor=bzip2", "BZIP2\n", ""},
      {"compressors=bzip2", "BZIP2\n", ""},
      {"compressors=bzip2+lzma", "BZIP2\nLZMA\n", ""},
      {"compressors=gzip", "", ""},
      {"compressors=xz", "", "Error: cram_write_options: Invalid compressors value xz"},
      {"compressor=xz", "", "Error: cram_write_options: Invalid compressor value xz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string out = dir.file("o.cram");
    testutil::CommandResult r =
        runDriver({"-i", kIn, "--interval", "NC_016823.1"}, {"--cram_write_options", c.options, out});
    if (!c.message.empty()) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh(std::string(DRIVER_CRAMTOOL_EXE) + " dump " + out +
                 " | awk '$1 == \"block\" && $2 != \"RAW\" && $2 != \"GZIP\" {print $2}' | sort -u"),
              c.methods);
    EXPECT_EQ(sh("samtools view -c -T " + testutil::dataPath("ref.fa") + " " + out),
              sh("samtools view -c " + kIn + " NC_016823.1"));
  }
}

TEST(ReadWriterAlgo, UsageAndErrors) {
  testutil::CommandResult r = testutil::run({testutil::driverExe(), "--help", "algo", "ReadWriter"});
  EXPECT_EQ(r.err,
            "Usage for ReadWriter:\n  driver -i input.bam [driver_options] \\\n         --algo ReadWriter "
            "[algo_options] output.bam\n\nOptions for ReadWriter:\n"
            + r.err.substr(r.err.find("Options for ReadWriter:\n") + 24));
  EXPECT_NE(r.err.find("--bam_compression"), std::string::npos);
  EXPECT_EQ(r.err.find("--output_format"), std::string::npos);

  TempDir dir;
  struct Case {
    std::vector<std::string> driverArgs, algoArgs;
    std::string message;
  } cases[] = {
      {{"-i", kIn}, {"-x", "o.bam"}, "ReadWriter: unknown option"},
      {{"-i", kIn}, {}, "ReadWriter: missing output file"},
      {{"-i", kIn}, {"a.bam", "b.bam"}, "ReadWriter: extra argument after output"},
      {{}, {"o.bam"}, "Error: ReadWriter: Missing bam input"},
      {{"-i", kIn}, {"-"},
       "ReadWriter: Don't support using \"-\" as output file name: give the name of a file instead, e.g. out.bam, or "
       "/dev/stdout to stream it\n"},
      {{"-i", kIn}, {"--output_format", "sam", dir.file("o.bam")}, "ReadWriter: Invalid output_format sam"},
      {{"-i", kIn}, {"--bam_compression", "abc", dir.file("o.bam")}, "Error: ReadWriter: Invalid bam_compression value abc"},
      {{"-i", kIn}, {"--bam_compression", "10", dir.file("o.bam")},
       "Error: ReadWriter: bam_compression val 10 is not an integer <= 9"},
      {{"-i", kIn}, {"--cram_write_options", "bam_compression=10", dir.file("o.bam")}, "Invalid bam_compression 10"},
      {{"-i", kIn}, {"--cram_write_options", "output_index_file=" + dir.file("o.idx"), dir.file("o.cram")},
       "Invalid output_index_file"},
      {{"-i", kIn}, {"--cram_write_options", "bases_per_container=x", dir.file("o.cram")},
       "Invalid bases_per_container value x"},
      {{"-i", kIn, "--read_filter", "MapQualFilter,min_map_qual=abc"}, {dir.file("o.bam")}, "Invalid min_map_qual abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    r = runDriver(c.driverArgs, c.algoArgs);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_NE(system(("test -e " + dir.file("-.bai")).c_str()), 0);
}

}  // namespace
