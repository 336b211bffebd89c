#include "readdata/vcf/VCFWriter.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IndexTestUtil.h"
#include "base/OutputFiles.h"
#include "base/coop.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/LinearIndex.h"
#include "readdata/vcf/Tabix.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VcfFixCommands.h"
#include "support/TestUtil.h"

namespace {

const std::vector<std::pair<std::string, uint32_t>> kVCFWriterContigs = {{"chrA", 3000000}, {"chrB", 900000}};

VCFHeader makeHeader(bool gvcf) {
  VCFHeader h;
  for (const auto& c : kVCFWriterContigs) h.addDefinition("contig", c.first, {"length", std::to_string(c.second).c_str()});
  h.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
  for (const char* f : {"GT", "DP", "GQ", "PL"}) h.addStandardFormat(f);
  h.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\"");
  h.addDefinition("ALT", "NON_REF", {"Description", "\"Represents any possible alternative allele at this location\""});
  if (gvcf) h.addSample(GVCFWriter::kSample);
  return h;
}

// The text of a VCF file, decompressed when BGZF.
std::string text(const std::string& path) {
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
    auto r = testutil::run({"bgzip", "-dc", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  return testutil::readFile(path);
}

std::vector<indextest::Rec> parseRecords(const std::string& vcf) {
  std::vector<indextest::Rec> out;
  size_t p = 0;
  while (p < vcf.size()) {
    size_t nl = vcf.find('\n', p);
    std::string line = vcf.substr(p, nl - p);
    p = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    std::string copy = line;
    VCFEvent e;
    EXPECT_EQ(e.parse(&copy[0]), 0);
    out.push_back({e.contig(), e.start, e.end, line});
  }
  return out;
}

// The index beside path (of both contigs) answers 60 random queries as a
// scan of recs does.
void expectIndexAnswersLikeAScan(const std::string& path, const std::vector<indextest::Rec>& recs, unsigned seed) {
  auto idx = newGenomeIndex(path.c_str(), GenomeIndex::Param());
  ASSERT_TRUE(idx->load(path.c_str()));
  EXPECT_EQ(idx->contigs().size(), 2u);
  auto in = openBgzfOrPlain(path.c_str(), "r");
  std::mt19937 rng(seed);
  for (int q = 0; q < 60; ++q) {
    const auto& c = kVCFWriterContigs[static_cast<size_t>(q) % 2];
    uint32_t b = rng() % c.second, e = b + 1 + rng() % 50000;
    ASSERT_EQ(indextest::queryFile(*idx, in.get(), c.first, b, e), indextest::bruteForce(recs, c.first, b, e));
  }
}

// Writes records [first, last) of one contig through a clone into a
// temporary file and merges it.
void writeShard(VCFWriter& main, const std::string& tmp, const std::vector<indextest::Rec>& recs, size_t first,
                size_t last, const std::string& contig, thread_coop* pool = nullptr, size_t slots = 0) {
  auto clone = main.clone();
  clone->setThreadCoop(pool, slots);
  clone->open(tmp.c_str());
  clone->beginContig(contig.c_str());
  for (size_t i = first; i < last; ++i) {
    std::string line = recs[i].line + "\n";
    clone->output()->write(line.data(), line.size());
    clone->indexRecord(recs[i].start, recs[i].end);
  }
  VCFWriter::Result r;
  clone->endContig(&r);
  clone->close();
  main.mergeTempFile(&r, tmp.c_str());
  unlink(tmp.c_str());
}

// Writes the header and recs through a main writer into path, each contig
// in `shards` shards of its own clone (the fourth shard written twice, empty
// first, when there are more than three); the clones compress on pool when
// given.
void writeSharded(const std::string& path, const testutil::TempDir& dir, const std::vector<indextest::Rec>& recs, int shards,
                  thread_coop* pool = nullptr, size_t slots = 0) {
  VCFWriter w("Test", GenomeIndex::Param());
  w.open(path.c_str());
  VCFHeader h = makeHeader(false);
  w.writeHeader(&h);
  const std::string ext = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0 ? ".vcf.gz" : ".vcf";
  size_t i = 0;
  int n = 0;
  for (const auto& c : kVCFWriterContigs) {
    size_t begin = i;
    while (i < recs.size() && recs[i].contig == c.first) ++i;
    for (int s = 0; s < shards; ++s) {
      size_t a = begin + (i - begin) * s / shards, b = begin + (i - begin) * (s + 1) / shards;
      if (s == 3) b = a;  // an empty shard
      writeShard(w, dir.file("tmp" + std::to_string(n++) + ext), recs, a, b, c.first, pool, slots);
      if (s == 3)
        writeShard(w, dir.file("tmp" + std::to_string(n++) + ext), recs, a, begin + (i - begin) * (s + 1) / shards,
                   c.first, pool, slots);
    }
  }
  w.close();
}

// Shard files whose blocks are compressed on a pool (their index entries
// added as the blocks reach the file) give the same output and index bytes
// as shard files compressed by their writer, whether pool threads are free,
// busy until the writer compresses its blocks itself, or few.
TEST(VCFWriterTest, ShardFilesCompressedOnAPoolAreTheSame) {
  testutil::TempDir dir;
  std::vector<indextest::Rec> recs;
  indextest::makeVcf(kVCFWriterContigs, 30000, 5, &recs, false);
  struct Case {
    const char* name;
    int threads;
    size_t slots;
    bool busy;
  } cases[] = {{"writer", 0, 0, false}, {"free pool", 4, 2, false}, {"one slot", 1, 1, false},
               {"busy pool", 2, 3, true}, {"slot per thread", 3, 0, false}};
  std::string wantVcf, wantIndex;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    thread_coop pool;
    if (c.threads > 0) pool.start(c.threads);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<void>> holders;
    if (c.busy)
      for (int i = 0; i < c.threads; ++i) holders.push_back(pool.submit([released] { released.wait(); }));
    const std::string path = dir.file(std::string(c.name) + ".vcf.gz");
    writeSharded(path, dir, recs, 3, c.threads > 0 ? &pool : nullptr, c.slots);
    release.set_value();
    for (auto& f : holders) f.get();
    if (c.threads == 0) {
      wantVcf = testutil::readFile(path);
      wantIndex = testutil::readFile(path + ".tbi");
      size_t bytes = 0;
      for (const indextest::Rec& r : recs) bytes += r.line.size() + 1;
      ASSERT_GT(bytes, 6u * 3 * 0xff00);  // blocks in flight in every shard
      continue;
    }
    EXPECT_TRUE(testutil::readFile(path) == wantVcf);
    EXPECT_TRUE(testutil::readFile(path + ".tbi") == wantIndex);
  }
}

// A shard's writer dropped in the middle of a contig, as a failed run
// unwinds, while its blocks are compressed on a pool and its index entries
// wait for them: the blocks still in flight reach the file and the entries
// waiting for them are handed over before the writer's own state goes.
TEST(VCFWriterTest, ShardWriterDroppedMidContigWithBlocksInFlight) {
  testutil::TempDir dir;
  std::vector<indextest::Rec> recs;
  indextest::makeVcf(kVCFWriterContigs, 30000, 5, &recs, false);
  thread_coop pool;
  pool.start(2);
  VCFWriter w("Test", GenomeIndex::Param());
  w.open(dir.file("out.vcf.gz").c_str());
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string tmp = dir.file("part" + std::to_string(round) + ".vcf.gz");
    auto clone = w.clone();
    clone->setThreadCoop(&pool, 4);
    clone->open(tmp.c_str());
    clone->beginContig("chrA");
    for (size_t i = 0; i < recs.size() && recs[i].contig == "chrA"; ++i) {
      const std::string line = recs[i].line + "\n";
      clone->output()->write(line.data(), line.size());
      clone->indexRecord(recs[i].start, recs[i].end);
    }
    clone.reset();
    EXPECT_GT(text(tmp).size(), 6u * 0xff00);
  }
}

TEST(VCFWriterTest, ShardedOutputEqualsSinglePass) {
  testutil::TempDir dir;
  std::vector<indextest::Rec> recs;
  std::string header = makeHeader(false).toString();
  std::string all = indextest::makeVcf(kVCFWriterContigs, 1500, 4, &recs, false);
  for (const char* ext : {".vcf", ".vcf.gz"}) {
    SCOPED_TRACE(ext);
    std::string outputs[2];
    for (int shards : {1, 23}) {
      std::string path = dir.file("out" + std::to_string(shards) + ext);
      writeSharded(path, dir, recs, shards);
      outputs[shards == 1 ? 0 : 1] = path;
      EXPECT_EQ(text(path), header + all);
      EXPECT_EQ(access((path + (std::string(ext) == ".vcf" ? ".idx" : ".tbi")).c_str(), F_OK), 0);
    }
    // Both indexes answer like a brute-force scan.
    for (const std::string& path : outputs) expectIndexAnswersLikeAScan(path, recs, 3);
  }
  // Sharded BGZF output with our .tbi answers like a tabix re-index.
  std::string ours = dir.file("out23.vcf.gz"), theirs = dir.file("copy.vcf.gz");
  ASSERT_EQ(testutil::runShell("cp '" + ours + "' '" + theirs + "' && tabix -p vcf '" + theirs + "'").status, 0);
  std::vector<std::string> a = {"tabix", ours}, b = {"tabix", theirs};
  std::mt19937 rng(8);
  for (int q = 0; q < 200; ++q) {
    const auto& c = kVCFWriterContigs[static_cast<size_t>(q) % 2];
    uint32_t s = 1 + rng() % c.second;
    std::string region = c.first + ":" + std::to_string(s) + "-" + std::to_string(s + rng() % 20000);
    a.push_back(region);
    b.push_back(region);
  }
  auto ra = testutil::run(a), rb = testutil::run(b);
  EXPECT_EQ(ra.status, 0);
  EXPECT_EQ(ra.err, "");
  EXPECT_EQ(ra.out, rb.out);
  auto view = testutil::run({"bcftools", "view", "-H", ours});
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.err, "");
}

TEST(VCFWriterTest, IndexKindFollowsNameAndStaleIndexesGo) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> stale;
    bool tabix;
  } cases[] = {
      {"a.vcf.gz", {}, true},
      {"b.vcf", {}, false},
      {"c.vcf", {"c.vcf.tbi"}, false},
      {"d.vcf.gz", {"d.vcf.gz.idx"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    for (const auto& s : c.stale) testutil::writeFile(dir.file(s), "stale");
    VCFWriter w("Test", GenomeIndex::Param());
    w.open(path.c_str());
    EXPECT_EQ(dynamic_cast<Tabix*>(w.index()) != nullptr, c.tabix);
    VCFHeader h = makeHeader(false);
    w.writeHeader(&h);
    w.close();
    EXPECT_EQ(access((path + ".tbi").c_str(), F_OK) == 0, c.tabix);
    EXPECT_EQ(access((path + ".idx").c_str(), F_OK) == 0, !c.tabix);
    auto r = testutil::run({"bcftools", "view", "-h", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

// A .tbi holds records up to position 536870912 (2^29): an output with a
// record that reaches past it (a contig longer than that), by its start, its
// REF or its END, in one shard or a later one, gets no .tbi, where it got one
// that tabix and our loader refused or read wrongly. The writer says so,
// naming the file and the first such record; the .tbi of an earlier file of
// that name goes; a reader is told what stops it, and a merge that is given
// the file what to write instead, also where a .tbi beside it does not load. Records up to that position get a .tbi
// that tabix and our loader read; a plain output's .idx holds them all.
TEST(VCFWriterTest, RecordsPastWhatATbiHoldsGetNone) {
  testutil::TempDir dir;
  VCFHeader header;
  header.addDefinition("contig", "chrL", {"length", "700000000"});
  header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
  const std::string first = "chrL\t100\t.\tA\tG\t.\t.\t.";
  struct Case {
    const char* name;
    std::string last;  // the record after first
    int shards;
    std::string past;  // the record named, empty where all are placed
  } cases[] = {
      {"fits.vcf.gz", "chrL\t536870912\t.\tA\tG\t.\t.\t.", 1, ""},
      {"ref.vcf.gz", "chrL\t536870912\t.\tAC\tG\t.\t.\t.", 1, "chrL:536870912"},
      {"start.vcf.gz", "chrL\t600000000\t.\tA\tG\t.\t.\t.", 2, "chrL:600000000"},
      {"end.g.vcf.gz", "chrL\t536800000\t.\tA\t<NON_REF>\t.\t.\tEND=536870913", 2, "chrL:536800000"},
      {"plain.vcf", "chrL\t600000000\t.\tA\tG\t.\t.\t.", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    const bool tabix = hasGzExtension(path);
    const std::vector<indextest::Rec> recs = parseRecords(first + "\n" + c.last + "\n");
    ASSERT_EQ(recs.size(), 2u);
    testutil::writeFile(path + ".tbi", "stale");
    testing::internal::CaptureStderr();
    {
      VCFWriter w("Test", GenomeIndex::Param());
      w.open(path.c_str());
      w.writeHeader(&header);
      const std::string ext = tabix ? ".vcf.gz" : ".vcf";
      writeShard(w, dir.file("t0" + ext), recs, 0, c.shards == 1 ? 2 : 1, "chrL");
      if (c.shards == 2) writeShard(w, dir.file("t1" + ext), recs, 1, 2, "chrL");
      w.close();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text(path), header.toString() + first + "\n" + c.last + "\n");
    const std::string index = path + (tabix ? ".tbi" : ".idx");
    EXPECT_EQ(access(index.c_str(), F_OK) == 0, c.past.empty());
    if (!tabix) {
      EXPECT_NE(access((path + ".tbi").c_str(), F_OK), 0);
    }
    if (c.past.empty()) {
      EXPECT_EQ(err, "");
      auto idx = newGenomeIndex(path.c_str(), GenomeIndex::Param());
      ASSERT_TRUE(idx->load(path.c_str()));
      auto in = openBgzfOrPlain(path.c_str(), "r");
      for (const indextest::Rec& r : recs)
        EXPECT_EQ(indextest::queryFile(*idx, in.get(), "chrL", r.start, r.start + 1),
                  indextest::bruteForce(recs, "chrL", r.start, r.start + 1));
      if (!tabix) continue;
      auto peer = testutil::run({"tabix", path, "chrL:536870912", "chrL:1-200"});
      EXPECT_EQ(peer.status, 0);
      EXPECT_EQ(peer.err, "");
      EXPECT_EQ(peer.out, c.last + "\n" + first + "\n");
      continue;
    }
    EXPECT_EQ(err, "Records of " + path + " are out of range for tabix index: the first, " + c.past +
                       ", reaches past position 536870912, the last a .tbi index holds. Skip generating " + path +
                       ".tbi (an output named without .gz gets an .idx index, which holds any position)\n");
    // Without an index, and with one that does not load (as the one an
    // older build wrote for such records).
    for (bool damaged : {false, true}) {
      SCOPED_TRACE(damaged ? "damaged" : "none");
      if (damaged) testutil::writeFile(path + ".tbi", "damaged");
      const std::string lead =
          damaged ? "its index " + path + ".tbi cannot place its records" : "it has no index " + path + ".tbi";
      testing::internal::CaptureStderr();
      EXPECT_NE(vcfIndexLoadFailure(path, ".tbi", vcfSortAdvice(path))
                    .find(lead + ", and none can be made that this system reads: its record at " + c.past +
                          " reaches past position 536870912"),
                std::string::npos);
      VCFWriter merge("Merge", GenomeIndex::Param());
      merge.open(dir.file("merged.vcf.gz").c_str());
      try {
        merge.merge(path.c_str());
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        const std::string plain = path.substr(0, path.size() - 3);
        EXPECT_NE(std::string(e.what()).find("Merge: Invalid partial file " + path + ": its record at " + c.past +
                                             " reaches past position 536870912, the last a .tbi index holds, so it "
                                             "has no index a merge reads; write it again under a name without .gz (" +
                                             plain + "), whose .idx index holds any position, and merge that"),
                  std::string::npos)
            << e.what();
      }
      testing::internal::GetCapturedStderr();
    }
  }
}

// A run fails or is stopped and discards its files while a writer is
// still at work (another thread's), and the writer makes no file after
// that cleanup. A part of the run's output, which counts its records in its
// header once closed: closing it fails, and the earlier file under the
// part's name stays as it was. One of the run's temporary files, made and
// registered with its index (as a component's is) before the cleanup and
// opened by its writer only after it: the open fails. Before, the writer
// made the file again after the cleanup, and its index on closing, and
// both stayed. The run's registry is the process's: each run is a child.
TEST(VCFWriterTest, AWriterAfterItsRunDiscardedItsFilesMakesNoFile) {
  const struct Case {
    const char* name;
    bool declared;  // a declared output, opened before the cleanup; else a
                    // temporary file of the run, opened after it
  } cases[] = {{"part.vcf.gz", true}, {"out.vcf.gz_sv.driver-1_Ab3dE9.vcf.gz", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.file(c.name), earlier(4096, 'e');
    if (c.declared) testutil::writeFile(path, earlier);
    const int status = testutil::statusInChild([&] {
      OutputFiles& files = OutputFiles::run();
      if (c.declared) {
        declareVcfOutput("Part", path);
      } else {
        testutil::writeFile(path, "");
        if (!files.addTemporary(path) || !files.addTemporary(path + ".tbi")) throw std::logic_error("refused");
        files.discard();
      }
      GenomeIndex::Param param;
      param.raw = true;
      VCFWriter w("Part", param);
      try {
        w.open(path.c_str());
        VCFHeader h = makeHeader(false);
        w.writeHeader(&h);
        files.discard();
        w.close();
      } catch (const std::runtime_error&) {
        return;
      }
      throw std::logic_error("written");
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testutil::runShell("ls -A " + dir.path()).out, c.declared ? "part.vcf.gz\n" : "");
    if (c.declared) {
      EXPECT_TRUE(testutil::readFile(path) == earlier);
    }
  }
}

TEST(VCFWriterTest, MergeFinishedFilesAndErrors) {
  testutil::TempDir dir;
  std::vector<indextest::Rec> recs;
  std::string body = indextest::makeVcf(kVCFWriterContigs, 200, 5, &recs, false);
  std::string header = makeHeader(false).toString();
  // Two finished files: chrA, then chrB; and one without records.
  auto writeFile = [&](const std::string& path, const std::string& contig) {
    VCFWriter w("Test", GenomeIndex::Param());
    w.open(path.c_str());
    VCFHeader h = makeHeader(false);
    w.writeHeader(&h);
    for (size_t i = 0; i < recs.size(); ++i)
      if (recs[i].contig == contig) writeShard(w, dir.file("t.vcf.gz"), recs, i, i + 1, contig);
    w.close();
  };
  for (const char* ext : {".vcf.gz", ".vcf"}) {
    writeFile(dir.file(std::string("a") + ext), "chrA");
    writeFile(dir.file(std::string("b") + ext), "chrB");
    writeFile(dir.file(std::string("none") + ext), "chrZ");
  }
  const std::string none = dir.file("none.vcf.gz");

  // Files of either kind into an output of either kind: a file of the other
  // kind is copied line by line and indexed anew.
  for (const char* out : {"merged.vcf.gz", "merged.vcf"}) {
    for (const char* ext : {".vcf.gz", ".vcf"}) {
      SCOPED_TRACE(std::string(ext) + " into " + out);
      const std::string path = dir.file(out);
      {
        VCFWriter w("Test", GenomeIndex::Param());
        w.open(path.c_str());
        for (const char* file : {"none", "a", "none", "b"})  // none first gives the header to the empty output
          w.merge(dir.file(file + std::string(ext)).c_str());
        w.close();
      }
      EXPECT_EQ(text(path), header + body);
      expectIndexAnswersLikeAScan(path, recs, 5);
    }
  }

  std::string onlyEmpty = dir.file("only-empty.vcf.gz");
  {
    VCFWriter w("Test", GenomeIndex::Param());
    w.open(onlyEmpty.c_str());
    w.merge(none.c_str());
    w.close();
  }
  EXPECT_EQ(text(onlyEmpty), header);

  auto expectError = [](const std::function<void()>& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  VCFWriter w("Algo", GenomeIndex::Param());
  expectError([&] { w.open(dir.file("no/such/dir.vcf").c_str()); }, "Error: Algo: Failed to open output file");
  w.open(dir.file("e.vcf.gz").c_str());
  expectError([&] { w.merge(dir.file("missing.vcf.gz").c_str()); }, "Error: Algo: Failed to load index for file");
  VCFWriter::Result r;
  r.contigIndex = w.index()->newContigIndex("chrA");
  r.contigIndex->setStart(0);
  r.contigIndex->add(0, 1, 20);
  expectError([&] { w.mergeTempFile(&r, dir.file("missing.tmp.gz").c_str()); },
              "Error: Algo: Failed to open temp file");
  // A plain source cannot feed a BGZF output.
  testutil::writeFile(dir.file("plain.txt"), std::string(40, 'x'));
  auto plain = openIOHandle(dir.file("plain.txt").c_str(), "r");
  expectError([&] { w.merge(&r, plain.get()); }, "Error: Algo: Incompatible temp file format");
  // A BGZF source with a corrupted block.
  std::string bad = dir.file("bad.gz");
  testutil::runShell("printf 'chrA\\t1\\t.\\tA\\tC\\t.\\t.\\t.\\n' | bgzip -c > '" + bad + "'");
  std::string bytes = testutil::readFile(bad);
  bytes[20] ^= 0x55;
  testutil::writeFile(bad, bytes);
  auto badIn = w.output()->open(bad.c_str(), "r");
  ASSERT_TRUE(badIn);
  expectError([&] { w.merge(&r, badIn.get()); }, "Error: Algo: Failed to read from temp file");
}

// Finished plain files whose linear indexes have bins of other widths (one
// written with the coarse bins of a gVCF) merge: the records of a file whose
// index cannot be joined bin by bin to the output's are indexed anew in it.
TEST(VCFWriterTest, LinearIndexesOfOtherBinWidthsMerge) {
  testutil::TempDir dir;
  std::vector<indextest::Rec> recs;
  const std::string body = indextest::makeVcf(kVCFWriterContigs, 200, 7, &recs, false);
  // The records [first, last), each contig's run through one shard.
  auto writeFile = [&](const std::string& path, const GenomeIndex::Param& param, size_t first, size_t last) {
    VCFWriter w("Test", param);
    w.open(path.c_str());
    VCFHeader h = makeHeader(false);
    w.writeHeader(&h);
    for (size_t i = first; i < last;) {
      size_t j = i;
      while (j < last && recs[j].contig == recs[i].contig) ++j;
      writeShard(w, dir.file("t.vcf"), recs, i, j, recs[i].contig);
      i = j;
    }
    w.close();
  };
  GenomeIndex::Param fine, coarse;
  coarse.coarse = true;
  const size_t half = 100;  // within chrA
  ASSERT_EQ(recs[half].contig, "chrA");
  struct Case {
    const char* name;
    GenomeIndex::Param first, second;
  };
  for (const Case& c : {Case{"coarse, then fine", coarse, fine}, Case{"fine, then coarse", fine, coarse}}) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("a.vcf"), c.first, 0, half);
    writeFile(dir.file("b.vcf"), c.second, half, recs.size());
    const std::string path = dir.file("merged.vcf");
    {
      VCFWriter w("Test", GenomeIndex::Param());
      w.open(path.c_str());
      w.merge(dir.file("a.vcf").c_str());
      w.merge(dir.file("b.vcf").c_str());
      w.close();
    }
    EXPECT_EQ(text(path), makeHeader(false).toString() + body);
    expectIndexAnswersLikeAScan(path, recs, 7);
  }
}

// ---- gVCF ----

struct Site {
  bool variant;
  int gq, dp;
};

const int kBands[] = {0, 20, 40, 60, 100};

int bandLow(int gq) {
  int low = 0;
  for (int b : kBands)
    if (gq >= b) low = b;
  return low;
}

// A simulated calling engine for one shard [begin, end) of a contig: variant
// records, band records of the blocks in between, first and last block in the
// result.
void gvcfShard(VCFWriter& main, const std::string& tmp, const std::string& contig, const std::vector<Site>& sites,
               uint32_t begin, uint32_t end) {
  auto clone = main.clone();
  GVCFWriter* g = static_cast<GVCFWriter*>(clone.get());
  clone->open(tmp.c_str());
  clone->beginContig(contig.c_str());
  GVCFWriter::Result r;
  GQBlock cur;
  cur.resetAt(begin);
  bool firstOpen = true;
  auto closeBlock = [&]() {
    if (firstOpen) {
      r.first = cur;
      firstOpen = false;
      cur.reset();
    } else {
      g->writeBlock(cur, 0);
    }
  };
  static const char kBases[] = "ACGT";
  for (uint32_t pos = begin; pos < end; ++pos) {
    const Site& s = sites[pos];
    if (s.variant) {
      closeBlock();
      VCFRecord rec;
      rec.contig = contig;
      rec.pos = static_cast<int32_t>(pos);
      rec.end = static_cast<int32_t>(pos + 1);
      rec.ref = Allele{kBases + pos % 4, 1};
      rec.alts = {Allele{kBases + (pos + 1) % 4, 1}, kNonRefAllele};
      rec.qual = 50;
      rec.setFormat(GVCFWriter::kSample, "GT", "0/1");
      rec.setFormatInt(GVCFWriter::kSample, "DP", s.dp);
      clone->addRecord(rec, {GVCFWriter::kSample});
      cur.resetAt(pos + 1);
      continue;
    }
    int low = bandLow(s.gq);
    if (!cur.empty() && cur.bandLow != low) {
      closeBlock();
      cur.resetAt(pos);
    }
    if (cur.empty()) {
      cur.bandLow = low;
      cur.bandHigh = low == 60 ? 100 : low + 20;
      cur.minPL = {0, s.gq, 3 * s.gq};
    }
    cur.GQs.push_back(s.gq);
    cur.DPs.push_back(s.dp);
    cur.refBases.push_back(kBases[pos % 4]);
    cur.minPL[1] = std::min(cur.minPL[1], s.gq);
    cur.minPL[2] = std::min(cur.minPL[2], 3 * s.gq);
    cur.end = pos + 1;
  }
  if (firstOpen) r.first.resetAt(begin);
  r.last = cur;
  clone->endContig(&r);
  clone->close();
  main.mergeTempFile(&r, tmp.c_str());
  unlink(tmp.c_str());
}

struct Genome {
  std::vector<std::pair<std::string, std::vector<Site>>> contigs;
};

// quiet: contigs without a variant and within one band, so that a partial
// file holds nothing but block lines for them.
Genome makeGenome(const std::vector<bool>& quiet = {false, false}) {
  std::mt19937 rng(42);
  Genome g;
  const char* const kNames[] = {"chrA", "chrB", "chrC"};
  for (size_t k = 0; k < quiet.size(); ++k) {
    std::vector<Site> sites;
    int gq = 30;
    for (int i = 0; i < 3000; ++i) {
      if (!quiet[k] && rng() % 50 == 0) gq = static_cast<int>(rng() % 99);
      sites.push_back({!quiet[k] && rng() % 97 == 0, gq, 10 + static_cast<int>(rng() % 5)});
    }
    g.contigs.emplace_back(kNames[k], sites);
  }
  return g;
}

// Writes the genome's shards [firstShard, lastShard) (shardSize positions
// each, numbered over all contigs) into path.
void writeGvcf(const Genome& g, const std::string& path, const std::string& tmpDir, uint32_t shardSize,
               int firstShard, int lastShard, bool raw) {
  GenomeIndex::Param param;
  param.raw = raw;
  GVCFWriter w("Gvcf", param);
  w.open(path.c_str());
  VCFHeader h = makeHeader(true);
  w.writeHeader(&h);
  int shard = 0;
  for (const auto& c : g.contigs) {
    uint32_t n = static_cast<uint32_t>(c.second.size());
    for (uint32_t b = 0; b < n; b += shardSize, ++shard) {
      if (shard < firstShard || shard >= lastShard) continue;
      gvcfShard(w, tmpDir + "/shard" + std::to_string(shard) + ".vcf.gz", c.first, c.second, b,
                std::min(n, b + shardSize));
    }
  }
  w.close();
}

// Every position of every contig is covered exactly once by the records, in
// order.
void expectContiguous(const std::string& vcf, const Genome& g) {
  auto recs = parseRecords(vcf);
  size_t i = 0;
  for (const auto& c : g.contigs) {
    uint32_t next = 0;
    for (; i < recs.size() && recs[i].contig == c.first; ++i) {
      ASSERT_EQ(recs[i].start, next) << recs[i].line;
      next = recs[i].end;
    }
    EXPECT_EQ(next, c.second.size()) << c.first;
  }
  EXPECT_EQ(i, recs.size());
}

TEST(GVCFWriterTest, BandsJoinAcrossShardsAndPartialFiles) {
  for (const std::vector<bool>& quiet : std::vector<std::vector<bool>>{{false, false}, {true, false, true}}) {
    SCOPED_TRACE(quiet.size());
    testutil::TempDir dir;
    Genome g = makeGenome(quiet);
    std::string single = dir.file("single.g.vcf.gz");
    writeGvcf(g, single, dir.path(), 100000, 0, 1000, false);
    std::string expected = text(single);
    expectContiguous(expected, g);
    auto view = testutil::run({"bcftools", "view", "-H", single});
    EXPECT_EQ(view.status, 0);
    EXPECT_EQ(view.err, "");

    for (uint32_t shardSize : {1000u, 257u, 64u, 7u}) {
      SCOPED_TRACE(shardSize);
      std::string many = dir.file("many" + std::to_string(shardSize) + ".g.vcf.gz");
      writeGvcf(g, many, dir.path(), shardSize, 0, 100000, false);
      EXPECT_EQ(text(many), expected);
    }

    // Sharded runs write partial files with "#FGQB" lines at their edges; the
    // merge joins blocks across them.
    for (uint32_t shardSize : {257u, 64u}) {
      SCOPED_TRACE("partials " + std::to_string(shardSize));
      int total =
          static_cast<int>(quiet.size()) * ((3000 + static_cast<int>(shardSize) - 1) / static_cast<int>(shardSize));
      std::vector<int> cuts = {0, total / 3, total / 2, total / 2 + 1, total};
      std::vector<std::string> partials;
      for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        std::string p = dir.file("part" + std::to_string(shardSize) + "_" + std::to_string(k) + ".g.vcf.gz");
        writeGvcf(g, p, dir.path(), shardSize, cuts[k], cuts[k + 1], true);
        partials.push_back(p);
        std::string t = text(p);
        EXPECT_NE(t.find("#FGQB\t"), std::string::npos);
      }
      std::string merged = dir.file("merged" + std::to_string(shardSize) + ".g.vcf.gz");
      GVCFWriter w("Gvcf", GenomeIndex::Param());
      w.open(merged.c_str());
      for (const auto& p : partials) w.merge(p.c_str());
      w.close();
      EXPECT_EQ(text(merged), expected);
      auto idx = newGenomeIndex(merged.c_str(), GenomeIndex::Param());
      EXPECT_TRUE(idx->load(merged.c_str()));
    }
  }
}

TEST(GVCFWriterTest, PendingBlockTrimsFirstRecords) {
  testutil::TempDir dir;
  std::string out = dir.file("t.g.vcf");
  GVCFWriter w("Gvcf", GenomeIndex::Param());
  w.open(out.c_str());
  // Shard 1 leaves the block [100, 200) pending.
  GVCFWriter::Result r1;
  r1.contigIndex = w.index()->newContigIndex("c");
  r1.contigIndex->setStart(0);
  r1.first.resetAt(0);
  r1.last.bandLow = 20;
  r1.last.start = 100;
  r1.last.end = 200;
  r1.last.GQs.assign(100, 25);
  r1.last.DPs.assign(100, 9);
  r1.last.refBases.assign(100, 'A');
  r1.last.minPL = {0, 25, 75};
  w.merge(&r1, nullptr);
  // Shard 2 starts with a record inside the pending block at 150 and one
  // that lies wholly before it.
  std::string tmp = dir.file("s2.vcf");
  std::string body = "c\t50\t.\tACG\tA\t.\t.\t.\nc\t151\t.\tA\tC\t.\t.\t.\nc\t300\t.\tA\tC\t.\t.\t.\n";
  testutil::writeFile(tmp, body);
  GVCFWriter::Result r2;
  r2.contigIndex = w.index()->newContigIndex("c");
  r2.contigIndex->setStart(0);
  r2.contigIndex->add(49, 52, 19);
  r2.contigIndex->add(150, 151, 37);
  r2.contigIndex->add(299, 300, 55);
  r2.first.resetAt(150);
  r2.last.resetAt(300);
  w.mergeTempFile(&r2, tmp.c_str());
  w.close();
  EXPECT_EQ(testutil::readFile(out),
            "c\t101\t.\tA\t<NON_REF>\t.\t.\tEND=150\tGT:DP:GQ:MIN_DP:PL\t0/0:9:25:9:0,25,75\n"
            "c\t151\t.\tA\tC\t.\t.\t.\nc\t300\t.\tA\tC\t.\t.\t.\n");
  LinearIndex idx(GenomeIndex::Param{});
  ASSERT_TRUE(idx.load(out.c_str()));
  EXPECT_EQ(idx.total(), 3);  // the dropped record left the index
}

TEST(GVCFWriterTest, MalformedPartialFilesNameTheFile) {
  testutil::TempDir dir;
  Genome g = makeGenome();
  std::string p = dir.file("part.g.vcf");
  writeGvcf(g, p, dir.path(), 500, 0, 3, true);
  std::string t = testutil::readFile(p);
  size_t at = t.find("#FGQB\t");
  ASSERT_NE(at, std::string::npos);
  // Same-length edits, so that the index still matches the file's size.
  struct Case {
    const char* name;
    char replacement;
  } cases[] = {{"junk", 'x'}, {"negative", '-'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = t;
    bad[at + 6] = c.replacement;
    std::string path = dir.file(std::string("bad_") + c.name + ".g.vcf");
    testutil::writeFile(path, bad);
    ASSERT_EQ(rename((p + ".idx").c_str(), (path + ".idx").c_str()), 0);
    GVCFWriter w("Gvcf", GenomeIndex::Param());
    w.open(dir.file("o.g.vcf").c_str());
    try {
      w.merge(path.c_str());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Gvcf: Invalid FGQB line format in file " + path), std::string::npos)
          << e.what();
    }
    ASSERT_EQ(rename((path + ".idx").c_str(), (p + ".idx").c_str()), 0);
  }
}

// Partial files whose records or index were damaged after they were written
// are refused naming the file, before anything of them is merged.
TEST(GVCFWriterTest, DamagedPartialFilesAreRefused) {
  testutil::TempDir dir;
  Genome g = makeGenome();
  const std::string first = dir.file("p0.g.vcf"), second = dir.file("p1.g.vcf");
  writeGvcf(g, first, dir.path(), 500, 0, 3, true);
  writeGvcf(g, second, dir.path(), 500, 3, 12, true);
  const std::string data = testutil::readFile(second), index = testutil::readFile(second + ".idx");
  const size_t body = data.find("\nchrA\t") + 1;
  ASSERT_NE(body, std::string::npos + 1);
  // Each edit keeps the file's size, which the index records.
  auto edit = [&](std::string t, const std::string& from, const std::string& to, size_t after) {
    const size_t at = t.find(from, after);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    return t;
  };
  // The first position of chrA's linear index (its start offset) set to 0.
  std::string movedStart = index;
  const size_t entry = movedStart.rfind(std::string("chrA") + '\0') + 5 + 5 * 4;
  movedStart.replace(entry, 8, std::string(8, '\0'));
  const size_t third = data.find('\n', data.find('\n', body) + 1) + 1;  // the third record
  const size_t lastA = data.rfind("\nchrA\t") + 1;
  std::string lastPos = data.substr(lastA + 5, data.find('\t', lastA + 5) - lastA - 5);
  const std::string invalid = "Error: Gvcf: Invalid partial file " + second + ": ";
  struct Case {
    const char* name;
    std::string data, index;
    std::string message;
  } cases[] = {
      {"a header line among the records", edit(data, "chrA", "#hrA", third), index,
       invalid + "a header line among the records at offset"},
      {"records out of order",
       edit(data, "chrA\t" + lastPos + "\t", "chrA\t" + std::string(lastPos.size() - 1, '0') + "1\t", lastA), index,
       invalid + "the records of contig chrA are not sorted at position"},
      {"a record of another contig among them", edit(data, "chrA", "chrB", third), index,
       invalid + "the records of contig chrA are not in one run"},
      {"a malformed position", edit(data, "\t", "x", third + 5), index, invalid + "a malformed record at offset"},
      {"a control character", edit(data, "\t.\t", "\t\x01\t", third), index,
       invalid + "a malformed record at offset"},
      {"the index's start offset moved", data, movedStart,
       invalid + "its index puts the records of contig chrA at offsets 0 to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::writeFile(second, c.data);
    testutil::writeFile(second + ".idx", c.index);
    GVCFWriter w("Gvcf", GenomeIndex::Param());
    w.open(dir.file("out.g.vcf").c_str());
    w.merge(first.c_str());
    try {
      w.merge(second.c_str());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // A damaged bin width (once a crash the corruption loop found: an
  // assertion stopped the process) changes nothing merged: the records,
  // checked against the index's offsets, are indexed anew in the output's
  // bins, as those of the sound file are.
  std::string width = index;
  width[width.rfind(std::string("chrA") + '\0') + 6] ^= 0x40;
  testutil::writeFile(second, data);
  for (const auto& [name, idx] : {std::pair<std::string, std::string>{"sound.g.vcf", index}, {"width.g.vcf", width}}) {
    testutil::writeFile(second + ".idx", idx);
    const std::string out = dir.file(name);
    GVCFWriter w("Gvcf", GenomeIndex::Param());
    w.open(out.c_str());
    w.merge(first.c_str());
    w.merge(second.c_str());
    w.close();
  }
  EXPECT_EQ(testutil::readFile(dir.file("width.g.vcf")), testutil::readFile(dir.file("sound.g.vcf")));
  EXPECT_EQ(testutil::linearIndexWithoutPlace(dir.file("width.g.vcf")),
            testutil::linearIndexWithoutPlace(dir.file("sound.g.vcf")));

  // Partial files in the wrong order would unsort the output: one that
  // goes back on the contig merged last, one that comes back to a contig
  // finished before, one whose contig comes before the one merged last.
  testutil::writeFile(second + ".idx", index);
  const std::string chrAOnly = dir.file("p2.g.vcf"), chrBOnly = dir.file("p3.g.vcf");
  writeGvcf(g, chrAOnly, dir.path(), 500, 3, 5, true);
  writeGvcf(g, chrBOnly, dir.path(), 500, 6, 12, true);
  struct Order {
    std::string earlier, later;
    std::string message;
  } orders[] = {
      {chrAOnly, first,
       "parts must be given in genome order: " + first + " (chrA:1-1464) before " + chrAOnly + " (chrA:1501-2379)\n"},
      {second, first,
       "parts must be given in genome order: " + first + " (chrA:1-1464) before " + second + " (chrA:1501-2937)\n"},
      {chrBOnly, first,
       "parts must be given in genome order: " + first + " (chrA:1-1464) before " + chrBOnly + " (chrB:1-2974)\n"},
  };
  for (const Order& o : orders) {
    GVCFWriter w("Gvcf", GenomeIndex::Param());
    w.open(dir.file("out.g.vcf").c_str());
    w.merge(o.earlier.c_str());
    try {
      w.merge(o.later.c_str());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid partial file " + o.later + ": " + o.message), std::string::npos)
          << e.what();
    }
  }
}

// The tabix index of a compressed partial file whose first chunk begins at
// 0 (in the header) no longer loads; before, the merge copied the header
// and the contig's records again into the data.
TEST(GVCFWriterTest, PartialFileChunkAtTheHeaderIsRefused) {
  testutil::TempDir dir;
  Genome g = makeGenome();
  const std::string part = dir.file("p.g.vcf.gz");
  writeGvcf(g, part, dir.path(), 500, 0, 3, true);
  BGZFHandle in;
  ASSERT_EQ(in.openPath((part + ".tbi").c_str(), "r"), 0);
  std::string tbi;
  char buf[4096];
  int64_t n;
  while ((n = in.read(buf, sizeof buf)) > 0) tbi.append(buf, static_cast<size_t>(n));
  int32_t lnm;
  memcpy(&lnm, &tbi[32], 4);
  const size_t firstChunk = 36 + static_cast<size_t>(lnm) + 12;  // after n_bin, bin and n_chunk
  tbi.replace(firstChunk, 8, std::string(8, '\0'));
  BGZFHandle out;
  ASSERT_EQ(out.openPath((part + ".tbi").c_str(), "w"), 0);
  out.write(tbi.data(), tbi.size());
  ASSERT_EQ(out.close(), 0);
  GVCFWriter w("Gvcf", GenomeIndex::Param());
  w.open(dir.file("out.g.vcf.gz").c_str());
  testing::internal::CaptureStderr();
  try {
    w.merge(part.c_str());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Error: Gvcf: Failed to load index for file " + part), std::string::npos)
        << e.what();
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("holds records before its linear-index window"),
            std::string::npos);
}

}  // namespace
