// The Haplotyper engine's region queue: active regions popped from the
// tracker become assembly tasks on the task pool, consumed strictly in
// region order on the engine's own thread.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "algo/calling/IntervalSplit.h"
#include "algo/vcall/HaplotyperEngine.h"
#include "algo/vcall/StrErrorClipping.h"
#include "base/Profile.h"
#include "base/coop.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"

namespace {

constexpr uint32_t kWindowMargin = 100;

bool acgtn(const std::string& s) {
  for (char c : s) {
    switch (std::toupper(static_cast<unsigned char>(c))) {
      case 'A':
      case 'C':
      case 'G':
      case 'T':
      case 'N':
        break;
      default:
        return false;
    }
  }
  return true;
}

// A given-allele text as an allele: known symbolic names become their code.
std::string alleleText(const std::string& text) {
  Allele a = makeAllele(text.c_str(), static_cast<int>(text.size()));
  if (a.isSymbolic()) return std::string(a.bases, 1);
  return text;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

size_t Haplotyper::Engine::poolThreads() const { return ctx_->pool ? ctx_->pool->threadCount() : 0; }

bool Haplotyper::Engine::fetchRegion(const Interval& span, std::vector<char>& bases, std::list<Read*>& reads) {
  static ProfileCounter* fetchRef = getProfileCounter("fetch_ref");
  static ProfileCounter* fetch = getProfileCounter("fetch_region");
  int32_t n;
  {
    ProfileTimer timer(fetchRef);
    bases.resize(span.end > span.begin ? span.end - span.begin : 0);
    n = span.end > span.begin ? ctx_->reference->getSequence(span.contig, span.begin, span.end, bases.data()) : 0;
  }
  if (n <= 0) {
    bases.clear();
    return false;
  }
  bases.resize(static_cast<size_t>(n));
  for (char& b : bases)
    if (b != 'A' && b != 'C' && b != 'G' && b != 'T') b = 'N';
  ProfileTimer timer(fetch);
  scanReads_.clear();
  if (ctx_->reads) ctx_->reads->getReads(span.begin, span.begin + static_cast<uint32_t>(n), param_.read_flag_mask, scanReads_);
  for (Read* r : scanReads_)
    if (outputSample(*r) >= 0 && r->mapq >= param_.min_map_qual) reads.push_back(r);
  return true;
}

void Haplotyper::Engine::processRegions(bool flush) {
  static ProfileCounter* counter = getProfileCounter("region");
  ProfileTimer timer(counter);
  const Shard& shard = ctx_->shard;
  uint32_t start, end;
  while (tracker_.popRegion(start, end, 50, param_.max_region_size)) {
    // Regions cut from one active run follow each other without a gap.
    if (start != lastPoppedEnd_) runStart_ = start;
    lastPoppedEnd_ = end;
    pieces_.clear();
    splitByIntervals(shard.workInterval, shard.intervalIndex, {shard.contig, start, end},
                     static_cast<uint32_t>(param_.max_region_size), &pieces_);
    for (const Interval& piece : pieces_) queueRegion(piece, runStart_);
  }
  // gVCF: the stretch known to be inactive gets a task of its own, so that
  // reference confidence covers it in region order. end is the first
  // position not yet known to be inactive. Inside the shard the stretch ends
  // on a multiple of max_region_size, where calling cuts inactive stretches
  // anyway: the pieces then never depend on the step size.
  uint32_t stop = std::min(end, shard.end);
  const uint32_t grid = static_cast<uint32_t>(std::max(param_.max_region_size, 1));
  if (stop < shard.end) stop = stop / grid * grid;
  if (emitMode_ == kEmitGvcf && lastCoveredEnd_ < stop) {
    std::unique_ptr<AssemblyTask> task(new AssemblyTask);
    task->inactiveGap = {shard.contig, lastCoveredEnd_, stop};
    task->region = {shard.contig, stop, stop};
    task->assemblyWindow = task->region;
    task->gvcf = true;
    task->param = &param_;
    task->metrics = &metrics_;
    task->assemblers = assemblers_;
    lastCoveredEnd_ = lastQueuedBegin_ = stop;
    pendingTasks_.push_back(std::move(task));
  }
  // Tasks that are done go at once, in order.
  while (!pendingTasks_.empty()) {
    std::future<void>& f = pendingTasks_.front()->future;
    if (f.valid() && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
    consumeFirstTask();
  }
  const size_t limit = flush ? 0
                       : param_.assemble_qlen >= 0 ? static_cast<size_t>(param_.assemble_qlen)
                                                   : 2 * poolThreads();
  while (pendingTasks_.size() > limit) {
    std::future<void>& f = pendingTasks_.front()->future;
    if (f.valid()) {
      // Help the pool first: its threads may all be engines waiting too.
      ctx_->pool->work(0);
      f.wait();
    }
    consumeFirstTask();
  }
  maxPendingTasks_ = std::max(maxPendingTasks_, pendingTasks_.size());
}

void Haplotyper::Engine::consumeFirstTask() {
  std::unique_ptr<AssemblyTask> task = std::move(pendingTasks_.front());
  pendingTasks_.pop_front();
  if (task->future.valid()) task->future.get();  // raises the assembly's exception
  calcRegion(*task);
  // Reads before the next task's window are no longer needed.
  const uint32_t keep = task->region.end < kWindowMargin ? 0 : task->region.end - kWindowMargin;
  spanBegin_ = std::max(spanBegin_, keep);
}

void Haplotyper::Engine::queueRegion(const Interval& piece, uint32_t runStart) {
  const Shard& shard = ctx_->shard;
  // Each active run is called by the shard it begins in, all of it: its
  // neighbour sees the same run (both scan the border with the same reads)
  // and leaves it, so no region is called twice or cut differently.
  if (runStart < shard.begin || runStart >= shard.end) {
    // The earlier shard calls (and covers) the piece.
    if (runStart < shard.begin) lastCoveredEnd_ = std::max(lastCoveredEnd_, piece.end);
    return;
  }
  std::unique_ptr<AssemblyTask> task(new AssemblyTask);
  const uint32_t contigLength = ctx_->contig ? ctx_->contig->length : piece.end + kWindowMargin;
  task->region = piece;
  task->assemblyWindow = {piece.contig, piece.begin < kWindowMargin ? 0 : piece.begin - kWindowMargin,
                          std::min(piece.end + kWindowMargin, contigLength)};
  task->inactiveGap = {piece.contig, lastCoveredEnd_, std::max(lastCoveredEnd_, piece.begin)};
  task->gvcf = emitMode_ == kEmitGvcf;
  task->varTypes = variantTypes_;
  task->param = &param_;
  task->metrics = &metrics_;
  task->assemblers = assemblers_;
  lastQueuedBegin_ = piece.begin;
  lastCoveredEnd_ = piece.end;

  task->depth = static_cast<int32_t>(depthWindow_.minWindowMean(piece.begin, piece.end));
  depthWindow_.trim(piece.end);
  Interval& window = task->assemblyWindow;
  activityWindow_.copy(window.begin, window.end, task->activity);
  activityWindow_.trim(window.begin);
  if (fetchRegion(window, task->refBases, task->reads))
    window.end = window.begin + static_cast<uint32_t>(task->refBases.size());
  else
    window.end = window.begin;
  // Bases are decoded here, on the engine's thread: reads shared by regions
  // are then only read by the tasks.
  for (Read* r : task->reads) r->bases();
  {
    static ProfileCounter* counter = getProfileCounter("clip_region");
    ProfileTimer timer(counter);
    makeReadClips(window.begin, window.end, static_cast<uint8_t>(param_.min_base_qual), task->reads, &task->clips,
                  param_.clip_flags);
    if (param_.trim_str_errors > 0)
      clipStrErrors(task->clips, 3, param_.min_base_qual_asm, task->refBases.data(), task->refBases.size(),
                    window.begin, nullptr);
    linkOverlappingMates(&task->clips);
  }
  if (given_) {
    addGivenAlleles(piece, *task);
    // With given alleles only regions holding a given site are called.
    if (task->varMap.empty()) return;
  }
  if (param_.assemble_qlen != 0 && poolThreads() >= 2) {
    AssemblyTask* raw = task.get();
    task->future = ctx_->pool->submit([raw] { raw->run(); });
    ++submittedTasks_;
  }
  pendingTasks_.push_back(std::move(task));
}

void Haplotyper::Engine::addGivenAlleles(const Interval& piece, AssemblyTask& task) {
  givenEvents_.clear();
  given_->getEvents(piece.begin, piece.end, givenEvents_);
  const uint32_t windowEnd = task.assemblyWindow.end;
  for (const VCFCache::Event* e : givenEvents_) {
    if (e->start < piece.begin || e->start >= piece.end) continue;
    const char* filter = e->filter();
    if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
    std::string ref = alleleText(e->ref());
    if (ref.empty()) continue;
    ref = upper(ref);
    std::vector<std::string> alts;
    const std::string altColumn = e->alt();
    if (altColumn != ".") {
      size_t from = 0;
      for (;;) {
        size_t comma = altColumn.find(',', from);
        std::string a = alleleText(altColumn.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        const bool symbolic = a.size() == 1 && static_cast<unsigned char>(a[0]) < 32;
        if (!a.empty() && !symbolic && a != "*" && acgtn(a)) alts.push_back(upper(a));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
    uint32_t pos = e->start;
    if (alts.empty()) {
      // A site without a usable alternate: its reference base alone.
      if (pos + 1 > windowEnd) continue;
      task.alleleTexts.push_back(ref.substr(0, 1));
      varMapAt(task.varMap, pos).push_back({-1, makeAllele(task.alleleTexts.back().c_str(), 1), kEmptyAllele});
      continue;
    }
    // Shortest common form: the shared suffix, then the shared prefix, each
    // leaving every allele at least one base.
    auto trim = [&](bool suffix) {
      size_t minLength = ref.size();
      for (const std::string& a : alts) minLength = std::min(minLength, a.size());
      if (minLength < 2) return;
      size_t n = 0;
      while (n + 1 < minLength) {
        const char c = suffix ? ref[ref.size() - 1 - n] : ref[n];
        bool same = true;
        for (const std::string& a : alts) same = same && (suffix ? a[a.size() - 1 - n] : a[n]) == c;
        if (!same) break;
        ++n;
      }
      if (n == 0) return;
      if (suffix) {
        ref.resize(ref.size() - n);
        for (std::string& a : alts) a.resize(a.size() - n);
      } else {
        ref.erase(0, n);
        for (std::string& a : alts) a.erase(0, n);
        pos += static_cast<uint32_t>(n);
      }
    };
    trim(true);
    trim(false);
    task.alleleTexts.push_back(ref);
    const Allele refAllele = makeAllele(task.alleleTexts.back().c_str(), static_cast<int>(ref.size()));
    std::vector<Allele> altAlleles;
    for (const std::string& a : alts) {
      task.alleleTexts.push_back(a);
      altAlleles.push_back(makeAllele(task.alleleTexts.back().c_str(), static_cast<int>(a.size())));
    }
    if (getVariantTypeMask(refAllele, altAlleles) == 0 || pos + ref.size() > windowEnd) continue;
    std::vector<VarEntry>& entries = varMapAt(task.varMap, pos);
    for (const Allele& a : altAlleles) entries.push_back({-1, refAllele, a});
  }
}
