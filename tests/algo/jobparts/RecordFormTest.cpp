// The form a record and a header's read groups take in the digest of what a
// file holds: the same read however a tool wrote it has one form, another
// read another; the records at one position give one digest in any order.

#include "algo/jobparts/RecordForm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "algo/jobparts/ContentHash.h"

namespace {

void putNumber(std::string* out, uint32_t v, int width) {
  for (int k = 0; k < width; ++k) out->push_back(char(v >> (8 * k)));
}

// The bytes of a BAM record (its length word first) of the read name at
// 0-based pos of contig tid (-1: unplaced), of 10 bases aligned as cigar
// says ("3=1X6="), with the tags' bytes tags after them.
std::string bamRecord(const std::string& name, int32_t pos, const std::string& cigar, const std::string& tags = "",
                      int32_t tid = 0) {
  std::vector<uint32_t> ops;
  for (size_t at = 0; at < cigar.size();) {
    size_t end = at;
    while (isdigit(static_cast<unsigned char>(cigar[end]))) ++end;
    ops.push_back(uint32_t(std::stoul(cigar.substr(at, end - at))) << 4 |
                  uint32_t(strchr("MIDNSHP=X", cigar[end]) - "MIDNSHP=X"));
    at = end + 1;
  }
  std::string body;
  putNumber(&body, uint32_t(tid), 4);             // contig
  putNumber(&body, uint32_t(pos), 4);             // position
  putNumber(&body, uint32_t(name.size() + 1), 1);  // name's length
  putNumber(&body, 60, 1);                         // mapping quality
  putNumber(&body, 4681, 2);                       // bin
  putNumber(&body, uint32_t(ops.size()), 2);
  putNumber(&body, 0, 2);  // flag
  putNumber(&body, 10, 4);  // bases
  putNumber(&body, uint32_t(-1), 4);
  putNumber(&body, uint32_t(-1), 4);
  putNumber(&body, 0, 4);  // template length
  body += name + '\0';
  for (const uint32_t op : ops) putNumber(&body, op, 4);
  body += std::string("\x12\x48\x12\x48\x12", 5) + std::string(10, char(30)) + tags;
  std::string record;
  putNumber(&record, uint32_t(body.size()), 4);
  return record + body;
}

std::string formOf(const std::string& record) {
  std::string form;
  EXPECT_TRUE(bamFields(reinterpret_cast<const unsigned char*>(record.data()), record.size(), 1, &form));
  return form;
}

std::string readGroupsDigest(const std::string& headerText) {
  ContentHash hash;
  addReadGroupLines(headerText, &hash);
  return hash.text("rg");
}

// A CIGAR is the alignment it describes: '=' and 'X' are 'M' (as a CRAM
// file reads them back), runs of one operation one run, none of length 0.
// So are read groups: their lines and their fields in any order.
TEST(RecordForm, AReadIsKnownByTheAlignmentItHolds) {
  const std::string m = formOf(bamRecord("r", 100, "10M"));
  const struct {
    const char* cigar;
    bool same;
  } cases[] = {{"3=1X6=", true}, {"4M6M", true}, {"10M0I", true}, {"5M0D5=", true},
               {"5M1I4M", false}, {"9M1S", false}, {"5M1D5M", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cigar);
    EXPECT_EQ(formOf(bamRecord("r", 100, c.cigar)) == m, c.same);
  }
  EXPECT_NE(formOf(bamRecord("r", 101, "10M")), m);
  EXPECT_EQ(positionOf(m, FormKind::kBam), positionOf(formOf(bamRecord("s", 100, "10M")), FormKind::kBam));

  const std::string groups = "@HD\tVN:1.6\n@RG\tID:a\tSM:s\tLB:l\n@RG\tID:b\tSM:s\tLB:l\n";
  EXPECT_EQ(readGroupsDigest(groups), readGroupsDigest("@RG\tID:b\tLB:l\tSM:s\r\n@HD\tVN:1.6\n@RG\tSM:s\tLB:l\tID:a"));
  EXPECT_NE(readGroupsDigest(groups), readGroupsDigest("@RG\tID:a\tSM:t\tLB:l\n@RG\tID:b\tSM:s\tLB:l\n"));
}

// A read is known by the tags this program reads to decide what it counts
// for, however a tool stores them: its read group above all (reads moved
// to another group count for it, and for its sample); not by others (a
// copying tool's PG tag, the MD and NM a CRAM file makes again). Tags that
// do not read make no record.
TEST(RecordForm, ATagThatDecidesWhatAReadCountsForIsPartOfIt) {
  using namespace std::string_literals;
  const std::string rg = "RGZa\0"s, mq = "MQC<"s;  // RG:Z:a, MQ:i:60
  const std::string form = formOf(bamRecord("r", 100, "10M", rg + mq));
  const struct {
    const char* what;
    std::string tags;
    bool same;
  } cases[] = {
      {"in another order", mq + rg, true},
      {"an integer of another width", rg + "MQi<\0\0\0"s, true},
      {"a PG tag added", rg + mq + "PGZcopy\0"s, true},
      {"MD and NM added", "NMC\1MDZ9A0\0"s + rg + mq, true},
      {"another read group", "RGZb\0"s + mq, false},
      {"no read group", mq, false},
      {"another mate's mapping quality", rg + "MQC=", false},
      {"original qualities added", rg + mq + "OQZ??????????\0"s, false},
      {"indel qualities added", rg + mq + "BIZ@@@@@@@@@@\0"s, false},
      {"another alignment added", rg + mq + "SAZc1,5,+,10M,60,0;\0"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(formOf(bamRecord("r", 100, "10M", c.tags)) == form, c.same);
  }
  std::string out;
  for (const std::string& cut : {rg + "MQC", "RGZa"s, rg + "MQq<"}) {
    const std::string record = bamRecord("r", 100, "10M", cut);
    EXPECT_FALSE(bamFields(reinterpret_cast<const unsigned char*>(record.data()), record.size(), 1, &out));
  }
}

// Records are taken in whole groups of one position, at least as many as
// asked, and a group gives the same digest in any order. A pile of more
// than kGroupMost records is taken whole, known by its size and its
// records (one doubled, or one left out, is another pile); the unplaced
// reads past kGroupMost, which are counted apart, by their position alone.
// From the last back, what is taken ends at a group's edge.
TEST(RecordForm, TheRecordsAtOnePositionAreASet) {
  // Three records at 100, two at 200, one at 300.
  std::vector<std::string> forms;
  for (const auto& [name, pos] : {std::make_pair("a", 100), std::make_pair("b", 100), std::make_pair("c", 100),
                                  std::make_pair("d", 200), std::make_pair("e", 200), std::make_pair("f", 300)})
    forms.push_back(formOf(bamRecord(name, pos, "10M")));
  auto taken = [](const std::vector<std::string>& given, size_t least, size_t* refused) {
    PositionGroups groups(least, FormKind::kBam);
    *refused = given.size();
    for (size_t i = 0; i < given.size(); ++i)
      if (!groups.take(given[i])) {
        *refused = i;
        break;
      }
    ContentHash hash;
    groups.addTo(&hash);
    return hash.text("groups");
  };
  size_t refused = 0;
  const std::string two = taken(forms, 2, &refused);
  EXPECT_EQ(refused, 3u);  // the group at 100 whole, then no more
  std::vector<std::string> other = {forms[2], forms[0], forms[1], forms[4], forms[3], forms[5]};
  EXPECT_EQ(taken(other, 2, &refused), two);
  EXPECT_NE(taken(forms, 4, &refused), two);
  EXPECT_EQ(refused, 5u);

  // From the last back: the record at 300 and the group at 200, closed.
  PositionGroups last(2, FormKind::kBam);
  size_t given = 0;
  while (given < forms.size() && last.take(forms[forms.size() - 1 - given])) ++given;
  EXPECT_EQ(given, 3u);
  EXPECT_TRUE(last.closed());
  EXPECT_EQ(last.size(), 3u);

  // A pile, then one record after it.
  std::vector<std::string> pile;
  for (size_t i = 0; i <= PositionGroups::kGroupMost; ++i)
    pile.push_back(formOf(bamRecord("r" + std::to_string(i), 100, "10M")));
  auto pileOf = [&](std::vector<std::string> records, size_t* refused) {
    records.push_back(formOf(bamRecord("next", 200, "10M")));
    return taken(records, 2, refused);
  };
  const std::string pileDigest = pileOf(pile, &refused);
  EXPECT_EQ(refused, pile.size());
  std::vector<std::string> reversed(pile.rbegin(), pile.rend()), doubled = pile, fewer = pile;
  doubled.insert(doubled.begin() + 500, pile[500]);
  fewer.erase(fewer.begin() + 500);
  const struct {
    const char* what;
    const std::vector<std::string>& records;
    bool same;
  } piles[] = {{"in another order", reversed, true}, {"one doubled", doubled, false}, {"one left out", fewer, false}};
  for (const auto& p : piles) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(pileOf(p.records, &refused) == pileDigest, p.same);
    EXPECT_EQ(refused, p.records.size());
  }

  std::vector<std::string> unplaced;
  for (size_t i = 0; i <= PositionGroups::kGroupMost + 1; ++i)
    unplaced.push_back(formOf(bamRecord("u" + std::to_string(i), -1, "10M", "", -1)));
  const std::string unplacedDigest = taken(unplaced, 2, &refused);
  EXPECT_EQ(refused, PositionGroups::kGroupMost);
  unplaced.pop_back();
  EXPECT_EQ(taken(unplaced, 2, &refused), unplacedDigest);
}

}  // namespace
