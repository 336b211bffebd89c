#ifndef DRIVER_ALGO_QCAL_ALIGNQUALBASE_H
#define DRIVER_ALGO_QCAL_ALIGNQUALBASE_H

// AlignQualBase: the recalibration collector. It holds the recalibration
// arguments, the registry of recalibration read groups and, per read group
// key, the counts of observations and errors by event type, reported quality,
// sequence context and machine cycle (ReadGroupCounts, made at the key's
// first counted read and sized by what it counts).
//
// Read groups are counted by key: "PU" + platform unit, else "RG" + ID
// (PACBIO read groups by their plain ID), so read groups of one platform unit
// share a table; the key remembers the IDs registered under it (its aliases,
// the names the table file prints). Keys get ids 0, 1, ... in registration
// order; the id is the table's slot.
//
// The whole space of one key, the flat form of its counts, is three
// event blocks (mismatch, insertion, deletion), each with context size k
// (mismatches_context_size for M, indels_context_size for I and D) and cycle
// dimension C = 2 * maximum_cycle_value + 2:
//
//   [0]                          read-group cell
//   [1 + q]                      quality cells, q = 0 .. 93
//   [95 + q*(4^k+1) + c]         context cells, c = 4^k is the invalid code
//   [95 + 94*(4^k+1) + q*C + y]  cycle cells, y = 2m + 1 is the invalid cycle
//
// With the defaults (k = 2 and 3, m = 500) that is 296667 cells; a key's
// counts hold only the rows of the qualities it has seen. A partial table
// file stores the cycle cells of the cycle values its reads filled, lo ..
// hi, in place of -m .. m (C = hi - lo + 2, the invalid cycle last): its
// layout (layoutOver) records that range, and the merge places each cell by
// its cycle value.
//
// Each QualCal engine owns a copy (copyForEngine) that counts without locks
// and adds its tables into the algorithm's collector (merge) when it ends.
// Once the copies' own tables together pass a bound (many read groups), the
// copy that finds it so hands its tables over and counts straight into the
// algorithm's collector from then on (countInto), each read under its key's
// lock: the collector was made shareable (shareWithEngines) before any copy
// existed. Otherwise one thread at a time per collector.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/qcal/BaseAlignmentQuality.h"
#include "algo/qcal/ReadGroupCounts.h"
#include "algo/qcal/RecalArguments.h"
#include "base/PageMemory.h"

class Read;
struct PartialRecalTable;

// Bases of lower quality are never counted.
constexpr int32_t kMinCountedQual = 6;

// A cell of a loaded table or of the partial table file.
struct QCalDataUnit {
  double reported = 0.0;
  double empirical = -1.0;  // -1: not computed
  uint64_t observations = 0;
  int64_t errors = 0;       // fixed point: error weight * 2^24, rounded
};
static_assert(sizeof(QCalDataUnit) == 32, "cells are written to files as 32 bytes");

// The layout of the tables, as the partial table file records it: the
// cells of the three event blocks, the context cells, and the cycle values
// the cycle rows hold (minCycle .. maxCycle; maxCycle = minCycle - 1: none).
struct RecalGeometry {
  int32_t qualSlots = kQualSlots;
  int32_t blockCells[kEventCount] = {0, 0, 0};
  int32_t minCountedQual = kMinCountedQual;
  int32_t contextCellsMismatch = 0;
  int32_t contextCellsIndel = 0;
  int32_t minCycle = 0;
  int32_t maxCycle = 0;

  bool operator==(const RecalGeometry& o) const;
  bool operator!=(const RecalGeometry& o) const { return !(*this == o); }
};

// A known site of the current step: [begin, end) relative to the step's
// smallest read start.
struct KnownSiteSpan {
  int32_t begin;
  int32_t end;
};

// CIGAR element kinds of the counting.
constexpr int32_t kElementMatch = 1;
constexpr int32_t kElementInsertion = 2;
constexpr int32_t kElementDeletion = 4;
constexpr int32_t kElementSoftClip = 16;
constexpr int32_t kElementSkip = -1;

// What analyzeCigar finds out about a read.
struct CigarAnalysis {
  bool leadingClip = false;      // bases before the first aligned block (clipped or cut)
  bool trailingClip = false;
  bool leadingSoftClip = false;  // the first element is a soft clip
  bool refSkip = false;          // a gap between blocks (N in the CIGAR)
  bool malformed = false;        // the CIGAR consumes more bases than the read has
  uint32_t baqBegin = 0;         // reference window of base alignment quality
  uint32_t baqEnd = 0;
  uint32_t alnStart = 0;         // aligned reference span
  uint32_t alnEnd = 0;
  int32_t cutCount = 0;          // leading bases outside the adapter window
  int32_t effectiveLength = 0;   // read length less the bases cut by the window
  int32_t elementsBeforeTrailingClip = 0;
  int32_t elementCount = 0;
  int32_t leadingDeletions = 0;
};

// One step of an engine, as QualCal::Engine hands it to update().
struct RecalStep {
  uint32_t minStart = 0;            // smallest start of the reads
  uint32_t maxEnd = 0;              // largest end, cut to the reference read
  int64_t refOffset = 0;            // minStart - (position of reference[0])
  const char* reference = nullptr;  // upper-case bases from minStart - refOffset
  const std::vector<KnownSiteSpan>* knownSites = nullptr;
  const std::vector<Read*>* reads = nullptr;  // start order
  int32_t maxElements = 0;          // most CIGAR operations of a read
  uint32_t contigLength = 0;
  const std::vector<int32_t>* rgIds = nullptr;  // by merged read-group index; -1 not counted
};

// One read's counted part, as update() hands it to the counting.
struct ReadToCount {
  const char* reference = nullptr;  // the read's BAQ window
  int referenceLength = 0;
  const int32_t* kinds = nullptr;   // CIGAR elements between the soft clips
  const int32_t* lengths = nullptr;
  int elementCount = 0;
  int alignmentOffset = 0;          // alignment start inside the window
  bool windowCut = false;           // the BAQ window would pass the contig end
  bool reverse = false;
  bool secondOfPair = false;        // paired and second of pair
  int n = 0;                        // counted bases
  const char* bases = nullptr;
  const uint8_t* quals = nullptr;
  const uint8_t* insQuals = nullptr;  // BI text bytes (quality + 33)
  const uint8_t* delQuals = nullptr;
  int id = -1;
  int platform = -1;
};

// The event flags (0/1) of the n counted bases of a read: a mismatch where
// the base differs from the reference; an insertion on the base before it
// (forward strand) or after it (reverse strand); a deletion likewise on the
// base before it (forward) or the base after it (reverse), not for a first
// element. Returns the first base of an M or I element and the base after
// the last one in *firstAligned and *endAligned.
void markReadEvents(const ReadToCount& in, int32_t* mismatch, int32_t* insertion, int32_t* deletion,
                    int* firstAligned, int* endAligned);

class AlignQualBase {
 public:
  struct Slot {
    int32_t platform = -1;  // -1: not recalibrated
    std::string key;
    std::unique_ptr<ReadGroupCounts> table;  // null until counted
  };

  // The memory of the per-read work arrays of an engine's copy, a base of
  // its longest read: event flags, weights, cycles, contexts and skip marks,
  // and of base alignment quality the emissions, scales, states and bytes
  // (its band apart).
  static constexpr int64_t kWorkBytesPerBase = 3 * sizeof(int32_t) + 3 * sizeof(double) + 4 * sizeof(int32_t) + 1 +
                                               5 * sizeof(double) + sizeof(double) + sizeof(int32_t) + 3;
  // What the run holds of the reads an engine counts, a base of its longest
  // read, taken with the work arrays: the read and its mate in the read
  // cache, each its record (half a byte a base, a quality and the two indel
  // qualities) and its decoded bases, with the eighth the cache leaves above
  // them (10.2 bytes for the two), and the reader's buffers of the records
  // it reads, up to four blocks of at most twice a record (28 bytes); 13 MB
  // for a pair of 450 kb reads.
  static constexpr int64_t kReadBytesPerBase = 39;

  // Default arguments, maximum cycle value 500, no read group.
  AlignQualBase();
  ~AlignQualBase();
  AlignQualBase(const AlignQualBase&) = delete;
  AlignQualBase& operator=(const AlignQualBase&) = delete;

  // An engine's collector: default arguments, source's maximum cycle value,
  // the same ids with their keys, platforms and aliases, and no table. Ids
  // are looked up in the source (the key and platform maps are not copied).
  // The copy of a shared source counts into it once the copies' own tables
  // pass the source's bound; source must outlive the copy.
  // memory (null: source's) is where the copy's own tables and work
  // buffers keep their memory, one that takes from source's.
  static std::unique_ptr<AlignQualBase> copyForEngine(AlignQualBase& source, CountingMemory* memory = nullptr);

  const RecalArguments& arguments() const { return args_; }
  const RecalGeometry& geometry() const { return geometry_; }
  // Changes the cycle layout; only before any table exists. m must lie in
  // 1 .. kMaxCycleValueLimit.
  void setMaxCycle(int32_t m);

  // Registers a read group of the input header (ID must not be null): its
  // platform is looked up (an unsupported one warns and leaves -1), then its
  // key is registered and ID added to the key's aliases.
  void getRGId(const char* RGName, const char* PU, const char* PL);
  // The id a read group of the input header counts under, -1 when its key
  // was never registered.
  int getRGId(const char* RGName, const char* PU, const char* PL) const;
  // The platform index of a header PL text (case-insensitive search), -1
  // silently for null; -1 with the "Warning: Unsupported platform: " line
  // for SOLID or no known platform. A supported text is remembered.
  int lookupPlatform(const char* text);
  // The id of key, registering it (with platform) when new.
  int registerKey(const std::string& key, int32_t platform);
  int findKey(const std::string& key) const;

  const std::vector<Slot>& slots() const { return slots_; }
  const std::map<std::string, std::vector<std::string>>& aliases() const { return aliases_; }
  // The names the table file prints for id: its aliases, or its key.
  std::vector<std::string> namesOf(int id) const;

  // Cells of one id in the flat form.
  int64_t cellsPerId() const { return cellsPerId_; }
  // The layout of the flat form whose cycle rows hold the cycle values
  // lowCycle .. highCycle (within -m .. m; highCycle = lowCycle - 1: none),
  // and its cells per id (the sum of its blocks).
  RecalGeometry layoutOver(int32_t lowCycle, int32_t highCycle) const;
  // Whether g is such a layout: the one of this collector's arguments over
  // a cycle range within theirs, as a partial table file may record it.
  bool isLayoutOverCycles(const RecalGeometry& g) const;
  static int64_t cellsOf(const RecalGeometry& g) {
    return int64_t(g.blockCells[0]) + g.blockCells[1] + g.blockCells[2];
  }
  int contextSize(int event) const {
    return event == kEventMismatch ? args_.mismatchesContextSize : args_.indelsContextSize;
  }
  int32_t contextDim(int event) const { return (int32_t(1) << (2 * contextSize(event))) + 1; }
  int32_t cycleDim() const { return 2 * args_.maximumCycleValue + 2; }
  // The id's table, or null.
  ReadGroupCounts* table(int id) const { return slots_[size_t(id)].table.get(); }
  // The id's table, created empty when missing.
  ReadGroupCounts* tableOrCreate(int id);
  // An empty table of this collector's dimensions and memory.
  std::unique_ptr<ReadGroupCounts> makeTable() const;
  // Where the tables made from now on keep the memory they hold (null:
  // nowhere), and the engine copies made afterwards too, their tables and
  // work buffers; memory must outlive every table and copy. Before
  // counting.
  void setCountingMemory(CountingMemory* memory) { memory_ = memory; }
  // Bytes of the cycle index of the layout, held once by a collector and
  // the copies made of it (none after adoptLayout).
  int64_t cycleIndexBytes() const {
    return cycleRows_ ? int64_t(sizeof(int32_t)) * int64_t(cycleRows_->size()) : 0;
  }

  // Adds every table of other into this collector by id (same ids, same
  // layout: other is an engine copy of this) and empties other. Tables and
  // rows this collector lacks are taken over whole. On a shared collector,
  // each key under its lock.
  void merge(AlignQualBase& other);
  // Gives every key a lock, so that engines may count into this collector
  // and merge into it at once; after the last key is registered. Copies
  // made afterwards count on their own until their own tables hold
  // ownBytes together.
  void shareWithEngines(int64_t ownBytes);
  // Adds this engine copy's tables into shared (a copy of which this is,
  // made shareable) and counts every later read straight into shared's
  // tables, under the read's key lock. shared must outlive the counting.
  void countInto(AlignQualBase* shared);
  bool countsIntoShared() const { return shared_ != nullptr; }
  // Adds a partial table file's contents (read by readPartialRecalTable from
  // path) by read-group key, each cycle cell at its cycle value, whatever
  // cycle range the file holds. The first file sets the arguments and
  // layout; a later file with other arguments (another maximum cycle value
  // among them) or a layout they do not make is refused with
  // std::runtime_error naming path. part's tables must keep their memory
  // where this collector's do.
  void mergeTables(PartialRecalTable& part, const std::string& path);
  // mergeTables in the steps of a merge that adds a part's counts as they
  // are read (PartialTableTarget): the part's arguments and layout, taken
  // or refused as there; the table a key's counts are added into, made
  // when missing; and the part's read-group names.
  void takePartLayout(const PartialRecalTable& part, const std::string& path);
  ReadGroupCounts* partTable(const std::string& key);
  void addPartNames(const PartialRecalTable& part);
  // Replaces arguments and layout (before any table exists), for tables
  // read from files: no cycle index is made, and the collector counts no
  // reads.
  void adoptLayout(const RecalArguments& args);

  // The counting (one engine step); see ObservationCounting.cpp.
  bool update(const RecalStep& step);
  // Reads the CIGAR inside the read's adapter window; with elements, fills
  // the element arrays too.
  void analyzeCigar(const Read& read, uint32_t contigLength, CigarAnalysis* out, bool withElements);
  const std::vector<int32_t>& elementKinds() const { return kinds_; }
  const std::vector<int32_t>& elementLengths() const { return lengths_; }

 private:
  void initTables();
  // The layout of the arguments; the cycle index too unless rows is false.
  void computeLayout(bool rows = true);
  void maskKnownSites(const CigarAnalysis& a, int first, const RecalStep& step, const Read& read);
  bool countRead(const ReadToCount& in);
  void addObservations(const uint8_t* quals, int n, const uint8_t* skip, ReadGroupCounts& table, int event,
                       const int32_t* cycles, const int32_t* contexts, const double* weights);
  // Adds the read's three events, whose arrays countRead filled, into table.
  void addRead(const ReadToCount& in, const double* weights, const bool* has, ReadGroupCounts& table);
  // Adds grown bytes to this copy's own tables; hands them over when the
  // copies' own tables then pass the bound.
  void ownTablesGrew(int64_t grown);
  // Makes the per-read work arrays' memory, and the reads' (kReadBytesPerBase),
  // cover a read of n bases, taking what it grows by from memory_ before any
  // array grows.
  void fitWork(int n);

  RecalArguments args_;
  RecalGeometry geometry_;
  // The cycle index of each base position, 4 m values: one copy that every
  // engine's copy of the collector reads.
  std::shared_ptr<const std::vector<int32_t>> cycleRows_;
  int64_t cellsPerId_ = 0;
  CountingMemory* memory_ = nullptr;
  bool hasLayoutFromFile_ = false;

  std::map<std::string, int> keys_;
  std::vector<Slot> slots_;
  std::map<std::string, std::vector<std::string>> aliases_;
  std::map<std::string, int> platforms_;
  // On a shared collector (shareWithEngines): a lock per slot, and the bytes
  // its copies' own tables hold, against their bound.
  std::unique_ptr<std::mutex[]> keyLocks_;
  std::atomic<int64_t> copiesOwnBytes_{0};
  int64_t copiesOwnLimit_ = 0;
  // An engine copy's shared source and the bytes of its own tables (both
  // unused without one), and its destination once it counts into it.
  AlignQualBase* home_ = nullptr;
  int64_t ownBytes_ = 0;
  AlignQualBase* shared_ = nullptr;

  // Per-read work arrays, grown to the longest read and kept (those of a
  // long read in pages of their own, which go back to the system as they
  // grow); workBases_ is the read length their memory was taken for.
  BaseAlignmentQuality baq_;
  int64_t workBases_ = 0;
  std::vector<int32_t> kinds_, lengths_;
  PagedVector<int32_t> flags_[kEventCount];
  PagedVector<uint8_t> skip_;
  PagedVector<int32_t> cycles_, indelCycles_, contexts_, indelContexts_;
  PagedVector<double> weights_;
};

#endif
