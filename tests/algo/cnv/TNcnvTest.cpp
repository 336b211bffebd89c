// "TNcnv" through the driver on small inputs made here: a one-contig
// reference, reads of a tumour T, a normal N and a third sample X placed to
// show one counting rule each, twelve targets with a tangent table and a
// one-segment CNV result over them. Also the similar-segment merging loop
// against a counting model.

#include "algo/cnv/TNcnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CnvOracle.h"
#include "TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::runShell;

constexpr uint32_t kContigLength = 3200;

// One group of identical reads at a site.
struct ReadGroupSpec {
  const char* sample;
  int count;
  char base;          // 'r' the reference base, 'a' / 'b' two other bases, 'N'
  int mapq = 60;
  char qual = 'I';    // quality character of the site's base
  const char* kind = "M";  // M plain, D deletion over the site, S soft clip over it, K skip over it,
                           // I insertion after it, P pairs whose mates overlap at the site
};

struct SiteCase {
  const char* name;
  uint32_t position;  // 0-based
  std::vector<ReadGroupSpec> reads;
  const char* normal;  // expected normal line after the position ("" for none), "ref\talt"
  const char* tumor;
};

// Positions 100 apart or more so that no read of one site covers another.
const std::vector<SiteCase>& siteCases() {
  static const std::vector<SiteCase> cases = {
      {"10 A and 10 G give (10, 10)", 100, {{"N", 10, 'r'}, {"N", 10, 'a'}, {"T", 15, 'r'}, {"T", 5, 'a'}}, "10\t10",
       "15\t5"},
      {"all reference: no site, the tumour not looked at", 200, {{"N", 30, 'r'}, {"T", 10, 'r'}, {"T", 10, 'a'}}, "",
       ""},
      {"14 and 1: p = 0.00098, no site", 300, {{"N", 14, 'r'}, {"N", 1, 'a'}, {"T", 20, 'a'}}, "", ""},
      {"14 bases and one N reach 15 raw reads", 400, {{"N", 7, 'r'}, {"N", 7, 'a'}, {"N", 1, 'N'}, {"T", 20, 'r'}},
       "7\t7", "20\t0"},
      {"a tumour below the minimum gets no line", 500, {{"N", 10, 'r'}, {"N", 10, 'a'}, {"T", 14, 'a'}}, "10\t10", ""},
      {"neither allele is the reference", 600, {{"N", 10, 'a'}, {"N", 10, 'b'}, {"T", 16, 'a'}}, "0\t20", "0\t16"},
      {"a third sample is ignored", 700, {{"N", 10, 'r'}, {"N", 10, 'a'}, {"X", 30, 'a'}, {"T", 15, 'r'}}, "10\t10",
       "15\t0"},
      {"mapping quality below 30 adds nothing", 800,
       {{"N", 10, 'r'}, {"N", 10, 'a'}, {"N", 10, 'a', 29}, {"N", 10, 'r', 30}, {"T", 15, 'a'}, {"T", 20, 'r', 29}},
       "20\t10", "0\t15"},
      {"base quality below 20 adds nothing", 900,
       {{"N", 10, 'r'}, {"N", 10, 'a', 60, '5'}, {"N", 10, 'a', 60, '4'}, {"T", 15, 'r'}, {"T", 15, 'a', 60, '4'}},
       "10\t10", "15\t0"},
      {"D, I, S and N add nothing", 1000,
       {{"N", 10, 'r'},
        {"N", 10, 'a'},
        {"N", 5, 'a', 60, 'I', "D"},
        {"N", 5, 'a', 60, 'I', "S"},
        {"N", 5, 'a', 60, 'I', "K"},
        {"N", 5, 'r', 60, 'I', "I"},
        {"T", 15, 'r'},
        {"T", 10, 'a', 60, 'I', "S"}},
       "15\t10", "15\t0"},
      {"both mates of a pair count", 1100, {{"N", 5, 'r', 60, 'I', "P"}, {"N", 5, 'a', 60, 'I', "P"}, {"T", 8, 'a', 60, 'I', "P"}},
       "10\t10", "0\t16"},
  };
  return cases;
}

// Sites of the target that spans steps and shards (--traverse_param 700/50):
// step starts and ends, a shard's last base and the target's last base.
const uint32_t kSpanningSites[] = {1650, 1749, 2099, 2160, 2450, 2799};

std::string randomBases(uint32_t n, uint64_t seed) {
  cnvtest::TestRandom rng(seed);
  std::string s;
  for (uint32_t i = 0; i < n; ++i) s += "ACGT"[rng.below(4)];
  return s;
}

char otherBase(char ref, int which) {
  std::string others;
  for (char c : std::string("ACGT")) {
    if (c != ref) others += c;
  }
  return others[size_t(which)];
}

class TNcnvTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    ref_ = randomBases(kContigLength, 3);
    std::string fa = ">c1\n";
    for (size_t i = 0; i < ref_.size(); i += 60) fa += ref_.substr(i, 60) + "\n";
    fa += ">c2\n" + randomBases(600, 4) + "\n";
    testutil::writeFile(file("ref.fa"), fa);

    std::vector<std::pair<uint32_t, std::string>> records;  // start, SAM line
    int serial = 0;
    for (const SiteCase& c : siteCases()) {
      for (const ReadGroupSpec& g : c.reads) addReads(c.position, g, records, serial);
    }
    for (uint32_t p : kSpanningSites) {
      for (const ReadGroupSpec& g : {ReadGroupSpec{"N", 10, 'r'}, ReadGroupSpec{"N", 10, 'a'},
                                     ReadGroupSpec{"T", 12, 'r'}, ReadGroupSpec{"T", 8, 'a'}})
        addReads(p, g, records, serial);
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::string header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(kContigLength) +
                               "\n@SQ\tSN:c2\tLN:600\n";
    std::map<std::string, std::string> bams = {{"tumor", "T"}, {"normal", "N"}, {"other", "X"}};
    std::string script = "set -e\nsamtools faidx " + file("ref.fa") + "\n";
    for (const auto& [bam, sample] : bams) {
      std::string sam = header + "@RG\tID:rg" + sample + "\tSM:" + sample + "\n";
      for (const auto& [start, line] : records) {
        if (line.find("\tRG:Z:rg" + sample) != std::string::npos) sam += line;
      }
      testutil::writeFile(file(bam + ".sam"), sam);
      script += "samtools view -b -o " + file(bam + ".bam") + " " + file(bam + ".sam") + "\nsamtools index " +
                file(bam + ".bam") + "\n";
    }
    // The tumour's and the normal's reads in one file, each in its group.
    std::string both = header + "@RG\tID:rgT\tSM:T\n@RG\tID:rgN\tSM:N\n";
    for (const auto& [start, line] : records) {
      if (line.find("\tRG:Z:rgX") == std::string::npos) both += line;
    }
    testutil::writeFile(file("both.sam"), both);
    script += "samtools view -b -o " + file("both.bam") + " " + file("both.sam") + "\nsamtools index " +
              file("both.bam") + "\n";
    CommandResult r = runShell(script);
    ASSERT_EQ(0, r.status) << r.err;

    // Targets: 5 bases around every case site, the spanning target, and
    // twelve tangent targets that also hold the sites.
    std::string bed;
    for (const SiteCase& c : siteCases())
      bed += "c1\t" + std::to_string(c.position - 2) + "\t" + std::to_string(c.position + 3) + "\tS" +
             std::to_string(c.position) + "\n";
    bed += "c1\t1500\t2800\tspan\n";
    testutil::writeFile(file("targets.bed"), bed);
    writeTangent(file("tn.tsv"), {{"T", false}});
    testutil::writeFile(file("cnv.seg"), "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                                         "T\tc1\t51\t3120\t12\t1.000000\t0\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Twelve targets of 100 bases every 270 from 50; per column, values near
  // 0 (or far off, 3 and more, for a column marked bad); a target on
  // extraContig is put before line extraAt (c2 at 6 splits c1's lines into
  // two runs).
  struct Column {
    std::string name;
    bool bad;
  };
  static void writeTangent(const std::string& path, const std::vector<Column>& columns,
                           const std::string& extraContig = "", size_t extraAt = 6) {
    std::string text = "##fileFormat  = tsv\n##title= tangent\ncontig\tstart\tstop\tname";
    for (const Column& c : columns) text += "\t" + c.name;
    text += "\n";
    std::vector<std::string> lines;
    for (int i = 0; i < 12; ++i) {
      const uint32_t b = 50 + 270 * uint32_t(i);
      std::string line = "c1\t" + std::to_string(b + 1) + "\t" + std::to_string(b + 100) + "\tt" + std::to_string(i);
      for (const Column& c : columns) line += "\t" + std::to_string(c.bad ? 3 + 0.01 * i : 0.04 * (i * 7 % 5 - 2));
      lines.push_back(line + "\n");
    }
    if (!extraContig.empty()) {
      std::string line = extraContig + "\t11\t60\tu0";
      for (size_t i = 0; i < columns.size(); ++i) line += "\t0.0";
      lines.insert(lines.begin() + long(extraAt), line + "\n");
    }
    for (const std::string& l : lines) text += l;
    testutil::writeFile(path, text);
  }

  static void addReads(uint32_t p, const ReadGroupSpec& g, std::vector<std::pair<uint32_t, std::string>>& out,
                       int& serial) {
    const char ref = ref_[p];
    const char site = g.base == 'r' ? ref : g.base == 'a' ? otherBase(ref, 0) : g.base == 'b' ? otherBase(ref, 1) : 'N';
    const std::string rg = std::string("\tRG:Z:rg") + g.sample + "\n";
    const std::string kind = g.kind;
    for (int i = 0; i < g.count; ++i) {
      const std::string name = "r" + std::to_string(serial++);
      auto line = [&](int flag, uint32_t start, const std::string& cigar, const std::string& seq, const std::string& qual,
                      const std::string& mate) {
        out.emplace_back(start, name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(start + 1) + "\t" +
                                    std::to_string(g.mapq) + "\t" + cigar + "\t" + mate + "\t" + seq + "\t" + qual + rg);
      };
      // 41 bases with the site at offset 20 unless the kind moves it.
      std::string seq = ref_.substr(p - 20, 41);
      std::string qual(41, 'I');
      seq[20] = site;
      qual[20] = g.qual;
      if (kind == "M") {
        line(0, p - 20, "41M", seq, qual, "*\t0\t0");
      } else if (kind == "D") {
        // The site deleted: 20 bases before it, 20 after.
        line(0, p - 20, "20M1D20M", ref_.substr(p - 20, 20) + ref_.substr(p + 1, 20), std::string(40, 'I'), "*\t0\t0");
      } else if (kind == "S") {
        // Aligned from the next base; the clipped bases end with the site's.
        line(0, p + 1, "21S20M", ref_.substr(p - 20, 20) + std::string(1, site) + ref_.substr(p + 1, 20), qual,
             "*\t0\t0");
      } else if (kind == "K") {
        // A skipped region over the site.
        line(0, p - 22, "20M5N20M", ref_.substr(p - 22, 20) + ref_.substr(p + 3, 20), std::string(40, 'I'),
             "*\t0\t0");
      } else if (kind == "I") {
        // Three inserted bases of another allele after the site.
        const std::string ins(3, otherBase(ref, 2));
        line(0, p - 20, "21M3I17M", ref_.substr(p - 20, 21) + ins + ref_.substr(p + 1, 17), std::string(41, 'I'),
             "*\t0\t0");
      } else {  // P: mates at p - 30 and p - 10, both over the site
        std::string first = ref_.substr(p - 30, 41), second = ref_.substr(p - 10, 41);
        first[30] = site;
        second[10] = site;
        const uint32_t a = p - 30, b = p - 10;
        line(99, a, "41M", first, std::string(41, 'I'), "=\t" + std::to_string(b + 1) + "\t61");
        line(147, b, "41M", second, std::string(41, 'I'), "=\t" + std::to_string(a + 1) + "\t-61");
      }
    }
  }

  static std::string file(const std::string& name) { return dir_->file(name); }

  static CommandResult driver(const std::string& args) {
    return runShell(testutil::driverExe() + " " + args);
  }
  static std::string common() {
    return "-r " + file("ref.fa") + " --interval " + file("targets.bed");
  }
  static std::string algoArgs() {
    return " --algo TNcnv --tumor_sample T --normal_sample N --tan_normal " + file("tn.tsv") + " --cnv " +
           file("cnv.seg");
  }

  static testutil::TempDir* dir_;
  static std::string ref_;
};

testutil::TempDir* TNcnvTest::dir_ = nullptr;
std::string TNcnvTest::ref_;

std::string readOr(const std::string& path, const std::string& missing) {
  try {
    return testutil::readFile(path);
  } catch (...) {
    return missing;
  }
}

TEST_F(TNcnvTest, CountingCases) {
  const std::string out = file("count");
  CommandResult r = driver(common() + " -i " + file("tumor.bam") + " -i " + file("normal.bam") + " -i " +
                           file("other.bam") + " -t 2" + algoArgs() + " " + out);
  const std::string normal = readOr(out + "_normal.het", "<none>");
  const std::string tumor = readOr(out + "_tumor.het", "<none>");
  ASSERT_NE("<none>", normal) << r.err;
  EXPECT_EQ(0, r.status) << r.err;
  std::map<uint32_t, std::string> normalLines, tumorLines;
  std::istringstream n(normal), t(tumor);
  std::string line;
  std::getline(n, line);
  EXPECT_EQ("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT", line);
  for (auto* pair : {&n, &t}) {
    auto& lines = pair == &n ? normalLines : tumorLines;
    while (std::getline(*pair, line)) {
      std::istringstream f(line);
      std::string contig;
      uint32_t pos;
      f >> contig >> pos;
      EXPECT_EQ("c1", contig);
      lines[pos - 1] = line.substr(line.find('\t', line.find('\t') + 1) + 1);
    }
  }
  for (const SiteCase& c : siteCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.normal, normalLines.count(c.position) ? normalLines[c.position] : "");
    EXPECT_EQ(c.tumor, tumorLines.count(c.position) ? tumorLines[c.position] : "");
    normalLines.erase(c.position);
    tumorLines.erase(c.position);
  }
  for (uint32_t p : kSpanningSites) {
    SCOPED_TRACE("spanning target, site " + std::to_string(p));
    EXPECT_EQ("10\t10", normalLines[p]);
    EXPECT_EQ("12\t8", tumorLines[p]);
    normalLines.erase(p);
    tumorLines.erase(p);
  }
  EXPECT_TRUE(normalLines.empty()) << normalLines.begin()->first;
  EXPECT_TRUE(tumorLines.empty());

  // Other steps, shards and threads, and both samples in one file: the
  // same files.
  const std::string again = file("count2");
  r = driver(common() + " -i " + file("both.bam") + " -i " + file("other.bam") +
             " -t 3 --traverse_param 700/50" + algoArgs() + " " + again);
  EXPECT_EQ(normal, readOr(again + "_normal.het", "<none>")) << r.err;
  EXPECT_EQ(tumor, readOr(again + "_tumor.het", "<none>"));
}

// A result file that is a pipe (a reader waits at it) or a link to
// /dev/null stays one: the reader gets the segments and the run ends with
// status 0 (before, a file took the pipe's place and its reader waited for
// ever).
TEST_F(TNcnvTest, APipeOrALinkToADeviceAmongTheResultsStaysOne) {
  const std::string out = file("piped");
  ASSERT_EQ(0, runShell("mkfifo " + out + ".seg && ln -s /dev/null " + out + ".af.param").status);
  CommandResult r = runShell("timeout 120 cat " + out + ".seg > " + out + ".got & reader=$!; " +
                             testutil::driverExe() + " " + common() + " -i " + file("tumor.bam") + " -i " +
                             file("normal.bam") + algoArgs() + " " + out + "; s=$?; wait $reader; exit $s");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, readOr(out + ".got", "").rfind("Sample\tChromosome\t", 0)) << readOr(out + ".got", "");
  EXPECT_EQ("p", runShell("stat -c %A " + out + ".seg").out.substr(0, 1));
  EXPECT_EQ("l", runShell("stat -c %A " + out + ".af.param").out.substr(0, 1));
}

// Without reads the tumour's counts come from its het file: the same
// segments, and no het file written. The tangent table's last column of the
// tumour counts; targets on contigs the reference lacks are left out with a
// warning.
TEST_F(TNcnvTest, TumorHetRerunAndTangentColumns) {
  const std::string out = file("first");
  CommandResult r = driver(common() + " -i " + file("tumor.bam") + " -i " + file("normal.bam") + algoArgs() + " " + out);
  ASSERT_EQ(0, r.status) << r.err;
  const std::string seg = testutil::readFile(out + ".seg");
  auto rerun = [&](const std::string& tangent, const std::string& name) {
    const std::string o = file(name);
    CommandResult x = driver(common() + " --algo TNcnv --tumor_sample T --normal_sample N --tan_normal " + tangent +
                             " --cnv " + file("cnv.seg") + " --tumor_het " + out + "_tumor.het " + o);
    EXPECT_EQ(0, x.status) << x.err;
    EXPECT_NE(0, testutil::runShell("ls " + o + "_*.het").status) << "het files written without reads";
    return std::make_pair(readOr(o + ".seg", "<none>"), x.err);
  };
  EXPECT_EQ(seg, rerun(file("tn.tsv"), "again").first);
  writeTangent(file("twice.tsv"), {{"T", true}, {"N", true}, {"T", false}});
  EXPECT_EQ(seg, rerun(file("twice.tsv"), "twice").first);
  writeTangent(file("twiceBad.tsv"), {{"T", false}, {"T", true}});
  EXPECT_NE(seg, rerun(file("twiceBad.tsv"), "twiceBad").first);
  // With debug output: the progress of finish, in order, and the same
  // segments.
  {
    const std::string o = file("debug");
    CommandResult x = driver(common() + algoArgs() + " --tumor_het " + out + "_tumor.het --debug 1 " + o);
    EXPECT_EQ(0, x.status) << x.err;
    EXPECT_EQ(seg, readOr(o + ".seg", "<none>"));
    size_t at = 0;
    for (const char* line : {"tumor_sample = T.\n", "normal_sample = N.\n", "Performing SNP segmentation.\n",
                             "Number of SNP segments: ", "Merging SNP and CNV segments.\n",
                             "Number of segments after initial merging: ",
                             "Starts merging neighboring similar segments.\n", "Iteration 1: before merging: ",
                             "Performing final model fitting.\n"}) {
      const size_t found = x.err.find(line, at);
      EXPECT_NE(std::string::npos, found) << "missing or out of order: " << line << x.err;
      if (found != std::string::npos) at = found;
    }
  }
  writeTangent(file("unknown.tsv"), {{"T", false}}, "c9", 12);
  const auto unknown = rerun(file("unknown.tsv"), "unknown");
  EXPECT_EQ(seg, unknown.first);
  EXPECT_NE(std::string::npos,
            unknown.second.find("TNcnv: Warning: 1 targets of the tangent normal file lie on contigs that the "
                                "reference lacks and are left out.\n"))
      << unknown.second;
}

// The last line of standard error.
std::string lastLine(const std::string& err) {
  std::string text = err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

TEST_F(TNcnvTest, OptionAndInitErrors) {
  writeTangent(file("tnQ.tsv"), {{"Q", false}, {"N", false}});
  writeTangent(file("split.tsv"), {{"T", false}}, "c2");
  const std::string reads = " -i " + file("tumor.bam") + " -i " + file("normal.bam");
  const std::string base = common() + reads + algoArgs();
  const std::string out = " " + file("err");
  const std::string samples = " --algo TNcnv --tumor_sample T --normal_sample N";
  const std::string inputs = " --tan_normal " + file("tn.tsv") + " --cnv " + file("cnv.seg");
  struct Case {
    std::string args;
    std::string message;
    int status = 1;  // option and set-up errors; the framework's run-mode refusal ends it with 255
  };
  const std::string missingOutput = "Error: TNcnv: missing output file";
  const std::vector<Case> cases = {
      // Checked values; an accepted one gets as far as the output check.
      {base + " --pThresh 1.5" + out, "Error: TNcnv: pThresh should be between 0 and 1 (--pThresh 1.5)."},
      {base + " --pThresh -0.1" + out, "Error: TNcnv: pThresh should be between 0 and 1 (--pThresh -0.1)."},
      {base + " --pThresh 0", missingOutput},
      {base + " --pThresh 1", missingOutput},
      {base + " --max_snp_iter 0" + out,
       "Error: TNcnv: Maximum SNP segmentation iteration has to be positive (--max_snp_iter 0)."},
      {base + " --min_snp_width 1" + out,
       "Error: TNcnv: Minimum SNP segmentation width has to be between 2 and 5 (--min_snp_width 1)."},
      {base + " --min_snp_width 6" + out,
       "Error: TNcnv: Minimum SNP segmentation width has to be between 2 and 5 (--min_snp_width 6)."},
      {base + " --min_snp_width 2", missingOutput},
      {base + " --min_snp_width 5", missingOutput},
      // Strict numbers and the checks added to them.
      {base + " --min_map_qual abc" + out, "Error: TNcnv: Invalid min_map_qual value abc"},
      {base + " --min_raw_reads 15x" + out, "Error: TNcnv: Invalid min_raw_reads value 15x"},
      {base + " --pThresh 0.05x" + out, "Error: TNcnv: Invalid pThresh value 0.05x"},
      {base + " --min_base_qual -1" + out, "Error: TNcnv: min_base_qual val -1 is not an integer >= 0"},
      {base + " --num_copyratio_samples 1" + out, "Error: TNcnv: num_copyratio_samples val 1 is not an integer >= 2"},
      {base + " --num_allelefraction_samples 0" + out,
       "Error: TNcnv: num_allelefraction_samples val 0 is not an integer >= 2"},
      {base + " --num_copyratio_burnin -1" + out, "Error: TNcnv: num_copyratio_burnin val -1 is not an integer >= 0"},
      {base + " --num_allelefraction_burnin 200" + out,
       "Error: TNcnv: num_allelefraction_burnin has to be below num_allelefraction_samples."},
      {base + " --num_copyratio_samples 10 --num_copyratio_burnin 10" + out,
       "Error: TNcnv: num_copyratio_burnin has to be below num_copyratio_samples."},
      {base + " --copyratio_thresh 0" + out, "Error: TNcnv: copyratio_thresh val 0 is not a double > 0.000000"},
      {base + " --allelefraction_thresh -2" + out,
       "Error: TNcnv: allelefraction_thresh val -2 is not a double > 0.000000"},
      {base + " --segment_merging_iter -1" + out, "Error: TNcnv: segment_merging_iter val -1 is not an integer >= 0"},
      {base + " --resample_after_iterations -1" + out,
       "Error: TNcnv: resample_after_iterations val -1 is not an integer >= 0"},
      {base + " --normal_sample T" + out, "Error: TNcnv: tumor and normal sample names have to differ."},
      // The chains' kept samples by the memory they need: past the budget
      // over the fewest segments the model can have (one on the contig of
      // the copy-ratio segments, 224 bytes a copy-ratio sample) the run is
      // refused before counting, past it over the model's segments (two,
      // 304 bytes a sample) before the chains run.
      {base + " --num_copyratio_samples 2000000000 --num_allelefraction_samples 300" + out,
       "Error: TNcnv: --num_copyratio_samples 2000000000 with --num_allelefraction_samples 300 makes chains of "
       "1999999950 copy-ratio and 200 allele-fraction samples over 12 targets and at least 1 segment that needs 418 "
       "GB of memory, more than the 4096 MB it may take; lower --num_copyratio_samples or "
       "--num_allelefraction_samples."},
      {base + " --num_copyratio_samples 60000000" + out,
       "Error: TNcnv: --num_copyratio_samples 60000000 with --num_allelefraction_samples 200 makes chains of 59999950 "
       "copy-ratio and 100 allele-fraction samples over 12 targets and at least 1 segment that needs 13 GB of "
       "memory, more than the 4096 MB it may take; lower --num_copyratio_samples or --num_allelefraction_samples."},
      {base + " --num_copyratio_samples 16000000" + out,
       "Error: TNcnv: --num_copyratio_samples 16000000 with --num_allelefraction_samples 200 makes chains of 15999950 "
       "copy-ratio and 100 allele-fraction samples over 12 targets and 2 segments that needs 4639 MB of memory, more "
       "than the 4096 MB it may take; lower --num_copyratio_samples or --num_allelefraction_samples."},
      {base + " --no_such_option 1" + out, "Error: TNcnv: invalid option"},
      // Missing arguments, in the order they are checked.
      {base, missingOutput},
      {base + out + out, "Error: TNcnv: extra argument after output"},
      {"--interval " + file("targets.bed") + reads + algoArgs() + out, "Error: TNcnv: missing reference"},
      {"-r " + file("ref.fa") + reads + algoArgs() + out, "Error: TNcnv: missing interval list or bed file."},
      {common() + reads + " --algo TNcnv --normal_sample N" + inputs + out,
       "Error: TNcnv: required to specify tumor and normal sample name."},
      {common() + reads + " --algo TNcnv --tumor_sample T" + inputs + out,
       "Error: TNcnv: required to specify tumor and normal sample name."},
      {common() + reads + samples + " --cnv " + file("cnv.seg") + out,
       "Error: TNcnv: missing tangent normal input file"},
      {common() + reads + samples + " --tan_normal " + file("tn.tsv") + out,
       "Error: TNcnv: missing CNV variant call input file"},
      // Set-up.
      {common() + algoArgs() + out,
       "Error: Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files."},
      {common() + reads + samples + " --tan_normal " + file("tnQ.tsv") + " --cnv " + file("cnv.seg") + out,
       "Error: TNcnv: Tumor sample is not found in the tangent norm input file."},
      {common() + " -i " + file("normal.bam") + " -i " + file("other.bam") + algoArgs() + out,
       "Error: Tumor sample not found in the input BAM file."},
      {common() + " -i " + file("tumor.bam") + algoArgs() + out,
       "Error: Normal sample not found in the input BAM file."},
      {common() + " -i " + file("other.bam") + algoArgs() + out,
       "Error: Tumor sample not found in the input BAM file."},
      {common() + reads + samples + " --tan_normal " + file("split.tsv") + " --cnv " + file("cnv.seg") + out,
       "Error: TNcnv: the targets of contig c1 do not form one run of lines in the tangent normal file " +
           file("split.tsv") + "; it has to be sorted by contig."},
      {base + " --shard c1:1-1000" + out, "Error: Algo TNcnv does not support sharded traversal mode", 255},
  };
  // The options come before --algo's in the driver's segment.
  for (const Case& c : cases) {
    std::string args = c.args;
    const size_t shard = args.find(" --shard ");
    if (shard != std::string::npos) {
      const std::string opt = " --shard c1:1-1000";
      args.erase(shard, opt.size());
      args = opt.substr(1) + " " + args;
    }
    SCOPED_TRACE(args);
    CommandResult r = driver(args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.message, lastLine(r.err)) << r.err;
  }
  EXPECT_FALSE(testutil::runShell("ls " + file("err") + "*").status == 0) << "an output was left";

  // Help: 20 rows; debug and read_flag_mask are not shown.
  CommandResult help = driver("--help algo TNcnv");
  EXPECT_EQ(0, help.status) << help.err;
  EXPECT_NE(std::string::npos, help.err.find("Usage for TNcnv: \n      driver -r reference.fasta -i input.bam "
                                            "[driver_options] \\\n         --algo TNcnv [algo_options] output.tsv\n"))
      << help.err;
  std::istringstream in(help.err);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) rows += line.compare(0, 8, "      --") == 0 ? 1 : 0;
  EXPECT_EQ(20, rows) << help.err;
  EXPECT_EQ(std::string::npos, help.err.find("--debug"));
  EXPECT_EQ(std::string::npos, help.err.find("--read_flag_mask"));
}

// The tangent table holds log2 copy ratios of targets of at least one base
// within their contig: any other value or place is refused as the table is
// read, naming the line, before anything is written.
TEST_F(TNcnvTest, DamagedTangentTablesAreRefused) {
  writeTangent(file("sound.tsv"), {{"T", false}});
  const std::string sound = testutil::readFile(file("sound.tsv"));
  const std::string ratio = "\", where a log2 copy ratio (a finite number) belongs";
  // Field (0-based) of target t4 (line 8: 1131 to 1230) or t11 (line 15:
  // 3021 to 3120, c1 has 3200 bases) set to value.
  struct Case {
    std::string name, target;
    size_t field;
    std::string value, error;
  };
  const Case cases[] = {
      {"nan", "t4", 4, "nan", "line 8: column T holds \"nan" + ratio},
      {"inf", "t4", 4, "inf", "line 8: column T holds \"inf" + ratio},
      {"minus-inf", "t4", 4, "-inf", "line 8: column T holds \"-inf" + ratio},
      {"text", "t4", 4, "0.1x", "line 8: column T holds \"0.1x" + ratio},
      {"start-past-stop", "t4", 2, "1130",
       "line 8: target t4 covers no base: start 1131 lies past stop 1130 (start 1-based, stop inclusive)"},
      {"past-end", "t11", 2, "3201",
       "line 15: target t11 lies at c1:3021-3201, past the end of c1 (3200 bases) in the reference " + file("ref.fa") +
           ": is the table made for this reference?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = file("damaged-" + c.name + ".tsv"), dir = file("damaged-" + c.name);
    testutil::writeFile(table, cnvtest::withTargetField(sound, c.target, c.field, c.value));
    ASSERT_EQ(0, runShell("mkdir " + dir).status);
    CommandResult r = driver(common() + " -i " + file("tumor.bam") + " -i " + file("normal.bam") +
                             " --algo TNcnv --tumor_sample T --normal_sample N --tan_normal " + table + " --cnv " +
                             file("cnv.seg") + " " + dir + "/o");
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("Error: CNV: Coverage file " + table + ", " + c.error, lastLine(r.err)) << r.err;
    EXPECT_EQ("", runShell("ls -A " + dir).out);
  }
}

// Records the fits and merging passes; each pass leaves the next scripted
// segment count.
class CountingModel final : public SegmentModel {
 public:
  CountingModel(size_t start, std::vector<size_t> after) : count_(start), after_(std::move(after)) {}
  void fitModel() override { steps += "F"; }
  void mergeSimilarSegments(double cr, double af) override {
    EXPECT_EQ(2.5, cr);
    EXPECT_EQ(1.5, af);
    steps += "M";
    count_ = next_ < after_.size() ? after_[next_++] : count_;
  }
  size_t segmentCount() const override { return count_; }
  std::string steps;

 private:
  size_t count_;
  std::vector<size_t> after_;
  size_t next_ = 0;
};

TEST(TNcnvMergeLoop, FitsAtStartBetweenAndAtTheEnd) {
  struct Case {
    const char* name;
    int32_t iterations;
    int32_t resample;
    std::vector<size_t> counts;  // segments after each pass, from 8
    const char* steps;
  };
  const Case cases[] = {
      {"two passes, refit after each", 2, 1, {7, 6}, "FMFMF"},
      {"the first pass changes nothing", 2, 1, {8}, "FMF"},
      {"no passes", 0, 1, {}, "F"},
      {"negative passes", -1, 1, {}, "F"},
      {"never refit in between", 3, 0, {7, 6, 5}, "FMMMF"},
      {"refit every second pass", 4, 2, {7, 6, 5, 4}, "FMMFMMF"},
      {"converged at the third pass", 3, 1, {7, 6, 6}, "FMFMFMF"},
      {"converged after a refit-free pass", 3, 2, {7, 6, 6}, "FMMFMF"},
  };
  for (const Case& c : cases) {
    CountingModel model(8, c.counts);
    MergeLoopSettings settings;
    settings.iterations = c.iterations;
    settings.resampleAfterIterations = c.resample;
    settings.copyRatioThreshold = 2.5;
    settings.alleleFractionThreshold = 1.5;
    fitAndMergeSimilarSegments(model, settings);
    EXPECT_EQ(c.steps, model.steps) << c.name;
  }
}

}  // namespace
