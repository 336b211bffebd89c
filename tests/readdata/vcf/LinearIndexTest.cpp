/*
 * Checks the .idx index in its two forms, fixed-width bins and interval lists, from single records
 * up to saved files. Indexes are filled in file order: setStart gives the first byte offset, each
 * add gives a record's range and the offset after it, and finish closes the last bin or interval
 * before a query or save. Saved files are compared with a brute-force scan and with a separate
 * Python reader, and handmade byte strings test what load accepts. The last test joins shard
 * indexes whose offsets begin at 0.
 */
#include "readdata/vcf/LinearIndex.h"

#include <algorithm>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IndexTestUtil.h"
#include "readdata/io/IOHandle.h"
#include "support/TestUtil.h"

namespace {

using Chunks = std::vector<GenomeIndex::Chunk>;
using LinearChr = LinearIndex::LinearChrIndex;
using TreeChr = LinearIndex::IntervalTreeChrIndex;

// A reader of the .idx layout written from the layout alone, independent of
// our code: prints every contig and the chunks of the queries given as
// "contig:begin-end" (0-based, half-open) arguments.
const char kPythonReader[] = R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
p = 0
def take(fmt):
    global p
    v = struct.unpack_from('<' + fmt, data, p); p += struct.calcsize('<' + fmt); return v[0]
def cstr():
    global p
    e = data.index(b'\0', p); s = data[p:e].decode(); p = e + 1; return s
assert data[:4] == b'TIDX'; p = 4
typ = take('i'); version = take('i'); path = cstr(); size = take('q'); ts = take('q'); md5 = cstr(); flags = take('i')
props = [(cstr(), cstr()) for _ in range(take('i'))]
print('header', typ, version, size, flags, ','.join('%s=%s' % kv for kv in props))
contigs = {}
for _ in range(take('i')):
    name = cstr()
    if typ == 1:
        width = take('i'); n = take('i'); longest = take('i'); take('i'); count = take('i')
        pos = [take('q') for _ in range(n + 1)]
        contigs[name] = ('L', width, longest, pos)
        print('linear', name, width, n, longest, count, ' '.join(map(str, pos)))
    else:
        ivs = []
        for _ in range(take('i')):
            s = take('i'); e = take('i'); b = take('q'); sz = take('i'); ivs.append((s - 1, e, b, b + sz))
        contigs[name] = ('T', ivs)
        print('tree', name, len(ivs), ' '.join('%d-%d:%d-%d' % iv for iv in ivs))
assert p == len(data)
for q in sys.argv[2:]:
    name, rng = q.rsplit(':', 1); beg, end = map(int, rng.split('-'))
    out = []
    c = contigs.get(name)
    if c and c[0] == 'L':
        _, width, longest, pos = c
        k = max(beg - longest, 0) // width
        if k < len(pos): out = [(pos[k], pos[-1])]
    elif c:
        ch = sorted((b, e) for s, t, b, e in c[1] if s < end and t > beg)
        for b, e in ch:
            if out and out[-1][1] >= b: out[-1] = (out[-1][0], max(out[-1][1], e))
            else: out.append((b, e))
    print('query', q, ' '.join('%d-%d' % c for c in out))
)PY";

// Formats chunks as the Python reader prints them, "begin-end" joined by single spaces, so the two
// outputs can be compared as text.
std::string chunkText(const Chunks& chunks) {
  std::string s;
  for (const auto& c : chunks) s += (s.empty() ? "" : " ") + std::to_string(c.first) + "-" + std::to_string(c.second);
  return s;
}

TEST(LinearIndexTest, LinearBinsQueryAndOptimize) {
  // Bins are 8000 bases wide and a position is the offset where the bin's first record begins.
  // Record 7999 still belongs to bin 0 although it ends in bin 1, and record 30000 opens bin 3 at
  // offset 30. Empty bin 2 takes that same 30, and the final 40 is the end of the data.
  LinearChr ci("c", 8000);
  ci.setStart(0);
  ci.add(100, 110, 10);
  ci.add(7999, 8009, 20);
  ci.add(8000, 8010, 30);
  ci.add(30000, 30010, 40);
  ci.finish();
  EXPECT_EQ(ci.leading, 0);
  EXPECT_EQ(ci.positions, (std::vector<int64_t>{0, 20, 30, 30, 40}));
  Chunks chunks;
  // The longest record has 10 bases, so the search steps back from 8500 to 8490, which is bin 1 at
  // offset 20. The chunk then runs to the end of the contig's data, and the reader has to stop at
  // the region's end.
  ASSERT_TRUE(ci.query(8500, 9000, chunks));
  EXPECT_EQ(chunks, (Chunks{{20, 40}}));
  chunks.clear();
  // Base 100000 falls in bin 12, past the last bin, so there is nothing to read.
  EXPECT_FALSE(ci.query(100000, 100001, chunks));

  // The first record lies in bin 1000000 / 8000 = 125. The 125 empty bins before it are kept as a
  // number instead of as positions, and a query that falls among them starts at the first stored
  // offset.
  LinearChr late("c", 8000);
  late.setStart(500);
  late.add(1000000, 1000001, 600);
  late.finish();
  EXPECT_EQ(late.leading, 125);
  chunks.clear();
  ASSERT_TRUE(late.query(5, 6, chunks));
  EXPECT_EQ(chunks, (Chunks{{500, 600}}));

  // Widening joins neighbouring bins and keeps the first offset of each group plus the end. In the
  // last case the factor is 5, and the 3 leading bins count when groups are formed: bins 3 and 4
  // share a group starting at 0, bin 5 starts the next at 20, bin 10 the last at 70, and 80 is the
  // end.
  struct Case {
    int32_t width;
    double threshold;
    std::vector<int64_t> positions;
    int32_t leading;
    std::vector<int64_t> expected;
    int32_t expectedWidth;
  } cases[] = {
      {8000, 100, {100, 200, 300, 400, 500}, 0, {100, 500}, 320000},
      {128000, 100, {100, 200, 300, 400, 500}, 0, {100, 200, 300, 400, 500}, 128000},
      {8000, 0, {100, 200, 300, 400, 500}, 0, {100, 200, 300, 400, 500}, 8000},
      {8000, 1, {100, 200, 300, 400, 500}, 0, {100, 200, 300, 400, 500}, 8000},  // factor 0
      {8000, 2.5, {0, 10, 20, 30, 40, 50, 60, 70, 80}, 3, {0, 20, 70, 80}, 40000},
  };
  for (const Case& c : cases) {
    // The fields are filled by hand because no records are added, so positions, leading and count
    // must be set before the call.
    LinearChr o("c", c.width);
    o.positions = c.positions;
    o.leading = c.leading;
    o.count = c.threshold == 2.5 ? 4 : 10;
    o.optimize(c.threshold);
    EXPECT_EQ(o.positions, c.expected);
    EXPECT_EQ(o.binWidth, c.expectedWidth);
  }
}

TEST(LinearIndexTest, IntervalTreeGrouping) {
  struct Case {
    int records;
    size_t intervals;
    int lastCount;
  } cases[] = {{1200, 2, 600}, {1201, 3, 1}, {599, 1, 599}, {0, 0, 0}};
  // An interval takes at most 600 records. 1200 records fill two, record 1201 opens a third that
  // holds only itself, and finishing without records must not leave an empty interval behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    TreeChr t("c");
    t.setStart(0);
    for (int i = 0; i < c.records; ++i) t.add(static_cast<uint32_t>(i * 10), static_cast<uint32_t>(i * 10 + 5), i + 1);
    t.finish();
    ASSERT_EQ(t.intervals().size(), c.intervals);
    // back() on an empty vector is undefined, so the case without intervals skips this check.
    if (c.intervals) {
      EXPECT_EQ(t.intervals().back().count, c.lastCount);
    }
  }

  // A long record early in an interval keeps the interval's end.
  TreeChr t("c");
  t.setStart(0);
  t.add(100, 5000, 10);
  t.add(200, 201, 20);
  t.finish();
  Chunks chunks;
  // The interval reaches to 5000, the largest end seen, and not to 201, the end of its last
  // record. Base 3000 therefore hits it, and the chunk covers both records because an interval is
  // read as a whole.
  ASSERT_TRUE(t.query(3000, 3001, chunks));
  EXPECT_EQ(chunks, (Chunks{{0, 20}}));
  chunks.clear();
  EXPECT_FALSE(t.query(6000, 7000, chunks));
  EXPECT_TRUE(chunks.empty());
  // The region ends at 100, exclusive, and the interval begins at 100, so they only touch and
  // nothing matches.
  EXPECT_FALSE(t.query(0, 100, chunks));

  // Intervals on BGZF data are cut before their byte size leaves 32 bits.
  TreeChr big("c");
  big.setStart(0);
  int64_t block = int64_t{1} << 16;
  // Each record adds 1000 * 65536 = 65536000 to the offset, so 32 of them fit below INT32_MAX and
  // the 33rd does not. With only 100 records the limit of 600 never applies, so any split comes
  // from the byte size.
  for (int i = 0; i < 100; ++i) big.add(static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1), (i + 1) * 1000 * block);
  big.finish();
  ASSERT_GT(big.intervals().size(), 1u);
  for (const auto& iv : big.intervals()) EXPECT_LE(iv.endOffset - iv.beginOffset, INT32_MAX);
}

TEST(LinearIndexTest, IndexTypeFromEnvironmentText) {
  struct Case {
    const char* text;
    int32_t type;
  } cases[] = {{nullptr, 1}, {"", 1}, {"1", 1}, {"2", 2}, {"3", 1}, {"0", 1}, {"-2", 1}};
  // Whole numbers other than the two known types, such as 3, 0 and -2, fall back to type 1.
  for (const Case& c : cases) EXPECT_EQ(LinearIndex::typeFromText(c.text), c.type) << (c.text ? c.text : "null");
  // Text that is no whole number is refused, not read as the default.
  for (const char* text : {"two", "2x", "+2"}) {
    // A text that is accepted records a failure without leaving the test, so the remaining texts
    // are still tried.
    try {
      LinearIndex::typeFromText(text);
      ADD_FAILURE() << text << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("VCF_INDEX_TYPE must be a whole number, not ") + text);
    }
  }
}

// VCF_INDEX_TYPE is read once per process: run this test again in a child
// process with the variable set to 2.
TEST(LinearIndexTest, DefaultTypeFollowsEnvironment) {
  const char* env = std::getenv("VCF_INDEX_TYPE");
  EXPECT_EQ(LinearIndex::defaultType(), LinearIndex::typeFromText(env));
  LinearIndex idx{GenomeIndex::Param{}};
  EXPECT_EQ(idx.header().type, LinearIndex::typeFromText(env));
  auto ci = idx.newContigIndex("c");
  EXPECT_EQ(dynamic_cast<TreeChr*>(ci.get()) != nullptr, LinearIndex::typeFromText(env) == LinearIndex::kIntervalTree);
  // The child process stops here because the variable is set for it. Without this return it would
  // start a child of its own, and so on without end.
  if (env) return;
  char self[4096];
  // readlink adds no terminating NUL, so one byte of the buffer is held back for the one written
  // below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto r = testutil::runShell(std::string("VCF_INDEX_TYPE=2 '") + self +
                              "' --gtest_filter=LinearIndexTest.DefaultTypeFollowsEnvironment");
  EXPECT_EQ(r.status, 0) << r.out;
  // A filter that matches no test can also end with status 0, so the output must show that one
  // test ran and passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// Both kinds over a generated plain VCF: our query plus scan equals a brute
// force scan for random regions, and the independent reader decodes the
// saved file to the same chunks.
TEST(LinearIndexTest, SavedIndexAgreesWithBruteForceAndIndependentReader) {
  testutil::TempDir dir;
  std::vector<indextest::Rec> recs;
  std::string text =
      indextest::makeVcf({{"chrA", 3000000}, {"chrB", 900000}, {"chrC", 40000}}, 1000, 7, &recs);
  std::string script = dir.file("idx.py");
  testutil::writeFile(script, kPythonReader);
  // The type and the raw flag are part of the file name, so the four combinations do not overwrite
  // each other's data or index.
  for (int32_t type : {LinearIndex::kLinear, LinearIndex::kIntervalTree}) {
    for (bool raw : {false, true}) {
      SCOPED_TRACE("type " + std::to_string(type) + (raw ? " raw" : ""));
      std::string path = dir.file("t" + std::to_string(type) + (raw ? "r" : "") + ".vcf");
      testutil::writeFile(path, text);
      GenomeIndex::Param param;
      param.raw = raw;
      {
        // The building index lives only in this block. The queries below therefore see just what
        // went through the saved file.
        LinearIndex built(param, type);
        indextest::indexFile(built, path);
        ASSERT_TRUE(built.save(path.c_str()));
      }
      // Created as linear in both rounds, so that an interval tree file shows that load takes the
      // type from the file and not from the constructor.
      LinearIndex loaded(GenomeIndex::Param{}, LinearIndex::kLinear);
      ASSERT_TRUE(loaded.load(path.c_str()));
      // The totals below follow from 1000 records on each of three contigs: a linear file keeps
      // the record counts, 3000 in sum, while the tree needs intervals of 600 and 400 records per
      // contig, which makes 2 * 3 = 6.
      EXPECT_EQ(loaded.header().type, type);
      // A loaded interval tree counts its intervals.
      EXPECT_EQ(loaded.total(), type == LinearIndex::kLinear ? 3000 : 6);
      auto in = openIOHandle(path.c_str(), "r");
      // A fixed seed gives the same regions in each of the four rounds, so a failing region can be
      // found again.
      std::mt19937 rng(11);
      std::vector<std::string> args = {"/usr/bin/python3", script, path + ".idx"};
      std::vector<std::string> ours;
      for (int i = 0; i < 120; ++i) {
        const char* contig = i % 3 == 0 ? "chrA" : i % 3 == 1 ? "chrB" : "chrC";
        uint32_t span = i % 3 == 0 ? 3000000 : i % 3 == 1 ? 900000 : 40000;
        // Every tenth region may span up to 100000 bases, the others up to 2000, so that both wide
        // and narrow searches are covered. Adding 1 keeps a region from being empty.
        uint32_t b = rng() % span, e = b + 1 + rng() % (i % 10 == 0 ? 100000 : 2000);
        EXPECT_EQ(indextest::queryFile(loaded, in.get(), contig, b, e), indextest::bruteForce(recs, contig, b, e))
            << contig << ":" << b << "-" << e;
        std::string q = std::string(contig) + ":" + std::to_string(b) + "-" + std::to_string(e);
        args.push_back(q);
        Chunks chunks;
        loaded.getContigIndex(contig)->query(b, e, chunks);
        // The line copies the reader's print format. A query without chunks leaves a space at its
        // end, which is stripped on both sides before comparing.
        ours.push_back("query " + q + " " + chunkText(chunks));
      }
      // One run of the script answers the 120 regions, so its query lines come in the order of the
      // arguments and can be compared with ours as whole lists.
      auto py = testutil::run(args);
      ASSERT_EQ(py.status, 0) << py.err;
      std::vector<std::string> theirs;
      for (size_t p = 0; p < py.out.size();) {
        size_t nl = py.out.find('\n', p);
        std::string line = py.out.substr(p, nl - p);
        p = nl + 1;
        if (line.compare(0, 6, "query ") == 0) {
          while (!line.empty() && line.back() == ' ') line.pop_back();
          theirs.push_back(line);
        } else if (line.compare(0, 7, "header ") == 0) {
          // The contigs came from the records alone, without lengths, so the header stores 0 for
          // them.
          EXPECT_NE(line.find("DICT:chrA=0,DICT:chrB=0,DICT:chrC=0"), std::string::npos) << line;
        }
      }
      for (auto& o : ours)
        while (!o.empty() && o.back() == ' ') o.pop_back();
      EXPECT_EQ(theirs, ours);
    }
  }
}

void writeRaw(const std::string& path, const std::string& bytes) { testutil::writeFile(path, bytes); }

// Appends the value's bytes in the machine's own order, which has to be little-endian to match the
// layout. The callers name T explicitly because it fixes the field's width: a plain literal 10
// would write 4 bytes where the size field has 8.
template <typename T>
void put(std::string& s, T v) {
  s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

TEST(LinearIndexTest, OldDictionaryHeaderSizeChecksAndCorruptFiles) {
  testutil::TempDir dir;
  std::string data = dir.file("d.vcf");
  testutil::writeFile(data, "0123456789");
  // Version 1 with a dictionary: read into properties, written back as 3.
  std::string v1 = "TIDX";
  put<int32_t>(v1, 1);
  put<int32_t>(v1, 1);
  // The explicit NUL is part of the layout: strings have no length field and are read up to it.
  v1 += data + '\0';
  put<int64_t>(v1, 10);
  put<int64_t>(v1, 0);
  v1 += '\0';
  // In this version the flag announces a dictionary of names and 4-byte lengths, which follows
  // directly with its count of 2. No property list comes before the contig count.
  put<int32_t>(v1, 0x8000);
  put<int32_t>(v1, 2);
  v1 += std::string("c1") + '\0';
  put<int32_t>(v1, 100);
  v1 += std::string("c2") + '\0';
  put<int32_t>(v1, 200);
  // Copied before the contig count is written, so the cases below can append a count and contigs
  // of their own. The plain v1 continues with a count of 0.
  std::string withContig = v1;
  put<int32_t>(v1, 0);
  writeRaw(data + ".idx", v1);
  {
    LinearIndex idx(GenomeIndex::Param{});
    ASSERT_TRUE(idx.load(data.c_str()));
    EXPECT_EQ(idx.header().version, 3);
    // The dictionary has moved into the properties, so its flag must be gone. Were it still set, a
    // saved file would announce a dictionary it does not contain.
    EXPECT_EQ(idx.header().flags, 0);
    ASSERT_EQ(idx.header().properties.size(), 2u);
    EXPECT_EQ(idx.header().properties[1], (std::pair<std::string, std::string>{"DICT:c2", "200"}));
    ASSERT_EQ(idx.contigs().size(), 2u);
    EXPECT_STREQ(idx.contigs()[1].name, "c2");
    ASSERT_TRUE(idx.save(data.c_str()));
  }
  {
    // A second index reads the rewritten file, which shows that the converted header is valid on
    // disk. The size 10 is the length of the data file.
    LinearIndex idx(GenomeIndex::Param{});
    ASSERT_TRUE(idx.load(data.c_str()));
    EXPECT_EQ(idx.header().version, 3);
    EXPECT_EQ(idx.header().size, 10);
  }

  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    const char* message;
  };
  std::string unknownSize = v1;
  // The size field starts after 12 bytes of magic, type and version, then the path and its NUL.
  // The timestamp follows 8 bytes later, which gives the offsets used here and below.
  std::memcpy(&unknownSize[12 + data.size() + 1], "\xff\xff\xff\xff\0\0\0\0", 8);
  std::string wrongSize = v1;
  // Only the low byte changes, from 10 to 11, while the data file still has 10 bytes.
  wrongSize[12 + data.size() + 1] = 11;
  std::string future = v1;
  std::memcpy(&future[12 + data.size() + 1 + 8], "\xff\xff\xff\xff\xff\xff\0\0", 8);
  // Announces 0x7fffffff bins and then ends. The count must be refused, since the bytes that would
  // have to follow are missing.
  std::string hugeCount = withContig;
  put<int32_t>(hugeCount, 1);
  hugeCount += std::string("c1") + '\0';
  put<int32_t>(hugeCount, 8000);
  put<int32_t>(hugeCount, 0x7fffffff);
  // Two well-formed contigs without bins but with the same name. Zero bins still need one
  // position, the end offset, hence the 8-byte value after the five 4-byte fields.
  std::string repeated = withContig;
  put<int32_t>(repeated, 2);
  for (int i = 0; i < 2; ++i) {
    repeated += std::string("c1") + '\0';
    put<int32_t>(repeated, 8000);
    put<int32_t>(repeated, 0);
    put<int32_t>(repeated, 0);
    put<int32_t>(repeated, 0);
    put<int32_t>(repeated, 0);
    put<int64_t>(repeated, 0);
  }
  std::string badType = v1;
  badType[4] = 5;
  // One contig over the 10-byte data file; linear positions as given.
  auto linear = [&](int64_t first, int64_t last) {
    std::string b = withContig;
    put<int32_t>(b, 1);
    b += std::string("c1") + '\0';
    // In order: the bin width, the number of bins, the longest record, a field the Python reader
    // skips, and the record count. One bin needs two positions, its begin and the end.
    for (int32_t v : {8000, 1, 10, 0, 1}) put<int32_t>(b, v);
    put<int64_t>(b, first);
    put<int64_t>(b, last);
    return b;
  };
  // The same as an interval tree of one interval.
  auto tree = [&](int32_t start, int32_t end, int64_t begin, int32_t size) {
    std::string b = withContig;
    // Byte 4 is the low byte of the type, so this turns the linear header into one for interval
    // trees.
    b[4] = 2;
    put<int32_t>(b, 1);
    b += std::string("c1") + '\0';
    put<int32_t>(b, 1);
    // The stored start is 1-based: a start of 1 with end 5 stands for bases 0 to 5, half-open. The
    // byte range is stored as begin and size, not as begin and end.
    put<int32_t>(b, start);
    put<int32_t>(b, end);
    put<int64_t>(b, begin);
    put<int32_t>(b, size);
    return b;
  };
  // The limits follow from the 10-byte data file. Bytes 0 to 10 fit exactly, while begin 4 with
  // size 7 ends at 11. A begin of INT64_MAX plus size 10 does not fit in 64 bits, so the check has
  // to catch it before such a sum is formed.
  Case cases[] = {
      {"recorded size unknown", unknownSize, true, ""},
      {"size mismatch", wrongSize, false, "File size mismatch in index header"},
      {"timestamp in the future warns", future, true, "Warning: outdated index file"},
      {"huge bin count", hugeCount, false, "Failed to load indices from index file"},
      {"contig listed twice", repeated, false, "Failed to load indices from index file"},
      {"truncated header", v1.substr(0, 20), false, "Failed to load header from index file"},
      {"truncated contigs", withContig, false, "Failed to load indices from index file"},
      {"not an index", "TIDY" + v1.substr(4), false, "is not an index file"},
      {"bad type", badType, false, "is not an index file"},
      {"linear index", linear(0, 10), true, ""},
      {"linear position INT64_MIN", linear(INT64_MIN, 10), false, "an offset of contig c1 lies outside the data file"},
      {"linear position past the data", linear(0, 11), false, "an offset of contig c1 lies outside the data file"},
      {"linear positions going back", linear(6, 5), false, "the offsets of contig c1 go back"},
      {"bytes after the contigs", linear(0, 10) + "z", false, "bytes follow the end of its contigs' data"},
      {"interval tree", tree(1, 5, 0, 10), true, ""},
      {"interval beginning at INT64_MAX", tree(1, 5, INT64_MAX, 10), false,
       "an interval's byte range lies outside the data file (contig c1)"},
      {"interval past the data", tree(1, 5, 4, 7), false, "an interval's byte range lies outside the data file"},
      {"interval ending before it begins", tree(9, 5, 0, 10), false, "an interval ends before it begins"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeRaw(data + ".idx", c.bytes);
    LinearIndex idx(GenomeIndex::Param{});
    // Load reports its reason on stderr and returns only a bool, so the text must be captured to
    // tell one refusal from another.
    testing::internal::CaptureStderr();
    bool ok = idx.load(data.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  LinearIndex none(GenomeIndex::Param{});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(none.load(dir.file("missing.vcf").c_str()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open index file"), std::string::npos);
}

TEST(LinearIndexTest, ShardIndexesAppendWithOffsetShift) {
  // Two shards of one contig indexed on their own, appended into one index:
  // the same chunks as indexing the whole file at once.
  for (int32_t type : {LinearIndex::kLinear, LinearIndex::kIntervalTree}) {
    SCOPED_TRACE(type);
    LinearIndex whole(GenomeIndex::Param{}, type), merged(GenomeIndex::Param{}, type);
    // The whole index serves here only to create contig indexes of the right kind; they are filled
    // directly and never added to it.
    auto all = whole.newContigIndex("c");
    auto shard1 = whole.newContigIndex("c");
    auto shard2 = whole.newContigIndex("c");
    all->setStart(100);
    shard1->setStart(0);
    shard2->setStart(0);
    int64_t off = 100, local = 0;
    for (int i = 0; i < 2000; ++i) {
      uint32_t b = static_cast<uint32_t>(i * 37);
      off += 20;
      local += 20;
      all->add(b, b + 3, off);
      (i < 1000 ? shard1 : shard2)->add(b, b + 3, local);
      // Record 1000 is the first of the second shard, whose offsets count from 0 again as in a
      // file of its own.
      if (i == 999) local = 0;
    }
    all->finish();
    shard1->finish();
    shard2->finish();
    auto target = merged.newContigIndex("c");
    // The start 100 stands for bytes that precede the first shard. With empty maps a shard is
    // shifted to where the target ends so far: the first covers 100 to 20100, the second 20100 to
    // 40100. The shards must therefore be appended in file order, after this call.
    target->setStart(100);
    target->add(*shard1, BlockMap());
    target->add(*shard2, BlockMap());
    target->finish();
    EXPECT_EQ(target->count, 2000);
    EXPECT_EQ(target->endOffset, all->endOffset);
    // Record i starts at i * 37 and its line is [100 + 20 i, 120 + 20 i):
    // every record overlapping a query lies inside the chunks of both.
    for (uint32_t b : {0u, 5000u, 36963u, 40000u, 73000u}) {
      // The region at 36963 lies on the seam: record 999 starts there and ends the first shard,
      // while records 1000 and 1001 come from the second.
      for (auto* ci : {all.get(), target.get()}) {
        Chunks chunks;
        bool any = ci->query(b, b + 100, chunks);
        for (int i = 0; i < 2000; ++i) {
          uint32_t s = static_cast<uint32_t>(i * 37);
          if (s >= b + 100 || s + 3 <= b) continue;
          ASSERT_TRUE(any) << b;
          int64_t lo = 100 + 20 * i, hi = lo + 20;
          // The joined index may group records differently from the whole one, so its chunks need
          // not be equal. What must hold is that a record's full line lies within one chunk.
          bool inside = std::any_of(chunks.begin(), chunks.end(),
                                    [&](const GenomeIndex::Chunk& c) { return c.first <= lo && hi <= c.second; });
          EXPECT_TRUE(inside) << "record " << i << " query " << b;
        }
      }
    }
  }
}

}  // namespace
