/*
 * Checks the k-mer hash and the factory that gives k-mers their indices. The hash is compared with
 * values computed in Python and with its rolling form. The factory test interns a series of
 * distinct k-mers, then looks them up again in shuffled order through a second copy of the text,
 * which shows that lookup goes by content while the stored records stay where they are.
 */
#include "algo/assembler/KMerFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace {

using GRAPH::KMerFactory;

TEST(KMerFactoryTest, HashIsThePolynomialOverBytes) {
  // The expectations come from python3, computing sum(c * 33**(k-1-i)) mod 2**64.
  const std::vector<std::string> texts = {"A", "ACGT", "TTTTTTTTTTTTTTTTTTTTTTTTT", "acgtNNNN\xff"};
  std::string program = "for t in [";
  for (const std::string& t : texts) {
    program += "bytes([";
    // Going through unsigned char makes \xff print as 255. A plain char may be negative, which
    // bytes() in Python refuses.
    for (unsigned char c : t) program += std::to_string(int(c)) + ",";
    program += "]),";
  }
  // Python integers do not wrap, so the modulus imitates 64-bit unsigned overflow.
  program += "]:\n h=0\n for c in t: h=(h*33+c)%(1<<64)\n print(h)\n";
  const auto r = testutil::run({"python3", "-S", "-I", "-c", program});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (const std::string& t : texts) expected += std::to_string(GRAPH::kmerHash(t.data(), t.size())) + "\n";
  EXPECT_EQ(r.out, expected);

  // Rolling along a sequence gives the same values.
  const std::string seq = "ACGTTGCAACGGTCA\x90T";
  // A step drops the byte before the new window and adds its last one: at p = 1 with length 5,
  // seq[0] leaves and seq[5] enters. The sequence contains a byte above 127 to cover sign
  // handling.
  GRAPH::KmerRollingHash roll(5);
  EXPECT_EQ(roll.start(seq.data()), GRAPH::kmerHash(seq.data(), 5));
  for (size_t p = 1; p + 5 <= seq.size(); ++p)
    EXPECT_EQ(roll.roll(seq[p - 1], seq[p + 4]), GRAPH::kmerHash(seq.data() + p, 5)) << p;
}

TEST(KMerFactoryTest, DenseIndicesStableRecordsAndBuffers) {
  // 600 distinct 12-mers of one random text, interned twice in different
  // orders through different copies of the text.
  std::mt19937 rng(3);
  std::string text;
  for (int i = 0; i < 700; ++i) text += "ACGT"[rng() % 4];
  const std::string copy = text;
  std::vector<size_t> starts;
  std::set<std::string> seen;
  for (size_t p = 0; p + 12 <= text.size() && starts.size() < 600; ++p)
    if (seen.insert(text.substr(p, 12)).second) starts.push_back(p);
  ASSERT_EQ(starts.size(), 600u);

  KMerFactory factory;
  EXPECT_EQ(factory.bufferCount(), 1u);
  std::vector<const GRAPH::Kmer*> records;
  for (size_t i = 0; i < starts.size(); ++i) {
    // Indices are handed out without gaps in the order of first interning, so the return value
    // equals i.
    EXPECT_EQ(factory.intern(text.data() + starts[i], 12), i);
    records.push_back(factory.kmer(i));
    if (i == 254) {
      EXPECT_EQ(factory.bufferCount(), 1u);
    }
    if (i == 255) {
      EXPECT_EQ(factory.bufferCount(), 2u);  // the 256th record filled the first buffer
    }
    for (int s = 0; s < KMerFactory::kSuccessorSlots; ++s) EXPECT_EQ(factory.successors(i)[s], -1);
  }
  EXPECT_EQ(factory.size(), 600u);
  // Buffers fill at 256 and 512 records, so 600 records need a third.
  EXPECT_EQ(factory.bufferCount(), 3u);
  std::vector<size_t> order(starts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i : order) {
    EXPECT_EQ(factory.intern(copy.data() + starts[i], 12), i);
    EXPECT_EQ(factory.find(copy.data() + starts[i], 12), int64_t(i));
    EXPECT_EQ(factory.kmer(i), records[i]);
    // A record keeps pointing into the text it was first interned from, so that text must live as
    // long as the record is used.
    EXPECT_EQ(factory.kmer(i)->bases, text.data() + starts[i]);  // the first text interned
    EXPECT_EQ(factory.kmer(i)->length, 12u);
    EXPECT_EQ(factory.kmer(i)->hash, GRAPH::kmerHash(text.data() + starts[i], 12));
  }
  EXPECT_EQ(factory.size(), 600u);
  EXPECT_EQ(factory.find("ACGTACGTACGX", 12), -1);
  EXPECT_EQ(factory.find(text.data(), 11), -1);  // same bases, other length

  // The string is a temporary, so the factory has to take it over before its characters can be
  // interned. The new k-mer gets the next free index, 600.
  const char* owned = factory.adoptText(std::string("GGGGCCCCAAAA"));
  EXPECT_EQ(factory.intern(owned, 12), 600u);
}

TEST(KMerFactoryTest, BaseCodes) {
  // Upper and lower case share a code, and other characters give 4. The last byte is negative
  // where char is signed, which matters if it is used as an index.
  const std::string bases = "AaCcGgTtNn-\x80";
  const int codes[] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 4, 4};
  for (size_t i = 0; i < bases.size(); ++i) EXPECT_EQ(GRAPH::kmerBaseCode(bases[i]), codes[i]) << i;
}

}  // namespace
