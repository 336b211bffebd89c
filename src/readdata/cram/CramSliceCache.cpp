/*
 * Keeps decoded slices under a mutex so that several readers can share one decoding. A reader that
 * gets Claimed from find() must end with publish() or abandon(), since others may be blocked in
 * wait() on that key. An entry with a null slice is such a claim; ready_ counts the others, and
 * trim() holds that count to the limit.
 */
#include "readdata/cram/CramSliceCache.h"

#include <utility>

#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramFormat.h"
#include "readdata/cram/CramStructs.h"
#include "readdata/cram/CramWait.h"

CramSliceCache::~CramSliceCache() {
  for (auto& [key, e] : entries_) cram_free_slice(e.slice);
}

// Doubling leaves the low bit for decode_md: offset 1000 gives 2000 without it and 2001 with it.
int64_t CramSliceCache::key(const cram_fd* fd, int64_t offset) {
  return offset * 2 + (fd->decode_md ? 1 : 0);
}

bool CramSliceCache::keeps(int32_t refSeqId) const { return everySlice_ > 0 || refSeqId == kCramRefMulti; }

void CramSliceCache::attach() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++readers_;
}

void CramSliceCache::detach() {
  std::vector<cram_slice*> drop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --readers_;
    trim(&drop);
  }
  for (cram_slice* s : drop) cram_free_slice(s);
}

CramSliceCache::Found CramSliceCache::find(int64_t key, cram_slice** slice) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, added] = entries_.try_emplace(key);
  if (added) {
    *slice = nullptr;
    return Found::Claimed;
  }
  if (!it->second.slice) {
    *slice = nullptr;
    return Found::Busy;
  }
  it->second.used = ++clock_;
  *slice = cram_share_slice(it->second.slice);
  return Found::Ready;
}

// Unlike find(), adds no entry on a miss, so the caller owes neither publish() nor abandon().
cram_slice* CramSliceCache::ready(int64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.slice) return nullptr;
  it->second.used = ++clock_;
  return cram_share_slice(it->second.slice);
}

void CramSliceCache::publish(int64_t key, cram_slice* slice) {
  std::vector<cram_slice*> drop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = entries_[key];
    e.slice = cram_share_slice(slice);
    e.used = ++clock_;
    ++ready_;
    // The new entry has the highest clock value and the limit is at least 1, so trimming cannot
    // drop the slice just published.
    trim(&drop);
  }
  changed_.notify_all();
  for (cram_slice* s : drop) cram_free_slice(s);
}

void CramSliceCache::abandon(int64_t key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && !it->second.slice) entries_.erase(it);
  }
  changed_.notify_all();
}

void CramSliceCache::wait(int64_t key, const std::function<bool()>& help) {
  std::unique_lock<std::mutex> lock(mutex_);
  // An absent entry also ends the wait, after abandon() or a trim, so the caller must ask find()
  // again.
  cram_wait_helping(lock, changed_, help, [this, key] {
    auto it = entries_.find(key);
    return it == entries_.end() || it->second.slice != nullptr;
  });
}

void CramSliceCache::trim(std::vector<cram_slice*>* drop) {
  // Needs mutex_ held. Two readers allow 2 * 3 + 1 = 7 slices; claims are neither counted nor
  // dropped.
  const size_t limit =
      everySlice_ > 0 ? everySlice_ : static_cast<size_t>(readers_ > 0 ? readers_ : 0) * kSlicesPerReader + 1;
  while (ready_ > limit) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.slice && (oldest == entries_.end() || it->second.used < oldest->second.used)) oldest = it;
    drop->push_back(oldest->second.slice);
    entries_.erase(oldest);
    --ready_;
  }
}

void cram_share_slices(cram_fd* fd, std::shared_ptr<CramSliceCache> cache) {
  // Without this return, sharing the same cache again would detach and trim it for nothing.
  if (fd->slice_cache == cache) return;
  if (fd->slice_cache) fd->slice_cache->detach();
  fd->slice_cache = std::move(cache);
  if (fd->slice_cache) fd->slice_cache->attach();
}
