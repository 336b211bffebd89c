/*
 * Runs the help functions in-process and compares what they write to stderr, and the status they
 * return, with expected text. Help for an algorithm comes from constructing it: the constructor
 * notices help mode and prints its own usage. runHelpTopic dispatches on a topic word, and
 * runAlgoHelp goes through --algo segments. Algorithms and topics registered here stay in
 * process-wide registries, so they show up in the other tests of the same binary.
 */
#include "algo/Help.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StageProbeAlgo.h"
#include "algo/AlgoBuilder.h"
#include "base/CramOptionsHelp.h"
#include "base/HelpRegistry.h"
#include "base/OptionTable.h"
#include "support/TestUtil.h"

namespace {

using testutil::Argv;

// A listed algorithm, so the listing has something besides hidden entries.
class ListedAlgo final : public Algo {
 public:
  // printUsage puts the algorithm's name in for both %s and then adds the option list made from
  // the table. The row with a null name ends the table.
  ListedAlgo(AlgoContext* ctx, int, char** argv) : Algo(ctx, argv[0]) {
    static const OptionDef kRows[] = {{"level", 1, 'l', "Level"}, {nullptr, 0, 0, nullptr}};
    OptionTable options(kRows);
    if (helpMode()) printUsage("Usage for %s:\n  driver --algo %s out\n\n", options);
  }
  void merge(const Shard&, std::unique_ptr<Result>) override {}
  std::unique_ptr<Engine> createEngine(AlgoContext*, int) override { return nullptr; }
};

// Namespace-scope objects register before main and live until the process ends. Zeta is registered
// before Alpha, so the listing's order cannot come from registration. The tag "plain tag" has no
// leading underscore and hides nothing.
TemplateAlgoBuilder<ListedAlgo> registerZeta("ZetaListed");
TemplateAlgoBuilder<ListedAlgo> registerAlpha("AlphaListed", "plain tag");

const char kProbeUsage[] =
    "Usage for StageProbe:\n  driver [driver_options] \\\n         --algo StageProbe [algo_options] output\n\n"
    "Options for StageProbe:\n"
    "      --fail_init       Throw this text from init\n"
    "      --fail_finish     Throw this text from finish\n";

const char kTopicList[] =
    "\nFor algo or other help information, type\n"
    "  driver --help algo\n"
    "  driver --help cram_read_options\n"
    "  driver --help cram_write_options\n"
    "  driver --help read_filter\n"
    "  driver --help read_flag_mask\n";

// The words start with the topic itself, not with a program name. The capture surrounds just the
// call, so the returned text is what the topic wrote to stderr.
std::string captureTopic(std::vector<std::string> words, int* status) {
  Argv args(std::move(words));
  testing::internal::CaptureStderr();
  *status = runHelpTopic(args.argc(), args.argv());
  return testing::internal::GetCapturedStderr();
}

TEST(HelpAlgoTopic, ListsListedAlgorithmsInByteOrder) {
  int status = -1;
  const std::string out = captureTopic({"algo"}, &status);
  EXPECT_EQ(status, 0);
  // The whole listing is compared, so adding or removing a listed algorithm linked into this
  // binary means changing this text. Order is by byte: "TNModelTrain" precedes "TNhaplotyper"
  // because 'M' sorts before 'h'. StageProbe and _Throwing are registered but hidden.
  EXPECT_EQ(out,
            "\nAvailable algos:\n  AlignmentStat\n  AlphaListed\n  ApplyVarCal\n"
            "  BaseDistributionByCycle\n"
            "  CNV\n"
            "  CollectVCMetrics\n"
            "  ContaminationAssessment\n"
            "  CoverageMetrics\n"
            "  DNAModelApply\n"
            "  Dedup\n"
            "  GCBias\n"
            "  GVCFtyper\n"
            "  Genotyper\n"
            "  Haplotyper\n"
            "  HsMetricAlgo\n"
            "  InsertSizeMetricAlgo\n"
            "  LocusCollector\n"
            "  MeanQualityByCycle\n"
            "  Ondrisk\n"
            "  Pelidrax\n"
            "  Python\n"
            "  QualCal\n"
            "  QualDistribution\n"
            "  QualityYield\n"
            "  RNASplitReadsAtJunction\n"
            "  ReadWriter\n"
            "  Realigner\n"
            "  SVSolver\n"
            "  SequenceArtifactMetricsAlgo\n"
            "  TNModelApply\n"
            "  TNModelTrain\n"
            "  TNhaplotyper\n"
            "  TNhaplotyper2\n"
            "  TNsnv\n"
            "  VarCal\n"
            "  WgsMetricsAlgo\n  ZetaListed\n"
            "\nFor specific algo help information, type\n  driver --help algo algo_name\n");
}

TEST(HelpAlgoTopic, NamedAlgorithmsPrintUsageUnknownOnesAreReported) {
  // The counters are static and other tests construct probes too, so they are reset here. Naming
  // StageProbe twice gives two objects, both destroyed again, while the unknown name constructs
  // none.
  StageProbeAlgo::constructed = 0;
  StageProbeAlgo::destroyed = 0;
  int status = -1;
  const std::string out = captureTopic({"algo", "StageProbe", "NoSuch", "StageProbe"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, std::string(kProbeUsage) + "Unknown algo NoSuch\n" + kProbeUsage);
  EXPECT_EQ(StageProbeAlgo::constructed, 2);
  EXPECT_EQ(StageProbeAlgo::destroyed, 2);
}

TEST(HelpTopics, UnknownTopicPrintsListWithoutHiddenAndFails) {
  // Static because a lambda without captures, as a plain function pointer needs, can still use a
  // static local but not an automatic one.
  static int hiddenCalls = 0;
  registerHelpTopic("_secret", [](int argc, const char* const* argv) {
    ++hiddenCalls;
    fprintf(stderr, "secret %d %s\n", argc, argv[argc - 1]);
    return argc;
  });
  int status = -1;
  std::string out = captureTopic({"nope", "x"}, &status);
  EXPECT_EQ(status, 1);
  // _secret is registered by now, yet the list printed after the error does not show it. Naming it
  // directly still works, as the next call shows.
  EXPECT_EQ(out, std::string("Error: Unknown --help nope\n") + kTopicList);

  out = captureTopic({"_secret", "a", "b"}, &status);
  EXPECT_EQ(status, 3);  // the handler's own status
  EXPECT_EQ(out, "secret 3 b\n");
  EXPECT_EQ(hiddenCalls, 1);
  testing::internal::CaptureStderr();
  // The overload that takes a vector counts the same way: the topic's own word is included, so two
  // words give a status of 2.
  EXPECT_EQ(runHelpTopic(std::vector<std::string>{"_secret", "c"}), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "secret 2 c\n");
  // Passing true includes the hidden topics.
  std::vector<std::string> all = listHelpTopics(true);
  EXPECT_NE(std::find(all.begin(), all.end(), "_secret"), all.end());
}

TEST(HelpTopics, CramOptionTopicsPrintTheirKeys) {
  int status = -1;
  EXPECT_EQ(captureTopic({"cram_read_options"}, &status),
            "supported cram read options as key/value pairs, separated by \",\":\n"
            "  decode_md:   1/0 (default: 1)\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(captureTopic({"cram_write_options", "ignored"}, &status),
            "supported cram write options as key/value pairs, separated by \",\":\n"
            "  compressors: gzip, bzip2, lzma, rans (default: gzip)\n"
            "  version:     2.1, 3.0 (default: 2.1)\n");
}

TEST(HelpTopics, ReadFilterTopicsAreRegistered) {
  int status = -1;
  EXPECT_EQ(captureTopic({"read_flag_mask"}, &status).rfind("  --read_flag_mask drop=xxx,pass=yyy\n\n", 0), 0u);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(captureTopic({"read_filter"}, &status).rfind("\nAvailable read filters:\n", 0), 0u);
  EXPECT_EQ(status, 0);
}

TEST(HelpTopicsDeathTest, ExceptionFromHandlerEndsWith255) {
  // An exception from a handler does not reach the caller of runHelpTopic: it ends the process
  // with status 255, so the call has to be made in a death test.
  registerHelpTopic("_throws", [](int, const char* const*) -> int { throw std::runtime_error("topic broke"); });
  Argv args({"_throws"});
  EXPECT_EXIT(runHelpTopic(args.argc(), args.argv()), testing::ExitedWithCode(255), "^Error: topic broke\n$");
}

TEST(HelpAlgoSegments, UsagesSeparatedByEmptyLineMissingAndUnknownNamesGoOn) {
  Argv args({"driver", "-h", "--algo", "StageProbe", "x", "--algo", "--algo", "Nope", "--algo", "ZetaListed"});
  // Each pair is a half-open range of indexes into argv that begins at its --algo. {2, 5} covers
  // "--algo StageProbe x", while {5, 6} holds --algo alone and so gives "Missing algo name".
  std::vector<std::pair<int, int>> segments = {{2, 5}, {5, 6}, {6, 8}, {8, 10}};
  testing::internal::CaptureStderr();
  const int status = runAlgoHelp(args.argv(), segments);
  const std::string out = testing::internal::GetCapturedStderr();
  // Missing and unknown names are reported in the text but do not change the status.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, std::string(kProbeUsage) + "\nMissing algo name\n\nUnknown algo Nope\n\n" +
                     "Usage for ZetaListed:\n  driver --algo ZetaListed out\n\n" +
                     "Options for ZetaListed:\n  -l, --level           Level\n");
}

class ThrowingAlgo final : public Algo {
 public:
  // The base constructor has already set name_ from argv[0] when this body runs, so the message
  // can use it.
  ThrowingAlgo(AlgoContext* ctx, int, char** argv) : Algo(ctx, argv[0]) {
    throw std::invalid_argument(name_ + ": cannot even explain myself");
  }
  void merge(const Shard&, std::unique_ptr<Result>) override {}
  std::unique_ptr<Engine> createEngine(AlgoContext*, int) override { return nullptr; }
};
TemplateAlgoBuilder<ThrowingAlgo> registerThrowing("_Throwing", "_");

TEST(HelpAlgoSegments, ConstructorErrorEndsWithStatus1) {
  Argv args({"driver", "--algo", "_Throwing", "--algo", "StageProbe"});
  testing::internal::CaptureStderr();
  // The error in the first segment ends the help run: the output holds the error alone, with no
  // usage for the StageProbe segment after it. Unlike an unknown name, it makes the status 1.
  const int status = runAlgoHelp(args.argv(), {{1, 3}, {3, 5}});
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "Error: _Throwing: cannot even explain myself\n");
}

TEST(HelpDriverUsage, SynopsisOptionsAndTopics) {
  // The passthru row has no help text and is left out of the printed options. temp_dir has no
  // short letter, so its long name is indented to line up with the others.
  static const OptionDef kRows[] = {
      {"reference", 1, 'r', "Reference file (FASTA)"},
      {"passthru", 0, 0, nullptr},
      {"temp_dir", 1, 0, "Directory for temporary files"},
      {nullptr, 0, 0, nullptr},
  };
  OptionTable table(kRows);
  testing::internal::CaptureStderr();
  printDriverUsage("/usr/bin/driver", table);
  const std::string out = testing::internal::GetCapturedStderr();
  const std::string head =
      "Usage: /usr/bin/driver [options] --algo <algo_name> [algo_options]\n"
      "\nOptions:\n"
      "  -r, --reference       Reference file (FASTA)\n"
      "      --temp_dir        Directory for temporary files\n" +
      std::string(kTopicList);
  EXPECT_EQ(out.rfind(head, 0), 0u) << out;
}

}  // namespace
