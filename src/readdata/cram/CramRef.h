#ifndef DRIVER_READDATA_CRAM_CRAMREF_H
#define DRIVER_READDATA_CRAM_CRAMREF_H

// CramRef: reference bases for CRAM decoding and encoding, served from one
// FASTA handle and kept in reference-counted segments so that the many
// slices of one region, on any number of threads, share one copy.
//
// The bases are the sequence as the CRAM format takes it: letters
// upper-cased, the gap and stop signs '*', '-' and '.' kept as they are
// (FAHandle::getSequenceWithGaps). The @SQ M5 and the slices' reference MD5
// are taken over these bytes, and reads are encoded and decoded against
// them, so that any CRAM reader given the FASTA file gets back the bases
// written: a read's 'N' over a '*' is stored as a base of its own, not as a
// match.
//
// There is one CramRef per FAHandle object (instance / release); clone()
// makes a private one over a copy of the handle for reading in parallel.
// get() returns a pointer into a segment, valid until the caller gives it
// back with releaseBases() (every get needs its own give-back):
//
//   const char* p = ref.get("chr1", 1000, 1200);   // bases 1000..1199
//   ... p[0] is base 1000 (0-based) ...
//   ref.releaseBases(p);
//
// A miss reads at least cram_ref_cache_len_min bases (16384) so that
// neighbouring requests hit; a contig shorter than that becomes one
// whole-contig segment, freed at its last give-back. Before a miss reads,
// unheld segments are purged (in key order) while more than
// cram_ref_cache_size (16) segments or more than
// cram_ref_cache_total_len_max (0) bases are cached; with the defaults only
// held segments stay. A held segment is never displaced or freed: a miss
// whose segment has the key of a held one is served by it, and a CramRef
// released with segments still out keeps them until their last give-back.
//
// Thread-safety: every member may be called from any thread; one mutex per
// instance is held for a whole get (including the FASTA read) or give-back.
// The instance map and the per-path statistics have their own process-wide
// mutexes, taken in that order and never inside an instance's mutex.
//
// Errors: std::runtime_error ("CramRef: ...") for a missing handle, an
// unknown contig, a give-back of a pointer not handed out, and a FASTA read
// that returns fewer bases than the contig holds.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

class FAHandle;

class CramRef {
 public:
  // The shared instance of a handle, created on first use.
  static CramRef* instance(FAHandle* handle);
  // Destroys the handle's instance, if any (held segments live on until
  // given back).
  static void release(FAHandle* handle);

  // owns: the CramRef deletes the handle with itself.
  CramRef(FAHandle* handle, bool owns);
  ~CramRef();
  CramRef(const CramRef&) = delete;
  CramRef& operator=(const CramRef&) = delete;

  // A new CramRef over a copy of the handle, owning it, counted under the
  // same path; not entered in the instance map.
  std::unique_ptr<CramRef> clone() const;

  // Bases [start, end) (0-based) of contig; fewer only when end lies beyond
  // the contig. Null when start is at or beyond the contig's end or the
  // handle cannot read. Throws for an unknown contig.
  const char* get(const char* contig, int32_t start, int32_t end);
  // Gives back one pointer from get(); null is ignored.
  void releaseBases(const char* bases);
  // The contig's index in the FASTA index, -1 when absent.
  int32_t contigId(const char* contig) const;
  // The contig's length, -1 when absent.
  int64_t contigLength(const char* contig) const;
  // Frees every segment (held ones with a warning), as destruction does.
  void clear();

  // Counters: gets, bases requested, reads, bases read, purges.
  struct Stats {
    int64_t gets = 0, requested = 0, reads = 0, basesRead = 0, purges = 0;
  };
  Stats stats() const;
  size_t segmentCount() const;
  int64_t cachedBases() const;

 private:
  struct Segment {
    bool wholeContig;
    int32_t contig;
    int32_t refCount;
    int32_t start;
    int32_t end;
    std::unique_ptr<char[]> bases;
  };
  using Key = std::tuple<int32_t, int32_t, int32_t>;

  void purgeLocked();
  void freeSegmentLocked(std::map<Key, Segment*>::iterator it);
  void clearLocked(bool warn);

  FAHandle* handle_;
  bool owns_;
  mutable std::mutex mutex_;
  Stats stats_;
  std::map<Key, Segment*> segments_;
  std::multimap<const char*, Segment*> handedOut_;
  int64_t cachedBases_ = 0;
  bool released_ = false;  // released with segments out: the last give-back deletes
  std::string path_;       // the handle's path, for the statistics
};

// Settings read from the environment once, when the first cache is made; a
// cache setting that is no whole number from 0 is refused there with
// std::invalid_argument naming the variable.
struct CramRefSettings {
  int32_t cacheSize;       // cram_ref_cache_size, 16
  int32_t lenMin;          // cram_ref_cache_len_min, 16384
  int32_t totalLenMax;     // cram_ref_cache_total_len_max, 0
  int32_t dumpStat;        // cram_dumpstat, 0
};
const CramRefSettings& cramRefSettings();
// For tests: replaces the settings (not while other threads use the cache).
void setCramRefSettings(const CramRefSettings& settings);
// The statistics line of every reference path (what is printed at exit
// when cram_dumpstat is set).
void printCramRefStats(FILE* out);

#endif
