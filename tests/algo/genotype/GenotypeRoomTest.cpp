// What the genotypes of a site cost, and an engine's room for them in the
// run's memory.

#include "algo/genotype/GenotypeRoom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "algo/Algo.h"
#include "base/RunCost.h"

namespace {

// An algorithm that holds memory and nothing else, its Algo part not at its
// start: what it prices and what its rooms draw are one holder's however
// the algorithm derives from Algo.
struct Before {
  virtual ~Before() = default;
  double data = 0;
};
class Holder final : public Before, public Algo {
 public:
  explicit Holder(AlgoContext* ctx) : Algo(ctx, "Haplotyper") {}
  void merge(const Shard&, std::unique_ptr<Result>) override {}
  std::unique_ptr<Engine> createEngine(AlgoContext*, int) override { return nullptr; }
  void price(double bytes) const { priceMemory("ploidy", bytes, "rows", "lower --ploidy"); }
};

TEST(GenotypeRoom, GenotypeCounts) {
  struct Case {
    size_t alts;
    int ploidy;
    double genotypes;
  } cases[] = {
      {0, 2, 1}, {1, 2, 3}, {2, 2, 6}, {1, 135, 136}, {3, 114, 260130}, {5, 135, 416965528}, {1412, 2, 998991},
      {8, 40, 377348994},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.alts) + " alternate alleles at ploidy " + std::to_string(c.ploidy));
    EXPECT_EQ(genotypeCount(c.alts, c.ploidy), c.genotypes);
  }
  EXPECT_TRUE(std::isinf(genotypeCount(100000, 100000)));
}

// A site within what was priced takes nothing; a larger one draws what the
// lists grow by, and is refused when the run has no room, taking nothing;
// what the room drew goes back with it.
TEST(GenotypeRoom, SitesPastThePriceDraw) {
  AlgoContext ctx;
  ctx.memory = std::make_shared<MemoryAccount>(1000 * kGenotypeBytes);
  const MemoryAccount& account = *ctx.memory;
  Holder algo(&ctx);
  algo.price(100 * kGenotypeBytes);
  {
    GenotypeRoom room(algo, 2, 2, 50);
    EXPECT_TRUE(room.fits(50));
    EXPECT_EQ(account.held(), 100 * kGenotypeBytes);
    EXPECT_TRUE(room.fits(300));
    EXPECT_EQ(account.held(), (100 + 2 * 250) * kGenotypeBytes);
    EXPECT_DOUBLE_EQ(room.mostGenotypes(), 500);
    EXPECT_FALSE(room.fits(501));
    EXPECT_EQ(account.held(), 600 * kGenotypeBytes);
    // At ploidy 2, 30 alternate alleles (496 genotypes) fit in 500, 31
    // (528) do not; with <NON_REF> besides, 29.
    EXPECT_EQ(room.mostAltsBelow(40, 0, 2), 30u);
    EXPECT_EQ(room.mostAltsBelow(40, 1, 2), 29u);
    EXPECT_EQ(room.mostAltsBelow(1, 0, 2), 0u);
    try {
      room.refuse("c1:10", 31, 2, 528, "lower --max_alt_alleles to 30 or --ploidy");
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "Error: Haplotyper: the site c1:10 has 31 alternate alleles, whose 528 genotypes at --ploidy 2 for 2 "
                "samples need 1 MB of memory in this thread, more than the run has left of the 1 MB it may take (it "
                "holds 1 MB: Haplotyper 1 MB); lower --max_alt_alleles to 30 or --ploidy.");
    }
  }
  EXPECT_EQ(account.held(), 100 * kGenotypeBytes);
}

// A sample's lists keep a PL value a genotype only where its record may
// write them: every genotype of a diploid, at most 100 at other ploidies,
// whose large sites take a likelihood a genotype.
TEST(GenotypeRoom, PLValuesAreHeldWhereTheRecordMayWriteThem) {
  EXPECT_EQ(genotypeBytes(50, 4), 50 * kGenotypeBytes);
  EXPECT_EQ(genotypeBytes(1000, 4), 1000 * 8 + 100 * 4);
  EXPECT_EQ(genotypeBytes(1000, 2), 1000 * kGenotypeBytes);
  AlgoContext ctx;
  ctx.memory = std::make_shared<MemoryAccount>(10000 * 8 + 100 * 4);
  Holder algo(&ctx);
  GenotypeRoom room(algo, 1, 4, 0);
  EXPECT_DOUBLE_EQ(room.mostGenotypes(), 10000);
  EXPECT_FALSE(room.fits(10001));
  EXPECT_TRUE(room.fits(10000));
  EXPECT_EQ(ctx.memory->held(), 10000 * 8 + 100 * 4);
}

}  // namespace
