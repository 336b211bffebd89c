// QualTransform: binding read groups to recalibration tables and rewriting
// reads, against a stand-in table that adds 1 to every quality.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/reads/BAMRead.h"
#include "readdata/reads/QualCalFilter.h"

namespace {

struct PlusOne final : QualCalTable {
  std::map<std::string, int> names;
  explicit PlusOne(std::map<std::string, int> n) : names(std::move(n)) {}
  void applySettings(const QualCalSettings&) override {}
  // An unknown name and a platform without ILLUMINA both give -1, but a null platform skips the
  // second check. Asking again with null therefore tells whether the name or the platform was the
  // reason.
  int getRGIndex(const char* name, const char* platform) override {
    auto it = names.find(name);
    if (it == names.end()) return -1;
    if (platform && !strstr(platform, "ILLUMINA")) return -1;
    return it->second;
  }
  bool recalibrate(const Read& read, uint8_t* quals, char* ins, char* del, int) const override {
    for (int i = 0; i < read.len; ++i) {
      quals[i] = uint8_t(quals[i] + 1);
      // ins and del may be null, when only the base qualities are wanted. The fixed letters make
      // the resulting tags easy to recognise, such as BBBB in BI for four bases.
      if (ins) ins[i] = 'B';
      if (del) del[i] = 'D';
    }
    return true;
  }
};

// Read groups: id and platform (null: none).
using Groups = std::vector<std::pair<const char*, const char*>>;

struct Header {
  MergedBamHeader header{{}, nullptr};
  explicit Header(const Groups& groups) {
    for (const auto& g : groups) {
      header.readGroups.emplace_back();
      ReadGroupInfo& rg = header.readGroups.back();
      rg.id = g.first;
      rg.platform = g.second;
      // The index equals the position in readGroups, taken after the element was added. Pointers
      // from rg() are handed out only once the vector is complete, since growing it could move the
      // elements.
      rg.index = int32_t(header.readGroups.size() - 1);
    }
  }
  const ReadGroupInfo* rg(int i) const { return &header.readGroups[size_t(i)]; }
};

// A 4-base read with qualities 10, 11, 12, 13 and the given tags.
std::unique_ptr<BAMRead> read(const ReadGroupInfo* rg, const std::vector<std::pair<std::string, std::string>>& tags,
                              bool indelQuals = false) {
  // A CIGAR word holds the length above the low four bits and the operation in them, so this is
  // 4M, M being code 0.
  const uint32_t cigar = 4u << 4;
  const uint8_t quals[4] = {10, 11, 12, 13};
  BamBuildParts p{};
  p.name = "r1";
  p.nameLen = 2;
  p.pos = 100;
  p.end = 104;
  p.mapq = 60;
  p.nCigar = 1;
  p.cigar = &cigar;
  p.mtid = -1;
  p.mpos = -1;
  p.lQseq = 4;
  p.bases = "ACGT";
  p.quals = quals;
  bam1_t* b = bam_init1();
  bam_build(b, p);
  // The length passed for a Z tag includes the closing NUL: IIII is appended as five bytes.
  for (const auto& t : tags)
    bam_aux_append(b, t.first.c_str(), 'Z', int(t.second.size() + 1), reinterpret_cast<const uint8_t*>(t.second.c_str()));
  std::unique_ptr<BAMRead> r(new BAMRead(b, rg, indelQuals, 0));
  bam_destroy1(b);
  return r;
}

std::string tag(const Read* r, const char* name) {
  bam1_t* b = bam_init1();
  // The read is written back to a BAM record, so the tests see the tags as output would carry
  // them. An absent tag reads as a dash, and the value is copied before its record is destroyed.
  r->toBam(b);
  const uint8_t* f = bam_aux_find(b, name);
  std::string v = f ? bam_aux_to_str(f) : "-";
  bam_destroy1(b);
  return v;
}

std::vector<int> quals(const Read* r) { return std::vector<int>(r->qual, r->qual + r->len); }

// Runs a filter on a read, taking ownership of a replacement.
std::unique_ptr<Read> transformRead(const QualTransform& t, std::unique_ptr<BAMRead> in) {
  Read* out = t.filter(in.get());
  // The same pointer means the read was kept or changed in place, so ownership is released to
  // avoid freeing it twice. For a replacement, the input is freed when this function returns.
  if (out == in.get()) return std::unique_ptr<Read>(in.release());
  return std::unique_ptr<Read>(out);
}

TEST(QualTransform, Binding) {
  Header h(Groups{{"a", "ILLUMINA"}, {"b", "ILLUMINA"}, {"c", nullptr}, {"d", "SOLID"}});
  PlusOne first({{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}}), second({{"b", 0}});
  {
    QualTransform t(h.header);
    testing::internal::CaptureStderr();
    try {
      // Group b is in both tables. The expected text also has the warning for d, which comes after
      // b, so the groups are gone through to the end before the exception is thrown.
      t.setTables({&first, &second}, {0, 0});
      ADD_FAILURE() << "no conflict";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Error: Conflicting QualCal tables");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: read group b is in more than one QualCal tables\n"
              "Warning: read group d has an unknown platform SOLID, quality correction will not be applied\n");
  }
  QualTransform t(h.header);
  testing::internal::CaptureStderr();
  t.setTables({&first}, {0});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: read group d has an unknown platform SOLID, quality correction will not be applied\n");
  const auto& bound = t.readGroupTables();
  EXPECT_EQ(bound[0].table, 0);
  EXPECT_EQ(bound[1].rgIndex, 1);
  EXPECT_EQ(bound[2].table, -1);  // no PL: untouched, without a message
  EXPECT_EQ(bound[3].table, -1);
  // Indel qualities are needed for a group bound to a table whose flags leave out kNoIndel, and
  // not for an unbound group or none at all.
  EXPECT_TRUE(t.needsIndelQuals(h.rg(0)));
  EXPECT_FALSE(t.needsIndelQuals(h.rg(2)));
  EXPECT_FALSE(t.needsIndelQuals(nullptr));

  // Tables that match no group give a warning, not an exception. Group d draws no platform message
  // here, because this table does not know its name.
  PlusOne none({{"x", 0}});
  QualTransform u(h.header);
  testing::internal::CaptureStderr();
  u.setTables({&none}, {QualCalFilter::kNoIndel});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: none of the QualCal tables is applicable to the input BAM files\n");
}

TEST(QualTransform, Recalibrates) {
  Header h(Groups{{"a", "ILLUMINA"}, {"c", nullptr}});
  PlusOne table({{"a", 0}, {"c", 1}});
  struct Case {
    const char* what;
    uint32_t flags;
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<int> quals;
    // A new OQ holds the qualities from before the change, each plus 33: 10 to 13 become + , - and
    // a full stop. An OQ already on the read is not overwritten.
    std::string bi, oq;
  };
  const Case cases[] = {
      {"qualities and indel qualities", 0, {}, {11, 12, 13, 14}, "BBBB", "-"},
      {"indel=false", QualCalFilter::kNoIndel, {}, {11, 12, 13, 14}, "-", "-"},
      {"keep_oq", QualCalFilter::kKeepOq, {}, {11, 12, 13, 14}, "BBBB", "+,-."},
      {"keep_oq keeps an OQ", QualCalFilter::kKeepOq, {{"OQ", "IIII"}}, {11, 12, 13, 14}, "BBBB", "IIII"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QualTransform t(h.header);
    t.setTables({&table}, {c.flags});
    std::unique_ptr<Read> out = transformRead(t, read(h.rg(0), c.tags));
    EXPECT_EQ(quals(out.get()), c.quals);
    EXPECT_EQ(tag(out.get(), "BI"), c.bi);
    EXPECT_EQ(tag(out.get(), "OQ"), c.oq);
    // A read group without PL is left as it is.
    std::unique_ptr<Read> other = transformRead(t, read(h.rg(1), c.tags));
    EXPECT_EQ(quals(other.get()), (std::vector<int>{10, 11, 12, 13}));
  }
}

TEST(QualTransform, RestoresOriginalQualities) {
  Header h(Groups{{"a", "ILLUMINA"}});
  const std::vector<std::pair<std::string, std::string>> tags = {{"BI", "NNNN"}, {"BD", "NNNN"}, {"OQ", "5555"}};
  struct Case {
    const char* what;
    uint32_t flags;
    std::string bi, oq;
  };
  const uint32_t useOq = QualCalFilter::kUseOq | QualCalFilter::kRemoveBiBd | QualCalFilter::kRemoveOq;
  const Case cases[] = {
      {"use_oq removes OQ, BI and BD", useOq, "-", "-"},
      {"remove_oq=false keeps OQ", useOq & ~QualCalFilter::kRemoveOq, "-", "5555"},
      {"remove_bi_bd=false keeps BI", useOq & ~QualCalFilter::kRemoveBiBd, "NNNN", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QualTransform t(h.header);
    // A null table with flags recalibrates nothing and only restores: the character 5 is 53, less
    // 33 gives 20 for each base, without the table's plus one.
    t.setTables({nullptr}, {c.flags});
    std::unique_ptr<Read> out = transformRead(t, read(h.rg(0), tags));
    EXPECT_EQ(quals(out.get()), std::vector<int>(4, '5' - 33));
    EXPECT_EQ(tag(out.get(), "BI"), c.bi);
    EXPECT_EQ(tag(out.get(), "OQ"), c.oq);
  }
  // An OQ of another length is never used, and said once.
  QualTransform t(h.header);
  t.setTables({nullptr}, {useOq});
  testing::internal::CaptureStderr();
  std::unique_ptr<Read> a = transformRead(t, read(h.rg(0), {{"OQ", "555"}}));
  std::unique_ptr<Read> b = transformRead(t, read(h.rg(0), {{"OQ", "55555"}}));
  // The capture spans both reads, so it also shows that the second mismatch, 5 qualities for 4
  // bases, adds no message on the same transform.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: OQ of read r1 holds 3 qualities for 4 bases, its qualities are left unchanged\n");
  EXPECT_EQ(quals(a.get()), (std::vector<int>{10, 11, 12, 13}));
  EXPECT_EQ(quals(b.get()), (std::vector<int>{10, 11, 12, 13}));
  EXPECT_EQ(tag(a.get(), "OQ"), "555");
  // Without OQ nothing changes.
  std::unique_ptr<Read> c = transformRead(t, read(h.rg(0), {{"BI", "NNNN"}}));
  // BI stays although the flags ask for its removal, since no qualities were restored. In the same
  // way the OQ of the wrong length above is kept despite kRemoveOq.
  EXPECT_EQ(tag(c.get(), "BI"), "NNNN");
}

}  // namespace
