/*
 * Builds, merges, queries, saves and reloads the .tbi index of a position-sorted text file.
 * Records arrive through add(), which files each one's byte range under the smallest bin that
 * holds it and notes, per 16384-base window, where reading has to start. query() gathers the
 * chunks of the overlapping bins and cuts them off at the window's offset. save() merges small
 * bins into their parents before writing, while load() checks every contig against the size of the
 * data file. In on-demand mode load() keeps just the file position of each contig's data;
 * getContigIndex() then reads the bins back for the first user and releaseContigIndex() drops them
 * after the last, both under one mutex.
 */
#include "readdata/vcf/Tabix.h"

#include <strings.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/IndexBounds.h"

namespace {

constexpr int kWindowShift = binning::kWindowShift;  // linear index: 16384-base windows
// The smallest bins: 16384 bases each, numbered from kLeafBins on.
constexpr int kLeafShift = 14;
// The levels above hold 1 + 8 + 64 + 512 + 4096 = 4681 bins, so the first leaf bin has that
// number.
constexpr uint32_t kLeafBins = 4681;
static_assert(kLeafShift == kWindowShift, "a record's smallest bin lies in one linear window");
// Lies above the last leaf bin, 4681 + 32767 = 37448, so it cannot clash with a bin that holds
// records.
constexpr uint32_t kPseudoBin = 37450;
constexpr int64_t kDefaultThreshold = 0x10000;
// Used instead of the default when a contig is read on demand with param_.coarse: bins of up to
// four times the span are merged, leaving fewer of them in memory.
constexpr int64_t kCoarseThreshold = 0x40000;

struct Preset {
  const char* name;
  int32_t format, colSeq, colBeg, colEnd, meta;
};

// save() matches the name without regard to case; a name that is not listed leaves the header's
// default columns in place.
const Preset kPresets[] = {
    {"vcf", 2, 1, 2, 2, '#'},
    {"sam", 1, 3, 4, 4, '@'},
    {"bed", 0x10000, 1, 2, 3, '#'},
    {"gff", 0, 1, 4, 5, '#'},
};

// Whether a loaded contig index can describe records of the data file:
// offsets within it, chunks that do not end before they begin nor overlap
// within a bin, a linear index that never goes back, and no bin holding
// records before its first window's linear-index entry (each record of a bin
// overlaps that window or a later one). Sets the contig's start and end
// offsets from its chunks.
bool checkBins(Tabix::Index& idx, const DataExtent& data, std::string* why) {
  // Returns false so that each check can set the reason and leave in one statement.
  auto fail = [&](const std::string& text) {
    *why = text + " (contig " + idx.name + ")";
    return false;
  };
  int64_t last = 0;
  for (int64_t v : idx.linear) {
    if (!data.holds(v)) return fail("a linear-index offset lies beyond the end of the data file");
    // A zero entry is skipped and does not count as going back: 0, 500, 0, 700 passes, while 500,
    // 400 fails.
    if (v == 0) continue;
    if (v < last) return fail("the linear index goes back");
    last = v;
  }
  for (const auto& bin : idx.bins) {
    // first stays INT64_MAX when the bin has no chunk with any bytes in it; the linear-index
    // checks below are then skipped.
    int64_t previous = 0, first = INT64_MAX;
    for (const GenomeIndex::Chunk& c : bin.second) {
      if (!data.holds(c.first) || !data.holds(c.second))
        return fail("a chunk of bin " + std::to_string(bin.first) + " lies beyond the end of the data file");
      if (c.first > c.second) return fail("a chunk of bin " + std::to_string(bin.first) + " ends before it begins");
      // An empty chunk takes no part in the order check and must not widen the contig's start and
      // end offsets.
      if (c.first == c.second) continue;
      // A chunk may begin exactly where the one before ended; only a start before that end is
      // refused.
      if (c.first < previous)
        return fail("the chunks of bin " + std::to_string(bin.first) + " overlap or are out of order");
      previous = c.second;
      first = std::min(first, c.first);
      idx.startOffset = std::min(idx.startOffset, c.first);
      idx.endOffset = std::max(idx.endOffset, c.second);
    }
    if (first == INT64_MAX || idx.linear.empty()) continue;
    // The first window the bin covers. Leaf bin 4683, for example, begins at position 32768, which
    // is window 2.
    const size_t w = binning::firstPosition(bin.first) >> binning::kWindowShift;
    if (w >= idx.linear.size())
      return fail("bin " + std::to_string(bin.first) + " lies beyond the linear index");
    // The window's entry is the start of the first record reaching it, so it may be smaller than
    // the bin's first chunk but never larger. An entry of 900 with a chunk starting at 700 would
    // make query() skip the records from 700 to 900.
    if (idx.linear[w] > first)
      return fail("bin " + std::to_string(bin.first) + " holds records before its linear-index window");
  }
  return true;
}

// Reads one contig's bins and linear offsets. Counts are never trusted for
// allocation: containers grow only with what was actually read, so a corrupt
// count ends in a short read, not a huge allocation. Values that cannot
// describe records of the data file are refused with the reason in why (left
// empty for a short read); see checkBins.
bool readBins(IOHandle* in, Tabix::Index& idx, const DataExtent& data, std::string* why) {
  int32_t nBin;
  if (!readRaw(in, nBin) || nBin < 0) return false;
  for (int32_t b = 0; b < nBin; ++b) {
    uint32_t bin;
    int32_t nChunk;
    if (!readRaw(in, bin) || !readRaw(in, nChunk) || nChunk < 0) return false;
    if (bin == kPseudoBin) {
      // Other writers keep the contig's span and read counts here; it holds
      // no chunk to read.
      uint64_t pair[4];
      // Two chunks' worth of values, 32 bytes, must be consumed to stay in step with the stream;
      // only the first pair is an offset range and is checked as one.
      if (nChunk != 2 || !readRaw(in, pair)) return false;
      if (!data.holds(static_cast<int64_t>(pair[0])) || !data.holds(static_cast<int64_t>(pair[1])) ||
          pair[0] > pair[1]) {
        *why = "the records' span of contig " + idx.name + " is not a range of the data file";
        return false;
      }
      continue;
    }
    if (bin > binning::kLastBin) {
      *why = "contig " + idx.name + " has bin " + std::to_string(bin) + ", beyond the last bin";
      return false;
    }
    std::vector<GenomeIndex::Chunk>& chunks = idx.bins[bin];
    // If a bin number appears twice, the later chunks replace the earlier ones.
    chunks.clear();
    for (int32_t c = 0; c < nChunk; ++c) {
      uint64_t beg, end;
      if (!readRaw(in, beg) || !readRaw(in, end)) return false;
      chunks.emplace_back(static_cast<int64_t>(beg), static_cast<int64_t>(end));
    }
    // The file stores no per-contig record count that is used here, so after a load count is the
    // number of chunks, not of records.
    idx.count += nChunk;
  }
  int32_t nIntv;
  if (!readRaw(in, nIntv) || nIntv < 0) return false;
  // An index that placed records past what its bins hold (an older build of
  // ours wrote one) would read them, and their neighbours, wrong.
  if (nIntv > int32_t(binning::kPositionEnd >> binning::kWindowShift)) {
    *why = "the linear index of contig " + idx.name + " reaches past position " +
           std::to_string(binning::kPositionEnd) + ", the last a .tbi index holds";
    return false;
  }
  idx.linear.clear();
  for (int32_t i = 0; i < nIntv; ++i) {
    uint64_t off;
    if (!readRaw(in, off)) return false;
    idx.linear.push_back(static_cast<int64_t>(off));
  }
  // The stored linear index starts at window 0. A value that is not negative also tells
  // getContigIndex() that the contig is in memory.
  idx.firstWindow = 0;
  return checkBins(idx, data, why);
}

// Writes the layout readBins() reads: bins with their chunks, then the linear offsets from window
// 0 on.
bool writeBins(IOHandle* out, const Tabix::Index& idx) {
  if (!writeRaw(out, static_cast<int32_t>(idx.bins.size()))) return false;
  for (const auto& bin : idx.bins) {
    if (!writeRaw(out, bin.first) || !writeRaw(out, static_cast<int32_t>(bin.second.size()))) return false;
    for (const auto& c : bin.second)
      if (!writeRaw(out, static_cast<uint64_t>(c.first)) || !writeRaw(out, static_cast<uint64_t>(c.second)))
        return false;
  }
  // In memory the linear index starts at firstWindow, in the file at window 0, so the missing
  // front is filled with the first offset. With firstWindow 3 and two offsets, five entries are
  // written: the first offset four times, then the second.
  int32_t nIntv = idx.linear.empty() ? 0 : static_cast<int32_t>(idx.linear.size()) + idx.firstWindow;
  if (!writeRaw(out, nIntv)) return false;
  for (int32_t j = 0; j < nIntv; ++j) {
    int32_t k = std::max(j - idx.firstWindow, 0);
    if (!writeRaw(out, static_cast<uint64_t>(idx.linear[static_cast<size_t>(k)]))) return false;
  }
  return true;
}

// The last path component, and whether it ended in ".gz" (then cut off).
std::string dataName(const char* dataPath, bool& bgzf) {
  std::string name = dataPath;
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  bgzf = hasGzExtension(name);
  if (bgzf) name.resize(name.size() - 3);
  return name;
}

}  // namespace

// Takes the last base, not the exclusive end, and tries the levels from the smallest bins up.
// Bases 16000 to 16500 cross the leaf border at 16384 but share the 131072-base bin, so they get
// 585 + 0 = 585. A record that fits no smaller bin goes to bin 0.
uint32_t Tabix::binOf(uint32_t begin, uint32_t last) {
  if (begin >> kLeafShift == last >> kLeafShift) return kLeafBins + (begin >> kLeafShift);
  if (begin >> 17 == last >> 17) return 585 + (begin >> 17);
  if (begin >> 20 == last >> 20) return 73 + (begin >> 20);
  if (begin >> 23 == last >> 23) return 9 + (begin >> 23);
  if (begin >> 26 == last >> 26) return 1 + (begin >> 26);
  return 0;
}

// Users counted by getContigIndex() must have released the index before it is destroyed.
Tabix::Index::~Index() { assert(refcnt == 0); }

// Records must come in order of begin. offset is where the record ends in the data file; its start
// is the endOffset left by the record before, so records are taken to follow each other without a
// gap.
void Tabix::Index::add(uint32_t begin, uint32_t end, int64_t offset) {
  assert(begin >= lastPos && "s >= pos");
  // An empty or reversed range counts as one base at begin, which keeps end - 1 from falling below
  // begin.
  uint32_t last = end > begin ? end - 1 : begin;
  // A record in the smallest bin of the record before (most lines of a gVCF,
  // a band record every few bases) only extends that bin's last chunk: the
  // linear index already reaches its window.
  if (begin >> kLeafShift == last >> kLeafShift && lastBin == kLeafBins + (begin >> kLeafShift)) {
    lastChunks->back().second = offset;
    endOffset = offset;
    lastPos = begin;
    ++count;
    return;
  }
  addToBins(begin, last, offset);
}

void Tabix::Index::addToBins(uint32_t begin, uint32_t last, int64_t offset) {
  // add() never extends a chunk with a record past the bins' reach, so the
  // first such comes here.
  if (last >= binning::kPositionEnd && !past) {
    past = true;
    pastStart = begin;
  }
  // Windows before the contig's first record are not stored; linear[0] belongs to firstWindow.
  if (linear.empty()) firstWindow = static_cast<int32_t>(begin >> kWindowShift);
  int64_t lastWindow = static_cast<int64_t>(last >> kWindowShift) - firstWindow;
  // Only windows no earlier record reached are added, and they get this record's start, which
  // endOffset still holds here. A first record over bases 40000 to 70000 sets firstWindow to 2 and
  // adds three entries, for windows 2 to 4.
  if (lastWindow >= static_cast<int64_t>(linear.size())) linear.resize(static_cast<size_t>(lastWindow) + 1, endOffset);
  uint32_t bin = binOf(begin, last);
  // Consecutive records of one bin share a chunk; a record of another bin in between makes the
  // next one start a new chunk.
  if (bin == lastBin) {
    lastChunks->back().second = offset;
  } else {
    lastChunks = &bins[bin];
    lastChunks->emplace_back(endOffset, offset);
    lastBin = bin;
  }
  // Must come after the linear index and the chunk have used the old value as the record's start.
  endOffset = offset;
  lastPos = begin;
  ++count;
}

// Appends to chunks and returns false if nothing was added. The chunks may hold records outside
// the region, so the reader still has to compare positions.
bool Tabix::Index::query(uint32_t begin, uint32_t end, std::vector<Chunk>& chunks, QueryCheck* check) const {
  if (end <= begin) end = begin + 1;
  int64_t minOffset = 0;
  if (!linear.empty()) {
    const int64_t w = static_cast<int64_t>(begin >> kWindowShift) - firstWindow;
    // A query ahead of the first window uses the first entry, one past the last window the last
    // entry.
    const int64_t k = std::max<int64_t>(0, std::min<int64_t>(w, static_cast<int64_t>(linear.size()) - 1));
    minOffset = linear[static_cast<size_t>(k)];
    // No record reaches a window past the linear index's last one.
    if (check && w < static_cast<int64_t>(linear.size()) && minOffset > 0) check->firstOffset = minOffset;
  }
  size_t before = chunks.size();
  int64_t firstStart = INT64_MAX;
  for (int shift = 29; shift >= 14; shift -= 3) {
    // Number of the first bin on this level: 0, 1, 9, 73, 585 and 4681 as shift falls from 29 to
    // 14. For shift 17 it is (4096 - 1) / 7 = 585.
    uint32_t o = ((1u << (29 - shift)) - 1) / 7;
    // The end is exclusive, hence end - 1. A query of 100000 to 200000 covers leaf bins 4681 + 6
    // to 4681 + 12.
    uint32_t lo = o + (begin >> shift), hi = o + ((end - 1) >> shift);
    for (auto it = bins.lower_bound(lo); it != bins.end() && it->first <= hi; ++it)
      for (const Chunk& c : it->second) {
        // A chunk ending at or before minOffset holds only records that stop short of the query's
        // first window.
        if (c.second <= minOffset) continue;
        // Reading starts where the linear index puts the first record that
        // can overlap the query, not at the chunk's start: the bins of
        // sparse records are merged into wide ones, whose chunks begin far
        // before a query's region, and every look-up would read from there.
        // Such a start is a record of any bin, whose span the check leaves
        // open.
        const bool clamped = c.first < minOffset;
        chunks.emplace_back(clamped ? minOffset : c.first, c.second);
        if (check && chunks.back().first < firstStart) {
          firstStart = chunks.back().first;
          check->binBegin = clamped ? 0 : (it->first - o) << shift;
          // Bin 0 takes whatever fits no smaller bin, so no end is claimed for it.
          check->binEnd = clamped || shift == 29 ? UINT32_MAX : check->binBegin + (1u << shift);
        }
      }
  }
  if (chunks.size() == before) return false;
  // The chunks were collected level by level, not in file order. Only those added here are merged;
  // what the caller already had in the vector stays as it was.
  std::vector<Chunk> mine(chunks.begin() + static_cast<std::ptrdiff_t>(before), chunks.end());
  mergeChunks(mine, 0);
  chunks.resize(before);
  chunks.insert(chunks.end(), mine.begin(), mine.end());
  return true;
}

// Takes the latest of three offsets: the one from the linear index, the contig's start, and the
// one derived from the bins before begin.
int64_t Tabix::Index::startsFrom(uint32_t begin) const {
  const int64_t windows = static_cast<int64_t>(firstWindow) << kWindowShift;
  // linear begins at firstWindow, so the position is shifted by that many windows first. A begin
  // ahead of them yields 0 and leaves the choice to the other two values.
  const int64_t linearStart =
      linear.empty() || begin < windows ? 0 : binning::linearFrom(linear, static_cast<uint32_t>(begin - windows));
  const int64_t binsEnd = binning::binsEndBefore(
      bins, begin, [](const Chunk& c) { return c.first; }, [](const Chunk& c) { return c.second; });
  return std::max({linearStart, startOffset, binsEnd});
}

// The exclusive end of the last window in the linear index: firstWindow 2 with three entries gives
// 5 * 16384 = 81920. UINT32_MAX stands for no known end, also when the result would not fit in 32
// bits, from 262144 windows on.
uint32_t Tabix::Index::placedEnd() const {
  const int64_t windows = static_cast<int64_t>(firstWindow) + static_cast<int64_t>(linear.size());
  if (linear.empty() || firstWindow < 0 || windows > (int64_t{1} << (32 - kWindowShift)) - 1) return UINT32_MAX;
  return static_cast<uint32_t>(windows << kWindowShift);
}

// Appends the index of a later piece of the same contig, translating its offsets to their place in
// the joined file. The piece must follow this one's records, since its chunks go to the back of
// each bin.
void Tabix::Index::add(const ContigIndex& base, const BlockMap& map) {
  const Index* other = dynamic_cast<const Index*>(&base);
  assert(other && "tabix contig index merged with another kind");
  if (!other || other->count == 0) return;
  // Set up before endOffset changes below, because the old end is where the appended data starts.
  BlockMapper mapped(map, other->startOffset, endOffset);
  count += other->count;
  if (other->past && !past) {
    past = true;
    pastStart = other->pastStart;
  }
  if (!other->linear.empty()) {
    if (linear.empty()) firstWindow = other->firstWindow;
    int64_t otherEnd = static_cast<int64_t>(other->firstWindow) + static_cast<int64_t>(other->linear.size());
    // Windows already covered keep their earlier offset. With windows 0 to 4 here and 3 to 7 in
    // the other, only 5 to 7 are added; windows in a gap between the two get the other's first
    // offset.
    for (int64_t j = firstWindow + static_cast<int64_t>(linear.size()); j < otherEnd; ++j) {
      int64_t k = std::max<int64_t>(j - other->firstWindow, 0);
      linear.push_back(mapped(other->linear[static_cast<size_t>(k)]));
    }
  }
  endOffset = mapped(other->endOffset);
  for (const auto& bin : other->bins) {
    std::vector<Chunk>& mine = bins[bin.first];
    for (const Chunk& c : bin.second) mine.emplace_back(mapped(c.first), mapped(c.second));
  }
  // The next record starts a chunk of its own.
  lastBin = kNoBin;
  lastPos = std::max(lastPos, other->lastPos);
}

// Frees the bins and linear offsets but keeps the name, file position and use count, so the contig
// can be read again. firstWindow -1 marks it as not in memory.
void Tabix::Index::unload() {
  bins.clear();
  linear.clear();
  firstWindow = -1;
  lastBin = kNoBin;
  lastChunks = nullptr;
}

// Drops the first records of the contig: offset is where the first remaining one starts, and
// nothing may point before it afterwards.
void Tabix::Index::trimFront(int64_t removed, int64_t offset) {
  count -= removed;
  for (int64_t& l : linear) {
    // The offsets never decrease as add() builds them, so the first one at or past offset ends the
    // work.
    if (l >= offset) break;
    l = offset;
  }
  for (auto& bin : bins) {
    std::vector<Chunk>& chunks = bin.second;
    if (chunks.empty()) continue;
    // The first chunk is gone entirely. With chunks 100-200 and 300-400 and offset 350, the first
    // is dropped and the second becomes 350-400. A bin may end up with no chunks, which
    // compactBins() has to allow for.
    if (offset >= chunks.front().second) {
      size_t drop = 0;
      while (drop < chunks.size() && chunks[drop].second <= offset) ++drop;
      chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(drop));
      if (!chunks.empty() && chunks.front().first <= offset) chunks.front().first = offset;
    } else if (offset >= chunks.front().first) {
      chunks.front().first = offset;
    }
  }
  startOffset = offset;
}

// Moves the chunks of bins that span few bytes into the parent bin, which means fewer bins and
// seeks at the price of reading more records per query. It works from the leaves up, so chunks
// moved once can move again on the next level.
void Tabix::Index::compactBins(int64_t threshold, bool bgzf) {
  bool removed = false;
  for (int shift = 14; shift <= 26; shift += 3) {
    uint32_t o = ((1u << (29 - shift)) - 1) / 7;
    auto it = bins.lower_bound(o);
    // A level that starts at bin o has 7 * o + 1 bins and so ends at 8 * o: the leaves run from
    // 4681 to 37448.
    while (it != bins.end() && it->first <= 8 * o) {
      std::vector<Chunk>& chunks = it->second;
      if (chunks.empty()) {
        ++it;
        continue;
      }
      int64_t first = chunks.front().first, last = chunks.back().second;
      // In a BGZF file the upper 48 bits of an offset are the compressed block's address and the
      // lower 16 the place within the block, so the shift measures the span in compressed bytes.
      int64_t span = bgzf ? (last >> 16) - (first >> 16) : last - first;
      if (span >= threshold) {
        ++it;
        continue;
      }
      // Eight neighbours share a parent: leaf bins 4681 to 4688 go to 585, and 4689 is the first
      // to go to 586.
      std::vector<Chunk>& parent = bins[(it->first - 1) >> 3];
      parent.insert(parent.end(), chunks.begin(), chunks.end());
      // The moved chunks were put after the parent's own although they may lie between them in the
      // file, so the list has to be merged again.
      mergeChunks(parent, bgzf ? 16 : 0);
      it = bins.erase(it);
      removed = true;
    }
  }
  if (removed) {
    for (auto& bin : bins) bin.second.shrink_to_fit();
    // lastChunks may point into an erased bin; without this reset the next add() could write
    // through it.
    lastBin = kNoBin;
  }
}

// A threshold of 0 turns off the merging of small bins in save().
Tabix::Tabix(const Param& param) : GenomeIndex(param), threshold_(param.raw ? 0 : kDefaultThreshold) {}

Tabix::~Tabix() = default;

// Makes an index with the same contigs, header and threshold but no records. The threshold is
// copied because the new Param does not carry the raw setting it came from.
std::unique_ptr<GenomeIndex> Tabix::create() const {
  // The preset names the text's kind, which a merged output keeps.
  Param p;
  p.preset = param_.preset;
  auto t = std::make_unique<Tabix>(p);
  t->setContigs(contigs_);
  t->header_ = header_;
  t->threshold_ = threshold_;
  return t;
}

std::unique_ptr<GenomeIndex::ContigIndex> Tabix::newContigIndex(const char* contig) const {
  return std::make_unique<Index>(contig);
}

bool Tabix::load(const char* dataPath) {
  std::string error;
  if (load(dataPath, &error)) return true;
  std::fprintf(stderr, "%s\n", error.c_str());
  return false;
}

// Reads the header, the names, each contig's data and the optional trailer, in file order. On
// failure it returns false with the reason in error.
bool Tabix::load(const char* dataPath, std::string* error) {
  std::string path = std::string(dataPath) + ".tbi";
  BGZFHandle in;
  if (in.openPath(path.c_str(), "r") != 0) {
    *error = "Failed to open tabix file " + path + ": " + std::strerror(errno);
    return false;
  }
  Header h;
  if (!readRaw(&in, h.magic) || !readRaw(&in, h.n_ref) || !readRaw(&in, h.format) ||
      !readRaw(&in, h.col_seq) || !readRaw(&in, h.col_beg) || !readRaw(&in, h.col_end) ||
      !readRaw(&in, h.meta) || !readRaw(&in, h.skip) || !readRaw(&in, h.l_nm)) {
    *error = "Failed to load header from tabix file " + path + ": " + shortTransferReason(&in);
    return false;
  }
  if (h.magic != 0x01494254) {
    *error = "File " + path + " is not a tabix file";
    return false;
  }
  header_ = h;

  // Kept in a member because getContigIndex() checks reloaded contigs against the same extent.
  data_ = DataExtent::of(dataPath, hasGzExtension(dataPath));
  std::string why;
  // An empty why means that the read itself fell short or the counts disagree, so the handle
  // supplies the reason.
  auto corrupt = [&]() {
    *error = "Failed to load indices from tabix file " + path + ": " + (why.empty() ? shortTransferReason(&in) : why);
    return false;
  };
  if (h.n_ref < 0 || h.l_nm < 0) return corrupt();
  // Names: read l_nm bytes piecewise (no allocation from the count alone).
  std::string names;
  char buf[4096];
  while (names.size() < static_cast<size_t>(h.l_nm)) {
    size_t want = std::min(sizeof buf, static_cast<size_t>(h.l_nm) - names.size());
    int64_t n = in.read(buf, want);
    if (n != static_cast<int64_t>(want)) return corrupt();
    names.append(buf, want);
  }
  std::vector<Index*> order;
  for (size_t p = 0; p < names.size();) {
    size_t nul = names.find('\0', p);
    if (nul == std::string::npos) return corrupt();
    auto idx = std::make_unique<Index>(names.c_str() + p);
    // Starting values for the minimum and maximum that checkBins() takes over the chunks.
    idx->startOffset = INT64_MAX;
    idx->endOffset = 0;
    // Ownership passes on below, but the contig data follow in the order of the names, so plain
    // pointers are kept in that order.
    Index* raw = idx.get();
    std::unique_ptr<ContigIndex> owned = std::move(idx);
    if (!fileContigIndex(owned)) return corrupt();  // a repeated name
    order.push_back(raw);
    p = nul + 1;
  }
  if (order.size() != static_cast<size_t>(h.n_ref)) return corrupt();
  for (Index* idx : order) {
    // Noted just before the contig's data, so that getContigIndex() can seek back to it.
    idx->storedPos = in.seek(0, SEEK_CUR);
    // On-demand mode reads every contig here as well: the place of the next one is known only
    // after reading this one, and bad data are found at load time.
    if (!readBins(&in, *idx, data_, &why)) return corrupt();
  }
  if (!checkContigSpans(&why)) return corrupt();
  total_ = 0;
  for (Index* idx : order) total_ += idx->count;
  if (param_.onDemand) {
    for (Index* idx : order) {
      idx->unload();
    }
  }
  // The trailer counts records without a position and may be absent: reading no bytes without an
  // error is accepted.
  uint64_t noCoor;
  int64_t n = in.read(&noCoor, sizeof noCoor);
  if (n == static_cast<int64_t>(sizeof noCoor)) {
    nNoCoor_ = noCoor;
  } else if (in.error()) {
    *error = "Failed to load trailer from tabix file " + path + ": " + shortTransferReason(&in);
    return false;
  }
  // The file may end before the trailer, not inside it or after it: other
  // bytes mean the counts before them were read wrong.
  char more;
  if ((n != 0 && n != static_cast<int64_t>(sizeof noCoor)) || (n > 0 && in.read(&more, 1) != 0)) {
    why = "bytes follow the end of its contigs' data";
    return corrupt();
  }
  if (param_.onDemand) {
    // The handle used so far is local to this call, so later reloads get one of their own that
    // stays open.
    auto kept = std::make_unique<BGZFHandle>();
    if (kept->openPath(path.c_str(), "r") != 0) {
      *error = "Failed to open tabix file " + path + ": " + std::strerror(errno);
      return false;
    }
    tbi_ = std::move(kept);
    tbiPath_ = path;
  }
  return true;
}

bool Tabix::save(const char* dataPath) {
  std::string path = std::string(dataPath) + ".tbi";
  for (const Contig& c : contigs_) {
    const Index* idx = static_cast<const Index*>(findIndex(c.name));
    if (!idx || !idx->past) continue;
    // pastStart is 0-based and the message gives a 1-based position, hence the + 1.
    std::fprintf(stderr,
                 "Records of %s are out of range for tabix index: the first, %s:%llu, reaches past position %u, the "
                 "last a .tbi index holds. Skip generating %s (an output named without .gz gets an .idx index, "
                 "which holds any position)\n",
                 dataPath, printableText(idx->name).c_str(), static_cast<unsigned long long>(idx->pastStart) + 1,
                 binning::kPositionEnd, path.c_str());
    // One an earlier file of this name left would describe other bytes.
    OutputFiles::run().remove(path);
    // Doing without an index counts as success, so the data file itself is still usable output.
    return true;
  }
  BGZFHandle out;
  if (out.openPath(path.c_str(), "w") != 0) {
    refuseFileLimit(&out, path);
    std::fprintf(stderr, "Failed to create tabix file %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  bool bgzf = false;
  std::string name = dataName(dataPath, bgzf);
  std::string preset = param_.preset;
  // Without a preset the extension decides, after any .gz is cut off: calls.vcf.gz gives vcf, and
  // a name without a dot is taken as vcf too.
  if (preset.empty()) {
    size_t dot = name.rfind('.');
    preset = dot == std::string::npos ? "vcf" : name.substr(dot + 1);
  }
  Header h;
  for (const Preset& p : kPresets)
    if (strcasecmp(p.name, preset.c_str()) == 0) {
      h.format = p.format;
      h.col_seq = p.colSeq;
      h.col_beg = p.colBeg;
      h.col_end = p.colEnd;
      h.meta = p.meta;
    }
  // The header comes first in the file and holds the contig count and the length of all names, so
  // both are gathered before anything is written.
  std::vector<const Index*> indexed;
  for (const Contig& c : contigs_) {
    ContigIndex* ci = findIndex(c.name);
    if (!ci) continue;
    Index* idx = static_cast<Index*>(ci);
    if (threshold_ != 0 && idx->bins.size() > 1) idx->compactBins(threshold_, bgzf);
    indexed.push_back(idx);
    // Each name is stored with its terminating NUL, which load() needs to split them.
    h.l_nm += static_cast<int32_t>(std::strlen(c.name) + 1);
  }
  h.n_ref = static_cast<int32_t>(indexed.size());
  header_ = h;

  if (!writeRaw(&out, h.magic) || !writeRaw(&out, h.n_ref) || !writeRaw(&out, h.format) ||
      !writeRaw(&out, h.col_seq) || !writeRaw(&out, h.col_beg) || !writeRaw(&out, h.col_end) ||
      !writeRaw(&out, h.meta) || !writeRaw(&out, h.skip) || !writeRaw(&out, h.l_nm)) {
    refuseFileLimit(&out, path);
    std::fprintf(stderr, "Failed to save header to tabix file %s: %s\n", path.c_str(), shortTransferReason(&out));
    return false;
  }
  for (const Index* idx : indexed)
    if (out.write(idx->name.c_str(), idx->name.size() + 1) != static_cast<int64_t>(idx->name.size() + 1)) {
      refuseFileLimit(&out, path);
      std::fprintf(stderr, "Failed to save indices to tabix file %s: %s\n", path.c_str(), shortTransferReason(&out));
      return false;
    }
  // Must follow the same order as the names, because a contig's data carry no name of their own.
  for (const Index* idx : indexed)
    if (!writeBins(&out, *idx)) {
      refuseFileLimit(&out, path);
      std::fprintf(stderr, "Failed to save indices to tabix file %s: %s\n", path.c_str(), shortTransferReason(&out));
      return false;
    }
  if (!writeRaw(&out, nNoCoor_)) {
    refuseFileLimit(&out, path);
    std::fprintf(stderr, "Failed to save trailer to tabix file %s: %s\n", path.c_str(), shortTransferReason(&out));
    return false;
  }
  // Data may still be buffered until the close, so a failure here also means an incomplete index.
  if (out.close() != 0) {
    refuseFileLimit(&out, path);
    std::fprintf(stderr, "Failed to write to file %s: %s\n", path.c_str(), shortTransferReason(&out));
    return false;
  }
  return true;
}

// In on-demand mode each successful call must be matched by one releaseContigIndex(). The lock
// also guards the shared file handle, whose seek and reads must not mix with another thread's.
// Returns null for a contig the index does not have and throws if its data cannot be read again.
GenomeIndex::ContigIndex* Tabix::getContigIndex(const char* contig) {
  if (!param_.onDemand) return findIndex(contig);
  std::lock_guard<std::mutex> lock(mutex_);
  Index* idx = static_cast<Index*>(findIndex(contig));
  if (!idx) return nullptr;
  if (idx->refcnt++ <= 0) {
    if (idx->firstWindow < 0) {
      // readBins() adds to count, so the value from the load would otherwise be counted twice.
      idx->count = 0;
      std::string why;
      if (!tbi_ || tbi_->seek(idx->storedPos, SEEK_SET) < 0 || !readBins(tbi_.get(), *idx, data_, &why)) {
        idx->unload();
        // Takes back the use counted above, so the next call tries to read the contig again.
        idx->refcnt = 0;
        throw std::runtime_error(formatError("Failed to reload index for %s from file %s, %s\n", contig,
                                             tbiPath_.c_str(),
                                             !why.empty() ? why.c_str()
                                             : tbi_       ? shortTransferReason(tbi_.get())
                                                          : "not open"));
      }
    }
    // Done only for the first user, before any other can hold the index, since merging erases bins
    // that a running query might be reading.
    if (param_.coarse && idx->bins.size() > 1) idx->compactBins(kCoarseThreshold, true);
  }
  return idx;
}

void Tabix::releaseContigIndex(ContigIndex* index) {
  if (!param_.onDemand || !index) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Index* idx = static_cast<Index*>(index);
  // The last release frees the bins, but the index object stays filed and is filled again on the
  // next request.
  if (--idx->refcnt <= 0) {
    idx->refcnt = 0;
    idx->unload();
  }
}
