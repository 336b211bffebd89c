// The variant-model interface driven through the sharded traversal by a fake
// model: 4 workers and 50 shards, every record seen once, results merged in
// shard order, one clone per worker.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "TestUtil.h"

namespace {

using testutil::CommandResult;
using testutil::TempDir;

TEST(VariantModelFramework, FourWorkersFiftyShards) {
  TempDir dir;
  const std::string vcf = testutil::dataPath("truth.vcf.gz"), out = dir.file("seen.txt");
  // Shards of 4700 bases cut the three contigs of the reference into 46, 2
  // and 2 shards.
  CommandResult r = testutil::run({testutil::testDriverExe(), "-r", testutil::dataPath("ref.fa"), "-t", "4",
                                   "--traverse_param", "4700/500", "--algo", "_VariantModelProbe", "--vcf", vcf, out});
  ASSERT_EQ(0, r.status) << r.err;
  CommandResult expected = testutil::runShell("bcftools query -f '%CHROM\\t%POS\\n' " + vcf);
  ASSERT_EQ(0, expected.status) << expected.err;
  std::ifstream in(out);
  std::stringstream seen;
  seen << in.rdbuf();
  std::string shards;
  for (int i = 0; i < 50; ++i) shards += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(expected.out + "shards " + shards + "\nclones 4 wrongthread 0\n", seen.str());
}

}  // namespace
