#include "readdata/vcf/VCFCache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <stdexcept>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/EnvSetting.h"
#include "base/ErrorFormat.h"
#include "base/InputError.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfFixCommands.h"
#include "readdata/vcf/VcfRecordCheck.h"

namespace {

struct Settings {
  int64_t maxRecord = 0x1000000;
  int64_t blockSize = 16384;
  int64_t minSkip = 2000;
  bool dumpStat = false;
};

// The sizes are byte counts with an optional K, M or G suffix, up to 1 TiB;
// 0 or less keeps the default. A value set otherwise is refused
// (std::invalid_argument naming the variable), at the first cache made, as a
// set-up error.
const Settings& settings() {
  static const Settings s = [] {
    constexpr int64_t kMax = int64_t{1} << 40;
    Settings t;
    auto size = [&](const char* name, int64_t def) { return byteSizeOrDefaultSetting(name, std::getenv(name), def, kMax); };
    t.maxRecord = size("MAX_VCF_RECORD_SIZE", t.maxRecord);
    t.blockSize = size("VCFCACHE_BLOCKSIZE", t.blockSize);
    t.minSkip = size("VCFCACHE_MINSKIP", t.minSkip);
    t.dumpStat = std::getenv("VCFCACHE_DUMPSTAT") != nullptr;
    if (t.blockSize < 64) t.blockSize = 64;
    return t;
  }();
  return s;
}

std::atomic<uint64_t> allocatedBlocks{0};
std::mutex statsMutex;

// Free standard blocks of this thread.
std::vector<std::unique_ptr<char[]>>& blockPool() {
  thread_local std::vector<std::unique_ptr<char[]>> pool;
  return pool;
}

constexpr size_t kBlockHeader = 32;  // accounted as in a block with a header

// Every failure of a VCF input is a refusal of the input: the run ends with
// status 1 wherever it is found.
[[noreturn]] void fail(const std::string& text) { throw InputError(text); }

// The number of columns of the header's "#CHROM" line, read from the start of
// in; 0 when the header has none. With strict, a header that a VCF reader
// cannot take is refused, naming the line: a control character in a header
// line (a NUL would cut the line short where it is parsed, and be copied
// into outputs), or no "#CHROM" line before the records (no sample line:
// the records' columns would mean nothing).
int countColumns(IOHandle* in, const char* path, bool strict) {
  char buf[65536];
  bool lineStart = true, headerLine = false, columnLine = false;
  int columns = 0, line = 0;
  for (;;) {
    int64_t n = in->read_until(buf, sizeof buf, '\n');
    if (n < 0) fail(formatError("Failed to read vcf file %s: %s\n", path, vcfReadFailure(in, path).c_str()));
    if (n == 0) break;
    if (lineStart) {
      ++line;
      headerLine = buf[0] == '#';
      if (!headerLine) break;
      columnLine = n >= 6 && std::memcmp(buf, "#CHROM", 6) == 0;
      columns = 1;
    }
    const bool ends = buf[n - 1] == '\n';
    if (strict) {
      const int64_t text = ends ? (n >= 2 && buf[n - 2] == '\r' ? n - 2 : n - 1) : n;
      for (int64_t i = 0; i < text; ++i) {
        const unsigned char c = static_cast<unsigned char>(buf[i]);
        if (c < 0x20 && c != '\t')
          fail(formatError("Corrupted vcf file %s: line %d of its header holds a control character (byte 0x%02x)\n",
                           path, line, c));
      }
    }
    if (columnLine) columns += static_cast<int>(std::count(buf, buf + n, '\t'));
    lineStart = ends;
    if (columnLine && lineStart) return columns;
  }
  if (strict) {
    if (headerLine || !lineStart)
      fail(formatError("Corrupted vcf file %s: its header has no #CHROM line (no sample line) up to the end of the "
                       "file, line %d\n", path, line));
    fail(formatError("Corrupted vcf file %s: its header has no #CHROM line (no sample line) before the first record, "
                     "at line %d\n", path, line));
  }
  return 0;
}

}  // namespace

VCFCache::VCFCache(const char* path, const GenomeIndex::Param& param, RecordForm form,
                   std::shared_ptr<UndefinedKeys> undefinedKeys, std::string orderFix)
    : path_(path), form_(form), orderFix_(std::move(orderFix)) {
  settings();
  handle_ = openBgzfOrPlain(path, "r");
  if (!handle_) fail(formatError("Failed to open vcf file %s: %s\n", path, std::strerror(errno)));
  char head[1024];
  int64_t n = handle_->read(head, sizeof head - 1);
  if (n < 0)
    fail(formatError("Failed to read vcf file %s: %s\n", path,
                     vcfReadFailure(handle_.get(), path, unsortedFix()).c_str()));
  if (n == 0) fail(formatError("Empty vcf file %s\n", path));
  head[n] = '\0';
  int major = 0, minor = 0;
  if (std::sscanf(head, "##fileformat=VCFv%d.%d", &major, &minor) != 2)
    fail(formatError("Unrecognized format for vcf file %s\n", path));
  if (major != 4) fail(formatError("Unsupported format v%d.%d for vcf file %s\n", major, minor, path));
  handle_->seek(0, SEEK_SET);
  columns_ = countColumns(handle_.get(), path, form == kVcfRecords);
  handle_->seek(0, SEEK_SET);
  ownIndex_ = newGenomeIndex(path, param);
  // Tables (score files) share a VCF's first columns and header, which is
  // all tabix -p vcf reads; the peers' sort tools take no table, so only
  // their owner's fix is offered for one out of order.
  if (!ownIndex_->load(path))
    fail(formatError("Failed to load index for %s: %s\n", path,
                     vcfIndexLoadFailure(path, ownIndex_->suffix(), unsortedFix()).c_str()));
  index_ = ownIndex_.get();
  VCFHeader header;
  readHeader(header);
  checkIndexContigs(header);
  // Tabular records come from reads, which may lie past their contig's end
  // (samtools keeps them); only variant records are held to its length.
  auto lengths = std::make_shared<std::map<std::string, uint32_t>>();
  const auto groups = header.contigMap();
  if (form == kVcfRecords)
    if (const std::vector<Contig>* group = chooseContigGroup(groups, index_->contigs()))
      for (const Contig& c : *group)
        if (c.length != 0xffffffffu && c.length != 0) lengths->emplace(c.name, c.length);
  contigLengths_ = std::move(lengths);
  if (form == kVcfRecords)
    check_.reset(new VcfRecordCheck(header, std::move(undefinedKeys)));
  checkRecordsEnd();
}

void VCFCache::checkIndexContigs(const VCFHeader& header) {
  std::set<std::string> declared;
  for (const auto& group : header.contigMap())
    for (const Contig& c : group.second) declared.insert(c.name);
  for (const Contig& c : index_->contigs()) {
    if (declared.count(c.name)) continue;
    GenomeIndex::ContigIndex* ci = index_->getContigIndex(c.name);
    struct Release {
      GenomeIndex* index;
      GenomeIndex::ContigIndex* ci;
      ~Release() { index->releaseContigIndex(ci); }
    } release{index_, ci};
    if (!ci || ci->count == 0 || ci->endOffset <= ci->startOffset) continue;
    // A contig the header does not declare: the record where the index
    // starts it must be on it.
    if (contigAt(ci->startOffset) != c.name)
      fail(formatError("Corrupted index for %s: it names contig %s, which the file does not hold; %s\n",
                       path_.c_str(), printableText(c.name).c_str(), staleIndex().c_str()));
    // It is. Where the header lists its contigs, such records are damaged
    // (a CHROM changed, the file indexed again) or belong to another file,
    // and reading goes by the reference's contigs, so no region would ask
    // for them: they would be lost without a word.
    if (!declared.empty()) {
      char pos[32];
      const int64_t n = handle_->read_until(pos, sizeof pos - 1, '\t');
      pos[n <= 0 ? 0 : pos[n - 1] == '\t' ? n - 1 : n] = '\0';
      fail(formatError("Corrupted vcf file %s: the record at %s:%s is on a contig its header does not declare\n",
                       path_.c_str(), printableText(c.name).c_str(), printableText(pos).c_str()));
    }
  }
  handle_->seek(0, SEEK_SET);
}

void VCFCache::checkRecordsEnd() {
  const GenomeIndex::RecordsEnd end = index_->recordsEnd();
  int64_t at = end.offset;
  if (at < 0) {
    // An index of no records: none may follow the header.
    handle_->seek(0, SEEK_SET);
    VCFHeader header;
    header.read(handle_.get());
    at = handle_->seek(0, SEEK_CUR);
  }
  std::string line;
  int found = handle_->seek(at, SEEK_SET) < 0 ? -1 : nextRecord(line);
  // No block begins where the index ends the records: the file was written
  // again since. A record changed in place compresses to blocks of other
  // sizes, and the index's offsets inside the blocks may still lead to its
  // records: what follows those of its last window tells whether records
  // were added.
  if (found < 0 && end.offset >= 0) found = recordPastLastWindow(end, line, &at);
  if (found < 0) readFailed(at);
  handle_->seek(0, SEEK_SET);
  if (found == 0) return;
  // The record is named where it parses: the index may end inside a line
  // of a file written again.
  Event e;
  const std::string where = e.parse(&line[0]) == 0 ? ", such as the record at " + printableText(e.contig()) + ":" +
                                                         std::to_string(uint64_t{e.start} + 1)
                                                   : std::string();
  indexFault(at, formatError("Corrupted index for %s: the file holds records past the last one it names%s; %s\n",
                             path_.c_str(), where.c_str(), staleIndex().c_str()));
}

int VCFCache::recordPastLastWindow(const GenomeIndex::RecordsEnd& end, std::string& line, int64_t* at) {
  GenomeIndex::ContigIndex* ci = index_->getContigIndex(end.contig.c_str());
  struct Release {
    GenomeIndex* index;
    GenomeIndex::ContigIndex* ci;
    ~Release() { index->releaseContigIndex(ci); }
  } release{index_, ci};
  const uint32_t placed = ci ? ci->placedEnd() : UINT32_MAX;
  std::vector<GenomeIndex::Chunk> chunks;
  GenomeIndex::ContigIndex::QueryCheck qc;
  int64_t from = -1;
  if (placed != UINT32_MAX && placed > 0 && ci->query(placed - 1, placed, chunks, &qc))
    from = qc.firstOffset >= 0 ? qc.firstOffset : chunks.front().first;
  if (from < 0 || from >= end.offset || handle_->seek(from, SEEK_SET) < 0) readFailed(end.offset);
  const auto lengths = contigLengths_->find(end.contig);
  const uint32_t length = lengths == contigLengths_->end() ? 0xffffffffu : lengths->second;
  std::string text;
  // Records moved in the file put from inside a line: the first line is
  // taken only where it is a record of the contig.
  for (bool first = true;; first = false) {
    *at = handle_->seek(0, SEEK_CUR);
    const int got = readLine(line);
    if (got < 0) readFailed(end.offset);
    if (got == 0) return 0;
    if (line[0] == '#' || line[0] == '\n') continue;
    text = line;
    Event e;
    const bool ours = e.parse(&text[0]) == 0 && end.contig == e.contig();
    if (first && !ours) continue;
    if (!ours) return 1;
    if (e.start < placed) continue;
    // One damaged past its contig's end is told as such.
    if (e.start > length) pastContigEnd(e, length);
    return 1;
  }
}

int VCFCache::nextRecord(std::string& line) {
  for (;;) {
    const int got = readLine(line);
    if (got <= 0) return got;
    if (line[0] != '\n' && line[0] != '#') return 1;
  }
}

int VCFCache::readLine(std::string& line) {
  char piece[65536];
  line.clear();
  for (;;) {
    const int64_t n = handle_->read_until(piece, sizeof piece, '\n');
    if (n < 0) return -1;
    if (n == 0) return line.empty() ? 0 : 1;
    line.append(piece, static_cast<size_t>(n));
    if (line.back() == '\n' || static_cast<int64_t>(line.size()) >= settings().maxRecord) return 1;
  }
}

void VCFCache::pastContigEnd(const Event& e, uint32_t length) const {
  fail(formatError("Corrupted vcf file %s: the record at %s:%u lies past the end of its contig, which has %u bases by "
                   "the header's ##contig line\n",
                   path_.c_str(), printableText(e.contig()).c_str(), e.start + 1, length));
}

void VCFCache::checkAfterStop(const Event& stop, int64_t pos) {
  const std::string contig = contigAt(pos);
  char digits[16];
  const int64_t n = contig == ci_->name ? handle_->read_until(digits, sizeof digits, '\t') : 0;
  handle_->seek(pos, SEEK_SET);
  // What is not a record here is told where the record is read.
  uint64_t position = 0;
  int64_t k = 0;
  for (; k < n && digits[k] >= '0' && digits[k] <= '9'; ++k) position = position * 10 + uint64_t(digits[k] - '0');
  if (k == 0 || k + 1 != n || digits[k] != '\t' || position == 0) return;
  if (position - 1 < stop.start) unsorted(contig, static_cast<uint32_t>(position - 1), contig, stop.start);
}

void VCFCache::unsorted(const std::string& contig, uint32_t start, const std::string& beforeContig,
                        uint32_t before) const {
  // Score files are no VCF for bcftools: their owner names the run that
  // writes them again.
  const std::string fix = unsortedFix().empty() ? "sort the file by position and index it again" : unsortedFix();
  fail(formatError("Unsorted vcf file %s at %s:%u: the record before it in the file is at %s:%u; %s\n", path_.c_str(),
                   printableText(contig).c_str(), start + 1, printableText(beforeContig).c_str(), before + 1,
                   fix.c_str()));
}

void VCFCache::refuseIfUnsortedNear(int64_t pos) {
  // A line start before pos: after the first newline of the bytes of its
  // BGZF block before it (a plain file: 64 KB), else pos itself.
  const bool bgzf = hasGzExtension(path_);
  const int64_t limit = bgzf ? (pos & 0xffff) : std::min<int64_t>(pos, 65536);
  int64_t from = pos;
  std::string bytes(static_cast<size_t>(limit), '\0');
  int64_t got = 0;
  if (limit > 0 && handle_->seek(pos - limit, SEEK_SET) >= 0)
    for (int64_t n; got < limit && (n = handle_->read(&bytes[static_cast<size_t>(got)],
                                                        static_cast<size_t>(limit - got))) > 0;)
      got += n;
  const size_t nl = got == limit ? bytes.find('\n') : std::string::npos;
  if (nl != std::string::npos) from = pos - limit + static_cast<int64_t>(nl) + 1;
  // Then the lines from there to a few past pos: a record moved further
  // than that leaves the index's fault standing (with the sort in its fix).
  constexpr int kLinesPast = 64;
  std::string line, contig, previous;
  uint32_t start = 0, before = 0;
  bool have = false;
  std::set<std::string> left;  // contigs whose records ended
  char piece[65536];
  // The handle goes back to pos on every way out, the refusal's too.
  auto refuse = [&] {
    handle_->seek(pos, SEEK_SET);
    unsorted(contig, start, previous, before);
  };
  const bool readable = handle_->seek(from, SEEK_SET) >= 0;
  for (int past = 0; readable && past < kLinesPast;) {
    const int64_t at = handle_->seek(0, SEEK_CUR);
    line.clear();
    for (;;) {
      const int64_t n = handle_->read_until(piece, sizeof piece, '\n');
      if (n <= 0) break;
      line.append(piece, static_cast<size_t>(n));
      if (line.back() == '\n' || static_cast<int64_t>(line.size()) >= settings().maxRecord) break;
    }
    if (line.empty() || line.back() != '\n') break;
    if (at >= pos) ++past;
    line.back() = '\0';
    Event e;
    if (line[0] == '#' || e.parse(&line[0]) != 0) {
      have = false;
      continue;
    }
    contig = e.contig();
    start = e.start;
    if (have && contig == previous && start < before) refuse();
    if (have && contig != previous) {
      if (left.count(contig)) refuse();
      left.insert(previous);
    }
    have = true;
    previous = contig;
    before = start;
  }
  handle_->seek(pos, SEEK_SET);
}

void VCFCache::indexFault(int64_t pos, const std::string& text) {
  refuseIfUnsortedNear(pos);
  fail(text);
}

std::string VCFCache::contigAt(int64_t offset) {
  char buf[4096];
  int64_t n = handle_->seek(offset, SEEK_SET) < 0 ? -1 : handle_->read_until(buf, sizeof buf - 1, '\t');
  if (n <= 0) return std::string();
  if (buf[n - 1] != '\t') return "\n";  // no record: no tab within the first 4 KB
  return std::string(buf, static_cast<size_t>(n - 1));
}

void VCFCache::checkLineBefore(int64_t pos, Locus begin, Locus end) {
  // A BGZF offset gives the bytes of its own block before it; a plain file
  // up to 64 KB. A line that starts earlier than that cannot be told.
  const bool bgzf = hasGzExtension(path_);
  const int64_t limit = bgzf ? (pos & 0xffff) : std::min<int64_t>(pos, 65536);
  if (limit == 0) {
    handle_->seek(pos, SEEK_SET);
    return;
  }
  // The bytes just before pos, in a window that grows from a few KB until it
  // holds the line before (its newline and the one before it) or reaches the
  // limit: a query costs the line, not the whole block before it.
  std::string before;
  int64_t n = std::min<int64_t>(limit, 4096);
  size_t nl = std::string::npos;
  for (;;) {
    before.assign(static_cast<size_t>(n), '\0');
    int64_t got = 0;
    if (handle_->seek(pos - n, SEEK_SET) >= 0) {
      while (got < n) {
        const int64_t r = handle_->read(&before[static_cast<size_t>(got)], static_cast<size_t>(n - got));
        if (r <= 0) break;
        got += r;
      }
    }
    if (got != n || before.back() != '\n')
      indexFault(pos, formatError("Corrupted index for %s: it leads where no record starts; %s\n", path_.c_str(),
                                  staleIndex().c_str()));
    nl = n >= 2 ? before.rfind('\n', before.size() - 2) : std::string::npos;
    if (nl != std::string::npos || n == limit) break;
    n = std::min<int64_t>(limit, n * 4);
  }
  handle_->seek(pos, SEEK_SET);
  if (nl == std::string::npos && pos - n > 0) return;
  std::string line = before.substr(nl == std::string::npos ? 0 : nl + 1);
  line.pop_back();
  if (line.empty() || line[0] == '#') return;
  Event e;
  if (e.parse(&line[0]) != 0 || ci_->name != e.contig()) return;
  if (e.start < end && e.end > begin)
    indexFault(pos, formatError("Corrupted index for %s: it leads past the record at %s:%u; %s\n", path_.c_str(),
                                printableText(e.contig()).c_str(), e.start + 1, staleIndex().c_str()));
}

std::string VCFCache::unsortedFix() const {
  if (!orderFix_.empty()) return orderFix_;
  return form_ == kVcfRecords ? vcfSortAdvice(path_) : std::string();
}

std::string VCFCache::indexFix() const {
  if (form_ != kVcfRecords) return !orderFix_.empty() ? ": " + orderFix_ : ": index it again";
  return vcfReindexText(path_, unsortedFix());
}

std::string VCFCache::staleIndex() const {
  return "the index is damaged, or was made for another file or before the file last changed" + indexFix();
}

void VCFCache::readFailed(int64_t at) const {
  if (hasGzExtension(path_) && at >= 0 && bgzfBlockPlace(path_.c_str(), at >> 16) == BlockPlace::kInsideBlock)
    fail(formatError("Failed to read vcf file %s where its index %s%s leads: no block of the file begins there; %s\n",
                     path_.c_str(), path_.c_str(), index_->suffix(), staleIndex().c_str()));
  fail(formatError("Failed to read vcf file %s, %s\n", path_.c_str(), handle_->strerror()));
}

void VCFCache::checkPassedOver(int64_t from, int64_t to, Locus begin, Locus end) {
  if (handle_->seek(from, SEEK_SET) < 0)
    fail(formatError("Corrupted index %s%s: its linear index leads where the file cannot be read; it is damaged, or "
                     "was made for another file or before the file last changed%s\n", path_.c_str(),
                     index_->suffix(), indexFix().c_str()));
  std::string line;
  char piece[65536];
  for (int64_t at = from; at < to;) {
    const int64_t lineStart = at;
    line.clear();
    for (;;) {
      const int64_t n = handle_->read_until(piece, sizeof piece, '\n');
      if (n < 0) readFailed(lineStart);
      if (n == 0) return;  // the end of the file
      line.append(piece, static_cast<size_t>(n));
      if (line.back() == '\n' || static_cast<int64_t>(line.size()) >= settings().maxRecord) break;
    }
    at = handle_->seek(0, SEEK_CUR);
    if (line[0] == '#')
      fail(formatError("Corrupted index %s%s: its linear index leads into the header; %s\n", path_.c_str(),
                       index_->suffix(), staleIndex().c_str()));
    line.back() = '\0';
    Event e;
    // What does not parse, or lies on another contig, is the reader's to
    // report where the chunks lead; here it ends the contig's records.
    if (e.parse(&line[0]) != 0 || ci_->name != e.contig() || e.start >= end) return;
    // One that starts in the region lies in a bin of the region, whatever
    // end another reader gives it.
    if (e.start >= begin)
      indexFault(
          lineStart,
          formatError("Corrupted index %s%s: its bins leave out the record at %s:%u, which the linear index puts "
                      "among the first of %s:%u-%u; %s\n",
                      path_.c_str(), index_->suffix(), printableText(e.contig()).c_str(), e.start + 1,
                      printableText(ci_->name).c_str(), begin + 1, end, staleIndex().c_str()));
  }
}

VCFCache::VCFCache(const VCFCache& other)
    : path_(other.path_),
      index_(other.index_),
      copy_(true),
      form_(other.form_),
      columns_(other.columns_),
      contigLengths_(other.contigLengths_),
      check_(other.check_ ? new VcfRecordCheck(*other.check_) : nullptr),
      ownBlockSize_(other.ownBlockSize_),
      orderFix_(other.orderFix_) {
  handle_ = other.handle_->dup();
  if (!handle_) fail(formatError("Failed to open vcf file %s: %s\n", path_.c_str(), other.handle_->strerror()));
  statsTarget_ = other.statsTarget_ ? other.statsTarget_ : &other.stats_;
}

VCFCache::~VCFCache() {
  clear();
  if (ci_) index_->releaseContigIndex(ci_);
  if (!settings().dumpStat) return;
  if (copy_) {
    std::lock_guard<std::mutex> lock(statsMutex);
    statsTarget_->fills += stats_.fills;
    statsTarget_->seeks += stats_.seeks;
    statsTarget_->records += stats_.records;
    statsTarget_->skipped += stats_.skipped;
    statsTarget_->dropped += stats_.dropped;
    statsTarget_->fetched += stats_.fetched;
    statsTarget_->cbn = std::max(statsTarget_->cbn, stats_.cbn);
    statsTarget_->cbs = std::max(statsTarget_->cbs, stats_.cbs);
  } else {
    std::lock_guard<std::mutex> lock(statsMutex);
    std::fprintf(stderr,
                 "stat: %lu/%lu fills/seeks %lu/%lu/%lu/%lu records/skipped/dropped/fetched %lu/%lu/%lu cbs/cbn/cbz %s\n",
                 static_cast<unsigned long>(stats_.fills), static_cast<unsigned long>(stats_.seeks),
                 static_cast<unsigned long>(stats_.records), static_cast<unsigned long>(stats_.skipped),
                 static_cast<unsigned long>(stats_.dropped), static_cast<unsigned long>(stats_.fetched),
                 static_cast<unsigned long>(std::max<uint64_t>(stats_.cbs, static_cast<uint64_t>(settings().blockSize))),
                 static_cast<unsigned long>(stats_.cbn), static_cast<unsigned long>(allocatedBlocks.load()),
                 path_.c_str());
  }
}

VCFCache::Block VCFCache::newBlock(size_t size) {
  Block b;
  size_t standard = static_cast<size_t>(settings().blockSize);
  if (size <= standard) {
    auto& pool = blockPool();
    if (!pool.empty()) {
      b.data = std::move(pool.back());
      pool.pop_back();
    } else {
      b.data.reset(new char[standard]);
      ++allocatedBlocks;
    }
    b.standard = true;
    size = standard;
  } else {
    b.data.reset(new char[size]);
    stats_.cbs = std::max<uint64_t>(stats_.cbs, size);
  }
  b.capacity = static_cast<uint32_t>(size - kBlockHeader);
  b.id = nextBlockId_++;
  return b;
}

void VCFCache::releaseBlock(Block& b) {
  if (b.standard && b.data) blockPool().push_back(std::move(b.data));
  b.data.reset();
}

void VCFCache::noteBlocks() { stats_.cbn = std::max<uint64_t>(stats_.cbn, blocks_.size()); }

void VCFCache::clear() {
  noteBlocks();
  for (Block& b : blocks_) releaseBlock(b);
  blocks_.clear();
  for (const Event& e : events_)
    if (e.start >= filledTo_) ++stats_.dropped;
  events_.clear();
  eventBlocks_.clear();
  carried_.clear();
}

void VCFCache::setContig(const char* contig) {
  GenomeIndex::ContigIndex* ci = contig ? index_->getContigIndex(contig) : nullptr;
  if (ci == ci_ && ci) {
    index_->releaseContigIndex(ci);
    return;
  }
  if (ci == ci_) return;
  dropAside();
  aside_.endChecked = false;
  clear();
  windowBegin_ = filledTo_ = 0;
  continuing_ = false;
  lastStart_ = 0;
  if (ci_) index_->releaseContigIndex(ci_);
  ci_ = ci;
  endChecked_ = false;
  contigLength_ = 0xffffffffu;
  if (ci_) {
    const auto it = contigLengths_->find(ci_->name);
    if (it != contigLengths_->end()) contigLength_ = it->second;
  }
}

void VCFCache::dropBefore(Locus begin) {
  carried_.erase(std::remove_if(carried_.begin(), carried_.end(), [begin](const Carried& c) { return c.event.end <= begin; }),
                 carried_.end());
  while (!events_.empty() && events_.front().end <= begin) {
    events_.pop_front();
    eventBlocks_.pop_front();
  }
  // A record that reaches past begin holds the records read after it, and
  // their blocks, however long it is: a deletion of a megabase would keep
  // every record of that megabase, each walked again by every getEvents.
  // Where one that ended lies behind it among those that start before
  // begin, the ones that reach past begin take copies of their text and
  // all of those go.
  size_t passed = 0;
  bool ended = false;
  for (; passed < events_.size() && events_[passed].start < begin; ++passed)
    if (events_[passed].end <= begin) ended = true;
  if (ended) {
    for (size_t i = 0; i < passed; ++i) {
      const Event& e = events_[i];
      if (e.end <= begin) continue;
      const size_t size = e.offsets[Event::kSample] + std::strlen(e.samples()) + 1;
      Carried c;
      c.text.reset(new char[size]);
      std::memcpy(c.text.get(), e.line, size);
      c.event = e;
      c.event.line = c.text.get();
      c.size = size;
      carried_.push_back(std::move(c));
    }
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(passed));
    eventBlocks_.erase(eventBlocks_.begin(), eventBlocks_.begin() + static_cast<std::ptrdiff_t>(passed));
  }
  // Blocks that hold none of the records left go whole.
  const uint64_t firstKept = eventBlocks_.empty() ? nextBlockId_ : eventBlocks_.front();
  size_t drop = 0;
  while (drop < blocks_.size() && blocks_[drop].id < firstKept) releaseBlock(blocks_[drop++]);
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void VCFCache::setWindow(Locus begin, Locus end) {
  if (!aside_.blocks.empty()) dropAside();
  if (begin < windowBegin_) {
    clear();
    windowBegin_ = begin;
    filledTo_ = 0;
    continuing_ = false;
    if (end == 0) return;
    fill(begin, end, 0);
  } else {
    if (begin > windowBegin_) {
      noteBlocks();
      dropBefore(begin);
      windowBegin_ = begin;
    }
    if (filledTo_ >= end) return;
    Locus from = begin;
    if (filledTo_ != 0 && static_cast<int64_t>(begin) < static_cast<int64_t>(filledTo_) + settings().minSkip)
      from = filledTo_;
    fill(from, end, filledTo_);
  }
  filledTo_ = end;
  if (!events_.empty() && events_.back().start > filledTo_) filledTo_ = events_.back().start;
}

namespace {

// The tabs of text's n bytes, and whether a NUL byte is among them: sixteen
// bytes at a time where the processor can (every record of a window passes
// here; a byte at a time was most of the read's own time).
void countTabsAndNul(const char* text, size_t n, int* tabs, bool* nul) {
  size_t i = 0;
  int count = 0;
  bool zero = false;
#ifdef __SSE2__
  const __m128i tab = _mm_set1_epi8('\t'), none = _mm_setzero_si128();
  int zeros = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    count += __builtin_popcount(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, tab))));
    zeros |= _mm_movemask_epi8(_mm_cmpeq_epi8(v, none));
  }
  zero = zeros != 0;
#endif
  for (; i < n; ++i) {
    count += text[i] == '\t';
    zero = zero || text[i] == '\0';
  }
  *tabs = count;
  *nul = zero;
}

}  // namespace

bool VCFCache::readOnFor(Locus begin, Locus end, std::vector<GenomeIndex::Chunk>& chunks, int64_t& pos,
                         bool* checkFirst, uint32_t* binBegin, uint32_t* binEnd) {
  GenomeIndex::ContigIndex::QueryCheck qc;
  if (ci_->query(begin, end, chunks, &qc)) {
    size_t k = 0;
    while (k < chunks.size() && chunks[k].second <= pos) ++k;
    if (k < chunks.size()) {
      if (chunks[k].first > pos) {
        // A seek as a fresh query's, from the first chunk after pos; the
        // records between the two that the linear index puts among the
        // window's are passed over.
        const int64_t lead = chunks[k].first;
        if (qc.firstOffset >= 0 && std::max(qc.firstOffset, pos) < lead)
          checkPassedOver(std::max(qc.firstOffset, pos), lead, begin, end);
        pos = lead;
        checkLineBefore(pos, begin, end);
        ++stats_.seeks;
        if (k == 0) {
          *checkFirst = true;
          *binBegin = qc.binBegin;
          *binEnd = qc.binEnd;
        }
        // As after a fresh query, the read goes on from the first record
        // only where it starts before end: one past it may follow records
        // passed over that a later window needs.
        continuing_ = false;
      }
      chunks.assign(1, GenomeIndex::Chunk(pos, ci_->endOffset));
      return true;
    }
  }
  // Nothing from pos on is of the window: its records are those held. The
  // next read queries afresh.
  continuing_ = false;
  return false;
}

void VCFCache::fill(Locus begin, Locus end, Locus resumeFrom) {
  if (!ci_) return;
  ++stats_.fills;
  std::vector<GenomeIndex::Chunk> chunks;
  int64_t pos = handle_->seek(0, SEEK_CUR);
  bool checkFirst = false;  // the first record, in the bin of the first chunk
  uint32_t binBegin = 0, binEnd = 0;
  if (continuing_ && begin == resumeFrom) {
    chunks.emplace_back(pos, ci_->endOffset);
  } else if (continuing_) {
    // A step ahead from a read that went on from its query: every record
    // before pos that reaches the window is held still, so the index's
    // chunks count from pos on. Where they lead back before it (to a long
    // record read there, or into a wide bin) the read goes on from pos,
    // not over those records again.
    if (!readOnFor(begin, end, chunks, pos, &checkFirst, &binBegin, &binEnd)) return;
  } else {
    continuing_ = false;
    clear();
    GenomeIndex::ContigIndex::QueryCheck qc;
    const bool any = ci_->query(begin, end, chunks, &qc) && !chunks.empty();
    // The records between where the linear index puts the region's first
    // one and where the bins lead are passed over: none may be of the region.
    if (qc.firstOffset >= 0 && qc.firstOffset < (any ? chunks[0].first : INT64_MAX))
      checkPassedOver(qc.firstOffset, any ? chunks[0].first : INT64_MAX, begin, end);
    if (!any) return;
    pos = chunks[0].first;
    // The index must not lead past a record of the window: the one before
    // is checked where it can be read.
    checkLineBefore(pos, begin, end);
    ++stats_.seeks;
    lastStart_ = 0;
    binBegin = qc.binBegin;
    binEnd = qc.binEnd;
    checkFirst = true;
  }
  size_t ck = 0;
  const size_t standard = static_cast<size_t>(settings().blockSize);
  const int64_t maxRecord = settings().maxRecord;
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < 2)
    blocks_.push_back(newBlock(ownBlockSize_ ? ownBlockSize_ : standard));
  while (begin < end && ck < chunks.size()) {
    if (chunks[ck].second <= pos) {
      while (ck < chunks.size() && chunks[ck].second <= pos) ++ck;
      if (ck == chunks.size()) {
        // Where the index ends the contig, its records must end as well.
        if (continuing_ && !endChecked_ && pos >= ci_->endOffset) {
          endChecked_ = true;
          const std::string next = contigAt(pos);
          handle_->seek(pos, SEEK_SET);
          if (next == ci_->name)
            indexFault(pos, formatError("Corrupted index for %s: records of %s go on past where it ends them; %s\n",
                                        path_.c_str(), printableText(next).c_str(), staleIndex().c_str()));
        }
        break;
      }
      if (pos < chunks[ck].first) {
        pos = chunks[ck].first;
        handle_->seek(pos, SEEK_SET);
        ++stats_.seeks;
      }
    }
    // One line into the free space of the last block, moved to a larger
    // fresh block when it does not fit.
    Block* b = &blocks_.back();
    size_t have = 0;
    const int64_t lineStart = pos;
    for (;;) {
      char* dst = b->data.get() + b->used;
      size_t room = b->capacity - b->used - 1;
      int64_t n = handle_->read_until(dst + have, room - have, '\n');
      if (n < 0) readFailed(lineStart);
      if (n == 0) {
        if (have) fail(formatError("Truncated vcf file %s\n", path_.c_str()));
        return;  // end of file
      }
      have += static_cast<size_t>(n);
      if (dst[have - 1] == '\n') break;
      if (have < room) fail(formatError("Truncated vcf file %s\n", path_.c_str()));
      // The line goes on: a fresh block, twice as large when the line alone
      // fills one.
      size_t size = b->used == 0 ? static_cast<size_t>(b->capacity + kBlockHeader) * 2 : standard;
      if (b->used == 0 && static_cast<int64_t>(b->capacity + kBlockHeader) >= maxRecord)
        fail(formatError("Cannot handle vcf lines longer than %d in file %s\n", static_cast<int>(maxRecord),
                         path_.c_str()));
      if (static_cast<int64_t>(size) > maxRecord) size = static_cast<size_t>(maxRecord);
      if (size < have + 2 + kBlockHeader) size = have + 2 + kBlockHeader;
      if (b->used == 0) ownBlockSize_ = size > standard ? static_cast<uint32_t>(size) : 0;
      Block fresh = newBlock(size);
      std::memcpy(fresh.data.get(), dst, have);
      if (b->used == 0) {
        releaseBlock(*b);
        blocks_.back() = std::move(fresh);
      } else {
        blocks_.push_back(std::move(fresh));
      }
      b = &blocks_.back();
    }
    char* line = b->data.get() + b->used;
    line[have - 1] = '\0';
    pos = handle_->seek(0, SEEK_CUR);
    // The index leads to records only; a header line here means it points
    // into the header or the file is not what it indexes.
    if (line[0] == '#')
      fail(formatError("Corrupted index for %s: it leads to a header line; %s\n", path_.c_str(),
                       staleIndex().c_str()));
    ++stats_.records;
    // The record is split as C strings: a NUL byte inside would cut a
    // column short and pass the rest off as empty columns.
    int tabs = 0;
    bool nul = false;
    countTabsAndNul(line, have - 1, &tabs, &nul);
    if (nul) fail(formatError("Corrupted vcf file %s: a record with a NUL byte\n", path_.c_str()));
    if (columns_ > 0 && tabs + 1 != columns_)
      fail(formatError("Corrupted vcf file %s: a record without the header's %d columns\n", path_.c_str(), columns_));
    Event e;
    if (e.parse(line) != 0)
      fail(formatError("Corrupted vcf file %s: a record that does not parse: %s\n", path_.c_str(),
                       printableText(std::string_view(line).substr(0, 60)).c_str()));
    if (ci_->name != e.contig())
      indexFault(lineStart,
                 formatError("Corrupted index for %s: it leads to the record at %s:%u for contig %s; %s\n",
                             path_.c_str(), printableText(e.contig()).c_str(), e.start + 1,
                             printableText(ci_->name).c_str(), staleIndex().c_str()));
    // POS may name the base after the contig's last (its end, by the
    // format's rules); a record past that is damaged.
    if (e.start > contigLength_) pastContigEnd(e, contigLength_);
    if (checkFirst) {
      // The first record of a chunk is one of its bin's.
      checkFirst = false;
      if (e.start < binBegin || e.start >= binEnd)
        indexFault(lineStart,
                   formatError("Corrupted index %s%s: a chunk of the bin of %s:%u-%u leads to the record at %s:%u; "
                               "%s\n",
                               path_.c_str(), index_->suffix(), printableText(ci_->name).c_str(), binBegin + 1, binEnd,
                               printableText(e.contig()).c_str(), e.start + 1, staleIndex().c_str()));
    }
    if (e.start < lastStart_) unsorted(e.contig(), e.start, e.contig(), lastStart_);
    if (const char* why = check_ ? check_->check(e) : nullptr)
      fail(formatError("Corrupted vcf file %s: the record at %s:%u has %s\n", path_.c_str(),
                       printableText(e.contig()).c_str(),
                       e.start + 1, why));
    lastStart_ = e.start;
    if (e.start >= end) {
      // The record that ends the read: in a sorted file none after it lies
      // before it, so neither the next read on from here nor one from the
      // index can miss a record. A position damaged upwards would hide the
      // records that follow it: the next one is read against it.
      checkAfterStop(e, pos);
    }
    if (!continuing_) {
      if (e.start >= end) {
        ++stats_.dropped;
        break;
      }
      chunks.assign(1, GenomeIndex::Chunk(pos, ci_->endOffset));
      ck = 0;
      continuing_ = true;
    }
    begin = e.start;
    if (e.end <= windowBegin_) {
      ++stats_.skipped;
      continue;
    }
    b->used += static_cast<uint32_t>(have);
    // Blocks grown for a long line stay grown while lines are long; a short
    // one brings them back to the standard size, so that one long record (a
    // deletion of a megabase) does not make every later block hold many
    // windows' records.
    if (ownBlockSize_ && have * 4 <= standard) ownBlockSize_ = 0;
    events_.push_back(e);
    eventBlocks_.push_back(b->id);
    if (b->capacity - b->used < 64) blocks_.push_back(newBlock(ownBlockSize_ ? ownBlockSize_ : standard));
  }
}

void VCFCache::getEvents(Locus begin, Locus end, std::vector<const Event*>& out) const {
  // The carried records were read before all the others.
  for (const Carried& c : carried_) {
    if (c.event.start >= end) break;
    if (c.event.end > begin) {
      out.push_back(&c.event);
      ++stats_.fetched;
    }
  }
  for (const Event& e : events_) {
    if (e.start >= end) break;
    if (e.end > begin) {
      out.push_back(&e);
      ++stats_.fetched;
    }
  }
}

size_t VCFCache::heldBytes() const {
  size_t n = 0;
  for (const std::deque<Block>* blocks : {&blocks_, &aside_.blocks})
    for (const Block& b : *blocks) n += b.capacity + kBlockHeader;
  for (const Carried& c : carried_) n += c.size;
  return n;
}

void VCFCache::swapHeld(Held& other) {
  std::swap(windowBegin_, other.windowBegin);
  std::swap(filledTo_, other.filledTo);
  events_.swap(other.events);
  eventBlocks_.swap(other.eventBlocks);
  carried_.swap(other.carried);
  blocks_.swap(other.blocks);
  std::swap(continuing_, other.continuing);
  std::swap(endChecked_, other.endChecked);
  std::swap(lastStart_, other.lastStart);
}

void VCFCache::dropAside() {
  swapHeld(aside_);
  clear();
  swapHeld(aside_);
}

void VCFCache::readAside(Locus begin, Locus end, std::vector<const Event*>& out) {
  const int64_t at = handle_->seek(0, SEEK_CUR);
  swapHeld(aside_);
  struct Back {
    VCFCache* cache;
    int64_t at;
    ~Back() {
      cache->swapHeld(cache->aside_);
      cache->handle_->seek(at, SEEK_SET);
    }
  } back{this, at};
  clear();
  windowBegin_ = begin;
  filledTo_ = 0;
  continuing_ = false;
  if (end > begin) fill(begin, end, 0);
  filledTo_ = end;
  getEvents(begin, end, out);
}

void VCFCache::readHeader(VCFHeader& header) {
  int64_t pos = handle_->seek(0, SEEK_CUR);
  handle_->seek(0, SEEK_SET);
  header.read(handle_.get());
  handle_->seek(pos, SEEK_SET);
}

VCFCache::Event* VCFCache::readFirstRecord(VCFHeader& header, std::vector<char>& buffer, bool check) {
  int64_t saved = handle_->seek(0, SEEK_CUR);
  handle_->seek(0, SEEK_SET);
  header.read(handle_.get());
  std::string line;
  char piece[65536];
  Event* result = nullptr;
  for (;;) {
    line.clear();
    bool complete = false;
    for (;;) {
      int64_t n = handle_->read_until(piece, sizeof piece, '\n');
      if (n < 0) fail(formatError("Failed to read vcf file %s, %s\n", path_.c_str(), handle_->strerror()));
      if (n == 0) break;
      line.append(piece, static_cast<size_t>(n));
      if (line.back() == '\n') {
        complete = true;
        break;
      }
      if (static_cast<int64_t>(line.size()) >= settings().maxRecord)
        fail(formatError("Cannot handle vcf lines longer than %ld in file %s\n", static_cast<long>(settings().maxRecord),
                         path_.c_str()));
    }
    if (line.empty()) break;
    if (!complete) fail(formatError("Truncated vcf file %s\n", path_.c_str()));
    if (line[0] == '#') continue;
    line.back() = '\0';
    buffer.resize(sizeof(Event) + line.size());
    Event* e = new (buffer.data()) Event();
    char* text = buffer.data() + sizeof(Event);
    std::memcpy(text, line.data(), line.size());
    if (e->parse(text) != 0)
      fail(formatError("Corrupted vcf file %s: a record that does not parse: %s\n", path_.c_str(),
                       printableText(std::string_view(text).substr(0, 60)).c_str()));
    if (check) checkRecord(*e);
    result = e;
    break;
  }
  handle_->seek(saved, SEEK_SET);
  return result;
}

void VCFCache::checkRecord(const Event& e) const {
  if (const char* why = check_ ? check_->check(e) : nullptr)
    fail(formatError("Corrupted vcf file %s: the record at %s:%u has %s\n", path_.c_str(),
                     printableText(e.contig()).c_str(), e.start + 1, why));
}

const std::vector<Contig>* chooseContigGroup(const std::map<std::string, std::vector<Contig>>& groups,
                                             const std::vector<Contig>& indexContigs) {
  if (groups.empty()) return nullptr;
  if (groups.size() == 1) return &groups.begin()->second;
  std::set<std::string> names;
  for (const Contig& c : indexContigs) names.insert(c.name);
  const std::vector<Contig>* best = &groups.begin()->second;
  size_t bestShared = 0;
  for (const auto& g : groups) {
    size_t shared = 0;
    for (const Contig& c : g.second) shared += names.count(c.name);
    if (shared > bestShared) {
      best = &g.second;
      bestShared = shared;
    }
  }
  return best;
}

bool VCFCache::compareContigs(VCFHeader& header, const std::vector<Contig>& reference,
                              const std::map<std::string, int32_t>& referenceIndex, bool strict,
                              ContigMismatch* mismatch) {
  auto groups = header.contigMap();
  const std::vector<Contig>* group = chooseContigGroup(groups, index_->contigs());
  if (!group) return true;
  bool ok = true;
  size_t matched = 0;
  ContigMismatch first;
  // The first of each kind: of another length before no length before
  // missing from the reference (ContigMismatch).
  auto note = [&](ContigMismatch::Kind kind, const std::string& name, uint32_t headerLength, uint32_t length) {
    if (first.kind != ContigMismatch::kNone && first.kind <= kind) return;
    first.kind = kind;
    first.name = name;
    first.headerLength = headerLength;
    first.referenceLength = length;
  };
  // A contig's printable name is made only where it is reported: a run
  // opens thousands of VCFs of many contigs that fit.
  for (const Contig& c : *group) {
    auto it = referenceIndex.find(c.name);
    if (it == referenceIndex.end() || it->second < 0 || static_cast<size_t>(it->second) >= reference.size()) {
      ++first.notInReference;
      if (strict) {
        const std::string name = printableText(c.name);
        std::fprintf(stderr, "Contig %s from the vcf file %s is not present in the reference\n", name.c_str(),
                     path_.c_str());
        note(ContigMismatch::kNotInReference, name, c.length, 0);
        ok = false;
      }
      continue;
    }
    const uint32_t length = reference[static_cast<size_t>(it->second)].length;
    if (c.length == 0xffffffffu || c.length == length) {
      ++matched;
    } else {
      const std::string name = printableText(c.name);
      std::fprintf(stderr, "Contig %s has a different size in the vcf file %s than in the reference\n", name.c_str(),
                   path_.c_str());
      note(c.length == 0 ? ContigMismatch::kNoLength : ContigMismatch::kLength, name, c.length, length);
      ok = false;
    }
  }
  if (!group->empty() && matched == 0)
    std::fprintf(stderr, "Warning: Contigs in the vcf file %s do not match any contigs in the reference\n",
                 path_.c_str());
  if (mismatch) *mismatch = ok ? ContigMismatch() : first;
  return ok;
}

bool VCFCache::checkContigs(const std::vector<Contig>& reference, const std::map<std::string, int32_t>& referenceIndex,
                            bool strict, ContigMismatch* mismatch) {
  VCFHeader header;
  readHeader(header);
  return compareContigs(header, reference, referenceIndex, strict, mismatch);
}

void VCFCache::requireContigs(const FAHandle* reference, bool strict, const std::string& lead, VcfUse use) {
  if (!reference) return;
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> positions;
  reference->getContigs(&contigs, &positions);
  ContigMismatch mismatch;
  if (!checkContigs(contigs, positions, strict, &mismatch))
    throw std::invalid_argument(contigRefusal(lead, mismatch, path_, reference->path(), reference->index().path(),
                                              "the file", otherReferenceRemedy(use)));
}

const std::vector<Contig>& VCFCache::getContigs() {
  const std::vector<Contig>& contigs = index_->contigs();
  if (copy_ || contigs.empty() || contigs[0].length != 0) return contigs;
  VCFHeader header;
  readHeader(header);
  auto groups = header.contigMap();
  const std::vector<Contig>* group = chooseContigGroup(groups, contigs);
  if (!group) return contigs;
  std::vector<Contig> updated = contigs;
  for (Contig& c : updated)
    for (const Contig& g : *group)
      if (std::strcmp(g.name, c.name) == 0) c.length = g.length;
  index_->setContigs(updated);
  return index_->contigs();
}

void VCFCache::setCacheBlockSize(unsigned n) {
  uint64_t size = 1;
  while (size <= n) size <<= 1;
  ownBlockSize_ = size > static_cast<uint64_t>(settings().blockSize) ? static_cast<uint32_t>(size) : 0;
}

bool VCFCache::hasRecords() {
  const int64_t saved = handle_->seek(0, SEEK_CUR);
  handle_->seek(0, SEEK_SET);
  VCFHeader header;
  header.read(handle_.get());
  std::string line;
  const int found = nextRecord(line);
  if (found < 0) fail(formatError("Failed to read vcf file %s, %s\n", path_.c_str(), handle_->strerror()));
  handle_->seek(saved, SEEK_SET);
  return found > 0;
}

VcfContigNames vcfContigNames(const char* path) {
  VCFCache cache(path, GenomeIndex::Param());
  VcfContigNames out;
  out.records = cache.hasRecords();
  const std::vector<Contig>& indexed = cache.index()->contigs();
  if (out.records)
    for (const Contig& c : indexed) out.names.push_back(c.name);
  if (out.names.empty()) {
    VCFHeader header;
    cache.readHeader(header);
    const auto groups = header.contigMap();
    if (const std::vector<Contig>* group = chooseContigGroup(groups, indexed))
      for (const Contig& c : *group) out.names.push_back(c.name);
  }
  return out;
}

void requireVcfContigs(const FAHandle* reference, const std::string& path, bool strict, const std::string& lead,
                       VcfUse use) {
  if (!reference) return;
  VCFCache(path.c_str(), GenomeIndex::Param()).requireContigs(reference, strict, lead, use);
}
