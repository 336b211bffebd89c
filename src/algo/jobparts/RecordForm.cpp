#include "algo/jobparts/RecordForm.h"

#include <algorithm>
#include <cstring>

#include "algo/jobparts/ContentHash.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/io/BgzfFormat.h"

namespace {

// The fixed part of a BAM record after its length word.
constexpr size_t kBamCore = size_t(kBamCoreSize);
// A BAM form's contig and position, which lead it.
constexpr size_t kPositionBytes = 8;

uint32_t le32(const unsigned char* p) { return bgzf::le32(p); }

void appendNumber(std::string* out, uint64_t v, int width) {
  for (int k = 0; k < width; ++k) out->push_back(char(v >> (8 * k)));
}

// Appends the CIGAR of n operations at cigar as the alignment it
// describes: its count of operations (4 bytes), then each as its kind (1
// byte) and length (8 bytes, as joined runs may pass 28 bits).
void appendAlignment(const unsigned char* cigar, uint32_t n, std::string* out) {
  const size_t countAt = out->size();
  appendNumber(out, 0, 4);
  uint32_t count = 0;
  int op = -1;
  uint64_t length = 0;
  auto flush = [&] {
    if (length == 0) return;
    out->push_back(char(op));
    appendNumber(out, length, 8);
    ++count;
  };
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t word = le32(cigar + 4 * size_t(i));
    int kind = bam_cigar_op(word);
    if (kind == kCigarEq || kind == kCigarX) kind = kCigarM;
    if (bam_cigar_oplen(word) == 0) continue;
    if (kind != op) {
      flush();
      op = kind;
      length = 0;
    }
    length += bam_cigar_oplen(word);
  }
  flush();
  for (int k = 0; k < 4; ++k) (*out)[countAt + size_t(k)] = char(count >> (8 * k));
}

// The tags this program reads from a record to decide what it counts or
// calls (RecordForm.h), in order.
constexpr char kDecidingTags[][3] = {"BD", "BI", "MQ", "OQ", "RG", "SA", "XN", "XT"};

bool decidingTag(const unsigned char* tag) {
  for (const char* known : kDecidingTags)
    if (tag[0] == uint8_t(known[0]) && tag[1] == uint8_t(known[1])) return true;
  return false;
}

// Appends the deciding tags among the n bytes of tags at aux: their count
// (4 bytes), then each as its length (4 bytes) and its tag, the class of
// its type and its value, in the order of those texts: an integer as 8
// bytes whatever its width, other values as stored. False where the tags
// do not read.
bool appendTags(const unsigned char* aux, size_t n, std::string* out) {
  // Kept from record to record: no allocation for each.
  static thread_local std::vector<std::string> tags;
  size_t count = 0;
  for (size_t at = 0; at < n;) {
    if (n - at < 3) return false;
    const unsigned char* field = aux + at + 2;
    const int64_t size = bam_aux_value_size(field, int64_t(n - at - 3));
    if (size < 0) return false;
    if (decidingTag(aux + at)) {
      if (count == tags.size()) tags.emplace_back();
      std::string& tag = tags[count++];
      tag.assign(reinterpret_cast<const char*>(aux + at), 2);
      if (bam_aux_type_class(field[0]) == 1) {
        int64_t value = 0;
        switch (field[0]) {
          case 'c': value = int8_t(field[1]); break;
          case 'C': value = field[1]; break;
          case 's': value = int16_t(bgzf::le16(field + 1)); break;
          case 'S': value = bgzf::le16(field + 1); break;
          case 'i': value = int32_t(le32(field + 1)); break;
          default: value = le32(field + 1); break;
        }
        tag.push_back('i');
        appendNumber(&tag, uint64_t(value), 8);
      } else {
        tag.append(reinterpret_cast<const char*>(field), size_t(size) + 1);
      }
    }
    at += 3 + size_t(size);
  }
  std::sort(tags.begin(), tags.begin() + ptrdiff_t(count));
  appendNumber(out, count, 4);
  for (size_t t = 0; t < count; ++t) {
    appendNumber(out, tags[t].size(), 4);
    out->append(tags[t]);
  }
  return true;
}

}  // namespace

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
  out->append(reinterpret_cast<const char*>(core), kPositionBytes);  // contig, position
  out->append(reinterpret_cast<const char*>(name), nameLength);     // with its NUL
  out->append(reinterpret_cast<const char*>(core + 14), 2);          // flag
  out->push_back(char(core[9]));                                     // mapping quality
  out->append(reinterpret_cast<const char*>(core + 16), 16);         // bases, mate, template length
  const unsigned char* cigar = name + nameLength;
  appendAlignment(cigar, cigarOps, out);
  out->append(reinterpret_cast<const char*>(cigar) + 4 * size_t(cigarOps), packed + size_t(bases));
  // An odd last base leaves half a byte that writers fill as they like.
  if (bases % 2) (*out)[out->size() - size_t(bases) - 1] &= char(0xf0);
  return appendTags(core + used, n - 4 - used, out);
}

void addReadGroupLines(const std::string& text, ContentHash* hash) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // Without its line end, a carriage return too.
    const size_t last = end > at && text[end - 1] == '\r' ? end - 1 : end;
    if (text.compare(at, 4, "@RG\t") == 0) {
      std::vector<std::string> fields;
      for (size_t from = at + 4; from <= last;) {
        size_t tab = text.find('\t', from);
        if (tab == std::string::npos || tab > last) tab = last;
        fields.push_back(text.substr(from, tab - from));
        from = tab + 1;
      }
      std::sort(fields.begin(), fields.end());
      std::string line = "@RG";
      for (const std::string& field : fields) line += "\t" + field;
      lines.push_back(line + "\n");
    }
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) hash->add(line);
}

std::string positionOf(const std::string& form, FormKind kind) {
  if (kind == FormKind::kBam) return form.substr(0, kPositionBytes);
  const size_t tab = form.find('\t');
  return form.substr(0, tab == std::string::npos ? tab : form.find('\t', tab + 1));
}

bool PositionGroups::take(std::string form) {
  if (closed_) return false;
  std::string position = positionOf(form, kind_);
  if (groups_.empty() || position != position_) {
    // A pile ends what is taken, as `least` records do.
    if (taken_ >= least_ || over_ != Over::kNo) {
      closed_ = true;
      return false;
    }
    groups_.emplace_back();
    position_ = std::move(position);
  }
  std::vector<std::string>& group = groups_.back();
  if (over_ == Over::kNo && group.size() == kGroupMost) {
    // A BAM form's contig of -1: the unplaced reads, which are counted
    // apart; their order is the sorter's, so what records of them are
    // taken depends on it: none are.
    if (kind_ == FormKind::kBam && position_.compare(0, 4, "\xff\xff\xff\xff", 4) == 0) {
      taken_ -= group.size();
      group.clear();
      over_ = Over::kUnplaced;
      closed_ = true;
      return false;
    }
    over_ = Over::kPile;
    for (const std::string& held : group) pileSum_.add(held);
    pileSize_ = group.size();
    std::vector<std::string>().swap(group);
  }
  if (over_ == Over::kPile) {
    pileSum_.add(form);
    ++pileSize_;
  } else {
    group.push_back(std::move(form));
  }
  ++taken_;
  return true;
}

void PositionGroups::addTo(ContentHash* hash) const {
  hash->addNumber(int64_t(groups_.size()));
  std::vector<const std::string*> sorted;
  for (size_t g = 0; g < groups_.size(); ++g) {
    if (over_ != Over::kNo && g + 1 == groups_.size()) {
      hash->addNumber(over_ == Over::kPile ? -2 : -1);
      hash->add(position_);
      if (over_ == Over::kPile) {
        hash->addNumber(int64_t(pileSize_));
        hash->add(pileSum_.bytes());
      }
      continue;
    }
    sorted.clear();
    for (const std::string& form : groups_[g]) sorted.push_back(&form);
    std::sort(sorted.begin(), sorted.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    hash->addNumber(int64_t(sorted.size()));
    for (const std::string* form : sorted) {
      hash->addNumber(int64_t(form->size()));
      hash->add(*form);
    }
  }
}
