#ifndef DRIVER_READDATA_CRAM_CRAMSLICECACHE_H
#define DRIVER_READDATA_CRAM_CRAMSLICECACHE_H

// Decoded multi-reference slices shared by the readers of one CRAM file (a
// handle and its clones). Such a slice holds the records of several contigs,
// and a run reads each contig on its own: from one region query to the next,
// from one shard to the next, on one thread or on several. Each slice is
// decoded once and handed to every reader that reaches it, instead of being
// decoded again for each of its contigs.
//
// A slice is known by the stream position of its header block and by the
// decoding setting that changes its records (decode_md). A decoded slice is
// read only; each reader holds it as one of its owners (cram_share_slice)
// and lets it go with cram_free_slice.
//
// A cache made for every slice keeps the slices of one contig too, the
// last few decoded: a reader that goes back to a slice it left a moment
// before (the records at places spread over a file, then those at its
// end) takes it as it was decoded.
//
// Memory: besides the slices readers hold, the cache keeps the most
// recently used ones, as many as the readers attached may hold themselves
// (the one each reads and those it reads ahead) and one more; older ones
// are let go. A reader going through the contigs in order, alone or beside
// others, so finds every slice it shares with the contigs before.
//
// Thread-safety: every operation locks; decoding happens outside the lock.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

struct cram_fd;
struct cram_slice;

class CramSliceCache {
 public:
  // The slices one reader holds at most: the one it reads and those it
  // reads ahead (CRAMImpl::kReadAheadSlices).
  static constexpr size_t kSlicesPerReader = 3;

  // everySlice > 0: every slice is kept, the last everySlice decoded,
  // whatever the readers attached hold.
  explicit CramSliceCache(size_t everySlice = 0) : everySlice_(everySlice) {}
  ~CramSliceCache();
  CramSliceCache(const CramSliceCache&) = delete;
  CramSliceCache& operator=(const CramSliceCache&) = delete;

  // The key of the slice whose header block is at offset, as fd decodes it.
  static int64_t key(const cram_fd* fd, int64_t offset);
  // Whether the slices of a container or slice header of reference id
  // refSeqId are kept.
  bool keeps(int32_t refSeqId) const;

  // A reader more or less that may hold a slice.
  void attach();
  void detach();

  enum class Found {
    Ready,    // *slice is the decoded slice, with an owner for the caller
    Claimed,  // none is: the caller decodes it, then publishes or abandons it
    Busy,     // another reader decodes it now: wait, then ask again
  };
  Found find(int64_t key, cram_slice** slice);
  // The decoded slice with an owner for the caller, or null (nothing
  // claimed).
  cram_slice* ready(int64_t key);
  // The slice claimed under key decoded: the cache becomes one of its owners.
  void publish(int64_t key, cram_slice* slice);
  // The slice claimed under key was not decoded.
  void abandon(int64_t key);
  // Returns once no reader decodes the slice of key, running help (when
  // given) while it waits: the decoding may be work queued on a pool whose
  // threads are the ones waiting.
  void wait(int64_t key, const std::function<bool()>& help);

 private:
  struct Entry {
    cram_slice* slice = nullptr;  // null while claimed
    uint64_t used = 0;
  };
  // Lets the least recently used slices go beyond the limit; those whose
  // last owner the cache was are freed by the caller, outside the lock.
  void trim(std::vector<cram_slice*>* drop);

  const size_t everySlice_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<int64_t, Entry> entries_;
  size_t ready_ = 0;
  int readers_ = 0;
  uint64_t clock_ = 0;
};

// Makes fd one of the readers sharing cache (null: none); the file lets its
// cache go when it closes.
void cram_share_slices(cram_fd* fd, std::shared_ptr<CramSliceCache> cache);

#endif
