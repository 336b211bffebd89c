#include "readdata/bam/BamIndex.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "base/ResourceFailure.h"
#include "readdata/bam/BamFixCommands.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/IndexBounds.h"

namespace {

const char kBaiMagic[4] = {'B', 'A', 'I', 1};

// Reads a whole file; false with errno on a read error.
bool readAll(IOHandle* h, std::vector<uint8_t>& out) {
  out.clear();
  uint8_t buf[65536];
  for (;;) {
    const int64_t n = h->read(buf, sizeof(buf));
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buf, buf + n);
  }
}

// Bounds-checked reader over the loaded bytes; fix is the way to a sound
// index that a refusal prints.
class Cursor {
 public:
  Cursor(const std::vector<uint8_t>& bytes, const std::string& path, std::string fix)
      : bytes_(bytes), path_(path), fix_(std::move(fix)) {}

  bool has(uint64_t n) const { return n <= bytes_.size() - pos_; }
  template <typename T>
  T get() {
    need(sizeof(T));
    T v;
    memcpy(&v, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  // A count that must be non-negative and whose items (itemSize bytes each
  // at least) must fit in what is left of the file.
  int32_t count(uint64_t itemSize) {
    const int32_t n = get<int32_t>();
    if (n < 0 || !has(static_cast<uint64_t>(n) * itemSize)) fail();
    return n;
  }
  void need(uint64_t n) const {
    if (!has(n)) fail();
  }
  [[noreturn]] void fail() const {
    throw std::runtime_error(formatError("Failed to read index file %s, corrupted/truncated file at offset %ld\n"
                                         "the index is damaged: %s\n",
                                         path_.c_str(), static_cast<long>(pos_), fix_.c_str()));
  }
  size_t pos() const { return pos_; }

 private:
  const std::vector<uint8_t>& bytes_;
  const std::string& path_;
  const std::string fix_;
  size_t pos_ = 0;
};

void putLe32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  out.append(b, 4);
}

void putLe64(std::string& out, uint64_t v) {
  putLe32(out, static_cast<uint32_t>(v));
  putLe32(out, static_cast<uint32_t>(v >> 32));
}

}  // namespace

BamIndexBase::IndexQueryResult::~IndexQueryResult() = default;

BamIndexBase::BamIndexBase(std::string path, const char* mode)
    : path_(std::move(path)), mode_(mode ? static_cast<int>(strtol(mode, nullptr, 10)) : 0) {}

BamIndexBase::~BamIndexBase() = default;

BamIndex::BamIndex(std::string path, const char* mode) : BamIndexBase(std::move(path), mode) {}

BamIndex::BamIndex(std::string indexPath, int32_t nRef) : BamIndexBase(std::move(indexPath), "0") {
  saveOnRequest_ = true;
  n_ref = nRef;
  bins.resize(static_cast<size_t>(nRef));
  linear.resize(static_cast<size_t>(nRef));
}

std::vector<std::string> bamIndexPaths(const std::string& bamPath) {
  std::vector<std::string> paths = {bamPath + ".bai"};
  if (bamPath.size() > 4 && strcasecmp(bamPath.c_str() + bamPath.size() - 4, ".bam") == 0)
    paths.push_back(bamPath.substr(0, bamPath.size() - 4) + ".bai");
  return paths;
}

std::string csiIndexBeside(const std::string& bamPath) {
  const std::string csi = bamPath + ".csi";
  try {
    return openIOHandle(csi.c_str(), "r") ? csi : std::string();
  } catch (const std::exception& e) {
    // Unreachable as well: none then.
    if (isResourceFailure(e)) throw;
    return std::string();
  }
}

bool reportContigsOutOfIndexRange(const bam_header_t* header) {
  bool out = false;
  for (int32_t i = 0; i < header->n_targets; ++i) {
    if (header->target_len[i] < BamIndex::kMaxPosition) continue;
    fprintf(stderr, "Contig %s length %u is out of range for bam index\n", header->target_name[i],
            header->target_len[i]);
    out = true;
  }
  return out;
}

int BamIndex::load(const std::string& bamPath, bool quiet) {
  const std::vector<std::string> paths = bamIndexPaths(bamPath);
  std::string candidate = paths[0];
  std::unique_ptr<IOHandle> h = openIOHandle(candidate.c_str(), "r");
  const int firstError = errno;
  if (!h && paths.size() > 1) {
    h = openIOHandle(paths[1].c_str(), "r");
    if (h) candidate = paths[1];
  }
  // Named after the usual place of the index (X.bam.bai), with the way to
  // make one when there is none. A .csi beside the file (samtools index -c)
  // is not read: say so, rather than that there is no index at all.
  if (!h && firstError == ENOENT) {
    const std::string csi = csiIndexBeside(bamPath);
    if (!csi.empty())
      throw std::invalid_argument(formatError(
          "Failed to write load index file %s, %s\n%s has only a .csi index (%s), which is not read: a .bai is "
          "needed; %s",
          candidate.c_str(), strerror(firstError), bamPath.c_str(), csi.c_str(), makeIndexAdvice(bamPath).c_str()));
    // Nothing tells here whether the file is sorted (samtools index refuses
    // one that is not): both steps.
    throw std::invalid_argument(formatError("Failed to write load index file %s, %s\n%s", candidate.c_str(),
                                            strerror(firstError), noIndexAdvice(bamPath).c_str()));
  }
  if (!h)
    throw std::invalid_argument(
        formatError("Failed to write load index file %s, %s", candidate.c_str(), strerror(firstError)));
  std::vector<uint8_t> bytes;
  if (!readAll(h.get(), bytes))
    throw std::runtime_error(formatError("Failed to read index file %s, corrupted/truncated file at offset %ld\n",
                                         candidate.c_str(), 0L));
  h.reset();
  Cursor in(bytes, candidate, reindexAdvice(bamPath));
  in.need(4);
  if (memcmp(bytes.data(), kBaiMagic, 4) != 0)
    throw std::invalid_argument(formatError("Incorrect bam index file format for file %s\n", candidate.c_str()));
  in.get<uint32_t>();
  // Each contig takes at least its two counts.
  n_ref = in.count(8);
  bins.assign(static_cast<size_t>(n_ref), {});
  linear.assign(static_cast<size_t>(n_ref), {});
  // A bin listed twice (its number damaged into another's) would hide the
  // chunks of one of the two: refused once the file is read whole.
  int32_t twiceTid = -1;
  uint32_t twiceBin = 0;
  for (int32_t t = 0; t < n_ref; ++t) {
    const int32_t nBin = in.count(8);
    auto& map = bins[static_cast<size_t>(t)];
    for (int32_t i = 0; i < nBin; ++i) {
      const uint32_t bin = in.get<uint32_t>();
      const int32_t nChunk = in.count(16);
      if (bin == kPseudoBin && nChunk != 2) in.fail();
      auto placed = map.emplace(bin, std::vector<BamChunk>());
      if (!placed.second && twiceTid < 0) {
        twiceTid = t;
        twiceBin = bin;
      }
      std::vector<BamChunk>& chunks = placed.first->second;
      chunks.resize(static_cast<size_t>(nChunk));
      for (BamChunk& c : chunks) {
        c.beg = in.get<uint64_t>();
        c.end = in.get<uint64_t>();
      }
    }
    const int32_t nIntv = in.count(8);
    auto& lin = linear[static_cast<size_t>(t)];
    lin.resize(static_cast<size_t>(nIntv));
    for (uint64_t& v : lin) v = in.get<uint64_t>();
  }
  n_no_coor = in.has(8) ? in.get<uint64_t>() : 0;
  indexFile_ = candidate;
  dataSize_ = getFileSize(bamPath.c_str());
  // Bytes beyond the end mean the counts before them were read wrong.
  if (in.has(1)) corrupt("%lu bytes follow its end", static_cast<unsigned long>(bytes.size() - in.pos()));
  if (twiceTid >= 0) corrupt("bin %u of contig %d is listed twice", twiceBin, twiceTid);
  checkValues(dataSize_);
  // An index made with its file (samtools sort --write-index, this
  // program's outputs) is finished a moment before the file's last blocks,
  // up to a second or so where the disk is slow or busy, and some file
  // systems keep times in steps of up to two seconds (FAT, some network
  // mounts). An index older than its file by more than that was made before
  // the file last changed. Times to the nanosecond where the system keeps
  // them.
  constexpr int64_t kWrittenTogetherNs = 5'000'000'000;
  auto nanoseconds = [](const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  struct stat bamStat, indexStat;
  olderThanFile_ = stat(bamPath.c_str(), &bamStat) == 0 && stat(candidate.c_str(), &indexStat) == 0 &&
                   nanoseconds(bamStat.st_mtim) - nanoseconds(indexStat.st_mtim) > kWrittenTogetherNs;
  if (olderThanFile_ && !quiet)
    fprintf(stderr, "Warning: index file %s is older than %s: if the file changed since, %s\n", candidate.c_str(),
            bamPath.c_str(), reindexAdvice(bamPath).c_str());
  return 0;
}

void BamIndex::corrupt(const char* fmt, ...) const {
  char why[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why, sizeof why, fmt, ap);
  va_end(ap);
  // An index reaching past the end of the file may be whole beside a file
  // cut short: re-indexing would hide the loss, so the message says both.
  const std::string fix =
      dataSize_ >= 0 && reachesBeyond(dataSize_) ? cutOrOtherIndexAdvice(path_) : reindexAdvice(path_);
  throw std::runtime_error(formatError("Index file %s is corrupt: %s; %s\n", indexFile_.c_str(), why, fix.c_str()));
}

void BamIndex::checkValues(int64_t dataSize) const {
  DataExtent data;
  data.size = dataSize;
  data.bgzf = true;
  auto offset = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  // Records of a sorted file come contig by contig: each contig's chunks lie
  // after those of the contigs before it.
  uint64_t previousEnd = 0;
  for (int32_t t = 0; t < n_ref; ++t) {
    const BaiBinMap& map = bins[static_cast<size_t>(t)];
    const std::vector<uint64_t>& lin = linear[static_cast<size_t>(t)];
    uint64_t last = 0;
    for (uint64_t v : lin) {
      if (!data.holds(static_cast<int64_t>(v)))
        corrupt("linear-index offset %llu of contig %d lies beyond the end of the BAM file", offset(v), t);
      // Windows before the contig's first record may hold 0.
      if (v == 0) continue;
      if (v < last) corrupt("the linear index of contig %d goes back from %llu to %llu", t, offset(last), offset(v));
      last = v;
    }
    uint64_t lo = ~0ull, hi = 0;
    const BamChunk* span = nullptr;  // the pseudo-bin's {ref_beg, ref_end}
    for (const auto& entry : map) {
      const uint32_t bin = entry.first;
      const std::vector<BamChunk>& chunks = entry.second;
      if (bin == kPseudoBin) {
        if (chunks.size() != 2) corrupt("the pseudo-bin of contig %d does not hold two pairs", t);
        span = &chunks[0];
        if (!data.holds(static_cast<int64_t>(span->beg)) || !data.holds(static_cast<int64_t>(span->end)) ||
            span->beg > span->end)
          corrupt("the records of contig %d span %llu to %llu, not a range of the BAM file", t, offset(span->beg),
                  offset(span->end));
        if (chunks[1].beg > static_cast<uint64_t>(INT64_MAX) - chunks[1].end)
          corrupt("the read counts of contig %d are out of range", t);
        continue;
      }
      if (bin > binning::kLastBin) corrupt("contig %d has bin %u, beyond the last bin %u", t, bin, binning::kLastBin);
      uint64_t previous = 0, first = ~0ull;
      for (const BamChunk& c : chunks) {
        if (c.beg == c.end) continue;  // an empty chunk holds nothing
        if (!data.holds(static_cast<int64_t>(c.beg)) || !data.holds(static_cast<int64_t>(c.end)))
          corrupt("a chunk of bin %u of contig %d lies beyond the end of the BAM file", bin, t);
        if (c.beg > c.end) corrupt("a chunk of bin %u of contig %d ends before it begins", bin, t);
        if (c.beg < previous) corrupt("the chunks of bin %u of contig %d overlap or are out of order", bin, t);
        previous = c.end;
        first = std::min(first, c.beg);
        lo = std::min(lo, c.beg);
        hi = std::max(hi, c.end);
      }
      if (first == ~0ull || lin.empty()) continue;
      // Every record of a bin overlaps the bin's first window or a later
      // one, so the linear index cannot start that window after them.
      const size_t w = binning::firstPosition(bin) >> binning::kWindowShift;
      if (w >= lin.size()) corrupt("bin %u of contig %d lies beyond the contig's linear index", bin, t);
      if (lin[w] > first) corrupt("bin %u of contig %d holds records before its linear-index window", bin, t);
    }
    if (span) {
      // Its read counts and its bins must agree on whether the contig has
      // reads at all.
      const BamChunk& counts = map.at(kPseudoBin)[1];
      if ((counts.beg + counts.end == 0) != (lo > hi))
        corrupt("the pseudo-bin of contig %d counts %llu reads, its bins %s", t, offset(counts.beg + counts.end),
                lo > hi ? "none" : "some");
      if (lo < span->beg || (hi > span->end && lo <= hi))
        corrupt("the chunks of contig %d lie outside its records' span %llu to %llu", t, offset(span->beg),
                offset(span->end));
      for (uint64_t v : lin)
        if (v != 0 && (v < span->beg || v > span->end))
          corrupt("linear-index offset %llu of contig %d lies outside its records' span", offset(v), t);
      lo = std::min(lo, span->beg);
      hi = std::max(hi, span->end);
    }
    if (lo > hi) continue;  // no records
    if (lo < previousEnd) corrupt("the records of contig %d overlap those of an earlier contig", t);
    previousEnd = hi;
  }
}

bool BamIndex::reachesBeyond(int64_t dataSize) const {
  if (dataSize < 0) return false;
  const uint64_t size = static_cast<uint64_t>(dataSize);
  for (size_t t = 0; t < bins.size(); ++t) {
    for (const auto& entry : bins[t]) {
      for (size_t k = 0; k < entry.second.size(); ++k) {
        if (entry.first == kPseudoBin && k > 0) break;  // the read counts
        const BamChunk& c = entry.second[k];
        if ((c.beg >> 16) > size || (c.end >> 16) > size) return true;
      }
    }
    if (t < linear.size())
      for (uint64_t v : linear[t])
        if ((v >> 16) > size) return true;
  }
  return false;
}

void BamIndex::checkContigs(int32_t nTargets, const char* const* names, const uint32_t* lengths) const {
  if (n_ref != nTargets) corrupt("it lists %d contigs, the BAM header %d", n_ref, nTargets);
  for (int32_t t = 0; t < n_ref; ++t) {
    for (const auto& entry : bins[static_cast<size_t>(t)]) {
      if (entry.first == kPseudoBin) continue;
      bool holdsData = false;
      for (const BamChunk& c : entry.second) holdsData = holdsData || c.beg != c.end;
      if (!holdsData || binning::firstPosition(entry.first) < lengths[t]) continue;
      // Reads may start past their contig's end (samtools keeps and indexes
      // them): such a bin is sound where the linear index reaches its window,
      // which the check of the bins against it has then passed.
      const size_t window = binning::firstPosition(entry.first) >> binning::kWindowShift;
      if (static_cast<size_t>(t) >= linear.size() || window >= linear[static_cast<size_t>(t)].size())
        corrupt("bin %u of contig %s starts beyond the contig's length %u and its linear index", entry.first,
                names[t], lengths[t]);
    }
  }
}

void BamIndex::save() {
  if (status_ == -2) {
    fprintf(stderr, "Read alignments are out of range for bam index. Skip generating %s\n", path_.c_str());
    return;
  }
  if (saveOnRequest_ && status_ == 0) save(path_);
}

std::string serializeBai(int32_t nRef, const std::vector<BaiBinMap>& bins,
                         const std::vector<std::vector<uint64_t>>& linear, uint64_t nNoCoor) {
  std::string out(kBaiMagic, 4);
  putLe32(out, static_cast<uint32_t>(nRef));
  static const std::vector<uint64_t> kNoLinear;
  for (size_t t = 0; t < static_cast<size_t>(nRef); ++t) {
    const BaiBinMap& map = bins[t];
    uint32_t nBin = 0;
    for (const auto& b : map)
      if (!b.second.empty()) ++nBin;
    putLe32(out, nBin);
    for (const auto& b : map) {
      if (b.second.empty()) continue;
      putLe32(out, b.first);
      putLe32(out, static_cast<uint32_t>(b.second.size()));
      for (const BamChunk& c : b.second) {
        putLe64(out, c.beg);
        putLe64(out, c.end);
      }
    }
    const std::vector<uint64_t>& lin = t < linear.size() ? linear[t] : kNoLinear;
    putLe32(out, static_cast<uint32_t>(lin.size()));
    for (uint64_t v : lin) putLe64(out, v);
  }
  putLe64(out, nNoCoor);
  return out;
}

void BamIndex::save(const std::string& indexPath) const {
  const std::string bytes = serializeBai(n_ref, bins, linear, n_no_coor);
  FILE* f = OutputFiles::run().fopenToWrite(indexPath, "w");
  if (!f) {
    const int err = errno;
    refuseFileLimit(indexPath, err);
    throw std::invalid_argument(formatError("Failed to create index file %s, %s", indexPath.c_str(), strerror(err)));
  }
  const bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int err = errno;
  if (fclose(f) != 0 || !written) {
    if (written) err = errno;
    refuseFileLimit(indexPath, err);
    throw std::runtime_error(formatError("Failed to write to index file %s, %s", indexPath.c_str(), strerror(err)));
  }
}

int BamIndex::query(int32_t tid, uint32_t beg, uint32_t end, BamIndexBase::IndexQueryResult* result) const {
  auto* r = dynamic_cast<IndexQueryResult*>(result);
  if (!r) return 1;
  return query(tid, beg, end, r->chunks);
}

int BamIndex::query(int32_t tid, uint32_t beg, uint32_t end, std::vector<BamChunk>& chunks) const {
  chunks.clear();
  if (tid < 0 || end < beg) return 1;
  if (tid >= n_ref || beg == end || beg >= kMaxPosition) return 0;
  const uint32_t e = std::min(end, kMaxPosition) - 1;
  // Every record that reaches beg's 16 KiB window or a later one lies at or
  // after the first record of that window: chunks that end before it hold
  // nothing of the query, and the others are read from there at the
  // earliest. (The chunks of the bins above the leaves, which hold the reads
  // that cross a window's edge, may begin far before it: read from their
  // beginning, a run over many small intervals went through hundreds of
  // records per interval to skip them.)
  const uint64_t minOffset = offsetFrom(tid, beg);
  const auto& map = bins[static_cast<size_t>(tid)];
  auto collect = [&](const std::vector<BamChunk>& list) {
    for (const BamChunk& c : list)
      if (c.end >= minOffset) chunks.push_back({std::max(c.beg, minOffset), c.end});
  };
  // Bin 0, then per level the run of bins overlapping [beg, e], walked in
  // the map (which holds only bins with data).
  auto zero = map.find(0);
  if (zero != map.end()) collect(zero->second);
  for (const binning::Level& lv : binning::kLevels) {
    const uint32_t first = lv.first + (beg >> lv.shift), last = lv.first + (e >> lv.shift);
    for (auto it = map.lower_bound(first); it != map.end() && it->first <= last; ++it) collect(it->second);
  }
  std::sort(chunks.begin(), chunks.end(),
            [](const BamChunk& a, const BamChunk& b) { return a.beg < b.beg || (a.beg == b.beg && a.end < b.end); });
  // Drop chunks inside the one before, join overlapping or touching ones.
  size_t kept = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const BamChunk c = chunks[i];
    if (kept > 0 && c.end <= chunks[kept - 1].end) continue;
    if (kept > 0 && c.beg <= chunks[kept - 1].end)
      chunks[kept - 1].end = c.end;
    else
      chunks[kept++] = c;
  }
  chunks.resize(kept);
  return 0;
}

uint64_t BamIndex::offsetFrom(int32_t tid, uint32_t beg) const {
  return binning::linearFrom(linear[static_cast<size_t>(tid)], beg);
}

uint64_t BamIndex::startsFrom(int32_t tid, uint32_t beg) const {
  const uint64_t bins = binning::binsEndBefore(
      this->bins[static_cast<size_t>(tid)], beg, [](const BamChunk& c) { return c.beg; },
      [](const BamChunk& c) { return c.end; });
  return std::max({offsetFrom(tid, beg), recordsEndBefore(tid), bins});
}

std::pair<int64_t, bool> BamIndex::unmappedOffset(int mode) const {
  for (int32_t t = n_ref - 1; t >= 0; --t) {
    const auto& map = bins[static_cast<size_t>(t)];
    if (map.empty()) continue;
    if (mode == 0) {
      auto pseudo = map.find(kPseudoBin);
      if (pseudo != map.end() && pseudo->second.size() >= 1)
        return {static_cast<int64_t>(pseudo->second[0].end), true};
      uint64_t best = 0;
      for (const auto& b : map)
        if (!b.second.empty()) best = std::max(best, b.second.back().end);
      return {static_cast<int64_t>(best), false};
    }
    uint64_t best = 0;
    for (const auto& b : map)
      if (b.first != kPseudoBin && !b.second.empty()) best = std::max(best, b.second.back().beg);
    return {static_cast<int64_t>(best), false};
  }
  return {-1, true};
}

BamChunk BamIndex::recordsSpan(int32_t tid) const {
  if (tid < 0 || tid >= n_ref) return {0, 0};
  const BaiBinMap& map = bins[static_cast<size_t>(tid)];
  // The pseudo-bin's first pair is the records' span (checkValues holds the
  // chunks inside it); without one, the chunks tell.
  auto pseudo = map.find(kPseudoBin);
  if (pseudo != map.end() && !pseudo->second.empty()) {
    const BamChunk& span = pseudo->second[0];
    return span.beg < span.end ? span : BamChunk{0, 0};
  }
  BamChunk span{UINT64_MAX, 0};
  for (const auto& entry : map)
    for (const BamChunk& c : entry.second)
      if (c.beg < c.end) span = {std::min(span.beg, c.beg), std::max(span.end, c.end)};
  return span.end != 0 ? span : BamChunk{0, 0};
}

uint64_t BamIndex::recordsEndBefore(int32_t tid) const {
  if (tid <= 0 || n_ref <= 0) return 0;
  std::call_once(endsFound_, [this] {
    const size_t n = static_cast<size_t>(n_ref);
    endsBefore_.resize(n + 1);
    uint64_t end = 0;
    for (size_t t = 0; t < n; ++t) {
      endsBefore_[t] = end;
      const uint64_t e = recordsSpan(static_cast<int32_t>(t)).end;
      if (e != 0) end = e;
    }
    endsBefore_[n] = end;
  });
  return endsBefore_[static_cast<size_t>(std::min(tid, n_ref))];
}

bool BamIndex::contigCounts(int32_t tid, uint64_t* mapped, uint64_t* unmapped) const {
  if (tid < 0 || tid >= n_ref) return false;
  const auto& map = bins[static_cast<size_t>(tid)];
  auto pseudo = map.find(kPseudoBin);
  if (pseudo == map.end() || pseudo->second.size() < 2) return false;
  *mapped = pseudo->second[1].beg;
  *unmapped = pseudo->second[1].end;
  return true;
}

void BamIndex::print(FILE* out) const {
  if (!getenv("bam_index_print")) return;
  const bool split = getenv("cram_index_print") != nullptr;
  const char* in4 = "    ";
  const char* in8 = "        ";
  fprintf(out, "n = %d\n", n_ref);
  for (int32_t t = 0; t < n_ref; ++t) {
    const auto& map = bins[static_cast<size_t>(t)];
    fprintf(out, "i = %d\n", t);
    fprintf(out, "%simap[%d].size = %d\n", in4, t, static_cast<int>(map.size()));
    for (const auto& b : map) {
      fprintf(out, "%skey = %d value = \n", in8, static_cast<int>(b.first));
      for (const BamChunk& c : b.second) {
        if (split)
          fprintf(out, "%s%lld/%d %lld/%d\n", in8, static_cast<long long>(c.beg >> 16), static_cast<int>(c.beg & 0xffff),
                  static_cast<long long>(c.end >> 16), static_cast<int>(c.end & 0xffff));
        else
          fprintf(out, "%s%lld %lld\n", in8, static_cast<long long>(c.beg), static_cast<long long>(c.end));
      }
    }
    const auto& lin = linear[static_cast<size_t>(t)];
    fprintf(out, "%slmap[%d].size() = %d\n", in4, t, static_cast<int>(lin.size()));
    for (uint64_t v : lin) {
      if (split)
        fprintf(out, "%s%lld/%d\n", in8, static_cast<long long>(v >> 16), static_cast<int>(v & 0xffff));
      else
        fprintf(out, "%s%lld\n", in8, static_cast<long long>(v));
    }
  }
}

bool BamIndex::compare(const BamIndex& o, FILE* out) const {
  const bool all = getenv("bam_index_cmp_print_all") != nullptr;
  bool same = true;
  bool haveShift = false;
  int64_t shift = 0;
  auto offsetsEqual = [&](uint64_t a, uint64_t b) {
    const int64_t d = static_cast<int64_t>(b) - static_cast<int64_t>(a);
    if (!haveShift) {
      haveShift = true;
      shift = d;
    }
    return d == shift;
  };
  auto differ = [&]() {
    same = false;
    return !all;
  };
  if (n_ref != o.n_ref) {
    fprintf(out, "< contigs size %d\n> contigs size %d\n", n_ref, o.n_ref);
    return false;
  }
  for (int32_t t = 0; t < n_ref; ++t) {
    const auto& ma = bins[static_cast<size_t>(t)];
    const auto& mb = o.bins[static_cast<size_t>(t)];
    if (ma.size() != mb.size()) {
      fprintf(out, "< imap[%d] size %lu\n> imap[%d] size %lu\n", t, static_cast<unsigned long>(ma.size()), t,
              static_cast<unsigned long>(mb.size()));
      if (differ()) return false;
      continue;
    }
    for (auto ia = ma.begin(), ib = mb.begin(); ia != ma.end(); ++ia, ++ib) {
      if (ia->first != ib->first) {
        fprintf(out, "< imap[%d] key %d\n> imap[%d] key %d\n", t, static_cast<int>(ia->first), t,
                static_cast<int>(ib->first));
        if (differ()) return false;
        continue;
      }
      if (ia->first == kPseudoBin) continue;
      const int bin = static_cast<int>(ia->first);
      if (ia->second.size() != ib->second.size()) {
        fprintf(out, "< imap[%d][%d] size %lu\n> imap[%d][%d] size %lu\n", t, bin,
                static_cast<unsigned long>(ia->second.size()), t, bin, static_cast<unsigned long>(ib->second.size()));
        if (differ()) return false;
        continue;
      }
      for (size_t k = 0; k < ia->second.size(); ++k) {
        const BamChunk& ca = ia->second[k];
        const BamChunk& cb = ib->second[k];
        if (!offsetsEqual(ca.beg, cb.beg) || !offsetsEqual(ca.end, cb.end)) {
          fprintf(out, "< imap[%d][%d][%d] %lu %lu\n> imap[%d][%d][%d] %lu %lu\n", t, bin, static_cast<int>(k),
                  static_cast<unsigned long>(ca.beg), static_cast<unsigned long>(ca.end), t, bin, static_cast<int>(k),
                  static_cast<unsigned long>(cb.beg), static_cast<unsigned long>(cb.end));
          if (differ()) return false;
        }
      }
    }
    const auto& la = linear[static_cast<size_t>(t)];
    const auto& lb = o.linear[static_cast<size_t>(t)];
    if (la.size() != lb.size()) {
      fprintf(out, "< lmap[%d] size %lu\n> lmap[%d] size %lu\n", t, static_cast<unsigned long>(la.size()), t,
              static_cast<unsigned long>(lb.size()));
      if (differ()) return false;
      continue;
    }
    for (size_t k = 0; k < la.size(); ++k) {
      if (la[k] == 0 && lb[k] == 0) continue;
      if (!offsetsEqual(la[k], lb[k])) {
        fprintf(out, "< lmap[%d][%d] %lu\n> lmap[%d][%d] %lu\n", t, static_cast<int>(k),
                static_cast<unsigned long>(la[k]), t, static_cast<int>(k), static_cast<unsigned long>(lb[k]));
        if (differ()) return false;
      }
    }
  }
  if (n_no_coor != o.n_no_coor) {
    fprintf(out, "< no_coor %lu\n> no_coor %lu\n", static_cast<unsigned long>(n_no_coor),
            static_cast<unsigned long>(o.n_no_coor));
    same = false;
  }
  return same;
}
