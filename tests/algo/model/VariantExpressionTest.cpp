/*
 * Checks that arithmetic expressions over VCF fields are compiled or refused with the right
 * message, and that they give the right numbers. A VariantExpression is built from a header and a
 * list of texts, and its evaluator then fills one double per text, in list order, either straight
 * from a text line or from a VCFRecord that parseVcfLine made. Helpers wrap both routes and the
 * error route. Later tests share one compiled list between threads and compare results with a
 * python evaluator and with bcftools.
 */
#include "algo/model/VariantExpression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "TestUtil.h"
#include "VcfLines.h"
#include "algo/model/VcfLineRecord.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN does not equal itself, so a plain == would fail wherever NaN is expected. Other values must
// be equal without any tolerance.
bool variantExpressionSameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// An empty result means the constructor accepted the list. Exceptions of other types pass through
// and fail the test.
std::string compileError(const VCFHeader& header, const std::vector<std::string>& exprs) {
  try {
    VariantExpression e(&header, exprs);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

std::vector<double> overLine(const VcfLines& v, const std::vector<std::string>& exprs, size_t line = 0) {
  VariantExpression e(&v.header, exprs);
  // The leftover 99 shows that evaluate replaces the content: an empty expression list must give
  // back an empty vector, not {99}.
  std::vector<double> out{99};
  EXPECT_TRUE(e.evaluator()->evaluate(v.events[line], out));
  return out;
}

std::vector<double> overRecord(const VcfLines& v, const std::vector<std::string>& exprs, size_t line = 0) {
  VariantExpression e(&v.header, exprs);
  VCFRecord record;
  VCFRecordRef ref;
  parseVcfLine(ref, v.events[line], v.header, record);
  std::vector<double> out;
  EXPECT_TRUE(e.evaluator()->evaluate(record, out));
  return out;
}

void expectValues(const std::vector<double>& expected, const std::vector<double>& got) {
  ASSERT_EQ(expected.size(), got.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(variantExpressionSameValue(expected[i], got[i])) << i << ": " << expected[i] << " vs " << got[i];
}

const std::string kWorked = "chr1\t7\t.\tA\tT\t50\t.\tDP=10;AD=3,4\tGT:AD:DP\t0/1:1,2:3\t0/1:5,6:11\n";

TEST(VariantExpression, WorkedExampleOverLineAndRecord) {
  VcfLines v(testHeader() + kWorked);
  std::vector<std::string> exprs{"DP", "AD", "AD[1]", "AD<1>[0]", "QUAL/DP", "AD[2]", "DP<1> - AD<0>"};
  // Without a subscript a list is summed, so AD is 3+4=7, and <1> picks the second sample, so
  // AD<1>[0] is 5. AD[2] lies past the two values and gives NaN. The last one is 11-(1+2)=8.
  std::vector<double> expected{10, 7, 4, 5, 5, kNaN, 8};
  expectValues(expected, overLine(v, exprs));
  expectValues(expected, overRecord(v, exprs));
  expectValues({}, overLine(v, {}));
}

// The message tells how far a text got: leftover text fails to parse, a broken operand is a syntax
// error, and % is read but refused when compiled. INFO_DP and NAN_RATIO, which begin like the
// numbers inf and nan, already fail to parse, whereas an unknown name such as ZZ reaches the
// header check. 8/2/2 gives 2 because division groups from the left; from the right it would be 8.
TEST(VariantExpression, GrammarAcceptsAndRefuses) {
  VcfLines v(testHeader() + "chr1\t7\t.\tA\tT\t50\t.\tDP=10;a=4\tGT:AD:DP\t0/1:1,2:3\t0/1:5,6:11\n");
  struct Case {
    const char* text;
    double value;
    const char* error;  // prefix of the message, or null
  } cases[] = {
      {"", 0, "Failed to parse expression "},
      {"   ", 0, "Failed to parse expression "},
      {"DP 1", 0, "Failed to parse expression DP 1"},
      {"DP +", 0, "Syntax error in expression DP +"},
      {"(DP", 0, "Syntax error in expression (DP"},
      {"()", 0, "Syntax error in expression ()"},
      {"AD<", 0, "Syntax error in expression AD<"},
      {"AD<0", 0, "Syntax error in expression AD<0"},
      {"AD<0>[", 0, "Syntax error in expression AD<0>["},
      {"AD<-1>", 0, "Syntax error in expression AD<-1>"},
      {"AD<4294967296>", 0, "Syntax error in expression AD<4294967296>"},
      {"--DP", 0, "Syntax error in expression --DP"},
      {"--1", 1, nullptr},
      {"2*-3", -6, nullptr},
      {"-3", -3, nullptr},
      {"- 3", -3, nullptr},
      {"+DP", 10, nullptr},
      {"a-1", 3, nullptr},
      {"1e", 0, "Failed to parse expression 1e"},
      {"1e5", 1e5, nullptr},
      {"1E-2", 0.01, nullptr},
      {".5", 0.5, nullptr},
      {"5.", 5, nullptr},
      {".", 0, "Failed to parse expression ."},
      {"nan(abc)", kNaN, nullptr},
      {"NaN", kNaN, nullptr},
      {"Infinity", HUGE_VAL, nullptr},
      {"-inf", -HUGE_VAL, nullptr},
      {"INFO_DP", 0, "Failed to parse expression INFO_DP"},
      {"NAN_RATIO", 0, "Failed to parse expression NAN_RATIO"},
      {" \t AD < 0 > [ 1 ] \n", 2, nullptr},
      {"AD<0>[1]", 2, nullptr},
      {"2+3*4-6/3", 12, nullptr},
      {"(2+3)*4", 20, nullptr},
      {"8/2/2", 2, nullptr},
      {"\xc3\xa9", 0, "Failed to parse expression "},
      {"DP\xc3\xa9", 0, "Failed to parse expression "},
      {"DP % 3", 0, "Failed to compile expression DP % 3"},
      {"1 % 2 + 4", 0, "Failed to compile expression 1 % 2 + 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error = compileError(v.header, {c.text});
    if (c.error) {
      EXPECT_EQ(0u, error.find(c.error)) << error;
      continue;
    }
    ASSERT_EQ("", error);
    std::vector<double> out = overLine(v, {c.text});
    ASSERT_EQ(1u, out.size());
    EXPECT_TRUE(variantExpressionSameValue(c.value, out[0])) << out[0];
  }
}

// T3 takes subscripts 0 to 2 and there are two samples, so T3[3] and sample 2 are refused. AD and
// NN have no such bound: AD[7] compiles, and a subscript past the values gives NaN on evaluation,
// as AD[2] does in the worked example.
TEST(VariantExpression, FieldsCheckedAgainstTheHeader) {
  VcfLines v(testHeader());
  struct Case {
    std::vector<std::string> exprs;
    const char* message;
  } cases[] = {
      {{"DP[0]"}, "Subscript for scalar field DP"},
      {{"DP<2>"}, "Invalid sample index 2"},
      {{"QUAL<0>"}, "Unknown genotype field QUAL"},
      {{"QUAL[0]"}, "Subscript for scalar field QUAL"},
      {{"QUAL", "QUAL[1]"}, "Subscript for scalar field QUAL"},
      {{"DB"}, "Non-numeric field DB"},
      {{"XS + 1"}, "Non-numeric field XS"},
      {{"GT<0>"}, "Non-numeric field GT"},
      {{"ZZ"}, "Unknown info field ZZ"},
      {{"ZZ<0>"}, "Unknown genotype field ZZ"},
      {{"T3[3]"}, "Subscript out of bound for array field T3"},
      {{"T3[2]", "AD[7]", "AF[0]", "NN[5]", "AD<1>[9]", "QUAL"}, ""},
      // Fields without a sample are checked before those with one, then by name.
      {{"ZZ<0>", "YY"}, "Unknown info field YY"},
      {{"B<0>", "A<0>"}, "Unknown genotype field A"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.message, compileError(v.header, c.exprs));
}

// A zero divisor gives 0.5 whatever the dividend, NaN included, and negative zero counts as zero.
// 1/(2/0)*0.5/1 runs as 1/0.5=2, 2*0.5=1, 1/1=1. Otherwise NaN spreads, so 1/MQ and the final
// product with MQ are NaN.
TEST(VariantExpression, DivisionByExactZeroIsOneHalf) {
  VcfLines v(testHeader() + "chr1\t7\t.\tA\tT\t50\t.\tDP=0;MQ=nan\n");
  expectValues({0.5, 0.5, 0.5, 0.5, kNaN, 0.5, 1, kNaN},
               overLine(v, {"1/0", "0/0", "MQ/0", "1/DP", "1/MQ", "MQ/(0*-1)", "1/(2/0)*0.5/1", "AF/0*MQ"}));
}

TEST(VariantExpression, OneSlotPerVariableAcrossExpressions) {
  VcfLines v(testHeader() + "chr1\t7\t.\tA\tT\t50\t.\tAD=3,4;DP=2;DP=6\n");
  // The later DP of a repeated key wins, for every expression using it.
  expectValues({6, 12, 4, 10}, overLine(v, {"DP", "DP*2", "AD[1]", "AD[1]+DP"}));
}

// The four ways a line and the record made from it read differently.
TEST(VariantExpression, LineAndRecordDiffer) {
  VcfLines v(testHeader() +
             "chr1\t7\t.\tA\tT\t.\t.\tDP=;MQ=1\tGT:AD:DP\t0/1:3,4:.\t0/1:1,1:2\n");
  // From the line, a dot in QUAL or in a sample reads as 0 and an empty INFO value as NaN. From
  // the record these three come out the other way round. AD and MQ show that present values agree.
  std::vector<std::string> exprs{"QUAL", "DP", "DP<0>", "AD<0>", "AD<0>[1]", "MQ"};
  expectValues({0, kNaN, 0, 7, 4, 1}, overLine(v, exprs));
  expectValues({kNaN, 0, kNaN, 7, 4, 1}, overRecord(v, exprs));
  // A record holding a list as one text yields its first number only.
  VariantExpression e(&v.header, {"AD<0>", "AD<0>[1]"});
  VCFRecord record;
  // Filled by hand because parseVcfLine splits a list into separate values, which is why AD<0>[1]
  // was 4 above and is NaN here.
  record.format["S1"]["AD"] = {"3,4"};
  std::vector<double> out;
  e.evaluator()->evaluate(record, out);
  expectValues({3, kNaN}, out);
}

TEST(VariantExpression, SampleColumnsLineEdges) {
  VcfLines v(testHeader() +
             "chr1\t7\t.\tA\tT\t5\t.\tDP=7\n"
             "chr1\t8\t.\tA\tT\t5\t.\tDP=7\tDP:GQ:AD\t1:2:3,4:9,9\n"
             "chr1\t9\t.\tA\tT\t5\t.\tDP=7\tDP:GQ\n");
  // overLine also requires evaluate to return true for all three lines, even where sample columns
  // are absent.
  std::vector<std::string> exprs{"DP", "DP<0>", "GQ<0>", "AD<0>", "DP<1>"};
  // No FORMAT column: every FORMAT variable NaN, the last INFO item read.
  expectValues({7, kNaN, kNaN, kNaN, kNaN}, overLine(v, exprs, 0));
  // A value beyond the keys is not read; sample 1 has no column.
  expectValues({7, 1, 2, 7, kNaN}, overLine(v, exprs, 1));
  // FORMAT without sample columns: the first key of sample 0 reads 0.
  expectValues({7, 0, kNaN, kNaN, kNaN}, overLine(v, exprs, 2));
}

TEST(VariantExpression, DeepNestingAndLongSums) {
  VcfLines v(testHeader() + kWorked);
  // Parenthesis depth is bounded: 400 levels are accepted further down, while 3000 must end in an
  // ordinary error instead of exhausting the call stack.
  std::string nested = std::string(3000, '(') + "DP" + std::string(3000, ')');
  EXPECT_EQ("Failed to compile expression " + nested, compileError(v.header, {nested}));
  std::string shallow = std::string(100, '(') + "DP" + std::string(100, ')');
  expectValues({10}, overLine(v, {shallow}));
  std::string sum = "1";
  for (int i = 0; i < 4999; ++i) sum += "+1";
  expectValues({5000}, overLine(v, {sum}));
  // Right-nested operands hold one value each on the stack.
  std::string right;
  for (int i = 0; i < 400; ++i) right += "1+(";
  right += "1" + std::string(400, ')');
  expectValues({401}, overLine(v, {right}));
}

TEST(VariantExpression, ThreadsShareOneCompiledList) {
  testutil::TempDir dir;
  std::string oracle = std::string(DRIVER_SOURCE_DIR) + "/tests/algo/model/expression_oracle.py";
  ASSERT_EQ(0, testutil::run({"python3", oracle, "vcf", "5", "2000", "1", dir.file("t.vcf")}).status);
  ASSERT_EQ(0, testutil::run({"python3", oracle, "exprs", "5", "20", dir.file("e.txt")}).status);
  VcfLines v(testutil::readFile(dir.file("t.vcf")));
  std::vector<std::string> exprs;
  std::istringstream in(testutil::readFile(dir.file("e.txt")));
  for (std::string line; std::getline(in, line);) exprs.push_back(line);
  VariantExpression e(&v.header, exprs);
  auto all = [&](std::vector<std::vector<double>>& rows) {
    std::vector<double> out;
    for (const VCFEvent& ev : v.events) {
      e.evaluator()->evaluate(ev, out);
      rows.push_back(out);
    }
  };
  std::vector<std::vector<double>> one;
  all(one);
  // Sized before any thread starts, so the references to its elements stay valid and each thread
  // appends to its own one.
  std::vector<std::vector<std::vector<double>>> many(8);
  std::vector<std::thread> threads;
  for (auto& rows : many) threads.emplace_back([&] { all(rows); });
  for (auto& t : threads) t.join();
  for (const auto& rows : many) {
    ASSERT_EQ(one.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
      for (size_t k = 0; k < rows[i].size(); ++k) ASSERT_TRUE(variantExpressionSameValue(one[i][k], rows[i][k]));
  }
}

// 50 random expressions over 10,000 random records, against an evaluator
// written independently in python; on the text lines and on parsed records,
// one test each so that they run side by side.
class VariantExpressionModes : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Inputs, VariantExpressionModes, testing::Values("line", "record"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(VariantExpressionModes, MatchesIndependentEvaluator) {
  // The mode picks our route and is also handed to the script, since the same text can give
  // different numbers by line and by record, as for a missing QUAL.
  const char* mode = GetParam();
  testutil::TempDir dir;
  std::string oracle = std::string(DRIVER_SOURCE_DIR) + "/tests/algo/model/expression_oracle.py";
  std::string vcf = dir.file("w.vcf"), exprsPath = dir.file("e.txt");
  ASSERT_EQ(0, testutil::run({"python3", oracle, "vcf", "3", "10000", "1", vcf}).status);
  ASSERT_EQ(0, testutil::run({"python3", oracle, "exprs", "3", "50", exprsPath}).status);
  VcfLines v(testutil::readFile(vcf));
  std::vector<std::string> exprs;
  std::istringstream in(testutil::readFile(exprsPath));
  for (std::string line; std::getline(in, line);) exprs.push_back(line);
  ASSERT_EQ(50u, exprs.size());
  VariantExpression e(&v.header, exprs);
  {
    auto py = testutil::run({"python3", oracle, "eval", mode, exprsPath, vcf});
    ASSERT_EQ(0, py.status) << py.err;
    std::istringstream rows(py.out);
    std::vector<double> out;
    VCFRecord record;
    VCFRecordRef ref;
    size_t line = 0, mismatches = 0;
    for (std::string row; std::getline(rows, row); ++line) {
      ASSERT_LT(line, v.events.size());
      if (std::strcmp(mode, "line") == 0) {
        e.evaluator()->evaluate(v.events[line], out);
      } else {
        parseVcfLine(ref, v.events[line], v.header, record);
        e.evaluator()->evaluate(record, out);
      }
      std::istringstream cells(row);
      size_t k = 0;
      for (std::string cell; std::getline(cells, cell, '\t'); ++k) {
        // strtod also reads nan and inf. The comparison is exact, so each cell needs enough digits
        // to give back the same double.
        double expected = std::strtod(cell.c_str(), nullptr);
        // The counter moves just on a difference, and the first nine are reported in detail; the
        // rest show up in the total below.
        if (!variantExpressionSameValue(expected, out.at(k)) && ++mismatches < 10)
          ADD_FAILURE() << "record " << line << " expression " << exprs[k] << ": " << cell << " vs " << out[k];
      }
      ASSERT_EQ(exprs.size(), k);
    }
    EXPECT_EQ(v.events.size(), line);
    EXPECT_EQ(0u, mismatches);
  }
}

// The peer's filter selects exactly the records where our DP/QUAL exceeds
// 0.5, among the records where both are present and QUAL is not 0.
TEST(VariantExpression, AgreesWithPeerFilter) {
  testutil::TempDir dir;
  std::string oracle = std::string(DRIVER_SOURCE_DIR) + "/tests/algo/model/expression_oracle.py";
  std::string vcf = dir.file("v.vcf");
  ASSERT_EQ(0, testutil::run({"python3", oracle, "vcf", "8", "3000", "0", vcf}).status);
  auto peer = testutil::run({"bcftools", "view", "-H", "-i", "INFO/DP/QUAL > 0.5", vcf});
  ASSERT_EQ(0, peer.status) << peer.err;
  std::set<std::string> peerPositions;
  std::istringstream lines(peer.out);
  // POS starts at offset 5, after a four-character contig name and its tab, as in chr1. Records
  // are matched by position alone, so the input needs positions that do not repeat.
  for (std::string l; std::getline(lines, l);) peerPositions.insert(l.substr(5, l.find('\t', 5) - 5));

  VcfLines v(testutil::readFile(vcf));
  // DP and QUAL are evaluated beside the quotient so the loop can tell a real ratio from the 0.5
  // that a zero QUAL gives.
  VariantExpression e(&v.header, {"DP/QUAL", "DP", "QUAL"});
  VCFRecord record;
  VCFRecordRef ref;
  std::vector<double> out;
  size_t considered = 0, selected = 0;
  for (const VCFEvent& ev : v.events) {
    // The record route matters here: it gives NaN for a missing QUAL, where the line route gives
    // 0.
    parseVcfLine(ref, ev, v.header, record);
    e.evaluator()->evaluate(record, out);
    if (std::isnan(out[1]) || std::isnan(out[2]) || out[2] == 0) continue;
    ++considered;
    std::string pos = std::to_string(ev.start + 1);
    bool ours = out[0] > 0.5;
    selected += ours;
    EXPECT_EQ(ours, peerPositions.count(pos) == 1) << pos;
  }
  // Without these floors the test would pass even if nearly all records were skipped or none
  // selected.
  EXPECT_GT(considered, 1000u);
  EXPECT_GT(selected, 100u);
}

}  // namespace
