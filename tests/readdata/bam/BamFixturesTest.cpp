// Interoperability over the SAM and BAM fixtures of Debian's htslib-test
// package: each is sorted and indexed by samtools, then read by us whole,
// per contig and for the reads without coordinates, and compared with what
// samtools view prints.

#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamRecord.h"
#include "support/TestUtil.h"

namespace {

const char kFixtureDir[] = "/usr/share/htslib-test/test";

std::vector<std::string> fixtures() {
  std::vector<std::string> names;
  DIR* d = opendir(kFixtureDir);
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() > 4 && (n.compare(n.size() - 4, 4, ".sam") == 0 || n.compare(n.size() - 4, 4, ".bam") == 0))
      names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string firstDifference(const std::string& ours, const std::string& theirs) {
  std::istringstream a(ours), b(theirs);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool ha = static_cast<bool>(std::getline(a, la));
    const bool hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) return "";
    if (ha != hb || la != lb)
      return "line " + std::to_string(line) + "\n ours:   " + (ha ? la : "<end>") + "\n theirs: " + (hb ? lb : "<end>");
  }
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string dumpWindow(BAMHandle& h, BAMHandle::FetchState& st, int32_t tid, int32_t end) {
  std::string out;
  for (st.query(tid, 0, end, 0); st.record; st.next()) {
    bam_format_sam(h.header(), st.record, out);
    out += '\n';
  }
  return out;
}

TEST(BamFixtures, HtslibTestFilesReadLikeSamtools) {
  const std::vector<std::string> names = fixtures();
  ASSERT_FALSE(names.empty()) << "htslib-test fixtures missing in " << kFixtureDir << " (scripts/install-deps.sh)";
  testutil::TempDir dir;
  // Everything samtools does runs in two shell scripts (starting a process
  // per step would dominate the test's time). First sort and index each
  // fixture; files samtools itself cannot sort (deliberately malformed
  // ones) are not interop material and get no ".ok" mark.
  std::string prepare;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string bam = dir.file("f" + std::to_string(i) + ".bam");
    prepare += "samtools sort -o " + bam + " " + quoted(std::string(kFixtureDir) + "/" + names[i]) +
               " 2>/dev/null && samtools index " + bam + " 2>/dev/null && touch " + bam + ".ok\n";
  }
  testutil::writeFile(dir.file("prepare.sh"), prepare);
  testutil::runShell("sh " + dir.file("prepare.sh"));

  struct Fixture {
    size_t index;
    std::unique_ptr<BAMHandle> handle;
    std::string regions;  // up to eight contigs spread over the header, in braces (some names hold colons)
    std::vector<int32_t> tids;
  };
  std::vector<Fixture> ok;
  std::string views;
  std::string skipped;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string bam = dir.file("f" + std::to_string(i) + ".bam");
    if (access((bam + ".ok").c_str(), F_OK) != 0) {
      skipped += " " + names[i];
      continue;
    }
    Fixture f{i, openAlignmentFile(bam, nullptr, true), "", {}};
    f.handle->readHeader();
    const int32_t n = f.handle->header()->n_targets;
    for (int k = 0; k < std::min(n, 8); ++k) {
      const int32_t t = n <= 8 ? k : static_cast<int32_t>(static_cast<int64_t>(k) * (n - 1) / 7);
      f.tids.push_back(t);
      f.regions += " " + quoted("{" + std::string(f.handle->header()->target_name[t]) + "}");
    }
    views += "samtools view " + bam + " > " + bam + ".all\n";
    views += (f.regions.empty() ? ": " : "samtools view " + bam + f.regions) + " > " + bam + ".regions\n";
    views += "samtools view " + bam + " '*' > " + bam + ".unplaced\n";
    ok.push_back(std::move(f));
  }
  testutil::writeFile(dir.file("views.sh"), views);
  testutil::runShell("sh " + dir.file("views.sh"));

  for (Fixture& f : ok) {
    SCOPED_TRACE(names[f.index]);
    const std::string bam = dir.file("f" + std::to_string(f.index) + ".bam");
    BAMHandle& h = *f.handle;
    std::string all;
    bam1_t* rec = nullptr;
    while (h.bam_read1(rec) > 0) {
      bam_format_sam(h.header(), rec, all);
      all += '\n';
    }
    bam_destroy1(rec);
    EXPECT_EQ(firstDifference(all, testutil::readFile(bam + ".all")), "");
    std::unique_ptr<BAMHandle::FetchState> st = h.newFetchState();
    std::string regions;
    for (int32_t t : f.tids) regions += dumpWindow(h, *st, t, static_cast<int32_t>(h.header()->target_len[t]));
    EXPECT_EQ(firstDifference(regions, testutil::readFile(bam + ".regions")), "");
    EXPECT_EQ(firstDifference(dumpWindow(h, *st, -1, 0), testutil::readFile(bam + ".unplaced")), "");
  }
  EXPECT_GE(ok.size(), 30u) << "skipped:" << skipped;
}

}  // namespace
