#include "base/Lcg48Random.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/TestUtil.h"

namespace {

TEST(Lcg48Random, FixedValues) {
  Lcg48Random r(51);
  EXPECT_EQ(r.seed, 0x5DEECE65ELL);
  r.setSeed(0);
  EXPECT_EQ(r.nextDouble(), 0.730967787376657);
  r.setSeed(0);
  EXPECT_EQ(r.nextLong(), -4962768465676381896LL);
  r.setSeed(0);
  EXPECT_EQ(r.nextGaussian(), 0.8025330637390305);
  const int64_t state = r.seed;
  EXPECT_EQ(r.nextGaussian(), -0.9015460884175122);
  EXPECT_EQ(r.seed, state);  // the second value came from the cache
  r.nextGaussian();
  r.setSeed(0);  // drops a cached value
  EXPECT_EQ(r.nextGaussian(), 0.8025330637390305);

  Lcg48Random v(47382911);
  for (int i = 0; i < 801; ++i) v.next(32);
  EXPECT_EQ(v.seed, 0x746B271FB355LL);
  EXPECT_EQ(v.nextGaussian(), -0.9741736629464579);
  // Bits above 47 of a seed are masked after the XOR.
  EXPECT_EQ(Lcg48Random(-5).seed, (int64_t(-5) ^ 0x5DEECE66DLL) & 0xFFFFFFFFFFFFLL);
}

// The first draws after seed 51 against a transcription of the generator
// written apart, in Python.
TEST(Lcg48Random, MatchesIndependentTranscription) {
  const char* script =
      "M=0x5DEECE66D\n"
      "s=(51^M)&((1<<48)-1)\n"
      "def nxt(b):\n"
      "    global s\n"
      "    s=(s*M+0xB)&((1<<48)-1)\n"
      "    v=s>>(48-b)\n"
      "    return v-(1<<32) if v>=1<<31 else v\n"
      "out=[]\n"
      "for i in range(20): out.append(repr(((nxt(26)<<27)+nxt(27))*2.0**-53))\n"
      "for i in range(5): out.append(str(nxt(32)))\n"
      "for i in range(5): out.append(str(nxt(7)))\n"
      "print(' '.join(out))\n";
  testutil::TempDir dir;
  testutil::writeFile(dir.file("lcg.py"), script);
  const testutil::CommandResult py = testutil::run({"python3", dir.file("lcg.py")});
  ASSERT_EQ(py.status, 0) << py.err;
  Lcg48Random r(51);
  std::ostringstream ours;
  ours.precision(17);
  for (int i = 0; i < 20; ++i) ours << (i ? " " : "") << r.nextDouble();
  for (int i = 0; i < 5; ++i) ours << " " << r.next(32);
  for (int i = 0; i < 5; ++i) ours << " " << r.next(7);
  // Compare as numbers: Python prints the shortest repr.
  std::istringstream a(ours.str()), b(py.out);
  double x, y;
  int n = 0;
  while (a >> x) {
    ASSERT_TRUE(bool(b >> y)) << py.out;
    EXPECT_EQ(x, y) << "value " << n;
    ++n;
  }
  EXPECT_EQ(n, 30);
}

}  // namespace
