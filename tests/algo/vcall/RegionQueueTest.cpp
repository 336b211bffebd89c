// The region queue: interval pieces, the shard-border rules, given alleles,
// the region fetch and the bounded pool work.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MiniRun.h"
#include "algo/calling/IntervalSplit.h"
#include "base/coop.h"

namespace {

using hapltest::MiniRun;
using hapltest::SamRead;

const std::string kRegionQueueRef = hapltest::randomBases(4000, 21);

// Joins the pieces into one string with a space after each, so a whole list compares in a single
// expectation and an empty list gives "". Ends are exclusive, which makes "b:350-400 b:400-450 "
// two pieces that touch without sharing a base.
std::string describe(const std::vector<Interval>& pieces) {
  std::string s;
  for (const Interval& p : pieces) s += std::string(p.contig) + ":" + std::to_string(p.begin) + "-" + std::to_string(p.end) + " ";
  return s;
}

TEST(IntervalSplit, PiecesInsideTheIntervals) {
  const std::vector<Contig> intervals = {{"a", 0, 500}, {"b", 100, 200}, {"b", 300, 400}, {"b", 450, 2000}};
  struct Case {
    int index;
    Interval region;
    uint32_t maxLength;
    std::string pieces;
  };
  // index names the last interval that may contribute; earlier ones on the same contig count too.
  // In the second case 450-1200 is 750 long, so a maximum of 300 cuts it into 300, 300 and a
  // remainder of 150. The first case's 450-700 is only 250 long and stays whole.
  const Case kCases[] = {
      {3, {"b", 350, 700}, 300, "b:350-400 b:450-700 "},         // crosses two intervals, skips the gap
      {3, {"b", 150, 1200}, 300, "b:150-200 b:300-400 b:450-750 b:750-1050 b:1050-1200 "},
      {2, {"b", 380, 500}, 300, "b:380-400 "},                   // the current interval bounds it
      {3, {"b", 410, 440}, 300, ""},                              // in a gap
      {0, {"b", 150, 190}, 300, ""},                              // current interval on another contig
      {1, {"b", 250, 300}, 300, ""},                              // current ends before the region
      {-1, {"b", 150, 190}, 300, ""},
      {3, {"b", 460, 470}, 3, "b:460-463 b:463-466 b:466-469 b:469-470 "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(describe({c.region}));
    std::vector<Interval> out;
    // The index itself is passed on as -1 for "no current interval", but the pointer is taken at
    // element 0, since indexing the vector with -1 would be out of bounds.
    splitByIntervals(&intervals[static_cast<size_t>(c.index < 0 ? 0 : c.index)], c.index, c.region, c.maxLength, &out);
    EXPECT_EQ(describe(out), c.pieces);
  }
}

// Reads with a SNP every 10 bases over [from, to): every position between is
// active.
std::vector<SamRead> busyReads(int from, int to, int depth, const std::string& prefix = "r") {
  std::vector<SamRead> reads;
  int k = 0;
  // Starts 25 apart with 100-base reads put four starts over every position of [from, to), hence 4
  // * depth reads there. from must be at least 100, or the first start turns negative and the cast
  // offset runs past the reference.
  for (int start = from - 100; start < to; start += 25) {
    for (int d = 0; d < depth; ++d) {
      SamRead r;
      r.name = prefix + std::to_string(k++);
      // start counts from 0, SAM positions from 1.
      r.pos = start + 1;
      r.cigar = "100M";
      r.seq = kRegionQueueRef.substr(static_cast<size_t>(start), 100);
      // Only the even copies carry the SNPs, so with depth 8 four of the eight reads at each start
      // are variant and four match the reference.
      if (d % 2 == 0)
        for (int p = start; p < start + 100; ++p)
          if (p >= from && p < to && p % 10 == 0) r.seq[static_cast<size_t>(p - start)] = kRegionQueueRef[static_cast<size_t>(p)] == 'A' ? 'C' : 'A';
      reads.push_back(r);
    }
  }
  return reads;
}

TEST(RegionQueue, ARegionContinuingPastTheShardEndIsCalledByItsShard) {
  MiniRun run({{"c1", kRegionQueueRef}}, busyReads(900, 1250, 8));
  run.start({});
  run.runShard(0, 1000, 1000);
  const std::vector<Interval>& regions = run.engine().pipeline().consumedRegions();
  ASSERT_FALSE(regions.empty());
  // The active run is cut at 300 and goes on past the shard end.
  EXPECT_LT(regions.front().begin, 1000u);
  EXPECT_GT(regions.back().end, 1200u);
  // Cutting the active run may neither lose nor repeat a base: each piece starts where the
  // previous one ended.
  for (size_t i = 1; i < regions.size(); ++i) EXPECT_EQ(regions[i].begin, regions[i - 1].end);
  // The next shard finds the same run, but none of it begins in its range
  // before the part the first shard took.
  run.runShard(1000, 2000, 1000);
  EXPECT_EQ(run.engine().pipeline().consumedRegions().size(), regions.size());
}

// Records the varMap and thread of every task that reaches the local
// assembler; can throw or be slow.
class Recorder : public RegionAssemblers {
 public:
  // Stands in for the real local assembler. It may run on several pool threads at once and is a
  // const override, hence the mutable fields and the lock. The reference is the only haplotype it
  // hands back.
  bool assembleLocal(const Haplotyper::AssemblyTask& task, const Haplotype& ref, const std::vector<Haplotype*>&, bool,
                     int, AssemblyResultSet& result, std::vector<std::string>*) const override {
    // The sleep comes before the lock, so slow tasks overlap instead of queueing on the mutex.
    if (slowMs) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
    if (fail) throw std::runtime_error("assembler failed on purpose");
    std::lock_guard<std::mutex> lock(mutex);
    threads.push_back(std::this_thread::get_id());
    // Entries read "position ref/alt" with positions counted from 0. Alleles are copied by their
    // length, so a zero-length alternate leaves nothing after the slash.
    for (const auto& site : task.varMap)
      for (const VarEntry& e : site.second)
        entries.push_back(std::to_string(site.first) + " " + std::string(e.ref.bases, static_cast<size_t>(e.ref.length)) +
                          "/" + std::string(e.alt.bases, static_cast<size_t>(e.alt.length)));
    result.add(&ref);
    return false;
  }
  mutable std::mutex mutex;
  mutable std::vector<std::string> entries;
  mutable std::vector<std::thread::id> threads;
  bool fail = false;
  int slowMs = 0;
};

TEST(RegionQueue, GivenAllelesAreNormalised) {
  std::string ref = kRegionQueueRef;
  // The strings are indexed from 0, so these three sites are positions 451, 501 and 551 in the VCF
  // below.
  ref.replace(450, 3, "CTT");
  ref.replace(500, 4, "ACGT");
  ref.replace(550, 2, "AT");
  std::vector<SamRead> reads;
  for (int i = 0; i < 10; ++i) {
    SamRead r;
    r.name = "r" + std::to_string(i);
    r.pos = 401;
    r.cigar = "300M";
    // The reads equal the reference, so the recorded variants can come only from the given file.
    r.seq = ref.substr(400, 300);
    reads.push_back(r);
  }
  MiniRun run({{"c1", ref}}, reads);
  const std::string base600 = ref.substr(600, 1), base620 = ref.substr(620, 1);
  std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=4000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  vcf += "c1\t451\t.\tCTT\tCT\t.\tPASS\t.\n";
  // The alternate is in lower case and shares ACG with REF. Dropping that prefix moves the site
  // from 500 to 503 and leaves T/A.
  vcf += "c1\t501\t.\tACGT\tacga\t.\t.\t.\n";
  vcf += "c1\t551\t.\tAT\tA\t.\tPASS\t.\n";
  vcf += "c1\t601\t.\t" + base600 + "\t.\t.\tPASS\t.\n";                 // no alternate
  vcf += "c1\t621\t.\t" + base620 + "\t<NON_REF>,*,<DEL>\t.\tPASS\t.\n";  // only unusable alternates
  vcf += "c1\t641\t.\t" + ref.substr(640, 1) + "\tT\t.\tLowQual\t.\n";      // filtered out
  testutil::writeFile(run.file("given.vcf"), vcf);
  testutil::CommandResult r = testutil::runShell("cd " + run.dir() + " && bgzip given.vcf && tabix -p vcf given.vcf.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  Recorder recorder;
  run.start({"--given", run.file("given.vcf.gz")});
  run.engine().setAssemblers(&recorder);
  run.runShard(0, 4000);
  // Sorting and removing repeats makes the comparison independent of the order of the tasks and of
  // a site reaching the assembler twice.
  std::sort(recorder.entries.begin(), recorder.entries.end());
  recorder.entries.erase(std::unique(recorder.entries.begin(), recorder.entries.end()), recorder.entries.end());
  // CTT/CT loses its common last T and becomes CT/C, while AT/A keeps its anchor base. Sites
  // without a usable alternate stay with an empty one; the LowQual site at 640 is absent.
  const std::vector<std::string> expected = {"450 CT/C", "503 T/A", "550 AT/A", "600 " + base600 + "/",
                                             "620 " + base620 + "/"};
  EXPECT_EQ(recorder.entries, expected);
}

TEST(RegionQueue, PoolTasksOnlyWithTwoThreadsAndAQueue) {
  struct Case {
    int threads;
    std::vector<std::string> options;
    bool onPool;
  };
  const Case kCases[] = {
      {4, {}, true},
      {4, {"--assemble_qlen", "0"}, false},
      {1, {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.threads);
    thread_coop pool;
    pool.start(c.threads);
    MiniRun run({{"c1", kRegionQueueRef}}, busyReads(1000, 1100, 6));
    run.setPool(&pool);
    Recorder recorder;
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--assemble_mode", "0"});
    run.start(options);
    run.engine().setAssemblers(&recorder);
    run.runShard(0, 4000);
    // The workers must have ended before recorder.threads is read, because the checks below take
    // no lock.
    pool.leave();
    pool.join();
    ASSERT_FALSE(recorder.threads.empty());
    EXPECT_EQ(run.engine().pipeline().submittedTasks() > 0, c.onPool);
    if (!c.onPool) {
      for (auto id : recorder.threads) EXPECT_EQ(id, std::this_thread::get_id());
    }
  }
}

TEST(RegionQueue, AFailedAssemblyEndsTheShardWithItsMessage) {
  // With four threads the exception has to travel from a worker to the caller of runShard; with
  // one thread the assembler already runs on the caller.
  for (int threads : {4, 1}) {
    thread_coop pool;
    pool.start(threads);
    MiniRun run({{"c1", kRegionQueueRef}}, busyReads(1000, 1100, 6));
    run.setPool(&pool);
    Recorder recorder;
    recorder.fail = true;
    run.start({"--assemble_mode", "0"});
    run.engine().setAssemblers(&recorder);
    try {
      run.runShard(0, 4000);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "assembler failed on purpose");
    }
    pool.leave();
    pool.join();
  }
}

TEST(RegionQueue, AtMostAssembleQlenTasksInFlight) {
  thread_coop pool;
  pool.start(8);
  std::vector<SamRead> reads;
  for (int from = 200; from < 3800; from += 400) {
    // busyReads numbers its reads from 0 on every call, so the prefix keeps names distinct between
    // clusters.
    auto part = busyReads(from, from + 50, 4, "p" + std::to_string(from));
    reads.insert(reads.end(), part.begin(), part.end());
  }
  MiniRun run({{"c1", kRegionQueueRef}}, reads);
  run.setPool(&pool);
  Recorder recorder;
  // Slow tasks let the queue fill up; with instant ones the limit of 3 might never be reached.
  recorder.slowMs = 20;
  run.start({"--assemble_mode", "0", "--assemble_qlen", "3"});
  run.engine().setAssemblers(&recorder);
  run.runShard(0, 4000, 200);
  pool.leave();
  pool.join();
  // The clusters start at 200, 600, ... 3400, nine in all and 350 bases apart, so each gives at
  // least one region of its own.
  EXPECT_GE(run.engine().pipeline().consumedRegions().size(), 9u);
  EXPECT_LE(run.engine().pipeline().maxPendingTasks(), 3u);
  EXPECT_EQ(run.engine().pipeline().pendingTaskCount(), 0u);
}

TEST(RegionQueue, EachShardResultCarriesItsOwnMetrics) {
  MiniRun run({{"c1", kRegionQueueRef}}, busyReads(1000, 1100, 6));
  run.start({"--assemble_mode", "0", "--output_assemble_metric"});
  // Counts the entries of one histogram, taking absent metrics as 0. Both totals are read after
  // the second shard has run, so the first result must have kept its own counts.
  auto total = [](const Algo::Result& r) {
    const AssemblyMetrics* m = dynamic_cast<const Haplotyper::Result&>(r).metrics.get();
    int64_t n = 0;
    if (m)
      for (int64_t v : m->hist_org_hcnt) n += v;
    return n;
  };
  std::unique_ptr<Algo::Result> first = run.runShard(0, 2000);
  std::unique_ptr<Algo::Result> second = run.runShard(2000, 4000);
  EXPECT_GT(total(*first), 0);
  EXPECT_EQ(total(*second), 0);
  // A shard that counted nothing carries no histograms.
  EXPECT_EQ(dynamic_cast<const Haplotyper::Result&>(*second).metrics, nullptr);
}

TEST(RegionQueue, FetchRegionKeepsCalledReadsAndACGT) {
  std::string ref = kRegionQueueRef;
  ref[105] = 'R';  // an ambiguity code
  ref[106] = 'N';
  // Relative to a fetch from 100, index 118 is offset 18, inside the second sixteen, and 137 is
  // offset 37, in the seven bases left after 32.
  ref[118] = 'K';  // in a run of sixteen, and past the last full run
  ref[137] = 'S';
  std::vector<SamRead> reads;
  for (int i = 0; i < 6; ++i) {
    SamRead r;
    r.name = "r" + std::to_string(i);
    r.pos = 101;
    r.cigar = "50M";
    // Read bases come from the unmodified reference, so the ambiguity codes exist only in the
    // contig.
    r.seq = kRegionQueueRef.substr(100, 50);
    r.rg = i < 4 ? "rg1" : "rg2";
    r.mapq = i == 0 ? 19 : 60;
    reads.push_back(r);
  }
  MiniRun run({{"c1", ref}}, reads, {"rg1:S1", "rg2:S2"});
  run.start({"--sample", "S1"});
  // The shard is driven by hand so that the fetches happen while it is still open; finish() closes
  // it at the end.
  run.beginShard(0, 4000);
  run.step(0, 1000);
  std::vector<char> bases;
  std::list<Read*> got;
  ASSERT_TRUE(run.engine().pipeline().fetchRegion({"c1", 100, 110}, bases, got));
  EXPECT_EQ(std::string(bases.begin(), bases.end()), kRegionQueueRef.substr(100, 5) + "NN" + kRegionQueueRef.substr(107, 3));
  EXPECT_EQ(got.size(), 3u);  // S2's and the mapping-quality-19 read left out
  // bases and got are reused, so the fetch has to replace their contents, not append to them.
  ASSERT_TRUE(run.engine().pipeline().fetchRegion({"c1", 100, 139}, bases, got));
  std::string clean = ref.substr(100, 39);
  clean[5] = clean[18] = clean[37] = 'N';
  EXPECT_EQ(std::string(bases.begin(), bases.end()), clean);
  EXPECT_FALSE(run.engine().pipeline().fetchRegion({"c1", 5000, 5010}, bases, got));
  run.engine().finish();
}

}  // namespace
