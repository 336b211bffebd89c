// The active-region trimmer: spans, padding, flanks, indel zones and the
// cut haplotypes, on a 400-base reference at [1000, 1400).

#include "algo/assembler/ActiveRegionTrimmer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"

namespace {

// Absolute position of kRef[0]. The specs and the expected intervals use absolute positions, and
// makeHaplotype subtracts this to index into the bases.
const int kRefStart = 1000;

// The seed is fixed and the engine's raw output is reduced with % 4 rather than through a
// distribution, whose results may differ between standard libraries, so each run works on the same
// 400 bases.
std::string reference() {
  std::mt19937 rng(5);
  std::string s(400, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}
const std::string kRef = reference();

// Gives a base that differs from b whatever b is, so an S edit can't leave the haplotype equal to
// the reference.
char other(char b) { return b == 'A' ? 'C' : 'A'; }

// A haplotype made by edits at 0-based absolute positions: "S1200" a SNP,
// "I1200:3" three bases inserted after 1200, "D1270:10" ten bases deleted
// from 1270 on, "C5" a 5-base soft clip at its start (its interval starting
// at 1000 and ending 5 before the reference's).
struct HapSpec {
  std::vector<std::string> edits;
};

// The cigar grows from its right end: tail collects what lies right of the current edit, and
// matched counts the reference bases still left of it. "D1270:10" gives p = 270, puts 10D and 120M
// into tail and leaves matched at 270, hence 270M10D120M. A spec must therefore list its edits in
// ascending position. The Haplotype is handed a raw pointer into storage, which the callers keep
// alive alongside it.
std::unique_ptr<Haplotype> makeHaplotype(const HapSpec& spec, const char* contig, std::vector<std::string>& storage) {
  std::string bases = kRef;
  CigarArray cigar;
  int32_t end = kRefStart + 400;
  // Edits apply right to left so that offsets stay valid.
  std::vector<std::string> edits = spec.edits;
  int64_t matched = 400;  // reference bases the trailing M covers
  std::vector<uint32_t> tail;
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
    const std::string& e = *it;
    // stoi stops at the colon, so "I1200:3" gives p = 200 here and n = 3 below. For a "C" edit p
    // has no meaning and goes unused.
    const int p = std::stoi(e.substr(1)) - kRefStart;
    const size_t colon = e.find(':');
    const int n = colon == std::string::npos ? 0 : std::stoi(e.substr(colon + 1));
    if (e[0] == 'S') {
      bases[static_cast<size_t>(p)] = other(bases[static_cast<size_t>(p)]);
    } else if (e[0] == 'I') {
      // Base p itself stays left of the insertion, so p + 1 bases remain to be matched: "I1200:3"
      // gives 201M3I199M.
      bases.insert(static_cast<size_t>(p + 1), std::string(static_cast<size_t>(n), 'G'));
      tail.insert(tail.begin(), {makeCigarElement(static_cast<uint32_t>(n), kCigarIns),
                                 makeCigarElement(static_cast<uint32_t>(matched - (p + 1)), kCigarMatch)});
      matched = p + 1;
    } else if (e[0] == 'D') {
      bases.erase(static_cast<size_t>(p), static_cast<size_t>(n));
      tail.insert(tail.begin(), {makeCigarElement(static_cast<uint32_t>(n), kCigarDel),
                                 makeCigarElement(static_cast<uint32_t>(matched - (p + n)), kCigarMatch)});
      matched = p;
    } else if (e[0] == 'C') {
      const int c = std::stoi(e.substr(1));
      // The T bases push as many reference bases off the right end, so the text keeps its length
      // while the M run and the interval shrink: "C5" alone gives 5S395M over [1000, 1395).
      bases = std::string(static_cast<size_t>(c), 'T') + bases.substr(0, bases.size() - static_cast<size_t>(c));
      cigar.push_back(makeCigarElement(static_cast<uint32_t>(c), kCigarSoftClip));
      matched -= c;
      end -= c;
    }
  }
  // A zero length appends nothing, so a deletion from the first base on leaves no 0M element in
  // front.
  appendCigarOp(cigar, static_cast<uint64_t>(matched), kCigarMatch);
  for (uint32_t t : tail) appendCigarOp(cigar, cigarLength(t), cigarOp(t));
  storage.push_back(bases);
  GenomeLoc loc;
  loc.start = kRefStart;
  // A reference coordinate: insertions and deletions change the number of bases but not this end.
  loc.end = end;
  loc.contig = contig;
  // The last argument is true just for a spec without edits, the haplotype that stands for the
  // reference.
  std::unique_ptr<Haplotype> h(new Haplotype(storage.back().c_str(), storage.back().size(), loc, spec.edits.empty()));
  h->cigar = cigar;
  return h;
}

// Reference interval and cigar of one cut haplotype. Bases aren't listed, so a SNP haplotype and
// the reference look alike here and a case names "41M" twice.
struct Expected {
  int begin, end;
  std::string cigar;
};

struct Case {
  const char* name;
  ActiveRegionTrimmer trimmer;
  uint32_t regionBegin, regionEnd;
  std::vector<HapSpec> haplotypes;
  bool callable;
  Interval trimmed;  // contig ignored
  Interval padded;
  std::vector<Expected> cut;  // in any order
};

// maxExtension limits how far the padded span may reach past the region: 25 around [1150, 1250)
// allows at most [1125, 1275) as long as no indel zone moves the edges.
ActiveRegionTrimmer with(bool markZones, bool widen, int maxExtension = 25) {
  ActiveRegionTrimmer t;
  t.markIndelZones = markZones;
  t.widenByDeletions = widen;
  t.maxExtension = maxExtension;
  return t;
}

TEST(ActiveRegionTrimmer, SpansPaddingAndCutHaplotypes) {
  // Padding goes around the events, and the result is cut to the region for trimmed and to the
  // region plus flank for padded. The SNP gives 1200 - 20 = 1180 and 1201 + 20 = 1221; 150 around
  // the insertion overruns both limits. A callable span is the bare event. Among the dropped cuts,
  // D1270:10 is still open at the window end 1275 and I1124:2 sits right in front of 1125.
  // Widening moves the cuts alone, to 1125 - 7 = 1118 and 1275 + 7 = 1282, while padded keeps its
  // edges.
  const Case kCases[] = {
      {"SNP: padding 20", with(false, false), 1150, 1250, {{}, {{"S1200"}}}, false,
       {nullptr, 1180, 1221}, {nullptr, 1180, 1221}, {{1180, 1221, "41M"}, {1180, 1221, "41M"}}},
      {"insertion: padding 150, flank 25", with(false, false), 1150, 1250, {{}, {{"I1200:3"}}}, false,
       {nullptr, 1150, 1250}, {nullptr, 1125, 1275}, {{1125, 1275, "150M"}, {1125, 1275, "76M3I74M"}}},
      {"callable span", with(false, false), 1150, 1250, {{}, {{"S1200"}}}, true,
       {nullptr, 1200, 1201}, {nullptr, 1180, 1221}, {{1180, 1221, "41M"}, {1180, 1221, "41M"}}},
      {"events outside the region shape nothing", with(false, false), 1150, 1250, {{}, {{"S1300"}}}, false,
       {nullptr, 1150, 1250}, {nullptr, 1130, 1270}, {{1130, 1270, "140M"}}},
      {"equal cuts kept once", with(false, false), 1150, 1250, {{}, {{"S1200"}}, {{"S1200", "S1350"}}}, false,
       {nullptr, 1180, 1221}, {nullptr, 1180, 1221}, {{1180, 1221, "41M"}, {1180, 1221, "41M"}}},
      {"cut ending in a deletion or starting with an insertion dropped", with(false, false), 1150, 1250,
       {{}, {{"I1200:3"}}, {{"D1270:10"}}, {{"I1124:2"}}}, false,
       {nullptr, 1150, 1250}, {nullptr, 1125, 1275}, {{1125, 1275, "150M"}, {1125, 1275, "76M3I74M"}}},
      // The clipped end is an event like an indel: padding 150.
      {"soft clip kept at the window start", with(false, false), 1000, 1100, {{}, {{"S1010"}}, {{"C5"}}}, false,
       {nullptr, 1000, 1100}, {nullptr, 1000, 1125},
       {{1000, 1125, "125M"}, {1000, 1125, "125M"}, {1000, 1125, "5S125M"}}},
      // Without its clip the third haplotype cuts to the reference's bases.
      {"soft clip dropped inside", with(false, false), 1100, 1200, {{}, {{"S1150"}}, {{"C5"}}}, false,
       {nullptr, 1130, 1171}, {nullptr, 1130, 1171}, {{1130, 1171, "41M"}, {1130, 1171, "41M"}}},
      {"flank at most 100", with(false, false, 300), 1150, 1250, {{}, {{"I1200:3"}}}, false,
       {nullptr, 1150, 1250}, {nullptr, 1050, 1350}, {{1050, 1350, "300M"}, {1050, 1350, "151M3I149M"}}},
      {"indel zones move the padded edges", with(true, false), 1150, 1250,
       {{}, {{"I1200:3"}}, {{"D1125:2"}}, {{"D1274:2"}}}, false,
       {nullptr, 1150, 1250}, {nullptr, 1122, 1278},
       {{1122, 1278, "156M"}, {1122, 1278, "3M2D151M"}, {1122, 1278, "152M2D2M"}, {1122, 1278, "79M3I77M"}}},
      {"deletions widen the window", with(false, true), 1150, 1250, {{}, {{"I1200:3"}}, {{"D1230:6"}}}, false,
       {nullptr, 1150, 1250}, {nullptr, 1125, 1275},
       // The deletion event spans its anchor base too: 7 positions.
       {{1118, 1282, "112M6D46M"}, {1118, 1282, "164M"}, {1118, 1282, "83M3I81M"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> storage;
    // Room for more haplotypes than a case has, so that no push_back relocates a string whose
    // c_str() was already handed out.
    storage.reserve(16);
    std::vector<std::unique_ptr<Haplotype>> owned;
    for (const HapSpec& s : c.haplotypes) owned.push_back(makeHaplotype(s, "c1", storage));
    std::vector<Haplotype*> haps;
    for (auto& h : owned) haps.push_back(h.get());
    // Start values that no case expects, so a span the trimmer failed to write shows up in the
    // checks.
    Interval trimmed{"x", 7, 7}, padded{"x", 7, 7};
    std::vector<std::unique_ptr<Haplotype>> out;
    // haps[0] comes from the spec without edits; it serves as the reference and is also one of the
    // haplotypes to cut. The empty list means no events are given from outside, so they have to
    // come from the haplotypes.
    c.trimmer.trimActiveRegionWithEvents({"c1", c.regionBegin, c.regionEnd}, 100, *haps[0], haps, {}, trimmed, padded,
                                         out, c.callable, nullptr);
    EXPECT_STREQ(trimmed.contig, "c1");
    EXPECT_EQ(trimmed.begin, c.trimmed.begin);
    EXPECT_EQ(trimmed.end, c.trimmed.end);
    EXPECT_EQ(padded.begin, c.padded.begin);
    EXPECT_EQ(padded.end, c.padded.end);
    std::vector<std::string> got, expected;
    for (const auto& h : out)
      got.push_back(std::to_string(h->loc.start) + "-" + std::to_string(h->loc.end) + " " + cigarToString(h->cigar));
    for (const Expected& e : c.cut) expected.push_back(std::to_string(e.begin) + "-" + std::to_string(e.end) + " " + e.cigar);
    // Both sides are sorted because the output order depends on the random bases; that order has
    // its own check below.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(out[i]->ownsBases);
      // The terminator lies outside len. The comparison below builds strings from the bare
      // pointers and relies on it.
      EXPECT_EQ(out[i]->bases[out[i]->len], '\0');
      if (i > 0) {
        // Strictly ascending by length, then by bases, which also rules out two outputs with the
        // same bases. For example, the 150-base reference cut comes before the 153 bases of
        // 76M3I74M.
        EXPECT_TRUE(out[i - 1]->len < out[i]->len ||
                    (out[i - 1]->len == out[i]->len && std::string(out[i - 1]->bases) < out[i]->bases));
      }
    }
  }
}

// With only the reference among the haplotypes there is no event to trim around, and the call must
// return with the spans at their start values and no cut haplotypes.
TEST(ActiveRegionTrimmer, NoEventsLeaveTheOutputsUntouched) {
  std::vector<std::string> storage;
  std::unique_ptr<Haplotype> ref = makeHaplotype({}, "c1", storage);
  std::vector<Haplotype*> haps = {ref.get(), ref.get()};
  Interval trimmed{"x", 7, 8}, padded{"x", 9, 10};
  std::vector<std::unique_ptr<Haplotype>> out;
  ActiveRegionTrimmer().trimActiveRegion({"c1", 1150, 1250}, 100, *ref, haps, trimmed, padded, out, false, nullptr);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(trimmed.begin, 7u);
  EXPECT_EQ(padded.end, 10u);
  // Given events alone still shape the spans.
  Event given;
  // No haplotype carries this SNP, yet it yields the same [1180, 1221) as the SNP case of the
  // table.
  given.type = Event::kSnp;
  given.loc.start = 1200;
  given.loc.end = 1201;
  ActiveRegionTrimmer().trimActiveRegionWithEvents({"c1", 1150, 1250}, 100, *ref, haps, {given}, trimmed, padded,
                                                   out, false, nullptr);
  EXPECT_EQ(trimmed.begin, 1180u);
  EXPECT_EQ(trimmed.end, 1221u);
  EXPECT_EQ(out.size(), 1u);  // the reference, once
}

// The copy takes the given number of bases, not the source up to its terminator, and the caller
// owns the array. Even a copy of length 0 must have two readable zero bytes, so allocating len + 1
// would be too little.
TEST(ActiveRegionTrimmer, CopyBases) {
  std::unique_ptr<char[]> a(copyBases("ACGT", 3));
  EXPECT_STREQ(a.get(), "ACG");
  std::unique_ptr<char[]> e(copyBases("", 0));
  EXPECT_EQ(e[0], '\0');
  EXPECT_EQ(e[1], '\0');
}

}  // namespace
