#include "algo/HeldRecords.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "algo/ContentHash.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/BgzfFormat.h"

namespace {

// How much of a file's end is read first for its last records; each round
// that finds too few reads four times as much.
constexpr int64_t kFirstTail = int64_t(256) << 10;
// The longest BAM record or VCF line taken: longer, the file is taken for
// damaged.
constexpr uint32_t kLongestRecord = uint32_t(1) << 28;
// The fixed part of a BAM record after its length word.
constexpr size_t kBamCore = 32;

// A file's records at its ends, each by its own bytes (BAM: bamFields; VCF:
// the line): the first kEndRecords, and where the file holds more, the last
// kEndRecords.
struct Ends {
  std::vector<std::string> first;
  std::vector<std::string> last;
  bool more = false;  // records follow the first ones
};

uint32_t le32(const unsigned char* p) { return bgzf::le32(p); }

// What says which read the BAM record at rec is and how it lies (its
// length word first, n bytes in all) in a file of refs contigs, in a form
// of its own; false where the bytes are no such record.
bool bamFields(const unsigned char* rec, size_t n, int32_t refs, std::string* out) {
  if (n < 4 + kBamCore || 4 + size_t(le32(rec)) != n) return false;
  const unsigned char* core = rec + 4;
  const int32_t tid = int32_t(le32(core)), pos = int32_t(le32(core + 4));
  const uint32_t nameLength = core[8], cigarOps = bgzf::le16(core + 12);
  const int32_t bases = int32_t(le32(core + 16)), mateTid = int32_t(le32(core + 20)),
                matePos = int32_t(le32(core + 24));
  if (tid < -1 || tid >= refs || mateTid < -1 || mateTid >= refs || pos < -1 || matePos < -1 || nameLength < 1 ||
      bases < 0)
    return false;
  const unsigned char* name = core + kBamCore;
  const size_t packed = (size_t(bases) + 1) / 2;
  const size_t used = kBamCore + nameLength + 4 * size_t(cigarOps) + packed + size_t(bases);
  if (used > n - 4 || name[nameLength - 1] != 0 || memchr(name, 0, nameLength - 1)) return false;
  out->clear();
  out->append(reinterpret_cast<const char*>(name), nameLength);  // with its NUL
  out->append(reinterpret_cast<const char*>(core + 14), 2);       // flag
  out->append(reinterpret_cast<const char*>(core), 8);            // contig, position
  out->push_back(char(core[9]));                                  // mapping quality
  out->append(reinterpret_cast<const char*>(core + 12), 2);       // CIGAR operations
  out->append(reinterpret_cast<const char*>(core + 16), 16);      // bases, mate, template length
  const unsigned char* cigar = name + nameLength;
  out->append(reinterpret_cast<const char*>(cigar), 4 * size_t(cigarOps) + packed + size_t(bases));
  // An odd last base leaves half a byte that writers fill as they like.
  if (bases % 2) (*out)[out->size() - size_t(bases) - 1] &= char(0xf0);
  return true;
}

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
    }
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (text.compare(at, 4, "@RG\t") == 0) hash->add(lineText(text.data() + at, end - at) + "\n");
      at = end + 1;
    }
    std::string record;
    for (;;) {
      const int64_t got = in->read(word, 4);
      if (got == 0) return true;
      if (got != 4 || le32(word) < kBamCore || le32(word) > kLongestRecord) return false;
      if (ends->first.size() == kEndRecords) {
        ends->more = true;
        return true;
      }
      record.assign(4 + size_t(le32(word)), '\0');
      memcpy(&record[0], word, 4);
      std::string fields;
      if (!read(in, &record[4], record.size() - 4) ||
          !bamFields(reinterpret_cast<const unsigned char*>(record.data()), record.size(), refs_, &fields))
        return false;
      ends->first.push_back(std::move(fields));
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

 private:
  static bool read(BGZFHandle* in, void* buf, size_t n) { return in->read(buf, n) == int64_t(n); }
  int32_t refs_ = 0;  // the contigs of its header
};

class VcfFormat final : public Format {
 public:
  bool readStart(BGZFHandle* in, ContentHash* hash, Ends* ends) override {
    hash->add("VCF", 3);
    std::string line;
    bool header = true;
    for (;;) {
      if (!readLine(in, &line)) return false;
      if (line.empty()) return true;  // the end
      const std::string text = lineText(line.data(), line.size());
      if (header && text[0] == '#') {
        if (definitionLine(text)) hash->add(text + "\n");
        continue;
      }
      header = false;
      if (ends->first.size() == kEndRecords) {
        ends->more = true;
        return true;
      }
      ends->first.push_back(text);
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

 private:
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

}  // namespace

std::string heldRecordsContent(int fd, const std::string& path, int64_t size, std::string* error) {
  error->clear();
  BGZFHandle in;
  if (in.openPath(path.c_str(), "r") != 0) {
    *error = in.strerror();
    return std::string();
  }
  char magic[16];
  const int64_t got = in.read(magic, sizeof magic);
  BamFormat bam;
  VcfFormat vcf;
  Format* format = nullptr;
  if (got >= 4 && memcmp(magic, "BAM\1", 4) == 0)
    format = &bam;
  else if (got == int64_t(sizeof magic) && memcmp(magic, "##fileformat=VCF", sizeof magic) == 0)
    format = &vcf;
  if (!format) return std::string();
  ContentHash hash;
  Ends ends;
  if (in.seek(0, SEEK_SET) != 0 || !format->readStart(&in, &hash, &ends)) {
    *error = "its header or first records do not read";
    return std::string();
  }
  if (ends.more) {
    // The last records, from as few of the last blocks as hold them.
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
      } else if (whole || records.size() > kEndRecords) {
        if (records.size() <= kEndRecords) {
          *error = "it holds fewer records than it did from its start";
          return std::string();
        }
        ends.last.assign(records.end() - kEndRecords, records.end());
        break;
      }
      if (window >= size) {
        *error = "its last records do not read";
        return std::string();
      }
    }
  } else {
    ends.last = ends.first;
  }
  for (const std::vector<std::string>* list : {&ends.first, &ends.last}) {
    hash.addNumber(int64_t(list->size()));
    for (const std::string& record : *list) {
      hash.addNumber(int64_t(record.size()));
      hash.add(record);
    }
  }
  return hash.text(kHeldRecordsKind);
}
