// "Ondrisk" with its structural-variant detector, through the driver, on the
// simulated tumour-normal pair of the detector's tests: one output VCF with
// the structural variants, the same records from a sharded workflow, the
// temporary files gone (or kept), and failed runs leaving nothing.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using testutil::runShell;

std::string ondriskSvRunSh(const std::string& s) { return "'" + s + "'"; }

const std::string kSource = DRIVER_SOURCE_DIR;

// The files a run may make for itself, by a part of their names.
const char* const kWorkNames[] = {"_pre", "_sv", ".data", ".mat", "_map_tmp", ".unsorted", ".fq", ".sam"};

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The names in path that look like work files of a run.
std::vector<std::string> workFiles(const std::string& path) {
  std::vector<std::string> found;
  for (const std::string& n : listDir(path))
    for (const char* w : kWorkNames)
      if (n.find(w) != std::string::npos) {
        found.push_back(n);
        break;
      }
  return found;
}

// The record lines of a VCF as a set.
std::multiset<std::string> recordSet(const std::string& text) {
  std::multiset<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l[0] != '#') lines.insert(l);
  return lines;
}

// The structural-variant records among records (INFO SVTYPE); the others
// are small variants.
std::multiset<std::string> svRecordsOf(const std::multiset<std::string>& records) {
  std::multiset<std::string> sv;
  for (const std::string& l : records)
    if (l.find("SVTYPE=") != std::string::npos) sv.insert(l);
  return sv;
}

class OndriskSv : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pair_ = testutil::sharedData("sv-pair", "tests/algo/sv/make-sim-pair.sh"); }

  // A driver command in the test's directory; driverOptions go before the
  // inputs, algo options after "--algo Ondrisk".
  std::string command(const std::string& driverOptions, const std::string& inputs, const std::string& algo,
                      const std::string& exe = testutil::driverExe()) {
    return "cd " + ondriskSvRunSh(dir_.path()) + " && " + ondriskSvRunSh(exe) + " -t 4 " + driverOptions + " -r " + ondriskSvRunSh(pair_ + "/ref.fa") +
           " " + inputs + " --algo " + algo;
  }
  std::string inputs() const {
    return "-i " + ondriskSvRunSh(pair_ + "/set/tumor.bam") + " -i " + ondriskSvRunSh(pair_ + "/set/normal.bam");
  }
  // An "Ondrisk" run with the detector's settings of the example.
  testutil::CommandResult ondrisk(const std::string& options, const std::string& driverOptions = "") {
    return runShell(command(driverOptions, inputs(),
                            "Ondrisk --tumor_sample TUMOR --normal_sample NORMAL --sv_map_cmd " +
                                ondriskSvRunSh(kSource + "/scripts/sv-map-bwa.sh") + " --sv_mask_ext 1000 " + options));
  }
  std::string body(const std::string& vcf) { return runShell("cd " + ondriskSvRunSh(dir_.path()) + " && zcat " + vcf).out; }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // The PASS records of the detector alone ("_SVCall" of the test driver)
  // with the same settings.
  std::multiset<std::string> detectorPassRecords() {
    testutil::CommandResult r =
        runShell(command("", inputs(),
                         "_SVCall --tumor_sample TUMOR --normal_sample NORMAL --sv_map_cmd " +
                             ondriskSvRunSh(kSource + "/scripts/sv-map-bwa.sh") + " svcall.vcf.gz",
                         testutil::testDriverExe()));
    EXPECT_EQ(0, r.status) << r.err;
    std::multiset<std::string> pass;
    for (const std::string& l : recordSet(body("svcall.vcf.gz"))) {
      std::vector<std::string> f;
      std::istringstream cols(l);
      for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
      if (f.size() > 6 && (f[6] == "PASS" || f[6] == ".")) pass.insert(l);
    }
    runShell("rm -f " + ondriskSvRunSh(file("svcall.vcf.gz")) + " " + ondriskSvRunSh(file("svcall.vcf.gz.tbi")));
    return pass;
  }

  static std::string pair_;
  testutil::TempDir dir_;
};

std::string OndriskSv::pair_;

TEST_F(OndriskSv, OneRunWritesTheStructuralVariantsIntoAnIndexedVcfAndLeavesNoWorkFile) {
  const std::multiset<std::string> detector = detectorPassRecords();
  ASSERT_GT(detector.size(), 5u);
  // With and without a temporary directory.
  for (const std::string driverOptions : {"", "--temp_dir tmp"}) {
    SCOPED_TRACE(driverOptions);
    runShell("mkdir -p " + ondriskSvRunSh(file("tmp")));
    testutil::CommandResult r = ondrisk("out.vcf.gz", driverOptions);
    ASSERT_EQ(0, r.status) << r.err;
    const std::string out = body("out.vcf.gz");
    // The detector's structural variants, beside the small variants.
    EXPECT_EQ(detector, svRecordsOf(recordSet(out)));
    EXPECT_GT(recordSet(out).size(), detector.size());
    EXPECT_NE(std::string::npos, out.find("##INFO=<ID=TLOD,"));
    EXPECT_NE(std::string::npos, out.find("##ALT=<ID=BND,"));
    EXPECT_NE(std::string::npos, out.find("\tFORMAT\tTUMOR\tNORMAL\n"));
    testutil::CommandResult view = runShell("cd " + ondriskSvRunSh(dir_.path()) + " && bcftools view out.vcf.gz > /dev/null");
    EXPECT_EQ(0, view.status);
    EXPECT_EQ("", view.err);
    // Our index answers as a fresh one does.
    ASSERT_EQ(0, runShell("cd " + ondriskSvRunSh(dir_.path()) + " && cp out.vcf.gz re.vcf.gz && tabix -f -p vcf re.vcf.gz").status);
    for (const char* region : {"NC_016833.1", "NC_016833.1:84000-110000", "NC_016834.1:1-5000", "NC_016823.1"}) {
      EXPECT_EQ(runShell("cd " + ondriskSvRunSh(dir_.path()) + " && tabix re.vcf.gz " + region).out,
                runShell("cd " + ondriskSvRunSh(dir_.path()) + " && tabix out.vcf.gz " + region).out)
          << region;
    }
    EXPECT_EQ(std::vector<std::string>{}, workFiles(dir_.path()));
    EXPECT_EQ(std::vector<std::string>{}, listDir(file("tmp")));
  }
}

// With keep_tmp_output the work files stay, and the output is what they
// give: the small variants less the masked ones, and the PASS structural
// variants (a python transcription of the window rule names the masked).
TEST_F(OndriskSv, KeptWorkFilesGiveTheOutput) {
  testutil::CommandResult r = ondrisk("--keep_tmp_output out.vcf.gz");
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<std::string> kept = workFiles(dir_.path());
  auto named = [&](const std::string& part, const std::string& end) {
    std::string found;
    for (const std::string& k : kept)
      if (k.find(part) != std::string::npos && k.size() >= end.size() &&
          k.compare(k.size() - end.size(), end.size(), end) == 0)
        found = k;
    EXPECT_NE("", found) << part;
    return found;
  };
  const std::string pre = named("out.vcf.gz_pre_", ".vcf.gz"), svs = named("out.vcf.gz_sv_", ".vcf.gz");
  named("out.vcf.gz_sv.data.data_", ".vcf.gz");
  named("out.vcf.gz_sv.data.mat_", ".vcf.gz");
  named("out.vcf.gz_pre_", ".vcf.gz.tbi");
  named("out.vcf.gz_sv_", ".vcf.gz.tbi");
  for (const std::string& k : kept)
    for (const char* gone : {"_map_tmp", ".unsorted", ".fq", ".sam"}) EXPECT_EQ(std::string::npos, k.find(gone)) << k;

  const std::string python =
      "import sys,gzip\n"
      "E=1000\n"
      "def recs(p):\n"
      "  return [l.rstrip('\\n').split('\\t') for l in gzip.open(p,'rt') if not l.startswith('#')]\n"
      "def window(f):\n"
      "  b=int(f[1])-1; info=f[7]; e=b+len(f[3])\n"
      "  for x in info.split(';'):\n"
      "    if x.startswith('END='): e=int(x[4:]); break\n"
      "  if 'IMPRECISE' in info:\n"
      "    if 'CIPOS=' in info: b=max(0,b+int(info.split('CIPOS=')[1].split(',')[0]))\n"
      "    if 'CIEND=' in info: e=max(0,e+int(info.split('CIEND=')[1].split(';')[0].split(',')[1]))\n"
      "  return (f[0], b-E if b>E else 0, e+E)\n"
      "order={}\n"
      "for l in open(sys.argv[3]): order[l.split('\\t')[0]]=len(order)\n"
      "svs=[f for f in recs(sys.argv[2]) if f[6] in ('PASS','.')]\n"
      "svs.sort(key=lambda f:(order[f[0]],int(f[1])))\n"
      "ws=[window(f) for f in svs]\n"
      "small=recs(sys.argv[1]); i=0\n"
      "for f in small:\n"
      "  s=int(f[1])-1; e=s+len(f[3])\n"
      "  for x in f[7].split(';'):\n"
      "    if x.startswith('END='): e=int(x[4:]); break\n"
      "  while i<len(svs) and (order[svs[i][0]],int(svs[i][1])-1)<=(order[f[0]],s): i+=1\n"
      "  near=ws[max(0,i-1):i+1] if i<len(svs) else ws[-2:]\n"
      "  if any(w[0]==f[0] and w[1]<e and s<w[2] for w in near): print('\\t'.join(f))\n";
  testutil::writeFile(file("masked.py"), python);
  testutil::CommandResult masked = runShell("cd " + ondriskSvRunSh(dir_.path()) + " && python3 masked.py " + pre + " " + svs + " " +
                                            ondriskSvRunSh(pair_ + "/ref.fa.fai"));
  ASSERT_EQ(0, masked.status) << masked.err;
  // The records as written (the output copies them verbatim).
  testutil::CommandResult concat = runShell("cd " + ondriskSvRunSh(dir_.path()) + " && zcat " + pre + " && zcat " +
                                            svs + " | awk -F'\\t' '$7 == \"PASS\" || $7 == \".\"'");
  ASSERT_EQ(0, concat.status) << concat.err;
  std::multiset<std::string> expected = recordSet(concat.out);
  for (const std::string& m : recordSet(masked.out)) {
    const auto at = expected.find(m);
    if (at == expected.end()) {
      ADD_FAILURE() << "masked record not among the inputs: " << m;
      continue;
    }
    expected.erase(at);
  }
  EXPECT_EQ(expected, recordSet(body("out.vcf.gz")));
  EXPECT_FALSE(expected.empty());
}

// Files the options name stay without keep_tmp_output, with their indexes.
TEST_F(OndriskSv, NamedWorkFilesStay) {
  testutil::CommandResult r =
      ondrisk("--pre_output pre.vcf.gz --sv_data_tmp_output d.vcf.gz --sv_mate_tmp_output m.vcf.gz out.vcf.gz");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::vector<std::string>({"d.vcf.gz", "d.vcf.gz.tbi", "m.vcf.gz", "m.vcf.gz.tbi", "out.vcf.gz",
                                      "out.vcf.gz.tbi", "pre.vcf.gz", "pre.vcf.gz.tbi"}),
            listDir(dir_.path()));
  EXPECT_GT(recordSet(body("out.vcf.gz")).size(), 5u);
  EXPECT_GT(recordSet(body("d.vcf.gz")).size(), 5u);
}

// Structural variants alone: the detector's PASS records under the
// small-variant header.
TEST_F(OndriskSv, DisabledSmallVariantDetectorGivesTheDetectorsPassRecords) {
  const std::multiset<std::string> detector = detectorPassRecords();
  testutil::CommandResult r = ondrisk("--disable_detector snv_indel out.vcf.gz");
  ASSERT_EQ(0, r.status) << r.err;
  const std::string out = body("out.vcf.gz");
  EXPECT_EQ(detector, recordSet(out));
  EXPECT_NE(std::string::npos, out.find("##INFO=<ID=TLOD,"));
  EXPECT_NE(std::string::npos, out.find("\tFORMAT\tTUMOR\tNORMAL\n"));
}

// Three sharded runs, the three merges and the solver give the records of
// one traversal, as the files that traversal keeps do; the solver reads the
// given files and leaves them as they were, and refuses any others.
TEST_F(OndriskSv, ShardedWorkflowGivesTheSingleRunsRecords) {
  ASSERT_EQ(0, ondrisk("--pre_output wpre.vcf.gz --sv_data_tmp_output wd.vcf.gz --sv_mate_tmp_output wm.vcf.gz "
                       "single.vcf.gz")
                   .status);
  const char* shards[] = {"--shard NC_016833.1:1-100000", "--shard NC_016833.1:100001-215774",
                          "--shard NC_016823.1,NC_016834.1"};
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    testutil::CommandResult r =
        ondrisk("--sv_data_tmp_output d" + n + ".vcf.gz --sv_mate_tmp_output m" + n + ".vcf.gz part" + n + ".vcf.gz",
                shards[i]);
    ASSERT_EQ(0, r.status) << r.err;
    // A sharded run writes its partial files only: no structural variant.
    EXPECT_EQ(std::multiset<std::string>{}, svRecordsOf(recordSet(body("part" + n + ".vcf.gz"))));
  }
  EXPECT_EQ(std::vector<std::string>({"d0.vcf.gz", "d0.vcf.gz.tbi", "d1.vcf.gz", "d1.vcf.gz.tbi", "d2.vcf.gz",
                                      "d2.vcf.gz.tbi", "m0.vcf.gz", "m0.vcf.gz.tbi", "m1.vcf.gz", "m1.vcf.gz.tbi",
                                      "m2.vcf.gz", "m2.vcf.gz.tbi", "part0.vcf.gz", "part0.vcf.gz.tbi",
                                      "part1.vcf.gz", "part1.vcf.gz.tbi", "part2.vcf.gz", "part2.vcf.gz.tbi",
                                      "single.vcf.gz", "single.vcf.gz.tbi", "wd.vcf.gz", "wd.vcf.gz.tbi",
                                      "wm.vcf.gz", "wm.vcf.gz.tbi", "wpre.vcf.gz", "wpre.vcf.gz.tbi"}),
            listDir(dir_.path()));
  const std::string exe = ondriskSvRunSh(testutil::driverExe());
  for (const std::string merge : {"--merge pre.vcf.gz part0.vcf.gz part1.vcf.gz part2.vcf.gz",
                                  "--merge_sv_data data.vcf.gz d0.vcf.gz d1.vcf.gz d2.vcf.gz",
                                  "--merge_sv_mate mate.vcf.gz m0.vcf.gz m1.vcf.gz m2.vcf.gz"}) {
    testutil::CommandResult r = runShell("cd " + ondriskSvRunSh(dir_.path()) + " && " + exe + " --algo Ondrisk " + merge);
    ASSERT_EQ(0, r.status) << merge << "\n" << r.err;
  }
  const std::string given = "md5sum pre.vcf.gz data.vcf.gz mate.vcf.gz";
  const std::string before = runShell("cd " + ondriskSvRunSh(dir_.path()) + " && " + given).out;
  testutil::CommandResult r = ondrisk(
      "--sv_solver --pre_output pre.vcf.gz --sv_data_tmp_output data.vcf.gz --sv_mate_tmp_output mate.vcf.gz "
      "solved.vcf.gz");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(before, runShell("cd " + ondriskSvRunSh(dir_.path()) + " && " + given).out);
  const std::multiset<std::string> single = recordSet(body("single.vcf.gz"));
  EXPECT_GT(single.size(), 5u);
  EXPECT_EQ(single, recordSet(body("solved.vcf.gz")));
  EXPECT_EQ(std::vector<std::string>{}, workFiles(dir_.path()));
  // The header is a whole run's but for the command line: what the merges
  // record of the shards for the solver stays in their files.
  const std::string headers = "zcat " + std::string("single.vcf.gz solved.vcf.gz") +
                              " | grep '^##' | grep -v '^##KelmaronCommandLine' | sort | uniq -u";
  EXPECT_EQ("", runShell("cd " + ondriskSvRunSh(dir_.path()) + " && " + headers).out);
  EXPECT_NE(std::string::npos, body("pre.vcf.gz").find("\n##KelmaronJoinedShards="));
  // Each part counts its records; a merge's output counts what it joins.
  for (const char* part : {"part0.vcf.gz", "d0.vcf.gz", "m0.vcf.gz"})
    EXPECT_NE(std::string::npos, body(part).find("\n##KelmaronPartRecords=0")) << part;
  for (const char* merged : {"pre.vcf.gz", "data.vcf.gz", "mate.vcf.gz"})
    EXPECT_EQ(std::string::npos, body(merged).find("##KelmaronPartRecords")) << merged;
  // The job's options in another order, the reference spelt otherwise: the
  // same job.
  r = runShell("cd " + ondriskSvRunSh(dir_.path()) + " && " + ondriskSvRunSh(testutil::driverExe()) + " -t 2 -r " +
               ondriskSvRunSh(pair_ + "/set/../ref.fa") + " " + inputs() +
               " --algo Ondrisk --sv_mask_ext 1000 --sv_solver --normal_sample NORMAL --pre_output pre.vcf.gz "
               "--sv_data_tmp_output data.vcf.gz --sv_mate_tmp_output mate.vcf.gz --tumor_sample TUMOR --sv_map_cmd " +
               ondriskSvRunSh(kSource + "/scripts/sv-map-bwa.sh") + " reordered.vcf.gz");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(single, recordSet(body("reordered.vcf.gz")));

  // Files of another job, consistent among themselves: the same pair called
  // with another threshold.
  ASSERT_EQ(0, ondrisk("--min_tumor_lod 10 --pre_output lpre.vcf.gz --sv_data_tmp_output ld.vcf.gz "
                       "--sv_mate_tmp_output lm.vcf.gz lod10.vcf.gz")
                   .status);
  // The merged files damaged: a merge written before merges recorded their
  // shards; lines dropped from the evidence; small-variant records cut,
  // with keys that are no name or that the header does not define, given
  // twice, out of order or dropped.
  const std::string damage =
      "import gzip,sys\n"
      "src,how=sys.argv[1:]\n"
      "lines=gzip.open(src,'rb').read().split(b'\\n')[:-1]\n"
      "head=[l for l in lines if l.startswith(b'#')]\n"
      "recs=[l for l in lines if not l.startswith(b'#')]\n"
      "tail=b'\\n'\n"
      "if how=='unjoined': head=[l for l in head if not l.startswith(b'##KelmaronJoined')]\n"
      "if how=='droplast': recs=recs[:-1]\n"
      "if how=='dropall': recs=[]\n"
      "if how in ('dropone','pdrop','mdrop'): del recs[1]\n"
      "if how in ('twice','dtwice'): recs.insert(4,recs[3])\n"
      "if how=='swapped': recs[0],recs[1]=recs[1],recs[0]\n"
      "if how=='cut': recs[-1]=recs[-1][:len(recs[-1])//2]; tail=b''\n"
      "if how=='noname': recs[0]=recs[0].replace(b'TLOD=',b'\\xccLOD=')\n"
      "if how=='infokey': recs[2]=recs[2].replace(b'ECNT=',b'ECNX=')\n"
      "if how=='formatkey': recs[0]=recs[0].replace(b'BaseQRankSumPS',b'BaseQRankSumPT')\n"
      "sys.stdout.buffer.write(b'\\n'.join(head+recs)+tail)\n";
  testutil::writeFile(file("damage.py"), damage);
  for (const char* made : {"pre unjoined", "data droplast", "mate dropall", "pre cut", "pre noname",
                           "pre infokey", "pre formatkey", "pre twice", "pre swapped", "pre dropone", "d1 dtwice",
                           "part1 pdrop", "m1 mdrop"}) {
    const std::string what = made, src = what.substr(0, what.find(' ')), how = what.substr(what.find(' ') + 1);
    ASSERT_EQ(0, runShell("cd " + ondriskSvRunSh(dir_.path()) + " && python3 damage.py " + src + ".vcf.gz " + how +
                          " > " + how + ".vcf && bgzip " + how + ".vcf")
                     .status)
        << what;
  }
  runShell("rm " + ondriskSvRunSh(file("damage.py")));
  // Where the records of pre.vcf.gz lie, and how many lines data.vcf.gz has.
  auto count = [&](const std::string& command) {
    return std::stoi(runShell("cd " + ondriskSvRunSh(dir_.path()) + " && " + command).out);
  };
  const int header = count("zcat pre.vcf.gz | grep -c '^#'");
  const int dataLines = count("zcat data.vcf.gz | grep -vc '^#'");
  auto line = [&](int record) { return std::to_string(header + record); };

  // Files that are not the whole job's small variants, data and mate
  // evidence are refused before anything is written, naming the option and
  // the file: another kind, a part, another job, the final output.
  struct Case {
    std::string pre, data, mate, message;
  } cases[] = {
      {"pre", "mate", "data", "Invalid --sv_data_tmp_output file mate.vcf.gz: it is an SV mate file, not an SV data "
                              "file"},
      {"pre", "data", "data", "Invalid --sv_mate_tmp_output file data.vcf.gz: it is an SV data file, not an SV mate "
                              "file"},
      {"data", "data", "mate", "Invalid --pre_output file data.vcf.gz: it is an SV data evidence file, not small "
                               "variants"},
      {"single", "data", "mate", "Invalid --pre_output file single.vcf.gz: it holds structural variants"},
      {"part0", "d0", "m0", "Invalid --pre_output file part0.vcf.gz: its header holds no record of its shards, "
                            "only its run's --shard NC_016833.1:1-100000 (without NC_016833.1:100001-215774,"
                            "NC_016823.1,NC_016834.1): it is a part of its sharded job, or a merge written before merges recorded the shards they join "
                            "(merge the job's parts again with --merge and give that file)"},
      {"pre", "data", "m1", "Invalid --sv_mate_tmp_output file m1.vcf.gz: its header holds no record of its shards, "
                            "only its run's --shard NC_016833.1:100001-215774"},
      // A merge written before merges recorded their shards (the case above
      // on a file that holds every shard).
      {"unjoined", "data", "mate", "Invalid --pre_output file unjoined.vcf.gz: its header holds no record of its "
                                   "shards"},
      {"wpre", "data", "mate", "Invalid --sv_data_tmp_output file data.vcf.gz: it is not of the job of the "
                               "--pre_output file wpre.vcf.gz: its command line lacks '--pre_output', which that of wpre.vcf.gz has"},
      {"lpre", "ld", "lm", "Invalid --pre_output file lpre.vcf.gz: it is the output of another job than this run's: "
                           "its job ran with '--min_tumor_lod 10', which this run's command line lacks (give this run "
                           "the inputs and options of the job, or the files of its own job)"},
      {"pre", "droplast", "mate", "Invalid --sv_data_tmp_output file droplast.vcf.gz: it holds " +
                                      std::to_string(dataLines - 1) + " lines where its header counts " +
                                      std::to_string(dataLines) + " (its line ##KelmaronJoinedRecords): lines were " +
                                      "lost or added since the merge wrote it (give the file --merge_sv_data joins " +
                                      "from all the job's parts)"},
      {"pre", "data", "dropall", "Invalid --sv_mate_tmp_output file dropall.vcf.gz: it holds 0 lines where its "
                                 "header counts"},
      // Small-variant records are checked as they are read, at the end.
      {"cut", "data", "mate", "Invalid --pre_output file cut.vcf.gz: its line " + line(8) +
                                  " is cut off: the file ends inside it"},
      {"noname", "data", "mate", "Invalid --pre_output file noname.vcf.gz: its line " + line(1) +
                                     " (NC_016833.1:11999) has an INFO key that is not a name (the file is damaged: " +
                                     "write it again"},
      {"infokey", "data", "mate", "Invalid --pre_output file infokey.vcf.gz: its line " + line(3) +
                                      " (NC_016833.1:84002) has an INFO key ECNX that the header does not define"},
      {"formatkey", "data", "mate", "Invalid --pre_output file formatkey.vcf.gz: its line " + line(1) +
                                        " (NC_016833.1:11999) has a FORMAT key BaseQRankSumPT that the header does " +
                                        "not define"},
      {"twice", "data", "mate", "Invalid --pre_output file twice.vcf.gz: its line " + line(5) +
                                    " (NC_016833.1:120002) repeats its line " + line(4) + ": a record is given twice"},
      {"swapped", "data", "mate", "Invalid --pre_output file swapped.vcf.gz: its line " + line(2) +
                                      " (NC_016833.1:11999) comes after a record it lies before: the records are not "
                                      "sorted"},
      {"dropone", "data", "mate", "Invalid --pre_output file dropone.vcf.gz: it holds 7 records where its header "
                                  "counts 8"},
  };
  const std::vector<std::string> files = listDir(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    r = ondrisk("--sv_solver --pre_output " + c.pre + ".vcf.gz --sv_data_tmp_output " + c.data +
                ".vcf.gz --sv_mate_tmp_output " + c.mate + ".vcf.gz refused.vcf.gz");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Error: Ondrisk: " + c.message)) << r.err;
    EXPECT_EQ(files, listDir(dir_.path()));
  }
  // The parts damaged before their merges, compressed and indexed again:
  // an evidence line doubled, a small-variant record and an evidence line
  // dropped. Nothing is written.
  ASSERT_EQ(0, runShell("cd " + ondriskSvRunSh(dir_.path()) + " && tabix -p vcf pdrop.vcf.gz").status);
  const int partRecords = count("zcat part1.vcf.gz | grep -vc '^#'");
  const int mateLines = count("zcat m1.vcf.gz | grep -vc '^#'");
  const struct {
    std::string merge, message, end;
  } damagedParts[] = {
      {"--merge_sv_data dm.vcf.gz d0.vcf.gz dtwice.vcf.gz d2.vcf.gz",
       "Invalid partial file dtwice.vcf.gz: its line " +
           std::to_string(count("zcat d1.vcf.gz | grep -c '^#'") + 5) + " (",
       "repeats its line " + std::to_string(count("zcat d1.vcf.gz | grep -c '^#'") + 4) +
           ": a record is given twice (write the part again by its shard run)"},
      {"--merge pm.vcf.gz part0.vcf.gz pdrop.vcf.gz part2.vcf.gz",
       "Invalid partial file pdrop.vcf.gz: it holds " + std::to_string(partRecords - 1) +
           " records where its header counts " + std::to_string(partRecords) + " (its line ##KelmaronPartRecords)",
       "(write the part again by its shard run)"},
      {"--merge_sv_mate mm.vcf.gz m0.vcf.gz mdrop.vcf.gz m2.vcf.gz",
       "Invalid partial file mdrop.vcf.gz: it holds " + std::to_string(mateLines - 1) +
           " lines where its header counts " + std::to_string(mateLines) + " (its line ##KelmaronPartRecords)",
       "(write the part again by its shard run)"},
  };
  const std::vector<std::string> present = listDir(dir_.path());
  for (const auto& c : damagedParts) {
    SCOPED_TRACE(c.merge);
    r = runShell("cd " + ondriskSvRunSh(dir_.path()) + " && " + exe + " --algo Ondrisk " + c.merge);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Error: Ondrisk: " + c.message)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.end)) << r.err;
    EXPECT_EQ(present, listDir(dir_.path()));
  }
  // A whole run's named files are the whole job.
  r = ondrisk("--sv_solver --pre_output wpre.vcf.gz --sv_data_tmp_output wd.vcf.gz --sv_mate_tmp_output wm.vcf.gz "
              "again.vcf.gz");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(single, recordSet(body("again.vcf.gz")));
}

// A job whose command line names its inputs relative to its folder: two
// shards and the merges. The solver takes its files from another folder,
// the inputs named through "../" or absolutely, with defaults written out,
// and with the job moved whole; it refuses them in a folder holding other
// inputs under the same names, and once an input was rewritten in place,
// naming the input and what differs. Files written before jobs recorded
// their inputs are taken by the names they give. A merge refuses parts
// whose runs read different files under one name.
TEST_F(OndriskSv, SolverKnowsTheJobsInputsWhereverItRuns) {
  const std::string sh = "cd " + ondriskSvRunSh(dir_.path()) + " && ";
  ASSERT_EQ(0, runShell(sh + "mkdir -p job/set && cp " + ondriskSvRunSh(pair_) + "/ref.fa* job/ && cp " +
                        ondriskSvRunSh(pair_ + "/set") + "/tumor.bam* " + ondriskSvRunSh(pair_ + "/set") +
                        "/normal.bam* job/set/ && awk -v OFS='\\t' '{print $1, 0, $2}' job/ref.fa.fai > job/all.bed")
                   .status);
  const std::string real = runShell("readlink -f " + ondriskSvRunSh(dir_.path()) + " | tr -d '\\n'").out;
  const std::string map = ondriskSvRunSh(kSource + "/scripts/sv-map-bwa.sh");
  // A run in folder (below the test's) with the inputs at "at".
  auto run = [&](const std::string& folder, const std::string& at, const std::string& driverOptions,
                 const std::string& algo) {
    return runShell(sh + "cd " + ondriskSvRunSh(folder) + " && " + ondriskSvRunSh(testutil::driverExe()) + " -t 4 " +
                    driverOptions + " -r " + ondriskSvRunSh(at + "ref.fa") + " -i " +
                    ondriskSvRunSh(at + "set/tumor.bam") + " -i " + ondriskSvRunSh(at + "set/normal.bam") +
                    " --interval " + ondriskSvRunSh(at + "all.bed") +
                    " --algo Ondrisk --tumor_sample TUMOR --normal_sample NORMAL " + algo);
  };
  auto merge = [&](const std::string& merge) {
    return runShell(sh + "cd job && " + ondriskSvRunSh(testutil::driverExe()) + " --algo Ondrisk " + merge);
  };
  const char* shards[] = {"--shard NC_016833.1:1-110000", "--shard NC_016833.1:110001-215774,NC_016823.1,NC_016834.1"};
  for (int i = 0; i < 2; ++i) {
    const std::string p = "p" + std::to_string(i);
    testutil::CommandResult r =
        run("job", "", shards[i], "--sv_data_tmp_output " + p + ".data.vcf.gz --sv_mate_tmp_output " + p +
                                      ".mate.vcf.gz " + p + ".vcf.gz");
    ASSERT_EQ(0, r.status) << r.err;
  }
  for (const std::string m : {"--merge small.vcf.gz p0.vcf.gz p1.vcf.gz",
                              "--merge_sv_data data.vcf.gz p0.data.vcf.gz p1.data.vcf.gz",
                              "--merge_sv_mate mate.vcf.gz p0.mate.vcf.gz p1.mate.vcf.gz"}) {
    testutil::CommandResult r = merge(m);
    ASSERT_EQ(0, r.status) << m << "\n" << r.err;
  }
  testutil::CommandResult r = run("job", "", "", "--sv_map_cmd " + map + " whole.vcf.gz");
  ASSERT_EQ(0, r.status) << r.err;
  const std::multiset<std::string> whole = recordSet(body("job/whole.vcf.gz"));
  ASSERT_GT(whole.size(), 5u);
  // What the job read is the intermediate files' record, not the output's.
  EXPECT_NE(std::string::npos, body("job/small.vcf.gz").find("\n##KelmaronJobInput="));
  EXPECT_NE(std::string::npos, body("job/data.vcf.gz").find("\n##KelmaronJobFolder="));
  EXPECT_EQ(std::string::npos, body("job/whole.vcf.gz").find("##KelmaronJob"));

  auto size = [&](const std::string& path) {
    return runShell(sh + "stat -c %s " + ondriskSvRunSh(path) + " | tr -d '\\n'").out;
  };
  // A shard run again once the interval file was rewritten is a part of
  // another job.
  const std::string bed = size("job/all.bed");
  ASSERT_EQ(0, runShell(sh + "cp job/all.bed bed.kept && head -n 1 bed.kept >> job/all.bed").status);
  r = run("job", "", shards[1], "--sv_data_tmp_output q.data.vcf.gz --sv_mate_tmp_output q.mate.vcf.gz q.vcf.gz");
  ASSERT_EQ(0, r.status) << r.err;
  for (const std::string m : {"--merge x.vcf.gz p0.vcf.gz q.vcf.gz",
                              "--merge_sv_mate x.vcf.gz p0.mate.vcf.gz q.mate.vcf.gz"}) {
    SCOPED_TRACE(m);
    r = merge(m);
    EXPECT_EQ(1, r.status);
    const std::string part = m.find("mate") == std::string::npos ? "q.vcf.gz" : "q.mate.vcf.gz";
    const std::string first = m.find("mate") == std::string::npos ? "p0.vcf.gz" : "p0.mate.vcf.gz";
    EXPECT_NE(std::string::npos,
              r.err.find("Error: Ondrisk: Invalid partial file " + part + ": it is not a part of the job of " + first +
                         ": its run read another file as '--interval all.bed' (" + real +
                         "/job/all.bed) than the run of " + first + ": its size was " + bed +
                         " bytes in the run of " + first + ", is " + size("job/all.bed") + " in its run"))
        << r.err;
  }
  ASSERT_EQ(0, runShell(sh + "cat bed.kept > job/all.bed && rm job/q.*").status);
  // Another tumour under the job's names, the job's files copied in.
  ASSERT_EQ(0, runShell(sh + "mkdir -p other/set && cp job/ref.fa* job/all.bed job/small.vcf.gz* job/data.vcf.gz* "
                             "job/mate.vcf.gz* other/ && cp job/set/normal.bam* other/set/ && samtools view -b -s "
                             "7.5 -o other/set/tumor.bam job/set/tumor.bam && samtools index other/set/tumor.bam")
                   .status);
  const std::string refused = "Error: Ondrisk: Invalid --pre_output file small.vcf.gz: it is the output of another "
                              "job than this run's: its input ";
  struct Case {
    std::string name, setup, folder, at, options, message;
  } cases[] = {
      {"from a folder below", "mkdir job/sub", "job/sub", "../", "", ""},
      {"named absolutely", "", ".", real + "/job/", "", ""},
      {"defaults written out", "", "job", "", "--min_tumor_lod 6.30 --max_normal_alt_cnt 1 --min_tumor_lod 6.3", ""},
      {"another pair", "", "other", "", "",
       refused + "'-i set/tumor.bam' (" + real + "/other/set/tumor.bam) is not the file its job read (" + real +
           "/job/set/tumor.bam): it holds other records now than when the job ran (give this run the inputs and "
           "options of the job, or the files of its own job)"},
      // One base of the reference changed, its size kept.
      {"reference rewritten", "cp job/ref.fa ref.kept && awk 'NR == 2 { $0 = (substr($0, 1, 1) == \"A\" ? \"C\" : "
                              "\"A\") substr($0, 2) } { print }' ref.kept > job/ref.fa",
       "job", "", "",
       refused + "'-r ref.fa' (" + real + "/job/ref.fa) is not the file its job read: its size is that it had "
                 "when the job ran, not its first and last 64 KiB"},
      {"interval file rewritten", "cat ref.kept > job/ref.fa && head -n 1 bed.kept >> job/all.bed",
       "job", "", "",
       refused + "'--interval all.bed' (" + real + "/job/all.bed) is not the file its job read: its size was " + bed +
           " bytes when the job ran, is "},
      // The evidence of a run that read another interval file.
      {"evidence of another run", "cat bed.kept > job/all.bed && cp job/data.vcf.gz data.kept && zcat data.kept | "
                                  "sed 's/;size=" + bed + ";/;size=1;/' | bgzip > job/data.vcf.gz",
       "job", "", "",
       "Error: Ondrisk: Invalid --sv_data_tmp_output file data.vcf.gz: it is not of the job of the --pre_output file "
       "small.vcf.gz: its run read another file as '--interval all.bed' (" + real + "/job/all.bed) than the run of "
       "small.vcf.gz: its size was " + bed + " bytes in the run of small.vcf.gz, is 1 in its run"},
      // Files written before jobs recorded their inputs: their names as
      // written.
      {"without records", "cat data.kept > job/data.vcf.gz && for f in small data mate; do cp job/$f.vcf.gz "
                          "$f.kept && zcat $f.kept | grep -v '^##KelmaronJob' | bgzip > job/$f.vcf.gz && tabix -f -p "
                          "vcf job/$f.vcf.gz; done",
       "job", "", "", ""},
      // The job moved whole, its first folder gone.
      {"moved", "for f in small data mate; do cat $f.kept > job/$f.vcf.gz && tabix -f -p vcf job/$f.vcf.gz; done && "
                "mv job moved",
       "moved", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, runShell(sh + (c.setup.empty() ? "true" : c.setup)).status);
    const std::vector<std::string> before = listDir(file(c.folder));
    r = run(c.folder, c.at, "",
            "--sv_map_cmd " + map + " --sv_solver --pre_output " + ondriskSvRunSh(c.at + "small.vcf.gz") +
                " --sv_data_tmp_output " + ondriskSvRunSh(c.at + "data.vcf.gz") + " --sv_mate_tmp_output " +
                ondriskSvRunSh(c.at + "mate.vcf.gz") + " " + c.options + " solved.vcf.gz");
    if (c.message.empty()) {
      EXPECT_EQ(0, r.status) << r.err;
      // The job's interval file is this run's, wherever it is named.
      EXPECT_EQ(std::string::npos, r.err.find("cannot be read here")) << r.err;
      if (r.status == 0) {
        EXPECT_EQ(whole, recordSet(body(c.folder + "/solved.vcf.gz")));
      }
      runShell(sh + "rm " + ondriskSvRunSh(c.folder) + "/solved.vcf.gz*");
      continue;
    }
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    EXPECT_EQ(before, listDir(file(c.folder)));
  }
}

// A run that fails leaves no output and no work file: a solver run whose
// small-variant file names a contig the reference lacks, and a run ended by
// SIGTERM while its mapper runs (every work file exists by then).
TEST_F(OndriskSv, FailedRunsLeaveNothing) {
  // The files of a run outside every read (empty evidence), its small
  // variants given a record on a contig the reference lacks.
  ASSERT_EQ(0, ondrisk("--pre_output p.vcf.gz --sv_data_tmp_output d.vcf.gz --sv_mate_tmp_output m.vcf.gz w.vcf.gz",
                       "--interval NC_016823.1:1-2")
                   .status);
  ASSERT_EQ(0, runShell("cd " + ondriskSvRunSh(dir_.path()) +
                        " && (zcat p.vcf.gz; printf 'chrZ\\t10\\t.\\tA\\tC\\t50\\tPASS\\t.\\n') | bgzip > bad.vcf.gz"
                        " && tabix -p vcf bad.vcf.gz && rm p.vcf.gz* w.vcf.gz*")
                   .status);
  for (const std::string driverOptions : {"", "--temp_dir tmp"}) {
    SCOPED_TRACE(driverOptions);
    runShell("mkdir -p " + ondriskSvRunSh(file("tmp")));
    const std::vector<std::string> before = listDir(dir_.path());
    // The solver runs the job of the files: its --interval too.
    testutil::CommandResult r = ondrisk(
        "--sv_solver --pre_output bad.vcf.gz --sv_data_tmp_output d.vcf.gz --sv_mate_tmp_output m.vcf.gz out.vcf.gz",
        driverOptions + " --interval NC_016823.1:1-2");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Ondrisk: contig chrZ of record 1 of bad.vcf.gz is not a contig of the "
                                            "reference"))
        << r.err;
    EXPECT_EQ(before, listDir(dir_.path()));
    EXPECT_EQ(std::vector<std::string>{}, listDir(file("tmp")));

    // The mapper ends the driver.
    r = runShell(command(driverOptions, inputs(),
                         "Ondrisk --tumor_sample TUMOR --normal_sample NORMAL --sv_map_cmd \"sh -c 'kill -TERM "
                         "\\$PPID; sleep 5'\" killed.vcf.gz"));
    EXPECT_NE(0, r.status);
    EXPECT_EQ(before, listDir(dir_.path()));
    EXPECT_EQ(std::vector<std::string>{}, listDir(file("tmp")));
  }
  // A mapper command that cannot be split stops the run at once.
  testutil::CommandResult r = ondrisk("--sv_map_cmd \"bwa 'mem\" out.vcf.gz");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("Ondrisk: Invalid sv_map_cmd value")) << r.err;
}

}  // namespace
