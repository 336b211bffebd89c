#include "readdata/vcf/VcfSorter.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/OutputFiles.h"
#include "base/coop.h"
#include "IndexTestUtil.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/LinearIndex.h"
#include "support/TestUtil.h"

namespace {

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string vcfSorterText(const std::string& path) {
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) return testutil::run({"bgzip", "-dc", path}).out;
  return testutil::readFile(path);
}

std::string body(const std::string& vcf) {
  std::string out;
  for (size_t p = 0; p < vcf.size();) {
    size_t nl = vcf.find('\n', p);
    if (vcf[p] != '#') out += vcf.substr(p, nl - p + 1);
    p = nl + 1;
  }
  return out;
}

struct Names {
  std::vector<std::string> names;
  std::vector<Contig> contigs;
  explicit Names(const std::vector<std::pair<std::string, uint32_t>>& list) {
    for (const auto& c : list) names.push_back(c.first);
    for (size_t i = 0; i < list.size(); ++i) contigs.push_back(Contig{names[i].c_str(), 0, list[i].second});
  }
};

const std::vector<std::pair<std::string, uint32_t>> kVcfSorterContigs = {{"chrA", 3000000}, {"chrB", 900000}, {"chrC", 40000}};

TEST(VcfSorterTest, MaxLenAndGroups) {
  struct Case {
    const char* text;
    size_t value;
  } cases[] = {{nullptr, 1048576}, {"", 1048576}, {"2M", 2097152}, {"512k", 524288}, {"4096", 4096},
               {"1G", 1073741824}, {"0", 1048576}, {"-5", 1048576}};
  for (const Case& c : cases) EXPECT_EQ(readVcfMaxLen(c.text), c.value) << (c.text ? c.text : "null");
  // A value set is meant to change the run: one that is no size is refused.
  for (const char* text : {"100x", "1MB", "2T"}) {
    try {
      readVcfMaxLen(text);
      ADD_FAILURE() << text << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("VCF_MAX_LEN must be a whole number of bytes up to 1099511627776 "
                                                   "(K, M or G may follow; 0 or less: the default), not ") + text);
    }
  }

  std::vector<std::string> names;
  for (int i = 0; i < 3366; ++i) names.push_back("c" + std::to_string(i));
  std::vector<Contig> contigs;
  for (const auto& n : names) contigs.push_back(Contig{n.c_str(), 0, 100});
  VcfSorter sorter("Sort", &contigs, "/dev/null/x.vcf");
  const auto& groups = sorter.groupTable();
  ASSERT_EQ(groups.size(), 3366u);
  EXPECT_EQ(std::count(groups.begin(), groups.end(), 0), 14);
  EXPECT_EQ(std::count(groups.begin(), groups.end(), 37), 14);
  EXPECT_EQ(std::count(groups.begin(), groups.end(), 38), 13);
  EXPECT_EQ(std::count(groups.begin(), groups.end(), 255), 13);
  EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end()));
}

// A shuffled VCF sorted by us equals bcftools sort, with a .tbi that tabix
// uses, the same bytes with 1 and 8 pool threads, no temporary file left.
TEST(VcfSorterTest, SortShuffledEqualsPeerAndLeavesNoTemporaries) {
  testutil::TempDir dir;
  std::vector<indextest::Rec> recs;
  std::string sorted = indextest::makeVcf(kVcfSorterContigs, 3000, 19, &recs);
  // Distinct positions per contig so that the peer's order is fully defined.
  std::string header = sorted.substr(0, sorted.size() - body(sorted).size());
  std::vector<std::string> lines;
  std::string prev;
  for (const auto& r : recs) {
    std::string key = r.contig + ":" + std::to_string(r.start);
    if (key == prev) continue;
    prev = key;
    lines.push_back(r.line + "\n");
  }
  std::string expectedBody;
  for (const auto& l : lines) expectedBody += l;
  std::mt19937 rng(2);
  std::shuffle(lines.begin(), lines.end(), rng);
  std::string in1 = dir.file("in1.vcf"), in2 = dir.file("in2.vcf");
  std::string half1 = header, half2 = "##fileformat=VCFv4.2\n";
  for (size_t i = 0; i < lines.size(); ++i) (i % 2 ? half2 : half1) += lines[i];
  half2.pop_back();  // a last line without newline is not joined to the next
  testutil::writeFile(in1, half1);
  testutil::writeFile(in2, half2);
  std::string all = dir.file("all.vcf");
  testutil::writeFile(all, half1 + body(half2 + "\n"));
  ASSERT_EQ(testutil::runShell("bcftools sort -Oz -o '" + dir.file("peer.vcf.gz") + "' '" + all +
                                 "' 2>/dev/null && tabix -p vcf '" + dir.file("peer.vcf.gz") + "'")
                .status,
            0);

  Names names(kVcfSorterContigs);
  std::string tmp = dir.file("tmp");
  ASSERT_EQ(testutil::runShell("mkdir '" + tmp + "'").status, 0);
  std::string outputs[2];
  int k = 0;
  for (int threads : {1, 8}) {
    thread_coop pool;
    pool.start(threads);
    std::string out = dir.file("sorted" + std::to_string(threads) + ".vcf.gz");
    sortVcfFile("Sort", names.contigs, {in1, in2}, out, tmp, nullptr, &pool);
    pool.leave();
    pool.join();
    outputs[k++] = out;
    EXPECT_TRUE(listDir(tmp).empty());
    EXPECT_TRUE(body(vcfSorterText(out)) == expectedBody);
    EXPECT_TRUE(body(vcfSorterText(out)) == body(vcfSorterText(dir.file("peer.vcf.gz"))));
  }
  EXPECT_EQ(testutil::readFile(outputs[0]), testutil::readFile(outputs[1]));
  EXPECT_EQ(testutil::readFile(outputs[0] + ".tbi"), testutil::readFile(outputs[1] + ".tbi"));
  auto t = testutil::run({"tabix", outputs[0], "chrB:100000-600000", "chrC"});
  EXPECT_EQ(t.err, "");
  auto peer = testutil::run({"tabix", dir.file("peer.vcf.gz"), "chrB:100000-600000", "chrC"});
  EXPECT_FALSE(t.out.empty());
  EXPECT_TRUE(t.out == peer.out);
  auto view = testutil::run({"bcftools", "view", "-H", outputs[0]});
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.err, "");

  // Without a pool, into a plain file with an .idx, no temporary directory:
  // unique files beside the output, all removed.
  std::string sub = dir.file("plain");
  ASSERT_EQ(testutil::runShell("mkdir '" + sub + "'").status, 0);
  sortVcfFile("Sort", names.contigs, {in1, in2}, sub + "/out.vcf", "", nullptr, nullptr);
  EXPECT_EQ(listDir(sub), (std::vector<std::string>{"out.vcf", "out.vcf.idx"}));
  EXPECT_TRUE(body(testutil::readFile(sub + "/out.vcf")) == expectedBody);
}

// Lines of a contig longer than 2^29 that reach past position 536870912,
// the last a .tbi holds, are sorted as any others, their group in several
// chunks, into an output that gets no .tbi (its writer says why) and leaves
// no temporary file, where the merge refused the group's own index. The
// other groups keep their compressed files.
TEST(VcfSorterTest, LinesPastWhatATbiHoldsAreSortedWithoutOne) {
  testutil::TempDir dir;
  Names names({{"c1", 1000}, {"big", 700000000}, {"c3", 3000}});
  const std::string in = dir.file("in.txt"), out = dir.file("out.txt.gz"), tmp = dir.file("tmp");
  ASSERT_EQ(testutil::runShell("mkdir " + tmp).status, 0);
  testutil::writeFile(in, "big\t600000000\t.\tA\nc3\t2\t.\tA\nbig\t536870912\t.\tAC\nc1\t10\t.\tA\nbig\t5\t.\tA\n"
                          "big\t536870912\t.\tA\n");
  testing::internal::CaptureStderr();
  {
    VcfSorter sorter("Sort", &names.contigs, out, 2, 3);  // 2 lines per chunk, a group a contig
    sorter.setTempDir(tmp);
    sorter.add(in.c_str());
    sorter.finish();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(body(vcfSorterText(out)), "c1\t10\t.\tA\nbig\t5\t.\tA\nbig\t536870912\t.\tA\nbig\t536870912\t.\tAC\n"
                                      "big\t600000000\t.\tA\nc3\t2\t.\tA\n");
  EXPECT_NE(err.find("Records of " + out + " are out of range for tabix index: the first, big:536870912, "),
            std::string::npos)
      << err;
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"in.txt", "out.txt.gz", "tmp"}));
  EXPECT_TRUE(listDir(tmp).empty());
}

// A sorter whose output cannot be written (a full disk: the output is
// /dev/full) fails while it appends a group; the cleanup of the failed run
// then leaves none of its files, neither the group files nor their indexes.
TEST(VcfSorterTest, FailedOutputLeavesNothingAfterTheRunsCleanup) {
  testutil::TempDir dir;
  std::string tmp = dir.file("tmp"), in = dir.file("in.vcf"), out = dir.file("out.vcf.gz");
  ASSERT_EQ(testutil::runShell("mkdir '" + tmp + "' && ln -s /dev/full '" + out + "'").status, 0);
  // A group of more than the output's buffer: written while it is appended.
  testutil::writeFile(in, indextest::makeVcf(kVcfSorterContigs, 30000, 19, nullptr));
  const std::string err = dir.file("child.err");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!freopen(err.c_str(), "w", stderr)) _exit(3);
    Names names(kVcfSorterContigs);
    try {
      sortVcfFile("Sort", names.contigs, {in}, out, tmp, nullptr, nullptr);
      _exit(2);
    } catch (const std::runtime_error& e) {
      fprintf(stderr, "%s", e.what());
    }
    OutputFiles::run().discard();
    std::fflush(stderr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status)) << testutil::readFile(err);
  EXPECT_NE(std::string::npos, testutil::readFile(err).find("No space left on device")) << testutil::readFile(err);
  EXPECT_EQ(std::vector<std::string>{}, listDir(tmp));
}

TEST(VcfSorterTest, SorterCases) {
  testutil::TempDir dir;
  Names names({{"c1", 1000}, {"c2", 2000}, {"c3", 3000}});
  std::string out = dir.file("out.vcf");
  {
    VcfSorter sorter("Sort", &names.contigs, out, 2, 2);  // 2 lines per chunk: several chunks
    sorter.setTempDir(dir.path());
    std::string in = dir.file("lines.txt");
    testutil::writeFile(in,
                        "#header\nc2\t10\tB\tA\nc1\t10\tB\tA\nnotab\nc9\t5\t.\tA\nc2\t9\t.\tAC\nc1\t10\tA\tA\n"
                        "c1\t10\tA\tA\nc3\t1\t.\tA\nc1\t2\t.\tA\n");
    sorter.add(in.c_str());
    testing::internal::CaptureStderr();
    sorter.close();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Sort: Warning: 1 lines of contigs not in the contig list were left out"), std::string::npos)
        << err;
    EXPECT_EQ(sorter.droppedLines(), 1);
    sorter.close();  // a second close does nothing more
  }
  EXPECT_EQ(testutil::readFile(out),
            "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000,assembly=unknown>\n"
            "##contig=<ID=c2,length=2000,assembly=unknown>\n##contig=<ID=c3,length=3000,assembly=unknown>\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
            "c1\t2\t.\tA\nc1\t10\tA\tA\nc1\t10\tA\tA\nc1\t10\tB\tA\nc2\t9\t.\tAC\nc2\t10\tB\tA\nc3\t1\t.\tA\n");
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"lines.txt", "out.vcf", "out.vcf.idx"}));

  // A chunk a line: a group's chunks past kMaxMergeInputs are merged in
  // rounds, each line through one round at most, into the same output
  // (lines of one place that differ in their text too); no chunk or round
  // file is left.
  struct Case {
    int lines;
    int groups;
    int threads;  // 0: no pool
    const char* output;
  } cases[] = {{1000, 2, 0, "many.vcf"}, {2000, 1, 3, "rounds.vcf.gz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> lines;
    for (int i = 0; i < c.lines; ++i)
      lines.push_back(std::string(i % 2 ? "c3" : "c1") + "\t" + std::to_string(1 + i * 7919 % 997) + "\t" +
                      std::to_string(i % 3) + "\tA\n");
    std::string text;
    for (const std::string& l : lines) text += l;
    const std::string in = dir.file("many.txt"), many = dir.file(c.output), tmp = dir.file("rounds");
    testutil::writeFile(in, text);
    ASSERT_EQ(testutil::runShell("mkdir -p " + tmp).status, 0);
    {
      std::unique_ptr<thread_coop> pool;
      if (c.threads > 0) {
        pool = std::make_unique<thread_coop>();
        pool->start(c.threads);
      }
      VcfSorter sorter("Sort", &names.contigs, many, 1, c.groups);
      sorter.setTempDir(tmp);
      sorter.setPool(pool.get());
      sorter.add(in.c_str());
      sorter.finish();
      EXPECT_GT(sorter.roundLines(), 0);
      EXPECT_LE(sorter.roundLines(), c.lines);
      if (pool) {
        pool->leave();
        pool->join();
      }
    }
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
      if (a.substr(0, 2) != b.substr(0, 2)) return a < b;
      const int x = std::stoi(a.substr(3)), y = std::stoi(b.substr(3));
      return x != y ? x < y : a < b;
    });
    std::string want;
    for (const std::string& l : lines) want += l;
    EXPECT_TRUE(body(vcfSorterText(many)) == want);
    EXPECT_TRUE(listDir(tmp).empty());
  }

  // No lines at all: the header and an index without contigs.
  std::string empty = dir.file("empty.vcf.gz");
  {
    VcfSorter sorter("Sort", &names.contigs, empty);
    sorter.finish();
  }
  EXPECT_EQ(body(vcfSorterText(empty)), "");
  EXPECT_EQ(testutil::run({"tabix", "-l", empty}).out, "");

  // Index spans: REF or END for VCF records, the third column for evidence
  // files that define it so.
  for (SpanRule rule : {SpanRule::kVcf, SpanRule::kThirdColumn}) {
    std::string p = dir.file(rule == SpanRule::kVcf ? "span.vcf" : "span.txt");
    std::string in = dir.file("span.in");
    testutil::writeFile(in, "c1\t100\tABCDEFGHIJKL\tA\t.\t.\t.\tEND=500\nc1\t700\t.\tACG\n");
    VcfSorter sorter("Sort", &names.contigs, p, 10, 4);
    sorter.setSpanRule(rule);
    sorter.add(in.c_str());
    sorter.finish();
    LinearIndex idx(GenomeIndex::Param{});
    ASSERT_TRUE(idx.load(p.c_str()));
    auto* ci = static_cast<LinearIndex::LinearChrIndex*>(idx.getContigIndex("c1"));
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(ci->longest, rule == SpanRule::kVcf ? 401 : 12);
  }
}

TEST(VcfSorterTest, MergeCasesAndErrors) {
  testutil::TempDir dir;
  Names names({{"c1", 1000}, {"c2", 2000}});
  std::string a = dir.file("a.vcf"), b = dir.file("b.vcf"), empty = dir.file("e.vcf");
  testutil::writeFile(a, "##fileformat=VCFv4.1\n##x=1\n#CHROM\tPOS\tID\tREF\nc1\t9\tB\tA\nc1\t10\tB\tA\nc2\t5\t.\tA\n");
  testutil::writeFile(b, "c1\t10\tA\tA\nc1\t10\tB\tA\ncX\t1\t.\tA\nc2\t5\t.\tA");
  testutil::writeFile(empty, "##only header\n");
  std::string out = dir.file("m.vcf");
  testing::internal::CaptureStderr();
  mergeSortedVcfFiles("Merge", names.contigs, {a, empty, b}, out, nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("1 lines"), std::string::npos);
  EXPECT_EQ(testutil::readFile(out),
            "##fileformat=VCFv4.2\n##x=1\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
            "c1\t9\tB\tA\nc1\t10\tA\tA\nc1\t10\tB\tA\nc1\t10\tB\tA\nc2\t5\t.\tA\nc2\t5\t.\tA\n");

  auto expectError = [&](const std::vector<std::string>& inputs, const std::string& message) {
    try {
      mergeSortedVcfFiles("Merge", names.contigs, inputs, dir.file("x.vcf"), nullptr);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  };
  std::string unsorted = dir.file("u.vcf"), corrupt = dir.file("c.vcf"), contigBack = dir.file("cb.vcf");
  testutil::writeFile(unsorted, "c1\t10\t.\tA\nc1\t9\t.\tA\n");
  testutil::writeFile(contigBack, "c2\t10\t.\tA\nc1\t9\t.\tA\n");
  testutil::writeFile(corrupt, "c1\t10\n");
  expectError({unsorted}, "Error: Merge: " + unsorted + " is not sorted at c1:9");
  expectError({contigBack}, "Error: Merge: " + contigBack + " is not sorted at c1:9");
  expectError({corrupt}, "Error: Merge: " + corrupt + " is corrupted");
  expectError({dir.file("missing.vcf")}, "Error: Merge: Cannot not open file");
  std::string longLine = dir.file("long.vcf");
  testutil::writeFile(longLine, "c1\t10\t.\t" + std::string(vcfMaxLen(), 'A') + "\n");
  expectError({longLine}, "is corrupted");
  // A compressed part cut short: the part is named.
  std::string whole = dir.file("whole.vcf"), cut = dir.file("cut.vcf.gz");
  std::string body;
  for (int i = 1; i <= 2000; ++i) body += "c2\t" + std::to_string(i) + "\t.\tACGTACGTAC\n";
  testutil::writeFile(whole, body);
  ASSERT_EQ(0, testutil::runShell("bgzip -c " + whole + " | head -c 2000 > " + cut).status);
  expectError({a, cut}, "Error: Merge: truncated file: " + cut);
}

}  // namespace
