// What the program sets up before main, against one table: every algorithm,
// annotator, read filter, help topic and tagged logger registration, and the
// start-up tables and settings with their values. Rows whose unit has not
// been built yet are pending: they are not required, but when present they
// must match. The registrations are read from startup_dump, a program that
// links every area and nothing test-only.

#include <cpuid.h>

#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "base/Logger.h"
#include "support/TestUtil.h"

namespace {

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// kind -> key -> rest of the line, from one run of startup_dump.
using Dump = std::map<std::string, std::multimap<std::string, std::string>>;

// The environment text is a shell assignment put in front of the program, such as
// "MIN_SKIP_DIST=100", so it holds for that one run and does not leak into later ones. A multimap
// is needed below each kind because one key may be registered several times.
Dump readDump(const std::string& env = "") {
  auto r = testutil::runShell(env + " " + DRIVER_STARTUP_DUMP_EXE);
  EXPECT_EQ(0, r.status) << r.err;
  Dump dump;
  for (const std::string& line : splitLines(r.out)) {
    std::istringstream f(line);
    std::string kind, key, rest;
    f >> kind >> key;
    std::getline(f, rest);
    // Only the single blank after the key is dropped; the rest of the line may contain blanks of
    // its own. For example "algo Haplotyper listed" is stored under kind "algo" and key
    // "Haplotyper" with the value "listed".
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    dump[kind].emplace(key, rest);
  }
  return dump;
}

// Returns the first value stored under the key. A missing key gives "<absent>", which shows up in
// the comparison message, while a dump without any item line makes at() throw and so fails the
// test.
std::string item(const Dump& dump, const std::string& key) {
  auto it = dump.at("item").find(key);
  return it == dump.at("item").end() ? "<absent>" : it->second;
}

constexpr bool kPending = true;

// One expected registration. The listed flag decides whether the help text must show the name; a
// pending row may be missing from the dump, but if it is there its listed state is still compared.
struct AlgoRow {
  const char* name;
  bool listed;
  bool pending;
};

// In start-up order.
const AlgoRow kAlgorithms[] = {
    {"ReadWriter", true, false},
    {"Genotyper", true, false},
    {"Haplotyper", true, false},
    {"GVCFtyper", true, false},
    {"Pelidrax", true, false},
    {"Realigner", true, false},
    {"QualCal", true, false},
    {"LocusCollector", true, false},
    {"Dedup", true, false},
    {"AlignmentStat", true, false},
    {"MeanQualityByCycle", true, false},
    {"QualDistribution", true, false},
    {"GCBias", true, false},
    {"InsertSizeMetricAlgo", true, false},
    {"HsMetricAlgo", true, false},
    {"CoverageMetrics", true, false},
    {"CollectVCMetrics", true, false},
    {"BaseDistributionByCycle", true, false},
    {"QualityYield", true, false},
    {"WgsMetricsAlgo", true, false},
    {"SequenceArtifactMetricsAlgo", true, false},
    {"VarCal", true, false},
    {"ApplyVarCal", true, false},
    {"VariantEvaluator", false, false},
    {"TNsnv", true, false},
    {"TNhaplotyper2", true, false},
    {"Ondrisk", true, false},
    {"ContaminationAssessment", true, false},
    {"TNhaplotyper", true, false},
    {"TNsv", false, false},
    {"SVSolver", true, false},
    {"RNASplitReadsAtJunction", true, false},
    {"TNModelApply", true, false},
    {"TNModelTrain", true, false},
    {"DNAModelApply", true, false},
    {"CNV", true, false},
    {"Python", true, false},
    {"TNcnv", false, false},
};

TEST(StartupTable, AlgorithmsAreTheTableRows) {
  const Dump dump = readDump();
  std::map<std::string, const AlgoRow*> rows;
  for (const AlgoRow& row : kAlgorithms) rows[row.name] = &row;
  // Rows are keyed by name, so a name entered twice would collapse into one entry and make the
  // size fall short. The number has to be raised together with the table.
  ASSERT_EQ(38u, rows.size());
  std::string listed;
  for (const auto& [name, how] : dump.at("algo")) {
    auto row = rows.find(name);
    // Has to be an ASSERT, since the next line dereferences the iterator. This loop finds
    // registrations without a row; the loop after it finds rows without a registration.
    ASSERT_NE(row, rows.end()) << name << " is registered but not in the start-up table";
    EXPECT_EQ(row->second->listed ? "listed" : "hidden", how) << name;
    // The dump's multimap iterates in byte order of the names, so the text collected here already
    // has the order the help must print, for example TNModelTrain before TNhaplotyper.
    if (how == "listed") listed += "  " + name + "\n";
  }
  for (const AlgoRow& row : kAlgorithms) {
    if (row.pending) continue;
    // Comparing with exactly 1 catches a name registered twice as well as a missing one.
    EXPECT_EQ(1u, dump.at("algo").count(row.name)) << row.name << " is not registered";
  }

  // The listing shows exactly the listed registrations, in byte order.
  auto help = testutil::run({testutil::driverExe(), "--help", "algo"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ("\nAvailable algos:\n" + listed + "\nFor specific algo help information, type\n  driver --help algo algo_name\n",
            help.err);

  // Names are case-sensitive; a hidden name still runs (and asks for its own
  // arguments).
  auto lower = testutil::run({testutil::driverExe(), "--algo", "haplotyper", "out.vcf"});
  EXPECT_EQ(1, lower.status);
  EXPECT_NE(std::string::npos, lower.err.find("Unknown algo haplotyper")) << lower.err;
  // Run without arguments, so it is expected to complain about something; only the complaint that
  // the name is unknown is ruled out, and the exit status is left open.
  auto hidden = testutil::run({testutil::driverExe(), "--algo", "TNsv"});
  EXPECT_EQ(std::string::npos, hidden.err.find("Unknown algo")) << hidden.err;
}

// One builder's worth of IDs. The same annotator may have several rows, one for each class it
// serves, and each ID in info or format stands for one separate registration.
struct AnnotatorRow {
  const char* annotator;  // class name of the annotator
  const char* serves;     // "all", or the algorithm class of a specific builder
  const char* info;       // INFO IDs in table order, space-separated
  const char* format;     // FORMAT IDs
};

// In start-up order; every row must be registered, and nothing else.
const AnnotatorRow kAnnotators[] = {
    {"AlleleCountAnnotator", "all", "AN AC AF MLEAC MLEAF", ""},
    {"CoverageAnnotator", "all", "DP UDP MQ RAW_MQ QD AS_MQ AS_RAW_MQ AS_QD", "MIN_DP"},
    {"GQStatAnnotator", "all", "CCC NCC GQ_MEAN GQ_STDDEV", ""},
    {"InbreedingAnnotator", "all", "InbreedingCoeff AS_InbreedingCoeff ExcessHet", ""},
    {"MQZeroAnnotator", "all", "MQ0", ""},
    {"RankSumAnnotator", "all",
     "BaseQRankSum ClippingRankSum MQRankSum ReadPosRankSum ReadPosEndDist NBQ AS_BaseQRankSum AS_MQRankSum "
     "AS_ReadPosRankSum AS_RAW_BaseQRankSum AS_RAW_MQRankSum AS_RAW_ReadPosRankSum",
     ""},
    {"StrandBiasAnnotator", "all", "FS SOR AS_FS AS_SOR AS_SB_TABLE", "SB SAC"},
    {"TandemRepeatAnnotator", "all", "RPA RU STR", ""},
    {"MedianMetricsAnnotator", "all", "", "MBQ MPOS MFRL MMQ"},
    {"PhaserAnnotator", "all", "", "PGT PID"},
    {"EntropyAnnotator", "all", "Entropy", ""},
    {"CoverageAnnotator", "TNhaplotyper2", "DP", ""},
    {"AlleleDepthAnnotator", "TNhaplotyper2", "", "AD"},
    {"StrandArtifactAnnotator", "TNhaplotyper2", "", "SA_POST_PROB SA_MAP_AF"},
    {"OxoGReadCountsAnnotator", "TNhaplotyper2", "", "F1R2 F2R1"},
    {"PositionInReadAnnotator", "TNhaplotyperNovo", "MEDIAN_LEFT_OFFSET MEDIAN_RIGHT_OFFSET MAD_LEFT_OFFSET "
     "MAD_RIGHT_OFFSET", ""},
    {"OxoGReadCountsAnnotator", "TNhaplotyperNovo", "", "ALT_F1R2 ALT_F2R1 FOXOG REF_F1R2 REF_F2R1"},
    {"RankSumPerSampleAnnotator", "TNhaplotyperNovo", "",
     "BaseQRankSumPS ClippingRankSumPS MQRankSumPS ReadPosRankSumPS ReadPosEndDistPS NBQPS"},
    {"BaseQualSumPerAlleleAnnotator", "TNhaplotyperNovo", "", "QSS"},
    {"DepthPerAlleleAnnotator", "TNhaplotyperNovo", "", "AD"},
    {"TandemRepeatAnnotator", "TNhaplotyperNovo", "RPA RU STR", ""},
    {"PositionInReadAnnotator", "TNhaplotyper", "MEDIAN_LEFT_OFFSET MEDIAN_RIGHT_OFFSET MAD_LEFT_OFFSET "
     "MAD_RIGHT_OFFSET", ""},
    {"OxoGReadCountsAnnotator", "TNhaplotyper", "", "ALT_F1R2 ALT_F2R1 FOXOG REF_F1R2 REF_F2R1"},
    {"RankSumPerSampleAnnotator", "TNhaplotyper", "",
     "BaseQRankSumPS ClippingRankSumPS MQRankSumPS ReadPosRankSumPS ReadPosEndDistPS NBQPS"},
    {"BaseQualSumPerAlleleAnnotator", "TNhaplotyper", "", "QSS"},
    {"DepthPerAlleleAnnotator", "TNhaplotyper", "", "AD"},
    {"TandemRepeatAnnotator", "TNhaplotyper", "RPA RU STR", ""},
};

// Splits on any white space; an empty column gives an empty list and so demands no registration.
std::vector<std::string> words(const char* text) {
  std::vector<std::string> w;
  std::istringstream in(text);
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// The annotator class and the class served ("all" for a general builder) of
// a builder's type name, e.g. "AlgoSpecificAnnotatorBuilder<ns::X, Algo>" or
// "TemplateAnnotatorBuilder<(anonymous namespace)::X>".
std::pair<std::string, std::string> builderClasses(const std::string& type) {
  // Takes the first '<' and the last '>', so brackets nested inside the arguments stay in the
  // text. A name that does not parse is returned with "?", which no table row uses, so it is
  // reported as an extra registration instead of being dropped.
  const size_t open = type.find('<'), close = type.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close < open) return {type, "?"};
  const std::string args = type.substr(open + 1, close - open - 1);
  // For "AlgoSpecificAnnotatorBuilder<ns::X, Algo>" the arguments are "ns::X, Algo", which yields
  // "X" and "Algo". Without a comma the whole argument is the annotator and the class served
  // becomes "all". Only the annotator loses its scope.
  const size_t comma = args.find(", ");
  std::string annotator = args.substr(0, comma);
  const size_t scope = annotator.rfind("::");
  if (scope != std::string::npos) annotator = annotator.substr(scope + 2);
  return {annotator, comma == std::string::npos ? "all" : args.substr(comma + 2)};
}

// Collects every registration in a multiset, strikes out one entry for each ID in the table, and
// reports what is left over. Missing and surplus registrations are thus both named in a single
// run.
TEST(StartupTable, AnnotatorsAreTheTableRows) {
  const Dump dump = readDump();
  // kind id annotator serves, one per registration.
  std::multiset<std::string> registered;
  for (const char* kind : {"info", "format"}) {
    for (const auto& [id, rest] : dump.at(kind)) {
      // The value is the builder's type name, a blank and the builder's answer. The type name can
      // itself contain blanks, as in "(anonymous namespace)", so the split has to be at the last
      // one.
      const size_t blank = rest.rfind(' ');
      const auto [annotator, serves] = builderClasses(rest.substr(0, blank));
      // A general builder answers 1 for every algorithm, a specific one 0
      // for none.
      EXPECT_EQ(serves == "all" ? "1" : "0", rest.substr(blank + 1)) << rest;
      registered.insert(std::string(kind) + " " + id + " " + annotator + " " + serves);
    }
  }
  for (const AnnotatorRow& row : kAnnotators) {
    for (const auto& [kind, ids] : {std::make_pair("info", row.info), std::make_pair("format", row.format)}) {
      for (const std::string& id : words(ids)) {
        const std::string entry = std::string(kind) + " " + id + " " + row.annotator + " " + row.serves;
        auto it = registered.find(entry);
        if (it == registered.end()) {
          ADD_FAILURE() << "not registered: " << entry;
          continue;
        }
        // Erasing by iterator removes one copy. Erasing by value would remove all equal entries
        // and hide a duplicate registration.
        registered.erase(it);
      }
    }
  }
  for (const std::string& extra : registered) ADD_FAILURE() << "registered but not in the table: " << extra;

  // No general builder serves AD.
  auto ad = testutil::run({testutil::driverExe(), "-r", testutil::dataPath("ref.fa"), "-i",
                           testutil::dataPath("sample.bam"), "--algo", "Haplotyper", "--annotation", "AD", "out.vcf"});
  // In the table AD belongs only to builders for particular algorithms, none of them Haplotyper,
  // so asking for it there must be refused.
  EXPECT_EQ(1, ad.status);
  EXPECT_NE(std::string::npos, ad.err.find("Haplotyper: unknown annotation AD")) << ad.err;
  EXPECT_NE(std::string::npos, ad.err.find("Haplotyper: unknown annotations")) << ad.err;
}

// A second builder under an ID that is taken goes after the first.
class ProbeAnnotator : public Annotator {
 public:
  // Exists only to be registered: the constructor has the form the builder template is given here,
  // and annotate does nothing.
  ProbeAnnotator(const AnnotationFieldDef* table, bool gvcf) : Annotator(table, gvcf) {}
  void annotate(VCFRecord&, const AnnotationContext&) const override {}
};
const AnnotationFieldDef kProbeFields[] = {{1, "_StartupProbe", "1", "Integer", "probe"}, {0, nullptr, nullptr, nullptr, nullptr}};
// Objects at namespace scope in one source file are initialised in the order they are declared, so
// this builder registers before the next. The order test below relies on these two lines staying
// in this sequence.
TemplateAnnotatorBuilder<ProbeAnnotator> registerFirstProbe(kProbeFields);
TemplateAnnotatorBuilder<ProbeAnnotator> registerSecondProbe(kProbeFields);

TEST(StartupTable, EqualAnnotationIdsStayInRegistrationOrder) {
  auto range = infoAnnotatorRegistry().equal_range("_StartupProbe");
  // An ASSERT, because the checks below step to a second element that must exist. Comparing
  // addresses tells the two builders apart, as their type and field table are the same.
  ASSERT_EQ(2, std::distance(range.first, range.second));
  EXPECT_EQ(&registerFirstProbe, range.first->second);
  EXPECT_EQ(&registerSecondProbe, std::next(range.first)->second);
}

// Filters and topics are joined into one string each, so a missing, surplus or repeated entry
// changes the text. The expected strings are in byte order, which is how the dump's multimap
// iterates.
TEST(StartupTable, FiltersTopicsAndLoggers) {
  const Dump dump = readDump();
  std::string filters, topics;
  for (const auto& [name, how] : dump.at("filter")) filters += name + " " + how + "\n";
  EXPECT_EQ("MapQualFilter listed\nOverclippingFilter listed\nQualCalFilter listed\n", filters);
  for (const auto& [name, rest] : dump.at("topic")) topics += name + "\n";
  EXPECT_EQ("algo\ncram_read_options\ncram_write_options\nread_filter\nread_flag_mask\n", topics);

  // Tagged loggers: the start-up ones, each at INFO; two units make one of
  // the same tag.
  const char* const loggers[] = {"Haplotyper",   "Pelidrax",    "TNhaplotyper2", "Zuro2Dora",
                                 "ContaminationAssessment",     "Zuro2Dora",     "HCAssembler",
                                 "KmerGraphBuilder", "SeqGraphUtil", "Trimmer",   "FeatureGraphAssembler"};
  // A multiset keeps both "Zuro2Dora" entries, so the count below asks for two loggers with that
  // tag and for one with each of the others.
  const std::multiset<std::string> expected(std::begin(loggers), std::end(loggers));
  for (const std::string& tag : expected)
    EXPECT_EQ(expected.count(tag), dump.at("logger").count(tag)) << "static loggers " << tag;
  // Runs over every logger in the dump, including tags that the list above does not name.
  for (const auto& [tag, level] : dump.at("logger")) EXPECT_EQ("2", level) << tag;
  // A DEBUG message through the assembler's logger is not written.
  const Logger* assembler = nullptr;
  // This looks at the loggers linked into the test binary itself, not at the dump, because the
  // messages have to be written in this process.
  for (const Logger* l : taggedLoggers())
    if (std::string(l->tag()) == "HCAssembler") assembler = l;
  // Guards the calls through the pointer below.
  ASSERT_NE(nullptr, assembler);
  testing::internal::CaptureStderr();
  assembler->write(kLogDebug, "not written");
  assembler->write(kLogInfo, "written");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, err.find("not written"));
  // Searching for "written" alone would prove nothing, since the DEBUG text also contains that
  // word; the tag and level in front tie the match to the INFO message.
  EXPECT_NE(std::string::npos, err.find("HCAssembler INFO :written"));
}

// Whether this machine's processor has the instructions for folding, worked out independently of
// the program so that the crc_folding row holds on any x86 host.
bool cpuFolds() {
  unsigned a, b, c, d;
  // Leaf 0 reports the highest basic leaf in a, so leaf 1 is queried only when it exists. The
  // second call overwrites all four registers.
  if (!__get_cpuid(0, &a, &b, &c, &d) || a < 1 || !__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Feature bits of ECX in leaf 1: 9 is SSSE3, 19 is SSE4.1 and 1 is PCLMULQDQ. All three are
  // required. The shift binds tighter than the mask, so each term isolates one bit.
  return (c >> 9 & 1) && (c >> 19 & 1) && (c >> 1 & 1);
}

// Expected table with one digit for each ASCII code: the six integer type letters share class 1, Z
// and H share class 5, and a code that is not a listed type letter stays 0.
std::string auxClasses() {
  std::string t(128, '0');
  for (char c : std::string("cCsSiI")) t[c] = '1';
  t['f'] = '2';
  t['d'] = '3';
  t['A'] = '4';
  t['Z'] = t['H'] = '5';
  return t;
}

// Expected table over all byte values, where 4 means not one of the four bases.
std::string baseIndexes() {
  std::string t(256, '4');
  const std::string letters = "ACGT";
  // Adding 32 turns an ASCII capital into its small letter, so 'G' (71) and 'g' (103) both get
  // '2'.
  for (int b = 0; b < 4; ++b) t[letters[b]] = t[letters[b] + 32] = char('0' + b);
  return t;
}

// One value to compare. The same item may appear in several rows with different environments,
// which is how a default and its override are both covered.
struct ItemRow {
  const char* item;
  const char* env;       // the environment of the run, "" for none
  std::string expected;  // the dump's value; empty for a pending row
  const char* note;
};

TEST(StartupTable, TablesAndDefaults) {
  const ItemRow items[] = {
      {"MIN_SKIP_DIST", "", "8192", ""},
      {"MIN_SKIP_DIST", "MIN_SKIP_DIST=100", "100", ""},
      {"MIN_SKIP_DIST", "MIN_SKIP_DIST=0", "0", "0 is a distance too (text that is no number is refused)"},
      {"MIN_FILL_SIZE", "", "0", ""},
      {"MIN_FILL_SIZE", "MIN_FILL_SIZE=4096", "4096", ""},
      {"disable_bam_max_bin", "", "0", ""},
      {"disable_bam_max_bin", "disable_bam_max_bin=", "1", "set, even empty"},
      {"aux_type_class", "", auxClasses(), ""},
      {"allele_empty", "", "0:", ""},
      {"allele_star", "", "1:42,", ""},
      {"allele_non_ref", "", "1:14,", "the symbolic code"},
      {"empty_format_values", "", "0 shared", ""},
      {"pairhmm_log10_scale", "", "36.123599479677743 36.123600006103516", ""},
      {"haplotype_scores", "", "200 -150 -260 -11", ""},
      {"haplotype_padding", "", "NNNNNNNNNN", ""},
      {"base_index", "", baseIndexes(), ""},
      {"dbgloc", "", "0", "filled when an algorithm is set up"},
      {"dbgloc", "dbgloc=chr1:1-10", "0", "not read at start-up"},
      {"crc_folding", "", cpuFolds() ? "1" : "0", ""},
      {"log10_table", "", "-inf 0 2.3010299956639813", ""},
      {"log10_factorial", "", "0 0 374.89688864004029", ""},
      {"jacobian", "", "0.3010299956639812 4.3429447709236736e-09", ""},
      {"cram_ref_cache", "", "16 16384 0 0", ""},
      {"cram_ref_cache", "cram_ref_cache_size=4", "4 16384 0 0", ""},
      // Not needed: inverseErfc keeps no one-time state, so no start-up call.
      {"inverse_erfc", "", "", "not needed"},
      {"recalibration_tables", "", "", "pending: built with their unit's own tables"},
      {"metrics_names", "", "", "pending"},
      {"sv_evidence_keys", "", "", "pending"},
      {"model_filter_names", "", "", "pending"},
      {"pon_paths", "", "", "pending"},
      {"random_and_optimiser", "", "", "pending"},
      {"http_client", "", "", "pending"},
  };
  // Dumps are kept by environment, so rows with the same setting share one run of the program; the
  // rows above need seven runs in all.
  std::map<std::string, Dump> runs;
  for (const ItemRow& row : items) {
    // An empty expected value means there is nothing to compare, so such a row neither starts a
    // run nor looks up its item.
    if (row.expected.empty()) continue;
    if (!runs.count(row.env)) runs[row.env] = readDump(row.env);
    EXPECT_EQ(row.expected, item(runs[row.env], row.item)) << row.item << " with '" << row.env << "' " << row.note;
  }
}

// Initialisation order between source files is not fixed by the language, so start-up results must
// not depend on it. The last check keeps the comparison meaningful: if both programs constructed
// their loggers in the same order, equal dumps would show nothing.
TEST(StartupTable, SameInEitherLinkOrder) {
  auto a = testutil::run({DRIVER_STARTUP_DUMP_EXE});
  auto b = testutil::run({DRIVER_STARTUP_DUMP_REVERSED_EXE});
  // Both runs must succeed first, or two equally empty outputs could pass as equal.
  ASSERT_EQ(0, a.status);
  ASSERT_EQ(0, b.status);
  EXPECT_EQ(a.out, b.out);
  // The two programs really do construct their units in different orders.
  EXPECT_NE(testutil::run({DRIVER_STARTUP_DUMP_EXE, "--logger-order"}).out,
            testutil::run({DRIVER_STARTUP_DUMP_REVERSED_EXE, "--logger-order"}).out);
}

}  // namespace
