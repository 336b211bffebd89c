/*
 * Checks how reads are cut to a window of reference positions, how the cuts are ordered, and how
 * cuts of mates are linked so that bases they share are not counted twice. Reads builds and owns
 * the input; a test passes its pointers to makeReadClips or a sibling, then may run
 * linkOverlappingMates on the resulting vector, whose elements then point at one another. Expected
 * values come from tables of worked cases, from plain models run on seeded random reads, and from
 * invariants checked over the reads of a BAM file.
 */
#include "readdata/reads/ReadClip.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "support/TestUtil.h"

namespace {

// A Read over storage of its own, made from a CIGAR text.
struct ReadClipTestRead {
  std::string name;
  std::string seq;
  std::vector<uint8_t> qual;
  std::vector<uint32_t> cigar;
  Read read;
};

// Owns the reads of a test. Each sits behind a unique_ptr, so its address and the pointers its
// Read holds into name, seq, qual and cigar stay valid while storage_ grows. Pointers given out by
// add and list die with this object.
class Reads {
 public:
  // Walks the CIGAR text once, packing each count and letter and summing two lengths, the read's
  // own and its span on the reference: 5S10M2D10M at 100 gives 25 bases and an end of 122. A
  // mateStart of 0xFFFFFFFF stands for no mate.
  Read* add(const std::string& name, Locus start, const std::string& cigarText, uint16_t flag = 0,
            Locus mateStart = 0xFFFFFFFF, int32_t isize = 0, uint8_t quality = 30) {
    auto t = std::make_unique<ReadClipTestRead>();
    t->name = name;
    Locus end = start;
    int32_t length = 0;
    size_t i = 0;
    while (i < cigarText.size()) {
      uint32_t n = 0;
      while (isdigit(static_cast<unsigned char>(cigarText[i]))) n = n * 10 + (cigarText[i++] - '0');
      // The letter's place in kBamCigarOps is its operation code, so the text may hold only
      // letters of that table.
      const int op = static_cast<int>(strchr(kBamCigarOps, cigarText[i++]) - kBamCigarOps);
      t->cigar.push_back(bam_cigar_gen(n, op));
      // Bit 1 of the type marks operations that use read bases, bit 2 those that use reference
      // positions: M counts in both, S only here, D only in end.
      if (bam_cigar_type(op) & 1) length += n;
      if (bam_cigar_type(op) & 2) end += n;
    }
    t->seq.assign(length, 'A');
    t->qual.assign(length, quality);
    Read& r = t->read;
    r.name = t->name.c_str();
    r.seq = t->seq.c_str();
    r.qual = t->qual.data();
    r.len = length;
    r.flag = flag;
    r.mapq = 60;
    r.tid = 0;
    r.mateTid = hasMate(mateStart) ? 0 : -1;
    r.start = start;
    // A read without reference bases, such as 10S, still covers one position, so end stays above
    // start.
    r.end = end == start ? start + 1 : end;
    r.mateStart = mateStart;
    r.isize = isize;
    r.cigar = t->cigar.data();
    r.ncigar = static_cast<int32_t>(t->cigar.size());
    storage_.push_back(std::move(t));
    return &storage_.back()->read;
  }
  // Changing bytes of seq or qual in place shows through the Read. Assigning a new string may move
  // the buffer, and then the Read's pointer has to be set again.
  ReadClipTestRead& last() { return *storage_.back(); }
  std::list<Read*> list() const {
    std::list<Read*> out;
    for (const auto& t : storage_) out.push_back(&t->read);
    return out;
  }

 private:
  static bool hasMate(Locus m) { return m != 0xFFFFFFFF; }
  std::vector<std::unique_ptr<ReadClipTestRead>> storage_;
};

// The expected clip: read offsets [soff, eoff) and reference positions [sloc, eloc). The two
// lengths differ where the clip holds an insertion: {0, 13, 100, 110} has three inserted bases.
struct Cut {
  int32_t soff, eoff;
  Locus sloc, eloc;
};

TEST(ReadClipTest, MakeReadClipsCases) {
  struct Case {
    const char* label;
    Locus start;
    // A soft clip is laid out beside the aligned bases as if it were aligned: 5S50M at 100 puts
    // its first base at 95.
    const char* cigar;
    uint16_t flag;
    Locus mateStart;
    // Under CLIP_ADAPTER this bounds a forward read: from 100 with 120 it is cut at 220, offset
    // 120. A reverse read is cut at its mate's start instead, 130 giving offset 30.
    int32_t isize;
    std::vector<int> goodOffsets;  // {from, to}: only these have quality 30, the rest 5; empty: all 30
    Locus begin, end;
    int flags;
    bool clipped;
    Cut cut;
  };
  // 10M5D10M at 100 has its deletion at [110, 115): a window beginning at 112 moves forward to 115
  // and one ending at 112 moves back to 110, both at offset 10. For the window 111 to 114 the two
  // moves cross and no clip is left. In 10M3I10M the insertion sits at 110 and is kept both by a
  // window that begins there and by one that ends there.
  const Case cases[] = {
      {"all below minimum", 100, "20M", 0, 0xFFFFFFFF, 0, {20, 20}, 0, 1000, 0, false, {}},
      {"good bases 3 to 7", 100, "20M", 0, 0xFFFFFFFF, 0, {3, 8}, 0, 1000, 0, true, {3, 8, 103, 108}},
      {"soft clip before position 0", 5, "10S50M", 0, 0xFFFFFFFF, 0, {}, 0, 100, 0, true, {5, 60, 5, 55}},
      {"soft clip kept", 100, "5S50M", 0, 0xFFFFFFFF, 0, {}, 0, 1000, 0, true, {0, 55, 95, 150}},
      {"aligned only", 100, "5S50M", 0, 0xFFFFFFFF, 0, {}, 0, 1000, CLIP_ALIGNED_ONLY, true, {5, 55, 100, 150}},
      {"adapter flag drops soft clips of unpaired reads", 100, "5S50M5S", 0, 0xFFFFFFFF, 0, {}, 0, 1000,
       CLIP_ADAPTER, true, {5, 55, 100, 150}},
      {"forward read past its mate", 100, "150M", 0x21, 150, 120, {}, 0, 1000, CLIP_ADAPTER, true,
       {0, 120, 100, 220}},
      {"forward read, no adapter flag", 100, "150M", 0x21, 150, 120, {}, 0, 1000, 0, true, {0, 150, 100, 250}},
      {"reverse read before its mate", 100, "150M", 0x11, 130, -120, {}, 0, 1000, CLIP_ADAPTER, true,
       {30, 150, 130, 250}},
      {"region starts in a deletion", 100, "10M5D10M", 0, 0xFFFFFFFF, 0, {}, 112, 200, 0, true, {10, 20, 115, 125}},
      {"region starts at a deletion", 100, "10M5D10M", 0, 0xFFFFFFFF, 0, {}, 110, 200, 0, true, {10, 20, 115, 125}},
      {"region ends in a deletion", 100, "10M5D10M", 0, 0xFFFFFFFF, 0, {}, 0, 112, 0, true, {0, 10, 100, 110}},
      {"region ends at a deletion's end", 100, "10M5D10M", 0, 0xFFFFFFFF, 0, {}, 0, 115, 0, true,
       {0, 10, 100, 110}},
      {"insertion at the region start included", 100, "10M3I10M", 0, 0xFFFFFFFF, 0, {}, 110, 200, 0, true,
       {10, 23, 110, 120}},
      {"insertion at the region end included", 100, "10M3I10M", 0, 0xFFFFFFFF, 0, {}, 0, 110, 0, true,
       {0, 13, 100, 110}},
      {"quality cut before a deletion", 100, "10M5D10M", 0, 0xFFFFFFFF, 0, {0, 10}, 0, 200, 0, true,
       {0, 10, 100, 110}},
      {"quality cut after a deletion", 100, "10M5D10M", 0, 0xFFFFFFFF, 0, {10, 20}, 0, 200, 0, true,
       {10, 20, 115, 125}},
      {"region inside a deletion", 100, "10M5D10M", 0, 0xFFFFFFFF, 0, {}, 111, 114, 0, false, {}},
      {"outside the region", 100, "20M", 0, 0xFFFFFFFF, 0, {}, 120, 200, 0, false, {}},
      {"only the leading soft clip in the region", 100, "10S20M", 0, 0xFFFFFFFF, 0, {}, 85, 91, 0, true,
       {0, 1, 90, 91}},
      {"only the trailing soft clip in the region", 100, "20M10S", 0, 0xFFFFFFFF, 0, {}, 129, 140, 0, true,
       {29, 30, 129, 130}},
      {"header example", 100, "5S10M2D10M", 0, 0xFFFFFFFF, 0, {}, 90, 111, 0, true, {0, 15, 95, 110}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reads reads;
    reads.add("r", c.start, c.cigar, c.flag, c.mateStart, c.isize);
    if (!c.goodOffsets.empty()) {
      auto& q = reads.last().qual;
      for (size_t i = 0; i < q.size(); ++i) {
        q[i] = static_cast<int>(i) >= c.goodOffsets[0] && static_cast<int>(i) < c.goodOffsets[1] ? 30 : 5;
      }
    }
    std::vector<ReadClip> clips;
    makeReadClips(c.begin, c.end, 10, reads.list(), &clips, c.flags);
    ASSERT_EQ(clips.size(), c.clipped ? 1u : 0u);
    if (!c.clipped) continue;
    EXPECT_EQ(clips[0].soff, c.cut.soff);
    EXPECT_EQ(clips[0].eoff, c.cut.eoff);
    EXPECT_EQ(clips[0].sloc, c.cut.sloc);
    EXPECT_EQ(clips[0].eloc, c.cut.eloc);
    EXPECT_EQ(clips[0].mate, nullptr);
  }
}

// A read of one match operation takes a shortcut without CIGAR walks: its
// clips must be those of the same read with the operation split in two, over
// windows on and around both ends, quality trims, pairs and clip flags.
TEST(ReadClipTest, PlainReadsClipAsSplitCigars) {
  struct Case {
    const char* label;
    Locus start;
    uint16_t flag;
    Locus mateStart;
    int32_t isize;
    int goodFrom, goodTo;  // bases of quality 30; the rest 5
  };
  // Under CLIP_ADAPTER the forward read should end at 100 + 12 = 112 and the reverse read begin at
  // 104, both inside their 20 bases, so the shortcut has to make these cuts as well as the quality
  // trims.
  const Case cases[] = {
      {"unpaired", 100, 0, 0xFFFFFFFF, 0, 0, 20},
      {"quality trimmed at both ends", 100, 0, 0xFFFFFFFF, 0, 3, 17},
      {"forward read past its mate", 100, 0x21, 105, 12, 0, 20},
      {"reverse read before its mate", 100, 0x11, 104, -12, 2, 20},
      {"at position 0", 0, 0, 0xFFFFFFFF, 0, 1, 19},
  };
  const char* const plainCigars[] = {"20M", "20="};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* cigar : plainCigars) {
      Reads reads;
      auto add = [&](const char* text) {
        Read* r = reads.add("r", c.start, text, c.flag, c.mateStart, c.isize);
        std::vector<uint8_t>& q = reads.last().qual;
        for (int i = 0; i < r->len; ++i) q[static_cast<size_t>(i)] = i >= c.goodFrom && i < c.goodTo ? 30 : 5;
        return r;
      };
      Read* plain = add(cigar);
      Read* split = add("7M13M");
      // Locus is unsigned: 0 - 3 would wrap to a huge position and the loop over begin would not
      // run at all.
      const Locus low = c.start < 3 ? 0 : c.start - 3;
      for (int flags : {0, CLIP_ALIGNED_ONLY, CLIP_ADAPTER}) {
        // Tries each non-empty window from up to three positions before the read to three past its
        // end, including windows that miss it.
        for (Locus begin = low; begin < c.start + 23; ++begin) {
          for (Locus end = begin + 1; end < c.start + 24; ++end) {
            std::vector<ReadClip> a, b;
            makeReadClips(begin, end, 10, std::vector<Read*>{plain}, &a, flags);
            makeReadClips(begin, end, 10, std::vector<Read*>{split}, &b, flags);
            ASSERT_EQ(a.size(), b.size()) << cigar << " " << flags << " " << begin << "-" << end;
            if (a.empty()) continue;
            const std::vector<int64_t> got{a[0].soff, a[0].eoff, a[0].sloc, a[0].eloc, a[0].alignStart, a[0].alignEnd};
            const std::vector<int64_t> want{b[0].soff, b[0].eoff, b[0].sloc, b[0].eloc, b[0].alignStart, b[0].alignEnd};
            ASSERT_EQ(got, want) << cigar << " " << flags << " " << begin << "-" << end;
          }
        }
      }
    }
  }
}

// Start comes first, so the reverse read z at 90 leads. At 100 the forward b2 and c go before the
// reverse a and b, and names decide within a strand.
TEST(ReadClipTest, OrderSortsByStartStrandName) {
  Reads reads;
  reads.add("b", 100, "10M", 0x10);
  reads.add("c", 100, "10M");
  reads.add("a", 100, "10M", 0x10);
  reads.add("z", 90, "20M", 0x10);
  reads.add("b2", 100, "10M");
  std::vector<ReadClip> clips;
  makeReadClips(0, 1000, 0, reads.list(), &clips, 0);
  std::string order;
  for (const ReadClip& c : clips) order += std::string(c.read->name) + " ";
  EXPECT_EQ(order, "z b2 c a b ");
  EXPECT_FALSE(clips[1] < clips[1]);
}

TEST(ReadClipTest, ClipsOfOneNamePairInTurn) {
  // Four clips named "quad" (first with second, third with fourth) and three
  // named "tri" (the third waits alone), mixed with clips of other names.
  Reads reads;
  reads.add("quad", 100, "50M", 0x61, 110, 60);
  reads.add("tri", 102, "50M", 0x61, 112, 60);
  reads.add("quad", 104, "50M", 0x91, 100, -60);
  reads.add("tri", 106, "50M", 0x91, 102, -60);
  reads.add("quad", 108, "50M", 0x61, 120, 60);
  reads.add("other", 110, "50M", 0x61, 114, 60);
  reads.add("tri", 112, "50M", 0x61, 130, 60);
  reads.add("quad", 114, "50M", 0x91, 108, -60);
  std::vector<ReadClip> clips;
  makeReadClips(0, 1000, 0, reads.list(), &clips, 0);
  linkOverlappingMates(&clips);
  ASSERT_EQ(clips.size(), 8u);
  std::vector<int> mates;
  // mate points at an element of the same vector, so the difference is its index. Growing or
  // reordering the vector after linking would break these pointers.
  for (const ReadClip& c : clips) mates.push_back(c.mate ? static_cast<int>(c.mate - clips.data()) : -1);
  EXPECT_EQ(mates, (std::vector<int>{2, 3, 0, 1, 7, -1, -1, 4}));
}

// Read a covers [100, 150) and b [120, 170), so they share 30 bases: offsets 20 to 49 of a and 0
// to 29 of b. moff is where the shared stretch begins in a clip, mlen its length.
TEST(ReadClipTest, OverlappingMatesShareBasesOnce) {
  Reads reads;
  Read* a = reads.add("pair", 100, "50M", 0x61, 120, 70);
  reads.last().seq[25] = 'C';  // disagrees with the mate at position 125
  Read* b = reads.add("pair", 120, "50M", 0x91, 100, -70);
  reads.add("alone", 110, "30M", 0x61, 500, 440);
  std::vector<ReadClip> clips;
  makeReadClips(0, 1000, 0, reads.list(), &clips, 0);
  linkOverlappingMates(&clips);
  ASSERT_EQ(clips.size(), 3u);
  const ReadClip& ca = clips[0];
  const ReadClip& cb = clips[2];
  ASSERT_EQ(ca.read, a);
  ASSERT_EQ(cb.read, b);
  EXPECT_EQ(clips[1].mate, nullptr);
  ASSERT_EQ(ca.mate, &cb);
  ASSERT_EQ(cb.mate, &ca);
  EXPECT_EQ(ca.moff, 20);
  EXPECT_EQ(cb.moff, 0);
  EXPECT_EQ(ca.mlen, 30);
  EXPECT_EQ(cb.mlen, 30);

  uint8_t buffer[64];
  const uint8_t* qa = ca.overlapAdjustedQuals(buffer);
  // Copied out because the call for cb below writes into the same buffer.
  std::vector<int> got(qa, qa + 50);
  for (int i = 0; i < 50; ++i) {
    // Shared bases that agree are capped at 20. Position 125, where a has C and b has A, drops to
    // 0; that is offset 25 in a and 5 in b.
    const int expected = i < 20 ? 30 : (i == 25 ? 0 : 20);
    EXPECT_EQ(got[i], expected) << "a offset " << i;
  }
  const uint8_t* qb = cb.overlapAdjustedQuals(buffer);
  for (int i = 0; i < 50; ++i) {
    const int expected = i >= 30 ? 30 : (i == 5 ? 0 : 20);
    EXPECT_EQ(qb[i], expected) << "b offset " << i;
  }
  // A clip without a mate gets a pointer to the read's own qualities, not to the buffer.
  EXPECT_EQ(clips[1].overlapAdjustedQuals(buffer), clips[1].read->qual + clips[1].soff);
}

// The clip order and mate pairing of plain models: a stable sort by
// operator<, and for each name its waiting clips paired first with second,
// third with fourth, linked where they overlap. Mate index per clip, or -1.
std::vector<int> modelClipMates(const std::vector<ReadClip>& clips) {
  std::vector<int> mates(clips.size(), -1);
  std::vector<int> waiting;
  for (size_t i = 0; i < clips.size(); ++i) {
    const Read& r = *clips[i].read;
    // A clip waits for its mate only if the mate's start is known and lies before the clip's end.
    // The cast turns 0xFFFFFFFF, no mate, into -1.
    if (static_cast<int32_t>(r.mateStart) == -1 || r.mateStart >= clips[i].eloc) continue;
    waiting.push_back(static_cast<int>(i));
  }
  std::vector<bool> done(waiting.size(), false);
  for (size_t a = 0; a < waiting.size(); ++a) {
    if (done[a]) continue;
    for (size_t b = a + 1; b < waiting.size(); ++b) {
      if (done[b] || strcmp(clips[waiting[a]].read->name, clips[waiting[b]].read->name) != 0) continue;
      // Both stop waiting even when they turn out not to overlap, so a third clip of the name
      // pairs with a fourth and not with one of these.
      done[a] = done[b] = true;
      const ReadClip& first = clips[waiting[a]];
      const ReadClip& second = clips[waiting[b]];
      const ReadClip& left = second.sloc < first.sloc ? second : first;
      const ReadClip& right = second.sloc < first.sloc ? first : second;
      if (right.sloc < left.eloc) {
        mates[waiting[a]] = waiting[b];
        mates[waiting[b]] = waiting[a];
      }
      break;
    }
  }
  return mates;
}

TEST(ReadClipTest, OrderAndPairingMatchPlainModels) {
  // Names that share long prefixes, end inside one another, differ only past
  // eight bytes after their common prefix, in bytes above 127, or only in
  // front of a tail they share; starts in a narrow range, so that many clips
  // tie on start and strand; reads in position order (the usual input) and
  // shuffled. Two rounds in eight pile 150 reads over the window's begin, so
  // that a deep pile's clips tie there.
  const std::string prefixes[] = {"", "INSTR:1:FLOWCELL:", "INSTR:1:FLOWCELL:2:1101:ABCDEFGHIJ"};
  const char alphabet[] = {'a', 'b', ':', '\xe9'};
  std::mt19937 rng(11);
  // The choices below go by the round modulo 3, 5 and 8, with the parity following from the last.
  // As 3 * 5 * 8 = 120, each combination of prefix, tail rule, order and pile comes up.
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Reads reads;
    const std::string& prefix = prefixes[round % 3];
    // Half the names are cuts of one tail, so some end inside others.
    std::string tail;
    for (int b = 0; b < 12; ++b) tail += alphabet[rng() % 4];
    std::vector<std::string> names;
    // Every fifth round the names differ only in front of a shared tail.
    const bool sharedTail = round % 5 == 4;
    for (int k = 0; k < 12; ++k) {
      std::string name = prefix;
      const size_t length = rng() % 13;
      if (sharedTail) {
        for (size_t b = 0; b < 6; ++b) name += alphabet[rng() % 4];
        name += ":1101:TAIL:7";
      } else if (k % 2 == 0) {
        name += tail.substr(0, length);
      } else {
        for (size_t b = 0; b < length; ++b) name += alphabet[rng() % 4];
      }
      if (name.empty()) name = "n";
      names.push_back(name);
    }
    std::vector<Locus> starts;
    const bool pile = round % 8 >= 6;
    // Piled reads start at 85 to 104, below the smallest begin of 105, and reach at least 115,
    // past the largest begin of 114, so each one spans the window's first position. Remainders 6
    // and 7 differ in parity, so piles come both sorted and shuffled.
    for (int k = 0; k < (pile ? 150 : 60); ++k) starts.push_back(pile ? 85 + rng() % 20 : 100 + rng() % 30);
    if (round % 2 == 0) std::sort(starts.begin(), starts.end());
    for (Locus start : starts) {
      const bool reverse = rng() % 2 != 0;
      const Locus mateStart = rng() % 4 == 0 ? 0xFFFFFFFF : 90 + rng() % 60;
      const uint16_t flag = static_cast<uint16_t>(0x1 | (reverse ? 0x10 : 0x20) | (rng() % 2 ? 0x40 : 0x80));
      reads.add(names[rng() % names.size()], start, rng() % 3 == 0 ? "4S30M" : "30M", flag, mateStart,
                reverse ? -40 : 40);
    }
    const Locus begin = 105 + rng() % 10;
    std::vector<ReadClip> clips;
    makeReadClips(begin, begin + 40, 0, reads.list(), &clips, static_cast<int>(rng() % 2));
    std::vector<ReadClip> expected = clips;
    // Sorting a copy leaves it as it is when it already follows operator<, so a difference means
    // that makeReadClips returned its clips out of order.
    std::stable_sort(expected.begin(), expected.end());
    ASSERT_EQ(clips.size(), expected.size());
    for (size_t i = 0; i < clips.size(); ++i) {
      ASSERT_EQ(clips[i].read, expected[i].read) << "clip " << i;
      ASSERT_EQ(clips[i].sloc, expected[i].sloc);
    }
    const std::vector<int> mates = modelClipMates(clips);
    linkOverlappingMates(&clips);
    for (size_t i = 0; i < clips.size(); ++i) {
      EXPECT_EQ(clips[i].mate ? static_cast<int>(clips[i].mate - clips.data()) : -1, mates[i]) << "clip " << i;
    }
  }
}

TEST(ReadClipTest, RegionReadClips) {
  Reads reads;
  reads.add("m", 100, "5S20M", 0x61, 110, 30);
  reads.add("x", 105, "10M5D10M");
  reads.add("m", 110, "20M", 0x91, 100, -30);
  std::vector<ReadClip> clips;
  std::vector<int32_t> mates;
  // Here mates come back as indices into clips, with -1 for none, and not as pointers.
  makeRegionReadClips(100, 118, reads.list(), &clips, &mates);
  ASSERT_EQ(clips.size(), 3u);
  // The cut at the read's start keeps its soft clip.
  EXPECT_EQ(clips[0].soff, 0);
  EXPECT_EQ(clips[0].eoff, 23);
  // The end falls in x's deletion [115, 120): back to 115.
  EXPECT_STREQ(clips[1].read->name, "x");
  EXPECT_EQ(clips[1].eoff, 10);
  EXPECT_EQ(clips[1].eloc, 115u);
  EXPECT_EQ(clips[2].sloc, 110u);
  EXPECT_EQ(clips[2].eloc, 118u);
  EXPECT_EQ(mates, (std::vector<int32_t>{2, -1, 0}));
}

TEST(ReadClipTest, MoveMatePairs) {
  Reads reads;
  Read* a1 = reads.add("a", 100, "50M", 0x1);
  Read* b1 = reads.add("b", 110, "50M", 0x401);
  Read* u = reads.add("u", 120, "50M", 0x0);
  Read* a2 = reads.add("a", 130, "50M", 0x1);
  Read* b2 = reads.add("b", 140, "50M", 0x1);
  std::list<Read*> list = reads.list();
  std::list<Read*> pairs;
  // Reads with a flag of the mask are passed over: b1 has 0x400, so b2 finds no partner and both
  // stay. Moved reads leave list and keep their order in pairs.
  moveMatePairs(&list, &pairs, 0x400);
  EXPECT_EQ(pairs, (std::list<Read*>{a1, a2}));
  EXPECT_EQ(list, (std::list<Read*>{b1, u, b2}));

  // Overlap rule: the far mate replaces the remembered one.
  Reads far;
  Read* c1 = far.add("c", 100, "50M", 0x1);
  Read* c2 = far.add("c", 200, "50M", 0x1);
  Read* c3 = far.add("c", 220, "50M", 0x1);
  list = far.list();
  pairs.clear();
  // c1 ends at 150 and c2 starts at 200, so c2 takes its place; c3 at 220 then overlaps c2.
  moveMatePairs(&list, &pairs);
  EXPECT_EQ(pairs, (std::list<Read*>{c2, c3}));
  EXPECT_EQ(list, (std::list<Read*>{c1}));

  // Mate starting inside the read.
  Reads inside;
  Read* d1 = inside.add("d", 100, "50M", 0x1, 120);
  Read* e1 = inside.add("e", 110, "50M", 0x1, 400);
  Read* d2 = inside.add("d", 120, "50M", 0x1, 100);
  list = inside.list();
  pairs.clear();
  moveOverlappingMatePairs(&list, &pairs);
  EXPECT_EQ(pairs, (std::list<Read*>{d1, d2}));
  EXPECT_EQ(list, (std::list<Read*>{e1}));
}

TEST(ReadClipTest, ClipToRegion) {
  struct Case {
    const char* label;
    Locus start;
    const char* cigar;
    Locus begin, end, centre;
    int margin;
    std::vector<int> goodOffsets;
    bool clipped;
    Cut cut;
  };
  // The margin widens the reference range but not the read offsets: a window ending at 1030 cuts
  // at offset 30, and a margin of 5 makes eloc 1035. A quality equal to the threshold of 20 is
  // trimmed, so offsets 10 to 39 remain. A leading insertion moves sloc back by its length, 1000 -
  // 3 = 997. A window that begins past the aligned bases gives no clip, although it touches the
  // trailing soft clip.
  const Case cases[] = {
      {"whole read, away from the centre", 1000, "50M", 900, 1200, 1100, 5, {}, true, {0, 50, 995, 1055}},
      {"window end", 1000, "50M", 900, 1030, 1100, 5, {}, true, {0, 30, 995, 1035}},
      {"window both ends", 1000, "50M", 1010, 1030, 1100, 5, {}, true, {10, 30, 1005, 1035}},
      {"quality threshold", 1000, "50M", 900, 1200, 1100, 0, {10, 40}, true, {10, 40, 1010, 1040}},
      {"begins in the trailing soft clip", 1000, "50M10S", 1055, 1200, 1100, 5, {}, false, {}},
      {"insertion first", 1000, "3I50M", 900, 1200, 1100, 0, {}, true, {0, 53, 997, 1050}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reads reads;
    Read* r = reads.add("r", c.start, c.cigar);
    if (!c.goodOffsets.empty()) {
      auto& q = reads.last().qual;
      for (size_t i = 0; i < q.size(); ++i) {
        q[i] = static_cast<int>(i) >= c.goodOffsets[0] && static_cast<int>(i) < c.goodOffsets[1] ? 30 : 20;
      }
    }
    ReadClip clip{};
    ASSERT_EQ(clipToRegion(r, c.begin, c.end, c.centre, c.margin, 20, &clip), c.clipped);
    if (!c.clipped) continue;
    EXPECT_EQ(clip.soff, c.cut.soff);
    EXPECT_EQ(clip.eoff, c.cut.eoff);
    EXPECT_EQ(clip.sloc, c.cut.sloc);
    EXPECT_EQ(clip.eloc, c.cut.eloc);
  }
}

// Every read of the shipped BAM (made by samtools) on its first contig.
class SampleReads {
 public:
  // Needs samtools on the shell's path. GoogleTest's fatal assertions cannot be used in a
  // constructor, so a test has to check that reads came out before it relies on the list.
  SampleReads() {
    auto r = testutil::runShell("samtools view '" + testutil::dataPath("sample.bam") + "' NC_016833.1");
    EXPECT_EQ(r.status, 0);
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string name, rname, cigar, rnext, seq, qual;
      long flag, pos, mapq, pnext, tlen;
      f >> name >> flag >> rname >> pos >> mapq >> cigar >> rnext >> pnext >> tlen >> seq >> qual;
      if (cigar == "*" || (flag & 0x4) != 0) continue;
      // SAM text counts positions from 1 and Locus from 0, hence pnext - 1 here and pos - 1 below.
      // A mate on another contig counts as none, since its position says nothing about overlap.
      const Locus mateStart = pnext > 0 && (rnext == "=" || rnext == rname) ? pnext - 1 : 0xFFFFFFFF;
      reads_.add(name, pos - 1, cigar, static_cast<uint16_t>(flag), mateStart, static_cast<int32_t>(tlen));
      ReadClipTestRead& t = reads_.last();
      if (seq != "*") t.seq = seq;
      if (qual != "*") {
        // Written in place, so the read's qual pointer stays valid, whereas seq was assigned and
        // its pointer is taken anew below. SAM stores a quality as its value plus 33.
        for (size_t i = 0; i < qual.size() && i < t.qual.size(); ++i) t.qual[i] = qual[i] - 33;
      }
      t.read.seq = t.seq.c_str();
      t.read.mapq = static_cast<uint8_t>(mapq);
    }
    all_ = reads_.list();
  }
  const std::list<Read*>& all() const { return all_; }

 private:
  Reads reads_;
  std::list<Read*> all_;
};

// [begin, end) of every deletion of a read.
std::vector<std::pair<Locus, Locus>> deletions(const Read& r) {
  std::vector<std::pair<Locus, Locus>> out;
  // pos moves only over operations that use the reference, so insertions and soft clips do not
  // shift it. 10M5D10M at 100 gives [110, 115).
  Locus pos = r.start;
  for (int i = 0; i < r.ncigar; ++i) {
    const int op = bam_cigar_op(r.cigar[i]);
    const Locus len = bam_cigar_oplen(r.cigar[i]);
    if (op == kCigarD) out.emplace_back(pos, pos + len);
    if (bam_cigar_type(op) & 2) pos += len;
  }
  return out;
}

TEST(ReadClipTest, InvariantsOverSampleReads) {
  SampleReads sample;
  ASSERT_GT(sample.all().size(), 1000u);
  std::mt19937 rng(3);
  // samtools view lists a coordinate-sorted file by position, so the last read has the greatest
  // start. The size check above keeps back() off an empty list.
  const Locus lastStart = sample.all().back()->start;
  size_t clipCount = 0, linked = 0;
  for (int round = 0; round < 300; ++round) {
    const Locus begin = rng() % lastStart;
    const Locus end = begin + 1 + rng() % 400;
    const int flags = static_cast<int>(rng() % 4);
    const uint8_t minQual = static_cast<uint8_t>(rng() % 30);
    std::list<Read*> window;
    for (Read* r : sample.all()) {
      // The extra 300 positions let in reads that miss the window, which makeReadClips has to
      // leave out itself, and reads of which only a soft clip reaches into it.
      if (r->start < end + 300 && r->end + 300 > begin) window.push_back(r);
    }
    std::vector<ReadClip> clips;
    makeReadClips(begin, end, minQual, window, &clips, flags);
    linkOverlappingMates(&clips);
    for (size_t i = 0; i < clips.size(); ++i) {
      const ReadClip& c = clips[i];
      SCOPED_TRACE(std::string(c.read->name) + " round " + std::to_string(round));
      ASSERT_LE(0, c.soff);
      ASSERT_LT(c.soff, c.eoff);
      ASSERT_LE(c.eoff, c.read->len);
      ASSERT_LE(begin, c.sloc);
      ASSERT_LE(c.sloc, c.eloc);
      ASSERT_LE(c.eloc, end);
      for (const auto& d : deletions(*c.read)) {
        // sloc is the first position covered and eloc the one after the last. For a deletion at
        // [110, 115), sloc may not be 110 to 114 and eloc may not be 111 to 115, but a clip may
        // end at 110.
        EXPECT_FALSE(c.sloc >= d.first && c.sloc < d.second);
        EXPECT_FALSE(c.eloc > d.first && c.eloc <= d.second);
      }
      if (i > 0) {
        EXPECT_FALSE(c < clips[i - 1]);
      }
      if (c.mate != nullptr) {
        ++linked;
        ASSERT_EQ(c.mate->mate, &c);
        EXPECT_EQ(c.mate->mlen, c.mlen);
        EXPECT_STREQ(c.mate->read->name, c.read->name);
        EXPECT_TRUE(c.moff == 0 || c.mate->moff == 0);
        EXPECT_LE(c.moff + c.mlen, c.eoff - c.soff);
        std::vector<uint8_t> buffer(c.eoff - c.soff);
        c.overlapAdjustedQuals(buffer.data());
        // The read's qualities, the shared ones capped at 20 where the mates'
        // bases agree and 0 where not.
        for (int32_t k = 0; k < c.eoff - c.soff; ++k) {
          uint8_t want = c.read->qual[c.soff + k];
          // s counts from the start of the shared stretch, which lies at moff in this clip and at
          // the mate's own moff in the other. Outside 0 to mlen - 1 the quality is unchanged.
          const int32_t s = k - c.moff;
          if (s >= 0 && s < c.mlen)
            want = c.read->bases()[c.soff + k] == c.mate->read->bases()[c.mate->soff + c.mate->moff + s]
                       ? std::min<uint8_t>(want, 20)
                       : 0;
          ASSERT_EQ(buffer[static_cast<size_t>(k)], want) << k;
        }
      }
    }
    clipCount += clips.size();

    std::vector<int32_t> mates;
    makeRegionReadClips(begin, end, window, &clips, &mates);
    for (size_t k = 0; k < clips.size(); ++k) {
      ASSERT_LT(clips[k].soff, clips[k].eoff);
      ASSERT_LE(begin, clips[k].sloc);
      ASSERT_LE(clips[k].eloc, end);
      if (mates[k] >= 0) {
        EXPECT_STREQ(clips[mates[k]].read->name, clips[k].read->name);
      }
    }
  }
  // Without these two, a run that clipped or linked hardly anything would pass. linked counts both
  // clips of a pair.
  EXPECT_GT(clipCount, 1000u);
  EXPECT_GT(linked, 10u);
}

}  // namespace
