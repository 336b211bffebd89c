/*
 * Writes haplotypes and reads of called regions as BAM records, first into one file per shard and
 * then merged into the final file. buildRegion() makes a region's records, and addRegion() queues
 * them in a heap that releases them in file order once later regions can no longer precede them. A
 * shard copy drains its heap in close(); the main writer's merge() then copies each shard file
 * straight to its output. Merging relies on the ZH tag, which carries the region's bounds, to drop
 * regions the previous shard already wrote, so shard files must be merged in genome order.
 */
#include "algo/calling/HapBamWriter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "algo/assembler/Haplotype.h"
#include "algo/calling/RealignedRead.h"
#include "algo/genotype/Invariant.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "base/coop.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/bam/BamRecord.h"

namespace {

// How far before its region's begin a record may start and still be sorted in: a region beginning
// at 5000 releases only records that start before 4900.
constexpr int64_t kFlushLag = 100;
constexpr int kShardCompression = 1;
constexpr uint8_t kHaplotypeMapq = 60;
constexpr uint8_t kMaxMapq = 254;  // 255 means "not available"

// a before b in the file.
bool recordBefore(const bam1_t* a, const bam1_t* b) {
  // The tests after position only break ties, to make the order total; forward reads go before
  // reverse ones.
  const bam1_core_t& x = a->core;
  const bam1_core_t& y = b->core;
  if (x.tid != y.tid) return x.tid < y.tid;
  if (x.pos != y.pos) return x.pos < y.pos;
  const bool xr = (x.flag & kBamFReverse) != 0, yr = (y.flag & kBamFReverse) != 0;
  if (xr != yr) return !xr;
  const int names = std::strcmp(bam_get_qname(a), bam_get_qname(b));
  if (names != 0) return names < 0;
  if (x.flag != y.flag) return x.flag < y.flag;
  if (x.qual != y.qual) return x.qual < y.qual;
  if (x.mtid != y.mtid) return x.mtid < y.mtid;
  if (x.mpos != y.mpos) return x.mpos < y.mpos;
  if (x.isize != y.isize) return x.isize < y.isize;
  // Records equal so far (two haplotypes at one start) are ordered by their
  // bytes, so the file does not depend on when the heap released them.
  const int n = std::memcmp(a->data, b->data, static_cast<size_t>(std::min(a->data_len, b->data_len)));
  return n != 0 ? n < 0 : a->data_len < b->data_len;
}

// Heap comparator: the smallest record on top.
bool heapAfter(const bam1_t* a, const bam1_t* b) { return recordBefore(b, a); }

// The ZH value of a shard-file record.
const char* regionTag(const bam1_t* b) {
  const uint8_t* field = bam_aux_find(b, "ZH");
  checkInvariant(field != nullptr, "HapBamWriter.cpp", "merge", "tagAI");
  const char* value = bam_aux_to_str(field);
  checkInvariant(value != nullptr, "HapBamWriter.cpp", "merge", "aiStr");
  checkInvariant(*value == 'A', "HapBamWriter.cpp", "merge", "*aiStr == 'A'");
  return value;
}

}  // namespace

// Dresses a haplotype as a read so that it can be written with toBam(). The contig, mate contig,
// input and read group come from the template read, and the mate position is the haplotype's own
// start. The CIGAR is borrowed from h, which must outlive this object.
HapRead::HapRead(const Haplotype& h, const Read& templateRead) {
  name = "HAPLOTYPE";
  seq = h.bases;
  len = static_cast<int32_t>(h.len);
  // Value 78 at every base, however long the haplotype.
  qual = reinterpret_cast<const uint8_t*>(defaultIndelQuals(h.len));
  mapq = kHaplotypeMapq;
  status = 0;
  flag = kBamFRead1;
  tid = templateRead.tid;
  start = static_cast<Locus>(h.loc.start);
  end = static_cast<Locus>(h.loc.end);
  mateTid = templateRead.mateTid;
  mateStart = start;
  isize = 0;
  cigar = h.cigar.data();
  ncigar = static_cast<int32_t>(h.cigar.size());
  input = templateRead.input;
  readGroup = templateRead.readGroup;
}

// Gives ten times the gap between the two best values of the row, rounded and limited. With best
// -3.0 and second -5.24 the gap of 2.24 gives 22, or 20 under a cap of 20; two equal best values
// give 0.
uint8_t haplotypeMappingQuality(const double* row, int n, uint8_t ownMapq, int cap) {
  if (n <= 0) return 0;
  // A NaN in the first cell is a marker for the whole row: with its sign bit set the read keeps
  // its own quality, otherwise it gets 0.
  if (std::isnan(row[0])) return std::signbit(row[0]) ? ownMapq : 0;
  double best = -INFINITY, second = -INFINITY;
  for (int i = 0; i < n; ++i) {
    const double v = row[i];
    // A NaN further along the row takes no part in the ranking.
    if (std::isnan(v)) continue;
    if (v > best) {
      second = best;
      best = v;
    } else if (v > second) {
      second = v;
    }
  }
  if (cap > 0) {
    const uint8_t top = static_cast<uint8_t>(std::min(cap, int(kMaxMapq)));
    if (!std::isfinite(best)) return 0;
    // With a cap, a single finite value counts as a certain placement and gets the full cap;
    // without one, the same row gives 0 below.
    if (!std::isfinite(second)) return top;
    const double q = std::floor(10.0 * (best - second) + 0.5);
    return q >= top ? top : static_cast<uint8_t>(q);
  }
  if (!std::isfinite(best) || !std::isfinite(second)) return 0;
  const double q = std::floor(10.0 * (best - second) + 0.5);
  return q >= kMaxMapq ? kMaxMapq : static_cast<uint8_t>(q);
}

// Writes the region's bounds and the haplotype, then the read index unless it is negative: 999,
// 1500, 2 and 5 give "A999_1500_H2_R5". mergeRecords() parses the two bounds back out of ZH, so
// the format must change in both places. The longest text is 47 characters, and the length passed
// on includes the closing null.
void appendRegionTag(bam1_t* record, const char tag[2], uint32_t s, uint32_t e, int32_t hap, int32_t read) {
  char text[64];
  const int n = read >= 0 ? std::snprintf(text, sizeof text, "A%u_%u_H%d_R%d", s, e, hap, read)
                          : std::snprintf(text, sizeof text, "A%u_%u_H%d", s, e, hap);
  if (bam_aux_append(record, tag, 'Z', n + 1, reinterpret_cast<const uint8_t*>(text)) < 0)
    throw std::runtime_error("HapBamWriter: out of memory for a record tag");
}

HapBamWriter::HapBamWriter(const BamHeaderBuilder& builder, WriterOptions options)
    : header_(builder.build()), options_(std::move(options)) {}

// Shares the main writer's header and takes its pool as it stands now. The main writer sets its
// pool in open(), so that call has to come first for shards to use it.
HapBamWriter::HapBamWriter(const HapBamWriter& main, ShardCopy)
    : header_(main.header_), options_(main.options_), pool_(main.pool_), shardCopy_(true) {
  // The main writer's merge decodes every record of a shard file and
  // compresses it again at its own level: the shard files only need to be
  // cheap to write and read.
  options_["bam_compression"] = std::to_string(kShardCompression);
}

HapBamWriter::~HapBamWriter() {
  for (bam1_t* b : heap_) bam_destroy1(b);
  // Shard copies only borrow the header, so the main writer alone frees it and must outlive them.
  if (!shardCopy_ && header_) {
    bam_header_destroy(header_);
    std::free(header_);
  }
}

void HapBamWriter::declareOutput(const std::string& owner, const std::string& path) {
  if (path == "-")
    throw std::invalid_argument(owner + ": Don't support using \"-\" as bam_output: give the name of a file "
                                        "instead, e.g. hap.bam, or /dev/stdout to stream it");
  OutputFiles& files = OutputFiles::run();
  files.declare(owner, path);
  files.declareIndex(owner, path + ".bai", path);
}

void HapBamWriter::open(const std::string& path, thread_coop* pool) {
  std::unique_ptr<ReadWriter> w = ReadWriter::create(path, nullptr, options_, "bam");
  w->open(path.c_str(), header_, true, !shardCopy_);
  if (!shardCopy_) pool_ = pool;
  // With one pool thread that thread is the writer's own: handing blocks to
  // the pool would only add queueing.
  if (pool_ && pool_->threadCount() > 1) w->setThreadCoop(pool_);
  // Stored only once opening has succeeded; an exception above leaves writer_ as it was.
  writer_ = std::move(w);
  // No BAM record has contig -2 (unmapped ones have -1), so nothing in the first merged file is
  // taken for a repeat.
  lastTid_ = -2;
  lastEnd_ = 0;
}

void HapBamWriter::openOn(ShardPart* part) {
  checkInvariant(shardCopy_, "HapBamWriter.cpp", __func__, "shardCopy_");
  std::unique_ptr<ReadWriter> w = ReadWriter::create(part->name(), nullptr, options_, "bam");
  w->openOn(part->writer(), part->name(), header_, true, false);
  if (pool_ && pool_->threadCount() > 1) w->setThreadCoop(pool_);
  writer_ = std::move(w);
  lastTid_ = -2;
  lastEnd_ = 0;
}

void HapBamWriter::push(bam1_t* record) {
  heap_.push_back(record);
  std::push_heap(heap_.begin(), heap_.end(), heapAfter);
}

// The heap must not be empty. The caller owns the record returned.
bam1_t* HapBamWriter::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), heapAfter);
  bam1_t* b = heap_.back();
  heap_.pop_back();
  return b;
}

// Takes ownership of the record and writes nothing yet.
void HapBamWriter::add(bam1_t* record) { push(record); }

// The heap's top has the lowest position on a contig, so the loop can stop at the first record at
// or past pos. The smart pointer frees the record even when the write throws.
void HapBamWriter::flushBefore(int64_t pos) {
  while (!heap_.empty() && heap_.front()->core.pos < pos) {
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(pop(), bam_destroy1);
    writer_->write(b.get());
  }
}

void HapBamWriter::close() {
  checkInvariant(writer_ != nullptr, "HapBamWriter.cpp", __func__, "writer != nullptr");
  // merge() bypasses the heap, so only a shard copy drains it here; the limit lies beyond any BAM
  // position.
  if (shardCopy_) flushBefore(INT64_MAX);
  // Moved out first, so writer_ is null afterwards even if closing throws, and another close() or
  // merge() fails its check.
  std::unique_ptr<ReadWriter> w = std::move(writer_);
  w->close();
}

void HapBamWriter::merge(const std::string& path) {
  checkInvariant(writer_ != nullptr, "HapBamWriter.cpp", __func__, "writer != nullptr");
  std::unique_ptr<BAMHandle> in = openAlignmentFile(path, nullptr, false);
  // The file is removed only after this returns, so a failed merge leaves it in place.
  mergeRecords(in.get());
  ::unlink(path.c_str());
}

void HapBamWriter::merge(ShardPart* part) {
  checkInvariant(writer_ != nullptr, "HapBamWriter.cpp", __func__, "writer != nullptr");
  std::unique_ptr<IOHandle> bytes = part->reader();
  if (!bytes) {
    // Saved at once, because the calls that build the message may change errno.
    const int err = errno;
    throwFileFailure(part->name(), err,
                     formatError("Failed to open %s: %s\n", part->name().c_str(), std::strerror(err)));
  }
  BAMImpl in(part->name());
  in.openOn(std::move(bytes));
  mergeRecords(&in);
  part->remove();
}

// Copies a shard file's records to the output, leaving out regions the previous file already held.
// Normally it skips leading records on the last contig whose region begins before lastEnd_: after
// an end of 1500, A1400_1600 is dropped and A1500_1700 ends the skipping for good. With
// dropRepeatsOnly_ it drops just those records whose exact bounds were seen in the previous file.
void HapBamWriter::mergeRecords(BAMHandle* in) {
  in->rewind();
  bam1_t* record = nullptr;  // one buffer, reused
  // Holds a reference to the pointer, not a copy, because bam_read1() may set it after this point.
  struct Release {
    bam1_t*& r;
    ~Release() { bam_destroy1(r); }
  } release{record};
  bool skipping = true, any = false;
  int32_t tid = 0;
  int64_t end = 0;
  std::set<std::pair<int64_t, int64_t>> regions;
  while (in->bam_read1(record) > 0) {
    const char* tag = regionTag(record);
    const char* underscore = std::strchr(tag, '_');
    const int64_t begin = std::strtoll(tag + 1, nullptr, 10);
    // Only regions on the file's last contig are kept, since lastTid_ names just that one for the
    // next file.
    if (any && record->core.tid != tid) regions.clear();
    any = true;
    tid = record->core.tid;
    end = underscore ? std::strtoll(underscore + 1, nullptr, 10) : 0;
    if (dropRepeatsOnly_) {
      regions.emplace(begin, end);
      if (tid == lastTid_ && lastRegions_.count({begin, end})) continue;
    } else if (skipping && record->core.tid == lastTid_) {
      // Region start below the last region end: already written.
      if (begin < lastEnd_) continue;
      skipping = false;
    }
    writer_->write(record);
  }
  // A file without records keeps the previous marks, so the next file is still compared with the
  // last one that had some.
  if (any) {
    lastTid_ = tid;
    lastEnd_ = end;
    lastRegions_.swap(regions);
  }
  in->close();
}

void HapBamWriter::RegionRecords::clear() {
  for (bam1_t* b : records_) bam_destroy1(b);
  records_.clear();
}

void HapBamWriter::addRegion(uint32_t regionBegin, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                             const std::vector<ReadClip>& clips,
                             const std::vector<std::unique_ptr<RealignedRead>>& realigned, const double* matrix,
                             const Haplotype* tagBounds, const HapRegionReads& asCalled) {
  RegionRecords records;
  buildRegion(haplotypes, clips, realigned, matrix, tagBounds, asCalled, records);
  addRegion(regionBegin, records);
}

void HapBamWriter::addRegion(uint32_t regionBegin, RegionRecords& records) {
  // Records written here are final, so regions must come in ascending order.
  flushBefore(regionBegin < kFlushLag ? 0 : int64_t(regionBegin) - kFlushLag);
  const uint32_t s = records.tagBegin_;
  for (bam1_t*& b : records.records_) {
    // A record before the region's start could land behind records already
    // written: it is left out rather than break the file's order.
    if (b->core.pos < static_cast<int32_t>(s)) {
      std::fprintf(stderr, "haplotype BAM: record %s at %lld before its region start %u left out\n",
                   printableText(bam_get_qname(b)).c_str(),
                   static_cast<long long>(b->core.pos) + 1, s + 1);
      continue;
    }
    push(b);
    // The heap owns the record now; clearing the slot keeps the loop below from freeing it too.
    b = nullptr;
  }
  for (bam1_t* b : records.records_)
    if (b) bam_destroy1(b);
  records.records_.clear();
}

// Fills out with the haplotypes, then one record per clip, and changes nothing in the writer. The
// bounds in the tags are those of tagBounds or, when that is null, of the first reference
// haplotype. Without bounds or clips, out stays empty.
void HapBamWriter::buildRegion(const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                               const std::vector<ReadClip>& clips,
                               const std::vector<std::unique_ptr<RealignedRead>>& realigned, const double* matrix,
                               const Haplotype* tagBounds, const HapRegionReads& asCalled, RegionRecords& out) const {
  out.clear();
  const Haplotype* ref = tagBounds;
  for (const auto& h : haplotypes)
    if (!ref && h->isRef) {
      ref = h.get();
      break;
    }
  if (!ref || clips.empty()) return;  // no template read for the haplotypes
  const uint32_t s = static_cast<uint32_t>(ref->loc.start), e = static_cast<uint32_t>(ref->loc.end);
  out.tagBegin_ = s;
  const int n = static_cast<int>(haplotypes.size());
  out.records_.reserve(static_cast<size_t>(n) + clips.size());
  for (int i = 0; i < n; ++i) {
    // Handed to out before it is filled, so that out already holds the record if a later step
    // throws.
    out.records_.push_back(bam_init1());
    bam1_t* b = out.records_.back();
    HapRead(*haplotypes[static_cast<size_t>(i)], *clips[0].read).toBam(b);
    appendRegionTag(b, "ZH", s, e, i, -1);
  }
  for (size_t j = 0; j < clips.size(); ++j) {
    const RealignedRead* read = j < realigned.size() ? realigned[j].get() : nullptr;
    // The matrix has one row per clip and one column per haplotype: with 3 haplotypes, the row of
    // clip 2 starts at element 6.
    const double* row = matrix + j * static_cast<size_t>(n);
    bool asRealigned = read != nullptr;
    // With as-called clips, a realigned read is used only if its status has the well-modelled bit;
    // otherwise the as-called clip is written. Without them, any realigned read is used, and
    // clips[j] stands in where there is none.
    if (asCalled.clips && read) asRealigned = ((*asCalled.status)[j] & asCalled.wellModelledBit) != 0;
    std::unique_ptr<RealignedRead> cut;
    if (!asRealigned) {
      cut.reset(asCalled.clips ? new RealignedRead((*asCalled.clips)[j], false) : new RealignedRead(clips[j], true));
      read = cut.get();
    }
    out.records_.push_back(bam_init1());
    bam1_t* b = out.records_.back();
    read->toBam(b);
    appendRegionTag(b, "ZH", s, e, read->hapIndex, -1);
    appendRegionTag(b, "ZR", s, e, read->hapIndex, static_cast<int32_t>(j));
    // An as-called read that was not realigned gets quality 0 when its row holds a value, and
    // keeps its own when the row starts with a NaN of either sign or there are no haplotypes.
    if (!asCalled.clips || asRealigned)
      b->core.qual = haplotypeMappingQuality(row, n, b->core.qual, mapqCap_);
    else if (n > 0 && !std::isnan(row[0]))
      b->core.qual = 0;
  }
}

// A null main means no haplotype output: no writer is made, open() does nothing and close()
// returns null.
HapBamShard::HapBamShard(const HapBamWriter* main, const std::string& output) : output_(output) {
  if (main) writer_.reset(new HapBamWriter(*main, HapBamWriter::ShardCopy()));
}

void HapBamShard::open(const Algo::Engine& engine) {
  if (!writer_) return;
  // The part is kept as a member because the writer writes into it until close().
  part_ = engine.tempPart(output_, 0);
  writer_->openOn(part_.get());
}

std::unique_ptr<ShardPart> HapBamShard::close() {
  if (!writer_) return nullptr;
  // Drains the heap into the part before the part passes to the caller, who can then give it to
  // the main writer's merge().
  writer_->close();
  return std::move(part_);
}
