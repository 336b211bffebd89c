// Reads without bases (SEQ '*', l_qseq 0) whose CIGAR still consumes read
// bases, as secondary and supplementary records and some aligners' mapped
// records are written, through every algorithm that reads bases or
// qualities. Such a read adds no evidence: the callers and the evidence
// counts give what the input without those reads gives; the algorithms that
// write reads write it unchanged; the metrics count it as a read of no
// bases. The fixture is data/sample.bam with the bases of some reads taken
// away by samtools and awk (every 50th line of its SAM text, and every third
// one of a read with an indel or a soft clip).

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

class ReadsWithoutBases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string sample = testutil::dataPath("sample.bam");
    const std::string takeBases =
        "awk 'BEGIN { OFS = \"\\t\" } /^@/ { print; next }"
        " NR % 50 == 0 || ($6 ~ /[IDS]/ && NR % 3 == 0) { $10 = \"*\"; $11 = \"*\" } { print }'";
    sh("samtools view -h " + sample + " | " + takeBases + " | samtools view -b -o " + file("nob.bam") +
       " - && samtools index " + file("nob.bam"));
    // The same file without those reads: what the callers must see.
    sh("samtools view -h " + file("nob.bam") + " | awk '/^@/ || $10 != \"*\"' | samtools view -b -o " +
       file("strip.bam") + " - && samtools index " + file("strip.bam"));
    // A normal for the tumour-normal callers: the sample under another
    // sample and read-group name.
    sh("samtools view -h " + sample +
       " | sed 's/SM:small1/SM:normal/; s/ID:HSMALLXX/ID:N_HSMALLXX/; s/RG:Z:HSMALLXX/RG:Z:N_HSMALLXX/'"
       " | samtools view -b -o " + file("normal.bam") + " - && samtools index " + file("normal.bam"));
    // Population frequencies for ContaminationAssessment at the SNVs of the
    // truth set.
    sh("zcat " + testutil::dataPath("truth.vcf.gz") +
       " | awk 'BEGIN { OFS = \"\\t\" } /^##/ { print; next } /^#CHROM/ { print "
       "\"##INFO=<ID=CEU,Number=.,Type=String,Description=\\\"frequencies\\\">\"; print $1, $2, $3, $4, $5, $6, $7,"
       " $8; next } length($4) == 1 && length($5) == 1 { print $1, $2, $3, $4, $5, $6, $7, \"CEU={\" $4 \"=0.6,\" $5"
       " \"=0.4}\" }' | bgzip > " + file("pop.vcf.gz") + " && tabix -p vcf " + file("pop.vcf.gz"));
    sh("samtools view " + file("nob.bam") + " | awk '$10 == \"*\"' > " + file("nob.sam"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string file(const std::string& name) { return dir_->file(name); }

  // Standard output of a shell command that must succeed.
  static std::string sh(const std::string& command) {
    const CommandResult r = testutil::runShell(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
    return r.out;
  }

  // A run over input (with the normal after it when paired); the words'
  // "OUT" becomes out.
  static CommandResult run(const std::string& input, bool paired, const std::vector<std::string>& words,
                           const std::string& out, const std::string& threads = "2") {
    std::vector<std::string> argv = {testutil::driverExe(), "-t", threads, "-r", testutil::dataPath("ref.fa"),
                                     "-i", input};
    if (paired) {
      argv.push_back("-i");
      argv.push_back(file("normal.bam"));
    }
    for (const std::string& w : words) argv.push_back(w == "OUT" ? out : w);
    return testutil::run(argv);
  }

  // A file's lines without the "##" lines of a VCF header (dates, command
  // lines) and the "#" lines of a report.
  static std::string body(const std::string& path) {
    const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    return sh((gz ? "zcat " : "cat ") + path + " | awk '!/^#/'");
  }
  static std::string reads(const std::string& bam) {
    return sh("samtools view --no-PG -T " + testutil::dataPath("ref.fa") + " " + bam);
  }

  // "" when two texts agree, else their first differing lines (a diff of
  // whole outputs would take the test's memory).
  static std::string difference(const std::string& a, const std::string& b) {
    if (a == b) return "";
    std::istringstream x(a), y(b);
    std::string u, v;
    for (int line = 1;; ++line) {
      const bool moreX = bool(std::getline(x, u)), moreY = bool(std::getline(y, v));
      if (!moreX && !moreY) return "the texts differ in their last line's end";
      if (!moreX || !moreY || u != v)
        return "line " + std::to_string(line) + ": " + (moreX ? u : "(end)") + "\n  against: " + (moreY ? v : "(end)");
    }
  }

  // A metrics table as column -> value: its first row, or the row whose first
  // column is key.
  static std::map<std::string, std::string> metricsRow(const std::string& path, const std::string& key = "") {
    std::istringstream in(testutil::readFile(path));
    std::vector<std::string> header;
    auto split = [](const std::string& line) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
      return f;
    };
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      if (header.empty()) {
        header = split(line);
        continue;
      }
      const std::vector<std::string> values = split(line);
      if (!key.empty() && (values.empty() || values[0] != key)) continue;
      std::map<std::string, std::string> row;
      for (size_t i = 0; i < header.size() && i < values.size(); ++i) row[header[i]] = values[i];
      return row;
    }
    ADD_FAILURE() << "no row " << key << " in " << path;
    return {};
  }

  static TempDir* dir_;
};

TempDir* ReadsWithoutBases::dir_ = nullptr;

TEST_F(ReadsWithoutBases, FixtureHoldsMappedReadsWithoutBasesOfEveryShape) {
  const std::string mapped = sh("awk 'and($2, 4) == 0' " + file("nob.sam") + " | cut -f 6 | sort -u");
  for (const char* shape : {"150M", "D", "I", "S"}) EXPECT_NE(mapped.find(shape), std::string::npos) << shape;
  EXPECT_GT(std::stoll(sh("wc -l < " + file("nob.sam"))), 1000);
  EXPECT_EQ(sh("awk 'and($2, 2304)' " + file("nob.sam")), "");
}

// Callers and the evidence counts: the input with the reads without bases
// gives the records, tables and counts of the input without them. Every
// annotation that counts reads (DP, AD, MQ and the rank sums) counts only
// reads with bases, as a read without them shows no base at any site. The
// SV detector's pair lines, which read no base, are those of the reads with
// their bases (data/sample.bam itself).
TEST_F(ReadsWithoutBases, CallersAndEvidenceSeeNoReadWithoutBases) {
  const std::string tumour[] = {"--tumor_sample", "small1"}, normal[] = {"--normal_sample", "normal"};
  struct Case {
    const char* name;
    bool paired;
    std::vector<std::string> words;
    std::vector<std::string> outputs;  // compared, the first being OUT
    bool records;                      // the sample gives some
    std::vector<std::string> aligned;  // outputs compared with the run on data/sample.bam
  } cases[] = {
      {"Haplotyper", false, {"--algo", "Haplotyper", "OUT"}, {"hap.vcf.gz"}, true, {}},
      {"Haplotyper gvcf", false, {"--algo", "Haplotyper", "--emit_mode", "gvcf", "OUT"}, {"hap.g.vcf.gz"}, true, {}},
      {"Pelidrax", false, {"--algo", "Pelidrax", "OUT"}, {"pel.vcf.gz"}, true, {}},
      {"Pelidrax bnd", false, {"--algo", "Pelidrax", "--var_type", "bnd", "OUT"}, {"bnd.vcf.gz"}, false, {}},
      {"Genotyper", false, {"--algo", "Genotyper", "--var_type", "both", "OUT"}, {"gt.vcf.gz"}, true, {}},
      {"TNhaplotyper", false, {"--algo", "TNhaplotyper", tumour[0], tumour[1], "OUT"}, {"tnh.vcf.gz"}, true, {}},
      {"TNhaplotyper2", false, {"--algo", "TNhaplotyper2", tumour[0], tumour[1], "OUT"}, {"tnh2.vcf.gz"}, true, {}},
      {"Ondrisk", false, {"--algo", "Ondrisk", tumour[0], tumour[1], "OUT"}, {"ond.vcf.gz"}, true, {}},
      // The sample holds no structural variant: only small ones to compare.
      {"Ondrisk with a normal",
       true,
       {"--algo", "Ondrisk", tumour[0], tumour[1], normal[0], normal[1], "OUT"},
       {"ondn.vcf.gz"},
       false,
       {}},
      {"TNsv",
       true,
       {"--algo", "TNsv", tumour[0], tumour[1], normal[0], normal[1], "--data_tmp_output", "OUT",
        "--mate_tmp_output", "OUT.mate.vcf.gz", "OUT.sv"},
       {"sv.vcf.gz"},
       false,
       {"sv.vcf.gz.mate.vcf.gz"}},
      {"QualCal",
       false,
       {"--algo", "QualCal", "-k", testutil::dataPath("truth.vcf.gz"), "OUT"},
       {"recal.table"},
       true,
       {}},
      {"ContaminationAssessment",
       false,
       {"--algo", "ContaminationAssessment", "--pop_vcf", file("pop.vcf.gz"), "--genotype_vcf",
        testutil::dataPath("truth.vcf.gz"), "OUT"},
       {"contamination.txt"},
       true,
       {}},
      {"CNV coverage",
       false,
       {"--algo", "CNV", "--target", file("targets.bed"), "--create_coverage", "OUT"},
       {"counts.tsv"},
       true,
       {}},
  };
  sh("awk 'BEGIN { OFS = \"\\t\" } { print $1, $2, $3, \"t\" NR }' " + testutil::dataPath("intervals.bed") + " > " +
     file("targets.bed"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> inputs = {"nob", "strip"};
    if (!c.aligned.empty()) inputs.push_back("sample");
    for (const std::string& input : inputs) {
      const std::string out = file(input + "." + c.outputs[0]);
      std::vector<std::string> words;
      for (const std::string& w : c.words) words.push_back(w.rfind("OUT", 0) == 0 ? out + w.substr(3) : w);
      const std::string bam = input == "sample" ? testutil::dataPath("sample.bam") : file(input + ".bam");
      const CommandResult r = run(bam, c.paired, words, out);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    std::vector<std::string> want;
    for (const std::string& o : c.outputs) {
      want.push_back(body(file("strip." + o)));
      EXPECT_EQ(difference(body(file("nob." + o)), want.back()), "") << o;
    }
    for (const std::string& o : c.aligned) {
      const std::string sample = body(file("sample." + o));
      EXPECT_NE(sample, "") << o;
      EXPECT_EQ(difference(body(file("nob." + o)), sample), "") << o;
    }
    if (c.records) {
      EXPECT_NE(testing::PrintToString(want), testing::PrintToString(std::vector<std::string>(want.size())))
          << "the comparison needs records";
    }
  }
}

// The pileup caller takes a read without bases into its pileups as a noisy
// read (its deletions, no base): the same records for any thread count.
TEST_F(ReadsWithoutBases, TNsnvRecordsDoNotDependOnThreads) {
  std::string first;
  for (const char* threads : {"1", "4"}) {
    const std::string out = file(std::string("tnsnv") + threads + ".vcf.gz");
    const CommandResult r = run(file("nob.bam"), true,
                                {"--algo", "TNsnv", "--tumor_sample", "small1", "--normal_sample", "normal",
                                 "--call_stats_out", out + ".stats", "OUT"},
                                out, threads);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string records = body(out) + body(out + ".stats");
    if (first.empty())
      first = records;
    else
      EXPECT_EQ(difference(records, first), "");
  }
  EXPECT_NE(first, "");
}

// ReadWriter, Dedup and the realigner write every read, those without bases
// unchanged; with -q the calibration leaves them as they are and gives the
// other reads the qualities it gives them without those reads.
TEST_F(ReadsWithoutBases, WritersKeepReadsWithoutBasesAsTheyAre) {
  const std::string input = reads(file("nob.bam"));
  CommandResult r = run(file("nob.bam"), false, {"--algo", "ReadWriter", "OUT"}, file("rw.bam"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(difference(reads(file("rw.bam")), input), "");
  r = run(file("nob.bam"), false, {"--algo", "ReadWriter", "OUT"}, file("rw.cram"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string cram = "samtools view -T " + testutil::dataPath("ref.fa") + " " + file("rw.cram");
  EXPECT_EQ(difference(sh(cram + " | cut -f 1-11"), sh("samtools view " + file("nob.bam") + " | cut -f 1-11")), "");

  // Calibration applied: the table of the reads with bases (equal, as the
  // caller test shows, to that of the input without them).
  r = run(file("strip.bam"), false, {"--algo", "QualCal", "-k", testutil::dataPath("truth.vcf.gz"), "OUT"},
          file("table"));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* input : {"nob", "strip"}) {
    r = run(file(std::string(input) + ".bam"), false, {"-q", file("table"), "--algo", "ReadWriter", "OUT"},
            file(std::string(input) + ".q.bam"));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(difference(sh("samtools view " + file("nob.q.bam") + " | awk '$10 == \"*\"' | cut -f 1-11"),
                       sh("cut -f 1-11 " + file("nob.sam"))),
            "");
  EXPECT_EQ(difference(sh("samtools view " + file("nob.q.bam") + " | awk '$10 != \"*\"'"),
                       sh("samtools view " + file("strip.q.bam"))),
            "");

  // Duplicate marking: the reads as they came but for the duplicate flag.
  r = run(file("nob.bam"), false, {"--algo", "LocusCollector", "--fun", "score_info", "OUT"}, file("score.txt.gz"));
  ASSERT_EQ(r.status, 0) << r.err;
  r = run(file("nob.bam"), false, {"--algo", "Dedup", "--score_info", file("score.txt.gz"), "OUT"},
          file("dedup.bam"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string unflagged = "awk 'BEGIN { OFS = \"\\t\" } { $2 = and($2, 3071); print }'";
  EXPECT_EQ(difference(sh("samtools view " + file("dedup.bam") + " | " + unflagged),
                       sh("samtools view " + file("nob.bam") + " | " + unflagged)),
            "");

  // The realigner: every read written, those without bases still without.
  r = run(file("nob.bam"), false, {"--algo", "Realigner", "-k", testutil::dataPath("truth.vcf.gz"), "OUT"},
          file("realigned.bam"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(difference(sh("samtools view " + file("realigned.bam") + " | awk '$10 == \"*\"' | cut -f 1,2 | sort"),
                       sh("cut -f 1,2 " + file("nob.sam") + " | sort")),
            "");
  EXPECT_EQ(sh("samtools view -c " + file("realigned.bam")), sh("samtools view -c " + file("nob.bam")));
}

// The metrics count a read without bases as a read of length 0: in the read
// counts and the insert sizes, in none of the base counts (aligned,
// excluded, covered, of a quality, with an indel or a mismatch).
TEST_F(ReadsWithoutBases, MetricsCountReadsWithoutBasesAsReadsOfNoBases) {
  const std::vector<std::string> metrics = {
      "--algo", "AlignmentStat", "OUT.aln", "--algo", "InsertSizeMetricAlgo", "OUT.is", "--algo", "GCBias",
      "--summary", "OUT.gcs", "OUT.gc", "--algo", "MeanQualityByCycle", "OUT.mq", "--algo", "QualDistribution",
      "OUT.qd", "--algo", "BaseDistributionByCycle", "OUT.bd", "--algo", "QualityYield", "OUT.qy", "--algo",
      "WgsMetricsAlgo", "OUT.wgs", "--algo", "SequenceArtifactMetricsAlgo", "OUT.sa", "--algo", "CoverageMetrics",
      "--include_del", "OUT.cov", "--algo", "HsMetricAlgo", "--targets_list", "OUT.il", "--baits_list", "OUT.il",
      "OUT.hs"};
  for (const std::string input : {"nob", "strip", "sample"}) {
    const std::string out = file(input);
    sh("(samtools view -H " + file("nob.bam") + " | grep -E '^@(HD|SQ)'; awk 'BEGIN { OFS = \"\\t\" } { print $1, "
       "$2 + 1, $3, \"+\", \"t\" NR }' " + testutil::dataPath("intervals.bed") + ") > " + out + ".il");
    std::vector<std::string> words;
    for (const std::string& w : metrics) words.push_back(w.rfind("OUT", 0) == 0 ? out + w.substr(3) : w);
    const std::string bam = input == "sample" ? testutil::dataPath("sample.bam") : file(input + ".bam");
    const CommandResult r = run(bam, false, words, out);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Insert sizes are the pairs' alignments: those of the reads with their
  // bases.
  EXPECT_EQ(difference(body(file("nob.is")), body(file("sample.is"))), "");
  // None of the reads without bases is secondary or supplementary: each
  // counts as a read wherever reads are counted.
  const long long n = std::stoll(sh("wc -l < " + file("nob.sam")));
  struct Table {
    const char* file;
    const char* row;
    std::vector<std::string> reads;  // counts that grow by n
    std::vector<std::string> bases;  // counts that stay
  } tables[] = {
      {"qy",
       "",
       {"TOTAL_READS", "PF_READS"},
       {"TOTAL_BASES", "PF_BASES", "Q20_BASES", "Q30_BASES", "Q20_EQUIVALENT_YIELD"}},
      {"aln",
       "PAIR",
       {"TOTAL_READS", "PF_READS"},
       {"PF_ALIGNED_BASES", "PF_HQ_ALIGNED_BASES", "PF_HQ_ALIGNED_Q20_BASES", "PF_MISMATCH_RATE", "PF_HQ_ERROR_RATE",
        "PF_INDEL_RATE"}},
      {"hs",
       "",
       {"TOTAL_READS", "PF_READS"},
       {"PF_BASES_ALIGNED", "ON_BAIT_BASES", "NEAR_BAIT_BASES", "OFF_BAIT_BASES", "ON_TARGET_BASES", "PCT_EXC_DUPE",
        "PCT_EXC_MAPQ", "PCT_EXC_BASEQ", "PCT_EXC_OFF_TARGET", "MEAN_TARGET_COVERAGE"}},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.file);
    std::map<std::string, std::string> nob = metricsRow(file(std::string("nob.") + t.file), t.row);
    std::map<std::string, std::string> strip = metricsRow(file(std::string("strip.") + t.file), t.row);
    for (const std::string& c : t.reads) {
      ASSERT_TRUE(nob.count(c) && strip.count(c)) << c;
      EXPECT_EQ(std::stoll(nob[c]), std::stoll(strip[c]) + n) << c;
    }
    for (const std::string& c : t.bases) {
      ASSERT_TRUE(nob.count(c) && strip.count(c)) << c;
      EXPECT_EQ(nob[c], strip[c]) << c;
    }
  }
  // The base-level metrics see no base of them at all.
  for (const char* m : {"wgs", "qd", "mq", "bd", "gc", "gcs", "cov.sample_summary", "cov.sample_statistics",
                        "sa.pre_adapter_detail_metrics", "sa.bait_bias_detail_metrics"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(difference(body(file(std::string("nob.") + m)), body(file(std::string("strip.") + m))), "");
  }
}

}  // namespace
