#include "algo/demo/ScoreInfo.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/ErrorFormat.h"
#include "base/Profile.h"
#include "base/coop.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

constexpr uint16_t kFlagPaired = 0x1;
constexpr uint16_t kFlagReverse = 0x10;
constexpr uint16_t kFlagMateReverse = 0x20;
constexpr int32_t kFlagFirst = 0x40;

// Soft-clipped bases before the first and after the last aligned operation
// (hard clips skipped), from the CIGAR alone.
void softClips(const Read& read, int32_t* lead, int32_t* trail) {
  *lead = *trail = 0;
  const int n = read.ncigar;
  for (int i = 0; i < n; ++i) {
    const int op = bam_cigar_op(read.cigar[i]);
    if (op == kCigarS)
      *lead += int32_t(bam_cigar_oplen(read.cigar[i]));
    else if (op != kCigarH)
      break;
  }
  for (int i = n - 1; i >= 0; --i) {
    const int op = bam_cigar_op(read.cigar[i]);
    if (op == kCigarS)
      *trail += int32_t(bam_cigar_oplen(read.cigar[i]));
    else if (op != kCigarH)
      break;
  }
}

struct WriterEntry {
  Read* read;
  ScoreInfoSite site;  // a negative 5' sorts last
  int32_t ordinal;
};

// Reads one INFO number ended by ';' at *p: empty is 0, else an optional '-'
// and decimal digits. False when the column ends first or other characters
// stand in the field.
bool readInfoNumber(const char*& p, int32_t* value) {
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  int64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    if (v > int64_t(1) << 32) return false;
    ++p;
  }
  if (*p != ';') return false;
  ++p;
  *value = int32_t(negative ? -v : v);
  return true;
}

// What is wrong with an INFO text that parseScoreInfoText refuses or whose
// name passes what a line may hold, as ScoreLineError::fault says it. Only
// refusals come here: the parse itself tells nothing but that it failed.
std::string scoreInfoFault(const char* info) {
  static const char* const kFields[] = {"5' end", "end", "score", "flag word", "ordinal"};
  const std::string six = "six (5' end;end;score;flag word;ordinal;read name)";
  const size_t length = std::strlen(info);
  if (length == 0) return "is empty, where a score line's has " + six;
  constexpr size_t kShown = 80;
  const std::string shown = length <= kShown ? "(" + printableText(info) + ")"
                                             : "(" + printableText(std::string_view(info, kShown)) + "..., " +
                                                   std::to_string(length) + " bytes)";
  const char* p = info;
  for (int k = 0; k < 5; ++k) {
    const char* end = std::strchr(p, ';');
    if (!end) return shown + " has " + std::to_string(k + 1) + (k == 0 ? " field" : " fields") +
                     ", where a score line's has " + six;
    const char* digits = p + (*p == '-');
    size_t n = 0;
    while (digits + n < end && digits[n] >= '0' && digits[n] <= '9') ++n;
    const std::string field(p, size_t(end - p));
    if (digits + n != end)
      return shown + " has " +
             (field.size() <= kShown ? "'" + printableText(field) + "'"
                                     : "a text of " + std::to_string(field.size()) + " bytes") +
             " for its " + kFields[k] + ", which is no number";
    // As readInfoNumber reads it: past 2^32 it stops.
    uint64_t value = 0;
    for (size_t i = 0; i < n && value <= (uint64_t(1) << 32); ++i) value = value * 10 + uint64_t(digits[i] - '0');
    if (value > (uint64_t(1) << 32))
      return shown + " has a number of " + std::to_string(n) + " digits for its " + kFields[k] +
             ", past the 32 bits a score line's numbers hold";
    p = end + 1;
  }
  return shown + " has a read name of " + std::to_string(std::strlen(p)) + " bytes, past the " +
         std::to_string(MateInfoByVcf::kNameBlockSize - 1) + " a score line's name may hold (a read's holds at most 254)";
}

struct TaskData {
  std::vector<std::pair<MateInfoKey, MateInfo>> records;
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<uint32_t> blockLast;  // of each block: the last position of a line whose name it holds
  std::vector<size_t> blockSizes;
  size_t used = 0;      // of the last block
  size_t capacity = 0;  // of the last block
  size_t bytes = 0;     // allocated in every block
  size_t error = SIZE_MAX;  // the first line refused, of the task's events
};

void parseScoreInfoEvents(TaskData* data, const std::vector<const VCFEvent*>& events, size_t first, size_t last) {
  data->records.reserve(last - first);
  // The names take at most the INFO texts' bytes: blocks are sized by what
  // is left of them, so that a window of a few lines (a page of far lines,
  // a step of a sparse contig) does not take a whole block.
  size_t left = 0;
  for (size_t i = first; i < last; ++i) left += std::strlen(events[i]->info()) + 1;
  for (size_t i = first; i < last; ++i) {
    const VCFEvent* e = events[i];
    const char* info0 = e->info();
    const char* p = info0;
    MateInfo info;
    if (!parseScoreInfoText(p, &info, &p)) {
      data->error = i;
      return;
    }
    const size_t n = std::strlen(p) + 1;
    const size_t infoBytes = size_t(p - info0) + n;
    if (n > MateInfoByVcf::kNameBlockSize) {
      data->error = i;
      return;
    }
    if (data->blocks.empty() || data->used + n > data->capacity) {
      data->capacity = std::max(n, std::min(left, MateInfoByVcf::kNameBlockSize));
      data->blocks.emplace_back(new char[data->capacity]);
      data->blockLast.push_back(0);
      data->blockSizes.push_back(data->capacity);
      data->used = 0;
      data->bytes += data->capacity;
    }
    data->blockLast.back() = std::max(data->blockLast.back(), uint32_t(e->start));
    left -= infoBytes;
    char* name = data->blocks.back().get() + data->used;
    std::memcpy(name, p, n);
    data->used += n;
    MateInfoKey key;
    key.position = e->start;
    key.nameKey = int32_t(uint32_t(readNameHash(name)) * 2u + ((info.flagWord & kFlagFirst) ? 0u : 1u));
    key.name = name;
    data->records.emplace_back(key, info);
  }
}

}  // namespace

bool parseScoreInfoText(const char* info, MateInfo* values, const char** name) {
  const char* p = info;
  if (!readInfoNumber(p, &values->fivePrime) || !readInfoNumber(p, &values->end) ||
      !readInfoNumber(p, &values->score) || !readInfoNumber(p, &values->flagWord) ||
      !readInfoNumber(p, &values->ordinal))
    return false;
  *name = p;
  return true;
}

int32_t unclippedFivePrime(const Read& read) {
  int32_t lead, trail;
  softClips(read, &lead, &trail);
  if (read.flag & kFlagReverse) return int32_t(read.end) - 1 + trail;
  return int32_t(read.start) - lead;
}

int32_t readScore(const Read& read) {
  if (!read.qual || read.len <= 0 || read.qual[0] == 0xff) return 0;
  // Every far read's score is taken in each step whose window holds it:
  // sixteen qualities at a time where the processor can. 64-bit sums hold
  // any read's; the file's 32-bit number stops at 2^31 - 1.
  const uint8_t* q = read.qual;
  const int32_t n = read.len;
  uint64_t score = 0;
  int32_t at = 0;
#ifdef __SSE2__
  const __m128i fifteen = _mm_set1_epi8(15), zero = _mm_setzero_si128();
  __m128i sums = zero;
  for (; at + 16 <= n; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + at));
    // v >= 15 as unsigned bytes: max(v, 15) == v.
    const __m128i kept = _mm_and_si128(v, _mm_cmpeq_epi8(_mm_max_epu8(v, fifteen), v));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(kept, zero));
  }
  score = uint64_t(_mm_cvtsi128_si64(sums)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
  for (; at < n; ++at) score += q[at] >= 15 ? q[at] : 0;
  return int32_t(std::min<uint64_t>(score, INT32_MAX));
}

bool isScoreInfoFarRead(const Read& read, uint32_t mask, int32_t pairStartDistThr) {
  if (read.isMasked(mask) || !(read.flag & kFlagPaired) || !read.mateContigName()) return false;
  if (read.tid == read.mateTid || read.tid < 0 || read.mateTid < 0) {
    const int64_t d = int64_t(read.start) - int64_t(read.mateStart);
    if ((d < 0 ? -d : d) < pairStartDistThr) return false;
  }
  return true;
}

ScoreInfoSite scoreInfoSite(const Read& read) {
  ScoreInfoSite s;
  s.fivePrime = uint32_t(unclippedFivePrime(read));
  s.orientation = uint8_t(((read.flag & kFlagReverse) ? 1 : 0) + ((read.flag & kFlagMateReverse) ? 2 : 0));
  // Reads of the read cache carry merged-header contig ids, so the mate's
  // index is its id whenever the header names it.
  s.mateContig = read.mateContigName() ? read.mateTid : -1;
  return s;
}

int writeScoreInfoLines(uint32_t first, uint32_t end, const std::vector<Read*>& list,
                        uint32_t mask, const ScoreInfoParam& param, FILE* out, int fixmate) {
  // Reused by every call of the thread: no allocation per step once warm.
  thread_local std::vector<WriterEntry> entries;
  entries.clear();
  int32_t ordinal = 0;
  for (Read* r : list) {
    entries.push_back(WriterEntry{r, scoreInfoSite(*r), ++ordinal});
  }
  std::sort(entries.begin(), entries.end(), [](const WriterEntry& a, const WriterEntry& b) {
    if (!(a.site == b.site)) return a.site < b.site;
    return a.ordinal < b.ordinal;
  });
  const bool reduce = fixmate == 0 && param.scoreInfoReduce != 0;
  const size_t n = entries.size();
  for (size_t i = 0; i < n; ++i) {
    const WriterEntry& e = entries[i];
    const Read& r = *e.read;
    if (!isScoreInfoFarRead(r, mask, param.pairStartDistThr)) continue;
    if (r.start < first || r.start >= end) continue;
    if (reduce && !((i > 0 && entries[i - 1].site == e.site) || (i + 1 < n && entries[i + 1].site == e.site)))
      continue;
    fprintf(out, "%s\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%d;%s\n", r.mateContigName(), r.mateStart + 1,
            int32_t(e.site.fivePrime), int32_t(r.end), readScore(r), int32_t(r.filterMask()), e.ordinal, r.name);
  }
  return int(n);
}

int32_t readNameHash(const char* name) {
  uint32_t h = 0;
  for (const char* p = name; *p; ++p) h = h * 131u + uint32_t(int32_t(static_cast<signed char>(*p)));
  return int32_t(h);
}

bool MateInfoKey::operator<(const MateInfoKey& o) const {
  if (position != o.position) return position < o.position;
  if (nameKey != o.nameKey) return nameKey < o.nameKey;
  return std::strcmp(name, o.name) < 0;
}

ScoreLineError::ScoreLineError(const VCFEvent& e)
    : InputError(formatError("Dedup: score info fie is in incorrect format or corrupted: a line at %s:%u whose INFO %s",
                             printableText(e.contig()).c_str(), e.start + 1, scoreInfoFault(e.info()).c_str())),
      contig(e.contig()),
      position(e.start),
      fault(scoreInfoFault(e.info())) {}

MateInfoByVcf::~MateInfoByVcf() = default;

void MateInfoByVcf::load(const std::vector<const VCFEvent*>& events, thread_coop* pool) {
  map_.clear();
  blocks_.clear();
  blockLast_.clear();
  blockSizes_.clear();
  blockBytes_ = 0;
  advance(0, events, pool);
}

void MateInfoByVcf::advance(uint32_t begin, const std::vector<const VCFEvent*>& events, thread_coop* pool) {
  static ProfileCounter* loadCounter = getProfileCounter("MateInfoByVcf::load");
  static ProfileCounter* parseCounter = getProfileCounter("MateInfoByVcf::parse_events");
  static ProfileCounter* buildCounter = getProfileCounter("MateInfoByVcf::buildInfoMap");
  ProfileTimer loadTimer(loadCounter);
  size_t error = SIZE_MAX;
  // The lines before begin go, and the blocks that hold only their names.
  map_.erase(map_.begin(), std::lower_bound(map_.begin(), map_.end(), begin,
                                            [](const Entry& e, uint32_t at) { return e.key.position < at; }));
  size_t kept = 0;
  for (size_t b = 0; b < blocks_.size(); ++b) {
    if (blockLast_[b] < begin) {
      blockBytes_ -= blockSizes_[b];
      continue;
    }
    blocks_[kept] = std::move(blocks_[b]);
    blockLast_[kept] = blockLast_[b];
    blockSizes_[kept] = blockSizes_[b];
    ++kept;
  }
  blocks_.resize(kept);
  blockLast_.resize(kept);
  blockSizes_.resize(kept);

  const size_t n = events.size();
  const size_t chunks = n == 0 ? 1 : (n - 1) / kEventsPerTask + 1;
  std::vector<TaskData> data(chunks);
  {
    ProfileTimer timer(parseCounter);
    if (pool && chunks > 1) {
      std::vector<std::future<void>> futures;
      futures.reserve(chunks);
      for (size_t c = 0; c < chunks; ++c) {
        const size_t first = c * kEventsPerTask, last = std::min(n, first + kEventsPerTask);
        TaskData* d = &data[c];
        thread_coop::task_type task([d, &events, first, last] { parseScoreInfoEvents(d, events, first, last); });
        futures.push_back(task.get_future());
        pool->enqueue(std::move(task));
      }
      pool->waitAll(futures.begin(), futures.end());
    } else {
      for (size_t c = 0; c < chunks; ++c) {
        const size_t first = c * kEventsPerTask, last = std::min(n, first + kEventsPerTask);
        parseScoreInfoEvents(&data[c], events, first, last);
      }
    }
  }
  {
    ProfileTimer timer(buildCounter);
    const size_t old = map_.size();
    size_t total = old;
    for (const TaskData& d : data) total += d.records.size();
    map_.reserve(total);
    for (TaskData& d : data) {
      for (const auto& rec : d.records) map_.push_back(Entry{rec.first, rec.second});
      for (size_t b = 0; b < d.blocks.size(); ++b) {
        blocks_.push_back(std::move(d.blocks[b]));
        blockLast_.push_back(d.blockLast[b]);
        blockSizes_.push_back(d.blockSizes[b]);
      }
      blockBytes_ += d.bytes;
      if (d.error != SIZE_MAX && error == SIZE_MAX) error = d.error;
    }
    // The new lines lie after the lines kept. Stable: of equal keys the
    // first in event order stays.
    std::stable_sort(map_.begin() + long(old), map_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    map_.erase(std::unique(map_.begin() + long(old), map_.end(),
                           [](const Entry& a, const Entry& b) { return !(a.key < b.key) && !(b.key < a.key); }),
               map_.end());
  }
  if (error != SIZE_MAX) {
    ScoreLineError e(*events[error]);
    e.event = error;
    throw e;
  }
}

const MateInfo* MateInfoByVcf::lookup(const Read& read) const {
  // The mate's line: at this read's start, with the other first-of-pair bit.
  return lineOf(read.start, read.name, (read.flag & kFlagFirst) != 0);
}

const MateInfo* MateInfoByVcf::ownLine(const Read& read) const {
  // The line the read wrote: at its mate's start, with its own bit.
  return lineOf(read.mateStart, read.name, (read.flag & kFlagFirst) == 0);
}

const MateInfo* MateInfoByVcf::lineOf(uint32_t position, const char* name, bool notFirst) const {
  MateInfoKey key;
  key.position = position;
  key.nameKey = int32_t(uint32_t(readNameHash(name)) * 2u + (notFirst ? 1u : 0u));
  key.name = name;
  auto it = std::lower_bound(map_.begin(), map_.end(), key, [](const Entry& e, const MateInfoKey& k) { return e.key < k; });
  if (it == map_.end() || key < it->key) return nullptr;
  return &it->info;
}

bool ScoreLineFinder::Line::operator<(const Line& o) const {
  if (notFirst != o.notFirst) return notFirst < o.notFirst;
  return std::strcmp(name, o.name) < 0;
}

void ScoreLineFinder::reset(size_t files) {
  events_.resize(files);
  for (auto& e : events_) e.clear();
  at_.assign(files, 0);
  parsed_ = false;
}

const MateInfo* ScoreLineFinder::find(uint32_t position, const char* name, bool notFirst) {
  if (!parsed_ || position != position_) {
    position_ = position;
    parsed_ = true;
    here_.clear();
    for (size_t f = 0; f < events_.size(); ++f) {
      const std::vector<const VCFEvent*>& ev = events_[f];
      size_t& i = at_[f];
      while (i < ev.size() && ev[i]->start < position) ++i;
      for (size_t j = i; j < ev.size() && ev[j]->start == position; ++j) {
        Line line;
        if (!parseScoreInfoText(ev[j]->info(), &line.values, &line.name)) {
          ScoreLineError e(*ev[j]);
          e.file = f;
          throw e;
        }
        line.notFirst = (line.values.flagWord & kFlagFirst) == 0;
        here_.push_back(line);
      }
    }
    sorted_ = here_.size() > kScanLines;
    // Stable: of equal lines the first in the files' order stays first.
    if (sorted_) std::stable_sort(here_.begin(), here_.end());
  }
  Line key;
  key.name = name;
  key.notFirst = notFirst;
  if (sorted_) {
    auto it = std::lower_bound(here_.begin(), here_.end(), key);
    return it != here_.end() && !(key < *it) ? &it->values : nullptr;
  }
  for (const Line& line : here_)
    if (line.notFirst == notFirst && std::strcmp(line.name, name) == 0) return &line.values;
  return nullptr;
}
