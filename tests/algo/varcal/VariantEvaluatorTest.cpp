// VariantEvaluator: the per-side helpers, every evaluator's row on a
// hand-built pair, and whole runs: track naming, pairing at one start, the
// report layout, errors, and counts against bcftools on the shipped data.

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "algo/varcal/VariantEvaluator.h"
#include "readdata/vcf/VCFEvent.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

// Keeps parsed records alive for the sides that point into them.
class Records {
 public:
  // Returns nullptr for an empty line, which is how a test says "no record on this side".
  // Otherwise the line is copied first and the parser gets a writable pointer into that copy, so
  // the caller's string is left alone. A parse failure is reported through EXPECT and the event is
  // still returned.
  const VCFEvent* add(const std::string& line) {
    if (line.empty()) return nullptr;
    texts_.push_back(line);
    events_.emplace_back();
    EXPECT_EQ(events_.back().parse(&texts_.back()[0]), 0) << line;
    return &events_.back();
  }
  // An empty line becomes a default TrackVariant, the same value a pair holds when one track has
  // nothing at the site. The event behind a non-empty side belongs to this object, so the side
  // must not outlive it.
  TrackVariant side(const std::string& line, int track = 0) {
    const VCFEvent* e = add(line);
    return e ? classifyTrackVariant(e, track) : TrackVariant();
  }

 private:
  // Deques, because adding at the end leaves references to existing elements valid. With vectors,
  // a later add() could move earlier texts and events and leave the sides already handed out
  // dangling.
  std::deque<std::string> texts_;
  std::deque<VCFEvent> events_;
};

// Contig, position, ID and QUAL are fixed; `rest` begins at FILTER. site("A", "G") gives c, 100,
// ., A, G, ., PASS, ., GT, 0/1, while a `rest` of "LowQual" ends the line right after FILTER, with
// no INFO or sample columns.
std::string site(const std::string& ref, const std::string& alt, const std::string& rest = "PASS\t.\tGT\t0/1") {
  return "c\t100\t.\t" + ref + "\t" + alt + "\t.\t" + rest;
}

// The type is a set of bits, one per kind of ALT: 1 for a SNP, 2 for an indel, 4 for a same-length
// block such as AC>GT, 8 for a symbolic allele. A>G,AT is therefore 1 + 2 = 3 and ACGT>A,<INS> is
// 2 + 8 = 10. A lone "." has type 0 and no ALT, an ALT equal to REF has type 0 but is counted, and
// the empty allele in "G,,T" counts too, giving 3.
TEST(VariantEvalSides, KindsAndAlleleCounts) {
  struct Case {
    std::string ref, alt;
    int type, altCount;
    int altLength;
  } cases[] = {
      {"A", "G", 1, 1, 1},        {"A", "AT", 2, 1, 2},       {"AC", "GT", 4, 1, 2},
      {"A", "G,AT", 3, 2, 1},     {"A", ".", 0, 0, 1},        {"A", "A", 0, 1, 1},
      {"A", "<DEL>", 8, 1, 1},    {"A", "G,.", 1, 1, 1},      {"A", "G,,T", 1, 3, 1},
      {"ACGT", "A,<INS>", 10, 2, 1},
  };
  Records records;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref + " " + c.alt);
    // Track 3 differs from the default 0, so the check on v.track shows that the number is passed
    // through. In the last check alt is the first ALT, and a symbolic one such as <DEL> has length
    // 1, not the 5 characters of its text.
    const TrackVariant v = records.side(site(c.ref, c.alt), 3);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.altCount, c.altCount);
    EXPECT_EQ(v.track, 3);
    EXPECT_EQ(v.ref.length, int(c.ref.size()));
    EXPECT_EQ(v.alt.length, c.altLength);
  }
}

// The classes are 3 for two different alleles, 2 for the same ALT twice, 1 for reference twice, 0
// for both missing, and -1 for whatever fits none of these: a haploid "1", a half-missing "./1",
// or "0-1" with an unknown separator. Phasing does not matter, text after ':' is ignored, and
// "10/10" checks that allele numbers of two digits are read whole.
TEST(VariantEvalSides, GenotypeClasses) {
  struct Case {
    std::string samples;
    std::vector<int> classes;
  } cases[] = {
      {"0/1\t1|1\t0/0\t./.\t1\t./1", {3, 2, 1, 0, -1, -1}},
      {"1/2:5\t0|0:3\t.|.", {3, 1, 0}},
      {"2/2\t0-1\t10/10", {2, -1, 2}},
  };
  Records records;
  // Shared by all cases on purpose: the function must replace the old contents, since a list of
  // six classes is followed by lists of three and, at the end, of one.
  std::vector<int> got;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    genotypeClasses(records.side(site("A", "G", "PASS\t.\tGT\t" + c.samples)), got);
    EXPECT_EQ(got, c.classes);
  }
  // A record without FORMAT and samples yields one entry of -1, not an empty list.
  genotypeClasses(records.side("c\t100\t.\tA\tG\t.\tPASS\t."), got);
  EXPECT_EQ(got, std::vector<int>{-1});
}

// Each allele of the evaluation side, REF included, has to occur among the alleles of the
// comparison side, whichever of them is REF there. So A>G matches G>A, as {A, G} is in both, and
// A>G matches A>G,T; the reverse, A>G,T against A>G, fails because T is missing. Symbolic alleles
// match by their text.
TEST(VariantEvalSides, AllelesMatchAndHelpers) {
  struct Case {
    std::string evalAlt, compRef, compAlt;
    bool match;
  } cases[] = {
      {"G", "A", "G", true},   {"G", "A", "G,T", true}, {"G,T", "A", "G", false},
      {"G", "A", "T", false},  {"G", "G", "A", true},   {"<DEL>", "A", "<DEL>", true},
      {"G", "A", "<DEL>", false},
  };
  Records records;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evalAlt + " vs " + c.compRef + ">" + c.compAlt);
    EXPECT_EQ(allelesMatch(records.side(site("A", c.evalAlt)), records.side(site(c.compRef, c.compAlt))), c.match);
  }
  EXPECT_TRUE(isTransition('A', 'G') && isTransition('T', 'C'));
  // Lower-case bases are not folded to upper case, so 'a' to 'g' is no transition, and neither is
  // a base paired with itself.
  EXPECT_FALSE(isTransition('a', 'g') || isTransition('A', 'T') || isTransition('A', 'A'));
  // Both PASS and a missing FILTER value count as unfiltered.
  EXPECT_FALSE(isFiltered(records.add(site("A", "G", "PASS"))) || isFiltered(records.add(site("A", "G", "."))));
  EXPECT_TRUE(isFiltered(records.add(site("A", "G", "LowQual"))));
  std::vector<Allele> list;
  // The list starts with REF, followed by the ALTs in file order: A, G, <DEL>, "." make four
  // entries. Here "." keeps its place, although it is not counted as an ALT in altCount.
  alleleList(records.side(site("A", "G,<DEL>,.")), list);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2].length, 1);
  EXPECT_EQ(std::string(list[3].bases, 1), ".");
}

// The row text an evaluator prints for its counters after the given pairs.
std::string rowAfter(const VariantEvaluator::Evaluator& ev, const std::vector<SitePair>& pairs, int row = 0) {
  // Starts null. update() creates the counters when it meets a pair the evaluator has something to
  // count for, so a slot that is still null means every pair was ignored, which the tables below
  // write as "(none)".
  std::unique_ptr<VariantEvaluator::Evaluation> slot;
  for (const SitePair& p : pairs) ev.update(slot, p);
  if (!slot) return "(none)";
  // print() writes to a FILE*, so the row goes through a temporary file to become a string.
  FILE* f = tmpfile();
  ev.print(f, *slot, row);
  return testutil::readAndClose(f);
}

// Gives each test a fresh set of evaluators and its own records. The tests hand pairs straight to
// the evaluators, without the driver or any VCF file.
class VariantEvaluators : public ::testing::Test {
 protected:
  // Throws for an unknown name, which googletest reports as a failure, so a misspelled name in a
  // table cannot pass unnoticed.
  const VariantEvaluator::Evaluator& ev(const std::string& name) {
    for (const auto& e : evaluators_)
      if (name == e->name()) return *e;
    throw std::logic_error(name);
  }
  // Either line may be empty for a site that one of the two tracks lacks. Both sides carry track
  // number 0.
  SitePair pair(const std::string& evalLine, const std::string& compLine) {
    return SitePair{records_.side(evalLine), records_.side(compLine)};
  }

  // The evaluators receive the address of this number, so it is declared ahead of them: members
  // are initialised in the order of declaration. It is the 1000 at the head of the CountVariants
  // rows, where one variant gives a rate of 1 / 1000 = 0.00100000 and one variant per
  // 1000.00000000 bases.
  uint64_t processed_ = 1000;
  std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> evaluators_ = makeVariantEvaluators(&processed_);
  Records records_;
};

// Each expected text is a full row without the strata. In CompOverlap, a comparison record
// filtered as LowQual is treated as absent: the site moves from the third value to the second and
// the rate drops from 100.00 to 0.00. A>G,T against A>G still overlaps, but is not concordant, so
// the fifth value is 0.
TEST_F(VariantEvaluators, RowsOfHandBuiltPairs) {
  const std::string het = "PASS\t.\tGT\t0/1";
  // In CountVariants, AT>A with genotypes 1/1, ./. and 0/0 is one deletion with one no-call, no
  // het, one hom-ref and one hom-alt. In TiTvVariantEvaluator, a single transition without
  // transversions prints a ratio of 1.00, not infinity, and a SNP with two ALTs is skipped. In
  // MultiallelicSummary, A>G,T has one transition and one transversion, ratio 1.00.
  struct Case {
    std::string evaluator, eval, comp;
    // Picks the length in IndelLengthHistogram; the other cases use row 0. Rows 0 to 9 stand for
    // -10 to -1 and rows 10 to 19 for 1 to 10, with no row for 0. A>ATT inserts two bases, so row
    // 11 shows 1.00 while row 10, length 1, shows 0.00. Replacements such as AT>GTTTT or ATT>AG
    // are no plain insertion or deletion and are not counted.
    int row;
    // In IndelSummary the eleventh value counts indels without a comparison record: 1 for the
    // deletion, 0 for the insertion, whose site has a comparison SNP even though the alleles
    // differ. VariantSummary starts with the number of samples, and a record without genotypes
    // counts as one.
    std::string text;
  } cases[] = {
      {"CompOverlap", site("A", "G"), site("A", "G"), 0, "\t1\t0\t1\t100.00\t1\t100.00"},
      {"CompOverlap", site("A", "G"), site("A", "G,T"), 0, "\t1\t0\t1\t100.00\t1\t100.00"},
      {"CompOverlap", site("A", "G,T"), site("A", "G"), 0, "\t1\t0\t1\t100.00\t0\t0.00"},
      {"CompOverlap", site("A", "G"), site("A", "G", "LowQual\t.\tGT\t0/1"), 0, "\t1\t1\t0\t0.00\t0\t0.00"},
      {"CompOverlap", "", site("A", "G"), 0, "(none)"},
      {"CountVariants", site("A", "G"), "", 0,
       "\t1000\t1\t0\t1\t0.00100000\t1000.00000000\t1\t0\t0\t0\t0\t0\t0\t0\t1\t0\t0\t1\t0\t1.00e-03\t1000.00\t1.00"
       "\t0.00e+00\t1000.00\t0.00"},
      {"CountVariants", site("AT", "A", "PASS\t.\tGT\t1/1\t./.\t0/0"), "", 0,
       "\t1000\t1\t0\t1\t0.00100000\t1000.00000000\t0\t0\t0\t1\t0\t0\t0\t1\t0\t1\t1\t0\t0\t0.00e+00\t1000.00\t0.00"
       "\t1.00e-03\t1000.00\t0.00"},
      {"IndelLengthHistogram", site("A", "ATT"), "", 11, "\t2\t1.00"},
      {"IndelLengthHistogram", site("A", "ATT"), "", 0, "\t-10\t0.00"},
      {"IndelLengthHistogram", site("A", "ATT"), "", 10, "\t1\t0.00"},
      {"IndelLengthHistogram", site("AT", "GTTTT"), "", 0, "(none)"},
      {"IndelLengthHistogram", site("ATT", "AG"), "", 0, "(none)"},
      {"IndelSummary", site("ACCCCCCCCCCCC", "A"), "", 0,
       "\t0\t0\t1\t1\t0\t0.00\t0\t0.00\t0.00\t0.00\t1\t100.00\t0\t1\t0.00\t1\t0\t0.00\t0\t0\t0.00\t0.00\t1.00\t0.00"
       "\t0.00"},
      {"IndelSummary", site("A", "ACCCCCCCCCC"), site("A", "C"), 0,
       "\t0\t0\t1\t1\t0\t0.00\t0\t0.00\t0.00\t0.00\t0\t0.00\t1\t0\t1.00\t0\t0\t0.00\t0\t0\t0.00\t0.00\t1.00\t0.00"
       "\t0.00"},
      {"MultiallelicSummary", site("A", "G,T", "PASS\t.\tGT\t1/2"), site("A", "G"), 0,
       "\t1000\t1\t1\t0.00100\t1.000\t0\t0\t0.00000\t0.000\t1\t1\t1.00\t1\t0\t0.00"},
      {"TiTvVariantEvaluator", site("A", "G,T"), "", 0, "(none)"},
      {"TiTvVariantEvaluator", site("A", "G"), site("C", "A"), 0, "\t1\t0\t1.00\t0\t1\t0.00\t0\t0\t0.00"},
      {"ValidationReport", site("A", "G"), site("A", "G", "PASS\t.\tGT\t0/0"), 0,
       "\t1\t0\t1\t0\t0\t100.00\t0.00\t0.00\t100.00\t0\t0\t0\t1\t0\t0\t0\t0\t0\t0"},
      {"ValidationReport", site("A", "G"), "", 0, "(none)"},
      {"VariantSummary", "c\t100\t.\tA\tG\t.\tPASS\tDP=5", site("A", "G"), 0,
       "\t1\t1000\t1\t1.00\t0.00\t1\t1.00\t0.0\t0\t100.00\t0\t0.0\t0\t100.00\t0"},
      {"VariantSummary", site("A", "<DEL>", "PASS\t.\tGT:DP\t0/1:3\t1/1:4\t0/0:9"), "", 0,
       "\t3\t1000\t0\t0.00\t100.00\t0\t0.00\t0.0\t0\t100.00\t0\t0.0\t1\t100.00\t0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.evaluator + ": " + c.eval + " / " + c.comp);
    EXPECT_EQ(rowAfter(ev(c.evaluator), {pair(c.eval, c.comp)}, c.row), c.text);
  }
}

// Four indels of four different lengths (1, 2, 3 and -2) each have frequency 0.25, which two
// decimals print exactly. With thirds the rows would show 0.33 and the sum of the printed values
// would miss 1.
TEST_F(VariantEvaluators, HistogramFrequenciesSumToOne) {
  const auto& hist = ev("IndelLengthHistogram");
  std::unique_ptr<VariantEvaluator::Evaluation> slot;
  for (const char* alt : {"AT", "ATT", "ATTT"}) hist.update(slot, pair(site("A", alt), ""));
  hist.update(slot, pair(site("ACG", "A"), ""));
  double sum = 0;
  for (int r = 0; r < hist.rows(); ++r) {
    FILE* f = tmpfile();
    hist.print(f, *slot, r);
    std::istringstream in(testutil::readAndClose(f));
    int length;
    double freq;
    in >> length >> freq;
    sum += freq;
  }
  EXPECT_DOUBLE_EQ(sum, 1.0);
}

// Merging counters of shards equals counting everything in one place, also
// when the shards saw different numbers of samples.
TEST_F(VariantEvaluators, MergeEqualsOneCount) {
  // One sample per record here, while the first record of the second shard has three, so merging
  // has to cope with per-sample counters of different sizes. Both lists mix SNPs, indels,
  // multi-allelic sites and sites with and without a comparison record, because every evaluator
  // must find something to count in each.
  const std::vector<SitePair> a = {pair(site("A", "G", "PASS\t.\tGT:DP\t0/1:3"), site("A", "G")),
                                   pair(site("A", "AT", "PASS\t.\tGT\t0/1"), site("A", "AT")),
                                   pair(site("A", "AT,ATT", "PASS\t.\tGT\t1/2"), "")};
  const std::vector<SitePair> b = {pair(site("C", "T", "PASS\tDP=3\tGT\t1/1\t0/1\t0/1"), ""),
                                   pair(site("A", "G,T", "PASS\t.\tGT\t1/2"), site("A", "T")),
                                   pair(site("AT", "A"), "")};
  for (const auto& e : evaluators_) {
    SCOPED_TRACE(e->name());
    // Stays in the order a, b for both passes below, so the merged counters must give the same
    // rows whichever shard comes first.
    std::vector<SitePair> all = a;
    all.insert(all.end(), b.begin(), b.end());
    for (bool swapOrder : {false, true}) {
      std::unique_ptr<VariantEvaluator::Evaluation> x, y;
      for (const SitePair& p : swapOrder ? b : a) e->update(x, p);
      for (const SitePair& p : swapOrder ? a : b) e->update(y, p);
      // Both slots are dereferenced by the merge and the prints, so a null one stops the test
      // here.
      ASSERT_TRUE(x && y);
      // Adds y into x; from here on x alone is read.
      e->merge(x, y);
      for (int r = 0; r < e->rows(); ++r) {
        FILE* f = tmpfile();
        e->print(f, *x, r);
        EXPECT_EQ(testutil::readAndClose(f), rowAfter(*e, all, r));
      }
    }
  }
}

// ---- whole runs ----

const char kVariantEvaluatorHeader[] =
    "##fileformat=VCFv4.2\n##contig=<ID=NC_016823.1,length=5153>\n##contig=<ID=NC_016834.1,length=8953>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

// Uses EXPECT because ASSERT needs a function returning void. A failed command marks the test as
// failed and the caller goes on with whatever output there was.
CommandResult variantEvaluatorSh(const std::string& command) {
  CommandResult r = testutil::runShell(command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r;
}

// A bgzipped, indexed VCF of records "POS REF ALT [GT]" on NC_016823.1.
std::string variantEvaluatorWriteVcf(const TempDir& dir, const std::string& name, const std::vector<std::string>& records) {
  std::string text = kVariantEvaluatorHeader;
  for (const std::string& r : records) {
    std::istringstream in(r);
    // The genotype and the filter keep these defaults when the record text ends early: extraction
    // at the end of the stream fails before the string is touched. A filter can be given only
    // after a genotype, as in "200 AG A 0/0 LowQual".
    std::string pos, ref, alt, gt = "0/1", filter = "PASS";
    in >> pos >> ref >> alt >> gt >> filter;
    text += "NC_016823.1\t" + pos + "\t.\t" + ref + "\t" + alt + "\t50\t" + filter + "\t.\tGT\t" + gt + "\n";
  }
  const std::string path = dir.file(name);
  testutil::writeFile(path, text);
  // bgzip replaces the plain file by path.gz, hence the name returned. tabix needs the records
  // sorted, so callers must list them by ascending position. The -f flags allow a name to be
  // written again in the same folder.
  variantEvaluatorSh("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz");
  return path + ".gz";
}

// Driver options have to stand before --algo and the algorithm's own after it, which is why they
// come in two lists. The exit status is left to the caller, since some tests expect a failure.
CommandResult evaluate(const std::vector<std::string>& args, const std::vector<std::string>& driverArgs = {}) {
  std::vector<std::string> argv = {testutil::driverExe(), "-r", testutil::dataPath("ref.fa")};
  argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
  argv.push_back("--algo");
  argv.push_back("VariantEvaluator");
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::run(argv);
}

// table name -> rows, each row the tab-separated fields after the name.
using Report = std::map<std::string, std::vector<std::vector<std::string>>>;

// A table opens with two "#:GATKTable:" lines: one with the column formats, ending in ';', and one
// with the name. After them come the column header, the rows and a blank line.
Report parseReport(const std::string& text) {
  Report report;
  std::istringstream in(text);
  std::string line, table;
  int state = 0;  // 0 between tables, 1 column header next, 2 rows
  while (std::getline(in, line)) {
    if (line.rfind("#:GATKTable:", 0) == 0) {
      if (line.back() != ';') {
        // The prefix "#:GATKTable:" has 12 characters, so the name runs from there to the next
        // ':'.
        table = line.substr(12, line.find(':', 12) - 12);
        // Creates the entry even if no row follows, so a table without rows can be told from one
        // that is not in the report.
        report[table];
        state = 1;
      }
      continue;
    }
    if (line.empty()) {
      state = 0;
    } else if (state == 1) {
      state = 2;
    } else if (state == 2) {
      std::vector<std::string> fields;
      std::istringstream f(line);
      std::string field;
      // Drops the first field, the table name repeated on each row. The four strata then sit at 0
      // to 3 and the values start at 4.
      std::getline(f, field, '\t');
      while (std::getline(f, field, '\t')) fields.push_back(field);
      report[table].push_back(fields);
    }
  }
  return report;
}

// The value of column `column` (0 = first value after the four strata) in
// the row of the given strata; "" when there is no such row.
std::string value(const Report& report, const std::string& table, const std::vector<std::string>& strata,
                  int column) {
  // The strata are comparison track, evaluation track, a third one that is "none" throughout these
  // tests, and novelty. The column must exist in the table, as it is not checked against the row.
  // Callers that pass the result to std::stoi get an exception when no row matches.
  auto it = report.find(table);
  if (it == report.end()) return "";
  for (const auto& row : it->second)
    if (std::vector<std::string>(row.begin(), row.begin() + 4) == strata) return row[4 + column];
  return "";
}

class VariantEvaluatorRun : public ::testing::Test {
 protected:
  // The output path goes last because the algorithm takes it as its positional argument.
  // Successive runs in one test overwrite the same file.
  Report run(const std::vector<std::string>& args) {
    const std::string out = dir_.file("report.txt");
    std::vector<std::string> all = args;
    all.push_back(out);
    CommandResult r = evaluate(all);
    EXPECT_EQ(r.status, 0) << r.err;
    return parseReport(testutil::readFile(out));
  }
  TempDir dir_;
};

TEST_F(VariantEvaluatorRun, TrackNamesAndKnown) {
  const std::string a = variantEvaluatorWriteVcf(dir_, "a.vcf", {"100 A G"});
  const std::string b = variantEvaluatorWriteVcf(dir_, "b.vcf", {"100 A G", "200 C T"});
  const std::string d = variantEvaluatorWriteVcf(dir_, "d.vcf", {"100 A G"});
  // name X, then two evals: one track X reading the second file.
  Report r = run({"--name", "X", "--eval", a, "--eval", b, "--comp", d});
  // The second file has two records and the first has one, so 2 shows which was read. The
  // comparison track is called X as well: a name stays in force for the tracks after it until
  // another --name.
  EXPECT_EQ(value(r, "CountVariants", {"X", "X", "none", "all"}, 1), "2");
  // comp and dbsnp ordered by name, not by the command line.
  r = run({"--dbsnp", d, "--comp", a, "--eval", b});
  // Two tracks with two rows each, "all" and "novel".
  ASSERT_EQ(r["CompOverlap"].size(), 4u);
  EXPECT_EQ(r["CompOverlap"][0][0], "comp");
  EXPECT_EQ(r["CompOverlap"][2][0], "dbsnp");
  // No track was declared known, so both evaluation records are novel.
  EXPECT_EQ(value(r, "CompOverlap", {"comp", "eval", "none", "novel"}, 0), "2");
  // Of the sites 100 and 200, the dbsnp file holds just 100.
  EXPECT_EQ(value(r, "CompOverlap", {"dbsnp", "eval", "none", "all"}, 2), "1");
  // The option --dbsnp alone does not make a track known; that takes --known. The row is then left
  // out altogether, not printed with zeros.
  EXPECT_EQ(value(r, "CompOverlap", {"dbsnp", "eval", "none", "known"}, 0), "");
  // name d.vcf, comp d.vcf, known d.vcf: that track is known.
  r = run({"--name", d, "--comp", d, "--known", d, "--name", "e", "--eval", b});
  // Site 100 is in the known track and 200 is not, so each of the two novelty rows counts one
  // record.
  EXPECT_EQ(value(r, "CompOverlap", {d, "e", "none", "known"}, 0), "1");
  EXPECT_EQ(value(r, "CompOverlap", {d, "e", "none", "novel"}, 0), "1");
}

TEST_F(VariantEvaluatorRun, PairingAtOneStart) {
  // 100: SNP against a deletion (never paired); 200: the identical second
  // comparison record wins over the first of the same kind; 300: ALT "."
  // pairs with anything at its start; 400: an indel starting before a step
  // boundary is counted once.
  const std::string eval = variantEvaluatorWriteVcf(dir_, "e.vcf", {"100 A G", "200 C T", "300 G .", "999 ACGT A"});
  // The order of the two records at 200 matters: the one that does not match comes first, so a
  // pairing that kept the first SNP it found would lose the concordant site.
  const std::string comp = variantEvaluatorWriteVcf(dir_, "c.vcf", {"100 AT A", "200 C G", "200 C T", "300 G A", "999 ACGT A"});
  // The second setup cuts the run at 1000, inside the REF of the record at 999, which covers 999
  // to 1002. Three threads also bring merging of counters into play. Both setups must give the
  // same values.
  for (const std::vector<std::string>& driverArgs :
       {std::vector<std::string>{}, std::vector<std::string>{"--traverse_param", "1000/1", "-t", "3"}}) {
    const std::string out = dir_.file("report.txt");
    std::vector<std::string> args = {"--eval", eval, "--comp", comp, out};
    CommandResult res = evaluate(args, driverArgs);
    ASSERT_EQ(res.status, 0) << res.err;
    Report r = parseReport(testutil::readFile(out));
    const std::vector<std::string> all = {"comp", "eval", "none", "all"};
    // Each evaluation record counts here, the one with ALT "." included.
    EXPECT_EQ(value(r, "CompOverlap", all, 0), "4");
    EXPECT_EQ(value(r, "CompOverlap", all, 2), "3");  // 200, 300 and 999 are at a comparison site
    EXPECT_EQ(value(r, "CompOverlap", all, 4), "2");  // 200 took C>T, 999 its twin
    // C>G at 200 was taken (then replaced by C>T), so only the deletion at
    // 100 is a missed comparison site: ValidationReport counts the three
    // evaluation records at a comparison site and the deletion.
    EXPECT_EQ(value(r, "ValidationReport", all, 0), "4");
    // CompPolyEvalNoCall: the deletion, and the record with ALT "." at 300.
    EXPECT_EQ(value(r, "ValidationReport", all, 13), "2");
    EXPECT_EQ(value(r, "CountVariants", all, 9), "1");      // nDeletions: the 999 record once
  }
}

TEST_F(VariantEvaluatorRun, TwoComparisonTracks) {
  const std::string eval = variantEvaluatorWriteVcf(dir_, "e.vcf", {"100 A G"});
  const std::string a = variantEvaluatorWriteVcf(dir_, "a.vcf", {"100 A G"});
  const std::string b = variantEvaluatorWriteVcf(dir_, "b.vcf", {"300 A G"});
  // The evaluation file stands before the first --name and so keeps the default name "eval"; each
  // comparison file has a name of its own.
  Report r = run({"--eval", eval, "--name", "a", "--comp", a, "--name", "b", "--comp", b});
  ASSERT_EQ(r["CompOverlap"].size(), 4u);
  // Nothing is known here, so the "novel" row holds the full count for the track.
  EXPECT_EQ(value(r, "CompOverlap", {"a", "eval", "none", "novel"}, 2), "1");
  // Absent from b: a site without comparison record there.
  EXPECT_EQ(value(r, "CompOverlap", {"b", "eval", "none", "novel"}, 2), "0");
  EXPECT_EQ(value(r, "CompOverlap", {"b", "eval", "none", "novel"}, 1), "1");
  // b's site, missed by the evaluation, is counted in b's TiTv only.
  EXPECT_EQ(value(r, "TiTvVariantEvaluator", {"b", "eval", "none", "all"}, 3), "1");
  // Would be 2 if the site found only in b had been added to this track's counters as well.
  EXPECT_EQ(value(r, "TiTvVariantEvaluator", {"a", "eval", "none", "all"}, 3), "1");
}

// A tiny run compared byte for byte: the whole report layout, with a known
// comparison track (named after its file, run from the fixture's folder)
// and a second one.
TEST_F(VariantEvaluatorRun, GoldenReport) {
  // The records cover a SNP, a homozygous insertion, a filtered hom-ref deletion and a
  // multi-allelic SNP. Track c shares site 100 and has 300 to itself; track d shares 150 and
  // matches one of the two ALTs at 400.
  variantEvaluatorWriteVcf(dir_, "e.vcf", {"100 A G", "150 C CT 1/1", "200 AG A 0/0 LowQual", "400 A G,T 1/2"});
  variantEvaluatorWriteVcf(dir_, "c.vcf", {"100 A G 1/1", "300 T C"});
  variantEvaluatorWriteVcf(dir_, "d.vcf", {"150 C CT", "400 A G 1/1"});
  // Changing into the folder lets the files be named without their path. An unnamed or path-named
  // track would otherwise bring the temporary folder's name into the report, and the expected text
  // could not stay fixed.
  const std::string command = "cd " + dir_.path() + " && " + testutil::driverExe() + " -r " +
                              testutil::dataPath("ref.fa") + " --interval NC_016823.1:1-1000 --algo VariantEvaluator" +
                              " --eval e.vcf.gz --name c.vcf.gz --comp c.vcf.gz --known c.vcf.gz --name d" +
                              " --comp d.vcf.gz report.txt";
  variantEvaluatorSh(command);
  const std::string golden = testutil::readFile(std::string(DRIVER_SOURCE_DIR) +
                                                "/tests/algo/varcal/data/variant-eval-golden.txt");
  EXPECT_EQ(testutil::readFile(dir_.file("report.txt")), golden);
}

TEST_F(VariantEvaluatorRun, NoComparisonTrackWarnsAndWritesEmptyTables) {
  const std::string eval = variantEvaluatorWriteVcf(dir_, "e.vcf", {"100 A G"});
  const std::string out = dir_.file("report.txt");
  CommandResult r = evaluate({"--eval", eval, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("VariantEvaluator: warning: no comparison track was given, so nothing was counted"),
            std::string::npos)
      << r.err;
  // The script prints one line per table with its name, number of columns and number of rows. All
  // eight tables are present with their columns and 0 rows.
  CommandResult check = variantEvaluatorSh(std::string(DRIVER_ORACLE_PYTHON) + " " + DRIVER_SOURCE_DIR +
                           "/tests/algo/varcal/scripts/check-eval-report.py " + out);
  EXPECT_EQ(check.out,
            "CompOverlap 11 0\nCountVariants 30 0\nIndelLengthHistogram 7 0\nIndelSummary 30 0\n"
            "MultiallelicSummary 20 0\nTiTvVariantEvaluator 14 0\nValidationReport 24 0\nVariantSummary 20 0\n");
  // The 8 is the number of tables, and 11:0 the columns and rows of the first. Its 11 formats are
  // five strings, the table name and four strata, followed by the six values of CompOverlap.
  const std::string head = "#:GATKReport.v1.1:8\n#:GATKTable:11:0:%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;\n";
  EXPECT_EQ(testutil::readFile(out).substr(0, head.size()), head);
}

TEST_F(VariantEvaluatorRun, Errors) {
  const std::string eval = variantEvaluatorWriteVcf(dir_, "e.vcf", {"100 A G"});
  const std::string other = dir_.file("other.vcf");
  // Has the contig name of the reference but a length of 99 instead of 5153, so it is the length
  // that makes it incompatible.
  testutil::writeFile(other, "##fileformat=VCFv4.2\n##contig=<ID=NC_016823.1,length=99>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
  variantEvaluatorSh("bgzip -f " + other + " && tabix -f -p vcf " + other + ".gz");
  const std::string out = dir_.file("r.txt");
  // Messages are matched as a part of stderr. For a missing file just its name is required,
  // leaving the wording of the error open.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bogus", "x", out}, "VariantEvaluator: unknown option"},
      {{"--eval", eval}, "VariantEvaluator: missing output file"},
      {{"--eval", eval, out, "more"}, "VariantEvaluator: extra argument after output"},
      {{"--comp", eval, out}, "VariantEvaluator: no evaluation track"},
      {{"--eval", eval, "--dbsnp", eval, "--known", eval, out},
       "VariantEvaluator: known track " + eval + " is not the name of a comparison track (comparison tracks: dbsnp)"},
      {{"--eval", other + ".gz", out},
       "VariantEvaluator: Contigs in vcf " + other + ".gz are not compatible with reference"},
      {{"--eval", dir_.file("missing.vcf.gz"), out}, "missing.vcf.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    CommandResult r = evaluate(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Runs the driver directly, since evaluate() passes a reference on every call.
  CommandResult r = testutil::run({testutil::driverExe(), "--algo", "VariantEvaluator", "--eval", eval, out});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("VariantEvaluator: Missing reference"), std::string::npos) << r.err;
  // A report that cannot be written for want of room ends the run as a
  // refusal naming it.
  r = evaluate({"--eval", eval, "--comp", eval, "/dev/full"});
  // On Linux, /dev/full can be opened but refuses each write with "No space left on device", so
  // the failure shows up while writing, not when opening.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: No space left on device: the run could not write /dev/full, "), std::string::npos)
      << r.err;
}

// The general list of algorithms leaves the name out, yet asking for it by name prints its usage.
// The help text goes to stderr while the exit status is 0.
TEST(VariantEvaluatorHelp, HiddenWithUsage) {
  CommandResult r = testutil::run({testutil::driverExe(), "--help", "algo"});
  EXPECT_EQ(r.err.find("VariantEvaluator"), std::string::npos);
  r = testutil::run({testutil::driverExe(), "--help", "algo", "VariantEvaluator"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match at the very start only, so this requires the output to begin
  // with the usage text.
  EXPECT_EQ(r.err.rfind("Usage for VariantEvaluator:\n  driver -r reference.fasta [driver_options] \\\n"
                        "         --algo VariantEvaluator [algo_options] --eval eval.vcf report.txt\n\n"
                        "Options for VariantEvaluator:\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("Track name for the next comp or eval file"), std::string::npos);
}

// ---- against bcftools on the shipped data ----

class VariantEvaluatorData : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the calling is not repeated for each test. No
  // fixture object exists yet at that point, hence the static folder.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string ref = testutil::dataPath("ref.fa");
    // Makes three files, each from the one before: calls.vcf.gz with all variant sites, bi.vcf.gz
    // with those having exactly one ALT, and norm.vcf.gz with the latter normalised against the
    // reference. Each is indexed before the next step, and the && chain stops at the first step
    // that fails.
    variantEvaluatorSh("bcftools mpileup -f " + ref + " -a AD,DP " + testutil::dataPath("sample.bam") +
       " 2>/dev/null | bcftools call -mv -Oz -o " + dir_->file("calls.vcf.gz") + " && tabix -p vcf " +
       dir_->file("calls.vcf.gz") + " && bcftools view -m2 -M2 -Oz -o " + dir_->file("bi.vcf.gz") + " " +
       dir_->file("calls.vcf.gz") + " && tabix -p vcf " + dir_->file("bi.vcf.gz") + " && bcftools norm -f " + ref +
       " -Oz -o " + dir_->file("norm.vcf.gz") + " " + dir_->file("bi.vcf.gz") + " 2>/dev/null && tabix -p vcf " +
       dir_->file("norm.vcf.gz"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Evaluates one of the prepared files against the shipped truth set and returns the raw text, so
  // runs can be compared byte for byte. Each call overwrites report.txt, which afterwards holds
  // the latest run.
  static std::string report(const std::string& evalFile, const std::vector<std::string>& driverArgs = {}) {
    const std::string out = dir_->file("report.txt");
    CommandResult r =
        evaluate({"--eval", dir_->file(evalFile), "--name", "truth", "--comp", testutil::dataPath("truth.vcf.gz"), out},
                 driverArgs);
    EXPECT_EQ(r.status, 0) << r.err;
    return testutil::readFile(out);
  }
  // The first number after "KEY" on the bcftools stats line starting "TAG".
  static std::string statsField(const std::string& stats, const std::string& tag, int field) {
    // Fields are counted from 0 with the tag itself as field 0, so field 5 of a PSC line is the
    // het count. The first matching line decides. A line that is too short makes at() throw, and a
    // missing tag gives "".
    std::istringstream in(stats);
    std::string line;
    while (std::getline(in, line)) {
      // The tab belongs to the comparison, so a longer tag with the same beginning does not match;
      // the commented header lines start with '#' and fail too.
      if (line.rfind(tag + "\t", 0) != 0) continue;
      std::vector<std::string> f;
      std::istringstream l(line);
      std::string x;
      while (std::getline(l, x, '\t')) f.push_back(x);
      return f.at(field);
    }
    return "";
  }
  static TempDir* dir_;
};

TempDir* VariantEvaluatorData::dir_ = nullptr;

// The "SN\t0\tKEY\tVALUE" value of a bcftools stats output.
std::string sn(const std::string& stats, const std::string& key) {
  // The key must include its colon, as in "number of SNPs:", because a tab is expected right after
  // it. The value is what follows the last tab.
  std::istringstream in(stats);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("SN\t0\t" + key + "\t", 0) == 0) return line.substr(line.rfind('\t') + 1);
  return "";
}

// std::stoi skips leading blanks and stops at the newline, so the output of wc needs no trimming.
int count(const std::string& command) { return std::stoi(variantEvaluatorSh(command + " | wc -l").out); }

TEST_F(VariantEvaluatorData, CountsAgreeWithBcftoolsStats) {
  const std::vector<std::string> all = {"truth", "eval", "none", "all"};
  const std::string bi = dir_->file("bi.vcf.gz");
  const Report r = parseReport(report("bi.vcf.gz"));
  // The option "-s -" selects all samples; without it bcftools writes no PSC lines.
  const std::string stats = variantEvaluatorSh("bcftools stats -s - " + bi).out;
  auto cv = [&](int column) { return std::stoi(value(r, "CountVariants", all, column)); };
  EXPECT_EQ(cv(6), std::stoi(sn(stats, "number of SNPs:")));
  EXPECT_EQ(cv(7), std::stoi(sn(stats, "number of MNPs:")));
  // bcftools call writes indels with repeat context (CTTT>CTT), which count
  // as complex here: every indel is an insertion, a deletion or complex.
  EXPECT_EQ(cv(8) + cv(9) + cv(10), std::stoi(sn(stats, "number of indels:")));
  // PSC (id, sample, nRefHom, nNonRefHom, nHets, ...) counts SNP genotypes
  // only; the indel genotypes are added from a query.
  EXPECT_EQ(cv(14), std::stoi(statsField(stats, "PSC", 5)) +
                        count("bcftools query -i 'TYPE=\"indel\" && GT=\"het\"' -f '.\\n' " + bi));
  EXPECT_EQ(cv(16), std::stoi(statsField(stats, "PSC", 4)) +
                        count("bcftools query -i 'TYPE=\"indel\" && GT=\"AA\"' -f '.\\n' " + bi));
  // TSTV: id, ts, tv
  EXPECT_EQ(value(r, "TiTvVariantEvaluator", all, 0), statsField(stats, "TSTV", 2));
  EXPECT_EQ(value(r, "TiTvVariantEvaluator", all, 1), statsField(stats, "TSTV", 3));

  // Indel lengths on the normalised file, whose indels have one base of
  // context: IDD (id, length with deletions negative, count).
  const Report norm = parseReport(report("norm.vcf.gz"));
  const std::string normStats = variantEvaluatorSh("bcftools stats " + dir_->file("norm.vcf.gz")).out;
  // With one base of context, no indel is left to fall into the complex column, so insertions and
  // deletions alone must add up to the total.
  EXPECT_EQ(std::stoi(value(norm, "CountVariants", all, 8)) + std::stoi(value(norm, "CountVariants", all, 9)),
            std::stoi(sn(normStats, "number of indels:")));
  // Indel count by signed length, filled from the IDD lines; what follows the count on a line is
  // not read.
  std::map<int, int> idd;
  {
    std::istringstream in(normStats);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("IDD\t", 0) != 0) continue;
      std::istringstream l(line);
      std::string tag, id;
      int length, n;
      l >> tag >> id >> length >> n;
      idd[length] = n;
    }
  }
  // The histogram covers lengths up to 10 either way and takes its frequencies from those alone,
  // so longer indels have to stay out of the total.
  int total = 0;
  for (const auto& e : idd)
    if (e.first >= -10 && e.first <= 10) total += e.second;
  // Keeps the division below away from zero and makes sure the comparison rests on a fair number
  // of indels.
  ASSERT_GT(total, 20);
  int rows = 0;
  for (const auto& row : norm.at("IndelLengthHistogram")) {
    if (std::vector<std::string>(row.begin(), row.begin() + 4) != all) continue;
    const int length = std::stoi(row[4]);
    char expect[32];
    // A length without an IDD line reads as 0 from the map and gives "0.00". Formatting to two
    // decimals before comparing matches the report: 10 of 40 indels would be "0.25".
    snprintf(expect, sizeof expect, "%.2f", double(idd[length]) / total);
    EXPECT_EQ(row[5], expect) << length;
    ++rows;
  }
  // Ten deletion and ten insertion lengths. The count also guards against the loop passing because
  // no row matched the strata.
  EXPECT_EQ(rows, 20);

  // Multi-allelic sites of the unfiltered file (none of them mixes SNPs
  // and indels, which the summary would leave out).
  const std::string calls = dir_->file("calls.vcf.gz");
  const Report full = parseReport(report("calls.vcf.gz"));
  // Checks the condition that the next comparison rests on, so a change in the data is reported as
  // such and not as a wrong count.
  ASSERT_EQ(count("bcftools view -H -m3 -i 'TYPE~\"snp\" && TYPE~\"indel\"' " + calls), 0);
  EXPECT_EQ(std::stoi(value(full, "MultiallelicSummary", all, 2)) + std::stoi(value(full, "MultiallelicSummary", all, 6)),
            std::stoi(sn(variantEvaluatorSh("bcftools stats " + calls).out, "number of multiallelic sites:")));
}

TEST_F(VariantEvaluatorData, OverlapAgreesWithIsecAndRunsAgree) {
  const std::string text = report("bi.vcf.gz");
  const Report r = parseReport(text);
  const std::vector<std::string> all = {"truth", "eval", "none", "all"};
  // With -n=2, isec lists sites present in both files. The mode "all" pairs records by position
  // whatever their alleles, which corresponds to the overlap column; "none" asks for identical
  // alleles, which corresponds to the concordant column.
  auto isec = [&](const std::string& mode) {
    return variantEvaluatorSh("bcftools isec -c " + mode + " -n=2 " + dir_->file("bi.vcf.gz") + " " +
              testutil::dataPath("truth.vcf.gz") + " 2>/dev/null | wc -l")
        .out;
  };
  EXPECT_EQ(std::stoi(value(r, "CompOverlap", all, 2)), std::stoi(isec("all")));
  EXPECT_EQ(std::stoi(value(r, "CompOverlap", all, 4)), std::stoi(isec("none")));
  // The whole genome, or the intervals when given.
  EXPECT_EQ(value(r, "CountVariants", all, 0), std::to_string(215774 + 5153 + 8953));
  const std::string bed = testutil::dataPath("intervals.bed");
  const Report within = parseReport(report("bi.vcf.gz", {"--interval", bed}));
  // BED intervals are half-open, so end minus start is the length. awk ends its output with a
  // newline, which the comparison adds to the other side.
  const std::string bedLength = variantEvaluatorSh("awk '{s += $3 - $2} END {print s}' " + bed).out;
  EXPECT_EQ(value(within, "CountVariants", all, 0) + "\n", bedLength);
  // Threads and step sizes change nothing.
  EXPECT_EQ(report("bi.vcf.gz", {"-t", "8"}), text);
  // Compares the whole text, so the order of the rows must not depend on how the work was split
  // either.
  EXPECT_EQ(report("bi.vcf.gz", {"-t", "1", "--traverse_param", "7777/500"}), text);
  EXPECT_EQ(report("bi.vcf.gz", {"-t", "3", "--traverse_param", "30011/2000"}), text);
  // Reads report.txt as the last run above left it. Two rows per table are "all" and "novel", as
  // no track is known; the histogram has 20 lengths for each of them, 40 rows.
  CommandResult check = variantEvaluatorSh(std::string(DRIVER_ORACLE_PYTHON) + " " + DRIVER_SOURCE_DIR +
                           "/tests/algo/varcal/scripts/check-eval-report.py " + dir_->file("report.txt"));
  EXPECT_EQ(check.out,
            "CompOverlap 11 2\nCountVariants 30 2\nIndelLengthHistogram 7 40\nIndelSummary 30 2\n"
            "MultiallelicSummary 20 2\nTiTvVariantEvaluator 14 2\nValidationReport 24 2\nVariantSummary 20 2\n");
}

}  // namespace
