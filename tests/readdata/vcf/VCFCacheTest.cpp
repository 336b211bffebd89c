#include "readdata/vcf/VCFCache.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IndexTestUtil.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/LinearIndex.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfRecordCheck.h"
#include "support/TestUtil.h"

namespace {

const std::vector<std::pair<std::string, uint32_t>> kVCFCacheContigs = {
    {"chrA", 3000000}, {"chrB", 900000}, {"chrC", 40000}};

void expectError(const std::function<void()>& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

std::vector<std::string> lines(const std::vector<const VCFCache::Event*>& events) {
  std::vector<std::string> out;
  for (const VCFCache::Event* e : events) {
    // Columns up to FORMAT were split in place: join them back.
    std::string line = e->contig();
    line += "\t" + std::to_string(e->start + 1);
    for (int c = VCFEvent::kId; c <= VCFEvent::kInfo; ++c) line += std::string("\t") + e->column(static_cast<VCFEvent::Column>(c));
    out.push_back(line);
  }
  return out;
}

// The records of [begin, end) of contig in the file at path, read afresh.
size_t countEvents(const std::string& path, const char* contig, uint32_t begin, uint32_t end) {
  VCFCache cache(path.c_str());
  cache.setContig(contig);
  cache.setWindow(begin, end);
  std::vector<const VCFCache::Event*> events;
  cache.getEvents(begin, end, events);
  return events.size();
}

// A plain file with our .idx, and a bgzipped copy with a tabix-made .tbi.
struct Inputs {
  testutil::TempDir dir;
  std::vector<indextest::Rec> recs;
  std::string plain, gz;
  explicit Inputs(int perContig = 2500, uint32_t seed = 31) {
    std::string text = indextest::makeVcf(kVCFCacheContigs, perContig, seed, &recs);
    plain = dir.file("in.vcf");
    gz = dir.file("in.vcf.gz");
    testutil::writeFile(plain, text);
    indexVcfFile(plain.c_str(), nullptr, nullptr);
    auto r = testutil::runShell("bgzip -c '" + plain + "' > '" + gz + "' && tabix -p vcf '" + gz + "'");
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

// Forward window sequences return exactly the records overlapping each
// window (END-aware), for both kinds of input, in the main cache and in
// copies on other threads.
TEST(VCFCacheTest, ForwardWindowsMatchBruteForce) {
  Inputs in;
  for (const std::string& path : {in.plain, in.gz}) {
    SCOPED_TRACE(path);
    VCFCache main(path.c_str());
    std::atomic<int> mismatches{0};
    auto sweep = [&](VCFCache& cache, uint32_t seed) {
      std::mt19937 rng(seed);
      for (const auto& c : kVCFCacheContigs) {
        cache.setContig(c.first.c_str());
        uint32_t b = rng() % 1000;
        while (b < c.second) {
          uint32_t len = 1 + rng() % (rng() % 4 == 0 ? 30000 : 1500);
          std::vector<const VCFCache::Event*> events;
          cache.setWindow(b, b + len);
          cache.getEvents(b, b + len, events);
          if (lines(events) != indextest::bruteForce(in.recs, c.first, b, b + len)) ++mismatches;
          b += rng() % (rng() % 5 == 0 ? 60000 : 2500);
        }
      }
      cache.setContig(nullptr);
    };
    sweep(main, 1);
    EXPECT_EQ(mismatches.load(), 0);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        VCFCache copy(main);
        sweep(copy, 100 + t);
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
  }
}

// Our reader over the peer's .tbi agrees with the peer's own answers.
TEST(VCFCacheTest, AgreesWithTabixOnPeerFiles) {
  Inputs in(1500, 77);
  std::mt19937 rng(5);
  std::vector<std::string> args = {"tabix", in.gz};
  std::vector<std::string> ours;
  VCFCache cache(in.gz.c_str());
  for (const auto& c : kVCFCacheContigs) {
    cache.setContig(c.first.c_str());
    uint32_t b = 0;
    for (int i = 0; i < 40; ++i) {
      b += rng() % (c.second / 40);
      uint32_t e = b + 1 + rng() % 5000;
      args.push_back(c.first + ":" + std::to_string(b + 1) + "-" + std::to_string(e));
      std::vector<const VCFCache::Event*> events;
      cache.setWindow(b, e);
      cache.getEvents(b, e, events);
      for (const auto& l : lines(events)) ours.push_back(l);
    }
  }
  auto r = testutil::run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> theirs;
  for (size_t p = 0; p < r.out.size();) {
    size_t nl = r.out.find('\n', p);
    theirs.push_back(r.out.substr(p, nl - p));
    p = nl + 1;
  }
  EXPECT_EQ(ours, theirs);

  // The library's own test VCFs, bgzipped and indexed by the peer: a sweep of
  // every contig in windows returns what tabix returns for each window.
  for (const char* name : {"test/tabix/vcf_file.vcf", "test/formatcols.vcf", "test/index.vcf"}) {
    SCOPED_TRACE(name);
    std::string src = std::string("/usr/share/htslib-test/") + name;
    std::string gz = in.dir.file(std::string("peer") + std::to_string(std::hash<std::string>()(name)) + ".vcf.gz");
    auto prep = testutil::runShell("bcftools sort -Oz -o '" + gz + "' '" + src + "' 2>/dev/null && tabix -f -p vcf '" +
                                   gz + "' && tabix -l '" + gz + "'");
    ASSERT_EQ(prep.status, 0) << prep.err;
    VCFCache peer(gz.c_str());
    std::vector<std::string> pargs = {"tabix", gz}, got;
    for (size_t p = 0; p < prep.out.size();) {
      size_t nl = prep.out.find('\n', p);
      std::string contig = prep.out.substr(p, nl - p);
      p = nl + 1;
      peer.setContig(contig.c_str());
      for (uint32_t b = 0; b < 20000000; b += 200000) {
        pargs.push_back(contig + ":" + std::to_string(b + 1) + "-" + std::to_string(b + 200000));
        std::vector<const VCFCache::Event*> events;
        peer.setWindow(b, b + 200000);
        peer.getEvents(b, b + 200000, events);
        for (const VCFCache::Event* e : events) got.push_back(std::string(e->contig()) + ":" + std::to_string(e->start + 1));
      }
    }
    auto want = testutil::run(pargs);
    ASSERT_EQ(want.status, 0) << want.err;
    std::vector<std::string> expected;
    for (size_t p = 0; p < want.out.size();) {
      size_t nl = want.out.find('\n', p);
      std::string l = want.out.substr(p, nl - p);
      p = nl + 1;
      size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1);
      expected.push_back(l.substr(0, t1) + ":" + l.substr(t1 + 1, t2 - t1 - 1));
    }
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(got.empty());
  }
}

TEST(VCFCacheTest, WindowsReadOnOrSeekAndKeepLongRecords) {
  testutil::TempDir dir;
  std::string text = std::string(indextest::kHeader);
  for (uint32_t p = 100; p < 30000; p += 100) {
    text += "chrA\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t";
    text += p == 900 ? "END=5000\n" : ".\n";
  }
  std::string path = dir.file("w.vcf");
  testutil::writeFile(path, text);
  indexVcfFile(path.c_str(), nullptr, nullptr);
  VCFCache cache(path.c_str());
  cache.setContig("chrA");
  std::vector<const VCFCache::Event*> events;
  cache.setWindow(0, 1000);
  EXPECT_EQ(cache.stats().seeks, 1u);
  cache.getEvents(0, 1000, events);
  EXPECT_EQ(events.size(), 10u);                  // POS 100..1000
  EXPECT_EQ(cache.filledTo(), 1099u);             // POS 1100, the first record after the window, is cached
  cache.setWindow(1500, 2500);                    // within the skip distance: read on
  EXPECT_EQ(cache.stats().seeks, 1u);
  cache.setWindow(2500, 2600);
  events.clear();
  cache.getEvents(2500, 2600, events);
  ASSERT_EQ(events.size(), 2u);  // the deletion at 900..5000 and POS 2600
  EXPECT_EQ(events[0]->start, 899u);
  EXPECT_EQ(events[0]->end, 5000u);
  cache.setWindow(4000, 4100);  // 4000 < 2699 + 2000: read on
  EXPECT_EQ(cache.stats().seeks, 1u);
  // Too far ahead to read on, but the index, which starts a query as far
  // back as its longest record reaches, leads to before where the read is:
  // it reads on, not over those records again.
  cache.setWindow(7000, 7100);
  EXPECT_EQ(cache.stats().seeks, 1u);
  events.clear();
  cache.getEvents(7000, 7100, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->start, 7099u);  // POS 7100
  cache.setWindow(25000, 25100);  // the index leads past the read: seek
  EXPECT_EQ(cache.stats().seeks, 2u);
  cache.setWindow(1000, 2000);  // backwards: cleared and sought
  EXPECT_EQ(cache.stats().seeks, 3u);
  events.clear();
  cache.getEvents(1000, 2000, events);
  EXPECT_EQ(events.size(), 11u);  // the deletion and POS 1100..2000
  cache.setContig("chrZ");        // unknown: nothing
  cache.setWindow(0, 100000);
  events.clear();
  cache.getEvents(0, 100000, events);
  EXPECT_TRUE(events.empty());

  // Lines longer than a block grow the blocks.
  std::string longText = std::string(indextest::kHeader);
  for (int i = 1; i <= 5; ++i)
    longText += "chrA\t" + std::to_string(i * 10) + "\t.\tA\tC\t.\t.\tX=" + std::string(static_cast<size_t>(i) * 30000, 'x') + "\n";
  std::string lp = dir.file("long.vcf");
  testutil::writeFile(lp, longText);
  indexVcfFile(lp.c_str(), nullptr, nullptr);
  VCFCache big(lp.c_str());
  big.setContig("chrA");
  big.setWindow(0, 100);
  events.clear();
  big.getEvents(0, 100, events);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(std::string(events[4]->info()).size(), 150002u);
}

// Windows inside a long record (a deletion of 300 kb, its REF written out,
// the records every 50 bases going on under it), far apart and then end to
// end: each window gives its records and the long one, every record is read
// once over the sweep (the index leads each window far from the last back
// to the long record, which was read again with every record since), and
// the text held is the long record's and a window's (the long record held
// the blocks of every record read on since it, and the blocks after it were
// grown to its size). A look back aside at the long record's start keeps
// the sweep where it is.
TEST(VCFCacheTest, WindowsInsideALongRecordReadEachRecordOnce) {
  testutil::TempDir dir;
  std::string text = std::string(indextest::kHeader);
  std::vector<indextest::Rec> recs;
  for (uint32_t p = 1; p < 600000; p += 50) {
    indextest::Rec r{"chrA", p - 1, p - 1 + 50, ""};
    std::string ref = "A", info = "END=" + std::to_string(p + 49) + ";X=" + std::string(60, 'x');
    if (p == 100001) {
      ref = std::string(300000, 'A');
      info = ".";
      r.end = 400000;
    }
    r.line = "chrA\t" + std::to_string(p) + "\t.\t" + ref + "\t<NON_REF>\t.\t.\t" + info;
    text += r.line + "\n";
    recs.push_back(r);
  }
  const std::string plain = dir.file("deletion.vcf"), gz = dir.file("deletion.vcf.gz");
  testutil::writeFile(plain, text);
  indexVcfFile(plain.c_str(), nullptr, nullptr);
  auto made = testutil::runShell("bgzip -c '" + plain + "' > '" + gz + "' && tabix -p vcf '" + gz + "'");
  ASSERT_EQ(made.status, 0) << made.err;
  for (const std::string& path : {plain, gz}) {
    SCOPED_TRACE(path);
    VCFCache cache(path.c_str());
    cache.setContig("chrA");
    size_t mostBytes = 0;
    std::vector<const VCFCache::Event*> events;
    // Windows of 100 bases 7000 apart; from 250000 to 350000, windows of
    // 1000 end to end, as a run over the whole contig steps.
    for (uint32_t b = 110000, e; b < 390000; b += b < 250000 || b >= 350000 ? 7000 : 1000) {
      e = b + (b < 250000 || b >= 350000 ? 100 : 1000);
      cache.setWindow(b, e);
      events.clear();
      cache.getEvents(b, e, events);
      EXPECT_EQ(lines(events), indextest::bruteForce(recs, "chrA", b, e)) << b;
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events[0]->start, 100000u) << b;
      mostBytes = std::max(mostBytes, cache.heldBytes());
      if (b == 201000) {
        const uint64_t seeks = cache.stats().seeks;
        events.clear();
        cache.readAside(100000, 100001, events);
        EXPECT_EQ(lines(events), indextest::bruteForce(recs, "chrA", 100000, 100001));
        cache.setWindow(b + 7000, b + 7100);
        events.clear();
        cache.getEvents(b + 7000, b + 7100, events);
        EXPECT_EQ(lines(events), indextest::bruteForce(recs, "chrA", b + 7000, b + 7100));
        EXPECT_EQ(cache.stats().seeks, seeks + 1);  // the look back's own
      }
    }
    // The records from where the index leads the first window (.idx: back
    // by its longest record, to the contig's start; .tbi: to the 16 kb
    // window of the long one) up to the last window, each once, and those
    // of the look back.
    const uint32_t from = path == plain ? 0 : 98304;
    EXPECT_LE(cache.stats().records, (390100 - from) / 50 + 2 + (100001 - from) / 50 + 2);
    // The long record's own block, grown to twice its size at most, and a
    // window's.
    EXPECT_LE(mostBytes, 2 * 300100u + 3 * 16384);

    // A look back from where the read met the end of the file: the read
    // goes on from there.
    cache.setWindow(599000, 600100);
    events.clear();
    cache.readAside(100000, 100001, events);
    EXPECT_EQ(lines(events), indextest::bruteForce(recs, "chrA", 100000, 100001));
    cache.setWindow(599500, 600200);
    events.clear();
    cache.getEvents(599500, 600200, events);
    EXPECT_EQ(lines(events), indextest::bruteForce(recs, "chrA", 599500, 600200));
  }
}

// Sparse records (one every 1,500 bases, as duplicate marking's score lines
// of far reads) make tabix merge the small bins into wide ones, whose chunks
// begin far before most queries. A seek starts where the linear index puts
// the first record that can overlap the query: a look-up reads the records
// of one 16 kb window at most, not those from the wide bin's start.
TEST(VCFCacheTest, ASeekReadsFromTheLinearIndexNotFromAWideBinsStart) {
  testutil::TempDir dir;
  std::string text = std::string(indextest::kHeader);
  std::vector<uint32_t> starts;
  for (uint32_t p = 1; p < 3000000; p += 1500) {
    starts.push_back(p - 1);
    text += "chrA\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\tX=" + std::string(40, 'x') + "\n";
  }
  const std::string plain = dir.file("sparse.vcf");
  testutil::writeFile(plain, text);
  // Indexed by the peer and by our writer.
  const std::string peer = dir.file("peer.vcf.gz"), ours = dir.file("ours.vcf.gz");
  auto made = testutil::runShell("bgzip -c '" + plain + "' > '" + peer + "' && tabix -p vcf '" + peer + "' && cp '" +
                                 peer + "' '" + ours + "'");
  ASSERT_EQ(made.status, 0) << made.err;
  indexVcfFile(ours.c_str(), nullptr, nullptr);
  for (const std::string& path : {peer, ours}) {
    SCOPED_TRACE(path);
    VCFCache cache(path.c_str());
    cache.setContig("chrA");
    std::mt19937 rng(11);
    for (int i = 0; i < 200; ++i) {
      // Back and forth: every query seeks.
      const uint32_t b = rng() % 3000000, e = b + 1 + rng() % 3000;
      const uint64_t before = cache.stats().records;
      cache.setWindow(b, e);
      std::vector<const VCFCache::Event*> events;
      cache.getEvents(b, e, events);
      std::vector<uint32_t> got, want;
      for (const VCFCache::Event* ev : events) got.push_back(ev->start);
      for (uint32_t s : starts)
        if (s >= b && s < e) want.push_back(s);
      EXPECT_EQ(got, want) << b << "-" << e;
      // The 16 kb window of b, the query and the record that ends the read.
      EXPECT_LE(cache.stats().records - before, 16384 / 1500 + 3000 / 1500 + 3) << b << "-" << e;
      cache.setWindow(0, 0);
    }
  }
}

TEST(VCFCacheTest, OpenAndReadErrors) {
  testutil::TempDir dir;
  auto make = [&](const std::string& name, const std::string& text, bool index) {
    std::string p = dir.file(name);
    testutil::writeFile(p, text);
    if (index) indexVcfFile(p.c_str(), nullptr, nullptr);
    return p;
  };
  std::string h = indextest::kHeader;
  struct Case {
    const char* name;
    std::string text;
    bool index;
    const char* message;
  } opens[] = {
      {"v33.vcf", "##fileformat=VCFv3.3\n#CHROM\n", false, "Unsupported format v3.3 for vcf file"},
      {"cols.vcf", "#CHROM\tPOS\n", false, "Unrecognized format for vcf file"},
      {"empty.vcf", "", false, "Empty vcf file"},
      {"noindex.vcf", h, false, "Failed to load index for"},
      // Its records would be lost: reading goes by the reference's contigs.
      {"undeclared.vcf", h + "chrA\t100\t.\tA\tC\t.\t.\t.\nchrZ\t300\t.\tA\tC\t.\t.\t.\n", true,
       "the record at chrZ:300 is on a contig its header does not declare"},
      // Headers that no VCF reader takes, refused before anything is read
      // by them: the line is named.
      {"nochrom.vcf", h.substr(0, h.find("#CHROM")) + "chrA\t100\t.\tA\tC\t.\t.\t.\n", false,
       "its header has no #CHROM line (no sample line) before the first record, at line 6"},
      {"headeronly.vcf", h.substr(0, h.find("#CHROM")), false,
       "its header has no #CHROM line (no sample line) up to the end of the file, line 5"},
      {"nul.vcf", "##fileformat=VCFv4.2\n##INFO=<ID=END,Number=1,Type=Integer,Desc" + std::string(1, '\0') + "\n" +
                      h.substr(h.find("##contig")), false,
       "line 2 of its header holds a control character (byte 0x00)"},
      {"control.vcf", h.substr(0, h.find("##contig")) + "##contig=<ID=chrA,length=3\x01>\n" + h.substr(h.find("#CHROM")),
       false, "line 3 of its header holds a control character (byte 0x01)"},
  };
  for (const Case& c : opens) {
    SCOPED_TRACE(c.name);
    std::string p = make(c.name, c.text, c.index);
    expectError([&] { VCFCache cache(p.c_str()); }, c.message);
  }
  {
    // Line ends of another system are no control characters.
    std::string text = h + "chrA\t100\t.\tA\tC\t.\t.\t.\n";
    for (size_t at = text.find('\n'); at < text.find("chrA\t"); at = text.find('\n', at + 2)) text.insert(at, "\r");
    std::string p = make("crlf.vcf", text, true);
    EXPECT_EQ(countEvents(p, "chrA", 0, 1000), 1u);
  }
  expectError([&] { VCFCache cache(dir.file("missing.vcf").c_str()); }, "Error: Failed to open vcf file");
  {
    // A header without contig lines declares none: any contig is read.
    std::string p = make("nocontigs.vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                         "chrZ\t300\t.\tA\tC\t.\t.\t.\n", true);
    EXPECT_EQ(countEvents(p, "chrZ", 0, 1000), 1u);
  }

  auto read = [](const std::string& p) {
    VCFCache cache(p.c_str());
    cache.setContig("chrA");
    cache.setWindow(0, 100000);
  };
  // Two records of equal length swapped after indexing: out of order.
  std::string sorted = h + "chrA\t100\t.\tA\tC\t.\t.\t.\nchrA\t200\t.\tA\tC\t.\t.\t.\nchrA\t300\t.\tA\tC\t.\t.\t.\n";
  std::string p = make("unsorted.vcf", sorted, true);
  testutil::writeFile(p, h + "chrA\t100\t.\tA\tC\t.\t.\t.\nchrA\t300\t.\tA\tC\t.\t.\t.\nchrA\t200\t.\tA\tC\t.\t.\t.\n");
  expectError([&] { read(p); }, "Error: Unsorted vcf file " + p);
  p = make("corrupt.vcf", sorted, true);
  testutil::writeFile(p, h + "chrA\t100\t.\tA\tC\t.\t.\t.\nchrA\t200xxxxxxxxxxxx\nchrA\t300\t.\tA\tC\t.\t.\t.\n");
  expectError([&] { read(p); }, "Error: Corrupted vcf file " + p);
  p = make("index.vcf", sorted, true);
  testutil::writeFile(p, h + "chrB\t100\t.\tA\tC\t.\t.\t.\nchrA\t200\t.\tA\tC\t.\t.\t.\nchrA\t300\t.\tA\tC\t.\t.\t.\n");
  expectError([&] { read(p); }, "Error: Corrupted index for " + p);
  p = make("trunc.vcf", sorted, true);
  testutil::writeFile(p, sorted.substr(0, sorted.size() - 1) + "x");
  expectError([&] { read(p); }, "Error: Truncated vcf file " + p);
}

// An input named .gz that holds no BGZF (plain text, or gzip of another
// kind) is refused saying so, with the commands that compress it in place
// and index it: run as printed (the name holds a blank), the input reads.
TEST(VCFCacheTest, AnInputNamedGzThatIsNotBgzfIsRefusedWithItsFix) {
  testutil::TempDir dir;
  const std::string text = std::string(indextest::kHeader) + "chrA\t100\t.\tA\tC\t.\t.\t.\n";
  struct Case {
    const char* name;
    const char* make;  // writes $P from the text in $T
    const char* start;
  } cases[] = {
      {"plain calls.vcf.gz", "cp \"$T\" \"$P\"",
       "it is plain text, not BGZF-compressed as its name (.gz) says: compress it in place and index it with "
       "bgzip -c "},
      {"gzip calls.vcf.gz", "gzip -c \"$T\" > \"$P\"",
       "it is gzip-compressed, not BGZF-compressed (the blocked gzip that an index can address) as its name (.gz) "
       "says: compress it again in place and index it with gzip -dc "},
  };
  testutil::writeFile(dir.file("text.vcf"), text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.file(c.name);
    ASSERT_EQ(testutil::runShell("T='" + dir.file("text.vcf") + "' P='" + p + "'; " + c.make).status, 0);
    std::string message;
    try {
      VCFCache cache(p.c_str());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    const std::string head = "Error: Failed to read vcf file " + p + ": " + c.start + "'" + p + "'";
    ASSERT_EQ(message.compare(0, head.size(), head), 0) << message;
    const size_t with = message.find("index it with ") + 14;
    const testutil::CommandResult fix = testutil::runShell(message.substr(with, message.find('\n', with) - with));
    ASSERT_EQ(fix.status, 0) << fix.err;
    EXPECT_EQ(countEvents(p, "chrA", 0, 1000), 1u);
  }
  // A BGZF input cut short is no such file: its reason stays the reader's.
  const std::string cut = dir.file("cut.vcf.gz");
  ASSERT_EQ(testutil::runShell("bgzip -c '" + dir.file("text.vcf") + "' | head -c 20 > '" + cut + "'").status, 0);
  expectError([&] { VCFCache cache(cut.c_str()); }, "Error: Failed to read vcf file " + cut + ": truncated file");
}

// Same-length damage after indexing: what the index leads to is checked.
TEST(VCFCacheTest, WhatTheIndexLeadsToIsChecked) {
  testutil::TempDir dir;
  const std::string h = indextest::kHeader;
  const std::string sorted =
      h + "chrA\t100\t.\tA\tC\t.\t.\t.\nchrA\t200\t.\tA\tC\t.\t.\t.\nchrB\t300\t.\tA\tC\t.\t.\t.\n";
  auto damaged = [&](const std::string& name, const std::string& from, const std::string& to) {
    const std::string p = dir.file(name);
    testutil::writeFile(p, sorted);
    indexVcfFile(p.c_str(), nullptr, nullptr);
    std::string t = sorted;
    const size_t at = t.find(from, h.size());
    EXPECT_NE(at, std::string::npos);
    t.replace(at, from.size(), to);
    testutil::writeFile(p, t);
    return p;
  };
  auto read = [](const std::string& p) {
    VCFCache cache(p.c_str());
    for (const char* c : {"chrA", "chrB"}) {
      cache.setContig(c);
      cache.setWindow(0, 100000);
    }
  };
  std::string p = damaged("header.vcf", "chrA\t200", "#hrA\t200");
  expectError([&] { read(p); }, "Error: Corrupted index for " + p);
  p = damaged("columns.vcf", "200\t.\tA", "200 .\tA");
  expectError([&] { read(p); }, "Error: Corrupted vcf file " + p + ": a record without the header's 8 columns");
  // A NUL byte in REF (found by the corruption loop): the record read cut
  // short there, with empty ALT.
  p = damaged("nul.vcf", "200\t.\tA", std::string("200\t.\t\0", 7));
  expectError([&] { read(p); }, "Error: Corrupted vcf file " + p + ": a record with a NUL byte");
  // The same past the record's first sixteen bytes, in its last column.
  p = damaged("nul-info.vcf", "200\t.\tA\tC\t.\t.\t.", std::string("200\t.\tA\tC\t.\t.\t\0", 15));
  expectError([&] { read(p); }, "Error: Corrupted vcf file " + p + ": a record with a NUL byte");
  p = damaged("columns-info.vcf", "200\t.\tA\tC\t.\t.\t.", "200\t.\tA\tC\t.\t. .");
  expectError([&] { read(p); }, "Error: Corrupted vcf file " + p + ": a record without the header's 8 columns");
  // A contig name damaged in the index: the header declares no such contig
  // and the records where the index puts it are of another.
  p = damaged("name.vcf", "chrB", "chrB");
  std::string idx = testutil::readFile(p + ".idx");
  const size_t entry = idx.rfind(std::string("chrB") + '\0');
  ASSERT_NE(entry, std::string::npos);
  idx[entry + 3] = 'X';
  testutil::writeFile(p + ".idx", idx);
  expectError([&] { VCFCache cache(p.c_str()); },
              "Error: Corrupted index for " + p + ": it names contig chrX, which the file does not hold");
}

TEST(VCFCacheTest, HeaderFirstRecordAndContigChecks) {
  testutil::TempDir dir;
  std::string text =
      "##fileformat=VCFv4.2\n##contig=<ID=NC_016833.1,length=215774,assembly=a>\n"
      "##contig=<ID=NC_016823.1,length=5153,assembly=a>\n##contig=<ID=chr1,length=10,assembly=b>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
      "NC_016823.1\t7\trs1\tA\tC\t.\t.\t.\tGT\t0/1\n";
  std::string path = dir.file("h.vcf");
  testutil::writeFile(path, text);
  indexVcfFile(path.c_str(), nullptr, nullptr);
  VCFCache cache(path.c_str());
  VCFHeader header;
  std::vector<char> buffer;
  VCFCache::Event* first = cache.readFirstRecord(header, buffer);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->id(), "rs1");
  EXPECT_EQ(header.samples(), std::vector<std::string>{"S1"});
  const std::vector<Contig>& contigs = cache.getContigs();
  ASSERT_FALSE(contigs.empty());

  FAHandle ref(testutil::dataPath("ref.fa").c_str());
  const std::string lead = "T: Contigs in vcf";
  EXPECT_NO_THROW(requireVcfContigs(&ref, path, true, lead, VcfUse::kCalls));
  EXPECT_NO_THROW(requireVcfContigs(nullptr, path, true, lead, VcfUse::kCalls));

  // The records are on a contig their header declares (chrom). refusal:
  // what the refusal says after its lead, empty where the contigs fit;
  // message: the reason written to standard error.
  struct Case {
    const char* contigs;
    const char* chrom;
    bool strict;
    std::string refusal;
    const char* message;
  } cases[] = {
      {"##contig=<ID=NC_016833.1,length=215774>\n##contig=<ID=chrX,length=5>\n", "NC_016833.1", true,
       ": its contig chrX is not in the reference " + ref.path() + "; the file lists contigs the reference lacks: ",
       "is not present"},
      {"##contig=<ID=NC_016833.1,length=215774>\n##contig=<ID=chrX,length=5>\n", "NC_016833.1", false, "", ""},
      {"##contig=<ID=NC_016833.1,length=215775>\n", "NC_016833.1", false,
       ": its contig NC_016833.1 has 215775 bases in its header and 215774 in the reference " + ref.path() +
           "; the file was made against another reference: give with -r the reference it was made against, or a "
           "file made against this reference",
       "has a different size"},
      {"##contig=<ID=NC_016833.1>\n", "NC_016833.1", true, "", ""},
      {"##contig=<ID=chrX>\n", "chrX", false, "", "do not match any contigs"},
      {"", "NC_016833.1", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contigs);
    std::string p = dir.file("c.vcf");
    testutil::writeFile(p, std::string("##fileformat=VCFv4.2\n") + c.contigs +
                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + c.chrom + "\t1\t.\tA\t.\t.\t.\t.\n");
    unlink((p + ".idx").c_str());
    indexVcfFile(p.c_str(), nullptr, nullptr);
    testing::internal::CaptureStderr();
    std::string refused;
    try {
      requireVcfContigs(&ref, p, c.strict, lead, VcfUse::kCalls);
    } catch (const std::invalid_argument& e) {
      refused = e.what();
    }
    std::string err = testing::internal::GetCapturedStderr();
    if (c.refusal.empty())
      EXPECT_EQ(refused, "");
    else
      EXPECT_EQ(refused.rfind(lead + c.refusal, 0), 0u) << refused;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

TEST(VCFCacheTest, IndexVcfFileInPlaceAndCopies) {
  testutil::TempDir dir;
  std::vector<indextest::Rec> recs;
  std::string text = indextest::makeVcf(kVCFCacheContigs, 300, 12, &recs);
  std::string plain = dir.file("chunk.vcf");
  testutil::writeFile(plain, text);

  // plain -> BGZF copy with a .tbi that tabix uses; gzip -> plain with .idx;
  // BGZF indexed in place; standard input.
  std::string gz = dir.file("chunk.vcf.gz");
  indexVcfFile(plain.c_str(), gz.c_str(), nullptr);
  auto t = testutil::run({"tabix", gz, "chrB:1-900000"});
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(static_cast<size_t>(std::count(t.out.begin(), t.out.end(), '\n')), 300u);
  ASSERT_EQ(testutil::runShell("gzip -c '" + plain + "' > '" + dir.file("z.vcf.gz") + "'").status, 0);
  std::string back = dir.file("back.vcf");
  indexVcfFile(dir.file("z.vcf.gz").c_str(), back.c_str(), nullptr);
  EXPECT_EQ(testutil::readFile(back), text);
  EXPECT_EQ(access((back + ".idx").c_str(), F_OK), 0);
  std::string inplace = dir.file("inplace.vcf.gz");
  ASSERT_EQ(testutil::runShell("bgzip -c '" + plain + "' > '" + inplace + "'").status, 0);
  indexVcfFile(inplace.c_str(), nullptr, nullptr);
  auto t2 = testutil::run({"tabix", inplace, "chrA:1000-2000000"});
  auto t3 = testutil::run({"tabix", gz, "chrA:1000-2000000"});
  EXPECT_EQ(t2.out, t3.out);
  std::string fromFile = dir.file("file.vcf");
  FILE* f = std::fopen(plain.c_str(), "r");
  indexVcfFile("-", fromFile.c_str(), f);
  std::fclose(f);
  EXPECT_EQ(testutil::readFile(fromFile), text);
  for (const std::string& p : {back, gz, inplace, fromFile}) {
    VCFCache cache(p.c_str());
    cache.setContig("chrC");
    cache.setWindow(0, 40000);
    std::vector<const VCFCache::Event*> events;
    cache.getEvents(0, 40000, events);
    EXPECT_EQ(lines(events), indextest::bruteForce(recs, "chrC", 0, 40000)) << p;
  }

  std::string h = indextest::kHeader;
  struct Case {
    const char* name;
    std::string body;
    const char* message;
  } cases[] = {
      {"unsorted", "chrA\t200\t.\tA\tC\t.\t.\t.\nchrA\t100\t.\tA\tC\t.\t.\t.\n",
       "is not sorted at line 8 (chrA:100)"},
      {"contig again", "chrA\t200\t.\tA\tC\t.\t.\t.\nchrB\t100\t.\tA\tC\t.\t.\t.\nchrA\t300\t.\tA\tC\t.\t.\t.\n",
       "is not sorted at line 9 (chrA:300)"},
      {"few fields", "chrA\t200\t.\n", "Too few fields at line 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = dir.file("bad.vcf");
    testutil::writeFile(p, h + c.body);
    expectError([&] { indexVcfFile(p.c_str(), nullptr, nullptr); }, c.message);
    expectError([&] { indexVcfFile(p.c_str(), dir.file("bad.vcf.gz").c_str(), nullptr); }, c.message);
  }
  // A record with an empty REF and no END is copied but not indexed.
  std::string p = dir.file("empty-ref.vcf");
  testutil::writeFile(p, h + "chrA\t200\t.\t\tC\t.\t.\t.\nchrA\t300\t.\tA\tC\t.\t.\t.\n");
  indexVcfFile(p.c_str(), nullptr, nullptr);
  LinearIndex idx(GenomeIndex::Param{});
  ASSERT_TRUE(idx.load(p.c_str()));
  EXPECT_EQ(idx.total(), 1);
  expectError([&] { indexVcfFile(dir.file("none.vcf").c_str(), nullptr, nullptr); }, "Error: Failed to open file");
}

// Records whose fields do not parse are refused naming the file and the
// record, as the peer refuses them; the forms a VCF allows are read.
TEST(VCFCacheTest, RecordsThatDoNotParseAreRefused) {
  testutil::TempDir dir;
  const std::string header =
      "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=3000>\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"GT\">\n"
      "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n"
      "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n"
      "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"PL\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
  struct Case {
    const char* line;  // the second of three records, at chrA:200
    const char* why;   // null: read
  };
  const Case cases[] = {
      {"chrA\t200\t.\tA\tC\t.\t.\t.\tGT:DP:AF:PL\t0/1:12:0.5:10,0,20", nullptr},
      {"chrA\t200\t.\tA\tC\t-1.5e3\tPASS\tX=1;Y;END=200\tGT:DP\t./.:.", nullptr},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT:DP:AF:PL\t1|0:+7:.:.,,3", nullptr},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT:DP:PL\t0/0/1", nullptr},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT:DP\t.", nullptr},
      {"chrA\t200\t.\tA\tC\t6x.4\t.\t.\tGT\t0/1", "a QUAL that is not a number"},
      {"chrA\t200\t.\tA\tC\t\t.\t.\tGT\t0/1", "a QUAL that is not a number"},
      {"chrA\t200\t.\tA\tC\t3\t.\tFS<-0.7\tGT\t0/1", "an INFO key that is not a name"},
      // FILTER IDs the header need not define, but that could be IDs.
      {"chrA\t200\t.\tA\tC\t3\tq10;LowQual\t.\tGT\t0/1", nullptr},
      {"chrA\t200\t.\tA\tC\t3\ta=b;Low\"Q;it's;\xc3\xa9\t.\tGT\t0/1", nullptr},
      {"chrA\t200\t.\tA\tC\t3\tPAS,\t.\tGT\t0/1", "a FILTER that is not a list of filter IDs"},
      {"chrA\t200\t.\tA\tC\t3\tx<y\t.\tGT\t0/1", "a FILTER that is not a list of filter IDs"},
      {"chrA\t200\t.\tA\tC\t3\tq10;;PASS\t.\tGT\t0/1", "a FILTER that is not a list of filter IDs"},
      {"chrA\t200\t.\tA\tC\t3\tq10;\t.\tGT\t0/1", "a FILTER that is not a list of filter IDs"},
      {"chrA\t200\t.\tA\tC\t3\tq\x1b" "10\t.\tGT\t0/1", "a FILTER that is not a list of filter IDs"},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tG T\t0/1", "a FORMAT key that is not a name"},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT:DP\t0/1:3:4", "more sample values than FORMAT keys"},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT\t0/x", "a GT value that is not alleles"},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT\t/0/1", "a GT value that is not alleles"},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT\t0/-1", "a GT value that is not alleles"},
      // Allele numbers as VCF readers take them: beyond the ALT alleles
      // too, but not beyond what they hold.
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT\t1/2", nullptr},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT\t1073741822/0", nullptr},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT\t1073741823/0", "a GT value that is not alleles"},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT\t0|4294967297", "a GT value that is not alleles"},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT:DP\t0/1:1a", "an Integer FORMAT value that is not a number"},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT:DP\t0/1:3.5", "an Integer FORMAT value that is not a number"},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT:PL\t0/1:0,a,3", "an Integer FORMAT value that is not a number"},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT:AF\t0/1:0.5x", "a Float FORMAT value that is not a number"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string p = dir.file("r" + std::to_string(n++) + ".vcf");
    testutil::writeFile(p, header + "chrA\t100\t.\tA\tC\t.\t.\t.\tGT\t0/1\n" + c.line +
                               "\nchrA\t300\t.\tA\tC\t.\t.\t.\tGT\t0/1\n");
    indexVcfFile(p.c_str(), nullptr, nullptr);
    auto read = [&] { EXPECT_EQ(countEvents(p, "chrA", 0, 3000), 3u); };
    if (c.why) {
      expectError(read, "Error: Corrupted vcf file " + p + ": the record at chrA:200 has " + c.why);
    } else {
      read();
    }
  }
}

// A reader given the meanings of keys its header lacks reads them by those
// meanings (a FORMAT key's values checked by its Type), refuses a record
// that carries a refused one with the line to add, carries other keys
// through, and tells each key once for the file, whichever copy of the
// reader meets it. Without meanings the same records read as before,
// without a word.
TEST(VCFCacheTest, KeysTheHeaderLacksAreReadByTheirMeanings) {
  testutil::TempDir dir;
  const std::string header =
      "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=3000>\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"GT\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
  auto meanings = std::make_shared<std::vector<UndefinedKeys::Meaning>>();
  meanings->push_back({false, "MIN_DP", "1", "Integer", "\"Minimum DP\"", false});
  meanings->push_back({true, "AS_RAW_MQ", "1", "String", "\"AS raw MQ\"", true});
  struct Case {
    const char* line;  // the second of three records, at chrA:200
    const char* told;  // the warning's end, or null
    const char* why;   // null: read
  };
  const Case cases[] = {
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT:MIN_DP\t0/1:7", "FORMAT key MIN_DP, which its records carry (first at "
       "chrA:200): it is read as the variant callers write it (Minimum DP)\n", nullptr},
      {"chrA\t200\t.\tA\tC\t3\t.\tZ=1\tGT\t0/1", "INFO key Z, which its records carry (first at chrA:200): it "
       "is carried through as its records give it\n", nullptr},
      {"chrA\t200\t.\tA\tC\t3\t.\t.\tGT:MIN_DP\t0/1:7x", nullptr, "an Integer FORMAT value that is not a number"},
      {"chrA\t200\t.\tA\tC\t3\t.\tAS_RAW_MQ=1|2\tGT\t0/1", nullptr,
       "an INFO key AS_RAW_MQ that the header does not define, which VCFCacheTest reads only by its header line "
       "(the output's annotations follow the headers): add ##INFO=<ID=AS_RAW_MQ,Number=1,Type=String,"
       "Description=\"AS raw MQ\"> to the header"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string p = dir.file("k" + std::to_string(n++) + ".vcf");
    testutil::writeFile(p, header + "chrA\t100\t.\tA\tC\t.\t.\t.\tGT\t0/1\n" + c.line +
                               "\nchrA\t300\t.\tA\tC\t.\t.\t.\tGT:MIN_DP\t0/1:9\n");
    indexVcfFile(p.c_str(), nullptr, nullptr);
    testing::internal::CaptureStderr();
    if (!c.why) {
      EXPECT_EQ(countEvents(p, "chrA", 0, 3000), 3u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto undefined = std::make_shared<UndefinedKeys>("VCFCacheTest", p, meanings);
    auto read = [&] {
      VCFCache cache(p.c_str(), GenomeIndex::Param(), VCFCache::kVcfRecords, undefined);
      for (int copy = 0; copy < 2; ++copy) {
        VCFCache reader(cache);
        reader.setContig("chrA");
        reader.setWindow(0, 3000);
        std::vector<const VCFCache::Event*> events;
        reader.getEvents(0, 3000, events);
        EXPECT_EQ(events.size(), 3u);
      }
    };
    if (c.why) {
      expectError(read, "Error: Corrupted vcf file " + p + ": the record at chrA:200 has " + c.why);
      continue;
    }
    testing::internal::CaptureStderr();
    read();
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(told, "Warning: VCFCacheTest: the header of " + p + " does not define the " + c.told +
                        (c.told[0] == 'I' ? "Warning: VCFCacheTest: the header of " + p +
                                                " does not define the FORMAT key MIN_DP, which its records carry "
                                                "(first at chrA:300): it is read as the variant callers write it "
                                                "(Minimum DP)\n"
                                          : ""));
  }
}

// The record before where the index leads is found however long it is (the
// bytes before are read back in a window that grows until it holds it).
TEST(VCFCacheTest, LongRecordBeforeWhereTheIndexLeadsIsChecked) {
  testutil::TempDir dir;
  for (size_t infoLength : {size_t(1), size_t(5000), size_t(30000)}) {
    SCOPED_TRACE(infoLength);
    std::string text = std::string(indextest::kHeader);
    std::vector<int64_t> starts;
    const std::string info = "X=" + std::string(infoLength, 'x');
    for (uint32_t p = 100; p <= 40000; p += 100) {
      starts.push_back(int64_t(text.size()));
      text += "chrA\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t" + info + "\n";
    }
    const std::string path = dir.file("long" + std::to_string(infoLength) + ".vcf");
    testutil::writeFile(path, text);
    indexVcfFile(path.c_str(), nullptr, nullptr);
    EXPECT_EQ(countEvents(path, "chrA", 0, 100000), starts.size());
    // A bin of the index that starts one record late.
    std::string idx = testutil::readFile(path + ".idx");
    size_t at = std::string::npos, k = 0;
    for (size_t i = 0; i + 8 <= idx.size() && at == std::string::npos; ++i) {
      int64_t v;
      std::memcpy(&v, idx.data() + i, 8);
      for (size_t j = 1; j + 1 < starts.size(); ++j)
        if (v == starts[j]) {
          at = i;
          k = j;
          break;
        }
    }
    ASSERT_NE(at, std::string::npos);
    std::memcpy(&idx[at], &starts[k + 1], 8);
    testutil::writeFile(path + ".idx", idx);
    const uint32_t begin = 100 * uint32_t(k) + 99;
    expectError([&] { countEvents(path, "chrA", begin, 100000); },
                "Error: Corrupted index for " + path + ": it leads past the record at chrA:" +
                    std::to_string(begin + 1));
  }
}

// An index value moved to the next record start: a .tbi chunk that starts
// one record late still gives every record of the window (reading starts
// where the linear index puts the window's first record); a .idx bin that
// starts late, and a contig end set one record early, are refused.
TEST(VCFCacheTest, IndexesThatLeadPastRecordsAreCaught) {
  testutil::TempDir dir;
  std::string text = std::string(indextest::kHeader);
  std::vector<std::string> lines;
  for (uint32_t p = 100; p <= 40000; p += 100) lines.push_back("chrA\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t.\n");
  for (uint32_t p = 100; p <= 1000; p += 100) lines.push_back("chrB\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t.\n");
  std::vector<int64_t> plainStarts;
  for (const std::string& l : lines) {
    plainStarts.push_back(int64_t(text.size()));
    text += l;
  }
  auto readAll = [](const std::string& p, const char* contig, uint32_t begin) {
    return countEvents(p, contig, begin, 100000);
  };
  // The first 8-byte value of data holding one of starts (from the first
  // index on), as (where, which start).
  auto findValue = [](const std::string& data, const std::vector<int64_t>& starts, size_t from) {
    for (size_t at = 0; at + 8 <= data.size(); ++at) {
      int64_t v;
      std::memcpy(&v, data.data() + at, 8);
      for (size_t k = from; k < starts.size(); ++k)
        if (v == starts[k]) return std::make_pair(at, k);
    }
    return std::make_pair(std::string::npos, size_t(0));
  };
  auto setValue = [](std::string& data, size_t at, int64_t v) { std::memcpy(&data[at], &v, 8); };

  // .idx: a bin past the first record of chrA starts one record late.
  const std::string plain = dir.file("p.vcf");
  testutil::writeFile(plain, text);
  indexVcfFile(plain.c_str(), nullptr, nullptr);
  const std::string goodIdx = testutil::readFile(plain + ".idx");
  auto [at, k] = findValue(goodIdx, plainStarts, 1);
  ASSERT_NE(at, std::string::npos);
  ASSERT_LT(k, 400u);
  std::string idx = goodIdx;
  setValue(idx, at, plainStarts[k + 1]);
  testutil::writeFile(plain + ".idx", idx);
  const uint32_t begin = 100 * uint32_t(k) + 99;  // 0-based start of line k
  expectError([&] { readAll(plain, "chrA", begin); },
              "Error: Corrupted index for " + plain + ": it leads past the record at chrA:" + std::to_string(begin + 1));
  // The end of chrA one record early.
  auto [end, first] = findValue(goodIdx, plainStarts, 400);
  ASSERT_NE(end, std::string::npos);
  ASSERT_EQ(first, 400u);
  idx = goodIdx;
  setValue(idx, end, plainStarts[399]);
  testutil::writeFile(plain + ".idx", idx);
  expectError([&] { readAll(plain, "chrA", 0); },
              "Error: Corrupted index for " + plain + ": records of chrA go on past where it ends them");

  // .tbi of the peer: a chunk of chrA starting one record late.
  const std::string gz = dir.file("t.vcf");
  testutil::writeFile(gz, text);
  ASSERT_EQ(testutil::runShell("bgzip -f " + gz + " && tabix -p vcf " + gz + ".gz").status, 0);
  std::vector<int64_t> starts;
  {
    BGZFHandle in;
    ASSERT_EQ(in.openPath((gz + ".gz").c_str(), "r"), 0);
    char buf[256];
    for (;;) {
      const int64_t at = in.seek(0, SEEK_CUR);
      const int64_t n = in.read_until(buf, sizeof buf, '\n');
      if (n <= 0) break;
      if (buf[0] != '#') starts.push_back(at);
    }
  }
  ASSERT_EQ(starts.size(), lines.size());
  std::string tbi = testutil::runShell("gzip -dc " + gz + ".gz.tbi").out;
  // The first record of the second 16384-base window starts a bin's chunk
  // (after the end of the chunk before) and is the window's linear-index
  // entry: both chunk values move one record on, the linear entry stays.
  size_t record = 0;
  while (record < starts.size() && 100 * record + 99 < 16384) ++record;
  std::vector<size_t> found;
  for (size_t at = 0; at + 8 <= tbi.size(); ++at)
    if (std::memcmp(tbi.data() + at, &starts[record], 8) == 0) found.push_back(at);
  ASSERT_EQ(found.size(), 3u);
  setValue(tbi, found[0], starts[record + 1]);
  setValue(tbi, found[1], starts[record + 1]);
  testutil::writeFile(dir.file("tbi"), tbi);
  ASSERT_EQ(testutil::runShell("bgzip -c " + dir.file("tbi") + " > " + gz + ".gz.tbi").status, 0);
  // The linear index and the records tell: the record the bins leave out
  // starts in the region read.
  const uint32_t from = 100 * uint32_t(record) + 99;
  expectError([&] { readAll(gz + ".gz", "chrA", from); },
              "Error: Corrupted index " + gz + ".gz.tbi: its bins leave out the record at chrA:" +
                  std::to_string(from + 1));
}

// A POS changed after indexing, the index kept: a read that ends at the
// changed record (past the region's end) reads the start of the record
// after it, so that neither reading on nor a read from the index passes
// over the records between. The contig is read in two shards, each by its
// own copy, in windows of 1000 bases (the first shard ends before the
// record's new place), and through two windows that each go by the index,
// which leads to the record first.
TEST(VCFCacheTest, TheRecordThatEndsAReadIsCheckedAgainstTheNextOne) {
  testutil::TempDir dir;
  // chrC has 40000 bases: a record every 100; the one at 16400 is the first
  // of its 16384-base window, where a .tbi leads queries of the window.
  auto sorted = [](bool lengths) {
    std::string text = indextest::kHeader;
    if (!lengths) text.replace(text.find(",length=40000"), 13, "");
    for (uint32_t p = 100; p <= 40000; p += 100) text += "chrC\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t.\n";
    return text;
  };
  // The file indexed, then written again with POS from changed to to (as
  // many digits: the index's offsets still lead to the records).
  auto damaged = [&](const std::string& name, bool gz, bool lengths, uint32_t from, const std::string& to) {
    const std::string plain = dir.file(name);
    std::string text = sorted(lengths);
    testutil::writeFile(plain, text);
    const std::string tab = "chrC\t" + std::to_string(from) + "\t";
    text.replace(text.find(tab), tab.size(), "chrC\t" + to + "\t");
    if (!gz) {
      indexVcfFile(plain.c_str(), nullptr, nullptr);
      testutil::writeFile(plain, text);
      return plain;
    }
    EXPECT_EQ(testutil::runShell("bgzip -f " + plain + " && tabix -p vcf " + plain + ".gz").status, 0);
    testutil::writeFile(plain, text);
    EXPECT_EQ(testutil::runShell("bgzip -c " + plain + " > " + plain + ".gz").status, 0);
    return plain + ".gz";
  };
  auto read = [](VCFCache& cache, uint32_t begin, uint32_t end) {
    std::vector<const VCFCache::Event*> events;
    cache.setWindow(begin, end);
    cache.getEvents(begin, end, events);
    return events.size();
  };
  auto shards = [&](const std::string& p) {
    VCFCache main(p.c_str());
    size_t n = 0;
    for (const auto& [begin, end] : {std::pair<uint32_t, uint32_t>(0, 18000), {18000, 40000}}) {
      VCFCache copy(main);
      copy.setContig("chrC");
      for (uint32_t w = begin; w < end; w += 1000) n += read(copy, w, w + 1000);
    }
    return n;
  };
  auto seeks = [&](const std::string& p) {
    VCFCache cache(p.c_str());
    cache.setContig("chrC");
    return read(cache, 16399, 16450) + read(cache, 16450, 17000);
  };
  // What a reading gives: the error after "Error: ", the kind of refusal
  // and the file's name ("refused": any error naming the file), or with
  // none, the records read.
  struct Outcome {
    std::string error;
    size_t records = 0;
  };
  const std::string raised = " at chrC:16500: the record before it in the file is at chrC:";
  const std::string past = ": the record at chrC:";
  const std::string pastText = " lies past the end of its contig, which has 40000 bases by the header's ##contig line";
  struct Case {
    const char* name;
    bool lengths;  // the header gives chrC's length
    uint32_t from;
    const char* to;
    Outcome shards, seeks;
  } cases[] = {
      // Without the check, the first shard ends its last read at 20000 and
      // the second starts at 18000: 16500..17900 are lost; each window read
      // by the index stops at the record, and those after it are lost.
      {"raised.vcf", true, 16400, "20000", {raised + "20000"}, {raised + "20000"}},
      {"pastend.vcf", true, 16400, "99999", {past + "99999" + pastText}, {past + "99999" + pastText}},
      // Without the contig's length the order check alone holds (where the
      // index leads to the record first, a .tbi's bin refuses it).
      {"nolength.vcf", false, 16400, "99999", {raised + "99999"}, {"refused"}},
      // POS may name the contig's end, one base past its last.
      {"end.vcf", true, 40000, "40001", {"", 399}, {"", 7}},
      {"pastlast.vcf", true, 40000, "40002", {past + "40002" + pastText}, {"", 7}},
  };
  for (bool gz : {false, true}) {
    const std::string sortedPath = damaged(gz ? "sorted-gz.vcf" : "sorted.vcf", gz, true, 100, "100");
    EXPECT_EQ(shards(sortedPath), 400u);
    EXPECT_EQ(seeks(sortedPath), 7u);  // 16400 and 16500..17000
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (gz ? ".gz" : ""));
      const std::string p = damaged(c.name, gz, c.lengths, c.from, c.to);
      const std::pair<const Outcome&, std::function<size_t(const std::string&)>> readings[] = {{c.shards, shards},
                                                                                              {c.seeks, seeks}};
      for (const auto& [outcome, reading] : readings) {
        if (outcome.error.empty()) {
          EXPECT_EQ(reading(p), outcome.records);
        } else if (outcome.error == "refused") {
          expectError([&] { reading(p); }, p);
        } else {
          const std::string kind = outcome.error[0] == ':' ? "Corrupted vcf file " : "Unsorted vcf file ";
          expectError([&] { reading(p); }, "Error: " + kind + p + outcome.error);
        }
      }
    }
  }
}

}  // namespace

namespace {

// Gives the bin `from` of the first contig of a tabix index (inflated bytes)
// the number `to`; false when the contig has no such bin.
bool renumberTabixBin(std::string& tbi, uint32_t from, uint32_t to) {
  auto i32 = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, tbi.data() + at, 4);
    return v;
  };
  size_t at = 4 + 7 * 4;
  at += 4 + size_t(i32(at));  // l_nm, then the names
  const int32_t bins = i32(at);
  at += 4;
  for (int32_t b = 0; b < bins; ++b) {
    if (uint32_t(i32(at)) == from) {
      std::memcpy(&tbi[at], &to, 4);
      return true;
    }
    at += 8 + 16 * size_t(i32(at + 4));
  }
  return false;
}

}  // namespace

// The bins of a .tbi against its linear index and the records they lead to:
// a bin given another bin's number loses its records to queries of its own
// windows, which the linear index still leads to, and leads queries of the
// other bin's windows to records outside them.
TEST(VCFCacheTest, TabixBinsAreCheckedAgainstTheLinearIndexAndTheRecords) {
  testutil::TempDir dir;
  // Records in the first and third 16384-base windows only: bins 4681 and
  // 4683.
  std::string text = indextest::kHeader;
  for (uint32_t p = 100; p < 16384; p += 100) text += "chrA\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t.\n";
  for (uint32_t p = 32800; p < 40000; p += 100) text += "chrA\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t.\n";
  const std::string path = dir.file("t.vcf");
  testutil::writeFile(path, text);
  ASSERT_EQ(testutil::runShell("bgzip -f " + path + " && tabix -p vcf " + path + ".gz").status, 0);
  const std::string gz = path + ".gz";
  EXPECT_EQ(countEvents(gz, "chrA", 16384, 100000), 72u);

  std::string tbi = testutil::runShell("gzip -dc " + gz + ".tbi").out;
  ASSERT_TRUE(renumberTabixBin(tbi, 4683, 4682));
  testutil::writeFile(dir.file("tbi"), tbi);
  ASSERT_EQ(testutil::runShell("bgzip -c " + dir.file("tbi") + " > " + gz + ".tbi").status, 0);
  // The peer reads nothing there and says nothing.
  testutil::CommandResult peer = testutil::run({"tabix", gz, "chrA:32769-100000"});
  EXPECT_EQ(peer.out, "");
  EXPECT_EQ(countEvents(gz, "chrA", 0, 16384), 163u);
  expectError([&] { countEvents(gz, "chrA", 32768, 100000); },
              "Error: Corrupted index " + gz + ".tbi: its bins leave out the record at chrA:32800");
  expectError([&] { countEvents(gz, "chrA", 16384, 32768); },
              "Error: Corrupted index " + gz + ".tbi: a chunk of the bin of chrA:16385-32768 leads to the record "
              "at chrA:32800");
}
