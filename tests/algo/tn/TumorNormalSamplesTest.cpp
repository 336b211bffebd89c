// The samples of the tumour-normal callers told apart by the SM tags of
// their inputs, through the driver: a sample that is neither the tumour nor
// the normal one is refused naming it, the input that holds it and the ways
// on, each of which, taken as printed, gives a run that completes.

#include <gtest/gtest.h>

#include <string>

#include "support/TestUtil.h"

namespace {

using testutil::between;

// The reads of sample.bam (sample "small1") given as a second sample's:
// before, a tumour-only run given both was refused "the input bam file has
// SM tags that are not being used", naming neither the sample nor a way on.
// TNsnv, TNhaplotyper, TNhaplotyper2 and Ondrisk alike; a tumour-normal run
// given a third sample's input may leave it out.
TEST(TumorNormalSamples, SampleNotCalledIsNamedWithTheWaysOn) {
  testutil::TempDir dir;
  const std::string sample = testutil::dataPath("sample.bam"), ref = testutil::dataPath("ref.fa");
  const std::string other = dir.file("other.bam"), third = dir.file("third.bam");
  // Every read put in one read group of the sample, the header's other
  // read groups dropped.
  for (const std::string name : {"other", "third"}) {
    const std::string bam = dir.file(name + ".bam"), tmp = bam + ".rg.bam";
    const testutil::CommandResult r = testutil::runShell(
        "samtools addreplacerg -r 'ID:" + name + "1' -r 'SM:" + name + "' -o " + tmp + " " + sample +
        " && samtools view -H " + tmp + " | grep -v '^@RG.*ID:HSMALLXX' > " + bam + ".sam && samtools reheader " +
        bam + ".sam " + tmp + " > " + bam + " && samtools index " + bam);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string unused = ": the input bam file has SM tags that are not being used: the sample ";
  // A tumour-only run's message for the second sample.
  const std::string otherNotCalled = unused + "\"other\" (in " + other + ") is neither the tumor sample \"small1\" "
                                     "nor a normal sample: name it the normal sample with --normal_sample other, or "
                                     "leave -i " + other + " out\n";
  struct Case {
    const char* algo;
    std::string options;  // of the algorithm, before the output
    std::string inputs;
    std::string message;  // after the algorithm's name
  } cases[] = {
      {"TNsnv", "--tumor_sample small1", "-i " + sample + " -i " + other, otherNotCalled},
      {"TNhaplotyper", "--tumor_sample small1", "-i " + other + " -i " + sample, otherNotCalled},
      {"TNhaplotyper2", "--tumor_sample small1", "-i " + sample + " -i " + other, otherNotCalled},
      {"Ondrisk", "--tumor_sample small1", "-i " + sample + " -i " + other, otherNotCalled},
      {"TNhaplotyper2", "--tumor_sample small1 --normal_sample other", "-i " + sample + " -i " + third + " -i " + other,
       unused + "\"third\" (in " + third + ") is neither the tumor sample \"small1\" nor the normal sample \"other\": "
       "leave -i " + third + " out\n"},
  };
  const std::string out = dir.file("out.vcf.gz");
  auto run = [&](const Case& c, const std::string& inputs, const std::string& options) {
    return testutil::runShell(testutil::driverExe() + " -r " + ref + " " + inputs +
                              " --interval NC_016823.1 --algo " + c.algo + " " + options + " " + out);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algo) + " " + c.options);
    const testutil::CommandResult refused = run(c, c.inputs, c.options);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find(c.algo + c.message), std::string::npos) << refused.err;
    // Each way as printed.
    const std::string normal = between(refused.err, "name it the normal sample with ", ", or ");
    EXPECT_EQ(normal.empty(), c.options.find("--normal_sample") != std::string::npos) << refused.err;
    if (!normal.empty()) {
      const testutil::CommandResult r = run(c, c.inputs, c.options + " " + normal);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    const std::string leave = "-i " + between(refused.err, " leave -i ", " out\n");
    ASSERT_NE(leave, "-i ") << refused.err;
    std::string inputs = c.inputs;
    const size_t at = inputs.find(leave);
    ASSERT_NE(at, std::string::npos) << leave;
    inputs.erase(at, leave.size());
    const testutil::CommandResult r = run(c, inputs, c.options);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

}  // namespace
