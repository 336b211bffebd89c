// Collection of annotated sites: allele classes, FILTER and INFO reading,
// resource marking and the records an engine hands to the merge.

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/varcal/VarCal.h"
#include "base/Lcg48Random.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFEvent.h"

namespace {

using testutil::TempDir;

// Pins down how call records become collected sites, from single alleles up to whole shards. The
// table tests call the classifying and parsing functions directly. The fixture writes one input
// and two resource VCFs and passes them as options to a Collector, which stands in for the driver:
// construct, initialise, begin a shard, process steps in order, finish, merge. Each collected site
// is then flattened to one string, so tests compare whole records. Fixture records are shared, so
// editing one changes the results of several tests.
const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=NC_016833.1,length=215774>\n"
    "##contig=<ID=NC_016823.1,length=5153>\n"
    "##contig=<ID=NC_016834.1,length=8953>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// Writes a bgzipped, tabix-indexed VCF of the given records.
std::string writeVcf(const TempDir& dir, const std::string& name, const std::string& records) {
  const std::string plain = dir.file(name);
  testutil::writeFile(plain, std::string(kHeader) + records);
  auto r = testutil::runShell("bgzip -f " + plain + " && tabix -f -p vcf " + plain + ".gz");
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(r.status, 0) << r.err;
  return plain + ".gz";
}

TEST(VarCalAlleles, ClassifyAllelesTable) {
  // The bits combine over the ALT alleles: 1 for a single-base change, 2 for a length change or
  // symbolic allele, 4 for a longer substitution of equal length. So A to G,AT gives 1 | 2 = 3.
  // The count is of comma-separated fields, empty ones included: G,,T counts 3 and an empty ALT
  // counts 1.
  struct Case {
    const char* ref;
    const char* alt;
    int bits;
    int count;
  } cases[] = {
      {"A", "G", 1, 1},    {"A", "AT", 2, 1},      {"AC", "GT", 4, 1}, {"A", "G,AT", 3, 2},
      {"A", "A", 0, 1},    {"A", "", 0, 1},        {"A", ".", 1, 1},   {"AT", ".", 2, 1},
      {"A", "<DEL>", 2, 1}, {"A", "G,,T", 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + "/" + c.alt);
    // No case expects -1, so a call that leaves the count unset fails.
    int count = -1;
    EXPECT_EQ(vqsr::classifyAlleles(c.ref, c.alt, &count), c.bits);
    EXPECT_EQ(count, c.count);
  }
}

// One record parsed as the cache hands it out.
struct ParsedLine {
  // The string member is a writable copy of the line that lives as long as the event parsed from
  // it.
  explicit ParsedLine(const std::string& line) : text(line) { EXPECT_EQ(event.parse(&text[0]), 0); }
  std::string text;
  VCFEvent event;
};

// The table fixes the parsing rules: the last of a repeated key wins (FS=2 then FS=4 gives 4), a
// key without a value is missing, and text that is no number reads as 0. Every filter on a record
// must be ignored for it to pass, so LowQual;Other is refused although LowQual alone is accepted.
TEST(VarCalAlleles, TransitionsFiltersAndAnnotations) {
  const std::map<std::string, int32_t> contigs = {{"chr1", 0}, {"chr2", 1}};
  const std::set<std::string> ignored = {"LowQual"};
  const std::vector<std::string> names = {"QD", "FS"};
  struct Case {
    const char* line;
    bool accepted;
    bool ti;
    double qd, fs;  // NaN: missing
  } cases[] = {
      {"chr2\t5\t.\tA\tG\t30\tPASS\tQD=1.5;FS=2", true, true, 1.5, 2},
      {"chr2\t5\t.\tC\tT\t.\tpass\tFS=2;QD=3;FS=4", true, true, 3, 4},
      {"chr2\t5\t.\tN\tT\t.\t.\tQD;FS=", true, true, NAN, NAN},
      {"chr2\t5\t.\ta\tG\t.\t\tQD=x", true, false, 0, NAN},
      {"chr2\t5\t.\tA\tC\t.\tLowQual\t.", true, false, NAN, NAN},
      {"chr2\t5\t.\tA\tC\t.\tLowQual;Other\t.", false, false, NAN, NAN},
      {"chr2\t5\t.\tA\tC\t.\tOther\t.", false, false, NAN, NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ParsedLine p(c.line);
    VariantDatum d;
    EXPECT_EQ(vqsr::fillVariantDatum(p.event, d, names, contigs, ignored), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(d.contigIndex, 1);
    EXPECT_EQ(d.pos, 4u);
    EXPECT_TRUE(d.snp);
    EXPECT_EQ(d.ti, c.ti);
    ASSERT_EQ(d.annotations.size(), 2u);
    // NaN compares unequal to itself, so a missing value needs its own check.
    if (std::isnan(c.qd)) EXPECT_TRUE(std::isnan(d.annotations[0])); else EXPECT_EQ(d.annotations[0], c.qd);
    if (std::isnan(c.fs)) EXPECT_TRUE(std::isnan(d.annotations[1])); else EXPECT_EQ(d.annotations[1], c.fs);
  }
  // A prior Q is phred-scaled: p = 1 - 10^(-Q/10), and the result is log10(p / (1 - p)). For Q =
  // 2, p is 0.3690 and the odds 0.5849, hence -0.2329.
  EXPECT_NEAR(vqsr::priorToLog10Odds(2.0), -0.2329, 5e-5);
  EXPECT_NEAR(vqsr::priorToLog10Odds(12.0), 1.1717, 5e-5);
}

// Runs the engine over [0, limit) of one contig in steps of `step` bases and
// merges the result, as the driver would for one shard.
class Collector {
 public:
  Collector(const std::vector<std::string>& args) : ref_(testutil::dataPath("ref.fa").c_str()) {
    ctx_.reference = &ref_;
    // The first word takes the place of the program name in argv.
    std::vector<std::string> words = {"VarCal"};
    words.insert(words.end(), args.begin(), args.end());
    argv_.reset(new testutil::Argv(words));
    algo_.reset(new VarCal(&ctx_, argv_->argc(), argv_->argv()));
    algo_->init();
  }

  std::vector<VariantDatum> run(const char* contig, uint32_t limit, uint32_t step) {
    AlgoContext wctx = ctx_;
    wctx.shard.contig = contig;
    wctx.shard.begin = 0;
    wctx.shard.end = limit;
    auto engine = algo_->createEngine(&wctx, 0);
    engine->beginShard();
    // The last step is clipped to the limit: with 1000 and steps of 7 it is [994, 1000). A step of
    // 0 would never end.
    for (uint32_t b = 0; b < limit; b += step) engine->process(b, std::min(limit, b + step));
    // Lets one Collector run several times without sites of an earlier run in the result.
    algo_->data().clear();
    algo_->merge(wctx.shard, engine->finish());
    return algo_->data();
  }

  VarCal& algo() { return *algo_; }

 private:
  // Members are destroyed in reverse order, so the algorithm goes before the arguments, context
  // and reference it was given.
  FAHandle ref_;
  AlgoContext ctx_;
  std::unique_ptr<testutil::Argv> argv_;
  std::unique_ptr<VarCal> algo_;
};

std::string describe(const VariantDatum& d) {
  std::ostringstream out;
  out << d.pos + 1 << " m" << d.typeMask << " q" << d.qual << " snp" << d.snp << " ti" << d.ti << " k" << d.known
      << " tr" << d.training << " t" << d.truth << " b" << d.bad << " cc" << d.cc << " p" << std::round(d.prior * 1e4) / 1e4
      << " [";
  for (double v : d.annotations) out << v << ",";
  out << "]";
  return out.str();
}

class VarCalCollect : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = writeVcf(dir_, "in.vcf",
                      "NC_016833.1\t100\t.\tA\tG\t50\tPASS\tQD=1.5;FS=2\n"
                      "NC_016833.1\t200\t.\tA\tC\t.\t.\tQD=3;FS\n"
                      "NC_016833.1\t300\t.\tAT\tA\t30\tLowQual\tQD=1\n"
                      "NC_016833.1\t400\t.\tC\tT\t20\tpass\tFS=1.0\n"
                      "NC_016833.1\t500\t.\tA\t.\t10\t.\t.\n"
                      "NC_016833.1\t600\t.\tA\tA\t10\t.\t.\n"
                      "NC_016833.1\t700\t.\tA\tG,AT\t10\t.\t.\n"
                      "NC_016833.1\t790\t.\tACGTACGTACGTACGTACGTACGT\tA\t10\t.\t.\n");
    // Good marks need a matching type, not the same allele: 200 is A>T here but A>C in the input
    // and is still marked. The filtered record at 400 and the one without an ALT at 500 mark
    // nothing, so those sites keep the prior of Q 2.
    good_ = writeVcf(dir_, "good.vcf",
                     "NC_016833.1\t100\t.\tA\tG\t.\tPASS\t.\n"
                     "NC_016833.1\t200\t.\tA\tT\t.\tPASS\t.\n"
                     "NC_016833.1\t400\t.\tC\tT\t.\tLowQual\t.\n"
                     "NC_016833.1\t500\t.\tA\t.\t.\tPASS\t.\n"
                     "NC_016833.1\t700\t.\tA\tAT\t.\t.\t.\n"
                     "NC_016833.1\t790\t.\tACGTACGTACGTACGTACGTACGT\tA\t.\t.\t.\n");
    // Bad marks go by position alone: the filtered deletion at 200 still marks the input's SNP
    // there.
    bad_ = writeVcf(dir_, "bad.vcf",
                    "NC_016833.1\t200\t.\tAT\tA\t.\tLowQual\t.\n"
                    "NC_016833.1\t500\t.\tA\t.\t.\t.\t.\n");
  }

  // The output path must stay last, so tests put further options in front.
  std::vector<std::string> args(const char* varType) {
    return {"--vcf", input_, "--var_type", varType, "--resource", good_,
            "--resource_param", "good,known=true,training=true,truth=true,consensus=true,prior=12.0",
            "--resource", bad_, "--resource_param", "bad,bad=true,prior=1.0", "--annotation", "QD",
            "--annotation", "FS", "--tranches_file", dir_.file("t.tranches"), dir_.file("out.vcf")};
  }

  TempDir dir_;
  std::string input_, good_, bad_;
};

TEST_F(VarCalCollect, RecordsAndResourceMarksInEveryMode) {
  auto both = std::make_unique<Collector>(args("BOTH"));
  const std::vector<VariantDatum> data = both->run("NC_016833.1", 1000, 1000);
  std::vector<std::string> got;
  for (const VariantDatum& d : data) got.push_back(describe(d));
  const std::vector<std::string> expected = {
      "100 m1 q50 snp1 ti1 k1 tr1 t1 b0 cc1 p1.1717 [1.5,2,]",
      "200 m1 q0 snp1 ti0 k1 tr1 t1 b1 cc1 p1.1717 [3,nan,]",
      "400 m1 q20 snp1 ti1 k0 tr0 t0 b0 cc0 p-0.2329 [nan,1,]",
      "500 m1 q10 snp1 ti0 k0 tr0 t0 b1 cc0 p-0.2329 [nan,nan,]",
      "700 m3 q10 snp0 ti0 k1 tr1 t1 b0 cc1 p1.1717 [nan,nan,]",
      "790 m2 q10 snp0 ti0 k1 tr1 t1 b0 cc1 p1.1717 [nan,nan,]",
  };
  EXPECT_EQ(got, expected);

  // Small steps: the deletion at 790 reaches into later steps but is taken,
  // and its resource record counted, once.
  std::vector<std::string> stepped;
  // The 24-base REF at 790 covers [789, 813) zero-based, so it starts in step [784, 791) and
  // touches the four steps after it.
  for (const VariantDatum& d : both->run("NC_016833.1", 1000, 7)) stepped.push_back(describe(d));
  EXPECT_EQ(stepped, expected);
  EXPECT_TRUE(both->run("NC_016823.1", 5153, 1000).empty());

  // Ended first: two live algorithms may not share an output.
  both.reset();
  // The mixed site at 700 counts as an indel, which leaves 100, 200, 400 and 500 as SNPs.
  EXPECT_EQ(Collector(args("SNP")).run("NC_016833.1", 1000, 100).size(), 4u);
  EXPECT_EQ(Collector(args("indel")).run("NC_016833.1", 1000, 100).size(), 2u);
}

TEST_F(VarCalCollect, IgnoredFiltersAndDump) {
  std::vector<std::string> a = args("BOTH");
  a.insert(a.begin(), {"--ignore_input_filters", "LowQual,.,Other"});
  Collector c(a);
  EXPECT_EQ(c.algo().ignoredFilters(), (std::set<std::string>{"LowQual", "Other"}));
  const std::vector<VariantDatum> data = c.run("NC_016833.1", 1000, 1000);
  // The six sites of the plain run plus the LowQual deletion at 300, now third.
  ASSERT_EQ(data.size(), 7u);
  EXPECT_EQ(data[2].pos, 299u);
  EXPECT_EQ(c.algo().random()->seed, 0x746B271FB355);

  const std::string dump = dir_.file("dump.txt");
  c.algo().dumpVariantData(data, dump);
  const std::string text = testutil::readFile(dump);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "NC_016833.1\t100\tqual=50.000000\tprior=1.171695\tsnp=1\ttraining=1\tknown=1\tbad=0\tti=1\ttruth=1\tcc=1\t"
            "aggre=0\toutlier=0\tlod=0.00\tx[2]=[1.500000, 2.000000]");
  EXPECT_THROW(c.algo().dumpVariantData(data, dir_.file("no/such/dir")), std::invalid_argument);
}

TEST(VarCalSeed, UnreadableDeviceIsAnErrorNamingIt) {
  try {
    readUrandomSeed("/nonexistent/urandom");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/urandom"), std::string::npos);
  }
  // The null device opens but yields no bytes, so a short read must fail as well.
  EXPECT_THROW(readUrandomSeed("/dev/null"), std::runtime_error);
  readUrandomSeed();
}

}  // namespace
