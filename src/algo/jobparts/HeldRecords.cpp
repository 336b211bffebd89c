#include "algo/jobparts/HeldRecords.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "algo/jobparts/ContentHash.h"
#include "algo/jobparts/RecordForm.h"
#include "base/ResourceFailure.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramFormat.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramIo.h"
#include "readdata/cram/CramSliceCache.h"
#include "readdata/cram/CramStructs.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/BgzfFormat.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/Tabix.h"

namespace {

// How much of a file's end is read first for its last records; each round
// that finds too few reads four times as much.
constexpr int64_t kFirstTail = int64_t(256) << 10;
// The longest BAM record or VCF line taken: longer, the file is taken for
// damaged.
constexpr uint32_t kLongestRecord = uint32_t(1) << 28;
// The fixed part of a BAM record after its length word.
constexpr size_t kBamCore = 32;
// The width of a window of an index's linear index, as a shift.
constexpr int kWindowShift = BamIndex::kLinearShift;
// The most records passed over to reach one place's: more, the index is
// taken for one that does not lead there.
constexpr int64_t kMostPassed = int64_t(1) << 18;
// The VCF lines read before a place from which the blocks ahead are probed
// for a later start: about a block's worth.
constexpr int64_t kPassedBeforeProbing = 1024;

// A file's records at its ends, each by its form (BAM: bamFields; VCF: the
// line), in whole groups of one position: the first kEndRecords, and where
// the file holds more, the last kEndRecords.
struct Ends {
  explicit Ends(FormKind kind) : first(kEndRecords, kind), last(kEndRecords, kind) {}
  PositionGroups first;
  PositionGroups last;
  bool more = false;  // records follow the first ones
};

// Gives records (forms, in file order) to last from the last back, moving
// them out; whether what it took ends at a group's edge, so that no more
// records before them could change it.
bool takeFromEnd(std::vector<std::string>* records, PositionGroups* last) {
  for (auto r = records->rbegin(); r != records->rend(); ++r)
    if (!last->take(std::move(*r))) return true;
  return false;
}

uint32_t le32(const unsigned char* p) { return bgzf::le32(p); }

// A VCF line without its line end.
std::string lineText(const char* text, size_t n) {
  if (n > 0 && text[n - 1] == '\n') --n;
  if (n > 0 && text[n - 1] == '\r') --n;
  return std::string(text, n);
}

// Whether a VCF header line is one of those the content holds.
bool definitionLine(const std::string& line) {
  static const char* const kKept[] = {"##fileformat=", "##contig=", "##INFO=", "##FORMAT=", "##FILTER=", "##ALT=",
                                      "#CHROM"};
  return std::any_of(std::begin(kKept), std::end(kKept),
                     [&](const char* key) { return line.compare(0, strlen(key), key) == 0; });
}

// One file's kind: how its header and records read.
class Format {
 public:
  virtual ~Format() = default;
  // Reads the header from the start of in into hash, then the first
  // records into ends (and whether more follow); false where they do not
  // read.
  virtual bool readStart(BGZFHandle* in, ContentHash* hash, Ends* ends) = 0;
  // The records of data, the data of blocks that end the file (whole: from
  // its start, header and all), in order: every record whole where whole,
  // else those of the chain that reaches data's end; false where none
  // does.
  virtual bool records(const std::string& data, bool whole, std::vector<std::string>* out) = 0;
  // The records of contig `contig` (of contigs()) that start at or after
  // the 0-based position `at`, read from the virtual offset from on (no
  // later than the first of them), each by its form, given to out until it
  // takes no more or the contig ends. False where they do not read, or
  // where more than kMostPassed records come before them.
  virtual bool recordsFrom(BGZFHandle* in, int64_t from, size_t contig, int64_t at, PositionGroups* out) = 0;

  // Whether recordsFrom finds its records itself, from no index of the
  // BAM or VCF kind (a CRAM file's .crai): its offset is then 0.
  virtual bool seeksItself() const { return false; }

  // How many records without a place (the unplaced reads, which a file
  // sorted by position ends with) the file holds: those its index counts
  // (indexed; 0 where it says none or does not say), else those from the
  // virtual offset from on, counted. False where they do not read, a
  // record there has a place, or more than kMostPassed are to be counted
  // (what the index does not say then costs the file its second digest,
  // not a read of all its unplaced reads). A file of variants has none.
  virtual bool unplacedCount(BGZFHandle*, int64_t /*indexed*/, int64_t /*from*/, int64_t* count) {
    *count = 0;
    return true;
  }

  // The contigs of the header with their lengths (0: not known).
  const std::vector<std::pair<std::string, int64_t>>& contigs() const { return contigs_; }
  // The virtual offset of the first record (after readStart).
  int64_t dataStart() const { return dataStart_; }

 protected:
  std::vector<std::pair<std::string, int64_t>> contigs_;
  int64_t dataStart_ = 0;
};

class BamFormat final : public Format {
 public:
  bool readStart(BGZFHandle* in, ContentHash* hash, Ends* ends) override {
    unsigned char word[4];
    if (!read(in, word, 4) || memcmp(word, "BAM\1", 4) != 0 || !read(in, word, 4)) return false;
    std::string text(le32(word), '\0');
    if (text.size() > kLongestRecord || !read(in, &text[0], text.size()) || !read(in, word, 4)) return false;
    refs_ = int32_t(le32(word));
    if (refs_ < 0) return false;
    hash->add("BAM", 3);
    hash->addNumber(refs_);
    for (int32_t r = 0; r < refs_; ++r) {
      if (!read(in, word, 4) || le32(word) > kLongestRecord) return false;
      std::string name(le32(word), '\0');
      if (!read(in, &name[0], name.size()) || !read(in, word, 4)) return false;
      hash->add(name.data(), name.size());
      hash->add(word, 4);
      contigs_.emplace_back(name.substr(0, name.find('\0')), int64_t(le32(word)));
    }
    dataStart_ = in->tell();
    addReadGroupLines(text, hash);
    std::string record;
    for (;;) {
      const int64_t got = in->read(word, 4);
      if (got == 0) return true;
      if (got != 4 || le32(word) < kBamCore || le32(word) > kLongestRecord) return false;
      record.assign(4 + size_t(le32(word)), '\0');
      memcpy(&record[0], word, 4);
      std::string fields;
      if (!read(in, &record[4], record.size() - 4) ||
          !bamFields(reinterpret_cast<const unsigned char*>(record.data()), record.size(), refs_, &fields))
        return false;
      if (!ends->first.take(std::move(fields))) {
        ends->more = true;
        return true;
      }
    }
  }

  bool records(const std::string& data, bool whole, std::vector<std::string>* out) override {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const size_t n = data.size();
    out->clear();
    std::string fields;
    if (whole) {
      // After the header: its magic, text, contig count and contigs.
      if (n < 12) return false;
      size_t at = 8 + size_t(le32(p + 4));
      if (at + 4 > n || int32_t(le32(p + at)) != refs_) return false;
      at += 4;
      for (int32_t r = 0; r < refs_; ++r) {
        if (at + 4 > n) return false;
        at += 8 + size_t(le32(p + at));
      }
      while (at < n) {
        if (at + 4 > n || le32(p + at) > n - at - 4 || !bamFields(p + at, 4 + le32(p + at), refs_, &fields))
          return false;
        out->push_back(fields);
        at += 4 + le32(p + at);
      }
      return at == n;
    }
    // The places from which record lengths lead to the end, then the first
    // of them from which every record reads as one.
    std::vector<bool> ends(n + 1, false);
    ends[n] = true;
    for (size_t at = n >= 4 ? n - 3 : 0; at-- > 0;) {
      const uint64_t next = at + 4 + uint64_t(le32(p + at));
      ends[at] = le32(p + at) >= kBamCore && next <= n && ends[next];
    }
    for (size_t start = 0; start < n; ++start) {
      if (!ends[start]) continue;
      size_t at = start;
      while (at < n && bamFields(p + at, 4 + le32(p + at), refs_, &fields)) {
        out->push_back(fields);
        at += 4 + le32(p + at);
      }
      if (at == n) return true;
      out->clear();
    }
    return false;
  }

  bool recordsFrom(BGZFHandle* in, int64_t from, size_t contig, int64_t at, PositionGroups* out) override {
    if (in->seek(std::max(from, dataStart_), SEEK_SET) < 0) return false;
    unsigned char word[4];
    std::string record, fields;
    for (int64_t passed = 0;; ++passed) {
      const int64_t got = in->read(word, 4);
      if (got == 0) return true;
      if (got != 4 || le32(word) < kBamCore || le32(word) > kLongestRecord || passed > kMostPassed) return false;
      record.assign(4 + size_t(le32(word)), '\0');
      memcpy(&record[0], word, 4);
      const auto* p = reinterpret_cast<const unsigned char*>(record.data());
      if (!read(in, &record[4], record.size() - 4) || !bamFields(p, record.size(), refs_, &fields)) return false;
      const int32_t tid = int32_t(le32(p + 4)), pos = int32_t(le32(p + 8));
      // Records of the contigs before it, or before the place, lead to it;
      // those of later contigs, or without one, end it.
      if (tid >= 0 && size_t(tid) < contig) continue;
      if (tid < 0 || size_t(tid) > contig) return true;
      if (pos >= at && !out->take(std::move(fields))) return true;
    }
  }

  bool unplacedCount(BGZFHandle* in, int64_t indexed, int64_t from, int64_t* count) override {
    *count = indexed;
    if (indexed > 0) return true;
    // An index that counts none, or is of an indexer that does not count:
    // what follows the placed records is read, most often nothing.
    if (in->seek(std::max(from, dataStart_), SEEK_SET) < 0) return false;
    unsigned char word[4];
    std::string record;
    for (;;) {
      const int64_t got = in->read(word, 4);
      if (got == 0) return true;
      if (got != 4 || le32(word) < kBamCore || le32(word) > kLongestRecord) return false;
      record.resize(size_t(le32(word)));
      if (!read(in, &record[0], record.size()) ||
          int32_t(le32(reinterpret_cast<const unsigned char*>(record.data()))) != -1 || *count == kMostPassed)
        return false;
      ++*count;
    }
  }

 private:
  static bool read(BGZFHandle* in, void* buf, size_t n) { return in->read(buf, n) == int64_t(n); }
  int32_t refs_ = 0;  // the contigs of its header
};

class VcfFormat final : public Format {
 public:
  // The file is fd, of size bytes: a place far past its index's offset is
  // reached by probing the blocks ahead.
  VcfFormat(int fd, int64_t size) : fd_(fd), size_(size) {}

  bool readStart(BGZFHandle* in, ContentHash* hash, Ends* ends) override {
    hash->add("VCF", 3);
    std::string line;
    bool header = true;
    for (;;) {
      const int64_t lineAt = in->tell();
      if (!readLine(in, &line)) return false;
      if (line.empty()) return true;  // the end
      const std::string text = lineText(line.data(), line.size());
      if (header && text[0] == '#') {
        if (definitionLine(text)) hash->add(text + "\n");
        if (text.compare(0, 13, "##contig=<ID=") == 0) contigs_.push_back(contigLine(text));
        continue;
      }
      if (header) dataStart_ = lineAt;
      header = false;
      if (!ends->first.take(text)) {
        ends->more = true;
        return true;
      }
    }
  }

  bool records(const std::string& data, bool whole, std::vector<std::string>* out) override {
    out->clear();
    // Without the file's start, the data may begin inside a line.
    size_t at = whole ? 0 : data.find('\n');
    if (at == std::string::npos) return false;
    if (!whole) ++at;
    while (at < data.size()) {
      size_t end = data.find('\n', at);
      end = end == std::string::npos ? data.size() : end + 1;
      if (data[at] != '#') out->push_back(lineText(data.data() + at, end - at));
      at = end;
    }
    return true;
  }

  bool recordsFrom(BGZFHandle* in, int64_t from, size_t contig, int64_t at, PositionGroups* out) override {
    if (in->seek(std::max(from, dataStart_), SEEK_SET) < 0) return false;
    const std::string& name = contigs_[contig].first;
    std::string line;
    bool met = false;  // a record of the contig was read
    for (int64_t passed = 0;; ++passed) {
      // Lines read on and on before the place: an index whose bins were
      // merged into wide ones, or a long deletion, led far before it.
      if (passed == kPassedBeforeProbing) {
        const int64_t lineAt = in->tell(), ahead = lineBefore(lineAt, name, at);
        if (ahead > lineAt && in->seek(ahead, SEEK_SET) < 0) return false;
      }
      if (!readLine(in, &line) || passed > kMostPassed) return false;
      if (line.empty()) return true;
      const std::string text = lineText(line.data(), line.size());
      const size_t tab = text.find('\t');
      if (text.empty() || text[0] == '#' || tab == std::string::npos) return false;
      // Records of the contigs before it lead to it; the next contig's end it.
      if (text.compare(0, tab, name) != 0) {
        if (met) return true;
        continue;
      }
      met = true;
      const int64_t pos = std::atoll(text.c_str() + tab + 1);
      if (pos - 1 >= at && !out->take(text)) return true;
    }
  }

 private:
  // The name and length of a ##contig line (length 0 where it says none).
  static std::pair<std::string, int64_t> contigLine(const std::string& text) {
    const size_t from = 13, end = text.find_first_of(",>", from);
    std::string name = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    int64_t length = 0;
    const size_t key = text.find(",length=");
    if (key != std::string::npos) length = std::max<int64_t>(0, std::atoll(text.c_str() + key + 8));
    return {std::move(name), length};
  }

  // The virtual offset of a line of contig `name` that starts before the
  // 0-based position at, as late as a few blocks before the first line
  // that starts at or after it, from the line start `from` of that contig
  // on (from itself where no later one is found): blocks ahead are probed
  // at doubling distances, then halving ones between the last probe before
  // the place and the first after. Lines come by their start, so every
  // line before a probe's lies before the place where the probe's does.
  int64_t lineBefore(int64_t from, const std::string& name, int64_t at) const {
    int64_t before = from, low = from >> 16, high = size_, step = bgzf::kMaxBlockSize;
    bool doubling = true;
    std::string contig;
    while (high - low > 2 * int64_t(bgzf::kMaxBlockSize)) {
      const int64_t probe = doubling && low + step < high ? low + step : low + (high - low) / 2;
      int64_t line = 0, pos = 0;
      if (!lineAfter(probe, &line, &contig, &pos)) break;
      if (contig == name && pos - 1 < at && line > before) {
        before = line;
        low = line >> 16;
        step *= 2;
      } else {
        high = probe;
        doubling = false;
      }
    }
    return before;
  }

  // The first line that starts after a line end in the first BGZF block at
  // or after byte `at` of the file: its virtual offset, contig and 1-based
  // position; false where none reads there. A block is told by its header
  // and the next one (or the file's end) where its length says.
  bool lineAfter(int64_t at, int64_t* offset, std::string* contig, int64_t* pos) const {
    const int64_t kBlock = bgzf::kMaxBlockSize, n = std::min<int64_t>(size_ - at, 3 * kBlock);
    if (n < bgzf::kHeaderSize) return false;
    std::vector<unsigned char> bytes(static_cast<size_t>(n));
    if (!readFileAt(fd_, bytes.data(), n, at)) return false;
    // The length of the block at p of bytes, 0 for none.
    auto blockAt = [&](int64_t p) -> int64_t {
      if (p + bgzf::kHeaderSize > n) return 0;
      const unsigned char* h = bytes.data() + p;
      return h[0] == 0x1f && bgzf::validHeader(h) ? int64_t(bgzf::le16(h + 16)) + 1 : 0;
    };
    for (int64_t p = 0; p < kBlock && p + bgzf::kHeaderSize <= n; ++p) {
      const int64_t length = blockAt(p);
      if (length == 0 || (at + p + length != size_ && blockAt(p + length) == 0)) continue;
      // This block's data and the next's, where the line goes on there.
      std::string data;
      int64_t firstLength = -1;
      for (int64_t b = p; b < p + 2 * kBlock && blockAt(b) > 0 && b + blockAt(b) <= n; b += blockAt(b)) {
        unsigned char block[bgzf::kMaxBlockSize];
        const int got = bgzf_decompress_block(block, &bytes[size_t(b)], int(blockAt(b)));
        if (got < 0) return false;
        data.append(reinterpret_cast<const char*>(block), size_t(got));
        if (firstLength < 0) firstLength = got;
        if (b > p) break;
      }
      const size_t lineEnd = data.find('\n');
      if (firstLength < 0 || lineEnd == std::string::npos || int64_t(lineEnd) >= firstLength) return false;
      const size_t start = lineEnd + 1, tab = data.find('\t', start);
      if (tab == std::string::npos || data.find_first_of("\t\n", tab + 1) == std::string::npos) return false;
      *contig = data.substr(start, tab - start);
      *pos = std::atoll(data.c_str() + tab + 1);
      const int64_t block = at + p;
      *offset = int64_t(start) < firstLength ? block << 16 | int64_t(start)
                                             : (block + length) << 16 | (int64_t(start) - firstLength);
      return true;
    }
    return false;
  }

  // The next line with its line feed (none on a last line without one);
  // empty at the end; false where the file does not read.
  static bool readLine(BGZFHandle* in, std::string* line) {
    line->clear();
    char buf[1 << 16];
    for (;;) {
      const int64_t n = in->read_until(buf, sizeof buf, '\n');
      if (n < 0) return false;
      if (n == 0) return true;
      line->append(buf, size_t(n));
      if (buf[n - 1] == '\n') return true;
      if (line->size() > kLongestRecord) return false;
    }
  }

  int fd_;
  int64_t size_;
};

// The reference a CRAM file's records are decoded against: the run's.
struct HeldReference {
  std::mutex mutex;
  std::string path;
};

HeldReference& heldReference() {
  static HeldReference* r = new HeldReference;  // never destroyed: the process may end with quick_exit
  return *r;
}

// The BAM form of the decoded record rec (its length word first): what
// bamFields reads, so that the same read has the same fields in a CRAM
// file as in a BAM file. The name is kept to its NUL, whatever padding the
// decoder gives it.
std::string bamBytes(const bam1_t& rec) {
  const bam1_core_t& c = rec.core;
  const size_t given = c.l_qname;
  if (given == 0 || given > size_t(std::max(rec.data_len, 0))) return std::string();
  // CIGAR, bases, qualities and tags.
  const size_t rest = size_t(rec.data_len) - given;
  const size_t name = strnlen(reinterpret_cast<const char*>(rec.data), given - 1) + 1;
  std::string out(4 + kBamCore + name + rest, '\0');
  auto put = [&](size_t at, uint32_t v, int width) {
    for (int k = 0; k < width; ++k) out[at + size_t(k)] = char(v >> (8 * k));
  };
  put(0, uint32_t(out.size() - 4), 4);
  put(4, uint32_t(c.tid), 4);
  put(8, uint32_t(c.pos), 4);
  put(12, uint32_t(name), 1);
  put(13, c.qual, 1);
  put(14, c.bin, 2);
  put(16, c.n_cigar, 2);
  put(18, c.flag, 2);
  put(20, uint32_t(c.l_qseq), 4);
  put(24, uint32_t(c.mtid), 4);
  put(28, uint32_t(c.mpos), 4);
  put(32, uint32_t(c.isize), 4);
  memcpy(&out[4 + kBamCore], rec.data, name - 1);
  memcpy(&out[4 + kBamCore + name], rec.data + given, rest);
  return out;
}

// The .crai entries under the n roots at roots, at every depth, in file
// order: by their container's offset and their landmark.
std::vector<const cram_index*> indexEntries(const cram_index* roots, size_t n) {
  std::vector<const cram_index*> entries;
  std::vector<const std::vector<cram_index>*> lists;
  for (size_t r = 0; r < n; ++r) lists.push_back(&roots[r].e);
  while (!lists.empty()) {
    const std::vector<cram_index>* list = lists.back();
    lists.pop_back();
    for (const cram_index& e : *list) {
      entries.push_back(&e);
      lists.push_back(&e.e);
    }
  }
  std::sort(entries.begin(), entries.end(), [](const cram_index* a, const cram_index* b) {
    return std::make_pair(a->offset, a->slice) < std::make_pair(b->offset, b->slice);
  });
  return entries;
}

// The slices of the .crai entries under the n roots at roots, each once (a
// slice of several contigs has an entry for each) as its container's
// offset and its landmark, in file order.
std::vector<std::pair<int64_t, int32_t>> indexedSlices(const cram_index* roots, size_t n) {
  std::vector<std::pair<int64_t, int32_t>> slices;
  for (const cram_index* e : indexEntries(roots, n)) slices.emplace_back(e->offset, e->slice);
  slices.erase(std::unique(slices.begin(), slices.end()), slices.end());
  return slices;
}

// A CRAM file, its records decoded against the run's reference and found
// through its .crai, known by the same fields as a BAM file of the same
// reads: the two are one input. The decoder throws where the file does not
// decode (another reference, damage): the file is then known by its bytes.
class CramFormat final : public Format {
 public:
  ~CramFormat() override {
    bam_destroy1(rec_);
    // The decoder's cache of the reference's bases is kept by the handle's
    // address: it goes with the handle, never to a later one made there.
    reads_.reset();
    if (reference_) BAMHandle::releaseReference(reference_.get());
  }

  // Opens path against the reference at reference, with its .crai; false
  // where either is missing or does not load.
  bool open(const std::string& path, const std::string& reference) {
    if (reference.empty()) return false;
    reference_.reset(new FAHandle(reference.c_str()));
    reads_ = openAlignmentFile(path, reference_.get(), false);
    cram_ = dynamic_cast<CRAMImpl*>(reads_.get());
    if (!cram_ || !cram_->codec()) return false;
    // Neither the MD and NM tags, which the content leaves out, nor the
    // reference's MD5 for each slice: a file decoded against another
    // reference gives other bases, so other records, and its run itself,
    // which reads its own slices, refuses it.
    if (cram_set_option(cram_->codec(), CRAM_OPT_DECODE_MD, 0) < 0 ||
        cram_set_option(cram_->codec(), CRAM_OPT_IGNORE_MD5, 1) < 0)
      return false;
    if (!reads_->header()) reads_->readHeader();
    const bam_header_t* h = reads_->header();
    if (!h || h->n_targets < 0) return false;
    std::string error;
    if (!cram_index_load(roots_, path + ".crai", h->n_targets, &error)) return false;
    slices_ = indexedSlices(roots_.data(), roots_.size());
    for (size_t root = 1; root < roots_.size(); ++root) contigEntries_.push_back(indexEntries(&roots_[root], 1));
    // A place, the unplaced reads or the last records may come back to a
    // slice decoded a moment before (the one before the place's records
    // ran on into the next, or the last place's): the last two decoded
    // are kept, so that each is decoded once.
    cram_share_slices(cram_->codec(), std::make_shared<CramSliceCache>(2));
    return true;
  }

  bool readStart(BGZFHandle*, ContentHash* hash, Ends* ends) override {
    const bam_header_t* h = reads_->header();
    hash->add("BAM", 3);
    hash->addNumber(h->n_targets);
    for (int32_t r = 0; r < h->n_targets; ++r) {
      const char* name = h->target_name[r];
      hash->add(name, strlen(name) + 1);
      const unsigned char length[4] = {uint8_t(h->target_len[r]), uint8_t(h->target_len[r] >> 8),
                                        uint8_t(h->target_len[r] >> 16), uint8_t(h->target_len[r] >> 24)};
      hash->add(length, 4);
      contigs_.emplace_back(name, int64_t(h->target_len[r]));
    }
    const std::string text(h->text ? h->text : "", h->text ? h->l_text : 0);
    addReadGroupLines(text, hash);
    std::string fields;
    while (cram_->readNext(rec_)) {
      if (!fieldsOf(&fields)) return false;
      if (!ends->first.take(std::move(fields))) {
        ends->more = true;
        return true;
      }
    }
    return true;
  }

  // Not asked: the last records are decoded from the last slices.
  bool records(const std::string&, bool, std::vector<std::string>*) override { return false; }

  // The last records (out, empty, takes them): those of the last slice,
  // then of the one before it, and so on until they hold what it takes
  // (not those of a whole container, which may hold many slices).
  bool lastRecords(PositionGroups* out) {
    std::vector<std::string> records;
    std::string fields;
    size_t count = 0;
    for (size_t first = slices_.size(); first-- > 0;) {
      records.clear();
      const bool read = sliceRecords(slices_[first], [&] {
        if (!fieldsOf(&fields)) return false;
        records.push_back(fields);
        return true;
      });
      if (!read) return false;
      count += records.size();
      if (takeFromEnd(&records, out) || first == 0) return count >= kEndRecords;
    }
    return false;
  }

  bool seeksItself() const override { return true; }

  // How many slices were decoded, and how many records they held.
  int64_t slicesDecoded() const { return cram_->codec()->counters[4]; }
  int64_t recordsDecoded() const { return cram_->codec()->counters[0]; }

  // The records of the containers the .crai lists for the unplaced reads,
  // as their headers count them; a slice it lists of several contigs'
  // records (and the unplaced reads after them) is decoded.
  bool unplacedCount(BGZFHandle*, int64_t, int64_t, int64_t* count) override {
    *count = 0;
    // The root of the unplaced reads comes first; each container's header
    // once.
    int64_t container = -1;
    int32_t contig = 0;
    for (const auto& slice : indexedSlices(roots_.data(), std::min<size_t>(roots_.size(), 1))) {
      if (slice.first != std::exchange(container, slice.first)) {
        cram_fd* fd = cram_->codec();
        if (cram_seek(fd, container, SEEK_SET) != 0) return false;
        cram_container* c = cram_read_container(fd);
        if (!c) return false;
        contig = c->ref_seq_id;
        if (contig == -1) *count += c->num_records;
        cram_free_container(c);
      }
      if (contig != -1 && !sliceRecords(slice, [&] {
            if (rec_->core.tid < 0) ++*count;
            return true;
          }))
        return false;
    }
    return true;
  }

  bool recordsFrom(BGZFHandle*, int64_t, size_t contig, int64_t at, PositionGroups* out) override {
    if (contig >= contigEntries_.size() || contigEntries_[contig].empty()) return true;  // no slice holds it
    // From the last slice whose records of the contig start at or before
    // the place (1-based starts): those before it all start before the
    // place, however far one reaches into it. Else from its first.
    const std::vector<const cram_index*>& entries = contigEntries_[contig];
    auto after = std::upper_bound(entries.begin(), entries.end(), at,
                                  [](int64_t place, const cram_index* e) { return place < int64_t(e->start); });
    const cram_index* e = after == entries.begin() ? entries.front() : *(after - 1);
    // Records that end before the place are passed over in the decoder,
    // never built.
    const cram_range place{int(contig), int(std::min<int64_t>(at, INT_MAX - 1)) + 1, INT_MAX};
    if (!readFrom(e->offset, e->slice, true, place)) return false;
    std::string fields;
    for (int64_t passed = 0; cram_->readNext(rec_); ++passed) {
      if (passed > kMostPassed) return false;
      const int32_t tid = rec_->core.tid;
      if (tid >= 0 && size_t(tid) < contig) continue;
      if (tid < 0 || size_t(tid) > contig) return true;
      if (rec_->core.pos < at) continue;
      if (!fieldsOf(&fields)) return false;
      if (!out->take(std::move(fields))) return true;
    }
    return true;
  }

 private:
  // Positions the decoder at a slice of the container at offset (by its
  // landmark, or its number), to read the records of range from there on
  // (all of them to the file's end by default).
  bool readFrom(int64_t offset, int32_t slice, bool byLandmark,
                const cram_range& range = cram_range{-2, 0, INT_MAX}) {
    cram_set_range(cram_->codec(), range);
    return cram_seek_to_slice(cram_->codec(), offset, slice, byLandmark) == 0;
  }

  // Reads the records of a slice (container offset, landmark) into rec_,
  // calling take after each, and nothing past its last one; false where
  // they or take fail.
  template <typename Take>
  bool sliceRecords(const std::pair<int64_t, int32_t>& slice, Take take) {
    const auto& [offset, landmark] = slice;
    if (!readFrom(offset, landmark, true)) return false;
    cram_fd* fd = cram_->codec();
    // A slice without records leads to the next one's.
    while (cram_->readNext(rec_) && cram_reading_slice(fd, offset, landmark)) {
      if (!take()) return false;
      if (cram_slice_records_left(fd) == 0) break;
    }
    return true;
  }

  bool fieldsOf(std::string* fields) {
    const std::string bytes = bamBytes(*rec_);
    return bamFields(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                     reads_->header()->n_targets, fields);
  }

  std::unique_ptr<FAHandle> reference_;
  std::unique_ptr<BAMHandle> reads_;
  CRAMImpl* cram_ = nullptr;
  std::vector<cram_index> roots_;
  std::vector<std::pair<int64_t, int32_t>> slices_;  // container offset, landmark; in file order
  std::vector<std::vector<const cram_index*>> contigEntries_;  // of each contig, at every depth, in file order
  bam1_t* rec_ = bam_init1();
};

// Where a file's records that start at or after a place are found, by its
// index (.bai, .tbi, loaded by the readers' own loaders): for contig c of
// the header and a 0-based position at, a virtual offset no later than the
// first such record and, past what the bins tell lies wholly before it,
// ahead of only the records that start near it or reach into it. -1 where
// the index names no records of the contig.
class PlaceIndex {
 public:
  virtual ~PlaceIndex() = default;
  virtual int64_t from(size_t contig, int64_t at) = 0;
  // How many records the index counts without a place (0 where it says
  // none or does not say), and where they begin: past every placed record.
  virtual int64_t unplaced() const { return 0; }
  virtual int64_t placedEnd() const { return 0; }
};

class BamPlaceIndex final : public PlaceIndex {
 public:
  // False where the BAM file at path has no index that loads whole and
  // sound, or one of another count of contigs than its header's.
  bool load(const std::string& path, size_t contigs) {
    try {
      index_.load(path, true);
    } catch (const std::exception& e) {
      // A run short of memory, descriptors or room ends as that, rather
      // than knowing the file by less.
      if (isResourceFailure(e)) throw;
      return false;
    }
    return index_.n_ref >= 0 && size_t(index_.n_ref) == contigs;
  }
  int64_t from(size_t contig, int64_t at) override {
    return int64_t(index_.startsFrom(int32_t(contig), uint32_t(std::min<int64_t>(at, UINT32_MAX))));
  }
  int64_t unplaced() const override { return index_.n_no_coor < uint64_t(INT64_MAX) ? int64_t(index_.n_no_coor) : 0; }
  int64_t placedEnd() const override { return int64_t(index_.recordsEndBefore(index_.n_ref)); }

 private:
  BamIndex index_{std::string(), "0"};
};

class TabixPlaceIndex final : public PlaceIndex {
 public:
  explicit TabixPlaceIndex(const std::vector<std::pair<std::string, int64_t>>& contigs) : contigs_(contigs) {}
  // False where the VCF file at path has no .tbi that loads whole and sound.
  bool load(const std::string& path) {
    std::string error;
    return index_.load(path.c_str(), &error);
  }
  int64_t from(size_t contig, int64_t at) override {
    GenomeIndex::ContigIndex* held = index_.getContigIndex(contigs_[contig].first.c_str());
    // A contig the index does not name holds no records.
    const int64_t offset =
        held ? static_cast<Tabix::Index*>(held)->startsFrom(uint32_t(std::min<int64_t>(at, UINT32_MAX))) : -1;
    index_.releaseContigIndex(held);
    return offset;
  }

 private:
  const std::vector<std::pair<std::string, int64_t>>& contigs_;
  Tabix index_{GenomeIndex::Param()};
};

// The data of the BGZF blocks that end the file fd of size bytes, from the
// first of the last window bytes whose chain of block lengths ends where
// the file ends; *from is that block's file offset. False where no chain
// ends there or a block of it does not inflate (*error says so).
bool tailData(int fd, int64_t size, int64_t window, std::string* data, int64_t* from, std::string* error) {
  const int64_t at = std::max<int64_t>(0, size - window);
  const size_t n = size_t(size - at);
  std::vector<unsigned char> bytes(n);
  if (!readFileAt(fd, bytes.data(), int64_t(n), at)) {
    *error = errno ? strerror(errno) : "it ends before its size";
    return false;
  }
  // Where a block starts whose chain ends at the file's end, from the end
  // back.
  std::vector<bool> chains(n + 1, false);
  chains[n] = true;
  size_t first = n;
  for (size_t p = n >= size_t(bgzf::kHeaderSize) ? n - bgzf::kHeaderSize + 1 : 0; p-- > 0;) {
    const unsigned char* h = bytes.data() + p;
    if (h[0] != 0x1f || !bgzf::validHeader(h)) continue;
    const size_t next = p + bgzf::le16(h + 16) + 1;
    if (next <= n && chains[next]) {
      chains[p] = true;
      first = p;
    }
  }
  if (first == n) {
    *error = "no chain of BGZF blocks ends where it ends";
    return false;
  }
  data->clear();
  std::vector<unsigned char> block(bgzf::kMaxBlockSize);
  for (size_t p = first; p < n;) {
    const size_t length = bgzf::le16(bytes.data() + p + 16) + 1;
    const int got = bgzf_decompress_block(block.data(), bytes.data() + p, int(length));
    if (got < 0) {
      *error = "a BGZF block at byte " + std::to_string(at + int64_t(p)) + " does not inflate";
      return false;
    }
    data->append(reinterpret_cast<const char*>(block.data()), size_t(got));
    p += length;
  }
  *from = at + int64_t(first);
  return true;
}

// The places the records throughout a file are taken at: kSpreadPlaces
// positions spread evenly over the length of the contigs, each as its
// contig (of contigs) and the start of its window of the linear index
// (where an index leads with the fewest records passed), each once.
std::vector<std::pair<size_t, int64_t>> spreadPlaces(const std::vector<std::pair<std::string, int64_t>>& contigs) {
  int64_t total = 0;
  for (const auto& contig : contigs) total += contig.second;
  std::vector<std::pair<size_t, int64_t>> places;
  size_t c = 0;
  int64_t before = 0;  // the length of the contigs before c
  for (int64_t k = 0; total > 0 && k < kSpreadPlaces; ++k) {
    const int64_t at = int64_t((static_cast<__int128>(2 * k + 1) * total) / (2 * kSpreadPlaces));
    while (at >= before + contigs[c].second) before += contigs[c++].second;
    const std::pair<size_t, int64_t> place(c, (at - before) >> kWindowShift << kWindowShift);
    if (places.empty() || places.back() != place) places.push_back(place);
  }
  return places;
}

// Adds to hash the first kPlaceRecords records at each of the places spread
// over the file's contigs, found through its index. False where the file
// has no index that reads, or it does not lead to them: the records at the
// ends stand for the file alone then. A file whose records all lie at its
// ends, or whose header gives no contig a length, needs no index.
bool addSpreadRecords(BGZFHandle* in, Format* format, bool bam, const std::string& path, bool more,
                      ContentHash* hash) {
  const std::vector<std::pair<size_t, int64_t>> places = more ? spreadPlaces(format->contigs())
                                                               : std::vector<std::pair<size_t, int64_t>>();
  hash->addNumber(int64_t(places.size()));
  if (places.empty()) return true;
  // The reads of a CRAM file are found through its .crai by the format
  // itself.
  std::unique_ptr<PlaceIndex> index;
  if (!format->seeksItself()) {
    if (bam) {
      auto bai = std::make_unique<BamPlaceIndex>();
      if (!bai->load(path, format->contigs().size())) return false;
      index = std::move(bai);
    } else {
      auto tbi = std::make_unique<TabixPlaceIndex>(format->contigs());
      if (!tbi->load(path)) return false;
      index = std::move(tbi);
    }
  }
  for (const auto& [contig, at] : places) {
    PositionGroups records(kPlaceRecords, bam ? FormKind::kBam : FormKind::kVcf);
    const int64_t from = index ? index->from(contig, at) : 0;
    if (from >= 0 && !format->recordsFrom(in, from, contig, at, &records)) return false;
    records.addTo(hash);
  }
  // The unplaced reads by their count: their order is the sorter's, so
  // the records taken at a place among them would not be the same in
  // another file of them; where they are few, the last records of the file
  // hold them all.
  int64_t unplaced = 0;
  if (!format->unplacedCount(in, index ? index->unplaced() : 0, index ? index->placedEnd() : 0, &unplaced))
    return false;
  hash->addNumber(unplaced);
  return true;
}

// The content text of a file whose header went into hash, with the records
// at its ends, then those throughout it (spread, as addSpreadRecords made
// it) in a digest of their own; null where they are not known, which a
// file without its index is known by.
std::string contentText(ContentHash* hash, const Ends& ends, const ContentHash* spread) {
  ends.first.addTo(hash);
  ends.last.addTo(hash);
  if (!spread) return hash->text(kHeldRecordsKind);
  const std::string digits = spread->text(kHeldRecordsKind);
  return hash->text(kHeldRecordsKind) + digits.substr(digits.find(':') + 1);
}

// The content of the CRAM file at path, with what was decoded to know it;
// empty where it does not decode against the run's reference or has no
// .crai.
std::string cramRecordsContent(const std::string& path, HeldRecordsCost* cost) {
  try {
    CramFormat cram;
    ContentHash hash, spread;
    Ends ends(FormKind::kBam);
    if (!cram.open(path, heldRecordsReference()) || !cram.readStart(nullptr, &hash, &ends)) return std::string();
    // In file order: the first records, the places, then the last records.
    const bool throughout = addSpreadRecords(nullptr, &cram, true, path, ends.more, &spread);
    if (!ends.more)
      ends.last = ends.first;
    else if (!cram.lastRecords(&ends.last))
      return std::string();
    std::string content = contentText(&hash, ends, throughout ? &spread : nullptr);
    cost->slices = cram.slicesDecoded();
    cost->records = cram.recordsDecoded();
    return content;
  } catch (const std::exception& e) {
    if (isResourceFailure(e)) throw;
    // Another reference, or a damaged file: the run that reads it says so.
    return std::string();
  }
}

}  // namespace

std::string heldRecordsContent(int fd, const std::string& path, int64_t size, std::string* error,
                               HeldRecordsCost* cost) {
  error->clear();
  HeldRecordsCost decoded;
  if (!cost) cost = &decoded;
  *cost = HeldRecordsCost();
  char cram[4];
  if (size >= 4 && readFileAt(fd, cram, 4, 0) && memcmp(cram, "CRAM", 4) == 0) return cramRecordsContent(path, cost);
  BGZFHandle in;
  if (in.openPath(path.c_str(), "r") != 0) {
    *error = in.strerror();
    return std::string();
  }
  char magic[16];
  const int64_t got = in.read(magic, sizeof magic);
  BamFormat bam;
  VcfFormat vcf(fd, size);
  Format* format = nullptr;
  if (got >= 4 && memcmp(magic, "BAM\1", 4) == 0)
    format = &bam;
  else if (got == int64_t(sizeof magic) && memcmp(magic, "##fileformat=VCF", sizeof magic) == 0)
    format = &vcf;
  if (!format) return std::string();
  ContentHash hash;
  Ends ends(format == &bam ? FormKind::kBam : FormKind::kVcf);
  if (in.seek(0, SEEK_SET) != 0 || !format->readStart(&in, &hash, &ends)) {
    *error = "its header or first records do not read";
    return std::string();
  }
  if (ends.more) {
    // The last records, from as few of the last blocks as hold them whole.
    std::string data;
    std::vector<std::string> records;
    for (int64_t window = kFirstTail;; window *= 4) {
      int64_t from = 0;
      if (!tailData(fd, size, window, &data, &from, error)) return std::string();
      const bool whole = from == 0;
      if (!format->records(data, whole, &records)) {
        if (whole) {
          *error = "its last records do not read";
          return std::string();
        }
      } else {
        const size_t count = records.size();
        PositionGroups last = ends.last;
        if (takeFromEnd(&records, &last) || whole) {
          if (count <= ends.first.size()) {
            *error = "it holds fewer records than it did from its start";
            return std::string();
          }
          ends.last = std::move(last);
          break;
        }
      }
      if (window >= size) {
        *error = "its last records do not read";
        return std::string();
      }
    }
  } else {
    ends.last = ends.first;
  }
  ContentHash spread;
  const bool throughout = addSpreadRecords(&in, format, format == &bam, path, ends.more, &spread);
  return contentText(&hash, ends, throughout ? &spread : nullptr);
}

void setHeldRecordsReference(const std::string& path) {
  std::lock_guard<std::mutex> lock(heldReference().mutex);
  heldReference().path = path;
}

std::string heldRecordsReference() {
  std::lock_guard<std::mutex> lock(heldReference().mutex);
  return heldReference().path;
}
