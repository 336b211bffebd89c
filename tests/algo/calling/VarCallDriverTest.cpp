// End-to-end runs of the variant-calling base through the test driver's
// "_VarCall" caller on the shipped reference: header lines, interop with
// bcftools and tabix, sameness over thread counts and shard sizes, sharded
// runs merged later, and the merge-mode and split errors.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/ErrorFormat.h"
#include "support/TestUtil.h"

namespace {

using testutil::CommandResult;

std::vector<std::string> varCallDriverLines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

// The output's text (decompressed for .gz) without the command-line line,
// which holds the run's own arguments and date.
std::string comparable(const std::string& path) {
  std::string text;
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
    CommandResult r = testutil::run({"bgzip", "-dc", path});
    EXPECT_EQ(r.status, 0) << r.err;
    text = r.out;
  } else {
    text = testutil::readFile(path);
  }
  std::string out;
  for (const std::string& l : varCallDriverLines(text))
    if (l.compare(0, 22, "##KelmaronCommandLine.") != 0) out += l + "\n";
  return out;
}

// A header's text with the line of the shards a merge joined before its
// "#CHROM" line.
std::string withJoinedShards(const std::string& text, const std::string& shards) {
  std::string joined = text;
  return joined.insert(joined.find("#CHROM"), "##KelmaronJoinedShards=" + shards + "\n");
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> body(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : varCallDriverLines(text))
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

class VarCallDriverTest : public ::testing::Test {
 protected:
  CommandResult call(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs) {
    std::vector<std::string> argv = {testutil::testDriverExe()};
    argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
    argv.push_back("--algo");
    argv.push_back("_VarCall");
    argv.insert(argv.end(), algoArgs.begin(), algoArgs.end());
    return testutil::run(argv);
  }
  // Inputs of n samples: the shipped BAM (sample small1), then the BAM again
  // with its read groups renamed to samples S2, S3, ...
  std::vector<std::string> inputs(int n) const {
    std::vector<std::string> d = {"-i", bam_};
    for (int k = 2; k <= n; ++k) {
      const std::string sample = "S" + std::to_string(k);
      for (const char* rg : {"HSMALLXX.1", "HSMALLXX.2"})
        d.insert(d.end(), {"--replace_rg", std::string(rg) + "=ID:" + sample + rg + "\tSM:" + sample});
      d.insert(d.end(), {"-i", bam_});
    }
    return d;
  }
  // A run over the whole reference with the inputs of n samples, which the
  // output takes; the run must succeed.
  void callOk(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs, int n = 1) {
    std::vector<std::string> d = {"-r", ref_};
    for (const std::string& a : inputs(n)) d.push_back(a);
    d.insert(d.end(), driverArgs.begin(), driverArgs.end());
    CommandResult r = call(d, algoArgs);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string ref_ = testutil::dataPath("ref.fa");
  std::string bam_ = testutil::dataPath("sample.bam");
  testutil::TempDir dir_;
};

TEST_F(VarCallDriverTest, VcfHeaderAndRecordsReadByBcftools) {
  std::string out = dir_.file("calls.vcf");
  callOk({"--temp_dir", dir_.path()}, {"--call_conf", "40", out});
  std::string text = testutil::readFile(out);
  std::vector<std::string> ls = varCallDriverLines(text);
  ASSERT_FALSE(ls.empty());
  EXPECT_EQ(ls[0], "##fileformat=VCFv4.2");
  auto has = [&](const std::string& line) {
    for (const std::string& l : ls)
      if (l == line) return true;
    return false;
  };
  EXPECT_TRUE(has("##contig=<ID=NC_016833.1,length=215774,assembly=unknown>"));
  EXPECT_TRUE(has("##contig=<ID=NC_016823.1,length=5153,assembly=unknown>"));
  EXPECT_TRUE(has("##reference=file://" + ref_));
  EXPECT_TRUE(has("##FILTER=<ID=LowQual,Description=\"Low quality\">"));
  EXPECT_TRUE(has("##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">"));
  for (const char* id : {"AD", "DP", "GQ", "PL"})
    EXPECT_NE(text.find(std::string("##FORMAT=<ID=") + id + ","), std::string::npos) << id;
  EXPECT_TRUE(has("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsmall1"));
  EXPECT_EQ(text.find("GVCFBlock"), std::string::npos);
  EXPECT_EQ(text.find("NON_REF"), std::string::npos);

  // ##KelmaronCommandLine._VarCall=<ID=_VarCall,Version="...",Date="...",CommandLine="...">
  std::string cl;
  for (const std::string& l : ls)
    if (l.compare(0, 31, "##KelmaronCommandLine._VarCall=") == 0) cl = l;
  EXPECT_EQ(cl.compare(0, 82, "##KelmaronCommandLine._VarCall=<ID=_VarCall,Version=\"kelmaron-genomics-201808.03\","),
            0)
      << cl;
  EXPECT_NE(cl.find(",Date=\"20"), std::string::npos) << cl;
  EXPECT_NE(cl.find("Z\",CommandLine=\""), std::string::npos) << cl;
  EXPECT_NE(cl.find(" -r " + shellWord(ref_) + " -i " + shellWord(bam_) + " --temp_dir " + shellWord(dir_.path()) +
                    " --algo _VarCall --call_conf 40 " + shellWord(out) + "\">"),
            std::string::npos)
      << cl;

  std::vector<std::string> recs = body(text);
  ASSERT_GT(recs.size(), 100u);
  EXPECT_NE(text.find("\tLowQual\t"), std::string::npos);
  CommandResult view = testutil::run({"bcftools", "view", "-H", out});
  ASSERT_EQ(view.status, 0) << view.err;
  EXPECT_EQ(body(view.out).size(), recs.size());
  // The job's temporary directory is gone with its shard files.
  CommandResult listing = testutil::runShell("ls " + dir_.path());
  EXPECT_EQ(listing.out, "calls.vcf\ncalls.vcf.idx\n");
}

TEST_F(VarCallDriverTest, GvcfHeaderBandsAndCoverage) {
  std::string out = dir_.file("calls.g.vcf.gz");
  callOk({"--traverse_param", "3000/500"}, {"--emit_mode", "GVCF", out});
  std::string text = comparable(out);
  std::vector<std::string> ls = varCallDriverLines(text);
  std::vector<std::string> blocks;
  for (const std::string& l : ls)
    if (l.compare(0, 11, "##GVCFBlock") == 0) blocks.push_back(l);
  ASSERT_EQ(blocks.size(), 65u);
  EXPECT_EQ(blocks.front(), "##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)");
  EXPECT_EQ(blocks.back(), "##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)");
  EXPECT_NE(text.find("##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this "
                      "location\">\n"),
            std::string::npos);
  EXPECT_NE(text.find("##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"),
            std::string::npos);
  EXPECT_EQ(text.find("LowQual"), std::string::npos);
  EXPECT_NE(text.find("\tINFO\tFORMAT\tsmall1\n"), std::string::npos);

  // Records tile every contig except the positions without data.
  struct Span {
    std::string contig;
    long begin, end;
  };
  std::vector<Span> spans;
  for (const std::string& r : body(text)) {
    size_t t1 = r.find('\t'), t2 = r.find('\t', t1 + 1), t3 = r.find('\t', t2 + 1), t4 = r.find('\t', t3 + 1);
    long pos = std::stol(r.substr(t1 + 1, t2 - t1 - 1)) - 1;
    long end = pos + long(t4 - t3 - 1);
    size_t e = r.find("END=");
    if (e != std::string::npos) end = std::stol(r.substr(e + 4));
    spans.push_back({r.substr(0, t1), pos, end});
  }
  ASSERT_GT(spans.size(), 1000u);
  long expect = 0;
  std::string contig;
  for (const Span& s : spans) {
    if (s.contig != contig) {
      contig = s.contig;
      expect = 0;
    }
    // Skip the stretches without data (800..849 of every thousand).
    if (expect % 1000 == 800 && s.begin == expect + 50) expect += 50;
    ASSERT_EQ(s.begin, expect) << s.contig << ":" << s.begin;
    ASSERT_GT(s.end, s.begin);
    expect = s.end;
  }

  CommandResult view = testutil::run({"bcftools", "view", "-H", out});
  ASSERT_EQ(view.status, 0) << view.err;
  EXPECT_EQ(body(view.out).size(), spans.size());
  // The .tbi answers region queries like a scan of the records.
  ASSERT_EQ(access((out + ".tbi").c_str(), F_OK), 0);
  CommandResult q = testutil::run({"tabix", out, "NC_016833.1:100001-101000"});
  ASSERT_EQ(q.status, 0) << q.err;
  size_t overlapping = 0;
  for (const Span& s : spans)
    if (s.contig == "NC_016833.1" && s.end > 100000 && s.begin < 101000) ++overlapping;
  EXPECT_GT(overlapping, 10u);
  EXPECT_EQ(body(q.out).size(), overlapping);
}

TEST_F(VarCallDriverTest, SameOutputForAnyThreadsAndShards) {
  struct Mode {
    const char* emitMode;
    const char* name;
  };
  for (const Mode& m : {Mode{"variant", "calls.vcf.gz"}, Mode{"gvcf", "calls.g.vcf"}}) {
    SCOPED_TRACE(m.emitMode);
    // Part of the large contig keeps the runs short; the cuts still fall
    // everywhere, contig ends included.
    const std::string interval = "NC_016833.1:1-40000,NC_016823.1,NC_016834.1";
    std::string base = dir_.file(std::string("one_") + m.name);
    const std::string annotations = "GQ_MEAN,NCC,SAC,AS_FS,AS_MQ,UDP";
    callOk({"-t", "1", "--interval", interval, "--traverse_param", "1000000/1000"},
           {"--emit_mode", m.emitMode, "--annotation", annotations, base});
    std::string expected = comparable(base);
    ASSERT_GT(body(expected).size(), 50u);
    struct Run {
      const char* threads;
      const char* traverse;
    };
    int k = 0;
    for (const Run& r : {Run{"8", "1000000/1000"}, Run{"8", "777/100"}, Run{"3", "501/7"}, Run{"1", "5000/1000"}}) {
      SCOPED_TRACE(std::string(r.threads) + " " + r.traverse);
      std::string out = dir_.file(std::to_string(k++) + "_" + m.name);
      callOk({"-t", r.threads, "--interval", interval, "--traverse_param", r.traverse},
             {"--emit_mode", m.emitMode, "--annotation", annotations, out});
      EXPECT_EQ(comparable(out), expected);
    }
  }
}

TEST_F(VarCallDriverTest, ShardedRunsMergeToTheWholeRun) {
  for (const char* name : {"whole.g.vcf.gz", "whole.vcf"}) {
    SCOPED_TRACE(name);
    std::string ext = std::string(name).substr(5);
    bool gvcf = ext[1] == 'g';
    std::vector<std::string> mode = {"--emit_mode", gvcf ? "gvcf" : "variant"};
    std::string whole = dir_.file(name);
    std::vector<std::string> args = mode;
    args.push_back(whole);
    callOk({"--traverse_param", "20000/1000"}, args);

    // Three partial runs; the cuts fall inside a deletion, inside blocks and
    // between contigs.
    const std::vector<std::vector<std::string>> shards = {
        {"--shard", "NC_016833.1:1-100502"},
        {"--shard", "NC_016833.1:100503-215774", "--shard", "NC_016823.1:1-3333"},
        {"--shard", "NC_016823.1:3334-5153,NC_016834.1"},
    };
    std::vector<std::string> merge = {"--merge", dir_.file("merged" + ext)};
    for (size_t i = 0; i < shards.size(); ++i) {
      std::string part = dir_.file("part" + std::to_string(i) + ext);
      std::vector<std::string> d = shards[i];
      d.push_back("--traverse_param");
      d.push_back("20000/1000");
      args = mode;
      args.push_back(part);
      callOk(d, args);
      merge.push_back(part);
    }
    CommandResult r = call({}, merge);
    ASSERT_EQ(r.status, 0) << r.err;
    // The merged header is the first partial file's, the same as the whole
    // run's but for the command line and the shards it joined.
    EXPECT_EQ(comparable(dir_.file("merged" + ext)),
              withJoinedShards(comparable(whole), "NC_016833.1:1-100502 NC_016833.1:100503-215774 "
                                                  "NC_016823.1:1-3333 NC_016823.1:3334-5153,NC_016834.1"));
    EXPECT_NE(r.err.find("input file size:"), std::string::npos) << r.err;
    CommandResult view = testutil::run({"bcftools", "view", "-H", dir_.file("merged" + ext)});
    EXPECT_EQ(view.status, 0) << view.err;
    if (ext.back() != 'z') continue;
    // The parts indexed again by the peer, whose chunks reach over the
    // block lines next to the records: the same merge.
    std::string parts;
    for (size_t i = 2; i < merge.size(); ++i) parts += " " + merge[i];
    ASSERT_EQ(testutil::runShell("for p in" + parts + "; do tabix -f -p vcf $p || exit 1; done").status, 0);
    merge[1] = dir_.file("reindexed" + ext);
    r = call({}, merge);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(comparable(merge[1]), comparable(dir_.file("merged" + ext)));
    EXPECT_EQ(testutil::runShell("tabix " + merge[1] + " NC_016823.1 | wc -l").out,
              testutil::runShell("tabix " + whole + " NC_016823.1 | wc -l").out);
  }
}

// Parts merge into an output of either kind whatever their own: a plain part
// (with its .idx) into a compressed output, a compressed one (with its .tbi)
// into a plain output, or both at once. Each such merge writes what a merge
// of parts of the output's kind writes, and indexes it alike. A part written
// to standard output has no index: the merge says how to make one, and the
// commands it prints, run as printed, make parts it merges.
TEST_F(VarCallDriverTest, PartsOfEitherKindMergeIntoAnOutputOfEitherKind) {
  const std::vector<std::string> shards = {"NC_016833.1:1-100502", "NC_016833.1:100503-215774,NC_016823.1,NC_016834.1"};
  std::vector<std::string> plain, packed, streamed;
  for (size_t i = 0; i < shards.size(); ++i) {
    const std::string part = dir_.file("p" + std::to_string(i) + ".g.vcf");
    callOk({"--shard", shards[i]}, {"--emit_mode", "gvcf", part});
    // The same bytes compressed and indexed by the peers.
    ASSERT_EQ(testutil::runShell("bgzip -c " + part + " > " + part + ".gz && tabix -p vcf " + part + ".gz").status, 0);
    plain.push_back(part);
    packed.push_back(part + ".gz");
    CommandResult r = call({"-r", ref_, "-i", bam_, "--shard", shards[i]}, {"--emit_mode", "gvcf", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    streamed.push_back(dir_.file("s" + std::to_string(i) + ".g.vcf"));
    testutil::writeFile(streamed.back(), r.out);
  }
  auto merge = [&](const std::string& out, std::vector<std::string> parts) {
    parts.insert(parts.begin(), {"--merge", dir_.file(out)});
    return call({}, parts);
  };
  // What merges of parts of the output's own kind write.
  ASSERT_EQ(merge("same.g.vcf", plain).status, 0);
  ASSERT_EQ(merge("same.g.vcf.gz", packed).status, 0);
  const std::vector<std::string> regions = {"NC_016833.1", "NC_016833.1:100000-101000", "NC_016823.1",
                                            "NC_016834.1:2000-6000"};
  auto tabix = [&](const std::string& path) {
    std::string found;
    for (const std::string& region : regions) found += testutil::runShell("tabix " + path + " " + region).out + "|";
    return found;
  };
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    const char* out;
  };
  const Case cases[] = {
      {"plain parts, compressed output", plain, "out.g.vcf.gz"},
      {"compressed parts, plain output", packed, "out.g.vcf"},
      {"one of each, compressed output", {plain[0], packed[1]}, "mixed.g.vcf.gz"},
      {"one of each, plain output", {packed[0], plain[1]}, "mixed.g.vcf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = merge(c.out, c.parts);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = dir_.file(c.out);
    if (endsWith(out, ".gz")) {
      EXPECT_EQ(comparable(out), comparable(dir_.file("same.g.vcf.gz")));
      EXPECT_EQ(tabix(out), tabix(dir_.file("same.g.vcf.gz")));
    } else {
      EXPECT_EQ(testutil::readFile(out), testutil::readFile(dir_.file("same.g.vcf")));
      EXPECT_EQ(testutil::linearIndexWithoutPlace(out), testutil::linearIndexWithoutPlace(dir_.file("same.g.vcf")));
    }
  }

  // Parts written to standard output, into either kind of output.
  for (const char* out : {"streamed.g.vcf", "streamed.g.vcf.gz"}) {
    SCOPED_TRACE(out);
    CommandResult r = merge(out, streamed);
    EXPECT_EQ(r.status, 1);
    const std::string& first = streamed[0];
    EXPECT_NE(r.err.find("Error: _VarCall: Invalid partial file " + first + ": it has no index (neither " + first +
                         ".tbi nor " + first + ".idx; a part written to standard output gets none): compress and "
                         "index it with bgzip -c " + first + " > " + first + ".gz && tabix -f -p vcf " + first +
                         ".gz, then give " + first + ".gz in its place\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(access(dir_.file(out).c_str(), F_OK), 0);
  }
  // As a user would: the fix of the part the merge names, run as printed,
  // and the merge again with the part it says to give.
  std::vector<std::string> parts = streamed;
  CommandResult r;
  for (size_t round = 0; round <= parts.size(); ++round) {
    r = merge("streamed.g.vcf", parts);
    if (r.status == 0) break;
    const std::string with = "compress and index it with ", give = ", then give ", place = " in its place\n";
    const size_t from = r.err.find(with), to = r.err.find(give), end = r.err.find(place);
    ASSERT_TRUE(from != std::string::npos && to > from && end > to) << r.err;
    ASSERT_EQ(testutil::runShell(r.err.substr(from + with.size(), to - from - with.size())).status, 0);
    const std::string given = r.err.substr(to + give.size(), end - to - give.size());
    for (std::string& part : parts)
      if (given == part + ".gz") part = given;
  }
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(comparable(dir_.file("streamed.g.vcf")), comparable(dir_.file("same.g.vcf")));
}

// A merge takes the parts of one sharded job, all of them, each once: the
// same command line but for the shards, the part's own output and settings
// that change nothing written; anything else is refused naming the part.
TEST_F(VarCallDriverTest, MergeTakesThePartsOfOneJobEachOnce) {
  const std::vector<std::string> shards = {"NC_016833.1:1-100502", "NC_016833.1:100503-215774,NC_016823.1",
                                           "NC_016834.1"};
  auto part = [&](const std::string& name, const std::vector<std::string>& driver,
                  const std::vector<std::string>& algo = {}) {
    const std::string path = dir_.file(name);
    std::vector<std::string> args = algo;
    args.push_back(path);
    callOk(driver, args);
    return path;
  };
  // Thread counts and temporary directories may differ.
  const std::vector<std::string> parts = {part("p0.vcf.gz", {"-t", "1", "--shard", shards[0]}),
                                          part("p1.vcf.gz", {"-t", "3", "--temp_dir", dir_.path(), "--shard", shards[1]}),
                                          part("p2.vcf.gz", {"--shard=" + shards[2]})};
  const std::string whole = part("whole.vcf.gz", {});
  const std::string twice = part("twice.vcf.gz", {"--shard", "NC_016833.1:100000-100600,NC_016834.1:1-10"});
  const std::string other = part("other.vcf.gz", {"--shard", shards[1]}, {"--emit_conf", "20"});
  // Shards that no order of the two parts puts in genome order.
  const std::string i0 = part("i0.vcf.gz", {"--shard", "NC_016833.1:1-100502,NC_016834.1"});
  const std::string i1 = part("i1.vcf.gz", {"--shard", "NC_016833.1:100503-215774,NC_016823.1"});
  // An older build's merge of p0 and p1: p0's header as it was, --shard and
  // all, without what the part records of its run, and the records of both.
  const std::string olderMerge = dir_.file("older-merge.vcf.gz");
  ASSERT_EQ(testutil::runShell("(bgzip -dc " + parts[0] + " | grep -v -e '^##KelmaronJob' -e '^##KelmaronPartRecords'; "
                               "bgzip -dc " + parts[1] + " | grep -v '^#') | bgzip > " + olderMerge + " && tabix -p vcf " +
                               olderMerge).status, 0);
  const std::string empty = dir_.file("empty.vcf.gz"), text = dir_.file("text.vcf");
  testutil::writeFile(empty, "");
  testutil::writeFile(text, "contig\tstart\n");
  auto merged = [&](std::vector<std::string> list) {
    list.insert(list.begin(), {"--merge", dir_.file("merged.vcf.gz")});
    return call({}, list);
  };
  CommandResult r = merged(parts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(body(comparable(dir_.file("merged.vcf.gz"))), body(comparable(whole)));

  struct Case {
    std::vector<std::string> parts;
    std::string message;
  } cases[] = {
      {{parts[0], parts[2]},
       "No partial file holds NC_016833.1:100503-215774,NC_016823.1: a part of the job is missing (2 partial files "
       "given): run the job's _VarCall run with --shard NC_016833.1:100503-215774,NC_016823.1 and merge its part with "
       "these: the part of --shard NC_016833.1:100503-215774,NC_016823.1 between " + parts[0] + " and " + parts[2]},
      {{parts[0], parts[1], twice, parts[2]},
       "Invalid partial file " + twice + ": it holds NC_016833.1:100000-100502, which " + parts[0] +
           " holds too: a shard is given twice"},
      {{parts[0], parts[1], parts[2], parts[1]},
       "Invalid partial file " + parts[1] + ": it is given twice: it is the file " + parts[1] +
           ", given before it; give each part once"},
      {{parts[0], whole}, "Invalid partial file " + whole + ": it is the output of a whole run, not a part of a "
                                                            "sharded one (its command line has no --shard)"},
      {{parts[0], other, parts[2]}, "Invalid partial file " + other + ": it is not a part of the job of " + parts[0] +
                                        ": its command line has '--emit_conf 20', which that of " + parts[0] +
                                        " lacks"},
      {{parts[0], empty, parts[2]}, "Invalid partial file " + empty + ": it is empty (0 bytes)"},
      {{parts[0], text, parts[2]}, "Invalid partial file " + text + ": it holds no VCF header"},
      {{olderMerge, parts[1], parts[2]},
       "Invalid partial file " + olderMerge + ": it records neither the inputs of its run nor the count of its records "
       "(an older build's part, or the output of an older build's merge, which kept the header of its first part): "
       "whether it holds the records of its shards, and only those, cannot be told; run again the _VarCall run with "
       "--shard NC_016833.1:1-100502 that wrote it and give its part in its place"},
      // Parts are joined one after the other: in genome order only.
      {{parts[1], parts[0], parts[2]},
       "Invalid partial file " + parts[0] + ": parts must be given in genome order: " + parts[0] +
           " (NC_016833.1:1-100502) before " + parts[1] + " (NC_016833.1:100503-215774)"},
      {{parts[0], parts[2], parts[1]},
       "Invalid partial file " + parts[1] + ": parts must be given in genome order: " + parts[1] +
           " (NC_016833.1:100503-215774) before " + parts[2] + " (NC_016834.1:1-8953)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    r = merged(c.parts);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: _VarCall: " + c.message + "\n"), std::string::npos) << r.err;
  }

  // Parts whose shards interleave (the reference's order is NC_016833.1,
  // NC_016823.1, NC_016834.1): in either order their records would be out
  // of genome order, or a contig split in two. The refusal names both parts
  // and where their records lie (positions shown here as N), and the runs
  // that take the place of the part lying around the other.
  const std::string i2 = part("i2.vcf.gz", {"--shard", "NC_016833.1,NC_016834.1"});
  const std::string i3 = part("i3.vcf.gz", {"--shard", "NC_016823.1"});
  const std::string i4 = part("i4.vcf.gz", {"--shard", "NC_016833.1:1-100000,NC_016833.1:150001-215774,NC_016823.1,"
                                                       "NC_016834.1"});
  const std::string i5 = part("i5.vcf.gz", {"--shard", "NC_016833.1:100001-150000"});
  auto between = [&](const std::string& outer, const std::string& a, const std::string& inner, const std::string& b,
                     const std::string& c, const std::string& first, const std::string& second) {
    return "parts must be given in genome order: " + outer + " (" + a + ":N) before " + inner + " (" + b +
           ":N) before " + outer + " (" + c + ":N): the shards of the two parts interleave, so no order of them "
           "merges them; run the job's _VarCall run with --shard " + first + " and one with --shard " + second +
           " in place of " + outer + " and merge their parts with these: the part of --shard " + first + " before " +
           inner + ", the part of --shard " + second + " after " + inner + "\n";
  };
  const std::string way0[] = {"NC_016833.1:1-100502", "NC_016834.1"};
  const std::string way2[] = {"NC_016833.1", "NC_016834.1"};
  const std::string way4[] = {"NC_016833.1:1-100000", "NC_016833.1:150001-,NC_016823.1,NC_016834.1"};
  const struct {
    std::vector<std::string> parts;
    std::string refused, message;
  } interleaved[] = {
      {{i0, i1}, i1, between(i0, "NC_016833.1", i1, "NC_016833.1", "NC_016834.1", way0[0], way0[1])},
      {{i1, i0}, i0, between(i0, "NC_016833.1", i1, "NC_016833.1", "NC_016834.1", way0[0], way0[1])},
      {{i2, i3}, i3, between(i2, "NC_016833.1", i3, "NC_016823.1", "NC_016834.1", way2[0], way2[1])},
      {{i3, i2}, i2, between(i2, "NC_016833.1", i3, "NC_016823.1", "NC_016834.1", way2[0], way2[1])},
      {{i4, i5}, i5, between(i4, "NC_016833.1", i5, "NC_016833.1", "NC_016833.1", way4[0], way4[1])},
      {{i5, i4}, i4, between(i4, "NC_016833.1", i5, "NC_016833.1", "NC_016833.1", way4[0], way4[1])},
  };
  for (const auto& c : interleaved) {
    SCOPED_TRACE(c.message);
    r = merged(c.parts);
    EXPECT_EQ(r.status, 1);
    const std::string err = std::regex_replace(r.err, std::regex(":[0-9]+(-[0-9]+)?\\)"), ":N)");
    EXPECT_NE(err.find("Error: _VarCall: Invalid partial file " + c.refused + ": " + c.message), std::string::npos)
        << r.err;
  }

  // A job over some regions is whole when its parts cover them.
  const std::vector<std::string> area = {"--interval", "NC_016833.1:2001-6000,NC_016834.1"};
  auto areaPart = [&](const std::string& name, const std::string& shard) {
    std::vector<std::string> d = area;
    d.insert(d.end(), {"--shard", shard});
    return part(name, d);
  };
  const std::string a0 = areaPart("a0.vcf.gz", "NC_016833.1:1-4000"), a1 = areaPart("a1.vcf.gz", "NC_016833.1:4001-215774");
  const std::string a2 = areaPart("a2.vcf.gz", "NC_016834.1");
  EXPECT_EQ(merged({a0, a1, a2}).status, 0);
  r = merged({a0, a2});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: _VarCall: No partial file holds NC_016833.1:4001-6000"), std::string::npos) << r.err;
  // Regions from a file that is gone by the merge: nothing says which shards
  // the job had, and the merge refuses, saying where the file was.
  const std::string bed = dir_.file("area.bed");
  testutil::writeFile(bed, "NC_016834.1\t0\t8953\n");
  const std::string b0 = part("b0.vcf.gz", {"--interval", bed, "--shard", "NC_016834.1"});
  std::remove(bed.c_str());
  r = merged({b0});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Error: _VarCall: Invalid partial file " + b0 + ": the job's --interval " + bed + " was " +
                       bed + " where it ran, and it cannot be read now (No such file or directory)"),
            std::string::npos)
      << r.err;
}

// A command line recorded in a part gives back each argument as it was
// given: names with blanks, quotes and tabs (the outputs, the inputs and
// the folder they are in) are told apart from the words around them, so the
// parts of one job merge and a part of another job is still refused.
TEST_F(VarCallDriverTest, PartsNamedWithBlanksAndQuotesMerge) {
  const std::string dir = dir_.file("a b \"q\" it's\tx");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string ref = dir + "/re f.fa", bam = dir + "/in put.bam";
  for (const char* end : {"", ".fai"}) ASSERT_EQ(symlink((ref_ + end).c_str(), (ref + end).c_str()), 0);
  for (const char* end : {"", ".bai"}) ASSERT_EQ(symlink((bam_ + end).c_str(), (bam + end).c_str()), 0);
  auto run = [&](const std::string& out, const std::vector<std::string>& driver,
                 const std::vector<std::string>& algo = {}) {
    std::vector<std::string> d = {"-r", ref, "-i", bam};
    d.insert(d.end(), driver.begin(), driver.end());
    std::vector<std::string> a = algo;
    a.push_back(dir + "/" + out);
    CommandResult r = call(d, a);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir + "/" + out;
  };
  const std::vector<std::string> parts = {run("a b1.vcf.gz", {"--shard", "NC_016833.1:1-110000"}),
                                          run("a \"b'2\t.vcf.gz", {"--shard", "NC_016833.1:110001-215774"}),
                                          run("a b3.vcf.gz", {"--shard", "NC_016823.1,NC_016834.1"})};
  const std::string whole = run("whole run.vcf.gz", {});
  const std::string other = run("a b4.vcf.gz", {"--shard", "NC_016823.1,NC_016834.1"}, {"--emit_conf", "20"});
  const std::string merged = dir + "/mer ged.vcf.gz";
  std::vector<std::string> args = {"--merge", merged};
  args.insert(args.end(), parts.begin(), parts.end());
  CommandResult r = call({}, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(body(comparable(merged)), body(comparable(whole)));

  args = {"--merge", dir + "/refused.vcf.gz", parts[0], parts[1], other};
  r = call({}, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Invalid partial file " + other + ": it is not a part of the job of " + parts[0] +
                       ": its command line has '--emit_conf 20', which that of " + parts[0] + " lacks"),
            std::string::npos)
      << r.err;

  // The recorded line stays one header line that VCF readers parse.
  CommandResult view = testutil::run({"bcftools", "view", "-h", parts[1]});
  ASSERT_EQ(view.status, 0) << view.err;
  EXPECT_EQ(view.err, "");
  EXPECT_NE(view.out.find("##KelmaronCommandLine._VarCall=<ID=_VarCall,"), std::string::npos) << view.out;
}

// The parts of one job merge whatever folder ran them and whatever paths
// named its inputs there (absolute ones; '../' ones to links; a task's
// copies by relative ones), and the output is the whole run's, without the
// parts' record of their inputs; a shard of the job run again from another
// folder is refused as given twice. A part whose reference is another file
// (one base changed, its size kept) is of another job. A part written
// before parts recorded their inputs knows those named by absolute paths by
// what they hold here now (each task's copies), the others by the words
// that named them, and is refused with the runs that write the job's parts
// again where they differ; its --interval file is read here, and where it
// cannot be the merge is refused, to be run in the folder the job ran in.
TEST_F(VarCallDriverTest, PartsOfOneJobRunInFoldersOfTheirOwnMerge) {
  const std::vector<std::string> shards = {"NC_016833.1:1-100502", "NC_016833.1:100503-215774",
                                           "NC_016823.1,NC_016834.1"};
  const std::string sh = "cd " + dir_.path() + " && ";
  // edited/ref.fa has another base in its first 64 KiB; masked/ref.fa a
  // stretch masked to N in its middle, so that its size and ends are those
  // of ref.fa (as masked and unmasked builds of a reference are).
  ASSERT_EQ(testutil::runShell(sh + "mkdir sub task edited masked && for f in ref.fa ref.fa.fai; do ln -s " + ref_ +
                               "${f#ref.fa} $f; cp " + ref_ + "${f#ref.fa} task/$f; cp " + ref_ +
                               "${f#ref.fa} edited/$f; cp " + ref_ + "${f#ref.fa} masked/$f; done && "
                               "for f in sample.bam sample.bam.bai; do ln -s " + bam_ +
                               "${f#sample.bam} $f; cp " + bam_ + "${f#sample.bam} task/$f; done && "
                               "awk 'NR == 2 { $0 = (substr($0, 1, 1) == \"A\" ? \"C\" : \"A\") substr($0, 2) } "
                               "{ print }' " + ref_ + " > edited/ref.fa && "
                               "awk 'NR >= 1800 && NR < 2000 { gsub(/[ACGT]/, \"N\") } { print }' " + ref_ +
                               " > masked/ref.fa && for end in head tail; do [ \"$($end -c 65536 " + ref_ +
                               " | cksum)\" = \"$($end -c 65536 masked/ref.fa | cksum)\" ] || exit 1; done && "
                               "! cmp -s " + ref_ + " masked/ref.fa")
                .status,
            0);
  // A run of the job's shard in a folder of dir_, by the paths given.
  auto part = [&](const std::string& folder, const std::string& ref, const std::string& bam, const std::string& shard,
                  const std::string& out) {
    CommandResult r = testutil::runShell(sh + "cd " + folder + " && " + testutil::testDriverExe() + " -r " + ref +
                                         " -i " + bam + " --shard " + shard + " --algo _VarCall " + out);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir_.file(out.substr(out.rfind('/') + 1));
  };
  const std::vector<std::string> parts = {part(".", ref_, bam_, shards[0], "p0.vcf.gz"),
                                          part("sub", "../ref.fa", "../sample.bam", shards[1], "../p1.vcf.gz"),
                                          part("task", "ref.fa", "sample.bam", shards[2], "../p2.vcf.gz")};
  const std::string whole = dir_.file("whole.vcf.gz");
  callOk({}, {whole});
  auto merged = [&](const std::vector<std::string>& list) {
    std::vector<std::string> args = {"--merge", dir_.file("merged.vcf.gz")};
    args.insert(args.end(), list.begin(), list.end());
    return call({}, args);
  };
  CommandResult r = merged(parts);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = comparable(dir_.file("merged.vcf.gz"));
  EXPECT_EQ(body(text), body(comparable(whole)));
  EXPECT_EQ(text.find("##KelmaronJob"), std::string::npos);

  const std::string again = part("task", "./ref.fa", dir_.path() + "/sub/../sample.bam", shards[1], "../again.vcf.gz");
  const std::string edited = part("edited", "ref.fa", "../sample.bam", shards[1], "../edited.vcf.gz");
  const std::string masked = part("masked", "ref.fa", "../sample.bam", shards[1], "../masked.vcf.gz");
  const std::string old = dir_.file("old.vcf.gz");
  ASSERT_EQ(testutil::runShell("bgzip -dc " + parts[1] + " | grep -v '^##KelmaronJob' | bgzip > " + old +
                               " && tabix -p vcf " + old)
                .status,
            0);
  struct Case {
    std::vector<std::string> parts;
    std::string message;
  } cases[] = {
      {{parts[0], parts[1], again, parts[2]},
       "Invalid partial file " + again + ": it holds NC_016833.1:100503-215774, which " + parts[1] +
           " holds too: a shard is given twice"},
      {{parts[0], edited, parts[2]},
       "Invalid partial file " + edited + ": it is not a part of the job of " + parts[0] +
           ": its run read another file as '-r ref.fa' (" + dir_.path() + "/edited/ref.fa) than the run of " +
           parts[0] + " (" + ref_ + "): its size is that it had in the run of " + parts[0] +
           ", not its first and last 64 KiB"},
      {{parts[0], masked, parts[2]},
       "Invalid partial file " + masked + ": it is not a part of the job of " + parts[0] +
           ": its run read another file as '-r ref.fa' (" + dir_.path() + "/masked/ref.fa) than the run of " +
           parts[0] + " (" + ref_ + "): its size and its first and last 64 KiB are those it had in the run of " +
           parts[0] + ", not its content"},
      {{parts[0], old, parts[2]},
       "Invalid partial file " + old + ": it is not a part of the job of " + parts[0] +
           ": its command line has '-i ../sample.bam' where that of " + parts[0] + " has '-i " + bam_ + "' (a part "
           "of an older build records no inputs: they are the words of its command line, or the files these name as "
           "they are here now); "
           "where the job's parts read one set of inputs, run the job's _VarCall runs again with --shard " +
           shards[0] + ", --shard " + shards[1] + " and --shard " + shards[2] + " and merge their parts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    r = merged(c.parts);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: _VarCall: " + c.message + "\n"), std::string::npos) << r.err;
  }
  // The job's shards as an older build wrote them, each run in a task
  // folder of its own on that task's copies of the inputs, named by
  // absolute paths.
  ASSERT_EQ(testutil::runShell(sh + "mkdir task2 && cp task/* task2/").status, 0);
  std::vector<std::string> olderParts;
  for (size_t i = 0; i < shards.size(); ++i) {
    const std::string task = dir_.file(i == 1 ? "task2" : "task");
    const std::string made = part(task, task + "/ref.fa", task + "/sample.bam", shards[i],
                                  "../made" + std::to_string(i) + ".vcf.gz");
    olderParts.push_back(dir_.file("older" + std::to_string(i) + ".vcf.gz"));
    ASSERT_EQ(testutil::runShell("bgzip -dc " + made + " | grep -v '^##KelmaronJob' | bgzip > " + olderParts[i] +
                                 " && tabix -p vcf " + olderParts[i])
                  .status,
              0);
  }
  r = merged(olderParts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(body(comparable(dir_.file("merged.vcf.gz"))), body(comparable(whole)));

  // Parts of a job over an interval file named by a relative path, merged
  // in a folder of the merge's own (a workflow engine's task folder): the
  // merge reads the file where the parts record it, and refuses where it is
  // no longer the file the job read.
  testutil::writeFile(dir_.file("sub/area.bed"), "NC_016833.1\t1000\t5000\nNC_016834.1\t0\t8953\n");
  for (const auto& [shard, out] : {std::make_pair("NC_016833.1", "../i0.vcf.gz"),
                                   std::make_pair("NC_016823.1,NC_016834.1", "../i1.vcf.gz")}) {
    r = testutil::runShell(sh + "cd sub && " + testutil::testDriverExe() +
                           " -r ../ref.fa -i ../sample.bam --interval area.bed --shard " + shard + " --algo _VarCall " +
                           out);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto mergedInTask = [&](const std::string& parts) {
    return testutil::runShell(sh + "cd task && " + testutil::testDriverExe() + " --algo _VarCall --merge m.vcf.gz " +
                              parts + " && rm m.vcf.gz*");
  };
  r = mergedInTask("../i0.vcf.gz ../i1.vcf.gz");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
  // The same parts as an older build wrote them, which record neither the
  // folder nor the file: the merge reads area.bed where it runs, and is
  // refused where that is no such file or no interval list; merged where
  // the job ran, it checks them.
  for (const char* i : {"0", "1"})
    ASSERT_EQ(testutil::runShell(sh + "bgzip -dc i" + i + ".vcf.gz | grep -v '^##KelmaronJob' | bgzip > oi" + i +
                                 ".vcf.gz && tabix -p vcf oi" + i + ".vcf.gz")
                  .status,
              0);
  const std::string inTask = "Error: _VarCall: Invalid partial file ../oi0.vcf.gz: the job's --interval area.bed "
                             "cannot be read here (";
  const std::string wayOn = "), so which regions its parts must hold cannot be checked: its header records neither "
                            "the folder the job ran in nor the file it read there (a part of an older build); merge "
                            "in the folder the job ran in, where its --interval names the file its runs read\n";
  r = mergedInTask("../oi0.vcf.gz ../oi1.vcf.gz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(inTask + "there is no such file here" + wayOn), std::string::npos) << r.err;
  testutil::writeFile(dir_.file("task/area.bed"), "NC_016833.1\tabc\t5000\n");
  r = mergedInTask("../oi0.vcf.gz ../oi1.vcf.gz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(inTask + "BED: Invalid locus value abc at line 1" + wayOn), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  r = testutil::runShell(sh + "cd sub && " + testutil::testDriverExe() +
                         " --algo _VarCall --merge m.vcf.gz ../oi0.vcf.gz && rm m.vcf.gz*");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No partial file holds NC_016834.1"), std::string::npos) << r.err;
  r = testutil::runShell(sh + "cd sub && " + testutil::testDriverExe() +
                         " --algo _VarCall --merge m.vcf.gz ../oi0.vcf.gz ../oi1.vcf.gz && rm m.vcf.gz*");
  EXPECT_EQ(r.status, 0) << r.err;
  r = mergedInTask("../i0.vcf.gz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: _VarCall: No partial file holds NC_016834.1: a part of the job is missing (1 "
                       "partial file given): run the job's _VarCall run with --shard NC_016834.1"),
            std::string::npos)
      << r.err;
  testutil::writeFile(dir_.file("sub/area.bed"), "NC_016833.1\t1000\t5000\n");
  r = mergedInTask("../i0.vcf.gz ../i1.vcf.gz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: _VarCall: Invalid partial file ../i0.vcf.gz: the job's --interval area.bed was " +
                       dir_.path() + "/sub/area.bed where it ran, and its size was 41 bytes when the job ran, is 22 "
                       "now (nor is it here under that name): which regions the job's parts must cover cannot be "
                       "read; put the file the job read back at " + dir_.path() + "/sub/area.bed, or merge in a "
                       "folder where area.bed is that file\n"),
            std::string::npos)
      << r.err;
}

// A part that is not what its name says, or that was cut short, is refused
// naming what mends it, and mended so it merges: a plain part named .vcf.gz
// or one compressed by gzip (not BGZF) by the commands the message prints,
// run as printed; a part cut short (a BGZF part cut where a block begins,
// beside the index of the whole part; one cut where a block ends inside a
// line, its end-of-file block after it, beside that index or its own; or a
// plain one cut inside a line) by the shard run the message names, run
// again.
TEST_F(VarCallDriverTest, APartNotBgzfOrCutShortIsRefusedWithWhatMendsIt) {
  const std::vector<std::string> shards = {"NC_016833.1:1-100502", "NC_016833.1:100503-215774,NC_016823.1,NC_016834.1"};
  const std::string first = dir_.file("p0.vcf.gz"), second = dir_.file("p1.vcf.gz");
  callOk({"--shard", shards[0]}, {first});
  callOk({"--shard", shards[1]}, {second});
  auto merge = [&](const std::string& p) { return call({}, {"--merge", dir_.file("merged.vcf.gz"), first, p}); };
  ASSERT_EQ(merge(second).status, 0);
  const std::vector<std::string> expected = body(comparable(dir_.file("merged.vcf.gz")));
  // Where each BGZF block of the second part begins (its BSIZE is the
  // block's length - 1).
  const std::string bytes = testutil::readFile(second);
  std::vector<size_t> blocks;
  for (size_t at = 0; at + 28 <= bytes.size(); at += (testutil::le32At(bytes, at + 16) & 0xffff) + 1)
    blocks.push_back(at);
  ASSERT_GE(blocks.size(), 4u);  // header, records line, records, end-of-file block
  const std::string plain = dir_.file("plain.vcf.gz"), gzip = dir_.file("gzip.vcf.gz");
  const std::string cutBgzf = dir_.file("cut.vcf.gz"), cutPlain = dir_.file("cut.vcf");
  // Its data cut inside the last line and compressed again: the last block
  // of data ends inside a line, and the end-of-file block follows it.
  const std::string cutInLine = dir_.file("cutinline.vcf.gz");
  const std::string cutInLineMake = "bgzip -dc " + second + " | head -c -5 | bgzip > " + cutInLine;
  const std::string rerun = ", so records its run wrote are missing: run again the _VarCall run with --shard " +
                            shards[1] + " that wrote it\n";
  struct Case {
    std::string path;
    std::string make;     // the shell command that makes it of the second part
    std::string message;  // after "Invalid partial file PATH: "
    bool printedFix;      // mended by the commands printed, else by its shard run
  } cases[] = {
      {plain, "bgzip -dc " + second + " > " + plain,
       "it is plain text, not BGZF-compressed as its name (.gz) says: compress it in place and index it with "
       "bgzip -c " + plain + " > " + plain + ".tmp && mv " + plain + ".tmp " + plain + " && tabix -f -p vcf " + plain +
           "\n",
       true},
      {gzip, "bgzip -dc " + second + " | gzip > " + gzip,
       "it is gzip-compressed, not BGZF-compressed (the blocked gzip that an index can address) as its name (.gz) "
       "says: compress it again in place and index it with gzip -dc " + gzip + " > " + gzip + ".txt && bgzip -c " +
           gzip + ".txt > " + gzip + ".tmp && rm " + gzip + ".txt && mv " + gzip + ".tmp " + gzip +
           " && tabix -f -p vcf " + gzip + "\n",
       true},
      // Cut where its last block of records begins, beside the index of
      // the whole part.
      {cutBgzf, "head -c " + std::to_string(blocks[blocks.size() - 2]) + " " + second + " > " + cutBgzf + " && cp " +
                    second + ".tbi " + cutBgzf + ".tbi",
       "it is cut short (it has no end-of-file block, which ends every whole BGZF file)" + rerun, false},
      // Cut where a block ends inside a line, its end-of-file block after
      // it, beside the index of the whole part or its own (before: refused
      // as an index that does not fit, and once indexed again, "the last
      // line is cut off" with no way on).
      {cutInLine, cutInLineMake + " && cp " + second + ".tbi " + cutInLine + ".tbi",
       "it is cut short (its last line has no line feed)" + rerun, false},
      {cutInLine, cutInLineMake + " && tabix -f -p vcf " + cutInLine,
       "it is cut short (its last line has no line feed)" + rerun, false},
      // Cut inside its last line, beside the index of the whole part.
      {cutPlain, "head -c -3 " + cutPlain + " > " + cutPlain + ".part && mv " + cutPlain + ".part " + cutPlain,
       "it is cut short (its last line has no line feed)" + rerun, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.path == cutPlain) callOk({"--shard", shards[1]}, {cutPlain});  // the part, whole, with its index
    ASSERT_EQ(testutil::runShell(c.make).status, 0);
    CommandResult r = merge(c.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: _VarCall: Invalid partial file " + c.path + ": " + c.message), std::string::npos)
        << r.err;
    if (c.printedFix) {
      const std::string with = "index it with ";
      const size_t from = r.err.find(with), end = r.err.find('\n', from);
      ASSERT_NE(from, std::string::npos) << r.err;
      const CommandResult fix = testutil::runShell(r.err.substr(from + with.size(), end - from - with.size()));
      ASSERT_EQ(fix.status, 0) << fix.err;
    } else {
      callOk({"--shard", shards[1]}, {c.path});
    }
    r = merge(c.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(comparable(dir_.file("merged.vcf.gz"))), expected);
  }
}

// A part damaged after its run, and compressed and indexed again so that it
// reads as a whole file: one record doubled, or one dropped. The doubled
// record repeats the line before it; the dropped one leaves fewer records
// than the part's header counts. A part written before runs counted their
// records (no count line) is still taken, as is a plain-text part, which
// the run counts as well. Nothing is written.
TEST_F(VarCallDriverTest, MergeRefusesAPartThatLostOrGainedARecord) {
  auto part = [&](const std::string& name, const std::string& shard) {
    const std::string path = dir_.file(name);
    callOk({"--shard", shard}, {path});
    return path;
  };
  const std::string p0 = part("p0.vcf.gz", "NC_016833.1:1-100502");
  const std::string p1 = part("p1.vcf.gz", "NC_016833.1:100503-215774,NC_016823.1,NC_016834.1");
  const std::string plain = part("p0.vcf", "NC_016833.1:1-100502");
  const std::string records = testutil::runShell("zcat " + p0 + " | grep -vc '^#'").out;
  ASSERT_GT(std::stoi(records), 3);
  // The line of the first record (block lines "#FGQB" may stand among the
  // records' lines).
  const int first = std::stoi(testutil::runShell("zcat " + p0 + " | grep -nv '^#' | head -1 | cut -d: -f1").out);
  // The line counts the block lines too.
  const std::string blocks = testutil::runShell("zcat " + p0 + " | grep -c '^#FGQB'").out;
  EXPECT_EQ("##KelmaronPartRecords=" + std::string(12 - (records.size() - 1), '0') + records.substr(0, records.size() - 1) +
                ";blocks=" + std::string(12 - (blocks.size() - 1), '0') + blocks,
            testutil::runShell("zcat " + p0 + " | grep '^##KelmaronPartRecords='").out);
  EXPECT_EQ(testutil::runShell("zcat " + p0 + " | grep '^##KelmaronPartRecords='").out,
            testutil::runShell("grep '^##KelmaronPartRecords=' " + plain).out);
  // awk programs over the part's lines: the damage.
  auto damaged = [&](const std::string& name, const std::string& awk) {
    const std::string path = dir_.file(name);
    EXPECT_EQ(0, testutil::runShell("zcat " + p0 + " | awk '" + awk + "' | bgzip > " + path + " && tabix -p vcf " +
                                    path)
                     .status);
    return path;
  };
  const std::string twice = damaged("twice.vcf.gz", "{print} !/^#/ && !n++ {print}");
  const std::string dropped = damaged("dropped.vcf.gz", "/^#/ || n++ != 1");
  const std::string uncounted = damaged("uncounted.vcf.gz", "!/^##KelmaronPartRecords=/");
  const std::string miscounted =
      damaged("miscounted.vcf.gz", "{sub(/^##KelmaronPartRecords=000/, \"##KelmaronPartRecords=00x\"); print}");
  const std::string merged = dir_.file("merged.vcf.gz");
  struct Case {
    std::string part, message;
  } cases[] = {
      {twice, "Invalid partial file " + twice + ": its line " + std::to_string(first + 1) + " (NC_016833.1:" +
                  testutil::runShell("zcat " + p0 + " | grep -v '^#' | head -1 | cut -f2 | tr -d '\\n'").out +
                  ") repeats its line " + std::to_string(first) +
                  ": a record is given twice (write the part again by its shard run)"},
      {dropped, "Invalid partial file " + dropped + ": it holds " + std::to_string(std::stoi(records) - 1) +
                    " records where its header counts " + std::to_string(std::stoi(records)) +
                    " (its line ##KelmaronPartRecords): records were lost or added since its shard run wrote it "
                    "(write the part again by its shard run)"},
      {miscounted, "Invalid partial file " + miscounted + ": its line ##KelmaronPartRecords=00x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CommandResult r = call({}, {"--merge", merged, c.part, p1});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: _VarCall: " + c.message), std::string::npos) << r.err;
    EXPECT_NE(0, access(merged.c_str(), F_OK));
  }
  // The merge's output keeps no count of a part's.
  CommandResult r = call({}, {"--merge", merged, uncounted, p1});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string kept = dir_.file("kept.vcf.gz");
  r = call({}, {"--merge", kept, p0, p1});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(body(comparable(merged)), body(comparable(kept)));
  EXPECT_EQ("0\n", testutil::runShell("zcat " + kept + " | grep -c '^##KelmaronPartRecords'").out);
}

// Partial files whose index was damaged after the run that wrote them: the
// merge ends with an error naming the file and the command that indexes it
// again (before: "Failed to load index for file F", no fix), never with a
// merged output that repeats, loses or garbles records.
TEST_F(VarCallDriverTest, DamagedPartialIndexesEndTheMerge) {
  struct Case {
    const char* name;
    const char* ext;
    const char* indexType;  // VCF_INDEX_TYPE of the sharded run
    std::function<void(std::string&)> damage;  // of the index, uncompressed
    std::string message;
    const char* compressed;  // where the fix compresses a plain part: beside it, under a name no file has
  };
  // Where the first contig's entry of an .idx starts its data (after the
  // name and the given number of 32-bit fields).
  auto idxEntry = [](const std::string& idx, size_t fields) {
    const size_t at = idx.rfind(std::string("NC_016823.1") + '\0');
    EXPECT_NE(at, std::string::npos);
    return at + 12 + 4 * fields;
  };
  const Case cases[] = {
      {"tabix: the first chunk begins at 0", ".vcf.gz", "1",
       [](std::string& tbi) {
         int32_t lnm;
         memcpy(&lnm, &tbi[32], 4);
         tbi.replace(36 + static_cast<size_t>(lnm) + 12, 8, std::string(8, '\0'));
       },
       "holds records before its linear-index window", ""},
      {"linear .idx: a position of INT64_MIN", ".vcf", "1",
       [&](std::string& idx) {
         const int64_t v = INT64_MIN;
         memcpy(&idx[idxEntry(idx, 5)], &v, 8);
       },
       "an offset of contig NC_016823.1 lies outside the data file", "a1.1.vcf.gz"},  // a1.vcf.gz: the first part
      {"interval .idx: an interval beginning at INT64_MAX", ".vcf", "2",
       [&](std::string& idx) {
         const int64_t v = INT64_MAX;
         memcpy(&idx[idxEntry(idx, 3)], &v, 8);
       },
       "an interval's byte range lies outside the data file (contig NC_016823.1)", "a2.vcf.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = dir_.file(std::string("a") + c.indexType + c.ext);
    CommandResult made = testutil::runShell("VCF_INDEX_TYPE=" + std::string(c.indexType) + " '" +
                                            testutil::testDriverExe() + "' -r " + ref_ + " -i " + bam_ +
                                            " --shard NC_016823.1,NC_016833.1,NC_016834.1 --algo _VarCall --emit_mode gvcf " +
                                            a);
    ASSERT_EQ(made.status, 0) << made.err;
    const bool tabix = std::string(c.ext) == ".vcf.gz";
    const std::string index = a + (tabix ? ".tbi" : ".idx");
    std::string bytes = tabix ? testutil::runShell("bgzip -dc " + index).out : testutil::readFile(index);
    c.damage(bytes);
    testutil::writeFile(index + ".raw", bytes);
    if (tabix)
      ASSERT_EQ(testutil::runShell("bgzip -c " + index + ".raw > " + index).status, 0);
    else
      testutil::writeFile(index, bytes);
    const std::string merged = dir_.file(std::string("merged") + c.indexType + c.ext);
    CommandResult r = call({}, {"--merge", merged, a});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // What is wrong and the command that mends it: the index made again (a
    // plain part compressed first, given in its place); run as printed, the
    // merge takes the part.
    const std::string compressed = dir_.file(c.compressed);
    const std::string fix = tabix ? "index it again with tabix -f -p vcf " + a + "\n"
                                  : "compress and index it with bgzip -c " + a + " > " + compressed +
                                        " && tabix -f -p vcf " + compressed + ", then give " + compressed +
                                        " in its place\n";
    EXPECT_NE(r.err.find("Error: _VarCall: Failed to load index for file " + a + ": its index " + index +
                         " is damaged, or was made for another file or before the file last changed: " + fix),
              std::string::npos)
        << r.err;
    const size_t from = r.err.find(" with ", r.err.find("last changed: ")) + 6;
    const size_t to = r.err.find(tabix ? "\n" : ", then give ", from);
    ASSERT_EQ(testutil::runShell("cd " + dir_.path() + " && " + r.err.substr(from, to - from)).status, 0);
    r = call({}, {"--merge", merged, tabix ? a : compressed});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST_F(VarCallDriverTest, DbsnpContigsAreCheckedAgainstTheReference) {
  std::string out = dir_.file("db.vcf");
  callOk({}, {"-d", testutil::dataPath("truth.vcf.gz"), out});
  EXPECT_NE(testutil::readFile(out).find("##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP membership\">\n"),
            std::string::npos);

  // The same contig with another length.
  std::string bad = dir_.file("bad.vcf.gz");
  CommandResult made = testutil::runShell(
      "printf '##fileformat=VCFv4.2\\n##contig=<ID=NC_016823.1,length=999>\\n"
      "#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\nNC_016823.1\\t5\\t.\\tA\\tC\\t.\\t.\\t.\\n' | bgzip > " +
      bad + " && tabix -p vcf " + bad);
  ASSERT_EQ(made.status, 0) << made.err;
  CommandResult r = call({"-r", ref_}, {"--dbsnp", bad, dir_.file("x.vcf")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("_VarCall: contigs in vcf " + bad + " are not compatible with the reference: its contig "
                       "NC_016823.1 has 999 bases in its header and 5153 in the reference " + ref_ +
                       "; the file was made against another reference: give a file made against this reference, e.g. the resource bundle's file of the same build\n"),
            std::string::npos)
      << r.err;
}

TEST_F(VarCallDriverTest, ArgumentAndSplitErrors) {
  std::string out = dir_.file("x.vcf");
  std::string noName = dir_.file("noname.txt");
  testutil::writeFile(noName, "# groups\n\tS1\n");
  std::string partial = dir_.file("p.vcf");
  struct Case {
    std::vector<std::string> driver;
    std::vector<std::string> algo;
    std::string err;
    int status;
  };
  const Case kCases[] = {
      {{"-r", ref_},
       {"--merge", out, partial},
       "Error: _VarCall: --merge must not have input reference or bam files\n",
       1},
      {{}, {"--merge", out}, "Error: _VarCall: no partial files for merge\n", 1},
      {{}, {}, "Error: _VarCall: missing output file\n", 1},
      {{"-r", ref_}, {out, partial}, "Error: _VarCall: extra argument after output\n", 1},
      {{"-r", ref_},
       {"--split_by_sample", noName, out},
       "_VarCall: Missing split group name at line 2 in file " + noName +
           "\nError: _VarCall: failed to load split config file " + noName + "\n",
       1},
      {{"-r", ref_},
       {"--split_by_sample", dir_.file("none.txt"), out},
       "Error: _VarCall: failed to open split config file " + dir_.file("none.txt") + ", No such file or directory\n",
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    CommandResult r = call(c.driver, c.algo);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(endsWith(r.err, c.err)) << r.err;
  }
}

TEST_F(VarCallDriverTest, SplitOutputDirectAndFromPartialFiles) {
  std::string groups = dir_.file("groups.txt");
  testutil::writeFile(groups, "# two groups\ng2\tS2\ng1\tS3\n\tsmall1\n");
  // Split at once: sites, then one file per group with its samples.
  std::vector<std::string> args = {"--split_by_sample", groups, dir_.file("direct.vcf.gz")};
  callOk({"-t", "4", "--traverse_param", "30000/1000"}, args, 3);
  std::string sites = comparable(dir_.file("direct.vcf.gz"));
  EXPECT_NE(sites.find("##INFO=<ID=RECID,Number=1,Type=Integer,Description=\"ID to link records split by sample\">"),
            std::string::npos);
  EXPECT_NE(sites.find("\tINFO\n"), std::string::npos);
  std::string g1 = comparable(dir_.file("direct.g1.vcf.gz"));
  std::string g2 = comparable(dir_.file("direct.g2.vcf.gz"));
  EXPECT_NE(g1.find("\tFORMAT\tsmall1\tS3\n"), std::string::npos);
  EXPECT_NE(g2.find("\tFORMAT\tS2\n"), std::string::npos);
  ASSERT_GT(body(sites).size(), 100u);
  EXPECT_EQ(body(g1).size(), body(sites).size());
  EXPECT_EQ(body(g2).size(), body(sites).size());
  for (const char* f : {"direct.vcf.gz", "direct.g1.vcf.gz", "direct.g2.vcf.gz"}) {
    CommandResult view = testutil::run({"bcftools", "view", "-H", dir_.file(f)});
    EXPECT_EQ(view.status, 0) << f << view.err;
    EXPECT_EQ(access((dir_.file(f) + ".tbi").c_str(), F_OK), 0) << f;
  }

  // A sharded run with split groups writes one unsplit partial file; the
  // merge splits it.
  std::vector<std::string> partials = {"--split_by_sample", groups, "--merge", dir_.file("merged.vcf.gz")};
  for (const char* shard : {"NC_016833.1,NC_016823.1:1-2000", "NC_016823.1:2001-5153,NC_016834.1"}) {
    std::string part = dir_.file(std::string("part") + std::to_string(partials.size()) + ".vcf.gz");
    callOk({"--shard", shard, "--traverse_param", "30000/1000"}, {"--split_by_sample", groups, part}, 3);
    std::string text = comparable(part);
    EXPECT_EQ(text.find("RECID"), std::string::npos);
    EXPECT_NE(text.find("\tFORMAT\tsmall1\tS2\tS3\n"), std::string::npos);
    partials.push_back(part);
  }
  CommandResult r = call({}, partials);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(body(comparable(dir_.file("merged.vcf.gz"))), body(sites));
  const std::string joined = "NC_016833.1,NC_016823.1:1-2000 NC_016823.1:2001-5153,NC_016834.1";
  EXPECT_EQ(comparable(dir_.file("merged.g1.vcf.gz")), withJoinedShards(g1, joined));
  EXPECT_EQ(comparable(dir_.file("merged.g2.vcf.gz")), withJoinedShards(g2, joined));

  // The groups are checked against the partial files' samples.
  testutil::writeFile(groups, "g1\tsmall1\tS4\ng2\tS2\n");
  partials[1] = groups;
  r = call({}, partials);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(endsWith(r.err,
                       "\n_VarCall: unknown sample name 'S4' in split group 'g1'\n"
                       "_VarCall: sample name 'S3' not in any split group\n"
                       "Error: _VarCall: split group configuration error\n"))
      << r.err;
}

// The fields of a record line.
std::vector<std::string> columns(const std::string& line) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t tab = line.find('\t', from);
    out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return out;
    from = tab + 1;
  }
}

TEST_F(VarCallDriverTest, AnnotationLists) {
  CommandResult r = call({"-r", ref_, "-i", bam_}, {"--annotation", "Foo,!Bar", dir_.file("x.vcf")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(endsWith(r.err,
                       "\n_VarCall: unknown annotation Foo\n_VarCall: unknown annotation Bar\n"
                       "Error: _VarCall: unknown annotations\n"))
      << r.err;

  // The INFO IDs each list declares (END and the like come from elsewhere).
  auto infoIds = [&](const std::vector<std::string>& list) {
    std::string out = dir_.file("ids.vcf");
    std::vector<std::string> args;
    for (const std::string& item : list) args.insert(args.end(), {"--annotation", item});
    args.push_back(out);
    CommandResult run = call({"-r", ref_, "-i", bam_, "--interval", "NC_016823.1"}, args);
    EXPECT_EQ(run.status, 0) << run.err;
    std::set<std::string> ids;
    for (const std::string& l : varCallDriverLines(testutil::readFile(out)))
      if (l.compare(0, 11, "##INFO=<ID=") == 0) ids.insert(l.substr(11, l.find(',') - 11));
    return ids;
  };
  std::set<std::string> defaults = infoIds({});
  EXPECT_EQ(defaults, std::set<std::string>({"AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR",
                                             "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                                             "InbreedingCoeff", "ExcessHet"}));
  EXPECT_EQ(infoIds({"none"}), std::set<std::string>());
  EXPECT_EQ(infoIds({"none,DP"}), std::set<std::string>({"DP"}));
  std::set<std::string> noMQ0 = defaults;
  noMQ0.erase("MQ0");
  EXPECT_EQ(infoIds({"!MQ0"}), noMQ0);
  std::set<std::string> more = defaults;
  more.insert({"RU", "RPA", "STR", "Entropy"});
  EXPECT_EQ(infoIds({"MBQ,MPOS,MMQ,MFRL,RU,RPA,STR,Entropy"}), more);
  // Repeated options add up, in order.
  EXPECT_EQ(infoIds({"none", "NCC,MQ0", "!MQ0"}), std::set<std::string>({"NCC"}));

  // The run's profile has the annotation step.
  r = call({"-r", ref_, "-i", bam_}, {dir_.file("y.vcf")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\nannotate: "), std::string::npos) << r.err;
}

TEST_F(VarCallDriverTest, LowQualAndDbsnpMatches) {
  // Sites between the emit (30) and the call (40) confidence are LowQual.
  std::string plain = dir_.file("plain.vcf");
  callOk({}, {"--call_conf", "40", plain}, 2);
  std::vector<std::string> recs = body(testutil::readFile(plain));
  ASSERT_GT(recs.size(), 100u);
  int lowQual = 0, multi = 0;
  for (const std::string& r : recs) {
    std::vector<std::string> c = columns(r);
    double q = std::stod(c[5]);
    EXPECT_GE(q, 30.0) << r;
    EXPECT_EQ(c[6] == "LowQual", q < 40.0) << r;
    lowQual += c[6] == "LowQual";
    multi += c[4].find(',') != std::string::npos;
  }
  EXPECT_GT(lowQual, 10);
  EXPECT_GT(multi, 3);

  // dbSNP entries at called sites: a multi-ALT entry holding the call's ALT
  // second, a deletion, a position with a non-matching entry before the
  // matching one, one differing only in ALT, and a symbolic <NON_REF> entry
  // (a match in gVCF output only).
  std::vector<std::vector<std::string>> snps, dels;
  for (const std::string& r : recs) {
    std::vector<std::string> c = columns(r);
    if (c[4].find(',') != std::string::npos) continue;
    (c[3].size() == 1 ? snps : dels).push_back(c);
  }
  ASSERT_GE(snps.size(), 4u);
  ASSERT_GE(dels.size(), 1u);
  auto other = [](const std::string& a, const std::string& b) {
    for (char x : std::string("ACGT"))
      if (a[0] != x && b[0] != x) return std::string(1, x);
    return std::string();
  };
  const std::vector<std::string>& a = snps[0];
  const std::vector<std::string>& b = snps[1];
  const std::vector<std::string>& c = snps[2];
  const std::vector<std::string>& d = snps[3];
  const std::vector<std::string>& e = dels[0];
  struct Entry {
    std::string pos, id, ref, alt;
  };
  std::vector<Entry> entries = {
      {a[1], "rsMulti", a[3], other(a[3], a[4]) + "," + a[4]},
      {b[1], "rsWrong", b[3], other(b[3], b[4])},
      {b[1], "rsSecond", b[3], b[4]},
      {c[1], "rsNoAlt", c[3], other(c[3], c[4])},
      {d[1], "rsSymbolic", d[3], "<NON_REF>"},
      {e[1], "rsDel", e[3], e[4]},
  };
  std::sort(entries.begin(), entries.end(),
            [](const Entry& x, const Entry& y) { return std::stol(x.pos) < std::stol(y.pos); });
  std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (const Entry& en : entries) text += a[0] + "\t" + en.pos + "\t" + en.id + "\t" + en.ref + "\t" + en.alt + "\t.\t.\t.\n";
  std::string db = dir_.file("db.vcf");
  testutil::writeFile(db, text);
  CommandResult made = testutil::runShell("bgzip " + db + " && tabix -p vcf " + db + ".gz");
  ASSERT_EQ(made.status, 0) << made.err;

  // Keyed by CHROM:POS.
  auto key = [&](const std::vector<std::string>& r) { return r[0] + ":" + r[1]; };
  std::map<std::string, std::string> expected = {
      {key(a), "rsMulti 1"}, {key(b), "rsSecond 1"}, {key(c), ". ."}, {key(d), ". ."}, {key(e), "rsDel 1"}};
  for (const char* mode : {"variant", "gvcf"}) {
    SCOPED_TRACE(mode);
    bool gvcf = std::string(mode) == "gvcf";
    std::string out = dir_.file(std::string("db_") + mode + ".vcf");
    callOk({"-t", "4", "--traverse_param", "10000/500"}, {"--emit_mode", mode, "--dbsnp", db + ".gz", out},
           gvcf ? 1 : 2);
    CommandResult q = testutil::run({"bcftools", "query", "-f", "%CHROM:%POS %ID %INFO/DB\n", out});
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.err, "");
    std::map<std::string, std::string> got;
    int withDb = 0;
    for (const std::string& l : varCallDriverLines(q.out)) {
      if (l.empty()) continue;
      size_t sp = l.find(' ');
      std::string pos = l.substr(0, sp);
      if (expected.count(pos)) got[pos] = l.substr(sp + 1);
      withDb += l.compare(l.size() - 2, 2, " 1") == 0;
    }
    std::map<std::string, std::string> want = expected;
    if (gvcf) {
      want[key(d)] = "rsSymbolic 1";
      // Sites of the two-sample run that the one-sample run leaves out.
      for (auto it = want.begin(); it != want.end();)
        it = got.count(it->first) ? std::next(it) : want.erase(it);
      EXPECT_GE(want.size(), 3u);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(withDb, std::count_if(want.begin(), want.end(), [](const std::pair<const std::string, std::string>& w) {
                return w.second.back() == '1';
              }));
  }
}

}  // namespace
