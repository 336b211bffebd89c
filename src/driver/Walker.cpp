#include "driver/Walker.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "algo/AlgoTasks.h"
#include "base/ErrorFormat.h"
#include "base/Profile.h"
#include "base/coop.h"
#include "driver/DriverOptions.h"
#include "driver/Sharder.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/reads/ReadCache.h"

namespace {

constexpr size_t kNoCoorBatch = 100000;

std::mutex& progressMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// A job monitor may read progress lines on standard input's descriptor when
// that is not a terminal: a pipe, a socket or a device. Never a regular file
// or a disk, which would be a user's data. Decided once per process.
bool progressToStdin() {
  static const bool yes = [] {
    struct stat st;
    if (isatty(0) || fstat(0, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
  }();
  return yes;
}

void writeAll(int fd, const char* text, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // progress is best effort
    text += w;
    n -= size_t(w);
  }
}

}  // namespace

void reportProgress(const Sharder& sharder, const Shard& shard, uint64_t before, uint64_t after,
                    size_t waiting) {
  if (g_progressLevel == 0 || sharder.totalBases() == 0) return;
  const uint64_t total = sharder.totalBases();
  int oldPct = int(before * 100 / total);
  int newPct = int(after * 100 / total);
  if (oldPct / 5 >= newPct / 5) return;
  double elapsed = nowSeconds() - sharder.startTime();
  double remaining = newPct > 0 ? elapsed / newPct * (100 - newPct) : 0;
  char line[1024];
  int n = snprintf(line, sizeof line,
                   "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, user %.1fs, sys "
                   "%.1fs, output queue size %d\n",
                   newPct, shard.contig, int(shard.begin + 1), elapsed, remaining, int(getPeakRss() >> 20),
                   sharder.userMicros() / 1e6, sharder.sysMicros() / 1e6, int(waiting));
  if (n < 0) return;
  std::lock_guard<std::mutex> lock(progressMutex());
  const size_t len = std::min(size_t(n), sizeof line - 1);
  if (progressToStdin()) {
    // One write, and only when it cannot block: a reader that stopped
    // reading must not stall the run (this runs under the Sharder's lock).
    struct pollfd p = {0, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
      ssize_t w = write(0, line, len);
      (void)w;
    }
  }
  writeAll(2, line, len);
}

void Walker::walkPastEnd(std::vector<std::unique_ptr<Algo::Engine>>& engines, ReadCache* reads,
                         const Contig& contig, ShardResults* results) {
  // An engine that does not take them finishes before they are loaded.
  std::string leaving;
  for (size_t i = 0; i < engines.size(); ++i) {
    if (engines[i]->takesReadsPastEnd()) continue;
    (*results)[i] = engines[i]->finish();
    leaving += (leaving.empty() ? "" : ", ") + shared_.algos[i]->name();
  }
  reads->fill(reads->windowStart(), ReadCache::kLastLocus);
  const ReadCache::Tail tail = reads->readsFrom(contig.length);
  if (tail.count == 0) return;
  for (size_t i = 0; i < engines.size(); ++i)
    if (!(*results)[i]) engines[i]->processPastEnd(contig.length, tail.lastStart + 1);
  if (!leaving.empty())
    fprintf(stderr,
            "Warning: %lld reads start past the end of contig %s (%u bases), the first %s at %s:%u; %s %s them "
            "out\n",
            static_cast<long long>(tail.count), contig.name, contig.length, printableText(tail.first->name).c_str(),
            contig.name, tail.first->start + 1, leaving.c_str(),
            leaving.find(',') == std::string::npos ? "leaves" : "leave");
}

void Walker::operator()() {
  runFatalOnException([this] { run(); });
}

void Walker::run() {
  const DriverOptions& opts = *shared_.opts;
  AlgoContext ctx = *shared_.driverContext;
  std::unique_ptr<FAHandle> reference;
  if (shared_.driverContext->reference) reference.reset(new FAHandle(*shared_.driverContext->reference));
  ctx.reference = reference.get();
  std::unique_ptr<ReadCache> reads;
  if (shared_.driverContext->reads) reads = shared_.driverContext->reads->clone(reference.get());
  if (reads) reads->setThreadCoop(shared_.pool);
  ctx.reads = reads.get();
  if (!reference && !reads) throw std::invalid_argument("No read input or reference file set");
  uint64_t loadedBefore = 0;

  std::vector<std::unique_ptr<Algo::Engine>> engines;
  for (size_t i = 0; i < shared_.algos.size(); ++i) engines.push_back(shared_.algos[i]->createEngine(&ctx, int(i)));

  ProfileCounter shardCounter;
  Shard& shard = ctx.shard;
  while (shared_.sharder->getShard(&shard, index_)) {
    uint64_t start[3];
    sampleThreadTimes(start);
    double wallStart = nowSeconds();
    const bool noCoor = strcmp(shard.contig, "NO_COOR") == 0;

    ctx.contig = reads ? reads->setContig(shard.contig) : nullptr;
    if (!ctx.contig) {
      auto found = shared_.contigIndex->find(shard.contig);
      if (found == shared_.contigIndex->end())
        throw std::runtime_error(std::string("Unknown contig ") + shard.contig);
      ctx.contig = &(*shared_.contigs)[found->second];
    }

    // Reads that start past the contig's end belong to the shard that ends
    // it, when the run walks whole contigs (an interval never reaches them).
    const bool pastEnd = !noCoor && !ctx.intervals && shard.end == ctx.contig->length;
    // Records are counted against the inputs' indexes only where the run
    // reads whole files: counting starts a shard that does not go on from
    // the last one with an empty window, which for every interval would
    // query the index and read its window's records again.
    if (reads && !ctx.intervals) reads->countRecords(shard.begin, pastEnd ? ReadCache::kLastLocus : shard.end);

    // The first fill reaches back to the shard's begin at least: every read
    // starting in the shard is read (and counted), whatever the engines ask.
    uint32_t lo = shard.begin, hi = shard.end;
    for (auto& e : engines) {
      e->beginShard();
      lo = std::min(lo, e->spanBegin());
      hi = std::max(hi, e->spanEnd());
    }
    if (noCoor) {
      if (reads) {
        static ProfileCounter* execNoCoor = getProfileCounter("exec_no_coor");
        ProfileTimer timer(execNoCoor);
        while (reads->fillUnplaced(int(kNoCoorBatch)) > 0)
          for (auto& e : engines) e->processNoCoor();
      }
    } else {
      const uint32_t contigBegin = ctx.contig->begin, contigEnd = ctx.contig->length;
      lo = std::max(lo, contigBegin);
      hi = std::min(hi, contigEnd);
      const uint32_t lookAhead = hi > shard.end ? hi - shard.end : 0;
      for (uint64_t pos = shard.begin; pos < shard.end; pos += opts.stepSize) {
        uint32_t upto = uint32_t(std::min<uint64_t>(pos + opts.stepSize, shard.end));
        uint32_t target = upto + lookAhead;
        if (lo < target && reads) {
          static ProfileCounter* advance = getProfileCounter("advance");
          ProfileTimer timer(advance);
          reads->fill(lo, target);
        }
        lo = upto;
        for (auto& e : engines) {
          e->process(uint32_t(pos), upto);
          lo = std::min(lo, e->spanBegin());
        }
      }
    }
    ShardResults results(engines.size());
    if (pastEnd && reads) walkPastEnd(engines, reads.get(), *ctx.contig, &results);
    for (size_t i = 0; i < engines.size(); ++i)
      if (!results[i]) results[i] = engines[i]->finish();
    uint64_t end[3];
    sampleThreadTimes(end);

    const uint64_t loaded = reads ? reads->loadedCount() : 0;
    const long shardReads = long(loaded - loadedBefore);
    loadedBefore = loaded;
    if (g_progressLevel >= 2) {
      if (opts.recordCountsKnown)
        fprintf(stderr, "%d: %s:%u-%u finished in %.3f s, %ld reads, mem = %dM\n", shard.shardNumber, shard.contig,
                shard.begin, shard.end, nowSeconds() - wallStart, shardReads, int(getPeakRss() >> 20));
      else
        fprintf(stderr, "%d: %s:%u-%u finished in %.3f s, mem = %dM\n", shard.shardNumber, shard.contig,
                shard.begin, shard.end, nowSeconds() - wallStart, int(getPeakRss() >> 20));
    }
    shared_.sharder->handOff(shard, std::move(results), end[0] - start[0], end[1] - start[1]);
    shared_.pool->work(0);
  }
  for (size_t i = 0; i < engines.size(); ++i) shared_.algos[i]->destroyEngine(std::move(engines[i]), int(i));
  reads.reset();
  reference.reset();
}

void Merger::operator()() {
  runFatalOnException([this] {
    std::vector<Shard> shards;
    std::vector<ShardResults> results;
    while (sharder_->collectReady(&shards, &results)) {
      for (size_t s = 0; s < shards.size(); ++s) {
        uint64_t bytes = 0;
        for (const auto& r : results[s])
          if (r) bytes += r->size();
        static ProfileCounter* merging = getProfileCounter("merge");
        ProfileTimer timer(merging);
        for (size_t j = 0; j < algos_.size() && j < results[s].size(); ++j)
          if (results[s][j]) algos_[j]->merge(shards[s], std::move(results[s][j]));
        timer.stop();
        sharder_->resultsMerged(bytes);
      }
      shards.clear();
      results.clear();
    }
  });
}
