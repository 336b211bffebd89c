/*
 * Checks the text-to-code tables that turn SNP and INDEL alleles, repeat units and allele counts
 * into numbers for the models. One test looks up chosen keys, including unlisted ones, which get
 * the code just past the last listed key. The other rebuilds the key lists from nested loops over
 * the four bases and hands them to a helper that compares them with the encoders, since a key's
 * code is its position in the list.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "algo/model/DNAModelApply.h"

namespace {

const std::string kBases = "ACGT";

TEST(DNAModelEncoders, Cases) {
  DNAModelApply::EncoderSet snp, indel;
  buildSnpEncoders(snp);
  buildIndelEncoders(indel);
  struct Case {
    const DNAModelApply::Encoder<std::string>* encoder;
    const char* key;
    int code;
  } cases[] = {
      {&snp.ac, "1,1", 0},       {&snp.ac, "1", 1},        {&snp.ac, "2", 2},
      {&snp.ac, "3", 3},         {&snp.ac, "", 3},         {&snp.alt, "A,C", 1},
      {&snp.alt, "C,A", 5},      {&snp.alt, "A,C,G", 16},  {&snp.ref, "T", 3},
      {&snp.ref, "N", 4},        {&snp.acMleaf, "1_[1.0]", 4},
      {&snp.acMleaf, "1,1_[0.5, 0.5]", 0},                 {&snp.refAlt, "A_C", 0},
      {&snp.refAlt, "T_G,C", 35}, {&snp.refAlt, "A_A", 36},
      {&indel.ref, "AA", 65},    {&indel.ref, "ACA", 65},  {&indel.ref, "multi", 64},
      {&indel.ref, "a", 65},     {&indel.alt, "A,C", 65},  {&indel.ref, "A", 0},
      {&indel.ref, "AAC", 1},    {&indel.ref, "AC", 4},    {&indel.ref, "C", 16},
      {&indel.ref, "G", 32},     {&indel.ref, "T", 48},    {&indel.alt, "TTG", 63},
      {&indel.ru, "", 0},        {&indel.ru, "10", 1},     {&indel.ru, "14", 5},
      {&indel.ru, "4", 6},       {&indel.ru, "9", 11},     {&indel.ru, "A", 12},
      {&indel.ru, "AAC", 13},    {&indel.ru, "AC", 16},    {&indel.ru, "C", 31},
      {&indel.ru, "G", 50},      {&indel.ru, "T", 69},     {&indel.ru, "TTG", 87},
      {&indel.ru, "multi", 88},  {&indel.ru, "AA", 89},    {&indel.ru, "15", 89},
      {&indel.ru, "ACA", 17},    {&indel.ac, "2", 2},
  };
  // The key is printed on failure because the cases share one line. As an example of an unlisted
  // key, the SNP alt table has 16 entries, 0 to 15, so "A,C,G" gets 16.
  for (const Case& c : cases) EXPECT_EQ(c.code, c.encoder->encode(c.key)) << c.key;
  for (const DNAModelApply::EncoderSet* set : {&snp, &indel}) {
    EXPECT_EQ(0, set->db.encode(false));
    EXPECT_EQ(1, set->db.encode(true));
  }
}

// The lists generated from their rules equal the built tables, both ways.
void expectSameKeys(std::vector<std::string> generated, const DNAModelApply::Encoder<std::string>& encoder,
                    bool sorted) {
  // Byte order puts "" first, digits before capitals and "multi" last, and "10" to "14" before
  // "4".
  if (sorted) std::sort(generated.begin(), generated.end());
  // A size mismatch leaves this helper here, before keys() is indexed past its end.
  ASSERT_EQ(generated.size(), encoder.keys().size());
  for (size_t i = 0; i < generated.size(); ++i) {
    EXPECT_EQ(int(i), encoder.encode(generated[i])) << generated[i];
    EXPECT_EQ(generated[i], encoder.keys()[i]);
  }
}

TEST(DNAModelEncoders, TablesFollowTheirRules) {
  DNAModelApply::EncoderSet snp, indel;
  buildSnpEncoders(snp);
  buildIndelEncoders(indel);
  std::vector<std::string> refAlt, alt, alleles{"multi"}, units{"", "multi"};
  for (char r : kBases) {
    alt.push_back(std::string(1, r));
    for (char y : kBases)
      if (y != r) alt.push_back(std::string(1, r) + "," + y);
    for (char x : kBases) {
      if (x == r) continue;
      refAlt.push_back(std::string(1, r) + "_" + x);
      for (char y : kBases)
        if (y != r && y != x) refAlt.push_back(std::string(1, r) + "_" + x + "," + y);
    }
  }
  for (int n = 4; n <= 14; ++n) units.push_back(std::to_string(n));
  for (char a : kBases) {
    alleles.push_back(std::string(1, a));
    units.push_back(std::string(1, a));
    for (char b : kBases) {
      if (a != b) {
        // Braces make a string of the two letters; parentheses would read the first as a repeat
        // count.
        alleles.push_back(std::string{a, b});
        units.push_back(std::string{a, b});
      }
      for (char c : kBases) {
        // Triplets with equal ends, such as "ACA", are left out: 1 + 4 + 12 + 48 gives the 65
        // alleles.
        if (a != c) alleles.push_back(std::string{a, b, c});
        // Units drop just the four one-letter triplets, so "ACA" stays: 2 + 11 + 4 + 12 + 60 gives
        // 89.
        if (!(a == b && b == c)) units.push_back(std::string{a, b, c});
      }
    }
  }
  expectSameKeys(refAlt, snp.refAlt, false);
  expectSameKeys(alt, snp.alt, false);
  EXPECT_EQ(65u, alleles.size());
  EXPECT_EQ(89u, units.size());
  expectSameKeys(alleles, indel.ref, true);
  expectSameKeys(alleles, indel.alt, true);
  expectSameKeys(units, indel.ru, true);
}

}  // namespace
