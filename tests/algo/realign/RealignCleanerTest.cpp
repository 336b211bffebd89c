#include "algo/realign/RealignCleaner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/realign/RealignTargets.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/vcf/VCFEvent.h"
#include "support/SamReads.h"

namespace {

// A reference without repeats near the deleted base: index 148 is the A
// that a one-base deletion removes; 149 and 150 are C.
std::string makeReference() {
  std::string ref;
  uint32_t x = 12345;
  for (int i = 0; i < 400; ++i) {
    x = x * 1103515245u + 12345u;
    ref += "ACGT"[(x >> 16) & 3];
  }
  ref[147] = 'G';
  ref[148] = 'A';
  ref[149] = 'C';
  ref[150] = 'C';
  ref[151] = 'T';
  return ref;
}

const std::string kRef = makeReference();

// A known-sites record held for the events it gives out.
struct KnownSite {
  explicit KnownSite(const std::string& line) : text(line.begin(), line.end()) {
    text.push_back('\0');
    EXPECT_EQ(event.parse(text.data()), 0);
  }
  std::vector<char> text;
  VCFEvent event;
};

struct Fixture {
  testutil::SamReads reads;
  std::vector<const Read*> toClean;
  std::vector<std::unique_ptr<KnownSite>> known;
  CleanSettings settings;
  RealignedReads realigned;

  // A 50-base read starting at 0-based 100 from the sample, which lacks the
  // reference base 148, aligned without the deletion: one mismatch (its
  // base 48, of quality q) against the reference.
  const Read* addCarrier(const std::string& name, int q, int mapq = 60, const std::string& extra = "") {
    const std::string bases = kRef.substr(100, 48) + kRef.substr(149, 2);
    std::string quals(50, 'I');
    quals[48] = char(q + 33);
    const Read* r = reads.add(name + "\t0\tc1\t101\t" + std::to_string(mapq) + "\t50M\t*\t0\t0\t" + bases + "\t" +
                              quals + extra);
    toClean.push_back(r);
    return r;
  }
  void addKnown(const std::string& ref, const std::string& alt, int pos1) {
    known.emplace_back(new KnownSite("c1\t" + std::to_string(pos1) + "\t.\t" + ref + "\t" + alt + "\t.\t.\t."));
  }
  void addKnownDeletion() { addKnown(kRef.substr(147, 2), kRef.substr(147, 1), 148); }

  void run() {
    TargetEvent t("c1", 147, 148, 151, TargetEvent::kIndelType);
    t.eventStart = 147;
    t.eventStop = 148;
    CleanSources sources;
    sources.reference = [](int32_t b, int32_t e, std::string* out) {
      *out = kRef.substr(size_t(b), size_t(e - b));
      return !out->empty();
    };
    sources.known = [this](int32_t b, int32_t e, std::vector<const VCFEvent*>* out) {
      for (auto& k : known)
        if (int32_t(k->event.start) < e && int32_t(k->event.end) > b) out->push_back(&k->event);
    };
    cleanReads(t, toClean, settings, sources, &realigned);
  }
  std::string newCigar(const Read* r) const {
    auto it = realigned.find(r);
    if (it == realigned.end()) return "-";
    std::string out;
    appendCigarText(it->second->newCigar.data(), it->second->newCigar.size(), &out);
    return out;
  }
};

TEST(RealignCleaner, KnownDeletionMovesReadsOnlyForEnoughImprovement) {
  // (raw sum - consensus sum) / 10 must reach 5.0: quality 50 moves, 49 not.
  for (int q : {50, 49}) {
    SCOPED_TRACE(q);
    Fixture f;
    const Read* r = f.addCarrier("r", q);
    f.addKnownDeletion();
    f.run();
    EXPECT_EQ(f.newCigar(r), q == 50 ? "48M1D2M" : "-");
  }
}

TEST(RealignCleaner, RealignedRecordMappingQualityAndTags) {
  struct Case {
    int mapq;
    int expected;
  } cases[] = {{60, 70}, {250, 254}, {254, 254}, {255, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapq);
    Fixture f;
    const Read* r = f.addCarrier("r", 50, c.mapq, "\tNM:i:1\tMD:Z:48A1");
    f.addKnownDeletion();
    f.run();
    ASSERT_EQ(f.newCigar(r), "48M1D2M");
    bam1_t* b = f.realigned[r]->buildRecord(false);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(int(b->core.qual), c.expected);
    EXPECT_EQ(b->core.pos, 100);
    EXPECT_EQ(bam_aux_find(b, "MD"), nullptr);
    EXPECT_EQ(bam_aux_find(b, "OP"), nullptr);  // did not move
    const uint8_t* nm = bam_aux_find(b, "NM");
    ASSERT_NE(nm, nullptr);
    EXPECT_EQ(nm[0], 'C');
    EXPECT_EQ(bam_aux_to_int(nm), 1);  // the deleted base
    EXPECT_STREQ(bam_aux_to_str(bam_aux_find(b, "OC")), "50M");
  }
}

TEST(RealignCleaner, ReadsThatStayPut) {
  // A read matching its own place is never scored; a multi-allelic or
  // unanchored known indel gives no consensus; without consensus nothing
  // moves.
  {
    Fixture f;
    const Read* exact = f.reads.add("x\t0\tc1\t101\t60\t50M\t*\t0\t0\t" + kRef.substr(100, 50) + "\tI");
    f.toClean.push_back(exact);
    f.addCarrier("r", 50);
    f.addKnownDeletion();
    f.run();
    EXPECT_EQ(f.realigned.count(exact), 0u);
    EXPECT_EQ(f.realigned.size(), 1u);
  }
  const std::vector<std::pair<std::string, std::string>> unusable = {
      {kRef.substr(147, 2), kRef.substr(147, 1) + ",T"},  // multi-allelic
      {kRef.substr(147, 2), "T"},                         // first bases differ
      {kRef.substr(147, 2), "<DEL>"},
  };
  for (const auto& site : unusable) {
    SCOPED_TRACE(site.second);
    Fixture f;
    f.addCarrier("r", 50);
    f.addKnown(site.first, site.second, 148);
    f.run();
    EXPECT_TRUE(f.realigned.empty());
  }
}

TEST(RealignCleaner, ReadWithTheIndelGivesTheConsensus) {
  // No known sites: the read that carries the deletion in its CIGAR makes
  // the consensus, and the carriers aligned without it move onto it.
  Fixture f;
  const std::string bases = kRef.substr(100, 48) + kRef.substr(149, 30);
  f.toClean.push_back(f.reads.add("d\t0\tc1\t101\t60\t48M1D30M\t*\t0\t0\t" + bases + "\tI"));
  const Read* a = f.addCarrier("a", 40);
  const Read* b = f.addCarrier("b", 40);
  f.run();
  EXPECT_EQ(f.newCigar(a), "48M1D2M");
  EXPECT_EQ(f.newCigar(b), "48M1D2M");
  EXPECT_EQ(f.realigned.size(), 2u);
}

TEST(RealignCleaner, WhichReadsMayMove) {
  testutil::SamReads reads;
  const std::string tail = "\t" + kRef.substr(100, 10) + "\tI";
  struct Case {
    std::string sam;
    int32_t isizeBound;
    bool pairsMovable;
    bool expected;
  } cases[] = {
      {"a\t0\tc1\t101\t60\t10M\t*\t0\t0", 3000, true, true},
      {"b\t0\tc1\t101\t0\t10M\t*\t0\t0", 3000, true, false},       // MAPQ 0
      {"c\t256\tc1\t101\t60\t10M\t*\t0\t0", 3000, true, false},    // secondary
      {"d\t512\tc1\t101\t60\t10M\t*\t0\t0", 3000, true, false},    // QC failed
      {"e\t1024\tc1\t101\t60\t10M\t*\t0\t0", 3000, true, true},    // duplicates may move
      {"f\t2048\tc1\t101\t60\t10M\t*\t0\t0", 3000, true, true},    // supplementary too
      {"g\t1\tc1\t101\t60\t10M\tc2\t500\t0", 3000, true, false},   // mate elsewhere
      {"h\t1\tc1\t101\t60\t10M\t=\t3000\t3000", 3000, true, true},
      {"i\t1\tc1\t101\t60\t10M\t=\t3001\t3001", 3000, true, false},
      {"j\t1\tc1\t101\t60\t10M\t=\t3001\t-3001", 3000, true, false},
      {"k\t1\tc1\t101\t60\t10M\t=\t1000\t1000", 500, true, false},  // beyond the mate fixer
      {"l\t1\tc1\t101\t60\t10M\t=\t101\t10", 3000, false, false},   // mates not fixed
      {"m\t0\tc1\t101\t60\t10M\t*\t0\t0", 0, false, true},          // unpaired still may
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sam);
    CleanSettings s;
    s.isizeBound = c.isizeBound;
    s.pairsMovable = c.pairsMovable;
    EXPECT_EQ(cleanableRead(*reads.add(c.sam + tail), s), c.expected);
  }
  CleanSettings special;
  special.allSpecialPlatforms = true;
  EXPECT_FALSE(cleanableRead(*reads.add("z\t0\tc1\t101\t60\t10M\t*\t0\t0" + tail), special));
}

}  // namespace
