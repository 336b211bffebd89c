// Numeric settings read from the environment: a value set that the setting
// cannot take ends the run at set-up with status 1 and a message naming the
// variable, instead of quietly running with the default.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

std::string shellWord(const std::string& s) { return "'" + s + "'"; }

// Runs that read each setting: a remote reference (nothing listens on port
// 1), reads, a CRAM, an indexed VCF, a written plain VCF (its linear index),
// and a sorted score file; their outputs go to dir.
struct SettingRuns {
  explicit SettingRuns(const testutil::TempDir& dir) {
    const std::string driver = shellWord(testutil::driverExe()), ref = shellWord(testutil::dataPath("ref.fa")),
                      bam = shellWord(testutil::dataPath("sample.bam")),
                      cram = shellWord(testutil::dataPath("sample.cram")),
                      sites = shellWord(testutil::dataPath("truth.vcf.gz"));
    remote = driver + " -r http://127.0.0.1:1/ref.fa --algo ReadWriter " + shellWord(dir.file("r.bam"));
    reads = driver + " -r " + ref + " -i " + bam + " --interval NC_016823.1 --algo ReadWriter " +
            shellWord(dir.file("o.bam"));
    crams = driver + " -r " + ref + " -i " + cram + " --interval NC_016823.1 --algo ReadWriter " +
            shellWord(dir.file("c.bam"));
    vcf = driver + " -r " + ref + " -i " + bam + " --interval NC_016823.1 --algo QualCal -k " + sites + " " +
          shellWord(dir.file("q.table"));
    plainVcf = dir.file("h.vcf");
    plain = driver + " -r " + ref + " -i " + bam + " --interval NC_016823.1:1-500 --algo Haplotyper " +
            shellWord(plainVcf);
    sorted = driver + " -r " + ref + " -i " + bam + " --algo LocusCollector " + shellWord(dir.file("score.txt.gz"));
  }
  std::string remote, reads, crams, vcf, plain, plainVcf, sorted;
};

TEST(EnvironmentSettings, ValuesThatAreNoNumberEndTheRunNamingTheVariable) {
  testutil::TempDir dir;
  const SettingRuns runs(dir);
  const std::string &remote = runs.remote, &reads = runs.reads, &crams = runs.crams, &vcf = runs.vcf,
                    &plain = runs.plain, &sorted = runs.sorted;
  struct Case {
    std::string env;
    const std::string* run;
    std::string message;
  } cases[] = {
      {"KELMARON_REMOTE_TIMEOUT=abc", &remote,
       "KELMARON_REMOTE_TIMEOUT must be a whole number of seconds from 1 to 86400, not abc"},
      {"KELMARON_REMOTE_TIMEOUT=0", &remote,
       "KELMARON_REMOTE_TIMEOUT must be a whole number of seconds from 1 to 86400, not 0"},
      {"KELMARON_REMOTE_TIMEOUT=90000", &remote,
       "KELMARON_REMOTE_TIMEOUT must be a whole number of seconds from 1 to 86400, not 90000"},
      {"MIN_FILL_SIZE=abc", &reads, "MIN_FILL_SIZE must be a whole number of bases from 0 to 2147483647, not abc"},
      {"MIN_SKIP_DIST=-5", &reads, "MIN_SKIP_DIST must be a whole number of bases from 0 to 2147483647, not -5"},
      {"DRIVER_SHARD_PART_MEMORY=lots", &reads,
       "DRIVER_SHARD_PART_MEMORY must be a whole number of bytes from 0 to 1099511627776 (K, M or G may follow), "
       "not lots"},
      {"cram_ref_cache_size=many", &crams, "cram_ref_cache_size must be a whole number from 0 to 2147483647, not many"},
      {"cram_index_crai_first=yes", &crams,
       "cram_index_crai_first must be a whole number from -2147483648 to 2147483647, not yes"},
      {"MAX_VCF_RECORD_SIZE=1x", &vcf,
       "MAX_VCF_RECORD_SIZE must be a whole number of bytes up to 1099511627776 (K, M or G may follow; 0 or less: the "
       "default), not 1x"},
      {"VCFCACHE_BLOCKSIZE=2T", &vcf,
       "VCFCACHE_BLOCKSIZE must be a whole number of bytes up to 1099511627776 (K, M or G may follow; 0 or less: the "
       "default), not 2T"},
      {"VCFCACHE_MINSKIP=lots", &vcf,
       "VCFCACHE_MINSKIP must be a whole number of bytes up to 1099511627776 (K, M or G may follow; 0 or less: the "
       "default), not lots"},
      {"VCF_INDEX_TYPE=two", &plain, "VCF_INDEX_TYPE must be a whole number, not two"},
      {"VCF_MAX_LEN=1MB", &sorted,
       "VCF_MAX_LEN must be a whole number of bytes up to 1099511627776 (K, M or G may follow; 0 or less: the "
       "default), not 1MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    testutil::CommandResult r = testutil::runShell(c.env + " " + *c.run);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
  }
  // The same runs with good values go through.
  for (const std::string& good : {"MIN_FILL_SIZE=4096 MIN_SKIP_DIST=0 DRIVER_SHARD_PART_MEMORY=64k " + reads,
                                  "cram_ref_cache_size=4 cram_index_crai_first=0 " + crams,
                                  "MAX_VCF_RECORD_SIZE=32M VCFCACHE_BLOCKSIZE=64k VCFCACHE_MINSKIP=100 " + vcf,
                                  "VCF_INDEX_TYPE=2 " + plain, "VCF_MAX_LEN=2M " + sorted}) {
    SCOPED_TRACE(good);
    testutil::CommandResult r = testutil::runShell(good);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// Values whose reading is stated run as the value they stand for: a
// VCF_INDEX_TYPE other than 2 writes the linear index (type 1, the 32-bit
// word after the magic), a size of 0 or less is the default, and a
// cram_index_crai_first other than 0 reads the .crai first.
TEST(EnvironmentSettings, ValuesWithAStatedReadingRunAsTheValueTheyStandFor) {
  testutil::TempDir dir;
  const SettingRuns runs(dir);
  struct Case {
    const char* type;
    const char* written;
  } types[] = {{"1", "1"}, {"3", "1"}, {"0", "1"}, {"-2", "1"}, {"2", "2"}};
  for (const Case& c : types) {
    SCOPED_TRACE(c.type);
    testutil::CommandResult r = testutil::runShell(std::string("VCF_INDEX_TYPE=") + c.type + " " + runs.plain);
    ASSERT_EQ(r.status, 0) << r.err;
    r = testutil::runShell("od -An -t d4 -j 4 -N 4 " + shellWord(runs.plainVcf + ".idx") + " | tr -d ' \\n'");
    EXPECT_EQ(r.out, c.written);
  }
  for (const std::string& run : {"VCFCACHE_BLOCKSIZE=0 MAX_VCF_RECORD_SIZE=-1 VCFCACHE_MINSKIP=-5k " + runs.vcf,
                                  "VCF_MAX_LEN=0 " + runs.sorted, "cram_index_crai_first=-1 " + runs.crams}) {
    SCOPED_TRACE(run);
    testutil::CommandResult r = testutil::runShell(run);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

}  // namespace
