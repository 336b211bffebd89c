/*
 * Stores for each contig where its records lie in the data file, and reads and writes this as an
 * ".idx" file. The header's type selects one of two forms: a list of offsets for bins of equal
 * width, or intervals of consecutive records sorted by start. Either is built by setStart, add per
 * record and finish, which closes the last bin or interval; writing an index or appending it to
 * another relies on that. load checks offsets against the data file before accepting them. save
 * may widen the bins of the linear form, then writes everything in the order load reads it.
 */
#include "readdata/vcf/LinearIndex.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/EnvSetting.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "readdata/io/IOHandle.h"

namespace {

constexpr int32_t kDefaultBinWidth = 8000;
constexpr int32_t kCoarseBinWidth = 128000;
constexpr double kDefaultThreshold = 100;
constexpr int32_t kFlagDictionary = 0x8000;

// Reads up to the terminating NUL, which is consumed but not stored. Data that ends before a NUL
// is a failure, and s then holds the part read so far.
bool readCString(IOHandle* in, std::string& s) {
  s.clear();
  char c;
  for (;;) {
    if (in->read(&c, 1) != 1) return false;
    if (c == '\0') return true;
    s += c;
  }
}

bool writeCString(IOHandle* out, const std::string& s) {
  return out->write(s.c_str(), s.size() + 1) == static_cast<int64_t>(s.size() + 1);
}

// False when count entries of entryBytes each cannot fit in what is left of
// the file (a corrupt count); true when the size is unknown.
bool fitsRemaining(IOHandle* in, int64_t count, int64_t entryBytes) {
  if (count < 0) return false;
  int64_t size = in->size();
  int64_t pos = in->seek(0, SEEK_CUR);
  if (size < 0 || pos < 0) return true;
  // Dividing what is left avoids the overflow that count * entryBytes could cause. With 100 bytes
  // left and 8-byte entries, a count of 12 passes and 13 does not.
  return count <= (size - pos) / entryBytes;
}

bool isDictKey(const std::string& key) { return key.compare(0, 5, "DICT:") == 0; }

}  // namespace

// ---- LinearChrIndex ----

void LinearIndex::LinearChrIndex::add(uint32_t begin, uint32_t end, int64_t offset) {
  assert(begin >= lastPos && "s >= pos");
  if (end > begin) longest = std::max<int32_t>(longest, static_cast<int32_t>(std::min<uint32_t>(end - begin, INT32_MAX)));
  int32_t bin = static_cast<int32_t>(begin / static_cast<uint32_t>(binWidth));
  size_t need;
  if (positions.empty()) {
    leading = bin;
    need = 1;
  } else {
    need = static_cast<size_t>(bin - leading) + 1;
  }
  // endOffset is still the end of the previous record, hence the start of this one, so this must
  // run before it is updated. Each new bin, skipped ones included, gets that offset. With
  // 8000-base bins and a start at 1000, records at 100 (line ends at 1050) and 17000 (ends at
  // 1100) give 1000, 1050, 1050.
  positions.resize(need, endOffset);
  endOffset = offset;
  lastPos = begin;
  ++count;
}

// The closing entry marks where the last bin ends. query takes it as the end of its chunk, and
// add(other, map) and optimize count it apart from the bins.
void LinearIndex::LinearChrIndex::finish() { positions.push_back(endOffset); }

bool LinearIndex::LinearChrIndex::query(uint32_t begin, uint32_t, std::vector<Chunk>& chunks, QueryCheck*) const {
  if (positions.empty()) return false;
  // A record that overlaps begin can start up to longest bases before it, so the search starts
  // that much earlier. With longest 500, width 8000 and begin 16200, s is 15700 and reading starts
  // at bin 1 instead of bin 2.
  uint32_t s = begin > static_cast<uint32_t>(longest) ? begin - static_cast<uint32_t>(longest) : 0;
  int64_t k = static_cast<int64_t>(s / static_cast<uint32_t>(binWidth)) - leading;
  if (k >= static_cast<int64_t>(positions.size())) return false;
  // A k below zero lies before the first stored bin and is clamped to it. The query's end is not
  // used: the chunk runs to the end of the contig's records, and the reader has to stop by itself.
  chunks.emplace_back(positions[static_cast<size_t>(std::max<int64_t>(k, 0))], positions.back());
  return true;
}

void LinearIndex::LinearChrIndex::optimize(double threshold) {
  if (positions.size() < 2 || binWidth == kCoarseBinWidth) return;
  // Positions of a well-formed index never go back; anything else is left
  // as it is rather than widened from differences that overflow.
  int64_t span, step;
  if (!subChecked(positions.back(), positions.front(), &span) || span < 0) return;
  double total = static_cast<double>(span);
  int64_t widest = 0;
  for (size_t i = 1; i < positions.size(); ++i) {
    if (!subChecked(positions[i], positions[i - 1], &step) || step < 0) return;
    widest = std::max(widest, step);
  }
  if (widest == 0 || count == 0) return;
  // widest * count / total estimates how many records the fullest bin holds, and the factor is how
  // often that fits into threshold. For 1000 records in 50000 bytes with a widest bin of 1000
  // bytes, that bin holds about 20 records, so a threshold of 100 gives factor 5 and 8000-base
  // bins become 40000. A threshold of 0 gives 0 and leaves the bins alone.
  double f = std::floor(threshold * total / (static_cast<double>(widest) * static_cast<double>(count)));
  if (!(f > 1) || f > INT32_MAX) return;
  int64_t factor = static_cast<int64_t>(f);
  int64_t n = static_cast<int64_t>(positions.size());
  // The bins counted from position 0, n + leading - 1 without the closing entry, divided by factor
  // and rounded up: 10 bins with factor 4 make 3.
  int64_t bins = (n + leading - 2 + factor) / factor;
  if (static_cast<int64_t>(binWidth) * factor > INT32_MAX) return;
  std::vector<int64_t> widened;
  widened.reserve(static_cast<size_t>(bins) + 1);
  for (int64_t i = 0; i < bins; ++i) {
    int64_t logical = i * factor;
    // A wide bin starts where its first narrow bin did. Bins before leading take the first offset,
    // which is why leading can become 0 below.
    widened.push_back(positions[static_cast<size_t>(std::max<int64_t>(logical - leading, 0))]);
  }
  widened.push_back(positions.back());
  positions.swap(widened);
  leading = 0;
  binWidth = static_cast<int32_t>(binWidth * factor);
}

void LinearIndex::LinearChrIndex::trimFront(int64_t removed, int64_t offset) {
  count -= removed;
  // Offsets do not decrease, so the loop can stop at the first one not below offset. Bins whose
  // records were removed now point at the new start. longest is kept, which at worst makes a query
  // start reading earlier than it needs to.
  for (int64_t& p : positions) {
    if (p >= offset) break;
    p = offset;
  }
  startOffset = offset;
}

bool LinearIndex::LinearChrIndex::joins(const ContigIndex& base) const {
  const LinearChrIndex* other = dynamic_cast<const LinearChrIndex*>(&base);
  // The same class is not enough here: offsets of bins with different widths cannot be lined up,
  // and add(other, map) throws for them.
  return other && other->binWidth == binWidth;
}

void LinearIndex::LinearChrIndex::add(const ContigIndex& base, const BlockMap& map) {
  const LinearChrIndex* other = dynamic_cast<const LinearChrIndex*>(&base);
  assert(other && "linear contig index merged with another kind");
  if (!other || other->count == 0) return;
  if (count == 0) binWidth = other->binWidth;
  // Indexes of files written with other settings (or a damaged one) cannot
  // be joined bin by bin.
  if (binWidth != other->binWidth)
    throw std::runtime_error(formatError("LinearIndex: contig %s: bin widths %d and %d cannot be joined\n",
                                         name.c_str(), binWidth, other->binWidth));
  // Uses endOffset before it moves: with an empty map, the other's first record lands exactly
  // where this contig's data ends now.
  BlockMapper mapped(map, other->startOffset, endOffset);
  count += other->count;
  longest = std::max(longest, other->longest);
  // Bins this index already has keep their offsets, since its own records come first in them; the
  // other's closing entry is left out, so finish() must still follow. If this index covers bins 0
  // to 2 and ends at 1100, and the other starts at bin 2 with offsets 0, 40 and closing 90, then
  // next is 3, last is 4, and a single entry, 40 + 1100 = 1140, is appended. endOffset becomes
  // 1190.
  int64_t next = static_cast<int64_t>(positions.size()) + leading;
  int64_t last = other->leading + static_cast<int64_t>(other->positions.size()) - 1;
  if (positions.empty()) leading = 0;
  for (int64_t j = next; j < last; ++j) {
    int64_t k = std::max<int64_t>(j - other->leading, 0);
    positions.push_back(mapped(other->positions[static_cast<size_t>(k)]));
  }
  endOffset = mapped(other->endOffset);
  lastPos = std::max(lastPos, other->lastPos);
}

bool LinearIndex::LinearChrIndex::write(IOHandle* out) const {
  // n counts bins from position 0 without the closing entry, and n + 1 offsets follow the fixed
  // fields. The file has no field for leading, so the bins before it are written out with the
  // first offset: leading 2 with offsets a, b, end gives n = 4 and a, a, a, b, end.
  int64_t n = static_cast<int64_t>(positions.size()) + leading - 1;
  if (n < 0 || n > INT32_MAX) return false;
  if (!writeCString(out, name) || !writeRaw(out, binWidth) || !writeRaw(out, static_cast<int32_t>(n)) ||
      !writeRaw(out, longest) || !writeRaw(out, int32_t{0}) ||
      !writeRaw(out, static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX))))
    return false;
  for (int64_t i = 0; i <= n; ++i)
    if (!writeRaw(out, positions[static_cast<size_t>(std::max<int64_t>(i - leading, 0))])) return false;
  return true;
}

bool LinearIndex::LinearChrIndex::read(IOHandle* in, const DataExtent& data, std::string* why) {
  int32_t n, reserved, features;
  if (!readCString(in, name) || !readRaw(in, binWidth) || !readRaw(in, n) || !readRaw(in, longest) ||
      !readRaw(in, reserved) || !readRaw(in, features))
    return false;
  if (n < 0 || binWidth <= 0 || !fitsRemaining(in, static_cast<int64_t>(n) + 1, 8)) return false;
  if (longest < 0 || features < 0) {
    *why = "contig " + name + " has a negative record count or length";
    return false;
  }
  positions.clear();
  // The 64-bit counter matters because the loop includes n itself, which may be INT32_MAX. At
  // least one offset is read even for n = 0, so front() and back() below are valid.
  for (int64_t i = 0; i <= n; ++i) {
    int64_t p;
    if (!readRaw(in, p)) return false;
    if (!data.holds(p)) {
      *why = "an offset of contig " + name + " lies outside the data file";
      return false;
    }
    // Equal offsets are normal, as empty bins repeat the next record's offset. Decreasing ones
    // would break query, whose chunk must not end before it begins, and the early stop in
    // trimFront.
    if (!positions.empty() && p < positions.back()) {
      *why = "the offsets of contig " + name + " go back";
      return false;
    }
    positions.push_back(p);
  }
  leading = 0;
  startOffset = positions.front();
  endOffset = positions.back();
  count = features;
  return true;
}

// ---- IntervalTreeChrIndex ----

namespace {

bool intervalLess(const LinearIndex::IntervalTreeChrIndex::Interval& a,
                  const LinearIndex::IntervalTreeChrIndex::Interval& b) {
  // The order by start lets query stop at the first interval that begins too late; the other
  // fields just make the order definite for equal starts.
  if (a.start != b.start) return a.start < b.start;
  if (a.end != b.end) return a.end < b.end;
  if (a.beginOffset != b.beginOffset) return a.beginOffset < b.beginOffset;
  return a.endOffset < b.endOffset;
}

}  // namespace

void LinearIndex::IntervalTreeChrIndex::insert(const Interval& iv) {
  auto at = std::upper_bound(tree_.begin(), tree_.end(), iv, intervalLess);
  size_t pos = static_cast<size_t>(at - tree_.begin());
  tree_.insert(at, iv);
  // Entries before pos cover the same intervals as before, so their running maxima still hold.
  rebuildMaxEnd(pos);
}

void LinearIndex::IntervalTreeChrIndex::rebuildMaxEnd(size_t from) {
  maxEnd_.resize(tree_.size());
  // maxEnd_[i] is the largest end among intervals 0 to i: ends 50, 20, 80 give 50, 50, 80. Unlike
  // the ends themselves it never decreases, so query can search it by bisection.
  for (size_t i = from; i < tree_.size(); ++i) maxEnd_[i] = std::max(tree_[i].end, i ? maxEnd_[i - 1] : 0u);
}

void LinearIndex::IntervalTreeChrIndex::setStart(int64_t offset) {
  ContigIndex::setStart(offset);
  pending_.beginOffset = pending_.endOffset = offset;
  pending_.count = 0;
}

void LinearIndex::IntervalTreeChrIndex::add(uint32_t begin, uint32_t end, int64_t offset) {
  assert(begin >= lastPos && "s >= pos");
  // The file stores an interval's byte size in 32 bits: close the interval
  // before it would overflow (BGZF virtual offsets grow 65536 per block).
  if (pending_.count > 0 && offset - pending_.beginOffset > INT32_MAX) {
    insert(pending_);
    pending_.count = 0;
    // The next interval begins where the closed one ended, so no record's bytes fall between two
    // intervals.
    pending_.beginOffset = pending_.endOffset;
  }
  ++count;
  lastPos = begin;
  endOffset = offset;
  if (pending_.count == 0) {
    pending_.start = begin;
    pending_.end = end;
  } else {
    // The largest end, so that a long record early in the interval is found.
    pending_.end = std::max(pending_.end, end);
  }
  pending_.endOffset = offset;
  if (++pending_.count == kRecordsPerInterval) {
    insert(pending_);
    pending_.count = 0;
    pending_.beginOffset = pending_.endOffset;
  }
}

void LinearIndex::IntervalTreeChrIndex::finish() {
  // The last interval usually holds fewer than kRecordsPerInterval records and would be lost
  // without this. With the count reset, a second call adds nothing.
  if (pending_.count > 0) insert(pending_);
  pending_.count = 0;
  pending_.beginOffset = pending_.endOffset;
}

bool LinearIndex::IntervalTreeChrIndex::query(uint32_t begin, uint32_t end, std::vector<Chunk>& chunks,
                                               QueryCheck*) const {
  // Intervals before first all end at or before begin and cannot overlap. With maxima 50, 50, 80
  // and begin 60 the scan starts at the third interval.
  auto first = std::upper_bound(maxEnd_.begin(), maxEnd_.end(), begin);
  std::vector<Chunk> found;
  for (size_t i = static_cast<size_t>(first - maxEnd_.begin()); i < tree_.size(); ++i) {
    const Interval& iv = tree_[i];
    if (iv.start >= end) break;
    // The interval's own end is tested again because the running maximum may come from an earlier,
    // longer one. Hits are gathered in a separate vector so that merging leaves chunks the caller
    // already holds untouched.
    if (iv.end > begin) found.emplace_back(iv.beginOffset, iv.endOffset);
  }
  if (found.empty()) return false;
  mergeChunks(found, 0);
  chunks.insert(chunks.end(), found.begin(), found.end());
  return true;
}

void LinearIndex::IntervalTreeChrIndex::trimFront(int64_t removed, int64_t offset) {
  count -= removed;
  size_t i = 0;
  while (i < tree_.size()) {
    Interval& iv = tree_[i];
    if (iv.beginOffset >= offset) break;
    // Intervals wholly in the removed part go. One that straddles offset loses its front bytes but
    // keeps its start and end, so it may claim more bases than it still holds, which costs extra
    // reading but misses nothing. pending_ is not adjusted.
    if (iv.endOffset <= offset) {
      tree_.erase(tree_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    iv.beginOffset = offset;
    ++i;
  }
  rebuildMaxEnd(0);
  startOffset = offset;
}

void LinearIndex::IntervalTreeChrIndex::add(const ContigIndex& base, const BlockMap& map) {
  const IntervalTreeChrIndex* other = dynamic_cast<const IntervalTreeChrIndex*>(&base);
  assert(other && "interval-tree contig index merged with another kind");
  if (!other || other->count == 0) return;
  BlockMapper mapped(map, other->startOffset, endOffset);
  count += other->count;
  // Copies closed intervals only, so the other index must have had its finish(); records still in
  // its pending_ would not be carried over.
  for (const Interval& iv : other->tree_) {
    Interval m = iv;
    m.beginOffset = mapped(iv.beginOffset);
    m.endOffset = mapped(iv.endOffset);
    insert(m);
  }
  endOffset = mapped(other->endOffset);
  // Moves the empty pending interval behind the copied data. Otherwise the next record's interval
  // would begin before the copied records and take in their bytes.
  if (pending_.count == 0) pending_.beginOffset = pending_.endOffset = endOffset;
  lastPos = std::max(lastPos, other->lastPos);
}

bool LinearIndex::IntervalTreeChrIndex::write(IOHandle* out) const {
  if (!writeCString(out, name) || !writeRaw(out, static_cast<int32_t>(tree_.size()))) return false;
  for (const Interval& iv : tree_) {
    int64_t size = iv.endOffset - iv.beginOffset;
    // The file holds start, end and size as signed 32-bit values with a 1-based start, so larger
    // values fail the write. An interval [99, 200) at offsets 1000 to 1600 is stored as 100, 200,
    // 1000, 600.
    if (size < 0 || size > INT32_MAX || iv.start >= INT32_MAX || iv.end > INT32_MAX) return false;
    if (!writeRaw(out, static_cast<int32_t>(iv.start + 1)) || !writeRaw(out, static_cast<int32_t>(iv.end)) ||
        !writeRaw(out, iv.beginOffset) || !writeRaw(out, static_cast<int32_t>(size)))
      return false;
  }
  return true;
}

bool LinearIndex::IntervalTreeChrIndex::read(IOHandle* in, const DataExtent& data, std::string* why) {
  int32_t m;
  if (!readCString(in, name) || !readRaw(in, m)) return false;
  // An entry takes 20 bytes: start and end with 4 each, an 8-byte offset and a 4-byte size.
  if (!fitsRemaining(in, m, 20)) return false;
  tree_.clear();
  // With no intervals the start stays above the end, and checkContigSpans and recordsEnd skip such
  // a contig.
  startOffset = INT64_MAX;
  endOffset = 0;
  auto refuse = [&](const char* what) {
    *why = std::string(what) + " (contig " + name + ")";
    return false;
  };
  for (int32_t i = 0; i < m; ++i) {
    int32_t start, end, size;
    int64_t begin;
    if (!readRaw(in, start) || !readRaw(in, end) || !readRaw(in, begin) || !readRaw(in, size)) return false;
    // With the 1-based start, end == start - 1 is an empty interval and is accepted: 100 and 99
    // become [99, 99).
    if (start < 1 || end < start - 1) return refuse("an interval ends before it begins");
    int64_t stop;
    if (size < 0 || !addChecked(begin, size, &stop) || !data.holds(begin) || !data.holds(stop))
      return refuse("an interval's byte range lies outside the data file");
    Interval iv;
    iv.start = static_cast<uint32_t>(start - 1);
    iv.end = static_cast<uint32_t>(end);
    iv.beginOffset = begin;
    iv.endOffset = stop;
    tree_.push_back(iv);
    startOffset = std::min(startOffset, iv.beginOffset);
    endOffset = std::max(endOffset, iv.endOffset);
  }
  // The order in the file is not relied on; query and the running maxima need the intervals
  // sorted.
  std::stable_sort(tree_.begin(), tree_.end(), intervalLess);
  rebuildMaxEnd(0);
  // After loading, count is the number of intervals, not of records, and total() adds up the same.
  count = m;
  return true;
}

// ---- LinearIndex ----

int32_t LinearIndex::typeFromText(const char* text) {
  // Whatever does not come out as kIntervalTree selects the linear form.
  return wholeNumberSetting("VCF_INDEX_TYPE", text, kLinear, INT64_MIN, INT64_MAX) == kIntervalTree ? kIntervalTree
                                                                                                   : kLinear;
}

int32_t LinearIndex::defaultType() {
  // The environment is read once, on the first call; later changes to the variable have no effect
  // in this process.
  static const int32_t type = typeFromText(std::getenv("VCF_INDEX_TYPE"));
  return type;
}

LinearIndex::LinearIndex(const Param& param) : LinearIndex(param, defaultType()) {}

// Raw mode sets the threshold to 0, which makes optimize() compute a factor of 0 and keep the bins
// as built.
LinearIndex::LinearIndex(const Param& param, int32_t type)
    : GenomeIndex(param),
      binWidth_(param.coarse ? kCoarseBinWidth : kDefaultBinWidth),
      threshold_(param.raw ? 0 : kDefaultThreshold) {
  header_.type = type == kIntervalTree ? kIntervalTree : kLinear;
}

std::unique_ptr<GenomeIndex> LinearIndex::create() const {
  // The new index starts from default parameters, so the settings that matter to its contig
  // indexes are copied one by one below.
  auto idx = std::make_unique<LinearIndex>(Param(), header_.type);
  idx->setContigs(contigs_);
  idx->header_ = header_;
  idx->threshold_ = threshold_;
  idx->binWidth_ = binWidth_;
  if (header_.type == kLinear) {
    for (const auto& kv : index_)
      if (kv.second) {
        // A loaded file or optimize() may have given the contig indexes a width other than
        // binWidth_. Taking it from the first one present lets what the new index builds be joined
        // with them.
        idx->binWidth_ = static_cast<const LinearChrIndex*>(kv.second.get())->binWidth;
        break;
      }
  }
  return idx;
}

std::unique_ptr<GenomeIndex::ContigIndex> LinearIndex::newContigIndex(const char* contig) const {
  // The static casts in create() and save() depend on this choice: all contig indexes of one file
  // are of the class its type names.
  if (header_.type == kIntervalTree) return std::make_unique<IntervalTreeChrIndex>(contig);
  return std::make_unique<LinearChrIndex>(contig, binWidth_);
}

bool LinearIndex::load(const char* dataPath) {
  std::string path = std::string(dataPath) + ".idx";
  auto in = openIOHandle(path.c_str(), "r");
  if (!in) {
    std::fprintf(stderr, "Failed to open index file %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  auto headerFailed = [&]() {
    std::fprintf(stderr, "Failed to load header from index file %s: %s\n", path.c_str(), shortTransferReason(in.get()));
    return false;
  };
  // Read into a local header, so that a failure up to the size check leaves header_ as it was.
  Header h;
  h.properties.clear();
  if (!readRaw(in.get(), h.magic)) return headerFailed();
  if (h.magic != kMagic) {
    std::fprintf(stderr, "File %s is not an index file\n", path.c_str());
    return false;
  }
  if (!readRaw(in.get(), h.type)) return headerFailed();
  if (h.type != kLinear && h.type != kIntervalTree) {
    std::fprintf(stderr, "File %s is not an index file\n", path.c_str());
    return false;
  }
  if (!readRaw(in.get(), h.version) || !readCString(in.get(), h.path) || !readRaw(in.get(), h.size) ||
      !readRaw(in.get(), h.timestamp) || !readCString(in.get(), h.md5) || !readRaw(in.get(), h.flags))
    return headerFailed();
  if (h.version >= 3) {
    int32_t n;
    // A property is two strings, at least their two NUL bytes, which bounds a believable count.
    if (!readRaw(in.get(), n) || !fitsRemaining(in.get(), n, 2)) return headerFailed();
    for (int32_t i = 0; i < n; ++i) {
      std::string key, value;
      if (!readCString(in.get(), key) || !readCString(in.get(), value)) return headerFailed();
      h.properties.emplace_back(std::move(key), std::move(value));
    }
  } else if (h.flags & kFlagDictionary) {
    int32_t n;
    if (!readRaw(in.get(), n) || !fitsRemaining(in.get(), n, 5)) return headerFailed();
    for (int32_t i = 0; i < n; ++i) {
      std::string contig;
      int32_t length;
      if (!readCString(in.get(), contig) || !readRaw(in.get(), length)) return headerFailed();
      // The older contig dictionary becomes "DICT:" properties, so the code below and save() deal
      // with one form: chr1 with length 1000 turns into "DICT:chr1" with value "1000". The flag
      // and version are changed to match.
      h.properties.emplace_back("DICT:" + contig, std::to_string(length));
    }
    h.flags &= ~kFlagDictionary;
    h.version = 3;
  }

  // These checks are skipped when the data file cannot be opened or a value is unknown on either
  // side. A different size rejects the index, while the time check just prints a warning.
  if (auto data = openIOHandle(dataPath, "q")) {
    int64_t size = data->size();
    if (size >= 0 && h.size != kUnknown && h.size != size) {
      std::fprintf(stderr, "File size mismatch in index header %s\n", path.c_str());
      return false;
    }
    int64_t mtime = data->mtime();
    if (mtime >= 0 && h.timestamp != kUnknown && h.timestamp > mtime * 1000)
      std::fprintf(stderr, "Warning: outdated index file %s\n", path.c_str());
  }
  header_ = h;
  for (const auto& p : header_.properties) {
    if (!isDictKey(p.first)) continue;
    std::string contig = p.first.substr(5);
    // A contig named here may have no index of its own in the file; its null entry makes it known
    // all the same. Repeated names are taken once.
    if (index_.count(contig)) continue;
    auto it = index_.emplace(contig, nullptr).first;
    contigs_.push_back(Contig{it->first.c_str(), 0, 0});
  }

  const DataExtent data = DataExtent::of(dataPath, hasGzExtension(dataPath));
  std::string why;
  auto indicesFailed = [&]() {
    // An empty why means that no check gave a reason, and the state of the handle supplies the
    // message instead.
    std::fprintf(stderr, "Failed to load indices from index file %s: %s\n", path.c_str(),
                 why.empty() ? shortTransferReason(in.get()) : why.c_str());
    return false;
  };
  int32_t n;
  if (!readRaw(in.get(), n) || !fitsRemaining(in.get(), n, 5)) return indicesFailed();
  total_ = 0;
  for (int32_t i = 0; i < n; ++i) {
    // The name and bin width given here are placeholders that read() replaces with the file's
    // values.
    std::unique_ptr<ChrIndex> ci;
    if (header_.type == kIntervalTree)
      ci = std::make_unique<IntervalTreeChrIndex>(nullptr);
    else
      ci = std::make_unique<LinearChrIndex>(nullptr, kDefaultBinWidth);
    if (!ci->read(in.get(), data, &why)) return indicesFailed();
    // fileContigIndex takes a reference to a unique_ptr of the base class, which a unique_ptr of
    // the derived class cannot bind to.
    std::unique_ptr<ContigIndex> owned = std::move(ci);
    if (!fileContigIndex(owned)) return indicesFailed();  // a contig listed twice
  }
  if (!checkContigSpans(&why)) return indicesFailed();
  char more;
  // Only a read that returns 0, the end of the file, passes.
  if (in->read(&more, 1) != 0) {
    why = "bytes follow the end of its contigs' data";
    return indicesFailed();
  }
  return true;
}

bool LinearIndex::save(const char* dataPath) {
  std::string path = std::string(dataPath) + ".idx";
  header_.path = dataPath;
  // Size and time describe the data file as it is at this moment, and load() compares them later,
  // so the data must be completely written before save() is called. Values that cannot be had stay
  // kUnknown, which load() does not check.
  header_.size = kUnknown;
  header_.timestamp = kUnknown;
  if (auto data = openIOHandle(dataPath, "q")) {
    if (data->size() >= 0) header_.size = data->size();
    if (data->mtime() >= 0) header_.timestamp = data->mtime() * 1000;
  }
  header_.flags = 0;
  auto& props = header_.properties;
  // The contig entries are rebuilt from the current list, so saving twice does not duplicate them.
  // Other properties are kept.
  props.erase(std::remove_if(props.begin(), props.end(), [](const auto& p) { return isDictKey(p.first); }),
              props.end());
  for (const Contig& c : contigs_) props.emplace_back(std::string("DICT:") + c.name, std::to_string(c.length));
  for (auto& kv : index_)
    if (kv.second) static_cast<ChrIndex*>(kv.second.get())->optimize(threshold_);

  auto out = openIOHandle(path.c_str(), "w");
  if (!out) {
    std::fprintf(stderr, "Failed to create index file %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const Header& h = header_;
  bool ok = writeRaw(out.get(), h.magic) && writeRaw(out.get(), h.type) && writeRaw(out.get(), h.version) &&
            writeCString(out.get(), h.path) && writeRaw(out.get(), h.size) && writeRaw(out.get(), h.timestamp) &&
            writeCString(out.get(), h.md5) && writeRaw(out.get(), h.flags) &&
            writeRaw(out.get(), static_cast<int32_t>(h.properties.size()));
  for (size_t i = 0; ok && i < h.properties.size(); ++i)
    ok = writeCString(out.get(), h.properties[i].first) && writeCString(out.get(), h.properties[i].second);
  if (!ok) {
    refuseFileLimit(out.get(), path);
    std::fprintf(stderr, "Failed to save header to index file %s: %s\n", path.c_str(), shortTransferReason(out.get()));
    out->close();
    return false;
  }
  // Contigs are written in list order rather than the map's name order. Those without an index are
  // left out, so they must be filtered before the count is written.
  std::vector<const ChrIndex*> indexed;
  for (const Contig& c : contigs_)
    if (ContigIndex* ci = findIndex(c.name)) indexed.push_back(static_cast<const ChrIndex*>(ci));
  ok = writeRaw(out.get(), static_cast<int32_t>(indexed.size()));
  for (size_t i = 0; ok && i < indexed.size(); ++i) ok = indexed[i]->write(out.get());
  if (!ok) {
    refuseFileLimit(out.get(), path);
    // write() also fails without an I/O error, when a value does not fit its field, so the
    // handle's error is used just when there is one.
    std::fprintf(stderr, "Failed to save indices to index file %s: %s\n", path.c_str(),
                 out->error() ? out->strerror() : "value out of range");
    return false;
  }
  // Closing can still report a failed write, so the save does not count as done before it
  // succeeds.
  if (out->close() != 0) {
    refuseFileLimit(out.get(), path);
    std::fprintf(stderr, errorText("Failed to close file %s: %s\n"), path.c_str(), out->strerror());
    return false;
  }
  return true;
}
