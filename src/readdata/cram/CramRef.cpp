/*
 * Serves stretches of reference sequence from an in-memory cache, so that repeated requests for
 * nearby bases need not go back to the FASTA handle. Each handle has one shared cache in a
 * process-wide map, while clones own a private handle and stay outside that map. A request either
 * finds a cached segment that covers it or reads a new one, and the pointer it returns is recorded
 * so that giving it back lowers the count on the right segment. Segments with a count above zero
 * survive purging; idle ones go when the limits are exceeded. A cache adds its counters to
 * per-path totals when it is destroyed.
 */
#include "readdata/cram/CramRef.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/EnvSetting.h"
#include "base/ErrorFormat.h"
#include "base/Profile.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reference/FAHandle.h"

namespace {

// A cache setting: a whole number from 0, anything else set refused.
int32_t envCount(const char* name, int32_t fallback) {
  return static_cast<int32_t>(envWholeNumber(name, fallback, 0, INT32_MAX));
}

// cram_dumpstat is a debug level: any text, read as a number where it is one.
int32_t envLevel(const char* name, int32_t fallback) {
  // Text that does not start with a number gives 0, so "on" leaves the report off while "2x"
  // counts as 2.
  const char* v = getenv(name);
  return v ? static_cast<int32_t>(strtol(v, nullptr, 10)) : fallback;
}

CramRefSettings& settingsStorage() {
  static CramRefSettings* s = new CramRefSettings{envCount("cram_ref_cache_size", 16),
                                                  envCount("cram_ref_cache_len_min", 16384),
                                                  envCount("cram_ref_cache_total_len_max", 0),
                                                  envLevel("cram_dumpstat", 0)};
  return *s;
}

// Process-wide state, never destroyed (the process may end by quick_exit).
struct Instances {
  // Guards the map, and is held across find and insert so that two threads asking for the same
  // handle get one cache.
  std::mutex mutex;
  std::map<FAHandle*, CramRef*> map;
};
Instances& instances() {
  static Instances* i = new Instances;
  return *i;
}

struct PathStats {
  std::mutex mutex;
  std::map<std::string, CramRef::Stats> totals;
};
PathStats& pathStats() {
  static PathStats* p = new PathStats;
  return *p;
}

void printAtExit() { printCramRefStats(stderr); }

// The exit report is registered before main. The cache settings are read
// when the first cache is made, where a refused value is a set-up error.
struct StartUp {
  StartUp() {
    if (envLevel("cram_dumpstat", 0) != 0) {
      atexit(printAtExit);
      // Both registrations are needed because quick_exit does not run the atexit handlers.
      at_quick_exit(printAtExit);
    }
    // The map is keyed by the handle's address, so an entry must be gone before another handle can
    // occupy that address.
    setReferenceReleaser([](FAHandle* handle) { CramRef::release(handle); });
  }
};
StartUp startUp;

}  // namespace

const CramRefSettings& cramRefSettings() { return settingsStorage(); }
// Existing caches see the new values too, since they look the settings up on each miss and each
// give-back.
void setCramRefSettings(const CramRefSettings& settings) { settingsStorage() = settings; }

// Totals grow only in the destructor, so a cache that is still alive adds nothing to the report.
void printCramRefStats(FILE* out) {
  PathStats& p = pathStats();
  std::lock_guard<std::mutex> lock(p.mutex);
  for (const auto& kv : p.totals)
    fprintf(out, "CramRef stat: total %ld/%ld gets/len %ld/%ld reads/len %ld purges, %s\n",
            static_cast<long>(kv.second.gets), static_cast<long>(kv.second.requested),
            static_cast<long>(kv.second.reads), static_cast<long>(kv.second.basesRead),
            static_cast<long>(kv.second.purges), kv.first.c_str());
}

CramRef* CramRef::instance(FAHandle* handle) {
  Instances& in = instances();
  std::lock_guard<std::mutex> lock(in.mutex);
  auto it = in.map.find(handle);
  if (it != in.map.end()) return it->second;
  CramRef* ref = new CramRef(handle, false);
  in.map[handle] = ref;
  return ref;
}

void CramRef::release(FAHandle* handle) {
  Instances& in = instances();
  std::lock_guard<std::mutex> lock(in.mutex);
  auto it = in.map.find(handle);
  if (it == in.map.end()) return;
  CramRef* ref = it->second;
  in.map.erase(it);
  bool held;
  {
    std::lock_guard<std::mutex> refLock(ref->mutex_);
    held = !ref->handedOut_.empty();
    if (held) {
      // The handle dies after this call; the segments still out stay
      // valid and the last give-back destroys the cache.
      ref->released_ = true;
      ref->handle_ = nullptr;
    }
  }
  // Deleted after refLock has ended, because the destructor locks the same mutex.
  if (!held) delete ref;
}

CramRef::CramRef(FAHandle* handle, bool owns)
    : handle_(handle), owns_(owns), path_(handle ? handle->path() : std::string()) {
  // The result is ignored: the call makes the settings load here, before the first get needs them.
  cramRefSettings();
}

CramRef::~CramRef() {
  {
    PathStats& p = pathStats();
    std::lock_guard<std::mutex> lock(p.mutex);
    // Uses the path copied at construction, as handle_ is already null when the last give-back
    // destroys a released cache.
    CramRef::Stats& t = p.totals[path_];
    t.gets += stats_.gets;
    t.requested += stats_.requested;
    t.reads += stats_.reads;
    t.basesRead += stats_.basesRead;
    t.purges += stats_.purges;
  }
  if (owns_) delete handle_;
  std::lock_guard<std::mutex> lock(mutex_);
  clearLocked(true);
}

std::unique_ptr<CramRef> CramRef::clone() const {
  if (!handle_) throw std::runtime_error(errorText("CramRef: Missing reference\n"));
  return std::unique_ptr<CramRef>(new CramRef(new FAHandle(*handle_), true));
}

int32_t CramRef::contigId(const char* contig) const {
  if (!handle_) throw std::runtime_error(errorText("CramRef: Missing reference\n"));
  const FAIndex::Entry* e = handle_->index().find(contig);
  return e ? e->index : -1;
}

int64_t CramRef::contigLength(const char* contig) const {
  if (!handle_) throw std::runtime_error(errorText("CramRef: Missing reference\n"));
  const FAIndex::Entry* e = handle_->index().find(contig);
  return e ? static_cast<int64_t>(e->length) : -1;
}

// The caller holds the lock and has checked that nobody uses the segment; the iterator is invalid
// afterwards.
void CramRef::freeSegmentLocked(std::map<Key, Segment*>::iterator it) {
  Segment* s = it->second;
  cachedBases_ -= s->end - s->start;
  segments_.erase(it);
  delete s;
}

// Walks in key order, not by age, and tests the limit only after a removal, so at least one idle
// segment goes if there is one. With a limit of 40000 and three idle segments of 16384, the first
// removal leaves 32768 and the walk stops; with a limit of 0 every idle segment goes.
void CramRef::purgeLocked() {
  const int64_t limit = cramRefSettings().totalLenMax;
  for (auto it = segments_.begin(); it != segments_.end();) {
    if (it->second->refCount != 0) {
      ++it;
      continue;
    }
    auto next = std::next(it);
    freeSegmentLocked(it);
    ++stats_.purges;
    it = next;
    if (cachedBases_ <= limit) break;
  }
}

// Coordinates are 0-based with end excluded. Null means that start lies outside the contig or
// nothing could be read; an unknown contig or a short read throws. A request past the contig's end
// gets only the bases up to that end, without a terminator.
const char* CramRef::get(const char* contig, int32_t start, int32_t end) {
  if (!handle_) throw std::runtime_error(errorText("CramRef: Missing reference\n"));
  const FAIndex::Entry* e = handle_->index().find(contig);
  if (!e) throw std::runtime_error(formatError("CramRef: Unknow reference %s\n", contig));
  static ProfileCounter* counter = getProfileCounter("CramRef::get");
  ProfileTimer timer(counter);
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.gets;
  stats_.requested += static_cast<int64_t>(end) - start;
  const int32_t id = e->index;
  Segment* hit = nullptr;
  // Keys sort by contig, then start, so the scan begins at the contig's first segment and can stop
  // at the first one starting after the request.
  for (auto it = segments_.lower_bound(Key(id, std::numeric_limits<int32_t>::min(), 0));
       it != segments_.end() && std::get<0>(it->first) == id && it->second->start <= start; ++it) {
    if (it->second->end >= end) {
      hit = it->second;
      break;
    }
  }
  if (!hit) {
    const int64_t contigLen = e->length;
    if (start < 0 || start >= contigLen) return nullptr;
    const CramRefSettings& cfg = cramRefSettings();
    // Makes room before reading. Segments in use are kept, so the cache may still exceed its
    // limits.
    if (static_cast<int64_t>(segments_.size()) > cfg.cacheSize || cachedBases_ > cfg.totalLenMax) purgeLocked();
    // Small requests are widened so that later ones nearby hit. With a minimum of 16384, a request
    // for 100 to 200 reads 100 to 16484, or 100 to 10000 on a contig of 10000 bases.
    int64_t len = std::max<int64_t>(cfg.lenMin, static_cast<int64_t>(end) - start);
    if (len > contigLen - start) len = contigLen - start;
    const Key key(id, start, static_cast<int32_t>(start + len));
    auto same = segments_.find(key);
    if (same != segments_.end()) {
      // The request runs past the contig's end: the segment already cached
      // for this key holds every base there is.
      hit = same->second;
    } else {
      std::unique_ptr<char[]> buf(new char[static_cast<size_t>(len)]);
      int32_t n = handle_->getSequenceWithGaps(contig, static_cast<uint32_t>(start),
                                               static_cast<uint32_t>(start + len), buf.get());
      if (n <= 0) return nullptr;
      if (n != len)
        throw std::runtime_error(formatError("CramRef: Short read of contig %s in %s: %d bases of %ld at %d\n",
                                             contig, handle_->path().c_str(), n, static_cast<long>(len), start));
      ++stats_.reads;
      stats_.basesRead += len;
      // The count starts at 1 for the pointer returned here, which is why this path skips the
      // increment below.
      Segment* s = new Segment{len == contigLen, id, 1, start, static_cast<int32_t>(start + len), std::move(buf)};
      segments_[key] = s;
      cachedBases_ += len;
      handedOut_.emplace(s->bases.get(), s);
      return s->bases.get();
    }
  }
  ++hit->refCount;
  // A request at 5000 served by a segment starting at 100 points 4900 bases into its buffer.
  const char* p = hit->bases.get() + (start - hit->start);
  handedOut_.emplace(p, hit);
  return p;
}

void CramRef::releaseBases(const char* bases) {
  if (!bases) return;
  bool last;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lookup needs the exact pointer that get returned; one the caller has advanced is
    // refused.
    auto it = handedOut_.find(bases);
    if (it == handedOut_.end())
      throw std::runtime_error(
          formatError("CramRef: Try to release unknown ref ptr %p\n", static_cast<const void*>(bases)));
    Segment* s = it->second;
    handedOut_.erase(it);
    // A segment spanning its whole contig is freed with its last user, whatever the limits; others
    // stay cached until a purge.
    if (--s->refCount == 0 && s->wholeContig) {
      auto pos = segments_.find(Key(s->contig, s->start, s->end));
      if (pos != segments_.end() && pos->second == s) freeSegmentLocked(pos);
    }
    if (static_cast<int64_t>(segments_.size()) > cramRefSettings().cacheSize) purgeLocked();
    last = released_ && handedOut_.empty();
  }
  // Must follow the end of the locked block, since the destructor takes mutex_ and then destroys
  // it.
  if (last) delete this;
}

// Frees segments even while they are in use, with a message for each if warn is set. Pointers
// still out become invalid, and giving them back later throws.
void CramRef::clearLocked(bool warn) {
  for (auto& kv : segments_) {
    Segment* s = kv.second;
    if (warn && s->refCount != 0) fprintf(stderr, "ref %d:%d-%d refcnt %d\n", s->contig, s->start, s->end, s->refCount);
    delete s;
  }
  segments_.clear();
  handedOut_.clear();
  cachedBases_ = 0;
}

void CramRef::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  clearLocked(true);
}

CramRef::Stats CramRef::stats() const {
  // The copy is made under the lock, so its counters all belong to the same moment.
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

size_t CramRef::segmentCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return segments_.size();
}

int64_t CramRef::cachedBases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Includes segments in use, so the value can be above totalLenMax.
  return cachedBases_;
}
