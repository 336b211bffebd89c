// TNsnv end to end: the driver on a simulated tumour/normal pair made once
// in the build tree, and on small SAM fixtures; outputs read back with the
// peers (bcftools, samtools).

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SomaticSimulation.h"
#include "support/TestUtil.h"

namespace {

using testutil::runShell;

using somaticsim::ref;
using somaticsim::sh;
using somaticsim::simulation;

testutil::CommandResult tnsnv(const std::string& dir, const std::string& args, const std::string& driverArgs = "") {
  return somaticsim::driver(dir, args, driverArgs);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

TEST(TNsnvRun, PairOutputsReadBackAndCallSomaticSites) {
  const std::string d = simulation(false);
  testutil::TempDir t;
  testutil::CommandResult r =
      tnsnv(d, "-t 4 -i tumor.bam -i normal.bam --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL --dbsnp "
               "dbsnp.vcf.gz --call_stats_out " + t.file("cs.txt") + " --stdcov_out " + t.file("cov.wig") +
               " --tumor_depth_out " + t.file("td.wig") + " " + t.file("out.vcf.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* counter : {"Engine_exec", "fetch:", "fetch_ref", "fetch_db", "fetch_vcf", "find_overlaps",
                              "stage1", "stage2", "stage3", "algo_cache_init"})
    EXPECT_NE(r.err.find(counter), std::string::npos) << counter;
  const std::vector<std::string> cs = lines(testutil::readFile(t.file("cs.txt")));
  ASSERT_GT(cs.size(), 50u);
  EXPECT_EQ("##kelmaro TNsnv", cs[0]);
  EXPECT_EQ(51u, split(cs[1], '\t').size());
  EXPECT_EQ("contig", split(cs[1], '\t')[0]);
  for (size_t i = 2; i < cs.size(); ++i) ASSERT_EQ(51u, split(cs[i], '\t').size()) << cs[i];
  EXPECT_EQ("track type=wiggle_0 name=SomaticCoverage", lines(testutil::readFile(t.file("cov.wig")))[0]);

  testutil::CommandResult h = runShell("bcftools view -h " + sh(t.file("out.vcf.gz")));
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ("", h.err);
  EXPECT_NE(h.out.find("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL"), std::string::npos);
  testutil::CommandResult q =
      runShell("bcftools query -f '[%GT\\t%AD\\t%FA\\t%DP]\\n' " + sh(t.file("out.vcf.gz")) + " | head -3");
  EXPECT_EQ(q.status, 0);
  EXPECT_NE(q.out.find("0/1\t"), std::string::npos);

  // Recall of the designed sites in the deep bins, and no call at a germline
  // site.
  testutil::CommandResult s = runShell(
      "cd " + sh(d) + " && bcftools query -f '%CHROM\\t%POS\\t%ALT\\t%INFO/AF\\n' -i 'strlen(REF)=1 && strlen(ALT)=1' "
      "somatic.vcf.gz");
  testutil::CommandResult g = runShell("cd " + sh(d) + " && bcftools query -f '%CHROM\\t%POS\\n' germline.vcf.gz");
  testutil::CommandResult p =
      runShell("bcftools query -f '%CHROM\\t%POS\\t%ALT\\n' -i 'FILTER=\"PASS\"' " + sh(t.file("out.vcf.gz")));
  std::set<std::string> pass;
  for (const std::string& l : lines(p.out)) pass.insert(l);
  std::map<std::string, std::pair<int, int>> byBin;
  for (const std::string& l : lines(s.out)) {
    const std::vector<std::string> f = split(l, '\t');
    auto& b = byBin[f[3]];
    ++b.second;
    if (pass.count(f[0] + "\t" + f[1] + "\t" + f[2])) ++b.first;
  }
  for (const char* bin : {"0.2", "0.4", "0.5"}) {
    SCOPED_TRACE(bin);
    ASSERT_GE(byBin[bin].second, 12);
    EXPECT_GE(byBin[bin].first, byBin[bin].second * 9 / 10);
  }
  int germlinePass = 0;
  for (const std::string& l : lines(g.out))
    for (const std::string& c : pass)
      if (c.compare(0, l.size() + 1, l + "\t") == 0) ++germlinePass;
  EXPECT_EQ(0, germlinePass);
}

TEST(TNsnvRun, OutputsDoNotDependOnThreadsStepsOrShards) {
  const std::string d = simulation(false);
  testutil::TempDir t;
  const std::string algo = "-i tumor.bam -i normal.bam --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL "
                           "--dbsnp dbsnp.vcf.gz --pon pon.vcf.gz --cosmic cosmic.vcf.gz";
  auto run = [&](const std::string& tag, const std::string& driverArgs) {
    std::string outs;
    for (const char* o : {"call_stats_out", "stdcov_out", "q20cov_out", "power_out", "tumor_depth_out",
                          "normal_depth_out"})
      outs += std::string(" --") + o + " " + t.file(tag + "." + o);
    testutil::CommandResult r = tnsnv(d, algo + outs + " " + t.file(tag + ".vcf.gz"), driverArgs);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  run("t1", "-t 1");
  run("t8", "-t 8");
  run("tp", "-t 3 --traverse_param 50000/1000");
  auto body = [&](const std::string& f) { return runShell("bcftools view -H " + sh(f)).out; };
  const std::string base = body(t.file("t1.vcf.gz"));
  ASSERT_FALSE(base.empty());
  for (const char* tag : {"t8", "tp"}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(base, body(t.file(std::string(tag) + ".vcf.gz")));
    for (const char* o : {"call_stats_out", "stdcov_out", "q20cov_out", "power_out", "tumor_depth_out",
                          "normal_depth_out"})
      EXPECT_EQ(testutil::readFile(t.file(std::string("t1.") + o)),
                testutil::readFile(t.file(std::string(tag) + "." + o)))
          << o;
  }

  // Sharded runs joined with --merge equal the whole run.
  const char* shards[] = {"NC_016833.1:1-40000", "NC_016833.1:40001-80000", "NC_016823.1"};
  std::string vcfs, txts;
  for (int i = 0; i < 3; ++i) {
    const std::string tag = "s" + std::to_string(i);
    testutil::CommandResult r = tnsnv(d,
                                      algo + " --call_stats_out " + t.file(tag + ".txt") + " " + t.file(tag + ".vcf.gz"),
                                      std::string("-t 2 --shard ") + shards[i]);
    ASSERT_EQ(r.status, 0) << r.err;
    vcfs += " " + t.file(tag + ".vcf.gz");
    txts += " " + t.file(tag + ".txt");
  }
  testutil::CommandResult m = runShell(sh(testutil::driverExe()) + " --algo TNsnv --merge " + t.file("m.vcf.gz") + vcfs);
  ASSERT_EQ(m.status, 0) << m.err;
  m = runShell(sh(testutil::driverExe()) + " --algo TNsnv --merge --merge_txt " + t.file("m.txt") + txts);
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(base, body(t.file("m.vcf.gz")));
  EXPECT_EQ(testutil::readFile(t.file("t1.call_stats_out")), testutil::readFile(t.file("m.txt")));
  // A part holding a site's line twice is refused, naming both lines.
  ASSERT_EQ(0, runShell("awk 'NR == 4 {print} {print}' " + sh(t.file("s1.txt")) + " > " + sh(t.file("twice.txt")) +
                        " && test $(wc -l < " + sh(t.file("twice.txt")) + ") -gt 4")
                   .status);
  m = runShell(sh(testutil::driverExe()) + " --algo TNsnv --merge --merge_txt " + t.file("t.txt") + " " +
               t.file("s0.txt") + " " + t.file("twice.txt") + " " + t.file("s2.txt"));
  EXPECT_EQ(m.status, 1);
  EXPECT_NE(m.err.find("Error: TNsnv: Invalid partial file " + t.file("twice.txt") + ": its line 5 ("),
            std::string::npos)
      << m.err;
  EXPECT_NE(m.err.find(") repeats its line 4: a record is given twice (write the part again by its shard run)"),
            std::string::npos)
      << m.err;
  EXPECT_NE(0, access(t.file("t.txt").c_str(), F_OK));
  // So is a part given twice, however its path is spelled.
  m = runShell(sh(testutil::driverExe()) + " --algo TNsnv --merge --merge_txt " + t.file("t.txt") + " " +
               t.file("s0.txt") + " " + t.file("s1.txt") + " " + t.path() + "/./s1.txt");
  EXPECT_EQ(m.status, 1);
  EXPECT_NE(m.err.find("Error: TNsnv: Invalid partial file " + t.path() + "/./s1.txt: it is given twice: it is the file " +
                       t.file("s1.txt") + ", given before it; give each part once"),
            std::string::npos)
      << m.err;
  EXPECT_NE(0, access(t.file("t.txt").c_str(), F_OK));
  // And a copy of a part: a part records its run's shards and job.
  ASSERT_EQ(0, runShell("cp " + sh(t.file("s1.txt")) + " " + sh(t.file("s1 copy.txt"))).status);
  m = runShell(sh(testutil::driverExe()) + " --algo TNsnv --merge --merge_txt " + t.file("t.txt") + " " +
               t.file("s0.txt") + " " + t.file("s1.txt") + " " + sh(t.file("s1 copy.txt")) + " " + t.file("s2.txt"));
  EXPECT_EQ(m.status, 1);
  EXPECT_NE(m.err.find("Error: TNsnv: Invalid partial file " + t.file("s1 copy.txt") + ": it is given twice: it holds "
                       "what " + t.file("s1.txt") + ", given before it, holds (the call statistics of the job's run "
                       "with --shard NC_016833.1:40001-80000); give each part once"),
            std::string::npos)
      << m.err;
  EXPECT_NE(0, access(t.file("t.txt").c_str(), F_OK));
  // The merged VCF equals the peer's concatenation of the parts.
  testutil::CommandResult c = runShell("bcftools concat" + vcfs + " | bcftools view -H");
  EXPECT_EQ(c.out, body(t.file("m.vcf.gz")));
  EXPECT_EQ(0, runShell("tabix -l " + sh(t.file("m.vcf.gz"))).status);

  // A part whose shards lie on both sides of another's: in either order the
  // records would leave genome order, so the merge is refused, naming both.
  // So are their call statistics, with the runs that take the place of the
  // part lying around the other, which, run as printed, join into the
  // whole run's.
  auto sharded = [&](const std::string& part, const std::string& shard) {
    testutil::CommandResult r = tnsnv(d, algo + " --call_stats_out " + t.file(part + ".txt") + " " +
                                             t.file(part + ".vcf.gz"),
                                      "-t 2 --shard " + shard);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  sharded("x", "NC_016833.1:1-20000,NC_016833.1:40001-80000,NC_016823.1");
  sharded("y", "NC_016833.1:20001-40000");
  for (const std::string& parts : {t.file("x.txt") + " " + t.file("y.txt"), t.file("y.txt") + " " + t.file("x.txt")}) {
    SCOPED_TRACE(parts);
    m = runShell(sh(testutil::driverExe()) + " --algo TNsnv --merge --merge_txt " + t.file("i.txt") + " " + parts);
    EXPECT_EQ(m.status, 1);
    EXPECT_NE(m.err.find("parts must be given in genome order: " + t.file("x.txt") + " (--shard "
                         "NC_016833.1:1-20000,NC_016833.1:40001-80000,NC_016823.1) lies on both sides of " +
                         t.file("y.txt") + " (--shard NC_016833.1:20001-40000): the shards of the two parts "
                         "interleave, so no order of them merges them; run the job's TNsnv run with --shard "
                         "NC_016833.1:1-20000 and one with --shard NC_016833.1:40001-80000,NC_016823.1 in place of " +
                         t.file("x.txt") + " and merge their parts with these: the part of --shard "
                         "NC_016833.1:1-20000 before " + t.file("y.txt") + ", the part of --shard "
                         "NC_016833.1:40001-80000,NC_016823.1 after " + t.file("y.txt") + "\n"),
              std::string::npos)
        << m.err;
    EXPECT_NE(0, access(t.file("i.txt").c_str(), F_OK));
  }
  sharded("x1", "NC_016833.1:1-20000");
  sharded("x2", "NC_016833.1:40001-80000,NC_016823.1");
  m = runShell(sh(testutil::driverExe()) + " --algo TNsnv --merge --merge_txt " + t.file("i.txt") + " " +
               t.file("x1.txt") + " " + t.file("y.txt") + " " + t.file("x2.txt"));
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(testutil::readFile(t.file("t1.call_stats_out")), testutil::readFile(t.file("i.txt")));
  for (const std::string& parts : {t.file("x.vcf.gz") + " " + t.file("y.vcf.gz"),
                                   t.file("y.vcf.gz") + " " + t.file("x.vcf.gz")}) {
    SCOPED_TRACE(parts);
    m = runShell(sh(testutil::driverExe()) + " --algo TNsnv --merge " + t.file("i.vcf.gz") + " " + parts);
    EXPECT_EQ(m.status, 1);
    EXPECT_NE(m.err.find("parts must be given in genome order: " + t.file("x.vcf.gz") + " (NC_016833.1:"),
              std::string::npos)
        << m.err;
    EXPECT_NE(m.err.find("the shards of the two parts interleave"), std::string::npos) << m.err;
    EXPECT_NE(0, access(t.file("i.vcf.gz").c_str(), F_OK));
  }
}

// TNsnv's merges take the parts of one job, all of it, each once: VCF parts
// of a run with the samples swapped, of other options, of another caller,
// a whole run's output or a set short of a shard are refused naming the
// part, and a part given twice as given twice, whatever its place; a part
// whose run named the samples' inputs in another order is one of the job.
// Call statistics of another pair's job are refused: they have no lanes.
// Call statistics short of lines, cut at a line's end, of other options over
// the same reads or short of a shard are refused with the run that writes
// the part again, and parts out of genome order as such; a part of another
// job over the same reads beside a set short of a shard is named to be left
// out; an emptied part, and a whole run's call statistics given as a part,
// with the shards the other parts leave out.
TEST(TNsnvRun, MergesTakeThePartsOfOneJobWholeAndOnce) {
  const std::string d = simulation(false);
  testutil::TempDir t;
  const std::string pair = "-i tumor.bam -i normal.bam --algo TNsnv ";
  const std::string samples = "--tumor_sample TUMOR --normal_sample NORMAL ";
  const char* shards[] = {"NC_016833.1:1-40000", "NC_016833.1:40001-80000", "NC_016823.1"};
  auto run = [&](const std::string& tag, const std::string& args, const std::string& shard) {
    const testutil::CommandResult r =
        tnsnv(d, args + "--call_stats_out " + t.file(tag + ".txt") + " " + t.file(tag + ".vcf.gz"),
              shard.empty() ? "" : "--shard " + shard);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  for (int i = 0; i < 3; ++i) run("s" + std::to_string(i), pair + samples, shards[i]);
  run("whole", pair + samples, "");
  run("swapped", pair + "--tumor_sample NORMAL --normal_sample TUMOR ", shards[1]);
  // The second shard with the inputs in the other order: the samples are
  // named, so it is the same job. Another pair's job whole: half the reads.
  run("reversed", "-i normal.bam -i tumor.bam --algo TNsnv " + samples, shards[1]);
  ASSERT_EQ(0, runShell("cd " + sh(d) + " && for s in tumor normal; do samtools view -b -s 0.5 -o " +
                        sh(t.file("half-")) + "$s.bam $s.bam && samtools index " + sh(t.file("half-")) + "$s.bam; done")
                   .status);
  run("half", "-i " + t.file("half-tumor.bam") + " -i " + t.file("half-normal.bam") + " --algo TNsnv " + samples,
      "NC_016833.1,NC_016823.1");
  run("lod", pair + samples + "--min_tumor_lod 2 ", shards[1]);
  const testutil::CommandResult hap =
      tnsnv(d, "-i tumor.bam -i normal.bam --algo TNhaplotyper " + samples + t.file("hap.vcf.gz"),
            std::string("--shard ") + shards[1]);
  ASSERT_EQ(hap.status, 0) << hap.err;
  const std::string s0 = t.file("s0"), s1 = t.file("s1"), s2 = t.file("s2");
  // Call statistics: five lines of calls deleted, cut at a line's end, and
  // emptied.
  ASSERT_EQ(0, runShell("sed '4,8d' " + sh(s1 + ".txt") + " > " + sh(t.file("short.txt")) + " && head -n 20 " +
                        sh(s1 + ".txt") + " > " + sh(t.file("cut.txt")) + " && : > " + sh(t.file("empty.txt")))
                   .status);
  // The second part as the build before wrote it (its record, without a
  // digest, second, and the count of its lines of calls last) and as the
  // build before that did (its record, of its job and shards, last).
  const std::string record = "grep '^##KelmaronPartRun=' " + sh(s1 + ".txt");
  const std::string calls = "sed -n '4,$p' " + sh(s1 + ".txt") + " | grep -v '^##KelmaronPartRun='";
  const std::string counted = "{ sed -n 2p " + sh(s1 + ".txt") + "; " + record + " | sed 's/;digest=[0-9a-f]*$//'; " +
                              "sed -n 3p " + sh(s1 + ".txt") + "; " + calls + "; echo \"##KelmaronPartLines=$(" +
                              calls + " | wc -l)\"; } > " + sh(t.file("counted.txt"));
  const std::string older = "{ sed -n '2,3p' " + sh(s1 + ".txt") + "; " + calls + "; " + record +
                            " | sed 's/;values=.*$//'; } > " + sh(t.file("older.txt"));
  ASSERT_EQ(0, runShell(counted + " && " + older).status);
  // The second part beginning with another shard than its record names:
  // one of the two changed since, and the digest says the first line, so
  // the parts given besides it tell which part to write again.
  ASSERT_EQ(0, runShell("sed '1s/40001-80000$/40001-80001/' " + sh(s1 + ".txt") + " > " + sh(t.file("first.txt")))
                   .status);
  const std::string s1Text = testutil::readFile(s1 + ".txt");
  const std::string s1Lines = std::to_string(std::count(s1Text.begin(), s1Text.end(), '\n'));
  const std::string again = "run again the TNsnv run with --shard NC_016833.1:40001-80000 that wrote it\n";
  struct Case {
    const char* merge;  // "--merge" or "--merge --merge_txt"
    std::vector<std::string> parts;
    std::string message;  // empty: merged into the whole run's
  } cases[] = {
      {"--merge", {s0 + ".vcf.gz", s1 + ".vcf.gz", s2 + ".vcf.gz"}, ""},
      {"--merge", {s0 + ".vcf.gz", t.file("reversed.vcf.gz"), s2 + ".vcf.gz"}, ""},
      {"--merge", {s0 + ".vcf.gz", t.file("swapped.vcf.gz"), s2 + ".vcf.gz"},
       "Invalid partial file " + t.file("swapped.vcf.gz") + ": it is not a part of the job of " + s0 +
           ".vcf.gz: its command line has '--normal_sample TUMOR' where that of " + s0 +
           ".vcf.gz has '--normal_sample NORMAL'"},
      {"--merge", {s0 + ".vcf.gz", t.file("lod.vcf.gz"), s2 + ".vcf.gz"},
       "Invalid partial file " + t.file("lod.vcf.gz") + ": it is not a part of the job of " + s0 +
           ".vcf.gz: its command line has '--min_tumor_lod 2', which that of " + s0 + ".vcf.gz lacks"},
      {"--merge", {s0 + ".vcf.gz", t.file("hap.vcf.gz"), s2 + ".vcf.gz"},
       "Invalid partial file " + t.file("hap.vcf.gz") + ": it was not written by TNsnv"},
      {"--merge", {s0 + ".vcf.gz", t.file("whole.vcf.gz")},
       "Invalid partial file " + t.file("whole.vcf.gz") + ": it is the output of a whole run"},
      {"--merge", {s0 + ".vcf.gz", s1 + ".vcf.gz"}, "No partial file holds NC_016823.1: a part of the job is "
                                                    "missing (2 partial files given)"},
      {"--merge", {s0 + ".vcf.gz", s1 + ".vcf.gz", s2 + ".vcf.gz", s1 + ".vcf.gz"},
       "Invalid partial file " + s1 + ".vcf.gz: it is given twice"},
      {"--merge --merge_txt", {s0 + ".txt", s1 + ".txt", s2 + ".txt"}, ""},
      {"--merge --merge_txt", {s0 + ".txt", t.file("reversed.txt"), s2 + ".txt"}, ""},
      {"--merge --merge_txt", {s0 + ".txt", s1 + ".txt", s2 + ".txt", t.file("half.txt")},
       "Invalid partial file " + t.file("half.txt") + ": it is a part of another job than " + s0 + ".txt ("},
      {"--merge --merge_txt", {s0 + ".txt", t.file("short.txt"), s2 + ".txt"},
       "Invalid partial file " + t.file("short.txt") + ": what it holds is not what its run wrote (the digest its "
           "record holds of the lines before it differs): it was changed since; " + again},
      {"--merge --merge_txt", {s0 + ".txt", t.file("cut.txt"), s2 + ".txt"},
       "Invalid partial file " + t.file("cut.txt") + ": it is cut short: its record, which ends a part, is missing "
           "after 17 lines of calls, so lines its run wrote may be missing: " + again},
      {"--merge --merge_txt", {s0 + ".txt", t.file("first.txt"), s2 + ".txt"},
       "Invalid partial file " + t.file("first.txt") + ": its line " + s1Lines + ", the record of the run that wrote "
           "it, is damaged: the parts given besides it leave out NC_016833.1:40001-80000 of the job of " + s0 +
           ".txt (40000 of its 85153 bases are in no part given): run the job's TNsnv run with --shard "
           "NC_016833.1:40001-80000 in place of " + t.file("first.txt") + " and merge its part with these: the part "
           "of --shard NC_016833.1:40001-80000 between " + s0 + ".txt and " + s2 + ".txt\n"},
      {"--merge --merge_txt", {s0 + ".txt", t.file("counted.txt"), s2 + ".txt"}, ""},
      {"--merge --merge_txt", {s0 + ".txt", t.file("older.txt"), s2 + ".txt"},
       "Invalid partial file " + t.file("older.txt") + ": it was written by an older build, whose parts record neither "
           "what they hold nor where it lies on their job's genome, so whether it is whole and what the other parts "
           "must hold cannot be checked: run again the TNsnv run with --shard NC_016833.1:40001-80000 that wrote it "
           "and give its part in its place\n"},
      {"--merge --merge_txt", {s0 + ".txt", t.file("empty.txt"), s2 + ".txt"},
       "Invalid partial file " + t.file("empty.txt") + ": it is empty (0 bytes), where a part holds at least the "
           "record of its run: the parts given besides it leave out NC_016833.1:40001-80000 of the job of " + s0 +
           ".txt (40000 of its 85153 bases are in no part given): run the job's TNsnv run with --shard "
           "NC_016833.1:40001-80000 in place of " + t.file("empty.txt") + " and merge its part with these: the part "
           "of --shard NC_016833.1:40001-80000 between " + s0 + ".txt and " + s2 + ".txt\n"},
      {"--merge --merge_txt", {s0 + ".txt", s1 + ".txt", s2 + ".txt", t.file("whole.txt")},
       "Invalid partial file " + t.file("whole.txt") + ": it holds no record of the run of a shard: it is a whole "
           "run's call statistics or a merge's, or a part cut short before its record or written by a build before "
           "parts recorded their run: the parts given besides it hold the whole of their job: merge them without "
           "it\n"},
      {"--merge --merge_txt", {s0 + ".txt", t.file("lod.txt"), s1 + ".txt", s2 + ".txt"},
       "Invalid partial file " + s1 + ".txt: it holds the call statistics of NC_016833.1:40001-80000 of the reads "
           "that " + t.file("lod.txt") + ", given before it, holds the call statistics of too (its run read the same "
           "reads as -i, in a job of other options): the reads of an input over a stretch are counted once; leave out " +
           t.file("lod.txt") + ", a part of another job than that of " + s0 + ".txt\n"},
      {"--merge --merge_txt", {t.file("lod.txt"), s1 + ".txt"},
       "Invalid partial file " + s1 + ".txt: it holds the call statistics of NC_016833.1:40001-80000 of the reads "
           "that " + t.file("lod.txt") + ", given before it, holds the call statistics of too"},
      {"--merge --merge_txt", {s0 + ".txt", s2 + ".txt"},
       "No partial file holds NC_016833.1:40001-80000 of the job of " + s0 + ".txt: a part of the job is missing"},
      // A part of another job over the same reads in the gap: left out.
      {"--merge --merge_txt", {s0 + ".txt", t.file("swapped.txt"), s2 + ".txt"},
       "No partial file holds NC_016833.1:40001-80000 of the job of " + s0 + ".txt: a part of the job is missing "
           "(40000 of its 85153 bases are in no part given; 2 partial files of the job given): leave out " +
           t.file("swapped.txt") + ", a part of another job than that of " + s0 + ".txt over the same reads (its "
           "run's options or inputs differ from those of the run of " + s0 + ".txt), which a merge counts once; run "
           "the job's TNsnv run with --shard NC_016833.1:40001-80000 and merge its part with these: the part of "
           "--shard NC_016833.1:40001-80000 between " + s0 + ".txt and " + s2 + ".txt\n"},
      // Joined in the order given, they would leave genome order.
      {"--merge --merge_txt", {s1 + ".txt", s0 + ".txt", s2 + ".txt"},
       "Invalid partial file " + s0 + ".txt: parts must be given in genome order: " + s0 +
           ".txt (--shard NC_016833.1:1-40000) before " + s1 + ".txt (--shard NC_016833.1:40001-80000)\n"},
  };
  const std::string out = t.file("m.out");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string args;
    for (const std::string& p : c.parts) args += " " + sh(p);
    const testutil::CommandResult m =
        runShell(sh(testutil::driverExe()) + " --algo TNsnv " + c.merge + " " + sh(out) + args);
    if (c.message.empty()) {
      EXPECT_EQ(m.status, 0) << m.err;
      if (std::string(c.merge) == "--merge")
        EXPECT_EQ(runShell("bcftools view -H " + sh(out)).out,
                  runShell("bcftools view -H " + sh(t.file("whole.vcf.gz"))).out);
      else
        EXPECT_EQ(testutil::readFile(out), testutil::readFile(t.file("whole.txt")));
      std::remove(out.c_str());
      continue;
    }
    EXPECT_EQ(m.status, 1);
    EXPECT_NE(m.err.find("Error: TNsnv: " + c.message), std::string::npos) << m.err;
    EXPECT_NE(0, access(out.c_str(), F_OK));
  }
  // A VCF merge's output records the shards it joined: beside a part it
  // holds, it is refused as given twice.
  const std::string merged = t.file("m.vcf.gz");
  ASSERT_EQ(runShell(sh(testutil::driverExe()) + " --algo TNsnv --merge " + sh(merged) + " " + sh(s0 + ".vcf.gz") +
                     " " + sh(s1 + ".vcf.gz") + " " + sh(s2 + ".vcf.gz"))
                .status,
            0);
  const testutil::CommandResult m = runShell(sh(testutil::driverExe()) + " --algo TNsnv --merge " + sh(out) + " " +
                                             sh(merged) + " " + sh(s2 + ".vcf.gz"));
  EXPECT_EQ(m.status, 1);
  EXPECT_NE(m.err.find("Error: TNsnv: Invalid partial file " + s2 + ".vcf.gz: it holds NC_016823.1:1-5153, which " +
                       merged + " (a merge's output, of the parts of --shard NC_016833.1:1-40000 --shard "
                       "NC_016833.1:40001-80000 --shard NC_016823.1) holds too: a shard is given twice"),
            std::string::npos)
      << m.err;
}

// A part cut short (a copy that stopped) is refused before anything is
// written, as every merge refuses it, naming the run that writes it again:
// a VCF part cut where its last block of records begins, beside the index
// of the whole part (which would fail to load), and a table cut inside its
// last line (which would run into the next part's first), whose run the
// shards it begins with name. Written again by
// that run, the parts merge as the whole ones do. A plain part named
// .vcf.gz is no part cut short: it is refused as not BGZF, with the bgzip
// and tabix commands that mend it, and merges once they are run as printed.
TEST(TNsnvRun, AMergePartCutShortIsRefusedNamingTheRunThatWritesItAgain) {
  const std::string d = simulation(false);
  testutil::TempDir t;
  const std::string algo = "-i tumor.bam -i normal.bam --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL";
  const char* shards[] = {"NC_016833.1:1-40000", "NC_016833.1:40001-80000,NC_016823.1"};
  auto part = [&](int i, const std::string& vcf, const std::string& txt) {
    testutil::CommandResult r =
        tnsnv(d, algo + " --call_stats_out " + t.file(txt) + " " + t.file(vcf), std::string("--shard ") + shards[i]);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  part(0, "p0.vcf.gz", "p0.txt");
  part(1, "p1.vcf.gz", "p1.txt");
  auto merge = [&](bool txt, const std::string& second) {
    const std::string out = t.file(txt ? "m.txt" : "m.vcf.gz");
    runShell("rm -f " + sh(out));
    return runShell(sh(testutil::driverExe()) + " --algo TNsnv --merge " + (txt ? "--merge_txt " : "") + out + " " +
                    t.file(txt ? "p0.txt" : "p0.vcf.gz") + " " + second);
  };
  ASSERT_EQ(merge(false, t.file("p1.vcf.gz")).status, 0);
  ASSERT_EQ(merge(true, t.file("p1.txt")).status, 0);
  const std::string vcfBody = runShell("bcftools view -H " + sh(t.file("m.vcf.gz"))).out;
  const std::string table = testutil::readFile(t.file("m.txt"));
  ASSERT_FALSE(vcfBody.empty());
  // Where each BGZF block of the VCF part begins (its BSIZE is the block's
  // length - 1).
  const std::string bytes = testutil::readFile(t.file("p1.vcf.gz"));
  std::vector<size_t> blocks;
  for (size_t at = 0; at + 28 <= bytes.size(); at += (testutil::le32At(bytes, at + 16) & 0xffff) + 1)
    blocks.push_back(at);
  ASSERT_GE(blocks.size(), 4u);  // header, records line, records, end-of-file block
  const std::string cutVcf = t.file("cut.vcf.gz"), cutTxt = t.file("cut.txt");
  const std::string again = std::string("run again the TNsnv run with --shard ") + shards[1] + " that wrote it\n";
  // The table cut inside its last line, its record.
  const std::string p1 = testutil::readFile(t.file("p1.txt"));
  const std::string p1Lines = std::to_string(std::count(p1.begin(), p1.end(), '\n'));
  const std::string cutLine = "it is cut short (its line " + p1Lines + " ends without a line feed), so lines its run "
                              "wrote are missing: " + again;
  struct Case {
    bool txt;
    std::string path, make, why;
  } cases[] = {
      {false, cutVcf,
       "head -c " + std::to_string(blocks[blocks.size() - 2]) + " " + t.file("p1.vcf.gz") + " > " + cutVcf +
           " && cp " + t.file("p1.vcf.gz") + ".tbi " + cutVcf + ".tbi",
       "it is cut short (it has no end-of-file block, which ends every whole BGZF file), so records its run wrote "
       "are missing: " + again},
      {true, cutTxt, "head -c -3 " + t.file("p1.txt") + " > " + cutTxt, cutLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(runShell(c.make).status, 0);
    testutil::CommandResult m = merge(c.txt, c.path);
    EXPECT_EQ(m.status, 1);
    EXPECT_NE(m.err.find("Error: TNsnv: Invalid partial file " + c.path + ": " + c.why), std::string::npos) << m.err;
    EXPECT_NE(0, access(t.file(c.txt ? "m.txt" : "m.vcf.gz").c_str(), F_OK));
    // The run that wrote it, again.
    part(1, c.txt ? "p1.vcf.gz" : "cut.vcf.gz", c.txt ? "cut.txt" : "p1.txt");
    m = merge(c.txt, c.path);
    ASSERT_EQ(m.status, 0) << m.err;
    if (c.txt)
      EXPECT_EQ(testutil::readFile(t.file("m.txt")), table);
    else
      EXPECT_EQ(runShell("bcftools view -H " + sh(t.file("m.vcf.gz"))).out, vcfBody);
  }
  // A table is merged as the plain text its writer writes, whatever its
  // name: tables named .gz merge as the others do, and one cut inside its
  // last line is refused as cut short, not as a file that should be BGZF.
  ASSERT_EQ(runShell("cp " + t.file("p0.txt") + " " + t.file("p0.txt.gz") + " && cp " + t.file("p1.txt") + " " +
                     t.file("p1.txt.gz") + " && head -c -3 " + t.file("p1.txt") + " > " + t.file("cut.txt.gz"))
                .status,
            0);
  for (const char* second : {"p1.txt.gz", "cut.txt.gz"}) {
    SCOPED_TRACE(second);
    const bool cut = std::string(second) == "cut.txt.gz";
    runShell("rm -f " + sh(t.file("m.txt")));
    testutil::CommandResult m = runShell(sh(testutil::driverExe()) + " --algo TNsnv --merge --merge_txt " +
                                         t.file("m.txt") + " " + t.file("p0.txt.gz") + " " + t.file(second));
    if (cut) {
      EXPECT_EQ(m.status, 1);
      EXPECT_NE(m.err.find("Error: TNsnv: Invalid partial file " + t.file(second) + ": " + cutLine), std::string::npos)
          << m.err;
    } else {
      ASSERT_EQ(m.status, 0) << m.err;
      EXPECT_EQ(testutil::readFile(t.file("m.txt")), table);
    }
  }
  const std::string plain = t.file("plain.vcf.gz");
  ASSERT_EQ(runShell("bgzip -dc " + sh(t.file("p1.vcf.gz")) + " > " + sh(plain)).status, 0);
  testutil::CommandResult m = merge(false, plain);
  EXPECT_EQ(m.status, 1);
  const std::string fix = "bgzip -c " + plain + " > " + plain + ".tmp && mv " + plain + ".tmp " + plain +
                          " && tabix -f -p vcf " + plain;
  EXPECT_NE(m.err.find("Error: TNsnv: Invalid partial file " + plain +
                       ": it is plain text, not BGZF-compressed as its name (.gz) says: compress it in place and "
                       "index it with " + fix + "\n"),
            std::string::npos)
      << m.err;
  EXPECT_NE(0, access(t.file("m.vcf.gz").c_str(), F_OK));
  ASSERT_EQ(runShell(fix).status, 0);
  m = merge(false, plain);
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(runShell("bcftools view -H " + sh(t.file("m.vcf.gz"))).out, vcfBody);
}

TEST(TNsnvRun, PanelOfNormalsRejectsOnlyItsSites) {
  const std::string d = simulation(false);
  testutil::TempDir t;
  const std::string algo = "-t 4 -i tumor.bam -i normal.bam --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL ";
  ASSERT_EQ(0, tnsnv(d, algo + "--call_stats_out " + t.file("a.txt") + " " + t.file("a.vcf.gz")).status);
  ASSERT_EQ(0, tnsnv(d, algo + "--cosmic cosmic.vcf.gz --pon pon.vcf.gz --call_stats_out " + t.file("b.txt") + " " +
                            t.file("b.vcf.gz"))
                   .status);
  auto sites = [&](const std::string& f) {
    std::set<std::string> s;
    for (const std::string& l : lines(runShell("cd " + sh(d) + " && bcftools query -f '%CHROM\\t%POS\\n' " + f).out))
      s.insert(l);
    return s;
  };
  const std::set<std::string> pon = sites("pon.vcf.gz"), cosmic = sites("cosmic.vcf.gz");
  auto table = [&](const std::string& f) {
    std::map<std::string, std::vector<std::string>> rows;
    const std::vector<std::string> ls = lines(testutil::readFile(f));
    for (size_t i = 2; i < ls.size(); ++i) {
      std::vector<std::string> c = split(ls[i], '\t');
      rows[c[0] + "\t" + c[1]] = c;
    }
    return rows;
  };
  auto a = table(t.file("a.txt")), b = table(t.file("b.txt"));
  int atPon = 0;
  for (auto& kv : b) {
    const bool inPon = pon.count(kv.first), inCosmic = cosmic.count(kv.first);
    if (inPon && !inCosmic) {
      ++atPon;
      EXPECT_EQ("REJECT", kv.second[50]);
      EXPECT_NE(kv.second[49].find("seen_in_panel_of_normals"), std::string::npos);
    } else if (!inPon && !inCosmic) {
      std::vector<std::string> want = a[kv.first];
      EXPECT_EQ(want, kv.second) << kv.first;
    }
  }
  EXPECT_GT(atPon, 5);
}

TEST(TNsnvRun, TumorOnlyRun) {
  const std::string d = simulation(false);
  testutil::TempDir t;
  testutil::CommandResult r = tnsnv(d, "-t 4 -i tumor.bam --algo TNsnv --tumor_sample TUMOR --call_stats_out " +
                                           t.file("cs.txt") + " --q20cov_out " + t.file("q20.wig") + " " +
                                           t.file("out.vcf.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  testutil::CommandResult h = runShell("bcftools view -h " + sh(t.file("out.vcf.gz")) + " | tail -1");
  EXPECT_EQ("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\n", h.out);
  const std::vector<std::string> cs = lines(testutil::readFile(t.file("cs.txt")));
  ASSERT_GT(cs.size(), 2u);
  for (size_t i = 2; i < cs.size(); ++i) {
    const std::vector<std::string> c = split(cs[i], '\t');
    EXPECT_EQ("none", c[6]);
    EXPECT_EQ("TT", c[33]);
    EXPECT_EQ("-0.301030", c[34]);
  }
  for (const std::string& l : lines(testutil::readFile(t.file("q20.wig"))))
    if (l[0] != 't' && l[0] != 'f') {
      ASSERT_EQ("0", l);
    }
}

// Depths written by TNsnv against samtools depth of the same reads (mates
// never overlap here; TNsnv counts only A, C, G and T).
TEST(TNsnvRun, DepthTracksEqualPeerDepth) {
  const std::string d = simulation(true);
  testutil::TempDir t;
  testutil::CommandResult r =
      tnsnv(d, "-t 4 -i tumor.bam -i normal.bam --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL --dbsnp "
               "dbsnp.vcf.gz --tumor_depth_out " + t.file("td.wig") + " --normal_depth_out " + t.file("nd.wig") +
               " --stdcov_out " + t.file("std.wig") + " " + t.file("out.vcf.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto wiggle = [&](const std::string& f) {
    std::map<std::string, long> v;
    std::string contig;
    long pos = 0;
    bool first = true;
    long lastEnd = -1;
    std::string lastContig;
    for (const std::string& l : lines(testutil::readFile(f))) {
      if (first) {
        EXPECT_EQ("track type=wiggle_0 name=SomaticCoverage", l);
        first = false;
        continue;
      }
      if (l.compare(0, 10, "fixedStep ") == 0) {
        const size_t c = l.find("chrom=") + 6, s = l.find(" start=");
        contig = l.substr(c, s - c);
        pos = std::stol(l.substr(s + 7));
        if (contig == lastContig) {
          EXPECT_GT(pos, lastEnd) << "overlapping or adjacent blocks in " << f;
        }
        continue;
      }
      v[contig + ":" + std::to_string(pos)] = std::stol(l);
      lastContig = contig;
      lastEnd = pos;
      ++pos;
    }
    return v;
  };
  const auto td = wiggle(t.file("td.wig")), nd = wiggle(t.file("nd.wig")), st = wiggle(t.file("std.wig"));
  ASSERT_GT(td.size(), 80000u);
  auto peer = [&](const std::string& bam) {
    std::map<std::string, long> v;
    testutil::CommandResult p = runShell("cd " + sh(d) + " && samtools depth -a -Q 1 -q 5 " + bam);
    for (const std::string& l : lines(p.out)) {
      const std::vector<std::string> f = split(l, '\t');
      v[f[0] + ":" + f[1]] = std::stol(f[2]);
    }
    return v;
  };
  const auto pt = peer("tumor.bam"), pn = peer("normal.bam");
  int compared = 0, differ = 0;
  for (const auto& kv : pt) {
    auto it = td.find(kv.first);
    const long ours = it == td.end() ? 0 : it->second;
    auto jt = pn.find(kv.first);
    auto kt = nd.find(kv.first);
    const long theirsN = jt == pn.end() ? 0 : jt->second, oursN = kt == nd.end() ? 0 : kt->second;
    ++compared;
    if (ours != kv.second || (it != td.end() && oursN != theirsN)) ++differ;
  }
  EXPECT_GT(compared, 80000);
  // Reference N positions carry no value at all; read bases other than
  // A, C, G, T are rare in simulated reads.
  EXPECT_LT(differ, compared / 1000) << differ;
  // Standard coverage is 1 exactly where the depths reach their thresholds.
  testutil::CommandResult db = runShell("cd " + sh(d) + " && bcftools query -f '%CHROM:%POS\\n' dbsnp.vcf.gz");
  std::set<std::string> dbsnp;
  for (const std::string& l : lines(db.out)) dbsnp.insert(l);
  for (const auto& kv : st) {
    const long need = dbsnp.count(kv.first) ? 19 : 8;
    const long want = td.at(kv.first) >= 14 && nd.at(kv.first) >= need ? 1 : 0;
    ASSERT_EQ(want, kv.second) << kv.first;
  }
}

TEST(TNsnvRun, SimulationIsReproducibleAndDocumented) {
  testutil::TempDir t;
  const std::string script = std::string(DRIVER_SOURCE_DIR) + "/scripts/simulate-tumor-normal.sh";
  // Two runs of the same arguments give the same files. A shallow pair
  // goes through every step a deep one does, in a fraction of the time.
  for (const char* out : {"first", "again"}) {
    testutil::CommandResult r = runShell("bash " + sh(script) + " -r " + ref() + " -o " + sh(t.file(out)) +
                                         " --tumor-depth 10 --normal-depth 5 --insert 500 --insert-sd 10");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string d = t.file("first");
  for (const char* f : {"normal.bam", "tumor.bam", "germline.vcf.gz", "somatic.vcf.gz", "dbsnp.vcf.gz",
                        "cosmic.vcf.gz", "pon.vcf.gz", "af.vcf.gz"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(testutil::readFile(d + "/" + f) == testutil::readFile(t.file("again/") + f));
    if (std::string(f).find("vcf") != std::string::npos) {
      EXPECT_EQ(0, runShell("bcftools view " + sh(d + "/" + f) + " > /dev/null").status);
    }
  }
  EXPECT_NE(runShell("samtools view -H " + sh(d + "/tumor.bam")).out.find("SM:TUMOR"), std::string::npos);
  EXPECT_NE(runShell("samtools view -H " + sh(d + "/normal.bam")).out.find("SM:NORMAL"), std::string::npos);
  EXPECT_NE(runShell("samtools view -c " + sh(d + "/tumor.bam")).out, "0\n");
}

}  // namespace
