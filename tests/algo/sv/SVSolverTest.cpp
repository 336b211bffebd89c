// The breakend solver: option checks, loading, pairing and the rewritten
// VCF, on small hand-made junctions and on generated files checked against
// an independent python reading (svsolver_oracle.py, fed by svsolver_gen.py).

#include "algo/sv/SVSolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/sv/IupacBases.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace {

const std::string kSource = DRIVER_SOURCE_DIR;
const std::string kChrA = "NC_016833.1";
const std::string kChrB = "NC_016823.1";
// One sequence read across a junction: the breakends below take their own
// sides and inserted bases from it.
const std::string kZ = "GCTAAAGACAATTACATAACATACACGTCAGCACGAAACTTGTTGGCCCAGTGTGAATCGCTTAAGGGTT";

std::string rc(const std::string& s) { return sv::iupacReverseComplement(s); }

// The dump_matches lines of a run's standard error (five TABs each), which
// the driver's own report follows.
std::string dumpLines(const std::string& err) {
  std::istringstream in(err);
  std::string out;
  for (std::string l; std::getline(in, l);)
    if (std::count(l.begin(), l.end(), '\t') == 5) out += l + "\n";
  return out;
}
std::string sub(size_t from, size_t to) { return kZ.substr(from, to - from); }

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=NC_016833.1,length=215774>\n"
    "##contig=<ID=NC_016823.1,length=5153>\n"
    "##contig=<ID=NC_016834.1,length=8953>\n"
    "##INFO=<ID=BNDHAP,Number=.,Type=String,Description=\"Breakend haplotype\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"MQ\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n";

// A record of one single breakend whose haplotype (inserted bases first, as
// the solver keeps it) is hap, ins of them inserted.
struct Bnd {
  std::string chrom;
  int pos;  // 1-based
  int side;
  std::string hap;
  size_t ins;
  std::string cigar;
  std::string sample = "0/1:5,5";
  std::string info = "";

  std::string ref() const { return side == 0 ? hap.substr(ins, 1) : rc(hap).substr(rc(hap).size() - ins - 1, 1); }
  std::string alt() const {
    if (side == 0) return "." + hap.substr(0, ins) + ref();
    const std::string r = rc(hap);
    return ref() + r.substr(r.size() - ins) + ".";
  }
  std::string seq() const {
    if (side == 0) return hap.substr(ins);
    const std::string r = rc(hap);
    return r.substr(0, r.size() - ins);
  }
  std::string line() const {
    std::string i = info.empty() ? "BNDHAP=" + seq() + "|" + cigar : info;
    return chrom + "\t" + std::to_string(pos) + "\t.\t" + ref() + "\t" + alt() + "\t50\tPASS\t" + i + "\tGT:AD\t" +
           sample;
  }
};

class SVSolverTest : public testing::Test {
 protected:
  // Writes name.vcf.gz with its .tbi from record lines (sorted by the
  // caller); sitesOnly drops the FORMAT and sample columns of the header.
  std::string writeVcf(const std::string& name, const std::vector<std::string>& lines, bool sitesOnly = false) {
    std::string text = kHeader;
    text += sitesOnly ? "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                      : "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    for (const auto& l : lines) text += l + "\n";
    const std::string plain = dir_.file(name + ".vcf");
    testutil::writeFile(plain, text);
    auto r = testutil::runShell("bgzip -f " + plain + " && tabix -p vcf " + plain + ".gz");
    EXPECT_EQ(0, r.status) << r.err;
    return plain + ".gz";
  }

  testutil::CommandResult solve(const std::string& vcf, const std::string& out, std::vector<std::string> extra = {},
                                const std::string& threads = "2") {
    std::vector<std::string> argv{testutil::driverExe(), "-t", threads, "-r", testutil::dataPath("ref.fa"),
                                  "--algo", "SVSolver", "-v", vcf};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(out);
    return testutil::run(argv);
  }

  // The data lines of an output.
  std::vector<std::string> body(const std::string& out) {
    auto r = testutil::runShell("bgzip -dc " + out + " | grep -v '^#'");
    std::vector<std::string> v;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }

  std::vector<std::string> solveLines(const std::vector<std::string>& lines, std::vector<std::string> extra = {},
                                      bool sitesOnly = false) {
    const std::string vcf = writeVcf("in" + std::to_string(++runs_), lines, sitesOnly);
    const std::string out = dir_.file("out" + std::to_string(runs_) + ".vcf.gz");
    auto r = solve(vcf, out, extra);
    EXPECT_EQ(0, r.status) << r.err;
    return body(out);
  }

  static std::string column(const std::string& line, int c) {
    std::istringstream in(line);
    std::string f;
    for (int i = 0; i <= c; ++i) std::getline(in, f, '\t');
    return f;
  }

  testutil::TempDir dir_;
  int runs_ = 0;
};

// The canonical junction: A (side 1, chrA:1000) owns kZ[0, 30) and reads
// kZ[30, 55) beyond its junction; B (side 0, chrB:5000) owns kZ[30, 60).
// Their haplotypes overlap over the 25 bases kZ[30, 55), shift 0.
Bnd junctionA() { return Bnd{kChrA, 1000, 1, rc(sub(0, 55)), 25, "2M28M"}; }
Bnd junctionB() { return Bnd{kChrB, 5000, 0, sub(30, 60), 0, "1S29M"}; }

TEST(SVSolverUnitTest, TandemRepeatsMatchTheBruteForceDefinition) {
  struct Case {
    std::string s;
    bool repeat;
  } cases[] = {
      {std::string(20, 'A'), true},
      {std::string(19, 'A') + "C", false},
      {"ACACACACACACACACACAC", true},        // ten dinucleotides
      {"ACGACGACGACGACGACGACG", true},       // seven trinucleotides
      {"ACGACGACGACGACGACGACT", false},      // the 21st base breaks period 3
      {"ACGTACGTACGTACGTACGTTTTT", true},
      {"ACGTAAACGTAAACGTAAACGTAA", true},    // four copies of six
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(c.repeat, SVSolver::isTandemRepeat(c.s.data(), c.s.size()));
  }

  // Random short sequences over few letters and short units, against the
  // python definition.
  std::mt19937 rng(5);
  std::string input;
  std::vector<std::string> seqs;
  for (int i = 0; i < 3000; ++i) {
    const int unit = 1 + int(rng() % 6), len = int(rng() % 40);
    std::string u, s;
    for (int k = 0; k < unit; ++k) u += "AC"[rng() % 2];
    for (int k = 0; k < len; ++k) s += u[size_t(k % unit)];
    if (!s.empty() && rng() % 3 == 0) s[rng() % s.size()] = 'G';
    seqs.push_back(s);
    input += (s.empty() ? "-" : s) + "\n";
  }
  const std::string script =
      "import sys; sys.path.insert(0, '" + kSource +
      "/tests/algo/sv'); from svsolver_oracle import tandem\n"
      "for l in sys.stdin:\n  s = l.strip()\n  print(1 if tandem('' if s == '-' else s) else 0)\n";
  testutil::TempDir dir;
  testutil::writeFile(dir.file("t.py"), script);
  auto r = testutil::run({"python3", dir.file("t.py")}, &input);
  ASSERT_EQ(0, r.status) << r.err;
  std::istringstream out(r.out);
  for (const auto& s : seqs) {
    std::string v;
    ASSERT_TRUE(std::getline(out, v));
    ASSERT_EQ(v == "1", SVSolver::isTandemRepeat(s.data(), s.size())) << s;
  }
}

TEST(SVSolverUnitTest, ReferenceOffsetsWalkTheCigarFromTheJunction) {
  struct Case {
    int side;
    std::string cigar;
    int n;
    int offset;
  } cases[] = {
      {0, "2S30M", 5, 5},        // the junction's clip is skipped
      {0, "1M3M2D10M", 4, 6},    // merged to 4M 2D 10M: the deletion, 4 of 10M
      {0, "1S3M2D10M", 5, 7},    // 3M, the deletion, 2 of 10M
      {0, "1S3M2I10M", 6, 4},    // the insertion takes haplotype bases only
      {1, "30M1I4M", 5, -4},     // from the second to last back: 1I, then 4 of 30M
      {1, "10M2D3M1S", 4, -6},   // 3M, the deletion, 1 of 10M
      {0, "30M", 5, 0},          // one operation
      {0, "", 5, 0},
      {0, "2S30M", 0, 0},
      {0, "2S3M", 10, 3},        // the walk ends first
      {0, "junk", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    SVSolver::Breakend b;
    b.side = c.side;
    b.cigar = c.cigar;
    EXPECT_EQ(c.offset, b.refOffset(c.n));
  }
}

TEST(SVSolverUnitTest, IupacComplementsAndCase) {
  EXPECT_EQ("NYACGT", sv::iupacReverseComplement("ACgTRn"));
  EXPECT_EQ("=TGCARSBWYKMDHVN", sv::iupacReverseComplement("NBDHKMRSVWYTGCA="));
  EXPECT_EQ('=', sv::iupacComplement('*'));
  EXPECT_EQ(15, sv::iupacCode('n'));
  EXPECT_EQ(0, sv::iupacCode('x'));
}

TEST_F(SVSolverTest, OptionsAreCheckedAtConstruction) {
  const std::string vcf = writeVcf("opts", {junctionA().line()});
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: accepted
  } cases[] = {
      {{"--min_match", "abc"}, "Error: SVSolver: Invalid min_match value abc"},
      {{"--min_match", "0"}, "Error: SVSolver: min_match val 0 is not an integer >= 1"},
      {{"--max_insertion", "-1"}, "Error: SVSolver: max_insertion val -1 is not an integer >= 0"},
      {{"--min_support", "3x"}, "Error: SVSolver: Invalid min_support value 3x"},
      {{"--max_overlap", "x"}, "Error: SVSolver: Invalid max_overlap value x"},
      {{"--min_support", "-1"}, ""},
      {{"--bogus"}, "SVSolver: unknown option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = solve(vcf, dir_.file("o.vcf.gz"), c.args);
    if (c.message.empty()) {
      EXPECT_EQ(0, r.status) << r.err;
    } else {
      EXPECT_NE(0, r.status);
      EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
  }
  // No output, no reference, the input as output.
  auto r = testutil::run({testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "--algo", "SVSolver", "-v", vcf});
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("SVSolver: missing output file")) << r.err;
  r = testutil::run({testutil::driverExe(), "--algo", "SVSolver", "-v", vcf, dir_.file("o.vcf.gz")});
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("SVSolver: Missing reference")) << r.err;
  const std::string before = testutil::readFile(vcf);
  r = solve(vcf, vcf);
  EXPECT_NE(0, r.status);
  EXPECT_EQ(before, testutil::readFile(vcf));
  r = solve(dir_.file("missing.vcf.gz"), dir_.file("o2.vcf.gz"));
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("missing.vcf.gz")) << r.err;
  // Help: the usage and the one documented option.
  r = testutil::run({testutil::driverExe(), "--help", "algo", "SVSolver"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      "Usage for SVSolver:\n  driver -r reference.fasta [driver_options] \\\n         --algo SVSolver [algo_options] "
      "output.vcf[.gz]\n\nOptions for SVSolver:\n  -v, --vcf             Input VCF file\n                        \n",
      r.err);
}

TEST_F(SVSolverTest, LoadingSelectsSingleBreakends) {
  Bnd a = junctionA();
  const std::string hap40 = sub(0, 40);
  std::vector<std::string> lines = {
      kChrA + "\t100\tmated\tA\tA[NC_016823.1:100[\t50\tPASS\tBNDHAP=" + hap40 + "|40M\tGT:AD\t0/1:5,5",
      kChrA + "\t110\tsym\tA\t<DEL>\t50\tPASS\tEND=150;BNDHAP=" + hap40 + "|40M\tGT:AD\t0/1:5,5",
      kChrA + "\t120\tplain\tA\tC\t50\tPASS\tBNDHAP=" + hap40 + "|40M\tGT:AD\t0/1:5,5",
      kChrA + "\t130\tright\tA\tA.\t50\tPASS\tBNDHAP=" + hap40 + "|40M;DP=7;MQ=33.5\tGT:AD\t0/1:5,3",
      kChrA + "\t140\tleft\tA\t.A\t50\tPASS\tBNDHAP=" + hap40 + "|40M\tGT:AD\t0/1:5,2",
      kChrA + "\t150\tins\tA\tACGT.\t50\tPASS\tBNDHAP=" + hap40 + "\tGT:AD\t0/1:5,3",
      kChrA + "\t160\ttwo\tA\tA.,.A\t50\tPASS\tBNDHAP=" + hap40 + "|40M," + sub(20, 60) + "|40M\tGT:AD\t0/1:5,3,4",
      kChrA + "\t170\tnohap\tA\tA.\t50\tPASS\tDP=3\tGT:AD\t0/1:5,5",
      kChrA + "\t180\temptyhap\tA\tAC.\t50\tPASS\tBNDHAP=\tGT:AD\t0/1:5,5",
      kChrA + "\t190\tnoad\tA\tA.\t50\tPASS\tBNDHAP=" + hap40 + "\tGT\t0/1",
      kChrA + "\t200\ttandem\tA\t.A\t50\tPASS\tBNDHAP=" + std::string(20, 'A') + hap40 + "\tGT:AD\t0/1:5,5",
      kChrA + "\t210\ttandem19\tA\t.A\t50\tPASS\tBNDHAP=" + std::string(19, 'A') + "C" + hap40 + "\tGT:AD\t0/1:5,5",
      kChrA + "\t220\tlower\tA\t.a\t50\tPASS\tBNDHAP=" + sv::iupacUpper(hap40) + "\tGT:AD\t0/1:5,5",
      kChrA + "\t220\tdup\tA\t.A\t50\tPASS\tBNDHAP=" + sub(10, 50) + "\tGT:AD\t0/1:5,5",
  };
  lines.back() = kChrA + "\t220\tdup\tA\t.a\t50\tPASS\tBNDHAP=" + sub(10, 50) + "\tGT:AD\t0/1:5,5";
  // Lower-case bases are coded as upper-case ones.
  lines[12] = kChrA + "\t220\tlower\tA\t.a\t50\tPASS\tBNDHAP=acgtacgatcgatcgatgcaagtcagtcgatgcatgcagt\tGT:AD\t0/1:5,5";
  const std::string vcf = writeVcf("load", lines);

  FAHandle ref(testutil::dataPath("ref.fa").c_str());
  AlgoContext ctx;
  ctx.reference = &ref;
  auto loadWith = [&](std::vector<std::string> extra) {
    std::vector<std::string> words{"SVSolver", "-v", vcf};
    words.insert(words.end(), extra.begin(), extra.end());
    words.push_back(dir_.file("unused.vcf.gz"));
    testutil::Argv args(words);
    std::unique_ptr<SVSolver> solver(new SVSolver(&ctx, args.argc(), args.argv()));
    solver->load();
    std::vector<std::string> got;
    for (const auto& e : solver->breakends()) {
      const SVSolver::Breakend& b = e.first;
      char buf[256];
      snprintf(buf, sizeof buf, "%u:%d:%s:%c:ins=%d:sup=%d:dp=%d:mq=%.1f:cig=%s:hap=%s", b.pos + 1, b.index,
               b.alt.c_str(), "LR"[b.side], b.insertedLength(), b.support, b.dp, b.mq, b.cigar.c_str(),
               b.hap.substr(0, 6).c_str());
      got.push_back(buf);
    }
    return got;
  };
  const std::string rc40 = rc(hap40);
  const std::vector<std::string> expected = {
      "130:0:A.:R:ins=0:sup=2:dp=7:mq=33.5:cig=40M:hap=" + rc40.substr(0, 6),
      "150:0:ACGT.:R:ins=3:sup=2:dp=-1:mq=-1.0:cig=:hap=" + rc(hap40 + "CGT").substr(0, 6),
      "160:0:A.:R:ins=0:sup=2:dp=-1:mq=-1.0:cig=40M:hap=" + rc40.substr(0, 6),
      "160:1:.A:L:ins=0:sup=3:dp=-1:mq=-1.0:cig=40M:hap=" + sub(20, 26),
      "210:0:.A:L:ins=0:sup=4:dp=-1:mq=-1.0:cig=:hap=AAAAAA",
      "220:0:.a:L:ins=0:sup=4:dp=-1:mq=-1.0:cig=:hap=ACGTAC",
  };
  EXPECT_EQ(expected, loadWith({}));
  // Without AD the support stays -1: admitted only from min_support -1 down.
  auto admitted = loadWith({"--min_support", "-1"});
  EXPECT_NE(admitted.end(), std::find_if(admitted.begin(), admitted.end(),
                                         [](const std::string& s) { return s.rfind("190:", 0) == 0; }));
  // Any value below -1 admits the same.
  EXPECT_EQ(loadWith({"--min_support", "-2"}), admitted);
  // An empty BNDHAP value leaves the inserted bases only.
  admitted = loadWith({"--min_match", "1"});
  EXPECT_NE(admitted.end(), std::find(admitted.begin(), admitted.end(),
                                      "180:0:AC.:R:ins=1:sup=4:dp=-1:mq=-1.0:cig=:hap=G"));
}

TEST_F(SVSolverTest, PairsAJunctionAndNamesEachMate) {
  const Bnd a = junctionA(), b = junctionB();
  const std::vector<std::string> in = {a.line(), b.line()};
  auto out = solveLines(in);
  ASSERT_EQ(2u, out.size());
  // A, side 1, shift 0: its own last base, then B (side 0) in "[".
  EXPECT_EQ(std::string(1, kZ[29]) + "[NC_016823.1:5000[", column(out[0], 4));
  EXPECT_EQ("BNDHAP=" + a.seq() + "|2M28M;BNDOVL=25", column(out[0], 7));
  EXPECT_EQ("]NC_016833.1:1000]" + std::string(1, kZ[30]), column(out[1], 4));
  EXPECT_EQ("GT:AD", column(out[0], 8));

  // An overlap of exactly min_match pairs, one base more is too few.
  EXPECT_EQ(2u, solveLines(in, {"--min_match", "25"}).size());
  EXPECT_EQ(in, solveLines(in, {"--min_match", "26"}));

  // Facing ends on one contig one base apart are unbroken reference.
  Bnd facing = b;
  facing.chrom = kChrA;
  facing.pos = 1001;
  EXPECT_EQ((std::vector<std::string>{a.line(), facing.line()}),
            solveLines({a.line(), facing.line()}, {"--dump_matches"}));
  facing.pos = 1003;
  EXPECT_NE(facing.line(), solveLines({a.line(), facing.line()})[1]);

  // Soft-masked (lower-case) haplotypes pair as upper-case ones.
  Bnd lower = b;
  std::string soft = b.seq();
  for (char& c : soft) c = char(c - 'A' + 'a');
  lower.info = "BNDHAP=" + soft + "|1S29M";
  EXPECT_EQ("]NC_016833.1:1000]" + std::string(1, kZ[30]), column(solveLines({a.line(), lower.line()})[1], 4));
}

TEST_F(SVSolverTest, ATakenMatePassesToTheNextFreeCandidate) {
  const Bnd a = junctionA(), b = junctionB();
  // C: like B with a shorter haplotype (overlap 22 with A); E: like A with a
  // longer reach into B (overlap 28), so E takes B and A takes C.
  const Bnd c{kChrB, 4000, 0, sub(30, 52), 0, "1S21M"};
  const Bnd e{kChrA, 3000, 1, rc(sub(2, 58)), 28, "28M"};
  const std::string vcf = writeVcf("taken", {a.line(), e.line(), c.line(), b.line()});
  const std::string out = dir_.file("taken_out.vcf.gz");
  auto r = solve(vcf, out, {"--dump_matches"});
  ASSERT_EQ(0, r.status) << r.err;
  const auto lines = body(out);
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("[NC_016823.1:4000[", column(lines[0], 4).substr(1));  // A -> C
  EXPECT_EQ("[NC_016823.1:5000[", column(lines[1], 4).substr(1));  // E -> B
  EXPECT_EQ("]NC_016833.1:1000]", column(lines[2], 4).substr(0, 18));
  EXPECT_EQ("]NC_016833.1:3000]", column(lines[3], 4).substr(0, 18));
  // Every candidate, best first, before the output.
  EXPECT_EQ(
      "28\t0\tNC_016823.1:5000:L\t4\tNC_016833.1:3000:R\t4\n"
      "25\t0\tNC_016823.1:5000:L\t4\tNC_016833.1:1000:R\t4\n"
      "22\t0\tNC_016823.1:4000:L\t4\tNC_016833.1:1000:R\t4\n"
      "22\t0\tNC_016823.1:4000:L\t4\tNC_016833.1:3000:R\t4\n",
      dumpLines(r.err));
}

TEST_F(SVSolverTest, OutputColumnsOfPairedRecords) {
  const Bnd a = junctionA(), b = junctionB();
  // Two alleles of which only the second pairs; INFO "." and a sites-only
  // record get the new items alone.
  const std::string twoAlleles = kChrB + "\t5000\t.\t" + b.ref() + "\tTC.," + b.alt() + "\t50\tPASS\tBNDHAP=," +
                                 b.seq() + "|1S29M\tGT:AD\t0/1:1,5,5";
  auto out = solveLines({a.line(), twoAlleles});
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ("TC.,]NC_016833.1:1000]" + std::string(1, kZ[30]), column(out[1], 4));
  EXPECT_EQ("BNDHAP=," + b.seq() + "|1S29M;BNDOVL=0,25", column(out[1], 7));

  const std::string siteA = kChrA + "\t1000\t.\t" + a.ref() + "\t" + a.alt() + "\t50\tPASS\tBNDHAP=" + a.seq() + "|30M";
  const std::string siteB = kChrB + "\t5000\t.\t" + b.ref() + "\t" + b.alt() + "\t50\tPASS\t.";
  out = solveLines({siteA, siteB}, {"--min_support", "-1"}, true);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(siteB, out[1]);  // no BNDHAP: not a breakend the solver can place
  const std::string siteB2 = kChrB + "\t5000\tx\t" + b.ref() + "\t" + b.alt() + "\t50\tPASS\tBNDHAP=" + b.seq();
  out = solveLines({siteA, siteB2}, {"--min_support", "-1"}, true);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(kChrB + "\t5000\tx\t" + b.ref() + "\t]NC_016833.1:1000]" + kZ[30] + "\t50\tPASS\tBNDHAP=" + b.seq() +
                ";BNDOVL=25",
            out[1]);
}

TEST_F(SVSolverTest, ShiftsGiveConfidenceIntervalsAndInsertedBases) {
  // Micro-homology: A owns kZ[0, 35), B owns kZ[30, 65); both claim
  // kZ[30, 35), shift 5. A's CIGAR gives 4 reference bases for those 5
  // haplotype bases (one is inserted), B's 5.
  const Bnd a{kChrA, 1000, 1, rc(sub(0, 60)), 25, "30M1I4M"};
  const Bnd b{kChrB, 5000, 0, sub(30, 65), 0, "2S33M"};
  auto out = solveLines({a.line(), b.line()});
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(std::string(1, kZ[34]) + "[NC_016823.1:5005[", column(out[0], 4));
  EXPECT_EQ("BNDHAP=" + a.seq() + "|30M1I4M;CIPOS=-4,0;BNDOVL=30", column(out[0], 7));
  EXPECT_EQ("]NC_016833.1:996]" + std::string(1, kZ[30]), column(out[1], 4));
  EXPECT_EQ("BNDHAP=" + b.seq() + "|2S33M;CIPOS=0,5;BNDOVL=30", column(out[1], 7));

  // A mate position that would fall below 1 is not paired.
  Bnd early = a;
  early.pos = 2;
  EXPECT_EQ((std::vector<std::string>{early.line(), b.line()}), solveLines({early.line(), b.line()}));

  // Three bases inserted at the junction: A owns kZ[0, 30), B kZ[33, 63);
  // A reads kZ[30, 55) beyond its junction, B reads only kZ[31, 33). Shift
  // -3: A's allele carries all three, B's the two it has and one from A.
  const Bnd ia{kChrA, 1000, 1, rc(sub(0, 55)), 25, "30M"};
  const Bnd ib{kChrB, 5000, 0, sub(31, 63), 2, "1S29M"};
  out = solveLines({ia.line(), ib.line()});
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(sub(29, 33) + "[NC_016823.1:5000[", column(out[0], 4));
  EXPECT_EQ("]NC_016833.1:1000]" + sub(30, 34), column(out[1], 4));
  EXPECT_EQ(std::string::npos, out[0].find("CIPOS"));

  // A fold-back: a haplotype whose reverse complement lies on itself.
  const std::string half = sub(0, 25);
  const Bnd fold{kChrA, 2000, 0, half.substr(5) + rc(half), 20, "1S24M"};
  out = solveLines({fold.line()});
  ASSERT_EQ(1u, out.size());
  EXPECT_NE(std::string::npos, column(out[0], 4).find("[NC_016833.1:")) << out[0];
  EXPECT_NE(std::string::npos, column(out[0], 7).find("BNDOVL=")) << out[0];
}

// Generated breakends against the python oracle, at several thread counts
// and sizes around the task size of 100.
struct GeneratedCase {
  std::string tag;
  std::vector<std::string> genArgs;
  std::vector<std::string> threads;
};

class SVSolverGeneratedTest : public SVSolverTest, public testing::WithParamInterface<GeneratedCase> {};

INSTANTIATE_TEST_SUITE_P(Sizes, SVSolverGeneratedTest,
                         testing::Values(GeneratedCase{"k1", {"420", "11"}, {"8", "1", "2"}},
                                         GeneratedCase{"b99", {"--plain", "99", "12"}, {"8"}},
                                         GeneratedCase{"b100", {"--plain", "100", "13"}, {"8"}},
                                         GeneratedCase{"b101", {"--plain", "101", "14"}, {"8", "1"}}),
                         [](const testing::TestParamInfo<GeneratedCase>& info) { return info.param.tag; });

TEST_P(SVSolverGeneratedTest, MatchesTheOracle) {
  const GeneratedCase& c = GetParam();
  {
    const std::string plain = dir_.file(c.tag + ".vcf");
    std::vector<std::string> gen{"python3", kSource + "/tests/algo/sv/svsolver_gen.py", plain};
    gen.insert(gen.end(), c.genArgs.begin(), c.genArgs.end());
    auto r = testutil::run(gen);
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ(0, testutil::runShell("bgzip -f " + plain + " && tabix -p vcf " + plain + ".gz").status);
    const std::string vcf = plain + ".gz";
    auto oracle = testutil::run({"python3", kSource + "/tests/algo/sv/svsolver_oracle.py", vcf, "--dump",
                                 dir_.file(c.tag + ".dump")});
    ASSERT_EQ(0, oracle.status) << oracle.err;
    std::string first;
    for (const auto& t : c.threads) {
      SCOPED_TRACE(t);
      const bool first = &t == &c.threads.front();
      const std::string out = dir_.file(c.tag + "_" + t + ".vcf.gz");
      r = solve(vcf, out, {"--dump_matches"}, t);
      ASSERT_EQ(0, r.status) << r.err;
      EXPECT_EQ(testutil::readFile(dir_.file(c.tag + ".dump")), dumpLines(r.err));
      std::string got;
      for (const auto& l : body(out)) got += l + "\n";
      EXPECT_EQ(oracle.out, got);
      if (!first) continue;
      auto view = testutil::runShell("bcftools view " + out + " > /dev/null");
      EXPECT_EQ(0, view.status);
      EXPECT_EQ("", view.err);
      auto q = testutil::runShell("tabix " + out + " NC_016823.1 | wc -l; bgzip -dc " + out +
                                  " | grep -c '^NC_016823.1\t'");
      std::istringstream counts(q.out);
      std::string n1, n2;
      counts >> n1 >> n2;
      EXPECT_EQ(n1, n2);
      EXPECT_NE("0", n1);
    }
    // Both records of a pair name each other: a record names its mate's
    // position plus the mate's own offset, which is a bound of the mate's
    // CIPOS (or 0).
    auto q = testutil::runShell("bcftools query -f '%CHROM\\t%POS\\t%ALT\\t%INFO/CIPOS\\t%INFO/BNDOVL\\n' " +
                                dir_.file(c.tag + "_8.vcf.gz"));
    struct Named {
      std::string chrom, target;
      long pos, lo, hi, targetPos;
    };
    std::vector<Named> named;
    std::istringstream in(q.out);
    for (std::string l; std::getline(in, l);) {
      std::istringstream f(l);
      Named n;
      std::string alt, cipos, overlaps;
      f >> n.chrom >> n.pos >> alt >> cipos >> overlaps;
      if (overlaps == ".") continue;  // mated already in the input
      n.lo = n.hi = 0;
      if (cipos != ".") sscanf(cipos.c_str(), "%ld,%ld", &n.lo, &n.hi);
      std::istringstream alleles(alt);
      for (std::string a; std::getline(alleles, a, ',');) {
        const size_t open = a.find_first_of("[]"), colon = a.find(':');
        if (open == std::string::npos || colon == std::string::npos) continue;
        n.target = a.substr(open + 1, colon - open - 1);
        n.targetPos = atol(a.c_str() + colon + 1);
        named.push_back(n);
      }
    }
    auto names = [](const Named& x, const Named& m) {
      const long d = x.targetPos - m.pos;
      return x.target == m.chrom && (d == 0 || d == m.lo || d == m.hi);
    };
    size_t mutual = 0;
    for (const Named& x : named)
      for (const Named& m : named)
        if (names(x, m) && names(m, x)) {
          ++mutual;
          break;
        }
    EXPECT_EQ(named.size(), mutual);
    EXPECT_GT(named.size(), 20u);
  }
}

}  // namespace
