#include "readdata/cram/CRAMImpl.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/coop.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramIo.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace {

std::vector<std::string> cramReaderLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Columns 1-11 of SAM lines.
std::string firstColumns(const std::string& sam) {
  std::string out;
  for (const std::string& l : cramReaderLines(sam)) {
    size_t at = 0;
    for (int tabs = 0; tabs < 11 && at != std::string::npos; ++tabs) at = l.find('\t', at + 1);
    out += l.substr(0, at) + "\n";
  }
  return out;
}

void writeGz(const std::string& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  ASSERT_EQ(gzclose(f), Z_OK);
}

// A small multi-container CRAM of data/slice.sam with its samtools index.
std::string makeCram(const testutil::TempDir& dir, const std::string& name, const std::string& options) {
  const std::string cram = dir.file(name), ref = testutil::dataPath("ref.fa");
  std::string opts;
  std::istringstream in(options);
  std::string one;
  while (std::getline(in, one, ',')) opts += " --output-fmt-option " + one;
  auto made = testutil::runShell("samtools view -C -T " + ref + opts + " -o " + cram + " " +
                                 testutil::dataPath("slice.sam") + " && samtools index " + cram);
  EXPECT_EQ(made.status, 0) << made.err;
  return cram;
}

// The records of [beg, end) of contig 0 through a fetch state, as SAM.
std::string fetch(BAMHandle& h, BAMHandle::FetchState& state, int32_t tid, int32_t beg, int32_t end, int32_t prevEnd) {
  std::string out, line;
  state.query(tid, beg, end, prevEnd);
  for (; state.record; state.next()) {
    line.clear();
    bam_format_sam(h.header(), state.record, line);
    out += line + "\n";
  }
  return out;
}

// Region queries answer what samtools prints for the region: through the
// .crai of samtools, through ours, and through the .bai form.
TEST(CramReaderTest, RegionQueriesEqualThePeer) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa");
  const std::string cram = makeCram(dir, "r.cram", "seqs_per_slice=20,slices_per_container=2");
  const std::string own = dir.file("own.cram"), baiOnly = dir.file("bai.cram");
  ASSERT_EQ(testutil::runShell("cp " + cram + " " + own + " && cp " + cram + " " + baiOnly).status, 0);
  {
    cram_fd* fd = cram_open(own.c_str(), "rb");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(cram_index_build(fd, own + ".crai", true), 0);
    cram_close(fd);
  }
  EXPECT_EQ(testutil::runShell("zcat " + own + ".crai").out, testutil::runShell("zcat " + cram + ".crai").out);
  convertCraiToBai(cram + ".crai", baiOnly + ".bai", 1);
  FAHandle fasta(ref.c_str());
  std::mt19937 rng(5);
  struct Region {
    int32_t beg, end;
    std::string expected;
  };
  std::vector<Region> regions;
  for (int i = 0; i < 20; ++i) {
    const int32_t beg = 99700 + static_cast<int32_t>(rng() % 2000);
    const int32_t end = beg + 1 + static_cast<int32_t>(rng() % 400);
    auto peer = testutil::runShell("samtools view -T " + ref + " " + cram + " NC_016833.1:" + std::to_string(beg + 1) +
                                   "-" + std::to_string(end));
    regions.push_back({beg, end, firstColumns(peer.out)});
  }
  // Slices read ahead and decoded on a pool give the same answers.
  thread_coop pool;
  pool.start(3);
  const std::pair<std::string, bool> files[] = {{cram, false}, {own, false}, {baiOnly, true}, {cram, true}};
  for (const auto& [file, ahead] : files) {
    SCOPED_TRACE(file + (ahead ? " read ahead" : ""));
    std::unique_ptr<BAMHandle> h = openAlignmentFile(file, &fasta, true);
    if (ahead) h->setThreadCoop(&pool, nullptr, nullptr);
    h->readHeader();
    EXPECT_EQ(dynamic_cast<CramIndex*>(h->index())->isBaiForm(), file == baiOnly);
    auto state = h->newFetchState();
    for (const Region& r : regions) {
      const std::string ours = firstColumns(fetch(*h, *state, 0, r.beg, r.end, -1));
      EXPECT_TRUE(ours == r.expected) << r.beg << "-" << r.end << ": " << cramReaderLines(ours).size()
                                      << " records, expected " << cramReaderLines(r.expected).size();
    }
    // Touching windows continue without a seek and deliver each record
    // once: together they give the whole span.
    const int64_t seeks = h->stats().seeks;
    std::string joined;
    for (int32_t at = 99800, prev = -1; at < 101600; prev = at, at += 150)
      joined += fetch(*h, *state, 0, at, at + 150, prev == -1 ? -1 : at);
    EXPECT_LE(h->stats().seeks - seeks, 1);
    auto whole = testutil::runShell("samtools view -T " + ref + " " + cram + " NC_016833.1:99801-101600");
    EXPECT_TRUE(firstColumns(joined) == firstColumns(whole.out))
        << cramReaderLines(joined).size() << " records, expected " << cramReaderLines(whole.out).size();
    // Nothing beyond the reads; no unplaced reads, asked twice.
    EXPECT_EQ(fetch(*h, *state, 0, 150000, 160000, -1), "");
    EXPECT_EQ(fetch(*h, *state, -1, 0, 0, -1), "");
    EXPECT_EQ(fetch(*h, *state, -1, 0, 0, -1), "");
  }
  pool.leave();
  pool.join();
}

// Reading from the start: every record in file order, and the unplaced
// reads through their index entry.
TEST(CramReaderTest, WholeFileAndUnplacedReads) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa");
  const std::string cram = testutil::dataPath("sample.cram");
  FAHandle fasta(ref.c_str());
  std::unique_ptr<BAMHandle> h = openAlignmentFile(cram, &fasta, true);
  ASSERT_EQ(h->readHeader(), 0);
  EXPECT_EQ(h->formatName(), "CRAM");
  EXPECT_EQ(h->indexSuffix(), ".crai");
  auto unplaced = testutil::runShell("samtools view -T " + ref + " " + cram + " '*'");
  ASSERT_FALSE(unplaced.out.empty());
  auto state = h->newFetchState();
  EXPECT_EQ(firstColumns(fetch(*h, *state, -1, 0, 0, -1)), firstColumns(unplaced.out));
  // A clone reads on its own, with its own reference.
  std::unique_ptr<BAMHandle> c = h->clone();
  FAHandle own(ref.c_str());
  c->setReference(&own);
  c->setHeader(nullptr);
  bam1_t* rec = nullptr;
  int64_t n = 0;
  while (c->bam_read1(rec) > 0) ++n;
  bam_destroy1(rec);
  EXPECT_EQ(std::to_string(n) + "\n", testutil::runShell("samtools view -c -T " + ref + " " + cram).out);
}

// Clones decode on their own threads, each with its own reference handle,
// half of them reading ahead on a shared pool, and see every record
// (scripts/tsan-cram.sh runs this under ThreadSanitizer).
TEST(CramReaderTest, ClonesDecodeOnThreads) {
  const std::string ref = testutil::dataPath("ref.fa"), cram = testutil::dataPath("sample.cram");
  FAHandle fasta(ref.c_str());
  std::unique_ptr<BAMHandle> h = openAlignmentFile(cram, &fasta, true);
  h->readHeader();
  thread_coop pool;
  pool.start(2);
  const int kThreads = 4;
  std::vector<int64_t> counts(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      FAHandle own(ref.c_str());
      std::unique_ptr<BAMHandle> c = h->clone();
      c->setReference(&own);
      if (t % 2) c->setThreadCoop(&pool, nullptr, nullptr);
      auto state = c->newFetchState();
      // Each thread a different order of windows over the first contig.
      for (int w = 0; w < 4; ++w) {
        const int32_t beg = ((w * (2 * t + 1)) % 4) * 27000;
        state->query(0, beg, beg + 27000, -1);
        for (; state->record; state->next())
          if (state->record->core.pos >= beg) ++counts[static_cast<size_t>(t)];
      }
      state.reset();
      c.reset();
      BAMHandle::releaseReference(&own);
    });
  }
  for (auto& th : threads) th.join();
  pool.leave();
  pool.join();
  const std::string expected = testutil::runShell("samtools view -c -T " + ref + " " + cram + " NC_016833.1:1-108000").out;
  for (int64_t n : counts) EXPECT_EQ(std::to_string(n) + "\n", expected);
}

// A reference of six small contigs and reads on all but the fourth, some
// pairs across contigs and a few unplaced reads, written by samtools with
// slices that hold several contigs each: the records of every contig, and
// of windows over them in any order, read as samtools reads them, from
// every slice decoded once whatever reads it (the handle, its clones on
// threads, read ahead or not, the driver at -t 1 and 3, over intervals or
// not).
TEST(CramReaderTest, SlicesOfSeveralContigsAreDecodedOnce) {
  testutil::TempDir dir;
  const std::string ref = dir.file("six.fa"), sam = dir.file("six.sam");
  const int kContigs = 6, kLength = 1200, kRead = 50;
  std::mt19937 rng(17);
  std::vector<std::string> bases(kContigs);
  {
    std::ofstream fa(ref), out(sam);
    out << "@HD\tVN:1.6\tSO:coordinate\n";
    for (int c = 0; c < kContigs; ++c) {
      for (int i = 0; i < kLength; ++i) bases[static_cast<size_t>(c)] += "ACGT"[rng() % 4];
      fa << ">m" << c + 1 << "\n";
      for (int i = 0; i < kLength; i += 60) fa << bases[static_cast<size_t>(c)].substr(static_cast<size_t>(i), 60) << "\n";
      out << "@SQ\tSN:m" << c + 1 << "\tLN:" << kLength << "\n";
    }
    out << "@RG\tID:g\tSM:s\n";
    for (int c = 0; c < kContigs; ++c) {
      if (c == 3) continue;
      std::vector<int> starts;
      for (int i = 0; i < 40; ++i) starts.push_back(static_cast<int>(rng() % (kLength - kRead)));
      std::sort(starts.begin(), starts.end());
      for (size_t i = 0; i < starts.size(); ++i) {
        // Every fifth read of the first contigs has its mate on the last.
        const bool paired = c < 3 && i % 5 == 0;
        out << "r" << c << "_" << i << "\t" << (paired ? 97 : 0) << "\tm" << c + 1 << "\t" << starts[i] + 1
            << "\t60\t" << kRead << "M\t" << (paired ? "m6" : "*") << "\t" << (paired ? 600 : 0) << "\t0\t"
            << bases[static_cast<size_t>(c)].substr(static_cast<size_t>(starts[i]), kRead) << "\t*\tRG:Z:g\n";
      }
    }
    for (int i = 0; i < 5; ++i) out << "u" << i << "\t4\t*\t0\t0\t*\t*\t0\t0\t" << std::string(kRead, 'A') << "\t*\tRG:Z:g\n";
  }
  testutil::shellOutput("samtools faidx " + ref);
  struct Layout {
    const char* name;
    const char* file;
    const char* options;
  };
  const Layout layouts[] = {
      {"one slice", "one.cram", "seqs_per_slice=1000"},
      {"slices of 70 in containers of 2", "seventy.cram", "seqs_per_slice=70,slices_per_container=2"},
      {"slices of 50 in one container", "fifty.cram", "seqs_per_slice=50,slices_per_container=5"},
  };
  FAHandle fasta(ref.c_str());
  thread_coop pool;
  pool.start(2);
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string cram = dir.file(layout.file);
    std::string opts = " --output-fmt-option multi_seq_per_slice=1";
    std::istringstream in(layout.options);
    for (std::string one; std::getline(in, one, ',');) opts += " --output-fmt-option " + one;
    testutil::shellOutput("samtools view -C -T " + ref + opts + " -o " + cram + " " + sam + " && samtools index " + cram);
    // Slices are named by their container and landmark in the index, once
    // for each contig they hold.
    const std::vector<std::string> entries = cramReaderLines(testutil::runShell("zcat " + cram + ".crai").out);
    std::set<std::string> slices;
    for (const std::string& e : entries) {
      std::istringstream f(e);
      std::string refid, start, span, offset, landmark;
      f >> refid >> start >> span >> offset >> landmark;
      slices.insert(offset + " " + landmark);
    }
    ASSERT_LT(slices.size(), entries.size() - 1);
    auto peer = [&](const std::string& region) {
      return firstColumns(testutil::runShell("samtools view -T " + ref + " " + cram + " " + region).out);
    };
    std::vector<std::string> contigs;
    for (int c = 0; c < kContigs; ++c) contigs.push_back(peer("m" + std::to_string(c + 1)));

    // The slices a handle (with the clones made of it) has decoded.
    auto decoded = [](BAMHandle& h) { return static_cast<CRAMImpl&>(h).codec()->counters[4]; };
    // Contigs in order, then windows over them in order, going back within
    // a contig and within a slice, as the shards of a run read them.
    for (bool windows : {false, true}) {
      SCOPED_TRACE(windows ? "windows" : "contigs");
      std::unique_ptr<BAMHandle> h = openAlignmentFile(cram, &fasta, true);
      h->readHeader();
      auto state = h->newFetchState();
      if (!windows) {
        for (int c = 0; c < kContigs; ++c)
          EXPECT_EQ(firstColumns(fetch(*h, *state, c, 0, kLength, -1)), contigs[static_cast<size_t>(c)]) << "m" << c + 1;
        EXPECT_EQ(firstColumns(fetch(*h, *state, -1, 0, 0, -1)), peer("'*'"));
      } else {
        struct Window {
          int32_t tid, beg, end;
        };
        const Window table[] = {{0, 0, 300}, {0, 900, 1000}, {0, 200, 600}, {1, 0, 1200},  {2, 700, 1100},
                                {2, 100, 400}, {3, 0, 1200}, {4, 1000, 1200}, {4, 0, 100}, {5, 500, 900}};
        for (const Window& w : table) {
          const std::string region =
              "m" + std::to_string(w.tid + 1) + ":" + std::to_string(w.beg + 1) + "-" + std::to_string(w.end);
          EXPECT_EQ(firstColumns(fetch(*h, *state, w.tid, w.beg, w.end, -1)), peer(region)) << region;
        }
      }
      // Windows need not reach every slice.
      if (windows)
        EXPECT_LE(decoded(*h), static_cast<int64_t>(slices.size()));
      else
        EXPECT_EQ(decoded(*h), static_cast<int64_t>(slices.size()));
    }

    // Clones on threads, each its own order of contigs after the unplaced
    // reads (which end the file), half of them reading ahead on a pool.
    std::unique_ptr<BAMHandle> h = openAlignmentFile(cram, &fasta, true);
    h->readHeader();
    const int kThreads = 4;
    std::vector<std::unique_ptr<BAMHandle>> clones;
    for (int t = 0; t < kThreads; ++t) clones.push_back(h->clone());
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        FAHandle own(ref.c_str());
        std::unique_ptr<BAMHandle>& c = clones[static_cast<size_t>(t)];
        c->setReference(&own);
        c->setHeader(h->header());
        if (t % 2) c->setThreadCoop(&pool, nullptr, nullptr);
        auto s = c->newFetchState();
        got[static_cast<size_t>(t)] = fetch(*c, *s, -1, 0, 0, -1);
        for (int i = 0; i < kContigs; ++i)
          got[static_cast<size_t>(t)] += fetch(*c, *s, (i * (t + 1) + t) % kContigs, 0, kLength, -1);
        s.reset();
        c.reset();
        BAMHandle::releaseReference(&own);
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      std::string expected = peer("'*'");
      for (int i = 0; i < kContigs; ++i) expected += contigs[static_cast<size_t>((i * (t + 1) + t) % kContigs)];
      EXPECT_EQ(firstColumns(got[static_cast<size_t>(t)]), expected) << "thread " << t;
    }
    EXPECT_EQ(decoded(*h), static_cast<int64_t>(slices.size()));
    h.reset();

    // The driver, its shards on one thread or three, over the whole file
    // or over intervals on five of the contigs.
    const std::string bed = dir.file("five.bed"), out = dir.file("out.bam");
    {
      std::ofstream b(bed);
      b << "m1\t100\t700\nm2\t0\t1200\nm3\t900\t1100\nm5\t10\t20\nm5\t600\t800\nm6\t0\t50\n";
    }
    for (const char* threadCount : {"1", "3"}) {
      for (bool intervals : {false, true}) {
        SCOPED_TRACE(std::string("-t ") + threadCount + (intervals ? " --interval" : ""));
        const auto run = testutil::runShell("cram_dumpstat=1 " + testutil::driverExe() + " -t " + threadCount +
                                            " -r " + ref + " -i " + cram + (intervals ? " --interval " + bed : "") +
                                            " --algo ReadWriter " + out);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string expected =
            intervals ? testutil::runShell("samtools view -T " + ref + " -M -L " + bed + " " + cram).out
                      : testutil::runShell("samtools view -T " + ref + " " + cram).out;
        EXPECT_EQ(firstColumns(testutil::runShell("samtools view " + out).out), firstColumns(expected));
        // The input's reader states the totals of its clones, the walkers'.
        int64_t decoded = 0;
        for (const std::string& line : cramReaderLines(run.err)) {
          long containers = 0, slicesDecoded = 0;
          if (sscanf(line.c_str(), "cram stat: total %ld/%ld/", &containers, &slicesDecoded) == 2)
            decoded = std::max<int64_t>(decoded, slicesDecoded);
        }
        EXPECT_GE(decoded, 1) << run.err;
        if (intervals)
          EXPECT_LE(decoded, static_cast<int64_t>(slices.size())) << run.err;
        else
          EXPECT_EQ(decoded, static_cast<int64_t>(slices.size())) << run.err;
      }
    }
  }
  pool.leave();
  pool.join();
}

// Slices read ahead of a region on a pool are decoded ahead only where they
// start within CRAMImpl::kReadAheadBases past the region's end: a region in
// a slice of 400 kb decoded the next two slices too, for nothing. One near
// the next slice's start still has that slice decoded ahead.
TEST(CramReaderTest, SlicesFarPastARegionAreNotDecodedAhead) {
  testutil::TempDir dir;
  const std::string ref = dir.file("far.fa"), sam = dir.file("far.sam"), cram = dir.file("far.cram");
  // A read every 2 kb of 2 Mb, 200 to a slice: slices start every 400 kb.
  const int kLength = 2000000, kRead = 50;
  std::mt19937 rng(3);
  std::string bases;
  for (int i = 0; i < kLength; ++i) bases += "ACGT"[rng() % 4];
  {
    std::ofstream fa(ref), out(sam);
    fa << ">c1\n";
    for (int i = 0; i < kLength; i += 60) fa << bases.substr(static_cast<size_t>(i), 60) << "\n";
    out << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" << kLength << "\n";
    for (int at = 0; at + kRead <= kLength; at += 2000)
      out << "r" << at << "\t0\tc1\t" << at + 1 << "\t60\t" << kRead << "M\t*\t0\t0\t"
          << bases.substr(static_cast<size_t>(at), kRead) << "\t*\n";
  }
  testutil::shellOutput("samtools faidx " + ref + " && samtools view -C -T " + ref +
                        " --output-fmt-option seqs_per_slice=200 -o " + cram + " " + sam + " && samtools index " + cram);
  FAHandle fasta(ref.c_str());
  thread_coop pool;
  pool.start(3);
  struct Case {
    const char* what;
    int32_t beg, end;
    int64_t decoded;
  } cases[] = {
      {"a region far from the next slice", 1000, 2000, 1},
      {"a region near the next slice", 350000, 351000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<BAMHandle> h = openAlignmentFile(cram, &fasta, true);
    h->readHeader();
    std::unique_ptr<BAMHandle> clone = h->clone();
    clone->setReference(&fasta);
    clone->setHeader(h->header());
    clone->setThreadCoop(&pool, nullptr, nullptr);
    auto state = clone->newFetchState();
    const std::string region = "c1:" + std::to_string(c.beg + 1) + "-" + std::to_string(c.end);
    EXPECT_EQ(firstColumns(fetch(*clone, *state, 0, c.beg, c.end, -1)),
              firstColumns(testutil::runShell("samtools view -T " + ref + " " + cram + " " + region).out));
    // The clone's slices, those decoded ahead with them, are its handle's
    // once it closes.
    state.reset();
    clone.reset();
    EXPECT_EQ(static_cast<CRAMImpl&>(*h).codec()->counters[4], c.decoded);
  }
  pool.leave();
  pool.join();
}

// Option keys: strict values, unknown keys listed in key order after the
// help text, the mode deciding which keys exist.
TEST(CramReaderTest, OptionKeys) {
  const std::string cram = testutil::dataPath("sample.cram");
  FAHandle fasta(testutil::dataPath("ref.fa").c_str());
  struct Case {
    std::map<std::string, std::string> options;
    const char* error;  // null: accepted
  };
  const std::vector<Case> cases = {
      {{{"decode_md", "0"}, {"ignore_md5", ""}, {"bam_compression", "9"}}, nullptr},
      {{{"verbose", "0"}, {"ignore_crc32", "1"}}, nullptr},
      {{{"zeta", "1"}, {"alpha", "2"}}, "cram_read_options: Unknown option keys: alpha, zeta"},
      {{{"version", "3.0"}}, "cram_read_options: Unknown option keys: version"},
      {{{"decode_md", "abc"}}, "cram_read_options: Invalid decode_md value abc"},
      {{{"decode_md", "2"}}, "cram_read_options: Invalid decode_md value 2"},
      {{{"ignore_md5", "1x"}}, "cram_read_options: Invalid ignore_md5 value 1x"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<BAMHandle> h = openAlignmentFile(cram, &fasta, false);
    if (!c.error) {
      EXPECT_TRUE(h->setOptions(c.options));
      continue;
    }
    try {
      h->setOptions(c.options);
      ADD_FAILURE() << c.error;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  std::unique_ptr<BAMHandle> h = openAlignmentFile(cram, &fasta, false);
  h->setOptions({{"decode_md", ""}});
  EXPECT_EQ(static_cast<CRAMImpl*>(h.get())->codec()->decode_md, 1);
  h->setOptions({{"decode_md", "0"}});
  EXPECT_EQ(static_cast<CRAMImpl*>(h.get())->codec()->decode_md, 0);
}

// .crai loading refuses damage instead of skipping it; lookups before,
// between and after slices; nested entries stay below their parent.
TEST(CramReaderTest, CraiLoadingAndLookup) {
  testutil::TempDir dir;
  const std::string crai = dir.file("x.crai");
  struct Bad {
    const char* text;
    const char* what;
  };
  for (const Bad& b : {Bad{"0\t1\t10\t100\t5\t50\nnot a line\n", "line 2: not six numbers"},
                       Bad{"0\t1\t10\t100\t5\n", "line 1: not six numbers"},
                       Bad{"-2\t1\t10\t100\t5\t50\n", "line 1: reference id out of range"},
                       Bad{"3\t1\t10\t100\t5\t50\n", "line 1: reference id out of range"},
                       Bad{"0\t1\t10\t100\t5\t50\n1\t1\t10\t200\t5\t50\n0\t20\t10\t300\t5\t50\n",
                           "line 3: reference id comes back"},
                       Bad{"0\t1\t-4\t100\t5\t50\n", "line 1: negative value"},
                       Bad{"0\t2\t2147483647\t100\t5\t50\n", "line 1: start or span out of range"}}) {
    writeGz(crai, b.text);
    std::vector<cram_index> roots;
    std::string error;
    EXPECT_FALSE(cram_index_load(roots, crai, 2, &error)) << b.text;
    EXPECT_NE(error.find(b.what), std::string::npos) << error;
  }
  // A slice reaching the last position a contig can have: its end is
  // worked out without overflowing on the way.
  {
    writeGz(crai, "0\t1\t2147483647\t100\t5\t50\n");
    std::vector<cram_index> roots;
    std::string error;
    ASSERT_TRUE(cram_index_load(roots, crai, 2, &error)) << error;
    ASSERT_EQ(roots.size(), 2u);
    ASSERT_EQ(roots[1].e.size(), 1u);
    EXPECT_EQ(roots[1].e[0].end, INT32_MAX);
  }
  // Slices 1-100, 50-60 (nested), 201-300 on contig 1; unplaced at the end.
  writeGz(crai, "1\t1\t100\t10\t5\t50\n1\t50\t11\t10\t55\t50\n1\t201\t100\t20\t5\t50\n-1\t0\t0\t30\t5\t50\n");
  std::vector<cram_index> roots;
  std::string error;
  ASSERT_TRUE(cram_index_load(roots, crai, 2, &error)) << error;
  ASSERT_EQ(roots.size(), 3u);
  ASSERT_EQ(roots[2].e.size(), 2u);
  EXPECT_EQ(roots[2].e[0].e.size(), 1u);
  const int n = static_cast<int>(roots.size());
  struct Query {
    int refid, pos;
    int64_t offset;  // -1: none
  };
  for (const Query& q : {Query{1, 1, 10}, Query{1, 55, 10}, Query{1, 150, 10}, Query{1, 250, 20},
                         Query{1, 5000, 20}, Query{0, 1, -1}, Query{-1, 0, 30}, Query{2, 1, -1}, Query{-2, 1, -1}}) {
    const cram_index* e = cram_index_query(roots.data(), n, q.refid, q.pos);
    EXPECT_EQ(e ? e->offset : -1, q.offset) << q.refid << ":" << q.pos;
  }
}

// A .crai that loads but does not describe its CRAM file is refused before
// any query trusts it, naming what does not match; so is a driver run on it.
TEST(CramReaderTest, CraiEntriesAreCheckedAgainstTheFile) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa");
  FAHandle fasta(ref.c_str());
  // Seven slices, two to a container.
  const std::string cram = makeCram(dir, "c.cram", "version=3.0,seqs_per_slice=50,slices_per_container=2");
  std::vector<std::vector<long long>> good;
  for (const std::string& l : cramReaderLines(testutil::runShell("zcat " + cram + ".crai").out)) {
    std::istringstream in(l);
    good.emplace_back(6);
    for (long long& v : good.back()) in >> v;
  }
  ASSERT_EQ(good.size(), 7u);
  ASSERT_EQ(good[0][3], good[1][3]);  // one container
  EXPECT_NO_THROW(openAlignmentFile(cram, &fasta, true));
  // Field of line set to value, or moved by it; field -1 drops the line.
  struct Case {
    size_t line;
    int field;
    long long value;
    bool moved;
    const char* why;
  };
  const Case cases[] = {
      {1, -1, 0, false, "slice 1 of the container at offset"},
      {6, -1, 0, false, "has no entry"},
      {6, 3, -1, true, "no container starts at offset"},
      {2, 4, 1, true, "names no slice of the container"},
      {1, 4, good[0][4], false, "is not the next slice of the container"},
      {3, 1, 1, true, "has another start or span than its slice"},
      {3, 2, -1, true, "has another start or span than its slice"},
      {4, 5, 1000000, true, "has a size beyond its slice"},
      {6, 0, 1, false, "names another reference than its container"},
  };
  const std::string damaged = dir.file("d.cram");
  ASSERT_EQ(testutil::runShell("cp " + cram + " " + damaged).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string text;
    for (size_t i = 0; i < good.size(); ++i) {
      std::vector<long long> f = good[i];
      if (i == c.line && c.field < 0) continue;
      if (i == c.line) f[size_t(c.field)] = c.moved ? f[size_t(c.field)] + c.value : c.value;
      for (size_t k = 0; k < f.size(); ++k) text += std::to_string(f[k]) + (k + 1 < f.size() ? "\t" : "\n");
    }
    writeGz(damaged + ".crai", text);
    try {
      openAlignmentFile(damaged, &fasta, true);
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Error: Failed to load index file " + damaged + ".crai: ", 0), 0u)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
  // A region query of a run on it ends before it starts: status 1, no
  // output, and the index to make again (then the sort, should the file not
  // be sorted: nothing tells here). So does the index of another file
  // (before: "no container starts at offset 629 of the CRAM file", no fix).
  // The index made again as printed, the run reads the file.
  const std::string out = dir.file("out.bam");
  const std::string fix = "; it is damaged, or was made for another file or before the file last changed: index it "
                          "again with samtools index " + damaged + "; should the file not be sorted by coordinate, "
                          "sort and index it with samtools sort --reference " + ref + " -o " +
                          dir.file("d.cram.sorted.bam") + " " + damaged + " && samtools index " +
                          dir.file("d.cram.sorted.bam") + ", then give -i " + dir.file("d.cram.sorted.bam") + "\n";
  for (const char* other : {"", "sample.cram.crai"}) {
    SCOPED_TRACE(other);
    if (*other) {
      ASSERT_EQ(testutil::runShell("cp " + testutil::dataPath(other) + " " + damaged + ".crai").status, 0);
    }
    const std::vector<std::string> argv = {testutil::driverExe(), "-r", ref, "-i", damaged, "--interval",
                                           "NC_016833.1:100001-101500", "--algo", "ReadWriter", out};
    auto run = testutil::run(argv);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Error: Failed to load index file " + damaged + ".crai: " +
                           (*other ? "no container starts at offset 629 of the CRAM file" : "")),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(fix), std::string::npos) << run.err;
    EXPECT_NE(access(out.c_str(), F_OK), 0);
    const size_t at = run.err.find("index it again with ") + 20;
    ASSERT_EQ(testutil::runShell("cd " + dir.path() + " && " + run.err.substr(at, run.err.find(';', at) - at)).status,
              0);
    run = testutil::run(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(testutil::runShell("samtools view -c " + out).out,
              testutil::runShell("samtools view -c -T " + ref + " " + cram + " NC_016833.1:100001-101500").out);
    ASSERT_EQ(testutil::runShell("rm " + out + "*").status, 0);
  }
}

// The .bai form of an index made before slices were added to the file (the
// .crai of the file's first slices, made into a .bai; no .crai beside it):
// a region past its last slice read none of the reads added. The slices
// past the last one it names are found as the file is opened: a container
// of them after the last one it names, or one more slice in that
// container. The .bai of the whole file is taken.
TEST(CramReaderTest, ABaiFormMadeBeforeSlicesWereAddedIsRefused) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa");
  FAHandle fasta(ref.c_str());
  // Seven slices, two to a container.
  const std::string cram = makeCram(dir, "c.cram", "version=3.0,seqs_per_slice=50,slices_per_container=2");
  const std::vector<std::string> lines = cramReaderLines(testutil::runShell("zcat " + cram + ".crai").out);
  ASSERT_EQ(lines.size(), 7u);
  ASSERT_EQ(testutil::runShell("rm " + cram + ".crai").status, 0);
  struct Case {
    size_t slices;  // named by the index
    const char* why;
  } cases[] = {
      {7, ""},
      {6, "the container at offset "},
      {5, "slice 1 of the container at offset "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slices);
    std::string text;
    for (size_t i = 0; i < c.slices; ++i) text += lines[i] + "\n";
    writeGz(dir.file("first.crai"), text);
    convertCraiToBai(dir.file("first.crai"), cram + ".bai", 1);
    try {
      openAlignmentFile(cram, &fasta, true);
      EXPECT_EQ(*c.why, '\0') << "loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(*c.why, '\0') << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("Error: Failed to load index file " + cram + ".bai: " + c.why, 0), 0u)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("past the last slice it names; it is damaged, or was made for another "
                                           "file or before the file last changed: index it again with samtools "
                                           "index " + cram),
                std::string::npos)
          << e.what();
    }
  }
}

// The .bai form of a CRAM index places reads up to position 536870912
// (2^29): a slice that reaches past it, where reads may start that no bin
// finds, gets none, as a slice that starts there did, where a slice that
// started before it got one that read none of them with status 0; nor is the
// .bai of an earlier file of that name left beside the new one.
TEST(CramReaderTest, NoBaiFormForSlicesPastItsReach) {
  testutil::TempDir dir;
  const std::string crai = dir.file("x.crai"), bai = dir.file("x.bai");
  struct Case {
    const char* slice;  // the second slice's crai line
    const char* past;   // its (start, end) named, empty where it is placed
  } cases[] = {
      {"0\t536870813\t100\t300\t5\t50\n", ""},
      {"0\t536870813\t101\t300\t5\t50\n", "(536870813, 536870913)"},
      {"0\t536870913\t10\t300\t5\t50\n", "(536870913, 536870922)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slice);
    writeGz(crai, std::string("0\t1\t100\t100\t5\t50\n") + c.slice);
    testutil::writeFile(bai, "stale");
    testing::internal::CaptureStderr();
    convertCraiToBai(crai, bai, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    if (*c.past == '\0') {
      EXPECT_EQ(err, "");
      EXPECT_EQ(testutil::readFile(bai).compare(0, 4, "BAI\1"), 0);
      continue;
    }
    EXPECT_EQ(err, std::string("Read with refID 0 alignments ") + c.past +
                       " are out of range for bam index\nRead alignments are out of range for bam index. Skip "
                       "generating " + bai + "\n");
    EXPECT_NE(access(bai.c_str(), F_OK), 0);
  }
}

// Inputs that cannot be read whole fail naming the file.
TEST(CramReaderTest, DamagedAndUnindexedInputs) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa");
  FAHandle fasta(ref.c_str());
  const std::string cram = makeCram(dir, "v.cram", "version=3.0,seqs_per_slice=50");
  const std::string bare = dir.file("bare.cram");
  ASSERT_EQ(testutil::runShell("cp " + cram + " " + bare).status, 0);
  try {
    openAlignmentFile(bare, &fasta, true);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to find index file for " + bare + ", either .crai or .bai"),
              std::string::npos);
  }
  // Without an index a query is an error, not a crash.
  {
    std::unique_ptr<BAMHandle> h = openAlignmentFile(bare, &fasta, false);
    h->readHeader();
    auto state = h->newFetchState();
    EXPECT_THROW(state->query(0, 0, 100, -1), std::runtime_error);
  }
  // Cut at the last container border (end-of-file container gone) and cut
  // inside a container: both fail the read.
  const std::string data = testutil::readFile(cram);
  for (size_t cut : {data.size() - 38, data.size() - 1000}) {
    SCOPED_TRACE(cut);
    const std::string part = dir.file("cut.cram");
    testutil::writeFile(part, data.substr(0, cut));
    std::unique_ptr<BAMHandle> h = openAlignmentFile(part, &fasta, false);
    h->readHeader();
    bam1_t* rec = nullptr;
    try {
      while (h->bam_read1(rec) > 0) {
      }
      ADD_FAILURE() << "read to a clean end";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Failed to read cram file " + part), std::string::npos) << e.what();
    }
    bam_destroy1(rec);
  }
  // A file shorter than a file definition is no CRAM file.
  const std::string tiny = dir.file("tiny.cram");
  testutil::writeFile(tiny, "CRAM\3\0");
  EXPECT_THROW(openAlignmentFile(tiny, &fasta, false), std::runtime_error);
}

// A CRAM file read with a reference other than the one it was written with
// (one base of NC_016823.1 changed) is refused naming the contig, the
// checksum the file holds and the one the reference gives, and asking for
// the reference it was written with (before, "Failed to read cram file X:
// corrupted or truncated file"): the whole contig's where the header has its
// M5, else the digests of the slice's bases; the header's UR, where it has
// one, says where that reference was. Where the reference given has the
// header's M5 (the header given it here), the file is what is damaged.
TEST(CramReaderTest, OtherReferenceIsNamedWithItsChecksums) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa"), cram = testutil::dataPath("sample.cram");
  const std::string other = dir.file("other.fa");
  ASSERT_EQ(testutil::runShell("sed '/^>NC_016823.1/{n;s/^\\(.\\{9\\}\\)G/\\1T/;}' " + ref + " > " + other +
                               " && ! cmp -s " + ref + " " + other + " && samtools faidx " + other)
                .status,
            0);
  auto md5 = [](const std::string& fasta, const std::string& region) {
    const testutil::CommandResult r = testutil::runShell("samtools faidx " + fasta + " " + region +
                                                         " | grep -v '>' | tr -d '\\n' | md5sum | cut -c1-32");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 32);
  };
  const std::string m5 = md5(ref, "NC_016823.1"), otherM5 = md5(other, "NC_016823.1");
  ASSERT_EQ(m5, "ae81034313fefb3cf4f780c41a97c7ac");  // the M5 of the file's header
  // The file's header names no reference of one machine.
  EXPECT_EQ(testutil::runShell("samtools view --no-PG -H " + cram + " | grep -c UR:").out, "0\n");
  // The file with its header's M5 of NC_016823.1 dropped or set to the other
  // reference's, or with a UR added. Headers are replaced in place (-i), and
  // htslib finds no reference through REF_PATH or REF_CACHE, so that no
  // reference on this machine can put an M5 back.
  const std::string none = dir.file("no-references");
  ASSERT_EQ(mkdir(none.c_str(), 0755), 0);
  const std::string urPath = dir.file("written-with.fa");
  auto reheadered = [&](const std::string& name, const std::string& m5Field, const std::string& urField) {
    const std::string path = dir.file(name);
    const testutil::CommandResult r = testutil::runShell(
        "export REF_PATH=" + none + " REF_CACHE=" + none + " && samtools view --no-PG -H " + cram + " | sed '" +
        "s/\tUR:[^\t]*//; s|\tM5:" + m5 + "|" + m5Field + urField + "|' > " + path + ".sam && cp " + cram + " " +
        path + " && samtools reheader --no-PG -i " + path + ".sam " + path + " && samtools index " + path);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  };
  const std::string noM5 = reheadered("nom5.cram", "", ""),
                    otherHeader = reheadered("other.cram", "\tM5:" + otherM5, ""),
                    named = reheadered("named.cram", "\tM5:" + m5, "\tUR:" + urPath);
  const std::string slice = "the bases of NC_016823.1:5-5147 have MD5 " + md5(ref, "NC_016823.1:5-5147") +
                            " in the CRAM file and " + md5(other, "NC_016823.1:5-5147") + " in the reference; ";
  const std::string fix = "give with -r the reference the CRAM file was written with";
  const std::string whole = ": the MD5 of NC_016823.1 is " + m5 + " in the CRAM file's header and " + otherM5 +
                            " in the reference; " + fix;
  struct Case {
    std::string cram, message;
  } cases[] = {
      {cram, "CRAM file " + cram + " was written against another reference than " + other + whole + "\n"},
      {named, "CRAM file " + named + " was written against another reference than " + other + whole +
                  " (its header names " + urPath + ")\n"},
      {noM5, "CRAM file " + noM5 + " was written against another reference than " + other + ": " + slice + fix + "\n"},
      {otherHeader, "Failed to read cram file " + otherHeader + ": its slice of NC_016823.1:5-5147 holds MD5 " +
                        md5(ref, "NC_016823.1:5-5147") + ", where " + other + ", whose NC_016823.1 has the M5 the "
                        "file's header gives, gives " + md5(other, "NC_016823.1:5-5147") + ": the file is damaged\n"},
  };
  const std::string out = dir.file("out.bam");
  for (const Case& c : cases) {
    for (const std::vector<std::string>& region :
         {std::vector<std::string>{}, std::vector<std::string>{"--interval", "NC_016823.1:100-200"}}) {
      SCOPED_TRACE(c.cram + (region.empty() ? "" : " " + region[1]));
      std::vector<std::string> argv = {testutil::driverExe(), "-r", other, "-i", c.cram};
      argv.insert(argv.end(), region.begin(), region.end());
      argv.insert(argv.end(), {"--algo", "ReadWriter", out});
      const testutil::CommandResult r = testutil::run(argv);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("Error: " + c.message), std::string::npos) << r.err;
      EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
  }
}

// The driver reads CRAM inputs as it reads BAM ones.
TEST(CramReaderTest, DriverReadsCram) {
  testutil::TempDir dir;
  const std::string ref = testutil::dataPath("ref.fa"), out = dir.file("out.bam");
  const std::string cram = makeCram(dir, "in.cram", "version=2.1,seqs_per_slice=60,embed_ref=1");
  for (const char* threads : {"1", "4"}) {
    auto run = testutil::run({testutil::driverExe(), "-t", threads, "-r", ref, "-i", cram, "--algo", "ReadWriter", out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(firstColumns(testutil::runShell("samtools view " + out).out),
              firstColumns(testutil::runShell("samtools view " + testutil::dataPath("slice.sam")).out));
  }
  auto bad = testutil::run({testutil::driverExe(), "-r", ref, "-i", cram, "--cram_read_options", "foo=1", "--algo",
                            "ReadWriter", out});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("supported cram read options"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("cram_read_options: Unknown option keys: foo"), std::string::npos) << bad.err;
  auto noMd = testutil::run({testutil::driverExe(), "-r", ref, "-i", cram, "--cram_read_options", "decode_md=0",
                             "--algo", "ReadWriter", out});
  ASSERT_EQ(noMd.status, 0) << noMd.err;
  EXPECT_EQ(testutil::runShell("samtools view " + out + " | grep -c MD:Z").out, "0\n");

  // A version later than 3.0 is refused by name, as a set-up error, with the
  // commands that write it as 3.0; run as printed, they give a file the run
  // takes, holding the same reads.
  const std::string later = makeCram(dir, "v31.cram", "version=3.1");
  auto refused = testutil::run({testutil::driverExe(), "-r", ref, "-i", later, "--algo", "ReadWriter", out});
  EXPECT_EQ(refused.status, 1);
  const std::string written = dir.file("v31.3.0.cram");
  const std::string fix = "samtools view -O cram,version=3.0 -T " + ref + " -o " + written + " " + later +
                          " && samtools index " + written;
  EXPECT_NE(refused.err.find("Error: CRAM version 3.1 is not supported (versions 2.0, 2.1 and 3.0 are): " + later +
                             "; write it as CRAM 3.0 with " + fix + ", then give -i " + written + "\n"),
            std::string::npos)
      << refused.err;
  auto fixed = testutil::runShell("cd " + dir.path() + " && " + fix + " && " + testutil::driverExe() + " -r " + ref +
                                  " -i " + written + " --algo ReadWriter " + out);
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_EQ(firstColumns(testutil::runShell("samtools view " + out).out),
            firstColumns(testutil::runShell("samtools view " + testutil::dataPath("slice.sam")).out));
}

}  // namespace
