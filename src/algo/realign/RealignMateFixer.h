#ifndef DRIVER_ALGO_REALIGN_REALIGNMATEFIXER_H
#define DRIVER_ALGO_REALIGN_REALIGNMATEFIXER_H

// RealignMateFixer: the last stage of the realigner. Every read of a shard's
// extended range reaches it as a MateFixRecord in nearly coordinate order
// (a realigned read may have moved up to 200 bases left); it holds them in an
// ordered buffer long enough to write them sorted, pairs each paired record
// with its mate by name, rewrites the mate fields of both (mate position,
// insert size, MC and MQ) and writes only the records whose final position
// lies inside the shard: the neighbouring shard sees the same reads and
// writes the others.
//
// Ordering guarantee: a record is written only once it is more than
// 2 * emit margin (400) bases behind the newest record added, so a record
// that moved left by up to the margin still finds its place. A record that
// arrives behind a record already written cannot be placed: that is an
// error naming it, never a silent drop.
//
// A written record is never changed afterwards: when a mate arrives after its
// partner was written, only the arriving record is fixed, from the partner's
// written values.
//
// Thread-safety: one fixer per engine, used by that engine's thread only.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct bam1_t;

// One read on its way out. The record is always a copy owned by the fixer.
struct MateFixRecord {
  bam1_t* record = nullptr;
  int32_t pos = 0;
  int32_t matePos = 0;
  int32_t isize = 0;
  uint16_t bin = 0;
  uint8_t mateMapq = 0;
  uint8_t fixBits = 0;  // kNoMateMapq, kFixed
  std::string mateCigar;  // MC to write; empty: none
  uint8_t ownBits = 0;    // kModified
  bool written = false;  // written (or passed over) while waiting for its mate

  static constexpr uint8_t kNoMateMapq = 1;
  static constexpr uint8_t kFixed = 2;
  static constexpr uint8_t kModified = 1;

  // Position, mate position, insert size and bin from the record.
  void takeCoreFields();
  // Updates the mate fields of this (earlier) record and of later, its mate.
  void fixWithMate(MateFixRecord& later);
};

// Strict weak order of the output buffer and of a cleaned target's reads:
// contig (unsigned, so unplaced last), position, strand, name, flag, mapping
// quality, mate contig (unsigned), mate position, insert size, bin, then the
// CIGAR, bases and qualities (shorter first, then byte-wise).
bool compareMateFixRecords(const MateFixRecord* a, const MateFixRecord* b);

// The record line of the realigner's debug output (tab-separated name, flag,
// contig index, 1-based position, MAPQ, CIGAR, mate contig or "=", 1-based
// mate position, insert size, bases, qualities + 33), without newline.
std::string formatRecordLine(const bam1_t* b);

class RealignMateFixer {
 public:
  using Sink = std::function<void(const bam1_t*)>;

  // maxInsertSize 0 switches mate matching off (records are still written in
  // order). bufferLimit: a forced flush starts when the buffer holds that many
  // records and the caller allows it.
  RealignMateFixer(Sink sink, int32_t maxInsertSize, int32_t emitMargin = 200, int32_t bufferLimit = 150000);
  ~RealignMateFixer();
  RealignMateFixer(const RealignMateFixer&) = delete;
  RealignMateFixer& operator=(const RealignMateFixer&) = delete;

  // Drops everything and starts a shard: records at [shardBegin, shardEnd)
  // are written; position is the first position reads may have.
  void reset(int32_t position, int32_t shardBegin, int32_t shardEnd);
  // Takes over a copy of record (modified: the read was realigned). Throws
  // std::runtime_error for a record that belongs before one already written.
  void addRead(const bam1_t* record, bool modified, bool flushAllowed);
  // Writes every buffered record in order.
  void flushAtShardEnd();

  int32_t lastMateFixLoc() const { return lastMateFixLoc_; }
  // Position of the last forced flush of this shard; -1: none.
  int32_t forcedFlushPos() const { return forcedFlushPos_; }
  size_t buffered() const { return buffer_.size(); }
  void setDebug(FILE* out) { debug_ = out; }

 private:
  struct Order {
    bool operator()(const MateFixRecord* a, const MateFixRecord* b) const { return compareMateFixRecords(a, b); }
  };

  bool eligible(const MateFixRecord& r) const;
  MateFixRecord* newRecord(const bam1_t* from);
  void release(MateFixRecord* r);
  // Writes r (when inside the shard) and releases it unless it still waits
  // for its mate.
  void writeOut(MateFixRecord* r);
  // Writes the buffer's head while it is more than twice the margin behind
  // newest and its mate (if it waits for one) cannot be arriving any more.
  void emitBefore(int32_t newest);
  // r's mate was written already: r takes its mate fields from that record.
  static void fixFromWritten(MateFixRecord& r, const MateFixRecord& written);
  void debugLine(const char* what, const MateFixRecord* r) const;

  Sink sink_;
  int32_t maxInsertSize_;
  int32_t emitMargin_;
  int32_t bufferLimit_;
  FILE* debug_ = nullptr;
  int32_t shardBegin_ = 0, shardEnd_ = 0;
  int32_t lastMateFixLoc_ = 0;
  int32_t forcedFlushPos_ = -1;
  int64_t added_ = 0;
  std::multiset<MateFixRecord*, Order> buffer_;
  std::unordered_map<std::string, MateFixRecord*> forMateMatching_;
  std::set<MateFixRecord*> kept_;
  std::vector<MateFixRecord*> free_;
  std::vector<std::unique_ptr<MateFixRecord>> all_;  // with their records, which the fixer frees
};

#endif
