/*
 * Tests the M5 digests put into CRAM headers and the cache that serves reference bases to CRAM
 * code. The header tests write small FASTA files, build a matching SAM header text, let
 * cram_fill_sq_m5 or cram_write_sam_header work on it, and compare digests with samtools or check
 * the error raised. The cache tests share a fixture with one long and one short contig, shrink the
 * process-wide settings so that hits, reads and purges can be predicted, and check pointers and
 * counters. A pointer obtained with get is held until releaseBases gives it back, and many
 * expectations depend on which segments are held at that moment.
 */
#include "readdata/cram/CramRef.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/cram/CramIo.h"
#include "readdata/cram/CramRefProvision.h"
#include "readdata/cram/SamHeaderDict.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace {

// A FASTA of named sequences with its .fai made by samtools.
std::string writeFasta(const testutil::TempDir& dir, const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& contigs) {
  const std::string path = dir.file(name);
  FILE* f = fopen(path.c_str(), "w");
  for (const auto& c : contigs) {
    fprintf(f, ">%s\n", c.first.c_str());
    // Sequence lines are cut at 60 bases, since faidx needs lines of equal length within a contig,
    // with only the last one shorter. 130 bases give lines of 60, 60 and 10.
    for (size_t i = 0; i < c.second.size(); i += 60) fprintf(f, "%s\n", c.second.substr(i, 60).c_str());
  }
  fclose(f);
  EXPECT_EQ(testutil::run({"samtools", "faidx", path}).status, 0);
  return path;
}

// The seed fixes the sequence, so a failure can be repeated. N is among the letters, so the
// digests cover ambiguous bases too.
std::string randomBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGTN"[rng() % 5];
  return s;
}

// Settings for one test, restored afterwards.
struct Settings {
  // Initialised before the constructor body runs, so it holds the settings from before the change.
  // The object must be a named local: a temporary would restore them at once.
  CramRefSettings saved = cramRefSettings();
  explicit Settings(CramRefSettings s) { setCramRefSettings(s); }
  ~Settings() { setCramRefSettings(saved); }
};

// M5 of every @SQ as samtools dict prints them, by name.
std::vector<std::string> peerDigests(const std::string& fasta) {
  // Leaves one bare hex digest per line, in the order of the contigs in the FASTA, which is what
  // allows a direct comparison with ourDigests.
  auto r = testutil::runShell("samtools dict " + fasta + " | grep '^@SQ' | sed 's/.*M5:\\([0-9a-f]*\\).*/\\1/'");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t nl = r.out.find('\n', start);
    out.push_back(r.out.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Fills the M5 of a header text of every contig of fasta; the digests.
std::vector<std::string> ourDigests(const std::string& fasta, std::string* error = nullptr,
                                    const std::string& extraSq = "") {
  // Builds the header from the handle's own contig list, so names and lengths agree with the
  // reference and only the digests remain to be filled in. If the fill throws, the result stays
  // empty and the message goes to error when the caller passed one.
  FAHandle handle(fasta.c_str());
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> positions;
  handle.getContigs(&contigs, &positions);
  std::string text = "@HD\tVN:1.5\n";
  for (const Contig& c : contigs) text += "@SQ\tSN:" + std::string(c.name) + "\tLN:" + std::to_string(c.length) + "\n";
  text += extraSq;
  sam_header_dict* h = sam_header_dict_parse(text.data(), text.size());
  cram_fd fd{};
  fd.refs = CramRef::instance(&handle);
  std::vector<std::string> out;
  try {
    EXPECT_EQ(cram_fill_sq_m5(&fd, h), 0);
    for (int32_t i = 0; i < sam_header_dict_ref_count(h); ++i) {
      sam_header_dict_line* line = sam_header_dict_find_line(h, "SQ", "SN", sam_header_dict_ref_at(h, i)->name);
      sam_header_dict_tag* m5 = sam_header_dict_find_tag(h, line, "M5", nullptr);
      // The tag's text and length include the "M5:" prefix, so three characters are dropped from
      // both. A line without the tag yields an empty string, which keeps the positions aligned
      // with the header.
      out.push_back(m5 ? std::string(m5->str + 3, static_cast<size_t>(m5->len) - 3) : "");
    }
  } catch (const std::runtime_error& e) {
    if (error) *error = e.what();
  }
  // The cache was obtained for this handle, so it is released while the handle, a local, is still
  // alive.
  CramRef::release(&handle);
  sam_header_dict_release(h);
  return out;
}

TEST(CramRefTest, DigestsEqualThePeers) {
  testutil::TempDir dir;
  // The lengths run from a single base to 4194304, which is 2^22, and one base beyond that, so
  // long and very short contigs go through the same pass.
  std::vector<std::pair<std::string, std::string>> contigs = {
      {"exact", randomBases(4194304, 1)}, {"over", randomBases(4194305, 2)}, {"s1", randomBases(100, 3)},
      {"s2", randomBases(16383, 4)},      {"s3", randomBases(1, 5)},         {"s4", randomBases(20000, 6)}};
  const std::string upper = writeFasta(dir, "upper.fa", contigs);
  for (auto& c : contigs)
    for (char& b : c.second) b = static_cast<char>(tolower(b));
  const std::string lower = writeFasta(dir, "lower.fa", contigs);
  for (const std::string& fasta : {testutil::dataPath("ref.fa"), upper, lower}) {
    SCOPED_TRACE(fasta);
    std::vector<std::string> theirs = peerDigests(fasta);
    std::vector<std::string> ours = ourDigests(fasta);
    EXPECT_EQ(ours, theirs);
  }
  // An M5 is taken over upper-case bases, so the same sequence in lower case must give the same
  // digests.
  EXPECT_EQ(ourDigests(upper), ourDigests(lower));
}

TEST(CramRefTest, HeadersTheReferenceDoesNotMatchAreRefused) {
  testutil::TempDir dir;
  const std::string fasta = writeFasta(dir, "r.fa", {{"c1", randomBases(500, 1)}, {"c2", randomBases(300, 2)}});
  struct Case {
    std::string extraSq;
    const char* message;
  };
  // Each case has a single bad @SQ line: an unknown name, or a length one more than the 500 bases
  // of c1. The messages are compared whole, including the final newline.
  const Case cases[] = {
      {"@SQ\tSN:nowhere\tLN:10\n", "Error: CramRef: Unknow reference nowhere\n"},
      {"@SQ\tSN:c1\tLN:501\n", "Error: CramRef: @SQ c1 has LN 501 but the reference has 500 bases for it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FAHandle handle(fasta.c_str());
    std::string text = "@HD\tVN:1.5\n" + c.extraSq;
    sam_header_dict* h = sam_header_dict_parse(text.data(), text.size());
    cram_fd fd{};
    fd.refs = CramRef::instance(&handle);
    try {
      cram_fill_sq_m5(&fd, h);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    CramRef::release(&handle);
    sam_header_dict_release(h);
  }
  // An M5 that is not the contig's digest.
  std::string error;
  // Has the 32 characters of a real digest, and name and length are right as well, so only the
  // digest's value can cause the refusal.
  const std::string wrong = std::string(32, 'a');
  std::string text = "@HD\tVN:1.5\n@SQ\tSN:c1\tLN:500\tM5:" + wrong + "\n";
  FAHandle handle(fasta.c_str());
  sam_header_dict* h = sam_header_dict_parse(text.data(), text.size());
  cram_fd fd{};
  fd.refs = CramRef::instance(&handle);
  EXPECT_THROW(cram_fill_sq_m5(&fd, h), std::runtime_error);
  CramRef::release(&handle);
  sam_header_dict_release(h);
}

// The pass fails on the caller's thread with the lowest group's error, and
// the writer puts nothing in the file.
TEST(CramRefTest, UnknownContigStopsTheHeaderBeforeAnythingIsWritten) {
  testutil::TempDir dir;
  std::vector<std::pair<std::string, std::string>> contigs;
  for (int i = 0; i < 20; ++i) contigs.push_back({"c" + std::to_string(i), randomBases(1000, static_cast<unsigned>(i))});
  const std::string fasta = writeFasta(dir, "r.fa", contigs);
  FAHandle handle(fasta.c_str());
  std::string text = "@HD\tVN:1.5\n";
  for (int i = 0; i < 20; ++i) text += "@SQ\tSN:c" + std::to_string(i) + "\tLN:1000\n";
  // Two unknown names follow twenty good ones. The expected message names "missing", the earlier
  // one, so the outcome may not depend on which thread fails first.
  text += "@SQ\tSN:missing\tLN:5\n@SQ\tSN:gone\tLN:5\n";
  const std::string out = dir.file("o.cram");
  cram_fd* fd = cram_open(out.c_str(), "wb");
  fd->refs = CramRef::instance(&handle);
  cram_set_header(fd, sam_header_dict_parse(text.data(), text.size()));
  try {
    cram_write_sam_header(fd, fd->header);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error: CramRef: Unknow reference missing\n");
  }
  // The header write was cut short by the exception, so the descriptor is marked as having its
  // file definition written and switched to read mode before it is closed. The file is then
  // expected to be empty.
  fd->file_def_written = true;
  fd->mode = 'r';
  cram_close(fd);
  EXPECT_EQ(testutil::readFile(out), "");
  CramRef::release(&handle);
}

TEST(CramRefTest, DigestGroups) {
  struct Case {
    std::vector<int64_t> lengths;
    std::vector<std::pair<int32_t, int32_t>> first;  // the groups before the empty ones
  };
  // Groups are half-open index ranges. In the first case a sixteenth of the 200 bases is 12.5: the
  // 100 exceeds it alone and forms 0 to 1, while the 10 falls short and is joined by the 90 as 1
  // to 3.
  const Case cases[] = {
      {{100, 10, 90}, {{0, 1}, {1, 3}, {3, 3}}},
      // Below 16 bases in all: every non-empty entry closes a group; the
      // entries after the 16th are left to the caller.
      {std::vector<int64_t>(20, 0), {{0, 20}}},
  };
  for (const Case& c : cases) {
    auto groups = cram_sq_m5_groups(c.lengths);
    ASSERT_EQ(groups.size(), 16u);
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(groups[i], c.first[i]) << i;
    for (size_t i = c.first.size(); i < 16; ++i) EXPECT_EQ(groups[i].first, groups[i].second);
  }
  auto many = cram_sq_m5_groups(std::vector<int64_t>(20, 1));
  EXPECT_EQ(many[15], (std::pair<int32_t, int32_t>(15, 16)));  // entries 16..19 are the caller's
}

class CramRefCache : public ::testing::Test {
 protected:
  void SetUp() override {
    fasta_ = writeFasta(dir_, "r.fa", {{"big", randomBases(100000, 1)}, {"small", randomBases(1000, 2)}});
    handle_.reset(new FAHandle(fasta_.c_str()));
  }
  // Members are destroyed in reverse order, so the handle goes before the directory that holds its
  // FASTA.
  testutil::TempDir dir_;
  std::string fasta_;
  std::unique_ptr<FAHandle> handle_;
};

TEST_F(CramRefCache, OverlapsHitAndShortContigsAreWhole) {
  // The first three values act as the segment limit, the bases read per segment and the limit on
  // total bases. With a total of 0, segments survive a miss only while they are held.
  Settings s({16, 16384, 0, 0});
  CramRef ref(handle_.get(), false);
  const char* a = ref.get("big", 100, 200);
  const char* b = ref.get("big", 150, 5000);  // inside the 16384 bases read
  ASSERT_TRUE(a && b);
  // Both pointers lie in one buffer, so their distance is that of the start positions, 150 - 100.
  EXPECT_EQ(b - a, 50);
  EXPECT_EQ(ref.stats().reads, 1);
  EXPECT_EQ(ref.stats().basesRead, 16384);
  const char* w = ref.get("small", 0, 20);
  // Only 20 bases were asked for, but the contig is shorter than a segment and is cached with all
  // its 1000 bases.
  EXPECT_EQ(ref.cachedBases(), 16384 + 1000);
  ref.releaseBases(w);  // last give-back of a whole-contig segment frees it
  EXPECT_EQ(ref.cachedBases(), 16384);
  // Positions count from 0, so the last base of "big" is 99999. A start at or past the end returns
  // null, whereas an unknown name throws.
  EXPECT_EQ(ref.get("big", 100000, 100010), nullptr);  // at the end
  EXPECT_EQ(ref.get("big", 200000, 200010), nullptr);
  try {
    // The address lies inside a cached segment but was never handed out by get, so giving it back
    // is an error.
    ref.releaseBases(a + 1);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("CramRef: Try to release unknown ref ptr 0x"), std::string::npos) << e.what();
  }
  EXPECT_THROW(ref.get("nowhere", 0, 10), std::runtime_error);
  ref.releaseBases(a);
  ref.releaseBases(b);
  // A segment still held when the cache dies is reported.
  const char* held = ref.get("big", 0, 10);
  ASSERT_TRUE(held);
  testing::internal::CaptureStderr();
  ref.clear();
  // The two earlier holds were given back, so only the last get counts. "big" is the first contig,
  // hence index 0.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ref 0:0-16384 refcnt 1\n");
}

TEST_F(CramRefCache, Purges) {
  {
    // Defaults: a miss purges every unheld segment.
    Settings s({16, 100, 0, 0});
    CramRef ref(handle_.get(), false);
    ref.releaseBases(ref.get("big", 0, 10));
    ref.releaseBases(ref.get("big", 1000, 1010));
    EXPECT_EQ(ref.segmentCount(), 1u);
    EXPECT_EQ(ref.stats().purges, 1);
  }
  {
    // A high total: only a 17th segment makes a purge, of the lowest key.
    Settings s({16, 100, 1 << 30, 0});
    CramRef ref(handle_.get(), false);
    // The starts 0, 1000 up to 16000 fall in 17 different 100-base segments, each given back at
    // once and so free to be purged.
    for (int i = 0; i < 17; ++i) ref.releaseBases(ref.get("big", 1000 * i, 1000 * i + 10));
    EXPECT_EQ(ref.segmentCount(), 16u);
    EXPECT_EQ(ref.stats().purges, 1);
    // The key of the purged segment is read again on the next miss.
    ref.releaseBases(ref.get("big", 0, 10));
    // 17 first reads plus one more for the segment at 0, which had the lowest key and was dropped.
    EXPECT_EQ(ref.stats().reads, 18);
  }
}

TEST_F(CramRefCache, HeldSegmentsOutliveARelease) {
  Settings s({16, 100, 0, 0});
  FAHandle* handle = new FAHandle(fasta_.c_str());
  CramRef* ref = CramRef::instance(handle);
  EXPECT_EQ(CramRef::instance(handle), ref);
  const char* p = ref->get("big", 10, 20);
  std::string before(p, 10);
  CramRef::release(handle);
  delete handle;
  // The cache has been released and its handle deleted, yet the bases stay readable because p is
  // still held.
  EXPECT_EQ(std::string(p, 10), before);  // still valid
  ref->releaseBases(p);                    // the last give-back ends it
}

TEST_F(CramRefCache, ThreadsThroughOneCacheAndItsClones) {
  Settings s({16, 1000, 0, 0});
  CramRef shared(handle_.get(), false);
  const std::string big = [&] {
    std::string b(100000, 0);
    handle_->getSequence("big", 0, 100000, &b[0]);
    return b;
  }();
  std::vector<std::thread> threads;
  // One slot per thread, so failures are counted without a lock and checked after the join.
  std::vector<int> bad(16, 0);
  std::vector<std::unique_ptr<CramRef>> clones;
  for (int t = 0; t < 8; ++t) clones.push_back(shared.clone());
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      CramRef* ref = t < 8 ? &shared : clones[static_cast<size_t>(t - 8)].get();
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 300; ++i) {
        // The largest end is 98999 + 1000 = 99999, within the 100000 bases, so get should never
        // return null here. Ranges may cross a multiple of 1000.
        int32_t start = static_cast<int32_t>(rng() % 99000);
        int32_t len = 1 + static_cast<int32_t>(rng() % 1000);
        const char* p = ref->get("big", start, start + len);
        if (!p || memcmp(p, big.data() + start, static_cast<size_t>(len)) != 0) ++bad[static_cast<size_t>(t)];
        ref->releaseBases(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
  // Clones keep their own counters, so the 4800 gets are found only by adding theirs to those of
  // the shared cache.
  int64_t gets = shared.stats().gets;
  for (auto& c : clones) gets += c->stats().gets;
  EXPECT_EQ(gets, 16 * 300);
}

TEST_F(CramRefCache, StatisticsCountClonesUnderTheirPath) {
  {
    CramRef ref(handle_.get(), false);
    ref.releaseBases(ref.get("small", 0, 10));
    auto clone = ref.clone();
    clone->releaseBases(clone->get("small", 0, 10));
  }
  FILE* out = tmpfile();
  printCramRefStats(out);
  const std::string text = testutil::readAndClose(out);
  // Each object made one get of 10 bases and read the whole 1000-base contig itself, giving 2/20
  // and 2/2000. Both are gone before printing, so the totals must outlive them.
  EXPECT_NE(text.find("CramRef stat: total 2/20 gets/len 2/2000 reads/len 0 purges, " + fasta_ + "\n"),
            std::string::npos)
      << text;
}

}  // namespace
