/*
 * Checks the Algo base class through small stub algorithms: the run-mode check in init, the
 * engine's span defaults and the naming of temporary files. It then covers the builder registry,
 * where a segment of command-line words becomes an algorithm, and runAlgoStage, which takes
 * algorithms through init and then finish, on a pool or on the calling thread. The tests share
 * process-wide state: the registry, getopt's optind and OutputFiles::run(). Functions that must
 * end the process run in death tests, so their exit status or signal is observed from outside.
 */
#include "algo/Algo.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "StageProbeAlgo.h"
#include "support/TestUtil.h"
#include "algo/AlgoBuilder.h"
#include "algo/AlgoTasks.h"
#include "base/OutputFiles.h"
#include "base/coop.h"

namespace {

using testutil::Argv;

// A minimal algorithm whose mode mask the test sets.
class MaskAlgo final : public Algo {
 public:
  // The mask has one bit for each accepted run mode, built with runModeBit, and init() reads it.
  // Since it is set in the constructor body, after the base constructor, it replaces whatever the
  // base put there.
  MaskAlgo(AlgoContext* ctx, const std::string& name, uint32_t mask) : Algo(ctx, name) { modeMask_ = mask; }
  void merge(const Shard&, std::unique_ptr<Result>) override {}
  std::unique_ptr<Engine> createEngine(AlgoContext*, int) override { return nullptr; }
};

// Adds no behaviour of its own, so what the tests see of spans and temporary names comes from the
// base Engine. process() ignores its range, and finish() gives a null result that a caller must
// not dereference.
class PlainEngine final : public Algo::Engine {
 public:
  using Engine::Engine;
  void process(uint32_t, uint32_t) override {}
  std::unique_ptr<Algo::Result> finish() override { return nullptr; }
};

// True only for a regular file of zero bytes, which is what tempfile leaves behind. A missing
// path, a directory or a file that already holds data all give false, so do not write to a file
// before checking it with this.
bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

TEST(AlgoInit, ChecksRunModeAgainstMask) {
  struct Case {
    uint32_t mask;
    int mode;
    const char* error;  // null: accepted
  } cases[] = {
      {runModeBit(kModeTraversal), kModeTraversal, nullptr},
      {runModeBit(kModeTraversal), kModeNonTraversal, "Algo Genotyper does not support non-traversal mode"},
      {runModeBit(kModeTraversal), kModeShardedTraversal,
       "Algo Genotyper does not support sharded traversal mode"},
      {runModeBit(kModeTraversal), 5, "Algo Genotyper unknown mode 5"},
      {runModeBit(kModeTraversal), kModeHelp, "Algo Genotyper unknown mode 31"},
      {runModeBit(kModeTraversal) | runModeBit(kModeHelp), kModeHelp, nullptr},
      // Bits are taken modulo 32: mode 33 is checked against bit 1.
      {runModeBit(kModeShardedTraversal), 33, nullptr},
      {runModeBit(kModeTraversal), -1, "Algo Genotyper unknown mode -1"},
  };
  // Each case gets a fresh context and algorithm. Mode 31 shows that the mask alone decides: with
  // just the traversal bit it is reported as unknown, and with its own bit added it is accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    AlgoContext ctx;
    ctx.runMode = c.mode;
    MaskAlgo algo(&ctx, "Genotyper", c.mask);
    if (!c.error) {
      EXPECT_NO_THROW(algo.init());
      continue;
    }
    // Caught by hand because EXPECT_THROW would check the type but not the text. ADD_FAILURE,
    // unlike FAIL, lets the remaining cases run when init() does not throw.
    try {
      algo.init();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(AlgoInit, ALongNameIsNamedWhole) {
  AlgoContext ctx;
  ctx.runMode = kModeNonTraversal;
  // 400 characters, so a message built in a small fixed buffer would be cut short and the
  // comparison of the whole text would fail.
  const std::string name(400, 'n');
  MaskAlgo algo(&ctx, name, runModeBit(kModeTraversal));
  try {
    algo.init();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Algo " + name + " does not support non-traversal mode");
  }
}

TEST(AlgoDefaults, EngineSpanResultSizeAndNoCoor) {
  AlgoContext ctx;
  // The shard is filled in before the engine exists, yet the span below still reads 0 to 0. It
  // becomes 1000 to 2000 only with beginShard(), so code that reads the span must come after that
  // call.
  ctx.shard.begin = 1000;
  ctx.shard.end = 2000;
  MaskAlgo algo(&ctx, "X", 1);
  PlainEngine engine(&ctx, &algo);
  EXPECT_EQ(engine.spanBegin(), 0u);
  EXPECT_EQ(engine.spanEnd(), 0u);
  engine.beginShard();
  EXPECT_EQ(engine.spanBegin(), 1000u);
  EXPECT_EQ(engine.spanEnd(), 2000u);
  EXPECT_TRUE(algo.ignoreNoCoor());
  EXPECT_EQ(Algo::Result().size(), 1024u);
  EXPECT_STREQ(runModeName(kModeNonTraversal), "non-traversal");
  EXPECT_STREQ(runModeName(kModeShardedTraversal), "sharded traversal");
}

TEST(AlgoTempfile, EmptyDirectoryReturnsNameAndCreatesNothing) {
  // With no directory the name comes back unchanged, folder part included, and the suffix length
  // of 7 plays no part.
  EXPECT_EQ(Algo::tempfile("", "dir/out.vcf.gz", 7), "dir/out.vcf.gz");
  EXPECT_FALSE(fileExists("dir/out.vcf.gz"));
}

TEST(AlgoTempfile, CreatesUniqueFileKeepingSuffix) {
  testutil::TempDir dir;
  const std::string a = Algo::tempfile(dir.path(), "some/dir/out.vcf.gz", 7);
  const std::string b = Algo::tempfile(dir.path(), "some/dir/out.vcf.gz", 7);
  // The suffix length counts characters from the end: 7 takes ".vcf.gz", leaving "out" as the
  // stem, and an underscore with six random characters goes between them. The folders "some/dir"
  // are dropped in favour of the temporary directory.
  const std::regex pattern(dir.path() + "/out_[A-Za-z0-9]{6}\\.vcf\\.gz");
  EXPECT_TRUE(std::regex_match(a, pattern)) << a;
  EXPECT_TRUE(std::regex_match(b, pattern)) << b;
  EXPECT_NE(a, b);
  EXPECT_TRUE(fileExists(a));
  EXPECT_TRUE(fileExists(b));

  // A suffix length of 0 keeps nothing back, so the random part lands after the extension:
  // "out.txt" becomes "out.txt_" plus six characters.
  const std::string plain = Algo::tempfile(dir.path(), "out.txt", 0);
  EXPECT_TRUE(std::regex_match(plain, std::regex(dir.path() + "/out.txt_[A-Za-z0-9]{6}"))) << plain;
}

TEST(AlgoTempfile, FailureNamesTheDirectoryInsteadOfFallingBack) {
  testutil::TempDir dir;
  const std::string missing = dir.path() + "/no_such_dir";
  try {
    Algo::tempfile(missing, "out.vcf", 4);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string msg = e.what();
    // rfind with position 0 matches at the very start or not at all, so this is a test for a
    // prefix.
    EXPECT_EQ(msg.rfind("Algo: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(missing), std::string::npos) << msg;
  }
  EXPECT_FALSE(fileExists(missing + "/out.vcf"));
  EXPECT_FALSE(fileExists("out.vcf"));
}

TEST(AlgoTempfile, NameNotLongerThanSuffixIsAnError) {
  testutil::TempDir dir;
  // Once the folder is dropped, ".vcf.gz" has exactly the 7 characters of the suffix, so no stem
  // is left to build a name from. The engine's own tempfile refuses the equal case as well, with
  // ".vcf" and 4.
  EXPECT_THROW(Algo::tempfile(dir.path(), "x/.vcf.gz", 7), std::runtime_error);
  AlgoContext ctx;
  ctx.tempDir = dir.path();
  MaskAlgo algo(&ctx, "X", 1);
  PlainEngine engine(&ctx, &algo);
  EXPECT_THROW(engine.tempfile(".vcf", 4), std::runtime_error);
}

TEST(AlgoTempfile, EngineInsertsShardNumberBeforeSuffix) {
  testutil::TempDir dir;
  AlgoContext ctx;
  ctx.tempDir = dir.path();
  MaskAlgo algo(&ctx, "X", 1);
  // The engine gets a context of its own, apart from the algorithm's. Only this copy holds shard
  // 12, so finding 12 in the name shows that the engine's context supplies the number.
  AlgoContext walkerCtx = ctx;
  walkerCtx.shard.shardNumber = 12;
  PlainEngine engine(&walkerCtx, &algo);
  const std::string withSuffix = engine.tempfile("/out/dir/out.vcf", 4);
  EXPECT_TRUE(std::regex_match(withSuffix, std::regex(dir.path() + "/out_12_[A-Za-z0-9]{6}\\.vcf"))) << withSuffix;
  // Changed after the engine was built and without beginShard(), yet the next name carries 3: the
  // number is read from the context when tempfile is called.
  walkerCtx.shard.shardNumber = 3;
  const std::string noSuffix = engine.tempfile("out.vcf.gz", 0);
  EXPECT_TRUE(std::regex_match(noSuffix, std::regex(dir.path() + "/out\\.vcf\\.gz_3_[A-Za-z0-9]{6}"))) << noSuffix;
  EXPECT_TRUE(fileExists(withSuffix));

  // Without a temporary directory: a unique file in the run's scratch
  // directory, never a fixed name beside the output.
  AlgoContext noTmp;
  MaskAlgo algo2(&noTmp, "X", 1);
  noTmp.shard.shardNumber = 7;
  PlainEngine engine2(&noTmp, &algo2);
  const std::string scratch = engine2.tempfile("res/out.vcf", 4);
  const std::regex inScratch(OutputFiles::run().scratchDirectory() + "/out_7_[A-Za-z0-9]{6}\\.vcf");
  EXPECT_TRUE(std::regex_match(scratch, inScratch)) << scratch;
  EXPECT_TRUE(fileExists(scratch));
  // Discarding the run also deletes its scratch files, so a path obtained this way must not be
  // used afterwards.
  OutputFiles::run().discard();
  EXPECT_FALSE(fileExists(scratch));
}

// --- registry ---------------------------------------------------------------

template <int N>
class NamedAlgo final : public Algo {
 public:
  // The first word of the segment is the algorithm's name. The template number serves to make
  // distinct types, so that two different builders can be registered under one name.
  NamedAlgo(AlgoContext* ctx, int, char** argv) : Algo(ctx, argv[0]) {}
  void merge(const Shard&, std::unique_ptr<Result>) override {}
  std::unique_ptr<Engine> createEngine(AlgoContext*, int) override { return nullptr; }
};

// Judges tags without entering the registry (a registered builder must live
// until the process ends).
class UnregisteredBuilder final : public AlgoBuilder {
 public:
  explicit UnregisteredBuilder(const char* tag) : AlgoBuilder(tag) {}
  std::unique_ptr<Algo> create(AlgoContext*, int, char**) const override { return nullptr; }
  void addOptions(OptionTable*) const override {}
};

TEST(AlgoRegistry, LaterRegistrationReplacesEarlierAndTagsDecideListing) {
  // A function-level static is constructed when control reaches it, so the first lookup runs
  // before the second builder exists. The second then takes over the same key, and the count stays
  // at 1.
  static TemplateAlgoBuilder<NamedAlgo<1>> first("_RegistryProbe", "");
  EXPECT_EQ(findAlgoBuilder("_RegistryProbe"), &first);
  static TemplateAlgoBuilder<NamedAlgo<2>> second("_RegistryProbe", "_hidden");
  EXPECT_EQ(findAlgoBuilder("_RegistryProbe"), &second);
  EXPECT_EQ(algoRegistry().count("_RegistryProbe"), 1u);

  // Only an underscore in first position hides an algorithm: "x_" and " _" are listed, and so are
  // a null and an empty tag.
  struct Case {
    const char* tag;
    bool listed;
  } cases[] = {{nullptr, true}, {"", true}, {"x_", true}, {" _", true}, {"_", false}, {"_hidden", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag ? c.tag : "(null)");
    UnregisteredBuilder builder(c.tag);
    EXPECT_EQ(builder.listed(), c.listed);
  }
}

TEST(AlgoRegistry, LookupIsExactAndCreatePassesTheSegment) {
  ASSERT_NE(findAlgoBuilder("StageProbe"), nullptr);
  EXPECT_EQ(findAlgoBuilder("stageprobe"), nullptr);
  EXPECT_FALSE(findAlgoBuilder("StageProbe")->listed());

  AlgoContext ctx;
  ctx.runMode = kModeNonTraversal;
  Argv args({"StageProbe", "--fail_init", "boom", "out.txt"});
  // getopt keeps its place in this global between calls. Setting it to 1 starts the scan at the
  // word after the algorithm's name, whatever an earlier test parsed.
  optind = 1;
  std::unique_ptr<Algo> algo = findAlgoBuilder("StageProbe")->create(&ctx, args.argc(), args.argv());
  auto* probe = dynamic_cast<StageProbeAlgo*>(algo.get());
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->name(), "StageProbe");
  EXPECT_EQ(probe->context(), &ctx);
  EXPECT_EQ(probe->failInit, "boom");
  EXPECT_EQ(probe->output, "out.txt");

  Argv bad({"StageProbe", "--bogus", "out.txt"});
  testing::internal::CaptureStderr();  // getopt's own diagnostic
  try {
    findAlgoBuilder("StageProbe")->create(&ctx, bad.argc(), bad.argv());
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "StageProbe: unknown option");
  }
  testing::internal::GetCapturedStderr();
}

// What an algorithm keeps open at once is read from its segment before the
// run opens a file: the segment stays in the order given (the command line
// its outputs record), and one that does not parse counts nothing and
// prints nothing (its constructor refuses it).
TEST(AlgoRegistry, OpenFilesAtOnceReadsTheSegmentAndLeavesItAsGiven) {
  const AlgoBuilder* dedup = findAlgoBuilder("Dedup");
  ASSERT_NE(dedup, nullptr);
  AlgoContext ctx;
  ctx.threadCount = 4;
  Argv one({"Dedup", "--score_info", "a.txt.gz", "out.bam"});
  // The count for one score file serves as the baseline, so the cases below state differences
  // instead of an absolute number. A second --score_info adds 2 to it.
  const size_t oneFile = dedup->openFilesAtOnce(ctx, one.argc(), one.argv());
  EXPECT_GT(oneFile, 2u);
  struct Case {
    std::vector<std::string> segment;
    size_t files;
  } cases[] = {
      {{"Dedup", "out.bam", "--score_info", "a.txt.gz"}, oneFile},
      {{"Dedup", "--score_info", "a.txt.gz", "out.bam", "--score_info", "b.txt.gz"}, oneFile + 2},
      {{"Dedup", "--dup_read_name", "names.txt", "out.bam"}, 0},
      {{"Dedup", "out.bam", "--bogus", "--score_info", "a.txt.gz"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment[1] + " " + c.segment[2]);
    Argv args(c.segment);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dedup->openFilesAtOnce(ctx, args.argc(), args.argv()), c.files);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // GNU getopt_long by default moves operands such as "out.bam" behind the options while it
    // scans. Comparing word by word shows that the caller's array was not reordered.
    for (int i = 0; i < args.argc(); ++i) EXPECT_EQ(args.argv()[i], c.segment[size_t(i)]);
  }
}

// --- whole-run stages ---------------------------------------------------------

std::vector<std::unique_ptr<StageProbeAlgo>> makeProbes(AlgoContext* ctx, const std::vector<Argv*>& segments) {
  // The returned vector owns the probes. The tests pass raw pointers to runAlgoStage, so this
  // vector has to outlive every stage run on them.
  std::vector<std::unique_ptr<StageProbeAlgo>> algos;
  for (Argv* a : segments) algos.emplace_back(new StageProbeAlgo(ctx, a->argc(), a->argv()));
  return algos;
}

TEST(AlgoStages, InitAndFinishRunAsPoolTasksInNonTraversalMode) {
  AlgoContext ctx;
  ctx.runMode = kModeNonTraversal;
  thread_coop pool;
  ctx.pool = &pool;
  Argv a({"StageProbe", "a.txt"});
  Argv b({"StageProbe", "b.txt"});
  auto algos = makeProbes(&ctx, {&a, &b});
  std::vector<Algo*> raw = {algos[0].get(), algos[1].get()};
  pool.start(2);
  runAlgoStage(raw, AlgoStage::kInit, &pool);
  runAlgoStage(raw, AlgoStage::kFinish, &pool);
  // The probes' fields are read after join(), when no worker can still be writing to them.
  pool.leave();
  pool.join();
  for (const auto& algo : algos) {
    EXPECT_NE(algo->initThread, std::this_thread::get_id());
    EXPECT_NE(algo->finishThread, std::this_thread::get_id());
    // A default thread id stands for no thread. Without this check, an init that never ran would
    // also differ from the calling thread and pass.
    EXPECT_NE(algo->initThread, std::thread::id());
    EXPECT_EQ(algo->initLevel, 1);  // inside a pool task
    EXPECT_EQ(algo->finishLevel, 1);
  }
}

TEST(AlgoStages, WithoutPoolStagesRunOnTheCallingThread) {
  AlgoContext ctx;
  ctx.runMode = kModeNonTraversal;
  Argv a({"StageProbe", "a.txt"});
  auto algos = makeProbes(&ctx, {&a});
  std::vector<Algo*> raw = {algos[0].get()};
  runAlgoStage(raw, AlgoStage::kInit, nullptr);
  runAlgoStage(raw, AlgoStage::kFinish, nullptr);
  // With a null pool the stage runs directly on the caller, so the level is 0 here against 1
  // inside a pool task.
  EXPECT_EQ(algos[0]->initThread, std::this_thread::get_id());
  EXPECT_EQ(algos[0]->finishLevel, 0);
}

// Meant for a death test's child process, since it ends in exit and never returns. If the stage
// does not end the process, "survived" and status 0 make the expectation fail on both text and
// status.
void runFailingStage(AlgoStage stage, const char* option, int mode, bool withPool) {
  AlgoContext ctx;
  ctx.runMode = mode;
  thread_coop pool;
  Argv ok({"StageProbe", "a.txt"});
  Argv failing({"StageProbe", option, "stage failed: disk on fire", "b.txt"});
  optind = 1;
  auto algos = makeProbes(&ctx, {&ok, &failing});
  std::vector<Algo*> raw = {algos[0].get(), algos[1].get()};
  if (withPool) pool.start(2);
  // Finish needs an init before it. That init succeeds because the failing probe was given only
  // --fail_finish, so the error seen comes from the finish stage.
  if (stage == AlgoStage::kFinish) runAlgoStage(raw, AlgoStage::kInit, withPool ? &pool : nullptr);
  runAlgoStage(raw, stage, withPool ? &pool : nullptr);
  fprintf(stderr, "survived\n");
  exit(0);
}

TEST(AlgoStagesDeathTest, ExceptionEscapingInitOrFinishEndsWith255) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing from a
  // bare fork, which matters for code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runFailingStage(AlgoStage::kInit, "--fail_init", kModeNonTraversal, true),
              testing::ExitedWithCode(255), "^Error: stage failed: disk on fire\n$");
  EXPECT_EXIT(runFailingStage(AlgoStage::kFinish, "--fail_finish", kModeNonTraversal, true),
              testing::ExitedWithCode(255), "^Error: stage failed: disk on fire\n$");
  EXPECT_EXIT(runFailingStage(AlgoStage::kInit, "--fail_init", kModeNonTraversal, false),
              testing::ExitedWithCode(255), "^Error: stage failed: disk on fire\n$");
  // An unsupported mode fails init with the mode check's text.
  EXPECT_EXIT(runFailingStage(AlgoStage::kInit, "--fail_finish", kModeShardedTraversal, true),
              testing::ExitedWithCode(255), "Algo StageProbe does not support sharded traversal mode\n");
}

// The cleanup of an interrupted run removes files that other threads are
// still writing; the error one of them then meets must not end the run in
// the signal's place, nor add its message to the line of the signal. SIGINT reaches this thread only, never the cleanup
// thread (which starts with it blocked), so that what ends the process is
// the failing task.
void failAfterInterrupt() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // A new thread inherits the signal mask of its creator, so SIGINT has to be blocked before the
  // handlers are installed and unblocked here only afterwards.
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  OutputFiles::installCleanupHandlers();
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  // When no other thread can take the signal, POSIX has it delivered to the caller before kill()
  // returns. The handler has therefore run by the time the task below throws.
  kill(getpid(), SIGINT);
  runFatalOnException([] { throw std::runtime_error("shard file vanished"); });
  exit(0);
}

// The pattern is anchored at both ends, so "shard file vanished" appearing anywhere in the output
// would fail the match.
TEST(AlgoStagesDeathTest, ATaskFailingInAnInterruptedRunEndsItByTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(failAfterInterrupt(), testing::KilledBySignal(SIGINT),
              "^driver: stopped by SIGINT \\(Interrupt\\): no output of the run was put in place, files from before "
              "it are as they were\n$");
}

}  // namespace
