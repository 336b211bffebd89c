// What a user meets before the work starts: "-" as an output streams to
// standard output, outputs and inputs are checked at set-up, and every
// refusal ends the run with status 1, a message that says what to do, and
// no file left behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

std::string runSetupSh(const std::string& command) {
  CommandResult r = testutil::runShell(command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r.out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// driver -r ref.fa -i sample.bam WORDS..., run by the shell in dir (so that
// pipes and relative names work), standard error kept apart.
CommandResult driverIn(const TempDir& dir, const std::string& words, const std::string& pipe = "") {
  const std::string cmd = "cd " + quoted(dir.path()) + " && " + quoted(testutil::driverExe()) + " -r " +
                          quoted(testutil::dataPath("ref.fa")) + " -i " + quoted(testutil::dataPath("sample.bam")) +
                          " " + words + (pipe.empty() ? "" : " | " + pipe);
  return testutil::runShell(cmd);
}

TEST(RunSetup, DashStreamsAVcfOrATableToStandardOutput) {
  TempDir dir;
  // The records reach bcftools through the pipe, and no file named "-" is
  // made.
  CommandResult vcf = driverIn(dir, "--algo Haplotyper -", "bcftools view -H | wc -l");
  EXPECT_EQ(vcf.status, 0) << vcf.err;
  EXPECT_GT(std::stoi(vcf.out), 200) << vcf.out;
  CommandResult table = driverIn(dir, "--algo MeanQualityByCycle -", "head -c 2000");
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("CYCLE"), std::string::npos) << table.out;
  EXPECT_EQ(runSetupSh("ls -A " + quoted(dir.path())), "");

  // Two writers on one stream would interleave their records.
  CommandResult two = driverIn(dir, "--algo Haplotyper - --algo Genotyper - >/dev/null");
  EXPECT_EQ(two.status, 1);
  EXPECT_NE(two.err.find("Genotyper: standard output (\"-\") is already the output of Haplotyper: one stream cannot "
                         "hold both; give each output but one the name of a file\n"),
            std::string::npos)
      << two.err;
  EXPECT_EQ(runSetupSh("ls -A " + quoted(dir.path())), "");
}

// An algorithm that names several files after its output cannot send them
// to standard output: "-" is refused before any read is read, naming the
// files, and no file named "-", "-.tn.tsv" and the like is made in the
// working folder (before, CNV and TNsv wrote them there and ended with
// status 0, GVCFtyper split by sample wrote "-.g1"). The name the refusal
// gives instead runs; where one file is all, "-" streams it.
TEST(RunSetup, DashIsRefusedWhereTheOutputNamesSeveralFiles) {
  TempDir dir;
  // Three samples of slice.sam's reads (each a different subset), twenty
  // named targets over them, a panel of the three, one sample's calls
  // against it, and its gVCF with a split-group file.
  const std::string in = dir.file("in");
  runSetupSh("mkdir " + quoted(in) + " " + quoted(dir.file("w")) + " && cd " + quoted(in) +
             " && for s in a:2 b:4 c:6; do sed \"s/SM:small1/SM:${s%:*}/; s/HSMALLXX/${s%:*}X/g\" " +
             quoted(testutil::dataPath("slice.sam")) + " | awk -v k=${s#*:} '/^@/ || NR % k' | samtools view -b -o " +
             "${s%:*}.bam - && samtools index ${s%:*}.bam; done && for i in $(seq 0 19); do printf " +
             "'NC_016833.1\\t%d\\t%d\\tT%d\\n' $((99900 + i * 80)) $((99970 + i * 80)) $i; done > t.bed && "
             "printf 'g1\\ta\\n' > groups.txt && mkfifo pon.pipe");
  const std::string driver = quoted(testutil::driverExe()) + " -r " + quoted(testutil::dataPath("ref.fa"));
  const std::string a = " -i " + quoted(in + "/a.bam"), b = " -i " + quoted(in + "/b.bam"),
                    c = " -i " + quoted(in + "/c.bam");
  const std::string targets = " --target " + quoted(in + "/t.bed") + " --target_padding 0";
  const std::string pon = quoted(in + "/pon.h5"), seg = quoted(in + "/o.seg"), gvcf = quoted(in + "/a.g.vcf.gz");
  runSetupSh(driver + a + b + c + " --algo CNV" + targets + " --create_pon " + pon + " 2>&1 && " + driver + a +
             " --algo CNV --pon " + pon + " " + seg + " 2>&1 && " + driver + a +
             " --interval NC_016833.1:99800-101600 --algo Haplotyper --emit_mode gvcf " + gvcf + " 2>&1");
  struct Case {
    std::string words;    // ending with the output ("-" where a fix is given)
    std::string message;  // the refusal's line
    std::string fix;      // the name it gives, tried in place of "-"; empty: not tried
  } cases[] = {
      {a + " --algo CNV --pon " + pon + " -",
       "Error: CNV: Don't support using \"-\" as output file name: the output names the files CNV writes (OUT, "
       "OUT.targetWeights and OUT.tn.tsv), which standard output cannot hold; give a name instead, e.g. tumor.seg",
       "tumor.seg"},
      {a + b + c + " --algo CNV" + targets + " --create_pon -",
       "Error: CNV: Don't support using \"-\" as output file name: the output names the files CNV writes (OUT and "
       "OUT.targetWeights), which standard output cannot hold; give a name instead, e.g. pon.h5",
       "pon.h5"},
      {a + " --algo CNV" + targets + " --create_coverage --debug 1 -",
       "Error: CNV: Don't support using \"-\" as output file name: the output names the files CNV writes (OUT and "
       "OUT.processed.bed), which standard output cannot hold; give a name instead, e.g. counts.tsv",
       "counts.tsv"},
      // Refused on its arguments: the slice holds too few sites to run on.
      {a + b + " --interval " + quoted(in + "/t.bed") + " --algo TNcnv --tumor_sample a --normal_sample b " +
           "--tan_normal " + quoted(in + "/o.seg.tn.tsv") + " --cnv " + seg + " -",
       "Error: TNcnv: Don't support using \"-\" as output file name: the output names the files TNcnv writes "
       "(OUT_normal.het, OUT_tumor.het, OUT.seg and 2 more), which standard output cannot hold; give a name "
       "instead, e.g. tncnv",
       ""},
      {" --algo GVCFtyper -v " + gvcf + " --split_by_sample " + quoted(in + "/groups.txt") + " -",
       "Error: GVCFtyper: Don't support using \"-\" as output file name: the output names the files GVCFtyper writes "
       "(OUT and OUT.g1), which standard output cannot hold; give a name instead, e.g. calls.vcf.gz",
       "calls.vcf.gz"},
      {a + " --algo TNsv --tumor_sample a -",
       "Error: TNsv: Don't support using \"-\" as output file name: the output names the files TNsv writes "
       "(OUT.data.vcf.gz and OUT.mat.vcf.gz), which standard output cannot hold; give a name instead, e.g. sv",
       "sv"},
      // Metrics named after a prefix (before, "-.oxog_metrics" and the like
      // in the working folder, status 0 and nothing on standard output).
      {a + " --algo SequenceArtifactMetricsAlgo -",
       "Error: SequenceArtifactMetricsAlgo: Don't support using \"-\" as output file name: the output names the files "
       "SequenceArtifactMetricsAlgo writes (OUT.pre_adapter_detail_metrics, OUT.pre_adapter_summary_metrics, "
       "OUT.bait_bias_detail_metrics and 3 more), which standard output cannot hold; give a name instead, e.g. "
       "artifact_metrics",
       "artifact_metrics"},
      {" --algo CollectVCMetrics -v " + quoted(testutil::dataPath("truth.vcf.gz")) + " -d " +
           quoted(testutil::dataPath("truth.vcf.gz")) + " -",
       "Error: CollectVCMetrics: Don't support using \"-\" as output file name: the output names the files "
       "CollectVCMetrics writes (OUT.variant_calling_summary_metrics and OUT.variant_calling_detail_metrics), which "
       "standard output cannot hold; give a name instead, e.g. vc_metrics",
       "vc_metrics"},
      // Standard output or a device by its name: the files named after it
      // would go to /dev (before, /dev/stdout.targetWeights, and a crash
      // for a panel at /dev/null).
      {a + " --algo CNV --pon " + pon + " /dev/stdout",
       "Error: CNV: Don't support using /dev/stdout (standard output) as output file name: the output names the "
       "files CNV writes (OUT, OUT.targetWeights and OUT.tn.tsv), which standard output cannot hold; give a name "
       "instead, e.g. tumor.seg",
       ""},
      {a + b + c + " --algo CNV" + targets + " --create_pon /dev/null",
       "Error: CNV: Don't support using /dev/null (a device) as output file name: the output names the files CNV "
       "writes (OUT and OUT.targetWeights), which a device cannot hold; give a name instead, e.g. pon.h5",
       ""},
      {a + " --algo SequenceArtifactMetricsAlgo /dev/stdout",
       "Error: SequenceArtifactMetricsAlgo: Don't support using /dev/stdout (standard output) as output file name: "
       "the output names the files SequenceArtifactMetricsAlgo writes (OUT.pre_adapter_detail_metrics, "
       "OUT.pre_adapter_summary_metrics, OUT.bait_bias_detail_metrics and 3 more), which standard output cannot "
       "hold; give a name instead, e.g. artifact_metrics",
       ""},
      // A panel is written where it seeks to, which a pipe does not allow.
      {a + b + c + " --algo CNV" + targets + " --create_pon " + quoted(in + "/pon.pipe"),
       "Error: CNV: cannot write " + in + "/pon.pipe, which is a pipe: a panel of normals is an HDF5 file, which is "
       "written where it seeks to; give the name of a file instead, e.g. pon.h5",
       ""},
  };
  const std::string work = "cd " + quoted(dir.file("w")) + " && ";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.words);
    CommandResult r = testutil::runShell(work + driver + k.words + " </dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\n" + k.message + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(runSetupSh("ls -A " + quoted(dir.file("w"))), "");
    if (k.fix.empty()) continue;
    const std::string fixed = k.words.substr(0, k.words.size() - 1) + k.fix;
    CommandResult run = testutil::runShell(work + driver + fixed);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(runSetupSh("ls -A " + quoted(dir.file("w"))), "");
    runSetupSh("rm -rf " + quoted(dir.file("w")) + " && mkdir " + quoted(dir.file("w")));
  }
  // Coverage only is one table: "-" streams it, as before.
  CommandResult table = testutil::runShell(work + driver + a + " --algo CNV" + targets + " --create_coverage -");
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("contig\tstart\tstop\tname\ta\n"), std::string::npos) << table.out;
  EXPECT_EQ(runSetupSh("ls -A " + quoted(dir.file("w"))), "");
}

// One file named for two outputs of a run, however it is named (the same
// path twice, a link to it, a path through its folder's parent, the name of
// another output's index), is refused before the work with status 1, naming
// both (before, Haplotyper's BAM took the place of its calls and TNsv kept
// one kind of evidence, with status 0). The files there stay as they were,
// nothing else is made, and the outputs named apart run.
TEST(RunSetup, OneFileNamedForTwoOutputsIsRefusedBeforeTheWork) {
  TempDir dir;
  const std::string made = "for f in h.vcf.gz o.txt x.vcf.gz.tbi b.bam.bai; do echo earlier > $f; done && ln -s o.txt l.txt";
  const std::string parent = "../" + dir.path().substr(dir.path().rfind('/') + 1) + "/o.txt";
  const std::string region = "--interval NC_016833.1:1-40000 ";
  const std::string tail = ": one file cannot hold both; give each output a name of its own\n";
  struct Case {
    std::string words, message, apart;  // apart: the outputs named apart; empty: not run
  } cases[] = {
      {region + "--algo Haplotyper --bam_output h.vcf.gz h.vcf.gz",
       "Haplotyper: output h.vcf.gz is also the output h.vcf.gz of Haplotyper",
       region + "--algo Haplotyper --bam_output h.bam h.vcf.gz"},
      {region + "--algo TNsv --tumor_sample small1 --data_tmp_output x.vcf.gz --mate_tmp_output x.vcf.gz sv",
       "TNsv: output x.vcf.gz is also the output x.vcf.gz of TNsv",
       region + "--algo TNsv --tumor_sample small1 --data_tmp_output x.vcf.gz --mate_tmp_output m.vcf.gz sv"},
      {region + "--algo MeanQualityByCycle o.txt --algo QualityYield o.txt",
       "QualityYield: output o.txt is also the output o.txt of MeanQualityByCycle",
       region + "--algo MeanQualityByCycle o.txt --algo QualityYield y.txt"},
      {region + "--algo MeanQualityByCycle o.txt --algo QualityYield l.txt",
       "QualityYield: output l.txt is also the output o.txt of MeanQualityByCycle", ""},
      {region + "--algo MeanQualityByCycle o.txt --algo QualityYield " + parent,
       "QualityYield: output " + parent + " is also the output o.txt of MeanQualityByCycle", ""},
      {region + "--algo Haplotyper x.vcf.gz --algo QualCal x.vcf.gz.tbi",
       "QualCal: output x.vcf.gz.tbi is also the index x.vcf.gz.tbi of output x.vcf.gz of Haplotyper",
       region + "--algo Haplotyper x.vcf.gz --algo QualCal q.table"},
      {region + "--algo Haplotyper --bam_output b.bam b.bam.bai",
       "Haplotyper: the index b.bam.bai of output b.bam is also the output b.bam.bai of Haplotyper", ""},
  };
  runSetupSh("cd " + quoted(dir.path()) + " && " + made);
  const std::string before = runSetupSh("cd " + quoted(dir.path()) + " && ls -A && cat h.vcf.gz o.txt x.vcf.gz.tbi b.bam.bai");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const CommandResult r = driverIn(dir, c.words);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nError: " + c.message + tail), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("progress"), std::string::npos) << r.err;
    EXPECT_EQ(runSetupSh("cd " + quoted(dir.path()) + " && ls -A && cat h.vcf.gz o.txt x.vcf.gz.tbi b.bam.bai"), before);
    if (c.apart.empty()) continue;
    const CommandResult apart = driverIn(dir, c.apart);
    EXPECT_EQ(apart.status, 0) << apart.err;
    runSetupSh("cd " + quoted(dir.path()) + " && rm -rf ./* && " + made);
  }
}

TEST(RunSetup, RefusalsEndWithStatusOneAndLeaveNothing) {
  TempDir dir;
  // A BAM of two samples (one per read group) and a VCF that is no gVCF.
  const std::string two = dir.file("in/two.bam");
  runSetupSh("mkdir " + quoted(dir.file("in")) + " && sed '/^@RG/s/ID:HSMALLXX.2\\tSM:small1/ID:HSMALLXX.2\\tSM:small2/' " +
     quoted(testutil::dataPath("slice.sam")) + " | samtools view -b -o " + quoted(two) + " - && samtools index " +
     quoted(two));
  const std::string ref = quoted(testutil::dataPath("ref.fa"));
  const std::string out = quoted(dir.file("out/o.vcf.gz"));
  runSetupSh("mkdir " + quoted(dir.file("out")));
  const std::string driver = quoted(testutil::driverExe());
  struct Case {
    std::string command;
    std::string message;
  } cases[] = {
      // A set-up refusal of the input, found once the samples are known.
      {driver + " -r " + ref + " -i " + quoted(two) + " --algo Haplotyper --emit_mode gvcf " + out,
       "Error: Haplotyper: Only a single sample is allowed in GVCF emit mode: the input " + two +
           " holds the samples small1 and small2; call each sample in a run of its own"},
      {driver + " -r " + ref + " --algo GVCFtyper " + out + " " + quoted(testutil::dataPath("truth.vcf.gz")),
       "GVCFtyper: Failed to open some input vcf files\n"},
      // The output's folder does not exist: refused before any read is read.
      {driver + " -r " + ref + " -i " + quoted(testutil::dataPath("sample.bam")) + " --algo QualCal " +
           quoted(dir.file("out/nodir/recal.table")),
       "QualCal: cannot open file " + dir.file("out/nodir/recal.table")},
      // A mistyped interval file is no contig name.
      {driver + " -r " + ref + " -i " + quoted(testutil::dataPath("sample.bam")) + " --interval " +
           quoted(dir.file("in/mistyped.bed")) + " --algo Haplotyper " + out,
       "cannot open interval file " + dir.file("in/mistyped.bed") + ": No such file or directory\n"},
      // "-" where the output names a family of files.
      {driver + " -r " + ref + " -i " + quoted(testutil::dataPath("sample.bam")) + " --algo CoverageMetrics - ",
       "CoverageMetrics: Don't support using \"-\" as output file name: the output names the summary files written "
       "beside it (OUT.sample_summary, ...); give a name instead, e.g. cov\n"},
      // SAM is not written: BAM bytes under a .sam name would mislead.
      {driver + " -r " + ref + " -i " + quoted(testutil::dataPath("sample.bam")) + " --algo ReadWriter " +
           quoted(dir.file("out/reads.sam")),
       "ReadWriter: output " + dir.file("out/reads.sam") +
           " names SAM, which this algorithm does not write: name it .bam or .cram\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CommandResult r = testutil::runShell(c.command);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The QualCal refusal comes before the pass: no progress line.
    if (c.message.rfind("QualCal", 0) == 0) {
      EXPECT_EQ(r.err.find("progress"), std::string::npos) << r.err;
    }
    EXPECT_EQ(runSetupSh("ls -A " + quoted(dir.file("out"))), "");
  }
}

// An output that cannot be opened: its folder missing, not writable by the
// user, a folder or a file in its place, the file there not writable, a
// name longer than its folder takes while the run writes it under a
// temporary name. Each is refused as it is declared with status 1, a line
// that starts "Error:" (before, "Haplotyper: cannot open file ..." alone),
// what keeps it from being written and the way on, which works as printed:
// the folder made with the mkdir it names, a name shorter by the bytes it
// names (for a VCF or a BAM with its index). Nothing is left, and a file there
// stays as it was.
TEST(RunSetup, AnOutputThatCannotBeOpenedIsRefusedWithAWayOnThatWorks) {
  TempDir root;
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  const testutil::SharedExample example = testutil::shareExample(root.file("data"));
  const std::string shared = root.file("shared");
  runSetupSh("mkdir -m 777 " + quoted(shared) + " && cd " + quoted(shared) + " && mkdir -m 555 ro && mkdir -m 777 "
             "dir.vcf.gz && echo earlier > taken.vcf.gz && chmod 444 taken.vcf.gz && echo earlier > file && "
             "mkdir locked && echo earlier > locked/w.vcf.gz && chmod 666 locked/w.vcf.gz && chmod 555 locked && "
             "mkdir -m 1777 sticky && echo earlier > sticky/theirs.vcf.gz && chmod 666 sticky/theirs.vcf.gz");
  // The folder's owner, and the sticky file's, is another user than the
  // one the runs are made as only where the test may run them as another.
  const bool asAnother = !testutil::unprivilegedUser().empty();
  // A run as a user whom modes stop, in the shared folder.
  auto asUser = [&](const std::string& line) {
    std::vector<std::string> argv = testutil::unprivilegedUser();
    argv.insert(argv.end(), {"sh", "-c", "cd " + quoted(shared) + " && " + line});
    return testutil::run(argv);
  };
  auto run = [&](const std::string& algo, const std::string& out) {
    return asUser(quoted(example.driver) + " -r " + quoted(example.ref) + " -i " + quoted(example.bam) +
                  " --interval NC_016833.1:1-2000 --algo " + algo + " " + out);
  };
  const std::string lead = "cannot open file ";
  const std::string aaa(240, 'a');
  struct Case {
    const char* algo;
    std::string out;
    std::string why;  // after "Error: ALGO: cannot open file OUT, "; the figure a name takes depends on its
                      // file system
    std::string way;  // a shell command that mends it, or "shorter": the name made shorter as it says
  } cases[] = {
      {"Haplotyper", "no/such/h.vcf.gz",
       "No such file or directory; its folder no/such does not exist: make it first (mkdir -p no/such), or give an "
       "output in a folder that exists\n",
       "mkdir -p no/such"},
      {"Haplotyper", "ro/h.vcf.gz",
       "Permission denied; this user may not write in its folder ro: give an output in a folder it may write\n", ""},
      {"Haplotyper", "dir.vcf.gz", "Is a directory; a folder has that name: give the name of a file\n", ""},
      {"Haplotyper", "taken.vcf.gz",
       "Permission denied; this user may not write the file: give an output it may write\n", ""},
      // The file may be written, its folder not: where the run would write
      // it under another name until it is whole (before, "this user may not
      // write the file").
      {"Haplotyper", "locked/w.vcf.gz",
       "Permission denied; this user may write the file but not make files in its folder locked, where the run "
       "writes the output under another name until it is whole: give an output in a folder it may write\n",
       ""},
      // Another user's file in a sticky folder, which this user may write
      // but not replace (before, refused only once the work was done:
      // "Failed to move ... Operation not permitted").
      {"Haplotyper", "sticky/theirs.vcf.gz",
       "Operation not permitted; the file there is another user's (root, uid 0), in sticky, a folder where only a "
       "file's owner or the folder's may replace it (sticky): give an output of another name, or ask that user to "
       "remove the file\n",
       ""},
      {"Haplotyper", "file/h.vcf.gz", "Not a directory; a part of file is a file, not a folder: give an output in a "
       "folder\n", ""},
      {"Haplotyper", aaa + ".vcf.gz", "File name too long; the run writes it under its name and up to 30 bytes more "
       "until it is whole, longer than the current folder takes: give the output a name ", "shorter"},
      {"ReadWriter", aaa + ".bam", "File name too long; the run writes it under its name and up to 30 bytes more "
       "until it is whole, longer than the current folder takes: give the output a name ", "shorter"},
  };
  const std::string before = runSetupSh("cd " + quoted(shared) + " && ls -AR");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    if (c.out.rfind("sticky/", 0) == 0 && !asAnother) continue;  // the runner's own file
    const CommandResult r = run(c.algo, c.out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("\nError: " + std::string(c.algo) + ": " + lead + c.out + ", " + c.why), std::string::npos)
        << r.err;
    EXPECT_EQ(runSetupSh("cd " + quoted(shared) + " && ls -AR"), before);
    EXPECT_EQ(testutil::readFile(shared + "/taken.vcf.gz"), "earlier\n");
    if (c.way.empty()) continue;
    size_t shorter = 0;
    if (c.way == "shorter") {
      const size_t marker = r.err.find("give the output a name ");
      ASSERT_NE(marker, std::string::npos) << r.err;
      shorter = std::stoul(r.err.substr(marker + 23));
    } else {
      ASSERT_EQ(asUser(c.way).status, 0) << c.way;
    }
    const std::string out = c.out.substr(shorter);
    const CommandResult mended = run(c.algo, out);
    EXPECT_EQ(mended.status, 0) << mended.err;
    runSetupSh("cd " + quoted(shared) + " && rm -r " + quoted(out) + "*" + (c.way == "shorter" ? "" : " no"));
  }
}

}  // namespace
