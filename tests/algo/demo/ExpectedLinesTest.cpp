// The lines a Dedup run leaves to the end of the run, and the pages of far
// lines its engines read: on far pairs between two contigs whose score file
// is written from the reads, complete or damaged, checked in memory and
// through sorted runs in a scratch folder, on one thread and on several.

#include "algo/demo/ExpectedLines.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/demo/OwnLineReader.h"
#include "algo/demo/ScoreInfo.h"
#include "base/InputError.h"
#include "base/coop.h"
#include "readdata/vcf/VCFCache.h"
#include "SamReads.h"

namespace {

using demotest::samLine;
using demotest::SamReads;

constexpr const char* kScoreHeader =
    "##fileformat=VCFv4.2\n##contig=<ID=c1,length=100000>\n##contig=<ID=c2,length=50000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

size_t filesIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Pairs p0..p(n-1) with one end on c1 and the other on c2 (far), and pairs
// q0.. within c1 whose ends lie 5,000 to 20,000 bases apart; the score file
// of every far read (no reduce), made as LocusCollector makes it, without
// the lines of the names in drop and with the 5' end of those in shift
// moved by one.
class FarPairs {
 public:
  FarPairs() : reads_(samLines()) {}

  std::string scoreFile(const std::string& name, const std::vector<std::string>& drop = {},
                        const std::vector<std::string>& shift = {}) {
    std::string lines;
    for (const char* contig : {"c1", "c2"}) {
      std::vector<Read*> list = reads_.reads(contig);
      char* buf = nullptr;
      size_t size = 0;
      FILE* out = open_memstream(&buf, &size);
      ScoreInfoParam p;
      p.scoreInfoReduce = 0;
      writeScoreInfoLines(0, 100000, list, kScoreInfoMask, p, out, 0);
      fclose(out);
      lines.append(buf, size);
      free(buf);
    }
    std::string kept;
    for (size_t at = 0; at < lines.size();) {
      const size_t nl = lines.find('\n', at);
      std::string line = lines.substr(at, nl - at);
      at = nl + 1;
      const std::string readName = line.substr(line.rfind(';') + 1);
      if (std::find(drop.begin(), drop.end(), readName) != drop.end()) continue;
      if (std::find(shift.begin(), shift.end(), readName) != shift.end()) {
        const size_t info = line.rfind('\t') + 1, semi = line.find(';', info);
        line = line.substr(0, info) + std::to_string(std::stol(line.substr(info, semi - info)) + 1) + line.substr(semi);
      }
      kept += line + "\n";
    }
    const std::string text = dir_.file(name + ".txt"), gz = dir_.file(name);
    testutil::writeFile(text, kept);
    testutil::writeFile(dir_.file("header"), kScoreHeader);
    const testutil::CommandResult r =
        testutil::runShell("(cat " + dir_.file("header") + "; LC_ALL=C sort -k1,1 -k2,2n -k8,8 " + text +
                           ") | bgzip > " + gz + " && tabix -p vcf " + gz);
    EXPECT_EQ(r.status, 0) << r.err;
    return gz;
  }

  SamReads& reads() { return reads_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  static std::string samLines() {
    std::string sam;
    for (int i = 0; i < 300; ++i) {
      const int a = 101 + i * 311 % 99000, b = 51 + i * 157 % 49000;
      const std::string n = "p" + std::to_string(i);
      sam += samLine(n, 0x61, "c1", a, "10M", "c2", b) + samLine(n, 0x91, "c2", b, "10M", "c1", a);
    }
    for (int i = 0; i < 300; ++i) {
      const int a = 101 + i * 233 % 70000, b = a + 5000 + i * 53 % 15000;
      const std::string n = "q" + std::to_string(i);
      sam += samLine(n, 0x63, "c1", a, "10M", "=", b) + samLine(n, 0x93, "c1", b, "10M", "=", a);
    }
    return sam;
  }

  testutil::TempDir dir_;
  SamReads reads_;
};

// Every far read's own line expected, ten reads a list.
void expectAll(FarPairs& pairs, ExpectedLineStore* store) {
  for (const char* contig : {"c1", "c2"}) {
    ExpectedLineList list;
    for (Read* r : pairs.reads().reads(contig)) {
      list.add(*r, true, readScore(*r));
      if (list.size() == 10) store->add(&list);
    }
    store->add(&list);
  }
}

TEST(ExpectedLines, TheCheckFindsTheFirstFaultInFileOrderWhereverTheLinesWait) {
  FarPairs pairs;
  struct Case {
    const char* name;
    std::vector<std::string> drop, shift;
    const char* refusal;  // null: the files pass
  };
  // The first fault in the file's order is refused, not the first name: q7's
  // line at c1:1732 comes before p40's at c1:12541, and q11's at c1:2664
  // before p9's at c1:2900.
  const std::vector<Case> cases = {
      {"whole.txt.gz", {}, {}, nullptr},
      {"short.txt.gz", {"p40", "q7"}, {}, "lacks the line of read q7"},
      {"shifted.txt.gz", {}, {"p9"}, "gives read p9"},
      {"both.txt.gz", {"p9"}, {"q11"}, "gives read q11"},
  };
  thread_coop pool;
  pool.start(3);
  for (const Case& c : cases) {
    const std::string path = pairs.scoreFile(c.name, c.drop, c.shift);
    std::vector<std::unique_ptr<VCFCache>> files;
    files.emplace_back(new VCFCache(path.c_str(), GenomeIndex::Param(), VCFCache::kTabularRecords));
    ScoreInfoFix fix;
    fix.files = {path};
    for (size_t bound : {ExpectedLineStore::kMemoryBound, size_t(0)}) {
      for (thread_coop* p : {static_cast<thread_coop*>(nullptr), &pool}) {
        // Contigs whole, or cut into pieces of some forty lines.
        for (size_t piece : {ExpectedLineStore::kPieceLines, size_t(40)}) {
          SCOPED_TRACE(std::string(c.name) + (bound ? " in memory" : " in runs") + (p ? " on a pool" : "") +
                       (piece < 100 ? " in pieces" : ""));
          const std::string scratch = pairs.dir() + "/scratch";
          ASSERT_EQ(testutil::runShell("rm -rf " + scratch + " && mkdir " + scratch).status, 0);
          ExpectedLineStore store(bound);
          store.setTempDir(scratch);
          store.setPieceLines(piece);
          expectAll(pairs, &store);
          EXPECT_EQ(store.size(), 1200u);
          // 120 lists of ten, each its own run, merged in rounds.
          EXPECT_EQ(store.runCount(), bound ? 0u : 120u);
          EXPECT_EQ(filesIn(scratch), store.runCount());
          std::string error;
          try {
            store.check(files, fix, pairs.reads().header(), p);
          } catch (const InputError& e) {
            error = e.what();
          }
          if (c.refusal) {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
            EXPECT_NE(error.find("make it again with driver"), std::string::npos) << error;
          } else {
            EXPECT_EQ(error, "");
          }
          EXPECT_EQ(filesIn(scratch), 0u);
          EXPECT_EQ(store.size(), 0u);
        }
      }
    }
  }
  pool.leave();
  pool.join();
}

TEST(ExpectedLines, ALineNotRequiredMayBeMissingButNotWrong) {
  FarPairs pairs;
  const std::string missing = pairs.scoreFile("m.txt.gz", {"p3"}), wrong = pairs.scoreFile("w.txt.gz", {}, {"p3"});
  for (const std::string& path : {missing, wrong}) {
    std::vector<std::unique_ptr<VCFCache>> files;
    files.emplace_back(new VCFCache(path.c_str(), GenomeIndex::Param(), VCFCache::kTabularRecords));
    ScoreInfoFix fix;
    fix.files = {path};
    ExpectedLineStore store;
    store.setTempDir(pairs.dir());
    ExpectedLineList list;
    for (Read* r : pairs.reads().reads("c1")) list.add(*r, false, readScore(*r));
    store.add(&list);
    if (path == missing) {
      EXPECT_NO_THROW(store.check(files, fix, pairs.reads().header()));
    } else {
      EXPECT_THROW(store.check(files, fix, pairs.reads().header()), InputError);
    }
  }
}

// The engines' look-ups of far lines: every read's own line is found, by
// steps moving along c1 as Dedup's do, whatever the cache holds; with room
// for the band of pages the steps ask for, each line is read about once.
TEST(OwnLineReader, PagesServeMovingStepsAndEachLineIsReadAboutOnce) {
  FarPairs pairs;
  const std::string path = pairs.scoreFile("s.txt.gz");
  std::vector<std::unique_ptr<VCFCache>> files;
  files.emplace_back(new VCFCache(path.c_str(), GenomeIndex::Param(), VCFCache::kTabularRecords));
  ScoreInfoFix fix;
  fix.files = {path};
  ExpectedLineStore store;
  std::vector<Read*> list = pairs.reads().reads("c1");
  for (size_t cache : {OwnLineReader::kCacheBytes, size_t(1)}) {
    SCOPED_TRACE(cache);
    OwnLineReader reader(files, fix, &store, cache);
    size_t asked = 0, found = 0;
    for (uint32_t step = 0; step < 100000; step += 1000) {
      std::vector<const Read*> here;
      for (const Read* r : list)
        if (r->start >= step && r->start < step + 1000) here.push_back(r);
      std::vector<OwnLineSource::Line> lines;
      reader.find(here, &lines);
      ASSERT_EQ(lines.size(), here.size());
      for (size_t i = 0; i < here.size(); ++i) {
        ++asked;
        if (!lines[i].found) continue;
        ++found;
        EXPECT_EQ(lines[i].info.fivePrime, unclippedFivePrime(*here[i]));
        EXPECT_EQ(lines[i].info.score, readScore(*here[i]));
      }
    }
    EXPECT_EQ(asked, 900u);
    EXPECT_EQ(found, asked);
    // 1,200 lines; a page read also reads the line after it.
    if (cache > 1) {
      EXPECT_LE(reader.linesRead(), 1200u + 100000 / 16384 + 50000 / 16384 + 2);
    }
  }
}

}  // namespace
